/*
 * Reads request facts out of header lists, and packs, cuts and converts streams and text. A header
 * list comes in two shapes: HTTP/1, with a request line followed by "Name: value" lines, and
 * HTTP/2, with "name=value" lines that begin with pseudo-headers such as ":method=POST". The
 * request tests look at the first line or at ":path", and the path and query functions build on
 * RequestTarget. Credentials go through FindHeader and FindCredentials, which handle both shapes.
 * Most lookups answer with an empty text or false when nothing is found.
 */
#include "foundation/base/qzvWebSocket_Helpers.h"

#include <algorithm>
#include <string_view>

#include "platform/rtl/Encodings.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"
#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

namespace {

constexpr int64_t KTrimBlockSize = 1048576;

String FirstLine(const TStrings& AHeaders) { return AHeaders.Count() > 0 ? AHeaders.Strings(0) : String(); }

bool FirstLineMatches(const TStrings& AHeaders, const String& AMask) {
    return AHeaders.Count() > 0 && MatchesMaskText(AHeaders.Strings(0), AMask);
}

bool AnyLineMatches(const TStrings& AHeaders, const String& AMask) {
    for (int32_t I = 0; I < AHeaders.Count(); ++I)
        if (MatchesMaskText(AHeaders.Strings(I), AMask)) return true;
    return false;
}

// An exact comparison: ":method=POST" has to be the first line, not merely present in the list.
bool IsHTTP2PostList(const TStrings& AHeaders) { return FirstLine(AHeaders) == ":method=POST"; }

String PathValue(const TStrings& AHeaders) { return AHeaders.Values(":path"); }

// The target of "METHOD target HTTP/...": after the first blank, up to the
// first " HTTP" behind it, trimmed; "" without either.
String RequestTarget(const String& ALine) {
    const size_t LBlank = ALine.find(' ');
    if (LBlank == String::npos) return String();
    const size_t LVersion = ALine.find(" HTTP", LBlank);
    if (LVersion == String::npos) return String();
    // For "GET /a?x=1 HTTP/1.1" the blank is at 3 and " HTTP" at 10, so 6 characters are taken
    // from position 4: "/a?x=1".
    return Trim(std::string_view(ALine).substr(LBlank + 1, LVersion - LBlank - 1));
}

// The value of the first header named AName after the first line, trimmed.
bool FindHeader(const TStrings& AHeaders, std::string_view AName, String& VValue) {
    if (AHeaders.Count() < 2) return false;
    // A first line that starts with a colon is an HTTP/2 pseudo-header, and the other lines then
    // separate name and value with "=".
    const char LSeparator = StartsStr(":", AHeaders.Strings(0)) ? '=' : ':';
    for (int32_t I = 1; I < AHeaders.Count(); ++I) {
        const String LLine = AHeaders.Strings(I);
        // The length test guards the index. Requiring the separator right after the name keeps a
        // longer name with the same beginning from matching.
        if (LLine.size() > AName.size() && LLine[AName.size()] == LSeparator &&
            SameText(std::string_view(LLine).substr(0, AName.size()), AName)) {
            VValue = Trim(std::string_view(LLine).substr(AName.size() + 1));
            return true;
        }
    }
    return false;
}

// The credentials after the Authorization header's scheme when the scheme
// is AScheme.
bool FindCredentials(const TStrings& AHeaders, std::string_view AScheme, String& VCredentials) {
    String LValue;
    if (!FindHeader(AHeaders, "Authorization", LValue)) return false;
    const size_t LEnd = LValue.find_first_of(" \t");
    if (!SameText(std::string_view(LValue).substr(0, LEnd), AScheme)) return false;
    // "Bearer abc" has its blank at 6 and gives "abc". A scheme that stands alone still counts as
    // found, with empty credentials.
    VCredentials = LEnd == String::npos ? String() : Trim(std::string_view(LValue).substr(LEnd));
    return true;
}

bool IsValidUtf8(const TIdBytes& ABytes) {
    // With no output buffer the conversion only measures, and a negative result means an invalid
    // sequence. Empty input is accepted without a call.
    return ABytes.empty() ||
           CodePageToUnicode(CP_UTF8, MB_ERR_INVALID_CHARS, ABytes.data(), ABytes.size(), nullptr, 0) >= 0;
}

void ReplaceContent(TMemoryStream& AStream, TMemoryStream& ANewContent) {
    AStream.Clear();
    // A count of 0 copies the whole source from its start, wherever its position is.
    AStream.CopyFrom(ANewContent, 0);
    AStream.SetPosition(0);
}

}  // namespace

