// The SSPI stand-in: modules, the "NTLM" package, and handshakes against the
// system's NTLM acceptor.
#include "platform/win/Sspi.h"

#include <gssapi/gssapi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/ChildProcess.h"
#include "support/GssLeakSuppression.h"
#include "support/NtlmAcceptor.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace qzv::win {
namespace {

using test::TNtlmAcceptor;

// The entries read domain:user:password. The second has an empty domain, and its password holds a
// quote and a space, so the handshakes also cover those. The default-credentials test depends on
// alice being listed first.
const std::vector<std::string> KUsers = {"EXAMPLE:alice:Secret1", ":bob:Bob's pw"};

using test::TScopedEnv;

// Widens byte by byte without decoding UTF-8, so it is right for ASCII only; a two-byte UTF-8
// character would become two UTF-16 units. The names and passwords passed in this file are all
// ASCII.
std::u16string Wide(const std::string& A) { return std::u16string(A.begin(), A.end()); }

// One client of the package, through the module's table.
class TClient {
public:
    TClient() : T(InitSecurityInterfaceW()) {}
    // The context is released before the credential it was made from. The two flags keep a handle
    // that was not filled from being released, so a test that releases a handle itself must clear
    // the matching flag first.
    ~TClient() {
        if (FHasContext) T->DeleteSecurityContext(&FContext);
        if (FHasCredential) T->FreeCredentialsHandle(&FCredential);
    }

    // The identity structure holds bare pointers, so the widened strings are kept in members,
    // which outlive the call. Calling this twice on one client would overwrite the first
    // credential handle without freeing it.
    SECURITY_STATUS Acquire(const std::string& ADomain, const std::string& AUser, const std::string& APassword) {
        FDomain = Wide(ADomain), FUser = Wide(AUser), FPassword = Wide(APassword);
        SEC_WINNT_AUTH_IDENTITY_W LIdentity;
        LIdentity.User = FUser.data();
        // Lengths count UTF-16 units without the terminator: "alice" gives 5, and the empty domain
        // gives 0.
        LIdentity.UserLength = static_cast<ULONG>(FUser.size());
        LIdentity.Domain = FDomain.data();
        LIdentity.DomainLength = static_cast<ULONG>(FDomain.size());
        LIdentity.Password = FPassword.data();
        LIdentity.PasswordLength = static_cast<ULONG>(FPassword.size());
        // Marks the three strings as UTF-16; the same structure can also carry ANSI text.
        LIdentity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        return AcquireWith(&LIdentity);
    }
    // A null identity asks for the default credentials, which the package then has to find in its
    // environment.
    SECURITY_STATUS AcquireDefault() { return AcquireWith(nullptr); }

