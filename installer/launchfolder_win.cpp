/*
 * The Windows side of the launch folder. It makes the per-user base folder and one fresh run
 * folder per LaunchFolder, and copies files in without following links. RunFolder does the setup
 * once, in order: find the base path, make or accept the base folder, remove other processes' run
 * folders, then create a new run folder. CopyIn calls RunFolder and copies into the result. Folder
 * security is read through handles that do not follow reparse points, and Describe turns it into
 * FolderSecurity for the pure judges. Failures are logged and come back as an empty path or false.
 */
#include "installer/launchfolder_win.h"

#include "foundation/win.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <atomic>
#include <vector>

#include "foundation/format.h"
#include "foundation/handle.h"
#include "foundation/productpaths.h"
#include "foundation/trace.h"

namespace {

// The copy buffer's size; a file is copied in 64 KiB pieces.
constexpr DWORD kCopyBytes = 64 * 1024;
// Attempts at a fresh run folder name before giving up.
constexpr uint32_t kNameAttempts = 16;

// Process-wide and pre-incremented, so the first serial is 1. Two LaunchFolders in one process
// that read the same time stamp still get different names.
std::atomic<uint32_t> g_serial{0};

// Returns an empty string for a null or invalid SID, or when conversion fails. The wstring is
// built from `text` before `owner` frees it at scope end.
std::wstring SidText(PSID sid) {
  if (!sid || !::IsValidSid(sid)) return std::wstring();
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::wstring();
  const Basalt::ScopedLocalMem owner(text);
  return text;
}

// The folder itself, never what a link there points at.
Basalt::ScopedFileHandle OpenFolderNoFollow(const std::wstring& path, DWORD access) {
  // The share flags do not block other openers. BACKUP_SEMANTICS is needed to open a directory at
  // all, and OPEN_REPARSE_POINT opens a link itself rather than its target.
  return Basalt::ScopedFileHandle(::CreateFileW(path.c_str(), access,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                                nullptr));
}

// Whether the name itself is a link. Asked besides the handle: Wine's
// handles show the target's attributes, its name lookups the link's.
bool NameIsLink(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A name whose attributes cannot be read counts as a link, so a vanished or unreadable path is
  // refused, not trusted.
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// All three checks must pass: the handle shows a directory, the handle shows no reparse point, and
// the name itself is not a link.
bool IsRealFolder(HANDLE folder, const std::wstring& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(folder, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && !NameIsLink(path);
}

// The security the launch folder gets: owned by the user, a protected list
// (nothing from the parent) with full control for the user, SYSTEM and
// Administrators, passed on to every file and subfolder.
std::wstring LaunchFolderSddl(const std::wstring& userSid) {
  // O: sets the owner, and D:P marks the list protected. Each (A;OICI;FA;;;x) entry allows full
  // file access to x and is inherited by files and subfolders; SY and BA are SYSTEM and
  // Administrators.
  return L"O:" + userSid + L"D:P(A;OICI;FA;;;" + userSid + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

// The descriptor made from LaunchFolderSddl, owned by a LocalFree holder.
PSECURITY_DESCRIPTOR MakeLaunchFolderDescriptor(const std::wstring& userSid, Basalt::ScopedLocalMem& owner) {
  // Returns null when the SDDL does not parse, for example with a malformed SID. On success,
  // `owner` must outlive every use of the result.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(LaunchFolderSddl(userSid).c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
    return nullptr;
  }
  owner.reset(descriptor);
  return descriptor;
}

// The owner, protection and entries of `descriptor`, read through the
// system's own accessors.
FolderSecurity Describe(PSECURITY_DESCRIPTOR descriptor) {
  // For a null descriptor or a failed accessor, `read` stays false, which both judges refuse.
  FolderSecurity security;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  PSID ownerSid = nullptr;
  BOOL defaulted = FALSE;
  BOOL present = FALSE;
  PACL dacl = nullptr;
  if (!descriptor || !::GetSecurityDescriptorControl(descriptor, &control, &revision) ||
      !::GetSecurityDescriptorOwner(descriptor, &ownerSid, &defaulted) ||
      !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    return security;
  }
  security.read = true;
  security.ownerSid = SidText(ownerSid);
  security.isProtected = (control & SE_DACL_PROTECTED) != 0;
  // A present flag with a null list means no list at all; both judges refuse that.
  security.daclPresent = present && dacl != nullptr;
  if (!security.daclPresent) return security;
  // Each entry becomes one AceFacts, in list order.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) {
      // A list that cannot be read entry by entry is reported as unreadable as a whole, not as a
      // shorter list.
      security.read = false;
      return security;
    }
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AceFacts ace;
    ace.type = header->AceType;
    ace.flags = header->AceFlags;
    // The allowed and denied entries share one layout; others name no SID here.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      ace.mask = entry->Mask;
      // SidStart is where the SID begins inside the entry, so its address is the SID.
      ace.sid = SidText(const_cast<DWORD*>(&entry->SidStart));
    }
    security.aces.push_back(ace);
  }
  return security;
}

