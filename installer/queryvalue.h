// Values in the query of an address this program builds (the update check,
// the status pings). Pure.
#pragma once
#include <string>

// `value` as it can stand in a query: letters, digits and "-._~!$'()*,:@/?"
// stay as they are; everything else ("&", "=", "+", ";", "#", "%", blanks,
// control characters, non-ASCII letters) is percent-encoded as UTF-8, so no
// value can add or end a parameter. The values the servers normally get
// (numbers, dotted versions, ids) pass unchanged.
std::wstring EncodeQueryValue(const std::wstring& value);
