/*
 * Checks that the Windows factory function builds an HTTPRangeDownloader whose SetProxyData writes
 * the global ProxySettings. The test saves those settings first and restores them at the end, so
 * later tests see them unchanged.
 */
#include <gtest/gtest.h>

#include <memory>

#include "engine/httprangedownloader.h"
#include "httpclient/proxysettings.h"

Downloader* CreateHttpRangeDownloader();

namespace {

TEST(DownloaderFactoryWinTest, BackEndIsTheRangeDownloaderAndTakesTheProxy) {
  std::unique_ptr<Downloader> downloader(CreateHttpRangeDownloader());
  ASSERT_NE(nullptr, dynamic_cast<HTTPRangeDownloader*>(downloader.get()));

  const ProxySettings::Data before = ProxySettings::Global().Copy();
  downloader->SetProxyData(L"proxy.local", L"3128", L"me", L"secret", true);
  const ProxySettings::Data now = ProxySettings::Global().Copy();
  EXPECT_TRUE(now.useProxy);
  EXPECT_EQ(L"proxy.local", now.address);
  EXPECT_EQ(L"3128", now.port);
  EXPECT_EQ(L"me", now.user);
  EXPECT_EQ(L"secret", now.password);
  ProxySettings::Global().Set(before);
}

}  // namespace
