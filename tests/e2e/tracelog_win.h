// What an end-to-end test sets in the registry for one run and puts back:
// single values, and the product's trace log switched on into a file of the
// test's, whose UTF-16 lines the test then reads.
#pragma once
#include "foundation/win.h"

#include <string>
#include <vector>

#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "tests/support/testutil_win.h"

namespace e2e {

// One registry value as it was, put back when the test ends.
class SavedValue {
 public:
  SavedValue(HKEY root, const std::wstring& key, const std::wstring& name) : root_(root), key_(key), name_(name) {
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(root_, key_.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
    DWORD size = 0;
    if (::RegQueryValueExW(opened, name_.c_str(), nullptr, &type_, nullptr, &size) == ERROR_SUCCESS) {
      data_.resize(size);
      existed_ = ::RegQueryValueExW(opened, name_.c_str(), nullptr, &type_, data_.data(), &size) == ERROR_SUCCESS;
    }
    ::RegCloseKey(opened);
  }
  ~SavedValue() {
    HKEY opened = nullptr;
    if (::RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr) != ERROR_SUCCESS)
      return;
    if (existed_) {
      ::RegSetValueExW(opened, name_.c_str(), 0, type_, data_.data(), static_cast<DWORD>(data_.size()));
    } else {
      ::RegDeleteValueW(opened, name_.c_str());
    }
    ::RegCloseKey(opened);
  }
  SavedValue(const SavedValue&) = delete;
  SavedValue& operator=(const SavedValue&) = delete;

  bool Set(DWORD type, const void* data, size_t size) const {
    HKEY opened = nullptr;
    if (::RegCreateKeyExW(root_, key_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &opened, nullptr) != ERROR_SUCCESS)
      return false;
    const bool ok = ::RegSetValueExW(opened, name_.c_str(), 0, type, static_cast<const BYTE*>(data),
                                     static_cast<DWORD>(size)) == ERROR_SUCCESS;
    ::RegCloseKey(opened);
    return ok;
  }

 private:
  HKEY root_;
  std::wstring key_, name_;
  bool existed_ = false;
  DWORD type_ = 0;
  std::vector<BYTE> data_;
};

// The product's trace log switched on into a file of the test's, for every
// line (the machine-wide settings the program reads at start).
class TraceLogFile {
 public:
  explicit TraceLogFile(const std::wstring& path) : path_(path) {
    const DWORD everything = 0xFFFFFFFF;
    ok_ = level_.Set(REG_DWORD, &everything, sizeof everything) &&
          file_.Set(REG_SZ, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  }
  bool ok() const { return ok_; }
  std::string Text() const { return testutil::ReadFileBytes(path_); }

 private:
  // The product's key, made for the test when the machine has none and
  // removed last, after the values are put back.
  struct Key {
    Key() : made(!machine.KeyExists(Basalt::kProductRegistryKey) &&
                 machine.KeyExists(Basalt::kProductRegistryKey, true)) {}
    ~Key() {
      if (made) machine.DeleteKey(Basalt::kProductRegistryKey);
    }
    const Basalt::Registry machine{HKEY_LOCAL_MACHINE};
    const bool made;
  };
  std::wstring path_;
  Key key_;
  SavedValue level_{HKEY_LOCAL_MACHINE, Basalt::kProductRegistryKey, L"Log Level"};
  SavedValue file_{HKEY_LOCAL_MACHINE, Basalt::kProductRegistryKey, L"LogFile"};
  bool ok_ = false;
};

// Whether `bytes` hold `needle` in UTF-8 or UTF-16 (the trace log's form).
inline bool Holds(const std::string& bytes, const std::wstring& needle) {
  const std::string wide(reinterpret_cast<const char*>(needle.data()), needle.size() * sizeof(wchar_t));
  return bytes.find(Basalt::WideToUtf8(needle)) != std::string::npos || bytes.find(wide) != std::string::npos;
}

// How many lines of `text` (the trace log, UTF-16) hold `needle`.
inline size_t LinesHolding(const std::string& text, const std::wstring& needle) {
  const std::wstring wide(reinterpret_cast<const wchar_t*>(text.data()), text.size() / sizeof(wchar_t));
  size_t count = 0, at = 0;
  while ((at = wide.find(needle, at)) != std::wstring::npos) {
    ++count;
    at = wide.find(L'\n', at);
    if (at == std::wstring::npos) break;
  }
  return count;
}

// The last `count` lines of `text` (the trace log, UTF-16), in UTF-8: what a
// failing test shows of a run.
inline std::string LastLines(const std::string& text, size_t count) {
  const std::wstring wide(reinterpret_cast<const wchar_t*>(text.data()), text.size() / sizeof(wchar_t));
  size_t from = wide.size();
  for (size_t seen = 0; from > 0 && seen <= count;) {
    if (wide[--from] == L'\n') ++seen;
  }
  return Basalt::WideToUtf8(wide.substr(from));
}

}  // namespace e2e
