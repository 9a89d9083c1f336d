// StubFetch: fetches one URL into one file with the range download engine,
// driving it with the calls the download manager makes for a one-file job,
// and prints the progress. A tool for the crash tests and the benchmarks; the
// product never ships it.
//
//   StubFetch.exe URL OUT [--job NAME] [--folder DIR] [--quiet] [--timeout SECONDS] [--trace]
//
// Exit codes: 0 the file is complete and in place; 1 bad command line or the
// engine did not start; 2 the download failed (its DM_ERR code is printed);
// 3 the engine called the job complete but the file is not in place; 4 stopped
// by Ctrl+C (the engine keeps its state for the next run).
//
// The engine resumes only targets inside its own folder, so the file is
// fetched into the engine folder's "StubFetch\<job>\" (as the product fetches
// into its product folder) and moved to OUT when complete. A second run with
// the same job goes on from whatever the engine kept in its state files after
// a crash or a stop; nothing here deletes them.
#include <atomic>
#include <cwctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/httprangedownloader.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "records/dmerror.h"
#include "records/filestatus.h"
#include "records/statusreport.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitDownload = 2;
constexpr int kExitNotInPlace = 3;
constexpr int kExitStopped = 4;

// The download manager's default COM model for the engine (COINIT_MULTITHREADED).
constexpr uint32_t kComMultithreaded = 0;
constexpr DWORD kPollMs = 100;         // how often the job's progress is read
constexpr DWORD kPrintEveryMs = 250;   // at most four progress lines a second
constexpr int kMaxErrorsWithoutProgress = 3;  // the fourth in a row is final

std::atomic<bool> g_stop{false};

BOOL WINAPI OnConsoleCtrl(DWORD) {
  g_stop = true;
  return TRUE;
}

void Print(const std::string& text) {
  fputs(text.c_str(), stdout);
  fflush(stdout);
}

void PrintError(const std::string& text) {
  fputs(text.c_str(), stderr);
  fflush(stderr);
}


std::string DescribeError(int32_t code) {
  return Basalt::FormatA("DM_ERR 0x%X (%s%s)", static_cast<unsigned>(code), DmErrorName(code),
                         IsTransientError(code) ? ", transient" : "");
}

// The errors the downloader job offers to retry; anything else ends a download.
bool IsNetworkError(int32_t code) {
  const int32_t low = code & 0xFFFF;
  return low == DM_ERR_NETWORK_DISCONNECTED || low == DM_ERR_NETWORK || low == DM_ERR_SERVER_NOT_AVAIL;
}

// Engine trace lines on the standard error, for --trace.
class StderrTrace : public CTraceModule {
 public:
  void write(const wchar_t* text, bool endOfLine) override {
    std::string line = Basalt::WideToUtf8(text);
    if (endOfLine) line += '\n';
    fputs(line.c_str(), stderr);
  }
};

struct Options {
  std::wstring url;
  std::wstring out;
  std::wstring job;
  std::wstring folder;  // the engine folder; empty for the product's
  bool quiet = false;
  bool trace = false;
  DWORD stallSeconds = 60;
};

void Usage() {
  PrintError(
      "usage: StubFetch.exe URL OUT [--job NAME] [--folder DIR] [--quiet] [--timeout SECONDS] [--trace]\n"
      "  --job NAME        the engine's job name (default: from OUT's file name);\n"
      "                    a second run with the same job resumes the first\n"
      "  --folder DIR      the engine folder for state files, run markers and the\n"
      "                    download in progress (default: the product's); give a\n"
      "                    folder of its own: the engine deletes state files there\n"
      "                    that it cannot use\n"
      "  --quiet           no progress lines\n"
      "  --timeout SECONDS no bytes for this long counts as a network error (default 60)\n"
      "  --trace           engine trace lines on the standard error\n");
}

// The job name a run gets when none is given: the same OUT gives the same
// job, so a plain re-run resumes.
std::wstring DefaultJobName(const std::wstring& out) {
  std::wstring name = out.substr(out.find_last_of(L"\\/") + 1);
  std::wstring job = L"StubFetch-";
  for (wchar_t c : name) job += ((c < 128 && iswalnum(c)) || c == L'.' || c == L'-' || c == L'_') ? c : L'_';
  return job;
}

