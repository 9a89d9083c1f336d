// Offers a retail stub's user a newer release of the product: the question,
// the online version and its release date, and "Download" or "Ignore". The
// same object asks the update server (QuerySmartUpdate) and keeps its
// answer; taking the offer (AcceptUpdate) reports it and points the
// installer's download at the newer release.
//
// Modeless, run by the thread's message loop; the choice ends that loop
// with its exit code: kDownload, kIgnore (also the Exit command), kClosed
// (the close box or Escape). Runs on the thread that owns the window.
#pragma once
#include <memory>
#include <string>

#include "installer/smartupdate.h"
#include "installer/smartupdate_win.h"
#include "ui/appmodule.h"
#include "ui/dialog.h"
#include "ui/dialogchrome.h"
#include "ui/res/resource.h"

class ProductManifest;
struct MessageRequest;

namespace ui {

class IAppHost;

class CUpdateDlg : public CDialogImpl<CUpdateDlg>, public CMessageFilter, public CIdleHandler {
 public:
  enum { IDD = IDD_UPDATE };
  static constexpr int kDownload = 1;
  static constexpr int kIgnore = 2;
  static constexpr int kClosed = 3;

  // `fetch` makes the request to the update server and `now` dates an
  // answer whose release date cannot be read; tests give their own.
  CUpdateDlg(IAppHost& host, ProductManifest& manifest, SmartUpdateFetch fetch = FetchSmartUpdateAnswer,
             UtcClock now = SystemUtcNow);
  ~CUpdateDlg() override;

  // Asks the update server; true when a release newer than the manifest's
  // revision is on offer (the online version, its date and address are
  // then known).
  bool QuerySmartUpdate();
  // Takes the offer: pings "4" through the application and makes the
  // offered address the installer's download. False only for an address
  // the query would not have offered.
  bool AcceptUpdate();
  const std::wstring& onlineVersion() const { return offer_.onlineVersion; }
  const std::wstring& releaseDate() const { return offer_.releaseDate; }

  // Adds or removes the dialog's message filter and idle handler to or
  // from the thread's loop.
  void Register();
  void Unregister();

  BOOL PreTranslateMessage(MSG* msg) override { return PreTranslateDialogMessage(hwnd_, msg); }
  BOOL OnIdle() override { return FALSE; }

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  void OnInitDialog();
  // Hides and destroys the window and ends the loop with `exitCode`.
  void End(int exitCode);
  int32_t ShowErrorBox(int32_t stringId);
  int32_t OnMessageRequest(const MessageRequest& request);

  IAppHost& host_;
  ProductManifest& manifest_;
  SmartUpdateFetch fetch_;
  UtcClock now_;
  std::wstring productName_;
  std::wstring majorRevision_;
  std::wstring revision_;
  SmartUpdateOffer offer_;
  std::unique_ptr<SmartUpdateResponse> answer_;
  DialogChrome chrome_;
};

}  // namespace ui
