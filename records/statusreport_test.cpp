#include "records/statusreport.h"

#include <gtest/gtest.h>

#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

TEST(SetErrorRule, WhichCodeWins) {
  const struct {
    int32_t current, next, stored;
  } cases[] = {
      {0, 0x1007, 0x1007},              // the first error is taken
      {0x1007, 0x1005, 0x1007},         // and kept against later network errors
      {0x1007, 0x11007, 0x1007},
      {0x11008, 0x1008, 0x11008},
      {0x1007, 0x100C, 0x100C},         // disk space always wins
      {0x1000, 0x100C, 0x100C},
      {0x100C, 0x100C, 0x100C},
      {0x100C, 0x1000, 0x100C},         // general wins over all but disk space
      {0x1005, 0x1000, 0x1000},
      {0x11005, 0x1000, 0x1000},
      {0x1000, 0x1007, 0x1000},
      {0x1007, 0, 0},                   // a reset clears anything
      {0x100C, 0, 0},
      {0, 0, 0},
  };
  for (const auto& c : cases) {
    StatusReport report;
    report.Error = c.current;
    report.SetError(c.next);
    EXPECT_EQ(report.Error, c.stored) << std::hex << c.current << " then " << c.next;
  }
}

// Every block of data received sets 0: with no error that must stay silent.
TEST(SetErrorRule, LogsOnlyRealChanges) {
  TraceCapture trace;
  StatusReport report;
  report.SetError(0);
  EXPECT_TRUE(trace.Messages().empty());
  report.SetError(0x1007);
  report.SetError(0x1005);  // ignored
  report.SetError(0);
  EXPECT_EQ(trace.Messages(),
            (std::vector<std::wstring>{L"StatusReport::SetError() = 1007", L"StatusReport::SetError() - Reset"}));
}

TEST(CheckINETErrorTable, Translations) {
  const struct {
    uint32_t result;
    int32_t code;
  } cases[] = {
      {0x80072EE2, 0x11008},  // 12002 time-out
      {0x80072EE7, 0x11008},  // 12007 name not resolved
      {0x80072EE5, 0x1005},   // 12005 invalid URL
      {0x80072EFA, 0x1005},   // 12026
      {0x80072EFC, 0x1005},   // 12028
      {0x80072EEC, 0x1008},   // 12012 shut down
      {0x80072EFE, 0x1008},   // 12030 connection error
      {0x80072EFF, 0x1008},   // 12031 connection reset
      {0x80072EE1, 0x1007},   // 12001, first of the range
      {0x80072EFD, 0x1007},   // 12029 cannot connect
      {0x80072F00, 0x1007},   // 12032 resend; also a changed file
      {0x80072F02, 0x1007},   // 12034, last of the range
      {0x80072EE0, 0},        // 12000, just below
      {0x80072F03, 0},        // 12035, just above
      {0x80072F76, 0},        // 12150 header not found
      {0x80072F78, 0},        // 12152 invalid server response
      {0x80072F8F, 0},        // 12175 secure failure
      {0x80070005, 0},        // access denied
      {0x80004005, 0},        // E_FAIL
      {0x80082EE2, 0},        // 12002 in another facility
      {0x00002EE2, 0},        // a bare Win32 code is not an HRESULT
      {404, 0},
      {1, 0},
      {0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatusReport::CheckINETError(static_cast<int32_t>(c.result)), c.code) << std::hex << c.result;
}

TEST(StatusReportTest, StartsEmptyWithTheTimeOfConstruction) {
  const uint32_t before = TickCount();
  StatusReport report;
  EXPECT_LE(report.LastProgressTime - before, 10000u);
  EXPECT_FALSE(report.Complete);
  EXPECT_EQ(report.Error, DM_ERR_OK);
  EXPECT_FALSE(report.TotalsCounted);
  EXPECT_EQ(report.BytesTotal, 0u);
  EXPECT_EQ(report.BytesComplete, 0u);
}

TEST(StatusReportTest, FilesKeepTheirOrderAndAreOwned) {
  StatusReport report;
  auto make = [](const wchar_t* uri, uint64_t total) {
    return std::make_unique<FileStatus>(uri, L"C:\\t", L"Job", L"C:\\s.dat", total, 0);
  };
  report.AddFile(make(L"http://h/b", 1));
  report.AddFile(make(L"http://h/a", 2));
  FileStatus* replaced = report.AddFile(make(L"http://h/b", 3));
  EXPECT_EQ(report.FileOrder, (std::vector<std::wstring>{L"http://h/b", L"http://h/a"}));
  EXPECT_EQ(report.FindFile(L"http://h/b"), replaced);
  EXPECT_EQ(replaced->BytesTotal, 3u);
  EXPECT_EQ(report.FindFile(L"http://h/c"), nullptr);
}

}  // namespace
