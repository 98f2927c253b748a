// The HTTP server core: the request loop of a connection, the request and
// response objects, and sessions.
#include "security_http/http/qzvIdCustomHTTPServer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/core/qzvIdException.h"
#include "foundation/core/qzvIdGlobal.h"
#include "foundation/sockets/qzvIdStack.h"
#include "foundation/text/qzvIdCharsets.h"
#include "foundation/text/qzvIdGlobalProtocols.h"
#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Encodings.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Bcrypt.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/http/qzvIdHTTPFraming.h"
#include "security_http/tls/qzvIdSSL.h"

namespace qzv {

namespace {

//--- Tables ----------------------------------------------------------------------------------

struct TReasonPhrase {
    // FResponseText is filled from this entry by SetResponseNo, which compares Code and copies
    // Text; the number itself goes out even when no entry has it.
    int32_t Code;
    const char* Text;
};

// SetResponseNo walks this table from the top and stops at the first match, so a code must appear
// once. A code with no entry, such as 418, can still be sent; its phrase is then
// RSHTTPUnknownResponseCode.
constexpr TReasonPhrase GReasonPhrases[] = {
    {100, RSHTTPContinue},
    {200, RSHTTPOK},
    {201, RSHTTPCreated},
    {202, RSHTTPAccepted},
    {203, RSHTTPNonAuthoritativeInformation},
    {204, RSHTTPNoContent},
    {205, RSHTTPResetContent},
    {206, RSHTTPPartialContent},
    {301, RSHTTPMovedPermanently},
    {302, RSHTTPMovedTemporarily},
    {303, RSHTTPSeeOther},
    {304, RSHTTPNotModified},
    {305, RSHTTPUseProxy},
    {400, RSHTTPBadRequest},
    {401, RSHTTPUnauthorized},
    {403, RSHTTPForbidden},
    {404, RSHTTPNotFound},
    {405, RSHTTPMethodNotAllowed},
    {406, RSHTTPNotAcceptable},
    {407, RSHTTPProxyAuthenticationRequired},
    {408, RSHTTPRequestTimeout},
    {409, RSHTTPConflict},
    {410, RSHTTPGone},
    {411, RSHTTPLengthRequired},
    {412, RSHTTPPreconditionFailed},
    {413, RSHTTPRequestEntityTooLong},
    {414, RSHTTPRequestURITooLong},
    {415, RSHTTPUnsupportedMediaType},
    {417, RSHTTPExpectationFailed},
    {428, RSHTTPPreconditionRequired},
    {429, RSHTTPTooManyRequests},
    {431, RSHTTPRequestHeaderFieldsTooLarge},
    {500, RSHTTPInternalServerError},
    {501, RSHTTPNotImplemented},
    {502, RSHTTPBadGateway},
    {503, RSHTTPServiceUnavailable},
    {504, RSHTTPGatewayTimeout},
    {505, RSHTTPHTTPVersionNotSupported},
    {511, RSHTTPNetworkAuthenticationRequired},
};

// The position of a name is its value: DecodeHTTPCommand casts the index to THTTPCommandType, so
// "GET" at index 2 becomes the enumerator with value 2. Adding or moving a name here without the
// same change in the enum would send requests to the wrong handler.
constexpr const char* GCommandNames[] = {"UNKNOWN", "HEAD", "GET", "POST", "DELETE", "PUT", "TRACE", "OPTIONS"};

// Session ids: 15 characters drawn uniformly from these 62.
constexpr char GSessionIDChars[] = "qwertzuiopasdfghjklyxcvbnmQWERTZUIOPASDFGHJKLYXCVBNM1234567890";
// 15 characters out of 62 give 62^15 possible ids, a little over 89 bits. The id alone identifies
// a session to this server, so a shorter one would be easier to hit by guessing.
constexpr int32_t KSessionIDLength = 15;

// A response is collected and sent in one piece; past this many bytes (a
// large stream or file) it goes out as it is written.
constexpr int32_t KResponseBufferThreshold = 64 * 1024;
// The cleaner thread sleeps this long between two purges, so a stale session can outlive its
// time-out by about a second. Terminate cuts the sleep short.
constexpr int32_t KCleanerIntervalMs = 1000;
constexpr int32_t KCapacityOfSessionList = 128;
// How many sessions a purge looks at under one hold of the list's lock.
constexpr int32_t KPurgeSliceLength = 512;
// TDateTime counts in days, so two seconds are 2 / 86400. HTTP dates carry whole seconds while a
// file's time may be finer, and an exact comparison would miss files that have not changed.
constexpr TDateTime KModifiedSinceTolerance = 2.0 / SecsPerDay;
// A wait for more of a request head lasts at most this long (or the
// connection's ReadTimeout), so that the head's deadline is looked at.
constexpr int32_t KHeadWaitSliceMs = 1000;
// A chunk extension may take this many bytes; the size and the blanks
// before the ";" come on top.
constexpr int32_t KMaxChunkExtensionLength = 4096;
// 4096 + 64 = 4160 bytes for one chunk size line. ReadRequestBody passes this to ReadBodyLine and
// answers 400 to a longer line.
constexpr int32_t KMaxChunkSizeLineLength = KMaxChunkExtensionLength + 64;
// An interim answer is a complete head of its own, so the blank line at its end is part of it.
// Without that line the client would read the final response's status line as a header of this
// one.
constexpr const char* KInterimContinue = "HTTP/1.1 100 Continue\r\n\r\n";

//--- Helpers ---------------------------------------------------------------------------------

bool HasLineBreakOrNul(const String& AText) { return AText.find_first_of(String("\r\n\0", 3)) != String::npos; }

// The encoding of a charset name; the common UTF-8 without a table search.
IIdTextEncodingPtr CharsetEncoding(const String& ACharSet) {
    if (SameText(ACharSet, "utf-8")) return IdTextEncodingUTF8();
    return EncodingForCharset(ACharSet);
}

// Tests eight bytes at a time: the mask picks the top bit of each byte, which is set exactly for
// codes from 128 up. A text of 19 bytes takes two words and then three single bytes. Empty text
// counts as ASCII.
bool IsAsciiText(const String& AText) {
    const char* P = AText.data();
    const size_t N = AText.size();
    size_t I = 0;
    for (; I + 8 <= N; I += 8) {
        uint64_t LWord;
        // memcpy reads the word from any address; casting the pointer instead would break the
        // alignment and aliasing rules of the language.
        std::memcpy(&LWord, P + I, 8);
        if (LWord & 0x8080808080808080ull) return false;
    }
    for (; I < N; ++I)
        if (static_cast<uint8_t>(P[I]) >= 0x80) return false;
    return true;
}

bool StartsNoCase(std::string_view AText, std::string_view APrefix) {
    return AText.size() >= APrefix.size() && SameText(AText.substr(0, APrefix.size()), APrefix);
}

// Charsets whose first 128 codes are ASCII's (an empty name means the 8-bit
// encoding): ASCII text is its own bytes there, and needs no encoder.
bool ExtendsAscii(const String& ACharSet) {
    // The prefix "windows-125" covers windows-1250 to windows-1258. Put a charset here only if it
    // keeps codes 0 to 127 as they are: UTF-16, for example, needs two bytes for an "A", and would
    // come out wrong. A charset that is left out just takes the slower path through its encoder.
    return ACharSet.empty() || SameText(ACharSet, "utf-8") || SameText(ACharSet, "us-ascii") ||
           StartsNoCase(ACharSet, "iso-8859-") || StartsNoCase(ACharSet, "windows-125");
}

// The bytes of AText in ACharSet.
TIdBytes TextBytes(const String& AText, const String& ACharSet) {
    if (ExtendsAscii(ACharSet) && IsAsciiText(AText)) return TIdBytes(AText.begin(), AText.end());
    return CharsetEncoding(ACharSet)->GetBytes(AText);
}

// Appends the bytes of AText in ACharSet.
void AppendTextBytes(TIdBytes& VBytes, const String& AText, const String& ACharSet) {
    if (ExtendsAscii(ACharSet) && IsAsciiText(AText)) {
        VBytes.insert(VBytes.end(), AText.begin(), AText.end());
        return;
    }
    const TIdBytes LBytes = CharsetEncoding(ACharSet)->GetBytes(AText);
    VBytes.insert(VBytes.end(), LBytes.begin(), LBytes.end());
}

// The result becomes Content-Length, so it has to agree with what TextBytes and AppendTextBytes
// produce for the same text and charset. The three share one test for the short path; change it in
// all of them or the client waits for bytes that do not come, or takes extra ones for the next
// response.
int64_t TextByteCount(const String& AText, const String& ACharSet) {
    if (ExtendsAscii(ACharSet) && IsAsciiText(AText)) return static_cast<int64_t>(AText.size());
    return CharsetEncoding(ACharSet)->GetByteCount(AText);
}

bool IsBinding(TIdContext* AContext) { return AContext && AContext->Binding(); }

// Gives null for a plain handler and also for a null pointer, as dynamic_cast does, so callers
// test the result alone.
TIdSSLIOHandlerSocketBase* TlsHandlerOf(TIdIOHandler* AIOHandler) {
    return dynamic_cast<TIdSSLIOHandlerSocketBase*>(AIOHandler);
}

// A TLS handler in pass-through mode carries plain text, so having such a handler is not enough.
// The answer decides the Secure attribute of the session cookie: set on a plain connection, it
// would keep the client from sending the cookie back.
bool SpeaksTls(TIdTCPConnection* AConnection) {
    TIdSSLIOHandlerSocketBase* LTls = AConnection ? TlsHandlerOf(AConnection->IOHandler()) : nullptr;
    return LTls && !LTls->PassThrough();
}

// What a read of a line of a request brought: the line, a longer one than
// allowed, or the end of the time the head had.
enum THeadRead : uint8_t { hrLine, hrTooLong, hrTimedOut };

// A line of a request body (chunk sizes, chunk ends, trailers) of at most
// AMaxLength bytes; hrTooLong for a longer one. A read time-out raises.
THeadRead ReadBodyLine(TIdIOHandler* AIOHandler, String& VLine, int32_t AMaxLength = -1) {
    // A line over the limit can show itself in two ways, as an exception or as the handler's split
    // flag, and both become hrTooLong. The time-out is looked at before the split flag, so a wait
    // that ended without a line is not taken for a line.
    try {
        VLine = AIOHandler->ReadLn(IdLF, IdTimeoutDefault, AMaxLength);
    } catch (const EIdReadLnMaxLineLengthExceeded&) {
        return hrTooLong;
    }
    if (AIOHandler->ReadLnTimedout()) throw EIdReadTimeout();
    return AIOHandler->ReadLnSplit() ? hrTooLong : hrLine;
}

// Reads the lines of one request head. With a time-out the whole head must
// arrive within it (hrTimedOut afterwards); the connection's own
// ReadTimeout still ends the wait, raising EIdReadTimeout, when nothing at
// all comes for that long.
class THeadReader {
public:
    // The clock starts here and not at the first Next. ServeRequest uses one reader for the
    // request line and the header lines, so the time-out covers the head as a whole; a reader for
    // each line would let a slow client renew its time with every line.
    THeadReader(TIdIOHandler* AIOHandler, int32_t ATimeout)
        : FIOHandler(AIOHandler), FTimeout(ATimeout), FStart(ATimeout > 0 ? Ticks64() : 0) {}

    // The next line of at most AMaxLength bytes (hrTooLong for a longer
    // one).
    THeadRead Next(String& VLine, int32_t AMaxLength) {
        // Waits in slices until a line, a limit or the deadline comes. With a time-out of 10000 ms
        // and a ReadTimeout of 3000, the first wait is 3000 ms; with 9500 ms gone, the next is
        // 500. Without a ReadTimeout the slices are at most 1000 ms.
        for (;;) {
            int32_t LWait = IdTimeoutDefault;
            bool LWaitIsReadTimeout = false;
            if (FTimeout > 0) {
                const uint64_t LElapsed = GetElapsedTicks(FStart);
                if (LElapsed >= static_cast<uint64_t>(FTimeout)) return hrTimedOut;
                const int32_t LReadTimeout = FIOHandler->ReadTimeout();
                LWait = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(FTimeout) - LElapsed,
                                                                LReadTimeout > 0 ? LReadTimeout : KHeadWaitSliceMs));
                // Notes whether this wait is as long as the connection's full ReadTimeout. A
                // shorter one, cut by the deadline, says nothing about the connection being idle
                // for that long.
                LWaitIsReadTimeout = LWait == LReadTimeout;
            }
            // The size before the wait shows afterwards whether any bytes of an unfinished line
            // came. If the buffer grew, the client is still sending, and the loop goes on until
            // the head's own deadline.
            const int32_t LBuffered = FIOHandler->InputBuffer()->Size();
            try {
                VLine = FIOHandler->ReadLn(IdLF, LWait, AMaxLength);
            } catch (const EIdReadLnMaxLineLengthExceeded&) {
                return hrTooLong;
            }
            if (FIOHandler->ReadLnSplit()) return hrTooLong;
            if (!FIOHandler->ReadLnTimedout()) return hrLine;
            // Without a time-out for the head, the first timed-out read raises. With one, it
            // raises only after a full ReadTimeout in which the buffer did not grow; otherwise the
            // loop turns and the deadline check at its top decides.
            if (FTimeout <= 0 || (LWaitIsReadTimeout && FIOHandler->InputBuffer()->Size() == LBuffered))
                throw EIdReadTimeout();
        }
    }

private:
    TIdIOHandler* FIOHandler;
    int32_t FTimeout;
    uint64_t FStart;
};

