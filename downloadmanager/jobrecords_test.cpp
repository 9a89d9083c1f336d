/*
 * Exercises the job bookkeeping without Windows or a back end. A fake disk stands in for the file
 * system, reports are built from plain FileStatus records, and each test checks counters, flags,
 * copies and log lines against worked numbers. The stall check is tested row by row from a table
 * and as a run of passes whose time left shrinks until it ends in a network error. The time-out
 * tests cover the multiplier, saturation and the connection flags.
 */
#include "downloadmanager/jobrecords.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "records/dmerror.h"
#include "records/filestatus.h"

namespace {

// A disk of named files with sizes; records what was deleted.
struct FakeDisk {
  // Paths are looked up exactly; the fake does no normalising of its own.
  std::map<std::wstring, int64_t> files;
  std::set<std::wstring> removed;
  // The returned functions capture this, so the FakeDisk must outlive every use of the view.
  LocalFiles View() {
    LocalFiles disk;
    disk.size = [this](const std::wstring& path) {
      const auto found = files.find(path);
      return found == files.end() ? int64_t{-1} : found->second;
    };
    disk.remove = [this](const std::wstring& path) {
      removed.insert(path);
      // Every removal request is recorded, even for a path that is absent; the result says whether
      // a file was there.
      return files.erase(path) != 0;
    };
    return disk;
  }
};

// The report takes ownership of the new record; the returned pointer is only for inspecting it
// afterwards.
FileStatus* Add(StatusReport& report, const std::wstring& uri, const std::wstring& target, uint64_t total = 0,
                uint64_t complete = 0) {
  return report.AddFile(std::make_unique<FileStatus>(uri, target, L"", L"", total, complete));
}

TEST(FilesOnDisk, PresentFilesCountAsDownloadedMissingOnesAsNotStarted) {
  FakeDisk disk;
  disk.files[L"C:\\j\\a.bin"] = 500;
  StatusReport report;
  FileStatus* present = Add(report, L"http://h/a.bin", L"C:\\j\\a.bin");
  FileStatus* unknown = Add(report, L"http://h/b.bin", L"C:\\j\\b.bin");
  FileStatus* sized = Add(report, L"http://h/c.bin", L"C:\\j\\c.bin", 300, 100);

  // Two of the three are missing: b has no file, and c's stored counters (300 total, 100 complete)
  // do not make it present.
  EXPECT_EQ(CheckIfFilesAlreadyAvailable(report, disk.View()), 2);
  EXPECT_FALSE(report.Complete);
  EXPECT_EQ(present->BytesTotal, 500u);
  EXPECT_EQ(present->BytesComplete, 500u);
  EXPECT_EQ(present->PercentComplete, 100);
  EXPECT_TRUE(present->Restored);
  EXPECT_EQ(unknown->BytesTotal, 1u) << "an unknown size counts as one byte";
  EXPECT_EQ(unknown->PercentComplete, 0);
  EXPECT_EQ(sized->BytesTotal, 300u);
  // 500 + 1 + 300 in all; of it, the present file's 500 are done.
  EXPECT_EQ(report.BytesTotal, 801u);
  EXPECT_EQ(report.BytesComplete, 500u);
  // No ExpectedSize was given, so no file on disk is judged wrong and none is deleted.
  EXPECT_TRUE(disk.removed.empty());
}

TEST(FilesOnDisk, EverythingPresentOrNothingToFetchIsComplete) {
  FakeDisk disk;
  StatusReport empty;
  // With no files nothing is missing, so the report counts as complete.
  EXPECT_EQ(CheckIfFilesAlreadyAvailable(empty, disk.View()), 0);
  EXPECT_TRUE(empty.Complete);

  // A file the back end had half of, since finished and put in place: the
  // counters move by the difference.
  disk.files[L"C:\\j\\a.bin"] = 1000;
  StatusReport report;
  Add(report, L"http://h/a.bin", L"C:\\j\\a.bin", 1000, 400);
  // The report's counters are set to match the file's, because the check moves them by differences
  // instead of recomputing them.
  report.BytesTotal = 1000;
  report.BytesComplete = 400;
  EXPECT_EQ(CheckIfFilesAlreadyAvailable(report, disk.View()), 0);
  EXPECT_TRUE(report.Complete);
  EXPECT_EQ(report.BytesTotal, 1000u);
  EXPECT_EQ(report.BytesComplete, 1000u);
}

TEST(FilesOnDisk, AFileOfAnotherSizeThanGivenIsNotTheJobsFile) {
  FakeDisk disk;
  disk.files[L"C:\\j\\a.bin"] = 999;
  disk.files[L"C:\\j\\b.bin"] = 2000;
  StatusReport report;
  FileStatus* wrong = Add(report, L"http://h/a.bin", L"C:\\j\\a.bin");
  wrong->SetExpectedSize(1000);
  FileStatus* right = Add(report, L"http://h/b.bin", L"C:\\j\\b.bin");
  right->SetExpectedSize(2000);

  // The 999-byte file fails its expected 1000 and is deleted; the 2000-byte file matches and
  // counts as present.
  EXPECT_EQ(CheckIfFilesAlreadyAvailable(report, disk.View()), 1);
  EXPECT_FALSE(report.Complete);
  EXPECT_EQ(disk.removed, std::set<std::wstring>{L"C:\\j\\a.bin"});
  EXPECT_EQ(wrong->PercentComplete, 0);
  EXPECT_EQ(right->PercentComplete, 100);
}

TEST(JobMerge, NewOldMovedAndCommonFiles) {
  StatusReport old;
  Add(old, L"u/gone", L"C:\\j\\gone", 10, 10);
  FileStatus* kept = Add(old, L"u/kept", L"C:\\j\\kept", 20, 5);
  Add(old, L"u/moved", L"C:\\j\\moved", 30, 30);
  StatusReport fresh;
  FileStatus* keptAgain = Add(fresh, L"u/kept", L"c:/J/KEPT");  // the same file, spelt differently
  keptAgain->SetExpectedSize(77);
  Add(fresh, L"u/moved", L"C:\\elsewhere\\moved");
  Add(fresh, L"u/new", L"C:\\j\\new");

  // kept is in both jobs, moved changed its destination, gone is only in the old job and new only
  // in the new one.
  const JobMerge merge = MergeJobs(old, fresh);
  EXPECT_EQ(merge.toAdd->FileOrder, (std::vector<std::wstring>{L"u/moved", L"u/new"}));
  EXPECT_EQ(merge.toAdd->FindFile(L"u/moved")->TargetPath, L"C:\\elsewhere\\moved");
  // moved comes before gone: removal copies of moved files are made while walking the new job,
  // dropped ones afterwards.
  EXPECT_EQ(merge.toRemove->FileOrder, (std::vector<std::wstring>{L"u/moved", L"u/gone"}));
  EXPECT_EQ(merge.toRemove->FindFile(L"u/moved")->TargetPath, L"C:\\j\\moved");
  // The common file keeps its progress and takes the new expected size.
  EXPECT_EQ(kept->ExpectedSize, 77);
  EXPECT_EQ(keptAgain->ExpectedSize, 77);
  // Progress comes from the old record: 5 of its 20 bytes stay done.
  EXPECT_EQ(kept->BytesComplete, 5u);
  // The copies are the caller's; the reports keep their own records.
  EXPECT_EQ(old.Files.size(), 3u);
  EXPECT_EQ(fresh.Files.size(), 3u);
}

TEST(StallCheck, OnlyTheFirstEligibleJobOfAPassIsJudged) {
  // In milliseconds; every row below is judged against it.
  const uint64_t timeout = 30000;
  struct Case {
    const char* what;
    bool passChecked;
    int32_t lastError;
    bool paused;
    uint64_t lastBytes, newBytes;
    bool serverAnswered;
    int32_t newError;
    uint32_t since;
    bool checked, renew, timedOut;
    int64_t remaining;
    int32_t error;
  };
  // Each row gives the inputs, then the expected checked, renewClock, timedOut, remainingMs and
  // error. At 30000 ms of silence the time left is 0 and there is no time-out; one millisecond
  // more times out with -1. A count that fell from 200 to 100 is silence, not progress. Bytes or a
  // busy answer that come with an error do not renew the clock.
  const Case cases[] = {
      {"bytes arrived", false, 0, false, 100, 200, false, 0, 29999, true, true, false, 0, 0},
      {"silent, time left", false, 0, false, 100, 100, false, 0, 29500, true, false, false, 500, 0},
      {"silent to the limit", false, 0, false, 100, 100, false, 0, 30000, true, false, false, 0, 0},
      {"silent too long", false, 0, false, 100, 100, false, 0, 30001, true, false, true, -1, DM_ERR_NETWORK},
      {"too long with an error", false, 0, false, 100, 100, false, DM_ERR_DISK_SPACE, 40000, true, false, true, -10000,
       DM_ERR_DISK_SPACE},
      {"bytes with an error", false, 0, false, 100, 200, false, DM_ERR_STORAGE_FILE, 10, true, false, false, 29990,
       DM_ERR_STORAGE_FILE},
      {"bytes taken back", false, 0, false, 200, 100, false, 0, 31000, true, false, true, -1000, DM_ERR_NETWORK},
      {"second job of the pass", true, 0, false, 100, 100, false, 0, 99999, false, true, false, 0, 0},
      {"earlier error", false, DM_ERR_NETWORK, false, 100, 100, false, 0, 99999, false, true, false, 0, 0},
      {"paused", false, 0, true, 100, 100, false, 0, 99999, false, true, false, 0, 0},
      {"silent, but a busy server answered", false, 0, false, 100, 100, true, 0, 40000, true, true, false, 0, 0},
      {"a busy answer with an error", false, 0, false, 100, 100, true, DM_ERR_SERVER_NOT_AVAIL, 40000, true, false, true,
       -10000, DM_ERR_SERVER_NOT_AVAIL},
  };
  for (const Case& c : cases) {
    const StallCheck s =
        CheckForStall(c.passChecked, c.lastError, c.paused, c.lastBytes, c.newBytes, c.serverAnswered, c.newError,
                      c.since, timeout);
    // The row's name goes into each failure message so a failing row can be found.
    EXPECT_EQ(s.checked, c.checked) << c.what;
    EXPECT_EQ(s.renewClock, c.renew) << c.what;
    EXPECT_EQ(s.timedOut, c.timedOut) << c.what;
    EXPECT_EQ(s.remainingMs, c.remaining) << c.what;
    EXPECT_EQ(s.error, c.error) << c.what;
  }
}

TEST(StallCheck, SilenceCountsDownInPassesAndEndsInANetworkError) {
  // Passes every 500 ms against a 30 s time-out: the time left shrinks by the
  // pass interval until it is gone.
  int64_t last = 30001;
  uint32_t since = 0;
  bool timedOut = false;
  // Bounded: a check that never times out fails here instead of spinning.
  for (int pass = 0; pass < 100 && !timedOut; ++pass) {
    since += 500;
    const StallCheck s = CheckForStall(false, 0, false, 42, 42, false, 0, since, 30000);
    timedOut = s.timedOut;
    if (timedOut) {
      EXPECT_EQ(s.error, DM_ERR_NETWORK);
      // The 61st pass, at 30500 ms, is the first with time left below zero (-500); at 30000 ms the
      // time left is exactly 0.
      EXPECT_EQ(since, 30500u);
    } else {
      // After the first pass, the time left drops by exactly the 500 ms pass interval.
      EXPECT_EQ(last - s.remainingMs, since == 500 ? 501 : 500);
      last = s.remainingMs;
    }
  }
  EXPECT_TRUE(timedOut) << "no time-out after 100 silent passes";
}

TEST(NetworkTimeout, MultiplierAndDialUp) {
  EXPECT_EQ(TimeoutMultiplier(false, 0, false), 1u);
  EXPECT_EQ(TimeoutMultiplier(true, 0, false), 1u) << "a stored 0 counts as 1";
  EXPECT_EQ(TimeoutMultiplier(true, 3, false), 3u);
  EXPECT_EQ(TimeoutMultiplier(false, 0, true), 4u);
  // 30 seconds with a stored multiplier of 2 and the dial-up factor of 4: 30 x 8 = 240.
  EXPECT_EQ(ScaledTimeoutSeconds(kDefaultTimeoutSeconds, TimeoutMultiplier(true, 2, true)), 240u);
  // Absurd values saturate instead of wrapping to a short time-out.
  EXPECT_EQ(TimeoutMultiplier(true, 0xFFFFFFFFu, true), 0xFFFFFFFFu);
  EXPECT_EQ(ScaledTimeoutSeconds(30, 0x40000000u), 0xFFFFFFFFu);
}

TEST(NetworkTimeout, OnlyALanThatIsOnlineIsNoDialUp) {
  // Each row gives the flags, whether dial-up behaviour is expected, and the number of log lines,
  // which is one for each recognised bit set.
  const struct {
    uint32_t flags;
    bool dialUp;
    size_t lines;
  } cases[] = {
      {0x02, false, 1},         // LAN
      {0x02 | 0x40, false, 2},  // LAN, configured
      {0x02 | 0x20, true, 2},   // LAN but offline
      {0x01, true, 1},          // modem
      {0x10, true, 1},          // remote access installed, not connected
      {0x00, true, 0},
      {0x01 | 0x02 | 0x10 | 0x20 | 0x40, true, 5},
  };
  for (const auto& c : cases) {
    std::vector<const wchar_t*> lines;
    EXPECT_EQ(DialUpFromConnectionFlags(c.flags, &lines), c.dialUp) << c.flags;
    EXPECT_EQ(lines.size(), c.lines) << c.flags;
  }
  std::vector<const wchar_t*> lines;
  // LAN plus offline: the lines follow the order in which the bits are tested, and offline turns
  // dial-up behaviour back on.
  DialUpFromConnectionFlags(0x22, &lines);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(std::wstring(lines[0]), L"DownloadManagerImpl::UsesModem() - Internet connection via LAN");
  EXPECT_EQ(std::wstring(lines[1]),
            L"DownloadManagerImpl::UsesModem() - internet connection is offline - defaulting to dialup behaviour");
}

}  // namespace
