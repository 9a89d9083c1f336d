/*
 * Tests the Windows file trace module, the registry configuration and the default log path. The
 * TraceFile fixture creates a CTraceFileLog on a file in a temporary folder and registers it for
 * every level. After destroying it, the fixture reopens the process trace log, since a module's
 * destructor closes it. Files are read back as raw bytes and viewed as UTF-16 to check the byte
 * order mark, CRLF line ends, append mode and trimming. TraceConfigTest writes values under the
 * configuration key and deletes them and the key afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/registry.h"
#include "foundation/trace_platform.h"
#include "foundation/tracefile_win.h"
#include "tests/support/testutil_win.h"

namespace {

using Basalt::CTraceFileLog;

std::wstring FileText(const std::wstring& path) {
  const std::string bytes = testutil::ReadFileBytes(path);
  // Two bytes per unit; the byte order mark stays as the first unit, and an odd last byte is
  // dropped.
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

class TraceFile : public testing::Test {
 protected:
  // Destroying a file module closes the trace log for the process; tests
  // open it again so later tests can trace.
  void TearDown() override {
    module_.reset();
    Basalt::detail::ReopenTraceLogForTesting();
  }
  // Each Open replaces the earlier module; maxSize 0 falls back to the 5 MiB default.
  CTraceFileLog& Open(uint32_t openMode, uint32_t maxSize = 0) {
    module_.reset(new CTraceFileLog(path_, true, openMode, maxSize));
    module_->setLevel(0xFFFFFFFFu);
    AddTraceModule(module_.get());
    return *module_;
  }
  void Close() {
    module_.reset();
    Basalt::detail::ReopenTraceLogForTesting();
  }

  testutil::TempFolder folder_;
  std::wstring path_ = folder_.file(L"trace.txt");
  std::unique_ptr<CTraceFileLog> module_;
};

TEST_F(TraceFile, LinesAreUtf16WithByteOrderMarkAndCrLf) {
  Open(0);
  Trace(TRACE_ERROR, L"Failed %s %d", L"thing", 3);
  Trace(TRACE_NO_HEADER | TRACE_INFO, L"bare");
  Close();
  const std::wstring text = FileText(path_);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text[0], 0xFEFF);
  const size_t first = text.find(L"\r\n");
  ASSERT_NE(first, std::wstring::npos);
  const std::wstring line = text.substr(1, first - 1);
  // 31 header characters, 7 for "Error: " and 14 for "Failed thing 3".
  EXPECT_EQ(line.size(), 31u + 7 + 14) << "header, prefix and text";
  EXPECT_EQ(line.substr(31), L"Error: Failed thing 3");
  // TRACE_NO_HEADER writes neither the time header nor a level prefix.
  EXPECT_EQ(text.substr(first + 2), L"bare\r\n");
}

TEST_F(TraceFile, DestroyingTheModuleClosesTheLog) {
  Open(0);
  Close();
  module_.reset(new CTraceFileLog(folder_.file(L"other.txt"), true, 0, 0));
  module_.reset();  // closed again; nothing may be dispatched now
  // With the log closed, Trace reports 0.
  EXPECT_EQ(Trace(TRACE_ERROR, L"after close"), 0);
}

TEST_F(TraceFile, AppendModeKeepsContentWithoutSecondByteOrderMark) {
  Open(0);
  Trace(TRACE_NO_HEADER | TRACE_LOG, L"first");
  Close();
  Open(1);
  Trace(TRACE_NO_HEADER | TRACE_LOG, L"second");
  Close();
  // Mode 1 appended after the first text and wrote no second byte order mark.
  EXPECT_EQ(FileText(path_), L"\xFEFF" L"first\r\nsecond\r\n");

  Open(0);  // any other mode starts a new file
  Trace(TRACE_NO_HEADER | TRACE_LOG, L"third");
  Close();
  EXPECT_EQ(FileText(path_), L"\xFEFF" L"third\r\n");
}

TEST_F(TraceFile, GrowingPastTheMaximumKeepsTheNewestLinesFromALineStart) {
  // 20000 bytes leaves a 2000-byte margin; 400 lines of 68 bytes, about 27200 bytes, force at
  // least one trim.
  const uint32_t maximum = 20000;
  Open(0, maximum);
  int written = 0;
  for (; written < 400; ++written) Trace(TRACE_NO_HEADER | TRACE_LOG, L"line %04d with some padding text", written);
  Close();
  const std::string bytes = testutil::ReadFileBytes(path_);
  EXPECT_LE(bytes.size(), maximum);
  const std::wstring text = FileText(path_);
  // The trimmed file starts at a line start (no byte order mark is rewritten)
  // and ends with the last line written.
  EXPECT_EQ(text.compare(0, 5, L"line "), 0) << std::string(bytes.begin(), bytes.begin() + 20);
  EXPECT_NE(text.find(L"line 0399 with some padding text\r\n"), std::wstring::npos);
  EXPECT_EQ(text.find(L"line 0000 "), std::wstring::npos);
  // Every line is whole.
  size_t pos = 0, lines = 0;
  while ((pos = text.find(L"\r\n", pos)) != std::wstring::npos) {
    pos += 2;
    ++lines;
  }
  // Each line is 32 characters plus CRLF; a partial line would break text.size() == lines * 34.
  EXPECT_EQ(text.size(), lines * (32 + 2));
}

// The configuration lives in the local-machine hive; the test writes its own
// values there and removes them afterwards.
class TraceConfigTest : public testing::Test {
 protected:
  const std::wstring key_ = L"SOFTWARE\\Norvik\\DownloadManagerAPI";
  Basalt::Registry hklm_{HKEY_LOCAL_MACHINE};
  void TearDown() override {
    for (const wchar_t* name : {L"Log Level", L"Log Open Mode", L"Log Max Size", L"LogFile"}) {
      hklm_.DeleteValue(key_, name);
    }
    hklm_.DeleteKey(key_);
    hklm_.DeleteKey(L"SOFTWARE\\Norvik");
  }
};

TEST_F(TraceConfigTest, MissingKeyMeansNoTraceLog) {
  EXPECT_FALSE(Basalt::ReadTraceConfig().present);
}

TEST_F(TraceConfigTest, DefaultsAndRaisedMaximum) {
  ASSERT_TRUE(hklm_.WriteString(key_, L"LogFile", L"C:\\x\\log.txt", true));
  Basalt::TraceConfig config = Basalt::ReadTraceConfig();
  EXPECT_TRUE(config.present);
  EXPECT_EQ(config.level, 5u);
  EXPECT_EQ(config.openMode, 0u);
  EXPECT_EQ(config.maxSize, 5242880u);
  EXPECT_EQ(config.path, L"C:\\x\\log.txt");

  ASSERT_TRUE(hklm_.WriteDWORD(key_, L"Log Max Size", 1000));
  // ReadDWORD fails on a string value, so the level stays at its default of 5.
  ASSERT_TRUE(hklm_.WriteString(key_, L"Log Level", L"31"));  // not a DWORD: counts as absent
  config = Basalt::ReadTraceConfig();
  // 1000 is under the 1 MiB minimum and is raised to it.
  EXPECT_EQ(config.maxSize, 1048576u);
  EXPECT_EQ(config.level, 5u);
}

TEST_F(TraceConfigTest, LevelZeroCreatesNoFile) {
  testutil::TempFolder folder;
  const std::wstring path = folder.file(L"never.txt");
  ASSERT_TRUE(hklm_.WriteString(key_, L"LogFile", path, true));
  ASSERT_TRUE(hklm_.WriteDWORD(key_, L"Log Level", 0));
  InitTraceLog();
  // Level 0 stops InitTraceLog before any module exists, so the configured file never appears.
  EXPECT_FALSE(testutil::FileExists(path));
}

TEST(TraceDefaultPath, BuiltFromCommonAppDataAndExeName) {
  const std::wstring path = Basalt::DefaultTraceLogPath();
  // The default path lies under the common application data folder and carries the test
  // executable's name.
  EXPECT_NE(path.find(L"\\Norvik\\DownloadManager\\foundation_tests.exe"), std::wstring::npos) << path;
  const std::wstring tail = L"_LogFile.txt";
  EXPECT_EQ(path.compare(path.size() - tail.size(), tail.size(), tail), 0);
}

TEST(TraceDefaultPath, ARecentRestartGetsItsOwnLog) {
  // An uptime under 300000 ms adds _Restart; 300000 ms and the largest uptime do not.
  const struct {
    uint32_t uptimeMs;
    const wchar_t* file;
  } cases[] = {
      {0, L"foundation_tests.exe_Restart_LogFile.txt"},
      {299999, L"foundation_tests.exe_Restart_LogFile.txt"},
      {300000, L"foundation_tests.exe_LogFile.txt"},
      {0xFFFFFFFFu, L"foundation_tests.exe_LogFile.txt"},
  };
  for (const auto& c : cases) {
    const std::wstring path = Basalt::DefaultTraceLogPath(c.uptimeMs);
    const std::wstring file = path.substr(path.find_last_of(L'\\') + 1);
    EXPECT_EQ(file, c.file) << "uptime " << c.uptimeMs << " ms";
  }
}

}  // namespace
