/*
 * Tests the per-file download record and the free functions around it, each case building a
 * FileStatus from MakeFile or the full constructor, writing public fields directly to reach a
 * chosen situation, then calling one method. The state cases check the eight-state table:
 * NextFileState, ChangeState, PausedState and ResumedState. The byte, range, error and job-count
 * cases check how the file's counters and an attached StatusReport move together. The later cases
 * cover what a crash must not lose (durable bytes, state-file text, checkpoint pacing, Generation)
 * and how a worker finds the free ranges that follow its offset.
 */
#include "records/filestatus.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "records/statusreport.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

// 2^30; multiples of it push sizes past 32 bits, e.g. 5 * kGiB is 5368709120.
constexpr uint64_t kGiB = 1ull << 30;

// Only the byte counts vary between callers; the target path fixed here is what gives the storage
// path "C:\dest\setup.exe.bak" checked below.
FileStatus MakeFile(uint64_t total, uint64_t complete) {
  return FileStatus(L"http://127.0.0.1/setup.exe", L"C:\\dest\\setup.exe", L"Job", L"C:\\engine\\{1}.dat", total,
                    complete);
}

// What the engine's jobs rely on when they report events, told as the
// life of one file: each case starts in a state and reports events in order.
TEST(FileStateTable, FileLivesThroughEvents) {
  using F = FileStatus;
  // One life of a file: the state written straight into State, the events passed to ChangeState in
  // order, and the state it must end in.
  const struct {
    const char* name;
    uint32_t start;
    std::vector<uint32_t> events;
    uint32_t end;
  } cases[] = {
      {"the size check finds a server that serves ranges", F::SizeCheck, {F::GetRanges}, F::GetRanges},
      {"the size check finds a server without ranges", F::SizeCheck, {F::GetWhole}, F::GetWhole},
      {"a changed file goes back to its size check", F::GetRanges, {F::SizeCheck}, F::SizeCheck},
      {"ranges give way to one whole request", F::GetRanges, {F::GetWhole}, F::GetWhole},
      {"the last range finishes the file", F::GetRanges, {F::Done}, F::Done},
      {"pausing a running file", F::GetWhole, {F::PausedGetWhole}, F::PausedGetWhole},
      {"late work reports cannot reopen a finished file", F::Done, {F::SizeCheck, F::GetRanges, F::GetWhole}, F::Done},
      {"pausing a finished file keeps it finished", F::Done, {F::PausedGetRanges}, F::PausedDone},
      {"a paused finished file wakes for nothing", F::PausedDone,
       {F::SizeCheck, F::GetRanges, F::GetWhole, F::Done, F::PausedSizeCheck}, F::PausedDone},
      {"the size learnt while paused keeps the pause", F::PausedSizeCheck, {F::GetRanges}, F::PausedGetRanges},
      {"a reset while paused keeps the pause", F::PausedGetRanges, {F::SizeCheck}, F::PausedSizeCheck},
      {"a job that ends while paused leaves the file paused and finished", F::PausedGetRanges, {F::Done},
       F::PausedDone},
      {"the work a paused file waits for resumes it", F::PausedGetWhole, {F::GetWhole}, F::GetWhole},
      {"the size check resumes a file paused in it", F::PausedSizeCheck, {F::SizeCheck}, F::SizeCheck},
      {"learnt while paused, then resumed by its own work", F::PausedSizeCheck, {F::GetRanges, F::GetRanges},
       F::GetRanges},
      {"a whole run: size, ranges, pause, resume, finish", F::SizeCheck,
       {F::GetRanges, F::PausedGetRanges, F::GetRanges, F::Done}, F::Done},
  };
  // A fresh file per case, so no state carries over; State is assigned directly so a case can
  // start in any state, paused or finished.
  for (const auto& c : cases) {
    FileStatus file = MakeFile(10, 0);
    file.State = c.start;
    for (uint32_t event : c.events) file.ChangeState(event);
    EXPECT_EQ(file.State, c.end) << c.name;
  }
}

