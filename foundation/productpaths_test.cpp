#include "foundation/productpaths.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/strings.h"

namespace {

TEST(ProductPaths, JoiningKeepsOneSeparator) {
  const struct {
    const wchar_t* folder;
    const wchar_t* name;
    const wchar_t* joined;
    const wchar_t* withBackslash;  // of the folder
  } cases[] = {
      {L"C:\\a", L"b", L"C:\\a\\b", L"C:\\a\\"},
      {L"C:\\a\\", L"b", L"C:\\a\\b", L"C:\\a\\"},
      {L"C:/a/", L"b", L"C:/a/b", L"C:/a/\\"},
      {L"C:\\a", L"", L"C:\\a\\", L"C:\\a\\"},
      // An empty folder: the name alone, but never a relative folder of its own.
      {L"", L"b", L"b", L"\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Basalt::WideToUtf8(c.folder));
    EXPECT_EQ(Basalt::JoinPath(c.folder, c.name), c.joined);
    EXPECT_EQ(Basalt::WithBackslash(c.folder), c.withBackslash);
  }
}

TEST(ProductPaths, FoldersInTheCommonApplicationData) {
  for (const wchar_t* common : {L"C:\\ProgramData", L"C:\\ProgramData\\"}) {
    EXPECT_EQ(Basalt::CompanyFolderIn(common), L"C:\\ProgramData\\Norvik\\");
    EXPECT_EQ(Basalt::DownloadManagerFolderIn(common), L"C:\\ProgramData\\Norvik\\DownloadManager\\");
  }
  // Without a common folder the names hang off the root, not the current folder.
  EXPECT_EQ(Basalt::DownloadManagerFolderIn(L""), L"\\Norvik\\DownloadManager\\");
}

}  // namespace
