// Small shared pieces of the HTTP/2 units: the enumerations, the HTTP/2
// error that the frame and stream checks raise, the request description that
// streams keep for requests the local side sends or promises, the list of
// resources pushed with a page, and big-endian and octet-string helpers.
#pragma once

#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "websocket/connection/qzvQueue.h"

namespace qzv {

//--- Enumerations --------------------------------------------------------------

// The ordinal of the first ten is the frame type code on the wire (RFC 9113
// section 6); h2ftUNKNOWN stands for any other code.
enum Th2FrameType : uint8_t {
    h2ftDATA,
    h2ftHEADERS,
    h2ftPRIORITY,
    h2ftRST_STREAM,
    h2ftSETTINGS,
    h2ftPUSH_PROMISE,
    h2ftPING,
    h2ftGOAWAY,
    h2ftWINDOW_UPDATE,
    h2ftCONTINUATION,
    h2ftUNKNOWN
};

// Which side and direction a frame object or engine serves: decides the
// parity of stream identifiers and the pseudo-headers a block must carry.
enum Th2FrameRole : uint8_t { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

// The error codes of RFC 9113 section 7; the ordinal is the code on the wire.
enum Th2ErrorCodes : uint8_t {
    h2erNO_ERROR,
    h2erPROTOCOL_ERROR,
    h2erINTERNAL_ERROR,
    h2erFLOW_CONTROL_ERROR,
    h2erSETTINGS_TIMEOUT,
    h2erSTREAM_CLOSED,
    h2erFRAME_SIZE_ERROR,
    h2erREFUSED_STREAM,
    h2erCANCEL,
    h2erCOMPRESSION_ERROR,
    h2erCONNECT_ERROR,
    h2erENHANCE_YOUR_CALM,
    h2erINADEQUATE_SECURITY,
    h2erHTTP_1_1_REQUIRED
};

// A connection error (GOAWAY, then the connection is dropped) or a stream
// error (RST_STREAM on the exception's stream).
enum Th2ErrorResponse : uint8_t { h2errGO_AWAY, h2errRST_STREAM };

enum Th2StreamState : uint8_t {
    h2ssIdle,
    h2ssReservedLocal,
    h2ssReservedRemote,
    h2ssOpen,
    h2ssHalfClosedLocal,
    h2ssHalfClosedRemote,
    h2ssClosed
};

// In the order of Th2MethodNames.
enum Th2Methods : uint8_t {
    h2meHead,
    h2meGet,
    h2mePost,
    h2meOptions,
    h2meTrace,
    h2mePut,
    h2meDelete,
    h2meConnect,
    h2mePatch
};

inline constexpr const char* Th2MethodNames[] = {"HEAD", "GET",    "POST",    "OPTIONS", "TRACE",
                                                 "PUT",  "DELETE", "CONNECT", "PATCH"};
inline constexpr int32_t Th2MethodCount = 9;

// How a received body is delivered: whole when the stream ends, frame by
// frame as it arrives, or both.
enum Th2FragmentedData : uint8_t { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

//--- The HTTP/2 error ------------------------------------------------------------

// Raised by every HTTP/2 check; the connection answers it with GOAWAY (and
// drops the connection) or with RST_STREAM on StreamIdentifier.
class TqzvHTTP2Exception : public Exception {
public:
    TqzvHTTP2Exception(Th2ErrorCodes aErrorCode, const String& Msg, Th2ErrorResponse aErrorResponse = h2errGO_AWAY,
                       int32_t aStreamIdentifier = 0)
        : Exception(Msg),
          FErrorCode(aErrorCode),
          FErrorResponse(aErrorResponse),
          FStreamIdentifier(aStreamIdentifier) {}

