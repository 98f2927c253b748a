// The connection object: where writes go (at once or into a queue level),
// what the first disconnect drops, subscriptions, pings, the compression
// step, and closing and dropping a peer, with byte I/O and addresses over a
// real loopback TCP connection.
#include "websocket/connection/qzvWSConnection_Net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/sockets/qzvIdSocketHandle.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/rtl/SysUtils.h"
#include "support/HexBytes.h"
#include "support/LineServer.h"
#include "support/Waiting.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::TEventCounter;
using test::TLineServer;
using test::TPeerLink;

// A connection whose frame writers only record what they are given; on an
// RFC 6455 transport its close frame is written as a server writes one (88,
// 02, the code), and its pings are recorded, so that the life-cycle steps
// can be watched from the peer's side.
class TTestConnection : public TqzvWSConnection_Net {
public:
    // Atomic because the racing-disconnect test lets two threads reach SendCloseFrame. The count
    // goes up on every transport, while the bytes go out on RFC 6455 alone.
    std::atomic<int> CloseFrames{0};
    std::atomic<int> LastCloseCode{-1};
    // Count the BeginFrameWrite and EndFrameWrite hooks. One bracket of WriteBufferOpen, flush and
    // WriteBufferClose must give one pair, and without a TCP connection there must be none.
    std::atomic<int> FrameWritesBegun{0};
    std::atomic<int> FrameWritesEnded{0};

    // Returns a copy made under the lock, so a reader thread can poll it while the test's main
    // thread is still recording inside Ping or WriteAndWaitData.
    std::vector<String> Writes() {
        std::lock_guard L(FLock);
        return FWrites;
    }
    void Enable() { SetEnabled(true); }
    using TqzvWSConnection::Pong;
    using TqzvWSConnection::PongMatched;

    // Calls the base first, then counts, then puts the frame on the wire. The count comes before
    // the transport check, so a close on another transport would still show up in CloseFrames.
    void SendCloseFrame(int32_t aCloseCode) override {
        TqzvWSConnection::SendCloseFrame(aCloseCode);
        ++CloseFrames;
        LastCloseCode = aCloseCode;
        if (Transport() != trpRFC6455) return;
        WriteBufferOpen();
        // The code goes out high byte first: 4000 is 0x0FA0 and gives 88 02 0f a0, 1001 gives 88
        // 02 03 e9 and 1002 gives 88 02 03 ea. The tests compare the peer's bytes with these.
        WriteBytes({0x88, 0x02, static_cast<uint8_t>(aCloseCode >> 8), static_cast<uint8_t>(aCloseCode)});
        WriteBufferFlush();
        WriteBufferClose();
    }
    // The record is made after the base call has returned. A reader thread that waits for the
    // record therefore answers a ping the base has already handled.
    void SendPing(const String& aText) override {
        TqzvWSConnection::SendPing(aText);
        Record("ping " + aText);
    }

protected:
    String GetURL() override { return "/chat"; }
    // Records text, size and streaming kind as passed in, so WriteData("hi", 4, stmNone) becomes
    // "text hi 4 0". The size is not checked against the length of the text.
    void DoWriteText(const String& aText, int32_t aSize, TwsStreaming aStreaming) override {
        Record(Format("text %s %d %d", {aText, aSize, static_cast<int>(aStreaming)}));
    }
    void DoWriteBinary(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) override {
        TBytesStream LCopy;
        // A count of 0 copies the whole stream from its start, whatever its position. The routing
        // test leaves the position at 2 and still expects 010203.
        LCopy.CopyFrom(aStream, 0);
        Record(Format("binary %s %d %d", {BytesToLowerHex(LCopy.Bytes()), aSize, static_cast<int>(aStreaming)}));
    }
    void DoHandshake() override {}
    void ReadIncomingData(bool) override {}
    void WriteTextFrame(const String&, TOpcode, bool) override {}
    void WriteStreamFrame(TStream&, TOpcode, bool) override {}
    void WriteTextFragmented(const String&, TOpcode, bool, int32_t) override {}
    void WriteStreamFragmented(TStream&, TOpcode, bool, int32_t) override {}
    void WriteHixie76Frame(const String&, TOpcode) override {}
    // Frees the stream it is handed, so that a response going through this stub does not leak it.
    void WriteHTTPResponse(TStream* aStream, const String&, int32_t, TStrings*) override { qzv::Free(aStream); }
    void WriteHTTPStatus(int32_t, const String&, TStrings*) override {}
    void WriteHTTPRedirect(const String&, TStrings*) override {}
    void BeginFrameWrite() override { ++FrameWritesBegun; }
    void EndFrameWrite() override { ++FrameWritesEnded; }

private:
    // Takes the same lock as Writes, because recording and polling happen on different threads in
    // the ping and WriteAndWaitData tests.
    void Record(const String& AWhat) {
        std::lock_guard L(FLock);
        FWrites.push_back(AWhat);
    }
    std::mutex FLock;
    std::vector<String> FWrites;
};

