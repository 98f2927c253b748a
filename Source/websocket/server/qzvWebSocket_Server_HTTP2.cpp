// The WebSocket/HTTP server's HTTP/2 requests: the start of HTTP/2 on a
// connection, the request filled from the header list, its authorization,
// and the reply with push links.
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "foundation/text/qzvIdURI.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// The client connection preface; the dispatcher has seen it whole.
constexpr int32_t KHTTP2PrefaceLength = 24;

// The request line the built-in files and the raw command see.
String HTTP2RequestLine(const TStringList& aHeaders) {
    return aHeaders.Values(":method") + " " + aHeaders.Values(":path") + " HTTP/2";
}

// Cuts parameters off before comparing, so "application/x-www-form-urlencoded; charset=utf-8"
// counts as a form. Without a ';', find gives npos and the whole value is compared.
bool IsFormContentType(const String& aContentType) {
    const String LType = Trim(std::string_view(aContentType).substr(0, aContentType.find(';')));
    return SameText(LType, "application/x-www-form-urlencoded");
}

// Drops a response's body: what HEAD and a refused request never carry.
void DropContent(TIdHTTPResponseInfo& aResponse) {
    aResponse.SetContentText(String());
    // The pointer is taken before the response lets go of it; the stream is then freed only if the
    // response was set to free its content, otherwise it stays with whoever supplied it.
    TStream* LStream = aResponse.ContentStream();
    aResponse.SetContentStream(nullptr);
    if (aResponse.FreeContentStream()) TOwned<TStream> LFree(LStream);
}

}  // namespace

//--- Start ---------------------------------------------------------------------------------

void TqzvWSHTTPServer::DoStartHTTP2(TqzvWSConnection* Connection) {
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    if (!C) return;
    C->SetTransport(trpHTTP2);
    C->SetNotifyConnection(HTTP2Options().Events.OnConnect);
    C->SetNotifyDisconnection(HTTP2Options().Events.OnDisconnect);
    // All callbacks are in place before the settings go out and before any buffered bytes are
    // read, because ReadIncomingData at the end may already deliver a request.
    C->SetOnHTTP2Request([this](TqzvWSConnection* aConnection, TStringList& aHeaders, const TIdBytes& aBody,
                                int32_t aStreamRequest, int32_t aStreamPush, TStream* aPostStream) {
        DoHTTP2Request(aConnection, aHeaders, aBody, aStreamRequest, aStreamPush, aPostStream);
    });
    TqzvHTTP2_Frame& R = C->HTTP2FrameRead();
    R.OnReadCreatePostStream = [this, C](TObject*, TStrings& aHeaders, TStream*& aStream) {
        DoHTTP2CreatePostStream(C, aHeaders, aStream);
    };
    R.OnReadDonePostStream = [this, C](TObject*, TStrings& aHeaders, TStream* aStream) {
        DoHTTP2DonePostStream(C, aHeaders, aStream);
    };
    C->SendHTTP2Settings();
    // Frames sent right behind the preface are read at once, not after the
    // next wait for input.
    TIdTCPConnection* LTCP = C->GetTCPConnection();
    TIdIOHandler* LHandler = LTCP ? LTCP->IOHandler() : nullptr;
    if (!LHandler || !LHandler->InputBuffer() || LHandler->InputBuffer()->Size() <= KHTTP2PrefaceLength) return;
    // The preface has to go first, or it would be parsed as a frame. With 33 bytes buffered, 24
    // are dropped and the 9 that follow are read now.
    LHandler->InputBuffer()->Remove(KHTTP2PrefaceLength);
    C->ReadIncomingData(false);
}

//--- Requests --------------------------------------------------------------------------------

