// The data chunk job against the local test server, run on the test's own
// thread as a pool worker would run it.
#include "engine/datachunkjob.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "engine/enginetest_win.h"
#include "engine/sizerequestjob.h"
#include "foundation/strings.h"
#include "foundation/testwait.h"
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

// The client asks its file whether to stop at most every 20 ms, between the
// pieces it hands on. Letting this much time pass after a pause, before a
// held answer goes on, makes its next look see the pause, at the latest one
// buffer (1 MiB) of bytes later: a least time between two steps, which a
// slow machine only lengthens, not a guess at how far another thread got.
void LetTheClientsNextLookCome() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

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

  // A record of `size` bytes cut by hand into one range, the whole file,
  // with its storage file made: what one request can bring is bounded only
  // by the file.
  std::unique_ptr<Record> OneRangeRecord(const std::wstring& path, uint64_t size) {
    auto record = std::make_unique<Record>(TestServer::Get().url(path), folder.target(L"file.bin"),
                                           folder.engine() + L"{state}.dat");
    FileStatus* file = record->file;
    file->BytesTotal = size;
    file->Ranges = {{0, size}};
    file->AllRanges = 1;
    file->State = FileStatus::GetRanges;
    record->report->BytesTotal = size;
    EXPECT_TRUE(testutil::WriteFileBytes(file->GetStorageFilePath(), std::string(static_cast<size_t>(size), '\0')));
    return record;
  }

  // Runs range `index` on a thread of its own against an answer the server
  // holds (fault hold=`hold`); once the server holds it, runs `whileHeld`,
  // lets the answer go on and waits for the job to end.
  static void RunRangeWhileHeld(FileStatus* file, uint32_t index, const std::wstring& hold,
                                const std::function<void()>& whileHeld, bool markPending = true) {
    testwait::Thread job([&] { RunRange(file, index, markPending); });
    const testing::AssertionResult held =
        testwait::Until([&] { return enginetest::HeldBy(hold) >= 1 || job.finished(); }, "the server to hold the answer");
    EXPECT_TRUE(held);
    EXPECT_FALSE(job.finished()) << "the job ended before the server held its answer";
    if (held && !job.finished()) whileHeld();
    enginetest::ReleaseHold(hold);
    job.join("the job to end once the held answer went on");
  }

  static void Pause(FileStatus* file) {
    Basalt::ExclusiveGuard guard(file->lock);
    file->State = PausedState(file->State);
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

// The server holds its answer at byte kHeldAt while the pause lands; once
// the answer goes on, the job stops at the client's next look, well before
// the range's end.
TEST_F(DataChunkJobTest, PauseKeepsTheBytesReceivedAndTheRestFollowsLater) {
  constexpr uint64_t kSize = 4 * kMiB;
  constexpr uint64_t kHeldAt = 150000;
  const std::wstring hold = enginetest::NewHold();
  const std::wstring path =
      Unique(L"/fault/stall=60,stallfrom=" + std::to_wstring(kHeldAt) + L",hold=" + hold + L"/gen/4194304/paused.bin");
  auto record = OneRangeRecord(path, kSize);
  FileStatus* file = record->file;
  RunRangeWhileHeld(file, 0, hold, [&] {
    Pause(file);
    LetTheClientsNextLookCome();
  });
  const uint64_t received = file->BytesComplete;
  ASSERT_GE(received, kHeldAt) << "the bytes before the held place are kept";
  ASSERT_LE(received, kHeldAt + kMiB) << "the pause was seen at the client's next look";
  // What arrived is in the storage file; the range now starts after it.
  EXPECT_EQ(FileStatus::PausedGetRanges, file->State);
  EXPECT_EQ(FileStatus::Range(received, kSize - received), file->Ranges[0]);
  EXPECT_EQ(0u, file->CompletedRanges);
  EXPECT_EQ(0u, file->PendingRanges);
  EXPECT_EQ(-1, FirstWrongByte(Storage(file).substr(0, static_cast<size_t>(received))));

  {
    Basalt::ExclusiveGuard guard(file->lock);
    file->State = ResumedState(file->State);
  }
  RunRange(file, 0);
  EXPECT_EQ(1u, file->CompletedRanges);
  EXPECT_EQ(FileStatus::Done, file->State);
  EXPECT_EQ(-1, FirstWrongByte(Storage(file)));
  const auto requests = TestServer::Get().requests(path, 2);
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("bytes=" + std::to_string(received) + "-4194303", requests[1].range) << "only what was missing";
}

TEST_F(DataChunkJobTest, ResultsForAResetFileAreIgnored) {
  const std::wstring path = Unique(L"/gen/1048576/reset.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  // Not pending: a reset took the range back while the transfer ran.
  RunRange(file, 0, /*markPending=*/false);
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
// The server holds its answer before the new end while the range shrinks.
TEST_F(DataChunkJobTest, ShortenedRangeEndsWhereItNowEnds) {
  const uint64_t start = 489344;
  const uint64_t newEnd = start + 200000;
  const std::wstring hold = enginetest::NewHold();
  const std::wstring path = Unique(L"/fault/stall=60,stallfrom=" + std::to_wstring(start + 50000) + L",hold=" + hold +
                                   L"/gen/1048576/shortened.bin");
  auto record = SizedRecord(path);
  FileStatus* file = record->file;
  ASSERT_EQ(FileStatus::Range(start, 559232), file->Ranges[0]);
  RunRangeWhileHeld(file, 0, hold, [&] {
    Basalt::ExclusiveGuard guard(file->lock);
    ASSERT_LE(file->Ranges[0].first, start + 50000);
    file->Ranges[0].second = newEnd - file->Ranges[0].first;
  });
  EXPECT_EQ(1u, file->CompletedRanges);
  EXPECT_EQ(FileStatus::Range(newEnd, 0), file->Ranges[0]);
  EXPECT_EQ(200000u, file->BytesComplete);
  const std::string data = Storage(file);
  EXPECT_EQ(-1, FirstWrongByte(data.substr(start, 200000), start));
  EXPECT_EQ(std::string(data.size() - newEnd, '\0'), data.substr(newEnd)) << "nothing past the new end";
}

// An error answer becomes the job's error, as the download manager reads it
// (transient ones let it try again later). A missing resource is asked for
// ten times first, as a server may not have it everywhere yet.
TEST_F(DataChunkJobTest, ErrorAnswerBecomesTheJobsError) {
  const struct {
    int status;
    int32_t jobError;
    size_t requests;
  } cases[] = {
      {404, DM_ERR_NETWORK | DM_ERR_TRANSIENT, 10},
      {403, DM_ERR_NETWORK | DM_ERR_TRANSIENT, 1},
      {408, DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT, 1},
      {410, DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT, 1},
      {500, DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT, 1},
      {502, DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::wstring path = Unique(L"/fault/status=" + std::to_wstring(c.status) + L"/gen/1000/gone.bin");
    auto record = OneRangeRecord(path, 1000);
    FileStatus* file = record->file;
    RunRange(file, 0);
    EXPECT_EQ(c.jobError, record->report->Error) << std::hex << record->report->Error;
    EXPECT_EQ(c.requests, TestServer::Get().requests(path, c.requests).size());
    EXPECT_EQ(0u, file->PendingRanges);
    EXPECT_EQ(0u, file->BytesComplete);
    EXPECT_EQ(FileStatus::GetRanges, file->State);
  }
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
  const std::wstring hold = enginetest::NewHold();
  const std::wstring path = Unique(L"/fault/nolength,stall=60,stallat=200000,hold=" + hold + L"/gen/4194304/whole.bin");
  auto record = WholeRecord(path);
  FileStatus* file = record->file;
  RunRangeWhileHeld(file, 0, hold, [&] {
    Pause(file);
    LetTheClientsNextLookCome();
  }, /*markPending=*/false);
  EXPECT_FALSE(testutil::FileExists(file->GetStorageFilePath())) << "the partial file is deleted";
  EXPECT_EQ(FileStatus::PausedSizeCheck, file->State);
  EXPECT_EQ(0u, file->BytesComplete);
  EXPECT_EQ(0u, record->report->BytesComplete);
  EXPECT_EQ(0u, file->PendingRanges);
}

}  // namespace
