// The system's one HTTP client: a thin synchronous wrapper over WinHTTP.
//
// A caller makes a client on its own stack, gives it one URL, runs one kind of
// request (again when it retries) and destroys it. A client belongs to one
// thread for its whole life and takes no locks of its own; the records it
// advances (FileStatus, StatusReport) are shared and locked by their own locks.
//
// Offsets, sizes and totals are 64-bit throughout, so files and ranges beyond
// 2 GiB and 4 GiB are addressed correctly.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/handle.h"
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

  // Takes the next piece of a range's body, in order, before it is counted;
  // called on the requesting thread, without the file's lock. Returns false
  // when it cannot keep the piece: the transfer then ends with kStopped, that
  // piece uncounted (the sink's owner knows why it refused).
  using RangeSink = std::function<bool(const uint8_t* data, uint32_t size)>;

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

  // Whole requests. None throws.
  // GET into the response text; 0, E_FAIL unless 200, or the failure's code.
  int32_t Get();
  // GET, status only; 0 for 200, E_FAIL otherwise, or the failure's code.
  int32_t Ping();
  // The whole file into `storage`, keeping the file's and the job's counters;
  // 0, 1 when stopped, the status unless 200, or the failure's code (whose
  // DM_ERR meaning is recorded in the job). What this call counted is taken
  // back when it fails.
  int32_t GetToFile(Basalt::CFile& storage, const ProxySettings::Data& proxy, FileStatus* file);

  // True when the transfer for `file` must stop: the file is done or paused,
  // or its job has an error.
  static bool CheckIsFinished(FileStatus* file);
  // HTTP status (or other result) to DM_ERR code.
  static int32_t TranslateError(int32_t code);

  // Size and range requests. None throws.
  // Asks for bytes 0-1; `size` is the Content-Range total, -1 without a usable
  // one, 1 when the server reports 0 bytes (the file then goes whole-file).
  int32_t GetSizeFromRange(const ProxySettings::Data& proxy, FileStatus* file, int64_t& size);
  // HEAD; `size` is the Content-Length, 1 without a usable one (whole-file).
  int32_t GetSize(const ProxySettings::Data& proxy, FileStatus* file, int64_t& size);
  // Fetches `remaining` bytes from `start`, handing them to `sink` piece by
  // piece as they arrive and advancing `start`, `remaining` and the counters
  // by each piece it took, so a retry with the same variables continues where
  // this one stopped. 0 when the range is complete; 1 when stopped or without
  // a sink; 3 when the answer or its data broke off; kFileChanged when the
  // answer does not fit the file; the status unless 200 or 206; otherwise the
  // failure's code. Errors are left to the caller to record.
  int32_t GetRange(uint32_t index, uint64_t& start, uint64_t& remaining, const RangeSink& sink,
                   const ProxySettings::Data& proxy, FileStatus* file);

  // Reads a Content-Range value: returns the total (-1 when unknown) and the
  // range's start and size.
  static int64_t GetBytesFromRange(const std::wstring& value, int64_t& start, int64_t& size);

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
  uint32_t SendPlainGet(const GetTexts& texts, const wchar_t* operation, ScopedInternetHandle& connection,
                        ScopedInternetHandle& request);
  // Connects, opens the request with the proxy credentials, `rangeHeader`
  // (none when empty) and no caching, sends it and receives the answer.
  // False when the file had to stop meanwhile. Raises Basalt::BaseException.
  bool SendEngineRequest(ScopedInternetHandle& request, const EngineRequest& how, const ProxySettings::Data& proxy,
                         const std::wstring& rangeHeader, FileStatus* file);
  // Raises kFileChanged unless the range answer's Content-Range fits the file
  // and the range asked for.
  void CheckRangeAnswer(void* request, uint32_t index, uint64_t start, uint64_t remaining, FileStatus* file);
  // Reads the body piece by piece into a buffer of its own and hands each
  // piece to `take`. Stops (raising kStopped) when `file`, if given, must
  // stop. Raises Basalt::BaseException.
  void ReadBody(void* request, const BodyReading& how, FileStatus* file,
                const std::function<void(const uint8_t* data, uint32_t size)>& take);
  // After `size` was learnt: a size of 0 turns the file into a whole-file
  // download (size 1), and the job's error is cleared.
  void AcceptSize(int64_t& size, const wchar_t* zeroSizeText, FileStatus* file);
  void* OpenRequest(void* connection, const wchar_t* verb);
  void SetProxyCredentials(void* request, const ProxySettings::Data& proxy, const wchar_t* operation,
                           const wchar_t* logFormat);

  std::wstring url_;
  std::wstring hostName_;
  std::wstring urlPath_;
  bool ieProxyInUse_ = false;
  std::wstring response_;
  bool sessionUsesProxy_ = false;
  std::wstring sessionProxy_;
  uint16_t port_ = 80;
  uint32_t scheme_ = 1;  // INTERNET_SCHEME_HTTP; 2 (HTTPS) makes requests secure
  ScopedInternetHandle session_;
  ScopedInternetHandle connection_;  // declared last: closed before the session
};
