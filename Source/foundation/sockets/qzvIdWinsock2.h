// Windows Sockets 2 bound at run time. Every function is reached through an
// entry point that starts at a small stub: the first call looks the export
// up in "WS2_32.DLL", stores its address and forwards the call, so later
// calls go straight to the library. The library itself is loaded (and
// started with version 2.2) by the first socket stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/WinSock2.h"

namespace qzv {

// Declares callable objects that stand in for the Winsock functions, so that other code calls recv
// or send as if they were plain functions. Two macro lists hold a row per function; the same rows
// become types, extern objects and using declarations here, and stubs and definitions in the
// implementation. A call loads the entry point's pointer and jumps through it; while that is still
// the stub, the call binds first and may throw EIdWinsockStubError. LoadWinsockLibrary has to
// succeed before functions of the main library can be bound.
inline constexpr const char* WINSOCK2_DLL = "WS2_32.DLL";
// Loaded for WSARecvEx. The extension functions, AcceptEx among them, do not come from a lookup in
// this module: their stubs ask the socket's provider through WSAIoctl.
inline constexpr const char* MSWSOCK_DLL = "MSWSOCK.DLL";

// The placeholder takes the DLL name. The text serves both a failed load and a failed WSAStartup,
// so only the error code tells them apart: the first carries GetLastError, the second the value
// WSAStartup returned.
inline constexpr const char* RSWinsockLoadError = "Error on loading Winsock2 library (%s)";
// The placeholder takes the export name, which can differ from the name the caller used: a failed
// binding of WSASocket reports WSASocketW. The code is WSANOTINITIALISED when the library is not
// loaded and WSAEINVAL when the export is not found in it.
inline constexpr const char* RSWinsockCallError = "Error on call to Winsock2 library function %s";

//--- Errors --------------------------------------------------------------------

// The library could not be loaded or a function not bound.
class EIdWinsockStubError : public EIdException {
public:
    // Takes a title that is already formatted, so a percent sign in it has no special meaning
    // here; Build is the way in when there are arguments to fill. Zero is a valid code and means
    // that there is no system text to add.
    EIdWinsockStubError(uint32_t AWin32Error, const String& ATitle);

    // Title is AFormat filled with AArgs; the message is the title, and for
    // a non-zero code ": " and the system's text for it.
    static EIdWinsockStubError Build(uint32_t AWin32Error, const String& AFormat, std::initializer_list<TVarRec> AArgs);

    // May hold a loader error from GetLastError or a Winsock code such as WSAEINVAL, since the
    // throwing code uses both. Callers can branch on it without parsing the message, whose wording
    // comes from the system.
    uint32_t Win32Error() const { return FWin32Error; }
    // Empty when the code is zero. The reference points into the exception object, so a handler
    // that needs the text after the exception is gone must copy it.
    const String& Win32ErrorMessage() const { return FWin32ErrorMessage; }
    // The text without the system's part. For code 0 it equals the full message; otherwise the
    // message goes on with a colon and the content of Win32ErrorMessage.
    const String& Title() const { return FTitle; }

private:
    // Stored exactly as passed in, with no mapping between loader codes and Winsock codes, which
    // share this one field.
    uint32_t FWin32Error;
    // Filled once, in the constructor, so reading it later makes no system call and gives the same
    // text each time.
    String FWin32ErrorMessage;
    // Kept apart because the constructor replaces the exception's own message with the title plus
    // the system text, after which the bare title could not be read back from it.
    String FTitle;
};

//--- Entry points -------------------------------------------------------------------

template <class F>
class TEntryPoint;

// A process-wide entry point: called like the function it stands for. Its
// target moves from the stub to the bound address once, with one atomic
// store, so threads may bind it at the same time.
template <class R, class... A>
class TEntryPoint<R(A...)> {
public:
    using TProc = R (*)(A...);

    // Being constexpr, it allows constant initialisation of the global entry points, so a call
    // made from another unit's start-up code already finds the stub. Both fields begin with the
    // same address, which is what makes IsStub true at first. AStub must not be null, because
    // calls go through it untested.
    constexpr explicit TEntryPoint(TProc AStub) : FStub(AStub), FProc(AStub) {}
    // A copy would have its own target. Stubs bind the global object by name, so a copy taken
    // early would stay on the stub and look the function up again on every call.
    TEntryPoint(const TEntryPoint&) = delete;
    // Assignment would also replace the remembered stub, and Reset would then lead to another
    // object's stub, which binds that other object and leaves this one unbound.
    TEntryPoint& operator=(const TEntryPoint&) = delete;