TqzvDelimitedStringList::TqzvDelimitedStringList() {
    SetDelimiter(',');
    // Only commas split the text; without this, blanks would split it too.
    SetStrictDelimiter(true);
}

//--- Request-line tests ------------------------------------------------------------

String GetGETRequestLine(const TStrings& AHeaders) {
    return FirstLineMatches(AHeaders, "GET *") ? AHeaders.Strings(0) : String();
}

String GetPOSTRequestLine(const TStrings& AHeaders) {
    return FirstLineMatches(AHeaders, "POST *") ? AHeaders.Strings(0) : String();
}

bool IsHTTP1Request(const TStrings& AHeaders) { return FirstLineMatches(AHeaders, "*HTTP/1.*"); }

bool IsWebSocketUpgradeRequest(const TStrings& AHeaders) {
    // An HTTP/2 list fails here, as its first line holds no "HTTP/1.", and so does any method but
    // GET.
    if (!IsHTTP1Request(AHeaders) || GetGETRequestLine(AHeaders).empty()) return false;
    for (int32_t I = 0; I < AHeaders.Count(); ++I)
        if (ContainsTextCI(AHeaders.Strings(I), "Upgrade: websocket")) return true;
    return false;
}

bool IsFlashPolicyRequest(const TStrings& AHeaders) {
    return AHeaders.Count() > 0 && AHeaders.Strings(0) == "<policy-file-request/>";
}

bool IsEventStreamRequest(const TStrings& AHeaders) { return AnyLineMatches(AHeaders, "Accept: text/event-stream"); }

bool IsHTTP2Preface(const String& AText) { return StartsStr(HTTP2ClientPreface, AText); }

bool IsRequestAuthSessionPath(const TStrings& AHeaders) {
    // Any request but a GET yields an empty line, which cannot contain the path. The leading "GET
    // " keeps this path apart from "/qzv/auth/session/".
    return ContainsTextCI(GetGETRequestLine(AHeaders), "GET /qzv/req/auth/session/");
}

bool IsAuthURLPath(const TStrings& AHeaders) {
    return ContainsTextCI(GetGETRequestLine(AHeaders), "GET /qzv/auth/url/");
}

bool IsAuthSessionPath(const TStrings& AHeaders) {
    return ContainsTextCI(GetGETRequestLine(AHeaders), "GET /qzv/auth/session/");
}

bool IsXHRRequest(const TStrings& AHeaders) {
    if (MatchesMaskText(GetPOSTRequestLine(AHeaders), "POST /qzv/xhr/*")) return true;
    // The HTTP/2 form has no request line, so method and path are tested on separate lines.
    return IsHTTP2PostList(AHeaders) && MatchesMaskText(PathValue(AHeaders), "*/qzv/xhr/*");
}

bool IsProtocolPostRequest(const TStrings& AHeaders) {
    if (MatchesMaskText(GetPOSTRequestLine(AHeaders), "POST /qzv/protocol/*")) return true;
    return IsHTTP2PostList(AHeaders) && MatchesMaskText(PathValue(AHeaders), "*/qzv/protocol/*");
}

bool RequestLineMatchesPath(const TStrings& AHeaders, const String& APath) {
    // APath comes without its leading slash: "ws" matches "GET /ws HTTP/1.1", and "GET /ws/chat
    // HTTP/1.1" as well.
    return FirstLineMatches(AHeaders, "*/" + APath + "*");
}

bool RequestPathMatches(const TStrings& AHeaders, const String& APath, const String& AMethod) {
    if (AnyLineMatches(AHeaders, "*" + AMethod + "*" + APath + "*")) return true;
    return MatchesMaskText(PathValue(AHeaders), "*" + APath + "*");
}

//--- Paths and queries -------------------------------------------------------------

String RequestLineDocument(const String& ALine) {
    const String LTarget = RequestTarget(ALine);
    const size_t LSlash = LTarget.rfind('/');
    // A query stays attached: "GET /js/app.js?v=2 HTTP/1.1" gives "app.js?v=2".
    return LSlash == String::npos ? LTarget : LTarget.substr(LSlash + 1);
}

String GetRequestLinePath(const TStrings& AHeaders) { return RequestTarget(GetGETRequestLine(AHeaders)); }

