// The threaded TCP server with clients of the test's own on loopback.
#include "foundation/server/qzvIdCustomTCPServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "foundation/tcp/qzvIdReplyRFC.h"
#include "foundation/threads/qzvIdSchedulerOfThreadDefault.h"
#include "support/LineServer.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::TEventCounter;
using test::TPeerLink;

// A server on 127.0.0.1 (a free port) that echoes lines.
TOwned<TIdCustomTCPServer> MakeEchoServer(const String& AName = String()) {
    TOwned<TIdCustomTCPServer> L(new TIdCustomTCPServer());
    // An empty name leaves the server unnamed, which lets the thread-name test see the names used
    // when nobody set one.
    if (!AName.empty()) L->SetName(AName);
    TIdSocketHandle* LBinding = L->Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    // Port 0 lets the system choose a free port. The real number exists only once the server is
    // active, so callers start it first and then ask PortOf.
    LBinding->SetPort(0);
    L->OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        // ReadLn drops the line end and WriteLn adds CR LF, so "x\n" comes back as "x\r\n". The
        // handler serves one line and is called again for the next.
        LIO->WriteLn(LIO->ReadLn());
    };
    return L;
}

uint16_t PortOf(TIdCustomTCPServer* AServer, int32_t AIndex = 0) {
    // AIndex must name an existing binding, in the order the bindings were added. Before the start
    // this gives just the port that was asked for.
    return AServer->Bindings()->GetItem(AIndex)->Port();
}

std::unique_ptr<TPeerLink> Connect(uint16_t APort, bool AIPv6 = false) {
    int LFd = test::ConnectLoopback(APort, AIPv6);
    // A negative descriptor becomes a null pointer. Otherwise the link takes over the descriptor,
    // so dropping the pointer is how the tests hang up.
    return LFd >= 0 ? std::make_unique<TPeerLink>(LFd) : nullptr;
}

String CurrentThreadName() {
    // The cast gives null when the current thread is not a TIdThread, and the name is then empty.
    auto* LThread = dynamic_cast<TIdThread*>(TThread::CurrentThread());
    return LThread ? LThread->Name() : String();
}

//--- Serving ---------------------------------------------------------------------------------

TEST(IdCustomTCPServer, EchoesAndFiresItsEventsInOrderOnTheirThreads) {
    auto S = MakeEchoServer();
    std::mutex LLock;
    std::vector<String> LEvents;
    auto Log = [&](const String& AEvent) {
        // The events come from threads of the server, so the vector needs the lock.
        std::lock_guard<std::mutex> LGuard(LLock);
        LEvents.push_back(AEvent);
    };
    TEventCounter LEnded;
    std::atomic<int> LListenErrors{0};
    S->OnListenException = [&](TIdListenerThread*, Exception&) { ++LListenErrors; };
    S->OnContextCreated = [&](TIdContext* AContext) {
        Log("created");
        EXPECT_EQ(S->Contexts()->Count(), 0) << "not listed before it runs";
        EXPECT_NE(AContext->Binding(), nullptr);
    };
    S->OnConnect = [&](TIdContext* AContext) {
        Log("connect");
        // The context joins the list between OnContextCreated and OnConnect: with one client the
        // count goes from 0 to 1.
        EXPECT_EQ(S->Contexts()->Count(), 1);
        EXPECT_EQ(AContext->Binding()->PeerIP(), "127.0.0.1");
    };
    S->OnDisconnect = [&](TIdContext*) {
        Log("disconnect");
        // Bumped after logging, so once WaitFor(1) returns the "disconnect" entry is already in
        // the vector.
        LEnded.Bump();
    };
    S->SetActive(true);
    ASSERT_TRUE(S->Active());
    ASSERT_NE(PortOf(S.get()), 0);
    {
        // The client lives only in this block. Its end closes the socket, which ends the server's
        // wait for a third line and brings on OnDisconnect.
        auto C = Connect(PortOf(S.get()));
        ASSERT_TRUE(C);
        for (const char* L : {"one", "two"}) {
            C->Send(std::string(L) + "\r\n");
            EXPECT_EQ(C->RecvLine(), std::string(L) + "\r\n");
        }
    }
    ASSERT_TRUE(LEnded.WaitFor(1));
    // OnDisconnect may run while the context is still listed, so the count is polled rather than
    // read once.
    EXPECT_TRUE(test::WaitUntil([&] { return S->Contexts()->Count() == 0; }));
    S->SetActive(false);
    // Each event appears once although two lines were echoed: they belong to the connection, not
    // to a call of OnExecute.
    EXPECT_EQ(LEvents, (std::vector<String>{"created", "connect", "disconnect"}));
    EXPECT_EQ(LListenErrors.load(), 0) << "the stop's end of a wait is no error";
}

