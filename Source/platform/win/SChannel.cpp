/*
 * Serves the client side of TLS 1.2 and 1.3 behind the SSPI structures and status codes, with
 * OpenSSL running the protocol over memory BIOs, so the caller does the network traffic.
 * AcquireCredentials turns a credential structure into an SSL_CTX; InitializeContext builds a
 * connection on it and is called with the peer's bytes until it returns SEC_E_OK; then Encrypt and
 * Decrypt work inside the caller's buffers. Handles are ids into one process-wide table with its
 * own lock. Each context has a second lock, held while OpenSSL works on it; where both are held,
 * the table's is taken last.
 */
#include "platform/win/SChannel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "platform/win/OpenSSLLibrary.h"

namespace qzv::win::schannel {

namespace {

// The kind goes into dwUpper of a handle and the table id into dwLower, so a credential handle
// passed where a context is wanted is turned down before the lookup.
constexpr ULONG_PTR KCredentialKind = 0x53434843;  // "SCHC"
constexpr ULONG_PTR KContextKind = 0x53434858;     // "SCHX"

constexpr ULONG KRecordHeader = 5;
// Room for the tag and padding of a record and for what the connection
// owes the peer when the next record goes out (a key update, an alert).
constexpr ULONG KTrailer = 2048;
// The most plaintext one record may hold. Encrypt refuses more, so one call makes at most one data
// record and its size can be predicted.
constexpr ULONG KMaximumMessage = 16384;
// The largest ciphertext a record may carry.
constexpr size_t KMaximumRecord = 16384 + 2048;
// More than the tag, padding and explicit nonce of any suite add.
constexpr size_t KRecordOverhead = 256;

//--- Cipher suites ---------------------------------------------------------------

// A suite by the algorithms of each class, as the connection reports them.
struct TSuite {
    // A class that finds no entry in the tables below keeps 0 and an empty name. Such a 0 matches
    // nothing in a legacy list, and an empty name matches no disabled algorithm.
    ALG_ID Cipher = 0;
    const char* CipherName = "";
    DWORD CipherBits = 0;
    ALG_ID Hash = 0;
    const char* HashName = "";
    ALG_ID Exchange = 0;
    const char* ExchangeName = "";
    ALG_ID Sign = 0;
    const char* SignName = "";
    bool Tls13 = false;
};

struct TCipherNid {
    int Nid;
    ALG_ID Alg;
    const char* Name;
};

// Ciphers with Alg 0 have no ALG_ID here and are known by name alone. A legacy list that names any
// cipher therefore shuts them out, while the newer form can still disable them by name.
constexpr TCipherNid KCiphers[] = {
    {NID_aes_128_gcm, CALG_AES_128, "AES"},     {NID_aes_128_cbc, CALG_AES_128, "AES"},
    {NID_aes_128_ccm, CALG_AES_128, "AES"},     {NID_aes_192_gcm, CALG_AES_192, "AES"},
    {NID_aes_192_cbc, CALG_AES_192, "AES"},     {NID_aes_256_gcm, CALG_AES_256, "AES"},
    {NID_aes_256_cbc, CALG_AES_256, "AES"},     {NID_aes_256_ccm, CALG_AES_256, "AES"},
    {NID_des_ede3_cbc, CALG_3DES, "3DES"},      {NID_des_cbc, CALG_DES, "DES"},
    {NID_rc4, CALG_RC4, "RC4"},                 {NID_rc2_cbc, CALG_RC2, "RC2"},
    {NID_chacha20_poly1305, 0, "CHACHA20_POLY1305"},
    {NID_camellia_128_cbc, 0, "CAMELLIA"},      {NID_camellia_256_cbc, 0, "CAMELLIA"},
    {NID_aria_128_gcm, 0, "ARIA"},              {NID_aria_256_gcm, 0, "ARIA"},
};

constexpr TCipherNid KHashes[] = {
    {NID_md5, CALG_MD5, "MD5"},
    {NID_sha1, CALG_SHA1, "SHA1"},
    {NID_sha256, CALG_SHA_256, "SHA256"},
    {NID_sha384, CALG_SHA_384, "SHA384"},
};

// TLS 1.3 suites name no exchange: it is an ephemeral one, elliptic in
// practice.
constexpr TCipherNid KExchanges[] = {
    {NID_kx_rsa, CALG_RSA_KEYX, "RSA"},
    {NID_kx_ecdhe, CALG_ECDH_EPHEM, "ECDH"},
    {NID_kx_dhe, CALG_DH_EPHEM, "DH"},
    {NID_kx_any, CALG_ECDH_EPHEM, "ECDH"},
};

// TLS 1.3 suites report no particular authentication, so they find no entry here and Sign stays 0.
// Both filters below leave signatures out for them.
constexpr TCipherNid KSignatures[] = {
    {NID_auth_rsa, CALG_RSA_SIGN, "RSA"},
    {NID_auth_ecdsa, CALG_ECDSA, "ECDSA"},
    {NID_auth_dss, CALG_DSS_SIGN, "DSA"},
};

// Null for a NID that is not in the table; SuiteOf then leaves the defaults of that class in
// place.
template <size_t N>
const TCipherNid* FindNid(const TCipherNid (&ATable)[N], int ANid) {
    for (const TCipherNid& E : ATable)
        if (E.Nid == ANid) return &E;
    return nullptr;
}

TSuite SuiteOf(const TOpenSSLLibrary& L, const SSL_CIPHER* ACipher) {
    TSuite S;
    int LBits = 0;
    if (const TCipherNid* C = FindNid(KCiphers, L.SSL_CIPHER_get_cipher_nid(ACipher))) {
        S.Cipher = C->Alg;
        S.CipherName = C->Name;
    }
    // The return value is the count of secret bits, the one the strength limits are compared with.
    // LBits receives the bits the algorithm processes and is not used.
    S.CipherBits = static_cast<DWORD>(L.SSL_CIPHER_get_bits(ACipher, &LBits));
    // An AEAD suite has no MAC digest: its handshake digest stands for it.
    int LHash = L.SSL_CIPHER_get_digest_nid(ACipher);
    if (LHash == NID_undef)
        if (const EVP_MD* LDigest = L.SSL_CIPHER_get_handshake_digest(ACipher)) LHash = L.EVP_MD_get_type(LDigest);
    if (const TCipherNid* H = FindNid(KHashes, LHash)) {
        S.Hash = H->Alg;
        S.HashName = H->Name;
    }
    if (const TCipherNid* X = FindNid(KExchanges, L.SSL_CIPHER_get_kx_nid(ACipher))) {
        S.Exchange = X->Alg;
        S.ExchangeName = X->Name;
    }
    if (const TCipherNid* A = FindNid(KSignatures, L.SSL_CIPHER_get_auth_nid(ACipher))) {
        S.Sign = A->Alg;
        S.SignName = A->Name;
    }
    // The high byte of the two-byte suite id tells the version: 0x1301 gives 0x13, a TLS 1.3
    // suite, while 0xC02F gives 0xC0, an older one.
    S.Tls13 = (L.SSL_CIPHER_get_protocol_id(ACipher) >> 8) == 0x13;
    return S;
}

// The legacy form's list: every class it names restricts.
bool AllowedByList(const TSuite& S, const ALG_ID* AAlgs, DWORD ACount) {
    // A class the list does not mention is left free. With the list {CALG_AES_256, CALG_SHA_384},
    // AES-256 with SHA384 passes whatever its key exchange, AES-128 fails on the cipher and
    // AES-256 with SHA256 fails on the hash. An empty list allows everything.
    auto LCheck = [&](ALG_ID AClass, ALG_ID AValue) {
        bool LNamed = false;
        bool LFound = false;
        for (DWORD I = 0; I < ACount; ++I) {
            const ALG_ID A = AAlgs[I];
            if (GET_ALG_CLASS(A) != AClass) continue;
            LNamed = true;
            // The generic ids stand for their specific ones: CALG_AES admits all three key sizes,
            // and CALG_ECDH the ephemeral form, which is the one KExchanges reports.
            LFound = LFound || A == AValue ||
                     (A == CALG_AES && (AValue == CALG_AES_128 || AValue == CALG_AES_192 || AValue == CALG_AES_256)) ||
                     (A == CALG_ECDH && AValue == CALG_ECDH_EPHEM);
        }
        return !LNamed || LFound;
    };
    // TLS 1.3 suites leave the signature to the certificate.
    return LCheck(ALG_CLASS_DATA_ENCRYPT, S.Cipher) && LCheck(ALG_CLASS_HASH, S.Hash) &&
           LCheck(ALG_CLASS_KEY_EXCHANGE, S.Exchange) && (S.Tls13 || LCheck(ALG_CLASS_SIGNATURE, S.Sign));
}

// UNICODE_STRING counts its Length in bytes and need not end in a zero, so the length is halved to
// characters and passed along.
String TextOf(const UNICODE_STRING& AText) {
    return AText.Buffer ? Utf16ToUtf8(AText.Buffer, AText.Length / sizeof(WCHAR)) : String();
}

// The newer form's disabled algorithms.
bool AllowedBySettings(const TSuite& S, const CRYPTO_SETTINGS* ASettings, DWORD ACount) {
    // One matching entry is enough to refuse the suite. An entry with an unknown usage is passed
    // over.
    for (DWORD I = 0; I < ACount; ++I) {
        const CRYPTO_SETTINGS& E = ASettings[I];
        const String LName = TextOf(E.strCngAlgId);
        const char* LUsed = nullptr;
        DWORD LBits = 0;
        switch (E.eAlgorithmUsage) {
            case TlsParametersCngAlgUsageCipher:
                LUsed = S.CipherName;
                LBits = S.CipherBits;
                break;
            case TlsParametersCngAlgUsageDigest: LUsed = S.HashName; break;
            case TlsParametersCngAlgUsageKeyExchange: LUsed = S.ExchangeName; break;
            case TlsParametersCngAlgUsageSignature: LUsed = S.Tls13 ? "" : S.SignName; break;
            default: continue;
        }
        // The test for an empty name matters: a class without a known algorithm has an empty
        // LUsed, and an entry without a name would otherwise match it.
        if (!SameText(LName, LUsed) || LName.empty()) continue;
        // A limit of 0 means no limit on that side. An entry for AES with minimum 0 and maximum
        // 128 disables AES-128, as 128 lies in the range, and leaves AES-256. LBits is set for
        // ciphers only.
        const bool LInRange = (E.dwMinBitLength == 0 || LBits >= E.dwMinBitLength) &&
                              (E.dwMaxBitLength == 0 || LBits <= E.dwMaxBitLength);
        if (LInRange) return false;
    }
    return true;
}

//--- Credentials and contexts ---------------------------------------------------------

struct TCredential {
    SSL_CTX* Ctx = nullptr;
    // The client certificate with its key and the issuers that go with it.
    X509* Cert = nullptr;
    EVP_PKEY* Key = nullptr;
    STACK_OF(X509)* Chain = nullptr;

