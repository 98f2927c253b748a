// Address lookups bound at run time, and the IPv4-only fallback.
#include "foundation/sockets/qzvIdWship6.h"

#include <cstdlib>
#include <cstring>

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

//--- Entry points and state ----------------------------------------------------

TOptionalEntry<winsock_types::TGetAddrInfoWProc> GetAddrInfoEntry;
// These three entries are replaced as a set, because a list must be released by the partner of the
// routine that built it.
TOptionalEntry<winsock_types::TGetNameInfoWProc> GetNameInfoEntry;
TOptionalEntry<winsock_types::TFreeAddrInfoWProc> FreeAddrInfoEntry;
// This entry and those after it have no fallback of our own. They are cleared when the IPv4-only
// routines are in use, so a caller has to check that one is bound before using it.
TOptionalEntry<winsock_types::TInetPtonWProc> InetPtonW;
TOptionalEntry<winsock_types::TInetNtopWProc> InetNtopW;
TOptionalEntry<winsock_types::TGetAddrInfoExWProc> GetAddrInfoExW;
TOptionalEntry<winsock_types::TSetAddrInfoExWProc> SetAddrInfoExW;
TOptionalEntry<winsock_types::TFreeAddrInfoExWProc> FreeAddrInfoExW;
TOptionalEntry<winsock_types::TWSASetSocketSecurityProc> WSASetSocketSecurity;
TOptionalEntry<winsock_types::TWSAQuerySocketSecurityProc> WSAQuerySocketSecurity;
TOptionalEntry<winsock_types::TWSASetSocketPeerTargetNameProc> WSASetSocketPeerTargetName;
TOptionalEntry<winsock_types::TWSADeleteSocketPeerTargetNameProc> WSADeleteSocketPeerTargetName;
TOptionalEntry<winsock_types::TWSAImpersonateSocketPeerProc> WSAImpersonateSocketPeer;
TOptionalEntry<winsock_types::TWSARevertImpersonationProc> WSARevertImpersonation;

