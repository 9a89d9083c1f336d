// The download manager end to end against the local test server: jobs made,
// started and watched through its interface with a DownloaderJob as the
// listener, as the installer workflow does; earlier runs played by managers
// that were shut down, and by a StubFetch process killed in mid-download.
#include "downloadmanager/downloadmanager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "downloadmanager/downloaderfactory.h"
#include "downloadmanager/downloaderjob.h"
#include "downloadmanager/statusupdate.h"
#include "engine/httprangedownloader.h"
#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/strings.h"
#include "foundation/testwait.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "tests/support/realservers_win.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::FirstWrongByte;
using testutil::GenBytes;
using testutil::LoggedRequest;
using testutil::TestServer;
using testutil::TraceCapture;

constexpr uint32_t kJobTimeoutMs = 90000;  // a guard against hanging, not a measurement

// A unique generated resource, "/[fault/<faults>/]gen/<size>/<base>-<n>.bin":
// no query, so its last segment is a plain file name, and its own fault
// counters on the server.
std::wstring GenPath(uint64_t size, const std::wstring& base, const std::wstring& faults = L"") {
  static std::atomic<int> counter{0};
  static const std::wstring run = std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount());
  const std::wstring prefix = faults.empty() ? L"" : L"/fault/" + faults;
  return prefix + L"/gen/" + std::to_wstring(size) + L"/" + base + L"-" + run + L"-" + std::to_wstring(++counter) +
         L".bin";
}

// The application's part: the retry question is answered as the test says.
class TestStatus : public QuietStatusUpdate {
 public:
  std::atomic<bool> answer{true};
  // When set, answers instead of `answer`.
  std::function<bool(int32_t)> policy;

  std::vector<int32_t> Asked() {
    std::lock_guard<std::mutex> guard(lock_);
    return asked_;
  }
  bool AskRetry(int32_t error) override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      asked_.push_back(error);
    }
    return policy ? policy(error) : answer.load();
  }

 private:
  std::mutex lock_;  // guards asked_
  std::vector<int32_t> asked_;
};

// A downloader job that also keeps every status it was given.
class WatchedJob : public DownloaderJob {
 public:
  struct Delivery {
    DWORD tick;
    int64_t total;
    int64_t done;
    int32_t error;
    bool complete;
  };
  using DownloaderJob::DownloaderJob;

  void ReportStatus(const wchar_t* jobName, IDownloadManagerStatusReport* report) override {
    Delivery d{::GetTickCount(), 0, 0, 0, false};
    int32_t percent = 0;
    d.complete = report->GetComplete(&d.error, &d.total, &d.done, &percent);
    {
      std::lock_guard<std::mutex> guard(lock_);
      deliveries_.push_back(d);
    }
    DownloaderJob::ReportStatus(jobName, report);
  }
  std::vector<Delivery> Deliveries() {
    std::lock_guard<std::mutex> guard(lock_);
    return deliveries_;
  }
  // Polls as the workflow does until the job is complete or has its error.
  int32_t Wait() {
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < kJobTimeoutMs) {
      const int32_t error = GetPercentageComplete(nullptr, nullptr, nullptr);
      if (error != 0 || IsComplete()) return error;
      ::Sleep(20);
    }
    ADD_FAILURE() << "the job did not end";
    return -1;
  }
  // Polls until `done` holds for the last status; false, saying so, when the
  // guard runs out.
  bool WaitFor(const std::function<bool(const Delivery&)>& done) {
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < kJobTimeoutMs) {
      const std::vector<Delivery> all = Deliveries();
      if (!all.empty() && done(all.back())) return true;
      ::Sleep(20);
    }
    ADD_FAILURE() << "the job's status never reached the state waited for";
    return false;
  }

 private:
  std::mutex lock_;  // guards deliveries_
  std::vector<Delivery> deliveries_;
};

class ManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)";
    // The product folder, as the manifest's loading makes it.
    ASSERT_TRUE(::CreateDirectoryW((root() + L"product").c_str(), nullptr));
  }
  void TearDown() override {
    StopManager();
    if (HasFailure()) {
      const std::vector<std::wstring> messages = trace.Messages();
      const size_t from = messages.size() > 3000 ? messages.size() - 3000 : 0;
      for (size_t i = from; i < messages.size(); ++i) std::printf("  | %ls\n", messages[i].c_str());
    }
  }

  // The tests' waits: a quick status pass, the product's 30 s network time-out.
  static DownloadManagerTiming QuickTiming() {
    DownloadManagerTiming timing;
    timing.passIntervalMs = 100;
    timing.fileNameRetryMs = 20;
    timing.shutdownSettleMs = 0;
    return timing;
  }

  // A manager with a back end of its own, both in the test's folder (a run
  // of the product).
  static EngineTiming QuickEngineTiming() {
    EngineTiming timing;
    timing.idleLookMs = 40;
    timing.storageCheckRetryMs = 10;
    return timing;
  }
  void StartManager(const DownloadManagerTiming& timing = QuickTiming(),
                    const EngineTiming& engineTiming = QuickEngineTiming()) {
    HTTPRangeDownloader::Options engine;
    engine.folder = root();
    engine.timing = engineTiming;
    DownloaderFactory::ReplaceForTesting(DownloaderFactory::kHttpRange, new HTTPRangeDownloader(engine));
    DownloadManagerOptions options;
    options.operationalFolder = root();
    options.timing = timing;
    manager = std::make_unique<DownloadManagerImpl>(options);
    manager->Initialize();
    ASSERT_TRUE(manager->IsInitialized());
  }
  // The end of a run. The jobs it watched go after it.
  void StopManager() {
    if (!manager) return;
    manager->Shutdown();
    manager.reset();
    jobs.clear();
  }

  WatchedJob& NewJob(const std::wstring& name) {
    jobs.push_back(std::make_unique<WatchedJob>(name, &status, manager.get()));
    return *jobs.back();
  }
  // A job of one file, started.
  WatchedJob& StartJob(const std::wstring& name, const std::wstring& path, const std::wstring& target) {
    WatchedJob& job = NewJob(name);
    EXPECT_EQ(job.AddTarget(url(path), target), 0);
    EXPECT_EQ(job.StartDownload(), 0);
    return job;
  }

  std::wstring root() const { return folder.path() + L"\\"; }
  // `path` of the test's origin: the test server, or nginx with TLS in front
  // of it (the same paths and faults).
  std::wstring url(const std::wstring& path) const {
    return secure ? testutil::TlsServer::Get().url(L"valid", path) : TestServer::Get().url(path);
  }
  // The bytes the one state file in the test's folder says are stored.
  // The one state file in the test's folder, read as the engine reads it.
  std::unique_ptr<FileStatus> StoredState() const {
    const std::vector<std::wstring> files = Files(L"*.dat");
    if (files.size() != 1) {
      ADD_FAILURE() << files.size() << " state files";
      return nullptr;
    }
    StateFileReadOptions read;
    read.AllowedRoots = {root()};
    read.FileExists = [](const std::wstring& p) { return testutil::FileExists(p); };
    std::unique_ptr<FileStatus> state = LoadStateFile(root() + files.front(), read);
    if (!state) ADD_FAILURE() << "state file unreadable";
    return state;
  }
  uint64_t StoredBytes() const {
    const std::unique_ptr<FileStatus> state = StoredState();
    return state ? state->DurableBytesComplete() : 0;
  }
  // Lets answers held by the server's hold `name` go on, and later ones pass.
  void ReleaseHold(const std::wstring& name) const {
    HttpClient release;
    release.SetUrl(url(L"/control/release/" + name));
    EXPECT_EQ(release.Get(), 0);
  }
  // How often the file at `path` was sized again after its data had been
  // asked for: a restart of its job sizes it again, a resume does not. Read
  // from the server's log of the requests' arrivals.
  static size_t SizedAgain(const std::wstring& path) {
    std::vector<LoggedRequest> requests = TestServer::Get().requests(path, 1);
    std::sort(requests.begin(), requests.end(),
              [](const LoggedRequest& a, const LoggedRequest& b) { return a.time < b.time; });
    size_t again = 0;
    bool dataAsked = false;
    for (const LoggedRequest& r : requests) {
      const bool sizeCheck = r.range == "bytes=0-1";
      again += sizeCheck && dataAsked;
      dataAsked = dataAsked || !sizeCheck;
    }
    return again;
  }
  // Files in the test's folder matching `pattern`.
  std::vector<std::wstring> Files(const std::wstring& pattern) const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data{};
    Basalt::ScopedFindHandle find(::FindFirstFileW((root() + pattern).c_str(), &data));
    if (!find) return names;
    do {
      names.push_back(data.cFileName);
    } while (::FindNextFileW(find.get(), &data));
    return names;
  }
  // The file at `path` is the generated content of `size` bytes.
  static void ExpectGenerated(const std::wstring& path, uint64_t size) {
    const std::string bytes = testutil::ReadFileBytes(path);
    EXPECT_EQ(bytes.size(), size) << Basalt::WideToUtf8(path);
    EXPECT_EQ(FirstWrongByte(bytes), -1) << Basalt::WideToUtf8(path);
  }

  bool secure = false;
  TraceCapture trace;
  testutil::TempFolder folder;
  TestStatus status;
  std::unique_ptr<DownloadManagerImpl> manager;
  std::vector<std::unique_ptr<WatchedJob>> jobs;
};

// --- One run -----------------------------------------------------------------------

// The cases whose shape is the same over http and over https.
class ManagerOverOrigins : public ManagerTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    secure = GetParam();
    if (secure) {
      ASSERT_TRUE(testutil::TlsServer::Get().ready()) << "needs nginx with TLS (DS_TLS_SERVER_DIR)";
    }
    ManagerTest::SetUp();
  }
};

TEST_P(ManagerOverOrigins, JobCompletesByteIdenticalWithGrowingProgress) {
  StartManager(DownloadManagerTiming());  // the product's pass interval
  const uint64_t size = 2500000;
  const std::wstring path = GenPath(size, L"progress", L"rate=250000");
  const std::wstring name = path.substr(path.rfind(L'/') + 1);
  WatchedJob& job = NewJob(L"progress");
  // No destination: the file goes to the job's own folder.
  ASSERT_EQ(manager->AddJobTarget(L"progress", url(path).c_str()), 0);
  ASSERT_EQ(job.StartDownload(), 0);
  ASSERT_EQ(job.Wait(), 0);

  uint64_t total = 0, done = 0;
  int32_t percent = 0;
  EXPECT_EQ(job.GetPercentageComplete(&total, &done, &percent), 0);
  EXPECT_EQ(percent, 100);
  EXPECT_EQ(total, size);
  EXPECT_EQ(done, size);

  const std::vector<WatchedJob::Delivery> deliveries = job.Deliveries();
  ASSERT_GE(deliveries.size(), 3u);
  int grew = 0;
  for (size_t i = 1; i < deliveries.size(); ++i) {
    EXPECT_GE(deliveries[i].done, deliveries[i - 1].done) << "status " << i;
    grew += deliveries[i].done > deliveries[i - 1].done;
    EXPECT_EQ(deliveries[i].error, 0);
  }
  EXPECT_GE(grew, 2) << "the byte count grows from status to status";
  EXPECT_TRUE(deliveries.back().complete);
  EXPECT_EQ(deliveries.back().done, static_cast<int64_t>(size));

  // Where the manager says the file is, whole.
  wchar_t buffer[MAX_PATH];
  wchar_t* pointer = buffer;
  ASSERT_EQ(manager->GetFileName(L"progress", url(path).c_str(), &pointer, MAX_PATH), 0);
  EXPECT_EQ(std::wstring(buffer), root() + L"progress\\" + name);
  ExpectGenerated(buffer, size);
  std::string content(size, '\0');
  uint32_t capacity = static_cast<uint32_t>(size - 1);
  EXPECT_EQ(manager->GetBuffer(L"progress", url(path).c_str(), reinterpret_cast<uint8_t*>(&content[0]), &capacity),
            DM_API_BUFFER);
  EXPECT_EQ(capacity, size) << "the size needed";
  EXPECT_EQ(manager->GetBuffer(L"progress", url(path).c_str(), reinterpret_cast<uint8_t*>(&content[0]), &capacity),
            0);
  EXPECT_EQ(FirstWrongByte(content), -1);
  // Nothing of the download is left behind.
  EXPECT_TRUE(Files(L"*.dat").empty());
  EXPECT_TRUE(Files(L"progress\\*.bak").empty());
}

