// The size request job against the local test server, run on the test's own
// thread as a pool worker would run it.
#include "engine/sizerequestjob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/enginetest_win.h"
#include "engine/rangeplan.h"
#include "foundation/file_win.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

using enginetest::EngineFolder;
using enginetest::Record;
using enginetest::TestServer;
using enginetest::Unique;

constexpr uint64_t kMiB = 1048576;

class SizeRequestJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)";
  }

  std::unique_ptr<Record> MakeRecord(const std::wstring& path) {
    auto record = std::make_unique<Record>(TestServer::Get().url(path), folder.target(L"file.bin"),
                                           folder.engine() + L"{state}.dat");
    record->file->SizeRequestQueued = 1;  // as the scheduler leaves it
    return record;
  }

  static void RunJob(FileStatus* file) {
    SizeRequestHttpRangeThreadJob job(enginetest::FastTiming());
    job.SetThreadData(file, 0);
    job.DoJob();
  }

  std::wstring StateFile() const { return folder.engine() + L"{state}.dat"; }

  EngineFolder folder;
  TraceCapture trace;
};

// A new file: the size request asks for the whole file from byte 0, and
// what its answer brings is stored as the file's first range, on the same
// request. Alone (no other worker), the job streams on to the file's end. An
// answer naming other bytes than the file's start is not stored: the size
// then comes from a HEAD, and the data from range requests later.
struct FirstAnswerCase {
  const char* name;
  const wchar_t* faults;
  uint64_t size;
  std::vector<const char*> requests;  // method and Range of each, in order
  uint32_t state;
  bool stored;     // the file's bytes are in the storage file
  size_t ranges;   // the plan's ranges
};

class FirstAnswerTest : public SizeRequestJobTest, public testing::WithParamInterface<FirstAnswerCase> {};

