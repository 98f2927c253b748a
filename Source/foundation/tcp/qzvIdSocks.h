// SOCKS 4, 4A and 5 (RFC 1928, user name and password by RFC 1929):
// CONNECT, BIND with its second reply and, for version 5, UDP ASSOCIATE.
// Numbers on the wire are big-endian. SOCKS 4 text uses the I/O handler's
// default encoding; SOCKS 5 sends the user name and password as UTF-8 and
// host names in the library's default encoding.
#pragma once

#include <cstdint>

#include "foundation/tcp/qzvIdCustomTransparentProxy.h"
#include "foundation/io/qzvIdIOHandlerStack.h"

namespace qzv {

inline constexpr const char* RSSocksUDPNotSupported = "UDP is not support in this SOCKS version.";
inline constexpr const char* RSSocksAuthError = "Authentication error to socks server.";
inline constexpr const char* RSSocksHostNameTooLong = "Host name too long for a SOCKS request (255 bytes at most).";

QZV_DECLARE_EXCEPTION_MSG(EIdSocksUDPNotSupportedBySOCKSVersion, EIdException, RSSocksUDPNotSupported);
QZV_DECLARE_EXCEPTION_MSG(EIdSocksHostNameTooLong, EIdSocksError, RSSocksHostNameTooLong);

enum TSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TSocksAuthentication : uint8_t { saNoAuthentication, saUsernamePassword };

inline constexpr uint16_t IdPORT_SOCKS = 1080;

class TIdSocksInfo : public TIdCustomTransparentProxy {
public:
    explicit TIdSocksInfo(TComponent* AOwner = nullptr);
    ~TIdSocksInfo() override;

    TIdCustomTransparentProxy* NewInstance() const override { return new TIdSocksInfo(nullptr); }

    // Version 4/4A: the SOCKS4 CONNECT; 5: method negotiation, then CONNECT.
    void OpenTunnel(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort,
                    TIdIPVersion AIPVersion) override;
    // Connects the handler straight to the SOCKS server and asks it to
    // listen for AHost:APort; the binding's local address becomes where the
    // server listens.
    void Bind(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion) override;
    using TIdCustomTransparentProxy::Bind;
    // Waits up to ATimeOut for the second BIND reply; the binding's peer
    // becomes the connecting peer. False when nothing came in time.
    bool Listen(TIdIOHandler* AIOHandler, int32_t ATimeOut) override;
    // Version 5 only (4/4A raise EIdSocksUDPNotSupportedBySOCKSVersion).
    void OpenUDP(TIdSocketHandle* AHandle, const String& AHost = "", uint16_t APort = 0,
                 TIdIPVersion AIPVersion = Id_IPv4) override;
    void CloseUDP(TIdSocketHandle* AHandle) override;
    // The payload copied to the start of ABuffer; the result is the count
    // copied (never more than ABuffer holds).
    int32_t RecvFromUDP(TIdSocketHandle* AHandle, TIdBytes& ABuffer, String& VPeerIP, uint16_t& VPeerPort,
                        TIdIPVersion& VIPVersion, int32_t AMSec = -1) override;
    void SendToUDP(TIdSocketHandle* AHandle, const String& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                   const TIdBytes& ABuffer) override;

    void Assign(const TPersistent& ASource) override;

    bool Enabled() const override { return FVersion == svSocks4 || FVersion == svSocks4A || FVersion == svSocks5; }
    TSocksAuthentication Authentication() const { return FAuthentication; }
    void SetAuthentication(TSocksAuthentication AValue) { FAuthentication = AValue; }
    TSocksVersion Version() const { return FVersion; }
    void SetVersion(TSocksVersion AValue) { FVersion = AValue; }

    // The UDP request header for AHost:APort (RFC 1928 section 7).
    static TIdBytes MakeUDPRequestHeader(const String& AHost, uint16_t APort);
    // Takes one relayed datagram apart; the result is the payload count
    // copied to VBuffer.
    static int32_t DecodeUDPDatagram(const TIdBytes& ADatagram, int32_t ALength, TIdBytes& VBuffer, String& VPeerIP,
                                     uint16_t& VPeerPort, TIdIPVersion& VIPVersion);

private:
    void MakeSocks4Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, uint8_t ARequest);
    void Socks5Negotiate(TIdIOHandler* AIOHandler);
    void Socks5Request(TIdIOHandler* AIOHandler, const String& AHost, uint16_t APort, uint8_t ARequest);

    TOwned<TIdIOHandlerStack> FUDPSocksAssociation;
    TSocksAuthentication FAuthentication = saNoAuthentication;
    TSocksVersion FVersion = svNoSocks;
};

}  // namespace qzv
