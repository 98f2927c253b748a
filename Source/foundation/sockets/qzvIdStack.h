// The socket stack: the library's one door to the operating system's
// sockets. One instance serves the process; it is created by its first user
// and freed by its last (IncUsage / DecUsage).
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>

#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "platform/win/WinSock2.h"

namespace qzv {

//--- Types and constants ---------------------------------------------------------

using TIdStackSocketHandle = win::SOCKET;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = win::INVALID_SOCKET;
inline constexpr int32_t Id_SOCKET_ERROR = -1;

inline constexpr const char* RSStackError = "Socket Error # %d\r\n%s";
inline constexpr const char* RSStackEINTR = "Interrupted system call.";
inline constexpr const char* RSStackEBADF = "Bad file number.";
inline constexpr const char* RSStackEACCES = "Access denied.";
inline constexpr const char* RSStackEFAULT = "Buffer fault.";
inline constexpr const char* RSStackEINVAL = "Invalid argument.";
inline constexpr const char* RSStackEMFILE = "Too many open files.";
inline constexpr const char* RSStackEWOULDBLOCK = "Operation would block.";
inline constexpr const char* RSStackEINPROGRESS = "Operation now in progress.";
inline constexpr const char* RSStackEALREADY = "Operation already in progress.";
inline constexpr const char* RSStackENOTSOCK = "Socket operation on non-socket.";
inline constexpr const char* RSStackEDESTADDRREQ = "Destination address required.";
inline constexpr const char* RSStackEMSGSIZE = "Message too long.";
inline constexpr const char* RSStackEPROTOTYPE = "Protocol wrong type for socket.";
inline constexpr const char* RSStackENOPROTOOPT = "Bad protocol option.";
inline constexpr const char* RSStackEPROTONOSUPPORT = "Protocol not supported.";
inline constexpr const char* RSStackESOCKTNOSUPPORT = "Socket type not supported.";
inline constexpr const char* RSStackEOPNOTSUPP = "Operation not supported on socket.";
inline constexpr const char* RSStackEPFNOSUPPORT = "Protocol family not supported.";
inline constexpr const char* RSStackEAFNOSUPPORT = "Address family not supported by protocol family.";
inline constexpr const char* RSStackEADDRINUSE = "Address already in use.";
inline constexpr const char* RSStackEADDRNOTAVAIL = "Cannot assign requested address.";
inline constexpr const char* RSStackENETDOWN = "Network is down.";
inline constexpr const char* RSStackENETUNREACH = "Network is unreachable.";
inline constexpr const char* RSStackENETRESET = "Net dropped connection or reset.";
inline constexpr const char* RSStackECONNABORTED = "Software caused connection abort.";
inline constexpr const char* RSStackECONNRESET = "Connection reset by peer.";
inline constexpr const char* RSStackENOBUFS = "No buffer space available.";
inline constexpr const char* RSStackEISCONN = "Socket is already connected.";
inline constexpr const char* RSStackENOTCONN = "Socket is not connected.";
inline constexpr const char* RSStackESHUTDOWN = "Cannot send or receive after socket is closed.";
inline constexpr const char* RSStackETOOMANYREFS = "Too many references, cannot splice.";
inline constexpr const char* RSStackETIMEDOUT = "Connection timed out.";
inline constexpr const char* RSStackECONNREFUSED = "Connection refused.";
inline constexpr const char* RSStackELOOP = "Too many levels of symbolic links.";
inline constexpr const char* RSStackENAMETOOLONG = "File name too long.";
inline constexpr const char* RSStackEHOSTDOWN = "Host is down.";
inline constexpr const char* RSStackEHOSTUNREACH = "No route to host.";
inline constexpr const char* RSStackENOTEMPTY = "Directory not empty";

inline constexpr const char* RSStackCriticalSectionNilIncUsage = "GStackCriticalSection is nil in TIdStack.IncUsage";
inline constexpr const char* RSStackCriticalSectionNilDecUsage = "GStackCriticalSection is nil in TIdStack.DecUsage";
inline constexpr const char* RSStackAlreadyCreated = "Stack already created.";
inline constexpr const char* RSStackClassUndefined = "Stack Class is undefined.";
inline constexpr const char* RSIPVersionUnsupported = "The requested IPVersion / Address family is not supported.";

//--- Exceptions --------------------------------------------------------------------

// A failed socket call with the system's socket error code.
class EIdSocketError : public EIdException {
public:
    EIdSocketError(int32_t AErr, const String& AMsg) : EIdException(AMsg), FLastError(AErr) {}
    int32_t LastError() const { return FLastError; }

private:
    int32_t FLastError;
};

// The error code 10038: the handle is no socket.
class EIdNotASocket : public EIdSocketError {
public:
    using EIdSocketError::EIdSocketError;
};

QZV_DECLARE_EXCEPTION(EIdStackError, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdIPVersionUnsupported, EIdStackError, RSIPVersionUnsupported);

//--- Packet information ----------------------------------------------------------------

// What ReceiveMsg learns about one datagram.
class TIdPacketInfo : public TObject {
public:
    void Reset();

