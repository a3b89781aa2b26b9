// Adds a certificate (DER) to this user's trusted roots, where the code
// signature checks of later processes find it: the installer's
// whole-program test trusts its throw-away root in its own Wine prefix.
//   trust_root <certificate.der>
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (der.empty()) return 1;
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) return 1;
  const bool added = ::CertAddEncodedCertificateToStore(
                         store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE &&
                     ::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
  ::CertCloseStore(store, 0);
  return added ? 0 : 1;
}
