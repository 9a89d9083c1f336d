/*
 * Binds the pure update check to this machine: Basalt::SystemInfo supplies the Windows version,
 * service pack and platform bits for the query, HttpClient performs the GET, and the system clock
 * dates the fallback release date.
 */
#include "installer/smartupdate_win.h"

#include "foundation/sysinfo.h"
#include "httpclient/httpclient.h"

SmartUpdateQuery SmartUpdateQueryForThisMachine(const ProductManifest& manifest) {
  const Basalt::SystemInfo system;
  return MakeSmartUpdateQuery(manifest, system.VersionText(), system.ServicePackMajorText(),
                              system.PlatformBitsText());
}

std::wstring FetchSmartUpdateAnswer(const std::wstring& url) {
  HttpClient client;
  if (client.SetUrl(url) != 0) return std::wstring();  // no address, nothing to ask
  client.Get();  // the answer decides, not the status: an error page offers nothing
  return client.GetResponse();
}

bool QuerySmartUpdate(const ProductManifest& manifest, std::unique_ptr<SmartUpdateResponse>& response,
                      SmartUpdateOffer& offer) {
  // FetchSmartUpdateAnswer and SystemUtcNow fill the two seams the pure QuerySmartUpdate takes in
  // place of the network and the clock.
  return QuerySmartUpdate(SmartUpdateQueryForThisMachine(manifest), FetchSmartUpdateAnswer, SystemUtcNow,
                          response, offer);
}
