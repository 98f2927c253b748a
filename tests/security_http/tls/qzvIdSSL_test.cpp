// The TLS handler base (plain until TLS is switched on) and the registry of
// TLS implementations.
#include "security_http/tls/qzvIdSSL.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/tcp/qzvIdTCPClient.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/LineServer.h"

namespace qzv {
namespace {

// A "TLS" that only counts: its records are the plain bytes.
class TCountingHandler : public TIdSSLIOHandlerSocketBase {
public:
    using TIdSSLIOHandlerSocketBase::TIdSSLIOHandlerSocketBase;
    // The copy has no owner and starts with both counts at zero; whoever asked for it must free
    // it.
    TIdSSLIOHandlerSocketBase* Clone() override { return new TCountingHandler(); }
    // There is nothing to negotiate, which lets a plain echo server be the peer even with
    // pass-through off.
    void StartSSL() override {}
    // Counts calls, not bytes, and is raised before the transfer, so a failing read is counted
    // too.
    std::atomic<int> Received{0};
    std::atomic<int> Sent{0};

protected:
    int32_t ReceiveTLS(TIdBytes& VBuffer) override {
        ++Received;
        // The qualified name bypasses virtual dispatch and reaches the socket layer beneath the
        // TLS base, so the bytes are moved unchanged.
        return TIdIOHandlerStack::ReadDataFromSource(VBuffer);
    }
    int32_t SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override {
        ++Sent;
        return TIdIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
    }
};

TEST(IdSSLIOHandlerSocketBase, ReadsAndWritesPlainBytesUntilPassThroughIsOff) {
    test::TLineServer LEcho(test::EchoLines());
    TOwned<TIdTCPClient> LClient(new TIdTCPClient());
    auto* LHandler = new TCountingHandler(LClient.get());
    LClient->SetIOHandler(LHandler);
    EXPECT_TRUE(LHandler->PassThrough());
    EXPECT_FALSE(LHandler->IsPeer());
    LClient->Connect("127.0.0.1", LEcho.Port());
    LClient->IOHandler()->WriteLn("plain");
    EXPECT_EQ(LClient->IOHandler()->ReadLn(), "plain");
    // Both counts still at zero show that the whole first exchange went around ReceiveTLS and
    // SendTLS.
    EXPECT_EQ(LHandler->Received.load(), 0);
    EXPECT_EQ(LHandler->Sent.load(), 0);
    // Switched on the open connection, so the next line travels over the same socket but through
    // the two overrides.
    LHandler->SetPassThrough(false);
    LClient->IOHandler()->WriteLn("through the layer");
    EXPECT_EQ(LClient->IOHandler()->ReadLn(), "through the layer");
    // Only more than zero is required, since a line may arrive in more than one read.
    EXPECT_GT(LHandler->Received.load(), 0);
    EXPECT_GT(LHandler->Sent.load(), 0);
}

class TFixedServerHandler : public TIdServerIOHandlerSSLBase {
public:
    using TIdServerIOHandlerSSLBase::TIdServerIOHandlerSSLBase;
    using TIdServerIOHandlerSSLBase::MakeClientIOHandler;
    // Remembers the handler it hands out, but the caller owns it. Without the using declaration
    // above, this override would hide the overload that takes a thread.
    TIdSSLIOHandlerSocketBase* MakeClientIOHandler() override { return Made = new TCountingHandler(); }
    TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() override { return nullptr; }
    TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() override { return nullptr; }
    TIdSSLIOHandlerSocketBase* Made = nullptr;
};

TEST(IdServerIOHandlerSSLBase, TheThreadFormGivesWhatTheArgumentLessFormMakes) {
    TOwned<TFixedServerHandler> L(new TFixedServerHandler());
    // The cast selects the overload that takes a thread. Comparing pointers afterwards shows that
    // it returned the very object the other form made, not a second one.
    TOwned<TIdIOHandler> LHandler(L->MakeClientIOHandler(static_cast<TIdYarn*>(nullptr)));
    EXPECT_EQ(LHandler.get(), L->Made);
}

TEST(IdSSLRegistry, OpenSSLAnnouncesItsClassesAndIsFoundAsATlsHandler) {
    TIdSSLRegistry* LRegistry = GSSLRegistry();
    ASSERT_NE(LRegistry, nullptr);
    TIdSSLRegEntry* LOpenSSL = nullptr;
    for (int32_t I = 0; I < LRegistry->Count(); ++I) {
        if (LRegistry->GetItem(I)->ProductName == "OpenSSL") LOpenSSL = LRegistry->GetItem(I);
    }
    ASSERT_NE(LOpenSSL, nullptr);
    EXPECT_EQ(LOpenSSL->ClientClass.ClassName(), "TIdSSLIOHandlerSocketOpenSSL");
    TOwned<TIdServerIOHandlerSSLBase> LServer(LOpenSSL->ServerClass.Create(nullptr));
    EXPECT_EQ(LServer->ClassName(), "TIdServerIOHandlerSSLOpenSSL");
    // Asks by base class only, so a registered TLS handler has to be found. This comes before
    // TCountingHandler is registered, as that class would match the same request.
    TOwned<TIdSSLIOHandlerSocketBase> LFound(TIdIOHandler::TryMakeIOHandler<TIdSSLIOHandlerSocketBase>());
    ASSERT_NE(LFound, nullptr);
    EXPECT_EQ(LFound->ClassName(), "TIdSSLIOHandlerSocketOpenSSL");

    // New entries go to the end, so the old count is the index of the one added next.
    const int32_t LCount = LRegistry->Count();
    RegisterSSLHandlerClasses("Counting", "V", "C", "D", "U", TIdIOHandlerClass::Of<TCountingHandler>(),
                              {"TFixedServerHandler", [](TComponent* AOwner) -> TIdServerIOHandlerSSLBase* {
                                   return new TFixedServerHandler(AOwner);
                               }});
    ASSERT_EQ(LRegistry->Count(), LCount + 1);
    TIdSSLRegEntry* LEntry = LRegistry->GetItem(LCount);
    EXPECT_EQ(LEntry->ProductName + LEntry->Vendor + LEntry->Copyright + LEntry->Description + LEntry->URL,
              "CountingVCDU");
    EXPECT_EQ(LEntry->ClientClass.ClassName(), "TCountingHandler");
    // The registry is shared by the whole process, so the entry is taken out again before other
    // tests can look up a TLS handler.
    LRegistry->Delete(LCount);
}

}  // namespace
}  // namespace qzv
