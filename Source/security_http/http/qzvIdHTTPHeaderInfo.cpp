// Typed HTTP headers over the raw header list, both ways.
#include "security_http/http/qzvIdHTTPHeaderInfo.h"

#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"
#include "foundation/text/qzvIdGlobalProtocols.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

bool HasLineBreakOrNul(const String& AText) {
    // The length is given because the text holds a NUL. Built from the bare literal, the view
    // would end before it and a NUL would go unnoticed.
    static constexpr std::string_view KBreaks("\r\n\0", 3);
    return AText.find_first_of(KBreaks) != String::npos;
}

// Gives -1 for text that is empty or no number, the value the length and range fields use for
// "none".
int64_t TrimmedInt64OrNone(const String& AText) { return StrToInt64Def(Trim(AText), -1); }

// An HTTP date read from a header, in local time; 0 when it cannot be read.
TDateTime HeaderDate(const String& AText) { return AText.empty() ? 0 : ParseGMTToLocalTime(AText); }

// The value of an Authorization header: that of the scheme object, else
// that of a Basic object made from the credentials when Basic is the
// default; "" when neither.
String AuthorizationValue(TIdAuthentication*& VAuthentication, bool ABasicByDefault, const String& AUsername,
                          const String& APassword) {
    // The new object is stored through the reference, so the caller's member owns it and later
    // calls reuse it. The user name and password are read only at this creation; an object already
    // present is used as it is. LBasic holds the object until both are set, so an exception before
    // release leaks nothing.
    if (!VAuthentication && ABasicByDefault) {
        TOwned<TIdBasicAuthentication> LBasic = MakeOwned<TIdBasicAuthentication>();
        LBasic->SetUsername(AUsername);
        LBasic->SetPassword(APassword);
        VAuthentication = LBasic.release();
    }
    return VAuthentication ? VAuthentication->Authentication() : String();
}

}  // namespace

// A line break inside a name or value would end the header line early and turn the rest into
// another header or into body. The check throws before anything is written to a list.
void CheckHTTPHeader(const String& AName, const String& AValue) {
    if (HasLineBreakOrNul(AName) || HasLineBreakOrNul(AValue))
        throw EIdException(Format(RSHTTPHeaderInvalidChar, {AName}));
}

//--- TIdEntityHeaderInfo -----------------------------------------------------------

TIdEntityHeaderInfo::TIdEntityHeaderInfo(TPersistent* AOwner) : FOwner(AOwner) { ClearEntity(); }

// Walks up the chain of owners to the nearest component. SetContentType needs it to learn whether
// that component is being loaded; null means there is none.
TComponent* TIdEntityHeaderInfo::OwnerComponent() const {
    for (TPersistent* P = FOwner; P; P = P->GetOwner())
        if (TComponent* LComponent = dynamic_cast<TComponent*>(P)) return LComponent;
    return nullptr;
}

// Any negative value means "no length": BuildRawHeaders then writes no Content-Length.
void TIdEntityHeaderInfo::SetContentLength(int64_t AValue) {
    FContentLength = AValue;
    FHasContentLength = AValue >= 0;
}

void TIdEntityHeaderInfo::SetContentType(const String& AValue) {
    if (AValue.empty()) {
        FContentType.clear();
        FCharSet.clear();
        return;
    }
    String LCharSet;
    // The charset parameter is taken out of the type and kept apart: "text/html; charset=utf-8" is
    // stored as "text/html" and "utf-8". BuildRawHeaders joins them again.
    FContentType = DeleteHeaderSubItem(AValue, "charset", LCharSet, QuoteHTTP);
    const TComponent* LOwner = OwnerComponent();
    // While the owner is loading, FCharSet is left alone, so a default worked out here cannot
    // replace a charset that loading has already set.
    if (LOwner && LOwner->ComponentState().Contains(csLoading)) return;
    // A default is chosen only when neither this value nor an earlier one gave a charset.
    // "text/xml" gets "us-ascii", "text/plain" gets "ISO-8859-1", and a type outside "text" gets
    // none.
    if (LCharSet.empty() && FCharSet.empty() && IsMediaTypeOf(FContentType, "text")) {
        const String LSubtype = MediaSubtype(FContentType);
        const bool LXml = SameText(LSubtype, "xml") || SameText(LSubtype, "xml-external-parsed-entity") ||
                          TextEndsWithNoCase(LSubtype, "+xml");
        LCharSet = LXml ? "us-ascii" : "ISO-8859-1";
    }
    // With no charset in the value and no default, the earlier FCharSet stays, so changing only
    // the type keeps a charset set before.
    if (!LCharSet.empty()) FCharSet = LCharSet;
}

