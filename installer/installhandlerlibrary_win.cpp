#include "installer/installhandlerlibrary_win.h"

#include <memory>

#include "foundation/trace.h"
#include "installer/trustedcopy_win.h"

namespace {

// By its full path; what it needs in turn from the system folder only, never
// the folder of the stub (typically the browser's download folder) nor its
// own. Systems without this flag (before the update that brought it) look in
// the library's folder first, which is then the private launch folder.
HMODULE LoadByFullPath(const std::wstring& path) {
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return module;
}

}  // namespace

bool InstallHandlerLibrary::Load(const std::wstring& path, const TrustContext& context, FileRole role,
                                 LaunchFolder& launch) {
  Trace(TRACE_DEBUG, L"InstallHandlerLibrary::Load() %s", path.c_str());
  Release();
  std::unique_ptr<HeldFile> file = TakeTrustedCopy(launch, path, context, role);
  if (!file) return false;
  const std::wstring copy = file->Path();
  module_.reset(LoadByFullPath(copy));
  // Mapped now: the system keeps the file as it is while it is loaded.
  file.reset();
  if (!module_) {
    Trace(TRACE_ERROR, L"loading %s - LoadLibraryEx failed (%lu)", copy.c_str(),
          static_cast<unsigned long>(::GetLastError()));
    return false;
  }
  const auto create = reinterpret_cast<CreateInstallHandlerFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module_.get(), kCreateInstallHandlerExport)));
  delete_ = reinterpret_cast<DeleteInstallHandlerFunction>(
      reinterpret_cast<void*>(::GetProcAddress(module_.get(), kDeleteInstallHandlerExport)));
  if (create) create(&handler_);
  if (!handler_) {
    Trace(TRACE_ERROR, L"loading %s - %s", copy.c_str(),
          create ? L"CreateInstallHandler made no handler" : L"no CreateInstallHandler export");
    Release();
    return false;
  }
  Trace(TRACE_DEBUG, L"InstallHandlerLibrary::Load() %s - End", copy.c_str());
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