namespace {

// Holds a handle only when "Wship6.dll" was loaded here. It stays null when the functions came
// from the Winsock library, which this unit does not free.
win::HMODULE GWship6Module = nullptr;
win::HMODULE GFwpuclntModule = nullptr;
// A plain note of where the bound functions live, not a reference of its own. It may equal
// GWship6Module or the Winsock module, so nothing is freed through it.
std::atomic<win::HMODULE> GAddressModule{nullptr};

// Cuts both the name that is asked for and the official name that comes back, so the two can be
// compared on equal terms in LegacyNameLookup.
constexpr int kMaxHostName = 1025;

//--- Memory of the IPv4-only routines ------------------------------------------------

// Zero-filled; none instead of raising when memory is short.
template <class T>
T* ZeroAlloc(size_t ACount = 1) {
    // calloc matters twice: untouched fields such as ai_next and ai_canonname start out null, and
    // LegacyFreeAddrInfo can release every block with free.
    return static_cast<T*>(std::calloc(ACount, sizeof(T)));
}

// The extra zero-filled element becomes the terminator, so only the characters themselves are
// copied. Returns null when memory is short, which callers must test.
win::WCHAR* CopyWide(const UTF16String& AText) {
    win::WCHAR* LCopy = ZeroAlloc<win::WCHAR>(AText.size() + 1);
    if (LCopy) std::memcpy(LCopy, AText.data(), AText.size() * sizeof(win::WCHAR));
    return LCopy;
}

UTF16String WideOf(win::PCWSTR AText, size_t AMax = SIZE_MAX) {
    UTF16String LResult;
    if (!AText) return LResult;
    for (size_t I = 0; AText[I] && I < AMax; ++I) LResult.push_back(AText[I]);
    return LResult;
}

// Text in the system code page, as the older lookups take it.
std::string AnsiOf(const UTF16String& AText) {
    TIdBytes LBytes = IdTextEncodingOSDefault()->GetBytes(AText.data(), static_cast<int32_t>(AText.size()));
    return std::string(LBytes.begin(), LBytes.end());
}

// Stops at the first zero byte and takes null as empty text. The result is an independent copy,
// which matters because the older lookups return pointers into buffers that a later call on the
// same thread overwrites.
UTF16String WideOfAnsi(const char* AText) {
    if (!AText) return UTF16String();
    TIdWideChars LChars =
        IdTextEncodingOSDefault()->GetChars(reinterpret_cast<const uint8_t*>(AText), static_cast<int32_t>(std::strlen(AText)));
    return UTF16String(LChars.begin(), LChars.end());
}

// One record with its 16-byte IPv4 address; none when memory is short.
win::ADDRINFOW* NewRecord(uint32_t AAddress, uint16_t APort, int ASockType, int AProtocol) {
    auto* LRecord = ZeroAlloc<win::ADDRINFOW>();
    auto* LAddress = ZeroAlloc<win::sockaddr_in>();
    // Either allocation may have failed alone. Freeing both is fine, since free ignores null.
    if (!LRecord || !LAddress) {
        std::free(LRecord);
        std::free(LAddress);
        return nullptr;
    }
    LAddress->sin_family = win::AF_INET;
    // Port and address must already be in network byte order; nothing is converted here.
    LAddress->sin_port = APort;
    LAddress->sin_addr.S_un.S_addr = AAddress;
    LRecord->ai_family = win::AF_INET;
    LRecord->ai_socktype = ASockType;
    LRecord->ai_protocol = AProtocol;
    LRecord->ai_addrlen = sizeof(win::sockaddr_in);
    LRecord->ai_addr = reinterpret_cast<win::sockaddr*>(LAddress);
    return LRecord;
}

// The records of a list under construction, released unless handed out.
class TRecordList {
public:
    // Gives every early return in LegacyGetAddrInfo its clean-up: records appended so far are
    // freed unless Release took them out first.
    ~TRecordList() { LegacyFreeAddrInfo(FFirst); }
    // Takes ownership of the record, whose ai_next must be null. A null record is refused with
    // false, so a caller can test the allocation and the append in one step.
    bool Append(win::ADDRINFOW* ARecord) {
        if (!ARecord) return false;
        *FTail = ARecord;
        // The tail is the address of the link to fill next, so the first record needs no special
        // case and the order of the answers is kept.
        FTail = &ARecord->ai_next;
        return true;
    }
    win::ADDRINFOW* First() const { return FFirst; }
    // Leaves the list empty, so the destructor has nothing to free and the caller becomes the
    // owner.
    win::ADDRINFOW* Release() {
        win::ADDRINFOW* LFirst = FFirst;
        FFirst = nullptr;
        FTail = &FFirst;
        return LFirst;
    }

private:
    win::ADDRINFOW* FFirst = nullptr;
    // Points at FFirst inside the object itself while the list is empty, so a list must stay where
    // it was created and not be copied.
    win::ADDRINFOW** FTail = &FFirst;
};

// Keeps the two codes that tell a temporary or fatal resolver failure apart. All others,
// WSANO_DATA included, become "host not found".
int MapHostError(int AError) {
    if (AError == win::WSATRY_AGAIN || AError == win::WSANO_RECOVERY) return AError;
    return win::WSAHOST_NOT_FOUND;
}

// Resolves through the older host lookup, following aliases.
int LegacyNameLookup(const UTF16String& ANode, uint16_t APort, int ASockType, int AProtocol, TRecordList& VList,
                     UTF16String& VAlias) {
    // Returns 0 only after at least one record was appended, and LegacyGetAddrInfo relies on that
    // when it uses First(). On success VAlias holds the official name of the last answer, which
    // serves as the canonical name.
    UTF16String LName = ANode.substr(0, kMaxHostName);
    VAlias.clear();
    int LError = 0;
    for (int LQueries = 1;; ++LQueries) {
        // One query.
        LError = 0;
        bool LAdded = false;
        win::hostent* LHost = gethostbyname(AnsiOf(LName).c_str());
        if (LHost) {
            // Answers of another family or address size add no record, and so lead to the alias
            // step below.
            if (LHost->h_addrtype == win::AF_INET && LHost->h_length == 4) {
                for (char** P = LHost->h_addr_list; P && *P; ++P) {
                    uint32_t LAddress;
                    // The list entries are char pointers without promised alignment, so the four
                    // bytes are copied instead of read through a cast. They stay in network order.
                    std::memcpy(&LAddress, *P, 4);
                    if (!VList.Append(NewRecord(LAddress, APort, ASockType, AProtocol))) return win::WSA_NOT_ENOUGH_MEMORY;
                    LAdded = true;
                }
            }
            // Has to be copied before the next query, because the host entry belongs to Winsock
            // and is reused by the next call on this thread.
            VAlias = WideOfAnsi(LHost->h_name).substr(0, kMaxHostName);
        } else {
            LError = MapHostError(WSAGetLastError());
        }
        if (LError) return LError;
        if (LAdded) return 0;
        // A name without IPv4 addresses: follow its official name.
        LError = win::WSANO_RECOVERY;
        // Gives up when there is no official name, when it equals the name just asked, or after 16
        // queries. The count is what ends a ring: if a leads to b and b back to a, neither equals
        // the name just asked, and the 16th answer returns WSANO_RECOVERY.
        if (VAlias.empty() || VAlias == LName || LQueries >= 16) return LError;
        LName = VAlias;
    }
}

// Copies a text into a caller's buffer of ALength characters.
int CopyToBuffer(const UTF16String& AText, win::PWCHAR ABuffer, win::DWORD ALength) {
    // The terminator needs a place too: "80" has two characters and fits a length of 3, but is
    // refused at 2. A refused text leaves the buffer untouched.
    if (AText.size() >= ALength) return win::WSANO_RECOVERY;
    std::memcpy(ABuffer, AText.data(), AText.size() * sizeof(win::WCHAR));
    ABuffer[AText.size()] = 0;
    return 0;
}

// Widens unit by unit, which is right for ASCII only; the callers pass decimal numbers.
UTF16String WideOfAscii(const String& AText) {
    return UTF16String(AText.begin(), AText.end());
}

}  // namespace

