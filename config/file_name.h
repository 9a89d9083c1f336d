// File names taken from download addresses. Such a name is joined to a
// folder and the file is then written or run, and the address can come from
// the network, so only a plain file name is accepted.
#pragma once
#include <string>

// The text after the last "/", or all of it when there is none.
std::wstring FileNameFromUri(const std::wstring& uri);

// True for a name that stays inside the folder it is joined to and that
// Windows accepts as an ordinary file name: not empty, no "..", no path or
// drive separators, none of <>:"|?* or control characters, no trailing dot or
// space, not a device name (CON, NUL, COM1, ... also with an extension), at
// most 255 characters.
bool IsSafeFileName(const std::wstring& name);
