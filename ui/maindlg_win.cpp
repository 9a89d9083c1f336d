/*
 * Runs the installer's main progress window. Dialog setup starts the installer job, and the
 * worker's reports arrive as posted EWM_ messages. They become status text, progress bar steps, a
 * byte and rate progress line, and a notification-area icon with its tooltip. Pause and resume set
 * the host's running flag first and then restyle the status and the bar, while a timer refreshes
 * the progress line between byte reports. Questions to the user run modally through Ask, which
 * counts open questions so that a Finish arriving during one closes them first. Proxy settings
 * start from the environment's proxy server, are edited in the network-error dialog and are handed
 * to the downloader factory after each change.
 */
#include "ui/maindlg.h"

#include <vector>

#include "config/product_manifest.h"
#include "downloadmanager/downloaderfactory.h"
#include "foundation/registry.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "installer/installerjobrules.h"
#include "ui/appmessages.h"
#include "ui/apphost.h"
#include "ui/dialogtexts.h"
#include "ui/dialogtexts_win.h"
#include "ui/guires.h"
#include "ui/networkerrordlg.h"

namespace ui {

namespace {

constexpr wchar_t kInternetSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The status text is read back this far.
constexpr size_t kStatusTextMaxChars = 1024;

// State shared by CloseOpenQuestions and CollectOwned: the dialog to look for in owner chains, and
// the windows found so far.
struct OwnedWindows {
  HWND owner;
  std::vector<HWND> found;
};

// Windows of this thread whose chain of owners leads to `owner`.
BOOL CALLBACK CollectOwned(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<OwnedWindows*>(param);
  // Walks the whole owner chain, not only the direct owner, so a box owned by a question dialog
  // that the main window owns is found too; `break` keeps a window from being added twice.
  for (HWND up = ::GetWindow(window, GW_OWNER); up; up = ::GetWindow(up, GW_OWNER)) {
    if (up == search->owner) {
      search->found.push_back(window);
      break;
    }
  }
  // TRUE keeps the enumeration going over every top-level window of the thread.
  return TRUE;
}

}  // namespace

// Milliseconds since system start, as a 32-bit count that wraps around after about 49.7 days.
uint32_t SystemTicks() { return ::GetTickCount(); }

// Reads the current user's ProxyServer value under the Internet Settings key; the result is
// whatever ReadString leaves in a string that starts out empty.
std::wstring CurrentUserProxyServer() {
  std::wstring value;
  Basalt::Registry(HKEY_CURRENT_USER).ReadString(kInternetSettingsKey, L"ProxyServer", value);
  return value;
}

CMainDlg::CMainDlg(IAppHost& host, ProductManifest& manifest, const Environment& environment)
    : TrayIconImpl(*environment.shell),
      host_(host),
      manifest_(manifest),
      environment_(environment),
      productName_(manifest.GetSetting(L"Name")),
      majorRevision_(manifest.GetSetting(L"MajorRevision")) {
  // Only address and port come from the environment's proxy string; the other proxy fields keep
  // their defaults until the network-error dialog changes them.
  const ProxyAddress browserProxy = SplitProxyServer(environment_.proxyServer());
  proxy_.address = browserProxy.address;
  proxy_.port = browserProxy.port;
  // Hands the proxy to the engine at once, so downloads started before any question already use
  // it.
  PassProxyToEngine();
}

CMainDlg::~CMainDlg() {
  if (hwnd_) {
    // Closed without the workflow's end (start-up failed, or a test):
    // nothing of it may stay behind in the loop or the notification area.
    CloseWindowAndIcon();
  }
  Trace(TRACE_DEBUG, L"~CMainDlg - GDI resources");
  // Tray icons and controls are released only after the window and icon are gone.
  icons_ = TrayIconSet();
  controls_.reset();
  // The password is wiped rather than left in freed memory.
  WipeText(proxy_.password);
  Trace(TRACE_DEBUG, L"~CMainDlg - completed");
}

// Returns true when the message is handled here. Messages that are not matched, commands OnCommand
// does not claim, and timers other than the progress-line timer go on to ProcessTrayMessage.
bool CMainDlg::ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      result = TRUE;
      return true;
    case WM_CLOSE:
      // The close box only minimizes; the dialog ends through Cancel, Exit or the session end.
      MinimizeToTray(hwnd_);
      return true;
    case WM_QUERYENDSESSION:
      OnQueryEndSession();
      result = TRUE;
      return true;
    case WM_ENDSESSION:
      Trace(TRACE_DEBUG, L"CMainDlg::OnEndSession");
      return true;
    case EWM_TRAYANIMATE:
      // wParam 1 starts the tray animation; any other value stops it.
      if (wParam == 1) {
        StartAnimation();
      } else {
        StopAnimation();
      }
      return true;
    case EWM_TRAYSTATE:
      OnTrayState(wParam != 0, lParam);
      return true;
    case EWM_PAUSESTATE:
      SetPauseButton(wParam != 0);
      return true;
    case EWM_PROGRESSRANGE:
      OnProgressRange(wParam, lParam);
      return true;
    case EWM_PROGRESSSTEP:
      OnProgressStep(wParam, lParam);
      return true;
    case EWM_PROGRESSRESET:
      OnProgressReset(wParam);
      return true;
    case EWM_STATUSTEXT:
      OnStatusText(wParam, lParam);
      return true;
    case EWM_SHOWERROR:
      // The box's answer becomes the message result, returned to the thread that sent the request.
      result = ShowErrorBox(kMessageError, static_cast<int32_t>(wParam));
      return true;
    case EWM_SHOWMESSAGE:
      // The request travels in lParam, and OnMessageRequest's answer becomes the result.
      result = AnswerMessageRequest(lParam, [this](MessageRequest& request) { return OnMessageRequest(request); });
      return true;
    case EWM_RESERVED:
      return true;
    case EWM_INSTALLFINISHED:
      Finish();
      return true;
    case EWM_PROGRESSBYTES:
      OnProgressBytes(wParam, lParam);
      return true;
    case WM_TIMER:
      if (wParam != kProgressLineTimer) break;
      OnProgressLineTimer();
      return true;
    case WM_CTLCOLORSTATIC:
      result = PanelStaticColours(reinterpret_cast<HDC>(wParam));
      return true;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      OnColoursChanged(hwnd_, message, wParam, lParam);
      // Returns false so default handling runs as well.
      return false;
    case WM_DESTROY:
      DiscardPostedReports(hwnd_);
      // Returns false so the window's default destroy handling still runs after posted reports are
      // discarded.
      return false;
    case WM_COMMAND:
      if (OnCommand(Command::From(wParam, lParam))) return true;
      break;
    default:
      break;
  }
  return ProcessTrayMessage(message, wParam, lParam, result);
}