    // One step: the peer's token in (none for the first), ours out.
    SECURITY_STATUS Step(const std::vector<uint8_t>& AIn, std::vector<uint8_t>& AOut, ULONG ABufferSize = 12000,
                         ULONG AFlags = 0) {
        // Copied because SecBuffer takes a pointer to writable bytes, while AIn is const.
        std::vector<uint8_t> LInBytes = AIn;
        SecBuffer LIn{static_cast<ULONG>(LInBytes.size()), SECBUFFER_TOKEN, LInBytes.empty() ? nullptr : LInBytes.data()};
        SecBufferDesc LInDesc{SECBUFFER_VERSION, 1, &LIn};
        std::vector<uint8_t> LOutBytes(ABufferSize);
        SecBuffer LOut{ABufferSize, SECBUFFER_TOKEN, LOutBytes.data()};
        // With this flag the package supplies the memory, so the descriptor starts empty and
        // ABufferSize no longer matters.
        if (AFlags & ISC_REQ_ALLOCATE_MEMORY) LOut = SecBuffer{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc LOutDesc{SECBUFFER_VERSION, 1, &LOut};
        ULONG LAttr = 0;
        TimeStamp LExpiry;
        std::u16string LTarget;
        // Until a context exists, both the context and the input descriptor are passed as null, so
        // AIn is ignored on the first step. The new handle lands in FContext, and later steps pass
        // that same handle as input and output.
        SECURITY_STATUS S = T->InitializeSecurityContextW(
            &FCredential, FHasContext ? &FContext : nullptr, LTarget.data(), AFlags, 0, SECURITY_NATIVE_DREP,
            FHasContext ? &LInDesc : nullptr, 0, &FContext, &LOutDesc, &LAttr, &LExpiry);
        // SSPI errors are negative, while SEC_E_OK and SEC_I_CONTINUE_NEEDED are not, so this
        // accepts a finished and an unfinished handshake alike. On an error AOut and FHasContext
        // keep their old values.
        if (S >= 0) {
            FHasContext = true;
            const auto* P = static_cast<const uint8_t*>(LOut.pvBuffer);
            // cbBuffer goes in as the capacity and comes back as the token length, so only the
            // bytes written are copied. An allocated buffer must be copied here, before it is
            // freed below.
            AOut.assign(P, P + LOut.cbBuffer);
            if (AFlags & ISC_REQ_ALLOCATE_MEMORY) {
                EXPECT_TRUE(LAttr & ISC_RET_ALLOCATED_MEMORY);
                EXPECT_EQ(T->FreeContextBuffer(LOut.pvBuffer), SEC_E_OK);
            }
        }
        return S;
    }

    // The whole handshake against the acceptor; its verdict.
    TNtlmAcceptor::TReply Handshake(TNtlmAcceptor& AAcceptor) {
        // The checks here are EXPECT and not ASSERT, because ASSERT returns without a value and
        // this method has to return a reply.
        std::vector<uint8_t> LType1, LType3;
        EXPECT_EQ(Step({}, LType1), SEC_I_CONTINUE_NEEDED);
        EXPECT_EQ(test::NtlmMessageType(LType1), 1u);
        TNtlmAcceptor::TReply LChallenge = AAcceptor.Step(LType1);
        EXPECT_EQ(LChallenge.Outcome, TNtlmAcceptor::aoContinue) << LChallenge.Text;
        // The client finishes with SEC_E_OK even when the password is wrong, since it cannot judge
        // its own answer. Only the acceptor's reply to this token tells whether the logon worked.
        EXPECT_EQ(Step(LChallenge.Token, LType3), SEC_E_OK);
        EXPECT_EQ(test::NtlmMessageType(LType3), 3u);
        // Kept so that a test can look into the response fields after the handshake.
        LastType3 = LType3;
        return AAcceptor.Step(LType3);
    }

    // The function table; the calls this class makes into the package go through it, which tests
    // the table entries as well as the functions behind them.
    PSecurityFunctionTableW T;
    std::vector<uint8_t> LastType3;
    // Public, so that tests can plant an unknown handle or release one by hand.
    CredHandle FCredential;
    CtxtHandle FContext;
    // True while the destructor still has to free the credential handle.
    bool FHasCredential = false;
    // Also decides whether Step starts a handshake or continues one.
    bool FHasContext = false;

private:
    SECURITY_STATUS AcquireWith(SEC_WINNT_AUTH_IDENTITY_W* AIdentity) {
        // A local string and not a literal, because the package name parameter is a pointer to
        // writable characters.
        std::u16string LPackage = u"NTLM";
        TimeStamp LExpiry;
        SECURITY_STATUS S = T->AcquireCredentialsHandleW(nullptr, LPackage.data(), SECPKG_CRED_OUTBOUND, nullptr,
                                                         AIdentity, nullptr, nullptr, &FCredential, &LExpiry);
        // A failed call leaves nothing to free, so only SEC_E_OK sets the flag.
        FHasCredential = S == SEC_E_OK;
        return S;
    }
    // Storage behind the pointers that Acquire puts into the identity.
    std::u16string FDomain, FUser, FPassword;
};

// Every test leaves no handle open.
class Sspi : public ::testing::Test {
protected:
    // The count is compared with its value at the start and not with zero, so handles opened
    // elsewhere in the process do not matter. Clients are locals of the test body and are gone
    // before TearDown runs.
    void SetUp() override { FOpen = SspiOpenHandleCount(); }
    void TearDown() override { EXPECT_EQ(SspiOpenHandleCount(), FOpen); }
    int32_t FOpen = 0;
};

//--- Modules and the package --------------------------------------------------------

TEST_F(Sspi, BothModulesLoadWithTheMechanismAndExportTheTable) {
    // Asserted first, because security.dll does not load without the mechanism and the failure
    // would otherwise look like a loader problem.
    ASSERT_TRUE(SspiNTLMPackageAvailable());
    for (const char* LName : {"security.dll", "secur32.dll"}) {
        HMODULE LModule = LoadLibrary(LName);
        ASSERT_NE(LModule, nullptr) << LName;
        // GetProcAddress returns an untyped function pointer, so it is cast to the real signature
        // before the call.
        auto* LInit = reinterpret_cast<PSecurityFunctionTableW (*)()>(GetProcAddress(LModule, "InitSecurityInterfaceW"));
        ASSERT_NE(LInit, nullptr);
        EXPECT_NE(GetProcAddress(LModule, "EncryptMessage"), nullptr);
        EXPECT_NE(GetProcAddress(LModule, "DecryptMessage"), nullptr);
        // This function is left out of the exports, so a program that looks it up by name gets
        // null.
        EXPECT_EQ(GetProcAddress(LModule, "EnumerateSecurityPackagesW"), nullptr);
        PSecurityFunctionTableW LTable = LInit();
        ASSERT_NE(LTable, nullptr);
        // Every entry is turned into a flag first, so one missing function does not keep the
        // others from being checked.
        const bool LEntries[] = {LTable->AcquireCredentialsHandleW != nullptr, LTable->FreeCredentialsHandle != nullptr, LTable->InitializeSecurityContextW != nullptr, LTable->AcceptSecurityContext != nullptr, LTable->CompleteAuthToken != nullptr, LTable->DeleteSecurityContext != nullptr, LTable->QueryContextAttributesW != nullptr, LTable->ImpersonateSecurityContext != nullptr, LTable->RevertSecurityContext != nullptr, LTable->MakeSignature != nullptr, LTable->VerifySignature != nullptr, LTable->FreeContextBuffer != nullptr, LTable->QuerySecurityPackageInfoW != nullptr, LTable->EncryptMessage != nullptr, LTable->DecryptMessage != nullptr};
        for (bool E : LEntries) EXPECT_TRUE(E);
        FreeLibrary(LModule);
    }
}

TEST_F(Sspi, OnlyTheNTLMPackageIsKnown) {
    PSecPkgInfoW LInfo = nullptr;
    // Asked for in lower case and answered as "NTLM": the lookup ignores case, and the info
    // carries the package's own spelling.
    std::u16string LName = u"ntlm";
    ASSERT_EQ(QuerySecurityPackageInfoW(LName.data(), &LInfo), SEC_E_OK);
    ASSERT_NE(LInfo, nullptr);
    EXPECT_EQ(std::u16string(LInfo->Name), u"NTLM");
    EXPECT_GE(LInfo->cbMaxToken, 12000u);
    EXPECT_EQ(FreeContextBuffer(LInfo), SEC_E_OK);
    // A second release of the same pointer must be refused, so the package has to know which
    // buffers it has handed out.
    EXPECT_EQ(FreeContextBuffer(LInfo), SEC_E_INVALID_HANDLE);
    // LInfo still holds the released pointer when the loop starts, so the null check shows that a
    // failed query clears the output. The empty name counts as unknown too.
    for (const char16_t* LOther : {u"Negotiate", u"Kerberos", u""}) {
        std::u16string LText = LOther;
        EXPECT_EQ(QuerySecurityPackageInfoW(LText.data(), &LInfo), SEC_E_SECPKG_NOT_FOUND);
        EXPECT_EQ(LInfo, nullptr);
    }
    CredHandle LCredential;
    std::u16string LKerberos = u"Kerberos";
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, LKerberos.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                        nullptr, &LCredential, nullptr),
              SEC_E_SECPKG_NOT_FOUND);
}

