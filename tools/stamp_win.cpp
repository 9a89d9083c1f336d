/*
 * Runs one stamping command. It parses the arguments, reads and checks the product manifest and an
 * optional language manifest, and reports every problem as path:line before refusing. Otherwise it
 * inspects the stub read-only: it must be a 32-bit unsigned program with a NORVIK_MANIFEST
 * resource, and its trailing symbol table is saved. When pins are requested, it hashes the
 * installer and handler, collects signers, and rewrites the manifest text. A temporary copy beside
 * the output then gets its resources replaced, its symbol-table offset repaired, its resources
 * read back, and is renamed over the output. Any failure throws StampFailure, which RunStamp turns
 * into an exit code.
 */
#include "tools/stamp_win.h"

#include <algorithm>
#include <exception>

#include "foundation/win.h"  // before the debug-help header, which needs its types
#include <dbghelp.h>

#include "config/product_manifest.h"
#include "foundation/exception.h"
#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/strings.h"
#include "installer/trustcheck_win.h"
#include "tools/manifestcheck.h"
#include "tools/stampcommand.h"
#include "tools/trustelement.h"

namespace {

const wchar_t* const kProductResource = L"NORVIK_MANIFEST";
const wchar_t* const kLanguageResource = L"NORVIK_LANG_MANIFEST";
// Both manifest resources are found, deleted, written and verified by name and language under this
// one type. ResourceLanguages, ReplaceResource and VerifyResource all depend on that.
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);  // the type Windows uses for manifests
// A manifest is a few kilobytes; a file far larger is not one.
constexpr LONGLONG kMaxManifestBytes = 16 * 1024 * 1024;

// A pending resource update; closing it without a commit discards it.
struct ResourceUpdateTraits {
  using Handle = HANDLE;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  // TRUE tells EndUpdateResourceW to discard every pending change. A Fail thrown between
  // BeginUpdateResourceW and the commit therefore leaves the copy's resources as they were.
  // WriteStampedCopy commits by releasing the handle and calling EndUpdateResourceW with FALSE
  // itself.
  static void Close(Handle h) { ::EndUpdateResourceW(h, TRUE); }
};
using ScopedResourceUpdate = Basalt::ScopedGeneric<ResourceUpdateTraits>;

// Unmaps a view created by MapViewOfFile, so MappedImage's view goes away with the object.
struct MappedViewTraits {
  using Handle = void*;
  static Handle Invalid() { return nullptr; }
  static bool IsValid(Handle h) { return h != nullptr; }
  static void Close(Handle h) { ::UnmapViewOfFile(h); }
};
using ScopedMappedView = Basalt::ScopedGeneric<MappedViewTraits>;

// A failure that ends the command with `code`; its text is printed.
struct StampFailure {
  // One of the kStamp* exit codes; RunStamp returns it as the process result.
  int code;
  std::wstring text;
};

// Helpers at any depth end the command by throwing, and only RunStamp catches. The unwinding runs
// the destructors of scoped handles and TemporaryFile on the way out, which deletes a half-made
// copy.
[[noreturn]] void Fail(int code, const std::wstring& text) { throw StampFailure{code, text}; }

std::wstring OsError(DWORD code) { return Basalt::BaseException::FormatOSError(code); }

// Reads a whole file into a byte string. `what` only names the expected kind of file in the size
// error. Every failure ends with kStampBadInput, and an empty file gives an empty string without
// calling ReadFile.
std::string ReadSmallFile(const std::wstring& path, const wchar_t* what) {
  Basalt::ScopedFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) Fail(kStampBadInput, L"cannot open " + path + L": " + OsError(::GetLastError()));
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size)) Fail(kStampBadInput, L"cannot read " + path + L": " + OsError(::GetLastError()));
  // The limit applies before any allocation. A 20,000,000-byte file fails here, and any size that
  // passes fits the DWORD cast used for ReadFile below.
  if (size.QuadPart > kMaxManifestBytes) Fail(kStampBadInput, path + L" is far too large for " + what);
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  // A short read counts as a failure, so the string is never returned partly filled with NULs.
  if (!bytes.empty() && (!::ReadFile(file.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) ||
                         read != bytes.size())) {
    Fail(kStampBadInput, L"cannot read " + path + L": " + OsError(::GetLastError()));
  }
  return bytes;
}

