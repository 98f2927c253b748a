// The client connection over an in-memory transport: the upgrade request's
// exact bytes, the reply rows (status, upgrade lines, accept value,
// sub-protocols, redirects, the head's caps, any split of the input), the
// keys, the transports that skip or fall back from the upgrade, and the
// checks of WebSocket over HTTP/2.
#include "websocket/client/qzvWSConnectionClient.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "platform/rtl/System.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "support/MemoryIOHandler.h"

namespace qzv {
namespace {

using test::TMemoryIOHandler;

// A client connection over a memory transport, its TCP client aimed at
// AHost:APort.
struct TLink {
    // The lambda below keeps this object's address, so a link is used where it was built and is
    // never copied or moved. The transport is opened here but no connection is assigned to C yet:
    // each test chooses whether DoInitialize or AssignTCPConnection does that, after it has set
    // its options.
    explicit TLink(const String& AHost = "example.test", uint16_t APort = 8080)
        : TCP(new TIdTCPClient()), Handler(new TMemoryIOHandler()) {
        TCP->SetIOHandler(Handler);
        TCP->SetManagedIOHandler(true);
        TCP->SetHost(AHost);
        TCP->SetPort(APort);
        Handler->Open();
        C.SetReadTimeOut(0);
        C.OnEnabled = [this](TObject*) { ++EnabledEvents; };
    }
    // The client connection is detached while the TCP client still exists. The members are
    // destroyed after this body has run, so C never goes down holding a pointer to a freed TCP
    // client.
    ~TLink() { C.AssignTCPConnection(nullptr); }

    // The request as written, its key shown as "{key}".
    std::string Request() {
        std::string L = Handler->WrittenText();
        // The guard for an empty key matters: find with an empty string gives position 0, and the
        // replace would then put "{key}" in front of the request. With the random key masked, a
        // request can be compared as one fixed text.
        const size_t LAt = C.Key().empty() ? std::string::npos : L.find(C.Key());
        if (LAt != std::string::npos) L.replace(LAt, C.Key().size(), "{key}");
        return L;
    }
    // The server's bytes, then passes of the read loop until they are
    // consumed: the message of what it raised ("" when nothing was).
    std::string Feed(const std::string& ABytes) {
        Handler->Feed(ABytes);
        // The number of passes is bounded so that a read loop which stops consuming its input ends
        // as a failed comparison instead of hanging the test. One pass may take just part of the
        // input, for example the reply head but not a frame behind it.
        for (int I = 0; I < 64; ++I) {
            const std::string LError = Pass();
            if (!LError.empty()) return LError;
            // Input can wait in two places, the handler's buffer and the source behind it.
            // Stopping after looking at one of them could leave bytes unread and let a test pass
            // before its last line was checked.
            if (Handler->InputBufferIsEmpty() && !Handler->Readable(0)) break;
        }
        return std::string();
    }
    std::string Pass() {
        try {
            // The fed bytes are pulled into the handler's input buffer before the connection
            // reads, with a wait of 0, so a pass with nothing new to read does not block here.
            Handler->CheckForDataOnSource(0);
            C.ReadIncomingData(false);
        } catch (const TqzvWSException& E) {
            // This handler must stand before the one for Exception, the base class, which would
            // otherwise catch these too. The "ws: " prefix makes the exception's class part of the
            // expected text: a 200 reply is expected without it, a wrong accept value with it.
            return "ws: " + E.Message();
        } catch (const Exception& E) {
            return E.Message();
        }
        return std::string();
    }
    // The accept value that answers the request's key.
    String Accept() const { return TqzvWSHandshake::GetWebSocketAcceptKey(C.Key()); }
    // Callable once DoInitialize has drawn the key, because the accept value is computed from it.
    // AMore holds whole header lines, each with its own CR LF; it is placed before the blank line
    // that ends the head. Without it the head has four lines.
    std::string Reply101(const std::string& AMore = std::string()) {
        return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               Accept() + "\r\n" + AMore + "\r\n";
    }

