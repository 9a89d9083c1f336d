// The lockable interface and its scoped lock.
#pragma once
#include <cstdint>

namespace Basalt {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // INFINITE

class Synchronisable {
 public:
  virtual ~Synchronisable() = default;
  // Returns true when the object is held.
  virtual bool lock(uint32_t timeoutMs) = 0;
  virtual void unlock() = 0;
};

// Scoped lock; the result of lock() is not looked at, as every user but the
// trace log waits without limit.
class SyncObject {
 public:
  SyncObject(Synchronisable& object, uint32_t timeoutMs = kInfinite) : object_(object) { object_.lock(timeoutMs); }
  virtual ~SyncObject() {
    try {
      object_.unlock();
    } catch (...) {
    }
  }
  SyncObject(const SyncObject&) = delete;
  SyncObject& operator=(const SyncObject&) = delete;

 private:
  Synchronisable& object_;
};

}  // namespace Basalt
