// The WebSocket/HTTP server's HTTP side: the HTTP core it drives, the
// properties passed to it, forwarding, the authorization gate, the document
// root and uploads.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "ai/api/qzvHTTP_Client.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/sockets/qzvIdStackBSDBase.h"
#include "foundation/sockets/qzvIdWinsock2.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/components/qzvWSProtocol.h"
#include "websocket/engine/qzvNet_Scheduler_IO.h"
#include "websocket/server/qzvHTTP_Helpers.h"
#include "websocket/server/qzvHTTP_MultipartFormData.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// Headers that describe one hop's message rather than the request or
// answer itself: a forwarded exchange never copies them as custom lines.
constexpr std::string_view KForwardSkippedHeaders[] = {
    "Cache-control",     "Connection",       "Content-Version",    "Content-Disposition", "Content-Encoding",
    "Content-Language",  "Content-Type",     "Content-Length",     "Content-Range",       "Date",
    "Last-Modified",     "Expires",          "ETag",               "Pragma",              "Transfer-Encoding",
    "Location",          "Server",           "Proxy-Connection",   "WWW-Authenticate",    "Proxy-Authenticate",
    "Accept-Patch",      "Accept-Ranges"};
// Pins the table's size: a name added or taken away above must change this number too, or the
// build stops.
static_assert(std::size(KForwardSkippedHeaders) == 22);

// SameText ignores case, so a peer's "content-length" is caught by the table's "Content-Length".
bool IsForwardSkippedHeader(std::string_view AName) {
    for (std::string_view LName : KForwardSkippedHeaders)
        if (SameText(AName, LName)) return true;
    return false;
}

// The lines of ASource, minus the skipped names, added to ADest.
void CopyForwardedHeaders(const TIdHeaderList& ASource, TIdHeaderList& ADest) {
    // A line is copied whole, while the skip test looks at its trimmed name alone: "X-Trace: 7"
    // goes on as it stands, "Content-Type: text/html" does not. SendForwarded carries such typed
    // headers over by parsing the raw ones.
    for (int32_t I = 0; I < ASource.Count(); ++I) {
        const String LLine = ASource.Strings(I);
        // Folded continuations are not sent on.
        if (LLine.empty() || LLine[0] == ' ' || LLine[0] == '\t') continue;
        if (!IsForwardSkippedHeader(Trim(ASource.Names(I)))) ADest.Add(LLine);
    }
}

// How many names a clash of temporary upload files may try before giving
// up; each try after a clash waits for the clock's next millisecond.
constexpr int32_t KUploadNameAttempts = 1000;
constexpr const char* KUploadFileExt = ".qzv_ps";

// The non-empty components of a canonical path.
std::vector<std::string_view> PathComponents(std::string_view APath) {
    // The parts are views into APath, so the string behind it must outlive the result. "/a//b"
    // gives "a" and "b": the empty runs before the first slash and between the double slashes have
    // LEnd equal to LStart and are dropped.
    std::vector<std::string_view> LParts;
    size_t LStart = 0;
    while (LStart <= APath.size()) {
        // Past the last slash find returns npos, which min turns into the size. The tail is then
        // taken like the other parts, and the next LStart, size + 1, ends the loop.
        const size_t LEnd = std::min(APath.find('/', LStart), APath.size());
        if (LEnd > LStart) LParts.push_back(APath.substr(LStart, LEnd - LStart));
        LStart = LEnd + 1;
    }
    return LParts;
}

// Whether the canonical APath is ARoot or lies below it; compared by
// components, so that "/srv/www2" is not taken for a file of "/srv/www".
bool PathInside(const String& ARoot, const String& APath) {
    const std::vector<std::string_view> LRoot = PathComponents(ARoot);
    const std::vector<std::string_view> LPath = PathComponents(APath);
    // With the root "/srv/www" the path "/srv" is too short, "/srv/www2" fails at the second
    // component, and "/srv/www/a.txt" passes, as does the root itself.
    if (LPath.size() < LRoot.size()) return false;
    for (size_t I = 0; I < LRoot.size(); ++I)
        if (LRoot[I] != LPath[I]) return false;
    return true;
}

// A decoded document that may name a file below a root: absolute, without
// NUL or other control characters, without a ".." segment.
bool IsServableDocument(std::string_view ADocument) {
    if (ADocument.empty() || ADocument[0] != '/') return false;
    // The unsigned type matters: as signed chars the UTF-8 bytes from 0x80 up would be negative
    // and fail the test below 0x20.
    for (unsigned char LChar : ADocument)
        if (LChar < 0x20 || LChar == 0x7F) return false;
    // Compared as a whole segment: "/a/../b" is refused, while "/a..b" is an ordinary name.
    for (std::string_view LPart : PathComponents(ADocument))
        if (LPart == "..") return false;
    return true;
}

// A temporary upload file: it goes with its stream, so that an upload the
// core drops part-way leaves nothing behind, unless the whole raw body is
// kept.
class TUploadFileStream : public TqzvFileStream {
public:
    using TqzvFileStream::TqzvFileStream;
    ~TUploadFileStream() override {
        // The decision falls at the moment of the free, so Keep() has to be called before the
        // stream is given up.
        if (!FKeep) DeleteFile(FileName());
    }
    void Keep() { FKeep = true; }

private:
    bool FKeep = false;
};

