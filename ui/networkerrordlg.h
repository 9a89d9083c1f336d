// The dialog that answers a network error: it explains the error and lets
// the user switch on a proxy server (address, port, user name, password)
// before choosing Retry or Exit. Modal; nothing is stored by it.
#pragma once
#include <memory>
#include <string>

#include "ui/dialog.h"
#include "ui/res/resource.h"
#include "ui/texts.h"

namespace ui {

class IAppHost;

class CNetworkErrorDlg : public CDialogImpl<CNetworkErrorDlg>, public CMessageFilter, public CIdleHandler {
 public:
  enum { IDD = IDD_NETWORK_ERROR };
  static constexpr INT_PTR kRetry = IDRETRY;   // 4
  static constexpr INT_PTR kExit = IDCANCEL;   // 2

  CNetworkErrorDlg(IAppHost& host, std::wstring message, std::wstring title, const ProxyFields& fields);
  ~CNetworkErrorDlg() override;

  // Runs modally over `owner`: kRetry, kExit (also for the close box), or
  // -1 when the dialog cannot be created.
  INT_PTR Run(HWND owner);
  // The proxy values after the run: the edited fields after Retry, the ones
  // passed in after Exit; the check box's state either way.
  ProxyFields GetProxyFields() const { return fields_; }

  BOOL PreTranslateMessage(MSG* msg) override { return PreTranslateDialogMessage(hwnd_, msg); }
  BOOL OnIdle() override { return FALSE; }

 protected:
  bool ProcessWindowMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  class PortEdit;

  void OnInitDialog();
  void OnCommand(const Command& command);
  void EnableProxyFields();
  // Enables Retry when the fields on screen allow it; returns whether they do.
  bool ValidateProxyFields();
  ProxyFields FieldsOnScreen() const;
  void ReadProxyFields();
  void Close(INT_PTR result);

  IAppHost& host_;
  std::wstring message_;
  std::wstring title_;
  ProxyFields fields_;
  std::unique_ptr<PortEdit> portEdit_;
};

}  // namespace ui
