// SOCKS 4, 4A and 5 through real proxies on loopback (dante's danted,
// microsocks) and through small scripted ones where the test needs to see
// or shape the exact bytes.
#include "foundation/tcp/qzvIdSocks.h"

#include <gtest/gtest.h>

#include <mutex>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "support/LineServer.h"
#include "support/SocksServers.h"

namespace qzv {
namespace {

using test::TLineServer;
using test::TPeerLink;

// A client whose stack handler goes through a SOCKS proxy to the target.
struct TProxiedClient {
    TOwned<TIdTCPClient> Client{new TIdTCPClient()};
    TOwned<TIdSocksInfo> Socks{new TIdSocksInfo()};
    // Borrowed from the client, which owns the handler. A failed Connect frees it, so neither this
    // pointer nor Proxy() may be used after one.
    TIdIOHandlerStack* Handler = nullptr;

    // Version, host and port are set before the proxy is handed over, because the handler takes a
    // copy at that point. Changes made to Socks later would not reach the connection; tests make
    // them through Proxy().
    TProxiedClient(TSocksVersion AVersion, uint16_t AProxyPort, const String& ATargetHost, uint16_t ATargetPort) {
        Socks->SetVersion(AVersion);
        Socks->SetHost("127.0.0.1");
        Socks->SetPort(AProxyPort);
        Client->CreateIOHandler();
        Handler = dynamic_cast<TIdIOHandlerStack*>(Client->IOHandler());
        Handler->SetTransparentProxy(Socks.get());  // no owner: copied
        Client->SetHost(ATargetHost);
        Client->SetPort(ATargetPort);
    }
    // Gives the handler's own copy of the settings. The cast holds because the constructor
    // assigned a TIdSocksInfo.
    TIdSocksInfo* Proxy() { return static_cast<TIdSocksInfo*>(Handler->TransparentProxy()); }
    String Echo(const String& ALine) {
        Client->IOHandler()->WriteLn(ALine);
        return Client->IOHandler()->ReadLn();
    }
};

class IdSocksRealProxy : public ::testing::Test {
protected:
    // Reached by dante by the name localhost too.
    TLineServer Target{test::EchoLines(), test::TLoopback::Both};
};

TEST_F(IdSocksRealProxy, Socks4ThroughDante) {
    test::TDanteServer LDante;
    ASSERT_TRUE(LDante.Start()) << LDante.Error();
    TProxiedClient C(svSocks4, LDante.Port(), "127.0.0.1", Target.Port());
    C.Client->Connect();
    EXPECT_EQ(C.Echo("through socks 4"), "through socks 4");
    // The socket's peer is the proxy and not the target, which shows that the echoed line did not
    // bypass it.
    EXPECT_EQ(C.Client->Socket()->Binding()->PeerPort(), LDante.Port()) << "the socket went to the proxy";
    // A name is resolved here for SOCKS 4.
    TProxiedClient LByName(svSocks4, LDante.Port(), "localhost", Target.Port());
    LByName.Client->Connect();
    EXPECT_EQ(LByName.Echo("by name"), "by name");
}

TEST_F(IdSocksRealProxy, Socks5ThroughDanteByAddressAndByName) {
    test::TDanteServer LDante;
    ASSERT_TRUE(LDante.Start()) << LDante.Error();
    // Each host gets a new client, so the second connection starts with its own SOCKS exchange.
    for (const char* LHost : {"127.0.0.1", "localhost"}) {
        TProxiedClient C(svSocks5, LDante.Port(), LHost, Target.Port());
        C.Client->Connect();
        EXPECT_EQ(C.Echo(String("socks 5 to ") + LHost), String("socks 5 to ") + LHost);
        // The reply was read to its end: what follows is the target's.
        C.Client->IOHandler()->WriteLn("again");
        EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "again");
    }
}

TEST_F(IdSocksRealProxy, RefusedTargetsComeBackAsTheirSocksErrors) {
    test::TDanteServer LDante;
    ASSERT_TRUE(LDante.Start()) << LDante.Error();
    // Kept in scope to the end of the test, so that the port belongs to the same object through
    // both connects.
    test::TRefusedPort LDead;
    const uint16_t LDeadPort = LDead.Port();
    ASSERT_NE(LDeadPort, 0);
    TProxiedClient C4(svSocks4, LDante.Port(), "127.0.0.1", LDeadPort);
    EXPECT_THROW(C4.Client->Connect(), EIdSocksRequestFailed);
    TProxiedClient C5(svSocks5, LDante.Port(), "127.0.0.1", LDeadPort);
    try {
        C5.Client->Connect();
        ADD_FAILURE();
    } catch (const EIdSocksError& E) {
        // Which of these statuses dante picks for a refused port is left open. The exact match of
        // status and error is checked with a scripted server in ReplyStatusTable.
        EXPECT_TRUE(dynamic_cast<const EIdSocksServerConnectionRefusedError*>(&E) ||
                    dynamic_cast<const EIdSocksServerGeneralError*>(&E) ||
                    dynamic_cast<const EIdSocksServerHostUnreachableError*>(&E))
            << E.ClassName() << ": " << E.Message();
    }
    EXPECT_EQ(C5.Client->IOHandler(), nullptr) << "the managed handler went with the failed connect";
}

TEST_F(IdSocksRealProxy, Socks5WithUserNameAndPasswordThroughMicrosocks) {
    test::TMicroSocks LMicro;
    ASSERT_TRUE(LMicro.Start("bob", "s3cret")) << LMicro.Error();
    {
        TProxiedClient C(svSocks5, LMicro.Port(), "127.0.0.1", Target.Port());
        // Set on the handler's copy, after the hand-over and before Connect, which is when they
        // are used.
        C.Proxy()->SetAuthentication(saUsernamePassword);
        C.Proxy()->SetUsername("bob");
        C.Proxy()->SetPassword("s3cret");
        C.Client->Connect();
        EXPECT_EQ(C.Echo("authenticated"), "authenticated");
    }
    {
        TProxiedClient C(svSocks5, LMicro.Port(), "127.0.0.1", Target.Port());
        C.Proxy()->SetAuthentication(saUsernamePassword);
        C.Proxy()->SetUsername("bob");
        // The server accepts the method here and then turns down the password, which gives
        // EIdSocksAuthError. In the block after this one no common method is found at all, and the
        // error is EIdSocksAuthMethodError.
        C.Proxy()->SetPassword("wrong");
        try {
            C.Client->Connect();
            ADD_FAILURE();
        } catch (const EIdSocksAuthError& E) {
            EXPECT_EQ(E.Message(), "Authentication error to socks server.");
        }
    }
    {
        // Asking for no authentication where the server wants it.
        TProxiedClient C(svSocks5, LMicro.Port(), "127.0.0.1", Target.Port());
        try {
            C.Client->Connect();
            ADD_FAILURE();
        } catch (const EIdSocksAuthMethodError& E) {
            EXPECT_EQ(E.Message(), "Invalid socks authentication method.");
        }
    }
}

TEST_F(IdSocksRealProxy, Socks4AThroughTheTestsOwnProxySendsTheName) {
    test::TSocks4aProxy LProxy;
    TProxiedClient C(svSocks4A, LProxy.Port(), "localhost", Target.Port());
    C.Proxy()->SetUsername("me");
    C.Client->Connect();
    EXPECT_EQ(C.Echo("four a"), "four a");
    ASSERT_EQ(LProxy.Requests().size(), 1u);
    // The port goes high byte first: 8080, which is 0x1F90, would be sent as 1F 90.
    std::string LPort{char(Target.Port() >> 8), char(Target.Port() & 0xFF)};
    // Version 4, command 1, port, then the address 0.0.0.1. An address of this form tells a 4A
    // proxy that a host name follows the user name, each closed by a zero byte. The strings are
    // built with explicit lengths because a literal would otherwise end at its first zero.
    EXPECT_EQ(LProxy.Requests()[0], std::string("\x04\x01", 2) + LPort + std::string("\0\0\0\x01", 4) + "me" +
                                        std::string(1, '\0') + "localhost" + std::string(1, '\0'));
}

TEST_F(IdSocksRealProxy, Socks4SendsTheResolvedAddressAndNoName) {
    test::TSocks4aProxy LProxy;
    TProxiedClient C(svSocks4, LProxy.Port(), "localhost", Target.Port());
    C.Client->Connect();
    EXPECT_EQ(C.Echo("four"), "four");
    ASSERT_EQ(LProxy.Requests().size(), 1u);
    std::string LPort{char(Target.Port() >> 8), char(Target.Port() & 0xFF)};
    // The name was resolved before sending, so the address is 7F 00 00 01. The lone zero byte
    // closes an empty user name, and nothing follows it.
    EXPECT_EQ(LProxy.Requests()[0], std::string("\x04\x01", 2) + LPort + std::string("\x7F\0\0\x01", 4) +
                                        std::string(1, '\0'));
}

// The socket connects to A (dante, SOCKS 5), A opens a tunnel to B (the
// test's SOCKS 4A proxy) and B opens the one to the target.
TEST_F(IdSocksRealProxy, ChainedProxies) {
    test::TDanteServer LDante;
    ASSERT_TRUE(LDante.Start()) << LDante.Error();
    test::TSocks4aProxy LInner;
    // Owning both proxies makes the handler refer to A instead of copying it. It is declared
    // before the client and so outlives it.
    TOwned<TComponent> LForm(new TComponent());
    auto* A = new TIdSocksInfo(LForm.get());
    auto* B = new TIdSocksInfo(LForm.get());
    A->SetVersion(svSocks5);
    A->SetHost("127.0.0.1");
    A->SetPort(LDante.Port());
    B->SetVersion(svSocks4A);
    B->SetHost("127.0.0.1");
    B->SetPort(LInner.Port());
    // The link leads from the first hop to the next: A is the one the socket connects to, B the
    // one reached through A.
    A->SetChainedProxy(B);
    TOwned<TIdTCPClient> C(new TIdTCPClient());
    C->CreateIOHandler();
    auto* LHandler = dynamic_cast<TIdIOHandlerStack*>(C->IOHandler());
    LHandler->SetTransparentProxy(A);  // has an owner: referred to
    EXPECT_EQ(LHandler->TransparentProxy(), A);
    C->SetHost("localhost");
    C->SetPort(Target.Port());
    C->Connect();
    C->IOHandler()->WriteLn("two hops");
    EXPECT_EQ(C->IOHandler()->ReadLn(), "two hops");
    // One request at the inner proxy shows that the second hop was really used, and the name in it
    // that localhost travelled unresolved through A.
    ASSERT_EQ(LInner.Requests().size(), 1u);
    EXPECT_NE(LInner.Requests()[0].find("localhost"), std::string::npos);
    // The connection is closed before A is freed, so that no open connection depends on it.
    C->Disconnect();
    // Freeing a referred proxy clears the handler's reference.
    A->Free();
    EXPECT_EQ(LHandler->AssignedTransparentProxy(), nullptr);
}

TEST(IdSocks, CircularChainsAreRefused) {
    TOwned<TIdSocksInfo> A(new TIdSocksInfo());
    TOwned<TIdSocksInfo> B(new TIdSocksInfo());
    // A leads to B, so setting A behind B would close the loop A, B, A, and following the chain
    // would never end. A proxy chained to itself is the shortest such loop. A refused link must
    // leave the property as it was, which the last check confirms.
    A->SetChainedProxy(B.get());
    try {
        B->SetChainedProxy(A.get());
        ADD_FAILURE();
    } catch (const EIdTransparentProxyCircularLink& E) {
        EXPECT_EQ(E.Message(), "TIdSocksInfo: Circular links are not allowed");
    }
    EXPECT_THROW(A->SetChainedProxy(A.get()), EIdTransparentProxyCircularLink);
    EXPECT_EQ(B->ChainedProxy(), nullptr);
}

//--- Scripted SOCKS 5 servers ------------------------------------------------------------

// Records the client's bytes and answers with the given replies.
struct TScriptedSocks5 {
    // Guards the three recorded strings, which the server's handler writes while the test reads
    // them. The answers below are not locked and have to be set before the client connects.
    std::mutex Lock;
    std::string Greeting, Auth, Request;
    std::string MethodAnswer = std::string("\x05\x00", 2);
    std::string Reply;
    std::string AfterReply;
    bool ExpectAuth = false;
    // Declared last and so destroyed first, while the strings and the mutex that its handler uses
    // still exist.
    std::unique_ptr<TLineServer> Server;

