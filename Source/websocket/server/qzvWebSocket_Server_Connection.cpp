// The server side of a connection: its life cycle, its URL, and the answer
// to a client's upgrade request (sub-protocol, origin, extensions, the
// reply of each draft).
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// Turns a client's upgrade request into a running connection. DoHandshake leads: it parses the
// head into FHandshake, narrows the configured sub-protocols to one, checks the origin, settles
// the extensions, and collects the reply lines in HeadersResponse, which then leave as one block.
// The helpers read FHandshake, so it is made before they are called. A refused sub-protocol or
// origin throws while nothing has been sent and the connection is not yet enabled.
// DoProtocolFromURL picks the sub-protocol from the path instead, without FHandshake.
void AddLine(TStrings& ALines, const String& AName, const String& AValue) { ALines.Add(AName + ": " + AValue); }

}  // namespace

// Blanks and quotes stay part of the items, since neither splits or groups text here: "a, b" split
// at ',' gives "a" and " b". A caller that accepts such blanks trims the items itself, as
// ChooseProtocol does.
void TqzvWSConnectionServer::SplitStrict(const String& AText, char ASeparator, TStringList& AItems) {
    AItems.SetDelimiter(ASeparator);
    AItems.SetQuoteChar('\0');
    AItems.SetStrictDelimiter(true);
    AItems.SetDelimitedText(AText);
}

//--- Life cycle --------------------------------------------------------------------------

TqzvWSConnectionServer::TqzvWSConnectionServer() { Extensions().SetMode(appServer); }

TqzvWSConnectionServer::~TqzvWSConnectionServer() {
    FAuthentication.reset();
    FHandshake.reset();
}

String TqzvWSConnectionServer::GetURL() {
    if (FURL.empty()) {
        FURL = GetRequestLinePath(HeadersRequest());
        if (FURL.empty()) FURL = GetPostRequestPath(HeadersRequest());
    }
    return FURL;
}

void TqzvWSConnectionServer::SendResponseHTTP(const String& aContent, const String& aContentType) {
    WriteHTTPTextResponse(aContent, aContentType, 0, nullptr);
}

//--- Server hooks --------------------------------------------------------------------------

String TqzvWSConnectionServer::ChooseProtocol() const {
    if (!FHandshake || FHandshake->Protocols.empty()) return String();
    TStringList LServer;
    SplitStrict(Protocol(), ',', LServer);
    TStringList LClient;
    SplitStrict(FHandshake->Protocols, ',', LClient);
    // Lists may put blanks around their commas ("a, b").
    for (int32_t I = 0; I < LClient.Count(); ++I) LClient.SetStrings(I, Trim(LClient.Strings(I)));
    // The client's order decides, not the server's: with "chat,json" configured and "json, chat"
    // requested, "json" is tried first, found at index 1 and returned.
    for (int32_t I = 0; I < LClient.Count(); ++I) {
        const String& LName = LClient.Strings(I);
        if (!LName.empty() && LServer.IndexOf(LName) >= 0) return LName;
    }
    throw TqzvWSException(Format(RSErrorProtocolNotSupported, {LClient.Text()}));
}

void TqzvWSConnectionServer::DoCheckOrigin() {
    const String LOrigin = FHandshake ? FHandshake->Origin() : String();
    // A request without an origin passes; a named one needs a single matching mask.
    if (LOrigin.empty()) return;
    TStringList LMasks;
    SplitStrict(FServerOriginsAllowed, ',', LMasks);
    for (int32_t I = 0; I < LMasks.Count(); ++I)
        if (MatchesMaskText(LOrigin, LMasks.Strings(I))) return;
    throw TqzvWSException(Format(RSOriginNotAllowed, {LOrigin}));
}

void TqzvWSConnectionServer::DoNegotiateExtensions() {
    if (FHandshake) Extensions().DecodeExtensions(FHandshake->Extensions);
}

void TqzvWSConnectionServer::DoProtocolFromURL() {
    TStringList LNames;
    SplitStrict(Protocol(), ',', LNames);
    const String LURL = URL();
    for (int32_t I = 0; I < LNames.Count(); ++I) {
        // The name may stand anywhere in the URL: "chat" becomes the mask "*chat*", which matches
        // "/room/chat/1". The first configured name that matches wins, so the order matters when
        // one name is part of another.
        String LMask(1, '*');
        LMask += LNames.Strings(I);
        LMask += '*';
        if (MatchesMaskText(LURL, LMask)) {
            SetProtocol(LNames.Strings(I));
            return;
        }
    }
    SetProtocol(String());
}

