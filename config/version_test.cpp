#include "config/version.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
  const wchar_t* a;
  const wchar_t* b;
  bool less;
};

class VersionLess : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionLess, ComparesTheCommonParts) {
  const VersionCase& c = GetParam();
  EXPECT_EQ(IsVersionLess(c.a, c.b), c.less) << "\"" << c.a << "\" < \"" << c.b << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Versions, VersionLess,
    testing::Values(
        VersionCase{L"6.0", L"6.0.1", false}, VersionCase{L"", L"6.0", true}, VersionCase{L"6.1", L"6.0.9", false},
        VersionCase{L"5.9", L"6.0", true}, VersionCase{L"3.0.0.100", L"3.1", true},
        VersionCase{L"3.0.0.100", L"3.0.0.100", false}, VersionCase{L"3.0.0.100", L"3.0.0.99", false},
        VersionCase{L"3.0.0.99", L"3.0.0.100", true},  // numbers, not text
        VersionCase{L"6.0", L"", true}, VersionCase{L"", L"", true},
        // An empty last part is dropped; an empty inner part is 0.
        VersionCase{L"6.", L"6.0", false}, VersionCase{L"6..1", L"6.0.1", false}, VersionCase{L"6..1", L"6.1", true},
        VersionCase{L".", L"0", false}, VersionCase{L".", L"1", true},
        // Leading digits count; the rest of a part is ignored, no digits is 0.
        VersionCase{L"3.1 beta", L"3.1", false}, VersionCase{L"3.1", L"3.2rc1", true},
        VersionCase{L"x.5", L"0.4", false}, VersionCase{L"-1", L"0", false}, VersionCase{L" 7", L"1", true},
        VersionCase{L"007.1", L"7.01", false}, VersionCase{L"7.01", L"7.1", false},
        // Numbers far beyond 64 bits still compare exactly.
        VersionCase{L"99999999999999999999999999.1", L"99999999999999999999999999.2", true},
        VersionCase{L"100000000000000000000000000", L"99999999999999999999999999", false},
        VersionCase{L"18446744073709551616", L"18446744073709551615", false},
        VersionCase{L"0000000000000000000000001", L"2", true}));

}  // namespace