TEST(IdCustomTCPServer, ThreadsAreNamedAfterTheServer) {
    for (const String& LName : {String("Web"), String()}) {
        auto S = MakeEchoServer(LName);
        // Each binding has a listener thread of its own, so a second binding is what brings out
        // the number in the names.
        TIdSocketHandle* LSecond = S->Bindings()->Add();
        LSecond->SetIP("127.0.0.1");
        std::mutex LLock;
        std::set<String> LListeners;
        String LUser;
        TEventCounter LConnected;
        TEventCounter LListening;
        S->OnBeforeListenerRun = [&](TIdThread* AThread) {
            {
                std::lock_guard<std::mutex> LGuard(LLock);
                LListeners.insert(AThread->Name());
            }
            LListening.Bump();
        };
        S->OnConnect = [&](TIdContext*) {
            {
                std::lock_guard<std::mutex> LGuard(LLock);
                LUser = CurrentThreadName();
            }
            LConnected.Bump();
        };
        S->SetActive(true);
        // Connecting to the second binding shows that its listener accepts too, not just the first
        // one's.
        auto C = Connect(PortOf(S.get(), 1));
        ASSERT_TRUE(LConnected.WaitFor(1));
        // A listener stopped before its thread ever ran has no hook to call.
        ASSERT_TRUE(LListening.WaitFor(2));
        // S is declared before the lock, set and counters its hooks capture, so it is destroyed
        // after them. Stopping here keeps a hook from running on locals that are gone.
        S->SetActive(false);
        // Listeners fall back to the class name without its T, but the connection's thread does
        // not. "Web" gives "Web Listener #1" and "WebScheduler User"; no name gives
        // "IdCustomTCPServer Listener #1" and plain "Scheduler User".
        const String LBase = LName.empty() ? String("IdCustomTCPServer") : LName;
        EXPECT_EQ(LListeners, (std::set<String>{LBase + " Listener #1", LBase + " Listener #2"}));
        EXPECT_EQ(LUser, LName + "Scheduler User");
    }
}

TEST(IdCustomTCPServer, ManyClientsAtOnceEachGetAThreadAndAStopClosesThemAll) {
    constexpr int KClients = 200;
    // Taken before the server exists, so the comparison at the end covers its listener and
    // connection threads as well as the clients' own.
    const int32_t LThreadsBefore = IdThreadCount().Value();
    auto S = MakeEchoServer();
    // The clients connect in a quick row, faster than the listener may accept them. The backlog is
    // sized to hold them all.
    S->SetListenQueue(KClients);
    std::mutex LLock;
    std::set<TThreadID> LThreads;
    S->OnConnect = [&](TIdContext*) {
        std::lock_guard<std::mutex> LGuard(LLock);
        // OnConnect runs on the connection's own thread. All 200 clients stay connected, so no
        // thread ends and no id can be used twice: 200 ids mean 200 threads.
        LThreads.insert(CurrentThreadID());
    };
    S->SetActive(true);
    std::vector<std::unique_ptr<TPeerLink>> LClients;
    for (int I = 0; I < KClients; ++I) {
        LClients.push_back(Connect(PortOf(S.get())));
        ASSERT_TRUE(LClients.back()) << I;
    }
    // Every line is sent before any answer is read, so the connections are in use together instead
    // of one after another.
    for (int I = 0; I < KClients; ++I) ASSERT_TRUE(LClients[I]->Send("ping " + std::to_string(I) + "\n"));
    for (int I = 0; I < KClients; ++I) EXPECT_EQ(LClients[I]->RecvLine(), "ping " + std::to_string(I) + "\r\n");
    // Every client has had its echo, so every context is in the list by now and the exact count
    // needs no polling.
    EXPECT_EQ(S->Contexts()->Count(), KClients);
    {
        std::lock_guard<std::mutex> LGuard(LLock);
        EXPECT_EQ(LThreads.size(), static_cast<size_t>(KClients)) << "one thread per connection";
    }

    // A few clients of the library's own wait in a read when the server
    // stops; every server thread waits in a read too.
    constexpr int KReaders = 4;
    std::atomic<int> LClosedReads{0};
    std::vector<std::thread> LReaders;
    TEventCounter LReading;
    for (int I = 0; I < KReaders; ++I) {
        LReaders.emplace_back([&, I] {
            TOwned<TIdTCPClient> LClient(new TIdTCPClient());
            LClient->Connect("127.0.0.1", PortOf(S.get()));
            LClient->IOHandler()->WriteLn("hello " + std::to_string(I));
            EXPECT_EQ(LClient->IOHandler()->ReadLn(), "hello " + std::to_string(I));
            // The echo proves that a server thread has this connection. Bumping earlier could let
            // the stop come before the connection was accepted.
            LReading.Bump();
            try {
                // Nothing was sent for this read to answer, so it can end only when the server
                // closes the connection.
                LClient->IOHandler()->ReadLn();
            } catch (const EIdConnClosedGracefully&) {
                ++LClosedReads;
            }
        });
    }
    ASSERT_TRUE(LReading.WaitFor(KReaders, 10000));
    S->SetActive(false);
    // Joined before the count is read and before the locals the threads use go out of scope.
    for (std::thread& T : LReaders) T.join();
    EXPECT_EQ(LClosedReads.load(), KReaders);
    EXPECT_EQ(S->Contexts()->Count(), 0);
    EXPECT_EQ(S->Scheduler(), nullptr) << "the implicit scheduler goes with the stop";
    // Each client has already read its only echo, so an empty result means the stop sent nothing
    // more.
    for (auto& C : LClients) EXPECT_EQ(C->RecvUntilClosed(5000), "") << "closed by the server";
    // Threads may still be winding down just after the stop, so the count gets time to fall back
    // to where it began.
    EXPECT_TRUE(test::WaitUntil([&] { return IdThreadCount().Value() == LThreadsBefore; }))
        << IdThreadCount().Value() << " threads left of " << LThreadsBefore;
}