// Rules that hold for every state and event, checked over all of them.
TEST(FileStateTable, NoEventLosesAFinishOrAPause) {
  // States and events both run 0..7: four active states, then four paused ones from
  // PausedSizeCheck up, so this covers all 64 pairs of the table.
  for (uint32_t state = 0; state < 8; ++state) {
    for (uint32_t event = 0; event < 8; ++event) {
      SCOPED_TRACE(testing::Message() << "state " << state << " event " << event);
      const uint32_t next = NextFileState(state, event);
      ASSERT_LT(next, 8u);
      const bool finished = state == FileStatus::Done || state == FileStatus::PausedDone;
      const bool paused = state >= FileStatus::PausedSizeCheck;
      if (finished) EXPECT_TRUE(next == FileStatus::Done || next == FileStatus::PausedDone) << "stays finished";
      if (state == FileStatus::PausedDone) EXPECT_EQ(next, FileStatus::PausedDone) << "the end of the road";
      // A paused file leaves the paused half only on the event equal to its own active state, e.g.
      // PausedGetWhole with GetWhole gives GetWhole.
      if (paused && event != ResumedState(state)) EXPECT_GE(next, FileStatus::PausedSizeCheck) << "stays paused";
      if (event >= FileStatus::PausedSizeCheck) EXPECT_GE(next, FileStatus::PausedSizeCheck) << "a pause event";
      // With no pause and no finish the event is the next state, so PausedGetWhole sent to a
      // running GetWhole file pauses it.
      if (!finished && !paused) EXPECT_EQ(next, event) << "a running file goes where the event says";
    }
  }
}

// An event of 8 is ignored, and an unknown state 9 is returned unchanged rather than mapped.
TEST(FileStateTable, OutOfRangeValuesLeaveTheStateAlone) {
  EXPECT_EQ(NextFileState(FileStatus::GetRanges, 8), FileStatus::GetRanges);
  EXPECT_EQ(NextFileState(9, FileStatus::Done), 9u);
}

// PausedState adds 4 to an active state, e.g. GetRanges to PausedGetRanges, and ResumedState
// undoes it; each leaves a state already on its side unchanged.
TEST(FileStateTable, PauseAndResumeMapActiveAndPausedStates) {
  for (uint32_t state = FileStatus::SizeCheck; state <= FileStatus::Done; ++state) {
    EXPECT_EQ(PausedState(state), state + 4);
    EXPECT_EQ(ResumedState(PausedState(state)), state);
    EXPECT_EQ(PausedState(state + 4), state + 4) << "pausing twice changes nothing";
    EXPECT_EQ(ResumedState(state), state) << "resuming an active file changes nothing";
  }
}

// The expected values show a zero total giving 0 before any division, a floor rather than rounding
// (2/3 gives 66), no cap at 100 (150/100 gives 150), exact integer results at 64-bit sizes, and a
// saturated INT32_MAX when the quotient does not fit.
TEST(ComputePercentTest, Cases) {
  const struct {
    uint64_t complete, total;
    int32_t percent;
  } cases[] = {
      {0, 0, 0},
      {5, 0, 0},  // the total test comes first
      {0, 10, 0},
      {10, 10, 100},
      {499, 1000, 49},  // 49.9 % rounds down
      {29, 100, 29},    // exact where a double quotient would give 28
      {57, 100, 57},
      {2, 3, 66},
      {5 * kGiB - 1, 5 * kGiB, 99},
      {5 * kGiB / 2, 5 * kGiB, 50},
      {150, 100, 150},
      {UINT64_MAX - 1, UINT64_MAX, 99},
      {UINT64_MAX, 1, INT32_MAX},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ComputePercent(c.complete, c.total), c.percent) << c.complete << "/" << c.total;
}

// 50 of 200 bytes gives 25; a new file starts in SizeCheck with no ranges, no report and Restored
// false, and its storage path is the target path with ".bak" added.
TEST(FileStatusTest, ConstructionComputesPercentAndStartsClean) {
  FileStatus file = MakeFile(200, 50);
  EXPECT_EQ(file.PercentComplete, 25);
  EXPECT_EQ(file.State, FileStatus::SizeCheck);
  EXPECT_FALSE(file.Restored);
  EXPECT_TRUE(file.Ranges.empty());
  EXPECT_EQ(file.Report, nullptr);
  EXPECT_EQ(file.GetStorageFilePath(), L"C:\\dest\\setup.exe.bak");
}

