// The install-handler contract against a library built on its own (the test
// library, tests/handlerdll): a wrong slot order, calling convention or
// export name in installhandler.h sends the calls elsewhere, and the
// library's record of what it received no longer reads as below.
#include "installer/installhandler.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/handle.h"
#include "foundation/strings.h"
#include "installer/signature_win.h"
#include "tests/handlerdll/testinstallhandler.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testutil_win.h"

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
