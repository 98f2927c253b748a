// The parser of a client's upgrade request.
#include <cstring>
#include <iterator>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/SysUtils.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// The names the kinds of line start with, in the order they are tested.
constexpr const char* KRequestLine = "GET /";
constexpr const char* KUpgrade = "Upgrade";
constexpr const char* KConnection = "Connection";
constexpr const char* KHost = "Host";
constexpr const char* KKey = "Sec-WebSocket-Key";
constexpr const char* KOrigin = "Origin";
constexpr const char* KProtocol = "Sec-WebSocket-Protocol";
constexpr const char* KVersion = "Sec-WebSocket-Version";
constexpr const char* KExtensions = "Sec-WebSocket-Extensions";
constexpr const char* KKey1 = "Sec-WebSocket-Key1";
constexpr const char* KKey2 = "Sec-WebSocket-Key2";

// The Hixie-76 key that follows the request head.
constexpr int32_t KHixie76Key3Length = 8;

// "Name: ".
String HeaderPrefix(const char* AName) { return String(AName) + ": "; }

// What follows "Name: " on a line that starts so.
String HeaderValue(const String& ALine, const char* AName) {
    const size_t LSkip = std::strlen(AName) + 2;
    return ALine.size() > LSkip ? ALine.substr(LSkip) : String();
}

[[noreturn]] void Refuse(const char* AMessage) { throw TqzvWSException(AMessage); }

// Sets the flag; a line of the form "Name: *" stores its value, any other
// raises AMessage (or, without one, stores nothing).
void DecodeValueLine(const String& ALine, const char* AName, bool& AFlag, String& AValue, const char* AMessage) {
    AFlag = true;
    if (!MatchesMaskText(ALine, HeaderPrefix(AName) + "*")) {
        if (AMessage) Refuse(AMessage);
        return;
    }
    AValue = HeaderValue(ALine, AName);
}

}  // namespace

//--- Line steps ------------------------------------------------------------------------

void TqzvWSHandShakeServer_Base::DecodeGET(const String& aLine) {
    FIsGET = true;
    // The protocol is the line's last token; a target holding "HTTP" must
    // not end the target early.
    const size_t LAt = aLine.rfind("HTTP");
    if (LAt == String::npos) Refuse(RSHandshakeErrorGET);
    // "HTTP" and the character that follows it ("/").
    const String LVersion = aLine.size() > LAt + 5 ? aLine.substr(LAt + 5) : String();
    if (LVersion == "1.0") Refuse(RSHandshakeErrorGET);
    // From just after "GET " up to the blank before "HTTP".
    constexpr size_t KTargetAt = 4;
    FGet = LAt > KTargetAt + 1 ? aLine.substr(KTargetAt, LAt - 1 - KTargetAt) : String();
}

void TqzvWSHandShakeServer_Base::DecodeUpgrade(const String& aLine) {
    FIsUpgrade = true;
    if (!MatchesMaskText(aLine, "*websocket")) Refuse(RSHandshakeErrorUpgrade);
}

void TqzvWSHandShakeServer_Base::DecodeConnection(const String& aLine) {
    FIsConnection = true;
    if (!MatchesMaskText(aLine, "*Upgrade*")) Refuse(RSHandshakeErrorConnection);
}

void TqzvWSHandShakeServer_Base::DecodeHost(const String& aLine) {
    DecodeValueLine(aLine, KHost, FIsHost, FHost, RSHandshakeErrorHost);
}

void TqzvWSHandShakeServer_Base::DecodeKey(const String& aLine) {
    DecodeValueLine(aLine, KKey, FIsKey, FKey, RSHandshakeErrorKey);
}

void TqzvWSHandShakeServer_Base::DecodeKey1(const String& aLine) {
    DecodeValueLine(aLine, KKey1, FIsKey1, FKey1, RSHandshakeErrorKey1);
}

