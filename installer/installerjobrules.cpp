/*
 * Pure rules for the installer job: turning download polls into bar and byte-line moves, download
 * results into error-string ids, an address into its host, "%s" into a name, and shell launch
 * results into outcomes. Only NextProgress keeps state, in the ProgressPoll its caller passes on
 * each poll.
 */
#include "installer/installerjobrules.h"

#include "records/dmerror.h"

ProgressMove NextProgress(ProgressPoll& poll, int32_t percent, uint64_t done) {
  // Clamping first keeps the bar within 0-100 and the later cast non-negative; 140 counts as 100.
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  ProgressMove move;
  // A lower percent means a restart: setting lastPercent to 0 makes the step the whole new percent
  // (35 then 20 gives a reset and a step of 20).
  if (percent < poll.lastPercent) {
    move.reset = true;
    poll.lastPercent = 0;
  }
  move.step = static_cast<uint32_t>(percent - poll.lastPercent);
  // Bytes can change within a percent, so the byte line moves even when the step is 0.
  move.showBytes = move.step != 0 || done != poll.lastDone;
  poll.lastPercent = percent;
  poll.lastDone = done;
  return move;
}

int32_t ErrorStringFor(int32_t result) {
  // Matches the whole code, flags included: a transient flag counts only in the listed pairs, so
  // disk space with it gives 0.
  switch (result) {
    case DM_ERR_GENERAL:
    case DM_ERR_NOT_FOUND:
      return 147;
    case DM_ERR_SERVER_NOT_AVAIL:
    case DM_ERR_STORAGE_FILE:
    case DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT:
      return 145;
    case DM_ERR_NETWORK:
    case DM_ERR_NETWORK_DISCONNECTED:
    case DM_ERR_NETWORK | DM_ERR_TRANSIENT:
    case DM_ERR_NETWORK_DISCONNECTED | DM_ERR_TRANSIENT:
      return 152;
    case DM_ERR_DISK_SPACE:
      return 170;
    case DM_ERR_SERVER_IDENTITY:
      return kServerIdentityStringId;
    default:
      return 0;
  }
}

std::wstring ServerHostOf(const std::wstring& url) {
  const size_t scheme = url.find(L"://");
  if (scheme == std::wstring::npos) return std::wstring();
  const size_t start = scheme + 3;
  size_t end = url.find_first_of(L"/?#", start);
  if (end == std::wstring::npos) end = url.size();
  std::wstring authority = url.substr(start, end - start);
  // The last '@' ends any credentials, so "user:pw@host" leaves only the host.
  const size_t user = authority.rfind(L'@');
  if (user != std::wstring::npos) authority.erase(0, user + 1);
  if (!authority.empty() && authority[0] == L'[') {  // an IPv6 literal keeps its brackets
    const size_t close = authority.find(L']');
    return close == std::wstring::npos ? std::wstring() : authority.substr(0, close + 1);
  }
  // Cuts at the first ':' to drop a port; with none, substr takes the rest.
  return authority.substr(0, authority.find(L':'));
}

std::wstring WithProductName(const std::wstring& text, const std::wstring& name) {
  std::wstring out;
  out.reserve(text.size() + name.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] == L's') {
      out += name;
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::wstring InstallerParameters(const std::wstring& commandLine, const std::wstring& removalOption) {
  return commandLine + removalOption;
}

LaunchOutcome ClassifyLaunch(intptr_t shellResult) {
  if (shellResult > 32) return LaunchOutcome::kStarted;
  switch (shellResult) {
    case 11: return LaunchOutcome::kBadFormat;
    case 2: return LaunchOutcome::kFileNotFound;
    case 3: return LaunchOutcome::kPathNotFound;
    default: return LaunchOutcome::kFailed;
  }
}