    // Releases the one reference held on each object. It also runs for a credential that
    // AcquireCredentials gave up halfway, whose later fields are still null.
    ~TCredential() {
        const TOpenSSLLibrary* L = OpenSSLLibrary();
        L->SSL_CTX_free(Ctx);
        L->X509_free(Cert);
        L->EVP_PKEY_free(Key);
        L->FreeCertificates(Chain);
    }
};

// The issuers of ACert among ACandidates, up to (without) a root.
STACK_OF(X509)* IssuerChain(const TOpenSSLLibrary& L, X509* ACert, const std::vector<X509*>& ACandidates) {
    auto* LChain = reinterpret_cast<STACK_OF(X509)*>(L.OPENSSL_sk_new_null());
    X509* LCurrent = ACert;
    // The number of candidates bounds the walk, so certificates that issued each other in a circle
    // cannot keep it going.
    for (size_t LDepth = 0; LDepth < ACandidates.size(); ++LDepth) {
        auto It = std::find_if(ACandidates.begin(), ACandidates.end(), [&](X509* C) {
            return C != LCurrent && L.X509_check_issued(C, LCurrent) == X509_V_OK;
        });
        // A certificate that issued itself is a root and ends the chain without being added. With
        // a leaf, an intermediate and a root, the result holds the intermediate alone.
        if (It == ACandidates.end() || L.X509_check_issued(*It, *It) == X509_V_OK) break;
        // The stack owns a reference to each certificate in it, which is given back when the chain
        // is freed with its credential.
        L.X509_up_ref(*It);
        L.OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(LChain), *It);
        LCurrent = *It;
    }
    return LChain;
}

struct TContext {
    // One call at a time: a record layer is not to be entered twice.
    std::mutex Lock;
    // Shared with the table, so the credentials outlive their handle while a connection still uses
    // them.
    std::shared_ptr<TCredential> Credential;
    // Owns both BIOs once SSL_set_bio has run. In carries bytes from the peer and Out those for
    // the peer; they are borrowed pointers from then on and must not be freed apart from Ssl.
    SSL* Ssl = nullptr;
    BIO* In = nullptr;
    BIO* Out = nullptr;
    // Set by HandshakeStep and not reset. Encrypt, Decrypt and ConnectionInfo refuse a context
    // without it.
    bool Established = false;
    // The server asked for a certificate: the caller was told once, and the
    // library waits for the answer.
    bool CredentialsAsked = false;
    bool CredentialsPending = false;
    // A fatal alert went out or came in.
    bool Alert = false;

