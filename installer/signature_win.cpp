/*
 * Runs the Authenticode check through WinVerifyTrust with the generic verify action, no user
 * interface, no revocation check and the safer flag, and traces the answer with a short meaning.
 * The shorter overloads forward with a null handle and an empty callback. With a callback, the
 * verify keeps its state, the callback receives that state handle, and a second call closes it.
 * HeldFile opens its path for reading, shared for reading only, and verifies through that handle
 * after rewinding it.
 */
#include "installer/signature_win.h"

// The trust headers need the types of <windows.h> first.
#include "foundation/win.h"

#include <softpub.h>
#include <wintrust.h>

#include "foundation/trace.h"

namespace {

// The text is for the trace only; any code not listed here reads "refused".
const wchar_t* Meaning(LONG result) {
  switch (result) {
    case ERROR_SUCCESS: return L"trusted";
    case TRUST_E_NOSIGNATURE: return L"no signature";
    case TRUST_E_BAD_DIGEST: return L"changed after signing";
    case CERT_E_UNTRUSTEDROOT: return L"signer not trusted";
    case TRUST_E_SUBJECT_FORM_UNKNOWN: return L"not a signable file";
    default: return L"refused";
  }
}

}  // namespace

int32_t VerifyFileSignature(const std::wstring& path) { return VerifyFileSignature(path, nullptr); }

int32_t VerifyFileSignature(const std::wstring& path, HANDLE handle) { return VerifyFileSignature(path, handle, {}); }

int32_t VerifyFileSignature(const std::wstring& path, HANDLE handle,
                            const std::function<void(HANDLE state)>& whileOpen) {
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof(file);
  file.pcwszFilePath = path.c_str();
  // With a null handle the provider opens the path itself; with a handle, it reads the file
  // through that handle.
  file.hFile = handle;
  WINTRUST_DATA request{};
  request.cbStruct = sizeof(request);
  request.dwUIChoice = WTD_UI_NONE;
  request.fdwRevocationChecks = WTD_REVOKE_NONE;
  request.dwUnionChoice = WTD_CHOICE_FILE;
  request.pFile = &file;
  request.dwStateAction = whileOpen ? WTD_STATEACTION_VERIFY : 0;  // without a reader, no state kept to close
  request.dwProvFlags = WTD_SAFER_FLAG;
  const LONG result = ::WinVerifyTrust(nullptr, &action, &request);
  // The close call releases the state kept by the verify; its own result is ignored.
  if (whileOpen) {
    whileOpen(request.hWVTStateData);
    request.dwStateAction = WTD_STATEACTION_CLOSE;
    ::WinVerifyTrust(nullptr, &action, &request);
  }
  // A pass is traced at debug level and any refusal as one error line naming the path and the
  // code.
  Trace(result == ERROR_SUCCESS ? TRACE_DEBUG : TRACE_ERROR, L"VerifyFileSignature() %s - 0x%08lX %s", path.c_str(),
        static_cast<unsigned long>(result), Meaning(result));
  return static_cast<int32_t>(result);
}

HeldFile::HeldFile(std::wstring path) : path_(std::move(path)) {
  file_.reset(::CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // `openError_` stays 0 when the open succeeds.
  if (!file_) openError_ = ::GetLastError();
}

int32_t HeldFile::VerifySignature() const {
  if (!file_) {
    Trace(TRACE_ERROR, L"VerifyFileSignature() %s - cannot open it (%lu)", path_.c_str(),
          static_cast<unsigned long>(openError_));
    // A missing file (error 2) becomes HRESULT_FROM_WIN32(2), 0x80070002; a failed open without a
    // recorded code gives E_FAIL.
    return openError_ ? static_cast<int32_t>(HRESULT_FROM_WIN32(openError_)) : static_cast<int32_t>(E_FAIL);
  }
  // The trust provider reads from the handle's position: from the start.
  ::SetFilePointer(file_.get(), 0, nullptr, FILE_BEGIN);
  return VerifyFileSignature(path_, file_.get());
}
