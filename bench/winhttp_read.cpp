// The stack's own limit: the least a program can do to fetch a file over
// WinHTTP into a file, with one or several connections. bench/run builds it
// with the cross compiler and runs it under Wine beside StubFetch, so the
// engine's figures can be read against what WinHTTP itself manages here.
//
//   winhttp_read.exe URL OUT CONNECTIONS [BUFFER_KIB]
//
// Learns the size from a HEAD request, cuts the file into CONNECTIONS equal
// ranges, fetches each on its own thread with its own session (one GET with a
// Range header, WinHttpReadData into one buffer, WriteFile at the range's
// place) and prints "bytes seconds". Exit code 0 when every range arrived
// whole. Not part of the product; no error is retried.
#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

struct Target {
  std::wstring host;
  std::wstring path;
  INTERNET_PORT port = 80;
  bool secure = false;
};

bool Crack(const wchar_t* url, Target& target) {
  wchar_t host[256] = {};
  wchar_t path[2048] = {};
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!WinHttpCrackUrl(url, 0, 0, &parts)) return false;
  target.host = host;
  target.path = path;
  target.port = parts.nPort;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  return true;
}

struct Range {
  const Target* target;
  HANDLE file;
  uint64_t first;
  uint64_t size;
  uint32_t buffer;
  bool ok;
};

HINTERNET Request(HINTERNET connection, const Target& target, const wchar_t* verb, const std::wstring& headers) {
  HINTERNET request = WinHttpOpenRequest(connection, verb, target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return nullptr;
  if (!WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    WinHttpCloseHandle(request);
    return nullptr;
  }
  return request;
}

// A session offering what the engine's do over TLS: 1.2 and 1.3.
HINTERNET OpenSession() {
  HINTERNET session = WinHttpOpen(L"winhttp_read", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
#ifndef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
#define WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 0x00002000
#endif
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  if (session && !WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }
  return session;
}

DWORD WINAPI Fetch(void* parameter) {
  Range& range = *static_cast<Range*>(parameter);
  HINTERNET session = OpenSession();
  HINTERNET connection = session ? WinHttpConnect(session, range.target->host.c_str(), range.target->port, 0) : nullptr;
  wchar_t header[96];
  swprintf(header, 96, L"Range: bytes=%I64u-%I64u", range.first, range.first + range.size - 1);
  HINTERNET request = connection ? Request(connection, *range.target, L"GET", header) : nullptr;
  std::vector<char> buffer(range.buffer);
  uint64_t got = 0;
  if (request) {
    for (;;) {
      DWORD read = 0;
      if (!WinHttpReadData(request, buffer.data(), range.buffer, &read) || read == 0) break;
      OVERLAPPED at = {};
      const uint64_t offset = range.first + got;
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD written = 0;
      if (!WriteFile(range.file, buffer.data(), read, &written, &at) || written != read) break;
      got += read;
    }
    WinHttpCloseHandle(request);
  }
  range.ok = got == range.size;
  if (connection) WinHttpCloseHandle(connection);
  if (session) WinHttpCloseHandle(session);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 4) {
    fputs("usage: winhttp_read.exe URL OUT CONNECTIONS [BUFFER_KIB]\n", stderr);
    return 2;
  }
  Target target;
  if (!Crack(argv[1], target)) return 2;
  const int connections = _wtoi(argv[3]);
  const uint32_t buffer = (argc > 4 ? _wtoi(argv[4]) : 256) * 1024;
  if (connections < 1 || connections > 32 || buffer == 0) return 2;

  LARGE_INTEGER frequency, start, end;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);

  uint64_t size = 0;
  {
    HINTERNET session = OpenSession();
    HINTERNET connection = WinHttpConnect(session, target.host.c_str(), target.port, 0);
    HINTERNET request = Request(connection, target, L"HEAD", L"");
    wchar_t text[64] = {};
    DWORD bytes = sizeof(text);
    if (request && WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text,
                                       &bytes, WINHTTP_NO_HEADER_INDEX)) {
      size = _wcstoui64(text, nullptr, 10);
    }
    if (request) WinHttpCloseHandle(request);
    WinHttpCloseHandle(connection);
    WinHttpCloseHandle(session);
  }
  if (size == 0) return 1;

  HANDLE file = CreateFileW(argv[2], GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  std::vector<Range> ranges(connections);
  std::vector<HANDLE> threads;
  const uint64_t piece = size / connections;
  for (int i = 0; i < connections; ++i) {
    const uint64_t first = piece * i;
    ranges[i] = {&target, file, first, i + 1 == connections ? size - first : piece, buffer, false};
    threads.push_back(CreateThread(nullptr, 0, Fetch, &ranges[i], 0, nullptr));
  }
  WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
  bool ok = true;
  for (int i = 0; i < connections; ++i) {
    CloseHandle(threads[i]);
    ok = ok && ranges[i].ok;
  }
  CloseHandle(file);
  QueryPerformanceCounter(&end);
  printf("%I64u %.3f\n", size, static_cast<double>(end.QuadPart - start.QuadPart) / frequency.QuadPart);
  return ok ? 0 : 1;
}
