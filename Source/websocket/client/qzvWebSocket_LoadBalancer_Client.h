// The link a WebSocket server keeps to the outside load balancer: a
// WebSocket client on "/qzv@load_balancer_client" that sends addressed and
// broadcast messages for connections held by other servers, and hands on
// those the balancer routes back to this server's connections.
#pragma once

#include <functional>
#include <mutex>

#include "websocket/client/qzvWSClient.h"
#include "websocket/client/qzvWebSocket_LoadBalancer_Message.h"

namespace qzv {

inline constexpr const char* KqzvLoadBalancerClientPath = "/qzv@load_balancer_client";

using TOnWriteDataText = std::function<void(const String& aGuid, const String& aText)>;
using TOnBroadCastText = std::function<void(const String& aText, const String& aChannel, const String& aProtocol,
                                            const String& aExclude, const String& aInclude)>;
using TOnBroadCastBinary =
    std::function<void(TStream& aStream, const String& aChannel, const String& aProtocol, const String& aExclude,
                       const String& aInclude, int32_t aSize, TwsStreaming aStreaming)>;
using TOnWriteDataBinary = std::function<void(const String& aGuid, TStream& aStream)>;

class TqzvWSLoadBalancerClient : public TqzvWSClient {
public:
    // Events on the read thread (neNoSync); the balancer's path.
    explicit TqzvWSLoadBalancerClient(TComponent* aOwner = nullptr);

    // One text message for the connection aGuid on another server.
    void WriteData(const String& aGuid, const String& aMessage);
    // One text message the balancer broadcasts.
    void Broadcast(const String& aMessage, const String& aChannel = String(), const String& aProtocol = String(),
                   const String& Exclude = String(), const String& Include = String());
    // One binary message for aGuid: aStream is rewritten into the message
    // (the caller's stream changes) and sent whole.
    void WriteData(const String& aGuid, TStream& aStream, int32_t aSize, TwsStreaming aStreaming);
    // The same without a GUID; the binary form carries none of the other
    // arguments.
    void Broadcast(TStream& aStream, const String& aChannel, const String& aProtocol, const String& Exclude,
                   const String& Include, int32_t aSize, TwsStreaming aStreaming);
    using TqzvWSClient::WriteData;

    // Working message objects, made on first read.
    TqzvWSLoadBalancerMessage& MessageWriteText();
    TqzvWSLoadBalancerMessage& MessageReadText();
    TqzvWSLoadBalancerBinary& MessageWriteBinary();
    TqzvWSLoadBalancerBinary& MessageReadBinary();

    TOnWriteDataText OnWriteDataText;
    TOnBroadCastText OnBroadCastText;
    TOnBroadCastBinary OnBroadCastBinary;
    TOnWriteDataBinary OnWriteDataBinary;

protected:
    // A non-empty GUID in the header asks for OnWriteDataText, else
    // OnBroadCastText.
    void OnClientMessageEvent(TqzvWSConnection* Connection, const String& Text) override;
    void OnClientBinaryEvent(TqzvWSConnection* Connection, TMemoryStream& Data) override;
    // Text fragments as UTF-8 text messages, binary ones as binary
    // messages, each fragment on its own; other opcodes are ignored.
    void OnClientFragmentedEvent(TqzvWSConnection* Connection, TMemoryStream& Data, TOpcode OpCode,
                                 bool Continuation) override;

private:
    // Indexed component locks of the four kinds of work.
    enum : int32_t { KLockWriteText = 0, KLockWriteBinary = 1, KLockReadBinary = 2, KLockReadText = 3 };
    void Locked(int32_t AIndex, const std::function<void()>& AWork);

    std::once_flag FWriteTextMade, FReadTextMade, FWriteBinaryMade, FReadBinaryMade;
    TOwned<TqzvWSLoadBalancerMessage> FMessageWriteText;
    TOwned<TqzvWSLoadBalancerMessage> FMessageReadText;
    TOwned<TqzvWSLoadBalancerBinary> FMessageWriteBinary;
    TOwned<TqzvWSLoadBalancerBinary> FMessageReadBinary;
};

}  // namespace qzv
