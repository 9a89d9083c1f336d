/*
 * Checks Sha256 against published test vectors. It also checks that feeding the same bytes in
 * uneven pieces gives the digest of a single Update. Last, it checks that ParseHex accepts exactly
 * 64 hexadecimal digits, optionally surrounded by white space.
 */
#include "installer/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring HashOf(const std::string& text) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return Sha256::Hex(hash.Final());
}

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(HashOf(""), L"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashOf("abc"), L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            L"248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HashOf(std::string(1000000, 'a')),
            L"cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, PiecesOfAnySizeGiveTheSameDigest) {
  // Lengths around the padding's edges (55, 56, 63, 64 bytes) fed in uneven pieces.
  for (size_t length : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u}) {
    std::string data(length, '\0');
    // The byte pattern i*7+3 wraps through char and is different at each length.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>(i * 7 + 3);
    const std::wstring whole = HashOf(data);
    Sha256 pieces;
    size_t at = 0;
    // Piece sizes cycle 1, 2, …, 13, then back to 1. For length 56, pieces 1 to 10 cover 55 bytes
    // and the eleventh is clamped to 1.
    for (size_t piece = 1; at < length; piece = piece % 13 + 1) {
      const size_t take = piece < length - at ? piece : length - at;
      pieces.Update(reinterpret_cast<const uint8_t*>(data.data()) + at, take);
      at += take;
    }
    EXPECT_EQ(Sha256::Hex(pieces.Final()), whole) << length;
  }
}

TEST(Sha256, ReadsSixtyFourHexDigitsOfEitherCaseAndNothingElse) {
  const std::wstring hex = L"BA7816BF8F01CFEA414140DE5DAE2223b00361a396177a9cb410ff61f20015ad";
  Sha256::Digest digest{};
  ASSERT_TRUE(Sha256::ParseHex(hex, digest));
  EXPECT_EQ(Sha256::Hex(digest), L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(Sha256::ParseHex(L"\n  " + hex + L" \r\n", digest));
  // The rejected inputs are empty text, 63 and 65 digits, a non-hexadecimal final character, a
  // space between the digits, and a prefix.
  for (const std::wstring& bad : {std::wstring(), hex.substr(1), hex + L"0", hex.substr(0, 63) + L"g",
                                  hex.substr(0, 32) + L" " + hex.substr(32), L"sha256:" + hex}) {
    EXPECT_FALSE(Sha256::ParseHex(bad, digest)) << bad.size();
  }
}

}  // namespace
