/*
 * Wraps outgoing messages in the balancer's envelope and unwraps incoming ones into events. A send
 * takes a lock, clears and fills the working message object for its kind, writes the envelope and
 * passes the result to the base client. Incoming data goes the other way: the envelope is read,
 * and a GUID leads to the write-data events, an empty one to the broadcast events. The working
 * objects are reused, so each use starts with Clear under that object's lock.
 */
#include "websocket/client/qzvWebSocket_LoadBalancer_Client.h"

#include "foundation/base/qzvBase_Helpers.h"

namespace qzv {

TqzvWSLoadBalancerClient::TqzvWSLoadBalancerClient(TComponent* aOwner) : TqzvWSClient(aOwner) {
    SetNotifyEvents(neNoSync);
    Options().SetParameters(KqzvLoadBalancerClientPath);
}

// The scope exit releases the lock on a return and on an exception alike, so a send that raises
// does not block the next one; the exception goes on to the caller.
void TqzvWSLoadBalancerClient::Locked(int32_t AIndex, const std::function<void()>& AWork) {
    DoEnterCS(AIndex);
    TScopeExit LLeave([this, AIndex] { DoLeaveCS(AIndex); });
    AWork();
}

// The once flag lets threads race to the first call and still share one object. It guards the
// making only: changes to the contents need the KLockWriteText lock, which the senders here hold.
TqzvWSLoadBalancerMessage& TqzvWSLoadBalancerClient::MessageWriteText() {
    std::call_once(FWriteTextMade, [this] { FMessageWriteText = MakeOwned<TqzvWSLoadBalancerMessage>(); });
    return *FMessageWriteText;
}

TqzvWSLoadBalancerMessage& TqzvWSLoadBalancerClient::MessageReadText() {
    std::call_once(FReadTextMade, [this] { FMessageReadText = MakeOwned<TqzvWSLoadBalancerMessage>(); });
    return *FMessageReadText;
}

TqzvWSLoadBalancerBinary& TqzvWSLoadBalancerClient::MessageWriteBinary() {
    std::call_once(FWriteBinaryMade, [this] { FMessageWriteBinary = MakeOwned<TqzvWSLoadBalancerBinary>(); });
    return *FMessageWriteBinary;
}

TqzvWSLoadBalancerBinary& TqzvWSLoadBalancerClient::MessageReadBinary() {
    std::call_once(FReadBinaryMade, [this] { FMessageReadBinary = MakeOwned<TqzvWSLoadBalancerBinary>(); });
    return *FMessageReadBinary;
}

//--- Sending -------------------------------------------------------------------------------------

void TqzvWSLoadBalancerClient::WriteData(const String& aGuid, const String& aMessage) {
    Locked(KLockWriteText, [&] {
        TqzvWSLoadBalancerMessage& M = MessageWriteText();
        // The object still holds the last message's fields; without this, the channel of an
        // earlier Broadcast would go out with an addressed message.
        M.Clear();
        M.SetGuid(aGuid);
        M.SetText(aMessage);
        TqzvWSClient::WriteData(M.Write());
    });
}

void TqzvWSLoadBalancerClient::Broadcast(const String& aMessage, const String& aChannel, const String& aProtocol,
                                         const String& Exclude, const String& Include) {
    Locked(KLockWriteText, [&] {
        TqzvWSLoadBalancerMessage& M = MessageWriteText();
        // The GUID stays empty from here on, which is what OnClientMessageEvent tests to tell a
        // broadcast from an addressed message.
        M.Clear();
        M.SetText(aMessage);
        M.SetChannel(aChannel);
        M.SetProtocol(aProtocol);
        M.SetExclude(Exclude);
        M.SetInclude(Include);
        TqzvWSClient::WriteData(M.Write());
    });
}

namespace {

// The stream as a memory stream the binary message can rewrite in place.
void WriteBinary(TqzvWSLoadBalancerBinary& M, TStream& aStream) {
    if (auto* LMemory = dynamic_cast<TMemoryStream*>(&aStream)) {
        M.Write(*LMemory);
        return;
    }
    // Any other stream makes a round trip through memory. It is changed only after M.Write has
    // succeeded; SetSize(0) then drops the old bytes so that none remain behind the new ones. The
    // caller's stream must therefore allow resizing.
    TMemoryStream LCopy;
    LCopy.CopyFrom(aStream, 0);
    M.Write(LCopy);
    aStream.SetSize(0);
    aStream.CopyFrom(LCopy, 0);
    aStream.SetPosition(0);
}

}  // namespace

void TqzvWSLoadBalancerClient::WriteData(const String& aGuid, TStream& aStream, int32_t aSize,
                                         TwsStreaming aStreaming) {
    Locked(KLockWriteBinary, [&] {
        TqzvWSLoadBalancerBinary& M = MessageWriteBinary();
        M.Clear();
        M.SetGuid(aGuid);
        M.SetSize(aSize);
        M.SetStreaming(aStreaming);
        WriteBinary(M, aStream);
        TqzvWSClient::WriteData(aStream, 0, stmNone);
    });
}

void TqzvWSLoadBalancerClient::Broadcast(TStream& aStream, const String& aChannel, const String& aProtocol,
                                         const String& Exclude, const String& Include, int32_t aSize,
                                         TwsStreaming aStreaming) {
    Locked(KLockWriteBinary, [&] {
        TqzvWSLoadBalancerBinary& M = MessageWriteBinary();
        M.Clear();
        M.SetChannel(aChannel);
        M.SetProtocol(aProtocol);
        M.SetExclude(Exclude);
        M.SetInclude(Include);
        M.SetSize(aSize);
        M.SetStreaming(aStreaming);
        WriteBinary(M, aStream);
        TqzvWSClient::WriteData(aStream, 0, stmNone);
    });
}

//--- Receiving -----------------------------------------------------------------------------------

void TqzvWSLoadBalancerClient::OnClientMessageEvent(TqzvWSConnection* Connection, const String& Text) {
    if (IsDestroying()) return;
    try {
        // The handlers run inside the lock, so text messages are handed on one at a time and a
        // slow handler holds up the next. Sends use other lock indexes.
        Locked(KLockReadText, [&] {
            TqzvWSLoadBalancerMessage& M = MessageReadText();
            M.Clear();
            M.Read(Text);
            if (!M.Guid().empty()) {
                // An addressed message without a handler is dropped here; it does not fall through
                // to the broadcast event.
                if (OnWriteDataText) OnWriteDataText(M.Guid(), M.Text());
            } else if (OnBroadCastText) {
                OnBroadCastText(M.Text(), M.Channel(), M.Protocol(), M.Exclude(), M.Include());
            }
        });
    } catch (Exception& E) {
        // Errors of the parse and of the handlers both end here, after unwinding has released the
        // lock.
        DoException(Connection, E.Message(), &E);
    }
}

void TqzvWSLoadBalancerClient::OnClientBinaryEvent(TqzvWSConnection* Connection, TMemoryStream& Data) {
    if (IsDestroying()) return;
    try {
        Locked(KLockReadBinary, [&] {
            // Read changes the stream it is given, so it works on a copy and Data keeps its bytes.
            // The handlers get this copy, which is gone once they return: one that needs the
            // payload later must copy it.
            TMemoryStream LPayload;
            LPayload.CopyFrom(Data, 0);
            LPayload.SetPosition(0);
            TqzvWSLoadBalancerBinary& M = MessageReadBinary();
            M.Clear();
            M.Read(LPayload);
            if (!M.Guid().empty()) {
                if (OnWriteDataBinary) OnWriteDataBinary(M.Guid(), LPayload);
            } else if (OnBroadCastBinary) {
                // Read fills in the GUID alone, so after Clear the handler gets empty strings,
                // size 0 and streaming value 0 here.
                OnBroadCastBinary(LPayload, M.Channel(), M.Protocol(), M.Exclude(), M.Include(), M.Size(),
                                  M.Streaming());
            }
        });
    } catch (Exception& E) {
        DoException(Connection, E.Message(), &E);
    }
}

void TqzvWSLoadBalancerClient::OnClientFragmentedEvent(TqzvWSConnection* Connection, TMemoryStream& Data,
                                                       TOpcode OpCode, bool /*Continuation*/) {
    switch (OpCode) {
        case opText: {
            // WebSocket text is UTF-8, which is what String holds.
            String LText(static_cast<size_t>(Data.Size()), '\0');
            Data.SetPosition(0);
            if (!LText.empty()) Data.ReadBuffer(LText.data(), static_cast<int64_t>(LText.size()));
            // From here a fragment is treated as a whole message, so it needs an envelope of its
            // own; one without it is reported through DoException.
            OnClientMessageEvent(Connection, LText);
            break;
        }
        case opBinary: OnClientBinaryEvent(Connection, Data); break;
        default: break;
    }
}

}  // namespace qzv