    TScriptedSocks5() {
        Server = std::make_unique<TLineServer>([this](TPeerLink& L) {
            // Three bytes are the version, a method count of 1 and that one method. A client
            // offering more methods would leave bytes behind that are then read as the next
            // message.
            std::string LGreeting = L.RecvExactly(3);
            {
                std::lock_guard<std::mutex> G(Lock);
                Greeting = LGreeting;
            }
            L.Send(MethodAnswer);
            // FF means that no method is acceptable, and the exchange ends here. The cast is
            // needed where char is signed: the byte is then -1 and would never equal 255.
            if (MethodAnswer[1] == char(0xFF)) return;
            if (ExpectAuth) {
                // The login is a version byte, the length and bytes of the user name, then the
                // same for the password. The lengths are read as uint8_t, or a length of 255 would
                // turn negative where char is signed.
                std::string LAuth = L.RecvExactly(2);
                LAuth += L.RecvExactly(uint8_t(LAuth[1]));
                std::string LLen = L.RecvExactly(1);
                LAuth += LLen + L.RecvExactly(uint8_t(LLen[0]));
                std::lock_guard<std::mutex> G(Lock);
                Auth = LAuth;
                // Sent after Auth is stored, so the bytes are already recorded when the client
                // gets its answer and Connect returns.
                L.Send(std::string("\x01\x00", 2));
            }
            std::string LHead = L.RecvExactly(4);
            std::string LRest;
            // The read may come back short if the client has given up, and the address type at
            // index 3 would not exist then. The type fixes the rest: 4 address bytes for type 1,
            // 16 for type 4, or a length byte and that many characters for type 3, plus 2 for the
            // port.
            if (LHead.size() == 4) {
                if (LHead[3] == 1) LRest = L.RecvExactly(4 + 2);
                if (LHead[3] == 4) LRest = L.RecvExactly(16 + 2);
                if (LHead[3] == 3) {
                    std::string LLen = L.RecvExactly(1);
                    LRest = LLen + L.RecvExactly(uint8_t(LLen[0]) + 2);
                }
            }
            {
                std::lock_guard<std::mutex> G(Lock);
                Request = LHead + LRest;
            }
            // Sent in one piece, so the target's first bytes arrive right behind the reply. A
            // client that read too much or too little of the reply would show it in its first
            // line.
            L.Send(Reply + AfterReply);
            // Waits for the client to close, so that the server does not cut the connection while
            // the test still reads.
            L.RecvUntilClosed(2000);
        });
    }
    // Port 4321 is 0x10E1, which is the 10 E1 at the end of the expected requests.
    TProxiedClient Client(const String& AHost) { return TProxiedClient(svSocks5, Server->Port(), AHost, 4321); }
};

TEST(IdSocksScripted, ReplyWithADomainNameIsReadToItsEnd) {
    TScriptedSocks5 S;
    // 4 + 1 + 9 + 2 = 16 bytes, then the target's first line.
    S.Reply = std::string("\x05\x00\x00\x03\x09", 5) + "proxy.lan" + std::string("\x10\xE1", 2);
    S.AfterReply = "DATA\r\n";
    TProxiedClient C = S.Client("target.example");
    C.Client->Connect();
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "DATA");
    // The server's handler may still be running, so the records are read under the lock.
    std::lock_guard<std::mutex> G(S.Lock);
    EXPECT_EQ(S.Greeting, std::string("\x05\x01\x00", 3));
    // The length byte 0E is 14, the number of characters in "target.example".
    EXPECT_EQ(S.Request, std::string("\x05\x01\x00\x03\x0E", 5) + "target.example" + std::string("\x10\xE1", 2))
        << "a name goes as ATYP 3 with its length, not resolved";
}

