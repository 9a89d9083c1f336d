/*
 * Keeps a fixed table of downloader back ends and drives each entry through one lifecycle. The
 * table is filled during static initialisation by CreateHttpRangeDownloader, which may yield null.
 * Initialize records, per entry, whether the back end's own Initialize succeeded; SetProxyData
 * forwards the settings to every present back end; Uninitialize stops, deletes and nulls each one.
 * Every operation skips null entries, so after Uninitialize, or with an empty table, the calls do
 * nothing and GetDownloader returns null.
 */
#include "downloadmanager/downloaderfactory.h"

#include "engine/downloader.h"
#include "foundation/trace.h"

// Defined per platform; its result is the table's only entry.
Downloader* CreateHttpRangeDownloader();

namespace {

struct Entry {
  Downloader* downloader;  // owned; lives until Uninitialize
  bool initialized;
};

// The back ends exist before the download manager is first used. They are
// deliberately not destroyed at process exit: their threads must be stopped
// by Uninitialize first.
Entry g_entries[DownloaderFactory::kCount] = {{CreateHttpRangeDownloader(), false}};

}  // namespace

Downloader* DownloaderFactory::GetDownloader(uint32_t index) {
  return index < kCount ? g_entries[index].downloader : nullptr;
}

void DownloaderFactory::Initialize(uint32_t threadModel) {
  Trace(TRACE_DEBUG, L"DownloaderFactory::Initialize(%d)", threadModel);
  for (Entry& entry : g_entries) {
    // A null entry counts as not initialised, and the && keeps Initialize from being called on it.
    entry.initialized = entry.downloader && entry.downloader->Initialize(threadModel);
  }
  Trace(TRACE_DEBUG, L"DownloaderFactory::Initialize() - End");
}

void DownloaderFactory::Uninitialize() {
  Trace(TRACE_DEBUG, L"DownloaderFactory::Uninitialize()");
  for (Entry& entry : g_entries) {
    if (!entry.downloader) continue;
    entry.downloader->Uninitialize();
    delete entry.downloader;
    // Nulling the entry makes a second Uninitialize, or any later call, skip it.
    entry.downloader = nullptr;
    entry.initialized = false;
  }
  Trace(TRACE_DEBUG, L"DownloaderFactory::Uninitialize() - End");
}

void DownloaderFactory::SetProxyData(const std::wstring& address, const std::wstring& port, const std::wstring& user,
                                     const std::wstring& password, bool useProxy) {
  Trace(TRACE_DEBUG, L"DownloaderFactory::SetProxyData()");
  for (Entry& entry : g_entries) {
    if (entry.downloader) entry.downloader->SetProxyData(address, port, user, password, useProxy);
  }
  Trace(TRACE_DEBUG, L"DownloaderFactory::SetProxyData() - End");
}

bool DownloaderFactory::IsInitialized(uint32_t index) { return index < kCount && g_entries[index].initialized; }

void DownloaderFactory::ReplaceForTesting(uint32_t index, Downloader* downloader) {
  if (index >= kCount) {
    delete downloader;
    return;
  }
  delete g_entries[index].downloader;
  g_entries[index] = {downloader, false};
}