// The status thread is woken by what happens, not only by its clock: with
// a timed pass far beyond the guard of the waits, a finished and a failed
// job are still told to their listeners.
TEST_F(ManagerTest, AFinishedOrFailedJobIsToldWithoutWaitingForTheTimedPass) {
  DownloadManagerTiming timing = QuickTiming();
  timing.passIntervalMs = 10 * 60 * 1000;
  StartManager(timing);
  status.answer = false;  // a failure ends the job at its first question
  struct Case {
    const char* what;
    std::wstring path;
    bool fails;
  };
  const Case cases[] = {
      {"complete", GenPath(300000, L"woken"), false},
      {"not found", L"/missing/woken-" + std::to_wstring(::GetTickCount()) + L".bin", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = L"woken" + std::to_wstring(++n);
    WatchedJob& job = StartJob(name, c.path, root() + L"product\\" + name);
    const int32_t error = job.Wait();
    EXPECT_EQ(error != 0, c.fails) << std::hex << error;
    EXPECT_EQ(job.IsComplete(), !c.fails);
  }
}

// Initialize that cannot start the status thread leaves nothing running.
TEST_F(ManagerTest, AStatusThreadThatDoesNotStartStopsTheBackEnd) {
  class Unstartable : public DownloadManagerImpl {
   public:
    using DownloadManagerImpl::DownloadManagerImpl;
    bool start() override { return false; }
  };
  HTTPRangeDownloader::Options engine;
  engine.folder = root();
  engine.timing = QuickEngineTiming();
  DownloaderFactory::ReplaceForTesting(DownloaderFactory::kHttpRange, new HTTPRangeDownloader(engine));
  DownloadManagerOptions options;
  options.operationalFolder = root();
  options.timing = QuickTiming();
  Unstartable broken(options);
  broken.Initialize();
  EXPECT_FALSE(broken.IsInitialized());
  EXPECT_EQ(DownloaderFactory::GetDownloader(DownloaderFactory::kHttpRange), nullptr) << "the back end is gone";
  EXPECT_EQ(broken.CreateJob(L"orphan"), DM_API_FAILED) << "no job without a status thread to watch it";
  broken.Shutdown();
}

TEST_F(ManagerTest, MisuseAndBadInputGiveResultsNotCrashes) {
  // Before Initialize nothing is there to work with.
  {
    DownloadManagerImpl idle;
    EXPECT_EQ(idle.CreateJob(L"job"), DM_API_FAILED);
    EXPECT_EQ(idle.StartJob(L"job", nullptr), DM_API_FAILED);
    EXPECT_EQ(idle.AddJobTarget(L"job", L"http://h/a.bin"), DM_API_JOB_UNKNOWN);
    EXPECT_EQ(idle.CompleteJob(L"job"), DM_API_FAILED);
  }
  StartManager();
  const std::wstring good = url(GenPath(1000, L"misuse"));
  const std::wstring inside = root() + L"product\\a.bin";
  const std::wstring climbing = root() + L"product\\..\\..\\b.bin";
  const std::wstring stream = root() + L"b.bin:stream";
  EXPECT_EQ(manager->CreateJob(L"job"), 0);
  EXPECT_EQ(manager->CreateJob(L"job"), DM_API_JOB_EXISTS);
  for (const wchar_t* name : {L"", L"..", L"a\\b", L"..\\..\\Windows", L"c:x", L"a/b", L"con", L"trailing."}) {
    EXPECT_EQ(manager->CreateJob(name), DM_API_FAILED) << name;
    EXPECT_EQ(manager->AddJobTarget(name, good.c_str()), DM_API_JOB_UNKNOWN) << name;
    EXPECT_EQ(manager->StartJob(name, nullptr), DM_API_JOB_UNKNOWN) << name;
    EXPECT_EQ(manager->FlushJob(name), DM_API_FAILED) << name;
  }
  EXPECT_EQ(manager->CreateJob(nullptr), DM_API_FAILED);
  EXPECT_EQ(manager->AddJobTarget(L"never", good.c_str()), DM_API_JOB_UNKNOWN);
  EXPECT_EQ(manager->StartJob(L"never", nullptr), DM_API_JOB_UNKNOWN);

  const struct {
    const wchar_t* uri;
    const wchar_t* destination;
    int32_t result;
  } targets[] = {
      {good.c_str(), inside.c_str(), 0},
      {good.c_str(), inside.c_str(), DM_API_URI_EXISTS},
      {nullptr, inside.c_str(), DM_API_FAILED},
      {L"", inside.c_str(), DM_API_FAILED},
      {L"ftp://127.0.0.1/a.bin", inside.c_str(), DM_API_FAILED},
      {L"http://127.0.0.1/a b.bin", inside.c_str(), DM_API_FAILED},
      {L"http:///a.bin", inside.c_str(), DM_API_FAILED},
      {L"http://127.0.0.1/b.bin", L"C:\\Windows\\b.bin", DM_API_FAILED},
      {L"http://127.0.0.1/b.bin", L"b.bin", DM_API_FAILED},
      {L"http://127.0.0.1/b.bin", L"", DM_API_FAILED},
      {L"http://127.0.0.1/b.bin", climbing.c_str(), DM_API_FAILED},
      {L"http://127.0.0.1/b.bin", stream.c_str(), DM_API_FAILED},
      // Without a destination the URI must name a file.
      {L"http://127.0.0.1/dir/", nullptr, DM_API_FAILED},
      {L"http://127.0.0.1/get?file=a", nullptr, DM_API_FAILED},
      {L"http://127.0.0.1/dir/c.bin", nullptr, 0},
  };
  for (const auto& t : targets) {
    EXPECT_EQ(manager->AddJobTargetWithPath(L"job", t.uri, t.destination), t.result)
        << (t.uri ? Basalt::WideToUtf8(t.uri) : "null") << " -> "
        << (t.destination ? Basalt::WideToUtf8(t.destination) : "null");
  }
  EXPECT_EQ(manager->AddJobTargetWithSize(L"job", L"http://127.0.0.1/d.bin", 1000), 0);

  // Buffers too small or missing; files that are not there.
  wchar_t small[4];
  wchar_t* smallPointer = small;
  EXPECT_EQ(manager->GetFileName(L"job", L"http://127.0.0.1/not-there.bin", &smallPointer, 4),
            DM_API_FILE_NOT_ON_DISK);
  EXPECT_EQ(manager->GetFileName(L"..", good.c_str(), &smallPointer, 4), DM_API_FILE_NOT_ON_DISK);
  EXPECT_EQ(manager->GetBuffer(L"job", good.c_str(), nullptr, nullptr), DM_API_BUFFER);

  // Started, the job takes no more targets; started again, it restarts.
  WatchedJob& job = NewJob(L"started");
  ASSERT_EQ(job.AddTarget(good, root() + L"product\\started.bin"), 0);
  ASSERT_EQ(job.StartDownload(), 0);
  EXPECT_EQ(manager->AddJobTarget(L"started", L"http://127.0.0.1/late.bin"), DM_API_JOB_UNKNOWN);
  EXPECT_EQ(job.Wait(), 0);
  ExpectGenerated(root() + L"product\\started.bin", 1000);
  EXPECT_EQ(manager->FlushJob(L"unknown-job"), 0);
  EXPECT_EQ(manager->SetProxyData(false, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(manager->PauseJob(nullptr), 0);
  EXPECT_EQ(manager->ResumeJob(nullptr), 0);
}

TEST_F(ManagerTest, FilesAlreadyOnDiskCompleteAtStartWithOneStatus) {
  StartManager();
  const uint64_t size = 100000;
  const std::wstring path = GenPath(size, L"ondisk");
  const std::wstring target = root() + L"product\\ondisk.bin";
  ASSERT_TRUE(testutil::WriteFileBytes(target, GenBytes(0, size)));

  WatchedJob& job = StartJob(L"ondisk", path, target);
  ASSERT_EQ(job.Wait(), 0);
  const std::vector<WatchedJob::Delivery> deliveries = job.Deliveries();
  ASSERT_EQ(deliveries.size(), 1u) << "told once, by the transferred-jobs step";
  EXPECT_TRUE(deliveries[0].complete);
  EXPECT_EQ(deliveries[0].done, static_cast<int64_t>(size));
  EXPECT_TRUE(TestServer::Get().requests(path, 0).empty()) << "nothing fetched";
  ExpectGenerated(target, size);
}

// --- The retry question ---------------------------------------------------------------

TEST_F(ManagerTest, StalledServerEndsInTheQuestionAndRetryFinishesTheFile) {
  DownloadManagerTiming timing = QuickTiming();
  timing.stallTimeoutMs = 1000;  // instead of 30 s
  StartManager(timing);
  const uint64_t size = 300000;
  // One range, sent at 200 KB/s; its first request stops for 5 s after
  // 150000 bytes. The rest, asked again, is shorter than that: it comes
  // through.
  const std::wstring path = GenPath(size, L"stall", L"rate=200000,stall=5,stallat=150000,first=1");
  const std::wstring target = root() + L"product\\stall.bin";
  WatchedJob& job = StartJob(L"stall", path, target);
  EXPECT_EQ(job.Wait(), 0);
  // The stall is asked about (a start slower than the time-out on a busy
  // machine would be asked about too, the same way).
  const std::vector<int32_t> asked = status.Asked();
  EXPECT_FALSE(asked.empty());
  for (int32_t error : asked) EXPECT_EQ(error, DM_ERR_NETWORK);
  EXPECT_TRUE(trace.Has(L"DownloadManagerImpl::Run - Simulating Network Timeout"));
  // A plain network error is retried by starting the job again: sized again
  // (first with the file's bytes, then with its stored progress by two).
  // Counted, not ordered: the stalled request is logged only once its stall
  // has run out.
  size_t sizeChecks = 0;
  for (const LoggedRequest& r : TestServer::Get().requests(path, 2)) {
    sizeChecks += r.range == "bytes=0-" || r.range == "bytes=0-1";
  }
  EXPECT_GE(sizeChecks, 2u);
  ExpectGenerated(target, size);
}

TEST_F(ManagerTest, DeclinedRetryEndsWithTheErrorAndTheNextRunResumes) {
  DownloadManagerTiming timing = QuickTiming();
  timing.stallTimeoutMs = 1000;
  StartManager(timing);
  const uint64_t size = 300000;
  // Every answer that reaches byte 150000 from before it stops there, until
  // the hold is released before the next run.
  const std::wstring hold = L"declined-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount());
  const std::wstring path = GenPath(size, L"declined", L"rate=200000,stall=600,stallfrom=150000,hold=" + hold);
  const std::wstring target = root() + L"product\\declined.bin";
  {
    WatchedJob& job = NewJob(L"declined");
    // "No" to the stall in the middle of the file; a start slower than the
    // time-out (a busy machine) is retried.
    status.policy = [&job](int32_t) { return job.Deliveries().back().done == 0; };
    ASSERT_EQ(job.AddTarget(url(path), target), 0);
    ASSERT_EQ(job.StartDownload(), 0);
    EXPECT_EQ(job.Wait(), DM_ERR_NETWORK);
    EXPECT_GT(job.Deliveries().back().done, 0);
  }
  // The download is kept as it stood: its state file and storage file.
  ASSERT_EQ(Files(L"*.dat").size(), 1u);
  EXPECT_TRUE(testutil::FileExists(target + L".bak"));
  EXPECT_FALSE(testutil::FileExists(target));
  StopManager();
  const uint64_t stored = StoredBytes();
  EXPECT_GT(stored, 0u);
  ReleaseHold(hold);

  // The next run (a start at logon) goes on from there.
  status.policy = nullptr;
  StartManager(timing);
  WatchedJob& again = StartJob(L"declined", path, target);
  EXPECT_EQ(again.Wait(), 0);
  const std::vector<WatchedJob::Delivery> deliveries = again.Deliveries();
  ASSERT_FALSE(deliveries.empty());
  EXPECT_GE(deliveries.front().done, static_cast<int64_t>(stored)) << "the first status shows what the first run stored";
  ExpectGenerated(target, size);
}

TEST_F(ManagerTest, DataJobOutOfRetriesIsTransientAndRetryResumesTheJob) {
  StartManager();
  const uint64_t size = 200000;
  // One range; its first ten requests end without a byte of the body, which
  // uses up one data job's tries. The eleventh is answered.
  const std::wstring path = GenPath(size, L"drops", L"drop=0,dropfirst=10");
  const std::wstring target = root() + L"product\\drops.bin";
  WatchedJob& job = StartJob(L"drops", path, target);
  EXPECT_EQ(job.Wait(), 0);
  EXPECT_EQ(status.Asked(), std::vector<int32_t>{DM_ERR_NETWORK | DM_ERR_TRANSIENT});
  // Resumed, not started again: not sized again.
  EXPECT_EQ(SizedAgain(path), 0u);
  ExpectGenerated(target, size);
}

TEST_F(ManagerTest, ABusyServerIsReportedAsNotAvailableNotAsAStalledNetwork) {
  // The server answers 503 for longer than the network time-out; the engine
  // waits between its questions and gives up after its own budget.
  DownloadManagerTiming timing = QuickTiming();
  timing.stallTimeoutMs = 500;
  EngineTiming engine = QuickEngineTiming();
  engine.busyFirstWaitMs = 100;
  engine.busyLongestWaitMs = 300;
  engine.busyBudgetMs = 2000;
  StartManager(timing, engine);
  status.answer = false;
  const std::wstring target = root() + L"product\\busy.bin";
  WatchedJob& job = StartJob(L"busy", GenPath(1000, L"busy", L"status=503"), target);
  EXPECT_EQ(job.Wait(), DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT);
  EXPECT_EQ(status.Asked(), std::vector<int32_t>{DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT});
}

TEST_P(ManagerOverOrigins, WhilePausedNothingIsReportedAndNoStallJudged) {
  DownloadManagerTiming timing = QuickTiming();
  timing.stallTimeoutMs = 500;
  StartManager(timing);
  const uint64_t size = 400000;
  const std::wstring target = root() + L"product\\paused.bin";
  WatchedJob& job = StartJob(L"paused", GenPath(size, L"paused", L"rate=100000"), target);
  ASSERT_TRUE(job.WaitFor([](const WatchedJob::Delivery& d) { return d.done >= 100000; }));
  job.Pause();
  // A pass already under way when the pause came may still end with one
  // status (one job); every later pass sees the pause.
  const size_t atPause = job.Deliveries().size();
  const size_t askedAtPause = status.Asked().size();
  // Four time-outs without a byte go by; nothing here is judged by how many
  // passes the status thread made meanwhile.
  const DWORD pausedAt = ::GetTickCount();
  EXPECT_TRUE(testwait::Until([&] { return ::GetTickCount() - pausedAt >= 4 * timing.stallTimeoutMs; },
                              "four stall time-outs to go by while paused"));
  const std::vector<WatchedJob::Delivery> whilePaused = job.Deliveries();
  const size_t askedWhilePaused = status.Asked().size();
  job.Resume();
  EXPECT_EQ(job.Wait(), 0);
  ExpectGenerated(target, size);
  EXPECT_LE(whilePaused.size(), atPause + 1) << "told nothing while paused but the pass under way";
  const bool underWayFailed = whilePaused.size() > atPause && whilePaused.back().error != 0;
  EXPECT_EQ(askedWhilePaused, askedAtPause + (underWayFailed ? 1 : 0)) << "no stall judged while paused";
}

TEST_F(ManagerTest, OperationalFolderFallsBackToTheTemporaryFolder) {
  HTTPRangeDownloader::Options engine;
  engine.folder = root();
  DownloaderFactory::ReplaceForTesting(DownloaderFactory::kHttpRange, new HTTPRangeDownloader(engine));
  DownloadManagerOptions options;
  options.operationalFolder = root() + L"missing\\twice\\";  // only one level is ever made
  options.timing = QuickTiming();
  manager = std::make_unique<DownloadManagerImpl>(options);
  manager->Initialize();
  ASSERT_TRUE(manager->IsInitialized());
  wchar_t temp[MAX_PATH];
  const DWORD n = ::GetTempPathW(MAX_PATH, temp);
  EXPECT_EQ(Basalt::ToLowerAscii(manager->OperationalFolder()), Basalt::ToLowerAscii(std::wstring(temp, n)));
}

// --- Across runs ------------------------------------------------------------------------

TEST_F(ManagerTest, JobDefinedAgainKeepsItsFilesProgressAndDropsTheOthers) {
  StartManager();
  // One range each (below 409600 bytes); a file of several ranges across
  // runs is MultiRangeAcrossRuns.
  const uint64_t bigSize = 400000;
  const std::wstring small = GenPath(100000, L"small");
  const std::wstring big = GenPath(bigSize, L"big", L"rate=100000");
  const std::wstring added = GenPath(150000, L"added");
  const std::wstring product = root() + L"product\\";
  uint64_t stored = 0;
  {
    WatchedJob& job = NewJob(L"again");
    ASSERT_EQ(job.AddTarget(url(small), product + L"small.bin"), 0);
    ASSERT_EQ(job.AddTarget(url(big), product + L"big.bin"), 0);
    ASSERT_EQ(job.StartDownload(), 0);
    ASSERT_TRUE(job.WaitFor([](const WatchedJob::Delivery& d) { return d.done >= 250000; }));
    job.Pause();
    const WatchedJob::Delivery last = job.Deliveries().back();
    ASSERT_FALSE(last.complete);
    stored = static_cast<uint64_t>(last.done);
  }
  StopManager();
  ASSERT_EQ(Files(L"*.dat").size(), 2u);

  // The next run wants the big file and another one; the small one is gone
  // from the product.
  StartManager();
  WatchedJob& job = NewJob(L"again");
  ASSERT_EQ(job.AddTarget(url(big), product + L"big.bin"), 0);
  ASSERT_EQ(job.AddTarget(url(added), product + L"added.bin"), 0);
  ASSERT_EQ(job.StartDownload(), 0);
  EXPECT_EQ(job.Wait(), 0);
  ExpectGenerated(product + L"big.bin", bigSize);
  ExpectGenerated(product + L"added.bin", 150000);
  EXPECT_FALSE(testutil::FileExists(product + L"small.bin"));
  EXPECT_FALSE(testutil::FileExists(product + L"small.bin.bak"));
  EXPECT_TRUE(Files(L"*.dat").empty());
  // The big file went on from what the first run had.
  const std::vector<WatchedJob::Delivery> deliveries = job.Deliveries();
  ASSERT_FALSE(deliveries.empty());
  EXPECT_GT(deliveries.front().done, 0);
  int64_t sent = 0;
  for (const LoggedRequest& r : TestServer::Get().requests(big, 1)) sent += r.bytesSent;
  EXPECT_LT(sent, static_cast<int64_t>(bigSize + stored / 2)) << "not fetched from the start again";
}

TEST_F(ManagerTest, ExpiredFilesAreFetchedAgainOthersStay) {
  StartManager();
  const uint64_t size = 100000;
  const std::wstring path = GenPath(size, L"expiry");
  const std::wstring name = path.substr(path.rfind(L'/') + 1);
  const std::wstring local = root() + L"expiry\\" + name;
  auto run = [&](bool expire) {
    WatchedJob& job = NewJob(L"expiry");
    EXPECT_EQ(manager->AddJobTarget(L"expiry", url(path).c_str()), 0);
    if (expire) manager->SetFileExpiry(L"expiry", 1);
    EXPECT_EQ(job.StartDownload(), 0);
    EXPECT_EQ(job.Wait(), 0);
    ExpectGenerated(local, size);
    // Retired by the status thread after its pass: only then is the name free
    // for a job of its own again.
    EXPECT_TRUE(testwait::Until([&] { return !manager->IsWatched(L"expiry"); },
                                "the status thread to retire the finished job"));
  };
  run(false);
  const size_t first = TestServer::Get().requests(path, 2).size();
  // Defined again: the file is there and not too old.
  run(false);
  EXPECT_EQ(TestServer::Get().requests(path, 0).size(), first);
  // Older than the expiry allows: deleted and fetched again.
  {
    Basalt::ScopedFileHandle file(::CreateFileW(local.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER old;
    old.LowPart = now.dwLowDateTime;
    old.HighPart = now.dwHighDateTime;
    old.QuadPart -= 3ull * 3600 * 10000000;  // three hours ago
    FILETIME then{old.LowPart, old.HighPart};
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &then));
  }
  run(true);
  EXPECT_GT(TestServer::Get().requests(path, first + 1).size(), first);
}

TEST_F(ManagerTest, FileChangedOnTheServerIsFetchedAgain) {
  const std::wstring name = Basalt::FormatW(L"changed-%lu-%lu.bin", ::GetCurrentProcessId(), ::GetTickCount());
  // One range each (see above).
  const std::string before = GenBytes(12345, 400000);
  const std::string after = GenBytes(999, 500000);
  ASSERT_TRUE(testutil::WriteFileBytes(TestServer::Get().rootPath(name), before));
  const std::wstring path = L"/fault/rate=100000/" + name;
  const std::wstring target = root() + L"product\\changed.bin";
  StartManager();
  {
    WatchedJob& job = StartJob(L"changed", path, target);
    ASSERT_TRUE(job.WaitFor([](const WatchedJob::Delivery& d) { return d.done >= 100000; }));
    job.Pause();
  }
  StopManager();
  ASSERT_TRUE(testutil::WriteFileBytes(TestServer::Get().rootPath(name), after));

  StartManager();
  WatchedJob& job = StartJob(L"changed", path, target);
  EXPECT_EQ(job.Wait(), 0);
  EXPECT_TRUE(testutil::ReadFileBytes(target) == after) << "the new content, not a mix";
  ::DeleteFileW(TestServer::Get().rootPath(name).c_str());
}

TEST_F(ManagerTest, FlushJobDropsTheStoredDownload) {
  StartManager();
  const std::wstring path = GenPath(400000, L"flush", L"rate=100000");
  const std::wstring target = root() + L"product\\flush.bin";
  WatchedJob& job = StartJob(L"flush", path, target);
  ASSERT_TRUE(job.WaitFor([](const WatchedJob::Delivery& d) { return d.done >= 100000; }));
  job.Pause();
  ASSERT_EQ(Files(L"*.dat").size(), 1u);
  EXPECT_EQ(manager->FlushJob(L"flush"), 0);
  EXPECT_TRUE(Files(L"*.dat").empty()) << "a later start would pick the state up again";
  EXPECT_FALSE(testutil::FileExists(target + L".bak"));
  StopManager();

  // A later run starts from nothing: the server sends the whole file again.
  StartManager();
  WatchedJob& again = StartJob(L"flush", path, target);
  EXPECT_EQ(again.Wait(), 0);
  ExpectGenerated(target, 400000);
  int64_t sent = 0;
  for (const LoggedRequest& r : TestServer::Get().requests(path, 4)) sent += r.bytesSent;
  EXPECT_GE(sent, 400000 + 100000);
}

// A file of several ranges, stopped in the middle by a Pause and the end of
// the run, or by the end of the run alone (the program's exit while it
// downloads): the next run goes on from what the state file says is stored
// and fetches only the rest.
// Seconds since 1970 on the machine's clock, as the test server logs a
// request's start.
double UnixNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<double>(ticks - 116444736000000000ull) / 1e7;
}

class MultiRangeAcrossRuns : public ManagerTest, public testing::WithParamInterface<bool> {};

TEST_P(MultiRangeAcrossRuns, TheNextRunFetchesOnlyWhatWasNotStored) {
  const bool pauseFirst = GetParam();
  StartManager();
  const uint64_t size = 2000000;  // several ranges of at least 409600 bytes
  // Every answer that reaches this byte from before it stops there until the
  // hold is released: the other ranges finish, the one holding it stands still.
  constexpr uint64_t kHeldAt = 1900000;
  const std::wstring hold = L"multirange-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount());
  const std::wstring path =
      GenPath(size, L"multirange", L"stall=600,stallfrom=" + std::to_wstring(kHeldAt) + L",hold=" + hold);
  const std::wstring target = root() + L"product\\multirange.bin";
  {
    WatchedJob& job = StartJob(L"multirange", path, target);
    ASSERT_TRUE(job.WaitFor([](const WatchedJob::Delivery& d) { return d.done >= 1500000; }))
        << "waited for the ranges before the held byte";
    if (pauseFirst) job.Pause();
  }
  StopManager();
  ASSERT_EQ(Files(L"*.dat").size(), 1u);
  const std::unique_ptr<FileStatus> state = StoredState();
  ASSERT_TRUE(state);
  EXPECT_GE(state->Ranges.size(), 2u) << "the file was cut into several ranges";
  const uint64_t stored = StoredBytes();
  EXPECT_GE(stored, 1500000u) << "the finished ranges are in the state file";
  const double stoppedAt = UnixNow();
  ReleaseHold(hold);

  StartManager();
  WatchedJob& job = StartJob(L"multirange", path, target);
  EXPECT_EQ(job.Wait(), 0);
  ExpectGenerated(target, size);
  uint64_t fetched = 0;
  for (const LoggedRequest& r : TestServer::Get().requests(path, 1)) {
    if (r.time > stoppedAt && r.range != "bytes=0-1") fetched += r.bytesSent;
  }
  EXPECT_EQ(fetched, size - stored) << "no stored byte is fetched again";
}

INSTANTIATE_TEST_SUITE_P(StoppedBy, MultiRangeAcrossRuns, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "PauseThenExit" : "Exit"; });

// --- Failures that end a job ----------------------------------------------------------------

// One file of a job fails for good while the other finishes: the job ends
// with the failure (never complete), and the finished file is kept, so the
// next run does not fetch it again.
TEST_F(ManagerTest, OneFileFailingForGoodEndsTheJobAndKeepsTheFinishedOne) {
  StartManager();
  status.answer = false;  // the user declines the retry
  const uint64_t size = 300000;
  const std::wstring good = GenPath(size, L"partly");
  const std::wstring missing = GenPath(1000, L"partly-missing", L"status=404");
  const std::wstring product = root() + L"product\\";
  {
    WatchedJob& job = NewJob(L"partly");
    ASSERT_EQ(job.AddTarget(url(good), product + L"good.bin"), 0);
    ASSERT_EQ(job.AddTarget(url(missing), product + L"missing.bin"), 0);
    ASSERT_EQ(job.StartDownload(), 0);
    const int32_t error = job.Wait();
    EXPECT_NE(error, 0);
    EXPECT_EQ(status.Asked(), std::vector<int32_t>{error}) << "the user was asked about the failure once";
    EXPECT_FALSE(job.IsComplete());
    EXPECT_FALSE(testutil::FileExists(product + L"missing.bin"));
  }
  StopManager();
  const bool inPlace = testutil::FileExists(product + L"good.bin");
  if (inPlace) {
    ExpectGenerated(product + L"good.bin", size);
  } else {
    ExpectGenerated(product + L"good.bin.bak", size);
  }
  const size_t requests = TestServer::Get().requests(good, 1).size();

  // The next run wants only the file that came: it is there, nothing is fetched.
  StartManager();
  WatchedJob& again = StartJob(L"partly", good, product + L"good.bin");
  EXPECT_EQ(again.Wait(), 0);
  ExpectGenerated(product + L"good.bin", size);
  EXPECT_EQ(TestServer::Get().requests(good, 0).size(), requests) << "the finished file is not fetched again";
}

// A real full disk: the size-capped folder the test fixture mounts (a small
// tmpfs shown to Wine under Z:).
class FullDiskTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    const char* folder = std::getenv("DS_SMALL_DISK");
    if (!folder || !*folder) GTEST_SKIP() << "DS_SMALL_DISK is not set: run through ctest, which mounts it";
    small = Basalt::FormatW(L"%s\\manager %lu-%lu\\", Basalt::AnsiToWide(folder).c_str(), ::GetCurrentProcessId(),
                            ::GetTickCount());
    ASSERT_TRUE(::CreateDirectoryW(small.c_str(), nullptr)) << "cannot make a folder on the small disk";
  }
  void TearDown() override {
    ManagerTest::TearDown();
    if (!small.empty()) testutil::RemoveTree(small.substr(0, small.size() - 1));
  }
  // Writes a filler until the disk refuses; false if it never does (the
  // folder is not size-capped) within a bound far above its size.
  bool Fill() {
    Basalt::ScopedFileHandle filler(
        ::CreateFileW((small + L"filler.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!filler) return false;
    const std::string block(1024, 'f');
    for (int i = 0; i < 16 * 1024; ++i) {
      DWORD written = 0;
      if (!::WriteFile(filler.get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr) ||
          written != block.size()) {
        return true;
      }
    }
    return false;
  }
  // A run whose back end keeps its state files in `engineFolder` and whose
  // jobs' files lie in `operationalFolder`.
  void StartManagerIn(const std::wstring& engineFolder, const std::wstring& operationalFolder) {
    HTTPRangeDownloader::Options engine;
    engine.folder = engineFolder;
    engine.timing = QuickEngineTiming();
    DownloaderFactory::ReplaceForTesting(DownloaderFactory::kHttpRange, new HTTPRangeDownloader(engine));
    DownloadManagerOptions options;
    options.operationalFolder = operationalFolder;
    options.timing = QuickTiming();
    manager = std::make_unique<DownloadManagerImpl>(options);
    manager->Initialize();
    ASSERT_TRUE(manager->IsInitialized());
  }

  std::wstring small;  // a folder on the small disk, ending in a backslash
};

// The data write fails: the job ends with DM_ERR_DISK_SPACE at once, without
// a retry question (no retry makes room), and no file is put in place.
TEST_F(FullDiskTest, ADataWriteOnAFullDiskEndsTheJobWithDiskSpace) {
  StartManagerIn(root(), small);
  ASSERT_TRUE(::CreateDirectoryW((small + L"product").c_str(), nullptr));
  const std::wstring target = small + L"product\\full.bin";
  WatchedJob& job = StartJob(L"fulldata", GenPath(300000, L"fulldata"), target);  // far above the disk's size
  EXPECT_EQ(job.Wait(), DM_ERR_DISK_SPACE);
  EXPECT_TRUE(status.Asked().empty());
  EXPECT_FALSE(job.IsComplete());
  EXPECT_FALSE(testutil::FileExists(target));
}

// The state-file write fails: the back end's folder is full before the start.
TEST_F(FullDiskTest, AStateFileWriteOnAFullDiskEndsTheJobWithDiskSpace) {
  ASSERT_TRUE(::CreateDirectoryW((small + L"engine").c_str(), nullptr));
  if (!Fill()) GTEST_SKIP() << "the folder is not size-capped (the fixture could not mount it)";
  StartManagerIn(small + L"engine\\", root());
  const std::wstring target = root() + L"product\\fullstate.bin";
  WatchedJob& job = StartJob(L"fullstate", GenPath(300000, L"fullstate"), target);
  EXPECT_EQ(job.Wait(), DM_ERR_DISK_SPACE);
  EXPECT_TRUE(status.Asked().empty());
  EXPECT_FALSE(job.IsComplete());
  // The data had room: a file that reached its place is whole.
  if (testutil::FileExists(target)) ExpectGenerated(target, 300000);
}

// --- A killed process ---------------------------------------------------------------------

// A child process whose standard output the test reads line by line.
class Child {
 public:
  bool Start(const std::wstring& commandLine) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!::CreatePipe(&read, &write, &inherit, 0)) return false;
    read_.reset(read);
    Basalt::ScopedHandle writeEnd(write);
    ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = write;
    si.hStdError = write;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi{};
    std::wstring line = commandLine;
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return false;
    process_.reset(pi.hProcess);
    Basalt::ScopedHandle thread(pi.hThread);
    return true;
  }
  // The next line of output; false once the child's output has ended, or
  // (a failure that says so) when no line came within the bound.
  bool ReadLine(std::string& line) {
    line.clear();
    const auto deadline = std::chrono::steady_clock::now() + testwait::kPatience;
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      // Read only what is there, so a silent child cannot block the test.
      DWORD available = 0;
      if (!::PeekNamedPipe(read_.get(), nullptr, 0, nullptr, &available, nullptr)) return false;
      if (available == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ADD_FAILURE() << "gave up waiting for a line of the child's output";
          return false;
        }
        ::Sleep(10);
        continue;
      }
      char buffer[512];
      DWORD got = 0;
      if (!::ReadFile(read_.get(), buffer, std::min<DWORD>(sizeof buffer, available), &got, nullptr) || got == 0) {
        return false;
      }
      pending_.append(buffer, got);
    }
  }
  // Ends the process at once, as a crash or a power cut would.
  void Kill() {
    ::TerminateProcess(process_.get(), 9);
    ::WaitForSingleObject(process_.get(), 30000);
  }

 private:
  Basalt::ScopedHandle process_;
  Basalt::ScopedHandle read_;
  std::string pending_;
};

