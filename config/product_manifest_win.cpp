/*
 * Backs the manifest with the real Windows machine. The language override comes from a registry
 * value and the user language from the locale. Folders come from the system's common data and temp
 * locations. Folder creation goes through the shell, which also makes missing parents.
 * PlatformManifestEnvironment hands out one instance that lives for the whole process, and
 * LoadManifestResource reads a manifest from the running executable's own resources.
 */
#include "config/product_manifest_win.h"

#include <shlobj.h>

#include "foundation/exception.h"
#include "foundation/handle.h"
#include "foundation/registry.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"

std::wstring WindowsManifestEnvironment::LanguageOverride() {
  std::wstring id;
  Basalt::Registry(root_).ReadString(key_, L"LangId", id);
  return id;
}

std::wstring WindowsManifestEnvironment::UserLanguageId() {
  wchar_t buffer[16] = {};
  // LOCALE_ILANGUAGE yields the language id as hex digits. A failed call gives an empty id.
  if (!::GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_ILANGUAGE, buffer, 16)) return std::wstring();
  return buffer;
}

std::wstring WindowsManifestEnvironment::CommonAppDataFolder() { return Basalt::SystemInfo().CommonAppDataFolder(); }

bool WindowsManifestEnvironment::CreateFolder(const std::wstring& path) {
  const int rc = ::SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  // An existing folder or file is not an error here. The attribute check below settles whether the
  // path really is a folder, so a file in the way returns false.
  if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS && rc != ERROR_FILE_EXISTS) {
    BASALT_THROW(rc, L"Could not create the folder %s: %s", path.c_str(),
                 Basalt::BaseException::FormatOSError(static_cast<uint32_t>(rc)).c_str());
  }
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring WindowsManifestEnvironment::TempFolder() {
  return Basalt::WithBackslash(Basalt::SystemInfo().TempFolder());
}

ManifestEnvironment& PlatformManifestEnvironment() {
  static WindowsManifestEnvironment* environment = new WindowsManifestEnvironment();
  return *environment;
}

// Type 24 is the type Windows uses for manifests.
std::wstring ProductManifest::LoadManifestResource(const wchar_t* name) {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result of MAX_PATH means the path was truncated, so nothing is read.
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  // Loaded only as a data file. ScopedModule frees it on return, after DecodeManifestResource has
  // copied the bytes into a string.
  Basalt::ScopedModule module(::LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE));
  if (!module) {
    Trace(TRACE_ERROR, L"Error: Could not open %s to read the resource %s\n", path, name);
    return std::wstring();
  }
  HRSRC resource = ::FindResourceW(module.get(), name, MAKEINTRESOURCEW(24));
  if (!resource) return std::wstring();
  const DWORD size = ::SizeofResource(module.get(), resource);
  HGLOBAL loaded = ::LoadResource(module.get(), resource);
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  if (!bytes || size == 0) return std::wstring();
  return DecodeManifestResource(bytes, size);
}
