// StubFetch: fetches one URL into one file through the download manager, as
// the product does (a one-file job of a DownloaderJob on the manager's
// interface), and prints the progress the job reports. A tool for the crash
// tests and the benchmarks; the product never ships it.
//
//   StubFetch.exe URL OUT [--job NAME] [--folder DIR] [--quiet] [--timeout SECONDS]
//                 [--retry yes|no] [--trace]
//
// Exit codes: 0 the file is complete and in place; 1 bad command line or the
// manager did not start; 2 the download failed (its DM_ERR code is printed);
// 3 the job called itself complete but the file is not in place; 4 stopped
// by Ctrl+C (the download state stays for the next run).
//
// The manager resumes only targets inside its own folder, so the file is
// fetched into the folder's "<job>\" (as the product fetches into its
// product folder) and moved to OUT when complete. A second run with the same
// job goes on from whatever an earlier run left after a crash or a stop.
#include <atomic>
#include <cwctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "downloadmanager/downloaderfactory.h"
#include "downloadmanager/downloaderjob.h"
#include "downloadmanager/downloadmanager.h"
#include "downloadmanager/jobrules.h"
#include "downloadmanager/statusupdate.h"
#include "engine/httprangedownloader.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/trace.h"
#include "foundation/win.h"
#include "records/dmerror.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitDownload = 2;
constexpr int kExitNotInPlace = 3;
constexpr int kExitStopped = 4;

constexpr DWORD kPollMs = 100;        // how often the job's progress is read
constexpr DWORD kPrintEveryMs = 250;  // at most four progress lines a second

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
  if (code < 0) return Basalt::FormatA("result %d", code);
  return Basalt::FormatA("DM_ERR 0x%X (%s%s)", static_cast<unsigned>(code), DmErrorName(code),
                         IsTransientError(code) ? ", transient" : "");
}

// Trace lines on the standard error, for --trace.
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
  std::wstring folder;  // the manager's and the engine's folder; empty for the product's
  bool quiet = false;
  bool trace = false;
  bool retry = true;
  DWORD stallSeconds = 60;
};

// The application's part for a console: the retry question is answered by
// the command line; nothing else is shown.
class ConsoleStatus : public QuietStatusUpdate {
 public:
  explicit ConsoleStatus(bool retry) : retry_(retry) {}
  bool AskRetry(int32_t error) override {
    Print(Basalt::FormatA("%s after %s\n", retry_ ? "retrying" : "not retrying", DescribeError(error).c_str()));
    return retry_;
  }

 private:
  bool retry_;
};

void Usage() {
  PrintError(
      "usage: StubFetch.exe URL OUT [--job NAME] [--folder DIR] [--quiet] [--timeout SECONDS]\n"
      "                     [--retry yes|no] [--trace]\n"
      "  --job NAME        the download job's name (default: from OUT's file name);\n"
      "                    a second run with the same job resumes the first\n"
      "  --folder DIR      the folder for state files, run markers and the download\n"
      "                    in progress (default: the product's); give a folder of its\n"
      "                    own: state files there that cannot be used are deleted\n"
      "  --quiet           no progress lines\n"
      "  --timeout SECONDS no bytes for this long counts as a network error (default 60)\n"
      "  --retry yes|no    the answer to the retry question after a network error\n"
      "                    (default yes; the fourth error in a row without progress\n"
      "                    ends the download all the same)\n"
      "  --trace           trace lines on the standard error\n");
}

// The job name a run gets when none is given: the same OUT gives the same
// job, so a plain re-run resumes.
std::wstring DefaultJobName(const std::wstring& out) {
  std::wstring name = out.substr(out.find_last_of(L"\\/") + 1);
  std::wstring job = L"StubFetch-";
  for (wchar_t c : name) job += ((c < 128 && iswalnum(c)) || c == L'.' || c == L'-' || c == L'_') ? c : L'_';
  return job.substr(0, kMaxJobNameLength);
}

bool FullPath(const wchar_t* path, std::wstring& full) {
  wchar_t buffer[MAX_PATH];
  const DWORD n = ::GetFullPathNameW(path, MAX_PATH, buffer, nullptr);
  if (n == 0 || n >= MAX_PATH) return false;
  full = buffer;
  return true;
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
      if (!FullPath(argv[++i], options.folder)) return false;
    } else if (arg == L"--timeout" && i + 1 < argc) {
      options.stallSeconds = wcstoul(argv[++i], nullptr, 10);
      if (options.stallSeconds == 0 || options.stallSeconds > 86400) return false;
    } else if (arg == L"--retry" && i + 1 < argc) {
      const std::wstring answer = argv[++i];
      if (answer != L"yes" && answer != L"no") return false;
      options.retry = answer == L"yes";
    } else if (arg.size() > 1 && arg[0] == L'-' && arg[1] == L'-') {
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) return false;
  options.url = positional[0];
  // The job keeps its target in its state files: absolute.
  if (!FullPath(positional[1].c_str(), options.out)) return false;
  if (options.job.empty()) options.job = DefaultJobName(options.out);
  return IsValidJobName(options.job);
}

