#include "downloadmanager/managerlog.h"

#include <gtest/gtest.h>

namespace {

TEST(ManagerLog, RestartShortlyAfterBootIsInTheName) {
  EXPECT_EQ(ManagerLogFileName(L"Setup.exe", 119999), L"Setup.exe_Restart_LogFile.txt");
  EXPECT_EQ(ManagerLogFileName(L"Setup.exe", 120000), L"Setup.exe_LogFile.txt");
}

TEST(ManagerLog, AFileTheApplicationJustOpenedIsNotOpenedAgain) {
  const uint64_t now = 130000000000000000ull;
  EXPECT_TRUE(ManagerOpensLogFile(0, now)) << "no file yet";
  EXPECT_FALSE(ManagerOpensLogFile(now - 1, now));
  EXPECT_FALSE(ManagerOpensLogFile(now - kFreshLogFileAge + 1, now));
  EXPECT_TRUE(ManagerOpensLogFile(now - kFreshLogFileAge, now));
  EXPECT_TRUE(ManagerOpensLogFile(now + 10, now)) << "written in the future: the clock went back";
}

}  // namespace
