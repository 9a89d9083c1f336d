/*
 * Builds, runs and watches one test product of the download stub, and cleans up after it. The
 * constructor takes a machine-wide unique token from MakeToken; the product's name, its product
 * folder, its ping query, its folder on the test server and its engine files are all named after
 * that token. A test fills in the settings, then calls Stamp to write the manifest and stamp the
 * built stub, then Start to run it, then drives the program's windows by polling. The destructor
 * undoes everything that the token or the product name points to, in an order that lets launched
 * installers finish first.
 */
#include "tests/e2e/stubrun_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cwctype>

#include <psapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include "app/downloadstubapp.h"
#include "config/product_manifest.h"
#include "config/product_manifest_win.h"
#include "config/xml.h"
#include "foundation/format.h"
#include "foundation/productpaths.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "foundation/sysinfo.h"
#include "httpclient/httpclient.h"
#include "installer/runkey.h"
#include "tests/support/realservers_win.h"
#include "tests/testinstaller/testinstaller.h"
#include "tools/stamp_win.h"

namespace e2e {

namespace {

constexpr DWORD kPollMs = 25;

// Only the text is entity-encoded; `name` goes into the tags as written. The encoded text is then
// converted to UTF-8 to match the manifest's declared encoding.
std::string Element(const char* name, const std::wstring& value) {
  const std::wstring text = XmlEntityTable::Default().EncodeEntities(value);
  return std::string("<") + name + ">" + Basalt::WideToUtf8(text) + "</" + name + ">";
}

// A name unique on the machine and in the server's root: the test's name,
// this process and its start, and a count. The product and its download job
// are named after it, and a job name has at most 100 characters (revision
// and file list included): the test's name is cut to its first 40, which
// still tells the runs apart in a listing.
std::wstring MakeToken() {
  constexpr size_t kNameShown = 40;
  static std::atomic<int> counter{0};
  // Computed once per process, so every token in one run shares the same process id and tick count
  // and differs only by the counter.
  static const std::wstring run = Basalt::FormatW(L"%lu-%lu", ::GetCurrentProcessId(), ::GetTickCount());
  const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
  std::wstring name = Basalt::Utf8ToWide(info ? info->name() : "E2E");
  name.resize(std::min(name.size(), kNameShown));
  for (wchar_t& c : name) {
    // Any character that is not a letter or digit becomes '-'. For example, a test named
    // "Resume_After Kill" gives "Resume-After-Kill-<pid>-<ticks>-1" for its first product.
    if (!iswalnum(c)) c = L'-';
  }
  return name + L"-" + run + L"-" + std::to_wstring(++counter);
}

std::wstring DesktopFolder() {
  wchar_t path[MAX_PATH] = {};
  // An empty result makes DesktopCopy report no copy, so the destructor skips deleting it.
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path))) return std::wstring();
  return path;
}

std::wstring EngineFolder() {
  return Basalt::DownloadManagerFolderIn(Basalt::SystemInfo().CommonAppDataFolder());
}

// The files of `folder` matching `pattern` whose content holds `text` (as
// UTF-8 or UTF-16).
std::vector<std::wstring> FilesHolding(const std::wstring& folder, const std::wstring& pattern,
                                       const std::wstring& text) {
  std::vector<std::wstring> found;
  WIN32_FIND_DATAW data;
  // `folder` is joined to the pattern and to file names without adding a separator, so it must
  // already end in a backslash.
  Basalt::ScopedFindHandle find(::FindFirstFileW((folder + pattern).c_str(), &data));
  if (!find) return found;
  const std::string narrow = Basalt::WideToUtf8(text);
  // The raw bytes of the wide string find files that hold the token as UTF-16, with no conversion
  // needed.
  const std::string wide(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
  do {
    // Both `continue` and a match fall through to FindNextFileW, so every entry of the listing is
    // examined.
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const std::string bytes = testutil::ReadFileBytes(folder + data.cFileName);
    if (bytes.find(narrow) != std::string::npos || bytes.find(wide) != std::string::npos) {
      found.push_back(folder + data.cFileName);
    }
  } while (::FindNextFileW(find.get(), &data));
  return found;
}

}  // namespace

