/*
 * Wraps one socket of the stack together with its local and peer address, and keeps such handles
 * in a collection. A socket comes in through AllocateSocket or Accept; both hand it to
 * AssignSocket, which stores the handle and updates the read list that Readable and Select wait
 * on. A client goes through AllocateSocket, Bind if wanted, and Connect; a server through
 * AllocateSocket, Bind and Listen, after which another handle object takes the connection in
 * Accept. FConnectionLock orders CloseSocket against the end of Connect, so one thread can close
 * while another is connecting.
 */
#include "foundation/sockets/qzvIdSocketHandle.h"

#include "foundation/core/qzvIdAntiFreezeBase.h"
#include "foundation/sockets/qzvIdStackBSDBase.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

using TLockScope = TScopedLock<TIdCriticalSection>;

}  // namespace

//--- Construction ---------------------------------------------------------------

TIdSocketHandle::TIdSocketHandle(TCollection* ACollection)
    : TCollectionItem(ACollection),
      FConnectionLock(new TIdCriticalSection()) {
    // Reset sets FPort to 0, so the collection's default port has to be taken after it.
    Reset(true);
    if (auto* LHandles = dynamic_cast<TIdSocketHandles*>(ACollection)) FPort = LHandles->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
    // Freed without Free(): close without the virtual steps.
    if (!FClosed) CloseSocketUnlocked(false);
    // Closing removes the socket from this list through AssignSocket, so the list may go only
    // afterwards.
    qzv::Free(FReadSocketList.load(std::memory_order_acquire));
}

TIdSocketList& TIdSocketHandle::ReadSocketList() {
    TIdSocketList* LList = FReadSocketList.load(std::memory_order_acquire);
    if (LList) return *LList;
    TOwned<TIdSocketList> LMade(TIdSocketList::CreateSocketList());
    // Threads may race to make the list, and the exchange lets one win. The loser's list is still
    // owned by LMade and goes with it, while the failed exchange has put the winner's pointer into
    // LList.
    if (FReadSocketList.compare_exchange_strong(LList, LMade.get(), std::memory_order_acq_rel)) return *LMade.release();
    return *LList;  // another thread made it first
}

void TIdSocketHandle::BeforeDestruction() {
    try {
        CloseSocket();
    } catch (...) {
        // A destructor step never raises.
    }
    // Set even when closing raised, so that the destructor does not try to close a second time.
    FClosed = true;
    TCollectionItem::BeforeDestruction();
}

//--- The socket -------------------------------------------------------------------

void TIdSocketHandle::AllocateSocket(int32_t ASocketType, int32_t AProtocol) {
    // Closing lets go of the socket but keeps FIP, FPort and FIPVersion, so a version or binding
    // set beforehand still holds for the new socket.
    CloseSocket();
    if (HandleAllocated()) Reset(true);
    AssignSocket(GStack()->NewSocketHandle(ASocketType, AProtocol, FIPVersion, FOverLapped));
}

// Makes ASocket the current socket, or leaves the object without one for Id_INVALID_SOCKET. The
// previous socket is only forgotten here, not closed; closing is the work of CloseSocketUnlocked.
void TIdSocketHandle::AssignSocket(TIdStackSocketHandle ASocket) {
    // -1 means the socket's receive time-out is not known, so ReceiveWithin sets it on first use.
    FReceiveTimeout = -1;
    TIdStackSocketHandle LOld = Handle();
    // The old socket must leave the list before FHandle is overwritten, or the list would go on
    // waiting on a socket this object no longer has.
    if (TIdSocketList* LList = FReadSocketList.load(std::memory_order_acquire); LList && LOld != Id_INVALID_SOCKET)
        LList->Remove(LOld);
    FHandle.store(ASocket, std::memory_order_release);
    FHandleAllocated.store(ASocket != Id_INVALID_SOCKET, std::memory_order_release);
    if (ASocket == Id_INVALID_SOCKET) {
        FSocketType = 0;
        return;
    }
    if (!FIO) ReadSocketList().Add(ASocket);
    // The type is asked of the socket itself, since an accepted socket arrives without one.
    // FHandle is already stored, as GetSockOpt works on Handle().
    GetSockOpt(win::SOL_SOCKET, win::SO_TYPE, FSocketType);
    if (FSocketType == win::SOCK_STREAM) {
        int32_t LNoDelay = 0;
        GetSockOpt(win::IPPROTO_TCP, win::TCP_NODELAY, LNoDelay);
        // TCP_NODELAY is the reverse of Nagle: an option value of 0 means Nagle is on.
        FUseNagle = LNoDelay == 0;
    }
}

