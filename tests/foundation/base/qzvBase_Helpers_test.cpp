/*
 * Checks free-standing helper functions for objects, digests, times, texts, encodings, files and
 * URLs, mostly by tables of an input and its exact result run through one loop that names the
 * failing input. Expected values are fixed texts or come from the OpenSSL tool, so the helpers are
 * not measured against themselves. Failing input must raise a given exception type, in places with
 * a given message. Two settings reach beyond a single call, the TLS library's folder and the local
 * time zone; the tests that depend on the zone use a fixture that sets it and takes it back.
 */
#include "foundation/base/qzvBase_Helpers.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HexBytes.h"
#include "support/OpenSSLTool.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;
using test::TextBytes;

//--- Objects -------------------------------------------------------------------------

class TWatched : public TObject {
public:
    // Binds to the variable that is to hold this object and does not read it, so it can be passed
    // while the assignment is still to come. The destructor then looks at that variable and tells
    // whether it was already null.
    TWatched(TWatched*& AVariable, bool& ASawNull) : FVariable(AVariable), FSawNull(ASawNull) {}
    ~TWatched() override { FSawNull = FVariable == nullptr; }

private:
    TWatched*& FVariable;
    bool& FSawNull;
};

TEST(BaseHelpers, FreeObjectAndNilClearsTheVariableBeforeFreeing) {
    // A null variable is accepted and stays null.
    TWatched* LObject = nullptr;
    FreeObjectAndNil(LObject);
    EXPECT_EQ(LObject, nullptr);

    bool LSawNull = false;
    LObject = new TWatched(LObject, LSawNull);
    FreeObjectAndNil(LObject);
    EXPECT_EQ(LObject, nullptr);
    EXPECT_TRUE(LSawNull);
}

class TRaisesWhenFreed : public TObject {
public:
    // Raises before the destructor has run, so the object and its memory are still there
    // afterwards.
    void BeforeDestruction() override { throw Exception("teardown failed"); }
};

TEST(BaseHelpers, TryFreeObjectAndNilSwallowsTeardownErrors) {
    TObject* LObject = new TRaisesWhenFreed;
    // A second pointer to the object: LObject is null after the call, and the object still has to
    // be deleted by hand.
    TObject* LKept = LObject;
    EXPECT_NO_THROW(TryFreeObjectAndNil(LObject));
    EXPECT_EQ(LObject, nullptr);
    delete LKept;  // its teardown raised before the memory went
}

//--- Digests -------------------------------------------------------------------------

const char* const KSHA256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Fixed digests of "abc" let the fallback be checked while the library is kept from loading.
const char* const KSHA384Abc =
    "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7";
const char* const KSHA512Abc =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
    "2a9ac94fa54ca49f";

using BaseHelpersTlsTest = test::TlsLibraryUnloadedTest;

// The plain forms load the library themselves.
TEST_F(BaseHelpersTlsTest, DigestsLoadTheLibrary) {
    // 3000 bytes fill many blocks and leave a partial one: for SHA-256, 46 blocks of 64 make 2944,
    // and 56 bytes remain. The digest thus depends on carrying the state from block to block and
    // on the padding.
    const TIdBytes LData = test::PseudoRandomBytes(3000, 7);
    EXPECT_EQ(BytesToLowerHex(HashBytesSHA256(LData)), test::OpenSSLDigestHex("sha256", LData));
    // Asked right after the first digest, so it is that call which has to have loaded the library.
    EXPECT_TRUE(TlsLibraryLoaded());
    EXPECT_EQ(BytesToLowerHex(HashBytesSHA384(LData)), test::OpenSSLDigestHex("sha384", LData));
    EXPECT_EQ(BytesToLowerHex(HashBytesSHA512(LData)), test::OpenSSLDigestHex("sha512", LData));
    EXPECT_EQ(BytesToLowerHex(HashBytesSHA256Safe(TextBytes("abc"))), KSHA256Abc);
}