// True only for "." and "..", the entries a folder listing returns for itself and its parent.
bool IsDots(const wchar_t* name) { return name[0] == L'.' && (!name[1] || (name[1] == L'.' && !name[2])); }

// Removes `folder` and what it holds; a link inside is removed itself, never
// followed. False when anything stays (in use).
bool RemoveTree(const std::wstring& folder) {
  // Inner failures are not checked one by one. Anything left makes the final RemoveDirectoryW
  // fail, and that is what the result reports.
  WIN32_FIND_DATAW found{};
  {
    // Scoped so the search handle is closed before the folder itself is removed.
    Basalt::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (find) {
      do {
        if (IsDots(found.cFileName)) continue;
        const std::wstring path = folder + L"\\" + found.cFileName;
        const DWORD attributes = found.dwFileAttributes;
        // A read-only file would refuse deletion, so its attributes are reset first.
        if (attributes & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // Only real subfolders are entered. A directory link is removed as a name, so the tree it
        // points at is left alone.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
          RemoveTree(path);
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
          ::RemoveDirectoryW(path.c_str());
        } else {
          ::DeleteFileW(path.c_str());
        }
      } while (::FindNextFileW(find.get(), &found));
    }
  }
  return ::RemoveDirectoryW(folder.c_str()) != 0;
}

// CSIDL_FLAG_CREATE makes the folder if it is missing. Returns an empty string on failure.
std::wstring LocalAppDataFolder() {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path))) {
    return std::wstring();
  }
  return path;
}

// An existing folder also counts as success; whether it can be used is judged later.
bool MakeFolder(const std::wstring& path) {
  return ::CreateDirectoryW(path.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

// Strips every trailing backslash, so "C:\\x\\Launch\\" becomes "C:\\x\\Launch", the form
// CreateDirectoryW and RemoveTree's "\\" joins expect.
std::wstring WithoutBackslash(std::wstring path) {
  while (!path.empty() && path.back() == L'\\') path.pop_back();
  return path;
}

}  // namespace

// Returns an empty string on any failure. Callers treat an empty SID as refusal.
std::wstring CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::wstring();
  const Basalt::ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The first query only reports the size needed; a size of zero means it failed outright.
  if (size == 0) return std::wstring();
  std::vector<uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::wstring();
  return SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

// The folder is opened without following links, so a link's own security is judged rather than its
// target's. Any failure yields a default with `read` false.
FolderSecurity ReadFolderSecurity(const std::wstring& path) {
  const Basalt::ScopedFileHandle folder = OpenFolderNoFollow(path, READ_CONTROL);
  if (!folder) return FolderSecurity();
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                        nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return FolderSecurity();
  }
  // GetSecurityInfo allocates the descriptor; it is freed once Describe has copied everything into
  // strings.
  const Basalt::ScopedLocalMem owner(descriptor);
  return Describe(descriptor);
}

// The stub's own descriptor for `userSid`, in the same read-back form as ReadFolderSecurity, so
// both can be judged alike. A descriptor that cannot be built gives `read` false.
FolderSecurity LaunchFolderSecurityFor(const std::wstring& userSid) {
  Basalt::ScopedLocalMem owner;
  return Describe(MakeLaunchFolderDescriptor(userSid, owner));
}

