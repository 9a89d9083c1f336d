// The test install-handler library (TestInstallHandler.dll): what its tests
// tell it through the settings they hand over, and what it answers.
//
// Setting kModeSetting chooses the answers:
//   absent or "pass"        PreInstall and PostDownload answer 0;
//   "refuse-preinstall"     PreInstall answers kRefusal;
//   "refuse-postdownload"   PostDownload answers kRefusal;
//   "replace-postdownload"  PostDownload copies the file named by setting
//                           kReplacementSetting over the downloaded installer
//                           ("DestPath" + "InstallerExe"), as a hostile or
//                           broken handler might, and answers 0; it answers
//                           kRefusal when it could not;
//   anything else           PreInstall answers kRefusal, so a mistyped mode
//                           cannot pass for "pass".
// Setting kLogSetting names a file to which every call is appended as one
// line, in the order received:
//   CreateInstallHandler
//   InitHandler mode=<mode> display=<yes|no> window=<yes|no>
//   PreInstall -> <answer>
//   PostDownload -> <answer>
//   PostDownload replaced <installer path> -> <answer>   (replace-postdownload)
//   CloseHandler
//   DeleteInstallHandler
// The file is only known from InitHandler on; the creation line is kept
// until then.
#pragma once
#include <cstdint>

namespace testhandler {

constexpr const wchar_t kModeSetting[] = L"TestHandlerMode";
constexpr const wchar_t kLogSetting[] = L"TestHandlerLog";
constexpr const wchar_t kReplacementSetting[] = L"TestHandlerReplacement";

constexpr const wchar_t kPass[] = L"pass";
constexpr const wchar_t kRefusePreInstall[] = L"refuse-preinstall";
constexpr const wchar_t kRefusePostDownload[] = L"refuse-postdownload";
constexpr const wchar_t kReplacePostDownload[] = L"replace-postdownload";

constexpr int32_t kRefusal = 1;

// The library's file name as the build makes it.
constexpr const wchar_t kFileName[] = L"TestInstallHandler.dll";

}  // namespace testhandler