// The raw body of a finished upload stays in its file.
void KeepUploadFile(TStream* AStream) {
    // A stream of another class, such as a memory stream, has no file to keep and is left alone.
    if (auto* L = dynamic_cast<TUploadFileStream*>(AStream)) L->Keep();
}

}  // namespace

//--- Life ------------------------------------------------------------------------------------

TqzvWSHTTPServer::TqzvWSHTTPServer(TComponent* aOwner) : TqzvWSServer_Net_Base(aOwner) {
    // Makes the core at once, so that the object is wired before a property or a start needs it.
    // Inside a constructor the virtual call reaches this class's own TCPServer.
    TCPServer();
    FServerType = wsHTTP;
    HTTPServer()->SetServerSoftware(KqzvWSServerSoftware);
}

TqzvWSHTTPServer::~TqzvWSHTTPServer() {
    // Free() has stopped the listener already; a plain delete has not.
    if (FHTTPServer && FHTTPServer->Active()) {
        // An exception leaving a destructor would end the program, so a failing stop is dropped
        // here and the teardown goes on.
        try {
            SetActive(false);
        } catch (const Exception&) {
        }
        FHTTPServer->Bindings()->Clear();
    }
    // The core's handlers capture this object and use its members, so the core is freed here,
    // while those members still exist.
    FHTTPServer.reset();
    FPushPromiseList.reset();
}

TIdCustomTCPServer* TqzvWSHTTPServer::TCPServer() { return HTTPServer(); }

TqzvWSHTTPCustomServer* TqzvWSHTTPServer::HTTPServer() {
    // Requests and property calls may come from several threads, and call_once lets one of them
    // build and wire the core while the others wait. Nothing run inside this block may call
    // HTTPServer(), as entering the same call_once again would deadlock; that is why WireTCPServer
    // gets the core as an argument.
    std::call_once(FHTTPServerMade, [this] {
        FHTTPServer.reset(new TqzvWSHTTPCustomServer());
        TqzvWSHTTPCustomServer& S = *FHTTPServer;
        // Connect, disconnect, exception, start, stop, TLS port; the
        // default port.
        WireTCPServer(S);
        S.OnExecute = [this](TIdContext* C) { DoTCPExecute(C); };
        S.OnParseAuthentication = [this](TIdContext* C, const String& AType, const String& AData, String& AUser,
                                         String& APassword, bool& AHandled) {
            DoParseAuthentication(C, AType, AData, AUser, APassword, AHandled);
        };
        S.OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            DoCommandGet(C, R, W);
        };
        S.OnCommandOther = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            DoCommandOther(C, R, W);
        };
        S.OnCreateSession = [this](TIdContext* C, TIdHTTPSession*& ASession) {
            // The handler is tested at the time of the call and not at wiring, so an application
            // may assign it after the core was made. Without one, ASession stays as the core
            // passed it.
            if (OnCreateSession) OnCreateSession(C, ASession);
        };
        S.OnInvalidSession = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W, bool& AGoOn,
                                    const String& AID) {
            if (OnInvalidSession) OnInvalidSession(C, R, W, AGoOn, AID);
        };
        S.OnSessionStart = [this](TIdHTTPSession* ASession) {
            if (OnSessionStart) OnSessionStart(ASession);
        };
        S.OnSessionEnd = [this](TIdHTTPSession* ASession) {
            if (OnSessionEnd) OnSessionEnd(ASession);
        };
        S.OnCreatePostStream = [this](TIdContext* C, TIdHeaderList* AHeaders, TStream*& AStream) {
            DoCreatePostStream(C, AHeaders, AStream);
        };
        S.OnDoneWithPostStream = [this](TIdContext* C, TIdHTTPRequestInfo* R, bool& ACanFree) {
            DoDoneWithPostStream(C, R, ACanFree);
        };
    });
    return FHTTPServer.get();
}

TqzvHTTP2PushPromiseList& TqzvWSHTTPServer::PushPromiseList() {
    // Made on first use under call_once, like the core, since the accessor may be reached from
    // several threads.
    std::call_once(FPushPromiseListMade, [this] { FPushPromiseList.reset(new TqzvHTTP2PushPromiseList()); });
    return *FPushPromiseList;
}

void TqzvWSHTTPServer::PushPromiseAddPreLoadLinks(const String& aPathMatch, const TStrings& aLinks) {
    PushPromiseList().AddPushPromise(aPathMatch, aLinks);
}

void TqzvWSHTTPServer::PushPromiseRemovePreLoadLinks(const String& aPathMatch) {
    PushPromiseList().DeleteItem(aPathMatch);
}

//--- Properties -------------------------------------------------------------------------------

void TqzvWSHTTPServer::SetDocumentRoot(const String& AValue) {
    // One trailing separator is cut because a document begins with "/": "/srv/www/" is stored as
    // "/srv/www", and "/a.txt" is then appended to give "/srv/www/a.txt".
    FDocumentRoot = AValue;
    if (!FDocumentRoot.empty() && (FDocumentRoot.back() == '/' || FDocumentRoot.back() == '\\'))
        FDocumentRoot.pop_back();
}

