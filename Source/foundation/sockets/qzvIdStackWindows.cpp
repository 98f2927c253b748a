// The socket stack over Windows Sockets 2.
#include "foundation/sockets/qzvIdStackWindows.h"

#include <algorithm>
#include <cstring>

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/sockets/qzvIdIDN.h"
#include "foundation/sockets/qzvIdWship6.h"

namespace qzv {

//--- Tables and state --------------------------------------------------------------

namespace {

constexpr uint32_t STATUS_HOST_UNREACHABLE = 0xC000023D;
constexpr int kHostNameBuffer = 250;
// This is just a starting size for the adapter lists; a longer list costs CallGrowing another
// round.
constexpr uint32_t kAdapterBufferSize = 15360;
// Buffers grow as often as the system asks, within reason.
constexpr int kMaxBufferRounds = 100;

// Set by the first constructor that loads everything and read by later ones to skip the loading. A
// failed start leaves it false, so the next construction tries again.
std::atomic<bool> GWinsockStarted{false};

using TGetFileSizeExProc = win::BOOL (*)(win::HANDLE, win::LARGE_INTEGER*);
// Stays null where Kernel32 lacks the export or the platform is not NT; ServeFile then uses
// GetFileSize.
std::atomic<TGetFileSizeExProc> GGetFileSizeEx{nullptr};

// Holds the one library reference that UnloadIpHlpApiLibrary gives back. Null makes the binding
// code choose the fallbacks.
std::atomic<win::HMODULE> GIpHlpApiModule{nullptr};

// A socket address in a zeroed 128-byte buffer.
struct TSocketAddress {
    win::SOCKADDR_STORAGE Storage;
    // The size of the concrete IPv4 or IPv6 structure, not of the storage; this is the length
    // handed to the socket calls.
    int Length;
};

// Calls FreeAddrInfoEntry on a result list in every case.
class TAddrInfoList {
public:
    // The lookups raise while a list may be held, so the release sits in the destructor. A failed
    // lookup leaves the pointer null and there is nothing to free.
    ~TAddrInfoList() {
        if (FList) FreeAddrInfoEntry(FList);
    }
    win::ADDRINFOW** Out() { return &FList; }
    win::ADDRINFOW* Get() const { return FList; }

private:
    win::ADDRINFOW* FList = nullptr;
};

void CheckVersion(TIdIPVersion AIPVersion) {
    if (AIPVersion != Id_IPv4 && AIPVersion != Id_IPv6) throw EIdIPVersionUnsupported();
}

}  // namespace

bool WinsockStarted() {
    return GWinsockStarted.load();
}

//--- IP helper binding ------------------------------------------------------------------

namespace {

using win::DWORD;

// The fallbacks stand in for exports the system does not offer. They report size 0 and
// ERROR_NOT_SUPPORTED, which the address code takes as a missing feature, not as a failure to
// raise.
DWORD FallbackGetIpAddrTable(win::MIB_IPADDRTABLE*, win::ULONG* ASize, win::BOOL) {
    if (ASize) *ASize = 0;
    return win::ERROR_NOT_SUPPORTED;
}
DWORD FallbackGetUniDirectionalAdapterInfo(win::IP_UNIDIRECTIONAL_ADAPTER_ADDRESS*, win::ULONG* ASize) {
    if (ASize) *ASize = 0;
    return win::ERROR_NOT_SUPPORTED;
}
DWORD FallbackGetAdaptersInfo(win::IP_ADAPTER_INFO*, win::ULONG* ASize) {
    if (ASize) *ASize = 0;
    return win::ERROR_NOT_SUPPORTED;
}
win::ULONG FallbackGetAdaptersAddresses(win::ULONG, win::ULONG, void*, win::IP_ADAPTER_ADDRESSES*, win::ULONG* ASize) {
    if (ASize) *ASize = 0;
    return win::ERROR_NOT_SUPPORTED;
}
DWORD FallbackConvertLengthToIpv4Mask(win::ULONG ALength, win::ULONG* AMask) {
    if (AMask) *AMask = win::INADDR_NONE;
    // A prefix over 32 bits is wrong on every system and keeps its own code; a valid one such as
    // 24 is answered as not supported.
    return ALength > 32 ? win::ERROR_INVALID_PARAMETER : win::ERROR_NOT_SUPPORTED;
}

// The export when the library offers it, else the fallback.
template <class TProc>
TProc BindIpHlpApi(const char* AName, TProc AFallback) {
    // Without a loaded module the lookup is skipped and the fallback returned, so a stub has
    // something to call in either case.
    win::HMODULE LModule = GIpHlpApiModule.load();
    void* LProc = LModule ? LookupLibraryProc(LModule, AName) : nullptr;
    return LProc ? reinterpret_cast<TProc>(LProc) : AFallback;
}

// An entry point starts at its stub. The first call looks up the export, binds the result in the
// stub's place and forwards its own arguments, so that the first caller gets a real answer too.
// The other stubs work the same way.
DWORD StubGetIpAddrTable(win::MIB_IPADDRTABLE* A1, win::ULONG* A2, win::BOOL A3) {
    auto LProc = BindIpHlpApi("GetIpAddrTable", &FallbackGetIpAddrTable);
    GetIpAddrTable.Bind(LProc);
    return LProc(A1, A2, A3);
}
DWORD StubGetUniDirectionalAdapterInfo(win::IP_UNIDIRECTIONAL_ADAPTER_ADDRESS* A1, win::ULONG* A2) {
    auto LProc = BindIpHlpApi("GetUniDirectionalAdapterInfo", &FallbackGetUniDirectionalAdapterInfo);
    GetUniDirectionalAdapterInfo.Bind(LProc);
    return LProc(A1, A2);
}
DWORD StubGetAdaptersInfo(win::IP_ADAPTER_INFO* A1, win::ULONG* A2) {
    auto LProc = BindIpHlpApi("GetAdaptersInfo", &FallbackGetAdaptersInfo);
    GetAdaptersInfo.Bind(LProc);
    return LProc(A1, A2);
}
win::ULONG StubGetAdaptersAddresses(win::ULONG A1, win::ULONG A2, void* A3, win::IP_ADAPTER_ADDRESSES* A4,
                                    win::ULONG* A5) {
    auto LProc = BindIpHlpApi("GetAdaptersAddresses", &FallbackGetAdaptersAddresses);
    GetAdaptersAddresses.Bind(LProc);
    return LProc(A1, A2, A3, A4, A5);
}
DWORD StubConvertLengthToIpv4Mask(win::ULONG A1, win::ULONG* A2) {
    auto LProc = BindIpHlpApi("ConvertLengthToIpv4Mask", &FallbackConvertLengthToIpv4Mask);
    ConvertLengthToIpv4Mask.Bind(LProc);
    return LProc(A1, A2);
}

}  // namespace

TEntryPoint<winsock_types::TGetIpAddrTableProc> GetIpAddrTable{&StubGetIpAddrTable};
TEntryPoint<winsock_types::TGetUniDirectionalAdapterInfoProc> GetUniDirectionalAdapterInfo{&StubGetUniDirectionalAdapterInfo};
TEntryPoint<winsock_types::TGetAdaptersInfoProc> GetAdaptersInfo{&StubGetAdaptersInfo};
TEntryPoint<winsock_types::TGetAdaptersAddressesProc> GetAdaptersAddresses{&StubGetAdaptersAddresses};
TEntryPoint<winsock_types::TConvertLengthToIpv4MaskProc> ConvertLengthToIpv4Mask{&StubConvertLengthToIpv4Mask};

void LoadIpHlpApiLibrary() {
    if (GIpHlpApiModule.load()) return;
    win::HMODULE LModule = win::SafeLoadLibrary(IPHLPAPI_DLL, win::SEM_NOOPENFILEERRORBOX);
    win::HMODULE LExpected = nullptr;
    // Two threads may both load the library. The one whose exchange finds null keeps its handle
    // and the other gives its extra reference back. A failed load is not raised here; the module
    // stays null and the stubs bind fallbacks.
    if (LModule && !GIpHlpApiModule.compare_exchange_strong(LExpected, LModule)) win::FreeLibrary(LModule);
}

void UnloadIpHlpApiLibrary() {
    // The exchange takes the handle out in one step, so a second unload finds null and does not
    // free it again.
    if (win::HMODULE LModule = GIpHlpApiModule.exchange(nullptr)) win::FreeLibrary(LModule);
    // Bound entry points may hold addresses inside the library just released, so they go back to
    // their stubs.
    ResetIpHlpApiBindings();
}

void ResetIpHlpApiBindings() {
    GetIpAddrTable.Reset();
    GetUniDirectionalAdapterInfo.Reset();
    GetAdaptersInfo.Reset();
    GetAdaptersAddresses.Reset();
    ConvertLengthToIpv4Mask.Reset();
}

//--- Helpers --------------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseSystemError(DWORD ACode) {
    // IP helper functions return their error instead of setting the thread's last error, which is
    // where RaiseLastSystemError looks.
    win::SetLastError(ACode);
    RaiseLastSystemError();
}