    Th2ErrorCodes ErrorCode() const { return FErrorCode; }
    Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
    int32_t StreamIdentifier() const { return FStreamIdentifier; }

private:
    Th2ErrorCodes FErrorCode;
    Th2ErrorResponse FErrorResponse;
    int32_t FStreamIdentifier;
};

//--- Requests ------------------------------------------------------------------------

inline constexpr const char* Th2DefaultAccept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr const char* Th2DefaultUserAgent = "Mozilla/5.0 (qzvWebSockets 2023.5.0)";

// What a stream keeps of a request the local side sent or promised. Plain
// data; nothing in the HTTP/2 layer stores or sends Password.
class TqzvHTTP2Request : public TPersistent {
public:
    TqzvHTTP2Request() = default;

    // From another request: every field below, the lines of CustomHeaders
    // and Cookies included; any other source raises the assign error.
    void Assign(const TPersistent& aSource) override;

    // Appends "aName=aValue" to Cookies.
    void AddCookie(const String& aName, const String& aValue);
    void ClearCookies();
    // The cookies joined by ";" without a blank; "" when there are none.
    String GetCookiesHeader() const;

    TStringList& CustomHeaders() { return FCustomHeaders; }
    const TStringList& CustomHeaders() const { return FCustomHeaders; }
    // Copies the lines.
    void SetCustomHeaders(const TStrings& aValue) { FCustomHeaders.Assign(aValue); }
    // "name=value" lines.
    TStringList& Cookies() { return FCookies; }
    const TStringList& Cookies() const { return FCookies; }

    String Accept = Th2DefaultAccept;
    String AcceptCharSet;
    String AcceptEncoding;
    String AcceptLanguage;
    bool BasicAuthentication = false;
    bool BearerAuthentication = false;
    String BearerToken;
    String CacheControl;
    String CharSet;
    String Connection;
    String ContentDisposition;
    String ContentType;
    String ContentVersion;
    TDateTime Date = 0;
    String ETag;
    TDateTime Expires = 0;
    String From;
    String Host;
    TDateTime LastModified = 0;
    String Referer;
    String TransferEncoding;
    String UserAgent = Th2DefaultUserAgent;
    String ID;
    Th2Methods Method = h2meHead;
    String Password;
    String URL;
    String Username;
    bool Redirect = false;

private:
    TStringList FCustomHeaders;
    TStringList FCookies;
};

//--- Push promises ---------------------------------------------------------------------

// The resources to push with the page at Path (the item's ID).
class TqzvHTTP2PushPromiseItem : public TqzvQueueItemBase {
public:
    String Path() const { return ID(); }
    void SetPath(const String& aValue) { SetID(aValue); }
    TStringList& Links() { return FLinks; }

private:
    TStringList FLinks;
};

// Owns its items.
class TqzvHTTP2PushPromiseList : public TqzvQueue {
public:
    TqzvHTTP2PushPromiseList() { SetOwnObjects(true); }

    // A new item for aPath with a copy of the lines of aLinks.
    void AddPushPromise(const String& aPath, const TStrings& aLinks);
    // The links of aPath when it is registered with at least one; null
    // otherwise.
    TStringList* GetPushPromiseLinks(const String& aPath);
};

//--- Routines ------------------------------------------------------------------------------

// The unsigned big-endian value of aCount octets (1 to 4) at aPosition; 0 for
// any other count. Raises EArgumentOutOfRangeException when the octets reach
// past the array.
uint32_t ReadBigEndian(const TIdBytes& aBytes, int32_t aCount, int32_t aPosition);
// Sets the aCount octets at aPosition to 0, then writes aValue big-endian into
// the last of them; a negative value leaves the zeros. Raises
// EArgumentOutOfRangeException when the octets reach past the array or the
// value needs more than aCount octets; nothing is written then.
void WriteBigEndian(int64_t aValue, int32_t aPosition, int32_t aCount, TIdBytes& aBytes);
// The octets of the text, unconverted.
void AnsiStringToBytes(const String& aText, TIdBytes& aBytes);
// The number of octets of aText converted to the system code page.
int32_t AnsiByteLength(const String& aText);
// The number of octets of aText: the length of names and values in HPACK
// size accounting.
inline int32_t ASCIIByteCount(const String& aText) { return static_cast<int32_t>(aText.size()); }

}  // namespace qzv
