// The TLS package of the security interface, driven by hand over a socket
// to "openssl s_server": credentials, the handshake's calls, whole records
// only, the extra and missing bytes, the attributes, encryption in place.
#include "platform/win/SChannel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/CertificateStores.h"
#include "support/LineServer.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"

namespace qzv::win {
namespace {

using test::TOpenSSLServer;
using test::TTestPKI;

const TTestPKI& PKI() { return TTestPKI::Get(); }

// ISC_REQ_ALLOCATE_MEMORY leaves the output token's memory to the package. That is why the calls
// below pass an output buffer with a null pointer and why SendToken gives the memory back with
// FreeContextBuffer.
constexpr ULONG KFlags = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                         ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
// Credentials without the manual validation flag are refused with SEC_E_UNSUPPORTED_FUNCTION, as
// the first test shows, so LegacyCredentials sets it for the tests that need a working client.
constexpr DWORD KManual = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;

// The arguments of a server that presents the localhost certificate and sends the intermediate
// along. AMore goes behind them, so a test adds just its own options, such as a version or an ALPN
// list.
std::vector<std::string> Serve(std::vector<std::string> AMore = {}) {
    std::vector<std::string> L = {"-cert", PKI().Localhost().Cert, "-key", PKI().Localhost().Key,
                                  "-cert_chain", PKI().Intermediate()};
    L.insert(L.end(), AMore.begin(), AMore.end());
    return L;
}

// s_server with its input open: it ends a connection when its input does.
struct TServer : TOpenSSLServer {
    explicit TServer(std::vector<std::string> AArgs) : TOpenSSLServer(AArgs, "127.0.0.1", true) {}
};

// AAuthData is handed on untouched: a SCHANNEL_CRED, an SCH_CREDENTIALS, or null to ask for the
// package's defaults. The expiry must have somewhere to go but is not looked at.
SECURITY_STATUS Acquire(void* AAuthData, CredHandle& ACredential, ULONG AUse = SECPKG_CRED_OUTBOUND) {
    TimeStamp LExpiry;
    return AcquireCredentialsHandleW(nullptr, const_cast<LPWSTR>(UNISP_NAME_W), AUse, nullptr, AAuthData, nullptr,
                                     nullptr, &ACredential, &LExpiry);
}

// A client driven by hand: the socket, its handles and what it received.
struct TClient {
    int Fd = -1;
    CredHandle Credential;
    CtxtHandle Context;
    // The two flags say which handles the destructor has to release. A test that deletes a handle
    // itself must clear the flag, or the destructor would delete it a second time.
    bool HasCredential = false;
    bool HasContext = false;
    // Bytes read from the socket and not yet used up. They may end in the middle of a record or
    // hold several, so the code takes from the front and appends at the end.
    std::vector<uint8_t> Received;

