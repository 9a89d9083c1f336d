// The range engine's pool jobs: one kind learns a file's size and cuts it
// into ranges, the other moves the data of one range (or the whole file).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/enginetiming.h"
#include "foundation/thread.h"

class FileStatus;
class HttpClient;

class HttpRangeThreadJob : public Basalt::ThreadJob {
 public:
  HttpRangeThreadJob();
  ~HttpRangeThreadJob() override;
  // The file the job works on (not owned) and, for a data job, the index of
  // its range in the file's Ranges (0 for a whole file).
  virtual void SetThreadData(FileStatus* file, uint32_t rangeIndex) = 0;
  // What the pool worker that runs the job lends it: its HTTP client, whose
  // connection stays open from job to job, and a call that makes the
  // scheduler look at the files at once (a state file is due). A job run
  // without them makes a client of its own and writes its state file itself.
  void Lend(HttpClient* client, std::function<void()> wake);
  // Called on another thread while the job's client waits on a server that
  // stopped sending and is being given up (HttpClient::Abandon): hands back
  // what the job holds (its place in the file's record, its storage file) as
  // the job does when it stops, so the file can be paused, resumed or put
  // away without it. The job's thread later only unwinds.
  virtual void Abandon() {}

 protected:
  // The lent client, or one of the job's own.
  HttpClient& Client();
  // Asks the scheduler to look again; false when nobody runs one.
  bool Wake() const;
  // Lends `other` this job's client and scheduler call, to run it on this
  // job's thread.
  void LendTo(HttpRangeThreadJob& other) { other.Lend(&Client(), wake_); }
  // Waits `ms`, or less when the file must stop (paused, exiting, or its
  // job failed): then false.
  static bool WaitUnlessStopped(FileStatus* file, uint32_t ms);

 private:
  HttpClient* lent_ = nullptr;
  std::unique_ptr<HttpClient> own_;
  std::function<void()> wake_;
};

enum HttpRangeJobKind : uint32_t {
  kSizeRequestJob = 0,
  kDataChunkJob = 1,
};

// A new job of that kind. The caller owns it until it hands it to a pool.
HttpRangeThreadJob* CreateHttpRangeJob(HttpRangeJobKind kind, const EngineTiming& timing = EngineTiming());
