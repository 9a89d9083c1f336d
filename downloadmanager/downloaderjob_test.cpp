/*
 * Drives DownloaderJob against a FakeManager that logs each interface call as "Name argument" and
 * returns configurable results, and against a ScriptedStatus that records each retry question and
 * answers from a flag. Statuses go straight into ReportStatus through a
 * DownloadManagerStatusReport view of a StatusReport, as the status thread would deliver them.
 * GetPercentageComplete is then polled to see what the workflow reads. The tests cover the target
 * bookkeeping, the 99 % cap until CompleteJob succeeds, and the error count that only an
 * error-free status with more bytes resets. They also cover the choice between resume and restart,
 * and the errors that end the download at once.
 */
#include "downloadmanager/downloaderjob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "downloadmanager/downloadmanagerapi.h"
#include "downloadmanager/statusupdate.h"
#include "records/dmerror.h"
#include "records/statusreport.h"

namespace {

// Records what the downloader job asks of the manager.
class FakeManager : public IDownloadManagerAPI {
 public:
  std::vector<std::wstring> calls;
  int32_t addResult = 0;
  int32_t startResult = 0;
  int32_t completeResult = 0;
  // Set by StartJob to the listener it was given; tests read it to tell a restart from a resume.
  IDownloadManagerStatusUpdate* listener = nullptr;

  int32_t QueryInterface(const void*, void**) override { return 0; }
  uint32_t AddRef() override { return 0; }
  uint32_t Release() override { return 0; }
  void Initialize() override {}
  void Shutdown() override {}
  int32_t CreateJob(const wchar_t* job) override { return Call(L"CreateJob", job, 0); }
  // The job adds targets only through AddJobTargetWithPath; the other add and read operations
  // return DM_API_FAILED.
  int32_t AddJobTarget(const wchar_t*, const wchar_t*) override { return DM_API_FAILED; }
  int32_t AddJobTargetWithSize(const wchar_t*, const wchar_t*, uint32_t) override { return DM_API_FAILED; }
  int32_t AddJobTargetWithPath(const wchar_t* job, const wchar_t* uri, const wchar_t* path) override {
    return Call(L"AddJobTargetWithPath", std::wstring(job) + L" " + uri + L" " + path, addResult);
  }
  int32_t GetFileName(const wchar_t*, const wchar_t*, wchar_t**, uint32_t) override { return DM_API_FAILED; }
  int32_t GetBuffer(const wchar_t*, const wchar_t*, uint8_t*, uint32_t*) override { return DM_API_FAILED; }
  int32_t StartJob(const wchar_t* job, IDownloadManagerStatusUpdate* l) override {
    listener = l;
    return Call(L"StartJob", job, startResult);
  }
  int32_t CompleteJob(const wchar_t* job) override { return Call(L"CompleteJob", job, completeResult); }
  int32_t FlushJob(const wchar_t* job) override { return Call(L"FlushJob", job, 0); }
  int32_t PauseJob(const wchar_t* job) override { return Call(L"PauseJob", job, 0); }
  int32_t ResumeJob(const wchar_t* job) override { return Call(L"ResumeJob", job, 0); }
  int32_t SetProxyData(bool, const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*) override { return 0; }
  void SetFileExpiry(const wchar_t*, uint32_t) override {}
  void SetCOMInitFlags(uint32_t) override {}
  void SetTimeout(uint32_t) override {}

 private:
  // Logs the call with its argument and returns the configured result, so a test reads the exact
  // order of calls from `calls`.
  int32_t Call(const std::wstring& name, const std::wstring& argument, int32_t result) {
    calls.push_back(name + L" " + argument);
    return result;
  }
};

// Answers the retry question from a script and counts the questions.
class ScriptedStatus : public QuietStatusUpdate {
 public:
  std::vector<int32_t> asked;
  // The answer to every retry question; true unless a case turns retries down.
  bool answer = true;

