// The TCP client with its read thread, in both modes: against the tests'
// own line server (scripted sends, closes and resets), and against Node's ws
// module pushing WebSocket messages that a small reader of the test's own
// takes apart in OnRead while the owner thread writes and asks Connected.
#include "websocket/client/qzvTCP_Client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "foundation/sockets/qzvIdStack.h"
#include "foundation/threads/qzvIdThread.h"
#include "platform/rtl/Threads.h"
#include "support/LineServer.h"
#include "support/Waiting.h"
#include "support/WsPusher.h"

namespace qzv {

// Names the mode in test listings.
inline void PrintTo(TqzvTCPMode AMode, std::ostream* AStream) {
    *AStream << (AMode == tcpmDefault ? "tcpmDefault" : "tcpmCommands");
}

namespace {

using test::TEventCounter;
using test::TLineServer;
using test::TPeerLink;
using test::WaitUntil;

//--- What the client's events saw ------------------------------------------------------

struct TReadLog {
    // Guards Data, Exceptions and ErrorCodes, which the read thread fills while the test thread
    // looks at them. The atomics are read without it.
    std::mutex Lock;
    std::string Data;  // what OnRead consumed
    std::vector<String> Exceptions;  // class names
    std::vector<int32_t> ErrorCodes;  // of socket errors
    std::atomic<int64_t> Bytes{0};
    std::atomic<int> Reads{0};
    // Bumped by OnThread, while Reads is bumped by OnRead: passes that go on while reads stand
    // still show a thread that idles.
    std::atomic<int> Passes{0};
    std::atomic<TThreadID> ReadThreadId{0};
    std::atomic<TThreadID> PassThreadId{0};
    std::atomic<TThreadID> ExceptionThreadId{0};
    TEventCounter ExceptionEvents;

