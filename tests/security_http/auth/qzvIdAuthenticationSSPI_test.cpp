// NTLM through the security interface: its loader, the status texts, the
// object model's checks, the registry at start-up, and handshakes checked by
// the system's NTLM acceptor.
#include "security_http/auth/qzvIdAuthenticationSSPI.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/text/qzvIdGlobalProtocols.h"
#include "security_http/auth/qzvIdAuthenticationDigest.h"
#include "security_http/auth/qzvIdAuthenticationNTLM.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "support/ChildProcess.h"
#include "support/GssLeakSuppression.h"
#include "support/NtlmAcceptor.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace qzv {
namespace {

using test::TNtlmAcceptor;

const std::vector<std::string> KUsers = {"EXAMPLE:alice:Secret1", ":bob:Bob's pw"};

using test::TScopedEnv;

class TSingleSignOn {
public:
    explicit TSingleSignOn(bool AOn) { TIdSSPINTLMAuthentication::SetSingleSignOnAllowed(AOn); }
    ~TSingleSignOn() { TIdSSPINTLMAuthentication::SetSingleSignOnAllowed(false); }
};

TIdBytes MessageOf(const String& AValue) {
    EXPECT_EQ(AValue.substr(0, 5), "NTLM ") << AValue;
    return TIdDecoderMIME::DecodeBytes(AValue.substr(5));
}

void Challenge(TIdAuthentication& A, const std::vector<String>& ALines) {
    TStringList L;
    for (const String& S : ALines) L.Add(S);
    A.SetAuthParams(L);
}

// One handshake of the scheme against the acceptor; its verdict.
TNtlmAcceptor::TReply Handshake(TIdSSPINTLMAuthentication& A, TNtlmAcceptor& AAcceptor,
                                const String& AScheme = "NTLM") {
    AAcceptor.Reset();
    Challenge(A, {AScheme});
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.CurrentStep(), 1);
    EXPECT_TRUE(A.KeepAlive());
    TNtlmAcceptor::TReply LChallenge = AAcceptor.Step(MessageOf(A.Authentication()));
    EXPECT_EQ(LChallenge.Outcome, TNtlmAcceptor::aoContinue) << LChallenge.Text;
    Challenge(A, {"Negotiate", "NTLM " + TIdEncoderMIME::EncodeBytes(LChallenge.Token)});
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.CurrentStep(), 2);
    const String LType3 = A.Authentication();
    EXPECT_EQ(A.CurrentStep(), 3);
    return AAcceptor.Step(MessageOf(LType3));
}

// Every test leaves no handle of the interface open.
class SSPIAuthentication : public ::testing::Test {
protected:
    void SetUp() override { FOpen = win::SspiOpenHandleCount(); }
    void TearDown() override { EXPECT_EQ(win::SspiOpenHandleCount(), FOpen); }
    int32_t FOpen = 0;
};

//--- Status texts ----------------------------------------------------------------------

TEST(ESSPIException, MessagesNameTheCallTheStatusAndItsText) {
    struct TCase {
        uint32_t Status;
        const char* Text;
    };
    const TCase KCases[] = {
        {0x00000000, "Successfull API call"},
        {0x00090312, "The function completed successfully, but must be called again to complete the context"},
        {0x80090348, "SEC_E_NO_KERB_KEY"},
        {0x80090305, "The requested security package does not exist"},
        {0x80090316, "The requested security package does not exist"},
        {0x80090308, "The token supplied to the function is invalid"},
        {0x80090363, "The identity of the server computer could not be verified."},
        {0x80090344, "Unknown error"},
        {0x12345678, "Unknown error"},
    };
    for (const TCase& C : KCases)
        EXPECT_EQ(ESSPIException::GetErrorMessageByNo(static_cast<int32_t>(C.Status)), C.Text) << std::hex << C.Status;
    EXPECT_STREQ(ESSPIException::CreateError(static_cast<int32_t>(0x80090308), "InitializeSecurityContextW").what(),
                 "SSPI InitializeSecurityContextW returns error #-2146893048(0x80090308): The token supplied to the "
                 "function is invalid");
    EXPECT_STREQ(ESSPIException::CreateError(0, "AcquireCredentialsHandleW").what(), "AcquireCredentialsHandleW");
    EXPECT_NO_THROW(TSSPIInterface::RaiseIfError(win::SEC_I_CONTINUE_NEEDED, "x"));
    EXPECT_THROW(TSSPIInterface::RaiseIfError(win::SEC_E_LOGON_DENIED, "x"), ESSPIException);
}

//--- The loader ------------------------------------------------------------------------