    // The target is loaded once per call, so a Bind or Reset on another thread affects later calls
    // and not the one under way. The operator can be const because it only reads the pointer; the
    // stub changes the entry point through its global name. No lock is taken, and once bound the
    // cost is one atomic load and an indirect call.
    R operator()(A... AArgs) const { return FProc.load(std::memory_order_acquire)(AArgs...); }

    // A snapshot for code that wants a plain function pointer. If it is taken while the stub is
    // still in place, calling it works and binds the entry point, but the saved pointer itself
    // stays the stub and repeats the lookup each time it is used.
    TProc Current() const { return FProc.load(std::memory_order_acquire); }
    // Derived from the two pointers, so there is no separate flag to keep in step. The answer may
    // be out of date at once if another thread is binding. For GetAcceptExSockaddrs it turns false
    // during the first successful binding of AcceptEx.
    bool IsStub() const { return Current() == FStub; }
    // Overwrites without a compare: threads that race through the stub of a library export look up
    // the same name in the same module and store the same address, so their order does not matter.
    // Null is not filtered here, so the caller must have checked the address, as BindWinsockExport
    // does by throwing.
    void Bind(TProc AProc) { FProc.store(AProc, std::memory_order_release); }
    // An address belongs to one loaded module; going back to the stub makes the next call look it
    // up afresh. A call that has already loaded the old target still finishes through it, so this
    // does not wait for calls in progress.
    void Reset() { Bind(FStub); }

private:
    // Written by the constructor and by nothing else in the class. It needs no atomic access
    // because other threads only read it, in IsStub and Reset.
    TProc FStub;
    // The whole changeable state is this one pointer, so a reader sees either the stub or the
    // bound address, never a mixture. Both have the same signature and both are valid targets.
    std::atomic<TProc> FProc;
};

// An entry point bound by a loader, empty until then: callers test it
// before calling.
template <class F>
class TOptionalEntry;

// Splits a function type such as int(int, char*) into its result and parameters, from which the
// pointer type is built. The general template has no body, so an argument that is not a plain
// function type fails to compile. Unlike TEntryPoint it has no stub: nothing binds on demand, and
// a loader has to supply the address.
template <class R, class... A>
class TOptionalEntry<R(A...)> {
public:
    using TProc = R (*)(A...);

    // Constant initialisation makes a global object of this type test as empty from the very
    // start, even if other start-up code looks at it before its loader has run.
    constexpr TOptionalEntry() : FProc(nullptr) {}
    // A copy would be a snapshot that misses every later Set or Clear on the original, so code
    // shares the object by reference instead.
    TOptionalEntry(const TOptionalEntry&) = delete;
    // To hand an address on deliberately, pass the result of Get to Set; that makes the single
    // load and the single store visible in the calling code.
    TOptionalEntry& operator=(const TOptionalEntry&) = delete;