    ~TContext() {
        if (Ssl) OpenSSLLibrary()->SSL_free(Ssl);
    }
};

// Lock guards the id counter and both maps, not the objects in them. Callers copy the shared
// pointer out and work after the lock is released.
struct THandles {
    std::mutex Lock;
    // Both kinds draw from one counter that only rises, so the id of a removed object is not
    // handed out again and a stale copy of its handle finds nothing.
    ULONG_PTR NextId = 1;
    std::map<ULONG_PTR, std::shared_ptr<TCredential>> Credentials;
    std::map<ULONG_PTR, std::shared_ptr<TContext>> Contexts;
};

// Allocated once and not destroyed, so calls that come while the process tears down its statics
// still find a valid table.
THandles& Handles() {
    static THandles* LHandles = new THandles();
    return *LHandles;
}

// Hands back a reference of the caller's own. A delete on another thread may take the entry out
// meanwhile, but the object lives until the running call lets go of it.
template <class T>
std::shared_ptr<T> FindIn(std::map<ULONG_PTR, std::shared_ptr<T>>& AMap, const SecHandle* AHandle, ULONG_PTR AKind) {
    if (!AHandle || AHandle->dwUpper != AKind) return nullptr;
    THandles& H = Handles();
    std::lock_guard<std::mutex> LGuard(H.Lock);
    auto It = AMap.find(AHandle->dwLower);
    return It == AMap.end() ? nullptr : It->second;
}

// Registers the object under a fresh id and fills in the handle. From here on other threads can
// reach the object, so it must be fully set up.
template <class T>
void AddTo(std::map<ULONG_PTR, std::shared_ptr<T>>& AMap, std::shared_ptr<T> AObject, ULONG_PTR AKind,
           PSecHandle AHandle) {
    THandles& H = Handles();
    std::lock_guard<std::mutex> LGuard(H.Lock);
    const ULONG_PTR LId = H.NextId++;
    AMap.emplace(LId, std::move(AObject));
    AHandle->dwLower = LId;
    AHandle->dwUpper = AKind;
}

template <class T>
SECURITY_STATUS RemoveFrom(std::map<ULONG_PTR, std::shared_ptr<T>>& AMap, PSecHandle AHandle, ULONG_PTR AKind) {
    if (!AHandle || AHandle->dwUpper != AKind) return SEC_E_INVALID_HANDLE;
    // Declared outside the locked block so that the last reference, and with it the OpenSSL
    // objects, goes after the table's lock is released.
    std::shared_ptr<T> LObject;
    {
        THandles& H = Handles();
        std::lock_guard<std::mutex> LGuard(H.Lock);
        auto It = AMap.find(AHandle->dwLower);
        if (It == AMap.end()) return SEC_E_INVALID_HANDLE;
        LObject = std::move(It->second);
        AMap.erase(It);
    }
    // Only this copy of the handle is cleared. Other copies keep the kind but fail in the lookup,
    // since the id is gone.
    SecInvalidateHandle(AHandle);
    return SEC_E_OK;
}

// The context the library calls back about (its calls run on the caller's
// thread).
thread_local TContext* GCurrent = nullptr;

// Clears the error queue around a call into the library, so nothing of
// ours is left for another user of the library on this thread.
class TLibraryCall {
public:
    // The previous context is kept and put back by the destructor, so nested use on one thread
    // restores the outer one. Clearing the queue first matters to SSL_get_error, which would take
    // an old entry for an error of this call.
    TLibraryCall(const TOpenSSLLibrary& L, TContext* AContext) : FLibrary(L), FPrevious(GCurrent) {
        GCurrent = AContext;
        FLibrary.ERR_clear_error();
    }
    ~TLibraryCall() {
        FLibrary.ERR_clear_error();
        GCurrent = FPrevious;
    }
    TLibraryCall(const TLibraryCall&) = delete;
    TLibraryCall& operator=(const TLibraryCall&) = delete;

private:
    const TOpenSSLLibrary& FLibrary;
    TContext* FPrevious;
};

// The first time the server asks, the caller is told; the next call
// answers with the credentials' certificate, or none.
int ClientCertificateCallback(SSL* ASsl, X509** ACert, EVP_PKEY** AKey) {
    TContext* C = GCurrent;
    if (!C) return 0;
    // The -1 makes OpenSSL suspend the handshake with SSL_ERROR_WANT_X509_LOOKUP, which
    // HandshakeStep reports as SEC_I_INCOMPLETE_CREDENTIALS. CredentialsPending makes
    // ContinueContext resume it on the next call, and CredentialsAsked sends that second visit to
    // the answer below.
    if (!C->CredentialsAsked) {
        C->CredentialsAsked = true;
        C->CredentialsPending = true;
        return -1;
    }
    C->CredentialsPending = false;
    // Read from the context and not from the SSL_CTX: Ssl stays tied to the SSL_CTX it was created
    // from, while the caller may have passed newer credentials since.
    const TCredential& R = *C->Credential;
    // Returning 0 lets the handshake go on without a client certificate; whether that will do is
    // up to the server.
    if (!R.Cert || !R.Key) return 0;
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    // The issuers go out with it.
    if (L->SSL_use_cert_and_key(ASsl, R.Cert, R.Key, R.Chain, 1) != 1) return 0;
    // OpenSSL releases the certificate and key returned through the two pointers, so each needs a
    // reference beyond the one the credential keeps.
    L->X509_up_ref(R.Cert);
    L->EVP_PKEY_up_ref(R.Key);
    *ACert = R.Cert;
    *AKey = R.Key;
    return 1;
}

// For alerts OpenSSL puts the level in the high byte of the value and the description in the low
// one. The flag covers both directions and lets HandshakeStep tell a protocol failure from an
// internal one.
void InfoCallback(const SSL*, int AWhere, int AValue) {
    if ((AWhere & SSL_CB_ALERT) && (AValue >> 8) == SSL3_AL_FATAL && GCurrent) GCurrent->Alert = true;
}

// The length of the complete record at the start of AData; 0 when it is
// not complete yet, -1 when its header is no record's.
int64_t CompleteRecord(const uint8_t* AData, size_t ACount) {
    if (ACount < KRecordHeader) return 0;
    // Bytes 3 and 4 hold the body length, high byte first. For 00 75 that is 117, so the record is
    // complete once 122 bytes are there; with 121 the result is 0.
    const size_t LLength = static_cast<size_t>(AData[3]) << 8 | AData[4];
    // Byte 1 is the major version, 3 in every TLS record. Refusing an oversized length at once
    // keeps the caller from waiting for bytes of a record that cannot be valid.
    if (AData[1] != 3 || LLength > KMaximumRecord) return -1;
    return ACount >= KRecordHeader + LLength ? static_cast<int64_t>(KRecordHeader + LLength) : 0;
}

// Takes everything OpenSSL has written and leaves the BIO empty, so the bytes must reach the
// caller now. Empty when nothing was pending.
std::vector<uint8_t> DrainOutput(const TOpenSSLLibrary& L, BIO* AOut) {
    std::vector<uint8_t> LBytes(static_cast<size_t>(std::max<long>(L.PendingBytes(AOut), 0)));
    if (!LBytes.empty()) L.BIO_read(AOut, LBytes.data(), static_cast<int>(LBytes.size()));
    return LBytes;
}

// The mask removes the top four bits, which hold attribute flags such as read-only and are no part
// of the type. The first match wins; null when there is none.
PSecBuffer BufferOfType(PSecBufferDesc ADesc, ULONG AType) {
    if (!ADesc || !ADesc->pBuffers) return nullptr;
    for (ULONG I = 0; I < ADesc->cBuffers; ++I)
        if ((ADesc->pBuffers[I].BufferType & 0x0FFFFFFF) == AType) return &ADesc->pBuffers[I];
    return nullptr;
}

// Copies the token into the caller's token buffer, or into a new block that becomes the caller's
// when allocation was requested. An empty token succeeds with size 0.
SECURITY_STATUS DeliverToken(const std::vector<uint8_t>& AToken, PSecBufferDesc AOutput, bool AAllocate) {
    PSecBuffer LOut = BufferOfType(AOutput, SECBUFFER_TOKEN);
    // Having no place for a token is a failure only if there is something to send.
    if (!LOut) return AToken.empty() ? SEC_E_OK : SEC_E_BUFFER_TOO_SMALL;
    if (AAllocate) {
        LOut->pvBuffer = AToken.empty() ? nullptr : SspiNewBlock(AToken.size());
    } else if (AToken.size() > LOut->cbBuffer || (!AToken.empty() && !LOut->pvBuffer)) {
        return SEC_E_BUFFER_TOO_SMALL;
    }
    if (!AToken.empty()) std::memcpy(LOut->pvBuffer, AToken.data(), AToken.size());
    LOut->cbBuffer = static_cast<ULONG>(AToken.size());
    return SEC_E_OK;
}

// The largest positive 64-bit time, for credentials and contexts without an end date.
void SetNeverExpires(PTimeStamp AExpiry) {
    if (!AExpiry) return;
    AExpiry->LowPart = 0xFFFFFFFF;
    AExpiry->HighPart = 0x7FFFFFFF;
}

bool IsIPLiteral(const String& AHost) {
    unsigned char LAddress[16];
    return inet_pton(AF_INET, AHost.c_str(), LAddress) == 1 || inet_pton(AF_INET6, AHost.c_str(), LAddress) == 1;
}

// The ALPN list of a SEC_APPLICATION_PROTOCOLS block (wire form); False for
// a block whose sizes do not fit its buffer.
bool AlpnList(const SecBuffer& ABuffer, std::vector<uint8_t>& AList) {
    const auto* P = static_cast<const uint8_t*>(ABuffer.pvBuffer);
    const size_t LSize = P ? ABuffer.cbBuffer : 0;
    if (LSize < 4) return false;
    ULONG LListsSize;
    std::memcpy(&LListsSize, P, 4);
    // The sizes inside the block come from the caller and are checked before use. LSize is at
    // least 4 here, so the subtraction cannot wrap.
    if (LListsSize > LSize - 4) return false;
    size_t LAt = 4;
    const size_t LEnd = 4 + LListsSize;
    // Each list has a four-byte extension type, a two-byte size and its bytes. For http/1.1 the
    // list is 9 bytes, a length byte and 8 characters, so LListsSize is 15 and LEnd 19: the header
    // moves LAt from 4 to 10, the 9 bytes left fit exactly, and LAt ends at 19.
    while (LAt + 6 <= LEnd) {
        int32_t LExt;
        uint16_t LListSize;
        std::memcpy(&LExt, P + LAt, 4);
        std::memcpy(&LListSize, P + LAt + 4, 2);
        LAt += 6;
        if (LListSize > LEnd - LAt) return false;
        // Lists for other extensions are stepped over. AList is left as it was if none is for
        // ALPN, and StartContext then offers no protocols.
        if (LExt == SecApplicationProtocolNegotiationExt_ALPN) AList.assign(P + LAt, P + LAt + LListSize);
        LAt += LListSize;
    }
    return true;
}

//--- Credentials -----------------------------------------------------------------------

struct TCredentialRequest {
    // What both credential forms are reduced to. The pointers lead into the caller's structures,
    // so a request must not outlive the AcquireCredentials call.
    bool Tls12 = true;
    bool Tls13 = true;
    PCCERT_CONTEXT Certificate = nullptr;
    const ALG_ID* Algs = nullptr;
    DWORD AlgCount = 0;
    const CRYPTO_SETTINGS* Disabled = nullptr;
    DWORD DisabledCount = 0;
    DWORD Flags = 0;
};

SECURITY_STATUS ReadRequest(const void* AAuthData, TCredentialRequest& R) {
    // Without auth data the defaults stand: both versions and no flags. AcquireCredentials then
    // refuses the request, as it insists on the manual validation flag.
    if (!AAuthData) return SEC_E_OK;
    DWORD LVersion;
    // Both structures begin with their version, so it is read before the pointer is taken for
    // either of them.
    std::memcpy(&LVersion, AAuthData, sizeof(LVersion));
    if (LVersion == SCHANNEL_CRED_VERSION) {
        const auto& C = *static_cast<const SCHANNEL_CRED*>(AAuthData);
        // Zero leaves the choice of protocols to us. A mask that names only older versions turns
        // both flags off, which later ends in SEC_E_ALGORITHM_MISMATCH.
        if (C.grbitEnabledProtocols != 0) {
            R.Tls12 = C.grbitEnabledProtocols & SP_PROT_TLS1_2;
            R.Tls13 = C.grbitEnabledProtocols & SP_PROT_TLS1_3;
        }
        if (C.cCreds > 0 && C.paCred) R.Certificate = C.paCred[0];
        R.Algs = C.palgSupportedAlgs;
        R.AlgCount = C.palgSupportedAlgs ? C.cSupportedAlgs : 0;
        R.Flags = C.dwFlags;
    } else if (LVersion == SCH_CREDENTIALS_VERSION) {
        const auto& C = *static_cast<const SCH_CREDENTIALS*>(AAuthData);
        for (DWORD I = 0; I < C.cTlsParameters && C.pTlsParameters; ++I) {
            const TLS_PARAMETERS& P = C.pTlsParameters[I];
            // An entry bound to certain ALPN ids does not hold for the whole credential and is
            // passed over.
            if (P.cAlpnIds != 0) continue;
            R.Tls12 = R.Tls12 && !(P.grbitDisabledProtocols & SP_PROT_TLS1_2);
            R.Tls13 = R.Tls13 && !(P.grbitDisabledProtocols & SP_PROT_TLS1_3);
            if (P.pDisabledCrypto && P.cDisabledCrypto) {
                R.Disabled = P.pDisabledCrypto;
                R.DisabledCount = P.cDisabledCrypto;
            }
        }
        if (C.cCreds > 0 && C.paCred) R.Certificate = C.paCred[0];
        R.Flags = C.dwFlags;
    } else {
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    return SEC_E_OK;
}

// The suites left by the request's restrictions, as the two lists the
// library takes.
SECURITY_STATUS RestrictSuites(const TOpenSSLLibrary& L, SSL_CTX* ACtx, TCredentialRequest& R) {
    if (R.AlgCount == 0 && R.DisabledCount == 0) return SEC_E_OK;
    String LList12;
    String LList13;
    // The starting point is the list OpenSSL enabled by default, so a request can narrow the
    // choice but not bring in a suite that is off.
    const STACK_OF(SSL_CIPHER)* LCiphers = L.SSL_CTX_get_ciphers(ACtx);
    for (int I = 0; I < L.Count(LCiphers); ++I) {
        const SSL_CIPHER* C = L.At<const SSL_CIPHER>(LCiphers, I);
        const TSuite S = SuiteOf(L, C);
        if (!AllowedByList(S, R.Algs, R.AlgCount) || !AllowedBySettings(S, R.Disabled, R.DisabledCount)) continue;
        String& LList = S.Tls13 ? LList13 : LList12;
        if (!LList.empty()) LList += ':';
        // The name is copied into the list here, before the setters below replace the cipher list
        // being walked.
        LList += L.SSL_CIPHER_get_name(C);
    }
    // A version with no suite left is switched off in the request as well. AcquireCredentials
    // reads these flags for its protocol range, so it has to set the range after this call.
    R.Tls12 = R.Tls12 && !LList12.empty();
    R.Tls13 = R.Tls13 && !LList13.empty();
    if (!R.Tls12 && !R.Tls13) return SEC_E_ALGORITHM_MISMATCH;
    if (R.Tls12 && L.SSL_CTX_set_cipher_list(ACtx, LList12.c_str()) != 1) return SEC_E_ALGORITHM_MISMATCH;
    // OpenSSL keeps the TLS 1.3 suites in a setting of their own. An empty string is valid there
    // and removes them all, so this call is made even if only TLS 1.2 is left.
    if (L.SSL_CTX_set_ciphersuites(ACtx, LList13.c_str()) != 1) return SEC_E_ALGORITHM_MISMATCH;
    return SEC_E_OK;
}

}  // namespace

bool IsPackageName(const WCHAR* APackage) { return SameText(Utf16ZToUtf8(APackage), UNISP_NAME_A); }
// Looks at the kind only. Whether the handle is still in the table is found out by the call that
// uses it.
bool IsCredential(const SecHandle* AHandle) { return AHandle && AHandle->dwUpper == KCredentialKind; }
bool IsContext(const SecHandle* AHandle) { return AHandle && AHandle->dwUpper == KContextKind; }

SECURITY_STATUS AcquireCredentials(ULONG ACredentialUse, void* AAuthData, PCredHandle ACredential,
                                   PTimeStamp AExpiry) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    if (!L) return SEC_E_SECPKG_NOT_FOUND;
    if (!ACredential) return SEC_E_INVALID_HANDLE;
    if (ACredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNSUPPORTED_FUNCTION;
    TCredentialRequest R;
    if (SECURITY_STATUS S = ReadRequest(AAuthData, R); S != SEC_E_OK) return S;
    // The server's certificate is the caller's to check.
    if (!(R.Flags & SCH_CRED_MANUAL_CRED_VALIDATION)) return SEC_E_UNSUPPORTED_FUNCTION;

    // There is no context yet, so the callbacks have none to find. The guard still clears the
    // error queue on every way out.
    TLibraryCall LCall(*L, nullptr);
    auto LCredential = std::make_shared<TCredential>();
    LCredential->Ctx = L->SSL_CTX_new(L->TLS_client_method());
    if (!LCredential->Ctx) return SEC_E_INTERNAL_ERROR;
    SSL_CTX* C = LCredential->Ctx;
    L->SSL_CTX_set_verify(C, SSL_VERIFY_NONE, nullptr);
    // Refusing renegotiation keeps TLS 1.2 handshakes inside InitializeContext; Decrypt has no way
    // to ask the caller for another handshake round.
    L->SSL_CTX_set_options(C, SSL_OP_NO_RENEGOTIATION);
    L->SSL_CTX_set_client_cert_cb(C, &ClientCertificateCallback);
    if (SECURITY_STATUS S = RestrictSuites(*L, C, R); S != SEC_E_OK) return S;
    if (!R.Tls12 && !R.Tls13) return SEC_E_ALGORITHM_MISMATCH;
    // The two flags become a range: TLS 1.3 alone gives 1.3 to 1.3, TLS 1.2 alone 1.2 to 1.2. Both
    // off was ruled out above.
    L->SSL_CTX_ctrl(C, SSL_CTRL_SET_MIN_PROTO_VERSION, R.Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION, nullptr);
    L->SSL_CTX_ctrl(C, SSL_CTRL_SET_MAX_PROTO_VERSION, R.Tls13 ? TLS1_3_VERSION : TLS1_2_VERSION, nullptr);
    if (R.Certificate) {
        X509* LCert = nullptr;
        EVP_PKEY* LKey = nullptr;
        if (!CertContextMaterial(R.Certificate, &LCert, &LKey)) return SEC_E_UNKNOWN_CREDENTIALS;
        if (!LKey) return SEC_E_NO_CREDENTIALS;
        // The destructor of TCredential gives back one reference of each, so they are taken before
        // the pointers are stored.
        L->X509_up_ref(LCert);
        L->EVP_PKEY_up_ref(LKey);
        LCredential->Cert = LCert;
        LCredential->Key = LKey;
        LCredential->Chain = IssuerChain(*L, LCert, CertContextStoreCertificates(R.Certificate));
        // With the certificate on the SSL_CTX, connections made from it answer a server's request
        // directly. ClientCertificateCallback matters when it was missing at the start and comes
        // with later credentials.
        if (L->SSL_CTX_use_cert_and_key(C, LCert, LKey, LCredential->Chain, 1) != 1) return SEC_E_UNKNOWN_CREDENTIALS;
    }
    AddTo(Handles().Credentials, std::move(LCredential), KCredentialKind, ACredential);
    SetNeverExpires(AExpiry);
    return SEC_E_OK;
}

// Drops the table's reference only. Contexts that were started with the credential hold their own
// and carry on.
SECURITY_STATUS FreeCredentials(PCredHandle ACredential) {
    return RemoveFrom(Handles().Credentials, ACredential, KCredentialKind);
}

//--- Contexts -----------------------------------------------------------------------------

namespace {

// Runs the handshake on what the library holds; the status for its result.
SECURITY_STATUS HandshakeStep(const TOpenSSLLibrary& L, TContext& C) {
    const int LResult = L.SSL_do_handshake(C.Ssl);
    if (LResult == 1) {
        C.Established = true;
        return SEC_E_OK;
    }
    switch (L.SSL_get_error(C.Ssl, LResult)) {
        // The memory BIO ran dry. This is the normal end of a step: the caller sends what was
        // written and returns with more bytes.
        case SSL_ERROR_WANT_READ: return SEC_I_CONTINUE_NEEDED;
        case SSL_ERROR_WANT_X509_LOOKUP: return SEC_I_INCOMPLETE_CREDENTIALS;
        // A fatal alert in either direction counts as a bad message from the exchange; a library
        // error without one is reported as internal.
        case SSL_ERROR_SSL: return C.Alert ? SEC_E_ILLEGAL_MESSAGE : SEC_E_INTERNAL_ERROR;
        default: return SEC_E_INTERNAL_ERROR;
    }
}

SECURITY_STATUS StartContext(const TOpenSSLLibrary& L, TContext& C, SEC_WCHAR* ATargetName, PSecBufferDesc AInput) {
    C.Ssl = L.SSL_new(C.Credential->Ctx);
    C.In = L.BIO_new(L.BIO_s_mem());
    C.Out = L.BIO_new(L.BIO_s_mem());
    // Until SSL_set_bio the BIOs belong to no one and are released by hand. Ssl is left to the
    // context's destructor.
    if (!C.Ssl || !C.In || !C.Out) {
        if (C.In) L.BIO_free(C.In);
        if (C.Out) L.BIO_free(C.Out);
        return SEC_E_INSUFFICIENT_MEMORY;
    }
    L.SSL_set_bio(C.Ssl, C.In, C.Out);
    L.SSL_set_connect_state(C.Ssl);
    L.SSL_set_info_callback(C.Ssl, &InfoCallback);
    // An address is no server name.
    const String LTarget = Utf16ZToUtf8(ATargetName);
    if (!LTarget.empty() && !IsIPLiteral(LTarget) &&
        L.SSL_ctrl(C.Ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                   const_cast<char*>(LTarget.c_str())) != 1)
        return SEC_E_TARGET_UNKNOWN;
    if (PSecBuffer LProtocols = BufferOfType(AInput, SECBUFFER_APPLICATION_PROTOCOLS)) {
        std::vector<uint8_t> LList;
        if (!AlpnList(*LProtocols, LList)) return SEC_E_INVALID_TOKEN;
        // SSL_set_alpn_protos returns 0 on success, the reverse of most OpenSSL calls.
        if (!LList.empty() && L.SSL_set_alpn_protos(C.Ssl, LList.data(), static_cast<unsigned>(LList.size())) != 0)
            return SEC_E_INVALID_TOKEN;
    }
    // With nothing to read yet, this first step writes the ClientHello to Out and normally ends in
    // SEC_I_CONTINUE_NEEDED.
    return HandshakeStep(L, C);
}

// Feeds the complete records of the token one by one until the handshake
// needs the caller; the rest comes back as extra bytes.
SECURITY_STATUS ContinueContext(const TOpenSSLLibrary& L, TContext& C, PSecBufferDesc AInput) {
    PSecBuffer LToken = AInput && AInput->pBuffers && AInput->cBuffers > 0 ? &AInput->pBuffers[0] : nullptr;
    const auto* LData = LToken ? static_cast<const uint8_t*>(LToken->pvBuffer) : nullptr;
    const size_t LCount = LData ? LToken->cbBuffer : 0;
    SECURITY_STATUS LStatus = SEC_I_CONTINUE_NEEDED;
    bool LProgress = false;
    // The handshake stopped for a certificate, not for bytes, so it resumes before new records are
    // looked at. This counts as progress even if the token holds no complete record.
    if (C.CredentialsPending) {
        LStatus = HandshakeStep(L, C);
        LProgress = true;
    }
    size_t LUsed = 0;
    // Feeding single records keeps application data that follows the handshake out of the BIO, as
    // Decrypt has to get it from the caller. Say a token has 300 bytes, a record of 127 and the
    // first 173 of a longer one: the first is fed, the second gives 0 and stops the loop, and 173
    // bytes go back.
    while (LStatus == SEC_I_CONTINUE_NEEDED && !C.Established) {
        const int64_t LRecord = CompleteRecord(LData + LUsed, LCount - LUsed);
        if (LRecord < 0) return SEC_E_ILLEGAL_MESSAGE;
        if (LRecord == 0) break;
        L.BIO_write(C.In, LData + LUsed, static_cast<int>(LRecord));
        LUsed += static_cast<size_t>(LRecord);
        LProgress = true;
        LStatus = HandshakeStep(L, C);
    }
    // Nothing was consumed, so the caller keeps its bytes and calls again with more appended.
    if (!LProgress) return SEC_E_INCOMPLETE_MESSAGE;
    // Success and information codes are zero or positive and errors negative, so a failure leaves
    // the second buffer alone. The extra bytes belong at the front of the next input.
    if (AInput->cBuffers > 1 && LUsed < LCount && LStatus >= 0) {
        SecBuffer& LExtra = AInput->pBuffers[1];
        LExtra.BufferType = SECBUFFER_EXTRA;
        LExtra.cbBuffer = static_cast<ULONG>(LCount - LUsed);
        LExtra.pvBuffer = const_cast<uint8_t*>(LData + LUsed);
    }
    return LStatus;
}

}  // namespace

// Runs one round of the handshake. A null AContext starts a connection and the others continue
// one; the caller sends the output token and comes back with the answer until SEC_E_OK.
SECURITY_STATUS InitializeContext(PCredHandle ACredential, PCtxtHandle AContext, SEC_WCHAR* ATargetName,
                                  ULONG AContextReq, PSecBufferDesc AInput, PCtxtHandle ANewContext,
                                  PSecBufferDesc AOutput, ULONG* AContextAttr, PTimeStamp AExpiry) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    std::shared_ptr<TCredential> LCredential = FindIn(Handles().Credentials, ACredential, KCredentialKind);
    if (!L || !LCredential) return SEC_E_INVALID_HANDLE;
    const bool LFresh = AContext == nullptr;
    std::shared_ptr<TContext> LContext;
    if (LFresh) {
        if (!ANewContext) return SEC_E_INVALID_HANDLE;
        LContext = std::make_shared<TContext>();
    } else {
        LContext = FindIn(Handles().Contexts, AContext, KContextKind);
        if (!LContext) return SEC_E_INVALID_HANDLE;
    }

