/*
 * Checks the factory's static table through a FakeDownloader that appends each call it receives,
 * and its own destruction, to a vector owned by the test. Each test puts a fake into entry 0 with
 * ReplaceForTesting, drives the factory and compares the recorded call sequence. The table is
 * process-wide, so each test ends with Uninitialize, which leaves entry 0 null.
 */
#include "downloadmanager/downloaderfactory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/downloader.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

// Records what the factory asks of its back end.
class FakeDownloader : public Downloader {
 public:
  // `initializes` is what Initialize returns; `calls` must outlive the fake, since the destructor
  // still writes to it.
  explicit FakeDownloader(bool initializes, std::vector<std::wstring>* calls) : initializes_(initializes), calls_(calls) {}
  ~FakeDownloader() override { calls_->push_back(L"destroyed"); }

  bool Initialize(uint32_t model) override {
    calls_->push_back(L"Initialize " + std::to_wstring(model));
    return initializes_;
  }
  bool Uninitialize() override {
    calls_->push_back(L"Uninitialize");
    return true;
  }
  void SetProxyData(const std::wstring& address, const std::wstring& port, const std::wstring& user,
                    const std::wstring& password, bool useProxy) override {
    calls_->push_back(L"SetProxyData " + address + L" " + port + L" " + user + L" " + password + L" " +
                      (useProxy ? L"on" : L"off"));
  }
  // The factory calls none of the download operations, so they return fixed values.
  int32_t StartDownload(const std::wstring&) override { return 0; }
  int32_t EndDownload(const std::wstring&) override { return 0; }
  int32_t CompleteDownload(const std::wstring&) override { return 0; }
  int32_t QueryJob(const std::wstring&) override { return 0; }
  int32_t GetPercentComplete(const std::wstring&, StatusReport&, int32_t&) override { return 0; }
  void GetFilesForJob(const std::wstring&, StatusReport&) override {}
  void AddToJob(const std::wstring&, const StatusReport&) override {}
  void RemoveFromJob(const std::wstring&, const StatusReport&) override {}
  void UpdateExpectedSizes(const std::wstring&, const StatusReport&) override {}

 private:
  bool initializes_;
  std::vector<std::wstring>* calls_;
};

TEST(DownloaderFactoryTest, ProxyBeforeInitializeThenLifecycle) {
  std::vector<std::wstring> calls;
  // Whatever entry 0 held before is deleted without being uninitialised.
  DownloaderFactory::ReplaceForTesting(0, new FakeDownloader(true, &calls));
  // Collects the trace lines written from here on; they are checked after Uninitialize.
  TraceCapture trace;

  // Proxy data reaches the back end even before Initialize and does not mark it initialised.
  DownloaderFactory::SetProxyData(L"proxy.local", L"8080", L"user", L"pw", true);
  EXPECT_FALSE(DownloaderFactory::IsInitialized(0));
  DownloaderFactory::Initialize(2);
  EXPECT_TRUE(DownloaderFactory::IsInitialized(0));
  EXPECT_NE(nullptr, DownloaderFactory::GetDownloader(0));
  // Index 1 equals kCount, so it is out of range.
  EXPECT_EQ(nullptr, DownloaderFactory::GetDownloader(1));
  DownloaderFactory::Uninitialize();

  // Uninitialize calls the back end's Uninitialize before deleting it, so "destroyed" comes last.
  EXPECT_EQ((std::vector<std::wstring>{L"SetProxyData proxy.local 8080 user pw on", L"Initialize 2", L"Uninitialize",
                                       L"destroyed"}),
            calls);
  EXPECT_EQ(nullptr, DownloaderFactory::GetDownloader(0));
  EXPECT_FALSE(DownloaderFactory::IsInitialized(0));
  for (const wchar_t* line : {L"DownloaderFactory::Initialize(2)", L"DownloaderFactory::Initialize() - End",
                              L"DownloaderFactory::SetProxyData()", L"DownloaderFactory::SetProxyData() - End",
                              L"DownloaderFactory::Uninitialize()", L"DownloaderFactory::Uninitialize() - End"}) {
    EXPECT_TRUE(trace.Has(line)) << line;
  }
  // With the table empty every operation is harmless.
  DownloaderFactory::SetProxyData(L"", L"", L"", L"", false);
  // Entry 0 is null now, so these calls reach no back end and leave the table as it is.
  DownloaderFactory::Initialize(0);
  DownloaderFactory::Uninitialize();
}

// A false Initialize leaves the back end in the table, still uninitialised, and Uninitialize still
// stops and deletes it.
TEST(DownloaderFactoryTest, FailedInitializeKeepsTheEntry) {
  std::vector<std::wstring> calls;
  DownloaderFactory::ReplaceForTesting(0, new FakeDownloader(false, &calls));
  DownloaderFactory::Initialize(0);
  EXPECT_FALSE(DownloaderFactory::IsInitialized(0));
  EXPECT_NE(nullptr, DownloaderFactory::GetDownloader(0));
  DownloaderFactory::Uninitialize();
  EXPECT_EQ((std::vector<std::wstring>{L"Initialize 0", L"Uninitialize", L"destroyed"}), calls);
}

}  // namespace
