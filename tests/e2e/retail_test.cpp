// A retail product end to end: shipped beside its full installer, it first
// asks the update server (the test server, serving an answer file) whether a
// newer release exists. No offer: the installer beside it runs at once. An
// offer: the update dialog, where Download fetches and installs the newer
// release and Ignore runs the installer beside it. An installer beside it
// that carries no signature is not run.
#include <gtest/gtest.h>

#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/support/realservers_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"
#include "ui/res/resource.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;

constexpr wchar_t kBesideName[] = L"RetailSetup.exe";

class RetailProduct : public testing::Test {
 protected:
  RetailProduct() {
    ProductSettings& settings = product_.manifest();
    settings.releaseType = L"Retail";
    settings.retailInstaller = kBesideName;
    // The newer release's installer, should the user take it.
    offeredPath_ = product_.Serve(testartifacts::Path(testinstaller::kFileName), testinstaller::kFileName);
    // The installer the manifest names; never fetched by a retail start.
    settings.installerUrl = product_.Url(L"/disc/" + std::wstring(testinstaller::kFileName));
  }

  // The update server's answer names `version`; the query goes to it with
  // the server's own parameter first.
  // Over https when `secure_` (nginx with the valid certificate in front of
  // the same server), the update server and the offered download alike.
  void AnswerUpdateQuery(const std::wstring& version) {
    answerPath_ =
        product_.ServeUpdateAnswer(L"update.xml", version, L"2026-03-15", product_.Url(offeredPath_, secure_));
    product_.manifest().smartUpdateUrl = product_.Url(answerPath_ + L"?product=e2e", secure_);
  }
  void PlaceBeside(const std::wstring& artifact) {
    beside_ = product_.PlaceBesideProgram(testartifacts::Path(artifact), kBesideName);
  }
  // Stamped as a vendor would: the signer of the test programs is pinned,
  // so the stub takes an offer signed by it.
  void StampAndStart() {
    const std::wstring problem = product_.Stamp({L"--publisher", testartifacts::Path(L"signer.pem")});
    ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
    ASSERT_TRUE(product_.Start());
  }
  std::wstring Installed() const { return product_.destPath() + testinstaller::kFileName; }
  // Waits for the installer at `path` to record its one start; its command line.
  static std::wstring OneStartOf(const std::wstring& path) {
    const std::vector<std::wstring> record = StubProduct::AwaitInstallerRecord(path);
    EXPECT_EQ(record.size(), 1u) << WideToUtf8(path) << " ran once";
    return record.empty() ? std::wstring() : record[0];
  }
  // Starts the program with release 9.9 on offer and the signed installer
  // beside it; the update dialog, once shown.
  HWND StartWithAnOffer() {
    AnswerUpdateQuery(L"9.9");
    PlaceBeside(testinstaller::kFileName);
    StampAndStart();
    if (HasFatalFailure()) return nullptr;
    return product_.WaitForWindow([&] {
      HWND dialog = product_.DialogWithControl(IDC_DOWNLOAD);
      return dialog && ::IsWindowVisible(dialog) ? dialog : nullptr;
    });
  }
  // How often the update server was asked (the query string follows the
  // answer's own parameter).
  size_t UpdateQueries() const { return product_.CountRequestsStartingWith(answerPath_ + L"?product=e2e&PID=100&"); }
  // Watches the program until it ends; whether any of its dialogs was shown.
  bool AnyDialogShownUntilExit() {
    bool shown = false;
    StubProduct::WaitUntil([&] {
      for (HWND dialog : product_.Dialogs()) shown = shown || ::IsWindowVisible(dialog);
      return !product_.Running();
    }, kExitWaitMs);
    return shown;
  }

  bool secure_ = false;
  StubProduct product_;
  std::wstring offeredPath_;
  std::wstring answerPath_;
  std::wstring beside_;
};

// Why no offer is made: the answer names the running release, or the update
// server's certificate is refused. Either way no question is asked (never the
// network dialog's "check your connection") and the installer beside the
// program runs at once.
struct NoOfferCase {
  const char* name;
  const wchar_t* certificateCase;  // the update server's nginx port; none: plain http
  size_t queriesAnswered;
};

class RetailProductWithoutOffer : public RetailProduct, public testing::WithParamInterface<NoOfferCase> {};

