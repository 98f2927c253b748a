// The native NTLM scheme: published responses, the messages it builds, the
// challenges it refuses to read, and handshakes checked by the system's
// NTLM acceptor.
#include "security_http/auth/qzvIdAuthenticationNTLM.h"

#include <gtest/gtest.h>

#include "security_http/coders/qzvIdCoderMIME.h"
#include "support/HexBytes.h"
#include "support/NtlmAcceptor.h"

namespace qzv {
namespace {

using test::HexToBytes;
using test::TNtlmAcceptor;

// The published examples' server challenge and client challenge.
const TIdBytes KServerChallenge = HexToBytes("0123456789abcdef");
const TIdBytes KClientChallenge = HexToBytes("aaaaaaaaaaaaaaaa");

TIdBytes Utf16(const std::string& A) {
    TIdBytes L;
    for (char C : A) L.insert(L.end(), {static_cast<uint8_t>(C), 0});
    return L;
}

// A server's challenge message.
TIdBytes Type2(const TIdBytes& AChallenge, uint32_t AFlags, const TIdBytes& ATargetInfo, size_t AInfoOffset = 48) {
    TIdBytes M = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
    M.resize(48, 0);
    for (int I = 0; I < 4; ++I) M[20 + I] = static_cast<uint8_t>(AFlags >> (8 * I));
    std::copy(AChallenge.begin(), AChallenge.end(), M.begin() + 24);
    M[40] = static_cast<uint8_t>(ATargetInfo.size());
    M[41] = static_cast<uint8_t>(ATargetInfo.size() >> 8);
    M[42] = M[40], M[43] = M[41];
    for (int I = 0; I < 4; ++I) M[44 + I] = static_cast<uint8_t>(AInfoOffset >> (8 * I));
    M.insert(M.end(), ATargetInfo.begin(), ATargetInfo.end());
    return M;
}

TIdBytes AvPair(uint16_t AId, const TIdBytes& AValue) {
    TIdBytes L = {static_cast<uint8_t>(AId), static_cast<uint8_t>(AId >> 8), static_cast<uint8_t>(AValue.size()),
                  static_cast<uint8_t>(AValue.size() >> 8)};
    L.insert(L.end(), AValue.begin(), AValue.end());
    return L;
}

// The published examples' target information: domain "Domain", server
// "Server".
TIdBytes PublishedTargetInfo() {
    TIdBytes L = AvPair(2, Utf16("Domain"));
    const TIdBytes LServer = AvPair(1, Utf16("Server"));
    L.insert(L.end(), LServer.begin(), LServer.end());
    const TIdBytes LEnd = AvPair(0, {});
    L.insert(L.end(), LEnd.begin(), LEnd.end());
    return L;
}

// The scheme with the client challenge and clock the test chooses.
class TFixedNTLM : public TIdNTLMAuthentication {
public:
    TIdBytes ClientChallenge = KClientChallenge;
    uint64_t Now = 0;

protected:
    TIdBytes NewClientChallenge() override { return ClientChallenge; }
    uint64_t CurrentFileTime() override { return Now; }
};

TIdBytes MessageOf(const String& AValue) {
    EXPECT_EQ(AValue.substr(0, 5), "NTLM ");
    return TIdDecoderMIME::DecodeBytes(AValue.substr(5));
}

void SetChallenge(TIdAuthentication& A, const TIdBytes& AType2) {
    TStringList LLines;
    LLines.Add("Negotiate");
    LLines.Add("NTLM " + TIdEncoderMIME::EncodeBytes(AType2));
    A.SetAuthParams(LLines);
}

// Runs the scheme through both steps against a fixed type 2; the type 3.
TIdBytes Type3For(TIdNTLMAuthentication& A, const TIdBytes& AType2) {
    TStringList LFirst;
    LFirst.Add("NTLM");
    A.SetAuthParams(LFirst);
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(test::NtlmMessageType(MessageOf(A.Authentication())), 1u);
    SetChallenge(A, AType2);
    EXPECT_EQ(A.Next(), wnDoRequest);
    return MessageOf(A.Authentication());
}

// Switches the v1 responses on for a test's time.
class TNTLMv1On {
public:
    TNTLMv1On() { TIdNTLMAuthentication::SetUseNTLMv1(true); }
    ~TNTLMv1On() { TIdNTLMAuthentication::SetUseNTLMv1(false); }
};

//--- Published vectors -------------------------------------------------------------

TEST(NTLMResponses, TheVersion1VectorsHold) {
    TIdNTLMAuthentication LLoadsTheLibrary;
    EXPECT_EQ(NTLMNTOWFv1("Password"), HexToBytes("a4f49c406510bdcab6824ee7c30fd852"));
    EXPECT_EQ(NTLMLMOWFv1("Password"), HexToBytes("e52cac67419a9a224a3b108f3fa6cb6d"));
    EXPECT_EQ(NTLMv1Response(NTLMNTOWFv1("Password"), KServerChallenge),
              HexToBytes("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
    EXPECT_EQ(NTLMv1Response(NTLMLMOWFv1("Password"), KServerChallenge),
              HexToBytes("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"));
}

TEST(NTLMResponses, TheVersion2VectorsHold) {
    const TIdBytes LKey = NTLMNTOWFv2("Password", "User", "Domain");
    EXPECT_EQ(LKey, HexToBytes("0c868a403bfd7a93a3001ef22ef02e3f"));
    EXPECT_EQ(NTLMLMv2Response(LKey, KServerChallenge, KClientChallenge),
              HexToBytes("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    const TIdBytes LBlob = NTLMv2Blob(0, KClientChallenge, PublishedTargetInfo());
    const TIdBytes LResponse = NTLMv2Response(LKey, KServerChallenge, LBlob);
    EXPECT_EQ(TIdBytes(LResponse.begin(), LResponse.begin() + 16), HexToBytes("68cd0ab851e51c96aabc927bebef6a1c"));
    EXPECT_EQ(TIdBytes(LResponse.begin() + 16, LResponse.end()), LBlob);
    EXPECT_EQ(LBlob.size(), 28u + PublishedTargetInfo().size() + 4u);
}

TEST(NTLMResponses, WithTheVersion1SwitchTheMessageCarriesTheVersion1Responses) {
    TNTLMv1On LOn;
    TFixedNTLM A;
    A.SetUsername("Domain\\User");
    A.SetPassword("Password");
    const TIdBytes LType3 = Type3For(A, Type2(KServerChallenge, 0x00028233, {}));
    EXPECT_EQ(test::NtlmType3Field(LType3, 0), HexToBytes("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"));
    EXPECT_EQ(test::NtlmType3Field(LType3, 1), HexToBytes("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"));
}

TEST(NTLMResponses, TheLMResponseSeesOnlyTheFirst14BytesOfThePassword) {
    TNTLMv1On LOn;
    TIdNTLMAuthentication LLoadsTheLibrary;
    EXPECT_EQ(NTLMLMOWFv1("Password123456"), NTLMLMOWFv1("password123456and more"));
    EXPECT_NE(NTLMNTOWFv1("Password123456"), NTLMNTOWFv1("Password123456and more"));
    EXPECT_NE(NTLMLMOWFv1("Password12345"), NTLMLMOWFv1("Password123456"));
}

//--- Messages ----------------------------------------------------------------------

TEST(NTLMMessages, ABackslashSplitsDomainAndUserInBothMessages) {
    TFixedNTLM A;
    A.SetUsername("example\\Alice");
    A.SetPassword("pw");
    EXPECT_EQ(A.Domain(), "example");
    EXPECT_EQ(A.User(), "Alice");
    TStringList LFirst;
    LFirst.Add("NTLM");
    A.SetAuthParams(LFirst);
    ASSERT_EQ(A.Next(), wnDoRequest);
    const TIdBytes LType1 = MessageOf(A.Authentication());
    const String LHost = A.Host();
    ASSERT_FALSE(LHost.empty());
    // Header, flags, a zero version field, the domain at 40, the
    // workstation after it.
    ASSERT_EQ(LType1.size(), 40u + 7u + LHost.size());
    EXPECT_EQ(TIdBytes(LType1.begin() + 12, LType1.begin() + 16), HexToBytes("07b20000"));
    EXPECT_EQ(TIdBytes(LType1.begin() + 16, LType1.begin() + 24), HexToBytes("0700070028000000"));
    EXPECT_EQ(TIdBytes(LType1.begin() + 32, LType1.begin() + 40), TIdBytes(8, 0));
    EXPECT_EQ(String(LType1.begin() + 40, LType1.begin() + 47), "EXAMPLE");
    EXPECT_EQ(String(LType1.begin() + 47, LType1.end()), UpperCase(LHost));

    SetChallenge(A, Type2(KServerChallenge, 0x00028233, {}));
    ASSERT_EQ(A.Next(), wnDoRequest);
    const TIdBytes LType3 = MessageOf(A.Authentication());
    EXPECT_EQ(test::NtlmType3Field(LType3, 2), Utf16("EXAMPLE"));
    EXPECT_EQ(test::NtlmType3Field(LType3, 3), Utf16("Alice"));
    EXPECT_EQ(test::NtlmType3Field(LType3, 4), Utf16(UpperCase(LHost)));
    EXPECT_EQ(TIdBytes(LType3.begin() + 60, LType3.begin() + 64), HexToBytes("05820100"));
    // The session key buffer is empty and points at the end.
    EXPECT_EQ(TIdBytes(LType3.begin() + 52, LType3.begin() + 56), HexToBytes("00000000"));
    EXPECT_EQ(static_cast<size_t>(LType3[56] | LType3[57] << 8), LType3.size());

    TFixedNTLM B;
    B.SetUsername("Alice");
    EXPECT_EQ(B.Domain(), "");
    EXPECT_EQ(B.User(), "Alice");
    const TIdBytes LPlain = Type3For(B, Type2(KServerChallenge, 0, {}));
    EXPECT_TRUE(test::NtlmType3Field(LPlain, 2).empty());
    EXPECT_EQ(test::NtlmType3Field(LPlain, 3), Utf16("Alice"));
}

TEST(NTLMMessages, OnlyASCIILettersOfDomainAndWorkstationAreUpperCased) {
    const TIdBytes LType1 = BuildNTLMType1Message("dom\xC3\xA9", "h\xC3\xB6st");
    EXPECT_EQ(String(LType1.begin() + 40, LType1.end()), "DOM\xC3\xA9H\xC3\xB6ST");
    const TIdBytes LType3 = BuildNTLMType3Message(TIdBytes(24), TIdBytes(24), "dom\xC3\xA9", "user", "x");
    EXPECT_EQ(test::NtlmType3Field(LType3, 2), (TIdBytes{'D', 0, 'O', 0, 'M', 0, 0xE9, 0}));
}

TEST(NTLMMessages, TheVersion2BlobTakesTheServersTimeOrTheClockAndTheClientChallenge) {
    TFixedNTLM A;
    A.SetUsername("User");
    A.SetPassword("Password");
    A.Now = 0x01D0203040506070ULL;
    A.ClientChallenge = HexToBytes("0102030405060708");
    const TIdBytes LWithoutTime = Type3For(A, Type2(KServerChallenge, NTLMSSP_NEGOTIATE_TARGET_INFO,
                                                     PublishedTargetInfo()));
    const TIdBytes LKey = NTLMNTOWFv2("Password", "User", "");
    const TIdBytes LBlob = NTLMv2Blob(A.Now, A.ClientChallenge, PublishedTargetInfo());
    EXPECT_EQ(test::NtlmType3Field(LWithoutTime, 1), NTLMv2Response(LKey, KServerChallenge, LBlob));
    EXPECT_EQ(test::NtlmType3Field(LWithoutTime, 0), NTLMLMv2Response(LKey, KServerChallenge, A.ClientChallenge));

    // With the server's time stamp: that time, and no LM response.
    TIdBytes LInfo = AvPair(7, HexToBytes("1122334455667788"));
    const TIdBytes LEnd = AvPair(0, {});
    LInfo.insert(LInfo.end(), LEnd.begin(), LEnd.end());
    A.Reset();
    const TIdBytes LWithTime = Type3For(A, Type2(KServerChallenge, NTLMSSP_NEGOTIATE_TARGET_INFO, LInfo));
    EXPECT_EQ(test::NtlmType3Field(LWithTime, 1),
              NTLMv2Response(LKey, KServerChallenge, NTLMv2Blob(0x8877665544332211ULL, A.ClientChallenge, LInfo)));
    EXPECT_EQ(test::NtlmType3Field(LWithTime, 0), TIdBytes(24, 0));
}

//--- Challenges it will not read ---------------------------------------------------------

TEST(NTLMMessages, MalformedChallengesAreRefusedWithoutReadingOutsideThem) {
    const TIdBytes KInfo = PublishedTargetInfo();
    const uint32_t KTI = NTLMSSP_NEGOTIATE_TARGET_INFO;
    TIdBytes LBadSignature = Type2(KServerChallenge, 0, {});
    LBadSignature[7] = 'X';
    TIdBytes LType3 = Type2(KServerChallenge, 0, {});
    LType3[8] = 3;
    TIdBytes LHugeLength = Type2(KServerChallenge, KTI, KInfo);
    LHugeLength[40] = 0xFF, LHugeLength[41] = 0xFF;
    const TIdBytes LShort = Type2(KServerChallenge, 0, {});
    struct TCase {
        const char* Name;
        TIdBytes Message;
        const char* Text;  // null: the byte copy's length check
    };
    const TCase KCases[] = {
        {"empty", {}, nullptr},
        {"47 bytes", TIdBytes(LShort.begin(), LShort.begin() + 47), nullptr},
        {"signature", LBadSignature, RSNTLMChallengeNotNTLMSSP},
        {"type 3", LType3, RSNTLMChallengeNotType2},
        {"offset past the end", Type2(KServerChallenge, KTI, KInfo, 4096), RSNTLMTargetInfoOutside},
        {"offset wraps", Type2(KServerChallenge, KTI, KInfo, 0xFFFFFFF0u), RSNTLMTargetInfoOutside},
        {"length past the end", LHugeLength, RSNTLMTargetInfoOutside},
        {"cut attribute header", Type2(KServerChallenge, KTI, {2, 0, 4}), RSNTLMTargetInfoMalformed},
        {"attribute past the end", Type2(KServerChallenge, KTI, {2, 0, 0x40, 0, 'a', 0}), RSNTLMTargetInfoMalformed},
        {"time stamp cut", Type2(KServerChallenge, KTI, {7, 0, 8, 0, 1, 2, 3, 4}), RSNTLMTargetInfoMalformed},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(C.Name);
        if (!C.Text) {
            EXPECT_THROW(ReadNTLMType2Message(C.Message), EAssertionFailed);
            continue;
        }
        try {
            ReadNTLMType2Message(C.Message);
            ADD_FAILURE() << "read";
        } catch (const EIdException& E) {
            EXPECT_STREQ(E.what(), C.Text);
        }
    }
    // Without the flag the target fields are not read at all.
    const TIdNTLMType2Info LInfo = ReadNTLMType2Message(Type2(KServerChallenge, 0, {}, 0xFFFFFFF0u));
    EXPECT_TRUE(LInfo.TargetInfo.empty());
    EXPECT_EQ(LInfo.ServerChallenge, KServerChallenge);
}

TEST(NTLMMessages, AChallengeThatIsNotBase64Raises) {
    TFixedNTLM A;
    A.SetUsername("u");
    TStringList LFirst;
    LFirst.Add("NTLM");
    A.SetAuthParams(LFirst);
    A.Next();
    A.Authentication();
    TStringList LSecond;
    LSecond.Add("NTLM ***not base64***");
    A.SetAuthParams(LSecond);
    A.Next();
    EXPECT_THROW(A.Authentication(), Exception);
}

//--- Steps ------------------------------------------------------------------------

TEST(NTLMSteps, TheStepsRunToFailureAndAMissingChallengeAbortsSilently) {
    TFixedNTLM A;
    EXPECT_EQ(A.Next(), wnAskTheProgram);
    EXPECT_EQ(A.Authentication(), "");
    A.SetUsername("u");
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.CurrentStep(), 1);
    A.Authentication();
    TStringList LNoNTLM;
    LNoNTLM.Add("Basic realm=\"x\"");
    A.SetAuthParams(LNoNTLM);
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.CurrentStep(), 2);
    EXPECT_THROW(A.Authentication(), EAbort);
    EXPECT_EQ(A.CurrentStep(), 0);

    TFixedNTLM B;
    B.SetUsername("u");
    Type3For(B, Type2(KServerChallenge, 0, {}));
    EXPECT_EQ(B.CurrentStep(), 2);
    EXPECT_EQ(B.Next(), wnDoRequest);
    EXPECT_EQ(B.CurrentStep(), 3);
    EXPECT_EQ(B.Authentication(), "");
    EXPECT_EQ(B.Next(), wnFail);
    EXPECT_EQ(B.CurrentStep(), 0);
    EXPECT_TRUE(B.KeepAlive());
    EXPECT_EQ(B.Steps(), 3);
}

TEST(NTLMSteps, AnUnchangedUserNameIsNotSplitAgain) {
    TFixedNTLM A;
    A.SetUsername("D\\u");
    A.SetUsername("D\\u");
    EXPECT_EQ(A.Domain(), "D");
    A.SetUsername("E\\v\\w");
    EXPECT_EQ(A.Domain(), "E");
    EXPECT_EQ(A.User(), "v\\w");
}

//--- Against the system's acceptor ---------------------------------------------------------

TEST(NTLMAgainstAcceptor, TheRightPasswordIsAdmittedAndAWrongOneRefused) {
    TNtlmAcceptor LAcceptor({"EXAMPLE:alice:Secret1", ":bob:Bob's pw"});
    ASSERT_TRUE(LAcceptor.Ready());
    struct TCase {
        const char* User;
        const char* Password;
        bool Admitted;
    };
    const TCase KCases[] = {
        {"EXAMPLE\\alice", "Secret1", true},  {"example\\alice", "Secret1", true},
        {"EXAMPLE\\alice", "secret1", false}, {"bob", "Bob's pw", true},
        {"bob", "Bob's", false},              {"\\bob", "Bob's pw", true},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(std::string(C.User) + " " + C.Password);
        LAcceptor.Reset();
        TIdNTLMAuthentication A;
        A.SetUsername(C.User);
        A.SetPassword(C.Password);
        TStringList LFirst;
        LFirst.Add("NTLM");
        A.SetAuthParams(LFirst);
        ASSERT_EQ(A.Next(), wnDoRequest);
        TNtlmAcceptor::TReply LChallenge = LAcceptor.Step(MessageOf(A.Authentication()));
        ASSERT_EQ(LChallenge.Outcome, TNtlmAcceptor::aoContinue) << LChallenge.Text;
        SetChallenge(A, LChallenge.Token);
        ASSERT_EQ(A.Next(), wnDoRequest);
        TNtlmAcceptor::TReply LVerdict = LAcceptor.Step(MessageOf(A.Authentication()));
        EXPECT_EQ(LVerdict.Outcome, C.Admitted ? TNtlmAcceptor::aoAccepted : TNtlmAcceptor::aoRefused)
            << LVerdict.Text;
    }
}

TEST(NTLMAgainstAcceptor, ASecondHandshakeOnOneObjectAnswersTheSecondChallenge) {
    TNtlmAcceptor LAcceptor({"EXAMPLE:alice:Secret1"});
    ASSERT_TRUE(LAcceptor.Ready());
    TIdNTLMAuthentication A;
    A.SetUsername("EXAMPLE\\alice");
    A.SetPassword("Secret1");
    for (int LRound = 0; LRound < 2; ++LRound) {
        SCOPED_TRACE(LRound);
        LAcceptor.Reset();
        A.Reset();
        TStringList LFirst;
        LFirst.Add("NTLM");
        A.SetAuthParams(LFirst);
        ASSERT_EQ(A.Next(), wnDoRequest);
        TNtlmAcceptor::TReply LChallenge = LAcceptor.Step(MessageOf(A.Authentication()));
        ASSERT_EQ(LChallenge.Outcome, TNtlmAcceptor::aoContinue);
        SetChallenge(A, LChallenge.Token);
        ASSERT_EQ(A.Next(), wnDoRequest);
        EXPECT_EQ(LAcceptor.Step(MessageOf(A.Authentication())).Outcome, TNtlmAcceptor::aoAccepted);
    }
}

}  // namespace
}  // namespace qzv
