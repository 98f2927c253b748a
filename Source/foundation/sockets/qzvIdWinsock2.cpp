// Run-time binding of Windows Sockets 2.
#include "foundation/sockets/qzvIdWinsock2.h"

#include <cstring>

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

//--- Library state -------------------------------------------------------------

namespace {

// Binds each Winsock function on its first use and keeps the two library handles that binding
// depends on. Every entry point starts at a generated stub, which looks the function up, stores
// its address and then makes the caller's call. Plain functions are looked up in the module held
// here; extension functions are asked for with WSAIoctl, itself an entry point. LoadWinsockLibrary
// must therefore run first, and it sets the handle before WSAStartup because that call needs it
// too.
std::atomic<win::HMODULE> GWinsockModule{nullptr};
std::atomic<win::HMODULE> GMswsockModule{nullptr};

win::HMODULE LoadQuietly(const char* AName) {
    return win::SafeLoadLibrary(AName, win::SEM_NOOPENFILEERRORBOX);
}

// The address of an export of "WS2_32.DLL" for an entry point's first call.
void* BindWinsockExport(const char* AExportName) {
    // A failed lookup throws before anything is stored, so the entry point stays on its stub and
    // the next call tries again.
    win::HMODULE LModule = GWinsockModule.load();
    if (!LModule) throw EIdWinsockStubError::Build(win::WSANOTINITIALISED, RSWinsockCallError, {AExportName});
    void* LProc = LookupLibraryProc(LModule, AExportName);
    if (!LProc) throw EIdWinsockStubError::Build(win::WSAEINVAL, RSWinsockCallError, {AExportName});
    return LProc;
}

}  // namespace

//--- Stubs ------------------------------------------------------------------------------

namespace winsock_types {

namespace {

// Bind comes before the forwarded call, so the address is kept even when the function itself
// reports an error. The arguments pass through unchanged.
#define QZV_DEFINE_STUB(Name, Export, Ret, Params, Args)                                    \
    Ret Stub_##Name Params {                                                                \
        auto LProc = reinterpret_cast<TEntryPoint<T##Name##Proc>::TProc>(BindWinsockExport(Export)); \
        Name.Bind(LProc);                                                                   \
        return LProc Args;                                                                  \
    }
QZV_WINSOCK_FUNCTIONS(QZV_DEFINE_STUB)
#undef QZV_DEFINE_STUB

#define QZV_DEFINE_EXTENSION_STUB(Name, Guid, Ret, Params, Args, Socket)                          \
    Ret Stub_##Name Params {                                                                      \
        if constexpr (std::string_view(#Name) == "AcceptEx") {                                     \
            GetAcceptExSockaddrs.Bind(reinterpret_cast<TEntryPoint<TGetAcceptExSockaddrsProc>::TProc>( \
                BindExtensionFunction(Socket, "GetAcceptExSockaddrs", WSAID_GETACCEPTEXSOCKADDRS))); \
        }                                                                                         \
        auto LProc = reinterpret_cast<TEntryPoint<T##Name##Proc>::TProc>(                          \
            BindExtensionFunction(Socket, #Name, Guid));                                          \
        Name.Bind(LProc);                                                                         \
        return LProc Args;                                                                        \
    }
QZV_WINSOCK_EXTENSIONS(QZV_DEFINE_EXTENSION_STUB)
#undef QZV_DEFINE_EXTENSION_STUB

// There is no socket to ask through: the call can only fail cleanly.
void Stub_GetAcceptExSockaddrs(void*, DWORD, DWORD, DWORD, sockaddr**, int*, sockaddr**, int*) {
    // The code separates a library that is not loaded from one that is loaded while AcceptEx has
    // not yet bound this function.
    uint32_t LCode = GWinsockModule.load() ? win::WSAEINVAL : win::WSANOTINITIALISED;
    throw EIdWinsockStubError::Build(LCode, RSWinsockCallError, {"GetAcceptExSockaddrs"});
}

int Stub_WSARecvEx(SOCKET a1, char* a2, int a3, int* a4) {
    win::HMODULE LModule = GMswsockModule.load();
    if (!LModule) {
        LModule = LoadQuietly(MSWSOCK_DLL);
        if (!LModule) throw EIdWinsockStubError::Build(win::GetLastError(), RSWinsockLoadError, {MSWSOCK_DLL});
        // The exchange succeeds only while the handle is still null, so one load count is kept for
        // UnloadWinsockLibrary to release.
        win::HMODULE LExpected = nullptr;
        // Two first callers: the second gives its use back.
        if (!GMswsockModule.compare_exchange_strong(LExpected, LModule)) {
            win::FreeLibrary(LModule);
            LModule = LExpected;
        }
    }
    auto LProc = reinterpret_cast<TEntryPoint<TWSARecvExProc>::TProc>(LookupLibraryProc(LModule, "WSARecvEx"));
    if (!LProc) throw EIdWinsockStubError::Build(win::WSAEINVAL, RSWinsockCallError, {"WSARecvEx"});
    WSARecvEx.Bind(LProc);
    return LProc(a1, a2, a3, a4);
}

}  // namespace

// The constructor is constexpr, so these objects already lead to their stubs before run-time
// initialisers execute.
#define QZV_DEFINE_ENTRY(Name, ...) TEntryPoint<T##Name##Proc> Name{&Stub_##Name};
QZV_WINSOCK_FUNCTIONS(QZV_DEFINE_ENTRY)
QZV_WINSOCK_EXTENSIONS(QZV_DEFINE_ENTRY)
QZV_DEFINE_ENTRY(GetAcceptExSockaddrs)
QZV_DEFINE_ENTRY(WSARecvEx)
#undef QZV_DEFINE_ENTRY

}  // namespace winsock_types