    TOwned<TIdTCPClient> TCP;
    TMemoryIOHandler* Handler;  // owned by TCP
    // Declared after TCP and therefore destroyed before it.
    TqzvWSConnectionClient C;
    int EnabledEvents = 0;
};

//--- The upgrade request --------------------------------------------------------------------

TEST(WSConnectionClient, UpgradeRequestBytes) {
    struct TCase {
        const char* Name;
        uint16_t Port;
        const char* Parameters;
        const char* Origin;
        const char* Protocol;
        bool Basic;
        bool Token;
        bool Deflate;
        const char* Expected;
    };
    // Between them the rows fix the rules for derived values. The Host line leaves out ports 80
    // and 443 and carries 8080. An unset origin becomes the bare host name, without the port even
    // when Host has one. Empty parameters give "/", and "chat?room=1&x=%20" gains a leading slash
    // while its query, escape included, stays as given.
    const TCase LCases[] = {
        {"port 80, no origin", 80, "", "", "", false, false, false,
         "GET / HTTP/1.1\r\nHost: example.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: {key}\r\nOrigin: example.test\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"port 443, origin set, query", 443, "chat?room=1&x=%20", "https://app.test", "", false, false, false,
         "GET /chat?room=1&x=%20 HTTP/1.1\r\nHost: example.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: {key}\r\nOrigin: https://app.test\r\nSec-WebSocket-Version: 13\r\n\r\n"},
        {"port 8080, sub-protocols", 8080, "/ws", "", "chat,superchat", false, false, false,
         "GET /ws HTTP/1.1\r\nHost: example.test:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: {key}\r\nOrigin: example.test\r\nSec-WebSocket-Protocol: chat,superchat\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n"},
        {"Basic then token", 8080, "/", "", "", true, true, false,
         "GET / HTTP/1.1\r\nHost: example.test:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: {key}\r\nOrigin: example.test\r\n"
         // "jöe:pa ss" in the ANSI code page (1252): ö is one byte, F6.
         "Authorization: Basic avZlOnBhIHNz\r\nAuthorization: Bearer tok.en\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n"},
        {"extension offer", 8080, "/", "", "", false, false, true,
         "GET / HTTP/1.1\r\nHost: example.test:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: {key}\r\nOrigin: example.test\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n"},
    };
    for (const TCase& T : LCases) {
        TLink L("example.test", T.Port);
        L.C.Options().SetParameters(T.Parameters);
        L.C.Options().Origin = T.Origin;
        L.C.SetProtocol(T.Protocol);
        // The switch for authentication as a whole must be on for either method to write its line,
        // so it follows from the two method switches of the row.
        L.C.Authentication().Enabled = T.Basic || T.Token;
        L.C.Authentication().Basic.Enabled = T.Basic;
        // The literal is split because a hex escape takes every hex digit that follows: written in
        // one piece, the "e" would be read as part of \xB6. The name is UTF-8 here, two bytes for
        // the ö, while the expected Basic value encodes it as one.
        L.C.Authentication().User = "j\xC3\xB6" "e";
        L.C.Authentication().Password = "pa ss";
        L.C.Authentication().Token.Enabled = T.Token;
        L.C.Authentication().Token.AuthToken = "tok.en";
        L.C.Extensions().PerMessage_Deflate().SetEnabled(T.Deflate);
        L.C.DoInitialize(L.TCP.get());
        // The whole request is compared, so the order of the lines, their spelling and the closing
        // blank line are fixed as well as their content.
        EXPECT_EQ(L.Request(), T.Expected) << T.Name;
        EXPECT_EQ(L.C.Host(), "example.test") << T.Name;
        EXPECT_EQ(L.C.Port(), T.Port) << T.Name;
        // Sending the request is half of the handshake; the connection is not enabled until the
        // reply has been read and accepted.
        EXPECT_FALSE(L.C.Enabled()) << T.Name;
        EXPECT_EQ(L.C.URL(), L.C.Options().Parameters()) << T.Name;
    }
}

TEST(WSConnectionClient, CredentialsOffLeaveNoAuthorizationLine) {
    TLink L;
    // Both methods are switched on, but the switch above them is left at its default. The test
    // thus holds the default as well as the rule that it overrules the two below it.
    L.C.Authentication().Basic.Enabled = true;
    L.C.Authentication().Token.Enabled = true;
    L.C.Authentication().Token.AuthToken = "t";
    L.C.DoInitialize(L.TCP.get());
    EXPECT_EQ(L.Request().find("Authorization"), std::string::npos) << "authentication as a whole is off";
}

TEST(WSConnectionClient, HandshakeEventMayChangeTheLinesButNotBreakThem) {
    TLink L;
    L.C.OnHandshake = [](TqzvWSConnection*, TStringList& H) {
        // IndexOf needs the whole line as it will be sent, so this also depends on the origin
        // having been derived from the host.
        H.Delete(H.IndexOf("Origin: example.test"));
        // At this point the last entry is the version line, not a blank one: inserting at Count()
        // - 1 puts X-Trace just before Sec-WebSocket-Version, as the expected text shows. A change
        // in the order of the lines would move it.
        H.Insert(H.Count() - 1, "X-Trace: 7");
    };
    L.C.DoInitialize(L.TCP.get());
    EXPECT_EQ(L.Request(),
              "GET / HTTP/1.1\r\nHost: example.test:8080\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: {key}\r\nX-Trace: 7\r\nSec-WebSocket-Version: 13\r\n\r\n");

    // A token from outside must not add lines of its own.
    TLink LBad;
    LBad.C.Authentication().Enabled = true;
    LBad.C.Authentication().Token.Enabled = true;
    LBad.C.Authentication().Token.AuthToken = "x\r\nX-Injected: 1";
    try {
        LBad.C.DoInitialize(LBad.TCP.get());
        ADD_FAILURE() << "a line with CR LF went out";
    } catch (const TqzvWSException& E) {
        EXPECT_EQ(E.Message(), RSInvalidHTTPRequestLine);
    }
    // No part of the request has reached the transport, not even the lines before the bad one, so
    // a refused request leaves no half-sent head behind.
    EXPECT_TRUE(LBad.Handler->Written().empty());
}

TEST(WSConnectionClient, KeysAreRandomBase64Of16BytesBelow255) {
    std::set<String> LKeys;
    size_t LCounts[256] = {};
    constexpr int KConnections = 10000;
    for (int I = 0; I < KConnections; ++I) {
        // A fresh connection for each key, so that a generator seeded alike in every object would
        // show up as repeated keys.
        TqzvWSConnectionClient C;
        const String LKey = C.NewWebSocketKey();
        // 16 bytes in base64 make 24 characters, the last two being padding.
        ASSERT_EQ(LKey.size(), 24u);
        EXPECT_EQ(C.Key(), LKey);
        LKeys.insert(LKey);
        const TIdBytes LBytes = TIdDecoderMIME::DecodeBytes(LKey);
        ASSERT_EQ(LBytes.size(), 16u);
        for (const uint8_t B : LBytes) ++LCounts[B];
    }
    // The set drops duplicates, so its size falls below the number of connections as soon as one
    // key repeats.
    EXPECT_EQ(LKeys.size(), static_cast<size_t>(KConnections)) << "two connections drew the same key";
    // If 255 could be drawn, about 625 of the 160000 bytes would have that value, so a count of
    // zero is no accident of chance.
    EXPECT_EQ(LCounts[255], 0u);
    // 160000 bytes over 255 values: about 627 each; a value drawn far
    // less or more often would show a skewed source.
    for (int B = 0; B < 255; ++B) {
        // The standard deviation of such a count is about 25, the square root of 627. The bounds
        // 450 and 820 lie some seven deviations away on either side, wide enough that a fair
        // source does not fail the test by bad luck.
        EXPECT_GT(LCounts[B], 450u) << B;
        EXPECT_LT(LCounts[B], 820u) << B;
    }
}

//--- The reply -------------------------------------------------------------------------------

TEST(WSConnectionClient, ReplyRows) {
    struct TCase {
        const char* Name;
        const char* Offered;    // sub-protocols offered
        // A function instead of a text, because the right accept value depends on the key of the
        // link under test and is known only after its DoInitialize. The lambdas capture nothing,
        // which lets them convert to this plain pointer.
        std::string (*Reply)(TLink&);
        const char* Error;      // "" when the connection is enabled
        const char* Protocol;   // agreed, when enabled
    };
    // In the sub-protocol errors the name before the full stop is the one the server answered.
    // "Protocol not supported ." therefore means that something was offered and no name came back,
    // while "chat." or "mqtt." names an answer that was not on offer.
    const TCase LCases[] = {
        {"101 with the right accept", "", [](TLink& L) { return L.Reply101(); }, "", ""},
        {"status holding 101 elsewhere", "",
         [](TLink& L) {
             return "HTTP/1.1 199 x101x\r\nSec-WebSocket-Accept: " + L.Accept() + "\r\n\r\n";
         },
         "", ""},
        {"wrong accept", "",
         [](TLink&) {
             // Shaped like a real accept value but not derived from this connection's key, so the
             // comparison itself is tested and not just the presence of the line.
             return std::string("HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: "
                                "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         "ws: Handshake Error: Invalid Accept Key", ""},
        {"no accept", "", [](TLink&) { return std::string("HTTP/1.1 101 Switching Protocols\r\n\r\n"); },
         "ws: Handshake Error: Invalid Accept Key", ""},
        {"200", "", [](TLink&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
         "Error Decoding Header: Switching Protocols [HTTP/1.1 200 OK]", ""},
        {"upgrade to something else", "",
         [](TLink& L) {
             // The accept value is correct here, which leaves the Upgrade line as the cause of the
             // failure.
             return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nSec-WebSocket-Accept: " + L.Accept() +
                    "\r\n\r\n";
         },
         "ws: Error Decoding Header: Upgrade", ""},
        {"connection without upgrade", "",
         [](TLink& L) {
             // Again with a correct accept value: a Connection line that lacks "upgrade" gives the
             // same message as a wrong Upgrade line.
             return "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\nSec-WebSocket-Accept: " +
                    L.Accept() + "\r\n\r\n";
         },
         "ws: Error Decoding Header: Upgrade", ""},
        {"names and values in any case, LF line ends", "",
         [](TLink& L) {
             return "HTTP/1.1 101 Switching Protocols\nUPGRADE: WebSocket\nconnection: upgrade\n"
                    "sec-websocket-accept: " +
                    L.Accept() + "\n\n";
         },
         "", ""},
        {"offered chat, no answer", "chat", [](TLink& L) { return L.Reply101(); }, "ws: Protocol not supported .",
         ""},
        {"offered none, answered chat", "", [](TLink& L) { return L.Reply101("Sec-WebSocket-Protocol: chat\r\n"); },
         "ws: Protocol not supported chat.", ""},
        {"offered two, answered the second in another case", "chat,superchat",
         [](TLink& L) { return L.Reply101("Sec-WebSocket-Protocol: SuperChat\r\n"); }, "", "SuperChat"},
        {"answered one not offered", "chat,superchat",
         [](TLink& L) { return L.Reply101("Sec-WebSocket-Protocol: mqtt\r\n"); }, "ws: Protocol not supported mqtt.",
         ""},
    };
    for (const TCase& T : LCases) {
        TLink L;
        // The offer has to be set before DoInitialize, since it goes out in the request and the
        // server's answer is checked against it.
        L.C.SetProtocol(T.Offered);
        L.C.DoInitialize(L.TCP.get());
        EXPECT_EQ(L.Feed(T.Reply(L)), T.Error) << T.Name;
        // *T.Error == 0 looks at the first character: it is the terminator exactly when the row
        // expects no error.
        EXPECT_EQ(L.C.Enabled(), *T.Error == 0) << T.Name;
        // The event is counted apart from the state, so a refused reply that still announced
        // itself, or an accepted one that did so twice, would fail here.
        EXPECT_EQ(L.EnabledEvents, *T.Error == 0 ? 1 : 0) << T.Name;
        if (*T.Error == 0) {
            // The agreed name keeps the server's spelling: "chat,superchat" was offered,
            // "SuperChat" came back, and "SuperChat" is what the connection reports.
            EXPECT_EQ(L.C.Protocol(), T.Protocol) << T.Name;
        }
    }
}

TEST(WSConnectionClient, AgreedExtensionAndTheReplyLinesAreKept) {
    TLink L;
    L.C.Extensions().PerMessage_Deflate().SetEnabled(true);
    L.C.DoInitialize(L.TCP.get());
    EXPECT_EQ(L.Feed(L.Reply101("Sec-WebSocket-Extensions: permessage-deflate; server_no_context_takeover\r\n")),
              "");
    ASSERT_TRUE(L.C.Enabled());
    EXPECT_TRUE(L.C.Extensions().PerMessage_Deflate().Active());
    // Despite its name, this list holds the lines received from the server. The five are the
    // status, Upgrade, Connection, the accept value and the extensions; the blank line that ends
    // the head is not counted.
    EXPECT_EQ(L.C.HeadersRequest().Count(), 5);
    EXPECT_EQ(L.C.HeadersRequest().Strings(0), "HTTP/1.1 101 Switching Protocols");
    EXPECT_EQ(L.C.Handshake()->Extensions, "permessage-deflate; server_no_context_takeover");
}

TEST(WSConnectionClient, RedirectGoesToTheHandlerOrRaises) {
    // The reply is built to fail if it were treated as an upgrade: its Upgrade and accept values
    // are both wrong. The second Location shows that the first one is kept.
    const std::string LReply =
        "HTTP/1.1 301 Moved Permanently\r\nLocation: wss://other.test/next\r\n"
        "Upgrade: nothing\r\nSec-WebSocket-Accept: x\r\nLocation: ws://second.test/\r\n\r\n";
    TLink L;
    String LLocation;
    L.C.OnRedirect = [&](TObject* S, const String& A) {
        EXPECT_EQ(S, &L.C);
        LLocation = A;
    };
    L.C.DoInitialize(L.TCP.get());
    EXPECT_EQ(L.Feed(LReply), "") << "lines after the status are not checked";
    EXPECT_EQ(LLocation, "wss://other.test/next");
    EXPECT_TRUE(L.C.Handshake()->Redirect());
    // With a handler the redirect is not an error, yet the connection stays disabled; following
    // the new address is left to whoever handles the event.
    EXPECT_FALSE(L.C.Enabled());
    EXPECT_EQ(L.EnabledEvents, 0);

    // The same reply with no handler set: the address is then reported through the exception
    // instead of being dropped.
    TLink LNoHandler;
    LNoHandler.C.DoInitialize(LNoHandler.TCP.get());
    EXPECT_EQ(LNoHandler.Feed(LReply), "ws: Redirect to: wss://other.test/next");

    // A redirect status without a location is checked as any reply.
    TLink LNoLocation;
    LNoLocation.C.DoInitialize(LNoLocation.TCP.get());
    EXPECT_EQ(LNoLocation.Feed("HTTP/1.1 302 Found\r\n\r\n"), "ws: Handshake Error: Invalid Accept Key");
}

TEST(WSConnectionClient, ReplySplitAnywhereGivesTheSameResultAndKeepsWhatFollows) {
    TLink LProbe;
    LProbe.C.DoInitialize(LProbe.TCP.get());
    // A text frame "hi" straight after the head.
    const std::string LFrame = "\x81\x02hi";
    // The head takes 155 bytes and the frame 4, so the cuts run from 1 to 158 and the break below
    // ends the loop at 159, before the limit of 200. A cut at 155 falls exactly between head and
    // frame; 156 to 158 split the frame itself.
    for (size_t LCut = 1; LCut < 200; ++LCut) {
        TLink L;
        std::vector<std::string> LTexts;
        L.C.OnMessage = [&](TqzvWSConnection*, const String& T) { LTexts.push_back(T); };
        L.C.DoInitialize(L.TCP.get());
        // Built anew in each round because every link has its own key. The empty sub-protocol line
        // counts as no answer, which fits a request that offered none.
        const std::string LAll = L.Reply101("Sec-WebSocket-Protocol: \r\n") + LFrame;
        // Keeps the last piece from being empty, so each round has a real split.
        if (LCut >= LAll.size()) break;
        // Byte by byte up to the cut, then the rest in one piece.
        for (size_t I = 0; I < LCut; ++I) ASSERT_EQ(L.Feed(LAll.substr(I, 1)), "") << LCut;
        ASSERT_EQ(L.Feed(LAll.substr(LCut)), "") << LCut;
        ASSERT_TRUE(L.C.Enabled()) << LCut;
        EXPECT_EQ(L.EnabledEvents, 1) << LCut;
        EXPECT_EQ(L.C.HeadersRequest().Count(), 5) << LCut;
        // Exactly one "hi": bytes behind the head are neither lost when the connection turns from
        // header lines to frames nor delivered twice.
        ASSERT_EQ(LTexts, std::vector<std::string>{"hi"}) << LCut;
    }
}

TEST(WSConnectionClient, ReplyHeadCaps) {
    struct TCase {
        const char* Name;
        std::string (*Extra)();  // header lines between the status and the accept line
        const char* Error;
    };
    // Each limit is met exactly and then passed by one. "X-A: " is 5 characters, so 16384 - 5 more
    // fill the line; its CR LF is not counted. The status and accept lines are part of the 100,
    // which leaves room for 98 others, and the closing blank line is not counted.
    const TCase LCases[] = {
        {"a line of 16 KiB", [] { return "X-A: " + std::string(16384 - 5, 'a') + "\r\n"; }, ""},
        {"a line of 16 KiB and one byte", [] { return "X-A: " + std::string(16384 - 4, 'a') + "\r\n"; },
         "ws: Error Decoding Header: reply head larger than 16384 bytes in a line"},
        {"100 lines", [] {
             std::string L;
             for (int I = 0; I < 98; ++I) L += "X-" + std::to_string(I) + ": 1\r\n";
             return L;
         },
         ""},
        {"101 lines", [] {
             std::string L;
             for (int I = 0; I < 99; ++I) L += "X-" + std::to_string(I) + ": 1\r\n";
             return L;
         },
         "ws: Error Decoding Header: reply head larger than 100 lines"},
        {"over 64 KiB in all", [] {
             std::string L;
             // Each line has 14005 characters, below the limit for a line, and there are few of
             // them, so the limit on the total is the one that applies. Four of these come to
             // 56020, the fifth brings them to 70025, past 65536.
             for (int I = 0; I < 5; ++I) L += "X-" + std::to_string(I) + ": " + std::string(14000, 'b') + "\r\n";
             return L;
         },
         "ws: Error Decoding Header: reply head larger than 65536 bytes"},
    };
    for (const TCase& T : LCases) {
        TLink L;
        L.C.DoInitialize(L.TCP.get());
        const std::string LReply = "HTTP/1.1 101 Switching Protocols\r\n" + T.Extra() +
                                   "Sec-WebSocket-Accept: " + L.Accept() + "\r\n\r\n";
        EXPECT_EQ(L.Feed(LReply), T.Error) << T.Name;
        EXPECT_EQ(L.C.Enabled(), *T.Error == 0) << T.Name;
    }
    // A line that never ends fails once it passes the cap, not at the end.
    TLink L;
    L.C.DoInitialize(L.TCP.get());
    // The unfinished line stands at 10005 characters, still allowed. The next feed takes it to
    // 20005 with no line end in sight, so the count must cover what earlier reads have left.
    EXPECT_EQ(L.Feed("HTTP/1.1 101 Switching Protocols\r\nX-A: " + std::string(10000, 'c')), "");
    EXPECT_EQ(L.Feed(std::string(10000, 'c')), "ws: Error Decoding Header: reply head larger than 16384 bytes in a line");
}

//--- Transports ------------------------------------------------------------------------------

TEST(WSConnectionClient, RawTCPIsEnabledAtOnceWithoutARequest) {
    TLink L;
    L.C.SetTransport(trpTCP);
    L.C.DoInitialize(L.TCP.get());
    EXPECT_TRUE(L.C.Enabled());
    EXPECT_EQ(L.EnabledEvents, 1);
    // The raw transport has no handshake: DoInitialize itself enables the connection and fires the
    // event, and the server gets no bytes until data is sent.
    EXPECT_TRUE(L.Handler->Written().empty());
}

TEST(WSConnectionClient, RFC8441WithoutH2FallsBackToTheUpgrade) {
    TLink L;
    L.C.SetTransport(trpRFC8441);
    EXPECT_EQ(L.C.ALPNProtocol(), "") << "no TLS handler";
    L.C.DoInitialize(L.TCP.get());
    // The fallback replaces the transport that was set, so later reads of Transport() tell what is
    // really in use. From here on the connection takes the ordinary path, request and 101 reply
    // included.
    EXPECT_EQ(L.C.Transport(), trpRFC6455);
    EXPECT_EQ(L.Request().rfind("GET / HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(L.Feed(L.Reply101()), "");
    EXPECT_TRUE(L.C.Enabled());
}

TEST(WSConnectionClient, BeforeDisconnectFiresOnce) {
    TLink L;
    int LCount = 0;
    L.C.OnBeforeDisconnect = [&](TObject* S) {
        EXPECT_EQ(S, &L.C);
        ++LCount;
    };
    L.C.DoInitialize(L.TCP.get());
    L.C.Disconnect(1000);
    // The second call must stay silent, so a handler that releases something on this event does so
    // once.
    L.C.Disconnect(1000);
    EXPECT_EQ(LCount, 1);
}

//--- WebSocket over HTTP/2 ------------------------------------------------------------------

// A frame: length, type, flags, stream, payload.
std::string H2Frame(uint8_t AType, uint8_t AFlags, uint32_t AStream, const std::string& APayload) {
    std::string L;
    // The length is three bytes, high byte first, and each cast keeps the low eight bits of the
    // shifted value: a payload of 300 bytes gives 00 01 2C. It covers the payload alone, not the
    // nine bytes of frame header.
    L += static_cast<char>(APayload.size() >> 16);
    L += static_cast<char>(APayload.size() >> 8);
    L += static_cast<char>(APayload.size());
    L += static_cast<char>(AType);
    L += static_cast<char>(AFlags);
    // S has to be signed: after the pass with 0 it becomes -8, which ends the loop.
    for (int S = 24; S >= 0; S -= 8) L += static_cast<char>(AStream >> S);
    return L + APayload;
}

std::string Settings(bool AConnect) {
    // MAX_CONCURRENT_STREAMS 100, then ENABLE_CONNECT_PROTOCOL 1.
    std::string L("\x00\x03\x00\x00\x00\x64", 6);
    // Each setting is six bytes, two for its identifier and four for its value. The length is
    // passed to the string explicitly because the literal starts with a zero byte, where it would
    // otherwise end.
    if (AConnect) L += std::string("\x00\x08\x00\x00\x00\x01", 6);
    return H2Frame(4, 0, 0, L);
}

// HEADERS on stream 1: ":status" (indexed when 200), then
// "sec-websocket-protocol" as a literal.
std::string Headers(const std::string& AStatus, const std::string& AProtocol) {
    // 0x88 is the static table's entry for ":status 200" in one byte. For other values 0x08
    // borrows just the name from that entry, and the length and text follow; 0x00 announces a name
    // spelled out, here of 22 characters. The lengths are single bytes without Huffman coding, so
    // the values passed in must stay below 127 characters.
    std::string L;
    if (AStatus == "200")
        L += '\x88';
    else
        L += std::string("\x08", 1) + static_cast<char>(AStatus.size()) + AStatus;
    if (!AProtocol.empty())
        L += std::string("\x00", 1) + static_cast<char>(22) + "sec-websocket-protocol" +
             static_cast<char>(AProtocol.size()) + AProtocol;
    // Flag 4 ends the header block in this one frame. The stream itself is not marked as ended,
    // since the WebSocket data would follow on it.
    return H2Frame(1, 4, 1, L);
}

TEST(WSConnectionClient, HTTP2ReplyRows) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        const char* Error;
        bool Enabled;
    };
    const TCase LCases[] = {
        {"SETTINGS with extended CONNECT", Settings(true), "", false},
        {"SETTINGS without it", Settings(false), "ws: Error reading Frame Settings: connect is not enabled.", false},
        {"HEADERS 200", Headers("200", "chat"), "", true},
        {"HEADERS 404", Headers("404", ""), "ws: Error reading Frame Headers: status <> 200", false},
        {"PING", H2Frame(6, 0, 0, std::string(8, '\0')), "ws: Invalid Frame Type.", false},
    };
    for (const TCase& T : LCases) {
        TLink L("example.test", 8443);
        L.C.SetTransport(trpRFC8441);
        // Assigned directly, not through DoInitialize, which would find no h2 on this plain
        // transport and fall back to the upgrade. Host and port are set by hand for the same
        // reason: DoInitialize is what otherwise fills them.
        L.C.AssignTCPConnection(L.TCP.get());
        L.C.SetHost("example.test");
        L.C.SetPort(8443);
        L.C.SetProtocol("chat");
        EXPECT_EQ(L.Feed(T.Bytes), T.Error) << T.Name;
        // SETTINGS that allow extended CONNECT raise nothing but do not enable the connection
        // either; that takes the HEADERS frame with status 200. Each row starts on a new link, so
        // HEADERS is tested without SETTINGS before it.
        EXPECT_EQ(L.C.Enabled(), T.Enabled) << T.Name;
        if (T.Enabled) {
            EXPECT_EQ(L.C.Protocol(), "chat") << T.Name;
        }
    }
}

TEST(WSConnectionClient, ExtendedConnectRequestLines) {
    TLink L;
    L.C.SetTransport(trpRFC8441);
    L.C.AssignTCPConnection(L.TCP.get());
    L.C.SetHost("example.test");
    L.C.SetPort(443);
    L.C.Options().SetParameters("chat?x=1");
    L.C.SetProtocol("chat");
    L.C.Authentication().Enabled = true;
    L.C.Authentication().Token.Enabled = true;
    L.C.Authentication().Token.AuthToken = "abc";
    L.C.Extensions().PerMessage_Deflate().SetEnabled(true);
    int LEvents = 0;
    L.C.OnHandshake = [&](TqzvWSConnection*, TStringList&) { ++LEvents; };
    // The server's SETTINGS set off the request: it is not built earlier, because extended CONNECT
    // may be used only once the server has announced it. Everything the request draws on must
    // therefore be set before this feed.
    ASSERT_EQ(L.Feed(Settings(true)), "");
    EXPECT_EQ(LEvents, 1);
    // This list holds the lines of the client's request, in spite of its name. The rules of the
    // HTTP/1.1 request carry over: 443 is left out of the authority, the path gains its slash and
    // the origin falls back to the host.
    EXPECT_EQ(L.C.HeadersResponse().Text(),
              ":method = CONNECT\r\n:protocol = websocket\r\n:scheme = https\r\n:path = /chat?x=1\r\n"
              ":authority = example.test\r\norigin = example.test\r\nsec-websocket-protocol = chat\r\n"
              "Authorization: Bearer abc\r\n"
              "sec-websocket-extensions = permessage-deflate; client_max_window_bits\r\n"
              "sec-webSocket-version = 13\r\n");
}

}  // namespace
}  // namespace qzv
