// The load balancer's text frames, binary messages and JSON notices, written
// and read, with Python's json module reading what we write and writing what
// we read.
#include "websocket/client/qzvWebSocket_LoadBalancer_Message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"
#include "support/ChildProcess.h"
#include "support/HexBytes.h"

namespace qzv {
namespace {

using test::HexToText;
using test::TextToLowerHex;

// Runs a script of Debian's interpreter with the lines on its input; its
// output lines.
std::vector<std::string> RunPython(const char* AScript, const std::vector<std::string>& AInput = {}) {
    std::string LInput;
    for (const std::string& L : AInput) LInput += L + "\n";
    // The script is passed with -c, so its source stays out of stdin, which carries just the data
    // lines. A non-zero exit is reported with Python's error output but does not stop the test,
    // and whatever was printed before the failure is still returned. Callers therefore assert the
    // number of lines before they index into the result.
    const test::TSubprocessResult LResult = test::RunSubprocess({"/usr/bin/python3", "-c", AScript}, LInput);
    EXPECT_EQ(LResult.ExitCode, 0) << LResult.Errors;
    std::vector<std::string> LLines;
    std::istringstream LStream(LResult.Output);
    for (std::string L; std::getline(LStream, L);) LLines.push_back(L);
    return LLines;
}

// Copies the whole buffer by address and size, so bytes of value zero survive and the stream's
// position does not move. The position checks that follow a call still see what Read or Write left
// behind.
String StreamText(TMemoryStream& AStream) {
    return String(static_cast<const char*>(AStream.Memory()), static_cast<size_t>(AStream.Size()));
}

// The size is cut to zero first, since writing a shorter text over a longer one would leave the
// old tail in place. Ends rewound to the start.
void SetStreamText(TMemoryStream& AStream, const String& AText) {
    AStream.SetSize(0);
    AStream.WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
    AStream.SetPosition(0);
}

// Include comes before Exclude, as in TFrameCase and in the written header. All six parameters are
// strings, so a swapped pair compiles without complaint and shows up just as a failed comparison.
TOwned<TqzvWSLoadBalancerMessage> NewMessage(const String& AGuid, const String& AChannel, const String& AProtocol,
                                             const String& AInclude, const String& AExclude, const String& AText) {
    TOwned<TqzvWSLoadBalancerMessage> L(new TqzvWSLoadBalancerMessage());
    L->SetGuid(AGuid);
    L->SetChannel(AChannel);
    L->SetProtocol(AProtocol);
    L->SetInclude(AInclude);
    L->SetExclude(AExclude);
    L->SetText(AText);
    return L;
}

//--- Text frames -----------------------------------------------------------------------

struct TFrameCase {
    // Goes into the failure messages and never into a frame.
    const char* Name;
    const char* Guid;
    const char* Channel;
    const char* Protocol;
    const char* Include;
    const char* Exclude;
    const char* Text;
};

// These are plain C strings, so a value would end at its first zero byte. The JSON-looking text
// begins with three digits and a brace like a frame of its own: a reader that searched for braces
// instead of counting the announced length would take its "other" for the GUID.
const TFrameCase KFrames[] = {
    {"every field", "5C0F9A2B4E6D4F7A8B9C0D1E2F3A4B5C", "chat", "json", "G1,G2", "G3", "hello"},
    {"empty", "", "", "", "", "", ""},
    {"empty text", "g", "c", "p", "i", "e", ""},
    {"non-ASCII values", "g", "canal-\xC3\xB1-\xE2\x82\xAC-\xF0\x9F\x98\x80", "pr\xC3\xB6to", "", "",
     "t\xC3\xABxt \xF0\x9F\x98\x80"},
    {"JSON-looking text", "g", "c", "", "", "", "123{\"guid\":\"other\"}"},
    {"quotes and slashes", "a\"b\\c/d", "x\ny", "\t", "", "", "line\r\nline"},
};

// Each frame is read back twice, by the class itself and by Python. An error made alike in Write
// and Read would cancel out in the first check, and the second catches it.
TEST(LoadBalancerMessage, FramesRoundTripAndPythonReadsTheirHeaders) {
    std::vector<std::string> LHex;
    for (const TFrameCase& C : KFrames) {
        auto L = NewMessage(C.Guid, C.Channel, C.Protocol, C.Include, C.Exclude, C.Text);
        const String LFrame = L->Write();
        // One of the texts holds a line break, which would split the frame over two input lines.
        // As hex, each frame stays on one line.
        LHex.push_back(TextToLowerHex(LFrame));
        // A new object for each case, so that a field Read failed to set shows up empty instead of
        // holding the previous case's value.
        TqzvWSLoadBalancerMessage LBack;
        LBack.Read(LFrame);
        EXPECT_EQ(LBack.Guid(), C.Guid) << C.Name;
        EXPECT_EQ(LBack.Channel(), C.Channel) << C.Name;
        EXPECT_EQ(LBack.Protocol(), C.Protocol) << C.Name;
        EXPECT_EQ(LBack.Include(), C.Include) << C.Name;
        EXPECT_EQ(LBack.Exclude(), C.Exclude) << C.Name;
        EXPECT_EQ(LBack.Text(), C.Text) << C.Name;
    }
    // The header is ASCII, so its length in UTF-16 units is its byte count;
    // Python checks both and gives back keys, values (as hex) and the text.
    const char* KScript = R"(
import json, sys
for line in sys.stdin:
    s = bytes.fromhex(line.strip()).decode('utf-8')
    n = int(s[:3])
    h = s[3:3 + n]
    assert h.isascii() and len(h.encode('utf-16-le')) // 2 == n, h
    obj = json.loads(h)
    print('|'.join(k + '=' + v.encode().hex() for k, v in obj.items()) + '|text=' + s[3 + n:].encode().hex())
)";
    const std::vector<std::string> LRead = RunPython(KScript, LHex);
    // Must stop the test on a mismatch, because the loop below indexes LRead by the case number.
    ASSERT_EQ(LRead.size(), std::size(KFrames));
    for (size_t I = 0; I < std::size(KFrames); ++I) {
        const TFrameCase& C = KFrames[I];
        // Python keeps the keys in the order they had in the header, so this one comparison fixes
        // the key order as well as the values. Hex also keeps a value from being confused with the
        // separators.
        EXPECT_EQ(LRead[I], "guid=" + TextToLowerHex(C.Guid) + "|channel=" + TextToLowerHex(C.Channel) +
                                "|protocol=" + TextToLowerHex(C.Protocol) + "|include=" + TextToLowerHex(C.Include) +
                                "|exclude=" + TextToLowerHex(C.Exclude) + "|text=" + TextToLowerHex(C.Text))
            << C.Name;
    }
}

TEST(LoadBalancerMessage, LayoutOfShortFrames) {
    // Three digits of the header's length, the header, the text.
    EXPECT_EQ(NewMessage("a", "", "", "", "", "b")->Write(),
              "065{\"guid\":\"a\",\"channel\":\"\",\"protocol\":\"\",\"include\":\"\",\"exclude\":\"\"}b");
    // Leading zeros announce a short header; an empty text reads as such.
    TqzvWSLoadBalancerMessage L;
    // Gives the next Read something to erase: the frame carries no text, and "old" must not
    // survive it.
    L.SetText("old");
    // The five announced characters are the two braces and three spaces. The spaces belong to the
    // header as JSON white space, so nothing is left over for the text.
    L.Read("005{}   ");
    EXPECT_EQ(L.Guid(), "");
    EXPECT_EQ(L.Text(), "");
    L.Read("012{\"guid\":\"x\"}rest of it");
    EXPECT_EQ(L.Guid(), "x");
    EXPECT_EQ(L.Channel(), "") << "a missing key leaves its field empty";
    EXPECT_EQ(L.Text(), "rest of it");
}

TEST(LoadBalancerMessage, HeaderLengthIsCountedAfterEscapingAndCappedBelowAThousand) {
    // The shortest header, without any value, and a GUID that fills it up.
    const size_t LBare = NewMessage("", "", "", "", "", "")->Write().size() - 3;
    // The bare header is 64 characters long, so 935 letters bring it to exactly 999, the largest
    // length three digits can hold. One letter more makes 1000 and Write must throw.
    auto L = NewMessage(String(999 - LBare, 'g'), "", "", "", "", "t");
    EXPECT_EQ(L->Write().substr(0, 3), "999");
    L->SetGuid(String(1000 - LBare, 'g'));
    EXPECT_THROW(L->Write(), EIdException) << "four digits would be cut at three by the reader";
    // One "ñ" takes six characters once escaped.
    L->SetGuid(String(999 - LBare - 6, 'g') + "\xC3\xB1");
    EXPECT_EQ(L->Write().substr(0, 3), "999");
    // 930 letters and the six escaped characters add 936 to the bare 64, which makes 1000. Counted
    // before escaping, the same GUID would seem to fit, so this fails if the limit is checked too
    // early.
    L->SetGuid(String(999 - LBare - 5, 'g') + "\xC3\xB1");
    EXPECT_THROW(L->Write(), EIdException);
}

TEST(LoadBalancerMessage, MalformedFramesAreRefusedAndChangeNothing) {
    const char* KRefused[] = {
        "",             // no digits
        "12",           // announces more than follows
        "ab{}",         // no number
        "-01{}",        // negative
        "010{\"a\":1}",  // ten announced, seven follow
        "999{}",
        "001\xF0\x9F\x98\x80",  // cuts a surrogate pair in two
    };
    // The message is filled before every attempt. Read has to check the length before it stores
    // anything, or the old GUID and text would be lost along with the refused frame.
    for (const char* LFrame : KRefused) {
        auto L = NewMessage("g", "c", "p", "i", "e", "t");
        EXPECT_THROW(L->Read(LFrame), EConvertError) << LFrame;
        EXPECT_EQ(L->Guid(), "g") << LFrame;
        EXPECT_EQ(L->Text(), "t") << LFrame;
    }
    // A header that is no complete JSON is read as far as it parses.
    TqzvWSLoadBalancerMessage L;
    // The 32 announced characters end right after "pro", where the literal is split. The length is
    // correct, so the frame is accepted although its JSON is cut off: the two complete pairs are
    // kept, the broken key is dropped, and the text starts where the count ends, not where the
    // parser gave up.
    L.Read("032{\"guid\":\"g1\",\"channel\":\"c1\",\"pro" "TEXT");
    EXPECT_EQ(L.Guid(), "g1");
    EXPECT_EQ(L.Channel(), "c1");
    EXPECT_EQ(L.Protocol(), "");
    EXPECT_EQ(L.Text(), "TEXT");
}

TEST(LoadBalancerMessage, ReadsFramesPythonWritesWithRawUnicodeAndOtherKeys) {
    // The balancer's side: keys in another order, some missing, characters
    // past ASCII unescaped, the length counted in UTF-16 units.
    const char* KScript = R"(
import json
def frame(header, text):
    h = json.dumps(header, ensure_ascii=False)
    return ('%03d' % (len(h.encode('utf-16-le')) // 2) + h + text).encode().hex()
print(frame({'exclude': 'E', 'guid': 'g-\u00f1', 'channel': 'chan\U0001F600'}, 't\u00ebxt'))
print(frame({'include': 'a,b', 'protocol': 'p'}, ''))
print(frame({}, '{"guid":"not this"}'))
)";
    const std::vector<std::string> LFrames = RunPython(KScript);
    ASSERT_EQ(LFrames.size(), 3u);
    // One object reads all three frames, so each Read must also empty the fields whose keys are
    // missing. The GUID of the first frame has to be gone after the second.
    TqzvWSLoadBalancerMessage L;
    // This header is 52 UTF-16 units but 55 bytes of UTF-8: "ñ" adds one byte and the emoji two.
    // Taking the announced 52 as bytes would cut the header short and push its end into the text.
    L.Read(HexToText(LFrames[0]));
    EXPECT_EQ(L.Guid(), "g-\xC3\xB1");
    EXPECT_EQ(L.Channel(), "chan\xF0\x9F\x98\x80");
    EXPECT_EQ(L.Exclude(), "E");
    EXPECT_EQ(L.Protocol(), "");
    EXPECT_EQ(L.Text(), "t\xC3\xABxt");
    L.Read(HexToText(LFrames[1]));
    EXPECT_EQ(L.Guid(), "");
    EXPECT_EQ(L.Include(), "a,b");
    EXPECT_EQ(L.Protocol(), "p");
    EXPECT_EQ(L.Text(), "");
    // The header is an empty object of length two, and the text that follows is valid JSON with a
    // "guid" key. Parsing must stop at the announced length for the GUID to stay empty.
    L.Read(HexToText(LFrames[2]));
    EXPECT_EQ(L.Guid(), "");
    EXPECT_EQ(L.Text(), "{\"guid\":\"not this\"}");
}

//--- Binary messages -------------------------------------------------------------------

TEST(LoadBalancerBinary, MessagesAreTheGuidLengthTheGuidAndThePayload) {
    // The prefix is the GUID's length as ten decimal digits, padded with zeros; ten zeros stand
    // for a message without a GUID. In the last case the payload looks like a prefix itself and
    // must come through untouched, since just one prefix is taken off.
    struct TCase {
        const char* Name;
        String Guid;
        String Payload;
        String Wire;
    } KCases[] = {
        {"broadcast", "", String("\x01\x02\x03"), String("0000000000\x01\x02\x03")},
        {"two letters", "ab", "payload", "0000000002abpayload"},
        {"GUID, empty payload", "5C0F9A2B-4E6D-4F7A-8B9C-0D1E2F3A4B5C", "",
         "00000000365C0F9A2B-4E6D-4F7A-8B9C-0D1E2F3A4B5C"},
        {"empty", "", "", "0000000000"},
        {"payload of digits", "g", "0000000009", "0000000001g0000000009"},
    };
    for (const TCase& C : KCases) {
        TqzvWSLoadBalancerBinary L;
        L.SetGuid(C.Guid);
        TMemoryStream LStream;
        SetStreamText(LStream, C.Payload);
        LStream.SetPosition(LStream.Size());  // written from the start whatever the position
        // Works in place: the stream goes in holding the payload and comes out holding prefix,
        // GUID and payload, rewound. Read below undoes this on the same stream, leaving the
        // payload alone.
        L.Write(LStream);
        EXPECT_EQ(StreamText(LStream), C.Wire) << C.Name;
        EXPECT_EQ(LStream.Position(), 0) << C.Name;
        TqzvWSLoadBalancerBinary LBack;
        // The broadcast case has no GUID, so Read has to overwrite this value with an empty one
        // instead of skipping the assignment.
        LBack.SetGuid("stale");
        LBack.Read(LStream);
        EXPECT_EQ(LBack.Guid(), C.Guid) << C.Name;
        EXPECT_EQ(StreamText(LStream), C.Payload) << C.Name;
        EXPECT_EQ(LStream.Position(), 0) << C.Name;
    }
}

// Unlike a text frame, whose length must be a number, a binary prefix that is not one counts as
// zero. Its ten characters are still removed, here "abcdefghij", and the rest is the payload.
TEST(LoadBalancerBinary, PrefixesThatAreNoNumberAnnounceNoGuid) {
    TqzvWSLoadBalancerBinary L;
    L.SetGuid("stale");
    TMemoryStream LStream;
    SetStreamText(LStream, "abcdefghijpayload");
    L.Read(LStream);
    EXPECT_EQ(L.Guid(), "");
    EXPECT_EQ(StreamText(LStream), "payload");
}

TEST(LoadBalancerBinary, MalformedPrefixesAreRefusedAndChangeNothing) {
    const char* KRefused[] = {
        "",
        "000000001",     // nine digits
        "-000000001x",   // negative
        "0000000005abc",  // five announced, three follow
    };
    // The third entry has its full ten characters, "-000000001", and is refused for its value, not
    // for being short. A negative length is thus treated differently from a prefix that is no
    // number at all.
    for (const char* LWire : KRefused) {
        TqzvWSLoadBalancerBinary L;
        L.SetGuid("kept");
        TMemoryStream LStream;
        SetStreamText(LStream, LWire);
        EXPECT_THROW(L.Read(LStream), EConvertError) << LWire;
        EXPECT_EQ(L.Guid(), "kept") << LWire;
        // Read must validate the prefix and the announced length before it shortens the stream, so
        // that the caller still holds the complete message after the exception.
        EXPECT_EQ(StreamText(LStream), LWire) << "nothing is taken off";
    }
}

//--- JSON notices ----------------------------------------------------------------------

TEST(LoadBalancerNotices, WrittenWithTheirKeysInOrderAsPythonReadsThem) {
    TqzvWSLoadBalancerClientConnection LConnection;
    LConnection.SetActive(true);
    LConnection.SetGuid("G1");
    LConnection.SetIP("::1");
    LConnection.SetChannel("canal-\xC3\xB1");
    LConnection.SetProtocol("chat");
    TqzvWSLoadBalancerServerBinding LBinding;
    LBinding.SetHost("srv.example");
    LBinding.SetPort(8443);
    LBinding.SetSSL(true);
    TqzvWSLoadBalancerServerData LData;
    LData.SetGuid("S1");
    EXPECT_EQ(LBinding.Write(), "{\"method\":\"qzv@lb@server@binding\",\"host\":\"srv.example\",\"port\":8443,\"ssl\":true}");
    EXPECT_EQ(LData.Write(), "{\"method\":\"qzv@lb@server@data\",\"guid\":\"S1\"}");
    const char* KScript = R"(
import json, sys
for line in sys.stdin:
    obj = json.loads(bytes.fromhex(line.strip()).decode('utf-8'))
    print('|'.join(k + '=' + json.dumps(v, ensure_ascii=False) for k, v in obj.items()))
)";
    // Python prints each value back as JSON, so its kind is checked too: a port written as a
    // string would appear in quotes. The channel passes whether Write escapes its "ñ" or leaves it
    // raw.
    const std::vector<std::string> LRead = RunPython(
        KScript, {TextToLowerHex(LConnection.Write()), TextToLowerHex(LBinding.Write()), TextToLowerHex(LData.Write())});
    ASSERT_EQ(LRead.size(), 3u);
    EXPECT_EQ(LRead[0],
              "method=\"qzv@lb@client@connection\"|active=true|guid=\"G1\"|ip=\"::1\"|channel=\"canal-\xC3\xB1\"|"
              "protocol=\"chat\"");
    EXPECT_EQ(LRead[1], "method=\"qzv@lb@server@binding\"|host=\"srv.example\"|port=8443|ssl=true");
    EXPECT_EQ(LRead[2], "method=\"qzv@lb@server@data\"|guid=\"S1\"");
}

TEST(LoadBalancerNotices, ReadInAnyKeyOrderWithMissingKeysAsDefaults) {
    const char* KScript = R"(
import json
for obj in [
    {'protocol': 'p', 'channel': 'c', 'ip': '10.0.0.1', 'guid': 'G', 'active': True, 'method': 'qzv@lb@client@connection'},
    {'guid': 'G2'},
    {'ssl': True, 'port': 443, 'host': 'h\u00f1', 'method': 'qzv@lb@server@binding'},
    {'host': 'only'},
    {'guid': 'S', 'method': 'something else'},
    {'port': None, 'host': None, 'ssl': None},
]:
    print(json.dumps(obj, ensure_ascii=False).encode().hex())
)";
    const std::vector<std::string> LTexts = RunPython(KScript);
    ASSERT_EQ(LTexts.size(), 6u);
    TqzvWSLoadBalancerClientConnection LConnection;
    LConnection.Read(HexToText(LTexts[0]));
    EXPECT_TRUE(LConnection.Active());
    EXPECT_EQ(LConnection.Guid(), "G");
    EXPECT_EQ(LConnection.IP(), "10.0.0.1");
    EXPECT_EQ(LConnection.Channel(), "c");
    EXPECT_EQ(LConnection.Protocol(), "p");
    // The same object is read again with nothing but a GUID, so the active flag and the address
    // from the first notice must fall back to their defaults.
    LConnection.Read(HexToText(LTexts[1]));
    EXPECT_FALSE(LConnection.Active());
    EXPECT_EQ(LConnection.Guid(), "G2");
    EXPECT_EQ(LConnection.IP(), "");

