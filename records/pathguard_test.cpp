/*
 * Table-driven checks of the pure guard rules, needing no files. They cover final-path conversion,
 * the folders between a root and a path, and the verdict for each combination of facts.
 */
#include "records/pathguard.h"

#include <gtest/gtest.h>

namespace {

TEST(PathGuard, PlainFinalPath) {
  const struct {
    const wchar_t* finalPath;
    const wchar_t* plain;  // empty: not a usable path
  } cases[] = {
      {L"\\\\?\\C:\\ProgramData\\Norvik\\x.exe", L"C:\\ProgramData\\Norvik\\x.exe"},
      {L"\\\\?\\Z:\\tmp\\outside\\victim.txt", L"Z:\\tmp\\outside\\victim.txt"},
      {L"\\\\?\\UNC\\server\\share\\dir\\x", L"\\\\server\\share\\dir\\x"},
      {L"\\\\?\\Volume{0b1c2d3e-0000-0000-0000-100000000000}\\x", L""},
      {L"\\\\?\\C:", L""},
      {L"C:\\plain\\x", L""},  // not what the call gives: never trusted
      {L"\\Device\\HarddiskVolume1\\x", L""},
      {L"\\\\?\\C:\\a\\..\\..\\x", L""},
      {L"", L""},
  };
  // The final path is printed with each failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(PlainFinalPath(c.finalPath), c.plain) << c.finalPath;
}

TEST(PathGuard, FoldersBetween) {
  using Folders = std::vector<std::wstring>;
  // The folders keep the root as written ("C:\E") and add the segments in normalised lower case.
  // The file itself is not listed.
  EXPECT_EQ(FoldersBetween(L"C:\\E\\", L"C:\\E\\P\\Q\\setup.exe"), (Folders{L"C:\\E\\p", L"C:\\E\\p\\q"}));
  // A root without a trailing backslash, forward slashes and a doubled separator give the same
  // folders.
  EXPECT_EQ(FoldersBetween(L"C:\\E", L"C:/E//P/setup.exe"), (Folders{L"C:\\E\\p"}));
  // A file directly in the root has no folders between.
  EXPECT_EQ(FoldersBetween(L"C:\\E\\", L"C:\\E\\x.dat"), Folders{});
  EXPECT_EQ(FoldersBetween(L"C:\\E\\", L"C:\\Elsewhere\\p\\x"), Folders{}) << "not inside";
  // ".." that climbs out is refused rather than resolved.
  EXPECT_EQ(FoldersBetween(L"C:\\E\\", L"C:\\E\\p\\..\\..\\x"), Folders{}) << "a climbing path is no path";
}

TEST(PathGuard, Verdicts) {
  // One drive root and one UNC root, both without a trailing backslash.
  const std::vector<std::wstring> roots = {L"C:\\ProgramData\\Norvik\\DownloadManager", L"\\\\srv\\sh\\eng"};
  const struct {
    const char* what;
    GuardFacts facts;
    GuardVerdict verdict;
  } cases[] = {
      {"plain file inside", {false, false, false, L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManager\\P\\s.exe"},
       GuardVerdict::kAllowed},
      {"inside a UNC root", {false, false, false, L"\\\\?\\UNC\\srv\\sh\\eng\\x"}, GuardVerdict::kAllowed},
      {"the file is a link", {true, false, false, L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManager\\l"},
       GuardVerdict::kReparsePoint},
      {"a junction on the way", {false, false, true, L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManager\\j\\x"},
       GuardVerdict::kReparseOnTheWay},
      {"a folder", {false, true, false, L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManager\\P"},
       GuardVerdict::kDirectory},
      {"resolves to another user's file", {false, false, false, L"\\\\?\\C:\\Users\\victim\\secret.doc"},
       GuardVerdict::kResolvesOutside},
      {"resolves to the root itself", {false, false, false, L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManager"},
       GuardVerdict::kResolvesOutside},
      {"a sibling folder sharing the prefix",
       {false, false, false, L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManagerX\\x"}, GuardVerdict::kResolvesOutside},
      {"no final path", {false, false, false, L""}, GuardVerdict::kUnresolved},
      {"a volume name", {false, false, false, L"\\\\?\\Volume{1}\\x"}, GuardVerdict::kUnresolved},
  };
  // Every case must reach its verdict, and every verdict used must have its own log text rather
  // than the fallback.
  for (const auto& c : cases) {
    EXPECT_EQ(JudgeGuardFacts(c.facts, roots), c.verdict) << c.what;
    EXPECT_NE(std::wstring(GuardVerdictText(c.verdict)), L"?") << c.what;
  }
  // With an empty root list, even a plain file resolves outside.
  EXPECT_EQ(JudgeGuardFacts({false, false, false, L"\\\\?\\C:\\x\\y"}, {}), GuardVerdict::kResolvesOutside)
      << "no roots, nothing is inside";
}

}  // namespace
