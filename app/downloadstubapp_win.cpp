/*
 * Implements the process-wide application: start-up and the single-instance check, the installer
 * jobs, the status calls from worker threads, the language strings, the logon restart and the
 * entry point's flow. A second instance is detected through a named mutex and finds the first
 * instance's window by a window property that SetMainWindow keeps on the current main window only.
 * Worker threads reach that window through Post for reports and Send for questions, so every
 * status call depends on mainWindow_. Term undoes Init and must follow the stopping of the jobs,
 * because the jobs read the manifest and controls it releases.
 */
#include "app/downloadstubapp.h"

#include <commctrl.h>
#include <objbase.h>
#include <shlobj.h>

#include "config/language.h"
#include "config/product_manifest.h"
#include "foundation/exception.h"
#include "foundation/sync_win.h"
#include "foundation/thread.h"
#include "foundation/trace.h"
#include "installer/progresscontrols.h"
#include "installer/statusping_win.h"
#include "ui/appmessages.h"
#include "ui/guires.h"

// Only the property's presence is tested, so the stored value 1 carries no meaning of its own.
const wchar_t* const kMainWindowProperty = L"Norvik.DownloadStub.MainWindow";
const char* const kSingleInstanceMutexName = "{5D3A91C4-7E28-4B6F-A0D2-93C1E8B47F65}";

// Created on the first call and held by a plain pointer, so no static destructor runs against it
// at process exit.
CDownloadStubApp& GetApp() {
  static CDownloadStubApp* app = new CDownloadStubApp();
  return *app;
}

namespace {

void EnableLowFragmentationHeap() {
  // Looked up at run time: older systems lack it, which is not an error.
  typedef BOOL(WINAPI * HeapSetInformationFn)(HANDLE, HEAP_INFORMATION_CLASS, PVOID, SIZE_T);
  const auto heapSetInformation = reinterpret_cast<HeapSetInformationFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "HeapSetInformation")));
  if (!heapSetInformation) return;
  // HeapCompatibilityInformation value 2 asks for the low-fragmentation heap; a failure is ignored
  // because start-up does not depend on it.
  ULONG lowFragmentation = 2;
  heapSetInformation(::GetProcessHeap(), HeapCompatibilityInformation, &lowFragmentation, sizeof(lowFragmentation));
}

