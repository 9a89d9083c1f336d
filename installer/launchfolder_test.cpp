/*
 * Tests the pure launch-folder helpers: the folder path, the exact shape of run-folder names, and
 * both security judges. Each security test starts from a known FolderSecurity and applies one
 * change per table row, then expects a verdict. The row's text is streamed into the failure
 * message, so a failing row names itself.
 */
#include "installer/launchfolder.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

// The maker's folder, then DownloadStub\Launch\, is appended after the base. The second case shows
// that a base already ending in a backslash does not get a doubled one.
TEST(LaunchFolder, LiesInTheMakersFolderOfLocalAppData) {
  EXPECT_EQ(LaunchFolderIn(L"C:\\Users\\ann\\AppData\\Local"),
            L"C:\\Users\\ann\\AppData\\Local\\Norvik\\DownloadStub\\Launch\\");
  EXPECT_EQ(LaunchFolderIn(L"D:\\Local\\"), L"D:\\Local\\Norvik\\DownloadStub\\Launch\\");
}

TEST(LaunchFolder, OnlyNamesOfRunFoldersCountAsRunFolders) {
  // Traced by hand: pid 0x1a2b becomes "00001a2b", the stamp's halves become "01234567" and
  // "89abcdef", and serial 7 becomes "00000007".
  const std::wstring made = RunFolderName(0x1a2b, 0x0123456789abcdefull, 7);
  EXPECT_EQ(made, L"run-00001a2b-0123456789abcdef-00000007");
  EXPECT_TRUE(IsRunFolderName(made));
  // The largest values still fit 8, 16 and 8 digits, so no group ever grows past its width.
  EXPECT_TRUE(IsRunFolderName(RunFolderName(0xffffffffu, ~0ull, 0xffffffffu)));
  // Two names that differ only in their serial still differ.
  EXPECT_NE(RunFolderName(1, 2, 3), RunFolderName(1, 2, 4));
  // Anything else in the folder is not the stub's to remove.
  for (const wchar_t* name : {L"", L"run-", L"Run-00001a2b-0123456789abcdef-00000007",
                              L"run-00001a2b-0123456789abcdef-0000000", L"run-00001a2b-0123456789abcdef-000000077",
                              L"run-00001A2B-0123456789abcdef-00000007", L"run-00001a2b_0123456789abcdef-00000007",
                              L"run-00001a2b-0123456789abcdef-00000007\\..", L"..", L"Setup.exe"}) {
    // The wide name is narrowed one character at a time for the failure message; this works for
    // the ASCII names used here.
    EXPECT_FALSE(IsRunFolderName(name)) << std::string(name, name + std::wcslen(name));
  }
}

constexpr const wchar_t kUser[] = L"S-1-5-21-1-2-3-1001";

// The entry the stub writes: allowing, inherited by files and subfolders, full control.
AceFacts Full(const std::wstring& sid) { return AceFacts{kAccessAllowedAce, kInheritToAll, kFullControl, sid}; }

// The security the stub sets on a folder, owned by the user; every row below changes one thing in
// it.
FolderSecurity Ours() {
  FolderSecurity security;
  security.read = true;
  security.daclPresent = true;
  security.isProtected = true;
  security.ownerSid = kUser;
  security.aces = {Full(kUser), Full(kSystemSid), Full(kAdministratorsSid)};
  return security;
}

