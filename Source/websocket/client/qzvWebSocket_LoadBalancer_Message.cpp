/*
 * Turns load balancer messages into their wire forms and back. A text message is three digits, a
 * JSON header of that length, then the text; a binary one starts with a ten-digit GUID length and
 * the GUID, with the payload behind. The connection, binding and server data classes are plain
 * JSON objects whose "method" pair names their kind. The Read methods go through the same lenient
 * lookups, so a missing key resets its field instead of keeping the old value.
 */
#include "websocket/client/qzvWebSocket_LoadBalancer_Message.h"

#include <string_view>

#include "foundation/base/qzvWebSocket_Helpers.h"
#include "foundation/core/qzvIdException.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Variants.h"

namespace qzv {

//--- Tables and helpers ----------------------------------------------------------------

namespace {

// Digits of a text frame's header length.
constexpr size_t KHeaderDigits = 3;
// The longest header three digits announce.
constexpr size_t KMaxHeaderLength = 999;
// Digits of a binary message's GUID length.
constexpr int64_t KGuidDigits = 10;

// The byte offset ACount UTF-16 units after AFrom, or npos when the text
// ends first or the count ends inside a surrogate pair.
size_t OffsetAfterUnits(std::string_view AText, size_t AFrom, size_t ACount) {
    // Lengths on the wire count UTF-16 units while the text is held as UTF-8, so the two are
    // walked together. A letter followed by an emoji is 5 bytes but 3 units: a count of 3 gives
    // offset 5, a count of 2 ends inside the pair and gives npos. A count of 0 returns AFrom
    // unchanged.
    size_t LOffset = AFrom;
    while (ACount > 0) {
        if (LOffset >= AText.size()) return std::string_view::npos;
        const uint32_t LCodePoint = NextCodePoint(AText, LOffset);
        const size_t LUnits = LCodePoint >= 0x10000 ? 2 : 1;
        if (LUnits > ACount) return std::string_view::npos;
        ACount -= LUnits;
    }
    return LOffset;
}

// A new document without owner, freed with the holder.
TOwned<TqzvJSON> NewDocument() { return TOwned<TqzvJSON>(new TqzvJSON(nullptr)); }

// The value of a top-level key; a missing key or a null gives nothing.
bool Member(TqzvJSON& ADocument, const char* AName, Variant& AValue) {
    const IqzvObjectJSONPtr LNode = ADocument.Node(AName);
    // AValue is left untouched on this path, so callers must test the result before using it.
    if (!LNode || LNode->JSONType() == qzvJSONNull) return false;
    AValue = LNode->Value();
    return true;
}

// An absent "guid" thus reads as an empty string, which the client takes as a broadcast.
String MemberString(TqzvJSON& ADocument, const char* AName) {
    Variant LValue;
    return Member(ADocument, AName, LValue) ? VarToStr(LValue) : String();
}

int32_t MemberInteger(TqzvJSON& ADocument, const char* AName) {
    Variant LValue;
    return Member(ADocument, AName, LValue) ? LValue.AsInteger() : 0;
}

bool MemberBoolean(TqzvJSON& ADocument, const char* AName) {
    Variant LValue;
    return Member(ADocument, AName, LValue) && LValue.AsBoolean();
}

}  // namespace

//--- TqzvWSLoadBalancerMessage ---------------------------------------------------------

String TqzvWSLoadBalancerMessage::Write() const {
    TOwned<TqzvJSON> LHeader = NewDocument();
    LHeader->AddPair("guid", FGuid);
    LHeader->AddPair("channel", FChannel);
    LHeader->AddPair("protocol", FProtocol);
    LHeader->AddPair("include", FInclude);
    LHeader->AddPair("exclude", FExclude);
    const String LText = LHeader->Text();
    // The writer escapes everything past ASCII, so these are its bytes too.
    const size_t LLength = Utf16Length(LText);
    // The reader takes exactly three digits. A length of 1000 would be read as 100 with the last 0
    // as part of the header, so it is refused here instead.
    if (LLength > KMaxHeaderLength)
        throw EIdException(Format(RSLoadBalancerHeaderTooLong, {static_cast<int>(LLength)}));
    // The precision pads with zeros: a header of 67 characters is announced as "067".
    return FormatInvariant("%.3d", {static_cast<int>(LLength)}) + LText + FText;
}

// With "067" in front, the digits end at offset 3, the header at 70, and the text is everything
// from 70 on. The fields are assigned only after the header has been parsed, so an exception
// before that leaves the old message in place.
void TqzvWSLoadBalancerMessage::Read(const String& aMessage) {
    size_t LDigitsEnd = OffsetAfterUnits(aMessage, 0, KHeaderDigits);
    // A message shorter than three units hands all it has to StrToInt; an empty one raises there.
    if (LDigitsEnd == std::string_view::npos) LDigitsEnd = aMessage.size();
    const String LDigits = aMessage.substr(0, LDigitsEnd);
    const int32_t LLength = StrToInt(LDigits);
    // "-12" is a valid number to StrToInt, so a negative length is turned away here and ends in
    // the same EConvertError as a header longer than the message.
    const size_t LHeaderEnd =
        LLength < 0 ? std::string_view::npos : OffsetAfterUnits(aMessage, LDigitsEnd, static_cast<size_t>(LLength));
    if (LHeaderEnd == std::string_view::npos) throw EConvertError(Format(RSLoadBalancerLengthOutOfRange, {LDigits}));
    TOwned<TqzvJSON> LHeader = NewDocument();
    LHeader->Read(aMessage.substr(LDigitsEnd, LHeaderEnd - LDigitsEnd));
    FGuid = MemberString(*LHeader, "guid");
    FChannel = MemberString(*LHeader, "channel");
    FProtocol = MemberString(*LHeader, "protocol");
    FInclude = MemberString(*LHeader, "include");
    FExclude = MemberString(*LHeader, "exclude");
    // When the header ends the message, this is an empty text, not an error.
    FText = aMessage.substr(LHeaderEnd);
}

// Shared by the text and the binary message, whose Clear methods add their own fields to it.
void TqzvWSLoadBalancerAddress::ClearAddress() {
    FChannel.clear();
    FExclude.clear();
    FGuid.clear();
    FInclude.clear();
    FProtocol.clear();
}

void TqzvWSLoadBalancerMessage::Clear() {
    ClearAddress();
    FText.clear();
}

//--- TqzvWSLoadBalancerBinary ----------------------------------------------------------

void TqzvWSLoadBalancerBinary::Write(TMemoryStream& aData) const { WriteLengthPrefixedText(FGuid, aData); }

// Looks at the digits first and checks them against the stream before anything is cut. In a stream
// of 17 bytes, 7 follow the digits: a length of 2 passes, one of 8 raises EConvertError.
void TqzvWSLoadBalancerBinary::Read(TMemoryStream& aStream) {
    aStream.SetPosition(0);
    String LDigits(static_cast<size_t>(KGuidDigits), '\0');
    // Cut to the bytes that really came, so a short stream is noticed below and the error shows
    // just those.
    LDigits.resize(static_cast<size_t>(aStream.Read(LDigits.data(), KGuidDigits)));
    // The digits were only looked at; the helpers below get the stream from its first byte.
    aStream.SetPosition(0);
    if (static_cast<int64_t>(LDigits.size()) < KGuidDigits)
        throw EConvertError(Format(RSLoadBalancerLengthIncomplete, {LDigits}));
    // Digits that form no number count as 0 and take the same branch as an empty GUID.
    const int64_t LLength = StrToInt64Def(LDigits, 0);
    if (LLength < 0 || LLength > aStream.Size() - KGuidDigits)
        throw EConvertError(Format(RSLoadBalancerLengthOutOfRange, {LDigits}));
    if (LLength > 0) {
        FGuid = ReadLengthPrefixedText(aStream);
    } else {
        FGuid.clear();
        // Only the ten digits have to go: of 15 bytes, the last 5 are kept as the payload.
        TrimStreamToLast(aStream, aStream.Size() - KGuidDigits);
    }
}

// Read sets no field but the GUID, so a reused object must be cleared first or it keeps the size,
// streaming and address of its last use.
void TqzvWSLoadBalancerBinary::Clear() {
    ClearAddress();
    FSize = 0;
    FStreaming = TwsStreaming(0);
}

//--- TqzvWSLoadBalancerClientConnection ------------------------------------------------

void TqzvWSLoadBalancerClientConnection::Assign(const TPersistent& Source) {
    // The cast accepts descendants too; a source of any other type is left to the base class.
    const auto* S = dynamic_cast<const TqzvWSLoadBalancerClientConnection*>(&Source);
    if (!S) return TComponent::Assign(Source);
    FActive = S->FActive;
    FChannel = S->FChannel;
    FIP = S->FIP;
    FGuid = S->FGuid;
    FProtocol = S->FProtocol;
}

void TqzvWSLoadBalancerClientConnection::Clear() {
    FActive = false;
    FChannel.clear();
    FIP.clear();
    FGuid.clear();
    FProtocol.clear();
}

// The "method" pair that Write adds is not looked at here, so the caller must already have chosen
// the right class for the text.
void TqzvWSLoadBalancerClientConnection::Read(const String& aText) {
    TOwned<TqzvJSON> LJSON = NewDocument();
    LJSON->Read(aText);
    // Converted before any field is assigned: should the conversion raise, the object keeps its
    // old values as a whole.
    const bool LActive = MemberBoolean(*LJSON, "active");
    FGuid = MemberString(*LJSON, "guid");
    FIP = MemberString(*LJSON, "ip");
    FChannel = MemberString(*LJSON, "channel");
    FProtocol = MemberString(*LJSON, "protocol");
    FActive = LActive;
}

String TqzvWSLoadBalancerClientConnection::Write() const {
    TOwned<TqzvJSON> LJSON = NewDocument();
    LJSON->AddPair("method", qzvLBClientConnection);
    LJSON->AddPair("active", FActive);
    LJSON->AddPair("guid", FGuid);
    LJSON->AddPair("ip", FIP);
    LJSON->AddPair("channel", FChannel);
    LJSON->AddPair("protocol", FProtocol);
    return LJSON->Text();
}

//--- TqzvWSLoadBalancerServerBinding ---------------------------------------------------

void TqzvWSLoadBalancerServerBinding::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvWSLoadBalancerServerBinding*>(&Source);
    if (!S) return TComponent::Assign(Source);
    FHost = S->FHost;
    FPort = S->FPort;
    FSSL = S->FSSL;
}

