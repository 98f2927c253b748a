// Host routes of the Windows Sockets stand-in: a test maps a name and a port
// to a loopback server. The name resolves to an address of its own in
// 127.83.0.0/16, and connect sends that address and port to the route's
// destination; everything above the socket layer (Host line, server name,
// certificate checks, signatures) keeps the name.
#include "platform/win/WinSockInternal.h"
//
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/rtl/SysUtils.h"

namespace qzv::win {

namespace {

// 127.83.0.0/16 in host order: one address per routed name.
constexpr uint32_t kRouteNet = 0x7F530000u;
constexpr uint32_t kRouteMask = 0xFFFF0000u;

struct TRoute {
    uint16_t Port;  // host order
    ::sockaddr_storage Target;
    ::socklen_t TargetLength;
};

struct TRoutedName {
    String Name;  // lower case, no trailing dot
    std::vector<TRoute> Routes;
};

struct TRouteTable {
    std::mutex Lock;
    std::vector<TRoutedName> Names;  // the address of Names[i] is kRouteNet + i + 1
    bool Strict = false;
};

TRouteTable& Table() {
    static TRouteTable LTable;
    return LTable;
}

String NormalName(const String& AName) {
    String LName = LowerCase(AName);
    if (!LName.empty() && LName.back() == '.') LName.pop_back();
    return LName;
}

// The index of a routed name, -1 when it has none. Under the lock.
int IndexOf(const TRouteTable& ATable, const String& AName) {
    for (size_t I = 0; I < ATable.Names.size(); ++I)
        if (ATable.Names[I].Name == AName) return static_cast<int>(I);
    return -1;
}

// Routed names answer with an IPv4 address, so the socket connect gets is an
// IPv4 one: the destination must be too.
bool ParseTarget(const String& AIP, uint16_t APort, ::sockaddr_storage& VAddress, ::socklen_t& VLength) {
    std::memset(&VAddress, 0, sizeof(VAddress));
    auto* LIn = reinterpret_cast<::sockaddr_in*>(&VAddress);
    if (::inet_pton(lx::kAF_INET, AIP.c_str(), &LIn->sin_addr) != 1) return false;
    LIn->sin_family = lx::kAF_INET;
    LIn->sin_port = htons(APort);
    VLength = sizeof(::sockaddr_in);
    return true;
}

bool IsAddressLiteral(const String& AName) {
    uint8_t LBuffer[16];
    return ::inet_pton(lx::kAF_INET, AName.c_str(), LBuffer) == 1 ||
           ::inet_pton(lx::kAF_INET6, AName.c_str(), LBuffer) == 1;
}

}  // namespace

//--- Setting routes ---------------------------------------------------------------------

bool SetHostRoute(const String& AHost, uint16_t APort, const String& ATargetIP, uint16_t ATargetPort) {
    TRoute LRoute;
    LRoute.Port = APort;
    const String LName = NormalName(AHost);
    if (LName.empty() || APort == 0 || ATargetPort == 0 ||
        !ParseTarget(ATargetIP, ATargetPort, LRoute.Target, LRoute.TargetLength))
        return false;
    TRouteTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    int LIndex = IndexOf(T, LName);
    if (LIndex < 0) {
        if (T.Names.size() >= 0xFFFE) return false;
        T.Names.push_back({LName, {}});
        LIndex = static_cast<int>(T.Names.size()) - 1;
    }
    std::vector<TRoute>& LRoutes = T.Names[static_cast<size_t>(LIndex)].Routes;
    for (TRoute& R : LRoutes)
        if (R.Port == APort) {
            R = LRoute;
            return true;
        }
    LRoutes.push_back(LRoute);
    return true;
}

void ClearHostRoutes() {
    TRouteTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    T.Names.clear();
    T.Strict = false;
}

void SetHostRoutesStrict(bool AStrict) {
    TRouteTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    T.Strict = AStrict;
}

//--- Used by the lookups and by connect ---------------------------------------------------

namespace detail {

TRouteLookup LookUpHostRoute(const String& AName, uint32_t& VAddress) {
    TRouteTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    const int LIndex = IndexOf(T, NormalName(AName));
    if (LIndex >= 0) {
        VAddress = kRouteNet + static_cast<uint32_t>(LIndex) + 1;
        return rlRouted;
    }
    if (T.Strict && !IsAddressLiteral(AName)) return rlRefused;
    return rlNotRouted;
}

int RouteDestination(::sockaddr_storage& VAddress, ::socklen_t& VLength) {
    if (VAddress.ss_family != lx::kAF_INET) return 0;
    auto* LIn = reinterpret_cast<::sockaddr_in*>(&VAddress);
    const uint32_t LAddress = ntohl(LIn->sin_addr.s_addr);
    if ((LAddress & kRouteMask) != kRouteNet) return 0;
    const uint32_t LIndex = (LAddress & ~kRouteMask) - 1;
    const uint16_t LPort = ntohs(LIn->sin_port);
    TRouteTable& T = Table();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    if (LIndex < T.Names.size())
        for (const TRoute& R : T.Names[LIndex].Routes)
            if (R.Port == LPort) {
                VAddress = R.Target;
                VLength = R.TargetLength;
                return 0;
            }
    // A routed name on a port without a route: nothing is there.
    return WSAECONNREFUSED;
}

}  // namespace detail

}  // namespace qzv::win
