// The foundation's exception objects: they carry the throwing source file
// (relative to the project), the line, a message and an error code, and are
// caught at component boundaries (job, thread routine, entry point).
#pragma once
#include <cstdint>
#include <string>

#ifdef GetMessage  // see foundation/win.h
#undef GetMessage
#endif

#define DS_WIDEN2(x) L##x
#define DS_WIDEN(x) DS_WIDEN2(x)
// The build maps the source root away, so __FILE__ is "engine/x.cpp".
#define DS_WFILE DS_WIDEN(__FILE__)

namespace Basalt {

class BaseException {
 public:
  // Writes "ExceptionThrown Base Exception file = (...), line = N" to the debug output.
  BaseException(const wchar_t* file, int line, const std::wstring& message, int32_t error);
  // The message is `format` expanded with wide printf rules (any length).
  BaseException(const wchar_t* file, int line, int32_t error, const wchar_t* format, ...);
  virtual ~BaseException() = default;

  virtual std::wstring GetMessage() const { return message_; }
  virtual int32_t GetError() const { return error_; }

  const std::wstring& File() const { return file_; }
  int Line() const { return line_; }

  // "Windows OS Error: " and the system's text for `code`, unchanged.
  static std::wstring FormatOSError(uint32_t code);

 private:
  int32_t error_;
  int line_;
  std::wstring file_;
  std::wstring message_;
};

}  // namespace Basalt

// Thrown by the path and string-conversion helpers.
class BaseException {
 public:
  BaseException(const wchar_t* file, int line, const std::wstring& message, int32_t error);
  BaseException(const wchar_t* file, int line, int32_t error, const wchar_t* function,
                const wchar_t* format, ...);
  virtual ~BaseException() = default;

  virtual const std::wstring& message() const { return message_; }
  virtual int32_t error() const { return error_; }
  virtual const std::wstring& file() const { return file_; }
  virtual int line() const { return line_; }
  virtual void AddMessage(bool prepend, const wchar_t* format, ...);
  virtual void AddFunction(bool prepend, const wchar_t* format, ...);
  virtual std::wstring GetFullText() const;

  const std::wstring& function() const { return function_; }

  // "Windows OS Error: " and the first line of the system's text; the code in
  // decimal alone when the system has no text for it.
  static std::wstring FormatOSErrorLine(uint32_t code);

 private:
  int32_t error_;
  int line_;
  std::wstring file_;
  std::wstring message_;
  std::wstring function_;
};

#define BASALT_THROW(code, ...) throw ::Basalt::BaseException(DS_WFILE, __LINE__, (code), __VA_ARGS__)