// Sets the "none" marks that BuildRawHeaders tests for: an empty string, -1 for lengths and range
// positions, and 0 for dates. Kept apart from Clear so that the constructor can use it as well.
void TIdEntityHeaderInfo::ClearEntity() {
    FCacheControl.clear();
    FCharSet.clear();
    FConnection.clear();
    FContentVersion.clear();
    FContentDisposition.clear();
    FContentEncoding.clear();
    FContentLanguage.clear();
    FContentType.clear();
    FContentRangeUnits.clear();
    FETag.clear();
    FContentLength = -1;
    FContentRangeStart = -1;
    FContentRangeEnd = -1;
    FContentRangeInstanceLength = -1;
    FDate = 0;
    FLastModified = 0;
    FExpires = 0;
    FRawHeaders.Clear();
}

void TIdEntityHeaderInfo::Clear() { ClearEntity(); }

// Fills the typed fields from FRawHeaders, which must hold the received head before the call. The
// derived classes call this first and then read their own headers.
void TIdEntityHeaderInfo::ParseRawHeaders() {
    const TIdHeaderList& H = FRawHeaders;
    FCacheControl = H.Values("Cache-control");
    FConnection = H.Values("Connection");
    FContentVersion = H.Values("Content-Version");
    FContentDisposition = H.Values("Content-Disposition");
    FContentEncoding = H.Values("Content-Encoding");
    FContentLanguage = H.Values("Content-Language");
    // The setter is used so that the charset is split off here too.
    SetContentType(H.Values("Content-Type"));
    SetContentLength(TrimmedInt64OrNone(H.Values("Content-Length")));

    // Reset first, because a head without Content-Range skips the block below and would otherwise
    // keep the range of an earlier head.
    FContentRangeStart = -1;
    FContentRangeEnd = -1;
    FContentRangeInstanceLength = -1;
    FContentRangeUnits.clear();
    String LRest = H.Values("Content-Range");
    if (!LRest.empty()) {
        FContentRangeUnits = SplitOffText(LRest, " ");
        String LRange = SplitOffText(LRest, "/");
        const String LLength = SplitOffText(LRest, " ");
        FContentRangeStart = TrimmedInt64OrNone(SplitOffText(LRange, "-"));
        FContentRangeEnd = TrimmedInt64OrNone(LRange);
        FContentRangeInstanceLength = TrimmedInt64OrNone(LLength);
    }

    const String LDate = H.Values("Date");
    // A missing Date counts as the present moment, while one that cannot be read gives 0, which
    // BuildRawHeaders leaves out.
    FDate = LDate.empty() ? Now() : HeaderDate(LDate);
    FLastModified = HeaderDate(H.Values("Last-Modified"));

    const String LExpires = H.Values("Expires");
    int64_t LSeconds = 0;
    if (LExpires.empty()) {
        FExpires = 0;
    } else if (TryStrToInt64(LExpires, LSeconds)) {
        // A bare number is taken as seconds from now and divided by SecsPerDay, because a
        // TDateTime counts in days: "60" means one minute ahead. A negative number gives 0, the
        // same as no Expires.
        FExpires = LSeconds >= 0 ? Now() + static_cast<double>(LSeconds) / SecsPerDay : 0;
    } else {
        // An unreadable date counts as already past.
        FExpires = HeaderDate(LExpires);
        if (FExpires == 0) FExpires = IncSecond(Now(), -1);
    }

    FETag = H.Values("ETag");
    FPragma = H.Values("Pragma");
    FTransferEncoding = H.Values("Transfer-Encoding");
}

