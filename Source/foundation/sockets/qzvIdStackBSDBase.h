// The parts of the socket stack that follow from the BSD socket model, on
// top of a few lower operations a concrete stack supplies.
#pragma once

#include "foundation/sockets/qzvIdStack.h"

namespace qzv {

inline constexpr const char* RSStackHostNotFound = "Host not found.";
inline constexpr const char* RSStackInvalidServiceName = "%s is not a valid service.";
inline constexpr const char* RSStackSetSizeExceeded = "Set Size Exceeded.";

QZV_DECLARE_EXCEPTION(EIdInvalidServiceName, EIdException);
QZV_DECLARE_EXCEPTION(EIdStackInitializationFailed, EIdStackError);
QZV_DECLARE_EXCEPTION_MSG(EIdStackSetSizeExceeded, EIdStackError, RSStackSetSizeExceeded);

// The Windows address family of an IP version; raises
// EIdIPVersionUnsupported for another version.
int32_t IPVersionToFamily(TIdIPVersion AIPVersion);

class TIdStackBSDBase : public TIdStack {
public:
    TIdStackBSDBase();

    using TIdStack::Accept;
    using TIdStack::GetPeerName;
    using TIdStack::GetSocketName;
    using TIdStack::SendTo;

    void SetLingerState(TIdStackSocketHandle ASocket, int32_t AValue) override;
    TIdStackSocketHandle NewSocketHandle(int32_t ASocketType, int32_t AProtocol, TIdIPVersion AIPVersion = Id_IPv4,
                                         bool ANonBlocking = false) override;
    void GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, int32_t& AOptVal) override;
    void SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, int32_t AOptVal) override;
    int32_t Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) override;
    int32_t Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset = 0,
                 int32_t ASize = -1) override;
    int32_t ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP, uint16_t& VPort,
                        TIdIPVersion& VIPVersion) override;
    int32_t SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                   const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4) override;
    void SetMulticastTTL(TIdStackSocketHandle AHandle, uint8_t AValue, TIdIPVersion AIPVersion) override;
    void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) override;
    void DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                                 TIdIPVersion AIPVersion) override;
    void AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                                TIdIPVersion AIPVersion) override;

    // The lower operations.
    virtual int32_t CloseSocketHandle(TIdStackSocketHandle ASocket) = 0;
    virtual int32_t ReceiveRaw(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ABufferLength, int32_t AFlags) = 0;
    virtual int32_t SendRaw(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength,
                            int32_t AFlags) = 0;
    virtual int32_t ShutdownSocket(TIdStackSocketHandle ASocket, int32_t AHow) = 0;
    virtual bool CheckIPVersionSupport(TIdIPVersion AIPVersion) = 0;
    virtual void GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, void* AOptVal,
                                 int32_t& AOptLen) = 0;
    virtual void SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, const void* AOptVal,
                                 int32_t AOptLen) = 0;
    virtual uint16_t WSGetServByName(const String& AServiceName) = 0;
    // The service names of a port; the caller owns the list.
    virtual TOwned<TStrings> WSGetServByPort(uint16_t APortNumber);
    virtual void AddServByPortToList(uint16_t APortNumber, TStrings& AAddresses) = 0;
    virtual int32_t RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ALength, int32_t AFlags,
                             String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
    virtual void WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags,
                          const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) = 0;
    virtual TIdStackSocketHandle WSSocket(int32_t AFamily, int32_t AStruct, int32_t AProtocol,
                                          bool ANonBlocking = false) = 0;
    virtual void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) = 0;
    virtual bool WouldBlock(int32_t AResult) = 0;

    // Address bytes (4 or 16, network order) as text: dotted IPv4, or eight
    // upper-case hex groups without compression for IPv6.
    String TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion);
    // Address text into 4 or 16 bytes (network order). An IPv4 part that is
    // not a number from 0 to 255, or text after the fourth part, raises the
    // conversion error.
    void TranslateStringToTInAddr(const String& AIP, void* VInAddr, TIdIPVersion AIPVersion);
};

}  // namespace qzv
