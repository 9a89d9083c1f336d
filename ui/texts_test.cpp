#include "ui/texts.h"

#include <gtest/gtest.h>

namespace ui {
namespace {

TEST(FillPlaceholders, FillsInOrder) {
  EXPECT_EQ(FillPlaceholders(L"This will install %s %s on your computer.", {L"Sample", L"3.0"}),
            L"This will install Sample 3.0 on your computer.");
  EXPECT_EQ(FillPlaceholders(L"Welcome to the %s Setup Wizard", {L"Sample"}), L"Welcome to the Sample Setup Wizard");
  // Missing values, and formats a translation must not be able to use.
  EXPECT_EQ(FillPlaceholders(L"%s and %s", {L"one"}), L"one and ");
  EXPECT_EQ(FillPlaceholders(L"100% %d %n %", {L"x"}), L"100% %d %n %");
  EXPECT_EQ(FillPlaceholders(L"", {L"x"}), L"");
}

TEST(FillEveryPlaceholder, EveryOneTakesTheValue) {
  EXPECT_EQ(FillEveryPlaceholder(L"%s failed. Run %s again.", L"Sample"), L"Sample failed. Run Sample again.");
  EXPECT_EQ(FillEveryPlaceholder(L"100% %d %", L"x"), L"100% %d %");
  EXPECT_EQ(FillEveryPlaceholder(L"%s", L"%s"), L"%s") << "a value is not read again";
}

struct ProxyCase {
  const wchar_t* value;
  const wchar_t* address;
  const wchar_t* port;
};

TEST(SplitProxyServer, Cases) {
  const ProxyCase cases[] = {
      {L"proxy.example:3128", L"proxy.example", L"3128"},
      {L"", L"", L"8080"},
      {L"proxy.example", L"", L"8080"},
      {L"10.0.0.1:80:90", L"10.0.0.1", L"80:90"},
      {L":8000", L"", L"8000"},
      {L"http=web:81;https=secure:443", L"web", L"81"},
      {L"https=secure:443;ftp=files:21", L"secure", L"443"},
      {L"HTTP=web:81", L"web", L"81"},
      {L"http://proxy:8888", L"proxy", L"8888"},
      {L"http=http://proxy:8888", L"proxy", L"8888"},
  };
  for (const ProxyCase& c : cases) {
    const ProxyAddress split = SplitProxyServer(c.value);
    EXPECT_EQ(split.address, c.address) << c.value;
    EXPECT_EQ(split.port, c.port) << c.value;
  }
}

struct RetryCase {
  const char* name;
  bool useProxy;
  const wchar_t* address;
  const wchar_t* port;
  const wchar_t* user;
  const wchar_t* password;
  bool canRetry;
};

TEST(CanRetry, Cases) {
  const RetryCase cases[] = {
      {"no proxy, empty fields", false, L"", L"", L"", L"", true},
      {"no proxy, password alone", false, L"", L"", L"", L"secret", true},
      {"proxy without address", true, L"", L"8080", L"", L"", false},
      {"proxy without port", true, L"proxy", L"", L"", L"", false},
      {"address and port", true, L"proxy", L"8080", L"", L"", true},
      {"password without user", true, L"proxy", L"8080", L"", L"secret", false},
      {"user and password", true, L"proxy", L"8080", L"me", L"secret", true},
      {"user without password", true, L"proxy", L"8080", L"me", L"", true},
      {"port 0", true, L"proxy", L"0", L"", L"", false},
      {"port 65535", true, L"proxy", L"65535", L"", L"", true},
      {"port 65536", true, L"proxy", L"65536", L"", L"", false},
      {"port with letters", true, L"proxy", L"80a", L"", L"", false},
      {"port too long", true, L"proxy", L"000080", L"", L"", false},
  };
  for (const RetryCase& c : cases) {
    ProxyFields fields{c.address, c.user, c.password, c.port, c.useProxy};
    EXPECT_EQ(CanRetry(fields), c.canRetry) << c.name;
  }
}

TEST(DigitsOnly, KeepsDigits) {
  EXPECT_EQ(DigitsOnly(L"80a8-0 "), L"8080");
  EXPECT_EQ(DigitsOnly(L"\x0661\x0662"), L"");  // other scripts' digits are not port digits
}

TEST(WipeText, ClearsTheText) {
  std::wstring secret = L"secret";
  WipeText(secret);
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace ui
