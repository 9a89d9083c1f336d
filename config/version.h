// Dotted version texts ("3.0.0.100") as the manifest, the installer's
// version resource and the update server write them.
#pragma once
#include <string>

// True when `a` is an older version than `b`. Each text splits at every "."
// into parts, each read as the decimal number its leading digits make (none
// gives 0, and numbers of any length compare exactly); an empty last part is
// dropped, so an empty text has no parts. Only the parts both texts have are
// compared: equal there means not less, whatever follows ("6.0" is not less
// than "6.0.1"). A text without parts on either side is less.
bool IsVersionLess(const std::wstring& a, const std::wstring& b);