void CMainDlg::OnInitDialog() {
  Trace(TRACE_DEBUG, L"CMainDlg::OnInitDialog");
  CentreOnWorkArea();
  // The host learns the window before the job starts, so reports have a target from the first one.
  host_.SetMainWindow(hwnd_);
  // Without a loop the dialog still runs; only a warning is traced.
  if (!AddToThreadLoop(this, this)) Trace(TRACE_WARN, L"CMainDlg::OnInitDialog - no message loop on this thread");
  SetUpTrayIcon();

  const GUIRes& resources = GetGUIRes();
  ApplyDialogTexts(hwnd_, MainDialogTexts(), host_, DialogValues{productName_, majorRevision_, {}, {}}, resources);
  GetDlgItem(IDC_EXIT).SetWindowText(ButtonTexts().exit);
  SetPauseButton(true);
  chrome_.Apply(hwnd_);

  // The controls block is shared with the job; its ids tell the job which status text and bar its
  // reports address.
  controls_ = std::make_shared<ProgressControls>();
  controls_->statusTextId = IDC_STATUS;
  controls_->progressBarId = IDC_PROGRESS;
  // A failed start is only traced; the window stays open.
  if (!host_.StartInstallerJob(&manifest_, controls_)) {
    Trace(TRACE_ERROR, L"CMainDlg::OnInitDialog - the installer job did not start");
  }

  SetWindowText(FillPlaceholders(host_.GetString(129), {productName_}));
  GetDlgItem(IDC_STATUS).SetFont(resources.textFont());
  ::SetTimer(hwnd_, kProgressLineTimer, kProgressLineTimerMs, nullptr);
  Trace(TRACE_DEBUG, L"CMainDlg::OnInitDialog - End");
}

