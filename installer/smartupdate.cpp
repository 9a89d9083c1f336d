/*
 * Builds the Smart Update query address from manifest settings and system values, fetches and
 * reads the XML answer, and decides whether it offers a newer version. A query flows through Url,
 * the caller's fetch, ReadSmartUpdateAnswer and SmartUpdateResponse, which keeps the element
 * children of retailupgrade. IsNewer then checks the version, download address and optional hash,
 * fills the offer and compares revisions. Release dates are read leniently and fall back to the
 * injected clock's today. AcceptSmartUpdate checks the offer again, then rewrites the manifest's
 * installer address and records that an offer was taken, with its hash.
 */
#include "installer/smartupdate.h"

#include <chrono>

#include "config/download_address.h"
#include "config/file_name.h"
#include "config/product_manifest.h"
#include "config/version.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/trace.h"
#include "foundation/strings.h"
#include "installer/trustpolicy.h"
#include "installer/queryvalue.h"

namespace {

// The latest moment whose year still has four digits.
constexpr int64_t kLastSecondOf9999 = 253402300799;

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12; ReleaseDateText checks that before calling.
int64_t DaysInMonth(int64_t year, int64_t month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// A decimal number as the C runtime's scanner reads one: white space, an
// optional sign, digits. Far too large values stick at a bound that no
// calendar check accepts. False without digits.
bool ReadNumber(const std::wstring& text, size_t& at, int64_t& value) {
  while (at < text.size() && (text[at] == L' ' || (text[at] >= L'\t' && text[at] <= L'\r'))) ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == L'-' || text[at] == L'+')) negative = text[at++] == L'-';
  const size_t digits = at;
  value = 0;
  while (at < text.size() && text[at] >= L'0' && text[at] <= L'9') {
    // Digits are still consumed once the value reaches 100000000, but it stops growing. It cannot
    // overflow, and it stays far above 9999, so the calendar check rejects it.
    if (value < 100000000) value = value * 10 + (text[at] - L'0');
    ++at;
  }
  if (negative) value = -value;
  // On failure `at` has already moved past any white space and sign.
  return at > digits;
}

// A version must be non-empty, within kMaxOnlineVersion, start with a digit and contain no control
// character or DEL; any other character passes.
bool IsUsableVersion(const std::wstring& version) {
  if (version.empty() || version.size() > kMaxOnlineVersion) return false;
  if (version[0] < L'0' || version[0] > L'9') return false;
  for (wchar_t c : version) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The offered file is written into the product folder under the address's
// file name and run from there.
bool IsOfferedDownload(const std::wstring& url) {
  // The name must be longer than four characters and end in ".exe" in any case, so a bare ".exe"
  // fails.
  const std::wstring name = FileNameFromUri(url);
  return IsDownloadAddress(url) && IsSafeFileName(name) && name.size() > 4 &&
         Basalt::ToLowerAscii(name.substr(name.size() - 4)) == L".exe";
}

// The answer's SHA-256: 64 hexadecimal digits, white space around them
// aside, upper-cased into `hash`.
bool ReadOfferHash(const std::wstring& text, std::wstring& hash) {
  const size_t first = text.find_first_not_of(L" \t\r\n");
  const size_t last = text.find_last_not_of(L" \t\r\n");
  // Only spaces, tabs, carriage returns and line feeds are trimmed. All-white text becomes empty
  // and fails the length check.
  const std::wstring digits = first == std::wstring::npos ? std::wstring() : text.substr(first, last - first + 1);
  if (digits.size() != 64 || digits.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos) return false;
  hash = digits;
  for (wchar_t& c : hash) {
    // Only a to f change; digits and upper-case letters are already in form.
    if (c >= L'a' && c <= L'f') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return true;
}

}  // namespace

// Negative input clamps to the epoch, and anything past the constant clamps to the last second of
// 9999.
UtcTime UtcTimeFromUnixSeconds(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > kLastSecondOf9999) seconds = kLastSecondOf9999;
  const int64_t days = seconds / 86400;
  const int64_t rest = seconds % 86400;
  // Days since 1970-01-01 to the civil date (proleptic Gregorian calendar),
  // counted in 400-year eras that start on 1 March.
  const int64_t z = days + 719468;
  // Epoch trace: 0 seconds gives days 0 and z 719468. That is era 4 and dayOfEra 135080.
  const int64_t era = z / 146097;
  const int64_t dayOfEra = z - era * 146097;
  // Continuing: (135080 − 92 + 3 − 0) / 365 = 369. dayOfYear is 135080 − 134774 = 306, so
  // monthFromMarch is 10, and the result is day 1, month 1, year 369 + 1600 + 1 = 1970.
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  UtcTime time;
  time.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  time.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // January and February end a March-based year, so they belong to the next calendar year.
  time.year = static_cast<int>(yearOfEra + era * 400 + (time.month <= 2 ? 1 : 0));
  time.hour = static_cast<int>(rest / 3600);
  time.minute = static_cast<int>(rest / 60 % 60);
  time.second = static_cast<int>(rest % 60);
  return time;
}