// Check and write are kept together here. Code that writes to a header list without this method
// has to call CheckHTTPHeader itself.
void TIdEntityHeaderInfo::SetRawHeader(const String& AName, const String& AValue) {
    CheckHTTPHeader(AName, AValue);
    FRawHeaders.SetValue(AName, AValue);
}

// Copies the caller's own lines, unlike the typed headers, as whole lines. The derived classes
// build the base part first, so these lines are already in the list when their typed headers are
// set.
void TIdEntityHeaderInfo::AppendCustomHeaders() {
    for (int32_t I = 0; I < FCustomHeaders.Count(); ++I) {
        const String LLine = FCustomHeaders.Strings(I);
        // An empty line would end the head here and send the rest as body.
        if (LLine.empty()) continue;
        // A line that begins with a blank continues the one above: a fold.
        if (HasLineBreakOrNul(LLine) || LLine[0] == ' ' || LLine[0] == '\t') {
            // Works out a name fit for the message: the text before the colon, cut at the first
            // line break or NUL. A line "X-A", a line break and "B: 1" is reported as "X-A".
            String LName = LLine.substr(0, LLine.find(':'));
            LName = Trim(LName.substr(0, LName.find_first_of(String("\r\n\0", 3))));
            throw EIdException(Format(RSHTTPHeaderInvalidChar, {LName}));
        }
        FRawHeaders.Add(LLine);
    }
}

// Starts from an empty list, so raw lines put there before are lost and only the typed fields and
// FCustomHeaders count. FLastModified is not written here because its header differs: a request
// sends it as If-Modified-Since, a response as Last-Modified.
void TIdEntityHeaderInfo::BuildRawHeaders() {
    FRawHeaders.Clear();
    if (!FConnection.empty()) SetRawHeader("Connection", FConnection);
    if (!FContentVersion.empty()) SetRawHeader("Content-Version", FContentVersion);
    if (!FContentDisposition.empty()) SetRawHeader("Content-Disposition", FContentDisposition);
    if (!FContentEncoding.empty()) SetRawHeader("Content-Encoding", FContentEncoding);
    if (!FContentLanguage.empty()) SetRawHeader("Content-Language", FContentLanguage);
    if (!FContentType.empty()) {
        SetRawHeader("Content-Type", FContentType);
        if (!FCharSet.empty()) {
            // SetParam bypasses SetRawHeader, so the charset needs its own check.
            CheckHTTPHeader("Content-Type", FCharSet);
            FRawHeaders.SetParam("Content-Type", "charset", FCharSet);
        }
    }
    if (FContentLength >= 0) SetRawHeader("Content-Length", IntToStr(FContentLength));
    if (!FCacheControl.empty()) SetRawHeader("Cache-control", FCacheControl);
    if (FDate > 0) SetRawHeader("Date", LocalDateTimeToHttpDate(FDate));
    if (!FETag.empty()) SetRawHeader("ETag", FETag);
    if (FExpires > 0) SetRawHeader("Expires", LocalDateTimeToHttpDate(FExpires));
    if (!FPragma.empty()) SetRawHeader("Pragma", FPragma);
    if (!FTransferEncoding.empty()) SetRawHeader("Transfer-Encoding", FTransferEncoding);
    AppendCustomHeaders();
}

