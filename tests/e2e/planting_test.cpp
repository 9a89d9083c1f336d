// Libraries planted beside the program. The stub is saved to a Downloads
// folder, where other programs and pages put files too, and is often given
// administrator rights later: a library it loads from its own folder runs
// with them. Here a library that exports nothing and leaves a marker when
// loaded (tests/planted) is put beside the stamped stub, and beside the
// stamping tool, under the name of every system library that they or the
// system libraries they use may ask for, and Wine is told to prefer a
// library file found on disk over its own for those names, as Windows
// always does. None may be loaded, and the programs still do their work.
// The built programs' import tables are read as well: only libraries the
// system itself pins to System32 may be imported by name at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "foundation/strings.h"
#include "tests/e2e/stubrun_win.h"
#include "tests/support/testartifacts_win.h"
#include "tests/testinstaller/testinstaller.h"

namespace e2e {
namespace {

using Basalt::WideToUtf8;

// Windows's KnownDLLs (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\KnownDLLs) from Windows 7 on, for 32-bit processes: the loader maps
// these from System32 whatever lies in the program's folder. Any other
// library a program imports at start is looked for in its folder first.
const char* const kKnownDlls[] = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll",   "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll", "imagehlp.dll", "imm32.dll",   "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",     "ole32.dll",   "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll", "setupapi.dll", "shcore.dll",  "shell32.dll",  "shlwapi.dll",
    "user32.dll",   "wldap32.dll", "ws2_32.dll",
};

// Names a planted library is given: the libraries the stub and the stamping
// tool use that are not KnownDLLs, and those the system libraries they use
// load in turn (certificates, proxies, themes, name lookups).
const wchar_t* const kPlantedNames[] = {
    L"version",  L"winhttp", L"wininet", L"wintrust", L"userenv", L"comctl32", L"dbghelp",
    L"crypt32",  L"msasn1",  L"uxtheme", L"dwmapi",   L"mpr",     L"secur32",  L"sspicli",
    L"iphlpapi", L"dnsapi",  L"bcrypt",  L"rsaenh",   L"cryptbase", L"jsproxy", L"profapi",
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// --- The import tables of a PE file, read from its bytes ---

class PeFile {
 public:
  explicit PeFile(std::string bytes) : bytes_(std::move(bytes)) {}

  // The libraries the import table (data directory 1) names, which the
  // loader maps before the program starts, lower case; none when the file
  // cannot be read as a 32-bit PE image.
  std::optional<std::vector<std::string>> Imports() const { return Names(1, 20, 12); }

 private:
  // Little-endian numbers of `width` bytes at `at`; none past the end.
  std::optional<uint32_t> Number(size_t at, size_t width) const {
    if (at > bytes_.size() || bytes_.size() - at < width) return std::nullopt;
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes_[at + i]);
    return value;
  }
  std::optional<uint32_t> U32(size_t at) const { return Number(at, 4); }
  std::optional<uint32_t> U16(size_t at) const { return Number(at, 2); }
  // The file offset of relative virtual address `rva`, through the sections.
  std::optional<size_t> Offset(uint32_t rva) const {
    const std::optional<uint32_t> pe = U32(0x3C);
    if (!pe) return std::nullopt;
    const std::optional<uint32_t> sections = U16(*pe + 6), optionalSize = U16(*pe + 20);
    if (!sections || !optionalSize) return std::nullopt;
    const size_t table = *pe + 24 + *optionalSize;
    for (uint32_t i = 0; i < *sections; ++i) {
      const size_t header = table + i * 40;
      const std::optional<uint32_t> size = U32(header + 8), address = U32(header + 12), raw = U32(header + 20);
      if (!size || !address || !raw) return std::nullopt;
      if (rva >= *address && rva < *address + *size) return *raw + (rva - *address);
    }
    return std::nullopt;
  }
  std::optional<std::string> Text(uint32_t rva) const {
    const std::optional<size_t> at = Offset(rva);
    if (!at) return std::nullopt;
    const size_t end = bytes_.find('\0', *at);
    if (end == std::string::npos) return std::nullopt;
    return bytes_.substr(*at, end - *at);
  }
  // Walks the descriptors of data directory `directory` (each `size` bytes,
  // the library name's address at `nameField`) up to the empty one.
  std::optional<std::vector<std::string>> Names(int directory, size_t size, size_t nameField) const {
    const std::optional<uint32_t> pe = U32(0x3C);
    if (!pe || !U32(*pe) || bytes_.compare(*pe, 4, std::string("PE\0\0", 4)) != 0) return std::nullopt;
    const size_t optionalHeader = *pe + 24;
    if (U16(optionalHeader) != 0x10B) return std::nullopt;  // PE32: the layout below
    const std::optional<uint32_t> count = U32(optionalHeader + 92);
    if (!count) return std::nullopt;
    std::vector<std::string> names;
    if (static_cast<uint32_t>(directory) >= *count) return names;
    const std::optional<uint32_t> rva = U32(optionalHeader + 96 + directory * 8);
    if (!rva) return std::nullopt;
    if (*rva == 0) return names;
    std::optional<size_t> at = Offset(*rva);
    for (; at; at = *at + size) {
      const std::optional<uint32_t> nameRva = U32(*at + nameField);
      if (!nameRva) return std::nullopt;
      if (*nameRva == 0) return names;
      const std::optional<std::string> name = Text(*nameRva);
      if (!name) return std::nullopt;
      names.push_back(Lower(*name));
    }
    return std::nullopt;
  }

  std::string bytes_;
};

// The programs that ship to vendors and users, from the build's root.
const wchar_t* const kShippedPrograms[] = {L"\\app\\DownloadStub.exe", L"\\tools\\DSStamp.exe"};

TEST(BuiltProgramImports, NameOnlyKnownDllsAtStart) {
  for (const wchar_t* program : kShippedPrograms) {
    SCOPED_TRACE(WideToUtf8(program));
    const PeFile file(testutil::ReadFileBytes(testutil::BuildRoot() + program));
    const std::optional<std::vector<std::string>> imports = file.Imports();
    ASSERT_TRUE(imports) << "the import table cannot be read";
    // The reader found the table: every program imports the kernel.
    EXPECT_TRUE(std::find(imports->begin(), imports->end(), "kernel32.dll") != imports->end());
    for (const std::string& name : *imports) {
      EXPECT_TRUE(std::find(std::begin(kKnownDlls), std::end(kKnownDlls), name) != std::end(kKnownDlls))
          << name << " is imported at start but is not a KnownDLL: a file of that name beside the program "
          << "would be loaded instead; load it late, from System32 (foundation/systemlibraries_win.h)";
    }
  }
}

// --- Planted libraries ---

// The planted library's marker files in `folder`: one per library taken.
std::vector<std::wstring> Markers(const std::wstring& folder) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data;
  Basalt::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*.loaded").c_str(), &data));
  if (!find) return found;
  do {
    found.push_back(data.cFileName);
  } while (::FindNextFileW(find.get(), &data));
  return found;
}