    std::lock_guard<std::mutex> LGuard(LContext->Lock);
    TLibraryCall LCall(*L, LContext.get());
    // A later call may bring other credentials (a certificate the server
    // asked for).
    LContext->Credential = LCredential;
    SECURITY_STATUS LStatus;
    if (LFresh) {
        LStatus = StartContext(*L, *LContext, ATargetName, AInput);
    } else if (LContext->Established) {
        // A further call on a finished handshake reads no input; it only hands out what is still
        // waiting in Out.
        LStatus = SEC_E_OK;
    } else {
        LStatus = ContinueContext(*L, *LContext, AInput);
    }
    // Leaves before the output is touched, since no step was made and the caller only has to read
    // more.
    if (LStatus == SEC_E_INCOMPLETE_MESSAGE) return LStatus;
    const bool LAllocate = AContextReq & ISC_REQ_ALLOCATE_MEMORY;
    // A failure still hands out what the library wrote: the alert.
    const SECURITY_STATUS LDelivered = DeliverToken(DrainOutput(*L, LContext->Out), AOutput, LAllocate);
    if (LDelivered != SEC_E_OK && LStatus >= 0) LStatus = LDelivered;
    // A failed start gives out no handle. The context goes with the local reference, and any alert
    // is already in the output buffer.
    if (LStatus < 0 && LFresh) return LStatus;

