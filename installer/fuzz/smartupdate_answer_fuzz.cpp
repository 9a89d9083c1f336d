// The update server's answer as it comes off the network, read and judged
// against a revision; the first byte picks the revision the stub carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/download_address.h"
#include "config/file_name.h"
#include "foundation/strings.h"
#include "installer/smartupdate.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

UtcTime FixedNow() { return UtcTime{2024, 2, 29, 12, 0, 0}; }

const wchar_t* const kRevisions[] = {L"3.0.0.100", L"", L"0", L"99999999999999999999.1", L"3.1", L"1.2.3.4.5.6"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::wstring revision = kRevisions[data[0] % (sizeof(kRevisions) / sizeof(kRevisions[0]))];
  const std::wstring answer = Basalt::Utf8ToWide(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

  const auto response = ReadSmartUpdateAnswer(answer);
  Check(response != nullptr);
  SmartUpdateOffer offer;
  if (response->IsNewer(revision, offer, FixedNow)) {
    // Whatever is offered can be downloaded into the product folder.
    Check(IsDownloadAddress(offer.downloadUrl));
    const std::wstring name = FileNameFromUri(offer.downloadUrl);
    Check(IsSafeFileName(name));
    // Only a program, and a hash that is one or none.
    Check(name.size() > 4 && Basalt::ToLowerAscii(name.substr(name.size() - 4)) == L".exe");
    Check(offer.sha256.empty() ||
          (offer.sha256.size() == 64 && offer.sha256.find_first_not_of(L"0123456789ABCDEF") == std::wstring::npos));
    Check(!offer.onlineVersion.empty() && offer.onlineVersion.size() <= kMaxOnlineVersion);
    Check(!offer.releaseDate.empty());
  }
  // The date and the query's encoding on the answer's text itself.
  Check(!ReleaseDateText(answer, FixedNow).empty());
  SmartUpdateQuery query;
  query.partnerId = answer;
  const std::wstring url = query.Url();
  Check(url.find(L'#') == std::wstring::npos && url.find(L' ') == std::wstring::npos);
  return 0;
}