void TqzvWSHTTPServer::DoHTTP2Request(TqzvWSConnection* Connection, TStringList& aHeaders, const TIdBytes& aBody,
                                      int32_t aStreamIdentifierRequest, int32_t aStreamIdentifierPush,
                                      TStream* aPostStream) {
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    if (!C || IsDestroying()) return;
    // A pushed response has its own stream: request 1 with push 2 gives 2, and a push of 0 gives
    // 1. Built-in files and the XHR and protocol pages answer on this stream, while DoHTTP2Reply
    // gets both identifiers.
    const int32_t LStream = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
    if (DoBuiltInFiles(C, HTTP2RequestLine(aHeaders), LStream, false)) return;

    TOwned<TIdHTTPRequestInfo> LRequest(new TIdHTTPRequestInfo(HTTPServer()));
    // The response is built on the request, so it is declared after it and destroyed before it.
    // LDetach, declared later still, runs ahead of both on every way out, exceptions included.
    TOwned<TIdHTTPResponseInfo> LResponse(new TIdHTTPResponseInfo(HTTPServer(), nullptr, LRequest.get()));
    TIdHTTPRequestInfo* R = LRequest.get();
    TIdHTTPResponseInfo* W = LResponse.get();
    // The reader owns its post stream; the request never frees it.
    TScopeExit LDetach([R, aPostStream] {
        if (aPostStream && R->PostStream() == aPostStream) R->SetPostStream(nullptr);
    });
    auto Reply = [&] { DoHTTP2Reply(C, R, W, aStreamIdentifierRequest, aStreamIdentifierPush); };

    // Must come before the steps below, which work from the filled request: forwarding,
    // authorization, session, document root and the command handlers.
    DoHTTP2FillRequestInfo(C, aHeaders, aBody, R);
    // The steps run in a fixed order and the first that answers ends the request. Forwarding comes
    // ahead of authorization, so a forwarded request does not reach the credential check below.
    if (DoForwardHTTP(C, R, W)) {
        Reply();
        return;
    }
    // Besides true and false this may throw EIdHTTPUnsupportedAuthorisationScheme, which leaves
    // this method without a reply being sent from here.
    if (!DoHTTP2Authorization(C, aHeaders, R, W)) {
        // Refused credentials left their realm; a request that a handler
        // answered left none.
        if (!W->AuthRealm().empty()) Reply();
        return;
    }
    bool LContinue = true;
    HTTPServer()->LookUpRequestSession(C->Context(), R, LContinue, W);
    // As on HTTP/1, a request that the session step stops still gets the
    // response it made.
    if (!LContinue) {
        Reply();
        return;
    }
    if (DoDocumentRoot(R, W)) {
        Reply();
        return;
    }

    TIdHTTPCommandEvent LHandler;
    switch (R->CommandType()) {
        case hcHEAD:
        case hcGET:
        case hcPOST:
            if (R->CommandType() == hcPOST) {
                if (aPostStream) {
                    // LBytes takes over the memory stream DoHTTP2FillRequestInfo may have made
                    // from the body and frees it at the end of this block; the reader's stream
                    // stands in for it from here on.
                    TOwned<TStream> LBytes(R->PostStream());
                    R->SetPostStream(aPostStream);
                }
                // These pages write their own answer on LStream, so Reply is skipped; calling it
                // too would answer the stream twice.
                if (DoHTTP2XHROrProtocolPage(C, aHeaders, R, LStream)) return;
            }
            // HEAD, GET and POST share OnCommandGet; other commands, such as PUT, go to
            // OnCommandOther. The handler tells them apart by the request's command type.
            LHandler = OnCommandGet;
            break;
        default: LHandler = OnCommandOther; break;
    }
    if (!LHandler) {
        // Left open, the stream would hold the client until it gave up.
        W->SetResponseNo(404);
        Reply();
        return;
    }
    try {
        LHandler(C->Context(), R, W);
    } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
        // Passed on to the caller and not turned into a 500. This clause has to stand before the
        // general one, which would otherwise catch it.
        throw;
    } catch (const Exception&) {
        // As the HTTP/1 core does: the page says what happened, never the
        // message, and the connection's other streams go on.
        DropContent(*W);
        W->SetResponseNo(500);
    }
    Reply();
}