    bool Received(const std::string& AText) {
        std::lock_guard<std::mutex> LGuard(Lock);
        return Data.find(AText) != std::string::npos;
    }
    std::vector<String> ExceptionClasses() {
        std::lock_guard<std::mutex> LGuard(Lock);
        return Exceptions;
    }
    void Record(Exception& E) {
        {
            std::lock_guard<std::mutex> LGuard(Lock);
            Exceptions.push_back(E.ClassName());
            // Only socket errors carry a code, so this list can be shorter than Exceptions.
            if (auto* LSocket = dynamic_cast<EIdSocketError*>(&E)) ErrorCodes.push_back(LSocket->LastError());
        }
        ExceptionThreadId = CurrentThreadID();
        // Comes last, so that a test woken by it finds the class name and the thread id already
        // recorded.
        ExceptionEvents.Bump();
    }
    // Waits until the read thread has begun ACount more passes.
    bool WaitForPasses(int ACount) {
        // Counts from the value at the call, so passes made earlier do not help. Once the second
        // new pass has begun, the first one is over.
        const int LFrom = Passes.load();
        return WaitUntil([&] { return Passes.load() >= LFrom + ACount; });
    }
};

// Takes everything waiting in the input buffer.
std::string TakeInput(TqzvIdTCPClient& AClient) {
    TIdBytes LBytes;
    AClient.IOHandler()->InputBuffer()->ExtractToBytes(LBytes);
    return std::string(LBytes.begin(), LBytes.end());
}

// OnRead consumes (unless AConsume is off) into the log; the other events
// are counted.
void Bind(TqzvIdTCPClient& AClient, TReadLog& ALog, bool AConsume = true) {
    // The handlers keep references to the client and the log, so both have to exist for as long as
    // the read thread can call them. Tests that need another OnRead or OnReadException assign it
    // after Bind and keep the rest.
    AClient.OnRead = [&AClient, &ALog, AConsume](TObject*) {
        ALog.ReadThreadId = CurrentThreadID();
        if (AConsume) {
            const std::string LIn = TakeInput(AClient);
            ALog.Bytes += static_cast<int64_t>(LIn.size());
            std::lock_guard<std::mutex> LGuard(ALog.Lock);
            // Data stops growing once it has reached 64 KiB, though the last piece may take it
            // past that. Bytes goes on counting, which the test with a large transfer relies on.
            if (ALog.Data.size() < 65536) ALog.Data += LIn;
        } else {
            // The bytes stay in the input buffer; the pause keeps repeated calls over them from
            // running at full speed.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ++ALog.Reads;
    };
    AClient.OnThread = [&ALog](TObject*) {
        ALog.PassThreadId = CurrentThreadID();
        ++ALog.Passes;
    };
    AClient.OnReadException = [&ALog](Exception& E) { ALog.Record(E); };
}

// Runs once per mode.
class ReadThread : public ::testing::TestWithParam<TqzvTCPMode> {
protected:
    bool Commands() const { return GetParam() == tcpmCommands; }

    // Returns the client unconnected, so that a test can bind its handlers before a read thread
    // could call them.
    TOwned<TqzvIdTCPClient> NewClient(uint16_t APort) {
        TOwned<TqzvIdTCPClient> L(new TqzvIdTCPClient());
        L->SetHost("127.0.0.1");
        L->SetPort(APort);
        L->SetTCPMode(GetParam());
        return L;
    }

    // After a failed pass or a Disconnect: a tcpmDefault thread has ended, a
    // tcpmCommands one idles on without reading.
    void ExpectReadingStopped(TqzvIdTCPClient& AClient, TReadLog& ALog) {
        // The tests get here from an event that is bumped inside a handler, when the thread has
        // yet to finish its pass. The state is therefore polled in both modes rather than looked
        // at once.
        TqzvTCPReadThread* LThread = AClient.TCPRead();
        if (Commands()) {
            EXPECT_TRUE(WaitUntil([&] { return !LThread->ReadSocket(); }));
            EXPECT_TRUE(ALog.WaitForPasses(5)) << "the thread idles on";
            EXPECT_FALSE(LThread->Finished());
        } else {
            EXPECT_TRUE(WaitUntil([&] { return LThread->Finished(); }));
        }
    }
};

// The generator ends each test's name in the mode, as in
// Modes/ReadThread.ReportsAResetOnce/Default.
INSTANTIATE_TEST_SUITE_P(Modes, ReadThread, ::testing::Values(tcpmDefault, tcpmCommands),
                         [](const ::testing::TestParamInfo<TqzvTCPMode>& AInfo) {
                             return AInfo.param == tcpmDefault ? std::string("Default") : std::string("Commands");
                         });

// A count for the whole process. Tests compare a value taken before their client connects with
// later ones: one more is the client's read thread, and the same value means that it is gone.
int32_t ThreadCount() { return IdThreadCount().Value(); }

//--- Events and the peer's end ---------------------------------------------------------

// The peer ends the connection once told so by the test: a write racing
// with the close it causes may see the close and raise.
TEST_P(ReadThread, ReadsOnItsThreadAndReportsThePeersCloseOnce) {
    // Declared before the server whose handler refers to it, so that it is destroyed after the
    // server.
    TEventCounter LEnd;
    TLineServer LServer([&](TPeerLink& ALink) {
        ALink.Send("hello\n");
        // WriteLn ends the line with CR LF and RecvLine keeps the line end, hence the comparison
        // with "bye\r\n".
        if (ALink.RecvLine() == "bye\r\n" && LEnd.WaitFor(1)) ALink.Close();
    });
    TReadLog LLog;
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    C->Connect();
    ASSERT_TRUE(WaitUntil([&] { return LLog.Received("hello\n"); }));
    const TThreadID LReader = C->TCPRead()->ThreadID();
    EXPECT_NE(LReader, CurrentThreadID());
    EXPECT_EQ(LLog.ReadThreadId.load(), LReader);
    EXPECT_EQ(LLog.PassThreadId.load(), LReader);
    EXPECT_TRUE(C->Connected());
    // The owner writes while the thread reads.
    C->IOHandler()->WriteLn("bye");
    LEnd.Bump();
    ASSERT_TRUE(LLog.ExceptionEvents.WaitFor(1));
    ExpectReadingStopped(*C, LLog);
    // Compared only after reading has stopped, so that a second report would be in the list by
    // now. One entry is what makes it "once".
    EXPECT_EQ(LLog.ExceptionClasses(), std::vector<String>{"EIdConnClosedGracefully"});
    EXPECT_EQ(LLog.ExceptionThreadId.load(), LReader);
    EXPECT_FALSE(C->Connected());
}

// The same course as the close above, but the peer resets the connection, which has to arrive as a
// socket error with its code and not as a graceful close.
TEST_P(ReadThread, ReportsAResetOnce) {
    TEventCounter LEnd;
    TLineServer LServer([&](TPeerLink& ALink) {
        ALink.Send("x\n");
        if (ALink.RecvLine() == "go\r\n" && LEnd.WaitFor(1)) ALink.Reset();
    });
    TReadLog LLog;
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    C->Connect();
    ASSERT_TRUE(WaitUntil([&] { return LLog.Received("x\n"); }));
    C->IOHandler()->WriteLn("go");
    LEnd.Bump();
    ASSERT_TRUE(LLog.ExceptionEvents.WaitFor(1));
    ExpectReadingStopped(*C, LLog);
    EXPECT_EQ(LLog.ExceptionClasses(), std::vector<String>{"EIdSocketError"});
    // Taken only after ExceptionClasses has returned: that locks the same mutex, and a std::mutex
    // must not be locked twice by one thread.
    std::lock_guard<std::mutex> LGuard(LLog.Lock);
    EXPECT_EQ(LLog.ErrorCodes, std::vector<int32_t>{10054});
}

TEST_P(ReadThread, HandlerFailuresAreReportedAsReadErrors) {
    TLineServer LServer([](TPeerLink& ALink) {
        ALink.Send("x\n");
        ALink.RecvUntilClosed();
    });
    TReadLog LLog;
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    // Replaces the OnRead of Bind and keeps its OnReadException. The exception leaves the handler
    // on the read thread and has to end the reading just as a socket failure does.
    C->OnRead = [](TObject*) { throw EIdException("handler failed"); };
    C->Connect();
    ASSERT_TRUE(LLog.ExceptionEvents.WaitFor(1));
    ExpectReadingStopped(*C, LLog);
    EXPECT_EQ(LLog.ExceptionClasses(), std::vector<String>{"EIdException"});
    C->Disconnect();
}

//--- Disconnect ------------------------------------------------------------------------

TEST_P(ReadThread, DisconnectBeforeAnyConnectMakesNoThread) {
    const int32_t LThreads = ThreadCount();
    // The port is not used, since the test makes no Connect. Both forms of Disconnect have to cope
    // with a client that has neither an IOHandler nor a running thread.
    auto C = NewClient(1);
    C->Disconnect();
    C->Disconnect(false);
    EXPECT_EQ(ThreadCount(), LThreads);
    EXPECT_EQ(C->IOHandler(), nullptr);
}

TEST_P(ReadThread, DisconnectFromOnReadWaitsForNothing) {
    TEventCounter LServerDone;
    TLineServer LServer([&](TPeerLink& ALink) {
        ALink.Send("a\n");
        ALink.RecvUntilClosed();
        LServerDone.Bump();
    });
    TReadLog LLog;
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    std::atomic<bool> LReturned{false};
    TqzvIdTCPClient* LClient = C.get();
    C->OnRead = [&](TObject*) {
        TakeInput(*LClient);
        // This runs on the read thread itself, so a Disconnect that waited for that thread would
        // wait for itself. LReturned is set only if the call comes back.
        LClient->Disconnect();
        LReturned = true;
    };
    C->Connect();
    ASSERT_TRUE(WaitUntil([&] { return LReturned.load(); }));
    EXPECT_TRUE(LServerDone.WaitFor(1)) << "the peer saw the close";
    ExpectReadingStopped(*C, LLog);
    EXPECT_TRUE(LLog.ExceptionClasses().empty()) << "a close of our own is no read error";
    EXPECT_FALSE(C->Connected());
}

TEST_P(ReadThread, DisconnectFromAnotherThreadWhileBytesArrive) {
    TLineServer LServer([](TPeerLink& ALink) {
        // Up to 4096 chunks of 16384 bytes, 64 MiB in all, so the peer still has bytes to send
        // when the client disconnects. A failed Send after the close ends the loop early.
        const std::string LChunk(16384, 'z');
        for (int I = 0; I < 4096 && ALink.Send(LChunk); ++I) {
        }
    });
    TReadLog LLog;
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    C->Connect();
    // 262144 bytes are 16 chunks, enough to know that the read thread is in the middle of the
    // stream.
    ASSERT_TRUE(WaitUntil([&] { return LLog.Bytes.load() >= 262144; }));
    C->Disconnect();
    // Taken once Disconnect has returned. ExpectReadingStopped then gives the thread time in which
    // a late OnRead would raise the count.
    const int LReads = LLog.Reads.load();
    EXPECT_EQ(C->IOHandler()->InputBuffer()->Size(), 0);
    ExpectReadingStopped(*C, LLog);
    EXPECT_EQ(LLog.Reads.load(), LReads) << "no event once Disconnect has returned";
    EXPECT_TRUE(LLog.ExceptionClasses().empty());
    EXPECT_FALSE(C->Connected());
}

TEST_P(ReadThread, UnreadBytesAreDiscardedAtDisconnect) {
    TLineServer LServer([](TPeerLink& ALink) {
        ALink.Send("unread\n");
        ALink.RecvUntilClosed();
    });
    TReadLog LLog;
    auto C = NewClient(LServer.Port());
    // With AConsume off the handler leaves the line in the input buffer, so that Disconnect has
    // something to discard.
    Bind(*C, LLog, false);
    C->Connect();
    ASSERT_TRUE(WaitUntil([&] { return LLog.Reads.load() > 0; }));
    C->Disconnect();
    EXPECT_EQ(C->IOHandler()->InputBuffer()->Size(), 0);
    EXPECT_TRUE(LLog.ExceptionClasses().empty());
}

TEST_P(ReadThread, WithReadSocketOffNeitherTheSocketNorTheLockIsTouched) {
    std::atomic<bool> LSent{false};
    TLineServer LServer([&](TPeerLink& ALink) {
        // The server sends only when asked, so no bytes can reach the client before reading is off
        // and the lock is held.
        ALink.RecvLine();
        LSent = ALink.Send("later\n");
        ALink.RecvUntilClosed();
    });
    TReadLog LLog;
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    C->Connect();
    C->TCPRead()->SetReadSocket(false);
    ASSERT_TRUE(LLog.WaitForPasses(2)) << "the pass that may have read has ended";
    // Held by the test thread across the waits below: a read thread that needed the lock for its
    // passes would stop here, and the wait for 20 passes would time out.
    C->EnterCS();
    C->IOHandler()->WriteLn("send");
    ASSERT_TRUE(WaitUntil([&] { return LSent.load(); }));
    // Passes go on in 1 ms sleeps while the lock is held here.
    EXPECT_TRUE(LLog.WaitForPasses(20));
    EXPECT_EQ(LLog.Reads.load(), 0);
    EXPECT_EQ(C->IOHandler()->InputBuffer()->Size(), 0);
    // The bytes stayed in the socket for the owner to read.
    EXPECT_EQ(C->IOHandler()->ReadLn(), "later");
    C->LeaveCS();
    C->Disconnect();
    EXPECT_TRUE(LLog.ExceptionClasses().empty());
}

// Counts how often the read thread takes the client lock while the thread
// that made the client waits for it.
class TLockWatchingClient : public TqzvIdTCPClient {
public:
    std::atomic<int> ReaderTakesWhileOwnerWaits{0};

protected:
    void DoEnterCS() override {
        if (CurrentThreadID() == FOwner) {
            // The flag covers only the owner's call to the base method, which is the time it may
            // spend waiting for the lock.
            FOwnerWaiting = true;
            TqzvIdTCPClient::DoEnterCS();
            FOwnerWaiting = false;
        } else {
            TqzvIdTCPClient::DoEnterCS();
            // Looked at with the lock already held. An owner that begins to wait just after the
            // reader got the lock is counted as well, which is why the test allows one such take.
            if (FOwnerWaiting) ++ReaderTakesWhileOwnerWaits;
        }
    }

private:
    // Set by the constructing thread, so the client must be made on the thread that later calls
    // Connected.
    const TThreadID FOwner = CurrentThreadID();
    std::atomic<bool> FOwnerWaiting{false};
};

// A reader that took the lock back after every socket wait could keep the
// owner out of Connected for seconds on a busy machine: a waiting owner lets
// at most the pass already under way take it.
TEST_P(ReadThread, AThreadWaitingForTheLockGetsItBeforeTheNextSocketWait) {
    // The peer sends nothing, so the read thread spends its passes in socket waits, the state in
    // which it competes with the owner for the lock.
    TLineServer LServer([](TPeerLink& ALink) { ALink.RecvUntilClosed(10000); });
    TOwned<TLockWatchingClient> C(new TLockWatchingClient());
    C->SetHost("127.0.0.1");
    C->SetPort(LServer.Port());
    C->SetTCPMode(GetParam());
    TReadLog LLog;
    Bind(*C, LLog);
    C->Connect();
    ASSERT_TRUE(LLog.WaitForPasses(2));
    int LMost = 0;
    for (int I = 0; I < 30; ++I) {
        // Counted anew in each of the 30 rounds; LMost keeps the worst round, so one bad round
        // fails the test even if the others were good.
        C->ReaderTakesWhileOwnerWaits = 0;
        EXPECT_TRUE(C->Connected());
        LMost = std::max(LMost, C->ReaderTakesWhileOwnerWaits.load());
        // Lets the reader start a socket wait again.
        ASSERT_TRUE(LLog.WaitForPasses(1));
    }
    EXPECT_LE(LMost, 1);
    C->Disconnect();
    EXPECT_TRUE(LLog.ExceptionClasses().empty());
}

//--- Lifetime --------------------------------------------------------------------------

TEST_P(ReadThread, FreedOnAnotherThreadWhileInsideOnReadWaitsForTheHandler) {
    TLineServer LServer([](TPeerLink& ALink) {
        ALink.Send("x\n");
        ALink.RecvUntilClosed();
    });
    auto C = NewClient(LServer.Port());
    TqzvIdTCPClient* LClient = C.get();
    std::atomic<bool> LEntered{false};
    std::atomic<bool> LRelease{false};
    std::atomic<bool> LHandlerDone{false};
    C->OnRead = [&](TObject*) {
        LEntered = true;
        // Holds the read thread inside the handler until the test lets it go. The limit of 10000
        // ms lets a failing test end instead of hanging.
        WaitUntil([&] { return LRelease.load(); }, 10000);
        // Still there: the client is freed only once the thread has ended.
        TakeInput(*LClient);
        LHandlerDone = true;
    };
    C->Connect();
    ASSERT_TRUE(WaitUntil([&] { return LEntered.load(); }));
    // Fetched before the other thread resets C. The thread object can still be asked afterwards,
    // because its handler has not returned and the freeing waits for it.
    TqzvTCPReadThread* LThread = C->TCPRead();
    std::atomic<bool> LFreed{false};
    bool LDoneWhenFreed = false;
    // Freeing blocks until the handler is done, so it needs a thread of its own: the test thread
    // has to stay free to set LRelease.
    std::thread LFreer([&] {
        C.reset();
        // Read directly after the reset, to show that the handler had finished by then. A plain
        // bool is enough for the result, as the test reads it only after the join.
        LDoneWhenFreed = LHandlerDone.load();
        LFreed = true;
    });
    // The freeing has begun (the thread is told to end) and waits.
    EXPECT_TRUE(WaitUntil([&] { return LThread->Terminated(); }));
    EXPECT_FALSE(LFreed.load());
    LRelease = true;
    LFreer.join();
    EXPECT_TRUE(LDoneWhenFreed);
}

TEST_P(ReadThread, EndsWithinBoundsWhenTheMainThreadWaitsWhileTheReaderSynchronises) {
    // Synchronize runs its call on the main thread, so the case arises only if the test itself is
    // on that thread.
    ASSERT_TRUE(IsMainThread());
    for (const bool LFree : {true, false}) {
        TLineServer LServer([](TPeerLink& ALink) {
            ALink.Send("x\n");
            ALink.RecvUntilClosed();
        });
        auto C = NewClient(LServer.Port());
        TqzvIdTCPClient* LClient = C.get();
        std::atomic<bool> LWaiting{false};
        std::atomic<bool> LRanOnMain{false};
        C->OnRead = [&](TObject*) {
            TakeInput(*LClient);
            LWaiting = true;
            // Blocks the reader until the main thread has run the call, while the main thread goes
            // on to wait for the reader in the destructor or in Disconnect. Neither could go on
            // unless that wait also runs queued calls, and LRanOnMain shows that it did.
            TThread::Synchronize(nullptr, [&] { LRanOnMain = IsMainThread(); });
        };
        C->Connect();
        // Nothing pumps the main thread's queue here.
        ASSERT_TRUE(WaitUntil([&] { return LWaiting.load(); }));
        const auto LStart = std::chrono::steady_clock::now();
        if (LFree) {
            C.reset();
        } else {
            C->Disconnect();
        }
        EXPECT_LT(test::MillisecondsSince(LStart), 5000) << (LFree ? "free" : "disconnect");
        EXPECT_TRUE(LRanOnMain.load());
    }
}

TEST_P(ReadThread, FreedFromItsOwnEvents) {
    for (const bool LFromException : {false, true}) {
        TLineServer LServer([](TPeerLink& ALink) {
            ALink.Send("x\n");
            ALink.Close();
        });
        const int32_t LThreads = ThreadCount();
        auto C = NewClient(LServer.Port());
        std::atomic<bool> LFreed{false};
        // Belongs to the test's frame and not to the client, so LFreed can still be set after the
        // client and its handlers are gone.
        auto LFreeClient = [&] {
            C.reset();
            LFreed = true;
        };
        if (LFromException) {
            C->OnRead = [&](TObject*) { TakeInput(*C); };
            C->OnReadException = [&](Exception&) { LFreeClient(); };
        } else {
            C->OnRead = [&](TObject*) { LFreeClient(); };
        }
        C->Connect();
        ASSERT_TRUE(WaitUntil([&] { return LFreed.load(); }));
        // Polled, because the handler that sets LFreed still runs on the thread whose end is
        // awaited, and no other thread waits for it.
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == LThreads; })) << "the thread freed itself";
    }
}

