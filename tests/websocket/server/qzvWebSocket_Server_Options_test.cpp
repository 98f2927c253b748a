// The server's option groups and records: their defaults, what each Assign
// copies (sub-groups into the owned ones, lists by content), what it
// refuses, the read time-out's correction and the session id made once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/CaseText.h"
#include "websocket/server/qzvWebSocket_Server.h"
#include "websocket/server/qzvWebSocket_Server_Base.h"

namespace qzv {
namespace {

using test::Bit;
using test::Num;
using test::Say;

// Runs a step and turns a library exception into "class: message", so a refusal's type and text
// are compared as one string. A step that raises nothing gives "no exception", which makes a
// missing refusal show up as a readable mismatch. Exceptions not derived from Exception are not
// caught here and fail the test.
String Raised(const std::function<void()>& AStep) {
    try {
        AStep();
    } catch (const Exception& E) {
        return E.ClassName() + ": " + E.Message();
    }
    return "no exception";
}

// Validators that only need to be told apart.
class TJWT : public IqzvWSJWTValidator {
public:
    bool IsJWTTokenValid(TqzvWSConnection*, TStrings&) override { return false; }
    bool IsJWTTokenValid(TqzvWSConnection*, const String&) override { return false; }
    bool IsJWTUnauthorized(TqzvWSConnection*) override { return true; }
};
class TOAuth2 : public IqzvWSOAuth2Validator {
public:
    bool DoProcessHTTP(TqzvWSConnection*, TStrings&) override { return false; }
    bool IsOAuth2TokenValid(TqzvWSConnection*, TStrings&) override { return false; }
    bool IsOAuth2TokenValid(TqzvWSConnection*, const String&) override { return false; }
    bool IsOAuth2Unauthorized(TqzvWSConnection*) override { return true; }
    String TokenEndpointURL() override { return "/token"; }
};
class TProvider : public IqzvWSOAuth2ProviderValidator {
public:
    bool DoProcessHTTP(TqzvWSConnection*, TStrings&) override { return false; }
    bool IsOAuth2TokenValid(TqzvWSConnection*, TStrings&) override { return false; }
    bool IsOAuth2TokenValid(TqzvWSConnection*, const String&) override { return false; }
    bool IsPrivateEndpoint(const String&) override { return true; }
    bool IsPrivateRequest(TStrings&) override { return true; }
};

//--- What each group holds, as one line -----------------------------------------------------

std::string Seen(const TqzvWSOptionsServer& O) {
    // The order here fixes the order of the numbers in the expected texts. In "0 0 0 1 10 0 1 0"
    // the 10 is the read time-out and the 1 before it is JavascriptFiles. The time-out is taken
    // through ReadTimeOut(), so the text shows the corrected value and not the one that was set.
    return Say({Bit(O.CleanDisconnect), Num(O.FragmentedMessages), Bit(O.HTMLFiles), Bit(O.JavascriptFiles),
                Num(O.ReadTimeOut()), Num(O.WriteTimeOut), Bit(O.RaiseDisconnectExceptions), Bit(O.ValidateUTF8)});
}
std::string Seen(const TqzvWSAuthenticationServer_Options& O) {
    // The three validators are reduced to set or not set, so a test that cares which one arrived
    // must compare the pointers itself. The "users=" and "custom=" labels keep an empty list
    // visible in the text.
    return Say({Bit(O.Enabled), Bit(O.AllowNonAuth), "users=" + O.AuthUsers.CommaText(), Bit(O.URL.Enabled),
                Bit(O.Session.Enabled), Bit(O.Basic.Enabled), "custom=" + O.Basic.CustomHeaders.CommaText(),
                Bit(O.JWT.JWT != nullptr), Bit(O.OAuth.OAuth2 != nullptr), Bit(O.OAuth.OAuth2Provider != nullptr)});
}
std::string Seen(const TqzvWSFallBack_Options& O) {
    // The SSE retry comes last: with the defaults, "0 * * 0 3000" reads as Flash off, domain and
    // ports "*", events off, retry 3000.
    return Say({Bit(O.Flash.Enabled), O.Flash.Domain, O.Flash.Ports, Bit(O.ServerSentEvents.Enabled),
                Num(O.ServerSentEvents.Retry)});
}
std::string Seen(const TqzvWSHTTP2Server_Options& O) {
    // The group's own switches come first and the protocol settings after them. In the default
    // text the sixth and seventh numbers, 0 and 1, are EnableConnectProtocol and EnablePush,
    // followed by the five sizes and limits.
    const TqzvHTTP2ServerSettings& S = O.Settings;
    return Say({Bit(O.AltSvc.Enabled), Bit(O.Enabled), Bit(O.Events.OnConnect), Bit(O.Events.OnDisconnect),
                Num(O.FragmentedData), Bit(S.EnableConnectProtocol), Bit(S.EnablePush), Num(S.HeaderTableSize),
                Num(S.InitialWindowSize), Num(S.MaxConcurrentStreams), Num(S.MaxFrameSize),
                Num(S.MaxHeaderListSize)});
}
std::string Seen(const TqzvHTTPUploadFilesServer& O) {
    return Say({Num(O.MinSize), Bit(O.RemoveBoundaries), "dir=" + O.SaveDirectory, Num(O.StreamType)});
}
std::string Seen(const TqzvWSIOHandler_Options& O) {
    // Four completion-port numbers, then two for EPOLL, then the engine type. WorkOpThreads
    // therefore appears twice, first and fifth, once for each engine group.
    return Say({Num(O.IOCP.WorkOpThreads), Num(O.IOCP.AcceptExMultiplier), Num(O.IOCP.IOCPThreads),
                Num(O.IOCP.TimeOut), Num(O.EPOLL.WorkOpThreads), Num(O.EPOLL.EPOLLThreads), Num(O.IOHandlerType)});
}
std::string Seen(const TqzvWSLoadBalancerServer_Options& O) {
    return Say({Bit(O.AutoRegisterBindings), Num(O.AutoRestart), Bit(O.Enabled), "host=" + O.Host, Num(O.Port),
                "bindings=" + O.Bindings.CommaText(), "guid=" + O.Guid});
}

TEST(ServerOptions, StartWithTheirDefaults) {
    TqzvWSOptionsServer LOptions;
    EXPECT_EQ(Seen(LOptions), "0 0 0 1 10 0 1 0");
    EXPECT_EQ(TqzvWSSecurity_Options().OriginsAllowed, "");
    EXPECT_EQ(Seen(TqzvWSAuthenticationServer_Options()), "0 0 users= 0 0 0 custom= 0 0 0");
    EXPECT_EQ(Seen(TqzvWSFallBack_Options()), "0 * * 0 3000");
    EXPECT_EQ(Seen(TqzvWSHTTP2Server_Options()), "1 0 0 0 0 0 1 4096 65535 2147483647 16384 2147483647");
    EXPECT_EQ(Seen(TqzvHTTPUploadFilesServer()), "0 1 dir= 0");
    TqzvWSThreadPool_Options LPool;
    // The bare group starts with a PoolSize of 0; the server component sets its own default of 32
    // on top of it.
    EXPECT_EQ(Say({Num(LPool.MaxThreads), Num(LPool.PoolSize)}), "0 0");
    EXPECT_EQ(Seen(TqzvWSIOHandler_Options()), "0 1 0 30000 0 0 0");
    EXPECT_EQ(Seen(TqzvWSLoadBalancerServer_Options()), "0 0 0 host= 0 bindings= guid=");
}

TEST(ServerOptions, ReadTimeOutOfZeroOrLessReadsAsOne) {
    TqzvWSOptionsServer L;
    // Pairs of the value set and the value read. 0 and -5 are corrected to 1, 1 is the smallest
    // value that stays as it is, and 250 passes through.
    const std::vector<std::pair<int32_t, int32_t>> LRows = {{0, 1}, {-5, 1}, {1, 1}, {250, 250}};
    for (auto [LSet, LRead] : LRows) {
        L.SetReadTimeOut(LSet);
        EXPECT_EQ(L.ReadTimeOut(), LRead) << LSet;
        // Read a second time, because the first read must not leave a state that changes the
        // answer.
        EXPECT_EQ(L.ReadTimeOut(), LRead) << "kept: " << LSet;
    }
    // Connection threads read it all at once.
    L.SetReadTimeOut(0);
    std::vector<std::thread> LReaders;
    // Atomic because the four readers add to it at the same time.
    std::atomic<int> LOnes{0};
    for (int I = 0; I < 4; ++I)
        LReaders.emplace_back([&] {
            if (L.ReadTimeOut() == 1) ++LOnes;
        });
    // Joined before the count is read, so the increments of all four readers are in it.
    for (auto& T : LReaders) T.join();
    EXPECT_EQ(LOnes.load(), 4);
}

TEST(ServerOptions, AssignCopiesEveryMemberIntoTheOwnedGroups) {
    // The validators are declared outside the blocks so that they outlive the option groups that
    // point at them.
    TJWT LJWT;
    TOAuth2 LOAuth2;
    TProvider LProvider;
    {
        // The blocks below share one pattern: S gets values that differ from the defaults, T
        // starts with the defaults, and T is read after Assign. A member that Assign leaves out
        // then shows up as its default in the text.
        TqzvWSOptionsServer S, T;
        S.CleanDisconnect = true;
        S.FragmentedMessages = frgAll;
        S.HTMLFiles = true;
        S.JavascriptFiles = false;
        // Set to -3, read as 1. The default is 10, so a 1 in T proves that the time-out was
        // copied.
        S.SetReadTimeOut(-3);
        S.WriteTimeOut = 250;
        S.RaiseDisconnectExceptions = false;
        S.ValidateUTF8 = true;
        T.Assign(S);
        EXPECT_EQ(Seen(T), "1 2 1 0 1 250 0 1") << "the source's time-out arrives as read";
    }
    {
        TqzvWSSecurity_Options S, T;
        S.OriginsAllowed = "https://*.example.com,http://localhost";
        T.Assign(S);
        EXPECT_EQ(T.OriginsAllowed, "https://*.example.com,http://localhost");
    }
    {
        TqzvWSAuthenticationServer_Options S, T;
        S.Enabled = true;
        S.AllowNonAuth = true;
        // Two lines become two entries. The colon in "a:b" belongs to the value and must survive
        // the copy.
        S.AuthUsers.SetText("ann=a:b\r\nbob=2");
        S.URL.Enabled = true;
        S.Session.Enabled = true;
        S.Basic.Enabled = true;
        S.Basic.CustomHeaders.Add("X-A: 1");
        S.JWT.JWT = &LJWT;
        S.OAuth.OAuth2 = &LOAuth2;
        S.OAuth.OAuth2Provider = &LProvider;
        T.Assign(S);
        // CommaText joins the entries with commas and puts quotes around an entry that holds a
        // space, which is why "X-A: 1" is quoted and "ann=a:b" is not.
        EXPECT_EQ(Seen(T), "1 1 users=ann=a:b,bob=2 1 1 1 custom=\"X-A: 1\" 1 1 1");
        EXPECT_EQ(T.JWT.JWT, &LJWT);
        EXPECT_EQ(T.OAuth.OAuth2, &LOAuth2);
        EXPECT_EQ(T.OAuth.OAuth2Provider, &LProvider);
        // Only the links are copied: the components stay where they are.
        S.AuthUsers.Clear();
        S.Basic.CustomHeaders.Clear();
        // The source lists are empty by now, so counts of 2 and 1 show that T holds its own
        // strings.
        EXPECT_EQ(T.AuthUsers.Count(), 2);
        EXPECT_EQ(T.Basic.CustomHeaders.Count(), 1);
        // A setter copies into the owned group.
        TqzvWSAuthenticationServer_Basic LBasic;
        LBasic.CustomHeaders.Add("X-B: 2");
        T.SetBasic(LBasic);
        EXPECT_EQ(T.Basic.CustomHeaders.CommaText(), "\"X-B: 2\"");
        // The setter replaces the whole group and does not merge: Enabled was true from the Assign
        // above and falls back to the false of LBasic, just as "X-A: 1" gave way to "X-B: 2".
        EXPECT_FALSE(T.Basic.Enabled);
    }
    {
        TqzvWSFallBack_Options S, T;
        S.Flash.Enabled = true;
        S.Flash.Domain = "example.com";
        S.Flash.Ports = "843";
        S.ServerSentEvents.Enabled = true;
        S.ServerSentEvents.Retry = 10;
        T.Assign(S);
        EXPECT_EQ(Seen(T), "1 example.com 843 1 10");
    }
    {
        TqzvWSHTTP2Server_Options S, T;
        S.AltSvc.Enabled = false;
        S.Enabled = true;
        S.Events.OnConnect = true;
        S.Events.OnDisconnect = true;
        S.FragmentedData = h2fdAll;
        S.Settings.EnableConnectProtocol = true;
        S.Settings.EnablePush = false;
        S.Settings.HeaderTableSize = 1;
        S.Settings.InitialWindowSize = 2;
        S.Settings.MaxConcurrentStreams = 3;
        S.Settings.MaxFrameSize = 4;
        S.Settings.MaxHeaderListSize = 5;
        T.Assign(S);
        EXPECT_EQ(Seen(T), "0 1 1 1 2 1 0 1 2 3 4 5");
    }
    {
        TqzvHTTPUploadFilesServer S, T;
        // The first factor is 64 bits wide so that the product is too: 20 * 1024 * 1024 * 1024 is
        // 21474836480, more than 32 bits can hold. The size must come through Assign without being
        // cut.
        S.MinSize = int64_t{20} * 1024 * 1024 * 1024;
        S.RemoveBoundaries = false;
        S.SaveDirectory = "/srv/up/";
        S.StreamType = pstFileStream;
        T.Assign(S);
        EXPECT_EQ(Seen(T), "21474836480 0 dir=/srv/up/ 1");
    }
    {
        TqzvWSThreadPool_Options S, T;
        S.MaxThreads = 7;
        S.PoolSize = 32;
        T.Assign(S);
        EXPECT_EQ(Say({Num(T.MaxThreads), Num(T.PoolSize)}), "7 32");
    }
    {
        TqzvWSIOHandler_Options S, T;
        S.IOCP.WorkOpThreads = 2;
        S.IOCP.AcceptExMultiplier = 3;
        S.IOCP.IOCPThreads = 4;
        S.IOCP.TimeOut = 5;
        S.EPOLL.WorkOpThreads = 6;
        S.EPOLL.EPOLLThreads = 7;
        S.IOHandlerType = iohIOCP;
        T.Assign(S);
        EXPECT_EQ(Seen(T), "2 3 4 5 6 7 1");
    }
    {
        TqzvWSLoadBalancerServer_Options S, T;
        S.AutoRegisterBindings = true;
        S.AutoRestart = 30;
        S.Enabled = true;
        S.Host = "lb.example.com";
        S.Port = 8443;
        S.Bindings.Add("WSS:srv:443");
        S.Bindings.Add("WS:srv:80");
        S.Guid = "ABC";
        T.Assign(S);
        // Cleared before the comparison, so the two bindings in the text can only come from T's
        // own list.
        S.Bindings.Clear();
        EXPECT_EQ(Seen(T), "1 30 1 host=lb.example.com 8443 bindings=WSS:srv:443,WS:srv:80 guid=ABC");
    }
}

TEST(ServerOptions, EngineGroupsShareTheirWorkerCountOnly) {
    TqzvWSIOHandler_IOCP_Options LIOCP;
    TqzvWSIOHandler_EPOLL_Options LEPOLL;
    // Both EPOLL numbers are 9, so a wrongly copied EPOLLThreads would be seen in the third number
    // of the result.
    LEPOLL.WorkOpThreads = 9;
    LEPOLL.EPOLLThreads = 9;
    LIOCP.Assign(LEPOLL);
    // Only the 9 of WorkOpThreads crosses over; the multiplier 1 and the thread count 0 are still
    // the completion-port defaults.
    EXPECT_EQ(Say({Num(LIOCP.WorkOpThreads), Num(LIOCP.AcceptExMultiplier), Num(LIOCP.IOCPThreads)}), "9 1 0");
    TqzvWSIOHandler_IO_Options LIO;
    LIO.WorkOpThreads = 4;
    LEPOLL.Assign(LIO);
    // WorkOpThreads takes the 4, while EPOLLThreads keeps the 9 it had, since the source group
    // leaves it alone.
    EXPECT_EQ(Say({Num(LEPOLL.WorkOpThreads), Num(LEPOLL.EPOLLThreads)}), "4 9");
}

TEST(ServerOptions, AssignRefusesUnrelatedSources) {
    TqzvWSOptionsServer LOptions;
    TqzvWSLoadBalancerServer_Options LBalancer;
    TqzvWSThreadPool_Options LPool;
    TqzvWSFallBack_SSE LSSE;
    // Two records of the same class: this one refuses even its own kind, unlike the option groups,
    // which accept theirs.
    TqzvWSConnectionAuthentication LRecord, LOther;
    EXPECT_EQ(Raised([&] { LOptions.Assign(LBalancer); }),
              "EConvertError: Cannot assign a TqzvWSLoadBalancerServer_Options to a TqzvWSOptionsServer");
    EXPECT_EQ(Raised([&] { LPool.Assign(LSSE); }),
              "EConvertError: Cannot assign a TqzvWSFallBack_SSE to a TqzvWSThreadPool_Options");
    EXPECT_EQ(Raised([&] { LRecord.Assign(LOther); }),
              "EConvertError: Cannot assign a TqzvWSConnectionAuthentication to a TqzvWSConnectionAuthentication");
    // Authentication options of another side give their Enabled only.
    TqzvWSAuthentication_Options LPlain;
    LPlain.Enabled = true;
    TqzvWSAuthenticationServer_Options LServer;
    // Set beforehand to show that the Assign leaves it alone. In the "1 1" below, the first 1
    // comes from LPlain and the second is this one.
    LServer.AllowNonAuth = true;
    LServer.Assign(LPlain);
    EXPECT_EQ(Say({Bit(LServer.Enabled), Bit(LServer.AllowNonAuth)}), "1 1");
}

TEST(ServerConnectionAuthentication, MakesItsSessionIdOnce) {
    TqzvWSConnectionAuthentication L;
    EXPECT_EQ(Say({Bit(L.Authenticated), Num(L.AuthType), "user=" + L.User, "password=" + L.Password}),
              "0 0 user= password=");
    const String LFirst = L.SessionID();
    // Asserted first, as the character check below says nothing about the length. The id is 32
    // characters long, made of digits and upper-case A to F.
    ASSERT_EQ(LFirst.size(), 32u);
    EXPECT_EQ(LFirst.find_first_not_of("0123456789ABCDEF"), String::npos) << LFirst;
    // The id is kept after the first call; a fresh one at each call would leave nothing to look a
    // session up by.
    EXPECT_EQ(L.SessionID(), LFirst);
    EXPECT_NE(TqzvWSConnectionAuthentication().SessionID(), LFirst);
    // A given id replaces the made one and is returned as it is, without the 32-digit form.
    L.SetSessionID("given");
    EXPECT_EQ(L.SessionID(), "given");
}

}  // namespace
}  // namespace qzv
