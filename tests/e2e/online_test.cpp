// An online product end to end: the stamped program started as a user starts
// it (and minimised, as the logon entry starts it), its dialog, its logon
// entry, the download from the test server, the installer it launches, the
// pings it sends; and a Windows older than the product allows.
#include <gtest/gtest.h>

#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"
#include "ui/res/resource.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;

class OnlineProduct : public testing::Test {
 protected:
  explicit OnlineProduct(const std::wstring& nameSuffix = L"") : product_(nameSuffix) {}

  // The signed test installer as the product's installer. A held one is
  // answered only once ReleaseHold is called: the program waits for it with
  // its dialog up.
  void ServeInstaller(bool held) {
    const std::wstring path = product_.Serve(testartifacts::Path(testinstaller::kFileName), testinstaller::kFileName);
    hold_ = product_.HoldName(L"installer");
    installerPath_ = held ? L"/fault/stall=300,hold=" + hold_ + path : path;
    product_.manifest().installerUrl = product_.Url(installerPath_);
  }
  void StampAndStart(const std::wstring& arguments = L"") {
    const std::wstring problem = product_.Stamp();
    ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
    ASSERT_TRUE(product_.Start(arguments));
  }
  std::wstring Installed() const { return product_.destPath() + testinstaller::kFileName; }
  // What the product installer is given: the manifest's options, then the
  // logon entry it is to remove.
  std::wstring InstallerParameters() const {
    return L"/S /LANG=en /REMOVERUNKEY=\"" + product_.name() + L"\"";
  }
  // Waits for the installer the program launched to record its command
  // line, and for it to remove the logon entry as told.
  void ExpectInstallerRanOnce() {
    const std::vector<std::wstring> record = StubProduct::AwaitInstallerRecord(Installed());
    ASSERT_EQ(record.size(), 1u) << "the installer ran once";
    const std::wstring& line = record[0];
    // Started from the program's private copy, never from the shared
    // product folder that other users can write to.
    EXPECT_EQ(line.find(product_.destPath()), std::wstring::npos) << WideToUtf8(line);
    EXPECT_NE(line.find(L"\\" + std::wstring(testinstaller::kFileName) + L"\" "), std::wstring::npos)
        << WideToUtf8(line);
    EXPECT_TRUE(EndsWith(line, InstallerParameters())) << WideToUtf8(line);
    EXPECT_TRUE(testutil::ReadFileBytes(Installed()) ==
                testutil::ReadFileBytes(testartifacts::Path(testinstaller::kFileName)))
        << "the installer is the one served";
    EXPECT_TRUE(StubProduct::WaitUntil([&] { return !product_.HasRunKeyEntry(); }))
        << "the installer removes the logon entry";
  }

  StubProduct product_;
  std::wstring hold_;
  std::wstring installerPath_;
};

// The product's name goes beyond ASCII: from the manifest file through the
// stamping tool to the dialog, the logon entry and the installer's option.
class OnlineProductNamedBeyondAscii : public OnlineProduct {
 protected:
  OnlineProductNamedBeyondAscii() : OnlineProduct(L" \x270E") {}
};

