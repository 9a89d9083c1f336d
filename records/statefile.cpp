// State file reading and the checks on the names it holds.
#include <limits>

#include "foundation/strings.h"
#include "foundation/trace.h"
#include "records/dmerror.h"
#include "records/filestatus.h"

StateFileError::StateFileError(const wchar_t* file, int line, const wchar_t* message, std::wstring jobName,
                               std::wstring uri)
    : Basalt::BaseException(file, line, std::wstring(message), DM_ERR_GENERAL),
      jobName_(std::move(jobName)),
      uri_(std::move(uri)) {}

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

// Reads blank-separated values the way the files were always read: a value
// that runs into the end of the text, or any failed read, leaves the reader
// unusable, and every later read yields nothing.
class ValueReader {
 public:
  explicit ValueReader(const std::wstring& text) : text_(text) {}

  bool Usable() const { return !atEnd_ && !failed_; }

  std::wstring Text() {
    if (failed_) return {};
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) {
      atEnd_ = failed_ = true;
      return {};
    }
    const size_t start = pos_;
    while (pos_ < text_.size() && !IsBlank(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) atEnd_ = true;
    return text_.substr(start, pos_ - start);
  }

  // An unsigned decimal not above `max`; 0 and unusable otherwise.
  uint64_t Number(uint64_t max) {
    const std::wstring digits = Text();
    if (failed_) return 0;
    uint64_t value = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return Fail();
      const uint64_t digit = static_cast<uint64_t>(c - L'0');
      if (value > (max - digit) / 10) return Fail();
      value = value * 10 + digit;
    }
    return value;
  }

 private:
  uint64_t Fail() {
    failed_ = true;
    return 0;
  }

  const std::wstring& text_;
  size_t pos_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
};

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// Every range ends within the file; a stored range past the end would make
// a data job write far beyond the storage file's size.
bool RangesWithinFile(const FileStatus& file) {
  for (const FileStatus::Range& range : file.Ranges) {
    if (range.second > file.BytesTotal || range.first > file.BytesTotal - range.second) return false;
  }
  return true;
}

bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

wchar_t LowerAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + (L'a' - L'A')) : c; }

bool IsReservedDeviceName(const std::wstring& segment) {
  const std::wstring base = segment.substr(0, segment.find(L'.'));
  static const wchar_t* const kNames[] = {L"con", L"prn", L"aux", L"nul"};
  for (const wchar_t* name : kNames)
    if (base == name) return true;
  return base.size() == 4 && (base.compare(0, 3, L"com") == 0 || base.compare(0, 3, L"lpt") == 0) &&
         base[3] >= L'1' && base[3] <= L'9';
}

// A segment Windows takes as written, not reinterpreted or redirected.
bool IsPlainSegment(const std::wstring& segment) {
  // Windows strips trailing dots and blanks; refusing them refuses ".." too.
  const wchar_t last = segment.back();
  if (last == L'.' || last == L' ') return false;
  for (wchar_t c : segment) {
    if (c < 0x20) return false;
    switch (c) {
      case L':': case L'*': case L'?': case L'"': case L'<': case L'>': case L'|':
        return false;
      default:
        break;
    }
  }
  return !IsReservedDeviceName(segment);
}

}  // namespace

std::wstring NormalisePath(const std::wstring& path) {
  std::wstring p = path;
  for (wchar_t& c : p) {
    if (c == L'/') c = L'\\';
    c = LowerAscii(c);
  }
  std::wstring result;
  size_t pos;
  size_t minSegments = 0;
  if (p.size() >= 3 && p[0] >= L'a' && p[0] <= L'z' && p[1] == L':' && p[2] == L'\\') {
    result = p.substr(0, 2);
    pos = 3;
  } else if (p.size() >= 3 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'\\') {
    // \\server\share\...; "\\?\" and "\\.\" fail the segment check.
    pos = 2;
    minSegments = 2;
  } else {
    return {};  // relative, drive-relative, or rooted without a drive
  }
  size_t segments = 0;
  while (pos <= p.size()) {
    size_t end = p.find(L'\\', pos);
    if (end == std::wstring::npos) end = p.size();
    const std::wstring segment = p.substr(pos, end - pos);
    pos = end + 1;
    if (segment.empty() || segment == L".") {
      if (segments < minSegments) return {};  // no server or share
      continue;
    }
    if (!IsPlainSegment(segment)) return {};
    if (minSegments && segments == 0) result += L'\\';
    result += L'\\';
    result += segment;
    ++segments;
  }
  if (segments < minSegments) return {};
  return result;
}