// Copies into any entity header object, whatever its derived class. The destination keeps its own
// FOwner, and the lists are copied by content. Another kind of destination is left to the base
// class.
void TIdEntityHeaderInfo::AssignTo(TPersistent& Dest) const {
    TIdEntityHeaderInfo* D = dynamic_cast<TIdEntityHeaderInfo*>(&Dest);
    if (!D) {
        TPersistent::AssignTo(Dest);
        return;
    }
    if (D == this) return;
    D->FCacheControl = FCacheControl;
    D->FRawHeaders.Assign(FRawHeaders);
    D->FCharSet = FCharSet;
    D->FConnection = FConnection;
    D->FContentDisposition = FContentDisposition;
    D->FContentEncoding = FContentEncoding;
    D->FContentLanguage = FContentLanguage;
    D->FContentLength = FContentLength;
    D->FContentRangeEnd = FContentRangeEnd;
    D->FContentRangeStart = FContentRangeStart;
    D->FContentRangeInstanceLength = FContentRangeInstanceLength;
    D->FContentRangeUnits = FContentRangeUnits;
    D->FContentType = FContentType;
    D->FContentVersion = FContentVersion;
    D->FCustomHeaders.Assign(FCustomHeaders);
    D->FDate = FDate;
    D->FExpires = FExpires;
    D->FETag = FETag;
    D->FLastModified = FLastModified;
    D->FPragma = FPragma;
    D->FHasContentLength = FHasContentLength;
    D->FTransferEncoding = FTransferEncoding;
}

//--- TIdEntityRange ------------------------------------------------------------------

TIdEntityRange::TIdEntityRange(TCollection* ACollection) : TCollectionItem(ACollection) {}

void TIdEntityRange::Assign(const TPersistent& Source) {
    const TIdEntityRange* LSource = dynamic_cast<const TIdEntityRange*>(&Source);
    if (!LSource) {
        TCollectionItem::Assign(Source);
        return;
    }
    FStartPos = LSource->FStartPos;
    FEndPos = LSource->FEndPos;
    FSuffixLength = LSource->FSuffixLength;
}

// Writes one range without its units: "0-499" for both ends, "500-" for an open end, "-200" for
// the last 200. A range with nothing set gives "", which TIdEntityRanges::Text leaves out.
String TIdEntityRange::Text() const {
    if (FStartPos >= 0 || FEndPos >= 0) {
        return FEndPos >= 0 ? IntToStr(FStartPos) + "-" + IntToStr(FEndPos) : IntToStr(FStartPos) + "-";
    }
    return FSuffixLength >= 0 ? "-" + IntToStr(FSuffixLength) : String();
}

void TIdEntityRange::SetText(const String& AValue) {
    String LText = Trim(AValue);
    if (LText.empty()) {
        FStartPos = -1;
        FEndPos = -1;
        FSuffixLength = -1;
        return;
    }
    // An empty part before the "-" marks a suffix range. "500-999" gives start 500 and end 999,
    // "500-" leaves the end at -1, and "-200" sets only the suffix length. Each branch resets the
    // fields of the other form, so no old value survives.
    const String LStart = SplitOffText(LText, "-");
    if (!LStart.empty()) {
        FStartPos = TrimmedInt64OrNone(LStart);
        FEndPos = TrimmedInt64OrNone(SplitOffText(LText, " "));
        FSuffixLength = -1;
    } else {
        FStartPos = -1;
        FEndPos = -1;
        FSuffixLength = TrimmedInt64OrNone(SplitOffText(LText, " "));
    }
}

//--- TIdEntityRanges -----------------------------------------------------------------

TIdEntityRanges::TIdEntityRanges(TPersistent* AOwner)
    : TOwnedCollection(AOwner, CollectionItemClass<TIdEntityRange>()) {}

void TIdEntityRanges::Assign(const TPersistent& Source) {
    // The base class copies the items; the units belong to this class and need the step below.
    TOwnedCollection::Assign(Source);
    if (const TIdEntityRanges* LSource = dynamic_cast<const TIdEntityRanges*>(&Source)) FUnits = LSource->FUnits;
}

void TIdEntityRanges::SetUnits(const String& AValue) {
    FUnits = Trim(AValue);
    // The units are never left empty by this setter, so Text cannot produce a value that begins
    // with "=".
    if (FUnits.empty()) FUnits = "bytes";
}

