/*
 * Tests the trace dispatcher through CaptureModule, which gathers each piece of text and stores a
 * line when endOfLine is set. The fixture owns two modules: one masked to errors and warnings, and
 * one that takes every level. TearDown removes both so no registration outlives a test. The cases
 * cover the header layout, mask filtering, zero flags, TRACE_NO_HEADER, duplicate registration,
 * the 32767-unit cut and the order in which TracePrefix picks a prefix.
 */
#include "foundation/trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records what the dispatcher hands to a module.
class CaptureModule : public CTraceModule {
 public:
  explicit CaptureModule(uint32_t mask) { setLevel(mask); }
  void write(const wchar_t* text, bool endOfLine) override {
    current += text;
    if (endOfLine) {
      lines.push_back(current);
      current.clear();
    }
  }
  std::vector<std::wstring> lines;
  std::wstring current;
};

class TraceDispatch : public testing::Test {
 protected:
  void TearDown() override {
    RemoveTraceModule(&errors);
    RemoveTraceModule(&all);
  }
  CaptureModule errors{TRACE_ERROR | TRACE_WARN};
  CaptureModule all{0xFFFFFFFFu};
};

TEST_F(TraceDispatch, LineHasTimeThreadAndPrefix) {
  AddTraceModule(&all);
  Trace(TRACE_DEBUG, L"InstallerJob::run() %d", 7);
  ASSERT_EQ(all.lines.size(), 1u);
  const std::wstring& line = all.lines[0];
  // "yyyy/mm/dd hh:mm:ss.mmm ttttt: Debug: text"
  ASSERT_GT(line.size(), 31u);
  EXPECT_EQ(line[4], L'/');
  EXPECT_EQ(line[7], L'/');
  EXPECT_EQ(line[13], L':');
  EXPECT_EQ(line[19], L'.');
  // The first ": " follows the thread id, since the colons inside the time have digits after them.
  EXPECT_EQ(line.substr(line.find(L": ") + 2), L"Debug: InstallerJob::run() 7");
}

TEST_F(TraceDispatch, LevelMaskFiltersModules) {
  AddTraceModule(&errors);
  AddTraceModule(&all);
  Trace(TRACE_DEBUG, L"debug only");
  Trace(TRACE_WARN, L"warned");
  ASSERT_EQ(errors.lines.size(), 1u);
  EXPECT_NE(errors.lines[0].find(L"Warn: warned"), std::wstring::npos);
  // The all-levels module gets both lines; the other module gets only the warning.
  EXPECT_EQ(all.lines.size(), 2u);
}

TEST_F(TraceDispatch, ZeroFlagsAndNoHeader) {
  AddTraceModule(&all);
  Trace(0, L"nothing");
  EXPECT_TRUE(all.lines.empty());
  Trace(TRACE_NO_HEADER | TRACE_INFO, L"bare %s", L"text");
  ASSERT_EQ(all.lines.size(), 1u);
  EXPECT_EQ(all.lines[0], L"bare text");
}

TEST_F(TraceDispatch, ModuleIsRegisteredOnce) {
  AddTraceModule(&all);
  // The second registration is ignored, so one line arrives, not two.
  AddTraceModule(&all);
  TraceText(TRACE_LOG, L"once");
  EXPECT_EQ(all.lines.size(), 1u);
}

TEST_F(TraceDispatch, LongTextIsCut) {
  AddTraceModule(&all);
  Trace(TRACE_NO_HEADER | TRACE_LOG, L"%s", std::wstring(40000, L'x').c_str());
  ASSERT_EQ(all.lines.size(), 1u);
  // 40000 units are cut to 32767.
  EXPECT_EQ(all.lines[0].size(), 32767u);
}

TEST(TracePrefix, ChosenInFixedOrder) {
  struct Case {
    uint32_t flags;
    const wchar_t* prefix;
  } cases[] = {
      {TRACE_ERROR, L"Error: "},
      {TRACE_DEBUG | TRACE_ERROR, L"Error: "},
      {TRACE_INFO | TRACE_WARN, L"Warn: "},
      {TRACE_AUDIT | TRACE_PERFORMANCE, L"Audit: "},
      {TRACE_PERFORMANCE | TRACE_PERIODIC, L"Performance: "},
      {TRACE_PERIODIC | TRACE_FUNC, L"Periodic: "},
      {TRACE_FUNC | TRACE_LOG, L"Func: "},
      {TRACE_LOG | TRACE_INFO, L"Log: "},
      {TRACE_INFO | TRACE_DEBUG, L"Info: "},
      {TRACE_DEBUG | TRACE_DETAIL, L"Debug: "},
      {TRACE_DETAIL, L"Detail: "},
      {0x400, L"Unknown: "},
  };
  for (const Case& c : cases) EXPECT_STREQ(TracePrefix(c.flags), c.prefix) << std::hex << c.flags;
}

}  // namespace
