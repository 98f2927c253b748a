// Name and service lookups of the Windows Sockets stand-in: the wide
// address-information functions over getaddrinfo/getnameinfo, and the older
// host, service and protocol lookups with their per-thread answers.
#include "platform/win/WinSockInternal.h"
//
#include <cstring>
#include <mutex>
#include <new>

#include "platform/rtl/SysUtils.h"
#include "platform/win/IdnStandIn.h"

namespace qzv::win {

using namespace detail;

//--- Tables -------------------------------------------------------------------

namespace {

// Windows-only flags that change nothing here.
constexpr int AI_NON_AUTHORITATIVE = 0x04000;
constexpr int AI_SECURE = 0x08000;
constexpr int AI_RETURN_PREFERRED_NAMES = 0x10000;
constexpr int AI_FQDN = 0x20000;
constexpr int AI_FILESERVER = 0x40000;
// GetAddrInfoW tests this bit itself: when it is set, the node name skips HostNameToAscii. It has
// no row in kAiFlags, so the system resolver does not see it.
constexpr int AI_DISABLE_IDN_ENCODING = 0x80000;

// GetAddrInfoW refuses a bit outside this mask with WSAEINVAL. A bit that is in the mask but has
// no row in kAiFlags is accepted and then dropped by MapFlags, so a new flag with a Linux
// counterpart needs an entry in both places.
constexpr int kKnownAiFlags = AI_PASSIVE | AI_CANONNAME | AI_NUMERICHOST | AI_NUMERICSERV | AI_ALL | AI_ADDRCONFIG |
                              AI_V4MAPPED | AI_NON_AUTHORITATIVE | AI_SECURE | AI_RETURN_PREFERRED_NAMES | AI_FQDN |
                              AI_FILESERVER | AI_DISABLE_IDN_ENCODING;

struct TFlagMap {
    int Windows;
    int Linux;
};
constexpr TFlagMap kAiFlags[] = {
    {AI_PASSIVE, lx::kAI_PASSIVE},         {AI_CANONNAME, lx::kAI_CANONNAME}, {AI_NUMERICHOST, lx::kAI_NUMERICHOST},
    {AI_NUMERICSERV, lx::kAI_NUMERICSERV}, {AI_ALL, lx::kAI_ALL},             {AI_ADDRCONFIG, lx::kAI_ADDRCONFIG},
    {AI_V4MAPPED, lx::kAI_V4MAPPED},
};
// GetNameInfoW has no mask of known flags: a bit without a row here is ignored, not refused.
constexpr TFlagMap kNiFlags[] = {
    {NI_NOFQDN, lx::kNI_NOFQDN},           {NI_NUMERICHOST, lx::kNI_NUMERICHOST}, {NI_NAMEREQD, lx::kNI_NAMEREQD},
    {NI_NUMERICSERV, lx::kNI_NUMERICSERV}, {NI_DGRAM, lx::kNI_DGRAM},
};

// Translates bit by bit, since the two systems give the same flag different values. For example,
// AI_PASSIVE | AI_FQDN becomes lx::kAI_PASSIVE alone, because AI_FQDN has no row.
int MapFlags(int AFlags, const TFlagMap* AMap, size_t ACount) {
    int LResult = 0;
    for (size_t I = 0; I < ACount; ++I)
        if (AFlags & AMap[I].Windows) LResult |= AMap[I].Linux;
    return LResult;
}

// A function-local static is built on first use, so SetResolverHook also works when it is called
// from another file's static initialiser.
std::mutex& HookLock() {
    static std::mutex LLock;
    return LLock;
}
// Hands out a reference to the shared hook, so the caller must hold HookLock for as long as it
// reads or assigns it.
TResolverHook& Hook() {
    static TResolverHook LHook;
    return LHook;
}

//--- Helpers ---------------------------------------------------------------------

int EaiToWsa(int ACode) {
    if (ACode == 0) return 0;
    if (ACode == lx::kEAI_NONAME) return WSAHOST_NOT_FOUND;
    if (ACode == lx::kEAI_AGAIN) return WSATRY_AGAIN;
    if (ACode == lx::kEAI_FAIL) return WSANO_RECOVERY;
    if (ACode == lx::kEAI_FAMILY) return WSAEAFNOSUPPORT;
    if (ACode == lx::kEAI_MEMORY) return WSA_NOT_ENOUGH_MEMORY;
    // Two resolver codes share one answer here: the name is known, but has no address of the
    // wanted kind.
    if (ACode == lx::kEAI_NODATA || ACode == lx::kEAI_ADDRFAMILY) return WSANO_DATA;
    if (ACode == lx::kEAI_SERVICE) return WSATYPE_NOT_FOUND;
    if (ACode == lx::kEAI_SOCKTYPE) return WSAESOCKTNOSUPPORT;
    if (ACode == lx::kEAI_BADFLAGS) return WSAEINVAL;
    if (ACode == lx::kEAI_OVERFLOW) return WSAEFAULT;
    // The real reason is in errno, so nothing that may change errno can run between the failed
    // resolver call and this function.
    if (ACode == lx::kEAI_SYSTEM) return ErrnoToWsa(errno);
    return WSANO_RECOVERY;
}

// Counts UTF-16 units up to the terminator, not characters: a surrogate pair counts as two. A null
// text gives an empty string.
String WideToUtf8(PCWSTR AText) {
    if (!AText) return String();
    size_t LCount = 0;
    while (AText[LCount]) ++LCount;
    return Utf16ToUtf8(AText, LCount);
}

// Compares whole labels, ignoring case and one trailing dot; ALabel must be in lower case. With
// "invalid", "Foo.Invalid." becomes "foo.invalid" and matches, because the character before the
// last 7 is a dot. "notinvalid" ends in the same 7 letters but has a "t" before them, so it does
// not match.
bool EndsWithLabel(const String& AName, const char* ALabel) {
    String LName = LowerCase(AName);
    if (!LName.empty() && LName.back() == '.') LName.pop_back();
    size_t LLength = std::strlen(ALabel);
    if (LName == ALabel) return true;
    // The size must be strictly greater, as the last test reads the character before the label;
    // with equal sizes that index would wrap below zero.
    return LName.size() > LLength && LName.compare(LName.size() - LLength, LLength, ALabel) == 0 &&
           LName[LName.size() - LLength - 1] == '.';
}

// Names under "invalid" never exist (RFC 6761): answered here, so that no
// query for them leaves the machine.
bool IsReservedInvalid(const String& AName) {
    return EndsWithLabel(AName, "invalid");
}

// "localhost" and names under it are the loopback addresses, answered here as
// Windows does.
bool IsLocalHostName(const String& AName) {
    return EndsWithLabel(AName, "localhost");
}

// APort is already in network order and is stored unchanged. Any family but AF_INET gives the IPv6
// form, so callers pass one of the two. RoutedLookup also starts from this record and then
// replaces the address.
TResolvedAddress LoopbackAnswer(int AFamily, uint16_t APort, int ASockType, int AProtocol) {
    TResolvedAddress LAnswer;
    // Clears the address storage too, so that the bytes behind the shorter socket address are
    // defined when GetAddrInfoW copies the whole storage.
    std::memset(&LAnswer, 0, sizeof(LAnswer));
    LAnswer.SockType = ASockType;
    LAnswer.Protocol = AProtocol;
    if (AFamily == AF_INET) {
        sockaddr_in LIn;
        std::memset(&LIn, 0, sizeof(LIn));
        LIn.sin_family = AF_INET;
        LIn.sin_port = APort;
        LIn.sin_addr.S_un.S_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&LAnswer.Address, &LIn, sizeof(LIn));
        LAnswer.AddressLength = sizeof(LIn);
    } else {
        sockaddr_in6 LIn;
        std::memset(&LIn, 0, sizeof(LIn));
        LIn.sin6_family = AF_INET6;
        LIn.sin6_port = APort;
        // The IPv6 loopback address ::1 is fifteen zero bytes followed by a one.
        LIn.sin6_addr.u.Byte[15] = 1;
        std::memcpy(&LAnswer.Address, &LIn, sizeof(LIn));
        LAnswer.AddressLength = sizeof(LIn);
    }
    return LAnswer;
}

// The system resolver, with answers in Windows form.
int SystemLookup(const TResolverQuery& AQuery, std::vector<TResolvedAddress>& VAnswers, String& VCanonName) {
    ::addrinfo LHints;
    // getaddrinfo requires the hint fields that are not set below to be zero or null.
    std::memset(&LHints, 0, sizeof(LHints));
    LHints.ai_flags = MapFlags(AQuery.Flags, kAiFlags, sizeof(kAiFlags) / sizeof(kAiFlags[0]));
    LHints.ai_family = FamilyToLinux(AQuery.Family);
    LHints.ai_socktype = AQuery.SockType;  // the numbers agree
    LHints.ai_protocol = AQuery.Protocol;
    ::addrinfo* LList = nullptr;
    // An absent name or service goes in as a null pointer, which getaddrinfo does not treat like
    // an empty text: without a node it answers with the wildcard address under AI_PASSIVE, else
    // with loopback.
    int LResult = ::getaddrinfo(AQuery.HasNode ? AQuery.Node.c_str() : nullptr,
                                AQuery.HasService ? AQuery.Service.c_str() : nullptr, &LHints, &LList);
    if (LResult != 0) return EaiToWsa(LResult);
    for (::addrinfo* LItem = LList; LItem; LItem = LItem->ai_next) {
        TResolvedAddress LAnswer;
        std::memset(&LAnswer, 0, sizeof(LAnswer));
        // Goes in as the room available and comes back as the length written, so it has to be set
        // afresh for each entry.
        int LLength = sizeof(LAnswer.Address);
        if (AddressFromLinux(LItem->ai_addr, LItem->ai_addrlen, reinterpret_cast<sockaddr*>(&LAnswer.Address),
                             &LLength) != 0)
            continue;
        LAnswer.AddressLength = LLength;
        LAnswer.SockType = LItem->ai_socktype;
        LAnswer.Protocol = LItem->ai_protocol;
        VAnswers.push_back(LAnswer);
        // getaddrinfo puts the canonical name on the first entry of its list.
        if (LItem == LList && LItem->ai_canonname) VCanonName = LItem->ai_canonname;
    }
    ::freeaddrinfo(LList);
    // Entries that have no Windows form were skipped above, so a successful lookup can still end
    // with nothing to return.
    return VAnswers.empty() ? WSANO_DATA : 0;
}

// Port in network order of a numeric service text, -1 when not numeric.
int NumericPort(const String& AService) {
    // The limit of five digits keeps the sum at 99999 or less, so it cannot overflow. "70000"
    // passes this test and is refused by the range check at the end; "000080" is refused here for
    // its length.
    if (AService.empty() || AService.size() > 5) return -1;
    int LPort = 0;
    for (char C : AService) {
        if (C < '0' || C > '9') return -1;
        LPort = LPort * 10 + (C - '0');
    }
    // htons gives an unsigned 16-bit value, so a valid port is not negative and cannot be mistaken
    // for -1. On a little-endian machine "80" (0x0050) returns 0x5000, which is 20480.
    return LPort > 65535 ? -1 : htons(static_cast<u_short>(LPort));
}

// The port (network order) of the query's service: 0 without one. 0 or a
// Windows Sockets code.
int ServicePort(const TResolverQuery& AQuery, uint16_t& VPort) {
    VPort = 0;
    if (!AQuery.HasService) return 0;
    int LPort = NumericPort(AQuery.Service);
    if (LPort < 0) {
        // The same code that EaiToWsa gives for EAI_NONAME, getaddrinfo's answer to a service name
        // under this flag.
        if (AQuery.Flags & AI_NUMERICSERV) return WSAHOST_NOT_FOUND;
        ::servent LEntry;
        ::servent* LFound = nullptr;
        char LBuffer[1024];
        // Anything but a datagram socket, an unspecified type (0) included, is looked up as a TCP
        // service.
        const char* LProtocol = AQuery.SockType == SOCK_DGRAM ? "udp" : "tcp";
        if (::getservbyname_r(AQuery.Service.c_str(), LProtocol, &LEntry, LBuffer, sizeof(LBuffer), &LFound) != 0 ||
            !LFound)
            return WSATYPE_NOT_FOUND;
        // The services database already holds the port in network order, so there is no htons
        // here. The cast drops the upper bits of the int field.
        LPort = static_cast<uint16_t>(LEntry.s_port);
    }
    VPort = static_cast<uint16_t>(LPort);
    return 0;
}

// The loopback answers for "localhost": IPv6 first, as Windows gives them.
int LocalHostLookup(const TResolverQuery& AQuery, std::vector<TResolvedAddress>& VAnswers) {
    uint16_t LPort;
    if (int LError = ServicePort(AQuery, LPort)) return LError;
    // Two separate tests rather than an if/else, so that AF_UNSPEC passes both and gets ::1
    // followed by 127.0.0.1.
    if (AQuery.Family != AF_INET)
        VAnswers.push_back(LoopbackAnswer(AF_INET6, LPort, AQuery.SockType, AQuery.Protocol));
    if (AQuery.Family != AF_INET6)
        VAnswers.push_back(LoopbackAnswer(AF_INET, LPort, AQuery.SockType, AQuery.Protocol));
    return 0;
}

// The one IPv4 answer of a routed name.
int RoutedLookup(const TResolverQuery& AQuery, uint32_t AAddress, std::vector<TResolvedAddress>& VAnswers) {
    uint16_t LPort;
    // The service is checked before the family, so an unknown service is reported as such even
    // when an IPv6 query would have had no answer.
    if (int LError = ServicePort(AQuery, LPort)) return LError;
    if (AQuery.Family == AF_INET6) return WSANO_DATA;
    TResolvedAddress LAnswer = LoopbackAnswer(AF_INET, LPort, AQuery.SockType, AQuery.Protocol);
    reinterpret_cast<sockaddr_in*>(&LAnswer.Address)->sin_addr.S_un.S_addr = htonl(AAddress);
    VAnswers.push_back(LAnswer);
    return 0;
}

// One allocation holds a list node and the address its ai_addr points to. Info must stay the first
// member: callers get a pointer to it, and FreeAddrInfoW casts that pointer back to the record.
struct TAddrInfoRecord {
    ADDRINFOW Info;
    SOCKADDR_STORAGE Address;
};

// Returns the code itself, as the wide functions do, where FailWith returns SOCKET_ERROR.
int Fail(int ACode) {
    WSASetLastError(ACode);
    return ACode;
}

}  // namespace