TEST(IdSocksScripted, IPv6LiteralGoesAsAddressType4) {
    TScriptedSocks5 S;
    // The bound address may be all zeros; it only has to be read in full, 16 bytes and a port,
    // before the target's line.
    S.Reply = std::string("\x05\x00\x00\x04", 4) + std::string(16, '\0') + std::string("\x00\x50", 2);
    S.AfterReply = "V6\r\n";
    TProxiedClient C = S.Client("::1");
    C.Client->Connect();
    EXPECT_EQ(C.Client->IOHandler()->ReadLn(), "V6");
    std::lock_guard<std::mutex> G(S.Lock);
    // The literal ::1 is sent as fifteen zero bytes and a 01, not as text.
    EXPECT_EQ(S.Request, std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + "\x01" +
                             std::string("\x10\xE1", 2));
}

TEST(IdSocksScripted, ServerRefusingEveryMethod) {
    TScriptedSocks5 S;
    S.MethodAnswer = std::string("\x05\xFF", 2);
    TProxiedClient C = S.Client("127.0.0.1");
    EXPECT_THROW(C.Client->Connect(), EIdSocksAuthMethodError);
}

TEST(IdSocksScripted, ReplyStatusTable) {
    struct Case {
        uint8_t Status;
        const char* Message;
    };
    // Status 9 stands for the values without a message of their own.
    const Case LCases[] = {{1, "General SOCKS server failure."}, {2, "Connection not allowed by ruleset."},
                           {3, "Network unreachable."},          {4, "Host unreachable."},
                           {5, "Connection refused."},           {6, "TTL expired."},
                           {7, "Command not supported."},        {8, "Address type not supported."},
                           {9, "Unknown socks error."}};
    for (const Case& L : LCases) {
        TScriptedSocks5 S;
        S.Reply = std::string("\x05", 1) + char(L.Status) + std::string("\x00\x01\x7F\x00\x00\x01\x00\x50", 8);
        TProxiedClient C = S.Client("127.0.0.1");
        try {
            C.Client->Connect();
            ADD_FAILURE() << int(L.Status);
        } catch (const EIdSocksError& E) {
            EXPECT_EQ(E.Message(), L.Message);
        }
    }
}

