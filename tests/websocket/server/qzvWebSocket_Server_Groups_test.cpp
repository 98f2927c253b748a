// Server groups over connections that record what they are sent (or fail
// to send it): membership, the two events, broadcasts by group mask, and
// adds, removals and broadcasts from several threads at once.
#include "websocket/server/qzvWebSocket_Server_Groups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtl/FileUtils.h"
#include "support/CaseText.h"

namespace qzv {
namespace {

using test::Say;

// A connection that keeps the texts written to it, or fails every write.
class TRecordingConnection : public TqzvWSConnection {
public:
    explicit TRecordingConnection(bool AFails = false) : FFails(AFails) {}

    // Hands out a copy made under the lock, so a caller can walk the texts while other threads are
    // still writing.
    std::vector<String> Texts() {
        std::lock_guard<std::mutex> L(FLock);
        return FTexts;
    }
    // Only the second and later texts get a comma in front, so two "x" writes give "x,x" and no
    // writes give an empty string.
    std::string Joined() {
        std::string L;
        for (const String& T : Texts()) L += (L.empty() ? "" : ",") + T;
        return L;
    }

protected:
    String GetURL() override { return String(); }
    // The size and streaming checks pin down that a broadcast is a plain, unstreamed text write. A
    // failing connection throws before it records anything.
    void DoWriteText(const String& aText, int32_t aSize, TwsStreaming aStreaming) override {
        EXPECT_EQ(aSize, 0);
        EXPECT_EQ(aStreaming, stmNone);
        if (FFails) throw TqzvWSException("write failed");
        std::lock_guard<std::mutex> L(FLock);
        FTexts.push_back(aText);
    }
    void DoWriteBinary(TStream&, int32_t, TwsStreaming) override { ADD_FAILURE() << "groups send text only"; }
    // These fixed answers only satisfy the abstract interface; no test here checks them.
    bool GetActive() override { return true; }
    String GetIP() override { return "127.0.0.1"; }
    String GetLocalIP() override { return "127.0.0.1"; }
    int32_t GetLocalPort() override { return 80; }
    int32_t GetPort() override { return 50000; }
    TwsIPVersion GetIPVersion() override { return ipV4; }

private:
    // Set once at construction, so writers on several threads may read it without FLock.
    const bool FFails;
    std::mutex FLock;
    std::vector<String> FTexts;
};

// The groups list with its events written down as "+group" and "-group".
struct TGroups {
    // Both handlers capture this. The mutex member makes the struct impossible to copy or move, so
    // that pointer cannot go stale.
    TGroups() {
        Groups.OnClientAdded = [this](TObject* S, TqzvWSServerGroupItem* G, TqzvWSConnection*) {
            EXPECT_EQ(S, &Groups);
            // Handlers can run on several threads at once, and appending to the shared string
            // needs the lock.
            std::lock_guard<std::mutex> L(Lock);
            Events += "+" + G->ID() + " ";
        };
        Groups.OnClientRemoved = [this](TObject* S, TqzvWSServerGroupItem* G, TqzvWSConnection*) {
            EXPECT_EQ(S, &Groups);
            std::lock_guard<std::mutex> L(Lock);
            Events += "-" + G->ID() + " ";
        };
    }
    // The groups in list order, each with its member count.
    std::string Shape() {
        // The walk ends at the null that an index past the last group returns. It is a series of
        // separate calls, so the result is one consistent picture only while no other thread
        // changes the groups.
        std::string L;
        for (int32_t I = 0; TqzvWSServerGroupItem* G = Groups.GetGroupByIndex(I); ++I)
            L += G->ID() + ":" + test::Num(G->Clients().Count()) + " ";
        return L;
    }