// The copy must carry every field, the atomics ActiveJobs and RangeCheckFailCount included, while
// PercentComplete is computed again: 3 GiB of 6 GiB gives 50, not the stale 7.
TEST(FileStatusTest, CopyTakesEveryFieldAndRecomputesPercent) {
  StatusReport report;
  FileStatus file = MakeFile(6 * kGiB, 3 * kGiB);
  file.State = FileStatus::PausedGetRanges;
  file.Ranges = {{3 * kGiB, 3 * kGiB}};
  file.CompletedRanges = 2;
  file.PendingRanges = 1;
  file.SizeRequestQueued = 1;
  file.AllRanges = 3;
  file.ExpectedSize = 6 * kGiB;
  file.Report = &report;
  file.Restored = true;
  file.ActiveJobs = 2;
  file.RangeCheckFailCount = 1;
  file.Validator = L"\"v1\"";
  file.Generation = 4;
  file.PercentComplete = 7;  // stale: percent follows the bytes only on copy

  const FileStatus copy(file);
  EXPECT_EQ(copy.PercentComplete, 50);
  EXPECT_EQ(copy.Uri, file.Uri);
  EXPECT_EQ(copy.TargetPath, file.TargetPath);
  EXPECT_EQ(copy.JobName, file.JobName);
  EXPECT_EQ(copy.StateFilePath, file.StateFilePath);
  EXPECT_EQ(copy.BytesTotal, 6 * kGiB);
  EXPECT_EQ(copy.BytesComplete, 3 * kGiB);
  EXPECT_EQ(copy.State, FileStatus::PausedGetRanges);
  EXPECT_EQ(copy.Ranges, file.Ranges);
  EXPECT_EQ(copy.CompletedRanges, 2u);
  EXPECT_EQ(copy.PendingRanges, 1u);
  EXPECT_EQ(copy.SizeRequestQueued, 1u);
  EXPECT_EQ(copy.AllRanges, 3u);
  EXPECT_EQ(copy.ExpectedSize, static_cast<int64_t>(6 * kGiB));
  EXPECT_EQ(copy.Report, &report);
  EXPECT_TRUE(copy.Restored);
  EXPECT_EQ(copy.ActiveJobs.load(), 2);
  EXPECT_EQ(copy.RangeCheckFailCount.load(), 1);
  EXPECT_EQ(copy.Validator, L"\"v1\"");
  EXPECT_EQ(copy.Generation, 4u);
}

// CheckRanges compares the summed lengths of the ranges whose index bit is set in AllRanges and
// clear in CompletedRanges with BytesTotal minus BytesComplete: for 100 total and 40 complete, 30
// + 30 equals 60 and passes; with bit 0 completed only 30 counts and it fails; with AllRanges 1
// only range 0 counts, and its 30 equals 100 - 70.
TEST(FileStatusTest, CheckRangesComparesIncompleteRangesWithMissingBytes) {
  const struct {
    const char* name;
    uint64_t total, complete;
    std::vector<FileStatus::Range> ranges;
    uint32_t completed, all;
    bool ok;
  } cases[] = {
      {"no ranges, complete", 100, 100, {}, 0, 0, true},
      {"no ranges, bytes missing", 100, 40, {}, 0, 0, false},
      {"two open ranges", 100, 40, {{20, 30}, {80, 30}}, 0, 3, true},
      {"completed range not counted", 100, 40, {{50, 0}, {50, 60}}, 1, 3, true},
      {"completed bit hides missing bytes", 100, 40, {{20, 30}, {80, 30}}, 1, 3, false},
      {"range outside AllRanges ignored", 100, 70, {{20, 30}, {80, 30}}, 0, 1, true},
      {"beyond 4 GiB", 5 * kGiB, kGiB, {{kGiB, 2 * kGiB}, {3 * kGiB, 2 * kGiB}}, 0, 3, true},
      {"one byte short", 5 * kGiB, kGiB, {{kGiB, 2 * kGiB}, {3 * kGiB, 2 * kGiB - 1}}, 0, 3, false},
  };
  for (const auto& c : cases) {
    FileStatus file = MakeFile(c.total, c.complete);
    file.Ranges = c.ranges;
    file.CompletedRanges = c.completed;
    file.AllRanges = c.all;
    EXPECT_EQ(file.CheckRanges(), c.ok) << c.name;
  }
}

