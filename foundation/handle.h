// Ownership of Win32 handles: one small RAII type built from a traits class
// per kind of handle, so no business code calls CloseHandle & co. itself.
#pragma once
#include "foundation/win.h"

namespace Basalt {

template <typename Traits>
class ScopedGeneric {
 public:
  using Handle = typename Traits::Handle;

  ScopedGeneric() noexcept : handle_(Traits::Invalid()) {}
  explicit ScopedGeneric(Handle handle) noexcept : handle_(handle) {}
  ~ScopedGeneric() { reset(); }

  ScopedGeneric(const ScopedGeneric&) = delete;
  ScopedGeneric& operator=(const ScopedGeneric&) = delete;
  ScopedGeneric(ScopedGeneric&& other) noexcept : handle_(other.release()) {}
  ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  Handle get() const noexcept { return handle_; }
  bool valid() const noexcept { return Traits::IsValid(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  // Closes the current handle (if any) and takes ownership of `handle`.
  void reset(Handle handle = Traits::Invalid()) noexcept {
    if (Traits::IsValid(handle_)) Traits::Close(handle_);
    handle_ = handle;
  }
  Handle release() noexcept {
    Handle h = handle_;
    handle_ = Traits::Invalid();
    return h;
  }
  // For out-parameters of Win32 calls: closes the current handle first.
  Handle* receive() noexcept {
    reset();
    return &handle_;
  }

 private:
  Handle handle_;
};

// Kernel objects: events, threads, mutexes, completion ports, processes.
struct KernelHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};

// Files: CreateFile reports failure as INVALID_HANDLE_VALUE, not null.
struct FileHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::CloseHandle(h); }
};

struct RegKeyTraits {
  using Handle = HKEY;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::RegCloseKey(h); }
};

struct FindHandleTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return INVALID_HANDLE_VALUE; }
  static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void Close(Handle h) { ::FindClose(h); }
};

struct GdiObjectTraits {
  using Handle = HGDIOBJ;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::DeleteObject(h); }
};

// The same for one kind of GDI object, so no cast is needed to use it.
template <typename H>
struct TypedGdiObjectTraits {
  using Handle = H;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::DeleteObject(h); }
};

struct ModuleTraits {
  using Handle = HMODULE;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::FreeLibrary(h); }
};

// Icons loaded at a chosen size (LoadImage); shared system icons are not owned.
struct IconTraits {
  using Handle = HICON;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::DestroyIcon(h); }
};

// Menus loaded from resources; a popup taken from one belongs to its parent.
struct MenuTraits {
  using Handle = HMENU;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::DestroyMenu(h); }
};

// Memory the system hands out with LocalAlloc (FormatMessage, SetEntriesInAcl).
struct LocalMemTraits {
  using Handle = HLOCAL;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::LocalFree(h); }
};

using ScopedHandle = ScopedGeneric<KernelHandleTraits>;
using ScopedFileHandle = ScopedGeneric<FileHandleTraits>;
using ScopedRegKey = ScopedGeneric<RegKeyTraits>;
using ScopedFindHandle = ScopedGeneric<FindHandleTraits>;
using ScopedGdiObject = ScopedGeneric<GdiObjectTraits>;
using ScopedModule = ScopedGeneric<ModuleTraits>;
using ScopedLocalMem = ScopedGeneric<LocalMemTraits>;
using ScopedFont = ScopedGeneric<TypedGdiObjectTraits<HFONT>>;
using ScopedBrush = ScopedGeneric<TypedGdiObjectTraits<HBRUSH>>;
using ScopedBitmap = ScopedGeneric<TypedGdiObjectTraits<HBITMAP>>;
using ScopedIcon = ScopedGeneric<IconTraits>;
using ScopedMenu = ScopedGeneric<MenuTraits>;

}  // namespace Basalt
