// The web API HTTP client: the HTTP client with TLS chosen and set up from
// its own options for every HTTPS request, a connection log that never
// shows a credential, HTTP CONNECT and SOCKS proxies, server-sent events
// handed on piece by piece as UTF-8 text, and bearer tokens from a JWT or
// OAuth token source.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/qzvHTTP_Classes.h"
#include "foundation/base/qzvTCP_Classes.h"
#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"
#include "security_http/http/qzvIdHTTP.h"

namespace qzv {

inline constexpr const char* RSqzvHTTPVersion = "2023.5.0";
inline constexpr const char* RSqzvHTTPUserAgent = "Mozilla/5.0 (qzvWebSockets 2023.5.0)";
inline constexpr const char* RSqzvAuthTokenError = "Error %s. %s";

// Chooses the TLS library generation and folder the options name, for
// every later load of the library.
void ApplyTlsLibraryOptions(const TqzvSocketOpenSSL_Options& AOptions);

class TIdSSLIOHandlerSocketOpenSSL;
class TqzvIdSSLIOHandlerSocketSChannel;
// A client handler set up from TLS options: pass-through off, the version
// (TLS 1.2 and 1.3 when none is named), ALPN, certificates and the peer
// check (OpenSSL: the library options too, and client mode).
void ApplyClientTlsOptions(TIdSSLIOHandlerSocketOpenSSL& AHandler, const TqzvSocketTLS_Options& AOptions);
void ApplyClientTlsOptions(TqzvIdSSLIOHandlerSocketSChannel& AHandler, const TqzvSocketTLS_Options& AOptions);

class TIdConnectThroughHttpProxy;
class TIdIOHandlerStack;
class TIdSSLIOHandlerSocketBase;
class TIdSocksInfo;
class TqzvHTTPComponentClient_JWT;
class TqzvHTTPComponentClient_OAuth;
class TqzvIdHTTP;
class TqzvIdHTTPLogFile;

// The client's TLS settings: peers are verified unless the owner turns it
// off.
class TqzvIdHTTPTLS_Options : public TqzvTCPTLS_Options {
public:
    TqzvIdHTTPTLS_Options();
    // From TLS options of the TCP clients: everything but VerifyDepth.
    void Assign(const TPersistent& Source) override;
};

class TqzvHttpLogFile : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    String FileName;
};

// Where bearer tokens come from: OAuth wins when both are set. The two are
// references, cleared when the source goes.
class TqzvHTTPAuthentication_Token : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    TqzvHTTPComponentClient_OAuth* OAuth = nullptr;
    TqzvHTTPComponentClient_JWT* JWT = nullptr;
    // Milliseconds a request waits for a token, compared as an unsigned
    // 32-bit number: 0 sends at once, a negative value waits without end.
    int32_t ReadTimeout = 60000;
};

class TqzvIdHTTPAuthentication_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    TqzvHTTPAuthentication_Token Token;

    void SetToken(const TqzvHTTPAuthentication_Token& AValue) { Token.Assign(AValue); }
};

using TqzvHTTPSSEMessageEvent = std::function<void(TObject* Sender, const String& aMessage, bool& Cancel)>;
// A monotonic millisecond clock.
using TqzvHTTPTokenClock = std::function<uint64_t()>;

// Turns pieces of a UTF-8 byte stream into text, one text per piece: a
// sequence cut at the end of a piece (at most three bytes) is held for the
// next; bytes that are not UTF-8 become U+FFFD each.
class TqzvUTF8PieceDecoder {
public:
    // The piece's text, starting with what the last piece held back.
    String Decode(const uint8_t* ABytes, size_t ACount);
    // U+FFFD when a cut sequence is still held (then forgotten), else "".
    String Finish();
    bool Holding() const { return FHeldCount > 0; }

private:
    uint8_t FHeld[4] = {};
    size_t FHeldCount = 0;
};

