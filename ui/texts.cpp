/*
 * Builds dialog texts from language strings and proxy settings without touching any window. Both
 * placeholder fillers share one scanner that asks a callback for each "%s"; they differ only in
 * what that callback returns. Access keys are chosen against a string of keys already taken, so
 * the caller passes the same string to each button of a group, in order.
 */
#include "ui/texts.h"

namespace ui {

namespace {

// `text` with each "%s" replaced by what `next` gives for it.
template <typename Next>
std::wstring ReplacePlaceholders(const std::wstring& text, Next next) {
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only "%s" is a placeholder; any other '%', including one at the very end, is copied as it
    // is. The replacement is appended and never scanned again, so a value holding "%s" stays
    // literal.
    if (text[i] == L'%' && i + 1 < text.size() && text[i + 1] == L's') {
      out += next();
      // Steps over the 's' as well, so it is not copied.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::wstring FillPlaceholders(const std::wstring& text, std::initializer_list<std::wstring> values) {
  auto value = values.begin();
  // The lambda moves the shared iterator on once per placeholder, so values are used in order.
  // Extra values are ignored, and a placeholder past the last value gets empty text.
  return ReplacePlaceholders(text, [&] { return value != values.end() ? *value++ : std::wstring(); });
}

std::wstring FillEveryPlaceholder(const std::wstring& text, const std::wstring& value) {
  return ReplacePlaceholders(text, [&] { return value; });
}

namespace {

std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// From "http=a:1;https=b:2" the entry for http (else the first one), without its "name=".
std::wstring HttpEntry(const std::wstring& value) {
  std::wstring first;
  size_t start = 0;
  // The test is <= so that an empty entry after a trailing ';' is still visited. For
  // "https=secure:443;ftp=files:21" no name is http, so the first value, "secure:443", is
  // returned.
  while (start <= value.size()) {
    size_t end = value.find(L';', start);
    if (end == std::wstring::npos) end = value.size();
    const std::wstring entry = value.substr(start, end - start);
    const size_t equals = entry.find(L'=');
    if (equals == std::wstring::npos) {
      if (first.empty()) first = entry;
    } else {
      // Names compare without regard to ASCII case, so "HTTP=web:81" gives "web:81".
      if (LowerAscii(entry.substr(0, equals)) == L"http") return entry.substr(equals + 1);
      if (first.empty()) first = entry.substr(equals + 1);
    }
    start = end + 1;
  }
  return first;
}

}  // namespace

ProxyAddress SplitProxyServer(const std::wstring& value) {
  std::wstring entry = value;
  // Only a value with '=' or ';' is read as a list per protocol; a plain "host:port" goes straight
  // on.
  if (value.find(L'=') != std::wstring::npos || value.find(L';') != std::wstring::npos) entry = HttpEntry(value);
  const std::wstring scheme = L"http://";
  if (LowerAscii(entry.substr(0, scheme.size())) == scheme) entry = entry.substr(scheme.size());
  const size_t colon = entry.find(L':');
  if (entry.empty() || colon == std::wstring::npos) return {std::wstring(), kDefaultProxyPort};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool CanRetry(const ProxyFields& fields) {
  if (!fields.useProxy) return true;
  // The length limit runs before the conversion, so stol sees at most five characters and cannot
  // overflow. The digits check then keeps it from throwing on letters. "000080" fails here,
  // although its value is 80.
  if (fields.address.empty() || fields.port.empty() || fields.port.size() > kPortMaxChars) return false;
  if (DigitsOnly(fields.port) != fields.port) return false;
  const long port = std::stol(fields.port);
  if (port < 1 || port > 65535) return false;
  return fields.password.empty() || !fields.userName.empty();
}

std::wstring DigitsOnly(const std::wstring& text) {
  std::wstring digits;
  for (wchar_t c : text) {
    if (c >= L'0' && c <= L'9') digits += c;
  }
  return digits;
}

void WipeText(std::wstring& text) {
  // The zeros go through a volatile pointer, so each store must be performed even though the
  // string is cleared right after.
  volatile wchar_t* p = text.empty() ? nullptr : &text[0];
  for (size_t i = 0; i < text.size(); ++i) p[i] = L'\0';
  text.clear();
}

namespace {

// Letters of the alphabets with capitals, where a key press names them.
bool IsKeyLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 &&
                                                                   c != 0x00F7) ||
         (c >= 0x0386 && c <= 0x03FF) || (c >= 0x0400 && c <= 0x04FF);
}

wchar_t LowerKey(wchar_t c) {
  // Lowers by fixed Unicode offsets: Latin-1 capitals except the multiplication sign, Greek
  // capitals and basic Cyrillic capitals add 0x20, and 0x0400-0x040F adds 0x50. Anything else,
  // lower case included, is returned unchanged.
  if ((c >= L'A' && c <= L'Z') || (c >= 0x00C0 && c <= 0x00DE && c != 0x00D7)) return c + 0x20;
  if ((c >= 0x0391 && c <= 0x03A9) || (c >= 0x0410 && c <= 0x042F)) return c + 0x20;
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  return c;
}

}  // namespace

std::wstring WithAccessKey(const std::wstring& text, wchar_t fallback, std::wstring& taken) {
  const size_t marked = text.find(L'&');
  // A '&' followed by another '&' is an escaped ampersand, not a key, and only the first '&' is
  // looked at. A marked key is recorded even when `taken` already has it.
  if (marked != std::wstring::npos && marked + 1 < text.size() && text[marked + 1] != L'&') {
    taken += LowerKey(text[marked + 1]);
    return text;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t key = LowerKey(text[i]);
    // Skips digits, spaces and letters whose lower case is already taken: with "p" taken, "Pause"
    // becomes "P&ause".
    if (IsKeyLetter(text[i]) && taken.find(key) == std::wstring::npos) {
      taken += key;
      return text.substr(0, i) + L"&" + text.substr(i);
    }
  }
  taken += LowerKey(fallback);
  // Reached only when no letter is free; a Japanese text, for example, gets "(&X)" appended.
  return text + L"(&" + std::wstring(1, fallback) + L")";
}

}  // namespace ui