// The server is built by hand here because MakeEchoServer adds a binding, and the default pair
// appears only when the list is empty.
TEST(IdCustomTCPServer, WithoutBindingsItListensOnIPv4AndIPv6OnOnePort) {
    TOwned<TIdCustomTCPServer> S(new TIdCustomTCPServer());
    S->OnExecute = [](TIdContext* AContext) {
        TIdIOHandler* LIO = AContext->Connection()->IOHandler();
        LIO->WriteLn(LIO->ReadLn());
    };
    // A port that was free a moment ago; another program may take it first
    // (on both addresses the server binds).
    for (int LTry = 0; LTry < 5 && !S->Active(); ++LTry) {
        // A failed start may leave the bindings it made, still with the old port. Clearing them
        // makes the next try build both again from the new DefaultPort.
        S->Bindings()->Clear();
        S->SetDefaultPort(test::FreePortRange(1));
        try {
            S->SetActive(true);
        } catch (const EIdCouldNotBindSocket&) {
        }
    }
    ASSERT_TRUE(S->Active());
    ASSERT_EQ(S->Bindings()->Count(), 2);
    EXPECT_EQ(S->Bindings()->GetItem(0)->IPVersion(), Id_IPv4);
    EXPECT_EQ(S->Bindings()->GetItem(1)->IPVersion(), Id_IPv6);
    EXPECT_EQ(PortOf(S.get(), 0), PortOf(S.get(), 1));
    for (bool LIPv6 : {false, true}) {
        auto C = Connect(S->DefaultPort(), LIPv6);
        ASSERT_TRUE(C) << LIPv6;
        C->Send("x\n");
        EXPECT_EQ(C->RecvLine(), "x\r\n");
    }
    S->SetActive(false);
}

//--- Limits and failures -------------------------------------------------------------------------

