// IPv4 and IPv6 address text.
#include <gtest/gtest.h>

#include <span>

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {
namespace {

struct TIPv4Case {
    const char* Text;
    bool Error;
    uint32_t Value;
};

void ExpectIPv4Cases(std::span<const TIPv4Case> ACases) {
    for (const TIPv4Case& C : ACases) {
        // Starts as the opposite of the expected result, so a parser that leaves the flag
        // untouched fails in either case.
        bool LError = !C.Error;
        uint32_t V = IPv4TextToValue(C.Text, LError);
        EXPECT_EQ(LError, C.Error) << C.Text;
        // For refused text only the flag is checked; the 0 in those rows is a filler and not a
        // promise about the returned value.
        if (!C.Error) {
            EXPECT_EQ(V, C.Value) << C.Text;
            EXPECT_EQ(IPv4ValueToText(V).empty(), false);
        }
    }
}

TEST(IdGlobalIPv4, TextToValue) {
    // The last part given fills all the bytes that remain, and its limit grows with them. After
    // "1.2." two bytes are left, so 65535 fits as FFFF and 65536 is refused; "258" alone is
    // 0x0102, the address 0.0.1.2.
    const TIPv4Case KCases[] = {
        {"1.2.3.4", false, 0x01020304},
        {"255.255.255.255", false, 0xFFFFFFFF},
        {"0.0.0.0", false, 0},
        {"1.2.x.4", true, 0},
        {"", false, 0},             // empty text: no error, 0
        {"1..2", false, 0x00000001},  // an empty part ends the parse
        {"1.2.3.4.", false, 0x01020304},
        {"10.1", false, 0x0A000001},  // short forms fill the remaining bytes
        {"1.2.65535", false, 0x0102FFFF},
        {"258", false, 0x00000102},
        {"4294967295", false, 0xFFFFFFFF},
        {"0x7F.1", false, 0x7F000001},
        {"0XFF.0.0.1", false, 0xFF000001},
        {"010.0.0.1", false, 0x08000001},  // octal
        {"08.0.0.1", false, 0x08000001},   // not octal: decimal
        {"0x", true, 0},
        {"0xG.1.1.1", true, 0},
        // Text that would read as another address is refused.
        {"1.2.3.4.5", true, 0},
        {"300.1.1.1", true, 0},
        {"1.2.3.256", true, 0},
        {"0x100.1.1.1", true, 0},
        {"1.2.65536", true, 0},
        {"4294967296", true, 0},
        {"-1", true, 0},
        {"1.-2.3.4", true, 0},
        {"-0.1.1.1", true, 0},
    };
    ExpectIPv4Cases(KCases);
    EXPECT_EQ(IPv4ValueToText(0x7F000001), "127.0.0.1");
    EXPECT_EQ(IPv4ValueToText(0xFFFFFFFF), "255.255.255.255");
}

// "+077" would read as decimal 77 beside "077" as octal 63: a part with a
// sign or a blank is no address part.
TEST(IdGlobalIPv4, SignsAndBlanksAreErrors) {
    // The two rows without an error show that a leading zero alone is allowed: "077" is octal, 7 *
    // 8 + 7 = 63 or 3F. The refusals come from the sign or the blank.
    const TIPv4Case KCases[] = {
        {"+1", true, 0},           {"1.2.3.+4", true, 0},   {"+077.0.0.1", true, 0},
        {"1. 2.3.4", true, 0},     {" 1.2.3.4", true, 0},   {"1.2.3.4 ", true, 0},
        {"1.2.3\t.4", true, 0},    {"1.2.+0x3.4", true, 0}, {"0x+1.2.3.4", true, 0},
        {"1.2.0x 3.4", true, 0},   {"077.0.0.1", false, 0x3F000001}, {"1.2.3.04", false, 0x01020304},
    };
    ExpectIPv4Cases(KCases);
}

struct TIPv6Case {
    const char* Text;
    const char* Canonical;  // empty: not an address
};

// Runs both entry points on each text, so they must agree: the canonical text is empty exactly
// when the other call reports an error.
void ExpectIPv6Cases(std::span<const TIPv6Case> ACases) {
    for (const TIPv6Case& C : ACases) {
        EXPECT_EQ(CanonicalIPv6Text(C.Text), C.Canonical) << C.Text;
        TIdIPv6Address A{};
        bool LError = false;
        TryTextToIPv6Address(C.Text, A, LError);
        EXPECT_EQ(LError, String(C.Canonical).empty()) << C.Text;
    }
}

TEST(IdGlobalIPv6, CanonicalText) {
    const TIPv6Case KCases[] = {
        {"::ffff:192.168.1.1", "0:0:0:0:0:FFFF:C0A8:0101"},
        {"fe80::1", "FE80:0:0:0:0:0:0:1"},
        {"::", "0:0:0:0:0:0:0:0"},
        {"::1", "0:0:0:0:0:0:0:1"},
        {"1::", "1:0:0:0:0:0:0:0"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"2001:db8::8:800:200c:417a", "2001:DB8:0:0:8:800:200C:417A"},
        {"0000:0000::00ff", "0:0:0:0:0:0:0:FF"},
        {"::1.2.3.4", "0:0:0:0:0:0:0102:0304"},
        {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:0102:0304"},
        {"1:2:3:4:5::1.2.3.4", "1:2:3:4:5:0:0102:0304"},

        {"1::2::3", ""},
        {"12345::", ""},
        {"::1.2.3.256", ""},
        {"::1.2.3.1234", ""},  // not read as 123
        {"1:2:3", ""},         // too few groups without "::"
        {"1:2:3:4:5:1.2.3.4", ""},
        {"", ""},
        {"1.2.3.4", ""},
        {"a:b", ""},
        {"g::1", ""},
        {"1:2:3:4:5:6:7:8:9", ""},
        {"::ffff:1.2.3", ""},
        {"1.2.3.4::", ""},
        {"::a.2.3.4", ""},
        {"::1.2..4", ""},
        {"[::1]", ""},
    };
    ExpectIPv6Cases(KCases);
}

// A single ":" at either end is no "::"; a "::" at either end may stand for
// one group.
TEST(IdGlobalIPv6, ColonsAtTheEnds) {
    const TIPv6Case KCases[] = {
        {":1:2:3:4:5:6:7", ""},
        {"1:2:3:4:5:6:7:", ""},
        {":1::2", ""},
        {"1::2:", ""},
        {":", ""},
        {":::", ""},
        {":::1", ""},
        {"1:::", ""},
        {":1.2.3.4", ""},
        {":::1.2.3.4", ""},
        {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
        {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
        {"::2:3:4:5:6:1.2.3.4", "0:2:3:4:5:6:0102:0304"},
        {"1:2:3:4:5:6::", "1:2:3:4:5:6:0:0"},
        {"::3:4:5:6:7:8", "0:0:3:4:5:6:7:8"},
        // "::" stands for one group at least.
        {"::1:2:3:4:5:6:7:8", ""},
        {"1:2:3:4:5:6:7:8::", ""},
        {"1:2:3:4::5:6:7:8", ""},
        {"::1:2:3:4:5:6:1.2.3.4", ""},
        {"::1:2:3:4::", ""},
    };
    ExpectIPv6Cases(KCases);
    TIdIPv6Address A{};
    TextToIPv6Address("1:2:3:4:5:6:7::", A);
    // The extra parentheses keep the macro from taking the commas inside the braces as separators
    // between its arguments.
    EXPECT_EQ(A, (TIdIPv6Address{1, 2, 3, 4, 5, 6, 7, 0}));
    TextToIPv6Address("::2:3:4:5:6:7:8", A);
    EXPECT_EQ(A, (TIdIPv6Address{0, 2, 3, 4, 5, 6, 7, 8}));
    // This form has no error flag, so refused text raises an exception instead.
    EXPECT_THROW(TextToIPv6Address(":1:2:3:4:5:6:7", A), EIdInvalidIPv6Address);
}

TEST(IdGlobalIPv6, AddressValues) {
    TIdIPv6Address A{};
    // Set to true beforehand so that the check below proves that success clears it.
    bool LError = true;
    TryTextToIPv6Address("fe80::1", A, LError);
    EXPECT_FALSE(LError);
    EXPECT_EQ(A, (TIdIPv6Address{0xFE80, 0, 0, 0, 0, 0, 0, 1}));
    TextToIPv6Address("::ffff:192.168.1.1", A);
    EXPECT_EQ(A, (TIdIPv6Address{0, 0, 0, 0, 0, 0xFFFF, 0xC0A8, 0x0101}));
    // This function writes four digits for every group, unlike the canonical text, which drops
    // leading zeros.
    EXPECT_EQ(IPv6AddressToText(TIdIPv6Address{0xFE80, 0, 0, 0, 0, 0, 0, 1}),
              "FE80:0000:0000:0000:0000:0000:0000:0001");
    try {
        TextToIPv6Address("zz", A);
        FAIL();
    } catch (const EIdInvalidIPv6Address& E) {
        EXPECT_STREQ(E.what(), "zz is not a valid IPv6 address");
    }
    // Text and value survive a round trip.
    TIdIPv6Address B{0x2001, 0xDB8, 0xABCD, 0, 0xFFFF, 1, 0x10, 0xFFFE};
    // The small groups 0, 1 and 0x10 are padded with zeros on the way out, so the parser has to
    // accept the padding and give back the same numbers.
    TextToIPv6Address(IPv6AddressToText(B), A);
    EXPECT_EQ(A, B);
}

}  // namespace
}  // namespace qzv
