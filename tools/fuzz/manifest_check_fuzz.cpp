// The stamping tool's checks on whatever a vendor's file holds; the first
// byte picks the product or the language manifest and the fault-injection
// option. A manifest that passes must give a resource the stub decodes back
// to the text it was checked as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/product_manifest.h"
#include "foundation/strings.h"
#include "tools/manifestcheck.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool product = (data[0] & 1) == 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  ProductCheckOptions options;
  options.allowFailCondition = (data[0] & 2) != 0;
  const CheckedManifest checked = product ? CheckProductManifest(text, options) : CheckLanguageManifest(text);
  for (const ManifestProblem& problem : checked.problems) {
    Check(problem.line >= 1 && !problem.text.empty());
  }
  if (checked.problems.empty()) {
    Check(!checked.resource.empty());
    const bool mark = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const std::wstring wide = Basalt::Utf8ToWide(mark ? text.substr(3) : text);
    const std::wstring seen = DecodeManifestResource(checked.resource.data(), checked.resource.size());
    Check(seen == (product ? wide.substr(1) : wide));
  } else {
    Check(checked.resource.empty());
  }
  return 0;
}
