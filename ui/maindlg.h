// The window the user sees while the product downloads and installs: a
// picture, the welcome texts, a progress bar, the status text with its
// progress line, and Pause/Resume and Exit. It starts the installer workflow
// when it opens, shows what the workflow reports (every report arrives as
// one of the application's window messages, appmessages.h), answers the
// workflow's questions with message boxes and the network error dialog,
// lives on in the notification area when closed, and ends the message loop
// when the workflow finishes or the user exits.
//
// Everything here runs on the thread that owns the window. Worker threads
// reach it only through posted or sent messages; a sent question blocks
// only the worker that sent it, while this thread goes on handling messages
// (the dialog that asks runs its own loop).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "installer/progresscontrols.h"
#include "ui/appmessages.h"
#include "ui/appmodule.h"
#include "ui/dialog.h"
#include "ui/dialogchrome.h"
#include "ui/dialogtexts.h"
#include "ui/progressline.h"
#include "ui/res/resource.h"
#include "ui/texts.h"
#include "ui/trayicon.h"

class ProductManifest;
struct MessageRequest;

namespace ui {

class IAppHost;

// The system's millisecond tick count, the clock of the transfer rate.
using TickSource = std::function<uint32_t()>;
uint32_t SystemTicks();

// The browser's proxy setting of the current user ("ProxyServer" of the
// Internet Settings), empty when there is none.
std::wstring CurrentUserProxyServer();

// What the main dialog takes from the machine; tests give their own.
struct MainDlgEnvironment {
  TickSource ticks = SystemTicks;
  std::function<std::wstring()> proxyServer = CurrentUserProxyServer;
  IShellNotify* shell = &SystemShellNotify();
};

class CMainDlg : public CDialogImpl<CMainDlg>, public CMessageFilter, public CIdleHandler, public TrayIconImpl {
 public:
  enum { IDD = IDD_MAIN };

  using Environment = MainDlgEnvironment;

  // Brings the progress line up to date while no report arrives: the
  // workflow reports only when bytes arrive.
  static constexpr UINT_PTR kProgressLineTimer = kAnimationTimer + 1;
  static constexpr UINT kProgressLineTimerMs = 1000;

  // Copies the product name and major revision, starts the proxy fields
  // from the user's browser setting and hands them to the download engine.
  CMainDlg(IAppHost& host, ProductManifest& manifest, const Environment& environment = Environment());
  ~CMainDlg() override;

  BOOL PreTranslateMessage(MSG* msg) override { return PreTranslateDialogMessage(hwnd_, msg); }
  BOOL OnIdle() override { return FALSE; }

  // Tray icon: the menu's texts and item states; closing into the tray also
  // records it in the application.
  void OnMenuPrepare(HMENU menu) override;
  void MinimizeToTray(HWND window) override;
  void OnIconUnavailable(HWND window) override;

  // The record the workflow reports to (null before the window opened).
  const ProgressControls* progressControls() const { return controls_.get(); }

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void OnInitDialog();
  void SetUpTrayIcon();
  bool OnCommand(const Command& command);
  void OnCancel();
  void OnQueryEndSession();
  // Ends the dialog: window, notification-area icon and message loop (0).
  void Finish();
  // Takes the window out of the loop, hides it, removes the icon and
  // destroys the window.
  void CloseWindowAndIcon();

  void OnProgressRange(WPARAM control, LPARAM lParam);
  void OnProgressStep(WPARAM control, LPARAM lParam);
  void OnProgressReset(WPARAM control);
  void OnStatusText(WPARAM control, LPARAM lParam);
  void OnProgressBytes(WPARAM control, LPARAM lParam);
  void OnProgressLineTimer();
  // The progress line of the last report's counts at `rate`.
  std::wstring ProgressLine(const TransferRateReading& rate) const;
  // Shows `line` under the status text `text`, and in the icon's tooltip.
  void ShowProgressLine(const CWindow& status, const std::wstring& text, const std::wstring& line);
  // Sets and redraws the status text, tells assistive technology, and names
  // the progress bar after it.
  void ShowStatus(const CWindow& status, const std::wstring& text);
  void OnTrayState(bool running, LPARAM lParam);
  int32_t OnMessageRequest(MessageRequest& request);
  // Brings the dialog forward and runs `question` (a message box or the
  // network error dialog, each with its own loop); returns the answer.
  int32_t Ask(const std::function<int32_t()>& question);
  int32_t AskAboutNetworkError(const std::wstring& text, const std::wstring& title);

  void Pause();
  void Resume();
  void ShowPausedState();
  void ShowActiveState();
  void SetPauseButton(bool running);
  MainButtonTexts ButtonTexts() const;

  int32_t ShowErrorBox(int32_t kind, int32_t stringId);
  // The host of the manifest's download address (installer first), for texts that name it.
  std::wstring DownloadHost();
  void BringToFront();
  // Closes the questions open over this window (each then answers as if
  // closed by the user), so a pending finish can go ahead.
  void CloseOpenQuestions();
  void PassProxyToEngine() const;

  IAppHost& host_;
  ProductManifest& manifest_;
  Environment environment_;
  std::wstring productName_;
  std::wstring majorRevision_;
  ProxyFields proxy_;
  // Shared with the workflow, which may read it after this dialog is gone.
  std::shared_ptr<ProgressControls> controls_;
  TrayIconSet icons_;
  TransferRate rate_;
  ProgressBytes lastBytes_;  // of the progress line shown
  DialogChrome chrome_;
  // Questions of workers being answered (message boxes, the network error
  // dialog), and whether the dialog is to end once they are.
  int openQuestions_ = 0;
  bool finishPending_ = false;
};

}  // namespace ui
