/*
 * Reads and writes Windows registry values through the Win32 registry API. Registry keeps only a
 * root key: each call opens its subkey into a local ScopedRegKey, does one job, lets the handle
 * close on return and reports any failure as false. CRegistry instead keeps one key open between
 * calls, so Open must succeed before ReadValue or ReadExpandedString read anything, and each call
 * stores its Win32 result in lastError_.
 */
#include "foundation/registry.h"

#include "foundation/exception.h"
#include "foundation/strings.h"
#include "foundation/trace.h"

namespace Basalt {

bool Registry::Open(const std::wstring& key, REGSAM access, ScopedRegKey& out) const {
  return ::RegOpenKeyExW(root_, key.c_str(), 0, access, out.receive()) == ERROR_SUCCESS;
}

// With create set, a key that cannot be opened for reading is created, and the result is whether
// creation succeeded; without it, a key that cannot be opened counts as absent.
bool Registry::KeyExists(const std::wstring& key, bool create) const {
  ScopedRegKey handle;
  if (Open(key, KEY_READ, handle)) return true;
  if (!create) return false;
  return ::RegCreateKeyExW(root_, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                           handle.receive(), nullptr) == ERROR_SUCCESS;
}

bool Registry::ValueExists(const std::wstring& key, const std::wstring& name) const {
  ScopedRegKey handle;
  if (!Open(key, KEY_READ, handle)) return false;
  return ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool Registry::ReadDWORD(const std::wstring& key, const std::wstring& name, DWORD& value) const {
  ScopedRegKey handle;
  if (!Open(key, KEY_READ, handle)) return false;
  DWORD type = 0, size = 0;
  // The first query only learns the type and byte size, so a value that is not a 4-byte REG_DWORD
  // is rejected before any data is read.
  if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(DWORD)) {
    return false;
  }
  DWORD data = 0;
  if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
      ERROR_SUCCESS) {
    return false;
  }
  // value is assigned only after the second query succeeds, so on any failure the caller's
  // variable keeps its old contents.
  value = data;
  return true;
}

bool Registry::ReadString(const std::wstring& key, const std::wstring& name, std::wstring& text) const {
  const std::string narrowKey = WideToAnsi(key);
  ScopedRegKey handle;
  LONG result = ::RegOpenKeyExW(root_, key.c_str(), 0, KEY_READ, handle.receive());
  if (result != ERROR_SUCCESS) {
    DebugTrace("RegistryError on Open Key %s : %d\n", narrowKey.c_str(), static_cast<int>(result));
    return false;
  }
  DWORD type = 0, size = 0;
  result = ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, &size);
  if (result != ERROR_SUCCESS) {
    DebugTrace("RegistryError on Get Size of Key %s : %d\n", narrowKey.c_str(), static_cast<int>(result));
    return false;
  }
  // One spare wchar_t beyond the reported byte size leaves room for a terminator the stored data
  // may lack; an odd size such as 11 bytes gives 5 + 1 = 6 characters, which is 12 bytes.
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  result = ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&buffer[0]),
                              &size);
  if (result != ERROR_SUCCESS) {
    DebugTrace("RegistryError on Query Value for Key %s : %d\n", narrowKey.c_str(), static_cast<int>(result));
    return false;
  }
  // Example: "abcde" stored with its terminator reports 12 bytes, so the buffer shrinks to 6
  // characters and the null at index 5 cuts it to 5.
  buffer.resize(size / sizeof(wchar_t));
  // Stored strings carry their terminator (or several); the text ends at the first.
  const size_t end = buffer.find(L'\0');
  if (end != std::wstring::npos) buffer.resize(end);
  text = buffer;
  return true;
}

bool Registry::OpenForWrite(const std::wstring& key, bool create, ScopedRegKey& out) const {
  if (Open(key, KEY_WRITE, out)) return true;
  if (!create) return false;
  DebugTrace("Creating Registry Key\n");
  const LONG result = ::RegCreateKeyExW(root_, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                                        out.receive(), nullptr);
  DebugTrace("%d result when Creating Registry Key\n", static_cast<int>(result));
  return result == ERROR_SUCCESS;
}

bool Registry::WriteString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                           bool create) const {
  ScopedRegKey handle;
  if (!OpenForWrite(key, create, handle)) return false;
  // The byte count includes the terminator: "abc" gives (3 + 1) * 2 = 8 bytes with a two-byte
  // wchar_t.
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  return ::RegSetValueExW(handle.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          bytes) == ERROR_SUCCESS;
}

