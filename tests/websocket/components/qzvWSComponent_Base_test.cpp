// Event delivery of the WebSocket components: the seven connection events
// and the handshake event in the three notify modes, held messages, the
// freeing of closed connections, and destruction with work still pending.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/Threads.h"
#include "support/WSComponents.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::PumpUntil;
using test::TCountedWSConnection;
using test::TEventCounter;
using test::TTestWSServerComponent;

// What the handlers saw, in order, with the thread each ran on.
struct TRecorder {
    std::mutex Lock;
    std::vector<std::string> Items;
    std::vector<std::thread::id> Threads;
    TEventCounter Count;

    void Add(const std::string& AItem) {
        {
            std::lock_guard L(Lock);
            Items.push_back(AItem);
            Threads.push_back(std::this_thread::get_id());
        }
        // Outside the block that holds Lock, so the recorder never calls into the counter while
        // holding its own lock.
        Count.Bump();
    }
    // Returns a copy made under the lock, so a test can compare it while handlers on other threads
    // may still be adding.
    std::vector<std::string> Seen() {
        std::lock_guard L(Lock);
        return Items;
    }
    std::vector<std::thread::id> SeenOn() {
        std::lock_guard L(Lock);
        return Threads;
    }
    int Size() {
        std::lock_guard L(Lock);
        return static_cast<int>(Items.size());
    }
};

// The caller owns the component. Resetting the returned pointer destroys it, which is how the
// destruction tests trigger what they check.
TOwned<TTestWSServerComponent> MakeComponent(TwsNotifyEvent AMode) {
    TOwned<TTestWSServerComponent> L(new TTestWSServerComponent());
    L->SetNotifyEvents(AMode);
    // Closed connections are freed as soon as their disconnect was delivered.
    L->Optimizations().ConnectionsFree.Enabled = false;
    return L;
}

// Runs the call on the main thread's queue until it is done (all queued
// calls run in order).
void PumpAll() {
    // Stops at the first round in which CheckSynchronize returns false. The cap of 1000 rounds
    // ends the loop even if handlers keep queueing new calls.
    for (int I = 0; I < 1000 && CheckSynchronize(0); ++I) {
    }
}

//--- The table of events and modes --------------------------------------------------------

enum TKind { kConnect, kDisconnect, kMessage, kBinary, kFragment, kError, kException, kHandshake };

// The table is indexed by the enum value, so its names must stay in the order of TKind. They
// become part of the generated test names, where googletest accepts only letters, digits and
// underscores.
const char* KindName(TKind K) {
    static const char* const KNames[] = {"connect", "disconnect", "message", "binary",
                                         "fragment", "error", "exception", "handshake"};
    return KNames[K];
}

const char* ModeName(TwsNotifyEvent M) {
    return M == neNoSync ? "nosync" : M == neAsynchronous ? "asynchronous" : "synchronous";
}

// Five connections; each raise uses connection I for connect, disconnect and
// the handshake (so their order shows), connection 0 otherwise.
class EventDelivery : public ::testing::TestWithParam<std::tuple<TwsNotifyEvent, TKind>> {
protected:
    // Runs anew for each row. The five connections get the numbers 0 to 4, which Name turns back
    // into c0 to c4.
    void SetUp() override {
        Mode = std::get<0>(GetParam());
        Kind = std::get<1>(GetParam());
        C = MakeComponent(Mode);
        for (int I = 0; I < 5; ++I) {
            auto* L = new TCountedWSConnection(Freed);
            Connections.push_back(L);
            Index[L] = I;
        }
    }
    void TearDown() override {
        // The component goes first, while the connections it may still refer to are alive.
        C.reset();
        // Connections the test did not give away.
        if (Kind != kDisconnect) {
            // In the disconnect rows the component has already freed all five, so freeing them
            // here as well would be a second delete.
            for (auto* L : Connections) L->Free();
        }
    }

    // Relies on SetUp having entered the connection: operator[] inserts 0 for a key it does not
    // find, which would read as c0.
    std::string Name(TqzvWSConnection* AConnection) { return "c" + std::to_string(Index[AConnection]); }

