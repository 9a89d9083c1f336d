// Texts the dialogs build from language strings and settings. Pure.
#pragma once
#include <initializer_list>
#include <string>

namespace ui {

// Fills each "%s" of a language string, in order, with the next value; a
// "%s" without a value becomes empty text. Nothing else in the string is
// read as a format, so a translation can never make formatting fail.
std::wstring FillPlaceholders(const std::wstring& text, std::initializer_list<std::wstring> values);

// Every "%s" of a message becomes `value` (message texts name the product
// wherever they say "%s"); nothing else is read as a format.
std::wstring FillEveryPlaceholder(const std::wstring& text, const std::wstring& value);

// A proxy as the user's browser settings name it.
struct ProxyAddress {
  std::wstring address;
  std::wstring port;
};

constexpr const wchar_t* kDefaultProxyPort = L"8080";

// Splits the browser's "ProxyServer" value into host and port. A plain
// "host:port" splits at its first colon. The value may also list one proxy
// per protocol ("http=host:port;https=host:port"): the HTTP entry (else the
// first) is taken, and an "http://" in front of the host is dropped. Without
// a port the address stays empty and the port is 8080.
ProxyAddress SplitProxyServer(const std::wstring& value);

// The proxy fields of the network error dialog.
struct ProxyFields {
  std::wstring address;
  std::wstring userName;
  std::wstring password;
  std::wstring port;
  bool useProxy = false;
};

// Retry is possible without a proxy, or with an address and a usable port
// (1-65535) where a password also has a user name.
bool CanRetry(const ProxyFields& fields);

// Only the decimal digits of `text` (what the port field accepts).
std::wstring DigitsOnly(const std::wstring& text);

// The edit fields are read back up to this many characters, and take no more.
constexpr size_t kProxyFieldMaxChars = 63;
constexpr size_t kPortMaxChars = 5;

// `text` with an access key: "&" before its first letter of an alphabet
// with capitals (Latin, Greek, Cyrillic) whose key is not yet in `taken`;
// a text without such a letter (Japanese, Chinese, Korean, Thai) gets
// "(&X)" with the `fallback` letter at its end, as those systems show it.
// A text that has its key already stays. The key chosen is added to `taken`
// (lower case).
std::wstring WithAccessKey(const std::wstring& text, wchar_t fallback, std::wstring& taken);

// Overwrites the characters of a secret before the string lets them go.
void WipeText(std::wstring& text);

}  // namespace ui
