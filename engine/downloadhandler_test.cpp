// The scheduler with stand-in jobs: which jobs it hands out, when it stops,
// and how files move between its lists.
#include "engine/downloadhandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/enginetest_win.h"
#include "engine/httprangethreadjob.h"
#include "foundation/handle.h"
#include "foundation/testwait.h"
#include "foundation/win.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

using enginetest::WaitFor;

// What the stand-in jobs saw; shared with the pool's workers.
struct JobLog {
  std::mutex lock;  // guards made
  std::vector<std::pair<uint32_t, uint32_t>> made;  // (kind, range index)
  std::atomic<int> running{0};
  Basalt::ScopedHandle release{::CreateEventW(nullptr, TRUE, TRUE, nullptr)};  // manual reset; set: jobs end at once
};

class StandInJob : public HttpRangeThreadJob {
 public:
  StandInJob(JobLog* log, HttpRangeJobKind kind) : log_(log), kind_(kind) {}
  void SetThreadData(FileStatus* file, uint32_t rangeIndex) override {
    std::lock_guard<std::mutex> guard(log_->lock);
    log_->made.emplace_back(kind_, rangeIndex);
  }
  void DoJob() override {
    ++log_->running;
    // Bounded: a test that never lets its jobs go fails as itself, not as
    // a pool that cannot shut down.
    const DWORD bound = static_cast<DWORD>(std::chrono::milliseconds(testwait::kPatience).count());
    if (::WaitForSingleObject(log_->release.get(), bound) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "gave up after " << bound << " ms waiting for the test to let a stand-in job go";
    }
    --log_->running;
  }

 private:
  JobLog* log_;
  HttpRangeJobKind kind_;
};

class TestHandler : public DownloadHandler {
 public:
  explicit TestHandler(JobLog* log) : log_(log) {}

 protected:
  HttpRangeThreadJob* CreateJob(HttpRangeJobKind kind) override { return new StandInJob(log_, kind); }

 private:
  JobLog* log_;
};

class DownloadHandlerTest : public testing::Test {
 protected:
  void SetUp() override { handler.Initialize(); }
  void TearDown() override {
    ::SetEvent(log.release.get());
    handler.Shutdown();
  }

  // A file of the test job, with `ranges` ranges.
  FileStatus* AddFile(const std::wstring& uri, uint32_t ranges) {
    auto file = std::make_unique<FileStatus>(uri, L"c:\\t\\" + uri, L"Job", L"c:\\t\\state.dat", 0, 0);
    for (uint32_t i = 0; i < ranges; ++i) {
      file->Ranges.emplace_back(i * 100, 100);
      file->AllRanges |= 1u << i;
    }
    file->BytesTotal = ranges * 100;
    file->Report = &report;
    return report.AddFile(std::move(file));
  }

  // Puts the file in the data list in state GetRanges, as after sizing.
  void ReadyForData(FileStatus* file) {
    handler.AddFileToDownload(file);
    {
      Basalt::ExclusiveGuard guard(file->lock);
      file->State = FileStatus::GetRanges;
    }
    handler.CheckCompleteVerifySize();
    ASSERT_EQ(2, handler.ListOf(file));
  }

  std::vector<std::pair<uint32_t, uint32_t>> JobsMade() {
    std::lock_guard<std::mutex> guard(log.lock);
    return log.made;
  }

  JobLog log;
  StatusReport report;
  TestHandler handler{&log};
  TraceCapture trace;
};

using MadeList = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(DownloadHandlerTest, EmptyListsMeanNothingToProcess) {
  EXPECT_FALSE(handler.DoTasks());
}

TEST_F(DownloadHandlerTest, NewFileGetsOneSizeJob) {
  FileStatus* file = AddFile(L"a", 0);
  file->State = FileStatus::GetRanges;  // stale: adding starts a fresh size decision
  handler.AddFileToDownload(file);
  EXPECT_EQ(FileStatus::SizeCheck, file->State);
  EXPECT_TRUE(handler.DoTasks());
  // Ten size passes, but one job: the file is marked as queued.
  EXPECT_EQ((MadeList{{0, 0}}), JobsMade());
  EXPECT_EQ(1u, file->SizeRequestQueued);
}

