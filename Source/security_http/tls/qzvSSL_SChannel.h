// The client side of TLS over the system's security interface (SChannel)
// on a connected socket: the loader of the interface, one session per
// connection with its credentials, handshake, client certificate and
// server check, and the record layer that decrypts what arrives and
// encrypts what is written. The session talks to the socket itself (send,
// recv and select of "wsock32.dll"), not through the socket stack.
//
// Failures are results: the calls return none, False, -1 or 0 and leave a
// text, a code and a certificate status that the same thread reads right
// after (SChannelLastErrorText and its siblings).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/base/qzvWebSocket_Types.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/win/SChannel.h"
#include "platform/win/WinSock2.h"

namespace qzv {

inline constexpr const char* RSSChannelInitSecurityInterfaceNotFound = "InitSecurityInterface() not found";
inline constexpr const char* RSSChannelInitSecurityInterfaceNil = "InitSecurityInterface() returns nil";
inline constexpr const char* RSSChannelCertOpenSystemStore = "CertOpenSystemStore(0, 'MY') returns 0";
inline constexpr const char* RSSChannelSendReturns = "send returns ";
inline constexpr const char* RSSChannelRecvReturns = "recv returns ";
inline constexpr const char* RSSChannelAcquireCredentialsHandle = "AcquireCredentialsHandle returns ";
inline constexpr const char* RSSChannelFirstInitializeSecurityContext =
    "First call to InitializeSecurityContext returns ";
inline constexpr const char* RSSChannelInitializeSecurityContext = "InitializeSecurityContext returns ";
inline constexpr const char* RSSChannelStreamSizes = "QueryContextAttributes(SECPKG_ATTR_STREAM_SIZES) returns ";
inline constexpr const char* RSSChannelIssuerList = "QueryContextAttributes(SECPKG_ATTR_ISSUER_LIST_EX) returns ";
inline constexpr const char* RSSChannelApplicationProtocol =
    "QueryContextAttributes(SECPKG_ATTR_APPLICATION_PROTOCOL) returns ";
inline constexpr const char* RSSChannelCannotOpenStore = "Cannot Open Certificate Store.";
inline constexpr const char* RSSChannelInvalidHashLength = "Invalid Certificate Hash Length, must be %d.";
inline constexpr const char* RSSChannelCryptStringToBinary = "Error calling method CryptStringToBinary.";
inline constexpr const char* RSSChannelCertificateNotFound = "Certificate not found in Store %s with Hash %s";
inline constexpr const char* RSSChannelCannotImport = "Cannot import the certificate.";
inline constexpr const char* RSSChannelFindChainInStore = "CertFindChainInStore returns nil";
inline constexpr const char* RSSChannelRemoteCertificate = "QueryCredentialsAttributes returns ";
inline constexpr const char* RSSChannelGetCertificateChain = "CertGetCertificateChain fails with ";
inline constexpr const char* RSSChannelChainPolicy = "CertVerifyCertificateChainPolicy.vStatus = ";
inline constexpr const char* RSSChannelContextExpired = "DecryptMessage returns SEC_I_CONTEXT_EXPIRED";
inline constexpr const char* RSSChannelDecryptFailure = "DecryptMessage returns SEC_E_DECRYPT_FAILURE";
inline constexpr const char* RSSChannelDecryptMessage = "DecryptMessage returns ";
inline constexpr const char* RSSChannelEncryptMessage = "EncryptMessage returns ";

inline constexpr int32_t KSChannelHashLength = 40;

//--- Algorithm names ----------------------------------------------------------------

struct TSChannelAlgorithm {
    const char* Name;
    win::ALG_ID Id;
};

// The 50 names with their identifiers; CALG_SHA comes before CALG_SHA1,
// which has the same value.
const std::vector<TSChannelAlgorithm>& SChannelAlgorithms();
// The first name with that value; empty for none.
String SChannelAlgorithmName(win::ALG_ID AId);
// Exactly (with case) one of the names.
bool SChannelAlgorithmId(const String& AName, win::ALG_ID& AId);

//--- Settings and results ---------------------------------------------------------------

// The parameters of an established connection.
class TqzvSChannelConnectionInfo : public TObject {
public:
    int32_t CiperStrength() const { return FCiperStrength; }
    void SetCiperStrength(int32_t AValue) { FCiperStrength = AValue; }
    const String& Cipher() const { return FCipher; }
    void SetCipher(const String& AValue) { FCipher = AValue; }
    const String& Exchange() const { return FExchange; }
    void SetExchange(const String& AValue) { FExchange = AValue; }
    int32_t ExchangeStrength() const { return FExchangeStrength; }
    void SetExchangeStrength(int32_t AValue) { FExchangeStrength = AValue; }
    const String& Hash() const { return FHash; }
    void SetHash(const String& AValue) { FHash = AValue; }
    int32_t HashStrength() const { return FHashStrength; }
    void SetHashStrength(int32_t AValue) { FHashStrength = AValue; }
    TwsTLSVersions Protocol() const { return FProtocol; }
    void SetProtocol(TwsTLSVersions AValue) { FProtocol = AValue; }

