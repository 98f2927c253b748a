/*
 * Runs TLS client sessions over a socket through Windows Schannel. OpenSChannelSession builds
 * credentials, drives the handshake and optionally checks the server's certificate; reads and
 * writes then turn records into plain bytes and back, and CloseSChannelSession releases what the
 * session acquired. Sessions share one loaded security interface and personal certificate store,
 * each holding a reference to it. Failures are reported by return value, with text and code kept
 * per thread. Received bytes collect in RecvBuffer, and plaintext waits in DataBuffer until a
 * caller takes it.
 */
#include "security_http/tls/qzvSSL_SChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/rtl/Encodings.h"
#include "security_http/tls/qzvSSL_WinSSPI.h"

namespace qzv {

using win::SECURITY_STATUS;

namespace {

// ISC_REQ_REPLAY_DETECT, _SEQUENCE_DETECT, _CONFIDENTIALITY,
// _ALLOCATE_MEMORY, _EXTENDED_ERROR, _STREAM.
constexpr win::ULONG KContextFlags = 0x0000C11C;
// With manual validation Schannel does not judge the server's certificate itself; CheckServer does
// that when CertVerify is set. Without default credentials it does not pick a client certificate
// on its own, so the handshake stops with SEC_I_INCOMPLETE_CREDENTIALS and ChooseClientCertificate
// gets its turn.
constexpr win::DWORD KCredentialFlags = win::SCH_CRED_MANUAL_CRED_VALIDATION | win::SCH_CRED_NO_DEFAULT_CREDS;
constexpr win::DWORD KEncoding = win::X509_ASN_ENCODING | win::PKCS_7_ASN_ENCODING;
// Starting size only: ReceiveMore doubles the buffer when a handshake flight fills it.
constexpr int32_t KHandshakeBufferSize = 65536;
// From this kernel version on BuildCredentials fills SCH_CREDENTIALS; below it, SCHANNEL_CRED.
// Kernel 10 with build 19045 takes the older form, build 20348 itself the newer one.
constexpr uint32_t KNewFormMajor = 10;
constexpr uint32_t KNewFormBuild = 20348;
// Every protocol older than TLS 1.2, both sides.
constexpr win::DWORD KOlderProtocols = win::SP_PROT_SSL2_SERVER | win::SP_PROT_SSL2_CLIENT | win::SP_PROT_SSL3_SERVER |
                                       win::SP_PROT_SSL3_CLIENT | win::SP_PROT_TLS1_SERVER | win::SP_PROT_TLS1_CLIENT |
                                       win::SP_PROT_TLS1_1_SERVER | win::SP_PROT_TLS1_1_CLIENT;

inline constexpr const char* RSSChannelALPNNameTooLong = "ALPN protocol name longer than 255 bytes: %s";

//--- This thread's last failure ---------------------------------------------------------------

struct TErrorState {
    String Text;
    int32_t Code = 0;
    // Result of the last chain policy check, 0 when it passed. SetError leaves it alone, so it
    // survives later errors until the next open clears the whole state.
    uint32_t CertStatus = 0;
};
// One state per thread, so the SChannelLast... getters must be called on the thread where the
// failing call ran.
thread_local TErrorState GError;

void SetError(const String& AText, int32_t ACode) {
    GError.Text = AText;
    GError.Code = ACode;
}

String Hex8(uint32_t AValue) { return IntToHex(AValue, 8); }
// The cast to unsigned keeps a negative status at eight hex digits: SEC_E_ILLEGAL_MESSAGE is
// appended as 80090326.
String StatusText(const char* APrefix, SECURITY_STATUS AStatus) {
    return APrefix + Hex8(static_cast<uint32_t>(AStatus));
}

//--- The interface --------------------------------------------------------------------------

// The socket functions, bound from "wsock32.dll" once for the process.
struct TSocketFunctions {
    decltype(&win::send) Send = nullptr;
    decltype(&win::recv) Recv = nullptr;
    decltype(&win::select) Select = nullptr;
    decltype(&win::WSAGetLastError) GetLastError = nullptr;
    bool Bound = false;
};

const TSocketFunctions& Sockets() {
    // A function-local static is initialised once, even when several threads arrive together. The
    // library is not released afterwards, which keeps the function pointers valid; a failed
    // binding is also kept, with Bound false.
    static const TSocketFunctions LFunctions = [] {
        TSocketFunctions F;
        if (win::HMODULE M = win::LoadLibrary("wsock32.dll")) {
            F.Send = reinterpret_cast<decltype(F.Send)>(win::GetProcAddress(M, "send"));
            F.Recv = reinterpret_cast<decltype(F.Recv)>(win::GetProcAddress(M, "recv"));
            F.Select = reinterpret_cast<decltype(F.Select)>(win::GetProcAddress(M, "select"));
            F.GetLastError = reinterpret_cast<decltype(F.GetLastError)>(win::GetProcAddress(M, "WSAGetLastError"));
            // One missing function makes the whole set unusable, so callers test Bound instead of
            // each pointer.
            F.Bound = F.Send && F.Recv && F.Select && F.GetLastError;
        }
        return F;
    }();
    return LFunctions;
}

}  // namespace

// Shared state behind the sessions. It lives as long as GInterface or a session refers to it,
// because Table points into Library and would dangle after FreeLibrary.
struct TSChannelInterface {
    win::HMODULE Library = nullptr;
    win::PSecurityFunctionTableW Table = nullptr;
    // The current user's personal store, shared by the sessions.
    std::mutex StoreLock;
    // Guarded by StoreLock. It is null while SetUp lets a credentials callback run, so users must
    // test it under the lock.
    win::HCERTSTORE PersonalStore = nullptr;