//--- Errors -------------------------------------------------------------------------------

EIdWinsockStubError::EIdWinsockStubError(uint32_t AWin32Error, const String& ATitle)
    : EIdException(ATitle), FWin32Error(AWin32Error), FTitle(ATitle) {
    // For code 0 the base class keeps the bare title as the message.
    if (AWin32Error != 0) {
        FWin32ErrorMessage = win::SysErrorMessage(AWin32Error);
        SetMessage(ATitle + ": " + FWin32ErrorMessage);
    }
}

EIdWinsockStubError EIdWinsockStubError::Build(uint32_t AWin32Error, const String& AFormat,
                                               std::initializer_list<TVarRec> AArgs) {
    return EIdWinsockStubError(AWin32Error, FormatInvariant(AFormat, AArgs));
}

//--- Library -------------------------------------------------------------------------------

void LoadWinsockLibrary() {
    // Repeated calls add neither a load count nor a WSAStartup count, so one UnloadWinsockLibrary
    // undoes them all.
    if (GWinsockModule.load()) return;
    win::HMODULE LModule = LoadQuietly(WINSOCK2_DLL);
    if (!LModule) throw EIdWinsockStubError::Build(win::GetLastError(), RSWinsockLoadError, {WINSOCK2_DLL});
    // Set first: WSAStartup binds through it.
    GWinsockModule.store(LModule);
    int LResult;
    try {
        win::WSADATA LData;
        std::memset(&LData, 0, sizeof(LData));
        // 0x0202 asks for version 2.2, minor in the high byte and major in the low. WSAStartup
        // returns its error code directly, so WSAGetLastError is not consulted.
        LResult = WSAStartup(0x0202, &LData);
    } catch (...) {
        // The handle is withdrawn before the module is freed, so later stubs see null instead of a
        // stale module.
        GWinsockModule.store(nullptr);
        win::FreeLibrary(LModule);
        throw;
    }
    if (LResult != 0) {
        GWinsockModule.store(nullptr);
        win::FreeLibrary(LModule);
        throw EIdWinsockStubError::Build(static_cast<uint32_t>(LResult), RSWinsockLoadError, {WINSOCK2_DLL});
    }
}

