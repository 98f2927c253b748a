// The TLS package of the security interface, "Microsoft Unified Security
// Protocol Provider", as a client over OpenSSL on memory buffers: the
// caller moves the bytes, the package turns them into records and back.
//
// Credentials (SCHANNEL_CRED or SCH_CREDENTIALS, outbound only) choose the
// protocol versions, restrict the cipher suites and may carry a client
// certificate (a context of "crypt32.dll" with its key). TLS 1.2 and 1.3
// are the only versions ever enabled; the bits of older ones are ignored.
// The server's certificate is never checked here: credentials must ask for
// manual validation (SCH_CRED_MANUAL_CRED_VALIDATION) and the caller checks
// the chain itself. Renegotiation is refused.
//
// InitializeSecurityContextW and DecryptMessage take only complete records
// (a 5-byte header with the length): what follows the records they used
// comes back as SECBUFFER_EXTRA; without one complete record the status is
// SEC_E_INCOMPLETE_MESSAGE and nothing is used. EncryptMessage writes the
// record (after anything the connection still owes the peer, such as a
// key update) contiguously from the header buffer on: the header, data and
// trailer buffers must follow each other in memory, and their sizes on
// return add up to the bytes to send.
//
// Layouts are our own; names and constants follow the public
// documentation.
#pragma once

#include "platform/win/Crypt32.h"
#include "platform/win/Sspi.h"

namespace qzv::win {

//--- Names and constants -------------------------------------------------------

inline constexpr const char* UNISP_NAME_A = "Microsoft Unified Security Protocol Provider";
inline constexpr const char16_t* UNISP_NAME_W = u"Microsoft Unified Security Protocol Provider";

inline constexpr ULONG SECBUFFER_MISSING = 4;
inline constexpr ULONG SECBUFFER_STREAM_TRAILER = 6;
inline constexpr ULONG SECBUFFER_STREAM_HEADER = 7;
inline constexpr ULONG SECBUFFER_ALERT = 17;
inline constexpr ULONG SECBUFFER_APPLICATION_PROTOCOLS = 18;

inline constexpr ULONG ISC_REQ_EXTENDED_ERROR = 0x00004000;
inline constexpr ULONG ISC_REQ_STREAM = 0x00008000;
inline constexpr ULONG ISC_RET_EXTENDED_ERROR = 0x00004000;
inline constexpr ULONG ISC_RET_STREAM = 0x00008000;

inline constexpr ULONG SECPKG_ATTR_STREAM_SIZES = 4;
inline constexpr ULONG SECPKG_ATTR_APPLICATION_PROTOCOL = 35;
inline constexpr ULONG SECPKG_ATTR_REMOTE_CERT_CONTEXT = 0x53;
inline constexpr ULONG SECPKG_ATTR_ISSUER_LIST_EX = 0x59;
inline constexpr ULONG SECPKG_ATTR_CONNECTION_INFO = 0x5A;

inline constexpr SECURITY_STATUS SEC_I_CONTEXT_EXPIRED = 0x00090317;
inline constexpr SECURITY_STATUS SEC_I_INCOMPLETE_CREDENTIALS = 0x00090320;
inline constexpr SECURITY_STATUS SEC_I_RENEGOTIATE = 0x00090321;
inline constexpr SECURITY_STATUS SEC_E_INCOMPLETE_MESSAGE = static_cast<SECURITY_STATUS>(0x80090318);
inline constexpr SECURITY_STATUS SEC_E_ILLEGAL_MESSAGE = static_cast<SECURITY_STATUS>(0x80090326);
inline constexpr SECURITY_STATUS SEC_E_ENCRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090329);
inline constexpr SECURITY_STATUS SEC_E_DECRYPT_FAILURE = static_cast<SECURITY_STATUS>(0x80090330);
inline constexpr SECURITY_STATUS SEC_E_ALGORITHM_MISMATCH = static_cast<SECURITY_STATUS>(0x80090331);
inline constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = static_cast<SECURITY_STATUS>(0x8009035D);

