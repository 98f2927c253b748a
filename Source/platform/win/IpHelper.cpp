// The IP helper over netlink and getifaddrs.
#include "platform/win/WinSockInternal.h"
//
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/win/IpHelper.h"

namespace qzv::win {

using namespace detail;

//--- Reading the kernel's list -------------------------------------------------------

namespace {

// Guards the slot that Provider() returns. The holder copies or replaces the provider and lets go
// before anything is called, so a slow provider never blocks other threads here.
std::mutex& ProviderLock() {
    static std::mutex LLock;
    return LLock;
}
// The slot starts empty, which LocalInterfaces takes to mean "read the kernel's list". Touch it
// only while holding ProviderLock().
TInterfaceProvider& Provider() {
    static TInterfaceProvider LProvider;
    return LProvider;
}

// Maps the kernel's ARPHRD_ hardware type to the IF_TYPE_ value callers expect. ARPHRD_NONE counts
// as a tunnel because devices without a link-layer header, such as tun, report it; an unlisted
// type falls to IF_TYPE_OTHER.
ULONG IfTypeOfArp(unsigned AType) {
    switch (AType) {
        case ARPHRD_LOOPBACK: return IF_TYPE_SOFTWARE_LOOPBACK;
        case ARPHRD_ETHER: return IF_TYPE_ETHERNET_CSMACD;
        case ARPHRD_IEEE80211: return IF_TYPE_IEEE80211;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_NONE: return IF_TYPE_TUNNEL;
        default: return IF_TYPE_OTHER;
    }
}

// The order of the tests decides when several flags are set: an address both tentative and failed
// must come out as a duplicate, not as still being checked. With none of the three flags it is
// preferred.
int DadStateOf(uint32_t AFlags) {
    if (AFlags & IFA_F_DADFAILED) return IpDadStateDuplicate;
    if (AFlags & IFA_F_TENTATIVE) return IpDadStateTentative;
    if (AFlags & IFA_F_DEPRECATED) return IpDadStateDeprecated;
    return IpDadStatePreferred;
}

// One dump request over a route socket; AHandle gets every message. False
// when netlink cannot be used.
template <class THandle>
bool NetlinkDump(int AType, int AFamily, THandle AHandle) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into a program started by another thread
    // while the dump runs.
    int LFd = ::socket(AF_NETLINK, lx::kSOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (LFd < 0) return false;
    ::timeval LTimeout = {2, 0};
    ::setsockopt(LFd, lx::kSOL_SOCKET, lx::kSO_RCVTIMEO, &LTimeout, sizeof(LTimeout));
    struct {
        ::nlmsghdr Header;
        ::rtgenmsg Message;
    } LRequest;
    // Clears the padding too, so no stack bytes go out with the request.
    std::memset(&LRequest, 0, sizeof(LRequest));
    // The length covers the header and the one-byte message without trailing padding: 16 + 1 = 17,
    // although the struct itself is larger. sendto below sends exactly this many bytes.
    LRequest.Header.nlmsg_len = NLMSG_LENGTH(sizeof(LRequest.Message));
    LRequest.Header.nlmsg_type = static_cast<uint16_t>(AType);
    // NLM_F_DUMP asks for the whole table rather than one entry; the kernel answers with a series
    // of messages closed by NLMSG_DONE.
    LRequest.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    LRequest.Header.nlmsg_seq = 1;
    LRequest.Message.rtgen_family = static_cast<unsigned char>(AFamily);
    ::sockaddr_nl LKernel;
    std::memset(&LKernel, 0, sizeof(LKernel));
    LKernel.nl_family = AF_NETLINK;
    bool LOk = ::sendto(LFd, &LRequest, LRequest.Header.nlmsg_len, 0, reinterpret_cast<::sockaddr*>(&LKernel),
                        sizeof(LKernel)) >= 0;
    // One recv returns one datagram, which can hold many messages. The buffer has to take a whole
    // datagram, since recv drops whatever does not fit.
    std::vector<char> LBuffer(65536);
    bool LDone = false;
    // Bounded: a dump ends with NLMSG_DONE well within this many reads.
    for (int LRead = 0; LOk && !LDone && LRead < 4096; ++LRead) {
        ssize_t LLength = ::recv(LFd, LBuffer.data(), LBuffer.size(), 0);
        // Reached on an error and also when the two-second receive timeout set above expires, so a
        // silent kernel costs a bounded wait and then counts as a failure.
        if (LLength <= 0) {
            LOk = false;
            break;
        }
        size_t LLeft = static_cast<size_t>(LLength);
        // NLMSG_NEXT also lowers LLeft, and NLMSG_OK checks the next header against what remains,
        // so the walk stays within the bytes received and not the size of the buffer.
        for (auto* LHeader = reinterpret_cast<::nlmsghdr*>(LBuffer.data()); NLMSG_OK(LHeader, LLeft);
             LHeader = NLMSG_NEXT(LHeader, LLeft)) {
            if (LHeader->nlmsg_type == NLMSG_DONE) {
                LDone = true;
                break;
            }
            // The break leaves only the inner loop; clearing LOk is what stops the outer one.
            // NLMSG_DONE works the same way through LDone.
            if (LHeader->nlmsg_type == NLMSG_ERROR) {
                LOk = false;
                break;
            }
            AHandle(LHeader);
        }
    }
    ::close(LFd);
    // Both are needed: a loop that ran out of reads leaves LOk true but never saw the end of the
    // list. AHandle may already have had some messages when this is false, so the caller must
    // discard what it gathered.
    return LOk && LDone;
}

// Two dumps: links first, to create the entries, then addresses, which are attached to them by
// interface index. VList is appended to only after both succeed, so a failure leaves it as it was.
bool NetlinkInterfaces(std::vector<TLocalInterface>& VList) {
    std::map<uint32_t, TLocalInterface> LByIndex;
    bool LOk = NetlinkDump(RTM_GETLINK, lx::kAF_UNSPEC, [&](::nlmsghdr* AHeader) {
        if (AHeader->nlmsg_type != RTM_NEWLINK) return;
        auto* LInfo = static_cast<::ifinfomsg*>(NLMSG_DATA(AHeader));
        // Creates the entry on first sight of the index. The map's ordering by index is also what
        // puts the final list in index order.
        TLocalInterface& LItem = LByIndex[static_cast<uint32_t>(LInfo->ifi_index)];
        LItem.Index = static_cast<uint32_t>(LInfo->ifi_index);
        LItem.IfType = IfTypeOfArp(LInfo->ifi_type);
        LItem.Up = (LInfo->ifi_flags & IFF_UP) != 0;
        int LLength = static_cast<int>(IFLA_PAYLOAD(AHeader));
        // Attributes come in no order this code relies on and unknown ones are skipped. RTA_NEXT
        // lowers LLength, and RTA_OK ends the walk when no whole attribute is left.
        for (auto* LAttr = IFLA_RTA(LInfo); RTA_OK(LAttr, LLength); LAttr = RTA_NEXT(LAttr, LLength)) {
            const auto* LData = static_cast<const uint8_t*>(RTA_DATA(LAttr));
            // The payload size bounds every copy below: the name is cut at its zero or at the
            // payload's end, the MTU needs four bytes, and a longer hardware address is cut to
            // MAX_ADAPTER_ADDRESS_LENGTH.
            size_t LSize = RTA_PAYLOAD(LAttr);
            if (LAttr->rta_type == IFLA_IFNAME)
                LItem.Name.assign(reinterpret_cast<const char*>(LData), strnlen(reinterpret_cast<const char*>(LData), LSize));
            else if (LAttr->rta_type == IFLA_MTU && LSize >= 4)
                std::memcpy(&LItem.Mtu, LData, 4);
            else if (LAttr->rta_type == IFLA_ADDRESS)
                LItem.Hardware.assign(LData, LData + std::min<size_t>(LSize, MAX_ADAPTER_ADDRESS_LENGTH));
        }
    });
    if (!LOk) return false;
    LOk = NetlinkDump(RTM_GETADDR, lx::kAF_UNSPEC, [&](::nlmsghdr* AHeader) {
        if (AHeader->nlmsg_type != RTM_NEWADDR) return;
        auto* LInfo = static_cast<::ifaddrmsg*>(NLMSG_DATA(AHeader));
        if (LInfo->ifa_family != lx::kAF_INET && LInfo->ifa_family != lx::kAF_INET6) return;
        auto LFound = LByIndex.find(LInfo->ifa_index);
        // An interface that appeared after the link dump has no entry to hold its address, so the
        // address is dropped rather than listed under a nameless adapter.
        if (LFound == LByIndex.end()) return;
        TLocalAddress LAddress;
        std::memset(&LAddress, 0, sizeof(LAddress));
        LAddress.Family = LInfo->ifa_family == lx::kAF_INET ? AF_INET : AF_INET6;
        LAddress.PrefixLength = LInfo->ifa_prefixlen;
        // The header's flags field has only eight bits. It serves as the default, and an IFA_FLAGS
        // attribute, if present, replaces it below with the full 32-bit set.
        uint32_t LFlags = LInfo->ifa_flags;
        size_t LAddressSize = LInfo->ifa_family == lx::kAF_INET ? 4 : 16;
        // Both candidates are collected first because the choice between them can only be made
        // once all attributes have been seen.
        bool LHaveLocal = false, LHaveAddress = false;
        uint8_t LLocal[16] = {}, LPeer[16] = {};
        int LLength = static_cast<int>(IFA_PAYLOAD(AHeader));
        for (auto* LAttr = IFA_RTA(LInfo); RTA_OK(LAttr, LLength); LAttr = RTA_NEXT(LAttr, LLength)) {
            size_t LSize = RTA_PAYLOAD(LAttr);
            if (LAttr->rta_type == IFA_LOCAL && LSize >= LAddressSize) {
                std::memcpy(LLocal, RTA_DATA(LAttr), LAddressSize);
                LHaveLocal = true;
            } else if (LAttr->rta_type == IFA_ADDRESS && LSize >= LAddressSize) {
                std::memcpy(LPeer, RTA_DATA(LAttr), LAddressSize);
                LHaveAddress = true;
            } else if (LAttr->rta_type == IFA_FLAGS && LSize >= 4) {
                std::memcpy(&LFlags, RTA_DATA(LAttr), 4);
            }
        }
        // Without either attribute there is no address to report, and an all-zero one must not be
        // listed in its place.
        if (!LHaveLocal && !LHaveAddress) return;
        // For a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
        std::memcpy(LAddress.Address, LHaveLocal ? LLocal : LPeer, LAddressSize);
        LAddress.DadState = DadStateOf(LFlags);
        LFound->second.Addresses.push_back(LAddress);
    });
    if (!LOk) return false;
    // Moves the entries out in ascending index order; the map is not used again.
    for (auto& LPair : LByIndex) VList.push_back(std::move(LPair.second));
    return true;
}

uint8_t PrefixOfMask(const uint8_t* AMask, size_t ASize) {
    uint8_t LCount = 0;
    for (size_t I = 0; I < ASize; ++I) LCount = static_cast<uint8_t>(LCount + __builtin_popcount(AMask[I]));
    return LCount;
}

// Without netlink: the same list from getifaddrs, every address preferred.
void IfAddrsInterfaces(std::vector<TLocalInterface>& VList) {
    ::ifaddrs* LList = nullptr;
    // On failure the list stays empty, which GetAdaptersAddresses and GetAdaptersInfo report as
    // ERROR_NO_DATA.
    if (::getifaddrs(&LList) != 0) return;
    std::map<String, TLocalInterface> LByName;
    for (::ifaddrs* LItem = LList; LItem; LItem = LItem->ifa_next) {
        // getifaddrs gives one item per address, so an interface recurs under its name. Keying by
        // name merges those items into one entry, and the fields set below are simply written
        // again.
        TLocalInterface& LEntry = LByName[LItem->ifa_name];
        LEntry.Name = LItem->ifa_name;
        LEntry.Index = if_nametoindex(LItem->ifa_name);
        LEntry.Up = (LItem->ifa_flags & IFF_UP) != 0;
        LEntry.IfType = (LItem->ifa_flags & IFF_LOOPBACK) ? IF_TYPE_SOFTWARE_LOOPBACK : IF_TYPE_ETHERNET_CSMACD;
        // An item without an address still had to create its entry above, so that an interface
        // with no addresses is listed too. The same holds for other address families.
        if (!LItem->ifa_addr) continue;
        int LFamily = LItem->ifa_addr->sa_family;
        if (LFamily != lx::kAF_INET && LFamily != lx::kAF_INET6) continue;
        TLocalAddress LAddress;
        // Leaves the prefix length at 0 when the item carries no netmask.
        std::memset(&LAddress, 0, sizeof(LAddress));
        LAddress.Family = LFamily == lx::kAF_INET ? AF_INET : AF_INET6;
        LAddress.DadState = IpDadStatePreferred;
        if (LFamily == lx::kAF_INET) {
            std::memcpy(LAddress.Address, &reinterpret_cast<::sockaddr_in*>(LItem->ifa_addr)->sin_addr, 4);
            if (LItem->ifa_netmask)
                LAddress.PrefixLength = PrefixOfMask(
                    reinterpret_cast<const uint8_t*>(&reinterpret_cast<::sockaddr_in*>(LItem->ifa_netmask)->sin_addr), 4);
        } else {
            std::memcpy(LAddress.Address, &reinterpret_cast<::sockaddr_in6*>(LItem->ifa_addr)->sin6_addr, 16);
            if (LItem->ifa_netmask)
                LAddress.PrefixLength = PrefixOfMask(
                    reinterpret_cast<const uint8_t*>(&reinterpret_cast<::sockaddr_in6*>(LItem->ifa_netmask)->sin6_addr), 16);
        }
        LEntry.Addresses.push_back(LAddress);
    }
    ::freeifaddrs(LList);
    for (auto& LPair : LByName) VList.push_back(std::move(LPair.second));
    // The map ordered the entries by name; sorting by index gives callers the same order as the
    // netlink path.
    std::sort(VList.begin(), VList.end(), [](const TLocalInterface& A, const TLocalInterface& B) { return A.Index < B.Index; });
}

//--- Building the records ---------------------------------------------------------------

// Hands out aligned pieces of the caller's buffer; without a buffer it only
// counts, so the same steps measure and then fill.
class TArena {
public:
    // A null ABuffer makes a counting arena: Take then returns null throughout, and only Used()
    // matters.
    TArena(void* ABuffer, size_t ACapacity) : FBase(static_cast<char*>(ABuffer)), FCapacity(ACapacity) {}

