/*
 * Reads manifest numbers into clamped 32-bit values and keeps the process-wide fail condition in
 * an atomic that manifest loading writes and other code compares against.
 */
#include "config/manifest_values.h"

#include <atomic>
#include <climits>

namespace {

// Written by the one manifest load at start-up, read by workers afterwards.
std::atomic<int32_t> g_failCondition{0};

// A space, or any control character from tab through carriage return.
bool IsDecimalSpace(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

}  // namespace

int32_t ReadDecimal(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && IsDecimalSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    value = value * 10 + (text[i] - L'0');
    // Stopping once past INT32_MAX + 1 keeps the next multiply within int64; the extra 1 lets
    // "-2147483648" reach INT32_MIN exactly.
    if (value > int64_t{INT32_MAX} + 1) break;  // clamped below
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t GetFailCondition() { return g_failCondition.load(); }
void SetFailCondition(int32_t value) { g_failCondition.store(value); }
bool IsFailCondition(int32_t point) { return g_failCondition.load() == point; }
