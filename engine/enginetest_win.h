// Test helpers for the range engine's Windows tests: the local test server
// (tests/httpserver, started by ctest; DS_HTTP_SERVER_DIR names its folder),
// its request log, the generated content, and engine folders.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/enginetiming.h"
#include "engine/filestatus.h"
#include "engine/statusreport.h"
#include "tests/support/testutil_win.h"

namespace enginetest {

// One line of the server's request log; the fields the tests read.
struct LoggedRequest {
  std::string method, path, range;
  int status = -1;
  int64_t bytesSent = -1;
  bool dropped = false;
};

class TestServer {
 public:
  static TestServer& Get();
  bool ready() const { return port_ != 0; }
  std::wstring url(const std::wstring& path) const;
  // A file in the served folder, by its name there.
  std::wstring rootPath(const std::wstring& name) const { return dir_ + L"\\root\\" + name; }
  // Every logged request whose path (with query) is `path`. The server logs a
  // request once its answer is out, just after the client may have returned:
  // waits up to 5 s for `atLeast` entries.
  std::vector<LoggedRequest> requests(const std::wstring& path, size_t atLeast = 0) const;

 private:
  TestServer();
  std::wstring dir_;
  uint16_t port_ = 0;
};

// A path unique to the test run, the running test and the call, so the server's log entries and
// its first/dropfirst counters belong to one test.
std::wstring Unique(const std::wstring& path);

// Byte i of every generated file.
inline uint8_t GenByte(uint64_t i) {
  return static_cast<uint8_t>((i * 31 + (i >> 13) + (i >> 21) + (i >> 29)) & 0xFF);
}
std::string GenBytes(uint64_t offset, uint64_t size);
// The offset of the first byte of `data` (which starts at `offset`) that is
// not the generated content, or -1.
int64_t FirstWrongByte(const std::string& data, uint64_t offset = 0);

// Short waits so the tests do not sleep for the product's polling intervals.
EngineTiming FastTiming();

// Polls `done` every 10 ms for up to `timeoutMs`.
bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs = 20000);

// A folder for one test: the engine folder, with the targets in its
// "product" subfolder (inside the engine's folder tree, as in the product).
class EngineFolder {
 public:
  EngineFolder();
  const std::wstring& engine() const { return engine_; }  // ends in a backslash
  std::wstring target(const std::wstring& name) const { return engine_ + L"product\\" + name; }
  std::vector<std::wstring> files(const wchar_t* pattern) const;

 private:
  testutil::TempFolder folder_;
  std::wstring engine_;
};

// A record with its report, as the downloader would hand them to the jobs.
struct Record {
  Record(const std::wstring& uri, const std::wstring& target, const std::wstring& stateFile);
  std::unique_ptr<StatusReport> report;
  FileStatus* file;  // owned by report
};

}  // namespace enginetest
