// The wire forms beside RFC 6455: Hixie-76 against a client script that
// replays the draft's example, server-sent events read by an event-stream
// reader of the tests' own (HTML parsing rules), raw TCP cut by its
// terminator, and the plain HTTP/1.1 replies of a connection.
#include "websocket/connection/qzvWSConnection_Net.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/CaseText.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/WebSocketHarness.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::TChildProcess;
using test::TTestWSConnection;
using test::TWSMemoryLink;
using test::TWSReceived;
using test::TWSTestServer;

// The interpreter is started by its absolute path, so the tests that launch a client script need
// Python at exactly this place.
const std::string KPython = "/usr/bin/python3";

// QZV_TEST_SUPPORT_DIR is a string macro from the build. Wrapping it in std::string first matters,
// because + cannot join a literal and a const char*.
std::string Script(const char* AName) { return std::string(QZV_TEST_SUPPORT_DIR) + "/" + AName; }

//--- Hixie-76 --------------------------------------------------------------------------------

TEST(WSHixie76, TheDraftsExampleAndItsFrames) {
    // The callback turns on Echo for the accepted connection; the echo lines expected from the
    // client below depend on it.
    TWSTestServer LServer([](TTestWSConnection& C) { C.Echo = true; });
    TChildProcess LClient({KPython, Script("hixie76_client.py"), "127.0.0.1", std::to_string(LServer.Port())});
    // Each ReadLine() takes the next line the client prints, so the expectations must stay in the
    // order of the client's steps.
    EXPECT_EQ(LClient.ReadLine(), "head HTTP/1.1 101 WebSocket Protocol Handshake");
    EXPECT_EQ(LClient.ReadLine(), "answer 8jKS'y:G*Co,Wxa-");
    // A text frame stands between a 00 byte and an FF byte: "hi" is 68 69, so it travels as 00 68
    // 69 FF.
    EXPECT_EQ(LClient.ReadLine(), "echo 006869ff") << "a text frame comes back";
    EXPECT_EQ(LClient.ReadLine(), "echo 00ff") << "an empty one too";
    // The accented letter is C3 A9 in UTF-8. UTF-8 text cannot hold an FF byte, so the end mark is
    // never mistaken for data.
    EXPECT_EQ(LClient.ReadLine(), "echo 00c3a974c3a9ff");
    EXPECT_EQ(LClient.ReadLine(), "echo ff00") << "the closing handshake is answered";
    TTestWSConnection* C = LServer.Connection(0);
    ASSERT_NE(C, nullptr);
    // The messages are taken only after three events have been counted; reading them earlier could
    // find fewer than three.
    ASSERT_TRUE(C->Events.WaitFor(3));
    const std::vector<TWSReceived> R = C->Received();
    ASSERT_EQ(R.size(), 3u);
    EXPECT_EQ(R[0].Data, "hi");
    EXPECT_EQ(R[1].Data, "");
    EXPECT_EQ(R[2].Data, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(C->Transport(), trpHixie76);
}

TEST(WSHixie76, FramesOverTheLimitDropTheConnection) {
    TWSMemoryLink L;
    L.C.SetSpecification(spHixie76);
    L.C.SetMaxMessageSize(10);
    // The length 1 is needed: built from "\x00" alone, the string would stop at the NUL and the
    // frame would lose its start byte. The ten digits fill the limit exactly, so the start byte is
    // not counted. No FF follows, which leaves the frame open.
    L.Feed(test::TextBytes(std::string("\x00", 1) + "0123456789"));
    EXPECT_FALSE(L.C.Disconnected()) << "at the limit";
    // This is payload byte 11. The connection drops although the frame has not ended, so the limit
    // is checked while a frame is still being collected.
    L.Feed(test::TextBytes("A"));
    EXPECT_TRUE(L.C.Disconnected());
    EXPECT_EQ(L.C.Errors(), "Message larger than 10 bytes");
}

//--- Server-sent events ---------------------------------------------------------------------------

TEST(WSServerSentEvents, EachWriteReachesTheReaderAtOnceAsOneEvent) {
    TWSTestServer LServer;
    TChildProcess LReader({KPython, Script("event_stream_reader.py"), "127.0.0.1", std::to_string(LServer.Port()),
                           "/events"});
    TTestWSConnection* C = LServer.Connection(0);
    ASSERT_NE(C, nullptr);
    // The server handles the request while this thread runs on, so the transport is looked at only
    // once the connection reports itself enabled.
    ASSERT_TRUE(test::WaitUntil([&] { return C->Enabled(); }));
    EXPECT_EQ(C->Transport(), trpSSE);

    // One write and the event the reader should report for it. Write captures the connection
    // pointer by reference, so the steps must not outlive C.
    struct TStep {
        std::function<void()> Write;
        std::string Type, Data;
    };
    // A CR LF, a lone CR and a lone LF each break the payload into a new data line, and the reader
    // joins those lines with LF: "with\r\nCR LF\rand CR" arrives as "with\nCR LF\nand CR". Lines
    // that already start with a known field name pass as fields, so "event: custom" changes the
    // type. Field names are case-sensitive, which makes "Data:" plain text. Without an event field
    // the type is "message".
    const std::vector<TStep> LSteps = {
        {[&] { C->WriteData("3F2504E04F8941D39A0C0305E82C3301"); }, "message", "3F2504E04F8941D39A0C0305E82C3301"},
        {[&] { C->WriteData("hello"); }, "message", "hello"},
        {[&] { C->WriteData("two\nlines"); }, "message", "two\nlines"},
        {[&] { C->WriteData("with\r\nCR LF\rand CR"); }, "message", "with\nCR LF\nand CR"},
        {[&] { C->WriteData("a\n\nb"); }, "message", "a\n\nb"},
        {[&] { C->WriteData(""); }, "message", ""},
        {[&] { C->WriteData("event: custom\ndata: x"); }, "custom", "x"},
        {[&] { C->WriteData("data: given"); }, "message", "given"},
        {[&] { C->WriteData("Data: not a field name"); }, "message", "Data: not a field name"},
        {[&] { C->WriteData("\xC3\xA9t\xC3\xA9"); }, "message", "\xC3\xA9t\xC3\xA9"},
        {[&] { C->Ping("p1"); }, "Ping", "p1"},
    };
    // The head comes once, with the first event.
    for (size_t I = 0; I < LSteps.size(); ++I) {
        // Writing and reading take turns: the next write waits until this event has been read, so
        // an event held back in a buffer would show up as a missing line.
        LSteps[I].Write();
        if (I == 0) {
            // The reader prints the reply head as a JSON line of its own before the first event,
            // so step 0 reads two lines and later steps read one.
            const nlohmann::json LHead = nlohmann::json::parse(LReader.ReadLine());
            ASSERT_TRUE(LHead.contains("head")) << LHead.dump();
            EXPECT_EQ(LHead["head"][0], "HTTP/1.1 200 OK");
            EXPECT_EQ(LHead["head"][1], "Content-Type: text/event-stream");
        }
        const std::string LLine = LReader.ReadLine(5000);
        ASSERT_FALSE(LLine.empty()) << "step " << I << ": no event before the next write";
        const nlohmann::json E = nlohmann::json::parse(LLine);
        EXPECT_EQ(E.value("type", ""), LSteps[I].Type) << "step " << I;
        EXPECT_EQ(E.value("data", ""), LSteps[I].Data) << "step " << I;
    }
    std::string LBinary = "no binary events";
    TBytesStream LStream(TBytes(LBinary.begin(), LBinary.end()));
    // A binary stream yields no event on this transport. The proof is the next line read: it is
    // already "last", with nothing before it.
    C->WriteData(LStream);
    C->WriteData("last");
    EXPECT_EQ(nlohmann::json::parse(LReader.ReadLine()).value("data", ""), "last");
}

TEST(WSServerSentEvents, TheBytesOfTwoEvents) {
    TWSMemoryLink L;
    L.C.SetTransport(trpSSE);
    // No request is fed here; setting the transport by hand is enough for the first write to send
    // the reply head ahead of its event.
    L.C.WriteData("hello");
    // The three field lines pass as they are, while "more" has no field name and gets "data: " in
    // front. The expected bytes hold one head for both writes, and a blank line ends each event.
    L.C.WriteData("event: x\nid: 1\nretry: 3000\nmore");
    const std::vector<uint8_t> W = L.TakeWritten();
    EXPECT_EQ(std::string(W.begin(), W.end()),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
              "Cache-Control: no-cache, no-store, max-age=0, must-revalidate\r\n"
              "Expires: Fri, 01 Jan 1990 00:00:00 GMT\r\nPragma: no-cache\r\nConnection: close\r\n\r\n"
              "data: hello\r\n\r\n"
              "event: x\r\nid: 1\r\nretry: 3000\r\ndata: more\r\n\r\n");
}

//--- Raw TCP ----------------------------------------------------------------------------------------

struct TRawCase {
    const char* Name;
    TtcpEOFScanBuffer Mode;
    // Handed to the connection one byte at a time, in this order.
    std::string Terminator;
    std::string Input;
    // The terminator stays at the end of each delivered message.
    std::vector<std::string> Messages;  // delivered in order
    std::string Left;                   // still collected
};

// In the false-start row "ab" is followed by "a" where "c" was due, and that "a" must open a new
// match. The first message is then the 7 bytes "xxababc", the second "yyabc", and "z" waits for
// more. "ENxEN" ends inside a terminator, so nothing is delivered.
const TRawCase KRawCases[] = {
    {"CR LF in the buffer", eofScanAllBytes, "\r\n", "a\r\nb", {"a\r\n"}, "b"},
    {"CR LF twice", eofScanAllBytes, "\r\n", "a\r\nb\r\n", {"a\r\n", "b\r\n"}, ""},
    {"a terminator with a false start", eofScanAllBytes, "abc", "xxababcyyabcz", {"xxababc", "yyabc"}, "z"},
    {"a one-byte terminator", eofScanAllBytes, "\n", "\n\nx\n", {"\n", "\n", "x\n"}, ""},
    {"no terminator in the input", eofScanAllBytes, "END", "ENxEN", {}, "ENxEN"},
    {"the latest bytes", eofScanLatestBytes, "\n", "abcde\n", {"abcde\n"}, ""},
    {"the latest bytes, CR LF cut between reads", eofScanLatestBytes, "\r\n", "ab\r\n", {"ab\r\n"}, ""},
};

class WSRawTCP : public testing::TestWithParam<TRawCase> {};

// The all-bytes scan gives the same messages whatever the reads; the
// latest-bytes scan is fed as the terminator ends a read, also when the
// terminator itself is split between two reads.
TEST_P(WSRawTCP, CutByTheTerminatorAtEverySplit) {
    const TRawCase& T = GetParam();
    // The empty list of cuts stands for the whole input in a single read.
    std::vector<std::vector<size_t>> LSplits = {{}};
    // One cut at each inner position. For "a\r\nb" these are 1, 2 and 3, and the cut at 2 falls
    // between CR and LF.
    for (size_t K = 1; K < T.Input.size(); ++K) LSplits.push_back({K});
    if (T.Mode == eofScanAllBytes) {
        std::vector<size_t> LEach;
        for (size_t K = 1; K < T.Input.size(); ++K) LEach.push_back(K);
        // With a cut at each position the input arrives one byte per read.
        LSplits.push_back(LEach);
    } else {
        // Only where no terminator ends the first read.
        LSplits = {{}, {T.Input.size() - 1}, {2}};
    }
    for (const std::vector<size_t>& LCuts : LSplits) {
        // A new link for each split, so bytes still collected from one run cannot reach the next.
        TWSMemoryLink L;
        L.C.SetTransport(trpTCP);
        L.C.SetTCPEndOfFrameScanBuffer(T.Mode);
        for (char B : T.Terminator) L.C.AddTCPEndOfFrame(static_cast<uint8_t>(B));
        size_t LFrom = 0;
        for (size_t K : LCuts) {
            L.Feed(test::TextBytes(T.Input.substr(LFrom, K - LFrom)));
            LFrom = K;
        }
        // The rest after the last cut, or the whole input when there are no cuts.
        L.Feed(test::TextBytes(T.Input.substr(LFrom)));
        std::vector<std::string> LGot;
        for (const TWSReceived& R : L.C.Received()) LGot.push_back(R.Data);
        EXPECT_EQ(LGot, T.Messages) << "cuts " << LCuts.size();
    }
}

// GoogleTest accepts no spaces in a parameter's name, so the readable row name goes through
// CaseName().
INSTANTIATE_TEST_SUITE_P(Table, WSRawTCP, testing::ValuesIn(KRawCases),
                         [](const testing::TestParamInfo<TRawCase>& I) { return test::CaseName(I.param.Name); });

TEST(WSRawTCPReads, WithoutScanningEachReadIsAMessage) {
    TWSMemoryLink L;
    L.C.SetTransport(trpTCP);
    L.Feed(test::TextBytes("one"));
    // No end-of-frame byte is set and no scan mode chosen, so the CR LF is ordinary data and stays
    // in the message.
    L.Feed(test::TextBytes("two\r\n"));
    const auto R = L.C.Received();
    ASSERT_EQ(R.size(), 2u);
    EXPECT_EQ(R[0].Data, "one");
    EXPECT_EQ(R[1].Data, "two\r\n");
}

TEST(WSRawTCPReads, TheLatestBytesSpecCase) {
    TWSMemoryLink L;
    L.C.SetTransport(trpTCP);
    L.C.SetTCPEndOfFrameScanBuffer(eofScanLatestBytes);
    L.C.AddTCPEndOfFrame(0x0A);
    L.Feed(test::TextBytes("abc"));
    EXPECT_TRUE(L.C.Received().empty());
    // The terminator ends this read, so the "abc" kept from the first read and these bytes come
    // out as one message.
    L.Feed(test::TextBytes("de\n"));
    ASSERT_EQ(L.C.Received().size(), 1u);
    EXPECT_EQ(L.C.Received()[0].Data, "abcde\n");
}

TEST(WSRawTCPReads, CollectingPastTheLimitDropsTheConnection) {
    for (TtcpEOFScanBuffer LMode : {eofScanLatestBytes, eofScanAllBytes}) {
        for (const char* LTerminator : {"", "\n"}) {
            TWSMemoryLink L;
            L.C.SetTransport(trpTCP);
            L.C.SetTCPEndOfFrameScanBuffer(LMode);
            for (const char* P = LTerminator; *P; ++P) L.C.AddTCPEndOfFrame(static_cast<uint8_t>(*P));
            L.C.SetMaxMessageSize(100);
            // Exactly 100 bytes are still accepted; the single byte fed next makes 101 and drops
            // the connection in both scan modes. What was collected is not delivered as a message.
            L.Feed(test::TextBytes(std::string(100, 'x')));
            EXPECT_FALSE(L.C.Disconnected());
            L.Feed(test::TextBytes("y"));
            EXPECT_TRUE(L.C.Disconnected()) << LMode << " '" << LTerminator << "'";
            EXPECT_TRUE(L.C.Received().empty());
        }
    }
}

// The all-bytes scan goes on where it stopped: a long message arriving in
// many small reads, a terminator cut between two of them.
TEST(WSRawTCPReads, TheAllBytesScanGoesOnWhereItStopped) {
    TWSMemoryLink L;
    L.C.SetTransport(trpTCP);
    L.C.SetTCPEndOfFrameScanBuffer(eofScanAllBytes);
    for (char B : std::string("<END>")) L.C.AddTCPEndOfFrame(static_cast<uint8_t>(B));
    // Each read ends in a started terminator that the next read's "0" breaks off. Only the last
    // "<EN" is completed, by "D>", so one message of 20000 * 13 + 2 = 260002 bytes must come out.
    for (int I = 0; I < 20000; ++I) L.Feed(test::TextBytes("0123456789<EN"));
    L.Feed(test::TextBytes("D>"));
    ASSERT_EQ(L.C.Received().size(), 1u);
    EXPECT_EQ(L.C.Received()[0].Data.size(), 20000u * 13 + 2);
}

//--- HTTP replies ----------------------------------------------------------------------------------

std::string Written(TWSMemoryLink& L) {
    // Taking the bytes also removes them from the link, so a test can call this after each reply
    // and compare that reply alone.
    const std::vector<uint8_t> W = L.TakeWritten();
    return std::string(W.begin(), W.end());
}

TEST(WSHTTPReplies, StatusRedirectAndResponse) {
    TWSMemoryLink L;
    L.C.WriteHTTPStatus(404, "Not Found", nullptr);
    EXPECT_EQ(Written(L), "HTTP/1.1 404 Not Found\r\n\r\n");

    TStringList LHeaders;
    LHeaders.Add("X-One: 1");
    // The caller's lines go between Location and Server. The list is passed by address and used
    // again below, so it stays the caller's.
    L.C.WriteHTTPRedirect("/login?next=%2F", &LHeaders);
    EXPECT_EQ(Written(L),
              "HTTP/1.1 302 Moved Temporarily\r\nConnection: close\r\nLocation: /login?next=%2F\r\nX-One: 1\r\n"
              "Server: qzvWebSockets 2023.5.0\r\n\r\n");

    // The value is a whole header line, name included. It is kept on the connection and shows up
    // in the text response ahead of the caller's lines.
    L.C.SetAltSvc("Alt-Svc: h2=\":443\"");
    // The caller supplies the length of "hello"; X-One is still in the list from the redirect and
    // appears in this reply too.
    LHeaders.Add("Content-Length: 5");
    L.C.WriteHTTPTextResponse("hello", "text/plain", 0, &LHeaders);
    EXPECT_EQ(Written(L),
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/plain\r\nAlt-Svc: h2=\":443\"\r\n"
              "X-One: 1\r\nContent-Length: 5\r\nServer: qzvWebSockets 2023.5.0\r\n\r\nhello");
}

// A value that would end its line early could add lines or a whole reply
// of the caller's choosing: nothing is written, and the body is freed.
TEST(WSHTTPReplies, LineBreaksAndNulsAreRefused) {
    // The explicit length 3 keeps the NUL and the "b" after it; without it the string would end at
    // "a" and be a valid value.
    const std::string KBad[] = {"a\r\nSet-Cookie: x=1", "a\nb", "a\rb", std::string("a\0b", 3)};
    for (const std::string& B : KBad) {
        TWSMemoryLink L;
        TStringList LHeaders;
        EXPECT_THROW(L.C.WriteHTTPStatus(200, B, nullptr), TqzvWSException);
        EXPECT_THROW(L.C.WriteHTTPRedirect("/x" + B, nullptr), TqzvWSException);
        EXPECT_THROW(L.C.WriteHTTPTextResponse("body", "text/" + B, 0, nullptr), TqzvWSException);
        // Added only after the first three calls, so that each of those has its bad value in a
        // single place.
        LHeaders.Add("X-Bad: " + B);
        EXPECT_THROW(L.C.WriteHTTPStatus(200, "OK", &LHeaders), TqzvWSException);
        EXPECT_THROW(L.C.WriteHTTPTextResponse("body", "text/plain", 0, &LHeaders), TqzvWSException);
        // Storing the value raises nothing; the refusal comes when a reply would use it. It is set
        // last because it would make the earlier text responses throw for the wrong reason.
        L.C.SetAltSvc("Alt-Svc: " + B);
        EXPECT_THROW(L.C.WriteHTTPTextResponse("body", "text/plain", 0, nullptr), TqzvWSException);
        // Checked after all six refusals: a call that wrote part of its head before throwing would
        // leave bytes here.
        EXPECT_EQ(Written(L), "");
    }
}

}  // namespace
}  // namespace qzv