bool Registry::WriteDWORD(const std::wstring& key, const std::wstring& name, DWORD value, bool create) const {
  ScopedRegKey handle;
  if (!OpenForWrite(key, create, handle)) return false;
  return ::RegSetValueExW(handle.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value)) == ERROR_SUCCESS;
}

bool Registry::DeleteValue(const std::wstring& key, const std::wstring& name) const {
  ScopedRegKey handle;
  if (!Open(key, KEY_WRITE, handle)) return false;
  return ::RegDeleteValueW(handle.get(), name.c_str()) == ERROR_SUCCESS;
}

bool Registry::DeleteKey(const std::wstring& key) const {
  // RegDeleteKeyW removes the key directly under root_ and does not remove a key that still has
  // subkeys.
  return ::RegDeleteKeyW(root_, key.c_str()) == ERROR_SUCCESS;
}

bool Registry::EnumValueNames(const std::wstring& key, std::vector<std::wstring>& names) const {
  ScopedRegKey handle;
  if (!Open(key, KEY_READ, handle)) return false;
  names.clear();
  for (DWORD index = 0;; ++index) {
    wchar_t buffer[261];
    DWORD length = index == 0 ? 260 : 261;
    // Any result other than success, including ERROR_NO_MORE_ITEMS after the last value, ends the
    // walk; the names collected so far stay and the method still returns true.
    if (::RegEnumValueW(handle.get(), index, buffer, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    // On success RegEnumValueW sets length to the characters copied without the terminator, so
    // each name is built from exactly that many.
    names.emplace_back(buffer, length);
  }
  return true;
}

bool CRegistry::Open(HKEY root, const std::wstring& key, REGSAM access, bool create, DWORD options,
                     SECURITY_ATTRIBUTES* security, DWORD* disposition) {
  Close();
  LONG result = ::RegOpenKeyExW(root, key.c_str(), 0, access, key_.receive());
  if (result != ERROR_SUCCESS && create) {
    result = ::RegCreateKeyExW(root, key.c_str(), 0, nullptr, options, access, security, key_.receive(),
                               disposition);
  }
  // disposition is filled only when the create path runs, and lastError_ keeps the final Win32
  // result for callers.
  lastError_ = static_cast<DWORD>(result);
  open_ = result == ERROR_SUCCESS;
  if (!open_) {
    Trace(TRACE_WARN, L"CRegistry::Open(0x%x, %s): failed, error (%s)",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(root)), key.c_str(),
          ::BaseException::FormatOSErrorLine(lastError_).c_str());
  }
  return open_;
}

bool CRegistry::ReadValue(const std::wstring& name, void* buffer, DWORD& size, DWORD* type) {
  if (!open_) {
    lastError_ = ERROR_INVALID_HANDLE;
    return false;
  }
  // With a null buffer and size 0 this only reports the value's byte size; otherwise size goes in
  // as the buffer capacity and comes back as the bytes written.
  const LONG result =
      ::RegQueryValueExW(key_.get(), name.c_str(), nullptr, type, static_cast<BYTE*>(buffer), &size);
  lastError_ = static_cast<DWORD>(result);
  return result == ERROR_SUCCESS;
}

bool CRegistry::ReadExpandedString(const std::wstring& name, std::wstring& text) {
  DWORD size = 0, type = 0;
  if (!ReadValue(name, nullptr, size, &type)) return false;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!ReadValue(name, &raw[0], size, &type)) return false;
  // The stored data may or may not include a terminator, so the text is cut at the first null
  // inside the buffer.
  raw.resize(wcsnlen(raw.c_str(), raw.size()));
  const DWORD needed = ::ExpandEnvironmentStringsW(raw.c_str(), nullptr, 0);
  // ExpandEnvironmentStringsW returns the needed length including the terminator, or 0 on failure,
  // in which case the unexpanded text is returned.
  if (needed == 0) {
    text = raw;
    return true;
  }
  std::wstring expanded(needed, L'\0');
  ::ExpandEnvironmentStringsW(raw.c_str(), &expanded[0], needed);
  expanded.resize(wcsnlen(expanded.c_str(), expanded.size()));
  text = expanded;
  return true;
}

void CRegistry::Close() {
  key_.reset();
  open_ = false;
}

}  // namespace Basalt