// This and the following properties have no copy in this class: they read and write the core
// directly, which HTTPServer() makes if need be.
bool TqzvWSHTTPServer::AutoStartSession() { return HTTPServer()->AutoStartSession(); }
void TqzvWSHTTPServer::SetAutoStartSession(bool AValue) { HTTPServer()->SetAutoStartSession(AValue); }
bool TqzvWSHTTPServer::KeepAlive() { return HTTPServer()->KeepAlive(); }
void TqzvWSHTTPServer::SetKeepAlive(bool AValue) { HTTPServer()->SetKeepAlive(AValue); }
bool TqzvWSHTTPServer::ParseParams() { return HTTPServer()->ParseParams(); }
void TqzvWSHTTPServer::SetParseParams(bool AValue) { HTTPServer()->SetParseParams(AValue); }
bool TqzvWSHTTPServer::SessionState() { return HTTPServer()->SessionState(); }
void TqzvWSHTTPServer::SetSessionState(bool AValue) { HTTPServer()->SetSessionState(AValue); }
int32_t TqzvWSHTTPServer::SessionTimeOut() { return HTTPServer()->SessionTimeOut(); }
void TqzvWSHTTPServer::SetSessionTimeOut(int32_t AValue) { HTTPServer()->SetSessionTimeOut(AValue); }
TIdHTTPCustomSessionList* TqzvWSHTTPServer::SessionList() { return HTTPServer()->SessionList(); }

//--- Connections ------------------------------------------------------------------------------

TqzvWSConnectionServer* TqzvWSHTTPServer::ContextConnection(TIdContext* AContext) {
    // Null comes back both for a missing context and for one whose data is not a server
    // connection, so callers must test the result. The lock covers the reading of Data, which
    // DoTCPDisconnect clears under the same lock; it is released before the caller uses the
    // pointer.
    if (!AContext) return nullptr;
    LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    return dynamic_cast<TqzvWSConnectionServer*>(AContext->Data());
}

void TqzvWSHTTPServer::DoTCPDisconnect(TIdContext* AContext) {
    // The base step runs first, since it still needs the connection in the context's Data; what it
    // leaves there is taken out below.
    TqzvWSServer_Net_Base::DoTCPDisconnect(AContext);
    TqzvWSConnectionServer* C;
    {
        LockList();
        TScopeExit LUnlock([this] { UnLockList(); });
        C = dynamic_cast<TqzvWSConnectionServer*>(AContext->Data());
        // Read and cleared under one hold, so that another thread sees either the connection or
        // null, and a second disconnect finds nothing to free.
        AContext->SetData(nullptr);
    }
    // The base step leaves nothing here today; a connection that stayed
    // anyway is freed once, and only when it never became enabled.
    if (C && !C->Enabled()) qzv::Free(C);
}

bool TqzvWSHTTPServer::DoExecuteHTTP(TIdContext* AContext) {
    // On the engine a pass has what one receive brought: the core serves
    // that, and the next data runs the dispatcher again.
    if (OnEngine(AContext)) return HTTPServer()->DoExecuteBufferedHTTP(AContext);
    HTTPServer()->DoExecuteHTTP(AContext);
    return false;
}

//--- Connections kept between requests ---------------------------------------------------------

bool TqzvWSHTTPServer::OnEngine(TIdContext* AContext) {
    // The kind of yarn tells how the context is run: a TIdYarnOfIO means the IO engine, anything
    // else a blocking thread. A null context counts as not on the engine.
    return AContext && dynamic_cast<TIdYarnOfIO*>(AContext->Yarn()) != nullptr;
}

void TqzvWSHTTPServer::SetActive(bool AValue) {
    // Before the connections go: the check touches their sockets.
    if (!AValue) StopKeepAliveCheck();
    TqzvWSServer_Net_Base::SetActive(AValue);
}

void TqzvWSHTTPServer::KeepForNextRequest(TqzvWSConnectionServer& C) {
    LockList();
    // Zero is the mark for "not kept", so a tick count of 0 is raised to 1. The stamp is written
    // under the list lock because the timer reads it under that lock.
    C.SetHTTPKeptSince(std::max<uint64_t>(Ticks64(), 1));
    UnLockList();
    // Called after the list lock is released: making the timer takes FKeepAliveLock, and the two
    // locks are then not nested.
    StartKeepAliveCheck();
}

void TqzvWSHTTPServer::StartKeepAliveCheck() {
    const int32_t LIdle = HTTPServer()->RequestReadTimeout();
    if (LIdle <= 0) return;  // as the blocking core: kept until the peer goes
    std::lock_guard<std::mutex> LGuard(FKeepAliveLock);
    // One timer serves all connections, so later calls end here. During destruction none is made,
    // as nobody would be left to stop it.
    if (FKeepAliveTimer || IsDestroying()) return;
    FKeepAliveTimer = MakeTimer(
        "HTTPKeepAlive", [this](TObject*) { OnKeepAliveTimer(); },
        [this](TObject*, Exception& E) { DoNotifyException(E.Message(), &E); });
    // Not the main thread's: nothing else may be needed for a connection
    // to end.
    FKeepAliveTimer->SetNotifyEvents(neNoSync);
    // Checks run at half the idle limit, held between 100 and 1000 ms: a limit of 150 gives 100,
    // 800 gives 400 and 30000 gives 1000. A connection thus outlives its limit by about one
    // interval at the most when the timer runs on time.
    FKeepAliveTimer->SetInterval(std::clamp(LIdle / 2, 100, 1000));
    FKeepAliveTimer->SetEnabled(true);
}

