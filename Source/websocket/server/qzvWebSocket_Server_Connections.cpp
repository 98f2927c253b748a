// The server component's connections: the set-up of an accepted one, the
// relays of its events, its end, and the walks over the context list.
//
// A context's data slot is read and written under the context list's lock:
// a walk holds that lock for its whole length, so a connection it meets is
// not freed under it.
#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/io/qzvIdInterceptThrottler.h"
#include "platform/win/WinSock2.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// Ties each accepted TCP connection to a connection object kept in its context's data slot.
// DoTCPConnect makes the object, gives it the server's options and hooks its events to the relays
// below, which pass them on to the DoNotify methods and turn exceptions into error events.
// DoTCPDisconnect empties the slot, detaches the object from its TCP connection and its groups,
// and then has it released or reported. The lookups and DisconnectAll reach the objects through
// the same slots, and FDisconnecting tells the disconnect handlers that DisconnectAll is at work.
TIdContext* ContextAt(TList& AList, int32_t AIndex) {
    return static_cast<TIdContext*>(static_cast<TObject*>(AList.Items(AIndex)));
}

// A missing context, an empty slot and an object of another type all give nullptr, so callers have
// one case to test.
TqzvWSConnectionServer* ConnectionOf(TIdContext* AContext) {
    return AContext ? dynamic_cast<TqzvWSConnectionServer*>(AContext->Data()) : nullptr;
}

}  // namespace

//--- The context list --------------------------------------------------------------------

TList* TqzvWSServer_Net_Base::LockList() { return TCPServer()->Contexts()->LockList(); }

void TqzvWSServer_Net_Base::UnLockList() { TCPServer()->Contexts()->UnlockList(); }

// Contexts are counted, not connection objects: a context with an empty slot counts too, and
// GetConnectionByIndex answers nullptr for it.
int32_t TqzvWSServer_Net_Base::Count() {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    return L->Count();
}

TqzvWSConnectionServer* TqzvWSServer_Net_Base::GetConnectionByIndex(int32_t AIndex) {
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    if (AIndex < 0 || AIndex >= L->Count()) return nullptr;
    return ConnectionOf(ContextAt(*L, AIndex));
}

// With the connection optimization on, the lookup goes to Connections() and does not touch the
// context list. Otherwise the list is walked, and an object that throws is reported and passed
// over, so it cannot hide the ones after it.
TqzvWSConnectionServer* TqzvWSServer_Net_Base::GetConnectionByGuid(const String& aGuid) {
    if (Optimizations().Connections.Enabled)
        return dynamic_cast<TqzvWSConnectionServer*>(Connections().GetConnection(aGuid));
    TList* L = LockList();
    TScopeExit LUnlock([this] { UnLockList(); });
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        TqzvWSConnectionServer* C = ConnectionOf(ContextAt(*L, I));
        if (!C) continue;
        try {
            if (C->Guid() == aGuid) return C;
        } catch (Exception& E) {
            DoException(C, E.Message(), &E);
        }
    }
    return nullptr;
}

void TqzvWSServer_Net_Base::DisconnectAll() {
    TList* L = LockList();
    // Set and cleared while the list is locked, so that two calls cannot overlap and one cannot
    // clear the flag of the other. The scope exit must therefore clear it before it unlocks.
    FDisconnecting.store(true, std::memory_order_release);
    TScopeExit LDone([this] {
        FDisconnecting.store(false, std::memory_order_release);
        UnLockList();
    });
    // Counting down keeps the indices still to come valid if the current entry leaves the list.
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        TqzvWSConnectionServer* C = ConnectionOf(ContextAt(*L, I));
        if (!C) continue;
        try {
            if (!C->Active() || C->Disconnected()) continue;
            C->DisconnectPeer(false);
        } catch (Exception& E) {
            DoException(C, E.Message(), &E);
        }
    }
}

//--- An accepted connection -------------------------------------------------------------------

TqzvWSConnectionServer* TqzvWSServer_Net_Base::CreateConnection() { return new TqzvWSConnectionServer(); }

