// The TCP server on the completion-port engine, driven by wrk and by raw
// loopback clients of the test's own.
#include "websocket/engine/qzvNet_IOHandler_IO_Server_IOCP.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/threads/qzvIdSchedulerOfThreadDefault.h"
#include "support/ChildProcess.h"
#include "support/Waiting.h"
#include "websocket/engine/EngineTestServer.h"

namespace qzv {
namespace {

using test::KEngineReply;
using test::TEngineServer;
using test::TRawClient;
using test::WaitUntil;

// HTTP/1.1 keeps a connection open by default, so the tests send this several times on one
// connection.
const std::string KRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

//--- Real peers --------------------------------------------------------------------------------

class WrkTest : public ::testing::TestWithParam<int32_t> {};

// The parameter is the number of work-operation threads. With 0 the tasks run on the four engine
// threads, with 2 on threads of their own; the checks are the same for both.
TEST_P(WrkTest, SixtyFourKeepAliveConnectionsNeverRunATaskOnTwoThreads) {
    ASSERT_TRUE(test::ProgramExists("wrk")) << "wrk is missing (Debian package wrk)";
    TEngineServer<> S(4, GetParam());
    S.Server->SetActive(true);
    const std::string LUrl = "http://127.0.0.1:" + std::to_string(S.Port()) + "/";
    test::TSubprocessResult R =
        test::RunSubprocess({"wrk", "-t", "4", "-c", "64", "-d", "2s", "--timeout", "5s", LUrl}, "", 30000);
    ASSERT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    // "<count> requests in <time>, <bytes> read"
    const size_t LAt = R.Output.find(" requests in ");
    ASSERT_NE(LAt, std::string::npos) << R.Output;
    // Walks back over the digits in front of the phrase. For "  1234 requests in " the phrase
    // starts at 6, the last character that is no digit is at 1, so the number starts at 2 and is 6
    // - 2 = 4 long. A number at the very start works too, since npos + 1 is 0.
    const size_t LStart = R.Output.find_last_not_of("0123456789", LAt - 1) + 1;
    const long LRequests = std::stol(R.Output.substr(LStart, LAt - LStart));
    // With 64 connections, more than 64 requests mean that at least one connection was used again.
    EXPECT_GT(LRequests, 64);
    EXPECT_EQ(R.Output.find("Socket errors"), std::string::npos) << R.Output;
    EXPECT_EQ(R.Output.find("Non-2xx"), std::string::npos) << R.Output;
    // The server may also have answered requests that were still under way when wrk stopped
    // counting, so its number can be higher but not lower.
    EXPECT_GE(S.Counters.Requests.load(), LRequests);
    EXPECT_EQ(S.Counters.Overlaps.load(), 0);
    EXPECT_EQ(S.EngineErrors.Value(), 0);
    // Every connection wrk opened ends once it is closed; one reset before
    // its first request ends without having been announced.
    S.Server->SetActive(false);
    // Compared only after the stop, when no connection is left that could still change one of the
    // counters.
    EXPECT_EQ(S.Counters.ConnectedEnds.Value(), S.Counters.Connects.Value());
    EXPECT_GE(S.Counters.Disconnects.Value(), S.Counters.Connects.Value());
    EXPECT_EQ(S.ActiveYarns(), 0);
}

INSTANTIATE_TEST_SUITE_P(WorkOpThreads, WrkTest, ::testing::Values(0, 2),
                         [](const ::testing::TestParamInfo<int32_t>& AInfo) {
                             return AInfo.param == 0 ? std::string("OnEngineThreads") : std::string("OnWorkOpThreads");
                         });

//--- Accepting -----------------------------------------------------------------------------------

TEST(EngineServer, EightAcceptsStayPostedBeforeAndAfterAccepting) {
    TEngineServer<> S(4, 0);
    S.IO->SetAcceptExMultiplier(2);
    S.Server->SetActive(true);
    // Four engine threads times a multiplier of 2 give the eight accepts.
    EXPECT_EQ(S.PostedAccepts(), 8u);
    for (int I = 0; I < 3; ++I) {
        TRawClient C(S.Port());
        ASSERT_TRUE(C.Connected());
        ASSERT_TRUE(C.Send(KRequest));
        ASSERT_TRUE(C.ReadUntil("hello"));
        // The client has its reply by now, so the accept that its connection used up must already
        // have been replaced.
        EXPECT_EQ(S.PostedAccepts(), 8u) << "after connection " << I + 1;
    }
}

TEST(EngineServer, MaxConnectionsRefusesTheSocketAndKeepsAccepting) {
    TEngineServer<> S(2, 0);
    S.Server->SetMaxConnections(2);
    S.Server->SetActive(true);
    // Keeps the clients open, since a destroyed one would give its place under the limit back.
    std::vector<std::unique_ptr<TRawClient>> LClients;
    for (int I = 0; I < 2; ++I) {
        LClients.push_back(std::make_unique<TRawClient>(S.Port()));
        ASSERT_TRUE(LClients.back()->Send(KRequest));
        ASSERT_TRUE(LClients.back()->ReadUntil("hello"));
    }
    // Over the limit: closed at once.
    TRawClient LRefused(S.Port());
    // Connecting still succeeds, because the limit is applied to a socket that has already been
    // accepted. The refusal shows only as the close that follows.
    ASSERT_TRUE(LRefused.Connected());
    // The result is ignored: the server may have closed the socket before or after these bytes
    // leave.
    LRefused.Send(KRequest);
    EXPECT_TRUE(LRefused.ReadToEnd());
    EXPECT_EQ(LRefused.Received(), "");
    // Once one leaves, a new client is served.
    LClients[0]->Close();
    // The place is free only when the server has ended the connection, so connecting earlier could
    // meet the limit again.
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(1));
    TRawClient LNext(S.Port());
    ASSERT_TRUE(LNext.Send(KRequest));
    EXPECT_TRUE(LNext.ReadUntil("hello"));
    EXPECT_EQ(S.PostedAccepts(), 2u);
}

//--- Ends of connections ---------------------------------------------------------------------------

TEST(EngineServer, APeerCloseEndsTheConnectionOnceThoughBothReportIt) {
    TEngineServer<> S(4, 0);
    S.Server->SetActive(true);
    {
        TRawClient C(S.Port());
        ASSERT_TRUE(C.Send(KRequest));
        ASSERT_TRUE(C.ReadUntil("hello"));
        // Closes only the sending side, so the client can still read and see the server close in
        // turn.
        C.ShutdownSend();
        EXPECT_TRUE(C.ReadToEnd()) << "the server closes its side too";
    }
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(1));
    ASSERT_TRUE(WaitUntil([&] { return S.ActiveYarns() == 0; }));
    // The handler's report from inside the read and the engine's after the
    // task: two reports, one end.
    EXPECT_EQ(S.IO->Reports(), 2);
    EXPECT_EQ(S.Counters.Disconnects.Value(), 1);
    EXPECT_EQ(S.Counters.Connects.Value(), 1);
}