    // The handler of the row's kind records what it is given.
    void Assign(TRecorder& R) {
        switch (Kind) {
            case kConnect: C->OnConnect = [&](TqzvWSConnection* X) { R.Add(Name(X)); }; break;
            case kDisconnect:
                C->OnDisconnect = [&](TqzvWSConnection* X, int32_t ACode) {
                    // Name and code form one item, so a code delivered with the wrong connection
                    // shows: connection 3 must give c3:1003.
                    R.Add(Name(X) + ":" + std::to_string(ACode));
                };
                break;
            case kMessage: C->OnMessage = [&](TqzvWSConnection*, const String& T) { R.Add(T); }; break;
            case kBinary:
                C->OnBinary = [&](TqzvWSConnection*, TMemoryStream& D) {
                    R.Add(std::string(static_cast<const char*>(D.Memory()), static_cast<size_t>(D.Size())));
                };
                break;
            case kFragment:
                C->OnFragmented = [&](TqzvWSConnection*, TMemoryStream& D, TOpcode O, bool AContinuation) {
                    // Data, opcode and continuation flag are joined into one item, so a fragment
                    // that arrives with another fragment's flags fails the comparison.
                    R.Add(std::string(static_cast<const char*>(D.Memory()), static_cast<size_t>(D.Size())) + "/" +
                          std::to_string(O) + "/" + (AContinuation ? "c" : "-"));
                };
                break;
            case kError: C->OnError = [&](TqzvWSConnection*, const String& T) { R.Add(T); }; break;
            case kException:
                C->OnException = [&](TqzvWSConnection*, Exception& E) {
                    // E refers to a polymorphic object, so typeid gives its real class. The suffix
                    // shows that the handler received the class that was raised and not just its
                    // text.
                    R.Add(E.Message() + (typeid(E) == typeid(EIdSocketError) ? "/socket" : "/other"));
                };
                break;
            case kHandshake:
                C->OnHandshake = [&](TqzvWSConnection* X, TStringList& H) {
                    R.Add(Name(X) + ":" + H.Strings(0));
                    // Changes the list the handler was given. Raise looks for this line in the
                    // connection's response headers as soon as DoNotifyHandshake has returned.
                    H.Add("X-Changed: yes");
                };
                break;
        }
    }
    // Clears the three kinds that can be held, which are the only ones HeldDelivery runs with.
    void Unassign() {
        C->OnMessage = nullptr;
        C->OnBinary = nullptr;
        C->OnFragmented = nullptr;
    }

    // The I-th notification of the row's kind, from the calling thread.
    void Raise(int I) {
        const std::string N = std::to_string(I);
        TqzvWSConnection* X = Connections[static_cast<size_t>(I)];
        TqzvWSConnection* X0 = Connections[0];
        switch (Kind) {
            case kConnect: C->DoNotifyConnect(X); break;
            case kDisconnect:
                // The codes run from 1000 to 1004, a different one for each connection.
                X->SetCloseCode(1000 + I);
                // The component may have freed X by the time this returns, so nothing after it may
                // touch X.
                C->DoNotifyDisconnect(X);
                break;
            case kMessage:
                // Each raise overwrites the text of the same connection. In the asynchronous mode
                // all five are raised before the first is handled, so m0 to m4 come out right only
                // if each notification took its own copy.
                X0->SetMsgReceived("m" + N);
                C->DoNotifyMessage(X0);
                break;
            case kBinary: {
                TMemoryStream& S = *X0->MsgBinaryReceived();
                // The connection's one stream is cleared and refilled for each raise, so a waiting
                // notification cannot depend on its later contents.
                S.Clear();
                const std::string B = "b" + N;
                S.WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
                C->DoNotifyBinary(X0);
                break;
            }
            case kFragment: {
                // This stream ends with the case. An asynchronous or held handler runs after that,
                // so the notification has to carry its own copy of the data.
                TMemoryStream S;
                const std::string B = "f" + N;
                S.WriteBuffer(B.data(), static_cast<int64_t>(B.size()));
                // The first fragment opens a text message and the other four continue it, so the
                // flag is false for I = 0 and true for 1 to 4.
                C->DoNotifyFragmented(X0, S, I == 0 ? opText : opContinuation, I > 0);
                break;
            }
            case kError:
                X0->SetMsgError("e" + N);
                C->DoNotifyError(X0);
                break;
            case kException: {
                EIdSocketError E(10054, "x" + N);
                X0->SetMsgException("x" + N);
                // E lives in this block, so the pointer is set just for the call and withdrawn
                // right after it. A handler that runs later must still see an exception of the
                // same class and text.
                X0->SetRawException(&E);
                C->DoNotifyException(X0);
                X0->SetRawException(nullptr);
                break;
            }
            case kHandshake:
                // Starting from an empty list makes the line added next the one the handler reads
                // with Strings(0).
                X->HeadersResponse().Clear();
                X->HeadersResponse().Add("h" + N);
                C->DoNotifyHandshake(X);
                // The handshake waits for its handler in every mode.
                HandshakeChanged += X->HeadersResponse().IndexOf("X-Changed: yes") >= 0 ? 1 : 0;
                break;
        }
    }

