// The socket stack over Windows Sockets 2 (bound at run time), its fd-set
// socket list, the whole-file send, and the local-address enumeration over
// the IP helper library.
#pragma once

#include "foundation/sockets/qzvIdStackBSDBase.h"
#include "foundation/sockets/qzvIdWinsock2.h"
#include "platform/win/IpHelper.h"

namespace qzv {

// Adapts the abstract stack to Windows: calls made through the base class reach Winsock by way of
// the overrides of the stack class, and failures are reported through Winsock's last-error value.
// Readiness waits go through a separate list type that wraps a native fd_set. Adapter and address
// queries use function-pointer entry points, so those bindings must stay valid for as long as
// address enumeration can run.
inline constexpr const char* IPHLPAPI_DLL = "iphlpapi.dll";

class TIdStackWindows : public TIdStackBSDBase {
public:
    // The first stack of the process loads Windows Sockets and the address,
    // IDN and IP helper libraries.
    TIdStackWindows();

    using TIdStackBSDBase::Accept;
    using TIdStackBSDBase::GetPeerName;
    using TIdStackBSDBase::GetSocketName;
    using TIdStackBSDBase::GetSocketOption;
    using TIdStackBSDBase::SendTo;
    using TIdStackBSDBase::SetSocketOption;

    // Default arguments are chosen by the static type of the caller's expression, not by the
    // override that runs. The default here must therefore stay equal to the base's, or the same
    // call would use different IP versions through a base and a derived reference.
    String HostNameToAddress(const String& AHostName, TIdIPVersion AIPVersion = Id_IPv4) override;
    String ReadLocalHostName() override;
    // An override hides the base overloads of the same name; the using-declarations above keep
    // those callable on this type.
    TIdStackSocketHandle Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                TIdIPVersion& VIPVersion) override;
    void Bind(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
              TIdIPVersion AIPVersion = Id_IPv4) override;
    void Connect(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
                 TIdIPVersion AIPVersion = Id_IPv4) override;
    void Disconnect(TIdStackSocketHandle ASocket) override;
    int32_t IOControl(TIdStackSocketHandle s, uint32_t cmd, uint32_t& arg) override;
    void GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) override;
    void GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) override;
    String HostByAddress(const String& AAddress, TIdIPVersion AIPVersion = Id_IPv4) override;
    // The argument's type selects the width of the swap. On little-endian Windows, port 80 as
    // uint16_t (0x0050) becomes 0x5000, but as uint32_t it becomes 0x50000000, so keep ports in
    // 16-bit variables.
    uint16_t HostToNetwork(uint16_t AValue) override;
    uint32_t HostToNetwork(uint32_t AValue) override;
    uint64_t HostToNetwork(uint64_t AValue) override;
    using TIdStackBSDBase::HostToNetwork;
    void Listen(TIdStackSocketHandle ASocket, int32_t ABackLog) override;
    // Winsock keeps this value per thread and a later socket call can overwrite it, so read it on
    // the failing thread before doing anything else.
    int32_t WSGetLastError() override;
    void WSSetLastError(int32_t AErr) override;
    String WSTranslateSocketErrorMsg(int32_t AErr) override;
    uint16_t NetworkToHost(uint16_t AValue) override;
    uint32_t NetworkToHost(uint32_t AValue) override;
    uint64_t NetworkToHost(uint64_t AValue) override;
    using TIdStackBSDBase::NetworkToHost;
    uint32_t ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) override;
    bool SupportsIPv4() override;
    bool SupportsIPv6() override;
    void SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t ATimeMS, int32_t AInterval) override;
    void WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int32_t AOffset, const String& AIP, uint16_t APort,
                       TIdIPVersion AIPVersion = Id_IPv4) override;
    void GetLocalAddressList(TIdStackLocalAddressList& AAddresses) override;

    int32_t CloseSocketHandle(TIdStackSocketHandle ASocket) override;
    int32_t ReceiveRaw(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ABufferLength, int32_t AFlags) override;
    int32_t SendRaw(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags) override;
    // Shutting down stops traffic in the chosen direction but does not release the handle; that
    // still takes a close.
    int32_t ShutdownSocket(TIdStackSocketHandle ASocket, int32_t AHow) override;
    bool CheckIPVersionSupport(TIdIPVersion AIPVersion) override;
    // AOptLen works both ways, as in getsockopt: it enters as the capacity of AOptVal in bytes and
    // leaves as the size written.
    void GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, void* AOptVal,
                         int32_t& AOptLen) override;
    void SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, const void* AOptVal,
                         int32_t AOptLen) override;
    uint16_t WSGetServByName(const String& AServiceName) override;
    void AddServByPortToList(uint16_t APortNumber, TStrings& AAddresses) override;
    int32_t RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ALength, int32_t AFlags, String& VIP,
                     uint16_t& VPort, TIdIPVersion& VIPVersion) override;
    void WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength, int32_t AFlags,
                  const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) override;
    TIdStackSocketHandle WSSocket(int32_t AFamily, int32_t AStruct, int32_t AProtocol,
                                  bool ANonBlocking = false) override;
    void SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) override;
    // Takes the result of a socket call because a non-blocking call that cannot proceed looks like
    // a failure; only the last-error value tells the two apart.
    bool WouldBlock(int32_t AResult) override;