UtcTime SystemUtcNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return UtcTimeFromUnixSeconds(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::wstring SmartUpdateQuery::Url() const {
  // Every parameter except `baseUri` is encoded and appended with "&" directly after it. "%%20" in
  // the format becomes "%20"; the language ID gains "0x" and the Windows version ".2".
  return Basalt::FormatW(
      L"%s&PID=%s&sulang=%s&osuserlangid=0x%s&version=%s&osversion=%s.2&osspack=Service%%20Pack%%20%s&platform=%s",
      baseUri.c_str(), EncodeQueryValue(partnerId).c_str(), EncodeQueryValue(language).c_str(),
      EncodeQueryValue(languageId).c_str(), EncodeQueryValue(revision).c_str(),
      EncodeQueryValue(windowsVersion).c_str(), EncodeQueryValue(servicePack).c_str(),
      EncodeQueryValue(platformBits).c_str());
}

SmartUpdateQuery MakeSmartUpdateQuery(const ProductManifest& manifest, const std::wstring& windowsVersion,
                                      const std::wstring& servicePack, const std::wstring& platformBits) {
  SmartUpdateQuery query;
  query.baseUri = manifest.GetSetting(L"SmartUpdateURI");
  query.partnerId = manifest.GetSetting(L"PartnerId");
  query.language = manifest.GetSetting(L"LANG");
  query.languageId = manifest.GetSetting(L"LANGID");
  query.revision = manifest.GetSetting(L"Revision");
  query.windowsVersion = windowsVersion;
  query.servicePack = servicePack;
  query.platformBits = platformBits;
  return query;
}

// A parse failure is only traced. Without a retailupgrade node `values_` stays empty, and IsNewer
// then returns false. A repeated element name keeps its last value.
SmartUpdateResponse::SmartUpdateResponse(const std::wstring& text) {
  if (!Parse(text.c_str())) Trace(TRACE_ERROR, L"Error: Failed to Parse Smart Update Response\n");
  const XmlNode* upgrade = FindChild(L"retailupgrade");
  if (!upgrade) return;
  for (const XmlNode* child : upgrade->Children()) {
    if (child->kind == XmlNodeKind::Element) values_[child->name] = child->value;
  }
}

// The release date, version and download are required; a sha256 element is optional but must be
// valid when present. Any earlier false return leaves `offer` untouched. Past the checks the offer
// is filled even when it is not newer.
bool SmartUpdateResponse::IsNewer(const std::wstring& currentRevision, SmartUpdateOffer& offer,
                                  const UtcClock& now) const {
  Trace(TRACE_DEBUG, L"SmartUpdateResponse::IsNewer()");
  const auto date = values_.find(L"releasedate");
  const auto version = values_.find(L"version");
  const auto download = values_.find(L"download");
  if (date == values_.end() || version == values_.end() || download == values_.end()) return false;
  if (!IsUsableVersion(version->second)) {
    Trace(TRACE_ERROR, L"Error: Smart Update Response offers no usable version\n");
    return false;
  }
  const std::wstring& url = download->second;
  if (!IsOfferedDownload(url)) {
    Trace(TRACE_ERROR, L"Error: Smart Update Response download %s is not a plain http address of a program\n",
          url.c_str());
    return false;
  }
  std::wstring hash;
  const auto sha256 = values_.find(L"sha256");
  if (sha256 != values_.end() && !ReadOfferHash(sha256->second, hash)) {
    Trace(TRACE_ERROR, L"Error: Smart Update Response sha256 is not 64 hexadecimal digits\n");
    return false;
  }
  offer.sha256 = hash;
  offer.onlineVersion = version->second;
  offer.downloadUrl = url;
  offer.releaseDate = ReleaseDateText(date->second, now);
  const bool newer = IsVersionLess(currentRevision, offer.onlineVersion);
  Trace(TRACE_DEBUG, L"SmartUpdateResponse::IsNewer() - End");
  return newer;
}

std::unique_ptr<SmartUpdateResponse> ReadSmartUpdateAnswer(const std::wstring& answer) {
  if (answer.size() > kMaxSmartUpdateAnswer) {
    Trace(TRACE_ERROR, L"Error: Smart Update Response of %I64u characters is too long\n",
          static_cast<uint64_t>(answer.size()));
    // An oversized answer yields an empty response rather than null, so callers can always
    // dereference it.
    return std::make_unique<SmartUpdateResponse>(std::wstring());
  }
  size_t start = 0;
  // If the declaration appears anywhere, everything up to and including the first line feed is
  // dropped. Without a line feed the whole answer is kept.
  if (answer.find(L"<?xml version=") != std::wstring::npos) {
    const size_t lineFeed = answer.find(L'\n');
    if (lineFeed != std::wstring::npos) start = lineFeed + 1;
  }
  return std::make_unique<SmartUpdateResponse>(answer.substr(start));
}

std::wstring ReleaseDateText(const std::wstring& releaseDate, const UtcClock& now) {
  static const wchar_t* const kMonths[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                           L"July",    L"August",   L"September", L"October", L"November", L"December"};
  size_t at = 0;
  int64_t year = 0, month = 0, day = 0;
  // Each part may have leading white space and a sign, and text after the day is ignored.
  const bool read = ReadNumber(releaseDate, at, year) && at < releaseDate.size() && releaseDate[at++] == L'-' &&
                    ReadNumber(releaseDate, at, month) && at < releaseDate.size() && releaseDate[at++] == L'-' &&
                    ReadNumber(releaseDate, at, day);
  const bool exists = read && year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
                      day <= DaysInMonth(year, month);
  // An unreadable date, or one that does not exist, such as day 30 in month 2, falls back to today
  // from `now`.
  if (!exists) {
    const UtcTime today = now();
    year = today.year;
    month = today.month;
    day = today.day;
  }
  // The time of day is never shown: the text ends with the year.
  return Basalt::FormatW(L"%02d %s, %04d", static_cast<int>(day), kMonths[month - 1], static_cast<int>(year));
}

bool QuerySmartUpdate(const SmartUpdateQuery& query, const SmartUpdateFetch& fetch, const UtcClock& now,
                      std::unique_ptr<SmartUpdateResponse>& response, SmartUpdateOffer& offer) {
  Trace(TRACE_DEBUG, L"QuerySmartUpdate()");
  const std::wstring url = query.Url();
  Trace(TRACE_INFO, L"Smart Update query %s", url.c_str());
  // `response` is always set, even when nothing newer is offered.
  response = ReadSmartUpdateAnswer(fetch(url));
  const bool newer = response->IsNewer(query.revision, offer, now);
  Trace(TRACE_DEBUG, L"QuerySmartUpdate() - End");
  return newer;
}

bool AcceptSmartUpdate(ProductManifest& manifest, const SmartUpdateOffer& offer,
                       const std::function<void()>& sendPing) {
  Trace(TRACE_DEBUG, L"AcceptSmartUpdate()");
  const std::wstring& downloadUrl = offer.downloadUrl;
  std::wstring hash;
  // The offer is checked again here because it arrives from the caller. An offer with no hash
  // passes with `hash` left empty.
  if (!IsOfferedDownload(downloadUrl) || (!offer.sha256.empty() && !ReadOfferHash(offer.sha256, hash))) {
    Trace(TRACE_ERROR, L"Error: Smart Update download %s is not a plain http address of a program with a hash\n",
          downloadUrl.c_str());
    return false;
  }
  try {
    // Only a BaseException from the ping is traced and ignored; any other exception propagates.
    if (sendPing) sendPing();
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"Error: Ping for State %s : %s", L"4", e.GetMessage().c_str());
  }
  // The rewrite reads its pattern as a format; doubled, every "%" of the
  // address stays what it is.
  std::wstring pattern;
  // An address holding "a%20b" becomes the pattern "a%%20b".
  for (wchar_t c : downloadUrl) {
    pattern.push_back(c);
    if (c == L'%') pattern.push_back(L'%');
  }
  const bool accepted = manifest.ApplyRewrite(kRewriteInstallerUri, L"URI", pattern);
  // The manifest's pins name the installer it was made with, not the newer
  // one: the install step judges the download as the offer, by its signer
  // and the answer's hash.
  if (accepted) {
    // The settings are written only when the rewrite was accepted; without an offer hash an empty
    // hash is stored.
    manifest.SetSetting(kOfferTakenSetting, L"1");
    manifest.SetSetting(kOfferHashSetting, hash);
  }
  Trace(TRACE_DEBUG, L"AcceptSmartUpdate() - End");
  return accepted;
}
