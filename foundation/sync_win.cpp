/*
 * Builds the security pieces behind named mutexes and wraps Win32 mutexes. EveryoneDacl allocates
 * the Everyone SID and an ACL on the process heap, and SecurityObject places that ACL in a
 * descriptor and SECURITY_ATTRIBUTES; one process-wide instance goes to CreateMutexW. Mutex opens
 * a named mutex if it exists, otherwise creates it and keeps the creating handle for the life of
 * the process. SetFileGroupPermissions stands apart and replaces a file's DACL with a single
 * grant.
 */
#include "foundation/sync_win.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "foundation/trace.h"

namespace Basalt {

EveryoneDacl::~EveryoneDacl() {
  if (everyone_) ::FreeSid(everyone_);
  if (acl_) ::HeapFree(::GetProcessHeap(), 0, acl_);
}

bool EveryoneDacl::Build() {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone_) ||
      !::IsValidSid(everyone_)) {
    lastError_ = ::GetLastError();
    return false;
  }
  // The size covers the ACL header and two ACEs that each carry a copy of the SID, and
  // HEAP_ZERO_MEMORY zeroes the block first.
  const DWORD size = 2 * ::GetLengthSid(everyone_) + 24 + 2 * sizeof(ACCESS_ALLOWED_ACE);
  acl_ = static_cast<PACL>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  // The deny ACE is added before the allow ACE because access checks take the first matching deny,
  // so WRITE_DAC and WRITE_OWNER stay refused despite GENERIC_ALL.
  if (!acl_ || !::InitializeAcl(acl_, size, ACL_REVISION) ||
      !::AddAccessDeniedAce(acl_, ACL_REVISION, WRITE_DAC | WRITE_OWNER, everyone_) ||
      !::AddAccessAllowedAce(acl_, ACL_REVISION, GENERIC_ALL, everyone_)) {
    lastError_ = ::GetLastError();
    return false;
  }
  return true;
}

SecurityObject::SecurityObject() {
  // A failure at any step is only traced; attributes_ is filled in below either way.
  if (!dacl_.Build()) {
    DebugTrace("Kernel Object: Dacl create error - %d\n", static_cast<int>(dacl_.lastError()));
  } else if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION)) {
    DebugTrace("Kernel Object: Failed to Initialize security descriptor error - %d\n",
               static_cast<int>(::GetLastError()));
  } else if (!::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl_.acl(), FALSE)) {
    DebugTrace("Kernel Object: Failed to SetSecurityDescriptorDacl error - %d\n", static_cast<int>(::GetLastError()));
  }
  attributes_.nLength = sizeof(attributes_);
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

SecurityObject* GlobalSecurityObject() {
  // Created once and kept for the process: named mutexes are created with it.
  static SecurityObject* object = new SecurityObject();
  return object;
}

namespace {

// Creating handles of the named mutexes this process made. They are kept
// open (never closed) so each mutex lives as long as this process.
std::vector<HANDLE>& CreatedMutexHandles() {
  static std::vector<HANDLE>* handles = new std::vector<HANDLE>();
  return *handles;
}

}  // namespace

Mutex::Mutex(const char* name) {
  const char* state = "Created";
  const bool named = name && *name;
  SecurityObject* security = GlobalSecurityObject();
  if (security && named) {
    // Each byte of the name becomes one wchar_t with the same value.
    const std::wstring wide(name, name + strlen(name));
    HANDLE existing = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, wide.c_str());
    if (existing) {
      handle_.reset(existing);
      lastError_ = ERROR_ALREADY_EXISTS;
      state = "Opened";
    } else {
      const DWORD error = ::GetLastError();
      // ERROR_FILE_NOT_FOUND is the ordinary answer for a name no one has created yet, so only
      // other errors are traced.
      if (error != ERROR_FILE_NOT_FOUND) {
        DebugTrace("Open Mutex %s Failed with error %d. This is OK we will create it\n", name,
                   static_cast<int>(error));
      }
      HANDLE created = ::CreateMutexW(security->attributes(), FALSE, wide.c_str());
      if (created) {
        lastError_ = ::GetLastError();  // a race with another process may still report 183
        // The creating handle goes into the kept list and handle_ gets a duplicate, so destroying
        // this Mutex closes only the duplicate and the mutex itself survives.
        CreatedMutexHandles().push_back(created);
        HANDLE duplicate = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), created, ::GetCurrentProcess(), &duplicate, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        handle_.reset(duplicate);
      }
    }
  } else {
    // Without a name, or without a security object, the mutex is created unnamed with default
    // security.
    handle_.reset(::CreateMutexW(nullptr, FALSE, nullptr));
  }
  if (handle_) {
    if (named) name_ = name;
    DebugTrace("Mutex: %s %s Mutex\n", state, named ? name : "empty");
  } else {
    lastError_ = ::GetLastError();
    if (lastError_ != 0) {
      DebugTrace("Mutex: Create %s Mutex Error- %d\n", named ? name : "empty", static_cast<int>(lastError_));
    }
  }
}

bool Mutex::lock(uint32_t timeoutMs) {
  // Any result other than WAIT_OBJECT_0, including WAIT_TIMEOUT and WAIT_ABANDONED, counts as not
  // acquired.
  const DWORD result = handle_ ? ::WaitForSingleObject(handle_.get(), timeoutMs) : WAIT_FAILED;
  if (result != WAIT_OBJECT_0) {
    if (!name_.empty()) DebugTrace("Mutex Lock Timeout or Fail %s\n", name_.c_str());
    return false;
  }
  if (!name_.empty()) DebugTrace("Locked Mutex %s\n", name_.c_str());
  return true;
}

void Mutex::unlock() {
  if (!handle_) return;
  if (!name_.empty()) DebugTrace("Unlocked Mutex %s\n", name_.c_str());
  ::ReleaseMutex(handle_.get());
}

bool SetFileGroupPermissions(const std::wstring& path, const std::wstring& group, DWORD accessMask) {
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = accessMask;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  PSID sid = nullptr;
  // group is tried as a SID string first; if that fails it is passed on as an account name and the
  // conversion error is cleared.
  if (::ConvertStringSidToSidW(group.c_str(), &sid)) {
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  } else {
    ::SetLastError(0);
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.ptstrName = const_cast<LPWSTR>(group.c_str());
  }
  ScopedLocalMem sidOwner(sid);
  PACL acl = nullptr;
  // With no existing ACL passed, SetEntriesInAclW builds a new ACL holding only this entry, which
  // then replaces the file's whole DACL.
  DWORD result = ::SetEntriesInAclW(1, &access, nullptr, &acl);
  ScopedLocalMem aclOwner(acl);
  if (result == ERROR_SUCCESS) {
    result = ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, acl, nullptr);
  }
  if (result != ERROR_SUCCESS) {
    Trace(TRACE_ERROR, L"Failed to set %s group Security Permissions for File %s", group.c_str(), path.c_str());
    return false;
  }
  Trace(TRACE_DEBUG, L"Set %s group Security Permissions for File %s", group.c_str(), path.c_str());
  return true;
}

}  // namespace Basalt
