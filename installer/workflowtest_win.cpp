/*
 * Scaffolding for end-to-end runs of an InstallerJob. Workflow gives each run a product name
 * unique to the process, publishes artifacts on the shared test server and writes a manifest whose
 * product folder lives in the test's own folder. Jobs then start on a download manager and HTTP
 * range engine with short timings. RecordingStatus stands in for the status display: it logs every
 * call under a mutex so tests can wait for the finish and read back what was shown. The destructor
 * stops the jobs before undoing the environment variable and registry entries the Workflow set.
 */
#include "installer/workflowtest_win.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "config/product_manifest_win.h"
#include "downloadmanager/downloaderfactory.h"
#include "downloadmanager/downloadmanager.h"
#include "engine/httprangedownloader.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"

namespace workflowtest {

namespace {

// The machine as the manifest sees it, with the test's folder as the common
// data folder: the product folder is made for real inside it.
class FolderEnvironment : public WindowsManifestEnvironment {
 public:
  // Every other query goes to the Windows environment; only the common data folder is redirected.
  explicit FolderEnvironment(std::wstring commonAppData) : commonAppData_(std::move(commonAppData)) {}
  std::wstring CommonAppDataFolder() override { return commonAppData_; }

 private:
  std::wstring commonAppData_;
};

// Escapes only & and <, which is enough for element text such as URLs; no value built here goes
// into an attribute.
std::wstring XmlEscaped(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c == L'&') out += L"&amp;";
    else if (c == L'<') out += L"&lt;";
    else out.push_back(c);
  }
  return out;
}

// Together with the process id, this count makes product names, published file names and ping
// paths unique; it has no lock because tests run one at a time.
int g_workflows = 0;  // tests run one after the other on the test thread

}  // namespace

// Polls every 20 ms until done returns true or guardMs pass. The DWORD subtraction is unsigned, so
// the elapsed time stays right across a GetTickCount wraparound. Returns whether done became true.
bool WaitFor(const std::function<bool()>& done, uint32_t guardMs) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start > guardMs) return false;
    ::Sleep(20);
  }
  return true;
}

// --- RecordingStatus -------------------------------------------------------------------

void RecordingStatus::Add(Call call) {
  // Calls may come from the job's threads, so each append is made under the lock.
  std::lock_guard<std::mutex> guard(lock_);
  calls_.push_back(std::move(call));
}

bool RecordingStatus::AskRetry(int32_t error) {
  // The error is kept as its 32-bit pattern, not sign-extended, so -1 records as 0xFFFFFFFF.
  Add({"retry", 0, static_cast<uint64_t>(static_cast<uint32_t>(error))});
  return retry;
}

void RecordingStatus::FinishInstall(int32_t code) {
  // The call is logged first, and only then is the code stored and waiters woken, so WaitForFinish
  // never returns before the finish appears in Calls.
  Add({"finish", 0, static_cast<uint64_t>(static_cast<uint32_t>(code))});
  std::lock_guard<std::mutex> guard(lock_);
  finishes_.push_back(code);
  finished_.notify_all();
}

void RecordingStatus::SetStatusText(uint32_t control, const wchar_t* text) {
  Add({"text", control, 0, 0, text});
  // onText runs outside the lock, letting a test react to each text as it is shown.
  if (onText) onText(text);
}

void RecordingStatus::SetProgressBytes(uint32_t control, uint64_t total, uint64_t done) {
  Add({"bytes", control, total, done});
}

int32_t RecordingStatus::CopyString(int32_t id, wchar_t* buffer, uint32_t capacity) {
  // Four ids get the text "S<id> %s", whose placeholder makes the caller's formatting visible in
  // later SetStatusText calls; any other id gets an empty text.
  const bool status = id == 137 || id == 138 || id == 139 || id == 146;
  const std::wstring text = status ? L"S" + std::to_wstring(id) + L" %s" : L"";
  // With no buffer, or one too small to hold the terminator as well, the needed length is
  // returned. Otherwise the text is copied and 0 is returned. An empty text with capacity 0
  // returns 0 without copying.
  if (!buffer || text.size() >= capacity) return static_cast<int32_t>(text.size());
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  return 0;
}

std::vector<RecordingStatus::Call> RecordingStatus::Calls() const {
  // Returns a copy, so callers can scan it while the job keeps adding.
  std::lock_guard<std::mutex> guard(lock_);
  return calls_;
}

