// The end-to-end tests' harness: one product of the test's own, stamped into
// the built DownloadStub.exe, started as a user (or the logon Run key) would
// start it, and watched and driven from outside the process: its windows
// found by process, their texts read, their buttons pressed with messages.
// Its installer and update answer are served by the local test server, whose
// request and ping logs tell what the program asked for.
//
// Every file, folder and registry value the program or the test makes for
// the product is removed when the StubProduct goes, and a program still
// running then is ended.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/language.h"
#include "foundation/handle.h"
#include "foundation/win.h"
#include "tests/e2e/dialogs_win.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"

namespace e2e {

// Generous bounds for what a loaded machine under Wine may take; a test that
// reaches one has failed, whatever the reason.
constexpr DWORD kWindowWaitMs = 60000;
constexpr DWORD kExitWaitMs = 120000;

// What the stamped product manifest says.
struct ProductSettings {
  std::wstring name;
  std::wstring releaseType = L"Online";
  std::wstring majorRevision = L"3.0";
  std::wstring revision = L"3.0.0.100";
  std::wstring installerUrl;
  std::vector<std::wstring> options = {L"/S", L"/LANG=en"};
  std::wstring pingUrl;
  std::wstring smartUpdateUrl;         // none when empty
  std::wstring retailInstaller;        // "RetailCDInstallerExe"; none when empty
  std::wstring handlerUrl;             // the install handler library's file list; none when empty
  // Further settings, each a top-level element (name, text), in order.
  std::vector<std::pair<std::wstring, std::wstring>> extraSettings;
  // Not in the manifest: the product folder the program makes for it (in
  // the engine's folder, named after the product), ending in a backslash.
  std::wstring destPath;
  int minMajorOS = -1, minMinorOS = -1, minServicePack = -1;  // -1: absent
};

// The manifest's file: UTF-8, its first line the XML declaration.
std::string ManifestXml(const ProductSettings& settings);

class StubProduct {
 public:
  // A product named after the running test (plus `nameSuffix`), unique on
  // the machine, with a private folder and a folder on the test server.
  explicit StubProduct(const std::wstring& nameSuffix = L"");
  ~StubProduct();
  StubProduct(const StubProduct&) = delete;
  StubProduct& operator=(const StubProduct&) = delete;

  // What Stamp puts into the program. It starts out as an online product
  // whose pings go to the test server.
  ProductSettings& manifest() { return settings_; }
  const std::wstring& name() const { return settings_.name; }

  // --- The test server ---
  // Copies `file` into this product's folder on the server as `name`; its
  // path there ("/<folder>/<name>").
  std::wstring Serve(const std::wstring& file, const std::wstring& name);
  // The update server's answer, served as `name`; its path there.
  std::wstring ServeUpdateAnswer(const std::wstring& name, const std::wstring& version,
                                 const std::wstring& releaseDate, const std::wstring& downloadUrl);
  std::wstring Url(const std::wstring& path) const { return testutil::TestServer::Get().url(path); }
  // The same path over https when `secure`: nginx with the valid certificate
  // in front of the test server (tests/realservers).
  std::wstring Url(const std::wstring& path, bool secure) const;
  // A name for a `hold=` fault, unique to this product.
  std::wstring HoldName(const std::wstring& what) const { return token_ + L"-" + what; }
  // Lets answers held by `hold=name` go on, now and later.
  void ReleaseHold(const std::wstring& name) const;
  // The status pings this product sent, in arrival order, once there are
  // `atLeast` of them (or after the server log's wait).
  std::vector<testutil::LoggedPing> Pings(size_t atLeast = 1) const;
  // Their states ("status" parameters), in arrival order.
  std::vector<std::string> PingStates(size_t atLeast = 1) const;
  // The requests the server answered for `path`; the body bytes it sent.
  std::vector<testutil::LoggedRequest> Requests(const std::wstring& path, size_t atLeast = 1) const;
  // How many requests the server answered whose path (with its query)
  // begins with `prefix`; read as the log stands.
  size_t CountRequestsStartingWith(const std::wstring& prefix) const;
  static int64_t BytesSent(const std::vector<testutil::LoggedRequest>& requests);

