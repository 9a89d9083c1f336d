/*
 * Brings the manager up and down. Initialize runs its steps in order (trace log, downloader
 * factory, timeout multiplier from the registry and the connection type, operational folder, then
 * the HTTP range downloader and the status thread) and marks the manager initialised only when all
 * succeed, else StopBackEnd releases the back end. The folder pair set by MakeOperationalFolder is
 * shared under folderLock_ with OperationalFolder and AllowedRoots. Shutdown stops the status
 * thread, empties each job table under its own lock and releases the back end.
 */
#include "downloadmanager/downloadmanager.h"

#include <exception>
#include <utility>

#include "downloadmanager/downloaderfactory.h"
#include "downloadmanager/jobrecords.h"
#include "downloadmanager/jobrules.h"
#include "downloadmanager/managerlog.h"
#include "downloadmanager/statusreportview.h"
#include "engine/downloader.h"
#include "engine/enginefiles_win.h"
#include "foundation/exception.h"
#include "foundation/file_win.h"
#include "foundation/handle.h"
#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "foundation/tracefile_win.h"
#include "foundation/win.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/pathguard.h"
#include "records/statusreport.h"

#include <objbase.h>
#include <wininet.h>

#include "downloadmanager/managerwin.h"

// The manager's set-up and end: its trace log, the connection type, the
// operational folder, the back end and the status thread.

namespace {

// Registry value under the product key that feeds TimeoutMultiplier.
const wchar_t* const kTimeoutMultiplierValue = L"DMTimeoutMultiplier";

// The manager's own trace module, kept for the whole process: destroying a
// file module would close the trace log for everyone.
CTraceModule* g_managerLog = nullptr;

// The absolute form of a path, as the file system would resolve it now.
std::wstring FullPath(const std::wstring& path) {
  // Falls back to the path as given when the call fails or its result would not fit in 1024
  // characters.
  wchar_t buffer[1024];
  const DWORD length = ::GetFullPathNameW(path.c_str(), 1024, buffer, nullptr);
  return length == 0 || length >= 1024 ? path : std::wstring(buffer, length);
}

}  // namespace

using namespace managerwin;  // the manager's own helpers (managerwin.h)

void DownloadManagerImpl::SetUpTraceLog() {
  // Once a module is set it stays for the process, so later calls do nothing.
  if (g_managerLog) return;
  const Basalt::TraceConfig config = Basalt::ReadTraceConfig();
  // No trace configuration, or a level of 0, means no log of the manager's own.
  if (!config.present || config.level == 0) return;
  std::wstring path;
  // Without a LogFile value the log goes to the manager's folder under common application data,
  // made one level at a time, or to "LogFile.txt" in the temporary folder when either level cannot
  // be made.
  if (!Basalt::Registry(HKEY_LOCAL_MACHINE).ReadString(Basalt::kProductRegistryKey, L"LogFile", path)) {
    const std::wstring commonAppData = Basalt::SystemInfo().CommonAppDataFolder();
    const std::wstring folder = Basalt::DownloadManagerFolderIn(commonAppData);
    if (MakeFolder(Basalt::CompanyFolderIn(commonAppData)) && MakeFolder(folder)) {
      path = folder + ManagerLogFileName(Basalt::Application().ExeName(), ::GetTickCount());
    } else {
      path = Basalt::SystemInfo().TempFolder() + L"\\LogFile.txt";
    }
  } else if (!(path.size() > 1 && path[1] == L':') && path.compare(0, 2, L"\\\\") != 0) {
    path = Basalt::Application().Folder() + path;
  }
  // The application's own module may write there already: its lines reach the file.
  const bool applicationsFile = NormalisePath(FullPath(path)) == NormalisePath(FullPath(config.path));
  if (!ManagerOpensLogFile(applicationsFile, LastWriteTime(path), NowUtc())) return;
  // Never deleted: the pointer stays in g_managerLog for the process.
  auto* module = new Basalt::CTraceFileLog(path, true, config.openMode, config.maxSize);
  module->setLevel(config.level);
  AddTraceModule(module);
  Basalt::SetFileGroupPermissions(module->path(), Basalt::kAuthenticatedUsers, Basalt::kFileAllAccess);
  g_managerLog = module;
}

bool DownloadManagerImpl::UsesModem() {
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::UsesModem()");
  bool dialUp = true;
  DWORD flags = 0;
  ::SetLastError(0);
  if (::InternetGetConnectedState(&flags, 0) || ::GetLastError() == 0) {
    std::vector<const wchar_t*> lines;
    dialUp = DialUpFromConnectionFlags(flags, &lines);
    for (const wchar_t* line : lines) Trace(TRACE_DEBUG, L"%s", line);
  } else {
    Trace(TRACE_ERROR, L"Error Determining if connection is dialup: %x - defaulting to dialup behaviour",
          ::GetLastError());
  }
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::UsesModem() - End");
  return dialUp;
}

