// The stamping tool's command line. Pure.
#pragma once
#include <string>
#include <vector>

// The tool's exit codes.
enum StampExitCode : int {
  kStampDone = 0,         // stamped (or, with --check, the manifests are fine)
  kStampRefused = 1,      // a manifest was refused; each problem is printed with its line
  kStampUsage = 2,        // the command line is wrong
  kStampBadInput = 3,     // a file cannot be read, the input is no stub, or OUT would overwrite IN
  kStampWriteFailed = 4,  // the stamped copy could not be made; OUT is as it was
};

struct StampCommand {
  bool help = false;
  bool checkOnly = false;  // --check: judge the manifests, write nothing
  bool allowFailCondition = false;
  std::wstring input;             // the built stub
  std::wstring productManifest;   // UTF-8
  std::wstring languageManifest;  // UTF-8; empty: keep the stub's own
  std::wstring output;
  // Pins (stamping only): the installer's and the install handler's hash,
  // size and signer, and further accepted signers (certificate files or
  // signed programs).
  std::wstring installer;
  std::wstring installHandler;
  std::vector<std::wstring> publishers;

  bool Pins() const { return !installer.empty() || !installHandler.empty() || !publishers.empty(); }
};

// Reads the arguments after the program's name. False, with the reason in
// `error`, when they make no command.
bool ParseStampCommand(const std::vector<std::wstring>& args, StampCommand& command, std::wstring& error);

// What --help prints.
extern const wchar_t* const kStampUsageText;