    ~TSChannelInterface() {
        if (PersonalStore) qzv::CertCloseStore(PersonalStore, 0);
        if (Library) win::FreeLibrary(Library);
    }
};

namespace {

std::mutex GInterfaceLock;
// The process-wide reference, guarded by GInterfaceLock. Resetting it does not unload the
// interface under open sessions, which hold references of their own.
std::shared_ptr<TSChannelInterface> GInterface;

// Returns null with the error set when a step fails; whatever was opened by then is released by
// the destructor as the shared pointer goes.
std::shared_ptr<TSChannelInterface> LoadInterface() {
    auto I = std::make_shared<TSChannelInterface>();
    I->Library = win::LoadLibrary("secur32.dll");
    auto* LInit = I->Library ? reinterpret_cast<win::PSecurityFunctionTableW (*)()>(
                                   win::GetProcAddress(I->Library, "InitSecurityInterfaceW"))
                             : nullptr;
    if (!LInit) {
        SetError(RSSChannelInitSecurityInterfaceNotFound, 0);
        return nullptr;
    }
    I->Table = LInit();
    if (!I->Table) {
        SetError(RSSChannelInitSecurityInterfaceNil, 0);
        return nullptr;
    }
    if (!Sockets().Bound) {
        SetError(win::SysErrorMessage(win::GetLastError()), 0);
        return nullptr;
    }
    // An exception from opening the store is turned into a null handle, so both ways of failing
    // end in the same error below.
    try {
        I->PersonalStore = qzv::CertOpenSystemStoreW(0, u"MY");
    } catch (const Exception&) {
        I->PersonalStore = nullptr;
    }
    if (!I->PersonalStore) {
        SetError(RSSChannelCertOpenSystemStore, 0);
        return nullptr;
    }
    return I;
}

// The loaded interface, loading it when needed; a session holds it.
std::shared_ptr<TSChannelInterface> UseInterface() {
    GError.Code = 0;
    std::lock_guard<std::mutex> LGuard(GInterfaceLock);
    // A failed load leaves GInterface null, so the next caller tries again instead of inheriting
    // the failure.
    if (!GInterface) GInterface = LoadInterface();
    return GInterface;
}

//--- Credentials ----------------------------------------------------------------------------

struct TCngName {
    int Usage;
    const char* Name;
    // Identifiers that keep this algorithm enabled when the cipher list names one of them. An
    // empty set can't be matched: CHACHA20_POLY1305 is disabled as soon as the list names a cipher
    // at all.
    std::initializer_list<win::ALG_ID> Allowed;
};

// The algorithms the interface can disable, with the identifiers that
// stand for each.
const TCngName KCngNames[] = {
    {win::TlsParametersCngAlgUsageCipher, "AES", {win::CALG_AES, win::CALG_AES_128, win::CALG_AES_192, win::CALG_AES_256}},
    {win::TlsParametersCngAlgUsageCipher, "3DES", {win::CALG_3DES, win::CALG_3DES_112}},
    {win::TlsParametersCngAlgUsageCipher, "DES", {win::CALG_DES}},
    {win::TlsParametersCngAlgUsageCipher, "RC4", {win::CALG_RC4}},
    {win::TlsParametersCngAlgUsageCipher, "RC2", {win::CALG_RC2}},
    {win::TlsParametersCngAlgUsageCipher, "CHACHA20_POLY1305", {}},
    {win::TlsParametersCngAlgUsageCipher, "CAMELLIA", {}},
    {win::TlsParametersCngAlgUsageCipher, "ARIA", {}},
    {win::TlsParametersCngAlgUsageDigest, "MD5", {win::CALG_MD5}},
    {win::TlsParametersCngAlgUsageDigest, "SHA1", {win::CALG_SHA1}},
    {win::TlsParametersCngAlgUsageDigest, "SHA256", {win::CALG_SHA_256}},
    {win::TlsParametersCngAlgUsageDigest, "SHA384", {win::CALG_SHA_384}},
    {win::TlsParametersCngAlgUsageKeyExchange, "RSA", {win::CALG_RSA_KEYX}},
    {win::TlsParametersCngAlgUsageKeyExchange, "DH", {win::CALG_DH_EPHEM, win::CALG_DH_SF}},
    {win::TlsParametersCngAlgUsageKeyExchange, "ECDH", {win::CALG_ECDH, win::CALG_ECDH_EPHEM}},
    {win::TlsParametersCngAlgUsageSignature, "RSA", {win::CALG_RSA_SIGN}},
    {win::TlsParametersCngAlgUsageSignature, "DSA", {win::CALG_DSS_SIGN}},
    {win::TlsParametersCngAlgUsageSignature, "ECDSA", {win::CALG_ECDSA}},
};

// Maps a usage to the class bits inside an ALG_ID, so that DisableAllBut can tell whether the list
// says anything about that kind of algorithm. The default covers the signature rows.
win::ALG_ID ClassOfUsage(int AUsage) {
    switch (AUsage) {
        case win::TlsParametersCngAlgUsageCipher: return win::ALG_CLASS_DATA_ENCRYPT;
        case win::TlsParametersCngAlgUsageDigest: return win::ALG_CLASS_HASH;
        case win::TlsParametersCngAlgUsageKeyExchange: return win::ALG_CLASS_KEY_EXCHANGE;
        default: return win::ALG_CLASS_SIGNATURE;
    }
}

// The names of the cipher list found in the table, in list order.
std::vector<win::ALG_ID> AlgorithmsOf(const String& ACipherList) {
    std::vector<win::ALG_ID> LAlgs;
    size_t LStart = 0;
    // The comparison includes the end so that an empty last name is handled like the others: it
    // matches nothing and is skipped. After the last name LStart is size + 1, which ends the loop.
    // "CALG_AES_256:CALG_SHA_384" gives two identifiers, an empty list gives none.
    while (LStart <= ACipherList.size()) {
        size_t LEnd = ACipherList.find(':', LStart);
        if (LEnd == String::npos) LEnd = ACipherList.size();
        win::ALG_ID LId;
        // LId is set only when the name is known; unknown names are dropped without an error.
        if (SChannelAlgorithmId(ACipherList.substr(LStart, LEnd - LStart), LId)) LAlgs.push_back(LId);
        LStart = LEnd + 1;
    }
    return LAlgs;
}

// The newer form restricts by disabling: in each class the list names,
// every algorithm it does not name (and the AES key sizes it leaves out).
void DisableAllBut(TSSLInfo& S, const std::vector<win::ALG_ID>& AAlgs) {
    S.DisabledCrypto.clear();
    S.DisabledCryptoNames.clear();
    // The entries point at the characters inside these strings, and short strings keep their
    // characters within the object. Growth would move them and leave dangling pointers, so room is
    // reserved first: one entry per row, plus spare for the AES sizes. Keep this bound when adding
    // rows that can yield several entries.
    S.DisabledCryptoNames.reserve(std::size(KCngNames) + 3);
    auto LHas = [&](win::ALG_ID A) { return std::find(AAlgs.begin(), AAlgs.end(), A) != AAlgs.end(); };
    auto LDisable = [&](int AUsage, const char* AName, win::DWORD AMin, win::DWORD AMax) {
        S.DisabledCryptoNames.push_back(Utf8ToUtf16(AName));
        const UTF16String& N = S.DisabledCryptoNames.back();
        win::CRYPTO_SETTINGS E;
        E.eAlgorithmUsage = AUsage;
        // Lengths are counted in bytes and without a terminator: "AES" gives 6.
        E.strCngAlgId.Length = static_cast<win::USHORT>(N.size() * sizeof(win::WCHAR));
        E.strCngAlgId.MaximumLength = E.strCngAlgId.Length;
        E.strCngAlgId.Buffer = const_cast<win::WCHAR*>(N.data());
        // 0 and 0 put no key size on the entry, so the whole algorithm is disabled; 128 and 128
        // would hit just that size.
        E.dwMinBitLength = AMin;
        E.dwMaxBitLength = AMax;
        S.DisabledCrypto.push_back(E);
    };
    for (const TCngName& C : KCngNames) {
        const win::ALG_ID LClass = ClassOfUsage(C.Usage);
        // A class the list does not mention stays at the system's choice. With CALG_AES_256 alone,
        // AES 128 and 192 and the seven other ciphers are disabled, nine entries, while digests,
        // key exchanges and signatures are untouched.
        if (std::none_of(AAlgs.begin(), AAlgs.end(), [&](win::ALG_ID A) { return win::GET_ALG_CLASS(A) == LClass; }))
            continue;
        if (std::none_of(C.Allowed.begin(), C.Allowed.end(), LHas)) {
            LDisable(C.Usage, C.Name, 0, 0);
        } else if (std::strcmp(C.Name, "AES") == 0 && !LHas(win::CALG_AES)) {
            // CALG_AES stands for every key size, so this branch is reached only when the list
            // names single sizes; those it leaves out get an entry each.
            const std::pair<win::ALG_ID, win::DWORD> LSizes[] = {
                {win::CALG_AES_128, 128}, {win::CALG_AES_192, 192}, {win::CALG_AES_256, 256}};
            for (const auto& [LId, LBits] : LSizes)
                if (!LHas(LId)) LDisable(C.Usage, C.Name, LBits, LBits);
        }
    }
}

// The credential form the system takes, with the version, the cipher list
// and the client certificate (when there is one).
void BuildCredentials(TSSLInfo& S, win::PCCERT_CONTEXT* ACertificate) {
    S.SupportedAlgs = AlgorithmsOf(S.CipherList);
    // An unreadable system version counts as not older and so leads to the newer form. In the
    // older form a session for TLS 1.3 falls back to TLS 1.2, and a version other than these two
    // enables both.
    if (IsOlderThanSystem(KNewFormMajor, KNewFormBuild)) {
        win::SCHANNEL_CRED& C = S.CredentialsLegacy;
        C = win::SCHANNEL_CRED();
        C.dwVersion = win::SCHANNEL_CRED_VERSION;
        // Never older than TLS 1.2; TLS 1.3 alone is not offered in this form.
        C.grbitEnabledProtocols = S.Version == tls1_2 || S.Version == tls1_3 ? win::SP_PROT_TLS1_2
                                                                             : win::SP_PROT_TLS1_2 | win::SP_PROT_TLS1_3;
        C.dwFlags = KCredentialFlags;
        // With no recognised algorithm the count stays 0, which leaves the choice to Schannel.
        if (!S.SupportedAlgs.empty()) {
            C.cSupportedAlgs = static_cast<win::DWORD>(S.SupportedAlgs.size());
            C.palgSupportedAlgs = S.SupportedAlgs.data();
        }
        if (ACertificate && *ACertificate) {
            C.cCreds = 1;
            C.paCred = ACertificate;
        }
        S.CredentialsPtr = &C;
    } else {
        win::SCH_CREDENTIALS& C = S.Credentials;
        C = win::SCH_CREDENTIALS();
        C.dwVersion = win::SCH_CREDENTIALS_VERSION;
        C.dwFlags = KCredentialFlags;
        S.TlsParameters = win::TLS_PARAMETERS();
        // This form names what is forbidden. Asking for TLS 1.2 also disables 1.3, asking for 1.3
        // also disables 1.2, and another version value leaves both enabled.
        S.TlsParameters.grbitDisabledProtocols = KOlderProtocols | (S.Version == tls1_2   ? win::SP_PROT_TLS1_3
                                                                    : S.Version == tls1_3 ? win::SP_PROT_TLS1_2
                                                                                          : 0);
        S.TlsParameters.dwFlags = KCredentialFlags;
        DisableAllBut(S, S.SupportedAlgs);
        if (!S.DisabledCrypto.empty()) {
            S.TlsParameters.cDisabledCrypto = static_cast<win::DWORD>(S.DisabledCrypto.size());
            S.TlsParameters.pDisabledCrypto = S.DisabledCrypto.data();
        }
        C.cTlsParameters = 1;
        C.pTlsParameters = &S.TlsParameters;
        if (ACertificate && *ACertificate) {
            C.cCreds = 1;
            C.paCred = ACertificate;
        }
        S.CredentialsPtr = &C;
    }
}

// Acquires from whatever BuildCredentials set up last. The handle goes to the caller's variable,
// so TakeCertificate can try a new certificate while the session's current handle stays intact.
bool AcquireCredentials(TSSLInfo& S, win::CredHandle& AHandle) {
    win::TimeStamp LExpiry;
    const SECURITY_STATUS LStatus = S.Interface->Table->AcquireCredentialsHandleW(
        nullptr, const_cast<win::LPWSTR>(win::UNISP_NAME_W), win::SECPKG_CRED_OUTBOUND, nullptr, S.CredentialsPtr,
        nullptr, nullptr, &AHandle, &LExpiry);
    if (LStatus == win::SEC_E_OK) return true;
    S.Error = LStatus;
    SetError(StatusText(RSSChannelAcquireCredentialsHandle, LStatus), LStatus);
    return false;
}

void FreeClientCertificate(TSSLInfo& S) {
    // A certificate that came with a chain is part of that chain and is freed with it; freeing it
    // separately as well would release it twice. Both pointers are cleared, so a repeated call
    // does nothing.
    if (S.ClientChain)
        qzv::CertFreeCertificateChain(S.ClientChain);
    else if (S.ClientCertificate)
        qzv::CertFreeCertificateContext(S.ClientCertificate);
    S.ClientChain = nullptr;
    S.ClientCertificate = nullptr;
}

// New credentials with the certificate (owned by AChain when one is
// given, else taken over): they replace the old ones when they could be
// acquired.
bool TakeCertificate(TSSLInfo& S, win::PCCERT_CONTEXT ACertificate, win::PCCERT_CHAIN_CONTEXT AChain) {
    win::PCCERT_CONTEXT LCertificate = ACertificate;
    // The credentials refer to a local variable for the length of the trial. Both ways out rebuild
    // them on S.ClientCertificate, otherwise paCred would point into a finished stack frame.
    BuildCredentials(S, &LCertificate);
    win::CredHandle LHandle;
    if (!AcquireCredentials(S, LHandle)) {
        // Without a chain the certificate was handed over, so it is freed here on failure. One
        // from a chain is left alone, since the store search frees that chain when it moves on.
        if (!AChain) qzv::CertFreeCertificateContext(ACertificate);
        BuildCredentials(S, &S.ClientCertificate);
        return false;
    }
    // The old certificate goes only after the new credentials exist. Until then a failure can
    // still return to it.
    FreeClientCertificate(S);
    S.ClientCertificate = ACertificate;
    S.ClientChain = AChain;
    BuildCredentials(S, &S.ClientCertificate);
    // HandshakeLoop passes the address of S.CredentialsHandle on each call, so swapping the handle
    // is enough for its next step to use the new certificate.
    S.Interface->Table->FreeCredentialsHandle(&S.CredentialsHandle);
    S.CredentialsHandle = LHandle;
    return true;
}

const char* StoreName(TqzvSChannelCertStoreName AName) {
    switch (AName) {
        case scsnRoot: return "Root";
        case scsnTrust: return "Trust";
        case scsnCA: return "CA";
        default: return "MY";
    }
}

win::DWORD StoreLocation(TqzvSChannelCertStorePath APath) {
    return APath == scspStoreLocalMachine ? win::CERT_SYSTEM_STORE_LOCAL_MACHINE : win::CERT_SYSTEM_STORE_CURRENT_USER;
}

// Finds the certificate by its hash, given as hex text, in the configured store. It fails rather
// than going on without a certificate when the store, the hash or the certificate is not there.
bool CertificateByHash(TSSLInfo& S) {
    const UTF16String LStoreName = Utf8ToUtf16(StoreName(S.CertStoreName));
    win::HCERTSTORE LStore =
        qzv::CertOpenStore(win::CERT_STORE_PROV_SYSTEM_W, KEncoding, 0,
                           StoreLocation(S.CertStorePath) | win::CERT_STORE_OPEN_EXISTING_FLAG, LStoreName.c_str());
    if (!LStore) {
        SetError(RSSChannelCannotOpenStore, 0);
        return false;
    }
    // Closes the store on every way out. The certificate found keeps its own reference, so it
    // outlives the store handle.
    struct TCloser {
        win::HCERTSTORE Store;
        ~TCloser() { qzv::CertCloseStore(Store, 0); }
    } LCloser{LStore};
    // The length is checked before decoding because LBytes has room for exactly this many digits,
    // two per byte.
    if (static_cast<int32_t>(S.CertHash.size()) != KSChannelHashLength) {
        SetError(Format(RSSChannelInvalidHashLength, {KSChannelHashLength}), 0);
        return false;
    }
    const UTF16String LHash = Utf8ToUtf16(S.CertHash);
    win::BYTE LBytes[KSChannelHashLength / 2];
    win::DWORD LSize = sizeof(LBytes);
    if (!qzv::CryptStringToBinaryW(LHash.c_str(), static_cast<win::DWORD>(LHash.size()), win::CRYPT_STRING_HEX,
                                   LBytes, &LSize, nullptr, nullptr)) {
        SetError(RSSChannelCryptStringToBinary, 0);
        return false;
    }
    // LSize now holds the number of bytes decoded, which is the length the search compares.
    win::CRYPT_HASH_BLOB LBlob{LSize, LBytes};
    win::PCCERT_CONTEXT LCertificate =
        qzv::CertFindCertificateInStore(LStore, KEncoding, 0, win::CERT_FIND_HASH, &LBlob, nullptr);
    if (!LCertificate) {
        SetError(Format(RSSChannelCertificateNotFound, {StoreName(S.CertStoreName), S.CertHash}), 0);
        return false;
    }
    // No chain is passed, so TakeCertificate owns the certificate from here, also when it fails.
    return TakeCertificate(S, LCertificate, nullptr);
}

// Imports a PKCS#12 file into a temporary store and takes the first certificate the search
// returns.
bool CertificateByFile(TSSLInfo& S) {
    TqzvSChannelStream LFile;
    try {
        LFile.LoadFromFile(S.CertFile);
    } catch (const Exception&) {
        SetError(RSSChannelCannotImport, 0);
        return false;
    }
    // The blob only points into LFile, which must therefore live until the import is done.
    win::CRYPT_DATA_BLOB LBlob{static_cast<win::DWORD>(LFile.DataSize()), const_cast<win::BYTE*>(LFile.Data())};
    const UTF16String LPassword = Utf8ToUtf16(S.CertFilePassword);
    win::HCERTSTORE LStore = qzv::PFXImportCertStore(&LBlob, LPassword.c_str(), 0);
    // In PKCS#12 an empty password and no password are different things, and files exist with
    // either. With no password set, both are tried.
    if (!LStore && S.CertFilePassword.empty()) LStore = qzv::PFXImportCertStore(&LBlob, nullptr, 0);
    if (!LStore) {
        SetError(RSSChannelCannotImport, 0);
        return false;
    }
    win::PCCERT_CONTEXT LCertificate =
        qzv::CertFindCertificateInStore(LStore, KEncoding, 0, win::CERT_FIND_ANY, nullptr, nullptr);
    // The store can go before the certificate is used, since the certificate context holds its own
    // reference.
    qzv::CertCloseStore(LStore, 0);
    if (!LCertificate) {
        SetError(RSSChannelCannotImport, 0);
        return false;
    }
    return TakeCertificate(S, LCertificate, nullptr);
}

// A certificate of the personal store for one of the issuers the server
// accepts; none found is no failure.
void CertificateFromPersonalStore(TSSLInfo& S) {
    win::PSecurityFunctionTableW T = S.Interface->Table;
    win::SecPkgContext_IssuerListInfoEx LIssuers;
    // The list is allocated by the security package and must be given back with FreeContextBuffer,
    // after the search that reads it.
    const SECURITY_STATUS LStatus = T->QueryContextAttributesW(&S.Context, win::SECPKG_ATTR_ISSUER_LIST_EX, &LIssuers);
    if (LStatus != win::SEC_E_OK) {
        S.Error = LStatus;
        SetError(StatusText(RSSChannelIssuerList, LStatus), LStatus);
        return;
    }
    // The object identifier of client authentication; chains without that usage are passed over.
    static char KClientAuth[] = "1.3.6.1.5.5.7.3.2";
    win::CERT_CHAIN_FIND_BY_ISSUER_PARA LPara;
    LPara.pszUsageIdentifier = KClientAuth;
    LPara.cIssuer = LIssuers.cIssuers;
    LPara.rgIssuer = LIssuers.aIssuers;
    bool LTaken = false;
    {
        // Held for the whole search, including the attempts to acquire credentials, so that
        // another session's SetUp can't close the store in the middle of it.
        std::lock_guard<std::mutex> LGuard(S.Interface->StoreLock);
        win::PCCERT_CHAIN_CONTEXT LChain = nullptr;
        // Each call takes the previous chain back and frees it. A refused chain needs no release
        // here, and the accepted one must leave the loop at once because the session then owns it.
        while (S.Interface->PersonalStore &&
               (LChain = qzv::CertFindChainInStore(S.Interface->PersonalStore, KEncoding, 0,
                                                   win::CERT_CHAIN_FIND_BY_ISSUER, &LPara, LChain)) != nullptr) {
            // Element 0 of the first simple chain is the end certificate, the one to present to
            // the server.
            if (TakeCertificate(S, LChain->rgpChain[0]->rgpElement[0]->pCertContext, LChain)) {
                LTaken = true;
                break;
            }
        }
    }
    if (LIssuers.aIssuers) T->FreeContextBuffer(LIssuers.aIssuers);
    // This only records a message. The function returns nothing, so the handshake goes on with the
    // credentials it already has.
    if (!LTaken) SetError(RSSChannelFindChainInStore, 0);
}

// Runs when the server asks for a certificate. A hash goes before a file, and a file before the
// personal store. False ends the handshake, which happens only where a configured hash or file
// could not be used.
bool ChooseClientCertificate(TSSLInfo& S) {
    if (!S.CertHash.empty()) return CertificateByHash(S);
    if (!S.CertFile.empty()) return CertificateByFile(S);
    // The personal store is offered only where the program asked for it.
    if (S.CredentialsCallBack) {
        S.CredentialsCallBack(&S, S.UserData);
        CertificateFromPersonalStore(S);
    }
    // True also when nothing was chosen: the next handshake step then answers without a
    // certificate.
    return true;
}

//--- Handshake and check -------------------------------------------------------------------

// 1 when the handshake completed; 0 when the peer closed, -1 on failure.
int32_t HandshakeLoop(TSSLInfo& S) {
    win::PSecurityFunctionTableW T = S.Interface->Table;
    bool LRead = true;
    for (;;) {
        if (LRead) {
            const int32_t LReceived = ReceiveMore(&S);
            if (LReceived < 1) return LReceived;
        }
        // Set up anew on each pass: Schannel changes the types and sizes, and ReceiveMore may have
        // moved the buffer.
        win::SecBuffer LIn[2] = {
            {static_cast<win::ULONG>(S.RecvCount), win::SECBUFFER_TOKEN, S.RecvBuffer.data()},
            {0, win::SECBUFFER_EMPTY, nullptr}};
        win::SecBufferDesc LInDesc{win::SECBUFFER_VERSION, 2, LIn};
        // Null with size 0, because the context flags ask Schannel to allocate the token;
        // SendToken frees it.
        win::SecBuffer LOut[1] = {{0, win::SECBUFFER_TOKEN, nullptr}};
        win::SecBufferDesc LOutDesc{win::SECBUFFER_VERSION, 1, LOut};
        win::ULONG LAttributes = 0;
        win::TimeStamp LExpiry;
        const SECURITY_STATUS LStatus =
            T->InitializeSecurityContextW(&S.CredentialsHandle, &S.Context, nullptr, KContextFlags, 0,
                                          win::SECURITY_NATIVE_DREP, &LInDesc, 0, nullptr, &LOutDesc, &LAttributes,
                                          &LExpiry);
        S.Error = LStatus;
        // Sent before the status is examined, so that an alert produced by a failing step still
        // reaches the peer.
        if (!SendToken(&S, LOut[0])) return -1;
        // Bytes after the handshake message belong to what follows and sit at the end of the
        // input. With 1000 received and 200 extra, bytes 800 to 999 move to the front and
        // RecvCount becomes 200. The ranges may overlap, hence memmove.
        if (LIn[1].BufferType == win::SECBUFFER_EXTRA && LIn[1].cbBuffer > 0) {
            const int32_t LExtra = static_cast<int32_t>(LIn[1].cbBuffer);
            std::memmove(S.RecvBuffer.data(), S.RecvBuffer.data() + S.RecvCount - LExtra, static_cast<size_t>(LExtra));
            S.RecvCount = LExtra;
        } else if (LStatus != win::SEC_E_INCOMPLETE_MESSAGE) {
            S.RecvCount = 0;
        }
        // SEC_E_INCOMPLETE_MESSAGE is itself negative, so it has to be tested before the general
        // failure branch below.
        if (LStatus == win::SEC_E_INCOMPLETE_MESSAGE || LStatus == win::SEC_I_CONTINUE_NEEDED) {
            LRead = true;
        } else if (LStatus == win::SEC_I_INCOMPLETE_CREDENTIALS) {
            if (!ChooseClientCertificate(S)) return -1;
            // The server has nothing more to send at this point. Reading first would block; the
            // same step is repeated with the credentials now in place.
            LRead = false;
        } else if (LStatus < 0) {
            SetError(StatusText(RSSChannelInitializeSecurityContext, LStatus), LStatus);
            return -1;
        } else if (LStatus == win::SEC_E_OK) {
            // RecvBuffer may still hold the start of application data. RecvCount tells
            // ReadDecrypted to decrypt that before it receives more.
            return 1;
        } else {
            LRead = false;
        }
    }
}

// Builds the chain for the server's certificate and applies the SSL policy to it, including the
// match with the server name. False leaves the reason in the thread's error state.
bool CheckServer(TSSLInfo& S) {
    win::PSecurityFunctionTableW T = S.Interface->Table;
    win::PCCERT_CONTEXT LRemote = nullptr;
    const SECURITY_STATUS LStatus = T->QueryContextAttributesW(&S.Context, win::SECPKG_ATTR_REMOTE_CERT_CONTEXT, &LRemote);
    if (LStatus != win::SEC_E_OK) {
        S.Error = LStatus;
        SetError(StatusText(RSSChannelRemoteCertificate, LStatus), LStatus);
        return false;
    }
    // The chain function only reads the usage names.
    win::LPSTR LUsages[] = {const_cast<win::LPSTR>(win::szOID_PKIX_KP_SERVER_AUTH),
                            const_cast<win::LPSTR>(win::szOID_SERVER_GATED_CRYPTO),
                            const_cast<win::LPSTR>(win::szOID_SERVER_GATED_CRYPTO_LEGACY)};
    win::CERT_CHAIN_PARA LPara;
    // One of the three usages is enough.
    LPara.RequestedUsage.dwType = win::USAGE_MATCH_TYPE_OR;
    LPara.RequestedUsage.Usage.cUsageIdentifier = static_cast<win::DWORD>(std::size(LUsages));
    LPara.RequestedUsage.Usage.rgpszUsageIdentifier = LUsages;
    win::PCCERT_CHAIN_CONTEXT LChain = nullptr;
    // The store attached to the remote certificate holds the intermediates the server sent, which
    // chain building may need.
    if (!qzv::CertGetCertificateChain(nullptr, LRemote, nullptr, LRemote->hCertStore, &LPara, 0, nullptr, &LChain)) {
        // Fetched first, because the calls that follow could overwrite the thread's last error.
        const win::DWORD LError = win::GetLastError();
        SetError(RSSChannelGetCertificateChain + Hex8(LError), static_cast<int32_t>(LError));
        qzv::CertFreeCertificateContext(LRemote);
        return false;
    }
    // The policy data only points at this text, so it must live until the policy call is over.
    UTF16String LName = Utf8ToUtf16(S.Servername);
    win::HTTPSPolicyCallbackData LHttps;
    LHttps.dwAuthType = win::AUTHTYPE_SERVER;
    LHttps.pwszServerName = LName.data();
    win::CERT_CHAIN_POLICY_PARA LPolicy;
    LPolicy.pvExtraPolicyPara = &LHttps;
    win::CERT_CHAIN_POLICY_STATUS LResult;
    // The call can fail without giving a verdict. Its error code then takes the verdict's place,
    // so that a check that did not run is not counted as passed.
    if (!qzv::CertVerifyCertificateChainPolicy(win::CERT_CHAIN_POLICY_SSL, LChain, &LPolicy, &LResult))
        LResult.dwError = win::GetLastError();
    // Stored for success as well, where it is 0.
    GError.CertStatus = LResult.dwError;
    if (LResult.dwError != 0)
        SetError(RSSChannelChainPolicy + Hex8(LResult.dwError), static_cast<int32_t>(LResult.dwError));
    qzv::CertFreeCertificateChain(LChain);
    qzv::CertFreeCertificateContext(LRemote);
    return LResult.dwError == 0;
}

// The SEC_APPLICATION_PROTOCOLS block for the list, sized from it: the
// lists' size, one ALPN list (its extension and size), the names with their
// lengths. False for a name too long for its length byte.
bool AlpnBlock(TStrings* AProtocols, TIdBytes& ABlock) {
    TIdBytes LList;
    // A null list is allowed and gives an empty block.
    for (int32_t I = 0; AProtocols && I < AProtocols->Count(); ++I) {
        const String LName = AProtocols->Strings(I);
        // ALPN has no empty names; a zero length byte would make the list malformed.
        if (LName.empty()) continue;
        const TBytes LBytes = Utf8ToCodePage(LName, SystemAnsiCodePage());
        // Measured after conversion, since the length byte counts encoded bytes and not
        // characters.
        if (LBytes.size() > 255) {
            SetError(Format(RSSChannelALPNNameTooLong, {LName}), 0);
            return false;
        }
        LList.push_back(static_cast<uint8_t>(LBytes.size()));
        LList.insert(LList.end(), LBytes.begin(), LBytes.end());
    }
    ABlock.clear();
    if (LList.empty()) return true;
    // The list's size must fit the 16-bit field. The block stays empty on this failure.
    if (LList.size() > 0xFFFF) {
        SetError(Format(RSSChannelALPNNameTooLong, {AProtocols->Text()}), 0);
        return false;
    }
    // The size counts what follows it: 4 bytes of extension, 2 of list size, then the names. "h2"
    // and "http/1.1" make a list of 3 + 9 = 12 bytes, so this is 18, LListSize is 12 and the block
    // is 22 bytes long.
    const win::ULONG LListsSize = static_cast<win::ULONG>(LList.size() + 6);
    const int32_t LExtension = win::SecApplicationProtocolNegotiationExt_ALPN;
    const uint16_t LListSize = static_cast<uint16_t>(LList.size());
    ABlock.resize(10 + LList.size());
    std::memcpy(ABlock.data(), &LListsSize, 4);
    std::memcpy(ABlock.data() + 4, &LExtension, 4);
    std::memcpy(ABlock.data() + 8, &LListSize, 2);
    std::memcpy(ABlock.data() + 10, LList.data(), LList.size());
    return true;
}

// Takes a new session to the point where data can flow. On false the caller closes the session;
// S.Init records what exists by then, so it must be updated right after each acquisition.
bool SetUp(TSSLInfo& S) {
    win::PSecurityFunctionTableW T = S.Interface->Table;
    if (S.CredentialsCallBack) {
        // The callback may change the personal store: it is read again.
        TSChannelInterface& I = *S.Interface;
        {
            std::lock_guard<std::mutex> LGuard(I.StoreLock);
            // Closed and set to null under the lock, which is released before the callback so that
            // its work does not hold up other sessions.
            if (I.PersonalStore) qzv::CertCloseStore(I.PersonalStore, 0);
            I.PersonalStore = nullptr;
        }
        S.CredentialsCallBack(&S, S.UserData);
        win::HCERTSTORE LStore = qzv::CertOpenSystemStoreW(0, u"MY");
        {
            std::lock_guard<std::mutex> LGuard(I.StoreLock);
            // Another session may have opened the store again in the meantime; that handle is
            // closed before it is replaced.
            if (I.PersonalStore) qzv::CertCloseStore(I.PersonalStore, 0);
            I.PersonalStore = LStore;
        }
        if (!LStore) {
            SetError(RSSChannelCertOpenSystemStore, 0);
            return false;
        }
    }
    // The first credentials carry no client certificate. One is looked for only when the server
    // asks.
    BuildCredentials(S, nullptr);
    if (!AcquireCredentials(S, S.CredentialsHandle)) return false;
    S.Init = {iCredentials};

    TIdBytes LBlock;
    if (!AlpnBlock(S.ALPNProtocols, LBlock)) return false;
    win::SecBuffer LIn[1] = {{static_cast<win::ULONG>(LBlock.size()), win::SECBUFFER_APPLICATION_PROTOCOLS,
                              LBlock.data()}};
    // With no protocols the descriptor holds no buffers at all, so the first message goes out
    // without the ALPN extension.
    win::SecBufferDesc LInDesc{win::SECBUFFER_VERSION, LBlock.empty() ? 0u : 1u, LBlock.empty() ? nullptr : LIn};
    win::SecBuffer LOut[1] = {{0, win::SECBUFFER_TOKEN, nullptr}};
    win::SecBufferDesc LOutDesc{win::SECBUFFER_VERSION, 1, LOut};
    // Schannel sends this name to the server as the server name indication. The call wants a
    // writable pointer, hence the copy.
    UTF16String LTarget = Utf8ToUtf16(S.Servername);
    win::ULONG LAttributes = 0;
    win::TimeStamp LExpiry;
    const SECURITY_STATUS LStatus =
        T->InitializeSecurityContextW(&S.CredentialsHandle, nullptr, LTarget.data(), KContextFlags, 0,
                                      win::SECURITY_NATIVE_DREP, &LInDesc, 0, &S.Context, &LOutDesc, &LAttributes,
                                      &LExpiry);
    // Nothing has come from the server yet, so the one good outcome is a request to go on; any
    // other status is a failure here.
    if (LStatus != win::SEC_I_CONTINUE_NEEDED) {
        SetError(StatusText(RSSChannelFirstInitializeSecurityContext, LStatus), LStatus);
        return false;
    }
    // Noted before the token is sent, so that a failed send still gets the context deleted.
    S.Init.Include(iContext);
    if (!SendToken(&S, LOut[0])) return false;

    S.RecvBuffer.assign(KHandshakeBufferSize, 0);
    S.RecvCount = 0;
    // A peer that closes during the handshake fails it too.
    if (HandshakeLoop(S) < 1) return false;
    if (S.CertVerify && !CheckServer(S)) return false;

    // Schannel knows these sizes only once the handshake has settled the cipher.
    const SECURITY_STATUS LSizes = T->QueryContextAttributesW(&S.Context, win::SECPKG_ATTR_STREAM_SIZES, &S.BuffSizes);
    if (LSizes != win::SEC_E_OK) {
        S.Error = LSizes;
        SetError(StatusText(RSSChannelStreamSizes, LSizes), S.Error);
        return false;
    }
    // The largest record: with a header of 5, a message of 16384 and a trailer of 36 it is 16425
    // bytes.
    const size_t LRecord = S.BuffSizes.cbHeader + S.BuffSizes.cbMaximumMessage + S.BuffSizes.cbTrailer;
    // Never cut below RecvCount, or bytes left over from the handshake would be lost.
    S.RecvBuffer.resize(std::max(LRecord, static_cast<size_t>(S.RecvCount)));
    // WriteEncrypted builds and encrypts each record in place here, so one full record must fit.
    S.SendBuffer.assign(LRecord, 0);
    S.DataBuffer.reserve(S.BuffSizes.cbMaximumMessage);
    S.DataCount = 0;
    S.DataStart = 0;
    return true;
}

//--- The kernel's version -----------------------------------------------------------------

struct TSystemVersion {
    // Read means an attempt was made and Known that it succeeded; a failed attempt is thus
    // remembered and not repeated.
    bool Read = false;
    bool Known = false;
    uint32_t Major = 0;
    uint32_t Build = 0;
};
std::mutex GVersionLock;
TSystemVersion GVersion;

// Takes the version from the kernel file's resource. The usual version calls can report an older,
// compatible system to programs that do not declare support for the newer one.
TSystemVersion ReadSystemVersion() {
    TSystemVersion V;
    V.Read = true;
    const UTF16String LFile = Utf8ToUtf16(win::GetEnvironmentVariable("windir") + "\\system32\\ntoskrnl.exe");
    win::DWORD LHandle = 0;
    const win::DWORD LSize = win::GetFileVersionInfoSizeW(LFile.c_str(), &LHandle);
    if (LSize == 0) return V;
    std::vector<uint8_t> LBlock(LSize);
    if (!win::GetFileVersionInfoW(LFile.c_str(), LHandle, LSize, LBlock.data())) return V;
    void* LFixed = nullptr;
    win::UINT LLength = 0;
    if (!win::VerQueryValueW(LBlock.data(), u"\\", &LFixed, &LLength) || LLength < sizeof(win::VS_FIXEDFILEINFO))
        return V;
    const auto* F = static_cast<const win::VS_FIXEDFILEINFO*>(LFixed);
    V.Known = true;
    // Each half packs two 16-bit numbers, with major and build in the upper ones: 0x000A0000 gives
    // major 10, 0x4F7C0000 gives build 20348.
    V.Major = F->dwFileVersionMS >> 16;
    V.Build = F->dwFileVersionLS >> 16;
    return V;
}

}  // namespace

//--- Algorithm names ------------------------------------------------------------------------

const std::vector<TSChannelAlgorithm>& SChannelAlgorithms() {
    using namespace win;
    // The order matters where two names share a value: CALG_SHA and CALG_SHA1 are the same number,
    // so the lookup by identifier answers CALG_SHA, while both names work in a cipher list.
    static const std::vector<TSChannelAlgorithm> LTable = {
        {"CALG_3DES", CALG_3DES},
        {"CALG_3DES_112", CALG_3DES_112},
        {"CALG_AES", CALG_AES},
        {"CALG_AES_128", CALG_AES_128},
        {"CALG_AES_192", CALG_AES_192},
        {"CALG_AES_256", CALG_AES_256},
        {"CALG_AGREEDKEY_ANY", CALG_AGREEDKEY_ANY},
        {"CALG_CYLINK_MEK", CALG_CYLINK_MEK},
        {"CALG_DES", CALG_DES},
        {"CALG_DESX", CALG_DESX},
        {"CALG_DH_EPHEM", CALG_DH_EPHEM},
        {"CALG_DH_SF", CALG_DH_SF},
        {"CALG_DSS_SIGN", CALG_DSS_SIGN},
        {"CALG_ECDH", CALG_ECDH},
        {"CALG_ECDH_EPHEM", CALG_ECDH_EPHEM},
        {"CALG_ECDSA", CALG_ECDSA},
        {"CALG_ECMQV", CALG_ECMQV},
        {"CALG_HASH_REPLACE_OWF", CALG_HASH_REPLACE_OWF},
        {"CALG_HUGHES_MD5", CALG_HUGHES_MD5},
        {"CALG_HMAC", CALG_HMAC},
        {"CALG_KEA_KEYX", CALG_KEA_KEYX},
        {"CALG_MAC", CALG_MAC},
        {"CALG_MD2", CALG_MD2},
        {"CALG_MD4", CALG_MD4},
        {"CALG_MD5", CALG_MD5},
        {"CALG_NO_SIGN", CALG_NO_SIGN},
        {"CALG_OID_INFO_CNG_ONLY", CALG_OID_INFO_CNG_ONLY},
        {"CALG_OID_INFO_PARAMETERS", CALG_OID_INFO_PARAMETERS},
        {"CALG_PCT1_MASTER", CALG_PCT1_MASTER},
        {"CALG_RC2", CALG_RC2},
        {"CALG_RC4", CALG_RC4},
        {"CALG_RC5", CALG_RC5},
        {"CALG_RSA_KEYX", CALG_RSA_KEYX},
        {"CALG_RSA_SIGN", CALG_RSA_SIGN},
        {"CALG_SCHANNEL_ENC_KEY", CALG_SCHANNEL_ENC_KEY},
        {"CALG_SCHANNEL_MAC_KEY", CALG_SCHANNEL_MAC_KEY},
        {"CALG_SCHANNEL_MASTER_HASH", CALG_SCHANNEL_MASTER_HASH},
        {"CALG_SEAL", CALG_SEAL},
        {"CALG_SHA", CALG_SHA},
        {"CALG_SHA1", CALG_SHA1},
        {"CALG_SHA_256", CALG_SHA_256},
        {"CALG_SHA_384", CALG_SHA_384},
        {"CALG_SHA_512", CALG_SHA_512},
        {"CALG_SKIPJACK", CALG_SKIPJACK},
        {"CALG_SSL2_MASTER", CALG_SSL2_MASTER},
        {"CALG_SSL3_MASTER", CALG_SSL3_MASTER},
        {"CALG_SSL3_SHAMD5", CALG_SSL3_SHAMD5},
        {"CALG_TEK", CALG_TEK},
        {"CALG_TLS1_MASTER", CALG_TLS1_MASTER},
        {"CALG_TLS1PRF", CALG_TLS1PRF},
    };
    return LTable;
}

String SChannelAlgorithmName(win::ALG_ID AId) {
    for (const TSChannelAlgorithm& A : SChannelAlgorithms())
        if (A.Id == AId) return A.Name;
    return String();
}

// The match is exact, including case. AId is left as it was when the name is unknown.
bool SChannelAlgorithmId(const String& AName, win::ALG_ID& AId) {
    for (const TSChannelAlgorithm& A : SChannelAlgorithms()) {
        if (AName == A.Name) {
            AId = A.Id;
            return true;
        }
    }
    return false;
}

//--- Settings and results -------------------------------------------------------------------

void TqzvSChannelConnectionInfo::SetProtocolFromSSPI(win::DWORD AValue) {
    // The value is compared whole, so one with several protocol bits, or with a server bit,
    // becomes tlsUndefined.
    switch (AValue) {
        case win::SP_PROT_TLS1_CLIENT: FProtocol = tls1_0; break;
        case win::SP_PROT_TLS1_1_CLIENT: FProtocol = tls1_1; break;
        case win::SP_PROT_TLS1_2_CLIENT: FProtocol = tls1_2; break;
        case win::SP_PROT_TLS1_3_CLIENT: FProtocol = tls1_3; break;
        default: FProtocol = tlsUndefined; break;
    }
}

// Sets number and name together; an identifier missing from the table leaves the name empty. The
// hash and exchange setters work the same way.
void TqzvSChannelConnectionInfo::SetCipherId(win::ALG_ID AValue) {
    FCipherId = AValue;
    FCipher = SChannelAlgorithmName(AValue);
}

void TqzvSChannelConnectionInfo::SetHashId(win::ALG_ID AValue) {
    FHashId = AValue;
    FHash = SChannelAlgorithmName(AValue);
}

void TqzvSChannelConnectionInfo::SetExchangeId(win::ALG_ID AValue) {
    FExchangeId = AValue;
    FExchange = SChannelAlgorithmName(AValue);
}

void TqzvSChannelCertificate::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvSChannelCertificate*>(&Source);
    // Another class is left to the base, and no field is touched here.
    if (!S) return TPersistent::Assign(Source);
    CertFilePassword = S->CertFilePassword;
    CertHash = S->CertHash;
    CertFile = S->CertFile;
    CertStoreName = S->CertStoreName;
    CertStorePath = S->CertStorePath;
    VerifyCertificate = S->VerifyCertificate;
}