TEST_F(BaseHelpersTlsTest, SafeDigestsFallBackWhenTheLibraryCannotLoad) {
    // A folder that does not exist makes the loading fail. Under the same condition the plain form
    // must raise and the Safe form must still give the right digest.
    StoreTlsLibraryFolder("/nonexistent-tls-folder/");
    struct TCase {
        TIdBytes (*Plain)(const TIdBytes&);
        TIdBytes (*Safe)(const TIdBytes&);
        const char* Message;
        const char* Digest;
    };
    const TCase KCases[] = {
        {HashBytesSHA256, HashBytesSHA256Safe, "SHA256 hashing is not available!", KSHA256Abc},
        {HashBytesSHA384, HashBytesSHA384Safe, "SHA384 hashing is not available!", KSHA384Abc},
        {HashBytesSHA512, HashBytesSHA512Safe, "SHA512 hashing is not available!", KSHA512Abc},
    };
    for (const TCase& C : KCases) {
        try {
            C.Plain(TextBytes("abc"));
            // Only records the failure and raises nothing, so the handler below does not take it
            // for the expected exception and the Safe form is still tried.
            ADD_FAILURE() << "no exception for " << C.Message;
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), C.Message);
        }
        EXPECT_EQ(BytesToLowerHex(C.Safe(TextBytes("abc"))), C.Digest);
    }
    EXPECT_FALSE(TlsLibraryLoaded());
}

//--- Time ----------------------------------------------------------------------------

class BaseHelpersTimeTest : public ::testing::Test {
protected:
    // A fixed zone two hours ahead of UTC makes the results independent of the machine's own zone.
    void SetUp() override { TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(2 * 3600)); }
    void TearDown() override { TTimeZone::SetLocal(nullptr); }

    // A local time of the +02:00 zone for a UTC moment.
    static TDateTime Local(uint16_t AYear, uint16_t AMonth, uint16_t ADay, uint16_t AHour, uint16_t AMin,
                           uint16_t ASec, uint16_t AMSec) {
        // 09:30 UTC becomes 11:30 local time. The functions under test must take the two hours off
        // again, so the expected texts show the UTC moment written in the call.
        return IncHour(EncodeDateTime(AYear, AMonth, ADay, AHour, AMin, ASec, AMSec), 2);
    }
};

TEST_F(BaseHelpersTimeTest, UnixTimeTextCountsFromTheUnixEpochInUTC) {
    EXPECT_EQ(UnixTimeText(true, Local(1970, 1, 1, 0, 0, 1, 250)), "1250");
    EXPECT_EQ(UnixTimeText(false, Local(1970, 1, 1, 0, 0, 1, 250)), "1");
    // The milliseconds fill three digits: 2 s and 5 ms are "2005", not "25".
    EXPECT_EQ(UnixTimeText(true, Local(1970, 1, 1, 0, 0, 2, 5)), "2005");
    // The seconds form drops the fraction: 5.999 s still counts as second 5, while the line below
    // keeps the 999.
    EXPECT_EQ(UnixTimeText(false, Local(2023, 5, 14, 9, 30, 5, 999)), "1684056605");
    EXPECT_EQ(UnixTimeText(true, Local(2023, 5, 14, 9, 30, 5, 999)), "1684056605999");
    // A moment that rounds up to the next second is that second in both forms.
    const TDateTime LAlmostTwo = Local(1970, 1, 1, 0, 0, 1, 999) + 0.0006 / SecsPerDay;
    // 1.999 s plus 0.6 ms is 1.9996 s, which is 2.000 to the nearest millisecond. The seconds have
    // to be cut from that rounded value; cut from the raw one they would give "1".
    EXPECT_EQ(UnixTimeText(true, LAlmostTwo), "2000");
    EXPECT_EQ(UnixTimeText(false, LAlmostTwo), "2");
}

TEST_F(BaseHelpersTimeTest, ISO8601UTCTakesOffTheLocalOffset) {
    EXPECT_EQ(DateTimeToISO8601UTC(Local(2023, 5, 14, 9, 30, 5, 0)), "20230514T093005Z");
    // In local time this is already 1 January 2024, 01:59:59, so taking off the offset has to
    // carry back over day, month and year.
    EXPECT_EQ(DateTimeToISO8601UTC(Local(2023, 12, 31, 23, 59, 59, 0)), "20231231T235959Z");
    // A time of 0 stands for the present moment.
    const String LNow = DateTimeToISO8601UTC(0);
    ASSERT_EQ(LNow.size(), 16u);
    for (size_t I = 0; I < LNow.size(); ++I) {
        if (I == 8) EXPECT_EQ(LNow[I], 'T');
        else if (I == 15) EXPECT_EQ(LNow[I], 'Z');
        else EXPECT_TRUE(LNow[I] >= '0' && LNow[I] <= '9') << LNow;
    }
    // Within a minute of the clock, read both ways.
    const String LExpected = FormatDateTime("yyyymmdd'T'hhnn", NowUTC());
    // The first 13 characters are the date, the T, hours and minutes. If the minute turns between
    // the two readings of the clock, LExpected is one ahead, and the second comparison accepts
    // that.
    EXPECT_TRUE(LNow.compare(0, 13, LExpected) == 0 ||
                FormatDateTime("yyyymmdd'T'hhnn", IncMinute(NowUTC(), -1)) == LNow.substr(0, 13))
        << LNow << " against " << LExpected;
}

