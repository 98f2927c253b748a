/*
 * Carries out the client half of the WebSocket opening handshake on a TCP connection and decides
 * when the connection becomes enabled. DoInitialize sends the upgrade request, or enables a raw
 * TCP link at once. DoHandshake can be called repeatedly as input arrives: it gathers the reply
 * head across calls, has TqzvWSHandShakeClient parse it and checks the result. FKey ties both
 * halves together, since the server's accept value must be derived from the key sent.
 * HeadersResponse holds the lines this side sends and HeadersRequest those the server replies
 * with.
 */
#include "websocket/client/qzvWSConnectionClient.h"

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/core/qzvIdGlobal.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Bcrypt.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "security_http/tls/qzvTCP_Classes_Net.h"

namespace qzv {

namespace {

// The text after the first ACount characters of a line.
String After(const String& ALine, size_t ACount) { return ALine.size() > ACount ? ALine.substr(ACount) : String(); }

// The explicit length 3 puts the NUL character into the searched set; without it the literal would
// end before the NUL and only CR and LF would be found.
bool BreaksLine(const String& AText) { return AText.find_first_of(String("\r\n\0", 3)) != String::npos; }

[[noreturn]] void RaiseHeadTooLarge(int32_t ALimit, const char* AWhat) {
    throw TqzvWSException(Format(RSErrorDecodingHeaderTooLarge, {ALimit, String(AWhat)}));
}

}  // namespace

//--- TqzvWSHandShakeClient ------------------------------------------------------------

TqzvWSHandShakeClient::TqzvWSHandShakeClient(TIdTCPConnection* /*aConnection*/, const TStrings& aHeaders) {
    FRedirect = false;
    for (int32_t I = 0; I < aHeaders.Count(); ++I) {
        const String& LLine = aHeaders.Strings(I);
        if (MatchesMaskText(LLine, "HTTP/*")) {
            // Nine characters cover the version and its space: "HTTP/1.1 101 Switching Protocols"
            // leaves "101 Switching Protocols", while "302 Found" starts with "30" and counts as a
            // redirect.
            const String LStatus = After(LLine, 9);
            try {
                if (StartsWithText(LStatus, "30"))
                    FRedirect = true;
                else if (!MatchesMaskText(LStatus, "*101*"))
                    throw TqzvWSException(RSErrorDecodingHeaderSwitchingProtocols);
            } catch (const Exception& E) {
                // Raised again as a plain Exception with the status line appended, so a handler
                // for TqzvWSException alone does not catch a refused status.
                throw Exception(E.Message() + " [" + LLine + "]");
            }
        }
        // Once the status line announced a redirect, the upgrade lines no longer matter: only
        // Location is looked for, and FAccept stays empty.
        if (!FRedirect) {
            if (MatchesMaskText(LLine, "Upgrade: *")) {
                if (!MatchesMaskText(LLine, "* websocket")) throw TqzvWSException(RSErrorDecodingHeaderUpgrade);
            } else if (MatchesMaskText(LLine, "Connection: *")) {
                if (!MatchesMaskText(LLine, "*Upgrade*")) throw TqzvWSException(RSErrorDecodingHeaderUpgrade);
            } else if (MatchesMaskText(LLine, "Sec-WebSocket-Accept: *")) {
                FAccept = After(LLine, 22);
            } else if (MatchesMaskText(LLine, "Sec-WebSocket-Protocol: *")) {
                Protocols = After(LLine, 24);
            } else if (MatchesMaskText(LLine, "Sec-WebSocket-Extensions: *")) {
                Extensions = After(LLine, 26);
            }
        } else if (MatchesMaskText(LLine, "Location: *")) {
            FLocation = After(LLine, 10);
            break;
        }
    }
}

//--- TqzvWSConnectionClient: life cycle -------------------------------------------------

TqzvWSConnectionClient::TqzvWSConnectionClient()
    : FOptions(new TqzvWSOptionsClient()), FAuthentication(new TqzvWSAuthenticationClient_Options()) {
    // RFC 6455 requires each frame from a client to be masked.
    SetMasked(true);
    Extensions().SetMode(appClient);
}

TqzvWSConnectionClient::~TqzvWSConnectionClient() = default;

void TqzvWSConnectionClient::DoInitialize(TIdTCPConnection* aConnection) {
    AssignTCPConnection(aConnection);
    if (auto* LClient = dynamic_cast<TIdTCPClientCustom*>(aConnection)) {
        // Values set beforehand win; the TCP client's host and port only fill the gaps. They must
        // be in place before the request is built, because its Host line and the default Origin
        // use them.
        if (FHost.empty()) FHost = LClient->Host();
        if (FPort == 0) FPort = LClient->Port();
    }
    // The component copies its own extension options in; offers and their
    // answers are a client's.
    Extensions().SetMode(appClient);
    switch (Transport()) {
        case trpTCP:
            // Raw TCP has no handshake, so the connection is usable immediately and OnEnabled
            // fires from within this call.
            SetEnabled(true);
            DoEnabled();
            return;
        case trpRFC8441:
            // Nothing carries WebSocket data over HTTP/2 here: a server that
            // chose "h2" would wait for a request that never comes.
            if (ALPNProtocol() == "h2") throw TqzvWSException(RSWebSocketOverHTTP2NotCarried);
            // From here on the connection is an RFC 6455 one, which also makes DoHandshake read
            // the reply as an HTTP/1.1 head instead of HTTP/2 frames.
            SetTransport(trpRFC6455);
            SendUpgradeRequest();
            return;
        default:
            // What goes out is the RFC 6455 upgrade; frames follow its rules.
            if (Transport() == trpUndefined) SetTransport(trpRFC6455);
            SendUpgradeRequest();
            return;
    }
}

void TqzvWSConnectionClient::DoDisconnect(const String& aMsg, int32_t aCloseCode) {
    // The atomic exchange lets only the first call raise OnBeforeDisconnect, even when two threads
    // disconnect at once; the base class's disconnect runs on each call.
    if (!FBeforeDisconnect.exchange(true) && OnBeforeDisconnect) OnBeforeDisconnect(this);
    TqzvWSConnection_Net::DoDisconnect(aMsg, aCloseCode);
}

void TqzvWSConnectionClient::DoEnabled() {
    if (OnEnabled) OnEnabled(this);
}

// Asks whichever TLS handler is in use for the protocol agreed during the TLS handshake. A missing
// connection, a plain one or another handler type gives an empty string, which DoInitialize treats
// as "not h2".
String TqzvWSConnectionClient::ALPNProtocol() const {
    TIdTCPConnection* LConnection = GetTCPConnection();
    TIdIOHandler* LHandler = LConnection ? LConnection->IOHandler() : nullptr;
    if (auto* LOpenSSL = dynamic_cast<TqzvIdSSLIOHandlerSocketOpenSSL*>(LHandler)) return LOpenSSL->GetALPNProtocol();
    if (auto* LSChannel = dynamic_cast<TqzvIdSSLIOHandlerSocketSChannel*>(LHandler))
        return LSChannel->GetALPNProtocol();
    return String();
}

//--- The opening handshake ----------------------------------------------------------------

String TqzvWSConnectionClient::NewWebSocketKey() {
    // Bytes of 255 are drawn again, so that each of 0 to 254 is equally
    // likely.
    uint8_t LPool[32];
    TIdBytes LKey;
    LKey.reserve(16);
    // The 16 bytes are the nonce length RFC 6455 asks for. One draw of 32 normally suffices; a
    // second is needed only when more than 16 of them are 255.
    while (LKey.size() < 16) {
        if (!win::BCRYPT_SUCCESS(
                win::BCryptGenRandom(nullptr, LPool, sizeof(LPool), win::BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw TqzvWSException("The system's random source failed");
        for (const uint8_t B : LPool)
            if (B != 255 && LKey.size() < 16) LKey.push_back(B);
    }
    // Kept in FKey because DoHandshake computes the expected accept value from it; a new key
    // before the reply is checked would make a correct reply fail.
    FKey = EncodeBase64FromHex(UpperCase(BytesToHexText(LKey)));
    return FKey;
}

String TqzvWSConnectionClient::HostAndPort() const {
    // Port 8080 gives "example.com:8080", port 443 just "example.com". The same text serves the
    // Host line and the HTTP/2 :authority.
    if (FPort == 80 || FPort == 443) return FHost;
    return FHost + ":" + IntToStr(FPort);
}

String TqzvWSConnectionClient::OriginOrHost() const {
    return FOptions->Origin.empty() ? FHost : FOptions->Origin;
}

void TqzvWSConnectionClient::AddAuthorizationLines(TStrings& ALines) {
    // This switch overrides the other two: with it off, neither Basic nor Token adds a line.
    if (!FAuthentication->Enabled) return;
    if (FAuthentication->Basic.Enabled)
        ALines.Add("Authorization: Basic " +
                   TIdEncoderMIME::EncodeString(FAuthentication->User + ":" + FAuthentication->Password,
                                                IdTextEncodingOSDefault()));
    if (FAuthentication->Token.Enabled)
        ALines.Add("Authorization: " + FAuthentication->Token.AuthName + " " + FAuthentication->Token.AuthToken);
}

void TqzvWSConnectionClient::SendUpgradeRequest() {
    TStringList& L = HeadersResponse();
    L.Clear();
    L.Add("GET " + FOptions->Parameters() + " HTTP/1.1");
    L.Add("Host: " + HostAndPort());
    L.Add("Upgrade: websocket");
    L.Add("Connection: Upgrade");
    L.Add("Sec-WebSocket-Key: " + NewWebSocketKey());
    L.Add("Origin: " + OriginOrHost());
    if (!Protocol().empty()) L.Add("Sec-WebSocket-Protocol: " + Protocol());
    AddAuthorizationLines(L);
    Extensions().WriteHeader(L);
    L.Add("Sec-WebSocket-Version: 13");
    // Runs after the standard lines are in and before the line check below, so a handler may add
    // or change lines and its changes are checked too.
    if (OnHandshake) OnHandshake(this, L);

    String LHead;
    for (int32_t I = 0; I < L.Count(); ++I) {
        // A value that ends its line would add lines of its own.
        if (BreaksLine(L.Strings(I))) throw TqzvWSException(RSInvalidHTTPRequestLine);
        LHead += L.Strings(I);
        LHead += "\r\n";
    }
    // The empty line ends the head. The head then goes out in a single write inside WriteLocked
    // rather than line by line.
    LHead += "\r\n";
    WriteLocked([&] { WriteBytes(TIdBytes(LHead.begin(), LHead.end())); }, false);
}

// Collects the reply head line by line and returns True once its empty line is read. False means
// more input is needed: FLine, FHeadLines and FHeadBytes keep the progress for the next call.
// Reading stops right behind each line feed, so frames that follow the head stay in the input
// buffer.
bool TqzvWSConnectionClient::TakeReplyHead() {
    for (;;) {
        const int32_t LAvailable = GetAvailableBytes();
        if (LAvailable <= 0) return false;
        TIdIOHandler* LHandler = IOHandler();
        if (!LHandler || !LHandler->InputBuffer()) return false;
        // Only a head not yet begun clears the list; lines gathered by earlier calls must survive.
        if (FHeadLines == 0 && FLine.empty()) HeadersRequest().Clear();
        const int32_t LEnd = LHandler->InputBuffer()->IndexOf(uint8_t('\n'));
        // With "HTTP/1.1 101 OK" and CR LF buffered, LEnd is 16 and 17 bytes are taken; dropping
        // LF and CR below leaves the 15 characters of text.
        int32_t LCount = LEnd < 0 ? LAvailable : LEnd + 1;
        // Checked before reading, so the bytes that would exceed the limit are never copied out of
        // the buffer.
        if (FHeadBytes + LCount > KqzvWSReplyMaxHeadSize) RaiseHeadTooLarge(KqzvWSReplyMaxHeadSize, "bytes");
        TIdBytes LBytes;
        ReadBytes(LBytes, LCount);
        FHeadBytes += LCount;
        FLine.append(LBytes.begin(), LBytes.end());
        if (LEnd < 0) {
            // The line goes on in later input; its line end is not counted.
            if (static_cast<int32_t>(FLine.size()) > KqzvWSReplyMaxLineLength + 1)
                RaiseHeadTooLarge(KqzvWSReplyMaxLineLength, "bytes in a line");
            return false;
        }
        FLine.pop_back();
        if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
        if (static_cast<int32_t>(FLine.size()) > KqzvWSReplyMaxLineLength)
            RaiseHeadTooLarge(KqzvWSReplyMaxLineLength, "bytes in a line");
        if (FLine.empty()) {
            // FLine is already empty here, so resetting both counters lets a later call start a
            // new head.
            FHeadLines = 0;
            FHeadBytes = 0;
            return true;
        }
        if (++FHeadLines > KqzvWSReplyMaxLines) RaiseHeadTooLarge(KqzvWSReplyMaxLines, "lines");
        HeadersRequest().Add(FLine);
        FLine.clear();
    }
}

void TqzvWSConnectionClient::DoHandshake() {
    if (Enabled()) return;
    if (Transport() == trpRFC8441) {
        HeadersRequest().Clear();
        CheckHTTP2Reply();
        return;
    }
    if (!TakeReplyHead()) return;
    FHandshake.reset(new TqzvWSHandShakeClient(GetTCPConnection(), HeadersRequest()));
    // A redirect without a Location falls through to the accept check and fails there, as no
    // accept value was stored. With a handler, the connection is left not enabled.
    if (FHandshake->Redirect() && !FHandshake->Location().empty()) {
        if (!OnRedirect) throw TqzvWSException(RSRedirectTo + FHandshake->Location());
        OnRedirect(this, FHandshake->Location());
        return;
    }
    if (FHandshake->Accept() != TqzvWSHandshake::GetWebSocketAcceptKey(FKey))
        throw TqzvWSException(RSHandshakeErrorInvalidAcceptKey);
    // Must precede SetProtocol: until then Protocol() is the list offered, afterwards it is the
    // server's choice. Protocol and extensions are both settled before SetEnabled, so OnEnabled
    // handlers see the negotiated values.
    CheckProtocol();
    SetProtocol(FHandshake->Protocols);
    DecodeNegotiatedExtensions();
    SetEnabled(true);
    DoEnabled();
}

void TqzvWSConnectionClient::CheckProtocol() {
    const String LReply = FHandshake ? FHandshake->Protocols : String();
    // Offering nothing and getting nothing back is fine. Otherwise the reply must equal one
    // offered item, ignoring case: for "chat,news" the reply "news" passes, while "mail" or an
    // empty reply raises.
    if (Protocol().empty() && LReply.empty()) return;
    TStringList LOffered;
    LOffered.SetDelimiter(',');
    LOffered.SetStrictDelimiter(true);
    LOffered.SetDelimitedText(Protocol());
    for (int32_t I = 0; I < LOffered.Count(); ++I)
        if (SameText(LOffered.Strings(I), LReply)) return;
    throw TqzvWSException(Format(RSProtocolNotSupported, {LReply}));
}

void TqzvWSConnectionClient::DecodeNegotiatedExtensions() {
    Extensions().DecodeExtensions(FHandshake ? FHandshake->Extensions : String());
}

//--- WebSocket over HTTP/2 ------------------------------------------------------------------

void TqzvWSConnectionClient::CheckHTTP2Reply() {
    TIdBytes LBytes;
    int32_t LCount = GetAvailableBytes();
    ReadBytes(LBytes, LCount);
    TOwned<TqzvHTTP2_Frame> LFrame(new TqzvHTTP2_Frame(h2frClientRead));
    bool LSettings = false;
    bool LConnect = false;
    bool LHeaders = false;
    String LStatus;
    String LProtocol;
    // These handlers only record what arrives while ReadBytes parses the input; the decision
    // follows afterwards, and settings take precedence over headers when both came.
    LFrame->OnReadFrameSettings = [&](TObject*, TqzvHTTP2_Frame_Settings* F) {
        LSettings = true;
        LConnect = F->EnableConnectProtocol();
    };
    LFrame->OnReadFrameHeaders = [&](TObject*, TqzvHTTP2_Frame_Headers* F) {
        LHeaders = true;
        LStatus = F->Headers().Values(":status");
        LProtocol = F->Headers().Values("sec-websocket-protocol");
    };
    // The stream of the extended CONNECT, which this side opened.
    LFrame->AddStreamRequest(1, TqzvHTTP2Request());
    LFrame->ReadBytes(LBytes);
    if (LSettings) {
        // RFC 8441 permits an extended CONNECT only after the server's settings have enabled it.
        if (!LConnect) throw TqzvWSException(RSErrorReadingFrameSettings);
        BuildHTTP2ConnectRequest();
    } else if (LHeaders) {
        if (LStatus != "200") throw TqzvWSException(RSErrorReadingFrameHeaders);
        SetProtocol(LProtocol);
        SetEnabled(true);
        DoEnabled();
    } else {
        throw TqzvWSException(RSInvalidFrameType);
    }
}

void TqzvWSConnectionClient::BuildHTTP2ConnectRequest() {
    TStringList& L = HeadersResponse();
    L.Clear();
    L.Add(":method = CONNECT");
    L.Add(":protocol = websocket");
    L.Add(":scheme = https");
    L.Add(":path = " + FOptions->Parameters());
    L.Add(":authority = " + HostAndPort());
    L.Add("origin = " + OriginOrHost());
    if (!Protocol().empty()) L.Add("sec-websocket-protocol = " + Protocol());
    AddAuthorizationLines(L);
    TStringList LOffers;
    Extensions().WriteHeader(LOffers);
    const String LName = "sec-websocket-extensions:";
    for (int32_t I = 0; I < LOffers.Count(); ++I) {
        String LLine = LOffers.Strings(I);
        // Turns the header form into the "name = value" form used here: "Sec-WebSocket-Extensions:
        // x" becomes "sec-websocket-extensions = x". The prefix is matched without regard to case;
        // other lines pass unchanged.
        if (StartsWithText(LLine, LName)) LLine = "sec-websocket-extensions = " + TrimLeft(LLine.substr(LName.size()));
        L.Add(LLine);
    }
    L.Add("sec-webSocket-version = 13");
    if (OnHandshake) OnHandshake(this, L);
}

}  // namespace qzv
