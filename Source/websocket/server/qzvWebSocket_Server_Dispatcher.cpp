// The WebSocket/HTTP server's dispatcher: what kind of client a new
// connection is, the authentication chain of upgrades, the session-id store
// and the small one-shot handlers.
//
// A connection that is not enabled is dispatched afresh on every pass of
// its thread; the first pass that finds data reads the head and decides.
// The head is looked at in place: only the branches that take it over
// consume it from the input buffer.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/core/qzvIdException.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/components/qzvWSProtocol.h"
#include "websocket/server/qzvWebSocket_HTTPResponse.h"
#include "websocket/server/qzvWebSocket_Protocol_Base_Server.h"
#include "websocket/server/qzvWebSocket_Resources.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

inline constexpr const char* RSAuthenticationDenied = "Authentication Denied";
inline constexpr const char* RSErrorStartingSSL = "Error starting SSL connection.";

constexpr const char* KFlashPolicyRequest = "<policy-file-request/>";
constexpr const char* KXHRPath = "/qzv/xhr/";
constexpr const char* KProtocolPath = "/qzv/protocol/";
// Where the session id stands in /qzv/auth/session/<id>, counting the empty
// item before the first "/".
constexpr int32_t KSessionIDItem = 4;
// Rounds of ReadTimeOut an OAuth2 endpoint's body may take to arrive.
constexpr int32_t KBodyWaitRounds = 1000;
// The block in which an HTTP/2 body stream is copied.
constexpr int64_t KBodyCopyBlock = 1024 * 1024;

TqzvWSConnectionServer* ConnectionOf(TIdContext* AContext) {
    return AContext ? dynamic_cast<TqzvWSConnectionServer*>(AContext->Data()) : nullptr;
}

TIdContext* ContextAt(TList& AList, int32_t AIndex) {
    return static_cast<TIdContext*>(static_cast<TObject*>(AList.Items(AIndex)));
}

TIdIOHandler* HandlerOf(TIdContext* AContext) {
    TIdTCPConnection* T = AContext ? AContext->Connection() : nullptr;
    return T ? T->IOHandler() : nullptr;
}

// Under the connection's lock, by which other threads ask whether it is
// open (that asks the input buffer too).
void ClearInput(TqzvWSConnectionServer* C, TIdIOHandler* H) {
    if (!H || !H->InputBuffer()) return;
    if (!C) {
        H->InputBuffer()->Clear();
        return;
    }
    TqzvWSConnectionLock L(*C);
    H->InputBuffer()->Clear();
}

bool StartsWithBytes(const TIdBuffer& B, const char* AText, size_t ALength) {
    return static_cast<size_t>(B.Size()) >= ALength && std::memcmp(B.Data(), AText, ALength) == 0;
}

// What arrived holds a whole request head, so waiting for more would only
// delay the answer: the blank line of an HTTP head, the whole HTTP/2
// preface, or the Flash policy request with its NUL.
bool HeadComplete(const TIdBuffer& B) {
    const size_t LSize = static_cast<size_t>(B.Size());
    if (LSize == 0) return false;
    const size_t LPreface = std::strlen(HTTP2ClientPreface);
    if (std::memcmp(B.Data(), HTTP2ClientPreface, std::min(LSize, LPreface)) == 0) return LSize >= LPreface;
    const size_t LFlash = std::strlen(KFlashPolicyRequest);
    if (StartsWithBytes(B, KFlashPolicyRequest, LFlash)) return LSize > LFlash;
    const std::string_view LText(reinterpret_cast<const char*>(B.Data()), LSize);
    return LText.find("\r\n\r\n") != std::string_view::npos || LText.find("\n\n") != std::string_view::npos;
}

// One read into the input buffer within ATimeOut; a peer that closed its
// side ends the reading, not the request it sent.
bool ReadMore(TIdIOHandler& H, int32_t ATimeOut) {
    try {
        return H.CheckForDataOnSource(ATimeOut);
    } catch (const EIdConnClosedGracefully&) {
        return false;
    }
}

