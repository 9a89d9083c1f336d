// The Authenticode check that a downloaded program or library must pass
// before it is run or loaded.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/handle.h"

// WinVerifyTrust's answer for the file at `path` (generic verify action, no
// user interface, no revocation check, the safer-policy flag): ERROR_SUCCESS
// (0) only for an intact signature that the system trusts. Everything else
// refuses the file: TRUST_E_NOSIGNATURE for none, TRUST_E_BAD_DIGEST for a
// file changed after signing, a certificate error for an untrusted signer,
// another code for a missing or unreadable file. Traces the answer.
int32_t VerifyFileSignature(const std::wstring& path);
// The same for the file open as `file` (read access): the check reads what
// the handle holds; `path` names it in the trace.
int32_t VerifyFileSignature(const std::wstring& path, HANDLE file);
// The same, handing `whileOpen` the trust provider's state of this very
// check (WinVerifyTrust's state handle; null when it kept none) before the
// state is closed: what it reads there is what was verified.
int32_t VerifyFileSignature(const std::wstring& path, HANDLE file, const std::function<void(HANDLE state)>& whileOpen);

// A downloaded program or library held open from its check until it has been
// started or loaded: opened for reading and shared for reading only, so no
// one can write, replace, rename or delete it in between. Starting a program
// and loading a library open the file again for reading (and executing),
// which this sharing allows. Used on one thread.
class HeldFile {
 public:
  // Opens `path`; see IsOpen and OpenError.
  explicit HeldFile(std::wstring path);
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool IsOpen() const { return file_.valid(); }
  // The system's error code when the file could not be opened.
  uint32_t OpenError() const { return openError_; }
  const std::wstring& Path() const { return path_; }
  HANDLE Handle() const { return file_.get(); }

  // VerifyFileSignature of the held file: ERROR_SUCCESS only for an intact,
  // trusted signature. A file that could not be opened gives its open
  // error as an HRESULT.
  int32_t VerifySignature() const;
  // Lets the file go (before it is deleted, or once it runs or is loaded).
  void Close() { file_.reset(); }

 private:
  std::wstring path_;
  Basalt::ScopedFileHandle file_;
  uint32_t openError_ = 0;
};
