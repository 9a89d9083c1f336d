#include "app/downloadstubapp.h"

#include <commctrl.h>
#include <objbase.h>

#include "foundation/exception.h"
#include "foundation/sync_win.h"
#include "foundation/thread.h"
#include "foundation/trace.h"

const wchar_t* const kMainWindowProperty = L"Norvik.DownloadStub.MainWindow";
const char* const kSingleInstanceMutexName = "{5D3A91C4-7E28-4B6F-A0D2-93C1E8B47F65}";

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
  ULONG lowFragmentation = 2;
  heapSetInformation(::GetProcessHeap(), HeapCompatibilityInformation, &lowFragmentation, sizeof(lowFragmentation));
}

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
  return found;
}

void CDownloadStubApp::setMainWindow(HWND window) {
  if (mainWindow_) ::RemovePropW(mainWindow_, kMainWindowProperty);
  mainWindow_ = window;
  if (window) ::SetPropW(window, kMainWindowProperty, reinterpret_cast<HANDLE>(1));
}

HRESULT CDownloadStubApp::Init(HINSTANCE instance, int showCommand) {
  Trace(TRACE_DEBUG, L"Init - start");
  HRESULT status = E_FAIL;
  try {
    EnableLowFragmentationHeap();
    wchar_t path[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      throw Basalt::BaseException(L"DownloadStubApp", 105, static_cast<int32_t>(::GetLastError()),
                                  L"GetModuleFileName failed");
    }
    exePath_ = path;
    Trace(TRACE_DEBUG, L"DownloadManager exe full path = %s", exePath_.c_str());
    const size_t slash = exePath_.rfind(L'\\');
    exeFolder_ = slash == std::wstring::npos ? exePath_ : exePath_.substr(0, slash);
    Trace(TRACE_DEBUG, L"Download Manager exe folder = %s", exeFolder_.c_str());

    status = CAppModule::Init(instance);
    if (FAILED(status)) {
      throw Basalt::BaseException(L"DownloadStubApp", 123, status, L"CAppModule::Init failed");
    }
    Trace(TRACE_DEBUG, L"Load GUI Resources");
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

int CDownloadStubApp::Run(const wchar_t* commandLine, int showCommand) {
  // The run flow arrives with the workflow; until then a run does nothing.
  return 1;
}

void CDownloadStubApp::Term() {
  CommsThreadPool& pings = GetCommsThreadPool();
  pings.shutdown(5000);
  pings.waitForIdle();
  CAppModule::Term();
}

int ShowCommandFor(const wchar_t* commandLine, int showCommand) {
  // A plain substring test: "-min" inside a longer word counts too.
  return commandLine && wcsstr(commandLine, L"-min") ? SW_SHOWMINIMIZED : showCommand;
}

int DownloadStubMain(HINSTANCE instance, const wchar_t* commandLine, int showCommand) {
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
    app.Term();
    Trace(TRACE_INFO, L"Download Manager shutdown completed.");
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"%s", e.GetMessage().c_str());
    result = -1;
  }
  ::CoUninitialize();
  return result;
}
