// The server component's watchdog (restart of a stopped listener, the
// monitor that connects to a running one) and its link to the outside
// load balancer.
#include <fstream>
#include <iterator>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// The SHA-256 fingerprint of the first certificate of a PEM file; empty
// when there is none.
String LeafFingerprint(const String& AFile) {
    // A file that cannot be opened leaves LData empty, which ends in the empty result below.
    std::ifstream LIn(AFile, std::ios::binary);
    const std::vector<char> LData((std::istreambuf_iterator<char>(LIn)), std::istreambuf_iterator<char>());
    auto* LNew = TlsFn<tfBIO_new_mem_buf>();
    auto* LRead = TlsFn<tfPEM_read_bio_X509>();
    auto* LFree = TlsFn<tfBIO_free>();
    if (LData.empty() || !LNew || !LRead || !LFree) return String();
    // The memory BIO reads LData in place and makes no copy, so the vector must outlive it. The
    // parsed certificate is an object of its own, which is why the BIO can be freed right after
    // the read, before the result is tested.
    PBIO LBio = LNew(LData.data(), static_cast<int>(LData.size()));
    if (!LBio) return String();
    PX509 LLeaf = LRead(LBio, nullptr, nullptr, nullptr);
    LFree(LBio);
    if (!LLeaf) return String();
    TIdX509 LView(LLeaf, true);
    return LView.Fingerprints()->SHA256AsString();
}

// Addresses that mean "every interface". A listener can bind to them, but a client needs a real
// one, so MonitorConnects puts the loopback address in their place.
bool AnyAddress(const String& AIP) { return AIP.empty() || AIP == "0.0.0.0" || AIP == "0:0:0:0:0:0:0:0" || AIP == "::"; }

}  // namespace

//--- Watchdog ------------------------------------------------------------------------------------

void TqzvWSServer_Net_Base::OnWatchDogTimer(TObject* Sender) {
    if (IsDestroying()) return;
    // Without synchronisation the check runs on the timer's own thread, otherwise on the main
    // thread. DoWatchDog tests IsDestroying again because destruction may have begun by the time
    // the main thread gets to it.
    if (NotifyEvents() == neNoSync)
        DoWatchDog();
    else
        RunOnMainThread([this] { DoWatchDog(); }, false);
    TqzvWSComponent_Server::OnWatchDogTimer(Sender);
}

void TqzvWSServer_Net_Base::OnWatchDogException(TObject*, Exception& E) { DoNotifyException(E.Message(), &E); }

void TqzvWSServer_Net_Base::DoWatchDog() {
    if (IsDestroying()) return;
    // One tick either starts an inactive server or probes an active one, never both, so a server
    // started here is probed on a later tick at the earliest.
    if (!Active())
        Start();
    else if (WatchDog().Monitor.Enabled)
        DoWatchDogMonitor();
}

void TqzvWSServer_Net_Base::DoWatchDogMonitor() {
    const String LSecret = WatchDogMonitorSecret();
    // No secret means no probe; it does not count as a failed one, which would restart the server
    // on every tick.
    if (LSecret.empty()) return;
    if (!MonitorConnects(LSecret)) ReStart();
}

bool TqzvWSServer_Net_Base::MonitorConnects(const String& aSecret) {
    TOwned<TqzvWSClient> LClient(new TqzvWSClient(nullptr));
    LClient->SetNotifyEvents(neNoSync);
    String LHost;
    String LCertFile;
    TqzvWSTLS_Options& T = LClient->TLSOptions();
    bool LSSL;
    {
        // What the server listens on, read under its main lock as the
        // owner changes it.
        EnterCS();
        TScopeExit LLeave([this] { LeaveCS(); });
        if (Bindings()->Count() > 0) LHost = Bindings()->GetItem(0)->IP();
        LSSL = FSSL;
        // With TLS on, only the TLS port is tried: if Port is 80 and FSSLOptions.Port is 443, the
        // probe goes to 443.
        LClient->SetPort(LSSL ? FSSLOptions.Port : Port());
        T.OpenSSL_Options.APIVersion = FSSLOptions.OpenSSL_Options.APIVersion;
        T.Version = FSSLOptions.Version;
        LCertFile = FSSLOptions.CertFile;
    }
    if (AnyAddress(LHost)) LHost = "127.0.0.1";
    LClient->SetHost(LHost);
    LClient->SetTLS(LSSL);
    if (LSSL) {
        // The listener is this process's own: its certificate is known,
        // whoever issued it and whatever name it carries. Any other one
        // is refused.
        T.VerifyCertificate = true;
        // The file is read after the main lock is released; only its path was copied under the
        // lock, so slow disk access does not hold up the server.
        const String LOwn = LeafFingerprint(LCertFile);
        // LOwn is captured by value because the handler runs during Connect, after this block and
        // its local have ended.
        LClient->OnSSLVerifyPeer = [LOwn](TObject*, TIdX509* ACertificate, bool, int32_t ADepth, int32_t,
                                          bool& AAccept) {
            if (ADepth > 0) {
                // The chain above the leaf proves nothing more here.
                AAccept = true;
                return;
            }
            // When the certificate file gave no fingerprint LOwn is empty and the leaf is refused,
            // so two empty texts can never count as a match.
            AAccept = !LOwn.empty() && ACertificate && ACertificate->Fingerprints()->SHA256AsString() == LOwn;
        };
    }
    LClient->Options().SetParameters("/" + aSecret);
    // A Monitor.Timeout of 10 is passed on as 10000.
    const int32_t LTimeout = WatchDog().Monitor.Timeout * 1000;
    bool LConnected = false;
    try {
        LConnected = LClient->Connect(LTimeout);
    } catch (const Exception&) {
        // A raised error counts as a failed probe, just like a false result, and leads
        // DoWatchDogMonitor to restart the server.
        LConnected = false;
    }
    return LConnected;
}

