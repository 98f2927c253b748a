/*
 * Sorts a server's connections into named groups and sends a text to the groups whose name matches
 * a mask. The list holds groups, a group holds a queue of members, and a member points to a
 * connection it does not own. Look-ups go by item ID: the name for a group, the Guid for a member.
 * A change runs down from the list to the group's member queue, and its event comes back up
 * through the group to the list's handler. Locks are taken in the same direction, the list's first
 * and a member queue's second.
 */
#include "websocket/server/qzvWebSocket_Server_Groups.h"

#include "platform/rtl/FileUtils.h"

namespace qzv {

//--- Members ---------------------------------------------------------------------------

void TqzvWSServerGroupClientItem::SetConnection(TqzvWSConnection* AValue) {
    FConnection = AValue;
    // Add and Remove find a member by this ID, so it has to be set before the item goes into the
    // queue.
    SetID(TqzvSocketConnection_Base::GuidOf(AValue));
}

TqzvWSServerGroups_Clients::TqzvWSServerGroups_Clients() { SetOwnObjects(true); }

bool TqzvWSServerGroups_Clients::Add(TqzvWSConnection* aConnection) {
    const String LGuid = TqzvSocketConnection_Base::GuidOf(aConnection);
    // One locked step, so that two threads adding the same connection add
    // one member.
    TThreadListLock L(*this);
    if (IndexOfID(*L, LGuid) >= 0) return false;
    auto* LItem = new TqzvWSServerGroupClientItem();
    LItem->SetConnection(aConnection);
    // Still under the hold from the look-up above; from here the queue owns the item.
    AddItem(LItem);
    return true;
}

bool TqzvWSServerGroups_Clients::Remove(TqzvWSConnection* aConnection) {
    return DeleteItem(TqzvSocketConnection_Base::GuidOf(aConnection));
}

TqzvWSServerGroupClientItem* TqzvWSServerGroups_Clients::GetClientByIndex(int32_t Index) {
    return static_cast<TqzvWSServerGroupClientItem*>(GetItemByIndex(Index));
}

//--- A group ------------------------------------------------------------------------------

TqzvWSServerGroups_Clients& TqzvWSServerGroupItem::Clients() {
    // Two threads may reach a new group at the same moment, one adding and one broadcasting;
    // call_once gives both the same queue.
    std::call_once(FClientsMade, [this] { FClients.reset(new TqzvWSServerGroups_Clients()); });
    return *FClients;
}

bool TqzvWSServerGroupItem::Add(TqzvWSConnection* aConnection) {
    const bool LAdded = Clients().Add(aConnection);
    if (LAdded && OnClientAdded) OnClientAdded(this, this, aConnection);
    return LAdded;
}

bool TqzvWSServerGroupItem::Remove(TqzvWSConnection* aConnection) {
    const bool LRemoved = Clients().Remove(aConnection);
    if (LRemoved && OnClientRemoved) OnClientRemoved(this, this, aConnection);
    return LRemoved;
}

void TqzvWSServerGroupItem::BroadCast(const String& aMessage) {
    TqzvWSServerGroups_Clients& LClients = Clients();
    TThreadListLock L(LClients);
    // The count stays right for the whole walk, because the hold keeps other threads from adding
    // or removing members.
    const int32_t LCount = L->Count();
    for (int32_t I = 0; I < LCount; ++I) {
        // The lock is re-entrant: the look-up by index runs under the hold.
        TqzvWSConnection* LConnection = LClients.GetClientByIndex(I)->Connection();
        if (!LConnection) continue;
        try {
            LConnection->WriteData(aMessage, 0, stmNone);
        } catch (...) {
            // One failing member must not keep the message from the others;
            // the connection's own error path deals with it.
        }
    }
}

//--- The groups list ------------------------------------------------------------------------

TqzvWSServerGroups::TqzvWSServerGroups() { SetOwnObjects(true); }

TqzvWSServerGroupItem* TqzvWSServerGroups::GetGroupByName(const String& aGroupName) {
    return static_cast<TqzvWSServerGroupItem*>(GetItem(aGroupName));
}

TqzvWSServerGroupItem* TqzvWSServerGroups::GetGroupByIndex(int32_t Index) {
    return static_cast<TqzvWSServerGroupItem*>(GetItemByIndex(Index));
}

void TqzvWSServerGroups::DoClientAdded(TObject*, TqzvWSServerGroupItem* aGroup, TqzvWSConnection* aConnection) {
    if (OnClientAdded) OnClientAdded(this, aGroup, aConnection);
}

void TqzvWSServerGroups::DoClientRemoved(TObject*, TqzvWSServerGroupItem* aGroup, TqzvWSConnection* aConnection) {
    if (OnClientRemoved) OnClientRemoved(this, aGroup, aConnection);
}

bool TqzvWSServerGroups::Add(const String& aGroupName, TqzvWSConnection* aConnection) {
    // Set before the group exists: otherwise a Remove on another thread could still read false and
    // return while a member is already in a group.
    FInitialized.store(true, std::memory_order_release);
    TqzvWSServerGroupItem* LGroup;
    {
        // One locked step, so that two threads adding to a new group make
        // one group. Groups are freed only with the list, so the pointer
        // stays good after the lock.
        TThreadListLock L(*this);
        LGroup = GetGroupByName(aGroupName);
        if (!LGroup) {
            LGroup = new TqzvWSServerGroupItem();
            LGroup->SetID(aGroupName);
            // The captured list owns the group and so outlives it. DoClientAdded drops the group
            // as sender and passes the list instead.
            LGroup->OnClientAdded = [this](TObject* S, TqzvWSServerGroupItem* G, TqzvWSConnection* C) {
                DoClientAdded(S, G, C);
            };
            LGroup->OnClientRemoved = [this](TObject* S, TqzvWSServerGroupItem* G, TqzvWSConnection* C) {
                DoClientRemoved(S, G, C);
            };
            AddItem(LGroup);
        }
    }
    // Runs after the list's lock taken above is released, so a slow OnClientAdded handler does not
    // hold up other groups through it.
    return LGroup->Add(aConnection);
}

void TqzvWSServerGroups::Remove(TqzvWSConnection* aConnection) {
    if (!Initialized()) return;
    TThreadListLock L(*this);
    // OnClientRemoved fires inside this hold of the list's lock, unlike OnClientAdded. A handler
    // that waits for another thread needing the list would deadlock.
    for (int32_t I = L->Count() - 1; I >= 0; --I)
        static_cast<TqzvWSServerGroupItem*>(ItemOf(*L, I))->Remove(aConnection);
}

void TqzvWSServerGroups::BroadCast(const String& aGroupMask, const String& aMessage) {
    if (!Initialized()) return;
    TThreadListLock L(*this);
    for (int32_t I = L->Count() - 1; I >= 0; --I) {
        auto* LGroup = static_cast<TqzvWSServerGroupItem*>(ItemOf(*L, I));
        // A mask "room*" reaches the groups "room1" and "Room2" but not "lobby".
        if (MatchesMask(LGroup->ID(), aGroupMask)) LGroup->BroadCast(aMessage);
    }
}

}  // namespace qzv