    TqzvWSServerGroups Groups;
    std::mutex Lock;
    std::string Events;
};

TEST(ServerGroups, DoNothingBeforeTheFirstAdd) {
    TGroups L;
    TRecordingConnection C;
    L.Groups.BroadCast("*", "hello");
    L.Groups.Remove(&C);
    // Neither the broadcast nor the removal may bring the list into being; only an add does.
    EXPECT_FALSE(L.Groups.Initialized());
    EXPECT_EQ(L.Groups.Count(), 0);
    EXPECT_TRUE(C.Texts().empty());
    EXPECT_EQ(L.Events, "");
}

TEST(ServerGroups, AddAMemberOnceAndRemoveItFromEveryGroup) {
    TGroups L;
    TRecordingConnection A, B;
    EXPECT_TRUE(L.Groups.Add("room1", &A));
    EXPECT_FALSE(L.Groups.Add("room1", &A)) << "already a member";
    EXPECT_TRUE(L.Groups.Add("room1", &B));
    EXPECT_TRUE(L.Groups.Add("room2", &A));
    EXPECT_TRUE(L.Groups.Add("Room1", &A)) << "names compare exactly";
    EXPECT_TRUE(L.Groups.Initialized());
    EXPECT_EQ(L.Shape(), "room1:2 room2:1 Room1:1 ");
    // Five adds give four events, because the refused duplicate raises none.
    EXPECT_EQ(L.Events, "+room1 +room1 +room2 +Room1 ");

    // This pointer is used again after A is removed, which works because a group outlives its last
    // member.
    TqzvWSServerGroupItem* LRoom1 = L.Groups.GetGroupByIndex(0);
    EXPECT_EQ(LRoom1->Clients().GetClientByIndex(1)->Connection(), &B);
    EXPECT_EQ(LRoom1->Clients().GetClientByIndex(1)->ID(), B.Guid());
    EXPECT_EQ(LRoom1->Clients().GetClientByIndex(2), nullptr);
    EXPECT_EQ(L.Groups.GetGroupByIndex(3), nullptr);

    L.Events.clear();
    L.Groups.Remove(&A);
    EXPECT_EQ(L.Events, "-Room1 -room2 -room1 ") << "the last made group first";
    EXPECT_EQ(L.Shape(), "room1:1 room2:0 Room1:0 ") << "empty groups stay";
    // A has already left, so this returns false and raises no event: the text below still holds a
    // single "-room1".
    EXPECT_FALSE(LRoom1->Remove(&A));
    EXPECT_TRUE(LRoom1->Add(&A));
    EXPECT_EQ(L.Events, "-Room1 -room2 -room1 +room1 ") << "a group's own Add reaches the list's event";
}

TEST(ServerGroups, BroadcastReachesTheGroupsTheMaskMatches) {
    struct TRow {
        const char* Mask;
        const char* Expected;  // the groups reached, and what A got
    };
    // Masks ignore case, although group names compare exactly when adding. "room?" takes exactly
    // one more character, so it misses room10. A is in room1 and room2 and gets one text for each
    // matching group: "room*" gives it "m,m", "room1*" only "m".
    const std::vector<TRow> LRows = {
        {"*", "lobby room1 room2 room10 a=m,m"},
        {"room*", "room1 room2 room10 a=m,m"},
        {"ROOM1", "room1 a=m"},
        {"room?", "room1 room2 a=m,m"},
        {"room1*", "room1 room10 a=m"},
        {"room[2-9]", "room2 a=m"},
        {"room[!1]", "room2 a=m"},
        {"lob[abc]y", "lobby a="},
        {"nothing", "a="},
        {"", "a="},
    };
    const std::vector<String> LNames = {"lobby", "room1", "room2", "room10"};
    for (const TRow& R : LRows) {
        TqzvWSServerGroups LGroups;
        // One member of its own per group tells which groups were reached;
        // A belongs to two of them.
        std::map<String, TRecordingConnection> LProbes;
        // Indexing builds each probe in place, and map nodes never move, so the stored pointers
        // stay good as later names are inserted.
        for (const String& N : LNames) LGroups.Add(N, &LProbes[N]);
        TRecordingConnection A;
        LGroups.Add("room1", &A);
        LGroups.Add("room2", &A);
        LGroups.BroadCast(R.Mask, "m");
        std::string LReached;
        for (const String& N : LNames) {
            if (!LProbes[N].Texts().empty()) LReached += N + " ";
        }
        EXPECT_EQ(LReached + "a=" + A.Joined(), R.Expected) << R.Mask;
    }
}

TEST(ServerGroups, AFailingMemberDoesNotStopTheBroadcast) {
    TqzvWSServerGroups LGroups;
    TRecordingConnection A, B;
    TRecordingConnection LBroken(true);
    LGroups.Add("g", &A);
    // The broken member sits between A and B in "g" and ahead of A in "h", so B's text and A's
    // second one arrive only if sending goes on after a failure.
    LGroups.Add("g", &LBroken);
    LGroups.Add("g", &B);
    LGroups.Add("h", &LBroken);
    LGroups.Add("h", &A);
    EXPECT_NO_THROW(LGroups.BroadCast("*", "x"));
    EXPECT_EQ(A.Joined(), "x,x");
    EXPECT_EQ(B.Joined(), "x");
}

TEST(ServerGroups, AnUnclosedSetInTheMaskIsTheCallersError) {
    TqzvWSServerGroups LGroups;
    TRecordingConnection A;
    LGroups.Add("g", &A);
    EXPECT_THROW(LGroups.BroadCast("g[", "x"), EMaskException);
    // The lock was given back.
    std::thread LOther([&] { LGroups.BroadCast("g", "y"); });
    LOther.join();
    EXPECT_EQ(A.Joined(), "y");
}

TEST(ServerGroups, HoldTogetherUnderAddsRemovalsAndBroadcastsFromManyThreads) {
    TGroups L;
    constexpr int KConnections = 16;
    constexpr int KRounds = 200;
    std::vector<std::unique_ptr<TRecordingConnection>> LConnections;
    for (int I = 0; I < KConnections; ++I) LConnections.push_back(std::make_unique<TRecordingConnection>());
    std::vector<std::thread> LThreads;
    for (int T = 0; T < 4; ++T) {
        LThreads.emplace_back([&, T] {
            for (int R = 0; R < KRounds; ++R) {
                // The threads start at connections 0, 7, 14 and 5 and step by one each round, so
                // their paths overlap and each visits all 16.
                TRecordingConnection* C = LConnections[(T * 7 + R) % KConnections].get();
                L.Groups.Add("g" + std::to_string(R % 5), C);
                // Every thread adds the same connection to the same new
                // group now and then: one member, one group.
                L.Groups.Add("shared", LConnections[0].get());
                // When C is the first connection, this also takes it out of "shared", so that
                // membership comes and goes during the run.
                if (R % 3 == 0) L.Groups.Remove(C);
                if (R % 4 == 0) L.Groups.BroadCast("g*", "b");
            }
        });
    }
    // All threads must finish before the checks, which read Events without its lock.
    for (auto& T : LThreads) T.join();
    int LShared = 0;
    for (int32_t I = 0; TqzvWSServerGroupItem* G = L.Groups.GetGroupByIndex(I); ++I) {
        if (G->ID() == "shared") {
            ++LShared;
            // The count is one however the threads interleave: the last round, 199, is not a
            // multiple of 3, so any thread that removes the first connection adds it to "shared"
            // again in a later round.
            EXPECT_EQ(G->Clients().Count(), 1);
        }
    }
    EXPECT_EQ(LShared, 1);
    // Five groups, g0 to g4, from R % 5, plus "shared"; emptied groups still count.
    EXPECT_EQ(L.Groups.Count(), 6);
    // Every member still listed is a connection that was added and not
    // removed since: removing all of them empties every group.
    for (auto& C : LConnections) L.Groups.Remove(C.get());
    for (int32_t I = 0; TqzvWSServerGroupItem* G = L.Groups.GetGroupByIndex(I); ++I)
        EXPECT_EQ(G->Clients().Count(), 0) << G->ID();
    // Each "+" was balanced by a "-".
    size_t LPlus = 0, LMinus = 0;
    // No group name contains either sign, so counting characters counts events.
    for (char Ch : L.Events) {
        LPlus += Ch == '+';
        LMinus += Ch == '-';
    }
    EXPECT_EQ(LPlus, LMinus);
}

}  // namespace
}  // namespace qzv
