#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/strings.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kQuarter = 6 * kGiB / 4;  // 1.5 GiB
const wchar_t kRoot[] = L"C:\\ProgramData\\Norvik\\DownloadManager\\";
const wchar_t kTempRoot[] = L"C:\\Users\\Test\\AppData\\Local\\Temp\\";
const wchar_t kStatePath[] = L"C:\\ProgramData\\Norvik\\DownloadManager\\{0F1E2D3C-1111-2222-3333-444455556666}.dat";

// A 6 GiB file cut into four ranges: the first done, the second under way,
// the last two untouched.
FileStatus SixGiBFile(const std::wstring& job, const std::wstring& target) {
  FileStatus file(L"http://127.0.0.1:8080/files/viewer.exe?a*b", target, job, kStatePath, 6 * kGiB, kQuarter + 100);
  file.Ranges = {{kQuarter, 0}, {kQuarter + 100, kQuarter - 100}, {2 * kQuarter, kQuarter}, {3 * kQuarter, kQuarter}};
  file.CompletedRanges = 1;
  file.AllRanges = 15;
  file.Validator = L"Tue, 15 Nov 1994 08:12:31 GMT";
  return file;
}

const wchar_t kJob[] = L"Norvik Viewer 3.0 exe";
const wchar_t kTarget[] = L"C:\\ProgramData\\Norvik\\DownloadManager\\Viewer3.0\\Viewer Setup.exe";

class StateFileRead : public testing::Test {
 protected:
  StateFileRead() {
    options.AllowedRoots = {kRoot, kTempRoot};
    options.FileExists = [this](const std::wstring& path) {
      checkedPaths.push_back(path);
      return storageExists;
    };
  }

  std::unique_ptr<FileStatus> Parse(const std::wstring& text) { return ParseStateFile(text, kStatePath, options); }

  // The exception text, or "loaded".
  std::wstring Outcome(const std::wstring& text) {
    try {
      Parse(text);
    } catch (const StateFileError& e) {
      return e.GetMessage();
    }
    return L"loaded";
  }

  StateFileReadOptions options;
  bool storageExists = true;
  std::vector<std::wstring> checkedPaths;
};

TEST(StateFileText, LinesInOrderWithBlanksEncoded) {
  const FileStatus file = SixGiBFile(kJob, kTarget);
  EXPECT_EQ(file.StateFileText(),
            L"Norvik*Viewer*3.0*exe\r\n"
            L"http://127.0.0.1:8080/files/viewer.exe?a*b\r\n"
            L"C:\\ProgramData\\Norvik\\DownloadManager\\Viewer3.0\\Viewer*Setup.exe\r\n"
            L"6442450944\r\n"
            L"1610612836\r\n"
            L"4\r\n"
            L"1610612736\r\n0\r\n"
            L"1610612836\r\n1610612636\r\n"
            L"3221225472\r\n1610612736\r\n"
            L"4831838208\r\n1610612736\r\n"
            L"1\r\n"
            L"15\r\n"
            L"validator=Tue,%2015%20Nov%201994%2008:12:31%20GMT\r\n");
}

TEST_F(StateFileRead, RoundTripKeepsEveryStoredField) {
  const FileStatus original = SixGiBFile(kJob, kTarget);
  const std::unique_ptr<FileStatus> loaded = Parse(original.StateFileText());
  EXPECT_EQ(loaded->JobName, kJob);
  EXPECT_EQ(loaded->Uri, original.Uri) << "the Uri is stored unchanged, stars included";
  EXPECT_EQ(loaded->TargetPath, kTarget);
  EXPECT_EQ(loaded->StateFilePath, kStatePath);
  EXPECT_EQ(loaded->BytesTotal, 6 * kGiB);
  EXPECT_EQ(loaded->BytesComplete, kQuarter + 100);
  EXPECT_EQ(loaded->Ranges, original.Ranges);
  EXPECT_EQ(loaded->CompletedRanges, 1u);
  EXPECT_EQ(loaded->AllRanges, 15u);
  EXPECT_EQ(loaded->Validator, original.Validator);
  EXPECT_EQ(loaded->PercentComplete, 25);
  EXPECT_TRUE(loaded->Restored);
  EXPECT_EQ(loaded->State, FileStatus::SizeCheck) << "every restored file is sized again";
  EXPECT_EQ(checkedPaths, std::vector<std::wstring>{std::wstring(kTarget) + L".bak"});
}

