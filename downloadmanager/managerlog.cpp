#include "downloadmanager/managerlog.h"

std::wstring ManagerLogFileName(const std::wstring& exeName, uint32_t uptimeMs) {
  return exeName + (uptimeMs < kManagerRestartUptimeMs ? L"_Restart" : L"") + L"_LogFile.txt";
}

bool ManagerOpensLogFile(bool applicationsFile, uint64_t lastWrite, uint64_t now) {
  if (applicationsFile) return false;
  // A clock set back leaves the file "in the future": not just opened.
  return lastWrite == 0 || lastWrite > now || now - lastWrite >= kFreshLogFileAge;
}
