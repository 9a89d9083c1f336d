// What closing a WinHTTP handle from another thread does to a synchronous
// read that waits on an answer the server stopped sending. Not part of the
// product; run by hand under Wine against the test server, e.g.
//
//   python3 tests/httpserver/server.py --port 8080 --root /tmp &
//   i686-w64-mingw32-g++-posix -O2 -municode -static -o winhttp_cancel.exe bench/winhttp_cancel.cpp -lwinhttp
//   wine winhttp_cancel.exe http://127.0.0.1:8080/fault/stall=40,stallat=5000/gen/100000/a.bin request 1000 1
//
// Arguments: URL, the handle to close (request | connection | session |
// none), the delay before closing it in ms, and 1 to read with
// WinHttpQueryDataAvailable first (0: WinHttpReadData of 64 KiB at once).
// Under Wine 8 the read stays blocked after any of the three closes, until
// the server sends again or the receive time-out: the engine therefore gives
// a stalled worker up instead of closing its handles.
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cwchar>
#include <string>

static HINTERNET g_session, g_connection, g_request;
static LARGE_INTEGER g_freq;
static double Now() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / g_freq.QuadPart;
}
static double g_start;
static int g_useQuery = 1;

// Prints how a call ended; true when the reading is over.
static bool Ended(const char* call, BOOL ok, DWORD count, unsigned long long total) {
  const DWORD error = GetLastError();
  if (ok && count != 0) return false;
  if (ok) {
    std::printf("%.3f %s: nothing more after %llu bytes\n", Now() - g_start, call, total);
  } else {
    std::printf("%.3f %s failed (error %lu) after %llu bytes\n", Now() - g_start, call, error, total);
  }
  return true;
}

static DWORD WINAPI Reader(void*) {
  char buf[65536];
  unsigned long long total = 0;
  for (;;) {
    DWORD avail = sizeof(buf);
    if (g_useQuery) {
      const BOOL ok = WinHttpQueryDataAvailable(g_request, &avail);
      if (Ended("query", ok, avail, total)) return 0;
    }
    DWORD read = 0;
    const BOOL ok = WinHttpReadData(g_request, buf, avail > sizeof(buf) ? sizeof(buf) : avail, &read);
    if (Ended("read", ok, read, total)) return 0;
    total += read;
    std::printf("%.3f got %lu\n", Now() - g_start, read);
    std::fflush(stdout);
  }
}

int wmain(int argc, wchar_t** argv) {
  QueryPerformanceFrequency(&g_freq);
  if (argc < 4) return 2;
  const std::wstring mode = argv[2];
  const int delay = _wtoi(argv[3]);
  if (argc > 4) g_useQuery = _wtoi(argv[4]);
  wchar_t host[256] = {}, path[2048] = {};
  URL_COMPONENTS parts = {};
  parts.dwStructSize = sizeof(parts);
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!WinHttpCrackUrl(argv[1], 0, 0, &parts)) return 3;
  g_session = WinHttpOpen(L"probe", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  g_connection = WinHttpConnect(g_session, host, parts.nPort, 0);
  g_request = WinHttpOpenRequest(g_connection, L"GET", path, nullptr, nullptr, nullptr, 0);
  g_start = Now();
  if (!WinHttpSendRequest(g_request, nullptr, 0, nullptr, 0, 0, 0)) return 4;
  if (!WinHttpReceiveResponse(g_request, nullptr)) return 5;
  std::printf("%.3f headers\n", Now() - g_start);
  HANDLE thread = CreateThread(nullptr, 0, Reader, nullptr, 0, nullptr);
  Sleep(delay);
  double closed = Now();
  BOOL ok = TRUE;
  if (mode == L"request") ok = WinHttpCloseHandle(g_request);
  if (mode == L"connection") ok = WinHttpCloseHandle(g_connection);
  if (mode == L"session") ok = WinHttpCloseHandle(g_session);
  std::printf("%.3f closed %ls ok=%d (took %.3f)\n", Now() - g_start, mode.c_str(), ok, Now() - closed);
  std::fflush(stdout);
  DWORD w = WaitForSingleObject(thread, 20000);
  std::printf("%.3f reader %s, %.3f s after the close\n", Now() - g_start, w == WAIT_OBJECT_0 ? "returned" : "still blocked",
              Now() - closed);
  return 0;
}