//--- Address information --------------------------------------------------------------

void SetResolverHook(TResolverHook AHook) {
    // GetAddrInfoW works on a copy of the hook, so a lookup already in progress may still run the
    // old one after this returns. An empty hook lets names without a route go to the system
    // resolver again.
    std::lock_guard<std::mutex> LGuard(HookLock());
    Hook() = std::move(AHook);
}

// Checks the hints, brings the node name into the form used for lookups, picks one source of
// answers and then builds the caller's list from them. The error codes are both returned and left
// as the last error. A list that is returned belongs to the caller, who gives it back with
// FreeAddrInfoW.
INT GetAddrInfoW(PCWSTR pNodeName, PCWSTR pServiceName, const ADDRINFOW* pHints, PADDRINFOW* ppResult) {
    if (!ppResult) return Fail(WSA_INVALID_PARAMETER);
    *ppResult = nullptr;
    TResolverQuery LQuery;
    LQuery.HasNode = pNodeName && *pNodeName;
    LQuery.HasService = pServiceName && *pServiceName;
    LQuery.Flags = pHints ? pHints->ai_flags : 0;
    LQuery.Family = pHints ? pHints->ai_family : AF_UNSPEC;
    LQuery.SockType = pHints ? pHints->ai_socktype : 0;
    LQuery.Protocol = pHints ? pHints->ai_protocol : 0;
    // Of the hints, just flags, family, type and protocol may be set; the remaining fields belong
    // to results.
    if (pHints && (pHints->ai_addrlen || pHints->ai_canonname || pHints->ai_addr || pHints->ai_next))
        return Fail(WSANO_RECOVERY);
    if (LQuery.Flags & ~kKnownAiFlags) return Fail(WSAEINVAL);
    if ((LQuery.Flags & AI_CANONNAME) && !LQuery.HasNode) return Fail(WSAEINVAL);
    if (LQuery.Family != AF_UNSPEC && LQuery.Family != AF_INET && LQuery.Family != AF_INET6)
        return Fail(WSAEAFNOSUPPORT);
    if (LQuery.SockType < 0 || LQuery.SockType > SOCK_SEQPACKET) return Fail(WSAESOCKTNOSUPPORT);
    if (!LQuery.HasNode && !LQuery.HasService) return Fail(WSAHOST_NOT_FOUND);

    if (LQuery.HasNode) {
        String LName = WideToUtf8(pNodeName);
        // HostNameToAscii is skipped for an address literal and for callers that switched the
        // encoding off; their text is used as it stands.
        if (!(LQuery.Flags & (AI_NUMERICHOST | AI_DISABLE_IDN_ENCODING))) {
            if (!HostNameToAscii(LName, LQuery.Node)) return Fail(WSAHOST_NOT_FOUND);
        } else {
            LQuery.Node = LName;
        }
    }
    if (LQuery.HasService) LQuery.Service = WideToUtf8(pServiceName);

    std::vector<TResolvedAddress> LAnswers;
    String LCanonName;
    int LResult;
    // Tested on the converted name and ahead of routes and hook, so neither of them can supply an
    // address for a reserved name.
    if (LQuery.HasNode && IsReservedInvalid(LQuery.Node)) {
        LResult = WSAHOST_NOT_FOUND;
    } else if (LQuery.HasNode && !(LQuery.Flags & AI_NUMERICHOST) && IsLocalHostName(LQuery.Node)) {
        LResult = LocalHostLookup(LQuery, LAnswers);
        LCanonName = LQuery.Node;
    } else {
        uint32_t LRouted = 0;
        const TRouteLookup LRoute = LQuery.HasNode ? LookUpHostRoute(LQuery.Node, LRouted) : rlNotRouted;
        // The hook is copied under the lock and called after its release. A slow lookup then does
        // not hold up other threads, and a hook may itself call SetResolverHook without a
        // deadlock.
        TResolverHook LHook;
        {
            std::lock_guard<std::mutex> LGuard(HookLock());
            LHook = Hook();
        }
        // The order sets the priority: a route wins over the hook, and the hook wins over a strict
        // refusal. The system resolver is asked when there is neither a route, a hook nor a
        // refusal.
        if (LRoute == rlRouted) {
            LResult = RoutedLookup(LQuery, LRouted, LAnswers);
            LCanonName = LQuery.Node;
        } else if (LHook) {
            LResult = LHook(LQuery, LAnswers, LCanonName);
        } else if (LRoute == rlRefused) {
            LResult = WSAHOST_NOT_FOUND;
        } else {
            LResult = SystemLookup(LQuery, LAnswers, LCanonName);
        }
        // A hook may report success without adding an answer. Turning that into an error means
        // that a successful call returns at least one record.
        if (LResult == 0 && LAnswers.empty()) LResult = WSANO_DATA;
    }
    if (LResult != 0) return Fail(LResult);

    ADDRINFOW* LFirst = nullptr;
    // LTail points at the link to fill next, first LFirst and then the ai_next of the latest
    // record, so the answers keep their order. A record is linked once it is filled in, which
    // leaves a well-formed list to free if a later allocation fails.
    ADDRINFOW** LTail = &LFirst;
    for (const TResolvedAddress& LAnswer : LAnswers) {
        auto* LRecord = new (std::nothrow) TAddrInfoRecord;
        if (!LRecord) {
            FreeAddrInfoW(LFirst);
            return Fail(WSA_NOT_ENOUGH_MEMORY);
        }
        // ai_next and ai_canonname must start as null, because FreeAddrInfoW follows the one and
        // deletes the other.
        std::memset(LRecord, 0, sizeof(*LRecord));
        std::memcpy(&LRecord->Address, &LAnswer.Address, sizeof(LRecord->Address));
        LRecord->Info.ai_family = LAnswer.Address.ss_family;
        LRecord->Info.ai_socktype = LAnswer.SockType;
        LRecord->Info.ai_protocol = LAnswer.Protocol;
        LRecord->Info.ai_addrlen = static_cast<size_t>(LAnswer.AddressLength);
        LRecord->Info.ai_addr = reinterpret_cast<sockaddr*>(&LRecord->Address);
        *LTail = &LRecord->Info;
        LTail = &LRecord->Info.ai_next;
    }
    if ((LQuery.Flags & AI_CANONNAME) && LFirst) {
        // When the source gave no canonical name, the name that was looked up stands in for it.
        // The first record alone carries it.
        UTF16String LWide = Utf8ToUtf16(LCanonName.empty() ? LQuery.Node : LCanonName);
        auto* LName = new (std::nothrow) WCHAR[LWide.size() + 1];
        if (!LName) {
            FreeAddrInfoW(LFirst);
            return Fail(WSA_NOT_ENOUGH_MEMORY);
        }
        std::memcpy(LName, LWide.c_str(), (LWide.size() + 1) * sizeof(WCHAR));
        LFirst->ai_canonname = LName;
    }
    *ppResult = LFirst;
    return 0;
}

