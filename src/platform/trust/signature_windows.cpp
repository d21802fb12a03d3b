#include "platform/trust/signature.h"

#include <vector>

#include "base/format.h"
#include "platform/core/unique_handle.h"
#include "platform/core/win.h"

#include <wincrypt.h>

#include <softpub.h>
#include <wintrust.h>

namespace stelvik::platform {
namespace {

// The certificate's subject as X.500 text, the same way for every file, so
// that two signers' texts compare as the names they are.
std::string SubjectText(PCCERT_CONTEXT cert) {
  const DWORD flags = CERT_X500_NAME_STR;
  DWORD size = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject,
                              flags, nullptr, 0);
  if (size <= 1)
    return "";
  std::wstring text(size, L'\0');
  size = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, flags,
                        text.data(), size);
  text.resize(size > 0 ? size - 1 : 0);
  return Narrow(text);
}

// What the chain's own status says is wrong with it; empty when nothing
// is. The trust verification under Wine accepts a chain to a root the
// machine does not trust, which this status still reports.
std::string ChainProblem(DWORD status) {
  // Revocation is not asked for here (ReadChain judges it on cached data),
  // so its status is not known.
  status &= ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION);
  if (status == CERT_TRUST_NO_ERROR)
    return "";
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT)
    return "its certificate chain ends in a root that this machine does "
           "not trust";
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN)
    return "its certificate chain does not reach a root";
  if (status & CERT_TRUST_IS_NOT_TIME_VALID)
    return "a certificate of its chain is not valid at this time";
  if (status & CERT_TRUST_IS_REVOKED)
    return "a certificate of its chain is revoked";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)
    return "its certificate is not for code signing";
  return Format("its certificate chain is not trusted (status 0x%x)",
                static_cast<uint64_t>(status));
}

// The trust verification's refusal in words: the system has no text for
// most of these codes.
std::string VerdictProblem(LONG verdict) {
  switch (verdict) {
    case TRUST_E_BAD_DIGEST:
      return "its digest does not match the file: the file was changed "
             "after it was signed";
    case CERT_E_UNTRUSTEDROOT:
      return ChainProblem(CERT_TRUST_IS_UNTRUSTED_ROOT);
    case CERT_E_CHAINING:
      return ChainProblem(CERT_TRUST_IS_PARTIAL_CHAIN);
    case CERT_E_EXPIRED:
      return ChainProblem(CERT_TRUST_IS_NOT_TIME_VALID);
    case CERT_E_REVOKED:
      return ChainProblem(CERT_TRUST_IS_REVOKED);
    case CERT_E_WRONG_USAGE:
      return ChainProblem(CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
    case TRUST_E_EXPLICIT_DISTRUST:
      return "its certificate is marked as not trusted on this machine";
    default:
      return SystemError(
                 Format("the system refuses it (0x%x)",
                        static_cast<uint64_t>(static_cast<DWORD>(verdict))),
                 static_cast<DWORD>(verdict))
          .Text();
  }
}

// The trust verification's state, closed on every way out.
class TrustState {
 public:
  explicit TrustState(const std::wstring& path) {
    file_.cbStruct = sizeof file_;
    file_.pcwszFilePath = path.c_str();
    data_.cbStruct = sizeof data_;
    data_.dwUIChoice = WTD_UI_NONE;
    data_.fdwRevocationChecks = WTD_REVOKE_NONE;
    data_.dwUnionChoice = WTD_CHOICE_FILE;
    data_.pFile = &file_;
    data_.dwStateAction = WTD_STATEACTION_VERIFY;
    data_.dwProvFlags =
        WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL;
  }
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data_);
  }

  LONG Verify() {
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action,
                          &data_);
  }
  // The first signer, with its certificate chain, once verified.
  CRYPT_PROVIDER_SGNR* Signer() const {
    CRYPT_PROVIDER_DATA* provider =
        WTHelperProvDataFromStateData(data_.hWVTStateData);
    return provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0)
                    : nullptr;
  }

 private:
  WINTRUST_FILE_INFO file_{};
  WINTRUST_DATA data_{};
};