inline constexpr DWORD SCHANNEL_CRED_VERSION = 4;
inline constexpr DWORD SCH_CREDENTIALS_VERSION = 5;
inline constexpr DWORD SCH_CRED_MANUAL_CRED_VALIDATION = 0x00000008;
inline constexpr DWORD SCH_CRED_NO_DEFAULT_CREDS = 0x00000010;

inline constexpr DWORD SP_PROT_SSL2_SERVER = 0x00000004;
inline constexpr DWORD SP_PROT_SSL2_CLIENT = 0x00000008;
inline constexpr DWORD SP_PROT_SSL3_SERVER = 0x00000010;
inline constexpr DWORD SP_PROT_SSL3_CLIENT = 0x00000020;
inline constexpr DWORD SP_PROT_TLS1_SERVER = 0x00000040;
inline constexpr DWORD SP_PROT_TLS1_CLIENT = 0x00000080;
inline constexpr DWORD SP_PROT_TLS1_1_SERVER = 0x00000100;
inline constexpr DWORD SP_PROT_TLS1_1_CLIENT = 0x00000200;
inline constexpr DWORD SP_PROT_TLS1_2_SERVER = 0x00000400;
inline constexpr DWORD SP_PROT_TLS1_2_CLIENT = 0x00000800;
inline constexpr DWORD SP_PROT_TLS1_3_SERVER = 0x00001000;
inline constexpr DWORD SP_PROT_TLS1_3_CLIENT = 0x00002000;
inline constexpr DWORD SP_PROT_TLS1_2 = SP_PROT_TLS1_2_SERVER | SP_PROT_TLS1_2_CLIENT;
inline constexpr DWORD SP_PROT_TLS1_3 = SP_PROT_TLS1_3_SERVER | SP_PROT_TLS1_3_CLIENT;

inline constexpr int SecApplicationProtocolNegotiationExt_None = 0;
inline constexpr int SecApplicationProtocolNegotiationExt_NPN = 1;
inline constexpr int SecApplicationProtocolNegotiationExt_ALPN = 2;
inline constexpr int SecApplicationProtocolNegotiationStatus_None = 0;
inline constexpr int SecApplicationProtocolNegotiationStatus_Success = 1;
inline constexpr int SecApplicationProtocolNegotiationStatus_SelectedClientOnly = 2;
inline constexpr size_t MAX_PROTOCOL_ID_SIZE = 0xFF;

// What a CRYPTO_SETTINGS entry of SCH_CREDENTIALS disables.
inline constexpr int TlsParametersCngAlgUsageKeyExchange = 0;
inline constexpr int TlsParametersCngAlgUsageSignature = 1;
inline constexpr int TlsParametersCngAlgUsageCipher = 2;
inline constexpr int TlsParametersCngAlgUsageDigest = 3;
inline constexpr int TlsParametersCngAlgUsageCertSig = 4;

//--- Structures ----------------------------------------------------------------

// The legacy credential form. palgSupportedAlgs restricts the cipher
// suites: in each class of algorithm named there (cipher, hash, key
// exchange, signature) a suite must use one of those named (CALG_AES takes
// every key size); classes not named are not restricted.
struct SCHANNEL_CRED {
    DWORD dwVersion = SCHANNEL_CRED_VERSION;
    DWORD cCreds = 0;
    PCCERT_CONTEXT* paCred = nullptr;
    HCERTSTORE hRootStore = nullptr;
    DWORD cMappers = 0;
    void** aphMappers = nullptr;
    DWORD cSupportedAlgs = 0;
    ALG_ID* palgSupportedAlgs = nullptr;
    DWORD grbitEnabledProtocols = 0;
    DWORD dwMinimumCipherStrength = 0;
    DWORD dwMaximumCipherStrength = 0;
    DWORD dwSessionLifespan = 0;
    DWORD dwFlags = 0;
    DWORD dwCredFormat = 0;
};

// Length and MaximumLength in bytes.
struct UNICODE_STRING {
    USHORT Length = 0;
    USHORT MaximumLength = 0;
    WCHAR* Buffer = nullptr;
};

