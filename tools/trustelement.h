// The <Trust> element the stamping tool writes into a vendor's product
// manifest (its form is in installer/trustpolicy.h). Pure.
#pragma once
#include <string>

#include "installer/trustpolicy.h"

// The element for `pins`, one child per line, each line after the first
// starting with `indent` (the element's own indentation).
std::wstring TrustElementText(const TrustPins& pins, const std::wstring& indent);

// The manifest file `utf8` with `pins` as its <Trust> element: an existing
// one (every one) is replaced in place, else the element is added as the
// root's last child. When `pins` pin the installer, an older
// <InstallerSHA256> element is removed, since the new pin replaces it.
// Everything else is kept byte for byte. False, with `error`, when the
// root element cannot be found.
bool PutTrustElement(const std::string& utf8, const TrustPins& pins, std::string& out, std::wstring& error);

// Whether two sets of pins pin the same files and signers (in order).
bool SamePins(const TrustPins& a, const TrustPins& b);

// What `pins` pin, one line each, for the vendor to read.
std::wstring DescribePins(const TrustPins& pins);