// Joins the ranges into a header value such as "bytes=0-99,-200". When no range has any text the
// result is "" rather than "bytes=", and the request then sends no Range header.
String TIdEntityRanges::Text() const {
    String LResult;
    for (int32_t I = 0; I < Count(); ++I) {
        const String LText = GetRange(I)->Text();
        if (LText.empty()) continue;
        if (!LResult.empty()) LResult += ",";
        LResult += LText;
    }
    return LResult.empty() ? LResult : FUnits + "=" + LResult;
}

// Replaces all ranges by those in AValue. "bytes=0-99, -200" gives the units "bytes" and two
// items; an empty text leaves no items and the units "bytes". Empty pieces between commas are
// skipped.
void TIdEntityRanges::SetText(const String& AValue) {
    // Holds the collection's change notices together until the scope ends, also when an exception
    // leaves it.
    TUpdateScope<TCollection> LUpdate(*this);
    String LText = Trim(AValue);
    TCollection::Clear();
    if (LText.find('=') != String::npos)
        SetUnits(SplitOffText(LText, "="));
    else
        SetUnits("bytes");
    while (!LText.empty()) {
        const String LPiece = Trim(SplitOffText(LText, ","));
        if (LPiece.empty()) continue;
        TIdEntityRange* LRange = Add();
        try {
            LRange->SetText(LPiece);
        } catch (...) {
            // Add has already put the item into the collection, so an item whose text failed must
            // be freed to take it out again.
            LRange->Free();
            throw;
        }
    }
}

//--- TIdRequestHeaderInfo ------------------------------------------------------------

TIdRequestHeaderInfo::TIdRequestHeaderInfo(TPersistent* AOwner) : TIdEntityHeaderInfo(AOwner) { ClearRequest(); }

// The scheme object belongs to this header object, including one that AuthorizationValue created
// during a build.
TIdRequestHeaderInfo::~TIdRequestHeaderInfo() { FreeAndNil(FAuthentication); }

// Puts back the defaults a new request starts with. With FBasicByDefault off, an Authorization
// header is sent only if a scheme object is present.
void TIdRequestHeaderInfo::ClearRequest() {
    FAccept = gsIdDefaultAccept;
    FAcceptCharSet.clear();
    FUserAgent = gsIdDefaultUserAgent;
    FRanges.Clear();
    FRanges.SetUnits("bytes");
    FMethodOverride.clear();
    FBasicByDefault = false;
}

void TIdRequestHeaderInfo::Clear() {
    ClearRequest();
    TIdEntityHeaderInfo::Clear();
}

void TIdRequestHeaderInfo::ParseRawHeaders() {
    TIdEntityHeaderInfo::ParseRawHeaders();
    const TIdHeaderList& H = FRawHeaders;
    // A missing header leaves its field empty, so the defaults from ClearRequest do not survive
    // parsing.
    FAccept = H.Values("Accept");
    FAcceptCharSet = H.Values("Accept-Charset");
    FAcceptEncoding = H.Values("Accept-Encoding");
    FAcceptLanguage = H.Values("Accept-Language");
    FHost = H.Values("Host");
    FFrom = H.Values("From");
    FReferer = H.Values("Referer");
    FUserAgent = H.Values("User-Agent");
    // Without a Range header the text is empty, which removes the ranges of an earlier head.
    FRanges.SetText(H.Values("Range"));
    FMethodOverride = H.Values("X-HTTP-Method-Override");
}

