// The system's one HTTP client: a thin synchronous wrapper over WinHTTP.
//
// A caller makes a client, gives it a URL and runs requests, again when it
// retries. A client belongs to one thread for its whole life and takes no
// locks of its own; the records it advances (FileStatus, StatusReport) are
// shared and locked by their own locks. The engine's pool workers keep one
// client each across their jobs, so the connection to a server stays open
// from one range to the next (a URL on another server drops it).
//
// Offsets, sizes and totals are 64-bit throughout, so files and ranges beyond
// 2 GiB and 4 GiB are addressed correctly.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/handle.h"
#include "httpclient/httprules.h"
#include "httpclient/proxysettings.h"

class FileStatus;
namespace Basalt {
class CFile;
}

// WinHTTP handles (sessions, connections, requests). HINTERNET is a plain
// pointer; <winhttp.h> stays out of this header because it clashes with
// <wininet.h>, which users of the client may need.
struct InternetHandleTraits {
  using Handle = void*;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h);
};
using ScopedInternetHandle = Basalt::ScopedGeneric<InternetHandleTraits>;

class HttpClient {
 public:
  // Results besides 0 and the raw HTTP/HRESULT codes.
  static constexpr int32_t kStopped = 1;        // paused, exiting, or the job has an error
  static constexpr int32_t kRetryTransfer = 3;  // the response or its data broke off; try again
  static constexpr int32_t kFileChanged = static_cast<int32_t>(0x80072F00);  // HRESULT of 12032
  // The file on the server is no longer the version the range asked for
  // (its If-Range was answered with the whole file, or the answer names
  // another validator): what was stored of it belongs to another version.
  static constexpr int32_t kFileReplaced = static_cast<int32_t>(0x80040201);
  // The answer came in a Content-Encoding (gzip, ...): its bytes are not the
  // file's and are never stored as such.
  static constexpr int32_t kEncodedBody = static_cast<int32_t>(0x80040202);

  // Takes the next piece of a range's body, in order. Called on the
  // requesting thread with the file's lock held exclusively (the sink must
  // not take it), so what the sink stores and what the client counts move
  // together. Returns how many of the bytes it kept: all of them to go on;
  // fewer when the range ends there (it was shortened meanwhile), which
  // completes the transfer; -1 when it cannot keep the piece, which ends the
  // transfer with kStopped, the piece uncounted (the sink's owner knows why).
  using RangeSink = std::function<int64_t(const uint8_t* data, uint32_t size)>;

  // Get's answer was longer than it takes: HRESULT of ERROR_FILE_TOO_LARGE.
  static constexpr int32_t kAnswerTooLarge = static_cast<int32_t>(0x800700DF);

  // Bounds of a whole request (Get, Ping), in milliseconds: finding the
  // server, connecting, sending, each wait for the answer, and the body as a
  // whole. A server that stops answering ends the request with WinHTTP's
  // time-out error instead of holding its caller (a ping at the process's
  // end, the update query before the dialog). The browser's proxy setting
  // still shortens the connect time-out to 2 s.
  struct Timeouts {
    int32_t resolveMs;
    int32_t connectMs;
    int32_t sendMs;
    int32_t receiveMs;
    uint32_t bodyMs;
  };
  static constexpr Timeouts kPingTimeouts = {5000, 5000, 5000, 5000, 5000};
  static constexpr Timeouts kGetTimeouts = {10000, 10000, 10000, 15000, 30000};

  // Thrown on the client's thread when another thread gave the client up
  // (Abandon) while it waited on the network. It derives from nothing the
  // requests and jobs catch, so it unwinds straight to whoever runs the job
  // and nothing on the way touches a record or a storage file again.
  struct Abandoned {};

  HttpClient();
  virtual ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Stores and cracks the URL. 0, or the HRESULT of the cracking failure
  // (host, path, port and scheme then stay as they were).
  int32_t SetUrl(const std::wstring& url);

  // (Re)opens the session when the proxy choice changed or none is open.
  // 0, or 1 when WinHTTP gives no session. Never throws.
  int32_t Open(bool useProxy, const std::wstring& proxy);
  // Makes the connection handle once; throws Basalt::BaseException.
  void Connect();
  // Applies the user's browser proxy configuration and a 2 s connect time-out
  // to a request. Never throws.
  void LoadIEProxy(void* request);

  std::wstring GetResponse() const { return response_; }

  // What the last engine request's answer said of the file: its validator
  // (a strong ETag, else its Last-Modified date; empty when it gave neither)
  // and the seconds its Retry-After asked to wait (-1 when it had none).
  const std::wstring& Validator() const { return validator_; }
  int64_t RetryAfterSeconds() const { return retryAfter_; }