// Runs an IP helper call whose buffer grows to the size it asks for while
// it answers AGrowCode.
template <class TCall>
DWORD CallGrowing(std::vector<uint8_t>& VBuffer, DWORD AGrowCode, TCall ACall) {
    DWORD LResult = 0;
    for (int LRound = 0; LRound < kMaxBufferRounds; ++LRound) {
        win::ULONG LSize = static_cast<win::ULONG>(VBuffer.size());
        LResult = ACall(VBuffer.empty() ? nullptr : VBuffer.data(), &LSize);
        if (LResult != AGrowCode) {
            // Success trims the vector to the reported size but does not enlarge it. Shrinking
            // keeps the storage in place, which matters because the adapter lists contain pointers
            // into this same buffer.
            VBuffer.resize(LResult == 0 ? std::min<size_t>(LSize, VBuffer.size()) : VBuffer.size());
            return LResult;
        }
        VBuffer.assign(LSize, 0);
    }
    return LResult;
}

}  // namespace

//--- Construction ---------------------------------------------------------------------------

TIdStackWindows::TIdStackWindows() {
    if (GWinsockStarted.load()) return;
    try {
        LoadWinsockLibrary();
        LoadAddressInfoLibrary();
        LoadIDNLibraries();
        LoadIpHlpApiLibrary();
    } catch (const Exception& E) {
        // A loader's failure reaches the caller as EIdStackInitializationFailed carrying the
        // loader's message.
        RaiseChainedException(EIdStackInitializationFailed(E.Message()));
    }
    // Comes after all four loads, so the flag cannot say started when one of them raised.
    GWinsockStarted.store(true);
}

//--- Addresses ---------------------------------------------------------------------------------

namespace {

// AEmptyIsAny separates binding from sending: for Bind an empty address means any local address,
// while Connect and WSSendTo need a real target and pass empty text on to the parser.
TSocketAddress MakeAddress(TIdStackBSDBase& AStack, const String& AIP, uint16_t APort, TIdIPVersion AIPVersion,
                           bool AEmptyIsAny) {
    TSocketAddress LAddress;
    std::memset(&LAddress, 0, sizeof(LAddress));
    switch (AIPVersion) {
        case Id_IPv4: {
            win::sockaddr_in LIn;
            std::memset(&LIn, 0, sizeof(LIn));
            LIn.sin_family = win::AF_INET;
            LIn.sin_port = AStack.HostToNetwork(APort);
            if (!(AEmptyIsAny && AIP.empty())) AStack.TranslateStringToTInAddr(AIP, &LIn.sin_addr, Id_IPv4);
            // The address is built in its own type and copied as bytes, which avoids writing the
            // storage through a pointer of another type.
            std::memcpy(&LAddress.Storage, &LIn, sizeof(LIn));
            LAddress.Length = sizeof(LIn);
            break;
        }
        case Id_IPv6: {
            win::sockaddr_in6 LIn;
            std::memset(&LIn, 0, sizeof(LIn));
            LIn.sin6_family = win::AF_INET6;
            LIn.sin6_port = AStack.HostToNetwork(APort);
            if (!(AEmptyIsAny && AIP.empty())) AStack.TranslateStringToTInAddr(AIP, &LIn.sin6_addr, Id_IPv6);
            std::memcpy(&LAddress.Storage, &LIn, sizeof(LIn));
            LAddress.Length = sizeof(LIn);
            break;
        }
        default: throw EIdIPVersionUnsupported();
    }
    return LAddress;
}

// Reads a received address; false for a family other than 2 and 23.
bool ReadAddress(TIdStackBSDBase& AStack, const win::SOCKADDR_STORAGE& AStorage, String& VIP, uint16_t& VPort,
                 TIdIPVersion& VIPVersion) {
    // The three results are assigned only on the paths that return true; for another family they
    // keep the caller's values.
    if (AStorage.ss_family == win::AF_INET) {
        win::sockaddr_in LIn;
        std::memcpy(&LIn, &AStorage, sizeof(LIn));
        VIP = AStack.TranslateTInAddrToString(&LIn.sin_addr, Id_IPv4);
        VPort = AStack.NetworkToHost(LIn.sin_port);
        VIPVersion = Id_IPv4;
        return true;
    }
    if (AStorage.ss_family == win::AF_INET6) {
        win::sockaddr_in6 LIn;
        std::memcpy(&LIn, &AStorage, sizeof(LIn));
        // Just the 16 address bytes become text. The scope id is not carried over, so a link-local
        // address loses its interface here.
        VIP = AStack.TranslateTInAddrToString(&LIn.sin6_addr, Id_IPv6);
        VPort = AStack.NetworkToHost(LIn.sin6_port);
        VIPVersion = Id_IPv6;
        return true;
    }
    return false;
}

}  // namespace

//--- Connection calls ---------------------------------------------------------------------------

void TIdStackWindows::Bind(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
    TSocketAddress LAddress = MakeAddress(*this, AIP, APort, AIPVersion, true);
    CheckForSocketError(bind(ASocket, reinterpret_cast<win::sockaddr*>(&LAddress.Storage), LAddress.Length));
}

void TIdStackWindows::Connect(TIdStackSocketHandle ASocket, const String& AIP, uint16_t APort,
                              TIdIPVersion AIPVersion) {
    TSocketAddress LAddress = MakeAddress(*this, AIP, APort, AIPVersion, false);
    CheckForSocketError(connect(ASocket, reinterpret_cast<win::sockaddr*>(&LAddress.Storage), LAddress.Length));
}

void TIdStackWindows::Listen(TIdStackSocketHandle ASocket, int32_t ABackLog) {
    CheckForSocketError(listen(ASocket, ABackLog));
}

TIdStackSocketHandle TIdStackWindows::Accept(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                             TIdIPVersion& VIPVersion) {
    win::SOCKADDR_STORAGE LStorage;
    std::memset(&LStorage, 0, sizeof(LStorage));
    int LLength = sizeof(LStorage);
    TIdStackSocketHandle LResult = accept(ASocket, reinterpret_cast<win::sockaddr*>(&LStorage), &LLength);
    // Failure is returned, not raised, and the address results stay untouched. Callers have to
    // compare the handle with Id_INVALID_SOCKET.
    if (LResult == Id_INVALID_SOCKET) return LResult;
    // Locals hold the address until it is known to be readable, so an exception leaves the
    // caller's variables alone.
    String LIP;
    uint16_t LPort;
    TIdIPVersion LVersion;
    if (!ReadAddress(*this, LStorage, LIP, LPort, LVersion)) {
        // Nobody else has the new handle yet; without this close it would leak when the exception
        // leaves.
        closesocket(LResult);
        throw EIdIPVersionUnsupported();
    }
    VIP = LIP;
    VPort = LPort;
    VIPVersion = LVersion;
    return LResult;
}

