#include "installer/runkey.h"

#include "records/filestatus.h"

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

std::wstring RunEntryProgram(const std::wstring& command,
                             const std::function<std::wstring(const std::wstring&)>& expand) {
  size_t start = 0;
  while (start < command.size() && IsBlank(command[start])) ++start;
  if (start == command.size()) return std::wstring();
  std::wstring path;
  if (command[start] == L'"') {
    const size_t close = command.find(L'"', start + 1);
    if (close == std::wstring::npos) return std::wstring();
    path = command.substr(start + 1, close - start - 1);
  } else {
    path = command.substr(start);
    while (!path.empty() && IsBlank(path.back())) path.pop_back();
  }
  if (path.find(L'%') != std::wstring::npos) {
    path = expand ? expand(path) : std::wstring();
    if (path.empty() || path.find(L'%') != std::wstring::npos) return std::wstring();
  }
  // Unquoted, a blank makes Windows try "C:\Program" before "C:\Program Files\x.exe".
  if (command[start] != L'"') {
    for (wchar_t c : path) {
      if (IsBlank(c)) return std::wstring();
    }
  }
  const bool local = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  if (!local || NormalisePath(path).empty()) return std::wstring();
  return path;
}

bool IsStaleRunEntry(const std::wstring& command, const RunEntryProbe& probe) {
  const std::wstring program = RunEntryProgram(command, probe.expand);
  return !program.empty() && probe.state(program) == PathState::kMissing;
}

std::wstring LogonCommand(const std::wstring& program) { return L"\"" + program + L"\" -min"; }

std::wstring RunKeyRemovalOption(const std::wstring& valueName) {
  return valueName.empty() ? std::wstring() : L" /REMOVERUNKEY=\"" + valueName + L"\"";
}

bool IsUsableRunValueName(const std::wstring& name) {
  if (name.empty() || name.size() > 255) return false;
  for (wchar_t c : name) {
    if (c == L'"' || c < 0x20) return false;
  }
  return true;
}