std::string Listed(const std::vector<std::wstring>& names) {
  std::string text;
  for (const std::wstring& name : names) text += (text.empty() ? "" : ", ") + WideToUtf8(name);
  return text;
}

// Copies the planted library into `folder` under every planted name.
void PlantLibraries(const std::wstring& folder) {
  const std::wstring planted = testutil::BuildRoot() + L"\\tests\\planted\\Planted.dll";
  ASSERT_TRUE(testutil::FileExists(planted)) << WideToUtf8(planted);
  for (const wchar_t* name : kPlantedNames) {
    const std::wstring copy = folder + L"\\" + name + L".dll";
    ASSERT_TRUE(::CopyFileW(planted.c_str(), copy.c_str(), FALSE)) << WideToUtf8(copy);
  }
}

// While it lives, programs this test starts are run by Wine with a library
// file on disk preferred over Wine's own for every planted name (the
// suite's other overrides kept). Windows prefers the file anyway.
class NativeLibrariesFirst {
 public:
  NativeLibrariesFirst() {
    wchar_t value[4096] = {};
    const DWORD length = ::GetEnvironmentVariableW(kVariable, value, ARRAYSIZE(value));
    if (length > 0 && length < ARRAYSIZE(value)) old_ = value;
    std::wstring names;
    for (const wchar_t* name : kPlantedNames) names += (names.empty() ? L"" : L",") + std::wstring(name);
    const std::wstring overrides = (old_ ? *old_ + L";" : L"") + names + L"=n,b";
    EXPECT_TRUE(::SetEnvironmentVariableW(kVariable, overrides.c_str()));
  }
  ~NativeLibrariesFirst() { ::SetEnvironmentVariableW(kVariable, old_ ? old_->c_str() : nullptr); }
  NativeLibrariesFirst(const NativeLibrariesFirst&) = delete;
  NativeLibrariesFirst& operator=(const NativeLibrariesFirst&) = delete;