//--- Handshakes against the acceptor -------------------------------------------------

TEST_F(Sspi, TheAcceptorAdmitsTheRightPasswordAndRefusesAWrongOne) {
    // One acceptor serves all four cases; Reset puts it back to the start of a handshake before
    // each.
    TNtlmAcceptor LAcceptor(KUsers);
    ASSERT_TRUE(LAcceptor.Ready());
    struct TCase {
        const char* Domain;
        const char* User;
        const char* Password;
        bool Admitted;
    };
    // The second row differs from the first only in the case of one letter, so it shows that
    // passwords are compared with case.
    const TCase KCases[] = {
        {"EXAMPLE", "alice", "Secret1", true},
        {"EXAMPLE", "alice", "secret1", false},
        {"", "bob", "Bob's pw", true},
        {"", "bob", "wrong", false},
    };
    for (const TCase& C : KCases) {
        SCOPED_TRACE(std::string(C.Domain) + "\\" + C.User + " " + C.Password);
        LAcceptor.Reset();
        // A new client for each case, because a context belongs to one handshake. It is destroyed
        // at the end of the round, together with its handles.
        TClient LClient;
        ASSERT_EQ(LClient.Acquire(C.Domain, C.User, C.Password), SEC_E_OK);
        TNtlmAcceptor::TReply LVerdict = LClient.Handshake(LAcceptor);
        EXPECT_EQ(LVerdict.Outcome, C.Admitted ? TNtlmAcceptor::aoAccepted : TNtlmAcceptor::aoRefused)
            << LVerdict.Text;
        // NTLMv2: a blob longer than the 24 bytes of v1, no LM response.
        EXPECT_GT(test::NtlmType3Field(LClient.LastType3, 1).size(), 24u);
        // The LM field may be absent or filled with 24 zero bytes; both count as no LM response.
        const std::vector<uint8_t> LLm = test::NtlmType3Field(LClient.LastType3, 0);
        EXPECT_TRUE(LLm.empty() || LLm == std::vector<uint8_t>(24, 0));
    }
}