TEST(SSPIInterface, LoadsOnceAndAMissingOrIncompleteLibraryIsNotAvailable) {
    EXPECT_TRUE(SSPIInterface().IsAvailable());
    EXPECT_NE(SSPIInterface().GetFunctionTable().InitializeSecurityContextW, nullptr);
    {
        win::TFakeModuleTable LModules;
        LModules.HideModule("security.dll");
        TSSPIInterface LInterface;
        EXPECT_FALSE(LInterface.IsAvailable());
        try {
            LInterface.GetFunctionTable();
            ADD_FAILURE() << "a table";
        } catch (const ESSPIInterfaceInitFailed& E) {
            EXPECT_STREQ(E.what(), "SSPI interface has failed to initialise properly");
        }
    }
    // A table without an entry the schemes need; one without the message
    // functions gets the library's exports.
    static win::SecurityFunctionTableW SIncomplete, SWithoutMessages;
    SIncomplete = *win::InitSecurityInterfaceW();
    SIncomplete.VerifySignature = nullptr;
    SWithoutMessages = *win::InitSecurityInterfaceW();
    SWithoutMessages.EncryptMessage = nullptr;
    SWithoutMessages.DecryptMessage = nullptr;
    struct TCase {
        win::PSecurityFunctionTableW (*Init)();
        bool Available;
    };
    const TCase KCases[] = {
        {[]() -> win::PSecurityFunctionTableW { return &SIncomplete; }, false},
        {[]() -> win::PSecurityFunctionTableW { return &SWithoutMessages; }, true},
        {[]() -> win::PSecurityFunctionTableW { return nullptr; }, false},
    };
    for (const TCase& C : KCases) {
        win::TFakeModuleTable LModules;
        LModules.AddModule("security.dll", {{"InitSecurityInterfaceW", win::ExportOf(C.Init)},
                                            {"EncryptMessage", win::ExportOf(&win::EncryptMessage)},
                                            {"DecryptMessage", win::ExportOf(&win::DecryptMessage)}});
        TSSPIInterface LInterface;
        EXPECT_EQ(LInterface.IsAvailable(), C.Available);
        if (C.Available) {
            EXPECT_EQ(LInterface.GetFunctionTable().EncryptMessage, &win::EncryptMessage);
            EXPECT_EQ(LInterface.GetFunctionTable().DecryptMessage, &win::DecryptMessage);
        }
    }
}

//--- Start-up ------------------------------------------------------------------------

// The names the scheme units registered, in registry order.
std::vector<String> SchemeNames() {
    std::vector<String> L;
    for (const String& N : RegisteredAuthSchemes())
        if (N == "Basic" || N == "NTLM" || N == "Negotiate" || N == "Digest") L.push_back(N);
    return L;
}