void CMainDlg::SetUpTrayIcon() {
  SetTrayWindow(hwnd_);
  // The icon set depends on whether the system is Win9x; each animation frame is registered in
  // order.
  icons_ = LoadTrayIconSet(Basalt::SystemInfo().IsWin9x());
  for (const Basalt::ScopedIcon& frame : icons_.frames) AddAnimationFrame(frame.get());
  // The tooltip is the same text the window title gets at setup.
  AddIcon(FillPlaceholders(host_.GetString(129), {productName_}), icons_.active.get(), IDR_TRAY_MENU);
  SetDefaultCommand(ID_TRAY_RESTORE);
}

bool CMainDlg::OnCommand(const Command& command) {
  switch (command.id) {
    case ID_TRAY_EXIT:
    case IDC_EXIT:
      OnCancel();
      return true;
    case ID_TRAY_RESTORE:
      BringToFront();
      host_.SetInTray(false);
      return true;
    case ID_TRAY_PAUSE:
      Pause();
      return true;
    case ID_TRAY_RESUME:
      Resume();
      return true;
    // The one button toggles: it pauses a running job and resumes a stopped one.
    case IDC_PAUSE:
      if (host_.IsRunning()) {
        Pause();
      } else {
        Resume();
      }
      return true;
    case IDC_MINIMIZE:
    case IDCANCEL:  // Escape: as the close box
      MinimizeToTray(hwnd_);
      return true;
    default:
      return false;
  }
}

void CMainDlg::OnCancel() {
  Trace(TRACE_DEBUG, L"CMainDlg::OnCancel");
  // Finish is posted rather than called, so it runs from the message loop after this handler has
  // returned.
  host_.CancelJobs();
  PostMessage(EWM_INSTALLFINISHED, 0);
}

// The caller returns TRUE, so the session may end; jobs are cancelled and the finish is posted as
// in OnCancel.
void CMainDlg::OnQueryEndSession() {
  Trace(TRACE_DEBUG, L"CMainDlg::OnQueryEndSession");
  host_.KeepLogonRestart();
  host_.CancelJobs();
  PostMessage(EWM_INSTALLFINISHED, 0);
}

void CMainDlg::Finish() {
  if (openQuestions_ > 0) {
    // A worker waits for an answer on this thread's stack: close its
    // question first; the last one to return ends the dialog.
    finishPending_ = true;
    CloseOpenQuestions();
    return;
  }
  Trace(TRACE_DEBUG, L"CMainDlg::Finish");
  // Cleared here, so a question asked later is not refused.
  finishPending_ = false;
  CloseWindowAndIcon();
  ::PostQuitMessage(0);
}

void CMainDlg::CloseWindowAndIcon() {
  // Leaves the thread loop before destruction, so its filter and idle calls never reach a dead
  // window.
  RemoveFromThreadLoop(this, this);
  ::KillTimer(hwnd_, kAnimationTimer);
  ::KillTimer(hwnd_, kProgressLineTimer);
  // Hidden first: the shell may take seconds to remove the icon, and the
  // user is done with the window now. The icon still goes before the
  // process does, or the notification area keeps a ghost of it.
  ShowWindow(SW_HIDE);
  RemoveIcon();
  DestroyWindow();
}

// Posts WM_CLOSE instead of sending it; each question's own modal loop handles it, Ask returns,
// and the count drops.
void CMainDlg::CloseOpenQuestions() {
  OwnedWindows search{hwnd_, {}};
  ::EnumThreadWindows(::GetCurrentThreadId(), &CollectOwned, reinterpret_cast<LPARAM>(&search));
  for (HWND window : search.found) ::PostMessageW(window, WM_CLOSE, 0, 0);
}

void CMainDlg::OnProgressRange(WPARAM control, LPARAM lParam) {
  // The range is 0 to the high word of lParam; the low word is ignored. For example, lParam
  // 0x00640000 gives 0 to 100.
  CProgressBarCtrl(GetDlgItem(static_cast<int>(control))).SetRange(0, static_cast<int>(HighWordOf(lParam)));
}