// The report starts at 700 of 1000 bytes and the file holds 400 of them, so ResetData must leave
// the report at 300 while its total stays 1000.
TEST(FileStatusTest, ResetDataTakesTheFileOffTheJobCount) {
  StatusReport report;
  report.BytesTotal = 1000;
  report.BytesComplete = 700;
  FileStatus file = MakeFile(600, 400);
  file.Report = &report;
  file.State = FileStatus::GetRanges;
  file.Ranges = {{100, 0}, {500, 100}};
  file.CompletedRanges = 1;
  file.PendingRanges = 2;
  file.SizeRequestQueued = 1;
  file.AllRanges = 3;

  // Progress is cleared, but BytesTotal, AllRanges and State stay for the next size check.
  file.ResetData();
  EXPECT_EQ(report.BytesComplete, 300u);
  EXPECT_EQ(report.BytesTotal, 1000u);
  EXPECT_EQ(file.BytesComplete, 0u);
  EXPECT_EQ(file.PercentComplete, 0);
  EXPECT_TRUE(file.Ranges.empty());
  EXPECT_EQ(file.CompletedRanges, 0u);
  EXPECT_EQ(file.PendingRanges, 0u);
  EXPECT_EQ(file.SizeRequestQueued, 0u);
  // What the next size check works from stays.
  EXPECT_EQ(file.BytesTotal, 600u);
  EXPECT_EQ(file.AllRanges, 3u);
  EXPECT_EQ(file.State, FileStatus::GetRanges);
}