TEST_F(Sspi, DefaultCredentialsComeFromTheUsersFileAndAreMissingWithoutOne) {
    TNtlmAcceptor LAcceptor(KUsers);
    ASSERT_TRUE(LAcceptor.Ready());
    {
        // Points the mechanism at the acceptor's own users file, so both sides know the same
        // accounts. The setting ends with this block.
        TScopedEnv LFile("NTLM_USER_FILE", LAcceptor.UsersFile().c_str());
        TClient LClient;
        ASSERT_EQ(LClient.AcquireDefault(), SEC_E_OK);
        TNtlmAcceptor::TReply LVerdict = LClient.Handshake(LAcceptor);
        EXPECT_EQ(LVerdict.Outcome, TNtlmAcceptor::aoAccepted) << LVerdict.Text;
        // The mechanism takes the file's first user.
        EXPECT_NE(LVerdict.Text.find("alice"), std::string::npos) << LVerdict.Text;
    }
    // All three variables are overridden together, so the settings of whoever runs the tests
    // cannot supply a credential and turn the expected failure into a success.
    TScopedEnv LNoFile("NTLM_USER_FILE", nullptr);
    TScopedEnv LNoUser("NTLMUSER", nullptr);
    TScopedEnv LUser("USER", "nobody-of-the-tests");
    TClient LClient;
    EXPECT_EQ(LClient.AcquireDefault(), SEC_E_NO_CREDENTIALS);
}

TEST_F(Sspi, OutputTokensAreCopiedOrAllocatedAndATooSmallBufferLeavesNoContext) {
    TClient LSmall;
    ASSERT_EQ(LSmall.Acquire("EXAMPLE", "alice", "Secret1"), SEC_E_OK);
    std::vector<uint8_t> LOut;
    // Eight bytes hold just the signature that starts an NTLM message, so no type 1 token can fit.
    EXPECT_EQ(LSmall.Step({}, LOut, 8), SEC_E_BUFFER_TOO_SMALL);
    EXPECT_FALSE(LSmall.FHasContext);
    // The one extra handle is the credential of LSmall. A context left behind by the failed step
    // would make it two.
    EXPECT_EQ(SspiOpenHandleCount(), FOpen + 1);

    TClient LAllocating;
    ASSERT_EQ(LAllocating.Acquire("EXAMPLE", "alice", "Secret1"), SEC_E_OK);
    // The buffer size of 0 shows that the caller's buffer is not used. Step itself checks the
    // returned flag and frees the allocated token.
    EXPECT_EQ(LAllocating.Step({}, LOut, 0, ISC_REQ_ALLOCATE_MEMORY), SEC_I_CONTINUE_NEEDED);
    EXPECT_EQ(test::NtlmMessageType(LOut), 1u);
}