bool FileSize(const std::wstring& path, uint64_t& size) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
  size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

class Fetch {
 public:
  explicit Fetch(const Options& options) : options_(options), status_(options.retry) {}

  int Run() {
    DownloadManagerOptions settings;
    settings.operationalFolder = options_.folder;
    settings.timing.stallTimeoutMs = options_.stallSeconds * 1000;
    if (!options_.folder.empty()) {
      // The engine keeps its state in the same folder.
      HTTPRangeDownloader::Options engine;
      engine.folder = options_.folder;
      DownloaderFactory::ReplaceForTesting(DownloaderFactory::kHttpRange, new HTTPRangeDownloader(engine));
    }
    DownloadManagerImpl& manager = GetDownloadManager();
    manager.Configure(settings);
    manager.Initialize();
    int rc = kExitUsage;
    if (!manager.IsInitialized()) {
      PrintError("StubFetch: the download manager did not start\n");
    } else {
      jobFolder_ = manager.OperationalFolder() + options_.job;
      staged_ = jobFolder_ + L"\\" + options_.out.substr(options_.out.find_last_of(L"\\/") + 1);
      if (::CreateDirectoryW(jobFolder_.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS) {
        rc = Download(manager);
      } else {
        PrintError(Basalt::FormatA("StubFetch: cannot create %S\n", jobFolder_.c_str()));
      }
    }
    // The job outlives the manager's watch of it: the status thread calls it back.
    manager.Shutdown();
    job_.reset();
    return rc;
  }

 private:
  int Download(DownloadManagerImpl& manager) {
    uint64_t present = 0;
    if (FileSize(options_.out, present)) {
      Print(Basalt::FormatA("%S is already in place (%I64u bytes)\n", options_.out.c_str(), present));
      return kExitOk;
    }
    job_ = std::make_unique<DownloaderJob>(options_.job, &status_, &manager);
    DownloaderJob& job = *job_;
    int32_t rc = job.AddTarget(options_.url, staged_);
    if (rc != 0) {
      PrintError(Basalt::FormatA("StubFetch: the manager refused the target: %s\n", DescribeError(rc).c_str()));
      return kExitUsage;
    }
    rc = job.StartDownload();
    if (rc != 0) {
      PrintError(Basalt::FormatA("StubFetch: StartDownload failed: %s\n", DescribeError(rc).c_str()));
      return kExitDownload;
    }
    return Watch(job);
  }

  // Polls the job as the workflow does, until it is complete, fails or is stopped.
  int Watch(DownloaderJob& job) {
    const DWORD start = ::GetTickCount();
    DWORD lastPrint = start - kPrintEveryMs;
    int lastPercent = -1;
    for (;;) {
      if (g_stop) {
        job.SetCancelled();
        Print("stopped; the download stays for the next run\n");
        return kExitStopped;
      }
      uint64_t total = 0;
      uint64_t done = 0;
      int32_t percent = 0;
      const int32_t error = job.GetPercentageComplete(&total, &done, &percent);
      const bool complete = job.IsComplete();
      const DWORD now = ::GetTickCount();
      // Nothing to show before the first status (the total is never 0 after it).
      if (total != 0) {
        // Rate-limited, but the line that shows the job complete always goes out.
        const bool due = percent != lastPercent && now - lastPrint >= kPrintEveryMs;
        if (!options_.quiet && (due || complete)) {
          Print(Basalt::FormatA("%d%% %I64u/%I64u\n", percent, done, total));
          lastPrint = now;
          lastPercent = percent;
        }
      }
      if (error != 0) {
        PrintError(Basalt::FormatA("StubFetch: download failed: %s\n", DescribeError(error).c_str()));
        return kExitDownload;
      }
      if (complete) return Place(total, start);
      ::Sleep(kPollMs);
    }
  }

  // Moves the finished file from the manager's folder to OUT.
  int Place(uint64_t total, DWORD start) {
    const double seconds = (::GetTickCount() - start) / 1000.0;
    uint64_t size = 0;
    if (!FileSize(staged_, size) || size != total) {
      PrintError(Basalt::FormatA("StubFetch: complete but %S is not in place (%I64u of %I64u bytes)\n",
                                 staged_.c_str(), size, total));
      return kExitNotInPlace;
    }
    if (!::MoveFileExW(staged_.c_str(), options_.out.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
      PrintError(Basalt::FormatA("StubFetch: cannot move %S to %S (error %lu)\n", staged_.c_str(),
                                 options_.out.c_str(), ::GetLastError()));
      return kExitNotInPlace;
    }
    ::RemoveDirectoryW(jobFolder_.c_str());
    Print(Basalt::FormatA("done: %I64u bytes in %.2f s (%.2f MiB/s)\n", size, seconds,
                          seconds > 0 ? size / 1048576.0 / seconds : 0.0));
    return kExitOk;
  }

  const Options& options_;
  ConsoleStatus status_;
  std::unique_ptr<DownloaderJob> job_;
  std::wstring jobFolder_;  // the manager's folder + the job name
  std::wstring staged_;     // the job's target: OUT's file name in the job folder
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
