// The Windows tests' view of the local HTTP test server (tests/httpserver),
// which ctest starts as a fixture and names through DS_HTTP_SERVER_DIR: its
// address, its request log and the content of its generated files.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

// An environment variable, or empty.
std::wstring EnvVar(const wchar_t* name);

// One line of the server's JSON request log; the fields the tests read.
struct LoggedRequest {
  std::string method, path, range, ifRange, acceptEncoding, cacheControl, proxyAuthorization, userAgent;
  int clientPort = 0;  // requests over one kept-alive connection share it
  double time = 0;     // when the request arrived, in seconds since 1970
  bool proxied = false;
  bool dropped = false;
  int status = -1;
  int64_t bytesSent = -1;
};

// One status ping the server kept (a request for /ping or below): its path
// and its query parameters in the order sent, as sent (not percent-decoded;
// the stub sends its values unencoded).
struct LoggedPing {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;
  // The first value of `name`, or empty.
  std::string param(const std::string& name) const;
  bool has(const std::string& name) const;
};

class TestServer {
 public:
  static TestServer& Get();
  bool ready() const { return port_ != 0; }
  const std::wstring& dir() const { return dir_; }
  uint16_t port() const { return port_; }
  std::wstring portText() const { return std::to_wstring(port_); }
  std::wstring url(const std::wstring& path) const { return L"http://127.0.0.1:" + portText() + path; }
  // A file in the served folder, by its name there.
  std::wstring rootPath(const std::wstring& name) const { return dir_ + L"\\root\\" + name; }
  std::wstring proxyUser() const { return EnvVar(L"DS_HTTP_PROXY_USER"); }
  std::wstring proxyPass() const { return EnvVar(L"DS_HTTP_PROXY_PASS"); }

  // Every logged request whose path (with query) is `path`. The server logs a
  // request once its answer is out, which may be just after the client
  // returned: waits up to 5 s for `atLeast` entries.
  std::vector<LoggedRequest> requests(const std::wstring& path, size_t atLeast = 1) const;

  // Every ping sent to `base` (a path under /ping with a query, such as
  // Unique(L"/ping") gives) with parameters appended to it, in arrival
  // order. The server keeps a ping on arrival; waits up to 5 s for
  // `atLeast` of them.
  std::vector<LoggedPing> pings(const std::wstring& base, size_t atLeast = 1) const;

  // Copies `file` into the served folder as `name`; false on failure.
  bool Publish(const std::wstring& file, const std::wstring& name) const;

 private:
  TestServer();
  std::wstring dir_;
  uint16_t port_ = 0;
};

// A path unique to the test run, the running test and the call, so the
// server's log entries and first/dropfirst counters belong to one test.
std::wstring Unique(const std::wstring& path);

// Byte i of every generated file (see tests/httpserver/README.md).
inline uint8_t GenByte(uint64_t i) {
  return static_cast<uint8_t>((i * 31 + (i >> 13) + (i >> 21) + (i >> 29)) & 0xFF);
}
std::string GenBytes(uint64_t offset, uint64_t size);
// The offset of the first byte of `data` (which starts at `offset`) that is
// not the generated content, or -1.
int64_t FirstWrongByte(const uint8_t* data, uint64_t offset, uint64_t size);
int64_t FirstWrongByte(const std::string& data, uint64_t offset = 0);

}  // namespace testutil