// Whether the next request's head can be read without waiting: its blank
// line is buffered (empty lines before the request line do not count), or
// more is buffered than a head may hold, which is refused as it is read.
bool HeadIsBuffered(TIdIOHandler& AIOHandler, int64_t AMaxHeadSize) {
    // Looks at the buffer in place and consumes nothing, so ServeRequest later reads the same
    // bytes from the start. The view is valid only while nothing is read into or taken from the
    // buffer.
    const TIdBuffer& B = *AIOHandler.InputBuffer();
    const std::string_view LText(reinterpret_cast<const char*>(B.Data()), static_cast<size_t>(B.Size()));
    // Line breaks in front are skipped first, because "\r\n\r\n" alone would otherwise look like a
    // finished head. When the buffer holds nothing but line breaks, the request has not begun, and
    // the answer is false.
    const size_t LStart = LText.find_first_not_of("\r\n");
    if (LStart == std::string_view::npos) return false;
    const std::string_view LHead = LText.substr(LStart);
    // Lines are read up to LF, so a blank line shows as two LFs or as LF CR LF. "GET /
    // HTTP/1.1\r\nHost: a\r\n" is not complete yet; one more "\r\n" makes it so.
    if (LHead.find("\n\n") != std::string_view::npos || LHead.find("\n\r\n") != std::string_view::npos) return true;
    const int64_t LMax = AMaxHeadSize > 0 ? AMaxHeadSize : AIOHandler.MaxLineLength();
    // An oversized head without a blank line counts as ready too, since ServeRequest will refuse
    // it without waiting for its end. With neither limit set, there is no such size and only a
    // blank line will do.
    return LMax > 0 && static_cast<int64_t>(LHead.size()) > LMax;
}

// "HTTP/1.1": 1 and 1; a part that is no number gives -1.
void ParseVersion(const String& AVersion, int32_t& VMajor, int32_t& VMinor) {
    // "HTTP/1.1" leaves "1.1" after the slash, giving 1 and 1. "HTTP/2" has no dot and gives 2 and
    // -1. Without a slash both parts are -1, so IsVersionAtLeast treats the request as older than
    // any real version.
    const size_t LSlash = AVersion.find('/');
    const String LNumbers = LSlash == String::npos ? String() : AVersion.substr(LSlash + 1);
    const size_t LDot = LNumbers.find('.');
    VMajor = StrToIntDef(std::string_view(LNumbers).substr(0, LDot), -1);
    VMinor = LDot == String::npos ? -1 : StrToIntDef(std::string_view(LNumbers).substr(LDot + 1), -1);
}

// The text of each URL-decoded byte; plain text passes without the decoder.
String DecodeURLPart(const String& AText) {
    const bool LPlain = std::all_of(AText.begin(), AText.end(),
                                    [](char C) { return C != '%' && static_cast<uint8_t>(C) < 0x80; });
    return LPlain ? AText : TIdURI::URLDecode(AText);
}

// A request target's path, decoded. TIdURI turns backslashes into "/";
// here they are ordinary characters, so they pass it escaped.
void SplitTarget(const String& AURI, String& VDocument, String& VHost) {
    // A plain absolute path needs no URI parser.
    if (AURI.size() >= 1 && AURI[0] == '/' && (AURI.size() == 1 || AURI[1] != '/')) {
        // The fragment is cut before decoding, so an escaped "#" stays in the path: "/a%23b#c"
        // gives "/a#b". VHost is left as it was, since such a target names no host.
        VDocument = DecodeURLPart(AURI.substr(0, AURI.find('#')));
        return;
    }
    String LText = AURI;
    // Each backslash grows from one character to three, and the search goes on three further,
    // behind the inserted text. The decoding below turns "%5C" back into a backslash.
    for (size_t I = LText.find('\\'); I != String::npos; I = LText.find('\\', I + 3)) LText.replace(I, 1, "%5C");
    TIdURI LURI(LText);
    VDocument = TIdURI::URLDecode(LURI.Path()) + TIdURI::URLDecode(LURI.Document());
    VHost = LURI.Host();
}

// Whether the first word of one of the challenge lines is AScheme.
bool HasChallenge(const TIdHeaderList& AChallenges, const String& AScheme) {
    // Compares the whole first word, so "Basic realm=\"x\"" and a bare "Basic" both match the
    // scheme Basic, while "Basics" does not.
    for (int32_t I = 0; I < AChallenges.Count(); ++I) {
        const String LLine = Trim(AChallenges.Strings(I));
        if (SameText(std::string_view(LLine).substr(0, LLine.find(' ')), AScheme)) return true;
    }
    return false;
}

// The challenge lines as headers of that name, replacing any there are.
void PutChallenges(TIdHeaderList& ARawHeaders, const String& AName, const TIdHeaderList& AChallenges) {
    // The index is looked up afresh after each Delete, because deleting moves the lines behind it.
    // Without this step a second build of the headers would repeat the challenges.
    for (int32_t I = ARawHeaders.IndexOfName(AName); I >= 0; I = ARawHeaders.IndexOfName(AName)) ARawHeaders.Delete(I);
    for (int32_t I = 0; I < AChallenges.Count(); ++I) {
        const String LLine = AChallenges.Strings(I);
        // The application supplies these lines, so each is checked before it joins the headers.
        // They stay separate lines of one name, since a challenge may itself contain commas.
        CheckHTTPHeader(AName, LLine);
        ARawHeaders.AddValue(AName, LLine);
    }
}

