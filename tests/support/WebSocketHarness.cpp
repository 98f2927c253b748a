/*
 * Runs test WebSocket connections in three settings: behind a loopback TCP server, in a client
 * with its own reader thread, and over an in-memory handler without a network. The first two build
 * the HTTP upgrade themselves, then share a read loop that feeds the connection until it ends.
 * Arriving messages are stored under a lock and then bump Events, on which a test can wait. In all
 * three the TCP connection is detached from the WebSocket object before it goes away. The frame
 * helpers build and parse raw bytes for tests of the wire format.
 */
#include "support/WebSocketHarness.h"

#include <algorithm>
#include <chrono>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Bcrypt.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "websocket/connection/qzvWSHandshake.h"

namespace qzv::test {

namespace {

// The value of a header line of a request or reply head (name compared
// without regard to case), or "".
String HeaderValue(const std::vector<String>& ALines, const String& AName) {
    // The first match wins. Only the first colon splits a line, so "Host: localhost:80" gives
    // "localhost:80". A missing header and an empty one look the same to the caller.
    for (const String& L : ALines) {
        const size_t LColon = L.find(':');
        if (LColon != String::npos && SameText(Trim(L.substr(0, LColon)), AName)) return Trim(L.substr(LColon + 1));
    }
    return String();
}

// The lines of a head, up to the empty line.
std::vector<String> ReadHead(TIdIOHandler& AHandler) {
    std::vector<String> L;
    // The limit of 100 lines keeps a peer that never sends the empty line from holding the loop
    // forever.
    for (int I = 0; I < 100; ++I) {
        const String LLine = AHandler.ReadLn("\n", 10000, 16384);
        if (LLine.empty() || LLine == "\r") break;
        L.push_back(!LLine.empty() && LLine.back() == '\r' ? LLine.substr(0, LLine.size() - 1) : LLine);
    }
    return L;
}

void WriteText(TIdIOHandler& AHandler, const String& AText) { AHandler.Write(TIdBytes(AText.begin(), AText.end())); }

}  // namespace

//--- TTestWSConnection --------------------------------------------------------------

TTestWSConnection::TTestWSConnection(TRole ARole) : FRole(ARole) {
    Extensions().SetMode(ARole == roleServer ? appServer : appClient);
    // Clients mask their frames and servers do not, so the role decides this too.
    SetMasked(ARole == roleClient);
    // The record comes before the echo, so Events may wake a test while the echo is still being
    // written.
    OnMessage = [this](TqzvWSConnection*, const String& AText) {
        Record({'t', AText, opText, false});
        if (Echo) WriteData(AText);
    };
    OnBinary = [this](TqzvWSConnection*, TMemoryStream& AData) {
        Record({'b', String(static_cast<const char*>(AData.Memory()), static_cast<size_t>(AData.Size())), opBinary,
                false});
        if (Echo) WriteData(AData);
    };
    OnFragmented = [this](TqzvWSConnection*, TMemoryStream& AData, TOpcode AOpCode, bool AContinuation) {
        Record({'f', String(static_cast<const char*>(AData.Memory()), static_cast<size_t>(AData.Size())), AOpCode,
                AContinuation});
    };
}

void TTestWSConnection::Record(const TWSReceived& R) {
    // The hook runs outside the lock, so it can call Received itself, and before the bump, so it
    // has finished when a waiting test wakes for this message.
    if (OnReceived) OnReceived(*this, R);
    {
        std::lock_guard L(FLock);
        FReceived.push_back(R);
    }
    Events.Bump();
}

std::vector<TWSReceived> TTestWSConnection::Received() {
    // Returns a copy, since the reading thread may still be appending.
    std::lock_guard L(FLock);
    return FReceived;
}

std::string TTestWSConnection::Errors() {
    std::lock_guard L(FLock);
    return FErrors;
}

void TTestWSConnection::AddError(const std::string& AText) {
    std::lock_guard L(FLock);
    FErrors += (FErrors.empty() ? "" : "; ") + AText;
}

void TTestWSConnection::MarkReadLoopEnded() {
    // The flag is set first, so a waiter woken by the bump sees it. The bump shares the count with
    // messages: three messages and the end of the loop make 4.
    FReadLoopEnded = true;
    Events.Bump();
}

void TTestWSConnection::SendUpgradeRequest(const String& APath, const String& AHost) {
    // Sixteen random bytes become a 24-character Base64 key. It is kept in FKey because
    // ClientHandshake checks the server's answer against it.
    uint8_t LNonce[16];
    win::BCryptGenRandom(nullptr, LNonce, sizeof(LNonce), win::BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    FKey = TIdEncoderMIME::EncodeBytes(TIdBytes(LNonce, LNonce + sizeof(LNonce)));
    FURL = APath;
    TStringList LOffer;
    // A test can put its own offer text on the wire here, instead of the one Extensions would
    // write.
    if (UseExtensionsOffer)
        LOffer.Add(String(KSecWebSocketExtensions) + ExtensionsOffer);
    else
        Extensions().WriteHeader(LOffer);
    String LRequest = "GET " + APath + " HTTP/1.1\r\nHost: " + AHost +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + FKey +
                      "\r\nSec-WebSocket-Version: 13\r\n";
    for (int32_t I = 0; I < LOffer.Count(); ++I) LRequest += LOffer.Strings(I) + "\r\n";
    WriteText(*GetTCPConnection()->IOHandler(), LRequest + "\r\n");
}

void TTestWSConnection::DoHandshake() {
    // A failed handshake is recorded in Errors and the peer disconnected, instead of the exception
    // going on to the caller.
    try {
        if (FRole == roleServer)
            ServerHandshake();
        else
            ClientHandshake();
    } catch (const Exception& E) {
        AddError("handshake: " + E.Message());
        DisconnectPeer(false);
    }
}

void TTestWSConnection::ServerHandshake() {
    TIdIOHandler& H = *GetTCPConnection()->IOHandler();
    const std::vector<String> LHead = ReadHead(H);
    if (LHead.empty()) throw Exception("no request");
    // The path lies between the first and the last space. In "GET /chat HTTP/1.1" these are at 3
    // and 9, so 9 - 3 - 1 = 5 characters from position 4 give "/chat".
    const size_t LPath = LHead[0].find(' ');
    FURL = LHead[0].substr(LPath + 1, LHead[0].rfind(' ') - LPath - 1);
    for (const String& L : LHead) HeadersRequest().Add(L);
    // Runs before any reply is built, so a test can still change settings the answer depends on.
    if (OnRequest) OnRequest(*this, FURL);

    // Only the Hixie-76 draft has this header, so its presence picks the older handshake before
    // the RFC 6455 key is looked for.
    if (!HeaderValue(LHead, "Sec-WebSocket-Key1").empty()) {
        // Hixie-76: the eight key bytes follow the head.
        TIdBytes LKey3;
        H.ReadBytes(LKey3, 8, false);
        TIdBytes LAnswer;
        TqzvWSHandshake::GetHixie76Response(HeaderValue(LHead, "Sec-WebSocket-Key1"),
                                            HeaderValue(LHead, "Sec-WebSocket-Key2"), BytesToHexText(LKey3), LAnswer);
        const String LHost = HeaderValue(LHead, "Host");
        String LReply = "HTTP/1.1 101 WebSocket Protocol Handshake\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Origin: " +
                        HeaderValue(LHead, "Origin") + "\r\nSec-WebSocket-Location: ws://" + LHost + FURL + "\r\n";
        if (!HeaderValue(LHead, "Sec-WebSocket-Protocol").empty())
            LReply += "Sec-WebSocket-Protocol: " + HeaderValue(LHead, "Sec-WebSocket-Protocol") + "\r\n";
        // The answer is raw bytes, not a header, so it is appended after the empty line and sent
        // in the same write as the head.
        TIdBytes LBytes(LReply.begin(), LReply.end());
        LBytes.insert(LBytes.end(), {'\r', '\n'});
        LBytes.insert(LBytes.end(), LAnswer.begin(), LAnswer.end());
        H.Write(LBytes);
        SetTransport(trpHixie76);
        SetSpecification(spHixie76);
        SetEnabled(true);
        return;
    }
    // An event stream is not an upgrade: no key is required and nothing is written here.
    if (ContainsTextCI(HeaderValue(LHead, "Accept"), "text/event-stream")) {
        // The connection's first event carries the reply's head.
        SetTransport(trpSSE);
        SetEnabled(true);
        return;
    }
    const String LKey = HeaderValue(LHead, "Sec-WebSocket-Key");
    if (LKey.empty()) throw Exception("no Sec-WebSocket-Key");
    // The offer is decoded before WriteHeader builds the answer, which depends on what the client
    // asked for.
    Extensions().DecodeExtensions(HeaderValue(LHead, "Sec-WebSocket-Extensions"));
    TStringList LAnswer;
    Extensions().WriteHeader(LAnswer);
    String LReply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " +
                    TqzvWSHandshake::GetWebSocketAcceptKey(LKey) + "\r\n";
    for (int32_t I = 0; I < LAnswer.Count(); ++I) LReply += LAnswer.Strings(I) + "\r\n";
    WriteText(H, LReply + "\r\n");
    SetTransport(trpRFC6455);
    SetEnabled(true);
}

void TTestWSConnection::ClientHandshake() {
    TIdIOHandler& H = *GetTCPConnection()->IOHandler();
    const std::vector<String> LHead = ReadHead(H);
    // The spaces around 101 keep it from matching inside a longer number. An empty head, as when
    // no reply came, fails here as well.
    if (LHead.empty() || LHead[0].find(" 101 ") == String::npos)
        throw Exception("not upgraded: " + (LHead.empty() ? String() : LHead[0]));
    // The accept value is derived from the key, so a match shows that the server answered this
    // very request.
    if (HeaderValue(LHead, "Sec-WebSocket-Accept") != TqzvWSHandshake::GetWebSocketAcceptKey(FKey))
        throw Exception("wrong Sec-WebSocket-Accept");
    for (const String& L : LHead) HeadersResponse().Add(L);
    Extensions().DecodeExtensions(HeaderValue(LHead, "Sec-WebSocket-Extensions"));
    SetTransport(trpRFC6455);
    // Set last, because Connect polls Enabled from another thread and takes it to mean that
    // extensions and transport are in place.
    SetEnabled(true);
}

//--- The read loop ---------------------------------------------------------------------

void RunWSReadLoop(TqzvWSConnection_Net& C, bool AMaskRequired, const std::atomic<bool>& AStop,
                   const std::function<void(const std::string& AError)>& AOnError) {
    // An idle wait lasts about 20 ms at most, so a set AStop is noticed soon without any signal.
    while (C.HasTCPConnection() && !AStop && !C.Disconnected()) {
        try {
            if (!C.WaitForInput(20)) {
                if (C.PeerClosed()) {
                    // The peer left without a close frame.
                    C.DropConnection();
                    break;
                }
                continue;
            }
            C.ReadIncomingData(AMaskRequired);
        } catch (const Exception& E) {
            // An error is reported but does not end the loop by itself, so a connection that
            // survives it keeps reading. The loop stops here only if the peer has closed or asking
            // that throws too.
            AOnError(E.Message());
            try {
                if (C.PeerClosed()) break;
            } catch (const Exception&) {
                break;
            }
        }
    }
}

void RunWSReadLoop(TTestWSConnection& C, bool AMaskRequired, const std::atomic<bool>& AStop) {
    RunWSReadLoop(C, AMaskRequired, AStop, [&C](const std::string& AError) { C.AddError(AError); });
    // Marked whatever ended the loop, so a waiting Connect need not sit out its time limit.
    C.MarkReadLoopEnded();
}

//--- TWSTestServer ----------------------------------------------------------------------

TWSTestServer::TWSTestServer(TSetup ASetup, bool AIPv6, TIdServerIntercept* AIntercept)
    : FSetup(std::move(ASetup)), FServer(new TIdCustomTCPServer()) {
    if (AIntercept) FServer->SetIntercept(AIntercept);
    TIdSocketHandle* LBinding = FServer->Bindings()->Add();
    LBinding->SetIP(AIPv6 ? "::1" : "127.0.0.1");
    if (AIPv6) LBinding->SetIPVersion(Id_IPv6);
    // Port 0 lets the system choose a free port, which Port() reports once the server is active.
    LBinding->SetPort(0);
    FServer->SetUseNagle(false);
    // Runs on the context's own thread and stays inside the read loop for the whole connection.
    // The Disconnect at the end keeps the server from calling it again for the same client.
    FServer->OnExecute = [this](TIdContext* AContext) {
        TTestWSConnection* C;
        {
            auto LNew = std::make_unique<TTestWSConnection>(TTestWSConnection::roleServer);
            C = LNew.get();
            C->AssignTCPConnection(AContext->Connection());
            C->SetReadTimeOut(10);
            // The setup runs before the first read, so hooks such as OnRequest are in place for
            // the handshake.
            if (FSetup) FSetup(*C);
            std::lock_guard L(FLock);
            // The list owns the connection beyond this call, so a test can still read its messages
            // after the client has left.
            FConnections.push_back(std::move(LNew));
        }
        // Bumped after the push, so a caller of Connection that saw the count finds the entry in
        // the list.
        FMade.Bump();
        const std::atomic<bool> LNever{false};
        RunWSReadLoop(*C, true, LNever);
        {
            // Writers of other threads hold the main lock while they use the
            // socket, which goes with the context.
            TqzvWSConnectionLock L(*C);
            C->AssignTCPConnection(nullptr);
        }
        AContext->Connection()->Disconnect(false);
    };
    FServer->SetActive(true);
}

// The server stops before any member is destroyed, since its threads use the list, the lock and
// the counter.
TWSTestServer::~TWSTestServer() { Stop(); }

void TWSTestServer::Stop() {
    if (FServer) FServer->SetActive(false);
}

uint16_t TWSTestServer::Port() const { return FServer->Bindings()->GetItem(0)->Port(); }

TTestWSConnection* TWSTestServer::Connection(int AIndex, int ATimeoutMs) {
    // AIndex starts at 0, so index 1 waits until two connections were made. The pointer outlives
    // the lock: growth of the vector moves only the owning pointers, not the connections.
    if (!FMade.WaitFor(AIndex + 1, ATimeoutMs)) return nullptr;
    std::lock_guard L(FLock);
    return FConnections[static_cast<size_t>(AIndex)].get();
}

int TWSTestServer::Count() {
    std::lock_guard L(FLock);
    return static_cast<int>(FConnections.size());
}

//--- TWSTestClient -------------------------------------------------------------------------

TWSTestClient::TWSTestClient() = default;

TWSTestClient::~TWSTestClient() { Stop(); }

bool TWSTestClient::Connect(const String& AHost, uint16_t APort, const String& APath, TSetup ASetup,
                            int ATimeoutMs) {
    FClient = TOwned<TIdTCPClient>(new TIdTCPClient());
    FClient->SetHost(AHost);
    FClient->SetPort(APort);
    // The port is passed separately, so a colon in the host marks a literal IPv6 address.
    if (AHost.find(':') != String::npos) FClient->SetIPVersion(Id_IPv6);
    FClient->SetUseNagle(false);
    FClient->SetReadTimeout(10000);
    FClient->Connect();
    FConnection = std::make_unique<TTestWSConnection>(TTestWSConnection::roleClient);
    FConnection->AssignTCPConnection(FClient.get());
    FConnection->SetReadTimeOut(10);
    if (ASetup) ASetup(*FConnection);
    // Sent before the reader thread starts, so that thread finds the request's key already stored
    // when the reply comes.
    FConnection->SendUpgradeRequest(APath, AHost + ":" + IntToStr(APort));
    FReader = std::thread([this] { RunWSReadLoop(*FConnection, false, FStop); });
    // Watching for the end of the loop makes a refused upgrade return early instead of after
    // ATimeoutMs. Enabled is then asked again, to tell success from that end.
    return WaitUntil([this] { return FConnection->Enabled() || FConnection->ReadLoopEnded(); }, ATimeoutMs) &&
           FConnection->Enabled();
}

// The reader is joined first because it uses both objects released below. Each step checks that
// its part exists, so this also works when Connect was not called.
void TWSTestClient::Stop() {
    FStop = true;
    if (FReader.joinable()) FReader.join();
    if (FConnection) {
        TqzvWSConnectionLock L(*FConnection);
        FConnection->AssignTCPConnection(nullptr);
    }
    if (FClient) {
        // Nothing may escape from here, as the destructor calls Stop too.
        try {
            FClient->Disconnect(false);
        } catch (...) {
        }
    }
}

//--- Frames ----------------------------------------------------------------------------------

std::vector<TWSFrame> ParseWSFrames(const std::vector<uint8_t>& ABytes) {
    // Parsing stops at the first incomplete frame and returns the whole ones before it.
    std::vector<TWSFrame> L;
    size_t P = 0;
    while (P + 2 <= ABytes.size()) {
        TWSFrame F;
        const size_t LStart = P;
        F.First = ABytes[P];
        F.Masked = (ABytes[P + 1] & 0x80) != 0;
        uint64_t LLength = ABytes[P + 1] & 0x7F;
        P += 2;
        // Codes 126 and 127 say that the real length follows in 2 or 8 bytes, high byte first. The
        // bytes 7E 01 00 give (1 << 8) | 0 = 256.
        const int LExtra = LLength == 126 ? 2 : LLength == 127 ? 8 : 0;
        if (P + LExtra > ABytes.size()) break;
        if (LExtra) {
            LLength = 0;
            for (int I = 0; I < LExtra; ++I) LLength = (LLength << 8) | ABytes[P++];
        }
        // Taken before the mask key is read, so Header holds the first two bytes and any extended
        // length only.
        F.Header.assign(ABytes.begin() + static_cast<std::ptrdiff_t>(LStart), ABytes.begin() + static_cast<std::ptrdiff_t>(P));
        if (F.Masked) {
            if (P + 4 > ABytes.size()) break;
            std::copy_n(ABytes.begin() + static_cast<std::ptrdiff_t>(P), 4, F.Key);
            P += 4;
        }
        if (P + LLength > ABytes.size()) break;
        F.Payload.assign(ABytes.begin() + static_cast<std::ptrdiff_t>(P),
                         ABytes.begin() + static_cast<std::ptrdiff_t>(P + LLength));
        if (F.Masked) {
            // A second XOR with the same key restores the plain bytes; the key repeats every four.
            for (size_t I = 0; I < F.Payload.size(); ++I) F.Payload[I] = static_cast<char>(F.Payload[I] ^ F.Key[I % 4]);
        }
        P += LLength;
        L.push_back(std::move(F));
    }
    return L;
}

// ALength and AForm let a test announce a length, or a way of writing it, that does not fit the
// payload. With -1 and 0 they follow the payload: 125 bytes take form 7, 126 take form 16 and
// 65536 take form 64.
std::vector<uint8_t> WSFrame(uint8_t AFirst, const std::string& APayload, bool AMasked, int64_t ALength, int AForm) {
    static const uint8_t KKey[4] = {0x37, 0xFA, 0x21, 0x3D};
    const uint64_t LLength = ALength != -1 ? static_cast<uint64_t>(ALength) : APayload.size();
    const int LForm = AForm ? AForm : LLength < 126 ? 7 : LLength <= 0xFFFF ? 16 : 64;
    std::vector<uint8_t> L = {AFirst};
    const uint8_t LMask = AMasked ? 0x80 : 0;
    if (LForm == 7) {
        L.push_back(static_cast<uint8_t>(LLength) | LMask);
    } else {
        const int N = LForm == 16 ? 2 : 8;
        L.push_back((LForm == 16 ? 126 : 127) | LMask);
        // High byte first: 300 in two bytes becomes 01 2C.
        for (int I = N - 1; I >= 0; --I) L.push_back(static_cast<uint8_t>(LLength >> (8 * I)));
    }
    if (AMasked) L.insert(L.end(), KKey, KKey + 4);
    for (size_t I = 0; I < APayload.size(); ++I)
        L.push_back(static_cast<uint8_t>(APayload[I]) ^ (AMasked ? KKey[I % 4] : 0));
    return L;
}

std::string WSTextPattern(size_t ASize, uint32_t ASeed) {
    static const char* KWords[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta ", "theta "};
    std::string L;
    // The same size and seed give the same text, as unsigned arithmetic wraps in a defined way.
    // The word is picked from bits 16 to 18, since the lowest bits of such a generator repeat
    // quickly.
    uint32_t X = ASeed * 2654435761u;
    while (L.size() < ASize) {
        X = X * 1103515245u + 12345u;
        L += KWords[(X >> 16) & 7];
    }
    // The loop may overshoot by part of a word, which is cut off here.
    L.resize(ASize);
    return L;
}

std::string ClosePayload(int ACode, const std::string& AReason) {
    // The code goes first, high byte first: 1000 is 0x03E8, so the payload starts with 03 E8.
    return std::string{static_cast<char>(ACode >> 8), static_cast<char>(ACode & 0xFF)} + AReason;
}

//--- TWSMemoryLink ---------------------------------------------------------------------------

TWSMemoryLink::TWSMemoryLink(TTestWSConnection::TRole ARole)
    : C(ARole), Handler(new TMemoryIOHandler()), FTCP(new TIdTCPConnection()) {
    FTCP->SetIOHandler(Handler);
    // Makes FTCP the owner of Handler, which is therefore valid only as long as FTCP is.
    FTCP->SetManagedIOHandler(true);
    Handler->Open();
    C.AssignTCPConnection(FTCP.get());
    C.SetTransport(trpRFC6455);
    C.SetReadTimeOut(0);
    // No handshake takes place, so the first bytes fed are already read as frames.
    C.Enable();
}

TWSMemoryLink::~TWSMemoryLink() { C.AssignTCPConnection(nullptr); }

void TWSMemoryLink::Feed(const std::vector<uint8_t>& ABytes) {
    Handler->Feed(ABytes);
    try {
        // Moves the fed bytes into the input buffer without waiting. They are then read on the
        // calling thread, so a test can look at the results as soon as Feed returns. Only the
        // server role demands masked frames.
        Handler->CheckForDataOnSource(0);
        C.ReadIncomingData(C.Role() == TTestWSConnection::roleServer);
    } catch (const Exception& E) {
        C.AddError(E.Message());
    }
}

std::vector<uint8_t> TWSMemoryLink::TakeWritten() {
    std::vector<uint8_t> L = Handler->Written();
    // Cleared after the copy, so each call returns just what was written since the one before.
    Handler->ClearWritten();
    return L;
}

}  // namespace qzv::test
