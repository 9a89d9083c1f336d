// SHA-256 (FIPS 180-4), for checking a downloaded installer against the hash
// its manifest may carry. Pure.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;

  Sha256();
  void Update(const uint8_t* data, size_t size);
  // The digest of everything given; the object is spent afterwards.
  Digest Final();

  // Lower-case hexadecimal, 64 digits.
  static std::wstring Hex(const Digest& digest);
  // 64 hexadecimal digits of either case (white space around them is
  // ignored) into `digest`; false for anything else.
  static bool ParseHex(const std::wstring& text, Digest& digest);

 private:
  void Block(const uint8_t* block);

  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes
};