TEST_F(Sspi, AMalformedChallengeIsAnInvalidToken) {
    TClient LClient;
    ASSERT_EQ(LClient.Acquire("EXAMPLE", "alice", "Secret1"), SEC_E_OK);
    std::vector<uint8_t> LType1, LOut;
    ASSERT_EQ(LClient.Step({}, LType1), SEC_I_CONTINUE_NEEDED);
    // A proper signature and message type 2 in little-endian order, then three stray bytes. It
    // passes for a challenge at first sight but ends inside the fixed fields.
    std::vector<uint8_t> LBad = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 1, 2, 3};
    EXPECT_EQ(LClient.Step(LBad, LOut), SEC_E_INVALID_TOKEN);
}

TEST_F(Sspi, UnknownHandlesAndWhatTheClientPackageCannotDo) {
    // The same made-up handle serves as context and as credential below, and neither kind may
    // accept it.
    CtxtHandle LUnknown;
    LUnknown.dwLower = 12345;
    LUnknown.dwUpper = 1;
    EXPECT_EQ(DeleteSecurityContext(&LUnknown), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(FreeCredentialsHandle(&LUnknown), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(DeleteSecurityContext(nullptr), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(QueryContextAttributesW(&LUnknown, 0, nullptr), SEC_E_INVALID_HANDLE);
    std::vector<uint8_t> LOut;
    {
        TClient LNone;
        // Planted by hand while FHasCredential stays false, so the destructor does not try to free
        // it.
        LNone.FCredential = LUnknown;
        EXPECT_EQ(LNone.Step({}, LOut), SEC_E_INVALID_HANDLE);
    }

    TClient LClient;
    ASSERT_EQ(LClient.Acquire("EXAMPLE", "alice", "Secret1"), SEC_E_OK);
    ASSERT_EQ(LClient.Step({}, LOut), SEC_I_CONTINUE_NEEDED);
    CtxtHandle* C = &LClient.FContext;
    // NTLM needs no completion step, so the call succeeds for a known context without doing more
    // for the caller.
    EXPECT_EQ(CompleteAuthToken(C, nullptr), SEC_E_OK);
    EXPECT_EQ(AcceptSecurityContext(&LClient.FCredential, nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr),
              SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(ImpersonateSecurityContext(C), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(RevertSecurityContext(C), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(MakeSignature(C, 0, nullptr, 0), SEC_E_UNSUPPORTED_FUNCTION);
    EXPECT_EQ(VerifySignature(C, nullptr, 0, nullptr), SEC_E_UNSUPPORTED_FUNCTION);
    // The same call with an unknown handle gave SEC_E_INVALID_HANDLE above, so a bad handle is
    // reported ahead of the missing function.
    EXPECT_EQ(QueryContextAttributesW(C, 0, nullptr), SEC_E_UNSUPPORTED_FUNCTION);
    // Released handles are unknown afterwards.
    EXPECT_EQ(DeleteSecurityContext(C), SEC_E_OK);
    EXPECT_EQ(DeleteSecurityContext(C), SEC_E_INVALID_HANDLE);
    // The handle is already released, and the cleared flag keeps the destructor from releasing it
    // again.
    LClient.FHasContext = false;
    EXPECT_EQ(FreeCredentialsHandle(&LClient.FCredential), SEC_E_OK);
    EXPECT_EQ(FreeCredentialsHandle(&LClient.FCredential), SEC_E_INVALID_HANDLE);
    LClient.FHasCredential = false;
}

// A plain test without the fixture, because the mapping opens no handles.
TEST(SspiStatus, EveryGssOutcomeHasItsStatus) {
    struct TCase {
        OM_uint32 Major;
        SECURITY_STATUS Status;
    };
    // The last row sets a calling error on top of the routine error. GSS-API keeps the two in
    // separate bits of the major status, so the mapping has to look at the routine part alone and
    // still answer SEC_E_INVALID_TOKEN.
    const TCase KCases[] = {
        {GSS_S_COMPLETE, SEC_E_OK},
        {GSS_S_CONTINUE_NEEDED, SEC_I_CONTINUE_NEEDED},
        {GSS_S_DEFECTIVE_TOKEN, SEC_E_INVALID_TOKEN},
        {GSS_S_NO_CRED, SEC_E_NO_CREDENTIALS},
        {GSS_S_DEFECTIVE_CREDENTIAL, SEC_E_LOGON_DENIED},
        {GSS_S_CREDENTIALS_EXPIRED, SEC_E_LOGON_DENIED},
        {GSS_S_BAD_NAME, SEC_E_TARGET_UNKNOWN},
        {GSS_S_FAILURE, SEC_E_INTERNAL_ERROR},
        {GSS_S_BAD_MECH, SEC_E_INTERNAL_ERROR},
        {GSS_S_NO_CONTEXT, SEC_E_INTERNAL_ERROR},
        {GSS_S_DEFECTIVE_TOKEN | GSS_S_CALL_INACCESSIBLE_READ, SEC_E_INVALID_TOKEN},
    };
    for (const TCase& C : KCases) EXPECT_EQ(SspiStatusOfGssMajor(C.Major), C.Status) << std::hex << C.Major;
}

//--- Without the mechanism ---------------------------------------------------------------

// The mechanism list is read once per process: the check runs in a child
// process of this program whose GSS-API configuration names no mechanism.
TEST(SspiWithoutMechanism, OnlySecur32LoadsAndItHasNoPackage) {
    // The parent and the child run this same body; the variable tells them apart. Without it the
    // child would start another child, and so on.
    if (!::getenv("QZV_SSPI_HIDDEN_CHILD")) {
        test::TTempFolder LFolder("qzv_sspi");
        const std::string LConfig = LFolder.File("mech");
        // Creates an empty file, which is a valid configuration that names no mechanism.
        std::ofstream(LConfig).close();
        // The link is resolved here because /proc/self/exe read by env would name env itself. The
        // filter repeats the name of this test, so both must be renamed together.
        test::TSubprocessResult R = test::RunSubprocess(
            {"/usr/bin/env", "QZV_SSPI_HIDDEN_CHILD=1", "GSS_MECH_CONFIG=" + LConfig,
             std::filesystem::read_symlink("/proc/self/exe").string(),
             "--gtest_filter=SspiWithoutMechanism.OnlySecur32LoadsAndItHasNoPackage"});
        EXPECT_EQ(R.ExitCode, 0) << R.Output << R.Errors;
        // The exit code alone is not enough: a filter that matches nothing also ends with 0. The
        // count proves that the child really ran the test.
        EXPECT_NE(R.Output.find("[  PASSED  ] 1 test"), std::string::npos) << R.Output;
        return;
    }
    // From here on only the child runs.
    EXPECT_FALSE(SspiNTLMPackageAvailable());
    EXPECT_EQ(LoadLibrary("security.dll"), nullptr);
    // Read straight after the failed load, before another call can replace the last error.
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    HMODULE LModule = LoadLibrary("secur32.dll");
    ASSERT_NE(LModule, nullptr);
    PSecPkgInfoW LInfo = nullptr;
    std::u16string LName = u"NTLM";
    EXPECT_EQ(QuerySecurityPackageInfoW(LName.data(), &LInfo), SEC_E_SECPKG_NOT_FOUND);
    CredHandle LCredential;
    EXPECT_EQ(AcquireCredentialsHandleW(nullptr, LName.data(), SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                        nullptr, &LCredential, nullptr),
              SEC_E_SECPKG_NOT_FOUND);
    FreeLibrary(LModule);
}

}  // namespace
}  // namespace qzv::win