void TqzvSChannelStream::LoadFromStream(TStream& aSource) {
    // Reads from the current position, not from the start; a position beyond the end counts as
    // nothing left.
    const int64_t LLength = std::max<int64_t>(aSource.Size() - aSource.Position(), 0);
    TIdBytes LData(static_cast<size_t>(LLength));
    if (LLength > 0) aSource.ReadBuffer(LData.data(), LLength);
    // Replaced only after a complete read, so an exception leaves the earlier content in place.
    FData = std::move(LData);
}

void TqzvSChannelStream::LoadFromFile(const String& aFileName) {
    // Others may read the file meanwhile but not write to it, so the content can't change halfway.
    TFileStream LFile(aFileName, fmOpenRead | fmShareDenyWrite);
    LoadFromStream(LFile);
}

//--- The interface and the session ----------------------------------------------------------

bool LoadSChannelInterface() { return UseInterface() != nullptr; }

// Drops only the global reference. Open sessions keep using the old interface, while the next open
// loads a new one.
void ReleaseSChannelInterface() {
    std::lock_guard<std::mutex> LGuard(GInterfaceLock);
    GInterface.reset();
}

String SChannelLastErrorText() { return GError.Text; }
int32_t SChannelLastErrorCode() { return GError.Code; }
uint32_t SChannelLastCertStatus() { return GError.CertStatus; }