private:
    bool AdapterAddressEnumeration(TIdStackLocalAddressList& AAddresses);
    void AdapterInfoEnumeration(TIdStackLocalAddressList& AAddresses);
};

// The fd-set socket list: up to 64 sockets.
class TIdSocketListWindows : public TIdSocketList {
public:
    TIdSocketListWindows();

    TIdStackSocketHandle GetItem(int32_t AIndex) override;
    void Add(TIdStackSocketHandle AHandle) override;
    TIdSocketList* Clone() override;
    int32_t Count() override;
    void Remove(TIdStackSocketHandle AHandle) override;
    void Clear() override;
    bool ContainsSocket(TIdStackSocketHandle AHandle) override;
    // Winsock's select rewrites the sets it is given, leaving just the ready sockets, and fails if
    // no set holds a socket. A list that must survive a wait needs a copy first.
    static bool Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                       int32_t ATimeout = -2);
    bool SelectRead(int32_t ATimeout = -2) override;
    // The list is passed as a reference to a pointer, so the call can change which object the
    // caller's variable points to, not merely its contents.
    bool SelectReadList(TIdSocketList*& VSocketList, int32_t ATimeout = -2) override;

    void GetFDSet(win::fd_set& VSet);
    void SetFDSet(const win::fd_set& VSet);

private:
    // A Windows fd_set is a count followed by an array of handles, not a bitmap. The limit thus
    // applies to how many sockets are held, not to their values: a handle of 1200 fits. The count
    // must be zero before the first insertion.
    win::fd_set FFDSet;
};

//--- Process-wide state ------------------------------------------------------------------

// The libraries of the first stack have been loaded.
bool WinsockStarted();

// The whole-file send installed on NT-class systems: sends the file with
// TransmitFile and returns its size. A file that cannot be opened raises
// EIdFileNotFound, a failed send the socket error.
int64_t ServeFile(TIdStackSocketHandle ASocket, const String& AFileName);

//--- IP helper binding --------------------------------------------------------------------

namespace winsock_types {
using TGetIpAddrTableProc = DWORD(MIB_IPADDRTABLE*, ULONG*, BOOL);
using TGetUniDirectionalAdapterInfoProc = DWORD(IP_UNIDIRECTIONAL_ADAPTER_ADDRESS*, ULONG*);
using TGetAdaptersInfoProc = DWORD(IP_ADAPTER_INFO*, ULONG*);
using TGetAdaptersAddressesProc = ULONG(ULONG, ULONG, void*, IP_ADAPTER_ADDRESSES*, ULONG*);
using TConvertLengthToIpv4MaskProc = DWORD(ULONG, ULONG*);
}  // namespace winsock_types

// Each starts at a stub that binds the export, or a fallback reporting
// ERROR_NOT_SUPPORTED when the library or the export is missing.
extern TEntryPoint<winsock_types::TGetIpAddrTableProc> GetIpAddrTable;
extern TEntryPoint<winsock_types::TGetUniDirectionalAdapterInfoProc> GetUniDirectionalAdapterInfo;
// Reports IPv4 addresses only. The ULONG carries the buffer size in and, on ERROR_BUFFER_OVERFLOW,
// the needed size out, so callers enlarge the buffer and ask again.
extern TEntryPoint<winsock_types::TGetAdaptersInfoProc> GetAdaptersInfo;
// Covers IPv4 and IPv6, selected by the first argument; the void* is reserved and must be null.
// The results form a linked list inside the caller's buffer, so that buffer must outlive the walk.
extern TEntryPoint<winsock_types::TGetAdaptersAddressesProc> GetAdaptersAddresses;
extern TEntryPoint<winsock_types::TConvertLengthToIpv4MaskProc> ConvertLengthToIpv4Mask;

// Loads "iphlpapi.dll"; a failure is no error.
void LoadIpHlpApiLibrary();
// Addresses bound from the library die with it; a call through an entry point still holding one
// after the unload would jump into unmapped memory.
void UnloadIpHlpApiLibrary();
void ResetIpHlpApiBindings();

}  // namespace qzv
