/*
 * Checks conversion between code pages and UTF-16, and the code page queries. A failed call
 * returns 0 and leaves its reason in the last error, which is read before another call can change
 * it.
 */
#include "platform/win/CodePages.h"

#include <gtest/gtest.h>

namespace qzv::win {
namespace {

TEST(WinCodePages, ConversionsAndErrors) {
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_TRUE(IsValidCodePage(932));
    EXPECT_FALSE(IsValidCodePage(720));

    // Counting, then converting, a NUL-terminated text (the NUL counts).
    const char* LText = "caf\xE9";
    int N = MultiByteToWideChar(1252, 0, LText, -1, nullptr, 0);
    EXPECT_EQ(N, 5);
    WCHAR LWide[8] = {};
    EXPECT_EQ(MultiByteToWideChar(1252, 0, LText, -1, LWide, 8), 5);
    EXPECT_EQ(LWide[3], u'\u00E9');
    EXPECT_EQ(LWide[4], 0);
    // The text needs five units with its NUL, so four are too few and nothing is cut to fit.
    EXPECT_EQ(MultiByteToWideChar(1252, 0, LText, -1, LWide, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(65001, MB_ERR_INVALID_CHARS, "a\xFF", 2, LWide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(MultiByteToWideChar(720, 0, "a", 1, LWide, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    char LBytes[8] = {};
    // U+00E9 takes two bytes and the exclamation mark one. No NUL is among the three; the zeroed
    // buffer ends the string for the next check.
    EXPECT_EQ(WideCharToMultiByte(65001, 0, u"\u00E9!", 2, LBytes, 8, nullptr, nullptr), 3);
    EXPECT_STREQ(LBytes, "\xC3\xA9!");
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u65E5", 1, nullptr, 0, nullptr, nullptr), 1);
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u65E5", 1, LBytes, 8, nullptr, nullptr), 1);
    EXPECT_EQ(LBytes[0], '?');
    // A length of 0 is an error, not an empty result.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"ab", 0, LBytes, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    CPINFOEXW LInfo;
    ASSERT_TRUE(GetCPInfoExW(CP_ACP, 0, &LInfo));
    EXPECT_EQ(LInfo.CodePage, 1252u);
    EXPECT_EQ(LInfo.MaxCharSize, 1u);
    ASSERT_TRUE(GetCPInfoExW(936, 0, &LInfo));
    EXPECT_EQ(LInfo.MaxCharSize, 2u);
    EXPECT_EQ(LInfo.LeadByte[0], 0x81);
    EXPECT_FALSE(GetCPInfoExW(1, 0, &LInfo));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace qzv::win
