/*
 * Drives single socket handles, the handle collection and the IP address objects through their
 * public calls, with sockets bound to loopback. The usual path of a handle is that AllocateSocket
 * makes the socket, the setters choose an address and a port or port range, and Bind applies them,
 * after which Port gives the port really taken. Listen, Readable and Accept build on a bound
 * handle. Tests that need a port in use occupy it with a first listening handle and then bind a
 * second handle against it.
 */
#include "foundation/sockets/qzvIdSocketHandle.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/core/qzvIdAntiFreezeBase.h"
#include "foundation/sockets/qzvIdIPAddress.h"
#include "support/LineServer.h"

namespace qzv {
namespace {

using namespace std::chrono_literals;

// Socket handles use the stack of their owning component; the tests hold
// a use of their own.
class IdSocketHandle : public ::testing::Test {
protected:
    // The use is taken in the constructor and given back in the destructor, so it outlasts the
    // handles: those are locals of the test body and are gone before the fixture is.
    IdSocketHandle() { TIdStack::IncUsage(); }
    ~IdSocketHandle() override { TIdStack::DecUsage(); }
};
using IdSocketHandles = IdSocketHandle;

// A port range of three free ports [P-2, P].
struct TRange {
    uint16_t Min = 0, Max = 0;
};

// FreePortRange gives the highest port of the free run, or 0 when it finds none. With a result of
// 50002 the range is 50000 to 50002. Failure comes back as {0, 0}, so callers must check Max
// first.
TRange FreeRange() {
    const uint16_t L = test::FreePortRange(3);
    if (L == 0) return {};
    return {uint16_t(L - 2), L};
}

TEST_F(IdSocketHandle, PortRangeIsSearchedDownward) {
    TRange R = FreeRange();
    ASSERT_NE(R.Max, 0);
    TOwned<TIdSocketHandle> LTaken(new TIdSocketHandle());
    LTaken->AllocateSocket();
    LTaken->SetIP("127.0.0.1");
    LTaken->SetPort(R.Max);
    // Reuse is off on both handles, because address reuse could let the second bind succeed on the
    // port already taken.
    LTaken->SetReuseSocket(rsFalse);
    LTaken->Bind();
    LTaken->Listen(1);
    TOwned<TIdSocketHandle> H(new TIdSocketHandle());
    H->AllocateSocket();
    H->SetIP("127.0.0.1");
    H->SetReuseSocket(rsFalse);
    H->SetClientPortMin(R.Min);
    H->SetClientPortMax(R.Max);
    H->Bind();
    // With 50002 taken, the search from the top ends at 50001; a search from the bottom would have
    // given 50000.
    EXPECT_EQ(H->Port(), R.Max - 1) << "the highest free port of the range";
}

TEST_F(IdSocketHandle, RangeRules) {
    // A range with a zero end is no range: the system picks the port.
    TOwned<TIdSocketHandle> H(new TIdSocketHandle());
    H->AllocateSocket();
    H->SetIP("127.0.0.1");
    H->SetClientPortMin(0);
    H->SetClientPortMax(6000);
    H->Bind();
    EXPECT_NE(H->Port(), 0);
    EXPECT_NE(H->Port(), 6000);

    TOwned<TIdSocketHandle> R(new TIdSocketHandle());
    R->AllocateSocket();
    R->SetClientPortMin(6000);
    // Both ends are set but the minimum lies above the maximum, so Bind raises instead of swapping
    // them or falling back to a system port.
    R->SetClientPortMax(5000);
    try {
        R->Bind();
        ADD_FAILURE();
    } catch (const EIdInvalidPortRange& E) {
        EXPECT_EQ(E.Message(), "Invalid Port Range (6000 - 5000)");
    }
    // A port set wins over the range.
    uint16_t LPort = test::FreePortRange(1);
    TOwned<TIdSocketHandle> P(new TIdSocketHandle());
    P->AllocateSocket();
    P->SetIP("127.0.0.1");
    P->SetPort(LPort);
    P->SetClientPortMin(5000);
    P->SetClientPortMax(5002);
    P->Bind();
    EXPECT_EQ(P->Port(), LPort);
}

TEST_F(IdSocketHandle, NoFreePortInTheRangeAndPlainBindFailure) {
    TOwned<TIdSocketHandle> LTaken(new TIdSocketHandle());
    LTaken->AllocateSocket();
    LTaken->SetIP("127.0.0.1");
    LTaken->SetReuseSocket(rsFalse);
    LTaken->Bind();
    LTaken->Listen(1);
    // No port was set, so the system chose one in Bind and Port now reads the real number.
    uint16_t LPort = LTaken->Port();
    TOwned<TIdSocketHandle> H(new TIdSocketHandle());
    H->AllocateSocket();
    H->SetIP("127.0.0.1");
    H->SetReuseSocket(rsFalse);
    H->SetClientPortMin(LPort);
    H->SetClientPortMax(LPort);
    try {
        H->Bind();
        ADD_FAILURE();
    } catch (const EIdCanNotBindPortInRange& E) {
        EXPECT_EQ(E.Message(), Format(RSCanNotBindPortInRange, {LPort, LPort}));
    }
    // H stays usable after the failed bind. A zero minimum switches the range off, and the same
    // taken port is now tried as a fixed port, which raises the other exception with the socket
    // error inside it.
    H->SetClientPortMin(0);
    H->SetPort(LPort);
    try {
        H->Bind();
        ADD_FAILURE();
    } catch (const EIdCouldNotBindSocket& E) {
        EXPECT_EQ(E.Message(), "Could not bind socket.");
        ASSERT_TRUE(E.InnerException());
        try {
            std::rethrow_exception(E.InnerException());
        } catch (const EIdSocketError& AInner) {
            // 10048 is Winsock's code for an address already in use.
            EXPECT_EQ(AInner.LastError(), 10048);
        }
    }
}

TEST_F(IdSocketHandle, StateAndOptions) {
    TOwned<TIdSocketHandle> H(new TIdSocketHandle());
    EXPECT_FALSE(H->HandleAllocated());
    EXPECT_EQ(H->Handle(), Id_INVALID_SOCKET);
    EXPECT_EQ(H->SocketType(), 0);
    // Without a socket there is nothing to wait on, so Readable raises instead of returning false.
    EXPECT_THROW(H->Readable(10), EIdConnClosedGracefully);
    H->AllocateSocket();
    EXPECT_TRUE(H->HandleAllocated());
    EXPECT_EQ(H->SocketType(), 1);
    EXPECT_TRUE(H->UseNagle()) << "mirrors the new socket";
    H->SetUseNagle(false);
    int32_t LNoDelay = 0;
    H->GetSockOpt(win::IPPROTO_TCP, win::TCP_NODELAY, LNoDelay);
    // The two settings are inverse: Nagle off means TCP_NODELAY on.
    EXPECT_NE(LNoDelay, 0);
    try {
        // An allocated socket is enough for the refusal, even though nothing is connected yet.
        // After CloseSocket the same call is accepted.
        H->SetIPVersion(Id_IPv6);
        ADD_FAILURE();
    } catch (const EIdCannotSetIPVersionWhenConnected& E) {
        EXPECT_EQ(E.Message(), "Cannot change IPVersion when connected");
    }
    H->SetIP("127.0.0.1");
    H->Bind();
    H->CloseSocket();
    EXPECT_FALSE(H->HandleAllocated());
    EXPECT_EQ(H->IP(), "127.0.0.1") << "closing keeps the addresses";
    EXPECT_THROW(H->Readable(10), EIdConnClosedGracefully);
    H->SetIPVersion(Id_IPv6);
    EXPECT_EQ(H->LingerState(), 0);

    TOwned<TIdSocketHandle> LCopy(new TIdSocketHandle());
    LCopy->Assign(*H);
    EXPECT_EQ(LCopy->IP(), "127.0.0.1");
    EXPECT_EQ(LCopy->IPVersion(), Id_IPv6);
}

TEST_F(IdSocketHandle, ReadableWaitsAndAcceptTakesTheConnection) {
    TOwned<TIdSocketHandle> LListener(new TIdSocketHandle());
    LListener->AllocateSocket();
    LListener->SetIP("127.0.0.1");
    LListener->Bind();
    LListener->Listen(5);
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(LListener->Readable(100));
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, 90ms);
    int LFd = test::ConnectLoopback(LListener->Port());
    ASSERT_GE(LFd, 0);
    // A listener becomes readable when a connection waits in its queue. The system completes the
    // handshake by itself, so the client is connected before Accept is called.
    EXPECT_TRUE(LListener->Readable(2000));
    TOwned<TIdSocketHandle> LAccepted(new TIdSocketHandle());
    EXPECT_TRUE(LAccepted->Accept(LListener->Handle()));
    EXPECT_EQ(LAccepted->IP(), "127.0.0.1");
    // An accepted socket keeps the listener's local port; the peer's address and port tell
    // connections apart.
    EXPECT_EQ(LAccepted->Port(), LListener->Port());
    EXPECT_NE(LAccepted->PeerPort(), 0);
    test::TPeerLink LClient(LFd);
}

// An anti-freeze on the main thread makes waits go in its slices.
class TCountingAntiFreeze : public TIdAntiFreezeBase {
public:
    using TIdAntiFreezeBase::TIdAntiFreezeBase;
    void Process() override { ++Calls; }
    int Calls = 0;
};

TEST_F(IdSocketHandle, ReadableWaitsInAntiFreezeSlices) {
    // The handle is never given this object: its existence is enough to make Readable split its
    // wait.
    TOwned<TCountingAntiFreeze> LAntiFreeze(new TCountingAntiFreeze());
    LAntiFreeze->SetIdleTimeOut(100);
    TOwned<TIdSocketHandle> H(new TIdSocketHandle());
    H->AllocateSocket();
    H->SetIP("127.0.0.1");
    H->Bind();
    H->Listen(1);
    auto LStart = std::chrono::steady_clock::now();
    EXPECT_FALSE(H->Readable(250));  // 100, 100, then 50
    EXPECT_GE(std::chrono::steady_clock::now() - LStart, 240ms);
    EXPECT_EQ(LAntiFreeze->Calls, 3);
}

// Only ever to loopback: a broadcast with an address given goes there, with
// SO_BROADCAST set back afterwards.
TEST_F(IdSocketHandle, BroadcastToAGivenAddressAndTheIPv6Refusal) {
    test::TUdpEcho LEcho;
    TOwned<TIdSocketHandle> H(new TIdSocketHandle());
    H->AllocateSocket(win::SOCK_DGRAM, 0);
    H->SetIP("127.0.0.1");
    H->Bind();
    H->Broadcast(String("hello"), LEcho.Port(), " 127.0.0.1 ");
    // Starting from -1 shows that the 0 checked below was really written by GetSockOpt.
    int32_t LBroadcast = -1;
    H->GetSockOpt(win::SOL_SOCKET, win::SO_BROADCAST, LBroadcast);
    EXPECT_EQ(LBroadcast, 0);
    ASSERT_TRUE(H->Readable(5000));
    TIdBytes LBuffer(64);
    String LIP;
    uint16_t LPort = 0;
    TIdIPVersion LVersion;
    EXPECT_EQ(H->RecvFrom(LBuffer, LIP, LPort, LVersion), 5);
    // The echo comes back from the port the broadcast was sent to, which proves that the five
    // bytes arrived there.
    EXPECT_EQ(LPort, LEcho.Port());

    TOwned<TIdSocketHandle> L6(new TIdSocketHandle());
    L6->SetIPVersion(Id_IPv6);
    try {
        // L6 has no socket yet; the address family is refused before one is needed.
        L6->Broadcast(TIdBytes{1}, 9);
        ADD_FAILURE();
    } catch (const EIdIPVersionUnsupported& E) {
        EXPECT_EQ(E.Message(), "The requested IPVersion / Address family is not supported.");
    }
}

// The alias gives these tests their own suite name while they share the fixture above.
TEST_F(IdSocketHandles, DefaultPortAndLookupByHandle) {
    TIdSocketHandles L;
    L.SetDefaultPort(8080);
    TIdSocketHandle* A = L.Add();
    TIdSocketHandle* B = L.Add();
    EXPECT_EQ(A->Port(), 8080);
    // Neither item has a socket yet, so both hold Id_INVALID_SOCKET and the lookup cannot tell
    // them apart.
    EXPECT_EQ(L.BindingByHandle(Id_INVALID_SOCKET), B) << "the later one of two with the same handle";
    A->AllocateSocket();
    EXPECT_EQ(L.BindingByHandle(A->Handle()), A);
}

//--- IP addresses ----------------------------------------------------------------------

TEST(IdIPAddress, ParsingComparingAndWireForm) {
    auto LFour = TIdIPAddress::MakeAddressObject("192.168.0.1");
    ASSERT_TRUE(LFour);
    EXPECT_EQ(LFour->AddrType(), Id_IPv4);
    EXPECT_EQ(LFour->HToNBytes(), (TIdBytes{0xC0, 0xA8, 0x00, 0x01}));
    EXPECT_EQ(LFour->IPAsString(), "192.168.0.1");
    EXPECT_EQ(LFour->IPv6AsString(), "");

    auto LSix = TIdIPAddress::MakeAddressObject("::1");
    ASSERT_TRUE(LSix);
    EXPECT_EQ(LSix->AddrType(), Id_IPv6);
    TIdBytes LSixWire(16, 0);
    LSixWire[15] = 1;
    EXPECT_EQ(LSix->HToNBytes(), LSixWire);
    EXPECT_EQ(LSix->IPv4AsString(), "");
    // Text that is no address, or an address of the other family than the one asked for, gives a
    // null object and no exception.
    EXPECT_FALSE(TIdIPAddress::MakeAddressObject("example.com"));
    EXPECT_FALSE(TIdIPAddress::MakeAddressObject("::1", Id_IPv4));
    EXPECT_FALSE(TIdIPAddress::MakeAddressObject("10.0.0.1", Id_IPv6));

    struct Case {
        const char* Mine;
        const char* Other;
        int32_t Result;
        bool Err;
    };
    // Parts are compared as numbers: 10 is above 2, although "10" sorts before "2" as text. A
    // result of 0 means equal only when the error flag is false, since failed comparisons return 0
    // too.
    for (Case C : {Case{"10.0.0.10", "10.0.0.2", 1, false}, Case{"10.0.0.2", "10.0.0.10", -1, false},
                   Case{"10.0.0.2", "10.0.0.2", 0, false}, Case{"10.0.0.10", "::1", 0, true},
                   Case{"10.0.0.10", "a name", 0, true}, Case{"fe80::2", "fe80::10", -1, false},
                   Case{"ff00::", "fe80::ffff", 1, false}}) {
        auto LMine = TIdIPAddress::MakeAddressObject(C.Mine);
        // The flag starts as the opposite of what is expected, so CompareAddress must write it on
        // success as well as on failure.
        bool LErr = !C.Err;
        EXPECT_EQ(LMine->CompareAddress(C.Other, LErr), C.Result) << C.Mine << " vs " << C.Other;
        EXPECT_EQ(LErr, C.Err) << C.Mine << " vs " << C.Other;
    }
}

}  // namespace
}  // namespace qzv
