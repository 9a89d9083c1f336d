/*
 * Drives the main dialog on the test's own thread, with the clock, the browser proxy and the shell
 * replaced through the dialog's environment, and checks what the user and the workflow would see.
 * Each test opens a dialog with `Open`, feeds it the application's window messages with `Post` or
 * `SendMessage`, and reads back control texts, the recording shell's calls and the test host's
 * counters. Questions from workers run through `AskFromAWorker`, which runs the thread's loop
 * while a second thread waits on a sent message. `ProxyRecorder` stands in for the download
 * engine, so tests can see every proxy the dialog hands over.
 */
#include "ui/maindlg.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config/product_manifest.h"
#include "config/test_support.h"
#include "downloadmanager/downloaderfactory.h"
#include "engine/downloader.h"
#include "tests/support/tracecapture.h"
#include "ui/appmessages.h"
#include "ui/guires.h"
#include "ui/uitest_win.h"

namespace ui {
namespace {

using testing::ControlText;
using testing::RecordingShell;
using testing::TestHost;

// The download engine's side of the proxy: records what it is given.
class ProxyRecorder : public Downloader {
 public:
  // One recorded `SetProxyData` call, field for field.
  struct Proxy {
    std::wstring address, port, user, password;
    bool useProxy;
  };
  // A function-local static, so the record outlives each dialog and needs no definition elsewhere;
  // SetUp clears it before each test.
  static std::vector<Proxy>& calls() {
    static std::vector<Proxy> recorded;
    return recorded;
  }
  void SetProxyData(const std::wstring& address, const std::wstring& port, const std::wstring& user,
                    const std::wstring& password, bool useProxy) override {
    calls().push_back({address, port, user, password, useProxy});
  }
  // The job calls return 0 and the report calls do nothing, so only the proxy calls leave a trace.
  int32_t StartDownload(const std::wstring&) override { return 0; }
  int32_t EndDownload(const std::wstring&) override { return 0; }
  int32_t CompleteDownload(const std::wstring&) override { return 0; }
  int32_t QueryJob(const std::wstring&) override { return 0; }
  int32_t GetPercentComplete(const std::wstring&, StatusReport&, int32_t&) override { return 0; }
  void GetFilesForJob(const std::wstring&, StatusReport&) override {}
  void AddToJob(const std::wstring&, const StatusReport&) override {}
  void RemoveFromJob(const std::wstring&, const StatusReport&) override {}
  void UpdateExpectedSizes(const std::wstring&, const StatusReport&) override {}
};

// Sends a message from a thread of its own, as a worker asks the window.
class Worker {
 public:
  // `done_` is set only after `body` returns, so `done()` tells whether the sent message has come
  // back.
  explicit Worker(std::function<void()> body) : thread_([this, body] {
    body();
    done_ = true;
  }) {}
  // Joins here only if `Join` was not called, so a worker that is still waiting is never left
  // running past its owner.
  ~Worker() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  void Join() { thread_.join(); }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class MainDlgTest : public ::testing::Test {
 protected:
  // Registered once for the suite: every dialog built afterwards hands its proxy to the recorder
  // instead of a real engine.
  static void SetUpTestSuite() {
    GetGUIRes().Create(L"0409");
    DownloaderFactory::ReplaceForTesting(DownloaderFactory::kHttpRange, new ProxyRecorder());
  }

  // `environment_` is declared before `manifest_`, so it is built before the manifest takes it
  // here.
  MainDlgTest() : manifest_(environment_) {}

  void SetUp() override {
    ASSERT_TRUE(manifest_.Load(config_test::ProductManifestText()));
    ProxyRecorder::calls().clear();
    // The dialog reads the clock only through `tick_`, so a test sets the time of each report by
    // hand.
    seams_.ticks = [this] { return tick_; };
    // `browserProxy_` starts as `proxy.corp:3128`; tests clear it to see the dialog with no
    // browser proxy.
    seams_.proxyServer = [this] { return browserProxy_; };
    seams_.shell = &tray_;
  }

  // The dialog goes before the members it refers to (host, manifest, shell).
  void TearDown() override { dialog_.reset(); }

  // Creates and shows the dialog; the job it starts is the host's.
  HWND Open() {
    // The dialog keeps references to `host_` and `manifest_`, which live as long as the fixture.
    dialog_.reset(new CMainDlg(host_, manifest_, seams_));
    HWND window = dialog_->Create(nullptr);
    EXPECT_NE(window, nullptr);
    dialog_->ShowWindow(SW_SHOW);
    // Lets the messages sent while the dialog opens and starts its workflow run before the test
    // looks.
    testing::PumpMessages();
    return window;
  }

  // Posts as the application does and lets the dialog handle it.
  void Post(UINT message, WPARAM wParam, LPARAM lParam) {
    // Posting instead of sending puts the report through the queue, as a worker's report comes;
    // the pump then handles it on this thread.
    ASSERT_TRUE(dialog_->PostMessage(message, wParam, lParam));
    testing::PumpMessages();
  }
  void PostStatus(const wchar_t* text) { Post(EWM_STATUSTEXT, IDC_STATUS, GiveStatusText(text)); }
  void PostBytes(uint32_t tick, uint64_t total, uint64_t done) {
    // Set before posting, so the handler reads this report's tick.
    tick_ = tick;
    Post(EWM_PROGRESSBYTES, IDC_STATUS, GiveProgressBytes(total, done));
  }

  CProgressBarCtrl Bar() const { return CProgressBarCtrl(dialog_->GetDlgItem(IDC_PROGRESS)); }

  config_test::FakeEnvironment environment_;
  ProductManifest manifest_;
  testing::ThreadLoop loop_;
  TestHost host_;
  RecordingShell tray_;
  uint32_t tick_ = 1000;
  std::wstring browserProxy_ = L"proxy.corp:3128";
  CMainDlg::Environment seams_;
  std::unique_ptr<CMainDlg> dialog_;
};

// A dialog that opens shows the product's texts, starts exactly one job with its own controls
// record, adds the tray icon and hands the browser's proxy to the engine.
TEST_F(MainDlgTest, OpensWithItsTextsAndStartsTheWorkflow) {
  HWND window = Open();
  testing::ExpectDialogTexts(
      window, L"Setup - Sample Product", IDC_TITLE,
      {{IDC_TITLE, L"Welcome to the Sample Product Setup Wizard"},
       {IDC_LINE1, L"This will install Sample Product 3.0 on your computer."},
       {IDC_LINE2, L"It is recommended that you close all other applications before continuing."},
       {IDC_STATUS, L""},
       {IDC_PAUSE, L"&Pause"},
       {IDC_EXIT, L"&Exit"}});
  // Both hidden controls must stay hidden after the dialog has laid itself out.
  for (int id : {IDC_HIDDEN1, IDC_HIDDEN2}) EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(window, id))) << id;
  EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(::SendMessageW(window, WM_GETICON, ICON_SMALL, 0), 0);

