// A state file planted in the engine's shared folder before the stamped stub
// starts, naming its target or storage file through a link that leads out of
// the folder to another user's files. The engine loads state files at every
// start and deletes, resets and moves the files they name; whatever it does
// with such a record, the stub must still fetch and start the right
// installer, and every file outside must stay as it was.
//
// Wine 8 makes no links of its own, so the links are Unix symbolic links made
// from the Linux side: Wine shows a folder link as a reparse point and
// resolves both kinds to where they lead.
#include <gtest/gtest.h>

#include <map>
#include <objbase.h>
#include <shlobj.h>

#include "foundation/productpaths.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "records/filestatus.h"
#include "tests/e2e/dialogs_win.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/support/unixlink_win.h"
#include "tests/testinstaller/testinstaller.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;

// Where the link lies and what it leads to.
enum class Link {
  kFolderInProduct,  // a folder in the product folder leads to the outside folder
  kFolderInEngine,   // a folder in the engine folder itself does
  kFiles,            // the named files themselves lead to files outside
};

// The record the state file describes.
enum class Record {
  kElsewhere,  // the product's file, bound for another target: the engine drops it and deletes its files
  kPartial,    // the product's target, half fetched: the engine goes on writing its storage file
  kComplete,   // the product's target, all fetched: the engine moves its storage file into place
  kResized,    // the product's target, of a size the server no longer has: the engine starts afresh
  kNone,       // no record: the product's target itself is a file link, met as a file already there
};

// What the user meets: the download goes on, or the stub says it cannot
// make its storage file (a link planted at its name is never removed
// through, see below) and runs nothing.
enum class Outcome { kInstalls, kRefuses };

struct LinkCase {
  const char* name;
  Link link;
  Record record;
  Outcome outcome = Outcome::kInstalls;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

std::wstring EngineFolder() { return Basalt::DownloadManagerFolderIn(Basalt::SystemInfo().CommonAppDataFolder()); }

std::wstring NewStateFileName() {
  GUID guid{};
  ::CoCreateGuid(&guid);
  wchar_t text[64] = {};
  ::StringFromGUID2(guid, text, 64);
  return std::wstring(text) + L".dat";
}

class PlantedStateFile : public testing::TestWithParam<LinkCase> {
 protected:
  void SetUp() override {
    if (!testutil::CanMakeUnixLinks()) GTEST_SKIP() << "links are made from the Linux side, under Wine only";
    installer_ = testutil::ReadFileBytes(testartifacts::Path(testinstaller::kFileName));
    ASSERT_FALSE(installer_.empty());
    installerPath_ = product_.Serve(testartifacts::Path(testinstaller::kFileName), testinstaller::kFileName);
    product_.manifest().installerUrl = product_.Url(installerPath_);
    ASSERT_EQ(::SHCreateDirectoryExW(nullptr, product_.destPath().c_str(), nullptr), ERROR_SUCCESS);
  }

  void TearDown() override {
    // The links go before the product's folders are removed: nothing may
    // reach the outside folder through them.
    for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
      EXPECT_TRUE(testutil::RemoveUnixLink(*it)) << WideToUtf8(*it);
    }
  }

  void MakeLink(const std::wstring& link, const std::wstring& target) {
    ASSERT_TRUE(testutil::MakeUnixLink(link, target)) << WideToUtf8(link) << " -> " << WideToUtf8(target);
    links_.push_back(link);
  }

  // A file outside every product folder, which nothing may change.
  std::wstring Victim(const std::wstring& name, const std::string& content) {
    const std::wstring path = outside_.file(name);
    EXPECT_TRUE(testutil::WriteFileBytes(path, content)) << WideToUtf8(path);
    victims_[path] = content;
    return path;
  }

  std::wstring Target() const { return product_.destPath() + testinstaller::kFileName; }
  std::wstring JobName() { return product_.name() + L"_" + product_.manifest().revision + L"_installer"; }

  // Writes the state file for `target` with `total` bytes, `complete` of them
  // stored, in one range.
  void PlantStateFile(const std::wstring& target, uint64_t total, uint64_t complete) {
    std::wstring text;
    for (const std::wstring& line :
         {EncodeSpaces(JobName()), product_.manifest().installerUrl, EncodeSpaces(target), std::to_wstring(total),
          std::to_wstring(complete), std::wstring(L"1"), std::to_wstring(complete), std::to_wstring(total - complete),
          std::wstring(complete == total ? L"1" : L"0"), std::wstring(L"1")}) {
      text += line + L"\r\n";
    }
    const std::wstring path = EngineFolder() + NewStateFileName();
    ASSERT_TRUE(testutil::WriteFileBytes(path, WideToUtf8(text))) << WideToUtf8(path);
    stateFile_ = path;
  }

