// Trace log on Windows: the registry lock, the file module, the debug output
// and the start-up configuration.
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/trace_platform.h"
#include "foundation/tracefile_win.h"

namespace Basalt {
namespace detail {

namespace {
Mutex& TraceMutex() {
  // Never destroyed: threads may still trace while the process exits.
  static Mutex* mutex = new Mutex(nullptr);
  return *mutex;
}
}  // namespace

// Waits up to 60 s; false makes the dispatcher drop the line rather than block.
bool TraceLock() { return TraceMutex().lock(60000); }
void TraceUnlock() { TraceMutex().unlock(); }

std::wstring TraceTimeHeader() {
  SYSTEMTIME t;
  ::GetLocalTime(&t);
  // Zero-padded local time, so while the thread id fits in five digits the header is 31
  // characters; thread 1234 prints as 01234.
  return FormatW(L"%04d/%02d/%02d %02d:%02d:%02d.%03d %05d: ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                 t.wSecond, t.wMilliseconds, static_cast<int>(::GetCurrentThreadId()));
}

}  // namespace detail

namespace {

// ReadTraceConfig raises a smaller registry Log Max Size to this.
constexpr uint32_t kMinimumMaxSize = 1048576;
constexpr uint32_t kDefaultMaxSize = 5 * 1048576;
constexpr uint32_t kTrimBlock = 20480;
constexpr uint32_t kCutSearch = 300;

// A drive prefix (C:) or a UNC prefix (two backslashes) counts as absolute; other paths go under
// the executable's folder.
bool IsAbsolutePath(const std::wstring& path) {
  return (path.size() > 1 && path[1] == L':') || path.compare(0, 2, L"\\\\") == 0;
}

std::wstring ExeFolderWithSlash() {
  try {
    return Application().Folder();
  } catch (const BaseException&) {
    return std::wstring();
  }
}

// Owns the file module registered by InitTraceLog until the process exits.
std::unique_ptr<CTraceFileLog>& FileModule() {
  static std::unique_ptr<CTraceFileLog> module;
  return module;
}

}  // namespace

bool LogTextFile::WriteText(const wchar_t* text, size_t units) {
  const bool ok = file_.Write(text, static_cast<uint32_t>(units * sizeof(wchar_t)));
  if (flushEveryWrite_) file_.Flush();
  // Checked after every write, so one long write can pass maxSize_ before the trim brings the file
  // back under.
  if (capEnabled_ && file_.Length() > static_cast<int64_t>(maxSize_)) TrimToCap();
  return ok;
}

void LogTextFile::TrimToCap() {
  file_.Flush();
  const int64_t length = file_.Length();
  // Example: maxSize_ 20000, keptSize_ 2000 and a 20058-byte file give cut = 20058 - 20000 + 2000
  // = 2058, keeping about 18000 bytes.
  int64_t cut = length - maxSize_ + keptSize_;
  uint8_t block[kCutSearch];
  // On a failed seek or read the file stays as it is, and the next write over the cap tries again.
  if (!file_.Seek(cut)) return;
  const int64_t got = file_.Read(block, kCutSearch);
  if (got < 0) return;
  // The cut point is just after the first UTF-16 line feed in the block.
  int64_t skip = got;
  // Steps two bytes at a time from cut, so only whole little-endian UTF-16 units are tested; with
  // no line feed the whole block is skipped.
  for (int64_t i = 0; i + 1 < got; i += 2) {
    if (block[i] == 0x0A && block[i + 1] == 0x00) {
      skip = i + 2;
      break;
    }
  }
  cut += skip;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kTrimBlock]);
  int64_t source = cut, destination = 0;
  // Destination trails source by cut, so each block is read before its bytes are overwritten.
  while (source < length) {
    if (!file_.Seek(source)) break;
    const int64_t n = file_.Read(buffer.get(), kTrimBlock);
    if (n <= 0) break;
    if (!file_.Seek(destination) || !file_.Write(buffer.get(), static_cast<uint32_t>(n))) break;
    source += n;
    destination += n;
  }
  file_.SetLength(destination);
  // Back to the end so the next write appends.
  file_.Seek(0, FILE_END);
  file_.Flush();
}

CTraceFileLog::CTraceFileLog(const std::wstring& path, bool flushPerLine, uint32_t openMode, uint32_t maxSize)
    : flushPerLine_(flushPerLine) {
  // Sizes of 10240 bytes or less, 0 included, fall back to 5 MiB.
  file_.SetMaxSize(maxSize > 10240 ? maxSize : kDefaultMaxSize);
  path_ = IsAbsolutePath(path) ? path : ExeFolderWithSlash() + path;
  file_.Close();
  // Mode 1 keeps the content and writes after it; other modes open without kFileNoTruncate, which
  // starts the file empty.
  if (openMode == 1) {
    if (file_.Open(path_, kFileReadWrite | kFileCreate | kFileNoTruncate)) file_.file().Seek(0, FILE_END);
  } else {
    file_.Open(path_, kFileReadWrite | kFileCreate);
  }
  // The byte order mark goes only into an empty file, so appending adds no second one.
  if (file_.IsOpen() && file_.file().Length() == 0) {
    const wchar_t bom = 0xFEFF;
    file_.file().Write(&bom, sizeof(bom));
  }
}

