/*
 * Pure path rules behind the guard, with no Windows calls. PlainFinalPath turns a final path into
 * a plain drive or UNC path, and FoldersBetween lists the folders between a root and a file.
 * JudgeGuardFacts turns the facts gathered about an opened file into a verdict, which
 * GuardVerdictText names for the log. Containment is always decided by IsPathInside on paths that
 * NormalisePath accepts.
 */
#include "records/pathguard.h"

#include "records/filestatus.h"

std::wstring PlainFinalPath(const std::wstring& finalPath) {
  static const std::wstring kUnc = L"\\\\?\\UNC\\";
  static const std::wstring kLocal = L"\\\\?\\";
  std::wstring plain;
  // The UNC prefix is tested first because it also begins with the local prefix. Otherwise
  // "UNC\server..." would be taken as a local path and fail the drive check.
  if (finalPath.compare(0, kUnc.size(), kUnc) == 0) {
    plain = L"\\\\" + finalPath.substr(kUnc.size());
  } else if (finalPath.compare(0, kLocal.size(), kLocal) == 0) {
    plain = finalPath.substr(kLocal.size());
    // A drive letter and a colon; a volume name ("Volume{...}") is no path.
    if (plain.size() < 3 || plain[1] != L':' || plain[2] != L'\\') return std::wstring();
  } else {
    return std::wstring();
  }
  // A path NormalisePath rejects, such as one climbing with "..", yields empty.
  return NormalisePath(plain).empty() ? std::wstring() : plain;
}

std::vector<std::wstring> FoldersBetween(const std::wstring& root, const std::wstring& path) {
  std::vector<std::wstring> folders;
  if (!IsPathInside(path, {root})) return folders;
  const std::wstring base = NormalisePath(root);
  const std::wstring normal = NormalisePath(path);
  std::wstring folder = root;
  while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
  // The segments after the root, less the last (the file itself).
  const std::wstring rest = normal.substr(base.size() + 1);
  size_t start = 0;
  // Only segments followed by a backslash are taken, so the last one, the file, is left out. For
  // "p\q\setup.exe" this gives root\p, then root\p\q.
  for (size_t end = rest.find(L'\\'); end != std::wstring::npos; end = rest.find(L'\\', start)) {
    folder += L'\\' + rest.substr(start, end - start);
    folders.push_back(folder);
    start = end + 1;
  }
  return folders;
}

GuardVerdict JudgeGuardFacts(const GuardFacts& facts, const std::vector<std::wstring>& rootFinalPaths) {
  // Reparse and folder facts are checked before the final path, so a link is reported as a link
  // even when its final path is inside.
  if (facts.reparsePoint) return GuardVerdict::kReparsePoint;
  if (facts.reparseOnTheWay) return GuardVerdict::kReparseOnTheWay;
  if (facts.directory) return GuardVerdict::kDirectory;
  const std::wstring plain = PlainFinalPath(facts.finalPath);
  if (plain.empty()) return GuardVerdict::kUnresolved;
  if (!IsPathInside(plain, rootFinalPaths)) return GuardVerdict::kResolvesOutside;
  return GuardVerdict::kAllowed;
}

const wchar_t* GuardVerdictText(GuardVerdict verdict) {
  switch (verdict) {
    case GuardVerdict::kAllowed: return L"allowed";
    case GuardVerdict::kNotInsideRoots: return L"not inside the engine's folders";
    case GuardVerdict::kReparsePoint: return L"a junction or link";
    case GuardVerdict::kReparseOnTheWay: return L"reached through a junction or link";
    case GuardVerdict::kDirectory: return L"a folder";
    case GuardVerdict::kUnresolved: return L"its final path is unknown";
    case GuardVerdict::kResolvesOutside: return L"resolves outside the engine's folders";
  }
  // Reached only for a value outside the listed verdicts.
  return L"?";
}

std::vector<std::wstring> WithTemporaryRootFor(const std::wstring& path, std::vector<std::wstring> roots,
                                               const std::wstring& temp) {
  // The temporary folder counts as a root only for a path inside it.
  if (!temp.empty() && IsPathInside(path, {temp})) roots.push_back(temp);
  return roots;
}