//--- The load balancer's link -------------------------------------------------------------------

TqzvWSLoadBalancerClient& TqzvWSServer_Net_Base::ClientLoadBalancer() {
    // The link is made on first use, once even when several threads ask together. Host, Port and
    // AutoRestart are read at that moment, and later changes to FLoadBalancer are not copied here.
    // If the setup raises, the next call tries again.
    std::call_once(FClientLoadBalancerMade, [this] {
        auto L = MakeOwned<TqzvWSLoadBalancerClient>();
        L->SetHost(FLoadBalancer.Host);
        L->SetPort(FLoadBalancer.Port);
        if (FLoadBalancer.AutoRestart > 0) {
            L->WatchDog().Interval = FLoadBalancer.AutoRestart;
            L->WatchDog().Enabled = true;
        }
        L->OnConnect = [this](TqzvWSConnection* C) { DoLoadBalancerConnect(C); };
        // The handlers call into this component, so each one that forwards something to it first
        // drops what arrives once destruction has begun.
        L->OnWriteDataText = [this](const String& aGuid, const String& aText) {
            if (!IsDestroying()) WriteDataLocal(aGuid, &aText, nullptr, 0, stmNone);
        };
        L->OnWriteDataBinary = [this](const String& aGuid, TStream& aStream) {
            if (!IsDestroying()) WriteDataLocal(aGuid, nullptr, &aStream, 0, stmNone);
        };
        L->OnBroadCastText = [this](const String& aText, const String& aChannel, const String& aProtocol,
                                    const String& aExclude, const String& aInclude) {
            // The order of the texts differs between the two sides: the event gives channel,
            // protocol, exclude, include, while DoBroadcast takes include, exclude, protocol,
            // channel. All are String, so the compiler would not notice a swap.
            if (!IsDestroying())
                DoBroadcast(aText, nullptr, stmNone, 0, aInclude, aExclude, aProtocol, aChannel, bkText);
        };
        L->OnBroadCastBinary = [this](TStream& aStream, const String& aChannel, const String& aProtocol,
                                      const String& aExclude, const String& aInclude, int32_t aSize,
                                      TwsStreaming aStreaming) {
            if (!IsDestroying())
                DoBroadcast(String(), &aStream, aStreaming, aSize, aInclude, aExclude, aProtocol, aChannel, bkStream);
        };
        L->OnDisconnect = [this](TqzvWSConnection* C, int32_t aCode) {
            if (!IsDestroying() && OnLoadBalancerDisconnect) OnLoadBalancerDisconnect(C, aCode);
        };
        L->OnError = [this](TqzvWSConnection*, const String& aError) {
            if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, aError);
        };
        L->OnException = [this](TqzvWSConnection*, Exception& E) {
            if (!IsDestroying() && OnLoadBalancerError) OnLoadBalancerError(this, E.Message());
        };
        // Stored last, so a setup that raised midway leaves the pointer null.
        FClientLoadBalancer = std::move(L);
    });
    return *FClientLoadBalancer;
}

void TqzvWSServer_Net_Base::LoadBalancerStart() { ClientLoadBalancer().SetActive(true); }

// Tests the pointer directly, since going through ClientLoadBalancer would create a link just to
// stop it.
void TqzvWSServer_Net_Base::LoadBalancerStop() {
    // Gone once destruction freed it.
    if (FClientLoadBalancer) FClientLoadBalancer->SetActive(false);
}

