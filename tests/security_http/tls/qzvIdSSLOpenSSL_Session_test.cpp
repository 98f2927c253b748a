// Sessions and the library callbacks: ALPN selection, the status texts, the
// cipher view, memory-mode sessions.
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include <gtest/gtest.h>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "support/OpenSSLPeers.h"
#include "support/TestPKI.h"
#include "support/TlsClient.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::TTestPKI;

// Exercises the OpenSSL session layer from two sides: library callbacks and text helpers called
// directly, and a real client connected to s_server. The direct tests use a bare server session
// tied to a TIdSSLSocket, so an ALPN list or a status report can be fed in without a connection.
// The client test then compares the cipher view, the status line and the session id with each
// other after a real handshake. The last test drives a session that has no socket at all and drops
// it halfway through. Certificates and keys come from the one shared test PKI.
const TTestPKI& PKI() { return TTestPKI::Get(); }

class SessionTest : public test::TlsLibraryTest {};

// A raw library session of a server context with a TIdSSLSocket bound to
// it, as a handshake has it when the ALPN callback runs.
class TBoundSession {
public:
    // The certificate and key are named before SetupContext, and the session is made from the
    // context that call prepares, so these steps cannot be swapped. The session keeps the address
    // of Socket as its application data, so Socket has to stay in place for as long as FSSL
    // exists.
    TBoundSession() : Socket(nullptr) {
        FContext.SetCertFile(PKI().Localhost().Chain);
        FContext.SetKeyFile(PKI().Localhost().Key);
        FContext.SetupContext(true);
        FSSL = TlsFn<tfSSL_new>()(FContext.Context());
        SetSessionAppData(FSSL, &Socket);
    }
    // A destructor's body runs before the members go, so the session is freed while Socket and
    // FContext still exist.
    ~TBoundSession() { TlsFn<tfSSL_free>()(FSSL); }
    // Calls the callback the way the library does. AList is in wire form, each name preceded by
    // one length byte. The result is the library's code: 0 accepts the name in VChosen, 3 means no
    // acknowledgement, and the handshake goes on without ALPN.
    int Select(const std::string& AList, std::string& VChosen) {
        const unsigned char* LOut = nullptr;
        unsigned char LLength = 0;
        int LResult = ALPNSelectCallback(FSSL, &LOut, &LLength, reinterpret_cast<const unsigned char*>(AList.data()),
                                         static_cast<unsigned int>(AList.size()), &FContext);
        // The chosen name comes back as a pointer and a length with no terminator. If the callback
        // set no pointer, VChosen becomes empty, which also clears a name left from an earlier
        // call.
        VChosen = LOut ? std::string(reinterpret_cast<const char*>(LOut), LLength) : std::string();
        return LResult;
    }
    PSSL SSL() const { return FSSL; }

    TIdSSLSocket Socket;

private:
    TIdSSLContext FContext;
    PSSL FSSL;
};

TEST_F(SessionTest, AlpnSelectionSplitsTheClientsListForTheEvent) {
    TBoundSession B;
    std::vector<String> LNames;
    B.Socket.OnALPNSelect = [&](TObject* ASender, TStringList* AProtocols, String& AProtocol) {
        EXPECT_EQ(ASender, &B.Socket);
        LNames.clear();
        for (int32_t I = 0; I < AProtocols->Count(); ++I) LNames.push_back(AProtocols->Strings(I));
        // Picking the last name makes the expected answer differ from the client's first
        // preference, so a callback that ignored the event and took the first name would fail.
        AProtocol = LNames.back();
    };
    std::string LChosen;
    // The list is 1 + 2 bytes for h2 and 1 + 8 for http/1.1, hence the 12.
    EXPECT_EQ(B.Select(std::string("\x02h2\x08http/1.1", 12), LChosen), 0);
    EXPECT_EQ(LNames, (std::vector<String>{"h2", "http/1.1"}));
    EXPECT_EQ(LChosen, "http/1.1");
    EXPECT_EQ(B.Socket.ALPNProtocol(), "http/1.1");

    LNames = {"untouched"};
    // The size has to be given, because a string built from the bare literal would stop at the
    // leading zero. A zero-length name at the front leaves nothing to offer, even though a
    // well-formed h2 follows it.
    EXPECT_EQ(B.Select(std::string("\x00\x02h2", 4), LChosen), 3) << "no acknowledgement";
    EXPECT_EQ(LNames, std::vector<String>{"untouched"}) << "no names, no event";
    // The length byte claims five bytes but only two follow.
    EXPECT_EQ(B.Select(std::string("\x05h2", 3), LChosen), 3) << "a length past the list";

    B.Socket.OnALPNSelect = [](TObject*, TStringList*, String&) {};
    EXPECT_EQ(B.Select(std::string("\x02h2", 3), LChosen), 3) << "the event chose nothing";
    B.Socket.OnALPNSelect = nullptr;
    EXPECT_EQ(B.Select(std::string("\x02h2", 3), LChosen), 3);
}