namespace {

// Makes `folder` with the launch folder's security, or (unless `mustBeNew`)
// takes the one there; true when it is a real folder that lets no one else in.
bool MakePrivateFolder(const std::wstring& folder, bool mustBeNew) {
  // With no user SID there is no descriptor, so nothing is made.
  const std::wstring user = CurrentUserSid();
  Basalt::ScopedLocalMem owner;
  PSECURITY_DESCRIPTOR descriptor = user.empty() ? nullptr : MakeLaunchFolderDescriptor(user, owner);
  if (!descriptor) {
    Trace(TRACE_ERROR, L"MakePrivateFolder() %s - no access list for the user (%lu)", folder.c_str(),
          static_cast<unsigned long>(::GetLastError()));
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
  const bool made = ::CreateDirectoryW(folder.c_str(), &attributes) != 0;
  // A run folder must be created by this call; an existing folder of that name is never taken
  // over.
  if (mustBeNew && !made) return false;
  const Basalt::ScopedFileHandle handle = OpenFolderNoFollow(folder, READ_CONTROL);
  // Checked after the create, so a link planted under the name is refused whether or not the
  // create succeeded.
  if (!handle || !IsRealFolder(handle.get(), folder)) {
    Trace(TRACE_ERROR, L"MakePrivateFolder() %s - not a folder of its own (a link?) - not used", folder.c_str());
    return false;
  }
  // Set once more: some systems (Wine) drop the list given at creation. The
  // descriptor carries its protection in its control bits.
  if (made && !::SetFileSecurityW(folder.c_str(), DACL_SECURITY_INFORMATION, descriptor)) {
    // Only logged; the read-back check below still decides.
    Trace(TRACE_ERROR, L"MakePrivateFolder() %s - cannot set its access list (%lu)", folder.c_str(),
          static_cast<unsigned long>(::GetLastError()));
  }
  // Uses the looser judge, because a system may keep less than it was given. An existing folder
  // that was never set by this call is judged only here.
  if (!IsPrivateFolderSecurity(ReadFolderSecurity(folder), user)) {
    Trace(TRACE_ERROR, L"MakePrivateFolder() %s - others may reach it - not used", folder.c_str());
    return false;
  }
  return true;
}

}  // namespace

// The base folder may already exist from an earlier run; it is accepted if it passes the checks.
bool PrepareLaunchFolder(const std::wstring& path) { return MakePrivateFolder(WithoutBackslash(path), false); }

// The source must be a plain file, refused if it is a link or directory by handle or by name. The
// target must not already exist (CREATE_NEW), so nothing there is overwritten. A partly written
// target is deleted; an existing target that blocked the create is left alone.
bool CopyRefusingReparsePoints(const std::wstring& source, const std::wstring& target) {
  const Basalt::ScopedFileHandle in(::CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                  OPEN_EXISTING,
                                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in) {
    Trace(TRACE_ERROR, L"CopyRefusingReparsePoints() %s - cannot open it (%lu)", source.c_str(),
          static_cast<unsigned long>(::GetLastError()));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(in.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) || NameIsLink(source)) {
    Trace(TRACE_ERROR, L"CopyRefusingReparsePoints() %s - not a plain file (0x%lx) - refused", source.c_str(),
          static_cast<unsigned long>(info.dwFileAttributes));
    return false;
  }
  bool copied = false;
  {
    // Share mode 0: no one else can open the copy while it is being written.
    const Basalt::ScopedFileHandle out(
        ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) {
      Trace(TRACE_ERROR, L"CopyRefusingReparsePoints() %s - cannot create it (%lu)", target.c_str(),
            static_cast<unsigned long>(::GetLastError()));
      return false;
    }
    std::vector<uint8_t> buffer(kCopyBytes);
    for (;;) {
      DWORD read = 0;
      // A read of zero bytes is the end of the file and the only way `copied` becomes true. A
      // failed read or a short write leaves it false.
      if (!::ReadFile(in.get(), buffer.data(), kCopyBytes, &read, nullptr)) break;
      if (read == 0) {
        copied = true;
        break;
      }
      DWORD written = 0;
      if (!::WriteFile(out.get(), buffer.data(), read, &written, nullptr) || written != read) break;
    }
  }
  if (!copied) {
    Trace(TRACE_ERROR, L"CopyRefusingReparsePoints() %s to %s - failed (%lu)", source.c_str(), target.c_str(),
          static_cast<unsigned long>(::GetLastError()));
    ::DeleteFileW(target.c_str());
  }
  return copied;
}

// Removes run folders that belong to other processes, whether ended or still running. An "in use"
// folder is kept and logged.
void RemoveOldRunFolders(const std::wstring& base) {
  const std::wstring folder = WithoutBackslash(base);
  // pid 0x1a2b gives "run-00001a2b-", 13 characters. Folders of this process, including those of
  // other LaunchFolders, are skipped. A folder from an ended process that had the same id is kept
  // too.
  const std::wstring ours = RunFolderName(::GetCurrentProcessId(), 0, 0).substr(0, 13);  // "run-<pid>-"
  WIN32_FIND_DATAW found{};
  Basalt::ScopedFindHandle find(::FindFirstFileW((folder + L"\\*").c_str(), &found));
  if (!find) return;
  do {
    const std::wstring name = found.cFileName;
    // Only directories whose names RunFolderName could have made are touched.
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !IsRunFolderName(name)) continue;
    if (name.compare(0, ours.size(), ours) == 0) continue;
    const std::wstring path = folder + L"\\" + name;
    // A run-folder name that is a link has only the link removed.
    const bool removed = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ::RemoveDirectoryW(path.c_str()) != 0
                                                                                 : RemoveTree(path);
    Trace(removed ? TRACE_DEBUG : TRACE_WARN, L"RemoveOldRunFolders() %s - %s", path.c_str(),
          removed ? L"removed" : L"still in use, kept");
  } while (::FindNextFileW(find.get(), &found));
}

