/*
 * Decides which Run entries point at a program that is surely gone. RunEntryProgram extracts one
 * unambiguous local path from an entry's command, and IsSeenDifferentlyUnderWow64 flags paths a
 * 32-bit process cannot judge. IsStaleRunEntry combines both with the probe's drive and file-state
 * answers. The rest builds the logon command and the installer option that carries the value name.
 */
#include "installer/runkey.h"

#include "foundation/strings.h"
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
    // Trailing blanks are trimmed here; blanks inside are refused below, after expansion, since a
    // variable such as %ProgramFiles% can bring one in.
    path = command.substr(start);
    while (!path.empty() && IsBlank(path.back())) path.pop_back();
  }
  if (path.find(L'%') != std::wstring::npos) {
    // A missing expander, a failed expansion or a variable left unexpanded all leave the path
    // uncertain, so nothing is named.
    path = expand ? expand(path) : std::wstring();
    if (path.empty() || path.find(L'%') != std::wstring::npos) return std::wstring();
  }
  // Unquoted, a blank makes Windows try "C:\Program" before "C:\Program Files\x.exe".
  if (command[start] != L'"') {
    for (wchar_t c : path) {
      if (IsBlank(c)) return std::wstring();
    }
  }
  // A drive letter, a colon and then a separator; relative names, network paths and device
  // prefixes fail because their second character is not a colon.
  const bool local = path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
  if (!local || NormalisePath(path).empty()) return std::wstring();
  return path;
}

bool IsSeenDifferentlyUnderWow64(const std::wstring& command, const std::wstring& program,
                                 const std::function<std::wstring(const std::wstring&)>& expand) {
  const std::wstring text = Basalt::ToLowerAscii(command);
  // %ProgramFiles%, %CommonProgramFiles%, %ProgramW6432% and their kin.
  for (size_t open = text.find(L'%'); open != std::wstring::npos;) {
    const size_t close = text.find(L'%', open + 1);
    if (close == std::wstring::npos) break;
    // Pairs are taken in turn; in "%programw6432%\x.exe" the first pair's text "%programw6432"
    // contains "program", so the answer is true.
    if (text.substr(open, close - open).find(L"program") != std::wstring::npos) return true;
    open = text.find(L'%', close + 1);
  }
  const std::wstring path = NormalisePath(program);
  for (const wchar_t* folder : {L"\\sysnative\\", L"\\system32\\", L"\\syswow64\\"}) {
    if ((path + L"\\").find(folder) != std::wstring::npos) return true;
  }
  for (const wchar_t* variable : {L"%SystemRoot%", L"%windir%"}) {
    const std::wstring windows = expand ? NormalisePath(expand(variable)) : std::wstring();
    // The backslash added to the prefix keeps a sibling such as C:\Windows2 from matching
    // C:\Windows.
    if (!windows.empty() && path.compare(0, windows.size() + 1, windows + L"\\") == 0) return true;
  }
  return false;
}

bool IsStaleRunEntry(const std::wstring& command, const RunEntryProbe& probe) {
  const std::wstring program = RunEntryProgram(command, probe.expand);
  if (program.empty()) return false;
  // A removable or network drive that is away, or a drive letter not there
  // now, says nothing about the program.
  if (probe.drive && probe.drive(program[0]) != DriveKind::kFixed) return false;
  if (probe.wow64 && IsSeenDifferentlyUnderWow64(command, program, probe.expand)) return false;
  // Only kMissing counts; kUnknown, for a path that cannot be looked at, keeps the entry.
  return probe.state(program) == PathState::kMissing;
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
