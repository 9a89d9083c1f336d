// The engine-wide proxy: set from the user's proxy setting and the network
// error dialog, copied by each download job just before it makes its client.
#pragma once
#include <string>

#include "foundation/rwlock.h"

// Shared between threads: the window thread writes it, HTTP pool workers read it.
class ProxySettings {
 public:
  // One job's copy, handed to the request operations.
  struct Data {
    bool useProxy = false;
    std::wstring address;
    std::wstring port;
    std::wstring user;
    std::wstring password;

    // "address:port", the form the session is opened with.
    std::wstring ProxyString() const { return address + L":" + port; }
  };

  // The process-wide record.
  static ProxySettings& Global();

  // Replaces all five fields in one step.
  void Set(const Data& data);
  // The flag, and the strings only when the flag is set (empty otherwise),
  // so a job started after a change sees the change and no earlier one does.
  Data Copy() const;

 private:
  mutable Basalt::RWLock lock_;  // guards data_
  Data data_;
};
