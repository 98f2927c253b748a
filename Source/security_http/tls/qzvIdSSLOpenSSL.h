// TLS over the OpenSSL binding: the once-only load of the libraries, the
// readers of credential files (certificates, keys, chains, DH parameters,
// client-CA names), the read-only certificate and cipher views, the TLS
// options and the context built from them, one session per connection with
// the library callbacks, and the client and server I/O handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/Classes.h"
#include "security_http/tls/qzvIdSSL.h"
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

namespace qzv {

//--- Loading the libraries -------------------------------------------------------------

// Loads the libraries of TlsApiLevel, binds them and runs the generation's
// initialisation, once: True when loaded, bound and initialised. A False
// leaves what was loaded in place (MissingTlsFunctions says why); the next
// call tries again. Concurrent first calls load once.
bool EnsureTlsLibraryLoaded();
// The reverse: clean-up calls, libraries freed, table cleared, locks freed.
void UnloadTlsLibrary();
// Whether EnsureTlsLibraryLoaded has succeeded since the last unload.
bool TlsLibraryLoaded();
// Counts the loads (0 while unloaded): library objects made under another
// count are gone.
uint32_t TlsLoadGeneration();
// A step that frees what a holder keeps of the library beyond one call (a
// parsed key): it runs at every unload, while the library is still bound.
// The number takes it off again (the holder does so before it goes). A
// step must not add or remove steps.
uint32_t AddTlsUnloadStep(std::function<void()> AStep);
void RemoveTlsUnloadStep(uint32_t AStep);

// The locks of the library's information, password and verification
// callbacks; they exist while the library is loaded (null otherwise).
TIdCriticalSection* TlsInfoCallbackLock();
TIdCriticalSection* TlsPasswordCallbackLock();
TIdCriticalSection* TlsVerifyCallbackLock();

// Level 0 only: the locks the 1.0 library asks for (CRYPTO_num_locks),
// taken and left through TlsLockingCallback. Their number, 0 otherwise.
int32_t TlsLockCount();
// Bit 0 of AMode set: enter lock AIndex, else leave it. An index without a
// lock is an assertion failure.
void TlsLockingCallback(int AMode, int AIndex, const char* AFile, int ALine);

//--- Resource strings ------------------------------------------------------------------

inline constexpr const char* RSOSSLCouldNotLoadSSLLibrary = "Could not load SSL library.";
inline constexpr const char* RSOSSLModeNotSet = "Mode has not been set.";
inline constexpr const char* RSOSSLGetMethodError = "Error getting SSL method.";
inline constexpr const char* RSOSSLCreatingSessionError = "Error creating SSL session.";
inline constexpr const char* RSOSSLCreatingContextError = "Error creating SSL context.";
inline constexpr const char* RSOSSLLoadingRootCertError = "Could not load root certificate.";
inline constexpr const char* RSOSSLLoadingCertError = "Could not load certificate.";
inline constexpr const char* RSOSSLLoadingKeyError = "Could not load key, check password.";
inline constexpr const char* RSOSSLLoadingDHParamsError = "Could not load DH Parameters.";
inline constexpr const char* RSOSSLSettingCipherError = "SetCipher failed.";
inline constexpr const char* RSOSSLFDSetError = "Error setting File Descriptor for SSL";
inline constexpr const char* RSOSSLDataBindingError = "Error binding data to SSL socket.";
inline constexpr const char* RSOSSLAcceptError = "Error accepting connection with SSL.";
inline constexpr const char* RSOSSLConnectError = "Error connecting with SSL.";
inline constexpr const char* RSOSSLUpdatingALPNError = "Error Updating ALPN Protocols";
inline constexpr const char* RSOSSLConnectionClosed = "Connection closed";
inline constexpr const char* RSOSSLSetExDataFailed = "SSL_set_ex_data failed";
inline constexpr const char* RSOSSLInternalError = "SSL library internal error.";
inline constexpr const char* RSOSSLNoHostCheck = "The TLS library cannot check the server's name.";
inline constexpr const char* RSOSSLStatusString = "SSL status: \"%s\"";
inline constexpr const char* RSOSSLLookupMethodName = "Load file into cache";
inline constexpr const char* RSOSSLAlert = "%s Alert";
inline constexpr const char* RSOSSLReadAlert = "%s Read Alert";
inline constexpr const char* RSOSSLWriteAlert = "%s Write Alert";
inline constexpr const char* RSOSSLAcceptLoop = "Accept Loop";
inline constexpr const char* RSOSSLStateAcceptError = "Accept Error";
inline constexpr const char* RSOSSLAcceptFailed = "Accept Failed";
inline constexpr const char* RSOSSLAcceptExit = "Accept Exit";
inline constexpr const char* RSOSSLConnectLoop = "Connect Loop";
inline constexpr const char* RSOSSLStateConnectError = "Connect Error";
inline constexpr const char* RSOSSLConnectFailed = "Connect Failed";
inline constexpr const char* RSOSSLConnectExit = "Connect Exit";
inline constexpr const char* RSOSSLHandshakeStart = "Handshake Start";
inline constexpr const char* RSOSSLHandshakeDone = "Handshake Done";

//--- Exceptions ------------------------------------------------------------------------

QZV_DECLARE_EXCEPTION_MSG(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError, RSOSSLCouldNotLoadSSLLibrary);
QZV_DECLARE_EXCEPTION_MSG(EIdOSSLModeNotSet, EIdOpenSSLError, RSOSSLModeNotSet);
QZV_DECLARE_EXCEPTION_MSG(EIdOSSLGetMethodError, EIdOpenSSLError, RSOSSLGetMethodError);
QZV_DECLARE_EXCEPTION_MSG(EIdOSSLCreatingSessionError, EIdOpenSSLError, RSOSSLCreatingSessionError);
QZV_DECLARE_EXCEPTION_MSG(EIdOSSLSettingCipherError, EIdOpenSSLError, RSOSSLSettingCipherError);
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLCreatingContextError, EIdOpenSSLAPICryptoError);
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingRootCertError, EIdOpenSSLAPICryptoError);
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingCertError, EIdOpenSSLAPICryptoError);
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingKeyError, EIdOpenSSLAPICryptoError);
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLLoadingDHParamsError, EIdOpenSSLAPICryptoError);
QZV_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLFDSetError, EIdOpenSSLAPISSLError);
QZV_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLDataBindingError, EIdOpenSSLAPISSLError);
QZV_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLAcceptError, EIdOpenSSLAPISSLError);
QZV_DECLARE_OPENSSL_SSL_ERROR(EIdOSSLConnectError, EIdOpenSSLAPISSLError);