std::vector<RecordingStatus::Call> RecordingStatus::Of(const std::string& what) const {
  std::vector<Call> found;
  for (const Call& call : Calls()) {
    if (call.what == what) found.push_back(call);
  }
  return found;
}

bool RecordingStatus::WaitForFinish(uint32_t guardMs) {
  // The predicate makes a finish that came before the wait count at once and ignores spurious
  // wakeups; the result is false when guardMs pass with no finish.
  std::unique_lock<std::mutex> guard(lock_);
  return finished_.wait_for(guard, std::chrono::milliseconds(guardMs), [this] { return !finishes_.empty(); });
}

std::vector<int32_t> RecordingStatus::Finishes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return finishes_;
}

// Replays the calls in order: a reset returns the position to 0 and each step adds its first
// value, so step 5, step 3, reset, step 2 gives 2.
uint32_t RecordingStatus::BarPosition() const {
  uint32_t position = 0;
  for (const Call& call : Calls()) {
    if (call.what == "reset") position = 0;
    if (call.what == "step") position += static_cast<uint32_t>(call.first);
  }
  return position;
}

// --- Workflow ------------------------------------------------------------------------------

Workflow::Workflow()
    : productName_(Basalt::FormatW(L"DS Workflow %lu-%d", ::GetCurrentProcessId(), ++g_workflows)),
      runValueName_(productName_),
      pingBase_(testutil::Unique(L"/ping")),
      runKey_(kRunKeyPath) {
  // Client ids are kept under a per-process key of the current user, whose UId value and key the
  // destructor deletes.
  pingSetup_.clientIdRoot = HKEY_CURRENT_USER;
  pingSetup_.clientIdKey = Basalt::FormatW(L"Software\\DownloadStubWorkflowTests-%lu", ::GetCurrentProcessId());
  Basalt::Registry(HKEY_CURRENT_USER).KeyExists(pingSetup_.clientIdKey, true);
  // An entry naming a program that exists, so no clean-up takes it.
  runKey_.Initialize(runValueName_, LogonCommand(Basalt::Application().Path()));
  // Every job started through Start receives controls_, and through it this run key.
  controls_.runKey = &runKey_;
}

Workflow::~Workflow() {
  // Jobs are stopped first, so none is still running while the environment variable and registry
  // entries are undone.
  Stop();
  // Other tests' installers record beside themselves again.
  ::SetEnvironmentVariableW(testinstaller::kRecordFolderVariable, nullptr);
  runKey_.Uninitialize();
  const Basalt::Registry registry(HKEY_CURRENT_USER);
  registry.DeleteValue(kRunKeyPath, runValueName_);
  registry.DeleteValue(pingSetup_.clientIdKey, L"UId");
  registry.DeleteKey(pingSetup_.clientIdKey);
}

std::wstring Workflow::Publish(const std::wstring& artifact, const std::wstring& faults, const std::wstring& servedAs) {
  // The process id and workflow count in the published name keep workflows and parallel test
  // processes from colliding. When faults is given, the URL path is prefixed with /fault/ and the
  // faults.
  const std::wstring name =
      Basalt::FormatW(L"%lu-%d-", ::GetCurrentProcessId(), g_workflows) + (servedAs.empty() ? artifact : servedAs);
  EXPECT_TRUE(testutil::TestServer::Get().Publish(testartifacts::Path(artifact), name));
  return testutil::TestServer::Get().url((faults.empty() ? L"" : L"/fault/" + faults) + L"/" + name);
}

bool Workflow::LoadManifest(const ManifestOptions& options) {
  // The command line and rawXml go in unescaped. By default, pings go to this workflow's own path
  // on the test server.
  std::wstring text =
      L"<?xml version=\"1.0\"?>\n<DownloadManager><ProductRelease><ReleaseType>Online</ReleaseType>"
      L"<PartnerId>100</PartnerId><PingModuleEntries>" +
      XmlEscaped(options.pingUrl.empty() ? testutil::TestServer::Get().url(pingBase_) : options.pingUrl) +
      L"</PingModuleEntries></ProductRelease><ProductData><Name>" + productName_ +
      L"</Name><Id>1</Id><MajorRevision>1.0</MajorRevision><Revision>1.0.0.7</Revision></ProductData>"
      L"<FileList type=\"installer\"><File type=\"exe\"><URI>" +
      XmlEscaped(options.installerUrl) + L"</URI><Commandline>" + options.commandLine +
      L"</Commandline></File></FileList>";
  if (!options.handlerUrl.empty()) {
    text += L"<FileList type=\"installhandler\"><File type=\"dll\"><URI>" + XmlEscaped(options.handlerUrl) +
            L"</URI></File></FileList>";
  }
  for (const auto& setting : options.extra) {
    text += L"<" + setting.first + L">" + XmlEscaped(setting.second) + L"</" + setting.first + L">";
  }
  text += options.rawXml + L"</DownloadManager>";
  // The environment is built anew on each load, so the product folder is always made under this
  // test's folder.
  environment_ = std::make_unique<FolderEnvironment>(folder_.path());
  manifest_ = std::make_unique<ProductManifest>(*environment_);
  return manifest_->Load(text);
}