std::string ManifestXml(const ProductSettings& settings) {
  // Elements are written in a fixed order. Optional ones (SmartUpdateURI, the install handler
  // list, RetailCDInstallerExe, the OS minimums) appear only when their setting is non-empty or
  // non-negative. For example, minMajorOS = -1 leaves MinMajorOSVersion out entirely.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DownloadManager>\n  <ProductRelease>\n";
  xml += "    " + Element("ReleaseType", settings.releaseType) + "\n";
  xml += "    " + Element("PartnerId", L"100") + "\n";
  xml += "    " + Element("PingModuleEntries", settings.pingUrl) + "\n";
  if (!settings.smartUpdateUrl.empty()) xml += "    " + Element("SmartUpdateURI", settings.smartUpdateUrl) + "\n";
  xml += "  </ProductRelease>\n  <ProductData>\n";
  xml += "    " + Element("Name", settings.name) + "\n";
  xml += "    " + Element("Id", L"7") + "\n";
  xml += "    " + Element("MajorRevision", settings.majorRevision) + "\n";
  xml += "    " + Element("Revision", settings.revision) + "\n";
  xml += "  </ProductData>\n  <FileList type=\"installer\">\n    <File type=\"exe\">\n";
  xml += "      " + Element("URI", settings.installerUrl) + "\n      <Commandline>";
  // All options go on the single Commandline line as consecutive Option elements. The defaults
  // produce <Option>/S</Option><Option>/LANG=en</Option>.
  for (const std::wstring& option : settings.options) xml += Element("Option", option);
  xml += "</Commandline>\n    </File>\n  </FileList>\n";
  if (!settings.handlerUrl.empty()) {
    xml += "  <FileList type=\"installhandler\">\n    <File type=\"dll\">\n      " + Element("URI", settings.handlerUrl) +
           "\n    </File>\n  </FileList>\n";
  }
  for (const auto& setting : settings.extraSettings) {
    // Each extra setting becomes a top-level element named by its first member, in vector order,
    // after the file lists.
    xml += "  " + Element(Basalt::WideToUtf8(setting.first).c_str(), setting.second) + "\n";
  }
  if (!settings.retailInstaller.empty()) xml += "  " + Element("RetailCDInstallerExe", settings.retailInstaller) + "\n";
  if (settings.minMajorOS >= 0) xml += "  " + Element("MinMajorOSVersion", std::to_wstring(settings.minMajorOS)) + "\n";
  if (settings.minMinorOS >= 0) xml += "  " + Element("MinMinorOSVersion", std::to_wstring(settings.minMinorOS)) + "\n";
  if (settings.minServicePack >= 0) xml += "  " + Element("MinOSServicePack", std::to_wstring(settings.minServicePack)) + "\n";
  xml += "</DownloadManager>\n";
  return xml;
}