TEST(IdCustomTCPServer, BeyondMaxConnectionsAClientIsClosedAtOnce) {
    auto S = MakeEchoServer();
    S->SetMaxConnections(1);
    TEventCounter LConnected;
    S->OnConnect = [&](TIdContext*) { LConnected.Bump(); };
    S->SetActive(true);
    auto LFirst = Connect(PortOf(S.get()));
    // The first client must hold the only place before the others try, or one of them could be the
    // connection that is kept.
    ASSERT_TRUE(LConnected.WaitFor(1));
    // Several refusals in a row make a leftover visible: one yarn lost each time would give 7
    // below instead of 2.
    for (int I = 0; I < 5; ++I) {
        auto LSecond = Connect(PortOf(S.get()));
        ASSERT_TRUE(LSecond);
        EXPECT_EQ(LSecond->RecvUntilClosed(5000), "");
        EXPECT_TRUE(LSecond->Ok()) << "closed, not timed out";
    }
    // The running connection's yarn and the one the listener waits with:
    // refused connections leave none behind.
    EXPECT_TRUE(test::WaitUntil([&] { return S->Scheduler()->ActiveYarns()->Count() == 2; }))
        << S->Scheduler()->ActiveYarns()->Count();
    LFirst->Send("still here\n");
    EXPECT_EQ(LFirst->RecvLine(), "still here\r\n");
    // Refused clients never reach OnConnect, so only the first one was counted.
    EXPECT_EQ(LConnected.Value(), 1);
    S->SetActive(false);
}

// A limit of 1 still serves two clients here. The refusal comes when the listener asks for the
// yarn after theirs.
TEST(IdCustomTCPServer, TheSchedulersThreadLimitIsReportedByTheListener) {
    auto S = MakeEchoServer();
    auto* LScheduler = new TIdSchedulerOfThreadDefault(S.get());
    LScheduler->SetMaxThreads(1);
    S->SetScheduler(LScheduler);
    TEventCounter LConnected;
    TEventCounter LRefused;
    String LMessage;
    std::mutex LLock;
    S->OnConnect = [&](TIdContext*) { LConnected.Bump(); };
    S->OnListenException = [&](TIdListenerThread*, Exception& E) {
        {
            std::lock_guard<std::mutex> LGuard(LLock);
            LMessage = E.Message();
        }
        LRefused.Bump();
    };
    S->SetActive(true);
    // The listener holds the yarn of the next connection while it waits.
    auto LFirst = Connect(PortOf(S.get()));
    auto LSecond = Connect(PortOf(S.get()));
    ASSERT_TRUE(LConnected.WaitFor(2));
    // The system completes this connection into the backlog, so connecting works although the
    // listener has no yarn to serve it with.
    auto LThird = Connect(PortOf(S.get()));
    ASSERT_TRUE(LRefused.WaitFor(1));
    {
        // The listener may report again while the third client waits, so the text is read under
        // the lock too.
        std::lock_guard<std::mutex> LGuard(LLock);
        EXPECT_EQ(LMessage, "The maximum number of threads for this scheduler is exceeded.");
    }
    EXPECT_EQ(LConnected.Value(), 2);
    // Hanging up ends the first connection and frees its thread. The listener then gets a yarn and
    // takes the client from the backlog.
    LFirst.reset();
    ASSERT_TRUE(LConnected.WaitFor(3, 10000)) << "served once a thread is free";
    LThird->Send("late\n");
    EXPECT_EQ(LThird->RecvLine(), "late\r\n");
    S->SetActive(false);
}

TEST(IdCustomTCPServer, AnExceptionInTheConnectionThreadIsReportedAndEndsTheConnection) {
    auto S = MakeEchoServer();
    TEventCounter LReported;
    String LMessage;
    // This replaces the echo handler before the start. It throws without reading, so the client
    // need not send anything.
    S->OnExecute = [](TIdContext*) { throw EIdException("handler failed"); };
    S->OnException = [&](TIdContext*, Exception& E) {
        // The text is stored before the bump, so it is there when WaitFor returns.
        LMessage = E.Message();
        LReported.Bump();
    };
    S->SetActive(true);
    auto C = Connect(PortOf(S.get()));
    ASSERT_TRUE(LReported.WaitFor(1));
    EXPECT_EQ(LMessage, "handler failed");
    // The exception's text stays on the server: the client sees just the close.
    EXPECT_EQ(C->RecvUntilClosed(5000), "");
    S->SetActive(false);
}

// An IO handler whose Init throws, which makes SetActive(true) fail partway through a start.
class TFailingIOHandler : public TIdServerIOHandlerStack {
public:
    using TIdServerIOHandlerStack::TIdServerIOHandlerStack;
    void Init() override { throw EIdException("cannot start"); }
};

