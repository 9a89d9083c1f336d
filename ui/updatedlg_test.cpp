/*
 * Exercises CUpdateDlg against a loaded retail manifest, with the update server replaced by a
 * lambda that records the requested address and returns a canned answer, and with a fixed clock.
 * Each test builds the dialog through Make and usually queries first, so the offer's version and
 * date are known before the window exists; Open then creates it modeless and pumps messages so its
 * initialisation has run. The choice tests run the thread loop until the dialog posts its quit
 * code, then check the window, the loop's filter, the pings and the installer address. The
 * question tests send the dialog's own messages from a worker thread while a script answers the
 * message box it opens.
 */
#include "ui/updatedlg.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "ui/appmessages.h"
#include "ui/guires.h"
#include "ui/uitest_win.h"

namespace ui {
namespace {

using testing::ControlText;
using testing::TestHost;

const wchar_t* const kRetailManifest =
    L"<?xml version=\"1.0\"?>\n<DownloadManager><ProductRelease><ReleaseType>Retail</ReleaseType>"
    L"<PartnerId>100</PartnerId><PingModuleEntries>http://127.0.0.1:1/ping</PingModuleEntries></ProductRelease>"
    L"<ProductData><Name>Sample Product</Name><Id>1</Id><MajorRevision>3.0</MajorRevision>"
    L"<Revision>3.0.0.100</Revision></ProductData>"
    L"<FileList type=\"installer\"><File type=\"exe\"><URI>http://mirror/3.0/SampleSetup.exe</URI></File></FileList>"
    L"<RetailCDInstallerExe>setup.exe</RetailCDInstallerExe>"
    L"<SmartUpdateURI>http://127.0.0.1:1/check?product=Sample</SmartUpdateURI></DownloadManager>";

const wchar_t* const kNewerAnswer =
    L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<smartupdate><retailupgrade><version>3.1</version>"
    L"<releasedate>2010-03-15</releasedate><download>http://mirror/3.1/SampleSetup31.exe</download>"
    L"</retailupgrade></smartupdate>";

class UpdateDlgTest : public ::testing::Test {
 protected:
  // GUI resources are created once for the whole suite, before any dialog is built from them.
  static void SetUpTestSuite() { GetGUIRes().Create(L"0409"); }

  UpdateDlgTest() : manifest_(environment_) {}

  // Every test starts from the retail manifest; a failed load stops the test before any dialog
  // exists.
  void SetUp() override { ASSERT_TRUE(manifest_.Load(kRetailManifest)); }
  // The dialog goes first, while the host, manifest and loop it refers to still exist; its
  // destructor removes it from the thread loop.
  void TearDown() override { dialog_.reset(); }

  // The dialog, asked with `answer` coming back from the update server.
  void Make(const std::wstring& answer) {
    // Each call replaces any earlier dialog; the fetch lambda holds its own copy of `answer` and
    // records each requested address in askedUrl_, and the clock always gives the same moment.
    dialog_.reset(new CUpdateDlg(
        host_, manifest_,
        [this, answer](const std::wstring& url) {
          askedUrl_ = url;
          return answer;
        },
        [] { return UtcTime{2024, 2, 29, 12, 0, 0}; }));
  }
  // Pumping after showing lets WM_INITDIALOG's work (texts, registration, main window) finish
  // before the test checks it.
  HWND Open() {
    HWND window = dialog_->Create(nullptr);
    EXPECT_NE(window, nullptr);
    dialog_->ShowWindow(SW_SHOW);
    testing::PumpMessages();
    return window;
  }
  // The first file of the "installer" list, which AcceptUpdate rewrites.
  std::wstring InstallerUri() { return manifest_.FindFileList(L"installer")->files[0].uri; }