// Holds the list's lock just for the count, so the number can be out of date as soon as it is
// returned if another thread writes.
int32_t CountOf(TqzvQueueList& AQueue) {
    TThreadListLock L(AQueue);
    return L->Count();
}

// Gives the item counts of levels 0, 1 and 2, so "0 1 0" means one item in level 1. The three
// locks are taken one after another, not together, so call it when no other thread is queueing.
String Queued(TTestConnection& C) {
    return Format("%d %d %d", {CountOf(C.GetQueueLevel0()), CountOf(C.GetQueueLevel1()), CountOf(C.GetQueueLevel2())});
}

// Puts opcode, text, size and streaming kind in one string, with the enums as numbers, so that a
// single comparison checks all four fields.
String Say(TqzvQueueObject* AItem) {
    return Format("%d %s %d %d", {static_cast<int>(AItem->OpCode), AItem->Text, AItem->Size,
                                  static_cast<int>(AItem->Streaming)});
}

// The pointer outlives the lock and the queue still owns the item. Use it only while nothing can
// drop or take items from the queue. An empty queue gives nullptr.
TqzvQueueObject* FirstOf(TqzvQueueList& AQueue) {
    TThreadListLock L(AQueue);
    return L->Count() > 0 ? static_cast<TqzvQueueObject*>(L->Items(0)) : nullptr;
}

// A TCP client of the library connected to the loopback peer.
TOwned<TIdTCPClient> ConnectTo(const TLineServer& AServer, bool AIPv6 = false) {
    TOwned<TIdTCPClient> C(new TIdTCPClient());
    C->SetHost(AIPv6 ? "::1" : "127.0.0.1");
    C->SetPort(AServer.Port());
    if (AIPv6) C->SetIPVersion(Id_IPv6);
    // Three seconds in which a read must be answered. A line that never comes then raises in the
    // test instead of hanging it.
    C->SetReadTimeout(3000);
    C->Connect();
    return C;
}

// What a peer script saw: the bytes it read, as hex.
struct TSeen {
    std::mutex Lock;
    std::vector<std::string> Bytes;
    TEventCounter Done;
    // Runs on the server's peer thread while the test thread waits on Done and reads through At.
    void Add(const std::string& AData) {
        {
            std::lock_guard L(Lock);
            Bytes.push_back(BytesToLowerHex(TBytes(AData.begin(), AData.end())));
        }
        // Bumped after the bytes are stored and the lock is released, so a test that has waited
        // for N events finds entries 0 to N-1 in place.
        Done.Bump();
    }
    std::string At(size_t AIndex) {
        std::lock_guard L(Lock);
        return AIndex < Bytes.size() ? Bytes[AIndex] : "<none>";
    }
};

//--- Queue routing ---------------------------------------------------------------

struct TRoute {
    const char* Kind;
    TwsQueueMsgLevels Level;
    // The first recorded write, or "" when the item must have gone to a queue instead.
    const char* Written;
    const char* Queued;
};

// The text and binary rows pass a size of 4 for two and three bytes of data, which shows that the
// size is handed on unchanged and not worked out from the data.
const TRoute Routes[] = {
    {"text", qmNone, "text hi 4 0", "0 0 0"},   {"text", qmLevel0, "", "1 0 0"},
    {"text", qmLevel1, "", "0 1 0"},            {"text", qmLevel2, "", "0 0 1"},
    {"binary", qmNone, "binary 010203 4 0", "0 0 0"}, {"binary", qmLevel2, "", "0 0 1"},
    {"ping", qmNone, "ping p", "0 0 0"},        {"ping", qmLevel1, "", "0 1 0"},
};

TEST(WSConnectionQueues, EachKindGoesOutAtOnceOrToItsLevel) {
    for (const TRoute& R : Routes) {
        TTestConnection C;
        const String LKind = R.Kind;
        // A reference into the connection's own options, so setting the level below changes where
        // this connection sends that kind.
        TqzvWSQueue& LOption = LKind == "text" ? C.QueueOptions().Text
                               : LKind == "binary" ? C.QueueOptions().Binary
                                                   : C.QueueOptions().Ping;
        LOption.Level = R.Level;
        TBytesStream LStream(TBytes{1, 2, 3});
        // Moves off the start to test both paths: a direct write must still put out all three
        // bytes, and a queued write must leave the position at 2.
        LStream.SetPosition(2);
        if (LKind == "text") C.WriteData("hi", 4, stmNone);
        if (LKind == "binary") C.WriteData(LStream, 4, stmNone);
        if (LKind == "ping") C.Ping("p");
        const std::vector<String> LWrites = C.Writes();
        EXPECT_EQ(LWrites.empty() ? String() : LWrites[0], R.Written) << R.Kind << " " << int(R.Level);
        EXPECT_EQ(Queued(C), R.Queued) << R.Kind << " " << int(R.Level);
        // Checked for queued rows alone, because on the direct path the recording stub itself
        // reads from the stream.
        if (LKind == "binary" && R.Level != qmNone) {
            EXPECT_EQ(LStream.Position(), 2) << "a queued copy moves nothing";
        }
    }
}

