#include "engine/enginetest_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "foundation/handle.h"
#include "foundation/strings.h"
#include "foundation/win.h"

namespace enginetest {

namespace {

std::wstring EnvVar(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 1024);
  return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

// The value of "key" in a flat JSON object written by json.dumps: a string
// (with the escapes it uses for ASCII), a number, true/false, or "" for null.
std::string JsonField(const std::string& line, const std::string& key) {
  const std::string tag = "\"" + key + "\": ";
  size_t pos = line.find(tag);
  if (pos == std::string::npos) return std::string();
  pos += tag.size();
  if (line.compare(pos, 4, "null") == 0) return std::string();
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

}  // namespace

TestServer& TestServer::Get() {
  static TestServer server;
  return server;
}

TestServer::TestServer() : dir_(EnvVar(L"DS_HTTP_SERVER_DIR")) {
  if (dir_.empty()) return;
  const std::string port = testutil::ReadFileBytes(dir_ + L"\\port");
  port_ = static_cast<uint16_t>(std::atoi(port.c_str()));
}

std::wstring TestServer::url(const std::wstring& path) const {
  return L"http://127.0.0.1:" + std::to_wstring(port_) + path;
}

std::vector<LoggedRequest> TestServer::requests(const std::wstring& path, size_t atLeast) const {
  const std::string wanted = Basalt::WideToUtf8(path);
  std::vector<LoggedRequest> found;
  for (int attempt = 0; attempt < 100; ++attempt) {
    found.clear();
    const std::string log = testutil::ReadFileBytes(dir_ + L"\\requests.log");
    size_t from = 0;
    while (from < log.size()) {
      size_t end = log.find('\n', from);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(from, end - from);
      from = end + 1;
      if (JsonField(line, "path") != wanted) continue;
      LoggedRequest r;
      r.method = JsonField(line, "method");
      r.path = JsonField(line, "path");
      r.range = JsonField(line, "range");
      r.dropped = JsonField(line, "dropped") == "true";
      const std::string status = JsonField(line, "status");
      r.status = status.empty() ? -1 : std::atoi(status.c_str());
      r.bytesSent = std::atoll(JsonField(line, "bytes_sent").c_str());
      found.push_back(r);
    }
    if (found.size() >= atLeast) break;
    ::Sleep(50);
  }
  return found;
}

std::wstring Unique(const std::wstring& path) {
  static std::atomic<int> counter{0};
  // The server outlives one run of the tests: the process and the start time
  // keep runs apart.
  static const std::wstring run = std::to_wstring(::GetCurrentProcessId()) + L"." + std::to_wstring(::GetTickCount());
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name = Basalt::Utf8ToWide(info ? info->name() : "x");
  for (wchar_t& c : name)
    if (c == L'/') c = L'-';
  return path + L"?t=" + name + L"-" + run + L"-" + std::to_wstring(++counter);
}

std::string GenBytes(uint64_t offset, uint64_t size) {
  std::string data(static_cast<size_t>(size), '\0');
  for (uint64_t i = 0; i < size; ++i) data[static_cast<size_t>(i)] = static_cast<char>(GenByte(offset + i));
  return data;
}

int64_t FirstWrongByte(const std::string& data, uint64_t offset) {
  for (size_t i = 0; i < data.size(); ++i) {
    if (static_cast<uint8_t>(data[i]) != GenByte(offset + i)) return static_cast<int64_t>(offset + i);
  }
  return -1;
}

EngineTiming FastTiming() {
  EngineTiming timing;
  timing.pollIntervalMs = 5;
  timing.pollGrowLimitMs = 40;
  timing.storageCheckRetryMs = 10;
  return timing;
}

bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    if (done()) return true;
    if (::GetTickCount() - start > timeoutMs) return false;
    ::Sleep(10);
  }
}

EngineFolder::EngineFolder() : engine_(folder_.path() + L"\\") {
  ::CreateDirectoryW((engine_ + L"product").c_str(), nullptr);
}

std::vector<std::wstring> EngineFolder::files(const wchar_t* pattern) const {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data{};
  Basalt::ScopedFindHandle find(::FindFirstFileW((engine_ + pattern).c_str(), &data));
  if (!find) return names;
  do {
    names.push_back(data.cFileName);
  } while (::FindNextFileW(find.get(), &data));
  return names;
}

Record::Record(const std::wstring& uri, const std::wstring& target, const std::wstring& stateFile)
    : report(std::make_unique<StatusReport>()) {
  file = report->AddFile(std::make_unique<FileStatus>(uri, target, L"TestJob", stateFile, 0, 0));
  file->Report = report.get();
}

}  // namespace enginetest
