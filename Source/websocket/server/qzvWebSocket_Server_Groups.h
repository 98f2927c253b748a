// Named groups of a server's connections: an application adds connections
// to groups and sends a text to every member of the groups whose name
// matches a mask. The server owns one list, and takes every disconnecting
// connection out of all groups before it frees it.
//
// Group names and members (by the connection's Guid) compare exactly. The
// groups list and each group's member list have a lock of their own; a
// broadcast or a removal holds the groups list's lock for its walk, and a
// group's broadcast holds its member list's lock while it writes. Groups
// stay, also empty, until the list is cleared or freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/rtl/Classes.h"
#include "websocket/connection/qzvQueue.h"
#include "websocket/connection/qzvWSConnection.h"

namespace qzv {

class TqzvWSServerGroupItem;

using TqzvWSServerGroupClientAddedEvent =
    std::function<void(TObject* Sender, TqzvWSServerGroupItem* aGroup, TqzvWSConnection* aConnection)>;
using TqzvWSServerGroupClientRemovedEvent =
    std::function<void(TObject* Sender, TqzvWSServerGroupItem* aGroup, TqzvWSConnection* aConnection)>;

// One member of a group.
class TqzvWSServerGroupClientItem : public TqzvQueueItemBase {
public:
    // Not owned.
    TqzvWSConnection* Connection() const { return FConnection; }
    // Also makes the connection's Guid the item's ID.
    void SetConnection(TqzvWSConnection* AValue);

private:
    TqzvWSConnection* FConnection = nullptr;
};

// The members of one group; owns its items.
class TqzvWSServerGroups_Clients : public TqzvQueue {
public:
    TqzvWSServerGroups_Clients();

    // Adds the connection unless a member has its Guid: whether it was
    // added. The look-up and the append are one locked step.
    bool Add(TqzvWSConnection* aConnection);
    // Whether a member with the connection's Guid was there (and is gone).
    bool Remove(TqzvWSConnection* aConnection);
    // The member at Index, null at or past the end.
    virtual TqzvWSServerGroupClientItem* GetClientByIndex(int32_t Index);
};

// A group; its ID is its name.
class TqzvWSServerGroupItem : public TqzvQueueItemBase {
public:
    TqzvWSServerGroupItem() = default;

    // Each fires the matching event (with this group as sender and group)
    // when the member list changed; outside the member list's lock.
    bool Add(TqzvWSConnection* aConnection);
    bool Remove(TqzvWSConnection* aConnection);
    // Under the member list's lock, from the first member to the last, the
    // text as one text message on each connection. A write that fails is
    // skipped; the other members still get the message.
    virtual void BroadCast(const String& aMessage);

    // Made on first use; owned.
    TqzvWSServerGroups_Clients& Clients();

    // Bound to the groups list's steps when the list makes the group.
    TqzvWSServerGroupClientRemovedEvent OnClientRemoved;
    TqzvWSServerGroupClientAddedEvent OnClientAdded;

private:
    std::once_flag FClientsMade;
    TOwned<TqzvWSServerGroups_Clients> FClients;
};

// The groups of a server; owns them.
class TqzvWSServerGroups : public TqzvQueue {
public:
    TqzvWSServerGroups();

    // Adds the connection to the group named aGroupName, made when missing:
    // whether it was not yet a member. The look-up and the making of the
    // group are one locked step.
    bool Add(const String& aGroupName, TqzvWSConnection* aConnection);
    // Takes the connection out of every group, the last made first.
    void Remove(TqzvWSConnection* aConnection);
    // The text to the members of every group whose name matches aGroupMask
    // (the file-mask rules: "*" any run, "?" one character, "[...]" a set;
    // case ignored), the last made group first. A connection in two such
    // groups gets the text twice. A mask with an unclosed "[" raises
    // EMaskException.
    void BroadCast(const String& aGroupMask, const String& aMessage);
    // The group at Index, null at or past the end.
    virtual TqzvWSServerGroupItem* GetGroupByIndex(int32_t Index);

    // False until the first Add; Remove and BroadCast do nothing before.
    bool Initialized() const { return FInitialized.load(std::memory_order_acquire); }

    TqzvWSServerGroupClientRemovedEvent OnClientRemoved;
    TqzvWSServerGroupClientAddedEvent OnClientAdded;

protected:
    // The group with that name, or null.
    TqzvWSServerGroupItem* GetGroupByName(const String& aGroupName);
    // Fire the list's events with the list as sender.
    virtual void DoClientAdded(TObject* Sender, TqzvWSServerGroupItem* aGroup, TqzvWSConnection* aConnection);
    virtual void DoClientRemoved(TObject* Sender, TqzvWSServerGroupItem* aGroup, TqzvWSConnection* aConnection);

private:
    std::atomic<bool> FInitialized{false};
};

}  // namespace qzv