//--- Credential files --------------------------------------------------------------------

// File types of the readers (the library's numbers).
inline constexpr int32_t Id_SSL_FILETYPE_PEM = 1;
inline constexpr int32_t Id_SSL_FILETYPE_ASN1 = 2;
inline constexpr int32_t Id_X509_FILETYPE_DEFAULT = 3;

// The readers load the whole file themselves (any path the platform opens)
// and give the bytes to the library. None raises: a failure leaves one
// error on the library's queue naming the failing step and gives 0 (or
// null). Encrypted items and PKCS#12 files ask the context's password
// callback.

// 1 when every given source loaded (the file through the lookup "Load file
// into cache", the folders through the library), 0 otherwise and when
// neither is given.
int32_t LoadVerifyLocations(PX509_STORE AStore, const String& AFile, const String& AFolders);
// The lookup's control routine: command 1 (load a file) only.
int FileLookupControl(PX509_LOOKUP ALookup, int ACommand, const char* AArgument, long AType, char** ARet);
// Certificates of a PEM or DER file added to the lookup's store: their
// count, 0 on failure.
int32_t LoadCertificateFileIntoStore(PX509_LOOKUP ALookup, const String& AFile, int32_t AType);
// Certificates and revocation lists of a PEM file: their count, 0 on failure.
int32_t LoadPEMFileIntoStore(PX509_LOOKUP ALookup, const String& AFile, int32_t AType);
// The first certificate becomes the context's, the rest its extra chain.
int32_t UseCertificateChainFile(PSSL_CTX AContext, const String& AFile);
int32_t UseCertificateFile(PSSL_CTX AContext, const String& AFile, int32_t AType);
int32_t LoadPKCS12Certificate(PSSL_CTX AContext, const String& AFile);
int32_t UsePrivateKeyFile(PSSL_CTX AContext, const String& AFile, int32_t AType);
int32_t LoadPKCS12PrivateKey(PSSL_CTX AContext, const String& AFile);
int32_t UseDHParamsFile(PSSL_CTX AContext, const String& AFile, int32_t AType);
// The distinct subject names of a PEM file's certificates, as a new stack
// the caller owns (the context takes it over); null when there is none.
PSTACK LoadClientCANames(const String& AFile);
// The certificate printed by the library, as lines.
void CertificateToText(TStrings* AList, PX509 ACertificate);

//--- Certificate information ---------------------------------------------------------------

// A digest of at most the library's largest size.
struct TIdSSLEVP_MD {
    uint32_t Length = 0;
    uint8_t MD[64] = {};
};

// AValue as ADigits lower-case hex digits (leading zeros kept).
String LowerHex(uint32_t AValue, int32_t ADigits);
// Two lower-case hex digits per byte, joined with ":".
String BytesToHexColons(const uint8_t* AData, size_t ALength);