void TIdStackWindows::GetSocketName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                    TIdIPVersion& VIPVersion) {
    win::SOCKADDR_STORAGE LStorage;
    std::memset(&LStorage, 0, sizeof(LStorage));
    int LLength = sizeof(LStorage);
    // Winsock refuses this for a socket that is neither bound nor connected, which ends in a
    // socket error.
    CheckForSocketError(getsockname(ASocket, reinterpret_cast<win::sockaddr*>(&LStorage), &LLength));
    if (!ReadAddress(*this, LStorage, VIP, VPort, VIPVersion)) throw EIdIPVersionUnsupported();
}

void TIdStackWindows::GetPeerName(TIdStackSocketHandle ASocket, String& VIP, uint16_t& VPort,
                                  TIdIPVersion& VIPVersion) {
    win::SOCKADDR_STORAGE LStorage;
    std::memset(&LStorage, 0, sizeof(LStorage));
    int LLength = sizeof(LStorage);
    CheckForSocketError(getpeername(ASocket, reinterpret_cast<win::sockaddr*>(&LStorage), &LLength));
    if (!ReadAddress(*this, LStorage, VIP, VPort, VIPVersion)) throw EIdIPVersionUnsupported();
}

void TIdStackWindows::Disconnect(TIdStackSocketHandle ASocket) {
    // The socket's own linger setting decides: off (never set, or set
    // negative) closes gracefully, on closes as SO_LINGER says.
    win::linger LLinger = {0, 0};
    int LLength = sizeof(LLinger);
    // If the option cannot be read, the socket is treated as not lingering. The shutdown ends the
    // sending side after queued data, so the peer sees an orderly end. With lingering on it is
    // skipped, leaving the close to follow the linger time.
    if (getsockopt(ASocket, win::SOL_SOCKET, win::SO_LINGER, reinterpret_cast<char*>(&LLinger), &LLength) != 0 ||
        LLinger.l_onoff == 0)
        ShutdownSocket(ASocket, win::SD_SEND);
    // Runs on both paths and its result is not checked, so closing an already broken connection
    // does not raise.
    CloseSocketHandle(ASocket);
}

int32_t TIdStackWindows::IOControl(TIdStackSocketHandle s, uint32_t cmd, uint32_t& arg) {
    win::u_long LArg = arg;
    // The raw result is returned, so a failure shows as a value and not as an exception, unlike in
    // SetBlocking. The argument is written back in both cases.
    int32_t LResult = ioctlsocket(s, static_cast<win::LONG>(cmd), &LArg);
    arg = LArg;
    return LResult;
}

//--- Lower operations ------------------------------------------------------------------------

int32_t TIdStackWindows::CloseSocketHandle(TIdStackSocketHandle ASocket) {
    return closesocket(ASocket);
}

int32_t TIdStackWindows::ReceiveRaw(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ABufferLength,
                                    int32_t AFlags) {
    // A failure comes back as a negative result; Receive is the place that turns it into an
    // exception.
    return recv(ASocket, static_cast<char*>(ABuffer), ABufferLength, AFlags);
}

int32_t TIdStackWindows::SendRaw(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength,
                                 int32_t AFlags) {
    // The check sits here, so Send can return the result directly. On a non-blocking stream socket
    // the count may be lower than the length asked for.
    return CheckForSocketError(send(ASocket, static_cast<const char*>(ABuffer), ABufferLength, AFlags));
}

int32_t TIdStackWindows::ShutdownSocket(TIdStackSocketHandle ASocket, int32_t AHow) {
    return shutdown(ASocket, AHow);
}

bool TIdStackWindows::CheckIPVersionSupport(TIdIPVersion AIPVersion) {
    // Support is tested by creating a stream socket and closing it again. Whatever makes the
    // creation fail counts as not supported.
    TIdStackSocketHandle LSocket = WSSocket(IPVersionToFamily(AIPVersion), win::SOCK_STREAM, 0, false);
    if (LSocket == Id_INVALID_SOCKET) return false;
    CloseSocketHandle(LSocket);
    return true;
}

void TIdStackWindows::GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName, void* AOptVal,
                                      int32_t& AOptLen) {
    int LLength = AOptLen;
    CheckForSocketError(getsockopt(ASocket, ALevel, AOptName, static_cast<char*>(AOptVal), &LLength));
    AOptLen = LLength;
}

void TIdStackWindows::SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName,
                                      const void* AOptVal, int32_t AOptLen) {
    CheckForSocketError(setsockopt(ASocket, ALevel, AOptName, static_cast<const char*>(AOptVal), AOptLen));
}

uint16_t TIdStackWindows::WSGetServByName(const String& AServiceName) {
    // A null protocol matches a service under whichever protocol is found first. The port field is
    // in network order: port 80 sits there as bytes 00 50, which read as 0x5000 until swapped.
    if (win::servent* LEntry = getservbyname(AServiceName.c_str(), nullptr))
        return NetworkToHost(static_cast<uint16_t>(LEntry->s_port));
    int32_t LPort;
    try {
        // Text that is no known service may still be a number, so 8080 is accepted here. Because
        // names are tried first, the number is parsed only after that lookup fails.
        LPort = TrimmedStrToInt(AServiceName);
    } catch (const EConvertError&) {
        EIdInvalidServiceName::Toss(FormatInvariant(RSStackInvalidServiceName, {AServiceName}));
    }
    // Checked before the cast, which would turn 65536 into port 0.
    if (LPort < 0 || LPort > 65535) EIdInvalidServiceName::Toss(FormatInvariant(RSStackInvalidServiceName, {AServiceName}));
    return static_cast<uint16_t>(LPort);
}

void TIdStackWindows::AddServByPortToList(uint16_t APortNumber, TStrings& AAddresses) {
    win::servent* LEntry = getservbyport(HostToNetwork(APortNumber), nullptr);
    // Raised before the list is touched, so an unknown port leaves AAddresses as it was.
    if (!LEntry) RaiseLastSocketError();
    TUpdateScope<TStrings> LUpdate(AAddresses);
    AAddresses.Add(LEntry->s_name);
    // The official name goes in first and the aliases follow up to the null pointer that ends
    // their table; a missing table counts as empty.
    for (char** P = LEntry->s_aliases; P && *P; ++P) AAddresses.Add(*P);
}

int32_t TIdStackWindows::RecvFrom(TIdStackSocketHandle ASocket, void* ABuffer, int32_t ALength, int32_t AFlags,
                                  String& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) {
    win::SOCKADDR_STORAGE LStorage;
    std::memset(&LStorage, 0, sizeof(LStorage));
    int LLength = sizeof(LStorage);
    int32_t LResult = recvfrom(ASocket, static_cast<char*>(ABuffer), ALength, AFlags,
                               reinterpret_cast<win::sockaddr*>(&LStorage), &LLength);
    // A failed call has no source address to read, so the error value goes back and ReceiveFrom
    // raises it. Zero passes on, since an empty datagram is valid and has a sender. A datagram
    // larger than the buffer is also a failure on Winsock.
    if (LResult < 0) return LResult;
    if (!ReadAddress(*this, LStorage, VIP, VPort, VIPVersion)) throw EIdIPVersionUnsupported();
    return LResult;
}