String NewSessionID() {
    String LResult;
    LResult.reserve(KSessionIDLength);
    uint8_t LBytes[64];
    // 64 bytes are far more than 15 characters usually need, as only 8 of 256 values are thrown
    // away; the loop is there for the rare block with too many of them. A failure of the generator
    // raises, so no id is made from anything weaker.
    while (static_cast<int32_t>(LResult.size()) < KSessionIDLength) {
        if (!win::BCRYPT_SUCCESS(
                win::BCryptGenRandom(nullptr, LBytes, sizeof(LBytes), win::BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            throw EIdException("The system's random generator failed");
        for (uint8_t B : LBytes) {
            // 248 = 4 * 62: taking only bytes below it keeps every character
            // equally likely.
            if (B >= 248) continue;
            // For example, the byte 130 gives 130 % 62 = 6, the character "u". The four values 6,
            // 68, 130 and 192 lead to that character, as four values lead to each of the others.
            LResult += GSessionIDChars[B % 62];
            if (static_cast<int32_t>(LResult.size()) == KSessionIDLength) break;
        }
    }
    return LResult;
}

// Holds the new session and lets go of the one held before.
void HoldSession(TIdHTTPSession*& VHeld, TIdHTTPSession* AValue) {
    // The new session gets its reference before the old one loses its own, and the field is
    // changed before Release, which may delete the old object. Setting the session already held
    // changes nothing. Null just lets go.
    if (AValue == VHeld) return;
    if (AValue) AValue->AddRef();
    TIdHTTPSession* LOld = VHeld;
    VHeld = AValue;
    if (LOld) LOld->Release();
}

// Asks for the length of the conversion without a buffer to write to; with MB_ERR_INVALID_CHARS a
// bad sequence fails instead of being replaced. An empty array is valid and is answered without
// the call.
bool IsValidUtf8Bytes(const TIdBytes& ABytes) {
    return ABytes.empty() ||
           CodePageToUnicode(CP_UTF8, MB_ERR_INVALID_CHARS, ABytes.data(), ABytes.size(), nullptr, 0) >= 0;
}

// Writes the response (head and content) in one piece; the caller's
// buffering, when one is open, is used instead. A text body goes in the
// head's own block: one send, nothing buffered.
void WriteResponse(TIdHTTPResponseInfo* AResponse, TIdIOHandler* AIOHandler) {
    // The short path needs text of at most 64 KB, no stream, an unsent head and no open buffering,
    // because it hands the handler one finished block. Anything else goes through the write buffer
    // below.
    if (!AIOHandler->WriteBufferingActive() && !AResponse->HeaderHasBeenWritten() && !AResponse->ContentStream() &&
        AResponse->ContentText().size() <= static_cast<size_t>(KResponseBufferThreshold)) {
        AResponse->WriteHeaderAndText();
        return;
    }
    // Only a buffer opened here is closed or cancelled here. One opened further out also holds
    // data of that caller, who decides when it is sent.
    const bool LBufferHere = !AIOHandler->WriteBufferingActive();
    if (LBufferHere) AIOHandler->WriteBufferOpen(KResponseBufferThreshold);
    try {
        // A handler may have sent the head already, or the whole response through ServeFile. Sent
        // text is cleared and a sent stream released, so what is found here is just what is still
        // to go.
        if (!AResponse->HeaderHasBeenWritten()) AResponse->WriteHeader();
        if (!AResponse->ContentText().empty() || AResponse->ContentStream()) AResponse->WriteContent();
    } catch (...) {
        // Cancelling drops what has not left the buffer yet; closing it would send a truncated
        // response as if it were finished.
        if (LBufferHere) AIOHandler->WriteBufferCancel();
        throw;
    }
    if (LBufferHere) AIOHandler->WriteBufferClose();
}

// A refused request: the code, the connection closed after the answer,
// and the answer with its page.
void Refuse(TIdHTTPResponseInfo* AResponse, TIdIOHandler* AIOHandler, int32_t AResponseNo) {
    // The order matters: the Connection header is built from the flag when the head is written, so
    // the flag must be set before. With no text or stream in the response, WriteHead supplies the
    // page for the code.
    AResponse->SetResponseNo(AResponseNo);
    AResponse->SetCloseConnection(true);
    WriteResponse(AResponse, AIOHandler);
}

}  // namespace

//--- Free routines ---------------------------------------------------------------------------

THTTPCommandType DecodeHTTPCommand(const String& ACmd) {
    // Letter case is ignored. A method missing from the table, such as PATCH, gives hcUnknown, and
    // DispatchRequest passes it to the event for other commands; the method's text stays available
    // in the request.
    for (size_t I = 0; I < std::size(GCommandNames); ++I) {
        if (SameText(ACmd, GCommandNames[I])) return static_cast<THTTPCommandType>(I);
    }
    return hcUnknown;
}

// Works on whole segments. "/a/b/../c/." collects a and b, drops b at "..", adds c, and ends on
// "." with a trailing slash: "/a/c/". The caller should pass a decoded path, or "%2e%2e" would go
// unnoticed.
String RemoveDotSegments(const String& APath, bool& VAboveRoot) {
    VAboveRoot = false;
    // Most paths hold no dot segment at all.
    if (APath.find("/.") == String::npos && !(APath.size() > 0 && APath[0] == '.')) return APath;
    // The leading slash is taken off here and put back at the end; left on, it would count as an
    // empty first segment that a ".." could remove.
    const bool LAbsolute = !APath.empty() && APath[0] == '/';
    std::vector<std::string_view> LSegments;
    bool LTrailingSlash = false;
    std::string_view LRest(APath);
    if (LAbsolute) LRest.remove_prefix(1);
    for (;;) {
        const size_t LSlash = LRest.find('/');
        const std::string_view LSegment = LRest.substr(0, LSlash);
        const bool LLast = LSlash == std::string_view::npos;
        if (LSegment == "." || LSegment == "..") {
            if (LSegment == "..") {
                if (LSegments.empty()) {
                    // A ".." with nothing left to remove is reported and otherwise skipped:
                    // "/../x" returns "/x" with VAboveRoot true. The returned path alone does not
                    // show that, so callers must look at the flag.
                    VAboveRoot = true;
                } else {
                    LSegments.pop_back();
                }
            }
            // "/a/." and "/a/b/.." name the folder "/a/".
            LTrailingSlash = LLast;
        } else {
            // Empty segments are kept like named ones: in "/a//../b" the ".." removes the empty
            // segment, leaving "/a/b". A path ending in "/" has an empty last segment, which keeps
            // that slash in the result.
            LSegments.push_back(LSegment);
            LTrailingSlash = false;
        }
        if (LLast) break;
        LRest.remove_prefix(LSlash + 1);
    }
    String LResult = LAbsolute ? "/" : "";
    for (size_t I = 0; I < LSegments.size(); ++I) {
        if (I > 0) LResult += '/';
        LResult += LSegments[I];
    }
    // With no segments left, the result of an absolute path is already "/", and another slash
    // would make it "//".
    if (LTrailingSlash && !LSegments.empty()) LResult += '/';
    return LResult;
}

bool DocumentFileName(const String& ARoot, const String& ADocument, String& VFileName) {
    // Cleared first, so a false result never comes with a file name, not even one left from an
    // earlier call.
    VFileName.clear();
    if (ADocument.empty() || ADocument[0] != '/') return false;
    // On Windows a backslash separates folders too, but RemoveDotSegments splits at "/" alone;
    // "/..\\x" would pass it as one ordinary segment. A NUL would end the name early for system
    // calls.
    if (ADocument.find('\0') != String::npos || ADocument.find('\\') != String::npos) return false;
    bool LAboveRoot = false;
    const String LPath = RemoveDotSegments(ADocument, LAboveRoot);
    if (LAboveRoot) return false;
    String LRoot;
    if (!ExpandRealFileName(ARoot, LRoot)) return false;
    String LReal;
    // LPath begins with a slash, so the root's own trailing delimiter is taken off before joining.
    // A name that cannot be resolved ends here with false.
    if (!ExpandRealFileName(ExcludeTrailingPathDelimiter(LRoot) + LPath, LReal)) return false;
    // The real name decides: a link inside the root may point anywhere.
    const String LPrefix = IncludeTrailingPathDelimiter(LRoot);
    // The delimiter at the end of the prefix matters: with the root C:\www, the file C:\www2\a
    // begins with the root's text but not with "C:\www\". The root itself is let through, for the
    // document "/".
    if (LReal != LRoot && LReal.compare(0, LPrefix.size(), LPrefix) != 0) return false;
    VFileName = LReal;
    return true;
}

//--- TIdHTTPSession ------------------------------------------------------------------------

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* AOwner)
    : FContent(std::make_unique<TStringList>()), FOwner(AOwner) {
    // The event runs inside the constructor, before a list holds the session. A handler can fill
    // in its content but cannot find it by looking it up.
    if (AOwner && AOwner->OnSessionStart) AOwner->OnSessionStart(this);
}

TIdHTTPSession::TIdHTTPSession(TIdHTTPCustomSessionList* AOwner, const String& ASessionID, const String& ARemoteIP)
    : FContent(std::make_unique<TStringList>()), FOwner(AOwner), FSessionID(ASessionID), FRemoteHost(ARemoteIP) {
    // The times are set before the event, so a handler sees a session with its start time in
    // place.
    Touch();
    if (AOwner && AOwner->OnSessionStart) AOwner->OnSessionStart(this);
}

TIdHTTPSession::~TIdHTTPSession() = default;

// IsStale goes by the ticks; the time stamp is for those who want a date. Setting the system's
// clock forward therefore ends no session. Relaxed order is enough, as neither value announces
// other data.
void TIdHTTPSession::Touch() {
    FLastTicks.store(Ticks64(), std::memory_order_relaxed);
    FLastTimeStamp.store(Now(), std::memory_order_relaxed);
}

// A session without an owner is stale: its list has let go of it. The limit itself still counts as
// fresh: with a time-out of 20000 ms, 20000 is fresh and 20001 stale. A negative time-out works
// like 0.
bool TIdHTTPSession::IsStale() {
    TIdHTTPCustomSessionList* LOwner = Owner();
    if (!LOwner) return true;
    const uint64_t LElapsed = GetElapsedTicks(FLastTicks.load(std::memory_order_relaxed));
    return LElapsed > static_cast<uint64_t>(std::max<int32_t>(LOwner->SessionTimeout(), 0));
}

void TIdHTTPSession::NotifySessionEnd() {
    TIdHTTPCustomSessionList* LOwner = Owner();
    if (LOwner && LOwner->OnSessionEnd) LOwner->OnSessionEnd(this);
}

// Relaxed order suffices because whoever calls this already has a reference or holds the list's
// lock, so the object cannot disappear meanwhile.
void TIdHTTPSession::AddRef() { FRefCount.fetch_add(1, std::memory_order_relaxed); }

void TIdHTTPSession::Release() {
    // fetch_sub returns the count before the step, so 1 means this was the last reference. The
    // acquire and release order makes the changes of other holders visible before the object is
    // deleted.
    if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    MarkDestroying();
    BeforeDestruction();
    delete this;
}

// Ends the session now but leaves the object to its last holder. The return value is true while
// requests still hold references, and their final Release deletes it; false means no reference is
// left and the object can go at once.
bool TIdHTTPSession::FreeDeferred() {
    // A second Free finds the session ended and leaves it alone.
    if (FEnded.exchange(true, std::memory_order_acq_rel)) return true;
    // The event comes before the owner is taken away, because NotifySessionEnd reaches the handler
    // through the owner. After the exchange IsStale is true for anyone who still holds the
    // session.
    NotifySessionEnd();
    if (TIdHTTPCustomSessionList* LOwner = FOwner.exchange(nullptr, std::memory_order_acq_rel))
        LOwner->RemoveSession(this);
    return FRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1;
}

void TIdHTTPSession::Lock() { FLock.Enter(); }

void TIdHTTPSession::Unlock() { FLock.Leave(); }

//--- TIdHTTPDefaultSessionList -----------------------------------------------------------------

TIdHTTPDefaultSessionList::TIdHTTPDefaultSessionList(TComponent* AOwner)
    : TIdHTTPCustomSessionList(AOwner), FSessionList(std::make_unique<TThreadList>()) {
    TThreadListLock<TThreadList> LList(*FSessionList);
    LList->SetCapacity(KCapacityOfSessionList);
}

TIdHTTPDefaultSessionList::~TIdHTTPDefaultSessionList() = default;

void TIdHTTPDefaultSessionList::BeforeDestruction() {
    // The sessions end here and not in the destructor, because each calls back into the list's
    // events and RemoveSession while it ends, and those need an object that is still complete.
    EndAll();
    TIdHTTPCustomSessionList::BeforeDestruction();
}

void TIdHTTPDefaultSessionList::EndAll() {
    TThreadListLock<TThreadList> LList(*FSessionList);
    // Counts afresh on each turn, since an end handler may change the list. The session leaves
    // list and index before Free, so the RemoveSession it triggers finds nothing to do. That call
    // takes the lock again on the same thread, which the lock has to allow.
    while (LList->Count() > 0) {
        auto* LSession = static_cast<TIdHTTPSession*>(LList->Last());
        LList->Delete(LList->Count() - 1);
        Unindex(LSession);
        LSession->Free();
    }
}

// Call it with the list's lock held. The session is found by its address within the entry for its
// id, since ids that differ only in letter case share one entry. An entry that becomes empty is
// erased, so the index does not grow with sessions long gone. False means the session was not in
// the list.
bool TIdHTTPDefaultSessionList::Unindex(TIdHTTPSession* ASession) {
    const auto LEntry = FIndex.find(LowerCase(ASession->SessionID()));
    if (LEntry == FIndex.end()) return false;
    std::vector<TIdHTTPSession*>& LSessions = LEntry->second;
    const auto LAt = std::find(LSessions.begin(), LSessions.end(), ASession);
    if (LAt == LSessions.end()) return false;
    LSessions.erase(LAt);
    if (LSessions.empty()) FIndex.erase(LEntry);
    return true;
}

void TIdHTTPDefaultSessionList::RemoveSession(TIdHTTPSession* ASession) {
    TThreadListLock<TThreadList> LList(*FSessionList);
    // A session the list let go of already (a purge) is not looked for.
    if (Unindex(ASession)) LList->Remove(ASession);
}

void TIdHTTPDefaultSessionList::Clear() {
    EndAll();
    TThreadListLock<TThreadList> LList(*FSessionList);
    LList->SetCapacity(KCapacityOfSessionList);
}

void TIdHTTPDefaultSessionList::PurgeStaleSessions(bool PurgeAll) {
    // From the last entry to the first. A purge of the stale ones takes the
    // lock for a slice of the list at a time: requests looking up their
    // sessions wait for a slice, never for a walk of the whole list (the
    // cleaner runs at the lowest priority, and may be held up while it has
    // the lock). Entries added meanwhile are new; one taken out meanwhile
    // may leave another for the next round.
    int32_t LNext = std::numeric_limits<int32_t>::max();
    do {
        TThreadListLock<TThreadList> LList(*FSessionList);
        // The list may have become shorter since the last slice, so the start is brought back into
        // range. With 1200 entries the slices cover 1199 to 688, 687 to 176 and 175 to 0. An empty
        // list gives -1, and the loop ends.
        LNext = std::min(LNext, LList->Count() - 1);
        const int32_t LStop = PurgeAll ? -1 : std::max(LNext - KPurgeSliceLength, -1);
        // The slice's sessions leave the list together, which then closes
        // its gaps once; then each ends, in that order.
        std::vector<TIdHTTPSession*> LEnding;
        for (int32_t I = LNext; I > LStop; --I) {
            auto* LSession = static_cast<TIdHTTPSession*>(LList->Items(I));
            if (!PurgeAll && !LSession->IsStale()) continue;
            LEnding.push_back(LSession);
            // A null keeps the positions of the others while the slice is walked; Pack removes the
            // nulls afterwards in one move. Deleting one by one would shift the tail for each
            // stale session.
            LList->Put(I, nullptr);
            Unindex(LSession);
        }
        if (!LEnding.empty()) LList->Pack();
        // The sessions left the index above, so the RemoveSession inside Free skips its search.
        // The lock is still held: a request finds a session either before it was judged stale or
        // not at all.
        for (TIdHTTPSession* LSession : LEnding) LSession->Free();
        LNext = LStop;
    } while (LNext >= 0);
}

TIdHTTPSession* TIdHTTPDefaultSessionList::CreateUniqueSession(const String& RemoteIP) {
    // Held from the check to the insertion, so two threads cannot both find the same id free and
    // use it. The calls below lock again on the same thread.
    TThreadListLock<TThreadList> LList(*FSessionList);
    for (;;) {
        const String LSessionID = NewSessionID();
        TIdHTTPSession* LTaken = GetSession(LSessionID, RemoteIP);
        if (!LTaken) return CreateSession(RemoteIP, LSessionID);
        // GetSession gave a reference along with the session, and it must go back before the next
        // try, or that session could never be deleted.
        LTaken->Release();
    }
}

TIdHTTPSession* TIdHTTPDefaultSessionList::CreateSession(const String& RemoteIP, const String& SessionID) {
    auto* LSession = new TIdHTTPSession(this, SessionID, RemoteIP);
    // The caller's reference is taken before the list can show the session to other threads;
    // otherwise a purge could delete it before the caller has it. The caller must Release it when
    // done.
    LSession->AddRef();
    Add(LSession);
    return LSession;
}

TIdHTTPSession* TIdHTTPDefaultSessionList::GetSession(const String& SessionID, const String& RemoteIP) {
    TThreadListLock<TThreadList> LList(*FSessionList);
    const auto LEntry = FIndex.find(LowerCase(SessionID));
    if (LEntry == FIndex.end()) return nullptr;
    // In the order they joined the list.
    for (TIdHTTPSession* LSession : LEntry->second) {
        // An empty RemoteIP matches any session with that id. Otherwise the address must be the
        // one the session was made with, so a cookie sent from another address finds nothing.
        if (!RemoteIP.empty() && !SameText(LSession->RemoteHost(), RemoteIP)) continue;
        // Looking a session up counts as using it and restarts its time-out. Touch and AddRef
        // happen under the lock, so no purge can end the session between finding and holding it;
        // the caller owes a Release.
        LSession->Touch();
        LSession->AddRef();
        return LSession;
    }
    return nullptr;
}

void TIdHTTPDefaultSessionList::Add(TIdHTTPSession* ASession) {
    TThreadListLock<TThreadList> LList(*FSessionList);
    LList->Add(ASession);
    // List and index change under one lock and must stay in step, since RemoveSession trusts the
    // index. The key is the id in lower case at this moment; an id changed later would no longer
    // be found by Unindex.
    FIndex[LowerCase(ASession->SessionID())].push_back(ASession);
}

//--- TIdHTTPSessionCleanerThread ---------------------------------------------------------------

TIdHTTPSessionCleanerThread* TIdHTTPSessionCleanerThread::Create(TIdHTTPCustomSessionList* ASessionList) {
    auto* LThread = TIdThread::Create<TIdHTTPSessionCleanerThread>(ASessionList);
    LThread->SetPriority(tpLowest);
    return LThread;
}

TIdHTTPSessionCleanerThread::TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* ASessionList)
    : TIdThread(false, true, "HTTPSessionCleaner"), FSessionList(ASessionList) {}

void TIdHTTPSessionCleanerThread::Terminate() {
    // The flag is set before the event. Woken the other way round, Run could still see it unset,
    // and would purge just the stale sessions in that round.
    TIdThread::Terminate();
    FWake.SetEvent();
}

