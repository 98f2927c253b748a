/*
 * Copies option groups member by member and holds the writes waiting in a connection's outgoing
 * queue. A group takes its members from a source of its own class or a descendant, and groups
 * nested in it are copied through their own Assign, so one call walks down the whole tree. Where
 * the base class has settings too, its Assign also runs, so a source that shares just the base
 * still passes on that part. For the queues, SetStream gives an item its own copy of the data, and
 * TqzvQueueList owns the items from AddObject until FreeObjects.
 */
#include "websocket/connection/qzvWebSocket_Classes.h"

#include <algorithm>
#include <vector>

namespace qzv {

namespace {

// The source as this class, or null.
template <class T>
const T* SourceAs(const TPersistent& ASource) {
    // The pointer form of the cast gives null on a mismatch where the reference form would throw,
    // so each Assign can fall back to its base.
    return dynamic_cast<const T*>(&ASource);
}

// Streams are copied in blocks of this size.
constexpr int64_t KCopyBlock = 1048576;

}  // namespace

//--- Component-wide options --------------------------------------------------------

void TqzvWSHeartBeat_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSHeartBeat_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Interval = S->Interval;
    Timeout = S->Timeout;
}

void TqzvWSDrafts::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSDrafts>(Source);
    if (!S) return TPersistent::Assign(Source);
    Hixie76 = S->Hixie76;
}

void TqzvWSSpecifications::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSSpecifications>(Source);
    if (!S) return TPersistent::Assign(Source);
    // The nested groups have the same type on both sides, so their own cast succeeds and the
    // fallback to TPersistent is not reached.
    Drafts.Assign(S->Drafts);
    RFC6455 = S->RFC6455;
    RFC8441 = S->RFC8441;
}

void TqzvWSQueue::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSQueue>(Source);
    if (!S) return TPersistent::Assign(Source);
    Level = S->Level;
}

void TqzvWSQueueOptions::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSQueueOptions>(Source);
    if (!S) return TPersistent::Assign(Source);
    Binary.Assign(S->Binary);
    Ping.Assign(S->Ping);
    Text.Assign(S->Text);
}

void TqzvWSLogFile::Assign(const TPersistent& Source) {
    // No early return here: a source that is not a TqzvWSLogFile leaves UnMaskFrames as it was,
    // and the base still decides what it can copy.
    if (const auto* S = SourceAs<TqzvWSLogFile>(Source)) UnMaskFrames = S->UnMaskFrames;
    TqzvTCPLogFile::Assign(Source);
}

void TqzvWSConnections_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSConnections_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    CacheSize = S->CacheSize;
    GroupLevel = S->GroupLevel;
}

void TqzvWSChannels_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSChannels_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
}

void TqzvWSConnectionsFree_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSConnectionsFree_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Interval = S->Interval;
}

void TqzvWSOptimization_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSOptimization_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Connections.Assign(S->Connections);
    Channels.Assign(S->Channels);
    ConnectionsFree.Assign(S->ConnectionsFree);
}

void TqzvWSWatchDogMonitorServer_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSWatchDogMonitorServer_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Timeout = S->Timeout;
}

void TqzvWSWatchDogServer_Options::Assign(const TPersistent& Source) {
    // The base goes first: if it raises for an unrelated source, Monitor is still untouched.
    TqzvWSWatchDog_Options::Assign(Source);
    if (const auto* S = SourceAs<TqzvWSWatchDogServer_Options>(Source)) Monitor.Assign(S->Monitor);
}

void TqzvOpenSSLServer_Options::Assign(const TPersistent& Source) {
    TqzvTCPOpenSSL_Options::Assign(Source);
    const auto* S = SourceAs<TqzvOpenSSLServer_Options>(Source);
    // The base has already accepted the source by now, so a different class is no error and the
    // members below keep their values.
    if (!S) return;
    UnixSymLinks = S->UnixSymLinks;
    CipherList = S->CipherList;
    ECDHE = S->ECDHE;
}

void TqzvWSSSL_Options::Assign(const TPersistent& Source) {
    TqzvTCPTLS_Options_Base::Assign(Source);
    const auto* S = SourceAs<TqzvWSSSL_Options>(Source);
    if (!S) return;
    Port = S->Port;
    OpenSSL_Options.Assign(S->OpenSSL_Options);
    VerifyCertificate_Options.Assign(S->VerifyCertificate_Options);
}

// A descendant's Assign can call this for the shared flag, since the cast also accepts descendants
// as the source.
void TqzvWSAuthentication_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSAuthentication_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
}

void TqzvWSAuthentication_Session::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSAuthentication_Session>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
}

void TqzvWSAuthentication_URL::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSAuthentication_URL>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
}

void TqzvWSAuthentication_Basic::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSAuthentication_Basic>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
}

void TqzvWSAuthentication_Token::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSAuthentication_Token>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    AuthName = S->AuthName;
    AuthToken = S->AuthToken;
}

//--- Outgoing queues -------------------------------------------------------------------

void TqzvQueueObject::SetStream(TStream& AStream) {
    // The old copy goes before the new one is built, so if reading AStream throws, the item is
    // left with no stream rather than with stale data.
    FStream.reset();
    auto LCopy = MakeOwned<TMemoryStream>();
    AStream.SetPosition(0);
    const int64_t LSize = AStream.Size();
    // Sized up front so that the writes below need not grow the memory block by block.
    LCopy->SetSize(LSize);
    LCopy->SetPosition(0);
    // The block is as long as the stream, but at least 1 byte and at most KCopyBlock. An empty
    // stream gets 1 byte, skips the loop and ends as an empty copy, not null.
    std::vector<uint8_t> LBlock(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(LSize, 1), KCopyBlock)));
    for (int64_t LLeft = LSize; LLeft > 0;) {
        // A read may return less than asked, so the loop counts what really arrived. With full
        // reads, 2500000 bytes go over as 1048576, 1048576 and 402848.
        const int64_t LRead = AStream.Read(LBlock.data(), std::min<int64_t>(LLeft, KCopyBlock));
        if (LRead <= 0) break;
        LCopy->WriteBuffer(LBlock.data(), LRead);
        LLeft -= LRead;
    }
    // A stream that held less than its size said keeps what it gave.
    LCopy->SetSize(LCopy->Position());
    // Rewound only after the trim above, which takes the write position as the number of bytes
    // copied.
    LCopy->SetPosition(0);
    FStream = std::move(LCopy);
}

// The items must go here, while the base's list and lock still exist; the list holds untyped
// pointers.
TqzvQueueList::~TqzvQueueList() { FreeObjects(); }

void TqzvQueueList::AddObject(TqzvQueueObject* AItem) {
    // A new item cannot be listed already: no search for it.
    TThreadListLock L(*this);
    // From here the list owns the item, and the caller must not free it.
    L->Add(AItem);
}

void TqzvQueueList::FreeObjects() {
    TThreadListLock L(*this);
    // The pointers are moved to a local list and the shared one is emptied before the first item
    // is freed, so the list never holds a pointer to a freed item. The lock stays held throughout,
    // so an AddObject from another thread waits and its item survives.
    std::vector<void*> LItems(L->begin(), L->end());
    L->Clear();
    for (void* LItem : LItems) qzv::Free(static_cast<TqzvQueueObject*>(LItem));
}

}  // namespace qzv
