// The BSD-model parts of the socket stack.
#include "foundation/sockets/qzvIdStackBSDBase.h"

#include <cstring>

namespace qzv {

//--- Helpers --------------------------------------------------------------------

namespace {

// The level has to match the socket's IP version because an option number means something only
// together with its level; an unsupported version raises before the socket is touched.
int32_t MulticastLevel(TIdIPVersion AIPVersion) {
    switch (AIPVersion) {
        case Id_IPv4: return win::IPPROTO_IP;
        case Id_IPv6: return win::IPPROTO_IPV6;
        default: throw EIdIPVersionUnsupported();
    }
}

// An IPv4 part 0..255; anything else raises the conversion error.
uint8_t AddressPart(const String& APiece) {
    // The range check comes before the cast, since 256 would otherwise be cut to 0 and silently
    // name a different address.
    int32_t LValue = TrimmedStrToInt(APiece);
    if (LValue < 0 || LValue > 255) throw EConvertError("'" + Trim(APiece) + "' is not a valid integer value");
    return static_cast<uint8_t>(LValue);
}

}  // namespace

int32_t IPVersionToFamily(TIdIPVersion AIPVersion) {
    switch (AIPVersion) {
        case Id_IPv4: return win::AF_INET;
        case Id_IPv6: return win::AF_INET6;
        default: throw EIdIPVersionUnsupported();
    }
}

//--- Public ----------------------------------------------------------------------

TIdStackBSDBase::TIdStackBSDBase() = default;

// A negative value turns lingering off, while zero or more turns it on with that many seconds. So
// -1 gives {0, 0} and 5 gives {1, 5}; 0 gives {1, 0}, which makes Winsock drop the connection at
// close instead of finishing it. The field holds 16 bits, so 65536 would arrive as 0.
void TIdStackBSDBase::SetLingerState(TIdStackSocketHandle ASocket, int32_t AValue) {
    // The value lives with the socket itself, so it decides only how that
    // socket is closed.
    win::linger LLinger = {static_cast<win::u_short>(AValue < 0 ? 0 : 1),
                           static_cast<win::u_short>(AValue < 0 ? 0 : (AValue & 0xFFFF))};
    SetSocketOption(ASocket, win::SOL_SOCKET, win::SO_LINGER, &LLinger, sizeof(LLinger));
}

TIdStackSocketHandle TIdStackBSDBase::NewSocketHandle(int32_t ASocketType, int32_t AProtocol,
                                                      TIdIPVersion AIPVersion, bool ANonBlocking) {
    // WSSocket reports failure as a value, which is turned into an exception here.
    // CheckIPVersionSupport calls WSSocket directly because there a failure is simply the answer.
    TIdStackSocketHandle LSocket = WSSocket(IPVersionToFamily(AIPVersion), ASocketType, AProtocol, ANonBlocking);
    if (LSocket == Id_INVALID_SOCKET) RaiseLastSocketError();
    return LSocket;
}

void TIdStackBSDBase::GetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName,
                                      int32_t& AOptVal) {
    // The pointer overload takes the length by reference: it goes in as the room available, 4
    // bytes, and the size written back is dropped.
    int32_t LLength = sizeof(AOptVal);
    GetSocketOption(ASocket, ALevel, AOptName, &AOptVal, LLength);
}

void TIdStackBSDBase::SetSocketOption(TIdStackSocketHandle ASocket, int32_t ALevel, int32_t AOptName,
                                      int32_t AOptVal) {
    SetSocketOption(ASocket, ALevel, AOptName, &AOptVal, sizeof(AOptVal));
}

int32_t TIdStackBSDBase::Receive(TIdStackSocketHandle ASocket, TIdBytes& VBuffer) {
    // An empty vector may return a null data pointer, so this byte gives the call a valid address.
    // The length stays 0 and nothing is stored in it.
    uint8_t LScratch = 0;
    // The buffer is not resized. Its size on entry limits the read, and the result says how many
    // leading bytes are new.
    return CheckForSocketError(ReceiveRaw(ASocket, VBuffer.empty() ? &LScratch : VBuffer.data(),
                                          static_cast<int32_t>(VBuffer.size()), 0));
}

int32_t TIdStackBSDBase::Send(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize) {
    int32_t LCount = BytesRangeLength(ABuffer, ASize, AOffset);
    if (LCount > 0) return SendRaw(ASocket, ABuffer.data() + AOffset, LCount, 0);
    // An empty range still makes the call, so a connected datagram socket can send an empty
    // message and socket errors still show.
    uint8_t LScratch = 0;
    return SendRaw(ASocket, &LScratch, 0, 0);
}

int32_t TIdStackBSDBase::ReceiveFrom(TIdStackSocketHandle ASocket, TIdBytes& VBuffer, String& VIP, uint16_t& VPort,
                                     TIdIPVersion& VIPVersion) {
    uint8_t LScratch = 0;
    return CheckForSocketError(RecvFrom(ASocket, VBuffer.empty() ? &LScratch : VBuffer.data(),
                                        static_cast<int32_t>(VBuffer.size()), 0, VIP, VPort, VIPVersion));
}

int32_t TIdStackBSDBase::SendTo(TIdStackSocketHandle ASocket, const TIdBytes& ABuffer, int32_t AOffset, int32_t ASize,
                                const String& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
    int32_t LCount = BytesRangeLength(ABuffer, ASize, AOffset);
    uint8_t LScratch = 0;
    // WSSendTo returns nothing and the Windows stack raises unless the whole datagram went out,
    // which is why the requested count can be returned as the sent count.
    WSSendTo(ASocket, LCount > 0 ? ABuffer.data() + AOffset : &LScratch, LCount > 0 ? LCount : 0, 0, AIP, APort,
             AIPVersion);
    return LCount;
}

