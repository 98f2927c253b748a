// RFC 6455 and RFC 7692 conformance against python3-autobahn, in both
// roles: one table of cases in the outline of the public fuzzing suite's
// groups (1 framing, 2 ping/pong, 3 reserved bits, 4 opcodes, 5
// fragmentation, 6 UTF-8, 7 close, 9 limits at small sizes, 12-13
// compression over a table of settings). The peer sends well-formed and
// hostile frames (any write size, bad opcodes, RSV bits, lengths, control
// frames between fragments); the library echoes what it receives. Each case
// checks the echoes and pongs the peer got (by length and CRC-32), and the
// close code the library sent; autobahn's strict receiver fails the
// connection on anything the library writes wrongly.
#include "websocket/connection/qzvWSConnection_Net.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"
#include "support/TempFolder.h"
#include "support/WebSocketHarness.h"

namespace qzv {
namespace {

using nlohmann::json;
using test::TChildProcess;
using test::TextToLowerHex;
using test::TTestWSConnection;
using test::TWSTestClient;
using test::TWSTestServer;

const std::string KPython = "/usr/bin/python3";
const std::string KPeer = std::string(QZV_TEST_SUPPORT_DIR) + "/ws_autobahn_peer.py";

//--- The table ---------------------------------------------------------------------------------

struct TDeflate {
    // These four values travel only to the peer, through the case file. The library's side merely
    // switches the extension on and has to follow what the peer negotiates.
    int ServerMaxWindowBits = 0;  // 0: not asked for
    int ClientMaxWindowBits = 0;
    bool ServerNoContextTakeover = false;
    bool ClientNoContextTakeover = false;
};

struct TCase {
    // The name alone makes a case that expects no echoes, no pongs and a normal close; each case
    // then states only what differs.
    explicit TCase(std::string AName) : Name(std::move(AName)) {}