TEST(IdSocksScripted, CredentialsAreUtf8AndCutAt255Bytes) {
    TScriptedSocks5 S;
    S.ExpectAuth = true;
    S.MethodAnswer = std::string("\x05\x02", 2);
    S.Reply = std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50", 10);
    TProxiedClient C = S.Client("127.0.0.1");
    C.Proxy()->SetAuthentication(saUsernamePassword);
    C.Proxy()->SetUsername(String(300, 'u'));
    C.Proxy()->SetPassword("p\xC3\xA4ss");  // "päss"
    C.Client->Connect();
    std::lock_guard<std::mutex> G(S.Lock);
    EXPECT_EQ(S.Greeting, std::string("\x05\x01\x02", 3));
    // The lengths count bytes, not characters. The 300-letter user name is cut to 255, sent as FF,
    // and the four letters of the password take 5 bytes because its second letter needs two in
    // UTF-8.
    EXPECT_EQ(S.Auth, std::string("\x01\xFF", 2) + std::string(255, 'u') + "\x05" + "p\xC3\xA4ss");
}

TEST(IdSocksScripted, OverlongHostNameIsRefusedNotCut) {
    TScriptedSocks5 S;
    S.Reply = std::string("\x05\x00\x00\x01\x7F\x00\x00\x01\x00\x50", 10);
    // 256 letters and ".example" make 264 characters, more than the single length byte can tell. A
    // shortened name could lead to a different host, so Connect raises instead, unlike the user
    // name, which is cut.
    TProxiedClient C = S.Client(String(256, 'h') + ".example");
    EXPECT_THROW(C.Client->Connect(), EIdSocksHostNameTooLong);
}