    const String& SourceIP() const { return FSourceIP; }
    void SetSourceIP(const String& AValue) { FSourceIP = AValue; }
    uint16_t SourcePort() const { return FSourcePort; }
    void SetSourcePort(uint16_t AValue) { FSourcePort = AValue; }
    uint32_t SourceIF() const { return FSourceIF; }
    void SetSourceIF(uint32_t AValue) { FSourceIF = AValue; }
    TIdIPVersion SourceIPVersion() const { return FSourceIPVersion; }
    void SetSourceIPVersion(TIdIPVersion AValue) { FSourceIPVersion = AValue; }
    const String& DestIP() const { return FDestIP; }
    void SetDestIP(const String& AValue) { FDestIP = AValue; }
    uint16_t DestPort() const { return FDestPort; }
    void SetDestPort(uint16_t AValue) { FDestPort = AValue; }
    uint32_t DestIF() const { return FDestIF; }
    void SetDestIF(uint32_t AValue) { FDestIF = AValue; }
    TIdIPVersion DestIPVersion() const { return FDestIPVersion; }
    void SetDestIPVersion(TIdIPVersion AValue) { FDestIPVersion = AValue; }
    uint8_t TTL() const { return FTTL; }
    void SetTTL(uint8_t AValue) { FTTL = AValue; }

private:
    String FSourceIP;
    uint16_t FSourcePort = 0;
    uint32_t FSourceIF = 0;
    TIdIPVersion FSourceIPVersion = Id_IPv4;
    String FDestIP;
    uint16_t FDestPort = 0;
    uint32_t FDestIF = 0;
    TIdIPVersion FDestIPVersion = Id_IPv4;
    uint8_t FTTL = 0;
};

//--- Local addresses ------------------------------------------------------------------

class TIdStackLocalAddress : public TCollectionItem {
public:
    TIdStackLocalAddress(TCollection* ACollection, TIdIPVersion AIPVersion, const String& AIPAddress);

    TIdIPVersion IPVersion() const { return FIPVersion; }
    const String& IPAddress() const { return FIPAddress; }
    const String& InterfaceName() const { return FInterfaceName; }
    void SetInterfaceName(const String& AValue) { FInterfaceName = AValue; }
    uint32_t InterfaceIndex() const { return FInterfaceIndex; }
    void SetInterfaceIndex(uint32_t AValue) { FInterfaceIndex = AValue; }

private:
    TIdIPVersion FIPVersion;
    String FIPAddress;
    String FInterfaceName;
    uint32_t FInterfaceIndex = 0;
};

class TIdStackLocalAddressIPv4 : public TIdStackLocalAddress {
public:
    TIdStackLocalAddressIPv4(TCollection* ACollection, const String& AIPAddress, const String& ASubNetMask);
    const String& SubNetMask() const { return FSubNetMask; }

private:
    String FSubNetMask;
};

class TIdStackLocalAddressIPv6 : public TIdStackLocalAddress {
public:
    TIdStackLocalAddressIPv6(TCollection* ACollection, const String& AIPAddress);
};

class TIdStackLocalAddressList : public TCollection {
public:
    TIdStackLocalAddressList();

