/*
 * Builds the launch folder's path, makes and recognizes run-folder names, and judges a folder's
 * security as read back into FolderSecurity. RunFolderName writes fixed-width lowercase hex
 * groups, and IsRunFolderName accepts exactly that shape and nothing else. IsLaunchFolderSecurity
 * demands the exact list the stub sets. IsPrivateFolderSecurity accepts a looser list for a folder
 * that is already there. No system calls are made here; the caller supplies every fact.
 */
#include "installer/launchfolder.h"

#include <algorithm>
#include <iterator>
#include "foundation/format.h"
#include "foundation/productpaths.h"

namespace {

// Shared by the name maker and the name checker, so the two cannot disagree on it.
constexpr const wchar_t kRunPrefix[] = L"run-";

// Lowercase only, as %x writes it, so a name with "1A2B" is refused.
bool IsHexDigit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }

}  // namespace

std::wstring LaunchFolderIn(const std::wstring& localAppData) {
  return Basalt::CompanyFolderIn(localAppData) + L"DownloadStub\\Launch\\";
}

// %08x zero-pads each group, and the stamp is split into its high and low 32 bits to give 16
// digits. pid 0x1a2b, stamp 0x0123456789abcdef and serial 7 give
// "run-00001a2b-0123456789abcdef-00000007", 38 characters.
std::wstring RunFolderName(uint32_t processId, uint64_t stamp, uint32_t serial) {
  return Basalt::FormatW(L"%s%08x-%08x%08x-%08x", kRunPrefix, processId, static_cast<uint32_t>(stamp >> 32),
                         static_cast<uint32_t>(stamp), serial);
}

// `at` walks the name once, and every read is bounds-checked first, so a short name returns false
// and never reads past its end.
bool IsRunFolderName(const std::wstring& name) {
  // "run-" 8 hex "-" 16 hex "-" 8 hex
  static const size_t kGroups[] = {8, 16, 8};
  const std::wstring prefix = kRunPrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  size_t at = prefix.size();
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (at >= name.size() || name[at] != L'-') return false;
      ++at;
    }
    for (size_t n = 0; n < kGroups[i]; ++n, ++at) {
      if (at >= name.size() || !IsHexDigit(name[at])) return false;
    }
  }
  // Nothing may follow the last group, so a trailing "\\.." or an extra digit is refused.
  return at == name.size();
}

// Entry order is free. The count of three, together with `seen`, makes each wanted SID appear
// exactly once. Exact flag equality also refuses an entry that carries the inherited bit.
bool IsLaunchFolderSecurity(const FolderSecurity& security, const std::wstring& userSid) {
  if (!security.read || !security.daclPresent || !security.isProtected || userSid.empty()) return false;
  const std::vector<std::wstring> wanted = {userSid, kSystemSid, kAdministratorsSid};
  if (std::find(wanted.begin(), wanted.end(), security.ownerSid) == wanted.end()) return false;
  // The user may be an administrator's SID too; each wanted SID exactly once.
  if (security.aces.size() != wanted.size()) return false;
  std::vector<bool> seen(wanted.size(), false);
  for (const AceFacts& ace : security.aces) {
    if (ace.type != kAccessAllowedAce || ace.flags != kInheritToAll || ace.mask != kFullControl) return false;
    const auto found = std::find(wanted.begin(), wanted.end(), ace.sid);
    if (found == wanted.end()) return false;
    const size_t index = static_cast<size_t>(found - wanted.begin());
    if (seen[index]) return false;
    seen[index] = true;
  }
  return true;
}

// Unlike the strict check, this ignores protection, entry count and flags. Denying entries are
// skipped. Every allowing entry must name one of the three SIDs, and the user needs every bit of
// kFullControl, with extra bits allowed.
bool IsPrivateFolderSecurity(const FolderSecurity& security, const std::wstring& userSid) {
  if (!security.read || !security.daclPresent || userSid.empty()) return false;
  const std::wstring wanted[] = {userSid, kSystemSid, kAdministratorsSid};
  const auto isWanted = [&](const std::wstring& sid) { return std::find(std::begin(wanted), std::end(wanted), sid) != std::end(wanted); };
  if (!isWanted(security.ownerSid)) return false;
  bool userHasAll = false;
  for (const AceFacts& ace : security.aces) {
    if (ace.type == kAccessDeniedAce) continue;
    // Any other kind of entry (an object or callback entry) is not ours.
    if (ace.type != kAccessAllowedAce || !isWanted(ace.sid)) return false;
    if (ace.sid == userSid && (ace.mask & kFullControl) == kFullControl) userHasAll = true;
  }
  return userHasAll;
}
