// The ping that ends a download carries what the download took: the stamped
// program fetches its installer from the test server and launches it, and
// the closing ping ("3") names the bytes, the times, the speed, the
// connections and the retries of that download, after the usual values.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/strings.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;

TEST(PingTimings, ClosingPingCarriesTheDownloadsFigures) {
  StubProduct product;
  const std::wstring path = product.Serve(testartifacts::Path(testinstaller::kFileName), testinstaller::kFileName);
  // The first answer (the size request, which brings the first bytes)
  // breaks off once: the download goes on with a retry of the rest. The
  // server cuts each Range it is asked for once, so the cut is longer than
  // the rest, which is asked for in one retry.
  const std::wstring served = L"/fault/dropfirst=1,drop=250000" + path;
  product.manifest().installerUrl = product.Url(served);
  const std::wstring problem = product.Stamp();
  ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
  ASSERT_TRUE(product.Start(L""));
  const int exitCode = product.WaitForExit();
  EXPECT_EQ(exitCode, 1);
  if (exitCode == StubProduct::kStillRunning) {
    // What the program asked for, and what it shows, for a run that never ended.
    for (const auto& request : product.Requests(served, 0))
      ADD_FAILURE() << request.method << " " << request.range << " status " << request.status << " sent "
                    << request.bytesSent << (request.dropped ? " dropped" : "");
    if (HWND box = product.MessageBox()) {
      wchar_t text[512] = {};
      ::GetDlgItemTextW(box, 0xFFFF, text, 511);
      ADD_FAILURE() << "box: " << WideToUtf8(text);
    }
    product.Kill();
  }

  const std::vector<testutil::LoggedPing> pings = product.Pings(3);
  ASSERT_EQ(pings.size(), 3u);
  const testutil::LoggedPing& closing = pings[2];
  ASSERT_EQ(closing.param("status"), "3");
  // The usual values stay, in their places.
  EXPECT_EQ(closing.param("version"), WideToUtf8(product.manifest().revision));
  EXPECT_EQ(closing.param("partnerid"), "100");
  EXPECT_FALSE(pings[0].has("dl_ms")) << "only the closing ping carries the download";

  const uint64_t size = testutil::ReadFileBytes(testartifacts::Path(testinstaller::kFileName)).size();
  auto number = [&](const char* name) {
    EXPECT_TRUE(closing.has(name)) << name;
    return std::atoll(closing.param(name).c_str());
  };
  EXPECT_EQ(number("dl_bytes"), static_cast<long long>(size));
  const long long ms = number("dl_ms");
  const long long first = number("dl_first_ms");
  EXPECT_GE(first, 0) << "the first byte was seen";
  EXPECT_LE(first, ms) << "the first byte came within the download";
  EXPECT_EQ(number("dl_speed"), ms > 0 ? static_cast<long long>(size) * 1000 / ms : static_cast<long long>(size));
  EXPECT_GE(number("dl_conns"), 1);
  EXPECT_LE(number("dl_conns"), 5);
  EXPECT_GE(number("dl_retries"), 1) << "the broken first answer was asked again";
  EXPECT_EQ(number("dl_busy"), 0);
  EXPECT_EQ(number("dl_resume"), 0);
  EXPECT_EQ(number("dl_error"), 0);
}

}  // namespace
}  // namespace e2e
