// Puts a certificate (a DER file) into the machine's Root store of the Wine
// prefix the tests run in, so the test CA's leaves are trusted there and
// nowhere else: the host's own trust store is never touched.
//   trust_root <ca.der>      exit 0 when the CA is in the store
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trust_root <certificate.der>\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) {
    std::fprintf(stderr, "trust_root: cannot read %ls\n", argv[1]);
    return 3;
  }
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) {
    std::fprintf(stderr, "trust_root: CertOpenStore failed (0x%lx)\n", ::GetLastError());
    return 4;
  }
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "trust_root: CertAddEncodedCertificateToStore failed (0x%lx)\n", error);
    return 5;
  }
  std::printf("trust_root: %ls is in the machine Root store\n", argv[1]);
  return 0;
}