TEST_F(DownloadHandlerTest, OnceSizedOneCallGivesEveryIdleWorkerARange) {
  FileStatus* file = AddFile(L"a", 3);
  ReadyForData(file);
  EXPECT_TRUE(handler.DoTasks());
  // The file's start, then the middle of what follows it, then the rest.
  EXPECT_EQ((MadeList{{1, 0}, {1, 2}, {1, 1}}), JobsMade());
  EXPECT_EQ(7u, file->PendingRanges);
  // The next call finds every range pending (too small to split).
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_EQ(3u, JobsMade().size());
}

// More workers than ranges: the idle ones take the second half of the
// largest range still arriving, in a finished range's slot when there is one.
TEST_F(DownloadHandlerTest, IdleWorkersTakeHalvesOfTheLargestRanges) {
  ::ResetEvent(log.release.get());
  const uint64_t kMiB = 1048576;
  FileStatus* file = AddFile(L"a", 0);
  file->Ranges = {{40 * kMiB, 0}, {0, 40 * kMiB}, {40 * kMiB + 5, 3 * kMiB}};  // range 0 is done
  file->AllRanges = 7;
  file->CompletedRanges = 1;
  file->BytesTotal = 43 * kMiB + 5;
  file->BytesComplete = 5;
  ReadyForData(file);
  EXPECT_TRUE(handler.DoTasks());
  ASSERT_TRUE(WaitFor([&] { return log.running.load() == 5; }, "five stand-in jobs running"));
  // Ranges 1 and 2 handed out; then range 1 (40 MiB) halved into the free
  // slot 0; then the two 20 MiB halves, the lower slot first: range 0's into
  // slot 3, range 1's into slot 4.
  EXPECT_EQ((MadeList{{1, 1}, {1, 2}, {1, 0}, {1, 3}, {1, 4}}), JobsMade());
  EXPECT_EQ(0x1Fu, file->AllRanges);
  EXPECT_EQ(0x1Fu, file->PendingRanges);
  EXPECT_EQ(0u, file->CompletedRanges);
  EXPECT_EQ(FileStatus::Range(0, 10 * kMiB), file->Ranges[1]);
  EXPECT_EQ(FileStatus::Range(20 * kMiB, 10 * kMiB), file->Ranges[0]);
  EXPECT_EQ(FileStatus::Range(30 * kMiB, 10 * kMiB), file->Ranges[3]);
  EXPECT_EQ(FileStatus::Range(10 * kMiB, 10 * kMiB), file->Ranges[4]);
  EXPECT_EQ(FileStatus::Range(40 * kMiB + 5, 3 * kMiB), file->Ranges[2]);
  EXPECT_TRUE(file->CheckRanges()) << "the missing bytes are the same, only cut differently";
  // With every worker busy nothing more is split.
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_EQ(5u, JobsMade().size());
}

TEST_F(DownloadHandlerTest, SmallRangesAreNotSplit) {
  FileStatus* file = AddFile(L"a", 0);
  file->Ranges = {{0, 2 * DownloadHandler::kMinSplitPiece - 1}};
  file->AllRanges = 1;
  file->BytesTotal = file->Ranges[0].second;
  ReadyForData(file);
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_EQ((MadeList{{1, 0}}), JobsMade());
  EXPECT_EQ(1u, file->AllRanges);
}

// The first range goes to the file's start; the others of one call each take
// about a fair share from the end of the stretch the one before it will
// stream through: five workers spread over the file.
TEST_F(DownloadHandlerTest, OneCallSpreadsTheWorkersOverTheFile) {
  ::ResetEvent(log.release.get());
  FileStatus* file = AddFile(L"a", 10);  // range i at i*100, in file order
  ReadyForData(file);
  EXPECT_TRUE(handler.DoTasks());
  ASSERT_TRUE(WaitFor([&] { return log.running.load() == 5; }, "five stand-in jobs running"));
  EXPECT_EQ((MadeList{{1, 0}, {1, 8}, {1, 6}, {1, 4}, {1, 2}}), JobsMade());
  EXPECT_EQ(0x155u, file->PendingRanges);
}

