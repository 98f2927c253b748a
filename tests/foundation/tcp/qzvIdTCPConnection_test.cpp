// The connection's own logic over the in-memory transport: header blocks,
// handler and intercept assignment, disconnects and reply reading.
#include "foundation/tcp/qzvIdTCPConnection.h"

#include <gtest/gtest.h>

#include "foundation/io/qzvIdIOHandlerStack.h"
#include "support/MemoryIOHandler.h"

namespace qzv {
namespace {

using test::TMemoryIOHandler;

// Puts bytes into a memory handler and reads back what the connection wrote, so no test here needs
// a peer, a thread or a time-out. TConnectionOverMemory joins the two and lets the connection own
// the handler; its Handler pointer is only a view and dangles once the connection has replaced or
// freed that handler. Tests of the assignment rules start from a bare connection and keep handlers
// and intercepts in owners of their own. The closing tests use the socket handler without ever
// connecting it.
struct TConnectionOverMemory {
    TOwned<TIdTCPConnection> Connection{new TIdTCPConnection()};
    TMemoryIOHandler* Handler = new TMemoryIOHandler();
    TConnectionOverMemory() {
        Connection->SetIOHandler(Handler);
        // This has to follow SetIOHandler, because assigning a handler clears the managed flag; in
        // the other order nobody would free the handler.
        Connection->SetManagedIOHandler(true);
        Handler->Open();
    }
};

TEST(IdTCPConnection, WriteHeaderTurnsPairsIntoHeaderLinesInOneWrite) {
    TConnectionOverMemory C;
    TStringList L;
    L.Add("Name=value");
    L.Add("Key=a=b");
    L.Add("NoEquals");
    C.Connection->WriteHeader(&L);
    // Only the first equals sign becomes a colon and a space, so "Key=a=b" keeps its second one. A
    // line without any goes out as it is, and an empty line ends the block.
    EXPECT_EQ(C.Handler->WrittenText(), "Name: value\r\nKey: a=b\r\nNoEquals\r\n\r\n");
    EXPECT_EQ(C.Handler->WriteSizes().size(), 1u);
    // WriteHeader opens write buffering to get everything into one write, and must close it again.
    EXPECT_FALSE(C.Handler->WriteBufferingActive());
}

TEST(IdTCPConnection, WriteHeaderRefusesLineBreaksAndNul) {
    // The length 5 is needed for the last string: built from the literal alone, it would end
    // before the NUL.
    for (String LBad : {String("X=a\r\nInjected: 1"), String("X=a\nb"), String("X=a\rb"), String("X=a\0b", 5)}) {
        TConnectionOverMemory C;
        TStringList L;
        // A good line comes first, so that empty output proves that no part of the block leaves
        // before all of it is checked.
        L.Add("Fine=1");
        L.Add(LBad);
        try {
            C.Connection->WriteHeader(&L);
            ADD_FAILURE();
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), RSHeaderLineInvalid);
        }
        EXPECT_TRUE(C.Handler->Written().empty()) << "nothing was sent";
    }
}

TEST(IdTCPConnection, WriteHeaderInsideOpenBufferingStaysBuffered) {
    TConnectionOverMemory C;
    C.Handler->WriteBufferOpen();
    TStringList L;
    L.Add("A=1");
    C.Connection->WriteHeader(&L);
    // The caller's buffering encloses the one in WriteHeader, so only the outer WriteBufferClose
    // sends the block.
    EXPECT_TRUE(C.Handler->Written().empty());
    C.Handler->WriteBufferClose();
    EXPECT_EQ(C.Handler->WrittenText(), "A: 1\r\n\r\n");
}

TEST(IdTCPConnection, ReplacingAManagedHandlerFreesIt) {
    TConnectionOverMemory C;
    TOwned<TComponent> LWatcher(new TComponent());
    bool LFreed = false;
    // Registers with the target for its free notification and sets a flag when the target is
    // removed, so the test learns of the freeing without touching the freed object.
    struct TWatch : TComponent {
        bool* Flag;
        TComponent* Target;
        TWatch(bool* AFlag, TComponent* ATarget) : Flag(AFlag), Target(ATarget) { ATarget->FreeNotification(this); }
        void Notification(TComponent* A, TOperation O) override {
            if (A == Target && O == opRemove) *Flag = true;
            TComponent::Notification(A, O);
        }
    };
    TOwned<TWatch> LWatch(new TWatch(&LFreed, C.Handler));
    TOwned<TMemoryIOHandler> LNew(new TMemoryIOHandler());
    C.Connection->SetIOHandler(LNew.get());
    EXPECT_TRUE(LFreed);
    // The flag belonged to the old handler: the new one comes in as merely referred to, and LNew
    // goes on owning it.
    EXPECT_FALSE(C.Connection->ManagedIOHandler());
    EXPECT_EQ(C.Connection->IOHandler(), LNew.get());
    // A referred handler that is freed elsewhere is let go.
    LNew.reset();
    EXPECT_EQ(C.Connection->IOHandler(), nullptr);
    EXPECT_EQ(C.Connection->Socket(), nullptr);
}

