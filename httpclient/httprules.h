// The HTTP client's pure rules: reading and writing the header values it
// uses, checking a range answer against what was asked, the mapping of
// request results to download-manager codes, and the body's text decoding.
// No Windows header here, so all of it is tested natively too.
#pragma once
#include <cstdint>
#include <string>

class FileStatus;

namespace HttpRules {

// The most of an answer's body a whole request (Get) takes into memory. Its
// one caller, the update query, expects a few hundred bytes; a longer answer
// is refused, not read.
constexpr uint64_t kMaxAnswerBytes = 64 * 1024;

// True when the transfer for `file` must stop: the file is done or paused
// (State 3 and above), or its job has an error. Takes the file's lock and
// then its report's lock, both shared.
bool CheckIsFinished(FileStatus& file);

// Reads a Content-Range value "bytes <first>-<last>/<total>" with 64-bit
// numbers. Returns the total, or -1 when it is unknown. An empty value leaves
// `size` untouched and sets `start` to 0; an unreadable one (also "bytes
// */1000", or first > last) logs an error and sets start 0, size 0.
int64_t ParseContentRange(const std::wstring& value, int64_t& start, int64_t& size);

// Reads a Content-Length value as the C runtime's decimal conversion does
// (leading blanks, a sign, the digits up to the first other character; 0 when
// there are none), but 64-bit. Returns -1 for a negative value or one that
// does not fit in 63 bits: such a length is not usable.
int64_t ParseContentLength(const std::wstring& value);

// The total an unsatisfiable-range answer (416) names in its Content-Range,
// "bytes */<total>"; -1 for any other value. An empty file answers a request
// for its first bytes this way.
int64_t ParseUnsatisfiedRange(const std::wstring& value);

// True when a Content-Encoding value leaves the body as the file's own bytes:
// none at all, or "identity". Anything else (gzip, ...) must never be stored
// as the file.
bool IsIdentityEncoding(const std::wstring& contentEncoding);

// What identifies this version of the file, to send back as If-Range: a
// strong ETag, else the Last-Modified date; empty when neither is usable (a
// weak ETag cannot be used with If-Range).
std::wstring ChooseValidator(const std::wstring& etag, const std::wstring& lastModified);

// The seconds a Retry-After value asks to wait: a number of seconds, or an
// HTTP date taken against `now` (Unix seconds; a date in the past waits 0).
// -1 for a value that is neither.
int64_t ParseRetryAfter(const std::wstring& value, int64_t now);

// The header asking for `size` bytes from `start`: "Range: bytes=<first>-<last>".
std::wstring RangeHeader(uint64_t start, uint64_t size);

// What a 206/200 answer's Content-Range says about the request it answers.
enum class RangeAnswer {
  kAccept,       // the data is what was asked for (or the header said too little to tell)
  kFileChanged,  // the total differs from the size the download was planned with
  kStartMoved,   // the data starts elsewhere than asked: storing it would corrupt the file
};
// `parsedTotal` and `parsedStart` come from ParseContentRange; a total of -1
// (unreadable header) skips both checks.
RangeAnswer CheckRangeAnswer(int64_t parsedTotal, int64_t parsedStart, uint64_t knownTotal,
                             uint64_t requestedStart);

// Maps a request result (an HTTP status code or any other code) to a DM_ERR
// code, logging as the download jobs expect. 0 stays 0. A refused server
// identity (IsServerIdentityFailure) gives DM_ERR_SERVER_IDENTITY.
int32_t TranslateError(int32_t code);

// True for a request result that says the server's identity could not be
// verified: the HRESULT of one of WinHTTP's certificate or secure-channel
// errors, or of a refused redirect from https to http. Retrying cannot cure
// any of them.
bool IsServerIdentityFailure(int32_t result);
// WinHTTP's name for such a result ("ERROR_WINHTTP_SECURE_CERT_DATE_INVALID"),
// for the trace log; empty for any other result.
const wchar_t* ServerIdentityFailureName(int32_t result);
// The certificate failure flags of WinHTTP's secure-failure notice as names
// joined by "|" ("CERT_DATE_INVALID|INVALID_CA"), for the trace log; unknown
// bits as hex; "none" for 0.
std::wstring SecureFailureFlagNames(uint32_t flags);

// A proxy user name or password as it may appear in a log: "***", or empty
// when it is empty. The log can be read by every user.
std::wstring MaskCredential(const std::wstring& credential);

// Turns a body that arrives in pieces from UTF-8 into UTF-16 text. A character
// cut between two pieces is held back until its remaining bytes arrive, so a
// multi-byte character on a read boundary is not mangled: the text does not
// depend on where the pieces were cut (as long as no piece holds a zero byte).
class Utf8Stream {
 public:
  // Takes the bytes of one piece up to its first zero byte and returns the
  // text they complete.
  std::wstring Feed(const char* data, size_t size);
  // At the end of the body: returns whatever is held back (each byte of an
  // incomplete character reads as U+FFFD).
  std::wstring Flush();

 private:
  std::string pending_;  // the start of a character whose rest has not arrived
};

}  // namespace HttpRules
