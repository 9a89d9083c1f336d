/*
 * Implements the update dialog: the constructor copies the product's name and revisions from the
 * manifest, QuerySmartUpdate and AcceptUpdate pass the manifest and the stored offer to the
 * smart-update functions, and ProcessWindowMessage routes the window's messages. Initialisation
 * registers with the thread loop and fills the texts from the offer, so a query made before Create
 * decides what the version line shows. Every ending of the dialog goes through End.
 */
#include "ui/updatedlg.h"

#include "config/product_manifest.h"
#include "foundation/trace.h"
#include "ui/appmessages.h"
#include "ui/apphost.h"
#include "ui/dialogtexts.h"
#include "ui/dialogtexts_win.h"
#include "ui/guires.h"
#include "ui/texts.h"

namespace ui {

// Name, MajorRevision and Revision are read once here; later manifest changes, such as
// AcceptUpdate's, do not reach these copies.
CUpdateDlg::CUpdateDlg(IAppHost& host, ProductManifest& manifest, SmartUpdateFetch fetch, UtcClock now)
    : host_(host),
      manifest_(manifest),
      fetch_(std::move(fetch)),
      now_(std::move(now)),
      productName_(manifest.GetSetting(L"Name")),
      majorRevision_(manifest.GetSetting(L"MajorRevision")),
      revision_(manifest.GetSetting(L"Revision")) {}

// Unregistering here covers a dialog destroyed without a choice, so the loop does not keep
// pointing at this object.
CUpdateDlg::~CUpdateDlg() { Unregister(); }

bool CUpdateDlg::QuerySmartUpdate() {
  Trace(TRACE_DEBUG, L"CUpdateDlg::QuerySmartUpdate()");
  // The call fills answer_ and offer_ through its reference arguments; the result is true only
  // when the offered release is newer.
  const bool newer = ::QuerySmartUpdate(SmartUpdateQueryForThisMachine(manifest_), fetch_, now_, answer_, offer_);
  Trace(TRACE_DEBUG, L"CUpdateDlg::QuerySmartUpdate() - End %d", newer ? 1 : 0);
  return newer;
}

bool CUpdateDlg::AcceptUpdate() {
  // The ping is sent from inside AcceptSmartUpdate, only when it runs the callback.
  return AcceptSmartUpdate(manifest_, offer_, [this] { host_.SendPing(L"4"); });
}

void CUpdateDlg::Register() { AddToThreadLoop(this, this); }

void CUpdateDlg::Unregister() { RemoveFromThreadLoop(this, this); }

bool CUpdateDlg::ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  result = 0;
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog();
      result = TRUE;
      return true;
    case WM_COMMAND:
      // Commands not listed return false and go to default handling.
      switch (Command::From(wParam, lParam).id) {
        case IDC_DOWNLOAD:
          // The offer is taken before End, so the manifest already points at the newer release
          // when the loop's caller sees kDownload.
          AcceptUpdate();
          Trace(TRACE_DEBUG, L"CUpdateDlg::OnOK");
          End(kDownload);
          return true;
        case IDC_IGNORE:
        case ID_TRAY_EXIT:
          Trace(TRACE_DEBUG, L"CUpdateDlg::OnCancel");
          End(kIgnore);
          return true;
        case IDCANCEL:  // Escape: as the close box
          End(kClosed);
          return true;
        default:
          return false;
      }
    case WM_CLOSE:
      End(kClosed);
      return true;
    case WM_CTLCOLORSTATIC:
      // Returning the colour result from WM_CTLCOLORSTATIC is what makes the static controls use
      // the panel colours.
      result = PanelStaticColours(reinterpret_cast<HDC>(wParam));
      return true;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      // Returns false so default processing still sees the colour or setting change.
      OnColoursChanged(hwnd_, message, wParam, lParam);
      return false;
    case EWM_SHOWERROR:
      result = ShowErrorBox(static_cast<int32_t>(wParam));
      return true;
    case EWM_SHOWMESSAGE:
      result = AnswerMessageRequest(lParam, [this](MessageRequest& request) { return OnMessageRequest(request); });
      return true;
    case EWM_RESERVED:
      return true;
    case WM_DESTROY:
      // Reports posted to this window and not yet delivered are discarded as it is destroyed.
      DiscardPostedReports(hwnd_);
      return false;
    default:
      return false;
  }
}

void CUpdateDlg::OnInitDialog() {
  Trace(TRACE_DEBUG, L"CUpdateDlg::OnInitDialog");
  CentreOnWorkArea();
  // The window becomes the host's main window before its filter joins the loop.
  host_.SetMainWindow(hwnd_);
  Register();
  // Without an earlier query the offer's version and date are empty in these texts.
  ApplyDialogTexts(hwnd_, UpdateDialogTexts(), host_,
                   DialogValues{productName_, majorRevision_, offer_.onlineVersion, offer_.releaseDate}, GetGUIRes());
  chrome_.Apply(hwnd_);
  // The caption is string 129 with the product name filled in.
  SetWindowText(FillPlaceholders(host_.GetString(129), {productName_}));
  Trace(TRACE_DEBUG, L"CUpdateDlg::OnInitDialog - End");
}

void CUpdateDlg::End(int exitCode) {
  // Unregistering first stops the loop passing messages to a destroyed dialog; the posted quit
  // code is what the loop's Run returns.
  Unregister();
  ShowWindow(SW_HIDE);
  DestroyWindow();
  ::PostQuitMessage(exitCode);
}

// String 140 is the title; the product name fills every placeholder in both texts.
int32_t CUpdateDlg::ShowErrorBox(int32_t stringId) {
  return ShowMessageBox(hwnd_, FillEveryPlaceholder(host_.GetString(stringId), productName_),
                        FillEveryPlaceholder(host_.GetString(140), productName_), kMessageError);
}

int32_t CUpdateDlg::OnMessageRequest(const MessageRequest& request) {
  // Network errors too get a plain message box here.
  const MessageTexts texts = MessageRequestTexts(
      request, [this](int32_t id) { return host_.GetString(id); }, productName_, false);
  // The request's kind chooses the box's type.
  return ShowMessageBox(hwnd_, texts.text, texts.title, request.kind);
}

}  // namespace ui