    std::string Name;
    std::vector<json> Actions;
    // What the peer must receive, in order: binary flag and payload.
    std::vector<std::pair<bool, std::string>> Echoes;
    // Kept as lower-case hex, the form in which the peer reports them, whereas Echoes holds raw
    // bytes.
    std::vector<std::string> Pongs;
    // The library's close code.
    int Close = 1000;
    // Options of the library's side.
    std::optional<TDeflate> Deflate;
    // 0 leaves the library's own limit in place.
    int64_t MaxMessageSize = 0;
    bool ValidateUTF8 = false;
};

// One frame exactly as given, including illegal ones. ARsv is the three-bit field, with RSV1 as 4,
// RSV2 as 2 and RSV3 as 1; AChop is the size of the peer's writes. The payload goes as hex because
// JSON text must be UTF-8 and many payloads are not.
json Frame(int AOpCode, const std::string& APayload, bool AFin = true, int ARsv = 0, int AChop = 0) {
    return {"frame", AOpCode, TextToLowerHex(APayload), AFin, ARsv, AChop, nullptr};
}
// A whole message framed by the peer. AFragment above 0 cuts it into frames of that many bytes.
json Message(const std::string& APayload, bool ABinary = false, int AFragment = 0) {
    return {"message", TextToLowerHex(APayload), ABinary, AFragment};
}
json Close(int ACode = 1000, const std::string& AReason = std::string()) {
    return {"close", ACode, TextToLowerHex(AReason)};
}
json Wait(int AMs) { return {"wait", AMs}; }
json Raw(const std::string& AHex) { return {"raw", AHex}; }

std::string Bytes(const std::string& AHex) {
    const std::vector<uint8_t> L = test::HexToBytes(AHex);
    return std::string(L.begin(), L.end());
}

// A text of ASize bytes that compresses as text does.
std::string Text(size_t ASize, uint32_t ASeed = 1) { return test::WSTextPattern(ASize, ASeed); }

std::string Binary(size_t ASize, uint32_t ASeed = 7) {
    const std::vector<uint8_t> L = test::PseudoRandomBytes(ASize, ASeed);
    return std::string(L.begin(), L.end());
}

std::vector<TCase> Cases() {
    std::vector<TCase> L;
    auto Add = [&](TCase C) { L.push_back(std::move(C)); };
    // The peer sends one payload and must get it back unchanged. Chopped writes exist only for
    // single frames, so a write size selects Frame instead of Message.
    auto Echo = [&](const std::string& AName, const std::string& APayload, bool ABinary = false, int AChop = 0) {
        TCase C{AName};
        C.Actions = {AChop ? Frame(ABinary ? 2 : 1, APayload, true, 0, AChop) : Message(APayload, ABinary), Close()};
        C.Echoes = {{ABinary, APayload}};
        Add(C);
    };
    // Cases in which the library must close with ACode. AEchoes and APongs are what it still owed
    // for the frames before the bad one; anything answered after it makes the comparison fail.
    auto Fails = [&](const std::string& AName, std::vector<json> AActions, int ACode,
                     std::vector<std::pair<bool, std::string>> AEchoes = {}, std::vector<std::string> APongs = {}) {
        TCase C{AName};
        C.Actions = std::move(AActions);
        // The pause gives the library time to send its failing close before the peer starts a
        // closing handshake of its own.
        C.Actions.push_back(Wait(50));
        C.Actions.push_back(Close());
        C.Close = ACode;
        C.Echoes = std::move(AEchoes);
        C.Pongs = std::move(APongs);
        Add(C);
    };

    // 1: framing.
    for (size_t N : {0, 125, 126, 127, 128, 65535, 65536}) {
        // The sizes lie around the changes of length encoding: up to 125 fits the first length
        // byte, 126 to 65535 takes 16 bits, and 65536 is the first to need 64.
        Echo("1.1 text of " + std::to_string(N), std::string(N, '*'));
        Echo("1.2 binary of " + std::to_string(N), std::string(N, '\xfe'), true);
    }
    // Writes of 997 end at places unrelated to the header, the mask or any power of two, so the
    // reader has to resume in the middle of a frame.
    Echo("1.1.8 text of 65536 in writes of 997", std::string(65536, '*'), false, 997);
    Echo("1.2.8 binary of 65536 in writes of 997", std::string(65536, '\xfe'), true, 997);

    // 2: ping and pong.
    for (const auto& [LName, LPayload] : std::vector<std::pair<std::string, std::string>>{
             {"2.1 empty ping", ""}, {"2.2 ping with text", "Hello, world!"}, {"2.3 ping with binary", "\x00\xff\xfe\xfd\xfc\xfb\x00\xff"},
             {"2.4 ping of 125", std::string(125, '\xfe')}}) {
        TCase C{LName};
        C.Actions = {Frame(9, LPayload), Close()};
        C.Pongs = {TextToLowerHex(LPayload)};
        Add(C);
    }
    // A control frame may carry at most 125 bytes, so one byte more must fail the connection and
    // bring no pong.
    Fails("2.5 ping of 126", {Frame(9, std::string(126, '\xfe'))}, 1002);
    {
        TCase C{"2.6 ping of 125 in writes of 1"};
        // Even the two header bytes and the mask arrive one at a time.
        C.Actions = {Frame(9, std::string(125, '\xfe'), true, 0, 1), Close()};
        C.Pongs = {TextToLowerHex(std::string(125, '\xfe'))};
        Add(C);
    }
    {
        TCase C{"2.7 unsolicited empty pong"};
        // A pong nobody asked for is legal and needs no answer, so the case expects nothing but
        // the normal close.
        C.Actions = {Frame(10, ""), Close()};
        Add(C);
        TCase D{"2.8 unsolicited pong with payload"};
        D.Actions = {Frame(10, "unsolicited pong payload"), Close()};
        Add(D);
        TCase E{"2.9 unsolicited pong, then a ping"};
        E.Actions = {Frame(10, "unsolicited pong payload"), Frame(9, "ping payload"), Close()};
        E.Pongs = {TextToLowerHex("ping payload")};
        Add(E);
    }
    for (int LChop : {0, 1}) {
        TCase C{LChop ? "2.11 ten pings in writes of 1" : "2.10 ten pings"};
        for (int I = 0; I < 10; ++I) {
            C.Actions.push_back(Frame(9, "payload-" + std::to_string(I), true, 0, LChop));
            // Every ping must be answered, and in order. RFC 6455 would also allow answering only
            // the latest, but the comparison here is stricter.
            C.Pongs.push_back(TextToLowerHex("payload-" + std::to_string(I)));
        }
        C.Actions.push_back(Close());
        Add(C);
    }

    // 3: reserved bits.
    Fails("3.1 RSV1 on a text", {Frame(1, "Hello, world!", true, 4)}, 1002);
    // The echo sent before the bad frame must still arrive, while the ping behind it must stay
    // unanswered: no pongs are expected.
    Fails("3.2 RSV2 on a text after an echo", {Message("small"), Frame(1, "small", true, 2), Frame(9, "")}, 1002,
          {{false, "small"}});
    // The value 3 sets RSV2 and RSV3 together.
    Fails("3.3 RSV3 on a text in writes of 1", {Message("small"), Frame(1, "small", true, 3, 1), Frame(9, "")},
          1002, {{false, "small"}});
    Fails("3.4 RSV4 on a text", {Frame(1, "small", true, 4, 1)}, 1002);
    Fails("3.5 RSV5 on a binary", {Frame(2, "\x00\xff\xfe\xfd", true, 5)}, 1002);
    Fails("3.6 RSV6 on a ping", {Frame(9, "Hello", true, 6)}, 1002);
    // The frame is a close, but the reserved bits count first: the library answers 1002 and not
    // 1000.
    Fails("3.7 RSV7 on a close", {Frame(8, "", true, 7)}, 1002);

    // 4: opcodes.
    for (int LOp : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15}) {
        // Odd opcodes go with an empty payload and even ones with text, so both forms are met. The
        // opcode alone must cause the failure.
        Fails("4 reserved opcode " + std::to_string(LOp) + " after an echo",
              {Message("Hello"), Frame(LOp, LOp % 2 ? "" : "reserved"), Frame(9, "")}, 1002, {{false, "Hello"}});
    }

