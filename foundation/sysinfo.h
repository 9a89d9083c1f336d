// What the system knows about the machine (Windows version, folders, screen,
// language) and about the running program.
#pragma once
#include <string>

#include "foundation/win.h"

namespace Basalt {

class SystemInfo {
 public:
  SystemInfo();
  // For tests: predicates over a given version record.
  explicit SystemInfo(const OSVERSIONINFOEXW& version, bool valid = true);
  virtual ~SystemInfo() = default;

  virtual std::wstring WindowsFolder() const;
  virtual std::wstring CurrentFolder() const;
  virtual std::wstring UserAppDataFolder() const;
  virtual std::wstring CommonAppDataFolder() const;
  virtual std::wstring TempFolder() const;
  virtual std::wstring UserProfileFolder() const;
  virtual bool IsWin9x() const;
  virtual bool IsNTUpToVista() const;
  virtual bool IsNT4() const;
  virtual bool IsXP() const;
  virtual bool IsNT4Family() const;
  virtual bool IsXPOr2003() const;
  virtual bool Is2003() const;
  virtual bool IsVista() const;
  virtual bool IsVersion7Workstation() const;
  virtual bool Is2008Server() const;
  virtual bool IsVistaOrLater() const;
  virtual bool IsVistaSP1OrLater() const;
  virtual bool IsXPSP2OrLater() const;
  virtual bool Is2003WithServicePack() const;
  virtual bool Is2000() const;
  virtual int ColourDepth() const;
  virtual bool GetTrayRect(RECT& taskbar, RECT& notificationArea) const;
  virtual int ScreenWidth() const;
  virtual int ScreenHeight() const;
  virtual UINT TaskbarEdge() const;
  virtual std::wstring UserLanguageId() const;
  virtual std::wstring VersionText() const;
  virtual std::wstring ServicePackMajorText() const;
  virtual std::wstring ServicePackMinorText() const;
  virtual std::wstring PlatformBitsText() const;

  std::wstring ServicePackText() const { return version_.szCSDVersion; }
  std::wstring OSName() const;
  bool valid() const { return valid_; }

 private:
  bool IsNT() const { return valid_ && version_.dwPlatformId == VER_PLATFORM_WIN32_NT; }
  bool IsNTVersion(DWORD major, DWORD minor) const {
    return IsNT() && version_.dwMajorVersion == major && version_.dwMinorVersion == minor;
  }

  bool valid_ = false;
  bool extended_ = false;
  OSVERSIONINFOEXW version_{};
};

class Application {
 public:
  Application();  // throws Basalt::BaseException when the path is unknown
  std::wstring Folder() const;   // up to and including the last backslash
  std::wstring ExeName() const;  // file name with extension
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

}  // namespace Basalt