// Where one direction of a log stands in hiding member values across its
// blocks.
struct TqzvLogMemberMaskState {
    // A value cut by the end of the last block goes on at the start of the
    // next: a JSON string up to its closing quote, a form value up to its
    // delimiter.
    bool InJSONValue = false;
    bool InFormValue = false;
    bool Escaped = false;
    // The end of the last block, so that a name cut by a block boundary
    // is still found.
    String Tail;
};

// Hides the values of JSON members ("name": "value") and form or query
// fields (name=value after the start, "&", "?" or a line break) of the
// given names in AText, which continues the texts given before with AState.
String MaskLogMembers(const String& AText, const std::vector<String>& ANames, TqzvLogMemberMaskState& AState);

// MaskLogMembers for both directions of one connection's log, with names
// that may change while it runs; any thread may call it.
class TqzvLogMemberMask {
public:
    void SetNames(const std::vector<String>& ANames);
    String Sent(const String& AData) { return Masked(AData, FSendState); }
    String Received(const String& AData) { return Masked(AData, FReceiveState); }

private:
    String Masked(const String& AData, TqzvLogMemberMaskState& AState);

    std::mutex FLock;
    std::vector<String> FNames;
    TqzvLogMemberMaskState FSendState;
    TqzvLogMemberMaskState FReceiveState;
};

class TqzvIdHTTP : public TIdHTTP {
public:
    explicit TqzvIdHTTP(TComponent* AOwner = nullptr);
    ~TqzvIdHTTP() override;
    // Unbinds the token sources, stops the log, lets go of what the client
    // made.
    void BeforeDestruction() override;

    // A GET whose body goes, piece by piece, to OnSSEMessage. Accept is
    // "text/event-stream", with ";charset=UTF-8" when aCharset is not
    // empty; Cache-Control "no-store". A cancel from the handler ends it
    // without an exception.
    void GetSSE(const String& aURL, const String& aCharset = String());

    // Every verb passes here: token, log, TLS or plain handler and proxy,
    // then the request.
    void DoHTTPRequest(const String& AMethod, const String& AURL, TStream* ASource, TStream* AResponseContent,
                       const std::vector<int16_t>& AIgnoreReplies) override;

    //--- Properties -----------------------------------------------------------------

    bool Log() const { return FLog; }
    // Turning it off stops the log at once.
    void SetLog(bool AValue);
    TqzvHttpLogFile& LogOptions() { return FLogOptions; }
    void SetLogOptions(const TqzvHttpLogFile& AValue) { FLogOptions.Assign(AValue); }
    TqzvIdHTTPTLS_Options& TLSOptions() { return FTLSOptions; }
    void SetTLSOptions(const TqzvIdHTTPTLS_Options& AValue) { FTLSOptions.Assign(AValue); }
    TqzvIdHTTPAuthentication_Options& Authentication() { return FAuthentication; }
    void SetAuthentication(const TqzvIdHTTPAuthentication_Options& AValue);
    TqzvHTTPProxy_Options& Proxy() { return FProxy; }
    void SetProxy(const TqzvHTTPProxy_Options& AValue) { FProxy.Assign(AValue); }
    String Version() const { return RSqzvHTTPVersion; }

    // The TLS handler, proxy handler, SOCKS and CONNECT objects the client
    // made and holds now (null when none).
    TIdSSLIOHandlerSocketBase* TLSHandler() const { return FTLSHandler; }
    TIdIOHandlerStack* ProxyIOHandler() const { return FProxyIOHandler; }
    TIdSocksInfo* SocksInfo() const { return FSocksInfo; }
    TIdConnectThroughHttpProxy* HttpProxy() const { return FHttpProxy; }

    //--- What the log hides ---------------------------------------------------------
    // Besides the credentials of "Authorization" and "Proxy-Authorization"
    // lines and the proxy password: texts and the values of members (JSON
    // members and form fields of that name) declared here, in what is sent
    // and what is received. Declared before the request whose log they
    // concern; empty texts are ignored.

