/*
 * Checks the pure text helpers of the dialogs against tables of inputs and expected outputs. The
 * placeholder cases show that only "%s" is read as a format. The proxy cases cover plain values
 * and lists per protocol, and the retry cases walk each condition of the proxy check. The
 * access-key cases hand one set of taken keys to the buttons in order, and the wipe test reads
 * back the string's own buffer after wiping.
 */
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
  // No '%' here is followed by 's', so the text passes through unchanged and the value goes
  // unused.
  EXPECT_EQ(FillPlaceholders(L"100% %d %n %", {L"x"}), L"100% %d %n %");
  EXPECT_EQ(FillPlaceholders(L"", {L"x"}), L"");
}

TEST(FillEveryPlaceholder, EveryOneTakesTheValue) {
  EXPECT_EQ(FillEveryPlaceholder(L"%s failed. Run %s again.", L"Sample"), L"Sample failed. Run Sample again.");
  EXPECT_EQ(FillEveryPlaceholder(L"100% %d %", L"x"), L"100% %d %");
  // The inserted value is not scanned again, so "%s" is not expanded twice.
  EXPECT_EQ(FillEveryPlaceholder(L"%s", L"%s"), L"%s") << "a value is not read again";
}

struct ProxyCase {
  const wchar_t* value;
  const wchar_t* address;
  const wchar_t* port;
};

TEST(SplitProxyServer, Cases) {
  // Each row is one input with its expected host and port. The rows without a colon fall back to
  // an empty host and port 8080.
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
    // ProxyFields is filled in its own member order (address, user name, password, port, use),
    // which is not the column order of the table.
    ProxyFields fields{c.address, c.user, c.password, c.port, c.useProxy};
    EXPECT_EQ(CanRetry(fields), c.canRetry) << c.name;
  }
}

TEST(DigitsOnly, KeepsDigits) {
  EXPECT_EQ(DigitsOnly(L"80a8-0 "), L"8080");
  EXPECT_EQ(DigitsOnly(L"\x0661\x0662"), L"");  // other scripts' digits are not port digits
}

// The characters must be gone from the memory the string keeps, not only
// from its length: read back the very buffer the secret was in.
TEST(WipeText, OverwritesTheBufferTheSecretWasIn) {
  const struct {
    const char* name;
    std::wstring secret;
  } cases[] = {
      {"short: kept inside the string object", L"pw"},
      {"long: kept on the heap", std::wstring(200, L'k') + L"secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring text = c.secret;
    // The pointer is taken before the wipe so the same memory can be read afterwards. Volatile
    // reads stop the compiler from assuming that memory still holds the secret.
    const volatile wchar_t* buffer = text.data();
    const size_t length = text.size();
    WipeText(text);
    EXPECT_TRUE(text.empty());
    // If clearing had moved the string to another buffer, reading `buffer` would check the wrong
    // memory, so the test stops here.
    ASSERT_EQ(text.data(), buffer) << "clearing keeps the buffer, so it can be read back";
    // Makes sure the first `length` characters of the old buffer are still storage the string owns
    // before they are read.
    ASSERT_LE(length, text.capacity());
    size_t left = 0;
    for (size_t i = 0; i < length; ++i) left += buffer[i] != L'\0';
    EXPECT_EQ(left, 0u) << "characters of the secret still in memory";
  }
}

struct AccessKeyCase {
  const char* name;
  const wchar_t* exit;
  const wchar_t* pause;
  const wchar_t* resume;
  const wchar_t* exitShown;
  const wchar_t* pauseShown;
  const wchar_t* resumeShown;
};

// Exit gets its key first; Pause and Resume (one button) then each take a
// key that Exit has not.
TEST(AccessKeys, EachButtonItsOwnKey) {
  // Each row gives the Exit, Pause and Resume texts and how they look with keys. In the Russian
  // row the Resume text starts with the same letter as Exit, so its key moves to the second
  // letter. In the Japanese row no text has a key letter, so each gets its fallback in brackets. A
  // leading '2' is not a key letter and is skipped.
  const AccessKeyCase cases[] = {
      {"English", L"Exit", L"Pause", L"Resume", L"&Exit", L"&Pause", L"&Resume"},
      {"German", L"Beenden", L"Pause", L"Fortsetzen", L"&Beenden", L"&Pause", L"&Fortsetzen"},
      {"same first letter", L"Pausieren beenden", L"Pause", L"Pause", L"&Pausieren beenden", L"P&ause",
       L"P&ause"},
      {"Russian", L"\u0412\u044b\u0445\u043e\u0434", L"\u041f\u0430\u0443\u0437\u0430",
       L"\u0412\u043e\u0437\u043e\u0431\u043d\u043e\u0432\u0438\u0442\u044c", L"&\u0412\u044b\u0445\u043e\u0434",
       L"&\u041f\u0430\u0443\u0437\u0430", L"\u0412&\u043e\u0437\u043e\u0431\u043d\u043e\u0432\u0438\u0442\u044c"},
      {"Japanese", L"\u7d42\u4e86", L"\u4e00\u6642\u505c\u6b62", L"\u518d\u958b", L"\u7d42\u4e86(&X)",
       L"\u4e00\u6642\u505c\u6b62(&P)", L"\u518d\u958b(&R)"},
      {"a key already set", L"E&xit", L"&Pause", L"Resume", L"E&xit", L"&Pause", L"&Resume"},
      {"a leading number", L"2 Exit", L"Pause", L"Resume", L"2 &Exit", L"&Pause", L"&Resume"},
  };
  for (const AccessKeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::wstring taken;
    // Exit goes first against an empty set, so only its own text decides its key.
    EXPECT_EQ(WithAccessKey(c.exit, L'X', taken), c.exitShown);
    // Pause and Resume each get a copy of the keys left after Exit, not each other's keys, because
    // they share one button. In the "same first letter" row both end up as "P&ause".
    std::wstring forPause = taken;
    std::wstring forResume = taken;
    EXPECT_EQ(WithAccessKey(c.pause, L'P', forPause), c.pauseShown);
    EXPECT_EQ(WithAccessKey(c.resume, L'R', forResume), c.resumeShown);
  }
}

}  // namespace
}  // namespace ui
