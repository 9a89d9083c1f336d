// What the engine did for each download job, as the status pings report it:
// the connections that carried its requests, the requests asked again after
// a broken answer, the busy answers, whether stored progress was taken up,
// and when its first byte arrived. Process-wide, keyed by job name; the
// engine's workers note, the installer reads once a download has ended.
// Pure: no Windows header.
#pragma once
#include <cstdint>
#include <string>

struct EngineJobStats {
  uint32_t connections = 0;   // distinct connections (worker clients) that made its requests
  uint32_t retries = 0;       // requests asked again after a broken or refused answer
  uint32_t busyAnswers = 0;   // 503 and 429 answers
  bool resumed = false;       // stored progress of an earlier run was taken up
  bool sawFirstByte = false;
  uint32_t firstByteTick = 0; // TickCount when the first byte was stored
};

namespace EngineStats {
// `connection` identifies the client making a request for `job`.
void NoteConnection(const std::wstring& job, const void* connection);
void NoteRetry(const std::wstring& job);
void NoteBusy(const std::wstring& job);
void NoteResumed(const std::wstring& job);
// Keeps only the first tick given.
void NoteFirstByte(const std::wstring& job, uint32_t tick);
EngineJobStats Of(const std::wstring& job);
// Forgets the job (a new download of it counts from nothing).
void Forget(const std::wstring& job);
}  // namespace EngineStats