    void AddLogSecret(const String& AText);
    void AddLogSecretMember(const String& AName);
    // The member names hidden by default ("access_token", "refresh_token",
    // "id_token", "client_secret", "assertion", "password").
    static const std::vector<String>& DefaultLogSecretMembers();

    //--- Bearer tokens --------------------------------------------------------------

    // Holds a token obtained elsewhere until aExpiry (local time, converted
    // to the token clock now); the next request sends it.
    virtual void SetAuthToken(const String& aToken, const String& aTokenType, TDateTime aExpiry);
    // The clock token lifetimes run on (default: the library's tick count).
    void SetTokenClock(TqzvHTTPTokenClock AClock);

    TqzvHTTPSSEMessageEvent OnSSEMessage;

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    // The private key's pass phrase: TLSOptions.Password.
    virtual void DoTLSPassword(String& Password);
    // Bound to the token source's events; either may come on any thread.
    virtual void DoAuthToken(TObject* Sender, const String& TokenType, const String& Token, const String& Data);
    // On the requesting thread (inside the source's Start) raises "Error
    // %s. %s"; from another thread the text is kept and the waiting request
    // raises it.
    virtual void DoAuthTokenError(TObject* Sender, const String& Error, const String& ErrorDescription,
                                  const String& Data);
    // Makes sure a token is held (asking the source and waiting for it when
    // needed) and puts it in the request's "Authorization" line.
    virtual void DoRequestToken();
    // The event stream's writes: each piece to OnSSEMessage.
    virtual void DoEventStreamWrite(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount, int32_t& VResult);

    void StartLog();
    // The proxy password, the held token and the credentials of the
    // request's authorization lines become secrets of the log.
    void DeclareRequestSecrets();
    // Detaches the connection's intercept; frees it only when it is the
    // client's own.
    void StopLog();
    // The handler TLSOptions.IOHandler names, made once and owned here.
    void SetupTLSHandler();
    void SetupSChannelHandler();
    // Detaches the I/O handler; frees only what the client made.
    void ReleaseIOHandler();
    // The TLS handler (ATLS) or the plain proxy handler gets the proxy of
    // Proxy; the TLS handler checks the target's name, not the proxy's.
    void SetupProxy(bool ATLS);

private:
    struct TTokenBinding;
    struct TTokenErrorBinding;
    uint64_t TokenNow() const;
    void BindTokenSource(TqzvHTTPComponentClientAuthToken_Base* ASource);
    void UnbindTokenSources();

    TIdSSLIOHandlerSocketBase* FTLSHandler = nullptr;
    TOwned<TqzvIdHTTPLogFile> FLogIntercept;
    bool FLog = false;
    TqzvHttpLogFile FLogOptions;
    TqzvIdHTTPTLS_Options FTLSOptions;
    TqzvIdHTTPAuthentication_Options FAuthentication;
    TqzvHTTPProxy_Options FProxy;
    TIdIOHandlerStack* FProxyIOHandler = nullptr;
    TIdConnectThroughHttpProxy* FHttpProxy = nullptr;
    TIdSocksInfo* FSocksInfo = nullptr;
    std::unique_ptr<TIdEventStream> FEventStream;
    TqzvUTF8PieceDecoder FSSEDecoder;
    bool FSSECancelled = false;
    std::vector<String> FLogSecrets;
    std::vector<String> FLogSecretMembers;

    // Token state, handed between threads under FTokenLock.
    mutable std::mutex FTokenLock;
    std::condition_variable FTokenArrived;
    String FAuthToken;
    String FAuthTokenType;
    bool FHasTokenExpiry = false;
    uint64_t FAuthTokenExpiry = 0;  // on the token clock
    bool FHasTokenError = false;
    String FTokenError;
    std::thread::id FRequestThread;
    TqzvHTTPTokenClock FTokenClock;
    std::vector<TqzvHTTPComponentClientAuthToken_Base*> FBoundSources;
};

}  // namespace qzv
