// The version text a program carries in its version resource.
#pragma once
#include <string>

// The "FileVersion" text of the file at `path`, as its version resource
// holds it: from the resource's first translation or, when it lists none,
// from the user's default language with the Unicode code page. Throws
// Basalt::BaseException when the file cannot be read or has no such text.
std::wstring ReadFileVersionText(const std::wstring& path);
