#include "httpclient/proxysettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/testwait.h"

namespace {

ProxySettings::Data Proxy(bool use, const wchar_t* address, const wchar_t* port, const wchar_t* user,
                          const wchar_t* password) {
  ProxySettings::Data d;
  d.useProxy = use;
  d.address = address;
  d.port = port;
  d.user = user;
  d.password = password;
  return d;
}

TEST(ProxySettings, CopyCarriesStringsOnlyWhenTheProxyIsOn) {
  ProxySettings settings;
  ProxySettings::Data none = settings.Copy();
  EXPECT_FALSE(none.useProxy);
  EXPECT_TRUE(none.address.empty() && none.port.empty() && none.user.empty() && none.password.empty());

  settings.Set(Proxy(true, L"proxy.local", L"3128", L"ann", L"pw"));
  ProxySettings::Data on = settings.Copy();
  EXPECT_TRUE(on.useProxy);
  EXPECT_EQ(on.address, L"proxy.local");
  EXPECT_EQ(on.port, L"3128");
  EXPECT_EQ(on.user, L"ann");
  EXPECT_EQ(on.password, L"pw");
  EXPECT_EQ(on.ProxyString(), L"proxy.local:3128");

  // Turned off with the old strings still entered: a job must not see them.
  settings.Set(Proxy(false, L"proxy.local", L"3128", L"ann", L"pw"));
  ProxySettings::Data off = settings.Copy();
  EXPECT_FALSE(off.useProxy);
  EXPECT_TRUE(off.address.empty() && off.port.empty() && off.user.empty() && off.password.empty());
  EXPECT_EQ(off.ProxyString(), L":");  // callers form the string whether or not the flag is set
}

// What one part of the program sets, every other part (another thread
// among them) reads; a record of its own is not it.
TEST(ProxySettings, GlobalIsOneRecord) {
  const ProxySettings::Data before = ProxySettings::Global().Copy();
  ProxySettings::Global().Set(Proxy(true, L"global.local", L"8080", L"gus", L"pw"));
  ProxySettings::Data seen;
  testwait::Thread reader([&seen] { seen = ProxySettings::Global().Copy(); });
  reader.join("another thread's read of the global record");
  const ProxySettings other;
  const ProxySettings::Data otherData = other.Copy();
  ProxySettings::Global().Set(before);
  EXPECT_TRUE(seen.useProxy);
  EXPECT_EQ(seen.address, L"global.local");
  EXPECT_EQ(seen.port, L"8080");
  EXPECT_EQ(seen.user, L"gus");
  EXPECT_EQ(seen.password, L"pw");
  EXPECT_FALSE(otherData.useProxy) << "a new record starts empty, apart from the global one";
}

// Readers racing a writer only ever see one whole setting or the other,
// never the address of one with the credentials of the other.
TEST(ProxySettings, ReadersNeverSeeHalfAChange) {
  ProxySettings settings;
  const ProxySettings::Data a = Proxy(true, L"a.example", L"1111", L"user-a", L"pass-a");
  const ProxySettings::Data b = Proxy(true, L"b.example", L"2222", L"user-b", L"pass-b");
  settings.Set(a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const ProxySettings::Data d = settings.Copy();
        const bool isA = d.address == a.address && d.port == a.port && d.user == a.user && d.password == a.password;
        const bool isB = d.address == b.address && d.port == b.port && d.user == b.user && d.password == b.password;
        if (!isA && !isB) torn.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) settings.Set(i % 2 ? a : b);
  stop.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
