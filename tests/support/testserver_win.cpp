/*
 * Reads the HTTP test server's fixture folder, named by DS_HTTP_SERVER_DIR: its port file gives
 * the port, and the server appends one JSON object per line to requests.log and pings.log.
 * requests and pings both go through ReadLog, which rereads a whole log and retries until enough
 * entries match. Both also use JsonField, a small extractor for the flat objects that json.dumps
 * writes. Unique builds query suffixes so that each test's entries can be told apart in logs that
 * outlive a run. GenBytes and FirstWrongByte produce and check generated file content through
 * GenByte.
 */
#include "tests/support/testserver_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "foundation/strings.h"
#include "foundation/win.h"
#include "tests/support/testutil_win.h"

namespace testutil {

namespace {

// The value of "key" in a flat JSON object written by json.dumps: a string
// (with the escapes it uses for ASCII), a number, true/false, or "" for null.
std::string JsonField(const std::string& line, const std::string& key) {
  // Matches the key as json.dumps writes it, quoted and followed by ": ", e.g. "path": for key
  // path.
  const std::string tag = "\"" + key + "\": ";
  size_t pos = line.find(tag);
  if (pos == std::string::npos) return std::string();
  pos += tag.size();
  if (line.compare(pos, 4, "null") == 0) return std::string();
  // Values that are not strings run to the next comma or closing brace, e.g. 200 from "status":
  // 200, or the text true.
  if (line[pos] != '"') {
    const size_t end = line.find_first_of(",}", pos);
    return line.substr(pos, end - pos);
  }
  std::string value;
  for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
    if (line[pos] == '\\' && pos + 1 < line.size()) {
      ++pos;
      if (line[pos] == 'u') {
        value.push_back(static_cast<char>(std::strtol(line.substr(pos + 1, 4).c_str(), nullptr, 16)));
        // Skips to the last of the four hex digits; the loop's ++pos then moves past it.
        pos += 4;
      } else {
        value.push_back(line[pos] == 'n' ? '\n' : line[pos]);
      }
    } else {
      value.push_back(line[pos]);
    }
  }
  return value;
}

// The entries of the log file `path` that `parse` accepts (it fills one from
// a line and answers whether the line is wanted). The server writes its log
// as things happen, which may be just after the client returned: waits up to
// 5 s for `atLeast` entries.
template <typename Entry, typename Parse>
std::vector<Entry> ReadLog(const std::wstring& path, size_t atLeast, Parse parse) {
  std::vector<Entry> found;
  // 100 rounds with a 50 ms sleep make the 5 s wait; each round clears the results and reparses
  // the whole log, so no entry is counted twice.
  for (int attempt = 0; attempt < 100; ++attempt) {
    found.clear();
    const std::string log = ReadFileBytes(path);
    size_t from = 0;
    while (from < log.size()) {
      size_t end = log.find('\n', from);
      // A final line without a newline is parsed too.
      if (end == std::string::npos) end = log.size();
      Entry entry;
      if (parse(log.substr(from, end - from), entry)) found.push_back(entry);
      from = end + 1;
    }
    if (found.size() >= atLeast) break;
    ::Sleep(50);
  }
  // After the last round, whatever matched is returned, even when there are fewer than atLeast
  // entries.
  return found;
}

}  // namespace

std::wstring EnvVar(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 1024);
  // GetEnvironmentVariableW returns the length without the terminator, or the needed size when the
  // buffer is too small; a value of 1024 characters or more therefore gives an empty string, as a
  // missing one does.
  return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

TestServer& TestServer::Get() {
  static TestServer server;
  return server;
}

// Without the variable, port_ stays 0 and ready() is false.
TestServer::TestServer() : dir_(EnvVar(L"DS_HTTP_SERVER_DIR")) {
  if (dir_.empty()) return;
  const std::string port = ReadFileBytes(dir_ + L"\\port");
  // atoi stops at the first non-digit, so a trailing newline in the file does no harm; unreadable
  // text gives 0.
  port_ = static_cast<uint16_t>(std::atoi(port.c_str()));
}

