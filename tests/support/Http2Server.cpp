/*
 * Runs an HTTP/2 server on loopback whose connections are driven by the TCP server's events.
 * Connecting builds a TPeer for the context and wires its limits and request callback; each
 * execute event then runs Serve, which takes the preface once and afterwards reads frames and
 * sends pending pushes. A request is copied into a THttp2Exchange and passed to the handler, which
 * replies through the connection. Disconnecting waits for reply threads before the connection
 * object goes. FLock guards the peer map and the error list, while the counters are atomic.
 */
#include "support/Http2Server.h"

#include <cstring>
#include <stdexcept>

#include "foundation/io/qzvIdIOHandler.h"
#include "security_http/http/qzvIdCookie.h"
#include "security_http/http/qzvIdCustomHTTPServer.h"

namespace qzv::test {

namespace {

// The array also holds a terminating null, so the 24 octets on the wire are counted separately.
constexpr char KPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr int32_t KPrefaceLength = 24;

// Takes the first line whose name matches exactly, case included. Only the '=' right after the
// name splits it, so ":path=/a?b=1" gives "/a?b=1". An absent name and an empty value both give
// "".
std::string ValueOf(const std::vector<std::string>& aLines, const std::string& aName) {
    for (const std::string& L : aLines)
        if (L.size() > aName.size() && L.compare(0, aName.size(), aName) == 0 && L[aName.size()] == '=')
            return L.substr(aName.size() + 1);
    return std::string();
}

}  // namespace

//--- THttp2TestConnection -------------------------------------------------------------

void THttp2TestConnection::ReplyLater(std::function<void()> aWork) {
    // The thread starts at once. An exception that leaves aWork ends the whole process, so the
    // work has to catch its own.
    std::lock_guard L(FLock);
    FReplies.emplace_back(std::move(aWork));
}

// The threads are moved out under the lock but joined without it; otherwise a reply that itself
// calls ReplyLater would wait for the lock while this waits for the reply.
void THttp2TestConnection::JoinReplies() {
    std::vector<std::thread> LThreads;
    {
        std::lock_guard L(FLock);
        LThreads.swap(FReplies);
    }
    for (std::thread& T : LThreads) T.join();
}

std::string THttp2Exchange::Header(const std::string& aName) const { return ValueOf(Headers, aName); }

//--- The server -----------------------------------------------------------------------

struct THttp2LoopbackServer::TPeer {
    std::unique_ptr<THttp2TestConnection> Connection;
    // Set once the preface is taken and SETTINGS are sent, since Serve runs many times per
    // connection.
    bool Started = false;
    // Owns the post streams; the engine only gets plain pointers to them.
    std::vector<std::unique_ptr<TMemoryStream>> Posts;
};

THttp2LoopbackServer::THttp2LoopbackServer(THttp2ServerOptions aOptions, THandler aHandler)
    : FOptions(aOptions), FHandler(aHandler ? std::move(aHandler) : THandler(&DefaultHandler)) {
    FServer.reset(new TIdCustomTCPServer());
    FServer->SetUseNagle(false);
    // Load tools open all their connections at once.
    FServer->SetListenQueue(256);
    TIdSocketHandle* B = FServer->Bindings()->Add();
    B->SetIP("127.0.0.1");
    // Port 0 lets the system pick a free port, which is read back after activation.
    B->SetPort(0);
    if (FOptions.IPv6) {
        TIdSocketHandle* B6 = FServer->Bindings()->Add();
        B6->SetIP("::1");
        B6->SetIPVersion(Id_IPv6);
        B6->SetPort(0);
    }
    FServer->OnConnect = [this](TIdContext* aContext) {
        auto P = std::make_unique<TPeer>();
        P->Connection = std::make_unique<THttp2TestConnection>();
        THttp2TestConnection& C = *P->Connection;
        C.AssignTCPConnection(aContext->Connection());
        // The read side gets the limits to enforce and the write side those to announce. The
        // stream limit goes to both so that they agree.
        TqzvHTTP2_Frame& R = C.HTTP2FrameRead();
        R.SetMaxConcurrentStreams(FOptions.MaxConcurrentStreams);
        R.SetMaxBodySize(FOptions.MaxBodySize);
        TqzvHTTP2_Frame_Settings& S = C.HTTP2FrameWrite().Frame_Settings();
        S.SetMaxConcurrentStreams(FOptions.MaxConcurrentStreams);
        S.SetInitialWindowSize(FOptions.InitialWindowSize);
        S.SetMaxFrameSize(FOptions.MaxFrameSize);
        S.SetMaxHeaderListSize(FOptions.MaxHeaderListSize);
        // P is moved into the map below, but the TPeer it points to stays where it is, so the
        // callbacks can keep this pointer.
        TPeer* LPeer = P.get();
        if (FOptions.PostStreams) {
            R.OnReadCreatePostStream = [LPeer](TObject*, TStrings&, TStream*& aStream) {
                LPeer->Posts.push_back(std::make_unique<TMemoryStream>());
                aStream = LPeer->Posts.back().get();
            };
            // Frees the stream as soon as the engine is done with it, so a long connection doesn't
            // collect bodies. The pointer is dead after the erase.
            R.OnReadDonePostStream = [LPeer](TObject*, TStrings&, TStream* aStream) {
                for (auto It = LPeer->Posts.begin(); It != LPeer->Posts.end(); ++It)
                    if (It->get() == aStream) {
                        LPeer->Posts.erase(It);
                        break;
                    }
            };
        }
        C.SetOnHTTP2Request([this](TqzvWSConnection* aConnection, TStringList& aHeaders, const TIdBytes& aBytes,
                                   int32_t aRequest, int32_t aPush, TStream* aPost) {
            THttp2Exchange E;
            E.Connection = static_cast<THttp2TestConnection*>(aConnection);
            for (int32_t I = 0; I < aHeaders.Count(); ++I) E.Headers.push_back(aHeaders.Strings(I));
            E.Method = E.Header(":method");
            E.Path = E.Header(":path");
            E.Body = aBytes;
            // A body in a post stream replaces aBytes. Writing left the position at the end, so it
            // is set back to 0 before the copy.
            if (aPost && aPost->Size() > 0) {
                E.Body.resize(static_cast<size_t>(aPost->Size()));
                aPost->SetPosition(0);
                aPost->ReadBuffer(E.Body.data(), aPost->Size());
            }
            E.StreamRequest = aRequest;
            E.StreamPush = aPush;
            // Counted before the handler runs, so a request whose handler throws counts as well.
            ++FRequests;
            FHandler(E);
        });
        aContext->Connection()->IOHandler()->SetReadTimeout(5000);
        // The peer enters the map only when fully set up, as Serve and StreamsHeld use what they
        // find there.
        std::lock_guard L(FLock);
        FPeers[aContext] = std::move(P);
        ++FConnections;
    };
    FServer->OnExecute = [this](TIdContext* aContext) { Serve(aContext); };
    FServer->OnDisconnect = [this](TIdContext* aContext) {
        std::unique_ptr<TPeer> P;
        {
            std::lock_guard L(FLock);
            auto It = FPeers.find(aContext);
            // Nothing was registered if the connect event failed before its end; such a connection
            // doesn't count as ended either.
            if (It == FPeers.end()) return;
            P = std::move(It->second);
            FPeers.erase(It);
        }
        // Joined outside FLock, so slow replies don't hold up other connections, and before the
        // reset, because the threads use the connection.
        P->Connection->JoinReplies();
        P.reset();
        // Counted last: a test that sees the number rise knows the connection object is gone.
        ++FEnded;
    };
    FServer->OnException = [this](TIdContext*, Exception& E) {
        std::lock_guard L(FLock);
        FErrors.push_back(E.ClassName() + ": " + E.Message());
    };
    // The events are set before this because clients can connect from here on. Item 0 is the IPv4
    // binding and item 1 the IPv6 one, in the order they were added.
    FServer->SetActive(true);
    FPort = FServer->Bindings()->GetItem(0)->Port();
    if (FOptions.IPv6) FPort6 = FServer->Bindings()->GetItem(1)->Port();
}

// The server has to go first. Members are destroyed in reverse order, which would take FPeers and
// FLock away while its events could still use them.
THttp2LoopbackServer::~THttp2LoopbackServer() {
    FServer->SetActive(false);
    FServer.reset();
}

std::vector<std::string> THttp2LoopbackServer::Errors() {
    std::lock_guard L(FLock);
    return FErrors;
}

int THttp2LoopbackServer::StreamsHeld() {
    std::lock_guard L(FLock);
    int N = 0;
    for (auto& [LContext, P] : FPeers) N += P->Connection->HTTP2FrameRead().Streams().Count();
    return N;
}

void THttp2LoopbackServer::Serve(TIdContext* aContext) {
    TPeer* P = nullptr;
    {
        std::lock_guard L(FLock);
        auto It = FPeers.find(aContext);
        if (It != FPeers.end()) P = It->second.get();
    }
    // The pointer is used without the lock, since only this context's disconnect event removes the
    // entry.
    if (!P) return;
    THttp2TestConnection& C = *P->Connection;
    TIdIOHandler* IO = aContext->Connection()->IOHandler();
    if (!P->Started) {
        TIdBytes LPreface;
        IO->ReadBytes(LPreface, KPrefaceLength, false);
        if (std::memcmp(LPreface.data(), KPreface, KPrefaceLength) != 0) {
            aContext->Connection()->Disconnect();
            return;
        }
        C.SetTransport(trpHTTP2);
        C.SendHTTP2Settings();
        P->Started = true;
    }
    // The wait is short so that an idle connection still gets to its pending pushes. Buffered
    // input skips it.
    if (IO->InputBufferIsEmpty()) IO->CheckForDataOnSource(50);
    // Checked again after each step because reading can end the connection.
    if (!C.Disconnected() && C.GetAvailableBytes() > 0) C.ReadHTTP2Data();
    if (!C.Disconnected()) C.RunPendingPushes();
}

//--- The default handler ------------------------------------------------------------------

void THttp2LoopbackServer::DefaultHandler(THttp2Exchange& E) {
    THttp2TestConnection& C = *E.Connection;
    const std::string& P = E.Path;
    if (P.rfind("/size/", 0) == 0) {
        // The number follows the six characters of "/size/". Text that is no number makes stoul
        // throw out of the handler.
        const size_t N = std::stoul(P.substr(6));
        C.WriteHTTP2Stream(new TStringStream(String(N, 'x')), "application/octet-stream", E.Stream(), nullptr);
    } else if (P == "/204") {
        C.WriteHTTP2Status(204, "No Content", E.Stream());
    } else if (P == "/redirect") {
        TStringList LHeaders;
        LHeaders.Add("x-test: moved");
        C.WriteHTTP2Redirect("/", &LHeaders, E.Stream());
    } else if (P == "/response" || P == "/push" || P == "/push-self") {
        TIdHTTPRequestInfo LRequest;
        LRequest.SetHost(E.Header(":authority"));
        TIdHTTPResponseInfo LResponse(nullptr, nullptr, &LRequest);
        LResponse.SetResponseNo(200);
        LResponse.RawHeaders().Add("Content-Type: text/plain");
        // HTTP/2 forbids these three connection-specific fields; X-Kept is an ordinary one to
        // compare them with.
        LResponse.RawHeaders().Add("Connection: keep-alive");
        LResponse.RawHeaders().Add("Keep-Alive: timeout=5");
        LResponse.RawHeaders().Add("Transfer-Encoding: chunked");
        LResponse.RawHeaders().Add("X-Kept: yes");
        TIdCookie* LCookie = LResponse.Cookies()->Add();
        LCookie->SetCookieName("session");
        LCookie->SetValue("abc");
        LCookie->SetPath("/");
        LResponse.SetContentText("response body");
        TStringList LLinks;
        if (P == "/push-self") {
            LLinks.Add("/push-self");
        } else {
            LLinks.Add("/pushed/a.css");
            LLinks.Add("/pushed/b.js");
        }
        // Both stream numbers are passed, so a request that was itself pushed is told apart from
        // one the client sent.
        C.WriteHTTP2Response(&LRequest, &LResponse, E.StreamPush, E.StreamRequest, P == "/response" ? nullptr : &LLinks);
    } else if (P.rfind("/pushed/", 0) == 0) {
        C.WriteHTTP2Text("pushed " + P, "text/plain", E.Stream(), nullptr);
    } else if (P == "/async") {
        // The number is copied because the exchange ends with the handler. The connection may be
        // held by reference, as disconnecting joins this thread first.
        const int32_t LStream = E.Stream();
        C.ReplyLater([&C, LStream] {
            try {
                C.WriteHTTP2Text("async", "text/plain", LStream, nullptr);
            } catch (const Exception&) {
                // The peer ended its side meanwhile; what was sent stands,
                // and the row checks what arrived.
            }
        });
    } else if (P == "/unauthorized") {
        throw EIdHTTPUnsupportedAuthorisationScheme();
    } else if (!E.Body.empty() || E.Method == "POST" || E.Method == "PUT") {
        C.WriteHTTP2Text("received " + std::to_string(E.Body.size()), "text/plain", E.Stream(), nullptr);
    } else {
        C.WriteHTTP2Text("hello " + P, "text/plain", E.Stream(), nullptr);
    }
}

}  // namespace qzv::test
