// The run flow's decisions, apart from the windows and the system that carry
// them out: whether this Windows is new enough for the product, whether an
// earlier download is outdated, and what a retail stub does with an update
// server's offer. Pure: no Windows header, so it is tested natively too.
#pragma once
#include <string>

// The show command that "-min" turns the start into (SW_SHOWMINIMIZED).
constexpr int kShowMinimized = 2;

// False when the program started minimised: the main dialog then opens
// hidden and lives in the notification area.
inline bool ShowsDialogs(int showCommand) { return showCommand != kShowMinimized; }

// A Windows version as the run flow compares it.
struct OsVersion {
  int major = 0;
  int minor = 0;
  int servicePack = 0;
};

// The system's version text ("major.minor.build") and service-pack major
// number read as numbers; a part that does not start with a digit reads 0.
OsVersion ReadOsVersion(const std::wstring& versionText, const std::wstring& servicePackText);

// The manifest's minimum ("MinMajorOSVersion", "MinMinorOSVersion",
// "MinOSServicePack"); -1 for a value the manifest does not give.
struct MinimumOs {
  int major = -1;
  int minor = -1;
  int servicePack = -1;
};

// True when `os` is at least `minimum`. Without a minimum major version
// every Windows passes; a missing minor or service pack counts as 0.
bool MeetsMinimumOs(const MinimumOs& minimum, const OsVersion& os);

// How a refusal names the system: "Windows XP Service Pack 1", or the name
// alone when the system reports no service pack.
std::wstring OsDescription(const std::wstring& osName, const std::wstring& servicePackText);

// True when the installer found from an earlier run (its version
// `existing`, empty when there is none) is outdated and the product folder
// is to be cleared: it is older than `revision`, and not at least
// `minReleaseForSmartUpdate` when the manifest names one.
bool IsEarlierDownloadOutdated(const std::wstring& existing, const std::wstring& minReleaseForSmartUpdate,
                               const std::wstring& revision);

// The product release type whose stub ships beside a full installer.
constexpr const wchar_t kRetailReleaseType[] = L"Retail";
inline bool IsRetail(const std::wstring& releaseType) { return releaseType == kRetailReleaseType; }

// The registry value that remembers the last online version a retail stub
// of this release type and product took: "<ReleaseType>_<Name>".
std::wstring LastOfferedValueName(const std::wstring& releaseType, const std::wstring& productName);

// What a retail stub does with the update server's answer.
enum class RetailStep {
  kLaunchBesideInstaller,  // no newer release: the installer on the disc
  kAskUser,                // the update dialog asks
  kAcceptSilently,         // take the offer without asking
  kClearAndAccept,         // delete the old executables, refresh, take the offer
};

// `offered`: the server offers `onlineVersion`, newer than the disc's.
// `lastOffered`: the version taken before (empty when none). An offer seen
// for the first time, or the same one again, is asked about unless the
// product folder already holds executables (a download of it under way);
// an offer of another version than the one taken before replaces that
// download.
RetailStep DecideRetailStep(bool offered, const std::wstring& onlineVersion, const std::wstring& lastOffered,
                            bool executablesFound);

// The update dialog's exit code that takes the offer ("Download"); "Ignore"
// (2) and the close box (3) launch the installer beside the stub.
constexpr int kUpdateDialogDownload = 1;

// True for a file name the run flow treats as an executable: it ends in
// ".exe", in any case. (A "*.exe" search also finds names such as
// "setup.exe_old" through their short names.)
bool IsExecutableName(const std::wstring& name);