void TIdStackWindows::WSSendTo(TIdStackSocketHandle ASocket, const void* ABuffer, int32_t ABufferLength,
                               int32_t AFlags, const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
    TSocketAddress LAddress = MakeAddress(*this, AIP, APort, AIPVersion, false);
    int32_t LResult = sendto(ASocket, static_cast<const char*>(ABuffer), ABufferLength, AFlags,
                             reinterpret_cast<win::sockaddr*>(&LAddress.Storage), LAddress.Length);
    if (LResult == Id_SOCKET_ERROR) {
        // An oversized datagram gets its own exception type so that callers can tell it from a
        // network failure and send less.
        if (WSGetLastError() == win::WSAEMSGSIZE) throw EIdPackageSizeTooBig();
        RaiseLastSocketError();
    }
    // A datagram goes out whole or not at all, and SendTo depends on this check when it reports
    // the requested count.
    if (LResult != ABufferLength) throw EIdNotAllBytesSent();
}

TIdStackSocketHandle TIdStackWindows::WSSocket(int32_t AFamily, int32_t AStruct, int32_t AProtocol,
                                               bool ANonBlocking) {
    // ANonBlocking only picks the creation call. The overlapped flag does not put the socket in
    // non-blocking mode; SetBlocking does that.
    if (ANonBlocking) return WSASocket(AFamily, AStruct, AProtocol, nullptr, 0, win::WSA_FLAG_OVERLAPPED);
    return socket(AFamily, AStruct, AProtocol);
}

void TIdStackWindows::SetBlocking(TIdStackSocketHandle ASocket, bool ABlocking) {
    // FIONBIO turns non-blocking mode on with a nonzero value, so the flag is inverted.
    win::u_long LValue = ABlocking ? 0 : 1;
    CheckForSocketError(ioctlsocket(ASocket, win::FIONBIO, &LValue));
}

bool TIdStackWindows::WouldBlock(int32_t AResult) {
    // The argument is an error code, such as one from WSGetLastError, and not the -1 a socket call
    // returns.
    return AResult == win::WSAEWOULDBLOCK;
}

//--- Host lookups ------------------------------------------------------------------------------

String TIdStackWindows::HostNameToAddress(const String& AHostName, TIdIPVersion AIPVersion) {
    CheckVersion(AIPVersion);
    win::ADDRINFOW LHints;
    std::memset(&LHints, 0, sizeof(LHints));
    // Restricting the family guarantees that the first result has the layout the offsets below
    // expect.
    LHints.ai_family = IPVersionToFamily(AIPVersion);
    // Without a socket type the system may list the same address once for each type.
    LHints.ai_socktype = win::SOCK_STREAM;
    // International names are converted to their ASCII form when the IDN library is in use;
    // otherwise the name is passed as typed.
    UTF16String LName = Utf8ToUtf16(IDNApiInUse() ? HostNameToPunycode(AHostName) : AHostName);
    TAddrInfoList LList;
    int32_t LResult = GetAddrInfoEntry(LName.c_str(), nullptr, &LHints, LList.Out());
    // Lookup functions have their own error codes, which are mapped so that callers see Winsock
    // errors throughout.
    if (LResult != 0) RaiseSocketError(AddressLookupErrorToWinsock(LResult));
    const auto* LAddress = reinterpret_cast<const uint8_t*>(LList.Get()->ai_addr);
    // The address follows family (2 bytes), port (2) and flow information (4) in the IPv6
    // structure, hence 8. IPv4 has no flow field, hence 4. Only the first result is used.
    if (AIPVersion == Id_IPv6) return TranslateTInAddrToString(LAddress + 8, Id_IPv6);
    return TranslateTInAddrToString(LAddress + 4, Id_IPv4);
}

String TIdStackWindows::HostByAddress(const String& AAddress, TIdIPVersion AIPVersion) {
    CheckVersion(AIPVersion);
    win::ADDRINFOW LHints;
    std::memset(&LHints, 0, sizeof(LHints));
    // Accepts address text alone, so a host name passed by mistake fails instead of being looked
    // up.
    LHints.ai_flags = win::AI_NUMERICHOST;
    LHints.ai_family = IPVersionToFamily(AIPVersion);
    LHints.ai_socktype = win::SOCK_STREAM;
    UTF16String LAddressText = Utf8ToUtf16(AAddress);
    TAddrInfoList LList;
    int32_t LResult = GetAddrInfoEntry(LAddressText.c_str(), nullptr, &LHints, LList.Out());
    if (LResult != 0) RaiseSocketError(AddressLookupErrorToWinsock(LResult));
    win::WCHAR LHost[win::NI_MAXHOST] = {};
    // NI_NAMEREQD makes an address without a name fail; otherwise the address text itself would
    // come back as if it were a host name.
    LResult = GetNameInfoEntry(LList.Get()->ai_addr, static_cast<int>(LList.Get()->ai_addrlen), LHost,
                               win::NI_MAXHOST, nullptr, 0, win::NI_NAMEREQD);
    if (LResult != 0) RaiseSocketError(AddressLookupErrorToWinsock(LResult));
    size_t LLength = 0;
    while (LLength < static_cast<size_t>(win::NI_MAXHOST) && LHost[LLength]) ++LLength;
    return Utf16ToUtf8(LHost, LLength);
}

String TIdStackWindows::ReadLocalHostName() {
    // One byte more than gethostname is told about stays zero, so the text ends even when the name
    // fills the buffer.
    char LBuffer[kHostNameBuffer + 1] = {};
    // A failure gives an empty string and no exception.
    if (gethostname(LBuffer, kHostNameBuffer) != 0) return String();
    // The name arrives in the system's ANSI code page, so it is decoded with the OS default
    // encoding and not taken as UTF-8.
    TIdBytes LBytes(LBuffer, LBuffer + strnlen(LBuffer, kHostNameBuffer));
    return IdTextEncodingOSDefault()->GetString(LBytes);
}

//--- Byte order ----------------------------------------------------------------------------------

uint16_t TIdStackWindows::HostToNetwork(uint16_t AValue) {
    return htons(AValue);
}

uint32_t TIdStackWindows::HostToNetwork(uint32_t AValue) {
    return htonl(AValue);
}

// Each half is swapped and then the halves change places. For 0x0102030405060708 the low half
// becomes 08070605 and the high half 04030201, giving 0x0807060504030201.
uint64_t TIdStackWindows::HostToNetwork(uint64_t AValue) {
    uint64_t LLow = htonl(static_cast<uint32_t>(AValue));
    uint64_t LHigh = htonl(static_cast<uint32_t>(AValue >> 32));
    return (LLow << 32) | LHigh;
}

uint16_t TIdStackWindows::NetworkToHost(uint16_t AValue) {
    return ntohs(AValue);
}

uint32_t TIdStackWindows::NetworkToHost(uint32_t AValue) {
    return ntohl(AValue);
}

// The same exchange as in HostToNetwork, which is its own inverse: applying both gives the
// original value back.
uint64_t TIdStackWindows::NetworkToHost(uint64_t AValue) {
    uint64_t LLow = ntohl(static_cast<uint32_t>(AValue));
    uint64_t LHigh = ntohl(static_cast<uint32_t>(AValue >> 32));
    return (LLow << 32) | LHigh;
}

//--- Errors ---------------------------------------------------------------------------------------

int32_t TIdStackWindows::WSGetLastError() {
    int32_t LResult = WSAGetLastError();
    // An unreachable host can show up as an NT status instead of a Winsock code; mapping it lets
    // callers test for one value. The comparison is unsigned because the status has its top bit
    // set.
    if (static_cast<uint32_t>(LResult) == STATUS_HOST_UNREACHABLE) return win::WSAEHOSTUNREACH;
    return LResult;
}