    // From the interface's values: SP_PROT client bits to versions, and the
    // algorithms by the first name of their identifier.
    virtual void SetProtocolFromSSPI(win::DWORD AValue);
    virtual void SetCipherId(win::ALG_ID AValue);
    virtual void SetHashId(win::ALG_ID AValue);
    virtual void SetExchangeId(win::ALG_ID AValue);

private:
    int32_t FCiperStrength = 0;
    String FCipher;
    win::ALG_ID FCipherId = 0;
    String FExchange;
    win::ALG_ID FExchangeId = 0;
    int32_t FExchangeStrength = 0;
    String FHash;
    win::ALG_ID FHashId = 0;
    int32_t FHashStrength = 0;
    TwsTLSVersions FProtocol = tlsUndefined;
};

// The client certificate (by thumbprint in a store, or a PKCS#12 file) and
// whether the server's chain is checked.
class TqzvSChannelCertificate : public TPersistent {
public:
    // From another TqzvSChannelCertificate all six.
    void Assign(const TPersistent& Source) override;

    String CertFilePassword;
    // SHA-1 thumbprint, 40 hexadecimal digits.
    String CertHash;
    String CertFile;
    TqzvSChannelCertStoreName CertStoreName = scsnMY;
    TqzvSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    bool VerifyCertificate = true;
};

// An owned block of bytes read from a stream or file.
class TqzvSChannelStream : public TObject {
public:
    const uint8_t* Data() const { return FData.data(); }
    int32_t DataSize() const { return static_cast<int32_t>(FData.size()); }
    // The source's bytes from its position to its end.
    void LoadFromStream(TStream& aSource);
    void LoadFromFile(const String& aFileName);

private:
    TIdBytes FData;
};

//--- The session ---------------------------------------------------------------------------

enum TSSLInitItem : uint8_t { iCredentials, iContext };
using TSSLInit = TSet<TSSLInitItem>;

struct TSSLInfo;
struct TSChannelInterface;
using TSSLCredentialsCallBack = std::function<void(TSSLInfo* ASession, void* AUserData)>;

// One connection's TLS state. Reading and writing may run on two threads
// at once; everything else belongs to the connection's owner.
struct TSSLInfo {
    TSSLInit Init;
    // The last status or socket error of this session.
    std::atomic<int32_t> Error{0};
    TSSLCredentialsCallBack CredentialsCallBack;
    void* UserData = nullptr;
    win::SOCKET Socket = win::INVALID_SOCKET;
    String Servername;
    void* CredentialsPtr = nullptr;
    win::SCHANNEL_CRED CredentialsLegacy;
    win::SCH_CREDENTIALS Credentials;
    win::CredHandle CredentialsHandle;
    win::CtxtHandle Context;
    TIdBytes RecvBuffer;
    int32_t RecvCount = 0;
    TIdBytes DataBuffer;
    int32_t DataCount = 0;
    int32_t DataStart = 0;
    win::SecPkgContext_StreamSizes BuffSizes;
    TIdBytes SendBuffer;
    TwsTLSVersions Version = tlsUndefined;
    TStrings* ALPNProtocols = nullptr;
    win::SecPkgContext_ApplicationProtocol alpn_result;
    bool CertVerify = false;
    String CertHash;
    String CertFile;
    String CertFilePassword;
    TqzvSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    TqzvSChannelCertStoreName CertStoreName = scsnMY;
    String CipherList;
    TOwned<TqzvSChannelConnectionInfo> ConnectionInfo;