void TIdStackBSDBase::SetMulticastTTL(TIdStackSocketHandle AHandle, uint8_t AValue, TIdIPVersion AIPVersion) {
    // Windows gives the matching IPv6 option the same number, so changing the level is enough; the
    // loopback and membership options rely on this too.
    SetSocketOption(AHandle, MulticastLevel(AIPVersion), win::IP_MULTICAST_TTL, AValue);
}

void TIdStackBSDBase::SetLoopBack(TIdStackSocketHandle AHandle, bool AValue, TIdIPVersion AIPVersion) {
    SetSocketOption(AHandle, MulticastLevel(AIPVersion), win::IP_MULTICAST_LOOP, AValue ? 1 : 0);
}

namespace {

// Joining and leaving share this code and differ only in AOption. A group address that is not
// multicast for its version ends the call quietly, with no option set and no exception.
void Membership(TIdStackBSDBase& AStack, TIdStackSocketHandle AHandle, const String& AGroupIP, const String& ALocalIP,
                TIdIPVersion AIPVersion, int32_t AOption) {
    int32_t LLevel = MulticastLevel(AIPVersion);
    if (AIPVersion == Id_IPv4) {
        if (!AStack.IsValidIPv4MulticastGroup(AGroupIP)) return;
        win::ip_mreq LRequest;
        std::memset(&LRequest, 0, sizeof(LRequest));
        AStack.TranslateStringToTInAddr(AGroupIP, &LRequest.imr_multiaddr, Id_IPv4);
        AStack.TranslateStringToTInAddr(ALocalIP, &LRequest.imr_interface, Id_IPv4);
        AStack.SetSocketOption(AHandle, LLevel, AOption, &LRequest, sizeof(LRequest));
    } else {
        if (!AStack.IsValidIPv6MulticastGroup(AGroupIP)) return;
        win::ipv6_mreq LRequest;
        std::memset(&LRequest, 0, sizeof(LRequest));
        AStack.TranslateStringToTInAddr(AGroupIP, &LRequest.ipv6mr_multiaddr, Id_IPv6);
        // ALocalIP plays no part for IPv6. The interface index stays 0 from the memset, which
        // selects the default interface.
        AStack.SetSocketOption(AHandle, LLevel, AOption, &LRequest, sizeof(LRequest));
    }
}

}  // namespace

void TIdStackBSDBase::DropMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                              const String& ALocalIP, TIdIPVersion AIPVersion) {
    Membership(*this, AHandle, AGroupIP, ALocalIP, AIPVersion, win::IP_DROP_MEMBERSHIP);
}

void TIdStackBSDBase::AddMulticastMembership(TIdStackSocketHandle AHandle, const String& AGroupIP,
                                             const String& ALocalIP, TIdIPVersion AIPVersion) {
    Membership(*this, AHandle, AGroupIP, ALocalIP, AIPVersion, win::IP_ADD_MEMBERSHIP);
}

TOwned<TStrings> TIdStackBSDBase::WSGetServByPort(uint16_t APortNumber) {
    // The list is owned from the start, so it is freed if the lookup raises for an unknown port.
    TOwned<TStrings> LList(new TStringList);
    AddServByPortToList(APortNumber, *LList);
    return LList;
}

String TIdStackBSDBase::TranslateTInAddrToString(const void* AInAddr, TIdIPVersion AIPVersion) {
    switch (AIPVersion) {
        case Id_IPv4: {
            const auto* B = static_cast<const uint8_t*>(AInAddr);
            return IntToStr(B[0]) + "." + IntToStr(B[1]) + "." + IntToStr(B[2]) + "." + IntToStr(B[3]);
        }
        case Id_IPv6: {
            String LResult;
            for (int I = 0; I < 8; ++I) {
                uint16_t LGroup;
                // The group is copied out because the address bytes need not be aligned for a
                // 16-bit read.
                std::memcpy(&LGroup, static_cast<const uint8_t*>(AInAddr) + I * 2, 2);
                if (I > 0) LResult += ":";
                // One digit is the minimum width, so leading zeros vanish: bytes 0D B8 give DB8,
                // and the loopback address reads 0:0:0:0:0:0:0:1.
                LResult += IntToHex(NetworkToHost(LGroup), 1);
            }
            return LResult;
        }
        default: throw EIdIPVersionUnsupported();
    }
}

void TIdStackBSDBase::TranslateStringToTInAddr(const String& AIP, void* VInAddr, TIdIPVersion AIPVersion) {
    switch (AIPVersion) {
        case Id_IPv4: {
            String LRest = AIP;
            auto* B = static_cast<uint8_t*>(VInAddr);
            for (int I = 0; I < 3; ++I) B[I] = AddressPart(SplitOffText(LRest, "."));
            // The fourth part is the rest, so text after it is refused too.
            B[3] = AddressPart(LRest);
            return;
        }
        case Id_IPv6: {
            TIdIPv6Address LAddress;
            TextToIPv6Address(AIP, LAddress);
            // The parsed groups are in host order and must be swapped before the raw copy, so that
            // group 2001 is stored as bytes 20 01.
            LAddress = HostToNetwork(LAddress);
            std::memcpy(VInAddr, LAddress.data(), 16);
            return;
        }
        default: throw EIdIPVersionUnsupported();
    }
}

}  // namespace qzv