void TqzvWSHTTPServer::StopKeepAliveCheck() {
    TqzvTimer* LTimer;
    {
        std::lock_guard<std::mutex> LGuard(FKeepAliveLock);
        // The exchange hands the timer to one caller alone, so two threads stopping at once cannot
        // free it twice.
        LTimer = std::exchange(FKeepAliveTimer, nullptr);
    }
    if (!LTimer) return;
    // Disabled and freed outside FKeepAliveLock, so that a thread in StartKeepAliveCheck is not
    // held up while the timer's thread ends.
    LTimer->SetEnabled(false);
    FreeTimerThread(LTimer);
}

void TqzvWSHTTPServer::OnKeepAliveTimer() {
    const int32_t LIdle = HTTPServer()->RequestReadTimeout();
    auto* LStack = dynamic_cast<TIdStackBSDBase*>(GStack());
    // The limit is read anew at each tick, so setting it to 0 while the timer runs suspends the
    // check. Without a BSD stack there is no socket call to make.
    if (LIdle <= 0 || !LStack) return;
    // Under the list lock a kept connection has no pass running, and none
    // can close its socket: a pass marks it busy under this lock first.
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    for (int32_t I = 0; I < L->Count(); ++I) {
        auto* LContext = static_cast<TIdContext*>(static_cast<TObject*>(L->Items(I)));
        auto* C = dynamic_cast<TqzvWSConnectionServer*>(LContext->Data());
        // Passed over are contexts without a server connection, those busy with a request (stamp
        // 0) and those not yet idle long enough. With a limit of 5000 a connection kept for 4999
        // ms stays, and one kept for 5000 ms is ended.
        if (!C || C->HTTPKeptSince() == 0 || GetElapsedTicks(C->HTTPKeptSince()) < static_cast<uint64_t>(LIdle))
            continue;
        // Clearing the stamp keeps the next tick from shutting the same socket down again while
        // its disconnect is still under way.
        C->SetHTTPKeptSince(0);
        auto* H = dynamic_cast<TIdIOHandlerSocket*>(LContext->Connection() ? LContext->Connection()->IOHandler() : nullptr);
        // The socket is shut down in both directions but not closed here: the handle stays with
        // its IO handler, and the usual disconnect path does the clean-up.
        if (H && H->BindingAllocated()) LStack->ShutdownSocket(H->Binding()->Handle(), win::SD_BOTH);
    }
}

//--- Requests of the HTTP core -----------------------------------------------------------------

void TqzvWSHTTPServer::DoCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                    TIdHTTPResponseInfo* AResponseInfo) {
    // A request arriving during destruction is left alone, since the handlers and options used
    // below may be going away.
    if (IsDestroying()) return;
    TqzvWSConnectionServer* C = ContextConnection(AContext);
    // From here on the first step that answers ends the request: forwarding, then the gate, then a
    // file of the document root, and last the application's event. Moving a step changes which
    // requests the later ones see.
    if (DoForwardHTTP(C, ARequestInfo, AResponseInfo)) return;
    if (!DoAuthorizationGate(C, ARequestInfo, AResponseInfo)) return;
    if (DoDocumentRoot(ARequestInfo, AResponseInfo)) return;
    if (OnCommandGet) {
        OnCommandGet(AContext, ARequestInfo, AResponseInfo);
        // Added after the handler, so that a handler which clears or replaces the custom headers
        // does not lose it.
        AddAltSvcHeader(C, AResponseInfo);
    }
}

void TqzvWSHTTPServer::DoCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                      TIdHTTPResponseInfo* AResponseInfo) {
    if (IsDestroying()) return;
    TqzvWSConnectionServer* C = ContextConnection(AContext);
    // The same order as in DoCommandGet, but without the document root: files are served for the
    // requests the core reports through OnCommandGet.
    if (DoForwardHTTP(C, ARequestInfo, AResponseInfo)) return;
    if (!DoAuthorizationGate(C, ARequestInfo, AResponseInfo)) return;
    if (OnCommandOther) {
        OnCommandOther(AContext, ARequestInfo, AResponseInfo);
        AddAltSvcHeader(C, AResponseInfo);
    }
}

void TqzvWSHTTPServer::AddAltSvcHeader(TqzvWSConnection* Connection, TIdHTTPResponseInfo* AResponseInfo) {
    auto* C = dynamic_cast<TqzvWSConnection_Base_Net*>(Connection);
    // The cast gives null for a null connection as well, so callers need not test theirs. An empty
    // AltSvc adds no line.
    if (C && AResponseInfo && !C->AltSvc().empty()) AResponseInfo->CustomHeaders().Add(C->AltSvc());
}

//--- Forwarding ---------------------------------------------------------------------------------

