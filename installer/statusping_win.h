// Sending the status pings: a ping is built on the calling thread and sent on
// a worker of the process's CommsThreadPool, so a slow or unreachable
// statistics server never holds up the window or the workflow.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/productpaths.h"
#include "foundation/thread.h"
#include "foundation/win.h"
#include "installer/statusping.h"

class ProductManifest;

// The pings handed to a pool that no worker has taken yet. A pool that shuts
// down drops what is still queued, so the end of a job gives them a moment
// first. Shared between the threads that send pings and the pool's workers.
class PendingPings {
 public:
  void Add() { ++count_; }
  void Taken() { --count_; }
  int32_t Count() const { return count_; }
  // Waits until every ping was taken, for `milliseconds` at most; false when
  // some are still queued.
  bool WaitUntilTaken(uint32_t milliseconds) const;

 private:
  std::atomic<int32_t> count_{0};
};

// Where pings go and where the machine's client id is kept. The product uses
// the defaults; tests name a pool and a registry key of their own.
struct PingSetup {
  Basalt::ThreadPool* pool = nullptr;  // null: GetCommsThreadPool()
  PendingPings* pending = nullptr;     // counts this sender's queued pings, when given
  HKEY clientIdRoot = HKEY_LOCAL_MACHINE;
  std::wstring clientIdKey = Basalt::kProductRegistryKey;  // its "UId" value; the key is never created
};

// The machine's client id: the "UId" string under the setup's key. When it
// cannot be read (or is empty) a new one is made from a fresh GUID and
// written there if the key exists and can be written; otherwise every call
// makes a new one. Throws Basalt::BaseException when no GUID can be made.
std::wstring ReadOrCreateClientId(const PingSetup& setup);

// The running program's "FileVersion" text as a ping carries it. Throws
// Basalt::BaseException when the program has no such version text.
std::wstring RunningStubVersion();

// One ping: prepared on the caller's thread, sent and destroyed by a pool
// worker.
class PingSen9000 : public Basalt::ThreadJob {
 public:
  explicit PingSen9000(PingSetup setup = PingSetup()) : setup_(std::move(setup)) {}
  ~PingSen9000() override;

  // Builds the address for `state` from the manifest and this machine; does
  // nothing without a manifest. Throws Basalt::BaseException when a piece of
  // system or file information cannot be read.
  void Prepare(const ProductManifest* manifest, const std::wstring& state, const PingDownload* download = nullptr);
  // GET of the address; the answer is not looked at.
  void DoJob() override;
  // Counted among the setup's pending pings until a worker takes it (or it
  // is destroyed unsent).
  void MarkPending();

  const std::wstring& Url() const { return url_; }

 private:
  void MarkTaken();

  PingSetup setup_;
  bool pending_ = false;
  std::wstring stubVersion_;
  std::wstring url_;
};

// Prepares a ping for `state` and hands it to the setup's pool (which drops
// it when shut down). Throws Basalt::BaseException, sending nothing, when the
// ping cannot be prepared: for callers that log that themselves.
// With `download`, the ping also carries what that download took.
void QueueStatusPing(const ProductManifest* manifest, const std::wstring& state, const PingSetup& setup = PingSetup(),
                     const PingDownload* download = nullptr);

// The same for everyone else: a failure is logged ("Error: Ping for State
// <state> : <text>") and nothing is sent.
void SendStatusPing(const ProductManifest* manifest, const std::wstring& state, const PingSetup& setup = PingSetup(),
                    const PingDownload* download = nullptr);