TEST_F(StateFileRead, StarsInNamesComeBackAsBlanks) {
  const FileStatus original = SixGiBFile(L"Job*One", L"C:\\ProgramData\\Norvik\\DownloadManager\\P*Q\\a b.exe");
  const std::unique_ptr<FileStatus> loaded = Parse(original.StateFileText());
  EXPECT_EQ(loaded->JobName, L"Job One");
  EXPECT_EQ(loaded->TargetPath, L"C:\\ProgramData\\Norvik\\DownloadManager\\P Q\\a b.exe");
}

TEST_F(StateFileRead, NonAsciiNamesSurviveAsUtf8) {
  const std::wstring job = L"Betrachter \u00dcbersicht \u65e5\u672c";
  const std::wstring target = L"C:\\ProgramData\\Norvik\\DownloadManager\\Gr\u00f6\u00dfe\\\u65e5\u672c.exe";
  const FileStatus original = SixGiBFile(job, target);
  const std::string bytes = Basalt::WideToUtf8(original.StateFileText());
  EXPECT_NE(bytes.find("Gr\xC3\xB6\xC3\x9F" "e"), std::string::npos);
  const std::unique_ptr<FileStatus> loaded = Parse(DecodeStateFileBytes(bytes));
  EXPECT_EQ(loaded->JobName, job);
  EXPECT_EQ(loaded->TargetPath, target);
}

TEST(StateFileBytes, AsciiIsUnchangedAndBomIsSkipped) {
  const std::wstring text = SixGiBFile(kJob, kTarget).StateFileText();
  const std::string bytes = Basalt::WideToUtf8(text);
  EXPECT_EQ(bytes, std::string(text.begin(), text.end())) << "one byte per character, as before";
  EXPECT_EQ(DecodeStateFileBytes("\xEF\xBB\xBF" + bytes), text);
}

// Cut the file after every byte: a file that ends before its last value is
// corrupt; one that ends inside or before the last value reads what is there.
// The validator line after it is optional: cut short, it reads as part of
// the validator (which then does not match the server's: the file is fetched
// again rather than stitched) or as none.
TEST_F(StateFileRead, EveryTruncationPoint) {
  const FileStatus original = SixGiBFile(L"Gr\u00f6\u00dfe 3.0", kTarget);
  const std::string bytes = Basalt::WideToUtf8(original.StateFileText());
  const size_t lastLine = bytes.rfind("15\r\n");
  ASSERT_EQ(bytes.compare(lastLine + 4, 10, "validator="), 0);
  const size_t completedEnd = lastLine - 2;  // just past the CompletedRanges digits

  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::wstring text = DecodeStateFileBytes(bytes.substr(0, cut));
    if (cut <= completedEnd) {
      EXPECT_EQ(Outcome(text), kStateFileEofText) << "cut at " << cut;
    } else if (cut < lastLine + 2) {
      // AllRanges reads as 0 (nothing there) or 1 (one digit): ranges 2 and 3
      // drop out of the sum and it no longer matches.
      EXPECT_EQ(Outcome(text), kStateFileRangesText) << "cut at " << cut;
    } else {
      const std::unique_ptr<FileStatus> loaded = Parse(text);
      EXPECT_EQ(loaded->AllRanges, 15u) << "cut at " << cut;
      EXPECT_EQ(loaded->Ranges, original.Ranges);
      EXPECT_TRUE(loaded->Restored);
      EXPECT_EQ(original.Validator.compare(0, loaded->Validator.size(), loaded->Validator), 0) << "cut at " << cut;
      if (cut >= bytes.size() - 2) {
        EXPECT_EQ(loaded->Validator, original.Validator);
      }
    }
  }
}

