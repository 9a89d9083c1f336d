/*
 * Helpers for the engine's Windows tests: shortened timing, polling waits bounded below by the
 * tests' patience, requests that ask about or release the test server's holds, a temporary engine
 * folder with its product subfolder, and a record owned by its own report.
 */
#include "engine/enginetest_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "foundation/handle.h"
#include "foundation/testwait.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"

namespace enginetest {

EngineTiming FastTiming() {
  EngineTiming timing;
  timing.idleLookMs = 50;
  timing.storageCheckRetryMs = 10;
  // A busy server's waits in tens of milliseconds instead of seconds.
  timing.secondMs = 10;
  // Without Retry-After the back-off steps run 5, 10, 20, 40, 80, 160, 160 ms until 600 ms have
  // been waited.
  timing.busyFirstWaitMs = 5;
  timing.busyLongestWaitMs = 160;
  timing.retryAfterLongestMs = 300;
  timing.busyBudgetMs = 600;
  return timing;
}

testing::AssertionResult WaitFor(const std::function<bool()>& done, const std::string& what) {
  return testwait::Until(done, what);
}

bool WaitFor(const std::function<bool()>& done, uint32_t timeoutMs) {
  const std::chrono::milliseconds bound(timeoutMs);
  // A bound shorter than testwait::kPatience is raised to it: a 5000 ms request waits the patience
  // when that is longer.
  return static_cast<bool>(testwait::Until(done, "a condition", std::max(bound, std::chrono::milliseconds(testwait::kPatience))));
}

std::wstring NewHold() {
  static int counter = 0;
  // The process id, tick count and counter keep holds made in one tick, or by two test processes,
  // apart.
  return L"hold-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount()) + L"-" +
         std::to_wstring(++counter);
}

int HeldBy(const std::wstring& hold) {
  HttpClient client;
  client.SetUrl(TestServer::Get().url(L"/control/held/" + hold));
  // A failed request gives -1; otherwise the answer is read as the held count.
  if (client.Get() != 0) return -1;
  return std::stoi(client.GetResponse());
}

void ReleaseHold(const std::wstring& hold) {
  HttpClient client;
  client.SetUrl(TestServer::Get().url(L"/control/release/" + hold));
  EXPECT_EQ(client.Get(), 0);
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
  // The record is pointed back at its report only after AddFile has taken it over.
  file->Report = report.get();
}

}  // namespace enginetest
