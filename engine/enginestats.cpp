/*
 * Keeps per-job counters in one process-wide registry, made on first use and guarded by a single
 * mutex. Each Note function passes its change to With, which takes the lock and then applies it.
 * Of copies the stats out under the same lock, and Forget drops the job's entry.
 */
#include "engine/enginestats.h"

#include <map>
#include <mutex>
#include <set>

namespace {

struct Entry {
  EngineJobStats stats;
  // Connection pointers are only compared, so each one counts once toward stats.connections.
  std::set<const void*> connections;
};

struct Registry {
  std::mutex lock;  // guards jobs
  std::map<std::wstring, Entry> jobs;
};

Registry& Get() {
  static Registry registry;
  return registry;
}

template <typename Change>
void With(const std::wstring& job, Change change) {
  Registry& registry = Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  // operator[] default-constructs the entry for a job not seen before, so its first note starts
  // from zeros.
  change(registry.jobs[job]);
}

}  // namespace

namespace EngineStats {

void NoteConnection(const std::wstring& job, const void* connection) {
  With(job, [&](Entry& e) {
    e.connections.insert(connection);
    e.stats.connections = static_cast<uint32_t>(e.connections.size());
  });
}

void NoteRetry(const std::wstring& job) {
  With(job, [](Entry& e) { ++e.stats.retries; });
}

void NoteBusy(const std::wstring& job) {
  With(job, [](Entry& e) { ++e.stats.busyAnswers; });
}

void NoteResumed(const std::wstring& job) {
  With(job, [](Entry& e) { e.stats.resumed = true; });
}

void NoteFirstByte(const std::wstring& job, uint32_t tick) {
  With(job, [&](Entry& e) {
    if (e.stats.sawFirstByte) return;
    e.stats.sawFirstByte = true;
    e.stats.firstByteTick = tick;
  });
}

EngineJobStats Of(const std::wstring& job) {
  Registry& registry = Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  const auto found = registry.jobs.find(job);
  // An unknown job reads as all zeros and is not added.
  return found == registry.jobs.end() ? EngineJobStats() : found->second.stats;
}

void Forget(const std::wstring& job) {
  Registry& registry = Get();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.jobs.erase(job);
}

}  // namespace EngineStats
