/*
 * Speaks the client side of SOCKS 4, 4A and 5 over an I/O handler, for outgoing tunnels, for
 * accepting one incoming connection and for relayed UDP. FVersion selects the protocol in each
 * operation; with SOCKS 5 a method negotiation comes first, then the request, then the reply. Bind
 * reads the server's first reply, which gives the listening address, and Listen reads the second,
 * which names the peer, so Listen has to follow Bind on the same handler. UDP needs a separate TCP
 * connection, held in FUDPSocksAssociation from OpenUDP to CloseUDP, while the datagrams
 * themselves travel over the caller's socket handle.
 */
#include "foundation/tcp/qzvIdSocks.h"

#include <algorithm>

#include "foundation/sockets/qzvIdIPAddress.h"
#include "foundation/tcp/qzvIdTCPClient.h"

namespace qzv {

namespace {

constexpr uint8_t KSocks4Version = 4;
constexpr uint8_t KSocks5Version = 5;
constexpr uint8_t KCmdConnect = 1;
constexpr uint8_t KCmdBind = 2;
constexpr uint8_t KCmdUDPAssociate = 3;
constexpr uint8_t KAuthNone = 0;
constexpr uint8_t KAuthUserPass = 2;
constexpr uint8_t KAuthNoAcceptable = 0xFF;
constexpr uint8_t KAtypIPv4 = 1;
constexpr uint8_t KAtypDomain = 3;
constexpr uint8_t KAtypIPv6 = 4;
// Names and credentials are preceded by a single length byte, which can count no further.
constexpr size_t KMaxSocks5Field = 255;

//--- Tables -----------------------------------------------------------------------

// SOCKS4 reply status (byte 1).
[[noreturn]] void RaiseSocks4Status(uint8_t AStatus) {
    // Callers get here after finding that the status is not 90, the code for a granted request, so
    // there is no success case.
    switch (AStatus) {
        case 91:
            throw EIdSocksRequestFailed();
        case 92:
            throw EIdSocksRequestServerFailed();
        case 93:
            throw EIdSocksRequestIdentFailed();
        default:
            throw EIdSocksUnknownError();
    }
}

// SOCKS5 reply field REP (RFC 1928 section 6).
void CheckSocks5Status(uint8_t AStatus) {
    // Returns for 0 alone. Callers check this before they interpret the address, so that a refusal
    // is reported with its own cause.
    switch (AStatus) {
        case 0:
            return;
        case 1:
            throw EIdSocksServerGeneralError();
        case 2:
            throw EIdSocksServerPermissionError();
        case 3:
            throw EIdSocksServerNetUnreachableError();
        case 4:
            throw EIdSocksServerHostUnreachableError();
        case 5:
            throw EIdSocksServerConnectionRefusedError();
        case 6:
            throw EIdSocksServerTTLExpiredError();
        case 7:
            throw EIdSocksServerCommandError();
        case 8:
            throw EIdSocksServerAddressError();
        default:
            throw EIdSocksUnknownError();
    }
}

//--- Helpers ------------------------------------------------------------------------

void AppendPort(TIdBytes& VBytes, uint16_t APort) {
    // Network order, high byte first: port 1080 goes out as 4, 56.
    VBytes.push_back(uint8_t(APort >> 8));
    VBytes.push_back(uint8_t(APort & 0xFF));
}

uint16_t PortAt(const TIdBytes& ABytes, size_t AIndex) {
    // The reverse of AppendPort: 4, 56 gives 4 * 256 + 56 = 1080. The caller must have made sure
    // that AIndex + 1 is inside the array. The groups of IPv6 addresses are read with it too.
    return static_cast<uint16_t>((ABytes[AIndex] << 8) | ABytes[AIndex + 1]);
}

// ATYP and address of a SOCKS5 request, then the port. Literal addresses go
// as such; names are not resolved here.
void AppendSocks5Address(TIdBytes& VBytes, const String& AHost, uint16_t APort) {
    // A null result means that AHost is not a literal address, and it is then sent as a name for
    // the proxy to resolve.
    TOwned<TIdIPAddress> LAddress = TIdIPAddress::MakeAddressObject(AHost);
    if (LAddress) {
        VBytes.push_back(LAddress->AddrType() == Id_IPv4 ? KAtypIPv4 : KAtypIPv6);
        TIdBytes LRaw = LAddress->HToNBytes();
        VBytes.insert(VBytes.end(), LRaw.begin(), LRaw.end());
    } else {
        TIdBytes LName = IdTextEncodingOfType(encDefault)->GetBytes(AHost);
        // A cut name would ask the proxy for another host.
        if (LName.size() > KMaxSocks5Field) throw EIdSocksHostNameTooLong();
        VBytes.push_back(KAtypDomain);
        VBytes.push_back(static_cast<uint8_t>(LName.size()));
        VBytes.insert(VBytes.end(), LName.begin(), LName.end());
    }
    AppendPort(VBytes, APort);
}

// The credential field of RFC 1929: UTF-8, at most 255 bytes.
TIdBytes CredentialBytes(const String& AText) {
    TIdBytes LBytes = IdTextEncodingUTF8()->GetBytes(AText);
    // Counted in bytes after encoding, not in characters, because the length byte sent in front
    // counts bytes.
    if (LBytes.size() > KMaxSocks5Field) LBytes.resize(KMaxSocks5Field);
    return LBytes;
}

// Reads N bytes; a failure becomes "Socks server did not respond." with the
// failure inside.
TIdBytes ReadOrNoResponse(TIdIOHandler* AIOHandler, int32_t ACount) {
    TIdBytes LBytes;
    try {
        AIOHandler->ReadBytes(LBytes, ACount, false);
    } catch (const Exception&) {
        RaiseChainedException(EIdSocksServerRespondError());
    }
    return LBytes;
}

// The address and port that follow ATYP in a SOCKS5 reply; a domain name is
// resolved with AIPVersion.
void ReadSocks5Address(TIdIOHandler* AIOHandler, uint8_t AAddressType, TIdIPVersion AIPVersion, String& VIP,
                       uint16_t& VPort, TIdIPVersion& VVersion) {
    TIdBytes LBytes;
    switch (AAddressType) {
        case KAtypIPv4:
            // Four address bytes and two port bytes, so the port starts at index 4.
            AIOHandler->ReadBytes(LBytes, 6, false);
            VIP = IdBytesToIPv4Text(LBytes, 0);
            VVersion = Id_IPv4;
            VPort = PortAt(LBytes, 4);
            break;
        case KAtypIPv6: {
            // Sixteen address bytes, taken as eight groups of two, and the port at index 16.
            AIOHandler->ReadBytes(LBytes, 18, false);
            TIdIPv6Address LAddress;
            for (size_t I = 0; I < 8; ++I) LAddress[I] = PortAt(LBytes, I * 2);
            VIP = IPv6AddressToText(LAddress);
            VVersion = Id_IPv6;
            VPort = PortAt(LBytes, 16);
            break;
        }
        case KAtypDomain: {
            // The length byte covers the name only, hence the 2 more for the port: a name of 11
            // bytes reads 13, with the port at index 11.
            int32_t LLength = AIOHandler->ReadByte();
            AIOHandler->ReadBytes(LBytes, LLength + 2, false);
            String LName = IdTextEncodingOfType(encDefault)->GetString(LBytes, 0, LLength);
            // Callers pass the result on as an IP to the socket binding, so a name has to be
            // resolved here, on the client's side.
            VIP = GStack()->ResolveHost(LName, AIPVersion);
            VVersion = AIPVersion;
            VPort = PortAt(LBytes, size_t(LLength));
            break;
        }
        default:
            throw EIdSocksServerAddressError();
    }
}

// Writes ABytes under write buffering (one piece), opened here unless it
// was already.
void WriteBuffered(TIdIOHandler* AIOHandler, const TIdBytes& ABytes) {
    // Buffering that was already active belongs to the caller: it is neither closed nor cancelled
    // here, and its owner decides when the bytes leave.
    const bool LOpenedHere = !AIOHandler->WriteBufferingActive();
    if (LOpenedHere) AIOHandler->WriteBufferOpen();
    try {
        AIOHandler->Write(ABytes);
    } catch (...) {
        if (LOpenedHere) AIOHandler->WriteBufferCancel();
        throw;
    }
    if (LOpenedHere) AIOHandler->WriteBufferClose();
}

TIdIOHandlerSocket* SocketHandler(TIdIOHandler* AIOHandler) {
    auto* LSocket = dynamic_cast<TIdIOHandlerSocket*>(AIOHandler);
    QZV_ASSERT(LSocket);
    return LSocket;
}

}  // namespace

//--- Construction -----------------------------------------------------------------------

TIdSocksInfo::TIdSocksInfo(TComponent* AOwner)
    : TIdCustomTransparentProxy(AOwner), FUDPSocksAssociation(new TIdIOHandlerStack(nullptr)) {
    FPort = IdPORT_SOCKS;
}

TIdSocksInfo::~TIdSocksInfo() = default;

void TIdSocksInfo::Assign(const TPersistent& ASource) {
    // A source that is some other kind of proxy still supplies host, port and credentials through
    // the base class; version and authentication then keep their values.
    if (auto* LSource = dynamic_cast<const TIdSocksInfo*>(&ASource)) {
        FAuthentication = LSource->FAuthentication;
        FVersion = LSource->FVersion;
    }
    TIdCustomTransparentProxy::Assign(ASource);
}

//--- SOCKS 4 and 4A -----------------------------------------------------------------------

void TIdSocksInfo::MakeSocks4Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                                     uint8_t ARequest) {
    const IIdTextEncodingPtr LEncoding = EncodingOrDefault(AIOHandler->DefStringEncoding(), nullptr);
    TIdBytes LRequest{KSocks4Version, ARequest};
    // SOCKS 4 puts the port before the address, the opposite of SOCKS 5. Its replies have the same
    // order, which is why Bind and Listen take the port at 0 and the IP at 2.
    AppendPort(LRequest, APort);
    if (FVersion == svSocks4A) {
        // 0.0.0.1: the name follows and the server resolves it.
        for (uint8_t LByte : {0, 0, 0, 1}) LRequest.push_back(LByte);
    } else {
        // Plain SOCKS 4 can carry nothing but an IPv4 address, so the name is resolved locally. A
        // failure raises before any byte has been written.
        TOwned<TIdIPAddress> LAddress =
            TIdIPAddress::MakeAddressObject(GStack()->ResolveHost(AHost, Id_IPv4), Id_IPv4);
        if (!LAddress) throw EIdSocksRequestFailed();
        TIdBytes LRaw = LAddress->HToNBytes();
        LRequest.insert(LRequest.end(), LRaw.begin(), LRaw.end());
    }
    TIdBytes LUser = LEncoding->GetBytes(FUsername);
    LRequest.insert(LRequest.end(), LUser.begin(), LUser.end());
    // The zero ends the user name and is needed even when the name is empty, since the server
    // finds the end of the field by it.
    LRequest.push_back(0);
    // Connecting to host "a.b" on port 80 without a user gives 4, 1, 0, 80, 0, 0, 0, 1, 0, then
    // the three letters and a closing 0: 13 bytes.
    if (FVersion == svSocks4A) {
        TIdBytes LName = LEncoding->GetBytes(AHost);
        LRequest.insert(LRequest.end(), LName.begin(), LName.end());
        LRequest.push_back(0);
    }
    WriteBuffered(AIOHandler, LRequest);
}