void TIdHTTPSessionCleanerThread::Run() {
    // Waits for a second or for Terminate, whichever comes first. Once the thread is told to end,
    // the purge takes every session and not just the stale ones.
    FWake.WaitFor(KCleanerIntervalMs);
    if (FSessionList) FSessionList->PurgeStaleSessions(Terminated());
}

void TIdHTTPSessionCleanerThread::AfterRun() {
    // Sessions added after the last round end here, so a stopped cleaner leaves none behind from
    // its lifetime. The list must therefore exist until the thread has finished.
    if (FSessionList) FSessionList->PurgeStaleSessions(true);
    TIdThread::AfterRun();
}

//--- TIdThreadSafeMimeTable ------------------------------------------------------------------

TIdThreadSafeMimeTable::TIdThreadSafeMimeTable() : FTable(std::make_unique<TIdMimeTable>(false)) {}

TIdThreadSafeMimeTable::~TIdThreadSafeMimeTable() {
    // Taking the lock lets a call that is still using the table finish before the table is freed.
    TIdThreadSafe::Lock();
    FTable.reset();
    TIdThreadSafe::Unlock();
}

TIdMimeTable* TIdThreadSafeMimeTable::Lock() {
    // The returned table may be used until Unlock and no longer, and each Lock needs its Unlock.
    // The methods of this class go through UnderLock, which pairs the two even when a step raises.
    TIdThreadSafe::Lock();
    return FTable.get();
}

void TIdThreadSafeMimeTable::Unlock() { TIdThreadSafe::Unlock(); }

namespace {

// Runs AStep on the table with its wrapper's lock held.
template <class F>
auto UnderLock(TIdThreadSafeMimeTable& AWrapper, F AStep) {
    // The destructor gives the lock back on each way out, also when AStep throws. The return value
    // is made before it runs, and since auto returns by value, no reference into the table
    // outlives the lock.
    struct TUnlock {
        TIdThreadSafeMimeTable& W;
        ~TUnlock() { W.Unlock(); }
    };
    // The guard is made after Lock has succeeded, so a failed Lock is not followed by an Unlock.
    TIdMimeTable* LTable = AWrapper.Lock();
    TUnlock LUnlock{AWrapper};
    return AStep(*LTable);
}

}  // namespace

void TIdThreadSafeMimeTable::AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError) {
    UnderLock(*this, [&](TIdMimeTable& T) { T.AddMimeType(Ext, MIMEType, ARaiseOnError); });
}

String TIdThreadSafeMimeTable::GetFileMIMEType(const String& AFileName) {
    return UnderLock(*this, [&](TIdMimeTable& T) { return T.GetFileMIMEType(AFileName); });
}

String TIdThreadSafeMimeTable::GetDefaultFileExt(const String& MIMEType) {
    return UnderLock(*this, [&](TIdMimeTable& T) { return T.GetDefaultFileExt(MIMEType); });
}

void TIdThreadSafeMimeTable::LoadFromStrings(TStrings* AStrings, char MimeSeparator) {
    UnderLock(*this, [&](TIdMimeTable& T) { T.LoadFromStrings(AStrings, MimeSeparator); });
}

void TIdThreadSafeMimeTable::SaveToStrings(TStrings* AStrings, char MimeSeparator) {
    UnderLock(*this, [&](TIdMimeTable& T) { T.SaveToStrings(AStrings, MimeSeparator); });
}

void TIdThreadSafeMimeTable::BuildCache() {
    UnderLock(*this, [](TIdMimeTable& T) { T.BuildCache(); });
}

bool TIdThreadSafeMimeTable::LoadTypesFromOS() {
    return UnderLock(*this, [](TIdMimeTable& T) { return T.LoadTypesFromOS(); });
}

void TIdThreadSafeMimeTable::SetLoadTypesFromOS(bool AValue) {
    UnderLock(*this, [&](TIdMimeTable& T) { T.SetLoadTypesFromOS(AValue); });
}

TNotifyEvent TIdThreadSafeMimeTable::OnBuildCache() {
    // Hands out a copy of the handler made under the lock; calling it afterwards happens without
    // the lock.
    return UnderLock(*this, [](TIdMimeTable& T) { return T.OnBuildCache; });
}

void TIdThreadSafeMimeTable::SetOnBuildCache(TNotifyEvent AValue) {
    UnderLock(*this, [&](TIdMimeTable& T) { T.OnBuildCache = std::move(AValue); });
}

//--- TIdHTTPRequestInfo ------------------------------------------------------------------------

TIdHTTPRequestInfo::TIdHTTPRequestInfo(TPersistent* AOwner)
    : TIdRequestHeaderInfo(AOwner), FCookies(std::make_unique<TIdCookies>(this)),
      FParams(std::make_unique<TStringList>()) {
    // -1 means that no length was given, which is different from a length of 0.
    SetContentLength(-1);
}

TIdHTTPRequestInfo::~TIdHTTPRequestInfo() {
    // The request gives back its hold on the session and frees a post stream that is still
    // attached. ReleasePostStream detaches the stream it deals with, so this reaches streams of
    // bodies that were refused or broken off.
    SetSession(nullptr);
    qzv::Free(FPostStream);
    FPostStream = nullptr;
}

void TIdHTTPRequestInfo::SetSession(TIdHTTPSession* AValue) { HoldSession(FSession, AValue); }

bool TIdHTTPRequestInfo::IsVersionAtLeast(int32_t AMajor, int32_t AMinor) const {
    // Compares the major number first: 2 with a minor of -1 is at least 1.1, while 1.0 is not. An
    // unreadable version has -1 as its major number and is below any other.
    return FVersionMajor > AMajor || (FVersionMajor == AMajor && FVersionMinor >= AMinor);
}

void TIdHTTPRequestInfo::SetCommand(const String& AValue) {
    FCommand = AValue;
    FCommandType = DecodeHTTPCommand(AValue);
}

void TIdHTTPRequestInfo::SetVersion(const String& AValue, int32_t AMajor, int32_t AMinor) {
    FVersion = AValue;
    FVersionMajor = AMajor;
    FVersionMinor = AMinor;
}

void TIdHTTPRequestInfo::DecodeParamString(const String& AValue) {
    // Groups the clearing and the additions into one update of the list, so a listener does not
    // see it half filled.
    TUpdateScope<TStrings> LUpdate(*FParams);
    FParams->Clear();
    // Most requests carry no parameters: no encoding is looked up for them.
    if (AValue.empty()) return;
    const IIdTextEncodingPtr LEncoding = FCharSet.empty() ? IdTextEncodingUTF8() : CharsetEncoding(FCharSet);
    size_t LStart = 0;
    while (LStart < AValue.size()) {
        size_t LEnd = AValue.find('&', LStart);
        if (LEnd == String::npos) LEnd = AValue.size();
        String LPiece = AValue.substr(LStart, LEnd - LStart);
        // "+" becomes a blank before the decoding, so that an escaped plus survives: "a=1+2&b=%2B"
        // gives "a=1 2" and "b=+". Done afterwards, the second would turn into a blank as well. An
        // empty piece, as in "a&&b", adds an empty line.
        std::replace(LPiece.begin(), LPiece.end(), '+', ' ');
        FParams->Add(TIdURI::URLDecode(LPiece, LEncoding));
        LStart = LEnd + 1;
    }
}

//--- TIdHTTPResponseInfo ---------------------------------------------------------------------

TIdHTTPResponseInfo::TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdTCPConnection* AConnection,
                                         TIdHTTPRequestInfo* ARequestInfo)
    : TIdResponseHeaderInfo(AServer), FConnection(AConnection), FCookies(std::make_unique<TIdCookies>(this)),
      FHTTPServer(AServer), FRequestInfo(ARequestInfo) {
    SetResponseNo(200);
    SetContentType(String());
    SetCharSet(String());
    // -1 asks WriteHead to work the length out from the content; a value set by the application is
    // kept.
    SetContentLength(-1);
    // Folding would break a long header over several lines, a form HTTP has given up and some
    // receivers refuse.
    FRawHeaders.SetFoldLines(false);
    SetServerSoftware(gsIdHTTPServerSoftware);
}

TIdHTTPResponseInfo::~TIdHTTPResponseInfo() {
    SetSession(nullptr);
    ReleaseContentStream();
}

void TIdHTTPResponseInfo::SetSession(TIdHTTPSession* AValue) { HoldSession(FSession, AValue); }

void TIdHTTPResponseInfo::ReleaseContentStream() {
    // The field is cleared before the stream is freed, so the response never points at a freed
    // stream. A stream the application kept for itself is merely forgotten.
    TStream* LStream = FContentStream;
    FContentStream = nullptr;
    if (FFreeContentStream) qzv::Free(LStream);
}

void TIdHTTPResponseInfo::SetCloseConnection(bool AValue) {
    // Flag and header must say the same: ServeRequest closes or keeps the connection by the flag,
    // while the client goes by the header.
    FCloseConnection = AValue;
    SetConnection(AValue ? "close" : "keep-alive");
}

void TIdHTTPResponseInfo::SetResponseNo(int32_t AValue) {
    FResponseNo = AValue;
    // The phrase is overwritten each time, so a text of one's own has to be set after the number,
    // as CheckHeaders does.
    FResponseText = RSHTTPUnknownResponseCode;
    for (const TReasonPhrase& LPhrase : GReasonPhrases) {
        if (LPhrase.Code == AValue) {
            FResponseText = LPhrase.Text;
            break;
        }
    }
    // This sets the flag and the header at once, so a handler that wants to keep the connection
    // after a 404 has to say so after setting the number.
    if (AValue == 404) SetCloseConnection(true);
}

bool TIdHTTPResponseInfo::HasNoContent() const {
    return (FResponseNo >= 100 && FResponseNo < 200) || FResponseNo == 204 || FResponseNo == 304;
}

// Wider than HasNoContent by the HEAD requests. The two are kept apart because the head differs: a
// HEAD answer still names a length, while a 204 or 304 names none.
bool TIdHTTPResponseInfo::IsBodyless() const {
    return (FRequestInfo && FRequestInfo->CommandType() == hcHEAD) || HasNoContent();
}

String TIdHTTPResponseInfo::DefaultPage() const {
    return "<HTML><BODY><B>" + IntToStr(FResponseNo) + " " + FResponseText + "</B></BODY></HTML>";
}

void TIdHTTPResponseInfo::Redirect(const String& AURL) {
    // Sets the status and the address and sends nothing; the response goes out later like any
    // other, with the default page unless the handler gives a text.
    SetResponseNo(302);
    SetLocation(AURL);
}

void TIdHTTPResponseInfo::BuildRawHeaders() {
    TIdResponseHeaderInfo::BuildRawHeaders();
    if (!FServer.empty()) SetRawHeader("Server", FServer);
    if (!FLocation.empty()) SetRawHeader("Location", FLocation);
    // Challenges given as lines win over FAuthRealm, which is a short form for a single Basic
    // challenge. Proxy challenges have no such short form.
    if (FWWWAuthenticate.Count() > 0) {
        PutChallenges(FRawHeaders, "WWW-Authenticate", FWWWAuthenticate);
    } else if (!FAuthRealm.empty()) {
        SetRawHeader("WWW-Authenticate", "Basic realm=\"" + FAuthRealm + "\"");
    }
    if (FProxyAuthenticate.Count() > 0) PutChallenges(FRawHeaders, "Proxy-Authenticate", FProxyAuthenticate);
}

void TIdHTTPResponseInfo::WriteHeader() { WriteHead(false); }

void TIdHTTPResponseInfo::WriteHeaderAndText() {
    // A stream cannot join the head's block, so it follows in a write of its own. Text goes out
    // together with the head.
    if (!FContentStream) return WriteHead(true);
    WriteHead(false);
    WriteContent();
}

