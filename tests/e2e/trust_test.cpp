// Attacks on what the stamped stub starts, end to end under Wine: planted
// files, a file swapped after its download, an installer or an update offer
// signed by someone else. Each ends with the right installer run, or with
// nothing run and the corrupt-setup box; never with the attacker's file.
//
// Two throwaway certificates, A (the vendor's) and B (anyone else's), sign
// the programs at test time through the signing service (tests/signing); the
// stamped stub is signed after stamping, as a vendor does. Under Wine the
// signature check accepts self-signed roots, so both signers pass it: only
// the pins (the installer's hash and size, its signer) tell A from B here.
// Which program ran is told by its own hash, which the test installer writes
// to a journal wherever it is started from.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <shlobj.h>

#include "foundation/strings.h"
#include "installer/sha256.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/handlerdll/testinstallhandler.h"
#include "tests/signing/signing_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"
#include "ui/res/resource.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;
using testsigning::Signer;

// The programs the attacks use, made from the build's unsigned programs.
enum class Program {
  kRight,     // the test installer signed by A: the product's own installer
  kRightByB,  // the same program signed by B
  kTwinByA,   // another program signed by A, exactly the right one's size
  kTwinByB,   // that program signed by B
  kBigByA,    // the big test installer signed by A: another size
  kBigByB,
};

struct ProgramRecipe {
  const wchar_t* unsignedName;  // in the build's artifacts
  Signer signer;
  bool restyle;                 // one letter of the DOS stub changed before signing
};

ProgramRecipe Recipe(Program program) {
  switch (program) {
    case Program::kRight: return {L"TestInstaller-unsigned.exe", Signer::kA, false};
    case Program::kRightByB: return {L"TestInstaller-unsigned.exe", Signer::kB, false};
    case Program::kTwinByA: return {L"TestInstaller-unsigned.exe", Signer::kA, true};
    case Program::kTwinByB: return {L"TestInstaller-unsigned.exe", Signer::kB, true};
    case Program::kBigByA: return {L"BigTestInstaller-unsigned.exe", Signer::kA, false};
    case Program::kBigByB: return {L"BigTestInstaller-unsigned.exe", Signer::kB, false};
  }
  return {};
}

std::wstring UnsignedArtifact(const std::wstring& name) {
  return name.rfind(L"Big", 0) == 0 ? testutil::BuildRoot() + L"\\tests\\e2e\\artifacts\\" + name
                                    : testartifacts::Path(name);
}

// A path for a manifest setting: the manifest's parser takes a backslash as
// an escape, and the file functions take forward slashes as well.
std::wstring ForwardSlashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  return path;
}

std::wstring FileSha256(const std::wstring& path) {
  const std::string bytes = testutil::ReadFileBytes(path);
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return Sha256::Hex(hash.Final());
}

// One start of a test installer, as it wrote it to the journal.
struct Start {
  std::wstring sha256, path, commandLine;
};

// Points the test installers that the program starts at a journal of this
// test's own (through the environment the program passes on).
class Journal {
 public:
  Journal() : path_(folder_.file(L"journal.txt")) {
    ::SetEnvironmentVariableW(testinstaller::kJournalVariable, path_.c_str());
  }
  ~Journal() { ::SetEnvironmentVariableW(testinstaller::kJournalVariable, nullptr); }

  std::vector<Start> Starts() const {
    std::vector<Start> starts;
    const std::wstring text = Basalt::Utf8ToWide(testutil::ReadFileBytes(path_));
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find(L'\n', from);
      if (end == std::wstring::npos) end = text.size();
      const std::wstring line = text.substr(from, end - from);
      const size_t first = line.find(L'|'), second = line.find(L'|', first + 1);
      if (first != std::wstring::npos && second != std::wstring::npos) {
        starts.push_back({Basalt::ToLowerAscii(line.substr(0, first)), line.substr(first + 1, second - first - 1),
                          line.substr(second + 1)});
      }
      from = end + 1;
    }
    return starts;
  }
  // The starts once there is one, or none after the window wait.
  std::vector<Start> AwaitStarts() const {
    std::vector<Start> starts;
    StubProduct::WaitUntil([&] { return !(starts = Starts()).empty(); });
    return starts;
  }

 private:
  testutil::TempFolder folder_;
  std::wstring path_;
};

