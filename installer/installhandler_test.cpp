// The install-handler contract against a library built on its own (the test
// library, tests/handlerdll): a wrong slot order, calling convention or
// export name in installhandler.h sends the calls elsewhere, and the
// library's record of what it received no longer reads as below.
#include "installer/installhandler.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/handle.h"
#include "foundation/strings.h"
#include "installer/installhandlerlibrary_win.h"
#include "installer/signature_win.h"
#include "installer/trustpolicy.h"
#include "tests/handlerdll/testinstallhandler.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/tracecapture.h"

namespace {

// A library loaded as the workflow loads one: by full path, its own folder
// searched first for what it needs in turn.
class LoadedLibrary {
 public:
  explicit LoadedLibrary(const std::wstring& path)
      : module_(::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
    if (!module_) return;
    create = reinterpret_cast<CreateInstallHandlerFunction>(::GetProcAddress(module_.get(), kCreateInstallHandlerExport));
    destroy = reinterpret_cast<DeleteInstallHandlerFunction>(::GetProcAddress(module_.get(), kDeleteInstallHandlerExport));
  }
  bool ok() const { return module_ && create && destroy; }
  void Free() { module_.reset(); }

  CreateInstallHandlerFunction create = nullptr;
  DeleteInstallHandlerFunction destroy = nullptr;

 private:
  Basalt::ScopedModule module_;
};

TEST(InstallHandlerLibrary, AnswersAndRecordsEveryCallInOrder) {
  // Stand-ins for the display and the window: the library only tells
  // whether it got them, so one of each, alone, shows which slot received it.
  IDisplay* const display = reinterpret_cast<IDisplay*>(0x1000);
  const HWND window = reinterpret_cast<HWND>(0x2000);
  struct Case {
    const wchar_t* mode;  // empty: no setting
    IDisplay* display;
    HWND window;
    int32_t preInstall;
    int32_t postDownload;
    const char* initLine;
  };
  const int32_t no = testhandler::kRefusal;
  const Case cases[] = {
      {L"", nullptr, nullptr, 0, 0, "InitHandler mode=pass display=no window=no"},
      {testhandler::kPass, nullptr, window, 0, 0, "InitHandler mode=pass display=no window=yes"},
      {testhandler::kPass, display, nullptr, 0, 0, "InitHandler mode=pass display=yes window=no"},
      {testhandler::kRefusePreInstall, display, window, no, 0,
       "InitHandler mode=refuse-preinstall display=yes window=yes"},
      {testhandler::kRefusePostDownload, nullptr, nullptr, 0, no,
       "InitHandler mode=refuse-postdownload display=no window=no"},
      {L"refuse-pre-install", nullptr, nullptr, no, 0, "InitHandler mode=refuse-pre-install display=no window=no"},
  };
  const std::wstring library = testartifacts::Path(testhandler::kFileName);
  ASSERT_EQ(VerifyFileSignature(library), ERROR_SUCCESS);

  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << Basalt::WideToUtf8(c.mode));
    testutil::TempFolder folder;
    const std::wstring log = folder.file(L"calls.txt");
    DataImpl settings;
    settings.SetValue(L"Name", L"Test Product");
    settings.SetValue(testhandler::kLogSetting, log.c_str());
    if (*c.mode) settings.SetValue(testhandler::kModeSetting, c.mode);

    LoadedLibrary loaded(library);
    ASSERT_TRUE(loaded.ok()) << ::GetLastError();
    IInstallHandler* handler = nullptr;
    loaded.create(&handler);
    ASSERT_NE(handler, nullptr);
    handler->InitHandler(&settings, c.display, c.window);
    EXPECT_EQ(handler->PreInstall(), c.preInstall);
    EXPECT_EQ(handler->PostDownload(), c.postDownload);
    handler->CloseHandler();
    loaded.destroy(handler);
    loaded.Free();

    const std::string expected = std::string("CreateInstallHandler\n") + c.initLine + "\n" +
                                 "PreInstall -> " + std::to_string(c.preInstall) + "\n" +
                                 "PostDownload -> " + std::to_string(c.postDownload) + "\n" +
                                 "CloseHandler\nDeleteInstallHandler\n";
    EXPECT_EQ(testutil::ReadFileBytes(log), expected);
  }
}

// Unchecked, the changed and the unsigned copies work like the signed one, so
// a test that sees one of them refused has seen the signature check at work.
TEST(InstallHandlerLibrary, EveryCopyLoadsAndWorks) {
  for (const wchar_t* name :
       {L"TestInstallHandler.dll", L"TestInstallHandler-unsigned.dll", L"TestInstallHandler-tampered.dll"}) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(name));
    LoadedLibrary loaded(testartifacts::Path(name));
    ASSERT_TRUE(loaded.ok()) << ::GetLastError();
    IInstallHandler* handler = nullptr;
    loaded.create(&handler);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->PreInstall(), 0);
    loaded.destroy(handler);
  }
}

}  // namespace