// Introduces this server to the balancer in a fixed order: its Guid, its bindings, the connections
// it already has, and the ready message at the end.
void TqzvWSServer_Net_Base::DoLoadBalancerConnect(TqzvWSConnection* Connection) {
    if (IsDestroying()) return;
    if (OnLoadBalancerConnect) OnLoadBalancerConnect(Connection);
    TqzvWSLoadBalancerClient& LLink = ClientLoadBalancer();

    TqzvWSLoadBalancerServerData LData;
    LData.SetGuid(FLoadBalancer.Guid);
    // The qualified name calls TqzvWSClient's own WriteData, whatever TqzvWSLoadBalancerClient
    // declares under that name.
    LLink.TqzvWSClient::WriteData(LData.Write());

    auto SendBinding = [&](const String& AHost, int32_t APort, bool ASSL) {
        TqzvWSLoadBalancerServerBinding LBinding;
        LBinding.SetHost(AHost);
        LBinding.SetPort(APort);
        LBinding.SetSSL(ASSL);
        LLink.TqzvWSClient::WriteData(LBinding.Write());
    };
    if (FLoadBalancer.AutoRegisterBindings) {
        TIdSocketHandles* LBindings = Bindings();
        for (int32_t I = 0; I < LBindings->Count(); ++I) {
            TIdSocketHandle* B = LBindings->GetItem(I);
            // Whether a binding is secure is told from its port alone: with FSSLOptions.Port at
            // 443, each binding on 443 is sent as TLS and the others as plain.
            SendBinding(B->IP(), B->Port(), B->Port() == FSSLOptions.Port);
        }
    }
    for (int32_t I = 0; I < FLoadBalancer.Bindings.Count(); ++I) {
        String LHost;
        int32_t LPort = 0;
        bool LSecure = false;
        try {
            // An entry that is no usable URL is skipped, whether the split returns false or
            // raises, so the remaining entries are still sent. These come in addition to the
            // automatic bindings above.
            if (!SplitWebSocketURL(FLoadBalancer.Bindings.Strings(I), LHost, LPort, LSecure)) continue;
        } catch (const Exception&) {
            continue;
        }
        SendBinding(LHost, LPort, LSecure);
    }

    {
        // The list stays locked for the whole walk, sends included, so the contexts in it cannot
        // be removed meanwhile.
        TList* L = LockList();
        TScopeExit LUnlock([this] { UnLockList(); });
        for (int32_t I = L->Count() - 1; I >= 0; --I) {
            auto* LContext = static_cast<TIdContext*>(static_cast<TObject*>(L->Items(I)));
            // A context whose Data is not a server connection gives null here and is passed over.
            auto* C = LContext ? dynamic_cast<TqzvWSConnectionServer*>(LContext->Data()) : nullptr;
            if (!C) continue;
            try {
                // An error is reported for this connection only; the walk goes on with the next
                // one.
                SendLoadBalancerConnection(C, true);
            } catch (Exception& E) {
                DoException(C, E.Message(), &E);
            }
        }
    }
    // Sent after everything else, so the balancer has the bindings and connections before it hears
    // that the server is ready.
    LLink.TqzvWSClient::WriteData(String(qzvLBServerReady));
}

void TqzvWSServer_Net_Base::SendLoadBalancerConnection(TqzvWSConnection* Connection, bool aActive) {
    TqzvWSLoadBalancerClientConnection LNotice;
    LNotice.SetActive(aActive);
    LNotice.SetGuid(Connection->Guid());
    LNotice.SetIP(Connection->IP());
    LNotice.SetProtocol(Connection->Protocol());
    LNotice.SetChannel(Connection->Subscriptions().Text());
    ClientLoadBalancer().TqzvWSClient::WriteData(LNotice.Write());
}

void TqzvWSServer_Net_Base::DoNotifyConnect(TqzvWSConnection* Connection) {
    TqzvWSComponent_Server::DoNotifyConnect(Connection);
    if (!FLoadBalancer.Enabled || IsDestroying() || !Connection) return;
    // A notice that cannot be sent is reported and goes no further, so trouble with the balancer
    // does not break the handling of the client's own connection.
    try {
        SendLoadBalancerConnection(Connection, true);
    } catch (Exception& E) {
        DoNotifyException(E.Message(), &E);
    }
}

void TqzvWSServer_Net_Base::DoNotifyDisconnect(TqzvWSConnection* Connection) {
    // The reverse of DoNotifyConnect: the notice goes out before the inherited step, while the
    // connection's Guid, IP and subscriptions have not yet been through its disconnect handling.
    if (FLoadBalancer.Enabled && !IsDestroying() && Connection) {
        try {
            SendLoadBalancerConnection(Connection, false);
        } catch (Exception& E) {
            DoNotifyException(E.Message(), &E);
        }
    }
    TqzvWSComponent_Server::DoNotifyDisconnect(Connection);
}

}  // namespace qzv