TEST_P(ReadThread, ConnectAgainLeavesOneReadThread) {
    TLineServer LServer([](TPeerLink& ALink) {
        // Sends each line back with its line end. RecvLine gives an empty string once the client
        // has gone, which ends the loop.
        for (std::string L; !(L = ALink.RecvLine()).empty();) ALink.Send(L);
    });
    TReadLog LLog;
    const int32_t LThreads = ThreadCount();
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    C->Connect();
    const TThreadID LFirst = C->TCPRead()->ThreadID();
    // A second Connect on an open connection has to raise and leave the first connection and its
    // thread as they were.
    EXPECT_THROW(C->Connect(), EIdAlreadyConnected);
    EXPECT_EQ(ThreadCount(), LThreads + 1);
    C->IOHandler()->WriteLn("still read");
    EXPECT_TRUE(WaitUntil([&] { return LLog.Received("still read\r\n"); })) << "the reader kept reading";
    for (int I = 0; I < 3; ++I) {
        C->Disconnect();
        C->Connect();
        EXPECT_EQ(ThreadCount(), LThreads + 1);
        C->IOHandler()->WriteLn("again " + std::to_string(I));
        // The log keeps the text of earlier rounds, so each round looks for its own number: "again
        // 1" cannot be satisfied by the echo of "again 0".
        EXPECT_TRUE(WaitUntil([&] { return LLog.Received("again " + std::to_string(I) + "\r\n"); }));
    }
    EXPECT_EQ(C->TCPRead()->ThreadID() == LFirst, Commands()) << "one thread for life in tcpmCommands";
    C.reset();
    // Compared without polling: a reset from outside the read thread returns only when that thread
    // has ended.
    EXPECT_EQ(ThreadCount(), LThreads);
}

