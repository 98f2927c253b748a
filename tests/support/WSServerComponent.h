// A test subclass of the WebSocket server component, until the request
// dispatcher exists.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv::test {

// Until the request dispatcher exists: each run of the execute step reads
// the upgrade head once it is whole, then lets the connection consume what
// is buffered (the handshake first).
class TTestServer : public TqzvWSServer_Net_Base {
public:
    TTestServer() {
        WireTCPServer(*FServer);
        FServer->OnExecute = [this](TIdContext* C) { Serve(C); };
        SetNotifyEvents(neNoSync);
        // Every text message comes back.
        OnMessage = [](TqzvWSConnection* C, const String& T) { C->WriteData(T); };
    }
    TIdCustomTCPServer* TCPServer() override { return FServer.get(); }
    TIdSocketHandle* Bind(const char* AIP = "127.0.0.1") {
        TIdSocketHandle* L = Bindings()->Add();
        L->SetIP(AIP);
        L->SetPort(0);
        return L;
    }
    uint16_t BoundPort(int AIndex = 0) { return Bindings()->GetItem(AIndex)->Port(); }
    TIdServerIOHandlerSSLBase* MakeSSLHandler() { return CreateSSLHandler(sslServer); }
    // While muted the listener accepts but serves nothing (no upgrade).
    void SetMute(bool AValue) { FMute.store(AValue); }

private:
    static bool ReadHead(TqzvWSConnectionServer& C, TIdIOHandler& H) {
        const TIdBytes LEnd{'\r', '\n', '\r', '\n'};
        const int32_t LAt = H.InputBuffer()->IndexOf(LEnd);
        if (LAt < 0) return false;
        const String LHead = H.InputBuffer()->ExtractToString(LAt + 4);
        size_t LStart = 0;
        for (size_t LPos; (LPos = LHead.find("\r\n", LStart)) != String::npos; LStart = LPos + 2)
            if (LPos > LStart) C.HeadersRequest().Add(LHead.substr(LStart, LPos - LStart));
        return true;
    }

    void Serve(TIdContext* AContext) {
        auto* C = dynamic_cast<TqzvWSConnectionServer*>(AContext->Data());
        if (!C || !C->HasTCPConnection() || C->Disconnected()) {
            AContext->Connection()->Disconnect(false);
            return;
        }
        if (FMute.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        try {
            if (!C->WaitForInput(10)) {
                if (C->PeerClosed()) C->DropConnection();
                return;
            }
            if (!C->Enabled() && C->HeadersRequest().Count() == 0 &&
                !ReadHead(*C, *AContext->Connection()->IOHandler()))
                return;
            C->ReadIncomingData(true);
        } catch (const Exception&) {
            if (!C->Disconnected()) C->DropConnection();
        }
    }

    TOwned<TqzvWSHTTPCustomServer> FServer{new TqzvWSHTTPCustomServer()};
    std::atomic<bool> FMute{false};
};

}  // namespace qzv::test
