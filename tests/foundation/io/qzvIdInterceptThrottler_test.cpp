// The throttler's delays seen exactly through its clock and sleep, and its
// lower bounds on a real connection (its accuracy is the benchmark's).
#include "foundation/io/qzvIdInterceptThrottler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "support/LineServer.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

// A throttler on a clock of the test's own, which only its sleeps (and the
// test) move on.
class TSteppedThrottler : public TIdInterceptThrottler {
public:
    std::vector<int32_t> Delays;
    int64_t Now = 0;
    // How much later than asked every sleep wakes.
    int64_t Oversleep = 0;

    void Pass(int64_t ANs) { Now += ANs; }
    int64_t Total() const { return std::accumulate(Delays.begin(), Delays.end(), int64_t(0)); }

protected:
    void Delay(int32_t AMilliseconds) override {
        Delays.push_back(AMilliseconds);
        Now += int64_t(AMilliseconds) * 1000000 + Oversleep;
    }
    int64_t ClockNs() override { return Now; }
};

void SendBlocks(TIdConnectionIntercept& AThrottler, int ACount, size_t ASize) {
    for (int I = 0; I < ACount; ++I) {
        TIdBytes L(ASize, 'x');
        AThrottler.Send(L);
    }
}

TEST(IdInterceptThrottler, AThousandBytesAt8000BitsPerSecondWaitOneSecond) {
    TSteppedThrottler T;
    T.SetBitsPerSec(8000);
    SendBlocks(T, 1, 1000);
    EXPECT_EQ(T.Delays, (std::vector<int32_t>{1000}));
}

TEST(IdInterceptThrottler, BlocksWorthLessThanAMillisecondAreDelayedAllTheSame) {
    TSteppedThrottler T;
    T.SetSendBitsPerSec(1000000);  // 100 bytes: 0.8 ms each
    SendBlocks(T, 10, 100);
    EXPECT_EQ(T.Delays, (std::vector<int32_t>{1, 1, 1, 1, 1, 1, 1, 1}));
    SendBlocks(T, 990, 100);
    // 100000 bytes at 1 Mbit/s: 800 ms, less than a millisecond still owed.
    EXPECT_EQ(T.Total(), 800);
}

TEST(IdInterceptThrottler, RatesThatDoNotDivideAddUpOverARun) {
    TSteppedThrottler T;
    T.SetBitsPerSec(7);
    SendBlocks(T, 7, 3);  // 168 bits at 7 bit/s: 24 s
    EXPECT_GE(T.Total(), 23999);
    EXPECT_LE(T.Total(), 24000);
    EXPECT_EQ(T.Delays.front(), 3428);
}

TEST(IdInterceptThrottler, EachDirectionHasItsOwnRate) {
    TSteppedThrottler T;
    T.SetBitsPerSec(8000);
    EXPECT_EQ(T.RecvBitsPerSec(), 8000);
    EXPECT_EQ(T.SendBitsPerSec(), 8000);
    T.SetRecvBitsPerSec(16000);
    T.SetSendBitsPerSec(0);
    TIdBytes LIn(1000, 'x');
    T.Receive(LIn);
    SendBlocks(T, 5, 1000);
    EXPECT_EQ(T.Delays, (std::vector<int32_t>{500}));
    EXPECT_EQ(T.BitsPerSec(), 8000);
    TIdBytes LEmpty;
    T.Receive(LEmpty);
    EXPECT_EQ(T.Delays.size(), 1u);
}

TEST(IdInterceptThrottler, TimeBetweenBlocksCountsButAPauseBuysNoBurst) {
    TSteppedThrottler T;
    T.SetBitsPerSec(80000);  // 100 bytes: 10 ms
    SendBlocks(T, 1, 100);
    // The time spent moving the next block is part of its time; the half
    // millisecond that does not make a whole one is owed to the next.
    T.Pass(1500000);
    SendBlocks(T, 2, 100);
    EXPECT_EQ(T.Delays, (std::vector<int32_t>{10, 8, 10}));
    // After a long pause a block still waits all but two milliseconds.
    T.Pass(60000000000);
    SendBlocks(T, 1, 100);
    EXPECT_EQ(T.Delays.back(), 8);
}

TEST(IdInterceptThrottler, WhatASleepOvershootsIsGivenBackByTheNextDelays) {
    TSteppedThrottler T;
    T.SetBitsPerSec(800000);  // 1000 bytes: 10 ms
    T.Oversleep = 3000000;
    SendBlocks(T, 100, 1000);
    EXPECT_EQ(T.Delays[0], 10);
    EXPECT_EQ(T.Delays[1], 7);
    // A second of bytes takes a second, and the last sleep's lateness.
    EXPECT_GE(T.Now, 1000000000);
    EXPECT_LE(T.Now, 1003000000);
    // Even a sleep far too long is made good, as far as 100 ms.
    TSteppedThrottler LLong;
    LLong.SetBitsPerSec(800000);
    LLong.Oversleep = 50000000;
    SendBlocks(LLong, 10, 1000);
    EXPECT_EQ(LLong.Delays.size(), 2u);
    EXPECT_LE(LLong.Now, 150000000);
}

TEST(IdInterceptThrottler, ChangingTheRateStartsANewSchedule) {
    TSteppedThrottler T;
    T.SetBitsPerSec(1000000);
    SendBlocks(T, 1, 100);  // 0.8 ms owed
    T.SetBitsPerSec(8000);
    SendBlocks(T, 1, 1000);
    EXPECT_EQ(T.Delays, (std::vector<int32_t>{1000}));
}

// A real connection through the throttler to an echo server.
struct TThrottledClient {
    test::TLineServer Server{test::EchoLines()};
    TOwned<TIdTCPClient> Client{new TIdTCPClient()};
    TOwned<TIdInterceptThrottler> Throttler{new TIdInterceptThrottler()};

    TThrottledClient() {
        Client->CreateIOHandler();
        Client->IOHandler()->SetIntercept(Throttler.get());
        Client->SetHost("127.0.0.1");
        Client->SetPort(Server.Port());
        Client->SetReadTimeout(10000);
        Client->Connect();
    }
};

TEST(IdInterceptThrottler, OnARealConnectionTheWritesAndReadsTakeTheirTimeAtLeast) {
    TThrottledClient C;
    C.Throttler->SetSendBitsPerSec(8000);
    const String LLine(998, 'a');  // 1000 bytes with CR LF
    auto LStart = std::chrono::steady_clock::now();
    C.Client->IOHandler()->WriteLn(LLine);
    EXPECT_GE(test::MillisecondsSince(LStart), 1000);
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), LLine);

    C.Throttler->SetSendBitsPerSec(0);
    C.Throttler->SetRecvBitsPerSec(8000);
    LStart = std::chrono::steady_clock::now();
    C.Client->IOHandler()->WriteLn(LLine);
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), LLine);
    EXPECT_GE(test::MillisecondsSince(LStart), 1000);

    // Small blocks are held too: twenty of 100 bytes at 80 kbit/s, 200 ms.
    C.Throttler->SetRecvBitsPerSec(0);
    C.Throttler->SetSendBitsPerSec(80000);
    LStart = std::chrono::steady_clock::now();
    for (int I = 0; I < 20; ++I) C.Client->IOHandler()->Write(String(100, 'b'));
    EXPECT_GE(test::MillisecondsSince(LStart), 198);
}

}  // namespace
}  // namespace qzv
