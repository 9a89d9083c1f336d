/*
 * Runs the status thread, which wakes on a stop event, a wake event or the pass interval and then
 * makes one pass over the watched jobs. In each pass the downloader reports each job's progress,
 * CheckForStall decides whether a quiet job counts as timed out, and the job's listener gets the
 * report. On an error the job is paused, cleared and resumed, unless it is retiring. At the end of
 * the pass, jobs queued as transferred get one more report and jobs queued for retiring leave both
 * maps. Wherever both are taken, oldJobsLock_ comes before listenerLock_, and each report's fields
 * are read under that report's own lock.
 */
#include "downloadmanager/downloadmanager.h"

#include <exception>
#include <utility>

#include "downloadmanager/downloaderfactory.h"
#include "downloadmanager/jobrecords.h"
#include "downloadmanager/jobrules.h"
#include "downloadmanager/managerlog.h"
#include "downloadmanager/statusreportview.h"
#include "engine/downloader.h"
#include "engine/enginefiles_win.h"
#include "foundation/exception.h"
#include "foundation/file_win.h"
#include "foundation/handle.h"
#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "foundation/tracefile_win.h"
#include "foundation/win.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/pathguard.h"
#include "records/statusreport.h"

#include <objbase.h>
#include <wininet.h>

#include "downloadmanager/managerwin.h"

// The status thread: it watches the started jobs and tells their listeners.

using namespace managerwin;  // the manager's own helpers (managerwin.h)

// --- The status thread --------------------------------------------------------------

void DownloadManagerImpl::Wake() {
  if (wakeEvent_) ::SetEvent(wakeEvent_.get());
}

// Returns 0 once the stop event ends the loop, and signals finishedEvent_ after COM is released.
uint32_t DownloadManagerImpl::run() {
  const HRESULT com = ::CoInitializeEx(nullptr, comFlags_);
  const HANDLE events[] = {stopEvent_.get(), wakeEvent_.get()};
  const DWORD interval = options_.timing.passIntervalMs;
  DWORD lastTimed = ::GetTickCount();
  for (;;) {
    const DWORD since = ::GetTickCount() - lastTimed;
    // The timeout is what is left of the interval: with 1000 ms and 300 ms gone it waits 700 ms,
    // and with 1200 ms gone it waits 0. The unsigned tick difference stays right across a
    // GetTickCount wrap.
    const DWORD wait = ::WaitForMultipleObjects(2, events, FALSE, since >= interval ? 0 : interval - since);
    if (wait == WAIT_OBJECT_0) break;
    // Any other wait result starts the loop again without a pass.
    if (wait != WAIT_TIMEOUT && wait != WAIT_OBJECT_0 + 1) continue;
    // Decided by the clock, not by what ended the wait: wakes that come
    // faster than the interval must not starve the progress and the stall check.
    const bool timed = ::GetTickCount() - lastTimed >= interval;
    if (timed) lastTimed = ::GetTickCount();
    // A failed pass must not end the watching of every job.
    try {
      // False means stop was seen inside the pass, so the loop ends as it does on the stop event.
      if (!Pass(timed)) break;
    } catch (const Basalt::BaseException& e) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::Run - %s", e.GetMessage().c_str());
    } catch (const std::exception& e) {
      Trace(TRACE_ERROR, L"DownloadManagerImpl::Run - %S", e.what());
    }
  }
  // Uninitializes only when CoInitializeEx succeeded, so the calls stay balanced.
  if (SUCCEEDED(com)) ::CoUninitialize();
  ::SetEvent(finishedEvent_.get());
  return 0;
}

// While paused, the pass only moves each report's progress clock forward and sends no reports.
bool DownloadManagerImpl::Pass(bool timed) {
  {
    Basalt::SharedGuard oldGuard(oldJobsLock_);
    if (waitForStop(0)) return false;
    if (paused_) {
      // Time spent paused is no stall: the clocks start at the resume.
      const uint32_t now = TickCount();
      for (auto& entry : oldJobs_) {
        if (!entry.second) continue;
        Basalt::ExclusiveGuard reportGuard(entry.second->lock);
        entry.second->LastProgressTime = now;
      }
      return true;
    }
    // Shared by every job in this pass: once one CheckForStall call reports checked, the later
    // calls see it.
    bool passChecked = false;
    for (auto& entry : oldJobs_) {
      if (!entry.second) continue;
      Basalt::SharedGuard listenerGuard(listenerLock_);
      const auto listener = listeners_.find(entry.first);
      if (listener == listeners_.end() || !listener->second) continue;
      WatchJob(entry.first, *entry.second, *listener->second, timed, passChecked);
    }
  }
  // Runs after the shared guard above is released, because RetireJobs takes oldJobsLock_
  // exclusively.
  NotifyTransferredJobs();
  RetireJobs();
  return true;
}

