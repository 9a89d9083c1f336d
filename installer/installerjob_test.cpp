// The installer workflow end to end under Wine: manifests pointing at the
// local test server, the signed, unsigned and changed test installers and
// install-handler libraries (tests/artifacts), the real download manager and
// range engine, and the application played by a recorder.
#include "installer/installerjob.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <cstdio>
#include <string>
#include <vector>

#include "downloadmanager/downloadmanager.h"
#include "downloadmanager/downloadmanagerapi.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/strings.h"
#include "httpclient/httpclient.h"
#include "installer/installerjobrules.h"
#include "installer/launchfolder.h"
#include "installer/sha256.h"
#include "installer/statusping.h"
#include "installer/trustcheck_win.h"
#include "installer/workflowtest_win.h"
#include "records/dmerror.h"
#include "tests/handlerdll/testinstallhandler.h"
#include "tests/support/recordingwindow_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testserver_win.h"

namespace {

using testutil::LoggedPing;
using testutil::TestServer;
using workflowtest::ManifestOptions;
using workflowtest::RecordingDisplay;
using workflowtest::RecordingStatus;
using workflowtest::WaitFor;
using workflowtest::Workflow;
using States = std::vector<std::string>;

std::string Utf8(const std::wstring& text) { return Basalt::WideToUtf8(text); }

class WorkflowTest : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test waits on a server that
  // is not there.
  void SetUp() override { ASSERT_TRUE(TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)"; }

  // Runs the workflow to its FinishInstall, then ends it as the program's
  // end does; the milestone pings are waited for before.
  static void RunToEnd(Workflow& flow, RecordingStatus& status, size_t pings, IDisplay* display = nullptr) {
    // `display` stays null unless a test brings a recorder, as the install-handler tests do.
    flow.Start(status, display);
    // ASSERT returns only from this helper, so the caller goes on after a workflow that did not
    // finish.
    ASSERT_TRUE(status.WaitForFinish()) << "the workflow did not end";
    // Stop finalises the job, which gives queued pings only 5 s before the ping pool shuts down,
    // so the expected count is awaited first.
    flow.PingStates(pings);
    flow.Stop();
  }

  // Starts a workflow whose installer comes slowly (`faults`) and waits
  // until its first bytes have arrived.
  static void StartSlowDownload(Workflow& flow, RecordingStatus& status, const wchar_t* faults) {
    ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe", faults)}));
    flow.Start(status);
    // `second` is the bytes received so far and `first` is the total, as the byte checks below
    // show. A nonzero `second` means the slow download is under way.
    ASSERT_TRUE(WaitFor([&] {
      const auto bytes = status.Of("bytes");
      return !bytes.empty() && bytes.back().second > 0;
    }));
  }

  // The parameters the started installer got: its record without the
  // program's own name (however the shell wrote it) and the line's end.
  static std::string Parameters(Workflow& flow, const std::string& record) {
    const std::string exe = Utf8(flow.manifest().GetSetting(L"InstallerExe"));
    const size_t at = record.find(exe);
    // A record without the program's name comes back whole in angle brackets, so a failed
    // comparison shows what was recorded.
    if (at == std::string::npos || record.empty()) return "<" + record + ">";
    size_t from = at + exe.size();
    // With record `"X\run-1\Setup.exe" /S\n` and exe `Setup.exe`, `from` first points at the
    // closing quote, and skipping it leaves " /S" once the final character is cut.
    if (from < record.size() && record[from] == '"') ++from;
    return record.substr(from, record.size() - from - 1);
  }

  // The window the workflow hands to the install-handler library.
  testutil::RecordingWindow window;
};

TEST_F(WorkflowTest, ASignedInstallerIsDownloadedWholeStartedWithItsOptionsAndReported) {
  Workflow flow;
  ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
  RecordingStatus status;
  // The two pings are status 1 at the start and 3 once the installer started.
  RunToEnd(flow, status, 2);
  flow.DumpTraceOnFailure();

  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
  const std::string expected = testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe"));
  EXPECT_EQ(testutil::ReadFileBytes(flow.InstallerPath()), expected) << "byte-identical";

  const std::string record = flow.WaitForRecord();
  // The recorded command line, with the program's path stripped, must carry exactly the silent
  // switch, the language and the name of the logon entry to remove.
  EXPECT_EQ(Parameters(flow, record), " /S /lang=en /REMOVERUNKEY=\"" + Utf8(flow.runValueName()) + "\"");
  // What started is the copy in a run folder of the launch folder, never
  // the file in the shared product folder.
  const std::string launched = Utf8(flow.LaunchFolderPath());
  // The launch folder path followed by "run-" appears in the record only when the started copy
  // came from a run folder.
  EXPECT_NE(record.find(launched + "run-"), std::string::npos) << record;
  EXPECT_EQ(record.find(Utf8(flow.InstallerPath())), std::string::npos) << record;
  // The installer runs on its own after the workflow ends, so the entry's removal is polled for
  // and not checked once.
  EXPECT_TRUE(WaitFor([&] { return !flow.RunValueExists(); })) << "the installer removes the logon entry";

  const std::vector<LoggedPing> pings = flow.Pings(2);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].param("status"), "1");
  EXPECT_EQ(pings[1].param("status"), "3");
  for (const LoggedPing& ping : pings) {
    EXPECT_EQ(ping.param("module"), "9100");
    EXPECT_EQ(ping.param("version"), "1.0.0.7");
    EXPECT_EQ(ping.param("partnerid"), "100");
    EXPECT_EQ(ping.param("dm_version"), "3.1.4.15");
    // t2 must be PingTimeCheck of t1, so each ping carries a check value that matches its own time
    // field.
    EXPECT_EQ(ping.param("t2"), std::to_string(PingTimeCheck(std::stoll(ping.param("t1")))));
    EXPECT_EQ(ping.param("clientid"), Utf8(flow.StoredClientId()));
  }

  // What the window was shown: the range, the phases' texts, a bar that
  // reached 100 % during the download, the final byte count.
  const auto range = status.Of("range");
  ASSERT_EQ(range.size(), 1u);
  // The bar's range is set once, to 100, so the steps below count in percent.
  EXPECT_EQ(range[0].control, 1022u);
  EXPECT_EQ(range[0].first, 100u);
  std::vector<std::wstring> texts;
  for (const auto& call : status.Of("text")) texts.push_back(call.text);
  // The recorder writes each language string as "S" plus its id, followed by the product's name.
  // Only the two phase texts of a plain run appear, in order.
  EXPECT_EQ(texts, (std::vector<std::wstring>{L"S139 " + flow.productName(), L"S146 " + flow.productName()}));
  uint32_t bar = 0, highest = 0;
  // The bar's position is rebuilt from the calls: a reset returns it to 0 and each step adds its
  // amount. Steps of 30, 40 and 30 after a reset reach 100, and that is the highest value
  // expected.
  for (const auto& call : status.Calls()) {
    if (call.what == "reset") bar = 0;
    if (call.what == "step") bar += static_cast<uint32_t>(call.first);
    highest = std::max(highest, bar);
  }
  EXPECT_EQ(highest, 100u);
  const auto bytes = status.Of("bytes");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.back().control, 1023u);
  // The last byte report shows the whole file both as total and as received.
  EXPECT_EQ(bytes.back().first, expected.size());
  EXPECT_EQ(bytes.back().second, expected.size());
  EXPECT_TRUE(status.Of("error").empty());
}