    // 5: fragmentation.
    Fails("5.1 a ping in two fragments", {Frame(9, "fragment1", false), Frame(0, "fragment2")}, 1002);
    Fails("5.2 a pong in two fragments", {Frame(10, "fragment1", false), Frame(0, "fragment2")}, 1002);
    for (int LChop : {0, 1}) {
        const std::string S = LChop ? " in writes of 1" : "";
        TCase C{"5.3 a text in two fragments" + S};
        C.Actions = {Frame(1, "fragment1", false, 0, LChop), Frame(0, "fragment2", true, 0, LChop), Close()};
        C.Echoes = {{false, "fragment1fragment2"}};
        Add(C);
        TCase D{"5.6 a ping between fragments" + S};
        // A control frame may stand between fragments. It is answered at once and must not disturb
        // the text collected so far.
        D.Actions = {Frame(1, "fragment1", false, 0, LChop), Frame(9, "ping payload", true, 0, LChop),
                     Frame(0, "fragment2", true, 0, LChop), Close()};
        D.Echoes = {{false, "fragment1fragment2"}};
        D.Pongs = {TextToLowerHex("ping payload")};
        Add(D);
        // The message that follows is sound, yet it must not be echoed once the connection has
        // failed.
        Fails("5.9 a continuation with nothing to continue" + S,
              {Frame(0, "non-continuation payload", true, 0, LChop), Message("Hello, world!")}, 1002);
        Fails("5.12 an unfinished continuation with nothing to continue" + S,
              {Frame(0, "non-continuation payload", false, 0, LChop), Message("Hello, world!")}, 1002);
    }
    // The first two frames form a complete message and are echoed. "fragment3" then continues
    // nothing, so the failure comes there, before "fragment4" is looked at.
    Fails("5.15 a second text in the middle of a message",
          {Frame(1, "fragment1", false), Frame(0, "fragment2"), Frame(0, "fragment3", false), Frame(1, "fragment4")},
          1002, {{false, "fragment1fragment2"}});
    // The very first frame is already a continuation without a beginning, hence no echo at all.
    Fails("5.16 a text between continuations",
          {Frame(0, "fragment1", false), Frame(1, "fragment2", false), Frame(0, "fragment3")}, 1002);
    Fails("5.18 a text while a text is unfinished", {Frame(1, "fragment1", false), Frame(1, "fragment2")}, 1002);
    // The ping comes before the offending frame, so its pong is owed although the case ends with
    // 1002.
    Fails("5.18b a binary after a ping between fragments",
          {Frame(1, "fragment1", false), Frame(9, "p"), Frame(2, "fragment2")}, 1002, {}, {TextToLowerHex("p")});
    {
        TCase C{"5.19 pings between fragments, with pauses"};
        // The pauses let fragments and pings arrive in separate reads, so the partial message must
        // survive between them.
        C.Actions = {Frame(1, "fragment1", false), Frame(0, "fragment2", false), Frame(9, "pongme 1!"), Wait(50),
                     Frame(0, "fragment3", false), Wait(50), Frame(0, "fragment4", false), Frame(9, "pongme 2!"),
                     Frame(0, "fragment5"), Close()};
        C.Echoes = {{false, "fragment1fragment2fragment3fragment4fragment5"}};
        C.Pongs = {TextToLowerHex("pongme 1!"), TextToLowerHex("pongme 2!")};
        Add(C);
    }