void CMainDlg::OnProgressStep(WPARAM control, LPARAM lParam) {
  const CProgressBarCtrl bar(GetDlgItem(static_cast<int>(control)));
  // The step size comes from the high word, then StepIt advances the bar by it once.
  bar.SetStep(static_cast<int>(HighWordOf(lParam)));
  bar.StepIt();
}

void CMainDlg::OnProgressReset(WPARAM control) {
  // A new stage starts a new transfer rate measurement.
  rate_.Reset();
  CProgressBarCtrl(GetDlgItem(static_cast<int>(control))).SetPos(0);
}

void CMainDlg::OnStatusText(WPARAM control, LPARAM lParam) {
  // TakeStatusText takes ownership of the text the worker posted in lParam.
  const std::unique_ptr<wchar_t[]> text = TakeStatusText(lParam);
  const CWindow status = GetDlgItem(static_cast<int>(control));
  const bool paused = CProgressBarCtrl(GetDlgItem(IDC_PROGRESS)).GetState() == CProgressBarCtrl::State::Paused;
  // While the bar shows paused, a new report keeps the paused prefix in front of its text.
  ShowStatus(status, paused ? WithPausedPrefix(host_.GetString(kPausedStringId), text.get()) : text.get());
}

void CMainDlg::OnProgressBytes(WPARAM control, LPARAM lParam) {
  const std::unique_ptr<ProgressBytes> bytes = TakeProgressBytes(lParam);
  // Kept for the timer and for pausing, which redraw the line without a new report.
  lastBytes_ = *bytes;
  const CWindow status = GetDlgItem(static_cast<int>(control));
  // Only the first line of the current status survives; the progress line after it is rebuilt from
  // the new byte count and the rate.
  ShowProgressLine(status, CutAtFirstLineBreak(status.GetWindowText(kStatusTextMaxChars)),
                   ProgressLine(rate_.Add(environment_.ticks(), bytes->done)));
}

void CMainDlg::OnProgressLineTimer() {
  // Stops refreshing once done reaches total, which also covers a total of 0.
  if (!controls_ || lastBytes_.done >= lastBytes_.total) return;
  const CWindow status = GetDlgItem(static_cast<int>(controls_->statusTextId));
  const std::wstring shown = status.GetWindowText(kStatusTextMaxChars);
  const std::wstring text = CutAtFirstLineBreak(shown);
  // Only a line that a report wrote, and the paused line stays as it is.
  const bool paused = CProgressBarCtrl(GetDlgItem(IDC_PROGRESS)).GetState() == CProgressBarCtrl::State::Paused;
  // Equal sizes mean the status has no line break and so no progress line to refresh.
  if (text.size() == shown.size() || paused) return;
  const std::wstring line = ProgressLine(rate_.At(environment_.ticks()));
  // Rewrites only on a change, sparing redraws and accessibility events.
  if (text + line != shown) ShowProgressLine(status, text, line);
}

std::wstring CMainDlg::ProgressLine(const TransferRateReading& rate) const {
  // Time left uses the smoothed rate; for example, 40 MB left at 2 MB/s gives 20 seconds.
  return FormatProgressLine(lastBytes_.total, lastBytes_.done, rate,
                            SecondsLeft(lastBytes_.total, lastBytes_.done, rate.smoothedBytesPerSecond));
}

void CMainDlg::ShowProgressLine(const CWindow& status, const std::wstring& text, const std::wstring& line) {
  ShowStatus(status, text + line);
  // The tooltip text travels as an owned buffer in lParam of a message posted to this window.
  const intptr_t tooltip = GiveStatusText(TooltipText(line).c_str());
  // When the post fails, TakeStatusText takes the buffer back, as OnTrayState would have on
  // delivery.
  if (!PostMessage(EWM_TRAYSTATE, host_.IsRunning() ? 1 : 0, tooltip)) TakeStatusText(tooltip);
}

