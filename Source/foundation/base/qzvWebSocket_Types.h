// Enumerations shared by the pack's socket, TCP, HTTP and TLS components.
#pragma once

#include <cstdint>

namespace qzv {

// How a component delivers its events: on the raising thread, queued to the
// main thread (returning at once), or run on the main thread and waited for.
enum TwsNotifyEvent : uint8_t { neNoSync, neAsynchronous, neSynchronous };

enum TwsIPVersion : uint8_t { ipV4, ipV6 };

enum TwsTransport : uint8_t {
    trpUndefined,
    trpRFC6455,
    trpHixie76,
    trpFlash,
    trpSSE,
    trpTCP,
    trpHTTP,
    trpRFC8441,
    trpHTTP2,
    trpUDP,
    trpQUIC
};

// Where the raw TCP transport looks for the end-of-frame bytes.
enum TtcpEOFScanBuffer : uint8_t { eofScanNone, eofScanLatestBytes, eofScanAllBytes };

// One fixed protocol version; tlsUndefined fixes none.
enum TwsTLSVersions : uint8_t { tlsUndefined, tls1_0, tls1_1, tls1_2, tls1_3 };

enum TwsTLSIOHandler : uint8_t { iohOpenSSL, iohSChannel };

// The TLS library generation to bind.
enum TwsOpenSSLAPI : uint8_t { oslAPI_1_0, oslAPI_1_1, oslAPI_3_0 };

enum TwsOpenSSLLibPath : uint8_t { oslpNone, oslpDefaultFolder, oslpCustomPath };

enum TwsOpenSSLSymLinks : uint8_t {
    oslsSymLinksDefault,
    oslsSymLinksLoadFirst,
    oslsSymLinksLoad,
    oslsSymLinksDontLoad
};

enum TwsProxy : uint8_t { pxyHTTP, pxySocks4, pxySocks4A, pxySocks5 };

enum TqzvSChannelCertStoreName : uint8_t { scsnMY, scsnRoot, scsnTrust, scsnCA };

enum TqzvSChannelCertStorePath : uint8_t { scspStoreCurrentUser, scspStoreLocalMachine };

}  // namespace qzv