bool ParseArgs(int argc, wchar_t** argv, Options& options) {
  std::vector<std::wstring> positional;
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--quiet") {
      options.quiet = true;
    } else if (arg == L"--trace") {
      options.trace = true;
    } else if (arg == L"--job" && i + 1 < argc) {
      options.job = argv[++i];
    } else if (arg == L"--folder" && i + 1 < argc) {
      wchar_t full[MAX_PATH];
      const DWORD n = ::GetFullPathNameW(argv[++i], MAX_PATH, full, nullptr);
      if (n == 0 || n >= MAX_PATH) return false;
      options.folder = full;
    } else if (arg == L"--timeout" && i + 1 < argc) {
      options.stallSeconds = wcstoul(argv[++i], nullptr, 10);
      if (options.stallSeconds == 0) return false;
    } else if (arg.size() > 1 && arg[0] == L'-' && arg[1] == L'-') {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return false;
  options.url = positional[0];
  // The engine keeps the target in its state files: store it absolute.
  wchar_t full[MAX_PATH];
  const DWORD n = ::GetFullPathNameW(positional[1].c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return false;
  options.out = full;
  if (options.job.empty()) options.job = DefaultJobName(options.out);
  return IsSafeJobName(options.job);
}

bool FileSize(const std::wstring& path, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool MakeFolder(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

class Fetch {
 public:
  explicit Fetch(const Options& options) : options_(options), downloader_(EngineOptions(options)) {}

  int Run() {
    if (!downloader_.Initialize(kComMultithreaded) || !downloader_.StartOperation()) {
      PrintError("StubFetch: the download engine did not start\n");
      return kExitUsage;
    }
    int rc = kExitUsage;
    if (PrepareStagingFolder()) {
      rc = Download();
    } else {
      PrintError(Basalt::FormatA("StubFetch: cannot create %S\n", jobFolder_.c_str()));
    }
    downloader_.Uninitialize();
    return rc;
  }

 private:
  static HTTPRangeDownloader::Options EngineOptions(const Options& options) {
    HTTPRangeDownloader::Options engine;
    engine.folder = options.folder;
    return engine;
  }

  // The job's folder in the engine folder, where the engine's target lies.
  bool PrepareStagingFolder() {
    const std::wstring tools = downloader_.Folder() + L"StubFetch\\";
    jobFolder_ = tools + options_.job;
    staged_ = jobFolder_ + L"\\" + options_.out.substr(options_.out.find_last_of(L"\\/") + 1);
    return MakeFolder(tools) && MakeFolder(jobFolder_);
  }

  // The manager's report for the job: one file, its target, no size yet.
  void BuildReport() {
    auto file = std::make_unique<FileStatus>(options_.url, staged_, L"", L"", 0, 0);
    // As the manager's availability check: an unknown size counts as 1 byte.
    file->BytesTotal = 1;
    file->PercentComplete = 0;
    report_.BytesTotal = 1;
    report_.AddFile(std::move(file));
  }

  // The job as an earlier run left it: keep our file's progress; a file of
  // another URL under the same job is dropped as the manager drops it.
  bool MergeWithStoredJob() {
    StatusReport stored;
    downloader_.GetFilesForJob(options_.job, stored);
    bool known = false;
    StatusReport remove;
    for (const auto& entry : stored.Files) {
      const FileStatus& file = *entry.second;
      if (file.Uri == options_.url && file.TargetPath == staged_) {
        known = true;
        Print(Basalt::FormatA("resuming job %S: %I64u of %I64u bytes stored\n", options_.job.c_str(),
                              file.BytesComplete, file.BytesTotal));
        continue;
      }
      Basalt::SharedGuard guard(file.lock);
      remove.AddFile(std::make_unique<FileStatus>(file));
    }
    if (!remove.Files.empty()) {
      Print(Basalt::FormatA("dropping %d other file(s) of job %S\n", static_cast<int>(remove.Files.size()),
                            options_.job.c_str()));
      downloader_.RemoveFromJob(options_.job, remove);
    }
    return known;
  }

  int Download() {
    BuildReport();
    uint64_t present = 0;
    if (FileSize(options_.out, present)) {
      // The manager treats a file already at its target as transferred.
      Print(Basalt::FormatA("%S is already in place (%I64u bytes)\n", options_.out.c_str(), present));
      return kExitOk;
    }
    if (FileSize(staged_, present)) {
      // Finished by an earlier run that ended before moving it.
      Print(Basalt::FormatA("found the finished download of an earlier run (%I64u bytes)\n", present));
      downloader_.CompleteDownload(options_.job);
      return Place(present, ::GetTickCount());
    }
    if (!MergeWithStoredJob()) downloader_.AddToJob(options_.job, report_);
    int32_t rc = downloader_.StartDownload(options_.job);
    if (rc != 0) {
      PrintError(Basalt::FormatA("StubFetch: StartDownload failed: %s\n", DescribeError(rc).c_str()));
      return kExitDownload;
    }
    return Watch();
  }

  // The status thread's and the downloader job's loop, folded into one:
  // read the progress, retry network errors a few times, complete at 100 %.
  int Watch() {
    const DWORD start = ::GetTickCount();
    DWORD lastPrint = start - kPrintEveryMs;
    DWORD lastMove = start;
    uint64_t lastBytes = 0;
    int lastPercent = -1;
    int errorsWithoutProgress = 0;
    for (;;) {
      if (g_stop) {
        Print("stopped; the engine keeps the download for the next run\n");
        downloader_.Pause(options_.job);
        return kExitStopped;
      }
      int32_t error = 0;
      const int percent = downloader_.GetPercentComplete(options_.job, report_, error);
      uint64_t total, complete;
      bool isComplete;
      {
        Basalt::SharedGuard guard(report_.lock);
        total = report_.BytesTotal;
        complete = report_.BytesComplete;
        isComplete = report_.Complete;
      }
      const DWORD now = ::GetTickCount();
      if (complete != lastBytes) {
        lastBytes = complete;
        lastMove = now;
        errorsWithoutProgress = 0;
      } else if (error == 0 && now - lastMove >= options_.stallSeconds * 1000) {
        error = DM_ERR_NETWORK;  // as the status thread judges a stall
        lastMove = now;
      }
      // Rate-limited, but the line that shows the job complete always goes out.
      const bool due = percent != lastPercent && now - lastPrint >= kPrintEveryMs;
      if (!options_.quiet && (due || (isComplete && error == 0))) {
        Print(Basalt::FormatA("%d%% %I64u/%I64u\n", percent, complete, total));
        lastPrint = now;
        lastPercent = percent;
      }
      if (error != 0) {
        if (++errorsWithoutProgress > kMaxErrorsWithoutProgress || !IsNetworkError(error)) {
          PrintError(Basalt::FormatA("StubFetch: download failed: %s\n", DescribeError(error).c_str()));
          return kExitDownload;
        }
        Print(Basalt::FormatA("retrying after %s\n", DescribeError(error).c_str()));
        Recover(error);
      } else if (isComplete) {
        return Complete(total, start);
      }
      ::Sleep(kPollMs);
    }
  }

  // The status thread clears an error by pausing, resetting and resuming the
  // job; the downloader job restarts it when the error is not transient.
  void Recover(int32_t error) {
    downloader_.Pause(options_.job);
    downloader_.ResetError(options_.job);
    downloader_.Resume(options_.job);
    {
      Basalt::ExclusiveGuard guard(report_.lock);
      report_.Error = 0;
    }
    if (!IsTransientError(error)) {
      downloader_.AddToJob(options_.job, report_);
      downloader_.StartDownload(options_.job);
    }
  }

  int Complete(uint64_t total, DWORD start) {
    const int32_t rc = downloader_.CompleteDownload(options_.job);
    uint64_t size = 0;
    if (rc != 0 || !FileSize(staged_, size) || size != total) {
      PrintError(Basalt::FormatA("StubFetch: complete (%d) but %S is not in place (%I64u of %I64u bytes)\n", rc,
                                 staged_.c_str(), size, total));
      return kExitNotInPlace;
    }
    return Place(size, start);
  }

  // Moves the finished file from the engine's folder to OUT.
  int Place(uint64_t size, DWORD start) {
    if (!::MoveFileExW(staged_.c_str(), options_.out.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
      PrintError(Basalt::FormatA("StubFetch: cannot move %S to %S (error %lu)\n", staged_.c_str(),
                                 options_.out.c_str(), ::GetLastError()));
      return kExitNotInPlace;
    }
    ::RemoveDirectoryW(jobFolder_.c_str());
    const double seconds = (::GetTickCount() - start) / 1000.0;
    Print(Basalt::FormatA("done: %I64u bytes in %.2f s (%.2f MiB/s)\n", size, seconds,
                          seconds > 0 ? size / 1048576.0 / seconds : 0.0));
    return kExitOk;
  }

  const Options& options_;
  HTTPRangeDownloader downloader_;
  StatusReport report_;
  std::wstring jobFolder_;  // the engine folder + "StubFetch\" + the job name
  std::wstring staged_;     // the engine's target: OUT's file name in the job folder
};

}  // namespace

// Wide entry point (linked with -municode): URLs and paths keep every character.
int wmain(int argc, wchar_t** argv) {
  Options options;
  if (!ParseArgs(argc, argv, options)) {
    Usage();
    return kExitUsage;
  }
  StderrTrace trace;
  if (options.trace) {
    trace.setLevel(0xFFFFFFFFu & ~TRACE_NO_HEADER);
    AddTraceModule(&trace);
  }
  ::SetConsoleCtrlHandler(OnConsoleCtrl, TRUE);
  int rc;
  try {
    Fetch fetch(options);
    rc = fetch.Run();
  } catch (const Basalt::BaseException& e) {
    PrintError(Basalt::FormatA("StubFetch: %S\n", e.GetMessage().c_str()));
    rc = kExitDownload;
  }
  if (options.trace) RemoveTraceModule(&trace);
  return rc;
}