    TqzvWSLoadBalancerServerBinding LBinding;
    LBinding.Read(HexToText(LTexts[2]));
    EXPECT_EQ(LBinding.Host(), "h\xC3\xB1");
    EXPECT_EQ(LBinding.Port(), 443);
    EXPECT_TRUE(LBinding.SSL());
    LBinding.Read(HexToText(LTexts[3]));
    EXPECT_EQ(LBinding.Host(), "only");
    EXPECT_EQ(LBinding.Port(), 0);
    EXPECT_FALSE(LBinding.SSL());
    // A null counts as a missing key and not as a value of the wrong kind: nothing is thrown, and
    // the host "only" from the previous notice is cleared.
    LBinding.Read(HexToText(LTexts[5]));
    EXPECT_EQ(LBinding.Host(), "");
    EXPECT_EQ(LBinding.Port(), 0);

    TqzvWSLoadBalancerServerData LData;
    LData.Read(HexToText(LTexts[4]));
    EXPECT_EQ(LData.Guid(), "S") << "the method is not checked";
}

TEST(LoadBalancerNotices, MalformedJSONIsReadAsFarAsItParses) {
    TqzvWSLoadBalancerServerBinding LBinding;
    // Cut off inside "true": the host and port before the break are kept, while the unfinished
    // flag stays false.
    LBinding.Read("{\"method\":\"qzv@lb@server@binding\",\"host\":\"h\",\"port\":8080,\"ssl\":tru");
    EXPECT_EQ(LBinding.Host(), "h");
    EXPECT_EQ(LBinding.Port(), 8080);
    EXPECT_FALSE(LBinding.SSL());
    // Nothing can be parsed here, which is no error either; the notice ends up empty, and the
    // earlier host is gone.
    LBinding.Read("not JSON");
    EXPECT_EQ(LBinding.Host(), "");
    // A value of the wrong kind is an error, and changes nothing.
    LBinding.SetHost("kept");
    // The host is valid and comes before the bad port. Storing each value as it is met would leave
    // "x" behind, so no field may change until the whole notice has been converted.
    EXPECT_THROW(LBinding.Read("{\"host\":\"x\",\"port\":\"eighty\"}"), Exception);
    EXPECT_EQ(LBinding.Host(), "kept");
}

TEST(LoadBalancerNotices, AssignCopiesEveryField) {
    TqzvWSLoadBalancerClientConnection LFrom;
    LFrom.Read("{\"active\":true,\"guid\":\"g\",\"ip\":\"i\",\"channel\":\"c\",\"protocol\":\"p\"}");
    TqzvWSLoadBalancerClientConnection LTo;
    LTo.Assign(LFrom);
    // Comparing the written notices covers all the fields at once, including any that a later
    // change adds to Write but forgets in Assign, provided LFrom gives it a value other than the
    // default.
    EXPECT_EQ(LTo.Write(), LFrom.Write());
    TqzvWSLoadBalancerServerBinding LBinding;
    EXPECT_THROW(LBinding.Assign(LFrom), EConvertError) << "another class goes to the inherited assign";
    // Clear resets the fields but not the method, which Write supplies itself: LFrom was read from
    // a notice without one.
    LTo.Clear();
    EXPECT_EQ(LTo.Write(),
              "{\"method\":\"qzv@lb@client@connection\",\"active\":false,\"guid\":\"\",\"ip\":\"\",\"channel\":\"\","
              "\"protocol\":\"\"}");
}

}  // namespace
}  // namespace qzv