TEST(EngineServer, AConnectionResetBeforeItsFirstRequestEndsUnannounced) {
    TEngineServer<> S(4, 0);
    S.Server->SetActive(true);
    {
        TRawClient C(S.Port());
        ASSERT_TRUE(C.Connected());
        // The server must have taken the connection before it is reset, or there might be nothing
        // for it to end.
        ASSERT_TRUE(WaitUntil([&] { return S.ActiveYarns() == 1; }));
        C.Abort();
    }
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(1));
    ASSERT_TRUE(WaitUntil([&] { return S.ActiveYarns() == 0; }));
    EXPECT_EQ(S.Counters.Runs.load(), 0);
    EXPECT_EQ(S.Counters.Connects.Value(), 0);
    EXPECT_EQ(S.Counters.ConnectedEnds.Value(), 0);
    // A connection that never got to a request still counts as a disconnect, though not as a
    // connect. This is why the wrk test accepts more disconnects than connects.
    EXPECT_EQ(S.Counters.Disconnects.Value(), 1);
}

TEST(EngineServer, AResetEndsTheConnectionWithoutRunningTheTask) {
    TEngineServer<> S(4, 0);
    S.Server->SetActive(true);
    TRawClient C(S.Port());
    ASSERT_TRUE(C.Send(KRequest));
    ASSERT_TRUE(C.ReadUntil("hello"));
    // The reply can arrive while the task is still running. Waiting for the end of the run gives a
    // settled count to compare with after the reset.
    ASSERT_TRUE(S.Counters.RunsDone.WaitFor(1));
    const int LRuns = S.Counters.Runs.load();
    C.Abort();
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(1));
    ASSERT_TRUE(WaitUntil([&] { return S.ActiveYarns() == 0; }));
    EXPECT_EQ(S.Counters.Runs.load(), LRuns) << "a failed receive ends the connection directly";
    EXPECT_EQ(S.Counters.Disconnects.Value(), 1);
}