    // Mirrors what Assign records for what Raise sends, so a change to one of the three needs the
    // other two. For I = 2 the disconnect row gives c2:1002 and the exception row x2/socket.
    std::string Expected(int I) {
        const std::string N = std::to_string(I);
        switch (Kind) {
            case kConnect: return "c" + N;
            case kDisconnect: return "c" + N + ":" + std::to_string(1000 + I);
            case kMessage: return "m" + N;
            case kBinary: return "b" + N;
            case kFragment: return "f" + N + "/" + std::to_string(I == 0 ? opText : opContinuation) + (I > 0 ? "/c" : "/-");
            case kError: return "e" + N;
            case kException: return "x" + N + "/socket";
            case kHandshake: return "c" + N + ":h" + N;
        }
        return "";
    }

    // Raises the five from another thread and delivers them. Returns how
    // many had been delivered when a call queued right after the first
    // notification ran (main-thread modes), or -1.
    int RaiseFive(TRecorder& R, std::thread::id& ARaiser, bool ADelivers = true) {
        // Keeps -1 in the modes that queue no marker, and that is then the return value.
        std::atomic<int> LAtMarker{-1};
        std::atomic<bool> LDone{false};
        // Filled by the worker and read after the join, so it needs no lock.
        std::vector<int> LSeenAfter;
        std::thread LWorker([&] {
            ARaiser = std::this_thread::get_id();
            for (int I = 0; I < 5; ++I) {
                Raise(I);
                // The count is taken where a raise waits for its handler; after an asynchronous
                // raise it would say nothing.
                if (Mode == neSynchronous || Kind == kHandshake) LSeenAfter.push_back(R.Size());
                // The marker is queued right behind the first notification. As the main thread
                // pumps only after all five were raised, the drain that the first one queued
                // should take the other four along, so the marker sees 5 and not 1.
                if (I == 0 && Mode == neAsynchronous && Kind != kHandshake)
                    QueueMethod([&] { LAtMarker = R.Size(); });
            }
            LDone = true;
        });
        if (Mode == neAsynchronous && Kind != kHandshake) {
            // Everything is queued before the main thread looks.
            LWorker.join();
            EXPECT_TRUE(PumpUntil([&] { return LAtMarker.load() >= 0; }, 10000));
            PumpAll();
        } else {
            // A synchronous raise waits for the main thread. Joining first would leave both
            // threads waiting for each other, so the main thread pumps until the worker reports
            // that it is done.
            EXPECT_TRUE(PumpUntil([&] { return LDone.load(); }, 10000));
            LWorker.join();
        }
        // Held rows pass false for ADelivers, because their raises return with nothing delivered.
        if (ADelivers && !LSeenAfter.empty()) {
            // A synchronised raise returns once its handler has run.
            for (int I = 0; I < 5; ++I) EXPECT_GE(LSeenAfter[static_cast<size_t>(I)], I + 1) << I;
        }
        return LAtMarker.load();
    }

    TwsNotifyEvent Mode = neNoSync;
    TKind Kind = kConnect;
    TOwned<TTestWSServerComponent> C;
    std::atomic<int> Freed{0};
    std::vector<TCountedWSConnection*> Connections;
    std::map<TqzvWSConnection*, int> Index;
    std::atomic<int> HandshakeChanged{0};
};

