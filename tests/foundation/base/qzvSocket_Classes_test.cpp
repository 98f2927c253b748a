/*
 * Checks that option groups copy themselves completely through Assign, refuse sources they do not
 * know, and that connections keep their identity, locks and order of teardown. The copying tests
 * fill a source with values unlike the defaults, assign it to a fresh target and read the target
 * back, so a forgotten member shows. Most groups are handled through TPersistent, where the
 * classes of both objects are settled at run time. Connections are stood in for by
 * TProbeConnection, which needs no network and reports what it saw of itself while being freed.
 */
#include "foundation/base/qzvSocket_Classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "foundation/base/qzvHTTP_Classes.h"
#include "foundation/base/qzvTCP_Classes.h"

namespace qzv {
namespace {

//--- Option groups ---------------------------------------------------------------------

TEST(qzvSocketTLS_Options, ClientsCheckCertificatesAndBindThe3xLibrary) {
    TqzvTCPTLS_Options LClient;
    EXPECT_TRUE(LClient.VerifyCertificate);
    // A depth of 0 is the starting value; FillTLS sets 4 so that the copy can be told from it.
    EXPECT_EQ(LClient.VerifyDepth, 0);
    EXPECT_EQ(LClient.OpenSSL_Options.APIVersion, oslAPI_3_0);
    EXPECT_TRUE(TqzvSocketTLS_Options().VerifyCertificate);
    // The servers' options do not ask clients for certificates by default.
    EXPECT_FALSE(TqzvSocketTLS_Options_Base().VerifyCertificate);
    EXPECT_FALSE(TqzvTCPTLS_Options_Base().VerifyCertificate);
    EXPECT_EQ(TqzvTCPOpenSSL_Options().APIVersion, oslAPI_3_0);
}

// Sets values that differ from the defaults, such as no certificate check and depth 4 where a
// client starts with a check and depth 0. A member that Assign left out would still hold its
// default in the target.
void FillTLS(TqzvSocketTLS_Options& A) {
    A.CertFile = "client.pem";
    A.KeyFile = "client.key";
    A.Password = "phrase";
    A.RootCertFile = "roots.pem";
    A.VerifyCertificate = false;
    A.VerifyDepth = 4;
    A.Version = tls1_3;
    A.IOHandler = iohSChannel;
    A.ALPNProtocols.Add("h2");
    A.ALPNProtocols.Add("http/1.1");
    A.OpenSSL_Options.APIVersion = oslAPI_1_1;
    A.OpenSSL_Options.LibPath = oslpCustomPath;
    A.OpenSSL_Options.LibPathCustom = "/opt/tls";
    A.OpenSSL_Options.UnixSymLinks = oslsSymLinksDontLoad;
    A.SChannel_Options.CertHash = "A1B2";
    A.SChannel_Options.CertStoreName = scsnRoot;
    A.SChannel_Options.CertStorePath = scspStoreLocalMachine;
    A.SChannel_Options.CipherList = "AES256";
}

// Takes the base class, so that one check serves targets of the base type and of the full type.
void ExpectBaseCopied(const TqzvSocketTLS_Options_Base& A) {
    EXPECT_EQ(A.CertFile, "client.pem");
    EXPECT_EQ(A.KeyFile, "client.key");
    EXPECT_EQ(A.Password, "phrase");
    EXPECT_EQ(A.RootCertFile, "roots.pem");
    EXPECT_FALSE(A.VerifyCertificate);
    EXPECT_EQ(A.VerifyDepth, 4);
    EXPECT_EQ(A.Version, tls1_3);
}

TEST(qzvSocketTLS_Options, AssignCopiesEverythingNestedIncluded) {
    TqzvTCPTLS_Options LSource;
    FillTLS(LSource);
    TqzvTCPTLS_Options LTarget;
    // An entry already in the target has to go: the list is replaced, not added to.
    LTarget.ALPNProtocols.Add("stale");
    LTarget.Assign(LSource);
    ExpectBaseCopied(LTarget);
    EXPECT_EQ(LTarget.IOHandler, iohSChannel);
    EXPECT_EQ(LTarget.ALPNProtocols.Text(), "h2\r\nhttp/1.1\r\n");
    EXPECT_EQ(LTarget.OpenSSL_Options.APIVersion, oslAPI_1_1);
    EXPECT_EQ(LTarget.OpenSSL_Options.LibPath, oslpCustomPath);
    EXPECT_EQ(LTarget.OpenSSL_Options.LibPathCustom, "/opt/tls");
    EXPECT_EQ(LTarget.OpenSSL_Options.UnixSymLinks, oslsSymLinksDefault) << "not copied: nothing reads it";
    EXPECT_EQ(LTarget.SChannel_Options.CertHash, "A1B2");
    EXPECT_EQ(LTarget.SChannel_Options.CertStoreName, scsnRoot);
    EXPECT_EQ(LTarget.SChannel_Options.CertStorePath, scspStoreLocalMachine);
    EXPECT_EQ(LTarget.SChannel_Options.CipherList, "AES256");
    // A copy, not a share.
    LSource.ALPNProtocols.Add("spdy/3");
    LSource.SChannel_Options.CipherList = "changed";
    // The source has a third protocol by now. A count of 2 shows that the target has a list of its
    // own.
    EXPECT_EQ(LTarget.ALPNProtocols.Count(), 2);
    EXPECT_EQ(LTarget.SChannel_Options.CipherList, "AES256");
}

TEST(qzvSocketTLS_Options, BaseSourceGivesItsOwnMembersOnly) {
    TqzvTCPTLS_Options LFull;
    FillTLS(LFull);
    TqzvSocketTLS_Options_Base LBase;
    // A base target takes its seven members from the fuller source and ignores the rest.
    LBase.Assign(LFull);
    ExpectBaseCopied(LBase);

    TqzvTCPTLS_Options LTarget;
    LTarget.ALPNProtocols.Add("h2");
    LTarget.Assign(LBase);
    ExpectBaseCopied(LTarget);
    // The source knows nothing of these members, so the target keeps what it had: the default
    // IOHandler here, and the one protocol added before the call.
    EXPECT_EQ(LTarget.IOHandler, iohOpenSSL);
    EXPECT_EQ(LTarget.ALPNProtocols.Count(), 1);
}

TEST(qzvSocketTLS_Options, SubOptionsAndListAreWrittenByCopy) {
    TqzvTCPTLS_Options LTarget;
    TStringList LProtocols;
    LProtocols.Add("h2");
    LTarget.SetALPNProtocols(LProtocols);
    // Emptying the caller's list must not reach the options, which would happen if the setter kept
    // a reference to it.
    LProtocols.Clear();
    EXPECT_EQ(LTarget.ALPNProtocols.Text(), "h2\r\n");
    TqzvTCPOpenSSL_Options LOpenSSL;
    LOpenSSL.LibPath = oslpDefaultFolder;
    LTarget.SetOpenSSL_Options(LOpenSSL);
    EXPECT_EQ(LTarget.OpenSSL_Options.LibPath, oslpDefaultFolder);
    TqzvSChannelClient_Options LSChannel;
    LSChannel.CipherList = "RC4";
    LTarget.SetSChannel_Options(LSChannel);
    EXPECT_EQ(LTarget.SChannel_Options.CipherList, "RC4");
}

// One option group: a source filled with values that differ from the
// defaults, and a check that a fresh target holds them after Assign.
struct TOptionsCase {
    // Names the group in a failure's message. The functions beside it make new objects that the
    // caller has to free, so that the table itself holds no options.
    const char* Name;
    std::function<TPersistent*()> NewFilled;
    std::function<TPersistent*()> NewEmpty;
    std::function<void(const TPersistent&)> ExpectFilled;
};

// Turns functions written for one group into a case that knows only TPersistent. T has to be given
// explicitly, as it cannot be deduced from a lambda. The functions are captured by value because
// the case outlives this call, and the cast to a reference raises bad_cast if the object is not a
// T.
template <class T>
TOptionsCase Case(const char* AName, std::function<void(T&)> AFill, std::function<void(const T&)> AExpect) {
    return {AName,
            [AFill] {
                // Handed out as a bare pointer; the test below puts it into a TOwned at once.
                T* L = new T();
                AFill(*L);
                return L;
            },
            [] { return new T(); },
            [AExpect](const TPersistent& A) { AExpect(dynamic_cast<const T&>(A)); }};
}

TEST(qzvOptions, EachGroupCopiesAllItsMembers) {
    const std::vector<TOptionsCase> LCases = {
        Case<TqzvTCPKeepAlive>(
            "keep-alive", [](auto& A) { A.Enabled = true; A.Interval = 5; A.Time = 7; },
            [](const auto& A) {
                EXPECT_TRUE(A.Enabled);
                EXPECT_EQ(A.Interval, 5);
                EXPECT_EQ(A.Time, 7);
            }),
        Case<TqzvTCPLogFile>(
            "log file", [](auto& A) { A.Enabled = true; A.FileName = "conn.log"; },
            [](const auto& A) {
                EXPECT_TRUE(A.Enabled);
                EXPECT_EQ(A.FileName, "conn.log");
            }),
        Case<TqzvTCPThrottle>(
            "throttle", [](auto& A) { A.Enabled = true; A.BitsPerSec = 9600; },
            [](const auto& A) {
                EXPECT_TRUE(A.Enabled);
                EXPECT_EQ(A.BitsPerSec, 9600);
            }),
        Case<TqzvHTTPProxy_Options>(
            "proxy",
            [](auto& A) {
                A.Enabled = true;
                A.Host = "127.0.0.1";
                A.Port = 1080;
                A.Username = "u";
                A.Password = "p";
                A.ProxyType = pxySocks5;
            },
            [](const auto& A) {
                EXPECT_TRUE(A.Enabled);
                EXPECT_EQ(A.Host, "127.0.0.1");
                EXPECT_EQ(A.Port, 1080);
                EXPECT_EQ(A.Username, "u");
                EXPECT_EQ(A.Password, "p");
                EXPECT_EQ(A.ProxyType, pxySocks5);
            }),
        Case<TqzvSSL_Verify_Certificate_Options>(
            "client certificates", [](auto& A) { A.FailIfNoCertificate = true; A.VerifyClientOnce = true; },
            [](const auto& A) {
                EXPECT_TRUE(A.FailIfNoCertificate);
                EXPECT_TRUE(A.VerifyClientOnce);
            }),
        Case<TqzvTCPWatchDog_Options>(
            "watchdog", [](auto& A) { A.Enabled = true; A.Interval = 5; A.Attempts = 3; },
            [](const auto& A) {
                EXPECT_TRUE(A.Enabled);
                EXPECT_EQ(A.Interval, 5);
                EXPECT_EQ(A.Attempts, 3);
            }),
    };
    for (const TOptionsCase& C : LCases) {
        SCOPED_TRACE(C.Name);
        TOwned<TPersistent> LSource(C.NewFilled());
        TOwned<TPersistent> LTarget(C.NewEmpty());
        // Called on the base class with a base reference, so it is the group's own override that
        // has to recognise the source and copy its members.
        LTarget->Assign(*LSource);
        C.ExpectFilled(*LTarget);
    }
}

TEST(qzvOptions, UnsupportedSourceRaises) {
    struct TCase {
        std::function<TPersistent*()> NewTarget;
        std::function<TPersistent*()> NewSource;
        const char* Message;
    };
    // The message names first the source's class and then the target's, as they are at run time,
    // although both are known here only as TPersistent. The third case shows that a nested group
    // is not accepted as a source for the options that contain it.
    const std::vector<TCase> LCases = {
        {[] { return new TqzvSocketThrottle(); }, [] { return new TqzvSocketLogFile(); },
         "Cannot assign a TqzvSocketLogFile to a TqzvSocketThrottle"},
        {[] { return new TqzvTCPKeepAlive(); }, [] { return new TqzvTCPWatchDog_Options(); },
         "Cannot assign a TqzvTCPWatchDog_Options to a TqzvTCPKeepAlive"},
        {[] { return new TqzvTCPTLS_Options(); }, [] { return new TqzvTCPOpenSSL_Options(); },
         "Cannot assign a TqzvTCPOpenSSL_Options to a TqzvTCPTLS_Options"},
        {[] { return new TqzvSocketSChannel_Options(); }, [] { return new TqzvSocketProxy_Options(); },
         "Cannot assign a TqzvSocketProxy_Options to a TqzvSocketSChannel_Options"},
    };
    for (const TCase& C : LCases) {
        TOwned<TPersistent> LTarget(C.NewTarget());
        TOwned<TPersistent> LSource(C.NewSource());
        try {
            LTarget->Assign(*LSource);
            // Reached only when Assign raised nothing. It records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << C.Message << ": no exception";
        } catch (const EConvertError& E) {
            EXPECT_EQ(E.Message(), C.Message);
        }
    }
}

//--- Connections and components ------------------------------------------------------------

// Reports whether it saw itself marked as freed while being freed.
class TProbeConnection : public TqzvTCPConnection {
public:
    // Without a counter the probe reports nothing. A counter that is given has to outlive the
    // connection, which writes to it while going away.
    explicit TProbeConnection(std::atomic<int>* AFreedSeen = nullptr) : FFreedSeen(AFreedSeen) {}
    void BeforeDestruction() override {
        // Looks at the mark before handing on to the base class, so the mark must have been set by
        // whoever started the freeing and not by the teardown itself.
        if (FFreedSeen && Freed()) ++*FFreedSeen;
        TqzvTCPConnection::BeforeDestruction();
    }

protected:
    // Fixed answers let a connection exist without any socket behind it.
    bool GetActive() override { return true; }
    String GetIP() override { return "127.0.0.1"; }
    String GetLocalIP() override { return "127.0.0.1"; }
    int32_t GetLocalPort() override { return 1; }
    int32_t GetPort() override { return 2; }
    TwsIPVersion GetIPVersion() override { return ipV4; }

private:
    std::atomic<int>* FFreedSeen;
};

TEST(qzvSocketConnection, GuidIsMadeOnceAndStaysTheSame) {
    TOwned<TProbeConnection> A(new TProbeConnection());
    TOwned<TProbeConnection> B(new TProbeConnection());
    // Sized before the threads start: each one writes only its own element and nothing moves the
    // storage meanwhile.
    std::vector<String> LSeen(4);
    std::vector<std::thread> LReaders;
    // The index is captured by value because the loop goes on changing it while the threads run.
    // All four ask for the Guid at about the same time, when none exists yet, and must still get
    // the same one.
    for (size_t I = 0; I < LSeen.size(); ++I) LReaders.emplace_back([&, I] { LSeen[I] = A->Guid(); });
    // Only after the joins may the results be read.
    for (std::thread& T : LReaders) T.join();
    const String LGuid = A->Guid();
    ASSERT_EQ(LGuid.size(), 32u);
    EXPECT_EQ(LGuid.find_first_not_of("0123456789ABCDEF"), String::npos) << LGuid;
    for (const String& S : LSeen) EXPECT_EQ(S, LGuid);
    EXPECT_NE(B->Guid(), LGuid);
    EXPECT_EQ(TqzvSocketConnection_Base::GuidOf(A.get()), LGuid);
    EXPECT_EQ(TqzvSocketConnection_Base::GuidOf(nullptr), "");
}

TEST(qzvSocketConnection, FreedIsSetBeforeTheTeardown) {
    std::atomic<int> LFreedSeen{0};
    TProbeConnection* C = new TProbeConnection(&LFreedSeen);
    EXPECT_FALSE(C->Freed());
    // Ends the object, so C is a bare pointer and is not used again.
    C->Free();
    EXPECT_EQ(LFreedSeen.load(), 1);

    TOwned<TqzvTCPComponent_Base> LComponent(new TqzvTCPComponent_Base());
    // The second way to free a connection has to set the mark as well, which brings the count from
    // 1 to 2. A null connection is accepted too.
    LComponent->FreeConnectionObject(new TProbeConnection(&LFreedSeen));
    EXPECT_EQ(LFreedSeen.load(), 2);
    LComponent->FreeConnectionObject(nullptr);
}

TEST(qzvTCPConnection, ReceivedStreamAndEndOfFrame) {
    TOwned<TProbeConnection> C(new TProbeConnection());
    TMemoryStream* LStream = C->MsgBinaryReceived();
    ASSERT_NE(LStream, nullptr);
    // The same stream each time: it belongs to the connection, so the test does not free it.
    EXPECT_EQ(C->MsgBinaryReceived(), LStream);
    // Each call appends one byte, so the order of the calls is the order of the bytes: 13 and then
    // 10 give CR LF.
    C->AddTCPEndOfFrame(13);
    C->AddTCPEndOfFrame(10);
    EXPECT_EQ(C->TCPEndOfFrame(), (TIdBytes{13, 10}));
    C->ClearTCPEndOfFrame();
    EXPECT_TRUE(C->TCPEndOfFrame().empty());
}

TEST(qzvSocketConnection, LocksAreSeparate) {
    TOwned<TProbeConnection> C(new TProbeConnection());
    C->DoEnterCS(0);
    bool LOtherGotLock1 = false;
    // Another thread is needed, as the one holding lock 0 might be let in again. If both numbers
    // led to the same lock, this thread would block and the join would not return.
    std::thread([&] {
        C->DoEnterCS(1);
        LOtherGotLock1 = true;
        C->DoLeaveCS(1);
    }).join();
    // Left before the expectations. The flag may be a plain bool since the join comes before its
    // reading.
    C->DoLeaveCS(0);
    EXPECT_TRUE(LOtherGotLock1);
    EXPECT_THROW(C->DoEnterCS(6), EAssertionFailed);
    EXPECT_THROW(C->DoEnterCS(-1), EAssertionFailed);
}

TEST(qzvHTTPComponentClientAuthToken_Base, EventsCarryTheComponent) {
    // Makes the two event methods public in a local subclass, so that the test can raise the
    // events directly.
    class TIssuer : public TqzvHTTPComponentClientAuthToken_Base {
    public:
        using TqzvHTTPComponentClientAuthToken_Base::DoAuthTokenErrorEvent;
        using TqzvHTTPComponentClientAuthToken_Base::DoAuthTokenEvent;
    };
    TOwned<TIssuer> L(new TIssuer());
    L->DoAuthTokenEvent("Bearer", "t", "d");  // nothing assigned: nothing happens
    String LSeen;
    L->OnAuthToken = [&](TObject* ASender, const String& AType, const String& AToken, const String& AData) {
        EXPECT_EQ(ASender, L.get());
        // Joins the three texts in order, so swapped arguments show in the result. The error
        // handler writes to the same variable, and its differing text proves which of the two
        // events came last.
        LSeen = AType + " " + AToken + " " + AData;
    };
    L->OnAuthTokenError = [&](TObject* ASender, const String& AError, const String& ADescription,
                              const String& AData) {
        EXPECT_EQ(ASender, L.get());
        LSeen = AError + " " + ADescription + " " + AData;
    };
    L->DoAuthTokenEvent("Bearer", "abc", "raw");
    EXPECT_EQ(LSeen, "Bearer abc raw");
    L->DoAuthTokenErrorEvent("invalid_grant", "expired", "raw");
    EXPECT_EQ(LSeen, "invalid_grant expired raw");
}

}  // namespace
}  // namespace qzv
