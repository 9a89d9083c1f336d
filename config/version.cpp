#include "config/version.h"

#include <vector>

namespace {

// Each part as its leading digits without leading zeros, so that comparing
// lengths, then the digits, compares the numbers however long they are.
std::vector<std::wstring> NumberParts(const std::wstring& text) {
  std::vector<std::wstring> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find(L'.', start);
    const size_t end = dot == std::wstring::npos ? text.size() : dot;
    if (dot == std::wstring::npos && start == end) break;  // an empty last part
    size_t digitsEnd = start;
    while (digitsEnd < end && text[digitsEnd] >= L'0' && text[digitsEnd] <= L'9') ++digitsEnd;
    size_t first = start;
    while (first < digitsEnd && text[first] == L'0') ++first;
    parts.push_back(text.substr(first, digitsEnd - first));  // "" stands for 0
    if (dot == std::wstring::npos) break;
    start = dot + 1;
  }
  return parts;
}

int CompareNumbers(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b);
}

}  // namespace

bool IsVersionLess(const std::wstring& a, const std::wstring& b) {
  const std::vector<std::wstring> left = NumberParts(a);
  const std::vector<std::wstring> right = NumberParts(b);
  const size_t common = left.size() < right.size() ? left.size() : right.size();
  if (common == 0) return true;
  for (size_t i = 0; i < common; ++i) {
    const int order = CompareNumbers(left[i], right[i]);
    if (order != 0) return order < 0;
  }
  return false;
}
