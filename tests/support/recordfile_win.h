// How the stand-ins for outside programs (the test installer, the test
// install-handler library) leave a trace that a test reads back: one UTF-8
// line per event, appended, so several starts or calls keep their order.
#pragma once
#include <string>

#include "foundation/file_win.h"
#include "foundation/strings.h"

namespace testutil {

inline bool AppendRecordLine(const std::wstring& path, const std::wstring& line) {
  Basalt::CFile file;
  if (!file.Open(path, Basalt::kFileWrite | Basalt::kFileCreate | Basalt::kFileNoTruncate)) return false;
  const std::string text = Basalt::WideToUtf8(line) + "\n";
  return file.Seek(0, FILE_END) && file.Write(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace testutil
