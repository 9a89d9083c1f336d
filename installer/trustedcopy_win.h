// A downloaded program or library is never started or loaded where it was
// downloaded (the shared product folder, which other users can write): it is
// copied into this run's launch folder, held open there and judged by the
// trust rules, and only the held copy is used.
#pragma once
#include <memory>
#include <string>

#include "installer/launchfolder_win.h"
#include "installer/signature_win.h"
#include "installer/trustpolicy.h"

// The copy of `shared` in `launch`'s run folder, held open, when the trust
// rules accept it for `role`. Null (logged) otherwise: a refused file is
// deleted there and in the shared folder, so the next start fetches it
// again; when the launch folder cannot be used, the shared file is kept.
std::unique_ptr<HeldFile> TakeTrustedCopy(LaunchFolder& launch, const std::wstring& shared,
                                          const TrustContext& context, FileRole role);

// A file already at a download's target from an earlier run, or put there
// by someone else, counts as downloaded: it is held and judged as the
// finished download would be, and deleted when refused so that it is
// fetched again. False when it was refused (and deleted, as far as that
// could be done); true when it passes or there is none.
bool KeepTrustedFileAt(const std::wstring& path, const TrustContext& context, FileRole role);

// Deletes a download from the shared folders through the path guard: a name
// there may be a link someone put in place of the file, and what it leads
// to stays. The roots are the download manager's folder, and the user's
// temporary folder for a file in it (the product folder's stand-in).
bool DeleteSharedFile(const std::wstring& path);
