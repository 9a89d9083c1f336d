// The range downloader end to end against the local test server: jobs are
// driven the way the download manager drives them (add, start, poll, restart
// or resume after an error, complete).
#include "engine/httprangedownloader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <functional>
#include <memory>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "engine/enginetest_win.h"
#include "engine/rangeplan.h"
#include "engine/sizerequestjob.h"
#include "foundation/file_win.h"
#include "foundation/handle.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/testwait.h"
#include "foundation/win.h"
#define PSAPI_VERSION 2
#include <psapi.h>
#include "httpclient/proxysettings.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/realservers_win.h"
#include "tests/support/tracecapture.h"
#include "tests/support/unixlink_win.h"

namespace {

using testutil::TraceCapture;

using enginetest::EngineFolder;
using enginetest::FirstWrongByte;
using enginetest::TestServer;
using enginetest::Unique;
using enginetest::WaitFor;

constexpr uint64_t kMiB = 1048576;
const std::wstring kJob = L"Job";

std::wstring GenPath(uint64_t size, const std::wstring& name, const std::wstring& faults = L"") {
  const std::wstring prefix = faults.empty() ? L"" : L"/fault/" + faults;
  return Unique(prefix + L"/gen/" + std::to_wstring(size) + L"/" + name);
}

// Where a test's files come from: the test server itself, or nginx with
// the valid certificate in front of it (the same paths and faults, over TLS).
enum class Origin { kHttp, kHttps };
const char* OriginName(const testing::TestParamInfo<Origin>& info) {
  return info.param == Origin::kHttps ? "Https" : "Http";
}

class DownloaderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestServer::Get().ready()) << "needs the test server (DS_HTTP_SERVER_DIR)";
    if (origin == Origin::kHttps) {
      ASSERT_TRUE(testutil::TlsServer::Get().ready()) << "needs nginx with TLS (DS_TLS_SERVER_DIR)";
    }
  }
  // `path` of the test's origin.
  std::wstring Url(const std::wstring& path) const {
    return origin == Origin::kHttps ? testutil::TlsServer::Get().url(L"valid", path) : TestServer::Get().url(path);
  }
  void TearDown() override {
    Stop();
    // The engine's own account of what happened, for a failure seen only in CI.
    if (HasFailure()) {
      const std::vector<std::wstring> messages = trace.Messages();
      const size_t from = messages.size() > 3000 ? messages.size() - 3000 : 0;
      for (size_t i = from; i < messages.size(); ++i) std::printf("  | %ls\n", messages[i].c_str());
    }
  }

  void Start() {
    HTTPRangeDownloader::Options options;
    options.folder = folder.engine();
    options.timing = enginetest::FastTiming();
    downloader = std::make_unique<HTTPRangeDownloader>(options);
    ASSERT_TRUE(downloader->Initialize(0));
    ASSERT_TRUE(downloader->StartOperation());
  }
  void Stop() {
    if (!downloader) return;
    downloader->Uninitialize();
    downloader.reset();
  }

  // The download manager's report of a job with one new file.
  static std::unique_ptr<StatusReport> NewFiles(const std::wstring& uri, const std::wstring& target) {
    auto files = std::make_unique<StatusReport>();
    files->AddFile(std::make_unique<FileStatus>(uri, target, L"", L"", 0, 0));
    return files;
  }
  // The download manager's report of a job the engine knows from an earlier run.
  std::unique_ptr<StatusReport> KnownFiles(const std::wstring& job) {
    auto files = std::make_unique<StatusReport>();
    downloader->GetFilesForJob(job, *files);
    return files;
  }

  struct Outcome {
    bool complete = false;
    int32_t error = DM_ERR_OK;  // the last error seen
    int errors = 0;
  };

  // Polls the job as the manager's status thread does. An error pauses the
  // job; one that is not transient restarts it (files added and started
  // again), then the error is cleared and the job resumed. Gives up at the
  // `maxErrors`-th error, or as a failure once the job has moved no byte and
  // met no error for the tests' patience: a hang fails, a slow machine does
  // not. On completion the files are put in place unless `completeJob` is
  // false.
  Outcome Drive(const std::wstring& job, StatusReport& files, int maxErrors = 4, bool completeJob = true) {
    Outcome out;
    uint64_t lastBytes = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    for (;;) {
      int32_t error = DM_ERR_OK;
      downloader->GetPercentComplete(job, files, error);
      if (files.Complete) {
        if (completeJob) downloader->CompleteDownload(job);
        out.complete = true;
        return out;
      }
      uint64_t bytes;
      {
        Basalt::SharedGuard guard(files.lock);
        bytes = files.BytesComplete;
      }
      const auto now = std::chrono::steady_clock::now();
      if (bytes != lastBytes || error != DM_ERR_OK) {
        lastBytes = bytes;
        lastProgress = now;
      }
      if (error != DM_ERR_OK) {
        out.error = error;
        ++out.errors;
        downloader->Pause(job);
        files.SetError(DM_ERR_OK);
        if (out.errors < maxErrors && !IsTransientError(error)) {
          downloader->AddToJob(job, files);
          downloader->StartDownload(job);
        }
        downloader->ResetError(job);
        downloader->Resume(job);
        if (out.errors >= maxErrors) return out;
      }
      if (now - lastProgress > testwait::kPatience) {
        ADD_FAILURE() << "gave up after " << testwait::kPatience.count() << " s without a byte or an error waiting for "
                      << "the job to complete (" << bytes << " bytes so far)";
        return out;
      }
      ::Sleep(10);
    }
  }

  // Adds and starts a one-file job and drives it.
  Outcome Fetch(const std::wstring& uri, const std::wstring& target, int maxErrors = 4, bool completeJob = true) {
    files = NewFiles(uri, target);
    downloader->AddToJob(kJob, *files);
    EXPECT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
    return Drive(kJob, *files, maxErrors, completeJob);
  }

  // Fetches `path` of the test server as `name` in the product folder,
  // expecting no error on the way; the file's bytes.
  std::string FetchWithoutErrors(const std::wstring& path, const std::wstring& name) {
    const Outcome out = Fetch(Url(path), folder.target(name));
    EXPECT_TRUE(out.complete);
    EXPECT_EQ(0, out.errors);
    return testutil::ReadFileBytes(folder.target(name));
  }

  // A new engine on the same folder takes up the job an earlier one left;
  // true when it completed.
  bool ResumeStoredJob() {
    Start();
    files = KnownFiles(kJob);
    EXPECT_EQ(1u, files->Files.size());
    EXPECT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
    return Drive(kJob, *files).complete;
  }

  // The job's record of its one file, as the engine holds it now.
  FileStatus RecordOf(const std::wstring& job) {
    StatusReport copy;
    downloader->GetFilesForJob(job, copy);
    EXPECT_EQ(1u, copy.Files.size());
    if (copy.Files.empty()) return FileStatus(L"", L"", L"", L"", 0, 0);
    FileStatus* file = copy.Files.begin()->second.get();
    Basalt::SharedGuard guard(file->lock);
    return FileStatus(*file);
  }

  Origin origin = Origin::kHttp;
  EngineFolder folder;
  TraceCapture trace{~static_cast<uint32_t>(TRACE_PERFORMANCE)};  // the per-read lines drown the rest
  std::unique_ptr<HTTPRangeDownloader> downloader;
  std::unique_ptr<StatusReport> files;
};

