#include "config/download_address.h"

#include <gtest/gtest.h>

namespace {

struct AddressCase {
  const wchar_t* url;
  bool accepted;
};

class DownloadAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(DownloadAddress, AcceptsOnlyPlainHttpAddresses) {
  EXPECT_EQ(IsDownloadAddress(GetParam().url), GetParam().accepted) << GetParam().url;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, DownloadAddress,
    testing::Values(
        AddressCase{L"http://127.0.0.1:8765/download/SampleProductSetup.exe", true},
        AddressCase{L"https://downloads.example.com/p/setup.exe", true},
        AddressCase{L"HTTP://Example.COM/setup.exe", true},
        AddressCase{L"http://stats.example.com/ping?product=P&subproduct=S", true},
        AddressCase{L"http://example.com", true}, AddressCase{L"http://example.com:65535/x", true},
        AddressCase{L"http://[::1]:8080/setup.exe", true}, AddressCase{L"http://[fe80::1]/a", true},
        AddressCase{L"http://example.com/a%20b/setup.exe", true},
        // Other schemes, relative or malformed addresses.
        AddressCase{L"", false}, AddressCase{L"ftp://example.com/setup.exe", false},
        AddressCase{L"file:///C:/setup.exe", false}, AddressCase{L"C:\\setup.exe", false},
        AddressCase{L"//example.com/setup.exe", false}, AddressCase{L"http:/example.com/setup.exe", false},
        AddressCase{L"http://", false}, AddressCase{L"http:///setup.exe", false},
        AddressCase{L"http://:80/setup.exe", false}, AddressCase{L"http://example.com:/x", false},
        AddressCase{L"http://example.com:0/x", false}, AddressCase{L"http://example.com:65536/x", false},
        AddressCase{L"http://example.com:8o/x", false}, AddressCase{L"http://[::1/x", false},
        AddressCase{L"http://[]/x", false}, AddressCase{L"http://[::1]x/", false},
        AddressCase{L"http://exa mple.com/", false}, AddressCase{L"http://exa%6dple.com/", false},
        // A secret in the address.
        AddressCase{L"http://user:pass@example.com/setup.exe", false},
        AddressCase{L"http://user@example.com/setup.exe", false},
        // Characters that change what is requested or cannot go on the wire.
        AddressCase{L"http://example.com/a b.exe", false}, AddressCase{L"http://example.com/a\\b.exe", false},
        AddressCase{L"http://example.com/a\tb.exe", false}, AddressCase{L"http://example.com/\r\nHost: x", false},
        AddressCase{L"http://example.com/\x00e9.exe", false}, AddressCase{L"http://example.com/\x7f", false}));

}  // namespace
