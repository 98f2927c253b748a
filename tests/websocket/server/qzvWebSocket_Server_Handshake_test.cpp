// The parser of a client's upgrade request: a table of request heads, each
// with what the parser must find or the error it must raise, over a TCP
// connection whose input buffer may already hold the Hixie-76 key bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/tcp/qzvIdTCPConnection.h"
#include "support/CaseText.h"
#include "support/ChildProcess.h"
#include "support/LineServer.h"
#include "support/MemoryIOHandler.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {
namespace {

// The lines of a head, given as one text with "\n" between them.
std::unique_ptr<TStringList> Lines(const std::string& AHead) {
    // Splits at each "\n" and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives
    // one empty line. The lines therefore carry no line ends, as in the list that THeadCatcher
    // builds.
    auto L = std::make_unique<TStringList>();
    size_t LStart = 0;
    for (;;) {
        const size_t LEnd = AHead.find('\n', LStart);
        // The last piece has no "\n" behind it, so it is taken up to the end of the text before
        // the loop stops.
        L->Add(AHead.substr(LStart, LEnd == std::string::npos ? std::string::npos : LEnd - LStart));
        if (LEnd == std::string::npos) break;
        LStart = LEnd + 1;
    }
    return L;
}

// A TCP connection on a memory transport whose input buffer holds ABuffered.
struct TBufferedConnection {
    // Connection and IO are both initialised before this body runs, so the transport exists by the
    // time it is attached and opened.
    explicit TBufferedConnection(const std::string& ABuffered = std::string()) {
        Connection.SetIOHandler(IO);
        IO->Open();
        // The bytes go straight into the input buffer, so to the parser they have already been
        // read. Copying by range keeps a zero byte, which the row with a frame behind the key
        // depends on.
        if (!ABuffered.empty()) IO->InputBuffer()->Write(TIdBytes(ABuffered.begin(), ABuffered.end()));
    }
    TIdTCPConnection Connection;
    test::TMemoryIOHandler* IO = new test::TMemoryIOHandler(&Connection);
};

// What the parser found, as one line; or "raise " and the message.
std::string Parsed(const std::string& AHead, const std::string& ABuffered = std::string()) {
    TBufferedConnection L(ABuffered);
    try {
        // The list from Lines lives only until the end of this statement. The results are read
        // from P afterwards, when the list is gone.
        TqzvWSHandShakeServer P(&L.Connection, *Lines(AHead));
        // Every field is printed even when empty, so a value stored under the wrong name shows up
        // too. "left" is the count of bytes still buffered after parsing, which tells whether the
        // parser took too much or too little.
        return test::Say({"get=" + P.Get(), "host=" + P.Host(), "origin=" + P.Origin(), "key=" + P.Key(),
                          "version=" + P.Version(), "protocols=" + P.Protocols, "extensions=" + P.Extensions,
                          "key1=" + P.Key1(), "key2=" + P.Key2(), "key3=" + P.Key3(),
                          P.Specification() == spHixie76 ? "hixie76" : "rfc6455",
                          "left=" + test::Num(L.IO->InputBuffer()->Size())});
    } catch (const TqzvWSException& E) {
        // Only the parser's own exception becomes text. One of another type leaves the function
        // and fails the test instead of matching a row.
        return "raise " + E.Message();
    }
}

// The fields a plain RFC 6455 request gives, for rows that change one line.
std::string Rfc6455(const std::string& AGet = "/chat") {
    // Host h, key k and version 13 are the values in KKeyLines, so the two must change together.
    // Only the target varies: Rfc6455("") stands for a head whose first line was not taken as a
    // GET.
    return "get=" + AGet + " host=h origin= key=k version=13 protocols= extensions= key1= key2= key3= rfc6455 left=0";
}

// Head is the request head in the first table, but in the Hixie-76 table it holds the buffered
// bytes, as the head there is the same for each row.
struct TRow {
    const char* What;
    std::string Head;
    std::string Expected;
};

// There is no request line and no final "\n", so the helpers below can put a line before it or
// after it.
const char* const KKeyLines = "Host: h\nUpgrade: websocket\nConnection: Upgrade\nSec-WebSocket-Key: k\n"
                              "Sec-WebSocket-Version: 13";

std::string WithRequestLine(const std::string& ALine) { return ALine + "\n" + KKeyLines; }
// The extra line comes after a complete, valid head. A row that adds "Upgrade: h2c" thus has two
// Upgrade lines, and the error shows that each one is checked, not just the first.
std::string WithLine(const std::string& ALine) { return "GET /chat HTTP/1.1\n" + std::string(KKeyLines) + "\n" + ALine; }

TEST(ServerHandshakeParser, TakesEachKindOfLineOrRefusesIt) {
    // The version rows fix the limits: 1.1, 2 and a bare "HTTP" pass, while 1.0 and a missing
    // "HTTP" raise. In "/HTTPtest?v=HTTP/1.0 HTTP/1.1" the target keeps its own "HTTP/1.0", so the
    // version must be looked for at the end of the line, not at the first "HTTP". The message
    // names the part that failed, such as GET or WebSocket-Key.
    const std::vector<TRow> LRows = {
        {"a whole request",
         "GET /chat?x=1 HTTP/1.1\nHost: server.example.com\nUpgrade: websocket\nConnection: Upgrade\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\nOrigin: http://example.com\n"
         "Sec-WebSocket-Protocol: chat, superchat\nSec-WebSocket-Version: 13\n"
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\nUser-Agent: x",
         "get=/chat?x=1 host=server.example.com origin=http://example.com key=dGhlIHNhbXBsZSBub25jZQ== version=13 "
         "protocols=chat, superchat extensions=permessage-deflate; client_max_window_bits key1= key2= key3= "
         "rfc6455 left=0"},
        // Versions of the request line.
        {"HTTP/1.1", WithRequestLine("GET /chat HTTP/1.1"), Rfc6455()},
        {"HTTP/2", WithRequestLine("GET /chat HTTP/2"), Rfc6455()},
        {"no version", WithRequestLine("GET /chat HTTP"), Rfc6455()},
        {"HTTP/1.0", WithRequestLine("GET /chat HTTP/1.0"), "raise Error Decoding Header: GET"},
        {"no HTTP", WithRequestLine("GET /chat"), "raise Error Decoding Header: GET"},
        {"HTTP in lower case is none", WithRequestLine("GET /chat http/1.1"), "raise Error Decoding Header: GET"},
        {"a target holding HTTP", WithRequestLine("GET /HTTPtest?v=HTTP/1.0 HTTP/1.1"),
         Rfc6455("/HTTPtest?v=HTTP/1.0")},
        {"a POST line is no request line", WithRequestLine("POST /chat HTTP/1.1"), Rfc6455("")},
        // Case of names and values.
        {"lower-case names", "get /chat HTTP/1.1\nhost: h\nupgrade: WebSocket\nconnection: upgrade\n"
                             "sec-websocket-key: k\nSEC-WEBSOCKET-VERSION: 13",
         Rfc6455()},
        {"a name without the blank after the colon is not recognised",
         "GET /chat HTTP/1.1\nHost:h\nSec-WebSocket-Key:k", "raise Error Decoding Header: WebSocket-Key"},
        {"the value is taken after exactly one blank", WithLine("Origin:  http://a"),
         "get=/chat host=h origin= http://a key=k version=13 protocols= extensions= key1= key2= key3= rfc6455 left=0"},
        // Upgrade and Connection values.
        {"Upgrade other than websocket", WithLine("Upgrade: h2c"), "raise Error Decoding Header: WebSocket"},
        {"Upgrade with a list", WithLine("Upgrade: websocket, h2c"), "raise Error Decoding Header: WebSocket"},
        {"Connection keep-alive alone", WithLine("Connection: keep-alive"), "raise Error Decoding Header: Upgrade"},
        {"Connection keep-alive, Upgrade", WithLine("Connection: keep-alive, Upgrade"), Rfc6455()},
        {"Connection Upgrade, keep-alive", WithLine("Connection: Upgrade, keep-alive"), Rfc6455()},
        // Keys.
        {"no key at all", "GET /chat HTTP/1.1\nHost: h\nUpgrade: websocket\nConnection: Upgrade",
         "raise Error Decoding Header: WebSocket-Key"},
        {"an empty key line counts as a key", "GET /chat HTTP/1.1\nSec-WebSocket-Key: ",
         "get=/chat host= origin= key= version= protocols= extensions= key1= key2= key3= rfc6455 left=0"},
        {"an empty protocol line stores nothing", WithLine("Sec-WebSocket-Protocol:"), Rfc6455()},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and What names the row that failed.
    for (const TRow& R : LRows) EXPECT_EQ(Parsed(R.Head), R.Expected) << R.What;
}

// The example of the Hixie-76 draft.
const char* const KHixieHead = "GET /demo HTTP/1.1\nHost: example.com\nConnection: Upgrade\n"
                               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\nSec-WebSocket-Protocol: sample\n"
                               "Upgrade: WebSocket\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\n"
                               "Origin: http://example.com";

// Key3 is the eight buffered bytes written in hexadecimal: "^" is 5E, "n" is 6E, ":" is 3A, and so
// on up to "U", 55.
TEST(ServerHandshakeParser, ReadsTheHixie76KeyBytesAlreadyBuffered) {
    const std::string LFields = "get=/demo host=example.com origin=http://example.com key= version= protocols=sample "
                                "extensions= key1=4 @1  46546xW%0l 1 5 key2=12998 5 Y3 1  .P00 ";
    // The length 12 is given because the text has a zero byte inside, where a plain literal would
    // end. Eight bytes are the key, and the other four, zero, "H", "i" and FF, must stay buffered.
    // With an empty buffer the key stays empty and nothing is waited for, unlike the partly filled
    // buffer of the next test.
    const std::vector<TRow> LRows = {
        {"the eight bytes", "^n:ds[4U", LFields + "key3=5E6E3A64735B3455 hixie76 left=0"},
        {"a frame behind them stays", std::string("^n:ds[4U\0Hi\xFF", 12),
         LFields + "key3=5E6E3A64735B3455 hixie76 left=4"},
        {"nothing buffered: no wait", "", LFields + "key3= hixie76 left=0"},
    };
    for (const TRow& R : LRows) EXPECT_EQ(Parsed(KHixieHead, R.Head), R.Expected) << R.What;
    // One Hixie key is no Hixie request: the bytes stay for the reader.
    EXPECT_EQ(Parsed("GET /demo HTTP/1.1\nSec-WebSocket-Key1: 1 2", "^n:ds[4U"),
              "get=/demo host= origin= key= version= protocols= extensions= key1=1 2 key2= key3= hixie76 left=8");
}

TEST(ServerHandshakeParser, WaitsForTheRestOfTheKeyUnderTheReadTimeOut) {
    {
        // Three of the eight key bytes are there, which is enough to make the parser wait for the
        // other five.
        TBufferedConnection L("^n:");
        std::thread LLater([&] {
            // The pause gives the parser time to start waiting, so the rest of the key arrives
            // during the read.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            L.IO->Feed(String("ds[4U"));
        });
        TqzvWSHandShakeServer P(&L.Connection, *Lines(KHixieHead));
        // The thread uses L by reference, so it must end before the block destroys L.
        LLater.join();
        EXPECT_EQ(P.Key3(), "5E6E3A64735B3455");
    }
    {
        TBufferedConnection L("^n:");
        // Nothing feeds this connection, so the wait for the missing five bytes ends with the
        // time-out. It surfaces as EIdReadTimeout, not as a decoding error.
        L.IO->SetReadTimeout(30);
        EXPECT_THROW(TqzvWSHandShakeServer(&L.Connection, *Lines(KHixieHead)), EIdReadTimeout);
    }
}

// The base class gets the lines alone, without a connection, so it has no buffer to read Key3
// from.
TEST(ServerHandshakeParser, BaseParseFindsNamesAnywhereAndNeedsTheRfc6455Key) {
    auto LParsed = [](const std::string& AHead) -> std::string {
        try {
            TqzvWSHandShakeServer_Base P(*Lines(AHead));
            return test::Say({"get=" + P.Get(), "host=" + P.Host(), "key=" + P.Key(), "key1=" + P.Key1()});
        } catch (const TqzvWSException& E) {
            return "raise " + E.Message();
        }
    };
    // Neither Upgrade nor Connection is present, and the head still passes: those lines are
    // checked when they occur but are not demanded.
    EXPECT_EQ(LParsed("GET /a HTTP/1.1\nHost: h\nSec-WebSocket-Key: k"), "get=/a host=h key=k key1=");
    // A name inside another header's line is taken for that kind, and then
    // the line fails its check.
    EXPECT_EQ(LParsed("GET /a HTTP/1.1\nX-Forwarded-Host: h\nSec-WebSocket-Key: k"),
              "raise Error Decoding Header: Host");
    // The same head passes in TqzvWSHandShakeServer. Here its two Hixie keys do not make up for
    // the missing Sec-WebSocket-Key.
    EXPECT_EQ(LParsed(KHixieHead), "raise Error Decoding Header: WebSocket-Key");
}

//--- The heads real clients send ------------------------------------------------------

// Reads one request head, parses it and closes: the client's handshake
// fails, which ends it.
struct THeadCatcher {
    THeadCatcher()
        : Server([this](test::TPeerLink& ALink) {
              TStringList LLines;
              for (;;) {
                  std::string LLine = ALink.RecvLine(10000);
                  // The head ends at the blank line, which arrives as "\r\n" because the line ends
                  // are still on. A failed link or an empty result also stops the loop, and what
                  // was read so far is then parsed.
                  if (!ALink.Ok() || LLine == "\r\n" || LLine.empty()) break;
                  while (!LLine.empty() && (LLine.back() == '\n' || LLine.back() == '\r')) LLine.pop_back();
                  LLines.Add(LLine);
              }
              std::string LSeen;
              try {
                  // No connection is passed: the heads expected here carry Sec-WebSocket-Key, so
                  // no key bytes follow them.
                  TqzvWSHandShakeServer P(nullptr, LLines);
                  // The clients make a new random key each time, so only its length is recorded:
                  // 16 bytes in Base64 give 24 characters. The extension's parameters may differ
                  // too, so only the start of the text is tested.
                  LSeen = test::Say({"get=" + P.Get(), "version=" + P.Version(), "protocols=" + P.Protocols,
                                     "key=" + test::Num(static_cast<int64_t>(P.Key().size())),
                                     "deflate=" + test::Bit(P.Extensions.find("permessage-deflate") == 0),
                                     P.Specification() == spRFC6455 ? "rfc6455" : "hixie76"});
              } catch (const Exception& E) {
                  // The wider Exception is caught here, so that a failure ends up in Seen and is
                  // shown by the comparison in the test.
                  LSeen = "raise " + E.Message();
              }
              // The handler and Heads both use Seen, so each takes Lock first.
              std::lock_guard<std::mutex> L(Lock);
              Seen.push_back(LSeen);
          }) {}
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> L(Lock);
        // The copy is made before the guard releases Lock.
        return Seen;
    }
    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(Server.Port()) + "/chat?x=1"; }

