// The SChannel handler beside the OpenSSL handler and OpenSSL's own tools,
// all against one "s_server" on loopback with the same certificate (EC
// P-256 with an intermediate) and the server checked by every client:
//
//   handshakes   full handshakes per second: each handler connecting and
//                disconnecting, beside "s_time -new";
//   bulk         16 MiB fetched over one connection (s_server -WWW sends a
//                file to whoever asks with "GET /name"), MB/s.
//
// The ratios are SChannel's figure over the OpenSSL handler's (and over
// s_time's); each figure is the best of a few runs. Goals: at least 0.9 of
// the OpenSSL handler's handshakes and 0.85 of its bulk rate.
//
// bench_schannel [seconds per handshake run] [mebibytes of bulk data]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "support/CertificateStores.h"
#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"
#include "support/TlsClient.h"

namespace {

using namespace qzv;
using test::TTestPKI;
using TClock = std::chrono::steady_clock;

constexpr int KRuns = 3;

const TTestPKI& PKI() { return TTestPKI::Get(); }

double SecondsSince(TClock::time_point AStart) {
    return std::chrono::duration<double>(TClock::now() - AStart).count();
}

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

// "s_time -new": connections per second of wall time.
double STimeRate(uint16_t APort, int ASeconds) {
    const auto LStart = TClock::now();
    test::TSubprocessResult R =
        test::RunSubprocess({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(APort), "-new", "-time",
                             std::to_string(ASeconds), "-CAfile", PKI().Root(), "-verify", "4"},
                            std::string(), (ASeconds + 30) * 1000);
    const double LElapsed = SecondsSince(LStart);
    const size_t P = R.Output.find(" connections in ");
    if (R.ExitCode != 0 || P == std::string::npos) {
        std::fprintf(stderr, "s_time failed: %s\n", R.Errors.c_str());
        return 0;
    }
    size_t LNumber = R.Output.rfind('\n', P);
    LNumber = LNumber == std::string::npos ? 0 : LNumber + 1;
    return std::stod(R.Output.substr(LNumber, P - LNumber)) / LElapsed;
}

// MB/s of the whole fetch; 0 when not every byte came.
double BulkRate(uint16_t APort, uint64_t ABytes, bool ASChannel) {
    const auto LStart = TClock::now();
    auto LClient = Client(APort, ASChannel);
    LClient->Connect();
    TIdIOHandler* LIO = LClient->IOHandler();
    LIO->Write(String("GET /bulk.bin HTTP/1.0\r\n\r\n"));
    const uint64_t LReceived = test::ReceiveUntilClosed(LIO);
    const double LElapsed = SecondsSince(LStart);
    // The head s_server -WWW sends first.
    constexpr uint64_t KHead = 45;
    if (LReceived != ABytes + KHead) {
        std::fprintf(stderr, "%s got %llu bytes\n", ASChannel ? "SChannel" : "OpenSSL",
                     static_cast<unsigned long long>(LReceived));
        return 0;
    }
    return ABytes / 1e6 / LElapsed;
}

double Best(const std::function<double()>& AMeasure) {
    double LBest = 0;
    for (int I = 0; I < KRuns; ++I) LBest = std::max(LBest, AMeasure());
    return LBest;
}

void PrintRatio(const char* AName, double AOurs, const char* AUnit, double ATheirs) {
    std::printf("  %-40s %10.1f %s  vs %10.1f  ratio %.3f\n", AName, AOurs, AUnit, ATheirs,
                ATheirs > 0 ? AOurs / ATheirs : 0.0);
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
    const std::string LFile = (std::filesystem::path(PKI().Folder()) / "bulk.bin").string();
    {
        std::ofstream LOut(LFile, std::ios::binary);
        const std::string LBlock(1024 * 1024, 'q');
        for (uint64_t I = 0; I < LMebibytes; ++I)
            LOut.write(LBlock.data(), static_cast<std::streamsize>(LBlock.size()));
    }
    // One s_server for every client: -WWW serves the file and answers
    // handshakes alike.
    test::TOpenSSLServer LServer({"-WWW", "-cert", PKI().Localhost().Cert, "-key", PKI().Localhost().Key,
                                  "-cert_chain", PKI().Intermediate()},
                                 "127.0.0.1", false, PKI().Folder());
    if (!LServer.Port()) {
        std::fprintf(stderr, "s_server did not start: %s\n", LServer.Output().c_str());
        return 1;
    }

    std::printf("Full handshakes per second (TLS 1.3, EC P-256, the server checked), %d s per run, best of %d\n",
                LSeconds, KRuns);
    const double LSTime = Best([&] { return STimeRate(LServer.Port(), LSeconds); });
    const double LOpenSSL = Best([&] { return HandshakeRate(LServer.Port(), LSeconds, false); });
    const double LSChannel = Best([&] { return HandshakeRate(LServer.Port(), LSeconds, true); });
    PrintRatio("SChannel handler  vs  OpenSSL handler", LSChannel, "/s", LOpenSSL);
    PrintRatio("SChannel handler  vs  s_time -new", LSChannel, "/s", LSTime);
    PrintRatio("OpenSSL handler   vs  s_time -new", LOpenSSL, "/s", LSTime);

    std::printf("Bulk transfer, %llu MiB fetched over one connection, best of %d\n",
                static_cast<unsigned long long>(LMebibytes), KRuns);
    const double LBulkOpenSSL = Best([&] { return BulkRate(LServer.Port(), LBytes, false); });
    const double LBulkSChannel = Best([&] { return BulkRate(LServer.Port(), LBytes, true); });
    PrintRatio("SChannel handler  vs  OpenSSL handler", LBulkSChannel, "MB/s", LBulkOpenSSL);

    std::filesystem::remove(LFile);
    TIdStack::DecUsage();
    return 0;
}
