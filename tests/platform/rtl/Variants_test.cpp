/*
 * Checks how variants report their type, turn into text and numbers, and compare with one another.
 * Each test builds its own values, so no state passes between them and they can run in any order.
 * The tables pair a value with the exact text or error message expected, so the wording of the
 * messages is part of what must stay stable. Empty and Null are kept apart throughout: Empty
 * converts quietly, while Null raises on a direct conversion.
 */
#include "platform/rtl/Variants.h"

#include <gtest/gtest.h>

using namespace qzv;

namespace {

TEST(Variants, TypesAndTests) {
    EXPECT_EQ(VarType(Variant()), varEmpty);
    EXPECT_EQ(VarType(Null()), varNull);
    EXPECT_EQ(VarType(Variant(true)), varBoolean);
    EXPECT_EQ(VarType(Variant(5)), varInteger);
    EXPECT_EQ(VarType(Variant(int64_t(5))), varInt64);
    EXPECT_EQ(VarType(Variant(2.5)), varDouble);
    EXPECT_EQ(VarType(Variant("x")), varUString);
    EXPECT_TRUE(VarIsEmpty(Unassigned()));
    EXPECT_TRUE(VarIsNull(Null()));
    EXPECT_FALSE(VarIsNull(Variant()));
    EXPECT_TRUE(VarIsStr(Variant(String("s"))));
    EXPECT_TRUE(VarIsNumeric(Variant(1.0)));
    // A Boolean does not count as numeric, although AsInteger converts it.
    EXPECT_FALSE(VarIsNumeric(Variant(true)));
}

TEST(Variants, ToText) {
    // The Int64 case is 2^53 + 1, which a double cannot hold, so its text is right only if the
    // conversion never passes through one. One third shows the limit of 15 significant digits.
    struct TCase {
        Variant V;
        const char* Text;
    } LCases[] = {
        {Variant(), ""},
        {Variant(true), "True"},
        {Variant(false), "False"},
        {Variant(-42), "-42"},
        {Variant(int64_t(9007199254740993)), "9007199254740993"},
        {Variant(0.1), "0.1"},
        {Variant(1.0 / 3), "0.333333333333333"},
        {Variant(1e20), "1E20"},
        {Variant(1.5e-7), "1.5E-7"},
        {Variant(100.0), "100"},
        {Variant("é"), "é"},
    };
    for (auto& C : LCases) {
        EXPECT_EQ(C.V.AsString(), C.Text);
        // A variant about to go gives the same text.
        EXPECT_EQ(VarToStr(Variant(C.V)), C.Text);
    }
    EXPECT_EQ(VarToStr(Null()), "");
    EXPECT_EQ(VarToStrDef(Null(), "d"), "d");
    // VarToStr turns Null into empty text, but the member conversion raises.
    try {
        Null().AsString();
        FAIL();
    } catch (const EVariantTypeCastError& E) {
        EXPECT_EQ(E.Message(), "Could not convert variant of type (Null) into type (UnicodeString)");
    }
}

TEST(Variants, ToNumbers) {
    EXPECT_EQ(Variant().AsInteger(), 0);
    // True becomes -1, not 1, and the equality test relies on the same value.
    EXPECT_EQ(Variant(true).AsInteger(), -1);
    EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // half to even
    EXPECT_EQ(Variant(3.5).AsInteger(), 4);
    EXPECT_EQ(Variant(-2.5).AsInt64(), -2);
    EXPECT_EQ(Variant("  17").AsInteger(), 17);
    EXPECT_EQ(Variant("$1F").AsInteger(), 31);
    // Text with a fraction is rounded too: 7.5 lies between 7 and 8 and goes to the even 8.
    EXPECT_EQ(Variant("7.5").AsInteger(), 8);
    EXPECT_EQ(Variant("12345678901").AsInt64(), 12345678901);
    EXPECT_DOUBLE_EQ(Variant("2.25").AsDouble(), 2.25);
    EXPECT_DOUBLE_EQ(Variant(7).AsDouble(), 7.0);
    EXPECT_TRUE(Variant("TRUE").AsBoolean());
    EXPECT_FALSE(Variant("0").AsBoolean());
    EXPECT_TRUE(Variant(0.5).AsBoolean());
    struct TCase {
        Variant V;
        int Kind;  // 0 integer, 1 double, 2 bool
        const char* Text;
    } LErrors[] = {
        {Variant("abc"), 0, "Could not convert variant of type (UnicodeString) into type (Integer)"},
        {Variant("abc"), 1, "Could not convert variant of type (UnicodeString) into type (Double)"},
        {Variant("yes"), 2, "Could not convert variant of type (UnicodeString) into type (Boolean)"},
        {Null(), 0, "Could not convert variant of type (Null) into type (Integer)"},
        {Null(), 2, "Could not convert variant of type (Null) into type (Boolean)"},
    };
    for (auto& C : LErrors) {
        try {
            if (C.Kind == 0) C.V.AsInteger();
            if (C.Kind == 1) C.V.AsDouble();
            if (C.Kind == 2) C.V.AsBoolean();
            // ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would leave the
            // test.
            ADD_FAILURE() << C.Text;
        } catch (const EVariantError& E) {
            EXPECT_EQ(E.Message(), C.Text);
        }
    }
    // 2^40 and 3000000000 both exceed 2147483647, the largest 32-bit integer, and must raise
    // rather than wrap.
    EXPECT_THROW(Variant(int64_t(1) << 40).AsInteger(), EVariantOverflowError);
    EXPECT_THROW(Variant(1e300).AsInt64(), EVariantOverflowError);
    EXPECT_THROW(Variant("3000000000").AsInteger(), EVariantOverflowError);
}

TEST(Variants, Equality) {
    EXPECT_TRUE(Variant(1) == Variant(int64_t(1)));
    EXPECT_TRUE(Variant(1) == Variant(1.0));
    EXPECT_FALSE(Variant(1) == Variant(1.5));
    EXPECT_TRUE(Variant("1.5") == Variant(1.5));
    EXPECT_TRUE(Variant("a") == Variant("a"));
    EXPECT_FALSE(Variant("a") == Variant("A"));
    EXPECT_TRUE(Null() == Null());
    EXPECT_FALSE(Null() == Variant());
    // Empty takes the other side's kind, matching both empty text and zero, yet it does not equal
    // Null.
    EXPECT_TRUE(Variant() == Variant(""));
    EXPECT_TRUE(Variant() == Variant(0));
    EXPECT_TRUE(Variant(true) == Variant(-1));
    EXPECT_TRUE(Variant(1) != Variant(2));
    // Comparing text with a number needs the text to convert, so "x" raises instead of giving
    // false.
    EXPECT_THROW((void)(Variant("x") == Variant(1)), EVariantTypeCastError);
}

}  // namespace
