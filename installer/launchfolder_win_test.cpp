// The launch folder on disk under Wine. Wine does not enforce access lists,
// so the tests read back the list that was set and check it entry by entry.
#include "installer/launchfolder_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/handle.h"
#include "foundation/strings.h"
#include "tests/support/testutil_win.h"

namespace {

std::string Utf8(const std::wstring& text) { return Basalt::WideToUtf8(text); }

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// CreateSymbolicLinkW, which the headers for the stub's oldest system do not
// declare; false when the system has none or refuses.
bool MakeLink(const std::wstring& link, const std::wstring& target, bool folder) {
  using Function = BOOLEAN(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
  const auto make = reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CreateSymbolicLinkW")));
  return make && make(link.c_str(), target.c_str(), folder ? 1 : 0);
}

// The three SIDs of a launch folder's list, in the order they were found.
std::vector<std::wstring> Sids(const FolderSecurity& security) {
  std::vector<std::wstring> sids;
  for (const AceFacts& ace : security.aces) sids.push_back(ace.sid);
  return sids;
}

TEST(LaunchFolderOnDisk, IsMadeWithAProtectedListOfTheUserSystemAndAdministratorsOnly) {
  const std::wstring user = CurrentUserSid();
  ASSERT_EQ(user.rfind(L"S-1-5-", 0), 0u) << Utf8(user);

  // What the stub hands the system, read back through its own accessors.
  const FolderSecurity set = LaunchFolderSecurityFor(user);
  ASSERT_TRUE(set.read);
  EXPECT_TRUE(set.daclPresent);
  EXPECT_TRUE(set.isProtected) << "nothing inherited from the parent";
  EXPECT_EQ(set.ownerSid, user);
  EXPECT_EQ(Sids(set), (std::vector<std::wstring>{user, kSystemSid, kAdministratorsSid}));
  for (const AceFacts& ace : set.aces) {
    SCOPED_TRACE(Utf8(ace.sid));
    EXPECT_EQ(ace.type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(ace.mask, static_cast<uint32_t>(FILE_ALL_ACCESS));
    EXPECT_EQ(ace.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << "passed on, not itself inherited";
  }
  EXPECT_TRUE(IsLaunchFolderSecurity(set, user));

  // What the folder keeps of it (Wine keeps only what Unix permissions can
  // say): no one else is let in, there or in a run folder below.
  testutil::TempFolder temp;
  const std::wstring base = temp.file(L"Launch") + L"\\";
  ASSERT_TRUE(PrepareLaunchFolder(base));
  const FolderSecurity made = ReadFolderSecurity(base);
  EXPECT_TRUE(IsPrivateFolderSecurity(made, user));
  for (const AceFacts& ace : made.aces) EXPECT_NE(ace.sid, L"S-1-1-0") << "everyone is let in";
  EXPECT_TRUE(PrepareLaunchFolder(base)) << "prepared again, the folder there is accepted";

  LaunchFolder launch(base);
  const std::wstring run = launch.RunFolder();
  ASSERT_FALSE(run.empty());
  EXPECT_EQ(run.compare(0, base.size(), base), 0) << Utf8(run);
  EXPECT_TRUE(IsPrivateFolderSecurity(ReadFolderSecurity(run), user));
  EXPECT_EQ(launch.RunFolder(), run) << "one run folder per job";
}

TEST(LaunchFolderOnDisk, AFolderThereThatOthersMayReachIsNotUsed) {
  testutil::TempFolder temp;
  // Made beforehand by someone else: the temporary folder's inherited list.
  const std::wstring planted = temp.file(L"Launch");
  ASSERT_TRUE(::CreateDirectoryW(planted.c_str(), nullptr));
  EXPECT_FALSE(PrepareLaunchFolder(planted));
  LaunchFolder launch(planted);
  EXPECT_TRUE(launch.RunFolder().empty());
  EXPECT_TRUE(launch.CopyIn(temp.file(L"none.exe")).empty());

  // A file where the folder should be.
  const std::wstring file = temp.file(L"File");
  ASSERT_TRUE(testutil::WriteFileBytes(file, "x"));
  EXPECT_FALSE(PrepareLaunchFolder(file));
}

TEST(LaunchFolderOnDisk, ALinkInPlaceOfTheFolderIsNotUsedAndALinkedSourceIsNotCopied) {
  testutil::TempFolder temp;
  testutil::TempFolder elsewhere;
  ASSERT_TRUE(PrepareLaunchFolder(elsewhere.file(L"Launch")));
  ASSERT_TRUE(testutil::WriteFileBytes(elsewhere.file(L"Setup.exe"), "someone else's"));
  const std::wstring folderLink = temp.file(L"Launch");
  const std::wstring fileLink = temp.file(L"Setup.exe");
  if (!MakeLink(folderLink, elsewhere.file(L"Launch"), true) || !MakeLink(fileLink, elsewhere.file(L"Setup.exe"), false)) {
    GTEST_SKIP() << "this system makes no symbolic links (" << ::GetLastError() << ")";
  }
  const DWORD attributes = ::GetFileAttributesW(folderLink.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Wine 8 makes a link that does not show as a reparse point.
    ::RemoveDirectoryW(folderLink.c_str());
    ::DeleteFileW(fileLink.c_str());
    GTEST_SKIP() << "this system's links show no reparse point";
  }
  EXPECT_FALSE(PrepareLaunchFolder(folderLink)) << "a link to a folder that would pass";
  EXPECT_FALSE(CopyRefusingReparsePoints(fileLink, temp.file(L"copy.exe")));
  EXPECT_FALSE(testutil::FileExists(temp.file(L"copy.exe")));
  ::RemoveDirectoryW(folderLink.c_str());
  ::DeleteFileW(fileLink.c_str());
}

TEST(LaunchFolderOnDisk, ACopyHasTheSourcesBytesAndNeverReplacesAFile) {
  testutil::TempFolder temp;
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::wstring source = temp.file(L"Setup.exe");
  ASSERT_TRUE(testutil::WriteFileBytes(source, bytes));
  ASSERT_TRUE(CopyRefusingReparsePoints(source, temp.file(L"copy.exe")));
  EXPECT_TRUE(testutil::ReadFileBytes(temp.file(L"copy.exe")) == bytes);

  ASSERT_TRUE(testutil::WriteFileBytes(temp.file(L"there.exe"), "already there"));
  EXPECT_FALSE(CopyRefusingReparsePoints(source, temp.file(L"there.exe")));
  EXPECT_EQ(testutil::ReadFileBytes(temp.file(L"there.exe")), "already there");
  EXPECT_FALSE(CopyRefusingReparsePoints(temp.file(L"missing.exe"), temp.file(L"copy2.exe")));
  EXPECT_FALSE(testutil::FileExists(temp.file(L"copy2.exe")));

  LaunchFolder launch(temp.file(L"Launch"));
  const std::wstring copy = launch.CopyIn(source);
  EXPECT_EQ(copy, launch.RunFolder() + L"Setup.exe");
  EXPECT_TRUE(testutil::ReadFileBytes(copy) == bytes);
}

TEST(LaunchFolderOnDisk, EarlierRunsAreRemovedUnlessInUseOrNotRunFolders) {
  testutil::TempFolder temp;
  const std::wstring base = temp.file(L"Launch") + L"\\";
  ASSERT_TRUE(PrepareLaunchFolder(base));
  const uint32_t otherProcess = ::GetCurrentProcessId() + 4;
  struct Folder {
    std::wstring name;
    bool inUse;
    bool removed;
  };
  const Folder folders[] = {
      {RunFolderName(otherProcess, 1, 1), false, true},
      {RunFolderName(otherProcess, 2, 2), true, false},          // its installer still runs
      {RunFolderName(::GetCurrentProcessId(), 3, 3), false, false},  // another job of this process
      {L"Keep", false, false},                                    // not the stub's
  };
  std::vector<Basalt::ScopedFileHandle> held;
  for (const Folder& f : folders) {
    const std::wstring folder = base + f.name;
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((folder + L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(testutil::WriteFileBytes(folder + L"\\sub\\data.txt", "x"));
    ASSERT_TRUE(testutil::WriteFileBytes(folder + L"\\Setup.exe", "x"));
    if (f.inUse) {
      held.emplace_back(::CreateFileW((folder + L"\\Setup.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(held.back());
    }
  }
  // The next run's folder is made after the clean-up.
  LaunchFolder launch(base);
  const std::wstring run = launch.RunFolder();
  ASSERT_FALSE(run.empty());
  for (const Folder& f : folders) {
    EXPECT_EQ(IsFolder(base + f.name), !f.removed) << Utf8(f.name);
  }
  EXPECT_TRUE(IsFolder(run));
  held.clear();
}

}  // namespace