void TqzvWSHTTPServer::DoHTTP2FillRequestInfo(TqzvWSConnection* Connection, TStringList& aHeaders,
                                              const TIdBytes& aBody, TIdHTTPRequestInfo* ARequestInfo) {
    TIdHTTPRequestInfo* R = ARequestInfo;
    if (auto* C = dynamic_cast<TqzvWSConnection_Base_Net*>(Connection)) {
        // The connection keeps the headers of the latest request only; each new request replaces
        // them.
        C->HeadersRequest().Clear();
        C->HeadersRequest().AddStrings(aHeaders);
    }
    if (!aBody.empty()) {
        auto* LBody = new TMemoryStream();
        // The request owns this stream, unlike the reader's post stream. It is rewound after
        // writing so that a handler reads from the first byte. An empty body leaves no stream at
        // all.
        R->SetPostStream(LBody);
        LBody->WriteBuffer(aBody.data(), static_cast<int64_t>(aBody.size()));
        LBody->SetPosition(0);
    }

    const String LRequestLine = HTTP2RequestLine(aHeaders);
    R->SetVersion("HTTP/2", 2, 0);
    // The header list in the request's own form, so that names are found
    // as on HTTP/1.
    R->RawHeaders().Clear();
    R->RawHeaders().AddStrings(aHeaders);
    R->ParseRawHeaders();
    if (Connection) R->SetRemoteIP(Connection->IP());
    R->SetRawHTTPCommand(LRequestLine);

    const String LPath = aHeaders.Values(":path");
    const size_t LQuery = LPath.find('?');
    // Splits before decoding, so an encoded '?' stays in the document name. For
    // "/a/b%20c.html?x=1" the URI is "/a/b%20c.html", the query "x=1" and the document "/a/b
    // c.html". Without a '?', substr up to npos keeps the whole path.
    R->SetURI(LPath.substr(0, LQuery));
    R->SetQueryParams(LQuery == String::npos ? String() : LPath.substr(LQuery + 1));
    TIdURI LURI(R->URI());
    R->SetDocument(TIdURI::URLDecode(LURI.Path()) + TIdURI::URLDecode(LURI.Document()));
    R->SetHost(aHeaders.Values(":authority"));
    R->SetCommand(aHeaders.Values(":method"));

    // Relies on ParseRawHeaders having run, since the content type comes from the header list.
    const bool LFormPost = !aBody.empty() && IsFormContentType(R->ContentType());
    if (LFormPost) R->SetFormParams(IdTextEncoding8Bit()->GetString(aBody));
    // Joins form and query without a stray '&': form "a=1" and query "b=2" give "a=1&b=2", and if
    // one is empty the other stands alone.
    if (R->QueryParams().empty())
        R->SetUnparsedParams(R->FormParams());
    else if (R->FormParams().empty())
        R->SetUnparsedParams(R->QueryParams());
    else
        R->SetUnparsedParams(R->FormParams() + "&" + R->QueryParams());
    // A form post decodes both sets of parameters; any other body, such as JSON, leaves just the
    // query to decode.
    R->DecodeParamString(LFormPost ? R->UnparsedParams() : R->QueryParams());

    // HTTP/2 may split the cookies over several fields.
    TStringList LCookies;
    R->RawHeaders().Extract("cookie", &LCookies);
    if (LCookies.Count() > 0) R->Cookies()->AddClientCookies(LCookies);
}

// The first scheme that is enabled and assigned decides alone, in the order OAuth2, OAuth2
// provider, JWT, then Basic. True lets the request go on, false ends it, and a missing or bad
// token throws.
bool TqzvWSHTTPServer::DoHTTP2Authorization(TqzvWSConnection* Connection, TStringList& aHeaders,
                                            TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) {
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    TqzvWSAuthenticationServer_Options& A = Authentication();
    if (A.Enabled && A.OAuth.OAuth2) {
        if (A.OAuth.OAuth2->DoProcessHTTP(Connection, aHeaders)) return false;
        if (!A.OAuth.OAuth2->IsOAuth2TokenValid(Connection, aHeaders)) throw EIdHTTPUnsupportedAuthorisationScheme();
        return true;
    }
    if (A.Enabled && A.OAuth.OAuth2Provider) {
        IqzvWSOAuth2ProviderValidator* P = A.OAuth.OAuth2Provider;
        if (P->DoProcessHTTP(Connection, aHeaders)) return false;
        // The token is checked for private endpoints only; other paths pass without the validator
        // looking at one. The path handed over still includes its query.
        if (P->IsPrivateEndpoint(aHeaders.Values(":path")) && !P->IsOAuth2TokenValid(Connection, aHeaders))
            throw EIdHTTPUnsupportedAuthorisationScheme();
        return true;
    }
    if (A.Enabled && A.JWT.JWT) {
        if (!A.JWT.JWT->IsJWTTokenValid(Connection, aHeaders)) throw EIdHTTPUnsupportedAuthorisationScheme();
        return true;
    }
    // The call stands left of the && so that credentials are parsed even with authentication off;
    // a failed parse matters only when it is on.
    if (!HTTPServer()->ParseRequestAuthorization(C ? C->Context() : nullptr, ARequestInfo) && A.Enabled)
        throw EIdHTTPUnsupportedAuthorisationScheme();
    if (!A.Enabled || !A.Basic.Enabled) return true;
    if (DoBasicAuthentication(Connection, ARequestInfo, AResponseInfo)) return true;
    // Pre-flight requests carry no credentials.
    if (ARequestInfo->CommandType() == hcOPTION) {
        // DoHTTP2Reply turns any non-empty realm into a 401, so a realm left by the failed check
        // would spoil the answer to a request that is let through.
        AResponseInfo->SetAuthRealm(String());
        return true;
    }
    // The reply makes a 401 of the realm the check set.
    if (AResponseInfo->AuthRealm().empty()) AResponseInfo->SetAuthRealm(KqzvWSServerSoftware);
    // "Name: value" lines, as they stand.
    for (int32_t I = 0; I < A.Basic.CustomHeaders.Count(); ++I)
        AResponseInfo->CustomHeaders().Add(A.Basic.CustomHeaders.Strings(I));
    return false;
}

