// The SChannel handler beside the OpenSSL handler and OpenSSL's own tools,
// all against one "s_server" on loopback with the same certificate (EC
// P-256 with an intermediate) and the server checked by every client:
//
//   handshakes   full handshakes per second: each handler connecting and
//                disconnecting, beside "s_time -new";
//   bulk         16 MiB fetched over one connection (s_server -WWW sends a
//                file to whoever asks with "GET /name"), MB/s from the
//                request to the server's close.
//
// The ratios are SChannel's figure over the OpenSSL handler's (and over
// s_time's); each figure is the best of a few runs, the parties taking
// turns. Goals: at least 0.9 of the OpenSSL handler's handshakes and 0.85
// of its bulk rate.
//
// bench_schannel [seconds per handshake run] [mebibytes of bulk data]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "support/CertificateStores.h"
#include "support/TlsClient.h"
#include "TlsBench.h"

namespace {

using namespace qzv;
using namespace bench;

// A client of either handler, checking the server and its name.
TOwned<TIdTCPClient> Client(uint16_t APort, bool ASChannel) {
    if (!ASChannel) return std::move(test::TTestTlsClient("localhost", APort).Client);
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    auto* LHandler = new TqzvIdSSLIOHandlerSocketSChannel(LClient.get());
    LHandler->SetPassThrough(false);
    LClient->SetIOHandler(LHandler);
    LClient->SetHost("localhost");
    LClient->SetPort(APort);
    return LClient;
}

double HandshakeRate(uint16_t APort, int ASeconds, bool ASChannel) {
    auto LClient = Client(APort, ASChannel);
    int LCount = 0;
    const auto LStart = TClock::now();
    while (SecondsSince(LStart) < ASeconds) {
        LClient->Connect();
        LClient->Disconnect();
        ++LCount;
    }
    return LCount / SecondsSince(LStart);
}

// MB/s from the request to the server's close, once connected (the
// handshake is the other figure's); 0 when not every byte came.
double BulkRate(uint16_t APort, uint64_t ABytes, bool ASChannel) {
    auto LClient = Client(APort, ASChannel);
    LClient->Connect();
    const auto LStart = TClock::now();
    TIdIOHandler* LIO = LClient->IOHandler();
    LIO->Write(String("GET /bulk.bin HTTP/1.0\r\n\r\n"));
    const uint64_t LReceived = test::ReceiveUntilClosed(LIO);
    const double LElapsed = SecondsSince(LStart);
    if (LReceived != ABytes + KHeadLength) {
        std::fprintf(stderr, "%s got %llu bytes\n", ASChannel ? "SChannel" : "OpenSSL",
                     static_cast<unsigned long long>(LReceived));
        return 0;
    }
    return ABytes / 1e6 / LElapsed;
}

}  // namespace

int main(int argc, char** argv) {
    const int LSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const uint64_t LMebibytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 16;
    if (!EnsureTlsLibraryLoaded()) {
        std::fprintf(stderr, "the TLS library does not load: %s\n", MissingTlsFunctions().c_str());
        return 1;
    }
    TIdStack::IncUsage();
    // The SChannel side trusts the test root through the stores.
    test::TCertificateStores LStores;
    const uint64_t LBytes = LMebibytes * 1024 * 1024;
    const std::string LFile = WriteBulkFile(LMebibytes, 1024 * 1024);
    {
        // One s_server for every client: -WWW serves the file and answers
        // handshakes alike.
        TQuietServer LServer(PKI().Folder());
        if (!LServer.Port()) {
            std::fprintf(stderr, "s_server did not start\n");
            return 1;
        }

        std::printf("Full handshakes per second (TLS 1.3, EC P-256, the server checked), %d s per run, best of %d\n",
                    LSeconds, KRuns);
        // Taken in turns, so that a change of the machine's load falls on
        // every party alike.
        double LSTime = 0, LOpenSSL = 0, LSChannel = 0;
        for (int I = 0; I < KRuns; ++I) {
            LSTime = std::max(LSTime, STimeRate(LServer.Port(), LSeconds));
            LOpenSSL = std::max(LOpenSSL, HandshakeRate(LServer.Port(), LSeconds, false));
            LSChannel = std::max(LSChannel, HandshakeRate(LServer.Port(), LSeconds, true));
        }
        PrintRatio("SChannel handler  vs  OpenSSL handler", LSChannel, "/s", LOpenSSL);
        PrintRatio("SChannel handler  vs  s_time -new", LSChannel, "/s", LSTime);
        PrintRatio("OpenSSL handler   vs  s_time -new", LOpenSSL, "/s", LSTime);

        std::printf("Bulk transfer, %llu MiB fetched over one connection, best of %d\n",
                    static_cast<unsigned long long>(LMebibytes), KRuns);
        double LBulkOpenSSL = 0, LBulkSChannel = 0;
        for (int I = 0; I < KRuns; ++I) {
            LBulkOpenSSL = std::max(LBulkOpenSSL, BulkRate(LServer.Port(), LBytes, false));
            LBulkSChannel = std::max(LBulkSChannel, BulkRate(LServer.Port(), LBytes, true));
        }
        PrintRatio("SChannel handler  vs  OpenSSL handler", LBulkSChannel, "MB/s", LBulkOpenSSL);
        TRatioLines LRatios;
        LRatios.Add("handshakes SChannel/OpenSSL handler", LSChannel / LOpenSSL, AtLeast(0.9));
        LRatios.Add("bulk SChannel/OpenSSL handler", LBulkSChannel / LBulkOpenSSL, AtLeast(0.85));
        LRatios.Print();
    }
    std::filesystem::remove(LFile);
    TIdStack::DecUsage();
    return 0;
}