void TIdStackWindows::WSSetLastError(int32_t AErr) {
    WSASetLastError(AErr);
}

String TIdStackWindows::WSTranslateSocketErrorMsg(int32_t AErr) {
    // Host not found gets its text here; other codes are left to the inherited translation.
    if (AErr == win::WSAHOST_NOT_FOUND) return FormatInvariant(RSStackError, {AErr, RSStackHostNotFound});
    return TIdStackBSDBase::WSTranslateSocketErrorMsg(AErr);
}

//--- Protocols and options --------------------------------------------------------------------------

namespace {

// Passing no protocol list asks for the whole catalogue. The first round has no buffer, so Winsock
// answers WSAENOBUFS with the size needed and the next round reads the entries.
bool ProtocolFamilyPresent(int32_t AFamily) {
    std::vector<uint8_t> LBuffer;
    for (int LRound = 0; LRound < kMaxBufferRounds; ++LRound) {
        win::DWORD LLength = static_cast<win::DWORD>(LBuffer.size());
        int LCount = WSAEnumProtocols(nullptr, LBuffer.empty() ? nullptr : reinterpret_cast<win::WSAPROTOCOL_INFOW*>(LBuffer.data()),
                                      &LLength);
        if (LCount == Id_SOCKET_ERROR) {
            // A size that did not grow ends the search, since retrying with the same buffer would
            // fail again. Other errors also count as the family being absent.
            if (WSAGetLastError() != win::WSAENOBUFS || LLength <= LBuffer.size()) return false;
            LBuffer.assign(LLength, 0);
            continue;
        }
        auto* LInfos = reinterpret_cast<win::WSAPROTOCOL_INFOW*>(LBuffer.data());
        for (int I = 0; I < LCount; ++I)
            if (LInfos[I].iAddressFamily == AFamily) return true;
        return false;
    }
    return false;
}

}  // namespace

bool TIdStackWindows::SupportsIPv4() {
    return ProtocolFamilyPresent(win::AF_INET);
}

bool TIdStackWindows::SupportsIPv6() {
    return ProtocolFamilyPresent(win::AF_INET6);
}

void TIdStackWindows::SetKeepAliveValues(TIdStackSocketHandle ASocket, bool AEnabled, int32_t ATimeMS,
                                         int32_t AInterval) {
    if (AEnabled && WindowsVersionAtLeast(5, 0)) {
        // Both times are in milliseconds: 10000 and 1000 mean a first probe after ten idle
        // seconds, then one a second until the peer answers.
        win::tcp_keepalive LValues = {1, static_cast<win::u_long>(ATimeMS), static_cast<win::u_long>(AInterval)};
        win::DWORD LBytes = 0;
        WSAIoctl(ASocket, win::SIO_KEEPALIVE_VALS, &LValues, sizeof(LValues), nullptr, 0, &LBytes, nullptr, nullptr);
        return;
    }
    // Switching off, or running on an older system, uses the plain option; ATimeMS and AInterval
    // are not applied and the system's own timing holds.
    SetSocketOption(ASocket, win::SOL_SOCKET, win::SO_KEEPALIVE, AEnabled ? 1 : 0);
}

//--- Datagrams and checksums -----------------------------------------------------------------------

uint32_t TIdStackWindows::ReceiveMsg(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, TIdPacketInfo& APkt) {
    // WSARecvMsg appeared with Windows XP, version 5.1. Earlier systems go through RecvFrom, which
    // knows the sender but not the destination address, interface or hop limit.
    if (!WindowsVersionAtLeast(5, 1)) {
        String LIP;
        uint16_t LPort = 0;
        TIdIPVersion LVersion = Id_IPv4;
        uint8_t LScratch = 0;
        int32_t LResult = RecvFrom(ASocket, VBuffer.empty() ? &LScratch : VBuffer.data(),
                                   static_cast<int32_t>(VBuffer.size()), 0, LIP, LPort, LVersion);
        APkt.Reset();
        APkt.SetSourceIP(LIP);
        APkt.SetSourcePort(LPort);
        APkt.SetSourceIPVersion(LVersion);
        // Both ends of a datagram use the same IP version, so the sender's also serves for the
        // destination.
        APkt.SetDestIPVersion(LVersion);
        return static_cast<uint32_t>(LResult);
    }
    // Control messages arrive apart from the data and need their own buffer. Winsock fills in
    // packet information and hop limit only when those options were enabled on the socket.
    std::vector<char> LControl(VBuffer.size() + 24);
    uint8_t LScratch = 0;
    win::WSABUF LData = {static_cast<win::u_long>(VBuffer.size()),
                         reinterpret_cast<char*>(VBuffer.empty() ? &LScratch : VBuffer.data())};
    win::SOCKADDR_STORAGE LSource;
    std::memset(&LSource, 0, sizeof(LSource));
    win::WSAMSG LMsg = {reinterpret_cast<win::sockaddr*>(&LSource), sizeof(LSource), &LData, 1,
                        {static_cast<win::u_long>(LControl.size()), LControl.data()}, 0};
    win::DWORD LReceived = 0;
    CheckForSocketError(WSARecvMsg(ASocket, &LMsg, &LReceived, nullptr, nullptr));
    // Follows the receive, so a failed call leaves the caller's packet as it was, while a
    // successful one drops details of an earlier datagram that this one may not carry.
    APkt.Reset();
    String LIP;
    uint16_t LPort;
    TIdIPVersion LVersion;
    if (!ReadAddress(*this, LSource, LIP, LPort, LVersion)) throw EIdIPVersionUnsupported();
    APkt.SetSourceIP(LIP);
    APkt.SetSourcePort(LPort);
    APkt.SetSourceIPVersion(LVersion);
    // Passing null returns the first control message and passing a header returns the one after
    // it, until null ends the walk.
    for (win::WSACMSGHDR* LHeader = ControlMessageNext(&LMsg, nullptr); LHeader;
         LHeader = ControlMessageNext(&LMsg, LHeader)) {
        win::WSACMSGHDR LCopy;
        // The header is copied because the control buffer is a plain char array and need not be
        // aligned for the structure.
        std::memcpy(&LCopy, LHeader, sizeof(LCopy));
        const uint8_t* LPayload = ControlMessageData(LHeader);
        if (LCopy.cmsg_type == win::IP_PKTINFO) {
            uint32_t LIndex;
            // Just the message type is compared, so the sender's IP version decides which payload
            // layout applies.
            if (LVersion == Id_IPv4) {
                APkt.SetDestIP(TranslateTInAddrToString(LPayload, Id_IPv4));
                // The IPv4 packet information is a 4-byte address followed by the interface index;
                // for IPv6 the address takes 16 bytes and moves the index to offset 16.
                std::memcpy(&LIndex, LPayload + 4, 4);
                APkt.SetDestIPVersion(Id_IPv4);
            } else {
                APkt.SetDestIP(TranslateTInAddrToString(LPayload, Id_IPv6));
                std::memcpy(&LIndex, LPayload + 16, 4);
                APkt.SetDestIPVersion(Id_IPv6);
            }
            APkt.SetDestIF(LIndex);
        } else if (LCopy.cmsg_type == win::IP_HOPLIMIT) {
            // The payload is an integer stored low byte first, and a hop limit fits in one byte:
            // 64 is stored as 40 00 00 00.
            APkt.SetTTL(LPayload[0]);
        }
    }
    return LReceived;
}