TEST_F(WorkflowTest, TheNextRunFindsTheInstallerDownloadedAndKeepsTheClientId) {
  Workflow flow;
  ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
  RecordingStatus first;
  RunToEnd(flow, first, 2);
  const std::string clientId = Utf8(flow.StoredClientId());
  // The stored client id must exist after the first run and have 36 characters.
  ASSERT_EQ(clientId.size(), 36u);
  ASSERT_FALSE(flow.WaitForRecord().empty());

  RecordingStatus second;
  // The ping log keeps the first run's two pings, so four are awaited in all.
  RunToEnd(flow, second, 4);
  flow.DumpTraceOnFailure();
  EXPECT_EQ(second.Finishes(), std::vector<int32_t>{0});
  EXPECT_TRUE(WaitFor([&] {
    const std::string record = testutil::ReadFileBytes(flow.InstallerRecord());
    // The installer writes one line to its record per start, so two lines prove the second run
    // started it again.
    return std::count(record.begin(), record.end(), '\n') == 2;
  })) << "started again";
  const std::vector<LoggedPing> pings = flow.Pings(4);
  ASSERT_EQ(pings.size(), 4u);
  // The client id is read from storage and not made anew, so every ping of both runs carries it.
  for (const LoggedPing& ping : pings) EXPECT_EQ(ping.param("clientid"), clientId);
}

// The signature table: only an intact signature starts the installer.
TEST_F(WorkflowTest, AnUnsignedOrChangedInstallerIsDeletedNeverStartedAndReportedAsFailed) {
  // Two kinds of bad signature, one with none and one with bytes changed after signing, must lead
  // to the same refusal.
  for (const wchar_t* artifact : {L"TestInstaller-unsigned.exe", L"TestInstaller-tampered.exe"}) {
    SCOPED_TRACE(testing::Message() << Utf8(artifact));
    Workflow flow;
    ASSERT_TRUE(flow.LoadManifest({flow.Publish(artifact)}));
    RecordingStatus status;
    RunToEnd(flow, status, 2);
    flow.DumpTraceOnFailure();

    EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
    // The refused file is removed from the product folder, so the next start downloads it again.
    EXPECT_FALSE(testutil::FileExists(flow.InstallerPath())) << "deleted, so the next start fetches it again";
    EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord())) << "never started";
    // Status 6 replaces 3 when the installer is refused.
    EXPECT_EQ(flow.PingStates(2), (States{"1", "6"}));
    // The logon entry is removed only by a started installer, so it stays.
    EXPECT_TRUE(flow.RunValueExists()) << "the next logon tries again";
    ASSERT_EQ(status.Of("error").size(), 1u) << "the user is told";
    EXPECT_EQ(status.Of("error")[0].first, 147u) << "the corrupt-setup text";
    // Exactly one trace line names the refused path, so the refusal happens once per run.
    EXPECT_EQ(flow.trace().CountLinesContaining(flow.InstallerPath() + L" - BAD SIGNATURE FOUND"), 1u);
  }
}

TEST_F(WorkflowTest, ASignedFileThatIsNoProgramIsDeletedWhenTheShellRefusesIt) {
  Workflow flow;
  // A signed library served as the installer: it passes the check, but the
  // shell cannot start it.
  ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstallHandler.dll", L"", L"Setup.exe")}));
  RecordingStatus status;
  RunToEnd(flow, status, 2);
  flow.DumpTraceOnFailure();
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
  EXPECT_EQ(flow.PingStates(2), (States{"1", "6"}));
  // The signature check passes, so the deletion here comes from the failed start and not from the
  // check.
  EXPECT_EQ(flow.trace().CountLinesContaining(flow.InstallerPath() + L" - BAD FILE FOUND - DELETING"), 1u);
  EXPECT_FALSE(testutil::FileExists(flow.InstallerPath()));
  ASSERT_EQ(status.Of("error").size(), 1u) << "the user is told";
  EXPECT_EQ(status.Of("error")[0].first, 147u);
}

TEST_F(WorkflowTest, AnInstallerThatDiffersFromTheManifestsHashIsRefused) {
  const std::string bytes = testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe"));
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const std::wstring right = Sha256::Hex(hash.Final());
  std::wstring wrong = right;
  // One hex digit is changed: a '0' becomes '1' and any other digit becomes '0', so `wrong` always
  // differs from `right`.
  wrong[10] = wrong[10] == L'0' ? L'1' : L'0';
  struct Case {
    std::wstring hash;
    bool started;
  };
  // The same hash with spaces before it and a newline after it is still accepted. A changed hash
  // or text that is no hash refuses the installer.
  for (const Case& c : {Case{right, true}, Case{L"  " + right + L"\n", true}, Case{wrong, false},
                        Case{L"not a hash", false}}) {
    SCOPED_TRACE(testing::Message() << Utf8(c.hash));
    Workflow flow;
    ManifestOptions options(flow.Publish(L"TestInstaller.exe"));
    options.extra[kInstallerHashSetting] = c.hash;
    ASSERT_TRUE(flow.LoadManifest(options));
    RecordingStatus status;
    RunToEnd(flow, status, 2);
    flow.DumpTraceOnFailure();
    EXPECT_EQ(flow.PingStates(2), (States{"1", c.started ? "3" : "6"}));
    // A refused installer is deleted, so the file exists only where it also started.
    EXPECT_EQ(testutil::FileExists(flow.InstallerPath()), c.started);
    if (c.started) {
      EXPECT_FALSE(flow.WaitForRecord().empty());
    }
  }
}

