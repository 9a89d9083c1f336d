/*
 * Turns raw version text, manifest minimums, download versions and update-server answers into the
 * run flow's decisions, without calling Windows. ReadOsVersion parses the system's text into an
 * OsVersion, which MeetsMinimumOs compares with a MinimumOs, while OsDescription builds the name a
 * refusal shows. IsEarlierDownloadOutdated and DecideRetailStep decide what happens to an earlier
 * download and to a retail offer, and IsExecutableName filters file-search results.
 */
#include "app/runflow.h"

#include <climits>

#include "config/version.h"
#include "foundation/strings.h"

namespace {

// The number the text's leading digits make from `at` on (0 when there are
// none); a number too large for an int stays at the largest one.
int LeadingNumber(const std::wstring& text, size_t at = 0) {
  // A long long leaves room for one more digit on a value up to INT_MAX, so the check after each
  // digit comes before any overflow.
  long long value = 0;
  for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
    value = value * 10 + (text[at] - L'0');
    // For example, "99999999999" passes INT_MAX at its tenth digit and returns 2147483647.
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

}  // namespace

OsVersion ReadOsVersion(const std::wstring& versionText, const std::wstring& servicePackText) {
  OsVersion os;
  const size_t firstDot = versionText.find(L'.');
  os.major = LeadingNumber(versionText);
  // Without a dot the minor part stays 0, so "6" reads 6.0. For "5.1.2600" the minor part is 1,
  // and the build after the second dot is never read.
  if (firstDot != std::wstring::npos) os.minor = LeadingNumber(versionText, firstDot + 1);
  os.servicePack = LeadingNumber(servicePackText);
  return os;
}

bool MeetsMinimumOs(const MinimumOs& minimum, const OsVersion& os) {
  if (minimum.major == -1) return true;
  const int minor = minimum.minor == -1 ? 0 : minimum.minor;
  const int servicePack = minimum.servicePack == -1 ? 0 : minimum.servicePack;
  // Each part decides only when it differs. For example, 5.2 with service pack 0 passes a 5.1
  // service pack 2 minimum at the minor step.
  if (os.major != minimum.major) return os.major > minimum.major;
  if (os.minor != minor) return os.minor > minor;
  return os.servicePack >= servicePack;
}

std::wstring OsDescription(const std::wstring& osName, const std::wstring& servicePackText) {
  return servicePackText.empty() ? osName : osName + L" " + servicePackText;
}

bool IsEarlierDownloadOutdated(const std::wstring& existing, const std::wstring& minReleaseForSmartUpdate,
                               const std::wstring& revision) {
  if (existing.empty()) return false;
  // A download at least at the smart-update release is kept: the update
  // check, not this start, replaces it.
  if (!minReleaseForSmartUpdate.empty() && !IsVersionLess(existing, minReleaseForSmartUpdate)) return false;
  return IsVersionLess(existing, revision);
}

std::wstring LastOfferedValueName(const std::wstring& releaseType, const std::wstring& productName) {
  return releaseType + L"_" + productName;
}

RetailStep DecideRetailStep(bool offered, const std::wstring& onlineVersion, const std::wstring& lastOffered,
                            bool executablesFound) {
  if (!offered) return RetailStep::kLaunchBesideInstaller;
  if (lastOffered.empty() || lastOffered == onlineVersion) {
    return executablesFound ? RetailStep::kAcceptSilently : RetailStep::kAskUser;
  }
  return RetailStep::kClearAndAccept;
}

bool IsExecutableName(const std::wstring& name) {
  static const std::wstring kExtension = L".exe";
  if (name.size() < kExtension.size()) return false;
  return Basalt::ToLowerAscii(name.substr(name.size() - kExtension.size())) == kExtension;
}