TEST(BaseHelpers, MultiplyToInt64TakesBothAsUnsigned) {
    EXPECT_EQ(MultiplyToInt64(30, 1000), 30000);
    // As an unsigned 32-bit number -1 is 4294967295, and twice that is 8589934590.
    EXPECT_EQ(MultiplyToInt64(-1, 2), int64_t(8589934590));
    // The product needs 33 bits, so the factors have to be widened before they are multiplied; in
    // 32 bits the result would be 0.
    EXPECT_EQ(MultiplyToInt64(65536, 65536), int64_t(1) << 32);
}

TEST(BaseHelpers, CurrentTicks64FollowsTheLibraryTicks) {
    const uint64_t LBefore = Ticks64();
    const uint64_t LTicks = CurrentTicks64();
    EXPECT_GE(LTicks, LBefore);
    // Unsigned subtraction: had the ticks gone backwards, the difference would wrap to a huge
    // number and fail here too.
    EXPECT_LE(LTicks - LBefore, 5000u);
}

//--- Text and encodings --------------------------------------------------------------

TEST(BaseHelpers, EncodeURLComponentEscapesUTF8Bytes) {
    // Letters, digits and the four marks -._~ stay as they are; other characters become one escape
    // for each UTF-8 byte, so the euro sign gives three. A space is %20, not a plus sign.
    const struct {
        const char* Text;
        const char* Encoded;
    } KCases[] = {
        {"a b/~", "a%20b%2F~"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"x=1&y=2?#", "x%3D1%26y%3D2%3F%23"},
        {"\xC3\xA9", "%C3%A9"},                      // é
        {"\xE2\x82\xAC", "%E2%82%AC"},               // €
        {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},        // a character outside the BMP: one code point
        {"\x01\x7F", "%01%7F"},
        {"", ""},
    };
    for (const auto& C : KCases) EXPECT_EQ(EncodeURLComponent(C.Text), C.Encoded) << C.Text;
}

TEST(BaseHelpers, ReplaceAllTextIsCaseSensitive) {
    EXPECT_EQ(ReplaceAllText("aXbxcX", "X", "--"), "a--bxc--");
    // An empty search text matches nothing, and the text comes back unchanged.
    EXPECT_EQ(ReplaceAllText("abc", "", "z"), "abc");
}

TEST(BaseHelpers, NewGuidHexIs32UpperCaseHexDigits) {
    const String A = NewGuidHex();
    ASSERT_EQ(A.size(), 32u);
    for (const char C : A) EXPECT_TRUE((C >= '0' && C <= '9') || (C >= 'A' && C <= 'F')) << A;
    EXPECT_NE(A, NewGuidHex());
}

TEST(BaseHelpers, Base64Texts) {
    // The flag chooses the bytes that are encoded: with true the two UTF-8 bytes C3 A9, with false
    // below the single byte E9 that code page 1252 has for the same letter.
    EXPECT_EQ(EncodeBase64Text("\xC3\xA9", true), "w6k=");
    ASSERT_EQ(SystemAnsiCodePage(), 1252u);
    EXPECT_EQ(EncodeBase64Text("\xC3\xA9", false), "6Q==");
    EXPECT_EQ(EncodeBase64Text("", true), "");
    const String LLong(100, 'x');
    EXPECT_EQ(EncodeBase64Text(LLong, true), test::OpenSSLBase64Encode(TextBytes(LLong)));
    EXPECT_EQ(DecodeBase64Text("aGVsbG8gd29ybGQ="), "hello world");
    EXPECT_THROW(DecodeBase64Text("a$b="), EIdException);
}

TEST(BaseHelpers, DecodeBase64ToFileStreamWritesFromThePosition) {
    TMemoryStream LStream;
    LStream.WriteBuffer("head:", 5);
    // The position stands at 5 after the write, so the decoded "hello" follows the head and does
    // not overwrite it.
    DecodeBase64ToFileStream("aGVsbG8=", &LStream);
    EXPECT_EQ(String(static_cast<const char*>(LStream.Memory()), static_cast<size_t>(LStream.Size())), "head:hello");
    EXPECT_THROW(DecodeBase64ToFileStream("*", &LStream), EIdException);
}