TEST_P(EventDelivery, RunsOnTheModesThreadInArrivalOrder) {
    TRecorder R;
    Assign(R);
    std::thread::id LRaiser;
    const int LAtMarker = RaiseFive(R, LRaiser);

    std::vector<std::string> LExpected;
    for (int I = 0; I < 5; ++I) LExpected.push_back(Expected(I));
    EXPECT_EQ(R.Seen(), LExpected);
    // This covers the handshake too: in the asynchronous mode it runs on the main thread like the
    // other kinds, except that its raise waits for it.
    const bool LOnRaiser = Mode == neNoSync;
    for (std::thread::id T : R.SeenOn()) {
        if (LOnRaiser)
            EXPECT_EQ(T, LRaiser);
        else
            EXPECT_EQ(T, std::this_thread::get_id()) << "the main thread";
    }
    if (Mode == neAsynchronous && Kind != kHandshake) {
        EXPECT_EQ(LAtMarker, 5) << "the first drain delivers all five";
    }
    if (Kind == kHandshake) {
        // The added header was there after each of the five raises, so each had waited for its
        // handler.
        EXPECT_EQ(HandshakeChanged.load(), 5);
    }
    if (Kind == kDisconnect) {
        EXPECT_EQ(Freed.load(), 5) << "each closed connection freed once";
    }
}

// Messages, binaries and fragments can be held.
class HeldDelivery : public EventDelivery {};

TEST_P(HeldDelivery, WaitsForTheReleaseAndUnhandledOnesAreNeverHeld) {
    TRecorder R;
    Assign(R);
    C->SetQueueMessages(true);
    std::thread::id LRaiser;
    RaiseFive(R, LRaiser, false);
    EXPECT_EQ(R.Size(), 0);
    // The release delivers inside this call. All five have arrived, in order, when it returns,
    // without any pumping and in each of the three modes.
    C->SetQueueMessages(false);
    std::vector<std::string> LExpected;
    for (int I = 0; I < 5; ++I) LExpected.push_back(Expected(I));
    EXPECT_EQ(R.Seen(), LExpected);
    for (std::thread::id T : R.SeenOn()) EXPECT_EQ(T, std::this_thread::get_id()) << "released by the caller";

    // Without a handler nothing accumulates: a handler assigned later gets
    // nothing from the release.
    TRecorder LLater;
    Unassign();
    C->SetQueueMessages(true);
    RaiseFive(LLater, LRaiser, false);
    // Assigned after the raises but before the release, so a notification kept without a handler
    // would show up in LLater.
    Assign(LLater);
    C->SetQueueMessages(false);
    EXPECT_EQ(LLater.Size(), 0);
}

// Three modes by eight kinds make 24 rows.
INSTANTIATE_TEST_SUITE_P(Modes, EventDelivery,
                         ::testing::Combine(::testing::Values(neNoSync, neAsynchronous, neSynchronous),
                                            ::testing::Values(kConnect, kDisconnect, kMessage, kBinary, kFragment,
                                                              kError, kException, kHandshake)),
                         [](const auto& I) {
                             // Joins mode and kind, as in nosync_connect. The name must be unique
                             // within the suite.
                             return std::string(ModeName(std::get<0>(I.param))) + "_" + KindName(std::get<1>(I.param));
                         });

// Leaves out the kinds that are not held, so 9 rows remain. The fixture's Assign, Raise and
// Expected are reused unchanged.
INSTANTIATE_TEST_SUITE_P(Modes, HeldDelivery,
                         ::testing::Combine(::testing::Values(neNoSync, neAsynchronous, neSynchronous),
                                            ::testing::Values(kMessage, kBinary, kFragment)),
                         [](const auto& I) {
                             return std::string(ModeName(std::get<0>(I.param))) + "_" + KindName(std::get<1>(I.param));
                         });

//--- Single rules ----------------------------------------------------------------------------