    std::mutex Lock;
    std::vector<std::string> Seen;
    // Declared last, so it is built after Lock and Seen and destroyed before them, as its handler
    // uses both.
    test::TLineServer Server;
};

// The clients run one after the other, each to its end, so the order of the entries in Seen is
// fixed.
TEST(ServerHandshakeParser, TakesTheHeadsOfRealClients) {
    THeadCatcher L;
    // Debian's interpreter, which has the client library.
    const char* const KPython =
        "import asyncio, sys, websockets\n"
        "async def main():\n"
        "    try:\n"
        "        async with websockets.connect(sys.argv[1], subprotocols=['a', 'b'], open_timeout=10):\n"
        "            pass\n"
        "    except Exception:\n"
        "        pass\n"
        "asyncio.run(main())\n";
    // The script swallows the failed handshake and exits with 0. Another code means that the
    // interpreter or its library could not run, and the test stops there.
    test::TSubprocessResult R = test::RunSubprocess({"/usr/bin/python3", "-c", KPython, L.Url()}, "", 30000);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    // Either event ends the process with 0, since a refused handshake is the expected outcome. The
    // limit of 10000 milliseconds equals the open_timeout of 10 seconds in the Python script.
    const char* const KNode =
        "const WebSocket = require('ws');"
        "const ws = new WebSocket(process.argv[1], ['a', 'b'], {perMessageDeflate: true, handshakeTimeout: 10000});"
        "ws.on('error', () => process.exit(0));"
        "ws.on('close', () => process.exit(0));";
    // Debian's node modules live outside node's own search path.
    R = test::RunSubprocess({"/usr/bin/env", "NODE_PATH=/usr/share/nodejs", "node", "-e", KNode, L.Url()}, "", 30000);
    ASSERT_EQ(R.ExitCode, 0) << R.Errors;
    // Each writes its list of sub-protocols in its own way.
    EXPECT_EQ(L.Heads(), (std::vector<std::string>{
                             "get=/chat?x=1 version=13 protocols=a, b key=24 deflate=1 rfc6455",
                             "get=/chat?x=1 version=13 protocols=a,b key=24 deflate=1 rfc6455",
                         }));
}

}  // namespace
}  // namespace qzv