    // The peer ended TLS (close_notify) or the connection; or TLS failed.
    // Later reads report the same end (with its text and code) without
    // reading; the handler's readiness test counts it.
    std::atomic<bool> PeerClosed{false};
    std::atomic<bool> Failed{false};
    String EndText;
    int32_t EndCode = 0;

    // What the credential forms point at.
    std::vector<win::ALG_ID> SupportedAlgs;
    win::TLS_PARAMETERS TlsParameters;
    std::vector<win::CRYPTO_SETTINGS> DisabledCrypto;
    std::vector<UTF16String> DisabledCryptoNames;
    win::PCCERT_CONTEXT ClientCertificate = nullptr;
    win::PCCERT_CHAIN_CONTEXT ClientChain = nullptr;
    // The interface the session runs on: it stays loaded while held.
    std::shared_ptr<TSChannelInterface> Interface;
};

// The whole set-up: credentials, handshake (with ALPN and a client
// certificate when the server asks), the server's check when
// ACertificate.VerifyCertificate is set, record sizes. The server name is
// the name the certificate must carry (an A-label or an address); it goes
// out as SNI unless it is an address. ACallBack, when set, runs before
// credentials are chosen and lets the personal store offer a certificate
// the server asks for. None on failure.
TSSLInfo* OpenSChannelSession(win::SOCKET ASocket, const TqzvSChannelCertificate& ACertificate,
                              const String& AServerName, const String& ACipherList, TStrings* AALPNProtocols,
                              TwsTLSVersions AVersion, TSSLCredentialsCallBack ACallBack = nullptr,
                              void* AUserData = nullptr);
// Frees the credentials and the context and the record.
void CloseSChannelSession(TSSLInfo* ASession);

// The kernel image's version is below AMajor, or equal to it with a build
// below ABuild. Read once per process; False when it cannot be read.
bool IsOlderThanSystem(uint32_t AMajor, uint32_t ABuild);
// Reads the version again on the next question (for tests).
void ForgetSystemVersion();

// Sends all ALength bytes: the total, or the failing send's result.
int32_t SendAll(win::SOCKET ASocket, const uint8_t* ABuffer, int32_t ALength);
// Sends a token the interface handed out and gives it back; False when the
// send failed.
bool SendToken(TSSLInfo* ASession, win::SecBuffer& AToken);
// One receive after the bytes held: the count, or the receive's result (0
// when the peer closed). An interrupted receive is tried again.
int32_t ReceiveMore(TSSLInfo* ASession);

// The interface (function table from "secur32.dll", the socket functions,
// the current user's personal store): True when it is ready. A failed load
// is tried again by the next call.
bool LoadSChannelInterface();
// Lets go of the interface; sessions that hold it keep it until they close.
void ReleaseSChannelInterface();

// The last failure of this thread's calls.
String SChannelLastErrorText();
int32_t SChannelLastErrorCode();
uint32_t SChannelLastCertStatus();

//--- The record layer --------------------------------------------------------------------

// Decrypted bytes waiting, after reading and decrypting when none are: the
// count; 0 when nothing came within ATimeout (0 only polls; negative waits
// for a record) or when the peer closed; negative on failure.
int32_t ReadDecrypted(TSSLInfo* ASession, int32_t ATimeout);
// Waits for plaintext and copies up to ALength bytes of it.
int32_t ReadPlain(TSSLInfo* ASession, uint8_t* ABuffer, int32_t ALength);
bool IsReadable(TSSLInfo* ASession, int32_t ATimeout);
// Sends ALength bytes in records of at most the maximum message: the
// count, or the failing result.
int32_t WriteEncrypted(TSSLInfo* ASession, const uint8_t* ABuffer, int32_t ALength);
// The protocol the server chose by ALPN; empty for none.
String NegotiatedProtocol(TSSLInfo* ASession);
// The connection's parameters, made on the first question and owned by the
// session; none without a session or when the interface cannot tell.
TqzvSChannelConnectionInfo* SessionInfo(TSSLInfo* ASession);

}  // namespace qzv