TEST(IdSocksScripted, SilentServerIsReportedAsNotResponding) {
    // Closes without a single byte of answer, so the client's first read fails. That read error
    // stays available as the inner exception of the SOCKS one.
    TLineServer LMute([](TPeerLink& L) { L.Close(); });
    TProxiedClient C(svSocks5, LMute.Port(), "127.0.0.1", 4321);
    try {
        C.Client->Connect();
        ADD_FAILURE();
    } catch (const EIdSocksServerRespondError& E) {
        EXPECT_EQ(E.Message(), "Socks server did not respond.");
        EXPECT_TRUE(E.InnerException());
    }
}

//--- UDP relay datagrams -----------------------------------------------------------------

TEST(IdSocksUDP, DatagramHeaderTable) {
    struct Case {
        const char* Name;
        std::string Datagram;
        size_t BufferSize;
        int32_t Copied;
        String PeerIP;
        uint16_t PeerPort;
        TIdIPVersion Version;
        std::string Payload;
    };
    // Two reserved bytes, the fragment number 0 and address type 4, then the 16 bytes of ::1 and
    // port 0x0035, which is 53. The payload starts after these 22 bytes.
    const std::string LV6 = std::string("\0\0\0\x04", 4) + std::string(15, '\0') + "\x01" + std::string("\x00\x35", 2);
    // The cases cover the three address types, a buffer that is too small and datagrams that end
    // early. In the IPv4 case 01 BB is 443; in the name case the 03 after the type is the length
    // of "a.b". A payload that does not fit is cut and the count is what was copied. A header that
    // is cut short gives a count of 0.
    const Case LCases[] = {
        {"IPv6 ::1 port 53", LV6 + "answer", 64, 6, "0000:0000:0000:0000:0000:0000:0000:0001", 53, Id_IPv6,
         "answer"},
        {"IPv4", std::string("\0\0\0\x01\x7F\0\0\x01\x01\xBB", 10) + "hi", 8, 2, "127.0.0.1", 443, Id_IPv4, "hi"},
        {"domain", std::string("\0\0\0\x03\x03", 5) + "a.b" + std::string("\x00\x07", 2) + "xyz", 8, 3, "a.b", 7,
         Id_IPv4, "xyz"},
        {"payload larger than the buffer", LV6 + "0123456789", 4, 4, "0000:0000:0000:0000:0000:0000:0000:0001", 53,
         Id_IPv6, "0123"},
        {"four bytes only", std::string("\0\0\0\x01", 4), 8, 0, "", 0, Id_IPv4, ""},
        {"too short for its address", std::string("\0\0\0\x04\x01\x02", 6), 8, 0, "", 0, Id_IPv4, ""},
    };
    for (const Case& L : LCases) {
        TIdBytes LDatagram(L.Datagram.begin(), L.Datagram.end());
        TIdBytes LBuffer(L.BufferSize, 0);
        // The outputs start with values that the broken datagrams must not leave behind: those
        // rows expect an empty address, port 0 and Id_IPv4, so the decoder has to reset them even
        // when it gives up.
        String LIP = "unchanged";
        uint16_t LPort = 9;
        TIdIPVersion LVersion = Id_IPv6;
        int32_t LCopied = TIdSocksInfo::DecodeUDPDatagram(LDatagram, int32_t(LDatagram.size()), LBuffer, LIP, LPort,
                                                          LVersion);
        EXPECT_EQ(LCopied, L.Copied) << L.Name;
        EXPECT_EQ(LIP, L.PeerIP) << L.Name;
        EXPECT_EQ(LPort, L.PeerPort) << L.Name;
        EXPECT_EQ(LVersion, L.Version) << L.Name;
        // A negative count would make the end of the range lie before its start, so it is raised
        // to 0 here; the check of the count itself is above.
        EXPECT_EQ(std::string(LBuffer.begin(), LBuffer.begin() + std::max(LCopied, 0)), L.Payload) << L.Name;
    }
    // The sending side uses the same layout: three zero bytes, type 1, the four octets and the
    // port high byte first.
    EXPECT_EQ(TIdSocksInfo::MakeUDPRequestHeader("10.1.2.3", 53),
              (TIdBytes{0, 0, 0, 1, 10, 1, 2, 3, 0, 53}));
}

