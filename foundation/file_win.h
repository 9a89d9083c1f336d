// A Win32 file with the open flags the system's files use.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/handle.h"

namespace Basalt {

// Open flags: bits 0-1 access, 0x1000 create, 0x2000 (with create) keep an
// existing file, 0x4000 (with create) only where nothing stands: a name
// that exists, a link included, makes the open fail. Files are opened with
// read and write sharing.
enum CFileFlags : uint32_t {
  kFileRead = 0x0000,
  kFileWrite = 0x0001,
  kFileReadWrite = 0x0002,
  kFileCreate = 0x1000,
  kFileNoTruncate = 0x2000,
  kFileCreateNew = 0x4000,
};

class CFile {
 public:
  CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  bool Open(const std::wstring& path, uint32_t flags);
  void Close() { handle_.reset(); }
  bool IsOpen() const { return handle_.valid(); }
  HANDLE handle() const { return handle_.get(); }

  // Returns the number of bytes read, or -1 on failure.
  int64_t Read(void* buffer, uint32_t size);
  bool Write(const void* data, uint32_t size);
  bool Seek(int64_t offset, DWORD method = FILE_BEGIN);
  int64_t Position() const;
  int64_t Length() const;
  // Truncates or extends the file to `length` bytes.
  bool SetLength(int64_t length);
  bool Flush();

 private:
  ScopedFileHandle handle_;
};

}  // namespace Basalt
