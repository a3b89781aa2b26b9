// Code signatures (Windows): Authenticode through WinVerifyTrust, then the
// signer's certificate chain looked at once more, so that a chain that does
// not end at a trusted root is refused even by a system whose trust
// provider lets it pass (Wine's does), and last the signer's common name
// against the publisher the file must come from.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <fmt/format.h>

#include "common/gotext.h"
#include "common/windows_text.h"
#include "platform/signature.h"

// The SDK's flag that refuses MD2 and MD4 hashes; MinGW's header lacks it.
#ifndef WTD_DISABLE_MD2_MD4
#define WTD_DISABLE_MD2_MD4 0x00002000
#endif

namespace platform {
namespace {

// Why WinVerifyTrust refused a file, as the owner reads it.
std::string trustRefusal(LONG status) {
  switch (static_cast<HRESULT>(status)) {
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN: return "it is not signed";
    case TRUST_E_BAD_DIGEST:
    case CRYPT_E_HASH_VALUE: return "its signature does not match its contents";
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_CHAINING: return "its signature does not lead to a root this computer trusts";
    case CERT_E_EXPIRED: return "its signing certificate has expired";
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
    case TRUST_E_EXPLICIT_DISTRUST: return "its signing certificate has been revoked or is distrusted";
    case CERT_E_REVOCATION_FAILURE:
    case CRYPT_E_REVOCATION_OFFLINE:
    case CRYPT_E_NO_REVOCATION_CHECK: return "whether its signing certificate was revoked could not be checked";
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
    case TRUST_E_BASIC_CONSTRAINTS: return "its signing certificate is not one for signing programs";
    default: return "its signature was not accepted";
  }
}

// The chain's faults that refuse a signature. Left out: revocation that
// could not be looked up (WinVerifyTrust has already ruled on revocation).
constexpr DWORD kChainFaults =
    ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);

std::string chainRefusal(DWORD faults) {
  if (faults & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
    return "its signature does not lead to a root this computer trusts";
  }
  if (faults & (CERT_TRUST_IS_REVOKED | CERT_TRUST_IS_EXPLICIT_DISTRUST)) {
    return "its signing certificate has been revoked or is distrusted";
  }
  if (faults & CERT_TRUST_IS_NOT_TIME_VALID) return "its signing certificate has expired";
  if (faults & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "its signing certificate is not one for signing programs";
  return "its signing certificate's chain is not valid";
}

// The signing certificate's common name, "" when it has none.
std::wstring commonName(PCCERT_CONTEXT cert) {
  char oid[] = szOID_COMMON_NAME;
  const DWORD n = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
  if (n <= 1) return L"";
  std::wstring name(n, L'\0');
  const DWORD got = ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), n);
  name.resize(got > 0 ? got - 1 : 0);  // without the closing zero
  return name;
}

struct signerSeen {
  DWORD faults = ~DWORD{0};  // the chain's faults; all when there is no chain
  std::wstring name;         // the signing certificate's common name
};

// The signer's chain faults and name after a verification.
signerSeen signerOf(HANDLE state) {
  CRYPT_PROVIDER_DATA* data = ::WTHelperProvDataFromStateData(state);
  CRYPT_PROVIDER_SGNR* signer = data != nullptr ? ::WTHelperGetProvSignerFromChain(data, 0, FALSE, 0) : nullptr;
  if (signer == nullptr || signer->pChainContext == nullptr) return {};
  signerSeen out;
  out.faults = signer->pChainContext->TrustStatus.dwErrorStatus & kChainFaults;
  const CERT_CHAIN_CONTEXT* chain = signer->pChainContext;
  // The first element of the first simple chain is the signing certificate.
  if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
    out.name = commonName(chain->rgpChain[0]->rgpElement[0]->pCertContext);
  }
  return out;
}

}  // namespace

verifiedFile& verifiedFile::operator=(verifiedFile&& o) noexcept {
  if (this != &o) {
    if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

verifiedFile::~verifiedFile() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

corvel::Result<verifiedFile> verifyCodeSignature(const std::string& path, std::string_view publisher) {
  const std::wstring wide = corvel::win::widen(path);
  // Read and start only: nobody writes, renames or removes it meanwhile.
  HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return corvel::fail(corvel::win::pathError("open", path, ::GetLastError()));
  verifiedFile held(file);

  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof(info);
  info.pcwszFilePath = wide.c_str();
  info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof(data);
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_DISABLE_MD2_MD4;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  const signerSeen signer = status == ERROR_SUCCESS ? signerOf(data.hWVTStateData) : signerSeen{};
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  ::WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  if (status != ERROR_SUCCESS) {
    return corvel::fail(fmt::format("{} ({:#010x})", trustRefusal(status), static_cast<unsigned long>(status)));
  }
  if (signer.faults != 0) {
    return corvel::fail(fmt::format("{} (chain status {:#010x})", chainRefusal(signer.faults),
                                    static_cast<unsigned long>(signer.faults)));
  }
  if (publisher.empty() || signer.name != corvel::win::widen(publisher)) {
    return corvel::fail(fmt::format("it is signed by {}, not by {}", corvel::goQuote(corvel::win::narrow(signer.name)),
                                    corvel::goQuote(publisher)));
  }
  return held;
}

}  // namespace platform