  // manifest_ is built from environment_, so environment_ must be declared before it.
  config_test::FakeEnvironment environment_;
  ProductManifest manifest_;
  // The thread loop the dialog registers its filter with; its Run returns the code End posts.
  testing::ThreadLoop loop_;
  TestHost host_;
  std::wstring askedUrl_;
  std::unique_ptr<CUpdateDlg> dialog_;
};

TEST_F(UpdateDlgTest, HighContrastTakesTheUsersColours) {
  Make(kNewerAnswer);
  ASSERT_TRUE(dialog_->QuerySmartUpdate());
  testing::ExpectPanelColoursFollowContrast(Open(), IDC_VERSION);
}

TEST_F(UpdateDlgTest, OffersTheNewerReleaseWithItsTexts) {
  Make(kNewerAnswer);
  ASSERT_TRUE(dialog_->QuerySmartUpdate());
  // The query address is the manifest's SmartUpdateURI followed by "&PID=100&"; only this prefix
  // is checked because more parameters follow.
  EXPECT_EQ(askedUrl_.find(L"http://127.0.0.1:1/check?product=Sample&PID=100&"), 0u) << askedUrl_;
  EXPECT_EQ(dialog_->onlineVersion(), L"3.1");
  EXPECT_EQ(dialog_->releaseDate(), L"15 March, 2010");

  HWND window = Open();
  // OnInitDialog makes the dialog the host's main window.
  EXPECT_EQ(host_.mainWindow, window);
  testing::ExpectDialogTexts(
      window, L"Setup - Sample Product", IDC_TITLE,
      {{IDC_TITLE, L"Welcome to the Sample Product Setup Wizard"},
       {IDC_LINE1, L"This will install Sample Product 3.0 on your computer."},
       {IDC_LINE2,
        L"There is a more up to date version online. Would you like to download and install that version?"},
       {IDC_VERSION, L"Online Version: 3.1\r\nRelease Date: 15 March, 2010"},
       {IDC_DOWNLOAD, L"Download"},
       {IDC_IGNORE, L"Ignore"}});
  EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
  // A Tab keydown aimed at a child control: Filters reports true only when a registered message
  // filter takes it, here the dialog's dialog-message handling.
  MSG tab{};
  tab.hwnd = ::GetDlgItem(window, IDC_DOWNLOAD);
  tab.message = WM_KEYDOWN;
  tab.wParam = VK_TAB;
  EXPECT_TRUE(loop_.Filters(tab)) << "the dialog's filter is in the thread's loop";
}

TEST_F(UpdateDlgTest, NoOfferForTheSameReleaseOrNoAnswer) {
  // The manifest's own revision is not newer, and an empty answer gives no offer either.
  for (const wchar_t* answer :
       {L"<smartupdate><retailupgrade><version>3.0.0.100</version><releasedate>2010-03-15</releasedate>"
        L"<download>http://mirror/3.0/SampleSetup.exe</download></retailupgrade></smartupdate>",
        L""}) {
    Make(answer);
    EXPECT_FALSE(dialog_->QuerySmartUpdate()) << answer;
  }
}

// One way to end the dialog, the code loop_.Run must return for it, and whether the offer is
// taken.
struct Choice {
  const char* name;
  std::function<void(CUpdateDlg&)> choose;
  int exitCode;
  bool accepted;
};

TEST_F(UpdateDlgTest, TheChoiceEndsTheLoop) {
  // The Exit command ends like Ignore, the close box like Escape; only Download accepts the offer.
  const Choice choices[] = {
      {"Download", [](CUpdateDlg& d) { CButtonCtrl(d.GetDlgItem(IDC_DOWNLOAD)).Click(); }, CUpdateDlg::kDownload,
       true},
      {"Ignore", [](CUpdateDlg& d) { CButtonCtrl(d.GetDlgItem(IDC_IGNORE)).Click(); }, CUpdateDlg::kIgnore, false},
      {"the Exit command", [](CUpdateDlg& d) { d.PostMessage(WM_COMMAND, ID_TRAY_EXIT); }, CUpdateDlg::kIgnore,
       false},
      {"the close box", [](CUpdateDlg& d) { d.PostMessage(WM_CLOSE); }, CUpdateDlg::kClosed, false},
      {"Escape", [](CUpdateDlg& d) { d.PostMessage(WM_COMMAND, IDCANCEL); }, CUpdateDlg::kClosed, false},
  };
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.name);
    // The manifest is reloaded and the pings cleared each round because a Download round rewrites
    // the installer address and records a ping.
    ASSERT_TRUE(manifest_.Load(kRetailManifest));
    host_.pings.clear();
    Make(kNewerAnswer);
    ASSERT_TRUE(dialog_->QuerySmartUpdate());
    HWND window = Open();
    choice.choose(*dialog_);
    EXPECT_EQ(loop_.Run(), choice.exitCode);
    EXPECT_FALSE(::IsWindow(window));
    // An empty message is no longer filtered once End has unregistered the dialog.
    EXPECT_FALSE(loop_.Filters(MSG{})) << "the filter left the loop";
    if (choice.accepted) {
      EXPECT_EQ(host_.pings, std::vector<std::wstring>{L"4"});
      EXPECT_EQ(InstallerUri(), L"http://mirror/3.1/SampleSetup31.exe");
      // InstallerExe becomes the file name of the accepted address.
      EXPECT_EQ(manifest_.GetSetting(L"InstallerExe"), L"SampleSetup31.exe");
    } else {
      EXPECT_TRUE(host_.pings.empty());
      EXPECT_EQ(InstallerUri(), L"http://mirror/3.0/SampleSetup.exe");
    }
  }
}

