#include "foundation/io/qzvIdIntercept.h"

#include <gtest/gtest.h>

#include <vector>

namespace qzv {
namespace {

TEST(IdIntercept, ChainOrderOfConnectSendReceiveDisconnect) {
    TOwned<TIdConnectionIntercept> A(new TIdConnectionIntercept());
    TOwned<TIdConnectionIntercept> B(new TIdConnectionIntercept());
    A->SetIntercept(B.get());
    std::vector<String> LLog;
    for (auto* I : {A.get(), B.get()}) {
        String LName = I == A.get() ? "A" : "B";
        I->OnConnect = [&LLog, LName](TIdConnectionIntercept*) { LLog.push_back(LName + " connect"); };
        I->OnDisconnect = [&LLog, LName](TIdConnectionIntercept*) { LLog.push_back(LName + " disconnect"); };
        I->OnSend = [&LLog, LName](TIdConnectionIntercept*, TIdBytes& V) {
            LLog.push_back(LName + " send");
            V.push_back(uint8_t(LName[0]));
        };
        I->OnReceive = [&LLog, LName](TIdConnectionIntercept*, TIdBytes& V) {
            LLog.push_back(LName + " receive");
            V.push_back(uint8_t(LName[0]));
        };
    }
    TOwned<TComponent> LConnection(new TComponent());
    A->Connect(LConnection.get());
    EXPECT_EQ(A->Connection(), LConnection.get());
    EXPECT_EQ(B->Connection(), LConnection.get());
    TIdBytes LOut{'x'};
    A->Send(LOut);
    EXPECT_EQ(LOut, (TIdBytes{'x', 'A', 'B'})) << "towards the wire: A first";
    TIdBytes LIn{'y'};
    A->Receive(LIn);
    EXPECT_EQ(LIn, (TIdBytes{'y', 'B', 'A'})) << "from the wire: B first";
    A->Disconnect();
    EXPECT_EQ(A->Connection(), nullptr);
    EXPECT_EQ(LLog, (std::vector<String>{"A connect", "B connect", "A send", "B send", "B receive", "A receive",
                                         "B disconnect", "A disconnect"}));
    EXPECT_TRUE(A->IsClient());
}

TEST(IdIntercept, CircularLinksAreRefusedAndTheOldLinkStays) {
    TOwned<TIdConnectionIntercept> A(new TIdConnectionIntercept());
    TOwned<TIdConnectionIntercept> B(new TIdConnectionIntercept());
    TOwned<TIdConnectionIntercept> C(new TIdConnectionIntercept());
    B->SetIntercept(A.get());
    A->SetIntercept(C.get());
    struct Case {
        TIdConnectionIntercept* From;
        TIdConnectionIntercept* To;
    };
    for (Case L : {Case{A.get(), B.get()}, Case{A.get(), A.get()}, Case{C.get(), B.get()}}) {
        TIdConnectionIntercept* LOld = L.From->Intercept();
        try {
            L.From->SetIntercept(L.To);
            ADD_FAILURE() << "circle accepted";
        } catch (const EIdInterceptCircularLink& E) {
            EXPECT_EQ(E.Message(), "TIdConnectionIntercept: Circular links are not allowed");
        }
        EXPECT_EQ(L.From->Intercept(), LOld);
    }
}

TEST(IdIntercept, FreeingTheChainedInterceptClearsTheLink) {
    TOwned<TIdConnectionIntercept> A(new TIdConnectionIntercept());
    TIdConnectionIntercept* B = new TIdConnectionIntercept();
    A->SetIntercept(B);
    B->Free();
    EXPECT_EQ(A->Intercept(), nullptr);
    TIdBytes L{'z'};
    A->Send(L);
    EXPECT_EQ(L, TIdBytes{'z'});
}

}  // namespace
}  // namespace qzv
