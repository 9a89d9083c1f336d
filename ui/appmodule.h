// The small window-framework layer the application stands on: an application
// module that knows its instance and keeps the message filters and idle
// handlers of its message loop.
#pragma once
#include <vector>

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
  void AddMessageFilter(CMessageFilter* filter) { filters_.push_back(filter); }
  void RemoveMessageFilter(CMessageFilter* filter);
  void AddIdleHandler(CIdleHandler* handler) { idleHandlers_.push_back(handler); }
  void RemoveIdleHandler(CIdleHandler* handler);
  // Runs until WM_QUIT; returns its exit code.
  int Run();

 private:
  bool PreTranslate(MSG* msg);
  std::vector<CMessageFilter*> filters_;
  std::vector<CIdleHandler*> idleHandlers_;
};

class CAppModule {
 public:
  virtual ~CAppModule() = default;
  HRESULT Init(HINSTANCE instance);
  void Term() { instance_ = nullptr; }
  HINSTANCE GetModuleInstance() const { return instance_; }
  HINSTANCE GetResourceInstance() const { return instance_; }

  // The loop of the current thread's dialog, while one runs.
  CMessageLoop* GetMessageLoop() const { return loop_; }
  void SetMessageLoop(CMessageLoop* loop) { loop_ = loop; }

 private:
  HINSTANCE instance_ = nullptr;
  CMessageLoop* loop_ = nullptr;
};

}  // namespace ui