//--- Binding -----------------------------------------------------------------------------

void LoadAddressInfoLibrary() {
    // The Winsock library has to be there first, as it is the preferred source and its module is
    // searched next.
    if (!WinsockLibraryLoaded()) LoadWinsockLibrary();
    win::HMODULE LCandidate = WinsockLibraryModule();
    void* LGetAddrInfo = LookupLibraryProc(LCandidate, "GetAddrInfoW");
    if (!LGetAddrInfo) {
        win::HMODULE LWship6 = win::SafeLoadLibrary(WSHIP6_DLL, win::SEM_NOOPENFILEERRORBOX);
        // The exchange hands back the handle of an earlier load, which is freed so that repeated
        // loading does not pile up references.
        if (win::HMODULE LOld = AtomicExchangeHandle(GWship6Module, LWship6)) win::FreeLibrary(LOld);
        LCandidate = LWship6;
        LGetAddrInfo = LookupLibraryProc(LCandidate, "GetAddrInfoW");
    }
    if (LGetAddrInfo) {
        void* LGetNameInfo = LookupLibraryProc(LCandidate, "GetNameInfoW");
        // All three functions must come from one module. If either partner is missing, nothing is
        // bound from it and control falls through to the IPv4-only routines.
        void* LFreeAddrInfo = LGetNameInfo ? LookupLibraryProc(LCandidate, "FreeAddrInfoW") : nullptr;
        if (LGetNameInfo && LFreeAddrInfo) {
            GetAddrInfoEntry.SetAddress(LGetAddrInfo);
            GetNameInfoEntry.SetAddress(LGetNameInfo);
            FreeAddrInfoEntry.SetAddress(LFreeAddrInfo);
            GAddressModule.store(LCandidate);
            InetPtonW.SetAddress(LookupLibraryProc(LCandidate, "InetPtonW"));
            InetNtopW.SetAddress(LookupLibraryProc(LCandidate, "InetNtopW"));
            GetAddrInfoExW.SetAddress(LookupLibraryProc(LCandidate, "GetAddrInfoExW"));
            SetAddrInfoExW.SetAddress(LookupLibraryProc(LCandidate, "SetAddrInfoExW"));
            FreeAddrInfoExW.SetAddress(LookupLibraryProc(LCandidate, "FreeAddrInfoExW"));
            win::HMODULE LFwpuclnt = win::SafeLoadLibrary(FWPUCLNT_DLL, win::SEM_NOOPENFILEERRORBOX);
            if (win::HMODULE LOld = AtomicExchangeHandle(GFwpuclntModule, LFwpuclnt)) win::FreeLibrary(LOld);
            // The security functions are extras: without this library the address functions bound
            // above stay in use.
            if (LFwpuclnt) {
                WSASetSocketSecurity.SetAddress(LookupLibraryProc(LFwpuclnt, "WSASetSocketSecurity"));
                WSAQuerySocketSecurity.SetAddress(LookupLibraryProc(LFwpuclnt, "WSAQuerySocketSecurity"));
                WSASetSocketPeerTargetName.SetAddress(LookupLibraryProc(LFwpuclnt, "WSASetSocketPeerTargetName"));
                WSADeleteSocketPeerTargetName.SetAddress(LookupLibraryProc(LFwpuclnt, "WSADeleteSocketPeerTargetName"));
                WSAImpersonateSocketPeer.SetAddress(LookupLibraryProc(LFwpuclnt, "WSAImpersonateSocketPeer"));
                WSARevertImpersonation.SetAddress(LookupLibraryProc(LFwpuclnt, "WSARevertImpersonation"));
            }
            return;
        }
    }
    // Clear first, then set: unloading empties all entries, including the three filled below, so
    // the reverse order would leave no lookup at all. It also resets the module to null, which
    // marks the fallback.
    UnloadAddressInfoLibrary();
    GetAddrInfoEntry.Set(&LegacyGetAddrInfo);
    GetNameInfoEntry.Set(&LegacyGetNameInfo);
    FreeAddrInfoEntry.Set(&LegacyFreeAddrInfo);
}

