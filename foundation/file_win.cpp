/*
 * Implements CFile over a Win32 file handle: Open maps the open flags to an access mode and a
 * creation mode and stores the handle, and the other methods act on that handle and the file
 * pointer they share.
 */
#include "foundation/file_win.h"

namespace Basalt {

bool CFile::Open(const std::wstring& path, uint32_t flags) {
  DWORD access = GENERIC_READ;
  // Bits 0-1 pick the access; 0 and the unused value 3 both fall to read only.
  switch (flags & 3) {
    case kFileWrite: access = GENERIC_WRITE; break;
    case kFileReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: break;
  }
  DWORD disposition = OPEN_EXISTING;
  if (flags & kFileCreate) {
    // CreateNew wins over NoTruncate; without kFileCreate both are ignored and the file must
    // already exist.
    disposition = (flags & kFileCreateNew) ? CREATE_NEW : (flags & kFileNoTruncate) ? OPEN_ALWAYS : CREATE_ALWAYS;
  }
  // reset closes any handle from an earlier Open first; a failed open stores INVALID_HANDLE_VALUE,
  // so IsOpen reports false.
  handle_.reset(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  return handle_.valid();
}

int64_t CFile::Read(void* buffer, uint32_t size) {
  DWORD read = 0;
  if (!::ReadFile(handle_.get(), buffer, size, &read, nullptr)) return -1;
  // A successful read of zero bytes means the end of the file.
  return read;
}

bool CFile::Write(const void* data, uint32_t size) {
  DWORD written = 0;
  // A short write counts as failure.
  return ::WriteFile(handle_.get(), data, size, &written, nullptr) && written == size;
}

bool CFile::Seek(int64_t offset, DWORD method) {
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  return ::SetFilePointerEx(handle_.get(), distance, nullptr, method) != 0;
}

int64_t CFile::Position() const {
  LARGE_INTEGER zero{}, position{};
  // Moving by zero from the current position is how the pointer is read.
  if (!::SetFilePointerEx(handle_.get(), zero, &position, FILE_CURRENT)) return -1;
  return position.QuadPart;
}

int64_t CFile::Length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_.get(), &size)) return -1;
  return size.QuadPart;
}

bool CFile::SetLength(int64_t length) {
  const int64_t position = Position();
  if (!Seek(length) || !::SetEndOfFile(handle_.get())) return false;
  // The pointer goes back only when it lay before the new end; otherwise it stays at the new end,
  // where the seek above left it.
  if (position >= 0 && position < length) Seek(position);
  return true;
}

bool CFile::Flush() { return ::FlushFileBuffers(handle_.get()) != 0; }

}  // namespace Basalt