void TIdHTTPResponseInfo::WriteHead(bool AWithText) {
    if (FHeaderHasBeenWritten) throw EIdHTTPHeaderAlreadyWritten();
    // Set before the work starts, so a second attempt raises at once. It is taken back below if
    // the failure comes before any sending.
    FHeaderHasBeenWritten = true;
    bool LSending = false;
    try {
        // A realm turns whatever status was set into a 401. This has to precede the default page,
        // which prints the number, and the headers.
        if (!FAuthRealm.empty()) {
            SetResponseNo(401);
            if (FContentText.empty() && !FContentStream) {
                SetContentType("text/html; charset=utf-8");
                FContentText = DefaultPage();
                // A length the application had set belonged to other content; -1 makes the code
                // below count the page.
                SetContentLength(-1);
            }
        }
        if (FContentType.empty() && (!FContentText.empty() || FContentStream))
            SetContentType("text/html; charset=" + (FCharSet.empty() ? String("utf-8") : FCharSet));
        // A status that never has content names no length either (RFC
        // 9110 section 8.6); a HEAD answer names the length GET would get.
        const bool LNoContent = HasNoContent();
        if (LNoContent) {
            SetContentLength(-1);
        } else if (FContentLength == -1 &&
                   (FTransferEncoding.empty() || SameText(FTransferEncoding, "identity"))) {
            // Text comes before a stream, in the order WriteContent uses, so the length belongs to
            // what is sent. It counts bytes, not characters: "é" is two in UTF-8 and one in
            // ISO-8859-1.
            if (!FContentText.empty()) {
                SetContentLength(TextByteCount(FContentText, FCharSet));
            } else if (FContentStream) {
                SetContentLength(FContentStream->Size());
            } else {
                SetContentType("text/html; charset=utf-8");
                // A response with neither text nor stream gets a page naming its status. For HEAD
                // the page is built too, so its length can be named; the body is then left out.
                FContentText = DefaultPage();
                SetContentLength(static_cast<int64_t>(FContentText.size()));
            }
        }
        if (FDate <= 0) FDate = Now();
        BuildRawHeaders();

        // The whole head is checked and built before a byte of it goes out.
        if (HasLineBreakOrNul(FResponseText)) throw EIdException(RSHTTPResponseTextInvalidChar);
        String LHead;
        LHead.reserve(512);
        LHead += "HTTP/1.1 ";
        LHead += IntToStr(FResponseNo);
        LHead += ' ';
        LHead += FResponseText;
        LHead += IdCRLF;
        for (int32_t I = 0; I < FRawHeaders.Count(); ++I) {
            LHead += FRawHeaders.Strings(I);
            LHead += IdCRLF;
        }
        // Each cookie gets a line of its own, because the dates in cookies contain commas and a
        // joined line could not be taken apart. Each is checked before it is added, so an invalid
        // one stops the head before anything is sent.
        for (int32_t I = 0; I < FCookies->Count(); ++I) {
            const String LCookie = FCookies->GetCookie(I)->ServerCookie();
            CheckHTTPHeader("Set-Cookie", LCookie);
            LHead += "Set-Cookie: ";
            LHead += LCookie;
            LHead += IdCRLF;
        }
        LHead += IdCRLF;

        // One block: the head, and with AWithText the text body after it.
        TIdIOHandler* LIOHandler = FConnection->IOHandler();
        // A HEAD request or a status without content gets the head alone, even when text was set;
        // the text is dropped further down.
        const bool LWithBody = AWithText && !FContentText.empty() && !IsBodyless();
        TIdBytes LBlock;
        if (IsAsciiText(LHead)) {
            // Room for an 8-bit body too, so that it is copied once.
            LBlock.reserve(LHead.size() + (LWithBody ? FContentText.size() : 0));
            LBlock.assign(LHead.begin(), LHead.end());
        } else {
            LBlock = LIOHandler->DefStringEncoding()->GetBytes(LHead);
        }
        if (LWithBody) AppendTextBytes(LBlock, FContentText, FCharSet);
        // The text has been dealt with, so WriteResponse and WriteContent find nothing left to
        // send a second time.
        if (AWithText) FContentText.clear();
        // From here on some bytes may have reached the client even if Write fails, so a second
        // head must not follow and the written flag stays set.
        LSending = true;
        LIOHandler->Write(LBlock);
    } catch (...) {
        // Until the head goes out the response can still be answered
        // otherwise (the request's guard answers 500).
        if (!LSending) FHeaderHasBeenWritten = false;
        throw;
    }
}

void TIdHTTPResponseInfo::WriteContent() {
    if (!FHeaderHasBeenWritten) WriteHeader();
    TIdIOHandler* LIOHandler = FConnection->IOHandler();
    if (!IsBodyless()) {
        if (!FContentText.empty()) {
            // Uses the same charset as the count in WriteHead, which keeps the bytes in line with
            // the announced length.
            LIOHandler->Write(TextBytes(FContentText, FCharSet));
        } else if (!FContentStream) {
            LIOHandler->Write(DefaultPage());
        } else {
            // The announced length is the stream's full size, so sending starts at its beginning,
            // wherever the handler left the position.
            FContentStream->SetPosition(0);
            // A positive length sends exactly that many bytes. A negative one means the length is
            // unknown, for which Write gets 0. A content length of 0 takes neither way, since
            // passing it on would ask Write for something else than nothing.
            if (FContentLength > 0) {
                LIOHandler->Write(FContentStream, FContentLength);
            } else if (FContentLength < 0) {
                LIOHandler->Write(FContentStream, 0);
            }
        }
    }
    // Content is released after a HEAD answer too, although none of it was sent.
    FContentText.clear();
    ReleaseContentStream();
}

int64_t TIdHTTPResponseInfo::ServeFile(TIdContext* AContext, const String& AFile) {
    // The file's name becomes part of the Content-Disposition header unless the handler set one,
    // and a line break in it would start another header line.
    if (HasLineBreakOrNul(AFile)) throw EIdException(RSHTTPFileNameInvalidChar);
    const int64_t LSize = FileSizeByName(AFile);
    if (LSize < 0 || !FileExists(AFile)) throw EIdFileNotFound(Format(RSFileNotFound, {AFile}));
    if (FContentType.empty()) {
        SetContentType(FHTTPServer ? FHTTPServer->MIMETable()->GetFileMIMEType(AFile) : MimeTypeOfFile(AFile));
    }
    // This length is promised before the file is sent, so WriteHead does not look for content of
    // its own and makes no default page.
    SetContentLength(LSize);
    // The default asks the client to save the file. A handler that wants it shown in the browser
    // sets its own disposition first; a content type set beforehand is kept as well.
    if (FContentDisposition.empty())
        SetContentDisposition("attachment; filename=\"" + QuotedPairs(ExtractFileName(AFile)) + "\";");

    TIdIOHandler* LIOHandler = AContext->Connection()->IOHandler();
    // With the buffer open, the head leaves together with the first bytes of the file instead of
    // in a packet of its own.
    const bool LBufferHere = !LIOHandler->WriteBufferingActive();
    if (LBufferHere) LIOHandler->WriteBufferOpen(KResponseBufferThreshold);
    try {
        WriteHeader();
    } catch (...) {
        if (LBufferHere) LIOHandler->WriteBufferCancel();
        throw;
    }
    // Stays 0 for an answer without a body. WriteFile is told true for a plain handler and false
    // for any TLS handler, also one in pass-through mode.
    int64_t LSent = 0;
    try {
        // The answer to HEAD (and a 204 or 304) is the head alone: bytes
        // after it would be read as the next response.
        if (!IsBodyless()) LSent = LIOHandler->WriteFile(AFile, !TlsHandlerOf(LIOHandler));
        // Inside the try block because closing sends what is left, and a failure there leaves the
        // client with as incomplete a file as one in WriteFile.
        if (LBufferHere) LIOHandler->WriteBufferClose();
    } catch (...) {
        // The client was promised the whole file; only closing tells it
        // that none of the rest comes.
        SetCloseConnection(true);
        // The failed step may have been the closing itself, so the buffer is cancelled only if it
        // is still open.
        if (LBufferHere && LIOHandler->WriteBufferingActive()) LIOHandler->WriteBufferCancel();
        throw;
    }
    return LSent;
}

int64_t TIdHTTPResponseInfo::SmartServeFile(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                            const String& AFile) {
    if (!FileExists(AFile)) {
        // Nothing is sent here or for the 304 below. The response just carries the status, and
        // WriteResponse sends it after the handler returns, which is why the result is 0 bytes.
        SetResponseNo(404);
        return 0;
    }
    const TDateTime LFileTime = FileAgeOrZero(AFile);
    const String LSince = ARequestInfo ? ARequestInfo->RawHeaders().Values("If-Modified-Since") : String();
    const TDateTime LModifiedSince = LSince.empty() ? 0 : ParseGMTToLocalTime(LSince);
    // Asks whether the times are the same, not whether the file is older. A file time of
    // 10:00:00.7 against a header of 10:00:00 gives 304, while a file replaced by a much older
    // copy is sent again. A missing date gives 0 and does not count.
    if (LModifiedSince > 0 && std::fabs(LFileTime - LModifiedSince) < KModifiedSinceTolerance) {
        SetResponseNo(304);
        return 0;
    }
    SetDate(Now());
    // The client sends this date back as If-Modified-Since, which is what the comparison above
    // works with.
    SetLastModified(LFileTime);
    return ServeFile(AContext, AFile);
}

int64_t TIdHTTPResponseInfo::SmartServeDocument(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                                const String& ARoot) {
    String LFileName;
    if (!ARequestInfo || !DocumentFileName(ARoot, ARequestInfo->Document(), LFileName)) {
        // A document that leads outside the root gets the same answer as a missing file, so the
        // client learns nothing about what lies there.
        SetResponseNo(404);
        return 0;
    }
    return SmartServeFile(AContext, ARequestInfo, LFileName);
}

void TIdHTTPResponseInfo::CloseSession() {
    const String LName = FHTTPServer ? FHTTPServer->SessionIDCookieName() : String(GSessionIDCookie);
    // Removes a session cookie set earlier in this same response, which would otherwise go out
    // next to the expired one. Going backwards keeps the remaining positions valid while deleting.
    for (int32_t I = FCookies->Count() - 1; I >= 0; --I) {
        if (SameText(FCookies->GetCookie(I)->CookieName(), LName)) FCookies->Delete(I);
    }
    TIdCookie* LCookie = FCookies->Add();
    LCookie->SetCookieName(LName);
    // The path of the session cookie, or the client keeps that one.
    LCookie->SetPath("/");
    LCookie->SetHttpOnly(true);
    LCookie->SetSecure(SpeaksTls(FConnection));
    // A date in the past makes the client drop its cookie, and a week leaves room for a clock that
    // runs behind. The response's own date is the base when it has one.
    LCookie->SetExpires((FDate > 0 ? FDate : Now()) - 7);
    if (TIdHTTPSession* LSession = FSession) {
        // This extra reference keeps the object alive through Free and both SetSession calls.
        // Without it the comparison with the request's session, and the Release at the end, might
        // use a deleted object.
        LSession->AddRef();
        LSession->Free();
        SetSession(nullptr);
        if (FRequestInfo && FRequestInfo->Session() == LSession) FRequestInfo->SetSession(nullptr);
        LSession->Release();
    }
}

//--- TIdCustomHTTPServer -------------------------------------------------------------------------

TIdCustomHTTPServer::TIdCustomHTTPServer(TComponent* AOwner)
    : TIdCustomTCPServer(AOwner), FMIMETable(std::make_unique<TIdThreadSafeMimeTable>()) {
    SetDefaultPort(80);
}

TIdCustomHTTPServer::~TIdCustomHTTPServer() = default;

void TIdCustomHTTPServer::Notification(TComponent* AComponent, TOperation AOperation) {
    // The list can be destroyed by its owner while the server still points to it. The implicit
    // flag goes with the pointer, or the next list would be taken for one of the server's own.
    if (AOperation == opRemove && AComponent == FSessionList) {
        FSessionList = nullptr;
        FImplicitSessionList = false;
    }
    TIdCustomTCPServer::Notification(AComponent, AOperation);
}

void TIdCustomHTTPServer::SetSessionList(TIdHTTPCustomSessionList* AValue) {
    if (AValue == FSessionList) return;
    // Requests and the cleaner thread use the list without a lock around the pointer, so it may
    // change only while the server is stopped.
    if (Active()) throw EIdException(RSHTTPCannotSwitchSessionListWhenActive);
    TIdHTTPCustomSessionList* LOld = FSessionList;
    const bool LWasImplicit = FImplicitSessionList;
    // The fields are cleared before the old list is freed, so nothing reaches it through the
    // server while it is going. A list the server made itself is freed; one from the application
    // just loses its notification.
    FSessionList = nullptr;
    FImplicitSessionList = false;
    if (LOld) {
        RemoveFreeNotification(LOld);
        if (LWasImplicit) LOld->Free();
    }
    FSessionList = AValue;
    if (FSessionList) FreeNotification(FSessionList);
}

void TIdCustomHTTPServer::SetSessionState(bool AValue) {
    if (Active() && !InDesignState() && !InLoadingState())
        throw EIdHTTPCannotSwitchSessionStateWhenActive();
    FSessionState = AValue;
}

void TIdCustomHTTPServer::SetSessionIDCookieName(const String& AValue) {
    if (Active() && !InDesignState() && !InLoadingState()) throw EIdHTTPCannotSwitchSessionIDCookieNameWhenActive();
    // A cookie needs a name, and LookUpRequestSession finds the session by comparing with this
    // one.
    if (Trim(AValue).empty()) throw EIdException(RSHTTPInvalidCookieName);
    FSessionIDCookieName = AValue;
}

//--- Events ----------------------------------------------------------------------------------

void TIdCustomHTTPServer::TriggerCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders,
                                                  TStream*& VPostStream) {
    if (OnCreatePostStream) OnCreatePostStream(AContext, AHeaders, VPostStream);
}

