// What a user meets when things go wrong, with the stamped program itself: a
// server without the installer, a server in trouble, no server at all, a
// connection that breaks, a file that is no signed installer, a product
// folder that cannot be made. For each: what the user is shown and can
// answer, how the program ends, whether the logon entry and the download
// state stay for the next start, and which pings went out. A download that
// ends in a wrong file reported as success is the fault looked for first.
#include <gtest/gtest.h>

#include <shlobj.h>

#include "foundation/strings.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"
#include "ui/res/resource.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;
using States = std::vector<std::string>;

// The network error dialog's message and buttons.
constexpr int kNetworkMessageId = 5001;
constexpr int kNetworkRetryId = 1044;
constexpr int kNetworkExitId = 1021;

class FailingProduct : public testing::Test {
 protected:
  void StampAndStart() {
    const std::wstring problem = product_.Stamp();
    ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
    ASSERT_TRUE(product_.Start());
  }
  std::wstring Installed() const { return product_.destPath() + testinstaller::kFileName; }

  // The program's visible dialog that has control `id` (a message box: its
  // text), or null.
  HWND VisibleDialogWith(int id) const {
    for (HWND window : product_.Dialogs()) {
      if (::IsWindowVisible(window) && ::GetDlgItem(window, id)) return window;
    }
    return nullptr;
  }
  HWND AwaitNetworkErrorDialog() const {
    return product_.WaitForWindow([&] { return VisibleDialogWith(kNetworkMessageId); });
  }
  HWND AwaitMessageBox() const { return product_.WaitForWindow([&] { return product_.MessageBox(); }); }

  // An error box of the program: its caption is string 140 and its text
  // `textId`, both with the product's name.
  void ExpectErrorTexts(HWND box, int textId, int messageControl = kMessageBoxTextId) const {
    EXPECT_EQ(WindowText(box), product_.String(140, {product_.name()}));
    EXPECT_EQ(PlainLineBreaks(ControlText(box, messageControl)), product_.String(textId, {product_.name()}));
  }

  // The user gives up at the final error box (`textId`): the program ends
  // as after any run, keeps its logon entry so the next logon tries again,
  // and reports neither a launch nor a refused installer.
  void ExpectFinalErrorAndKeptEntry(int textId) {
    HWND box = AwaitMessageBox();
    ASSERT_TRUE(box) << "no error box was shown";
    ExpectErrorTexts(box, textId);
    PressButton(box, IDOK);
    EXPECT_EQ(product_.WaitForExit(), 1);
    EXPECT_TRUE(product_.HasRunKeyEntry()) << "a failed download keeps the logon entry";
    EXPECT_EQ(product_.PingStates(2), (States{"0", "1"}));
    EXPECT_TRUE(StubProduct::InstallerRecord(Installed()).empty()) << "nothing was started";
  }

  void ExpectInstalledOnce(const std::wstring& installed, const std::wstring& served) {
    EXPECT_EQ(StubProduct::AwaitInstallerRecord(installed).size(), 1u) << "the installer ran once";
    EXPECT_TRUE(testutil::ReadFileBytes(installed) == testutil::ReadFileBytes(served))
        << "the installer is the one served, byte for byte";
    EXPECT_TRUE(StubProduct::WaitUntil([&] { return !product_.HasRunKeyEntry(); }))
        << "the installer removes the logon entry";
  }

  StubProduct product_;
};

// --- No installer to be had: the network error dialog, then the verdict ---

struct Unreachable {
  const char* name;
  bool closedPort;  // else the server answers 404
};

class UnreachableInstaller : public FailingProduct, public testing::WithParamInterface<Unreachable> {};

TEST_P(UnreachableInstaller, AsksThenEndsOnExit) {
  product_.manifest().installerUrl =
      GetParam().closedPort
          // Port 1 on the loopback: nothing listens there.
          ? std::wstring(L"http://127.0.0.1:1/") + testinstaller::kFileName
          : product_.Url(L"/e2e-absent-" + product_.HoldName(L"folder") + L"/" + testinstaller::kFileName);
  StampAndStart();
  HWND dialog = AwaitNetworkErrorDialog();
  ASSERT_TRUE(dialog) << "no network error dialog was shown";
  ExpectErrorTexts(dialog, 168, kNetworkMessageId);
  EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(dialog, kNetworkRetryId))) << "Retry is offered";
  PressButton(dialog, kNetworkExitId);
  ExpectFinalErrorAndKeptEntry(152);
  EXPECT_FALSE(testutil::FileExists(Installed()));
}

