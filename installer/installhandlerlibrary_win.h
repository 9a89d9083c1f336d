// The install-handler library of one installer job: checked, loaded and asked
// for its handler before the installer is downloaded; at the end its handler
// is closed and destroyed and the library freed. The library comes over the
// network and its code runs in this process, so it is loaded only from a
// copy in the job's launch folder that the trust rules accept, held open
// from the check to the load, and what it needs in turn comes from the
// system folder only.
//
// Used by the installer job: loaded on its thread, released on the main
// thread after that thread has ended; never by two threads at once.
#pragma once
#include <string>

#include "foundation/handle.h"
#include "installer/installhandler.h"
#include "installer/launchfolder_win.h"
#include "installer/trustpolicy.h"

class InstallHandlerLibrary {
 public:
  InstallHandlerLibrary() = default;
  ~InstallHandlerLibrary() { Release(); }
  InstallHandlerLibrary(const InstallHandlerLibrary&) = delete;
  InstallHandlerLibrary& operator=(const InstallHandlerLibrary&) = delete;

  // Copies the library at `path` into `launch`'s run folder, judges the copy
  // as `role` under `context`, loads it and makes its handler. False, logged,
  // with nothing loaded, when it cannot be copied, the trust rules refuse it
  // (it is then deleted, so the next start downloads it again), it does not
  // load, or it makes no handler (no CreateInstallHandler export, or a null
  // handler).
  bool Load(const std::wstring& path, const TrustContext& context, FileRole role, LaunchFolder& launch);
  // The handler of a successful Load, else null.
  IInstallHandler* Handler() const { return handler_; }
  // CloseHandler, DeleteInstallHandler when the library exports it, then the
  // library is freed. Nothing to do without a Load.
  void Release();

 private:
  Basalt::ScopedModule module_;
  IInstallHandler* handler_ = nullptr;  // made and destroyed by the library
  DeleteInstallHandlerFunction delete_ = nullptr;
};
