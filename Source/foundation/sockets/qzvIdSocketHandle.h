// One operating-system socket with what the library keeps about it: local
// and peer addresses, the IP version, the managed options (address reuse,
// Nagle, broadcast, linger), a client port range for binding, a one-socket
// read list for waiting, and a lock that keeps connect and close apart.
// Every socket call goes through the process-wide stack.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/core/qzvIdGlobal.h"
#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/Classes.h"

namespace qzv {

class TIdSocketHandle : public TCollectionItem {
public:
    // Inside a TIdSocketHandles, Port starts at its DefaultPort.
    explicit TIdSocketHandle(TCollection* ACollection = nullptr);
    ~TIdSocketHandle() override;
    void BeforeDestruction() override;

    // Closes any socket held, then takes a new one from the stack.
    void AllocateSocket(int32_t ASocketType = win::SOCK_STREAM, int32_t AProtocol = 0);
    // Replaces the socket (Id_INVALID_SOCKET: none) and reads its type and
    // Nagle setting back.
    void AssignSocket(TIdStackSocketHandle ASocket);
    // Under the connection lock: releases the socket, keeping the addresses.
    virtual void CloseSocket();
    // Connects to PeerIP:PeerPort (blocking); a close from another thread
    // ends it.
    virtual void Connect();
    // To IP:Port, or with Port 0 and a client port range, to the highest free
    // port of the range. Raises EIdInvalidPortRange, EIdCanNotBindPortInRange
    // or EIdCouldNotBindSocket (the stack's error inside).
    void Bind();
    void Listen(int32_t AQueueCount = 15);
    // Takes the next connection of the listening ASocket; whether there was
    // one.
    bool Accept(TIdStackSocketHandle ASocket);
    int32_t Receive(TIdBytes& VBuffer);
    // One receive that waits at most AMSec for data itself (-1 and -2:
    // without limit; AMSec is not 0), through the socket's receive time-out:
    // the count, 0 at the peer's close, or Id_SOCKET_ERROR with the stack's
    // last error set (WSAETIMEDOUT when the time ran out) instead of an
    // exception.
    int32_t ReceiveWithin(TIdBytes& VBuffer, int32_t AMSec);
    int32_t Send(const TIdBytes& ABuffer, int32_t AOffset = 0, int32_t ASize = -1);
    // Sends the whole text, encoded (the default encoding when none).
    void Send(const String& AData, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                TIdIPVersion AIPVersion);
    void SendTo(const String& AIP, uint16_t APort, const TIdBytes& ABuffer, TIdIPVersion AIPVersion);
    void SendTo(const String& AIP, uint16_t APort, const String& AData, TIdIPVersion AIPVersion,
                const IIdTextEncodingPtr& AByteEncoding = nullptr);
    int32_t RecvFrom(TIdBytes& ABuffer, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion);
    // To AIP (empty: 255.255.255.255 for IPv4; IPv6 raises
    // EIdIPVersionUnsupported) with SO_BROADCAST on for the send.
    void Broadcast(const TIdBytes& AData, uint16_t APort, const String& AIP = "");
    void Broadcast(const String& AData, uint16_t APort, const String& AIP = "",
                   const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // Waits until data can be read: -1 and -2 without limit. With an active
    // anti-freeze the wait goes in slices of its IdleTimeOut. Raises
    // EIdConnClosedGracefully when there is no socket.
    bool Readable(int32_t AMSec = -1);
    bool Select(int32_t ATimeout);
    void Reset(bool AResetLocal = true);
    void SetPeer(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
    void SetBinding(const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);
    void UpdateBindingLocal();
    void UpdateBindingPeer();
    void GetSockOpt(int32_t ALevel, int32_t AOptName, int32_t& VOptVal);
    void SetSockOpt(int32_t ALevel, int32_t AOptName, int32_t AOptVal);
    void SetKeepAliveValues(bool AEnabled, int32_t ATimeMS, int32_t AInterval);
    void SetNagleOpt(bool AEnabled);
    void SetTTL(int32_t AValue);
    void SetLoopBack(bool AValue);
    void SetMulticastTTL(uint8_t AValue);
    void AddMulticastMembership(const String& AGroupIP);
    void DropMulticastMembership(const String& AGroupIP);

    // From another TIdSocketHandle: IP, Port, PeerIP, PeerPort, IPVersion.
    void Assign(const TPersistent& Source) override;

    TIdStackSocketHandle Handle() const { return FHandle.load(std::memory_order_acquire); }
    bool HandleAllocated() const { return FHandleAllocated.load(std::memory_order_acquire); }
    const String& IP() const { return FIP; }
    void SetIP(const String& AValue) { FIP = AValue; }
    uint16_t Port() const { return FPort; }
    void SetPort(uint16_t AValue) { FPort = AValue; }
    const String& PeerIP() const { return FPeerIP; }
    uint16_t PeerPort() const { return FPeerPort; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    // Raises EIdCannotSetIPVersionWhenConnected while a socket is held.
    void SetIPVersion(TIdIPVersion AValue);
    uint16_t ClientPortMin() const { return FClientPortMin; }
    void SetClientPortMin(uint16_t AValue) { FClientPortMin = AValue; }
    uint16_t ClientPortMax() const { return FClientPortMax; }
    void SetClientPortMax(uint16_t AValue) { FClientPortMax = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue);
    bool BroadcastEnabled() const { return FBroadcastEnabled; }
    void SetBroadcastEnabled(bool AValue);
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    // The value last written (0 until then). With a socket it is applied to
    // that socket: negative closes gracefully, 0 or more lingers that many
    // seconds.
    int32_t LingerState() const { return FLingerState; }
    void SetLingerState(int32_t AValue);
    bool OverLapped() const { return FOverLapped; }
    void SetOverLapped(bool AValue) { FOverLapped = AValue; }
    bool IO() const { return FIO; }
    void SetIO(bool AValue) { FIO = AValue; }
    int32_t SocketType() const { return FSocketType; }
    const String& Name() const { return FName; }
    void SetName(const String& AValue) { FName = AValue; }

protected:
    // Closes the system socket through the stack.
    virtual void DisconnectSocket();

private:
    // Releases the socket; the destructor's form skips the virtual step.
    void CloseSocketUnlocked(bool AVirtualSteps);

    // The list Select waits on, made when first needed: an engine's socket
    // (IO) never waits on one.
    TIdSocketList& ReadSocketList();

    std::atomic<TIdSocketList*> FReadSocketList{nullptr};
    TOwned<TIdCriticalSection> FConnectionLock;
    String FName;
    String FIP;
    String FPeerIP;
    std::atomic<TIdStackSocketHandle> FHandle{Id_INVALID_SOCKET};
    std::atomic<bool> FHandleAllocated{false};
    int32_t FLingerState = 0;
    int32_t FSocketType = 0;
    // The receive time-out ReceiveWithin last gave the socket (-1: not
    // known, as after a new socket or another setting of it).
    int32_t FReceiveTimeout = -1;
    uint16_t FPort = 0;
    uint16_t FPeerPort = 0;
    uint16_t FClientPortMin = 0;
    uint16_t FClientPortMax = 0;
    TIdIPVersion FIPVersion = Id_IPv4;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FIO = false;
    bool FOverLapped = false;
    bool FBroadcastEnabled = false;
    bool FUseNagle = true;
    bool FClosed = false;
};

class TIdSocketHandles : public TOwnedCollection {
public:
    explicit TIdSocketHandles(TPersistent* AOwner = nullptr);

    // A new handle whose Port is DefaultPort.
    TIdSocketHandle* Add();
    // The last handle holding AHandle, nullptr when none does.
    TIdSocketHandle* BindingByHandle(TIdStackSocketHandle AHandle) const;
    TIdSocketHandle* GetItem(int32_t AIndex) const { return static_cast<TIdSocketHandle*>(Items(AIndex)); }
    void SetItem(int32_t AIndex, const TIdSocketHandle& AValue) { SetItems(AIndex, AValue); }
    uint16_t DefaultPort() const { return FDefaultPort; }
    void SetDefaultPort(uint16_t AValue) { FDefaultPort = AValue; }

private:
    uint16_t FDefaultPort = 0;
};

}  // namespace qzv