// Works for lists built by GetAddrInfoW, as it relies on TAddrInfoRecord and on names allocated
// with new[]. A null list is accepted, which the failure path for the first record needs.
void FreeAddrInfoW(PADDRINFOW pAddrInfo) {
    while (pAddrInfo) {
        // Has to be read before the record that holds it is deleted.
        ADDRINFOW* LNext = pAddrInfo->ai_next;
        delete[] pAddrInfo->ai_canonname;
        delete reinterpret_cast<TAddrInfoRecord*>(pAddrInfo);
        pAddrInfo = LNext;
    }
}

INT GetNameInfoW(const sockaddr* pSockaddr, int SockaddrLength, PWCHAR pNodeBuffer, DWORD NodeBufferSize,
                 PWCHAR pServiceBuffer, DWORD ServiceBufferSize, INT Flags) {
    ::sockaddr_storage LAddr;
    ::socklen_t LLen;
    if (int LError = AddressToLinux(pSockaddr, SockaddrLength, LAddr, LLen)) return Fail(LError);
    // A buffer of size zero counts as not asked for, just like a null one. At least one of the two
    // results must be wanted.
    bool LWantHost = pNodeBuffer && NodeBufferSize > 0;
    bool LWantService = pServiceBuffer && ServiceBufferSize > 0;
    if (!LWantHost && !LWantService) return Fail(WSAHOST_NOT_FOUND);
    if ((Flags & NI_NUMERICHOST) && (Flags & NI_NAMEREQD)) return Fail(WSAEINVAL);
    char LHost[1025] = "";
    char LService[32] = "";
    static const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bool LLoopback6 = LAddr.ss_family == lx::kAF_INET6 &&
                      std::memcmp(&reinterpret_cast<::sockaddr_in6*>(&LAddr)->sin6_addr, kLoopback6, 16) == 0;
    int LLinuxFlags = MapFlags(Flags, kNiFlags, sizeof(kNiFlags) / sizeof(kNiFlags[0]));
    // Also satisfies NI_NAMEREQD, since a name is given. With NI_NUMERICHOST the address takes the
    // other branch and is written out as digits.
    if (LWantHost && LLoopback6 && !(Flags & NI_NUMERICHOST)) {
        // The IPv6 loopback address is this machine, named without a query.
        std::strcpy(LHost, "localhost");
        if (LWantService) {
            // The null host buffer limits this call to the service, so the address is not looked
            // up.
            int LResult = ::getnameinfo(reinterpret_cast<::sockaddr*>(&LAddr), LLen, nullptr, 0, LService,
                                        sizeof(LService), LLinuxFlags);
            if (LResult != 0) return Fail(EaiToWsa(LResult));
        }
    } else {
        int LResult = ::getnameinfo(reinterpret_cast<::sockaddr*>(&LAddr), LLen, LWantHost ? LHost : nullptr,
                                    LWantHost ? sizeof(LHost) : 0, LWantService ? LService : nullptr,
                                    LWantService ? sizeof(LService) : 0, LLinuxFlags);
        if (LResult != 0) return Fail(EaiToWsa(LResult));
    }
    // ASize counts WCHARs including the terminator: "localhost" needs 10. A text that does not fit
    // is not cut short; the buffer stays untouched and the caller reports WSAEFAULT.
    auto LCopy = [](const char* AText, PWCHAR ABuffer, DWORD ASize) -> bool {
        UTF16String LWide = Utf8ToUtf16(AText);
        if (LWide.size() + 1 > ASize) return false;
        std::memcpy(ABuffer, LWide.c_str(), (LWide.size() + 1) * sizeof(WCHAR));
        return true;
    };
    if (LWantHost && !LCopy(LHost, pNodeBuffer, NodeBufferSize)) return Fail(WSAEFAULT);
    // The host was copied before this, so its buffer may already be filled when the call fails on
    // the service.
    if (LWantService && !LCopy(LService, pServiceBuffer, ServiceBufferSize)) return Fail(WSAEFAULT);
    return 0;
}

