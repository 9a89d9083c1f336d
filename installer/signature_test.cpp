// The signature check against the test programs the build signs with a
// throwaway certificate (tests/artifacts): Wine's trust provider accepts any
// root, as a machine that trusts the signer would, so the signed copies pass
// and only the unsigned and the changed copies are refused.
#include "installer/signature_win.h"

#include <gtest/gtest.h>

#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/strings.h"
#include "foundation/win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/tracecapture.h"
#include "tests/testinstaller/testinstaller.h"

namespace {

struct SignatureCase {
  const wchar_t* file;
  LONG expected;
};
const SignatureCase kSignatureCases[] = {
      {L"TestInstaller.exe", ERROR_SUCCESS},
      {L"TestInstaller-unsigned.exe", TRUST_E_NOSIGNATURE},
      {L"TestInstaller-tampered.exe", TRUST_E_BAD_DIGEST},
      {L"TestInstallHandler.dll", ERROR_SUCCESS},
      {L"TestInstallHandler-unsigned.dll", TRUST_E_NOSIGNATURE},
      {L"TestInstallHandler-tampered.dll", TRUST_E_BAD_DIGEST},
};

TEST(VerifyFileSignature, TrustsOnlyAnIntactSignature) {
  for (const SignatureCase& c : kSignatureCases) {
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

TEST(HeldFile, ChecksWhatItHolds) {
  for (const SignatureCase& c : kSignatureCases) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(c.file));
    const HeldFile held(testartifacts::Path(c.file));
    ASSERT_TRUE(held.IsOpen());
    EXPECT_EQ(held.VerifySignature(), static_cast<int32_t>(c.expected));
    EXPECT_EQ(held.VerifySignature(), static_cast<int32_t>(c.expected)) << "checked again from the start";
  }
  // The handle decides, not the name beside it.
  const HeldFile signedFile(testartifacts::Path(L"TestInstaller.exe"));
  const HeldFile unsignedFile(testartifacts::Path(L"TestInstaller-unsigned.exe"));
  EXPECT_EQ(VerifyFileSignature(unsignedFile.Path(), signedFile.Handle()), ERROR_SUCCESS);
  EXPECT_EQ(VerifyFileSignature(signedFile.Path(), unsignedFile.Handle()), static_cast<int32_t>(TRUST_E_NOSIGNATURE));

  testutil::TempFolder folder;
  const HeldFile missing(folder.file(L"missing.exe"));
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.OpenError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(missing.VerifySignature(), static_cast<int32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)));
}

// Between its check and its start the file cannot change; it still starts
// (or loads) while held, and can be deleted once let go.
TEST(HeldFile, KeepsTheFileAsCheckedYetLetsItRunAndLoad) {
  testutil::TempFolder folder;
  const std::wstring exe = folder.file(testinstaller::kFileName);
  const std::wstring dll = folder.file(L"TestInstallHandler.dll");
  ASSERT_TRUE(::CopyFileW(testartifacts::Path(testinstaller::kFileName).c_str(), exe.c_str(), FALSE));
  ASSERT_TRUE(::CopyFileW(testartifacts::Path(L"TestInstallHandler.dll").c_str(), dll.c_str(), FALSE));
  HeldFile heldExe(exe);
  HeldFile heldDll(dll);
  ASSERT_TRUE(heldExe.IsOpen() && heldDll.IsOpen());
  ASSERT_EQ(heldExe.VerifySignature(), ERROR_SUCCESS);

  for (const std::wstring& path : {exe, dll}) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(path));
    Basalt::ScopedFileHandle writer(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(writer.valid()) << "opened for writing";
    EXPECT_FALSE(::DeleteFileW(path.c_str())) << "deleted";
    EXPECT_FALSE(::MoveFileExW(path.c_str(), (path + L".old").c_str(), MOVEFILE_REPLACE_EXISTING)) << "renamed";
    EXPECT_FALSE(::CopyFileW(testartifacts::Path(L"TestInstaller-tampered.exe").c_str(), path.c_str(), FALSE))
        << "overwritten";
  }
  EXPECT_EQ(testutil::RunProcess(L"\"" + exe + L"\" /held"), 0);
  EXPECT_TRUE(testutil::FileExists(exe + testinstaller::kRecordSuffix));
  Basalt::ScopedModule module(::LoadLibraryExW(dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  EXPECT_TRUE(module.valid()) << ::GetLastError();
  module.reset();

  heldExe.Close();
  heldDll.Close();
  EXPECT_TRUE(::DeleteFileW(exe.c_str()));
  EXPECT_TRUE(::DeleteFileW(dll.c_str()));
}

}  // namespace