INSTANTIATE_TEST_SUITE_P(Failures, UnreachableInstaller,
                         testing::Values(Unreachable{"Http404", false}, Unreachable{"ClosedPort", true}),
                         [](const testing::TestParamInfo<Unreachable>& info) { return info.param.name; });

TEST_F(FailingProduct, PublishedAfter404InstallsOnRetry) {
  const std::wstring folder = L"e2e-later-" + product_.HoldName(L"folder");
  product_.manifest().installerUrl = product_.Url(L"/" + folder + L"/" + testinstaller::kFileName);
  StampAndStart();
  HWND dialog = AwaitNetworkErrorDialog();
  ASSERT_TRUE(dialog) << "no network error dialog was shown";

  // The server is mended while the user reads; then the user retries.
  const std::wstring served = testartifacts::Path(testinstaller::kFileName);
  const std::wstring root = testutil::TestServer::Get().rootPath(folder);
  ASSERT_TRUE(::CreateDirectoryW(root.c_str(), nullptr));
  ASSERT_TRUE(::CopyFileW(served.c_str(), (root + L"\\" + testinstaller::kFileName).c_str(), FALSE));
  PressButton(dialog, kNetworkRetryId);

  EXPECT_EQ(product_.WaitForExit(), 1);
  ExpectInstalledOnce(Installed(), served);
  EXPECT_EQ(product_.PingStates(3), (States{"0", "1", "3"}));
  testutil::RemoveTree(root);
}

// A server that keeps failing is no network trouble: a plain question with
// the server-error text (not an empty box), then the same as the verdict.
TEST_F(FailingProduct, ServerErrorExplainedCancelEnds) {
  const std::wstring path = product_.Serve(testartifacts::Path(testinstaller::kFileName), testinstaller::kFileName);
  product_.manifest().installerUrl = product_.Url(L"/fault/status=500" + path);
  StampAndStart();
  HWND question = AwaitMessageBox();
  ASSERT_TRUE(question) << "no question was asked";
  ExpectErrorTexts(question, 145);
  EXPECT_TRUE(::GetDlgItem(question, IDRETRY)) << "the user may retry";
  PressButton(question, IDCANCEL);
  // The question's box goes before the verdict's comes.
  ASSERT_TRUE(StubProduct::WaitUntil([&] { return !::IsWindow(question) || !::IsWindowVisible(question); }));
  ExpectFinalErrorAndKeptEntry(145);
  EXPECT_FALSE(product_.StateFiles().empty()) << "the download's state stays for the next start";
}

// --- What arrives is no signed installer ---

struct NotAnInstaller {
  const char* name;
  const char* content;  // served as the installer; null: the unsigned build
};

class ServedNotAnInstaller : public FailingProduct, public testing::WithParamInterface<NotAnInstaller> {};

TEST_P(ServedNotAnInstaller, RefusedAndTold) {
  std::wstring file = testartifacts::Path(L"TestInstaller-unsigned.exe");
  if (GetParam().content) {
    file = product_.exeFolder() + L"\\served.bin";
    ASSERT_TRUE(testutil::WriteFileBytes(file, GetParam().content));
  }
  product_.manifest().installerUrl = product_.Url(product_.Serve(file, testinstaller::kFileName));
  StampAndStart();
  HWND box = AwaitMessageBox();
  ASSERT_TRUE(box) << "the refusal was not shown";
  ExpectErrorTexts(box, 147);
  EXPECT_EQ(product_.PingStates(3), (States{"0", "1", "6"}));
  // The failure's ping carries the download that brought the refused file.
  const std::vector<testutil::LoggedPing> pings = product_.Pings(3);
  ASSERT_EQ(pings.size(), 3u);
  EXPECT_EQ(pings[2].param("dl_bytes"), std::to_string(testutil::ReadFileBytes(file).size()));
  EXPECT_TRUE(pings[2].has("dl_ms"));
  EXPECT_NE(pings[2].param("dl_error"), "0") << "the failure is named";
  PressButton(box, IDOK);
  EXPECT_EQ(product_.WaitForExit(), 1);
  EXPECT_FALSE(testutil::FileExists(Installed())) << "deleted, so the next start fetches it again";
  EXPECT_TRUE(StubProduct::InstallerRecord(Installed()).empty()) << "never started";
  EXPECT_TRUE(product_.HasRunKeyEntry()) << "the next logon tries again";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ServedNotAnInstaller,
    testing::Values(NotAnInstaller{"UnsignedProgram", nullptr},
                    NotAnInstaller{"HtmlPage", "<!DOCTYPE html>\n<html><body><h1>Not Found</h1></body></html>\n"}),
    [](const testing::TestParamInfo<NotAnInstaller>& info) { return info.param.name; });