TEST(WSComponentBase, InternalConnectionsRaiseNothingAndTheirDisconnectFreesSilently) {
    // One mode that would call the handlers directly and one that would queue them; the PumpAll
    // below gives the queued case its chance to show.
    for (TwsNotifyEvent M : {neNoSync, neAsynchronous}) {
        SCOPED_TRACE(ModeName(M));
        auto C = MakeComponent(M);
        TRecorder R;
        C->OnConnect = [&](TqzvWSConnection*) { R.Add("connect"); };
        C->OnMessage = [&](TqzvWSConnection*, const String&) { R.Add("message"); };
        C->OnError = [&](TqzvWSConnection*, const String&) { R.Add("error"); };
        C->OnDisconnect = [&](TqzvWSConnection*, int32_t) { R.Add("disconnect"); };
        std::atomic<int> LFreed{0};
        auto* X = new TCountedWSConnection(LFreed);
        X->SetIsInternal(true);
        C->DoNotifyConnect(X);
        X->SetMsgReceived("m");
        C->DoNotifyMessage(X);
        C->DoNotifyError(X);
        C->DoNotifyDisconnect(X);
        // Checked before PumpAll: even in the asynchronous mode the disconnect of an internal
        // connection frees it within the call.
        EXPECT_EQ(LFreed.load(), 1) << "freed at once";
        PumpAll();
        EXPECT_EQ(R.Size(), 0);
    }
}

TEST(WSComponentBase, ExceptionEventsGetTheCallersTextAndACopyOfTheClass) {
    // Without synchronisation the handler runs inside DoException on this thread, so LSeen needs
    // no lock.
    auto C = MakeComponent(neNoSync);
    std::vector<std::string> LSeen;
    C->OnException = [&](TqzvWSConnection*, Exception& E) { LSeen.push_back(E.Message()); };
    // No exception: a temporary one carries the text.
    C->DoException(nullptr, "no exception", nullptr);
    // An exception without a message shows the caller's text.
    Exception LEmpty("");
    C->DoException(nullptr, "empty message", &LEmpty);
    EXPECT_EQ(LSeen, (std::vector<std::string>{"no exception", "empty message"}));

    // A waiting copy keeps class and message, not the error code.
    EIdSocketError LSource(10054, "reset");
    auto LCopy = CopyNotifyException(LSource);
    const Exception& LCopied = *LCopy;
    ASSERT_EQ(typeid(LCopied), typeid(EIdSocketError));
    EXPECT_EQ(LCopy->Message(), "reset");
    EXPECT_EQ(static_cast<EIdSocketError&>(*LCopy).LastError(), 0);
    // A class declared here, which CopyNotifyException cannot know. Its copy is a plain Exception,
    // so a handler that tests for such a class would not find it in the copy.
    class TOther : public Exception {
        using Exception::Exception;
    };
    TOther LOther("other");
    auto LPlain = CopyNotifyException(LOther);
    const Exception& LPlainCopy = *LPlain;
    EXPECT_EQ(typeid(LPlainCopy), typeid(Exception));
}

TEST(WSComponentBase, FailuresDropTheConnectionWhetherOrNotAHandlerIsThere) {
    auto C = MakeComponent(neNoSync);
    std::atomic<int> LFreed{0};
    TOwned<TCountedWSConnection> X(new TCountedWSConnection(LFreed));
    // No handler is assigned yet, so this is the case in which nobody hears of the error; the
    // connection has to be dropped all the same.
    C->DoError(X.get(), "broken");
    EXPECT_TRUE(X->Disconnected());
    TOwned<TCountedWSConnection> Y(new TCountedWSConnection(LFreed));
    std::string LError;
    C->OnError = [&](TqzvWSConnection*, const String& T) { LError = T; };
    C->DoError(Y.get(), "broken too");
    EXPECT_EQ(LError, "broken too");
    EXPECT_TRUE(Y->Disconnected());
}

