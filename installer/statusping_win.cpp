/*
 * Gathers a ping's values on the calling thread and sends the ping from a pool worker.
 * QueueStatusPing creates a PingSen9000, lets Prepare build url_ from the manifest settings, the
 * system version, the time and the client id, counts the ping as pending and gives it to the pool.
 * The worker's DoJob removes it from the count and issues the GET, catching every exception. The
 * destructor also removes it from the count, so a ping dropped unsent by a shut-down pool still
 * leaves PendingPings.
 */
#include "installer/statusping_win.h"

#include <time.h>

#include <memory>
#include <vector>

#include "config/product_manifest.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/registry.h"
#include "foundation/sysinfo.h"
#include "foundation/trace.h"
#include "httpclient/httpclient.h"
#include "installer/fileversion_win.h"

#include <objbase.h>

namespace {

constexpr const wchar_t kClientIdValue[] = L"UId";

std::wstring NewGuidText() {
  GUID guid{};
  const HRESULT made = ::CoCreateGuid(&guid);
  if (FAILED(made)) BASALT_THROW(made, L"CoCreateGuid failed (0x%08lX)", static_cast<unsigned long>(made));
  wchar_t text[40] = {};
  // StringFromGUID2 returns 0 when the buffer is too small; 40 characters hold the 38-character
  // braced text and its terminator.
  if (::StringFromGUID2(guid, text, 40) == 0) BASALT_THROW(E_FAIL, L"StringFromGUID2 failed");
  return text;
}

}  // namespace

bool PendingPings::WaitUntilTaken(uint32_t milliseconds) const {
  // Unsigned subtraction keeps the elapsed time correct across GetTickCount's wraparound; polling
  // every 10 ms can return up to about 10 ms past the limit.
  const DWORD start = ::GetTickCount();
  while (count_ > 0) {
    if (::GetTickCount() - start >= milliseconds) return false;
    ::Sleep(10);
  }
  return true;
}

std::wstring ReadOrCreateClientId(const PingSetup& setup) {
  const Basalt::Registry registry(setup.clientIdRoot);
  std::wstring id;
  // A stored but empty string counts as missing and is replaced.
  if (registry.ReadString(setup.clientIdKey, kClientIdValue, id) && !id.empty()) return id;
  id = ClientIdFromGuidText(NewGuidText());
  // A failed write is only traced; the new id is still returned, so each later call makes yet
  // another id.
  if (!registry.WriteString(setup.clientIdKey, kClientIdValue, id, false)) {
    Trace(TRACE_DEBUG, L"PingSen9000 - client id not stored under %s", setup.clientIdKey.c_str());
  }
  return id;
}

std::wstring RunningStubVersion() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A length equal to MAX_PATH means the path was truncated.
  if (length == 0 || length >= MAX_PATH) BASALT_THROW(::GetLastError(), L"GetModuleFileName failed");
  return PingStubVersion(ReadFileVersionText(path));
}

void PingSen9000::Prepare(const ProductManifest* manifest, const std::wstring& state, const PingDownload* download) {
  Trace(TRACE_DEBUG, L"PingSen9000::Prepare()");
  // Without a manifest url_ stays empty, and QueueStatusPing stops before queueing anything.
  if (!manifest) return;
  const Basalt::SystemInfo system;
  if (!system.valid()) BASALT_THROW(E_FAIL, L"The Windows version cannot be read");
  // Read once per object and cached for later calls.
  if (stubVersion_.empty()) stubVersion_ = RunningStubVersion();
  PingFields fields;
  fields.base = manifest->GetSetting(L"PingModuleEntries");
  fields.state = state;
  fields.version = manifest->GetSetting(L"Revision");
  fields.stubVersion = stubVersion_;
  fields.language = manifest->GetSetting(L"LANGID");
  fields.partner = manifest->GetSetting(L"PartnerId");
  fields.os = PingOsText(system.VersionText(), system.ServicePackMajorText(), system.ServicePackMinorText(),
                         system.PlatformBitsText());
  fields.t1 = _time64(nullptr);
  fields.clientId = ReadOrCreateClientId(setup_);
  if (download) {
    fields.hasDownload = true;
    fields.download = *download;
  }
  url_ = PingUrl(fields);
  Trace(TRACE_DEBUG, L"PingSen9000::Prepare() - End");
}

PingSen9000::~PingSen9000() { MarkTaken(); }

void PingSen9000::MarkPending() {
  if (pending_ || !setup_.pending) return;
  setup_.pending->Add();
  pending_ = true;
}

void PingSen9000::MarkTaken() {
  if (!pending_) return;
  setup_.pending->Taken();
  pending_ = false;
}

void PingSen9000::DoJob() {
  // Removed from the count before sending, so WaitUntilTaken ends once workers have picked the
  // pings up, not after slow GETs finish.
  MarkTaken();
  try {
    HttpClient client;
    if (client.SetUrl(url_) == 0) client.Ping();  // the answer changes nothing
  } catch (...) {
    Trace(TRACE_ERROR, L"PingSen9000::DoJob() - Exception");
  }
}

void QueueStatusPing(const ProductManifest* manifest, const std::wstring& state, const PingSetup& setup,
                     const PingDownload* download) {
  // If Prepare throws, unique_ptr deletes the ping; nothing has been counted yet.
  auto ping = std::make_unique<PingSen9000>(setup);
  ping->Prepare(manifest, state, download);
  if (!manifest) return;
  Basalt::ThreadPool& pool = setup.pool ? *setup.pool : GetCommsThreadPool();
  // Counted before addJob, so a worker that takes the ping at once cannot decrement the count
  // before it is incremented.
  ping->MarkPending();
  pool.addJob(ping.release());  // owned and destroyed by the pool, sent or not
}

void SendStatusPing(const ProductManifest* manifest, const std::wstring& state, const PingSetup& setup,
                    const PingDownload* download) {
  try {
    QueueStatusPing(manifest, state, setup, download);
  } catch (const Basalt::BaseException& e) {
    Trace(TRACE_ERROR, L"Error: Ping for State %s : %s", state.c_str(), e.GetMessage().c_str());
  }
}