TEST(BaseHelpers, MD5HexOfHexTextHashesTheBytes) {
    // The digits are decoded first: 61 62 63 are the bytes of "abc", and the result is their
    // digest in upper case, not that of the six characters.
    EXPECT_EQ(MD5HexOfHexText("616263"), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(MD5HexOfHexText(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_THROW(MD5HexOfHexText("6g"), EConvertError);
}

TEST(BaseHelpers, UnescapeBackslashText) {
    const struct {
        const char* Text;
        const char* Result;
    } KCases[] = {
        {"plain", "plain"},
        {"a\\\\b\\\"c", "a\\b\"c"},
        {"\\r\\n\\t\\R\\N\\T", "\r\n\t\r\n\t"},
        {"\\u00e9\\u00F1", "\xC3\xA9\xC3\xB1"},
        {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character
        {"\\uD83Dx", "\xEF\xBF\xBDx"},           // a lone half becomes U+FFFD
        {"\\uDE00", "\xEF\xBF\xBD"},
        {"\\uD83D\\u0041", "\xEF\xBF\xBD" "A"},
        {"", ""},
    };
    for (const auto& C : KCases) EXPECT_EQ(UnescapeBackslashText(C.Text), C.Result) << C.Text;

    // Positions count from 1 and name the backslash that opens the bad escape, not the character
    // at fault: in ab\b it is 3. A backslash at the very end has a message of its own. R, N and T
    // are taken in upper case above, but U is not.
    const struct {
        const char* Text;
        const char* Message;
    } KErrors[] = {
        {"\\/", "Invalid code at position 1"},
        {"ab\\b", "Invalid code at position 3"},
        {"\\f", "Invalid code at position 1"},
        {"x\\U0041", "Invalid code at position 2"},
        {"\\u12", "Invalid code at position 1"},
        {"\\u12g4", "Invalid code at position 1"},
        {"abc\\", "Unexpected end of string"},
    };
    for (const auto& C : KErrors) {
        try {
            UnescapeBackslashText(C.Text);
            ADD_FAILURE() << "no exception for " << C.Text;
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), C.Message) << C.Text;
        }
    }
}

TEST(BaseHelpers, EscapeJSONTextEscapesEveryUnitOutsidePrintableASCII) {
    // A character beyond the BMP is written as two UTF-16 units: 1F600 less 10000 is F600, whose
    // upper bits give D83D and lower ten bits DE00. The escapes for the slash, \b and \f are not
    // known to UnescapeBackslashText, so the round trip below leaves them out.
    const struct {
        const char* Text;
        const char* Escaped;
    } KCases[] = {
        {"a/b\t", "a\\/b\\t"},
        {"\xC3\xB1", "\\u00F1"},
        {"\"\\", "\\\"\\\\"},
        {"\b\f\n\r", "\\b\\f\\n\\r"},
        {"\x01\x1F\x7F~", "\\u0001\\u001F\\u007F~"},
        {"\xF0\x9F\x98\x80", "\\uD83D\\uDE00"},
        {"\xE2\x82\xAC", "\\u20AC"},
        {"\xFF", "\\uFFFD"},  // not UTF-8
        {"", ""},
    };
    for (const auto& C : KCases) EXPECT_EQ(EscapeJSONText(C.Text), C.Escaped) << C.Text;
    // Reading back what it wrote, for the subset both know.
    EXPECT_EQ(UnescapeBackslashText(EscapeJSONText("x\"y\\z\r\n\t\xC3\xA9\xF0\x9F\x98\x80")),
              "x\"y\\z\r\n\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(BaseHelpers, UTF8AndDefaultConversions) {
    EXPECT_EQ(UTF8BytesToText({0x61, 0xC3, 0xA9}), "a\xC3\xA9");
    EXPECT_EQ(UTF8BytesToText({0x61, 0xFF}), "a\xEF\xBF\xBD");
    EXPECT_EQ(GetUTF8Bytes("\xC3\xA9"), (TIdBytes{0xC3, 0xA9}));
    // The default encoding is ASCII: nothing beyond 127 survives.
    EXPECT_EQ(BytesToTextDefault({0x41, 0x42}), "AB");
    EXPECT_NE(BytesToTextDefault({0xC3, 0xA9}), "\xC3\xA9");
}

TEST(BaseHelpers, MoveBytesAllowsOverlap) {
    char LBuffer[] = "abcdef";
    // Source and target share two characters. A plain copy from front to back would read what it
    // had just written and give "ababab".
    MoveBytes(LBuffer, LBuffer + 2, 4);
    EXPECT_STREQ(LBuffer, "ababcd");
    // Counts of zero and below move nothing.
    MoveBytes(LBuffer, LBuffer + 1, 0);
    MoveBytes(LBuffer, LBuffer + 1, -3);
    EXPECT_STREQ(LBuffer, "ababcd");
}

TEST(BaseHelpers, HexTexts) {
    // The last digit has no partner and is dropped without an error.
    EXPECT_EQ(HexTextToBytes("0aFf1"), (TIdBytes{0x0A, 0xFF}));
    EXPECT_EQ(HexTextToBytes(""), TIdBytes());
    EXPECT_THROW(HexTextToBytes("0g"), EConvertError);
    EXPECT_THROW(HexTextToBytes("-1"), EConvertError);
    // Each pair is one character code, so E9 becomes the two UTF-8 bytes of that letter and 00
    // stays in the text. The zero is added separately because a literal passed as a C string would
    // end at it.
    EXPECT_EQ(HexTextToChars("41e900"), String("A\xC3\xA9") + '\0');
    EXPECT_THROW(HexTextToChars("4x"), EConvertError);
}

TEST(BaseHelpers, ContainsTextCIIgnoresCaseBeyondASCII) {
    EXPECT_TRUE(ContainsTextCI("Hola, \xC3\x91" "and\xC3\xBA", "\xC3\xB1" "AND"));
    EXPECT_TRUE(ContainsTextCI("Stop please", "STOP"));
    EXPECT_FALSE(ContainsTextCI("exit", "exits"));
    // An empty search text counts as not contained, unlike with std::string's find, which finds it
    // at 0.
    EXPECT_FALSE(ContainsTextCI("anything", ""));
}

TEST(BaseHelpers, ToAnsiTextReplacesWhatTheCodePageLacks) {
    ASSERT_EQ(SystemAnsiCodePage(), 1252u);
    EXPECT_EQ(ToAnsiText("\xC3\xA9\xE2\x82\xAC"), "\xC3\xA9\xE2\x82\xAC");
    // The code page has the accented letter and the euro sign of the line above, but not this
    // Chinese character, which becomes a question mark.
    EXPECT_EQ(ToAnsiText("a\xE4\xB8\xAD" "b"), "a?b");
}

//--- Files and URLs ------------------------------------------------------------------

TEST(BaseHelpers, ApplicationFolderHoldsTheProgram) {
    const String LFolder = ApplicationFolder();
    ASSERT_FALSE(LFolder.empty());
    EXPECT_EQ(LFolder.back(), '/');
    EXPECT_EQ(LFolder + ExtractFileName(ProgramFileName()), ProgramFileName());
}

TEST(BaseHelpers, SetTlsLibraryFolderStoresTheFolder) {
    SetTlsLibraryFolder("/opt/tls");
    EXPECT_EQ(TlsLibraryFolder(), "/opt/tls/");
    // An empty folder stays empty. A separator added here would turn it into the root folder.
    SetTlsLibraryFolder("");
    EXPECT_EQ(TlsLibraryFolder(), "");
}

TEST(BaseHelpers, SplitURL) {
    const struct {
        const char *URL, *Protocol, *Host, *Port, *Path, *Query;
    } KCases[] = {
        {"https://h:8443/a/b.json?x=1", "https", "h", "8443", "/a/b.json", "x=1"},
        {"http://example.org", "http", "example.org", "", "/", ""},
        {"wss://[::1]:9000/ws/?a=b&c", "wss", "::1", "9000", "/ws/", "a=b&c"},
    };
    for (const auto& C : KCases) {
        // Filled beforehand, so an output that the call leaves untouched shows up as "old".
        // Missing parts have to be written too: no port and no query give empty texts, no path
        // gives "/". The brackets around an IPv6 address are removed.
        String LProtocol = "old", LHost = "old", LPort = "old", LPath = "old", LQuery = "old";
        SplitURL(C.URL, LProtocol, LHost, LPort, LPath, LQuery);
        EXPECT_EQ(LProtocol, C.Protocol) << C.URL;
        EXPECT_EQ(LHost, C.Host) << C.URL;
        EXPECT_EQ(LPort, C.Port) << C.URL;
        EXPECT_EQ(LPath, C.Path) << C.URL;
        EXPECT_EQ(LQuery, C.Query) << C.URL;
    }
}

}  // namespace
}  // namespace qzv