// Files written before the validator line load as they always did, without
// one; a line the reader does not know is passed over.
TEST_F(StateFileRead, OlderFilesLoadWithoutValidator) {
  FileStatus file = SixGiBFile(kJob, kTarget);
  file.Validator.clear();
  std::wstring text = file.StateFileText();
  text.erase(text.rfind(L"validator="));
  std::unique_ptr<FileStatus> loaded = Parse(text);
  EXPECT_TRUE(loaded->Restored);
  EXPECT_EQ(loaded->Validator, L"");
  loaded = Parse(text + L"something-newer=1\r\n");
  EXPECT_TRUE(loaded->Restored);
  EXPECT_EQ(loaded->Validator, L"");
}

// The engine folder is writable by every user: what the file says goes into
// a request header only when it is a plain validator.
TEST_F(StateFileRead, ValidatorThatCouldSplitAHeaderIsDropped) {
  FileStatus file = SixGiBFile(kJob, kTarget);
  std::wstring text = file.StateFileText();
  text.erase(text.rfind(L"validator="));
  for (const wchar_t* planted : {L"validator=%22a%22%0D%0AX-Evil:%201", L"validator=%C3%A9", L"validator=%2"}) {
    SCOPED_TRACE(planted);
    EXPECT_EQ(Parse(text + planted + L"\r\n")->Validator, L"");
  }
}

TEST(ValidatorEncoding, RoundTripOfEtagsAndDates) {
  for (const wchar_t* validator : {L"\"abc-123\"", L"Thu, 01 Jan 2015 00:00:00 GMT", L"\"50%\"", L""}) {
    SCOPED_TRACE(validator);
    const std::wstring encoded = EncodeValidator(validator);
    EXPECT_EQ(encoded.find_first_of(L" \t\r\n"), std::wstring::npos);
    EXPECT_EQ(DecodeValidator(encoded), validator);
  }
  EXPECT_TRUE(IsUsableValidator(L"W/\"x\" y"));
  EXPECT_FALSE(IsUsableValidator(L"\"a\"\r\nHost: x"));
  EXPECT_FALSE(IsUsableValidator(L"\u00e9"));
}

TEST_F(StateFileRead, MissingLastLineLoadsWhenNoBytesAreMissing) {
  FileStatus done(L"http://127.0.0.1/a.exe", kTarget, L"Job", kStatePath, 500, 500);
  done.Ranges = {{500, 0}};
  done.CompletedRanges = 1;
  done.AllRanges = 1;
  std::wstring text = done.StateFileText();
  text.erase(text.rfind(L"1\r\nvalidator="));  // the masks' last line and what follows
  const std::unique_ptr<FileStatus> loaded = Parse(text);
  EXPECT_EQ(loaded->AllRanges, 0u);
  EXPECT_EQ(loaded->CompletedRanges, 1u);
  EXPECT_TRUE(loaded->Restored);
}

TEST_F(StateFileRead, MissingStorageFileResetsProgress) {
  TraceCapture trace;
  storageExists = false;
  const std::unique_ptr<FileStatus> loaded = Parse(SixGiBFile(kJob, kTarget).StateFileText());
  EXPECT_EQ(loaded->BytesTotal, 1u);
  EXPECT_EQ(loaded->BytesComplete, 0u);
  EXPECT_TRUE(loaded->Ranges.empty());
  EXPECT_EQ(loaded->AllRanges, 0u);
  EXPECT_FALSE(loaded->Restored);
  EXPECT_TRUE(trace.Has(L"Resetting Data due to removed storage file"));
}

TEST_F(StateFileRead, MoreCompleteThanTotalResetsProgress) {
  // Without the ranges the rest would not parse: the reader stops early.
  const std::unique_ptr<FileStatus> loaded = Parse(L"Job\r\nhttp://127.0.0.1/a.exe\r\n" + EncodeSpaces(kTarget) +
                                                   L"\r\n100\r\n101\r\n7\r\n");
  EXPECT_EQ(loaded->BytesTotal, 1u);
  EXPECT_EQ(loaded->BytesComplete, 0u);
  EXPECT_FALSE(loaded->Restored);
}