void TqzvWSHTTPServer::SendForwarded(TqzvIdHTTP& aHTTP, TqzvWSServerForwardHTTP& aForward,
                                     TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) {
    aHTTP.TLSOptions().Assign(aForward.TLSOptions());
    TIdHTTPRequest* Q = aHTTP.Request();
    // The raw lines are parsed into the request's typed properties, such as the content type. The
    // custom list is then rebuilt from the same lines without the skipped names, so that a header
    // is not sent twice.
    Q->RawHeaders().Assign(ARequestInfo->RawHeaders());
    Q->ParseRawHeaders();
    // The transfer encoding described the message on the incoming hop. The client sends the body
    // from a stream whose size it knows, so the old value must not be announced again.
    Q->SetTransferEncoding(String());
    Q->CustomHeaders().Clear();
    CopyForwardedHeaders(ARequestInfo->RawHeaders(), Q->CustomHeaders());
    Q->CustomHeaders().Add("X-Forwarded-For: " + ARequestInfo->RemoteIP());
    Q->CustomHeaders().Add("X-Forwarded-Host: " + ARequestInfo->Host());

    const String LURL = aForward.GetForwardURL();
    auto LBody = std::make_unique<TMemoryStream>();
    TMemoryStream LNoBody;
    // A POST or PUT without a body still needs a source stream, and the empty LNoBody stands in
    // for it.
    TStream* LSource = ARequestInfo->PostStream() ? ARequestInfo->PostStream() : &LNoBody;
    // The core has written the body to the stream, so its position may be at the end; without the
    // rewind an empty body could be sent.
    LSource->SetPosition(0);
    switch (ARequestInfo->CommandType()) {
        case hcHEAD:
            aHTTP.Head(LURL);
            break;
        case hcGET:
            aHTTP.Get(LURL, LBody.get());
            break;
        case hcPOST:
            aHTTP.Post(LURL, LSource, LBody.get());
            break;
        case hcPUT:
            aHTTP.Put(LURL, LSource, LBody.get());
            break;
        case hcDELETE:
            aHTTP.Delete(LURL, LBody.get());
            break;
        case hcTRACE:
            aHTTP.Trace(LURL, LBody.get());
            break;
        case hcOPTION:
            aHTTP.Options(LURL, LBody.get());
            break;
        default:
            // Nothing went out, so there is no answer to pass on.
            AResponseInfo->SetResponseNo(501);
            return;
    }
    TIdHTTPResponse* A = aHTTP.Response();
    // The answer is carried back the same way as the request: raw lines into typed properties,
    // then a custom list without the skipped names. The status is set after the parsing, from the
    // code the client received.
    AResponseInfo->RawHeaders().Assign(A->RawHeaders());
    AResponseInfo->ParseRawHeaders();
    AResponseInfo->SetTransferEncoding(String());
    AResponseInfo->CustomHeaders().Clear();
    CopyForwardedHeaders(A->RawHeaders(), AResponseInfo->CustomHeaders());
    AResponseInfo->SetResponseNo(aHTTP.ResponseCode());
    // An answer without a body, as after HEAD, leaves the response without a content stream, and
    // LBody is freed with this scope.
    if (LBody->Size() > 0) {
        LBody->SetPosition(0);
        // Ownership passes in these two lines: the response is told to free the stream, and
        // release() keeps LBody from freeing it too.
        AResponseInfo->SetFreeContentStream(true);
        AResponseInfo->SetContentStream(LBody.release());
    }
}

bool TqzvWSHTTPServer::DoForwardHTTP(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo) {
    auto* C = dynamic_cast<TqzvWSConnection_Base_Net*>(Connection);
    // False means the request was not forwarded and the caller goes on with its own steps; true
    // means the answer is settled, also when the forwarding failed.
    if (!OnBeforeForwardHTTP || !C || !ARequestInfo || !AResponseInfo) return false;
    TqzvWSServerForwardHTTP& LForward = C->Forward_HTTP();
    // Filled in before the event, so that the handler sees the document asked for and can change
    // it or the other options before the URL is built. The handler decides through Enabled whether
    // the request goes out.
    LForward.Document = ARequestInfo->Document();
    OnBeforeForwardHTTP(Connection, ARequestInfo, LForward);
    if (!LForward.Enabled) return false;

    TOwned<TqzvIdHTTP> LHTTP(new TqzvIdHTTP());
    // The handler's own failure is reported, never raised into the core.
    auto LAfter = [&](Exception* E) {
        try {
            if (OnAfterForwardHTTP) OnAfterForwardHTTP(Connection, ARequestInfo, AResponseInfo, E);
        } catch (Exception& LError) {
            DoError(Connection, LError.Message());
        }
    };
    auto LFailed = [&](Exception& E) {
        const int32_t LCode = LHTTP->ResponseCode();
        // A status the other server did send is passed on, so its 404 stays a 404. When no answer
        // came, as after a failed connect, the code is 0 or less and the client gets 500.
        AResponseInfo->SetResponseNo(LCode > 0 ? LCode : 500);
        LAfter(&E);
    };
    try {
        SendForwarded(*LHTTP, LForward, ARequestInfo, AResponseInfo);
    } catch (Exception& E) {
        LFailed(E);
        return true;
    } catch (const std::exception& E) {
        // A standard library exception is wrapped, so that OnAfterForwardHTTP receives failures as
        // an Exception pointer and a null pointer means success.
        Exception LError{String(E.what())};
        LFailed(LError);
        return true;
    }
    LAfter(nullptr);
    return true;
}