//--- SOCKS 5 -----------------------------------------------------------------------------

// GCC 12 at -O3 sees a copy past the end in libstdc++'s vector insert, a
// false positive of its own: the vector has grown to hold it.
QZV_GCC_WARNING_OFF("-Warray-bounds")
QZV_GCC_WARNING_OFF("-Wstringop-overread")
void TIdSocksInfo::Socks5Negotiate(TIdIOHandler* AIOHandler) {
    // Exactly one method is offered, the one that FAuthentication asks for, so there is no
    // fallback from a password to none or the reverse.
    const uint8_t LMethod = FAuthentication == saUsernamePassword ? KAuthUserPass : KAuthNone;
    AIOHandler->WriteDirect(TIdBytes{KSocks5Version, 1, LMethod});
    TIdBytes LAnswer = ReadOrNoResponse(AIOHandler, 2);
    // Any answer other than the offered method ends the handshake, because the next bytes sent
    // depend on both sides having agreed on it.
    if (LAnswer[1] == KAuthNoAcceptable || LAnswer[1] != LMethod) throw EIdSocksAuthMethodError();
    if (LMethod != KAuthUserPass) return;
    TIdBytes LUser = CredentialBytes(FUsername);
    TIdBytes LPassword = CredentialBytes(FPassword);
    // The leading 1 is the version of the password exchange, not of SOCKS. User "ab" with password
    // "xyz" gives 1, 2, a, b, 3, x, y, z.
    TIdBytes LRequest{1, static_cast<uint8_t>(LUser.size())};
    LRequest.insert(LRequest.end(), LUser.begin(), LUser.end());
    LRequest.push_back(static_cast<uint8_t>(LPassword.size()));
    LRequest.insert(LRequest.end(), LPassword.begin(), LPassword.end());
    AIOHandler->WriteDirect(LRequest);
    LAnswer = ReadOrNoResponse(AIOHandler, 2);
    if (LAnswer[1] != 0) throw EIdSocksAuthError(RSSocksAuthError);
}
QZV_GCC_WARNING_ON
QZV_GCC_WARNING_ON

