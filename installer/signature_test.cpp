// The signature check against the test programs the build signs with a
// throwaway certificate (tests/artifacts): Wine's trust provider accepts any
// root, as a machine that trusts the signer would, so the signed copies pass
// and only the unsigned and the changed copies are refused.
#include "installer/signature_win.h"

#include <gtest/gtest.h>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/tracecapture.h"

namespace {

TEST(VerifyFileSignature, TrustsOnlyAnIntactSignature) {
  struct Case {
    const wchar_t* file;
    LONG expected;
  };
  const Case cases[] = {
      {L"TestInstaller.exe", ERROR_SUCCESS},
      {L"TestInstaller-unsigned.exe", TRUST_E_NOSIGNATURE},
      {L"TestInstaller-tampered.exe", TRUST_E_BAD_DIGEST},
      {L"TestInstallHandler.dll", ERROR_SUCCESS},
      {L"TestInstallHandler-unsigned.dll", TRUST_E_NOSIGNATURE},
      {L"TestInstallHandler-tampered.dll", TRUST_E_BAD_DIGEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(c.file));
    const std::wstring path = testartifacts::Path(c.file);
    ASSERT_TRUE(testutil::FileExists(path));
    testutil::TraceCapture errors(TRACE_ERROR);
    EXPECT_EQ(VerifyFileSignature(path), static_cast<int32_t>(c.expected));
    // A refusal is an error naming the file and the answer; a pass is none.
    const std::wstring code = Basalt::FormatW(L"0x%08lX", static_cast<unsigned long>(c.expected));
    EXPECT_EQ(errors.CountLinesContaining(path + L" - " + code), c.expected == ERROR_SUCCESS ? 0u : 1u);
    EXPECT_EQ(errors.Lines().size(), c.expected == ERROR_SUCCESS ? 0u : 1u);
  }
}

TEST(VerifyFileSignature, RefusesWhatIsNoSignedProgram) {
  testutil::TempFolder folder;
  // What a download may leave under the installer's name instead of it.
  const std::wstring page = folder.file(L"page.exe");
  ASSERT_TRUE(testutil::WriteFileBytes(page, "<html><body>503 Service Unavailable</body></html>"));
  const std::wstring empty = folder.file(L"empty.exe");
  ASSERT_TRUE(testutil::WriteFileBytes(empty, ""));
  // The signed program cut short.
  const std::string signedBytes = testutil::ReadFileBytes(testartifacts::Path(L"TestInstaller.exe"));
  ASSERT_GT(signedBytes.size(), 4096u);
  const std::wstring cut = folder.file(L"cut.exe");
  ASSERT_TRUE(testutil::WriteFileBytes(cut, signedBytes.substr(0, signedBytes.size() - 100)));
  for (const std::wstring& path : {page, empty, cut, folder.file(L"missing.exe")}) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(path));
    const int32_t result = VerifyFileSignature(path);
    EXPECT_NE(result, ERROR_SUCCESS) << std::hex << result;
  }
}

}  // namespace