void TIdCustomHTTPServer::ReleasePostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo) {
    // The handler may keep the stream by setting this to false, and then has to free it itself.
    // The pointer is read after the event, and taken from the request before the stream is freed,
    // so the request's destructor does not free it again.
    bool LCanFree = true;
    if (OnDoneWithPostStream) OnDoneWithPostStream(AContext, ARequestInfo, LCanFree);
    TStream* LStream = ARequestInfo->PostStream();
    ARequestInfo->SetPostStream(nullptr);
    if (LCanFree) qzv::Free(LStream);
}

void TIdCustomHTTPServer::TriggerCreateSession(TIdContext* AContext, TIdHTTPSession*& VNewSession) {
    // The result starts as null, which tells CreateSession to make a session itself when no
    // handler gives one.
    VNewSession = nullptr;
    if (OnCreateSession) OnCreateSession(AContext, VNewSession);
}

void TIdCustomHTTPServer::TriggerInvalidSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                                TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                                const String& AInvalidSessionID) {
    if (OnInvalidSession)
        OnInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing, AInvalidSessionID);
}

void TIdCustomHTTPServer::TriggerCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                            TIdHTTPResponseInfo* AResponseInfo) {
    if (OnCommandGet) OnCommandGet(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::TriggerCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                              TIdHTTPResponseInfo* AResponseInfo) {
    if (OnCommandOther) OnCommandOther(AContext, ARequestInfo, AResponseInfo);
}

void TIdCustomHTTPServer::TriggerCommandError(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                              TIdHTTPResponseInfo* AResponseInfo, Exception& AException) {
    if (OnCommandError) OnCommandError(AContext, ARequestInfo, AResponseInfo, AException);
}

bool TIdCustomHTTPServer::TriggerHeadersAvailable(TIdContext* AContext, const String& AUri,
                                                  TIdHeaderList* AHeaders) {
    bool LContinue = true;
    if (OnHeadersAvailable) OnHeadersAvailable(AContext, AUri, AHeaders, LContinue);
    return LContinue;
}

void TIdCustomHTTPServer::TriggerHeadersBlocked(TIdContext* AContext, TIdHeaderList* AHeaders,
                                                int32_t& VResponseNo, String& VResponseText,
                                                String& VContentText) {
    // These defaults stand when no handler changes them. An empty response text means the usual
    // phrase for the code, so a handler can change the number alone.
    VResponseNo = 403;
    VResponseText.clear();
    VContentText.clear();
    if (OnHeadersBlocked) OnHeadersBlocked(AContext, AHeaders, VResponseNo, VResponseText, VContentText);
}

bool TIdCustomHTTPServer::TriggerHeaderExpectations(TIdContext* AContext, const String& AExpectations) {
    // "100-continue" in any letter case is accepted by default, and anything else is refused. The
    // event comes afterwards and can overrule either way.
    bool LContinue = SameText(AExpectations, "100-continue");
    if (OnHeaderExpectations) OnHeaderExpectations(AContext, AExpectations, LContinue);
    return LContinue;
}

bool TIdCustomHTTPServer::TriggerQuerySSLPort(uint16_t APort) {
    // Every binding of a server with a TLS handler speaks TLS unless the
    // application exempts a port: plain text on a port meant for TLS would
    // go unnoticed.
    bool LUseSSL = true;
    if (OnQuerySSLPort) OnQuerySSLPort(APort, LUseSSL);
    return LUseSSL;
}

void TIdCustomHTTPServer::TriggerSessionEnd(TIdHTTPSession* ASession) {
    if (OnSessionEnd) OnSessionEnd(ASession);
}

void TIdCustomHTTPServer::TriggerSessionStart(TIdHTTPSession* ASession) {
    if (OnSessionStart) OnSessionStart(ASession);
}

//--- Connections ---------------------------------------------------------------------------------

void TIdCustomHTTPServer::DoConnectEvent(TIdContext* AContext) {
    // The mode is set before the inherited connect event, so it is settled before application code
    // or a first read touches the connection. A connection without a binding asks about port 0.
    if (TIdSSLIOHandlerSocketBase* LTls = TlsHandlerOf(AContext->Connection()->IOHandler())) {
        const uint16_t LPort = IsBinding(AContext) ? AContext->Binding()->Port() : 0;
        LTls->SetPassThrough(!TriggerQuerySSLPort(LPort));
    }
    TIdCustomTCPServer::DoConnectEvent(AContext);
}

bool TIdCustomHTTPServer::ExecuteContext(TIdContext* AContext) { return HandleHTTPCommand(AContext); }

bool TIdCustomHTTPServer::HandleHTTPCommand(TIdContext* AContext) {
    // Serves requests until the connection is finished, waiting for each, so the result is always
    // false: there is nothing more to do for this context.
    ServeRequests(AContext, false);
    return false;
}

// True means the connection is still open and waits for more data, so the caller can come back
// when some has arrived. False means it has been closed.
bool TIdCustomHTTPServer::HandleBufferedHTTPCommands(TIdContext* AContext) { return ServeRequests(AContext, true); }

bool TIdCustomHTTPServer::ServeRequests(TIdContext* AContext, bool ABufferedOnly) {
    TIdTCPConnection* LConnection = AContext->Connection();
    // Errors while disconnecting are swallowed here so that they do not replace the exception
    // being passed on.
    auto LDisconnectQuietly = [LConnection] {
        try {
            LConnection->Disconnect(false);
        } catch (...) {
        }
    };
    try {
        bool LCloseConnection = false;
        do {
            // Looked at before each request, so several requests sent together are served in one
            // call. Once a head has been started, though, the rest of that request is read with
            // the usual waiting.
            if (ABufferedOnly && !HeadIsBuffered(*LConnection->IOHandler(), FMaxRequestHeadSize)) return true;
            LCloseConnection = ServeRequest(AContext);
        } while (!LCloseConnection);
    } catch (const EIdSocketError& E) {
        const int32_t LError = E.LastError();
        // These three errors mean that the client or this side has closed the connection, which is
        // an ordinary end. They fall through to the Disconnect below; other socket errors are
        // passed on after disconnecting.
        if (LError != Id_WSAECONNABORTED && LError != Id_WSAECONNRESET && LError != Id_WSAESHUTDOWN) {
            LDisconnectQuietly();
            throw;
        }
    } catch (const EIdClosedSocket&) {
        try {
            LConnection->Disconnect(true);
        } catch (...) {
        }
    } catch (...) {
        LDisconnectQuietly();
        throw;
    }
    LConnection->Disconnect(false);
    return false;
}

TIdHTTPRequestInfo* TIdCustomHTTPServer::NewRequestInfo(TIdContext*) { return new TIdHTTPRequestInfo(this); }

TIdHTTPResponseInfo* TIdCustomHTTPServer::NewResponseInfo(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo) {
    // The response keeps the request's pointer and looks at its command to decide about a body.
    // The caller owns both and must let the request live longer.
    return new TIdHTTPResponseInfo(this, AContext->Connection(), ARequestInfo);
}

void TIdCustomHTTPServer::THeadFields::Count(std::string_view AName) {
    // Counting while the lines come in shows repeated fields, which a lookup by name would hide;
    // two Host lines are refused in CheckHeaders. A count of 0 also saves later steps a search.
    if (SameText(AName, "Host")) {
        ++Host;
    } else if (SameText(AName, "Content-Length")) {
        ++ContentLength;
    } else if (SameText(AName, "Transfer-Encoding")) {
        ++TransferEncoding;
    } else if (SameText(AName, "Connection")) {
        ++Connection;
    }
}

bool TIdCustomHTTPServer::RefuseHead(TIdContext* AContext, int32_t AResponseNo) {
    // For a head that failed before there was a request object: an empty one stands in, since the
    // response needs it. True tells ServeRequests to close the connection.
    TOwned<TIdHTTPRequestInfo> LRequest(NewRequestInfo(AContext));
    TOwned<TIdHTTPResponseInfo> LResponse(NewResponseInfo(AContext, LRequest.get()));
    LResponse->SetServerSoftware(Trim(FServerSoftware));
    Refuse(LResponse.get(), AContext->Connection()->IOHandler(), AResponseNo);
    return true;
}

bool TIdCustomHTTPServer::ServeRequest(TIdContext* AContext) {
    TIdIOHandler* LIOHandler = AContext->Connection()->IOHandler();
    THeadReader LReader(LIOHandler, FRequestReadTimeout);
    // Every line is bounded by the handler's line length and by what is
    // left of the head's size.
    const int64_t LMaxLine = LIOHandler->MaxLineLength() > 0 ? LIOHandler->MaxLineLength() : INT32_MAX;
    // With no limit set, the largest number stands for one, so the arithmetic below needs no
    // special case.
    int64_t LHeadLeft = FMaxRequestHeadSize > 0 ? FMaxRequestHeadSize : std::numeric_limits<int64_t>::max();
    // The smaller of the two limits counts: with a line limit of 16384 and 500 bytes of the head
    // left, the next line may have 500. At least 1 is passed, so that 0 or less never reaches the
    // reader as a limit.
    auto LLineLimit = [&] { return static_cast<int32_t>(std::max<int64_t>(std::min(LMaxLine, LHeadLeft), 1)); };

    // The request line; empty lines before it are skipped (RFC 9112
    // section 2.2).
    String LRequestLine;
    // Remembers that at least an empty line arrived. A time-out after that is answered with 408,
    // while a connection that stayed silent is closed without a word.
    bool LStarted = false;
    for (;;) {
        const THeadRead LRead = LReader.Next(LRequestLine, LLineLimit());
        if (LRead == hrTimedOut) {
            // Nothing of a next request came: the connection just ends.
            if (!LStarted && LIOHandler->InputBufferIsEmpty()) return true;
            return RefuseHead(AContext, 408);
        }
        if (LRead == hrTooLong) return RefuseHead(AContext, 414);
        // The 2 stands for the CR LF that the line no longer contains. Empty lines are charged as
        // well, so a client cannot send them without end when a limit is set.
        LHeadLeft -= static_cast<int64_t>(LRequestLine.size()) + 2;
        if (!LRequestLine.empty()) break;
        LStarted = true;
        if (LHeadLeft <= 0) return RefuseHead(AContext, 400);
    }
    // The version is what follows the last space, so a target with a space in it stays whole: "GET
    // /a b HTTP/1.1" has the target "/a b". A line without any space raises, and ServeRequests
    // disconnects.
    const size_t LLastSpace = LRequestLine.rfind(' ');
    if (LLastSpace == String::npos) throw EIdHTTPErrorParsingCommand();

    // The request is declared first and so destroyed last, which the response relies on, as it
    // keeps a pointer to the request.
    TOwned<TIdHTTPRequestInfo> LRequest(NewRequestInfo(AContext));
    TOwned<TIdHTTPResponseInfo> LResponse(NewResponseInfo(AContext, LRequest.get()));
    TIdHTTPRequestInfo* R = LRequest.get();
    TIdHTTPResponseInfo* W = LResponse.get();
    // Tells the handler at the end whether the post stream holds a complete body.
    // OnDoneWithPostStream is not raised for one that broke off; the request's destructor frees
    // that stream.
    bool LBodyRead = false;
    try {
        W->SetServerSoftware(Trim(FServerSoftware));
        LIOHandler->SetMaxCapturedLines(FMaximumHeaderLineCount);

        R->FVersion = LRequestLine.substr(LLastSpace + 1);
        ParseVersion(R->FVersion, R->FVersionMajor, R->FVersionMinor);

        // The header lines, each checked as it comes: a malformed one could
        // make this server and one in front of it see different requests.
        TIdHeaderList& LHeaders = R->RawHeaders();
        LHeaders.Clear();
        int32_t LLines = 0;
        THeadFields LFields;
        for (;;) {
            String LLine;
            const THeadRead LRead = LReader.Next(LLine, LLineLimit());
            if (LRead == hrTimedOut) {
                Refuse(W, LIOHandler, 408);
                return true;
            }
            if (LRead == hrTooLong) {
                Refuse(W, LIOHandler, 431);
                return true;
            }
            // The blank line ends the head. It is looked at before the counting and the syntax
            // check, which are for fields.
            if (LLine.empty()) break;
            LHeadLeft -= static_cast<int64_t>(LLine.size()) + 2;
            // The size is checked after the line is charged, so a head may use its limit up
            // exactly. Lines are counted only when there is a maximum for them.
            if (LHeadLeft < 0 || (FMaximumHeaderLineCount > 0 && ++LLines > FMaximumHeaderLineCount)) {
                Refuse(W, LIOHandler, 431);
                return true;
            }
            if (!IsValidHTTPFieldLine(LLine)) {
                Refuse(W, LIOHandler, 400);
                return true;
            }
            LFields.Count(HTTPFieldName(LLine));
            LHeaders.Add(LLine);
        }
        // Fills the request's own properties from the lines. Host, ContentType and MethodOverride
        // are read below and depend on it.
        R->ParseRawHeaders();

        // "Connection" is a list of options (RFC 9110 section 7.6.1).
        if (!FKeepAlive) {
            W->SetCloseConnection(true);
        } else if (LFields.Connection > 0 && HTTPFieldsHaveToken(LHeaders, "Connection", "close")) {
            W->SetCloseConnection(true);
        } else {
            // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless the
            // client asks for keep-alive. A version that could not be read counts as old and
            // closes.
            W->SetCloseConnection(!R->IsVersionAtLeast(1, 1) &&
                                  !(LFields.Connection > 0 && HTTPFieldsHaveToken(LHeaders, "Connection", "keep-alive")));
        }

        // The method and the target.
        const std::string_view LRest = std::string_view(LRequestLine).substr(0, LLastSpace);
        // For "GET /x HTTP/1.1" the rest is "GET /x": the method ends at position 3 and the target
        // is "/x". With a single space, as in "GET HTTP/1.1", the target is empty.
        const size_t LMethodEnd = LRest.find(' ');
        R->FCommand = UpperCase(LRest.substr(0, LMethodEnd));
        const String LTarget = LMethodEnd == std::string_view::npos ? String() : Trim(LRest.substr(LMethodEnd + 1));
        // Only a POST can stand for another method, and the first of the three headers with a
        // value wins. FCommandType is worked out afterwards, so reading the body and choosing the
        // event both follow the replaced method.
        if (R->FCommand == "POST") {
            String LOverride = R->MethodOverride();
            if (LOverride.empty()) LOverride = R->RawHeaders().Values("X-HTTP-Method");
            if (LOverride.empty()) LOverride = R->RawHeaders().Values("X-METHOD-OVERRIDE");
            if (!LOverride.empty()) R->FCommand = UpperCase(LOverride);
        }
        R->FRawHTTPCommand = LRequestLine;
        R->FRemoteIP = IsBinding(AContext) ? AContext->Binding()->PeerIP() : String();
        R->FCommandType = DecodeHTTPCommand(R->FCommand);

        // The split is made on the raw target, so an escaped "%3F" stays part of the path. The
        // query is kept undecoded as well, because decoding first would lose the difference
        // between "&" and "%26".
        const size_t LQuery = LTarget.find('?');
        R->FURI = LTarget.substr(0, LQuery);
        R->FQueryParams = LQuery == String::npos ? String() : LTarget.substr(LQuery + 1);
        bool LBadDocument = false;
        if (R->FURI == "*") {
            // "*" means the server itself, as in "OPTIONS * HTTP/1.1", and is no path to be
            // resolved.
            R->FDocument = "*";
        } else {
            String LHost;
            SplitTarget(R->FURI, R->FDocument, LHost);
            if (!LHost.empty() && R->Host().empty()) R->SetHost(LHost);
            bool LAboveRoot = false;
            // The dots are resolved after the decoding, so "/%2e%2e/x" is treated exactly like
            // "/../x".
            R->FDocument = RemoveDotSegments(R->FDocument, LAboveRoot);
            // A document above the root, or one with a NUL, can only be an
            // attack on whatever maps documents to files.
            LBadDocument = LAboveRoot || R->FDocument.find('\0') != String::npos;
        }

        if (!CheckHeaders(AContext, R, W, LFields.Host)) return true;
        if (LBadDocument) {
            Refuse(W, LIOHandler, 400);
            return true;
        }
        // A body refused part-way is no request's: its stream goes without
        // the done step.
        if (!ReadRequestBody(AContext, R, W, LFields)) return true;
        LBodyRead = true;

        bool LFormPost = false;
        if (R->PostStream()) {
            const String LType = Trim(std::string_view(R->ContentType()).substr(0, R->ContentType().find(';')));
            // A form's body moves from the stream into FFormParams, and the stream is released at
            // once with its event. A handler for such a request therefore finds no post stream.
            if (SameText(LType, "application/x-www-form-urlencoded")) {
                TStream* LStream = R->PostStream();
                TIdBytes LBytes(static_cast<size_t>(std::max<int64_t>(LStream->Size(), 0)));
                LStream->SetPosition(0);
                if (!LBytes.empty()) LStream->ReadBuffer(LBytes.data(), static_cast<int64_t>(LBytes.size()));
                R->FFormParams = IdTextEncoding8Bit()->GetString(LBytes);
                ReleasePostStream(AContext, R);
                LFormPost = true;
            }
        }
        if (R->FQueryParams.empty()) {
            R->FUnparsedParams = R->FFormParams;
        } else if (R->FFormParams.empty()) {
            R->FUnparsedParams = R->FQueryParams;
        } else {
            // Form fields come before those of the query: the form "a=1" and the query "b=2" give
            // "a=1&b=2". A search from the front for a name found in both meets the form's value
            // first.
            R->FUnparsedParams = R->FFormParams + "&" + R->FQueryParams;
        }
        if (FParseParams) R->DecodeParamString(LFormPost ? R->FUnparsedParams : R->FQueryParams);

        TStringList LCookies;
        R->RawHeaders().Extract("Cookie", &LCookies);
        if (LCookies.Count() > 0) R->Cookies()->AddClientCookies(LCookies);

        DispatchRequest(AContext, R, W);
        // Sends what the handler did not send itself. For a handler that just set properties, this
        // is where the response leaves.
        WriteResponse(W, LIOHandler);
    } catch (...) {
        // The stream's event is still raised when the handler or the sending failed, provided the
        // body was complete. An error in that event is dropped, so the first exception is the one
        // passed on.
        if (R->PostStream() && LBodyRead) {
            try {
                ReleasePostStream(AContext, R);
            } catch (...) {
            }
        }
        throw;
    }
    // Comes after the response is sent, so a handler may answer with data that still depends on
    // the posted stream.
    if (R->PostStream()) ReleasePostStream(AContext, R);
    return W->CloseConnection();
}

bool TIdCustomHTTPServer::CheckHeaders(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo, int32_t AHostFields) {
    TIdIOHandler* LIOHandler = AContext->Connection()->IOHandler();
    // The application is asked first, before the protocol checks. False from this method always
    // means that an answer has been sent and the connection is to close.
    if (!TriggerHeadersAvailable(AContext, ARequestInfo->URI(), &ARequestInfo->RawHeaders())) {
        int32_t LResponseNo = 403;
        String LResponseText;
        String LContentText;
        TriggerHeadersBlocked(AContext, &ARequestInfo->RawHeaders(), LResponseNo, LResponseText, LContentText);
        // The number comes first, because setting it replaces the phrase; a text of the handler's
        // would be lost the other way round.
        AResponseInfo->SetResponseNo(LResponseNo);
        if (!LResponseText.empty()) AResponseInfo->SetResponseText(LResponseText);
        AResponseInfo->SetContentText(LContentText);
        AResponseInfo->SetCharSet("utf-8");
        AResponseInfo->SetCloseConnection(true);
        WriteResponse(AResponseInfo, LIOHandler);
        return false;
    }
    // One Host, and under HTTP/1.1 exactly one (RFC 9112 section 3.2).
    if (AHostFields > 1 || (ARequestInfo->IsVersionAtLeast(1, 1) && AHostFields == 0)) {
        Refuse(AResponseInfo, LIOHandler, 400);
        return false;
    }
    // An interim answer is due only while the client still holds back its body. Bytes in the
    // buffer show that it went ahead, and HTTP/1.0 clients do not know such answers.
    if (ARequestInfo->IsVersionAtLeast(1, 1) && LIOHandler->InputBufferIsEmpty() &&
        ARequestInfo->RawHeaders().IndexOfName("Expect") >= 0) {
        const String LExpectations = ARequestInfo->RawHeaders().Values("Expect");
        if (!TriggerHeaderExpectations(AContext, LExpectations)) {
            Refuse(AResponseInfo, LIOHandler, 417);
            return false;
        }
        // The interim answer speaks this server's version, whatever the
        // request's line said.
        if (LowerCase(LExpectations).find("100-continue") != String::npos)
            LIOHandler->Write(TIdBytes(KInterimContinue, KInterimContinue + std::strlen(KInterimContinue)));
    }
    return true;
}

TStream* TIdCustomHTTPServer::MakePostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                             int64_t& VLimit) {
    TStream* LStream = nullptr;
    TriggerCreatePostStream(AContext, &ARequestInfo->RawHeaders(), LStream);
    if (LStream) {
        // A stream from the application, perhaps a file, has its own limit, apart from that for
        // bodies kept in memory. In both cases a limit of 0 or less means none.
        VLimit = FMaxPostStreamSize;
    } else {
        LStream = new TMemoryStream();
        VLimit = FMaxMemoryPostSize;
    }
    // Attached before any of the body is read, so a refusal or an exception on the way leaves the
    // stream to the request's destructor.
    ARequestInfo->SetPostStream(LStream);
    return LStream;
}