void TIdSocksInfo::Socks5Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, uint8_t ARequest) {
    // The third byte is reserved and stays 0.
    TIdBytes LRequest{KSocks5Version, ARequest, 0};
    AppendSocks5Address(LRequest, AHost, APort);
    AIOHandler->WriteDirect(LRequest);
}

//--- Tunnels -------------------------------------------------------------------------------

void TIdSocksInfo::OpenTunnel(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion) {
    // The IP version parameter is not used: in SOCKS 5 the address type follows from the form of
    // AHost, and SOCKS 4 knows IPv4 only.
    switch (FVersion) {
        case svSocks4:
        case svSocks4A: {
            MakeSocks4Request(AIOHandler, AHost, APort, KCmdConnect);
            TIdBytes LReply;
            // The reply has a fixed size of 8 bytes. The port and address in it are of no use for
            // a connect, but left unread they would appear as the target's first data.
            AIOHandler->ReadBytes(LReply, 8, false);
            if (LReply[1] != 90) RaiseSocks4Status(LReply[1]);
            break;
        }
        case svSocks5: {
            Socks5Negotiate(AIOHandler);
            Socks5Request(AIOHandler, AHost, APort, KCmdConnect);
            // Five bytes are version, status, reserved, address type and the first byte of the
            // address. For a domain name that last byte is its length, so the size of the rest can
            // be worked out.
            TIdBytes LReply = ReadOrNoResponse(AIOHandler, 5);
            CheckSocks5Status(LReply[1]);
            // Read the reply to its end, so that the target's data come next.
            int32_t LRest;
            switch (LReply[3]) {
                case KAtypIPv4:
                    // One of the 4 address bytes has been read already, which leaves 3 and the
                    // port: 5 more, 10 in all.
                    LRest = 4 - 1 + 2;
                    break;
                case KAtypIPv6:
                    LRest = 16 - 1 + 2;
                    break;
                case KAtypDomain:
                    // Here the fifth byte was the length and not part of the name: for 11 bytes of
                    // name, 13 remain.
                    LRest = LReply[4] + 2;
                    break;
                default:
                    throw EIdSocksServerAddressError();
            }
            TIdBytes LDiscard;
            AIOHandler->ReadBytes(LDiscard, LRest, false);
            break;
        }
        default:
            break;
    }
}