    TIdStackLocalAddress* Addresses(int32_t AIndex) const { return GetAddress(AIndex); }
    TIdStackLocalAddress* GetAddress(int32_t AIndex) const;
    // The first item with exactly that address text, -1 when none.
    int32_t IndexOfIP(const String& AIP) const;
    int32_t IndexOfIP(const String& AIP, TIdIPVersion AIPVersion) const;
};

//--- Socket lists ------------------------------------------------------------------------

class TIdSocketList;

// The class of a socket list: how to make one and its class-level wait.
struct TIdSocketListClass {
    std::function<TIdSocketList*()> Create;
    std::function<bool(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                       int32_t ATimeout)>
        Select;
};

// A set of sockets that can be waited on; every operation runs under its lock.
class TIdSocketList : public TObject {
public:
    TIdSocketList();
    ~TIdSocketList() override;

    virtual TIdStackSocketHandle GetItem(int32_t AIndex) = 0;
    TIdStackSocketHandle Items(int32_t AIndex) { return GetItem(AIndex); }
    virtual void Add(TIdStackSocketHandle AHandle) = 0;
    // A new list with the same sockets; the caller owns it.
    virtual TIdSocketList* Clone() = 0;
    virtual int32_t Count() = 0;
    virtual void Remove(TIdStackSocketHandle AHandle) = 0;
    virtual void Clear() = 0;
    virtual bool ContainsSocket(TIdStackSocketHandle AHandle) = 0;
    // Class-level wait; this base has none.
    static bool Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                       int32_t ATimeout = -2);
    virtual bool SelectRead(int32_t ATimeout = -2) = 0;
    // As SelectRead; when something is readable VSocketList (made when
    // null; the caller owns it) receives the readable sockets.
    virtual bool SelectReadList(TIdSocketList*& VSocketList, int32_t ATimeout = -2) = 0;

    void Lock();
    void Unlock();
    // A new list of the process's socket-list class.
    static TIdSocketList* CreateSocketList();

protected:
    TOwned<TIdCriticalSection> FLock;
};

//--- The stack -----------------------------------------------------------------------------

// The stack's own way of sending a whole file (socket, file name) → bytes
// sent; raises on failure.
using TIdServeFileProc = int64_t (*)(TIdStackSocketHandle ASocket, const String& AFileName);

class TIdStack : public TObject {
public:
    TIdStack();
    ~TIdStack() override;

    // Take and give back one use of the process-wide stack.
    static void IncUsage();
    static void DecUsage();

