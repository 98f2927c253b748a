// The header objects of HTTP messages: typed entity, request and response
// headers over a raw header list, parsed from it after a block was read and
// written back to it, in a fixed order, before a block is sent; the byte
// ranges of the Range header; the proxy settings with their
// Proxy-Authorization; and headers taken from the meta tags of an HTML body.
//
// Dates are local TDateTime values, 0 standing for none; 64-bit lengths and
// positions are -1 where none was given.
#pragma once

#include <cstdint>

#include "foundation/text/qzvIdHeaderList.h"
#include "platform/rtl/Classes.h"
#include "security_http/auth/qzvIdAuthentication.h"

namespace qzv {

// Both the client and the server use it; defined once for both.
inline constexpr const char* RSHTTPNotAcceptable = "Not Acceptable";
inline constexpr const char* RSHTTPHeaderInvalidChar = "Header %s holds a CR, LF or NUL character";

// The request's default User-Agent.
inline constexpr const char* gsIdDefaultUserAgent = "Mozilla/3.0 (compatible; qzvNet Library)";
// The request's default Accept.
inline constexpr const char* gsIdDefaultAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";

// Raises EIdException "Header %s holds a CR, LF or NUL character" when the
// name or the value holds one of them (folds included: HTTP may not
// generate them).
void CheckHTTPHeader(const String& AName, const String& AValue);

//--- Entity headers ----------------------------------------------------------------

class TIdEntityHeaderInfo : public TPersistent {
public:
    explicit TIdEntityHeaderInfo(TPersistent* AOwner = nullptr);
    ~TIdEntityHeaderInfo() override = default;

    // Fills the properties from RawHeaders (the first header of each name).
    virtual void ParseRawHeaders();
    // Clears RawHeaders and writes the properties into it, then appends the
    // CustomHeaders lines. A header name or value (custom lines included)
    // holding CR, LF or NUL, or a custom line that continues a fold, raises
    // EIdException "Header %s holds a CR, LF or NUL character"; empty custom
    // lines are left out.
    virtual void BuildRawHeaders();
    // Back to the defaults; Pragma, TransferEncoding, CustomHeaders and
    // HasContentLength stay.
    virtual void Clear();

    TPersistent* GetOwner() const override { return FOwner; }
    // The first TComponent in the chain of persistence owners, starting with
    // this object's owner; nullptr when none.
    TComponent* OwnerComponent() const;

    TIdHeaderList& RawHeaders() { return FRawHeaders; }
    const TIdHeaderList& RawHeaders() const { return FRawHeaders; }
    TIdHeaderList& CustomHeaders() { return FCustomHeaders; }
    const TIdHeaderList& CustomHeaders() const { return FCustomHeaders; }
    void SetCustomHeaders(const TIdHeaderList& AValue) { FCustomHeaders.Assign(AValue); }