void TIdSocksInfo::Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion) {
    // A disabled proxy leaves the handler as it is, with no connection and no binding made.
    if (!Enabled()) return;
    TIdIOHandlerSocket* LSocket = SocketHandler(AIOHandler);
    // The handler connects straight to the SOCKS server: its proxy is out
    // of the way for that connect, and back afterwards.
    {
        bool LImplicit = false;
        // LImplicit is filled in here and handed back on reattaching, so the handler regains its
        // proxy together with that flag.
        TIdCustomTransparentProxy* LOldProxy = LSocket->DetachTransparentProxy(LImplicit);
        // The temporary client borrows the handler's work events too.
        TIdComponent* LWorkTarget = AIOHandler->WorkTarget();
        TOwned<TIdTCPClient> LClient(new TIdTCPClient(nullptr));
        // Runs after success and failure alike. The client gives up the handler first, because it
        // is destroyed at the end of this block while the connection has to live on for the
        // handshake below.
        auto LGiveBack = [&] {
            LClient->SetIOHandler(nullptr);
            AIOHandler->SetWorkTarget(LWorkTarget);
            LSocket->AttachTransparentProxy(LOldProxy, LImplicit);
        };
        try {
            LClient->SetIOHandler(AIOHandler);
            LClient->SetHost(FHost);
            LClient->SetPort(FPort);
            if (FVersion == svSocks5) LClient->SetIPVersion(FIPVersion);
            LClient->Connect();
        } catch (...) {
            LGiveBack();
            throw;
        }
        LGiveBack();
    }
    // Comes after the connect, so a failed connect leaves the handler with its former proxy.
    LSocket->SetTransparentProxy(this);

    if (FVersion == svSocks5) {
        Socks5Negotiate(AIOHandler);
        Socks5Request(AIOHandler, AHost, APort, KCmdBind);
        // Stops after the address type, one byte earlier than OpenTunnel, because
        // ReadSocks5Address reads the whole address itself, including a name's length byte.
        TIdBytes LHead = ReadOrNoResponse(AIOHandler, 4);
        CheckSocks5Status(LHead[1]);
        String LIP;
        uint16_t LPort = 0;
        TIdIPVersion LVersion = Id_IPv4;
        // SOCKS errors, such as an unknown address type, pass through unchanged; failures in
        // reading or resolving are wrapped as a missing response. The narrower handler has to
        // stand first, or it would never be reached.
        try {
            ReadSocks5Address(AIOHandler, LHead[3], LSocket->IPVersion(), LIP, LPort, LVersion);
        } catch (const EIdSocksError&) {
            throw;
        } catch (const Exception&) {
            RaiseChainedException(EIdSocksServerRespondError());
        }
        // The address where the server waits for the peer becomes the handler's own binding, so
        // callers can read it there and tell the peer.
        LSocket->Binding()->SetBinding(LIP, LPort, LVersion);
        return;
    }
    MakeSocks4Request(AIOHandler, AHost, APort, KCmdBind);
    TIdBytes LHead;
    // The status comes first and the other 6 of the 8 reply bytes after it, so a refusal is
    // reported without waiting for them.
    AIOHandler->ReadBytes(LHead, 2, false);
    if (LHead[1] != 90) RaiseSocks4Status(LHead[1]);
    TIdBytes LAddress = ReadOrNoResponse(AIOHandler, 6);
    LSocket->Binding()->SetBinding(IdBytesToIPv4Text(LAddress, 2), PortAt(LAddress, 0), Id_IPv4);
}