// A certificate name; not owned.
class TIdX509Name : public TObject {
public:
    explicit TIdX509Name(PX509_NAME AName) : FName(AName) {}
    PX509_NAME CertificateName() const { return FName; }
    // The library's one-line form; empty for a null name.
    String OneLine() const;
    // The library's hash of the name; 0 for a null name.
    uint32_t Hash() const;
    // Hash as eight hex digits.
    String HashAsString() const;

private:
    PX509_NAME FName;
};

// A view on one certificate; not owned.
class TIdX509Info : public TObject {
public:
    explicit TIdX509Info(PX509 ACertificate) : FX509(ACertificate) {}
    PX509 Certificate() const { return FX509; }

protected:
    PX509 FX509;
};

class TIdX509Fingerprints : public TIdX509Info {
public:
    using TIdX509Info::TIdX509Info;
    // Raises EIdFIPSAlgorithmNotAllowed in FIPS mode.
    TIdSSLEVP_MD MD5() const;
    String MD5AsString() const;
    TIdSSLEVP_MD SHA1() const;
    String SHA1AsString() const;
    // A digest the library lacks gives a zero record and an empty text.
    TIdSSLEVP_MD SHA224() const;
    String SHA224AsString() const;
    TIdSSLEVP_MD SHA256() const;
    String SHA256AsString() const;
    TIdSSLEVP_MD SHA384() const;
    String SHA384AsString() const;
    TIdSSLEVP_MD SHA512() const;
    String SHA512AsString() const;
};

class TIdX509SigInfo : public TIdX509Info {
public:
    using TIdX509Info::TIdX509Info;
    // The signature value's bytes as "%.2x" pairs joined with ":".
    String Signature() const;
    int32_t SigType() const;
    String SigTypeAsString() const;
};

class TIdX509 : public TObject {
public:
    // With aCanFreeX509 the wrapper frees the certificate when it goes.
    explicit TIdX509(PX509 aX509, bool aCanFreeX509 = true);
    ~TIdX509() override;

    PX509 Certificate() const { return FX509; }
    // As stored (2 for X.509 version 3).
    long Version() const;
    // The serial number's bytes as "%.2x" pairs joined with ":".
    String SerialNumber() const;
    TIdX509Name* Subject();
    TIdX509Name* Issuer();
    // Local date-times; 0 without a certificate or when unreadable.
    TDateTime notBefore() const;
    TDateTime notAfter() const;
    // MD5 of the certificate.
    TIdSSLEVP_MD Fingerprint() const;
    String FingerprintAsString() const;
    TIdX509Fingerprints* Fingerprints() const { return FFingerprints.get(); }
    TIdX509SigInfo* SigInfo() const { return FSigInfo.get(); }
    TStrings* DisplayInfo();

    // What the library's own check concluded for this certificate when the
    // view was handed to a verification event (False for a view made
    // elsewhere). A handler without an event answers with it.
    bool LibraryVerified() const { return FLibraryVerified; }
    void SetLibraryVerified(bool AValue) { FLibraryVerified = AValue; }

private:
    PX509 FX509;
    bool FCanFreeX509;
    bool FLibraryVerified = false;
    TOwned<TIdX509Fingerprints> FFingerprints;
    TOwned<TIdX509SigInfo> FSigInfo;
    TOwned<TIdX509Name> FSubject;
    TOwned<TIdX509Name> FIssuer;
    TOwned<TStringList> FDisplayInfo;
};

// A validity time as a UTC date-time (0 when it does not parse):
// UTCTime with a two-digit year, GeneralizedTime with four, a zone offset
// applied.
TDateTime ASN1TimeToUTCDateTime(PASN1_TIME ATime);
// The same over the time's text, for a library without ASN1_TIME_to_tm.
TDateTime ASN1TimeTextToUTCDateTime(const String& AText);

class TIdSSLSocket;

// The current cipher of a session, asked from the library on each read.
class TIdSSLCipher : public TObject {
public:
    explicit TIdSSLCipher(TIdSSLSocket* AOwner) : FSSLSocket(AOwner) {}
    String Description() const;
    String Name() const;
    int32_t Bits() const;
    String Version() const;

private:
    PSSL_CIPHER Current() const;
    TIdSSLSocket* FSSLSocket;
};

//--- Options and context -------------------------------------------------------------------

enum TIdSSLVersion : uint8_t {
    sslvSSLv2,
    sslvSSLv23,
    sslvSSLv3,
    sslvTLSv1,
    sslvTLSv1_1,
    sslvTLSv1_2,
    sslvTLSv1_3
};
using TIdSSLVersions = TSet<TIdSSLVersion>;

