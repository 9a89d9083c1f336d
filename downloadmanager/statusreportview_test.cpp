/*
 * Checks the status view against hand-built StatusReports: required counters, a missing report,
 * unknown counters, percentages and counts beyond 32 bits, and the per-file Uri copy with its
 * buffer and index rules.
 */
#include "downloadmanager/statusreportview.h"

#include <gtest/gtest.h>

#include "records/dmerror.h"
#include "records/statusreport.h"

namespace {

constexpr uint64_t kGiB = 1ull << 30;
// All bits set, the unsigned form of -1 that the view reads as unknown.
constexpr uint64_t kUnknown = ~0ull;  // -1

// Each field starts at 77 so an output left untouched shows.
struct Counts {
  int32_t error = 77;
  int64_t total = 77;
  int64_t complete = 77;
  int32_t percent = 77;
};

// Each call lacks a required counter and returns true; only error is written, and the test expects
// -1 there.
TEST(StatusReportView, GetCompleteNeedsItsCounters) {
  StatusReport report;
  report.Error = 0x1007;
  DownloadManagerStatusReport view(&report);
  Counts c;
  EXPECT_TRUE(view.GetComplete(&c.error, nullptr, &c.complete, &c.percent));
  EXPECT_EQ(c.error, -1);
  EXPECT_EQ(c.complete, 77) << "nothing else is touched";
  EXPECT_TRUE(view.GetComplete(nullptr, &c.total, &c.complete, nullptr));
  EXPECT_TRUE(view.GetComplete(&c.error, &c.total, nullptr, &c.percent));
}

// Without a report the required counters are still zeroed and false is returned.
TEST(StatusReportView, GetCompleteWithoutReport) {
  DownloadManagerStatusReport view(nullptr);
  Counts c;
  EXPECT_FALSE(view.GetComplete(&c.error, &c.total, &c.complete, &c.percent));
  EXPECT_EQ(c.total, 0);
  EXPECT_EQ(c.complete, 0);
  EXPECT_EQ(c.percent, 0);
  EXPECT_EQ(view.GetFileCount(), 0u);
}

// Each row sets the report's flag, error and byte counts: unknown counts read as 1 and 0, a
// complete job with an error is counted from its bytes (200 of 300: 66), and counts beyond 32 bits
// pass intact (4 of 5 GiB: 80).
TEST(StatusReportView, GetCompleteCases) {
  const struct {
    const char* name;
    bool complete;
    int32_t error;
    uint64_t bytesTotal, bytesComplete;
    int64_t total, done;
    int32_t percent;
  } cases[] = {
      {"unknown counters", false, 0, kUnknown, kUnknown, 1, 0, 0},
      {"complete without error is 100", true, 0, 300, 200, 300, 200, 100},
      {"complete with error is counted", true, 0x1007, 300, 200, 300, 200, 66},
      {"under way", false, 0x11008, 400, 100, 400, 100, 25},
      {"beyond 4 GiB", false, 0, 5 * kGiB, 4 * kGiB, 5 * static_cast<int64_t>(kGiB),
       4 * static_cast<int64_t>(kGiB), 80},
  };
  for (const auto& t : cases) {
    StatusReport report;
    report.Complete = t.complete;
    report.Error = t.error;
    report.BytesTotal = t.bytesTotal;
    report.BytesComplete = t.bytesComplete;
    DownloadManagerStatusReport view(&report);
    Counts c;
    EXPECT_EQ(view.GetComplete(&c.error, &c.total, &c.complete, &c.percent), t.complete) << t.name;
    EXPECT_EQ(c.error, t.error) << t.name;
    EXPECT_EQ(c.total, t.total) << t.name;
    EXPECT_EQ(c.complete, t.done) << t.name;
    EXPECT_EQ(c.percent, t.percent) << t.name;
  }
}

class FileDetails : public testing::Test {
 protected:
  // Two records plus an order entry without a record, so indexes 0 to 2 exist in FileOrder but
  // only 0 and 1 have details; the second record has unknown counts and percent.
  FileDetails() {
    auto file = std::make_unique<FileStatus>(L"http://h/a.exe", L"C:\\t\\a.exe", L"Job", L"C:\\e\\{1}.dat",
                                             6 * kGiB, 3 * kGiB);
    report.AddFile(std::move(file));
    auto unknown = std::make_unique<FileStatus>(L"http://h/b", L"C:\\t\\b", L"Job", L"C:\\e\\{2}.dat", kUnknown,
                                                kUnknown);
    unknown->PercentComplete = -1;
    report.AddFile(std::move(unknown));
    report.FileOrder.push_back(L"http://h/gone");  // in the order but without a record
  }

  StatusReport report;
  DownloadManagerStatusReport view{&report};
  wchar_t text[32] = L"unchanged";
  wchar_t* buffer = text;
  Counts c;
};

// 3 of 6 GiB reads 50 percent, with both counts beyond 32 bits.
TEST_F(FileDetails, CopiesUriAndCounts) {
  EXPECT_EQ(view.GetFileCount(), 3u);
  EXPECT_EQ(view.GetFileDetails(0, &buffer, 32, &c.total, &c.complete, &c.percent), DM_API_OK);
  EXPECT_STREQ(text, L"http://h/a.exe");
  EXPECT_EQ(c.total, 6 * static_cast<int64_t>(kGiB));
  EXPECT_EQ(c.complete, 3 * static_cast<int64_t>(kGiB));
  EXPECT_EQ(c.percent, 50);
}

TEST_F(FileDetails, UnknownValuesBecomeZero) {
  EXPECT_EQ(view.GetFileDetails(1, &buffer, 32, &c.total, &c.complete, &c.percent), DM_API_OK);
  EXPECT_EQ(c.total, 0);
  EXPECT_EQ(c.complete, 0);
  EXPECT_EQ(c.percent, 0);
}

// 14 is the Uri's length, one short of room for the terminator, so the buffer keeps its text; a
// null buffer pointer or a null pointer to it fails too.
TEST_F(FileDetails, BufferMustHoldUriAndTerminator) {
  const uint32_t length = 14;  // "http://h/a.exe"
  EXPECT_EQ(view.GetFileDetails(0, &buffer, length, &c.total, &c.complete, &c.percent), DM_API_BUFFER);
  EXPECT_STREQ(text, L"unchanged");
  EXPECT_EQ(view.GetFileDetails(0, &buffer, length + 1, &c.total, &c.complete, &c.percent), DM_API_OK);
  EXPECT_STREQ(text, L"http://h/a.exe");
  wchar_t* none = nullptr;
  EXPECT_EQ(view.GetFileDetails(0, &none, 32, &c.total, &c.complete, &c.percent), DM_API_BUFFER);
  EXPECT_EQ(view.GetFileDetails(0, nullptr, 32, &c.total, &c.complete, &c.percent), DM_API_BUFFER);
}

// Index 3 lies past the order, index 2 has no record and a view without a report has no files:
// each gives DM_API_FAILED.
TEST_F(FileDetails, IndexAndRecordMustExist) {
  EXPECT_EQ(view.GetFileDetails(3, &buffer, 32, &c.total, &c.complete, &c.percent), DM_API_FAILED);
  EXPECT_EQ(view.GetFileDetails(2, &buffer, 32, &c.total, &c.complete, &c.percent), DM_API_FAILED);
  DownloadManagerStatusReport empty(nullptr);
  EXPECT_EQ(empty.GetFileDetails(0, &buffer, 32, &c.total, &c.complete, &c.percent), DM_API_FAILED);
}

}  // namespace
