/*
 * Keeps one module pointer for the application and a per-thread map of running message loops, and
 * runs those loops. A thread registers its CMessageLoop with the current module while it runs it
 * (ScopedMessageLoop). Windows created on that thread then find the loop through
 * CAppModule::Current and the thread id, and add their filter and idle handler to it. Run calls
 * the idle handlers while the queue is empty, then offers each message to the filters, newest
 * first, before translating and dispatching it.
 */
#include "ui/appmodule.h"

#include <algorithm>

namespace ui {

namespace {
CAppModule* currentModule = nullptr;  // set and cleared on the main thread only
}  // namespace

void CMessageLoop::RemoveMessageFilter(CMessageFilter* filter) {
  filters_.erase(std::remove(filters_.begin(), filters_.end(), filter), filters_.end());
}

void CMessageLoop::RemoveIdleHandler(CIdleHandler* handler) {
  idleHandlers_.erase(std::remove(idleHandlers_.begin(), idleHandlers_.end(), handler), idleHandlers_.end());
}

bool CMessageLoop::PreTranslate(MSG* msg) {
  // Newest filter first, as the innermost window registers last. A filter
  // may remove itself while it runs (its dialog closed), so walk a copy.
  const std::vector<CMessageFilter*> filters(filters_);
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    if ((*it)->PreTranslateMessage(msg)) return true;
  }
  return false;
}

int CMessageLoop::Run() {
  MSG msg{};
  for (;;) {
    while (!::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      bool more = false;
      const std::vector<CIdleHandler*> handlers(idleHandlers_);
      // The handler is called before `more` is read, so every handler runs in each round even
      // after another has asked for more; a round repeats only while some handler returns true and
      // no message is waiting.
      for (CIdleHandler* handler : handlers) more = handler->OnIdle() || more;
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
  // The code given to PostQuitMessage, which WM_QUIT carries in its wParam.
  return static_cast<int>(msg.wParam);
}

CAppModule::~CAppModule() {
  if (currentModule == this) currentModule = nullptr;
}

HRESULT CAppModule::Init(HINSTANCE instance) {
  if (!instance) return E_INVALIDARG;
  instance_ = instance;
  currentModule = this;
  return S_OK;
}

void CAppModule::Term() {
  instance_ = nullptr;
  if (currentModule == this) currentModule = nullptr;
}

bool CAppModule::AddMessageLoop(CMessageLoop* loop) {
  Basalt::SyncObject guard(loopsLock_);
  // emplace leaves an existing entry in place, so a second loop on the same thread is refused with
  // false and the first stays registered.
  return loops_.emplace(::GetCurrentThreadId(), loop).second;
}

void CAppModule::RemoveMessageLoop() {
  Basalt::SyncObject guard(loopsLock_);
  loops_.erase(::GetCurrentThreadId());
}

CMessageLoop* CAppModule::GetMessageLoop(DWORD threadId) const {
  Basalt::SyncObject guard(loopsLock_);
  const auto it = loops_.find(threadId);
  return it == loops_.end() ? nullptr : it->second;
}

CAppModule* CAppModule::Current() { return currentModule; }

namespace {

CMessageLoop* ThreadLoop() {
  const CAppModule* module = CAppModule::Current();
  return module ? module->GetMessageLoop() : nullptr;
}

}  // namespace

bool AddToThreadLoop(CMessageFilter* filter, CIdleHandler* idleHandler) {
  CMessageLoop* loop = ThreadLoop();
  if (!loop) return false;
  // Once each, however often a window registers.
  loop->RemoveMessageFilter(filter);
  loop->RemoveIdleHandler(idleHandler);
  loop->AddMessageFilter(filter);
  loop->AddIdleHandler(idleHandler);
  return true;
}

void RemoveFromThreadLoop(CMessageFilter* filter, CIdleHandler* idleHandler) {
  CMessageLoop* loop = ThreadLoop();
  if (!loop) return;
  loop->RemoveMessageFilter(filter);
  loop->RemoveIdleHandler(idleHandler);
}

}  // namespace ui