// Does nothing without an allocated socket, so closing twice is harmless. CloseSocket holds
// FConnectionLock around it; the destructor calls it without the lock.
void TIdSocketHandle::CloseSocketUnlocked(bool AVirtualSteps) {
    if (!HandleAllocated()) return;
    // The flag falls before the disconnect, so a thread in Readable sees the closure at its next
    // check. FHandle keeps its value until LRelease runs, because the disconnect and the removal
    // from the read list still need it.
    FHandleAllocated.store(false, std::memory_order_release);
    // The socket is let go of even when closing it raises.
    struct TRelease {
        TIdSocketHandle* FSelf;
        ~TRelease() { FSelf->AssignSocket(Id_INVALID_SOCKET); }
    } LRelease{this};
    if (AVirtualSteps) {
        DisconnectSocket();
    } else {
        GStack()->Disconnect(Handle());
    }
}

void TIdSocketHandle::CloseSocket() {
    TLockScope LLock(*FConnectionLock);
    CloseSocketUnlocked(true);
}

void TIdSocketHandle::DisconnectSocket() { GStack()->Disconnect(Handle()); }

void TIdSocketHandle::Connect() {
    // The lock is not held during the connect, which may block; otherwise CloseSocket from another
    // thread could not break in. The flag is then tested under the lock, so the addresses are not
    // asked of a socket already closed.
    GStack()->Connect(Handle(), FPeerIP, FPeerPort, FIPVersion);
    // The owner may have closed the socket meanwhile (a connect time-out).
    TLockScope LLock(*FConnectionLock);
    if (HandleAllocated()) {
        UpdateBindingLocal();
        UpdateBindingPeer();
    }
}

void TIdSocketHandle::Bind() {
    // Left alone, the system's choice holds: the stand-in turns reuse on for
    // listening sockets, as servers here expect.
    if (FReuseSocket == rsTrue) {
        SetSockOpt(win::SOL_SOCKET, win::SO_REUSEADDR, 1);
    } else if (FReuseSocket == rsFalse) {
        SetSockOpt(win::SOL_SOCKET, win::SO_REUSEADDR, 0);
    }
    // The range counts only when no fixed port is set and both ends are nonzero. Ports are tried
    // from the top: 5000 to 5002 tries 5002, 5001, 5000. Whichever Exception a port raises, the
    // next one is tried, and the method raises only when the range is used up.
    if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
        if (FClientPortMin > FClientPortMax)
            throw EIdInvalidPortRange(Format(RSInvalidPortRange, {FClientPortMin, FClientPortMax}));
        for (int32_t LPort = FClientPortMax; LPort >= FClientPortMin; --LPort) {
            try {
                GStack()->Bind(Handle(), FIP, static_cast<uint16_t>(LPort), FIPVersion);
            } catch (const Exception&) {
                continue;  // taken: try the next one down
            }
            // Puts the port actually bound into FPort, so a later Bind on this object sees a fixed
            // port and passes over the range unless the port is cleared first.
            UpdateBindingLocal();
            return;
        }
        throw EIdCanNotBindPortInRange(Format(RSCanNotBindPortInRange, {FClientPortMin, FClientPortMax}));
    }
    try {
        GStack()->Bind(Handle(), FIP, FPort, FIPVersion);
    } catch (const Exception&) {
        RaiseChainedException(EIdCouldNotBindSocket());
    }
    UpdateBindingLocal();
}

void TIdSocketHandle::Listen(int32_t AQueueCount) { GStack()->Listen(Handle(), AQueueCount); }

// Takes a connection from the listening socket ASocket into this object, whose former addresses
// are dropped first. On false the object is left without a socket.
bool TIdSocketHandle::Accept(TIdStackSocketHandle ASocket) {
    Reset(true);
    String LIP;
    uint16_t LPort = 0;
    TIdIPVersion LVersion = Id_IPv4;
    // The address reported here goes into locals that are not used further; FPeerIP and FPeerPort
    // are read from the socket by UpdateBindingPeer.
    TIdStackSocketHandle LSocket = GStack()->Accept(ASocket, LIP, LPort, LVersion);
    if (LSocket == Id_INVALID_SOCKET) return false;
    AssignSocket(LSocket);
    // After a bind to the any-address only the accepted socket knows the
    // real local address.
    UpdateBindingLocal();
    UpdateBindingPeer();
    return true;
}

