// Symbolic links made from the Linux side, for tests of what the stub does
// with a name that leads through a link. Wine shows such a link as it
// resolves it (a folder link carries the reparse-point attribute), and
// GetFinalPathNameByHandleW gives the place it leads to. Only under Wine.
#pragma once
#include <string>

namespace testutil {

// True under Wine, where Unix programs can be started and Windows paths
// mapped to Unix ones.
bool CanMakeUnixLinks();
// Makes `link` a Unix symbolic link to the existing `target` (both Windows
// paths). True when the link is there afterwards.
bool MakeUnixLink(const std::wstring& link, const std::wstring& target);
// Removes the link itself, never what it leads to.
bool RemoveUnixLink(const std::wstring& link);

}  // namespace testutil
