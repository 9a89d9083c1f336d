// Deletes and moves of files whose names the engine read from disk (state
// files, stored jobs, folder listings). The folders holding them can be
// written by every user, so a name may lead through a junction or a link
// to another user's file. A file is deleted or moved only when, opened
// without following a reparse point, it is no reparse point itself, every
// folder between the root and it is none either, and its final path (as the
// file system resolves it) lies inside one of the roots' own final paths.
// What was checked is what goes: the delete and the move act on the handle
// that was checked.
#pragma once
#include <string>
#include <vector>

// --- Pure rules (no Windows header) ----------------------------------------------

// The plain path a final path stands for: "\\?\C:\x" gives "C:\x",
// "\\?\UNC\server\share\x" gives "\\server\share\x". Empty for anything
// else (a volume name, a device).
std::wstring PlainFinalPath(const std::wstring& finalPath);

// The folders strictly between `root` and `path` (outermost first), as
// written under `root`; empty when `path` is not inside `root`.
std::vector<std::wstring> FoldersBetween(const std::wstring& root, const std::wstring& path);

// What was found out about a file before it is deleted or moved.
struct GuardFacts {
  bool reparsePoint = false;      // the file itself
  bool directory = false;         // the file is a folder
  bool reparseOnTheWay = false;   // a folder between its root and it
  std::wstring finalPath;         // as GetFinalPathNameByHandleW gives it
};

enum class GuardVerdict {
  kAllowed,
  kNotInsideRoots,    // the path as written lies in no root
  kReparsePoint,      // the file is a junction or a link
  kReparseOnTheWay,   // a folder on the way is one
  kDirectory,         // a folder stands where a file should
  kUnresolved,        // the final path could not be learnt
  kResolvesOutside,   // the file system puts it outside the roots
};

// `roots` with the user's temporary folder `temp` added when `path` lies in
// it (the product folder's stand-in). Only then: otherwise a link in the
// shared folders could lead to the user's own files there.
std::vector<std::wstring> WithTemporaryRootFor(const std::wstring& path, std::vector<std::wstring> roots,
                                               const std::wstring& temp);

// `rootFinalPaths` are the roots' own final paths in plain form.
GuardVerdict JudgeGuardFacts(const GuardFacts& facts, const std::vector<std::wstring>& rootFinalPaths);
const wchar_t* GuardVerdictText(GuardVerdict verdict);

// --- The guard (Windows) -------------------------------------------------------------

class PathGuard {
 public:
  // The folders the files may lie in (the engine folder, which holds the
  // product folder; the temporary folder when it stands in for it).
  explicit PathGuard(std::vector<std::wstring> roots);

  // Deletes `path` through a checked handle, retrying briefly while another
  // process holds it. True when it is gone or was never there; false when
  // it was refused (logged) or could not be deleted.
  bool Delete(const std::wstring& path) const;
  // Moves the file `from` to `to`, replacing a plain file there; both must
  // pass the checks (for `to`, its folder). False when refused or failed:
  // `from` then stays where it was.
  bool Move(const std::wstring& from, const std::wstring& to) const;
  // True when `path` may be used as a file of the engine: inside a root as
  // written, no reparse point in the folders on the way that exist, the
  // deepest of them and the file (when there) resolving inside the roots.
  bool MayHold(const std::wstring& path) const;
  // Makes room for a new file at `path`: the folders on the way must pass,
  // and whatever name stands there (a file of ours, or a link someone
  // planted) is removed by its name, never what a link leads to. Create the
  // file afterwards only where nothing stands, so a link planted in between
  // makes the create fail instead of being followed.
  bool Clear(const std::wstring& path) const;
  // Whether the file open as `handle` (named `path` in the log) is no
  // reparse point and lies inside the roots as the file system resolves it.
  bool Holds(const std::wstring& path, void* handle) const;

 private:
  std::vector<std::wstring> roots_;
};