//--- Authorization -----------------------------------------------------------------------------

bool TqzvWSHTTPServer::DoAuthorizationGate(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                           TIdHTTPResponseInfo* AResponseInfo) {
    TqzvWSAuthenticationServer_Options& A = Authentication();
    // The result tells the caller whether to go on. False does not have to mean a refusal: it also
    // comes back when the API handling at the end has written the answer.
    if (!A.Enabled || !ARequestInfo || !AResponseInfo) return true;
    auto* C = dynamic_cast<TqzvWSConnectionServer*>(Connection);
    // Looks at the scheme as well as the flag, so a connection that passed by JWT does not count
    // as passed for OAuth2. When several validators are set, each of them has its own say.
    auto LAuthenticatedBy = [C](TwsAuthentication AType) {
        return C && C->Authentication().Authenticated && C->Authentication().AuthType == AType;
    };
    // The answer goes out, then the connection closes.
    auto LRefuse = [AResponseInfo] {
        AResponseInfo->SetResponseNo(401);
        AResponseInfo->SetCloseConnection(true);
        return false;
    };
    // Whether TLS is on or not: a plain server configured for tokens still
    // wants them.
    if (IqzvWSOAuth2Validator* L = A.OAuth.OAuth2) {
        // The order of the tests matters: a connection already authenticated by this scheme skips
        // the validator, so later requests on it need no new check.
        if (!LAuthenticatedBy(authOAuth2) && L->IsOAuth2Unauthorized(C)) return LRefuse();
    }
    if (IqzvWSOAuth2ProviderValidator* L = A.OAuth.OAuth2Provider) {
        // The token is looked at last and just for private endpoints; a document the provider does
        // not call private needs none.
        if (!LAuthenticatedBy(authOAuth2Provider) && L->IsPrivateEndpoint(ARequestInfo->Document()) &&
            !L->IsOAuth2TokenValid(C, ARequestInfo->RawHeaders()))
            return LRefuse();
    }
    if (IqzvWSJWTValidator* L = A.JWT.JWT) {
        if (!LAuthenticatedBy(authJWT) && L->IsJWTUnauthorized(C)) return LRefuse();
    }
    // For a failed pre-flight the realm is cleared and the code falls through to the API handling
    // and then to the caller's own steps. Other commands get the custom headers and the 401.
    if (A.Basic.Enabled && !DoBasicAuthentication(Connection, ARequestInfo, AResponseInfo)) {
        if (ARequestInfo->CommandType() == hcOPTION) {
            // Pre-flight requests carry no credentials.
            AResponseInfo->SetAuthRealm(String());
        } else {
            // The realm makes the core write the Basic challenge.
            AResponseInfo->SetServer(KqzvWSServerSoftware);
            for (int32_t I = 0; I < A.Basic.CustomHeaders.Count(); ++I)
                AResponseInfo->CustomHeaders().Add(A.Basic.CustomHeaders.Strings(I));
            return LRefuse();
        }
    }
    TqzvHTTPResponse LAnswer;
    // Placed after the checks above, so that the API answers requests which have passed them.
    if (HandleAPIRequest(ARequestInfo->Command(), ARequestInfo->Document(), ARequestInfo->QueryParams(),
                         ARequestInfo->PostStream(), LAnswer)) {
        AResponseInfo->SetContentText(LAnswer.Content);
        // A code of 0 or less means the handler chose none, and the status already in the response
        // stays.
        if (LAnswer.Code > 0) AResponseInfo->SetResponseNo(LAnswer.Code);
        AResponseInfo->SetContentType(LAnswer.ContentType);
        AddAltSvcHeader(Connection, AResponseInfo);
        return false;
    }
    return true;
}

bool TqzvWSHTTPServer::DoBasicAuthentication(TqzvWSConnection* Connection, TIdHTTPRequestInfo* ARequestInfo,
                                             TIdHTTPResponseInfo* AResponseInfo) {
    // Stays false for a request without credentials, and OnAuthentication is not asked in that
    // case.
    bool LPass = false;
    if (ARequestInfo->AuthExists()) {
        const TStringList& LUsers = Authentication().AuthUsers;
        const int32_t LAt = LUsers.IndexOfName(ARequestInfo->AuthUsername());
        // The entries are name=value pairs, with the password as the value. A listed user with
        // another password is not refused at once: like an unknown user, it goes on to
        // OnAuthentication, which may still accept it.
        if (LAt >= 0 && LUsers.ValueFromIndex(LAt) == ARequestInfo->AuthPassword()) {
            LPass = true;
        } else if (OnAuthentication) {
            OnAuthentication(Connection, ARequestInfo->AuthUsername(), ARequestInfo->AuthPassword(), LPass);
        }
    }
    // Setting the realm here is what makes the core send a challenge; DoAuthorizationGate takes it
    // back for pre-flight requests.
    if (!LPass) AResponseInfo->SetAuthRealm(KqzvWSServerSoftware);
    return LPass;
}