bool EndsWith(const std::wstring& text, const std::wstring& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::wstring PlainLineBreaks(std::wstring text) {
  // Only the '\r' of each pair is erased, so "a\r\nb" becomes "a\nb". A lone '\r' or '\n' is left
  // untouched.
  for (size_t at; (at = text.find(L"\r\n")) != std::wstring::npos;) text.erase(at, 1);
  return text;
}

StubProduct::StubProduct(const std::wstring& nameSuffix) : token_(MakeToken()) {
  // The folder below is only computed here; the program creates it. Its name is product name plus
  // majorRevision, e.g. "<engine>E2E <token>3.0\", which is why it stays private to this product.
  settings_.name = L"E2E " + token_ + nameSuffix;
  // The program's own product folder, private to the test by the product's
  // name: the engine resumes only downloads into its own folders.
  settings_.destPath = EngineFolder() + settings_.name + settings_.majorRevision + L"\\";
  settings_.pingUrl = Url(L"/ping?e2e=" + token_);
  servedFolder_ = L"e2e-" + token_;
  ::CreateDirectoryW(testutil::TestServer::Get().rootPath(servedFolder_).c_str(), nullptr);
  exePath_ = folder_.file(L"E2E Setup " + token_ + L".exe");
  const std::wstring records = folder_.file(L"installer-records");
  ::CreateDirectoryW(records.c_str(), nullptr);
  ::SetEnvironmentVariableW(testinstaller::kRecordFolderVariable, records.c_str());
}

std::wstring StubProduct::Url(const std::wstring& path, bool secure) const {
  return secure ? testutil::TlsServer::Get().url(L"valid", path) : Url(path);
}

StubProduct::~StubProduct() {
  // The program is ended first so that it cannot recreate files while they are being removed.
  if (Running()) Kill();
  // A launched installer finishes its few steps before its files go.
  WaitUntil([&] {
    return !ProcessRunsFrom(settings_.destPath + testinstaller::kFileName) &&
           !ProcessRunsFrom(folder_.file(settings_.retailInstaller));
  }, 10000);
  // The handle is closed before cleanup, and only after any installer has stopped running from the
  // product folder or from beside the program.
  process_.reset();
  ::SetEnvironmentVariableW(testinstaller::kRecordFolderVariable, nullptr);
  Basalt::Registry(HKEY_CURRENT_USER).DeleteValue(kRunKeyPath, settings_.name);
  Basalt::Registry(HKEY_LOCAL_MACHINE).DeleteValue(Basalt::kProductRegistryKey, settings_.releaseType + L"_" + settings_.name);
  const std::wstring desktopCopy = DesktopCopy();
  if (!desktopCopy.empty()) ::DeleteFileW(desktopCopy.c_str());
  // The product folder, and the engine's files of this product (its run
  // marker, a state file a killed run left), which name it or its folder.
  const std::wstring engine = EngineFolder();
  // The trailing backslash is cut off because the tree removal takes the folder path without it.
  testutil::RemoveTree(settings_.destPath.substr(0, settings_.destPath.size() - 1));
  // Only .run and .dat files whose contents hold this product's token are deleted; other products'
  // engine files are left alone.
  for (const wchar_t* pattern : {L"*.run", L"*.dat"}) {
    for (const std::wstring& file : FilesHolding(engine, pattern, token_)) ::DeleteFileW(file.c_str());
  }
  testutil::RemoveTree(testutil::TestServer::Get().rootPath(servedFolder_));
}

std::wstring StubProduct::Serve(const std::wstring& file, const std::wstring& name) {
  const std::wstring path = servedFolder_ + L"\\" + name;
  // The returned path uses forward slashes for the URL, while the server's file path uses a
  // backslash.
  EXPECT_TRUE(testutil::TestServer::Get().Publish(file, path)) << Basalt::WideToUtf8(file);
  return L"/" + servedFolder_ + L"/" + name;
}

std::wstring StubProduct::ServeUpdateAnswer(const std::wstring& name, const std::wstring& version,
                                            const std::wstring& releaseDate, const std::wstring& downloadUrl) {
  std::string answer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<smartupdate>\n  <retailupgrade>\n";
  answer += "    " + Element("version", version) + "\n";
  answer += "    " + Element("releasedate", releaseDate) + "\n";
  answer += "    " + Element("download", downloadUrl) + "\n";
  answer += "  </retailupgrade>\n</smartupdate>\n";
  const std::wstring path = servedFolder_ + L"\\" + name;
  // The answer is written straight into the server root rather than copied from a file, so no
  // source file is needed.
  EXPECT_TRUE(testutil::WriteFileBytes(testutil::TestServer::Get().rootPath(path), answer));
  return L"/" + servedFolder_ + L"/" + name;
}

void StubProduct::ReleaseHold(const std::wstring& name) const {
  HttpClient release;
  release.SetUrl(Url(L"/control/release/" + name));
  // A zero from Get is taken as success; anything else fails the test but lets it continue.
  EXPECT_EQ(release.Get(), 0) << "releasing " << Basalt::WideToUtf8(name);
}

std::vector<testutil::LoggedPing> StubProduct::Pings(size_t atLeast) const {
  return testutil::TestServer::Get().pings(L"/ping?e2e=" + token_, atLeast);
}

std::vector<std::string> StubProduct::PingStates(size_t atLeast) const {
  std::vector<std::string> states;
  // Each ping's "status" query parameter, so the result lines up one-to-one with Pings(atLeast).
  for (const testutil::LoggedPing& ping : Pings(atLeast)) states.push_back(ping.param("status"));
  return states;
}

std::vector<testutil::LoggedRequest> StubProduct::Requests(const std::wstring& path, size_t atLeast) const {
  return testutil::TestServer::Get().requests(path, atLeast);
}

size_t StubProduct::CountRequestsStartingWith(const std::wstring& prefix) const {
  // json.dumps leaves the characters of the paths the tests use as they are.
  const std::string log = testutil::ReadFileBytes(testutil::TestServer::Get().dir() + L"\\requests.log");
  // This matches the start of the JSON path value, so "/e2e-x" also counts "/e2e-x/file?hold=1".
  // Searching again from at + 1 counts every occurrence, even overlapping ones.
  const std::string field = "\"path\": \"" + Basalt::WideToUtf8(prefix);
  size_t count = 0;
  for (size_t at = log.find(field); at != std::string::npos; at = log.find(field, at + 1)) ++count;
  return count;
}

int64_t StubProduct::BytesSent(const std::vector<testutil::LoggedRequest>& requests) {
  int64_t sent = 0;
  for (const testutil::LoggedRequest& request : requests) sent += request.bytesSent;
  return sent;
}

std::wstring StubProduct::Stamp(const std::vector<std::wstring>& options) {
  const std::wstring manifest = folder_.file(L"product.xml");
  // Stamping always writes the current settings, so changes made through manifest() must come
  // before this call.
  if (!testutil::WriteFileBytes(manifest, ManifestXml(settings_))) return L"cannot write " + manifest;
  const std::wstring stub = testutil::BuildRoot() + L"\\app\\DownloadStub.exe";
  const std::wstring tool = testutil::BuildRoot() + L"\\tools\\DSStamp.exe";
  std::vector<std::wstring> args = options;
  // DSStamp receives the caller's options first, then the stub, the manifest and the output path,
  // each quoted.
  for (const std::wstring& file : {stub, manifest, exePath_}) args.push_back(file);
  std::wstring command = L"\"" + tool + L"\"";
  for (const std::wstring& arg : args) command += L" \"" + arg + L"\"";
  const int code = testutil::RunProcess(command);
  if (code == 0) return std::wstring();
  // The tool's own words, from the same command run here.
  std::wstring out, err;
  // The command is run a second time, only on failure, to capture its error output for the
  // message. The exit code reported is the one from the first run.
  RunStamp(args, out, err);
  return Basalt::FormatW(L"DSStamp exited with %d: %s", code, err.c_str());
}

std::wstring StubProduct::PlaceBesideProgram(const std::wstring& file, const std::wstring& name) const {
  const std::wstring path = folder_.file(name);
  // FALSE lets the copy overwrite an earlier file of the same name.
  EXPECT_TRUE(::CopyFileW(file.c_str(), path.c_str(), FALSE)) << Basalt::WideToUtf8(file);
  return path;
}

bool StubProduct::Start(const std::wstring& arguments) {
  return StartCommand(L"\"" + exePath_ + L"\"" + (arguments.empty() ? L"" : L" " + arguments));
}

bool StubProduct::StartCommand(const std::wstring& commandLine) {
  // Only one run is tracked at a time, so a still-running earlier run is killed first.
  if (Running()) Kill();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  std::wstring line = commandLine;
  // CreateProcessW may write into its command-line buffer, hence the modifiable copy `line`.
  if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return false;
  }
  // The thread handle is never used and is closed when this scope ends. The process handle and id
  // are kept for waits and window searches.
  Basalt::ScopedHandle thread(info.hThread);
  process_.reset(info.hProcess);
  processId_ = info.dwProcessId;
  return true;
}