//--- Data ------------------------------------------------------------------------------

int32_t TIdSocketHandle::Receive(TIdBytes& VBuffer) { return GStack()->Receive(Handle(), VBuffer); }

// Reads at most VBuffer.size() bytes, so the caller sizes the buffer beforehand. Errors are
// returned as Id_SOCKET_ERROR by the branch that waits with Select, with WSAETIMEDOUT as the last
// error, the code Windows also gives when a socket's own receive time-out runs out.
int32_t TIdSocketHandle::ReceiveWithin(TIdBytes& VBuffer, int32_t AMSec) {
    auto* LStack = dynamic_cast<TIdStackBSDBase*>(GStack());
    if (!LStack) {
        if (Select(AMSec < 0 ? -2 : AMSec)) return Receive(VBuffer);
        GStack()->WSSetLastError(win::WSAETIMEDOUT);
        return Id_SOCKET_ERROR;
    }
    // The socket's own time-out: 0 waits without limit.
    const int32_t LTimeout = AMSec < 0 ? 0 : AMSec;
    // The option is set only when the value changes, which saves a system call per read.
    // SetSockOpt puts FReceiveTimeout back to -1, so the new value must be stored after it.
    if (LTimeout != FReceiveTimeout) {
        SetSockOpt(win::SOL_SOCKET, win::SO_RCVTIMEO, LTimeout);
        FReceiveTimeout = LTimeout;
    }
    uint8_t LScratch = 0;
    // data() of an empty vector may be null, so a scratch byte gives a valid pointer for a read of
    // length 0.
    return LStack->ReceiveRaw(Handle(), VBuffer.empty() ? &LScratch : VBuffer.data(),
                              static_cast<int32_t>(VBuffer.size()), 0);
}

int32_t TIdSocketHandle::Send(const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize) {
    return GStack()->Send(Handle(), ABuffer, AOffset, ASize);
}

void TIdSocketHandle::Send(const String& AData, const IIdTextEncodingPtr& AByteEncoding) {
    TIdBytes LBytes = EncodingOrDefault(AByteEncoding, nullptr)->GetBytes(AData);
    int32_t LOffset = 0;
    // One send may take only part of the data: of 10 bytes with 4 sent, the next round starts at
    // offset 4. A result of 0 ends the loop, which would otherwise spin without progress.
    while (LOffset < static_cast<int32_t>(LBytes.size())) {
        int32_t LSent = GStack()->CheckForSocketError(Send(LBytes, LOffset, -1));
        if (LSent <= 0) break;
        LOffset += LSent;
    }
}

void TIdSocketHandle::SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer, int32_t AOffset,
                             int32_t ASize, TIdIPVersion AIPVersion) {
    GStack()->SendTo(Handle(), ABuffer, AOffset, ASize, AIP, APort, AIPVersion);
}

void TIdSocketHandle::SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer, TIdIPVersion AIPVersion) {
    SendTo(AIP, APort, ABuffer, 0, -1, AIPVersion);
}

void TIdSocketHandle::SendTo(const String& AIP, uint16_t APort, const String& AData, TIdIPVersion AIPVersion,
                             const IIdTextEncodingPtr& AByteEncoding) {
    SendTo(AIP, APort, EncodingOrDefault(AByteEncoding, nullptr)->GetBytes(AData), AIPVersion);
}

int32_t TIdSocketHandle::RecvFrom(TIdBytes& ABuffer, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) {
    return GStack()->ReceiveFrom(Handle(), ABuffer, VIP, VPort, VIPVersion);
}

void TIdSocketHandle::Broadcast(const TIdBytes& AData, uint16_t APort, const String& AIP) {
    String LIP = Trim(AIP);
    // A given host is resolved for this handle's version. Without one, IPv4 uses the limited
    // broadcast address; IPv6 has no broadcast, so the call raises before any option is touched.
    if (!LIP.empty()) {
        LIP = GStack()->ResolveHost(LIP, FIPVersion);
    } else if (FIPVersion == Id_IPv4) {
        LIP = "255.255.255.255";
    } else {
        throw EIdIPVersionUnsupported();
    }
    // Windows refuses to send to a broadcast address without this option, so it is turned on for
    // the send even when FBroadcastEnabled is false; the stored choice is set again afterwards.
    SetSockOpt(win::SOL_SOCKET, win::SO_BROADCAST, 1);
    SendTo(LIP, APort, AData, FIPVersion);
    SetSockOpt(win::SOL_SOCKET, win::SO_BROADCAST, FBroadcastEnabled ? 1 : 0);
}

