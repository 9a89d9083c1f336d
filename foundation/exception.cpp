/*
 * Builds the messages of the two exception classes: the Basalt one from a given text or a
 * printf-style format, the global one also with a function name. AddMessage and AddFunction add
 * more text later, before or after what is there. A format that cannot be expanded is replaced or
 * marked by a fixed text, never thrown further. GetFullText joins the function name, or else the
 * file and line, with the message.
 */
#include "foundation/exception.h"

#include <cstdarg>

#include "foundation/format.h"
#include "foundation/strings.h"
#include "foundation/trace.h"

namespace Basalt {

BaseException::BaseException(const wchar_t* file, int line, const std::wstring& message, int32_t error)
    : error_(error), line_(line), file_(file ? file : L""), message_(message) {
  const std::string where = FormatA("Base Exception file = (%s), line = ", WideToAnsi(file_).c_str());
  // The trace reads file_, not file, so a null file prints as empty.
  DebugTrace("ExceptionThrown %s%d\n", where.c_str(), line_);
}

BaseException::BaseException(const wchar_t* file, int line, int32_t error, const wchar_t* format, ...)
    : error_(error), line_(line), file_(file ? file : L"") {
  va_list args;
  va_start(args, format);
  const bool ok = AppendFormatV(message_, format, args);
  va_end(args);
  // The assignment replaces whatever the failed expansion left in message_.
  if (!ok) {
    message_ = FormatW(L"BaseException() - Invalid message format. file = (%s), line = %d", file_.c_str(), line_);
  }
}

}  // namespace Basalt

BaseException::BaseException(const wchar_t* file, int line, const std::wstring& message, int32_t error)
    : error_(error), line_(line), file_(file ? file : L""), message_(message) {}

BaseException::BaseException(const wchar_t* file, int line, int32_t error, const wchar_t* function,
                             const wchar_t* format, ...)
    : error_(error), line_(line), file_(file ? file : L""), function_(function ? function : L"") {
  va_list args;
  va_start(args, format);
  const bool ok = Basalt::AppendFormatV(message_, format, args);
  va_end(args);
  if (!ok) {
    message_ = Basalt::FormatW(L"Invalid message format. file = (%s), line = %d", file_.c_str(), line_);
  }
}

namespace {

// Expands `format` and puts it before or after `target`; false (and `target`
// unchanged) when the format is invalid.
bool Combine(std::wstring& target, bool prepend, const wchar_t* format, va_list args) {
  std::wstring text;
  if (!Basalt::AppendFormatV(text, format, args)) return false;
  target = prepend ? text + target : target + text;
  return true;
}

}  // namespace

void BaseException::AddMessage(bool prepend, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  // Combine expands into a temporary, so on failure message_ is still intact and only a marker is
  // added to it.
  const bool ok = Combine(message_, prepend, format, args);
  va_end(args);
  if (ok) return;
  if (prepend) message_ = L"Invalid message format" + message_;
  else message_ += L", Invalid message format description was added";
}

void BaseException::AddFunction(bool prepend, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = Combine(function_, prepend, format, args);
  va_end(args);
  if (ok) return;
  // On failure a prepend only marks the front, but an append replaces function_ with a text
  // quoting the raw format.
  if (prepend) function_ = L"Invalid message format" + function_;
  else function_ = Basalt::FormatW(L"BaseException::AddFunction() - Invalid message format. (%s)", format ? format : L"");
}

std::wstring BaseException::GetFullText() const {
  // With no function name, file_ "engine/x.cpp" and line_ 12 give "Exception on File =
  // (engine/x.cpp), line = (12): " followed by the message.
  if (function_.empty()) {
    return Basalt::FormatW(L"Exception on File = (%s), line = (%d): ", file_.c_str(), line_) + message_;
  }
  return function_ + L" - " + message_;
}
