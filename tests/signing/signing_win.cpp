/*
 * Hands a program to the signing service over HTTP on loopback and copies the signed result back.
 * DS_SIGNING_DIR names the service's folder: its port file gives the port, and its spool subfolder
 * is where both sides exchange files. Sign copies the source into the spool under a per-process,
 * per-call name and asks the service with a GET that names the signer, the input and the output.
 * It then copies the output to the target and deletes both spool files, whatever happened.
 */
#include "tests/signing/signing_win.h"

#include <atomic>

#include "foundation/format.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"

namespace testsigning {

namespace {

std::wstring Folder() { return testutil::EnvVar(L"DS_SIGNING_DIR"); }

const wchar_t* Letter(Signer signer) { return signer == Signer::kA ? L"A" : L"B"; }

}  // namespace

bool Available() { return !Folder().empty() && testutil::FileExists(Folder() + L"\\port"); }

std::wstring CertificatePath(Signer signer) { return Folder() + L"\\" + Letter(signer) + L".pem"; }

std::wstring Sign(const std::wstring& source, Signer signer, const std::wstring& target, bool restyle) {
  // Checked first so that no spool file is made without the fixture; as everywhere here, the
  // returned text is the failure message.
  if (!Available()) return L"no signing service (DS_SIGNING_DIR)";
  static std::atomic<int> counter{0};
  // The spool is shared by every test exe of the run: names unique to this one.
  const std::wstring stem = Basalt::FormatW(L"%lu-%d", ::GetCurrentProcessId(), ++counter);
  const std::wstring in = stem + L".in", out = stem + L".out";
  const std::wstring spool = Folder() + L"\\spool\\";
  if (!::CopyFileW(source.c_str(), (spool + in).c_str(), FALSE)) return L"cannot copy " + source + L" to the spool";
  const std::string port = testutil::ReadFileBytes(Folder() + L"\\port");
  HttpClient client;
  client.SetUrl(Basalt::FormatW(L"http://127.0.0.1:%d/sign?signer=%s&in=%s&out=%s%s", std::atoi(port.c_str()),
                                Letter(signer), in.c_str(), out.c_str(), restyle ? L"&restyle=1" : L""));
  const int32_t result = client.Get();
  const std::wstring answer = client.GetResponse();
  std::wstring problem;
  // Only the exact body "ok\n" counts as success; the client's result code is used only in the
  // message, in hex.
  if (answer != L"ok\n") {
    problem = Basalt::FormatW(L"signing %s with %s failed (0x%08x): %s", source.c_str(), Letter(signer),
                              static_cast<unsigned>(result), answer.c_str());
  } else if (!::CopyFileW((spool + out).c_str(), target.c_str(), FALSE)) {
    problem = L"cannot copy the signed file to " + target;
  }
  ::DeleteFileW((spool + in).c_str());
  ::DeleteFileW((spool + out).c_str());
  return problem;
}

}  // namespace testsigning