// Windows of this process are skipped so that a window this instance marked is never taken for the
// other instance's; returning FALSE stops EnumWindows at the first match.
BOOL CALLBACK FindMarkedWindow(HWND window, LPARAM found) {
  DWORD process = 0;
  ::GetWindowThreadProcessId(window, &process);
  if (process != ::GetCurrentProcessId() && ::GetPropW(window, kMainWindowProperty)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

HWND FindMainWindowOfOtherInstance() {
  HWND found = nullptr;
  ::EnumWindows(FindMarkedWindow, reinterpret_cast<LPARAM>(&found));
  // Null when no other process has a marked top-level window.
  return found;
}

CDownloadStubApp::CDownloadStubApp() = default;

CDownloadStubApp::~CDownloadStubApp() = default;

void CDownloadStubApp::SetMainWindow(HWND window) {
  // The exchange is atomic, so a worker reading mainWindow_ sees either the old window or the new
  // one; the mark then moves from the previous window, and passing null just clears it.
  const HWND previous = mainWindow_.exchange(window);
  if (previous) ::RemovePropW(previous, kMainWindowProperty);
  if (window) ::SetPropW(window, kMainWindowProperty, reinterpret_cast<HANDLE>(1));
}

HRESULT CDownloadStubApp::Init(HINSTANCE instance, int showCommand) {
  Trace(TRACE_DEBUG, L"Init - start");
  // Starts as E_FAIL so that every path that throws or falls through reports failure.
  HRESULT status = E_FAIL;
  try {
    EnableLowFragmentationHeap();
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(instance, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut short, which counts as a failure just as 0 does.
    if (length == 0 || length >= MAX_PATH) {
      throw Basalt::BaseException(L"DownloadStubApp", 105, static_cast<int32_t>(::GetLastError()),
                                  L"GetModuleFileName failed");
    }
    exePath_ = path;
    Trace(TRACE_DEBUG, L"DownloadManager exe full path = %s", exePath_.c_str());
    const size_t slash = exePath_.rfind(L'\\');
    // A path without a backslash gives the whole path as its folder.
    exeFolder_ = slash == std::wstring::npos ? exePath_ : exePath_.substr(0, slash);
    Trace(TRACE_DEBUG, L"Download Manager exe folder = %s", exeFolder_.c_str());

    status = CAppModule::Init(instance);
    if (FAILED(status)) {
      throw Basalt::BaseException(L"DownloadStubApp", 123, status, L"CAppModule::Init failed");
    }
    Trace(TRACE_DEBUG, L"Load GUI Resources");
    // Runs only after the module is initialised; a second instance turns success into E_FAIL, and
    // DownloadStubMain then exits with -1.
    if (!CheckSingleInstance()) status = E_FAIL;
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    status = E_FAIL;
  } catch (...) {
    status = E_FAIL;
  }
  Trace(TRACE_DEBUG, L"Init - ended");
  return status;
}

bool CDownloadStubApp::CheckSingleInstance() {
  // The mutex is created with a DACL that lets every user open it but no
  // user change its access rights, so it cannot be squatted or locked away.
  static Basalt::Mutex* mutex = new Basalt::Mutex(kSingleInstanceMutexName);
  // The mutex object lives until the process ends and is never released, so the first instance
  // keeps it open for its whole run and later calls give the same answer.
  if (!mutex->AlreadyExisted()) return true;
  HWND first = FindMainWindowOfOtherInstance();
  if (first) {
    // Async: a synchronous call would wait on the other process's message loop.
    ::ShowWindowAsync(first, SW_SHOW);
    ::BringWindowToTop(first);
  } else {
    Trace(TRACE_DEBUG, L"Cannot find DownloadStub window");
  }
  return false;
}

void CDownloadStubApp::Term() {
  // Jobs stop first: they read jobControls_ and the manifests, which are released only after this
  // call returns.
  installerJobs_.StopAll();
  jobControls_.clear();  // no job reads them any more
  manifest_ = nullptr;
  runManifest_.reset();
  CommsThreadPool& pings = GetCommsThreadPool();
  // The ping pool gets at most 5000 ms to shut down before the wait for idle, then the GUI
  // resources and the module go last.
  pings.shutdown(5000);
  pings.waitForIdle();
  ui::GetGUIRes().Release();
  CAppModule::Term();
}

// --- The installer jobs ---------------------------------------------------------------

bool CDownloadStubApp::StartInstallerJob(ProductManifest* manifest, std::shared_ptr<ProgressControls> controls) {
  // Without controls nothing is recorded and no job starts, yet the result is still true.
  if (!controls) return true;
  controls->runKey = &runKey_;
  // Kept even when there is no manifest, so progressControls() still returns them.
  jobControls_.push_back(controls);
  if (!manifest) return true;
  // Called from the dialog's initialisation: nothing may escape into the
  // window procedure.
  try {
    installerJobs_.Add(std::make_unique<InstallerJob>(manifest, this, controls.get(), this, jobEnvironment_));
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"StartInstallerJob: %s", e.GetMessage().c_str());
    return false;
  }
  return true;
}

void CDownloadStubApp::CancelJobs() { installerJobs_.CancelAll(); }

void CDownloadStubApp::SendPing(const std::wstring& state) { QueueStatusPing(manifest_, state, jobEnvironment_.pings); }

// Jobs change state before the window hears of it; resuming posts tray state first and pausing
// posts it last, the order the window receives.
void CDownloadStubApp::SetRunning(bool running) {
  running_ = running;
  if (running) {
    installerJobs_.ResumeAll();
    Post(EWM_TRAYSTATE, 1, 0);
    Post(EWM_TRAYANIMATE, 1, 0);
    Post(EWM_PAUSESTATE, 1, 0);
  } else {
    installerJobs_.PauseAll();
    Post(EWM_TRAYANIMATE, 0, 0);
    Post(EWM_PAUSESTATE, 0, 0);
    Post(EWM_TRAYSTATE, 0, 0);
  }
}

// --- The status interfaces ----------------------------------------------------------

void CDownloadStubApp::Post(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Without a window the post would become a message of the calling thread,
  // which nobody reads.
  const HWND window = mainWindow_;
  // A failed post leaves ownership of a heap payload with this side, so it must be freed here or
  // it leaks.
  if (window && ::PostMessageW(window, message, wParam, lParam)) return;
  // Not delivered: the payload is still ours.
  if (message == EWM_STATUSTEXT) TakeStatusText(lParam);
  if (message == EWM_PROGRESSBYTES) TakeProgressBytes(lParam);
}

intptr_t CDownloadStubApp::Send(uint32_t message, uintptr_t wParam, intptr_t lParam) {
  // Blocks the calling worker until the window's thread has handled the message.
  return ::SendMessageW(mainWindow_, message, wParam, lParam);
}

void CDownloadStubApp::SetProgressRange(uint32_t control, uint32_t maximum) {
  Post(EWM_PROGRESSRANGE, control, HighWordParam(maximum));
}

void CDownloadStubApp::StepProgress(uint32_t control, uint32_t step) {
  Post(EWM_PROGRESSSTEP, control, HighWordParam(step));
}

void CDownloadStubApp::ResetProgress(uint32_t control) { Post(EWM_PROGRESSRESET, control, 0); }

void CDownloadStubApp::SetStatusText(uint32_t control, const wchar_t* text) {
  Post(EWM_STATUSTEXT, control, GiveStatusText(text));
}

void CDownloadStubApp::ShowError(int32_t stringId) { Send(EWM_SHOWERROR, static_cast<uintptr_t>(stringId), 0); }

bool CDownloadStubApp::AskRetry(int32_t error) {
  // The window chooses the texts for the error code.
  MessageRequest request = MakeMessageRequest(kMessageRetryError, nullptr, nullptr, error);
  // The request lives on this stack, so it has to be sent, not posted: the window fills in result
  // before Send returns.
  Send(EWM_SHOWMESSAGE, 0, reinterpret_cast<intptr_t>(&request));
  return request.result == kAnswerRetry;
}

void CDownloadStubApp::FinishInstall(int32_t code) {
  Trace(TRACE_DEBUG, L"FinishInstall: return code %d", code);
  // Code 1 with the session ending keeps the logon entry; code 1 otherwise removes it; any other
  // nonzero code is logged and the entry stays; 0 changes nothing. The window is told in every
  // case.
  if (code == 1 && keepLogonRestart_) {
    // Windows ends the session, not the user the installation: the next
    // logon starts the stub again and it resumes the download.
    Trace(TRACE_DEBUG, L"FinishInstall: the session ends; keeping Run Key %s", runKey_.ValueName().c_str());
  } else if (code == 1) {
    Trace(TRACE_DEBUG, L"FinishInstall: Removing Run Key %s", runKey_.ValueName().c_str());
    runKey_.Uninitialize();
  } else if (code != 0) {
    // The entry stays: the next logon tries again.
    Trace(TRACE_ERROR, L"Error During Download %d", code);
  }
  Post(EWM_INSTALLFINISHED, 1, 0);
}

void CDownloadStubApp::SetProgressBytes(uint32_t control, uint64_t total, uint64_t done) {
  Post(EWM_PROGRESSBYTES, control, GiveProgressBytes(total, done));
}

int32_t CDownloadStubApp::CopyString(int32_t id, wchar_t* buffer, uint32_t capacity) {
  const std::wstring text = GetString(id);
  // Returns the length needed, without the terminator, when there is no buffer or it is too small:
  // for a five-character string, capacity 5 returns 5, while capacity 6 copies it and returns 0.
  if (!buffer || text.size() >= capacity) return static_cast<int32_t>(text.size());
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return 0;
}

int32_t CDownloadStubApp::ShowMessage(const wchar_t* title, const wchar_t* text, int32_t kind, int32_t* result) {
  MessageRequest request = MakeMessageRequest(kind, title, text, 0);
  Send(EWM_SHOWMESSAGE, 0, reinterpret_cast<intptr_t>(&request));
  if (result) *result = request.result;
  return 0;
}

std::wstring CDownloadStubApp::GetString(int32_t id) {
  std::lock_guard<std::mutex> guard(languageLock_);
  // The table is built once under the lock, so a SetLanguageId after the first GetString has no
  // effect on the strings.
  if (!languageTable_) {
    languageTable_ = std::make_unique<LanguageManifest>();
    std::wstring languageId = languageId_;
    LoadLanguageStrings(*languageTable_, ProductManifest::LoadManifestResource(L"NORVIK_LANG_MANIFEST"), languageId);
  }
  return languageTable_->GetString(id);
}

void CDownloadStubApp::SetLanguageId(const std::wstring& languageId) {
  std::lock_guard<std::mutex> guard(languageLock_);
  languageId_ = languageId;
}

// --- The logon restart -------------------------------------------------------------

void CDownloadStubApp::RegisterLogonRestart(const std::wstring& productName) {
  wchar_t path[1024] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, 1024);
  // A path that filled the buffer is treated as empty rather than used cut short.
  const std::wstring program(path, length < 1024 ? length : 0);
  std::wstring target = program;
  wchar_t desktop[MAX_PATH] = {};
  if (::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop) == S_OK) {
    target = std::wstring(desktop) + L"\\" + program.substr(program.rfind(L'\\') + 1);
  }
  // Copying onto the desktop overwrites an existing copy; if the copy fails, or the desktop folder
  // is unknown, the logon entry starts the running program itself.
  if (target != program && !::CopyFileW(program.c_str(), target.c_str(), FALSE)) {
    Trace(TRACE_ERROR, L"Error: Failed to copy executable to desktop\n");
    target = program;
  }
  runKey_.Initialize(productName, LogonCommand(target));
}