void TIdRequestHeaderInfo::BuildRawHeaders() {
    // Must come first: the base build clears the list and would drop headers set before it.
    TIdEntityHeaderInfo::BuildRawHeaders();
    if (!FProxyConnection.empty()) SetRawHeader("Proxy-Connection", FProxyConnection);
    if (!FHost.empty()) SetRawHeader("Host", FHost);
    if (!FAccept.empty()) SetRawHeader("Accept", FAccept);
    if (!FAcceptCharSet.empty()) SetRawHeader("Accept-Charset", FAcceptCharSet);
    if (!FAcceptEncoding.empty()) SetRawHeader("Accept-Encoding", FAcceptEncoding);
    if (!FAcceptLanguage.empty()) SetRawHeader("Accept-Language", FAcceptLanguage);
    if (!FFrom.empty()) SetRawHeader("From", FFrom);
    if (!FReferer.empty()) SetRawHeader("Referer", FReferer);
    if (!FUserAgent.empty()) SetRawHeader("User-Agent", FUserAgent);
    const String LRange = FRanges.Text();
    if (!LRange.empty()) SetRawHeader("Range", LRange);
    if (FLastModified > 0) SetRawHeader("If-Modified-Since", LocalDateTimeToHttpDate(FLastModified));
    // This can create the Basic object and store it in FAuthentication, so building the headers
    // may change the request. An empty result means no Authorization header.
    const String LAuthorization = AuthorizationValue(FAuthentication, FBasicByDefault, FUserName, FPassword);
    if (!LAuthorization.empty()) SetRawHeader("Authorization", LAuthorization);
    if (!FMethodOverride.empty()) SetRawHeader("X-HTTP-Method-Override", FMethodOverride);
}

// Request fields are copied only when Dest is a request too; the entity part is copied in either
// case. FAuthentication is left out because each object frees its own, and a shared pointer would
// be freed twice.
void TIdRequestHeaderInfo::AssignTo(TPersistent& Dest) const {
    if (TIdRequestHeaderInfo* D = dynamic_cast<TIdRequestHeaderInfo*>(&Dest); D && D != this) {
        D->FAccept = FAccept;
        D->FAcceptCharSet = FAcceptCharSet;
        D->FAcceptEncoding = FAcceptEncoding;
        D->FAcceptLanguage = FAcceptLanguage;
        D->FFrom = FFrom;
        D->FUserName = FUserName;
        D->FPassword = FPassword;
        D->FReferer = FReferer;
        D->FUserAgent = FUserAgent;
        D->FBasicByDefault = FBasicByDefault;
        D->FRanges.Assign(FRanges);
        D->FMethodOverride = FMethodOverride;
    }
    TIdEntityHeaderInfo::AssignTo(Dest);
}

//--- TIdResponseHeaderInfo -----------------------------------------------------------

TIdResponseHeaderInfo::TIdResponseHeaderInfo(TPersistent* AOwner) : TIdEntityHeaderInfo(AOwner) { ClearResponse(); }

// Runs after the entity part is cleared and empties the fields that only a response has. The
// constructor uses it as well.
void TIdResponseHeaderInfo::ClearResponse() {
    FContentType.clear();
    FCharSet.clear();
    FLocation.clear();
    FServer.clear();
    FAcceptPatch.clear();
    FAcceptRanges.clear();
    FProxyAuthenticate.Clear();
    FWWWAuthenticate.Clear();
}

void TIdResponseHeaderInfo::Clear() {
    TIdEntityHeaderInfo::Clear();
    ClearResponse();
}

void TIdResponseHeaderInfo::ParseRawHeaders() {
    TIdEntityHeaderInfo::ParseRawHeaders();
    const TIdHeaderList& H = FRawHeaders;
    FLocation = H.Values("Location");
    FServer = H.Values("Server");
    FProxyConnection = H.Values("Proxy-Connection");
    // A server may offer several schemes, each in a header of its own, so the challenges are kept
    // as lists. Clearing first makes sure that none from an earlier response remain.
    FWWWAuthenticate.Clear();
    H.Extract("WWW-Authenticate", &FWWWAuthenticate);
    FProxyAuthenticate.Clear();
    H.Extract("Proxy-Authenticate", &FProxyAuthenticate);
    FAcceptPatch = H.Values("Accept-Patch");
    FAcceptRanges = H.Values("Accept-Ranges");
}