void TqzvWSHTTPServer::DoParseAuthentication(TIdContext* AContext, const String& aAuthType,
                                             const String& aAuthData, String& aUser, String& aPassword,
                                             bool& aHandled) {
    TqzvWSAuthenticationServer_Options& A = Authentication();
    TqzvWSConnectionServer* C = ContextConnection(AContext);
    // Compared without case, so "Bearer" and "bearer" are the same scheme.
    const bool LBearer = SameText(aAuthType, "BEARER");
    // A token that does not pass leaves the scheme unhandled: the core
    // answers 401 for it.
    auto LToken = [&](TwsAuthentication AType, bool AValid) {
        // The scheme is noted even for a token that fails, while Authenticated and aHandled are
        // set for a valid one alone. Without a connection the token is still judged, but there is
        // nowhere to remember the result.
        if (C) C->Authentication().AuthType = AType;
        if (!AValid) return;
        if (C) C->Authentication().Authenticated = true;
        aHandled = true;
    };
    const String LToken_ = Trim(aAuthData);
    // The first configured validator takes a bearer token, in the order OAuth2, provider, JWT. A
    // token it rejects is not offered to the next one, nor to OnUnknownAuthentication, which gets
    // other schemes and bearer tokens when no validator is set.
    if (A.OAuth.OAuth2 && LBearer) {
        LToken(authOAuth2, A.OAuth.OAuth2->IsOAuth2TokenValid(C, LToken_));
    } else if (A.OAuth.OAuth2Provider && LBearer) {
        LToken(authOAuth2Provider, A.OAuth.OAuth2Provider->IsOAuth2TokenValid(C, LToken_));
    } else if (A.JWT.JWT && LBearer) {
        LToken(authJWT, A.JWT.JWT->IsJWTTokenValid(C, LToken_));
    } else if (OnUnknownAuthentication) {
        // The event receives the data as it came, not the trimmed copy the validators get.
        OnUnknownAuthentication(C, aAuthType, aAuthData, aUser, aPassword, aHandled);
    }
}

//--- Document root -------------------------------------------------------------------------------

bool TqzvWSHTTPServer::DocumentRootFileName(const String& aDocument, String& aFileName) {
    aFileName.clear();
    // Refuses by the text alone before the file system is touched. An empty root means no files
    // are served.
    if (FDocumentRoot.empty() || !IsServableDocument(aDocument)) return false;
    String LRoot;
    String LReal;
    if (!ExpandRealFileName(FDocumentRoot, LRoot)) return false;
    // Every link resolved: one inside the root may point anywhere.
    if (!ExpandRealFileName(FDocumentRoot + aDocument, LReal)) return false;
    // Both sides have been resolved, so a link "/srv/www/x" leading to "/etc/x" is compared as
    // "/etc/x" and falls outside "/srv/www". The resolved name is also the one returned, so the
    // file opened is the one tested.
    if (!PathInside(LRoot, LReal) || !FileExists(LReal)) return false;
    aFileName = LReal;
    return true;
}

bool TqzvWSHTTPServer::DoDocumentRoot(TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo) {
    if (!ARequestInfo || !AResponseInfo) return false;
    String LFileName;
    // A document that is not served leaves the response untouched, and DoCommandGet goes on to its
    // event.
    if (!DocumentRootFileName(ARequestInfo->Document(), LFileName)) return false;
    // The whole file is read into memory, so it is no longer open while the answer is sent; the
    // cost is memory of the file's size for each request under way.
    auto LStream = std::make_unique<TMemoryStream>();
    LStream->LoadFromFile(LFileName);
    // The type follows the name asked for, the charset the component.
    AResponseInfo->SetContentType(HTTPServer()->MIMETable()->GetFileMIMEType(FDocumentRoot + ARequestInfo->Document()));
    AResponseInfo->SetCharSet(FCharset);
    // The response frees the stream after this. Until release() the unique_ptr holds it, so a
    // failure in the lines above does not leak it.
    AResponseInfo->SetFreeContentStream(true);
    AResponseInfo->SetContentStream(LStream.release());
    return true;
}

//--- Uploads ---------------------------------------------------------------------------------------

TStream* TqzvWSHTTPServer::CreateUploadStream(const String& aContentLength, const String& aContentType) {
    const TqzvHTTPUploadFilesServer& U = HTTPUploadFiles();
    // Null means "not a case for a file": both callers then leave the stream they were given as it
    // is.
    if (U.StreamType != pstFileStream) return nullptr;
    // A missing or unreadable length counts as 0, so with a MinSize of 1000 an upload that
    // announces no length does not go to a file. A MinSize of 0 turns the test off.
    if (U.MinSize > 0 && StrToInt64Def(Trim(aContentLength), 0) < U.MinSize) return nullptr;
    if (!AnsiContainsText(aContentType, "multipart/form-data")) return nullptr;
    String LLast;
    for (int32_t LAttempt = 0; LAttempt < KUploadNameAttempts; ++LAttempt) {
        // The directory is joined as it stands, so SaveDirectory has to end with its separator.
        // The time gives 17 digits down to the millisecond.
        const String LName = U.SaveDirectory + FormatDateTime("yyyymmddhhnnsszzz", Now()) + KUploadFileExt;
        // The clock has not moved since the last clash, so trying the same name again is
        // pointless. The waiting rounds count as attempts too, which bounds the loop.
        if (LName == LLast) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        LLast = LName;
        // Created only when the name is free: two uploads of the same
        // millisecond never share a file.
        try {
            return new TUploadFileStream(LName, fmCreate | fmExclusive);
        } catch (const EFCreateError&) {
            // If no file of that name is there, the failure was no clash but something like a
            // missing directory, which a new name would not cure; so the error goes on to the
            // caller.
            if (!FileExists(LName, false)) throw;
        }
    }
    throw EFCreateError(Format(SFCreateErrorEx, {ExpandFileName(LLast), String("No free name")}));
}