void CMainDlg::ShowStatus(const CWindow& status, const std::wstring& text) {
  status.SetWindowText(text);
  status.Redraw();
  // Screen readers hear of the change: the status line is what they read out.
  ::NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, status, OBJID_CLIENT, CHILDID_SELF);
  // The progress bar is named for what it measures: the status without the
  // progress line, by its hidden label (the static before it) and its text.
  const std::wstring name = CutAtFirstLineBreak(text);
  const CWindow label = GetDlgItem(IDC_PROGRESS_LABEL);
  // When the name is unchanged, the label and bar are left alone and no second event is raised.
  if (label.GetWindowText() == name) return;
  label.SetWindowText(name);
  const CWindow bar = GetDlgItem(IDC_PROGRESS);
  bar.SetWindowText(name);
  ::NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, bar, OBJID_CLIENT, CHILDID_SELF);
}

void CMainDlg::OnTrayState(bool running, LPARAM lParam) {
  std::wstring tooltip;
  // A nonzero lParam carries an owned text, which becomes the start of the tooltip, ending in ':'.
  if (lParam) {
    tooltip = TakeStatusText(lParam).get();
    tooltip += L":";
  }
  tooltip += host_.GetString(running ? 136 : 135);
  // The icon follows the state: active while running, paused otherwise.
  ModifyIcon(running ? icons_.active.get() : icons_.paused.get(), tooltip.c_str());
}

int32_t CMainDlg::OnMessageRequest(MessageRequest& request) {
  // Texts come from the host's strings; networkError picks the proxy dialog instead of a plain
  // message box.
  const MessageTexts texts = MessageRequestTexts(
      request, [this](int32_t id) { return host_.GetString(id); }, productName_, true);
  const int32_t answer = Ask([&] {
    return texts.networkError ? AskAboutNetworkError(texts.text, texts.title)
                              : ShowMessageBox(hwnd_, texts.text, texts.title, request.kind);
  });
  // A retry sets the engine's download going again, a pause chosen while
  // the question was open included: the installation then runs, and the
  // dialog must not say otherwise.
  if (answer == kAnswerRetry && !host_.IsRunning() && !finishPending_) Resume();
  return answer;
}

// Every user question goes through here. The question runs its own modal loop, during which Finish
// can arrive and find openQuestions_ above zero.
int32_t CMainDlg::Ask(const std::function<int32_t()>& question) {
  // The dialog is closing: no new question, the worker hears Cancel.
  if (finishPending_) return kAnswerCancel;
  BringToFront();
  ++openQuestions_;
  const int32_t answer = question();
  --openQuestions_;
  // The last question to return carries out the deferred Finish.
  if (finishPending_ && openQuestions_ == 0) Finish();
  return answer;
}

int32_t CMainDlg::AskAboutNetworkError(const std::wstring& text, const std::wstring& title) {
  CNetworkErrorDlg dialog(host_, text, title, proxy_);
  // Owned by the active window when there is one, such as another question, otherwise by the main
  // dialog.
  HWND owner = ::GetActiveWindow();
  const INT_PTR answer = dialog.Run(owner ? owner : hwnd_);
  // The fields as the user left them, whatever the answer: kept for the
  // next question and given to the engine for the next requests.
  WipeText(proxy_.password);
  proxy_ = dialog.GetProxyFields();
  PassProxyToEngine();
  return static_cast<int32_t>(answer);
}

int32_t CMainDlg::ShowErrorBox(int32_t kind, int32_t stringId) {
  // The refused-identity text names the server the user's download comes
  // from instead of the product.
  const std::wstring text = FillEveryPlaceholder(
      host_.GetString(stringId), stringId == kServerIdentityStringId ? DownloadHost() : productName_);
  std::wstring title;
  // Warning and error kinds get a title string; any other kind keeps an empty title.
  if (kind == kMessageWarning) title = host_.GetString(141);
  if (kind == kMessageError) title = host_.GetString(140);
  title = FillEveryPlaceholder(title, productName_);
  return Ask([&] { return ShowMessageBox(hwnd_, text, title, kind); });
}