TEST(SSPIStartUp, WithTheMechanismTheSSPISchemeTakesNTLMAndNegotiate) {
    if (::getenv("QZV_SSPI_HIDDEN_CHILD")) {
        // The child without the mechanism.
        EXPECT_EQ(SchemeNames(), (std::vector<String>{"Basic", "NTLM", "Digest"}));
        EXPECT_TRUE(FindAuthScheme("NTLM") == TIdAuthenticationClass::Of<TIdNTLMAuthentication>());
        EXPECT_FALSE(FindAuthScheme("Negotiate").Assigned());
        EXPECT_THROW(SSPIInterface().GetFunctionTable(), ESSPIInterfaceInitFailed);
        EXPECT_THROW(TIdSSPINTLMAuthentication(), ESSPIInterfaceInitFailed);
        return;
    }
    EXPECT_EQ(SchemeNames(), (std::vector<String>{"Basic", "NTLM", "Negotiate", "Digest"}));
    EXPECT_TRUE(FindAuthScheme("NTLM") == TIdAuthenticationClass::Of<TIdSSPINTLMAuthentication>());
    EXPECT_TRUE(FindAuthScheme("negotiate") == TIdAuthenticationClass::Of<TIdSSPINTLMAuthentication>());
    EXPECT_TRUE(FindAuthScheme("Digest") == TIdAuthenticationClass::Of<TIdDigestAuthentication>());

    // The same program where the GSS-API configuration names no mechanism.
    test::TTempFolder LFolder("qzv_sspi");
    std::ofstream(LFolder.File("mech")).close();
    test::TSubprocessResult R =
        test::RunSubprocess({"/usr/bin/env", "QZV_SSPI_HIDDEN_CHILD=1", "GSS_MECH_CONFIG=" + LFolder.File("mech"),
                             std::filesystem::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=SSPIStartUp.WithTheMechanismTheSSPISchemeTakesNTLMAndNegotiate"});
    EXPECT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
    EXPECT_NE(R.Output.find("[  PASSED  ] 1 test"), std::string::npos) << R.Output;
}

//--- The object model ----------------------------------------------------------------

TEST_F(SSPIAuthentication, TheObjectsRefuseCallsOutOfOrder) {
    TSSPINTLMPackage LPackage;
    EXPECT_EQ(LPackage.Name(), "NTLM");
    EXPECT_GE(LPackage.MaxToken(), 12000u);
    EXPECT_THROW(TSSPIPackage(nullptr).MaxToken(), ESSPIException);

    TSSPIWinNTCredentials LCredentials(&LPackage);
    TSSPIClientConnectionContext LContext(&LCredentials);
    TIdBytes LToken;
    try {
        LContext.GenerateInitialChallenge("", LToken);
        ADD_FAILURE();
    } catch (const ESSPIException& E) {
        EXPECT_STREQ(E.what(), RSSSPIDoAcquireCredentialsHandleFirst);
    }
    try {
        LCredentials.Handle();
        ADD_FAILURE();
    } catch (const ESSPIException& E) {
        EXPECT_STREQ(E.what(), RSSSPINoCredentialHandle);
    }
    EXPECT_THROW(LContext.Handle(), ESSPIException);
    LCredentials.Acquire(scuOutBound, "EXAMPLE", "Secret1", "alice");
    try {
        LCredentials.SetUse(scuBoth);
        ADD_FAILURE();
    } catch (const ESSPIException& E) {
        EXPECT_STREQ(E.what(), RSSSPICanNotChangeCredentials);
    }
    EXPECT_TRUE(LContext.GenerateInitialChallenge("", LToken));
    EXPECT_EQ(test::NtlmMessageType(LToken), 1u);
    EXPECT_FALSE(LContext.Authenticated());
    // A challenge the package cannot read: the call and status in the text.
    try {
        LContext.UpdateAndGenerateReply({'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 9}, LToken);
        ADD_FAILURE();
    } catch (const ESSPIException& E) {
        EXPECT_STREQ(E.what(), "SSPI InitializeSecurityContextW returns error #-2146893048(0x80090308): The token "
                               "supplied to the function is invalid");
    }
    LContext.Release();
    EXPECT_FALSE(LContext.HasHandle());
    LCredentials.Release();
    LCredentials.SetUse(scuBoth);
}

//--- Handshakes against the acceptor -----------------------------------------------------

TEST_F(SSPIAuthentication, TheAcceptorAdmitsTheRightPasswordAndRefusesAWrongOne) {
    TNtlmAcceptor LAcceptor(KUsers);
    ASSERT_TRUE(LAcceptor.Ready());
    struct TCase {
        const char* User;
        const char* Password;
        const char* Domain;
        bool Admitted;
    };
    const TCase KCases[] = {
        {"EXAMPLE\\alice", "Secret1", "EXAMPLE", true},
        {"EXAMPLE\\alice", "Secret2", "EXAMPLE", false},
        {"\\bob", "Bob's pw", "", true},
        {"\\bob", "bob's pw", "", false},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(std::string(C.User) + " " + C.Password);
        TIdSSPINTLMAuthentication A;
        EXPECT_EQ(A.Domain(), LocalComputerName());
        A.SetUsername(C.User);
        A.SetPassword(C.Password);
        EXPECT_EQ(A.Domain(), C.Domain);
        EXPECT_EQ(A.Username(), String(C.User).substr(String(C.User).find('\\') + 1));
        TNtlmAcceptor::TReply LVerdict = Handshake(A, LAcceptor);
        EXPECT_EQ(LVerdict.Outcome, C.Admitted ? TNtlmAcceptor::aoAccepted : TNtlmAcceptor::aoRefused)
            << LVerdict.Text;
    }
}

TEST_F(SSPIAuthentication, AUserWithoutBackslashKeepsTheComputerNameAsDomain) {
    TIdSSPINTLMAuthentication A;
    A.SetUsername("EXAMPLE\\alice");
    A.SetUsername("carol");
    EXPECT_EQ(A.Domain(), "EXAMPLE");
    EXPECT_EQ(A.Username(), "carol");
}

TEST_F(SSPIAuthentication, ASecondHandshakeOnOneObjectStartsAFreshContext) {
    TNtlmAcceptor LAcceptor(KUsers);
    ASSERT_TRUE(LAcceptor.Ready());
    TIdSSPINTLMAuthentication A;
    A.SetUsername("EXAMPLE\\alice");
    A.SetPassword("Secret1");
    EXPECT_EQ(Handshake(A, LAcceptor).Outcome, TNtlmAcceptor::aoAccepted);
    A.Reset();
    EXPECT_EQ(Handshake(A, LAcceptor).Outcome, TNtlmAcceptor::aoAccepted);
    // The same object now with a wrong password.
    A.Reset();
    A.SetPassword("wrong");
    EXPECT_EQ(Handshake(A, LAcceptor).Outcome, TNtlmAcceptor::aoRefused);
}

TEST_F(SSPIAuthentication, AFurtherRefusalWipesTheStoredCredentials) {
    TNtlmAcceptor LAcceptor(KUsers);
    ASSERT_TRUE(LAcceptor.Ready());
    TIdSSPINTLMAuthentication A;
    A.SetUsername("EXAMPLE\\alice");
    A.SetPassword("wrong");
    ASSERT_EQ(Handshake(A, LAcceptor).Outcome, TNtlmAcceptor::aoRefused);
    Challenge(A, {"NTLM"});
    EXPECT_EQ(A.Next(), wnDoRequest);
    EXPECT_EQ(A.CurrentStep(), 4);
    EXPECT_EQ(A.Authentication(), "");
    EXPECT_EQ(A.Next(), wnFail);
    EXPECT_EQ(A.CurrentStep(), 0);
    EXPECT_EQ(A.Username(), "");
    EXPECT_EQ(A.Password(), "");
    EXPECT_EQ(A.Domain(), LocalComputerName());
    EXPECT_EQ(A.Next(), wnAskTheProgram);
}

TEST_F(SSPIAuthentication, ANegotiateOnlyServerGetsNTLMValues) {
    TIdSSPINTLMAuthentication A;
    A.SetUsername("EXAMPLE\\alice");
    A.SetPassword("Secret1");
    Challenge(A, {"Negotiate"});
    ASSERT_EQ(A.Next(), wnDoRequest);
    const String LValue = A.Authentication();
    EXPECT_EQ(LValue.substr(0, 5), "NTLM ");
    EXPECT_EQ(test::NtlmMessageType(MessageOf(LValue)), 1u);
}

TEST_F(SSPIAuthentication, AMissingChallengeAbortsSilentlyAndBadBase64Raises) {
    TIdSSPINTLMAuthentication A;
    A.SetUsername("EXAMPLE\\alice");
    A.SetPassword("Secret1");
    Challenge(A, {"NTLM"});
    A.Next();
    A.Authentication();
    Challenge(A, {"Negotiate abc", "NTLM"});
    A.Next();
    EXPECT_THROW(A.Authentication(), EAbort);
    EXPECT_EQ(A.CurrentStep(), 0);

    Challenge(A, {"NTLM"});
    A.Next();
    A.Authentication();
    Challenge(A, {"NTLM %%%%"});
    A.Next();
    EXPECT_THROW(A.Authentication(), Exception);
}

//--- Single sign-on ----------------------------------------------------------------------

TEST_F(SSPIAuthentication, WithoutAUserNameTheProgramIsAskedUnlessSingleSignOnIsAllowed) {
    TNtlmAcceptor LAcceptor(KUsers);
    ASSERT_TRUE(LAcceptor.Ready());
    TScopedEnv LFile("NTLM_USER_FILE", LAcceptor.UsersFile().c_str());
    {
        TIdSSPINTLMAuthentication A;
        Challenge(A, {"NTLM"});
        EXPECT_EQ(A.Next(), wnAskTheProgram);
        EXPECT_EQ(A.CurrentStep(), 0);
    }
    TSingleSignOn LOn(true);
    TIdSSPINTLMAuthentication A;
    TNtlmAcceptor::TReply LVerdict = Handshake(A, LAcceptor);
    EXPECT_EQ(LVerdict.Outcome, TNtlmAcceptor::aoAccepted) << LVerdict.Text;
    EXPECT_NE(LVerdict.Text.find("alice"), std::string::npos) << LVerdict.Text;
}

TEST_F(SSPIAuthentication, SingleSignOnWithoutDefaultCredentialsRaises) {
    TScopedEnv LNoFile("NTLM_USER_FILE", nullptr);
    TScopedEnv LNoUser("NTLMUSER", nullptr);
    TScopedEnv LUser("USER", "nobody-of-the-tests");
    TSingleSignOn LOn(true);
    TIdSSPINTLMAuthentication A;
    Challenge(A, {"NTLM"});
    ASSERT_EQ(A.Next(), wnDoRequest);
    try {
        A.Authentication();
        ADD_FAILURE();
    } catch (const ESSPIException& E) {
        EXPECT_NE(String(E.what()).find("AcquireCredentialsHandleW returns error #-2146893042(0x8009030E)"),
                  String::npos)
            << E.what();
    }
}

}  // namespace
}  // namespace qzv