TEST(IdCustomTCPServer, AFailedStartLeavesTheServerInactive) {
    auto S = MakeEchoServer();
    S->SetIOHandler(new TFailingIOHandler(S.get()));
    EXPECT_THROW(S->SetActive(true), EIdException);
    EXPECT_FALSE(S->Active());
    // A scheduler made only for this start must not outlive its failure.
    EXPECT_EQ(S->Scheduler(), nullptr);

    // A port in use: the bind error comes back, nothing listens.
    auto LFirst = MakeEchoServer();
    LFirst->SetActive(true);
    auto LSecond = MakeEchoServer();
    LSecond->Bindings()->GetItem(0)->SetPort(PortOf(LFirst.get()));
    // Some systems let a socket with address reuse bind a port that is in use. Turning it off
    // makes the clash certain.
    LSecond->SetReuseSocket(rsFalse);
    EXPECT_THROW(LSecond->SetActive(true), EIdCouldNotBindSocket);
    EXPECT_FALSE(LSecond->Active());
    // The failed start has given back the socket it tried to bind, so the binding holds no handle.
    EXPECT_FALSE(LSecond->Bindings()->GetItem(0)->HandleAllocated());
    LFirst->SetActive(false);
}

TEST(IdCustomTCPServer, TheSchedulerCannotChangeWhileActive) {
    auto S = MakeEchoServer();
    auto* LOwn = new TIdSchedulerOfThreadDefault(S.get());
    S->SetScheduler(LOwn);
    S->SetActive(true);
    S->SetScheduler(LOwn);  // the same one: nothing happens
    auto* LOther = new TIdSchedulerOfThreadDefault(S.get());
    try {
        S->SetScheduler(LOther);
        // Reached only if the change was accepted without an exception.
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(String(E.Message()), "Cannot change the scheduler while the server is Active.");
    }
    EXPECT_EQ(S->Scheduler(), LOwn);
    // The IO handler holds the scheduler as well, and a refused change must leave both with the
    // old one.
    EXPECT_EQ(S->IOHandler()->Scheduler(), LOwn);
    S->SetActive(false);
    EXPECT_EQ(S->Scheduler(), LOwn) << "only an implicit scheduler goes with the stop";
    // Freed while the server lives on, and only after the stop, when no connection uses it any
    // more.
    LOwn->Free();
    EXPECT_EQ(S->Scheduler(), nullptr) << "freed schedulers are let go of";
}

// While loading, SetActive(true) only records the wish: Active() already says true, but no socket
// exists until Loaded() does the real start.
TEST(IdCustomTCPServer, ActivatedWhileLoadingItStartsOnceLoaded) {
    auto S = MakeEchoServer();
    S->SetLoading(true);
    S->SetActive(true);
    EXPECT_TRUE(S->Active());
    EXPECT_FALSE(S->Bindings()->GetItem(0)->HandleAllocated()) << "stored only";
    S->Loaded();
    ASSERT_TRUE(S->Bindings()->GetItem(0)->HandleAllocated());
    auto C = Connect(PortOf(S.get()));
    C->Send("loaded\n");
    EXPECT_EQ(C->RecvLine(), "loaded\r\n");
    S->SetActive(false);
}

//--- Intercepts and greetings -------------------------------------------------------------------------

class TCountingServerIntercept : public TIdServerIntercept {
public:
    using TIdServerIntercept::TIdServerIntercept;
    void Init() override {}
    TIdConnectionIntercept* Accept(TComponent*) override {
        // Every connection gets a new intercept, handed to the caller. Its hooks point back to
        // this object, so the counts add up over all connections and this object must outlive
        // them.
        auto* L = new TIdConnectionIntercept();
        L->OnConnect = [this](TIdConnectionIntercept*) { Connects.Bump(); };
        L->OnDisconnect = [this](TIdConnectionIntercept*) { Disconnects.Bump(); };
        // The bytes are counted as they arrive, line end included. The hook runs on connection
        // threads, hence the atomic total.
        L->OnReceive = [this](TIdConnectionIntercept*, TIdBytes& ABuffer) { Received += ABuffer.size(); };
        return L;
    }
    TEventCounter Connects;
    TEventCounter Disconnects;
    std::atomic<size_t> Received{0};
};

TEST(IdCustomTCPServer, AServerInterceptWatchesEachConnection) {
    auto S = MakeEchoServer();
    auto* LIntercept = new TCountingServerIntercept(S.get());
    S->SetIntercept(LIntercept);
    S->SetActive(true);
    {
        auto C = Connect(PortOf(S.get()));
        C->Send("seen\n");
        EXPECT_EQ(C->RecvLine(), "seen\r\n");
        EXPECT_TRUE(LIntercept->Connects.WaitFor(1));
    }
    // The client hung up at the end of the block. Waiting for the disconnect lets the connection
    // finish before the total is checked.
    EXPECT_TRUE(LIntercept->Disconnects.WaitFor(1));
    // "seen\n" is 4 letters and a line feed, 5 bytes. The echo with its CR LF goes the other way
    // and is not counted.
    EXPECT_EQ(LIntercept->Received.load(), 5u);
    S->SetActive(false);
}

