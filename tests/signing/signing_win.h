// The Windows tests' side of the signing service (signing_service.py), which
// ctest starts as a fixture and names through DS_SIGNING_DIR: two throwaway
// code-signing certificates, A and B, whose keys the tests never see.
#pragma once
#include <string>

namespace testsigning {

enum class Signer { kA, kB };

// False when the test runs without the fixture.
bool Available();

// The signer's certificate (PEM), for a stamping tool's --publisher.
std::wstring CertificatePath(Signer signer);

// Signs the unsigned program `source` with `signer` into `target`. With
// `restyle`, one letter of its DOS stub's text is changed first: another
// program of the same size, validly signed, that runs as the original.
// Empty on success, else what went wrong.
std::wstring Sign(const std::wstring& source, Signer signer, const std::wstring& target, bool restyle = false);

}  // namespace testsigning