// True when the running system is older than the given version, by major number first and build
// second. An unknown version gives false. The file is read on the first call and the answer kept.
bool IsOlderThanSystem(uint32_t AMajor, uint32_t ABuild) {
    std::lock_guard<std::mutex> LGuard(GVersionLock);
    if (!GVersion.Read) GVersion = ReadSystemVersion();
    if (!GVersion.Known) return false;
    return GVersion.Major < AMajor || (GVersion.Major == AMajor && GVersion.Build < ABuild);
}

// Makes the next version question read the kernel file again.
void ForgetSystemVersion() {
    std::lock_guard<std::mutex> LGuard(GVersionLock);
    GVersion = TSystemVersion();
}

// Repeats until the whole buffer is out, since send may take only a part. A result of 0 or less is
// the failing send's own; bytes sent before it are not reported.
int32_t SendAll(win::SOCKET ASocket, const uint8_t* ABuffer, int32_t ALength) {
    const TSocketFunctions& F = Sockets();
    int32_t LSent = 0;
    while (LSent < ALength) {
        const int LResult = F.Send(ASocket, reinterpret_cast<const char*>(ABuffer) + LSent, ALength - LSent, 0);
        if (LResult <= 0) {
            SetError(RSSChannelSendReturns + IntToStr(F.GetLastError()), 0);
            return LResult;
        }
        LSent += LResult;
    }
    return LSent;
}