String GetRequestLineQuery(const TStrings& AHeaders) {
    const String LPath = GetRequestLinePath(AHeaders);
    const size_t LQuery = LPath.find('?');
    // "GET /p?a=1&b=2 HTTP/1.1" gives "a=1&b=2", still encoded as it was sent.
    return LQuery == String::npos ? String() : Trim(std::string_view(LPath).substr(LQuery + 1));
}

String GetPostRequestPath(const TStrings& AHeaders) {
    String LResult = RequestTarget(GetPOSTRequestLine(AHeaders));
    if (LResult.empty() && IsHTTP2PostList(AHeaders)) LResult = PathValue(AHeaders);
    return LResult;
}

String GetRequestPath(const TStrings& AHeaders) {
    // Takes a request line of any method, unlike GetRequestLinePath, which accepts GET alone.
    String LResult = IsHTTP1Request(AHeaders) ? RequestTarget(AHeaders.Strings(0)) : String();
    if (LResult.empty()) LResult = PathValue(AHeaders);
    return LResult;
}

//--- Credentials -------------------------------------------------------------------

bool HasAuthorizationHeader(const TStrings& AHeaders) {
    String LValue;
    return FindHeader(AHeaders, "Authorization", LValue);
}

bool HasBasicAuthorization(const TStrings& AHeaders) {
    String LCredentials;
    return FindCredentials(AHeaders, "Basic", LCredentials);
}

String GetBasicAuthorization(const TStrings& AHeaders) {
    String LCredentials;
    // A missing header, another scheme, undecodable base64 and invalid UTF-8 all give the same
    // empty text. Otherwise the caller gets the decoded credentials in one piece, not split into
    // name and password.
    if (!FindCredentials(AHeaders, "Basic", LCredentials)) return String();
    TIdBytes LBytes;
    try {
        LBytes = TIdDecoderMIME::DecodeBytes(LCredentials);
    } catch (const EIdException&) {
        return String();
    }
    // Replacing bad bytes would make different passwords decode alike.
    if (!IsValidUtf8(LBytes)) return String();
    return String(LBytes.begin(), LBytes.end());
}

String GetBearerToken(const TStrings& AHeaders) {
    String LToken;
    return FindCredentials(AHeaders, "Bearer", LToken) ? LToken : String();
}

int64_t GetContentLengthHeader(TIdHeaderList& AHeaders) {
    // A value that is not a number raises from StrToInt64; only a missing header gives -1.
    if (AHeaders.IndexOfName("Content-Length") >= 0) return StrToInt64(AHeaders.GetValue("Content-Length"));
    const String LSeparator = AHeaders.NameValueSeparator();
    AHeaders.SetNameValueSeparator("=");
    // Puts the separator back on each way out, including an exception from StrToInt64. It refers
    // to LSeparator, which must therefore be declared before it.
    struct TRestore {
        TIdHeaderList& FList;
        const String& FSeparator;
        ~TRestore() { FList.SetNameValueSeparator(FSeparator); }
    } LRestore{AHeaders, LSeparator};
    if (AHeaders.IndexOfName("content-length") < 0) return -1;
    return StrToInt64(AHeaders.GetValue("content-length"));
}

//--- Streams and bytes ------------------------------------------------------------

void WriteLengthPrefixedText(const String& AText, TMemoryStream& AStream) {
    AStream.SetPosition(0);
    const TBytes LText = Utf8ToCodePage(AText, CP_ACP);
    // The length counts bytes in the system code page, not UTF-8 bytes, and is padded to ten
    // digits: "hello" is stored as "0000000005hello".
    const String LPrefix = FormatInvariant("%.10d", {static_cast<long long>(LText.size())});
    TMemoryStream LTemp;
    LTemp.WriteBuffer(LPrefix.data(), static_cast<int64_t>(LPrefix.size()));
    if (!LText.empty()) LTemp.WriteBuffer(LText.data(), static_cast<int64_t>(LText.size()));
    // The old content follows the new text, so the text written last is the first one read back.
    if (AStream.Size() > 0) LTemp.CopyFrom(AStream, 0);
    ReplaceContent(AStream, LTemp);
}