TEST_F(SessionTest, StatusTextsFollowWhereTheReportComesFrom) {
    // Where combines a source with a direction or step: 0x4004 is an alert that was read, 0x2002
    // the exit of an accept. For alerts Ret holds the level in the high byte and the description
    // in the low one, so 0x228 is fatal (2) with code 0x28, handshake failure. For exits its sign
    // chooses between Error, Failed and Exit. A null Msg stands for the session's current state
    // text.
    struct TCase {
        int32_t Where;
        int32_t Ret;
        const char* Type;
        const char* Msg;
    } const KCases[] = {
        {0x4004, 0x100, "warning Read Alert", "close notify"},
        {0x4008, 0x228, "fatal Write Alert", "handshake failure"},
        {0x4000, 0x100, "warning Alert", "warning"},
        {0x2002, -1, "Accept Error", nullptr},
        {0x2002, 0, "Accept Failed", nullptr},
        {0x2002, 1, "Accept Exit", nullptr},
        {0x1002, -1, "Connect Error", nullptr},
        {0x1001, 1, "Connect Loop", nullptr},
        {0x10, 1, "Handshake Start", nullptr},
        {0x20, 1, "Handshake Done", nullptr},
        {0x8000, 1, "", ""},
    };
    TBoundSession B;
    for (const TCase& C : KCases) {
        String LType, LMsg;
        StatusInfoTexts(B.SSL(), C.Where, C.Ret, LType, LMsg);
        EXPECT_EQ(LType, C.Type) << std::hex << C.Where;
        if (C.Msg) {
            EXPECT_EQ(LMsg, C.Msg) << std::hex << C.Where;
        } else {
            // The expected text is asked of the same session, so the test does not depend on the
            // library's wording.
            EXPECT_EQ(LMsg, String(TlsFn<tfSSL_state_string_long>()(B.SSL()))) << std::hex << C.Where;
        }
    }
}

TEST_F(SessionTest, TheCipherViewAndTheStatusLineDescribeTheNegotiatedCipher) {
    test::TOpenSSLServer LServer({"-cert", PKI().Localhost().Cert, "-key", PKI().Localhost().Key, "-cert_chain",
                                 PKI().Intermediate(), "-www"});
    test::TTestTlsClient C("localhost", LServer.Port());
    TIdSSLIOHandlerSocketOpenSSL* LHandler = C.Handler;
    String LLine;
    LHandler->OnStatusInfo = [&](const String& AMsg) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. The event is set before Connect because the line is reported while connecting.
        if (AMsg.rfind("Cipher:", 0) == 0) LLine = AMsg;
    };
    C.Client->Connect();
    TIdSSLCipher* LCipher = LHandler->SSLSocket()->Cipher();
    ASSERT_NE(LCipher, nullptr);
    EXPECT_EQ(LCipher->Name(), "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(LCipher->Bits(), 256);
    EXPECT_EQ(LCipher->Version(), "TLSv1.3");
    EXPECT_NE(LCipher->Description().find("TLS_AES_256_GCM_SHA384"), String::npos);
    EXPECT_EQ(LLine, "Cipher: name = TLS_AES_256_GCM_SHA384; description = " + LCipher->Description() +
                         "; bits = 256; version = TLSv1.3; ");
    const TIdBytes LId = LHandler->SSLSocket()->GetSessionID();
    String LHex;
    // Two digits for each byte and no separators, so an id byte of 0x05 must appear as 05.
    for (uint8_t B : LId) LHex += LowerHex(B, 2);
    EXPECT_EQ(LHandler->SSLSocket()->GetSessionIDAsString(), LHex);
}

TEST_F(SessionTest, LowerHexKeepsLeadingZeros) {
    const uint8_t LId[] = {0x0A, 0xFF};
    // The second argument is the width to pad to: 0x0A gives 0a rather than a, and 0x1f at width 8
    // gets six zeros in front.
    EXPECT_EQ(LowerHex(LId[0], 2) + LowerHex(LId[1], 2), "0aff");
    EXPECT_EQ(BytesToHexColons(LId, 2), "0a:ff");
    EXPECT_EQ(LowerHex(0x1f, 8), "0000001f");
}

TEST_F(SessionTest, AMemoryModeSessionWhoseHandshakeNeverEndedIsFreedQuietly) {
    TIdSSLContext LContext;
    LContext.SetCertFile(PKI().Localhost().Chain);
    LContext.SetKeyFile(PKI().Localhost().Key);
    LContext.SetupContext(true);
    auto LSession = std::make_unique<TIdSSLSocket>(nullptr);
    LSession->SetIO(true);
    LSession->SetSSLContext(&LContext);
    // Memory mode exchanges its records through buffers, so Accept needs no valid socket. As no
    // client bytes are ever supplied, the handshake below cannot finish.
    LSession->Accept(Id_INVALID_SOCKET);
    EXPECT_FALSE(LSession->IOSSL_HandShake());
    // Destroying the session is the step under test; it happens here while LContext still exists.
    LSession.reset();
}

}  // namespace
}  // namespace qzv
