// The option groups of the WebSocket components and the items of a
// connection's outgoing queues: what each Assign copies (sub-objects into
// the owned ones), what it leaves, and what it refuses.
#include "websocket/connection/qzvWebSocket_Classes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <initializer_list>
#include <string>

#include "ai/jwt/qzvHTTP_JWT_Client.h"
#include "platform/rtl/SysUtils.h"
#include "support/CaseText.h"
#include "support/HexBytes.h"
#include "websocket/connection/qzvWebSocket_Client.h"

namespace qzv {
namespace {

using test::Bit;
using test::Num;
using test::Say;

// The message of what the step raises, or "no exception".
String Raised(const std::function<void()>& AStep) {
    // Only Exception and its descendants are turned into text; anything else passes through and
    // fails the test itself.
    try {
        AStep();
    } catch (const Exception& E) {
        // The class name goes in front of the message, so a row checks both. Catching by reference
        // keeps the raised object's own class.
        return E.ClassName() + ": " + E.Message();
    }
    return "no exception";
}

// One row of the table: Run builds its objects, assigns them and returns the values it read as one
// text, which must equal Seen. The order of the values in Run is therefore the order in Seen.
struct TAssignCase {
    const char* Name;
    std::function<String()> Run;
    const char* Seen;
};

// The rows capture nothing and make their objects inside Run, so no row depends on another. Flags
// are written as 1 or 0 and enum values as their numbers.
const TAssignCase AssignCases[] = {
    {"the protocol-version group copies its drafts into the owned drafts",
     [] {
         TqzvWSSpecifications S, T;
         S.Drafts.Hixie76 = true;
         S.RFC6455 = true;
         S.RFC8441 = true;
         // The address is noted before Assign(). The first value of the result shows that the
         // drafts were filled in place and not replaced by another object.
         TqzvWSDrafts* LOwned = &T.Drafts;
         T.Assign(S);
         S.Drafts.Hixie76 = false;
         TqzvWSDrafts LOther;
         // The setter copies too: Hixie76 is off in LOther, which gives the final 0, and T still
         // holds its own drafts object afterwards.
         T.SetDrafts(LOther);
         return Say({Bit(&T.Drafts == LOwned), Bit(T.RFC6455), Bit(T.RFC8441), Bit(T.Drafts.Hixie76)});
     },
     "1 1 1 0"},
    {"queue options copy the three levels",
     [] {
         TqzvWSQueueOptions S, T;
         S.Text.Level = qmLevel2;
         S.Binary.Level = qmLevel1;
         S.Ping.Level = qmLevel0;
         T.Assign(S);
         TqzvWSQueue LLevel;
         LLevel.Level = qmNone;
         // Replaces the level that Assign() brought for Ping. The result "3 2 0" is then qmLevel2,
         // qmLevel1 and qmNone by their enum numbers.
         T.SetPing(LLevel);
         return Say({Num(T.Text.Level), Num(T.Binary.Level), Num(T.Ping.Level)});
     },
     "3 2 0"},
    {"a log file takes UnMaskFrames only from another WebSocket log file",
     [] {
         TqzvWSLogFile S, T, U;
         // Turned off because a new log file has it on; otherwise a copied value could not be told
         // from the default.
         S.UnMaskFrames = false;
         S.Enabled = true;
         S.FileName = "ws.log";
         T.Assign(S);
         TqzvTCPLogFile LPlain;
         LPlain.FileName = "tcp.log";
         // A plain TCP log file has no UnMaskFrames to give. U takes the file name and keeps its
         // own setting, the 1 before "tcp.log".
         U.Assign(LPlain);
         return Say({Bit(T.UnMaskFrames), Bit(T.Enabled), T.FileName, Bit(U.UnMaskFrames), U.FileName});
     },
     "0 1 ws.log 1 tcp.log"},
    {"optimization options copy into their three groups",
     [] {
         TqzvWSOptimization_Options S, T;
         S.Connections.Enabled = true;
         S.Connections.CacheSize = 100;
         S.Connections.GroupLevel = 1;
         S.Channels.Enabled = true;
         S.ConnectionsFree.Enabled = false;
         S.ConnectionsFree.Interval = 5;
         // One call must reach the settings inside all three groups. Read back group by group they
         // are 1 100 1 for Connections, 1 for Channels and 0 5 for ConnectionsFree.
         T.Assign(S);
         return Say({Bit(T.Connections.Enabled), Num(T.Connections.CacheSize), Num(T.Connections.GroupLevel),
                     Bit(T.Channels.Enabled), Bit(T.ConnectionsFree.Enabled), Num(T.ConnectionsFree.Interval)});
     },
     "1 100 1 1 0 5"},
    {"server watchdog options pass the common three to client ones",
     [] {
         TqzvWSWatchDogServer_Options S;
         S.Enabled = true;
         S.Interval = 7;
         S.Attempts = 3;
         S.Monitor.Enabled = true;
         TqzvWSWatchDogClient_Options T;
         // Source and target are different classes here. Enabled, Interval and Attempts exist in
         // both and are copied; the source's Monitor is switched on to show that it does not stand
         // in the way.
         T.Assign(S);
         return Say({Bit(T.Enabled), Num(T.Interval), Num(T.Attempts)});
     },
     "1 7 3"},
    {"server watchdog options take their monitor only from their own class",
     [] {
         TqzvWSWatchDogServer_Options S, T, U;
         S.Interval = 9;
         S.Monitor.Enabled = true;
         S.Monitor.Timeout = 33;
         T.Assign(S);
         TqzvWSWatchDogClient_Options LClient;
         LClient.Interval = 4;
         // From client options U gets the Interval of 4, while its Monitor stays as a new object
         // has it: off, with a Timeout of 10. T, filled from its own class, shows 1 and 33
         // instead.
         U.Assign(LClient);
         return Say({Num(T.Interval), Bit(T.Monitor.Enabled), Num(T.Monitor.Timeout), Num(U.Interval),
                     Bit(U.Monitor.Enabled), Num(U.Monitor.Timeout)});
     },
     "9 1 33 4 0 10"},
    {"server OpenSSL options copy their own two only from their class",
     [] {
         TqzvOpenSSLServer_Options S, T, U;
         S.CipherList = "HIGH";
         S.ECDHE = true;
         S.LibPathCustom = "/opt/ssl";
         S.UnixSymLinks = oslsSymLinksLoad;
         T.Assign(S);
         TqzvTCPOpenSSL_Options LPlain;
         LPlain.LibPathCustom = "/usr/lib";
         // Set beforehand so that an overwrite would show. The plain OpenSSL options bring
         // LibPathCustom but no cipher list, and "kept" must survive the call.
         U.CipherList = "kept";
         U.Assign(LPlain);
         return Say({T.CipherList, Bit(T.ECDHE), T.LibPathCustom, Num(T.UnixSymLinks), U.CipherList, U.LibPathCustom});
     },
     "HIGH 1 /opt/ssl 2 kept /usr/lib"},
    {"server TLS options: the base's settings from client ones, the rest from their own class",
     [] {
         TqzvWSSSL_Options S, T, U;
         S.CertFile = "cert.pem";
         S.Port = 8443;
         S.OpenSSL_Options.CipherList = "HIGH";
         S.VerifyCertificate_Options.FailIfNoCertificate = true;
         T.Assign(S);
         TqzvWSTLS_Options LClient;
         LClient.CertFile = "client.pem";
         // Port belongs to the server class alone, so the client source must leave this 1 as it
         // is.
         U.Port = 1;
         // VerifyCertificate does come across: it is on in new client options and off in new
         // server ones, which is why U ends with 1 and T, copied from server options, with 0.
         U.Assign(LClient);
         return Say({T.CertFile, Num(T.Port), T.OpenSSL_Options.CipherList,
                     Bit(T.VerifyCertificate_Options.FailIfNoCertificate),
                     U.CertFile, Num(U.Port), Bit(U.VerifyCertificate), Bit(T.VerifyCertificate)});
     },
     "cert.pem 8443 HIGH 1 client.pem 1 1 0"},
    {"token options copy their three texts",
     [] {
         TqzvWSAuthentication_Token S, T;
         S.Enabled = true;
         S.AuthName = "JWT";
         S.AuthToken = "abc";
         T.Assign(S);
         return Say({Bit(T.Enabled), T.AuthName, T.AuthToken});
     },
     "1 JWT abc"},
    {"client authentication copies the groups' Enabled but not what a session learnt",
     [] {
         TqzvWSAuthenticationClient_Options S, T;
         S.Enabled = true;
         S.User = "u";
         S.Password = "p";
         S.URL.Enabled = true;
         S.Session.Enabled = true;
         S.Session.ID = "session-id";
         S.Token.Enabled = true;
         S.Token.AuthToken = "tok";
         TqzvHTTPComponentClient_JWT LIssuer(nullptr);
         // The source points at a real component, yet T.Token.JWT must still be null after the
         // copy: the link to the component is not passed on.
         S.Token.JWT = &LIssuer;
         // A session ID of the target's own. Assign() copies Session.Enabled but must leave this
         // text alone, so "mine" is expected and not "session-id".
         T.Session.ID = "mine";
         T.Assign(S);
         return Say({Bit(T.Enabled), T.User, T.Password, Bit(T.URL.Enabled), Bit(T.Session.Enabled), T.Session.ID,
                     Bit(T.Token.Enabled), T.Token.AuthToken, Bit(T.Token.JWT == nullptr)});
     },
     "1 u p 1 1 mine 1 tok 1"},
    {"client authentication from the base class takes Enabled only",
     [] {
         TqzvWSAuthentication_Options S;
         S.Enabled = true;
         TqzvWSAuthenticationClient_Options T;
         T.User = "kept";
         // The base class knows Enabled but no user, so the call switches T on and leaves "kept"
         // in place.
         T.Assign(S);
         return Say({Bit(T.Enabled), T.User});
     },
     "1 kept"},
    {"load-balancer options copy the server lines",
     [] {
         TqzvWSLoadBalancerClient_Options S, T;
         S.Enabled = true;
         S.Host = "lb";
         S.Port = 8000;
         S.Servers.Add("ws:127.0.0.1:1");
         S.Servers.Add("wss:127.0.0.1:2");
         T.Assign(S);
         // Emptying the source after the copy shows that T has lines of its own; a shared list
         // would read as empty in the result.
         S.Servers.Clear();
         TStringList LLines;
         LLines.Add("ws:h:3");
         TqzvWSLoadBalancerClient_Options U;
         U.SetServers(LLines);
         // The same check for the setter: U must still hold its line once the caller's list is
         // cleared.
         LLines.Clear();
         return Say({Bit(T.Enabled), T.Host, Num(T.Port), T.Servers.CommaText(), U.Servers.CommaText()});
     },
     "1 lb 8000 ws:127.0.0.1:1,wss:127.0.0.1:2 ws:h:3"},
    {"client options read and copy Parameters with its leading slash",
     [] {
         TqzvWSOptionsClient S, T;
         // Read before anything is set, and already "/": the getter never gives back an empty path
         // here.
         const String LEmpty = S.Parameters();
         S.SetParameters("chat?x=1");
         const String LSet = S.Parameters();
         // A text that starts with a slash gets no second one, whereas "chat?x=1" above became
         // "/chat?x=1".
         S.SetParameters("/already");
         const String LKept = S.Parameters();
         S.SetParameters("room");
         S.Origin = "http://o";
         S.CleanDisconnect = true;
         S.RaiseDisconnectExceptions = false;
         S.ValidateUTF8 = true;
         S.FragmentedMessages = frgAll;
         T.Assign(S);
         return Say({LEmpty, LSet, LKept, T.Parameters(), T.Origin, Bit(T.CleanDisconnect),
                     Bit(T.RaiseDisconnectExceptions),
                     Bit(T.ValidateUTF8), Num(T.FragmentedMessages)});
     },
     "/ /chat?x=1 /already /room http://o 1 0 1 2"},
    {"an unrelated source raises the conversion error",
     [] {
         TqzvWSQueue LQueue;
         TqzvWSDrafts LDrafts;
         TqzvWSAuthenticationClient_Options LAuth;
         TqzvWSWatchDogServer_Options LWatchDog;
         TqzvWSLogFile LLog;
         // The message names the source class first and the target second. Each pair is unrelated,
         // and the last two use the log file once as source and once as target, so both directions
         // are refused.
         return Raised([&] { LQueue.Assign(LDrafts); }) + " / " + Raised([&] { LAuth.Assign(LDrafts); }) + " / " +
                Raised([&] { LWatchDog.Assign(LLog); }) + " / " + Raised([&] { LLog.Assign(LQueue); });
     },
     "EConvertError: Cannot assign a TqzvWSDrafts to a TqzvWSQueue / EConvertError: Cannot assign a TqzvWSDrafts to a "
     "TqzvWSAuthenticationClient_Options / EConvertError: Cannot assign a TqzvWSLogFile to a "
     "TqzvWSWatchDogServer_Options / EConvertError: Cannot assign a TqzvWSQueue to a TqzvWSLogFile"},
};

// The fixture holds no state; what a case needs is built inside its Run.
class OptionsAssign : public ::testing::TestWithParam<TAssignCase> {};

// Run is called here, in the test body, so an exception it lets out fails that one case and not
// the building of the table.
TEST_P(OptionsAssign, CopiesWhatItsClassCopies) { EXPECT_EQ(GetParam().Run(), GetParam().Seen); }

INSTANTIATE_TEST_SUITE_P(Options, OptionsAssign, ::testing::ValuesIn(AssignCases),
                         [](const ::testing::TestParamInfo<TAssignCase>& AInfo) {
                             // Row names hold spaces and punctuation, which GoogleTest does not
                             // take in a test name.
                             return test::CaseName(AInfo.param.Name);
                         });

//--- Queued items --------------------------------------------------------------

TEST(QueuedItem, CopiesTheWholeStreamWhereverItStands) {
    // 2 * 1048576 + 12345 is 2109497 bytes: two full blocks of 1 MiB and a shorter third one, so
    // both the loop over the blocks and its remainder are used.
    const TBytes LData = test::PseudoRandomBytes(2 * 1048576 + 12345, 7);
    TBytesStream LSource(LData);
    // With the source standing at its end, a copy from the current position would bring nothing
    // over.
    LSource.SetPosition(LSource.Size());
    TqzvQueueObject LItem;
    EXPECT_EQ(LItem.Stream(), nullptr);
    LItem.SetStream(LSource);
    ASSERT_NE(LItem.Stream(), nullptr);
    // Points into the item's own stream, so it is used before SetStream() is called again.
    const auto* P = static_cast<const uint8_t*>(LItem.Stream()->Memory());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two vectors of over two million
    // bytes.
    EXPECT_TRUE(TBytes(P, P + LItem.Stream()->Size()) == LData) << "copied in 1 MiB blocks, from the start";
    // The copy is rewound, so whoever takes the item can read it from the first byte.
    EXPECT_EQ(LItem.Stream()->Position(), 0);
    EXPECT_TRUE(LSource.Bytes() == LData) << "the caller keeps its stream";

    TStringStream LSmall("next");
    // A second call replaces the contents. Appending, or keeping the old length, would give a size
    // far above 4.
    LItem.SetStream(LSmall);
    EXPECT_EQ(LItem.Stream()->Size(), 4);
    TMemoryStream LEmpty;
    // An empty source still leaves a stream in the item, of size 0, unlike the null of an item
    // that was never given one.
    LItem.SetStream(LEmpty);
    EXPECT_EQ(LItem.Stream()->Size(), 0);
}

TEST(QueuedItem, AQueueFreesWhatItHolds) {
    TqzvQueueList LQueue;
    for (int I = 0; I < 3; ++I) {
        auto* LItem = new TqzvQueueObject();
        // The source stream dies at the end of each pass while the item lives on in the queue, so
        // the item has to hold its own copy.
        TStringStream LData("payload");
        LItem->SetStream(LData);
        LQueue.AddObject(LItem);
    }
    // An item without a stream must be freed like the others.
    LQueue.AddObject(new TqzvQueueObject());
    EXPECT_FALSE(LQueue.IsEmpty());
    // Deletes the items and empties the list; the test keeps no pointers to them, as they belong
    // to the queue once added.
    LQueue.FreeObjects();
    EXPECT_TRUE(LQueue.IsEmpty());
    // The queue stays usable after FreeObjects(), and this item is left in it on purpose for the
    // destructor.
    LQueue.AddObject(new TqzvQueueObject());
    // The last one goes with the queue (the leak check of the sanitizer
    // build sees to that).
}

}  // namespace
}  // namespace qzv
