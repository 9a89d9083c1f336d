#include "httpclient/httprules.h"

#include <cwchar>
#include <cwctype>
#include <limits>

#include "foundation/format.h"
#include "foundation/trace.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace HttpRules {

namespace {

// A cursor over a header value that reads it the way the runtime's wide
// scanf reads "%I64d": blanks skipped, an optional sign, at least one digit.
class Scanner {
 public:
  explicit Scanner(const std::wstring& text) : text_(text) {}

  void SkipBlanks() {
    while (pos_ < text_.size() && std::iswspace(text_[pos_])) ++pos_;
  }
  bool Literal(const wchar_t* word) {
    for (; *word; ++word, ++pos_) {
      if (pos_ >= text_.size() || text_[pos_] != *word) return false;
    }
    return true;
  }
  // False when no digit follows or the number does not fit in 64 bits.
  bool Number(int64_t& out) {
    SkipBlanks();
    bool negative = false;
    if (pos_ < text_.size() && (text_[pos_] == L'+' || text_[pos_] == L'-')) {
      negative = text_[pos_] == L'-';
      ++pos_;
    }
    uint64_t value = 0;
    size_t digits = 0;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    while (pos_ < text_.size() && text_[pos_] >= L'0' && text_[pos_] <= L'9') {
      const unsigned d = static_cast<unsigned>(text_[pos_] - L'0');
      if (value > (limit - d) / 10) return false;
      value = value * 10 + d;
      ++pos_;
      ++digits;
    }
    if (digits == 0) return false;
    out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
  }

 private:
  const std::wstring& text_;
  size_t pos_ = 0;
};

}  // namespace

bool CheckIsFinished(FileStatus& file) {
  Trace(TRACE_PERFORMANCE, L"HttpClient::CheckIsFinished");
  bool finished;
  {
    Basalt::SharedGuard fileGuard(file.lock);
    finished = file.State >= FileStatus::Done;
    // A file without a report has no job error to look at.
    if (!finished && file.Report) {
      Basalt::SharedGuard reportGuard(file.Report->lock);
      finished = file.Report->Error != DM_ERR_OK;
    }
  }
  Trace(TRACE_PERFORMANCE, L"HttpClient::CheckIsFinished - End");
  return finished;
}

int64_t ParseContentRange(const std::wstring& value, int64_t& start, int64_t& size) {
  int64_t total = -1;
  start = 0;
  if (value.empty()) return total;

  Scanner scan(value);
  int64_t first = 0, last = 0, whole = 0;
  // Trailing text after the total is ignored, as the runtime's scanf does.
  const bool read = scan.Literal(L"bytes") && scan.Number(first) && scan.Literal(L"-") &&
                    scan.Number(last) && scan.Literal(L"/") && scan.Number(whole);
  if (read && first >= 0 && last >= first && whole >= 0) {
    start = first;
    size = last - first + 1;
    return whole;
  }
  Trace(TRACE_ERROR, L"HttpClient::GetBytesFromRange() - Unable to read bytes from Content Range");
  start = 0;
  size = 0;
  return -1;
}