//--- Older lookups ------------------------------------------------------------------------

namespace {

// A copied, null-terminated list of texts (the alias lists).
struct TTextList {
    // Pointers refers to the characters held in Texts, so the two change together in Assign, and
    // the returned list is good until the next Assign.
    std::vector<String> Texts;
    std::vector<char*> Pointers;

    char** Assign(char** ASource) {
        Texts.clear();
        for (char** P = ASource; P && *P; ++P) Texts.emplace_back(*P);
        Pointers.clear();
        // A second pass, after Texts has reached its final size: a vector that grows moves its
        // strings, and a short text stored inside the string object would change its address.
        for (String& LText : Texts) Pointers.push_back(LText.data());
        Pointers.push_back(nullptr);
        return Pointers.data();
    }
};

// The answers of the lookups in the Windows layout, owned by the calling
// thread.
struct THostAnswer {
    // Host points into the other members, so they must live as long as the result is used, and
    // copying this struct would leave the copy pointing at the original. The next Fill replaces
    // everything a caller got from the last one.
    hostent Host;
    String Name;
    TTextList Aliases;
    std::vector<std::vector<char>> AddressBytes;
    std::vector<char*> Addresses;

    hostent* Fill(const ::hostent& ASource) {
        Name = ASource.h_name ? ASource.h_name : "";
        AddressBytes.clear();
        // Addresses are raw bytes that may contain zeros, so h_length sets how much is copied, not
        // a terminator.
        for (char** P = ASource.h_addr_list; P && *P; ++P) AddressBytes.emplace_back(*P, *P + ASource.h_length);
        Addresses.clear();
        for (std::vector<char>& LBytes : AddressBytes) Addresses.push_back(LBytes.data());
        Addresses.push_back(nullptr);
        Host.h_name = Name.data();
        Host.h_aliases = Aliases.Assign(ASource.h_aliases);
        // The family numbers differ: IPv6 is 10 on Linux and 23 on Windows.
        Host.h_addrtype = static_cast<short>(FamilyFromLinux(ASource.h_addrtype));
        Host.h_length = static_cast<short>(ASource.h_length);
        Host.h_addr_list = Addresses.data();
        return &Host;
    }
};

struct TServiceAnswer {
    servent Service;
    String Name;
    String Protocol;
    TTextList Aliases;