void TIdSocketHandle::Broadcast(const String& AData, uint16_t APort, const String& AIP,
                                const IIdTextEncodingPtr& AByteEncoding) {
    Broadcast(EncodingOrDefault(AByteEncoding, nullptr)->GetBytes(AData), APort, AIP);
}

//--- Waiting ---------------------------------------------------------------------------

bool TIdSocketHandle::Readable(int32_t AMSec) {
    // Both -1 and -2 ask for a wait without limit; from here on only -2 is used.
    if (AMSec == -1) AMSec = -2;
    // The flag is tested before each wait, so with sliced waiting a socket closed by another
    // thread ends the wait with an exception after one slice at the latest.
    auto LSingleWait = [this](int32_t ATime) {
        if (!HandleAllocated()) throw EIdConnClosedGracefully();
        return Select(ATime);
    };
    if (TIdAntiFreezeBase::ShouldUse()) {
        if (TIdAntiFreezeBase* LAntiFreeze = GAntiFreeze()) {
            const int32_t LIdle = LAntiFreeze->IdleTimeOut();
            if (AMSec == -2) {
                for (;;) {
                    if (LSingleWait(LIdle)) return true;
                }
            }
            // Cuts the wait into idle slices so that Select can run the anti-freeze step between
            // them. With 1000 ms and slices of 250, three rounds leave 250, which is no longer
            // above the slice, and the last wait below uses it up.
            while (LIdle < AMSec) {
                if (LSingleWait(LIdle)) return true;
                AMSec -= LIdle;
            }
        }
    }
    return LSingleWait(AMSec);
}

bool TIdSocketHandle::Select(int32_t ATimeout) {
    bool LReadable = ReadSocketList().SelectRead(ATimeout);
    // Runs after every wait, with true when nothing became readable.
    TIdAntiFreezeBase::DoProcess(!LReadable);
    return LReadable;
}

//--- Addresses -------------------------------------------------------------------------

void TIdSocketHandle::Reset(bool AResetLocal) {
    // Only forgets the socket, so an open one has to be closed before. Options such as
    // FReuseSocket and the client port range keep their values.
    AssignSocket(Id_INVALID_SOCKET);
    if (AResetLocal) {
        FIP.clear();
        FPort = 0;
    }
    FPeerIP.clear();
    FPeerPort = 0;
    FIPVersion = Id_IPv4;
}

void TIdSocketHandle::SetPeer(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
    FPeerIP = AIP;
    FPeerPort = APort;
    // Peer and binding share one FIPVersion, so of SetPeer and SetBinding the later call decides
    // the version for both.
    FIPVersion = AIPVersion;
}

void TIdSocketHandle::SetBinding(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
    FIP = AIP;
    FPort = APort;
    FIPVersion = AIPVersion;
}

void TIdSocketHandle::UpdateBindingLocal() { GStack()->GetSocketName(Handle(), FIP, FPort, FIPVersion); }

void TIdSocketHandle::UpdateBindingPeer() { GStack()->GetPeerName(Handle(), FPeerIP, FPeerPort, FIPVersion); }

//--- Options ----------------------------------------------------------------------------

void TIdSocketHandle::GetSockOpt(int32_t ALevel, int32_t AOptName, int32_t& VOptVal) {
    GStack()->GetSocketOption(Handle(), ALevel, AOptName, VOptVal);
}

void TIdSocketHandle::SetSockOpt(int32_t ALevel, int32_t AOptName, int32_t AOptVal) {
    // Whoever changes the receive time-out, the remembered value no longer holds. Forgetting it
    // before the call keeps this true even when setting the option raises.
    if (ALevel == win::SOL_SOCKET && AOptName == win::SO_RCVTIMEO) FReceiveTimeout = -1;
    GStack()->SetSocketOption(Handle(), ALevel, AOptName, AOptVal);
}