// Sends a token Schannel allocated and frees it whether or not the send worked. No token counts as
// success, as many handshake steps produce none.
bool SendToken(TSSLInfo* ASession, win::SecBuffer& AToken) {
    if (!AToken.pvBuffer) return true;
    const int32_t LResult =
        AToken.cbBuffer > 0
            ? SendAll(ASession->Socket, static_cast<const uint8_t*>(AToken.pvBuffer), static_cast<int32_t>(AToken.cbBuffer))
            : 1;
    ASession->Interface->Table->FreeContextBuffer(AToken.pvBuffer);
    AToken.pvBuffer = nullptr;
    return LResult > 0;
}

// Appends what the socket delivers behind the RecvCount bytes already there. Returns the number
// added, 0 when the peer closed, or a negative value with the socket error in S.Error. The buffer
// may move, so pointers into it must be taken again.
int32_t ReceiveMore(TSSLInfo* ASession) {
    TSSLInfo& S = *ASession;
    const TSocketFunctions& F = Sockets();
    // Receiving into a full buffer would ask for 0 bytes and get 0, which reads as a close. A full
    // buffer of 16425 bytes grows to 32850, an empty one to 1024.
    if (S.RecvCount >= static_cast<int32_t>(S.RecvBuffer.size())) S.RecvBuffer.resize(std::max<size_t>(S.RecvBuffer.size() * 2, 1024));
    for (;;) {
        const int LResult = F.Recv(S.Socket, reinterpret_cast<char*>(S.RecvBuffer.data()) + S.RecvCount,
                                   static_cast<int>(S.RecvBuffer.size()) - S.RecvCount, 0);
        if (LResult >= 1) {
            S.RecvCount += LResult;
            return LResult;
        }
        const int LError = LResult < 0 ? F.GetLastError() : 0;
        // An interrupted call is no error of the connection and is simply repeated.
        if (LError == win::WSAEINTR) continue;
        // ReadDecrypted looks here to tell a receive time-out from a broken connection.
        S.Error = LError;
        SetError(RSSChannelRecvReturns + Hex8(static_cast<uint32_t>(LError)), 0);
        return LResult;
    }
}

