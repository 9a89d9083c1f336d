// The trace module that appends lines to a size-capped UTF-16 text file.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/file_win.h"
#include "foundation/sync_win.h"
#include "foundation/trace.h"

namespace Basalt {

// The log file; once it grows past `maxSize` it is cut to its newest part,
// beginning at a line start, a little under 90% of the maximum.
class LogTextFile {
 public:
  bool Open(const std::wstring& path, uint32_t flags) { return file_.Open(path, flags); }
  void Close() { file_.Close(); }
  bool IsOpen() const { return file_.IsOpen(); }
  CFile& file() { return file_; }

  void SetMaxSize(uint32_t maxSize) {
    maxSize_ = maxSize;
    keptSize_ = maxSize / 10;
  }
  uint32_t maxSize() const { return maxSize_; }

  // Writes the text and applies the cap.
  bool WriteText(const wchar_t* text, size_t units);

 private:
  void TrimToCap();

  CFile file_;
  bool flushEveryWrite_ = false;
  bool capEnabled_ = true;
  uint32_t maxSize_ = 0xA00000;
  uint32_t keptSize_ = 0xA00000 / 10;
};

class CTraceFileLog : public CTraceModule {
 public:
  // openMode 1 appends to an existing file; anything else starts anew.
  CTraceFileLog(const std::wstring& path, bool flushPerLine, uint32_t openMode, uint32_t maxSize);
  // Closes the trace log for the rest of the process.
  ~CTraceFileLog() override;

  void write(const wchar_t* text, bool endOfLine) override;
  const std::wstring& path() const { return path_; }

 private:
  CriticalSection section_;  // one writer of the file at a time
  LogTextFile file_;
  bool flushPerLine_;
  std::wstring path_;
};

// The log file path InitTraceLog builds when "LogFile" is absent. A machine up
// for less than five minutes gets a "_Restart" log, so a log written during a
// restart does not overwrite the one that led to it.
std::wstring DefaultTraceLogPath();
// The same for a given uptime in milliseconds (the clock is injected in tests).
std::wstring DefaultTraceLogPath(uint32_t uptimeMs);

// The trace configuration as InitTraceLog reads it from the registry.
struct TraceConfig {
  bool present = false;  // the configuration key exists
  DWORD level = 5;
  DWORD openMode = 0;
  DWORD maxSize = 5 * 1048576;
  std::wstring path;
};
TraceConfig ReadTraceConfig();

}  // namespace Basalt
