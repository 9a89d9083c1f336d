/*
 * Checks the pure run-flow decisions case by case: reading and comparing Windows versions, naming
 * a refused system, the minimised-start rule, when an earlier download is outdated, the retail
 * step, the retail and registry-value names, and the executable-name filter. Each table test
 * passes every row through the function and prints that row's inputs when it fails.
 */
#include "app/runflow.h"

#include <gtest/gtest.h>

namespace {

TEST(MinimumOs, ComparesMajorThenMinorThenServicePack) {
  // Each row goes through ReadOsVersion and then MeetsMinimumOs, so every row tests parsing and
  // comparison together. The minimum is given as major, minor, service pack.
  const struct {
    const char* what;
    MinimumOs minimum;
    const wchar_t* version;
    const wchar_t* servicePack;
    bool passes;
  } cases[] = {
      {"no minimum major: anything", {-1, 9, 9}, L"4.0.1381", L"0", true},
      {"XP SP1 against XP SP2", {5, 1, 2}, L"5.1.2600", L"1", false},
      {"XP SP2 against XP SP2", {5, 1, 2}, L"5.1.2600", L"2", true},
      {"Vista against XP SP2", {5, 1, 2}, L"6.0.6000", L"0", true},
      {"2000 SP4 against XP SP2", {5, 1, 2}, L"5.0.2195", L"4", false},
      {"older major", {6, 0, 0}, L"5.2.3790", L"2", false},
      {"newer minor, lower service pack", {5, 1, 2}, L"5.2.3790", L"0", true},
      {"missing minor and service pack count as 0", {6, -1, -1}, L"6.0.6000", L"0", true},
      {"missing service pack", {5, 1, -1}, L"5.1.2600", L"", true},
      {"unreadable version reads 0", {5, -1, -1}, L"x.y", L"", false},
      {"two-digit major", {6, 1, 0}, L"10.0.19045", L"0", true},
  };
  // For example, "2000 SP4 against XP SP2" reads 5.0. Its minor 0 differs from 1 and is lower, so
  // it fails before its service pack 4 is looked at.
  for (const auto& c : cases) {
    EXPECT_EQ(MeetsMinimumOs(c.minimum, ReadOsVersion(c.version, c.servicePack)), c.passes) << c.what;
  }
}

TEST(MinimumOs, VersionTextReadAsNumbers) {
  const struct {
    const wchar_t* version;
    const wchar_t* servicePack;
    int major, minor, servicePackNumber;
  } cases[] = {
      {L"5.1.2600", L"2", 5, 1, 2},
      {L"6", L"", 6, 0, 0},
      {L"", L"", 0, 0, 0},
      {L"10.0.19045", L"0", 10, 0, 0},
      {L"6.x.1", L"3a", 6, 0, 3},
      {L"99999999999.1", L"99999999999", 2147483647, 1, 2147483647},
  };
  // In "6.x.1" the minor part reads 0 because 'x' follows the dot. "3a" reads 3 because only
  // leading digits count. The last row shows both parts clamped at INT_MAX.
  for (const auto& c : cases) {
    const OsVersion os = ReadOsVersion(c.version, c.servicePack);
    EXPECT_EQ(os.major, c.major) << c.version;
    EXPECT_EQ(os.minor, c.minor) << c.version;
    EXPECT_EQ(os.servicePack, c.servicePackNumber) << c.servicePack;
  }
}

TEST(MinimumOs, RefusalNamesTheSystemAndItsServicePack) {
  EXPECT_EQ(OsDescription(L"Windows XP", L"Service Pack 1"), L"Windows XP Service Pack 1");
  EXPECT_EQ(OsDescription(L"Windows Vista", L""), L"Windows Vista");
}

TEST(ShowCommand, OnlyAMinimisedStartHidesTheDialogs) {
  EXPECT_FALSE(ShowsDialogs(kShowMinimized));
  EXPECT_TRUE(ShowsDialogs(1));   // normal
  EXPECT_TRUE(ShowsDialogs(10));  // default
}

TEST(EarlierDownload, OutdatedAgainstRevisionUnlessAtTheSmartUpdateRelease) {
  const struct {
    const wchar_t* existing;
    const wchar_t* minReleaseForSmartUpdate;
    const wchar_t* revision;
    bool outdated;
  } cases[] = {
      {L"", L"", L"6.0", false},            // nothing there
      {L"5.0", L"", L"6.0", true},          // older, no smart-update minimum
      {L"5.0", L"4.0", L"6.0", false},      // at least the smart-update release: kept
      {L"5.0", L"5.0", L"6.0", false},      // exactly that release: kept
      {L"3.0", L"4.0", L"6.0", true},       // below it and older than the revision
      {L"6.0", L"", L"6.0", false},         // the same release
      {L"6.0", L"", L"6.0.1", false},       // equal over the common parts
      {L"6.1", L"", L"6.0.9", false},       // newer
      {L"5.9", L"", L"6.0", true},
      {L"3.0", L"4.0", L"2.0", false},      // below the minimum but not older than the revision
  };
  // The rows with minimum "4.0" show that 5.0 stops at the smart-update check, while 3.0 goes on
  // to the revision comparison. The last row shows that both conditions must hold for a refresh.
  for (const auto& c : cases) {
    EXPECT_EQ(IsEarlierDownloadOutdated(c.existing, c.minReleaseForSmartUpdate, c.revision), c.outdated)
        << c.existing << " / " << c.minReleaseForSmartUpdate << " / " << c.revision;
  }
}

TEST(Retail, OfferLastOfferedAndExecutablesDecideTheStep) {
  const struct {
    bool offered;
    const wchar_t* online;
    const wchar_t* lastOffered;
    bool executables;
    RetailStep step;
  } cases[] = {
      {false, L"", L"", false, RetailStep::kLaunchBesideInstaller},
      {false, L"", L"3.1", true, RetailStep::kLaunchBesideInstaller},
      {true, L"3.1", L"", false, RetailStep::kAskUser},
      {true, L"3.1", L"3.1", false, RetailStep::kAskUser},
      {true, L"3.1", L"", true, RetailStep::kAcceptSilently},
      {true, L"3.1", L"3.1", true, RetailStep::kAcceptSilently},
      {true, L"3.2", L"3.1", false, RetailStep::kClearAndAccept},
      {true, L"3.2", L"3.1", true, RetailStep::kClearAndAccept},
      {true, L"3.1", L"3.1.0", true, RetailStep::kClearAndAccept},  // compared as text, exactly
  };
  // When there is no offer, the step is kLaunchBesideInstaller whatever the other three inputs
  // are, as the first two rows show.
  for (const auto& c : cases) {
    EXPECT_EQ(DecideRetailStep(c.offered, c.online, c.lastOffered, c.executables), c.step)
        << c.offered << " " << c.online << " / " << c.lastOffered << " / " << c.executables;
  }
}

TEST(Retail, NamesOfTheReleaseTypeAndTheLastOfferedValue) {
  EXPECT_TRUE(IsRetail(L"Retail"));
  // The match is case-sensitive, so "retail" is not a retail release type.
  EXPECT_FALSE(IsRetail(L"retail"));
  EXPECT_FALSE(IsRetail(L"Online"));
  EXPECT_FALSE(IsRetail(L"Upgrade"));
  // The release type and the product name are joined by an underscore, and the space in the name
  // is kept.
  EXPECT_EQ(LastOfferedValueName(L"Retail", L"Norvik Studio"), L"Retail_Norvik Studio");
}

TEST(ExecutableNames, ByTheirWholeExtension) {
  const struct {
    const wchar_t* name;
    bool executable;
  } cases[] = {
      {L"setup.exe", true},  {L"SETUP.EXE", true},      {L"a.Exe", true},          {L".exe", true},
      {L"exe", false},       {L"setup.exe_old", false}, {L"setup.exe.part", false}, {L"setup.ex", false},
      {L"setupexe", false},  {L"", false},
  };
  // ".exe" alone passes because only the last four characters are compared. "exe" is shorter than
  // the extension and fails at the length check.
  for (const auto& c : cases) EXPECT_EQ(IsExecutableName(c.name), c.executable) << c.name;
}

}  // namespace
