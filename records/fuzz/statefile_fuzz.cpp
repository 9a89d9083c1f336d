// Raw bytes as a state file. The engine folder is writable by every user, so
// whatever a state file holds must be refused or yield a sound record. The
// first byte says whether the storage file exists; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/filestatus.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const wchar_t kRoot[] = L"C:\\ProgramData\\Norvik\\DownloadManager\\";

std::unique_ptr<FileStatus> Parse(const std::wstring& text, bool storage) {
  StateFileReadOptions options;
  options.AllowedRoots = {kRoot};
  options.UnfinishedJobs = {L"Unfinished"};
  options.FileExists = [storage](const std::wstring&) { return storage; };
  try {
    return ParseStateFile(text, L"C:\\s.dat", options);
  } catch (const StateFileError&) {
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool storage = data[0] & 1;
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::unique_ptr<FileStatus> file = Parse(DecodeStateFileBytes(bytes), storage);
  if (!file) return 0;

  Check(IsSafeJobName(file->JobName) && file->JobName != L"Unfinished");
  Check(IsPathInside(file->TargetPath, {kRoot}));
  Check(file->State == FileStatus::SizeCheck);
  if (!file->Restored) {
    Check(file->BytesTotal == 1 && file->BytesComplete == 0 && file->Ranges.empty());
    return 0;
  }
  Check(storage && file->BytesComplete <= file->BytesTotal && file->CheckRanges());
  Check(file->Ranges.size() <= kMaxRanges);
  for (const FileStatus::Range& range : file->Ranges)
    Check(range.second <= file->BytesTotal && range.first <= file->BytesTotal - range.second);

  // What was accepted is written back and read again unchanged.
  const std::unique_ptr<FileStatus> again = Parse(file->StateFileText(), true);
  Check(again && again->Restored);
  Check(again->JobName == file->JobName && again->Uri == file->Uri && again->TargetPath == file->TargetPath);
  Check(again->BytesTotal == file->BytesTotal && again->BytesComplete == file->BytesComplete);
  Check(again->Ranges == file->Ranges && again->CompletedRanges == file->CompletedRanges &&
        again->AllRanges == file->AllRanges);
  return 0;
}
