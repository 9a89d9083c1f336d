// Test helpers for the range engine's Windows tests: the local test server
// (tests/httpserver, started by ctest; DS_HTTP_SERVER_DIR names its folder),
// its request log, the generated content, and engine folders.
#pragma once
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "engine/enginetiming.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"

namespace enginetest {

// The test server and its generated content (tests/support/testserver_win.h).
using testutil::FirstWrongByte;
using testutil::GenByte;
using testutil::GenBytes;
using testutil::LoggedRequest;
using testutil::TestServer;
using testutil::Unique;

// Short waits so the tests do not sleep for the product's polling intervals.
EngineTiming FastTiming();

// Polls `done` until it holds, bounded by testwait::kPatience (long enough
// that only a hang reaches it); at the bound the result names `what`.
testing::AssertionResult WaitFor(const std::function<bool()>& done, const std::string& what);
// The same without a name. `timeoutMs` is only a floor: a shorter bound is
// raised to the patience, so that no wait fails for a slow machine.
bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs = 0);

// The test server's holds (fault hold=NAME): a name of the running test's
// own; how many answers the hold holds now (-1 when the server cannot be
// asked); letting them go on, and later ones pass.
std::wstring NewHold();
int HeldBy(const std::wstring& hold);
void ReleaseHold(const std::wstring& hold);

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