    // The linger value of one socket: negative closes gracefully (shutdown
    // for sending, then close), 0 or more closes with SO_LINGER on for that
    // many seconds.
    virtual void SetLingerState(TIdStackSocketHandle ASocket, int32_t AValue) = 0;
    virtual String HostNameToAddress(const String& AHostName, TIdIPVersion AIPVersion = Id_IPv4) = 0;
    virtual String ReadLocalHostName() = 0;
    virtual TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                        TIdIPVersion& VIPVersion) = 0;
    virtual void Bind(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
                      TIdIPVersion AIPVersion = Id_IPv4) = 0;
    virtual void Connect(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
                         TIdIPVersion AIPVersion = Id_IPv4) = 0;
    // Shuts the socket down as its linger value says and closes it.
    virtual void Disconnect(TIdStackSocketHandle ASocket) = 0;
    virtual int32_t IOControl(TIdStackSocketHandle s, uint32_t cmd, uint32_t& arg) = 0;
    virtual void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) = 0;
    virtual void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                               TIdIPVersion& VIPVersion) = 0;
    virtual String HostByAddress(const String& AAddress, TIdIPVersion AIPVersion = Id_IPv4) = 0;
    virtual uint16_t HostToNetwork(uint16_t AValue) = 0;
    virtual uint32_t HostToNetwork(uint32_t AValue) = 0;
    virtual uint64_t HostToNetwork(uint64_t AValue) = 0;
    virtual TIdIPv6Address HostToNetwork(const TIdIPv6Address& AValue);
    virtual void Listen(TIdStackSocketHandle ASocket, int32_t ABackLog) = 0;
    virtual int32_t WSGetLastError() = 0;
    virtual void WSSetLastError(int32_t AErr) = 0;
    virtual String WSTranslateSocketErrorMsg(int32_t AErr);
    // EIdNotASocket for 10038, EIdSocketError for every other code.
    [[noreturn]] void RaiseSocketError(int32_t AErr);
    virtual TIdStackSocketHandle NewSocketHandle(int32_t ASocketType, int32_t AProtocol,
                                                 TIdIPVersion AIPVersion = Id_IPv4, bool ANonBlocking = false) = 0;
    virtual uint16_t NetworkToHost(uint16_t AValue) = 0;
    virtual uint32_t NetworkToHost(uint32_t AValue) = 0;
    virtual uint64_t NetworkToHost(uint64_t AValue) = 0;
    virtual TIdIPv6Address NetworkToHost(const TIdIPv6Address& AValue);
    virtual void GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName,
                                 int32_t& AOptVal) = 0;
    virtual void SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, int32_t AOptVal) = 0;
    virtual int32_t Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) = 0;
    // A negative size sends to the end of the array.
    virtual int32_t Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset = 0,
                         int32_t ASize = -1) = 0;
    virtual int32_t ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP, uint16_t& VPort,
                                TIdIPVersion& VIPVersion) = 0;
    virtual int32_t SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                           const String& AIP, uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4) = 0;
    virtual uint32_t ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) = 0;
    virtual bool SupportsIPv4() = 0;
    virtual bool SupportsIPv6() = 0;
    virtual void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t ATimeMS, int32_t AInterval);
    virtual void SetMulticastTTL(TIdStackSocketHandle AHandle, uint8_t AValue, TIdIPVersion AIPVersion) = 0;
    virtual void SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) = 0;
    virtual void DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                                         TIdIPVersion AIPVersion) = 0;
    virtual void AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                                        TIdIPVersion AIPVersion) = 0;
    virtual uint16_t CalcCheckSum(const TIdBytes& AData);
    virtual void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int32_t AOffset, const String& AIP,
                               uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4) = 0;
    virtual void GetLocalAddressList(TIdStackLocalAddressList& AAddresses) = 0;

    // The forms without the IP version.
    TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort);
    void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort);
    void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort);
    int32_t SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, const String& AIP,
                   uint16_t APort, TIdIPVersion AIPVersion = Id_IPv4);

    bool IsIP(const String& AIP);
    String ResolveHost(const String& AHost, TIdIPVersion AIPVersion = Id_IPv4);
    bool IsValidIPv4MulticastGroup(const String& Value);
    bool IsValidIPv6MulticastGroup(const String& Value);

    // -1 raises the thread's last socket error; anything else comes back.
    int32_t CheckForSocketError(int32_t AResult);
    // As above, but the codes in AIgnore come back instead of raising.
    int32_t CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore);
    [[noreturn]] void RaiseLastSocketError();

    // The IPv4 addresses of GetLocalAddressList, in its order.
    void AddLocalAddressesToList(TStrings& AAddresses);
    String HostName() { return ReadLocalHostName(); }
    // The first IPv4 address, empty text when there is none.
    String LocalAddress();
    // Refilled on every read; owned by the stack.
    TStrings* LocalAddresses();

private:
    TOwned<TStrings> FLocalAddresses;
};

using TIdStackClass = std::function<TIdStack*()>;

//--- Process-wide state ---------------------------------------------------------------------

// Guards the three values below; lives until the process ends.
extern TIdCriticalSection* GStackCriticalSection;
extern std::atomic<TIdStack*> GStackInstance;
extern uint32_t GStackUsageCount;
extern TIdStackClass GStackImplementationClass;
extern TIdSocketListClass GSocketListImplementationClass;
extern std::atomic<TIdServeFileProc> GServeFileHook;

// The process-wide stack (null while no component holds a use).
inline TIdStack* GStack() {
    return GStackInstance.load(std::memory_order_acquire);
}

}  // namespace qzv