bool StubProduct::Running() const {
  // A zero-timeout wait: false both before any start and after the process has ended.
  return process_ && ::WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

int StubProduct::WaitForExit(DWORD timeoutMs) {
  // Returns kStillRunning when nothing was started or the wait timed out. Otherwise it returns the
  // real exit code.
  if (!process_ || ::WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return kStillRunning;
  DWORD code = 0;
  ::GetExitCodeProcess(process_.get(), &code);
  return static_cast<int>(code);
}

void StubProduct::Kill() {
  // The process handle is kept after the kill, so Running turns false and WaitForExit can still
  // read the exit code.
  if (!process_) return;
  ::TerminateProcess(process_.get(), 9);
  ::WaitForSingleObject(process_.get(), 30000);
}

std::vector<HWND> StubProduct::Dialogs() const {
  // Returns nothing before the first start. After the program ends, the last process id is still
  // searched.
  return processId_ ? TopLevelDialogs(processId_) : std::vector<HWND>();
}

HWND StubProduct::MarkedMainWindow() const {
  for (HWND window : Dialogs()) {
    if (::GetPropW(window, kMainWindowProperty)) return window;
  }
  return nullptr;
}

HWND StubProduct::DialogWithControl(int id) const { return e2e::DialogWithControl(Dialogs(), id); }

HWND StubProduct::MessageBox() const {
  for (HWND window : Dialogs()) {
    // Only a visible dialog that owns the message-box text control counts, so a hidden dialog with
    // the same control is skipped.
    if (::IsWindowVisible(window) && ::GetDlgItem(window, kMessageBoxTextId)) return window;
  }
  return nullptr;
}

std::vector<std::wstring> StubProduct::AnswerBoxesUntilExit() const {
  std::vector<std::wstring> told;
  WaitUntil([&] {
    // One box is handled per poll. Waiting up to 10 s for the box to close after pressing OK keeps
    // its text from being recorded twice.
    if (HWND box = MessageBox()) {
      told.push_back(PlainLineBreaks(ControlText(box, kMessageBoxTextId)));
      PressButton(box, IDOK);
      WaitUntil([&] { return !::IsWindow(box) || !::IsWindowVisible(box); }, 10000);
    }
    // Boxes keep being answered until the program ends or kExitWaitMs runs out; the texts gathered
    // so far are returned either way.
    return !Running();
  }, kExitWaitMs);
  return told;
}

HWND StubProduct::WaitForWindow(const std::function<HWND()>& find, DWORD timeoutMs) const {
  HWND found = nullptr;
  WaitUntil([&] { return (found = find()) != nullptr || !Running(); }, timeoutMs);
  // One last call to find catches a window that appeared just as the program ended or the time ran
  // out.
  return found ? found : find();
}

bool StubProduct::WaitUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    // Unsigned subtraction keeps the elapsed time correct even when GetTickCount wraps around
    // between samples.
    if (::GetTickCount() - start >= timeoutMs) return false;
    ::Sleep(kPollMs);
  }
  return true;
}