void UnloadWinsockLibrary() {
    // Done ahead of the early return, because WSARecvEx can load this module without
    // LoadWinsockLibrary having run.
    if (win::HMODULE LMswsock = GMswsockModule.exchange(nullptr)) win::FreeLibrary(LMswsock);
    win::HMODULE LModule = GWinsockModule.load();
    if (!LModule) return;
    try {
        // The handle must still be set here: if WSACleanup was never called before, its stub looks
        // it up through that handle.
        WSACleanup();
    } catch (const EIdWinsockStubError&) {
        // A library without WSACleanup is released all the same.
    }
    GWinsockModule.store(nullptr);
    win::FreeLibrary(LModule);
}

bool WinsockLibraryLoaded() {
    return GWinsockModule.load() != nullptr;
}

win::HMODULE WinsockLibraryModule() {
    return GWinsockModule.load();
}

void ResetWinsockBindings() {
#define QZV_RESET_ENTRY(Name, ...) winsock_types::Name.Reset();
    QZV_WINSOCK_FUNCTIONS(QZV_RESET_ENTRY)
    QZV_WINSOCK_EXTENSIONS(QZV_RESET_ENTRY)
#undef QZV_RESET_ENTRY
    winsock_types::WSARecvEx.Reset();
}

void* BindExtensionFunction(win::SOCKET ASocket, const String& AName, const win::GUID& AGuid) {
    // WSAIoctl takes its input as a non-const pointer, so it gets a local copy of the constant
    // GUID.
    win::GUID LGuid = AGuid;
    void* LProc = nullptr;
    win::DWORD LBytes = 0;
    // This call may itself throw from the WSAIoctl stub when the library is not loaded; that error
    // names WSAIoctl, not AName.
    if (WSAIoctl(ASocket, win::SIO_GET_EXTENSION_FUNCTION_POINTER, &LGuid, sizeof(LGuid), &LProc, sizeof(LProc),
                 &LBytes, nullptr, nullptr) != 0)
        throw EIdWinsockStubError::Build(static_cast<uint32_t>(WSAGetLastError()), RSWinsockCallError, {AName});
    return LProc;
}

//--- Set and control-message helpers ---------------------------------------------------------

bool FDSetContains(win::SOCKET ASocket, win::fd_set& ASet) {
    return __WSAFDIsSet(ASocket, &ASet) != 0;
}

void FDSetClear(win::fd_set& ASet) {
    // Old sockets stay in the array, but entries at or beyond the count are ignored.
    ASet.fd_count = 0;
}

size_t ControlMessageAlign(size_t ALength) {
    return ALength;  // the headers are aligned to 1 byte
}

uint8_t* ControlMessageData(win::WSACMSGHDR* AHeader) {
    return reinterpret_cast<uint8_t*>(AHeader) + win::WSA_CMSGHDR_SIZE;
}

size_t ControlMessageLength(size_t ALength) {
    return ALength + win::WSA_CMSGHDR_SIZE;
}

win::WSACMSGHDR* ControlMessageNext(const win::WSAMSG* AMsg, win::WSACMSGHDR* AHeader) {
    if (!AHeader) {
        if (AMsg && AMsg->Control.len >= win::WSA_CMSGHDR_SIZE) return reinterpret_cast<win::WSACMSGHDR*>(AMsg->Control.buf);
        return nullptr;
    }
    if (!AMsg) return nullptr;
    // Headers need not be aligned: read the length byte-wise.
    uint32_t LLength;
    std::memcpy(&LLength, AHeader, sizeof(LLength));
    // With a 12-byte header, a 40-byte buffer and lengths of 20, the second header is at offset 20
    // and fits (32 <= 40). The next would be at 40 and end at 52, so the walk stops.
    const char* LCandidate = reinterpret_cast<const char*>(AHeader) + ControlMessageAlign(LLength);
    const char* LEnd = AMsg->Control.buf + AMsg->Control.len;
    if (LCandidate + win::WSA_CMSGHDR_SIZE > LEnd) return nullptr;
    return reinterpret_cast<win::WSACMSGHDR*>(const_cast<char*>(LCandidate));
}

//--- Start-up ---------------------------------------------------------------------------------

namespace {

struct TWinsock2Unit {
    // Runs during this unit's dynamic initialisation; an entry point bound earlier by another
    // initialiser simply binds again on its next call.
    TWinsock2Unit() { ResetWinsockBindings(); }
} GWinsock2Unit;

}  // namespace

}  // namespace qzv
