// Test helpers for the installer workflow under Wine: the application's
// status interface played by a recorder, a product manifest pointing at the
// local test server, and one run of the workflow with a download manager,
// a ping pool and a client-id key of the test's own.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/product_manifest.h"
#include "downloadmanager/statusupdate.h"
#include "foundation/registry.h"
#include "installer/display.h"
#include "installer/installerjob.h"
#include "installer/progresscontrols.h"
#include "installer/runkey.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/tracecapture.h"

class DownloadManagerImpl;

namespace workflowtest {

// A guard against hanging, not a measurement.
constexpr uint32_t kGuardMs = 90000;

// Polls `done` every 20 ms until it holds or the guard runs out.
bool WaitFor(const std::function<bool()>& done, uint32_t guardMs = kGuardMs);

// The application as the workflow sees it: every call recorded, in order.
// Called on the job's thread (and the manager's status thread for AskRetry);
// read by the test's thread. `lock_` guards everything recorded.
class RecordingStatus : public QuietStatusUpdate {
 public:
  struct Call {
    Call(std::string what, uint32_t control = 0, uint64_t first = 0, uint64_t second = 0, std::wstring text = L"")
        : what(std::move(what)), control(control), first(first), second(second), text(std::move(text)) {}
    std::string what;  // the operation's name
    uint32_t control;
    uint64_t first;   // maximum, step, string id, code, bytes total
    uint64_t second;  // bytes done
    std::wstring text;
  };

  explicit RecordingStatus(HWND window = nullptr) : window_(window) {}

  void SetProgressRange(uint32_t control, uint32_t maximum) override { Add({"range", control, maximum}); }
  void StepProgress(uint32_t control, uint32_t step) override { Add({"step", control, step}); }
  void ResetProgress(uint32_t control) override { Add({"reset", control}); }
  void SetStatusText(uint32_t control, const wchar_t* text) override;
  void ShowError(int32_t id) override { Add({"error", 0, static_cast<uint64_t>(id)}); }
  bool AskRetry(int32_t error) override;
  HWND__* GetWindow() override { return window_; }
  void FinishInstall(int32_t code) override;
  void SetProgressBytes(uint32_t control, uint64_t total, uint64_t done) override;
  // The texts: "S<id> %s" for the status strings, nothing for others.
  int32_t CopyString(int32_t id, wchar_t* buffer, uint32_t capacity) override;

  // Run on the calling thread whenever a status text is shown; set before
  // the workflow starts.
  std::function<void(const std::wstring& text)> onText;
  // The answer to every retry question.
  std::atomic<bool> retry{false};

  std::vector<Call> Calls() const;
  std::vector<Call> Of(const std::string& what) const;
  // Waits for FinishInstall; false when the guard ran out.
  bool WaitForFinish(uint32_t guardMs = kGuardMs);
  // The codes FinishInstall was called with.
  std::vector<int32_t> Finishes() const;
  // Where the progress bar stands after every reset and step so far.
  uint32_t BarPosition() const;

 private:
  void Add(Call call);

  HWND__* window_;
  mutable std::mutex lock_;  // guards calls_ and finishes_
  std::condition_variable finished_;
  std::vector<Call> calls_;
  std::vector<int32_t> finishes_;
};

// Records the message boxes the install-handler library asks for.
class RecordingDisplay : public IDisplay {
 public:
  int32_t ShowMessage(const wchar_t* title, const wchar_t* text, int32_t kind, int32_t* result) override {
    if (result) *result = 1;
    return 0;
  }
  int32_t Reserved(int32_t, int32_t, int32_t, int32_t, int32_t) override { return 0; }
};

// What the test's manifest names.
struct ManifestOptions {
  // Implicit: a plain installer address reads as the options.
  ManifestOptions(std::wstring installer, std::wstring handler = L"")
      : installerUrl(std::move(installer)), handlerUrl(std::move(handler)) {}
  std::wstring installerUrl;
  std::wstring commandLine = L"<o>/S</o><o>/lang=en</o>";  // the Commandline element's options
  std::wstring handlerUrl;  // empty: no install-handler library
  std::wstring pingUrl;     // the statistics address; empty: the test server's, unique to the test
  std::map<std::wstring, std::wstring> extra;  // more settings (root elements)
  std::wstring rawXml;  // more elements of the root, as they are (the trust pins)
};

// One test of the workflow: its folder (the machine's common data folder,
// so the product folder lies inside it), its product name, the test server's
// copies of the stand-in programs, and runs of the workflow.
class Workflow {
 public:
  Workflow();
  ~Workflow();