// Returns a connected session that the caller must pass to CloseSChannelSession, or null with the
// reason in this thread's error state.
TSSLInfo* OpenSChannelSession(win::SOCKET ASocket, const TqzvSChannelCertificate& ACertificate,
                              const String& AServerName, const String& ACipherList, TStrings* AALPNProtocols,
                              TwsTLSVersions AVersion, TSSLCredentialsCallBack ACallBack, void* AUserData) {
    GError = TErrorState();
    std::shared_ptr<TSChannelInterface> LInterface = UseInterface();
    if (!LInterface) return nullptr;
    auto* S = new TSSLInfo();
    S->Interface = std::move(LInterface);
    S->Socket = ASocket;
    S->Servername = AServerName;
    S->Version = AVersion;
    // The list itself is not copied; it must exist while SetUp builds the ALPN block.
    S->ALPNProtocols = AALPNProtocols;
    S->CertVerify = ACertificate.VerifyCertificate;
    S->CertHash = ACertificate.CertHash;
    S->CertFile = ACertificate.CertFile;
    S->CertFilePassword = ACertificate.CertFilePassword;
    S->CertStorePath = ACertificate.CertStorePath;
    S->CertStoreName = ACertificate.CertStoreName;
    S->CipherList = ACipherList;
    S->CredentialsCallBack = std::move(ACallBack);
    S->UserData = AUserData;
    try {
        if (SetUp(*S)) return S;
    } catch (...) {
        // The session is not yet in the caller's hands, so it is released here before the
        // exception travels on.
        CloseSChannelSession(S);
        throw;
    }
    const int32_t LCode = GError.Code;
    // Closing comes before a possible release of the interface, since the session needs the
    // function table to free its handles.
    CloseSChannelSession(S);
    // These leave the interface in doubt: the next attempt loads it afresh.
    if (LCode == win::SEC_E_ILLEGAL_MESSAGE || LCode == win::SEC_E_INTERNAL_ERROR) ReleaseSChannelInterface();
    return nullptr;
}

