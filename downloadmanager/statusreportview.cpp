/*
 * Answers a listener's questions about a job's StatusReport, turning unknown counters (-1) into
 * values a caller can use: GetComplete gives the job's totals and complete flag, while
 * GetFileCount and GetFileDetails walk its files in FileOrder.
 */
#include "downloadmanager/statusreportview.h"

#include "foundation/trace.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace {

// -1 in a counter means "unknown".
constexpr int64_t kUnknown = -1;

}  // namespace

bool DownloadManagerStatusReport::GetComplete(int32_t* error, int64_t* total, int64_t* complete, int32_t* percent) {
  // With a required counter missing only error, when given, receives DM_API_FAILED, and true is
  // returned.
  if (!total || !complete || !percent) {
    Trace(TRACE_ERROR, L"NULL Pointers passed for DownloadManagerStatusReport::GetComplete\n");
    if (error) *error = DM_API_FAILED;
    return true;
  }
  *total = 0;
  *complete = 0;
  *percent = 0;
  // The counters are already zeroed, so without a report the caller gets 0, 0, 0 and false.
  if (!report_) return false;
  if (error) *error = report_->Error;
  *total = static_cast<int64_t>(report_->BytesTotal);
  // An unknown total becomes 1 and an unknown complete 0, so the percent is worked out from 0 of
  // 1: 0.
  if (*total == kUnknown) *total = 1;
  *complete = static_cast<int64_t>(report_->BytesComplete);
  if (*complete == kUnknown) *complete = 0;
  // Only a complete job without error reads 100; a complete job with an error gets its byte ratio,
  // e.g. 200 of 300 gives 66.
  if (report_->Complete && report_->Error == DM_ERR_OK)
    *percent = 100;
  else
    *percent = ComputePercent(static_cast<uint64_t>(*complete), static_cast<uint64_t>(*total));
  return report_->Complete;
}

uint32_t DownloadManagerStatusReport::GetFileCount() {
  return report_ ? static_cast<uint32_t>(report_->FileOrder.size()) : 0;
}

int32_t DownloadManagerStatusReport::GetFileDetails(uint32_t index, wchar_t** buffer, uint32_t size, int64_t* total,
                                                    int64_t* complete, int32_t* percent) {
  if (!report_ || index >= report_->FileOrder.size()) return DM_API_FAILED;
  const std::wstring& uri = report_->FileOrder[index];
  // `size` must exceed the Uri's length to leave room for the terminator; on failure the buffer is
  // untouched.
  if (!buffer || !*buffer || uri.size() >= size) {
    Trace(TRACE_ERROR, L"DownloadManagerStatusReport::GetFileDetails - memory allocation failure");
    return DM_API_BUFFER;
  }
  // The Uri is copied before its record is looked up, so an entry without a record still fills the
  // buffer and then returns DM_API_FAILED.
  uri.copy(*buffer, uri.size());
  (*buffer)[uri.size()] = L'\0';
  const FileStatus* file = report_->FindFile(uri);
  if (!file) {
    Trace(TRACE_ERROR, L"DownloadManagerStatusReport::GetFileDetails - Failed to find details for file %s",
          uri.c_str());
    return DM_API_FAILED;
  }
  // Each count is optional; unknown values (-1) come back as 0.
  auto known = [](int64_t value) { return value == kUnknown ? 0 : value; };
  if (total) *total = known(static_cast<int64_t>(file->BytesTotal));
  if (complete) *complete = known(static_cast<int64_t>(file->BytesComplete));
  if (percent) *percent = file->PercentComplete == -1 ? 0 : file->PercentComplete;
  return DM_API_OK;
}