// With five workers busy the next range waits, unmarked, for a free one. A
// stretch a worker is already streaming through is not cut for a few bytes:
// that worker gets there soon, and what it asked for is on its way.
TEST_F(DownloadHandlerTest, FullPoolLeavesTheRangeForLater) {
  ::ResetEvent(log.release.get());
  FileStatus* file = AddFile(L"a", 10);
  ReadyForData(file);
  EXPECT_TRUE(handler.DoTasks());
  ASSERT_TRUE(WaitFor([&] { return log.running.load() == 5; }, "five stand-in jobs running"));
  EXPECT_EQ(DownloadHandler::kNoThread, handler.GetDataForFile(file));
  EXPECT_EQ(0x155u, file->PendingRanges);
  EXPECT_EQ(5u, JobsMade().size());

  ::SetEvent(log.release.get());
  handler.waitForIdle();
  // The stand-in jobs leave their ranges marked, as running jobs would:
  // every free range lies in a stretch one of them streams into.
  EXPECT_EQ(DownloadHandler::kNothingToDo, handler.GetDataForFile(file));
  EXPECT_EQ(5u, JobsMade().size());
  // A free range at the start of a stretch nobody streams into is taken.
  file->Ranges[0] = {100, 0};  // range 0 done: range 1 now starts a free stretch
  file->CompletedRanges = 1;
  file->PendingRanges &= ~1u;
  EXPECT_EQ(DownloadHandler::kQueued, handler.GetDataForFile(file));
  EXPECT_EQ(std::make_pair(1u, 1u), JobsMade().back());
}

TEST_F(DownloadHandlerTest, WholeFileIsHandedOutOnce) {
  FileStatus* file = AddFile(L"a", 1);
  handler.AddFileToDownload(file);
  file->State = FileStatus::GetWhole;
  handler.CheckCompleteVerifySize();
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_EQ((MadeList{{1, 0}}), JobsMade());
  EXPECT_EQ(1u, file->PendingRanges);
  EXPECT_EQ(DownloadHandler::kNothingToDo, handler.GetDataForFile(file)) << "already handed out";
}

TEST_F(DownloadHandlerTest, DataWaitsUntilTheSizeJobHasFinished) {
  // The size request has already switched the file to a whole-file download
  // but is still preparing it.
  FileStatus* file = AddFile(L"a", 0);
  handler.AddFileToDownload(file);
  file->State = FileStatus::GetWhole;
  file->SizeRequestQueued = 1;
  handler.CheckCompleteVerifySize();
  EXPECT_EQ(DownloadHandler::kNothingToDo, handler.GetDataForFile(file));
  // The client's reset has cleared the mark; the file has no ranges yet.
  file->SizeRequestQueued = 0;
  EXPECT_EQ(DownloadHandler::kNothingToDo, handler.GetDataForFile(file));
  EXPECT_TRUE(JobsMade().empty());
  // Cut: now it is handed out.
  file->Ranges = {{0, 1}};
  file->AllRanges = 1;
  EXPECT_EQ(DownloadHandler::kQueued, handler.GetDataForFile(file));
  EXPECT_EQ((MadeList{{1, 0}}), JobsMade());
}

// What stops a scheduling call before any job is made.
struct StopCase {
  const char* name;
  uint32_t state;
  int32_t jobError;
  bool dataList;
  const wchar_t* log;
};

class DownloadHandlerStopTest : public DownloadHandlerTest, public testing::WithParamInterface<StopCase> {};

