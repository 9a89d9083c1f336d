// The data chunk job against the local test server, run on the test's own
// thread as a pool worker would run it.
#include "engine/datachunkjob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/enginetest_win.h"
#include "engine/rangeplan.h"
#include "engine/sizerequestjob.h"
#include "foundation/strings.h"
#include "foundation/win.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

using enginetest::EngineFolder;
using enginetest::FirstWrongByte;
using enginetest::GenBytes;
using enginetest::Record;
using enginetest::TestServer;
using enginetest::Unique;

constexpr uint64_t kMiB = 1048576;

// Pauses the file from another thread once `bytes` have arrived, as the
// download manager's Pause does while a transfer runs.
class PauseWhenReceived {
 public:
  PauseWhenReceived(FileStatus* file, uint64_t bytes) {
    thread_ = std::thread([this, file, bytes] {
      for (int i = 0; i < 2000 && !done_.load(); ++i) {
        {
          Basalt::ExclusiveGuard guard(file->lock);
          if (file->BytesComplete >= bytes) {
            file->State = PausedState(file->State);
            paused_.store(true);
            return;
          }
        }
        ::Sleep(5);
      }
    });
  }
  ~PauseWhenReceived() {
    done_.store(true);
    thread_.join();
  }
  bool paused() const { return paused_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::atomic<bool> paused_{false};
};

class DataChunkJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)";
  }

  // A record sized by a real size request job: ranges cut, storage file
  // made, no data yet (no first piece with the size).
  std::unique_ptr<Record> SizedRecord(const std::wstring& path) {
    auto record = std::make_unique<Record>(TestServer::Get().url(path), folder.target(L"file.bin"),
                                           folder.engine() + L"{state}.dat");
    SizeRequestHttpRangeThreadJob sizeJob(enginetest::FastTiming(), 0);
    sizeJob.SetThreadData(record->file, 0);
    sizeJob.DoJob();
    return record;
  }

  // Hands range `index` out as the scheduler does and runs its job.
  static void RunRange(FileStatus* file, uint32_t index, bool markPending = true) {
    if (markPending) {
      Basalt::ExclusiveGuard guard(file->lock);
      file->PendingRanges |= 1u << index;
    }
    DataChunkHttpRangeThreadJob job;
    job.SetThreadData(file, index);
    job.DoJob();
  }

  static std::string Storage(FileStatus* file) { return testutil::ReadFileBytes(file->GetStorageFilePath()); }

  EngineFolder folder;
  TraceCapture trace;
};

