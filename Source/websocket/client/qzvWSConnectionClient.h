// The client side of one WebSocket connection: the opening handshake it
// sends once the TCP (and TLS) connection is made, the check of the
// server's reply (status, upgrade lines, accept value, sub-protocol,
// extensions), redirects handed to the owner, and the checks and request of
// WebSocket over HTTP/2. Once the reply is accepted the connection is
// enabled and frames flow through the wire engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/text/qzvIdHeaderList.h"
#include "platform/rtl/Classes.h"
#include "websocket/connection/qzvWSConnection_Net.h"
#include "websocket/connection/qzvWSHandshake.h"
#include "websocket/connection/qzvWebSocket_Client.h"
#include "websocket/http2/qzvHTTP2_Frame.h"

namespace qzv {

inline constexpr const char* RSErrorDecodingHeaderSwitchingProtocols = "Error Decoding Header: Switching Protocols";
inline constexpr const char* RSErrorDecodingHeaderUpgrade = "Error Decoding Header: Upgrade";
inline constexpr const char* RSHandshakeErrorInvalidAcceptKey = "Handshake Error: Invalid Accept Key";
inline constexpr const char* RSProtocolNotSupported = "Protocol not supported %s.";
inline constexpr const char* RSRedirectTo = "Redirect to: ";
inline constexpr const char* RSErrorReadingFrameSettings = "Error reading Frame Settings: connect is not enabled.";
inline constexpr const char* RSErrorReadingFrameHeaders = "Error reading Frame Headers: status <> 200";
inline constexpr const char* RSInvalidFrameType = "Invalid Frame Type.";
inline constexpr const char* RSErrorDecodingHeaderTooLarge = "Error Decoding Header: reply head larger than %d %s";
inline constexpr const char* RSInvalidHTTPRequestLine = "Invalid character in HTTP request line";
inline constexpr const char* RSWebSocketOverHTTP2NotCarried =
    "WebSocket over HTTP/2 is not supported: the server chose \"h2\"";

// Caps on the reply's head, which the server fills as it likes: a line
// (without its line end), the whole head (line ends included) and its
// count of lines (the status line included).
inline constexpr int32_t KqzvWSReplyMaxLineLength = 16 * 1024;
inline constexpr int32_t KqzvWSReplyMaxHeadSize = 64 * 1024;
inline constexpr int32_t KqzvWSReplyMaxLines = 100;

class TqzvWSConnectionClient;

using TqzvWSOnRedirect = std::function<void(TObject* Sender, const String& aLocation)>;

// The server's reply to the upgrade request, parsed from its lines at once.
class TqzvWSHandShakeClient : public TqzvWSHandshake {
public:
    // The status line (from "HTTP/"): a status beginning "30" is a
    // redirect, one holding "101" goes on, any other raises Exception
    // "Error Decoding Header: Switching Protocols [<status line>]". Then,
    // until a redirect is seen, "Upgrade" must name websocket and
    // "Connection" Upgrade (else TqzvWSException "Error Decoding Header:
    // Upgrade"), and the accept value, sub-protocol and extensions are
    // kept; on a redirect the first "Location" line is kept and parsing
    // stops. Line names and values are matched without regard to case.
    TqzvWSHandShakeClient(TIdTCPConnection* aConnection, const TStrings& aHeaders);

    bool Redirect() const { return FRedirect; }
    const String& Accept() const { return FAccept; }
    const String& Location() const { return FLocation; }

private:
    bool FRedirect = false;
    String FAccept;
    String FLocation;
};

class TqzvWSConnectionClient : public TqzvWSConnection_Net {
public:
    // Masks its frames, as clients must.
    TqzvWSConnectionClient();
    ~TqzvWSConnectionClient() override;

    // Attaches the TCP connection made by the client component; Host and
    // Port come from it when not set. Raw TCP is enabled at once. RFC 8441
    // without "h2" chosen by ALPN falls back to the RFC 6455 upgrade; with
    // "h2" it raises TqzvWSException (WebSocket data is not carried over
    // HTTP/2 here, so the client must not offer it). Every other transport
    // sends the upgrade request (an undefined one becomes RFC 6455).
    virtual void DoInitialize(TIdTCPConnection* aConnection);