    const String& CacheControl() const { return FCacheControl; }
    void SetCacheControl(const String& AValue) { FCacheControl = AValue; }
    const String& CharSet() const { return FCharSet; }
    void SetCharSet(const String& AValue) { FCharSet = AValue; }
    const String& Connection() const { return FConnection; }
    void SetConnection(const String& AValue) { FConnection = AValue; }
    const String& ContentDisposition() const { return FContentDisposition; }
    void SetContentDisposition(const String& AValue) { FContentDisposition = AValue; }
    const String& ContentEncoding() const { return FContentEncoding; }
    void SetContentEncoding(const String& AValue) { FContentEncoding = AValue; }
    const String& ContentLanguage() const { return FContentLanguage; }
    void SetContentLanguage(const String& AValue) { FContentLanguage = AValue; }
    int64_t ContentLength() const { return FContentLength; }
    // Also sets HasContentLength to (AValue >= 0).
    void SetContentLength(int64_t AValue);
    int64_t ContentRangeEnd() const { return FContentRangeEnd; }
    void SetContentRangeEnd(int64_t AValue) { FContentRangeEnd = AValue; }
    int64_t ContentRangeStart() const { return FContentRangeStart; }
    void SetContentRangeStart(int64_t AValue) { FContentRangeStart = AValue; }
    int64_t ContentRangeInstanceLength() const { return FContentRangeInstanceLength; }
    void SetContentRangeInstanceLength(int64_t AValue) { FContentRangeInstanceLength = AValue; }
    const String& ContentRangeUnits() const { return FContentRangeUnits; }
    void SetContentRangeUnits(const String& AValue) { FContentRangeUnits = AValue; }
    // The media type with every parameter except charset.
    const String& ContentType() const { return FContentType; }
    // Splits a charset parameter off into CharSet. Without one, and with
    // CharSet empty, a "text" type gets a default: "us-ascii" for xml,
    // xml-external-parsed-entity and "+xml" subtypes, "ISO-8859-1" for the
    // others (not while the owner component is being loaded). An empty value
    // empties CharSet too.
    void SetContentType(const String& AValue);
    const String& ContentVersion() const { return FContentVersion; }
    void SetContentVersion(const String& AValue) { FContentVersion = AValue; }
    TDateTime Date() const { return FDate; }
    void SetDate(TDateTime AValue) { FDate = AValue; }
    const String& ETag() const { return FETag; }
    void SetETag(const String& AValue) { FETag = AValue; }
    TDateTime Expires() const { return FExpires; }
    void SetExpires(TDateTime AValue) { FExpires = AValue; }
    // Last-Modified (for requests: If-Modified-Since).
    TDateTime LastModified() const { return FLastModified; }
    void SetLastModified(TDateTime AValue) { FLastModified = AValue; }
    const String& Pragma() const { return FPragma; }
    void SetPragma(const String& AValue) { FPragma = AValue; }
    const String& TransferEncoding() const { return FTransferEncoding; }
    void SetTransferEncoding(const String& AValue) { FTransferEncoding = AValue; }

    bool HasContentLength() const { return FHasContentLength; }
    bool HasContentRange() const { return FContentRangeEnd >= 0; }
    bool HasContentRangeInstance() const { return FContentRangeInstanceLength >= 0; }

protected:
    // Every entity field; raises the assign error for a destination outside
    // the family.
    void AssignTo(TPersistent& Dest) const override;
    // Sets (replaces the first line of that name, or appends) one header of
    // RawHeaders after CheckHTTPHeader.
    void SetRawHeader(const String& AName, const String& AValue);

    TPersistent* FOwner;
    String FCacheControl;
    TIdHeaderList FRawHeaders{QuoteHTTP};
    String FCharSet;
    String FConnection;
    String FContentDisposition;
    String FContentEncoding;
    String FContentLanguage;
    int64_t FContentLength = -1;
    int64_t FContentRangeEnd = -1;
    int64_t FContentRangeStart = -1;
    int64_t FContentRangeInstanceLength = -1;
    String FContentRangeUnits;
    String FContentType;
    String FContentVersion;
    TIdHeaderList FCustomHeaders{QuoteHTTP};
    TDateTime FDate = 0;
    TDateTime FExpires = 0;
    String FETag;
    TDateTime FLastModified = 0;
    String FPragma;
    bool FHasContentLength = false;
    String FTransferEncoding;

private:
    void ClearEntity();
    void AppendCustomHeaders();
};

//--- Byte ranges -------------------------------------------------------------------

class TIdEntityRange : public TCollectionItem {
public:
    explicit TIdEntityRange(TCollection* ACollection);

    void Assign(const TPersistent& Source) override;

    int64_t StartPos() const { return FStartPos; }
    void SetStartPos(int64_t AValue) { FStartPos = AValue; }
    int64_t EndPos() const { return FEndPos; }
    void SetEndPos(int64_t AValue) { FEndPos = AValue; }
    int64_t SuffixLength() const { return FSuffixLength; }
    void SetSuffixLength(int64_t AValue) { FSuffixLength = AValue; }

    // "start-end", "start-" or "-suffix"; "" when nothing is set. With only
    // EndPos set the start reads -1 ("-1-500").
    String Text() const;
    // Trimmed; "" resets all three to -1; bad numbers give -1.
    void SetText(const String& AValue);

private:
    int64_t FStartPos = -1;
    int64_t FEndPos = -1;
    int64_t FSuffixLength = -1;
};

class TIdEntityRanges : public TOwnedCollection {
public:
    explicit TIdEntityRanges(TPersistent* AOwner);

    // The items and the units.
    void Assign(const TPersistent& Source) override;