// The install-handler library's answers, and a library that is not signed.
TEST_F(WorkflowTest, TheInstallHandlerLibraryTakesTheWorkflowWhereItsAnswersSay) {
  struct Case {
    const wchar_t* library;
    const wchar_t* mode;
    bool installerDownloaded;
    bool started;
    const char* calls;  // the library's record after the end; empty: never loaded
    std::vector<int32_t> errors;
  };
  // Each record of a loaded library starts with these calls, in this order, and the mode text
  // follows directly.
  const std::string init = "CreateInstallHandler\nInitHandler mode=";
  // A refusal at PreInstall comes before the installer's download, while a refusal at PostDownload
  // comes after it. An unsigned or changed library is never loaded and the user sees error 147.
  const Case cases[] = {
      {L"TestInstallHandler.dll", testhandler::kPass, true, true,
       "pass display=yes window=yes\nPreInstall -> 0\nPostDownload -> 0\nCloseHandler\nDeleteInstallHandler\n", {}},
      {L"TestInstallHandler.dll", testhandler::kRefusePreInstall, false, false,
       "refuse-preinstall display=yes window=yes\nPreInstall -> 1\nCloseHandler\nDeleteInstallHandler\n", {}},
      {L"TestInstallHandler.dll", testhandler::kRefusePostDownload, true, false,
       "refuse-postdownload display=yes window=yes\nPreInstall -> 0\nPostDownload -> 1\nCloseHandler\n"
       "DeleteInstallHandler\n",
       {}},
      {L"TestInstallHandler-unsigned.dll", testhandler::kPass, false, false, "", {147}},
      {L"TestInstallHandler-tampered.dll", testhandler::kPass, false, false, "", {147}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Utf8(c.library) << " " << Utf8(c.mode));
    Workflow flow;
    // The second address is the install-handler library's, so every case downloads it before the
    // installer.
    ManifestOptions options(flow.Publish(L"TestInstaller.exe"), flow.Publish(c.library));
    options.extra[testhandler::kModeSetting] = c.mode;
    ASSERT_TRUE(flow.LoadManifest(options));
    const std::wstring calls = flow.DestPath() + L"handler-calls.txt";
    // The library's own setting tells it where to write its record, inside the product folder.
    flow.manifest().SetSetting(testhandler::kLogSetting, calls);
    // The recorder carries the test window, which the library reports as "window=yes".
    RecordingStatus status(window.hwnd());
    RecordingDisplay display;
    // Only a started installer adds the second ping, status 3.
    RunToEnd(flow, status, c.started ? 2 : 1, &display);
    flow.DumpTraceOnFailure();

    EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
    const std::string record = testutil::ReadFileBytes(calls);
    // An empty `calls` means the library never ran, so its record must be empty.
    EXPECT_EQ(record, *c.calls ? init + c.calls : "");
    const std::wstring library = flow.DestPath() + flow.manifest().GetSetting(L"InstallHandlerDLL");
    // A refused library is deleted, so it exists only when it was loaded.
    EXPECT_EQ(testutil::FileExists(library), *c.calls != '\0') << "a refused library is deleted";
    EXPECT_EQ(testutil::FileExists(flow.InstallerPath()), c.installerDownloaded);
    if (c.started) {
      EXPECT_FALSE(flow.WaitForRecord().empty());
      EXPECT_EQ(flow.PingStates(2), (States{"1", "3"}));
    } else {
      EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord()));
      EXPECT_EQ(flow.PingStates(1), States{"1"});
    }
    std::vector<int32_t> errors;
    // Each error call's first value is the language string shown.
    for (const auto& call : status.Of("error")) errors.push_back(static_cast<int32_t>(call.first));
    EXPECT_EQ(errors, c.errors);
  }
}


// --- The trust rules in the workflow -----------------------------------------------------

std::wstring HashOfFile(const std::wstring& path) {
  const std::string bytes = testutil::ReadFileBytes(path);
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return Sha256::Hex(hash.Final());
}

// The signer of the test programs, as the stub reads it.
std::wstring TestSignerThumbprint() {
  // The thumbprint is read through the same file-facts path the workflow uses, so the pins below
  // match what the stub compares.
  const HeldFile signed_(testartifacts::Path(L"TestInstaller.exe"));
  const FileFacts facts = ReadFileFacts(signed_);
  // The placeholder is not 64 characters long, so an unsigned test program fails the length
  // assertion in the test.
  return facts.signer ? facts.signer->thumbprint : L"<unsigned>";
}

// The <Trust> element the stamping tool writes.
std::wstring TrustXml(const std::wstring& signer, const std::wstring& installerHash = L"", uint64_t size = 0) {
  std::wstring xml = L"<Trust>";
  // The Installer element is written only with a hash. TrustXml(s, h, 5) gives `<Trust><Installer
  // sha256="h" size="5"/><Signer thumbprint="s" subject="CN=Test"/></Trust>`.
  if (!installerHash.empty()) {
    xml += L"<Installer sha256=\"" + installerHash + L"\" size=\"" + std::to_wstring(size) + L"\"/>";
  }
  return xml + L"<Signer thumbprint=\"" + signer + L"\" subject=\"CN=Test\"/></Trust>";
}

// The run folders left in the launch folder.
std::vector<std::wstring> RunFolders(const Workflow& flow) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data{};
  // The first match is already in `data`, hence the do-while. When no folder matches, the handle
  // is invalid and the list stays empty.
  Basalt::ScopedFindHandle find(::FindFirstFileW((flow.LaunchFolderPath() + L"run-*").c_str(), &data));
  if (!find) return found;
  do {
    found.push_back(data.cFileName);
  } while (::FindNextFileW(find.get(), &data));
  return found;
}

TEST_F(WorkflowTest, ThePinsDecideWhichSignedInstallerStarts) {
  const std::wstring installer = testartifacts::Path(L"TestInstaller.exe");
  const std::wstring right = HashOfFile(installer);
  const uint64_t size = testutil::ReadFileBytes(installer).size();
  std::wstring wrong = right;
  // One hex digit is changed, as in the manifest-hash test, so the hash pin is wrong while the
  // length stays right.
  wrong[0] = wrong[0] == L'0' ? L'1' : L'0';
  const std::wstring signer = TestSignerThumbprint();
  ASSERT_EQ(signer.size(), 64u);
  // The other thumbprint has the real one's length, so only its value differs.
  const std::wstring otherSigner(64, L'A');
  struct Case {
    const char* what;
    std::wstring trust;
    bool started;
  };
  const Case cases[] = {
      {"its signer pinned", TrustXml(signer), true},
      {"its signer, hash and size pinned", TrustXml(signer, right, size), true},
      {"another signer pinned", TrustXml(otherSigner), false},
      {"another hash pinned", TrustXml(signer, wrong, size), false},
      {"another size pinned", TrustXml(signer, right, size + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workflow flow;
    ManifestOptions options(flow.Publish(L"TestInstaller.exe"));
    options.rawXml = c.trust;
    ASSERT_TRUE(flow.LoadManifest(options));
    RecordingStatus status;
    RunToEnd(flow, status, 2);
    flow.DumpTraceOnFailure();
    EXPECT_EQ(flow.PingStates(2), (States{"1", c.started ? "3" : "6"}));
    EXPECT_EQ(testutil::FileExists(flow.InstallerPath()), c.started) << "a refused file is fetched again next time";
    const std::vector<std::wstring> runs = RunFolders(flow);
    // Each run makes exactly one run folder, whether its copy is started or refused.
    ASSERT_EQ(runs.size(), 1u);
    // A refused copy is deleted in the run folder too, not only in the product folder.
    EXPECT_EQ(testutil::FileExists(flow.LaunchFolderPath() + runs[0] + L"\\" + flow.manifest().GetSetting(L"InstallerExe")),
              c.started)
        << "a refused copy is deleted";
    if (c.started) {
      EXPECT_FALSE(flow.WaitForRecord().empty());
      EXPECT_TRUE(status.Of("error").empty());
    } else {
      EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord())) << "never started";
      ASSERT_EQ(status.Of("error").size(), 1u) << "the user is told";
      EXPECT_EQ(status.Of("error")[0].first, 147u) << "the corrupt-setup text";
    }
  }
}