void UnloadAddressInfoLibrary() {
    // Null is swapped in before the library is freed, so a second call finds nothing to free.
    if (win::HMODULE LOld = AtomicExchangeHandle(GWship6Module, static_cast<win::HMODULE>(nullptr))) win::FreeLibrary(LOld);
    if (win::HMODULE LOld = AtomicExchangeHandle(GFwpuclntModule, static_cast<win::HMODULE>(nullptr))) win::FreeLibrary(LOld);
    GAddressModule.store(nullptr);
    // The IPv4-only routines are cleared as well, so LoadAddressInfoLibrary must run again before
    // the next lookup.
    GetAddrInfoEntry.Clear();
    GetNameInfoEntry.Clear();
    FreeAddrInfoEntry.Clear();
    InetPtonW.Clear();
    InetNtopW.Clear();
    GetAddrInfoExW.Clear();
    SetAddrInfoExW.Clear();
    FreeAddrInfoExW.Clear();
    WSASetSocketSecurity.Clear();
    WSAQuerySocketSecurity.Clear();
    WSASetSocketPeerTargetName.Clear();
    WSADeleteSocketPeerTargetName.Clear();
    WSAImpersonateSocketPeer.Clear();
    WSARevertImpersonation.Clear();
}

win::HMODULE AddressInfoModule() {
    return GAddressModule.load();
}