bool TIdCustomHTTPServer::ReadRequestBody(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                          TIdHTTPResponseInfo* AResponseInfo, const THeadFields& AFields) {
    TIdIOHandler* LIOHandler = AContext->Connection()->IOHandler();
    // Always gives false, so that each refusal can answer and leave the method in one statement.
    auto LRefuse = [&](int32_t AResponseNo) {
        Refuse(AResponseInfo, LIOHandler, AResponseNo);
        return false;
    };
    // How long the body is (RFC 9112 section 6.3). Each refusal below
    // closes the connection: what follows could not be told from the body.
    const TIdHeaderList& LHeaders = ARequestInfo->RawHeaders();
    int64_t LLength = -1;
    const TIdHTTPContentLength LLengthState =
        AFields.ContentLength > 0 ? HTTPContentLength(LHeaders, LLength) : clNone;
    const TIdHTTPTransferCodings LCodings =
        AFields.TransferEncoding > 0 ? HTTPTransferCodings(LHeaders) : TIdHTTPTransferCodings();
    // With both a length and a coding, two readers could disagree on where the body ends and the
    // next request begins, so the request is refused even if each field is valid.
    if (LCodings.Fields > 0 && LLengthState != clNone) return LRefuse(400);
    if (LLengthState == clInvalid) return LRefuse(400);
    // A coding of "identity" alone changes nothing about the body, so such a request is read like
    // one without the field.
    const bool LChunked = LCodings.Fields > 0 && !LCodings.IdentityOnly();
    if (LChunked) {
        // "chunked" marks the end of the body, so it must come once and last. Contradictions are
        // the client's mistake (400), while a coding that is merely not supported gets 501.
        if (LCodings.Fields > 1 || LCodings.Malformed || LCodings.ChunkedBefore) return LRefuse(400);
        // A coding this server does not undo, or no chunked at the end.
        if (LCodings.Unknown || !LCodings.Chunked) return LRefuse(501);
    }

    // A body that stops coming is waited for as long as RequestReadTimeout
    // says, when that is shorter than the connection's own ReadTimeout.
    const int32_t LReadTimeout = LIOHandler->ReadTimeout();
    // With a RequestReadTimeout of 5000, a ReadTimeout of 60000 or of none is replaced for the
    // body. One of 3000 is shorter and stays.
    const bool LBounded = FRequestReadTimeout > 0 && (LReadTimeout <= 0 || FRequestReadTimeout < LReadTimeout);
    if (LBounded) LIOHandler->SetReadTimeout(FRequestReadTimeout);
    // Puts the old time-out back on each way out, exceptions included; the next request on this
    // connection would otherwise be waited for with the body's time-out.
    TScopeExit LRestore([&] {
        if (LBounded) LIOHandler->SetReadTimeout(LReadTimeout);
    });
    try {
        if (!LChunked) {
            if (LLengthState == clValid) {
                // A length of 0 still gets a stream, an empty one, so a handler can tell an empty
                // body from a request without any.
                ARequestInfo->SetContentLength(LLength);
                int64_t LLimit = 0;
                TStream* LStream = MakePostStream(AContext, ARequestInfo, LLimit);
                // Compared before the first byte is read, so a body that is too large costs no
                // memory.
                if (LLimit > 0 && LLength > LLimit) return LRefuse(413);
                LStream->SetPosition(0);
                if (LLength > 0) {
                    LIOHandler->ReadStream(LStream, LLength, false);
                    LStream->SetPosition(0);
                }
            } else if (ARequestInfo->CommandType() == hcPOST || ARequestInfo->CommandType() == hcPUT) {
                // A POST or PUT without a length has no body by the rules. A brief look for
                // waiting data finds clients that sent one anyway; they get 411, as its bytes
                // would otherwise be read as the next request.
                if (LIOHandler->InputBufferIsEmpty()) LIOHandler->CheckForDataOnSource(1);
                if (!LIOHandler->InputBufferIsEmpty()) return LRefuse(411);
            }
            return true;
        }
        int64_t LLimit = 0;
        TStream* LStream = MakePostStream(AContext, ARequestInfo, LLimit);
        int64_t LTotal = 0;
        String LLine;
        // For "5", "hello", "0" and a blank line: the size 5 is read, five bytes go to the stream,
        // the empty rest of that line is checked, and the total is 5. The size 0 ends the loop.
        for (;;) {
            if (ReadBodyLine(LIOHandler, LLine, KMaxChunkSizeLineLength) == hrTooLong) return LRefuse(400);
            int64_t LSize = 0;
            const TIdHTTPChunkSize LResult = ParseHTTPChunkSize(LLine, LSize);
            if (LResult == hcsMalformed) return LRefuse(400);
            // The overflow test comes first and is written as a subtraction, so the sum after it
            // cannot overflow. The limit applies to the total so far plus this chunk, before the
            // chunk is read.
            if (LResult == hcsTooLarge || LSize > std::numeric_limits<int64_t>::max() - LTotal ||
                (LLimit > 0 && LTotal + LSize > LLimit))
                return LRefuse(413);
            // The last chunk has no data and no line end after data; the trailer lines follow
            // directly.
            if (LSize == 0) break;
            LIOHandler->ReadStream(LStream, LSize, false);
            // The data ends where its size says: CR LF right after it.
            if (ReadBodyLine(LIOHandler, LLine, 1) == hrTooLong || !LLine.empty()) return LRefuse(400);
            LTotal += LSize;
        }
        // Trailers are read to find the end of the request and then dropped. They do not join the
        // headers, which were checked and used before the body came.
        do {
            if (ReadBodyLine(LIOHandler, LLine) == hrTooLong) return LRefuse(431);
        } while (!LLine.empty());
        LStream->SetPosition(0);
        return true;
    } catch (const EIdReadTimeout&) {
        // Without the shorter time-out, the wait that ran out was the connection's own, and its
        // exception ends the connection. With it, the client gets a 408 first.
        if (!LBounded) throw;
        return LRefuse(408);
    }
}