// Another user's file at the installer's target before the start: judged
// like a finished download, deleted, fetched again, and the right one runs.
TEST_F(WorkflowTest, AWrongFileAtTheTargetBeforeTheDownloadIsReplacedByTheRightOne) {
  const std::wstring installer = testartifacts::Path(L"TestInstaller.exe");
  const std::string right = testutil::ReadFileBytes(installer);
  // The same size, signed by the same signer but another program.
  std::string sameSize = testutil::ReadFileBytes(testartifacts::Path(L"TestInstallHandler.dll"));
  // The library is padded with zero bytes or cut to the installer's size, so the size pin holds
  // and only the hash pin tells the two apart.
  sameSize.resize(right.size(), '\0');
  struct Case {
    const char* what;
    std::string planted;
  };
  const Case cases[] = {
      {"unsigned", testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller-unsigned.exe"))},
      {"changed after signing", testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller-tampered.exe"))},
      {"another program of the same size", sameSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workflow flow;
    const std::wstring url = flow.Publish(L"TestInstaller.exe");
    ManifestOptions options(url);
    // Signer, hash and size are all pinned, so each planted file fails at least one of them.
    options.rawXml = TrustXml(TestSignerThumbprint(), HashOfFile(installer), right.size());
    ASSERT_TRUE(flow.LoadManifest(options));
    // An existing product folder is accepted, since the workflow may create it as well.
    ASSERT_TRUE(::CreateDirectoryW(flow.DestPath().c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(testutil::WriteFileBytes(flow.InstallerPath(), c.planted));
    RecordingStatus status;
    RunToEnd(flow, status, 2);
    flow.DumpTraceOnFailure();
    EXPECT_EQ(flow.PingStates(2), (States{"1", "3"}));
    EXPECT_FALSE(TestServer::Get().requests(url.substr(url.find(L'/', 7))).empty()) << "fetched again";
    EXPECT_TRUE(testutil::ReadFileBytes(flow.InstallerPath()) == right) << "the right installer is in place";
    // The planted file is judged once, before the download, as "already there but refused".
    EXPECT_EQ(flow.trace().CountLinesContaining(flow.InstallerPath() + L" - already there but refused"), 1u);
    EXPECT_FALSE(flow.WaitForRecord().empty()) << "the right installer ran";
    EXPECT_TRUE(status.Of("error").empty());
  }
}

TEST_F(WorkflowTest, ALaterRunRemovesTheEarlierRunsCopies) {
  Workflow flow;
  ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
  RecordingStatus first;
  RunToEnd(flow, first, 2);
  ASSERT_FALSE(flow.WaitForRecord().empty());
  const std::vector<std::wstring> before = RunFolders(flow);
  ASSERT_EQ(before.size(), 1u);
  // A run folder of another process of the stub, its installer finished.
  const std::wstring earlier = flow.LaunchFolderPath() + RunFolderName(::GetCurrentProcessId() + 4, 1, 1);
  ASSERT_TRUE(::CreateDirectoryW(earlier.c_str(), nullptr));
  // Giving the folder a file shows that the folder's contents are removed and not only an empty
  // folder.
  ASSERT_TRUE(testutil::WriteFileBytes(earlier + L"\\Setup.exe", "x"));

  RecordingStatus second;
  RunToEnd(flow, second, 4);
  flow.DumpTraceOnFailure();
  EXPECT_EQ(second.Finishes(), std::vector<int32_t>{0});
  const std::vector<std::wstring> after = RunFolders(flow);
  EXPECT_FALSE(testutil::FileExists(earlier + L"\\Setup.exe")) << "another process's earlier run is removed";
  // This process's own first run stays: another job of the same process may still use it.
  EXPECT_EQ(after.size(), 2u);
  EXPECT_NE(std::find(after.begin(), after.end(), before[0]), after.end());
}
}  // namespace

namespace {

// A download that fails ends the workflow with its error shown and passed
// on; nothing is started and no "3" or "6" is sent.
TEST_F(WorkflowTest, ADownloadErrorIsShownAndEndsTheWorkflowWithItsCode) {
  struct Case {
    const wchar_t* what;
    std::wstring faults;  // on the installer's address
    std::wstring failCondition;
    int32_t finish;
    std::vector<int32_t> errors;
    bool asked;  // the user was asked whether to retry (and said no)
    // "-" means no library. Any other value, even an empty one, publishes the library with those
    // faults.
    std::wstring handlerFaults = L"-";  // "-": no install-handler library; else the faults on its address
  };
  // A server error and a missing file ask the user to retry and, once declined, finish with the
  // download error. Fail condition 5 ends in the general error and text 147 without asking.
  const Case cases[] = {
      {L"server error", L"status=503", L"", DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT, {145}, true},
      {L"missing file", L"status=404", L"", DM_ERR_NETWORK | DM_ERR_TRANSIENT, {152}, true},
      {L"no files (fail condition 5)", L"", L"5", DM_ERR_GENERAL, {147}, false},
      // The library comes first: its failed download ends the workflow before the installer's.
      {L"the install-handler library missing", L"", L"", DM_ERR_NETWORK | DM_ERR_TRANSIENT, {152}, true,
       L"status=404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Utf8(c.what));
    Workflow flow;
    ManifestOptions options(flow.Publish(L"TestInstaller.exe", c.faults));
    if (c.handlerFaults != L"-") options.handlerUrl = flow.Publish(L"TestInstallHandler.dll", c.handlerFaults);
    if (!c.failCondition.empty()) options.extra[L"FailCondition"] = c.failCondition;
    ASSERT_TRUE(flow.LoadManifest(options));
    // Declining every retry keeps each case to a single attempt.
    RecordingStatus status;  // declines every retry
    RunToEnd(flow, status, 1);
    flow.DumpTraceOnFailure();
    EXPECT_EQ(status.Finishes(), std::vector<int32_t>{c.finish});
    std::vector<int32_t> errors;
    for (const auto& call : status.Of("error")) errors.push_back(static_cast<int32_t>(call.first));
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(status.Of("retry").empty(), !c.asked);
    EXPECT_FALSE(testutil::FileExists(flow.InstallerPath()));
    // A failed download sends neither 3 nor 6, so only the start ping arrives.
    EXPECT_EQ(flow.PingStates(1), States{"1"});
    EXPECT_TRUE(flow.RunValueExists()) << "a failed download leaves the logon entry";
  }
  // The fail condition is reset explicitly after the manifests set it, so it does not carry into
  // later tests.
  SetFailCondition(0);
}

TEST_F(WorkflowTest, FailConditionSixRefusesTheInstallHandlerLibrary) {
  Workflow flow;
  ManifestOptions options(flow.Publish(L"TestInstaller.exe"), flow.Publish(L"TestInstallHandler.dll"));
  // Fail condition 6 refuses the downloaded library: the user sees 147 and the installer is never
  // downloaded.
  options.extra[L"FailCondition"] = L"6";
  ASSERT_TRUE(flow.LoadManifest(options));
  RecordingStatus status;
  RunToEnd(flow, status, 1);
  // This reset comes before the assertions, since a failing ASSERT below would return before a
  // later reset.
  SetFailCondition(0);
  flow.DumpTraceOnFailure();
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
  ASSERT_EQ(status.Of("error").size(), 1u);
  EXPECT_EQ(status.Of("error")[0].first, 147u);
  EXPECT_FALSE(testutil::FileExists(flow.InstallerPath()));
}

TEST_F(WorkflowTest, RefreshingAllDownloadsTheInstallerAgain) {
  Workflow flow;
  const std::wstring url = flow.Publish(L"TestInstaller.exe");
  // The path part of the address, as the server logs it, found as in the planted-file test.
  const std::wstring path = url.substr(url.find(L'/', 7));
  ManifestOptions options(url);
  ASSERT_TRUE(flow.LoadManifest(options));
  RecordingStatus first;
  RunToEnd(flow, first, 2);
  const size_t requests = TestServer::Get().requests(path).size();
  ASSERT_GE(requests, 1u);

  // The next run finds the installer there and fetches nothing.
  RecordingStatus second;
  RunToEnd(flow, second, 4);
  // The second run finds the installer already in place and makes no new request.
  EXPECT_EQ(TestServer::Get().requests(path).size(), requests);

  // "ALL" makes the next run download every file again although it is already there.
  flow.manifest().SetSetting(L"DownloadsToRefresh", L"ALL");
  RecordingStatus third;
  // Six pings by now, two from each of the three runs.
  RunToEnd(flow, third, 6);
  flow.DumpTraceOnFailure();
  EXPECT_EQ(third.Finishes(), std::vector<int32_t>{0});
  EXPECT_GT(TestServer::Get().requests(path, requests + 1).size(), requests) << "fetched anew";
  EXPECT_EQ(testutil::ReadFileBytes(flow.InstallerPath()),
            testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe")));
}

// A slow installer download, paused by the user as the window does it.
TEST_F(WorkflowTest, OnlyTheFirstPauseSendsTwoAndResumeFinishesTheDownload) {
  Workflow flow;
  RecordingStatus status;
  // The helper's ASSERTs return only from the helper, so the wrapper ends the test when one of
  // them fails.
  ASSERT_NO_FATAL_FAILURE(StartSlowDownload(flow, status, L"rate=100000"));

  // Pausing the list pauses its job and sends status 2, the first pause of the process.
  flow.jobs().PauseAll();
  EXPECT_EQ(flow.jobs().state(), InstallerJobList::State::kPaused);
  EXPECT_EQ(flow.PingStates(2), (States{"1", "2"}));
  flow.jobs().ResumeAll();
  EXPECT_EQ(flow.jobs().state(), InstallerJobList::State::kRunning);
  flow.jobs().PauseAll();
  // Pausing an already Paused list pauses its jobs again and counts another pause, with no further
  // ping.
  flow.jobs().PauseAll();  // again while paused: the jobs are paused again
  flow.jobs().ResumeAll();
  // The second resume finds the list Running, so it does nothing.
  flow.jobs().ResumeAll();  // resumes only from Paused

  ASSERT_TRUE(status.WaitForFinish());
  // Three pauses were counted, yet only the first sent status 2. The final ping is 3 because the
  // installer started.
  EXPECT_EQ(flow.PingStates(3), (States{"1", "2", "3"})) << "only the first pause in the process pings";
  EXPECT_EQ(flow.pauseCount().load(), 3u);
  flow.Stop();
  flow.DumpTraceOnFailure();
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
  EXPECT_FALSE(flow.WaitForRecord().empty());
  uint64_t previous = 0;
  for (const auto& call : status.Of("bytes")) {
    // Across the pauses the received count never decreases, so a resume continues the download and
    // does not restart it.
    EXPECT_GE(call.second, previous) << "the byte line never goes back";
    previous = call.second;
  }
  // Stopped, the list pauses nothing any more.
  flow.jobs().PauseAll();
  EXPECT_EQ(flow.jobs().state(), InstallerJobList::State::kStopped);
}

TEST_F(WorkflowTest, APauseBeforeTheInstallersDownloadHoldsItUntilResumed) {
  Workflow flow;
  const std::wstring url = flow.Publish(L"TestInstaller.exe");
  ASSERT_TRUE(flow.LoadManifest({url}));
  RecordingStatus status;
  // Paused just as the installer's download is due, as the window's pause
  // would land then.
  status.onText = [&](const std::wstring& text) {
    if (text.rfind(L"S139", 0) == 0) flow.jobs().PauseAll();
  };
  flow.Start(status);
  ASSERT_TRUE(WaitFor([&] { return flow.trace().Has(L"InstallerJob::Download() - paused: the download waits"); }));
  // A second argument of 0 checks the log as it stands: no request for the installer has reached
  // the server while paused.
  EXPECT_TRUE(TestServer::Get().requests(url.substr(url.find(L'/', 7)), 0).empty());
  flow.jobs().ResumeAll();
  ASSERT_TRUE(status.WaitForFinish());
  // The pings are 1, then 2 for the pause, then 3 for the start.
  flow.PingStates(3);
  flow.Stop();
  flow.DumpTraceOnFailure();
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
  EXPECT_FALSE(flow.WaitForRecord().empty());
}

// The run's real manager, with what the workflow asked of it recorded and
// the targets refused when the test says so.
class RecordingManager : public IDownloadManagerAPI {
 public:
  explicit RecordingManager(IDownloadManagerAPI* real) : real_(real) {}
  // The flags are set on the test's thread and read on the job's thread, hence atomic.
  std::atomic<bool> refuseTargets{false};
  std::atomic<bool> refuseStart{false};
  std::atomic<bool> throwOnStart{false};  // a fault below the workflow that ends in an exception
  // Returns a copy taken under the lock, since the job's thread may record meanwhile.
  std::vector<std::wstring> Calls() {
    std::lock_guard<std::mutex> guard(lock_);
    return calls_;
  }

  int32_t QueryInterface(const void* iid, void** object) override { return real_->QueryInterface(iid, object); }
  uint32_t AddRef() override { return real_->AddRef(); }
  uint32_t Release() override { return real_->Release(); }
  void Initialize() override { real_->Initialize(); }
  void Shutdown() override { real_->Shutdown(); }
  int32_t CreateJob(const wchar_t* job) override { return real_->CreateJob(job); }
  int32_t AddJobTarget(const wchar_t* job, const wchar_t* uri) override { return real_->AddJobTarget(job, uri); }
  int32_t AddJobTargetWithSize(const wchar_t* job, const wchar_t* uri, uint32_t size) override {
    return real_->AddJobTargetWithSize(job, uri, size);
  }
  int32_t AddJobTargetWithPath(const wchar_t* job, const wchar_t* uri, const wchar_t* path) override {
    if (refuseTargets) return DM_API_FAILED;
    return real_->AddJobTargetWithPath(job, uri, path);
  }
  int32_t GetFileName(const wchar_t* job, const wchar_t* uri, wchar_t** buffer, uint32_t size) override {
    return real_->GetFileName(job, uri, buffer, size);
  }
  int32_t GetBuffer(const wchar_t* job, const wchar_t* uri, uint8_t* buffer, uint32_t* size) override {
    return real_->GetBuffer(job, uri, buffer, size);
  }
  int32_t StartJob(const wchar_t* job, IDownloadManagerStatusUpdate* listener) override {
    // A thrown or refused start returns before Record, so Calls stays empty for both cases.
    if (throwOnStart) BASALT_THROW(DM_ERR_GENERAL, L"a fault the test throws");
    if (refuseStart) return DM_API_FAILED;
    Record(L"start ", job);
    return real_->StartJob(job, listener);
  }
  int32_t CompleteJob(const wchar_t* job) override { return real_->CompleteJob(job); }
  int32_t FlushJob(const wchar_t* job) override { return real_->FlushJob(job); }
  int32_t PauseJob(const wchar_t* job) override {
    Record(L"pause ", job);
    return real_->PauseJob(job);
  }
  int32_t ResumeJob(const wchar_t* job) override {
    Record(L"resume ", job);
    return real_->ResumeJob(job);
  }
  int32_t SetProxyData(bool useProxy, const wchar_t* address, const wchar_t* port, const wchar_t* user,
                       const wchar_t* password) override {
    return real_->SetProxyData(useProxy, address, port, user, password);
  }
  void SetFileExpiry(const wchar_t* job, uint32_t hours) override { real_->SetFileExpiry(job, hours); }
  void SetCOMInitFlags(uint32_t flags) override { real_->SetCOMInitFlags(flags); }
  void SetTimeout(uint32_t seconds) override { real_->SetTimeout(seconds); }

 private:
  void Record(const wchar_t* what, const wchar_t* job) {
    std::lock_guard<std::mutex> guard(lock_);
    // "start " has six characters, which the pause test strips with substr(6) to get the job's
    // name.
    calls_.push_back(what + std::wstring(job));
  }
  IDownloadManagerAPI* real_;
  std::mutex lock_;  // guards calls_
  std::vector<std::wstring> calls_;
};

// Starts the run's job over `manager` in place of the run's own manager.
void StartWith(Workflow& flow, RecordingStatus& status, RecordingManager& manager, InstallerJobEnvironment run) {
  // Only the manager is replaced; the ping setup, pause count and launch folder come from the
  // run's environment. The job gets no display.
  run.manager = &manager;
  flow.jobs().Add(std::make_unique<InstallerJob>(&flow.manifest(), &status, &flow.controls(), nullptr, run));
}

// A job the manager will not take, will not start, or that ends in an
// exception below the workflow: nothing starts, and the user is told.
TEST_F(WorkflowTest, AJobTheManagerRefusesOrThatThrowsEndsWithAnErrorTheUserSees) {
  struct Case {
    const char* what;
    bool refuseTargets, refuseStart, throwOnStart;
  };
  const Case cases[] = {
      {"a refused target", true, false, false},
      {"a refused start", false, true, false},
      {"an exception", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workflow flow;
    ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
    RecordingStatus status;
    // PrepareRun gives the run's environment, whose real manager the recorder wraps.
    InstallerJobEnvironment run = flow.PrepareRun();
    RecordingManager manager(run.manager);
    manager.refuseTargets = c.refuseTargets;
    manager.refuseStart = c.refuseStart;
    manager.throwOnStart = c.throwOnStart;
    StartWith(flow, status, manager, run);
    ASSERT_TRUE(status.WaitForFinish()) << "waited for the end of the workflow";
    flow.PingStates(1);
    flow.Stop();
    flow.DumpTraceOnFailure();
    // A refused target, a refused start and a throw all happen before Record, so the manager
    // records no start.
    EXPECT_TRUE(manager.Calls().empty()) << "nothing started: " << Utf8(manager.Calls().front());
    // Each of the three faults ends with the general error, shown once as text 147.
    EXPECT_EQ(status.Finishes(), std::vector<int32_t>{DM_ERR_GENERAL});
    std::vector<int32_t> errors;
    for (const auto& call : status.Of("error")) errors.push_back(static_cast<int32_t>(call.first));
    EXPECT_EQ(errors, std::vector<int32_t>{147}) << "the user is told once";
    EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord())) << "no installer started";
    EXPECT_TRUE(flow.RunValueExists()) << "the next logon tries again";
  }
}

// A full disk under the product folder: the installer's data write fails,
// and the user is shown the not-enough-disk-space text (170).
TEST_F(WorkflowTest, AFullDiskDuringTheDownloadShowsNotEnoughDiskSpace) {
  const char* smallDisk = std::getenv("DS_SMALL_DISK");
  // The small disk is mounted only by ctest, so other runs skip the test and do not fail it.
  if (!smallDisk || !*smallDisk) GTEST_SKIP() << "DS_SMALL_DISK is not set: run through ctest, which mounts it";
  // The installer (some 400 KB) is far above the small disk's size.
  const std::wstring small = Basalt::FormatW(L"%s\\workflow %lu-%lu\\", Basalt::AnsiToWide(smallDisk).c_str(),
                                             ::GetCurrentProcessId(), ::GetTickCount());
  ASSERT_TRUE(::CreateDirectoryW(small.c_str(), nullptr)) << "cannot make a folder on the small disk";
  ASSERT_TRUE(::CreateDirectoryW((small + L"product").c_str(), nullptr));
  {
    Workflow flow;
    ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
    flow.manifest().SetSetting(L"DestPath", small + L"product\\");
    RecordingStatus status;
    InstallerJobEnvironment run = flow.PrepareRun();
    // The run's manager, its product folder on the small disk.
    DownloadManagerOptions options;
    // The manager's operational folder is on the small disk, with short pass intervals and no
    // settling time at shutdown.
    options.operationalFolder = small;
    options.timing.passIntervalMs = 100;
    options.timing.shutdownSettleMs = 0;
    // The manager is declared after the flow and Stop comes before the block ends, so the job is
    // finalised before the manager is destroyed.
    DownloadManagerImpl manager(options);
    run.manager = &manager;
    flow.jobs().Add(std::make_unique<InstallerJob>(&flow.manifest(), &status, &flow.controls(), nullptr, run));
    ASSERT_TRUE(status.WaitForFinish()) << "waited for the end of the workflow";
    flow.PingStates(1);
    flow.Stop();
    flow.DumpTraceOnFailure();
    EXPECT_EQ(status.Finishes(), std::vector<int32_t>{DM_ERR_DISK_SPACE});
    std::vector<int32_t> errors;
    for (const auto& call : status.Of("error")) errors.push_back(static_cast<int32_t>(call.first));
    EXPECT_EQ(errors, std::vector<int32_t>{170}) << "the not-enough-disk-space text";
    // A full disk is not offered a retry, since trying again makes no room.
    EXPECT_TRUE(status.Of("retry").empty()) << "no retry makes room";
    EXPECT_FALSE(testutil::FileExists(flow.InstallerPath()));
    EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord())) << "never started";
    EXPECT_TRUE(flow.RunValueExists()) << "the next logon tries again";
  }
  // The block has ended by now, so the flow and manager are gone before the folder is removed. The
  // trailing backslash is cut from the path.
  testutil::RemoveTree(small.substr(0, small.size() - 1));
}

TEST_F(WorkflowTest, APauseAfterTheHandlersDownloadPausesTheInstallersNotTheFinishedOne) {
  Workflow flow;
  ManifestOptions options(flow.Publish(L"TestInstaller.exe", L"rate=100000"), flow.Publish(L"TestInstallHandler.dll"));
  options.extra[testhandler::kModeSetting] = testhandler::kPass;
  ASSERT_TRUE(flow.LoadManifest(options));
  const uint64_t installerSize = testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe")).size();
  RecordingStatus status(window.hwnd());
  InstallerJobEnvironment run = flow.PrepareRun();
  RecordingManager manager(run.manager);
  StartWith(flow, status, manager, run);
  // Two starts are recorded: the library's download, then the installer's.
  ASSERT_TRUE(WaitFor([&] { return manager.Calls().size() >= 2; })) << "waited for the installer's start";
  ASSERT_TRUE(WaitFor([&] {
    const auto bytes = status.Of("bytes");
    // A total equal to the installer's size tells its byte reports apart from the library's.
    return !bytes.empty() && bytes.back().second > 0 && bytes.back().first == installerSize;
  })) << "waited for the installer's first bytes";
  const std::vector<std::wstring> started = manager.Calls();
  ASSERT_EQ(started.size(), 2u);
  // The name of the installer's job, with the "start " prefix cut off.
  const std::wstring installerJob = started[1].substr(6);

  flow.jobs().PauseAll();
  flow.jobs().ResumeAll();
  ASSERT_TRUE(status.WaitForFinish());
  flow.PingStates(3);
  flow.Stop();
  flow.DumpTraceOnFailure();
  const std::vector<std::wstring> calls = manager.Calls();
  const std::vector<std::wstring> expected = {started[0], started[1], L"pause " + installerJob,
                                              L"resume " + installerJob};
  // The pause and resume reach only the installer's job, the unfinished one, and never the
  // library's finished job.
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
}

TEST_F(WorkflowTest, AResumeEndsThePausedWaitAtOnce) {
  Workflow flow;
  ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
  RecordingStatus status;
  status.onText = [&](const std::wstring& text) {
    if (text.rfind(L"S139", 0) == 0) flow.jobs().PauseAll();
  };
  InstallerJobEnvironment run = flow.PrepareRun();
  // A paused job that only looked again after this long would outlast the
  // guard of the wait below: only the resume itself can end its wait.
  run.pausedPollMs = 10 * 60 * 1000;
  RecordingManager manager(run.manager);
  StartWith(flow, status, manager, run);
  ASSERT_TRUE(WaitFor([&] { return flow.trace().Has(L"InstallerJob::Download() - paused: the download waits"); }))
      << "waited for the paused wait before the installer's download";
  flow.jobs().ResumeAll();
  ASSERT_TRUE(status.WaitForFinish()) << "waited for the end after the resume";
  flow.PingStates(3);
  flow.Stop();
  flow.DumpTraceOnFailure();
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
}

TEST_F(WorkflowTest, CancelPausesTheDownloadAndTheEndOfTheProgramFinishesWithOne) {
  Workflow flow;
  RecordingStatus status;
  ASSERT_NO_FATAL_FAILURE(StartSlowDownload(flow, status, L"rate=20000"));
  // A cancel pauses the download and ends no workflow by itself.
  flow.jobs().CancelAll();
  // Until the stop, a cancelled workflow does not finish.
  EXPECT_TRUE(status.Finishes().empty()) << "the workflow waits for the end of the program";
  flow.PingStates(1);
  flow.Stop();
  flow.DumpTraceOnFailure();

  // The stop ends the cancelled job with 1 and shows no error.
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{1});
  EXPECT_TRUE(status.Of("error").empty());
  // The partial download is not moved to the installer's target.
  EXPECT_FALSE(testutil::FileExists(flow.InstallerPath())) << "not complete, not in place";
  EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord()));
  EXPECT_EQ(flow.PingStates(1), States{"1"}) << "no 3 or 6 for a cancelled run";
}

// A cancel that lands between phases: no phase starts after it.
TEST_F(WorkflowTest, AfterACancelNoPhaseStarts) {
  struct Case {
    const wchar_t* when;  // the status text at which the window's cancel lands
    int occurrence;
    bool installerDownloaded;
  };
  // S138 is checked on its second appearance, after the installer's download. S139 is checked on
  // its first, just before that download.
  const Case cases[] = {
      {L"S139", 1, false},  // the installer's download is about to start
      {L"S138", 2, true},   // the library's check after the download
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Utf8(c.when) << " #" << c.occurrence);
    Workflow flow;
    ASSERT_TRUE(flow.LoadManifest(
        ManifestOptions(flow.Publish(L"TestInstaller.exe"), flow.Publish(L"TestInstallHandler.dll"))));
    RecordingStatus status;
    int seen = 0;
    // Runs on the job's thread, so the cancel lands exactly there.
    status.onText = [&](const std::wstring& text) {
      // The count runs on the job's thread, so the cancel lands at the chosen appearance and not a
      // later one.
      if (text.rfind(c.when, 0) == 0 && ++seen == c.occurrence) flow.jobs().CancelAll();
    };
    flow.Start(status);
    ASSERT_TRUE(status.WaitForFinish()) << "a cancel between phases ends the workflow";
    flow.PingStates(1);
    flow.Stop();
    flow.DumpTraceOnFailure();
    EXPECT_EQ(status.Finishes(), std::vector<int32_t>{1});
    EXPECT_EQ(testutil::FileExists(flow.InstallerPath()), c.installerDownloaded);
    EXPECT_FALSE(testutil::FileExists(flow.InstallerRecord())) << "never started";
    EXPECT_EQ(flow.PingStates(1), States{"1"});
    EXPECT_TRUE(status.Of("error").empty());
  }
}

}  // namespace