TEST_P(ReadThread, ReconnectFromTheReadThreadsOwnEvent) {
    std::atomic<int> LConnection{0};
    TLineServer LServer([&](TPeerLink& ALink) {
        // The increment gives the old value, so the first connection sees 0 and is closed at once,
        // and the second one is served.
        if (LConnection++ == 0) {
            ALink.Close();
            return;
        }
        ALink.Send("second\n");
        ALink.RecvUntilClosed();
    });
    TReadLog LLog;
    const int32_t LThreads = ThreadCount();
    auto C = NewClient(LServer.Port());
    Bind(*C, LLog);
    TqzvIdTCPClient* LClient = C.get();
    // Takes the place of the handler from Bind. It records first, so that the exception is in the
    // log before "second" can arrive, and then connects from the very thread that has just lost
    // its connection.
    C->OnReadException = [&](Exception& E) {
        LLog.Record(E);
        LClient->Connect();
    };
    C->Connect();
    ASSERT_TRUE(WaitUntil([&] { return LLog.Received("second\n"); }));
    EXPECT_EQ(LLog.ExceptionClasses(), std::vector<String>{"EIdConnClosedGracefully"});
    // In tcpmDefault the new connection gets a thread of its own while the old one is still inside
    // this handler, so the count can stand at two more for a moment.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == LThreads + 1; })) << "the first thread freed itself";
    C.reset();
    EXPECT_EQ(ThreadCount(), LThreads);
}

