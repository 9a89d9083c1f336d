// Registry helpers. Basalt::Registry opens the subkey for every call and
// closes it again, so nothing is cached and objects are cheap on the stack.
#pragma once
#include <string>
#include <vector>

#include "foundation/handle.h"

namespace Basalt {

class Registry {
 public:
  explicit Registry(HKEY root) : root_(root) {}
  virtual ~Registry() = default;

  bool KeyExists(const std::wstring& key, bool create = false) const;
  bool ValueExists(const std::wstring& key, const std::wstring& name) const;
  // Only a REG_DWORD counts; `value` is unchanged on failure.
  bool ReadDWORD(const std::wstring& key, const std::wstring& name, DWORD& value) const;
  bool ReadString(const std::wstring& key, const std::wstring& name, std::wstring& text) const;
  bool WriteString(const std::wstring& key, const std::wstring& name, const std::wstring& text,
                   bool create = false) const;
  bool WriteDWORD(const std::wstring& key, const std::wstring& name, DWORD value, bool create = false) const;
  bool DeleteValue(const std::wstring& key, const std::wstring& name) const;
  // Deletes a key that has no subkeys (tests clean up with it).
  bool DeleteKey(const std::wstring& key) const;
  // Clears `names` and appends every value name in index order; `names` is
  // untouched when the key cannot be opened.
  bool EnumValueNames(const std::wstring& key, std::vector<std::wstring>& names) const;

 private:
  bool Open(const std::wstring& key, REGSAM access, ScopedRegKey& out) const;
  bool OpenForWrite(const std::wstring& key, bool create, ScopedRegKey& out) const;

  HKEY root_;
};

// Handle-holding helper of the path code: reads raw values of one open key.
class CRegistry {
 public:
  CRegistry() = default;
  bool Open(HKEY root, const std::wstring& key, REGSAM access, bool create = false, DWORD options = 0,
            SECURITY_ATTRIBUTES* security = nullptr, DWORD* disposition = nullptr);
  bool ReadValue(const std::wstring& name, void* buffer, DWORD& size, DWORD* type = nullptr);
  // Reads a string value and expands environment variables in it.
  bool ReadExpandedString(const std::wstring& name, std::wstring& text);
  void Close();
  DWORD lastError() const { return lastError_; }

 private:
  ScopedRegKey key_;
  bool open_ = false;
  DWORD lastError_ = 0;
};

}  // namespace Basalt
