// The settings as a dictionary for the separately built install-handler
// library: a COM-style table of virtual functions whose slot order and
// calling convention are a binary contract with that library.
#pragma once
#include <cstdint>
#include <map>
#include <string>

// The standard calling convention of such interfaces on Windows; nothing on
// the native build, where no foreign library calls in.
#if defined(_WIN32)
#define DS_STDCALL __stdcall
#else
#define DS_STDCALL
#endif

// GetValue results; the numbers are the download manager's error codes
// (general, buffer size, not found).
constexpr int32_t kDataResultOk = 0;
constexpr int32_t kDataResultGeneral = 0x1000;
constexpr int32_t kDataResultBufferSize = 0x1001;
constexpr int32_t kDataResultNotFound = 0x1004;

// Slot order: GetValue, SetValue, destructor. Not reference-counted: the
// owner deletes it.
class IData {
 public:
  // Copies the value of `key` and its terminating zero into *buffer, whose
  // capacity in characters is *size. A too small buffer gets nothing and
  // *size becomes the length the value needs (terminator included).
  virtual int32_t DS_STDCALL GetValue(const wchar_t* key, wchar_t** buffer, uint32_t* size) = 0;
  virtual void DS_STDCALL SetValue(const wchar_t* key, const wchar_t* value) = 0;
  virtual ~IData() {}
};

// Used by the installer job's thread and the library it calls, one call at a
// time; no lock.
class DataImpl : public IData {
 public:
  int32_t DS_STDCALL GetValue(const wchar_t* key, wchar_t** buffer, uint32_t* size) override;
  void DS_STDCALL SetValue(const wchar_t* key, const wchar_t* value) override;

  const std::map<std::wstring, std::wstring>& values() const { return values_; }

 private:
  std::map<std::wstring, std::wstring> values_;  // exact, case-sensitive keys
};