// The request head as it arrived: more is awaited while it keeps coming
// within ReadTimeOut, the head is not whole yet, and the buffer holds at
// most AMax bytes. The lines are taken from the first AMax bytes only.
void ReadRequestHead(TqzvWSConnectionServer& C, TIdIOHandler& H, int32_t ATimeOut, int64_t AMax) {
    TIdBuffer& B = *H.InputBuffer();
    while (!HeadComplete(B) && B.Size() <= AMax && ReadMore(H, ATimeOut)) {
    }
    size_t LTake = static_cast<size_t>(std::min<int64_t>(B.Size(), std::max<int64_t>(AMax, 0)));
    // The text of the head ends at a NUL, as the Flash policy request does.
    if (const void* LNul = std::memchr(B.Data(), 0, LTake))
        LTake = static_cast<size_t>(static_cast<const uint8_t*>(LNul) - B.Data());
    C.HeadersRequest().Clear();
    C.HeadersRequest().SetText(String(reinterpret_cast<const char*>(B.Data()), LTake));
}

// Consumes the head from the input buffer, up to and with its blank line,
// and puts its lines in HeadersRequest; a body stays buffered. A head that
// runs past AMax bytes, or whose end does not come in time, ends where it
// stands.
void ReReadHeadLines(TqzvWSConnectionServer& C, TIdIOHandler& H, int32_t ATimeOut, int64_t AMax) {
    TIdHeaderList& L = C.HeadersRequest();
    L.Clear();
    TIdBuffer& B = *H.InputBuffer();
    for (;;) {
        const std::string_view LText(reinterpret_cast<const char*>(B.Data()), static_cast<size_t>(B.Size()));
        const size_t LEnd = LText.find('\n');
        if (LEnd == std::string_view::npos) {
            if (B.Size() <= AMax && ReadMore(H, ATimeOut)) continue;
            if (!LText.empty()) L.Add(String(LText));
            B.Remove(B.Size());
            return;
        }
        String LLine(LText.substr(0, LEnd));
        if (!LLine.empty() && LLine.back() == '\r') LLine.pop_back();
        B.Remove(static_cast<int32_t>(LEnd + 1));
        if (LLine.empty()) return;
        // Dot transparency, as the line reader of the network library.
        if (LLine.size() > 1 && LLine[0] == '.' && LLine[1] == '.') LLine.erase(0, 1);
        L.Add(LLine);
    }
}

// The value of the request's Authorization header, in the HTTP/1 or the
// HTTP/2 form; "" without one.
String AuthorizationValue(const TStrings& AHeaders) {
    for (int32_t I = 0; I < AHeaders.Count(); ++I) {
        const String& LLine = AHeaders.Strings(I);
        if (StartsWithText(LLine, "Authorization:") || StartsWithText(LLine, "authorization="))
            return Trim(LLine.substr(std::strlen("Authorization:")));
    }
    return String();
}

// Placeholders of the built-in scripts, replaced without regard to case.
String FillPlaceholders(const String& AText, TqzvWSConnectionServer& C) {
    String LHost = C.LocalIP();
    if (C.IPVersion() == ipV6) LHost = "[" + LHost + "]";
    String LText = StringReplace(AText, "{%host%}", LHost, TReplaceFlags{rfReplaceAll, rfIgnoreCase});
    LText = StringReplace(LText, "{%port%}", std::to_string(C.LocalPort()), TReplaceFlags{rfReplaceAll, rfIgnoreCase});
    return StringReplace(LText, "{%ssl%}", C.ServerSSL() ? "s" : "", TReplaceFlags{rfReplaceAll, rfIgnoreCase});
}

