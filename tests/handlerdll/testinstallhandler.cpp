// A stand-in for a product's install-handler library: answers as its
// settings ask and writes down every call (see testinstallhandler.h).
//
// It declares the host's interfaces itself, from the contract, as a library
// built elsewhere would, instead of taking the host's headers: a slot out of
// place or a wrong calling convention on the host's side then shows in the
// host's tests, as calls that arrive in the wrong place.
#include "tests/handlerdll/testinstallhandler.h"

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/win.h"
#include "tests/support/recordfile_win.h"

// Outside an unnamed namespace: the compiler would take every class derived
// from one declared there to be in this file, find none for the host's
// interfaces, and compile their calls into nothing.
namespace hostview {

// The host's settings dictionary. Its destructor, the last slot, is never
// called from here.
class HostSettings {
 public:
  // The value and its terminator into *buffer of *size characters; too
  // small a buffer gets kBufferTooSmall and the size needed in *size.
  virtual int32_t __stdcall GetValue(const wchar_t* key, wchar_t** buffer, uint32_t* size) = 0;
  virtual void __stdcall SetValue(const wchar_t* key, const wchar_t* value) = 0;
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kBufferTooSmall = 0x1001;
};

// The host's message-box service; only passed on, never called here.
class HostDisplay;

// The object the host drives: three COM-style slots it never calls, then its
// four operations. Destroyed only through DeleteInstallHandler.
class InstallHandler {
 public:
  virtual int32_t __stdcall QueryInterface(const void* interfaceId, void** object) = 0;
  virtual uint32_t __stdcall AddRef() = 0;
  virtual uint32_t __stdcall Release() = 0;
  virtual int32_t __stdcall InitHandler(HostSettings* settings, HostDisplay* display, HWND window) = 0;
  virtual int32_t __stdcall PreInstall() = 0;
  virtual int32_t __stdcall PostDownload() = 0;
  virtual int32_t __stdcall CloseHandler() = 0;

 protected:
  ~InstallHandler() = default;
};

}  // namespace hostview

namespace {

using hostview::HostDisplay;
using hostview::HostSettings;
using hostview::InstallHandler;

// A setting from the host, or empty.
std::wstring Setting(HostSettings* settings, const wchar_t* key) {
  if (!settings) return std::wstring();
  uint32_t size = 0;
  wchar_t* none = nullptr;
  if (settings->GetValue(key, &none, &size) != HostSettings::kBufferTooSmall || size == 0) return std::wstring();
  std::vector<wchar_t> buffer(size);
  wchar_t* data = buffer.data();
  if (settings->GetValue(key, &data, &size) != HostSettings::kOk) return std::wstring();
  return std::wstring(buffer.data());
}

// Called by the host on one thread at a time (its job thread, then its main
// thread at the end); no lock.
class TestInstallHandler final : public InstallHandler {
 public:
  TestInstallHandler() { Record(L"CreateInstallHandler"); }
  ~TestInstallHandler() { Record(L"DeleteInstallHandler"); }

  int32_t __stdcall QueryInterface(const void*, void** object) override {
    if (object) *object = nullptr;
    return static_cast<int32_t>(E_NOINTERFACE);
  }
  uint32_t __stdcall AddRef() override { return 1; }
  uint32_t __stdcall Release() override { return 1; }

  int32_t __stdcall InitHandler(HostSettings* settings, HostDisplay* display, HWND window) override {
    const std::wstring mode = Setting(settings, testhandler::kModeSetting);
    if (!mode.empty()) mode_ = mode;
    log_ = Setting(settings, testhandler::kLogSetting);
    replacement_ = Setting(settings, testhandler::kReplacementSetting);
    installer_ = Setting(settings, L"DestPath") + Setting(settings, L"InstallerExe");
    Record(L"InitHandler mode=" + mode_ + L" display=" + YesNo(display != nullptr) +
           L" window=" + YesNo(window != nullptr));
    return 0;
  }

  int32_t __stdcall PreInstall() override {
    const bool known = mode_ == testhandler::kPass || mode_ == testhandler::kRefusePreInstall ||
                       mode_ == testhandler::kRefusePostDownload || mode_ == testhandler::kReplacePostDownload;
    return Answer(L"PreInstall", !known || mode_ == testhandler::kRefusePreInstall);
  }

  int32_t __stdcall PostDownload() override {
    if (mode_ == testhandler::kReplacePostDownload) {
      const bool replaced = !replacement_.empty() && ::CopyFileW(replacement_.c_str(), installer_.c_str(), FALSE);
      return Answer(L"PostDownload replaced " + installer_, !replaced);
    }
    return Answer(L"PostDownload", mode_ == testhandler::kRefusePostDownload);
  }

  int32_t __stdcall CloseHandler() override {
    Record(L"CloseHandler");
    return 0;
  }

 private:
  static const wchar_t* YesNo(bool yes) { return yes ? L"yes" : L"no"; }

  int32_t Answer(const std::wstring& call, bool refuse) {
    const int32_t answer = refuse ? testhandler::kRefusal : 0;
    Record(call + L" -> " + std::to_wstring(answer));
    return answer;
  }

  // Lines before the host named the file wait for it.
  void Record(const std::wstring& line) {
    pending_.push_back(line);
    if (log_.empty()) return;
    for (const std::wstring& waiting : pending_) testutil::AppendRecordLine(log_, waiting);
    pending_.clear();
  }

  std::wstring mode_ = testhandler::kPass;
  std::wstring log_;
  std::wstring replacement_;  // what replace-postdownload puts in the installer's place
  std::wstring installer_;    // the downloaded installer's path
  std::vector<std::wstring> pending_;
};

}  // namespace

extern "C" {

__declspec(dllexport) int32_t __stdcall CreateInstallHandler(hostview::InstallHandler** handler) {
  if (!handler) return static_cast<int32_t>(E_POINTER);
  *handler = new TestInstallHandler();
  return 0;
}

__declspec(dllexport) void __stdcall DeleteInstallHandler(hostview::InstallHandler* handler) {
  delete static_cast<TestInstallHandler*>(handler);
}

}  // extern "C"