    servent* Fill(const ::servent& ASource) {
        Name = ASource.s_name ? ASource.s_name : "";
        Protocol = ASource.s_proto ? ASource.s_proto : "";
        Service.s_name = Name.data();
        Service.s_aliases = Aliases.Assign(ASource.s_aliases);
        Service.s_proto = Protocol.data();
        // The port stays in network order, and the cast keeps its 16 bits though the sign may
        // change. Port 443 is 0xBB01 on a little-endian machine and shows up as -17663; read as
        // unsigned 16 bits, it is right again.
        Service.s_port = static_cast<short>(ASource.s_port);
        return &Service;
    }
};

struct TProtocolAnswer {
    protoent Protocol;
    String Name;
    TTextList Aliases;

    protoent* Fill(const ::protoent& ASource) {
        Name = ASource.p_name ? ASource.p_name : "";
        Protocol.p_name = Name.data();
        Protocol.p_aliases = Aliases.Assign(ASource.p_aliases);
        Protocol.p_proto = static_cast<short>(ASource.p_proto);
        return &Protocol;
    }
};

int HostErrorToWsa(int AHostError) {
    switch (AHostError) {
        case HOST_NOT_FOUND: return WSAHOST_NOT_FOUND;
        case TRY_AGAIN: return WSATRY_AGAIN;
        case NO_RECOVERY: return WSANO_RECOVERY;
        case NO_DATA: return WSANO_DATA;
        // Also takes 0, the value HostLookup starts with, if a lookup fails without setting a host
        // error.
        default: return WSANO_RECOVERY;
    }
}

// Runs one of the reentrant lookups with a buffer that grows while too
// small, and copies the answer out while that buffer still lives.
template <class TEntry, class TAnswer, class TCall>
auto ReentrantLookup(TAnswer& VAnswer, TCall ACall) -> decltype(VAnswer.Fill(std::declval<TEntry&>())) {
    std::vector<char> LBuffer(1024);
    // The buffer grows fourfold after each ERANGE, so the eight tries go from 1024 bytes to 16
    // MiB.
    for (int LTry = 0; LTry < 8; ++LTry) {
        TEntry LEntry;
        TEntry* LResult = nullptr;
        int LCode = ACall(&LEntry, LBuffer.data(), LBuffer.size(), &LResult);
        if (LCode == ERANGE) {
            LBuffer.resize(LBuffer.size() * 4);
            continue;
        }
        // These functions return 0 with a null result when there is no such entry, so both have to
        // be tested. A missing entry and any other failure leave the loop and end as WSANO_DATA.
        if (LCode == 0 && LResult) return VAnswer.Fill(LEntry);
        break;
    }
    FailWith(WSANO_DATA);
    return nullptr;
}

// A reentrant host lookup with a buffer that grows while too small; the
// answer is copied out while that buffer still lives.
template <class TCall>
hostent* HostLookup(THostAnswer& VAnswer, TCall ACall) {
    std::vector<char> LBuffer(2048);
    for (int LTry = 0; LTry < 8; ++LTry) {
        ::hostent LHost;
        ::hostent* LResult = nullptr;
        int LHostError = 0;
        // The host lookups report their reason through a separate host error, not through the
        // return value; that is why they do not go through ReentrantLookup.
        int LCode = ACall(&LHost, LBuffer.data(), LBuffer.size(), &LResult, &LHostError);
        if (LCode == ERANGE) {
            LBuffer.resize(LBuffer.size() * 4);
            continue;
        }
        if (LCode == 0 && LResult) return VAnswer.Fill(LHost);
        FailWith(HostErrorToWsa(LHostError));
        return nullptr;
    }
    // Reached when all eight tries ended in ERANGE, the last of them with 32 MiB.
    FailWith(WSANO_RECOVERY);
    return nullptr;
}

}  // namespace

