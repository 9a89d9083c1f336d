/*
 * Reads what the TLS and proxy server fixtures leave in their folders: a ports file of
 * whitespace-separated name and port pairs and, for the proxy, a credentials file with the user
 * and then the password. Each class is a singleton built on first Get, which reads its folder in
 * the constructor; TlsServer::port rereads the ports file on every call. OpenGate writes a marker
 * file that the relay watches, then polls the gate port until a connection succeeds.
 */
#include <winsock2.h>

#include "tests/support/realservers_win.h"

#include <cstdlib>
#include <sstream>

#include "foundation/strings.h"
#include "tests/support/testserver_win.h"
#include "tests/support/testutil_win.h"

namespace testutil {

namespace {

// The port named `name` in a "name port" list; 0 when it is not there.
uint16_t PortIn(const std::string& list, const std::string& name) {
  std::istringstream lines(list);
  std::string key;
  long port = 0;
  // Reads pairs until extraction fails, so a malformed entry ends the scan; e.g. "valid
  // 8443\nexpired 8444" with name "expired" gives 8444, and the first matching name wins.
  while (lines >> key >> port) {
    if (key == name) return static_cast<uint16_t>(port);
  }
  return 0;
}

}  // namespace

TlsServer& TlsServer::Get() {
  static TlsServer server;
  return server;
}

TlsServer::TlsServer() : dir_(EnvVar(L"DS_TLS_SERVER_DIR")) {
  // Only the "valid" port is cached, and it alone decides ready().
  if (!dir_.empty()) valid_ = PortIn(ReadFileBytes(dir_ + L"\\ports"), "valid");
}

uint16_t TlsServer::port(const std::wstring& certificateCase) const {
  return dir_.empty() ? 0 : PortIn(ReadFileBytes(dir_ + L"\\ports"), Basalt::WideToUtf8(certificateCase));
}

std::wstring TlsServer::url(const std::wstring& certificateCase, const std::wstring& path) const {
  return L"https://localhost:" + std::to_wstring(port(certificateCase)) + path;
}

ProxyServer& ProxyServer::Get() {
  static ProxyServer server;
  return server;
}

ProxyServer::ProxyServer() : dir_(EnvVar(L"DS_PROXY_SERVER_DIR")) {
  if (dir_.empty()) return;
  const std::string ports = ReadFileBytes(dir_ + L"\\ports");
  open_ = PortIn(ports, "open");
  auth_ = PortIn(ports, "auth");
  gate_ = PortIn(ports, "gate");
  std::istringstream credentials(ReadFileBytes(dir_ + L"\\credentials"));
  std::string user, password;
  credentials >> user >> password;
  user_ = Basalt::Utf8ToWide(user);
  password_ = Basalt::Utf8ToWide(password);
}

bool ProxyServer::OpenGate() const {
  if (!WriteFileBytes(dir_ + L"\\gate.open", "open\n")) return false;
  // WSAStartup runs once per process, on the first call, and its outcome is kept for every later
  // call.
  static const bool sockets = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!sockets) return false;
  // The relay notices the file on its next look: the gate counts as open
  // once its port takes a connection, so a retry right after finds it up.
  for (int attempt = 0; attempt < 200; ++attempt) {
    const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = ::htons(gate_);
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // Each attempt uses a fresh socket that is closed right away; a failed connect means the relay
    // is not listening yet.
    const bool up = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::closesocket(probe);
    if (up) return true;
    ::Sleep(50);
  }
  return false;  // not listening after 10 s
}

std::string ProxyServer::accessLog() const { return ReadFileBytes(dir_ + L"\\access.log"); }

}  // namespace testutil
