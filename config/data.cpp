/*
 * Backs IData with a map: SetValue inserts or replaces, and GetValue copies a value out after
 * checking key, size and buffer, in that order.
 */
#include "config/data.h"

#include <cstring>

int32_t DS_STDCALL DataImpl::GetValue(const wchar_t* key, wchar_t** buffer, uint32_t* size) {
  if (!key) return kDataResultNotFound;
  const auto it = values_.find(key);
  if (it == values_.end()) return kDataResultNotFound;
  if (!size) return kDataResultGeneral;
  const std::wstring& value = it->second;
  // For "Sample" a size of 6 reports 7 and copies nothing; an empty value needs a size of at least
  // 1.
  if (value.size() >= *size) {
    *size = static_cast<uint32_t>(value.size() + 1);
    return kDataResultBufferSize;
  }
  if (!buffer || !*buffer) return kDataResultGeneral;
  std::memcpy(*buffer, value.c_str(), (value.size() + 1) * sizeof(wchar_t));
  return kDataResultOk;
}

void DS_STDCALL DataImpl::SetValue(const wchar_t* key, const wchar_t* value) {
  if (!key) return;
  values_[key] = value ? value : L"";
}