TEST(IdSocksUDP, Socks4HasNoUDP) {
    TOwned<TIdSocksInfo> L(new TIdSocksInfo());
    L->SetVersion(svSocks4);
    TOwned<TIdSocketHandle> LHandle(new TIdSocketHandle());
    // The handle has no socket yet, so the version has to be refused before the handle is put to
    // use. The same holds for receiving.
    EXPECT_THROW(L->OpenUDP(LHandle.get()), EIdSocksUDPNotSupportedBySOCKSVersion);
    TIdBytes LBuffer(4);
    String LIP;
    uint16_t LPort;
    TIdIPVersion LVersion;
    EXPECT_THROW(L->RecvFromUDP(LHandle.get(), LBuffer, LIP, LPort, LVersion, 0),
                 EIdSocksUDPNotSupportedBySOCKSVersion);
}

//--- The handler's proxy property ----------------------------------------------------------

TEST(IdSocksProxyProperty, TemporaryObjectsAreCopiedOwnedOnesReferred) {
    TOwned<TIdIOHandlerStack> H(new TIdIOHandlerStack());
    TOwned<TIdSocksInfo> LTemp(new TIdSocksInfo());
    LTemp->SetVersion(svSocks5);
    LTemp->SetHost("proxy");
    LTemp->SetAuthentication(saUsernamePassword);
    H->SetTransparentProxy(LTemp.get());
    auto* LCopy = dynamic_cast<TIdSocksInfo*>(H->TransparentProxy());
    ASSERT_NE(LCopy, nullptr);
    EXPECT_NE(LCopy, LTemp.get());
    EXPECT_EQ(LCopy->Host(), "proxy");
    EXPECT_EQ(LCopy->Version(), svSocks5);
    EXPECT_EQ(LCopy->Authentication(), saUsernamePassword);
    // Nothing here sets Enabled directly; the copy reports it with the host and version it was
    // given.
    EXPECT_TRUE(LCopy->Enabled());

    TOwned<TComponent> LForm(new TComponent());
    // Not held in a TOwned, because the form owns it and frees it; a second owner would free it
    // twice.
    auto* LPlaced = new TIdSocksInfo(LForm.get());
    H->SetTransparentProxy(LPlaced);
    EXPECT_EQ(H->TransparentProxy(), LPlaced);
    H->SetTransparentProxy(nullptr);
    EXPECT_EQ(H->AssignedTransparentProxy(), nullptr);
    EXPECT_EQ(LPlaced->Owner(), LForm.get()) << "a referred proxy is never freed by the handler";
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

// BIND: the proxy listens for a peer on the client's behalf; the second
// reply names the peer, and the data then flow as on any connection.
TEST(IdSocksBind, ThroughDanteWithBothVersions) {
    test::TDanteServer LDante;
    ASSERT_TRUE(LDante.Start()) << LDante.Error();
    for (TSocksVersion LVersion : {svSocks5, svSocks4}) {
        // Both versions start from a new handler, so no state of the first round reaches the
        // second.
        TOwned<TIdIOHandlerStack> H(new TIdIOHandlerStack());
        TOwned<TIdSocksInfo> LSettings(new TIdSocksInfo());
        LSettings->SetVersion(LVersion);
        LSettings->SetHost("127.0.0.1");
        LSettings->SetPort(LDante.Port());
        H->SetTransparentProxy(LSettings.get());
        // This is the handler's copy, made by the call above. The calls below go to it and no
        // longer to LSettings.
        TIdCustomTransparentProxy* LProxy = H->TransparentProxy();
        // Port 0 leaves the choice to the proxy. The port it picked is then read from the
        // handler's binding, where a peer has to connect.
        LProxy->Bind(H.get(), "127.0.0.1", 0, Id_IPv4);
        EXPECT_EQ(H->TransparentProxy(), LProxy) << "the handler's proxy is back";
        uint16_t LListenPort = H->Binding()->Port();
        ASSERT_NE(LListenPort, 0) << int(LVersion);
        // Running out of time gives false and not an exception, and the bind stays usable: the
        // second Listen on the same handler succeeds once the peer has connected.
        EXPECT_FALSE(LProxy->Listen(H.get(), 100)) << "nobody connected yet";
        int LFd = test::ConnectLoopback(LListenPort);
        ASSERT_GE(LFd, 0);
        test::TPeerLink LPeer(LFd);
        ASSERT_TRUE(LProxy->Listen(H.get(), 5000));
        EXPECT_EQ(H->Binding()->PeerIP(), "127.0.0.1");
        LPeer.Send("from the peer\r\n");
        EXPECT_EQ(H->ReadLn(), "from the peer");
        H->WriteLn("to the peer");
        EXPECT_EQ(LPeer.RecvLine(), "to the peer\r\n");
    }
}

}  // namespace
}  // namespace qzv

