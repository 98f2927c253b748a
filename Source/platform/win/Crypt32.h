// The certificate functions of "crypt32.dll" over OpenSSL and a folder of
// certificate stores: stores by name and location, certificates found by
// thumbprint or one by one, chains for client authentication, PKCS#12
// import, hex text to bytes, chain building and the SSL chain policy.
//
// The store folder holds "CurrentUser" and "LocalMachine", each with the
// stores "MY", "Root", "Trust" and "CA" (names compared without case): PEM
// files (.pem, .crt, .cer) with certificates and, for the certificate they
// hold, a private key (in the same file or in "<name>.key" beside it), DER
// files (.cer, .der) and PKCS#12 files (.p12, .pfx) without a password. A
// private key is taken only from a file its owner alone may read; the
// certificate of a key refused so comes without a key. "Root" also holds
// the system's trusted certificates (ca-certificates' bundle).
//
// Layouts are our own; names and constants follow the public
// documentation. Contexts, chains and stores are counted: a context keeps
// its store alive until it is freed. No revocation is checked.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/win/Windows.h"

struct x509_st;
struct evp_pkey_st;

namespace qzv::win {

//--- Types -------------------------------------------------------------------

using ALG_ID = uint32_t;
using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = uintptr_t;
using HCERTCHAINENGINE = void*;

struct FILETIME {
    DWORD dwLowDateTime = 0;
    DWORD dwHighDateTime = 0;
};
using LPFILETIME = FILETIME*;

struct CRYPT_INTEGER_BLOB {
    DWORD cbData = 0;
    BYTE* pbData = nullptr;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using PCRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB*;
using PCERT_NAME_BLOB = CRYPT_INTEGER_BLOB*;

// pCertInfo is not filled here: the encoded form is the certificate.
struct CERT_CONTEXT {
    DWORD dwCertEncodingType = 0;
    BYTE* pbCertEncoded = nullptr;
    DWORD cbCertEncoded = 0;
    void* pCertInfo = nullptr;
    HCERTSTORE hCertStore = nullptr;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_TRUST_STATUS {
    DWORD dwErrorStatus = 0;
    DWORD dwInfoStatus = 0;
};

struct CERT_CHAIN_ELEMENT {
    DWORD cbSize = sizeof(CERT_CHAIN_ELEMENT);
    PCCERT_CONTEXT pCertContext = nullptr;
    CERT_TRUST_STATUS TrustStatus;
    void* pRevocationInfo = nullptr;
    void* pIssuanceUsage = nullptr;
    void* pApplicationUsage = nullptr;
    LPCWSTR pwszExtendedErrorInfo = nullptr;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

// Element 0 is the certificate the chain was built for.
struct CERT_SIMPLE_CHAIN {
    DWORD cbSize = sizeof(CERT_SIMPLE_CHAIN);
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement = 0;
    PCERT_CHAIN_ELEMENT* rgpElement = nullptr;
    void* pTrustListInfo = nullptr;
    BOOL fHasRevocationFreshnessTime = 0;
    DWORD dwRevocationFreshnessTime = 0;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT {
    DWORD cbSize = sizeof(CERT_CHAIN_CONTEXT);
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain = 0;
    PCERT_SIMPLE_CHAIN* rgpChain = nullptr;
    DWORD cLowerQualityChainContext = 0;
    const CERT_CHAIN_CONTEXT** rgpLowerQualityChainContext = nullptr;
    BOOL fHasRevocationFreshnessTime = 0;
    DWORD dwRevocationFreshnessTime = 0;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

struct CERT_ENHKEY_USAGE {
    DWORD cUsageIdentifier = 0;
    LPSTR* rgpszUsageIdentifier = nullptr;
};

struct CERT_USAGE_MATCH {
    DWORD dwType = 0;
    CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
    DWORD cbSize = sizeof(CERT_CHAIN_PARA);
    CERT_USAGE_MATCH RequestedUsage;
};

struct HTTPSPolicyCallbackData {
    DWORD cbSize = sizeof(HTTPSPolicyCallbackData);
    DWORD dwAuthType = 0;
    DWORD fdwChecks = 0;
    WCHAR* pwszServerName = nullptr;
};
using SSL_EXTRA_CERT_CHAIN_POLICY_PARA = HTTPSPolicyCallbackData;

struct CERT_CHAIN_POLICY_PARA {
    DWORD cbSize = sizeof(CERT_CHAIN_POLICY_PARA);
    DWORD dwFlags = 0;
    void* pvExtraPolicyPara = nullptr;
};

struct CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize = sizeof(CERT_CHAIN_POLICY_STATUS);
    DWORD dwError = 0;
    LONG lChainIndex = 0;
    LONG lElementIndex = 0;
    void* pvExtraPolicyStatus = nullptr;
};

struct CERT_CHAIN_FIND_BY_ISSUER_PARA {
    DWORD cbSize = sizeof(CERT_CHAIN_FIND_BY_ISSUER_PARA);
    LPCSTR pszUsageIdentifier = nullptr;
    DWORD dwKeySpec = 0;
    DWORD dwAcquirePrivateKeyFlags = 0;
    DWORD cIssuer = 0;
    CERT_NAME_BLOB* rgIssuer = nullptr;
    void* pfnFindCallback = nullptr;
    void* pvFindArg = nullptr;
};

//--- Constants -----------------------------------------------------------------

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// Store providers, passed in the place of a name.
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(10);
inline const LPCSTR CERT_STORE_PROV_SYSTEM = CERT_STORE_PROV_SYSTEM_W;

inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x00000002;

inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x00010000;
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
inline constexpr DWORD CERT_CHAIN_FIND_BY_ISSUER = 1;

inline constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
inline constexpr DWORD CRYPT_STRING_HEX = 0x00000004;

inline const LPCSTR CERT_CHAIN_POLICY_BASE = reinterpret_cast<LPCSTR>(1);
inline const LPCSTR CERT_CHAIN_POLICY_SSL = reinterpret_cast<LPCSTR>(4);
inline constexpr DWORD AUTHTYPE_CLIENT = 1;
inline constexpr DWORD AUTHTYPE_SERVER = 2;
inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

inline constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
inline constexpr const char* szOID_SERVER_GATED_CRYPTO = "1.3.6.1.4.1.311.10.3.3";
// The older server-gated-crypto usage some early browser certificates carry.
inline constexpr const char* szOID_SERVER_GATED_CRYPTO_LEGACY = "2.16.840.1.113730.4.1";

// Trust status bits of chains and their elements.
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
inline constexpr DWORD CERT_TRUST_HAS_WEAK_SIGNATURE = 0x00100000;

// Results.
inline constexpr DWORD ERROR_INVALID_PASSWORD = 86;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;
inline constexpr DWORD CRYPT_E_PENDING_CLOSE = 0x8009200F;
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010A;
inline constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;

// Algorithm identifiers.
inline constexpr ALG_ID ALG_CLASS_SIGNATURE = 1 << 13;
inline constexpr ALG_ID ALG_CLASS_DATA_ENCRYPT = 3 << 13;
inline constexpr ALG_ID ALG_CLASS_HASH = 4 << 13;
inline constexpr ALG_ID ALG_CLASS_KEY_EXCHANGE = 5 << 13;
inline constexpr ALG_ID GET_ALG_CLASS(ALG_ID AValue) { return AValue & (7 << 13); }

inline constexpr ALG_ID CALG_3DES = 0x00006603;
inline constexpr ALG_ID CALG_3DES_112 = 0x00006609;
inline constexpr ALG_ID CALG_AES = 0x00006611;
inline constexpr ALG_ID CALG_AES_128 = 0x0000660E;
inline constexpr ALG_ID CALG_AES_192 = 0x0000660F;
inline constexpr ALG_ID CALG_AES_256 = 0x00006610;
inline constexpr ALG_ID CALG_AGREEDKEY_ANY = 0x0000AA03;
inline constexpr ALG_ID CALG_CYLINK_MEK = 0x0000660C;
inline constexpr ALG_ID CALG_DES = 0x00006601;
inline constexpr ALG_ID CALG_DESX = 0x00006604;
inline constexpr ALG_ID CALG_DH_EPHEM = 0x0000AA02;
inline constexpr ALG_ID CALG_DH_SF = 0x0000AA01;
inline constexpr ALG_ID CALG_DSS_SIGN = 0x00002200;
inline constexpr ALG_ID CALG_ECDH = 0x0000AA05;
inline constexpr ALG_ID CALG_ECDH_EPHEM = 0x0000AE06;
inline constexpr ALG_ID CALG_ECDSA = 0x00002203;
inline constexpr ALG_ID CALG_ECMQV = 0x0000A001;
inline constexpr ALG_ID CALG_HASH_REPLACE_OWF = 0x0000800B;
inline constexpr ALG_ID CALG_HUGHES_MD5 = 0x0000A003;
inline constexpr ALG_ID CALG_HMAC = 0x00008009;
inline constexpr ALG_ID CALG_KEA_KEYX = 0x0000AA04;
inline constexpr ALG_ID CALG_MAC = 0x00008005;
inline constexpr ALG_ID CALG_MD2 = 0x00008001;
inline constexpr ALG_ID CALG_MD4 = 0x00008002;
inline constexpr ALG_ID CALG_MD5 = 0x00008003;
inline constexpr ALG_ID CALG_NO_SIGN = 0x00002000;
inline constexpr ALG_ID CALG_OID_INFO_CNG_ONLY = 0xFFFFFFFF;
inline constexpr ALG_ID CALG_OID_INFO_PARAMETERS = 0xFFFFFFFE;
inline constexpr ALG_ID CALG_PCT1_MASTER = 0x00004C04;
inline constexpr ALG_ID CALG_RC2 = 0x00006602;
inline constexpr ALG_ID CALG_RC4 = 0x00006801;
inline constexpr ALG_ID CALG_RC5 = 0x0000660D;
inline constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x00002400;
inline constexpr ALG_ID CALG_SCHANNEL_ENC_KEY = 0x00004C07;
inline constexpr ALG_ID CALG_SCHANNEL_MAC_KEY = 0x00004C03;
inline constexpr ALG_ID CALG_SCHANNEL_MASTER_HASH = 0x00004C02;
inline constexpr ALG_ID CALG_SEAL = 0x00006802;
inline constexpr ALG_ID CALG_SHA = 0x00008004;
inline constexpr ALG_ID CALG_SHA1 = 0x00008004;
inline constexpr ALG_ID CALG_SHA_256 = 0x0000800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x0000800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x0000800E;
inline constexpr ALG_ID CALG_SKIPJACK = 0x0000660A;
inline constexpr ALG_ID CALG_SSL2_MASTER = 0x00004C05;
inline constexpr ALG_ID CALG_SSL3_MASTER = 0x00004C01;
inline constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x00008008;
inline constexpr ALG_ID CALG_TEK = 0x0000660B;
inline constexpr ALG_ID CALG_TLS1_MASTER = 0x00004C06;
inline constexpr ALG_ID CALG_TLS1PRF = 0x0000800A;

//--- Functions -------------------------------------------------------------------

// Each sets the last error when it fails.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
// Builds the chain of pCertContext: trusted are the Root stores (with the
// system's certificates) and the CA stores of both locations; the
// additional store and the certificate's own store give untrusted
// intermediates. The leaf's extended key usage is matched against the
// requested usage (a leaf without one is valid for every usage). A
// requested server (or server-gated) or client authentication usage holds
// the whole chain to the TLS library's rules for that purpose: each
// authority's extended key usage, where it has one, allows it, and the
// leaf's key usage suits a TLS peer. Keys and signatures below the
// security level of the system's TLS configuration are weak
// (CERT_TRUST_HAS_WEAK_SIGNATURE). The status is the first fault found.
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD dwFlags,
                             void* pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
// CERT_CHAIN_POLICY_SSL (and BASE, without the name): dwError is, by the
// first that applies, TRUST_E_CERT_SIGNATURE (also a weak key or digest),
// CERT_E_UNTRUSTEDROOT (an untrusted or self-signed root, an unknown
// issuer), CERT_E_CHAINING (any other chain fault), CERT_E_EXPIRED (also
// not yet valid), CERT_E_WRONG_USAGE, CERT_E_CN_NO_MATCH (the server name,
// or IP literal, of a server's policy data; a wildcard stands for one
// whole label only); 0 for a sound chain.
BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
// The system provider (a wide name) or a new memory store. A system store
// is read from its folder when it is opened; with
// CERT_STORE_OPEN_EXISTING_FLAG a missing folder fails with
// ERROR_FILE_NOT_FOUND, otherwise it gives an empty store.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara);
// The current user's store of that name.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
// The next certificate after pPrevCertContext (which is freed) that
// matches: CERT_FIND_ANY, or CERT_FIND_HASH with the SHA-1 of the encoded
// certificate. Null with CRYPT_E_NOT_FOUND when none is left.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext);
// CERT_CHAIN_FIND_BY_ISSUER: the chain of the next certificate with a
// private key whose usage allows pszUsageIdentifier and whose chain holds
// a certificate issued by one of rgIssuer (any issuer when there are
// none). The previous chain is freed.
PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
// A memory store with the file's certificate (first, with its key) and the
// other certificates it holds. A null or empty password opens a file
// without one; a wrong password fails with ERROR_INVALID_PASSWORD.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD dwFlags);
// CRYPT_STRING_HEX: pairs of hex digits, white space between them allowed.
// With pbBinary null *pcbBinary gets the size; a short buffer fails with
// ERROR_MORE_DATA, other digits with ERROR_INVALID_DATA. cchString 0 reads
// up to the terminator.
BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags);

//--- Settings and the stand-ins' side ----------------------------------------------------

// The folder of the stores; by default "qzv/certificate-stores" in the
// user's configuration folder (XDG_CONFIG_HOME, else ~/.config).
String CertificateStoreFolder();
void SetCertificateStoreFolder(const String& AFolder);

// Stores, certificate contexts and chains held now (for leak checks).
int32_t Crypt32OpenObjectCount();

// The certificate and key behind a context (borrowed; the key may be
// null); False for a pointer that is no context of ours.
bool CertContextMaterial(PCCERT_CONTEXT AContext, x509_st** ACertificate, evp_pkey_st** AKey);
// The certificates of the context's own store (borrowed: the context keeps
// them).
std::vector<x509_st*> CertContextStoreCertificates(PCCERT_CONTEXT AContext);
// A context for ACertificate in a new memory store that also holds the
// certificates of AChain (each up-referenced); the caller frees it.
PCCERT_CONTEXT CertContextFromCertificates(x509_st* ACertificate, const std::vector<x509_st*>& AChain);

// Registers "crypt32.dll" (loadable when OpenSSL is).
struct TCrypt32ModuleRegistration {
    TCrypt32ModuleRegistration();
};
inline const TCrypt32ModuleRegistration GCrypt32ModuleRegistration;

}  // namespace qzv::win