// The set as one byte, member n at bit n (125: every version but
// sslvSSLv23).
uint8_t SSLVersionsToByte(const TIdSSLVersions& AValue);
TIdSSLVersions SSLVersionsFromByte(uint8_t AValue);
inline constexpr uint8_t KAllSSLVersions = 125;

enum TIdSSLMode : uint8_t { sslmUnassigned, sslmClient, sslmServer, sslmBoth };

// Mapped to the library's verify flags 1, 2, 4 and 8.
enum TIdSSLVerifyMode : uint8_t {
    sslvrfPeer,
    sslvrfFailIfNoPeerCert,
    sslvrfClientOnce,
    sslvrfVerifyPostHandshake
};
using TIdSSLVerifyModeSet = TSet<TIdSSLVerifyMode>;
int32_t VerifyModeFlags(const TIdSSLVerifyModeSet& AValue);

enum TIdSSLCtxMode : uint8_t { sslCtxClient, sslCtxServer };

// The TLS settings an OpenSSL handler carries. The default allows TLS 1.2
// and 1.3 (negotiated); SSL 2.0 and 3.0 are never enabled.
class TIdSSLOptions : public TPersistent {
public:
    TIdSSLOptions() = default;

    String RootCertFile;
    String CertFile;
    String KeyFile;
    String DHParamsFile;
    TIdSSLMode Mode = sslmUnassigned;
    // Empty: no peer verification.
    TIdSSLVerifyModeSet VerifyMode;
    // 0 or less: the library's default depth.
    int32_t VerifyDepth = 0;
    String VerifyDirs;
    // Empty keeps the library's list.
    String CipherList;

    TIdSSLVersion Method() const { return FMethod; }
    // sslvSSLv23 allows every version (125); any other value that one.
    void SetMethod(TIdSSLVersion AValue);
    const TIdSSLVersions& SSLVersions() const { return FSSLVersions; }
    // One version also sets Method to it; any other set sets sslvSSLv23
    // (removed from the set; [sslvSSLv23] alone becomes 125).
    void SetSSLVersions(const TIdSSLVersions& AValue);

protected:
    // To another TIdSSLOptions: the files, Method then SSLVersions (so the
    // set wins), then the rest.
    void AssignTo(TPersistent& Dest) const override;

private:
    TIdSSLVersion FMethod = sslvSSLv23;
    TIdSSLVersions FSSLVersions{sslvTLSv1_2, sslvTLSv1_3};
};

// Options made by a handler, which frees them only when it is their Parent.
class TIdSSLOptions_Internal : public TIdSSLOptions {
public:
    TObject* Parent = nullptr;
};

// One library context built from copied option values, shared by the
// sessions of one owner.
class TIdSSLContext : public TObject {
public:
    // Loads the libraries; raises EIdOSSLCouldNotLoadSSLLibrary with the
    // binding's details when they cannot be loaded.
    TIdSSLContext();
    ~TIdSSLContext() override;

    // Builds the library context (freeing one that exists). Raises the
    // context errors of this unit.
    void SetupContext(bool AIsServer);
    // The library method for Method and Mode.
    PSSL_METHOD SelectMethod();
    void ApplyVerifyMode(const TIdSSLVerifyModeSet& AMode, bool AVerifyOn);
    bool LoadRootCert();
    bool LoadCert();
    bool LoadKey();
    bool LoadDHParams();
    // A new context (not set up) with the callbacks' switches, the versions,
    // the mode, the root, certificate and key files and the verification
    // settings.
    TIdSSLContext* Clone() const;

    TStringList* ALPNProtocols();
    void SetALPNProtocols(const TStrings* AValue);
    bool HasALPNProtocols() const;

