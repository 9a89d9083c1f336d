// The stamping tool on Windows: reads the vendor's files, checks the
// manifests, and writes a copy of the built stub with its manifest
// resources replaced through the system's resource-update functions.
#pragma once
#include <string>
#include <vector>

// Runs one command (the arguments after the program's name). What the tool
// has to say goes to `out`, problems and failures to `err`; the result is
// the exit code (StampExitCode). Never throws.
int RunStamp(const std::vector<std::wstring>& args, std::wstring& out, std::wstring& err);