std::wstring CDownloadStubApp::GetRunKeyRemovalCommandLineOption() {
  Trace(TRACE_DEBUG, L"CDownloadStubApp::GetRunKeyRemovalCommandLineOption()");
  // Built from the run key's value name, so it reflects whatever entry the run key currently
  // names.
  const std::wstring option = RunKeyRemovalOption(runKey_.ValueName());
  Trace(TRACE_DEBUG, L"CDownloadStubApp::GetRunKeyRemovalCommandLineOption() - End");
  return option;
}

int ShowCommandFor(const wchar_t* commandLine, int showCommand) {
  // A plain substring test: "-min" inside a longer word counts too.
  return commandLine && wcsstr(commandLine, L"-min") ? SW_SHOWMINIMIZED : showCommand;
}

int DownloadStubMain(HINSTANCE instance, const wchar_t* commandLine, int showCommand) {
  // Stays -1 when Init fails or an exception escapes; otherwise it takes Run's exit code.
  int result = -1;
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  try {
    ::DefWindowProcW(nullptr, 0, 0, 0);
    INITCOMMONCONTROLSEX controls{sizeof(controls), 0x0C0C};
    ::InitCommonControlsEx(&controls);
    Trace(TRACE_INFO, L"Download Manager starting up... ");
    showCommand = ShowCommandFor(commandLine, showCommand);
    CDownloadStubApp& app = GetApp();
    if (app.Init(instance, showCommand) != 0) {
      result = -1;
      Trace(TRACE_INFO, L"Download Manager start up failed. ");
    } else {
      result = app.Run(commandLine, showCommand);
    }
    Trace(TRACE_INFO, L"Download Manager shutdown...");
    // Runs after a failed Init too, releasing whatever Init managed to take.
    app.Term();
    Trace(TRACE_INFO, L"Download Manager shutdown completed.");
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    result = -1;
  }
  ::CoUninitialize();
  return result;
}