TEST_P(FirstAnswerTest, FirstBytesComeWithTheSize) {
  const FirstAnswerCase& c = GetParam();
  const std::wstring path = Unique(std::wstring(c.faults) + L"/gen/" + std::to_wstring(c.size) + L"/first.bin");
  auto record = MakeRecord(path);
  FileStatus* file = record->file;
  RunJob(file);

  EXPECT_EQ(c.state, file->State);
  EXPECT_EQ(c.size, file->BytesTotal);
  EXPECT_EQ(c.size, record->report->BytesTotal);
  EXPECT_EQ(c.ranges, file->Ranges.size());
  EXPECT_EQ(0u, file->PendingRanges);
  EXPECT_EQ(0u, file->SizeRequestQueued);
  EXPECT_EQ(DM_ERR_OK, record->report->Error);
  const std::string data = testutil::ReadFileBytes(file->GetStorageFilePath());
  ASSERT_EQ(c.size, data.size()) << "the storage file is made at full length";
  if (c.stored) {
    EXPECT_EQ(c.size, file->BytesComplete);
    EXPECT_EQ(file->AllRanges, file->CompletedRanges);
    EXPECT_EQ(-1, enginetest::FirstWrongByte(data));
  } else {
    EXPECT_EQ(0u, file->BytesComplete);
    EXPECT_EQ(std::string(data.size(), '\0'), data) << "bytes of an answer that does not fit are never stored";
  }
  EXPECT_TRUE(testutil::FileExists(StateFile()));
  // The log is in the order the answers ended: back to the order asked.
  auto requests = TestServer::Get().requests(path, c.requests.size());
  std::sort(requests.begin(), requests.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  ASSERT_EQ(c.requests.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    const bool ranged = requests[i].range.compare(0, 6, "bytes=") == 0;
    EXPECT_EQ(c.requests[i], requests[i].method + (ranged ? " " + requests[i].range : "")) << "request " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstAnswerTest,
    testing::Values(
        // Small: one range, one request, done.
        FirstAnswerCase{"SmallFile", L"", 700000, {"GET bytes=0-"}, FileStatus::Done, true, 1},
        // Large: cut into ranges, the first being the first piece; the same
        // answer goes on into the ranges nobody else has.
        FirstAnswerCase{"LargeFile", L"", 3 * kMiB + 5, {"GET bytes=0-"}, FileStatus::Done, true,
                        PlanRanges(3 * kMiB + 5, SizeRequestHttpRangeThreadJob::kFirstPiece).ranges.size()},
        // The answer names bytes 7 on: neither its total nor its bytes count.
        FirstAnswerCase{"ShiftedContentRange", L"/fault/shiftrange=7", 700000, {"GET bytes=0-", "HEAD"},
                        FileStatus::GetRanges, false, 1}),
    [](const testing::TestParamInfo<FirstAnswerCase>& info) { return std::string(info.param.name); });

// A record loaded from its state file meets the server's current size.
struct StoredCase {
  const char* name;
  uint64_t storedTotal;       // what the state file says
  uint64_t storedComplete;
  bool storageExists;
  uint32_t state;             // after the job
  uint64_t bytesComplete;     // after the job
  bool stateFileWritten;
  bool storageKept;           // the old storage content survives
};

class SizeRequestStoredTest : public SizeRequestJobTest, public testing::WithParamInterface<StoredCase> {};

TEST_P(SizeRequestStoredTest, DecidesWhetherStoredProgressStands) {
  const StoredCase& c = GetParam();
  const std::wstring path = Unique(L"/gen/1048576/stored.bin");
  auto record = MakeRecord(path);
  FileStatus* file = record->file;
  // The record as the state file reader leaves it: ranges of its total, the
  // completed ones marked, Restored set.
  const RangePlan plan = PlanRanges(c.storedTotal);
  file->BytesTotal = c.storedTotal;
  file->BytesComplete = c.storedComplete;
  file->Ranges = plan.ranges;
  file->AllRanges = plan.allRanges;
  if (c.storedComplete == c.storedTotal) {
    file->CompletedRanges = plan.allRanges;
    for (auto& range : file->Ranges) range.second = 0;
  } else {
    file->CompletedRanges = 1;  // range 0 done, the rest untouched
    file->Ranges[0].second = 0;
  }
  file->Restored = true;
  record->report->BytesTotal = c.storedTotal;
  record->report->BytesComplete = c.storedComplete;
  const std::string old(static_cast<size_t>(c.storedTotal), 'x');
  if (c.storageExists) {
    ASSERT_TRUE(testutil::WriteFileBytes(file->GetStorageFilePath(), old));
  }

  RunJob(file);

  EXPECT_EQ(c.state, file->State);
  EXPECT_EQ(c.bytesComplete, file->BytesComplete);
  EXPECT_EQ(kMiB, file->BytesTotal);
  EXPECT_EQ(kMiB, record->report->BytesTotal);
  EXPECT_EQ(c.bytesComplete, record->report->BytesComplete);
  EXPECT_FALSE(file->Restored);
  EXPECT_EQ(0u, file->SizeRequestQueued);
  EXPECT_EQ(0u, file->PendingRanges);
  EXPECT_EQ(c.stateFileWritten, testutil::FileExists(StateFile()));
  const std::string storage = testutil::ReadFileBytes(file->GetStorageFilePath());
  if (c.storageKept) {
    EXPECT_EQ(old, storage);
  } else {
    // Made afresh at the new length: nothing of the old content.
    EXPECT_EQ(std::string(kMiB, '\0'), storage);
    EXPECT_EQ(PlanRanges(kMiB, SizeRequestHttpRangeThreadJob::kFirstPiece).ranges, file->Ranges);
    EXPECT_EQ(0u, file->CompletedRanges);
  }
  if (c.state == FileStatus::Done) {
    EXPECT_EQ(file->AllRanges, file->CompletedRanges);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeRequestStoredTest,
    testing::Values(
        // Unchanged and complete: done at once, nothing fetched or rewritten.
        StoredCase{"CompleteUnchanged", kMiB, kMiB, true, FileStatus::Done, kMiB, false, true},
        // Unchanged and partial: the ranges go on where they stopped.
        StoredCase{"PartialUnchanged", kMiB, 559232, true, FileStatus::GetRanges, 559232, false, true},
        // Changed on the server: progress and old storage file discarded.
        StoredCase{"Changed", 2 * kMiB, 1000, true, FileStatus::GetRanges, 0, true, false},
        // Unchanged, but the storage file holding the progress is gone.
        StoredCase{"StorageMissing", kMiB, 559232, false, FileStatus::GetRanges, 0, true, false}),
    [](const testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

TEST_F(SizeRequestJobTest, ServerWithoutRangesGivesTheSizeFromTheSameAttempt) {
  const std::wstring path = Unique(L"/fault/ignorerange/gen/700000/noranges.bin");
  auto record = MakeRecord(path);
  RunJob(record->file);
  EXPECT_EQ(700000u, record->file->BytesTotal);
  EXPECT_EQ(FileStatus::GetRanges, record->file->State);
  EXPECT_TRUE(trace.Has(L"SizeRequestHttpRangeThreadJob::DoJob() - Range check failed - trying content size"));
  const auto requests = TestServer::Get().requests(path, 2);
  ASSERT_EQ(2u, requests.size());
  // The server logs an answer when it has sent it: the whole body that
  // ignored the range may be logged after the short HEAD that followed it.
  std::multiset<std::string> methods;
  for (const auto& request : requests) methods.insert(request.method);
  EXPECT_EQ((std::multiset<std::string>{"GET", "HEAD"}), methods);
}

TEST_F(SizeRequestJobTest, RepeatedRangeCheckFailureMakesAWholeFileDownload) {
  const std::wstring path = Unique(L"/fault/norange206/gen/700000/whole.bin");
  auto record = MakeRecord(path);
  FileStatus* file = record->file;
  // Sized before, not restored; one data request already failed its check.
  file->BytesTotal = 700000;
  const RangePlan plan = PlanRanges(700000);
  file->Ranges = plan.ranges;
  file->AllRanges = plan.allRanges;
  file->IncrementRangeCheckFailCount();
  record->report->BytesTotal = 700000;

  RunJob(file);

  EXPECT_EQ(FileStatus::GetWhole, file->State);
  EXPECT_EQ(700000u, file->BytesTotal);
  EXPECT_EQ(700000, file->ExpectedSize);
  EXPECT_FALSE(file->RangeCheckFailCountExceeded());
  EXPECT_TRUE(trace.Has(L"SizeRequestHttpRangeThreadJob::InitializeWholeFile() - Due to RangeCheckError"));
  EXPECT_TRUE(testutil::FileExists(file->GetStorageFilePath()));
}

TEST_F(SizeRequestJobTest, RefusedSizeRequestsFallBackToTheExpectedSize) {
  const std::wstring path = Unique(L"/fault/status=404/gen/5000/missing.bin");
  auto record = MakeRecord(path);
  record->file->SetExpectedSize(5000);
  record->report->BytesTotal = 5000;
  RunJob(record->file);

  EXPECT_EQ(11u, TestServer::Get().requests(path, 11).size());
  EXPECT_EQ(FileStatus::GetWhole, record->file->State);
  EXPECT_EQ(5000u, record->file->BytesTotal);
  EXPECT_EQ(5000u, record->report->BytesTotal);
  EXPECT_EQ(DM_ERR_OK, record->report->Error);
  EXPECT_TRUE(trace.Has(L"SizeRequestHttpRangeThreadJob::DoJob() - Couldn't get the size after 10 retries - get whole file"));
}

TEST_F(SizeRequestJobTest, UnreachableServerIsANetworkError) {
  auto record = std::make_unique<Record>(L"http://127.0.0.1:1/nothing.bin", folder.target(L"file.bin"), StateFile());
  record->file->SizeRequestQueued = 1;
  RunJob(record->file);
  EXPECT_EQ(DM_ERR_NETWORK, record->report->Error);
  EXPECT_EQ(FileStatus::SizeCheck, record->file->State);
  EXPECT_EQ(0u, record->file->SizeRequestQueued);
  EXPECT_FALSE(testutil::FileExists(StateFile()));
  EXPECT_FALSE(testutil::FileExists(record->file->GetStorageFilePath()));
}

TEST_F(SizeRequestJobTest, SizeBeyondTheFreeDiskSpaceIsNotPreallocated) {
  const std::wstring path = Unique(L"/gen/1125899906842624/huge.bin");  // 1 PiB
  auto record = MakeRecord(path);
  RunJob(record->file);
  EXPECT_EQ(DM_ERR_DISK_SPACE, record->report->Error);
  EXPECT_EQ(uint64_t{1} << 50, record->file->BytesTotal);
  EXPECT_FALSE(testutil::FileExists(record->file->GetStorageFilePath()));
}

TEST_F(SizeRequestJobTest, PausedFileIsLeftForLater) {
  const std::wstring path = Unique(L"/gen/1000/paused.bin");
  auto record = MakeRecord(path);
  record->file->State = FileStatus::PausedSizeCheck;
  RunJob(record->file);
  EXPECT_TRUE(trace.Has(L"SizeRequestHttpRangeThreadJob::DoJob() - End (Pause or Exit called)"));
  EXPECT_EQ(0u, record->file->SizeRequestQueued);
  EXPECT_LE(record->file->State, FileStatus::PausedSizeCheck);
  EXPECT_NE(FileStatus::GetRanges, record->file->State);
  EXPECT_TRUE(TestServer::Get().requests(path, 0).empty());
  EXPECT_FALSE(testutil::FileExists(StateFile()));
}

}  // namespace
