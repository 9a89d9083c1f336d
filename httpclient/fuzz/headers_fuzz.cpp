// The header values and the body text come from the server. The first byte
// picks what the rest is read as:
//   0: a Content-Range value; 1: a Content-Length value;
//   2: a body in two pieces (the second byte says where it is cut);
//   3: a Retry-After value, an ETag and Last-Modified pair.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/format.h"
#include "httpclient/httprules.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Header bytes as the client sees them: one character per byte.
std::wstring Latin1(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i < size; ++i) text.push_back(static_cast<wchar_t>(data[i]));
  return text;
}

void ContentRange(const std::wstring& value) {
  int64_t start = -5, size = -5;
  const int64_t total = HttpRules::ParseContentRange(value, start, size);
  if (value.empty()) {
    Check(total == -1 && start == 0 && size == -5);
    return;
  }
  if (total == -1) {
    Check(start == 0 && size == 0);
    return;
  }
  // A read range is sound: it can be asked for and reads back the same.
  Check(total >= 0 && start >= 0 && size >= 1 && start + (size - 1) >= start);
  const std::wstring again = Basalt::FormatW(L"bytes %I64d-%I64d/%I64d", start, start + size - 1, total);
  int64_t start2 = 0, size2 = 0;
  Check(HttpRules::ParseContentRange(again, start2, size2) == total && start2 == start && size2 == size);
}

void ContentLength(const std::wstring& value) {
  const int64_t length = HttpRules::ParseContentLength(value);
  Check(length >= -1);
  if (length > 0) Check(HttpRules::ParseContentLength(Basalt::FormatW(L"%I64d", length)) == length);
}

void Body(const uint8_t* data, size_t size) {
  if (size == 0) return;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  for (char& c : bytes) {
    if (c == '\0') c = ' ';  // a zero byte ends a piece; keep to one rule
  }
  const size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  HttpRules::Utf8Stream whole;
  const std::wstring once = whole.Feed(bytes.data(), bytes.size()) + whole.Flush();
  HttpRules::Utf8Stream pieces;
  std::wstring split = pieces.Feed(bytes.data(), cut);
  split += pieces.Feed(bytes.data() + cut, bytes.size() - cut);
  split += pieces.Flush();
  Check(once == split);
  Check(once.size() <= bytes.size());
}

void AnswerHeaders(const std::wstring& value) {
  Check(HttpRules::ParseRetryAfter(value, 1700000000) >= -1);
  Check(HttpRules::ParseUnsatisfiedRange(value) >= -1);
  // Whatever is chosen goes back into a request header: one line, printable.
  const size_t half = value.size() / 2;
  for (wchar_t c : HttpRules::ChooseValidator(value.substr(0, half), value.substr(half))) Check(c >= 0x20 && c <= 0x7E);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0: ContentRange(Latin1(data + 1, size - 1)); break;
    case 1: ContentLength(Latin1(data + 1, size - 1)); break;
    case 3: AnswerHeaders(Latin1(data + 1, size - 1)); break;
    default: Body(data + 1, size - 1); break;
  }
  return 0;
}