hostent* gethostbyname(const char* name) {
    // FailWith returns an int, so the comma expression sets the last error and then yields the
    // null pointer this function has to return.
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED), nullptr;
    String LName = name ? name : "";
    if (LName.empty()) {
        char LLocal[256] = "";
        ::gethostname(LLocal, sizeof(LLocal) - 1);
        LName = LLocal;
    }
    if (IsReservedInvalid(LName)) return FailWith(WSAHOST_NOT_FOUND), nullptr;
    // One answer per thread: the result stays valid until the same thread calls this function
    // again, and other threads do not disturb it. gethostbyaddr has an answer of its own.
    thread_local THostAnswer LAnswer;
    // The machine's own name and localhost names skip the routes, so strict routes do not refuse
    // them.
    if (name && *name && !IsLocalHostName(LName)) {
        uint32_t LRouted = 0;
        switch (LookUpHostRoute(LName, LRouted)) {
            case rlRouted: {
                const uint32_t LAddress = htonl(LRouted);
                // The entry built here points at local variables, which is enough because Fill
                // copies the name and the address bytes before they go out of scope.
                char* LAddresses[] = {const_cast<char*>(reinterpret_cast<const char*>(&LAddress)), nullptr};
                char* LNoAliases[] = {nullptr};
                ::hostent LHost;
                LHost.h_name = LName.data();
                LHost.h_aliases = LNoAliases;
                LHost.h_addrtype = lx::kAF_INET;
                LHost.h_length = 4;
                LHost.h_addr_list = LAddresses;
                return LAnswer.Fill(LHost);
            }
            case rlRefused: return FailWith(WSAHOST_NOT_FOUND), nullptr;
            case rlNotRouted: break;
        }
    }
    return HostLookup(LAnswer, [&](::hostent* AHost, char* ABuffer, size_t ASize, ::hostent** AResult, int* AError) {
        return ::gethostbyname_r(LName.c_str(), AHost, ABuffer, ASize, AResult, AError);
    });
}