bool TIdSocksInfo::Listen(TIdIOHandler* AIOHandler, int32_t ATimeOut) {
    if (!Enabled()) return false;
    TIdIOHandlerSocket* LSocket = SocketHandler(AIOHandler);
    // Bytes of the second reply may already sit in the input buffer, where waiting on the socket
    // would miss them. A timeout consumes nothing, so Listen can be called again.
    if (AIOHandler->InputBufferIsEmpty() && !AIOHandler->Readable(ATimeOut)) return false;
    if (FVersion == svSocks5) {
        TIdBytes LHead;
        AIOHandler->ReadBytes(LHead, 4, false);
        CheckSocks5Status(LHead[1]);
        String LIP;
        uint16_t LPort = 0;
        TIdIPVersion LVersion = Id_IPv4;
        ReadSocks5Address(AIOHandler, LHead[3], LSocket->IPVersion(), LIP, LPort, LVersion);
        // This reply describes the host that connected to the server, so it sets the peer and
        // leaves the binding made by Bind alone.
        LSocket->Binding()->SetPeer(LIP, LPort, LVersion);
        return true;
    }
    TIdBytes LHead;
    AIOHandler->ReadBytes(LHead, 2, false);
    if (LHead[1] != 90) RaiseSocks4Status(LHead[1]);
    TIdBytes LAddress;
    AIOHandler->ReadBytes(LAddress, 6, false);
    LSocket->Binding()->SetPeer(IdBytesToIPv4Text(LAddress, 2), PortAt(LAddress, 0), Id_IPv4);
    return true;
}