// Finds the host of the first file with a non-empty host, searching the installer list before the
// installhandler list; empty when neither yields one.
std::wstring CMainDlg::DownloadHost() {
  for (const wchar_t* type : {L"installer", L"installhandler"}) {
    const ManifestFileList* list = manifest_.FindFileList(type);
    if (!list) continue;
    for (const ManifestFile& file : list->files) {
      const std::wstring host = ServerHostOf(file.uri);
      if (!host.empty()) return host;
    }
  }
  return std::wstring();
}

void CMainDlg::Pause() {
  // The host's flag changes first, then the screen follows.
  host_.SetRunning(false);
  ShowPausedState();
}

void CMainDlg::Resume() {
  host_.SetRunning(true);
  ShowActiveState();
}

void CMainDlg::ShowPausedState() {
  if (!controls_) return;
  const CProgressBarCtrl bar(GetDlgItem(static_cast<int>(controls_->progressBarId)));
  // Once: a second pause must not prefix the text again.
  if (bar.GetState() != CProgressBarCtrl::State::Paused) {
    const CWindow status = GetDlgItem(static_cast<int>(controls_->statusTextId));
    std::wstring text = status.GetWindowText(kStatusTextMaxChars);
    const std::wstring withoutLine = CutAtFirstLineBreak(text);
    // Nothing moves while paused: the line keeps its counts, without a
    // rate or a time left.
    if (withoutLine.size() < text.size()) {
      text = withoutLine + FormatProgressLine(lastBytes_.total, lastBytes_.done, TransferRateReading());
    }
    ShowStatus(status, WithPausedPrefix(host_.GetString(kPausedStringId), text));
  }
  // The state is set even when already paused, and the rate is reset each time.
  bar.SetState(CProgressBarCtrl::State::Paused);
  // The time spent paused is no part of the transfer rate.
  rate_.Reset();
}

void CMainDlg::ShowActiveState() {
  if (!controls_) return;
  const CWindow status = GetDlgItem(static_cast<int>(controls_->statusTextId));
  // The progress line stays as it is until the next report or timer tick rewrites it with the
  // rate.
  ShowStatus(status, WithoutPausedPrefix(host_.GetString(kPausedStringId), status.GetWindowText(kStatusTextMaxChars)));
  CProgressBarCtrl(GetDlgItem(static_cast<int>(controls_->progressBarId))).SetState(CProgressBarCtrl::State::Normal);
  rate_.Reset();
}

void CMainDlg::SetPauseButton(bool running) {
  // Passing true means the job runs, so the button offers Pause.
  const MainButtonTexts texts = ButtonTexts();
  GetDlgItem(IDC_PAUSE).SetWindowText(running ? texts.pause : texts.resume);
}

MainButtonTexts CMainDlg::ButtonTexts() const {
  return MainDialogButtonTexts([this](int32_t id) { return host_.GetString(id); });
}

void CMainDlg::OnMenuPrepare(HMENU menu) { PrepareTrayMenu(menu, host_); }

void CMainDlg::MinimizeToTray(HWND window) {
  if (!isAdded()) {
    // No icon would lead back to a hidden window: the taskbar keeps it.
    ::ShowWindow(window, SW_MINIMIZE);
    return;
  }
  // The host is told before the window hides.
  host_.SetInTray(true);
  TrayIconImpl::MinimizeToTray(window);
}

void CMainDlg::OnIconUnavailable(HWND window) {
  // Without an icon, the host no longer counts the window as in the tray.
  host_.SetInTray(false);
  TrayIconImpl::OnIconUnavailable(window);
}

// Shows a hidden window, restores a minimized one or else raises it, then asks for the foreground.
void CMainDlg::BringToFront() {
  if (!IsWindowVisible()) ShowWindow(SW_SHOW);
  if (::IsIconic(hwnd_)) {
    ShowWindow(SW_RESTORE);
  } else {
    ::BringWindowToTop(hwnd_);
  }
  ::SetForegroundWindow(hwnd_);
}

void CMainDlg::PassProxyToEngine() const {
  // All five fields go over, including whether the proxy is used at all.
  DownloaderFactory::SetProxyData(proxy_.address, proxy_.port, proxy_.userName, proxy_.password, proxy_.useProxy);
}

}  // namespace ui