    // The RFC 6455 opening handshake: the request lines in HeadersResponse,
    // OnHandshake (which may change them), then the lines in one write. A
    // line holding CR, LF or NUL raises TqzvWSException "Invalid character
    // in HTTP request line" before anything is written.
    void SendUpgradeRequest();
    // A new Sec-WebSocket-Key: 16 bytes from the system's strong random
    // source, each 0 to 254, as 24 Base64 characters; kept in Key.
    String NewWebSocketKey();
    // The reply's sub-protocol must be one of those offered in Protocol
    // (compared without regard to case) when either side named one; raises
    // TqzvWSException "Protocol not supported %s." otherwise.
    void CheckProtocol();

    // Run by the read loop while the connection is not enabled: takes what
    // input is buffered into the reply's head (resuming across calls); once
    // the empty line has come, checks the reply and enables the connection
    // (OnEnabled), or hands a redirect to OnRedirect (raising
    // TqzvWSException "Redirect to: <location>" without a handler). A head
    // past the caps above raises TqzvWSException "Error Decoding Header:
    // reply head larger than ...". Bytes after the head stay buffered for
    // the frame reader.
    void DoHandshake() override;

    // Fires OnBeforeDisconnect (once per connection object), then the
    // inherited one-time disconnect.
    void DoDisconnect(const String& aMsg, int32_t aCloseCode) override;

    //--- WebSocket over HTTP/2 ---------------------------------------------------

    // Parses the buffered bytes as one HTTP/2 frame. SETTINGS must carry
    // ENABLE_CONNECT_PROTOCOL (then BuildHTTP2ConnectRequest); HEADERS must
    // carry ":status" 200 (then Protocol is its "sec-websocket-protocol"
    // and the connection is enabled); any other frame raises. Each failure
    // is a TqzvWSException with its resource string.
    virtual void CheckHTTP2Reply();
    // The extended CONNECT request as "name = value" lines in
    // HeadersResponse, then OnHandshake.
    virtual void BuildHTTP2ConnectRequest();
    // Hands the reply's extensions to the Extensions decoder.
    virtual void DecodeNegotiatedExtensions();

    //--- Properties ------------------------------------------------------------------

    const String& Host() const { return FHost; }
    void SetHost(const String& AValue) { FHost = AValue; }
    // The server's port as the client was given it (the peer's port, which
    // the base reports, is the proxy's when there is one).
    int32_t Port() const { return FPort; }
    void SetPort(int32_t AValue) { FPort = AValue; }
    TqzvWSOptionsClient& Options() { return *FOptions; }
    void SetOptions(const TqzvWSOptionsClient& AValue) { FOptions->Assign(AValue); }
    TqzvWSAuthenticationClient_Options& Authentication() { return *FAuthentication; }
    void SetAuthentication(const TqzvWSAuthenticationClient_Options& AValue) { FAuthentication->Assign(AValue); }
    // The Sec-WebSocket-Key last sent.
    const String& Key() const { return FKey; }
    // The parsed reply; null before it has come.
    TqzvWSHandShakeClient* Handshake() const { return FHandshake.get(); }
    // The protocol the TLS handler negotiated by ALPN; empty for any other
    // handler or without a TCP connection.
    String ALPNProtocol() const;

    TNotifyEvent OnEnabled;
    TNotifyEvent OnBeforeDisconnect;
    TqzvWSOnRedirect OnRedirect;

protected:
    String GetURL() override { return FOptions->Parameters(); }
    void DoEnabled();

private:
    // "Host: " value or ":authority": the port only when it is not 80 or 443.
    String HostAndPort() const;
    String OriginOrHost() const;
    // The Authorization lines of the authentication options, in order.
    void AddAuthorizationLines(TStrings& ALines);
    // Takes buffered input into FHead up to the empty line: True once the
    // head is complete (its lines in HeadersRequest).
    bool TakeReplyHead();

    String FHost;
    int32_t FPort = 0;
    TOwned<TqzvWSOptionsClient> FOptions;
    TOwned<TqzvWSAuthenticationClient_Options> FAuthentication;
    std::atomic<bool> FBeforeDisconnect{false};
    String FKey;
    TOwned<TqzvWSHandShakeClient> FHandshake;
    // The reply's head so far: the line being read, and the counts of the
    // lines and bytes taken.
    String FLine;
    int32_t FHeadLines = 0;
    int32_t FHeadBytes = 0;
};

}  // namespace qzv
