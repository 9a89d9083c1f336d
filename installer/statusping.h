// The status pings: at each milestone of a run the stub tells the statistics
// server where it got to with one GET whose answer is ignored. This file holds
// what a ping says and how its address is built. Pure; the sending is in
// statusping_win.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The milestones (the "status" parameter).
constexpr const wchar_t kPingManifestLoaded[] = L"0";
constexpr const wchar_t kPingInstallerJobStarted[] = L"1";
constexpr const wchar_t kPingFirstPause[] = L"2";
constexpr const wchar_t kPingInstallerLaunched[] = L"3";
constexpr const wchar_t kPingUpdateTaken[] = L"4";
constexpr const wchar_t kPingInstallFailed[] = L"6";

// What the download before a closing ping took (pings "3" and "6"), each
// value a parameter of its own after the others.
struct PingDownload {
  int64_t firstByteMs = -1;     // "dl_first_ms": start of the download to its first byte; -1 unknown
  int64_t downloadMs = 0;       // "dl_ms": start to end of the download
  uint64_t bytes = 0;           // "dl_bytes"
  uint64_t bytesPerSecond = 0;  // "dl_speed": bytes over the download's time
  uint32_t connections = 0;     // "dl_conns"
  uint32_t retries = 0;         // "dl_retries"
  uint32_t busyAnswers = 0;     // "dl_busy"
  bool resumed = false;         // "dl_resume": 1 when stored progress was taken up
  int32_t error = 0;            // "dl_error": the failure's DM_ERR, 0 without one
};

// Everything one ping carries.
struct PingFields {
  std::wstring base;         // the manifest's "PingModuleEntries": the statistics address with its own query
  std::wstring state;        // the milestone
  std::wstring version;      // the manifest's "Revision"
  std::wstring stubVersion;  // the running stub's file version, dotted
  std::wstring language;     // the manifest's "LANGID"
  std::wstring partner;      // the manifest's "PartnerId"
  std::wstring os;           // PingOsText
  int64_t t1 = 0;            // seconds since 1970-01-01 (UTC)
  std::wstring clientId;     // the machine's id
  bool hasDownload = false;  // the ping ends a download: `download` follows the values above
  PingDownload download;
};

// The ping's address: the base as it stands, then "&module=9100&status=..
// &version=..&dm_version=..&language=..&partnerid=..&os=..&t1=..&t2=..
// &clientid=..", appended directly (a base without a query gets no "?").
// t2 is PingTimeCheck(t1). The values go through EncodeQueryValue, so the
// usual ones (numbers, dotted versions, ids) stand as they are. With a
// download, "&dl_first_ms=..&dl_ms=..&dl_bytes=..&dl_speed=..&dl_conns=..
// &dl_retries=..&dl_busy=..&dl_resume=..&dl_error=.." follows.
std::wstring PingUrl(const PingFields& fields);

// CRC-32 as zlib and PNG compute it: the IEEE 802.3 polynomial, reflected,
// starting from all ones, complemented at the end.
uint32_t Crc32(const uint8_t* data, size_t size);

// The check value of a ping's time: the CRC-32 of t1's eight bytes in
// little-endian order.
uint32_t PingTimeCheck(int64_t t1);

// "<major.minor.build>.<service pack major>.<service pack minor>.<0 on a
// 32-bit system, 1 otherwise>".
std::wstring PingOsText(const std::wstring& windowsVersion, const std::wstring& servicePackMajor,
                        const std::wstring& servicePackMinor, const std::wstring& platformBits);

// A version resource's "FileVersion" text as a ping carries it: every ", "
// becomes "." ("1, 2, 3, 4" reads "1.2.3.4").
std::wstring PingStubVersion(const std::wstring& fileVersion);

// The client id made from a GUID in its registry text form: the braces
// dropped ("{0A1B...}" gives "0A1B..."), 36 characters.
std::wstring ClientIdFromGuidText(const std::wstring& guidText);