  // Whole requests. None throws.
  // GET into the response text; 0, E_FAIL unless 200, kAnswerTooLarge (and
  // no text) for an answer of more than `maxBytes`, or the failure's code.
  int32_t Get(uint64_t maxBytes = HttpRules::kMaxAnswerBytes);
  // GET, status only; 0 for 200, E_FAIL otherwise, or the failure's code.
  int32_t Ping();
  // Bounds for this client's Get and Ping instead of kGetTimeouts and
  // kPingTimeouts (tests shorten them).
  void SetWholeRequestTimeouts(const Timeouts& timeouts) {
    wholeTimeouts_ = timeouts;
    customTimeouts_ = true;
  }
  // The whole file into `storage`, keeping the file's and the job's counters;
  // 0, 1 when stopped, the status unless 200, kEncodedBody for an encoded
  // answer, or the failure's code (whose DM_ERR meaning is recorded in the
  // job). What this call counted is taken back when it fails; on success the
  // file's total is what arrived.
  int32_t GetToFile(Basalt::CFile& storage, const ProxySettings::Data& proxy, FileStatus* file);

  // True when the transfer for `file` must stop: the file is done or paused,
  // or its job has an error.
  static bool CheckIsFinished(FileStatus* file);
  // HTTP status (or other result) to DM_ERR code.
  static int32_t TranslateError(int32_t code);

  // Size and range requests. None throws.
  // Asks for bytes 0-1; `size` is the Content-Range total (also of a 416
  // answer: an empty file), -1 without a usable one (none, one that does not
  // start at byte 0, or an encoded answer), 1 when the server reports 0 bytes
  // (the file then goes whole-file). The answer's validator is kept
  // (Validator).
  // With `keepFirstBytes` it asks for the whole file from byte 0 instead, and
  // a usable 206 answer stays open with its body unread (HasKeptAnswer): the
  // next GetRange from byte 0 of the same URL reads it instead of asking
  // again, so the file's first bytes cost no round trip of their own.
  int32_t GetSizeFromRange(const ProxySettings::Data& proxy, FileStatus* file, int64_t& size,
                           bool keepFirstBytes = false);
  // An answer of GetSizeFromRange is open with its body unread. Any other
  // request, another URL or another session drops it.
  bool HasKeptAnswer() const { return static_cast<bool>(keptAnswer_); }
  // Closes the kept answer (its connection goes with its unread body).
  void DropKeptAnswer() { keptAnswer_.reset(); }
  // HEAD; `size` is the Content-Length, 1 without a usable one (whole-file).
  int32_t GetSize(const ProxySettings::Data& proxy, FileStatus* file, int64_t& size);
  // Fetches `remaining` bytes from `start`, handing them to `sink` piece by
  // piece as they arrive and advancing `start`, `remaining` and the counters
  // by what it kept, so a retry with the same variables continues where this
  // one stopped. Asks with If-Range when the file has a validator; from
  // byte 0 it reads the kept answer of the size request, if there is one,
  // without asking. 0 when the
  // range is complete (also when the sink ended it early); 1 when stopped or
  // without a sink; 3 when the answer or its data broke off; kFileChanged
  // when the answer does not fit the file; kFileReplaced when the file is now
  // another version; kEncodedBody for an encoded answer; the status unless
  // 200 or 206; otherwise the failure's code. Errors are left to the caller
  // to record.
  int32_t GetRange(uint32_t index, uint64_t& start, uint64_t& remaining, const RangeSink& sink,
                   const ProxySettings::Data& proxy, FileStatus* file);

  // Reads a Content-Range value: returns the total (-1 when unknown) and the
  // range's start and size.
  static int64_t GetBytesFromRange(const std::wstring& value, int64_t& start, int64_t& size);

  // A server that stops sending holds a synchronous WinHTTP call for up to
  // its receive time-out, and closing the request's handles does not end the
  // call (measured under Wine 8). Another thread can instead let the waiting
  // client go: the client's thread marks each call that waits on the network,
  // and `Abandon` settles, under one lock with those marks, what the waiting
  // call may still do. Off unless WatchWaits was called.
  void WatchWaits() { watchWaits_ = true; }
  // Another thread: if the client is waiting on the network now, gives it
  // up: the wait then ends in Abandoned on the client's thread, which stores
  // and counts nothing more. The first time, the body bytes the client holds
  // are handed on first. Then `release` runs (with `first` true the first
  // time: the job's claims go back then) while the client cannot leave the
  // wait. False, with nothing done, when the client is not waiting.
  bool Abandon(const std::function<void(bool first)>& release);
  // Another thread: while the client waits on the network, hands on the body
  // bytes it has held for at least `minAgeMs` (stored and counted as if the
  // client had done it), so a stalled line holds back no progress.
  void HandOnHeld(uint32_t minAgeMs);
  // The client's thread, after Abandoned: the client serves again.
  void Rejoin();