std::vector<LoggedRequest> TestServer::requests(const std::wstring& path, size_t atLeast) const {
  const std::string wanted = Basalt::WideToUtf8(path);
  return ReadLog<LoggedRequest>(dir_ + L"\\requests.log", atLeast, [&](const std::string& line, LoggedRequest& r) {
    // The whole logged path, query included, must equal the UTF-8 form of `path`.
    if (JsonField(line, "path") != wanted) return false;
    r.method = JsonField(line, "method");
    r.path = JsonField(line, "path");
    r.range = JsonField(line, "range");
    r.ifRange = JsonField(line, "if_range");
    r.acceptEncoding = JsonField(line, "accept_encoding");
    r.clientPort = std::atoi(JsonField(line, "client_port").c_str());
    r.time = std::atof(JsonField(line, "time").c_str());
    r.cacheControl = JsonField(line, "cache_control");
    r.proxyAuthorization = JsonField(line, "proxy_authorization");
    r.userAgent = JsonField(line, "user_agent");
    r.proxied = JsonField(line, "proxied") == "true";
    r.dropped = JsonField(line, "dropped") == "true";
    const std::string status = JsonField(line, "status");
    // A null or missing status gives -1, which is never a real code; a missing bytes_sent gives 0
    // through atoll.
    r.status = status.empty() ? -1 : std::atoi(status.c_str());
    r.bytesSent = std::atoll(JsonField(line, "bytes_sent").c_str());
    return true;
  });
}

std::string LoggedPing::param(const std::string& name) const {
  const auto it = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
  return it == params.end() ? std::string() : it->second;
}

bool LoggedPing::has(const std::string& name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

std::vector<LoggedPing> TestServer::pings(const std::wstring& base, size_t atLeast) const {
  const std::string wanted = Basalt::WideToUtf8(base);
  return ReadLog<LoggedPing>(dir_ + L"\\pings.log", atLeast, [&](const std::string& line, LoggedPing& ping) {
    ping.path = JsonField(line, "path");
    const std::string query = JsonField(line, "query");
    // The base's own parameters, such as the t= that Unique adds, end up in params as well.
    const std::string target = ping.path + "?" + query;
    // `base` itself, or `base` with parameters after it: a base ending in
    // "-1" must not take the pings of one ending in "-12".
    if (target.compare(0, wanted.size(), wanted) != 0) return false;
    if (target.size() > wanted.size() && target[wanted.size()] != '&') return false;
    size_t from = 0;
    // The <= bound visits an empty item at the end, which is then skipped; e.g. query "a=1&b&c="
    // gives (a,1), (b,""), (c,""), and an empty query gives none.
    while (from <= query.size()) {
      size_t end = query.find('&', from);
      if (end == std::string::npos) end = query.size();
      const std::string item = query.substr(from, end - from);
      const size_t equals = item.find('=');
      if (!item.empty()) {
        ping.params.emplace_back(item.substr(0, equals), equals == std::string::npos ? "" : item.substr(equals + 1));
      }
      from = end + 1;
    }
    return true;
  });
}

bool TestServer::Publish(const std::wstring& file, const std::wstring& name) const {
  return ::CopyFileW(file.c_str(), rootPath(name).c_str(), FALSE) != 0;
}

std::wstring Unique(const std::wstring& path) {
  static std::atomic<int> counter{0};
  // The server outlives one run of the tests: the process and the start time
  // keep runs apart.
  static const std::wstring run = std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(::GetTickCount());
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test the name is "x"; slashes in parameterized names become dashes, so
  // "Run/0" turns into "Run-0" and the query keeps no slash.
  std::wstring name = Basalt::Utf8ToWide(info ? info->name() : "x");
  for (wchar_t& c : name) {
    if (c == L'/') c = L'-';
  }
  // E.g. "/ping" gives "/ping?t=Run-0-4711.90210-3" for the third call in that process.
  return path + L"?t=" + name + L"-" + run + L"-" + std::to_wstring(++counter);
}

std::string GenBytes(uint64_t offset, uint64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  for (uint64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(GenByte(offset + i));
  return data;
}

int64_t FirstWrongByte(const uint8_t* data, uint64_t offset, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) {
    // Reports the absolute offset, not the index into data; e.g. data starting at offset 100 whose
    // third byte is wrong gives 102.
    if (data[i] != GenByte(offset + i)) return static_cast<int64_t>(offset + i);
  }
  return -1;
}

int64_t FirstWrongByte(const std::string& data, uint64_t offset) {
  return FirstWrongByte(reinterpret_cast<const uint8_t*>(data.data()), offset, data.size());
}

}  // namespace testutil
