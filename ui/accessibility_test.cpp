// What assistive technology and the keyboard meet in the dialogs: the
// accessible names, the events that announce status changes, access keys,
// Escape and the tab order.
#include <gtest/gtest.h>

#include <oleacc.h>

#include <memory>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "foundation/strings.h"
#include "ui/appmessages.h"
#include "ui/guires.h"
#include "ui/maindlg.h"
#include "ui/networkerrordlg.h"
#include "ui/res/resource.h"
#include "ui/uitest_win.h"
#include "ui/updatedlg.h"

namespace ui {
namespace {

using testing::ControlText;

// The name a screen reader reads for a window, through the accessibility
// interface of the system (Wine's).
std::wstring AccessibleName(HWND window) {
  IAccessible* accessible = nullptr;
  if (FAILED(::AccessibleObjectFromWindow(window, OBJID_CLIENT, IID_IAccessible,
                                          reinterpret_cast<void**>(&accessible)))) {
    return L"(no accessible object)";
  }
  VARIANT self;
  ::VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  std::wstring result;
  if (SUCCEEDED(accessible->get_accName(self, &name)) && name) result = name;
  ::SysFreeString(name);
  accessible->Release();
  return result;
}

// Name changes announced for a window, as a screen reader hooks them.
class NameChanges {
 public:
  NameChanges() {
    current_ = this;
    hook_ = ::SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr, &NameChanges::Hook,
                              ::GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
  }
  ~NameChanges() {
    if (hook_) ::UnhookWinEvent(hook_);
    current_ = nullptr;
  }
  bool hooked() const { return hook_ != nullptr; }
  int For(HWND window) const {
    int count = 0;
    for (HWND changed : windows_) count += changed == window ? 1 : 0;
    return count;
  }
  void Clear() { windows_.clear(); }

 private:
  static void CALLBACK Hook(HWINEVENTHOOK, DWORD, HWND window, LONG object, LONG child, DWORD, DWORD) {
    if (current_ && object == OBJID_CLIENT && child == CHILDID_SELF) current_->windows_.push_back(window);
  }
  static NameChanges* current_;
  HWINEVENTHOOK hook_ = nullptr;
  std::vector<HWND> windows_;
};
NameChanges* NameChanges::current_ = nullptr;

// The controls Tab visits from the first one, in order, once around.
std::vector<int> TabOrder(HWND dialog) {
  std::vector<int> ids;
  HWND first = ::GetNextDlgTabItem(dialog, nullptr, FALSE);
  for (HWND control = first; control;) {
    ids.push_back(::GetDlgCtrlID(control));
    control = ::GetNextDlgTabItem(dialog, control, FALSE);
    if (control == first || ids.size() > 32) break;
  }
  return ids;
}

class AccessibilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GetGUIRes().Create(L"0409"); }

  AccessibilityTest() : manifest_(environment_) {}

  void SetUp() override {
    ASSERT_TRUE(manifest_.Load(config_test::ProductManifestText()));
    seams_.ticks = [] { return 1000u; };
    seams_.proxyServer = [] { return std::wstring(); };
    seams_.shell = &tray_;
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  }
  void TearDown() override {
    main_.reset();
    ::CoUninitialize();
  }

  HWND OpenMain() {
    main_.reset(new CMainDlg(host_, manifest_, seams_));
    HWND window = main_->Create(nullptr);
    EXPECT_NE(window, nullptr);
    main_->ShowWindow(SW_SHOW);
    testing::PumpMessages();
    return window;
  }
  void PostStatus(HWND window, const wchar_t* text) {
    ::PostMessageW(window, EWM_STATUSTEXT, IDC_STATUS, GiveStatusText(text));
    testing::PumpMessages();
  }
  // A key as the thread's loop meets it: the dialog's filter first.
  bool Key(HWND target, UINT message, WPARAM key) {
    MSG msg{target, message, key, message == WM_SYSCHAR ? (1 << 29) : 0, 0, {}};
    const bool filtered = loop_.Filters(msg);
    testing::PumpMessages();
    return filtered;
  }

  config_test::FakeEnvironment environment_;
  ProductManifest manifest_;
  testing::ThreadLoop loop_;
  testing::TestHost host_;
  testing::RecordingShell tray_;
  CMainDlg::Environment seams_;
  std::unique_ptr<CMainDlg> main_;
};