void TqzvWSHandShakeServer_Base::DecodeKey2(const String& aLine) {
    DecodeValueLine(aLine, KKey2, FIsKey2, FKey2, RSHandshakeErrorKey2);
}

void TqzvWSHandShakeServer_Base::DecodeOrigin(const String& aLine) {
    DecodeValueLine(aLine, KOrigin, FIsOrigin, FOrigin, RSHandshakeErrorOrigin);
}

void TqzvWSHandShakeServer_Base::DecodeProtocols(const String& aLine) {
    DecodeValueLine(aLine, KProtocol, FIsProtocols, Protocols, nullptr);
}

void TqzvWSHandShakeServer_Base::DecodeVersion(const String& aLine) {
    DecodeValueLine(aLine, KVersion, FIsVersion, FVersion, RSHandshakeErrorVersion);
}

void TqzvWSHandShakeServer_Base::DecodeExtensions(const String& aLine) {
    DecodeValueLine(aLine, KExtensions, FIsExtensions, Extensions, nullptr);
}

//--- The two walks ------------------------------------------------------------------------

namespace {

// The looser walk knows the first nine kinds.
constexpr size_t KLooserKinds = 9;

}  // namespace

void TqzvWSHandShakeServer_Base::DecodeLine(const String& aLine, bool aLooser) {
    // In the order they are tested.
    static const String LPrefixes[] = {
        KRequestLine,
        HeaderPrefix(KUpgrade),
        HeaderPrefix(KConnection),
        HeaderPrefix(KHost),
        HeaderPrefix(KKey),
        HeaderPrefix(KOrigin),
        HeaderPrefix(KProtocol),
        HeaderPrefix(KVersion),
        HeaderPrefix(KExtensions),
        HeaderPrefix(KKey1),
        HeaderPrefix(KKey2),
    };
    const size_t LCount = aLooser ? KLooserKinds : std::size(LPrefixes);
    size_t K = 0;
    while (K < LCount && !(aLooser ? ContainsTextCI(aLine, LPrefixes[K]) : StartsWithText(aLine, LPrefixes[K])))
        ++K;
    // A line of no kind; the looser walk never reaches the Hixie-76 keys.
    if (K == LCount) return;
    switch (K) {
        case 0: return DecodeGET(aLine);
        case 1: return DecodeUpgrade(aLine);
        case 2: return DecodeConnection(aLine);
        case 3: return DecodeHost(aLine);
        case 4: return DecodeKey(aLine);
        case 5: return DecodeOrigin(aLine);
        case 6: return DecodeProtocols(aLine);
        case 7: return DecodeVersion(aLine);
        case 8: return DecodeExtensions(aLine);
        case 9: return DecodeKey1(aLine);
        case 10: return DecodeKey2(aLine);
        default: return;
    }
}

TqzvWSHandShakeServer_Base::TqzvWSHandShakeServer_Base(const TStrings& aHeaders) {
    for (int32_t I = 0; I < aHeaders.Count(); ++I) DecodeLine(aHeaders.Strings(I), true);
    if (!FIsKey) Refuse(RSHandshakeErrorKey);
}

TqzvWSHandShakeServer::TqzvWSHandShakeServer(TIdTCPConnection* aConnection, const TStrings& aHeaders) {
    for (int32_t I = 0; I < aHeaders.Count(); ++I) DecodeLine(aHeaders.Strings(I), false);
    TIdIOHandler* LIO = aConnection ? aConnection->IOHandler() : nullptr;
    if (LIO && !LIO->InputBufferIsEmpty() && !FKey1.empty() && !FKey2.empty()) {
        TIdBytes LKey3;
        LIO->ReadBytes(LKey3, KHixie76Key3Length, false);
        FKey3 = BytesToHexText(LKey3);
    }
    if (!FIsKey && !FIsKey1 && !FIsKey2) Refuse(RSHandshakeErrorKey);
}

}  // namespace qzv