TEST_P(DownloadHandlerStopTest, StopsWithoutMakingJobs) {
  const StopCase& c = GetParam();
  FileStatus* file = AddFile(L"a", 2);
  if (c.dataList) {
    ReadyForData(file);
  } else {
    handler.AddFileToDownload(file);
  }
  file->State = c.state;
  report.Error = c.jobError;
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_TRUE(JobsMade().empty());
  EXPECT_TRUE(trace.Has(c.log)) << c.log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadHandlerStopTest,
    testing::Values(
        StopCase{"PausedWhileSizing", FileStatus::PausedSizeCheck, 0, false,
                 L"VerifySizeForFile:: Exiting due to PAUSE state"},
        StopCase{"ErrorWhileSizing", FileStatus::SizeCheck, DM_ERR_NETWORK, false,
                 L"VerifySizeForFile:: Exiting due to error"},
        StopCase{"PausedWhileFetching", FileStatus::PausedGetRanges, 0, true,
                 L"GetDataResult:: Exiting due to PAUSE state"},
        StopCase{"ErrorWhileFetching", FileStatus::GetRanges, DM_ERR_DISK_SPACE, true,
                 L"GetDataResult:: Exiting due to error"}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST_F(DownloadHandlerTest, FileAddedWhenDoneStaysWithoutJobs) {
  FileStatus* file = AddFile(L"a", 1);
  file->State = FileStatus::Done;
  handler.AddFileToDownload(file);
  EXPECT_EQ(FileStatus::Done, file->State);
  EXPECT_TRUE(handler.DoTasks());
  EXPECT_TRUE(JobsMade().empty());
  EXPECT_EQ(1, handler.ListOf(file));
}

TEST_F(DownloadHandlerTest, FinishedFilesLeaveAndResetFilesGoBackToSizing) {
  FileStatus* done = AddFile(L"done", 1);
  FileStatus* reset = AddFile(L"reset", 1);
  FileStatus* busy = AddFile(L"busy", 1);
  for (FileStatus* file : {done, reset, busy}) ReadyForData(file);
  done->State = FileStatus::PausedDone;
  reset->State = FileStatus::SizeCheck;
  EXPECT_TRUE(handler.CheckCompleteGetData());
  EXPECT_EQ(0, handler.ListOf(done));
  EXPECT_EQ(1, handler.ListOf(reset));
  EXPECT_EQ(2, handler.ListOf(busy));

  handler.RemoveFileFromDownload(reset);
  handler.RemoveFileFromDownload(busy);
  EXPECT_EQ(0u, handler.SizeListCount());
  EXPECT_EQ(0u, handler.DataListCount());
}

TEST_F(DownloadHandlerTest, CompleteRangesWithWrongByteCountAreFetchedAgain) {
  FileStatus* file = AddFile(L"a", 2);
  ReadyForData(file);
  file->CompletedRanges = 3;
  file->BytesComplete = 150;  // of 200
  report.BytesComplete = 150;
  EXPECT_EQ(DownloadHandler::kNothingToDo, handler.GetDataForFile(file));
  EXPECT_EQ(FileStatus::SizeCheck, file->State);
  EXPECT_EQ(0u, file->BytesComplete);
  EXPECT_TRUE(file->Ranges.empty());
  EXPECT_TRUE(JobsMade().empty());
}

TEST_F(DownloadHandlerTest, ExitStopsEveryListedFile) {
  FileStatus* sizing = AddFile(L"sizing", 1);
  FileStatus* fetching = AddFile(L"fetching", 1);
  FileStatus* paused = AddFile(L"paused", 1);
  handler.AddFileToDownload(sizing);
  ReadyForData(fetching);
  ReadyForData(paused);
  paused->State = FileStatus::PausedGetRanges;
  handler.Exit();
  EXPECT_EQ(FileStatus::Done, sizing->State);
  EXPECT_EQ(FileStatus::Done, fetching->State);
  EXPECT_EQ(FileStatus::PausedDone, paused->State);
  EXPECT_EQ(1u, handler.SizeListCount());  // the lists keep their entries
  EXPECT_EQ(2u, handler.DataListCount());
}

}  // namespace