  // The application knows its window, and the workflow runs with the controls.
  EXPECT_EQ(host_.mainWindow, window);
  EXPECT_EQ(host_.jobsStarted, 1);
  ASSERT_TRUE(host_.controls);
  // The host and the dialog hold the same record, so the workflow reports to the controls this
  // window owns.
  EXPECT_EQ(host_.controls.get(), dialog_->progressControls());
  EXPECT_EQ(host_.controls->statusTextId, static_cast<uint32_t>(IDC_STATUS));
  EXPECT_EQ(host_.controls->progressBarId, static_cast<uint32_t>(IDC_PROGRESS));

  // The notification-area icon, and the filter in the thread's loop.
  ASSERT_FALSE(tray_.calls.empty());
  EXPECT_EQ(tray_.calls[0].message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(tray_.calls[0].tip, L"Setup - Sample Product");
  EXPECT_EQ(tray_.calls[0].id, static_cast<UINT>(IDR_TRAY_MENU));
  MSG tab{};
  tab.hwnd = ::GetDlgItem(window, IDC_EXIT);
  tab.message = WM_KEYDOWN;
  tab.wParam = VK_TAB;
  // A Tab on a child control counts as filtered only if the dialog's pre-translation sits in the
  // thread's loop.
  EXPECT_TRUE(loop_.Filters(tab)) << "dialog navigation goes through the dialog's filter";

  // The engine was given the browser's proxy, switched off.
  ASSERT_EQ(ProxyRecorder::calls().size(), 1u);
  const ProxyRecorder::Proxy& proxy = ProxyRecorder::calls()[0];
  // `proxy.corp:3128` is split at the colon into the address `proxy.corp` and the port `3128`.
  EXPECT_EQ(proxy.address, L"proxy.corp");
  EXPECT_EQ(proxy.port, L"3128");
  EXPECT_EQ(proxy.user, L"");
  // The fields are filled from the browser but off until the user turns them on in the network
  // error dialog.
  EXPECT_FALSE(proxy.useProxy);
}

// With no browser proxy the address stays empty and the port falls back to 8080.
TEST_F(MainDlgTest, WithoutABrowserProxyThePortIs8080) {
  browserProxy_.clear();
  Open();
  ASSERT_EQ(ProxyRecorder::calls().size(), 1u);
  EXPECT_EQ(ProxyRecorder::calls()[0].address, L"");
  EXPECT_EQ(ProxyRecorder::calls()[0].port, L"8080");
}

TEST_F(MainDlgTest, ProgressBarFollowsTheWorkflow) {
  Open();
  // The range and each step travel in the high word of the lParam; the bar's position adds the
  // steps, 38 + 12 = 50.
  Post(EWM_PROGRESSRANGE, IDC_PROGRESS, HighWordParam(100));
  EXPECT_EQ(Bar().SendMessage(PBM_GETRANGE, FALSE), 100);
  Post(EWM_PROGRESSSTEP, IDC_PROGRESS, HighWordParam(38));
  EXPECT_EQ(Bar().GetPos(), 38);
  Post(EWM_PROGRESSSTEP, IDC_PROGRESS, HighWordParam(12));
  EXPECT_EQ(Bar().GetPos(), 50);
  Post(EWM_PROGRESSRESET, IDC_PROGRESS, 0);
  EXPECT_EQ(Bar().GetPos(), 0);
}

// Bytes are shown in KB (bytes / 1024) with the percentage of the total; the tray tip is a space,
// the line, a colon and the state.
TEST_F(MainDlgTest, ProgressLineShowsRateAndTimeLeft) {
  HWND window = Open();
  PostStatus(L"Downloading Sample Product Installer...");
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading Sample Product Installer...");

  // 19 of 50 MiB; a first report has no rate and no time left.
  PostBytes(5000, 52428800, 19922944);
  // 52428800 / 1024 = 51200 KB and 19922944 / 1024 = 19456 KB; 19456 / 51200 = 0.38, shown as 38%.
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading Sample Product Installer...\r\n19456/51200 KB (0 KB/s) 38%");
  EXPECT_EQ(tray_.tip(), L" 19456/51200 KB (0 KB/s) 38%:Installation Active");
  // 1 MiB more a second later: 1024 KB/s, 30 MiB to go take 30 s. The
  // earlier line is replaced, not added to.
  PostBytes(6000, 52428800, 20971520);
  // 1048576 bytes more over 1000 ticks give 1024 KB/s; 51200 - 20480 = 30720 KB left at that rate
  // take 30 s, shown as -0:30.
  EXPECT_EQ(ControlText(window, IDC_STATUS),
            L"Downloading Sample Product Installer...\r\n20480/51200 KB (1024 KB/s, -0:30) 40%");
  EXPECT_EQ(tray_.tip(), L" 20480/51200 KB (1024 KB/s, -0:30) 40%:Installation Active");

  // A reset progress forgets the samples: no rate from the next report.
  Post(EWM_PROGRESSRESET, IDC_PROGRESS, 0);
  // 26214400 / 1024 = 25600 KB, half of 51200; with the samples forgotten the rate shows 0 and no
  // time left.
  PostBytes(7000, 52428800, 26214400);
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading Sample Product Installer...\r\n25600/51200 KB (0 KB/s) 50%");

  // A new status text replaces the whole text.
  PostStatus(L"Installing Sample Product");
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Installing Sample Product");
}

// Reports come only when bytes arrive; while none do, the dialog's timer
// brings the rate and the time left up to date.
TEST_F(MainDlgTest, ProgressLineFallsWhileNothingArrives) {
  // The timer is sent by hand with the clock set first, so each firing sees a known tick.
  HWND window = Open();
  const auto timerFiresAt = [&](uint32_t tick) {
    tick_ = tick;
    dialog_->SendMessage(WM_TIMER, CMainDlg::kProgressLineTimer);
  };
  PostStatus(L"Downloading");
  PostBytes(1000, 2097152, 524288);
  PostBytes(2000, 2097152, 1048576);
  timerFiresAt(2500);
  // Half a second after the last report the rate still shows 512 KB/s, and 1024 KB left at that
  // rate take 2 s.
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading\r\n1024/2048 KB (512 KB/s, -0:02) 50%");
  timerFiresAt(4000);
  // 170 KB/s matches the 512 KB that arrived over the 3000 ms since the sample at tick 1000, and
  // 1024 KB left at 170 KB/s take about 6 s.
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading\r\n1024/2048 KB (170 KB/s, -0:06) 50%");
  timerFiresAt(7000);
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading\r\n1024/2048 KB (0 KB/s) 50%");
  // The timer's tooltip update reaches the recording shell only once the pump has run.
  testing::PumpMessages();
  EXPECT_EQ(tray_.tip(), L" 1024/2048 KB (0 KB/s) 50%:Installation Active");

  // Bytes again: the rate of the new report.
  PostBytes(8000, 2097152, 1572864);
  // A report replaces the decayed line; the counts are 1572864 / 1024 = 1536 KB of 2048, that is
  // 75%.
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading\r\n1536/2048 KB (146 KB/s, -0:02) 75%");

  // The paused line stays as it is.
  dialog_->SendMessage(WM_COMMAND, ID_TRAY_PAUSE);
  // Taken right after the pause, so the later timer firing is checked against the paused line
  // itself.
  const std::wstring paused = ControlText(window, IDC_STATUS);
  timerFiresAt(60000);
  EXPECT_EQ(ControlText(window, IDC_STATUS), paused);
  // As does a status text without a line.
  dialog_->SendMessage(WM_COMMAND, ID_TRAY_RESUME);
  PostStatus(L"Installing");
  // With no line under the status text the timer adds none, however late it fires.
  timerFiresAt(90000);
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Installing");
}

// Totals above 32 bits: 10737418240 / 1024 = 10485760 KB; 6442450944 + 104857600 bytes give
// 6291456 + 102400 = 6393856 KB.
TEST_F(MainDlgTest, ProgressLinePast4GiB) {
  HWND window = Open();
  PostStatus(L"Downloading");
  PostBytes(1000, 10737418240ull, 6442450944ull);
  PostBytes(2000, 10737418240ull, 6442450944ull + 104857600);
  // 102400 KB in 1000 ticks is 102400 KB/s; the 4091904 KB left take about 39.96 s, shown as
  // -0:40, and 6393856 / 10485760 is about 61%, shown as 60%.
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading\r\n6393856/10485760 KB (102400 KB/s, -0:40) 60%");
}

// A pair of actions for each way the user pauses, so one test body checks both.
struct PauseWay {
  const char* name;
  // Pause, then resume, as the user does it.
  std::function<void(CMainDlg&)> pause;
  std::function<void(CMainDlg&)> resume;
};

// Pausing tells the host to stop, turns the button into Resume, prefixes the status, pauses the
// bar and shows the paused tooltip; resuming undoes each of these.
TEST_F(MainDlgTest, PauseAndResume) {
  const auto click = [](CMainDlg& dialog) { CButtonCtrl(dialog.GetDlgItem(IDC_PAUSE)).Click(); };
  const auto command = [](UINT id) {
    return [id](CMainDlg& dialog) { dialog.SendMessage(WM_COMMAND, id); };
  };
  const PauseWay ways[] = {
      {"the button", click, click},
      {"the tray menu", command(ID_TRAY_PAUSE), command(ID_TRAY_RESUME)},
  };
  for (const PauseWay& way : ways) {
    SCOPED_TRACE(way.name);
    // Reset for each way, since both ways share the fixture's host.
    host_.running = true;
    host_.setRunningCalls.clear();
    HWND window = Open();
    PostStatus(L"Downloading");
    PostBytes(1000, 2097152, 524288);
    PostBytes(2000, 2097152, 1048576);
    EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading\r\n1024/2048 KB (512 KB/s, -0:02) 50%");

    way.pause(*dialog_);
    testing::PumpMessages();
    EXPECT_EQ(host_.setRunningCalls, std::vector<bool>{false});
    EXPECT_EQ(ControlText(window, IDC_PAUSE), L"&Resume");
    EXPECT_EQ(ControlText(window, IDC_STATUS), L"Paused : Downloading\r\n1024/2048 KB (0 KB/s) 50%")
        << "no rate and no time left while paused";
    EXPECT_EQ(Bar().GetState(), CProgressBarCtrl::State::Paused);
    EXPECT_EQ(tray_.tip(), L"Installation Paused");

    // What arrives while paused keeps the prefix.
    PostBytes(3000, 2097152, 1572864);
    EXPECT_EQ(ControlText(window, IDC_STATUS), L"Paused : Downloading\r\n1536/2048 KB (0 KB/s) 75%")
        << "the pause is no part of the rate";
    PostStatus(L"Downloading again");
    EXPECT_EQ(ControlText(window, IDC_STATUS), L"Paused : Downloading again");

    way.resume(*dialog_);
    testing::PumpMessages();
    EXPECT_EQ(host_.setRunningCalls, (std::vector<bool>{false, true}));
    EXPECT_EQ(ControlText(window, IDC_PAUSE), L"&Pause");
    EXPECT_EQ(ControlText(window, IDC_STATUS), L"Downloading again");
    EXPECT_EQ(Bar().GetState(), CProgressBarCtrl::State::Normal);
    EXPECT_EQ(tray_.tip(), L"Installation Active");
    // Each way opens its own dialog; the old one is destroyed before the next `Open`.
    dialog_.reset();
  }
}

// A second pause does not stack another `Paused : ` in front of the status.
TEST_F(MainDlgTest, PausingTwiceKeepsOnePrefix) {
  HWND window = Open();
  PostStatus(L"Downloading");
  dialog_->SendMessage(WM_COMMAND, ID_TRAY_PAUSE);
  dialog_->SendMessage(WM_COMMAND, ID_TRAY_PAUSE);
  EXPECT_EQ(ControlText(window, IDC_STATUS), L"Paused : Downloading");
}

// The close box and the minimise command both hide the window without destroying it and mark the
// application as in the tray; a left click on the icon brings it back.
TEST_F(MainDlgTest, ClosesIntoTheTrayAndComesBackOnAClick) {
  HWND window = Open();
  ASSERT_TRUE(::IsWindowVisible(window));
  for (UINT close : {static_cast<UINT>(WM_CLOSE), static_cast<UINT>(WM_COMMAND)}) {
    SCOPED_TRACE(close == WM_CLOSE ? "close box" : "command 1024");
    dialog_->SendMessage(close, close == WM_COMMAND ? IDC_MINIMIZE : 0);
    EXPECT_FALSE(::IsWindowVisible(window));
    EXPECT_TRUE(::IsWindow(window)) << "the dialog lives on";
    EXPECT_TRUE(host_.inTray);

    // The shell reports a left click on the icon.
    dialog_->SendMessage(dialog_->callbackMessage(), IDR_TRAY_MENU, WM_LBUTTONUP);
    EXPECT_TRUE(::IsWindowVisible(window));
    EXPECT_FALSE(host_.inTray);
  }
}

// `cancels` and `keeps` are the host's counts expected after `act`.
struct FinishWay {
  const char* name;
  std::function<void(CMainDlg&)> act;
  int cancels;  // the workflow told to stop
  int keeps;    // the logon entry kept for the next logon
};

// Each way of ending destroys the window, deletes the icon while the window is already hidden,
// removes the filter and ends the loop with 0.
TEST_F(MainDlgTest, EndsTheLoopWithZero) {
  const FinishWay ways[] = {
      {"the workflow ended", [](CMainDlg& d) { d.PostMessage(EWM_INSTALLFINISHED, 1); }, 0, 0},
      {"Exit", [](CMainDlg& d) { CButtonCtrl(d.GetDlgItem(IDC_EXIT)).Click(); }, 1, 0},
      {"Exit in the tray menu", [](CMainDlg& d) { d.SendMessage(WM_COMMAND, ID_TRAY_EXIT); }, 1, 0},
      {"the session ends", [](CMainDlg& d) { EXPECT_TRUE(d.SendMessage(WM_QUERYENDSESSION)); }, 1, 1},
  };
  for (const FinishWay& way : ways) {
    SCOPED_TRACE(way.name);
    host_.cancels = 0;
    host_.keeps = 0;
    tray_.calls.clear();
    HWND window = Open();
    way.act(*dialog_);
    // `act` only posts or sends; the loop has to run to carry the end through and return its code.
    EXPECT_EQ(loop_.Run(), 0);
    EXPECT_FALSE(::IsWindow(window));
    EXPECT_EQ(host_.cancels, way.cancels);
    EXPECT_EQ(host_.keeps, way.keeps);
    ASSERT_FALSE(tray_.calls.empty());
    EXPECT_EQ(tray_.calls.back().message, static_cast<DWORD>(NIM_DELETE));
    EXPECT_FALSE(tray_.calls.back().windowVisible) << "the window is hidden before the icon goes";
    EXPECT_FALSE(loop_.Filters(MSG{})) << "no filter of the gone dialog stays in the loop";
    dialog_.reset();
  }
}

// Runs the thread's loop while a worker asks the window something (`ask`);
// `script` answers once `find` sees the question. Once answered, the worker
// ends the loop.
void AskFromAWorker(testing::ThreadLoop& loop, const std::string& what, const std::function<HWND()>& find,
                    const std::function<void()>& ask, const std::function<void(HWND)>& script) {
  // Taken here, on the window's thread, because the worker needs it to post the quit to this
  // thread and not its own.
  const DWORD windowThread = ::GetCurrentThreadId();
  std::unique_ptr<Worker> worker;
  testing::RunWithScript(
      what, find,
      [&] {
        // The worker blocks in `ask` until the window answers; only then does it post WM_QUIT, so
        // the loop ends after the answer.
        worker.reset(new Worker([&] {
          ask();
          ::PostThreadMessageW(windowThread, WM_QUIT, 0, 0);
        }));
        // The loop runs on this thread, so the window handles the sent question, and `script` runs
        // once `find` sees the question open.
        return static_cast<INT_PTR>(loop.Run());
      },
      script);
  // Joined before returning, because the worker's lambda holds references to this function's
  // arguments and locals.
  worker->Join();
}

// While the network error dialog waits for the user, only the asking worker is blocked; the proxy
// the user types reaches the engine on Retry, and the password never appears in the trace.
TEST_F(MainDlgTest, NetworkErrorAsksForAProxyWhileOnlyTheWorkerWaits) {
  HWND window = Open();
  // Captures every trace line written from here on, so the password check below covers the whole
  // question.
  testutil::TraceCapture trace;
  MessageRequest request = MakeMessageRequest(kMessageRetryError, nullptr, nullptr, 0x11008);
  AskFromAWorker(
      loop_, "the network error dialog", [] { return FindDialog(IDD_NETWORK_ERROR); },
      [&] { ::SendMessageW(window, EWM_SHOWMESSAGE, 0, reinterpret_cast<LPARAM>(&request)); },
      [&](HWND network) {
        EXPECT_EQ(CWindow(network).GetWindowText(), L"Error - Sample Product Setup");
        EXPECT_EQ(ControlText(network, IDC_MESSAGE),
                  L"The network connection has been disconnected.\r\n\r\nCheck your internet connection and/or "
                  L"proxy settings and click 'Retry' to continue.");
        // Another worker's reports go through meanwhile, and the window
        // shows them: only the asking worker waits.
        Worker reporter([window] {
          ::PostMessageW(window, EWM_STATUSTEXT, IDC_STATUS, GiveStatusText(L"Still here"));
        });
        // The reporter has only posted, so it ends at once; the status change shows once this
        // thread pumps, inside the open question.
        reporter.Join();
        EXPECT_TRUE(reporter.done());
        testing::PumpMessages();
        EXPECT_EQ(ControlText(window, IDC_STATUS), L"Still here");

        // The browser's proxy stands in the fields; the user types another.
        EXPECT_EQ(ControlText(network, IDC_PROXY_ADDRESS), L"proxy.corp");
        CButtonCtrl(::GetDlgItem(network, IDC_USE_PROXY)).Click();
        ::SetWindowTextW(::GetDlgItem(network, IDC_PROXY_ADDRESS), L"");
        testing::TypeText(::GetDlgItem(network, IDC_PROXY_ADDRESS), L"proxy.local");
        ::SetWindowTextW(::GetDlgItem(network, IDC_PROXY_PORT), L"");
        testing::TypeText(::GetDlgItem(network, IDC_PROXY_PORT), L"8000");
        testing::TypeText(::GetDlgItem(network, IDC_PROXY_USER), L"me");
        testing::TypeText(::GetDlgItem(network, IDC_PROXY_PASSWORD), L"s3cret-Pa55");
        CButtonCtrl(::GetDlgItem(network, IDC_RETRY)).Click();
      });
  EXPECT_EQ(request.result, kAnswerRetry);
  ASSERT_FALSE(ProxyRecorder::calls().empty());
  const ProxyRecorder::Proxy& proxy = ProxyRecorder::calls().back();
  EXPECT_EQ(proxy.address, L"proxy.local");
  EXPECT_EQ(proxy.port, L"8000");
  EXPECT_EQ(proxy.user, L"me");
  EXPECT_EQ(proxy.password, L"s3cret-Pa55");
  EXPECT_TRUE(proxy.useProxy);
  // Each captured line is searched for the typed password.
  for (const std::wstring& line : trace.Lines()) {
    EXPECT_EQ(line.find(L"s3cret-Pa55"), std::wstring::npos) << "the password is never logged";
  }
}

// One answer to the network error dialog and the pause state expected once it is given.
struct PausedQuestionCase {
  const char* name;
  int button;        // pressed in the network error dialog
  bool runningAfter; // the installation runs once answered
};

// A pause made while the question is open stays only if the answer is Exit; after Retry the host
// is set running again and the dialog shows the active state.
TEST_F(MainDlgTest, APauseWhileAskedFollowsTheAnswer) {
  // A Retry starts the download again in the engine, whatever was paused
  // meanwhile: the dialog shows it running. Exit leaves the pause.
  const PausedQuestionCase cases[] = {
      {"Retry", IDC_RETRY, true},
      {"Exit", IDC_EXIT, false},
  };
  for (const PausedQuestionCase& c : cases) {
    SCOPED_TRACE(c.name);
    host_.running = true;
    host_.setRunningCalls.clear();
    HWND window = Open();
    PostStatus(L"Downloading");
    MessageRequest request = MakeMessageRequest(kMessageRetryError, nullptr, nullptr, 0x1007);
    AskFromAWorker(
        loop_, "the network error dialog", [] { return FindDialog(IDD_NETWORK_ERROR); },
        [&] { ::SendMessageW(window, EWM_SHOWMESSAGE, 0, reinterpret_cast<LPARAM>(&request)); },
        [&](HWND network) {
          // Pause from the tray menu while the question is open.
          ::SendMessageW(window, WM_COMMAND, ID_TRAY_PAUSE, 0);
          testing::PumpMessages();
          // The pause reaches the host at once, before the question is answered.
          EXPECT_FALSE(host_.running);
          CButtonCtrl(::GetDlgItem(network, c.button)).Click();
        });
    testing::PumpMessages();
    EXPECT_EQ(host_.running, c.runningAfter);
    // Retry adds exactly one `true` after the pause's `false`; Exit adds nothing.
    EXPECT_EQ(host_.setRunningCalls, c.runningAfter ? (std::vector<bool>{false, true}) : std::vector<bool>{false});
    EXPECT_EQ(ControlText(window, IDC_PAUSE), c.runningAfter ? L"&Pause" : L"&Resume");
    EXPECT_EQ(ControlText(window, IDC_STATUS), c.runningAfter ? L"Downloading" : L"Paused : Downloading");
    EXPECT_EQ(Bar().GetState(),
              c.runningAfter ? CProgressBarCtrl::State::Normal : CProgressBarCtrl::State::Paused);
    dialog_.reset();
  }
}

// When the shell refuses the icon, closing minimises the window to the taskbar, and a hidden start
// shows the window again once every retry has failed.
TEST_F(MainDlgTest, WithoutANotificationAreaTheWindowIsNotLost) {
  tray_.succeed = false;
  HWND window = Open();
  // Closing would hide it with nothing to bring it back: it goes to the taskbar.
  dialog_->SendMessage(WM_CLOSE);
  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_TRUE(::IsIconic(window));
  EXPECT_FALSE(host_.inTray);

  // Started minimised: hidden while the icon is being tried, shown when
  // every try failed.
  dialog_->ShowWindow(SW_HIDE);
  host_.inTray = true;
  // Each retry tick leaves the window hidden; only after the last of `kAddRetries` ticks is it
  // shown.
  for (int tick = 0; tick < TrayIconImpl::kAddRetries; ++tick) {
    EXPECT_FALSE(::IsWindowVisible(window)) << tick;
    dialog_->SendMessage(WM_TIMER, TrayIconImpl::kAddRetryTimer);
  }
  EXPECT_TRUE(::IsWindowVisible(window));
  EXPECT_FALSE(host_.inTray);
}

// The first question starts from the browser's proxy; the second starts from what the user entered
// in the first, and Exit answers it with Cancel.
TEST_F(MainDlgTest, TheNextNetworkErrorStartsFromTheLastProxy) {
  HWND window = Open();
  // The empty address marks the round that answers with Exit instead of entering a proxy.
  for (const wchar_t* address : {L"first.proxy", L""}) {
    MessageRequest request = MakeMessageRequest(kMessageRetryError, nullptr, nullptr, 0x1007);
    std::wstring shown;
    AskFromAWorker(
        loop_, "the network error dialog", [] { return FindDialog(IDD_NETWORK_ERROR); },
        [&] { ::SendMessageW(window, EWM_SHOWMESSAGE, 0, reinterpret_cast<LPARAM>(&request)); },
        [&](HWND network) {
          shown = ControlText(network, IDC_PROXY_ADDRESS);
          // `*address` is nonzero only for a non-empty address.
          if (*address) {
            CButtonCtrl(::GetDlgItem(network, IDC_USE_PROXY)).Click();
            ::SetWindowTextW(::GetDlgItem(network, IDC_PROXY_ADDRESS), address);
            CButtonCtrl(::GetDlgItem(network, IDC_RETRY)).Click();
          } else {
            CButtonCtrl(::GetDlgItem(network, IDC_EXIT)).Click();
          }
        });
    if (*address) {
      EXPECT_EQ(shown, L"proxy.corp") << "from the browser";
      EXPECT_EQ(request.result, kAnswerRetry);
    } else {
      EXPECT_EQ(shown, L"first.proxy") << "as the user left it";
      EXPECT_EQ(request.result, kAnswerCancel);
    }
  }
}

// One question and the message box expected for it.
struct BoxCase {
  const char* name;
  UINT message;
  // With EWM_SHOWERROR this goes in wParam; with EWM_SHOWMESSAGE it is the request's error code.
  int32_t errorCode;  // or the string id of EWM_SHOWERROR
  const wchar_t* title;
  const wchar_t* text;
};

// Questions other than the network error get a message box owned by the main window, and OK
// answers with `kAnswerOk`, in the return value and in the request.
TEST_F(MainDlgTest, OtherQuestionsGetAMessageBox) {
  const BoxCase cases[] = {
      {"a string id as error code", EWM_SHOWMESSAGE, 145, L"Error - Sample Product Setup",
       L"Installation failed due to Norvik server error.\r\n\r\nPlease try again later."},
      {"an error box", EWM_SHOWERROR, 147, L"Error - Sample Product Setup",
       L"Installation failed due to corrupt setup.\r\n\r\nPlease re-download setup and try again."},
      {"the install handler's own texts", EWM_SHOWMESSAGE, 0, L"Check", L"Close Sample Product first."},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(c.name);
    HWND window = Open();
    // Built for every case, but only the EWM_SHOWMESSAGE cases send it.
    MessageRequest request = MakeMessageRequest(kMessageError, L"Check", L"Close %s first.", c.errorCode);
    LRESULT answer = 0;
    std::wstring title, text;
    AskFromAWorker(
        loop_, "a message box", testing::FindMessageBox,
        [&] {
          answer = c.message == EWM_SHOWERROR
                       ? ::SendMessageW(window, EWM_SHOWERROR, static_cast<WPARAM>(c.errorCode), 0)
                       : ::SendMessageW(window, EWM_SHOWMESSAGE, 0, reinterpret_cast<LPARAM>(&request));
        },
        [&](HWND box) {
          title = CWindow(box).GetWindowText();
          text = testing::MessageBoxText(box);
          // Owned by the main window, so the box stays above it.
          EXPECT_EQ(::GetWindow(box, GW_OWNER), window);
          ::SendMessageW(box, WM_COMMAND, IDOK, 0);
        });
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(answer, kAnswerOk);
    if (c.message == EWM_SHOWMESSAGE) {
      EXPECT_EQ(request.result, kAnswerOk);
    }
  }
}

// Ending from the tray while a question is open closes the question first; the worker then gets
// Cancel, the workflow is cancelled once and the loop ends with 0.
TEST_F(MainDlgTest, EndingWhileAskedClosesTheQuestionFirst) {
  HWND window = Open();
  MessageRequest request = MakeMessageRequest(kMessageRetryError, nullptr, nullptr, 0x1008);
  std::unique_ptr<Worker> worker;
  const int code = static_cast<int>(testing::RunWithScript(
      "the network error dialog", [] { return FindDialog(IDD_NETWORK_ERROR); },
      [&] {
        // This worker posts no quit: the loop ends only through the dialog's own finish.
        worker.reset(new Worker(
            [&] { ::SendMessageW(window, EWM_SHOWMESSAGE, 0, reinterpret_cast<LPARAM>(&request)); }));
        return static_cast<INT_PTR>(loop_.Run());
      },
      [&](HWND network) {
        // Exit from the tray menu while the question is open.
        ::SendMessageW(window, WM_COMMAND, ID_TRAY_EXIT, 0);
        testing::PumpMessages();
        // Checked inside the script, while the worker's question is still being unwound.
        EXPECT_FALSE(::IsWindowVisible(network)) << "the question was closed";
      }));
  worker->Join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(request.result, kAnswerCancel) << "the worker hears no Retry";
  EXPECT_EQ(host_.cancels, 1);
  EXPECT_FALSE(::IsWindow(window));
}

// Reports still queued when the window is destroyed have their payloads freed and leave nothing in
// the queue for the window; the quit message still comes.
TEST_F(MainDlgTest, ReportsQueuedWhenTheWindowGoesAreFreed) {
  HWND window = Open();
  // The count of payloads handed out by `Give*` and not yet taken back, taken before the reports
  // below add to it.
  const long outstanding = PayloadsOutstanding();
  // Reports of the workflow still queued when the window is destroyed.
  ASSERT_TRUE(::PostMessageW(window, EWM_STATUSTEXT, IDC_STATUS, GiveStatusText(L"late")));
  ASSERT_TRUE(::PostMessageW(window, EWM_PROGRESSBYTES, IDC_STATUS, GiveProgressBytes(2, 1)));
  ASSERT_TRUE(::PostMessageW(window, EWM_TRAYSTATE, 1, GiveStatusText(L"tip")));
  ASSERT_TRUE(::PostMessageW(window, EWM_TRAYSTATE, 1, 0));
  // Posted last, so every report above sits before it in the queue.
  dialog_->PostMessage(EWM_INSTALLFINISHED, 1);
  // Handled in order up to the end: what comes after it stays queued.
  MSG msg{};
  while (::PeekMessageW(&msg, window, EWM_INSTALLFINISHED, EWM_INSTALLFINISHED, PM_REMOVE)) ::DispatchMessageW(&msg);
  // Only the finish message was dispatched, yet the window is gone, with the four reports never
  // handled.
  ASSERT_FALSE(::IsWindow(window));
  // Nothing of the window is left in the queue for anyone to take (and leak).
  int left = 0;
  bool quit = false;
  // (The quit message comes whatever the filter.)
  while (::PeekMessageW(&msg, nullptr, EWM_TRAYANIMATE, EWM_PROGRESSBYTES, PM_REMOVE)) {
    if (msg.hwnd == window) ++left;
    if (msg.message == WM_QUIT) quit = true;
  }
  EXPECT_EQ(left, 0);
  // Back to the count from before the posts: each payload of the unhandled reports was freed.
  EXPECT_EQ(PayloadsOutstanding(), outstanding) << "every payload was freed";
  EXPECT_TRUE(quit) << "the loop still ends";
}

// The panel's colours follow the system's high-contrast setting, as checked around IDC_LINE1.
TEST_F(MainDlgTest, HighContrastTakesTheUsersColours) {
  HWND window = Open();
  testing::ExpectPanelColoursFollowContrast(window, IDC_LINE1);
}

TEST_F(MainDlgTest, TextsTakeTheScreensTextFont) {
  struct Screen {
    int dpi;
    // lfHeight is negative, a character height in pixels: -11 at 96 DPI and -12 at 120 DPI.
    LONG height;  // 8 points at 96 DPI, 7 points above
  };
  for (const Screen& screen : {Screen{96, -11}, Screen{120, -12}}) {
    SCOPED_TRACE(screen.dpi);
    GUIRes resources;
    ASSERT_TRUE(resources.CreateForScreen(screen.dpi, screen.dpi, L"0409"));
    LOGFONTW text{};
    ::GetObjectW(resources.textFont(), sizeof(text), &text);
    EXPECT_EQ(text.lfHeight, screen.height);
  }
  // The shared resources are rebuilt for 120 DPI before opening, so the dialog takes that screen's
  // font.
  GetGUIRes().CreateForScreen(120, 120, L"0409");
  HWND window = Open();
  for (int id : {IDC_LINE1, IDC_LINE2, IDC_STATUS, IDC_PAUSE, IDC_EXIT}) {
    LOGFONTW font{};
    ::GetObjectW(CWindow(::GetDlgItem(window, id)).GetFont(), sizeof(font), &font);
    // Each text control and button carries the text font of the 120 DPI screen.
    EXPECT_EQ(font.lfHeight, -12) << id;
  }
  dialog_.reset();
  // Puts the shared resources back as the suite set them, so later tests see the default screen.
  GetGUIRes().Create(L"0409");
}

}  // namespace
}  // namespace ui