TEST_F(StateFileRead, UnusableFilesAreRejected) {
  const std::wstring head = L"Job\r\nhttp://127.0.0.1/a.exe\r\n" + EncodeSpaces(kTarget) + L"\r\n";
  const struct {
    const char* name;
    std::wstring text;
    const wchar_t* error;
  } cases[] = {
      {"empty", L"", kStateFileEofText},
      {"blank only", L"\r\n\r\n", kStateFileEofText},
      {"ranges short of the missing bytes", head + L"100\r\n0\r\n1\r\n0\r\n99\r\n0\r\n1\r\n", kStateFileRangesText},
      {"range past the end of the file", head + L"100\r\n0\r\n1\r\n50\r\n100\r\n0\r\n1\r\n", kStateFileRangesText},
      {"more than 32 ranges", head + L"100\r\n100\r\n33\r\n", kStateFileRangesText},
      {"sum that wraps", head + L"100\r\n0\r\n2\r\n0\r\n18446744073709551615\r\n0\r\n101\r\n0\r\n3\r\n",
       kStateFileRangesText},
      {"letters for a number", head + L"abc\r\n0\r\n0\r\n0\r\n0\r\n", kStateFileEofText},
      {"negative number", head + L"100\r\n-1\r\n0\r\n0\r\n0\r\n", kStateFileEofText},
      {"number beyond 64 bits", head + L"18446744073709551616\r\n0\r\n0\r\n0\r\n0\r\n", kStateFileEofText},
      {"mask beyond 32 bits", head + L"100\r\n100\r\n0\r\n4294967296\r\n0\r\n", kStateFileEofText},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.text), c.error) << c.name;
}

TEST_F(StateFileRead, JobWithRunMarkerDidNotFinish) {
  options.UnfinishedJobs = {L"Norvik Viewer 3.0 exe"};
  EXPECT_EQ(Outcome(SixGiBFile(kJob, kTarget).StateFileText()), kStateFileUnfinishedText);
  options.UnfinishedJobs = {L"Other"};
  EXPECT_EQ(Outcome(SixGiBFile(kJob, kTarget).StateFileText()), L"loaded");
}

TEST_F(StateFileRead, ErrorCarriesWhatWasRead) {
  storageExists = true;
  FileStatus file = SixGiBFile(kJob, kTarget);
  // A byte count the ranges do not account for (the writer never makes one).
  std::wstring text = file.StateFileText();
  size_t line = 0;
  for (int i = 0; i < 4; ++i) line = text.find(L"\r\n", line) + 2;
  text.replace(line, text.find(L"\r\n", line) - line, L"1");
  try {
    Parse(text);
    FAIL() << "loaded";
  } catch (const StateFileError& e) {
    EXPECT_EQ(e.JobName(), kJob);
    EXPECT_EQ(e.Uri(), file.Uri);
  }
}

TEST_F(StateFileRead, TargetAndJobNameMustStayInTheEngineFolders) {
  const struct {
    const wchar_t* job;
    const wchar_t* target;
    bool loads;
  } cases[] = {
      {L"Job", L"C:\\ProgramData\\Norvik\\DownloadManager\\Viewer3.0\\setup.exe", true},
      {L"Job", L"c:/programdata/norvik/downloadmanager/viewer3.0/setup.exe", true},
      {L"Job", L"C:\\Users\\Test\\AppData\\Local\\Temp\\setup.exe", true},
      {L"Job", L"C:\\Windows\\System32\\drivers\\etc\\hosts", false},
      {L"Job", L"C:\\ProgramData\\Norvik\\DownloadManager\\..\\..\\..\\Windows\\win.ini", false},
      {L"Job", L"C:\\ProgramData\\Norvik\\DownloadManagerX\\setup.exe", false},
      {L"Job", L"\\\\?\\C:\\ProgramData\\Norvik\\DownloadManager\\setup.exe", false},
      {L"Job", L"setup.exe", false},
      {L"..\\..\\Windows\\evil", L"C:\\ProgramData\\Norvik\\DownloadManager\\setup.exe", false},
      {L"a/b", L"C:\\ProgramData\\Norvik\\DownloadManager\\setup.exe", false},
      {L"C:evil", L"C:\\ProgramData\\Norvik\\DownloadManager\\setup.exe", false},
  };
  for (const auto& c : cases) {
    FileStatus file(L"http://127.0.0.1/setup.exe", c.target, c.job, kStatePath, 10, 10);
    EXPECT_EQ(Outcome(file.StateFileText()), c.loads ? L"loaded" : kStateFileOutsideText) << c.job << " " << c.target;
  }
  options.AllowedRoots.clear();
  FileStatus file(L"http://127.0.0.1/setup.exe", kTarget, L"Job", kStatePath, 10, 10);
  EXPECT_EQ(Outcome(file.StateFileText()), kStateFileOutsideText) << "no roots, nothing is inside";
}

