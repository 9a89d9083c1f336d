// The update check on this machine: the query's machine facts from the
// system, the request made with HttpClient.
#pragma once
#include <memory>
#include <string>

#include "installer/smartupdate.h"

class ProductManifest;

// The manifest's values with this machine's Windows version, service pack
// and platform.
SmartUpdateQuery SmartUpdateQueryForThisMachine(const ProductManifest& manifest);

// GET `url`; the body whatever the status (a failure leaves what arrived,
// usually nothing). Never throws.
std::wstring FetchSmartUpdateAnswer(const std::wstring& url);

// QuerySmartUpdate for this machine, with the system clock.
bool QuerySmartUpdate(const ProductManifest& manifest, std::unique_ptr<SmartUpdateResponse>& response,
                      SmartUpdateOffer& offer);