bool IsPathInside(const std::wstring& path, const std::vector<std::wstring>& roots) {
  const std::wstring normal = NormalisePath(path);
  if (normal.empty()) return false;
  for (const std::wstring& root : roots) {
    const std::wstring base = NormalisePath(root);
    if (base.empty()) continue;
    if (normal.size() > base.size() + 1 && normal.compare(0, base.size(), base) == 0 && normal[base.size()] == L'\\')
      return true;
  }
  return false;
}

bool IsSafeJobName(const std::wstring& name) {
  if (name.empty()) return false;
  for (wchar_t c : name)
    if (c == L'\\' || c == L'/' || c == L':' || c < 0x20) return false;
  return true;
}

std::wstring DecodeStateFileBytes(const std::string& bytes) {
  const bool bom = bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
  const std::string body = bom ? bytes.substr(3) : bytes;
  return IsValidUtf8(body) ? Basalt::Utf8ToWide(body) : Basalt::AnsiToWide(body);
}

std::unique_ptr<FileStatus> ParseStateFile(const std::wstring& text, const std::wstring& stateFilePath,
                                           const StateFileReadOptions& options) {
  ValueReader in(text);
  std::wstring jobName, uri;
  auto fail = [&](const wchar_t* message) { throw StateFileError(DS_WFILE, __LINE__, message, jobName, uri); };
  // Before each value but the last: a file that already ended is corrupt.
  auto test = [&]() {
    if (!in.Usable()) fail(kStateFileEofText);
  };

  test();
  jobName = DecodeSpaces(in.Text());
  test();
  uri = in.Text();
  test();
  const std::wstring targetPath = DecodeSpaces(in.Text());
  test();
  // The engine folder is writable by every user: a planted state file must
  // not make the engine move or delete files elsewhere.
  if (!IsSafeJobName(jobName) || !IsPathInside(targetPath, options.AllowedRoots)) fail(kStateFileOutsideText);
  if (options.UnfinishedJobs.count(jobName)) fail(kStateFileUnfinishedText);

  const uint64_t bytesTotal = in.Number(kMax64);
  test();
  const uint64_t bytesComplete = in.Number(kMax64);
  test();
  const uint64_t rangeCount = in.Number(kMax32);

  auto file = std::make_unique<FileStatus>(uri, targetPath, jobName, stateFilePath, bytesTotal, bytesComplete);
  file->Roots = options.AllowedRoots;
  Trace(TRACE_DEBUG, L"HTTPRangeDownloader::Deserialize() - Target File %s", targetPath.c_str());

  const bool storageExists = options.FileExists && options.FileExists(file->GetStorageFilePath());
  if (!storageExists || bytesComplete > bytesTotal) {
    Trace(TRACE_ERROR, L"Resetting Data due to removed storage file");
    file->ResetData();
    file->BytesTotal = 1;
    return file;
  }

  if (rangeCount > kMaxRanges) fail(kStateFileRangesText);
  for (uint64_t i = 0; i < rangeCount; ++i) {
    test();
    const uint64_t offset = in.Number(kMax64);
    test();
    const uint64_t remaining = in.Number(kMax64);
    file->Ranges.emplace_back(offset, remaining);
  }
  test();
  file->CompletedRanges = static_cast<uint32_t>(in.Number(kMax32));
  test();
  file->AllRanges = static_cast<uint32_t>(in.Number(kMax32));  // a missing last line reads as 0
  // Written after the masks, so files from before it load without one.
  if (in.Usable()) {
    const std::wstring extra = in.Text();
    const std::wstring tag = kStateFileValidatorTag;
    if (extra.compare(0, tag.size(), tag) == 0) file->Validator = DecodeValidator(extra.substr(tag.size()));
  }

  if (!RangesWithinFile(*file) || !file->CheckRanges()) fail(kStateFileRangesText);
  file->Restored = true;
  return file;
}