TEST_P(ReadThread, FailedConnectLeavesNoThreadReading) {
    test::TRefusedPort LDead;
    // A port of 0 would mean that there is none to try, and the test would show nothing.
    ASSERT_NE(LDead.Port(), 0);
    const int32_t LThreads = ThreadCount();
    auto C = NewClient(LDead.Port());
    EXPECT_THROW(C->Connect(), EIdSocketError);
    EXPECT_EQ(ThreadCount(), LThreads);
}

TEST_P(ReadThread, ATerminateBeforeTheFirstPassIsIgnoredByDefault) {
    // A thread without a client, which the test starts itself, so that Terminate can come before
    // the first pass for certain.
    TOwned<TqzvTCPReadThread> LThread(new TqzvTCPReadThread(nullptr));
    LThread->SetTCPMode(GetParam());
    std::atomic<int> LPasses{0};
    LThread->OnReadThread = [&](TObject*) { ++LPasses; };
    LThread->Terminate();
    // The early Terminate holds in tcpmCommands, where the thread then ends without a pass. In
    // tcpmDefault it is dropped and the passes run.
    EXPECT_EQ(LThread->Terminated(), Commands());
    LThread->Start();
    if (Commands()) {
        EXPECT_TRUE(LThread->WaitFor(5000));
        EXPECT_EQ(LPasses.load(), 0);
    } else {
        EXPECT_TRUE(WaitUntil([&] { return LPasses.load() >= 3; }));
        // Once passes are running, Terminate takes effect in tcpmDefault too; without this second
        // call the thread would go on.
        LThread->Terminate();
        EXPECT_TRUE(LThread->WaitFor(5000));
    }
}

