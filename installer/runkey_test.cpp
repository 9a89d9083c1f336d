/*
 * Checks the stale-entry rules against a made-up machine. Machine builds a probe whose expander
 * knows two variables and whose file lookup knows a few paths, reporting every other path as
 * missing. Table-driven cases cover how commands are read, and what a 32-bit process under WOW64
 * or a non-fixed drive cannot judge. Further tests cover the quoting of the logon command and the
 * installer option.
 */
#include "installer/runkey.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// A machine with a few programs, one folder nobody may look into, and two
// environment variables.
RunEntryProbe Machine() {
  RunEntryProbe probe;
  // Replaces every occurrence of the two variables, matching case exactly; any other variable
  // stays as written, so its percent signs survive and RunEntryProgram refuses the path.
  probe.expand = [](const std::wstring& text) {
    std::wstring out = text;
    const std::map<std::wstring, std::wstring> variables = {{L"%SystemRoot%", L"C:\\Windows"},
                                                            {L"%ProgramFiles%", L"C:\\Program Files"}};
    for (const auto& v : variables) {
      for (size_t at = out.find(v.first); at != std::wstring::npos; at = out.find(v.first)) {
        out.replace(at, v.first.size(), v.second);
      }
    }
    return out;
  };
  // An unlisted path counts as kMissing, so a case naming an unlisted file stays non-stale only
  // through how its command is read.
  probe.state = [](const std::wstring& path) {
    static const std::map<std::wstring, PathState> known = {
        {L"C:\\Here\\app.exe", PathState::kExists},
        {L"C:\\Here\\script.cmd", PathState::kExists},
        {L"C:\\Windows\\tray.exe", PathState::kExists},
        {L"C:\\Program Files\\Vendor\\agent.exe", PathState::kExists},
        {L"C:\\Users\\Ann Lee\\Desktop\\Setup.exe", PathState::kExists},
        {L"C:\\Locked\\app.exe", PathState::kUnknown},
    };
    const auto found = known.find(path);
    return found == known.end() ? PathState::kMissing : found->second;
  };
  return probe;
}

TEST(StaleRunEntries, OnlyAnUnambiguousPathToNothingIsDeleted) {
  // Each case pairs a command with whether IsStaleRunEntry must call it stale; `why` names the
  // case in a failure message.
  const struct {
    const wchar_t* command;
    bool stale;
    const char* why;
  } cases[] = {
      {L"\"C:\\Gone\\old.exe\" -min", true, "quoted, missing"},
      {L"  \"C:\\Gone\\old.exe\"", true, "leading blanks"},
      {L"\"C:\\Here\\app.exe\" -min", false, "quoted, present"},
      {L"\"C:\\Here\\app.exe\"-min", false, "argument right after the quote"},
      {L"\"C:\\Users\\Ann Lee\\Desktop\\Setup.exe\" -min", false, "quoted path with a blank, present"},
      {L"C:\\Gone\\tool.exe", true, "unquoted without blanks, missing"},
      {L"C:\\Gone\\TOOL.EXE", true, "upper-case extension"},
      {L"C:\\Gone\\script.cmd", true, "another extension"},
      {L"C:\\Here\\script.cmd", false, "present without .exe"},
      {L"C:/Gone/slashes.exe", true, "forward slashes"},
      {L"C:\\Gone\\tool.exe /background", false, "unquoted with arguments: several readings"},
      {L"C:\\Program Files\\Gone\\x.exe", false, "unquoted with a blank"},
      {L"C:\\Here\\app.exe -min", false, "unquoted with arguments, present"},
      {L"%SystemRoot%\\tray.exe", false, "variable, present"},
      {L"%SystemRoot%\\gone.exe", true, "variable, missing"},
      {L"\"%ProgramFiles%\\Vendor\\agent.exe\" /s", false, "quoted variable, present"},
      {L"\"%ProgramFiles%\\Gone\\agent.exe\" /s", true, "quoted variable, missing"},
      {L"%ProgramFiles%\\Gone\\agent.exe", false, "a blank after expansion"},
      {L"%UNKNOWN%\\x.exe", false, "unexpanded variable"},
      {L"agent.exe", false, "found through the search path"},
      {L"rundll32.exe shell32.dll,Control_RunDLL", false, "search path with arguments"},
      {L"\\\\server\\share\\gone.exe", false, "network path"},
      {L"\"\\\\?\\C:\\Gone\\x.exe\"", false, "device prefix"},
      {L"\"C:\\Gone\\unterminated.exe -min", false, "no closing quote"},
      {L"\"C:\\Locked\\app.exe\"", false, "cannot be looked at"},
      {L"C:\\Gone\\..\\x.exe", false, "a segment Windows reinterprets"},
      {L"", false, "empty"},
      {L"   ", false, "blank"},
  };
  // Take "%ProgramFiles%\Gone\agent.exe": unquoted, it expands to C:\Program Files\Gone\agent.exe,
  // whose blank makes RunEntryProgram return empty. Quoted, the blank is allowed and the file is
  // judged missing. C:\Gone\..\x.exe is unlisted, so it stays only if NormalisePath rejects it.
  const RunEntryProbe probe = Machine();
  for (const auto& c : cases) EXPECT_EQ(IsStaleRunEntry(c.command, probe), c.stale) << c.why;
}