bool TqzvWSHTTPServer::FinishUpload(TStream* aPostStream, const String& aContentType) {
    auto* LFile = dynamic_cast<TqzvFileStream*>(aPostStream);
    const TqzvHTTPUploadFilesServer& U = HTTPUploadFiles();
    // False means nothing was touched and the caller still owns the stream. Once past these tests
    // the stream is freed here, whether the decoding succeeds or raises.
    if (!LFile || U.StreamType != pstFileStream) return false;
    if (!U.RemoveBoundaries) return false;
    // Copied now because the stream that knows the name is freed before the file is deleted.
    const String LName = LFile->FileName();
    // The stream and its file go, whatever the decoder does.
    TScopeExit LRemove([&] {
        qzv::Free(LFile);
        DeleteFile(LName);
    });
    // Declared after LRemove on purpose: locals go in reverse order, so the decoder is gone before
    // the stream it read from is freed.
    TOwned<TqzvHTTPMultipartFormDataDecoder> LDecoder(new TqzvHTTPMultipartFormDataDecoder());
    LDecoder->OnBeforeSaveFile = [this](TObject* S, String& AName, String& APath) {
        if (OnHTTPUploadBeforeSaveFile) OnHTTPUploadBeforeSaveFile(S, AName, APath);
    };
    LDecoder->OnAfterSaveFile = [this](TObject* S, const String& AName, const String& APath) {
        if (OnHTTPUploadAfterSaveFile) OnHTTPUploadAfterSaveFile(S, AName, APath);
    };
    LDecoder->OnReadInput = [this](TObject* S, const String& AName, const String& AValue) {
        if (OnHTTPUploadReadInput) OnHTTPUploadReadInput(S, AName, AValue);
    };
    // The upload has just been written, so the position is at its end and the decoder would find
    // nothing to read.
    LFile->SetPosition(0);
    LDecoder->ExtractFiles(*LFile, GetContentBoundary(aContentType), U.SaveDirectory);
    return true;
}

void TqzvWSHTTPServer::DoCreatePostStream(TIdContext*, TIdHeaderList* AHeaders, TStream*& aPostStream) {
    if (!AHeaders) return;
    // A null result must not be stored, as it would overwrite a stream the core may have supplied.
    if (TStream* L = CreateUploadStream(AHeaders->Values("Content-Length"), AHeaders->Values("Content-Type")))
        aPostStream = L;
}

void TqzvWSHTTPServer::DoDoneWithPostStream(TIdContext*, TIdHTTPRequestInfo* ARequestInfo, bool& aCanFree) {
    if (!ARequestInfo) return;
    TStream* LStream = ARequestInfo->PostStream();
    // Streams of other kinds, and a null one, stay with the core, which frees them as aCanFree
    // says.
    if (!dynamic_cast<TqzvFileStream*>(LStream)) return;
    // The same conditions as in FinishUpload, tested early: past this point the request gives up
    // the stream, so FinishUpload has to be sure to take it.
    if (HTTPUploadFiles().StreamType != pstFileStream || !HTTPUploadFiles().RemoveBoundaries) {
        KeepUploadFile(LStream);
        return;  // the core frees the stream; a raw body's file stays
    }
    // The stream is gone after this, also when the decoder raises.
    ARequestInfo->SetPostStream(nullptr);
    // Both this and the cleared PostStream are set before the decoding, because FinishUpload frees
    // the stream even when it raises, and the core must not free it a second time.
    aCanFree = false;
    FinishUpload(LStream, ARequestInfo->RawHeaders().Values("Content-Type"));
}

void TqzvWSHTTPServer::DoHTTP2CreatePostStream(TqzvWSConnection*, TStrings& aHeaders, TStream*& aPostStream) {
    // HTTP/2 carries header names in lower case, hence the spelling here.
    if (TStream* L = CreateUploadStream(aHeaders.Values("content-length"), aHeaders.Values("content-type")))
        aPostStream = L;
}

void TqzvWSHTTPServer::DoHTTP2DonePostStream(TqzvWSConnection*, TStrings& aHeaders, TStream* aPostStream) {
    // Streams that are not files are not taken over here.
    if (!dynamic_cast<TqzvFileStream*>(aPostStream)) return;
    // The reader does not own the stream: it ends here, and without
    // RemoveBoundaries its file (the raw body) stays.
    if (FinishUpload(aPostStream, aHeaders.Values("content-type"))) return;
    // The mark has to come before the free, since the stream's destructor reads it to decide
    // whether the file goes.
    KeepUploadFile(aPostStream);
    qzv::Free(aPostStream);
}

}  // namespace qzv
