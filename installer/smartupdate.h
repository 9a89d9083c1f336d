// The retail stub's question to the update server: is there a newer release
// of the product than the one on the disc? The question is one GET built
// from the manifest and the machine; the answer is a small XML document
// naming the newer version, its release date and where to download it.
//
// Everything here is pure. The request itself goes through a seam: the
// program fetches with HttpClient (smartupdate_win.h), tests hand in text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/xml.h"
#include "httpclient/httprules.h"

class ProductManifest;

// A moment in UTC, as the calendar shows it.
struct UtcTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Where the current time comes from; tests give a fixed one.
using UtcClock = std::function<UtcTime()>;
UtcTime SystemUtcNow();
UtcTime UtcTimeFromUnixSeconds(int64_t seconds);

// The values the query carries, from the manifest and from the machine.
struct SmartUpdateQuery {
  std::wstring baseUri;         // "SmartUpdateURI"
  std::wstring partnerId;       // "PartnerId"
  std::wstring language;        // "LANG"
  std::wstring languageId;      // "LANGID"
  std::wstring revision;        // "Revision", the release on the disc
  std::wstring windowsVersion;  // major.minor.build
  std::wstring servicePack;     // the service pack's major number
  std::wstring platformBits;    // "32" or "64"

  // The base address followed by "&PID=...&sulang=...&osuserlangid=0x...
  // &version=...&osversion=....2&osspack=Service%20Pack%20...&platform=...".
  // The base address stands as given (it carries the server's own query).
  // The values stand as given too, except the characters that would change
  // the address's structure or cannot go on the wire: "&", "=", "+", ";",
  // "#", "%", blanks, control characters and non-ASCII letters are
  // percent-encoded (UTF-8), so no value can add or end a parameter.
  std::wstring Url() const;
};

// The manifest's part of the query, with the machine's facts given.
SmartUpdateQuery MakeSmartUpdateQuery(const ProductManifest& manifest, const std::wstring& windowsVersion,
                                      const std::wstring& servicePack, const std::wstring& platformBits);

// An answer longer than this (in characters) is not read: a real one is a
// few hundred characters, and the answer comes from the network. The client
// already refuses to take in more bytes than this, and every character takes
// at least one byte.
constexpr size_t kMaxSmartUpdateAnswer = HttpRules::kMaxAnswerBytes;
// An online version longer than this is no version.
constexpr size_t kMaxOnlineVersion = 64;

// What an answer offers, for the update dialog.
struct SmartUpdateOffer {
  std::wstring onlineVersion;
  std::wstring releaseDate;  // display text, "15 March, 2010"
  std::wstring downloadUrl;
  std::wstring sha256;       // the answer's "sha256", 64 upper-case hex digits; empty when it gave none
};

// The update server's answer: its root element (any name) is parsed into
// this node; each child element of the root's first "retailupgrade" child
// gives one value, its name the key ("version", "releasedate", "download",
// the optional "sha256"; others are kept and not used). Built and read on one thread.
class SmartUpdateResponse : public XmlNode {
 public:
  // Parses `text` (without its declaration line). A text that does not
  // parse is logged and leaves what was read before the fault.
  explicit SmartUpdateResponse(const std::wstring& text);

  const std::map<std::wstring, std::wstring>& Values() const { return values_; }

  // True when the answer offers a release newer than `currentRevision`.
  // Without "version", "releasedate" or "download" it is false and `offer`
  // stays as it was. Otherwise `offer` is filled (also when the version is
  // not newer) unless the answer is unusable: an online version that is
  // empty, longer than kMaxOnlineVersion, not starting with a digit or
  // holding control characters; a download address that is not a plain
  // http(s) address or whose file name is not a plain file name ending in
  // ".exe" (of either case: only a program is offered, never a file another
  // program would open); or a "sha256" that is not 64 hexadecimal digits
  // (white space around them aside). The
  // release date's display text is read from "releasedate"; `now` gives the
  // date shown when it cannot be read.
  bool IsNewer(const std::wstring& currentRevision, SmartUpdateOffer& offer, const UtcClock& now) const;

 private:
  std::map<std::wstring, std::wstring> values_;
};

// The answer as the server sent it: when it holds "<?xml version=",
// everything up to and including its first line feed is dropped before it
// is parsed. Never null; an answer over kMaxSmartUpdateAnswer characters
// is logged and read as empty.
std::unique_ptr<SmartUpdateResponse> ReadSmartUpdateAnswer(const std::wstring& answer);

// "15 March, 2010" for "2010-03-15" or "2010-03-15 10:20:30" (year, month
// and day as decimal numbers separated by "-"; what follows the day is not
// shown). A text that lacks a "-", or whose date does not exist on the
// calendar (years 1 to 9999), shows the date of `now` instead.
std::wstring ReleaseDateText(const std::wstring& releaseDate, const UtcClock& now);

// Fetches the query address and returns the text that came back: the whole
// body, whatever the status; empty when nothing arrived.
using SmartUpdateFetch = std::function<std::wstring(const std::wstring& url)>;

// The whole question: fetches the query's address, reads the answer into
// `response` (kept by the caller, the update dialog) and returns whether a
// newer release is on offer; `offer` is then filled.
bool QuerySmartUpdate(const SmartUpdateQuery& query, const SmartUpdateFetch& fetch, const UtcClock& now,
                      std::unique_ptr<SmartUpdateResponse>& response, SmartUpdateOffer& offer);

// Takes the offer: `sendPing` reports state "4" to the statistics server (a
// Basalt::BaseException from it is logged and the step goes on), then the
// installer's download address becomes the offer's, exactly as given, and
// "InstallerExe" its file name. The manifest's pins stay; the settings
// kOfferTakenSetting ("1") and kOfferHashSetting (the offer's SHA-256, or
// empty) tell the install step to judge the download as the offered
// release (installer/trustpolicy.h). False, with no ping sent and nothing
// changed, for an offer IsNewer would not make (its address or SHA-256).
bool AcceptSmartUpdate(ProductManifest& manifest, const SmartUpdateOffer& offer,
                       const std::function<void()>& sendPing);