void TIdCustomHTTPServer::DispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                          TIdHTTPResponseInfo* AResponseInfo) {
    auto LAnswerError = [&](Exception& AException) {
        // Once a head is out, the status cannot change any more. The event is raised in both
        // cases, so the application learns of the error.
        if (AResponseInfo->HeaderHasBeenWritten()) {
            // Part of the response is out already: only closing ends it.
            AResponseInfo->SetCloseConnection(true);
        } else {
            // The page says what happened, never the message: it may name
            // paths, data or secrets. OnCommandError may say more.
            AResponseInfo->SetResponseNo(500);
            AResponseInfo->SetContentText(String());
            AResponseInfo->ReleaseContentStream();
            // The old length belonged to the content just dropped; -1 makes WriteHead count the
            // error page.
            AResponseInfo->SetContentLength(-1);
            AResponseInfo->SetCharSet("utf-8");
        }
        TriggerCommandError(AContext, ARequestInfo, AResponseInfo, AException);
    };
    try {
        if (!ParseRequestAuthorization(AContext, ARequestInfo)) throw EIdHTTPUnsupportedAuthorisationScheme();
        bool LContinue = true;
        // Clears LContinue when a handler for an invalid session has taken over. No command event
        // is raised then, and the response goes out as that handler left it.
        LookUpRequestSession(AContext, ARequestInfo, LContinue, AResponseInfo);
        if (LContinue) {
            switch (ARequestInfo->CommandType()) {
                // HEAD is handled like GET, and the body is held back when the response is
                // written. A handler need not treat it separately.
                case hcHEAD:
                case hcGET:
                case hcPOST:
                    TriggerCommandGet(AContext, ARequestInfo, AResponseInfo);
                    break;
                default:
                    TriggerCommandOther(AContext, ARequestInfo, AResponseInfo);
                    break;
            }
        }
    } catch (const EIdSocketError&) {
        // There is no one left to answer on a broken connection, so ServeRequests deals with it.
        // This clause must stay before the general ones, which would take the error for a failed
        // handler.
        throw;
    } catch (const EIdHTTPUnsupportedAuthorisationScheme& E) {
        AResponseInfo->SetResponseNo(401);
        AResponseInfo->SetContentText(E.Message());
        AResponseInfo->SetCharSet("utf-8");
        // A 401 has to name a scheme the client can use. A Basic challenge set by the application,
        // perhaps with a realm, is kept and not doubled.
        if (!HasChallenge(AResponseInfo->WWWAuthenticate(), "Basic")) AResponseInfo->WWWAuthenticate().Add("Basic");
    } catch (Exception& E) {
        LAnswerError(E);
    } catch (const std::exception& E) {
        // Standard exceptions are wrapped, so OnCommandError always receives the library's own
        // exception type.
        EIdException LException(E.what());
        LAnswerError(LException);
    }
}

//--- Authentication and sessions ---------------------------------------------------------------

bool TIdCustomHTTPServer::ParseRequestAuthorization(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo) {
    const String LAuthorization = ARequestInfo->RawHeaders().Values("Authorization");
    // A request without credentials is accepted here. Whether it needs some is for the command
    // handler to decide; false is for credentials that were sent but could not be understood.
    if (LAuthorization.empty()) return true;
    const size_t LSpace = LAuthorization.find(' ');
    // The scheme is the part before the first space, and the rest is passed on untouched. A header
    // of one word gives a scheme with empty data.
    ARequestInfo->FAuthType = LAuthorization.substr(0, LSpace);
    const String LData = LSpace == String::npos ? String() : LAuthorization.substr(LSpace + 1);
    ARequestInfo->FAuthExists = ParseAuthorization(AContext, ARequestInfo->FAuthType, LData,
                                                   ARequestInfo->FAuthUsername, ARequestInfo->FAuthPassword);
    return ARequestInfo->FAuthExists;
}

bool TIdCustomHTTPServer::ParseAuthorization(TIdContext* AContext, const String& AAuthType,
                                             const String& AAuthData, String& VUsername, String& VPassword) {
    bool LHandled = false;
    // The application is asked first and can take over any scheme, Basic included. If it leaves
    // the request alone, Basic is decoded below and another scheme gives false.
    if (OnParseAuthentication) OnParseAuthentication(AContext, AAuthType, AAuthData, VUsername, VPassword, LHandled);
    if (LHandled || !SameText(AAuthType, "Basic")) return LHandled;
    TIdBytes LBytes;
    try {
        LBytes = TIdDecoderMIME::DecodeBytes(Trim(AAuthData));
    } catch (const EIdException&) {
        return false;
    }
    // Replacing bad bytes would make different passwords decode alike.
    if (!IsValidUtf8Bytes(LBytes)) return false;
    String LText(LBytes.begin(), LBytes.end());
    // The first colon separates name and password, so a password may contain more of them:
    // "user:a:b" gives "user" and "a:b". Without a colon the whole text is the name and the
    // password is empty.
    const size_t LColon = LText.find(':');
    VUsername = LText.substr(0, LColon);
    VPassword = LColon == String::npos ? String() : LText.substr(LColon + 1);
    return true;
}

TIdHTTPSession* TIdCustomHTTPServer::CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* HTTPResponse,
                                                   TIdHTTPRequestInfo* HTTPRequest) {
    // Without sessions switched on, or without a list, the result is null; callers have to expect
    // that.
    if (!FSessionState || !FSessionList) return nullptr;
    TIdHTTPSession* LSession = nullptr;
    TriggerCreateSession(AContext, LSession);
    if (LSession) {
        // The list keeps the application's session; this request holds it.
        LSession->AddRef();
        FSessionList->Add(LSession);
    } else {
        LSession = FSessionList->CreateUniqueSession(HTTPRequest->RemoteIP());
    }
    TIdCookie* LCookie = HTTPResponse->Cookies()->Add();
    LCookie->SetCookieName(FSessionIDCookieName);
    LCookie->SetValue(LSession->SessionID());
    LCookie->SetPath("/");
    // The id is all a client needs to be taken for the session's owner.
    LCookie->SetHttpOnly(true);
    LCookie->SetSecure(SpeaksTls(AContext ? AContext->Connection() : HTTPResponse->FConnection));
    HTTPResponse->SetSession(LSession);
    HTTPRequest->SetSession(LSession);
    // On both ways above this method held one reference of its own. Request and response have
    // theirs now, so the returned pointer stays valid as long as one of them keeps the session.
    LSession->Release();
    return LSession;
}

bool TIdCustomHTTPServer::EndSession(const String& SessionName, const String& RemoteIP) {
    if (!FSessionList) return false;
    TIdHTTPSession* LSession = FSessionList->GetSession(SessionName, RemoteIP);
    if (!LSession) return false;
    // Free ends the session at once, but the reference from GetSession keeps the object until the
    // Release below. Requests still working with it keep it longer.
    LSession->Free();
    LSession->Release();
    return true;
}

TIdHTTPSession* TIdCustomHTTPServer::LookUpRequestSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                                          bool& VContinueProcessing,
                                                          TIdHTTPResponseInfo* AResponseInfo) {
    VContinueProcessing = true;
    TIdHTTPSession* LSession = nullptr;
    if (FSessionState) {
        TIdCookies* LCookies = ARequestInfo->Cookies();
        // A client may send several cookies of this name, perhaps for different paths. Each that
        // finds no session raises the event for invalid ones, and the search goes on until a live
        // session is found or the handler stops it.
        for (int32_t I = 0; I < LCookies->Count(); ++I) {
            TIdCookie* LCookie = LCookies->GetCookie(I);
            if (!SameText(LCookie->CookieName(), FSessionIDCookieName)) continue;
            if (FSessionList) {
                LSession = FSessionList->GetSession(LCookie->Value(), ARequestInfo->RemoteIP());
                if (LSession) break;
            }
            TriggerInvalidSession(AContext, ARequestInfo, AResponseInfo, VContinueProcessing, LCookie->Value());
            if (!VContinueProcessing) break;
        }
    }
    if (LSession) {
        ARequestInfo->SetSession(LSession);
        AResponseInfo->SetSession(LSession);
        // The lookup's own reference goes back after request and response have taken theirs;
        // releasing it earlier could delete the session if it ended meanwhile.
        LSession->Release();
    } else if (VContinueProcessing && FAutoStartSession) {
        // Starts a session when no cookie led to one, unless a handler stopped the processing.
        // CreateSession also sets the new cookie on the response.
        LSession = CreateSession(AContext, AResponseInfo, ARequestInfo);
    } else {
        ARequestInfo->SetSession(nullptr);
        AResponseInfo->SetSession(nullptr);
    }
    return LSession;
}

//--- Starting and stopping -----------------------------------------------------------------------

void TIdCustomHTTPServer::StartServer() {
    // The session part first: a request may come as soon as a binding
    // listens, and must find the list made.
    if (!FSessionList) {
        SetSessionList(new TIdHTTPDefaultSessionList(this));
        // Set after SetSessionList, which clears the flag. It records that this server made the
        // list and has to free it when it stops.
        FImplicitSessionList = true;
    }
    if (FSessionTimeOut != 0) {
        FSessionList->SetSessionTimeout(FSessionTimeOut);
    } else {
        // A time-out of 0 switches sessions off and not to endless ones: no cookie is looked at
        // and no cleaner is started.
        FSessionState = false;
    }
    // The list raises these events, and the server passes them on to its own. Handlers set
    // directly on a list from the application are replaced here.
    FSessionList->OnSessionStart = [this](TIdHTTPSession* S) { TriggerSessionStart(S); };
    FSessionList->OnSessionEnd = [this](TIdHTTPSession* S) { TriggerSessionEnd(S); };
    if (FSessionState) FSessionCleanupThread = TIdHTTPSessionCleanerThread::Create(FSessionList);
    TIdCustomTCPServer::StartServer();
}

void TIdCustomHTTPServer::StopServer() {
    // Connections first: no request may look a session up in a list that
    // is going.
    try {
        // Whether or not this raises, the cleaner and the sessions are dealt with afterwards, so a
        // failed stop leaves no thread running on the list.
        TIdCustomTCPServer::StopServer();
    } catch (...) {
        StopSessionCleaner();
        ReleaseImplicitSessionList();
        throw;
    }
    // The cleaner must be gone before the list, as its last act is to purge the list it points to.
    StopSessionCleaner();
    ReleaseImplicitSessionList();
}

void TIdCustomHTTPServer::StopSessionCleaner() {
    TIdHTTPSessionCleanerThread* LThread = FSessionCleanupThread;
    FSessionCleanupThread = nullptr;
    if (!LThread) return;
    // At the lowest priority the thread might get its turn late on a busy machine, and the wait
    // below would last as long.
    LThread->SetPriority(tpNormal);
    // Terminate wakes the thread from its pause, so this does not have to wait out the second.
    // Before it ends, the thread purges all sessions still in the list.
    LThread->TerminateAndWaitFor();
    LThread->Free();
}

void TIdCustomHTTPServer::ReleaseImplicitSessionList() {
    if (!FSessionList) return;
    if (FImplicitSessionList) {
        // Its destructor ends every session.
        TIdHTTPCustomSessionList* LList = FSessionList;
        // The pointer and the flag are cleared before the list is freed, so StartServer makes a
        // new list next time. A list from the application stays in place with its sessions ended.
        FSessionList = nullptr;
        FImplicitSessionList = false;
        RemoveFreeNotification(LList);
        LList->Free();
    } else {
        FSessionList->Clear();
    }
}

}  // namespace qzv