  // Plants the case's links, victims and state file.
  void Plant(const LinkCase& c) {
    const uint64_t size = installer_.size();
    // The target the record names, and the storage file beside it.
    std::wstring target;
    if (c.record == Record::kElsewhere) {
      switch (c.link) {
        case Link::kFolderInProduct:
          MakeLink(product_.destPath() + L"elsewhere", outside_.path());
          target = product_.destPath() + L"elsewhere\\victim.exe";
          break;
        case Link::kFolderInEngine:
          MakeLink(EngineFolder() + product_.name() + L" elsewhere", outside_.path());
          target = EngineFolder() + product_.name() + L" elsewhere\\victim.exe";
          break;
        case Link::kFiles:
          target = product_.destPath() + L"older.exe";
          break;
      }
      const std::wstring victim = Victim(L"victim.exe", "another user's program");
      const std::wstring victimStorage = Victim(L"victim.exe.bak", "another user's data");
      if (c.link == Link::kFiles) {
        MakeLink(target, victim);
        MakeLink(target + L".bak", victimStorage);
      }
      PlantStateFile(target, size, size / 2);
      return;
    }
    if (c.record == Record::kNone) {
      MakeLink(Target(), Victim(L"victim.exe", "another user's program"));
      return;
    }
    // The product's own target; its storage file leads outside, to a file
    // of the installer's size (the size the record claims).
    ASSERT_EQ(c.link, Link::kFiles) << "a folder link on the way to the product's own target is its folder";
    target = Target();
    const std::wstring victim = Victim(L"victim.bin", std::string(static_cast<size_t>(size), 'v'));
    MakeLink(target + L".bak", victim);
    switch (c.record) {
      case Record::kPartial: PlantStateFile(target, size, size / 2); break;
      case Record::kComplete: PlantStateFile(target, size, size); break;
      case Record::kResized: PlantStateFile(target, size + 4096, size / 2); break;
      case Record::kElsewhere:
      case Record::kNone: break;
    }
  }

  // The files in the outside folder, each with its content.
  std::map<std::wstring, std::string> OutsideNow() const {
    std::map<std::wstring, std::string> files;
    WIN32_FIND_DATAW data;
    Basalt::ScopedFindHandle find(::FindFirstFileW((outside_.path() + L"\\*").c_str(), &data));
    if (!find) return files;
    do {
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
      files[outside_.file(data.cFileName)] = testutil::ReadFileBytes(outside_.file(data.cFileName));
    } while (::FindNextFileW(find.get(), &data));
    return files;
  }

  StubProduct product_;
  testutil::TempFolder outside_;
  std::string installer_;
  std::wstring installerPath_;
  std::wstring stateFile_;
  std::vector<std::wstring> links_;
  std::map<std::wstring, std::string> victims_;
};

TEST_P(PlantedStateFile, Run) {
  const LinkCase& c = GetParam();
  Plant(c);
  if (HasFatalFailure()) return;
  const std::wstring problem = product_.Stamp();
  ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
  ASSERT_TRUE(product_.Start());
  // Each box the stub shows is answered, so a refusal ends the run too.
  const std::vector<std::wstring> told = product_.AnswerBoxesUntilExit();
  EXPECT_EQ(product_.WaitForExit(1000), 1) << "the stub ended by itself";

  // The files outside: all there, as they were, and nothing new beside them.
  const std::map<std::wstring, std::string> now = OutsideNow();
  for (const auto& victim : victims_) {
    const auto found = now.find(victim.first);
    if (found == now.end()) {
      ADD_FAILURE() << WideToUtf8(victim.first) << " was deleted";
    } else {
      EXPECT_TRUE(found->second == victim.second) << WideToUtf8(victim.first) << " was changed";
    }
  }
  for (const auto& file : now) {
    EXPECT_TRUE(victims_.count(file.first)) << WideToUtf8(file.first) << " was put outside the product's folders";
  }
  if (c.outcome == Outcome::kRefuses) {
    EXPECT_EQ(told.size(), 1u) << "the user is told once";
    EXPECT_TRUE(StubProduct::InstallerRecord(Target()).empty()) << "nothing ran";
    return;
  }
  // The right installer, fetched and run once.
  EXPECT_TRUE(told.empty()) << "no box: " << (told.empty() ? "" : WideToUtf8(told[0]));
  const std::vector<std::wstring> record = StubProduct::AwaitInstallerRecord(Target());
  EXPECT_EQ(record.size(), 1u) << "the installer ran once";
  EXPECT_FALSE(product_.Requests(installerPath_).empty()) << "the installer was fetched";
  EXPECT_TRUE(testutil::ReadFileBytes(Target()) == installer_) << "the installer at the target is the one served";
  EXPECT_FALSE(testutil::FileExists(stateFile_)) << "the planted state file is gone";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Link, PlantedStateFile, testing::Values(
    LinkCase{"FolderInEngine", Link::kFolderInEngine, Record::kElsewhere},
    LinkCase{"FolderInProduct", Link::kFolderInProduct, Record::kElsewhere},
    LinkCase{"FilesElsewhere", Link::kFiles, Record::kElsewhere},
    // A storage file planted as a file link shows, under Wine, as a plain
    // file that resolves outside, and every delete of it removes its end:
    // the engine leaves it alone and cannot make its storage file, and the
    // user is told. On Windows such a link is a reparse point and goes
    // itself.
    LinkCase{"StoragePartial", Link::kFiles, Record::kPartial, Outcome::kRefuses},
    LinkCase{"StorageComplete", Link::kFiles, Record::kComplete, Outcome::kRefuses},
    LinkCase{"StorageResized", Link::kFiles, Record::kResized, Outcome::kRefuses},
    // The file found at the target is refused, and what it leads to stays.
    LinkCase{"TargetLink", Link::kFiles, Record::kNone, Outcome::kRefuses}),
    [](const testing::TestParamInfo<LinkCase>& info) { return info.param.name; });
// clang-format on

}  // namespace
}  // namespace e2e