// Takes the first text off the stream and leaves the remainder: "0000000005helloREST" returns
// "hello" and keeps "REST". Without a usable prefix the content is kept, but the position stays
// behind the characters read.
String ReadLengthPrefixedText(TMemoryStream& AStream) {
    AStream.SetPosition(0);
    char LDigits[10];
    const int64_t LRead = AStream.Read(LDigits, sizeof(LDigits));
    const int64_t LCount = LRead == sizeof(LDigits) ? StrToInt64Def(std::string_view(LDigits, sizeof(LDigits)), 0) : 0;
    // Rejects a length beyond the bytes that remain before any memory is allocated for it.
    if (LCount <= 0 || LCount > AStream.Size() - LRead) return String();
    TBytes LText(static_cast<size_t>(LCount));
    AStream.ReadBuffer(LText.data(), LCount);
    TMemoryStream LRest;
    // The test is needed because a count of 0 would copy the entire stream, prefix and text
    // included, instead of nothing.
    if (AStream.Size() > AStream.Position()) LRest.CopyFrom(AStream, AStream.Size() - AStream.Position());
    ReplaceContent(AStream, LRest);
    return CodePageToUtf8(LText.data(), LText.size(), CP_ACP);
}

void TrimStreamToLast(TStream& AStream, int64_t ACount) {
    const int64_t LSize = AStream.Size();
    // A negative count empties the stream, and one above the size keeps everything.
    ACount = std::clamp<int64_t>(ACount, 0, LSize);
    TMemoryStream LTemp;
    AStream.SetPosition(LSize - ACount);
    // Copies in blocks of at most KTrimBlockSize: 2500000 bytes go as 1048576, 1048576 and 402848.
    // With nothing to keep, the loop does not run, so CopyFrom never sees a count of 0.
    for (int64_t LLeft = ACount; LLeft > 0;) {
        const int64_t LBlock = std::min(LLeft, KTrimBlockSize);
        LTemp.CopyFrom(AStream, LBlock);
        LLeft -= LBlock;
    }
    // The tail is already in LTemp, so the stream can be emptied and refilled from its start.
    AStream.SetSize(0);
    AStream.SetPosition(0);
    LTemp.SetPosition(0);
    for (int64_t LLeft = ACount; LLeft > 0;) {
        const int64_t LBlock = std::min(LLeft, KTrimBlockSize);
        AStream.CopyFrom(LTemp, LBlock);
        LLeft -= LBlock;
    }
    AStream.SetPosition(0);
}

String StreamToText(TMemoryStream& AStream) {
    // Reads the buffer directly, so the stream's position neither matters nor moves.
    return CodePageToUtf8(static_cast<const uint8_t*>(AStream.Memory()), static_cast<size_t>(AStream.Size()),
                          CP_UTF8);
}

void AppendByteArray(const TIdBytes& ASource, TIdBytes& ADest) {
    ADest.insert(ADest.end(), ASource.begin(), ASource.end());
}

// Encodes the bytes that the digits stand for, not the digits: "4142" becomes "QUI=".
String EncodeBase64FromHex(const String& AHex) { return TIdEncoderMIME::EncodeBytes(HexTextToBytes(AHex)); }

//--- Miscellaneous -------------------------------------------------------------------

bool MatchesMaskText(const String& AText, const String& AMask) { return MatchesMask(AText, AMask); }

// AnsiStartsText takes the prefix first, so the arguments change places.
bool StartsWithText(const String& AText, const String& APrefix) { return AnsiStartsText(APrefix, AText); }

bool SplitWebSocketURL(const String& AText, String& AHost, int32_t& APort, bool& ASecure) {
    TStringList LParts;
    LParts.SetDelimiter(':');
    LParts.SetStrictDelimiter(true);
    LParts.SetDelimitedText(AText);
    if (LParts.Count() != 3) return false;
    ASecure = SameText(LParts.Strings(0), "WSS");
    AHost = StringReplace(LParts.Strings(1), "/", "", {rfReplaceAll});
    // Raises when the last part is not a plain number, such as "443/chat"; AHost and ASecure are
    // already set by then.
    APort = StrToInt(LParts.Strings(2));
    return true;
}

// Returns without waiting for the method when called off the main thread.
void QueueMethod(TThreadMethod AMethod) { TThread::Queue(nullptr, std::move(AMethod)); }

// Blocks the calling thread until the main thread has run the method, so the caller must not hold
// a lock that the method needs.
void SynchronizeMethod(TThreadMethod AMethod) { TThread::Synchronize(nullptr, std::move(AMethod)); }

}  // namespace qzv
