// The guard against real links under Wine: a folder link and a file link
// inside the engine folder that lead to a file outside it.
#include "records/pathguard.h"

#include <gtest/gtest.h>

#include "foundation/win.h"
#include "tests/support/testutil_win.h"
#include "tests/support/unixlink_win.h"

namespace {

using testutil::FileExists;
using testutil::ReadFileBytes;
using testutil::WriteFileBytes;

class LinkedFolders : public testing::Test {
 protected:
  void SetUp() override {
    if (!testutil::CanMakeUnixLinks()) GTEST_SKIP() << "links are made from the Linux side, under Wine only";
    engine = base.file(L"engine");
    outside = base.file(L"outside");
    ASSERT_TRUE(::CreateDirectoryW(engine.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((engine + L"\\Product").c_str(), nullptr));
    victim = outside + L"\\victim.exe";
    ASSERT_TRUE(WriteFileBytes(victim, "another user's file"));
    ASSERT_TRUE(testutil::MakeUnixLink(engine + L"\\linked", outside)) << "the folder link";
    ASSERT_TRUE(testutil::MakeUnixLink(engine + L"\\Product\\victim.exe", victim)) << "the file link";
  }

  PathGuard guard() const { return PathGuard({engine + L"\\"}); }

  testutil::TempFolder base;
  std::wstring engine;
  std::wstring outside;
  std::wstring victim;
};

TEST_F(LinkedFolders, NothingOutsideIsDeletedThroughALink) {
  const struct {
    const char* what;
    std::wstring path;
  } cases[] = {
      {"through a folder link", engine + L"\\linked\\victim.exe"},
      {"a file link", engine + L"\\Product\\victim.exe"},
      {"outside as written", victim},
      {"climbing out", engine + L"\\Product\\..\\..\\outside\\victim.exe"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(guard().Delete(c.path)) << c.what;
    EXPECT_FALSE(guard().MayHold(c.path)) << c.what;
    EXPECT_EQ(ReadFileBytes(victim), "another user's file") << c.what;
  }
  EXPECT_FALSE(guard().MayHold(engine + L"\\linked\\new.exe")) << "a file not there yet, through a folder link";
}

TEST_F(LinkedFolders, RoomForANewFileIsNeverMadeThroughALink) {
  const struct {
    const char* what;
    std::wstring path;
    bool cleared;
  } cases[] = {
      {"a file link at the name", engine + L"\\Product\\victim.exe", false},
      {"through a folder link", engine + L"\\linked\\victim.exe", false},
      {"outside as written", victim, false},
      {"nothing there", engine + L"\\Product\\new.exe.bak", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(guard().Clear(c.path), c.cleared) << c.what;
    EXPECT_EQ(ReadFileBytes(victim), "another user's file") << c.what;
  }
  const std::wstring ours = engine + L"\\Product\\setup.exe.bak";
  ASSERT_TRUE(WriteFileBytes(ours, "an earlier run's"));
  EXPECT_TRUE(guard().Clear(ours)) << "a plain file inside goes";
  EXPECT_FALSE(FileExists(ours));
}

TEST_F(LinkedFolders, AFileIsHeldOnlyWhereItResolvesInside) {
  const auto holds = [this](const std::wstring& path) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool held = guard().Holds(path, file);
    ::CloseHandle(file);
    return held;
  };
  EXPECT_FALSE(holds(engine + L"\\Product\\victim.exe")) << "opened through a file link";
  EXPECT_FALSE(holds(engine + L"\\linked\\victim.exe")) << "opened through a folder link";
  const std::wstring ours = engine + L"\\Product\\setup.exe.bak";
  ASSERT_TRUE(WriteFileBytes(ours, "ours"));
  EXPECT_TRUE(holds(ours));
}

TEST_F(LinkedFolders, NothingIsMovedThroughALink) {
  const std::wstring storage = engine + L"\\Product\\setup.exe.bak";
  ASSERT_TRUE(WriteFileBytes(storage, "downloaded"));
  EXPECT_FALSE(guard().Move(storage, engine + L"\\linked\\setup.exe")) << "into a folder link";
  EXPECT_FALSE(FileExists(outside + L"\\setup.exe"));
  EXPECT_FALSE(guard().Move(storage, engine + L"\\Product\\victim.exe")) << "over a file link";
  EXPECT_EQ(ReadFileBytes(victim), "another user's file");
  EXPECT_EQ(ReadFileBytes(storage), "downloaded") << "a refused move keeps the source";

  const std::wstring linkedStorage = engine + L"\\linked\\victim.exe";
  EXPECT_FALSE(guard().Move(linkedStorage, engine + L"\\Product\\taken.exe")) << "from through a folder link";
  EXPECT_TRUE(FileExists(victim));
}

TEST_F(LinkedFolders, PlainFilesInsideAreDeletedAndMoved) {
  const std::wstring storage = engine + L"\\Product\\setup.exe.bak";
  const std::wstring target = engine + L"\\Product\\setup.exe";
  ASSERT_TRUE(WriteFileBytes(storage, "new"));
  ASSERT_TRUE(WriteFileBytes(target, "old"));
  EXPECT_TRUE(guard().MayHold(target));
  EXPECT_TRUE(guard().MayHold(engine + L"\\Product\\Sub\\later.exe")) << "folders not made yet";
  EXPECT_TRUE(guard().Move(storage, target)) << "replaces a plain file";
  EXPECT_EQ(ReadFileBytes(target), "new");
  EXPECT_FALSE(FileExists(storage));
  EXPECT_TRUE(guard().Delete(target));
  EXPECT_FALSE(FileExists(target));
  EXPECT_TRUE(guard().Delete(target)) << "a file that is gone counts as deleted";
  EXPECT_FALSE(guard().Move(storage, target)) << "nothing to move";
}

TEST_F(LinkedFolders, AFolderOrAHeldFileAtTheTargetFailsTheMove) {
  const std::wstring storage = engine + L"\\Product\\setup.exe.bak";
  ASSERT_TRUE(WriteFileBytes(storage, "new"));
  const std::wstring folderTarget = engine + L"\\Product\\setup.exe";
  ASSERT_TRUE(::CreateDirectoryW(folderTarget.c_str(), nullptr));
  EXPECT_FALSE(guard().Move(storage, folderTarget)) << "a folder in the target's place";
  EXPECT_FALSE(guard().Delete(folderTarget)) << "a folder is no file to delete";
  EXPECT_TRUE(FileExists(storage));

  const std::wstring heldTarget = engine + L"\\Product\\held.exe";
  ASSERT_TRUE(WriteFileBytes(heldTarget, "old"));
  {
    // Open without delete sharing: it cannot be replaced while held.
    const HANDLE held = ::CreateFileW(heldTarget.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                      nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(guard().Move(storage, heldTarget));
    ::CloseHandle(held);
  }
  EXPECT_EQ(ReadFileBytes(heldTarget), "old");
  EXPECT_EQ(ReadFileBytes(storage), "new");
  EXPECT_TRUE(guard().Move(storage, heldTarget)) << "once let go";
  EXPECT_EQ(ReadFileBytes(heldTarget), "new");
}

}  // namespace
