// Helpers of the WebSocket and HTTP framework: tests on the first lines and
// headers of an incoming request, paths, queries and credentials taken from
// it, a length-prefixed text framing for memory streams, delivery of a
// method on the main thread, and byte-array and stream helpers.
//
// A request is a string list: an HTTP/1 request line ("GET /path HTTP/1.1")
// followed by "Name: value" header lines, or, for HTTP/2, "name=value" lines
// whose first line is ":method=..." and which hold a ":path=..." line. The
// ":path" value is read with the list's own name-value form. Every test is
// False on an empty list.
#pragma once

#include <cstdint>
#include <functional>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/core/qzvIdGlobal.h"
#include "foundation/text/qzvIdHeaderList.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

namespace qzv {

// The first 24 characters an HTTP/2 client sends.
inline constexpr const char* HTTP2ClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A string list split and joined at "," only (blanks do not split).
class TqzvDelimitedStringList : public TStringList {
public:
    TqzvDelimitedStringList();
};

class TqzvFileStream : public TFileStream {
public:
    using TFileStream::TFileStream;
};

using TThreadMethod = std::function<void()>;

//--- Request-line tests ------------------------------------------------------------

// The first line when it matches the mask "GET *" ("POST *"), else "".
String GetGETRequestLine(const TStrings& AHeaders);
String GetPOSTRequestLine(const TStrings& AHeaders);
// The first line matches "*HTTP/1.*".
bool IsHTTP1Request(const TStrings& AHeaders);
// An HTTP/1 GET request with a line that contains "Upgrade: websocket"
// (case ignored).
bool IsWebSocketUpgradeRequest(const TStrings& AHeaders);
// The first line is "<policy-file-request/>" exactly.
bool IsFlashPolicyRequest(const TStrings& AHeaders);
// Some line matches "Accept: text/event-stream" as a whole.
bool IsEventStreamRequest(const TStrings& AHeaders);
// AText starts with the HTTP/2 client connection preface.
bool IsHTTP2Preface(const String& AText);
// The GET request line contains (case ignored) "GET /qzv/req/auth/session/",
// "GET /qzv/auth/url/" or "GET /qzv/auth/session/".
bool IsRequestAuthSessionPath(const TStrings& AHeaders);
bool IsAuthURLPath(const TStrings& AHeaders);
bool IsAuthSessionPath(const TStrings& AHeaders);
// The POST request line matches "POST /qzv/xhr/*", or the first line is
// ":method=POST" and the ":path" value matches "*/qzv/xhr/*".
bool IsXHRRequest(const TStrings& AHeaders);
// The same for "/qzv/protocol/".
bool IsProtocolPostRequest(const TStrings& AHeaders);
// The first line matches "*/" + APath + "*".
bool RequestLineMatchesPath(const TStrings& AHeaders, const String& APath);
// Some line matches "*" + AMethod + "*" + APath + "*", else the ":path"
// value matches "*" + APath + "*".
bool RequestPathMatches(const TStrings& AHeaders, const String& APath, const String& AMethod);

//--- Paths and queries -------------------------------------------------------------
//
// A request line splits at its first blank into the method (of any length)
// and the rest; the target is that rest up to its first " HTTP", trimmed
// ("" when the line has no " HTTP").

// What follows the last "/" of the line's target.
String RequestLineDocument(const String& ALine);
// The target of a GET request line; "" otherwise.
String GetRequestLinePath(const TStrings& AHeaders);
// What follows the first "?" of GetRequestLinePath, trimmed; "" without one.
String GetRequestLineQuery(const TStrings& AHeaders);
// The target of a POST request line; when that is "" and the first line is
// ":method=POST", the ":path" value.
String GetPostRequestPath(const TStrings& AHeaders);
// The target of an HTTP/1 request line; when that is "", the ":path" value.
String GetRequestPath(const TStrings& AHeaders);

//--- Credentials -------------------------------------------------------------------
//
// The "Authorization" header is the first line after the first one that
// starts with that name (case ignored) directly followed by the separator:
// ":" in HTTP/1 lists, "=" in HTTP/2 lists (whose first line starts with
// ":"). Its value is what follows the separator, trimmed; the scheme is its
// first word, compared without regard to case.

bool HasAuthorizationHeader(const TStrings& AHeaders);
// The Authorization header's scheme is "Basic".
bool HasBasicAuthorization(const TStrings& AHeaders);
// The "user:password" text of Basic credentials, decoded as UTF-8; "" when
// there are none or they are not Base64 of UTF-8 text.
String GetBasicAuthorization(const TStrings& AHeaders);
// The token of "Bearer" credentials; "" when there are none.
String GetBearerToken(const TStrings& AHeaders);
// The "Content-Length" value, else the HTTP/2 "content-length=" one (the
// list's separator is "=" for that lookup and set back afterwards); -1
// when neither is there. A value that is no number raises EConvertError.
int64_t GetContentLengthHeader(TIdHeaderList& AHeaders);

//--- Streams and bytes ------------------------------------------------------------
//
// A frame is the text's byte count in the system ANSI code page as exactly
// 10 decimal digits, followed by those bytes.

// Puts a frame for AText in front of the stream's whole content; position 0.
void WriteLengthPrefixedText(const String& AText, TMemoryStream& AStream);
// Takes the frame at the start off the stream (which keeps what follows it,
// position 0) and returns its text. When the first 10 bytes are not a
// positive number, or the stream holds fewer bytes than they announce, the
// result is "" and the content stays (the position after those 10 bytes).
String ReadLengthPrefixedText(TMemoryStream& AStream);
// Keeps only the last ACount bytes (all when the stream is not longer),
// position 0.
void TrimStreamToLast(TStream& AStream, int64_t ACount);
// The stream's whole memory as UTF-8, whatever its position.
String StreamToText(TMemoryStream& AStream);
void AppendByteArray(const TIdBytes& ASource, TIdBytes& ADest);
// Base64 ("=" padding) of the bytes the hex text stands for.
String EncodeBase64FromHex(const String& AHex);

//--- Miscellaneous -------------------------------------------------------------------

// The platform's file-mask match, case ignored.
bool MatchesMaskText(const String& AText, const String& AMask);
// Prefix test without regard to case (locale rules).
bool StartsWithText(const String& AText, const String& APrefix);
// "scheme:host:port" split at ":" (quote-aware, only ":" splits); True with
// exactly three parts: ASecure when the scheme is "WSS" (case ignored), the
// host with every "/" removed, the port as an integer (EConvertError when
// it is none).
bool SplitWebSocketURL(const String& AText, String& AHost, int32_t& APort, bool& ASecure);
// Queues AMethod for the main thread and returns (on the main thread it runs
// at once); what it raises comes out of CheckSynchronize.
void QueueMethod(TThreadMethod AMethod);
// Runs AMethod on the main thread and waits; what it raises is raised here.
void SynchronizeMethod(TThreadMethod AMethod);

template <class T>
void ReleaseObjectAndNil(T*& AObject) {
    FreeObjectAndNil(AObject);
}

}  // namespace qzv