// Accepts null and half-opened sessions: Init tells which handles exist. The caller's pointer is
// invalid afterwards.
void CloseSChannelSession(TSSLInfo* ASession) {
    if (!ASession) return;
    TSSLInfo& S = *ASession;
    win::PSecurityFunctionTableW T = S.Interface->Table;
    if (S.Init.Contains(iCredentials)) T->FreeCredentialsHandle(&S.CredentialsHandle);
    // The context goes at every close, whatever ended the session.
    if (S.Init.Contains(iContext)) T->DeleteSecurityContext(&S.Context);
    S.Init = TSSLInit();
    S.ConnectionInfo.reset();
    FreeClientCertificate(S);
    // Must come last: deleting drops the session's reference to the interface, and T may point
    // into a library unloaded with it.
    delete ASession;
}

//--- The record layer ------------------------------------------------------------------------

int32_t ReadDecrypted(TSSLInfo* ASession, int32_t ATimeout) {
    TSSLInfo& S = *ASession;
    // Unread plaintext is handed out first, even when the session has ended meanwhile.
    if (S.DataCount != S.DataStart) return S.DataCount - S.DataStart;
    S.DataCount = 0;
    S.DataStart = 0;
    // The end is permanent: later calls repeat the stored message and do not touch the socket
    // again.
    if (S.PeerClosed || S.Failed) {
        SetError(S.EndText, S.EndCode);
        return S.PeerClosed ? 0 : -1;
    }
    GError.Code = 0;
    // Copies the error into the session because GError belongs to one thread, and a later read may
    // come from another. The texts are stored before the flag that announces them.
    auto LEnd = [&](std::atomic<bool>& AFlag, int32_t AResult) {
        S.EndText = GError.Text;
        S.EndCode = GError.Code;
        AFlag = true;
        return AResult;
    };
    const TSocketFunctions& F = Sockets();
    // With a time limit, waiting for a new record ends with it (also after
    // records that carried no data, such as session tickets); the rest of a
    // record that began is waited for.
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ATimeout, 0));
    auto LArrives = [&] {
        if (ATimeout < 0) return true;
        const auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline -
                                                                                 std::chrono::steady_clock::now());
        // Past the deadline the wait is 0, so select still looks once at what is already there.
        const int32_t LWait = static_cast<int32_t>(std::max<int64_t>(LLeft.count(), 0));
        win::fd_set LRead;
        LRead.fd_count = 1;
        LRead.fd_array[0] = S.Socket;
        // Split into seconds and microseconds: 1500 ms becomes 1 and 500000.
        const win::timeval LTime{LWait / 1000, (LWait % 1000) * 1000};
        return F.Select(0, &LRead, nullptr, nullptr, &LTime) > 0;
    };
    win::PSecurityFunctionTableW T = S.Interface->Table;
    do {
        S.Error = 0;
        // Every pass starts afresh: one that gave no plaintext reads or
        // decrypts again instead of looking at the same buffers.
        SECURITY_STATUS LStatus = win::SEC_E_INCOMPLETE_MESSAGE;
        bool LIncomplete = false;
        win::SecBuffer B[4];
        while (LStatus == win::SEC_E_INCOMPLETE_MESSAGE) {
            // Bytes left from the last record or the handshake are tried first. More is received
            // only when there are none or when they did not make a whole record.
            if (S.RecvCount == 0 || LIncomplete) {
                // Neither end flag is set here, so the caller can try again later.
                if (S.RecvCount == 0 && !LArrives()) return 0;
                const int32_t LReceived = ReceiveMore(&S);
                if (LReceived < 1) {
                    // A receive time-out ends this read only.
                    if (LReceived == 0) return LEnd(S.PeerClosed, 0);
                    if (S.Error != win::WSAETIMEDOUT) return LEnd(S.Failed, LReceived);
                    return LReceived;
                }
            }
            // Rebuilt for every attempt, because DecryptMessage rewrites the descriptors and
            // ReceiveMore may have moved the data.
            B[0] = {static_cast<win::ULONG>(S.RecvCount), win::SECBUFFER_DATA, S.RecvBuffer.data()};
            B[1] = B[2] = B[3] = {0, win::SECBUFFER_EMPTY, nullptr};
            win::SecBufferDesc LDesc{win::SECBUFFER_VERSION, 4, B};
            // Decrypts in place: the plaintext then lies inside RecvBuffer, and the buffer types
            // say where.
            LStatus = T->DecryptMessage(&S.Context, &LDesc, 0, nullptr);
            S.Error = LStatus;
            LIncomplete = LStatus == win::SEC_E_INCOMPLETE_MESSAGE;
        }
        if (LStatus == win::SEC_I_CONTEXT_EXPIRED) {
            // The peer's orderly close: the end of the data, not a failure.
            SetError(RSSChannelContextExpired, LStatus);
            return LEnd(S.PeerClosed, 0);
        }
        if (LStatus == win::SEC_E_DECRYPT_FAILURE) {
            SetError(RSSChannelDecryptFailure, LStatus);
            return LEnd(S.Failed, -1);
        }
        // The record is used up; the loop sets the count again if bytes of the next one follow.
        // RecvBuffer must not be resized until then, as B points into it.
        S.RecvCount = 0;
        for (int I = 1; I < 4; ++I) {
            if (B[I].BufferType == win::SECBUFFER_DATA && B[I].cbBuffer > 0) {
                const size_t LNeeded = static_cast<size_t>(S.DataCount) + B[I].cbBuffer;
                if (S.DataBuffer.size() < LNeeded) S.DataBuffer.resize(LNeeded);
                // Copied out before the extra bytes move to the front of RecvBuffer, where they
                // can overwrite the plaintext.
                std::memcpy(S.DataBuffer.data() + S.DataCount, B[I].pvBuffer, B[I].cbBuffer);
                S.DataCount += static_cast<int32_t>(B[I].cbBuffer);
            } else if (B[I].BufferType == win::SECBUFFER_EXTRA && B[I].cbBuffer > 0) {
                // Start of the next record. It stays in RecvBuffer for the next pass or the next
                // call.
                std::memmove(S.RecvBuffer.data(), B[I].pvBuffer, B[I].cbBuffer);
                S.RecvCount = static_cast<int32_t>(B[I].cbBuffer);
            }
        }
        // Besides a renegotiation, TLS 1.3 reports messages such as session tickets this way. They
        // go through the handshake loop, with the extra bytes kept above as its input.
        if (LStatus == win::SEC_I_RENEGOTIATE) {
            if (HandshakeLoop(S) < 1) return LEnd(S.Failed, -1);
            S.Error = 0;
        } else if (LStatus != win::SEC_E_OK) {
            SetError(StatusText(RSSChannelDecryptMessage, LStatus), LStatus);
            return LEnd(S.Failed, -1);
        }
    } while (S.DataCount < 1);
    return S.DataCount;
}

