#include "httpclient/proxysettings.h"

ProxySettings& ProxySettings::Global() {
  // Never destroyed: pool workers may still copy it while statics go away.
  static ProxySettings* settings = new ProxySettings();
  return *settings;
}

void ProxySettings::Set(const Data& data) {
  Data copy = data;  // built outside the lock; the swap under it is all-or-nothing
  Basalt::ExclusiveGuard guard(lock_);
  data_ = std::move(copy);
}

ProxySettings::Data ProxySettings::Copy() const {
  Data out;
  Basalt::SharedGuard guard(lock_);
  out.useProxy = data_.useProxy;
  if (out.useProxy) {
    out.address = data_.address;
    out.port = data_.port;
    out.user = data_.user;
    out.password = data_.password;
  }
  return out;
}