    explicit TClient(uint16_t APort) : Fd(test::ConnectLoopback(APort)) {}
    // The context goes before the credentials it was made with. Both must be gone when the fixture
    // counts the handles in TearDown, which works because the clients are locals of the test
    // bodies.
    ~TClient() {
        if (HasContext) DeleteSecurityContext(&Context);
        if (HasCredential) FreeCredentialsHandle(&Credential);
        if (Fd >= 0) ::close(Fd);
    }
    SECURITY_STATUS AcquireWith(void* AAuthData) {
        SECURITY_STATUS S = Acquire(AAuthData, Credential);
        HasCredential = S == SEC_E_OK;
        return S;
    }
    // Sends the token if it has bytes, and frees it even if it has none. A null pointer, as after
    // a call that produced nothing, passes through without effect. MSG_NOSIGNAL turns a connection
    // the server has closed into an error of send instead of a SIGPIPE that would end the test
    // program.
    void SendToken(SecBuffer& AToken) {
        if (AToken.pvBuffer && AToken.cbBuffer) ::send(Fd, AToken.pvBuffer, AToken.cbBuffer, MSG_NOSIGNAL);
        if (AToken.pvBuffer) {
            EXPECT_EQ(FreeContextBuffer(AToken.pvBuffer), SEC_E_OK);
        }
        AToken.pvBuffer = nullptr;
    }
    // Waits for the socket, then appends what a single recv delivers, which need not be a whole
    // record. False stands for a timeout, an error or the server's close, which recv reports as 0.
    bool ReceiveMore(int ATimeoutMs = 10000) {
        pollfd P{Fd, POLLIN, 0};
        if (::poll(&P, 1, ATimeoutMs) <= 0) return false;
        uint8_t LBuffer[65536];
        const ssize_t N = ::recv(Fd, LBuffer, sizeof(LBuffer), 0);
        if (N <= 0) return false;
        Received.insert(Received.end(), LBuffer, LBuffer + N);
        return true;
    }
    // The first call, with the target and an input buffer when given.
    SECURITY_STATUS Start(const char16_t* ATarget, SecBuffer* AInput = nullptr) {
        // Without an input buffer the description counts zero buffers and its pointer is null.
        // With one, as for the ALPN block, it counts one.
        SecBufferDesc LIn{SECBUFFER_VERSION, AInput ? 1u : 0u, AInput};
        SecBuffer LOut{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc LOutDesc{SECBUFFER_VERSION, 1, &LOut};
        ULONG LAttributes = 0;
        // A null context handle marks the first call; the new handle comes back through the later
        // &Context argument. Continue does it the other way round.
        SECURITY_STATUS S = InitializeSecurityContextW(&Credential, nullptr, const_cast<SEC_WCHAR*>(ATarget), KFlags,
                                                       0, SECURITY_NATIVE_DREP, &LIn, 0, &Context, &LOutDesc,
                                                       &LAttributes, nullptr);
        // Success and the SEC_I_ codes are not negative, the SEC_E_ errors are.
        // SEC_I_CONTINUE_NEEDED therefore leaves a context to delete, while a refused first call
        // leaves none.
        HasContext = S >= 0;
        if (HasContext) {
            EXPECT_TRUE(LAttributes & ISC_RET_ALLOCATED_MEMORY);
        }
        SendToken(LOut);
        return S;
    }
    // One later call on what was received; the rest kept.
    SECURITY_STATUS Continue() {
        // The second buffer is the place where the package reports unused bytes: it turns the type
        // into SECBUFFER_EXTRA and sets cbBuffer to their number.
        SecBuffer LIn[2] = {{static_cast<ULONG>(Received.size()), SECBUFFER_TOKEN, Received.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc LInDesc{SECBUFFER_VERSION, 2, LIn};
        SecBuffer LOut{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc LOutDesc{SECBUFFER_VERSION, 1, &LOut};
        ULONG LAttributes = 0;
        SECURITY_STATUS S = InitializeSecurityContextW(&Credential, &Context, nullptr, KFlags, 0, SECURITY_NATIVE_DREP,
                                                       &LInDesc, 0, nullptr, &LOutDesc, &LAttributes, nullptr);
        SendToken(LOut);
        // The unused bytes are the last ones. With 300 received and an extra count of 50, the
        // first 250 are erased and 50 wait for the next call. Without an extra buffer everything
        // was used, except after SEC_E_INCOMPLETE_MESSAGE, where all bytes must stay so that
        // ReceiveMore can complete the record.
        if (LIn[1].BufferType == SECBUFFER_EXTRA)
            Received.erase(Received.begin(), Received.end() - LIn[1].cbBuffer);
        else if (S != SEC_E_INCOMPLETE_MESSAGE)
            Received.clear();
        return S;
    }
    // Until the handshake ends; SEC_I_INCOMPLETE_CREDENTIALS is answered
    // with the same credentials (no certificate) and counted.
    SECURITY_STATUS Handshake(const char16_t* ATarget, SecBuffer* AInput = nullptr, int* AAsked = nullptr) {
        // Start sends the first message; after that each round reads and calls Continue, which
        // also sends the answer. Any status that does not ask for another round is returned as it
        // is, success or error.
        SECURITY_STATUS S = Start(ATarget, AInput);
        if (S != SEC_I_CONTINUE_NEEDED) return S;
        // False after SEC_I_INCOMPLETE_CREDENTIALS: the next step is then the client's, and
        // waiting for the server first could run into the timeout. Continue is called again at
        // once with what is left in Received.
        bool LRead = true;
        // The limit keeps a handshake that makes no progress from looping for good. It ends in
        // SEC_E_INTERNAL_ERROR, as does a connection that delivers nothing more.
        for (int LRound = 0; LRound < 100; ++LRound) {
            if (LRead && !ReceiveMore()) return SEC_E_INTERNAL_ERROR;
            S = Continue();
            if (S == SEC_I_INCOMPLETE_CREDENTIALS) {
                if (AAsked) ++*AAsked;
                LRead = false;
                continue;
            }
            if (S != SEC_I_CONTINUE_NEEDED && S != SEC_E_INCOMPLETE_MESSAGE) return S;
            LRead = true;
        }
        return SEC_E_INTERNAL_ERROR;
    }
    // The next complete record the server sent.
    std::vector<uint8_t> NextRecord() {
        // A record starts with five bytes: the type, two for the version and two for the body's
        // length, high byte first. Length bytes 01 2C make 300, so the record takes 305 bytes. The
        // size is compared with 5 first, so the length is read only once it has arrived, and the
        // condition is worked out anew after each read. A timeout or a close gives an empty
        // vector.
        while (Received.size() < 5 || Received.size() < 5u + (Received[3] << 8 | Received[4]))
            if (!ReceiveMore()) return {};
        const size_t LLength = 5u + (Received[3] << 8 | Received[4]);
        std::vector<uint8_t> LRecord(Received.begin(), Received.begin() + LLength);
        // Bytes behind the record stay for the next call, since one read may bring several
        // records.
        Received.erase(Received.begin(), Received.begin() + LLength);
        return LRecord;
    }
};

// Credentials in the older structure, with no certificate set. Zero for the protocols leaves the
// versions to the package; the handshake test reaches both TLS 1.2 and TLS 1.3 that way.
SCHANNEL_CRED LegacyCredentials(DWORD AProtocols = 0) {
    SCHANNEL_CRED C;
    C.grbitEnabledProtocols = AProtocols;
    C.dwFlags = KManual;
    return C;
}

// Compares the number of open handles before and after each test, so a credential or context that
// a test or the package forgets makes that test fail.
class SChannelPackageTest : public ::testing::Test {
protected:
    void SetUp() override { FHandles = SspiOpenHandleCount(); }
    void TearDown() override { EXPECT_EQ(SspiOpenHandleCount(), FHandles) << "handles left"; }
    int32_t FHandles = 0;
};

//--- Credentials --------------------------------------------------------------------------------

TEST_F(SChannelPackageTest, CredentialsAreRefusedForWhatThePackageDoesNotDo) {
    test::TCertificateStores LStores;
    // The store gets the certificate without its private key. It can then be found like any other,
    // but not used to authenticate a client.
    LStores.Add("CurrentUser/MY", PKI().Client().Cert);
    HCERTSTORE LStore = CertOpenSystemStoreW(0, u"MY");
    PCCERT_CONTEXT LWithoutKey = CertFindCertificateInStore(LStore, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                                            nullptr);
    ASSERT_NE(LWithoutKey, nullptr);
    // A context that the certificate functions did not create. The package has to notice this from
    // the pointer it is given and refuse it.
    CERT_CONTEXT LForeign;

    SCHANNEL_CRED LAutomatic = LegacyCredentials();
    // Differs from LFine in the missing manual validation flag alone, so the refusal can have no
    // other cause.
    LAutomatic.dwFlags = SCH_CRED_NO_DEFAULT_CREDS;
    SCHANNEL_CRED LOldOnly = LegacyCredentials(SP_PROT_TLS1_1_CLIENT | SP_PROT_TLS1_CLIENT);
    SCHANNEL_CRED LUnknownVersion = LegacyCredentials();
    LUnknownVersion.dwVersion = 3;
    SCHANNEL_CRED LNoKey = LegacyCredentials();
    // paCred points to an array of certificate pointers, hence the address of a pointer variable
    // with a count of one.
    LNoKey.cCreds = 1;
    LNoKey.paCred = &LWithoutKey;
    PCCERT_CONTEXT LForeignPointer = &LForeign;
    SCHANNEL_CRED LNotOurs = LegacyCredentials();
    LNotOurs.cCreds = 1;
    LNotOurs.paCred = &LForeignPointer;
    // The newer structure names the versions to leave out, where the older one names those to use.
    // Disabling TLS 1.2 and TLS 1.3 leaves the package nothing to offer, the same result as
    // enabling just the older versions.
    TLS_PARAMETERS LNothingLeft;
    LNothingLeft.grbitDisabledProtocols = SP_PROT_TLS1_2 | SP_PROT_TLS1_3;
    SCH_CREDENTIALS LNewNothing;
    LNewNothing.dwFlags = KManual;
    LNewNothing.cTlsParameters = 1;
    LNewNothing.pTlsParameters = &LNothingLeft;
    SCHANNEL_CRED LFine = LegacyCredentials();
    // LFine appears twice, once for a server and once for a client. The first is refused and the
    // second accepted, so the use makes the difference and not the data.
    struct TCase {
        const char* Name;
        void* AuthData;
        ULONG Use;
        SECURITY_STATUS Status;
    } KCases[] = {
        {"Defaults validate automatically", nullptr, SECPKG_CRED_OUTBOUND, SEC_E_UNSUPPORTED_FUNCTION},
        {"Automatic validation", &LAutomatic, SECPKG_CRED_OUTBOUND, SEC_E_UNSUPPORTED_FUNCTION},
        {"A server's", &LFine, SECPKG_CRED_INBOUND, SEC_E_UNSUPPORTED_FUNCTION},
        {"Older versions only", &LOldOnly, SECPKG_CRED_OUTBOUND, SEC_E_ALGORITHM_MISMATCH},
        {"Unknown form", &LUnknownVersion, SECPKG_CRED_OUTBOUND, SEC_E_UNKNOWN_CREDENTIALS},
        {"Certificate without key", &LNoKey, SECPKG_CRED_OUTBOUND, SEC_E_NO_CREDENTIALS},
        {"Not a certificate of ours", &LNotOurs, SECPKG_CRED_OUTBOUND, SEC_E_UNKNOWN_CREDENTIALS},
        {"Every version disabled", &LNewNothing, SECPKG_CRED_OUTBOUND, SEC_E_ALGORITHM_MISMATCH},
        {"Fine", &LFine, SECPKG_CRED_OUTBOUND, SEC_E_OK},
    };
    for (const TCase& C : KCases) {
        CredHandle LCredential;
        EXPECT_EQ(Acquire(C.AuthData, LCredential, C.Use), C.Status) << C.Name;
        if (C.Status == SEC_E_OK) {
            EXPECT_EQ(FreeCredentialsHandle(&LCredential), SEC_E_OK);
            // A freed handle must be recognised as such: the second call reports an invalid handle
            // and leaves the count of open handles right for TearDown.
            EXPECT_EQ(FreeCredentialsHandle(&LCredential), SEC_E_INVALID_HANDLE);
        }
    }
    CertFreeCertificateContext(LWithoutKey);
    CertCloseStore(LStore, 0);
}

//--- The handshake ----------------------------------------------------------------------------

TEST_F(SChannelPackageTest, HandshakesWithTheProtocolsOffered) {
    // Each version gets its own server, because the option limits s_server to that one version.
    for (const char* LVersion : {"-tls1_2", "-tls1_3"}) {
        TServer LServer(Serve({LVersion, "-alpn", "h2"}));
        ASSERT_NE(LServer.Port(), 0) << LServer.Output();
        TClient C(LServer.Port());
        SCHANNEL_CRED LCredentials = LegacyCredentials();
        ASSERT_EQ(C.AcquireWith(&LCredentials), SEC_E_OK);
        // SEC_APPLICATION_PROTOCOLS: the lists' size, one ALPN list.
        const uint8_t KList[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1', 2, 'h', '2'};
        // Ten bytes come before the list: four for the size of all lists, four for the extension's
        // kind and two for this list's size. The list has 1 + 8 + 1 + 2 = 12 bytes, each name led
        // by its length, so the block has 22. The first size does not count itself and is 12 + 6 =
        // 18.
        std::vector<uint8_t> LBlock(10 + sizeof(KList));
        const ULONG LListsSize = sizeof(KList) + 6;
        const int32_t LAlpn = SecApplicationProtocolNegotiationExt_ALPN;
        const uint16_t LListSize = sizeof(KList);
        // The numbers are copied in the machine's byte order, as the fields of the Windows
        // structure are, and not high byte first as TLS sends them.
        std::memcpy(LBlock.data(), &LListsSize, 4);
        std::memcpy(LBlock.data() + 4, &LAlpn, 4);
        std::memcpy(LBlock.data() + 8, &LListSize, 2);
        std::memcpy(LBlock.data() + 10, KList, sizeof(KList));
        SecBuffer LProtocols{static_cast<ULONG>(LBlock.size()), SECBUFFER_APPLICATION_PROTOCOLS, LBlock.data()};
        // The server knows h2 alone, so h2 must be chosen although the client names http/1.1
        // first.
        ASSERT_EQ(C.Handshake(u"localhost", &LProtocols), SEC_E_OK) << LServer.Output();
        SecPkgContext_ApplicationProtocol LProtocol;
        ASSERT_EQ(QueryContextAttributesW(&C.Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &LProtocol), SEC_E_OK);
        EXPECT_EQ(LProtocol.ProtoNegoStatus, SecApplicationProtocolNegotiationStatus_Success);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(LProtocol.ProtocolId), LProtocol.ProtocolIdSize), "h2");
        SecPkgContext_ConnectionInfo LInfo;
        ASSERT_EQ(QueryContextAttributesW(&C.Context, SECPKG_ATTR_CONNECTION_INFO, &LInfo), SEC_E_OK);
        EXPECT_EQ(LInfo.dwProtocol, std::string(LVersion) == "-tls1_2" ? SP_PROT_TLS1_2_CLIENT : SP_PROT_TLS1_3_CLIENT);
        PCCERT_CONTEXT LRemote = nullptr;
        // The query hands over a certificate context that belongs to the caller, hence the
        // CertFreeCertificateContext below.
        ASSERT_EQ(QueryContextAttributesW(&C.Context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &LRemote), SEC_E_OK);
        ASSERT_NE(LRemote, nullptr);
        EXPECT_NE(LRemote->hCertStore, nullptr);
        CertFreeCertificateContext(LRemote);
    }
}

TEST_F(SChannelPackageTest, TheTargetIsTheServerNameUnlessItIsAnAddress) {
    // With -servername and a second certificate s_server looks at the name the client sends and
    // prints it. One server takes the three connections in turn; each client closes its own at the
    // end of its round.
    TServer LServer(Serve({"-servername", "localhost", "-cert2", PKI().Localhost().Cert, "-key2",
                                  PKI().Localhost().Key}));
    // An address may not be sent as a server name. The two addresses come first, so the line
    // waited for below is printed after their handshakes are over.
    for (const char16_t* LTarget : {u"127.0.0.1", u"::1", u"localhost"}) {
        TClient C(LServer.Port());
        SCHANNEL_CRED LCredentials = LegacyCredentials();
        ASSERT_EQ(C.AcquireWith(&LCredentials), SEC_E_OK);
        ASSERT_EQ(C.Handshake(LTarget), SEC_E_OK);
        SecPkgContext_ApplicationProtocol LProtocol;
        ASSERT_EQ(QueryContextAttributesW(&C.Context, SECPKG_ATTR_APPLICATION_PROTOCOL, &LProtocol), SEC_E_OK);
        // No protocol list was offered in this handshake; the query still succeeds and says that
        // nothing was negotiated.
        EXPECT_EQ(LProtocol.ProtoNegoStatus, SecApplicationProtocolNegotiationStatus_None);
    }
    // The name's line comes with the last handshake.
    EXPECT_TRUE(LServer.WaitForOutput("Hostname in TLS extension: \"localhost\""));
    const std::string LOutput = LServer.Output();
    const size_t LFirst = LOutput.find("Hostname in TLS extension");
    EXPECT_NE(LFirst, std::string::npos);
    // Three handshakes and a single line: a second one would mean that an address had been sent as
    // a name too.
    EXPECT_EQ(LOutput.find("Hostname in TLS extension", LFirst + 1), std::string::npos) << "the name alone";
    EXPECT_NE(LOutput.find("Hostname in TLS extension: \"localhost\""), std::string::npos);
}

TEST_F(SChannelPackageTest, ABrokenProtocolBlockIsRefused) {
    TServer LServer(Serve());
    TClient C(LServer.Port());
    SCHANNEL_CRED LCredentials = LegacyCredentials();
    ASSERT_EQ(C.AcquireWith(&LCredentials), SEC_E_OK);
    // The first four bytes promise 200 bytes of lists, but just 6 follow them. The block must be
    // refused by its own size before anything is read beyond it.
    uint8_t LBlock[10] = {200, 0, 0, 0, 2, 0, 0, 0, 0, 0};
    SecBuffer LProtocols{sizeof(LBlock), SECBUFFER_APPLICATION_PROTOCOLS, LBlock};
    EXPECT_EQ(C.Start(u"localhost", &LProtocols), SEC_E_INVALID_TOKEN);
    EXPECT_FALSE(C.HasContext);
}

TEST_F(SChannelPackageTest, ARequestForACertificateIsToldOnceAndTheIssuersListed) {
    // With -verify the server asks for a client certificate but goes on without one. The root
    // given with -CAfile is the issuer it names in its request.
    TServer LServer(Serve({"-verify", "1", "-CAfile", PKI().Root()}));
    TClient C(LServer.Port());
    SCHANNEL_CRED LCredentials = LegacyCredentials(SP_PROT_TLS1_2_CLIENT);
    ASSERT_EQ(C.AcquireWith(&LCredentials), SEC_E_OK);
    ASSERT_EQ(C.Start(u"localhost"), SEC_I_CONTINUE_NEEDED);
    SECURITY_STATUS S = SEC_I_CONTINUE_NEEDED;
    // The steps are taken by hand because Handshake would answer the request itself, and the
    // issuers are to be queried between the request and the answer.
    while (S == SEC_I_CONTINUE_NEEDED || S == SEC_E_INCOMPLETE_MESSAGE) {
        ASSERT_TRUE(C.ReceiveMore());
        S = C.Continue();
    }
    ASSERT_EQ(S, SEC_I_INCOMPLETE_CREDENTIALS);
    SecPkgContext_IssuerListInfoEx LIssuers;
    ASSERT_EQ(QueryContextAttributesW(&C.Context, SECPKG_ATTR_ISSUER_LIST_EX, &LIssuers), SEC_E_OK);
    ASSERT_EQ(LIssuers.cIssuers, 1u);
    EXPECT_GT(LIssuers.aIssuers[0].cbData, 10u);
    // 0x30 is the DER tag of a SEQUENCE, with which an encoded distinguished name begins.
    EXPECT_EQ(LIssuers.aIssuers[0].pbData[0], 0x30);
    // The list was allocated by the package and goes back in a single call.
    EXPECT_EQ(FreeContextBuffer(LIssuers.aIssuers), SEC_E_OK);
    // Once: the next call goes on without a certificate.
    S = C.Continue();
    // A second SEC_I_INCOMPLETE_CREDENTIALS would end this loop and fail the check below, which is
    // how the test sees that the request is reported once.
    while (S == SEC_I_CONTINUE_NEEDED || S == SEC_E_INCOMPLETE_MESSAGE) {
        ASSERT_TRUE(C.ReceiveMore());
        S = C.Continue();
    }
    EXPECT_EQ(S, SEC_E_OK);
}

TEST_F(SChannelPackageTest, AFatalAlertIsAnIllegalMessageWithTheAlertToSend) {
    TServer LServer(Serve({"-tls1_3"}));
    TClient C(LServer.Port());
    // TLS 1.2 only against TLS 1.3 only: the server's alert.
    SCHANNEL_CRED LCredentials = LegacyCredentials(SP_PROT_TLS1_2_CLIENT);
    ASSERT_EQ(C.AcquireWith(&LCredentials), SEC_E_OK);
    EXPECT_EQ(C.Handshake(u"localhost"), SEC_E_ILLEGAL_MESSAGE);
    // Bytes that are no record.
    test::TLineServer LPlain([](test::TPeerLink& ALink) {
        // Waits for the start of the client's first message before answering. Afterwards the link
        // stays open until the client closes: closing with bytes still unread could reset the
        // connection and lose the answer.
        ALink.RecvExactly(5);
        // The first byte, the letter H, is no record type of TLS, so the client must give up
        // instead of waiting for the length that the following bytes would seem to announce.
        ALink.Send("HTTP/1.1 400 Bad Request\r\n\r\n");
        ALink.RecvUntilClosed(2000);
    });
    TClient P(LPlain.Port());
    ASSERT_EQ(P.AcquireWith(&LCredentials), SEC_E_OK);
    EXPECT_EQ(P.Handshake(u"localhost"), SEC_E_ILLEGAL_MESSAGE);
}

//--- Records ------------------------------------------------------------------------------------

struct TConnected {
    // The order of the members matters: the client connects to the server's port while it is
    // constructed, and it is destroyed first, so it closes its side while the server still exists.
    TServer Server{Serve()};
    TClient Client{Server.Port()};
    SCHANNEL_CRED Credentials = LegacyCredentials();

    TConnected() {
        // EXPECT and not ASSERT, because the fatal form returns from the function and cannot be
        // used in a constructor. A failed handshake is reported here and the test goes on.
        EXPECT_EQ(Client.AcquireWith(&Credentials), SEC_E_OK);
        EXPECT_EQ(Client.Handshake(u"localhost"), SEC_E_OK);
    }
    // One record through DecryptMessage in place.
    SECURITY_STATUS Decrypt(std::vector<uint8_t>& ARecord, SecBuffer (&ABuffers)[4]) {
        // The first buffer holds the record; the empty ones are slots for the package to fill.
        // Their pointers then lead into ARecord, which must neither be resized nor destroyed while
        // they are in use.
        ABuffers[0] = {static_cast<ULONG>(ARecord.size()), SECBUFFER_DATA, ARecord.data()};
        ABuffers[1] = ABuffers[2] = ABuffers[3] = {0, SECBUFFER_EMPTY, nullptr};
        SecBufferDesc LDesc{SECBUFFER_VERSION, 4, ABuffers};
        return DecryptMessage(&Client.Context, &LDesc, 0, nullptr);
    }
    // The record of the server's next line (the session tickets gone).
    std::vector<uint8_t> LineRecord(const std::string& ALine) {
        // s_server sends each line of its input to the client as application data. The record read
        // next is that line's only if earlier records have been taken out already.
        Server.WriteLine(ALine);
        return Client.NextRecord();
    }
};

TEST_F(SChannelPackageTest, DecryptionTakesWholeRecordsInPlaceAndHandsTheRestBack) {
    TConnected T;
    SecPkgContext_StreamSizes LSizes;
    // These are the sizes by which a caller lays out its buffer; the encryption test below
    // reserves 5 + 16384 + 2048 bytes accordingly.
    ASSERT_EQ(QueryContextAttributesW(&T.Client.Context, SECPKG_ATTR_STREAM_SIZES, &LSizes), SEC_E_OK);
    EXPECT_EQ(LSizes.cbHeader, 5u);
    EXPECT_EQ(LSizes.cbTrailer, 2048u);
    EXPECT_EQ(LSizes.cbMaximumMessage, 16384u);
    EXPECT_EQ(LSizes.cBuffers, 4u);

    // Session tickets decrypt to nothing: no data, nothing left.
    T.Server.WriteLine("one");
    std::vector<uint8_t> LRecord;
    for (;;) {
        // Tickets must be decrypted too, not just skipped: TLS counts the records in its keying,
        // so one left out would make the next fail.
        LRecord = T.Client.NextRecord();
        ASSERT_FALSE(LRecord.empty());
        std::vector<uint8_t> LCopy = LRecord;
        SecBuffer B[4];
        ASSERT_EQ(T.Decrypt(LCopy, B), SEC_E_OK);
        // The line itself has arrived. Up to here the records carried no application data, and the
        // second buffer was not marked as data.
        if (B[1].BufferType == SECBUFFER_DATA) break;
        EXPECT_EQ(B[3].BufferType, SECBUFFER_EMPTY);
    }
    // That record was used up: the next line's.
    LRecord = T.LineRecord("two");
    ASSERT_FALSE(LRecord.empty());
    // A part of it: nothing used, the buffer as it was.
    std::vector<uint8_t> LPart(LRecord.begin(), LRecord.begin() + 3);
    SecBuffer B[4];
    // Three bytes do not even make a header, so the length is still unknown.
    EXPECT_EQ(T.Decrypt(LPart, B), SEC_E_INCOMPLETE_MESSAGE);
    EXPECT_EQ(B[1].BufferType, SECBUFFER_MISSING);
    EXPECT_EQ(LPart, std::vector<uint8_t>(LRecord.begin(), LRecord.begin() + 3));
    // Here the header is complete and the body one byte short. Neither attempt may advance the
    // record count, or the whole record below would no longer decrypt.
    std::vector<uint8_t> LNoBody(LRecord.begin(), LRecord.end() - 1);
    EXPECT_EQ(T.Decrypt(LNoBody, B), SEC_E_INCOMPLETE_MESSAGE);
    // The whole record and the start of another.
    std::vector<uint8_t> LMore = LRecord;
    LMore.insert(LMore.end(), {0x17, 0x03, 0x03});
    ASSERT_EQ(T.Decrypt(LMore, B), SEC_E_OK);
    EXPECT_EQ(B[0].BufferType, SECBUFFER_STREAM_HEADER);
    ASSERT_EQ(B[1].BufferType, SECBUFFER_DATA);
    // The text lies directly behind the five header bytes, in the caller's own buffer, where the
    // encrypted bytes were.
    EXPECT_EQ(B[1].pvBuffer, LMore.data() + 5);
    EXPECT_EQ(std::string(static_cast<char*>(B[1].pvBuffer), B[1].cbBuffer), "two\n");
    EXPECT_EQ(B[2].BufferType, SECBUFFER_STREAM_TRAILER);
    ASSERT_EQ(B[3].BufferType, SECBUFFER_EXTRA);
    EXPECT_EQ(B[3].cbBuffer, 3u);
    // The extra buffer points at the first byte after the record, so the caller can move these 3
    // bytes to the front and read on behind them.
    EXPECT_EQ(B[3].pvBuffer, LMore.data() + LRecord.size());
    // A header no record has.
    std::vector<uint8_t> LNoRecord = {0x17, 0x02, 0x03, 0x00, 0x01, 0x00};
    // The length says 1 and one byte follows, so nothing is missing; the version bytes 02 03 are
    // what is wrong.
    EXPECT_EQ(T.Decrypt(LNoRecord, B), SEC_E_DECRYPT_FAILURE);
    // The length FF FF is 65535, far more than a record may hold. It must be refused from the
    // header alone and not reported as incomplete, or a caller would go on collecting bytes.
    std::vector<uint8_t> LTooLong = {0x17, 0x03, 0x03, 0xFF, 0xFF};
    EXPECT_EQ(T.Decrypt(LTooLong, B), SEC_E_DECRYPT_FAILURE);
}

TEST_F(SChannelPackageTest, EncryptionWritesTheRecordFromTheHeaderOn) {
    TConnected T;
    std::vector<uint8_t> LBuffer(5 + 16384 + 2048);
    const std::string LText = "encrypted in place\n";
    std::memcpy(LBuffer.data() + 5, LText.data(), LText.size());
    // Header, text and trailer lie one behind the other: the text has 19 bytes, so the trailer
    // starts at offset 24. Its 2048 bytes are the most it may need.
    SecBuffer B[4] = {{5, SECBUFFER_STREAM_HEADER, LBuffer.data()},
                      {static_cast<ULONG>(LText.size()), SECBUFFER_DATA, LBuffer.data() + 5},
                      {2048, SECBUFFER_STREAM_TRAILER, LBuffer.data() + 5 + LText.size()},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc LDesc{SECBUFFER_VERSION, 4, B};
    ASSERT_EQ(EncryptMessage(&T.Client.Context, 0, &LDesc, 0), SEC_E_OK);
    // The call sets cbBuffer to the sizes really used, so the sum is what has to be sent. It must
    // agree with the length written into the record's header.
    const size_t LTotal = B[0].cbBuffer + B[1].cbBuffer + B[2].cbBuffer;
    // 0x17 is the type of application data, which TLS 1.3 also puts on the outside of its
    // encrypted records.
    EXPECT_EQ(LBuffer[0], 0x17);
    EXPECT_EQ(LTotal, 5u + ((LBuffer[3] << 8) | LBuffer[4]));
    ::send(T.Client.Fd, LBuffer.data(), LTotal, MSG_NOSIGNAL);
    EXPECT_TRUE(T.Server.WaitForOutput("encrypted in place"));

    // The buffers must follow each other, the data fit one record.
    SecBuffer LApart[4] = {{5, SECBUFFER_STREAM_HEADER, LBuffer.data()},
                           {4, SECBUFFER_DATA, LBuffer.data() + 6},
                           {2048, SECBUFFER_STREAM_TRAILER, LBuffer.data() + 10},
                           {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc LApartDesc{SECBUFFER_VERSION, 4, LApart};
    // The header ends at offset 5 and the data starts at 6. That gap of one byte is enough for a
    // refusal, since the record is written as one piece.
    EXPECT_EQ(EncryptMessage(&T.Client.Context, 0, &LApartDesc, 0), SEC_E_INVALID_PARAMETER);
    // One byte more than the largest message of 16384. The buffers follow each other properly, so
    // the size alone is the cause.
    std::vector<uint8_t> LLarge(5 + 16385 + 2048);
    SecBuffer LTooMuch[4] = {{5, SECBUFFER_STREAM_HEADER, LLarge.data()},
                             {16385, SECBUFFER_DATA, LLarge.data() + 5},
                             {2048, SECBUFFER_STREAM_TRAILER, LLarge.data() + 5 + 16385},
                             {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc LTooMuchDesc{SECBUFFER_VERSION, 4, LTooMuch};
    EXPECT_EQ(EncryptMessage(&T.Client.Context, 0, &LTooMuchDesc, 0), SEC_E_INVALID_PARAMETER);
}

TEST_F(SChannelPackageTest, AttributesAndHandlesOfAnUnfinishedContext) {
    TServer LServer(Serve());
    TClient C(LServer.Port());
    SCHANNEL_CRED LCredentials = LegacyCredentials();
    ASSERT_EQ(C.AcquireWith(&LCredentials), SEC_E_OK);
    // The first message is out and nothing has been read, so the context exists but its handshake
    // is unfinished.
    ASSERT_EQ(C.Start(u"localhost"), SEC_I_CONTINUE_NEEDED);
    SecPkgContext_ConnectionInfo LInfo;
    // A known attribute that has no value yet and an attribute the package does not know give
    // different errors.
    EXPECT_EQ(QueryContextAttributesW(&C.Context, SECPKG_ATTR_CONNECTION_INFO, &LInfo), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(QueryContextAttributesW(&C.Context, 0x7777, &LInfo), SEC_E_UNSUPPORTED_FUNCTION);
    // Nothing complete yet: nothing used.
    C.Received = {0x16, 0x03};
    // Two bytes are less than a record's header. Continue keeps them for the next call, as the
    // size shows.
    EXPECT_EQ(C.Continue(), SEC_E_INCOMPLETE_MESSAGE);
    EXPECT_EQ(C.Received.size(), 2u);
    EXPECT_EQ(DeleteSecurityContext(&C.Context), SEC_E_OK);
    // The test has deleted the context itself; the flag keeps the client's destructor from doing
    // it again.
    C.HasContext = false;
    EXPECT_EQ(DeleteSecurityContext(&C.Context), SEC_E_INVALID_HANDLE);
}

}  // namespace
}  // namespace qzv::win