int32_t AddressLookupErrorToWinsock(int32_t ACode) {
    switch (ACode) {
        case 1: return 0;
        case 2: return win::WSATRY_AGAIN;
        case 3: return win::WSAEINVAL;
        case 4: return win::WSANO_RECOVERY;
        case 5: return win::WSAEAFNOSUPPORT;
        case 6: return win::WSA_NOT_ENOUGH_MEMORY;
        case 7: return win::WSANO_DATA;
        case 8: return win::WSAHOST_NOT_FOUND;
        case 9: return win::WSATYPE_NOT_FOUND;
        case 10: return win::WSAESOCKTNOSUPPORT;
        // Leaves by exception, which is why no return follows.
        case 11: RaiseLastSystemError();
        // Codes that are already Winsock codes, such as those of the IPv4-only routines, come out
        // unchanged.
        default: return ACode;
    }
}

//--- IPv4-only routines -------------------------------------------------------------------

win::INT LegacyGetAddrInfo(win::PCWSTR ANodeName, win::PCWSTR AServiceName, const win::ADDRINFOW* AHints,
                           win::PADDRINFOW* VResult) {
    // Set before any check, so a caller finds null after every failure.
    if (VResult) *VResult = nullptr;
    if (!ANodeName && !AServiceName) return win::WSAHOST_NOT_FOUND;
    int LFlags = 0, LSockType = 0, LProtocol = 0;
    if (AHints) {
        // Hints may carry only flags, family, socket type and protocol; the other fields must be
        // zero, as for the wide function.
        if (AHints->ai_addrlen || AHints->ai_canonname || AHints->ai_addr || AHints->ai_next) return win::WSANO_RECOVERY;
        if ((AHints->ai_flags & win::AI_CANONNAME) && !ANodeName) return win::WSAEINVAL;
        if (AHints->ai_family != win::AF_UNSPEC && AHints->ai_family != win::AF_INET) return win::WSAEAFNOSUPPORT;
        // Accepts 0 for "any type" up to SOCK_RAW.
        if (AHints->ai_socktype < 0 || AHints->ai_socktype > win::SOCK_RAW) return win::WSAESOCKTNOSUPPORT;
        LFlags = AHints->ai_flags;
        LSockType = AHints->ai_socktype;
        LProtocol = AHints->ai_protocol;
    }

    // Service.
    uint16_t LPort = 0;
    bool LDatagramCopy = false;
    uint16_t LDatagramPort = 0;
    if (AServiceName) {
        UTF16String LService = WideOf(AServiceName);
        int32_t LNumber;
        if (TryStrToInt(Utf16ToUtf8(LService), LNumber) && LNumber >= 0) {
            // Ports are kept in network order from here on, ready for the address record.
            LPort = htons(static_cast<uint16_t>(LNumber));
            // A number says nothing about the transport, so without a requested type the caller
            // gets both: "80" yields a stream record and, through the twin step below, a datagram
            // record with the same port.
            if (LSockType == 0) {
                LSockType = win::SOCK_STREAM;
                LDatagramCopy = true;
                LDatagramPort = LPort;
            }
        } else {
            std::string LAnsi = AnsiOf(LService);
            bool LHaveUdp = false, LHaveTcp = false;
            uint16_t LUdpPort = 0, LTcpPort = 0;
            if (LSockType == 0 || LSockType == win::SOCK_DGRAM) {
                if (win::servent* LEntry = getservbyname(LAnsi.c_str(), "udp")) {
                    LHaveUdp = true;
                    // s_port is already in network order, so no htons here. It is copied out at
                    // once because the tcp lookup below may reuse the same entry.
                    LUdpPort = static_cast<uint16_t>(LEntry->s_port);
                }
            }
            if (LSockType == 0 || LSockType == win::SOCK_STREAM) {
                if (win::servent* LEntry = getservbyname(LAnsi.c_str(), "tcp")) {
                    LHaveTcp = true;
                    LTcpPort = static_cast<uint16_t>(LEntry->s_port);
                }
            }
            // With a requested type the service is what is missing, so the type error is returned.
            // A raw socket with a named service always ends here, as neither table is asked for
            // it.
            if (!LHaveUdp && !LHaveTcp) return LSockType != 0 ? win::WSATYPE_NOT_FOUND : win::WSAHOST_NOT_FOUND;
            // Stream wins when both exist. A name known to both tables gives a stream record plus
            // a datagram twin with the udp port; one known only to udp gives a single datagram
            // record.
            LPort = LHaveTcp ? LTcpPort : LUdpPort;
            if (LSockType == 0) {
                LSockType = LHaveTcp ? win::SOCK_STREAM : win::SOCK_DGRAM;
                LDatagramCopy = LHaveTcp && LHaveUdp;
                LDatagramPort = LUdpPort;
            }
        }
    }

    // Address.
    TRecordList LList;
    UTF16String LCanonName;
    bool LWantCanon = (LFlags & win::AI_CANONNAME) != 0;
    if (!ANodeName) {
        uint32_t LAddress = htonl((LFlags & win::AI_PASSIVE) ? win::INADDR_ANY : win::INADDR_LOOPBACK);
        if (!LList.Append(NewRecord(LAddress, LPort, LSockType, LProtocol))) return win::WSA_NOT_ENOUGH_MEMORY;
    } else {
        UTF16String LNode = WideOf(ANodeName);
        std::string LAnsi = AnsiOf(LNode);
        size_t LDots = 0;
        for (char C : LAnsi) LDots += C == '.';
        // inet_addr also takes short forms such as "127.1". Asking for three dots leaves those to
        // the name lookup.
        uint32_t LNumeric = LDots == 3 ? inet_addr(LAnsi.c_str()) : win::INADDR_NONE;
        if (LNumeric != win::INADDR_NONE) {
            win::ADDRINFOW* LRecord = NewRecord(LNumeric, LPort, LSockType, LProtocol);
            // A failed allocation is caught here, so LRecord can be used directly below while the
            // list already owns it.
            if (!LList.Append(LRecord)) return win::WSA_NOT_ENOUGH_MEMORY;
            LRecord->ai_flags = win::AI_NUMERICHOST;
            if (LWantCanon) {
                win::in_addr LIn;
                LIn.S_un.S_addr = LNumeric;
                LRecord->ai_canonname = CopyWide(WideOfAnsi(inet_ntoa(LIn)));
                if (!LRecord->ai_canonname) return win::WSA_NOT_ENOUGH_MEMORY;
            }
        } else if (LFlags & win::AI_NUMERICHOST) {
            return win::WSAHOST_NOT_FOUND;
        } else {
            if (int LError = LegacyNameLookup(LNode, LPort, LSockType, LProtocol, LList, LCanonName)) return LError;
            if (LWantCanon) {
                // Only the first record carries the canonical name. If the copy fails, the list
                // still frees all the records.
                LList.First()->ai_canonname = CopyWide(LCanonName);
                if (!LList.First()->ai_canonname) return win::WSA_NOT_ENOUGH_MEMORY;
            }
        }
    }

    // A datagram twin after every record.
    if (LDatagramCopy) {
        // The step over the copy keeps twins from being doubled in turn: A, B becomes A, A', B,
        // B'. Without it the loop would meet its own copies and not end.
        for (win::ADDRINFOW* P = LList.First(); P; P = P->ai_next) {
            uint32_t LAddress = reinterpret_cast<win::sockaddr_in*>(P->ai_addr)->sin_addr.S_un.S_addr;
            win::ADDRINFOW* LCopy = NewRecord(LAddress, LDatagramPort, win::SOCK_DGRAM, P->ai_protocol);
            if (!LCopy) return win::WSA_NOT_ENOUGH_MEMORY;
            // Links the copy in without Append, so the tail of LList may no longer be the end;
            // nothing may be appended after this.
            LCopy->ai_next = P->ai_next;
            P->ai_next = LCopy;
            P = LCopy;
        }
    }
    // With no place for the result the list is not released, and its destructor frees it.
    if (VResult) *VResult = LList.Release();
    return 0;
}