// Covers the strict judge. Entry order and an owner of SYSTEM or Administrators are accepted. Any
// missing, extra, duplicated, weakened, denying, inherited or SID-less entry is refused.
TEST(LaunchFolder, OnlyTheProtectedListOfUserSystemAndAdministratorsIsOurs) {
  struct Case {
    const char* what;
    void (*change)(FolderSecurity&);
    bool ours;
  };
  const Case cases[] = {
      {"as set", [](FolderSecurity&) {}, true},
      {"entries in another order",
       [](FolderSecurity& s) { s.aces = {Full(kAdministratorsSid), Full(kUser), Full(kSystemSid)}; }, true},
      {"owned by Administrators", [](FolderSecurity& s) { s.ownerSid = kAdministratorsSid; }, true},
      {"owned by SYSTEM", [](FolderSecurity& s) { s.ownerSid = kSystemSid; }, true},
      {"unreadable", [](FolderSecurity& s) { s.read = false; }, false},
      {"no list: everyone may do anything", [](FolderSecurity& s) { s.daclPresent = false; }, false},
      {"inherits from its parent", [](FolderSecurity& s) { s.isProtected = false; }, false},
      {"owned by another user", [](FolderSecurity& s) { s.ownerSid = L"S-1-5-21-1-2-3-1002"; }, false},
      {"another user granted", [](FolderSecurity& s) { s.aces.push_back(Full(L"S-1-5-21-1-2-3-1002")); }, false},
      {"authenticated users granted", [](FolderSecurity& s) { s.aces[2] = Full(L"S-1-5-11"); }, false},
      {"everyone granted", [](FolderSecurity& s) { s.aces.push_back(Full(L"S-1-1-0")); }, false},
      {"the user twice, no administrators", [](FolderSecurity& s) { s.aces[2] = Full(kUser); }, false},
      {"SYSTEM missing", [](FolderSecurity& s) { s.aces.erase(s.aces.begin() + 1); }, false},
      {"a denying entry", [](FolderSecurity& s) { s.aces[1].type = 1; }, false},
      {"less than full control", [](FolderSecurity& s) { s.aces[0].mask = 0x001200A9; }, false},
      {"not passed to files", [](FolderSecurity& s) { s.aces[0].flags = 0x02; }, false},
      {"an inherited entry", [](FolderSecurity& s) { s.aces[0].flags |= kInheritedAce; }, false},
      {"an entry naming no SID", [](FolderSecurity& s) { s.aces[0].sid.clear(); }, false},
  };
  // Each row starts from a fresh copy of Ours, so changes never pile up across rows.
  for (const Case& c : cases) {
    FolderSecurity security = Ours();
    c.change(security);
    EXPECT_EQ(IsLaunchFolderSecurity(security, kUser), c.ours) << c.what;
  }
  // An empty user SID is refused even when the list is right.
  EXPECT_FALSE(IsLaunchFolderSecurity(Ours(), L"")) << "no user known";
  // For another user's SID, the kUser entry and the owner no longer match.
  EXPECT_FALSE(IsLaunchFolderSecurity(Ours(), L"S-1-5-21-1-2-3-1002")) << "another user's folder";
}

TEST(LaunchFolder, AFolderThereIsUsedOnlyWhenNoOneElseIsLetIn) {
  // What Wine reads back for a folder the stub made: the owner and SYSTEM.
  FolderSecurity kept;
  // A readable list that is present but not protected, with only SYSTEM and the user, as the
  // looser judge must accept.
  kept.read = true;
  kept.daclPresent = true;
  kept.ownerSid = kUser;
  kept.aces = {Full(kSystemSid), Full(kUser)};
  struct Case {
    const char* what;
    void (*change)(FolderSecurity&);
    bool used;
  };
  // The rows show that a denying entry for everyone still passes, since it only takes access away.
  // An allowing entry for anyone else, even read-only, fails, and so does an entry of another
  // type.
  const Case cases[] = {
      {"the owner and SYSTEM, not protected", [](FolderSecurity&) {}, true},
      {"as the stub sets it", [](FolderSecurity& s) { s = Ours(); }, true},
      {"a denying entry for everyone", [](FolderSecurity& s) { s.aces.push_back({kAccessDeniedAce, 0, kFullControl, L"S-1-1-0"}); }, true},
      {"everyone may read", [](FolderSecurity& s) { s.aces.push_back({kAccessAllowedAce, 3, 0x001200A9, L"S-1-1-0"}); }, false},
      {"authenticated users granted", [](FolderSecurity& s) { s.aces.push_back(Full(L"S-1-5-11")); }, false},
      {"another user granted", [](FolderSecurity& s) { s.aces.push_back(Full(L"S-1-5-21-1-2-3-1002")); }, false},
      {"an entry of another kind", [](FolderSecurity& s) { s.aces.push_back({0x05, 0, kFullControl, L""}); }, false},
      {"the user may only read", [](FolderSecurity& s) { s.aces[1].mask = 0x001200A9; }, false},
      {"owned by another user", [](FolderSecurity& s) { s.ownerSid = L"S-1-5-21-1-2-3-1002"; }, false},
      {"no list", [](FolderSecurity& s) { s.daclPresent = false; }, false},
      {"unreadable", [](FolderSecurity& s) { s.read = false; }, false},
  };
  // Each row again starts from a fresh copy of `kept`.
  for (const Case& c : cases) {
    FolderSecurity security = kept;
    c.change(security);
    EXPECT_EQ(IsPrivateFolderSecurity(security, kUser), c.used) << c.what;
  }
  // The user entry is then someone else's, and the owner no longer matches either.
  EXPECT_FALSE(IsPrivateFolderSecurity(kept, L"S-1-5-21-1-2-3-1002")) << "another user's folder";
}

}  // namespace