TEST(WSConnectionQueues, QueuedItemsCarryTheWriteAndACopyOfTheData) {
    TTestConnection C;
    // One level for each kind, so that FirstOf finds the text, the binary item and the ping each
    // alone in its own list.
    C.QueueOptions().Text.Level = qmLevel2;
    C.QueueOptions().Binary.Level = qmLevel1;
    C.QueueOptions().Ping.Level = qmLevel0;
    C.WriteData("chunk", 3, stmFirst);
    TStringStream LData("bytes");
    C.WriteData(LData, 0, stmLast);
    // Changes the source after it was queued. If the item shared the stream instead of copying it,
    // the text below would no longer be "bytes".
    LData.WriteString(" changed later");
    C.Ping("are you there");

    TqzvQueueObject* LText = FirstOf(C.GetQueueLevel2());
    ASSERT_NE(LText, nullptr);
    // Text opcode 1, the text, the size 3 as passed although the text has five characters, and
    // stmFirst as 1.
    EXPECT_EQ(Say(LText), "1 chunk 3 1");
    TqzvQueueObject* LBinary = FirstOf(C.GetQueueLevel1());
    ASSERT_NE(LBinary, nullptr);
    ASSERT_NE(LBinary->Stream(), nullptr);
    EXPECT_EQ(StreamToText(*LBinary->Stream()), "bytes");
    EXPECT_EQ(LBinary->OpCode, opBinary);
    EXPECT_EQ(LBinary->Streaming, stmLast);
    TqzvQueueObject* LPing = FirstOf(C.GetQueueLevel0());
    ASSERT_NE(LPing, nullptr);
    // The leading 4 is the value of the library's own ping enumerator, not the 9 that RFC 6455
    // puts on the wire.
    EXPECT_EQ(Say(LPing), "4 are you there 0 0");
}

TEST(WSConnectionQueues, TheFirstDisconnectDropsWhatIsQueuedAndOnlyThat) {
    TTestConnection C;
    // Spreads the kinds over the three levels, so the "0 0 0" after the first flag proves that all
    // the lists are emptied and not just one.
    C.QueueOptions().Text.Level = qmLevel0;
    C.QueueOptions().Binary.Level = qmLevel1;
    C.QueueOptions().Ping.Level = qmLevel2;
    TStringStream LData("x");
    C.WriteData("a");
    C.WriteData(LData);
    C.Ping("p");
    EXPECT_EQ(Queued(C), "1 1 1");
    C.FlagDisconnected(true);
    EXPECT_EQ(Queued(C), "0 0 0");
    EXPECT_TRUE(C.Disconnected());
    // Written once disconnected: a later flag leaves them (the connection
    // frees them when it goes).
    C.WriteData("b");
    C.FlagDisconnected(true);
    // The text written after the first flag is still in level 0: raising the flag again while it
    // is already set does not empty the queues a second time.
    EXPECT_EQ(Queued(C), "1 0 0");
    C.FlagDisconnected(false);
    EXPECT_FALSE(C.Disconnected());
}

//--- Subscriptions -----------------------------------------------------------------

TEST(WSConnectionSubscriptions, ChannelsAreAddedOnceAndFoundWithoutRegardToCase) {
    TTestConnection C;
    std::vector<String> LAdded, LRemoved;
    C.OnSubscription = [&](TqzvWSConnection* AConnection, const String& AChannel) {
        EXPECT_EQ(AConnection, &C);
        LAdded.push_back(AChannel);
    };
    C.OnUnSubscription = [&](TqzvWSConnection*, const String& AChannel) { LRemoved.push_back(AChannel); };
    EXPECT_TRUE(C.Subscribed("")) << "every connection has the empty channel";
    EXPECT_FALSE(C.Subscribed("a"));
    // The second "a" is a duplicate within one call. It raises no event and adds no entry, so two
    // additions are expected from three names.
    C.DoSubscribe("a,b,a");
    EXPECT_EQ(LAdded, (std::vector<String>{"a", "b"}));
    EXPECT_EQ(C.Subscriptions().CommaText(), "a,b");
    // Differs from the stored "b" in case alone, so it counts as already subscribed and the number
    // of additions stays at 2.
    C.DoSubscribe("B");
    EXPECT_EQ(LAdded.size(), 2u);
    EXPECT_TRUE(C.Subscribed("A"));
    // A list of names is subscribed as soon as one of them is: "x,b" passes through b, while "x,y"
    // has no match.
    EXPECT_TRUE(C.Subscribed("x,b"));
    EXPECT_FALSE(C.Subscribed("x,y"));
    // "zz" was not subscribed, so the removal event fires for "b" alone.
    C.DoUnSubscribe("b,zz");
    EXPECT_EQ(LRemoved, (std::vector<String>{"b"}));
    EXPECT_FALSE(C.Subscribed("b"));
    EXPECT_TRUE(C.Subscribed("a"));
}