// The certificate that signed `path`, found in the store of certificates
// its embedded signature carries, with that store.
struct EmbeddedSigner {
  UniqueCertStore store;
  UniqueCertContext cert;
};

// Nothing when the file carries no embedded signature.
Result<std::optional<EmbeddedSigner>> OpenEmbeddedSigner(
    const std::string& path) {
  const std::wstring wide = Wide(path);
  DWORD encoding = 0;
  DWORD contentType = 0;
  DWORD formatType = 0;
  EmbeddedSigner result;
  UniqueCryptMsg message;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, wide.c_str(),
                        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding,
                        &contentType, &formatType, result.store.put(),
                        message.put(), nullptr)) {
    const DWORD code = GetLastError();
    // No embedded signature, or not a file that can carry one.
    if (code == static_cast<DWORD>(CRYPT_E_NO_MATCH) ||
        code == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ||
        code == static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN)) {
      return std::optional<EmbeddedSigner>();
    }
    return Fail(SystemError(Format("read the signature of %s", path), code));
  }
  DWORD size = 0;
  if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, nullptr,
                        &size)) {
    return Fail(LastError(Format("read the signer of %s", path)));
  }
  std::vector<BYTE> buffer(size);
  if (!CryptMsgGetParam(message.get(), CMSG_SIGNER_INFO_PARAM, 0, buffer.data(),
                        &size)) {
    return Fail(LastError(Format("read the signer of %s", path)));
  }
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  result.cert = UniqueCertContext(
      CertFindCertificateInStore(result.store.get(), encoding, 0,
                                 CERT_FIND_SUBJECT_CERT, &wanted, nullptr));
  if (!result.cert)
    return Fail(LastError(Format("find the signing certificate of %s", path)));
  return std::optional<EmbeddedSigner>(std::move(result));
}

// A public key as the DER bytes of its SubjectPublicKeyInfo.
Result<std::string> EncodedKey(const CERT_PUBLIC_KEY_INFO& key) {
  DWORD size = 0;
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &key, nullptr,
                         &size)) {
    return Fail(LastError("encode a public key"));
  }
  std::string bytes(size, '\0');
  if (!CryptEncodeObject(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, &key,
                         reinterpret_cast<BYTE*>(bytes.data()), &size)) {
    return Fail(LastError("encode a public key"));
  }
  bytes.resize(size);
  return bytes;
}

struct ChainReading {
  std::vector<std::string> issuer_keys;
  bool revoked = false;
};

// The chain the system builds above `cert`, from its stores and `extra`
// (the certificates the signature carries). Revocation is judged on what
// this machine holds already, never fetched: an offline machine is not
// held up, and only a certificate it knows to be revoked counts. The chain
// is built whatever its time validity, so an expired certificate still
// shows its issuers.
Result<ChainReading> ReadChain(PCCERT_CONTEXT cert, HCERTSTORE extra) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  UniqueCertChain chain;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, extra, &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT |
                                   CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY,
                               nullptr, chain.put())) {
    return Fail(LastError("build the certificate chain"));
  }
  ChainReading reading;
  reading.revoked =
      (chain.get()->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) != 0;
  if (chain.get()->cChain == 0)
    return reading;
  const CERT_SIMPLE_CHAIN* simple = chain.get()->rgpChain[0];
  for (DWORD i = 0; i < simple->cElement; ++i) {
    CERT_INFO* info = simple->rgpElement[i]->pCertContext->pCertInfo;
    // The signing certificate is its own issuer only when it stands alone.
    const bool ownIssuer =
        simple->cElement == 1 &&
        CertCompareCertificateName(X509_ASN_ENCODING, &info->Subject,
                                   &info->Issuer);
    if (i == 0 && !ownIssuer)
      continue;
    ASSIGN_OR_RETURN(std::string key, EncodedKey(info->SubjectPublicKeyInfo));
    reading.issuer_keys.push_back(std::move(key));
  }
  return reading;
}