    // Entered in the table only after the first step succeeded, so no other thread can see a
    // half-built context.
    if (LFresh) AddTo(Handles().Contexts, LContext, KContextKind, ANewContext);
    else if (ANewContext && ANewContext != AContext)
        *ANewContext = *AContext;
    if (AContextAttr) {
        *AContextAttr = AContextReq & (ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                       ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM);
        if (LAllocate) *AContextAttr |= ISC_RET_ALLOCATED_MEMORY;
    }
    SetNeverExpires(AExpiry);
    return LStatus;
}

SECURITY_STATUS DeleteContext(PCtxtHandle AContext) { return RemoveFrom(Handles().Contexts, AContext, KContextKind); }

//--- Attributes --------------------------------------------------------------------------

namespace {

DWORD HashBits(ALG_ID AHash) {
    switch (AHash) {
        case CALG_MD5: return 128;
        case CALG_SHA1: return 160;
        case CALG_SHA_256: return 256;
        case CALG_SHA_384: return 384;
        case CALG_SHA_512: return 512;
        default: return 0;
    }
}

SECURITY_STATUS ConnectionInfo(const TOpenSSLLibrary& L, TContext& C, SecPkgContext_ConnectionInfo& AInfo) {
    const SSL_CIPHER* LCipher = L.SSL_get_current_cipher(C.Ssl);
    // Before the handshake is done there are no final parameters to report.
    if (!C.Established || !LCipher) return SEC_E_INVALID_HANDLE;
    AInfo = SecPkgContext_ConnectionInfo();
    switch (L.SSL_version(C.Ssl)) {
        case TLS1_2_VERSION: AInfo.dwProtocol = SP_PROT_TLS1_2_CLIENT; break;
        case TLS1_3_VERSION: AInfo.dwProtocol = SP_PROT_TLS1_3_CLIENT; break;
        default: break;
    }
    const TSuite S = SuiteOf(L, LCipher);
    AInfo.aiCipher = S.Cipher;
    AInfo.dwCipherStrength = S.CipherBits;
    AInfo.aiHash = S.Hash;
    AInfo.dwHashStrength = HashBits(S.Hash);
    AInfo.aiExch = S.Exchange;
    EVP_PKEY* LKey = nullptr;
    // The strength of the exchange is the size of the peer's ephemeral key; the call returns a
    // reference that is freed here. An exchange without such a key, as with RSA, falls back to the
    // size of the certificate's public key.
    if (L.SSL_ctrl(C.Ssl, SSL_CTRL_GET_PEER_TMP_KEY, 0, &LKey) == 1 && LKey) {
        AInfo.dwExchStrength = static_cast<DWORD>(L.EVP_PKEY_get_bits(LKey));
        L.EVP_PKEY_free(LKey);
    } else if (X509* LPeer = L.SSL_get1_peer_certificate(C.Ssl)) {
        if (EVP_PKEY* LPublic = L.X509_get0_pubkey(LPeer)) AInfo.dwExchStrength = L.EVP_PKEY_get_bits(LPublic);
        L.X509_free(LPeer);
    }
    return SEC_E_OK;
}

// The peer's certificate is fetched with a reference that is released here, whereas the chain's
// entries are borrowed from the connection and must not be freed.
SECURITY_STATUS RemoteCertificate(const TOpenSSLLibrary& L, TContext& C, PCCERT_CONTEXT& AContext) {
    X509* LPeer = L.SSL_get1_peer_certificate(C.Ssl);
    if (!LPeer) return SEC_E_NO_CREDENTIALS;
    std::vector<x509_st*> LChain;
    const STACK_OF(X509)* LPeerChain = L.SSL_get_peer_cert_chain(C.Ssl);
    for (int I = 0; I < L.Count(LPeerChain); ++I) LChain.push_back(L.At<X509>(LPeerChain, I));
    AContext = CertContextFromCertificates(LPeer, LChain);
    L.X509_free(LPeer);
    return AContext ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
}

// One block: the blobs, then the encoded names they point at.
SECURITY_STATUS IssuerList(const TOpenSSLLibrary& L, TContext& C, SecPkgContext_IssuerListInfoEx& AList) {
    AList = SecPkgContext_IssuerListInfoEx();
    const STACK_OF(X509_NAME)* LNames = L.SSL_get_client_CA_list(C.Ssl);
    const int LCount = L.Count(LNames);
    if (LCount == 0) return SEC_E_OK;
    std::vector<std::vector<uint8_t>> LEncoded;
    size_t LTotal = 0;
    for (int I = 0; I < LCount; ++I) {
        X509_NAME* N = L.At<X509_NAME>(LNames, I);
        const int LSize = L.i2d_X509_NAME(N, nullptr);
        // A name that cannot be encoded is left out, so cIssuers is taken from the encoded names
        // and not from LCount.
        if (LSize <= 0) continue;
        std::vector<uint8_t> LBytes(static_cast<size_t>(LSize));
        unsigned char* P = LBytes.data();
        // i2d moves the pointer it is given past the bytes written, hence the copy in P. The first
        // call, with null, only measured the name.
        L.i2d_X509_NAME(N, &P);
        LTotal += LBytes.size();
        LEncoded.push_back(std::move(LBytes));
    }
    // For two names of 40 and 60 bytes the block has room for two blobs and 100 bytes of text. One
    // allocation means the caller has a single block to release, and the pointers inside stay
    // valid until then.
    auto* LBlock = static_cast<uint8_t*>(SspiNewBlock(LEncoded.size() * sizeof(CERT_NAME_BLOB) + LTotal));
    auto* LBlobs = reinterpret_cast<CERT_NAME_BLOB*>(LBlock);
    uint8_t* LText = LBlock + LEncoded.size() * sizeof(CERT_NAME_BLOB);
    for (size_t I = 0; I < LEncoded.size(); ++I) {
        std::memcpy(LText, LEncoded[I].data(), LEncoded[I].size());
        new (&LBlobs[I]) CERT_NAME_BLOB{static_cast<DWORD>(LEncoded[I].size()), LText};
        LText += LEncoded[I].size();
    }
    AList.aIssuers = LBlobs;
    AList.cIssuers = static_cast<DWORD>(LEncoded.size());
    return SEC_E_OK;
}

}  // namespace