// The cases whose shape is the same whichever way the bytes come.
class DownloaderOverOrigins : public DownloaderTest, public testing::WithParamInterface<Origin> {
 protected:
  DownloaderOverOrigins() { origin = GetParam(); }
};

TEST_P(DownloaderOverOrigins, RangedDownloadArrivesByteIdentical) {
  Start();
  const uint64_t size = 5 * kMiB + 12345;
  const std::wstring path = GenPath(size, L"ranged.bin");
  const std::wstring target = folder.target(L"ranged.bin");
  files = NewFiles(Url(path), target);
  downloader->AddToJob(kJob, *files);
  ASSERT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
  EXPECT_TRUE(testutil::FileExists(folder.engine() + L"Job.run"));

  const Outcome out = Drive(kJob, *files);
  ASSERT_TRUE(out.complete);
  EXPECT_EQ(0, out.errors);
  const std::string data = testutil::ReadFileBytes(target);
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
  EXPECT_FALSE(testutil::FileExists(target + L".bak"));
  EXPECT_TRUE(folder.files(L"*.dat").empty());
  EXPECT_EQ(size, files->BytesTotal);
  EXPECT_EQ(size, files->BytesComplete);

  // The size request asked for the file from byte 0 and brought its first
  // piece; the other requests, made once the size was known, asked for the
  // rest, every byte exactly once, in fewer requests than there are ranges
  // (a worker streams on from one range into the next nobody has; ranges
  // this small are not cut).
  const size_t ranges = PlanRanges(size, SizeRequestHttpRangeThreadJob::kFirstPiece).ranges.size();
  ASSERT_GT(ranges, 5u);
  std::map<uint64_t, uint64_t> asked;  // first byte -> last byte
  size_t sizeRequests = 0;
  double sizeAsked = 0;
  double firstOther = 0;
  EXPECT_TRUE(WaitFor([&] {
    asked.clear();
    sizeRequests = 0;
    firstOther = 0;
    for (const auto& request : TestServer::Get().requests(path)) {
      unsigned long long first = 0, last = 0;
      if (request.range == "bytes=0-") {
        ++sizeRequests;
        sizeAsked = request.time;
      } else if (std::sscanf(request.range.c_str(), "bytes=%llu-%llu", &first, &last) == 2) {
        asked[first] = last;
        if (firstOther == 0 || request.time < firstOther) firstOther = request.time;
      }
    }
    if (asked.empty()) return false;
    uint64_t next = asked.begin()->first;
    for (const auto& piece : asked) {
      if (piece.first != next) return false;
      next = piece.second + 1;
    }
    return next == size;
  }, 5000)) << "waited for the requests' log to show the file asked for up to its end";
  EXPECT_EQ(1u, sizeRequests);
  EXPECT_GE(asked.begin()->first, SizeRequestHttpRangeThreadJob::kFirstPiece) << "the first piece was asked again";
  EXPECT_LT(asked.size(), ranges);
  EXPECT_GE(firstOther, sizeAsked) << "the other connections opened before the size was known";
}

class RefusedRangesTest : public DownloaderTest, public testing::WithParamInterface<const wchar_t*> {};

TEST_P(RefusedRangesTest, ServerWithoutRangesGivesAWholeFileDownload) {
  Start();
  const uint64_t size = 2000000;
  const std::wstring path = GenPath(size, L"whole.bin", GetParam());
  const std::wstring target = folder.target(L"whole.bin");
  const Outcome out = Fetch(TestServer::Get().url(path), target);
  ASSERT_TRUE(out.complete);
  const std::string data = testutil::ReadFileBytes(target);
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
  EXPECT_TRUE(trace.Has(L"SizeRequestHttpRangeThreadJob::InitializeWholeFile() - Due to RangeCheckError"));
  // The file came in one request without a range.
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& request : TestServer::Get().requests(path)) {
      if (request.method == "GET" && request.range.empty() && request.bytesSent == static_cast<int64_t>(size))
        return true;
    }
    return false;
  }, 5000));
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedRangesTest, testing::Values(L"ignorerange", L"norange206"));

// Whatever the server does on the way, short of an error, the file arrives
// byte-identical and the job completes without one.
class ServerFaultTest : public DownloaderTest, public testing::WithParamInterface<const wchar_t*> {};

TEST_P(ServerFaultTest, FileArrivesByteIdentical) {
  Start();
  const uint64_t size = 1500000;
  const std::string data = FetchWithoutErrors(GenPath(size, L"faulty.bin", GetParam()), L"faulty.bin");
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
}

INSTANTIATE_TEST_SUITE_P(Faults, ServerFaultTest,
                         testing::Values(L"dropfirst=1,drop=250000", L"dropfirst=1,drop=250000,reset",
                                         L"stall=0.2,stallat=100000", L"wait=0.2", L"redirect=302", L"chunked",
                                         L"nolength", L"noetag", L"ignoreifrange", L"rate=1500000",
                                         L"status=503,first=1", L"etag=v7"),
                         [](const testing::TestParamInfo<const wchar_t*>& info) {
                           std::string name;
                           for (const wchar_t* c = info.param; *c; ++c)
                             name += std::iswalnum(*c) ? static_cast<char>(*c) : '_';
                           return name;
                         });

// The size request's answer is the first range's too: whatever breaks it,
// before or in its body, the download goes on (a retry of the rest, with
// the usual back-off) and ends byte-identical, without an error reaching
// the manager. The server cuts each Range it is asked for once, so a cut
// is no shorter than the rest a retry asks for.
struct FirstAnswerFault {
  const char* name;
  const wchar_t* faults;
  uint64_t size;
  uint64_t givenTotal;  // the total the file comes with: 1 from the download manager
};

class FirstAnswerFaultTest : public DownloaderTest, public testing::WithParamInterface<FirstAnswerFault> {};