TEST_P(ReadThread, DisconnectRightAfterConnectEnds) {
    TLineServer LServer([](TPeerLink& ALink) { ALink.RecvUntilClosed(); });
    // Repeated because the Disconnect can meet the new thread at a different point of its start
    // each time. One server takes all 20 connections.
    for (int I = 0; I < 20; ++I) {
        const int32_t LThreads = ThreadCount();
        auto C = NewClient(LServer.Port());
        C->Connect();
        C->Disconnect();
        EXPECT_FALSE(C->Connected());
        C.reset();
        EXPECT_EQ(ThreadCount(), LThreads);
    }
}

//--- Against a WebSocket peer ----------------------------------------------------------

// The client's side of RFC 6455 as far as these tests need it: the upgrade
// request with the key of the RFC's example, and masked frames.
const char* KAcceptKey = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The key is fixed, so the right accept value is fixed too, and the reader can look for KAcceptKey
// without computing a hash. No extension is offered, so frames come uncompressed.
std::string UpgradeRequest(uint16_t APort) {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// Builds one final frame in the shortest length form. A close frame with the payload 03 E8 becomes
// 88 82, the mask 37 FA 21 3D, and 34 12, since 03 xor 37 is 34 and E8 xor FA is 12.
TIdBytes MaskedFrame(uint8_t AOpcode, const std::string& APayload) {
    TIdBytes L{static_cast<uint8_t>(0x80 | AOpcode)};
    const size_t N = APayload.size();
    if (N < 126) {
        L.push_back(static_cast<uint8_t>(0x80 | N));
    } else if (N < 65536) {
        // 0xFE is the mask bit with the length mark 126; the length follows in two bytes, high
        // byte first, so 300 is written as 01 2C.
        L.insert(L.end(), {0xFE, static_cast<uint8_t>(N >> 8), static_cast<uint8_t>(N)});
    } else {
        L.push_back(0xFF);
        // 0xFF is the mask bit with the mark 127, followed by the length in eight bytes from the
        // highest down.
        for (int S = 56; S >= 0; S -= 8) L.push_back(static_cast<uint8_t>(uint64_t(N) >> S));
    }
    const uint8_t KMask[4] = {0x37, 0xFA, 0x21, 0x3D};
    L.insert(L.end(), KMask, KMask + 4);
    for (size_t I = 0; I < N; ++I) L.push_back(static_cast<uint8_t>(APayload[I]) ^ KMask[I % 4]);
    return L;
}

// Takes the server's reply head and unmasked frames apart, as bytes come.
class TWsReader {
public:
    std::function<void(const std::string&)> OnText;
    std::function<void()> OnClose;
    std::string Error;  // the first fault seen

    // Takes pieces cut at any point: what is not yet a complete head or frame stays in FBuffer for
    // the next call. It has no lock, so only one thread may feed it.
    void Feed(const std::string& ABytes) {
        FBuffer.append(ABytes);
        if (!FHeadDone) {
            const size_t LEnd = FBuffer.find("\r\n\r\n");
            if (LEnd == std::string::npos) return;
            const std::string LHead = FBuffer.substr(0, LEnd);
            // A bad head is noted in Error but does not stop the reader, so the test finds the
            // text there at its end.
            if (LHead.rfind("HTTP/1.1 101", 0) != 0 || LHead.find(KAcceptKey) == std::string::npos)
                Fail("bad reply head: " + LHead);
            FHeadDone = true;
            // Skips the blank line. Bytes behind the head may have come in the same read and are
            // already frames.
            FOffset = LEnd + 4;
        }
        while (TakeFrame()) {
        }
        // The frames only move FOffset; the used bytes are cut off once per call, and the offset
        // goes back to 0 with them.
        FBuffer.erase(0, FOffset);
        FOffset = 0;
    }
    bool HeadDone() const { return FHeadDone; }

private:
    bool TakeFrame() {
        const size_t LLeft = FBuffer.size() - FOffset;
        if (LLeft < 2) return false;
        const auto* P = reinterpret_cast<const uint8_t*>(FBuffer.data() + FOffset);
        if ((P[1] & 0x80) != 0) Fail("a server frame was masked");
        uint64_t LLength = P[1] & 0x7F;
        size_t LHeader = 2;
        // 126 and 127 are marks for a longer length field, not lengths. The field is read only
        // when all of it has arrived: 7E 01 2C gives a length of 300.
        if (LLength == 126) {
            LHeader = 4;
            if (LLeft < LHeader) return false;
            LLength = (uint64_t(P[2]) << 8) | P[3];
        } else if (LLength == 127) {
            LHeader = 10;
            if (LLeft < LHeader) return false;
            LLength = 0;
            for (int I = 2; I < 10; ++I) LLength = (LLength << 8) | P[I];
        }
        // FOffset has not moved yet, so an incomplete frame is taken apart again from its first
        // byte at the next Feed.
        if (LLeft < LHeader + LLength) return false;
        const uint8_t LOpcode = P[0] & 0x0F;
        if ((P[0] & 0x80) == 0) Fail("a fragmented message");
        const std::string LPayload = FBuffer.substr(FOffset + LHeader, static_cast<size_t>(LLength));
        FOffset += LHeader + static_cast<size_t>(LLength);
        // Frames with other opcodes are passed over without an event, though they are checked for
        // mask and FIN like the rest.
        if (LOpcode == 0x1 && OnText) OnText(LPayload);
        if (LOpcode == 0x8 && OnClose) OnClose();
        return true;
    }
    void Fail(const std::string& AWhat) {
        // Keeps the first fault, as later ones may only follow from it.
        if (Error.empty()) Error = AWhat;
    }

    std::string FBuffer;
    size_t FOffset = 0;
    bool FHeadDone = false;
};

// Checks the pushed messages one by one: "s:<i>:" and the padding of i.
struct TPushedMessages {
    std::atomic<uint64_t> Count{0};
    std::string Error;

    void Check(const std::string& AText) {
        const uint64_t I = Count.load();
        const std::string LPrefix = "s:" + std::to_string(I) + ":";
        // Message 8 is "s:8:" and 296 times x, 300 bytes in all; message 999 has 70000 x and so
        // needs the 64-bit length. Message 0 has no padding: the search then starts at the end of
        // the text and finds nothing, which counts as right.
        if (Error.empty() &&
            (AText.rfind(LPrefix, 0) != 0 || AText.size() != LPrefix.size() + test::TWsPusher::Padding(I) ||
             AText.find_first_not_of('x', LPrefix.size()) != std::string::npos))
            Error = "message " + std::to_string(I) + " is wrong: " + AText.substr(0, 40);
        // Stored after Error, so that a test which has seen the count may read Error for the
        // messages counted. Only the read thread writes it, so a load and a store are enough.
        Count = I + 1;
    }
};

// A client upgraded on a ws peer: the read thread's OnRead feeds the reader
// and answers a close frame with one of its own.
struct TWsSession {
    test::TWsPusher Peer;
    TReadLog Log;
    TWsReader Reader;
    TPushedMessages Pushed;
    // The last member and so the first to be destroyed: its read thread ends while the log, the
    // reader and the checker that its handlers use still exist.
    TOwned<TqzvIdTCPClient> Client;

    explicit TWsSession(TqzvTCPMode AMode) : Client(new TqzvIdTCPClient()) {
        Client->SetHost("127.0.0.1");
        Client->SetPort(Peer.Port());
        Client->SetTCPMode(AMode);
        Bind(*Client, Log);
        Reader.OnText = [this](const std::string& AText) { Pushed.Check(AText); };
        // 03 E8 is the status 1000, a normal closure, high byte first. The answer is written on
        // the read thread, from within OnRead.
        Reader.OnClose = [this] { Client->IOHandler()->Write(MaskedFrame(0x8, std::string("\x03\xE8", 2))); };
        // Replaces the OnRead of Bind: the bytes go to the reader, so the log's Data and Bytes
        // stay empty in these tests.
        Client->OnRead = [this](TObject*) {
            Log.ReadThreadId = CurrentThreadID();
            Reader.Feed(TakeInput(*Client));
            ++Log.Reads;
        };
    }
    // Connects and upgrades; false when the peer is not there.
    bool Open() {
        if (Peer.Port() == 0) return false;
        Client->Connect();
        Client->IOHandler()->Write(UpgradeRequest(Peer.Port()));
        // The peer's own word that it has accepted the client, so that commands given after Open
        // find a connection. The reply head is checked separately, when the read thread gets it.
        return !Peer.WaitForLine("connected").empty();
    }
};

TEST_P(ReadThread, TenThousandWebSocketMessagesArriveWhileTheOwnerWrites) {
    TWsSession S(GetParam());
    ASSERT_TRUE(S.Open()) << "node with the ws module (Debian: nodejs, node-ws)";
    constexpr uint64_t KPushed = 10000;
    constexpr int KWritten = 2000;
    // Given before the writes begin, so that traffic runs both ways at the same time.
    S.Peer.Command("push " + std::to_string(KPushed));
    for (int I = 0; I < KWritten; ++I) {
        // The padding runs from 0 to 199 and starts over, so the frames use both the 7-bit and the
        // 16-bit length form.
        S.Client->IOHandler()->Write(MaskedFrame(0x1, "c:" + std::to_string(I) + ":" + std::string(I % 200, 'y')));
        // Makes 100 calls that take the client lock while the read thread is busy with the pushed
        // messages.
        if (I % 20 == 0) {
            EXPECT_TRUE(S.Client->Connected());
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return S.Pushed.Count.load() >= KPushed; }, 60000)) << S.Pushed.Count.load();
    // The wait ends at or above the target; this shows that no message came beyond it.
    EXPECT_EQ(S.Pushed.Count.load(), KPushed);
    EXPECT_EQ(S.Pushed.Error, "");
    EXPECT_EQ(S.Reader.Error, "");
    EXPECT_EQ(S.Log.ReadThreadId.load(), S.Client->TCPRead()->ThreadID());
    // Asked only after all writes have returned. The answer confirms the number and also the order
    // of the client's messages.
    S.Peer.Command("count " + std::to_string(KWritten));
    EXPECT_EQ(S.Peer.WaitForLine("received"), "received " + std::to_string(KWritten) + " in order");
    // A normal close: the reader answers the peer's close frame, then the
    // peer ends the connection.
    S.Peer.Command("close");
    EXPECT_EQ(S.Peer.WaitForLine("closed"), "closed 1000");
    ASSERT_TRUE(S.Log.ExceptionEvents.WaitFor(1));
    ExpectReadingStopped(*S.Client, S.Log);
    EXPECT_EQ(S.Log.ExceptionClasses(), std::vector<String>{"EIdConnClosedGracefully"});
}

