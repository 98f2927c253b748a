/*
 * Handles the part of a peer connection that sits above the frame engine: outgoing messages,
 * pings, subscriptions, compression and event calls. A write or ping looks up the level set for
 * its kind and either goes into one of three queues or passes straight to the sending method. A
 * thread that waits for an answer polls state that the reading thread updates, so the ping
 * counters are atomic. The close and disconnect methods here all end in FlagDisconnected, which
 * drops whatever is still queued.
 */
#include "websocket/connection/qzvWSConnection.h"

#include <chrono>
#include <thread>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// Indexed lock 0 guards the subscriptions.
constexpr int32_t KSubscriptionsLock = 0;

// The channels of a comma-separated list (only "," splits).
std::vector<String> Channels(const String& AChannels) {
    TqzvDelimitedStringList LList;
    LList.SetDelimitedText(AChannels);
    std::vector<String> L;
    for (int32_t I = 0; I < LList.Count(); ++I) L.push_back(LList.Strings(I));
    return L;
}

// Polls ADone every millisecond until it holds or ATimeOut ms have passed.
template <class F>
bool PollFor(int32_t ATimeOut, F ADone) {
    // The condition is tested before the clock, so it gets one more test after the last sleep. A
    // negative ATimeOut would become a huge unsigned limit, which is why both callers return early
    // for 0 or less.
    const uint64_t LStart = CurrentTicks64();
    for (;;) {
        if (ADone()) return true;
        if (CurrentTicks64() - LStart >= static_cast<uint64_t>(ATimeOut)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

//--- TqzvWSConnection ----------------------------------------------------------

TqzvWSConnection::TqzvWSConnection() {
    SetTransport(trpUndefined);
    SetTCPEndOfFrameScanBuffer(eofScanNone);
    // Items put into the protocol data are freed together with the connection.
    FProtocolData.SetOwnObjects(true);
}

// The members free the extensions, options, queues (their items),
// subscriptions, response headers and protocol data; the API data is not
// ours.
TqzvWSConnection::~TqzvWSConnection() { FApiData = nullptr; }

void TqzvWSConnection::SetExtensions(const TqzvWSExtensions& AValue) { FExtensions.Assign(AValue); }

TqzvQueueList& TqzvWSConnection::QueueOfLevel(TwsQueueMsgLevels ALevel) {
    switch (ALevel) {
        case qmLevel1: return FQueueLevel1;
        case qmLevel2: return FQueueLevel2;
        default: return FQueueLevel0;
    }
}

void TqzvWSConnection::QueueText(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
    // The item is held locally while it is filled, so an exception on the way frees it; release
    // then hands it to the queue.
    auto LItem = MakeOwned<TqzvQueueObject>();
    LItem->OpCode = opText;
    LItem->Text = aText;
    // The fragment size asked for, not the length of the text.
    LItem->Size = aSize;
    LItem->Streaming = aStreaming;
    QueueOfLevel(FQueueOptions.Text.Level).AddObject(LItem.release());
}

void TqzvWSConnection::QueueBinary(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
    auto LItem = MakeOwned<TqzvQueueObject>();
    LItem->OpCode = opBinary;
    LItem->SetStream(aStream);
    LItem->Size = aSize;
    LItem->Streaming = aStreaming;
    QueueOfLevel(FQueueOptions.Binary.Level).AddObject(LItem.release());
}

// Queuing gives the ping no number and no time stamp; that happens only when SendPing runs.
void TqzvWSConnection::QueuePing(const String& aText) {
    auto LItem = MakeOwned<TqzvQueueObject>();
    LItem->OpCode = opPing;
    LItem->Text = aText;
    QueueOfLevel(FQueueOptions.Ping.Level).AddObject(LItem.release());
}

void TqzvWSConnection::WriteData(const String& aText, int32_t aSize, TwsStreaming aStreaming) {
    // Text, binary and pings have separate levels, so a text sent directly can overtake binary
    // data that is still queued.
    if (FQueueOptions.Text.Level != qmNone)
        QueueText(aText, aSize, aStreaming);
    else
        DoWriteText(aText, aSize, aStreaming);
}

void TqzvWSConnection::WriteData(TStream& aStream, int32_t aSize, TwsStreaming aStreaming) {
    if (FQueueOptions.Binary.Level != qmNone) {
        // The copy keeps the caller's position as it found it.
        const int64_t LPosition = aStream.Position();
        QueueBinary(aStream, aSize, aStreaming);
        aStream.SetPosition(LPosition);
    } else {
        DoWriteBinary(aStream, aSize, aStreaming);
    }
}

bool TqzvWSConnection::DeflateMessage(TStream& AMessage, TMemoryStream& AWire) {
    const int64_t LPosition = AMessage.Position();
    AWire.Clear();
    // A count of 0 copies the whole source from its start, which moves the position of AMessage;
    // hence the save and restore around it.
    AWire.CopyFrom(AMessage, 0);
    AMessage.SetPosition(LPosition);
    AWire.SetPosition(0);
    // The caller already holds this lock until its frames are written, so this inner hold relies
    // on the lock being re-entrant.
    TqzvWSConnectionLock L(*this);
    try {
        const bool LCompressed = FExtensions.WriteStream(AWire);
        // Rewound so that the frame writer reads from the first byte.
        AWire.SetPosition(0);
        return LCompressed;
    } catch (const Exception& E) {
        throw TqzvWSException(Format(RSErrorDeflatingFrame, {E.Message()}));
    }
}

void TqzvWSConnection::InflateMessage(TMemoryStream& AMessage) {
    TqzvWSConnectionLock L(*this);
    try {
        FExtensions.ReadStream(AMessage, MaxMessageSize());
    } catch (const EInflateLimitError&) {
        // Passed on unwrapped, because the reader needs this type to choose its close code.
        throw;
    } catch (const Exception& E) {
        throw TqzvWSException(Format(RSErrorInflatingFrame, {E.Message()}));
    }
    AMessage.SetPosition(0);
}

String TqzvWSConnection::WriteAndWaitData(const String& aText, int32_t aTimeOut) {
    // Must come before the send: cleared afterwards, a quick reply could be wiped out. Whichever
    // text arrives next counts as the reply, and an empty one looks the same as a time-out.
    SetMsgReceived(String());
    WriteData(aText, 0, stmNone);
    if (aTimeOut <= 0) return String();
    String LResult;
    PollFor(aTimeOut, [&] {
        LResult = MsgReceived();
        return !LResult.empty();
    });
    return LResult;
}

void TqzvWSConnection::Ping(const String& aText) {
    if (FQueueOptions.Ping.Level != qmNone)
        QueuePing(aText);
    else
        SendPing(aText);
}

bool TqzvWSConnection::Ping(const String& aText, int32_t aTimeOut) {
    // Pings numbered up to here were sent before this call: their pongs say
    // nothing about the peer now.
    const uint64_t LBefore = FPingsSent.load(std::memory_order_acquire);
    Ping(aText);
    if (aTimeOut <= 0) return false;
    // With 3 pings sent before, LBefore is 3 and this ping gets at least number 4. A pong for ping
    // 3 leaves the wait running; one for 4 or 5 ends it. A queued ping is numbered later, so its
    // time in the queue counts against aTimeOut.
    return PollFor(aTimeOut, [&] { return FPongedUpTo.load(std::memory_order_acquire) > LBefore; });
}

void TqzvWSConnection::SendPing(const String&) { StampPing(); }

uint64_t TqzvWSConnection::StampPing() {
    const TDateTime LNow = Now();
    TDateTime LNever = 0;
    // Succeeds only while FFirstPing is 0, so further unanswered pings keep the start of the
    // current wait.
    FFirstPing.compare_exchange_strong(LNever, LNow, std::memory_order_acq_rel);
    FLastPing.store(LNow, std::memory_order_release);
    // fetch_add returns the old count, so the first ping is number 1 and 0 in FPongedUpTo means
    // none answered.
    return FPingsSent.fetch_add(1, std::memory_order_acq_rel) + 1;
}

void TqzvWSConnection::PongMatched(uint64_t aSequence, const String& aText) {
    // Stored before the counter moves, so a waiter that sees the new number also finds the text.
    SetPong(aText);
    uint64_t LSoFar = FPongedUpTo.load(std::memory_order_acquire);
    // Raises the counter but never lowers it: at 5, a late call with 3 changes nothing. A failed
    // exchange reloads LSoFar, and the comparison runs again.
    while (LSoFar < aSequence &&
           !FPongedUpTo.compare_exchange_weak(LSoFar, aSequence, std::memory_order_acq_rel)) {
    }
}

void TqzvWSConnection::SendCloseFrame(int32_t) { FlagDisconnected(true); }

void TqzvWSConnection::Close() { FlagDisconnected(true); }

void TqzvWSConnection::Close(int32_t) { FlagDisconnected(true); }

void TqzvWSConnection::Disconnect() { FlagDisconnected(true); }

void TqzvWSConnection::Disconnect(int32_t) { FlagDisconnected(true); }

void TqzvWSConnection::FlagDisconnected(bool Value) {
    // Later calls on a disconnected peer skip the freeing and only store Value.
    if (!Disconnected()) {
        FQueueLevel0.FreeObjects();
        FQueueLevel1.FreeObjects();
        FQueueLevel2.FreeObjects();
    }
    SetDisconnected(Value);
}

void TqzvWSConnection::DoSubscribe(const String& aChannels) {
    for (const String& LChannel : Channels(aChannels)) {
        bool LAdded = false;
        {
            // The lock is taken per channel and released before the event, so a handler runs
            // without it. For "a,b,a" with b already subscribed, only a is added and reported,
            // once.
            TqzvWSConnectionLock L(*this, KSubscriptionsLock);
            if (FSubscriptions.IndexOf(LChannel) < 0) {
                FSubscriptions.Add(LChannel);
                LAdded = true;
            }
        }
        if (LAdded && OnSubscription) OnSubscription(this, LChannel);
    }
}

void TqzvWSConnection::DoUnSubscribe(const String& aChannels) {
    for (const String& LChannel : Channels(aChannels)) {
        bool LRemoved = false;
        {
            TqzvWSConnectionLock L(*this, KSubscriptionsLock);
            const int32_t LIndex = FSubscriptions.IndexOf(LChannel);
            if (LIndex >= 0) {
                // The index holds only under the lock that found it, so search and delete share
                // one hold.
                FSubscriptions.Delete(LIndex);
                LRemoved = true;
            }
        }
        if (LRemoved && OnUnSubscription) OnUnSubscription(this, LChannel);
    }
}

bool TqzvWSConnection::Subscribed(const String& aChannel) {
    if (aChannel.empty()) return true;
    // Split before locking to keep the hold short. One match is enough: "a,b" is True when only b
    // is subscribed.
    const std::vector<String> LChannels = Channels(aChannel);
    TqzvWSConnectionLock L(*this, KSubscriptionsLock);
    for (const String& LChannel : LChannels) {
        if (FSubscriptions.IndexOf(LChannel) >= 0) return true;
    }
    return false;
}

void TqzvWSConnection::DoMessage(const String& aText) {
    // Calling an unassigned std::function throws, hence the test here and in the two methods
    // below.
    if (OnMessage) OnMessage(this, aText);
}

void TqzvWSConnection::DoBinary(TMemoryStream& aStream) {
    if (OnBinary) OnBinary(this, aStream);
}

void TqzvWSConnection::DoFragmented(TMemoryStream& aStream, TOpcode aOpCode, bool aContinuation) {
    if (OnFragmented) OnFragmented(this, aStream, aOpCode, aContinuation);
}

}  // namespace qzv
