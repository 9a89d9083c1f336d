/*
 * Checks ReadDecimal on leading white space, signs, trailing junk, text with no number, and values
 * that clamp at both ends of the 32-bit range.
 */
#include "config/manifest_values.h"

#include <gtest/gtest.h>

#include <climits>

#include "foundation/strings.h"

namespace {

struct DecimalCase {
  const wchar_t* text;
  int32_t value;
};

TEST(ReadDecimal, LikeTheRuntime) {
  const DecimalCase cases[] = {
      {L"42", 42},          {L" \t\r\n42", 42},   {L"-7", -7},       {L"+3", 3},
      {L"12abc", 12},       {L"x1", 0},           {L"", 0},          {L"- 5", 0},
      {L"2147483647", INT32_MAX}, {L"99999999999", INT32_MAX}, {L"-2147483648", INT32_MIN},
      {L"-99999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDecimal(c.text), c.value) << Basalt::WideToUtf8(c.text);
}

}  // namespace