//--- UDP -----------------------------------------------------------------------------------

void TIdSocksInfo::OpenUDP(TIdSocketHandle* AHandle, const String&, uint16_t, TIdIPVersion) {
    if (FVersion == svSocks4 || FVersion == svSocks4A) throw EIdSocksUDPNotSupportedBySOCKSVersion();
    if (FVersion != svSocks5) return;
    // This TCP connection carries only the handshake, but it must stay open as long as UDP is
    // used: the server drops the association when it closes.
    TIdIOHandlerStack* LAssociation = FUDPSocksAssociation.get();
    LAssociation->SetHost(FHost);
    LAssociation->SetPort(FPort);
    LAssociation->SetIPVersion(FIPVersion);
    LAssociation->Open();
    Socks5Negotiate(LAssociation);
    // An all-zero address with port 0 tells the server that the client does not yet state where
    // its datagrams will come from.
    Socks5Request(LAssociation, FIPVersion == Id_IPv4 ? "0.0.0.0" : "::0", 0, KCmdUDPAssociate);
    TIdBytes LHead = ReadOrNoResponse(LAssociation, 2);
    CheckSocks5Status(LHead[1]);
    TIdBytes LRest;
    LAssociation->ReadBytes(LRest, 2, false);
    String LIP;
    uint16_t LPort = 0;
    TIdIPVersion LVersion = Id_IPv4;
    // Reads the address to its end, but only the port is used. Datagrams go to the IP that the TCP
    // connection reached, whatever address the reply gives.
    ReadSocks5Address(LAssociation, LRest[1], FIPVersion, LIP, LPort, LVersion);
    AHandle->SetPeer(LAssociation->Binding()->PeerIP(), LPort, LRest[1] == KAtypIPv6 ? Id_IPv6 : Id_IPv4);
    // Fixes the peer on the handle, which is why SendToUDP can send without naming a destination.
    AHandle->Connect();
}

void TIdSocksInfo::CloseUDP(TIdSocketHandle*) {
    if (FVersion == svSocks4 || FVersion == svSocks4A) throw EIdSocksUDPNotSupportedBySOCKSVersion();
    // Closing the TCP connection is what ends the association at the server; the caller's handle
    // is not touched.
    if (FVersion == svSocks5) FUDPSocksAssociation->Close();
}

TIdBytes TIdSocksInfo::MakeUDPRequestHeader(const String& AHost, uint16_t APort) {
    TIdBytes LHeader{0, 0, 0};  // reserved, fragment 0
    // For an IPv4 target the header is 3 + 1 + 4 + 2 = 10 bytes long, and these take up room in
    // every datagram sent to it.
    AppendSocks5Address(LHeader, AHost, APort);
    return LHeader;
}

void TIdSocksInfo::SendToUDP(TIdSocketHandle* AHandle, const String& AHost, uint16_t APort, TIdIPVersion,
                             const TIdBytes& ABuffer) {
    if (FVersion == svSocks4 || FVersion == svSocks4A) throw EIdSocksUDPNotSupportedBySOCKSVersion();
    TIdBytes LDatagram = MakeUDPRequestHeader(AHost, APort);
    LDatagram.insert(LDatagram.end(), ABuffer.begin(), ABuffer.end());
    GStack()->CheckForSocketError(AHandle->Send(LDatagram, 0, -1));
}

