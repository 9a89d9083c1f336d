// The Windows tests' view of the real servers ctest starts around them
// (tests/realservers): nginx with TLS (DS_TLS_SERVER_DIR) and squid
// (DS_PROXY_SERVER_DIR).
#pragma once
#include <cstdint>
#include <string>

namespace testutil {

// nginx on 127.0.0.1, one port per certificate case ("valid", "expired",
// "wronghost", "selfsigned", "downgrade"). Every case but "downgrade" passes
// requests on to the test server (so its paths and faults work over HTTPS);
// "/files/NAME" is the test server's served file NAME, sent by nginx itself.
class TlsServer {
 public:
  static TlsServer& Get();
  bool ready() const { return valid_ != 0; }
  // "https://localhost:PORT" + path: the name, because Wine sends an IP
  // literal as the TLS server name and nginx refuses that hello.
  std::wstring url(const std::wstring& certificateCase, const std::wstring& path) const;
  uint16_t port(const std::wstring& certificateCase) const;

 private:
  TlsServer();
  std::wstring dir_;
  uint16_t valid_ = 0;
};

// squid on 127.0.0.1: the "open" port lets every request through, the "auth"
// port wants Basic credentials (user(), password()). Both reach only
// 127.0.0.1.
class ProxyServer {
 public:
  static ProxyServer& Get();
  bool ready() const { return open_ != 0 && auth_ != 0; }
  uint16_t openPort() const { return open_; }
  uint16_t authPort() const { return auth_; }
  // A proxy that is down: nothing listens on this port until OpenGate, then
  // it is the open port's squid (through a relay) for the rest of the run.
  uint16_t gatePort() const { return gate_; }
  bool OpenGate() const;
  const std::wstring& user() const { return user_; }
  const std::wstring& password() const { return password_; }
  // squid's access log: one line per request it handled.
  std::string accessLog() const;

 private:
  ProxyServer();
  std::wstring dir_;
  uint16_t open_ = 0, auth_ = 0, gate_ = 0;
  std::wstring user_, password_;
};

}  // namespace testutil