//--- Pings and answers ---------------------------------------------------------------

TEST(WSConnectionPings, WaitingForAPongThatNeverComes) {
    TTestConnection C;
    // With a wait of 0 the result is false even though the ping went out, so false means "no pong
    // seen", not "not sent".
    EXPECT_FALSE(C.Ping("p", 0)) << "no wait, but sent";
    EXPECT_EQ(C.Writes(), (std::vector<String>{"ping p"}));
    EXPECT_GT(C.FirstPing(), 0);
    EXPECT_GE(C.LastPing(), C.FirstPing());
    // A pong answering an earlier ping is no answer.
    C.PongMatched(1, "x");
    // The pong above carried sequence 1, which belongs to the first ping "p". This second ping has
    // the same text as that pong, but must still run out its 30 ms and return false.
    EXPECT_FALSE(C.Ping("x", 30));
    C.QueueOptions().Ping.Level = qmLevel1;
    EXPECT_FALSE(C.Ping("q", 0));
    EXPECT_EQ(Queued(C), "0 1 0") << "queued rather than sent";
}

TEST(WSConnectionPings, APongFromTheReaderEndsTheWait) {
    TTestConnection C;
    std::thread LReader([&] {
        // Waits until the ping has been recorded. A pong given earlier would answer nothing, and
        // the main thread would then wait its full five seconds.
        test::WaitUntil([&] { return C.Writes().size() == 1; });
        C.PongMatched(1, "alive");
    });
    EXPECT_TRUE(C.Ping("alive", 5000));
    // The thread uses C by reference, so it must have ended before C goes out of scope.
    LReader.join();
}

TEST(WSConnectionPings, PendingPingsMatchTheirPongsOldestFirst) {
    TqzvThreadListQueuePings LPings;
    EXPECT_EQ(LPings.MatchPong("a"), pmNoPingPending) << "an unsolicited pong";
    LPings.AddPing("a", 1.0);
    LPings.AddPing("b", 2.0);
    LPings.AddPing("a", 3.0);
    // A pong whose text matches no pending ping removes nothing: all three entries are still there
    // for the next call.
    EXPECT_EQ(LPings.MatchPong("c"), pmNoMatch);
    // Two pings have the text "a", dated 1.0 and 3.0. The older one is taken, which leaves "b" and
    // then the "a" dated 3.0, as the next block checks.
    EXPECT_EQ(LPings.MatchPong("a"), pmMatched);
    {
        TThreadListLock L(LPings);
        ASSERT_EQ(L->Count(), 2);
        EXPECT_EQ(static_cast<TqzvPing*>(L->Items(0))->Text, "b");
        EXPECT_EQ(static_cast<TqzvPing*>(L->Items(1))->Date, 3.0);
    }
    // A peer may answer only the latest ping: that answers the older ones.
    LPings.AddPing("d", 4.0, 7);
    uint64_t LSequence = 0;
    // The list holds b, a and d at this point. Matching d, the newest, also drops the two before
    // it, so the count ends at 0, and the sequence 7 given with d is handed back.
    EXPECT_EQ(LPings.MatchPong("d", &LSequence), pmMatched);
    EXPECT_EQ(LSequence, 7u);
    TThreadListLock L(LPings);
    EXPECT_EQ(L->Count(), 0);
}

TEST(WSConnectionPings, WriteAndWaitTakesTheNextTextMessage) {
    TTestConnection C;
    // A message left over from before the question. The call must clear it, or the next wait could
    // return it as the answer.
    C.SetMsgReceived("stale");
    EXPECT_EQ(C.WriteAndWaitData("no wait", 0), "");
    EXPECT_EQ(C.MsgReceived(), "");
    std::thread LReader([&] {
        // Waits for two writes because "no wait" was the first one. The answer may be set only
        // after "question" has gone out, since the call discards what was there before.
        test::WaitUntil([&] { return C.Writes().size() == 2; });
        C.SetMsgReceived("answer");
    });
    EXPECT_EQ(C.WriteAndWaitData("question", 5000), "answer");
    LReader.join();
    // Both writes use the default size and streaming kind, hence the two zeros at the end.
    EXPECT_EQ(C.Writes(), (std::vector<String>{"text no wait 0 0", "text question 0 0"}));
}