// Splits a relayed datagram into sender and payload and returns the number of payload bytes
// copied. One that is too short or has an unknown address type gives 0. VBuffer is not resized, so
// the return value tells how much of it is valid.
int32_t TIdSocksInfo::DecodeUDPDatagram(const TIdBytes& ADatagram, int32_t ALength, TIdBytes& VBuffer,
                                        String& VPeerIP, uint16_t& VPeerPort, TIdIPVersion& VIPVersion) {
    VPeerIP.clear();
    VPeerPort = 0;
    VIPVersion = Id_IPv4;
    // A negative length is raised to 0 before the cast, which would otherwise turn it into a huge
    // size; the upper limit keeps all reads inside the array.
    const size_t LLength = std::min(static_cast<size_t>(std::max(ALength, 0)), ADatagram.size());
    // More than 4 bytes are needed so that the address type at index 3 and a name's length at
    // index 4 can be read.
    if (LLength <= 4) return 0;
    size_t LPayload;
    switch (ADatagram[3]) {
        case KAtypIPv4:
            if (LLength < 10) return 0;
            VPeerIP = IdBytesToIPv4Text(ADatagram, 4);
            VPeerPort = PortAt(ADatagram, 8);
            LPayload = 10;
            break;
        case KAtypIPv6: {
            // 4 header bytes, 16 for the address and 2 for the port; the port is therefore at
            // index 20.
            if (LLength < 22) return 0;
            TIdIPv6Address LAddress;
            for (size_t I = 0; I < 8; ++I) LAddress[I] = PortAt(ADatagram, 4 + I * 2);
            VPeerIP = IPv6AddressToText(LAddress);
            VIPVersion = Id_IPv6;
            VPeerPort = PortAt(ADatagram, 20);
            LPayload = 22;
            break;
        }
        case KAtypDomain: {
            size_t LNameLength = ADatagram[4];
            // A name of 11 bytes needs at least 18: the port is then at index 16 and the payload
            // begins at 18. Unlike in ReadSocks5Address the name is not resolved, so VPeerIP
            // receives the name itself.
            if (LLength < 5 + LNameLength + 2) return 0;
            VPeerIP = IdTextEncodingOfType(encDefault)->GetString(ADatagram, 5, static_cast<int32_t>(LNameLength));
            VPeerPort = PortAt(ADatagram, 5 + LNameLength);
            LPayload = 5 + LNameLength + 2;
            break;
        }
        default:
            return 0;
    }
    // The subtraction cannot go below zero, since each case has checked its header length. Payload
    // beyond the size of VBuffer is dropped.
    const size_t LCopied = std::min(LLength - LPayload, VBuffer.size());
    std::copy_n(ADatagram.begin() + static_cast<std::ptrdiff_t>(LPayload), LCopied, VBuffer.begin());
    return static_cast<int32_t>(LCopied);
}

int32_t TIdSocksInfo::RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, String& VPeerIP,
                                  uint16_t& VPeerPort, TIdIPVersion& VIPVersion, int32_t AMSec) {
    if (FVersion == svSocks4 || FVersion == svSocks4A) throw EIdSocksUDPNotSupportedBySOCKSVersion();
    // A timeout gives an empty peer and 0, the same count as for a datagram that cannot be decoded
    // or has no payload.
    if (!AHandle->Readable(AMSec)) {
        VPeerIP.clear();
        VPeerPort = 0;
        VIPVersion = Id_IPv4;
        return 0;
    }
    // The extra bytes make room for the header in front of the payload, 10 with IPv4 and 22 with
    // IPv6. The caller has to size ABuffer beforehand, as its size limits the payload returned.
    TIdBytes LDatagram(ABuffer.size() + 200);
    int32_t LReceived = GStack()->CheckForSocketError(AHandle->Receive(LDatagram));
    return DecodeUDPDatagram(LDatagram, LReceived, ABuffer, VPeerIP, VPeerPort, VIPVersion);
}

}  // namespace qzv
