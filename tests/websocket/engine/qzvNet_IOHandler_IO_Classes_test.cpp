// The engine's pending record and listening-socket lists.
#include "websocket/engine/qzvNet_IOHandler_IO_Classes.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/sockets/qzvIdStack.h"

namespace qzv {
namespace {

TEST(Pending, OneOperationOfEachKindAndNoneAfterShutdown) {
    TOwned<TqzvNet_IO_Pending> P(new TqzvNet_IO_Pending());
    EXPECT_EQ(P->Count(), 0);
    EXPECT_FALSE(P->Shutdown());
    EXPECT_TRUE(P->AddState(ioRead));
    EXPECT_FALSE(P->AddState(ioRead)) << "a second receive would run the task twice";
    EXPECT_TRUE(P->AddState(ioAccept));
    EXPECT_FALSE(P->Waiting()) << "a receive is outstanding too";
    EXPECT_EQ(P->Count(), 2);
    P->RemoveState(ioRead);
    EXPECT_TRUE(P->Waiting());
    // Without a shutdown a completed receive asks for the next one.
    EXPECT_TRUE(P->AddState(ioRead));
    EXPECT_EQ(P->WhatToDoNext(ioRead), iomWaitData);
    EXPECT_TRUE(P->AddState(ioShutdown));
    EXPECT_TRUE(P->Shutdown());
    EXPECT_FALSE(P->AddState(ioRead));
    EXPECT_FALSE(P->AddState(ioShutdown));
    // The last outstanding operation under shutdown ends the connection.
    EXPECT_FALSE(P->CanDestroy(ioAccept));
    EXPECT_EQ(P->WhatToDoNext(ioShutdown), iomDestroy);
    EXPECT_EQ(P->Count(), 0);
}

// Socket handles use the stack of their owning component; the test holds a
// use of its own.
class ListeningSockets : public ::testing::Test {
protected:
    ListeningSockets() { TIdStack::IncUsage(); }
    ~ListeningSockets() override { TIdStack::DecUsage(); }
};

TEST_F(ListeningSockets, OneItemPerSocketFoundByItsHandle) {
    TOwned<TqzvNet_IO_ListeningSockets> LList(new TqzvNet_IO_ListeningSockets());
    TOwned<TIdSocketHandle> LFirst(new TIdSocketHandle());
    TOwned<TIdSocketHandle> LSecond(new TIdSocketHandle());
    LFirst->AllocateSocket();
    LSecond->AllocateSocket();
    TqzvNet_IO_ListeningSocket* A = LList->AddSocket(LFirst.get());
    EXPECT_EQ(A->ID(), IntToStr(static_cast<int64_t>(LFirst->Handle())));
    EXPECT_EQ(A->Socket(), LFirst.get());
    EXPECT_EQ(LList->AddSocket(LFirst.get()), A);
    TqzvNet_IO_ListeningSocket* B = LList->AddSocket(LSecond.get());
    EXPECT_NE(A, B);
    EXPECT_EQ(LList->Count(), 2);
    EXPECT_EQ(LList->GetSocket(LSecond.get()), B);
    TOwned<TIdSocketHandle> LOther(new TIdSocketHandle());
    EXPECT_EQ(LList->GetSocket(LOther.get()), nullptr);
    // A connection's end goes from the item through the list to its owner.
    std::vector<TObject*> LSenders;
    LList->OnTerminateYarn = [&](TObject* ASender, TIdYarn*) { LSenders.push_back(ASender); };
    A->OnTerminateYarn(A, nullptr);
    EXPECT_EQ(LSenders, std::vector<TObject*>{LList.get()});
}

}  // namespace
}  // namespace qzv