void DownloadManagerImpl::MakeOperationalFolder() {
  std::wstring intended;
  std::wstring failed;
  if (options_.operationalFolder.empty()) {
    const std::wstring commonAppData = Basalt::SystemInfo().CommonAppDataFolder();
    const std::wstring base = Basalt::CompanyFolderIn(commonAppData);
    intended = Basalt::DownloadManagerFolderIn(commonAppData);
    // MakeFolder makes one level, so the company folder comes first; the first level that fails is
    // the one traced.
    if (!MakeFolder(base)) {
      failed = base;
    } else if (!MakeFolder(intended)) {
      failed = intended;
    }
  } else {
    // A configured folder gets a trailing backslash, and only its last level is made.
    intended = Basalt::WithBackslash(options_.operationalFolder);
    if (!MakeFolder(intended)) failed = intended;
  }
  std::lock_guard<std::mutex> guard(folderLock_);
  intendedFolder_ = intended;
  // intendedFolder_ keeps the wanted folder even when it failed while operationalFolder_ falls
  // back to the temporary folder; both change together under folderLock_, as AllowedRoots reads
  // them together.
  operationalFolder_ = intended;
  if (!failed.empty()) {
    Trace(TRACE_ERROR, L"Failed to create/open operational directory %s", failed.c_str());
    operationalFolder_ = TemporaryFolder();
  }
}

std::wstring DownloadManagerImpl::OperationalFolder() const {
  std::lock_guard<std::mutex> guard(folderLock_);
  return operationalFolder_;
}

std::vector<std::wstring> DownloadManagerImpl::AllowedRoots() const {
  // The product folder lies in the operational folder; the temporary folder
  // stands in for either when it cannot be made.
  std::lock_guard<std::mutex> guard(folderLock_);
  // Without a fallback the first two roots are the same folder.
  return {intendedFolder_, operationalFolder_, TemporaryFolder()};
}

uint64_t DownloadManagerImpl::NetworkTimeoutMs() const {
  if (options_.timing.stallTimeoutMs != 0) return options_.timing.stallTimeoutMs;
  // Widened before multiplying, so seconds times 1000 is worked out in 64 bits.
  return static_cast<uint64_t>(timeoutSeconds_.load()) * 1000;
}

void DownloadManagerImpl::Initialize() {
  // A second call while initialised only traces.
  if (initialized_) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Initialize() - already initialised");
    return;
  }
  try {
    // The trace log comes first so the later steps' traces reach it.
    SetUpTraceLog();
    DownloaderFactory::Initialize(comFlags_);
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Initialize()");
    DWORD stored = 0;
    const bool hasMultiplier =
        Basalt::Registry(HKEY_LOCAL_MACHINE).ReadDWORD(Basalt::kProductRegistryKey, kTimeoutMultiplierValue, stored);
    dialUp_ = UsesModem();
    // The multiplier depends on the dial-up result, so UsesModem runs before it; timeoutSeconds_
    // is then scaled in place.
    multiplier_ = ::TimeoutMultiplier(hasMultiplier, stored, dialUp_);
    timeoutSeconds_ = ScaledTimeoutSeconds(timeoutSeconds_, multiplier_);
    MakeOperationalFolder();
    Trace(TRACE_DEBUG, L"Using Http Range Downloader %s", dialUp_ ? L"over dialup" : L"");
    downloader_ = DownloaderFactory::GetDownloader(DownloaderFactory::kHttpRange);
    if (!downloader_) BASALT_THROW(DM_ERR_GENERAL, L"DownloadManagerImpl::Initialize() - no downloader");
    // The downloader's change notifications wake the status thread.
    downloader_->SetChangeListener([this] { Wake(); });
    downloader_->StartOperation();
    paused_ = false;
    if (!start()) BASALT_THROW(DM_ERR_GENERAL, L"DownloadManagerImpl::Initialize() - status thread did not start");
    // Set only once the status thread has started; any exception above leaves it false, and
    // StopBackEnd then releases what was made.
    initialized_ = true;
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Initialize() - Exception");
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
  } catch (...) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Initialize() - Exception");
  }
  if (!initialized_) StopBackEnd();
}

void DownloadManagerImpl::StopBackEnd() {
  // Without the status thread nobody would watch what the back end runs:
  // it goes, and the interface refuses jobs.
  try {
    // The listener is cleared before the downloader is released, so it can no longer call Wake.
    if (downloader_) downloader_->SetChangeListener(nullptr);
    downloader_ = nullptr;
    DownloaderFactory::Uninitialize();
  } catch (...) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Initialize() - Exception while stopping the back end");
  }
}

void DownloadManagerImpl::Shutdown() {
  try {
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown()");
    // The settle below is for a back end that was still writing.
    const bool settle = AnyJobRunning();
    shutdown();
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown() - cleaning up old Jobs");
    {
      Basalt::ExclusiveGuard guard(oldJobsLock_);
      oldJobs_.clear();
    }
    {
      Basalt::ExclusiveGuard guard(transferredLock_);
      transferred_.clear();
    }
    {
      Basalt::ExclusiveGuard guard(listenerLock_);
      listeners_.clear();
    }
    {
      std::lock_guard<std::mutex> guard(retireLock_);
      jobsToRetire_.clear();
    }
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown() - cleaning up new Jobs");
    {
      Basalt::ExclusiveGuard guard(newJobsLock_);
      newJobs_.clear();
    }
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Shutdown() - Uninitializing Downloaders");
    if (downloader_) downloader_->SetChangeListener(nullptr);
    DownloaderFactory::Uninitialize();
    downloader_ = nullptr;
    if (settle) ::Sleep(options_.timing.shutdownSettleMs);
  } catch (...) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Shutdown() - Exception");
  }
  // The manager counts as not initialised even when a step above threw.
  initialized_ = false;
}
