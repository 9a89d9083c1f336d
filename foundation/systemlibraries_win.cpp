#include "foundation/systemlibraries_win.h"

#include <delayimp.h>

#include <string>

namespace Basalt {

namespace {

// Looked up at run time: both are missing on older systems.
template <typename Function>
Function Kernel32Function(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}
using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
using SetDllDirectoryFn = BOOL(WINAPI*)(const wchar_t*);

// The search flags (LOAD_LIBRARY_SEARCH_*) came with SetDefaultDllDirectories.
SetDefaultDllDirectoriesFn FindSetDefaultDllDirectories() {
  return Kernel32Function<SetDefaultDllDirectoriesFn>("SetDefaultDllDirectories");
}

bool HasSearchFlags() {
  static const bool has = FindSetDefaultDllDirectories() != nullptr;
  return has;
}

// True when the process's manifest redirects `name` to a side-by-side
// assembly in the system's store: the loader then takes it from there.
bool RedirectedByManifest(const wchar_t* name) {
  ACTCTX_SECTION_KEYED_DATA data{};
  data.cbSize = sizeof(data);
  return ::FindActCtxSectionStringW(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, name, &data) != FALSE;
}

// The delay-load helper's notice before it loads a library: loaded here
// instead. A library System32 does not have fails the call as the helper's
// own failure would, rather than letting the helper search the folders.
FARPROC WINAPI DelayLoadNotice(unsigned notice, PDelayLoadInfo info) {
  if (notice != dliNotePreLoadLibrary || !info || !info->szDll) return nullptr;
  const std::string narrow(info->szDll);
  const std::wstring name(narrow.begin(), narrow.end());  // library names are ASCII
  HMODULE module = LoadSystemLibrary(name.c_str());
  if (!module) {
    ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
    ::RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
  }
  return reinterpret_cast<FARPROC>(module);
}

}  // namespace

void LoadLibrariesFromSystem32Only() {
  if (SetDefaultDllDirectoriesFn setDefault = FindSetDefaultDllDirectories()) {
    if (setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) return;
  }
  // Older systems without the update: the program's own folder cannot be
  // left out, so every library it loads by name goes through
  // LoadSystemLibrary's full paths instead.
  if (SetDllDirectoryFn setDirectory = Kernel32Function<SetDllDirectoryFn>("SetDllDirectoryW")) setDirectory(L"");
}

HMODULE LoadSystemLibrary(const wchar_t* name) {
  if (HasSearchFlags()) return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (RedirectedByManifest(name)) return ::LoadLibraryW(name);
  wchar_t system[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  // Its own imports are then looked for beside it, in System32, first.
  const std::wstring path = std::wstring(system) + L"\\" + name;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace Basalt

// The delay-load helper (mingw-w64's, in libmingwex) calls this before each
// library it loads. Defined beside the entry point, which the link pulls in,
// so it is taken rather than the helper library's empty default.
PfnDliHook __pfnDliNotifyHook2 = Basalt::DelayLoadNotice;  // declared extern "C" by <delayimp.h>

// The C runtime's start-ups (mingw-w64's crt2u.o): they set up the runtime,
// run the static initialisers and call wWinMain or wmain.
extern "C" int WinMainCRTStartup();
extern "C" int mainCRTStartup();

// The entry point of the shipped programs (ds_system_libraries_only in
// cmake/DelayLoad.cmake): restricts the library search before the runtime's
// start-up, and so before any static initialiser, runs. The start-up is the
// one the program's subsystem would have had.
extern "C" __attribute__((force_align_arg_pointer)) int SystemLibrariesOnlyEntry() {
  Basalt::LoadLibrariesFromSystem32Only();
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(::GetModuleHandleW(nullptr));
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(dos) + dos->e_lfanew);
  return nt->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI ? WinMainCRTStartup() : mainCRTStartup();
}
