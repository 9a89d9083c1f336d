// The logon restart entry: a value in the current user's Run key that starts
// the stub again, minimised, at the next logon, so an interrupted download
// resumes by itself. Written on every online start, removed when the user
// cancels or by the product installer after installation.
//
// Shared between threads: the main thread writes the entry, the installer
// workflow reads the value name for the installer's command line and
// removes the entry when it ends (FinishInstall). `lock_` guards the names.
#pragma once
#include <functional>
#include <mutex>
#include <string>

// Under HKEY_CURRENT_USER.
constexpr const wchar_t kRunKeyPath[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// --- Pure rules (no Windows header) ----------------------------------------------

// What the file system says about a path.
enum class PathState { kExists, kMissing, kUnknown };

// What kind of drive a path's letter names.
enum class DriveKind { kFixed, kOther };  // kOther: removable, network, optical, absent, unknown

// How the stale-entry clean-up sees the machine.
struct RunEntryProbe {
  // The text with its environment variables expanded; unchanged text when
  // there are none, empty when expansion fails.
  std::function<std::wstring(const std::wstring&)> expand;
  std::function<PathState(const std::wstring&)> state;
  // The kind of the drive with this letter; when not given, every drive
  // counts as fixed.
  std::function<DriveKind(wchar_t)> drive;
  // This 32-bit process runs on 64-bit Windows: its variables and its
  // System32 show the 32-bit view, not what the entry's program sees.
  bool wow64 = false;
};

// Under WOW64 the entry's program may lie where this process cannot see it
// as the logon does: named through a Program Files variable (it expands to
// the "(x86)" folder here) or inside the Windows folder (System32 and other
// parts are redirected), or through "sysnative".
bool IsSeenDifferentlyUnderWow64(const std::wstring& command, const std::wstring& program,
                                 const std::function<std::wstring(const std::wstring&)>& expand);

// The program a Run entry's command names, when it names one beyond doubt:
// the text between leading double quotes, or an unquoted command without
// blanks, with environment variables expanded, that is an absolute local
// path Windows takes as written. Empty otherwise: a program found through
// the search path, an unquoted path with blanks or arguments (Windows would
// try several readings), an unexpanded variable, a network path (it may
// just be unreachable), a command without a closing quote.
std::wstring RunEntryProgram(const std::wstring& command,
                             const std::function<std::wstring(const std::wstring&)>& expand);

// The entry may go: it names its program beyond doubt, on a fixed drive,
// in a place this process sees as the logon does, and nothing is there.
// Every other entry, whatever it looks like, stays.
bool IsStaleRunEntry(const std::wstring& command, const RunEntryProbe& probe);

// The command of the logon restart: the program quoted (a folder with a
// blank must not make Windows run a shorter path), then " -min".
std::wstring LogonCommand(const std::wstring& program);

// " /REMOVERUNKEY=\"<name>\"" for the product installer's command line, or
// empty without a name.
std::wstring RunKeyRemovalOption(const std::wstring& valueName);

// A value name that can be written and handed to the installer in quotes:
// not empty, at most 255 characters, no double quote or control character.
bool IsUsableRunValueName(const std::wstring& name);

// --- The entry (Windows) -----------------------------------------------------------

class RunKey {
 public:
  // The Run key under HKEY_CURRENT_USER; tests name a key of their own.
  explicit RunKey(std::wstring keyPath = kRunKeyPath) : keyPath_(std::move(keyPath)) {}

  // Removes stale entries, then writes `command` as the value `valueName`,
  // replacing an earlier one of that name.
  void Initialize(const std::wstring& valueName, const std::wstring& command);
  // Deletes this process's entry and forgets its name.
  void Uninitialize();
  // Deletes the entries of other programs that are surely gone
  // (IsStaleRunEntry); every other entry stays.
  void RemoveStaleRunEntries();

  std::wstring ValueName() const;
  // Key path and value name, set once the entry was written.
  std::wstring FullName() const;
  const std::wstring& KeyPath() const { return keyPath_; }

 private:
  const std::wstring keyPath_;
  mutable std::mutex lock_;  // guards the two names below
  std::wstring valueName_;
  std::wstring fullName_;
};
