#include "downloadmanager/downloaderjob.h"

#include "downloadmanager/downloadmanagerapi.h"
#include "downloadmanager/statusupdate.h"
#include "foundation/trace.h"
#include "records/dmerror.h"

namespace {

// The errors the user is asked about: the network or the server may come back.
bool IsRetryable(int32_t error) {
  const int32_t code = error & 0xFFFF;
  return code == DM_ERR_NETWORK_DISCONNECTED || code == DM_ERR_NETWORK || code == DM_ERR_SERVER_NOT_AVAIL;
}

uint64_t Count(int64_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

}  // namespace

DownloaderJob::DownloaderJob(const std::wstring& jobName, IStatusUpdate* status, IDownloadManagerAPI* manager)
    : status_(status), manager_(manager), jobName_(jobName) {
  Trace(TRACE_DEBUG, L"DownloaderJob::DownloaderJob()");
  if (!manager_) manager_ = GetDownloadManagerAPI();
  if (manager_) manager_->CreateJob(jobName_.c_str());
  Trace(TRACE_DEBUG, L"DownloaderJob::DownloaderJob() - End");
}

DownloaderJob::~DownloaderJob() {
  Trace(TRACE_DEBUG, L"DownloaderJob::~DownloaderJob()");
  Trace(TRACE_DEBUG, L"DownloaderJob::~DownloaderJob() - End");
}

int32_t DownloaderJob::AddTarget(const std::wstring& uri, const std::wstring& destination) {
  Trace(TRACE_DEBUG, L"DownloaderJob::AddTarget()");
  const int32_t result =
      manager_ ? manager_->AddJobTargetWithPath(jobName_.c_str(), uri.c_str(), destination.c_str()) : DM_API_FAILED;
  targets_[uri] = destination;
  if (result != DM_API_OK) {
    Trace(TRACE_ERROR, L"Failed to Add Target URI %s, Dest %s", uri.c_str(), destination.c_str());
  }
  Trace(TRACE_DEBUG, L"DownloaderJob::AddTarget() - End");
  return result;
}

int32_t DownloaderJob::StartDownload() {
  Trace(TRACE_DEBUG, L"DownloaderJob::StartDownload()");
  const int32_t result = manager_ ? manager_->StartJob(jobName_.c_str(), this) : DM_API_FAILED;
  Trace(TRACE_DEBUG, L"DownloaderJob::StartDownload() - End");
  return result;
}

int32_t DownloaderJob::GetPercentageComplete(uint64_t* bytesTotal, uint64_t* bytesComplete, int32_t* percent) {
  Trace(TRACE_DEBUG, L"DownloaderJob::GetPercentageComplete()");
  int32_t error;
  {
    Basalt::SharedGuard guard(lock_);
    if (bytesTotal) *bytesTotal = bytesTotal_;
    if (bytesComplete) *bytesComplete = bytesComplete_;
    // 100 % only once the files are in place, not when the bytes are in.
    if (percent) *percent = percent_ >= 100 && !complete_ ? 99 : percent_;
    error = error_;
  }
  Trace(TRACE_DEBUG, L"DownloaderJob::GetPercentageComplete() - End");
  return error;
}

void DownloaderJob::Pause() {
  Trace(TRACE_DEBUG, L"DownloaderJob::Pause()");
  if (manager_) {
    manager_->PauseJob(jobName_.c_str());
  } else {
    Trace(TRACE_ERROR, L"No API Available to call Pause");
  }
  Trace(TRACE_DEBUG, L"DownloaderJob::Pause() - End");
}

void DownloaderJob::Resume() {
  if (manager_) {
    manager_->ResumeJob(jobName_.c_str());
  } else {
    Trace(TRACE_ERROR, L"No API Available to call Resume");
  }
  Trace(TRACE_DEBUG, L"DownloaderJob::Resume() - End");
}

void DownloaderJob::SetCancelled() {
  Trace(TRACE_DEBUG, L"DownloaderJob::SetCancelled()");
  if (manager_) manager_->PauseJob(jobName_.c_str());
  Trace(TRACE_DEBUG, L"DownloaderJob::SetCancelled() - End");
}

std::wstring DownloaderJob::GetLocalFile(const std::wstring& uri) {
  Trace(TRACE_DEBUG, L"DownloaderJob::GetLocalFile()");
  const auto found = targets_.find(uri);
  Trace(TRACE_DEBUG, L"DownloaderJob::GetLocalFile() - End");
  return found == targets_.end() ? std::wstring() : found->second;
}

bool DownloaderJob::IsComplete() {
  Basalt::SharedGuard guard(lock_);
  return complete_;
}

void DownloaderJob::StoreError(int32_t error) {
  Basalt::ExclusiveGuard guard(lock_);
  error_ = error;
}

void DownloaderJob::EndWithError(int32_t error) {
  // Retired with its state kept on disk (the next start resumes it): left
  // running, the status thread would resume it after this report and try
  // the refused server again and again while the workflow ends.
  manager_->CompleteJob(jobName_.c_str());
  StoreError(error);
}

void DownloaderJob::ReportStatus(const wchar_t* jobName, IDownloadManagerStatusReport* report) {
  Trace(TRACE_DEBUG, L"DownloaderJob::ReportStatus()");
  if (!report || !manager_) return;
  int32_t error = DM_ERR_OK;
  bool complete;
  bool grew;
  {
    Basalt::ExclusiveGuard guard(lock_);
    int64_t total = 0;
    int64_t done = 0;
    int32_t percent = 0;
    complete = report->GetComplete(&error, &total, &done, &percent);
    bytesTotal_ = Count(total);
    percent_ = percent;
    // Only bytes that came in count as progress; a count that went down was
    // data taken back.
    grew = Count(done) > bytesComplete_;
    bytesComplete_ = Count(done);
    if (error != DM_ERR_OK) complete = false;
  }

  if (error != DM_ERR_OK) {
    if (++errorCount_ > kMaxRetryQuestions) {
      Trace(TRACE_ERROR, L"DownloaderJob::ReportStatus() - error %x %d times without progress", error, errorCount_);
      EndWithError(error);
      return;
    }
    if (!IsRetryable(error)) {
      EndWithError(error);
      return;
    }
    const bool retry = status_ && status_->AskRetry(error);
    if (!retry) {
      EndWithError(error);
      Trace(TRACE_DEBUG, L"DownloaderJob::ReportStatus() - End on user request");
      return;
    }
    if (error & DM_ERR_TRANSIENT) {
      // The status thread clears the error and resumes the job after this
      // call; this undoes a pause of the manager as well.
      manager_->ResumeJob(jobName_.c_str());
    } else {
      // Sized again, keeping what is stored.
      const int32_t restarted = manager_->StartJob(jobName_.c_str(), this);
      if (restarted != DM_API_OK) {
        Trace(TRACE_ERROR, L"DownloaderJob::ReportStatus() - restart failed (%d)", restarted);
        StoreError(error);
        return;
      }
    }
  } else {
    if (complete) {
      // The files are checked in place before the job counts as complete.
      const int32_t placed = manager_->CompleteJob(jobName_.c_str());
      Basalt::ExclusiveGuard guard(lock_);
      if (placed == DM_ERR_OK) {
        complete_ = true;
      } else {
        Trace(TRACE_ERROR, L"DownloaderJob::ReportStatus() - files not in place (%x)", placed);
        error_ = placed;
      }
    }
    if (grew) errorCount_ = 0;
  }
  Trace(TRACE_DEBUG, L"DownloaderJob::ReportStatus() - End");
}
