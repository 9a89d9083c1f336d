/*
 * Registers a program to start at logon by writing a named string value under `keyPath_` in
 * HKEY_CURRENT_USER, and removes that value again. Initialize checks the name and makes sure the
 * key exists. It then deletes the entries IsStaleRunEntry judges stale, passing it helpers for
 * environment expansion, file state, drive type and WOW64, and writes the command. Uninitialize
 * deletes only the value this object named. A mutex guards `valueName_` and `fullName_`, and the
 * accessors return copies taken under it.
 */
#include "installer/runkey.h"

#include <vector>

#include "foundation/registry.h"
#include "foundation/trace.h"
#include "foundation/win.h"

namespace {

std::wstring ExpandEnvironment(const std::wstring& text) {
  // With a null buffer the call returns the length needed, terminator included; zero means failure
  // and yields an empty string.
  const DWORD needed = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (needed == 0) return std::wstring();
  std::wstring expanded(needed, L'\0');
  if (::ExpandEnvironmentStringsW(text.c_str(), &expanded[0], needed) == 0) return std::wstring();
  // The counted length includes the terminating null, so this cuts the string at its first null to
  // drop it.
  expanded.resize(wcsnlen(expanded.c_str(), expanded.size()));
  return expanded;
}

// The root is built as letter, colon, backslash. Only DRIVE_FIXED gives kFixed; removable,
// network, optical and unmapped drives all give kOther.
DriveKind DriveOf(wchar_t letter) {
  const wchar_t root[] = {letter, L':', L'\\', L'\0'};
  return ::GetDriveTypeW(root) == DRIVE_FIXED ? DriveKind::kFixed : DriveKind::kOther;
}

// IsWow64Process is looked up at run time, so a kernel32 without it gives false instead of a load
// failure.
bool IsWow64() {
  typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
  const auto call = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
  BOOL wow64 = FALSE;
  return call && call(::GetCurrentProcess(), &wow64) && wow64;
}

PathState StateOf(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return PathState::kExists;
  const DWORD error = ::GetLastError();
  // Only "not there" counts as gone; no access, a busy device or a drive
  // that is not ready say nothing about the program.
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PathState::kMissing : PathState::kUnknown;
}

// The value's text, when it holds one (REG_SZ or REG_EXPAND_SZ).
bool ReadCommand(Basalt::CRegistry& key, const std::wstring& name, std::wstring& command) {
  DWORD size = 0;
  DWORD type = 0;
  // The first read passes no buffer and only learns the size in bytes and the type; non-text types
  // such as REG_DWORD are skipped.
  if (!key.ReadValue(name, nullptr, size, &type) || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The byte size is halved to characters, plus one spare null, so a value stored without a
  // terminator still ends in one.
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!key.ReadValue(name, &buffer[0], size, &type)) return false;
  buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
  command = buffer;
  return true;
}

}  // namespace

void RunKey::Initialize(const std::wstring& valueName, const std::wstring& command) {
  Trace(TRACE_DEBUG, L"RunKey::Initialize() - Adding Run Key %s", command.c_str());
  // The name is rejected before the lock is taken, so earlier state and the registry stay
  // unchanged.
  if (!IsUsableRunValueName(valueName)) {
    Trace(TRACE_ERROR, L"RunKey::Initialize() - unusable value name \"%s\"", valueName.c_str());
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  valueName_ = valueName;
  // If the write below fails, `fullName_` stays empty while `valueName_` already holds the new
  // name, so Uninitialize still deletes that name.
  fullName_.clear();
  const Basalt::Registry registry(HKEY_CURRENT_USER);
  registry.KeyExists(keyPath_, true);
  // Stale entries are cleared before the write, so the value being written is never judged.
  RemoveStaleRunEntries();
  if (!registry.WriteString(keyPath_, valueName, command, true)) {
    Trace(TRACE_ERROR, L"Failed to set registry key %s\n", keyPath_.c_str());
    return;
  }
  fullName_ = keyPath_ + L"\\" + valueName;
}

void RunKey::RemoveStaleRunEntries() {
  const Basalt::Registry registry(HKEY_CURRENT_USER);
  std::vector<std::wstring> names;
  if (!registry.EnumValueNames(keyPath_, names)) return;
  Basalt::CRegistry key;
  if (!key.Open(HKEY_CURRENT_USER, keyPath_, KEY_READ)) return;
  // IsWow64 is evaluated once per sweep, not once per value.
  const RunEntryProbe probe{ExpandEnvironment, StateOf, DriveOf, IsWow64()};
  std::vector<std::wstring> stale;
  for (const std::wstring& name : names) {
    std::wstring command;
    if (ReadCommand(key, name, command) && IsStaleRunEntry(command, probe)) stale.push_back(name);
  }
  // Deletion waits until every value has been read and the read handle is closed.
  key.Close();
  for (const std::wstring& name : stale) {
    Trace(TRACE_DEBUG, L"RunKey::RemoveStaleRunEntries() - removing %s, its program is gone", name.c_str());
    registry.DeleteValue(keyPath_, name);
  }
}

void RunKey::Uninitialize() {
  std::lock_guard<std::mutex> guard(lock_);
  Trace(TRACE_DEBUG, L"RunKey::Uninitialize() - Removing Run Key %s", valueName_.c_str());
  // Without a name there is nothing of ours: the key's default value is not.
  if (!valueName_.empty()) Basalt::Registry(HKEY_CURRENT_USER).DeleteValue(keyPath_, valueName_);
  // Both names are cleared whether or not the delete succeeded, so a second call deletes nothing.
  valueName_.clear();
  fullName_.clear();
}

std::wstring RunKey::ValueName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return valueName_;
}

std::wstring RunKey::FullName() const {
  std::lock_guard<std::mutex> guard(lock_);
  return fullName_;
}