// The using-declaration under public lets the test's lambda call SendGreetingReply from outside
// the class.
class TGreetingServer : public TIdCustomTCPServer {
public:
    using TIdCustomTCPServer::TIdCustomTCPServer;
    using TIdCustomTCPServer::SendGreetingReply;
};

TEST(IdCustomTCPServer, AGreetingGoesOutAsItsFormattedLines) {
    TOwned<TGreetingServer> S(new TGreetingServer());
    TIdSocketHandle* LBinding = S->Bindings()->Add();
    LBinding->SetIP("127.0.0.1");
    TOwned<TIdReply> LGreeting(new TIdReplyRFC(nullptr));
    LGreeting->SetCode("220");
    LGreeting->Text()->Add("ready");
    // The greeting goes out in OnConnect, before OnExecute first reads, so the client gets it
    // without sending anything. Code "220" and text "ready" become "220 ready" and CR LF.
    S->OnConnect = [&](TIdContext* AContext) { S->SendGreetingReply(AContext, LGreeting.get()); };
    // The client sends no line, so this read holds the connection open until one side closes it.
    S->OnExecute = [](TIdContext* AContext) { AContext->Connection()->IOHandler()->ReadLn(); };
    S->SetActive(true);
    auto C = Connect(S->Bindings()->GetItem(0)->Port());
    EXPECT_EQ(C->RecvLine(), "220 ready\r\n");
    S->SetActive(false);
}

//--- The completion-port engine's branch ----------------------------------------------------------------

// Stands in for the engine's scheduler, which the server knows by name.
class TqzvIdSchedulerOfIO : public TIdScheduler {
public:
    using TIdScheduler::TIdScheduler;
    // Throws so that a server that still asked for a yarn of its own on this branch would not go
    // unnoticed.
    TIdYarn* AcquireYarn() override { throw EIdException("not used"); }
    void StartYarn(TIdYarn*, TIdTask*) override {}
    void TerminateYarn(TIdYarn*) override {}
};

// Only records what the server asks of it. No socket is opened or listened on here, so any handle
// the test finds was made by the server.
class TEngineIOHandler : public TIdServerIOHandler {
public:
    using TIdServerIOHandler::TIdServerIOHandler;
    void Listen(TIdSocketHandle* ASocket) override { Listened.push_back(ASocket); }
    void StopListening() override { Stopped = true; }
    std::vector<TIdSocketHandle*> Listened;
    bool Stopped = false;
};

TEST(IdCustomTCPServer, WithTheEngineSchedulerTheIOHandlerListensAndNoListenerThreadRuns) {
    auto S = MakeEchoServer();
    // With a second binding the test can tell one Listen call for each binding from a single call
    // for the server.
    S->Bindings()->Add()->SetIP("127.0.0.1");
    auto* LScheduler = new TqzvIdSchedulerOfIO(S.get());
    auto* LIOHandler = new TEngineIOHandler(S.get());
    S->SetScheduler(LScheduler);
    S->SetIOHandler(LIOHandler);
    std::atomic<int> LListenerRuns{0};
    S->OnBeforeListenerRun = [&](TIdThread*) { ++LListenerRuns; };
    S->SetActive(true);
    EXPECT_EQ(LIOHandler->Server(), S.get());
    ASSERT_EQ(LIOHandler->Listened.size(), 2u);
    EXPECT_TRUE(S->Bindings()->GetItem(0)->IO());
    // The handle exists although Listen above only stores the pointer: the server allocates the
    // sockets itself and leaves just the listening to the IO handler.
    EXPECT_TRUE(S->Bindings()->GetItem(1)->HandleAllocated());
    S->SetActive(false);
    EXPECT_TRUE(LIOHandler->Stopped);
    // The stop releases the sockets too, not only the IO handler's listening.
    EXPECT_FALSE(S->Bindings()->GetItem(0)->HandleAllocated());
    // Read after the stop, so a listener thread started at any time in between would have been
    // counted.
    EXPECT_EQ(LListenerRuns.load(), 0);
}

}  // namespace
}  // namespace qzv