// --- The library as the installer job loads it ------------------------------------

// A library that is loaded, by its full path, only with a trusted signature.
class HandlerLibraryLoad : public testing::Test {
 protected:
  // `artifact` copied into the test's folder under the library's own name.
  std::wstring Downloaded(const std::wstring& artifact) {
    const std::wstring path = folder.file(testhandler::kFileName);
    EXPECT_TRUE(::CopyFileW(testartifacts::Path(artifact).c_str(), path.c_str(), FALSE));
    return path;
  }
  static bool IsLoaded(const std::wstring& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }
  // Loaded as the workflow loads it: from a copy in the run folder, by the
  // rules of an unsigned stub with no pins unless `context` says otherwise.
  bool Load(InstallHandlerLibrary& library, const std::wstring& path, const TrustContext& context = TrustContext()) {
    return library.Load(path, context, FileRole::kInstallHandler, launch);
  }
  // The copy of `path` in the run folder.
  std::wstring Copy(const std::wstring& path) { return launch.RunFolder() + path.substr(path.rfind(L'\\') + 1); }

  testutil::TempFolder folder;
  LaunchFolder launch{folder.file(L"launch")};
};

TEST_F(HandlerLibraryLoad, ASignedLibraryIsLoadedItsHandlerMadeAndAllOfItReleasedInOrder) {
  const std::wstring path = Downloaded(testhandler::kFileName);
  const std::wstring log = folder.file(L"calls.txt");
  DataImpl settings;
  settings.SetValue(testhandler::kLogSetting, log.c_str());
  InstallHandlerLibrary library;
  ASSERT_TRUE(Load(library, path));
  EXPECT_TRUE(IsLoaded(Copy(path))) << "the private copy";
  EXPECT_FALSE(IsLoaded(path)) << "never the downloaded file itself";
  ASSERT_NE(library.Handler(), nullptr);
  library.Handler()->InitHandler(&settings, nullptr, nullptr);
  EXPECT_EQ(library.Handler()->PreInstall(), 0);
  library.Release();
  EXPECT_EQ(library.Handler(), nullptr);
  EXPECT_FALSE(IsLoaded(Copy(path)));
  EXPECT_EQ(testutil::ReadFileBytes(log),
            "CreateInstallHandler\nInitHandler mode=pass display=no window=no\nPreInstall -> 0\nCloseHandler\n"
            "DeleteInstallHandler\n");
  library.Release();  // a second time: nothing left to do
  EXPECT_TRUE(testutil::FileExists(path)) << "a trusted library stays for the next start";
}

TEST_F(HandlerLibraryLoad, AnUnsignedChangedOrUnpinnedLibraryIsNeverLoadedAndIsDeleted) {
  // A pin naming another signer: the library's own (trusted) signer is not it.
  TrustContext otherSigner;
  otherSigner.pins.pins.signers.push_back({std::wstring(64, L'A'), L"CN=Someone Else"});
  struct Case {
    const wchar_t* artifact;
    TrustContext context;
  };
  const Case cases[] = {{L"TestInstallHandler-unsigned.dll", TrustContext()},
                        {L"TestInstallHandler-tampered.dll", TrustContext()},
                        {testhandler::kFileName, otherSigner}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(c.artifact));
    const std::wstring path = Downloaded(c.artifact);
    testutil::TraceCapture errors(TRACE_ERROR);
    InstallHandlerLibrary library;
    EXPECT_FALSE(Load(library, path, c.context));
    EXPECT_EQ(library.Handler(), nullptr);
    EXPECT_FALSE(IsLoaded(Copy(path)));
    EXPECT_FALSE(testutil::FileExists(Copy(path))) << "the refused copy is deleted";
    EXPECT_FALSE(testutil::FileExists(path)) << "the next start downloads it again";
    EXPECT_EQ(errors.CountLinesContaining(path + L" - BAD SIGNATURE FOUND"), 1u);
  }
}

TEST_F(HandlerLibraryLoad, ASignedModuleWithoutTheExportOrAMissingFileMakesNoHandler) {
  // A signed program is a module that loads but makes no handler.
  const std::wstring program = folder.file(L"TestInstaller.exe");
  ASSERT_TRUE(::CopyFileW(testartifacts::Path(L"TestInstaller.exe").c_str(), program.c_str(), FALSE));
  InstallHandlerLibrary library;
  EXPECT_FALSE(Load(library, program));
  EXPECT_EQ(library.Handler(), nullptr);
  EXPECT_FALSE(IsLoaded(Copy(program)));
  EXPECT_TRUE(testutil::FileExists(program)) << "a trusted file stays";
  EXPECT_FALSE(Load(library, folder.file(L"missing.dll")));
}
