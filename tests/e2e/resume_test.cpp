// A download killed in the middle (a crash, a power cut) and finished by the
// next start, the one the logon entry makes: the bytes the killed run had
// stored are not fetched again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "records/filestatus.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/e2e/tracelog_win.h"
#include "tests/support/realservers_win.h"
#include "tests/testinstaller/testinstaller.h"
#include "ui/res/resource.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;

// Seconds since 1970 on the machine's clock, as the test server logs a
// request's arrival.
double UnixNow() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return static_cast<double>(ticks - 116444736000000000ull) / 1e7;
}

// The kilobytes done that the main dialog's progress line shows ("done/total
// KB"); -1 before it shows one.
int64_t KilobytesShown(const std::wstring& status) {
  static const std::wregex line(L"(\\d+)/(\\d+) KB");
  std::wsmatch match;
  return std::regex_search(status, match, line) ? std::stoll(match[1].str()) : -1;
}

// What the state file of the product's download says is stored.
uint64_t StoredBytes(const StubProduct& product) {
  const std::vector<std::wstring> files = product.StateFiles();
  EXPECT_EQ(files.size(), 1u) << "one state file for the one file downloaded";
  if (files.size() != 1) return 0;
  StateFileReadOptions options;
  options.AllowedRoots = {product.destPath()};
  options.FileExists = [](const std::wstring&) { return true; };
  try {
    return ParseStateFile(DecodeStateFileBytes(testutil::ReadFileBytes(files[0])), files[0], options)->BytesComplete;
  } catch (const StateFileError& e) {
    ADD_FAILURE() << "the state file does not read: " << WideToUtf8(e.GetMessage());
    return 0;
  }
}

void Figure(const std::string& text) { std::printf("[ figures  ] %s\n", text.c_str()); }

// The installer over http, or over https from nginx in front of the same
// server (its held and paced answers pass through).
class KilledDownload : public testing::TestWithParam<bool> {};