void TqzvWSServer_Net_Base::DoTCPConnect(TIdContext* AContext) {
    if (IsDestroying()) return;
    TIdTCPConnection* LTCP = AContext->Connection();
    TIdSocketHandle* LBinding = AContext->Binding();
    if (LBinding) {
        // Without a send timeout, a blocking send to a peer that has stopped reading could wait
        // without end; 0 leaves the socket's own setting.
        if (FOptions.WriteTimeOut > 0) LBinding->SetSockOpt(win::SOL_SOCKET, win::SO_SNDTIMEO, FOptions.WriteTimeOut);
        if (TCPKeepAlive().Enabled)
            LBinding->SetKeepAliveValues(true, TCPKeepAlive().Time, TCPKeepAlive().Interval);
    }
    TqzvWSConnectionServer* C = CreateConnection();
    bool LStored = false;
    // Runs on the normal path and again in the catch block, where LStored makes a second call do
    // nothing. A connection whose set-up failed must reach the slot as well, since DoTCPDisconnect
    // finds the object to release only there.
    auto Store = [&] {
        if (LStored) return;
        LockList();
        AContext->SetData(C);
        UnLockList();
        LStored = true;
    };
    try {
        C->SetServerSSL(FSSL);
        C->SetServerOriginsAllowed(FSecurityOptions.OriginsAllowed);
        C->SetValidateUTF8(FOptions.ValidateUTF8);
        C->SetCleanDisconnect(FOptions.CleanDisconnect);
        C->SetFragmentedMessages(FOptions.FragmentedMessages);
        // Any IOHandler type but the default turns this on, even when the option itself is off.
        C->SetRaiseDisconnectExceptions(FIOHandlerOptions.IOHandlerType != iohDefault ||
                                        FOptions.RaiseDisconnectExceptions);
        C->SetQueueOptions(FQueueOptions);
        C->Extensions().Assign(Extensions());
        C->SetMasked(false);
        // The whole list for now; the handshake, or DoProtocolFromURL, replaces it with the one
        // name in use.
        C->SetProtocol(BuildProtocolList());
        C->SetReadTimeOut(FOptions.ReadTimeOut());
        C->AssignTCPConnection(LTCP);

        C->OnMessage = [this](TqzvWSConnection* Conn, const String& T) { DoConnectionMessage(Conn, T); };
        C->OnBinary = [this](TqzvWSConnection* Conn, TMemoryStream& D) { DoConnectionBinary(Conn, D); };
        C->OnFragmented = [this](TqzvWSConnection* Conn, TMemoryStream& D, TOpcode O, bool AC) {
            DoConnectionFragment(Conn, D, O, AC);
        };
        C->OnUpdate = [this](TqzvWSConnection* Conn, int32_t AType) { DoConnectionUpdate(Conn, AType); };
        C->OnHandshake = OnHandshake;

        // The settings as they stand now, for engines made later.
        struct TEngineSettings {
            bool EnableConnectProtocol, EnablePush;
            int32_t HeaderTableSize, InitialWindowSize, MaxConcurrentStreams, MaxFrameSize, MaxHeaderListSize;
            Th2FragmentedData FragmentedData;
        };
        const TqzvHTTP2ServerSettings& S = FHTTP2Options.Settings;
        // Filled by position: the order must match the fields of the struct, as two swapped
        // integers would still compile.
        const TEngineSettings LEngine{S.EnableConnectProtocol, S.EnablePush,          S.HeaderTableSize,
                                      S.InitialWindowSize,     S.MaxConcurrentStreams, S.MaxFrameSize,
                                      S.MaxHeaderListSize,     FHTTP2Options.FragmentedData};
        // Captures its own copy of the values, so later changes to the server's options do not
        // reach this connection. The read side takes only the stream limit and the fragment mode;
        // the other call fills the settings frame.
        C->SetHTTP2EngineSetup([LEngine](TqzvHTTP2_Frame& E, bool aRead) {
            if (aRead) {
                E.SetMaxConcurrentStreams(LEngine.MaxConcurrentStreams);
                E.SetFragmentedData(LEngine.FragmentedData);
                return;
            }
            TqzvHTTP2_Frame_Settings& LSettings = E.Frame_Settings();
            LSettings.SetEnableConnectProtocol(LEngine.EnableConnectProtocol);
            LSettings.SetEnablePush(LEngine.EnablePush);
            LSettings.SetHeaderTableSize(LEngine.HeaderTableSize);
            LSettings.SetInitialWindowSize(LEngine.InitialWindowSize);
            LSettings.SetMaxConcurrentStreams(LEngine.MaxConcurrentStreams);
            LSettings.SetMaxFrameSize(LEngine.MaxFrameSize);
            LSettings.SetMaxHeaderListSize(LEngine.MaxHeaderListSize);
        });
        C->SetContext(AContext);

        // With port 8443 the line reads Alt-Svc: h2=":8443".
        if (FSSL && FHTTP2Options.Enabled && FHTTP2Options.AltSvc.Enabled)
            C->SetAltSvc("Alt-Svc: h2=\":" + std::to_string(FSSLOptions.Port) + "\"");

        if (FIOHandlerOptions.IOHandlerType != iohDefault && LTCP) {
            LTCP->OnDisconnected = [this, LTCP](TObject*) {
                // DisconnectAll closes connections while it holds the list's lock; the extra check
                // is left out for that time.
                if (FDisconnecting.load(std::memory_order_acquire)) return;
                try {
                    LTCP->CheckForGracefulDisconnect(false);
                } catch (const Exception&) {
                }
            };
        }
        if (Optimizations().Channels.Enabled) {
            C->OnSubscription = [this](TqzvWSConnection* Conn, const String& A) { AddChannelSubscription(Conn, A); };
            C->OnUnSubscription = [this](TqzvWSConnection* Conn, const String& A) {
                RemoveChannelSubscription(Conn, A);
            };
        }
        if (FAuthentication.Enabled) {
            C->OnAuthentication = [this](TqzvWSConnection* Conn, const String& U, const String& P, bool& A) {
                DoAuthentication(Conn, U, P, A);
            };
        }
        if (Throttle().Enabled && LTCP && LTCP->IOHandler()) {
            auto* LThrottler = new TIdInterceptThrottler(nullptr);
            LThrottler->SetBitsPerSec(Throttle().BitsPerSec);
            LTCP->IOHandler()->SetIntercept(LThrottler);
        }
        // Stored only after the handlers and options are in place, so a walk on another thread
        // does not meet a half-configured object, and before OnTCPConnect, whose handler can then
        // find it by GUID or index.
        Store();
        if (LBinding) C->SetServerIPVersion(LBinding->IPVersion());

        bool LAccept = true;
        if (OnTCPConnect) OnTCPConnect(C, LAccept);
        // A refusal takes the same way as a failed set-up. LAccept starts as true, so a server
        // without a handler accepts.
        if (!LAccept) throw TqzvWSException(RSConnectionRejected);
    } catch (Exception& E) {
        Store();
        DoError(C, E.Message());
    }
}

