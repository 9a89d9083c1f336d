/*
 * Table-driven checks of the job-name, URI, target-name and destination rules; each failing case
 * prints its input.
 */
#include "downloadmanager/jobrules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Names become a folder and a file name, so separators, a drive prefix, wildcards, control
// characters, a trailing dot or blank and device names all fail, a device name even with an
// extension as in "nul.txt"; exactly kMaxJobNameLength characters passes and one more fails.
TEST(JobRules, JobNamesAreOnePlainFileName) {
  const struct {
    std::wstring name;
    bool valid;
  } cases[] = {
      {L"ProductSetup3.0installer", true},
      {L"Norvik Suite 2 (x86)", true},
      {L"crashresume-123-456", true},
      {L"", false},
      {L"..", false},
      {L".", false},
      {L"a\\b", false},
      {L"a/b", false},
      {L"..\\..\\Windows", false},
      {L"C:job", false},
      {L"job.", false},
      {L"job ", false},
      {L"jo*b", false},
      {L"job?", false},
      {L"line\nbreak", false},
      {L"CON", false},
      {L"nul.txt", false},
      {std::wstring(kMaxJobNameLength, L'j'), true},
      {std::wstring(kMaxJobNameLength + 1, L'j'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidJobName(c.name), c.valid) << c.name;
}

// The scheme matches regardless of case; user information, an empty host, a missing host, a blank,
// tab or newline are refused, and the last case is 12 characters over kMaxUriLength.
TEST(JobRules, OnlyAbsoluteHttpUrisWithAHost) {
  const struct {
    std::wstring uri;
    bool acceptable;
  } cases[] = {
      {L"http://127.0.0.1:8080/gen/10/a.bin", true},
      {L"HTTPS://downloads.example/setup.exe?x=1#y", true},
      {L"http://host", true},
      {L"", false},
      {L"setup.exe", false},
      {L"ftp://host/setup.exe", false},
      {L"file:///C:/Windows/notepad.exe", false},
      {L"http://", false},
      {L"http:///path", false},
      {L"http://:80/path", false},
      {L"http://user:pw@host/path", false},
      {L"http://host/with blank", false},
      {L"http://host/tab\there", false},
      {L"http://host/new\nline", false},
      {L"http://host/" + std::wstring(kMaxUriLength, L'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAcceptableUri(c.uri), c.acceptable) << c.uri;
}

TEST(JobRules, TargetFileNameIsThePlainLastSegment) {
  EXPECT_EQ(TargetFileName(L"http://h/dir/Setup.exe"), L"Setup.exe");
  // The escape "%20" is kept as written, not decoded.
  EXPECT_EQ(TargetFileName(L"http://h/a%20b.msi"), L"a%20b.msi");
  EXPECT_EQ(TargetFileName(L"http://h/dir/"), L"");
  // A query string leaves no plain file name, so the result is empty rather than a name cut at the
  // '?'.
  EXPECT_EQ(TargetFileName(L"http://h/get.php?f=a"), L"");  // '?' is no file name character
  EXPECT_EQ(TargetFileName(L"http://h/.."), L"");
  EXPECT_EQ(TargetFileName(L"http://h/con"), L"");
  // Backslashes make the segment no plain file name, so nothing is returned rather than a path
  // that climbs out of the job's folder.
  EXPECT_EQ(TargetFileName(L"http://h/a\\..\\..\\b.exe"), L"");
}

// A path must lie strictly below a root: the root itself, a sibling that only shares its prefix, a
// "..", a stream suffix, a relative path, a path without a drive and the "\\?\" form all fail,
// while case and forward slashes do not matter.
TEST(JobRules, DestinationsStayInsideTheFolders) {
  // One root ends in a backslash and one does not; both are matched as whole folders.
  const std::vector<std::wstring> roots = {L"C:\\ProgramData\\Norvik\\DownloadManager\\", L"C:\\Temp"};
  const struct {
    std::wstring path;
    bool allowed;
  } cases[] = {
      {L"C:\\ProgramData\\Norvik\\DownloadManager\\Product3.0\\Setup.exe", true},
      {L"c:/programdata/norvik/downloadmanager/job/a.bin", true},
      {L"C:\\Temp\\Setup.exe", true},
      {L"C:\\ProgramData\\Norvik\\DownloadManager", false},
      {L"C:\\ProgramData\\Norvik\\DownloadManager\\..\\..\\evil.exe", false},
      {L"C:\\ProgramData\\Norvik\\DownloadManagerX\\a.exe", false},
      {L"C:\\Windows\\System32\\a.dll", false},
      {L"Setup.exe", false},
      {L"\\ProgramData\\Norvik\\DownloadManager\\a.exe", false},
      {L"C:\\ProgramData\\Norvik\\DownloadManager\\a.exe:stream", false},
      {L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManager\\a.exe", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedDestination(c.path, roots), c.allowed) << c.path;
}

}  // namespace