TEST_P(KilledDownload, TheLogonStartFinishesItWithoutFetchingStoredBytesAgain) {
  const bool secure = GetParam();
  if (secure) ASSERT_TRUE(testutil::TlsServer::Get().ready()) << "nginx is not running: run this exe through ctest";
  StubProduct product;
  // A signed installer of a few MiB, sent at a known pace, every answer that
  // reaches three quarters of it from before held there: the first run
  // stands still short of the end until it is killed; the hold is released
  // before the next start.
  const std::wstring artifact = testutil::BuildRoot() + L"\\tests\\e2e\\artifacts\\BigTestInstaller.exe";
  const std::string installer = testutil::ReadFileBytes(artifact);
  ASSERT_GT(installer.size(), 4u << 20) << WideToUtf8(artifact);
  const uint64_t size = installer.size();
  const uint64_t heldAt = size / 4 * 3 / 1024 * 1024;
  constexpr uint64_t kRate = 1000000;  // bytes per second on each connection
  const std::wstring hold = product.HoldName(L"download");
  const std::wstring path = Basalt::FormatW(L"/fault/rate=%I64u,stall=600,stallfrom=%I64u,hold=%s", kRate, heldAt,
                                            hold.c_str()) +
                            product.Serve(artifact, testinstaller::kFileName);
  product.manifest().installerUrl = product.Url(path, secure);
  const std::wstring problem = product.Stamp();
  ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
  // The runs' trace, shown when the first run never reaches the hold.
  const testutil::TempFolder logs;
  const TraceLogFile log(logs.file(L"trace.txt"));
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE(product.Start());

  HWND dialog = product.WaitForWindow([&] { return product.MarkedMainWindow(); });
  ASSERT_TRUE(dialog) << "no main dialog was made";
  // Killed once the download stands still at the held byte: everything else
  // has arrived, and nothing is on its way.
  int64_t shown = -1;
  std::wstring said;
  DWORD changed = ::GetTickCount();
  ASSERT_TRUE(StubProduct::WaitUntil([&] {
    said = ControlText(dialog, IDC_STATUS);
    const int64_t now = KilobytesShown(said);
    if (now != shown) changed = ::GetTickCount();
    shown = now;
    return shown >= static_cast<int64_t>(heldAt / 1024) && ::GetTickCount() - changed >= 1500;
  })) << "the download stopped at " << shown << " KB, short of the held " << heldAt / 1024 << " KB; the dialog said \""
         << WideToUtf8(said) << "\"; the server had " << product.Requests(path, 0).size() << " requests for the file; the trace ends:\n"
         << LastLines(log.Text(), 60);
  product.Kill();
  const double killedAt = UnixNow();

  // The killed run left its logon entry and its state.
  const std::wstring logon = product.RunKeyCommand();
  ASSERT_EQ(logon, L"\"" + product.DesktopCopy() + L"\" -min");
  const uint64_t stored = StoredBytes(product);
  EXPECT_GT(stored, 0u);
  product.ReleaseHold(hold);

  // The logon start: the program's desktop copy, minimised.
  ASSERT_TRUE(product.StartCommand(logon));
  EXPECT_EQ(product.WaitForExit(), 1);
  const std::wstring installed = product.destPath() + testinstaller::kFileName;
  EXPECT_EQ(StubProduct::AwaitInstallerRecord(installed).size(), 1u) << "the installer ran once";
  EXPECT_TRUE(testutil::ReadFileBytes(installed) == installer) << "the installer is the one served, byte for byte";
  EXPECT_TRUE(StubProduct::WaitUntil([&] { return !product.HasRunKeyEntry(); }))
      << "the installer removes the logon entry";
  EXPECT_TRUE(product.StateFiles().empty()) << "a finished download leaves no state";

  // The bytes the runs received, the two-byte size requests aside: after
  // the kill exactly what the killed run had not stored, and in all the file
  // once more the bytes that had arrived but were not yet in the state file.
  // At the kill only the held answer was open, so those are that answer's
  // bytes since the file's last checkpoint: at most one checkpoint's worth
  // (the state file is rewritten after that many bytes, and whenever a range
  // ends), plus what one connection delivers at the set pace in the shortest
  // time between checkpoints (50 ms): 50 KB, allowed as 64 KiB.
  int64_t all = 0, afterKill = 0;
  for (const testutil::LoggedRequest& request : product.Requests(path, 2)) {
    if (request.range == "bytes=0-1") continue;
    int64_t received = request.bytesSent;
    if (request.time > killedAt) {
      afterKill += received;
    } else {
      // Released after the kill, the held answer went on into a connection
      // nobody read: the killed run had its bytes up to the held one.
      unsigned long long first = 0, last = 0;
      const int read = std::sscanf(request.range.c_str(), "bytes=%llu-%llu", &first, &last);
      if (read >= 1 && first < heldAt && (read == 1 || last >= heldAt)) {
        received = std::min<int64_t>(received, static_cast<int64_t>(heldAt - first));
      }
    }
    all += received;
  }
  EXPECT_LE(stored, static_cast<uint64_t>(all - afterKill)) << "stored no more than had arrived";
  EXPECT_EQ(afterKill, static_cast<int64_t>(size - stored)) << "no stored byte is fetched again";
  const uint64_t allowance = CheckpointBytes(size) + (64u << 10);
  EXPECT_LE(all, static_cast<int64_t>(size + allowance));
  Figure(Basalt::WideToUtf8(Basalt::FormatW(
      L"killed at %I64d KB shown of %I64u bytes with %I64u stored; the logon start fetched %I64d; served in all "
      L"%I64d (%I64d over the size, allowed %I64u)",
      shown, size, stored, afterKill, all, all - static_cast<int64_t>(size), allowance)));
  EXPECT_EQ(product.PingStates(5), (std::vector<std::string>{"0", "1", "0", "1", "3"}));
  const std::vector<testutil::LoggedPing> pings = product.Pings(5);
  ASSERT_EQ(pings.size(), 5u);
  EXPECT_EQ(pings[4].param("dl_resume"), "1") << "the logon start took up the stored bytes";
}

INSTANTIATE_TEST_SUITE_P(Origins, KilledDownload, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

}  // namespace
}  // namespace e2e