std::vector<std::wstring> StubProduct::InstallerRecord(const std::wstring& installer) {
  std::vector<std::wstring> lines;
  const std::wstring folder = testutil::EnvVar(testinstaller::kRecordFolderVariable);
  // Only the file name is used inside the record folder. Without the variable, the record sits
  // beside the installer itself.
  const std::wstring name = installer.substr(installer.rfind(L'\\') + 1);
  const std::string text = testutil::ReadFileBytes(
      (folder.empty() ? installer : folder + L"\\" + name) + testinstaller::kRecordSuffix);
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    // A final line with no newline is still taken. A trailing newline adds no empty last line, so
    // "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the empty middle line.
    if (end == std::string::npos) end = text.size();
    lines.push_back(Basalt::Utf8ToWide(text.substr(from, end - from)));
    from = end + 1;
  }
  return lines;
}

std::vector<std::wstring> StubProduct::AwaitInstallerRecord(const std::wstring& installer) {
  std::vector<std::wstring> record;
  // An empty record means the installer has not written yet, so polling continues. After
  // kWindowWaitMs the result stays empty.
  WaitUntil([&] { return !(record = InstallerRecord(installer)).empty(); });
  return record;
}

bool StubProduct::ProcessRunsFrom(const std::wstring& path) {
  const std::wstring name = path.substr(path.rfind(L'\\') + 1);
  Basalt::ScopedFileHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    // A cheap case-insensitive match on the executable name comes first; only those processes are
    // opened to compare their full image path.
    if (lstrcmpiW(entry.szExeFile, name.c_str()) != 0) continue;
    Basalt::ScopedHandle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID));
    wchar_t image[MAX_PATH] = {};
    // A process whose image cannot be read counts as this one: wait rather
    // than pull its files away.
    if (!process || !::GetModuleFileNameExW(process.get(), nullptr, image, MAX_PATH) ||
        lstrcmpiW(image, path.c_str()) == 0) {
      return true;
    }
  }
  return false;
}