LaunchFolder::LaunchFolder(std::wstring base) : base_(std::move(base)) {}

// Prepared once: after the first call, even a failed one, the same run_ is returned, and an empty
// path means no folder.
const std::wstring& LaunchFolder::RunFolder() {
  if (prepared_) return run_;
  prepared_ = true;
  // An empty base means the default under local application data. A base passed in is used as
  // given.
  if (base_.empty()) {
    const std::wstring local = LocalAppDataFolder();
    if (local.empty()) {
      Trace(TRACE_ERROR, L"LaunchFolder - the local application data folder is unknown");
      return run_;
    }
    base_ = LaunchFolderIn(local);
    // The maker's folders above it are the user's own, inherited from the profile.
    MakeFolder(WithoutBackslash(Basalt::CompanyFolderIn(local)));
    // These two parents are made plainly; only the Launch folder below them gets the private list.
    MakeFolder(WithoutBackslash(Basalt::CompanyFolderIn(local) + L"DownloadStub"));
  }
  // WithBackslash makes the base end in a backslash, for the name joins below.
  base_ = Basalt::WithBackslash(base_);
  // If the base cannot be made private, no run folder is made.
  if (!PrepareLaunchFolder(base_)) return run_;
  RemoveOldRunFolders(base_);
  // Each attempt takes a new stamp and serial. After kNameAttempts refusals, run_ stays empty.
  for (uint32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100-nanosecond ticks in two 32-bit halves, joined here into one 64-bit
    // value.
    const uint64_t stamp = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    const std::wstring candidate = base_ + RunFolderName(::GetCurrentProcessId(), stamp, ++g_serial);
    // Made here and now, so no one else made it.
    if (MakePrivateFolder(candidate, true)) {
      // run_ ends in a backslash, so CopyIn can append a file name directly.
      run_ = candidate + L"\\";
      Trace(TRACE_DEBUG, L"LaunchFolder - this run's folder is %s", run_.c_str());
      return run_;
    }
  }
  // The last error is from the final attempt.
  Trace(TRACE_ERROR, L"LaunchFolder - no run folder can be made in %s (%lu)", base_.c_str(),
        static_cast<unsigned long>(::GetLastError()));
  return run_;
}

// Returns an empty string if there is no run folder or the copy fails.
std::wstring LaunchFolder::CopyIn(const std::wstring& source) {
  const std::wstring& folder = RunFolder();
  if (folder.empty()) return std::wstring();
  const size_t slash = source.find_last_of(L"\\/");
  const std::wstring copy = folder + (slash == std::wstring::npos ? source : source.substr(slash + 1));
  return CopyRefusingReparsePoints(source, copy) ? copy : std::wstring();
}