// Received bytes move the file's and the job's counters together; what is
// taken back never takes a counter below zero, on either record.
TEST(FileStatusTest, ReceivedBytesCountOnTheFileAndItsJob) {
  // Every case starts the file at 400 of 600 and its job at 700 of 1000; the file's and the job's
  // counters move by the same amount, and the totals move too when the flag is set.
  const struct {
    const char* name;
    bool add;
    uint64_t bytes;
    bool total;  // grow or shrink the totals too
    uint64_t fileComplete, fileTotal, jobComplete, jobTotal;
  } cases[] = {
      {"add", true, 50, false, 450, 600, 750, 1000},
      {"add growing the totals", true, 50, true, 450, 650, 750, 1050},
      {"take back", false, 50, false, 350, 600, 650, 1000},
      {"take back the totals too", false, 50, true, 350, 550, 650, 950},
      {"take back more than the file has", false, 500, false, 0, 600, 300, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport report;
    report.BytesTotal = 1000;
    report.BytesComplete = 700;
    // The report starts with an error so the case can show that only adding bytes clears it.
    report.SetError(DM_ERR_NETWORK);
    FileStatus file = MakeFile(600, 400);
    file.Report = &report;
    if (c.add) {
      file.AddReceived(c.bytes, c.total);
    } else {
      file.TakeBackReceived(c.bytes, c.total);
    }
    EXPECT_EQ(file.BytesComplete, c.fileComplete);
    EXPECT_EQ(file.BytesTotal, c.fileTotal);
    EXPECT_EQ(report.BytesComplete, c.jobComplete);
    EXPECT_EQ(report.BytesTotal, c.jobTotal);
    // Data arriving clears the job's error; taking bytes back does not.
    EXPECT_EQ(report.Error, c.add ? DM_ERR_OK : DM_ERR_NETWORK);
  }
}

// The job counts 100 while the file counts 400: taking back 300 leaves the file at 100, and the
// job's 100 - 300 stops at 0 instead of wrapping.
TEST(FileStatusTest, ReceivedBytesOfAJobThatCountsLessStopAtZero) {
  StatusReport report;
  report.BytesComplete = 100;  // the job counts less than its file
  FileStatus file = MakeFile(600, 400);
  file.Report = &report;
  file.TakeBackReceived(300, false);
  EXPECT_EQ(file.BytesComplete, 100u);
  EXPECT_EQ(report.BytesComplete, 0u);
}

// The job total moves by the difference: 1000 + (5 GiB - 600) is 5 GiB + 400, then 5 GiB + 400 -
// (5 GiB - 100) is 500.
TEST(FileStatusTest, SetTotalMovesTheJobTotalByTheDifference) {
  StatusReport report;
  report.BytesTotal = 1000;
  FileStatus file = MakeFile(600, 0);
  file.Report = &report;
  file.SetTotal(5 * kGiB);  // beyond 32 bits
  EXPECT_EQ(file.BytesTotal, 5 * kGiB);
  EXPECT_EQ(report.BytesTotal, 5 * kGiB + 400);
  file.SetTotal(100);  // smaller than before
  EXPECT_EQ(file.BytesTotal, 100u);
  EXPECT_EQ(report.BytesTotal, 500u);
}

// Without a report, errors go nowhere but the file's own counters still move both ways.
TEST(FileStatusTest, ErrorsAndBytesOfAFileWithoutAJob) {
  FileStatus file = MakeFile(600, 400);
  file.RecordError(DM_ERR_GENERAL);  // nowhere to record it: no effect
  file.AddReceived(10, true);
  EXPECT_EQ(file.BytesComplete, 410u);
  EXPECT_EQ(file.BytesTotal, 610u);
  file.TakeBackReceived(10, true);
  EXPECT_EQ(file.BytesComplete, 400u);
  EXPECT_EQ(file.BytesTotal, 600u);
}

// A later error does not replace an earlier one unless it is DM_ERR_DISK_SPACE, which replaces
// NETWORK here.
TEST(FileStatusTest, RecordErrorGoesToTheJobByItsRule) {
  StatusReport report;
  FileStatus file = MakeFile(600, 400);
  file.Report = &report;
  file.RecordError(DM_ERR_NETWORK);
  file.RecordError(DM_ERR_SERVER_NOT_AVAIL);  // the first error stays
  EXPECT_EQ(report.Error, DM_ERR_NETWORK);
  {
    // RecordErrorLocked is the form called with file.lock already held exclusively, so the guard
    // takes it for the call.
    Basalt::ExclusiveGuard guard(file.lock);
    file.RecordErrorLocked(DM_ERR_DISK_SPACE);  // disk space always wins
  }
  EXPECT_EQ(report.Error, DM_ERR_DISK_SPACE);
}

// An ActiveJobScope adds one to ActiveJobs when built and takes it off when destroyed, on normal
// exit and on stack unwinding alike.
TEST(FileStatusTest, ActiveJobScopeCountsTheJobUntilItEndsAnyWay) {
  FileStatus file = MakeFile(600, 400);
  {
    const ActiveJobScope first(file);
    const ActiveJobScope second(file);
    EXPECT_EQ(file.ActiveJobs.load(), 2);
  }
  EXPECT_EQ(file.ActiveJobs.load(), 0);
  // The throw unwinds the scope, so the count must be back at 0 after the catch.
  try {
    const ActiveJobScope failing(file);
    throw 1;  // not an exception any job boundary catches
  } catch (int) {
  }
  EXPECT_EQ(file.ActiveJobs.load(), 0);
  {
    // Taken off early (a job given up while it waits): once only.
    ActiveJobScope givenUp(file);
    // Release takes the job off early; the second Release and the destructor must then do nothing,
    // or the count would go below zero.
    givenUp.Release();
    EXPECT_EQ(file.ActiveJobs.load(), 0);
    givenUp.Release();
  }
  EXPECT_EQ(file.ActiveJobs.load(), 0);
}

// ResetSizeCheck goes back to SizeCheck through ChangeState and clears PendingRanges and
// SizeRequestQueued while BytesComplete stays at 10.
TEST(FileStatusTest, ResetSizeCheckGoesThroughTheStateTable) {
  FileStatus file = MakeFile(100, 10);
  file.PendingRanges = 5;
  file.SizeRequestQueued = 1;
  file.State = FileStatus::GetWhole;
  file.ResetSizeCheck();
  EXPECT_EQ(file.State, FileStatus::SizeCheck);
  EXPECT_EQ(file.PendingRanges, 0u);
  EXPECT_EQ(file.SizeRequestQueued, 0u);
  EXPECT_EQ(file.BytesComplete, 10u);

  file.State = FileStatus::PausedGetRanges;
  file.ResetSizeCheck();
  EXPECT_EQ(file.State, FileStatus::PausedSizeCheck) << "a paused file stays paused";
}

// ExpectedSize keeps the signed value; BytesTotal takes it as unsigned, so -1 becomes UINT64_MAX.
TEST(FileStatusTest, SetExpectedSizeSignExtends) {
  FileStatus file = MakeFile(1, 0);
  file.SetExpectedSize(5 * static_cast<int64_t>(kGiB));
  EXPECT_EQ(file.BytesTotal, 5 * kGiB);
  file.SetExpectedSize(-1);
  EXPECT_EQ(file.ExpectedSize, -1);
  EXPECT_EQ(file.BytesTotal, UINT64_MAX);
}

// The limit counts as exceeded from the second failure on, and a reset brings it back below;
// TraceCapture records the trace lines each step writes.
TEST(FileStatusTest, RangeCheckFailCountExceededAfterTwoFailures) {
  TraceCapture trace;
  FileStatus file = MakeFile(100, 0);
  file.IncrementRangeCheckFailCount();
  EXPECT_FALSE(file.RangeCheckFailCountExceeded());
  file.IncrementRangeCheckFailCount();
  EXPECT_TRUE(file.RangeCheckFailCountExceeded());
  EXPECT_TRUE(trace.Has(L"RangeCheckFailCount incremented to 2"));
  file.ResetRangeCheckFailCount();
  EXPECT_FALSE(file.RangeCheckFailCountExceeded());
  EXPECT_TRUE(trace.Has(L"RangeCheckFailCount value is at 0"));
}

// Each blank becomes a star and each star a blank, so a star in the original comes back as a
// blank.
TEST(SpaceEncoding, BlanksAndStars) {
  EXPECT_EQ(EncodeSpaces(L"My Product 3.0 exe"), L"My*Product*3.0*exe");
  EXPECT_EQ(DecodeSpaces(L"My*Product*3.0*exe"), L"My Product 3.0 exe");
  EXPECT_EQ(DecodeSpaces(EncodeSpaces(L"a*b c")), L"a b c") << "a stored star comes back as a blank";
}

}  // namespace