    PSSL_CTX Context() const { return FContext; }
    TIdSSLVersion Method() const { return FMethod; }
    void SetMethod(TIdSSLVersion AValue) { FMethod = AValue; }
    const TIdSSLVersions& SSLVersions() const { return FSSLVersions; }
    void SetSSLVersions(const TIdSSLVersions& AValue) { FSSLVersions = AValue; }
    TIdSSLMode Mode() const { return FMode; }
    void SetMode(TIdSSLMode AValue) { FMode = AValue; }
    const String& RootCertFile() const { return FRootCertFile; }
    void SetRootCertFile(const String& AValue) { FRootCertFile = AValue; }
    const String& CertFile() const { return FCertFile; }
    void SetCertFile(const String& AValue) { FCertFile = AValue; }
    const String& KeyFile() const { return FKeyFile; }
    void SetKeyFile(const String& AValue) { FKeyFile = AValue; }
    const String& DHParamsFile() const { return FDHParamsFile; }
    void SetDHParamsFile(const String& AValue) { FDHParamsFile = AValue; }
    int32_t VerifyDepth() const { return FVerifyDepth; }
    void SetVerifyDepth(int32_t AValue) { FVerifyDepth = AValue; }
    const TIdSSLVerifyModeSet& VerifyMode() const { return FVerifyMode; }
    void SetVerifyMode(const TIdSSLVerifyModeSet& AValue) { FVerifyMode = AValue; }
    const String& VerifyDirs() const { return FVerifyDirs; }
    void SetVerifyDirs(const String& AValue) { FVerifyDirs = AValue; }
    const String& CipherList() const { return FCipherList; }
    void SetCipherList(const String& AValue) { FCipherList = AValue; }
    bool StatusInfoOn() const { return FStatusInfoOn; }
    void SetStatusInfoOn(bool AValue) { FStatusInfoOn = AValue; }
    bool VerifyOn() const { return FVerifyOn; }
    void SetVerifyOn(bool AValue) { FVerifyOn = AValue; }
    TObject* Parent() const { return FParent; }
    void SetParent(TObject* AValue) { FParent = AValue; }
    // The side the context was set up for.
    bool IsServer() const { return FIsServer; }

    // Copies the settings of AOptions, one by one.
    void CopyOptions(const TIdSSLOptions& AOptions);

private:
    void ApplyALPNProtocols();

    PSSL_CTX FContext = nullptr;
    TIdSSLVersion FMethod = sslvSSLv23;
    TIdSSLVersions FSSLVersions{sslvTLSv1_2, sslvTLSv1_3};
    TIdSSLMode FMode = sslmUnassigned;
    TIdSSLCtxMode FCtxMode = sslCtxClient;
    String FRootCertFile;
    String FCertFile;
    String FKeyFile;
    String FDHParamsFile;
    int32_t FVerifyDepth = 0;
    TIdSSLVerifyModeSet FVerifyMode;
    String FVerifyDirs;
    String FCipherList;
    bool FStatusInfoOn = false;
    bool FVerifyOn = false;
    bool FIsServer = false;
    uint32_t FSessionId = 1;
    TOwned<TStringList> FALPNProtocols;
    TObject* FParent = nullptr;
    uint32_t FGeneration = 0;
};

//--- Session and callbacks -------------------------------------------------------------------

class TIdSSLIOHandlerSocketOpenSSL;

// How library callbacks reach the handler that owns a session or context.
// Handlers implement it as components: interface references do not change
// their lifetime.
class IIdSSLOpenSSLCallbackHelper {
public:
    virtual String GetPassword(bool AIsWrite) = 0;
    virtual void StatusInfo(PSSL ASSL, int32_t AWhere, int32_t ARet, const String& AMsg) = 0;
    virtual bool VerifyPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError) = 0;
    // The client handler behind the interface; null for a server handler.
    virtual TIdSSLIOHandlerSocketOpenSSL* HandlerObject() = 0;

protected:
    ~IIdSSLOpenSSLCallbackHelper() = default;
};

using TALPNSelectEvent = std::function<void(TObject* Sender, TStringList* aProtocols, String& aProtocol)>;
using TqzvSSLIO_WriteEvent = std::function<void(TObject* Sender, const TIdBytes& Buffer)>;
using TqzvSSLIO_HandShakeEvent = std::function<void(TObject* Sender, const TIdBytes& Buffer)>;
using TqzvSSLIO_ReadEvent = std::function<void(TObject* Sender, const TIdBytes& Buffer)>;

// The callbacks a context installs, as the library calls them.
int PasswordCallback(char* ABuffer, int ASize, int ARWFlag, void* AUserData);
void InfoCallback(const ::ssl_st* ASSL, int AWhere, int ARet);
int VerifyCallback(int APreverifyOk, PX509_STORE_CTX AStoreContext);
int ALPNSelectCallback(PSSL ASSL, const unsigned char** AOut, unsigned char* AOutLength, const unsigned char* AIn,
                       unsigned int AInLength, void* AArg);

// The cipher line a session reports after its handshake: "Cipher: name =
// ...; description = ...; bits = ...; version = ...; ".
String CipherStatusLine(TIdSSLCipher* ACipher);

// One library session over a connection: over its socket (socket mode), or
// over two memory buffers its owner fills and drains (memory mode, IO).
struct TIdSSLTransport;

class TIdSSLSocket : public TObject {
public:
    explicit TIdSSLSocket(TObject* AParent);
    // Shuts the session down (in memory mode only after a completed
    // handshake) and frees it.
    ~TIdSSLSocket() override;

