/*
 * Checks the log's name around the restart boundary and when the manager opens the log file
 * itself.
 */
#include "downloadmanager/managerlog.h"

#include <gtest/gtest.h>

namespace {

TEST(ManagerLog, RestartShortlyAfterBootIsInTheName) {
  // 119999 ms of uptime is under kManagerRestartUptimeMs and marks a restart; exactly 120000 does
  // not.
  EXPECT_EQ(ManagerLogFileName(L"Setup.exe", 119999), L"Setup.exe_Restart_LogFile.txt");
  EXPECT_EQ(ManagerLogFileName(L"Setup.exe", 120000), L"Setup.exe_LogFile.txt");
}

TEST(ManagerLog, TheApplicationsFileIsNeverOpenedAgainOthersOnlyWhenNotJustWritten) {
  const uint64_t now = 130000000000000000ull;
  struct Case {
    const char* what;
    bool applicationsFile;
    uint64_t lastWrite;
    bool opens;
  };
  // A file written exactly kFreshLogFileAge before now is opened, one 100 ns unit later it is not;
  // the application's file is never opened, whatever its age.
  const Case cases[] = {
      {"no file yet", false, 0, true},
      {"just written", false, now - 1, false},
      {"written just under the age", false, now - kFreshLogFileAge + 1, false},
      {"written at the age", false, now - kFreshLogFileAge, true},
      {"written in the future: the clock went back", false, now + 10, true},
      // The application has it open but has been quiet: a second module
      // would truncate it and interleave its lines.
      {"the application's, quiet for long", true, now - 60 * kFreshLogFileAge, false},
      {"the application's, just written", true, now - 1, false},
      {"the application's, not there yet", true, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ManagerOpensLogFile(c.applicationsFile, c.lastWrite, now), c.opens) << c.what;
}

}  // namespace