//--- The handshake --------------------------------------------------------------------------

void TqzvWSConnectionServer::AddRFC6455Reply() {
    TStringList& L = HeadersResponse();
    L.Add("HTTP/1.1 101 Switching Protocols");
    AddLine(L, "Upgrade", "websocket");
    AddLine(L, "Connection", "Upgrade");
    // Left out when none was agreed: a client that receives a sub-protocol it did not ask for
    // fails the connection.
    if (!Protocol().empty()) AddLine(L, "Sec-WebSocket-Protocol", Protocol());
    AddLine(L, "Sec-WebSocket-Accept", TqzvWSHandshake::GetWebSocketAcceptKey(FHandshake->Key()));
    AddLine(L, "Server", KqzvWSServerName);
    // Only agreed extensions have a line.
    Extensions().WriteHeader(L);
}

void TqzvWSConnectionServer::AddHixie76Reply() {
    TStringList& L = HeadersResponse();
    L.Add("HTTP/1.1 101 WebSocket Protocol Handshake");
    AddLine(L, "Upgrade", "WebSocket");
    AddLine(L, "Connection", "Upgrade");
    AddLine(L, "Sec-WebSocket-Origin", FHandshake->Origin());
    AddLine(L, "Sec-WebSocket-Location", "ws://" + FHandshake->Host() + FHandshake->Get());
    AddLine(L, "Sec-WebSocket-Protocol", Protocol().empty() ? String("*") : Protocol());
    AddLine(L, "Server", KqzvWSServerName);
}

void TqzvWSConnectionServer::DoHandshake() {
    QZV_ASSERT(!Enabled());
    FHandshake.reset(new TqzvWSHandShakeServer(GetTCPConnection(), HeadersRequest()));
    SetSpecification(FHandshake->Specification());
    // Protocol() changes its meaning here: before, it holds the server's whole list, afterwards
    // the one name chosen. A second run would choose from that name only.
    SetProtocol(ChooseProtocol());
    HeadersResponse().Clear();
    if (!FServerOriginsAllowed.empty()) DoCheckOrigin();
    DoNegotiateExtensions();

    const bool LHixie76 = Specification() == spHixie76;
    if (LHixie76) {
        if (Transport() == trpUndefined) SetTransport(trpHixie76);
        AddHixie76Reply();
    } else {
        if (Transport() == trpUndefined) SetTransport(trpRFC6455);
        AddRFC6455Reply();
    }
    // The handler can still change the lines, as they become bytes only after it returns.
    if (OnHandshake) OnHandshake(this, HeadersResponse());

    // The head (and the draft's challenge answer) leave in one burst; a bad
    // Hixie-76 key fails before anything is written.
    TIdBytes LReply;
    for (int32_t I = 0; I < HeadersResponse().Count(); ++I) {
        const String& LLine = HeadersResponse().Strings(I);
        LReply.insert(LReply.end(), LLine.begin(), LLine.end());
        LReply.insert(LReply.end(), {'\r', '\n'});
    }
    LReply.insert(LReply.end(), {'\r', '\n'});
    if (LHixie76) {
        TIdBytes LAnswer;
        TqzvWSHandshake::GetHixie76Response(FHandshake->Key1(), FHandshake->Key2(), FHandshake->Key3(), LAnswer);
        LReply.insert(LReply.end(), LAnswer.begin(), LAnswer.end());
    }
    WriteLocked([&] { WriteBytes(LReply); }, false);

    // Set before OnUpdate, because the server's handler reports a new connection only if it is
    // enabled.
    SetEnabled(true);
    if (OnUpdate) OnUpdate(this, 1);
    const int32_t LCloseCode = AuthenticationCloseCode();
    // A close code left by authentication does not stop the upgrade: the close comes after it,
    // when the client can receive the code.
    if (LCloseCode != KAuthenticationCloseNone) Close(LCloseCode);
}

}  // namespace qzv