    // Opens a client session on the socket: server name, host check (with
    // peer verification), handshake. Raises EIdOSSLConnectError and the
    // other session errors.
    void Connect(TIdStackSocketHandle ASocket);
    // Opens a server session; in memory mode the handshake goes on in
    // DoIOSSL_HandShake.
    void Accept(TIdStackSocketHandle ASocket);
    // Plaintext bytes at the start of ABuffer: their count, 0 when the peer
    // closed the session, negative on an error (also one the library
    // reports with 0, such as an end without close notify or a fatal
    // alert). In memory mode ABuffer holds the received bytes on entry, and
    // a 0 with RecordIncomplete True means they ended inside a record that
    // later bytes complete: nothing to hand out yet, the session open.
    int32_t Recv(TIdBytes& ABuffer);
    bool RecordIncomplete() const { return FRecordIncomplete; }
    // The count of bytes taken, 0 when the peer closed the session,
    // negative on an error.
    int32_t Send(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength);
    // One memory-mode handshake step with the peer's bytes.
    void DoIOSSL_HandShake(const TIdBytes& aBuffer);
    // Memory mode, after a completed handshake: ends the session with the
    // peer (close_notify), the alert going to OnSSLIO_Write. Nothing
    // otherwise (a socket session sends its alert when it is freed).
    void CloseNotify();

    TIdBytes GetSessionID();
    String GetSessionIDAsString();
    // Nothing: the cipher list belongs to the context.
    void SetCipherList(const String&) {}
    int32_t GetSSLError(int32_t ARet) const;
    bool IsFatalError(int32_t ARet) const;
    // The library's error for AResult when it is what this thread's last
    // failed read or write of this session handed on; else GetSSLError.
    int32_t LastCallError(int32_t AResult) const;

    TIdX509* PeerCert();
    // Null before a session exists.
    TIdSSLCipher* Cipher();
    PSSL SSL() const { return FSSL; }
    TObject* Parent() const { return FParent; }
    TIdSSLContext* SSLContext() const { return FSSLContext; }
    void SetSSLContext(TIdSSLContext* AValue) { FSSLContext = AValue; }
    const String& HostName() const { return FHostName; }
    void SetHostName(const String& AValue) { FHostName = AValue; }
    bool IO() const { return FIO; }
    void SetIO(bool AValue) { FIO = AValue; }
    bool IOSSL_HandShake() const { return FIOSSL_HandShake; }
    // The protocol the server side chose (kept so the library can point at it).
    const std::string& ALPNProtocol() const { return FALPNProtocol; }
    void SetALPNProtocol(const std::string& AValue) { FALPNProtocol = AValue; }
    // The transport BIO's probe switch (socket mode): reads take only what
    // the socket holds already.
    void SetProbing(bool AValue);
    // The socket was just found readable: the next look (probe) reads
    // without asking the socket again.
    void SetSocketReadable();
    // A look ahead (SSL_peek) failed: the next Recv reports that failure.
    void KeepFailure(int32_t AResult, int32_t AError);
    // Socket mode: Recv's result when it needs no wait (plaintext or records
    // the session holds, or bytes the socket holds already), else
    // IdReadNeedsWait.
    int32_t RecvWithoutWait(TIdBytes& ABuffer);
    // Socket mode: the session holds bytes it has not handed on, decrypted
    // or not.
    bool HasBuffered() const;

    TALPNSelectEvent OnALPNSelect;
    TqzvSSLIO_WriteEvent OnSSLIO_Write;
    TqzvSSLIO_HandShakeEvent OnSSLIO_HandShake;
    TqzvSSLIO_ReadEvent OnSSLIO_Read;

private:
    void NewSession();
    void AttachSocket(TIdStackSocketHandle ASocket);
    void ReportCipher(IIdSSLOpenSSLCallbackHelper* AHelper);
    void FeedInBio(const TIdBytes& ABuffer);
    int32_t SocketRecv(TIdBytes& ABuffer);
    int32_t SocketSend(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength);
    int32_t MemoryRecv(TIdBytes& ABuffer);
    int32_t MemorySend(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength);
    // Appends what the session wrote to its output buffer; False when the
    // buffer failed.
    bool TakeOutput(TIdBytes& VOut);

    TObject* FParent;
    PSSL FSSL = nullptr;
    TIdSSLContext* FSSLContext = nullptr;
    TOwned<TIdX509> FPeerCert;
    TOwned<TIdSSLCipher> FCipher;
    String FHostName;
    std::string FALPNProtocol;
    PBIO FBioIn = nullptr;
    PBIO FBioOut = nullptr;
    std::unique_ptr<TIdSSLTransport> FTransport;
    bool FIO = false;
    bool FIOSSL_HandShake = false;
    bool FKeptFailure = false;
    bool FRecordIncomplete = false;
    int32_t FKeptResult = 0;
    int32_t FKeptError = 0;
};