void TIdStackWindows::WriteChecksum(TIdStackSocketHandle s, TIdBytes& VBuffer, int32_t AOffset, const String& AIP,
                                    uint16_t APort, TIdIPVersion AIPVersion) {
    switch (AIPVersion) {
        case Id_IPv4:
            // For IPv4 the sum covers the message alone. The two bytes at AOffset are summed with
            // whatever they hold, so the caller has to zero them first.
            PutWordIntoBytes(CalcCheckSum(VBuffer), VBuffer, AOffset);
            return;
        case Id_IPv6: {
            win::sockaddr_in6 LTarget;
            std::memset(&LTarget, 0, sizeof(LTarget));
            LTarget.sin6_family = win::AF_INET6;
            LTarget.sin6_port = htons(APort);
            TranslateStringToTInAddr(AIP, &LTarget.sin6_addr, Id_IPv6);
            win::sockaddr_in6 LSource;
            std::memset(&LSource, 0, sizeof(LSource));
            win::DWORD LBytes = 0;
            // The IPv6 sum includes the source address, which is unknown until a route is chosen,
            // so the system is asked which local address it would use for this target.
            CheckForSocketError(WSAIoctl(s, win::SIO_ROUTING_INTERFACE_QUERY, &LTarget, sizeof(LTarget), &LSource,
                                         sizeof(LSource), &LBytes, nullptr, nullptr));
            // The RFC 2460 pseudo-header before the message.
            TIdBytes LScratch(40 + VBuffer.size(), 0);
            std::memcpy(LScratch.data(), &LSource.sin6_addr, 16);
            std::memcpy(LScratch.data() + 16, &LTarget.sin6_addr, 16);
            uint32_t LLength = static_cast<uint32_t>(VBuffer.size());
            // The message length goes in high byte first: 300 becomes 00 00 01 2C. Bytes 36 to 38
            // stay zero, and byte 39 holds the next-header number, 58 for ICMPv6.
            LScratch[32] = static_cast<uint8_t>(LLength >> 24);
            LScratch[33] = static_cast<uint8_t>(LLength >> 16);
            LScratch[34] = static_cast<uint8_t>(LLength >> 8);
            LScratch[35] = static_cast<uint8_t>(LLength);
            LScratch[39] = 58;
            if (!VBuffer.empty()) std::memcpy(LScratch.data() + 40, VBuffer.data(), VBuffer.size());
            // The checksum field must count as zero, so it is cleared in the scratch copy if both
            // bytes lie inside. With an 8-byte message and offset 2, 43 is below 48 and bytes 42
            // and 43 are cleared.
            if (static_cast<size_t>(40 + AOffset + 1) < LScratch.size()) {
                LScratch[40 + AOffset] = 0;
                LScratch[40 + AOffset + 1] = 0;
            }
            // The sum is taken over the scratch copy but stored in the caller's message, which
            // does not receive the pseudo-header.
            PutWordIntoBytes(CalcCheckSum(LScratch), VBuffer, AOffset);
            return;
        }
        default: throw EIdIPVersionUnsupported();
    }
}

//--- Local addresses ----------------------------------------------------------------------------

void TIdStackWindows::GetLocalAddressList(TIdStackLocalAddressList& AAddresses) {
    // The older enumeration runs only when the newer call is not supported. Other failures raise,
    // and an empty answer counts as final.
    if (!AdapterAddressEnumeration(AAddresses)) AdapterInfoEnumeration(AAddresses);
}

bool TIdStackWindows::AdapterAddressEnumeration(TIdStackLocalAddressList& AAddresses) {
    std::vector<uint8_t> LBuffer(kAdapterBufferSize);
    DWORD LResult = CallGrowing(LBuffer, win::ERROR_BUFFER_OVERFLOW, [](uint8_t* ABuffer, win::ULONG* ASize) {
        // AF_UNSPEC brings IPv4 and IPv6 addresses in one list.
        return GetAdaptersAddresses(win::AF_UNSPEC, 0x2E, nullptr, reinterpret_cast<win::IP_ADAPTER_ADDRESSES*>(ABuffer),
                                    ASize);
    });
    if (LResult == win::ERROR_NOT_SUPPORTED) return false;
    // Having no addresses is a valid answer; returning false would start the second enumeration
    // for nothing.
    if (LResult == win::ERROR_NO_DATA || LResult == win::ERROR_ADDRESS_NOT_ASSOCIATED) return true;
    if (LResult != 0) RaiseSystemError(LResult);
    if (LBuffer.empty()) return true;

    TOwned<TStringList> LMasks;  // older systems: address=mask from the address table
    // Reads the address table on its first call and answers later addresses from the stored pairs.
    // It serves systems before version 6.0, whose address entries have no prefix length.
    auto LMaskOf = [&](const String& AAddress) -> String {
        if (!LMasks) {
            LMasks.reset(new TStringList);
            std::vector<uint8_t> LTable;
            // The table starts empty, so the first round only asks for the size. This function
            // signals a short buffer with a different code than the adapter calls do.
            DWORD LCode = CallGrowing(LTable, win::ERROR_INSUFFICIENT_BUFFER, [](uint8_t* ABuffer, win::ULONG* ASize) {
                return GetIpAddrTable(reinterpret_cast<win::MIB_IPADDRTABLE*>(ABuffer), ASize, 0);
            });
            if (LCode != 0 && LCode != win::ERROR_NOT_SUPPORTED) RaiseSystemError(LCode);
            if (LCode == 0 && !LTable.empty()) {
                auto* LRows = reinterpret_cast<win::MIB_IPADDRTABLE*>(LTable.data());
                for (DWORD I = 0; I < LRows->dwNumEntries; ++I)
                    AddNameValue(LMasks.get(), TranslateTInAddrToString(&LRows->table[I].dwAddr, Id_IPv4),
                                 TranslateTInAddrToString(&LRows->table[I].dwMask, Id_IPv4));
            }
        }
        return LMasks->Values(AAddress);
    };

    TUpdateScope<TIdStackLocalAddressList> LUpdate(AAddresses);
    for (auto* LAdapter = reinterpret_cast<win::IP_ADAPTER_ADDRESSES*>(LBuffer.data()); LAdapter;
         LAdapter = LAdapter->Next) {
        // Loopback adapters and those that can only receive have no address useful to a peer.
        if (LAdapter->IfType == win::IF_TYPE_SOFTWARE_LOOPBACK || (LAdapter->Flags & win::IP_ADAPTER_RECEIVE_ONLY))
            continue;
        String LName = LAdapter->AdapterName ? LAdapter->AdapterName : "";
        for (auto* LUnicast = LAdapter->FirstUnicastAddress; LUnicast; LUnicast = LUnicast->Next) {
            // Addresses still being checked for duplicates, found to be duplicates or deprecated
            // are passed over.
            if (LUnicast->DadState != win::IpDadStatePreferred || !LUnicast->Address.lpSockaddr) continue;
            win::SOCKADDR_STORAGE LStorage;
            std::memset(&LStorage, 0, sizeof(LStorage));
            // The length is held between 0 and the size of the storage. With 0 nothing is copied,
            // the family stays zero and the entry is ignored below.
            std::memcpy(&LStorage, LUnicast->Address.lpSockaddr,
                        std::min<size_t>(sizeof(LStorage), static_cast<size_t>(std::max(LUnicast->Address.iSockaddrLength, 0))));
            if (LStorage.ss_family == win::AF_INET) {
                win::sockaddr_in LIn;
                std::memcpy(&LIn, &LStorage, sizeof(LIn));
                String LAddress = TranslateTInAddrToString(&LIn.sin_addr, Id_IPv4);
                String LMask;
                if (WindowsVersionAtLeast(6, 0)) {
                    win::ULONG LValue = 0;
                    // A prefix of 24 becomes 255.255.255.0. The value is in network order, so its
                    // bytes translate directly; if the conversion fails the mask stays empty.
                    if (ConvertLengthToIpv4Mask(LUnicast->OnLinkPrefixLength, &LValue) == 0)
                        LMask = TranslateTInAddrToString(&LValue, Id_IPv4);
                } else {
                    LMask = LMaskOf(LAddress);
                }
                auto* LItem = new TIdStackLocalAddressIPv4(&AAddresses, LAddress, LMask);
                LItem->SetInterfaceName(LName);
                LItem->SetInterfaceIndex(LAdapter->IfIndex);
            } else if (LStorage.ss_family == win::AF_INET6) {
                win::sockaddr_in6 LIn;
                std::memcpy(&LIn, &LStorage, sizeof(LIn));
                auto* LItem = new TIdStackLocalAddressIPv6(&AAddresses, TranslateTInAddrToString(&LIn.sin6_addr, Id_IPv6));
                LItem->SetInterfaceName(LName);
                // An adapter can have a separate index for IPv6. The field exists from Windows XP
                // on, so older systems report 0.
                LItem->SetInterfaceIndex(WindowsVersionAtLeast(5, 1) ? LAdapter->Ipv6IfIndex : 0);
            }
        }
    }
    return true;
}

