// The process's downloader back ends: made during static initialisation,
// initialised and uninitialised for the download manager, and given the
// proxy settings on behalf of the main dialog.
//
// The operations are called from the main thread and the download manager's
// thread at distinct points of the run (start, proxy changes, shutdown), never
// at the same time, so the table has no lock.
#pragma once
#include <cstdint>
#include <string>

class Downloader;

class DownloaderFactory {
 public:
  // The number of entries in the table.
  static constexpr uint32_t kCount = 1;
  // Index of the HTTP range downloader, the one the download manager uses.
  static constexpr uint32_t kHttpRange = 0;

  // The back end at `index`; null for an unknown index and after Uninitialize.
  static Downloader* GetDownloader(uint32_t index);
  // Initialises every back end with the COM thread model and records which
  // succeeded.
  static void Initialize(uint32_t threadModel);
  // Uninitialises and destroys every back end.
  static void Uninitialize();
  static void SetProxyData(const std::wstring& address, const std::wstring& port, const std::wstring& user,
                           const std::wstring& password, bool useProxy);
  // Whether the back end's Initialize succeeded.
  static bool IsInitialized(uint32_t index);

  // For tests: puts `downloader` (owned from here) in the entry at `index`,
  // destroying the one there without uninitialising it.
  static void ReplaceForTesting(uint32_t index, Downloader* downloader);
};