    // Rounds the offset up before handing out the piece: with 5 bytes used and an alignment of 8,
    // (5 + 7) / 8 * 8 = 8. Offsets are aligned relative to the buffer's start, so the caller's
    // buffer must itself be aligned. FUsed grows even when nothing is handed out, which is what
    // makes measuring work.
    void* Take(size_t ASize, size_t AAlign = alignof(std::max_align_t)) {
        FUsed = (FUsed + AAlign - 1) / AAlign * AAlign;
        void* LResult = FBase && FUsed + ASize <= FCapacity ? FBase + FUsed : nullptr;
        // Zeroing here is what leaves the Next pointers null at the end of each list and every
        // field not set explicitly at 0.
        if (LResult) std::memset(LResult, 0, ASize);
        FUsed += ASize;
        return LResult;
    }
    // No constructor runs; the record is just zeroed bytes, so T must be a plain struct for which
    // that is a valid state.
    template <class T>
    T* New() {
        return static_cast<T*>(Take(sizeof(T), alignof(T)));
    }
    // Text needs no alignment and may end at an odd offset; the next Take rounds up again.
    char* Text(const String& AText) {
        auto* LResult = static_cast<char*>(Take(AText.size() + 1, 1));
        if (LResult) std::memcpy(LResult, AText.c_str(), AText.size() + 1);
        return LResult;
    }
    // Widens byte by byte, including the terminating zero. The cast through unsigned char keeps a
    // byte above 127 from being sign-extended.
    WCHAR* WideText(const String& AText) {
        size_t LCount = AText.size();  // interface names are ASCII
        auto* LResult = static_cast<WCHAR*>(Take((LCount + 1) * sizeof(WCHAR), alignof(WCHAR)));
        if (LResult)
            for (size_t I = 0; I <= LCount; ++I) LResult[I] = static_cast<unsigned char>(AText.c_str()[I]);
        return LResult;
    }
    size_t Used() const { return FUsed; }
    bool Writing() const { return FBase != nullptr; }

private:
    char* FBase;
    size_t FCapacity;
    size_t FUsed = 0;
};

// Lays the adapter list out in the arena; returns the first record (null
// when only counting).
IP_ADAPTER_ADDRESSES* BuildAdapterAddresses(TArena& AArena, const std::vector<TLocalInterface>& AList, ULONG AFamily,
                                            ULONG AFlags) {
    IP_ADAPTER_ADDRESSES* LFirst = nullptr;
    IP_ADAPTER_ADDRESSES* LPrevious = nullptr;
    for (const TLocalInterface& LItem : AList) {
        // Every Take, New and text call must happen in both passes, in the same order and with the
        // same sizes. Anything that skips one only while writing, or only while counting, makes
        // the measured size wrong.
        auto* LAdapter = AArena.New<IP_ADAPTER_ADDRESSES>();
        char* LName = AArena.Text(LItem.Name);
        WCHAR* LDnsSuffix = AArena.WideText("");
        WCHAR* LDescription = AArena.WideText(LItem.Name);
        // A skipped friendly name still takes one WCHAR, so FriendlyName points to an empty string
        // and is not null.
        WCHAR* LFriendly = AArena.WideText((AFlags & GAA_FLAG_SKIP_FRIENDLY_NAME) ? String() : LItem.Name);
        IP_ADAPTER_UNICAST_ADDRESS* LPreviousAddress = nullptr;
        bool LHas4 = false, LHas6 = false;
        // The family marks are set before the filters, so the adapter's Flags and Ipv6IfIndex tell
        // which families it has even when its addresses are left out of the result.
        for (const TLocalAddress& LAddress : LItem.Addresses) {
            (LAddress.Family == AF_INET ? LHas4 : LHas6) = true;
            if (AFlags & GAA_FLAG_SKIP_UNICAST) continue;
            if (AFamily != AF_UNSPEC && static_cast<ULONG>(LAddress.Family) != AFamily) continue;
            auto* LUnicast = AArena.New<IP_ADAPTER_UNICAST_ADDRESS>();
            int LLength = LAddress.Family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            auto* LSockaddr = static_cast<sockaddr*>(AArena.Take(static_cast<size_t>(LLength), 8));
            // While counting, LUnicast and LSockaddr are null; the space is already accounted for,
            // so nothing more is needed.
            if (!AArena.Writing()) continue;
            if (LAddress.Family == AF_INET) {
                sockaddr_in LIn;
                std::memset(&LIn, 0, sizeof(LIn));
                LIn.sin_family = AF_INET;
                std::memcpy(&LIn.sin_addr, LAddress.Address, 4);
                std::memcpy(LSockaddr, &LIn, sizeof(LIn));
            } else {
                sockaddr_in6 LIn;
                std::memset(&LIn, 0, sizeof(LIn));
                LIn.sin6_family = AF_INET6;
                std::memcpy(&LIn.sin6_addr, LAddress.Address, 16);
                // Link-local addresses (fe80::/10) are ambiguous without their interface, so they
                // carry its index as scope. The mask keeps the top two bits of the second byte:
                // 0xBF & 0xC0 = 0x80 matches, 0xC0 does not.
                if (LAddress.Address[0] == 0xFE && (LAddress.Address[1] & 0xC0) == 0x80) LIn.sin6_scope_id = LItem.Index;
                std::memcpy(LSockaddr, &LIn, sizeof(LIn));
            }
            LUnicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            LUnicast->Address.lpSockaddr = LSockaddr;
            LUnicast->Address.iSockaddrLength = LLength;
            LUnicast->DadState = LAddress.DadState;
            // The three lifetimes are the same constant for every address; none is taken from the
            // interface list.
            LUnicast->ValidLifetime = 0xFFFFFFFF;
            LUnicast->PreferredLifetime = 0xFFFFFFFF;
            LUnicast->LeaseLifetime = 0xFFFFFFFF;
            LUnicast->OnLinkPrefixLength = LAddress.PrefixLength;
            // Appends at the tail, which keeps the addresses in list order. The last record's Next
            // stays null from Take.
            if (LPreviousAddress)
                LPreviousAddress->Next = LUnicast;
            else
                LAdapter->FirstUnicastAddress = LUnicast;
            LPreviousAddress = LUnicast;
        }
        // LAdapter is null while counting, so the fields and the links between adapters are set
        // only in the writing pass.
        if (!AArena.Writing()) continue;
        LAdapter->Length = sizeof(IP_ADAPTER_ADDRESSES);
        LAdapter->IfIndex = LItem.Index;
        LAdapter->AdapterName = LName;
        LAdapter->DnsSuffix = LDnsSuffix;
        LAdapter->Description = LDescription;
        LAdapter->FriendlyName = LFriendly;
        LAdapter->PhysicalAddressLength = static_cast<ULONG>(std::min<size_t>(LItem.Hardware.size(), MAX_ADAPTER_ADDRESS_LENGTH));
        if (LAdapter->PhysicalAddressLength)
            std::memcpy(LAdapter->PhysicalAddress, LItem.Hardware.data(), LAdapter->PhysicalAddressLength);
        LAdapter->Flags = (LHas4 ? IP_ADAPTER_IPV4_ENABLED : 0) | (LHas6 ? IP_ADAPTER_IPV6_ENABLED : 0);
        LAdapter->Mtu = LItem.Mtu;
        LAdapter->IfType = LItem.IfType;
        LAdapter->OperStatus = LItem.Up ? IfOperStatusUp : IfOperStatusDown;
        LAdapter->Ipv6IfIndex = LHas6 ? LItem.Index : 0;
        if (LPrevious)
            LPrevious->Next = LAdapter;
        else
            LFirst = LAdapter;
        LPrevious = LAdapter;
    }
    return LFirst;
}

void DottedText(const uint8_t* AAddress, char (&VText)[16]) {
    std::snprintf(VText, sizeof(VText), "%u.%u.%u.%u", AAddress[0], AAddress[1], AAddress[2], AAddress[3]);
}

// Returns the mask in network byte order. For 24, ~0 << 8 is 0xFFFFFF00, stored as the bytes 255,
// 255, 255, 0. Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined;
// values above 32 count as 32.
uint32_t MaskOfPrefix(uint8_t APrefix) {
    return APrefix == 0 ? 0 : htonl(static_cast<u_long>(~uint32_t(0) << (32 - std::min<uint8_t>(APrefix, 32))));
}

}  // namespace

//--- The interface list ------------------------------------------------------------------

std::vector<TLocalInterface> LocalInterfaces() {
    TInterfaceProvider LProvider;
    {
        std::lock_guard<std::mutex> LGuard(ProviderLock());
        // Takes a copy so that the call below runs without the lock. The provider may therefore
        // call SetInterfaceProvider itself, and may run on several threads at once.
        LProvider = Provider();
    }
    if (LProvider) return LProvider();
    std::vector<TLocalInterface> LList;
    // The fallback replaces the netlink result as a whole; the two sources are never mixed in one
    // list.
    if (!NetlinkInterfaces(LList)) {
        LList.clear();
        IfAddrsInterfaces(LList);
    }
    return LList;
}

// Every function here that lists interfaces goes through LocalInterfaces, so this changes them
// all. An empty provider goes back to the kernel's list. A call that already took its copy
// finishes with the old one.
void SetInterfaceProvider(TInterfaceProvider AProvider) {
    std::lock_guard<std::mutex> LGuard(ProviderLock());
    Provider() = std::move(AProvider);
}

//--- Functions -----------------------------------------------------------------------------

ULONG GetAdaptersAddresses(ULONG Family, ULONG Flags, void*, IP_ADAPTER_ADDRESSES* AdapterAddresses,
                           ULONG* SizePointer) {
    if (!SizePointer || (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6))
        return ERROR_INVALID_PARAMETER;
    // Read once and used for both passes, so the size measured and the records written describe
    // the same list.
    std::vector<TLocalInterface> LList = LocalInterfaces();
    if (LList.empty()) return ERROR_NO_DATA;
    TArena LCounter(nullptr, 0);
    BuildAdapterAddresses(LCounter, LList, Family, Flags);
    // The needed size goes back through SizePointer for the caller to retry with. The retry reads
    // the interfaces anew, so it can fail the same way if the list has grown in between.
    if (!AdapterAddresses || *SizePointer < LCounter.Used()) {
        *SizePointer = static_cast<ULONG>(LCounter.Used());
        return ERROR_BUFFER_OVERFLOW;
    }
    // The first record taken lies at offset 0, so the caller's own pointer is the head of the list
    // and the builder's return value is not needed.
    TArena LWriter(AdapterAddresses, *SizePointer);
    BuildAdapterAddresses(LWriter, LList, Family, Flags);
    return NO_ERROR;
}

DWORD GetAdaptersInfo(IP_ADAPTER_INFO* AdapterInfo, ULONG* SizePointer) {
    if (!SizePointer) return ERROR_INVALID_PARAMETER;
    std::vector<TLocalInterface> LList = LocalInterfaces();
    // Loopback is left out here, unlike in GetAdaptersAddresses and GetIpAddrTable. A machine with
    // nothing else gets ERROR_NO_DATA.
    std::erase_if(LList, [](const TLocalInterface& A) { return A.IfType == IF_TYPE_SOFTWARE_LOOPBACK; });
    if (LList.empty()) return ERROR_NO_DATA;
    // Runs twice like BuildAdapterAddresses, first to count and then to write, so all space must
    // be taken before the Writing() check.
    auto LBuild = [&](TArena& AArena) {
        IP_ADAPTER_INFO* LPrevious = nullptr;
        DWORD LContext = 0;
        for (const TLocalInterface& LItem : LList) {
            auto* LInfo = AArena.New<IP_ADAPTER_INFO>();
            std::vector<const TLocalAddress*> LAddresses;
            for (const TLocalAddress& LAddress : LItem.Addresses)
                if (LAddress.Family == AF_INET) LAddresses.push_back(&LAddress);
            std::vector<IP_ADDR_STRING*> LExtra;
            // The first IPv4 address lives in the adapter record itself, so only the others need a
            // record: three addresses take two. LExtra[I - 1] below belongs to address I.
            for (size_t I = 1; I < LAddresses.size(); ++I) LExtra.push_back(AArena.New<IP_ADDR_STRING>());
            if (!AArena.Writing()) continue;
            std::snprintf(LInfo->AdapterName, sizeof(LInfo->AdapterName), "%s", LItem.Name.c_str());
            std::snprintf(LInfo->Description, sizeof(LInfo->Description), "%s", LItem.Name.c_str());
            LInfo->ComboIndex = LItem.Index;
            LInfo->Index = LItem.Index;
            LInfo->AddressLength = static_cast<UINT>(std::min<size_t>(LItem.Hardware.size(), MAX_ADAPTER_ADDRESS_LENGTH));
            if (LInfo->AddressLength) std::memcpy(LInfo->Address, LItem.Hardware.data(), LInfo->AddressLength);
            LInfo->Type = LItem.IfType == IF_TYPE_ETHERNET_CSMACD ? MIB_IF_TYPE_ETHERNET : MIB_IF_TYPE_OTHER;
            std::strcpy(LInfo->GatewayList.IpAddress.String, "0.0.0.0");
            std::strcpy(LInfo->GatewayList.IpMask.String, "0.0.0.0");
            IP_ADDR_STRING* LSlot = &LInfo->IpAddressList;
            // With no IPv4 address the embedded slot still needs valid text; it gets zeros, and
            // its Context stays 0.
            if (LAddresses.empty()) {
                std::strcpy(LSlot->IpAddress.String, "0.0.0.0");
                std::strcpy(LSlot->IpMask.String, "0.0.0.0");
            }
            for (size_t I = 0; I < LAddresses.size(); ++I) {
                if (I > 0) {
                    LSlot->Next = LExtra[I - 1];
                    LSlot = LSlot->Next;
                }
                DottedText(LAddresses[I]->Address, LSlot->IpAddress.String);
                uint32_t LMask = MaskOfPrefix(LAddresses[I]->PrefixLength);
                // The mask is already in network order, so its bytes in memory are the four
                // numbers in reading order.
                DottedText(reinterpret_cast<const uint8_t*>(&LMask), LSlot->IpMask.String);
                // Numbers the addresses from 1 across all adapters in the list. The count starts
                // over with each call, so the values identify an address only within one result.
                LSlot->Context = ++LContext;
            }
            if (LPrevious) LPrevious->Next = LInfo;
            LPrevious = LInfo;
        }
    };
    TArena LCounter(nullptr, 0);
    LBuild(LCounter);
    if (!AdapterInfo || *SizePointer < LCounter.Used()) {
        *SizePointer = static_cast<ULONG>(LCounter.Used());
        return ERROR_BUFFER_OVERFLOW;
    }
    TArena LWriter(AdapterInfo, *SizePointer);
    LBuild(LWriter);
    return NO_ERROR;
}

DWORD GetIpAddrTable(MIB_IPADDRTABLE* pIpAddrTable, ULONG* pdwSize, BOOL bOrder) {
    if (!pdwSize) return ERROR_INVALID_PARAMETER;
    std::vector<MIB_IPADDRROW> LRows;
    for (const TLocalInterface& LItem : LocalInterfaces()) {
        for (const TLocalAddress& LAddress : LItem.Addresses) {
            // The table has no room for IPv6, so interfaces with only such addresses add no row.
            if (LAddress.Family != AF_INET) continue;
            MIB_IPADDRROW LRow;
            std::memset(&LRow, 0, sizeof(LRow));
            std::memcpy(&LRow.dwAddr, LAddress.Address, 4);
            LRow.dwIndex = LItem.Index;
            LRow.dwMask = MaskOfPrefix(LAddress.PrefixLength);
            LRow.dwBCastAddr = 1;
            LRow.dwReasmSize = 65535;
            LRow.wType = MIB_IPADDR_PRIMARY;
            LRows.push_back(LRow);
        }
    }
    if (bOrder)
        std::sort(LRows.begin(), LRows.end(),
                  [](const MIB_IPADDRROW& A, const MIB_IPADDRROW& B) { return ntohl(A.dwAddr) < ntohl(B.dwAddr); });
    // Space for at least one row is asked for even when there are none, so an empty table still
    // needs a buffer of that size and then succeeds with dwNumEntries 0.
    size_t LNeeded = offsetof(MIB_IPADDRTABLE, table) + std::max<size_t>(LRows.size(), 1) * sizeof(MIB_IPADDRROW);
    if (!pIpAddrTable || *pdwSize < LNeeded) {
        *pdwSize = static_cast<ULONG>(LNeeded);
        return ERROR_INSUFFICIENT_BUFFER;
    }
    pIpAddrTable->dwNumEntries = static_cast<DWORD>(LRows.size());
    if (!LRows.empty()) std::memcpy(pIpAddrTable->table, LRows.data(), LRows.size() * sizeof(MIB_IPADDRROW));
    return NO_ERROR;
}

DWORD GetUniDirectionalAdapterInfo(IP_UNIDIRECTIONAL_ADAPTER_ADDRESS* pIPIfInfo, ULONG* dwOutBufLen) {
    if (!dwOutBufLen) return ERROR_INVALID_PARAMETER;
    if (!pIPIfInfo || *dwOutBufLen < sizeof(IP_UNIDIRECTIONAL_ADAPTER_ADDRESS)) {
        *dwOutBufLen = sizeof(IP_UNIDIRECTIONAL_ADAPTER_ADDRESS);
        return ERROR_MORE_DATA;
    }
    // No interfaces are looked up: a large enough buffer always gets a zeroed record, which lists
    // no adapters.
    std::memset(pIPIfInfo, 0, sizeof(*pIPIfInfo));
    return NO_ERROR;
}

DWORD ConvertLengthToIpv4Mask(ULONG MaskLength, ULONG* Mask) {
    if (!Mask) return ERROR_INVALID_PARAMETER;
    // Must come before the cast to uint8_t below, which would turn 256 into 0 and yield an empty
    // mask with success. The output is written on this failure too.
    if (MaskLength > 32) {
        *Mask = INADDR_NONE;
        return ERROR_INVALID_PARAMETER;
    }
    *Mask = MaskOfPrefix(static_cast<uint8_t>(MaskLength));
    return NO_ERROR;
}

//--- Module ----------------------------------------------------------------------------------

namespace {

// Resolves functions by name for callers that load the module at run time. A function added to
// this file can be found that way only once it has an entry in the table.
FARPROC LookupIpHlpApi(const char* AProcName) {
    static const TExportEntry kExports[] = {
        {"GetAdaptersAddresses", ExportOf(&GetAdaptersAddresses)},
        {"GetAdaptersInfo", ExportOf(&GetAdaptersInfo)},
        {"GetIpAddrTable", ExportOf(&GetIpAddrTable)},
        {"GetUniDirectionalAdapterInfo", ExportOf(&GetUniDirectionalAdapterInfo)},
        {"ConvertLengthToIpv4Mask", ExportOf(&ConvertLengthToIpv4Mask)},
    };
    return FindExport(kExports, sizeof(kExports) / sizeof(kExports[0]), AProcName);
}

// The global object's constructor registers the module during static initialization, so no
// start-up code has to call it.
struct TRegisterIpHlpApi {
    TRegisterIpHlpApi() { RegisterStandInModule("iphlpapi.dll", &LookupIpHlpApi); }
} GRegisterIpHlpApi;

}  // namespace

}  // namespace qzv::win