SECURITY_STATUS QueryAttributes(PCtxtHandle AContext, ULONG AAttribute, void* ABuffer) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    std::shared_ptr<TContext> LContext = FindIn(Handles().Contexts, AContext, KContextKind);
    if (!L || !LContext) return SEC_E_INVALID_HANDLE;
    if (!ABuffer) return SEC_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> LGuard(LContext->Lock);
    TLibraryCall LCall(*L, LContext.get());
    TContext& C = *LContext;
    switch (AAttribute) {
        case SECPKG_ATTR_STREAM_SIZES: {
            auto& S = *static_cast<SecPkgContext_StreamSizes*>(ABuffer);
            // The sizes bind the caller to what the record calls expect: the room Encrypt needs
            // around the data, and the 4 buffers Decrypt requires.
            S = {KRecordHeader, KTrailer, KMaximumMessage, 4, 16};
            return SEC_E_OK;
        }
        case SECPKG_ATTR_APPLICATION_PROTOCOL: {
            auto& A = *static_cast<SecPkgContext_ApplicationProtocol*>(ABuffer);
            A = SecPkgContext_ApplicationProtocol();
            const unsigned char* LProtocol = nullptr;
            unsigned LLength = 0;
            L->SSL_get0_alpn_selected(C.Ssl, &LProtocol, &LLength);
            A.ProtoNegoExt = SecApplicationProtocolNegotiationExt_ALPN;
            // Having agreed on no protocol is no error: the status keeps its zero value and the
            // call succeeds.
            if (LProtocol && LLength > 0 && LLength <= MAX_PROTOCOL_ID_SIZE) {
                A.ProtoNegoStatus = SecApplicationProtocolNegotiationStatus_Success;
                A.ProtocolIdSize = static_cast<unsigned char>(LLength);
                std::memcpy(A.ProtocolId, LProtocol, LLength);
            }
            return SEC_E_OK;
        }
        case SECPKG_ATTR_CONNECTION_INFO:
            return ConnectionInfo(*L, C, *static_cast<SecPkgContext_ConnectionInfo*>(ABuffer));
        case SECPKG_ATTR_REMOTE_CERT_CONTEXT: return RemoteCertificate(*L, C, *static_cast<PCCERT_CONTEXT*>(ABuffer));
        case SECPKG_ATTR_ISSUER_LIST_EX:
            return IssuerList(*L, C, *static_cast<SecPkgContext_IssuerListInfoEx*>(ABuffer));
        default: return SEC_E_UNSUPPORTED_FUNCTION;
    }
}