TEST_F(DataChunkJobTest, RangesArriveAndTheLastOneFinishesTheFile) {
  const std::wstring path = Unique(L"/gen/1048576/ranges.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  ASSERT_EQ(FileStatus::GetRanges, file->State);
  ASSERT_EQ(2u, file->Ranges.size());

  RunRange(file, 0);
  EXPECT_EQ(1u, file->CompletedRanges);
  EXPECT_EQ(0u, file->PendingRanges);
  EXPECT_EQ(FileStatus::GetRanges, file->State);
  EXPECT_EQ(559232u, file->BytesComplete);

  RunRange(file, 1);
  EXPECT_EQ(3u, file->CompletedRanges);
  EXPECT_EQ(FileStatus::Done, file->State);
  EXPECT_EQ(kMiB, file->BytesComplete);
  EXPECT_EQ(kMiB, record->report->BytesComplete);
  EXPECT_EQ(DM_ERR_OK, record->report->Error);
  const std::string data = Storage(file);
  ASSERT_EQ(kMiB, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
  // The state file records the finished file.
  const std::string state = testutil::ReadFileBytes(file->StateFilePath);
  EXPECT_THAT(state, testing::HasSubstr("1048576\r\n1048576\r\n2\r\n"));
}

TEST_F(DataChunkJobTest, DroppedConnectionIsResumedWhereItBroke) {
  // The server counts requests by their Range header, so the retry (a new
  // range) is cut as well unless what is left is no longer than the cut.
  const std::wstring path = Unique(L"/fault/dropfirst=1,drop=300000/gen/1048576/dropped.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  RunRange(file, 0);

  EXPECT_EQ(1u, file->CompletedRanges);
  EXPECT_EQ(DM_ERR_OK, record->report->Error);
  const std::string data = Storage(file);
  EXPECT_EQ(-1, FirstWrongByte(data.substr(489344), 489344));
  // The retry asked only for what the broken transfer had not brought.
  const auto requests = TestServer::Get().requests(path, 3);
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("bytes=489344-1048575", requests[1].range);
  EXPECT_TRUE(requests[1].dropped);
  EXPECT_EQ("bytes=789344-1048575", requests[2].range);
  EXPECT_EQ(559232 - 300000, requests[2].bytesSent);
}

TEST_F(DataChunkJobTest, PauseKeepsTheBytesReceivedAndTheRestFollowsLater) {
  const std::wstring path = Unique(L"/fault/rate=600000/gen/1048576/paused.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  uint64_t received;
  {
    PauseWhenReceived pause(file, 150000);
    RunRange(file, 0);
    ASSERT_TRUE(pause.paused());
  }
  received = file->BytesComplete;
  ASSERT_GE(received, 150000u);
  ASSERT_LT(received, 559232u);
  // What arrived is in the storage file at the range's start; the range now
  // starts after it.
  EXPECT_EQ(FileStatus::Range(489344 + received, 559232 - received), file->Ranges[0]);
  EXPECT_EQ(0u, file->CompletedRanges);
  EXPECT_EQ(0u, file->PendingRanges);
  EXPECT_EQ(-1, FirstWrongByte(Storage(file).substr(489344, static_cast<size_t>(received)), 489344));

  {
    Basalt::ExclusiveGuard guard(file->lock);
    file->State = ResumedState(file->State);
  }
  RunRange(file, 0);
  EXPECT_EQ(1u, file->CompletedRanges);
  EXPECT_EQ(-1, FirstWrongByte(Storage(file).substr(489344), 489344));
  const auto requests = TestServer::Get().requests(path, 3);
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ("bytes=" + std::to_string(489344 + received) + "-1048575", requests[2].range);
}

TEST_F(DataChunkJobTest, ResultsForAResetFileAreIgnored) {
  const std::wstring path = Unique(L"/gen/1048576/reset.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  // Not pending: a reset took the range back while the transfer ran.
  RunRange(file, 0, /*markPending=*/false);
  EXPECT_TRUE(trace.Has(L"Ignoring Range offset 0 for " + file->Uri + L" as the file has been reset"));
  EXPECT_EQ(0u, file->CompletedRanges);
  EXPECT_EQ(FileStatus::Range(489344, 559232), file->Ranges[0]);
  EXPECT_EQ(std::string(kMiB, '\0'), Storage(file));
}

TEST_F(DataChunkJobTest, VanishedStorageFileSendsTheFileBackToSizing) {
  const std::wstring path = Unique(L"/gen/1048576/vanished.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  ASSERT_TRUE(::DeleteFileW(file->GetStorageFilePath().c_str()));
  RunRange(file, 0);
  EXPECT_EQ(DM_ERR_STORAGE_FILE, record->report->Error);
  EXPECT_EQ(FileStatus::SizeCheck, file->State);
  EXPECT_EQ(0u, file->BytesComplete);
  EXPECT_TRUE(file->Ranges.empty());
  // Noticed before the range was asked for: only the size request was made.
  EXPECT_EQ(1u, TestServer::Get().requests(path).size());
}

// A range shortened while it arrives (its end handed to another worker)
// stops at its new end: the bytes beyond are neither stored nor counted.
TEST_F(DataChunkJobTest, ShortenedRangeEndsWhereItNowEnds) {
  const std::wstring path = Unique(L"/fault/rate=600000/gen/1048576/shortened.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  const uint64_t newEnd = 489344 + 200000;
  std::thread shorten([file, newEnd] {
    for (int i = 0; i < 2000; ++i) {
      {
        Basalt::ExclusiveGuard guard(file->lock);
        if (file->BytesComplete >= 50000) {
          file->Ranges[0].second = newEnd - file->Ranges[0].first;
          return;
        }
      }
      ::Sleep(2);
    }
  });
  RunRange(file, 0);
  shorten.join();
  EXPECT_EQ(1u, file->CompletedRanges);
  EXPECT_EQ(FileStatus::Range(newEnd, 0), file->Ranges[0]);
  EXPECT_EQ(200000u, file->BytesComplete);
  const std::string data = Storage(file);
  EXPECT_EQ(-1, FirstWrongByte(data.substr(489344, 200000), 489344));
  EXPECT_EQ(std::string(data.size() - newEnd, '\0'), data.substr(newEnd)) << "nothing past the new end";
}

TEST_F(DataChunkJobTest, MissingResourceIsANetworkErrorAfterTenRequests) {
  const std::wstring path = Unique(L"/fault/status=404/gen/1000/gone.bin");
  Record record(TestServer::Get().url(path), folder.target(L"gone.bin"), folder.engine() + L"{state}.dat");
  FileStatus* file = record.file;
  file->BytesTotal = 1000;
  file->Ranges = PlanRanges(1000).ranges;
  file->AllRanges = 1;
  file->State = FileStatus::GetRanges;
  ASSERT_TRUE(testutil::WriteFileBytes(file->GetStorageFilePath(), std::string(1000, '\0')));
  RunRange(file, 0);
  EXPECT_EQ(10u, TestServer::Get().requests(path, 10).size());
  EXPECT_EQ(DM_ERR_NETWORK, BaseErrorCode(record.report->Error));
  EXPECT_EQ(0u, file->PendingRanges);
  EXPECT_EQ(FileStatus::GetRanges, file->State);
}

class WholeFileJobTest : public DataChunkJobTest {
 protected:
  // A file set for a whole-file transfer of unknown length.
  std::unique_ptr<Record> WholeRecord(const std::wstring& path) {
    auto record = std::make_unique<Record>(TestServer::Get().url(path), folder.target(L"whole.bin"),
                                           folder.engine() + L"{state}.dat");
    FileStatus* file = record->file;
    file->State = FileStatus::GetWhole;
    file->BytesTotal = 1;
    file->Ranges = {{0, 1}};
    file->AllRanges = 1;
    file->PendingRanges = 1;
    record->report->BytesTotal = 1;
    EXPECT_TRUE(testutil::WriteFileBytes(file->GetStorageFilePath(), std::string(1, '\0')));
    return record;
  }
};

TEST_F(WholeFileJobTest, WholeFileIsStreamedIntoTheStorageFile) {
  const std::wstring path = Unique(L"/fault/nolength/gen/1500000/whole.bin");
  auto record = WholeRecord(path);
  RunRange(record->file, 0, false);
  EXPECT_EQ(FileStatus::Done, record->file->State);
  const std::string data = Storage(record->file);
  EXPECT_EQ(1500000u, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
  EXPECT_EQ(record->file->BytesTotal, record->file->BytesComplete);
}

// The storage file was made with the placeholder byte of a file of unknown
// size; what stays is exactly what arrived.
TEST_F(WholeFileJobTest, EmptyFileStaysEmpty) {
  auto record = WholeRecord(Unique(L"/gen/0/empty.bin"));
  RunRange(record->file, 0, false);
  EXPECT_EQ(FileStatus::Done, record->file->State);
  EXPECT_EQ("", Storage(record->file));
  EXPECT_EQ(0u, record->file->BytesTotal);
  EXPECT_EQ(0u, record->file->BytesComplete);
  EXPECT_EQ(0u, record->report->BytesTotal);
}

TEST_F(WholeFileJobTest, PausedWholeFileStartsAgainFromNothing) {
  const std::wstring path = Unique(L"/fault/nolength,rate=600000/gen/1500000/whole.bin");
  auto record = WholeRecord(path);
  FileStatus* file = record->file;
  {
    PauseWhenReceived pause(file, 200000);
    RunRange(file, 0, false);
    ASSERT_TRUE(pause.paused());
  }
  EXPECT_TRUE(trace.Has(L"DataChunkHttpRangeThreadJob::DoWholeJob - Pause occurred - deleting file"));
  EXPECT_FALSE(testutil::FileExists(file->GetStorageFilePath()));
  EXPECT_EQ(FileStatus::PausedSizeCheck, file->State);
  EXPECT_EQ(0u, file->BytesComplete);
  EXPECT_EQ(0u, record->report->BytesComplete);
  EXPECT_EQ(0u, file->PendingRanges);
}

}  // namespace
