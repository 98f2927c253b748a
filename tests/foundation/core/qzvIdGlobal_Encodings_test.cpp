// The text encodings: round trips, replacement of what an encoding cannot
// hold, the per-UTF-16-unit rules, argument errors and the shared instances.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Encodings.h"

namespace qzv {
namespace {

// Copies the bytes of a literal unchanged. A view made from a C string ends at the first zero
// byte, so inputs that contain zeros are written as byte lists instead.
TIdBytes B(std::string_view AText) { return TIdBytes(AText.begin(), AText.end()); }

// "é", "日", "😀" in UTF-8.
constexpr const char* KE = "\xC3\xA9";
constexpr const char* KSun = "\xE6\x97\xA5";
// The only sample outside the basic plane: four bytes in UTF-8 but the two UTF-16 units D83D DE00,
// so it counts as two wherever units are counted.
constexpr const char* KSmile = "\xF0\x9F\x98\x80";

// One row per encoding. Back differs from Text where the encoding cannot hold every character, so
// a lossy encoding is checked for what it loses as well as for what it keeps.
struct TRoundTripCase {
    const char* Name;
    // A plain function pointer, which takes both the getters of shared instances and the two
    // makers below.
    IIdTextEncodingPtr (*Make)();
    String Text;
    TIdBytes Bytes;  // what Text encodes to
    String Back;     // what those bytes decode to
};

IIdTextEncodingPtr Make1252() { return std::make_shared<TIdMBCSEncoding>(1252); }
IIdTextEncodingPtr Make932() { return std::make_shared<TIdMBCSEncoding>(932); }

TEST(IdTextEncoding, EncodesAndDecodesEachKind) {
    const String LMixed = String("a") + KE + KSun + KSmile;
    // LMixed is five UTF-16 units: one for "a", one each for the next two characters and two for
    // the emoji. ASCII therefore gives "a" and four "?", while 8-bit keeps E9 and gives three.
    // UTF-7 puts the last four units, 64 bits, into a single run of 11 base64 characters between
    // "+" and "-".
    const TRoundTripCase KCases[] = {
        {"UTF-8", IdTextEncodingUTF8, LMixed, B(LMixed), LMixed},
        {"UTF-16LE", IdTextEncodingUTF16LE, LMixed,
         {'a', 0, 0xE9, 0, 0xE5, 0x65, 0x3D, 0xD8, 0x00, 0xDE}, LMixed},
        {"UTF-16BE", IdTextEncodingUTF16BE, LMixed,
         {0, 'a', 0, 0xE9, 0x65, 0xE5, 0xD8, 0x3D, 0xDE, 0x00}, LMixed},
        {"UTF-7", IdTextEncodingUTF7, LMixed, B("a+AOll5dg93gA-"), LMixed},
        // One "?" per UTF-16 unit: the emoji is two.
        {"ASCII", IdTextEncodingASCII, LMixed, B("a????"), "a????"},
        {"8-bit", IdTextEncoding8Bit, LMixed, {'a', 0xE9, '?', '?', '?'}, String("a") + KE + "???"},
        {"1252", Make1252, String("a") + KE + "\xE2\x82\xAC" + KSun, {'a', 0xE9, 0x80, '?'},
         String("a") + KE + "\xE2\x82\xAC?"},
        {"932", Make932, String("a") + KSun, {'a', 0x93, 0xFA}, String("a") + KSun},
    };
    for (const TRoundTripCase& C : KCases) {
        IIdTextEncodingPtr E = C.Make();
        EXPECT_EQ(E->GetBytes(C.Text), C.Bytes) << C.Name;
        // The count must equal the length really written, since a caller may use it to size an
        // array before encoding.
        EXPECT_EQ(E->GetByteCount(C.Text), static_cast<int32_t>(C.Bytes.size())) << C.Name;
        EXPECT_EQ(E->GetString(C.Bytes), C.Back) << C.Name;
        EXPECT_EQ(TextToIdBytes(C.Text, E), C.Bytes) << C.Name;
        EXPECT_EQ(IdBytesToText(C.Bytes, E), C.Back) << C.Name;
        // The wide-character forms agree with the text forms.
        UTF16String LUnits = Utf8ToUtf16(C.Text);
        // Text is UTF-8 while TIdWideChars holds UTF-16 units, so the text has to be converted
        // before the wide-character overload can be compared.
        TIdWideChars LChars(LUnits.begin(), LUnits.end());
        EXPECT_EQ(E->GetBytes(LChars), C.Bytes) << C.Name;
        // The count is in UTF-16 units of the decoded text, not in bytes or characters, and is
        // therefore taken from Back and not from Text.
        EXPECT_EQ(E->GetCharCount(C.Bytes), static_cast<int32_t>(Utf8ToUtf16(C.Back).size())) << C.Name;
    }
}

TEST(IdTextEncoding, InvalidInputIsReplaced) {
    // ASCII and 8-bit, byte by byte.
    EXPECT_EQ(IdTextEncodingASCII()->GetBytes(String(KE)), TIdBytes({0x3F}));
    // The two directions replace differently: encoding to ASCII writes "?" (3F), while decoding a
    // byte above 127 gives U+FFFD. The 8-bit encoding has no invalid bytes and maps E9 to U+00E9.
    EXPECT_EQ(IdTextEncodingASCII()->GetString(TIdBytes({0xE9})), "\xEF\xBF\xBD");
    EXPECT_EQ(IdTextEncoding8Bit()->GetString(TIdBytes({0xE9})), KE);
    // UTF-8: one U+FFFD per invalid sequence, valid text around it kept.
    EXPECT_EQ(IdTextEncodingUTF8()->GetString(B("a\xE2\x82" "b\xFF")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    // The three units are "a", one U+FFFD for the cut sequence E2 82, and "b". The literal is
    // split because "b" is a hex digit and would otherwise be read as part of the \x82 escape.
    EXPECT_EQ(IdTextEncodingUTF8()->GetCharCount(B("a\xE2\x82" "b")), 3);
    // A text that is not valid UTF-8 encodes its bad bytes as U+FFFD.
    EXPECT_EQ(IdTextEncodingUTF8()->GetBytes(String("a\x80")), B("a\xEF\xBF\xBD"));
    // An odd last byte of UTF-16 is ignored.
    EXPECT_EQ(IdTextEncodingUTF16LE()->GetCharCount(TIdBytes({'a', 0, 'b'})), 1);
    EXPECT_EQ(IdTextEncodingUTF16LE()->GetString(TIdBytes({'a', 0, 'b'})), "a");
}

TEST(IdTextEncoding, SurrogatesPassThroughAsUnits) {
    // DC00 is the second half of a surrogate pair with no first half before it, so the array is
    // not valid UTF-16.
    const TIdWideChars LLone = {u'a', 0xDC00, u'b'};
    for (IIdTextEncodingPtr E : {IdTextEncodingUTF16LE(), IdTextEncodingUTF16BE()}) {
        TIdBytes LBytes = E->GetBytes(LLone);
        // Three units at two bytes each: the UTF-16 encodings copy units without checking pairs,
        // which lets the array come back unchanged below.
        EXPECT_EQ(LBytes.size(), 6u);
        EXPECT_EQ(E->GetChars(LBytes), LLone);
        // A String cannot hold a lone surrogate: it reads as U+FFFD.
        EXPECT_EQ(E->GetString(LBytes), "a\xEF\xBF\xBD" "b");
    }
    // UTF-8 writes a lone surrogate as U+FFFD.
    EXPECT_EQ(IdTextEncodingUTF8()->GetBytes(LLone), B("a\xEF\xBF\xBD" "b"));
    // A pair is one character in UTF-8 but two units.
    EXPECT_EQ(IdTextEncodingUTF8()->GetCharCount(B(KSmile)), 2);
    // Decoding to units splits the one four-byte character into its surrogate pair, in agreement
    // with the count of 2.
    EXPECT_EQ(IdTextEncodingUTF8()->GetChars(B(KSmile)), TIdWideChars({0xD83D, 0xDE00}));
}

// Runs of ASCII before, between and after other bytes decode the same as
// through UTF-16, wherever the other bytes lie: the encodings that take an
// all-ASCII run as it is, and those that must not (UTF-7 gives "+" a
// meaning; UTF-16 pairs the bytes).
TEST(IdTextEncoding, AsciiRunsDecodeAsThroughUtf16) {
    const std::pair<const char*, IIdTextEncodingPtr> KEncodings[] = {
        {"ASCII", IdTextEncodingASCII()}, {"UTF-8", IdTextEncodingUTF8()},       {"8-bit", IdTextEncoding8Bit()},
        {"UTF-7", IdTextEncodingUTF7()},  {"UTF-16LE", IdTextEncodingUTF16LE()}, {"1252", Make1252()}};
    std::vector<TIdBytes> LInputs = {B("plain ASCII, long enough for the 64-byte steps of the scan: 0123456789"),
                                     B("a+AOk-b"), B("+-"), B(String(KE) + KSun), B("\xE9t\xE9"), B("\xFF\x80")};
    // The positions put the first non-ASCII byte at the start, at the end, and on both sides of
    // the 8-byte and 64-byte marks, where a scan that takes several bytes at a time could go
    // wrong.
    for (size_t LAt : {0, 7, 8, 16, 40, 63, 64, 65, 99}) {
        TIdBytes L = B(String(100, 'x'));
        // E9 followed by "x" is an incomplete sequence in UTF-8 but a whole character in the 8-bit
        // encodings, so the same input takes different paths.
        L[LAt] = 0xE9;
        LInputs.push_back(L);
        // With LAt at 99 the insert position is the end of the array, which insert allows, so the
        // two bytes are then simply appended.
        L.insert(L.begin() + static_cast<std::ptrdiff_t>(LAt) + 1, {0xC3, 0xA9});  // then "é" in UTF-8
        LInputs.push_back(L);
    }
    for (const auto& [LName, E] : KEncodings) {
        for (const TIdBytes& L : LInputs) {
            TIdWideChars LUnits = E->GetChars(L);
            // GetChars followed by a plain conversion serves as the reference, so a shortcut
            // inside GetString must not change the result for any input.
            EXPECT_EQ(E->GetString(L), Utf16ToUtf8(LUnits.data(), LUnits.size()))
                << LName << ": " << String(L.begin(), L.end());
        }
    }
    // The loop only shows that two paths agree; this fixed value shows that the UTF-7 result is
    // also the right one.
    EXPECT_EQ(IdTextEncodingUTF7()->GetString(B("a+AOk-b")), String("a") + KE + "b");
}

// Raw text maps each byte to the character with the same number, so no byte value is lost and the
// 8-bit encoding turns the text back into the same bytes.
TEST(IdTextEncoding, RawTextRoundTripsEveryByte) {
    TIdBytes LAll(256);
    for (int I = 0; I < 256; ++I) LAll[static_cast<size_t>(I)] = static_cast<uint8_t>(I);
    String LRaw = IdBytesToRawText(LAll);
    EXPECT_EQ(Utf16Length(LRaw), 256u);
    // The 128 ASCII bytes take one byte each and the other 128 take two, 384 in all, although the
    // text has only 256 units.
    EXPECT_EQ(LRaw.size(), 128u + 2 * 128u);  // bytes from 128 up take two in UTF-8
    EXPECT_EQ(TextToIdBytes(LRaw, IdTextEncoding8Bit()), LAll);
    EXPECT_EQ(IdBytesToRawText(LAll, 0xE9, 1), KE);
}

TEST(IdTextEncoding, PreamblesAndMaxima) {
    struct TCase {
        const char* Name;
        IIdTextEncodingPtr E;
        TIdBytes Preamble;
        bool SingleByte;
        // The maxima for 10 characters, 10 bytes and 11 bytes. An even and an odd byte count show
        // the rounding: for UTF-16 the 10 bytes give 10 / 2 + 1 = 6, while 11 bytes round up to 6
        // pairs and give 7.
        int32_t MaxBytes10, MaxChars10, MaxChars11;
    };
    // The byte maxima of the code page rows fit (count + 1) times the longest character: 11 * 1
    // for 1252, 11 * 2 for 932, 11 * 4 for 65001. The shared UTF-8 encoding expects 11 * 3 = 33
    // instead of 44, so the two UTF-8 encodings differ in their maxima even though they share a
    // preamble.
    const TCase KCases[] = {
        {"UTF-8", IdTextEncodingUTF8(), {0xEF, 0xBB, 0xBF}, false, 33, 11, 12},
        {"UTF-7", IdTextEncodingUTF7(), {}, false, 32, 10, 11},
        {"UTF-16LE", IdTextEncodingUTF16LE(), {0xFF, 0xFE}, false, 22, 6, 7},
        {"UTF-16BE", IdTextEncodingUTF16BE(), {0xFE, 0xFF}, false, 22, 6, 7},
        {"ASCII", IdTextEncodingASCII(), {}, true, 10, 10, 11},
        {"8-bit", IdTextEncoding8Bit(), {}, true, 10, 10, 11},
        {"1252", Make1252(), {}, true, 11, 10, 11},
        {"932", Make932(), {}, false, 22, 10, 11},
        {"MBCS 65001", std::make_shared<TIdMBCSEncoding>(65001), {0xEF, 0xBB, 0xBF}, false, 44, 10, 11},
        {"MBCS 1200", std::make_shared<TIdMBCSEncoding>(1200), {0xFF, 0xFE}, false, 22, 10, 11},
        {"MBCS 1201", std::make_shared<TIdMBCSEncoding>(1201), {0xFE, 0xFF}, false, 22, 10, 11},
        {"MBCS 12000", std::make_shared<TIdMBCSEncoding>(12000), {0xFF, 0xFE, 0, 0}, false, 44, 10, 11},
        {"MBCS 12001", std::make_shared<TIdMBCSEncoding>(12001), {0, 0, 0xFE, 0xFF}, false, 44, 10, 11},
    };
    for (const TCase& C : KCases) {
        EXPECT_EQ(C.E->GetPreamble(), C.Preamble) << C.Name;
        EXPECT_EQ(C.E->GetIsSingleByte(), C.SingleByte) << C.Name;
        EXPECT_EQ(C.E->GetMaxByteCount(10), C.MaxBytes10) << C.Name;
        EXPECT_EQ(C.E->GetMaxCharCount(10), C.MaxChars10) << C.Name;
        EXPECT_EQ(C.E->GetMaxCharCount(11), C.MaxChars11) << C.Name;
    }
}

TEST(IdTextEncoding, CodePageConstruction) {
    EXPECT_EQ(TIdMBCSEncoding().CodePage(), 1252u);
    // The ANSI code page is a setting of the whole process, and code page 0 stands for whatever it
    // is at the time. The result is kept in a variable so that 1252 is back before anything is
    // checked and later tests do not see 1251.
    SetSystemAnsiCodePage(1251);
    uint32_t LActual = TIdMBCSEncoding(0).CodePage();
    SetSystemAnsiCodePage(1252);
    EXPECT_EQ(LActual, 1251u);
    try {
        TIdMBCSEncoding LBad(1);
        FAIL() << "code page 1 accepted";
    } catch (const EIdException& E) {
        EXPECT_STREQ(E.what(), "Invalid codepage (1)");
    }
    // A code page that is not supported raises an exception here too; the caller gets no empty
    // pointer to test for.
    EXPECT_THROW(IdTextEncodingOfCodePage(720), EIdException);
}

// Strict flags make invalid input fail: nothing is converted.
TEST(IdTextEncoding, ConversionFlags) {
    // The first flag governs encoding and the second decoding. With the strict one set, a single
    // bad byte makes the whole call give 0 units or an empty text, without an exception, so the
    // valid "a" before it is lost as well.
    TIdMBCSEncoding LStrict(65001, WC_ERR_INVALID_CHARS, MB_ERR_INVALID_CHARS);
    EXPECT_EQ(LStrict.GetCharCount(B("a\xFF")), 0);
    EXPECT_EQ(LStrict.GetString(B("a\xFF")), "");
    // Valid input decodes as usual, so the empty results above come from the bad byte and not from
    // the flags alone.
    EXPECT_EQ(LStrict.GetString(B("ab")), "ab");
}

struct TArgCase {
    const char* Name;
    std::function<void()> Call;
    const char* Message;
};

// Argument errors are raised as plain Exception with a fixed text, not as the library's
// EIdException, so a handler for EIdException does not catch them.
TEST(IdTextEncoding, ArgumentErrors) {
    IIdTextEncodingPtr E = IdTextEncodingASCII();
    const TIdWideChars LChars = {u'a', u'b', u'c'};
    const TIdBytes LBytes = {'a', 'b', 'c'};
    const String LText = "abc";
    // Two elements only, so that the rows with three source characters or bytes run out of room.
    TIdBytes LDest(2);
    TIdBytes LEmpty;
    TIdWideChars LCharDest(2);
    // Text positions start at 1 and array positions at 0, so index 0 is refused for text, while
    // for arrays -1 and the length are. An array index equal to the length is refused even with a
    // count of 0. The lambdas capture by reference, so they must run while the arrays above are
    // alive.
    const TArgCase KCases[] = {
        {"text index 0", [&] { E->GetByteCount(LText, 0, 1); }, "Character index out of bounds (0)"},
        {"text count past end", [&] { E->GetBytes(LText, 2, 3); }, "Invalid count (3)"},
        {"text count negative", [&] { E->GetBytes(LText, 1, -1); }, "Invalid count (-1)"},
        {"chars index -1", [&] { E->GetByteCount(LChars, -1, 1); }, "Character index out of bounds (-1)"},
        {"chars index = length", [&] { E->GetBytes(LChars, 3, 0); }, "Character index out of bounds (3)"},
        {"chars count past end", [&] { E->GetBytes(LChars, 1, 3); }, "Invalid count (3)"},
        {"bytes index past end", [&] { E->GetString(LBytes, 3, 0); }, "Invalid destination index (3)"},
        {"bytes count past end", [&] { E->GetCharCount(LBytes, 1, 3); }, "Invalid destination array"},
        {"bytes of empty array", [&] { E->GetChars(LEmpty, 0, 0); }, "Invalid destination index (0)"},
        {"encode: missing source", [&] { E->GetBytes(static_cast<const char16_t*>(nullptr), 1, LDest, 0); },
         "Invalid source array"},
        {"encode: missing destination", [&] { E->GetBytes(LChars.data(), 1, LEmpty, 0); },
         "Invalid destination array"},
        {"encode: negative count", [&] { E->GetBytes(LChars.data(), -2, LDest, 0); }, "Invalid count (-2)"},
        {"encode: index past end", [&] { E->GetBytes(LChars.data(), 1, LDest, 2); }, "Invalid destination index (2)"},
        {"encode: too little room", [&] { E->GetBytes(LChars, 0, 3, LDest, 0); }, "Invalid destination array"},
        {"encode text: too little room", [&] { E->GetBytes(LText, 1, 2, LDest, 1); }, "Invalid destination array"},
        {"decode: missing source", [&] { E->GetChars(static_cast<const uint8_t*>(nullptr), 1, LCharDest, 0); },
         "Invalid source array"},
        {"decode: negative count", [&] { E->GetChars(LBytes.data(), -1, LCharDest, 0); }, "Invalid count (-1)"},
        {"decode: index past end", [&] { E->GetChars(LBytes.data(), 1, LCharDest, 3); },
         "Invalid destination index (3)"},
        {"decode: too little room", [&] { E->GetChars(LBytes, 0, 3, LCharDest, 0); }, "Invalid destination array"},
    };
    for (const TArgCase& C : KCases) {
        try {
            C.Call();
            ADD_FAILURE() << C.Name << ": nothing raised";
        } catch (const EIdException&) {
            // This handler must stand before the one for Exception: handlers are tried in order,
            // and the base class would accept the library's class too and hide the difference.
            ADD_FAILURE() << C.Name << ": raised the library's class";
        } catch (const Exception& X) {
            EXPECT_STREQ(X.what(), C.Message) << C.Name;
        }
    }
}

TEST(IdTextEncoding, WritesIntoCallersArrays) {
    IIdTextEncodingPtr E = IdTextEncodingUTF8();
    TIdBytes LDest(6, 0);
    // Text index 2 with count 2 covers the two bytes of "é" and skips the "x". Written from index
    // 4 they end at 4 + 2 = 6, the length of LDest.
    EXPECT_EQ(E->GetBytes(String("x") + KE, 2, 2, LDest, 4), 2);  // just room for "é"
    EXPECT_EQ(LDest, TIdBytes({0, 0, 0, 0, 0xC3, 0xA9}));
    // A count of 0 is valid, returns 0 and needs no room.
    EXPECT_EQ(E->GetBytes(TIdWideChars{u'a'}, 0, 0, LDest, 0), 0);
    TIdWideChars LChars(3, u'-');
    // The index may equal the length when nothing is to be written.
    EXPECT_EQ(E->GetChars(static_cast<const uint8_t*>(nullptr), 0, LChars, 3), 0);
    // Index 1 plus two characters fills the array exactly; the "-" at index 0 must stay.
    EXPECT_EQ(E->GetChars(B("ab"), 0, 2, LChars, 1), 2);
    EXPECT_EQ(LChars, TIdWideChars({u'-', u'a', u'b'}));
    EXPECT_EQ(E->GetBytes(String()), TIdBytes());
    EXPECT_EQ(E->GetString(TIdBytes()), "");
    // Text ranges count bytes of the UTF-8 text; a cut character reads as U+FFFD.
    EXPECT_EQ(E->GetBytes(String("a") + KE, 2, 1), B("\xEF\xBF\xBD"));
}

// Pointers are compared, not contents, because the point is that callers get the same object each
// time.
TEST(IdTextEncoding, SharedInstances) {
    EXPECT_EQ(IdTextEncodingOfType(encDefault).get(), IdTextEncodingOfType(encASCII).get());
    EXPECT_EQ(IdTextEncodingOfType(encUTF8).get(), IdTextEncodingUTF8().get());
    // A value outside the enumeration is not an error; it falls back to the encoding of the
    // operating system.
    EXPECT_EQ(IdTextEncodingOfType(static_cast<TIdTextEncodingType>(99)).get(), IdTextEncodingOSDefault().get());
    EXPECT_EQ(IdTextEncodingOfCodePage(65001).get(), IdTextEncodingUTF8().get());
    EXPECT_EQ(IdTextEncodingOfCodePage(65000).get(), IdTextEncodingUTF7().get());
    EXPECT_EQ(IdTextEncodingOfCodePage(1200).get(), IdTextEncodingUTF16LE().get());
    EXPECT_EQ(IdTextEncodingOfCodePage(1201).get(), IdTextEncodingUTF16BE().get());
    EXPECT_EQ(IdTextEncodingOfCodePage(20127).get(), IdTextEncodingASCII().get());
    // Code page 1252 has no shared instance, so each call makes a new one. Both are held at the
    // same time, since a freed first object could give its address to the second.
    IIdTextEncodingPtr A = IdTextEncodingOfCodePage(1252);
    IIdTextEncodingPtr C = IdTextEncodingOfCodePage(1252);
    EXPECT_NE(A.get(), C.get());

    // encDefault as the default would refer to itself; it resolves to ASCII instead.
    SetIdDefaultTextEncodingType(encDefault);
    EXPECT_EQ(IdTextEncodingOfType(encDefault).get(), IdTextEncodingASCII().get());
    SetIdDefaultTextEncodingType(encUTF8);
    EXPECT_EQ(IdTextEncodingOfType(encDefault).get(), IdTextEncodingUTF8().get());
    // The default type is shared by the whole process. It goes back to ASCII because the check of
    // EncodingOrDefault below and other tests count on that value.
    SetIdDefaultTextEncodingType(encASCII);

    IIdTextEncodingPtr LEnc;
    EnsureTextEncoding(LEnc, encUTF8);
    EXPECT_EQ(LEnc.get(), IdTextEncodingUTF8().get());
    // Only an empty pointer is filled, so this second call leaves the UTF-8 encoding in place.
    EnsureTextEncoding(LEnc, encASCII);
    EXPECT_EQ(LEnc.get(), IdTextEncodingUTF8().get());
    EXPECT_EQ(EncodingOrDefault(nullptr, nullptr).get(), IdTextEncodingASCII().get());
    EXPECT_EQ(EncodingOrDefault(nullptr, A).get(), A.get());
    // The first argument wins over the second, and the process default is used only when both are
    // empty.
    EXPECT_EQ(EncodingOrDefault(C, A).get(), C.get());
}

TEST(IdTextEncoding, ThreadsAgreeOnTheSharedInstance) {
    // UTF-16 big-endian is not asked for elsewhere before this runs alone;
    // either way every thread must see one instance.
    constexpr int KThreads = 8;
    // Each thread writes its own element and the elements are read after the joins, so no lock is
    // needed. Only addresses are kept; they are compared and never dereferenced.
    std::vector<IIdTextEncoding*> LSeen(KThreads);
    std::atomic<bool> LGo{false};
    std::vector<std::thread> LThreads;
    for (int I = 0; I < KThreads; ++I) {
        LThreads.emplace_back([&, I] {
            while (!LGo.load()) std::this_thread::yield();
            LSeen[static_cast<size_t>(I)] = IdTextEncodingUTF16BE().get();
        });
    }
    LGo = true;
    for (std::thread& T : LThreads) T.join();
    for (IIdTextEncoding* P : LSeen) EXPECT_EQ(P, IdTextEncodingUTF16BE().get());
}

TEST(IdTextEncoding, PublishingKeepsTheFirstInstance) {
    TIdIntfSlot<int> LSlot;
    auto LFirst = std::make_shared<int>(1);
    auto LSecond = std::make_shared<int>(2);
    // The arguments are the slot, the new value and the value expected in the slot; the result is
    // what the slot held before. An empty result therefore means that the new value went in.
    EXPECT_EQ(AtomicCompareExchangeIntf(LSlot, LFirst, std::shared_ptr<int>()), nullptr);
    // The slot is no longer empty as expected, so it stays unchanged and the call returns the
    // instance already there, which the caller should use.
    EXPECT_EQ(AtomicCompareExchangeIntf(LSlot, LSecond, std::shared_ptr<int>()), LFirst);
    EXPECT_EQ(LSlot.Load(), LFirst);
    EXPECT_EQ(LSecond.use_count(), 1);  // the loser holds no extra reference
}

TEST(IdTextEncoding, ThreadsPublishingAtOnceAgreeOnOneInstance) {
    // A fresh slot, so the threads really meet on an empty one.
    constexpr int KThreads = 8;
    TIdIntfSlot<int> LSlot;
    std::vector<std::shared_ptr<int>> LSeen(KThreads);
    // Counts the threads whose exchange found the slot empty; more than one would mean that a
    // published instance had been replaced.
    std::atomic<int> LWinners{0};
    std::atomic<bool> LGo{false};
    std::vector<std::thread> LThreads;
    for (int I = 0; I < KThreads; ++I) {
        LThreads.emplace_back([&, I] {
            while (!LGo.load()) std::this_thread::yield();
            // A thread that starts late may find the instance already published and then makes
            // none of its own. The others each make one, and all but one of them drop it for the
            // instance that the exchange returns.
            std::shared_ptr<int> LHeld = LSlot.Load();
            if (!LHeld) {
                auto LMine = std::make_shared<int>(I);
                LHeld = AtomicCompareExchangeIntf(LSlot, LMine, std::shared_ptr<int>());
                if (!LHeld) {
                    ++LWinners;
                    // An empty result means this thread's own instance was published, so that is
                    // the one to keep.
                    LHeld = LMine;
                }
            }
            LSeen[static_cast<size_t>(I)] = LHeld;
        });
    }
    LGo = true;
    for (std::thread& T : LThreads) T.join();
    EXPECT_EQ(LWinners.load(), 1);
    for (const std::shared_ptr<int>& P : LSeen) EXPECT_EQ(P, LSlot.Load());
    // The number is exact only after the joins, when the threads' local pointers are gone: 8
    // copies in LSeen, one in the slot and the temporary returned by Load make 10.
    EXPECT_EQ(LSlot.Load().use_count(), KThreads + 2);  // the threads' copies, the slot, this one
}

}  // namespace
}  // namespace qzv
