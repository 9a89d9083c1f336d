// The installer job's last phase: the downloaded installer is checked and
// started through the shell with the manifest's command line and the option
// that names the logon entry it is to remove.
#include "installer/installerjob.h"

#include <shellapi.h>

#include <vector>

#include "config/product_manifest.h"
#include "downloadmanager/statusupdate.h"
#include "foundation/trace.h"
#include "installer/installerjobrules.h"
#include "installer/progresscontrols.h"
#include "installer/runkey.h"
#include "installer/sha256.h"
#include "installer/signature_win.h"
#include "records/filestatus.h"

namespace {

constexpr int32_t kTextInstalling = 146;
constexpr DWORD kHashReadBytes = 64 * 1024;

// The SHA-256 of everything the handle holds, read from the start; false
// when it cannot be read.
bool HashOf(HANDLE file, Sha256::Digest& digest) {
  if (::SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR) {
    return false;
  }
  Sha256 hash;
  std::vector<uint8_t> buffer(kHashReadBytes);
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file, buffer.data(), kHashReadBytes, &read, nullptr)) return false;
    if (read == 0) break;
    hash.Update(buffer.data(), read);
  }
  digest = hash.Final();
  return true;
}

}  // namespace

bool InstallerJob::MatchesManifestHash(const HeldFile& file) {
  const std::wstring expected = manifest_->GetSetting(kInstallerHashSetting);
  if (expected.empty()) return true;
  Sha256::Digest wanted{};
  if (!Sha256::ParseHex(expected, wanted)) {
    // A hash that cannot be read vouches for nothing.
    Trace(TRACE_ERROR, L"Error: Check the Manifest\n %s is not 64 hexadecimal digits\n", kInstallerHashSetting);
    return false;
  }
  Sha256::Digest actual{};
  if (!HashOf(file.Handle(), actual)) {
    Trace(TRACE_ERROR, L"executing %s - cannot read it (%lu)", file.Path().c_str(),
          static_cast<unsigned long>(::GetLastError()));
    return false;
  }
  if (actual == wanted) return true;
  Trace(TRACE_ERROR, L"executing %s - SHA-256 %s, the manifest names %s", file.Path().c_str(),
        Sha256::Hex(actual).c_str(), Sha256::Hex(wanted).c_str());
  return false;
}

bool InstallerJob::Install() {
  Trace(TRACE_DEBUG, L"InstallerJob::Install()");
  status_->ResetProgress(controls_->progressBarId);
  ShowStatus(kTextInstalling);
  const std::wstring path = manifest_->GetSetting(L"DestPath") + manifest_->GetSetting(L"InstallerExe");
  const std::wstring option = controls_->runKey ? RunKeyRemovalOption(controls_->runKey->ValueName()) : L"";
  const std::wstring parameters = InstallerParameters(manifest_->GetSetting(L"Commandline"), option);

  // Held from the checks to the start, so what starts is what was checked.
  HeldFile installer(path);
  const int32_t trust = installer.VerifySignature();
  if (trust != 0 || !MatchesManifestHash(installer)) {
    Trace(TRACE_ERROR, L"executing %s - BAD SIGNATURE FOUND (0x%08lX) - DELETING", path.c_str(),
          static_cast<unsigned long>(trust));
    installer.Close();
    // The next start downloads it again.
    RetryFile(path).Delete();
    return false;
  }
  Trace(TRACE_DEBUG, L"Executing %s", path.c_str());
  const HINSTANCE started =
      ::ShellExecuteW(nullptr, L"open", path.c_str(), parameters.c_str(), nullptr, SW_SHOWDEFAULT);
  const DWORD lastError = ::GetLastError();
  installer.Close();
  const intptr_t result = reinterpret_cast<intptr_t>(started);
  switch (ClassifyLaunch(result)) {
    case LaunchOutcome::kStarted:
      break;
    case LaunchOutcome::kBadFormat:
      Trace(TRACE_ERROR, L"executing %s - BAD FILE FOUND - DELETING", path.c_str());
      RetryFile(path).Delete();
      break;
    case LaunchOutcome::kFileNotFound:
      Trace(TRACE_ERROR, L"executing %s - FILE NOT FOUND", path.c_str());
      break;
    case LaunchOutcome::kPathNotFound:
      Trace(TRACE_ERROR, L"executing %s - PATH NOT FOUND", path.c_str());
      break;
    case LaunchOutcome::kFailed:
      Trace(TRACE_ERROR, L"executing %s - failed (%d, last error %lu)", path.c_str(), static_cast<int>(result),
            static_cast<unsigned long>(lastError));
      break;
  }
  Trace(TRACE_DEBUG, L"InstallerJob::Install() - End");
  return result > 32;
}