TEST_F(AccessibilityTest, TheProgressBarIsNamedForWhatItMeasures) {
  HWND window = OpenMain();
  HWND bar = ::GetDlgItem(window, IDC_PROGRESS);
  PostStatus(window, L"Downloading Sample Product Installer...");
  ::PostMessageW(window, EWM_PROGRESSBYTES, IDC_STATUS, GiveProgressBytes(2097152, 1048576));
  testing::PumpMessages();
  // The static before it names it where the bar has no text of its own; it
  // is the hidden label, not the welcome text above.
  HWND label = ::GetWindow(bar, GW_HWNDPREV);
  EXPECT_EQ(::GetDlgCtrlID(label), IDC_PROGRESS_LABEL);
  EXPECT_FALSE(::IsWindowVisible(label));
  EXPECT_EQ(ControlText(window, IDC_PROGRESS_LABEL), L"Downloading Sample Product Installer...");
  EXPECT_EQ(AccessibleName(bar), L"Downloading Sample Product Installer...") << "without the progress line";
  // Paused, the name says so.
  main_->SendMessage(WM_COMMAND, ID_TRAY_PAUSE);
  EXPECT_EQ(AccessibleName(bar), L"Paused : Downloading Sample Product Installer...");
}

TEST_F(AccessibilityTest, StatusChangesAreAnnounced) {
  NameChanges changes;
  ASSERT_TRUE(changes.hooked());
  HWND window = OpenMain();
  HWND status = ::GetDlgItem(window, IDC_STATUS);
  HWND bar = ::GetDlgItem(window, IDC_PROGRESS);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool barRenamed;
  };
  const Step steps[] = {
      {"a status text", [&] { PostStatus(window, L"Downloading"); }, true},
      {"a progress line",
       [&] { ::PostMessageW(window, EWM_PROGRESSBYTES, IDC_STATUS, GiveProgressBytes(2048, 1024)); }, false},
      {"pause", [&] { main_->SendMessage(WM_COMMAND, ID_TRAY_PAUSE); }, true},
      {"resume", [&] { main_->SendMessage(WM_COMMAND, ID_TRAY_RESUME); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    testing::PumpMessages();
    changes.Clear();
    step.act();
    testing::PumpMessages();
    EXPECT_GE(changes.For(status), 1);
    EXPECT_EQ(changes.For(bar) >= 1, step.barRenamed);
  }
}

TEST_F(AccessibilityTest, AccessKeysAndEscapeInTheMainDialog) {
  HWND window = OpenMain();
  EXPECT_EQ(ControlText(window, IDC_PAUSE), L"&Pause");
  EXPECT_EQ(ControlText(window, IDC_EXIT), L"&Exit");
  // Alt+P pauses, and the button then offers Resume with its key.
  EXPECT_TRUE(Key(window, WM_SYSCHAR, L'p'));
  EXPECT_EQ(host_.setRunningCalls, std::vector<bool>{false});
  EXPECT_EQ(ControlText(window, IDC_PAUSE), L"&Resume");
  EXPECT_TRUE(Key(window, WM_SYSCHAR, L'r'));
  EXPECT_EQ(host_.setRunningCalls, (std::vector<bool>{false, true}));
  // Escape is the close box: into the notification area, nothing ends.
  EXPECT_TRUE(Key(::GetDlgItem(window, IDC_PAUSE), WM_KEYDOWN, VK_ESCAPE));
  EXPECT_FALSE(::IsWindowVisible(window));
  EXPECT_TRUE(host_.inTray);
  EXPECT_EQ(host_.cancels, 0);
  // Alt+E is Exit.
  main_->ShowWindow(SW_SHOW);
  EXPECT_TRUE(Key(window, WM_SYSCHAR, L'e'));
  EXPECT_EQ(host_.cancels, 1);
}

TEST_F(AccessibilityTest, TabFollowsTheReadingOrder) {
  HWND main = OpenMain();
  EXPECT_EQ(TabOrder(main), (std::vector<int>{IDC_PAUSE, IDC_EXIT}));
  main_.reset();

  CUpdateDlg update(host_, manifest_, [](const std::wstring&) { return std::wstring(); },
                    [] { return UtcTime{2024, 2, 29, 12, 0, 0}; });
  HWND updateWindow = update.Create(nullptr);
  ASSERT_NE(updateWindow, nullptr);
  EXPECT_EQ(TabOrder(updateWindow), (std::vector<int>{IDC_DOWNLOAD, IDC_IGNORE}));
  update.Unregister();
  update.DestroyWindow();

  ProxyFields proxy;  // usable, so every field and Retry are enabled
  proxy.useProxy = true;
  proxy.address = L"proxy.local";
  proxy.port = L"3128";
  CNetworkErrorDlg network(host_, L"message", L"title", proxy);
  HWND networkWindow = network.Create(nullptr);
  ASSERT_NE(networkWindow, nullptr);
  EXPECT_EQ(TabOrder(networkWindow), (std::vector<int>{IDC_USE_PROXY, IDC_PROXY_ADDRESS, IDC_PROXY_PORT,
                                                        IDC_PROXY_USER, IDC_PROXY_PASSWORD, IDC_RETRY, IDC_EXIT}));
  network.DestroyWindow();
}

}  // namespace
}  // namespace ui
