// Addresses the stub fetches from: the installer, the install handler, the
// statistics pings and the update check. Most come from the manifest, the
// newer installer's from the update server's answer.
#pragma once
#include <string>

// True for an absolute "http://" or "https://" address (scheme in any case)
// with a host, an optional port from 1 to 65535, no user name or password,
// and nothing but printable ASCII: no blanks, control characters,
// backslashes or non-ASCII letters (those must be percent-encoded).
bool IsDownloadAddress(const std::wstring& url);