TEST(WSComponentBase, SwitchingTheHoldOffDuringTheReleaseChangesNothing) {
    auto C = MakeComponent(neNoSync);
    std::vector<std::string> LSeen;
    C->OnMessage = [&](TqzvWSConnection*, const String& T) {
        LSeen.push_back(T);
        // Switches the hold off and on again from inside the release. The running release must
        // neither restart nor stop: a, b and c arrive once each, and the hold is off at the end
        // although the last inner call asked for it.
        C->SetQueueMessages(false);
        C->SetQueueMessages(true);
    };
    C->SetQueueMessages(true);
    std::atomic<int> LFreed{0};
    TOwned<TCountedWSConnection> X(new TCountedWSConnection(LFreed));
    for (const char* T : {"a", "b", "c"}) {
        X->SetMsgReceived(T);
        C->DoNotifyMessage(X.get());
    }
    C->SetQueueMessages(false);
    EXPECT_EQ(LSeen, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(C->QueueMessages());
}

//--- Destruction -------------------------------------------------------------------------------

TEST(WSComponentBase, APendingDisconnectFreesItsConnectionOnDestructionWithoutAnEvent) {
    auto C = MakeComponent(neAsynchronous);
    std::atomic<int> LFreed{0};
    std::atomic<int> LEvents{0};
    C->OnDisconnect = [&](TqzvWSConnection*, int32_t) { ++LEvents; };
    C->OnMessage = [&](TqzvWSConnection*, const String&) { ++LEvents; };
    auto* X = new TCountedWSConnection(LFreed);
    // Both notifications are queued from the worker and the main thread does not pump, so they are
    // still waiting when the component is destroyed.
    std::thread([&] {
        X->SetMsgReceived("late");
        C->DoNotifyMessage(X);
        C->DoNotifyDisconnect(X);
    }).join();
    // Destruction has to take X from the waiting disconnect and free it, as no drain will do so
    // later.
    C.reset();
    EXPECT_EQ(LFreed.load(), 1);
    // The drains queued before run now and touch nothing.
    PumpAll();
    EXPECT_EQ(LEvents.load(), 0);
    EXPECT_EQ(LFreed.load(), 1);
}

TEST(WSComponentBase, AConnectionStillReferredToByAHeldMessageIsFreedAfterIt) {
    auto C = MakeComponent(neNoSync);
    std::atomic<int> LFreed{0};
    std::vector<std::string> LSeen;
    auto* X = new TCountedWSConnection(LFreed);
    C->OnMessage = [&](TqzvWSConnection* AConnection, const String& T) {
        // A trailing question mark would show that the message came with a different connection.
        LSeen.push_back(T + (AConnection == X ? "" : "?"));
    };
    C->SetQueueMessages(true);
    X->SetMsgReceived("held");
    C->DoNotifyMessage(X);
    C->DoNotifyDisconnect(X);
    EXPECT_EQ(LFreed.load(), 0) << "a held message still refers to it";
    // The release delivers the message while its connection is still alive and frees the
    // connection afterwards, all before the call returns.
    C->SetQueueMessages(false);
    EXPECT_EQ(LSeen, std::vector<std::string>{"held"});
    EXPECT_EQ(LFreed.load(), 1);
}

// If the component kept its queue locked while calling a handler, the reader would block in
// DoNotifyMessage while the handler waited for the reader. Both waits would then run into their
// time limits.
TEST(WSComponentBase, AHandlerMayWaitForTheReaderThatKeepsAppending) {
    auto C = MakeComponent(neAsynchronous);
    std::atomic<int> LFreed{0};
    TOwned<TCountedWSConnection> X(new TCountedWSConnection(LFreed));
    std::atomic<bool> LStop{false};
    std::atomic<bool> LReaderDone{false};
    std::atomic<int> LAppended{0};
    // A reader that appends until it is told to stop, at least once after
    // the first handler started.
    std::thread LReader([&] {
        // The bound ends the reader even if no handler ever sets LStop.
        for (int I = 0; I < 100000 && !LStop.load(); ++I) {
            C->DoNotifyMessage(X.get());
            ++LAppended;
        }
        C->DoNotifyMessage(X.get());
        LReaderDone = true;
    });
    std::atomic<bool> LWaited{false};
    C->OnMessage = [&](TqzvWSConnection*, const String&) {
        // The first message sets the flag and goes on to wait, and messages after it return here.
        // A wait that times out stores false, so the check below does not take it for a success.
        if (LWaited.exchange(true)) return;
        LStop = true;
        // The reader appends while this handler runs; it must get through.
        LWaited = test::WaitUntil([&] { return LReaderDone.load(); }, 10000);
    };
    // The handler runs inside this pump and may block it for up to 10 seconds, hence the longer
    // limit.
    EXPECT_TRUE(PumpUntil([&] { return LWaited.load() && LReaderDone.load(); }, 20000));
    LReader.join();
    EXPECT_TRUE(LReaderDone.load());
    PumpAll();
}

}  // namespace
}  // namespace qzv