//--- Compression step ---------------------------------------------------------------

TEST(WSConnectionCompression, AWholeMessageIsCompressedOnceFromACopy) {
    TTestConnection C;
    C.Extensions().SetMode(appServer);
    C.Extensions().PerMessage_Deflate().SetEnabled(true);
    C.Extensions().DecodeExtensions("permessage-deflate");
    TStringStream LMessage("Hello");
    // Compression must take the whole message and put the position back. With the position at 2,
    // compressing from there would cover just "llo".
    LMessage.SetPosition(2);
    TMemoryStream LWire;
    EXPECT_TRUE(C.DeflateMessage(LMessage, LWire));
    const auto* LBytes = static_cast<const uint8_t*>(LWire.Memory());
    // The example bytes that RFC 7692 gives for "Hello", without the 00 00 ff ff that ends a sync
    // flush.
    EXPECT_EQ(BytesToLowerHex(TBytes(LBytes, LBytes + LWire.Size())), "f248cdc9c90700") << "all of it, from its start";
    EXPECT_EQ(LWire.Position(), 0);
    EXPECT_EQ(LMessage.DataString(), "Hello");
    EXPECT_EQ(LMessage.Position(), 2);

    // Queued messages stay as written: they are compressed when sent, in
    // the order they go out.
    C.QueueOptions().Binary.Level = qmLevel0;
    TStringStream LQueued("Hello");
    // The size argument of 2 does not cut what is stored: the queue holds all of "Hello",
    // uncompressed.
    C.WriteData(LQueued, 2);
    EXPECT_EQ(StreamToText(*FirstOf(C.GetQueueLevel0())->Stream()), "Hello");

    // Without an agreed extension the wire bytes are a plain copy.
    TTestConnection LPlain;
    TStringStream LText("Hello");
    // LWire still holds the seven compressed bytes from the first case, so reading back exactly
    // "Hello" also proves that the old contents are replaced.
    EXPECT_FALSE(LPlain.DeflateMessage(LText, LWire));
    EXPECT_EQ(StreamToText(LWire), "Hello");
}

TEST(WSConnectionCompression, InflatingIsBoundedByTheMessageLimit) {
    TTestConnection C;
    // The default limit is 100 MiB, 104857600 bytes.
    EXPECT_EQ(C.MaxMessageSize(), int64_t{100} * 1024 * 1024);
    C.Extensions().SetMode(appClient);
    C.Extensions().PerMessage_Deflate().SetEnabled(true);
    C.Extensions().DecodeExtensions("permessage-deflate");
    C.SetMaxMessageSize(4);
    // 0xC1 is FIN, RSV1 and the text opcode. RSV1 marks the message as compressed, and this one
    // header stays in force for the three inflates that follow.
    C.Extensions().DecodeHeader(0xC1);
    TBytesStream LHello(test::HexToBytes("f248cdc9c90700"));
    EXPECT_THROW(C.InflateMessage(LHello), EInflateLimitError);
    // "Hello" is five bytes, so 4 must fail and 5 must pass. The second try runs on the same
    // connection, which therefore has to be usable after the limit error.
    C.SetMaxMessageSize(5);
    TBytesStream LAgain(test::HexToBytes("f248cdc9c90700"));
    C.InflateMessage(LAgain);
    EXPECT_EQ(StreamToText(LAgain), "Hello");
    // The low three bits of the first byte select the reserved block type, which zlib reports as a
    // data error, -3. InflateMessage turns it into a TqzvWSException with the code in the text.
    TBytesStream LBroken(test::HexToBytes("ffffffff"));
    try {
        C.InflateMessage(LBroken);
        ADD_FAILURE();
    } catch (const TqzvWSException& E) {
        EXPECT_EQ(E.Message(), "Error Inflating Frame: ZLib Error (-3)");
    }
}

//--- Closing and dropping, over loopback ----------------------------------------------

// A connection on a fresh loopback TCP connection, as a server's peer.
struct TLoopback {
    // Server comes first in the member list, so it is already listening when ConnectTo asks for
    // its port. The transport has to be RFC 6455 for SendCloseFrame to write bytes.
    explicit TLoopback(const test::TPeerScript& AScript) : Server(AScript), Client(ConnectTo(Server)) {
        C.AssignTCPConnection(Client.get());
        C.SetTransport(trpRFC6455);
        C.Enable();
    }
    // Detaches first, because the connection uses the client through a plain pointer and the
    // client is owned by the TOwned beside it.
    ~TLoopback() { C.AssignTCPConnection(nullptr); }
    // The order of the members matters: they are destroyed from the bottom up, first the
    // connection, then the client, then the server.
    TLineServer Server;
    TOwned<TIdTCPClient> Client;
    TTestConnection C;
};

