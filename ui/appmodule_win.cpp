#include "ui/appmodule.h"

#include <algorithm>

namespace ui {

void CMessageLoop::RemoveMessageFilter(CMessageFilter* filter) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

void CMessageLoop::RemoveIdleHandler(CIdleHandler* handler) {
  idleHandlers_.erase(std::remove(idleHandlers_.begin(), idleHandlers_.end(), handler), idleHandlers_.end());
}

bool CMessageLoop::PreTranslate(MSG* msg) {
  // Newest filter first, as the innermost window registers last.
  for (auto it = filters_.rbegin(); it != filters_.rend(); ++it) {
    if ((*it)->PreTranslateMessage(msg)) return true;
  }
  return false;
}

int CMessageLoop::Run() {
  MSG msg{};
  for (;;) {
    while (!::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      bool more = false;
      for (CIdleHandler* handler : idleHandlers_) more = handler->OnIdle() || more;
      if (!more) break;
    }
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) continue;
    if (!got) break;
    if (!PreTranslate(&msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  return static_cast<int>(msg.wParam);
}

HRESULT CAppModule::Init(HINSTANCE instance) {
  if (!instance) return E_INVALIDARG;
  instance_ = instance;
  return S_OK;
}

}  // namespace ui