TEST_P(FirstAnswerFaultTest, DownloadGoesOnFromTheSizeRequest) {
  Start();
  const FirstAnswerFault& c = GetParam();
  const std::wstring path = GenPath(c.size, L"first.bin", c.faults);
  files = std::make_unique<StatusReport>();
  files->AddFile(std::make_unique<FileStatus>(Url(path), folder.target(L"first.bin"), L"", L"", c.givenTotal, 0));
  downloader->AddToJob(kJob, *files);
  ASSERT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
  const Outcome out = Drive(kJob, *files);
  ASSERT_TRUE(out.complete) << "the job did not complete";
  EXPECT_EQ(0, out.errors) << "last error " << out.error;
  const std::string data = testutil::ReadFileBytes(folder.target(L"first.bin"));
  ASSERT_EQ(c.size, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
  // The size was asked for with the file's first bytes, once.
  const auto requests = TestServer::Get().requests(path, 2);
  size_t sizeRequests = 0;
  for (const auto& request : requests) {
    EXPECT_NE("bytes=0-1", request.range) << "a two-byte size request";
    if (request.range == "bytes=0-") ++sizeRequests;
  }
  EXPECT_EQ(1u, sizeRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstAnswerFaultTest,
    testing::Values(
        // Unbroken, with the total the download manager gives a new file.
        FirstAnswerFault{"GivenTotalOfOne", L"", 300000, 1},
        // One range: the answer breaks in its body, right after its
        // headers, or with a reset; with a total of 0 or of 1.
        FirstAnswerFault{"SmallCutInBody", L"dropfirst=1,drop=200000", 300000, 0},
        FirstAnswerFault{"SmallCutInBodyGivenTotal", L"dropfirst=1,drop=200000", 300000, 1},
        FirstAnswerFault{"SmallCutAfterHeaders", L"dropfirst=1,drop=0", 300000, 1},
        FirstAnswerFault{"SmallReset", L"dropfirst=1,drop=200000,reset", 300000, 1},
        // Several ranges: the first piece breaks while the others are asked for.
        FirstAnswerFault{"LargeCutInBody", L"dropfirst=1,drop=700000", 3 * kMiB + 5, 1},
        FirstAnswerFault{"LargeCutAfterHeaders", L"dropfirst=1,drop=0", 3 * kMiB + 5, 1}),
    [](const testing::TestParamInfo<FirstAnswerFault>& info) { return std::string(info.param.name); });

TEST_F(DownloaderTest, DroppedConnectionsAreRetriedWithoutRefetching) {
  Start();
  const uint64_t size = 3000000;
  // The server counts requests by their Range header, so a retry is cut too
  // unless its rest is no longer than the cut.
  const uint64_t cut = 400000;
  const std::wstring path = GenPath(size, L"dropped.bin", L"dropfirst=1,drop=" + std::to_wstring(cut));
  const std::string data = FetchWithoutErrors(path, L"dropped.bin");
  ASSERT_EQ(size, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
  // Every range longer than `cut` (the first piece, on the size request,
  // among them) broke every `cut` bytes; each retry brought only the rest, and no byte came twice.
  size_t expected = 0;
  for (const auto& range : PlanRanges(size, SizeRequestHttpRangeThreadJob::kFirstPiece).ranges) {
    expected += static_cast<size_t>((range.second + cut - 1) / cut);
  }
  const auto requests = TestServer::Get().requests(path, expected);
  EXPECT_EQ(expected, requests.size());
  int64_t sent = 0;
  for (const auto& request : requests) sent += request.bytesSent;
  EXPECT_EQ(static_cast<int64_t>(size), sent);
}

// A file served from the server's folder, changed or not between two runs of
// the engine that share the engine folder.
class BetweenRunsTest : public DownloaderTest, public testing::WithParamInterface<bool> {};

TEST_P(BetweenRunsTest, ChangedFileIsFetchedAnewUnchangedIsNot) {
  const bool change = GetParam();
  const std::wstring name = Basalt::Utf8ToWide(testing::UnitTest::GetInstance()->current_test_info()->name());
  std::wstring fileName = L"between-" + name + L".bin";
  for (wchar_t& c : fileName)
    if (c == L'/') c = L'-';
  const std::string first = enginetest::GenBytes(0, 1500000);
  std::string second(1700000, '\0');
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  ASSERT_TRUE(testutil::WriteFileBytes(TestServer::Get().rootPath(fileName), first));
  const std::wstring path = Unique(L"/" + fileName);
  const std::wstring uri = TestServer::Get().url(path);
  const std::wstring target = folder.target(L"between.bin");

  Start();
  ASSERT_TRUE(Fetch(uri, target, 4, /*completeJob=*/false).complete);
  Stop();
  // The first run's requests, once the log shows every byte of the file sent.
  size_t requestsInFirstRun = 0;
  EXPECT_TRUE(WaitFor([&] {
    int64_t sent = 0;
    const auto logged = TestServer::Get().requests(path);
    for (const auto& request : logged) sent += request.bytesSent;
    requestsInFirstRun = logged.size();
    return sent >= static_cast<int64_t>(first.size());
  }, 5000)) << "waited for the first run's requests in the log";
  if (change) {
    ASSERT_TRUE(testutil::WriteFileBytes(TestServer::Get().rootPath(fileName), second));
  }

  ASSERT_TRUE(ResumeStoredJob());
  EXPECT_TRUE(testutil::ReadFileBytes(target) == (change ? second : first));

  // Unchanged: only the size was asked again. Changed: the data came again.
  const auto requests = TestServer::Get().requests(path);
  size_t dataRequests = 0;
  for (size_t i = requestsInFirstRun; i < requests.size(); ++i) {
    if (requests[i].range != "bytes=0-1") ++dataRequests;
  }
  if (change) {
    EXPECT_EQ(PlanRanges(second.size(), SizeRequestHttpRangeThreadJob::kFirstPiece).ranges.size(), dataRequests);
  } else {
    EXPECT_EQ(0u, dataRequests);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, BetweenRunsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Changed" : "Unchanged"; });

struct ErrorCase {
  const char* name;
  const wchar_t* url;  // a path on the test server, or a whole URL
  int32_t code;        // without the transient flag
};

class DownloaderErrorTest : public DownloaderTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(DownloaderErrorTest, ErrorReachesTheJobsReport) {
  Start();
  const std::wstring given = GetParam().url;
  const std::wstring uri = given[0] == L'/' ? TestServer::Get().url(Unique(given)) : given;
  const std::wstring target = folder.target(L"error.bin");
  const Outcome out = Fetch(uri, target, /*maxErrors=*/1);
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(GetParam().code, BaseErrorCode(out.error)) << std::hex << out.error;
  EXPECT_FALSE(testutil::FileExists(target));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloaderErrorTest,
    testing::Values(ErrorCase{"NotFound", L"/fault/status=404/gen/1000/e.bin", DM_ERR_NETWORK},
                    ErrorCase{"Unavailable", L"/fault/status=503/gen/1000/e.bin", DM_ERR_SERVER_NOT_AVAIL},
                    ErrorCase{"Unreachable", L"http://127.0.0.1:1/e.bin", DM_ERR_NETWORK},
                    ErrorCase{"EncodedBody", L"/fault/gzip/gen/300000/e.bin", DM_ERR_SERVER_NOT_AVAIL},
                    ErrorCase{"NoDiskSpace", L"/gen/1125899906842624/e.bin", DM_ERR_DISK_SPACE}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// An empty file is a download like any other: it arrives, empty, and the
// job completes.
TEST_F(DownloaderTest, EmptyFileArrivesEmpty) {
  Start();
  EXPECT_EQ("", FetchWithoutErrors(GenPath(0, L"empty.bin"), L"empty.bin"));
  EXPECT_TRUE(testutil::FileExists(folder.target(L"empty.bin")));
  EXPECT_EQ(0u, files->BytesTotal);
}

// The second version of a changing generated file: every byte inverted.
std::string SecondVersion(uint64_t size) {
  std::string data = enginetest::GenBytes(0, size);
  for (char& c : data) c = static_cast<char>(~c);
  return data;
}

// The file changes on the server, keeping its size, while its ranges arrive:
// the ranges asked for the old version (If-Range) get the whole new one, and
// the file is fetched again from the start; nothing of the two versions is
// stitched together.
TEST_F(DownloaderTest, FileChangingWhileItArrivesIsFetchedAgainWhole) {
  Start();
  const uint64_t size = 3000000;
  const std::wstring path = GenPath(size, L"changing.bin", L"changeafter=3");
  EXPECT_TRUE(FetchWithoutErrors(path, L"changing.bin") == SecondVersion(size)) << "stitched from two versions";
  EXPECT_TRUE(trace.Any(L"changed on the server; fetching it again"));
  bool askedForTheOldVersion = false;
  for (const auto& request : TestServer::Get().requests(path, 6))
    if (request.ifRange == "\"gen-3000000\"" && request.status == 200) askedForTheOldVersion = true;
  EXPECT_TRUE(askedForTheOldVersion);
}

// A download stopped half-way resumes in the next run only if the file on
// the server is still the version it began with, same size or not. The
// server holds the first range's answer midway (the other range arrives
// whole) while the engine shuts down.
TEST_F(DownloaderTest, FileChangedBetweenRunsKeepingItsSizeStartsAgain) {
  const std::wstring fileName = L"same-size-" + std::to_wstring(::GetTickCount()) + L".bin";
  const size_t size = 1500000;
  const std::string first = enginetest::GenBytes(0, size);
  std::string second(size, '\0');
  for (size_t i = 0; i < size; ++i) second[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  const std::wstring served = TestServer::Get().rootPath(fileName);
  ASSERT_TRUE(testutil::WriteFileBytes(served, first));
  const std::wstring hold = enginetest::NewHold();
  const std::wstring uri =
      TestServer::Get().url(Unique(L"/fault/stall=60,stallfrom=300000,hold=" + hold + L"/" + fileName));
  const std::wstring target = folder.target(L"same-size.bin");

  Start();
  files = NewFiles(uri, target);
  downloader->AddToJob(kJob, *files);
  ASSERT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
  ASSERT_TRUE(WaitFor([&] { return enginetest::HeldBy(hold) >= 1; }, "the server to hold an answer midway"));
  ASSERT_TRUE(WaitFor([&] { return RecordOf(kJob).BytesComplete >= 300000; }, "bytes of the first version stored"));
  Stop();
  enginetest::ReleaseHold(hold);
  // A different file of the same size, with a later time stamp, whatever the
  // grain of the file system's clock.
  FILETIME written{};
  {
    Basalt::ScopedFileHandle file(::CreateFileW(served.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    ASSERT_TRUE(::GetFileTime(file.get(), nullptr, nullptr, &written));
  }
  ASSERT_TRUE(testutil::WriteFileBytes(served, second));
  {
    Basalt::ScopedFileHandle file(::CreateFileW(served.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(file);
    ULARGE_INTEGER later{};
    later.LowPart = written.dwLowDateTime;
    later.HighPart = written.dwHighDateTime;
    later.QuadPart += 20000000ULL;  // two seconds, in 100 ns units
    written.dwLowDateTime = later.LowPart;
    written.dwHighDateTime = later.HighPart;
    ASSERT_TRUE(::SetFileTime(file.get(), nullptr, nullptr, &written));
  }

  ASSERT_TRUE(ResumeStoredJob());
  EXPECT_TRUE(testutil::ReadFileBytes(target) == second) << "stitched from two versions";
  EXPECT_TRUE(trace.Any(L"has changed on the server"));
}

// The state file follows the data as it arrives, not only when a range ends,
// and never claims a byte the storage file lacks: a process killed now
// resumes from about here. Every answer is held after its first 100000
// bytes, so no range can end while the test looks.
TEST_F(DownloaderTest, StateFileFollowsTheDataWhileItArrives) {
  Start();
  const uint64_t size = 2000000;
  const std::wstring target = folder.target(L"follow.bin");
  const std::wstring hold = enginetest::NewHold();
  files = NewFiles(TestServer::Get().url(GenPath(size, L"follow.bin", L"stall=60,stallat=100000,hold=" + hold)),
                   target);
  downloader->AddToJob(kJob, *files);
  ASSERT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
  StateFileReadOptions options;
  options.AllowedRoots = {folder.engine()};
  options.FileExists = [](const std::wstring&) { return true; };
  std::unique_ptr<FileStatus> state;
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::wstring> names = folder.files(L"*.dat");
    if (names.size() != 1) return false;
    const std::wstring path = folder.engine() + names[0];
    try {
      state = ParseStateFile(DecodeStateFileBytes(testutil::ReadFileBytes(path)), path, options);
    } catch (const StateFileError&) {
      return false;
    }
    return state->BytesComplete > 0;
  }, "the state file to count stored bytes"));
  EXPECT_EQ(0u, state->CompletedRanges) << "written before any range ended";
  // What the state file says is stored, is: each range from its start to
  // where the state file has it now.
  const std::string data = testutil::ReadFileBytes(target + L".bak");
  const RangePlan plan = PlanRanges(size, SizeRequestHttpRangeThreadJob::kFirstPiece);
  ASSERT_EQ(plan.ranges.size(), state->Ranges.size());
  uint64_t claimed = 0;
  for (size_t i = 0; i < plan.ranges.size(); ++i) {
    const uint64_t from = plan.ranges[i].first;
    const uint64_t to = state->Ranges[i].first;
    ASSERT_GE(to, from);
    claimed += to - from;
    EXPECT_EQ(-1, FirstWrongByte(reinterpret_cast<const uint8_t*>(data.data()) + from, from, to - from)) << i;
  }
  EXPECT_EQ(state->BytesComplete, claimed);
  enginetest::ReleaseHold(hold);
}

// A busy server is asked again after the wait it names, and the download
// goes on as if nothing happened.
TEST_F(DownloaderTest, BusyServerIsAskedAgainAfterTheWaitItNames) {
  Start();
  const uint64_t size = 700000;
  const std::wstring path = GenPath(size, L"busy.bin", L"status=503,retryafter=4,first=2");
  EXPECT_EQ(-1, FirstWrongByte(FetchWithoutErrors(path, L"busy.bin")));
  // Four seconds, in the shortened timing's units of 10 ms.
  EXPECT_EQ(2u, trace.Count(L"SizeRequestHttpRangeThreadJob::DoJob() - server busy (503), asking again in 40 ms"));
}

// A server that stays busy is given up only once the waits add up to the
// budget, and then as not available.
TEST_F(DownloaderTest, BusyServerIsGivenUpAfterItsBudget) {
  Start();
  const std::wstring target = folder.target(L"busy.bin");
  const Outcome out = Fetch(TestServer::Get().url(GenPath(700000, L"busy.bin", L"status=503")), target, 1);
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(DM_ERR_SERVER_NOT_AVAIL, BaseErrorCode(out.error));
  uint32_t waited = 0;
  int waits = 0;
  for (const std::wstring& line : trace.Messages()) {
    unsigned long ms = 0;
    if (std::swscanf(line.c_str(), L"SizeRequestHttpRangeThreadJob::DoJob() - server busy (503), asking again in %lu ms",
                     &ms) == 1) {
      waited += ms;
      ++waits;
    }
  }
  EXPECT_EQ(enginetest::FastTiming().busyBudgetMs, waited);
  EXPECT_GE(waits, 3) << "the waits grow: several, not one";
  EXPECT_FALSE(testutil::FileExists(target));
}

// Where the file goes is checked before anything is fetched.
TEST_F(DownloaderTest, MissingTargetFolderFailsBeforeAnyRequest) {
  Start();
  const std::wstring path = GenPath(700000, L"nowhere.bin");
  const Outcome out = Fetch(TestServer::Get().url(path), folder.engine() + L"no such folder\\nowhere.bin", 1);
  EXPECT_FALSE(out.complete);
  EXPECT_EQ(DM_ERR_STORAGE_FILE, out.error);
  EXPECT_TRUE(trace.Any(L"the target folder " + folder.engine() + L"no such folder does not exist"));
  EXPECT_TRUE(TestServer::Get().requests(path, 0).empty());
}

TEST_F(DownloaderTest, LeftoverHalfWrittenStateFilesAreRemovedAtStart) {
  const std::wstring leftover = folder.engine() + L"{5A9C}.dat.new";
  ASSERT_TRUE(testutil::WriteFileBytes(leftover, "Job\r\nhttp://127.0.0.1:1/a"));
  Start();
  EXPECT_FALSE(testutil::FileExists(leftover));
}

// The last ranges of a 5 GiB file, resumed from a state file: only what is
// missing is fetched, it arrives whole and at its place beyond 4 GiB, the
// idle workers share it, and memory does not grow with what is fetched.
TEST_F(DownloaderTest, LastRangesOfAFiveGiBFileWithMemoryBounded) {
  const uint64_t total = 5ull << 30;
  const uint64_t missing = 320ull << 20;
  const std::wstring target = folder.target(L"five.bin");
  const std::wstring path = GenPath(total, L"five.bin");
  const std::wstring uri = TestServer::Get().url(path);
  {
    Basalt::CFile storage;  // sparse: only what is written takes room
    ASSERT_TRUE(storage.Open(target + L".bak", Basalt::kFileWrite | Basalt::kFileCreate));
    ASSERT_TRUE(storage.SetLength(static_cast<int64_t>(total)));
  }
  FileStatus stored(uri, target, kJob, folder.engine() + L"{F1VE}.dat", total, total - missing);
  stored.Ranges = {{total, 0}, {total - missing, missing}};
  stored.AllRanges = 3;
  stored.CompletedRanges = 1;
  ASSERT_TRUE(testutil::WriteFileBytes(stored.StateFilePath, Basalt::WideToUtf8(stored.StateFileText())));

  // The working set, sampled while the data arrives: the process's peak may
  // stem from an earlier test.
  auto workingSet = [] {
    PROCESS_MEMORY_COUNTERS counters{};
    ::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters));
    return static_cast<double>(counters.WorkingSetSize) / 1048576.0;
  };
  const double before = workingSet();
  std::atomic<bool> done{false};
  std::atomic<int> peakKiB{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const int now = static_cast<int>(workingSet() * 1024);
      if (now > peakKiB.load()) peakKiB.store(now);
      ::Sleep(5);
    }
  });
  Start();
  files = KnownFiles(kJob);
  // No return between here and the join: the sampler would outlive the test.
  const int32_t started = downloader->StartDownload(kJob);
  const bool complete = started == DM_ERR_OK && Drive(kJob, *files).complete;
  done.store(true);
  sampler.join();
  ASSERT_EQ(DM_ERR_OK, started);
  ASSERT_TRUE(complete);

  Basalt::CFile result;
  ASSERT_TRUE(result.Open(target, Basalt::kFileRead));
  EXPECT_EQ(static_cast<int64_t>(total), result.Length());
  std::string piece(1 << 20, '\0');
  ASSERT_TRUE(result.Seek(static_cast<int64_t>(total - missing)));
  for (uint64_t at = total - missing; at < total; at += piece.size()) {
    ASSERT_EQ(static_cast<int64_t>(piece.size()), result.Read(&piece[0], static_cast<uint32_t>(piece.size())));
    ASSERT_EQ(-1, FirstWrongByte(reinterpret_cast<const uint8_t*>(piece.data()), at, piece.size())) << "at " << at;
  }
  ASSERT_TRUE(result.Seek(0));
  ASSERT_EQ(static_cast<int64_t>(piece.size()), result.Read(&piece[0], static_cast<uint32_t>(piece.size())));
  EXPECT_EQ(std::string(piece.size(), '\0'), piece) << "what was stored is not fetched again";

  const auto requests = TestServer::Get().requests(path, 2);
  int64_t sent = 0;
  size_t dataRequests = 0;
  for (const auto& request : requests) {
    if (request.range == "bytes=0-1") continue;
    sent += request.bytesSent;
    ++dataRequests;
  }
  EXPECT_GE(dataRequests, 5u) << "the idle workers took parts of the range";
  EXPECT_GE(sent, static_cast<int64_t>(missing));
  const double grownMiB = peakKiB.load() / 1024.0 - before;
  EXPECT_LT(grownMiB, 32.0) << "the working set grew by " << grownMiB << " MiB for " << (missing >> 20) << " MiB";
  std::printf("  (working set %.1f MiB before, at most %.1f MiB while fetching)\n", before, peakKiB.load() / 1024.0);
}

TEST_F(DownloaderTest, RunMarkerExistsWhileTheJobRuns) {
  Start();
  const std::wstring marker = folder.engine() + L"Other.run";
  // Made even for a job the engine does not know.
  EXPECT_EQ(DM_ERR_JOB_NOT_FOUND, downloader->StartDownload(L"Other"));
  EXPECT_TRUE(testutil::FileExists(marker));
  downloader->Pause(L"Other");
  EXPECT_FALSE(testutil::FileExists(marker));
  downloader->Resume(L"Other");
  EXPECT_TRUE(testutil::FileExists(marker));
  Stop();
  EXPECT_FALSE(testutil::FileExists(marker));
}

TEST_F(DownloaderTest, LeftoverRunMarkerKeepsTheJobsProgress) {
  Start();
  ASSERT_TRUE(Fetch(TestServer::Get().url(GenPath(700000, L"marker.bin")), folder.target(L"marker.bin"), 4,
                    /*completeJob=*/false)
                  .complete);
  Stop();
  ASSERT_EQ(1u, folder.files(L"*.dat").size());
  // As a killed process leaves it.
  ASSERT_TRUE(testutil::WriteFileBytes(folder.engine() + L"Job.run", ""));

  Start();
  EXPECT_EQ(1u, folder.files(L"*.dat").size());
  StatusReport report;
  downloader->GetFilesForJob(kJob, report);
  EXPECT_EQ(1u, report.Files.size());
  EXPECT_TRUE(trace.Has(L"HTTPRangeDownloader::Deserialize() - Last run of job Job did not finish; resuming"));
}

// A state file as the engine writes it.
std::string StateFileText(const std::wstring& job, const std::wstring& uri, const std::wstring& target,
                          uint64_t total) {
  return Basalt::WideToUtf8(job + L"\r\n" + uri + L"\r\n" + target + L"\r\n") + std::to_string(total) + "\r\n0\r\n1\r\n0\r\n" +
         std::to_string(total) + "\r\n0\r\n1\r\n";
}

TEST_F(DownloaderTest, LoadingKeepsGoodStateFilesAndDropsTheRest) {
  const std::wstring uri = L"http://127.0.0.1:1/a.bin";
  const std::wstring target = folder.target(L"a.bin");
  ASSERT_TRUE(testutil::WriteFileBytes(target + L".bak", std::string(1000, '\0')));
  const std::wstring e = folder.engine();
  // Two for the same file: only one may count.
  ASSERT_TRUE(testutil::WriteFileBytes(e + L"{1}.dat", StateFileText(kJob, uri, target, 1000)));
  ASSERT_TRUE(testutil::WriteFileBytes(e + L"{2}.dat", StateFileText(kJob, uri, target, 1000)));
  // Cut short, and one naming a file outside the engine's folders.
  ASSERT_TRUE(testutil::WriteFileBytes(e + L"{3}.dat", "Job\r\nhttp://127.0.0.1:1/b.bin\r\n"));
  ASSERT_TRUE(testutil::WriteFileBytes(e + L"{4}.dat", StateFileText(kJob, L"http://127.0.0.1:1/c.bin",
                                                                     L"C:\\windows\\c.bin", 1000)));
  Start();

  StatusReport report;
  downloader->GetFilesForJob(kJob, report);
  ASSERT_EQ(1u, report.Files.size());
  EXPECT_EQ(1000u, report.BytesTotal);
  EXPECT_TRUE(trace.Has(L"Status Report already contains this File:  " + uri));
  EXPECT_FALSE(testutil::FileExists(e + L"{3}.dat"));
  EXPECT_FALSE(testutil::FileExists(e + L"{4}.dat"));
  EXPECT_TRUE(trace.Has(L"Error Deserializing storage file for http://127.0.0.1:1/b.bin - delete stored file"));
}

// A state file planted in the shared engine folder names a target through a
// link to another user's folder: neither at the load, nor when the job is
// removed or completed, nor at the clean-up does anything outside change.
// The link is there before the start, or is put in place of a real folder
// once the record has loaded (the load's check then cannot see it).
TEST_F(DownloaderTest, StateFilesNamingATargetThroughALinkTouchNothingOutside) {
  if (!testutil::CanMakeUnixLinks()) GTEST_SKIP() << "links are made from the Linux side, under Wine only";
  for (const bool linkAfterLoad : {false, true}) {
    SCOPED_TRACE(linkAfterLoad ? "link put in place after the load" : "link there before the start");
    testutil::TempFolder victimFolder;
    const std::wstring outside = victimFolder.path();
    ASSERT_TRUE(testutil::WriteFileBytes(outside + L"\\setup.exe", "another user's program"));
    ASSERT_TRUE(testutil::WriteFileBytes(outside + L"\\setup.exe.bak", std::string(1000, 'x')));
    const std::wstring linked = folder.target(linkAfterLoad ? L"late" : L"early");
    const std::wstring target = linked + L"\\setup.exe";
    if (linkAfterLoad) {
      ASSERT_TRUE(::CreateDirectoryW(linked.c_str(), nullptr));
      ASSERT_TRUE(testutil::WriteFileBytes(target + L".bak", std::string(1000, 'x')));
    } else {
      ASSERT_TRUE(testutil::MakeUnixLink(linked, outside));
    }
    const std::wstring uri = L"http://127.0.0.1:1/setup.exe";
    ASSERT_TRUE(testutil::WriteFileBytes(folder.engine() + L"{5}.dat", StateFileText(kJob, uri, target, 1000)));
    Start();
    StatusReport loaded;
    downloader->GetFilesForJob(kJob, loaded);
    if (linkAfterLoad) {
      ASSERT_EQ(1u, loaded.Files.size()) << "a real folder at the load";
      testutil::RemoveTree(linked);
      ASSERT_TRUE(testutil::MakeUnixLink(linked, outside));
      downloader->RemoveFromJob(kJob, loaded);
      EXPECT_TRUE(trace.Any(L"PathGuard - refusing to delete")) << "the target and storage through the link";
    } else {
      EXPECT_TRUE(loaded.Files.empty()) << "dropped at the load";
      EXPECT_FALSE(testutil::FileExists(folder.engine() + L"{5}.dat"));
      EXPECT_TRUE(trace.Any(L"its target leads out of the folder"));
    }
    Stop();
    EXPECT_EQ(testutil::ReadFileBytes(outside + L"\\setup.exe"), "another user's program");
    EXPECT_EQ(testutil::ReadFileBytes(outside + L"\\setup.exe.bak"), std::string(1000, 'x'));
    ASSERT_TRUE(testutil::RemoveUnixLink(linked));
    RetryFile(folder.engine() + L"{5}.dat").Delete();
  }
}

// A finished file that cannot be moved into place (a folder stands there, or
// a program holds the target without delete sharing) fails the completion
// and keeps its data and state file; the next run completes from them
// without fetching anything again.
TEST_F(DownloaderTest, FailedMoveIntoPlaceKeepsTheDataForTheNextRun) {
  const struct {
    const char* what;
    bool folderInThePlace;
  } cases[] = {{"a folder in the target's place", true}, {"a target held open", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = c.folderInThePlace ? L"blocked.bin" : L"held.bin";
    const std::wstring path = GenPath(300000, name);
    const std::wstring target = folder.target(name);
    Start();
    ASSERT_TRUE(Fetch(TestServer::Get().url(path), target, 4, /*completeJob=*/false).complete);
    Basalt::ScopedFileHandle held;
    if (c.folderInThePlace) {
      ASSERT_TRUE(::CreateDirectoryW(target.c_str(), nullptr));
    } else {
      ASSERT_TRUE(testutil::WriteFileBytes(target, "old"));
      held.reset(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(held.valid());
    }
    EXPECT_EQ(DM_ERR_STORAGE_FILE, downloader->CompleteDownload(kJob));
    EXPECT_TRUE(testutil::FileExists(target + L".bak"));
    EXPECT_EQ(1u, folder.files(L"*.dat").size()) << "the state file stays";
    Stop();
    held.reset();
    if (c.folderInThePlace) {
      ASSERT_TRUE(::RemoveDirectoryW(target.c_str()));
    }

    const size_t requestsBefore = TestServer::Get().requests(path).size();
    ASSERT_TRUE(ResumeStoredJob());
    EXPECT_EQ(-1, FirstWrongByte(testutil::ReadFileBytes(target)));
    EXPECT_FALSE(testutil::FileExists(target + L".bak"));
    EXPECT_TRUE(folder.files(L"*.dat").empty());
    // At most the size check that tells the file unchanged; no data again.
    const std::vector<enginetest::LoggedRequest> seen = TestServer::Get().requests(path);
    for (size_t i = requestsBefore; i < seen.size(); ++i) EXPECT_LE(seen[i].bytesSent, 2) << seen[i].range;
    downloader->EndDownload(kJob);
    Stop();
  }
}

// The proxy's user name and password, set as the proxy dialog sets them,
// reach the proxy but never the log, which every user can read.
TEST_F(DownloaderTest, ProxyCredentialsNeverReachTheLog) {
  const std::wstring user = TestServer::Get().proxyUser();
  const std::wstring password = TestServer::Get().proxyPass();
  ASSERT_FALSE(user.empty());
  ASSERT_FALSE(password.empty());
  const ProxySettings::Data before = ProxySettings::Global().Copy();
  Start();
  // The test server is its own proxy; "localhost" keeps WinHTTP from
  // bypassing it for 127.0.0.1.
  downloader->SetProxyData(L"localhost", TestServer::Get().portText(), user, password, true);
  const std::wstring path = GenPath(200000, L"proxied.bin");
  const std::string bytes = FetchWithoutErrors(path, L"proxied.bin");
  ProxySettings::Global().Set(before);
  EXPECT_EQ(-1, FirstWrongByte(bytes));
  bool proxied = false;
  for (const auto& request : TestServer::Get().requests(path)) proxied = proxied || request.proxied;
  EXPECT_TRUE(proxied) << "the download went through the proxy";
  EXPECT_TRUE(trace.Any(L"HTTPRangeDownloader::SetProxyData"));
  for (const std::wstring& line : trace.Messages()) {
    EXPECT_EQ(std::wstring::npos, line.find(user)) << line;
    EXPECT_EQ(std::wstring::npos, line.find(password)) << line;
  }
}

TEST_F(DownloaderTest, UnusableFolderFallsBackToTheTemporaryFolder) {
  HTTPRangeDownloader::Options options;
  options.folder = folder.engine() + L"missing\\deeper";  // its parent does not exist
  options.timing = enginetest::FastTiming();
  HTTPRangeDownloader fallback(options);
  EXPECT_TRUE(fallback.UsesTemporaryFolder());
  EXPECT_EQ(Basalt::SystemInfo().TempFolder() + L"\\", fallback.Folder());
  EXPECT_TRUE(trace.Has(L"Failed to create temporary folder " + options.folder + L"\\"));
}

TEST_F(DownloaderTest, UnknownJobLeavesTheReportAlone) {
  Start();
  StatusReport report;
  report.BytesTotal = 77;
  report.Error = DM_ERR_STORAGE_FILE;
  int32_t error = 0;
  EXPECT_EQ(0, downloader->GetPercentComplete(L"Nobody", report, error));
  EXPECT_EQ(77u, report.BytesTotal);
  EXPECT_EQ(DM_ERR_STORAGE_FILE, report.Error);
  EXPECT_TRUE(trace.Has(L"HTTPRangeDownloader::GetPercentComplete(): 0% - End"));
}

TEST_P(DownloaderOverOrigins, PauseResumeCompleteEndAndRemove) {
  Start();
  const std::wstring target = folder.target(L"life.bin");
  // Caught running: the server holds the answer that reaches byte 1000000
  // until the pause has landed.
  const std::wstring hold = enginetest::NewHold();
  files = NewFiles(Url(GenPath(1500000, L"life.bin", L"stall=60,stallfrom=1000000,hold=" + hold)), target);
  downloader->AddToJob(kJob, *files);
  ASSERT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
  const testing::AssertionResult held =
      WaitFor([&] { return enginetest::HeldBy(hold) >= 1; }, "the server to hold an answer");
  if (held) downloader->Pause(kJob);
  enginetest::ReleaseHold(hold);
  ASSERT_TRUE(held);
  EXPECT_EQ(FileStatus::PausedGetRanges, RecordOf(kJob).State);
  // Not finished: nothing is put in place.
  downloader->CompleteDownload(kJob);
  EXPECT_FALSE(testutil::FileExists(target));
  EXPECT_TRUE(testutil::FileExists(target + L".bak"));
  downloader->Resume(kJob);

  ASSERT_TRUE(Drive(kJob, *files, 4, /*completeJob=*/false).complete);
  EXPECT_EQ(FileStatus::Done, RecordOf(kJob).State);
  downloader->Pause(kJob);
  EXPECT_EQ(FileStatus::PausedDone, RecordOf(kJob).State);
  downloader->Resume(kJob);
  EXPECT_EQ(FileStatus::Done, RecordOf(kJob).State);

  // Removing the file deletes what it left on disk.
  downloader->RemoveFromJob(kJob, *files);
  EXPECT_FALSE(testutil::FileExists(target + L".bak"));
  EXPECT_TRUE(folder.files(L"*.dat").empty());
  StatusReport left;
  downloader->GetFilesForJob(kJob, left);
  EXPECT_TRUE(left.Files.empty());
  EXPECT_EQ(0u, left.BytesTotal);

  // Ending the job forgets it.
  EXPECT_EQ(DM_ERR_OK, downloader->EndDownload(kJob));
  int32_t error = 0;
  StatusReport after;
  EXPECT_EQ(0, downloader->GetPercentComplete(kJob, after, error));
  EXPECT_EQ(DM_ERR_JOB_NOT_FOUND, downloader->StartDownload(kJob));
}

// --- A server that stops sending ----------------------------------------------

// Every answer that reaches byte kStallAt of the file stops there until the
// test lets it go, or for 20 s: the worker fetching that part waits in a
// read WinHTTP would hold for its 30 s receive time-out. A stop that waited
// for the read would return only once the server had let the answer go. The line is not fast: no read
// asks for more than has arrived, so every byte before the stall is the
// client's to hand on.
class StalledReadTest : public DownloaderTest {
 protected:
  static constexpr uint64_t kSize = 3 * kMiB;
  static constexpr uint64_t kStallAt = 1000000;

  void TearDown() override {
    if (!hold.empty()) enginetest::ReleaseHold(hold);
    DownloaderTest::TearDown();
  }

  // Starts the job on a file whose answers stop at kStallAt, and waits until
  // the server holds one there and the bytes before the place are stored:
  // handed on while the read waits, not only when it ends.
  void StartStalled(const std::wstring& faults) {
    Start();
    hold = enginetest::NewHold();
    path = GenPath(kSize, L"stalled.bin", faults + L",hold=" + hold);
    target = folder.target(L"stalled.bin");
    files = NewFiles(Url(path), target);
    downloader->AddToJob(kJob, *files);
    ASSERT_EQ(DM_ERR_OK, downloader->StartDownload(kJob));
    ASSERT_TRUE(WaitFor([&] { return enginetest::HeldBy(hold) >= 1; }, "the server to hold an answer"));
  }
  void StartStalledRanges() {
    StartStalled(L"rate=2000000,stall=20,stallfrom=" + std::to_wstring(kStallAt));
    ASSERT_TRUE(WaitFor([&] { return RangeStartsAt(RecordOf(kJob), kStallAt); },
                        "the bytes before the stall to be handed on while the read waits"));
  }

  // Some range of `record` still lacks bytes from `offset` on.
  static bool RangeStartsAt(const FileStatus& record, uint64_t offset) {
    for (const FileStatus::Range& range : record.Ranges) {
      if (range.first == offset && range.second != 0) return true;
    }
    return false;
  }
  // The file's record as its state file has it.
  std::unique_ptr<FileStatus> StateFileRecord() {
    const std::vector<std::wstring> names = folder.files(L"*.dat");
    if (names.size() != 1) {
      ADD_FAILURE() << names.size() << " state files";
      return nullptr;
    }
    StateFileReadOptions read;
    read.AllowedRoots = {folder.engine()};
    read.FileExists = [](const std::wstring& p) { return testutil::FileExists(p); };
    return LoadStateFile(folder.engine() + names.front(), read);
  }
  // Every byte `record` claims is stored is in the storage file as sent.
  void ExpectStoredBytesAreTheFiles(const FileStatus& record) {
    const std::string stored = testutil::ReadFileBytes(target + L".bak");
    ASSERT_EQ(kSize, stored.size());
    std::vector<bool> missing(kSize, false);
    for (size_t i = 0; i < record.Ranges.size(); ++i) {
      if (record.CompletedRanges & (1u << i)) continue;
      const FileStatus::Range& range = record.Ranges[i];
      for (uint64_t at = range.first; at < range.first + range.second; ++at) missing[at] = true;
    }
    uint64_t claimed = 0;
    for (uint64_t at = 0; at < kSize; ++at) {
      if (missing[at]) continue;
      ++claimed;
      if (static_cast<uint8_t>(stored[at]) != testutil::GenByte(at)) {
        ADD_FAILURE() << "byte " << at << " is claimed stored but is not the file's";
        return;
      }
    }
    EXPECT_EQ(record.DurableBytesComplete(), claimed);
  }

  // Every job given up (Pause gives up any that waits past its grace) has
  // seen its wait end: its worker is back in the pool or, let go at a
  // shutdown, has ended.
  bool EveryGivenUpJobUnwound() const {
    size_t givenUp = 0, unwound = 0;
    for (const std::wstring& m : trace.Messages()) {
      if (m.find(L"::Abandon - ") != std::wstring::npos) ++givenUp;
      if (m == L"RangePool - the worker of a given-up job is back" ||
          m == L"RangePool - a worker let go at shutdown has ended") {
        ++unwound;
      }
    }
    return givenUp != 0 && unwound == givenUp;
  }

  std::wstring hold;
  std::wstring path;
  std::wstring target;
};

TEST_F(StalledReadTest, PauseReturnsWhileTheServerStillHoldsTheReadAndTheFileResumes) {
  StartStalledRanges();
  downloader->Pause(kJob);
  EXPECT_GE(enginetest::HeldBy(hold), 1) << "the pause waited for the server";

  // What arrived is stored, and the record and its state file say so; the
  // given-up job holds its range no longer.
  const FileStatus paused = RecordOf(kJob);
  EXPECT_EQ(FileStatus::PausedGetRanges, paused.State);
  EXPECT_EQ(0u, paused.PendingRanges);
  EXPECT_TRUE(RangeStartsAt(paused, kStallAt));
  ExpectStoredBytesAreTheFiles(paused);
  const std::unique_ptr<FileStatus> saved = StateFileRecord();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(RangeStartsAt(*saved, kStallAt));
  ExpectStoredBytesAreTheFiles(*saved);

  // The answer goes on once released; the given-up worker takes none of it.
  const std::string before = testutil::ReadFileBytes(target + L".bak");
  enginetest::ReleaseHold(hold);
  ASSERT_TRUE(WaitFor([&] { return EveryGivenUpJobUnwound(); }, "the given-up job to unwind"));
  EXPECT_TRUE(testutil::ReadFileBytes(target + L".bak") == before) << "written to after the pause returned";

  downloader->Resume(kJob);
  ASSERT_TRUE(Drive(kJob, *files).complete);
  const std::string data = testutil::ReadFileBytes(target);
  ASSERT_EQ(kSize, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
}

class StalledReadOverOrigins : public StalledReadTest, public testing::WithParamInterface<Origin> {
 protected:
  StalledReadOverOrigins() { origin = GetParam(); }
};

TEST_P(StalledReadOverOrigins, ShutdownReturnsWhileTheServerStillHoldsTheReadAndTheNextRunResumes) {
  StartStalledRanges();
  Stop();
  EXPECT_GE(enginetest::HeldBy(hold), 1) << "the shutdown waited for the server";
  const std::unique_ptr<FileStatus> saved = StateFileRecord();
  ASSERT_TRUE(saved);
  EXPECT_TRUE(RangeStartsAt(*saved, kStallAt));
  ExpectStoredBytesAreTheFiles(*saved);

  // The worker let go takes nothing of the answer once it goes on.
  const std::string storedBefore = testutil::ReadFileBytes(target + L".bak");
  const std::string stateBefore = testutil::ReadFileBytes(folder.engine() + folder.files(L"*.dat").front());
  enginetest::ReleaseHold(hold);
  ASSERT_TRUE(WaitFor([&] { return EveryGivenUpJobUnwound(); }, "the given-up job to unwind"));
  EXPECT_TRUE(testutil::ReadFileBytes(target + L".bak") == storedBefore) << "written to after the shutdown";
  EXPECT_TRUE(testutil::ReadFileBytes(folder.engine() + folder.files(L"*.dat").front()) == stateBefore);

  ASSERT_TRUE(ResumeStoredJob());
  const std::string data = testutil::ReadFileBytes(target);
  ASSERT_EQ(kSize, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
}

TEST_F(StalledReadTest, ShutdownWhileTheSizeRequestWaitsForItsAnswer) {
  // No status line comes: the size job waits for the answer's head.
  StartStalled(L"wait=20");
  Stop();
  EXPECT_GE(enginetest::HeldBy(hold), 1) << "the shutdown waited for the server";
  // Nothing was sized, so nothing was stored: the next run starts afresh.
  EXPECT_TRUE(folder.files(L"*.dat").empty());
  enginetest::ReleaseHold(hold);
  Start();
  const std::string data = FetchWithoutErrors(path, L"stalled.bin");
  ASSERT_EQ(kSize, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
}

// A whole-file download (the server refuses ranges), of known length or not,
// paused while the server holds it midway: nothing counts as received, the
// partial file is gone, and the resumed download asks for the whole file
// again.
class PausedWholeFileTest : public StalledReadTest, public testing::WithParamInterface<const wchar_t*> {};

TEST_P(PausedWholeFileTest, StartsAgainFromNothing) {
  StartStalled(std::wstring(L"rate=2000000,ignorerange,stall=60,stallat=300000") + GetParam());
  ASSERT_TRUE(WaitFor([&] { return RecordOf(kJob).BytesComplete == 300000; },
                      "the bytes before the stall to be handed on while the read waits"));
  downloader->Pause(kJob);
  EXPECT_GE(enginetest::HeldBy(hold), 1) << "the pause waited for the server";
  const FileStatus paused = RecordOf(kJob);
  EXPECT_EQ(FileStatus::PausedSizeCheck, paused.State);
  EXPECT_EQ(0u, paused.BytesComplete);
  EXPECT_FALSE(testutil::FileExists(target + L".bak"));
  EXPECT_FALSE(testutil::FileExists(folder.engine() + L"Job.run"));

  enginetest::ReleaseHold(hold);
  ASSERT_TRUE(WaitFor([&] { return EveryGivenUpJobUnwound(); }, "the given-up job to unwind"));
  downloader->Resume(kJob);
  ASSERT_TRUE(Drive(kJob, *files).complete);
  const std::string data = testutil::ReadFileBytes(target);
  ASSERT_EQ(kSize, data.size());
  EXPECT_EQ(-1, FirstWrongByte(data));
  // Two whole-file requests: the first broken off, the second sent it all.
  // The server logs an answer once it has ended: the broken one may come last.
  std::vector<enginetest::LoggedRequest> whole;
  EXPECT_TRUE(WaitFor([&] {
    whole.clear();
    for (const auto& request : TestServer::Get().requests(path)) {
      if (request.method == "GET" && request.range.empty()) whole.push_back(request);
    }
    return whole.size() >= 2;
  }, "both whole-file answers to be logged"));
  ASSERT_EQ(2u, whole.size());
  EXPECT_TRUE(whole[0].dropped);
  EXPECT_EQ(static_cast<int64_t>(kSize), whole[1].bytesSent);
}

INSTANTIATE_TEST_SUITE_P(Lengths, PausedWholeFileTest, testing::Values(L"", L",nolength"),
                         [](const testing::TestParamInfo<const wchar_t*>& info) {
                           return info.param[0] ? "LengthUnknown" : "LengthKnown";
                         });

INSTANTIATE_TEST_SUITE_P(Origins, DownloaderOverOrigins, testing::Values(Origin::kHttp, Origin::kHttps), OriginName);
INSTANTIATE_TEST_SUITE_P(Origins, StalledReadOverOrigins, testing::Values(Origin::kHttp, Origin::kHttps), OriginName);

}  // namespace