struct TClosing {
    const char* Name;
    bool Close;  // else Disconnect
    bool CleanDisconnect;
    // Hex of what the peer read first. An empty string means that the connection ended without any
    // bytes.
    const char* PeerGot;
    bool StaysOpen;
};

const TClosing Closings[] = {
    {"close sends the close frame and leaves the socket", true, true, "88020fa0", true},
    {"disconnect sends the close frame and closes", false, true, "88020fa0", false},
    {"disconnect without clean disconnect only closes", false, false, "", false},
};

TEST(WSConnectionClosing, CloseAndDisconnectAsThePeerSeesThem) {
    for (const TClosing& R : Closings) {
        // Declared before the loopback, so it outlives the peer script that fills it by reference.
        TSeen LSeen;
        TLoopback L([&](TPeerLink& ALink) {
            // The socket stays open in this row, so RecvUntilClosed would not return in time. The
            // script reads just the four bytes of the close frame and then sends a line back on
            // the same connection.
            if (R.StaysOpen) {
                LSeen.Add(ALink.RecvExactly(4));
                ALink.Send("still open\n");
            }
            LSeen.Add(ALink.RecvUntilClosed(5000));
        });
        L.C.SetCleanDisconnect(R.CleanDisconnect);
        L.C.QueueOptions().Text.Level = qmLevel2;
        // Text is queued at level 2, so this stays in the list. It must be dropped by the close
        // and must not appear in the peer's bytes.
        L.C.WriteData("never sent");
        if (R.Close)
            L.C.Close(4000);
        else
            L.C.Disconnect(4000);
        EXPECT_TRUE(L.C.Disconnected()) << R.Name;
        EXPECT_EQ(Queued(L.C), "0 0 0") << R.Name;
        if (R.StaysOpen) {
            ASSERT_TRUE(LSeen.Done.WaitFor(1)) << R.Name;
            EXPECT_EQ(LSeen.At(0), R.PeerGot) << R.Name;
            EXPECT_EQ(L.Client->IOHandler()->ReadLn(), "still open") << R.Name;
            EXPECT_TRUE(L.Client->Connected()) << R.Name;
            EXPECT_EQ(L.C.CloseFrames, 1);
        } else {
            ASSERT_TRUE(LSeen.Done.WaitFor(1)) << R.Name;
            EXPECT_EQ(LSeen.At(0), R.PeerGot) << R.Name;
            EXPECT_FALSE(L.Client->Connected()) << R.Name;
            // A second disconnect does nothing.
            L.C.Disconnect(4000);
            // The count is unchanged by the second call: 1 where the first disconnect sent a
            // frame, 0 where the clean disconnect was switched off.
            EXPECT_EQ(L.C.CloseFrames, R.CleanDisconnect ? 1 : 0) << R.Name;
        }
    }
}

TEST(WSConnectionClosing, TwoThreadsDisconnectingAtOnceRunItOnce) {
    constexpr int KRounds = 20;
    TSeen LSeen;
    // The script runs once for each client, so the rounds add one entry apiece to LSeen.
    TLineServer LServer([&](TPeerLink& ALink) { LSeen.Add(ALink.RecvUntilClosed(5000)); });
    for (int I = 0; I < KRounds; ++I) {
        auto LClient = ConnectTo(LServer);
        TTestConnection C;
        C.AssignTCPConnection(LClient.get());
        C.SetTransport(trpRFC6455);
        std::atomic<int> LReady{0};
        // Each thread raises the counter and spins until both have arrived, so that the two
        // Disconnect calls start as close together as possible.
        auto LRace = [&] {
            ++LReady;
            while (LReady.load() < 2) std::this_thread::yield();
            C.Disconnect(1001);
        };
        std::thread A(LRace), B(LRace);
        A.join();
        B.join();
        EXPECT_EQ(C.CloseFrames, 1);
        EXPECT_FALSE(LClient->Connected());
        C.AssignTCPConnection(nullptr);
    }
    ASSERT_TRUE(LSeen.Done.WaitFor(KRounds));
    // The entries may arrive in any order, but they must all be the same. Two frames from one
    // round would read 880203e9880203e9.
    for (int I = 0; I < KRounds; ++I) EXPECT_EQ(LSeen.At(I), "880203e9") << "one close frame, then the end";
}

