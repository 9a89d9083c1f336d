/*
 * Tests RunKey against a key of its own under HKEY_CURRENT_USER\Software\NorvikTests. The key is
 * named by process ID and tick count, so concurrent test processes do not share it. The fixture
 * creates the key in SetUp, and TearDown deletes every value, then the key, then the parent if it
 * is empty. Names returns the value names sorted, so each test compares against one sorted vector.
 * The tests cover the stale-entry sweep, overwriting and removing the logon entry, and refusing
 * unusable names.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/registry.h"
#include "foundation/win.h"
#include "installer/runkey.h"
#include "tests/support/testutil_win.h"

namespace {

const wchar_t kTestsKey[] = L"Software\\NorvikTests";

// A Run key of the test's own under HKEY_CURRENT_USER, removed afterwards.
class RunKeyTest : public testing::Test {
 protected:
  // The process ID and tick count make the key path unique for this run.
  RunKeyTest()
      : keyPath(Basalt::FormatW(L"%s\\Run-%lu-%lu", kTestsKey, ::GetCurrentProcessId(), ::GetTickCount())),
        registry(HKEY_CURRENT_USER) {}
  void SetUp() override { ASSERT_TRUE(registry.KeyExists(keyPath, true)); }
  void TearDown() override {
    for (const std::wstring& name : Names()) registry.DeleteValue(keyPath, name);
    registry.DeleteKey(keyPath);
    registry.DeleteKey(kTestsKey);  // fails, harmlessly, while other tests use it
  }

  // The names are sorted so the expected lists can be written in alphabetical order.
  std::vector<std::wstring> Names() const {
    std::vector<std::wstring> names;
    registry.EnumValueNames(keyPath, names);
    std::sort(names.begin(), names.end());
    return names;
  }
  // A value that is missing or cannot be read gives an empty string.
  std::wstring Value(const std::wstring& name) const {
    std::wstring text;
    registry.ReadString(keyPath, name, text);
    return text;
  }

  const std::wstring keyPath;
  const Basalt::Registry registry;
  testutil::TempFolder folder;
};

// Only GoneQuoted and GonePlain are expected to go: a quoted or bare path to a missing file. The
// unquoted path followed by arguments stays. So do the bare search-path name, the empty text, the
// DWORD and the entry on an unmapped drive.
TEST_F(RunKeyTest, WritingRemovesOnlyEntriesWhoseProgramIsSurelyGone) {
  const std::wstring present = folder.file(L"present.exe");
  ASSERT_TRUE(testutil::WriteFileBytes(present, "MZ"));
  ASSERT_TRUE(registry.WriteString(keyPath, L"Present", L"\"" + present + L"\" /tray"));
  ASSERT_TRUE(registry.WriteString(keyPath, L"GoneQuoted", L"\"" + folder.file(L"gone.exe") + L"\" -min"));
  ASSERT_TRUE(registry.WriteString(keyPath, L"GonePlain", folder.file(L"GONE.EXE")));
  ASSERT_TRUE(registry.WriteString(keyPath, L"GoneWithArguments", folder.file(L"gone.exe") + L" /background"));
  ASSERT_TRUE(registry.WriteString(keyPath, L"SearchPath", L"agent.exe /s"));
  ASSERT_TRUE(registry.WriteString(keyPath, L"Empty", L""));
  ASSERT_TRUE(registry.WriteDWORD(keyPath, L"Number", 1));
  // A program on a drive that is not there now (a removable drive, away).
  const DWORD drives = ::GetLogicalDrives();
  wchar_t absent = 0;
  // The search runs from Y down to D for a letter whose bit is clear in the drive mask; bit 0 is
  // A, so Y tests bit 24.
  for (wchar_t letter = L'Y'; letter >= L'D' && !absent; --letter) {
    if (!(drives & (1u << (letter - L'A')))) absent = letter;
  }
  ASSERT_NE(absent, 0) << "a free drive letter";
  ASSERT_TRUE(registry.WriteString(keyPath, L"AbsentDrive", L"\"" + std::wstring(1, absent) + L":\\Tools\\gone.exe\""));

  RunKey key(keyPath);
  key.Initialize(L"Norvik Suite", LogonCommand(present));
  EXPECT_EQ(Names(), (std::vector<std::wstring>{L"AbsentDrive", L"Empty", L"GoneWithArguments", L"Norvik Suite",
                                                L"Number", L"Present", L"SearchPath"}));
  // LogonCommand quotes the path and appends " -min".
  EXPECT_EQ(Value(L"Norvik Suite"), L"\"" + present + L"\" -min");
  EXPECT_EQ(key.ValueName(), L"Norvik Suite");
  EXPECT_EQ(key.FullName(), keyPath + L"\\Norvik Suite");
}

// The value left by `earlier` survives its destructor and is replaced in place, so exactly one
// name remains and it holds the second command.
TEST_F(RunKeyTest, ASecondStartOverwritesTheOneEntryAndUninitializeRemovesIt) {
  const std::wstring first = folder.file(L"first.exe");
  const std::wstring second = folder.file(L"second copy.exe");
  ASSERT_TRUE(testutil::WriteFileBytes(first, "MZ"));
  ASSERT_TRUE(testutil::WriteFileBytes(second, "MZ"));
  {
    RunKey earlier(keyPath);
    earlier.Initialize(L"Norvik Suite", LogonCommand(first));
  }
  RunKey key(keyPath);
  key.Initialize(L"Norvik Suite", LogonCommand(second));
  EXPECT_EQ(Names(), std::vector<std::wstring>{L"Norvik Suite"});
  EXPECT_EQ(Value(L"Norvik Suite"), L"\"" + second + L"\" -min");

  key.Uninitialize();
  EXPECT_TRUE(Names().empty());
  EXPECT_EQ(key.ValueName(), L"");
  EXPECT_EQ(key.FullName(), L"");
  // An empty value name gives an empty removal option.
  EXPECT_EQ(RunKeyRemovalOption(key.ValueName()), L"");
  // Again, and on a key that never had an entry: nothing happens.
  key.Uninitialize();
  // A fresh RunKey has no name, so Uninitialize touches nothing, even on a key that does not
  // exist.
  RunKey(keyPath + L"\\Missing").Uninitialize();
}

TEST_F(RunKeyTest, AnUnusableNameWritesNothing) {
  // The key's default value, whose name is empty, is set first to show that an empty name never
  // reaches it.
  ASSERT_TRUE(registry.WriteString(keyPath, L"", L"default value of another program"));
  RunKey key(keyPath);
  key.Initialize(L"", LogonCommand(folder.file(L"x.exe")));
  // A name holding a quote is rejected just as the empty name is.
  key.Initialize(L"bad\" /EVIL=\"x", LogonCommand(folder.file(L"x.exe")));
  EXPECT_EQ(key.ValueName(), L"");
  key.Uninitialize();
  EXPECT_EQ(Value(L""), L"default value of another program") << "the key's default value is not ours";
}

}  // namespace