void TqzvWSHTTPServer::DoHTTP2Reply(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                    TIdHTTPResponseInfo* AResponseInfo, int32_t aStreamIdentifierRequest,
                                    int32_t aStreamIdentifierPush) {
    auto* C = dynamic_cast<TqzvWSConnection_Base_HTTP2*>(Connection);
    if (!C || !AResponseInfo) return;
    TIdHTTPResponseInfo& W = *AResponseInfo;
    // A realm overrides whatever response number was set, also when a handler set it. The default
    // page is used only if no text or stream was supplied.
    if (!W.AuthRealm().empty()) {
        W.SetResponseNo(401);
        if (W.ContentText().empty() && !W.ContentStream()) {
            W.SetContentType("text/html; charset=utf-8");
            W.SetContentText(W.DefaultPage());
        }
    }
    // Comes after the 401 page is made, so that HEAD loses that body too, and before the content
    // type is chosen, so that an empty response is not given one.
    if (ARequestInfo && ARequestInfo->CommandType() == hcHEAD) DropContent(W);
    if (W.ContentType().empty() && (!W.ContentText().empty() || W.ContentStream()))
        W.SetContentType("text/html; charset=" + (W.CharSet().empty() ? String("ISO-8859-1") : W.CharSet()));
    if (W.Date() <= 0) W.SetDate(Now());
    // The HTTP/2 reply names the server itself.
    W.SetServerSoftware(String());
    // Turns the fields set above into header lines, so a field changed after this point would not
    // show up in them.
    static_cast<TIdEntityHeaderInfo&>(W).BuildRawHeaders();
    TStringList LLinks;
    // Links are looked up only for GET with push enabled. LLinks lives on this stack frame, so the
    // pointer passed below is good only until this method returns.
    const bool LPush = HTTP2Options().Settings.EnablePush && ARequestInfo && ARequestInfo->CommandType() == hcGET &&
                       HTTP2PushLinks(ARequestInfo->Document(), LLinks);
    C->WriteHTTP2Response(ARequestInfo, AResponseInfo, aStreamIdentifierPush, aStreamIdentifierRequest,
                          LPush ? &LLinks : nullptr);
}

//--- HTTP/2 helpers ----------------------------------------------------------------------------

bool TqzvWSHTTPServer::DoHTTP2XHROrProtocolPage(TqzvWSConnection* Connection, TStringList& aHeaders,
                                                TIdHTTPRequestInfo* ARequestInfo, int32_t aStreamIdentifier) {
    // Matches the marker anywhere in the path, so "/app/qzv/xhr/12" is taken as well. The post
    // stream handed on is null when the POST had no body.
    const String LPath = aHeaders.Values(":path");
    if (LPath.find("/qzv/xhr/") != String::npos) {
        DoXHRPost(Connection, ARequestInfo->PostStream(), aStreamIdentifier);
        return true;
    }
    if (LPath.find("/qzv/protocol/") != String::npos) {
        DoProtocolPage(Connection, ARequestInfo->PostStream(), aStreamIdentifier);
        return true;
    }
    return false;
}

bool TqzvWSHTTPServer::HTTP2PushLinks(const String& aDocument, TStringList& aLinks) {
    TStringList* L = PushPromiseList().GetPushPromiseLinks(aDocument);
    if (!L) return false;
    // The caller gets a copy and the list itself stays untouched. A document with an empty list
    // counts as having no links.
    aLinks.Assign(*L);
    return aLinks.Count() > 0;
}

}  // namespace qzv