TEST(WSConnectionClosing, AProtocolErrorIsRaisedOnlyWhenAsked) {
    for (bool LRaise : {true, false}) {
        TSeen LSeen;
        TLoopback L([&](TPeerLink& ALink) { LSeen.Add(ALink.RecvUntilClosed(5000)); });
        L.C.SetRaiseDisconnectExceptions(LRaise);
        if (LRaise) {
            try {
                // The exception must come after the close frame has gone out and the connection
                // has ended, because the peer's bytes checked below are the same in both rounds.
                L.C.DoDisconnect("Message is not masked", 1002);
                ADD_FAILURE();
            } catch (const TqzvWSException& E) {
                EXPECT_EQ(E.Message(), "Message is not masked");
            }
        } else {
            L.C.DoDisconnect("Message is not masked", 1002);
        }
        ASSERT_TRUE(LSeen.Done.WaitFor(1));
        EXPECT_EQ(LSeen.At(0), "880203ea");
    }
    // Neither disconnected nor attached: nothing to do.
    TTestConnection LLoose;
    // Returns without raising, without a frame and without setting the flag.
    LLoose.DoDisconnect("x", 1002);
    EXPECT_EQ(LLoose.CloseFrames, 0);
    EXPECT_FALSE(LLoose.Disconnected());
}

TEST(WSConnectionClosing, ALostSocketIsDroppedWithoutACloseFrame) {
    TSeen LSeen;
    TLoopback L([&](TPeerLink& ALink) { LSeen.Add(ALink.RecvUntilClosed(5000)); });
    L.C.QueueOptions().Binary.Level = qmLevel0;
    TStringStream LData("queued");
    L.C.WriteData(LData);
    L.C.DropConnection();
    ASSERT_TRUE(LSeen.Done.WaitFor(1));
    EXPECT_EQ(LSeen.At(0), "");
    EXPECT_EQ(L.C.CloseFrames, 0);
    EXPECT_EQ(Queued(L.C), "0 0 0");
    EXPECT_TRUE(L.C.Disconnected());
    L.C.Disconnect();
    EXPECT_EQ(L.C.CloseFrames, 0) << "the one-time disconnect has run";

    // A handler that is already closed: the owner still hears of the loss.
    TLoopback LClosed([&](TPeerLink& ALink) { ALink.RecvUntilClosed(5000); });
    // Closes the handler underneath the connection, so DropConnection finds nothing left to close.
    LClosed.Client->IOHandler()->Close();
    std::vector<int> LStatus;
    LClosed.Client->OnStatus = [&](TObject* ASender, TIdStatus AStatus, const String& AText) {
        EXPECT_EQ(ASender, LClosed.Client.get());
        EXPECT_EQ(AText, "");
        LStatus.push_back(AStatus);
    };
    LClosed.C.DropConnection();
    // Exactly one status is expected, hsDisconnected, with the client as sender and an empty text.
    EXPECT_EQ(LStatus, (std::vector<int>{hsDisconnected}));
}

TEST(WSConnectionClosing, CloseOnOtherTransports) {
    TSeen LSeen;
    TLoopback L([&](TPeerLink& ALink) { LSeen.Add(ALink.RecvUntilClosed(5000)); });
    // Replaces the RFC 6455 transport that TLoopback set, so Close takes the path for raw TCP.
    L.C.SetTransport(trpTCP);
    L.C.Close();
    ASSERT_TRUE(LSeen.Done.WaitFor(1));
    EXPECT_EQ(LSeen.At(0), "") << "raw TCP is disconnected";
    EXPECT_FALSE(L.Client->Connected());

    // HTTP/2 closes with its GOAWAY (nowhere to go here), then disconnects.
    TTestConnection LHTTP2;
    LHTTP2.SetTransport(trpHTTP2);
    LHTTP2.Close();
    EXPECT_TRUE(LHTTP2.Disconnected());
}

//--- Bytes and addresses, over loopback -------------------------------------------------