void TIdStackWindows::AdapterInfoEnumeration(TIdStackLocalAddressList& AAddresses) {
    // This route knows IPv4 addresses only and adds nothing when the call is unsupported or there
    // are no adapters.
    std::vector<uint8_t> LBuffer(kAdapterBufferSize);
    DWORD LResult = CallGrowing(LBuffer, win::ERROR_BUFFER_OVERFLOW, [](uint8_t* ABuffer, win::ULONG* ASize) {
        return GetAdaptersInfo(reinterpret_cast<win::IP_ADAPTER_INFO*>(ABuffer), ASize);
    });
    if (LResult == win::ERROR_NOT_SUPPORTED || LResult == win::ERROR_NO_DATA) return;
    if (LResult != 0) RaiseSystemError(LResult);
    if (LBuffer.empty()) return;

    // Receive-only adapters' addresses are left out.
    std::vector<String> LUnidirectional;
    if (WindowsVersionAtLeast(5, 1)) {
        std::vector<uint8_t> LUni(kAdapterBufferSize);
        // This call asks for a larger buffer with ERROR_MORE_DATA, so CallGrowing has to watch for
        // that code here.
        DWORD LCode = CallGrowing(LUni, win::ERROR_MORE_DATA, [](uint8_t* ABuffer, win::ULONG* ASize) {
            return GetUniDirectionalAdapterInfo(reinterpret_cast<win::IP_UNIDIRECTIONAL_ADAPTER_ADDRESS*>(ABuffer), ASize);
        });
        if (LCode != 0 && LCode != win::ERROR_NOT_SUPPORTED && LCode != win::ERROR_NO_DATA) RaiseSystemError(LCode);
        if (LCode == 0 && LUni.size() >= sizeof(win::ULONG)) {
            auto* LInfo = reinterpret_cast<win::IP_UNIDIRECTIONAL_ADAPTER_ADDRESS*>(LUni.data());
            // Counts the addresses that fit after the leading counter, so the loop stays inside
            // the buffer whatever NumAdapters says. With 12 bytes the room is (12 - 4) / 4 = 2.
            size_t LRoom = (LUni.size() - offsetof(win::IP_UNIDIRECTIONAL_ADAPTER_ADDRESS, Address)) / sizeof(win::IPAddr);
            for (win::ULONG I = 0; I < LInfo->NumAdapters && I < LRoom; ++I)
                LUnidirectional.push_back(TranslateTInAddrToString(&LInfo->Address[I], Id_IPv4));
        }
    }

    TUpdateScope<TIdStackLocalAddressList> LUpdate(AAddresses);
    for (auto* LAdapter = reinterpret_cast<win::IP_ADAPTER_INFO*>(LBuffer.data()); LAdapter; LAdapter = LAdapter->Next) {
        // The length is bounded by the array, so a name without a terminator does not run on into
        // the next field; the address and mask below are read the same way.
        String LName(LAdapter->AdapterName, strnlen(LAdapter->AdapterName, 260));
        // The first address is embedded in the adapter record and further ones are linked from it.
        for (win::IP_ADDR_STRING* LEntry = &LAdapter->IpAddressList; LEntry; LEntry = LEntry->Next) {
            String LAddress(LEntry->IpAddress.String, strnlen(LEntry->IpAddress.String, 16));
            // An adapter without an assigned address reports 0.0.0.0.
            if (LAddress.empty() || LAddress == "0.0.0.0" ||
                std::find(LUnidirectional.begin(), LUnidirectional.end(), LAddress) != LUnidirectional.end())
                continue;
            String LMask(LEntry->IpMask.String, strnlen(LEntry->IpMask.String, 16));
            auto* LItem = new TIdStackLocalAddressIPv4(&AAddresses, LAddress, LMask);
            LItem->SetInterfaceName(LName);
            LItem->SetInterfaceIndex(LAdapter->Index);
        }
    }
}

//--- Socket list -----------------------------------------------------------------------------------

namespace {

class TListLock {
public:
    // Holding the lock through an object releases it on early returns and when GetItem or Add
    // raises.
    explicit TListLock(TIdSocketList& AList) : FList(AList) { FList.Lock(); }
    ~TListLock() { FList.Unlock(); }
    TListLock(const TListLock&) = delete;
    TListLock& operator=(const TListLock&) = delete;

private:
    TIdSocketList& FList;
};

// One select over copies of the sets; True when something is ready.
bool WaitOnSets(win::fd_set* ARead, win::fd_set* AWrite, win::fd_set* AExcept, int32_t ATimeout) {
    win::timeval LTime;
    win::timeval* LTimePtr = nullptr;
    // A timeout of -2 means wait without limit, expressed by a null time. Otherwise milliseconds
    // are split up: 2500 gives 2 seconds and 500000 microseconds, and 0 polls once.
    if (ATimeout != -2) {
        LTime.tv_sec = ATimeout / 1000;
        LTime.tv_usec = (ATimeout % 1000) * 1000;
        LTimePtr = &LTime;
    }
    // Winsock ignores the first argument. It rewrites the sets to hold just the ready sockets,
    // which is why callers pass copies, and it refuses a call whose sets are all empty.
    int32_t LResult = select(0, ARead, AWrite, AExcept, LTimePtr);
    TIdStack* LStack = GStack();
    // Socket lists can be used while no stack exists, so the error is then raised here directly
    // with an empty description.
    if (LStack) {
        LResult = LStack->CheckForSocketError(LResult);
    } else if (LResult == Id_SOCKET_ERROR) {
        int32_t LError = WSAGetLastError();
        throw EIdSocketError(LError, FormatInvariant(RSStackError, {LError, ""}));
    }
    return LResult > 0;
}

}  // namespace

TIdSocketListWindows::TIdSocketListWindows() {
    std::memset(&FFDSet, 0, sizeof(FFDSet));
}

TIdStackSocketHandle TIdSocketListWindows::GetItem(int32_t AIndex) {
    TListLock LLock(*this);
    if (AIndex < 0 || AIndex >= static_cast<int32_t>(FFDSet.fd_count)) throw EIdStackSetSizeExceeded();
    // An index is good only until the next change, because Remove moves the last handle into the
    // gap.
    return FFDSet.fd_array[AIndex];
}

void TIdSocketListWindows::Add(TIdStackSocketHandle AHandle) {
    TListLock LLock(*this);
    if (FFDSet.fd_count >= static_cast<win::u_int>(win::FD_SETSIZE_WINDOWS)) throw EIdStackSetSizeExceeded();
    // Duplicates are not looked for: a handle added twice takes two slots, and one Remove frees
    // one of them.
    FFDSet.fd_array[FFDSet.fd_count++] = AHandle;
}