namespace qzv {
namespace {

TEST(IdSocksUDP, AssociationThroughDanteRelaysDatagrams) {
    test::TDanteServer LDante;
    ASSERT_TRUE(LDante.Start()) << LDante.Error();
    test::TUdpEcho LEcho;
    ASSERT_NE(LEcho.Port(), 0);
    TOwned<TIdSocksInfo> S(new TIdSocksInfo());
    S->SetVersion(svSocks5);
    S->SetHost("127.0.0.1");
    S->SetPort(LDante.Port());
    TOwned<TIdSocketHandle> U(new TIdSocketHandle());
    // The datagram socket is allocated and bound before OpenUDP, so it has a local address by the
    // time the association is made.
    U->AllocateSocket(win::SOCK_DGRAM, 0);
    U->SetIP("127.0.0.1");
    U->Bind();
    S->OpenUDP(U.get());
    S->SendToUDP(U.get(), "127.0.0.1", LEcho.Port(), Id_IPv4, TIdBytes{'p', 'i', 'n', 'g'});
    TIdBytes LBuffer(64, 0);
    String LIP;
    uint16_t LPort = 0;
    // Starts as the other version, so that the Id_IPv4 checked below must have been written by the
    // call.
    TIdIPVersion LVersion = Id_IPv6;
    int32_t LCount = S->RecvFromUDP(U.get(), LBuffer, LIP, LPort, LVersion, 5000);
    ASSERT_EQ(LCount, 4);
    EXPECT_EQ(String(LBuffer.begin(), LBuffer.begin() + 4), "ping");
    EXPECT_EQ(LIP, "127.0.0.1");
    // The sender reported is the echo server named in the relay's header, not the relay that the
    // datagram came from.
    EXPECT_EQ(LPort, LEcho.Port());
    EXPECT_EQ(LVersion, Id_IPv4);
    // A smaller buffer gets what fits, and the count says so.
    S->SendToUDP(U.get(), "127.0.0.1", LEcho.Port(), Id_IPv4, TIdBytes(100, 'x'));
    TIdBytes LSmall(10, 0);
    // The echo returns 100 bytes and the buffer holds 10, so the count is 10 and the rest is
    // dropped.
    EXPECT_EQ(S->RecvFromUDP(U.get(), LSmall, LIP, LPort, LVersion, 5000), 10);
    // The association is closed while its handle still exists.
    S->CloseUDP(U.get());
}

}  // namespace
}  // namespace qzv