namespace {

// Bytes of ranges still in flight are counted in BytesComplete but are not in
// the storage file: the state file must record only what a crash cannot take.
TEST(DurableBytes, StateFileRecordsOnlyBytesInTheStorageFile) {
  // 1000 bytes in ranges; range 0 is marked completed in CompletedRanges and range 1 still lacks
  // all 600 of its bytes.
  FileStatus file(L"http://127.0.0.1/a.bin", L"C:\\x\\a.bin", L"Job", L"C:\\x\\s.dat", 1000, 0);
  file.Ranges = {FileStatus::Range(0, 400), FileStatus::Range(400, 600)};
  file.AllRanges = 3;
  file.CompletedRanges = 1;  // the first range is stored
  file.Ranges[0] = FileStatus::Range(400, 0);
  file.BytesComplete = 400 + 250;  // 250 bytes of the second range are in memory only
  // BytesComplete says 650, but the durable count equals 1000 less the 600 bytes range 1 still
  // lacks, 400, and the state-file text carries 1000 and then 400 on their own lines.
  EXPECT_EQ(400u, file.DurableBytesComplete());
  EXPECT_NE(std::wstring::npos, file.StateFileText().find(L"\r\n1000\r\n400\r\n"));

  // With no ranges the durable count is BytesComplete as it stands.
  FileStatus whole(L"http://127.0.0.1/b.bin", L"C:\\x\\b.bin", L"Job", L"C:\\x\\t.dat", 1000, 300);  // whole-file transfers start again anyway
  EXPECT_EQ(300u, whole.DurableBytesComplete());
}

}  // namespace