//--- I/O handlers ----------------------------------------------------------------------------

using TCallbackEvent = std::function<void(const String& AMsg)>;
using TCallbackExEvent = std::function<void(TObject* ASender, PSSL AsslSocket, int32_t AWhere, int32_t Aret,
                                            const String& AType, const String& AMsg)>;
using TPasswordEvent = std::function<void(String& Password)>;
using TPasswordEventEx = std::function<void(TObject* ASender, String& VPassword, bool AIsWrite)>;
using TVerifyPeerEvent =
    std::function<bool(TIdX509* Certificate, bool AOk, int32_t ADepth, int32_t AError)>;
using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL* ASender)>;

// The type text and message OnStatusInfoEx gets for a status report.
void StatusInfoTexts(PSSL ASSL, int32_t AWhere, int32_t ARet, String& VType, String& VMsg);

// The events both OpenSSL handlers offer, and the callback interface over
// them; ASender is the handler the events name as their sender.
class TIdSSLHandlerEvents : public IIdSSLOpenSSLCallbackHelper {
public:
    TCallbackEvent OnStatusInfo;
    TCallbackExEvent OnStatusInfoEx;
    TPasswordEvent OnGetPassword;
    TPasswordEventEx OnGetPasswordEx;
    // Decides about each certificate of the peer's chain; without it the
    // library's own check stands.
    TVerifyPeerEvent OnVerifyPeer;

    // OnGetPasswordEx, then (still empty) OnGetPassword.
    String GetPassword(bool AIsWrite) override;
    // OnStatusInfo, then OnStatusInfoEx with the texts for AWhere.
    void StatusInfo(PSSL ASSL, int32_t AWhere, int32_t ARet, const String& AMsg) override;
    bool VerifyPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError) override;

protected:
    friend class TIdSSLSocket;

    explicit TIdSSLHandlerEvents(TObject* ASender) : FSender(ASender) {}
    ~TIdSSLHandlerEvents() = default;

    bool HasStatusEvents() const { return static_cast<bool>(OnStatusInfo) || static_cast<bool>(OnStatusInfoEx); }
    virtual void DoStatusInfo(const String& AMsg);
    virtual void DoGetPassword(String& Password);
    virtual void DoGetPasswordEx(String& VPassword, bool AIsWrite);
    // OnVerifyPeer's answer; without it the library's own check.
    virtual bool DoVerifyPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError);

private:
    TObject* FSender;
};

// The TLS transport of a client connection (and of a connection a server
// accepted): it connects the socket in plain bytes (through any proxy),
// then runs a TLS session over it, made from its own context or one a
// server lends. Peer verification is on by default, with the host's name
// (or address) checked against the certificate.
class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase, public TIdSSLHandlerEvents {
public:
    explicit TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner = nullptr);
    ~TIdSSLIOHandlerSocketOpenSSL() override;

    void Open() override;
    // Frees the session (which ends TLS), forgets a lent context, then closes
    // the socket; an own context is kept for the next connection and built
    // again when the settings changed. From another thread it first wakes a
    // TLS call in progress and waits for it to leave.
    void Close() override;
    // Takes the accepted socket's IP version, then starts TLS unless
    // PassThrough is on; a failure closes the handler and goes on.
    void AfterAccept() override;
    // With TLS: True at once for decrypted bytes not yet read; otherwise
    // only when application data (or the peer's close) arrives within
    // AMSec: protocol records alone (session tickets) do not count.
    bool Readable(int32_t AMSec = IdTimeoutDefault) override;
    // To True: ends the TLS session, the socket stays. To False on a
    // connected socket: starts TLS (raises EIdOSSLCouldNotLoadSSLLibrary
    // without a context).
    void SetPassThrough(bool AValue) override;
    // An unconnected handler with these options whose connection resumes
    // this handler's TLS session and reports through this handler.
    TIdSSLIOHandlerSocketBase* Clone() override;
    void StartSSL() override;

    // Creates and sets up the own context when there is none, or when the
    // options, events or ALPN names it was built from changed.
    void EnsureSSLContext();
    // The protocol the server chose through ALPN; empty without one.
    String GetALPNProtocol();
    // The session's protocol version ("TLSv1.3"); empty without a session.
    String GetSSLVersion();
    // One memory-mode handshake step: whether the handshake is complete.
    virtual bool HandshakeStep(const TIdBytes& aBuffer);

    TIdSSLOptions* SSLOptions() const { return FSSLOptions; }
    TIdSSLContext* SSLContext() const { return FSSLContext.load(std::memory_order_acquire); }
    TIdSSLSocket* SSLSocket();
    TStringList* ALPNProtocols();
    void SetALPNProtocols(const TStrings* AValue);
    bool SSL_HandShake();

    // After the TCP connect, before TLS starts.
    TIOHandlerNotify OnBeforeConnect;

    TIdSSLIOHandlerSocketOpenSSL* HandlerObject() override { return this; }