// Fills the service first and the host second, so a failure on the host can leave the service
// buffer already written. A buffer that is null or has length 0 counts as not wanted, but at least
// one must be wanted.
win::INT LegacyGetNameInfo(const win::sockaddr* AAddress, int AAddressLength, win::PWCHAR AHost,
                           win::DWORD AHostLength, win::PWCHAR AService, win::DWORD AServiceLength, win::INT AFlags) {
    if (!AAddress || AAddressLength < static_cast<int>(sizeof(win::sockaddr_in))) return win::WSANO_RECOVERY;
    win::sockaddr_in LIn;
    // Works on a copy, so the caller's address needs no particular alignment.
    std::memcpy(&LIn, AAddress, sizeof(LIn));
    if (LIn.sin_family != win::AF_INET) return win::WSAEAFNOSUPPORT;
    bool LWantHost = AHost && AHostLength > 0;
    bool LWantService = AService && AServiceLength > 0;
    if (!LWantHost && !LWantService) return win::WSAHOST_NOT_FOUND;
    if ((AFlags & win::NI_NUMERICHOST) && (AFlags & win::NI_NAMEREQD)) return win::WSAEINVAL;
    if (LWantService) {
        UTF16String LText;
        if (AFlags & win::NI_NUMERICSERV) {
            LText = WideOfAscii(IntToStr(ntohs(LIn.sin_port)));
        } else {
            // getservbyport expects network order, hence the unconverted port. A null protocol
            // matches the port under any protocol. An unknown port is given as its number instead
            // of an error.
            win::servent* LEntry = getservbyport(LIn.sin_port, (AFlags & win::NI_DGRAM) ? "udp" : nullptr);
            LText = LEntry ? WideOfAnsi(LEntry->s_name) : WideOfAscii(IntToStr(ntohs(LIn.sin_port)));
        }
        if (int LError = CopyToBuffer(LText, AService, AServiceLength)) return LError;
    }
    if (LWantHost) {
        UTF16String LText;
        if (AFlags & win::NI_NUMERICHOST) {
            LText = WideOfAnsi(inet_ntoa(LIn.sin_addr));
        } else {
            win::hostent* LEntry = gethostbyaddr(reinterpret_cast<const char*>(&LIn.sin_addr), 4, win::AF_INET);
            if (LEntry) {
                LText = WideOfAnsi(LEntry->h_name);
                // "web.example.com" becomes "web". A name without a dot is kept whole, since find
                // then returns npos.
                if (AFlags & win::NI_NOFQDN) LText = LText.substr(0, LText.find(u'.'));
            } else if (AFlags & win::NI_NAMEREQD) {
                // Only a caller that insists on a name sees the failure; others get the dotted
                // address below.
                return MapHostError(WSAGetLastError());
            } else {
                LText = WideOfAnsi(inet_ntoa(LIn.sin_addr));
            }
        }
        if (int LError = CopyToBuffer(LText, AHost, AHostLength)) return LError;
    }
    return 0;
}

// Takes lists built from NewRecord, or null. Lists from the system's GetAddrInfoW come from
// another allocator and must go to its own FreeAddrInfoW.
void LegacyFreeAddrInfo(win::PADDRINFOW AList) {
    while (AList) {
        // The link is read before the record that holds it is freed.
        win::ADDRINFOW* LNext = AList->ai_next;
        std::free(AList->ai_canonname);
        std::free(AList->ai_addr);
        std::free(AList);
        AList = LNext;
    }
}

//--- Shut-down ---------------------------------------------------------------------------------

namespace {

// Unloads at program end. Being defined after the entries and handles of this file, the object is
// destroyed before them, so they still exist when they are cleared.
struct TWship6Unit {
    ~TWship6Unit() { UnloadAddressInfoLibrary(); }
} GWship6Unit;

}  // namespace

}  // namespace qzv