TEST_P(ReadThread, AWebSocketPeerThatDiesOrResetsIsReportedOnce) {
    for (const char* LEnd : {"kill", "reset"}) {
        // Each round needs a new peer, since the process of the last one may have been killed.
        TWsSession S(GetParam());
        ASSERT_TRUE(S.Open()) << "node with the ws module (Debian: nodejs, node-ws)";
        S.Peer.Command("push 100");
        // Waits until all pushed messages are taken, so that the end of the connection cannot cost
        // any of them.
        ASSERT_TRUE(WaitUntil([&] { return S.Pushed.Count.load() >= 100; })) << LEnd;
        S.Peer.Command(LEnd);
        ASSERT_TRUE(S.Log.ExceptionEvents.WaitFor(1)) << LEnd;
        ExpectReadingStopped(*S.Client, S.Log);
        const std::vector<String> LClasses = S.Log.ExceptionClasses();
        ASSERT_EQ(LClasses.size(), 1u) << LEnd;
        // The exception's class is laid down only for the reset. For a killed peer the test asks
        // just for a single report and a client that is no longer connected.
        if (std::string(LEnd) == "reset") {
            EXPECT_EQ(LClasses[0], "EIdSocketError");
        }
        EXPECT_FALSE(S.Client->Connected()) << LEnd;
    }
}

}  // namespace
}  // namespace qzv