TEST(EngineServer, AHalfSentHeadIsAnsweredWhenTheRestArrives) {
    TEngineServer<> S(2, 0);
    S.Server->SetActive(true);
    TRawClient C(S.Port());
    ASSERT_TRUE(C.Send("GET / HTTP/1.1\r\nHost: loc"));
    // The task ran on the first half and kept it.
    ASSERT_TRUE(S.Counters.RunsDone.WaitFor(1));
    EXPECT_EQ(S.Counters.Requests.load(), 0);
    // Brings the rest of the first request together with a whole second one. The client sends
    // nothing more after this, so the second must be answered from what has been received, without
    // waiting for new data.
    ASSERT_TRUE(C.Send("alhost\r\n\r\n" + KRequest));
    ASSERT_TRUE(C.ReadUntil(KEngineReply + KEngineReply));
    EXPECT_EQ(S.Counters.Requests.load(), 2);
    EXPECT_EQ(C.Received(), KEngineReply + KEngineReply);
}

TEST(EngineServer, AClientThatNeverReadsIsDroppedOnceAndNothingFollowsThePartReply) {
    TEngineServer<> S(2, 0);
    // 8388608 bytes, far more than the sockets take while the client does not read, so the
    // server's send has to stall.
    const std::string LBody(8 * 1024 * 1024, 'x');
    const std::string LReply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(LBody.size()) + "\r\n\r\n" + LBody;
    test::InstallEngineTask(S.Server.get(), S.Counters, [&](TIdIOHandler* AIO) { AIO->Write(String(LReply)); });
    S.Server->SetActive(true);
    TRawClient C(S.Port(), 4096);
    ASSERT_TRUE(C.Send(KRequest));
    // The send gives up on the full socket and the connection ends.
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(1, 20000));
    ASSERT_TRUE(WaitUntil([&] { return S.ActiveYarns() == 0; }));
    ASSERT_TRUE(C.ReadToEnd());
    // Must be strictly shorter: a reply that got through whole would mean that the send never
    // stalled.
    EXPECT_LT(C.Received().size(), LReply.size());
    EXPECT_EQ(C.Received(), LReply.substr(0, C.Received().size())) << "a prefix of the reply, then the end";
    EXPECT_EQ(S.Counters.Disconnects.Value(), 1);
}

//--- Work-operation threads ------------------------------------------------------------------------

TEST(EngineServer, AllTasksOfAConnectionRunOnItsOwnWorkOpThread) {
    TEngineServer<> S(2, 2);
    std::mutex LLock;
    std::vector<String> LNames;
    // Takes the place of the server's disconnect handler, so it has to bump the counter itself. It
    // does so after storing the names, so a count of four means that four entries are there.
    S.Server->OnDisconnect = [&](TIdContext* AContext) {
        std::lock_guard<std::mutex> LGuard(LLock);
        LNames.push_back(static_cast<test::TEngineConnectionState*>(AContext->Data())->ThreadNames);
        S.Counters.Disconnects.Bump();
    };
    S.Server->SetActive(true);
    for (int LConnection = 0; LConnection < 4; ++LConnection) {
        TRawClient C(S.Port());
        for (int I = 0; I < 5; ++I) {
            ASSERT_TRUE(C.Send(KRequest));
            C.ClearReceived();
            ASSERT_TRUE(C.ReadUntil("hello"));
        }
    }
    ASSERT_TRUE(S.Counters.Disconnects.WaitFor(4));
    std::lock_guard<std::mutex> LGuard(LLock);
    for (const String& LRuns : LNames) {
        std::vector<String> LLines;
        size_t LStart = 0;
        // Each run left its thread's name with a line feed after it. For "a\na\n" the feeds are at
        // 1 and 3, which gives two lines "a"; text after the last feed would be left out.
        for (size_t P = LRuns.find('\n'); P != String::npos; LStart = P + 1, P = LRuns.find('\n', LStart))
            LLines.push_back(LRuns.substr(LStart, P - LStart));
        // At least five, one for each answered request; the client's close may add another run.
        ASSERT_GE(LLines.size(), 5u) << LRuns;
        for (const String& LName : LLines) {
            EXPECT_EQ(LName, LLines[0]) << LRuns;
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix.
            EXPECT_EQ(LName.rfind("Thread WorkOp ", 0), 0u) << LName;
        }
    }
}