TEST_F(OnlineProductNamedBeyondAscii, ShowsItsDialogDownloadsAndLaunchesTheInstaller) {
  ServeInstaller(true);
  StampAndStart();
  // The download is held: the dialog stays up while the test looks.
  HWND dialog = product_.WaitForWindow([&] {
    HWND main = product_.MarkedMainWindow();
    return main && ::IsWindowVisible(main) ? main : nullptr;
  });
  ASSERT_TRUE(dialog) << "no main dialog was shown";
  EXPECT_TRUE(::GetDlgItem(dialog, IDC_PROGRESS)) << "the marked window is the main dialog";
  EXPECT_EQ(WindowText(dialog), product_.String(129, {product_.name()}));
  EXPECT_EQ(ControlText(dialog, IDC_TITLE), product_.String(155, {product_.name()}));
  EXPECT_EQ(ControlText(dialog, IDC_LINE1), product_.String(156, {product_.name(), product_.manifest().majorRevision}));

  // Every online start registers the logon restart: the program's copy on
  // the desktop, started minimised.
  EXPECT_EQ(product_.RunKeyCommand(), L"\"" + product_.DesktopCopy() + L"\" -min");
  EXPECT_TRUE(testutil::FileExists(product_.DesktopCopy()));

  product_.ReleaseHold(hold_);
  EXPECT_EQ(product_.WaitForExit(), 1);
  ExpectInstallerRanOnce();

  const std::vector<testutil::LoggedPing> pings = product_.Pings(3);
  std::vector<std::string> states;
  for (const testutil::LoggedPing& ping : pings) states.push_back(ping.param("status"));
  EXPECT_EQ(states, (std::vector<std::string>{"0", "1", "3"}));
  ASSERT_FALSE(pings.empty());
  EXPECT_EQ(pings[0].param("version"), WideToUtf8(product_.manifest().revision));
  EXPECT_EQ(pings[0].param("partnerid"), "100");
}

TEST_F(OnlineProduct, StartedMinimisedStaysInTheTrayAndInstalls) {
  ServeInstaller(true);
  StampAndStart(L"-min");
  HWND dialog = product_.WaitForWindow([&] { return product_.MarkedMainWindow(); });
  ASSERT_TRUE(dialog) << "no main dialog was made";
  product_.ReleaseHold(hold_);
  // Never shown, from its start to the end of the install.
  bool shown = false;
  StubProduct::WaitUntil([&] {
    shown = shown || ::IsWindowVisible(dialog);
    return !product_.Running();
  }, kExitWaitMs);
  EXPECT_FALSE(shown) << "the dialog of a minimised start was shown";
  EXPECT_EQ(product_.WaitForExit(), 1);
  ExpectInstallerRanOnce();
  EXPECT_EQ(product_.PingStates(3), (std::vector<std::string>{"0", "1", "3"}));
}

TEST_F(OnlineProduct, ASecondStartShowsTheFirstOnesDialogAndEnds) {
  ServeInstaller(true);
  StampAndStart(L"-min");
  HWND dialog = product_.WaitForWindow([&] { return product_.MarkedMainWindow(); });
  ASSERT_TRUE(dialog) << "no main dialog was made";
  EXPECT_FALSE(::IsWindowVisible(dialog));
  // The user starts the program again while the first one works hidden.
  EXPECT_EQ(testutil::RunProcess(L"\"" + product_.exePath() + L"\""), -1);
  EXPECT_TRUE(StubProduct::WaitUntil([&] { return ::IsWindowVisible(dialog) != FALSE; }))
      << "the first start's dialog is shown";
  product_.ReleaseHold(hold_);
  EXPECT_EQ(product_.WaitForExit(), 1);
  ExpectInstallerRanOnce();
}

TEST_F(OnlineProduct, AWindowsOlderThanTheProductAllowsIsToldAndNothingElseHappens) {
  ServeInstaller(false);
  // One major version above the running system's.
  const Basalt::SystemInfo system;
  product_.manifest().minMajorOS = _wtoi(system.VersionText().c_str()) + 1;
  StampAndStart();
  HWND box = product_.WaitForWindow([&] { return product_.MessageBox(); });
  ASSERT_TRUE(box) << "no message box was shown";
  EXPECT_EQ(WindowText(box), product_.name());
  EXPECT_EQ(PlainLineBreaks(ControlText(box, kMessageBoxTextId)),
            product_.String(169, {system.OSName() + L" " + system.ServicePackText()}));
  PressButton(box, IDOK);
  EXPECT_EQ(product_.WaitForExit(), -1);
  // The start was reported; no logon entry, no download, no install.
  EXPECT_EQ(product_.PingStates(1), (std::vector<std::string>{"0"}));
  EXPECT_FALSE(product_.HasRunKeyEntry());
  EXPECT_TRUE(product_.Requests(installerPath_, 0).empty());
  EXPECT_FALSE(testutil::FileExists(Installed()));
}

}  // namespace
}  // namespace e2e