 private:
  static constexpr const wchar_t* kVariable = L"WINEDLLOVERRIDES";
  std::optional<std::wstring> old_;
};

TEST(PlantedLibraries, BesideTheStubAreNotLoadedAndItStillInstalls) {
  StubProduct product;
  product.manifest().installerUrl =
      product.Url(product.Serve(testartifacts::Path(testinstaller::kFileName), testinstaller::kFileName));
  const std::wstring problem = product.Stamp();
  ASSERT_TRUE(problem.empty()) << WideToUtf8(problem);
  PlantLibraries(product.exeFolder());
  {
    NativeLibrariesFirst overrides;
    ASSERT_TRUE(product.Start());
  }
  EXPECT_EQ(product.WaitForExit(), 1) << "the stub did not end as after an install";
  EXPECT_EQ(Markers(product.exeFolder()), std::vector<std::wstring>())
      << "the stub loaded planted libraries: " << Listed(Markers(product.exeFolder()));
  // It still did its whole job: downloaded, launched the installer, which
  // removed the logon entry as its command line told it.
  EXPECT_EQ(product.PingStates(3), (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_TRUE(StubProduct::WaitUntil([&] { return !product.HasRunKeyEntry(); }))
      << "waited for the launched installer to remove the logon entry";
}

TEST(PlantedLibraries, BesideTheStampingToolAreNotLoadedAndItStillStamps) {
  testutil::TempFolder folder;
  const std::wstring tool = folder.file(L"DSStamp.exe");
  ASSERT_TRUE(::CopyFileW((testutil::BuildRoot() + L"\\tools\\DSStamp.exe").c_str(), tool.c_str(), FALSE));
  PlantLibraries(folder.path());
  ProductSettings settings;
  settings.name = L"Planted libraries";
  settings.installerUrl = L"http://127.0.0.1/installer.exe";  // stamped only, never fetched
  settings.pingUrl = L"http://127.0.0.1/ping";
  const std::wstring manifest = folder.file(L"product.xml");
  ASSERT_TRUE(testutil::WriteFileBytes(manifest, ManifestXml(settings)));
  const std::wstring stub = testutil::BuildRoot() + L"\\app\\DownloadStub.exe";
  const std::wstring stamped = folder.file(L"Stamped.exe");
  int code = 0;
  {
    NativeLibrariesFirst overrides;
    code = testutil::RunProcess(L"\"" + tool + L"\" \"" + stub + L"\" \"" + manifest + L"\" \"" + stamped + L"\"");
  }
  EXPECT_EQ(Markers(folder.path()), std::vector<std::wstring>())
      << "the stamping tool loaded planted libraries: " << Listed(Markers(folder.path()));
  EXPECT_EQ(code, 0) << "the stamping tool failed";
  EXPECT_TRUE(testutil::FileExists(stamped));
}

}  // namespace
}  // namespace e2e