void TqzvWSServer_Net_Base::DoTCPDisconnect(TIdContext* AContext) {
    TqzvWSConnectionServer* C;
    {
        LockList();
        TScopeExit LUnlock([this] { UnLockList(); });
        C = ConnectionOf(AContext);
        // The component frees the object from here on, whatever the
        // notification mode: the context would free it again.
        if (C) AContext->SetData(nullptr);
    }
    // Empty when DiscardConnection has already taken the object out and released it.
    if (!C) return;
    {
        // The TCP connection goes with its context.
        TqzvWSConnectionLock L(*C);
        C->AssignTCPConnection(nullptr);
    }
    // A group never keeps a connection that is about to go.
    try {
        // A failure here is only reported, because the object must still be released below.
        if (FGroups) FGroups->Remove(C);
    } catch (Exception& E) {
        DoError(C, E.Message());
    }
    if (!C->Enabled()) {
        // Never upgraded: no disconnect to report, but an error event may
        // still refer to it.
        ReleaseConnection(C);
        return;
    }
    try {
        // Flagged before the event, so that handlers and DisconnectAll already see it as gone.
        C->FlagDisconnected(true);
        if (IsDestroying()) {
            FreeConnectionObject(C);
            return;
        }
        DoNotifyDisconnect(C);
    } catch (Exception& E) {
        DoError(C, E.Message());
    }
}

void TqzvWSServer_Net_Base::DoTCPException(TIdContext* AContext, Exception& AException) {
    TqzvWSConnectionServer* C;
    {
        LockList();
        TScopeExit LUnlock([this] { UnLockList(); });
        C = ConnectionOf(AContext);
    }
    DoException(C, AException.Message(), &AException);
}

void TqzvWSServer_Net_Base::DropTCPConnection(TIdContext* AContext) {
    if (!AContext || !AContext->Connection()) return;
    // Cleared first, so that the handler set in DoTCPConnect does not run for a disconnect the
    // server makes itself.
    AContext->Connection()->OnDisconnected = nullptr;
    AContext->Connection()->Disconnect(false);
}

//--- Relays --------------------------------------------------------------------------------------

void TqzvWSServer_Net_Base::DoConnectionMessage(TqzvWSConnection* Connection, const String& aText) {
    if (IsDestroying()) return;
    try {
        // The notification gets only the connection, so the text has to be stored there first.
        Connection->SetMsgReceived(aText);
        DoNotifyMessage(Connection);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSServer_Net_Base::DoConnectionBinary(TqzvWSConnection* Connection, TMemoryStream& aData) {
    if (IsDestroying()) return;
    try {
        aData.SetPosition(0);
        Connection->MsgBinaryReceived()->LoadFromStream(aData);
        DoNotifyBinary(Connection);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSServer_Net_Base::DoConnectionFragment(TqzvWSConnection* Connection, TMemoryStream& aData,
                                                 TOpcode aOpCode, bool aContinuation) {
    if (IsDestroying()) return;
    try {
        DoNotifyFragmented(Connection, aData, aOpCode, aContinuation);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSServer_Net_Base::DoConnectionUpdate(TqzvWSConnection* Connection, int32_t aType) {
    // Type 1 is what DoHandshake sends once the connection is enabled; other types are ignored.
    if (IsDestroying() || aType != 1) return;
    try {
        const TwsSpecification LSpec = Connection->Specification();
        // A switched-off version is dropped only now, after the upgrade reply. Enabled is then
        // asked anew, so that the connect event goes out only for a connection that is still up.
        if ((LSpec == spRFC6455 && !Specifications().RFC6455) ||
            (LSpec == spHixie76 && !Specifications().Drafts.Hixie76))
            Connection->DropConnection();
        if (Connection->Enabled()) DoNotifyConnect(Connection);
    } catch (Exception& E) {
        DoError(Connection, E.Message());
    }
}

void TqzvWSServer_Net_Base::DoAuthentication(TqzvWSConnection* Connection, const String& aUser,
                                             const String& aPassword, bool& aAuthenticated) {
    // Without a handler the result stays as it came in. TqzvWSHTTPServer calls this after checking
    // its own user list, so a handler has the last word on that result.
    if (OnAuthentication) OnAuthentication(Connection, aUser, aPassword, aAuthenticated);
}

}  // namespace qzv
