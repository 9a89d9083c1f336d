// Where the programs' system libraries come from. A program saved to a
// Downloads folder shares it with files others put there, and may later run
// with administrator rights: a library loaded from its own folder under a
// system library's name would run with them. So the shipped programs import
// at start only the libraries Windows itself pins to System32 (its
// KnownDLLs), every other system library is delay-loaded (its names:
// cmake/DelayLoad.cmake) and loaded here, from System32 only, on first use;
// and the first act of each program takes its own folder, the current folder
// and PATH out of every later library search.
#pragma once
#include "foundation/win.h"

namespace Basalt {

// Restricts this process's library search to System32 (the system's
// SetDefaultDllDirectories; where that is missing, the current folder at
// least is taken out). The shipped programs' entry point calls it first,
// before any static initialiser (ds_system_libraries_only in
// cmake/DelayLoad.cmake).
void LoadLibrariesFromSystem32Only();

// Loads system library `name` ("winhttp.dll") from System32 only, or the
// side-by-side assembly the program's manifest names for it (common controls
// v6); null when it cannot. The delay-load helper asks this for every
// delay-loaded library.
HMODULE LoadSystemLibrary(const wchar_t* name);

}  // namespace Basalt