TEST_P(RetailProductWithoutOffer, RunsTheInstallerBesideItAtOnce) {
  AnswerUpdateQuery(product_.manifest().revision);
  if (const wchar_t* certificate = GetParam().certificateCase) {
    ASSERT_TRUE(testutil::TlsServer::Get().ready()) << "nginx is not running: run this exe through ctest";
    product_.manifest().smartUpdateUrl = testutil::TlsServer::Get().url(certificate, answerPath_ + L"?product=e2e");
  }
  PlaceBeside(testinstaller::kFileName);
  StampAndStart();
  EXPECT_FALSE(AnyDialogShownUntilExit());
  EXPECT_EQ(product_.WaitForExit(), 1);
  const std::wstring line = OneStartOf(beside_);
  // The manifest's options; a retail start writes no logon entry to remove.
  EXPECT_TRUE(EndsWith(line, L" /S /LANG=en")) << WideToUtf8(line);
  EXPECT_EQ(line.find(L"/REMOVERUNKEY"), std::wstring::npos) << WideToUtf8(line);
  EXPECT_FALSE(product_.HasRunKeyEntry());
  EXPECT_EQ(UpdateQueries(), GetParam().queriesAnswered);
  EXPECT_EQ(product_.PingStates(1), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(product_.Requests(offeredPath_, 0).empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, RetailProductWithoutOffer,
                         testing::Values(NoOfferCase{"SameRelease", nullptr, 1},
                                         NoOfferCase{"UpdateServerCertificateExpired", L"expired", 0}),
                         [](const testing::TestParamInfo<NoOfferCase>& info) { return info.param.name; });

// The product's registry key, made for the test when the machine has none
// and then removed again.
class ProductKey {
 public:
  ProductKey() : made_(!registry_.KeyExists(Basalt::kProductRegistryKey) &&
                       registry_.KeyExists(Basalt::kProductRegistryKey, true)) {}
  ~ProductKey() {
    if (made_) registry_.DeleteKey(Basalt::kProductRegistryKey);
  }
  std::wstring Value(const std::wstring& name) const {
    std::wstring value;
    registry_.ReadString(Basalt::kProductRegistryKey, name, value);
    return value;
  }

 private:
  const Basalt::Registry registry_{HKEY_LOCAL_MACHINE};
  const bool made_;
};

// The offer and the newer release over http, or both over https.
class RetailProductOverOrigins : public RetailProduct, public testing::WithParamInterface<bool> {
 protected:
  RetailProductOverOrigins() { secure_ = GetParam(); }
};

TEST_P(RetailProductOverOrigins, ANewerReleaseTakenIsDownloadedAndInstalled) {
  if (secure_) ASSERT_TRUE(testutil::TlsServer::Get().ready()) << "nginx is not running: run this exe through ctest";
  const ProductKey key;
  HWND dialog = StartWithAnOffer();
  ASSERT_TRUE(dialog) << "no update dialog was shown";
  EXPECT_EQ(WindowText(dialog), product_.String(129, {product_.name()}));
  EXPECT_EQ(PlainLineBreaks(ControlText(dialog, IDC_LINE2)), product_.String(160, {product_.name()}));
  EXPECT_EQ(PlainLineBreaks(ControlText(dialog, IDC_VERSION)), product_.String(161, {L"9.9", L"15 March, 2026"}));
  PressButton(dialog, IDC_DOWNLOAD);

  EXPECT_EQ(product_.WaitForExit(), 1);
  // The newer release, from where the answer said, installed from the
  // product folder; the one beside the program stays unused.
  const std::wstring line = OneStartOf(Installed());
  EXPECT_TRUE(EndsWith(line, L" /S /LANG=en")) << WideToUtf8(line);
  EXPECT_FALSE(product_.Requests(offeredPath_).empty());
  EXPECT_TRUE(StubProduct::InstallerRecord(beside_).empty());
  EXPECT_FALSE(product_.HasRunKeyEntry());
  EXPECT_EQ(product_.PingStates(4), (std::vector<std::string>{"0", "4", "1", "3"}));
  // The version taken is kept for the next start.
  EXPECT_EQ(key.Value(L"Retail_" + product_.name()), L"9.9");
}

INSTANTIATE_TEST_SUITE_P(Origins, RetailProductOverOrigins, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// The ways to turn the offer down.
enum class Decline { kIgnoreButton, kCloseBox };

class RetailProductDeclined : public RetailProduct, public testing::WithParamInterface<Decline> {};

TEST_P(RetailProductDeclined, RunsTheInstallerBesideIt) {
  HWND dialog = StartWithAnOffer();
  ASSERT_TRUE(dialog) << "no update dialog was shown";
  if (GetParam() == Decline::kIgnoreButton) {
    PressButton(dialog, IDC_IGNORE);
  } else {
    ::PostMessageW(dialog, WM_CLOSE, 0, 0);
  }

  EXPECT_EQ(product_.WaitForExit(), 1);
  const std::wstring line = OneStartOf(beside_);
  EXPECT_TRUE(EndsWith(line, L" /S /LANG=en")) << WideToUtf8(line);
  EXPECT_TRUE(product_.Requests(offeredPath_, 0).empty());
  EXPECT_FALSE(testutil::FileExists(Installed()));
  EXPECT_EQ(product_.PingStates(1), (std::vector<std::string>{"0"}));
}

INSTANTIATE_TEST_SUITE_P(IgnoreOrClose, RetailProductDeclined,
                         testing::Values(Decline::kIgnoreButton, Decline::kCloseBox),
                         [](const testing::TestParamInfo<Decline>& info) {
                           return info.param == Decline::kIgnoreButton ? "IgnoreButton" : "CloseBox";
                         });

TEST_F(RetailProduct, AnUnsignedInstallerBesideItIsNotRun) {
  AnswerUpdateQuery(product_.manifest().revision);
  PlaceBeside(L"TestInstaller-unsigned.exe");
  StampAndStart();
  // The user is told; each box the program shows is answered.
  std::vector<std::wstring> told;
  StubProduct::WaitUntil([&] {
    if (HWND box = product_.MessageBox()) {
      told.push_back(ControlText(box, kMessageBoxTextId));
      PressButton(box, IDOK);
      StubProduct::WaitUntil([&] { return !::IsWindow(box) || !::IsWindowVisible(box); }, 10000);
    }
    return !product_.Running();
  }, kExitWaitMs);
  EXPECT_NE(product_.WaitForExit(), StubProduct::kStillRunning);
  EXPECT_FALSE(told.empty()) << "the refusal is shown to the user";
  // Started programs show at once in the process list, and a finished test
  // installer has written its record: neither happened.
  EXPECT_FALSE(StubProduct::ProcessRunsFrom(beside_));
  EXPECT_TRUE(StubProduct::InstallerRecord(beside_).empty()) << "the unsigned installer ran";
}

}  // namespace
}  // namespace e2e