    // 6: UTF-8, whole, in fragments at every byte and fail-fast.
    const std::string KHello = "Hello-\xc2\xb5@\xc3\x9f\xc3\xb6\xc3\xa4\xc3\xbc\xc3\xa0\xc3\xa1-UTF-8!!";
    {
        TCase C{"6.1 empty texts and fragments"};
        C.Actions = {Message(""), Frame(1, "", false), Frame(0, "", false), Frame(0, ""), Frame(1, "", false),
                     Frame(0, "middle", false), Frame(0, ""), Close()};
        // Three messages: the plain empty one, three empty fragments joined, and "middle" between
        // two empty fragments. An empty fragment must neither end a message nor be taken for a
        // missing one.
        C.Echoes = {{false, ""}, {false, ""}, {false, "middle"}};
        Add(C);
        TCase D{"6.2 valid text cut at every byte"};
        // The text holds characters of two bytes, so some cuts fall inside a character. A fragment
        // may end there; only the joined message has to be valid.
        for (size_t I = 0; I < KHello.size(); ++I)
            D.Actions.push_back(Frame(I == 0 ? 1 : 0, KHello.substr(I, 1), I + 1 == KHello.size()));
        D.Actions.push_back(Close());
        D.Echoes = {{false, KHello}};
        Add(D);
    }
    // The flag tells what is expected of the bytes: true means they are echoed, false means the
    // library closes with 1007.
    const std::vector<std::pair<std::string, bool>> KUTF8 = {
        {"cebae1bdb9cf83cebcceb5", true},  {"c280", true},         {"dfbf", true},          {"e0a080", true},
        {"ed9fbf", true},                  {"ee8080", true},       {"efbfbf", true},        {"f0908080", true},
        {"f48fbfbf", true},                {"cebae1bdb9cf83cebcceb5eda080656469746564", false},
        {"c080", false},                   {"e0809f", false},      {"f08f bfbf", false},    {"eda080", false},
        {"edbfbf", false},                 {"f4908080", false},    {"f5808080", false},     {"fe", false},
        {"ff", false},                     {"80", false},          {"c2", false},           {"e282", false},
        {"f09080", false},                 {"f4", false},          {"c328", false},         {"6162 e2 28 a1", false}};
    for (const auto& [LHex, LValid] : KUTF8) {
        const std::string T = Bytes(LHex);
        if (LValid) {
            Echo("6 valid " + LHex, T);
        } else {
            // ValidateUTF8 stays false here and 1007 is still expected: bad text is refused even
            // without that option.
            Fails("6 invalid " + LHex, {Message(T)}, 1007);
        }
        // The same bytes one per fragment.
        std::vector<json> LFrames;
        // The first byte goes as a text frame, the others as continuations, and the last carries
        // FIN. A sequence of one byte becomes a single complete frame.
        for (size_t I = 0; I < T.size(); ++I) LFrames.push_back(Frame(I == 0 ? 1 : 0, T.substr(I, 1), I + 1 == T.size()));
        if (LValid) {
            TCase C{"6 valid in fragments " + LHex};
            C.Actions = LFrames;
            C.Actions.push_back(Close());
            C.Echoes = {{false, T}};
            Add(C);
        } else {
            Fails("6 invalid in fragments " + LHex, LFrames, 1007);
        }
    }
    {
        // Fail fast: the first fragment carries the bad byte; the rest comes
        // only after a pause, and must not be needed.
        TCase C{"6.4.1 fail fast on the first fragment"};
        C.Actions = {Frame(1, Bytes("cebae1bdb9cf83cebcceb5f4908080"), false), Wait(1000),
                     Frame(0, Bytes("656469746564")), Close()};
        C.Close = 1007;
        C.ValidateUTF8 = true;
        Add(C);
        TCase D{"6.4.2 fail fast inside a frame"};
        // The first fragment ends after f4, which may open a character, so it is merely
        // incomplete. The 90 in the next fragment rules that character out, so the check has to
        // carry its state from frame to frame.
        D.Actions = {Frame(1, Bytes("cebae1bdb9cf83cebcceb5f4"), false), Frame(0, Bytes("90"), false), Wait(1000),
                     Frame(0, Bytes("8080656469746564")), Close()};
        D.Close = 1007;
        D.ValidateUTF8 = true;
        Add(D);
    }