// Waits until there is data, then returns at most ALength bytes. The rest stays in DataBuffer:
// with 100 available and 30 wanted, DataStart moves to 30 and the next call finds 70.
int32_t ReadPlain(TSSLInfo* ASession, uint8_t* ABuffer, int32_t ALength) {
    const int32_t LAvailable = ReadDecrypted(ASession, -1);
    if (LAvailable <= 0) return LAvailable;
    const int32_t LCount = std::min(LAvailable, ALength);
    std::memcpy(ABuffer, ASession->DataBuffer.data() + ASession->DataStart, static_cast<size_t>(LCount));
    ASession->DataStart += LCount;
    return LCount;
}

// Receives and decrypts for real, but the plaintext stays for ReadPlain. False covers a missing
// session, a time-out, a close and a failure alike.
bool IsReadable(TSSLInfo* ASession, int32_t ATimeout) { return ASession && ReadDecrypted(ASession, ATimeout) > 0; }

// Splits the data into records, encrypting and sending one after the other. Returns ALength when
// everything went out, otherwise 0 or a negative value, even if earlier records were sent already.
int32_t WriteEncrypted(TSSLInfo* ASession, const uint8_t* ABuffer, int32_t ALength) {
    TSSLInfo& S = *ASession;
    GError.Code = 0;
    const win::SecPkgContext_StreamSizes& Z = S.BuffSizes;
    win::PSecurityFunctionTableW T = S.Interface->Table;
    int32_t LTaken = 0;
    while (LTaken < ALength) {
        // With a maximum of 16384, 40000 bytes go out as 16384, 16384 and 7232.
        const int32_t LChunk = std::min<int32_t>(ALength - LTaken, static_cast<int32_t>(Z.cbMaximumMessage));
        uint8_t* LStart = S.SendBuffer.data();
        // The plaintext goes behind the space for the header, because Schannel writes header and
        // trailer around it and encrypts it where it lies.
        std::memcpy(LStart + Z.cbHeader, ABuffer + LTaken, static_cast<size_t>(LChunk));
        win::SecBuffer B[4] = {{Z.cbHeader, win::SECBUFFER_STREAM_HEADER, LStart},
                               {static_cast<win::ULONG>(LChunk), win::SECBUFFER_DATA, LStart + Z.cbHeader},
                               {Z.cbTrailer, win::SECBUFFER_STREAM_TRAILER, LStart + Z.cbHeader + LChunk},
                               {0, win::SECBUFFER_EMPTY, nullptr}};
        win::SecBufferDesc LDesc{win::SECBUFFER_VERSION, 4, B};
        const SECURITY_STATUS LStatus = T->EncryptMessage(&S.Context, 0, &LDesc, 0);
        if (LStatus < 0) {
            S.Error = LStatus;
            SetError(StatusText(RSSChannelEncryptMessage, LStatus), LStatus);
            return -1;
        }
        // The sizes are taken from the buffers again, since EncryptMessage may need less trailer
        // than the maximum reserved.
        const int32_t LResult =
            SendAll(S.Socket, LStart, static_cast<int32_t>(B[0].cbBuffer + B[1].cbBuffer + B[2].cbBuffer));
        if (LResult <= 0) return LResult;
        LTaken += LChunk;
    }
    return LTaken;
}

// The protocol the server chose through ALPN. Empty when none was agreed, when the query failed or
// when there is no session; only the failed query sets an error.
String NegotiatedProtocol(TSSLInfo* ASession) {
    if (!ASession) return String();
    TSSLInfo& S = *ASession;
    S.alpn_result = win::SecPkgContext_ApplicationProtocol();
    const SECURITY_STATUS LStatus =
        S.Interface->Table->QueryContextAttributesW(&S.Context, win::SECPKG_ATTR_APPLICATION_PROTOCOL, &S.alpn_result);
    S.Error = LStatus;
    if (LStatus != win::SEC_E_OK) {
        SetError(StatusText(RSSChannelApplicationProtocol, LStatus), LStatus);
        return String();
    }
    if (S.alpn_result.ProtoNegoStatus != win::SecApplicationProtocolNegotiationStatus_Success ||
        S.alpn_result.ProtoNegoExt != win::SecApplicationProtocolNegotiationExt_ALPN)
        return String();
    // The name has no terminator, so its length comes from the size field.
    return String(reinterpret_cast<const char*>(S.alpn_result.ProtocolId), S.alpn_result.ProtocolIdSize);
}

// Queried on first use and kept. The session owns the object, so the pointer is valid until the
// close. A failed query returns null and is tried again on the next call.
TqzvSChannelConnectionInfo* SessionInfo(TSSLInfo* ASession) {
    if (!ASession) return nullptr;
    TSSLInfo& S = *ASession;
    if (S.ConnectionInfo) return S.ConnectionInfo.get();
    win::SecPkgContext_ConnectionInfo LInfo;
    if (S.Interface->Table->QueryContextAttributesW(&S.Context, win::SECPKG_ATTR_CONNECTION_INFO, &LInfo) !=
        win::SEC_E_OK)
        return nullptr;
    S.ConnectionInfo.reset(new TqzvSChannelConnectionInfo());
    TqzvSChannelConnectionInfo& C = *S.ConnectionInfo;
    C.SetProtocolFromSSPI(LInfo.dwProtocol);
    C.SetCipherId(LInfo.aiCipher);
    C.SetCiperStrength(static_cast<int32_t>(LInfo.dwCipherStrength));
    C.SetHashId(LInfo.aiHash);
    C.SetHashStrength(static_cast<int32_t>(LInfo.dwHashStrength));
    C.SetExchangeId(LInfo.aiExch);
    C.SetExchangeStrength(static_cast<int32_t>(LInfo.dwExchStrength));
    return S.ConnectionInfo.get();
}

}  // namespace qzv