    TIdEntityRange* Add() { return static_cast<TIdEntityRange*>(TCollection::Add()); }
    // Raise EListError for a bad index.
    TIdEntityRange* Ranges(int32_t AIndex) const { return GetRange(AIndex); }
    TIdEntityRange* GetRange(int32_t AIndex) const { return static_cast<TIdEntityRange*>(Items(AIndex)); }
    void SetRange(int32_t AIndex, const TIdEntityRange& AValue) { SetItems(AIndex, AValue); }

    const String& Units() const { return FUnits; }
    // Trimmed; an empty value stores "bytes".
    void SetUnits(const String& AValue);

    // Units "=" and the item texts joined by ",", empty ones skipped; "" when
    // no item has a text.
    String Text() const;
    // Replaces the items: units before the first "=" ("bytes" without one),
    // then one item per non-empty piece between ",". An item whose text
    // raises is freed and the exception passed on.
    void SetText(const String& AValue);

private:
    String FUnits = "bytes";
};

//--- Request headers ---------------------------------------------------------------

class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
public:
    explicit TIdRequestHeaderInfo(TPersistent* AOwner = nullptr);
    // Frees the current Authentication.
    ~TIdRequestHeaderInfo() override;

    void ParseRawHeaders() override;
    void BuildRawHeaders() override;
    void Clear() override;

    const String& Accept() const { return FAccept; }
    void SetAccept(const String& AValue) { FAccept = AValue; }
    const String& AcceptCharSet() const { return FAcceptCharSet; }
    void SetAcceptCharSet(const String& AValue) { FAcceptCharSet = AValue; }
    const String& AcceptEncoding() const { return FAcceptEncoding; }
    void SetAcceptEncoding(const String& AValue) { FAcceptEncoding = AValue; }
    const String& AcceptLanguage() const { return FAcceptLanguage; }
    void SetAcceptLanguage(const String& AValue) { FAcceptLanguage = AValue; }
    const String& From() const { return FFrom; }
    void SetFrom(const String& AValue) { FFrom = AValue; }
    const String& Password() const { return FPassword; }
    void SetPassword(const String& AValue) { FPassword = AValue; }
    const String& Referer() const { return FReferer; }
    void SetReferer(const String& AValue) { FReferer = AValue; }
    const String& UserAgent() const { return FUserAgent; }
    void SetUserAgent(const String& AValue) { FUserAgent = AValue; }
    const String& Username() const { return FUserName; }
    void SetUsername(const String& AValue) { FUserName = AValue; }
    const String& Host() const { return FHost; }
    void SetHost(const String& AValue) { FHost = AValue; }
    const String& ProxyConnection() const { return FProxyConnection; }
    void SetProxyConnection(const String& AValue) { FProxyConnection = AValue; }
    TIdEntityRanges& Ranges() { return FRanges; }
    const TIdEntityRanges& Ranges() const { return FRanges; }
    void SetRanges(const TIdEntityRanges& AValue) { FRanges.Assign(AValue); }
    // Ranges().Text().
    String Range() const { return FRanges.Text(); }
    void SetRange(const String& AValue) { FRanges.SetText(AValue); }
    // Without an Authentication object, BuildRawHeaders makes a Basic one
    // from Username and Password when this is set.
    bool BasicAuthentication() const { return FBasicByDefault; }
    void SetBasicAuthentication(bool AValue) { FBasicByDefault = AValue; }
    // Owned. Setting does not free the object it replaces.
    TIdAuthentication* Authentication() const { return FAuthentication; }
    void SetAuthentication(TIdAuthentication* AValue) { FAuthentication = AValue; }
    const String& MethodOverride() const { return FMethodOverride; }
    void SetMethodOverride(const String& AValue) { FMethodOverride = AValue; }

protected:
    // The request fields but Host, ProxyConnection and Authentication, then
    // the entity fields.
    void AssignTo(TPersistent& Dest) const override;

    String FAccept;
    String FAcceptCharSet;
    String FAcceptEncoding;
    String FAcceptLanguage;
    String FFrom;
    String FPassword;
    String FReferer;
    String FUserAgent;
    String FUserName;
    String FHost;
    String FProxyConnection;
    TIdEntityRanges FRanges{this};
    bool FBasicByDefault = false;
    TIdAuthentication* FAuthentication = nullptr;
    String FMethodOverride;

private:
    void ClearRequest();
};

//--- Response headers --------------------------------------------------------------

