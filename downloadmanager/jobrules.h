// What the download manager accepts from its callers. A job's name becomes
// the name of its folder and run marker, a target's URI is fetched and, when
// no destination is given, names the file, and a destination is where a
// downloaded file is written: each must stay inside the manager's folders.
// Pure: no Windows header, tested natively too.
#pragma once
#include <string>
#include <vector>

// Job names stay short enough for the job's folder, a file name and the
// storage suffix to fit the 260-character paths of the file system.
constexpr size_t kMaxJobNameLength = 100;
// The longest URI the system's HTTP stack takes.
constexpr size_t kMaxUriLength = 2083;

// A plain file name (no separators, "..", wildcards, device names, trailing
// dot or blank) of at most kMaxJobNameLength characters.
bool IsValidJobName(const std::wstring& name);

// An absolute http or https URI with a host, without blanks or control
// characters, of at most kMaxUriLength characters.
bool IsAcceptableUri(const std::wstring& uri);

// The name a target gets in its job's folder: the URI's text after its last
// "/". Empty when that is not a plain file name.
std::wstring TargetFileName(const std::wstring& uri);

// `path` is an absolute path strictly inside one of `roots`, with no
// segment Windows would reinterpret ("..", streams, devices, wildcards).
bool IsAllowedDestination(const std::wstring& path, const std::vector<std::wstring>& roots);