TEST(WSConnectionBytes, ReadsOnlyWhatIsBufferedAndCountsEveryByte) {
    TSeen LSeen;
    TLoopback L([&](TPeerLink& ALink) {
        ALink.Send("hello world");
        // The three reads match the three writes below: 3 raw bytes, "line" with CR LF as 6, and 2
        // from the buffered write.
        LSeen.Add(ALink.RecvExactly(3));
        LSeen.Add(ALink.RecvExactly(6));
        LSeen.Add(ALink.RecvExactly(2));
        ALink.RecvUntilClosed(5000);
    });
    TIdIOHandler* H = L.Client->IOHandler();
    // TCP may deliver the text in pieces, so this keeps pulling data into the input buffer until
    // all 11 bytes are there.
    ASSERT_TRUE(test::WaitUntil([&] {
        H->CheckForDataOnSource(10);
        return L.C.GetAvailableBytes() == 11;
    }));
    // Starts with one byte of its own, to show that ReadBytes appends to the array instead of
    // replacing it.
    TIdBytes LBytes{'>'};
    int32_t LCount = 5;
    L.C.ReadBytes(LBytes, LCount);
    EXPECT_EQ(LCount, 5);
    // The count goes both ways: 100 is asked for, and it comes back as 6, the rest of the 11 bytes
    // after the first 5.
    LCount = 100;
    L.C.ReadBytes(LBytes, LCount);
    EXPECT_EQ(LCount, 6) << "lowered to what was buffered";
    EXPECT_EQ(String(LBytes.begin(), LBytes.end()), ">hello world");
    EXPECT_EQ(L.C.RecBytes(), 11);
    // Nothing buffered: it returns at once rather than wait the handler's
    // read time-out (which would raise).
    LCount = 10;
    L.C.ReadBytes(LBytes, LCount);
    EXPECT_EQ(LCount, 0);

    L.C.WriteBytes({1, 2, 3});
    L.C.WriteLine("line");
    L.C.WriteBufferOpen();
    L.C.WriteBytes({0x81, 0x00});
    L.C.WriteBufferFlush();
    L.C.WriteBufferClose();
    ASSERT_TRUE(LSeen.Done.WaitFor(3));
    EXPECT_EQ(LSeen.At(0), "010203");
    EXPECT_EQ(LSeen.At(1), BytesToLowerHex(test::TextBytes("line\r\n")));
    EXPECT_EQ(LSeen.At(2), "8100");
    // The two WriteBytes calls, 3 + 2 bytes. The six bytes from WriteLine are not part of this
    // number.
    EXPECT_EQ(L.C.SendBytes(), 5);
    // The pair comes from the open and close around the buffered write; the unbuffered writes
    // before it add none.
    EXPECT_EQ(L.C.FrameWritesBegun, 1);
    EXPECT_EQ(L.C.FrameWritesEnded, 1);
}

TEST(WSConnectionBytes, WithoutATCPConnectionNothingMoves) {
    TTestConnection C;
    TIdBytes LBytes;
    int32_t LCount = 10;
    C.ReadBytes(LBytes, LCount);
    EXPECT_EQ(LCount, 0);
    C.WriteBytes({1});
    C.WriteLine("x");
    C.WriteBufferOpen();
    C.WriteBufferClose();
    C.ClearInputBuffer();
    C.DisconnectPeer(false);
    EXPECT_EQ(C.GetAvailableBytes(), 0);
    EXPECT_EQ(C.SendBytes(), 0);
    // WriteBufferOpen stops before the frame hook when no connection is attached, so no begin is
    // left without its end.
    EXPECT_EQ(C.FrameWritesBegun, 0);
    EXPECT_FALSE(C.Active());
    EXPECT_FALSE(C.HasTCPConnection());
    EXPECT_EQ(C.IP(), "");
    EXPECT_EQ(C.URL(), "/chat");
}

TEST(WSConnectionAddresses, AreReadOnceAndKeptAfterTheSocketIsGone) {
    for (bool LIPv6 : {false, true}) {
        TLineServer LServer([](TPeerLink& ALink) { ALink.RecvUntilClosed(5000); }, LIPv6);
        auto LClient = ConnectTo(LServer, LIPv6);
        // Taken before the disconnect, as the socket's binding is needed to compare with what the
        // connection remembers later.
        const uint16_t LLocalPort = LClient->Socket()->Binding()->Port();
        // The stack writes IPv6 addresses in its own full form.
        const String LLoopback = LClient->Socket()->Binding()->PeerIP();
        EXPECT_EQ(LLoopback, LIPv6 ? "0:0:0:0:0:0:0:1" : "127.0.0.1");
        TTestConnection C;
        C.AssignTCPConnection(LClient.get());
        EXPECT_TRUE(C.Active());
        EXPECT_EQ(C.IPVersion(), LIPv6 ? ipV6 : ipV4);
        // Both ends are on the loopback address, so the peer's IP also serves as the expected
        // local one.
        EXPECT_EQ(C.LocalIP(), LLoopback);
        EXPECT_EQ(C.LocalPort(), LLocalPort);
        LClient->Disconnect();
        EXPECT_FALSE(C.Active());
        // IP and Port are asked for the first time here, after the disconnect, so the connection
        // must have stored them earlier, while the socket was open.
        EXPECT_EQ(C.IP(), LLoopback) << "read while the socket was there";
        EXPECT_EQ(C.Port(), LServer.Port());
        EXPECT_EQ(C.LocalPort(), LLocalPort);
        EXPECT_EQ(C.IPVersion(), LIPv6 ? ipV6 : ipV4) << "an IPv6 peer stays IPv6";
        C.AssignTCPConnection(nullptr);
        EXPECT_FALSE(C.Active());
    }
}

}  // namespace
}  // namespace qzv