 private:
  // The log texts of one plain GET sequence (Get and Ping word them differently).
  struct GetTexts {
    const wchar_t* connecting;
    const wchar_t* opening;
    const wchar_t* proxy;
    const wchar_t* sending;
    const wchar_t* receiving;
    const wchar_t* status;
  };
  // How one of the engine's requests is made and logged (defined with the code).
  struct EngineRequest;
  // How a body is read (defined with the code).
  struct BodyReading;

  // Connects, opens a GET with the browser's proxy, sends and receives;
  // returns the HTTP status. Raises Basalt::BaseException on failure.
  uint32_t SendPlainGet(const GetTexts& texts, const wchar_t* operation, const Timeouts& timeouts,
                        ScopedInternetHandle& connection, ScopedInternetHandle& request);
  // Connects, opens the request with the proxy credentials, `headers`, no
  // caching and no content encoding, sends it and receives the answer.
  // False when the file had to stop meanwhile. Raises Basalt::BaseException.
  bool SendEngineRequest(ScopedInternetHandle& request, const EngineRequest& how, const ProxySettings::Data& proxy,
                         const std::vector<std::wstring>& headers, FileStatus* file);
  // Raises kFileChanged unless the range answer's Content-Range fits the file
  // and the range asked for.
  void CheckRangeAnswer(void* request, uint32_t index, uint64_t start, uint64_t remaining, FileStatus* file);
  // Reads the body piece by piece into the client's buffer and hands each
  // piece to `take`, until the body ends or `take` returns false. Stops
  // (raising kStopped) when `file`, if given, must stop. Raises
  // Basalt::BaseException.
  using Taker = std::function<bool(const uint8_t* data, uint32_t size)>;
  void ReadBody(void* request, const BodyReading& how, FileStatus* file, const Taker& take);
  // Runs `call`, a WinHTTP call that may wait on the network, marked as a
  // wait (WatchWaits); raises Abandoned when the client was given up
  // meanwhile. Keeps the call's last error.
  template <typename Call>
  int WaitOn(Call call);
  // Hands the held body bytes to the taker; the body's end or a refusal met
  // here is kept for the client's thread (HeldOutcome). waitLock_ held, or
  // the client's own thread outside a wait.
  void HandOnHeldLocked();
  // The client's thread, after a wait: true when the taker took its last
  // piece meanwhile (the body is done); raises what it raised meanwhile.
  bool HeldOutcome();
  // Keeps what the answer says of the file (Validator, RetryAfterSeconds);
  // true when its body is in a Content-Encoding.
  bool ReadAnswerHeaders(void* request);
  // After `size` was learnt: a size of 0 turns the file into a whole-file
  // download (size 1), and the job's error is cleared.
  void AcceptSize(int64_t& size, const wchar_t* zeroSizeText, FileStatus* file);
  void* OpenRequest(void* connection, const wchar_t* verb);
  void SetProxyCredentials(void* request, const ProxySettings::Data& proxy, const wchar_t* operation,
                           const wchar_t* logFormat);

  std::wstring url_;
  uint32_t secureFailureFlags_ = 0;  // why the last request's certificate was refused (SecureChannel)
  std::wstring validator_;
  int64_t retryAfter_ = -1;
  Timeouts wholeTimeouts_ = kGetTimeouts;
  bool customTimeouts_ = false;
  std::vector<uint8_t> buffer_;  // gathers a body's pieces; kept for the next request
  uint32_t held_ = 0;            // bytes at the start of buffer_ not handed on yet
  int64_t heldSince_ = 0;        // when the first of them arrived (microseconds)
  const Taker* taker_ = nullptr; // where held bytes go, while a body is read
  bool takerDone_ = false;       // it took its last piece on another thread
  std::exception_ptr takerFailure_;  // it refused a piece on another thread
  // Changed only by the client's thread, outside waits; read by other threads
  // only during a wait, under waitLock_.
  bool watchWaits_ = false;
  std::mutex waitLock_;  // guards waiting_ and abandoned_; during a wait, the held bytes too
  bool waiting_ = false;    // in a call that waits on the network
  bool abandoned_ = false;  // given up by another thread
  std::wstring hostName_;
  std::wstring urlPath_;
  bool ieProxyInUse_ = false;
  std::wstring response_;
  bool sessionUsesProxy_ = false;
  std::wstring sessionProxy_;
  uint16_t port_ = 80;
  uint32_t scheme_ = 1;  // INTERNET_SCHEME_HTTP; 2 (HTTPS) makes requests secure
  ScopedInternetHandle session_;
  ScopedInternetHandle connection_;  // closed before the session
  // The size request's answer whose body (the file from byte 0, of
  // keptLength_ bytes) is still unread; closed before its connection.
  ScopedInternetHandle keptAnswer_;
  uint64_t keptLength_ = 0;
};