class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
public:
    explicit TIdResponseHeaderInfo(TPersistent* AOwner = nullptr);

    void ParseRawHeaders() override;
    // Location, Server and the challenges are written by the server's own
    // response object.
    void BuildRawHeaders() override;
    void Clear() override;

    const String& AcceptPatch() const { return FAcceptPatch; }
    void SetAcceptPatch(const String& AValue) { FAcceptPatch = AValue; }
    const String& AcceptRanges() const { return FAcceptRanges; }
    void SetAcceptRanges(const String& AValue) { FAcceptRanges = AValue; }
    const String& Location() const { return FLocation; }
    void SetLocation(const String& AValue) { FLocation = AValue; }
    const String& Server() const { return FServer; }
    void SetServer(const String& AValue) { FServer = AValue; }
    const String& ProxyConnection() const { return FProxyConnection; }
    void SetProxyConnection(const String& AValue) { FProxyConnection = AValue; }
    // One line per challenge received, in order of arrival.
    TIdHeaderList& ProxyAuthenticate() { return FProxyAuthenticate; }
    const TIdHeaderList& ProxyAuthenticate() const { return FProxyAuthenticate; }
    void SetProxyAuthenticate(const TIdHeaderList& AValue) { FProxyAuthenticate.Assign(AValue); }
    TIdHeaderList& WWWAuthenticate() { return FWWWAuthenticate; }
    const TIdHeaderList& WWWAuthenticate() const { return FWWWAuthenticate; }
    void SetWWWAuthenticate(const TIdHeaderList& AValue) { FWWWAuthenticate.Assign(AValue); }

protected:
    String FAcceptPatch;
    String FAcceptRanges;
    String FLocation;
    String FServer;
    String FProxyConnection;
    TIdHeaderList FProxyAuthenticate{QuoteHTTP};
    TIdHeaderList FWWWAuthenticate{QuoteHTTP};

private:
    void ClearResponse();
};

//--- Headers from HTML meta tags ---------------------------------------------------

class TIdMetaHTTPEquiv : public TIdEntityHeaderInfo {
public:
    explicit TIdMetaHTTPEquiv(TPersistent* AOwner = nullptr) : TIdEntityHeaderInfo(AOwner) {}

    // Adds the headers the meta tags of the HTML in AStream name to
    // RawHeaders, parses them when there are any, and then takes the charset
    // of a meta charset tag into CharSet.
    void ProcessMetaHTTPEquiv(TStream* AStream);
};

//--- Proxy settings ----------------------------------------------------------------

class TIdProxyConnectionInfo : public TPersistent {
public:
    TIdProxyConnectionInfo() = default;
    // Frees the cached authentication.
    ~TIdProxyConnectionInfo() override;

    // Empties server, user name and password and sets the port to 0;
    // BasicAuthentication and the cached authentication stay.
    void Clear();
    // Adds "Proxy-Authorization" to AHeaders: the value of Authentication,
    // else with BasicAuthentication that of a Basic object made from
    // ProxyUsername and ProxyPassword (and kept); nothing when there is no
    // value. Raises as CheckHTTPHeader.
    void SetHeaders(TIdHeaderList& AHeaders);

    // Owned and cached. Setting does not free the object it replaces.
    TIdAuthentication* Authentication() const { return FAuthentication; }
    void SetAuthentication(TIdAuthentication* AValue) { FAuthentication = AValue; }
    bool BasicAuthentication() const { return FBasicByDefault; }
    void SetBasicAuthentication(bool AValue) { FBasicByDefault = AValue; }
    const String& ProxyPassword() const { return FPassword; }
    void SetProxyPassword(const String& AValue) { FPassword = AValue; }
    int32_t ProxyPort() const { return FPort; }
    // Another port drops the cached authentication.
    void SetProxyPort(int32_t AValue);
    const String& ProxyServer() const { return FServer; }
    // A server that differs other than in letter case drops the cached
    // authentication.
    void SetProxyServer(const String& AValue);
    const String& ProxyUsername() const { return FUsername; }
    void SetProxyUsername(const String& AValue) { FUsername = AValue; }

protected:
    // Password, port, server, user name and BasicAuthentication.
    void AssignTo(TPersistent& Dest) const override;

private:
    TIdAuthentication* FAuthentication = nullptr;
    String FPassword;
    int32_t FPort = 0;
    String FServer;
    String FUsername;
    bool FBasicByDefault = false;
};

}  // namespace qzv