// The body of a one-shot POST: on HTTP/2 the given stream, on HTTP/1 the
// Content-Length bytes that follow the head (none without a length).
String ReadPostBody(TqzvWSConnectionServer& C, TStream* aBody, int32_t aStreamIdentifier) {
    if (aBody) {
        TMemoryStream LCopy;
        aBody->SetPosition(0);
        for (int64_t LLeft = aBody->Size(); LLeft > 0;) {
            const int64_t LBlock = std::min(LLeft, KBodyCopyBlock);
            LCopy.CopyFrom(*aBody, LBlock);
            LLeft -= LBlock;
        }
        return StreamToText(LCopy);
    }
    if (aStreamIdentifier > 0) return String();
    const int64_t LLength = GetContentLengthHeader(C.HeadersRequest());
    TIdTCPConnection* T = C.GetTCPConnection();
    if (LLength <= 0 || !T || !T->IOHandler()) return String();
    TIdBytes LBytes;
    T->IOHandler()->ReadBytes(LBytes, static_cast<int32_t>(LLength), false);
    return String(LBytes.begin(), LBytes.end());
}

}  // namespace

//--- The execute step ------------------------------------------------------------------------

void TqzvWSHTTPServer::DispatchHTTPRequest(TIdContext* AContext) {
    if (IsDestroying()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
    }
    TIdIOHandler* H = HandlerOf(AContext);
    TqzvWSConnectionServer* C;
    {
        LockList();
        C = ConnectionOf(AContext);
        // A connection kept for its next request is busy from here on.
        if (C) C->SetHTTPKeptSince(0);
        UnLockList();
    }
    if (!C || !H || C->Disconnected()) {
        ClearInput(C, H);
        DropTCPConnection(AContext);
        return;
    }
    try {
        const int32_t LTimeOut = Options().ReadTimeOut();
        // On the engine a connection that is not enabled has no writer but
        // its own pass: it reads without the connection's lock, as the HTTP
        // core does, since the engine reports its end under its own lock of
        // the connections, which it holds while one is freed.
        const bool LData = !C->Enabled() && OnEngine(AContext) ? ReadMore(*H, 0) || !H->InputBufferIsEmpty()
                                                               : C->WaitForInput(LTimeOut);
        const TqzvWSQueueOptions& Q = QueueOptions();
        if (Q.Text.Level != qmNone || Q.Binary.Level != qmNone || Q.Ping.Level != qmNone) FlushConnectionQueues(C);

        if (!LData || H->InputBufferIsEmpty()) {
            if (C->PeerClosed()) {
                if (C->Enabled())
                    C->DropConnection();
                else
                    DiscardConnection(AContext);
                return;
            }
            if (C->Enabled()) return;
            if (FReadEmptySource <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            C->SetReadCount(C->ReadCount() + 1);
            if (C->ReadCount() >= FReadEmptySource) DiscardConnection(AContext);
            return;
        }
        C->SetReadCount(0);

        if (!C->Enabled() && SSL() && H->InputBuffer()->Size() == 1) {
            // A client may split its first record after one byte; the rest
            // gets ReadTimeOut per pass to come.
            C->SetReadStartSSLCount(C->ReadStartSSLCount() + 1);
            if (C->ReadStartSSLCount() <= FReadStartSSL) {
                ReadMore(*H, LTimeOut);
                return;
            }
            C->HeadersRequest().Clear();
            ClearInput(C, H);
            throw TqzvWSException(RSErrorStartingSSL);
        }
        if (C->Enabled()) {
            C->ReadIncomingData(true);
            return;
        }
        DispatchNewConnection(AContext, *C, *H);
    } catch (const EIdSilentException&) {
        throw;
    } catch (Exception& E) {
        DoError(C, E.Message());
        DropTCPConnection(AContext);
    }
}

void TqzvWSHTTPServer::DispatchNewConnection(TIdContext* AContext, TqzvWSConnectionServer& C, TIdIOHandler& H) {
    const int32_t LTimeOut = Options().ReadTimeOut();
    const int64_t LMax = MaxReadBufferSize();
    ReadRequestHead(C, H, LTimeOut, LMax);
    // Kept after a keep-alive response, the connection waits for the rest
    // of its next head, as the blocking core would.
    if (C.Transport() == trpHTTP && !HeadComplete(*H.InputBuffer()) && H.InputBuffer()->Size() <= LMax) {
        KeepForNextRequest(C);
        return;
    }
    TIdHeaderList& LHead = C.HeadersRequest();
    TqzvWSAuthenticationServer_Options& A = Authentication();
    auto ReRead = [&] { ReReadHeadLines(C, H, LTimeOut, LMax); };

    // 1. WebSocket upgrade.
    if (IsWebSocketUpgradeRequest(LHead)) {
        if (WatchDog().Enabled && WatchDog().Monitor.Enabled) {
            const String LTag = WatchDogMonitorSecret();
            if (!LTag.empty() && RequestLineMatchesPath(LHead, LTag)) C.SetIsInternal(true);
        }
        if (AuthenticationRefused(C)) {
            C.HeadersRequest().Clear();
            ClearInput(&C, &H);
            throw TqzvWSException(RSAuthenticationDenied);
        }
        ReRead();
        C.ReadIncomingData(true);
        return;
    }
    // 2. Session request.
    if (A.Enabled && A.Session.Enabled && IsRequestAuthSessionPath(LHead) &&
        StartsWithText(LHead.Strings(0), "GET /qzv/req/auth/session/")) {
        const String LPath = GetRequestLinePath(LHead);
        C.DoAuthenticateSession(LPath);
        ReRead();
        DiscardConnection(AContext);
        return;
    }
    // 3. XHR post.
    if (IsXHRRequest(LHead)) {
        C.SetTransport(trpHTTP);
        ReRead();
        DoXHRPost(&C, nullptr, 0);
        DiscardConnection(AContext);
        return;
    }
    // 4. Protocol page.
    if (IsProtocolPostRequest(LHead)) {
        C.SetTransport(trpHTTP);
        ReRead();
        DoProtocolPage(&C, nullptr, 0);
        DiscardConnection(AContext);
        return;
    }
    // 5. OAuth2 endpoints, on TLS only.
    if (SSL() && A.Enabled && IsHTTP1Request(LHead)) {
        if (IqzvWSOAuth2Validator* V = A.OAuth.OAuth2) {
            bool LComplete = GetRequestPath(LHead) == V->TokenEndpointURL();
            if (!LComplete) {
                const int32_t LBlank = LHead.IndexOf(String());
                int64_t LLength = -1;
                try {
                    LLength = GetContentLengthHeader(LHead);
                } catch (const EConvertError&) {
                }
                LComplete = LBlank < 0 || LBlank < LHead.Count() - 1 || LLength <= 0;
                if (!LComplete) {
                    ReRead();
                    TIdBuffer& B = *H.InputBuffer();
                    for (int32_t I = 0; I < KBodyWaitRounds && B.Size() < LLength && B.Size() <= LMax; ++I)
                        if (!ReadMore(H, LTimeOut) && C.PeerClosed()) break;
                    if (B.Size() > 0) {
                        LComplete = true;
                        LHead.Add(String());
                        TStringList LBody;
                        LBody.SetText(String(reinterpret_cast<const char*>(B.Data()), static_cast<size_t>(B.Size())));
                        LHead.AddStrings(LBody);
                    }
                }
            }
            if (LComplete && V->DoProcessHTTP(&C, LHead)) {
                DiscardConnection(AContext);
                return;
            }
        }
        if (IqzvWSOAuth2ProviderValidator* P = A.OAuth.OAuth2Provider) {
            if (P->DoProcessHTTP(&C, LHead)) {
                DiscardConnection(AContext);
                return;
            }
        }
    }
    // 6. HTTP/2 by its preface.
    if (HTTP2Options().Enabled && IsHTTP2Preface(LHead.Text())) {
        DoStartHTTP2(&C);
        ClearInput(&C, HandlerOf(AContext));
        return;
    }
    // 7. Built-in files.
    if (LHead.Count() > 0 && !GetGETRequestLine(LHead).empty() && DoBuiltInFiles(&C, LHead.Strings(0), 0, false)) {
        DiscardConnection(AContext);
        return;
    }
    // 8. Flash policy.
    if (IsFlashPolicyRequest(LHead)) {
        C.SetTransport(trpFlash);
        C.HeadersRequest().Clear();
        ClearInput(&C, &H);
        if (!FallBack().Flash.Enabled) {
            DiscardConnection(AContext);
            return;
        }
        const TqzvWSFallBack_Flash& F = FallBack().Flash;
        String LPolicy = "<cross-domain-policy><allow-access-from domain=\"" + F.Domain + "\" to-ports=\"" + F.Ports +
                         "\" /></cross-domain-policy>";
        LPolicy += '\0';
        LPolicy += "\r\n";
        const TIdBytes LBytes(LPolicy.begin(), LPolicy.end());
        TqzvWSConnectionLock L(C);
        H.Write(LBytes);
        return;
    }
    // 9. Server-sent events.
    if (IsEventStreamRequest(LHead)) {
        C.SetTransport(trpSSE);
        ReRead();
        if (!FallBack().ServerSentEvents.Enabled) {
            DiscardConnection(AContext);
            return;
        }
        if (AuthenticationRefused(C)) {
            C.HeadersRequest().Clear();
            ClearInput(&C, &H);
            throw TqzvWSException(RSAuthenticationDenied);
        }
        StartServerSentEvents(C);
        return;
    }
    // 10. Plain HTTP through the core.
    if (IsHTTP1Request(LHead)) {
        C.SetTransport(trpHTTP);
        if (DoExecuteHTTP(AContext)) {
            KeepForNextRequest(C);
            return;
        }
        DiscardConnection(AContext);
        return;
    }
    // 11. Anything else: raw TCP when the application takes it.
    if (DoUnknownProtocol(&C)) {
        if (C.Transport() == trpUndefined) C.SetTransport(trpTCP);
        C.EnableWithoutHandshake();
        if (C.OnUpdate) C.OnUpdate(&C, 1);
        C.ReadIncomingData(false);
        return;
    }
    DiscardConnection(AContext);
}

void TqzvWSHTTPServer::StartServerSentEvents(TqzvWSConnectionServer& C) {
    C.DoProtocolFromURL();
    C.EnableWithoutHandshake();
    DoNotifyConnect(&C);
    C.WriteSSEEvent("retry: " + std::to_string(int64_t(FallBack().ServerSentEvents.Retry) * 1000));
    const String LGuid = C.Guid();
    C.WriteSSEEvent(LGuid);
    C.WriteSSEEvent(LGuid);
    const int32_t LCloseCode = C.AuthenticationCloseCode();
    if (LCloseCode != KAuthenticationCloseNone) C.Close(LCloseCode);
}

void TqzvWSHTTPServer::DiscardConnection(TIdContext* AContext) {
    TqzvWSConnectionServer* C;
    {
        LockList();
        C = ConnectionOf(AContext);
        UnLockList();
    }
    // Only this thread frees the connection object.
    ClearInput(C, HandlerOf(AContext));
    if (C) {
        LockList();
        AContext->SetData(nullptr);
        UnLockList();
    }
    DropTCPConnection(AContext);
    if (!C) return;
    {
        TqzvWSConnectionLock L(*C);
        C->AssignTCPConnection(nullptr);
    }
    ReleaseConnection(C);
}

//--- Authentication ------------------------------------------------------------------------------

bool TqzvWSHTTPServer::AuthenticationRefused(TqzvWSConnectionServer& C) {
    if (!Authentication().Enabled || C.IsInternal()) return false;
    RunAuthenticationChain(C);
    return !C.Authentication().Authenticated && !Authentication().AllowNonAuth &&
           C.AuthenticationCloseCode() == KAuthenticationCloseNone;
}

void TqzvWSHTTPServer::RunAuthenticationChain(TqzvWSConnectionServer& C) {
    TqzvWSAuthenticationServer_Options& A = Authentication();
    TqzvWSConnectionAuthentication& R = C.Authentication();
    TIdHeaderList& LHead = C.HeadersRequest();
    if (IqzvWSOAuth2Validator* V = A.OAuth.OAuth2) {
        R.AuthType = authOAuth2;
        R.Authenticated = V->IsOAuth2TokenValid(&C, LHead) || !V->IsOAuth2Unauthorized(&C);
        return;
    }
    if (IqzvWSOAuth2ProviderValidator* P = A.OAuth.OAuth2Provider) {
        if (P->IsOAuth2TokenValid(&C, LHead)) {
            R.AuthType = authOAuth2Provider;
            R.Authenticated = true;
            return;
        }
    }
    if (IqzvWSJWTValidator* J = A.JWT.JWT) {
        R.AuthType = authJWT;
        R.Authenticated = J->IsJWTTokenValid(&C, LHead) || !J->IsJWTUnauthorized(&C);
        return;
    }
    if (A.Basic.Enabled && HasBasicAuthorization(LHead)) {
        R.Authenticated = C.DoAuthenticateBasic(GetBasicAuthorization(LHead));
        return;
    }
    if (A.URL.Enabled && IsAuthURLPath(LHead)) {
        R.Authenticated = C.DoAuthenticateURL(GetRequestLinePath(LHead));
        return;
    }
    if (A.Session.Enabled && IsAuthSessionPath(LHead)) {
        R.Authenticated = SessionLogin(C);
        return;
    }
    if (HasAuthorizationHeader(LHead)) {
        bool LAuthenticated = false;
        if (OnUnknownAuthentication) {
            const String LValue = AuthorizationValue(LHead);
            const size_t LBlank = LValue.find(' ');
            const String LType = LValue.substr(0, LBlank);
            const String LData = LBlank == String::npos ? String() : LValue.substr(LBlank + 1);
            String LUser = R.User;
            String LPassword = R.Password;
            OnUnknownAuthentication(&C, LType, LData, LUser, LPassword, LAuthenticated);
            if (LAuthenticated) {
                R.User = LUser;
                R.Password = LPassword;
            }
        }
        R.Authenticated = LAuthenticated;
        return;
    }
    if (OnAuthentication) {
        bool LAuthenticated = R.Authenticated;
        OnAuthentication(&C, String(), String(), LAuthenticated);
        R.Authenticated = LAuthenticated;
    }
}

bool TqzvWSHTTPServer::SessionLogin(TqzvWSConnectionServer& C) {
    TStringList LItems;
    TqzvWSConnectionServer::SplitStrict(GetRequestLinePath(C.HeadersRequest()), '/', LItems);
    if (LItems.Count() <= KSessionIDItem) return false;
    const String LID = LItems.Strings(KSessionIDItem);
    String LUser;
    String LPassword;
    if (LID.empty() || !SessionIDLookup(LID, LUser, LPassword)) return false;
    TqzvWSConnectionAuthentication& R = C.Authentication();
    R.SetSessionID(LID);
    R.AuthType = authSession;
    R.User = LUser;
    R.Password = LPassword;
    // A session id serves one login.
    SessionIDRemove(LID);
    return true;
}

void TqzvWSHTTPServer::DoAuthentication(TqzvWSConnection* Connection, const String& aUser, const String& aPassword,
                                        bool& aAuthenticated) {
    const TStringList& LUsers = Authentication().AuthUsers;
    if (LUsers.Count() > 0) {
        const int32_t LAt = LUsers.IndexOfName(aUser);
        if (LAt >= 0 && LUsers.ValueFromIndex(LAt) == aPassword) aAuthenticated = true;
    }
    TqzvWSServer_Net_Base::DoAuthentication(Connection, aUser, aPassword, aAuthenticated);
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    if (aAuthenticated && C && C->Authentication().AuthType == authSession)
        SessionIDAdd(C->Authentication().SessionID(), aUser, aPassword);
}

//--- The session-id store --------------------------------------------------------------------------

namespace {

// The line of the id, matched exactly.
int32_t SessionLine(const TStringList* AList, const String& aSessionID) {
    if (!AList || aSessionID.empty()) return -1;
    const String LPrefix = aSessionID + "=";
    for (int32_t I = 0; I < AList->Count(); ++I)
        if (AList->Strings(I).compare(0, LPrefix.size(), LPrefix) == 0) return I;
    return -1;
}

}  // namespace

void TqzvWSHTTPServer::SessionIDAdd(const String& aSessionID, const String& aUser, const String& aPassword) {
    DoEnterCS(1);
    TScopeExit LLeave([this] { DoLeaveCS(1); });
    if (!FSessionIDList) FSessionIDList.reset(new TqzvDelimitedStringList());
    if (SessionLine(FSessionIDList.get(), aSessionID) < 0)
        FSessionIDList->Add(aSessionID + "=" + aUser + ":" + aPassword);
}

void TqzvWSHTTPServer::SessionIDRemove(const String& aSessionID) {
    DoEnterCS(1);
    TScopeExit LLeave([this] { DoLeaveCS(1); });
    const int32_t LAt = SessionLine(FSessionIDList.get(), aSessionID);
    if (LAt >= 0) FSessionIDList->Delete(LAt);
}

bool TqzvWSHTTPServer::SessionIDContains(const String& aSessionID) {
    DoEnterCS(1);
    TScopeExit LLeave([this] { DoLeaveCS(1); });
    return SessionLine(FSessionIDList.get(), aSessionID) >= 0;
}

bool TqzvWSHTTPServer::SessionIDLookup(const String& aSessionID, String& aUser, String& aPassword) {
    DoEnterCS(1);
    TScopeExit LLeave([this] { DoLeaveCS(1); });
    const int32_t LAt = SessionLine(FSessionIDList.get(), aSessionID);
    if (LAt < 0) return false;
    const String& LLine = FSessionIDList->Strings(LAt);
    const String LValue = LLine.substr(aSessionID.size() + 1);
    const size_t LColon = LValue.find(':');
    aUser = LValue.substr(0, LColon);
    aPassword = LColon == String::npos ? String() : LValue.substr(LColon + 1);
    return true;
}

//--- Built-in files ----------------------------------------------------------------------------------

bool TqzvWSHTTPServer::DoBuiltInFileReply(TqzvWSConnection* Connection, const String& aFileNames,
                                          const String& aContentType, int32_t aStreamIdentifier, bool aNotFound) {
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    if (!C) return false;
    TqzvWSHTTPResponse LRegistry;
    const String LText = FillPlaceholders(LRegistry.GetResponseMessage(aFileNames), *C);
    if (LText.empty()) {
        if (!aNotFound) return false;
        C->WriteHTTPStatus(404, "Not Found", nullptr);
    } else {
        C->WriteHTTPTextResponse(LText, aContentType, aStreamIdentifier, nullptr);
    }
    if (C->Transport() == trpHTTP) DropTCPConnection(C->Context());
    return true;
}

bool TqzvWSHTTPServer::DoBuiltInFiles(TqzvWSConnection* Connection, const String& aRequestLine,
                                      int32_t aStreamIdentifier, bool aNotFound) {
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    if (!C) return false;
    auto AsHTTP = [&] {
        if (C->Transport() == trpUndefined) C->SetTransport(trpHTTP);
    };
    const String LFile = RequestLineDocument(aRequestLine);
    if (MatchesMaskText(aRequestLine, "GET *.js *")) {
        AsHTTP();
        if (!Options().JavascriptFiles) return false;
        String LNames = LFile;
        if (LFile == TqzvWSProtocol_JS_Base::GetFileName()) {
            if (FallBack().Flash.Enabled) LNames = TqzvWSProtocol_JS_Flash::GetFileName() + "," + LNames;
            if (FallBack().ServerSentEvents.Enabled)
                LNames = TqzvWSProtocol_JS_EventSource::GetFileName() + "," + LNames;
        }
        return DoBuiltInFileReply(C, LNames, "text/javascript; charset=utf-8", aStreamIdentifier, aNotFound);
    }
    if (MatchesMaskText(aRequestLine, "GET *.html *")) {
        AsHTTP();
        if (!Options().HTMLFiles) return false;
        return DoBuiltInFileReply(C, LFile, "text/html", aStreamIdentifier, aNotFound);
    }
    if (MatchesMaskText(aRequestLine, "GET *.css *")) {
        AsHTTP();
        if (!Options().HTMLFiles) return false;
        return DoBuiltInFileReply(C, LFile, "text/css", aStreamIdentifier, aNotFound);
    }
    if (MatchesMaskText(aRequestLine, "GET *WebSocketMain.swf *")) {
        AsHTTP();
        TOwned<TMemoryStream> LMovie(new TMemoryStream());
        if (LoadResourceToStream(QZV_WEBSOCKETMAIN_SWF, *LMovie))
            C->WriteHTTPResponse(LMovie.release(), "application/x-shockwave-flash", aStreamIdentifier, nullptr);
        else
            // Not shipped: the client learns so instead of meeting a
            // closed connection.
            C->WriteHTTPStatus(404, "Not Found", nullptr);
        return true;
    }
    if (MatchesMaskText(aRequestLine, "GET *favicon*")) {
        AsHTTP();
        return aNotFound;
    }
    return false;
}

//--- XHR posts and protocol pages ------------------------------------------------------------------------

void TqzvWSHTTPServer::DoXHRPost(TqzvWSConnection* Connection, TStream* aBody, int32_t aStreamIdentifier) {
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    if (!C) return;
    const String LGuid = StringReplace(GetRequestPath(C->HeadersRequest()), KXHRPath, "", TReplaceFlags{rfReplaceAll});
    if (LGuid.empty()) return;
    // Under the list's lock, so that the target is not freed meanwhile. Only
    // a fall-back client speaks through XHR posts: a request naming a
    // WebSocket connection's GUID never speaks for it.
    auto Deliver = [&](const String* AText) {
        TList* L = LockList();
        TScopeExit LUnlock([this] { UnLockList(); });
        for (int32_t I = L->Count() - 1; I >= 0; --I) {
            TqzvWSConnectionServer* T = ConnectionOf(ContextAt(*L, I));
            if (!T || T == C || T->Transport() != trpSSE || !T->Enabled() || T->Disconnected() || T->Guid() != LGuid)
                continue;
            if (AText) T->DoMessage(*AText);
            return true;
        }
        return false;
    };
    if (!Deliver(nullptr)) return;
    // The body is read outside the lock: it may take its time to come.
    const String LText = ReadPostBody(*C, aBody, aStreamIdentifier);
    if (Deliver(&LText)) C->WriteHTTPTextResponse(String(), "text/html", aStreamIdentifier, nullptr);
}

void TqzvWSHTTPServer::DoProtocolPage(TqzvWSConnection* Connection, TStream* aBody, int32_t aStreamIdentifier) {
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    if (!C) return;
    const String LRest =
        StringReplace(GetRequestPath(C->HeadersRequest()), KProtocolPath, "", TReplaceFlags{rfReplaceAll});
    TStringList LItems;
    LItems.SetDelimiter('/');
    LItems.SetDelimitedText(LRest);
    if (LItems.Count() == 0 || LItems.Strings(0).empty()) return;
    const String LName = LItems.Strings(0);
    String LPath;
    for (int32_t I = 1; I < LItems.Count(); ++I) {
        if (I > 1) LPath += '/';
        LPath += LItems.Strings(I);
    }
    bool LRead = false;
    String LBody;
    for (int32_t I = 0; I < ProtocolObjectCount(); ++I) {
        TqzvWSProtocol* P = ProtocolObject(I);
        if (!P || !MatchesProtocol(LName, P)) continue;
        if (!LRead) {
            LBody = ReadPostBody(*C, aBody, aStreamIdentifier);
            LRead = true;
        }
        const String LPage = P->DoProtocolPage(C, LPath, LBody);
        // One request gets one reply: the first object with a page.
        if (!LPage.empty()) {
            C->WriteHTTPTextResponse(LPage, "text/html", aStreamIdentifier, nullptr);
            return;
        }
    }
    if (LRead) C->WriteHTTPStatus(404, "Not Found", nullptr);
}

}  // namespace qzv