    // 7: close.
    {
        TCase C{"7.1.1 an echo, then the close"};
        C.Actions = {Message("Hello World!"), Close()};
        C.Echoes = {{false, "Hello World!"}};
        Add(C);
        TCase D{"7.1.3 a ping after the close is not answered"};
        // Once the closing handshake has begun, later frames are ignored; the expected pongs stay
        // empty.
        D.Actions = {Close(), Frame(9, "")};
        Add(D);
        TCase E{"7.1.4 a text after the close is not echoed"};
        E.Actions = {Close(), Message("Hello World!")};
        Add(E);
        TCase F{"7.1.5 a fragment, then the close"};
        // The unfinished message is dropped: it gives no echo, and being incomplete does not turn
        // the normal close into an error.
        F.Actions = {Frame(1, "fragment1", false), Close(), Frame(0, "fragment2")};
        Add(F);
        TCase G{"7.1.6 a large text, the close, a ping"};
        // The echo is large enough to be still on its way when the close is read, and it must
        // arrive whole before the library's own close.
        G.Actions = {Message(Text(262144)), Close(), Frame(9, "")};
        G.Echoes = {{false, Text(262144)}};
        Add(G);
        TCase H{"7.3.1 an empty close"};
        // A close may come without any status. The library is then expected to answer with 1000.
        H.Actions = {Frame(8, "")};
        Add(H);
    }
    // A close payload is either empty or starts with a two-byte code, so a single byte is an
    // error.
    Fails("7.3.2 a close of one byte", {Frame(8, "a")}, 1002);
    for (const auto& [LName, LReason] : std::vector<std::pair<std::string, std::string>>{
             {"7.3.3 close 1000", ""}, {"7.3.4 close with a reason", "Hello World!"},
             {"7.3.5 close with 123 bytes of reason", std::string(123, '*')}}) {
        TCase C{LName};
        // 03e8 is 1000 in network byte order. With 123 bytes of reason the payload reaches 125,
        // the most a control frame may hold; 124 would make it 126.
        C.Actions = {Frame(8, test::HexToText("03e8") + LReason)};
        Add(C);
    }
    Fails("7.3.6 close with 124 bytes of reason", {Frame(8, test::HexToText("03e8") + std::string(124, '*'))}, 1002);
    // The code is valid but the reason is not, and the reason is held to the same UTF-8 rule as a
    // text: 1007, not 1002.
    Fails("7.5.1 close with a reason that is no UTF-8",
          {Frame(8, test::HexToText("03e8") + Bytes("cebae1bdb9cf83cebcceb5eda080656469746564"))}, 1007);
    for (int LCode : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
        TCase C{"7.7 close code " + std::to_string(LCode)};
        // The code is split high byte first: 3000 becomes 0b b8. The library is expected to answer
        // 1000 whatever valid code it received, not to repeat the peer's.
        C.Actions = {Frame(8, std::string{char(LCode >> 8), char(LCode & 0xFF)})};
        Add(C);
    }
    for (int LCode : {0, 999, 1004, 1005, 1006, 1012, 1013, 1014, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
        // Codes the library must refuse to receive, among them 1005, 1006 and 1015, which may
        // never be sent. The braces build a string of two bytes even for code 0, where both are
        // zero.
        Fails("7.9 close code " + std::to_string(LCode), {Frame(8, std::string{char(LCode >> 8), char(LCode & 0xFF)})},
              1002);
    }

    // 9: limits, at sizes that keep the suite fast.
    Echo("9.1 text of 256 KiB", Text(262144));
    Echo("9.2 binary of 1 MiB", Binary(1048576), true);
    {
        TCase C{"9.3 text of 256 KiB in frames of 64"};
        // 262144 bytes in frames of 64 make 4096 fragments, so joining them must not grow costly
        // with their number.
        C.Actions = {Message(Text(262144, 3), false, 64), Close()};
        C.Echoes = {{false, Text(262144, 3)}};
        Add(C);
        TCase D{"9.4 binary of 1 MiB in frames of 4 KiB"};
        D.Actions = {Message(Binary(1048576, 4), true, 4096), Close()};
        D.Echoes = {{true, Binary(1048576, 4)}};
        Add(D);
    }
    Echo("9.5 text of 128 KiB in writes of 64", Text(131072, 5), false, 64);
    {
        TCase C{"9.7 1000 small texts"};
        // All thousand texts may be queued at once; the echoes must keep their order.
        for (int I = 0; I < 1000; ++I) {
            C.Actions.push_back(Message("message " + std::to_string(I)));
            C.Echoes.push_back({false, "message " + std::to_string(I)});
        }
        C.Actions.push_back(Close());
        Add(C);
    }
    {
        TCase C{"9 a message above the limit"};
        C.Actions = {Message(std::string(100001, 'x'), true), Wait(50), Close()};
        C.MaxMessageSize = 100000;
        C.Close = 1009;
        Add(C);
        TCase D{"9 fragments above the limit"};
        // Fragments of 30000 make 90000 after three, and the last 10001 bring the total to 100001.
        // No frame alone is above the limit, so the sum must be checked.
        D.Actions = {Message(std::string(100001, 'x'), true, 30000), Wait(50), Close()};
        D.MaxMessageSize = 100000;
        D.Close = 1009;
        Add(D);
        TCase E{"9 a message at the limit"};
        // The limit is inclusive: exactly 100000 bytes are accepted, one more is not.
        E.Actions = {Message(std::string(100000, 'x'), true), Close()};
        E.Echoes = {{true, std::string(100000, 'x')}};
        E.MaxMessageSize = 100000;
        Add(E);
        // Written raw since no real payload could have such a length. 82 is a final binary frame
        // and ff means masked with a 64-bit length, followed by the eight length bytes and the
        // mask. The header alone must be refused, without waiting for the data.
        Fails("9 a 64-bit length with its top bit set", {Raw("82ff800000000000000037fa213d")}, 1002);
    }

    // 12 and 13: permessage-deflate over a table of settings, messages of
    // 0 B to 1 MiB, some cut into fragments by the peer.
    const TDeflate KSettings[] = {
        {0, 0, false, false},  {15, 15, false, false}, {9, 9, false, false},   {9, 15, true, false},
        {15, 9, false, true},  {12, 10, true, true},   {10, 12, false, false}, {11, 13, true, false},
        {13, 11, false, true}, {14, 14, true, true},
    };
    for (size_t S = 0; S < std::size(KSettings); ++S) {
        const TDeflate& D = KSettings[S];
        TCase C{"13 deflate s" + std::to_string(D.ServerMaxWindowBits) + " c" + std::to_string(D.ClientMaxWindowBits) +
                (D.ServerNoContextTakeover ? " snct" : "") + (D.ClientNoContextTakeover ? " cnct" : "")};
        C.Deflate = D;
        std::vector<size_t> LSizes = {0, 1, 16, 64, 256, 1024, 4096, 16384, 65536, 131072};
        // Only the setting with both windows at 15 bits gets the 1 MiB messages, which keeps the
        // run short.
        if (S == 1) LSizes.push_back(1048576);
        uint32_t LSeed = 10;
        for (size_t N : LSizes) {
            // Each size is sent twice, first as text and then as binary, all over one connection,
            // so that a compression context kept between messages is really used.
            for (int R = 0; R < 2; ++R) {
                const bool LBinary = R == 1;
                // A larger binary is half pseudo-random bytes, which hardly compress, and half
                // text, which does. For 4096 that is 2048 of each.
                const std::string P = LBinary && N > 1000 ? Binary(N / 2, LSeed) + Text(N - N / 2, LSeed) : Text(N, LSeed);
                // A new seed gives every message its own content, so a kept context is not simply
                // fed the same data again.
                ++LSeed;
                // Texts of 4096 bytes and more go in fragments of 1000: 4096 makes four full ones
                // and one of 96.
                C.Actions.push_back(Message(P, LBinary, N >= 4096 && R == 0 ? 1000 : 0));
                C.Echoes.push_back({LBinary, P});
            }
        }
        C.Actions.push_back(Close());
        Add(C);
    }
    {
        TCase C{"12 a small compressed message inflating past the limit"};
        // An engaged but default value: compression is on and no parameter is asked for.
        C.Deflate = TDeflate{};
        C.MaxMessageSize = 10000;
        // 200000 equal letters compress to far below the limit of 10000, so only the inflated size
        // can trip it. The first message, 5000 when inflated, shows that ordinary ones still pass.
        C.Actions = {Message(std::string(5000, 'a')), Message(std::string(200000, 'a')), Wait(50), Close()};
        C.Echoes = {{false, std::string(5000, 'a')}};
        C.Close = 1009;
        Add(C);
    }
    return L;
}

//--- Running it -------------------------------------------------------------------------------

std::string Summary(const std::vector<std::pair<bool, std::string>>& AEchoes) {
    std::string L;
    for (const auto& [B, P] : AEchoes) {
        // Length and checksum stand in for the payload, so a mismatch prints a short line instead
        // of a megabyte. An empty text gives "t0:0".
        const auto LCrc = crc32(0, reinterpret_cast<const Bytef*>(P.data()), static_cast<uInt>(P.size()));
        L += (B ? "b" : "t") + std::to_string(P.size()) + ":" + std::to_string(LCrc) + " ";
    }
    return L;
}

std::string Summary(const json& AMessages) {
    std::string L;
    // The peer reports each message as binary flag, length and CRC-32. The format must match the
    // other Summary character by character, as the two strings are compared.
    for (const json& M : AMessages)
        L += (M[0].get<bool>() ? "b" : "t") + std::to_string(M[1].get<int64_t>()) + ":" +
             std::to_string(M[2].get<uint64_t>()) + " ";
    return L;
}

json CasesForThePeer(const std::vector<TCase>& ACases) {
    json L = json::array();
    for (const TCase& C : ACases) {
        // The order in the array matters: a case is known to both sides by its index. A null
        // "deflate" means no compression, as opposed to an object full of zeros.
        json E = {{"name", C.Name}, {"actions", json(C.Actions)}, {"deflate", nullptr}};
        if (C.Deflate) {
            E["deflate"] = {{"server_max_window_bits", C.Deflate->ServerMaxWindowBits},
                            {"client_max_window_bits", C.Deflate->ClientMaxWindowBits},
                            {"server_no_context_takeover", C.Deflate->ServerNoContextTakeover},
                            {"client_no_context_takeover", C.Deflate->ClientNoContextTakeover}};
        }
        L.push_back(E);
    }
    return L;
}

// The library's side of a case: echoing, with the case's options.
void Configure(TTestWSConnection& C, const TCase& T) {
    C.Echo = true;
    // Skipped when 0, so that the case does not overwrite the library's default with a limit of
    // nothing.
    if (T.MaxMessageSize) C.SetMaxMessageSize(T.MaxMessageSize);
    C.SetValidateUTF8(T.ValidateUTF8);
    if (T.Deflate) C.Extensions().PerMessage_Deflate().SetEnabled(true);
}

void CheckResult(const TCase& T, const json& R, const std::string& ARole) {
    SCOPED_TRACE(ARole + " " + T.Name);
    // A report of an error may lack the other fields, so checking stops here. The assertion leaves
    // only this function; the caller goes on with the next case.
    ASSERT_FALSE(R.contains("error")) << R.dump();
    EXPECT_EQ(Summary(R["messages"]), Summary(T.Echoes));
    std::vector<std::string> LPongs = R["pongs"];
    EXPECT_EQ(LPongs, T.Pongs);
    // The peer's remote close is the code the library sent.
    EXPECT_EQ(R["remote_close"], T.Close) << R.dump();
    // The peer never failed the library's frames.
    if (T.Close == 1000) {
        EXPECT_EQ(R["local_close"], 1000) << R.dump();
    }
    if (T.Deflate) {
        // Without this, a case whose negotiation came to nothing would pass with uncompressed
        // messages.
        EXPECT_EQ(R["extensions"], "PerMessageDeflate");
    }
}

class WSConformance : public testing::Test {
protected:
    static void SetUpTestSuite() {
        FCases = new std::vector<TCase>(Cases());
        FFolder = new test::TTempFolder("qzvws");
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before either test starts a peer that reads it.
        std::ofstream(FFolder->File("cases.json")) << CasesForThePeer(*FCases).dump();
    }
    static void TearDownTestSuite() {
        delete FCases;
        delete FFolder;
    }
    // Built once and only read afterwards: both roles run the same cases, and the indexes in the
    // file stay in step with this vector.
    static std::vector<TCase>* FCases;
    static test::TTempFolder* FFolder;
};

std::vector<TCase>* WSConformance::FCases = nullptr;
test::TTempFolder* WSConformance::FFolder = nullptr;

// The peer as a client of the library's server.
TEST_F(WSConformance, AsAServer) {
    const std::vector<TCase>& LCases = *FCases;
    TWSTestServer LServer([&](TTestWSConnection& C) {
        C.OnRequest = [&](TTestWSConnection& AConnection, const String& APath) {
            // The path names the case, "/12" being case 12. Which options apply is known only once
            // the request has arrived, so they are set here and not when the connection is made.
            Configure(AConnection, LCases.at(static_cast<size_t>(StrToInt(APath.substr(1)))));
        };
    });
    // Started after the server because it needs the port, and declared after it so that the child
    // process is gone before the server is.
    TChildProcess LPeer({KPython, KPeer, "client", std::to_string(LServer.Port()), FFolder->File("cases.json")});
    for (size_t I = 0; I < LCases.size(); ++I) {
        const std::string LLine = LPeer.ReadLine(60000);
        // Reports come one per line in case order. If one is missing the later ones could no
        // longer be matched to their case, so the test ends here.
        ASSERT_FALSE(LLine.empty()) << "no report for " << LCases[I].Name;
        CheckResult(LCases[I], json::parse(LLine), "server");
    }
}

// The peer as the server of the library's client.
TEST_F(WSConformance, AsAClient) {
    const std::vector<TCase>& LCases = *FCases;
    TChildProcess LPeer({KPython, KPeer, "server", FFolder->File("cases.json")});
    const std::string LPort = LPeer.ReadLine(30000);
    // The peer picks its port and announces it in its first line as "port " and the number; this
    // checks the prefix that is cut off below.
    ASSERT_EQ(LPort.rfind("port ", 0), 0u) << LPort;
    for (size_t I = 0; I < LCases.size(); ++I) {
        TWSTestClient LClient;
        // Each case has its own connection, and its index goes in the path so that the peer plays
        // the matching actions. The options are handed over as a callback because compression has
        // to be set before the handshake.
        ASSERT_TRUE(LClient.Connect("127.0.0.1", static_cast<uint16_t>(std::stoi(LPort.substr(5))),
                                    "/" + std::to_string(I),
                                    [&](TTestWSConnection& C) { Configure(C, LCases[I]); }))
            << LCases[I].Name << ": " << LClient.Connection().Errors();
        const std::string LLine = LPeer.ReadLine(60000);
        ASSERT_FALSE(LLine.empty()) << "no report for " << LCases[I].Name;
        CheckResult(LCases[I], json::parse(LLine), "client");
        // The report only shows that the peer is done. The library's reading must end by itself
        // too, before the client is destroyed at the end of the round.
        EXPECT_TRUE(test::WaitUntil([&] { return LClient.Connection().ReadLoopEnded(); }, 10000));
    }
}

}  // namespace
}  // namespace qzv
