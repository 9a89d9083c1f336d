// The stand-ins that the installer workflow's tests rely on: the test
// installer does what a product installer is told and every copy of it still
// runs (so only a signature check tells them apart); the test server serves
// it and keeps the pings it gets.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/win.h"
#include "httpclient/httpclient.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"
#include "tests/testinstaller/testinstaller.h"

namespace {

using testinstaller::kRunKeyPath;

// A copy of a test installer in a folder of its own, where it leaves its record.
class InstallerCopy {
 public:
  explicit InstallerCopy(const std::wstring& artifact) : exe_(folder_.file(testinstaller::kFileName)) {
    ok_ = ::CopyFileW(testartifacts::Path(artifact).c_str(), exe_.c_str(), FALSE) != 0;
  }
  bool ok() const { return ok_; }
  // Starts it with `arguments` and waits for it; its exit code.
  int Run(const std::wstring& arguments) const { return testutil::RunProcess(CommandLine(arguments)); }
  std::wstring CommandLine(const std::wstring& arguments) const {
    return L"\"" + exe_ + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
  }
  std::string Record() const { return testutil::ReadFileBytes(exe_ + testinstaller::kRecordSuffix); }

 private:
  testutil::TempFolder folder_;
  std::wstring exe_;
  bool ok_ = false;
};

// Run-key values made for one test and removed again, whatever it did. They
// name this test program, a file that exists: an entry naming a missing
// program is stale, and any stub starting beside these tests removes it.
class RunValues {
 public:
  explicit RunValues(std::initializer_list<std::wstring> names) : names_(names) {
    const std::wstring command = L"\"" + Basalt::Application().Path() + L"\" -min";
    for (const std::wstring& name : names_) registry_.WriteString(kRunKeyPath, name, command, true);
  }
  ~RunValues() {
    for (const std::wstring& name : names_) registry_.DeleteValue(kRunKeyPath, name);
  }
  bool Exists(const std::wstring& name) const { return registry_.ValueExists(kRunKeyPath, name); }

 private:
  Basalt::Registry registry_{HKEY_CURRENT_USER};
  std::vector<std::wstring> names_;
};

TEST(TestInstaller, RecordsItsCommandLineAndRemovesTheNamedRunValue) {
  const std::wstring run = std::to_wstring(::GetCurrentProcessId());
  const std::wstring spaced = L"DS Test Product " + run;
  const std::wstring plain = L"DS-Test-" + run;
  struct Case {
    std::wstring arguments;
    bool spacedRemoved, plainRemoved;
  };
  const Case cases[] = {
      {L"/S /REMOVERUNKEY=\"" + spaced + L"\"", true, false},
      {L"/removerunkey=" + plain, false, true},
      {L"/REMOVERUNKEY=\"" + plain + L"\" /REMOVERUNKEY=\"" + spaced + L"\"", true, true},
      {L"", false, false},
      {L"/REMOVERUNKEY=\"\"", false, false},
      {L"/REMOVERUNKEY=\"DS Test Product\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(c.arguments));
    RunValues values{spaced, plain};
    ASSERT_TRUE(values.Exists(spaced) && values.Exists(plain));
    InstallerCopy installer(L"TestInstaller.exe");
    ASSERT_TRUE(installer.ok());
    EXPECT_EQ(installer.Run(c.arguments), 0);
    EXPECT_EQ(installer.Record(), Basalt::WideToUtf8(installer.CommandLine(c.arguments)) + "\n");
    EXPECT_EQ(values.Exists(spaced), !c.spacedRemoved);
    EXPECT_EQ(values.Exists(plain), !c.plainRemoved);
  }
}

TEST(TestInstaller, EachStartAddsALine) {
  InstallerCopy installer(L"TestInstaller.exe");
  ASSERT_TRUE(installer.ok());
  EXPECT_EQ(installer.Run(L"/first"), 0);
  EXPECT_EQ(installer.Run(L"/second"), 0);
  EXPECT_EQ(installer.Record(), Basalt::WideToUtf8(installer.CommandLine(L"/first") + L"\n" +
                                                   installer.CommandLine(L"/second") + L"\n"));
}

// Unchecked, the changed and the unsigned copies run like the signed one, so
// a test that sees one of them refused has seen the signature check at work.
TEST(TestInstaller, EveryCopyRuns) {
  for (const wchar_t* name : {L"TestInstaller.exe", L"TestInstaller-unsigned.exe", L"TestInstaller-tampered.exe"}) {
    SCOPED_TRACE(testing::Message() << Basalt::WideToUtf8(name));
    InstallerCopy installer(name);
    ASSERT_TRUE(installer.ok());
    EXPECT_EQ(installer.Run(L"/copy"), 0);
    EXPECT_EQ(installer.Record(), Basalt::WideToUtf8(installer.CommandLine(L"/copy")) + "\n");
  }
}

TEST(TestServerForInstaller, ServesAPublishedProgramWhole) {
  const testutil::TestServer& server = testutil::TestServer::Get();
  ASSERT_TRUE(server.ready());
  const std::wstring name = L"served-" + std::to_wstring(::GetCurrentProcessId()) + L"-TestInstaller.exe";
  const std::wstring source = testartifacts::Path(L"TestInstaller.exe");
  ASSERT_TRUE(server.Publish(source, name));
  const std::wstring path = testutil::Unique(L"/" + name);
  HttpClient client;
  ASSERT_EQ(client.SetUrl(server.url(path)), 0);
  EXPECT_EQ(client.Get(testutil::ReadFileBytes(source).size()), 0);  // reads the whole answer
  const std::vector<testutil::LoggedRequest> requests = server.requests(path);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].status, 200);
  EXPECT_FALSE(requests[0].dropped);
  EXPECT_EQ(requests[0].bytesSent, static_cast<int64_t>(testutil::ReadFileBytes(source).size()));
}

TEST(TestServerForInstaller, KeepsThePingParametersOfEachBase) {
  const testutil::TestServer& server = testutil::TestServer::Get();
  ASSERT_TRUE(server.ready());
  const std::wstring base = testutil::Unique(L"/ping");
  // A base that extends this one: its pings are not this base's.
  const std::wstring longer = base + L"2";
  for (const std::wstring& url : {base + L"&module=9100&status=1&os=6.1.7601.1.0.0&empty=",
                                  longer + L"&module=9100&status=2", base + L"&status=3"}) {
    HttpClient client;
    ASSERT_EQ(client.SetUrl(server.url(url)), 0);
    EXPECT_EQ(client.Ping(), 0);
  }
  const std::vector<testutil::LoggedPing> pings = server.pings(base, 2);
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0].path, "/ping");
  using Params = std::vector<std::pair<std::string, std::string>>;
  const std::string t = Basalt::WideToUtf8(base.substr(base.find(L"?t=") + 3));
  EXPECT_EQ(pings[0].params,
            (Params{{"t", t}, {"module", "9100"}, {"status", "1"}, {"os", "6.1.7601.1.0.0"}, {"empty", ""}}));
  EXPECT_TRUE(pings[0].has("empty"));
  EXPECT_FALSE(pings[0].has("missing"));
  EXPECT_EQ(pings[1].param("status"), "3");
  EXPECT_EQ(server.pings(longer).size(), 1u);
}

}  // namespace