int64_t ParseContentLength(const std::wstring& value) {
  size_t pos = 0;
  while (pos < value.size() && std::iswspace(value[pos])) ++pos;
  bool negative = false;
  if (pos < value.size() && (value[pos] == L'+' || value[pos] == L'-')) {
    negative = value[pos] == L'-';
    ++pos;
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t number = 0;
  for (; pos < value.size() && value[pos] >= L'0' && value[pos] <= L'9'; ++pos) {
    const unsigned d = static_cast<unsigned>(value[pos] - L'0');
    if (number > (limit - d) / 10) return -1;
    number = number * 10 + d;
  }
  if (negative && number != 0) return -1;
  return static_cast<int64_t>(number);
}

int64_t ParseUnsatisfiedRange(const std::wstring& value) {
  Scanner scan(value);
  int64_t total = 0;
  if (scan.Literal(L"bytes */") && scan.Number(total) && total >= 0) return total;
  return -1;
}

namespace {

std::wstring Trimmed(const std::wstring& text) {
  size_t first = 0;
  size_t last = text.size();
  while (first < last && std::iswspace(text[first])) ++first;
  while (last > first && std::iswspace(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::wstring LowerAscii(std::wstring text) {
  for (wchar_t& c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// Printable ASCII and blanks only: the value goes back into a request header.
bool IsHeaderSafe(const std::wstring& value) {
  for (wchar_t c : value)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

}  // namespace

bool IsIdentityEncoding(const std::wstring& contentEncoding) {
  const std::wstring value = LowerAscii(Trimmed(contentEncoding));
  return value.empty() || value == L"identity";
}

std::wstring ChooseValidator(const std::wstring& etag, const std::wstring& lastModified) {
  const std::wstring tag = Trimmed(etag);
  if (tag.size() >= 2 && tag.front() == L'"' && tag.back() == L'"' && IsHeaderSafe(tag)) return tag;
  const std::wstring date = Trimmed(lastModified);
  return IsHeaderSafe(date) ? date : std::wstring();
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (the form servers must send) to Unix seconds.
bool ParseHttpDate(const std::wstring& text, int64_t& seconds) {
  static const wchar_t* const kMonths[] = {L"Jan", L"Feb", L"Mar", L"Apr", L"May", L"Jun",
                                           L"Jul", L"Aug", L"Sep", L"Oct", L"Nov", L"Dec"};
  const size_t comma = text.find(L',');
  if (comma == std::wstring::npos) return false;
  // "06 Nov 1994 08:49:37 GMT" with the month as its number.
  std::wstring rest = text.substr(comma + 1);
  unsigned month = 0;
  for (unsigned m = 0; m < 12 && month == 0; ++m) {
    const size_t at = rest.find(kMonths[m]);
    if (at != std::wstring::npos) {
      rest.replace(at, 3, L" ");
      month = m + 1;
    }
  }
  Scanner scan(rest);
  int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (month == 0 || !scan.Number(day) || !scan.Number(year) || !scan.Number(hour) || !scan.Literal(L":") ||
      !scan.Number(minute) || !scan.Literal(L":") || !scan.Number(second)) {
    return false;
  }
  scan.SkipBlanks();
  if (!scan.Literal(L"GMT")) return false;
  if (day < 1 || day > 31 || year < 1970 || year > 9999 || hour > 23 || minute > 59 || second > 60) return false;
  seconds = DaysFromCivil(year, month, static_cast<unsigned>(day)) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace

int64_t ParseRetryAfter(const std::wstring& value, int64_t now) {
  const std::wstring text = Trimmed(value);
  if (text.empty()) return -1;
  bool digits = true;
  for (wchar_t c : text)
    if (c < L'0' || c > L'9') digits = false;
  if (digits) return ParseContentLength(text);  // the same decimal rule; -1 when it does not fit
  int64_t when = 0;
  if (!ParseHttpDate(text, when)) return -1;
  return when > now ? when - now : 0;
}

std::wstring RangeHeader(uint64_t start, uint64_t size) {
  return Basalt::FormatW(L"Range: bytes=%I64d-%I64d", static_cast<int64_t>(start),
                         static_cast<int64_t>(start + size - 1));
}

RangeAnswer CheckRangeAnswer(int64_t parsedTotal, int64_t parsedStart, uint64_t knownTotal,
                             uint64_t requestedStart) {
  if (parsedTotal == -1) return RangeAnswer::kAccept;
  if (static_cast<uint64_t>(parsedTotal) != knownTotal) return RangeAnswer::kFileChanged;
  if (static_cast<uint64_t>(parsedStart) != requestedStart) return RangeAnswer::kStartMoved;
  return RangeAnswer::kAccept;
}

namespace {

// WinHTTP's errors that refuse the server's identity, by Win32 code.
struct IdentityFailure {
  uint32_t code;
  const wchar_t* name;
};
constexpr IdentityFailure kIdentityFailures[] = {
    {12037, L"ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"},
    {12038, L"ERROR_WINHTTP_SECURE_CERT_CN_INVALID"},
    {12045, L"ERROR_WINHTTP_SECURE_INVALID_CA"},
    {12057, L"ERROR_WINHTTP_SECURE_CERT_REV_FAILED"},
    // A redirect WinHTTP would not follow: https to http (its policy) or a
    // chain too long; either way the answer is not the trusted server's.
    {12156, L"ERROR_WINHTTP_REDIRECT_FAILED"},
    {12157, L"ERROR_WINHTTP_SECURE_CHANNEL_ERROR"},
    {12169, L"ERROR_WINHTTP_SECURE_INVALID_CERT"},
    {12170, L"ERROR_WINHTTP_SECURE_CERT_REVOKED"},
    {12175, L"ERROR_WINHTTP_SECURE_FAILURE"},
    {12179, L"ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE"},
};

const IdentityFailure* FindIdentityFailure(int32_t result) {
  const uint32_t value = static_cast<uint32_t>(result);
  if ((value >> 16) != 0x8007) return nullptr;
  for (const IdentityFailure& failure : kIdentityFailures) {
    if (failure.code == (value & 0xFFFF)) return &failure;
  }
  return nullptr;
}

}  // namespace

bool IsServerIdentityFailure(int32_t result) { return FindIdentityFailure(result) != nullptr; }

const wchar_t* ServerIdentityFailureName(int32_t result) {
  const IdentityFailure* failure = FindIdentityFailure(result);
  return failure ? failure->name : L"";
}

std::wstring SecureFailureFlagNames(uint32_t flags) {
  // WINHTTP_CALLBACK_STATUS_FLAG_* of the secure-failure notice.
  static const struct {
    uint32_t bit;
    const wchar_t* name;
  } kFlags[] = {
      {0x00000001, L"CERT_REV_FAILED"},        {0x00000002, L"INVALID_CERT"},
      {0x00000004, L"CERT_REVOKED"},           {0x00000008, L"INVALID_CA"},
      {0x00000010, L"CERT_CN_INVALID"},        {0x00000020, L"CERT_DATE_INVALID"},
      {0x00000040, L"CERT_WRONG_USAGE"},       {0x80000000, L"SECURITY_CHANNEL_ERROR"},
  };
  if (flags == 0) return L"none";
  std::wstring names;
  uint32_t rest = flags;
  for (const auto& flag : kFlags) {
    if (!(flags & flag.bit)) continue;
    if (!names.empty()) names += L'|';
    names += flag.name;
    rest &= ~flag.bit;
  }
  if (rest) {
    wchar_t hex[16];
    std::swprintf(hex, 16, L"0x%x", rest);
    if (!names.empty()) names += L'|';
    names += hex;
  }
  return names;
}

int32_t TranslateError(int32_t code) {
  Trace(TRACE_PERFORMANCE, L"HttpClient::TranslateError %x", code);
  if (IsServerIdentityFailure(code)) {
    Trace(TRACE_ERROR, L"HttpClient::TranslateError - %s: the server's identity was refused",
          ServerIdentityFailureName(code));
    return DM_ERR_SERVER_IDENTITY;
  }
  int32_t result;
  switch (code) {
    case 0:
      result = DM_ERR_OK;
      break;
    // Answers that usually clear by themselves: the server is busy, moved
    // briefly or asks for something the next try will not.
    case 100: case 300: case 304: case 307: case 402: case 408: case 409:
    case 410: case 415: case 449: case 500: case 502: case 503:
      result = DM_ERR_SERVER_NOT_AVAIL | DM_ERR_TRANSIENT;
      break;
    case 416:
      result = DM_ERR_NETWORK;
      break;
    default:
      result = DM_ERR_NETWORK | DM_ERR_TRANSIENT;
      break;
  }
  if (result != 0) {
    Trace(TRACE_ERROR, L"HttpClient::TranslateError - Translated Error: %x", result);
  } else {
    Trace(TRACE_ERROR, L"HttpClient::TranslateError - No Matching Error - Ignoring");
  }
  Trace(TRACE_PERFORMANCE, L"HttpClient::TranslateError - End");
  return result;
}

std::wstring MaskCredential(const std::wstring& credential) {
  return credential.empty() ? std::wstring() : std::wstring(L"***");
}

namespace {

// Length of the UTF-8 sequence a lead byte starts; 1 for anything that is not
// a lead byte.
size_t SequenceLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendCodePoint(std::wstring& out, char32_t cp) {
  if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(cp));
  }
}

// Decodes `bytes` from the start. A byte that does not begin a valid sequence
// becomes U+FFFD and decoding goes on with the next byte, so the result for
// any position depends only on the bytes of its own sequence. Unless `final`,
// a sequence still waiting for continuation bytes at the end is left in
// `bytes`; everything decoded is removed.
std::wstring Decode(std::string& bytes, bool final) {
  std::wstring out;
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<wchar_t>(c));
      ++i;
      continue;
    }
    const size_t len = SequenceLength(c);
    size_t k = 1;
    while (k < len && i + k < n && IsContinuation(static_cast<unsigned char>(bytes[i + k]))) ++k;
    if (len > 1 && k < len && i + k == n && !final) break;  // the rest is in the next piece
    char32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t j = 1; j < k; ++j) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + j]) & 0x3F);
    static const char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (len == 1 || k < len || cp < kSmallest[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      ++i;
      continue;
    }
    AppendCodePoint(out, cp);
    i += len;
  }
  bytes.erase(0, i);
  return out;
}

}  // namespace

std::wstring Utf8Stream::Feed(const char* data, size_t size) {
  size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  pending_.append(data, n);
  return Decode(pending_, false);
}

std::wstring Utf8Stream::Flush() { return Decode(pending_, true); }

}  // namespace HttpRules