namespace {

// A ping pool whose workers hold every ping until the test lets them go: a
// statistics server that does not answer, without the network.
class HeldPingPool : public CommsThreadPool {
 public:
  // A manual-reset event that starts unsignalled, so every worker waits until Release signals it
  // once.
  HeldPingPool() : gate_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~HeldPingPool() override {
    // Releasing before shutdown lets the held workers finish, so the 5 s shutdown is not spent
    // waiting on the gate.
    Release();
    shutdown(5000);
  }
  void Release() { ::SetEvent(gate_.get()); }
  Basalt::WorkerThread* createWorker() override { return new HeldWorker(gate_.get()); }

 private:
  class HeldWorker : public WorkThread {
   public:
    explicit HeldWorker(HANDLE gate) : gate_(gate) {}
    void processJob(uint32_t threadId, std::unique_ptr<Basalt::ThreadJob> job) override {
      // Bounded: a test that never lets go fails on its pings, not by hanging.
      ::WaitForSingleObject(gate_, workflowtest::kGuardMs);
      WorkThread::processJob(threadId, std::move(job));
    }

   private:
    // Borrowed from the pool, which owns and closes it.
    HANDLE gate_;  // the pool's
  };

  Basalt::ScopedHandle gate_;
};

TEST_F(WorkflowTest, APingThatIsNotSentHoldsNothingUp) {
  Workflow flow;
  ASSERT_TRUE(flow.LoadManifest({flow.Publish(L"TestInstaller.exe")}));
  // The raw pointer is kept so Release can be called after ownership passes to the flow's pool.
  auto* pool = new HeldPingPool();
  flow.pool().reset(pool);
  RecordingStatus status;
  flow.Start(status);
  // Waiting for a ping here would never end: the pings go only when let go.
  ASSERT_TRUE(status.WaitForFinish());
  EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
  EXPECT_FALSE(flow.WaitForRecord().empty()) << "the installer started meanwhile";
  EXPECT_TRUE(flow.Pings(0).empty()) << "both pings still held";
  pool->Release();
  States states = flow.PingStates(2);
  // Both pings are let go at once, so they are sorted before the comparison.
  std::sort(states.begin(), states.end());  // let go together, they may arrive in either order
  EXPECT_EQ(states, (States{"1", "3"}));
  flow.Stop();
  flow.DumpTraceOnFailure();
}

// Sockets, owned like every other handle.
struct SocketTraits {
  using Handle = SOCKET;
  static Handle Invalid() { return INVALID_SOCKET; }
  static bool IsValid(Handle h) { return h != INVALID_SOCKET; }
  // Lets ScopedGeneric close a socket with closesocket when it goes out of scope.
  static void Close(Handle h) { ::closesocket(h); }
};
using ScopedSocket = Basalt::ScopedGeneric<SocketTraits>;

// Loopback ports that play unreachable statistics servers, so no traffic
// leaves the machine.
class UnreachablePorts {
 public:
  UnreachablePorts() {
    WSADATA data;
    // WSACleanup runs only when this start succeeded.
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~UnreachablePorts() {
    // The sockets are closed before WSACleanup ends the Winsock session.
    clients_.clear();
    listener_.reset();
    if (started_) ::WSACleanup();
  }

  // A port nobody listens on: connections are refused at once.
  uint16_t Closed() {
    // The socket closes when the function returns, so nothing listens on the port it was bound to.
    ScopedSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    return Bound(socket.get());
  }
  // A port whose backlog is full: the system drops further connection
  // attempts unanswered, as for an address that leads nowhere.
  uint16_t Silent() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const uint16_t port = Bound(listener_.get());
    // A backlog of 1 fills quickly; 0 is returned when binding or listening fails.
    if (port == 0 || ::listen(listener_.get(), 1) != 0) return 0;
    sockaddr_in address = Loopback(port);
    // Eight non-blocking connects do not wait; those beyond the backlog stay unanswered.
    for (int i = 0; i < 8; ++i) {
      clients_.emplace_back(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
      u_long nonBlocking = 1;
      ::ioctlsocket(clients_.back().get(), FIONBIO, &nonBlocking);
      ::connect(clients_.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    ::Sleep(200);  // the first ones are taken into the backlog meanwhile
    return port;
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
  }
  static uint16_t Bound(SOCKET socket) {
    // Port 0 lets the system choose a free loopback port, which getsockname then reads. 0 means
    // failure.
    sockaddr_in address = Loopback(0);
    int size = sizeof(address);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 0;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
  }

  bool started_ = false;
  ScopedSocket listener_;
  std::vector<ScopedSocket> clients_;
};

// How many answers the test server's hold `name` holds now; -1 without an answer.
int HeldBy(const std::wstring& name) {
  HttpClient control;
  control.SetUrl(TestServer::Get().url(L"/control/held/" + name));
  // A failed request gives -1, which the WaitFor checks read as no held answer yet.
  if (control.Get() != 0) return -1;
  return std::stoi(control.GetResponse());
}

void ReleaseHold(const std::wstring& name) {
  HttpClient control;
  control.SetUrl(TestServer::Get().url(L"/control/release/" + name));
  // Letting the hold go means the server answers the held ping and keeps nothing for the next
  // case.
  EXPECT_EQ(control.Get(), 0);
}

// The workflow ends while no statistics server has answered: judged by a ping
// the server holds unanswered until the workflow has finished.
TEST_F(WorkflowTest, AnUnreachableStatisticsServerDelaysNothing) {
  UnreachablePorts ports;
  const uint16_t closed = ports.Closed();
  const uint16_t silent = ports.Silent();
  ASSERT_NE(closed, 0);
  ASSERT_NE(silent, 0);
  // A hold name unique per process and tick, so runs on the same server do not share one.
  const std::wstring hold = L"ping-held-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount());
  struct Case {
    const char* what;
    std::wstring pingUrl;  // empty: the test server
    bool held;             // the server holds the answers until released
  };
  // A closed port refuses at once and a silent port never answers. The held server keeps its
  // answer until released; the first case is the control.
  const Case cases[] = {
      {"test server", L"", false},
      {"closed port", Basalt::FormatW(L"http://127.0.0.1:%u/ping?p=1", closed), false},
      {"port that takes no connection", Basalt::FormatW(L"http://127.0.0.1:%u/ping?p=1", silent), false},
      {"server that holds its answer", TestServer::Get().url(testutil::Unique(L"/fault/wait=600,hold=" + hold + L"/ping")),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workflow flow;
    ManifestOptions options(flow.Publish(L"TestInstaller.exe"));
    options.pingUrl = c.pingUrl;
    ASSERT_TRUE(flow.LoadManifest(options));
    RecordingStatus status;
    flow.Start(status);
    if (c.held) {
      // The first ping must be held at the server before the wait for the end begins, or the case
      // would prove nothing.
      ASSERT_TRUE(WaitFor([&] { return HeldBy(hold) >= 1; }))
          << "waited for the first ping to reach the server that holds it";
    }
    // A workflow that waited for an answer would reach the guard here.
    ASSERT_TRUE(status.WaitForFinish()) << "waited for the end of the workflow while no ping was answered";
    if (c.held) {
      // The ping was still held after the workflow finished, so the workflow did not wait for its
      // answer.
      EXPECT_GE(HeldBy(hold), 1) << "the ping was still unanswered at the end";
      ReleaseHold(hold);
    }
    flow.Stop();
    flow.DumpTraceOnFailure();
    EXPECT_EQ(status.Finishes(), std::vector<int32_t>{0});
    EXPECT_FALSE(flow.WaitForRecord().empty());
  }
}

}  // namespace
