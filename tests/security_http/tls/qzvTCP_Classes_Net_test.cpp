// The pack's locked OpenSSL handler: one connection read on one thread and
// written from others, against "openssl s_server".
#include "security_http/tls/qzvTCP_Classes_Net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"
#include "support/TlsLibrary.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TTestPKI;

const TTestPKI& PKI() { return TTestPKI::Get(); }

// The using declarations make these members public, so a test can call them directly and without a
// connection.
class TExposedLockedHandler : public TqzvIdSSLIOHandlerSocketOpenSSL {
public:
    using TqzvIdSSLIOHandlerSocketOpenSSL::TqzvIdSSLIOHandlerSocketOpenSSL;
    using TqzvIdSSLIOHandlerSocketOpenSSL::CheckSocketResult;
    using TqzvIdSSLIOHandlerSocketOpenSSL::ReceiveTLS;
};

class LockedHandlerTest : public test::TlsLibraryTest {};

TEST_F(LockedHandlerTest, OneReaderAndSeveralWritersShareOneTlsConnection) {
    // "-rev" sends each line back reversed.
    test::TOpenSSLServer LServer({"-cert", PKI().Localhost().Cert, "-key", PKI().Localhost().Key, "-cert_chain",
                                  PKI().Intermediate(), "-rev"});
    ASSERT_NE(LServer.Port(), 0) << LServer.Output();
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    auto* LHandler = new TqzvIdSSLIOHandlerSocketOpenSSL(LClient.get());
    LHandler->SetPassThrough(false);
    LHandler->SSLOptions()->RootCertFile = PKI().Root();
    LClient->SetIOHandler(LHandler);
    LClient->SetReadTimeout(10000);
    LClient->Connect("localhost", LServer.Port());

    constexpr int KWriters = 4;
    constexpr int KLines = 50;
    // Four writers with fifty lines each give 200 distinct texts. Which writer gets the next turn
    // is open, so the replies are compared as sets and their order doesn't matter.
    std::set<std::string> LExpected;
    for (int W = 0; W < KWriters; ++W) {
        for (int I = 0; I < KLines; ++I) {
            std::string L = "writer " + std::to_string(W) + " line " + std::to_string(I) + " " + std::string(200, 'x');
            LExpected.insert(std::string(L.rbegin(), L.rend()));
        }
    }
    std::set<std::string> LReceived;
    // The reader starts before the writers, so its reads overlap their writes. It stops after 200
    // lines, and LExpected is no longer changed once it runs.
    std::thread LReader([&] {
        for (size_t I = 0; I < LExpected.size(); ++I) LReceived.insert(LClient->IOHandler()->ReadLn());
    });
    // The writers take turns among themselves, as a connection's own write
    // lock has them; the handler keeps their records apart from the reads.
    std::mutex LWriteLock;
    std::vector<std::thread> LWriters;
    for (int W = 0; W < KWriters; ++W) {
        LWriters.emplace_back([&, W] {
            for (int I = 0; I < KLines; ++I) {
                // The guard covers one line per turn: lines of different writers may alternate,
                // but the bytes of one line stay together.
                std::lock_guard<std::mutex> LGuard(LWriteLock);
                LClient->IOHandler()->WriteLn("writer " + std::to_string(W) + " line " + std::to_string(I) + " " +
                                              std::string(200, 'x'));
            }
        });
    }
    for (std::thread& T : LWriters) T.join();
    // The reader can finish only after the last line has been written and echoed. LReceived has no
    // lock of its own and may be looked at here only because its thread has ended.
    LReader.join();
    EXPECT_EQ(LReceived, LExpected);
}

TEST_F(LockedHandlerTest, WithoutASessionNothingWaitsForTheLock) {
    TOwned<TExposedLockedHandler> LHandler(new TExposedLockedHandler());
    LHandler->SetPassThrough(false);
    test::TEventCounter LHeld;
    std::atomic<bool> LRelease{false};
    // Another thread has to hold the lock, so that a call below which waited for it would visibly
    // hang. The 10000 ms limit lets the holder go even if LRelease is never set.
    std::thread LHolder([&] {
        LHandler->Lock();
        LHeld.Bump();
        test::WaitUntil([&] { return LRelease.load(); }, 10000);
        LHandler->Unlock();
    });
    // The calls below prove something only once the lock is really held.
    ASSERT_TRUE(LHeld.WaitFor(1));
    TIdBytes LBuffer(16);
    EXPECT_EQ(LHandler->ReceiveTLS(LBuffer), -1);
    EXPECT_EQ(LHandler->CheckSocketResult(-1), -1) << "unchanged, nothing raised";
    EXPECT_FALSE(LHandler->Readable(0));
    LRelease.store(true);
    LHolder.join();
    // In plain mode a result is checked as the socket's.
    LHandler->SetPassThrough(true);
    // The same -1 that came back unchanged above now raises, so the mode alone makes the
    // difference.
    EXPECT_THROW(LHandler->CheckSocketResult(-1), EIdSocketError);
}

}  // namespace
}  // namespace qzv