namespace {

// Data jobs in flight hold the generation they started with: any reset moves it.
TEST(FileStatusTest, ResetDataMovesTheGeneration) {
  // ResetData also moves Generation up by one and drops UnsavedBytes and SaveRequested.
  FileStatus file(L"u", L"C:\\x\\a.bin", L"Job", L"C:\\x\\s.dat", 1000, 400);
  file.UnsavedBytes = 300;
  file.SaveRequested = true;
  const uint32_t before = file.Generation;
  file.ResetData();
  EXPECT_EQ(file.Generation, before + 1);
  EXPECT_EQ(file.UnsavedBytes, 0u);
  EXPECT_FALSE(file.SaveRequested);
}

// The state file follows the data in steps of a small share of the file, or
// once a second on a slow line; a step already asked for is not asked twice.
TEST(FileStatusTest, CheckpointsFollowStoredBytesAndTime) {
  // The step is 1/512 of the file kept between kCheckpointMinBytes and kCheckpointMaxBytes: 200
  // MiB gives 400 KiB and 5 GiB gives 10 MiB, 1000 bytes falls to the minimum and 1 TiB to the
  // maximum.
  EXPECT_EQ(CheckpointBytes(1000), kCheckpointMinBytes);
  EXPECT_EQ(CheckpointBytes(200ull << 20), 400ull << 10);
  EXPECT_EQ(CheckpointBytes(5ull << 30), 10ull << 20);
  EXPECT_EQ(CheckpointBytes(1ull << 40), kCheckpointMaxBytes);

  // NoteSaving marks a save begun at a tick and zeroes UnsavedBytes; NoteStored adds bytes and
  // returns true once when a save is due.
  FileStatus file(L"u", L"C:\\x\\a.bin", L"Job", L"C:\\x\\s.dat", 200ull << 20, 0);
  file.NoteSaving(5000);
  // 300 KiB is under the 400 KiB step; the next 100 KiB reaches it, and later bytes ask nothing
  // until NoteSaving.
  EXPECT_FALSE(file.NoteStored(300 << 10, 5100));
  EXPECT_TRUE(file.NoteStored(100 << 10, 5200)) << "400 KiB stored";
  EXPECT_FALSE(file.NoteStored(1 << 20, 5300)) << "already asked for";
  file.NoteSaving(5400);
  EXPECT_EQ(file.UnsavedBytes, 0u);
  // Past the byte step, at least 50 ms must follow the last save: 5420 is 20 ms after 5400, 5450
  // is 50 ms after.
  EXPECT_FALSE(file.NoteStored(8 << 20, 5420)) << "a fast line: not sooner than every 50 ms";
  EXPECT_TRUE(file.NoteStored(10, 5450));
  file.NoteSaving(5460);
  // Few bytes still ask once 1000 ms have passed since the save at 5460: 6000 is 540 ms, 6460 is
  // 1000 ms.
  EXPECT_FALSE(file.NoteStored(10, 6000));
  EXPECT_TRUE(file.NoteStored(10, 6460)) << "a second went by";
  // Tick counts wrap after 49.7 days.
  file.NoteSaving(0xFFFFFF00u);
  // Unsigned tick differences wrap: 0x10 is 272 ms after 0xFFFFFF00 and 0x400 is 1280 ms after, so
  // only the second asks.
  EXPECT_FALSE(file.NoteStored(10, 0x00000010u));
  EXPECT_TRUE(file.NoteStored(10, 0x00000400u));
}

}  // namespace

namespace {

// A worker at the end of its range goes on into the range that starts there,
// if nobody has it, and asks at once for the whole stretch of such ranges.
TEST(FileStatusTest, FreeRangesFollowingAnOffset) {
  // AllRanges 15 sets bits 0 to 3 and CompletedRanges 8 marks range 3; a range is free when its
  // bit is set in neither CompletedRanges nor PendingRanges.
  FileStatus file(L"u", L"C:\\x\\a.bin", L"Job", L"C:\\x\\s.dat", 1000, 100);
  // In file order: 3 [0,100) done, 2 [100,400), 1 [400,700), 0 [700,1000).
  file.Ranges = {{700, 300}, {400, 300}, {100, 300}, {100, 0}};
  file.AllRanges = 15;
  file.CompletedRanges = 8;
  // FreeRangeAt gives the free range whose current start is the offset, or kMaxRanges; FreeRunFrom
  // follows such ranges end to start: 300 + 300 + 300 from 100 reaches 1000.
  EXPECT_EQ(file.FreeRangeAt(100), 2u);
  EXPECT_EQ(file.FreeRunFrom(100), 900u);
  EXPECT_EQ(file.FreeRangeAt(250), kMaxRanges) << "not where a range starts";
  // Bit 1 makes range 1 pending, so the run from 100 stops at 400 after range 2's 300 bytes.
  file.PendingRanges = 2;  // range 1 is being fetched
  EXPECT_EQ(file.FreeRunFrom(100), 300u);
  EXPECT_EQ(file.FreeRangeAt(400), kMaxRanges);
  EXPECT_EQ(file.FreeRangeAt(700), 0u);
  file.Ranges[0] = {850, 150};  // half of range 0 is stored: it no longer starts at 700
  EXPECT_EQ(file.FreeRangeAt(700), kMaxRanges);
  EXPECT_EQ(file.FreeRunFrom(1000), 0u);
}

}  // namespace

