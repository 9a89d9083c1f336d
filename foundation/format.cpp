/*
 * Implements printf-style formatting with its own parser rather than the C library's wide
 * functions. Each conversion is read into flags, width, precision and size prefix. Numbers are
 * rebuilt into a narrow format with an ll or L prefix and printed with snprintf, while strings and
 * characters are converted between wide and narrow as the format's kind demands. One template
 * serves both wide and narrow output, and Traits decides which string width %s means. The public
 * functions parse a copy of the va_list and turn any refusal into false or an empty string.
 */
#include "foundation/format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>

#include "foundation/strings.h"

namespace Basalt {
namespace {

// Size prefix read from the format; None stands both for no prefix and for I32, so both read an
// int.
enum class Size { None, Short, Char, Long, LongLong, IntPtr, SizeT, LongDouble, Wide };

template <typename Ch>
struct Traits;

template <>
struct Traits<wchar_t> {
  // In a wide format the "natural" string is wide; %S (or %hs) is narrow.
  static constexpr bool kWideFormat = true;
};
template <>
struct Traits<char> {
  static constexpr bool kWideFormat = false;
};

template <typename Ch>
void AppendAscii(std::basic_string<Ch>& out, const char* text, size_t len) {
  // Each byte goes through unsigned char first, so a byte above 0x7F keeps its value instead of
  // turning negative when widened.
  for (size_t i = 0; i < len; ++i) out.push_back(static_cast<Ch>(static_cast<unsigned char>(text[i])));
}

template <typename Ch>
void AppendPadded(std::basic_string<Ch>& out, const std::basic_string<Ch>& body, int width, bool left,
                  Ch pad) {
  // Example: width 6 with body "ab" gives fill 4, so "    ab" right-aligned or "ab    "
  // left-aligned; a width not above the length adds nothing, and left alignment always fills with
  // spaces, never with pad.
  const int fill = width > static_cast<int>(body.size()) ? width - static_cast<int>(body.size()) : 0;
  if (!left) out.append(static_cast<size_t>(fill), pad);
  out += body;
  if (left) out.append(static_cast<size_t>(fill), static_cast<Ch>(' '));
}

template <typename Ch>
std::basic_string<Ch> Convert(const std::wstring& w);
// Convert and ConvertNarrow bring a wide or narrow piece into the output's character type; only a
// crossing between kinds calls WideToAnsi or AnsiToWide.
template <>
std::wstring Convert<wchar_t>(const std::wstring& w) { return w; }
template <>
std::string Convert<char>(const std::wstring& w) { return WideToAnsi(w); }

template <typename Ch>
std::basic_string<Ch> ConvertNarrow(const std::string& s);
template <>
std::wstring ConvertNarrow<wchar_t>(const std::string& s) { return AnsiToWide(s); }
template <>
std::string ConvertNarrow<char>(const std::string& s) { return s; }

template <typename Ch>
bool AppendFormatImpl(std::basic_string<Ch>& out, const Ch* format, va_list args) {
  // A null format is refused like a bad one.
  if (!format) return false;
  const Ch* p = format;
  while (*p) {
    if (*p != static_cast<Ch>('%')) {
      out.push_back(*p++);
      continue;
    }
    ++p;
    // %% emits one percent sign and reads no argument.
    if (*p == static_cast<Ch>('%')) {
      out.push_back(*p++);
      continue;
    }
    // Flags.
    std::string flags;
    bool left = false;
    bool zero = false;
    for (;; ++p) {
      const Ch c = *p;
      if (c == '-') left = true;
      else if (c == '0') zero = true;
      else if (c == '+' || c == ' ' || c == '#') {}
      else break;
      // Flags are kept as written so the numeric conversions can pass them on to snprintf; only -
      // and 0 are also acted on here.
      flags.push_back(static_cast<char>(c));
    }
    // Width.
    int width = 0;
    if (*p == '*') {
      width = va_arg(args, int);
      // A negative * width means left alignment, as in the C runtime: -5 becomes width 5 with a -
      // flag added.
      if (width < 0) { left = true; flags.push_back('-'); width = -width; }
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    }
    // Precision.
    int precision = -1;
    if (*p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        precision = va_arg(args, int);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + (*p++ - '0');
      }
    }
    // Size prefix, including the runtime's own I, I32 and I64.
    Size size = Size::None;
    if (*p == 'h') {
      ++p;
      size = Size::Short;
      if (*p == 'h') { ++p; size = Size::Char; }
    } else if (*p == 'l') {
      ++p;
      size = Size::Long;
      if (*p == 'l') { ++p; size = Size::LongLong; }
    } else if (*p == 'L') {
      ++p;
      size = Size::LongDouble;
    } else if (*p == 'w') {
      ++p;
      size = Size::Wide;
    } else if (*p == 'z' || *p == 't') {
      ++p;
      size = Size::SizeT;
    } else if (*p == 'j') {
      ++p;
      size = Size::LongLong;
    } else if (*p == 'I') {
      if (p[1] == '6' && p[2] == '4') { p += 3; size = Size::LongLong; }
      else if (p[1] == '3' && p[2] == '2') { p += 3; size = Size::None; }
      else { ++p; size = Size::IntPtr; }
    }
    const Ch conv = *p;
    // A format that ends right after % or after its flags, width, precision or prefix is refused.
    if (conv == 0) return false;
    ++p;
    char conversion[64];
    char buf[512];
    const std::string cflags = flags;
    // numeric rebuilds the conversion for snprintf from the parsed parts: %05d gives "%05lld", and
    // %*d with width 4 gives "%4lld"; the caller supplies the length prefix, so every integer is
    // printed as long long whatever size it was read as.
    auto numeric = [&](const char* length, char c) -> std::string {
      std::string s = "%" + cflags;
      if (width > 0) s += std::to_string(width);
      if (precision >= 0) s += "." + std::to_string(precision);
      s += length;
      s.push_back(c);
      return s;
    };
    switch (conv) {
      case 'd':
      case 'i': {
        long long v;
        // Each size reads the type the caller passed and then widens it; h and hh read the
        // promoted int and cut it, so %hd of 70000 gives 70000 - 65536 = 4464.
        switch (size) {
          case Size::LongLong: v = va_arg(args, long long); break;
          case Size::Long: v = va_arg(args, long); break;
          case Size::IntPtr: v = static_cast<long long>(va_arg(args, intptr_t)); break;
          case Size::SizeT: v = static_cast<long long>(va_arg(args, ptrdiff_t)); break;
          case Size::Short: v = static_cast<short>(va_arg(args, int)); break;
          case Size::Char: v = static_cast<signed char>(va_arg(args, int)); break;
          default: v = va_arg(args, int); break;
        }
        snprintf(conversion, sizeof conversion, "%s", numeric("ll", 'd').c_str());
        int n = snprintf(buf, sizeof buf, conversion, v);
        if (n < 0) return false;
        // Output longer than the buffer is cut to its first 511 characters.
        AppendAscii(out, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        unsigned long long v;
        switch (size) {
          case Size::LongLong: v = va_arg(args, unsigned long long); break;
          case Size::Long: v = va_arg(args, unsigned long); break;
          case Size::IntPtr: v = static_cast<unsigned long long>(va_arg(args, uintptr_t)); break;
          case Size::SizeT: v = va_arg(args, size_t); break;
          case Size::Short: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
          case Size::Char: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
          default: v = va_arg(args, unsigned); break;
        }
        snprintf(conversion, sizeof conversion, "%s", numeric("ll", static_cast<char>(conv)).c_str());
        int n = snprintf(buf, sizeof buf, conversion, v);
        if (n < 0) return false;
        AppendAscii(out, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
        break;
      }
      case 'p': {
        // The runtime prints a pointer as zero-padded upper-case hex digits.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        // The digit count is twice the pointer size in bytes, 16 for an 8-byte pointer; of the
        // parsed parts only the width and - are applied, always with space padding.
        int n = snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(sizeof(void*) * 2),
                         static_cast<unsigned long long>(v));
        std::basic_string<Ch> body;
        AppendAscii(body, buf, static_cast<size_t>(n));
        AppendPadded(out, body, width, left, static_cast<Ch>(' '));
        break;
      }
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
        std::string s;
        int n;
        if (size == Size::LongDouble) {
          s = numeric("L", static_cast<char>(conv));
          n = snprintf(buf, sizeof buf, s.c_str(), va_arg(args, long double));
        } else {
          s = numeric("", static_cast<char>(conv));
          n = snprintf(buf, sizeof buf, s.c_str(), va_arg(args, double));
        }
        if (n < 0) return false;
        AppendAscii(out, buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
        break;
      }
      case 'c':
      case 'C': {
        // Natural width: wide in a wide format; 'C' and 'h' flip it, 'l'/'w' force wide.
        bool wide = (conv == 'c') == Traits<Ch>::kWideFormat;
        if (size == Size::Short) wide = false;
        if (size == Size::Long || size == Size::Wide) wide = true;
        std::basic_string<Ch> body;
        if (wide) {
          // The argument arrives promoted to int whichever kind it is, so only the cast after
          // va_arg differs between the two branches.
          const wchar_t wc = static_cast<wchar_t>(va_arg(args, int));
          body = Convert<Ch>(std::wstring(1, wc));
        } else {
          const char nc = static_cast<char>(va_arg(args, int));
          body = ConvertNarrow<Ch>(std::string(1, nc));
        }
        AppendPadded(out, body, width, left, static_cast<Ch>(' '));
        break;
      }
      case 's':
      case 'S': {
        // The same rule as for characters: in a wide format 's' compares true with true and reads
        // wide while 'S' reads narrow, and in a narrow format it is the other way round.
        bool wide = (conv == 's') == Traits<Ch>::kWideFormat;
        if (size == Size::Short) wide = false;
        if (size == Size::Long || size == Size::Wide) wide = true;
        std::basic_string<Ch> body;
        if (wide) {
          const wchar_t* s = va_arg(args, const wchar_t*);
          // A null pointer prints "(null)", as the C runtime does.
          std::wstring v = s ? std::wstring(s) : std::wstring(L"(null)");
          body = Convert<Ch>(v);
        } else {
          const char* s = va_arg(args, const char*);
          std::string v = s ? std::string(s) : std::string("(null)");
          body = ConvertNarrow<Ch>(v);
        }
        // Precision cuts the converted text, counting output characters: %.2s of "efgh" gives
        // "ef".
        if (precision >= 0 && static_cast<size_t>(precision) < body.size()) body.resize(static_cast<size_t>(precision));
        // Zero padding applies to strings only with 0 and without -; numbers get their padding
        // from snprintf through the kept flags.
        AppendPadded(out, body, width, left, zero && !left ? static_cast<Ch>('0') : static_cast<Ch>(' '));
        break;
      }
      default:
        // Unknown conversions and %n (which the runtime refuses by default).
        return false;
    }
  }
  return true;
}

}  // namespace

bool AppendFormatV(std::wstring& out, const wchar_t* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Parsing works on a copy, so the caller's va_list is not advanced by this call.
  const bool ok = AppendFormatImpl(out, format, copy);
  va_end(copy);
  return ok;
}

bool AppendFormatV(std::string& out, const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const bool ok = AppendFormatImpl(out, format, copy);
  va_end(copy);
  return ok;
}

std::wstring FormatWV(const wchar_t* format, va_list args) {
  std::wstring out;
  // A refused format discards any partly written text.
  if (!AppendFormatV(out, format, args)) return std::wstring();
  return out;
}

std::wstring FormatW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = FormatWV(format, args);
  va_end(args);
  return out;
}

std::string FormatAV(const char* format, va_list args) {
  std::string out;
  if (!AppendFormatV(out, format, args)) return std::string();
  return out;
}

std::string FormatA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = FormatAV(format, args);
  va_end(args);
  return out;
}

}  // namespace Basalt