TEST_P(ManagerOverOrigins, SecondProcessResumesTheJobOfAKilledOne) {
  const uint64_t size = 3000000;
  // Every answer that reaches byte 2700000 from before it stops there, so the
  // first run stands still short of the end until it is killed; the hold is
  // released before the next run.
  const std::wstring hold = L"killed-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(::GetTickCount());
  constexpr uint64_t kHeldAt = 2700000;
  const std::wstring path = GenPath(size, L"killed", L"stall=600,stallfrom=" + std::to_wstring(kHeldAt) + L",hold=" + hold);
  const std::wstring out = root() + L"killed.bin";
  Child child;
  ASSERT_TRUE(child.Start(L"\"" + testutil::BuildRoot() + L"\\tools\\StubFetch.exe\" \"" + url(path) + L"\" \"" +
                          out + L"\" --job killed --folder \"" + folder.path() + L"\" --timeout 600"));
  std::string line;
  uint64_t seen = 0;
  while (child.ReadLine(line)) {
    int percent = 0;
    unsigned long long done = 0, total = 0;
    if (std::sscanf(line.c_str(), "%d%% %llu/%llu", &percent, &done, &total) == 3 && done >= size / 2) {
      seen = done;
      break;
    }
  }
  ASSERT_GE(seen, size / 2) << "StubFetch ended early: " << line;
  child.Kill();
  const double killedAt = UnixNow();
  // The killed run left its run marker and its state: what it had stored.
  EXPECT_EQ(Files(L"killed.run").size(), 1u);
  ASSERT_EQ(Files(L"*.dat").size(), 1u);
  const uint64_t stored = StoredBytes();
  EXPECT_GT(stored, 0u);
  ReleaseHold(hold);

  StartManager();
  const std::wstring target = root() + L"killed\\killed.bin";
  WatchedJob& job = StartJob(L"killed", path, target);
  EXPECT_EQ(job.Wait(), 0);
  ExpectGenerated(target, size);
  // The next process went on from what the killed one had stored and asked
  // only for the rest (the size check aside).
  // The killed one had stored no more than had arrived before the kill (the
  // held answer counts up to the held byte: it went on into a dead
  // connection once released).
  uint64_t fetched = 0, arrived = 0;
  for (const LoggedRequest& r : TestServer::Get().requests(path, 2)) {
    if (r.range == "bytes=0-1") continue;
    if (r.time > killedAt) {
      fetched += r.bytesSent;
      continue;
    }
    uint64_t received = r.bytesSent;
    unsigned long long first = 0, last = 0;
    const int read = std::sscanf(r.range.c_str(), "bytes=%llu-%llu", &first, &last);
    if (read >= 1 && first < kHeldAt && (read == 1 || last >= kHeldAt)) received = std::min(received, kHeldAt - first);
    arrived += received;
  }
  EXPECT_LE(stored, arrived) << "stored no more than had arrived";
  EXPECT_EQ(fetched, size - stored) << "no stored byte is fetched again";
}

INSTANTIATE_TEST_SUITE_P(Origins, ManagerOverOrigins, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

}  // namespace