//--- Records ------------------------------------------------------------------------------

SECURITY_STATUS Encrypt(PCtxtHandle AContext, PSecBufferDesc AMessage) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    std::shared_ptr<TContext> LContext = FindIn(Handles().Contexts, AContext, KContextKind);
    if (!L || !LContext) return SEC_E_INVALID_HANDLE;
    PSecBuffer LHeader = BufferOfType(AMessage, SECBUFFER_STREAM_HEADER);
    PSecBuffer LData = BufferOfType(AMessage, SECBUFFER_DATA);
    PSecBuffer LTrailer = BufferOfType(AMessage, SECBUFFER_STREAM_TRAILER);
    if (!LHeader || !LData || !LTrailer || !LHeader->pvBuffer || !LData->pvBuffer || !LTrailer->pvBuffer)
        return SEC_E_INVALID_TOKEN;
    auto* LStart = static_cast<uint8_t*>(LHeader->pvBuffer);
    const size_t LLength = LData->cbBuffer;
    // The three buffers must lie back to back, because the finished record is written as one run
    // from the start of the header, across their borders.
    if (LData->pvBuffer != LStart + LHeader->cbBuffer ||
        LTrailer->pvBuffer != static_cast<uint8_t*>(LData->pvBuffer) + LLength || LLength > KMaximumMessage)
        return SEC_E_INVALID_PARAMETER;
    const size_t LRoom = LHeader->cbBuffer + LLength + LTrailer->cbBuffer;

    std::lock_guard<std::mutex> LGuard(LContext->Lock);
    TLibraryCall LCall(*L, LContext.get());
    TContext& C = *LContext;
    if (!C.Established) return SEC_E_INVALID_HANDLE;
    // Bytes left in Out by earlier calls, such as an alert written while reading. They go out
    // ahead of the new record and take up room as well.
    const size_t LOwed = static_cast<size_t>(std::max<long>(L->PendingBytes(C.Out), 0));
    // Checked before SSL_write, as a record once made has used up its sequence number and could
    // not be made again. With the advertised sizes the room is 5 + LLength + 2048, which leaves
    // space for up to 1792 owed bytes.
    if (LOwed + KRecordHeader + LLength + KRecordOverhead > LRoom) return SEC_E_BUFFER_TOO_SMALL;
    if (LLength > 0 && L->SSL_write(C.Ssl, LData->pvBuffer, static_cast<int>(LLength)) != static_cast<int>(LLength))
        return SEC_E_ENCRYPT_FAILURE;
    const std::vector<uint8_t> LRecords = DrainOutput(*L, C.Out);
    std::memcpy(LStart, LRecords.data(), LRecords.size());
    // The three sizes add up to the bytes written from LStart, and that sum is what has to be
    // sent; the borders need not match the record's parts. For 100 bytes under TLS 1.3 with
    // AES-GCM the record is 5 + 100 + 1 + 16 = 122 bytes, giving 5, 100 and 17.
    LHeader->cbBuffer = static_cast<ULONG>(LOwed + KRecordHeader);
    LData->cbBuffer = static_cast<ULONG>(LLength);
    LTrailer->cbBuffer = static_cast<ULONG>(LRecords.size() - LOwed - KRecordHeader - LLength);
    // Without data no record was made and only owed bytes go out, all counted in the header. The
    // trailer size computed above has wrapped in this case and is replaced.
    if (LLength == 0) {
        LHeader->cbBuffer = static_cast<ULONG>(LRecords.size());
        LTrailer->cbBuffer = 0;
    }
    return SEC_E_OK;
}