// --- A connection that breaks ---

TEST_F(FailingProduct, BrokenConnectionsRetriedSilently) {
  // A few MiB, and the first answers each cut off after 300 000 bytes.
  const std::wstring artifact = testutil::BuildRoot() + L"\\tests\\e2e\\artifacts\\BigTestInstaller.exe";
  const std::wstring path = L"/fault/drop=300000,dropfirst=6" + product_.Serve(artifact, testinstaller::kFileName);
  product_.manifest().installerUrl = product_.Url(path);
  StampAndStart();
  bool asked = false;
  StubProduct::WaitUntil([&] {
    asked = asked || product_.MessageBox() || VisibleDialogWith(kNetworkMessageId);
    return !product_.Running();
  }, kExitWaitMs);
  EXPECT_FALSE(asked) << "the user was asked about a break the engine mends itself";
  EXPECT_EQ(product_.WaitForExit(), 1);
  ExpectInstalledOnce(Installed(), artifact);
  EXPECT_EQ(product_.PingStates(3), (States{"0", "1", "3"}));
  size_t dropped = 0;
  for (const testutil::LoggedRequest& request : product_.Requests(path, 2)) dropped += request.dropped ? 1 : 0;
  EXPECT_GT(dropped, 0u) << "no connection broke: the test tried nothing";
}

// --- The product folder ---

// A file where the product folder belongs: the program downloads into the
// user's temporary folder instead, and installs from there.
TEST_F(FailingProduct, FileForProductFolderUsesTemp) {
  const std::wstring served = testartifacts::Path(testinstaller::kFileName);
  product_.manifest().installerUrl = product_.Url(product_.Serve(served, testinstaller::kFileName));
  const std::wstring folder = product_.destPath().substr(0, product_.destPath().size() - 1);
  ::SHCreateDirectoryExW(nullptr, folder.substr(0, folder.rfind(L'\\')).c_str(), nullptr);
  ASSERT_TRUE(testutil::WriteFileBytes(folder, "in the way"));
  wchar_t temp[MAX_PATH] = {};
  ASSERT_GT(::GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring installed = std::wstring(temp) + testinstaller::kFileName;
  ::DeleteFileW(installed.c_str());
  ::DeleteFileW((installed + testinstaller::kRecordSuffix).c_str());
  StampAndStart();
  EXPECT_EQ(product_.WaitForExit(), 1);
  ExpectInstalledOnce(installed, served);
  EXPECT_EQ(product_.PingStates(3), (States{"0", "1", "3"}));
  EXPECT_EQ(testutil::ReadFileBytes(folder), "in the way") << "the file in the way is left alone";
  StubProduct::WaitUntil([&] { return !StubProduct::ProcessRunsFrom(installed); }, 10000);
  ::DeleteFileW(installed.c_str());
  ::DeleteFileW((installed + testinstaller::kRecordSuffix).c_str());
  ::DeleteFileW(folder.c_str());
}

// A folder where the installer's file belongs: the finished download cannot
// be put in place. The user is told, nothing is started and nothing in the
// way is touched.
TEST_F(FailingProduct, FolderForInstallerEndsWithError) {
  const std::wstring served = testartifacts::Path(testinstaller::kFileName);
  product_.manifest().installerUrl = product_.Url(product_.Serve(served, testinstaller::kFileName));
  ASSERT_TRUE(::SHCreateDirectoryExW(nullptr, Installed().c_str(), nullptr) == ERROR_SUCCESS);
  StampAndStart();
  ExpectFinalErrorAndKeptEntry(145);
  EXPECT_TRUE(::GetFileAttributesW(Installed().c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace
}  // namespace e2e
