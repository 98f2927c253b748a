/*
 * Copies request descriptions, keeps the links to push with each page, and turns integers into
 * big-endian octets and back. The push list stores one owned item per added path, and a lookup
 * hands out the link list inside that item, not a copy. The two octet routines share one range
 * test and raise before they touch the array. None of the routines keeps state of its own between
 * calls.
 */
#include "websocket/http2/qzvHTTP2_Helpers.h"

#include "platform/rtl/Encodings.h"

namespace qzv {

//--- TqzvHTTP2Request ------------------------------------------------------------

void TqzvHTTP2Request::Assign(const TPersistent& aSource) {
    // The pointer form of the cast gives null for a foreign type, and the base class then raises
    // the assign error.
    const auto* LSource = dynamic_cast<const TqzvHTTP2Request*>(&aSource);
    if (!LSource) {
        TPersistent::Assign(aSource);
        return;
    }
    // The copy is written out field by field, so a field added to the class needs a line here;
    // without it the target silently keeps its old value.
    ID = LSource->ID;
    Method = LSource->Method;
    URL = LSource->URL;
    Accept = LSource->Accept;
    AcceptCharSet = LSource->AcceptCharSet;
    AcceptEncoding = LSource->AcceptEncoding;
    AcceptLanguage = LSource->AcceptLanguage;
    BasicAuthentication = LSource->BasicAuthentication;
    BearerAuthentication = LSource->BearerAuthentication;
    BearerToken = LSource->BearerToken;
    CacheControl = LSource->CacheControl;
    CharSet = LSource->CharSet;
    Connection = LSource->Connection;
    ContentDisposition = LSource->ContentDisposition;
    ContentType = LSource->ContentType;
    ContentVersion = LSource->ContentVersion;
    Date = LSource->Date;
    ETag = LSource->ETag;
    Expires = LSource->Expires;
    From = LSource->From;
    Host = LSource->Host;
    LastModified = LSource->LastModified;
    Referer = LSource->Referer;
    TransferEncoding = LSource->TransferEncoding;
    UserAgent = LSource->UserAgent;
    Username = LSource->Username;
    Password = LSource->Password;
    FCustomHeaders.Assign(LSource->FCustomHeaders);
    FCookies.Assign(LSource->FCookies);
    Redirect = LSource->Redirect;
}

void TqzvHTTP2Request::AddCookie(const String& aName, const String& aValue) { FCookies.Add(aName + "=" + aValue); }

void TqzvHTTP2Request::ClearCookies() { FCookies.Clear(); }

String TqzvHTTP2Request::GetCookiesHeader() const {
    String LResult;
    for (int32_t I = 0; I < FCookies.Count(); ++I) {
        // The separator goes before each cookie but the first, so "a=1" and "b=2" give "a=1;b=2"
        // with nothing trailing.
        if (I > 0) LResult += ';';
        LResult += FCookies.StringRef(I);
    }
    return LResult;
}

//--- Push promises ------------------------------------------------------------------

void TqzvHTTP2PushPromiseList::AddPushPromise(const String& aPath, const TStrings& aLinks) {
    auto* LItem = new TqzvHTTP2PushPromiseItem();
    LItem->SetPath(aPath);
    LItem->Links().Assign(aLinks);
    AddItem(LItem);
}

TStringList* TqzvHTTP2PushPromiseList::GetPushPromiseLinks(const String& aPath) {
    auto* LItem = static_cast<TqzvHTTP2PushPromiseItem*>(GetItem(aPath));
    // An unknown path and a path without links look the same to the caller. A returned list
    // belongs to the item and must not be used after the item is gone.
    if (!LItem || LItem->Links().Count() == 0) return nullptr;
    return &LItem->Links();
}

//--- Routines --------------------------------------------------------------------------

namespace {

// Negative arguments are refused before the casts, which would turn them into huge sizes. The sum
// is formed in size_t, so two large int32_t values do not overflow.
bool RangeFits(const TIdBytes& aBytes, int32_t aPosition, int32_t aCount) {
    return aPosition >= 0 && aCount >= 0 && static_cast<size_t>(aPosition) + static_cast<size_t>(aCount) <= aBytes.size();
}

}  // namespace

uint32_t ReadBigEndian(const TIdBytes& aBytes, int32_t aCount, int32_t aPosition) {
    // This test precedes the range test, so an unsupported count gives 0 even when the position is
    // invalid.
    if (aCount < 1 || aCount > 4) return 0;
    if (!RangeFits(aBytes, aPosition, aCount))
        EArgumentOutOfRangeException::Toss("ReadBigEndian: octets " + IntToStr(aPosition) + " to " +
                                           IntToStr(int64_t(aPosition) + aCount - 1) + " are not in an array of " +
                                           IntToStr(static_cast<int64_t>(aBytes.size())));
    uint32_t LValue = 0;
    // Each step moves the earlier octets up by eight bits: 01 02 gives 1, then 1 * 256 + 2 = 258.
    for (int32_t I = 0; I < aCount; ++I) LValue = (LValue << 8) | aBytes[static_cast<size_t>(aPosition + I)];
    return LValue;
}

void WriteBigEndian(int64_t aValue, int32_t aPosition, int32_t aCount, TIdBytes& aBytes) {
    if (!RangeFits(aBytes, aPosition, aCount))
        EArgumentOutOfRangeException::Toss("WriteBigEndian: octets " + IntToStr(aPosition) + " to " +
                                           IntToStr(int64_t(aPosition) + aCount - 1) + " are not in an array of " +
                                           IntToStr(static_cast<int64_t>(aBytes.size())));
    int32_t LNeeded = 0;
    // Counts the octets the value occupies: 255 needs 1, 256 needs 2, and zero or a negative value
    // needs 0.
    for (int64_t V = aValue; V > 0; V >>= 8) ++LNeeded;
    if (LNeeded > aCount)
        EArgumentOutOfRangeException::Toss("WriteBigEndian: " + IntToStr(aValue) + " does not fit into " +
                                           IntToStr(aCount) + " octets");
    uint8_t* LOut = aBytes.data() + aPosition;
    for (int32_t I = 0; I < aCount; ++I) LOut[I] = 0;
    for (int64_t V = aValue, I = aCount - 1; V > 0; V >>= 8, --I) LOut[I] = static_cast<uint8_t>(V & 0xFF);
}

void AnsiStringToBytes(const String& aText, TIdBytes& aBytes) { aBytes.assign(aText.begin(), aText.end()); }

int32_t AnsiByteLength(const String& aText) {
    return static_cast<int32_t>(Utf8ToCodePage(aText, SystemAnsiCodePage()).size());
}

}  // namespace qzv