// Disables an algorithm by its CNG name for one use: ciphers "AES",
// "3DES", "DES", "RC4", "RC2", "CHACHA20_POLY1305", "CAMELLIA", "ARIA";
// digests "MD5", "SHA1", "SHA256", "SHA384"; key exchanges "RSA", "DH",
// "ECDH"; signatures "RSA", "DSA", "ECDSA". With bit lengths only the key
// sizes from dwMinBitLength to dwMaxBitLength are disabled (0: no bound).
struct CRYPTO_SETTINGS {
    int eAlgorithmUsage = 0;
    UNICODE_STRING strCngAlgId;
    DWORD cChainingModes = 0;
    UNICODE_STRING* rgstrChainingModes = nullptr;
    DWORD dwMinBitLength = 0;
    DWORD dwMaxBitLength = 0;
};

// Entries with ALPN ids are not used here.
struct TLS_PARAMETERS {
    DWORD cAlpnIds = 0;
    UNICODE_STRING* rgstrAlpnIds = nullptr;
    DWORD grbitDisabledProtocols = 0;
    DWORD cDisabledCrypto = 0;
    CRYPTO_SETTINGS* pDisabledCrypto = nullptr;
    DWORD dwFlags = 0;
};

// The newer credential form.
struct SCH_CREDENTIALS {
    DWORD dwVersion = SCH_CREDENTIALS_VERSION;
    DWORD dwCredFormat = 0;
    DWORD cCreds = 0;
    PCCERT_CONTEXT* paCred = nullptr;
    HCERTSTORE hRootStore = nullptr;
    DWORD cMappers = 0;
    void** aphMappers = nullptr;
    DWORD dwSessionLifespan = 0;
    DWORD dwFlags = 0;
    DWORD cTlsParameters = 0;
    TLS_PARAMETERS* pTlsParameters = nullptr;
};

struct SecPkgContext_StreamSizes {
    ULONG cbHeader = 0;
    ULONG cbTrailer = 0;
    ULONG cbMaximumMessage = 0;
    ULONG cBuffers = 0;
    ULONG cbBlockSize = 0;
};

struct SecPkgContext_ApplicationProtocol {
    int ProtoNegoStatus = 0;
    int ProtoNegoExt = 0;
    unsigned char ProtocolIdSize = 0;
    unsigned char ProtocolId[MAX_PROTOCOL_ID_SIZE] = {};
};

struct SecPkgContext_ConnectionInfo {
    DWORD dwProtocol = 0;
    ALG_ID aiCipher = 0;
    DWORD dwCipherStrength = 0;
    ALG_ID aiHash = 0;
    DWORD dwHashStrength = 0;
    ALG_ID aiExch = 0;
    DWORD dwExchStrength = 0;
};

// aIssuers is one block freed with FreeContextBuffer.
struct SecPkgContext_IssuerListInfoEx {
    PCERT_NAME_BLOB aIssuers = nullptr;
    DWORD cIssuers = 0;
};

//--- The package (called through the function table) -----------------------------

namespace schannel {

bool IsPackageName(const WCHAR* APackage);
bool IsCredential(const SecHandle* AHandle);
bool IsContext(const SecHandle* AHandle);

SECURITY_STATUS AcquireCredentials(ULONG ACredentialUse, void* AAuthData, PCredHandle ACredential,
                                   PTimeStamp AExpiry);
SECURITY_STATUS FreeCredentials(PCredHandle ACredential);
SECURITY_STATUS InitializeContext(PCredHandle ACredential, PCtxtHandle AContext, SEC_WCHAR* ATargetName,
                                  ULONG AContextReq, PSecBufferDesc AInput, PCtxtHandle ANewContext,
                                  PSecBufferDesc AOutput, ULONG* AContextAttr, PTimeStamp AExpiry);
SECURITY_STATUS DeleteContext(PCtxtHandle AContext);
SECURITY_STATUS QueryAttributes(PCtxtHandle AContext, ULONG AAttribute, void* ABuffer);
SECURITY_STATUS Encrypt(PCtxtHandle AContext, PSecBufferDesc AMessage);
SECURITY_STATUS Decrypt(PCtxtHandle AContext, PSecBufferDesc AMessage);

// Credential and context handles open now.
int32_t OpenHandleCount();

}  // namespace schannel

}  // namespace qzv::win
