// The installer job's decisions that need no system: how its polls move the
// progress bar and the byte line, which error box a download error shows,
// the installer's parameters and what the shell's answer to starting it
// means. Pure.
#pragma once
#include <cstdint>
#include <string>

// The manifest's setting with the installer's SHA-256 (64 hexadecimal
// digits). Optional: without it only the signature vouches for the file.
constexpr const wchar_t kInstallerHashSetting[] = L"InstallerSHA256";

// The progress of one download as the window last saw it.
struct ProgressPoll {
  int32_t lastPercent = 0;
  uint64_t lastDone = 0;
};

// What one poll changes in the window.
struct ProgressMove {
  bool reset = false;     // the bar goes back to 0 first (the download restarted lower)
  uint32_t step = 0;      // the bar moves on by this many percent
  bool showBytes = false; // the byte line shows the new counts
};

// The move from `poll` to a download at `percent` (taken as 0-100) with
// `done` bytes, and `poll` updated to it. The bar follows the percent; the
// byte line follows the bytes too, so it moves within a percent.
ProgressMove NextProgress(ProgressPoll& poll, int32_t percent, uint64_t done);

// The language string an error box shows for a download result, or 0 for
// none: 0x1000 and 0x1004 the corrupt-setup text (147), server errors 145,
// network errors 152 (with or without the transient flag), no disk space
// 170, a refused server identity kServerIdentityStringId; success, a stop
// and every other code show nothing.
int32_t ErrorStringFor(int32_t result);

// "The identity of the server %s could not be verified ... Do not continue":
// its "%s" is the server's host name (ServerHostOf), not the product's name.
constexpr int32_t kServerIdentityStringId = 171;
// The host part of an http(s) address ("https://Host:443/x" gives "Host");
// empty when `url` has none.
std::wstring ServerHostOf(const std::wstring& url);

// `text` with every "%s" replaced by `name`; nothing else is read as a
// format, so a translation cannot make it fail.
std::wstring WithProductName(const std::wstring& text, const std::wstring& name);

// The installer's parameters: the manifest's command line followed directly
// by the logon-entry option (" /REMOVERUNKEY=..." with its leading blank, or
// empty).
std::wstring InstallerParameters(const std::wstring& commandLine, const std::wstring& removalOption);

// The shell's answer to starting the installer.
enum class LaunchOutcome {
  kStarted,       // above 32
  kBadFormat,     // 11: not a program; the file goes
  kFileNotFound,  // 2
  kPathNotFound,  // 3
  kFailed,        // anything else
};
LaunchOutcome ClassifyLaunch(intptr_t shellResult);