hostent* gethostbyaddr(const char* addr, int len, int type) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED), nullptr;
    if (!addr) return FailWith(WSAEFAULT), nullptr;
    int LFamily = FamilyToLinux(type);
    if ((type == AF_INET && len < 4) || (type == AF_INET6 && len < 16)) return FailWith(WSAEFAULT), nullptr;
    if (type != AF_INET && type != AF_INET6) return FailWith(WSAEAFNOSUPPORT), nullptr;
    ::socklen_t LLength = type == AF_INET ? 4 : 16;
    thread_local THostAnswer LAnswer;
    return HostLookup(LAnswer, [&](::hostent* AHost, char* ABuffer, size_t ASize, ::hostent** AResult, int* AError) {
        return ::gethostbyaddr_r(addr, LLength, LFamily, AHost, ABuffer, ASize, AResult, AError);
    });
}

int gethostname(char* name, int namelen) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED);
    if (!name || namelen <= 0) return FailWith(WSAEFAULT);
    char LLocal[256] = "";
    if (::gethostname(LLocal, sizeof(LLocal) - 1) < 0) return FailWithErrno();
    size_t LLength = std::strlen(LLocal);
    // Checked before anything is written, so a buffer that is too small stays as it was. A name of
    // 6 characters needs a namelen of at least 7.
    if (LLength + 1 > static_cast<size_t>(namelen)) return FailWith(WSAEFAULT);
    std::memcpy(name, LLocal, LLength + 1);
    return 0;
}

