/*
 * Table-driven tests of the pure installer-job rules, each failure message carrying the case's
 * index or input. The NextProgress tests feed one ProgressPoll a sequence of polls, so each row's
 * expectation depends on the rows before it; the other tests check single calls.
 */
#include "installer/installerjobrules.h"

#include <gtest/gtest.h>

#include <vector>

#include "records/dmerror.h"

namespace {

// One poll's input (percent, bytes) and the move expected from it.
struct Poll {
  int32_t percent;
  uint64_t done;
  bool reset;
  uint32_t step;
  bool bytes;
};

TEST(NextProgress, TheBarFollowsThePercentAndTheByteLineTheBytes) {
  // Rows run in order against one ProgressPoll: the 20 row expects a reset only because 35 came
  // before it, and the -5 row resets because 100 came before it.
  const std::vector<Poll> polls = {
      {0, 0, false, 0, false},         // nothing yet
      {0, 4096, false, 0, true},       // bytes within the first percent
      {10, 50000, false, 10, true},
      {10, 50000, false, 0, false},    // unchanged: nothing to show
      {35, 180000, false, 25, true},
      {20, 100000, true, 20, true},    // restarted lower: back to 0, then up to 20
      {20, 100001, false, 0, true},
      {100, 500000, false, 80, true},
      {140, 500000, false, 0, false},  // taken as 100
      {-5, 0, true, 0, true},          // taken as 0
  };
  ProgressPoll poll;
  for (size_t i = 0; i < polls.size(); ++i) {
    const Poll& p = polls[i];
    const ProgressMove move = NextProgress(poll, p.percent, p.done);
    EXPECT_EQ(move.reset, p.reset) << "poll " << i;
    EXPECT_EQ(move.step, p.step) << "poll " << i;
    EXPECT_EQ(move.showBytes, p.bytes) << "poll " << i;
  }
}

// Replays the moves onto a counter as the window would: resetting and then adding the step must
// land on the polled percent, so 40 then 12 resets and adds 12.
TEST(NextProgress, TheStepsAddUpToTheBarsPosition) {
  ProgressPoll poll;
  uint32_t bar = 0;
  for (int32_t percent : {3, 9, 9, 40, 12, 12, 77, 100}) {
    const ProgressMove move = NextProgress(poll, percent, static_cast<uint64_t>(percent) * 1000);
    if (move.reset) bar = 0;
    bar += move.step;
    EXPECT_EQ(bar, static_cast<uint32_t>(percent));
  }
}

TEST(ErrorStringFor, EachDownloadErrorItsBoxAndOnlyThose) {
  struct Case {
    int32_t result;
    int32_t text;
  };
  // Codes with a flag beyond the listed pairs, as on storage-file and disk-space, must give no
  // box.
  const Case cases[] = {
      {DM_ERR_OK, 0},
      {DM_RESULT_STOPPED, 0},
      {DM_ERR_GENERAL, 147},
      {DM_ERR_NOT_FOUND, 147},
      {DM_ERR_SERVER_NOT_AVAIL, 145},
      {DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT, 145},
      {DM_ERR_STORAGE_FILE, 145},
      {DM_ERR_STORAGE_FILE | DM_ERR_TRANSIENT, 0},
      {DM_ERR_NETWORK, 152},
      {DM_ERR_NETWORK | DM_ERR_TRANSIENT, 152},
      {DM_ERR_NETWORK_DISCONNECTED, 152},
      {DM_ERR_NETWORK_DISCONNECTED | DM_ERR_TRANSIENT, 152},
      {DM_ERR_DISK_SPACE, 170},
      {DM_ERR_DISK_SPACE | DM_ERR_TRANSIENT, 0},
      {DM_ERR_SERVER_IDENTITY, kServerIdentityStringId},  // never the network's "check your connection"
      {DM_ERR_JOB_NOT_FOUND, 0},
      {DM_API_FAILED, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorStringFor(c.result), c.text) << std::hex << c.result;
}

TEST(ServerHostOf, NamesTheHostTheUserRecognises) {
  struct Case {
    const wchar_t* url;
    const wchar_t* host;
  } cases[] = {
      {L"https://downloads.example.com/setup.exe", L"downloads.example.com"},
      {L"https://localhost:8443/a/b?c=d", L"localhost"},
      {L"http://cdn.example.com?x=1", L"cdn.example.com"},
      {L"https://user:pw@mirror.example.net:443/f", L"mirror.example.net"},  // no credentials shown
      {L"https://[::1]:8443/f", L"[::1]"},
      {L"https://", L""},
      {L"not an address", L""},
      {L"", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(ServerHostOf(c.url), c.host) << testing::PrintToString(std::wstring(c.url));
}

TEST(WithProductName, FillsEveryPlaceholderAndReadsNothingElse) {
  EXPECT_EQ(WithProductName(L"Downloading %s...", L"Fjord Writer"), L"Downloading Fjord Writer...");
  EXPECT_EQ(WithProductName(L"%s and %s", L"X"), L"X and X");
  // A lone '%' and other sequences such as "%d" pass through unchanged.
  EXPECT_EQ(WithProductName(L"100% done %d %", L"X"), L"100% done %d %");
  EXPECT_EQ(WithProductName(L"", L"X"), L"");
}

TEST(InstallerParameters, TheOptionFollowsTheCommandLineDirectly) {
  // No blank is added between the two: the option carries its own leading blank, and an empty
  // command line leaves that blank first.
  EXPECT_EQ(InstallerParameters(L"/S /lang=de", L" /REMOVERUNKEY=\"Fjord\""), L"/S /lang=de /REMOVERUNKEY=\"Fjord\"");
  EXPECT_EQ(InstallerParameters(L"", L" /REMOVERUNKEY=\"Fjord\""), L" /REMOVERUNKEY=\"Fjord\"");
  EXPECT_EQ(InstallerParameters(L"/S", L""), L"/S");
}

TEST(ClassifyLaunch, ShellResults) {
  EXPECT_EQ(ClassifyLaunch(33), LaunchOutcome::kStarted);
  EXPECT_EQ(ClassifyLaunch(42), LaunchOutcome::kStarted);
  // 32 is the boundary and counts as a failure; only values above it mean the program started.
  EXPECT_EQ(ClassifyLaunch(32), LaunchOutcome::kFailed);
  EXPECT_EQ(ClassifyLaunch(11), LaunchOutcome::kBadFormat);
  EXPECT_EQ(ClassifyLaunch(2), LaunchOutcome::kFileNotFound);
  EXPECT_EQ(ClassifyLaunch(3), LaunchOutcome::kPathNotFound);
  // Codes with no case of their own, such as 0 and 5, fall to kFailed.
  EXPECT_EQ(ClassifyLaunch(0), LaunchOutcome::kFailed);
  EXPECT_EQ(ClassifyLaunch(5), LaunchOutcome::kFailed);
}

}  // namespace
