#include "installer/installhandlerlibrary_win.h"

#include "foundation/trace.h"
#include "installer/signature_win.h"
#include "records/filestatus.h"

namespace {

// Its own folder (the product folder) and the system folder for what the
// library needs in turn, never the folder of the stub, which is typically
// the browser's download folder. Systems without these flags (before the
// update that brought them) look in the library's folder first, then in the
// usual places.
HMODULE LoadByFullPath(const std::wstring& path) {
  HMODULE module =
      ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return module;
}

}  // namespace

bool InstallHandlerLibrary::Load(const std::wstring& path) {
  Trace(TRACE_DEBUG, L"InstallHandlerLibrary::Load() %s", path.c_str());
  Release();
  HeldFile file(path);
  const int32_t trust = file.VerifySignature();
  if (trust != 0) {
    Trace(TRACE_ERROR, L"loading %s - BAD SIGNATURE FOUND (0x%08lX) - DELETING", path.c_str(),
          static_cast<unsigned long>(trust));
    file.Close();
    if (file.OpenError() == 0) RetryFile(path).Delete();
    return false;
  }
  module_.reset(LoadByFullPath(path));
  // Mapped now: the system keeps the file as it is while it is loaded.
  file.Close();
  if (!module_) {
    Trace(TRACE_ERROR, L"loading %s - LoadLibraryEx failed (%lu)", path.c_str(),
          static_cast<unsigned long>(::GetLastError()));
    return false;
  }
  const auto create = reinterpret_cast<CreateInstallHandlerFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module_.get(), kCreateInstallHandlerExport)));
  delete_ = reinterpret_cast<DeleteInstallHandlerFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module_.get(), kDeleteInstallHandlerExport)));
  if (create) create(&handler_);
  if (!handler_) {
    Trace(TRACE_ERROR, L"loading %s - %s", path.c_str(),
          create ? L"CreateInstallHandler made no handler" : L"no CreateInstallHandler export");
    Release();
    return false;
  }
  Trace(TRACE_DEBUG, L"InstallHandlerLibrary::Load() - End");
  return true;
}

void InstallHandlerLibrary::Release() {
  if (handler_) {
    handler_->CloseHandler();
    if (delete_) delete_(handler_);
    handler_ = nullptr;  // without DeleteInstallHandler it is simply forgotten
  }
  delete_ = nullptr;
  module_.reset();
}
