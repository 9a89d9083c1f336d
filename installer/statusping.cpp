/*
 * Builds the text of a status ping's address and the small values that go into it: the OS text,
 * the dotted stub version, the client id taken from a GUID's text, and a CRC-32 check of the
 * ping's time. PingUrl passes each text field through EncodeQueryValue, but not the base or the
 * two times, and appends the download parameters only when hasDownload is set. PingTimeCheck feeds
 * t1's eight bytes to Crc32, which builds its lookup table once, on the first call.
 */
#include "installer/statusping.h"

#include "foundation/format.h"
#include "installer/queryvalue.h"

namespace {

// The reflected polynomial of CRC-32, one table entry per byte value.
struct Crc32Table {
  // entries[i] is the CRC of the single byte i, so Crc32 handles a whole byte with one lookup
  // instead of eight bit steps.
  uint32_t entries[256];
  Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};

}  // namespace

std::wstring PingUrl(const PingFields& fields) {
  const std::wstring t1 = Basalt::FormatW(L"%I64d", fields.t1);
  // t2 is computed from the numeric t1, not from its text, so both come from the same field.
  const std::wstring t2 = Basalt::FormatW(L"%u", PingTimeCheck(fields.t1));
  std::wstring download;
  // Without a download the tail stays empty and the address ends with the client id.
  if (fields.hasDownload) {
    const PingDownload& d = fields.download;
    download = Basalt::FormatW(
        L"&dl_first_ms=%I64d&dl_ms=%I64d&dl_bytes=%I64u&dl_speed=%I64u&dl_conns=%u&dl_retries=%u&dl_busy=%u"
        L"&dl_resume=%d&dl_error=%d",
        d.firstByteMs, d.downloadMs, d.bytes, d.bytesPerSecond, d.connections, d.retries, d.busyAnswers,
        d.resumed ? 1 : 0, d.error);
  }
  return Basalt::FormatW(
      L"%s&module=9100&status=%s&version=%s&dm_version=%s&language=%s&partnerid=%s&os=%s&t1=%s&t2=%s&clientid=%s%s",
      fields.base.c_str(), EncodeQueryValue(fields.state).c_str(), EncodeQueryValue(fields.version).c_str(),
      EncodeQueryValue(fields.stubVersion).c_str(), EncodeQueryValue(fields.language).c_str(),
      EncodeQueryValue(fields.partner).c_str(), EncodeQueryValue(fields.os).c_str(), t1.c_str(), t2.c_str(),
      EncodeQueryValue(fields.clientId).c_str(), download.c_str());
}

uint32_t Crc32(const uint8_t* data, size_t size) {
  // A function-local static is built on the first call only, and the language makes that first
  // construction thread-safe.
  static const Crc32Table table;
  uint32_t crc = 0xFFFFFFFFu;
  // With size 0 the loop never reads data, crc stays all ones and the complement returns 0, even
  // for a null pointer.
  for (size_t i = 0; i < size; ++i) crc = table.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t PingTimeCheck(int64_t t1) {
  const uint64_t value = static_cast<uint64_t>(t1);
  uint8_t bytes[8];
  // i = 0 stores the lowest byte, so the byte order is little-endian on any host; a negative t1 is
  // converted modulo 2^64 first.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return Crc32(bytes, sizeof(bytes));
}

std::wstring PingOsText(const std::wstring& windowsVersion, const std::wstring& servicePackMajor,
                        const std::wstring& servicePackMinor, const std::wstring& platformBits) {
  // Only exactly "32" gives "0"; any other text, including an empty one, gives "1".
  return windowsVersion + L"." + servicePackMajor + L"." + servicePackMinor + L"." +
         (platformBits == L"32" ? L"0" : L"1");
}

std::wstring PingStubVersion(const std::wstring& fileVersion) {
  std::wstring out;
  for (size_t i = 0; i < fileVersion.size(); ++i) {
    // At the last index compare reads only the one remaining character, so a trailing "," never
    // matches; "1,2, 3" gives "1,2.3".
    if (fileVersion.compare(i, 2, L", ") == 0) {
      out.push_back(L'.');
      // Skips the blank; the loop's own increment then moves past it.
      ++i;
    } else {
      out.push_back(fileVersion[i]);
    }
  }
  return out;
}

std::wstring ClientIdFromGuidText(const std::wstring& guidText) {
  // Drops the first and last characters whatever they are, without checking for braces; "{" or
  // "{}" gives an empty id.
  return guidText.size() >= 2 ? guidText.substr(1, guidText.size() - 2) : std::wstring();
}
