// Surrogate-aware character routines over UTF-16 text.
#include "foundation/text/qzvIdUriUtils.h"

#include <gtest/gtest.h>

namespace qzv {
namespace {

TEST(IdUriUtils, CodeUnitsAndCodePoints) {
    const UTF16String LText = u"a\U0001F600b";  // a, high, low, b
    struct TCase {
        int32_t Index;
        int32_t Units;
        int32_t CodePoint;
    };
    const TCase KCases[] = {{1, 1, 'a'}, {2, 2, 0x1F600}, {4, 1, 'b'}};
    for (const TCase& C : KCases) {
        EXPECT_EQ(CodeUnitCountAt(LText, C.Index), C.Units) << C.Index;
        EXPECT_EQ(CodePointAtIndex(LText, C.Index), C.CodePoint) << C.Index;
    }
    // Outside the text, a low surrogate alone, a high surrogate alone.
    const struct {
        UTF16String Text;
        int32_t Index;
    } KBad[] = {{LText, 0}, {LText, 5}, {LText, 3}, {u"", 1}, {UTF16String(1, 0xD83D), 1},
                {UTF16String{0xD83D, u'x'}, 1}, {UTF16String(1, 0xDE00), 1}};
    for (const auto& C : KBad) {
        EXPECT_THROW(CodeUnitCountAt(C.Text, C.Index), EArgumentOutOfRangeException) << C.Index;
        EXPECT_THROW(CodePointAtIndex(C.Text, C.Index), EArgumentOutOfRangeException) << C.Index;
    }
    EXPECT_TRUE(IsCharInList(u"*<>", u'<'));
    EXPECT_FALSE(IsCharInList(u"*<>", u'a'));
    EXPECT_FALSE(IsCharInList(u"", u'a'));
}

}  // namespace
}  // namespace qzv