    // Requires a non-null target and does not test for one. The pointer is loaded again here,
    // separately from an earlier Assigned, so the entry must not be cleared between the test and
    // the call. Code that takes Get once, tests that value and calls through it depends on one
    // load only.
    R operator()(A... AArgs) const { return FProc.load(std::memory_order_acquire)(AArgs...); }
    // Explicit, so the object works in an if or with a logical operator but does not silently turn
    // into a number, for instance when two entries are compared with each other.
    explicit operator bool() const { return Assigned(); }
    // Asks the pointer itself, so an entry set to null by any route, be it Set, SetAddress or
    // Clear, counts as empty.
    bool Assigned() const { return Get() != nullptr; }
    // Returns null for an empty entry. The acquire load pairs with the release store in Set, so a
    // thread that sees the new address also sees what the loader wrote before storing it.
    TProc Get() const { return FProc.load(std::memory_order_acquire); }
    // Replaces whatever address was there, with no check that the entry was empty. Passing null
    // has the same effect as Clear.
    void Set(TProc AProc) { FProc.store(AProc, std::memory_order_release); }
    // Takes an address from a module lookup (null leaves it empty).
    void SetAddress(void* AProc) { Set(reinterpret_cast<TProc>(AProc)); }
    // A loader has to do this before it frees the module the address came from; afterwards the
    // pointer would still test as assigned while leading into unmapped memory.
    void Clear() { Set(nullptr); }

private:
    // One pointer carries both the target and the empty state, with null meaning empty, so the two
    // cannot disagree.
    std::atomic<TProc> FProc;
};

namespace winsock_types {
using namespace win;  // the Windows types, for the signatures below
using HWND = void*;
using WSAEVENT = HANDLE;
using TConditionProc = void*;
}  // namespace winsock_types

// Pointer name, export name, result, parameters, arguments. The names
// without an A or W ending bind the wide export.
#define QZV_WINSOCK_FUNCTIONS(X)                                                                                   \
    X(WSAStartup, "WSAStartup", int, (WORD a1, LPWSADATA a2), (a1, a2))                                           \
    X(WSACleanup, "WSACleanup", int, (), ())                                                                       \
    X(accept, "accept", SOCKET, (SOCKET a1, sockaddr* a2, int* a3), (a1, a2, a3))                                 \
    X(bind, "bind", int, (SOCKET a1, const sockaddr* a2, int a3), (a1, a2, a3))                                   \
    X(closesocket, "closesocket", int, (SOCKET a1), (a1))                                                         \
    X(connect, "connect", int, (SOCKET a1, const sockaddr* a2, int a3), (a1, a2, a3))                             \
    X(ioctlsocket, "ioctlsocket", int, (SOCKET a1, LONG a2, u_long* a3), (a1, a2, a3))                            \
    X(getpeername, "getpeername", int, (SOCKET a1, sockaddr* a2, int* a3), (a1, a2, a3))                          \
    X(getsockname, "getsockname", int, (SOCKET a1, sockaddr* a2, int* a3), (a1, a2, a3))                          \
    X(getsockopt, "getsockopt", int, (SOCKET a1, int a2, int a3, char* a4, int* a5), (a1, a2, a3, a4, a5))        \
    X(htonl, "htonl", u_long, (u_long a1), (a1))                                                                   \
    X(htons, "htons", u_short, (u_short a1), (a1))                                                                 \
    X(inet_addr, "inet_addr", u_long, (const char* a1), (a1))                                                     \
    X(inet_ntoa, "inet_ntoa", char*, (in_addr a1), (a1))                                                          \
    X(listen, "listen", int, (SOCKET a1, int a2), (a1, a2))                                                       \
    X(ntohl, "ntohl", u_long, (u_long a1), (a1))                                                                   \
    X(ntohs, "ntohs", u_short, (u_short a1), (a1))                                                                 \
    X(recv, "recv", int, (SOCKET a1, char* a2, int a3, int a4), (a1, a2, a3, a4))                                 \
    X(recvfrom, "recvfrom", int, (SOCKET a1, char* a2, int a3, int a4, sockaddr* a5, int* a6),                   \
      (a1, a2, a3, a4, a5, a6))                                                                                    \
    X(select, "select", int, (int a1, fd_set* a2, fd_set* a3, fd_set* a4, const timeval* a5),                    \
      (a1, a2, a3, a4, a5))                                                                                        \
    X(send, "send", int, (SOCKET a1, const char* a2, int a3, int a4), (a1, a2, a3, a4))                           \
    X(sendto, "sendto", int, (SOCKET a1, const char* a2, int a3, int a4, const sockaddr* a5, int a6),            \
      (a1, a2, a3, a4, a5, a6))                                                                                    \
    X(setsockopt, "setsockopt", int, (SOCKET a1, int a2, int a3, const char* a4, int a5), (a1, a2, a3, a4, a5))  \
    X(shutdown, "shutdown", int, (SOCKET a1, int a2), (a1, a2))                                                   \
    X(socket, "socket", SOCKET, (int a1, int a2, int a3), (a1, a2, a3))                                           \
    X(gethostbyaddr, "gethostbyaddr", hostent*, (const char* a1, int a2, int a3), (a1, a2, a3))                   \
    X(gethostbyname, "gethostbyname", hostent*, (const char* a1), (a1))                                           \
    X(gethostname, "gethostname", int, (char* a1, int a2), (a1, a2))                                              \
    X(getservbyport, "getservbyport", servent*, (int a1, const char* a2), (a1, a2))                               \
    X(getservbyname, "getservbyname", servent*, (const char* a1, const char* a2), (a1, a2))                       \
    X(getprotobynumber, "getprotobynumber", protoent*, (int a1), (a1))                                            \
    X(getprotobyname, "getprotobyname", protoent*, (const char* a1), (a1))                                        \
    X(WSASetLastError, "WSASetLastError", void, (int a1), (a1))                                                   \
    X(WSAGetLastError, "WSAGetLastError", int, (), ())                                                             \
    X(WSAIsBlocking, "WSAIsBlocking", BOOL, (), ())                                                                \
    X(WSAUnhookBlockingHook, "WSAUnhookBlockingHook", int, (), ())                                                 \
    X(WSASetBlockingHook, "WSASetBlockingHook", FARPROC, (FARPROC a1), (a1))                                       \
    X(WSACancelBlockingCall, "WSACancelBlockingCall", int, (), ())                                                 \
    X(WSAAsyncGetServByName, "WSAAsyncGetServByName", HANDLE,                                                      \
      (HWND a1, u_int a2, const char* a3, const char* a4, char* a5, int a6), (a1, a2, a3, a4, a5, a6))             \
    X(WSAAsyncGetServByPort, "WSAAsyncGetServByPort", HANDLE,                                                      \
      (HWND a1, u_int a2, int a3, const char* a4, char* a5, int a6), (a1, a2, a3, a4, a5, a6))                     \
    X(WSAAsyncGetProtoByName, "WSAAsyncGetProtoByName", HANDLE, (HWND a1, u_int a2, const char* a3, char* a4, int a5), \
      (a1, a2, a3, a4, a5))                                                                                        \
    X(WSAAsyncGetProtoByNumber, "WSAAsyncGetProtoByNumber", HANDLE, (HWND a1, u_int a2, int a3, char* a4, int a5), \
      (a1, a2, a3, a4, a5))                                                                                        \
    X(WSAAsyncGetHostByName, "WSAAsyncGetHostByName", HANDLE, (HWND a1, u_int a2, const char* a3, char* a4, int a5), \
      (a1, a2, a3, a4, a5))                                                                                        \
    X(WSAAsyncGetHostByAddr, "WSAAsyncGetHostByAddr", HANDLE,                                                      \
      (HWND a1, u_int a2, const char* a3, int a4, int a5, char* a6, int a7), (a1, a2, a3, a4, a5, a6, a7))         \
    X(WSACancelAsyncRequest, "WSACancelAsyncRequest", int, (HANDLE a1), (a1))                                     \
    X(WSAAsyncSelect, "WSAAsyncSelect", int, (SOCKET a1, HWND a2, u_int a3, LONG a4), (a1, a2, a3, a4))          \
    X(__WSAFDIsSet, "__WSAFDIsSet", int, (SOCKET a1, fd_set* a2), (a1, a2))                                        \
    X(WSAAccept, "WSAAccept", SOCKET, (SOCKET a1, sockaddr* a2, int* a3, TConditionProc a4, DWORD_PTR a5),         \
      (a1, a2, a3, a4, a5))                                                                                        \
    X(WSACloseEvent, "WSACloseEvent", BOOL, (WSAEVENT a1), (a1))                                                   \
    X(WSAConnect, "WSAConnect", int,                                                                               \
      (SOCKET a1, const sockaddr* a2, int a3, LPWSABUF a4, LPWSABUF a5, void* a6, void* a7),                       \
      (a1, a2, a3, a4, a5, a6, a7))                                                                                \
    X(WSACreateEvent, "WSACreateEvent", WSAEVENT, (), ())                                                          \
    X(WSADuplicateSocketA, "WSADuplicateSocketA", int, (SOCKET a1, DWORD a2, void* a3), (a1, a2, a3))             \
    X(WSADuplicateSocketW, "WSADuplicateSocketW", int, (SOCKET a1, DWORD a2, LPWSAPROTOCOL_INFOW a3), (a1, a2, a3)) \
    X(WSADuplicateSocket, "WSADuplicateSocketW", int, (SOCKET a1, DWORD a2, LPWSAPROTOCOL_INFOW a3), (a1, a2, a3))  \
    X(WSAEnumNetworkEvents, "WSAEnumNetworkEvents", int, (SOCKET a1, WSAEVENT a2, void* a3), (a1, a2, a3))        \
    X(WSAEnumProtocolsA, "WSAEnumProtocolsA", int, (int* a1, void* a2, DWORD* a3), (a1, a2, a3))                  \
    X(WSAEnumProtocolsW, "WSAEnumProtocolsW", int, (int* a1, LPWSAPROTOCOL_INFOW a2, DWORD* a3), (a1, a2, a3))    \
    X(WSAEnumProtocols, "WSAEnumProtocolsW", int, (int* a1, LPWSAPROTOCOL_INFOW a2, DWORD* a3), (a1, a2, a3))     \
    X(WSAEventSelect, "WSAEventSelect", int, (SOCKET a1, WSAEVENT a2, LONG a3), (a1, a2, a3))                     \
    X(WSAGetOverlappedResult, "WSAGetOverlappedResult", BOOL,                                                      \
      (SOCKET a1, LPWSAOVERLAPPED a2, DWORD* a3, BOOL a4, DWORD* a5), (a1, a2, a3, a4, a5))                        \
    X(WSAGetQOSByName, "WSAGetQOSByName", BOOL, (SOCKET a1, LPWSABUF a2, void* a3), (a1, a2, a3))                 \
    X(WSAHtonl, "WSAHtonl", int, (SOCKET a1, u_long a2, u_long* a3), (a1, a2, a3))                                \
    X(WSAHtons, "WSAHtons", int, (SOCKET a1, u_short a2, u_short* a3), (a1, a2, a3))                              \
    X(WSAIoctl, "WSAIoctl", int,                                                                                   \
      (SOCKET a1, DWORD a2, void* a3, DWORD a4, void* a5, DWORD a6, DWORD* a7, LPWSAOVERLAPPED a8,                 \
       LPWSAOVERLAPPED_COMPLETION_ROUTINE a9),                                                                     \
      (a1, a2, a3, a4, a5, a6, a7, a8, a9))                                                                        \
    X(WSAJoinLeaf, "WSAJoinLeaf", SOCKET,                                                                          \
      (SOCKET a1, const sockaddr* a2, int a3, LPWSABUF a4, LPWSABUF a5, void* a6, void* a7, DWORD a8),             \
      (a1, a2, a3, a4, a5, a6, a7, a8))                                                                            \
    X(WSANtohl, "WSANtohl", int, (SOCKET a1, u_long a2, u_long* a3), (a1, a2, a3))                                \
    X(WSANtohs, "WSANtohs", int, (SOCKET a1, u_short a2, u_short* a3), (a1, a2, a3))                              \
    X(WSARecv, "WSARecv", int,                                                                                     \
      (SOCKET a1, LPWSABUF a2, DWORD a3, DWORD* a4, DWORD* a5, LPWSAOVERLAPPED a6,                                 \
       LPWSAOVERLAPPED_COMPLETION_ROUTINE a7),                                                                     \
      (a1, a2, a3, a4, a5, a6, a7))                                                                                \
    X(WSARecvDisconnect, "WSARecvDisconnect", int, (SOCKET a1, LPWSABUF a2), (a1, a2))                            \
    X(WSARecvFrom, "WSARecvFrom", int,                                                                             \
      (SOCKET a1, LPWSABUF a2, DWORD a3, DWORD* a4, DWORD* a5, sockaddr* a6, int* a7, LPWSAOVERLAPPED a8,          \
       LPWSAOVERLAPPED_COMPLETION_ROUTINE a9),                                                                     \
      (a1, a2, a3, a4, a5, a6, a7, a8, a9))                                                                        \
    X(WSAResetEvent, "WSAResetEvent", BOOL, (WSAEVENT a1), (a1))                                                   \
    X(WSASend, "WSASend", int,                                                                                     \
      (SOCKET a1, LPWSABUF a2, DWORD a3, DWORD* a4, DWORD a5, LPWSAOVERLAPPED a6,                                  \
       LPWSAOVERLAPPED_COMPLETION_ROUTINE a7),                                                                     \
      (a1, a2, a3, a4, a5, a6, a7))                                                                                \
    X(WSASendDisconnect, "WSASendDisconnect", int, (SOCKET a1, LPWSABUF a2), (a1, a2))                            \
    X(WSASendTo, "WSASendTo", int,                                                                                 \
      (SOCKET a1, LPWSABUF a2, DWORD a3, DWORD* a4, DWORD a5, const sockaddr* a6, int a7, LPWSAOVERLAPPED a8,      \
       LPWSAOVERLAPPED_COMPLETION_ROUTINE a9),                                                                     \
      (a1, a2, a3, a4, a5, a6, a7, a8, a9))                                                                        \
    X(WSASetEvent, "WSASetEvent", BOOL, (WSAEVENT a1), (a1))                                                       \
    X(WSASocketA, "WSASocketA", SOCKET, (int a1, int a2, int a3, void* a4, GROUP a5, DWORD a6),                   \
      (a1, a2, a3, a4, a5, a6))                                                                                    \
    X(WSASocketW, "WSASocketW", SOCKET, (int a1, int a2, int a3, LPWSAPROTOCOL_INFOW a4, GROUP a5, DWORD a6),     \
      (a1, a2, a3, a4, a5, a6))                                                                                    \
    X(WSASocket, "WSASocketW", SOCKET, (int a1, int a2, int a3, LPWSAPROTOCOL_INFOW a4, GROUP a5, DWORD a6),      \
      (a1, a2, a3, a4, a5, a6))                                                                                    \
    X(WSAWaitForMultipleEvents, "WSAWaitForMultipleEvents", DWORD,                                                 \
      (DWORD a1, const WSAEVENT* a2, BOOL a3, DWORD a4, BOOL a5), (a1, a2, a3, a4, a5))                            \
    X(WSAAddressToStringA, "WSAAddressToStringA", int, (sockaddr* a1, DWORD a2, void* a3, char* a4, DWORD* a5),   \
      (a1, a2, a3, a4, a5))                                                                                        \
    X(WSAAddressToStringW, "WSAAddressToStringW", int,                                                             \
      (sockaddr* a1, DWORD a2, LPWSAPROTOCOL_INFOW a3, WCHAR* a4, DWORD* a5), (a1, a2, a3, a4, a5))                \
    X(WSAAddressToString, "WSAAddressToStringW", int,                                                              \
      (sockaddr* a1, DWORD a2, LPWSAPROTOCOL_INFOW a3, WCHAR* a4, DWORD* a5), (a1, a2, a3, a4, a5))                \
    X(WSAStringToAddressA, "WSAStringToAddressA", int, (char* a1, int a2, void* a3, sockaddr* a4, int* a5),       \
      (a1, a2, a3, a4, a5))                                                                                        \
    X(WSAStringToAddressW, "WSAStringToAddressW", int,                                                             \
      (WCHAR* a1, int a2, LPWSAPROTOCOL_INFOW a3, sockaddr* a4, int* a5), (a1, a2, a3, a4, a5))                    \
    X(WSAStringToAddress, "WSAStringToAddressW", int,                                                              \
      (WCHAR* a1, int a2, LPWSAPROTOCOL_INFOW a3, sockaddr* a4, int* a5), (a1, a2, a3, a4, a5))                    \
    X(WSALookupServiceBeginA, "WSALookupServiceBeginA", int, (void* a1, DWORD a2, HANDLE* a3), (a1, a2, a3))      \
    X(WSALookupServiceBeginW, "WSALookupServiceBeginW", int, (void* a1, DWORD a2, HANDLE* a3), (a1, a2, a3))      \
    X(WSALookupServiceBegin, "WSALookupServiceBeginW", int, (void* a1, DWORD a2, HANDLE* a3), (a1, a2, a3))       \
    X(WSALookupServiceNextA, "WSALookupServiceNextA", int, (HANDLE a1, DWORD a2, DWORD* a3, void* a4),            \
      (a1, a2, a3, a4))                                                                                            \
    X(WSALookupServiceNextW, "WSALookupServiceNextW", int, (HANDLE a1, DWORD a2, DWORD* a3, void* a4),            \
      (a1, a2, a3, a4))                                                                                            \
    X(WSALookupServiceNext, "WSALookupServiceNextW", int, (HANDLE a1, DWORD a2, DWORD* a3, void* a4),             \
      (a1, a2, a3, a4))                                                                                            \
    X(WSALookupServiceEnd, "WSALookupServiceEnd", int, (HANDLE a1), (a1))                                         \
    X(WSANSPIoctl, "WSANSPIoctl", int,                                                                             \
      (HANDLE a1, DWORD a2, void* a3, DWORD a4, void* a5, DWORD a6, DWORD* a7, void* a8),                          \
      (a1, a2, a3, a4, a5, a6, a7, a8))                                                                            \
    X(WSAInstallServiceClassA, "WSAInstallServiceClassA", int, (void* a1), (a1))                                  \
    X(WSAInstallServiceClassW, "WSAInstallServiceClassW", int, (void* a1), (a1))                                  \
    X(WSAInstallServiceClass, "WSAInstallServiceClassW", int, (void* a1), (a1))                                   \
    X(WSARemoveServiceClass, "WSARemoveServiceClass", int, (GUID* a1), (a1))                                      \
    X(WSAGetServiceClassInfoA, "WSAGetServiceClassInfoA", int, (GUID* a1, GUID* a2, DWORD* a3, void* a4),         \
      (a1, a2, a3, a4))                                                                                            \
    X(WSAGetServiceClassInfoW, "WSAGetServiceClassInfoW", int, (GUID* a1, GUID* a2, DWORD* a3, void* a4),         \
      (a1, a2, a3, a4))                                                                                            \
    X(WSAGetServiceClassInfo, "WSAGetServiceClassInfoW", int, (GUID* a1, GUID* a2, DWORD* a3, void* a4),          \
      (a1, a2, a3, a4))                                                                                            \
    X(WSAEnumNameSpaceProvidersA, "WSAEnumNameSpaceProvidersA", int, (DWORD* a1, void* a2), (a1, a2))             \
    X(WSAEnumNameSpaceProvidersW, "WSAEnumNameSpaceProvidersW", int, (DWORD* a1, void* a2), (a1, a2))             \
    X(WSAEnumNameSpaceProviders, "WSAEnumNameSpaceProvidersW", int, (DWORD* a1, void* a2), (a1, a2))              \
    X(WSAGetServiceClassNameByClassIdA, "WSAGetServiceClassNameByClassIdA", int, (GUID* a1, char* a2, DWORD* a3), \
      (a1, a2, a3))                                                                                                \
    X(WSAGetServiceClassNameByClassIdW, "WSAGetServiceClassNameByClassIdW", int, (GUID* a1, WCHAR* a2, DWORD* a3), \
      (a1, a2, a3))                                                                                                \
    X(WSAGetServiceClassNameByClassId, "WSAGetServiceClassNameByClassIdW", int, (GUID* a1, WCHAR* a2, DWORD* a3),  \
      (a1, a2, a3))                                                                                                \
    X(WSASetServiceA, "WSASetServiceA", int, (void* a1, int a2, DWORD a3), (a1, a2, a3))                          \
    X(WSASetServiceW, "WSASetServiceW", int, (void* a1, int a2, DWORD a3), (a1, a2, a3))                          \
    X(WSASetService, "WSASetServiceW", int, (void* a1, int a2, DWORD a3), (a1, a2, a3))                           \
    X(WSAProviderConfigChange, "WSAProviderConfigChange", int,                                                     \
      (HANDLE* a1, LPWSAOVERLAPPED a2, LPWSAOVERLAPPED_COMPLETION_ROUTINE a3), (a1, a2, a3))

// Name, GUID, result, parameters, arguments, the socket the function is
// asked for through.
#define QZV_WINSOCK_EXTENSIONS(X)                                                                                  \
    X(TransmitFile, WSAID_TRANSMITFILE, BOOL,                                                                      \
      (SOCKET a1, HANDLE a2, DWORD a3, DWORD a4, LPOVERLAPPED a5, LPTRANSMIT_FILE_BUFFERS a6, DWORD a7),          \
      (a1, a2, a3, a4, a5, a6, a7), a1)                                                                            \
    X(AcceptEx, WSAID_ACCEPTEX, BOOL,                                                                              \
      (SOCKET a1, SOCKET a2, void* a3, DWORD a4, DWORD a5, DWORD a6, DWORD* a7, LPOVERLAPPED a8),                  \
      (a1, a2, a3, a4, a5, a6, a7, a8), a1)                                                                        \
    X(ConnectEx, WSAID_CONNECTEX, BOOL,                                                                            \
      (SOCKET a1, const sockaddr* a2, int a3, void* a4, DWORD a5, DWORD* a6, LPOVERLAPPED a7),                     \
      (a1, a2, a3, a4, a5, a6, a7), a1)                                                                            \
    X(DisconnectEx, WSAID_DISCONNECTEX, BOOL, (SOCKET a1, LPOVERLAPPED a2, DWORD a3, DWORD a4),                    \
      (a1, a2, a3, a4), a1)                                                                                        \
    X(WSARecvMsg, WSAID_WSARECVMSG, INT,                                                                           \
      (SOCKET a1, LPWSAMSG a2, DWORD* a3, LPWSAOVERLAPPED a4, LPWSAOVERLAPPED_COMPLETION_ROUTINE a5),             \
      (a1, a2, a3, a4, a5), a1)                                                                                    \
    X(TransmitPackets, WSAID_TRANSMITPACKETS, BOOL,                                                                \
      (SOCKET a1, void* a2, DWORD a3, DWORD a4, LPOVERLAPPED a5, DWORD a6), (a1, a2, a3, a4, a5, a6), a1)         \
    X(WSASendMsg, WSAID_WSASENDMSG, INT,                                                                           \
      (SOCKET a1, LPWSAMSG a2, DWORD a3, DWORD* a4, LPWSAOVERLAPPED a5, LPWSAOVERLAPPED_COMPLETION_ROUTINE a6),   \
      (a1, a2, a3, a4, a5, a6), a1)                                                                                \
    X(WSAPoll, WSAID_WSAPOLL, INT, (LPWSAPOLLFD a1, ULONG a2, INT a3), (a1, a2, a3),                               \
      (a1 && a2 > 0 ? a1[0].fd : INVALID_SOCKET))

// Result and parameter list are written side by side to form a function type. The accept row, for
// example, yields TacceptProc as SOCKET(SOCKET, sockaddr*, int*) and an extern entry point named
// accept. Export and Args play no part here, but the macro must accept them because each row
// passes all five columns; the stubs use them.
#define QZV_DECLARE_ENTRY(Name, Export, Ret, Params, Args) \
    using T##Name##Proc = Ret Params;                      \
    extern TEntryPoint<T##Name##Proc> Name;
// Adapts the six-column extension rows to the five-column declaration by dropping the GUID and the
// socket expression. The name is passed as a string to fill the export column, which the
// declaration does not use.
#define QZV_DECLARE_EXTENSION(Name, Guid, Ret, Params, Args, Socket) QZV_DECLARE_ENTRY(Name, #Name, Ret, Params, Args)

namespace winsock_types {
// Expanded inside this namespace because the rows spell SOCKET, DWORD and the rest unqualified,
// and its using directive makes those names visible. A new function needs just its row: the
// declaration, stub, definition and reset all grow from the same list. Two rows with one export,
// such as WSASocket and WSASocketW, are separate objects, and each binds at its own first call.
QZV_WINSOCK_FUNCTIONS(QZV_DECLARE_ENTRY)
QZV_WINSOCK_EXTENSIONS(QZV_DECLARE_EXTENSION)
// Bound together with AcceptEx; its own stub can only report that it is
// not bound yet.
QZV_DECLARE_ENTRY(GetAcceptExSockaddrs, "GetAcceptExSockaddrs", void,
                  (void* a1, DWORD a2, DWORD a3, DWORD a4, sockaddr** a5, int* a6, sockaddr** a7, int* a8),
                  (a1, a2, a3, a4, a5, a6, a7, a8))
// From "MSWSOCK.DLL", loaded on its first call.
QZV_DECLARE_ENTRY(WSARecvEx, "WSARecvEx", int, (SOCKET a1, char* a2, int a3, int* a4), (a1, a2, a3, a4))
}  // namespace winsock_types

#undef QZV_DECLARE_ENTRY
#undef QZV_DECLARE_EXTENSION

// The entry points, by their export names.
#define QZV_USE_ENTRY(Name, ...) using winsock_types::Name;
// Only the first column is used; the ellipsis swallows the others, so the number of columns in a
// row does not matter. The using declaration names the same object and makes no copy, so binding
// is seen under both names.
#define QZV_USE_EXTENSION(Name, ...) using winsock_types::Name;
// From here on, an unqualified bind or connect inside qzv finds an object rather than a function,
// which also switches off argument-dependent lookup for such calls. Code in this namespace that
// wants a global function of the same name must qualify it.
QZV_WINSOCK_FUNCTIONS(QZV_USE_ENTRY)
QZV_WINSOCK_EXTENSIONS(QZV_USE_EXTENSION)
using winsock_types::GetAcceptExSockaddrs;
using winsock_types::WSARecvEx;
#undef QZV_USE_ENTRY
#undef QZV_USE_EXTENSION

//--- Library ---------------------------------------------------------------------------

// Loads "WS2_32.DLL" and starts Windows Sockets 2.2; nothing when loaded.
// Raises EIdWinsockStubError on failure.
void LoadWinsockLibrary();
// Releases "MSWSOCK.DLL", then cleans up and releases "WS2_32.DLL".
void UnloadWinsockLibrary();
// Tests the handle of the main library only; MSWSOCK.DLL does not count. It is already true while
// WSAStartup is running, because the handle is set first, and becomes false again if that start
// fails.
bool WinsockLibraryLoaded();
// Null while the library is not loaded. The handle is lent, not given: callers may look up exports
// with it but must not free it, and it is good only until UnloadWinsockLibrary.
win::HMODULE WinsockLibraryModule();
// Points every entry point back at its stub (GetAcceptExSockaddrs keeps
// what it has).
void ResetWinsockBindings();
// Asks the socket's provider for an extension function.
void* BindExtensionFunction(win::SOCKET ASocket, const String& AName, const win::GUID& AGuid);

//--- Set and control-message helpers ------------------------------------------------------

bool FDSetContains(win::SOCKET ASocket, win::fd_set& ASet);
// Needed before a set is filled again for another select, because select rewrites the sets it is
// given to hold just the sockets that are ready.
void FDSetClear(win::fd_set& ASet);
// The identity: 13 stays 13. ControlMessageNext adds the result to a header's address to reach the
// next one, so any rounding introduced here would move every later header and must match how the
// buffer was laid out.
size_t ControlMessageAlign(size_t ALength);
// The payload starts directly after the header, with no padding between. This is pure pointer
// arithmetic, so AHeader must not be null, and the result points into the caller's own control
// buffer.
uint8_t* ControlMessageData(win::WSACMSGHDR* AHeader);
// Gives the value for a header's length field from the payload size. The header counts as part of
// it, as ControlMessageNext steps by that field from the start of the header. With a 12-byte
// header, 8 bytes of payload give 20, and an empty payload gives 12.
size_t ControlMessageLength(size_t ALength);
// The first header (AHeader null) or the one after AHeader; null when
// there is none.
win::WSACMSGHDR* ControlMessageNext(const win::WSAMSG* AMsg, win::WSACMSGHDR* AHeader);

}  // namespace qzv
