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
  IDownloadManagerStatusUpdate* listener = nullptr;

  int32_t QueryInterface(const void*, void**) override { return 0; }
  uint32_t AddRef() override { return 0; }
  uint32_t Release() override { return 0; }
  void Initialize() override {}
  void Shutdown() override {}
  int32_t CreateJob(const wchar_t* job) override { return Call(L"CreateJob", job, 0); }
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
  int32_t Call(const std::wstring& name, const std::wstring& argument, int32_t result) {
    calls.push_back(name + L" " + argument);
    return result;
  }
};

// Answers the retry question from a script and counts the questions.
class ScriptedStatus : public QuietStatusUpdate {
 public:
  std::vector<int32_t> asked;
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
  size_t Count(const std::wstring& call) const {
    size_t n = 0;
    for (const std::wstring& c : manager.calls) n += c == call;
    return n;
  }

  FakeManager manager;
  ScriptedStatus status;
  StatusReport report;
  DownloaderJob job{L"Job", &status, &manager};
};

TEST_F(DownloaderJobTest, CreatesAddsStartsAndKeepsEveryTarget) {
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
  Deliver(6000000000ull, 3000000000ull);  // past 4 GiB: no 32-bit wrap
  Progress p = Poll();
  EXPECT_EQ(p.total, 6000000000ull);
  EXPECT_EQ(p.done, 3000000000ull);
  EXPECT_EQ(p.percent, 50);
  EXPECT_EQ(p.error, 0);

  // All bytes in, the back end not yet done with the files: 99 %.
  Deliver(6000000000ull, 6000000000ull);
  EXPECT_EQ(Poll().percent, 99);
  EXPECT_FALSE(job.IsComplete());
  EXPECT_EQ(Count(L"CompleteJob Job"), 0u);

  Deliver(6000000000ull, 6000000000ull, 0, true);
  EXPECT_EQ(Count(L"CompleteJob Job"), 1u);
  EXPECT_TRUE(job.IsComplete());
  EXPECT_EQ(Poll().percent, 100);
}

TEST_F(DownloaderJobTest, FilesNotInPlaceAtCompletionAreAnError) {
  manager.completeResult = DM_ERR_STORAGE_FILE;
  Deliver(100, 100, 0, true);
  const Progress p = Poll();
  EXPECT_EQ(p.error, DM_ERR_STORAGE_FILE);
  EXPECT_EQ(p.percent, 99);
  EXPECT_FALSE(job.IsComplete());
}

TEST_F(DownloaderJobTest, ThreeQuestionsWithoutProgressThenTheFourthErrorIsFinal) {
  Deliver(1000, 10);
  for (int i = 0; i < 3; ++i) {
    Deliver(1000, 10, DM_ERR_NETWORK);
    EXPECT_EQ(Poll().error, 0) << "asked, not stored";
  }
  EXPECT_EQ(status.asked.size(), 3u);
  Deliver(1000, 10, DM_ERR_NETWORK);
  EXPECT_EQ(status.asked.size(), 3u) << "the fourth is not asked";
  EXPECT_EQ(manager.calls.back(), L"CompleteJob Job") << "retired, so nobody resumes it";
  EXPECT_EQ(Poll().error, DM_ERR_NETWORK);
  // Later deliveries do not clear it.
  Deliver(1000, 20);
  EXPECT_EQ(Poll().error, DM_ERR_NETWORK);
}

TEST_F(DownloaderJobTest, BytesBetweenErrorsKeepTheQuestionsComing) {
  uint64_t done = 0;
  for (int i = 0; i < 6; ++i) {
    Deliver(1000, done, DM_ERR_NETWORK);
    done += 10;
    Deliver(1000, done);
  }
  EXPECT_EQ(status.asked.size(), 6u);
  EXPECT_EQ(Poll().error, 0);
}

TEST_F(DownloaderJobTest, BytesTakenBackAreNoProgress) {
  Deliver(1000, 500);
  for (int i = 0; i < 3; ++i) {
    Deliver(1000, 500, DM_ERR_NETWORK);
    Deliver(1000, 400);  // fewer bytes than before: nothing arrived
  }
  Deliver(1000, 400, DM_ERR_NETWORK);
  EXPECT_EQ(status.asked.size(), 3u);
  EXPECT_EQ(Poll().error, DM_ERR_NETWORK);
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
    Deliver(1000, done += 5);
    Deliver(1000, done, c.error);
    EXPECT_EQ(manager.calls, std::vector<std::wstring>{c.call}) << std::hex << c.error;
    EXPECT_EQ(status.asked.back(), c.error);
    EXPECT_EQ(manager.listener, c.call[0] == L'S' ? &job : nullptr);
    manager.listener = nullptr;
  }
  EXPECT_EQ(Poll().error, 0);
}

TEST_F(DownloaderJobTest, DeclinedRetryEndsTheJobWithItsError) {
  status.answer = false;
  Deliver(1000, 100, DM_ERR_NETWORK | DM_ERR_TRANSIENT);
  EXPECT_EQ(manager.calls.back(), L"CompleteJob Job");
  EXPECT_EQ(Poll().error, DM_ERR_NETWORK | DM_ERR_TRANSIENT);
  EXPECT_FALSE(job.IsComplete());
}

TEST_F(DownloaderJobTest, FailedRestartEndsTheDownload) {
  manager.startResult = DM_API_JOB_UNKNOWN;
  Deliver(1000, 100, DM_ERR_NETWORK);
  EXPECT_EQ(Poll().error, DM_ERR_NETWORK);
}

TEST_F(DownloaderJobTest, OtherErrorsAreFinalAtOnce) {
  for (int32_t error : {DM_ERR_DISK_SPACE, DM_ERR_STORAGE_FILE, DM_ERR_GENERAL, DM_ERR_SERVER_IDENTITY}) {
    FakeManager m;
    ScriptedStatus s;
    DownloaderJob other(L"Other", &s, &m);
    StatusReport r;
    r.Error = error;
    DownloadManagerStatusReport view(&r);
    other.ReportStatus(L"Other", &view);
    uint64_t total, done;
    int32_t percent;
    EXPECT_EQ(other.GetPercentageComplete(&total, &done, &percent), error);
    EXPECT_TRUE(s.asked.empty());
    ASSERT_FALSE(m.calls.empty());
    EXPECT_EQ(m.calls.back(), L"CompleteJob Other") << "retired, so nobody resumes it: " << std::hex << error;
  }
}

TEST_F(DownloaderJobTest, WithoutAnyoneToAskANetworkErrorEndsTheDownload) {
  FakeManager m;
  DownloaderJob silent(L"Silent", nullptr, &m);
  StatusReport r;
  r.Error = DM_ERR_NETWORK;
  DownloadManagerStatusReport view(&r);
  silent.ReportStatus(L"Silent", &view);
  EXPECT_EQ(m.calls.back(), L"CompleteJob Silent");
  EXPECT_EQ(silent.GetPercentageComplete(nullptr, nullptr, nullptr), DM_ERR_NETWORK);
}

TEST_F(DownloaderJobTest, PauseResumeAndCancelGoToTheManager) {
  job.Pause();
  job.Resume();
  job.SetCancelled();
  EXPECT_EQ(manager.calls,
            (std::vector<std::wstring>{L"CreateJob Job", L"PauseJob Job", L"ResumeJob Job", L"PauseJob Job"}));
}

}  // namespace