  // Copies `artifact` (tests/artifacts) into the server's folder under a
  // name unique to this test, ending in `servedAs` (default: the artifact's
  // name); returns its address, behind `faults` when given.
  std::wstring Publish(const std::wstring& artifact, const std::wstring& faults = L"",
                       const std::wstring& servedAs = L"");
  // Loads the manifest; false when it does not load.
  bool LoadManifest(const ManifestOptions& options);
  ProductManifest& manifest() { return *manifest_; }

  // What a run works with: a download manager and back end in the test's
  // folder, a ping pool of the run's own, the test's client-id key and
  // pause count.
  InstallerJobEnvironment PrepareRun();
  // Starts a run: its job added to `jobs`.
  void Start(IStatusUpdate& status, IDisplay* display = nullptr);
  // Stops the run's jobs (the end of the program) and what it worked with.
  void Stop();
  InstallerJobList& jobs() { return jobs_; }

  // The product folder ("DestPath"), the installer's place in it and the
  // record the test installer leaves when started.
  std::wstring DestPath() const { return manifest_->GetSetting(L"DestPath"); }
  std::wstring InstallerPath() const { return DestPath() + manifest_->GetSetting(L"InstallerExe"); }
  // The started installer writes its record there (its environment names
  // the product folder), wherever it was started from.
  std::wstring InstallerRecord() const;
  // The launch folder the runs copy into and start from.
  std::wstring LaunchFolderPath() const { return folder_.path() + L"\\launch\\"; }
  // Waits for the started installer's whole record line; empty when the guard ran out.
  std::string WaitForRecord() const;

  // The pings of this test's statistics address.
  std::vector<testutil::LoggedPing> Pings(size_t atLeast) const;
  std::vector<std::string> PingStates(size_t atLeast) const;

  const std::wstring& productName() const { return productName_; }
  const std::wstring& runValueName() const { return runValueName_; }
  // The logon entry of this test's product, with a command that names a
  // program that exists.
  RunKey& runKey() { return runKey_; }
  bool RunValueExists() const;
  const std::wstring& clientIdKey() const { return pingSetup_.clientIdKey; }
  std::wstring StoredClientId() const;
  testutil::TraceCapture& trace() { return trace_; }
  ProgressControls& controls() { return controls_; }
  std::atomic<uint32_t>& pauseCount() { return pauseCount_; }
  // The run's ping pool; tests may put their own in its place before Start.
  std::unique_ptr<Basalt::ThreadPool>& pool() { return pool_; }

  // Prints the trace when the test failed.
  void DumpTraceOnFailure() const;

 private:
  testutil::TraceCapture trace_;
  testutil::TempFolder folder_;
  std::wstring productName_;
  std::wstring runValueName_;
  std::wstring pingBase_;
  std::unique_ptr<ManifestEnvironment> environment_;
  std::unique_ptr<ProductManifest> manifest_;
  PingSetup pingSetup_;
  std::atomic<uint32_t> pauseCount_{0};
  ProgressControls controls_;
  RunKey runKey_;
  std::unique_ptr<Basalt::ThreadPool> pool_;
  std::unique_ptr<DownloadManagerImpl> manager_;
  InstallerJobList jobs_;
};

}  // namespace workflowtest
