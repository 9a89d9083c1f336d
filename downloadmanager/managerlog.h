// The download manager's own trace log: it is set up as the application's
// is, from the same registry values, unless the application has just opened
// the same file. Pure: no Windows header, tested natively too.
#pragma once
#include <cstdint>
#include <string>

// Up for less than this at the start: a restart at logon, said in the log's name.
constexpr uint32_t kManagerRestartUptimeMs = 120000;
// A log file written less than this long ago (in 100 ns units, 5 s) is the
// application's, opened a moment before.
constexpr uint64_t kFreshLogFileAge = 5ull * 10000000ull;

// "<exe>[_Restart]_LogFile.txt", the log's name in the download manager's folder.
std::wstring ManagerLogFileName(const std::wstring& exeName, uint32_t uptimeMs);

// Whether the manager opens the log file itself: never when it is the file
// the application's own trace log writes to (`applicationsFile`), however
// long ago the application last wrote there (a second module would start
// the file anew and interleave its lines); else not when it was written
// (`lastWrite`, 0 when there is no file) shortly before `now` (both UTC,
// 100 ns units).
bool ManagerOpensLogFile(bool applicationsFile, uint64_t lastWrite, uint64_t now);
