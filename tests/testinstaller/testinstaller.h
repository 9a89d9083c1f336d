// The test installer (TestInstaller.exe), a stand-in for a product's
// installer: started with any command line, it appends that command line as
// one line to the file beside itself named <its own path><kRecordSuffix>,
// removes the current user's Run-key value named by /REMOVERUNKEY="<name>"
// (as a product installer is expected to) and exits with 0.
//
// When the environment variable kJournalVariable names a file (a test sets it
// before it starts the program that launches the installer), it also appends
// one line there: the SHA-256 of its own file (lower-case hex), "|", its own
// path, "|", its command line. The hash tells which file ran wherever it was
// launched from.
#pragma once

namespace testinstaller {

constexpr const wchar_t kRecordSuffix[] = L".cmdline.txt";
// When this environment variable names a folder, the record is written there
// instead (<folder>\<its own file name><kRecordSuffix>): the stub starts a
// copy from a run folder of its own, which a test does not know beforehand.
constexpr const wchar_t kRecordFolderVariable[] = L"DS_TEST_INSTALLER_RECORD_FOLDER";
// The option, compared without regard to case; its value may be quoted.
constexpr const wchar_t kRemoveRunKeyOption[] = L"/REMOVERUNKEY=";
// Under HKEY_CURRENT_USER; the product installer's own idea of the Run key.
constexpr const wchar_t kRunKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

constexpr const wchar_t kFileName[] = L"TestInstaller.exe";

constexpr const wchar_t kJournalVariable[] = L"DS_TEST_INSTALLER_JOURNAL";

}  // namespace testinstaller