// A 32-bit process on 64-bit Windows sees its own Program Files and a
// redirected System32: what it finds missing there may well exist for the
// 64-bit program the entry starts. Drives other than fixed ones may just be
// away. Such entries all stay.
TEST(StaleRunEntries, WhatThisProcessCannotJudgeStays) {
  RunEntryProbe probe = Machine();
  // Only drive C, in either case, is fixed; the E: cases stay because their letter is kOther,
  // before any file is looked up.
  probe.drive = [](wchar_t letter) { return letter == L'C' || letter == L'c' ? DriveKind::kFixed : DriveKind::kOther; };
  const struct {
    const wchar_t* command;
    bool wow64;
    bool stale;
    const char* why;
  } cases[] = {
      {L"\"%ProgramFiles%\\Gone\\agent.exe\" /s", false, true, "a Program Files variable, 32-bit Windows"},
      {L"\"%ProgramFiles%\\Gone\\agent.exe\" /s", true, false, "a Program Files variable under WOW64"},
      {L"\"%CommonProgramFiles%\\Gone\\x.exe\"", true, false, "its common files under WOW64"},
      {L"\"%programw6432%\\Gone\\x.exe\"", true, false, "the 64-bit variable, any case"},
      {L"C:\\Windows\\System32\\gone64.exe", true, false, "System32 is redirected"},
      {L"C:\\Windows\\System32\\gone64.exe", false, true, "System32 on 32-bit Windows"},
      {L"%SystemRoot%\\gone.exe", true, false, "the Windows folder under WOW64"},
      {L"C:\\Windows\\Sysnative\\gone.exe", true, false, "sysnative"},
      {L"C:\\Tools\\sysnative\\gone.exe", true, false, "a sysnative segment anywhere"},
      {L"C:\\Gone\\old.exe", true, true, "elsewhere on a fixed drive, under WOW64 too"},
      {L"\"C:\\Program Files\\Gone\\x.exe\"", true, true, "Program Files written out is not redirected"},
      {L"\"E:\\Portable\\gone.exe\"", false, false, "a removable or absent drive"},
      {L"\"e:\\Portable\\gone.exe\"", true, false, "a removable drive under WOW64"},
  };
  // A Program Files path written out has no percent pair and lies outside the Windows folder, so
  // even under WOW64 it is judged by the file lookup.
  for (const auto& c : cases) {
    probe.wow64 = c.wow64;
    EXPECT_EQ(IsStaleRunEntry(c.command, probe), c.stale) << c.why;
  }
}

TEST(StaleRunEntries, TheProgramIsReadAsWindowsReadsIt) {
  const RunEntryProbe probe = Machine();
  EXPECT_EQ(RunEntryProgram(L"\"C:\\Users\\Ann Lee\\Desktop\\Setup.exe\" -min", probe.expand),
            L"C:\\Users\\Ann Lee\\Desktop\\Setup.exe");
  // Trailing blanks after an unquoted path are trimmed before expansion, and %SystemRoot% becomes
  // C:\Windows.
  EXPECT_EQ(RunEntryProgram(L"%SystemRoot%\\tray.exe  ", probe.expand), L"C:\\Windows\\tray.exe");
  // An unquoted path followed by an argument keeps its blank and so yields no program.
  EXPECT_EQ(RunEntryProgram(L"C:\\Here\\app.exe -min", probe.expand), L"");
}

TEST(LogonCommand, ThePathIsQuoted) {
  // The program is quoted even when it contains a blank; reading the command back needs no
  // expander because it holds no percent sign.
  EXPECT_EQ(LogonCommand(L"C:\\Users\\Ann Lee\\Desktop\\Setup.exe"),
            L"\"C:\\Users\\Ann Lee\\Desktop\\Setup.exe\" -min");
  // What the stale-entry clean-up reads back is the program itself.
  EXPECT_EQ(RunEntryProgram(LogonCommand(L"C:\\Users\\Ann Lee\\Desktop\\Setup.exe"), nullptr),
            L"C:\\Users\\Ann Lee\\Desktop\\Setup.exe");
}

TEST(RunKeyRemovalOption, NameInQuotesOrNothing) {
  // An empty name adds no option; a name with a quote, a line break or 256 characters is not
  // usable.
  EXPECT_EQ(RunKeyRemovalOption(L"Norvik Suite"), L" /REMOVERUNKEY=\"Norvik Suite\"");
  EXPECT_EQ(RunKeyRemovalOption(L""), L"");
  EXPECT_TRUE(IsUsableRunValueName(L"Norvik Suite"));
  EXPECT_FALSE(IsUsableRunValueName(L""));
  EXPECT_FALSE(IsUsableRunValueName(L"a\" /EVIL=\"b")) << "would break out of the quotes";
  EXPECT_FALSE(IsUsableRunValueName(L"line\nbreak"));
  EXPECT_FALSE(IsUsableRunValueName(std::wstring(256, L'n')));
}

}  // namespace
