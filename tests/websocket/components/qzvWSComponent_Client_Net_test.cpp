// The client's write throttle: a throttled connection's rate stays near
// Throttle.BitsPerSec.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/WSComponents.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TTestWSClientComponent;
using test::TTestWSConnection;
using test::TWSTestClient;
using test::TWSTestServer;

TEST(WSComponentClientNet, AThrottledClientSendsNearItsRate) {
    TOwned<TTestWSClientComponent> C(new TTestWSClientComponent());
    C->Throttle().Enabled = true;
    C->Throttle().BitsPerSec = 64000;
    TWSTestServer LServer;
    TWSTestClient LClient;
    ASSERT_TRUE(LClient.Connect("127.0.0.1", LServer.Port(), "/",
                                [&](TTestWSConnection& X) { C->ApplyThrottle(*X.GetTCPConnection()); }));
    TTestWSConnection* S = LServer.Connection(0);
    ASSERT_NE(S, nullptr);

    // 16 KB in messages of 1 KB: about two seconds at 8 KB a second.
    constexpr int KMessages = 16;
    const std::string LData(1024, 'x');
    const auto LStart = std::chrono::steady_clock::now();
    for (int I = 0; I < KMessages; ++I) LClient.Connection().WriteData(String(LData));
    ASSERT_TRUE(S->Events.WaitFor(KMessages, 30000));
    const double LSeconds = static_cast<double>(test::MillisecondsSince(LStart)) / 1000.0;
    const double LRate = KMessages * (1024 + 8) * 8 / LSeconds;
    EXPECT_LE(LRate, 64000 * 1.5) << LSeconds << " s";
    EXPECT_GE(LRate, 64000 * 0.25) << LSeconds << " s";

    // Switched off, the throttle leaves the connection's chain.
    C->Throttle().Enabled = false;
    C->ApplyThrottle(*LClient.Connection().GetTCPConnection());
    EXPECT_EQ(LClient.Connection().GetTCPConnection()->Intercept(), nullptr);
    LClient.Stop();
}

}  // namespace
}  // namespace qzv
