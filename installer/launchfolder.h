// The per-user folder the stub starts downloaded programs from and loads
// the install-handler library from: a copy taken out of the shared product
// folder (which other users can write) into a folder only this user, SYSTEM
// and Administrators can reach, checked there and started from there. Pure:
// the names and the judgement of a folder's access list; the Windows side is
// in launchfolder_win.h.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The launch folder inside the user's local application data folder, ending
// in a backslash.
std::wstring LaunchFolderIn(const std::wstring& localAppData);

// Each run copies into a fresh subfolder of its own, named from the process
// id, a time stamp and a serial, so two runs never share one.
std::wstring RunFolderName(uint32_t processId, uint64_t stamp, uint32_t serial);
// Whether `name` is one RunFolderName makes: only those are ever removed.
bool IsRunFolderName(const std::wstring& name);

// The well-known SIDs the folder grants besides the user.
constexpr const wchar_t kSystemSid[] = L"S-1-5-18";
constexpr const wchar_t kAdministratorsSid[] = L"S-1-5-32-544";

// What the launch folder's access list grants: full control (FILE_ALL_ACCESS)
// passed on to every file and subfolder (OBJECT_INHERIT_ACE |
// CONTAINER_INHERIT_ACE).
constexpr uint32_t kFullControl = 0x001F01FF;
constexpr uint8_t kInheritToAll = 0x01 | 0x02;
constexpr uint8_t kInheritedAce = 0x10;  // INHERITED_ACE: came from the parent
constexpr uint8_t kAccessAllowedAce = 0x00;
constexpr uint8_t kAccessDeniedAce = 0x01;

// One entry of an access list, as read back from the system.
struct AceFacts {
  uint8_t type = 0;   // ACCESS_ALLOWED_ACE_TYPE (0), ACCESS_DENIED_ACE_TYPE (1), ...
  uint8_t flags = 0;  // inheritance flags
  uint32_t mask = 0;
  std::wstring sid;   // "S-1-5-..."; empty for an entry that names no SID
};

// A folder's security as read back from the system.
struct FolderSecurity {
  bool read = false;        // false: it could not be read at all
  bool daclPresent = false; // no DACL at all grants everyone everything
  bool isProtected = false; // SE_DACL_PROTECTED: nothing inherited from the parent
  std::wstring ownerSid;    // the owner may rewrite the list
  std::vector<AceFacts> aces;
};

// Whether `security` is what the stub sets on its launch folder for the user
// `userSid`: a protected list of exactly three entries, each granting full
// control to every child, one each for the user, SYSTEM and Administrators,
// none inherited; owned by one of those three.
bool IsLaunchFolderSecurity(const FolderSecurity& security, const std::wstring& userSid);

// Whether a folder already there, with `security`, may serve as the launch
// folder: a list that grants nothing to anyone but the user, SYSTEM and
// Administrators (a denying entry only takes away), gives the user full
// control, and is owned by one of the three. Looser than what the stub sets
// (IsLaunchFolderSecurity), because a system may keep less than it was given:
// Wine turns a list into Unix permissions and reads back only the owner's,
// SYSTEM's and everyone's share, never the protection or Administrators. A
// folder others may reach is refused either way.
bool IsPrivateFolderSecurity(const FolderSecurity& security, const std::wstring& userSid);