//--- Settings and stopping ---------------------------------------------------------------------------

TEST(EngineServer, ThreadsZeroReadsAsTwiceTheProcessorCountAndAWrongSchedulerRaises) {
    TOwned<TqzvIdServerIOHandlerIOCP> LIO(new TqzvIdServerIOHandlerIOCP());
    // Zero is kept as a request for the default: with 8 processors it reads as 16. A negative
    // number is treated in the same way.
    EXPECT_EQ(LIO->Threads(), 2 * CPUCount());
    LIO->SetThreads(-3);
    EXPECT_EQ(LIO->Threads(), 2 * CPUCount());
    LIO->SetThreads(5);
    EXPECT_EQ(LIO->Threads(), 5);
    EXPECT_EQ(LIO->TimeOut(), 10000);
    EXPECT_EQ(LIO->AcceptExMultiplier(), 1);
    LIO->SetAcceptExMultiplier(0);
    EXPECT_EQ(LIO->AcceptExMultiplier(), 1);
    TOwned<TIdSchedulerOfThreadDefault> LThreads(new TIdSchedulerOfThreadDefault());
    try {
        LIO->SetScheduler(LThreads.get());
        FAIL() << "a thread scheduler was taken";
    } catch (const EIdException& E) {
        EXPECT_STREQ(E.what(), "Scheduler not a IO scheduler");
    }
    // The check comes before the assignment, so a refused scheduler leaves the property as it was.
    EXPECT_EQ(LIO->Scheduler(), nullptr);
    TOwned<TqzvIdSchedulerOfIO> LEngine(new TqzvIdSchedulerOfIO());
    LIO->SetScheduler(LEngine.get());
    EXPECT_EQ(LIO->Scheduler(), LEngine.get());
    // LEngine is declared after LIO and so destroyed first; the handler must have let go of it by
    // then.
    LIO->SetScheduler(nullptr);
}

TEST(EngineServer, TheEngineStopsWithinItsTimeOutWhileConnectionsStayOpen) {
    TEngineServer<> S(4, 0);
    S.IO->SetTimeOut(5000);
    S.Server->SetActive(true);
    std::vector<std::unique_ptr<TRawClient>> LClients;
    for (int I = 0; I < 3; ++I) {
        LClients.push_back(std::make_unique<TRawClient>(S.Port()));
        ASSERT_TRUE(LClients.back()->Send(KRequest));
        ASSERT_TRUE(LClients.back()->ReadUntil("hello"));
    }
    const std::vector<win::HANDLE> LHandles = S.IO->Engine()->ThreadHandles();
    ASSERT_EQ(LHandles.size(), 4u);
    // Asks for all four handles with no waiting time, so a timeout says that at least one thread
    // is still running.
    EXPECT_EQ(win::WaitForMultipleObjects(4, LHandles.data(), 1, 0), win::WAIT_TIMEOUT);
    const auto LStart = std::chrono::steady_clock::now();
    S.IO->Engine()->Finalize();
    // Finishing below the time-out means that the threads ended on their stops and the wait did
    // not simply run out.
    EXPECT_LT(test::MillisecondsSince(LStart), 5000);
    EXPECT_EQ(S.IO->Engine()->CompletionPort(), nullptr);
    EXPECT_TRUE(S.IO->Engine()->ThreadHandles().empty());
    EXPECT_EQ(S.ActiveYarns(), 3) << "the connections are still there";
    // The server still stops cleanly.
    S.Server->SetActive(false);
    // The engine is already finalized here, so the server has to end the three open connections
    // without its threads.
    EXPECT_EQ(S.ActiveYarns(), 0);
    EXPECT_EQ(S.Counters.Disconnects.Value(), 3);
}

}  // namespace
}  // namespace qzv
