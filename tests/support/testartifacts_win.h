// Where tests find the stand-ins for outside programs that the build signs
// (tests/CMakeLists.txt): NAME.EXT signed, NAME-unsigned.EXT, NAME-tampered.EXT.
#pragma once
#include <string>

#include "tests/support/testutil_win.h"

namespace testartifacts {

// `name` in the build's tests\artifacts folder.
inline std::wstring Path(const std::wstring& name) {
  return testutil::BuildRoot() + L"\\tests\\artifacts\\" + name;
}

}  // namespace testartifacts