TIdSocketList* TIdSocketListWindows::Clone() {
    TOwned<TIdSocketListWindows> LClone(new TIdSocketListWindows);
    win::fd_set LSet;
    // Copying through a local set locks the two lists one after the other, not together. The
    // caller owns the returned clone.
    GetFDSet(LSet);
    LClone->SetFDSet(LSet);
    return LClone.release();
}

int32_t TIdSocketListWindows::Count() {
    TListLock LLock(*this);
    return static_cast<int32_t>(FFDSet.fd_count);
}

void TIdSocketListWindows::Remove(TIdStackSocketHandle AHandle) {
    TListLock LLock(*this);
    for (win::u_int I = 0; I < FFDSet.fd_count; ++I) {
        if (FFDSet.fd_array[I] != AHandle) continue;
        // The last handle fills the gap, so order is not kept: removing 5 from 5, 7, 9 leaves 9,
        // 7. A handle that is not in the list changes nothing.
        FFDSet.fd_array[I] = FFDSet.fd_array[FFDSet.fd_count - 1];
        --FFDSet.fd_count;
        FFDSet.fd_array[FFDSet.fd_count] = 0;
        return;
    }
}

void TIdSocketListWindows::Clear() {
    TListLock LLock(*this);
    FDSetClear(FFDSet);
}

bool TIdSocketListWindows::ContainsSocket(TIdStackSocketHandle AHandle) {
    TListLock LLock(*this);
    return FDSetContains(AHandle, FFDSet);
}

void TIdSocketListWindows::GetFDSet(win::fd_set& VSet) {
    TListLock LLock(*this);
    // The copy lets a select wait without holding the lock, so other threads can change the list
    // meanwhile.
    VSet = FFDSet;
}

void TIdSocketListWindows::SetFDSet(const win::fd_set& VSet) {
    TListLock LLock(*this);
    FFDSet = VSet;
}

bool TIdSocketListWindows::Select(TIdSocketList* AReadList, TIdSocketList* AWriteList, TIdSocketList* AExceptList,
                                  int32_t ATimeout) {
    win::fd_set LSets[3];
    TIdSocketList* LLists[3] = {AReadList, AWriteList, AExceptList};
    win::fd_set* LPointers[3] = {nullptr, nullptr, nullptr};
    for (int I = 0; I < 3; ++I) {
        // A list that was not given keeps a null pointer, which tells select to ignore that kind
        // of event.
        if (!LLists[I]) continue;
        static_cast<TIdSocketListWindows*>(LLists[I])->GetFDSet(LSets[I]);
        LPointers[I] = &LSets[I];
    }
    bool LResult = WaitOnSets(LPointers[0], LPointers[1], LPointers[2], ATimeout);
    // The lists are overwritten with the ready sockets and come back empty after a timeout, so
    // callers must refill or clone them before waiting again. An error raises earlier and leaves
    // them unchanged.
    for (int I = 0; I < 3; ++I)
        if (LLists[I]) static_cast<TIdSocketListWindows*>(LLists[I])->SetFDSet(LSets[I]);
    return LResult;
}

bool TIdSocketListWindows::SelectRead(int32_t ATimeout) {
    win::fd_set LSet;
    GetFDSet(LSet);
    // Only the local copy is narrowed to the ready sockets; the list itself keeps its members.
    return WaitOnSets(&LSet, nullptr, nullptr, ATimeout);
}

bool TIdSocketListWindows::SelectReadList(TIdSocketList*& VSocketList, int32_t ATimeout) {
    win::fd_set LSet;
    GetFDSet(LSet);
    if (!WaitOnSets(&LSet, nullptr, nullptr, ATimeout)) return false;
    // A missing list is created only once something is ready, and it then belongs to the caller.
    // On a timeout VSocketList is left as it was.
    if (!VSocketList) VSocketList = TIdSocketList::CreateSocketList();
    static_cast<TIdSocketListWindows*>(VSocketList)->SetFDSet(LSet);
    return true;
}

//--- Whole-file send ----------------------------------------------------------------------------------

int64_t ServeFile(TIdStackSocketHandle ASocket, const String& AFileName) {
    UTF16String LName = Utf8ToUtf16(AFileName);
    // Sharing for reading alone keeps other programs from writing to the file while it is sent.
    win::HANDLE LFile = win::CreateFileW(LName.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ, nullptr,
                                         win::OPEN_EXISTING, win::FILE_FLAG_SEQUENTIAL_SCAN | win::FILE_ATTRIBUTE_NORMAL,
                                         nullptr);
    if (LFile == win::INVALID_HANDLE_VALUE) EIdFileNotFound::Toss(Format(RSFileNotFound, {AFileName}));
    struct TCloser {
        win::HANDLE File;
        // Closes the file on every way out, including the exceptions below.
        ~TCloser() { win::CloseHandle(File); }
    } LCloser{LFile};
    // Zero for the byte count sends the whole file, and zero for the block size leaves that choice
    // to Winsock.
    if (!TransmitFile(ASocket, LFile, 0, 0, nullptr, nullptr, 0)) {
        // The error is read at once, before another call can replace it.
        int32_t LError = WSAGetLastError();
        if (TIdStack* LStack = GStack()) LStack->RaiseSocketError(LError);
        throw EIdSocketError(LError, FormatInvariant(RSStackError, {LError, ""}));
    }
    // TransmitFile reports no count, so the file's size is returned as the number of bytes sent.
    if (TGetFileSizeExProc LSizeEx = GGetFileSizeEx.load()) {
        win::LARGE_INTEGER LSize;
        if (!LSizeEx(LFile, &LSize)) win::RaiseLastOSError();
        return LSize.QuadPart;
    }
    win::DWORD LHigh = 0;
    win::DWORD LLow = win::GetFileSize(LFile, &LHigh);
    // The failure value is also a possible low half of a large size, so the last error decides
    // which it is.
    if (LLow == win::INVALID_FILE_SIZE && win::GetLastError() != 0) win::RaiseLastOSError();
    // A high half of 1 and a low half of 5 give 4294967301.
    return (static_cast<int64_t>(LHigh) << 32) | LLow;
}

//--- Start-up and shut-down ------------------------------------------------------------------------------

namespace {

struct TStackWindowsUnit {
    // Runs during static initialisation and registers the Windows socket list with the shared
    // code, so lists can be created before a stack exists.
    TStackWindowsUnit() {
        GWinsockStarted.store(false);
        GSocketListImplementationClass.Create = []() -> TIdSocketList* { return new TIdSocketListWindows; };
        GSocketListImplementationClass.Select = &TIdSocketListWindows::Select;
        if (WindowsPlatformId() == win::VER_PLATFORM_WIN32_NT) {
            // The module handle is borrowed and must not be freed. A missing export stores null,
            // which ServeFile handles.
            if (win::HMODULE LKernel = win::GetModuleHandle("Kernel32.dll"))
                GGetFileSizeEx.store(reinterpret_cast<TGetFileSizeExProc>(LookupLibraryProc(LKernel, "GetFileSizeEx")));
            // The hook is set on the NT platform alone, since TransmitFile is not available on
            // other Windows versions.
            GServeFileHook.store(&ServeFile);
        }
        ResetIpHlpApiBindings();
    }
    ~TStackWindowsUnit() {
        // The address lookup library goes before Winsock, which was loaded ahead of it.
        UnloadAddressInfoLibrary();
        UnloadWinsockLibrary();
        UnloadIpHlpApiLibrary();
        // With the flag cleared, WinsockStarted answers no and a stack built afterwards would load
        // the libraries again.
        GWinsockStarted.store(false);
    }
} GStackWindowsUnit;

}  // namespace

}  // namespace qzv
