// The small window-framework layer the application stands on: an application
// module that knows its instance and the message loop of each thread that
// runs windows, with that loop's message filters and idle handlers.
#pragma once
#include <map>
#include <vector>

#include "foundation/sync_win.h"
#include "foundation/win.h"

namespace ui {

// Gets a first look at each message of a loop (dialog navigation, accelerators).
class CMessageFilter {
 public:
  virtual ~CMessageFilter() = default;
  virtual BOOL PreTranslateMessage(MSG* msg) = 0;
};

class CIdleHandler {
 public:
  virtual ~CIdleHandler() = default;
  virtual BOOL OnIdle() = 0;
};

// A message loop with message filters and idle handlers, run on the thread
// that owns the windows.
class CMessageLoop {
 public:
  virtual ~CMessageLoop() = default;
  void AddMessageFilter(CMessageFilter* filter) { filters_.push_back(filter); }
  void RemoveMessageFilter(CMessageFilter* filter);
  void AddIdleHandler(CIdleHandler* handler) { idleHandlers_.push_back(handler); }
  void RemoveIdleHandler(CIdleHandler* handler);
  // Runs until WM_QUIT; returns its exit code.
  int Run();
  // True when a filter took the message (it is then not dispatched).
  bool PreTranslate(MSG* msg);

 private:
  std::vector<CMessageFilter*> filters_;
  std::vector<CIdleHandler*> idleHandlers_;
};

class CAppModule {
 public:
  virtual ~CAppModule();
  HRESULT Init(HINSTANCE instance);
  void Term();
  HINSTANCE GetModuleInstance() const { return instance_; }
  HINSTANCE GetResourceInstance() const { return instance_; }

  // The loop a thread runs: registered by whoever runs it, for the time it runs.
  bool AddMessageLoop(CMessageLoop* loop);
  void RemoveMessageLoop();
  CMessageLoop* GetMessageLoop(DWORD threadId = ::GetCurrentThreadId()) const;

  // The module initialised last (the application's), or null.
  static CAppModule* Current();

 private:
  HINSTANCE instance_ = nullptr;
  mutable Basalt::CriticalSection loopsLock_;  // guards loops_
  std::map<DWORD, CMessageLoop*> loops_;
};

// Adds a window's message filter and idle handler to the loop the current
// thread runs (registered with the current module); false when it runs none.
bool AddToThreadLoop(CMessageFilter* filter, CIdleHandler* idleHandler);
// Removes them again; nothing happens when they are not there.
void RemoveFromThreadLoop(CMessageFilter* filter, CIdleHandler* idleHandler);

// Registers a loop for the current thread while in scope.
class ScopedMessageLoop {
 public:
  ScopedMessageLoop(CAppModule& module, CMessageLoop& loop) : module_(module) { module_.AddMessageLoop(&loop); }
  ~ScopedMessageLoop() { module_.RemoveMessageLoop(); }
  ScopedMessageLoop(const ScopedMessageLoop&) = delete;
  ScopedMessageLoop& operator=(const ScopedMessageLoop&) = delete;

 private:
  CAppModule& module_;
};

}  // namespace ui
