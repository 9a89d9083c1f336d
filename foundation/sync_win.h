// Kernel-object locks and the security objects behind named mutexes.
#pragma once
#include <string>

#include "foundation/handle.h"
#include "foundation/sync.h"

namespace Basalt {

// A Win32 critical section: re-entrant for its holder; the timeout is ignored.
class CriticalSection : public Synchronisable {
 public:
  CriticalSection() { ::InitializeCriticalSection(&section_); }
  ~CriticalSection() override { ::DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  bool lock(uint32_t) override {
    ::EnterCriticalSection(&section_);
    return true;
  }
  void unlock() override { ::LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // The object was opened rather than created (ERROR_ALREADY_EXISTS).
  bool AlreadyExisted() const { return lastError_ == ERROR_ALREADY_EXISTS; }
  HANDLE handle() const { return handle_.get(); }

 protected:
  DWORD lastError_ = 0;
  ScopedHandle handle_;
};

// An access control list that lets Everyone use an object but denies
// WRITE_DAC and WRITE_OWNER, so no user can take it over.
class EveryoneDacl {
 public:
  EveryoneDacl() = default;
  virtual ~EveryoneDacl();
  EveryoneDacl(const EveryoneDacl&) = delete;
  EveryoneDacl& operator=(const EveryoneDacl&) = delete;

  bool Build();
  PACL acl() const { return acl_; }
  DWORD lastError() const { return lastError_; }

 private:
  PSID everyone_ = nullptr;
  PACL acl_ = nullptr;  // on the process heap
  DWORD lastError_ = 0;
};

class SecurityObject {
 public:
  SecurityObject();
  virtual ~SecurityObject() = default;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  EveryoneDacl dacl_;
};

// The process-wide security object for named mutexes.
SecurityObject* GlobalSecurityObject();

// A Win32 mutex, optionally named and shared between processes. A named mutex
// that this process creates lives until the process exits, even after its
// Mutex object is gone, so a second process sees it as "Opened".
class Mutex : public Synchronisable, public KernelObject {
 public:
  explicit Mutex(const char* name = nullptr);
  ~Mutex() override = default;

  bool lock(uint32_t timeoutMs) override;
  void unlock() override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Grants `group` (a SID string such as "S-1-5-11", or an account name) the
// access mask on one file, replacing its DACL.
bool SetFileGroupPermissions(const std::wstring& path, const std::wstring& group, DWORD accessMask);

constexpr const wchar_t* kAuthenticatedUsers = L"S-1-5-11";
constexpr DWORD kFileAllAccess = 0x1F01FF;

}  // namespace Basalt