void TIdSocketHandle::SetKeepAliveValues(bool AEnabled, int32_t ATimeMS, int32_t AInterval) {
    GStack()->SetKeepAliveValues(Handle(), AEnabled, ATimeMS, AInterval);
}

void TIdSocketHandle::SetNagleOpt(bool AEnabled) {
    // The option exists for TCP only, and its value is the reverse of AEnabled.
    if (HandleAllocated() && FSocketType == win::SOCK_STREAM)
        SetSockOpt(win::IPPROTO_TCP, win::TCP_NODELAY, AEnabled ? 0 : 1);
}

void TIdSocketHandle::SetTTL(int32_t AValue) {
    // The hop limit is a different option at a different level for each IP version, so FIPVersion
    // must match the version the socket was made with.
    if (FIPVersion == Id_IPv4) {
        SetSockOpt(win::IPPROTO_IP, win::IP_TTL, AValue);
    } else {
        SetSockOpt(win::IPPROTO_IPV6, win::IPV6_UNICAST_HOPS, AValue);
    }
}

void TIdSocketHandle::SetLoopBack(bool AValue) { GStack()->SetLoopBack(Handle(), AValue, FIPVersion); }

void TIdSocketHandle::SetMulticastTTL(uint8_t AValue) { GStack()->SetMulticastTTL(Handle(), AValue, FIPVersion); }

void TIdSocketHandle::AddMulticastMembership(const String& AGroupIP) {
    // FIP goes along with the group here and in DropMulticastMembership, so if FIP changes in
    // between, the two calls name different pairs.
    GStack()->AddMulticastMembership(Handle(), AGroupIP, FIP, FIPVersion);
}

void TIdSocketHandle::DropMulticastMembership(const String& AGroupIP) {
    GStack()->DropMulticastMembership(Handle(), AGroupIP, FIP, FIPVersion);
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
    if (AValue == FIPVersion) return;
    // A socket's address family is fixed when it is made, so the version cannot change under an
    // open one. Setting the present value again is allowed.
    if (HandleAllocated()) throw EIdCannotSetIPVersionWhenConnected();
    FIPVersion = AValue;
}

void TIdSocketHandle::SetUseNagle(bool AValue) {
    if (AValue == FUseNagle) return;
    FUseNagle = AValue;
    SetNagleOpt(AValue);
}

void TIdSocketHandle::SetBroadcastEnabled(bool AValue) {
    if (AValue == FBroadcastEnabled) return;
    FBroadcastEnabled = AValue;
    if (HandleAllocated()) SetSockOpt(win::SOL_SOCKET, win::SO_BROADCAST, AValue ? 1 : 0);
}

void TIdSocketHandle::SetLingerState(int32_t AValue) {
    FLingerState = AValue;
    if (HandleAllocated()) GStack()->SetLingerState(Handle(), AValue);
}

// Copies addresses and version, not the socket: two objects holding one socket would both close
// it. The version is written directly, without the check in SetIPVersion.
void TIdSocketHandle::Assign(const TPersistent& Source) {
    if (auto* LSource = dynamic_cast<const TIdSocketHandle*>(&Source)) {
        FIP = LSource->FIP;
        FPort = LSource->FPort;
        FPeerIP = LSource->FPeerIP;
        FPeerPort = LSource->FPeerPort;
        FIPVersion = LSource->FIPVersion;
        return;
    }
    TCollectionItem::Assign(Source);
}

//--- TIdSocketHandles ----------------------------------------------------------------------

TIdSocketHandles::TIdSocketHandles(TPersistent* AOwner)
    : TOwnedCollection(AOwner, CollectionItemClass<TIdSocketHandle>()) {}

TIdSocketHandle* TIdSocketHandles::Add() {
    // The cast holds because the constructor gives the collection TIdSocketHandle as its item
    // class.
    auto* LResult = static_cast<TIdSocketHandle*>(TOwnedCollection::Add());
    LResult->SetPort(FDefaultPort);
    return LResult;
}

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TIdStackSocketHandle AHandle) const {
    // Searches from the end, so the latest item wins. Items without a socket hold
    // Id_INVALID_SOCKET, so looking for that value finds the last of them rather than nullptr.
    for (int32_t I = Count() - 1; I >= 0; --I) {
        if (GetItem(I)->Handle() == AHandle) return GetItem(I);
    }
    return nullptr;
}

}  // namespace qzv