  // --- The program ---
  // Writes the manifest and stamps the built stub with DSStamp into the
  // private folder, with DSStamp's `options` before its files. Empty on
  // success, else what went wrong.
  std::wstring Stamp(const std::vector<std::wstring>& options = {});
  const std::wstring& exePath() const { return exePath_; }
  const std::wstring& exeFolder() const { return folder_.path(); }
  // Copies `file` beside the stamped program as `name`; its path.
  std::wstring PlaceBesideProgram(const std::wstring& file, const std::wstring& name) const;
  // Starts the stamped program with `arguments` ("-min", or nothing).
  bool Start(const std::wstring& arguments = L"");
  // Starts a whole command line: the one the logon Run key would run.
  bool StartCommand(const std::wstring& commandLine);
  bool Running() const;
  // Waits for the program to end (pumping nothing: it never sends to us);
  // its exit code, or kStillRunning when it did not end in time.
  static constexpr int kStillRunning = 0x7FFFFFFF;
  int WaitForExit(DWORD timeoutMs = kExitWaitMs);
  // Ends the program at once, as a crash or a power cut would.
  void Kill();
  DWORD processId() const { return processId_; }

  // --- Its windows ---
  // The visible or hidden top-level dialogs of the program (class #32770).
  std::vector<HWND> Dialogs() const;
  // The one the program marks as its main window, or null.
  HWND MarkedMainWindow() const;
  // The program's dialog that has a control `id` (the main dialog: the
  // progress bar; the update dialog: its Download button), or null.
  HWND DialogWithControl(int id) const;
  // A message box of the program (its text control, id 0xFFFF), or null.
  HWND MessageBox() const;
  // Watches the program until it ends, answering each box it shows with OK;
  // the texts of the boxes, in order.
  std::vector<std::wstring> AnswerBoxesUntilExit() const;
  // Polls `find` until it answers a window, the program ends or the time is
  // up; the window or null.
  HWND WaitForWindow(const std::function<HWND()>& find, DWORD timeoutMs = kWindowWaitMs) const;
  // Polls `done` until true or the time is up (also if the program ends).
  static bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs = kWindowWaitMs);

  // --- What it left on the machine ---
  const std::wstring& destPath() const { return settings_.destPath; }
  // The lines a test installer at `installer` recorded of its command lines.
  // The stub starts a copy of its installer from a folder of its own, so
  // while a product exists the test installers record into its private
  // record folder, by their file name, wherever they were started from.
  static std::vector<std::wstring> InstallerRecord(const std::wstring& installer);
  // The same once there is one (a launched installer records as it starts),
  // or empty when none came in time.
  static std::vector<std::wstring> AwaitInstallerRecord(const std::wstring& installer);
  // True while a process runs from `path` (a launched installer not yet done).
  static bool ProcessRunsFrom(const std::wstring& path);
  // This product's logon entry in the current user's Run key, or empty.
  std::wstring RunKeyCommand() const;
  bool HasRunKeyEntry() const;
  // The engine's state files of this product's downloads.
  std::vector<std::wstring> StateFiles() const;
  // The program's copy on the user's desktop, which the Run key names.
  std::wstring DesktopCopy() const;

  // --- Its texts ---
  // Language string `id` as the program shows it on this machine: from the
  // stamped program's language manifest, in the language it picks, each
  // "%s" filled in turn from `args`, "#br#" as a line break ("\n").
  std::wstring String(int32_t id, const std::vector<std::wstring>& args = {}) const;

 private:
  void LoadStrings() const;

  std::wstring token_;       // unique on the machine; names folders and holds
  testutil::TempFolder folder_;  // the stamped program and the manifest
  std::wstring servedFolder_;    // in the test server's root
  ProductSettings settings_;
  std::wstring exePath_;
  Basalt::ScopedHandle process_;
  DWORD processId_ = 0;
  mutable bool stringsLoaded_ = false;
  mutable LanguageManifest strings_;
};

bool EndsWith(const std::wstring& text, const std::wstring& end);

// Line breaks as "\n", whichever form a window keeps them in.
std::wstring PlainLineBreaks(std::wstring text);

}  // namespace e2e