// After this, Trace dispatches nothing until the log is reopened.
CTraceFileLog::~CTraceFileLog() {
  CloseTraceLog();
  RemoveTraceModule(this);
}

void CTraceFileLog::write(const wchar_t* text, bool endOfLine) {
  if (!file_.IsOpen()) return;
  SyncObject guard(section_);
  file_.WriteText(text, wcslen(text));
  if (endOfLine) {
    file_.WriteText(L"\r\n", 2);
    if (flushPerLine_) file_.file().Flush();
  }
}

// Below this uptime the machine counts as just restarted.
constexpr uint32_t kRestartUptimeMs = 300000;

std::wstring DefaultTraceLogPath() { return DefaultTraceLogPath(::GetTickCount()); }

std::wstring DefaultTraceLogPath(uint32_t uptimeMs) {
  SystemInfo info;
  const std::wstring company = CompanyFolderIn(info.CommonAppDataFolder());
  const std::wstring folder = DownloadManagerFolderIn(info.CommonAppDataFolder());
  // An existing folder counts as success; the parent is made first because CreateDirectoryW makes
  // one level only.
  bool ok = ::CreateDirectoryW(company.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
  ok = ok && (::CreateDirectoryW(folder.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
  if (!ok) return info.TempFolder() + L"\\LogFile.txt";
  std::wstring exeName;
  try {
    exeName = Application().ExeName();
  } catch (const BaseException&) {
  }
  // Uptime 299999 ms gives <exe>_Restart_LogFile.txt and 300000 gives <exe>_LogFile.txt; exeName
  // stays empty if Application() throws.
  return folder + exeName + (uptimeMs < kRestartUptimeMs ? L"_Restart" : L"") + L"_LogFile.txt";
}

}  // namespace Basalt

Basalt::TraceConfig Basalt::ReadTraceConfig() {
  using namespace Basalt;
  TraceConfig config;
  Registry registry(HKEY_LOCAL_MACHINE);
  if (!registry.KeyExists(kProductRegistryKey)) return config;
  config.present = true;
  // A missing or non-DWORD value keeps the default: level 5, open mode 0.
  registry.ReadDWORD(kProductRegistryKey, L"Log Level", config.level);
  registry.ReadDWORD(kProductRegistryKey, L"Log Open Mode", config.openMode);
  // Only a value actually read is raised: 1000 becomes 1048576.
  if (registry.ReadDWORD(kProductRegistryKey, L"Log Max Size", config.maxSize) && config.maxSize < kMinimumMaxSize) {
    config.maxSize = kMinimumMaxSize;
  }
  if (!registry.ReadString(kProductRegistryKey, L"LogFile", config.path)) config.path = DefaultTraceLogPath();
  return config;
}

void InitTraceLog() {
  using namespace Basalt;
  const TraceConfig config = ReadTraceConfig();
  // Level 0 returns before a file module exists, so no file is made.
  if (!config.present || config.level == 0) return;
  std::unique_ptr<CTraceFileLog>& module = FileModule();
  module.reset(new CTraceFileLog(config.path, true, config.openMode, config.maxSize));
  module->setLevel(config.level);
  AddTraceModule(module.get());
  SetFileGroupPermissions(module->path(), kAuthenticatedUsers, kFileAllAccess);
}

void DebugTrace(const char* format, ...) {
  using namespace Basalt;
  struct Config {
    bool enabled = false;
    std::string path;
  };
  // Looked up once: whether the switch exists, and the file name. Never
  // freed, so threads that end during process exit can still call here.
  static const Config& config = *[] {
    Config* made = new Config();
    Config& c = *made;
    Registry registry(HKEY_LOCAL_MACHINE);
    c.enabled = registry.ValueExists(kDebugOutputRegistryKey, L"DebugOutput");
    char temp[MAX_PATH + 1] = {};
    ::GetTempPathA(MAX_PATH, temp);
    std::string exe;
    try {
      exe = WideToAnsi(Application().ExeName());
    } catch (const Basalt::BaseException&) {
    }
    c.path = std::string(temp) + "LTDebugLog_" + exe + ".txt";
    return made;
  }();
  if (!config.enabled) return;
  // Opened for append and closed on every call; nothing stays open between lines.
  FILE* file = fopen(config.path.c_str(), "a");
  if (!file) return;
  SYSTEMTIME t;
  ::GetSystemTime(&t);
  // UTC time with unpadded fields, unlike the trace header; no line end is added, so the format
  // must end the line.
  std::string line = FormatA("%u/%u/%u  %u:%u:%u:%u | %d | ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                             t.wSecond, t.wMilliseconds, static_cast<int>(::GetCurrentThreadId()));
  va_list args;
  va_start(args, format);
  AppendFormatV(line, format, args);
  va_end(args);
  fputs(line.c_str(), file);
  fclose(file);
}