  bool AskRetry(int32_t error) override {
    asked.push_back(error);
    return answer;
  }
};

class DownloaderJobTest : public testing::Test {
 protected:
  // Delivers a status as the manager's status thread does.
  void Deliver(uint64_t total, uint64_t done, int32_t error = 0, bool complete = false) {
    report.BytesTotal = total;
    report.BytesComplete = done;
    report.Error = error;
    report.Complete = complete;
    DownloadManagerStatusReport view(&report);
    job.ReportStatus(L"Job", &view);
  }
  struct Progress {
    uint64_t total, done;
    int32_t percent;
    int32_t error;
  };
  Progress Poll() {
    Progress p{};
    p.error = job.GetPercentageComplete(&p.total, &p.done, &p.percent);
    return p;
  }
  // Counts exact matches among the manager's logged calls.
  size_t Count(const std::wstring& call) const {
    size_t n = 0;
    for (const std::wstring& c : manager.calls) n += c == call;
    return n;
  }

  FakeManager manager;
  ScriptedStatus status;
  StatusReport report;
  // Declared after manager and status, so it is built after the objects it points to; its
  // constructor has already logged "CreateJob Job".
  DownloaderJob job{L"Job", &status, &manager};
};

TEST_F(DownloaderJobTest, CreatesAddsStartsAndKeepsEveryTarget) {
  // The manager refuses the target as already known; AddTarget returns that result yet still
  // records the pair.
  manager.addResult = DM_API_URI_EXISTS;
  EXPECT_EQ(job.AddTarget(L"http://h/a.exe", L"C:\\d\\a.exe"), DM_API_URI_EXISTS);
  EXPECT_EQ(job.StartDownload(), 0);
  EXPECT_EQ(manager.listener, &job);
  EXPECT_EQ(manager.calls, (std::vector<std::wstring>{L"CreateJob Job", L"AddJobTargetWithPath Job http://h/a.exe C:\\d\\a.exe",
                                                      L"StartJob Job"}));
  EXPECT_EQ(job.GetLocalFile(L"http://h/a.exe"), L"C:\\d\\a.exe") << "kept although the manager refused it";
  EXPECT_EQ(job.GetLocalFile(L"http://h/never.exe"), L"");
}

TEST_F(DownloaderJobTest, ProgressShows99UntilTheFilesAreInPlace) {
  // Both counts exceed 32 bits, and the poll must return them whole together with 50 %.
  Deliver(6000000000ull, 3000000000ull);  // past 4 GiB: no 32-bit wrap
  Progress p = Poll();
  EXPECT_EQ(p.total, 6000000000ull);
  EXPECT_EQ(p.done, 3000000000ull);
  EXPECT_EQ(p.percent, 50);
  EXPECT_EQ(p.error, 0);

  // All bytes in, the back end not yet done with the files: 99 %.
  Deliver(6000000000ull, 6000000000ull);
  // All bytes are in but Complete is false: the poll caps the percent at 99 while complete_ is
  // false, and CompleteJob is not called.
  EXPECT_EQ(Poll().percent, 99);
  EXPECT_FALSE(job.IsComplete());
  EXPECT_EQ(Count(L"CompleteJob Job"), 0u);

  // Complete with no error makes ReportStatus call CompleteJob; its 0 result sets complete_ and
  // lifts the cap.
  Deliver(6000000000ull, 6000000000ull, 0, true);
  EXPECT_EQ(Count(L"CompleteJob Job"), 1u);
  EXPECT_TRUE(job.IsComplete());
  EXPECT_EQ(Poll().percent, 100);
}

TEST_F(DownloaderJobTest, FilesNotInPlaceAtCompletionAreAnError) {
  // CompleteJob answers DM_ERR_STORAGE_FILE, which ReportStatus stores as error_ instead of
  // setting complete_, so the percent stays at 99.
  manager.completeResult = DM_ERR_STORAGE_FILE;
  Deliver(100, 100, 0, true);
  const Progress p = Poll();
  EXPECT_EQ(p.error, DM_ERR_STORAGE_FILE);
  EXPECT_EQ(p.percent, 99);
  EXPECT_FALSE(job.IsComplete());
}

// Scripts of statuses as the status thread delivers them: the retry question
// is asked while bytes arrive between errors; the fourth error in a row
// without progress (bytes taken back are none) is final and retires the job.
TEST(DownloaderJobScripts, QuestionsWhileBytesArriveAndAFinalErrorAfterThreeWithout) {
  struct Step {
    uint64_t done;
    int32_t error;
    int32_t pollError;  // what the workflow's poll reads after this status
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    size_t asked;
    bool retired;  // the job was completed in the manager, so nobody resumes it
  };
  constexpr int32_t net = DM_ERR_NETWORK;
  std::vector<Step> betweenErrors;
  // Six error statuses, each followed by one with 10 more bytes: the growth resets errorCount_
  // each time, so all six errors are asked about and the job is never retired.
  for (uint64_t done = 0; done < 60; done += 10) {
    betweenErrors.push_back({done, net, 0});
    betweenErrors.push_back({done + 10, 0, 0});
  }
  // First script: errorCount_ reaches 1, 2 and 3 with a question each, and the fourth error
  // exceeds kMaxRetryQuestions. EndWithError then calls CompleteJob and stores the error, which
  // the later error-free status with new bytes does not clear. Third script: each error status
  // rises from 400 to 500, but only an error-free status with more bytes resets the count, and
  // each of those drops back to 400, so the count reaches four as well.
  const Case cases[] = {
      {"three questions without progress, then the fourth error is final",
       // "asked, not stored" three times; later statuses do not clear the final error
       {{10, 0, 0}, {10, net, 0}, {10, net, 0}, {10, net, 0}, {10, net, net}, {20, 0, net}},
       3, true},
      {"bytes between errors keep the questions coming", betweenErrors, 6, false},
      {"bytes taken back are no progress",
       {{500, 0, 0}, {500, net, 0}, {400, 0, 0}, {500, net, 0}, {400, 0, 0}, {500, net, 0}, {400, 0, 0}, {400, net, net}},
       3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeManager manager;
    ScriptedStatus status;
    DownloaderJob job(L"Job", &status, &manager);
    StatusReport report;
    int n = 0;
    for (const Step& step : c.steps) {
      report.BytesTotal = 1000;
      report.BytesComplete = step.done;
      report.Error = step.error;
      DownloadManagerStatusReport view(&report);
      job.ReportStatus(L"Job", &view);
      // Null pointers: only the returned error is read.
      EXPECT_EQ(job.GetPercentageComplete(nullptr, nullptr, nullptr), step.pollError) << "after status " << n++;
    }
    EXPECT_EQ(status.asked.size(), c.asked);
    size_t completes = 0;
    for (const std::wstring& call : manager.calls) completes += call == L"CompleteJob Job";
    EXPECT_EQ(completes, c.retired ? 1u : 0u);
  }
}

TEST_F(DownloaderJobTest, RetryResumesATransientErrorAndRestartsAPlainOne) {
  const struct {
    int32_t error;
    const wchar_t* call;
  } cases[] = {
      {DM_ERR_NETWORK_DISCONNECTED | DM_ERR_TRANSIENT, L"ResumeJob Job"},
      {DM_ERR_NETWORK | DM_ERR_TRANSIENT, L"ResumeJob Job"},
      {DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT, L"ResumeJob Job"},
      {DM_ERR_NETWORK_DISCONNECTED, L"StartJob Job"},
      {DM_ERR_NETWORK, L"StartJob Job"},
      {DM_ERR_SERVER_NOT_AVAIL, L"StartJob Job"},
  };
  uint64_t done = 0;
  for (const auto& c : cases) {
    manager.calls.clear();
    // Five more bytes before each error reset errorCount_, so every case is asked about and none
    // reaches the limit.
    Deliver(1000, done += 5);
    // With DM_ERR_TRANSIENT set, the job resumes; without it, the job calls StartJob again.
    Deliver(1000, done, c.error);
    EXPECT_EQ(manager.calls, std::vector<std::wstring>{c.call}) << std::hex << c.error;
    EXPECT_EQ(status.asked.back(), c.error);
    // Only StartJob sets `listener`, which tells a restart from a resume; it is cleared before the
    // next case.
    EXPECT_EQ(manager.listener, c.call[0] == L'S' ? &job : nullptr);
    manager.listener = nullptr;
  }
  // A retried error is never stored, so the poll reads 0.
  EXPECT_EQ(Poll().error, 0);
}

// Errors that end the download at once: a declined question, a restart the
// manager refuses, errors no retry mends, and a network error with nobody to
// ask. Each is the poll's error from then on, and the job is retired in the
// manager (so nobody resumes it) unless the manager has no job to retire.
TEST(DownloaderJobEnds, OnAnErrorThatIsFinalTheJobEndsWithIt) {
  struct Case {
    const char* what;
    int32_t error;
    bool someoneToAsk;
    bool answer;
    int32_t startResult;  // the manager's answer to a restart
    size_t asked;
    bool retired;
  };
  // "failed restart": StartJob returns DM_API_JOB_UNKNOWN, so ReportStatus stores the error
  // without CompleteJob, and StartJob is the last call. The other non-network codes fail
  // IsRetryable before any question is asked. With no status the retry is false, so nothing is
  // asked and the job is retired.
  const Case cases[] = {
      {"declined retry", DM_ERR_NETWORK | DM_ERR_TRANSIENT, true, false, 0, 1, true},
      {"failed restart", DM_ERR_NETWORK, true, true, DM_API_JOB_UNKNOWN, 1, false},
      {"no disk space", DM_ERR_DISK_SPACE, true, true, 0, 0, true},
      {"storage file", DM_ERR_STORAGE_FILE, true, true, 0, 0, true},
      {"general", DM_ERR_GENERAL, true, true, 0, 0, true},
      {"server identity", DM_ERR_SERVER_IDENTITY, true, true, 0, 0, true},
      {"nobody to ask", DM_ERR_NETWORK, false, true, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeManager manager;
    manager.startResult = c.startResult;
    ScriptedStatus status;
    status.answer = c.answer;
    DownloaderJob job(L"Job", c.someoneToAsk ? &status : nullptr, &manager);
    StatusReport report;
    report.BytesTotal = 1000;
    report.BytesComplete = 100;
    report.Error = c.error;
    DownloadManagerStatusReport view(&report);
    job.ReportStatus(L"Job", &view);
    // The stored final error, whether from EndWithError or the failed restart, is what the poll
    // returns.
    EXPECT_EQ(job.GetPercentageComplete(nullptr, nullptr, nullptr), c.error);
    EXPECT_FALSE(job.IsComplete());
    EXPECT_EQ(status.asked.size(), c.asked);
    // The constructor always logs CreateJob, so this guards back() below.
    ASSERT_FALSE(manager.calls.empty());
    EXPECT_EQ(manager.calls.back() == L"CompleteJob Job", c.retired) << "last call: " << testing::PrintToString(
        std::string(manager.calls.back().begin(), manager.calls.back().end()));
  }
}

TEST_F(DownloaderJobTest, PauseResumeAndCancelGoToTheManager) {
  job.Pause();
  job.Resume();
  // SetCancelled pauses the job, so PauseJob is logged twice.
  job.SetCancelled();
  EXPECT_EQ(manager.calls,
            (std::vector<std::wstring>{L"CreateJob Job", L"PauseJob Job", L"ResumeJob Job", L"PauseJob Job"}));
}

}  // namespace