// With no offer AcceptUpdate returns false and neither pings nor touches the installer address.
TEST_F(UpdateDlgTest, AcceptingWithoutAnOfferChangesNothing) {
  Make(L"");
  EXPECT_FALSE(dialog_->QuerySmartUpdate());
  EXPECT_FALSE(dialog_->AcceptUpdate());
  EXPECT_TRUE(host_.pings.empty());
  EXPECT_EQ(InstallerUri(), L"http://mirror/3.0/SampleSetup.exe");
}

TEST_F(UpdateDlgTest, QuestionsGetPlainMessageBoxes) {
  struct Question {
    const char* name;
    UINT message;
    int32_t code;
    const wchar_t* text;
  };
  // EWM_SHOWERROR carries a string id in wParam; EWM_SHOWMESSAGE carries a MessageRequest pointer
  // in lParam, whose code here is no string id.
  const Question questions[] = {
      {"an error box", EWM_SHOWERROR, 145,
       L"Installation failed due to Norvik server error.\r\n\r\nPlease try again later."},
      // No proxy dialog here: the code is no string id, so it reads as the
      // error box of that download result.
      {"a network error", EWM_SHOWMESSAGE, 0x1008,
       L"Installation failed due to network error.\r\n\r\nPlease check your network settings and try again."},
  };
  for (const Question& question : questions) {
    SCOPED_TRACE(question.name);
    Make(kNewerAnswer);
    HWND window = Open();
    MessageRequest request = MakeMessageRequest(kMessageRetryError, nullptr, nullptr, question.code);
    LRESULT answer = 0;
    std::wstring title;
    std::wstring text;
    std::thread worker;
    // The box is modal, so the message is sent from a worker thread: the window thread runs
    // loop_.Run, which delivers the cross-thread send, and the script finds and answers the box;
    // after the answer returns the worker posts WM_QUIT so Run ends.
    testing::RunWithScript(
        "a message box", testing::FindMessageBox,
        [&] {
          const DWORD windowThread = ::GetCurrentThreadId();
          // The window thread's id is copied in, since the worker cannot read it from its own
          // thread.
          worker = std::thread([&, windowThread] {
            answer = question.message == EWM_SHOWERROR
                         ? ::SendMessageW(window, EWM_SHOWERROR, static_cast<WPARAM>(question.code), 0)
                         : ::SendMessageW(window, EWM_SHOWMESSAGE, 0, reinterpret_cast<LPARAM>(&request));
            ::PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
          });
          return static_cast<INT_PTR>(loop_.Run());
        },
        [&](HWND box) {
          title = CWindow(box).GetWindowText();
          text = testing::MessageBoxText(box);
          // The box is owned by the dialog, and no network error dialog appears in its place.
          EXPECT_EQ(::GetWindow(box, GW_OWNER), window);
          EXPECT_EQ(FindDialog(IDD_NETWORK_ERROR), nullptr);
          ::SendMessageW(box, WM_COMMAND, question.message == EWM_SHOWERROR ? IDOK : IDCANCEL, 0);
        });
    // Joined before the answer is read, because the worker writes it.
    worker.join();
    EXPECT_EQ(title, L"Error - Sample Product Setup");
    EXPECT_EQ(text, question.text);
    // The button the script pressed decides the answer: IDOK gives kAnswerOk, IDCANCEL
    // kAnswerCancel.
    EXPECT_EQ(answer, question.message == EWM_SHOWERROR ? kAnswerOk : kAnswerCancel);
  }
}

}  // namespace
}  // namespace ui