void TIdResponseHeaderInfo::BuildRawHeaders() {
    TIdEntityHeaderInfo::BuildRawHeaders();
    if (HasContentRange() || HasContentRangeInstance()) {
        const String LUnits = FContentRangeUnits.empty() ? String("bytes") : FContentRangeUnits;
        const String LRange =
            HasContentRange() ? IntToStr(FContentRangeStart) + "-" + IntToStr(FContentRangeEnd) : String("*");
        const String LLength = HasContentRangeInstance() ? IntToStr(FContentRangeInstanceLength) : String("*");
        SetRawHeader("Content-Range", LUnits + " " + LRange + "/" + LLength);
    }
    if (!FAcceptPatch.empty()) SetRawHeader("Accept-Patch", FAcceptPatch);
    if (!FAcceptRanges.empty()) SetRawHeader("Accept-Ranges", FAcceptRanges);
    if (FLastModified > 0) SetRawHeader("Last-Modified", LocalDateTimeToHttpDate(FLastModified));
}

//--- TIdMetaHTTPEquiv ----------------------------------------------------------------

void TIdMetaHTTPEquiv::ProcessMetaHTTPEquiv(TStream* AStream) {
    String LCharSet;
    ParseMetaHTTPEquiv(AStream, &FRawHeaders, LCharSet);
    // With no headers found the parse is skipped, because it would overwrite the typed fields with
    // empty values and set the date to now.
    if (FRawHeaders.Count() > 0) ParseRawHeaders();
    // Done after the parse so that a charset found in the document wins over the one
    // SetContentType took from a Content-Type header.
    if (!LCharSet.empty()) FCharSet = LCharSet;
}

//--- TIdProxyConnectionInfo ----------------------------------------------------------

TIdProxyConnectionInfo::~TIdProxyConnectionInfo() { FreeAndNil(FAuthentication); }

void TIdProxyConnectionInfo::Clear() {
    FServer.clear();
    FUsername.clear();
    FPassword.clear();
    FPort = 0;
}

void TIdProxyConnectionInfo::SetProxyPort(int32_t AValue) {
    // A scheme object belongs to the proxy it was made for, so a new port drops it. The test must
    // come before the assignment; setting the same port again keeps the object.
    if (AValue != FPort) FreeAndNil(FAuthentication);
    FPort = AValue;
}

void TIdProxyConnectionInfo::SetProxyServer(const String& AValue) {
    // Compared without regard to case, as host names are, so a change of case alone does not drop
    // the scheme object.
    if (!SameText(AValue, FServer)) FreeAndNil(FAuthentication);
    FServer = AValue;
}

// Adds the proxy credentials to the caller's list, which stays untouched when there are none. As
// in a request build, a Basic object may be created here and kept for later calls.
void TIdProxyConnectionInfo::SetHeaders(TIdHeaderList& AHeaders) {
    const String LValue = AuthorizationValue(FAuthentication, FBasicByDefault, FUsername, FPassword);
    if (LValue.empty()) return;
    // The value goes straight into a list that is not this object's, so the check is made here.
    CheckHTTPHeader("Proxy-Authorization", LValue);
    AHeaders.SetValue("Proxy-Authorization", LValue);
}

void TIdProxyConnectionInfo::AssignTo(TPersistent& Dest) const {
    TIdProxyConnectionInfo* D = dynamic_cast<TIdProxyConnectionInfo*>(&Dest);
    if (!D) {
        TPersistent::AssignTo(Dest);
        return;
    }
    if (D == this) return;
    // Through the setters: a scheme cached for another proxy goes.
    D->SetProxyPort(FPort);
    // The scheme object of the source is not copied. The destination keeps its own only if neither
    // port nor server changed.
    D->SetProxyServer(FServer);
    D->FPassword = FPassword;
    D->FUsername = FUsername;
    D->FBasicByDefault = FBasicByDefault;
}

}  // namespace qzv