void TqzvWSLoadBalancerServerBinding::Clear() {
    FHost.clear();
    FPort = 0;
    FSSL = false;
}

void TqzvWSLoadBalancerServerBinding::Read(const String& aText) {
    TOwned<TqzvJSON> LJSON = NewDocument();
    LJSON->Read(aText);
    // Port and SSL flag are converted ahead of the assignments for the same all-or-nothing update.
    // When missing they become 0 and false, the values Clear sets.
    const int32_t LPort = MemberInteger(*LJSON, "port");
    const bool LSSL = MemberBoolean(*LJSON, "ssl");
    FHost = MemberString(*LJSON, "host");
    FPort = LPort;
    FSSL = LSSL;
}

String TqzvWSLoadBalancerServerBinding::Write() const {
    TOwned<TqzvJSON> LJSON = NewDocument();
    LJSON->AddPair("method", qzvLBServerBinding);
    LJSON->AddPair("host", FHost);
    LJSON->AddPair("port", FPort);
    LJSON->AddPair("ssl", FSSL);
    return LJSON->Text();
}

//--- TqzvWSLoadBalancerServerData ------------------------------------------------------

void TqzvWSLoadBalancerServerData::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvWSLoadBalancerServerData*>(&Source);
    if (!S) return TComponent::Assign(Source);
    // Only the GUID is copied; the component's own name and owner stay as they are.
    FGuid = S->FGuid;
}

void TqzvWSLoadBalancerServerData::Clear() { FGuid.clear(); }

void TqzvWSLoadBalancerServerData::Read(const String& aText) {
    TOwned<TqzvJSON> LJSON = NewDocument();
    LJSON->Read(aText);
    FGuid = MemberString(*LJSON, "guid");
}

String TqzvWSLoadBalancerServerData::Write() const {
    TOwned<TqzvJSON> LJSON = NewDocument();
    // A client connection's JSON carries a "guid" as well, so this pair is what tells the two
    // kinds apart.
    LJSON->AddPair("method", qzvLBServerData);
    LJSON->AddPair("guid", FGuid);
    return LJSON->Text();
}

}  // namespace qzv