// Decrypts the first record of buffer 0 in place and rewrites all four buffers to describe the
// result. The caller's pointers are overwritten, so bytes reported as extra must be saved or
// passed on before the memory is reused.
SECURITY_STATUS Decrypt(PCtxtHandle AContext, PSecBufferDesc AMessage) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    std::shared_ptr<TContext> LContext = FindIn(Handles().Contexts, AContext, KContextKind);
    if (!L || !LContext) return SEC_E_INVALID_HANDLE;
    if (!AMessage || !AMessage->pBuffers || AMessage->cBuffers < 4) return SEC_E_INVALID_TOKEN;
    SecBuffer* B = AMessage->pBuffers;
    if ((B[0].BufferType & 0x0FFFFFFF) != SECBUFFER_DATA || (!B[0].pvBuffer && B[0].cbBuffer))
        return SEC_E_INVALID_TOKEN;
    auto* LData = static_cast<uint8_t*>(B[0].pvBuffer);
    const size_t LCount = B[0].cbBuffer;
    const int64_t LRecord = CompleteRecord(LData, LCount);
    if (LRecord < 0) return SEC_E_DECRYPT_FAILURE;
    // Buffer 0 stays as it was, so the caller can append to it and try again. The missing size is
    // reported as 0, that is, not stated.
    if (LRecord == 0) {
        B[1] = {0, SECBUFFER_MISSING, nullptr};
        return SEC_E_INCOMPLETE_MESSAGE;
    }

    std::lock_guard<std::mutex> LGuard(LContext->Lock);
    TLibraryCall LCall(*L, LContext.get());
    TContext& C = *LContext;
    if (!C.Established) return SEC_E_INVALID_HANDLE;
    // Exactly one record is fed per call. SSL_read copies it out of the BIO, which is why the
    // plaintext may overwrite the same memory.
    L->BIO_write(C.In, LData, static_cast<int>(LRecord));
    // The plaintext goes where the record was: it is never longer.
    uint8_t* LPlain = LData + KRecordHeader;
    const size_t LRoom = static_cast<size_t>(LRecord) - KRecordHeader;
    size_t LGot = 0;
    SECURITY_STATUS LStatus = SEC_E_OK;
    // Reads until the record is used up. A record without application data, such as a TLS 1.3
    // session ticket, ends at once with SSL_ERROR_WANT_READ and gives SEC_E_OK with an empty
    // buffer 1.
    for (;;) {
        const int R = L->SSL_read(C.Ssl, LPlain + LGot, static_cast<int>(LRoom - LGot));
        if (R > 0) {
            LGot += static_cast<size_t>(R);
            if (LGot < LRoom) continue;
            break;
        }
        const int E = L->SSL_get_error(C.Ssl, R);
        if (E == SSL_ERROR_WANT_READ) break;
        // A close_notify from the peer arrives as SSL_ERROR_ZERO_RETURN and becomes
        // SEC_I_CONTEXT_EXPIRED, which is an orderly end and not an error.
        LStatus = E == SSL_ERROR_ZERO_RETURN ? SEC_I_CONTEXT_EXPIRED
                  : E == SSL_ERROR_SSL       ? SEC_E_DECRYPT_FAILURE
                                             : SEC_E_INTERNAL_ERROR;
        break;
    }
    // For 150 bytes that begin with a record of 122 holding 100 bytes of plaintext, the buffers
    // become a header of 5, data of 100, a trailer of 17 and 28 extra bytes from offset 122 on.
    // LData was saved earlier because B[0] is overwritten here.
    B[0] = {static_cast<ULONG>(KRecordHeader), SECBUFFER_STREAM_HEADER, LData};
    B[1] = LGot > 0 ? SecBuffer{static_cast<ULONG>(LGot), SECBUFFER_DATA, LPlain} : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    B[2] = {static_cast<ULONG>(LRoom - LGot), SECBUFFER_STREAM_TRAILER, LPlain + LGot};
    B[3] = static_cast<size_t>(LRecord) < LCount
               ? SecBuffer{static_cast<ULONG>(LCount - static_cast<size_t>(LRecord)), SECBUFFER_EXTRA, LData + LRecord}
               : SecBuffer{0, SECBUFFER_EMPTY, nullptr};
    return LStatus;
}

// Counts table entries, not living objects: credentials whose handle was freed but which a context
// still holds are not included.
int32_t OpenHandleCount() {
    THandles& H = Handles();
    std::lock_guard<std::mutex> LGuard(H.Lock);
    return static_cast<int32_t>(H.Credentials.size() + H.Contexts.size());
}

}  // namespace qzv::win::schannel
