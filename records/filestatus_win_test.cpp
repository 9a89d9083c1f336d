/*
 * Drives the state-file record (FileStatus) and RetryFile against the real Windows file system.
 * Each EngineFolder test gets a new folder under the temporary path, which is also the only
 * allowed root for loading, and builds its records there with MakeFile. Tests write a record with
 * Serialize, then either load it back with LoadStateFile and compare fields, or check which files
 * remain. FullDisk repeats the write on a size-capped folder named by DS_SMALL_DISK, fills that
 * folder, and checks that a failed state-file write keeps the previous state file and the
 * downloaded bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_win.h"
#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/strings.h"
#include "foundation/win.h"
#include "records/filestatus.h"
#include "records/statusreport.h"
#include "tests/support/tracecapture.h"

namespace {

using testutil::TraceCapture;

constexpr uint64_t kGiB = 1ull << 30;

// True for any file or folder at the path. False when its attributes cannot be read, which these
// tests take to mean absent.
bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Creates the file and writes all of `bytes`. An assertion failure returns only from this helper,
// so the calling test goes on with whatever was written.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
  Basalt::CFile file;
  ASSERT_TRUE(file.Open(path, Basalt::kFileWrite | Basalt::kFileCreate));
  ASSERT_TRUE(file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// Gives back the whole file, or the marker "(missing)" when it does not open. A comparison against
// expected content therefore also fails for an absent file.
std::string ReadBytes(const std::wstring& path) {
  Basalt::CFile file;
  if (!file.Open(path, Basalt::kFileRead)) return "(missing)";
  std::string bytes(static_cast<size_t>(file.Length()), '\0');
  // The read is skipped for a zero-length file.
  if (!bytes.empty()) file.Read(&bytes[0], static_cast<uint32_t>(bytes.size()));
  return bytes;
}

// Empties `dir` (a folder ending in '\\', holding files only) and removes it.
void RemoveFolder(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  // The pattern dir + "*" lists the folder's entries, which needs `dir` to end in a backslash.
  Basalt::ScopedFindHandle find(::FindFirstFileW((dir + L"*").c_str(), &data));
  if (find.valid()) {
    do {
      // Subfolders are skipped; a folder that holds one is left in place, because RemoveDirectoryW
      // fails on it.
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ::DeleteFileW((dir + data.cFileName).c_str());
    } while (::FindNextFileW(find.get(), &data));
  }
  // The search handle is closed first, so none is still open on the folder when it is removed.
  find.reset();
  ::RemoveDirectoryW(dir.c_str());
}

// A fresh folder under the temporary folder, emptied and removed afterwards.
class EngineFolder : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    ASSERT_NE(::GetTempPathW(MAX_PATH, temp), 0u);
    // Process id and tick count keep the folders of parallel or repeated runs apart. The space in
    // the name puts a space into every path these tests use.
    dir = Basalt::FormatW(L"%sengine status %lu-%lu\\", temp, ::GetCurrentProcessId(), ::GetTickCount());
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr));
    // Loaded records must name paths inside this folder. LoadRejectsUnusableFiles narrows the root
    // to check the refusal.
    options.AllowedRoots = {dir};
  }

  void TearDown() override { RemoveFolder(dir); }

  // A record whose target file and state file both lie in the test folder. `total` and `complete`
  // are byte counts.
  FileStatus MakeFile(const std::wstring& job, uint64_t total, uint64_t complete) {
    return FileStatus(L"http://127.0.0.1:8080/big.bin", dir + L"Big File.bin", job, dir + L"{A1}.dat", total,
                      complete);
  }

  std::wstring dir;
  StateFileReadOptions options;
};

TEST_F(EngineFolder, SerializeThenLoadKeepsA5GiBDownload) {
  // 5 GiB + 3 does not fit in 32 bits, so the round trip checks that sizes survive as 64-bit
  // values.
  FileStatus file = MakeFile(L"Gr\u00f6\u00dfe 3.0 exe", 5 * kGiB + 3, 3 * kGiB);
  // A range is (start, length): it starts at 3 GiB and runs 2 GiB + 3 bytes, ending exactly at the
  // total.
  file.Ranges = {{3 * kGiB, 2 * kGiB + 3}};
  file.AllRanges = 1;
  ASSERT_TRUE(file.Serialize());
  // The file on disk is the UTF-8 form of StateFileText.
  EXPECT_EQ(ReadBytes(file.StateFilePath), Basalt::WideToUtf8(file.StateFileText()));
  // Spaces in the job name are stored as '*', non-ASCII characters as UTF-8, and each field sits
  // on a CRLF-ended line.
  EXPECT_NE(ReadBytes(file.StateFilePath).find("Gr\xC3\xB6\xC3\x9F" "e*3.0*exe\r\n"), std::string::npos);

  // A storage file must exist for the load to keep the progress; compare
  // LoadWithoutStorageFileResets.
  WriteBytes(file.GetStorageFilePath(), "data");
  const std::unique_ptr<FileStatus> loaded = LoadStateFile(file.StateFilePath, options);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->JobName, file.JobName);
  EXPECT_EQ(loaded->TargetPath, file.TargetPath);
  EXPECT_EQ(loaded->BytesTotal, 5 * kGiB + 3);
  EXPECT_EQ(loaded->BytesComplete, 3 * kGiB);
  EXPECT_EQ(loaded->Ranges, file.Ranges);
  EXPECT_TRUE(loaded->Restored);

  loaded->DeleteStateFile();
  EXPECT_FALSE(Exists(file.StateFilePath));
}

TEST_F(EngineFolder, LoadWithoutStorageFileResets) {
  FileStatus file = MakeFile(L"Job", 1000, 400);
  file.Ranges = {{400, 600}};
  file.AllRanges = 1;
  ASSERT_TRUE(file.Serialize());
  const std::unique_ptr<FileStatus> loaded = LoadStateFile(file.StateFilePath, options);
  ASSERT_NE(loaded, nullptr);
  // With no storage file, the loaded record falls back to its reset values: total 1, complete 0,
  // not restored. This holds whatever the state file says.
  EXPECT_EQ(loaded->BytesTotal, 1u);
  EXPECT_EQ(loaded->BytesComplete, 0u);
  EXPECT_FALSE(loaded->Restored);
}

TEST_F(EngineFolder, LoadRejectsUnusableFiles) {
  const std::wstring path = dir + L"{B2}.dat";
  // Nothing exists at `path` yet: this yields nullptr rather than an exception.
  EXPECT_EQ(LoadStateFile(path, options), nullptr) << "a file that does not open is skipped";

  // Turns a StateFileError into its message, and a load that does not throw into "loaded".
  auto outcome = [&]() -> std::wstring {
    try {
      LoadStateFile(path, options);
    } catch (const StateFileError& e) {
      return e.GetMessage();
    }
    return L"loaded";
  };
  const std::string text = Basalt::WideToUtf8(MakeFile(L"Job", 10, 10).StateFileText());
  // Half of a valid file ends before all its fields are read.
  WriteBytes(path, text.substr(0, text.size() / 2));
  EXPECT_EQ(outcome(), kStateFileEofText);

  // One byte over 1 MiB of spaces; the expected error is the size refusal, not a parse error.
  WriteBytes(path, std::string((1 << 20) + 1, ' '));
  EXPECT_EQ(outcome(), kStateFileTooLargeText);

  // The text is complete again, but the only root is now a subfolder, so the target path, which
  // lies in the test folder itself, is outside it.
  options.AllowedRoots = {dir + L"elsewhere\\"};
  WriteBytes(path, text);
  EXPECT_EQ(outcome(), kStateFileOutsideText);
}

// Files written before names were stored as UTF-8 hold the ANSI code page.
TEST_F(EngineFolder, LoadReadsOlderAnsiFiles) {
  // Older layout: job name, URI, target path (spaces encoded, ANSI code page), then five numeric
  // lines.
  const std::string legacy = "Caf\xE9\r\nhttp://127.0.0.1/a\r\n" + Basalt::WideToAnsi(EncodeSpaces(dir)) + "a.exe\r\n5\r\n5\r\n0\r\n0\r\n0\r\n";
  const std::wstring path = dir + L"{C3}.dat";
  WriteBytes(path, legacy);
  WriteBytes(dir + L"a.exe.bak", "");
  const std::unique_ptr<FileStatus> loaded = LoadStateFile(path, options);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->JobName, Basalt::AnsiToWide("Caf\xE9"));
  // The non-ASCII byte followed by CR is not valid UTF-8. A UTF-8 decode would put the replacement
  // character into the name.
  EXPECT_EQ(loaded->JobName.find(L'\uFFFD'), std::wstring::npos);
}

TEST_F(EngineFolder, SerializeDiscardsMoreCompleteThanTotal) {
  StatusReport report;
  report.BytesTotal = 100;
  report.BytesComplete = 150;
  // The record claims 120 bytes done of 100, and the report claims 150 of 100.
  FileStatus file = MakeFile(L"Job", 100, 120);
  file.Report = &report;
  // Starting from GetRanges lets the test see the discard move the state back to SizeCheck.
  file.State = FileStatus::GetRanges;
  WriteBytes(file.TargetPath, "old");
  WriteBytes(file.GetStorageFilePath(), "partial");
  WriteBytes(file.StateFilePath, "stale");

  EXPECT_TRUE(file.Serialize()) << "the record was wrong, not the disk";
  // The target, the partial storage file and the stale state file are all removed.
  EXPECT_FALSE(Exists(file.TargetPath));
  EXPECT_FALSE(Exists(file.GetStorageFilePath()));
  EXPECT_FALSE(Exists(file.StateFilePath));
  EXPECT_EQ(file.State, FileStatus::SizeCheck);
  EXPECT_EQ(file.BytesComplete, 0u);
  // The report drops only what this record added: 150 - 120 = 30.
  EXPECT_EQ(report.BytesComplete, 30u);
}

// A state file that cannot be written is an error to report, never a reason
// to throw away what was downloaded.
TEST_F(EngineFolder, SerializeFailureKeepsTheData) {
  TraceCapture trace;
  StatusReport report;
  report.BytesComplete = 50;
  FileStatus file = MakeFile(L"Job", 100, 50);
  file.Report = &report;
  file.State = FileStatus::GetRanges;
  // The folder does not exist, so creating the state file fails.
  file.StateFilePath = dir + L"missing folder\\{D4}.dat";
  WriteBytes(file.GetStorageFilePath(), "partial");
  // Serialize reports the failure, while the bytes, counts and state checked below stay as they
  // were.
  EXPECT_FALSE(file.Serialize());
  EXPECT_EQ(ReadBytes(file.GetStorageFilePath()), "partial");
  EXPECT_EQ(file.BytesComplete, 50u);
  EXPECT_EQ(report.BytesComplete, 50u);
  EXPECT_EQ(file.State, FileStatus::GetRanges);
  EXPECT_TRUE(trace.Has(L"FileStatus::Serialize unable to create Status File " + file.StateFilePath));
}

// Several data jobs of one file end together when a pause or an exit stops
// them, and each writes the state file: they take turns, and every write
// succeeds.
TEST_F(EngineFolder, ConcurrentSerializeOfOneRecordAlwaysSucceeds) {
  StatusReport report;
  FileStatus file = MakeFile(L"Job", 1000, 400);
  file.Ranges = {{400, 600}};
  file.AllRanges = 1;
  file.Report = &report;
  WriteBytes(file.GetStorageFilePath(), std::string(1000, 'x'));
  // Four threads of 100 rounds each make 400 Serialize calls on one record.
  constexpr int kThreads = 4;
  constexpr int kRounds = 100;
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // A spin barrier: no thread starts writing until all four are running, so their writes
      // overlap.
      ++ready;
      while (ready.load() < kThreads) {
      }
      for (int round = 0; round < kRounds; ++round)
        if (!file.Serialize()) ++failures;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Repeated writes change neither the progress nor the storage file's 1000 bytes.
  EXPECT_EQ(file.BytesComplete, 400u);
  EXPECT_EQ(ReadBytes(file.GetStorageFilePath()).size(), 1000u);
  // No temporary ".new" file is left behind after the last write.
  EXPECT_FALSE(Exists(file.StateFilePath + L".new"));
  const std::unique_ptr<FileStatus> loaded = LoadStateFile(file.StateFilePath, options);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->BytesComplete, 400u);
  EXPECT_EQ(loaded->Ranges, file.Ranges);
}

// A checkpoint asked for just before the file was finished and put in place
// must not bring its state file back: the next start would find a record of
// a storage file that is gone.
TEST_F(EngineFolder, DeletedStateFileStaysDeletedUntilTheRecordIsReset) {
  FileStatus file = MakeFile(L"Job", 100, 100);
  ASSERT_TRUE(file.Serialize());
  // After DeleteStateFile, Serialize still returns true but writes nothing.
  file.DeleteStateFile();
  EXPECT_TRUE(file.Serialize());
  EXPECT_FALSE(Exists(file.StateFilePath));
  // ResetData lifts that hold, so the next write creates the file again.
  file.ResetData();
  EXPECT_TRUE(file.Serialize());
  EXPECT_TRUE(Exists(file.StateFilePath));
}

TEST_F(EngineFolder, DiscardingAStorageTargetLeavesOtherFiles) {
  FileStatus file = MakeFile(L"Job", 10, 20);
  // The target name ends in an upper-case ".BAK", and complete (20) exceeds total (10), so
  // Serialize discards the record's files.
  file.TargetPath = dir + L"x.BAK";
  WriteBytes(file.TargetPath, "a");
  WriteBytes(dir + L"x.BAK.bak", "b");
  EXPECT_TRUE(file.Serialize());
  EXPECT_FALSE(Exists(file.TargetPath));
  // The neighbour with a further ".bak" appended is not taken with it.
  EXPECT_TRUE(Exists(dir + L"x.BAK.bak"));
}

TEST_F(EngineFolder, RetryFileDelete) {
  const std::wstring path = dir + L"victim.run";
  {
    TraceCapture trace;
    // Deleting a missing file succeeds and logs nothing.
    EXPECT_TRUE(RetryFile(path).Delete());
    EXPECT_TRUE(trace.Messages().empty()) << "a missing file is simply gone";
  }
  WriteBytes(path, "x");
  {
    TraceCapture trace;
    EXPECT_TRUE(RetryFile(path).Delete());
    EXPECT_FALSE(Exists(path));
    // A real delete logs exactly one message.
    EXPECT_EQ(trace.Messages(), std::vector<std::wstring>{L"File " + path + L" Deleted"});
  }
  // Held open without delete sharing: every attempt fails.
  WriteBytes(path, "x");
  Basalt::CFile holder;
  ASSERT_TRUE(holder.Open(path, Basalt::kFileRead));
  TraceCapture trace;
  EXPECT_FALSE(RetryFile(path).Delete());
  // The expected log is two retry messages and then a give-up, which is three attempts in all.
  EXPECT_EQ(trace.Count(L"Failed to delete file " + path + L" - Retrying"), 2u);
  EXPECT_TRUE(trace.Has(L"Failed to delete file " + path + L" - Giving up"));
}

TEST_F(EngineFolder, RetryFileOpenWithTheEngineFlags) {
  const std::wstring path = dir + L"storage.bin";
  {
    TraceCapture trace;
    Basalt::CFile file;
    // The storage open flags need an existing file: the log shows two retries and then a give-up.
    EXPECT_FALSE(RetryFile(path).Open(file, kStorageOpenFlags)) << "must exist";
    EXPECT_EQ(trace.Count(L"Failed to open file " + path + L" - retrying"), 2u);
    EXPECT_TRUE(trace.Has(L"Failed to open file " + path + L" - Giving up"));
  }
  WriteBytes(path, "old content");
  {
    // Whatever stands at the name, a link included, is never opened: the
    // engine makes room through its path guard first.
    Basalt::CFile file;
    // The create flags refuse a name that already exists and leave its content alone.
    EXPECT_FALSE(RetryFile(path).Open(file, kStorageCreateFlags)) << "a name that stands is not taken";
    EXPECT_EQ(ReadBytes(path), "old content");
    // Once the name is deleted, the same create succeeds on an empty file.
    ASSERT_TRUE(RetryFile(path).Delete());
    ASSERT_TRUE(RetryFile(path).Open(file, kStorageCreateFlags));
    EXPECT_EQ(file.Length(), 0) << "created anew";
    EXPECT_TRUE(file.Write("new", 3));
  }
  {
    Basalt::CFile file;
    ASSERT_TRUE(RetryFile(path).Open(file, kStorageOpenFlags));
    // The reopened file holds the 3 bytes written above.
    EXPECT_EQ(file.Length(), 3);
  }
  const std::wstring marker = dir + L"Job.run";
  Basalt::CFile created;
  // The marker stays open in `created` while the marker open flags still let a second handle read
  // it.
  ASSERT_TRUE(RetryFile(marker).Open(created, kRunMarkerCreateFlags));
  Basalt::CFile reader;
  EXPECT_TRUE(RetryFile(marker).Open(reader, kRunMarkerOpenFlags)) << "a held marker can be read";
}

// A real full disk: the size-capped folder the test fixture mounts (a small
// tmpfs shown to Wine under Z:), filled up by the test.
class FullDisk : public testing::Test {
 protected:
  void SetUp() override {
    const char* folder = std::getenv("DS_SMALL_DISK");
    // Skipped outside ctest, which sets DS_SMALL_DISK to the mounted small folder.
    if (!folder || !*folder) GTEST_SKIP() << "DS_SMALL_DISK is not set: run through ctest, which mounts it";
    // One folder per process on the small disk.
    dir = Basalt::FormatW(L"%s\\full %lu\\", Basalt::AnsiToWide(folder).c_str(), ::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(dir.c_str(), nullptr)) << "cannot make a folder on the small disk";
  }

  void TearDown() override {
    if (!dir.empty()) RemoveFolder(dir);
  }

  // Writes a filler until the disk refuses; false if it never does (the
  // folder is not size-capped) within a bound far above its size.
  bool Fill() {
    Basalt::CFile filler;
    if (!filler.Open(dir + L"filler.bin", Basalt::kFileWrite | Basalt::kFileCreate)) return false;
    const std::string block(1024, 'f');
    // The bound is 16 * 1024 blocks of 1 KiB, which is 16 MiB.
    for (int i = 0; i < 16 * 1024; ++i) {
      // The first refused write means the disk is full.
      if (!filler.Write(block.data(), static_cast<uint32_t>(block.size()))) return true;
    }
    return false;
  }

  std::wstring dir;
};

TEST_F(FullDisk, StateFileWriteFailsAndKeepsTheLastStateAndTheData) {
  StatusReport report;
  // A record with 400 of 1000 bytes done and 600 left from offset 400.
  FileStatus file(L"http://127.0.0.1:8080/big.bin", dir + L"Big File.bin", L"Job", dir + L"{F1}.dat", 1000, 400);
  file.Ranges = {{400, 600}};
  file.AllRanges = 1;
  file.Report = &report;
  file.State = FileStatus::GetRanges;
  WriteBytes(file.GetStorageFilePath(), std::string(400, 'd'));
  // This first write, made while there is room, is the "last good state".
  ASSERT_TRUE(file.Serialize()) << "room on the disk yet";
  const std::string lastState = ReadBytes(file.StateFilePath);
  ASSERT_NE(lastState, "(missing)");

  if (!Fill()) GTEST_SKIP() << "the folder is not size-capped (the fixture could not mount it)";
  {
    Basalt::CFile more;
    ASSERT_TRUE(more.Open(file.GetStorageFilePath(), Basalt::kFileWrite));
    // Appending at the end of the storage file also fails, which confirms the disk is full.
    ASSERT_TRUE(more.Seek(0, FILE_END));
    const std::string chunk(4096, 'n');
    EXPECT_FALSE(more.Write(chunk.data(), static_cast<uint32_t>(chunk.size()))) << "a data write on the full disk";
  }
  {
    // The progress is changed under the record's lock before the next write.
    Basalt::ExclusiveGuard guard(file.lock);
    file.BytesComplete = 700;
    // Now 700 bytes are done, with 300 left from offset 700.
    file.Ranges = {{700, 300}};
  }
  EXPECT_FALSE(file.Serialize()) << "the caller records DM_ERR_DISK_SPACE on false";
  EXPECT_EQ(ReadBytes(file.StateFilePath), lastState) << "the last good state file stays whole";
  EXPECT_EQ(ReadBytes(file.GetStorageFilePath()).substr(0, 400), std::string(400, 'd')) << "the data stays";
  EXPECT_FALSE(Exists(file.StateFilePath + L".new")) << "no half-written state file is left";
  EXPECT_EQ(file.State, FileStatus::GetRanges);

  // Room again: the next write succeeds and says what the record holds now.
  ASSERT_TRUE(::DeleteFileW((dir + L"filler.bin").c_str()));
  EXPECT_TRUE(file.Serialize());
  // The new file differs because the record now holds 700 bytes done.
  EXPECT_NE(ReadBytes(file.StateFilePath), lastState);
}

}  // namespace