servent* getservbyname(const char* name, const char* proto) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED), nullptr;
    if (!name) return FailWith(WSAEFAULT), nullptr;
    thread_local TServiceAnswer LAnswer;
    return ReentrantLookup<::servent>(LAnswer, [&](::servent* AEntry, char* ABuffer, size_t ASize, ::servent** AResult) {
        // proto may be null; the system lookup then matches the service under any protocol.
        return ::getservbyname_r(name, proto, AEntry, ABuffer, ASize, AResult);
    });
}

servent* getservbyport(int port, const char* proto) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED), nullptr;
    thread_local TServiceAnswer LAnswer;
    return ReentrantLookup<::servent>(LAnswer, [&](::servent* AEntry, char* ABuffer, size_t ASize, ::servent** AResult) {
        // The port is handed on in network order, as the caller gives it, so no conversion is
        // needed.
        return ::getservbyport_r(port, proto, AEntry, ABuffer, ASize, AResult);
    });
}

protoent* getprotobyname(const char* name) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED), nullptr;
    if (!name) return FailWith(WSAEFAULT), nullptr;
    thread_local TProtocolAnswer LAnswer;
    return ReentrantLookup<::protoent>(LAnswer, [&](::protoent* AEntry, char* ABuffer, size_t ASize, ::protoent** AResult) {
        return ::getprotobyname_r(name, AEntry, ABuffer, ASize, AResult);
    });
}

protoent* getprotobynumber(int number) {
    if (!WinsockStarted()) return FailWith(WSANOTINITIALISED), nullptr;
    // Separate from the answer in getprotobyname, so a call to one does not overwrite the other's
    // result on the same thread.
    thread_local TProtocolAnswer LAnswer;
    return ReentrantLookup<::protoent>(LAnswer, [&](::protoent* AEntry, char* ABuffer, size_t ASize, ::protoent** AResult) {
        return ::getprotobynumber_r(number, AEntry, ABuffer, ASize, AResult);
    });
}

}  // namespace qzv::win