// The chain above the signer of `path`'s embedded signature.
Result<ChainReading> ReadEmbeddedChain(const std::string& path) {
  ASSIGN_OR_RETURN(std::optional<EmbeddedSigner> signer,
                   OpenEmbeddedSigner(path));
  if (!signer)
    return Fail(Format("%s carries no embedded signer", path));
  return ReadChain(signer->cert.get(), signer->store.get());
}

}  // namespace

Result<std::optional<std::string>> ReadSignerSubject(const std::string& path) {
  ASSIGN_OR_RETURN(std::optional<EmbeddedSigner> signer,
                   OpenEmbeddedSigner(path));
  if (!signer)
    return std::optional<std::string>();
  std::string subject = SubjectText(signer->cert.get());
  if (subject.empty())
    return Fail(Format("the signing certificate of %s names no subject", path));
  return std::optional<std::string>(std::move(subject));
}

Result<std::optional<Signer>> ReadSigner(const std::string& path) {
  ASSIGN_OR_RETURN(std::optional<EmbeddedSigner> signer,
                   OpenEmbeddedSigner(path));
  if (!signer)
    return std::optional<Signer>();
  std::string subject = SubjectText(signer->cert.get());
  if (subject.empty())
    return Fail(Format("the signing certificate of %s names no subject", path));
  ASSIGN_OR_RETURN(ChainReading chain,
                   ReadChain(signer->cert.get(), signer->store.get()),
                   Format("read the certificate chain of %s", path));
  return std::optional<Signer>(
      Signer{std::move(subject), std::move(chain.issuer_keys)});
}

Result<FileSignature> VerifyFileSignature(const std::string& path) {
  const std::wstring wide = Wide(path);
  TrustState trust(wide);
  const LONG verdict = trust.Verify();
  FileSignature result;
  if (verdict == TRUST_E_NOSIGNATURE || verdict == TRUST_E_SUBJECT_FORM_UNKNOWN)
    return result;
  if (verdict == TRUST_E_PROVIDER_UNKNOWN ||
      verdict == TRUST_E_ACTION_UNKNOWN) {
    return Fail(SystemError(Format("verify the signature of %s", path),
                            static_cast<DWORD>(verdict)));
  }
  CRYPT_PROVIDER_SGNR* signer = trust.Signer();
  if (signer != nullptr && signer->csCertChain > 0 &&
      signer->pasCertChain[0].pCert != nullptr) {
    result.publisher = SubjectText(signer->pasCertChain[0].pCert);
  }
  if (verdict != ERROR_SUCCESS) {
    result.state = SignatureState::kInvalid;
    result.problem = VerdictProblem(verdict);
    return result;
  }
  if (signer == nullptr || signer->pChainContext == nullptr) {
    result.state = SignatureState::kInvalid;
    result.problem = "its certificate chain could not be read";
    return result;
  }
  result.problem =
      ChainProblem(signer->pChainContext->TrustStatus.dwErrorStatus);
  if (!result.problem.empty()) {
    result.state = SignatureState::kInvalid;
    return result;
  }
  // The same signer read again for its issuers, and its chain judged for
  // revocation on cached data.
  Result<ChainReading> chain = ReadEmbeddedChain(path);
  if (!chain) {
    result.state = SignatureState::kInvalid;
    result.problem =
        Format("its certificate chain could not be read: %v", chain.error());
    return result;
  }
  if (chain->revoked) {
    result.state = SignatureState::kInvalid;
    result.problem = ChainProblem(CERT_TRUST_IS_REVOKED);
    return result;
  }
  result.issuer_keys = std::move(chain->issuer_keys);
  result.state = SignatureState::kValid;
  return result;
}

}  // namespace stelvik::platform
