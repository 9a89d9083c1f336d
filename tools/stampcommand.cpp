/*
 * Turns the stamping tool's argument list into a StampCommand and holds the help text.
 * ParseStampCommand reads options and file names in one pass, with options allowed anywhere until
 * a bare "--". It then assigns the collected file names by position for the mode: one or two for
 * --check, three or four for a stamp. It stops at the first problem with its reason in error.
 */
#include "tools/stampcommand.h"

// The exit codes listed here are the values of StampExitCode.
const wchar_t* const kStampUsageText =
    L"DSStamp: puts a product's manifests into a built DownloadStub.exe.\n"
    L"\n"
    L"  DSStamp.exe [OPTIONS] IN.exe PRODUCT.xml [LANGUAGES.xml] OUT.exe\n"
    L"  DSStamp.exe --check [--allow-fail-condition] PRODUCT.xml [LANGUAGES.xml]\n"
    L"  DSStamp.exe --help\n"
    L"\n"
    L"PRODUCT.xml and LANGUAGES.xml are UTF-8 files whose first line is the XML\n"
    L"declaration. Both are checked as the stub reads them; each problem is printed\n"
    L"as FILE:LINE: what is wrong. Without LANGUAGES.xml the stub keeps its own\n"
    L"language manifest. IN.exe is never written: the stamped copy is made beside\n"
    L"OUT.exe and renamed to it when complete. Sign OUT.exe afterwards: its\n"
    L"signature then covers the pins below.\n"
    L"\n"
    L"  --check                 check the manifests only; no exe is read or written\n"
    L"  --allow-fail-condition  accept a FailCondition (fault injection, test builds only)\n"
    L"  --installer FILE        pin the installer: its SHA-256, size and signer go into\n"
    L"                          the manifest's <Trust> element; the stub then starts\n"
    L"                          only this exact file\n"
    L"  --install-handler FILE  pin the install-handler library the same way\n"
    L"  --publisher FILE        accept a further signer (a certificate file, DER or\n"
    L"                          PEM, or a program it signed); may be repeated\n"
    L"\n"
    L"With any of the three, the stub starts or loads only files signed by a pinned\n"
    L"signer. Without them, a signed stub accepts the signer subject of its own\n"
    L"signature. A pinned file must carry a signature this machine trusts, unless\n"
    L"--publisher names its signer.\n"
    L"\n"
    L"Exit codes: 0 done; 1 a manifest was refused; 2 wrong command line;\n"
    L"3 a file cannot be read, IN.exe is not an unsigned stub, OUT.exe is IN.exe,\n"
    L"or a file to pin is unsigned or a --publisher names no signer;\n"
    L"4 the stamped copy could not be written (OUT.exe is unchanged).\n";

bool ParseStampCommand(const std::vector<std::wstring>& args, StampCommand& command, std::wstring& error) {
  // Reset first, so fields from an earlier use of the same object never survive into this parse.
  command = StampCommand();
  std::vector<std::wstring> files;
  // Cleared by a bare "--": from then on every argument, even "--help", is a file name.
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (options && (arg == L"--installer" || arg == L"--install-handler" || arg == L"--publisher")) {
      // The next argument is taken as the file whatever it looks like, so "--publisher --check"
      // names a file called --check; only a missing or empty one is refused.
      if (i + 1 == args.size() || args[i + 1].empty()) {
        error = arg + L" needs a file";
        return false;
      }
      const std::wstring& file = args[++i];
      if (arg == L"--publisher") {
        command.publishers.push_back(file);
        continue;
      }
      // The installer and the install handler take one file each; naming the same file twice is
      // refused too.
      std::wstring& slot = arg == L"--installer" ? command.installer : command.installHandler;
      if (!slot.empty()) {
        error = arg + L" given twice";
        return false;
      }
      slot = file;
    } else if (options && arg == L"--") {
      options = false;
    } else if (options && (arg == L"--help" || arg == L"-h" || arg == L"/?")) {
      command.help = true;
    } else if (options && arg == L"--check") {
      command.checkOnly = true;
    } else if (options && arg == L"--allow-fail-condition") {
      command.allowFailCondition = true;
    } else if (options && arg.size() > 1 && arg[0] == L'-') {
      error = L"unknown option " + arg;
      return false;
    } else {
      files.push_back(arg);
    }
  }
  // Help returns before the file checks, so it wins over wrong file counts or empty names, but not
  // over an unknown option or a bad pin anywhere in the arguments.
  if (command.help) return true;
  for (const std::wstring& file : files) {
    if (file.empty()) {
      error = L"an empty file name";
      return false;
    }
  }
  if (command.checkOnly) {
    // Pins are refused here because --check reads no exe and writes none.
    if (command.Pins()) {
      error = L"--check writes nothing: --installer, --install-handler and --publisher go with a stamp";
      return false;
    }
    if (files.empty() || files.size() > 2) {
      error = L"--check takes PRODUCT.xml and, optionally, LANGUAGES.xml";
      return false;
    }
    command.productManifest = files[0];
    if (files.size() == 2) command.languageManifest = files[1];
    return true;
  }
  // Example: in.exe p.xml l.xml out.exe gives four files, so input is the first, output the last
  // and the third the language manifest; with three the language manifest stays empty.
  if (files.size() != 3 && files.size() != 4) {
    error = L"expected IN.exe PRODUCT.xml [LANGUAGES.xml] OUT.exe";
    return false;
  }
  command.input = files.front();
  command.productManifest = files[1];
  if (files.size() == 4) command.languageManifest = files[2];
  command.output = files.back();
  return true;
}