protected:
    friend class TIdSSLSocket;
    friend class TIdServerIOHandlerSSLOpenSSL;

    // With TLS, the session's error for the result: none gives 0, a system
    // call's error the socket's, any other raises the library's error.
    int32_t CheckSocketResult(int32_t ARetCode) override;
    // With TLS and a session, the library's error; otherwise (also after
    // Close) the socket's.
    [[noreturn]] void RaiseStackError(int32_t AErrorCode) override;
    // Plain connect (PassThrough on for it), OnBeforeConnect, then TLS.
    void BindClientSocket() override;
    int32_t ReceiveTLS(TIdBytes& VBuffer) override;
    // With TLS: reads first what needs no wait; only a read that would
    // block waits in Readable.
    int32_t ReadDataFromSourceWithin(TIdBytes& VBuffer, int32_t ATimeout) override;
    int32_t SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;

    virtual void DoBeforeConnect();
    // Runs the handshake on the connected socket; PassThrough is off after.
    virtual void OpenTLSConnection();
    // Whether application data (or the peer's close) is there now.
    virtual bool ProbeApplicationData(TIdSSLSocket* ASession);
    // The session's read when it needs no wait, else IdReadNeedsWait.
    virtual int32_t ReceiveTLSWithoutWait(TIdSSLSocket* ASession, TIdBytes& VBuffer);

    // A use of the session for the time of one call: Close from another
    // thread waits until no use is left before it frees the session.
    class TSessionUse {
    public:
        explicit TSessionUse(TIdSSLIOHandlerSocketOpenSSL& AHandler);
        TSessionUse(const TSessionUse&) = delete;
        TSessionUse& operator=(const TSessionUse&) = delete;
        ~TSessionUse();
        TIdSSLSocket* Session() const { return FSession; }

    private:
        TIdSSLIOHandlerSocketOpenSSL& FHandler;
        TIdSSLSocket* FSession;
    };

    // Gives the handler another session (the old one is freed).
    void ReplaceSession(TIdSSLSocket* ASession);
    // Gives the handler a context it does not own, or frees an own one.
    void ReplaceContext(TIdSSLContext* AContext);
    // Gives the handler options it does not own (a server's), freeing its own.
    void LendOptions(TIdSSLOptions* AOptions);

private:
    void ApplyTlsTimeouts(int32_t AValue);
    void FreeOwnContext();

    TIdSSLOptions* FSSLOptions;
    // A Close from another thread forgets a lent context.
    std::atomic<TIdSSLContext*> FSSLContext{nullptr};
    String FContextSettings;
    TOwned<TStringList> FALPNProtocols;
    std::mutex FSessionLock;
    std::condition_variable FSessionIdle;
    int32_t FSessionUsers = 0;
    TIdSSLSocket* FSSLSocket = nullptr;
};

// The server side: one context for all accepted connections, each wrapped
// in a client handler that uses the server's options and context.
class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLBase, public TIdSSLHandlerEvents {
public:
    explicit TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner = nullptr);
    ~TIdServerIOHandlerSSLOpenSSL() override;

    // A handler for the next connection on ASocket (plain until its owner
    // starts TLS); null when the listener stopped.
    TIdIOHandler* Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread, TIdYarn* AYarn) override;
    // Loads the library and sets the server context up; raises its errors.
    void Init() override;
    // Frees the context.
    void Shutdown() override;
    using TIdServerIOHandlerSSLBase::MakeClientIOHandler;
    TIdSSLIOHandlerSocketBase* MakeClientIOHandler() override;
    TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() override;
    TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() override;

    TIdSSLOptions* SSLOptions() const { return FSSLOptions.get(); }
    TIdSSLContext* SSLContext() const { return FSSLContext.get(); }
    // A flag for the completion-port engine; nothing here reads it.
    bool IO() const { return FIO; }
    void SetIO(bool AValue) { FIO = AValue; }

    TALPNSelectEvent OnALPNSelect;

    TIdSSLIOHandlerSocketOpenSSL* HandlerObject() override { return nullptr; }

private:
    TIdSSLIOHandlerSocketOpenSSL* NewClientHandler();

    TOwned<TIdSSLOptions_Internal> FSSLOptions;
    TOwned<TIdSSLContext> FSSLContext;
    bool FIO = false;
};

}  // namespace qzv
