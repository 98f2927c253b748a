// TLS over loopback beside OpenSSL's own tools, with the same certificate
// (EC P-256, with an intermediate), the same defaults (TLS 1.3 and its
// suite, which every party reports) and peer verification on every client:
//
//   handshakes   full handshakes per second (no resumption): our client
//                against s_server beside "s_time -new" against the same
//                s_server; "s_time -new" against our server beside it
//                against s_server;
//   bulk         a large file fetched over one connection (s_server -WWW
//                sends a file to whoever asks with "GET /name"): our
//                client and our server in every pairing beside s_client
//                fetching from s_server.
//
// Each figure is the best of a few runs, the parties taking turns so that a
// change of the machine's load falls on every party alike; the ratios
// (ours / OpenSSL's; above 1 is faster) are what the goal is stated in:
// within 10% of the tools, as the same library runs underneath.
//
// bench_tls [seconds per handshake run] [megabytes of bulk data]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/server/qzvIdCustomTCPServer.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"
#include "support/TlsClient.h"
#include "support/Waiting.h"
#include "TlsBench.h"
#include "websocket/engine/qzvIdSchedulerOfThreadPool.h"

namespace {

using namespace qzv;
using namespace bench;

// Our client, as the HTTP client uses it: verification of the server and
// its name on, a new context and session for every connection.
TOwned<TIdTCPClient> OurClient(uint16_t APort, TIdSSLIOHandlerSocketOpenSSL** VHandler = nullptr) {
    test::TTestTlsClient L("localhost", APort);
    if (VHandler) *VHandler = L.Handler;
    return std::move(L.Client);
}

// Our server: TLS starts as each connection begins; it reads the request's
// head and answers like "s_server -WWW" with ABytes of a file, then closes.
// A connection that ends before it sends anything is closed at once.
class TOurServer {
public:
    explicit TOurServer(uint64_t ABytes = 0) {
        auto* LIO = new TIdServerIOHandlerSSLOpenSSL(FServer.get());
        LIO->SSLOptions()->CertFile = PKI().Localhost().Chain;
        LIO->SSLOptions()->KeyFile = PKI().Localhost().Key;
        FServer->SetIOHandler(LIO);
        FServer->Bindings()->Add()->SetIP("127.0.0.1");
        FServer->OnConnect = [](TIdContext* AContext) {
            static_cast<TIdSSLIOHandlerSocketBase*>(AContext->Connection()->IOHandler())->SetPassThrough(false);
        };
        FServer->OnExecute = [ABytes](TIdContext* AContext) {
            TIdIOHandler* LIO = AContext->Connection()->IOHandler();
            // "s_time -new" only shakes hands and goes: a connection that
            // ends before a request ends here, as s_server ends it, without
            // a failed read raising.
            if (!LIO->CheckForDataOnSource(IdTimeoutDefault)) {
                AContext->Connection()->Disconnect();
                return;
            }
            while (!LIO->ReadLn().empty()) {
            }
            LIO->Write(String("HTTP/1.0 200 ok\r\nContent-type: text/plain\r\n\r\n"));
            TIdBytes LChunk(65536, 'q');
            for (uint64_t LSent = 0; LSent < ABytes; LSent += LChunk.size()) {
                if (ABytes - LSent < LChunk.size()) LChunk.resize(static_cast<size_t>(ABytes - LSent));
                LIO->Write(LChunk);
            }
            AContext->Connection()->Disconnect();
        };
        FServer->OnException = [](TIdContext*, Exception&) {};
        FServer->SetActive(true);
    }
    ~TOurServer() { FServer->SetActive(false); }
    uint16_t Port() const { return FServer->Bindings()->GetItem(0)->Port(); }

private:
    TOwned<TIdCustomTCPServer> FServer{new TIdCustomTCPServer()};
};

//--- Handshakes -------------------------------------------------------------------------

double OurClientRate(uint16_t APort, int ASeconds, std::string& VSuite) {
    TIdSSLIOHandlerSocketOpenSSL* LHandler;
    auto LClient = OurClient(APort, &LHandler);
    int LCount = 0;
    const auto LStart = TClock::now();
    while (SecondsSince(LStart) < ASeconds) {
        LClient->Connect();
        if (VSuite.empty()) VSuite = LHandler->SSLSocket()->Cipher()->Name();
        LClient->Disconnect();
        ++LCount;
    }
    return LCount / SecondsSince(LStart);
}

//--- Bulk --------------------------------------------------------------------------------

// s_client fetching the file: with ACount the bytes it got, else (its
// output thrown away) megabytes per second, start to end.
double SClientBulk(uint16_t APort, uint64_t ABytes, bool ACount = false) {
    const std::string LCommand = "printf 'GET /bulk.bin HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:" +
                                 std::to_string(APort) + " -CAfile '" + PKI().Root() +
                                 "' -verify_return_error -servername localhost -quiet -ign_eof 2>/dev/null" +
                                 (ACount ? " | wc -c" : " > /dev/null");
    const auto LStart = TClock::now();
    test::TSubprocessResult R = test::RunSubprocess({"sh", "-c", LCommand}, std::string(), 600000);
    const double LElapsed = SecondsSince(LStart);
    if (ACount) return static_cast<double>(std::stoull("0" + R.Output));
    return R.ExitCode == 0 ? ABytes / 1e6 / LElapsed : 0;
}

// The whole file reached s_client (its speed is taken without counting).
bool SClientGetsAll(uint16_t APort, uint64_t ABytes) {
    const double LGot = SClientBulk(APort, ABytes, true);
    if (LGot == static_cast<double>(ABytes + KHeadLength)) return true;
    std::fprintf(stderr, "s_client got %.0f bytes of %llu\n", LGot, static_cast<unsigned long long>(ABytes + KHeadLength));
    return false;
}

double OurClientBulk(uint16_t APort, uint64_t ABytes) {
    const auto LStart = TClock::now();
    auto LClient = OurClient(APort);
    LClient->Connect();
    TIdIOHandler* LIO = LClient->IOHandler();
    LIO->Write(String("GET /bulk.bin HTTP/1.0\r\n\r\n"));
    const uint64_t LReceived = test::ReceiveUntilClosed(LIO);
    const double LElapsed = SecondsSince(LStart);
    if (LReceived != ABytes + KHeadLength) {
        std::fprintf(stderr, "our client got %llu bytes\n", static_cast<unsigned long long>(LReceived));
        return 0;
    }
    return ABytes / 1e6 / LElapsed;
}

//--- Handshakes on the thread-pool scheduler ----------------------------------------------
//
// "s_time -new" against our TLS server whose connections run on the pool's
// reused threads, beside it against s_server: rounds alternated, the median
// of each side compared. Our server reads until the client closes, as the
// server above does.

class TOurPooledServer {
public:
    explicit TOurPooledServer(int32_t APoolSize) {
        FScheduler->SetName("bench");
        FScheduler->SetPoolSize(APoolSize);
        FServer->SetScheduler(FScheduler.get());
        auto* LIO = new TIdServerIOHandlerSSLOpenSSL(FServer.get());
        LIO->SSLOptions()->CertFile = PKI().Localhost().Chain;
        LIO->SSLOptions()->KeyFile = PKI().Localhost().Key;
        FServer->SetIOHandler(LIO);
        FServer->Bindings()->Add()->SetIP("127.0.0.1");
        FServer->OnConnect = [](TIdContext* AContext) {
            auto* LTls = static_cast<TIdSSLIOHandlerSocketBase*>(AContext->Connection()->IOHandler());
            LTls->SetPassThrough(false);
        };
        FServer->OnExecute = [](TIdContext* AContext) { AContext->Connection()->IOHandler()->ReadLn(); };
        FServer->OnException = [](TIdContext*, Exception&) {};
        FServer->SetActive(true);
    }
    ~TOurPooledServer() { FServer->SetActive(false); }
    uint16_t Port() const { return FServer->Bindings()->GetItem(0)->Port(); }

private:
    TOwned<TIdSchedulerOfThreadPool> FScheduler{new TIdSchedulerOfThreadPool()};
    TOwned<TIdCustomTCPServer> FServer{new TIdCustomTCPServer()};
};

double Median(std::vector<double> AValues) {
    std::sort(AValues.begin(), AValues.end());
    const size_t N = AValues.size();
    return N == 0 ? 0 : N % 2 ? AValues[N / 2] : (AValues[N / 2 - 1] + AValues[N / 2]) / 2;
}

// Processor seconds this process has used (all its threads).
double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

bool PooledServerHandshakes(int ASeconds) {
    constexpr int KRounds = 5;
    std::printf("Full handshakes per second on the thread-pool scheduler, %d rounds of %d s, alternated\n", KRounds,
                ASeconds);
    TQuietServer LSServer;
    if (!LSServer.Port()) {
        std::fprintf(stderr, "s_server did not start\n");
        return false;
    }
    TOurPooledServer LOurs(4);
    std::vector<double> LTools, LPooled;
    double LCpu = 0, LHandshakes = 0;
    for (int R = 0; R < KRounds; ++R) {
        // Who goes first changes every round.
        const bool LToolsFirst = R % 2 == 0;
        if (LToolsFirst) LTools.push_back(STimeRate(LSServer.Port(), ASeconds));
        const double LCpuStart = ProcessCpuSeconds();
        const auto LStart = TClock::now();
        LPooled.push_back(STimeRate(LOurs.Port(), ASeconds));
        LCpu += ProcessCpuSeconds() - LCpuStart;
        LHandshakes += LPooled.back() * SecondsSince(LStart);
        if (!LToolsFirst) LTools.push_back(STimeRate(LSServer.Port(), ASeconds));
        std::printf("  round %d: s_time -> our pooled server %8.1f /s, s_time -> s_server %8.1f /s\n", R + 1,
                    LPooled.back(), LTools.back());
        if (LPooled.back() <= 0 || LTools.back() <= 0) return false;
    }
    std::printf("  our server's processor time per handshake: %.3f ms\n",
                LHandshakes > 0 ? LCpu * 1000 / LHandshakes : 0.0);
    std::printf("ratio s_time -new, our TLS server on the thread pool / s_server: %.3f (goal >= 0.9)\n",
                Median(LPooled) / Median(LTools));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int LSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const uint64_t LMegabytes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 512;
    if (!EnsureTlsLibraryLoaded()) {
        std::fprintf(stderr, "the TLS library does not load: %s\n", MissingTlsFunctions().c_str());
        return 1;
    }
    PKI();
    TIdStack::IncUsage();
    TRatioLines LRatios;

    std::printf("Full handshakes per second (TLS 1.3, EC P-256, verification on), %d s per run, best of %d\n",
                LSeconds, KRuns);
    {
        TQuietServer LSServer;
        if (!LSServer.Port()) {
            std::fprintf(stderr, "s_server did not start\n");
            return 1;
        }
        TOurServer LOurs;
        std::string LSuite;
        double LTools = 0, LOurClient = 0, LOurServer = 0;
        for (int I = 0; I < KRuns; ++I) {
            LTools = std::max(LTools, STimeRate(LSServer.Port(), LSeconds));
            LOurClient = std::max(LOurClient, OurClientRate(LSServer.Port(), LSeconds, LSuite));
            LOurServer = std::max(LOurServer, STimeRate(LOurs.Port(), LSeconds));
        }
        std::printf("  suite negotiated: %s\n", LSuite.c_str());
        PrintRatio("our client -> s_server  vs  s_time -> s_server", LOurClient, "/s", LTools);
        PrintRatio("s_time -> our server    vs  s_time -> s_server", LOurServer, "/s", LTools);
        LRatios.Add("handshakes our client/s_time", LOurClient / LTools, AtLeast(0.9));
        LRatios.Add("handshakes our server/s_server (s_time -new)", LOurServer / LTools, AtLeast(0.9));
    }

    if (!PooledServerHandshakes(LSeconds)) return 1;

    std::printf("Bulk transfer, a file fetched from the server, %llu MB, best of %d\n",
                static_cast<unsigned long long>(LMegabytes), KRuns);
    const uint64_t LBytes = LMegabytes * 1000000;
    const std::string LFile = WriteBulkFile(LMegabytes, 1000000);
    {
        TQuietServer LSServer(PKI().Folder());
        TOurServer LOurs(LBytes);
        if (!SClientGetsAll(LSServer.Port(), LBytes) || !SClientGetsAll(LOurs.Port(), LBytes)) return 1;
        double LTools = 0, LFromTools = 0, LFromOurs = 0, LOursToOurs = 0;
        for (int I = 0; I < KRuns; ++I) {
            LTools = std::max(LTools, SClientBulk(LSServer.Port(), LBytes));
            LFromTools = std::max(LFromTools, OurClientBulk(LSServer.Port(), LBytes));
            LFromOurs = std::max(LFromOurs, SClientBulk(LOurs.Port(), LBytes));
            LOursToOurs = std::max(LOursToOurs, OurClientBulk(LOurs.Port(), LBytes));
        }
        PrintRatio("our client <- s_server  vs  s_client <- s_server", LFromTools, "MB/s", LTools);
        PrintRatio("s_client <- our server  vs  s_client <- s_server", LFromOurs, "MB/s", LTools);
        PrintRatio("our client <- our server vs s_client <- s_server", LOursToOurs, "MB/s", LTools);
        LRatios.Add("bulk our client/s_client", LFromTools / LTools, AtLeast(0.9));
        LRatios.Add("bulk our server/s_server (s_client)", LFromOurs / LTools, AtLeast(0.9));
        LRatios.Add("bulk our client and server/s_client and s_server", LOursToOurs / LTools, AtLeast(0.9));
    }
    std::filesystem::remove(LFile);
    LRatios.Print();
    TIdStack::DecUsage();
    return 0;
}
