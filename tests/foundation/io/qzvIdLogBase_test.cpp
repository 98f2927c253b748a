// The log mask over texts cut into blocks, declared secrets, the line-break
// replacement and the time text.
#include "foundation/io/qzvIdLogBase.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/rtl/DateUtils.h"
#include "support/LogLines.h"

namespace qzv {
namespace {

// The masked blocks, each as the log writes it, for one direction.
std::vector<String> MaskBlocks(const TIdLogMask& AMask, const std::vector<String>& ABlocks) {
    TIdLogMaskState LState;
    std::vector<String> L;
    for (const String& B : ABlocks) L.push_back(AMask.Apply(B, &LState));
    return L;
}

struct TCutCase {
    const char* Name;
    std::vector<String> Blocks;
    std::vector<String> Expected;
};

TEST(IdLogMask, CredentialsCutBetweenBlocksAreHiddenOnBothSides) {
    const TCutCase LCases[] = {
        {"cut inside the credential",
         {"Authorization: Bearer sk-ab", "cdef\r\nHost: x\r\n"},
         {"Authorization: Bearer ********", "********\r\nHost: x\r\n"}},
        {"cut inside the name",
         {"GET / HTTP/1.1\r\nProxy-Autho", "rization: Basic YWxpY2U6czNjcmV0\r\n\r\n"},
         {"GET / HTTP/1.1\r\nProxy-Autho", "rization: Basic ********\r\n\r\n"}},
        {"cut between name and colon",
         {"Authorization", ": NTLM TlRMTVNTUAABAAAA\r\n"},
         {"Authorization", ": NTLM ********\r\n"}},
        {"cut inside the scheme word: the word may be a bare key",
         {"Authorization: Bea", "rer tok\r\n"},
         {"Authorization: ********", "******** ********\r\n"}},
        {"cut right after the scheme word",
         {"Authorization: Basic", " dXNlcjpwdw==\r\n"},
         {"Authorization: ********", " ********\r\n"}},
        {"cut between CR and LF ends the credential's line",
         {"Authorization: Basic abc\r", "\nAccept: */*\r\n"},
         {"Authorization: Basic ********\r", "\nAccept: */*\r\n"}},
        {"a line start at a block start",
         {"Host: a\r\n", "authorization: basic abc\r\n"},
         {"Host: a\r\n", "authorization: basic ********\r\n"}},
        {"a block that is all credential",
         {"Authorization: Digest username=\"bob\", ", "realm=\"r\", ", "response=\"0123\"\r\n"},
         {"Authorization: Digest ********", "********", "********\r\n"}},
    };
    TIdLogMask LMask;
    for (const TCutCase& C : LCases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(MaskBlocks(LMask, C.Blocks), C.Expected);
    }
}

TEST(IdLogMask, ContinuationLinesOfACredentialAreHiddenButNotTheBodyAfterTheHead) {
    TIdLogMask LMask;
    EXPECT_EQ(LMask.Apply("Authorization: Basic\r\n dXNlcjpwdw==\r\n\tmore\r\nHost: h\r\n"),
              "Authorization: ********\r\n ********\r\n\t********\r\nHost: h\r\n");
    // A value that begins on a continuation line is hidden whole.
    EXPECT_EQ(LMask.Apply("Authorization:\r\n Bearer tok\r\n\r\n"), "Authorization:\r\n ********\r\n\r\n");
    EXPECT_EQ(LMask.Apply("Authorization: Basic abc\r\n\r\n indented body\r\n"),
              "Authorization: Basic ********\r\n\r\n indented body\r\n");
}

TEST(IdLogMask, BareLineFeedsEndLinesAndNamesNeedTheirColon) {
    TIdLogMask LMask;
    EXPECT_EQ(LMask.Apply("a\nAuthorization : Basic abc\nb"), "a\nAuthorization : Basic ********\nb");
    EXPECT_EQ(LMask.Apply("Authorization-Info: nextnonce=\"x\"\r\n"), "Authorization-Info: nextnonce=\"x\"\r\n");
    EXPECT_EQ(LMask.Apply("Authorization: \r\n"), "Authorization: \r\n");
    // A text without state starts at a line start and carries nothing on.
    EXPECT_EQ(LMask.Apply("Authorization: Bea"), "Authorization: ********");
    EXPECT_EQ(LMask.Apply("rer tok\r\n"), "rer tok\r\n");
}

TEST(IdLogMask, DeclaredSecretsAreHiddenWhereverTheyStandAndAcrossACut) {
    TIdLogMask LMask;
    EXPECT_EQ(LMask.Apply("key=sk-123456789"), "key=sk-123456789");
    LMask.AddSecret("sk-123456789");
    LMask.AddSecret("");
    LMask.AddSecret("sk-123456789");
    EXPECT_EQ(LMask.Apply("{\"key\":\"sk-123456789\",\"again\":\"sk-123456789\"}"),
              "{\"key\":\"********\",\"again\":\"********\"}");
    // Cut after its fourth character and later: hidden on both sides.
    EXPECT_EQ(MaskBlocks(LMask, {"key=sk-12", "3456789&x=1"}), (std::vector<String>{"key=********", "********&x=1"}));
    EXPECT_EQ(MaskBlocks(LMask, {"k=sk-1", "234", "56789."}),
              (std::vector<String>{"k=********", "********", "********."}));
    // A beginning that the next block does not go on with was chance.
    EXPECT_EQ(MaskBlocks(LMask, {"v=sk-1", "x"}), (std::vector<String>{"v=********", "x"}));
    // Too short a beginning is left alone.
    EXPECT_EQ(MaskBlocks(LMask, {"ask", "-123456789"}), (std::vector<String>{"ask", "-123456789"}));
    LMask.AddSecret("pa55");
    EXPECT_EQ(LMask.Apply("user=bob&password=pa55"), "user=bob&password=********");
    LMask.ClearSecrets();
    EXPECT_EQ(LMask.Apply("password=pa55"), "password=pa55");
}

TEST(IdLogMask, SecretsMayBeDeclaredWhileOtherThreadsMask) {
    TIdLogMask LMask;
    std::vector<std::thread> LThreads;
    for (int T = 0; T < 4; ++T) {
        LThreads.emplace_back([&LMask, T] {
            TIdLogMaskState LState;
            for (int I = 0; I < 2000; ++I) {
                const String L = LMask.Apply("Authorization: Bearer t" + std::to_string(T) + "\r\nx=secret-0\r\n", &LState);
                ASSERT_EQ(L.find("Bearer t"), String::npos);
            }
        });
    }
    for (int I = 0; I < 50; ++I) LMask.AddSecret("secret-" + std::to_string(I));
    for (auto& L : LThreads) L.join();
    EXPECT_EQ(LMask.Apply("x=secret-0 y=secret-49"), "x=******** y=********");
}

TEST(IdLogText, LineBreaksAreReplacedPairsFirst) {
    const std::pair<String, String> LCases[] = {
        {"a\r\nb\rc\n", "a<EOL>b<CR>c<LF>"},
        {"\r\r\n", "<CR><EOL>"},
        {"\n\r", "<LF><CR>"},
        {"\r\n\r\n", "<EOL><EOL>"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [LIn, LOut] : LCases) EXPECT_EQ(ReplaceLogLineBreaks(LIn), LOut) << LIn;
}

// The log's time text matches the clock read just before or just after.
void ExpectCurrentTimeText(const char* AZone) {
    SCOPED_TRACE(AZone);
    const String LBefore = DateTimeToStr(Now());
    const String LText = LogDateTimeText();
    const String LAfter = DateTimeToStr(Now());
    EXPECT_TRUE(LText == LBefore || LText == LAfter) << LText << " / " << LBefore;
    EXPECT_TRUE(test::IsLogTimeText(LText)) << LText;
}

TEST(IdLogText, TheTimeTextIsTheFixedFormatOfTheLocalTime) {
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(0));
    ExpectCurrentTimeText("UTC");
    // Another zone is seen at once, not after the second a text was kept for.
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(12 * 3600 + 1800));
    ExpectCurrentTimeText("UTC+12:30");
    TTimeZone::SetLocal(nullptr);
    ExpectCurrentTimeText("system");
}

}  // namespace
}  // namespace qzv
