/*
 * Implements the job report's error rule, the translation of request results into DM_ERR codes,
 * and a file map whose insertion order is kept in a separate list.
 */
#include "records/statusreport.h"

#include "foundation/trace.h"

// The progress clock starts when the report is made, so the time without progress is measured from
// then until the byte count first moves.
StatusReport::StatusReport() : LastProgressTime(TickCount()) {}

StatusReport::~StatusReport() = default;

void StatusReport::SetError(int32_t code) {
  Basalt::ExclusiveGuard guard(lock);
  // Example: a stored DM_ERR_NETWORK against a new DM_ERR_SERVER_NOT_AVAIL gives false on every
  // term, so the first error stays.
  const bool replace = Error == DM_ERR_OK || code == DM_ERR_OK || code == DM_ERR_DISK_SPACE ||
                       (code == DM_ERR_GENERAL && Error != DM_ERR_DISK_SPACE);
  if (!replace) return;
  // Only a reset that clears a real error is traced, so repeated calls with 0 stay silent.
  if (code == DM_ERR_OK && Error != DM_ERR_OK) Trace(TRACE_DEBUG, L"StatusReport::SetError() - Reset");
  if (code != DM_ERR_OK) Trace(TRACE_DEBUG, L"StatusReport::SetError() = %x", code);
  Error = code;
}

int32_t StatusReport::CheckINETError(int32_t result) {
  Trace(TRACE_ERROR, L"StatusReport::CheckINETError(): %x", result);
  const uint32_t value = static_cast<uint32_t>(result);
  // Any nonzero value outside facility 0x8007 gives OK; zero passes this test, but its low word is
  // outside the range below.
  if (value != 0 && (value >> 16) != 0x8007) return DM_ERR_OK;
  const uint32_t code = value & 0xFFFF;
  Trace(TRACE_ERROR, L"StatusReport::CheckINETError() WIN32 Error: %x", code);
  // Example: 0x80072EE2 gives the low word 12002, which returns DM_ERR_NETWORK_DISCONNECTED with
  // DM_ERR_TRANSIENT.
  if (code >= 12001 && code <= 12034) {
    switch (code) {
      case 12002:  // time-out
      case 12007:  // name not resolved
        Trace(TRACE_ERROR, L"StatusReport::CheckINETError(): Translates to DM_ERR_NETWORK_DISCONNECTED (Transient)");
        return DM_ERR_NETWORK_DISCONNECTED | DM_ERR_TRANSIENT;
      case 12005:  // invalid URL
      case 12026:
      case 12028:
        Trace(TRACE_ERROR, L"StatusReport::CheckINETError(): Translates to DM_ERR_SERVER_NOT_AVAIL");
        return DM_ERR_SERVER_NOT_AVAIL;
      case 12012:  // shut down
      case 12030:  // connection error
      case 12031:  // connection reset
        Trace(TRACE_ERROR, L"StatusReport::CheckINETError(): Translates to DM_ERR_NETWORK_DISCONNECTED");
        return DM_ERR_NETWORK_DISCONNECTED;
      // Other codes in the range, such as 12029, fall back to DM_ERR_NETWORK.
      default:
        Trace(TRACE_ERROR, L"StatusReport::CheckINETError(): Translates to DM_ERR_NETWORK");
        return DM_ERR_NETWORK;
    }
  }
  Trace(TRACE_ERROR, L"StatusReport::CheckINETError(): Translates to DM_ERR_OK");
  return DM_ERR_OK;
}

FileStatus* StatusReport::AddFile(std::unique_ptr<FileStatus> file) {
  // The Uri is copied because `file` is moved from later.
  const std::wstring uri = file->Uri;
  auto found = Files.find(uri);
  if (found == Files.end()) {
    // A new Uri is appended to the order only once; a repeated Uri keeps its first place.
    FileOrder.push_back(uri);
    found = Files.emplace(uri, nullptr).first;
  }
  // Replacing the record destroys the old one, so pointers to it become invalid.
  found->second = std::move(file);
  return found->second.get();
}

FileStatus* StatusReport::FindFile(const std::wstring& uri) const {
  const auto found = Files.find(uri);
  // The pointer is not owned and lasts until the same Uri is added again.
  return found == Files.end() ? nullptr : found->second.get();
}