InstallerJobEnvironment Workflow::PrepareRun() {
  // Each run gets a new manager and a range engine placed in the factory, with waits cut to
  // milliseconds; the comms pool survives across runs until Stop.
  HTTPRangeDownloader::Options engine;
  engine.folder = folder_.path() + L"\\engine\\";
  engine.timing.idleLookMs = 40;
  engine.timing.storageCheckRetryMs = 10;
  // A busy server is given up on after a second rather than a minute.
  engine.timing.busyFirstWaitMs = 50;
  engine.timing.busyLongestWaitMs = 200;
  engine.timing.busyBudgetMs = 1000;
  DownloaderFactory::ReplaceForTesting(DownloaderFactory::kHttpRange, new HTTPRangeDownloader(engine));
  DownloadManagerOptions options;
  options.operationalFolder = folder_.path() + L"\\engine\\";
  options.timing.passIntervalMs = 100;
  options.timing.fileNameRetryMs = 20;
  options.timing.shutdownSettleMs = 0;
  manager_ = std::make_unique<DownloadManagerImpl>(options);
  if (!pool_) pool_ = std::make_unique<CommsThreadPool>();
  InstallerJobEnvironment environment;
  environment.manager = manager_.get();
  environment.pings = pingSetup_;
  environment.pings.pool = pool_.get();
  environment.pauseCount = &pauseCount_;
  environment.launchFolder = LaunchFolderPath();
  // The installer started from the launch folder records in the product folder.
  if (manifest_) ::SetEnvironmentVariableW(testinstaller::kRecordFolderVariable, DestPath().c_str());
  return environment;
}

void Workflow::Start(IStatusUpdate& status, IDisplay* display) {
  // Each job is built from the manifest loaded at that moment and from a fresh PrepareRun.
  jobs_.Add(std::make_unique<InstallerJob>(manifest_.get(), &status, &controls_, display, PrepareRun()));
}

void Workflow::Stop() {
  // Jobs are stopped before the pool and manager they use are destroyed.
  jobs_.StopAll();
  pool_.reset();
  manager_.reset();
}

std::wstring Workflow::InstallerRecord() const { return InstallerPath() + L".cmdline.txt"; }

std::string Workflow::WaitForRecord() const {
  std::string record;
  WaitFor([&] {
    record = testutil::ReadFileBytes(InstallerRecord());
    // The record counts as complete only once it ends in a newline, so a partly written file is
    // read again; after a timeout, the last text read is returned.
    return !record.empty() && record.back() == '\n';
  });
  return record;
}

std::vector<testutil::LoggedPing> Workflow::Pings(size_t atLeast) const {
  return testutil::TestServer::Get().pings(pingBase_, atLeast);
}

std::vector<std::string> Workflow::PingStates(size_t atLeast) const {
  std::vector<std::string> states;
  for (const testutil::LoggedPing& ping : Pings(atLeast)) states.push_back(ping.param("status"));
  return states;
}

bool Workflow::RunValueExists() const {
  return Basalt::Registry(HKEY_CURRENT_USER).ValueExists(kRunKeyPath, runValueName_);
}

std::wstring Workflow::StoredClientId() const {
  std::wstring id;
  return Basalt::Registry(HKEY_CURRENT_USER).ReadString(pingSetup_.clientIdKey, L"UId", id) ? id : L"<none>";
}

void Workflow::DumpTraceOnFailure() const {
  if (!testing::Test::HasFailure()) return;
  const std::vector<std::wstring> lines = trace_.Messages();
  // Only the last 2000 lines are printed, so 2500 lines print from index 500.
  const size_t from = lines.size() > 2000 ? lines.size() - 2000 : 0;
  for (size_t i = from; i < lines.size(); ++i) std::printf("  | %ls\n", lines[i].c_str());
}

}  // namespace workflowtest