class TrustedStart : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsigning::Available()) << "the signing service is not running (DS_SIGNING_DIR)";
  }

  // `program`, made once per test in the private folder; its path.
  std::wstring Make(Program program) {
    auto found = made_.find(program);
    if (found != made_.end()) return found->second;
    const ProgramRecipe recipe = Recipe(program);
    const std::wstring path = programs_.file(std::to_wstring(static_cast<int>(program)) + L".exe");
    const std::wstring problem =
        testsigning::Sign(UnsignedArtifact(recipe.unsignedName), recipe.signer, path, recipe.restyle);
    EXPECT_TRUE(problem.empty()) << WideToUtf8(problem);
    return made_[program] = path;
  }
  std::wstring Sha(Program program) { return FileSha256(Make(program)); }
  uint64_t Size(Program program) { return testutil::ReadFileBytes(Make(program)).size(); }

  // The install handler library, signed by A.
  std::wstring Handler() {
    if (handler_.empty()) {
      handler_ = programs_.file(testhandler::kFileName);
      const std::wstring problem = testsigning::Sign(testartifacts::Path(L"TestInstallHandler-unsigned.dll"),
                                                     Signer::kA, handler_);
      EXPECT_TRUE(problem.empty()) << WideToUtf8(problem);
    }
    return handler_;
  }

  // Stamps with DSStamp's `options`, signs the stamped stub with `signer`
  // (none: left unsigned) and starts it.
  void StampSignAndStart(const std::vector<std::wstring>& options, std::optional<Signer> signer) {
    const std::wstring problem = product_.Stamp(options);
    ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
    if (signer) {
      const std::wstring signing = testsigning::Sign(product_.exePath(), *signer, product_.exePath());
      ASSERT_TRUE(signing.empty()) << WideToUtf8(signing);
    }
    ASSERT_TRUE(product_.Start());
  }

  std::wstring Target() const { return product_.destPath() + testinstaller::kFileName; }

  // The run ended with exactly one start, of `program`.
  void ExpectOnlyRan(Program program, const Journal& journal) {
    const std::vector<Start> starts = journal.AwaitStarts();
    ASSERT_EQ(starts.size(), 1u) << "one installer start";
    EXPECT_EQ(starts[0].sha256, Sha(program)) << "the started file, " << WideToUtf8(starts[0].path)
                                             << ", is not the one expected";
  }

  StubProduct product_;
  testutil::TempFolder programs_;
  std::map<Program, std::wstring> made_;
  std::wstring handler_;
};

// --- The online product: what arrives or lies at the target ---

enum class Outcome { kServedRuns, kNothingRuns };

struct Attack {
  const char* name;
  bool pinned;                         // stamped with --installer (and --install-handler)
  std::optional<Signer> stubSigner;    // the stamped stub's signer; none: unsigned
  Program served;                      // what the server sends as the installer
  std::optional<Program> planted;      // at the target in the shared product folder before the start
  std::optional<Program> replacement;  // put in place of the finished download by the handler
  bool sameSizeAsServed;               // the attacker's file has the served one's size (checked)
  Outcome outcome;
};

void PrintTo(const Attack& attack, std::ostream* os) { *os << attack.name; }

// Short names: the product is named after the test, and the engine's job
// names (the product's name, its revision and the file list's type) have a
// length limit.
class InstallerAttack : public TrustedStart, public testing::WithParamInterface<Attack> {};

