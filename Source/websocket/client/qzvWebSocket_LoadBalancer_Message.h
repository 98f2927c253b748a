// The messages exchanged with an outside load balancer that several
// WebSocket servers run behind: addressed and broadcast text frames, binary
// messages, and the JSON notices by which a server announces its bindings
// and its clients' connections.
//
// Text frame: the length of the JSON header in characters (UTF-16 units)
// as three decimal digits, the header
// {"guid","channel","protocol","include","exclude"}, then the text as it
// stands. Binary message: the byte length of the GUID (system ANSI code
// page) as ten decimal digits, the GUID, then the payload; a binary message
// carries nothing else. The notices are compact JSON with the keys in the
// order the classes list them, the "method" first.
#pragma once

#include <cstdint>

#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

namespace qzv {

// How a message part relates to the message it belongs to; defined with
// the WebSocket frame types.
enum TwsStreaming : uint8_t;

inline constexpr const char* RSLoadBalancerHeaderTooLong =
    "Load balancer message header of %d characters is too long: at most 999 are allowed.";
inline constexpr const char* RSLoadBalancerLengthOutOfRange = "Length prefix '%s' is out of range";
inline constexpr const char* RSLoadBalancerLengthIncomplete = "Length prefix '%s' is incomplete";

inline constexpr const char* qzvLBClientConnection = "qzv@lb@client@connection";
inline constexpr const char* qzvLBServerBinding = "qzv@lb@server@binding";
inline constexpr const char* qzvLBServerData = "qzv@lb@server@data";
// Sent bare by a server once it is ready.
inline constexpr const char* qzvLBServerReady = "qzv@lb@server@ready";
// The request path by which a client asks the balancer for a server
// binding (answered by a server-binding notice).
inline constexpr const char* qzvLBClientGetBinding = "qzv@lb@client@get@binding";

// Whom a text frame or binary message is for: one connection by GUID, a
// channel or sub-protocol, and the GUIDs included or left out.
class TqzvWSLoadBalancerAddress {
public:
    const String& Channel() const { return FChannel; }
    void SetChannel(const String& AValue) { FChannel = AValue; }
    const String& Exclude() const { return FExclude; }
    void SetExclude(const String& AValue) { FExclude = AValue; }
    const String& Guid() const { return FGuid; }
    void SetGuid(const String& AValue) { FGuid = AValue; }
    const String& Include() const { return FInclude; }
    void SetInclude(const String& AValue) { FInclude = AValue; }
    const String& Protocol() const { return FProtocol; }
    void SetProtocol(const String& AValue) { FProtocol = AValue; }

protected:
    void ClearAddress();

    String FChannel;
    String FExclude;
    String FGuid;
    String FInclude;
    String FProtocol;
};

class TqzvWSLoadBalancerMessage : public TComponent, public TqzvWSLoadBalancerAddress {
public:
    using TComponent::TComponent;

    // The text frame. Raises EIdException when the header would take 1000
    // characters or more, which three digits cannot announce.
    String Write() const;
    // Takes a text frame apart; a key missing from the header leaves its
    // field empty, and malformed JSON is read as far as it parses. Raises
    // EConvertError, keeping every field, when the first three characters
    // are no number, or announce a negative length or more characters than
    // follow them.
    void Read(const String& aMessage);
    void Clear();

    const String& Text() const { return FText; }
    void SetText(const String& AValue) { FText = AValue; }

private:
    String FText;
};

class TqzvWSLoadBalancerBinary : public TComponent, public TqzvWSLoadBalancerAddress {
public:
    using TComponent::TComponent;

    // Rewrites the stream in place as the binary message (the prefix, the
    // GUID, then the stream's former content from its start), position 0.
    void Write(TMemoryStream& aData) const;
    // Takes the GUID off the front of the stream, which then holds the
    // payload alone, position 0. Ten bytes that are no number announce no
    // GUID. Raises EConvertError, leaving the GUID and the stream's content
    // as they were (position 0), when the stream is shorter than ten bytes
    // or they announce a negative length or more bytes than follow them.
    void Read(TMemoryStream& aStream);
    // Also Size 0 and Streaming stmNone.
    void Clear();

    int32_t Size() const { return FSize; }
    void SetSize(int32_t AValue) { FSize = AValue; }
    TwsStreaming Streaming() const { return FStreaming; }
    void SetStreaming(TwsStreaming AValue) { FStreaming = AValue; }

private:
    int32_t FSize = 0;
    TwsStreaming FStreaming = TwsStreaming(0);
};

// The JSON notices. Read takes the keys it knows ("method" is not
// checked): a missing key, or a null, gives "", 0 or False; malformed JSON
// is read as far as it parses; a value that does not convert to the
// field's type raises the variant conversion error.
class TqzvWSLoadBalancerClientConnection : public TComponent {
public:
    using TComponent::TComponent;

    void Assign(const TPersistent& Source) override;
    void Clear();
    void Read(const String& aText);
    String Write() const;

    bool Active() const { return FActive; }
    void SetActive(bool AValue) { FActive = AValue; }
    const String& Channel() const { return FChannel; }
    void SetChannel(const String& AValue) { FChannel = AValue; }
    const String& IP() const { return FIP; }
    void SetIP(const String& AValue) { FIP = AValue; }
    const String& Guid() const { return FGuid; }
    void SetGuid(const String& AValue) { FGuid = AValue; }
    const String& Protocol() const { return FProtocol; }
    void SetProtocol(const String& AValue) { FProtocol = AValue; }

private:
    bool FActive = false;
    String FChannel;
    String FIP;
    String FGuid;
    String FProtocol;
};

class TqzvWSLoadBalancerServerBinding : public TComponent {
public:
    using TComponent::TComponent;

    void Assign(const TPersistent& Source) override;
    void Clear();
    void Read(const String& aText);
    String Write() const;

    const String& Host() const { return FHost; }
    void SetHost(const String& AValue) { FHost = AValue; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t AValue) { FPort = AValue; }
    bool SSL() const { return FSSL; }
    void SetSSL(bool AValue) { FSSL = AValue; }

private:
    String FHost;
    int32_t FPort = 0;
    bool FSSL = false;
};

class TqzvWSLoadBalancerServerData : public TComponent {
public:
    using TComponent::TComponent;

    void Assign(const TPersistent& Source) override;
    void Clear();
    void Read(const String& aText);
    String Write() const;

    const String& Guid() const { return FGuid; }
    void SetGuid(const String& AValue) { FGuid = AValue; }

private:
    String FGuid;
};

}  // namespace qzv
