// The download path's error codes (DM_ERR), shared by the HTTP client, the
// range engine, the download manager, the installer job and the dialogs. The
// settings store uses the same numbers for its own results.
#pragma once
#include <cstdint>

constexpr int32_t DM_ERR_OK = 0;
constexpr int32_t DM_ERR_GENERAL = 0x1000;
constexpr int32_t DM_ERR_BUFFER_SIZE = 0x1001;  // settings store only; the needed size is returned
constexpr int32_t DM_ERR_NOT_FOUND = 0x1004;
constexpr int32_t DM_ERR_SERVER_NOT_AVAIL = 0x1005;
constexpr int32_t DM_ERR_NETWORK = 0x1007;
constexpr int32_t DM_ERR_NETWORK_DISCONNECTED = 0x1008;
constexpr int32_t DM_ERR_JOB_NOT_FOUND = 0x1009;
constexpr int32_t DM_ERR_JOB_TRANSFERRED = 0x100A;
constexpr int32_t DM_ERR_STORAGE_FILE = 0x100B;
constexpr int32_t DM_ERR_DISK_SPACE = 0x100C;
// The server's identity could not be verified: its certificate was refused
// (untrusted issuer, expired, another host's name, revoked...) or a secure
// address redirected to a plain one. Never transient: trying again cannot
// make the certificate good, and going on would trust an unknown server.
constexpr int32_t DM_ERR_SERVER_IDENTITY = 0x100D;

// Added to a code for a condition expected to clear by itself; the code's
// meaning is unchanged.
constexpr int32_t DM_ERR_TRANSIENT = 0x10000;

inline constexpr bool IsTransientError(int32_t code) { return (code & DM_ERR_TRANSIENT) != 0; }
// The code without the transient flag.
inline constexpr int32_t BaseErrorCode(int32_t code) { return code & ~DM_ERR_TRANSIENT; }

// The code's name, without the transient flag, for logs and tools.
inline const char* DmErrorName(int32_t code) {
  switch (BaseErrorCode(code)) {
    case DM_ERR_OK: return "DM_ERR_OK";
    case DM_ERR_GENERAL: return "DM_ERR_GENERAL";
    case DM_ERR_BUFFER_SIZE: return "DM_ERR_BUFFER_SIZE";
    case DM_ERR_NOT_FOUND: return "DM_ERR_NOT_FOUND";
    case DM_ERR_SERVER_NOT_AVAIL: return "DM_ERR_SERVER_NOT_AVAIL";
    case DM_ERR_NETWORK: return "DM_ERR_NETWORK";
    case DM_ERR_NETWORK_DISCONNECTED: return "DM_ERR_NETWORK_DISCONNECTED";
    case DM_ERR_JOB_NOT_FOUND: return "DM_ERR_JOB_NOT_FOUND";
    case DM_ERR_JOB_TRANSFERRED: return "DM_ERR_JOB_TRANSFERRED";
    case DM_ERR_STORAGE_FILE: return "DM_ERR_STORAGE_FILE";
    case DM_ERR_DISK_SPACE: return "DM_ERR_DISK_SPACE";
    case DM_ERR_SERVER_IDENTITY: return "DM_ERR_SERVER_IDENTITY";
    default: return "DM_ERR_?";
  }
}

// Result of a request or a job step that was stopped (paused, ended, or the
// job already has an error). Never recorded as an error.
constexpr int32_t DM_RESULT_STOPPED = 1;

// Results of the download manager's interface and of its status report view.
// These are not DM_ERR codes.
enum DmApiResult : int32_t {
  DM_API_OK = 0,
  DM_API_FAILED = -1,           // report missing, start failed, index or file not found
  DM_API_JOB_EXISTS = -2,       // a job of that name already exists
  DM_API_JOB_UNKNOWN = -3,      // never created, or unknown to the downloader
  DM_API_FILE_NOT_ON_DISK = -5,
  DM_API_BUFFER = -6,           // buffer missing or too small
  DM_API_FILE_OPEN = -7,
  DM_API_URI_EXISTS = -8,       // the URI is already a target of the job
};