std::wstring StubProduct::RunKeyCommand() const {
  std::wstring command;
  Basalt::Registry(HKEY_CURRENT_USER).ReadString(kRunKeyPath, settings_.name, command);
  return command;
}

bool StubProduct::HasRunKeyEntry() const {
  return Basalt::Registry(HKEY_CURRENT_USER).ValueExists(kRunKeyPath, settings_.name);
}

std::vector<std::wstring> StubProduct::StateFiles() const {
  return FilesHolding(EngineFolder(), L"*.dat", token_);
}

std::wstring StubProduct::DesktopCopy() const {
  const std::wstring desktop = DesktopFolder();
  // Just the stamped program's file name, placed in the desktop folder; whether the file exists is
  // not checked.
  return desktop.empty() ? desktop : Basalt::JoinPath(desktop, exePath_.substr(exePath_.rfind(L'\\') + 1));
}

void StubProduct::LoadStrings() const {
  if (stringsLoaded_) return;
  // Set before the checks, so a missing manifest is reported once and String does not retry on
  // every call.
  stringsLoaded_ = true;
  // The language the program picks on this machine, as it picks it.
  WindowsManifestEnvironment environment;
  const ProductManifest chooser(environment);
  std::wstring language = chooser.GetSetting(L"MAPPEDLANGID");
  // The program is loaded as a data file so its resources can be read without running any of its
  // code.
  Basalt::ScopedModule module(::LoadLibraryExW(exePath_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
  HRSRC found = module ? ::FindResourceW(module.get(), L"NORVIK_LANG_MANIFEST", MAKEINTRESOURCEW(24)) : nullptr;
  HGLOBAL loaded = found ? ::LoadResource(module.get(), found) : nullptr;
  const void* data = loaded ? ::LockResource(loaded) : nullptr;
  ASSERT_TRUE(data) << "the stamped program has no language manifest";
  // The language is chosen through the same manifest environment the program uses, so the strings
  // match what the program shows on this machine.
  EXPECT_TRUE(strings_.Load(DecodeManifestResource(data, ::SizeofResource(module.get(), found)), language));
}

std::wstring StubProduct::String(int32_t id, const std::vector<std::wstring>& args) const {
  LoadStrings();
  std::wstring text = strings_.GetString(id);
  EXPECT_FALSE(text.empty()) << "no string " << id;
  size_t at = 0;
  for (const std::wstring& arg : args) {
    // Placeholders are filled left to right, and the search resumes after the inserted text, so an
    // argument containing "%s" is never substituted again. For example, "Get %s of %s" with {"A"}
    // gives "Get A of %s". Extra arguments are ignored.
    at = text.find(L"%s", at);
    if (at == std::wstring::npos) break;
    text.replace(at, 2, arg);
    at += arg.size();
  }
  for (size_t br; (br = text.find(L"#br#")) != std::wstring::npos;) text.replace(br, 4, L"\n");
  return PlainLineBreaks(text);
}

}  // namespace e2e