TEST(PathCheck, Normalise) {
  const struct {
    const wchar_t* path;
    const wchar_t* normal;  // empty: rejected
  } cases[] = {
      {L"C:\\ProgramData\\Norvik\\DownloadManager\\", L"c:\\programdata\\norvik\\downloadmanager"},
      {L"c:/ProgramData//Norvik/./x.exe", L"c:\\programdata\\norvik\\x.exe"},
      {L"C:\\", L"c:"},
      {L"\\\\Server\\Share\\Dir\\", L"\\\\server\\share\\dir"},
      {L"C:\\a\\.hidden\\b..c\\com10", L"c:\\a\\.hidden\\b..c\\com10"},
      {L"C:\\a\\\u00c4\\x", L"c:\\a\\\u00c4\\x"},  // only ASCII is folded
      {L"", L""},
      {L"relative\\x", L""},
      {L"C:x", L""},
      {L"\\rooted\\x", L""},
      {L"C:\\a\\..\\b", L""},
      {L"C:\\a\\b\\..", L""},
      {L"\\\\?\\C:\\x", L""},
      {L"\\\\.\\pipe\\x", L""},
      {L"\\\\server", L""},
      {L"\\\\server\\\\share", L""},
      {L"\\\\\\server\\share", L""},
      {L"C:\\a\\b:stream", L""},
      {L"C:\\a\\b.", L""},
      {L"C:\\a\\b \\c", L""},
      {L"C:\\a\\...\\c", L""},
      {L"C:\\a\\nul", L""},
      {L"C:\\a\\COM1.txt", L""},
      {L"C:\\a\\b?c", L""},
      {L"C:\\a\\b\tc", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalisePath(c.path), c.normal) << c.path;
}

TEST(PathCheck, InsideRoots) {
  const std::vector<std::wstring> roots = {kRoot, L"\\\\server\\share\\engine"};
  const struct {
    const wchar_t* path;
    bool inside;
  } cases[] = {
      {L"C:\\ProgramData\\Norvik\\DownloadManager\\P\\setup.exe", true},
      {L"C:\\PROGRAMDATA\\norvik\\downloadmanager\\x.dat", true},
      {L"\\\\SERVER\\share\\engine\\x", true},
      {L"C:\\ProgramData\\Norvik\\DownloadManager", false},
      {L"C:\\ProgramData\\Norvik\\DownloadManager\\", false},
      {L"C:\\ProgramData\\Norvik\\DownloadManagerEvil\\x", false},
      {L"C:\\ProgramData\\Norvik\\x", false},
      {L"D:\\ProgramData\\Norvik\\DownloadManager\\x", false},
      {L"\\\\server\\share\\engine2\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathInside(c.path, roots), c.inside) << c.path;
  EXPECT_FALSE(IsPathInside(L"C:\\x\\y", {L"relative", L""})) << "unusable roots contain nothing";
}

TEST(PathCheck, JobNames) {
  EXPECT_TRUE(IsSafeJobName(L"Norvik Viewer 3.0 exe"));
  EXPECT_TRUE(IsSafeJobName(L"..."));  // stays a file name inside the engine folder
  for (const wchar_t* bad : {L"", L"a\\b", L"a/b", L"C:x", L"a\nb"}) EXPECT_FALSE(IsSafeJobName(bad)) << bad;
}

}  // namespace