void DownloadManagerImpl::WatchJob(const std::wstring& job, StatusReport& report,
                                   IDownloadManagerStatusUpdate& listener, bool timed, bool& passChecked) {
  // Snapshot taken before GetPercentComplete updates the report, so the change can be measured
  // against it.
  int32_t lastError;
  uint64_t lastBytes;
  uint32_t lastBusyAnswers;
  uint32_t lastProgress;
  {
    Basalt::SharedGuard reportGuard(report.lock);
    if (report.Complete) return;
    lastError = report.Error;
    lastBytes = report.BytesComplete;
    lastBusyAnswers = report.BusyAnswers;
    lastProgress = report.LastProgressTime;
  }
  Trace(TRACE_DEBUG, L"Last error was %x", lastError);
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - LastBytesComplete = %I64d", lastBytes);
  int32_t newError = DM_ERR_OK;
  downloader_->GetPercentComplete(job, report, newError);
  uint64_t newBytes;
  bool serverAnswered;
  bool complete;
  {
    Basalt::SharedGuard reportGuard(report.lock);
    newBytes = report.BytesComplete;
    // Any change in the busy-answer count means the server replied, which CheckForStall and the
    // early path treat like progress.
    serverAnswered = report.BusyAnswers != lastBusyAnswers;
    complete = report.Complete;
  }
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - LatestBytesComplete = %I64d", newBytes);
  // On an untimed pass a healthy job only refreshes its stall clock; errors and completion still
  // get the full handling.
  if (!timed && !complete && newError == DM_ERR_OK) {
    // Woken early for a job that is just moving on: its progress waits for
    // the timed pass, but the bytes count as progress for the stall clock.
    if (newBytes > lastBytes || serverAnswered) {
      Basalt::ExclusiveGuard reportGuard(report.lock);
      report.LastProgressTime = TickCount();
    }
    return;
  }

  // The silence is measured from the snapshot: last progress at tick 10000 and now 25000 gives
  // 15000 ms, judged against NetworkTimeoutMs().
  const StallCheck stall = CheckForStall(passChecked, lastError, paused_, lastBytes, newBytes, serverAnswered,
                                         newError, TickCount() - lastProgress, NetworkTimeoutMs());
  passChecked = passChecked || stall.checked;
  if (stall.renewClock) {
    Basalt::ExclusiveGuard reportGuard(report.lock);
    report.LastProgressTime = TickCount();
    if (stall.checked) Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - resetting result as bytes are updated");
  } else if (stall.timedOut) {
    Trace(TRACE_ERROR, L"DownloadManagerImpl::Run - Simulating Network Timeout");
  } else {
    Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - Simulating Network Timeout in %ldms",
          static_cast<long>(stall.remainingMs));
  }
  // The stall check's error replaces the downloader's, so a timeout reaches the listener like any
  // other error.
  newError = stall.error;

  if (newError != DM_ERR_OK) {
    Trace(TRACE_DEBUG, L"New error is %x", newError);
    report.SetError(newError);
    // The job is paused before the listener is told, so it is not moving while the error is
    // reported.
    downloader_->Pause(job);
  } else {
    report.SetError(DM_ERR_OK);
  }
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - Sending Status Report to UI");
  DownloadManagerStatusReport view(&report);
  listener.ReportStatus(job.c_str(), &view);

  // After the listener has seen the error, the clock restarts and the error is cleared in the
  // report and in the downloader, so the next pass starts fresh.
  if (newError != DM_ERR_OK) {
    {
      Basalt::ExclusiveGuard reportGuard(report.lock);
      report.LastProgressTime = TickCount();
    }
    report.SetError(DM_ERR_OK);
    downloader_->ResetError(job);
    if (Retiring(job)) {
      // Its listener gave up on it: it stays paused, its state on disk
      // for the next start.
      Trace(TRACE_DEBUG, L"DownloadManagerImpl::Run - job %s ended by its listener", job.c_str());
    } else {
      downloader_->Resume(job);
    }
  }
}

// True when at least one job with a listener and a report is not yet complete.
bool DownloadManagerImpl::AnyJobRunning() {
  Basalt::SharedGuard oldGuard(oldJobsLock_);
  Basalt::SharedGuard listenerGuard(listenerLock_);
  for (const auto& entry : listeners_) {
    const auto found = oldJobs_.find(entry.first);
    if (found == oldJobs_.end() || !found->second) continue;
    Basalt::SharedGuard reportGuard(found->second->lock);
    if (!found->second->Complete) return true;
  }
  return false;
}

void DownloadManagerImpl::NotifyTransferredJobs() {
  Basalt::SharedGuard oldGuard(oldJobsLock_);
  Basalt::ExclusiveGuard transferredGuard(transferredLock_);
  for (const std::wstring& job : transferred_) {
    const auto report = oldJobs_.find(job);
    if (report == oldJobs_.end() || !report->second) continue;
    Basalt::SharedGuard listenerGuard(listenerLock_);
    const auto listener = listeners_.find(job);
    if (listener == listeners_.end() || !listener->second) continue;
    DownloadManagerStatusReport view(report->second.get());
    listener->second->ReportStatus(job.c_str(), &view);
  }
  // The queue is cleared even for jobs that had no report or listener, so each is notified at most
  // once.
  transferred_.clear();
}

bool DownloadManagerImpl::IsWatched(const std::wstring& job) const {
  Basalt::SharedGuard guard(oldJobsLock_);
  return oldJobs_.count(job) != 0;
}

bool DownloadManagerImpl::Retiring(const std::wstring& job) {
  std::lock_guard<std::mutex> guard(retireLock_);
  return jobsToRetire_.count(job) != 0;
}

void DownloadManagerImpl::RetireJobs() {
  std::set<std::wstring> retiring;
  {
    std::lock_guard<std::mutex> guard(retireLock_);
    // The swap keeps retireLock_ held only briefly; a job queued after it waits for the next pass.
    retiring.swap(jobsToRetire_);
  }
  if (retiring.empty()) return;
  Basalt::ExclusiveGuard oldGuard(oldJobsLock_);
  Basalt::ExclusiveGuard listenerGuard(listenerLock_);
  for (const std::wstring& job : retiring) {
    oldJobs_.erase(job);
    listeners_.erase(job);
  }
}

void DownloadManagerImpl::shutdown() {
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::shutdown");
  // stop() comes first, so the loop sees the stop event before the thread is shut down.
  stop();
  Basalt::Thread::shutdown();
  Trace(TRACE_DEBUG, L"DownloadManagerImpl::shutdown - End");
}