TEST_P(InstallerAttack, Run) {
  const Attack& attack = GetParam();
  const std::optional<Program> attacker = attack.planted ? attack.planted : attack.replacement;
  if (attacker && attack.sameSizeAsServed) {
    ASSERT_EQ(Size(*attacker), Size(attack.served)) << "the attacker's program must be the served one's size";
  }
  ProductSettings& settings = product_.manifest();
  const std::wstring servedPath = product_.Serve(Make(attack.served), testinstaller::kFileName);
  settings.installerUrl = product_.Url(servedPath);
  std::vector<std::wstring> options;
  if (attack.pinned) options = {L"--installer", Make(Program::kRight)};
  testutil::TempFolder handlerLogFolder;
  const std::wstring handlerLog = handlerLogFolder.file(L"handler.txt");
  if (attack.replacement) {
    settings.handlerUrl = product_.Url(product_.Serve(Handler(), testhandler::kFileName));
    settings.extraSettings = {{testhandler::kModeSetting, testhandler::kReplacePostDownload},
                              {testhandler::kReplacementSetting, ForwardSlashes(Make(*attack.replacement))},
                              {testhandler::kLogSetting, ForwardSlashes(handlerLog)}};
    if (attack.pinned) options.insert(options.end(), {L"--install-handler", Handler()});
  }
  if (attack.planted) {
    ASSERT_EQ(::SHCreateDirectoryExW(nullptr, product_.destPath().c_str(), nullptr), ERROR_SUCCESS);
    ASSERT_TRUE(::CopyFileW(Make(*attack.planted).c_str(), Target().c_str(), FALSE));
  }
  const Journal journal;
  StampSignAndStart(options, attack.stubSigner);
  if (HasFatalFailure()) return;

  const std::vector<std::wstring> told = product_.AnswerBoxesUntilExit();
  EXPECT_EQ(product_.WaitForExit(), 1);
  if (attack.replacement) {
    const std::string calls = testutil::ReadFileBytes(handlerLog);
    EXPECT_NE(calls.find("PostDownload replaced " + WideToUtf8(Target()) + " -> 0"), std::string::npos)
        << "the handler did not replace the download: the case tried nothing\n" << calls;
  }
  if (attack.outcome == Outcome::kServedRuns) {
    ExpectOnlyRan(attack.served, journal);
    EXPECT_TRUE(told.empty()) << "a box was shown: " << WideToUtf8(told[0]);
    EXPECT_FALSE(product_.Requests(servedPath).empty()) << "the installer was fetched";
  } else {
    EXPECT_EQ(told, std::vector<std::wstring>{product_.String(147, {product_.name()})})
        << "the corrupt-setup box, and no other";
    EXPECT_TRUE(journal.Starts().empty()) << "a refused file ran: " << WideToUtf8(journal.Starts()[0].path);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Trust, InstallerAttack, testing::Values(
    // The control case: the vendor's pinned installer, the stub signed by the vendor.
    Attack{"PinnedInstallerRuns", true, Signer::kA, Program::kRight, {}, {}, false, Outcome::kServedRuns},
    // A file another user left at the target in the shared product folder.
    Attack{"PlantedSameSizeByBFetchedAgain", true, Signer::kA, Program::kRight, Program::kTwinByB, {}, true,
           Outcome::kServedRuns},
    Attack{"PlantedOtherSizeByBFetchedAgain", true, Signer::kA, Program::kRight, Program::kBigByB, {}, false,
           Outcome::kServedRuns},
    Attack{"PlantedSameSizeByVendorFetchedAgain", true, Signer::kA, Program::kRight, Program::kTwinByA, {}, true,
           Outcome::kServedRuns},
    // The finished download swapped before it is started: the signer is the
    // vendor's own, so only the pinned hash and size refuse it.
    Attack{"ReplacedAfterDownloadOtherSize", true, Signer::kA, Program::kRight, {}, Program::kBigByA, false,
           Outcome::kNothingRuns},
    Attack{"ReplacedAfterDownloadSameSize", true, Signer::kA, Program::kRight, {}, Program::kTwinByA, true,
           Outcome::kNothingRuns},
    // What the server sends is not the pinned file.
    Attack{"PinnedServedByB", true, Signer::kA, Program::kRightByB, {}, {}, false, Outcome::kNothingRuns},
    Attack{"PinnedServedOtherByVendor", true, Signer::kA, Program::kTwinByA, {}, {}, false, Outcome::kNothingRuns},
    // No pins: the stub's own signer is the one the installer must have.
    Attack{"UnpinnedStubByAInstallerByA", false, Signer::kA, Program::kRight, {}, {}, false, Outcome::kServedRuns},
    Attack{"UnpinnedStubByAInstallerByB", false, Signer::kA, Program::kRightByB, {}, {}, false,
           Outcome::kNothingRuns}),
    [](const testing::TestParamInfo<Attack>& info) { return info.param.name; });
// clang-format on

// --- The retail product: an update offer it must not take ---

// The disc's installer is the vendor's pinned one; each offer is another
// program, so the journal tells which of the two ran.
enum class OfferEnd {
  kTaken,         // offered, downloaded and run
  kNotOffered,    // no offer is made: the disc's installer runs, the offer is never fetched
  kRefusedAfter,  // offered and downloaded, then refused: the corrupt-setup box, nothing runs
};

struct Offer {
  const char* name;
  const wchar_t* servedAs;  // the offered file's name on the server
  Program offered;
  OfferEnd end;
};

void PrintTo(const Offer& offer, std::ostream* os) { *os << offer.name; }

class UpdateOffer : public TrustedStart, public testing::WithParamInterface<Offer> {};

TEST_P(UpdateOffer, TakenOnlyFromVendor) {
  const Offer& offer = GetParam();
  ProductSettings& settings = product_.manifest();
  settings.releaseType = L"Retail";
  settings.retailInstaller = L"RetailSetup.exe";
  settings.installerUrl = product_.Url(L"/disc/" + std::wstring(testinstaller::kFileName));
  product_.PlaceBesideProgram(Make(Program::kRight), settings.retailInstaller);
  const std::wstring offeredPath = product_.Serve(Make(offer.offered), offer.servedAs);
  const std::wstring answer = product_.ServeUpdateAnswer(L"update.xml", L"9.9", L"2026-03-15",
                                                         product_.Url(offeredPath));
  settings.smartUpdateUrl = product_.Url(answer + L"?product=e2e");
  const Journal journal;
  StampSignAndStart({L"--installer", Make(Program::kRight)}, Signer::kA);
  if (HasFatalFailure()) return;

  // The user takes whatever is offered; every box is answered.
  bool offered = false;
  std::vector<std::wstring> told;
  StubProduct::WaitUntil([&] {
    HWND dialog = product_.DialogWithControl(IDC_DOWNLOAD);
    if (dialog && ::IsWindowVisible(dialog) && ::IsWindowEnabled(::GetDlgItem(dialog, IDC_DOWNLOAD))) {
      offered = true;
      PressButton(dialog, IDC_DOWNLOAD);
      StubProduct::WaitUntil([&] { return !::IsWindow(dialog) || !::IsWindowVisible(dialog); }, 10000);
    }
    if (HWND box = product_.MessageBox()) {
      told.push_back(PlainLineBreaks(ControlText(box, kMessageBoxTextId)));
      PressButton(box, IDOK);
      StubProduct::WaitUntil([&] { return !::IsWindow(box) || !::IsWindowVisible(box); }, 10000);
    }
    return !product_.Running();
  }, kExitWaitMs);
  EXPECT_NE(product_.WaitForExit(), StubProduct::kStillRunning);

  EXPECT_EQ(offered, offer.end != OfferEnd::kNotOffered) << "whether the update dialog offered it";
  switch (offer.end) {
    case OfferEnd::kTaken:
      ExpectOnlyRan(offer.offered, journal);
      break;
    case OfferEnd::kNotOffered:
      EXPECT_TRUE(product_.Requests(offeredPath, 0).empty()) << "the offered file was fetched";
      ExpectOnlyRan(Program::kRight, journal);  // the disc's installer, as with no offer
      break;
    case OfferEnd::kRefusedAfter:
      EXPECT_FALSE(product_.Requests(offeredPath).empty()) << "the offer was taken and fetched";
      EXPECT_EQ(told, std::vector<std::wstring>{product_.String(147, {product_.name()})})
          << "the corrupt-setup box, and no other";
      EXPECT_TRUE(journal.Starts().empty()) << "a file ran: " << WideToUtf8(journal.Starts()[0].path);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Trust, UpdateOffer,
                         testing::Values(
                             // The control case: a newer program of the vendor is taken.
                             Offer{"ProgramByVendorTaken", L"Setup-9.9.exe", Program::kTwinByA, OfferEnd::kTaken},
                             // Signed by the vendor, but a package another program would run.
                             Offer{"PackageNotOffered", L"Setup-9.9.msi", Program::kTwinByA, OfferEnd::kNotOffered},
                             // A program, but signed by someone else: known only once it is there.
                             Offer{"ProgramByBRefused", L"Setup-9.9.exe", Program::kTwinByB, OfferEnd::kRefusedAfter}),
                         [](const testing::TestParamInfo<Offer>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