TEST(IdTCPConnection, InterceptsOfConnectionAndHandlerMustAgree) {
    TOwned<TIdTCPConnection> LConnection(new TIdTCPConnection());
    TOwned<TIdConnectionIntercept> A(new TIdConnectionIntercept()), B(new TIdConnectionIntercept());
    LConnection->SetIntercept(A.get());
    TOwned<TMemoryIOHandler> H(new TMemoryIOHandler());
    H->SetIntercept(B.get());
    try {
        LConnection->SetIOHandler(H.get());
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), RSInterceptIsDifferent);
    }
    // The refused assignment changes nothing: the connection is left without a handler.
    EXPECT_EQ(LConnection->IOHandler(), nullptr);
    H->SetIntercept(nullptr);
    LConnection->SetIOHandler(H.get());
    EXPECT_EQ(H->Intercept(), A.get()) << "the connection's intercept goes to the handler";
    EXPECT_THROW(LConnection->SetIntercept(B.get()), EIdException) << "the handler holds another one";
    // One intercept cannot be swapped for another directly while a handler is assigned. Setting
    // null clears it on both sides, after which B is accepted.
    LConnection->SetIntercept(nullptr);
    EXPECT_EQ(H->Intercept(), nullptr);
    LConnection->SetIntercept(B.get());
    EXPECT_EQ(H->Intercept(), B.get());
    EXPECT_EQ(LConnection->Intercept(), B.get());
    LConnection->SetIOHandler(nullptr);
}

TEST(IdTCPConnection, DisconnectFiresOnceAndEmptyHandlerCalls) {
    TConnectionOverMemory C;
    int LDisconnected = 0;
    C.Connection->OnDisconnected = [&](TObject*) { ++LDisconnected; };
    C.Connection->Disconnect();
    C.Connection->Disconnect();
    EXPECT_EQ(LDisconnected, 1);
    TOwned<TIdTCPConnection> LBare(new TIdTCPConnection());
    // A connection without a handler reports "not connected" and does not fail on the null
    // pointer.
    EXPECT_THROW(LBare->SendCmd("NOOP"), EIdNotConnected);
    EXPECT_THROW(LBare->GetResponse(), EIdNotConnected);
    try {
        LBare->CheckForGracefulDisconnect(true);
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Not Connected");
    }
    // With false the same state is no error. The call stands outside the try block, so an
    // exception would fail the test.
    LBare->CheckForGracefulDisconnect(false);
}

TEST(IdTCPConnection, RepliesAcrossReadsAndInvalidCodes) {
    TConnectionOverMemory C;
    // The first feed ends in the middle of a code: "25" and "0-second" must be joined to
    // "250-second" before the line is parsed.
    C.Handler->Feed("250-first\r\n25");
    C.Handler->Feed("0-second\r\n250 last\r\n");
    EXPECT_EQ(C.Connection->GetResponse(250), 250);
    EXPECT_EQ(C.Connection->LastCmdResult()->Text()->Count(), 3);
    C.Handler->Feed("\r\n\r\nok\r\n");  // blank lines are skipped, then two letters end the reply
    try {
        C.Connection->GetResponse();
        ADD_FAILURE();
    } catch (const EIdException& E) {
        EXPECT_EQ(E.Message(), "Reply Code is not valid: ok");
    }
    C.Handler->Feed("421 Bye\r\n");
    // The invalid line was consumed when it raised, so the next reply is read from its start.
    EXPECT_EQ(C.Connection->GetResponse("421"), "421");
}

TEST(IdTCPConnection, CreateIOHandlerMakesTheDefaultAndManagesIt) {
    TOwned<TIdTCPConnection> LConnection(new TIdTCPConnection());
    LConnection->CreateIOHandler();
    ASSERT_NE(LConnection->IOHandler(), nullptr);
    EXPECT_EQ(LConnection->IOHandler()->ClassName(), "TIdIOHandlerStack");
    // Socket gives the same object as IOHandler, seen as a socket handler.
    EXPECT_EQ(LConnection->Socket(), LConnection->IOHandler());
    EXPECT_TRUE(LConnection->ManagedIOHandler());
}

//--- The socket handler's destination text --------------------------------------------

TEST(IdIOHandlerSocket, DestinationTable) {
    // Written is what SetDestination gets; the other fields are the host, port and destination
    // text expected afterwards.
    struct Case {
        const char* Written;
        String Host;
        int32_t Port;
        String Read;
    };
    const Case LCases[] = {
        {"example.com:8080", "example.com", 8080, "example.com:8080"},
        {"just-a-name", "old", 21, "old:21"},           // no colon: nothing changes
        {"host:notanumber", "host", 443, "host"},       // not a number: DefaultPort
        {"host: 99 ", "host", 99, "host:99"},           // trimmed
        {"[::1]:8443", "::1", 8443, "[::1]:8443"},
        {"[fe80::1]", "fe80::1", 21, "[fe80::1]:21"},   // brackets without port
        {"fe80::1", "fe80::1", 21, "[fe80::1]:21"},     // a bare literal is a host only
        {"host:443", "host", 443, "host"},              // DefaultPort is not shown
    };
    for (const Case& C : LCases) {
        TOwned<TIdIOHandlerStack> H(new TIdIOHandlerStack());
        // The three starting values differ so that each result shows its source: port 21 was left
        // alone, 443 is the default, and anything else was parsed. "host:notanumber" ends with
        // 443, for instance, and "[fe80::1]" with 21.
        H->SetDefaultPort(443);
        H->SetHost("old");
        H->SetPort(21);
        H->SetDestination(C.Written);
        EXPECT_EQ(H->Host(), C.Host) << C.Written;
        EXPECT_EQ(H->Port(), C.Port) << C.Written;
        EXPECT_EQ(H->Destination(), C.Read) << C.Written;
    }
}

TEST(IdIOHandlerSocket, MissingFileRaisesLikeEveryWriteFile) {
    TOwned<TIdIOHandlerStack> H(new TIdIOHandlerStack());
    // The handler is not connected, yet the error is about the file: the missing file is noticed
    // before any connection is needed.
    EXPECT_THROW(H->WriteFile("/nonexistent/qzv/file.bin", true), EIdFileNotFound);
}

}  // namespace
}  // namespace qzv