// Prints each problem as FILE:LINE: text; true when there were any.
bool Report(const std::wstring& path, const CheckedManifest& manifest, std::wstring& err) {
  // Each line takes the form "product.xml:13: XML error: ...". The caller reports both manifests
  // before refusing, so one run shows every problem.
  for (const ManifestProblem& problem : manifest.problems) {
    err += Basalt::FormatW(L"%s:%d: %s\n", path.c_str(), problem.line, problem.text.c_str());
  }
  return !manifest.problems.empty();
}

// GetFullPathNameW returns the length copied, which excludes the NUL, or the size it would need.
// Either 0 or a result of 520 or more (the buffer's length) means no usable result, and the path
// is returned unchanged.
std::wstring FullPath(const std::wstring& path) {
  wchar_t buffer[MAX_PATH * 2] = {};
  const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH * 2, buffer, nullptr);
  return n == 0 || n >= MAX_PATH * 2 ? path : std::wstring(buffer, n);
}

// Whether two names lead to one file (also through other spellings of the
// path or hard links), as far as the file system can tell.
bool IsSameFile(const std::wstring& a, const std::wstring& b) {
  // A quick textual check on absolute paths with ASCII case folded. It makes "STUB.EXE" and
  // "folder\.\Stub.exe" equal to "folder\Stub.exe".
  if (Basalt::ToLowerAscii(FullPath(a)) == Basalt::ToLowerAscii(FullPath(b))) return true;
  // Opening only for attributes, with all sharing allowed, avoids clashing with other open
  // handles. A path that does not exist, such as a new output, fails here, so it is never the same
  // file.
  auto identity = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    Basalt::ScopedFileHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return file && ::GetFileInformationByHandle(file.get(), &info);
  };
  BY_HANDLE_FILE_INFORMATION first = {}, second = {};
  // The volume serial and 64-bit file index together name one file on one volume. Hard links and
  // other spellings of a path therefore compare equal.
  return identity(a, first) && identity(b, second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// A file mapped into memory with the system's view of its PE headers.
class MappedImage {
 public:
  // When writable, the file is opened for read and write with no sharing; otherwise it is shared
  // for reading. Only a failed open throws. A failed mapping or view, including the mapping of an
  // empty file, leaves view_ null, so headers() returns null and each caller makes its own
  // complaint.
  MappedImage(const std::wstring& path, bool writable) {
    file_.reset(::CreateFileW(path.c_str(), GENERIC_READ | (writable ? GENERIC_WRITE : 0),
                              writable ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) Fail(kStampBadInput, L"cannot open " + path + L": " + OsError(::GetLastError()));
    mapping_.reset(::CreateFileMappingW(file_.get(), nullptr, writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr));
    // Offsets and size 0 map the whole file.
    if (mapping_) view_.reset(::MapViewOfFile(mapping_.get(), writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0));
    LARGE_INTEGER size = {};
    if (!view_ || !::GetFileSizeEx(file_.get(), &size)) return;
    size_ = static_cast<size_t>(size.QuadPart);
    // The system's header lookup trusts the DOS header's offset; a file too
    // short for the headers it names is no image.
    const auto* dos = static_cast<const IMAGE_DOS_HEADER*>(view_.get());
    // For example, a 100-byte file whose e_lfanew is 128 fails the size check, since 128 plus the
    // 248-byte NT headers exceeds 100. headers_ then stays null and the image reads as no program.
    if (size.QuadPart < static_cast<LONGLONG>(sizeof(IMAGE_DOS_HEADER)) || dos->e_magic != IMAGE_DOS_SIGNATURE ||
        dos->e_lfanew < 0 ||
        static_cast<LONGLONG>(dos->e_lfanew) + static_cast<LONGLONG>(sizeof(IMAGE_NT_HEADERS32)) > size.QuadPart) {
      return;
    }
    headers_ = ::ImageNtHeader(view_.get());
  }

  // Null when the file is no PE image.
  IMAGE_NT_HEADERS32* headers() const {
    // Only a PE32 optional header passes, so a 64-bit image reads as no image. The cast to the
    // 32-bit layout is made only after its magic has been checked.
    if (!headers_ || headers_->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) return nullptr;
    return reinterpret_cast<IMAGE_NT_HEADERS32*>(headers_);
  }
  // Size 0 flushes the whole view, so header edits reach the file before it is unmapped.
  void Flush() { ::FlushViewOfFile(view_.get(), 0); }
  // The file's bytes from `offset` to its end.
  std::string Tail(size_t offset) const {
    // Copies from `offset` to the end of the file. For a 1000-byte file, offset 900 gives 100
    // bytes, and an offset of 1000 or more gives an empty string.
    return view_ && offset < size_ ? std::string(static_cast<const char*>(view_.get()) + offset, size_ - offset)
                                   : std::string();
  }
  size_t size() const { return size_; }

 private:
  Basalt::ScopedFileHandle file_;
  Basalt::ScopedHandle mapping_;
  // Members are destroyed in reverse order: the view is unmapped, then the mapping is closed, then
  // the file. headers_ points into the view and is valid only while the object lives.
  ScopedMappedView view_;
  PIMAGE_NT_HEADERS headers_ = nullptr;
  size_t size_ = 0;
};

// `list` carries a std::vector<WORD>* through the enumeration's parameter. Returning TRUE keeps
// the enumeration going, so every language is collected.
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
  reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
  return TRUE;
}

// The enumeration's result is ignored. A resource that does not exist yields an empty list, which
// InspectStub treats as "not a stub".
std::vector<WORD> ResourceLanguages(HMODULE module, const wchar_t* name) {
  std::vector<WORD> languages;
  ::EnumResourceLanguagesW(module, kManifestType, name, CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
  return languages;
}

// Loads the file only for reading its resources: no code runs and no imports are resolved. A null
// module leaves the reason in GetLastError.
Basalt::ScopedModule OpenAsData(const std::wstring& path) {
  return Basalt::ScopedModule(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
}

// What the tool needs to know about the stub it stamps.
struct Stub {
  std::vector<WORD> productLanguages;   // of the NORVIK_MANIFEST resource
  std::vector<WORD> languageLanguages;  // of the NORVIK_LANG_MANIFEST resource
  // The COFF symbol table (debugging information) with the string table
  // after it, to the end of the file; empty when there is none.
  std::string symbols;
};

Stub InspectStub(const std::wstring& path) {
  Stub stub;
  {
    // The mapping and its file handle close at the end of this block, before the file is opened
    // again as a module.
    const MappedImage image(path, false);
    const IMAGE_NT_HEADERS32* headers = image.headers();
    // Requires an x86 executable that is not a DLL. A 64-bit file has already come back with null
    // headers.
    if (!headers || headers->FileHeader.Machine != IMAGE_FILE_MACHINE_I386 ||
        !(headers->FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) ||
        (headers->FileHeader.Characteristics & IMAGE_FILE_DLL)) {
      Fail(kStampBadInput, path + L" is not a 32-bit Windows program");
    }
    // A signature would no longer match the stamped file.
    const IMAGE_OPTIONAL_HEADER32& optional = headers->OptionalHeader;
    // Reads directory 4 only when the header declares that many entries. Any nonzero size there
    // counts as signed.
    if (optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_SECURITY &&
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_SECURITY].Size != 0) {
      Fail(kStampBadInput, path + L" is signed: stamp the unsigned build, then sign the stamped copy");
    }
    // The table must be copied now, because the stamped copy's layout will differ. A pointer at or
    // past the end of the file gives an empty tail.
    if (headers->FileHeader.PointerToSymbolTable != 0) stub.symbols = image.Tail(headers->FileHeader.PointerToSymbolTable);
  }
  const Basalt::ScopedModule module = OpenAsData(path);
  if (!module) Fail(kStampBadInput, L"cannot read the resources of " + path + L": " + OsError(::GetLastError()));
  stub.productLanguages = ResourceLanguages(module.get(), kProductResource);
  stub.languageLanguages = ResourceLanguages(module.get(), kLanguageResource);
  // A missing NORVIK_LANG_MANIFEST is accepted, and WriteStampedCopy then creates one. A missing
  // product manifest marks the file as no stub.
  if (stub.productLanguages.empty()) {
    Fail(kStampBadInput, path + L" has no NORVIK_MANIFEST resource: it is not a DownloadStub.exe");
  }
  return stub;
}

// The resource-update functions move the sections after the resources, and
// the symbol table behind them, but leave the header's offset of that table
// as it was. When the table is found whole at the end of the copy, the
// offset is set to where it now lies; otherwise the copy goes without it
// (the loader never reads it). True when the table was kept.
bool RepointSymbolTable(const std::wstring& path, const std::string& symbols) {
  // Opened writable with no sharing. Its headers were already accepted by InspectStub, so a
  // failure here counts as a write failure.
  MappedImage image(path, true);
  IMAGE_NT_HEADERS32* headers = image.headers();
  if (!headers) Fail(kStampWriteFailed, L"cannot read the headers of the stamped copy");
  // This is where the saved table would begin if it sits at the very end of the copy. For example,
  // with a 300000-byte copy and a 5000-byte table the offset is 295000. std::min keeps the
  // subtraction from wrapping when the table is longer than the file.
  const size_t offset = image.size() - std::min(image.size(), symbols.size());
  const bool kept = image.size() > symbols.size() && image.Tail(offset) == symbols;
  // When the table is not found, both the pointer and the symbol count are zeroed, so the header
  // names no table.
  headers->FileHeader.PointerToSymbolTable = kept ? static_cast<DWORD>(offset) : 0;
  if (!kept) headers->FileHeader.NumberOfSymbols = 0;
  image.Flush();
  return kept;
}

// Deletes every existing language of `name` (null data with size 0 deletes), then adds the new
// bytes under `language`. For example, a stub with languages 0 and 1033 ends up with the single
// language `language`, which VerifyResource then requires.
void ReplaceResource(HANDLE update, const wchar_t* name, const std::vector<WORD>& existing, WORD language,
                     const std::string& bytes) {
  for (WORD old : existing) {
    if (!::UpdateResourceW(update, kManifestType, name, old, nullptr, 0)) {
      Fail(kStampWriteFailed, std::wstring(L"cannot remove the old ") + name + L": " + OsError(::GetLastError()));
    }
  }
  if (!::UpdateResourceW(update, kManifestType, name, language, const_cast<char*>(bytes.data()),
                         static_cast<DWORD>(bytes.size()))) {
    Fail(kStampWriteFailed, std::wstring(L"cannot write ") + name + L": " + OsError(::GetLastError()));
  }
}

// Reads the copy back as the stub will: one resource of each name, holding
// exactly the bytes written.
void VerifyResource(HMODULE module, const wchar_t* name, const std::string& expected) {
  // FindResourceW chooses among languages by its own rules. Requiring exactly one language makes
  // sure the bytes compared are the ones just written.
  const std::vector<WORD> languages = ResourceLanguages(module, name);
  HRSRC resource = ::FindResourceW(module, name, kManifestType);
  HGLOBAL loaded = resource ? ::LoadResource(module, resource) : nullptr;
  const char* bytes = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
  const DWORD size = resource ? ::SizeofResource(module, resource) : 0;
  if (languages.size() != 1 || !bytes || std::string(bytes, size) != expected) {
    Fail(kStampWriteFailed, std::wstring(L"the stamped copy does not read back its ") + name);
  }
}

// Deletes the half-made copy unless it was put in place.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::wstring path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    // Any Fail before Keep leaves the half-made copy to be deleted here.
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::wstring& path() const { return path_; }
  // Called only after the rename; from then on the destructor does nothing.
  void Keep() { path_.clear(); }

 private:
  std::wstring path_;
};

void WriteStampedCopy(const StampCommand& command, const Stub& stub, const CheckedManifest& product,
                      const CheckedManifest* languages, std::wstring& out) {
  // Beside OUT, so the last step is a rename within one folder.
  const std::wstring output = FullPath(command.output);
  // When the path has no separator, the current folder "." is used.
  const size_t slash = output.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? L"." : output.substr(0, slash);
  wchar_t temp[MAX_PATH] = {};
  // With 0 as the unique value, GetTempFileNameW both picks a unique "dss" name in `folder` and
  // creates that empty file. CopyFileW below may overwrite it because its fail-if-exists flag is
  // FALSE.
  if (!::GetTempFileNameW(folder.c_str(), L"dss", 0, temp)) {
    Fail(kStampWriteFailed, L"cannot create a file in " + folder + L": " + OsError(::GetLastError()));
  }
  TemporaryFile copy(temp);
  // Resetting the attributes clears attributes such as read-only that CopyFileW carries over from
  // the input, so the copy can be updated and renamed.
  if (!::CopyFileW(command.input.c_str(), copy.path().c_str(), FALSE) ||
      !::SetFileAttributesW(copy.path().c_str(), FILE_ATTRIBUTE_NORMAL)) {
    Fail(kStampWriteFailed, L"cannot copy " + command.input + L": " + OsError(::GetLastError()));
  }
  // FALSE keeps every existing resource; only the two manifests are replaced.
  ScopedResourceUpdate update(::BeginUpdateResourceW(copy.path().c_str(), FALSE));
  if (!update) Fail(kStampWriteFailed, L"cannot update the resources of the copy: " + OsError(::GetLastError()));
  // front() is always present, because InspectStub refuses a stub without product languages. The
  // language manifest keeps its own first language, or takes this one when the stub had none.
  const WORD language = stub.productLanguages.front();
  ReplaceResource(update.get(), kProductResource, stub.productLanguages, language, product.resource);
  if (languages) {
    ReplaceResource(update.get(), kLanguageResource, stub.languageLanguages,
                    stub.languageLanguages.empty() ? language : stub.languageLanguages.front(), languages->resource);
  }
  // release() hands the handle to this commit, so the scoped discard never runs on a handle that
  // has already been ended.
  if (!::EndUpdateResourceW(update.release(), FALSE)) {
    Fail(kStampWriteFailed, L"cannot write the resources of the copy: " + OsError(::GetLastError()));
  }
  // This runs after the commit, because the resource-update functions rewrite the file and move
  // the table. It only applies when the stub had a table.
  if (!stub.symbols.empty() && !RepointSymbolTable(copy.path(), stub.symbols)) {
    out += L"note: the stamped copy goes without the stub's debugging symbol table\n";
  }

  {
    // The module is freed at the end of this block, before the rename.
    const Basalt::ScopedModule module = OpenAsData(copy.path());
    if (!module) Fail(kStampWriteFailed, L"the stamped copy does not open: " + OsError(::GetLastError()));
    VerifyResource(module.get(), kProductResource, product.resource);
    if (languages) VerifyResource(module.get(), kLanguageResource, languages->resource);
  }
  // The rename stays within one folder. REPLACE_EXISTING overwrites an earlier stamped output, and
  // WRITE_THROUGH returns only once the move is flushed.
  if (!::MoveFileExW(copy.path().c_str(), output.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Fail(kStampWriteFailed, L"cannot replace " + output + L": " + OsError(::GetLastError()));
  }
  copy.Keep();
}

// --- Pins -------------------------------------------------------------------

std::wstring Hex32(int32_t code) { return Basalt::FormatW(L"0x%08lX", static_cast<unsigned long>(code)); }

// What the files to pin say about themselves, and the further signers.
TrustPins GatherPins(const StampCommand& command, std::wstring& out) {
  TrustPins pins;
  // Keeps the first signer seen with each thumbprint, in order of appearance. An installer and
  // handler signed alike therefore give one signer.
  const auto addSigner = [&pins](const SignerIdentity& signer) {
    for (const SignerIdentity& known : pins.signers) {
      if (known.thumbprint == signer.thumbprint) return;
    }
    pins.signers.push_back(signer);
  };
  std::vector<std::wstring> untrusted;  // files pinned whose own signature names no signer
  // The hash, size and signature result all come through one HeldFile.
  const auto pinFile = [&](const std::wstring& path, std::optional<FilePin>& slot) {
    const HeldFile held(path);
    if (!held.IsOpen()) Fail(kStampBadInput, L"cannot open " + path + L": " + OsError(held.OpenError()));
    const FileFacts facts = ReadFileFacts(held);
    if (facts.sha256.empty()) Fail(kStampBadInput, L"cannot read " + path);
    slot = FilePin{facts.sha256, facts.size};
    // A file without a trusted signature is still pinned by its hash and size. It is only listed
    // so the vendor must name a signer with --publisher.
    if (facts.signatureResult == 0 && facts.signer && !facts.signer->subject.empty()) {
      addSigner(*facts.signer);
    } else {
      untrusted.push_back(path + L" carries no signature this machine trusts (" + Hex32(facts.signatureResult) + L")");
    }
  };
  // The installer goes before the handler, and both before the publishers, which fixes the order
  // of the signer list. For example, an installer plus a renewal certificate gives {installer's
  // signer, renewal}.
  if (!command.installer.empty()) pinFile(command.installer, pins.installer);
  if (!command.installHandler.empty()) pinFile(command.installHandler, pins.installHandler);
  for (const std::wstring& path : command.publishers) {
    const std::string bytes = ReadSmallFile(path, L"a certificate or signed program");
    std::optional<SignerIdentity> signer;
    // A file starting with "MZ" is taken for a program; anything else, including an empty file, is
    // parsed as a certificate.
    if (bytes.compare(0, 2, "MZ") == 0) {
      const HeldFile held(path);
      const FileFacts facts = ReadFileFacts(held);
      // Unlike a pinned file, a publisher program has no fallback: without a trusted signature it
      // names no signer at all.
      if (facts.signatureResult != 0 || !facts.signer) {
        Fail(kStampBadInput, path + L" carries no signature this machine trusts (" + Hex32(facts.signatureResult) +
                                 L"): give its signer's certificate file instead");
      }
      signer = facts.signer;
    } else {
      signer = SignerOfCertificate(bytes);
      if (!signer) Fail(kStampBadInput, path + L" is neither a certificate (DER or PEM) nor a signed program");
    }
    addSigner(*signer);
  }
  // Untrusted pinned files are allowed only when at least one --publisher is given. Otherwise the
  // first one fails the command.
  if (!untrusted.empty()) {
    if (command.publishers.empty()) {
      Fail(kStampBadInput, untrusted.front() + L": sign it first, or name its signer with --publisher");
    }
    for (const std::wstring& file : untrusted) {
      out += L"note: " + file + L"; the stub starts it only with an intact signature by a pinned signer\n";
    }
  }
  return pins;
}

// The product manifest with `pins` stamped in, checked as the stub will read
// it: it must read back exactly these pins.
CheckedManifest StampPins(const std::string& manifest, const TrustPins& pins, const ProductCheckOptions& options) {
  std::string stamped;
  std::wstring error;
  // A manifest that PutTrustElement will not take ends with kStampRefused.
  if (!PutTrustElement(manifest, pins, stamped, error)) Fail(kStampRefused, error);
  CheckedManifest product = CheckProductManifest(stamped, options);
  const TrustPins& read = product.trust.pins;
  // Any pin not asked for is taken from what was read, so only the requested file pins and the
  // whole signer list are compared. A broken trust element or any manifest problem also fails.
  const bool same = !product.trust.broken && product.problems.empty() &&
                    SamePins(TrustPins{pins.installer ? pins.installer : read.installer,
                                       pins.installHandler ? pins.installHandler : read.installHandler, pins.signers},
                             read);
  if (!same) Fail(kStampWriteFailed, L"the manifest with the pins does not read back the pins written");
  return product;
}

int Run(const std::vector<std::wstring>& args, std::wstring& out, std::wstring& err) {
  StampCommand command;
  std::wstring error;
  // A usage error prints the reason followed by the usage text.
  if (!ParseStampCommand(args, command, error)) {
    err += L"DSStamp: " + error + L"\n\n" + kStampUsageText;
    return kStampUsage;
  }
  if (command.help) {
    out += kStampUsageText;
    return kStampDone;
  }

  ProductCheckOptions options;
  options.allowFailCondition = command.allowFailCondition;
  // The raw text is kept because StampPins rewrites the text rather than the checked result.
  const std::string productText = ReadSmallFile(command.productManifest, L"a manifest");
  CheckedManifest product = CheckProductManifest(productText, options);
  const bool withLanguages = !command.languageManifest.empty();
  const CheckedManifest languages =
      withLanguages ? CheckLanguageManifest(ReadSmallFile(command.languageManifest, L"a manifest")) : CheckedManifest();
  const bool refusedProduct = Report(command.productManifest, product, err);
  // The && means a language manifest is reported only when one was given. The empty
  // CheckedManifest is never reported.
  const bool refusedLanguages = withLanguages && Report(command.languageManifest, languages, err);
  if (refusedProduct || refusedLanguages) {
    err += L"DSStamp: nothing written\n";
    return kStampRefused;
  }
  const std::wstring what = L"\"" + product.productName + L"\" " + product.revision;
  // A check-only run never opens the stub or writes anything.
  if (command.checkOnly) {
    out += command.productManifest + L": " + what + L": fine\n";
    if (product.trust.pins.Any()) out += L"It pins:\n" + DescribePins(product.trust.pins);
    if (withLanguages) out += command.languageManifest + L": fine\n";
    return kStampDone;
  }

  // Checked before anything is read from the stub. The output is replaced by a rename, which would
  // otherwise replace the input itself.
  if (IsSameFile(command.input, command.output)) {
    Fail(kStampBadInput, L"OUT.exe must be another file than IN.exe (" + command.input + L")");
  }
  const Stub stub = InspectStub(command.input);
  // The stub is inspected first, so a wrong stub fails before any file is hashed. With pins,
  // `product` becomes the re-checked pinned manifest that is written below.
  if (command.Pins()) product = StampPins(productText, GatherPins(command, out), options);
  WriteStampedCopy(command, stub, product, withLanguages ? &languages : nullptr, out);
  out += L"Stamped " + command.output + L": " + what +
         (withLanguages ? L", with the languages of " + command.languageManifest : std::wstring()) + L"\n";
  // The pins are printed after writing, together with the reminder to sign, because signing must
  // follow stamping.
  if (product.trust.pins.Any()) {
    out += L"Pinned:\n" + DescribePins(product.trust.pins) +
           L"Sign " + command.output + L" now: its signature covers the pins.\n";
  }
  return kStampDone;
}

}  // namespace

// A StampFailure returns its own code. A foundation exception or a std::exception is printed with
// the same "DSStamp: " prefix and ends with kStampWriteFailed.
int RunStamp(const std::vector<std::wstring>& args, std::wstring& out, std::wstring& err) {
  try {
    return Run(args, out, err);
  } catch (const StampFailure& failure) {
    err += L"DSStamp: " + failure.text + L"\n";
    return failure.code;
  } catch (const Basalt::BaseException& e) {
    err += L"DSStamp: " + e.GetMessage() + L"\n";
  } catch (const std::exception& e) {
    err += L"DSStamp: " + Basalt::Utf8ToWide(e.what()) + L"\n";
  }
  return kStampWriteFailed;
}
