// The HTTP client: request loop, wire format, body reading, keep-alive, and
// the decision after each response.
#include "security_http/http/qzvIdHTTP.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/text/qzvIdCharsets.h"
#include "foundation/text/qzvIdGlobalProtocols.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/http/qzvIdHTTPFraming.h"
#include "security_http/tls/qzvIdSSL.h"

namespace qzv {

namespace {

//--- Helpers ---------------------------------------------------------------------------

// Bodies copied out of a temporary stream go in blocks of this size.
constexpr int64_t KCopyBlockSize = 1024 * 1024;
// A request body up to this size leaves in the same write as the head.
constexpr int32_t KSendBufferThreshold = 64 * 1024;
// How long a body that is not expected, or that of a 3xx response, is
// looked for.
constexpr int32_t KUnexpectedDataWait = 100;
// ReadResult hands both waits to WaitForData, which returns at once when bytes are already
// buffered, so the time is spent only on a peer that stays silent.
constexpr int32_t KRedirectBodyWait = 5000;

// Whether a Connection-like value lists the option.
bool HasOption(const String& AValue, const char* AOption) { return HTTPListHasToken(AValue, AOption); }

// The body comes in chunks: "chunked" is the last transfer coding (the
// headers were checked for anything else when they arrived).
bool IsChunked(const TIdHTTPResponse& AResponse) { return HTTPTransferCodings(AResponse.RawHeaders()).Chunked; }

// Methods a client may send again when the connection failed before any
// of the answer came: the idempotent ones (RFC 9110 section 9.2.2).
bool IsRepeatable(const TIdHTTPRequest& ARequest) {
    // Method and override must agree on one listed name. GET overridden by POST matches in no pass
    // and so is not sent twice; neither is PUT overridden by DELETE, although both names are
    // listed.
    for (const char* LMethod : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (SameText(ARequest.Method(), LMethod) && (ARequest.MethodOverride().empty() ||
                                                     SameText(ARequest.MethodOverride(), LMethod)))
            return true;
    return false;
}

// The scheme of a URI reference (RFC 3986 section 3.1); empty for a
// relative one.
String SchemeOf(const String& AReference) {
    const size_t LColon = AReference.find(':');
    // A colon in first place leaves no room for a scheme, so ":8080/x" counts as relative.
    if (LColon == String::npos || LColon == 0) return String();
    // The text before the first colon must be a letter followed by letters, digits, "+", "-" or
    // ".". "/a:b" fails at its slash and counts as relative, while "localhost:8080/x" yields
    // "localhost", which ProcessRedirect then refuses as a scheme.
    for (size_t I = 0; I < LColon; ++I) {
        const char C = AReference[I];
        const bool LAlpha = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z');
        if (!LAlpha && (I == 0 || !((C >= '0' && C <= '9') || C == '+' || C == '-' || C == '.'))) return String();
    }
    return AReference.substr(0, LColon);
}

// What a media type asks of the body reader, found from its main value
// once (every response comes here).
struct TMediaKind {
    // Html and Xml can both be set: application/xhtml+xml is in the Html list and also ends in
    // "+xml". ReadResult then prefers the meta scan and turns to the XML scan only when
    // hoNoParseMetaHTTPEquiv switches the first one off.
    bool Html = false;
    bool Xml = false;
    bool Multipart = false;
};

TMediaKind MediaKindOf(const String& AContentType) {
    TMediaKind K;
    const String LMain = AnsiLowerCase(HeaderMainValue(AContentType));
    // A missing Content-Type leaves all flags false, so the body is read without any scan.
    if (LMain.empty()) return K;
    K.Html = LMain == "text/html" || LMain == "text/html-sandboxed" || LMain == "application/xhtml+xml";
    K.Multipart = LMain.starts_with("multipart/");
    const size_t LSlash = LMain.find('/');
    // The "+xml" suffix must lie wholly behind the slash, hence the four-character minimum:
    // "image/svg+xml" has seven there and passes. Types under "text/" are left out of the XML
    // scan.
    K.Xml = LMain == "application/xml" || LMain == "application/xml-external-parsed-entity" ||
            LMain == "application/xml-dtd" ||
            (!LMain.starts_with("text/") && LSlash != String::npos && LMain.ends_with("+xml") &&
             LMain.size() - LSlash - 1 >= 4);
    return K;
}

// The override counts as much as the method, so a POST carrying the override HEAD is treated as a
// HEAD request when its answer is read.
bool HasMethod(const TIdHTTPRequest& ARequest, const char* AMethod) {
    return SameText(ARequest.Method(), AMethod) || SameText(ARequest.MethodOverride(), AMethod);
}

bool InReplyList(const std::vector<int16_t>& AList, int32_t ACode) {
    return std::find(AList.begin(), AList.end(), ACode) != AList.end();
}

// The port of a URL as a number; 80 when it is none.
uint16_t PortNumberOf(const String& APort) {
    // The range is tested before the cast, because a larger number would wrap into some other
    // valid port. "" and "70000" both give 80.
    int32_t LPort = 0;
    if (!TryStrToInt(APort, LPort) || LPort < 0 || LPort > 65535) return 80;
    return static_cast<uint16_t>(LPort);
}

// The host as it goes into a Host header or an authority: an IPv6 literal
// in brackets.
String AuthorityHost(const TIdURI& AURI) {
    // Callers append ":" and the port, and without brackets the colons of the address would run
    // into it: "::1" with port 8080 has to become "[::1]:8080".
    if (AURI.IPVersion() == Id_IPv6 && AURI.Host().find(':') != String::npos) return "[" + AURI.Host() + "]";
    return AURI.Host();
}

// The IP version that reaches a host given as text: IPv6 for an IPv6
// literal, else IPv4.
TIdIPVersion IPVersionOfHost(const String& AHost) {
    // A host name fails to parse as an address and therefore yields IPv4, the same as a dotted
    // address does.
    TIdIPv6Address LAddress{};
    bool LError = false;
    TryTextToIPv6Address(AHost, LAddress, LError);
    return LError ? Id_IPv4 : Id_IPv6;
}

// Scheme, host and port: what credentials are bound to.
String OriginOf(const TIdURI& AURI) {
    // Case is folded and the port compared as a number, so spelling does not split an origin. A
    // change from http to https on the same host does give a different one, and DoHTTPRequest then
    // treats the request as cross-origin.
    return LowerCase(AURI.Protocol()) + "://" + LowerCase(AURI.Host()) + ":" + IntToStr(PortNumberOf(AURI.Port()));
}

// A line break in either part would end the request line early and turn the rest into header
// lines. The target may hold no blank either, since a blank separates it from the version.
void CheckRequestLine(const String& AMethod, const String& ATarget) {
    // The length is passed because the set contains a NUL, at which a plain C string would stop.
    static const String KLineBreaks("\r\n\0", 3);
    static const String KLineBreaksAndBlanks("\r\n\0 \t", 5);
    if (AMethod.find_first_of(KLineBreaks) != String::npos) throw EIdException(RSHTTPMethodInvalidChar);
    if (ATarget.find_first_of(KLineBreaksAndBlanks) != String::npos) throw EIdException(RSHTTPTargetInvalidChar);
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// less than 0x80.
bool IsAsciiText(const String& AText) {
    return std::all_of(AText.begin(), AText.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; });
}

//--- Form encoding ---------------------------------------------------------------------

bool IsFormSafe(unsigned char C) {
    // "+" is not in the set although it looks harmless: EncodeFormText writes a space as "+", so a
    // real plus has to go out as "%2B" to stay distinct.
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '*' || C == '-' ||
           C == '.' || C == '_';
}

// The length of the UTF-8 sequence starting with AByte (1 for a byte that
// starts none), cut to what is left of the text.
size_t Utf8SequenceLength(unsigned char AByte, size_t ALeft) {
    // The lead byte decides: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4. A stray continuation byte
    // such as 0x80, or 0xF8 and above, gives 1, so the caller moves on by at least one byte.
    size_t L = 1;
    if (AByte >= 0xF0 && AByte < 0xF8) L = 4;
    else if (AByte >= 0xE0) L = AByte < 0xF0 ? 3 : 1;
    else if (AByte >= 0xC0) L = 2;
    // Text cut in the middle of a character yields the bytes that are left instead of a length
    // past the end.
    return std::min(L, ALeft);
}

// Expects one non-empty sequence of at most four bytes, as Utf8SequenceLength measures it. The
// lead byte loses its length bits and each further byte adds six: E2 82 AC gives 2, then 0x82,
// then 0x20AC, which is 8364.
uint32_t Utf8CodePoint(const String& AChar) {
    const unsigned char C0 = static_cast<unsigned char>(AChar[0]);
    // A single byte stands for itself, also when it is a stray byte above 0x7F.
    if (AChar.size() == 1) return C0;
    uint32_t LValue = C0 & (AChar.size() == 2 ? 0x1F : AChar.size() == 3 ? 0x0F : 0x07);
    for (size_t I = 1; I < AChar.size(); ++I) LValue = (LValue << 6) | (static_cast<unsigned char>(AChar[I]) & 0x3F);
    return LValue;
}

void AppendPercentBytes(String& VText, const TIdBytes& ABytes) {
    static const char KHex[] = "0123456789ABCDEF";
    // Each byte becomes "%" and two upper-case digits, the high half first: 0xE4 is written as
    // "%E4".
    for (uint8_t B : ABytes) {
        VText += '%';
        VText += KHex[B >> 4];
        VText += KHex[B & 0x0F];
    }
}

// A space becomes "+", the safe characters stay, every other character
// becomes the percent escapes of its bytes in the encoding. A character the
// encoding cannot represent is sent as the escaped character reference
// "&#<code>;", so that its "&" cannot split the field.
String EncodeFormText(const String& AText, const IIdTextEncodingPtr& AEncoding) {
    // With UTF-8 as the encoding, "a b&é" comes out as "a+b%26%C3%A9".
    String LResult;
    LResult.reserve(AText.size());
    size_t I = 0;
    while (I < AText.size()) {
        const unsigned char C = static_cast<unsigned char>(AText[I]);
        if (C == ' ') {
            LResult += '+';
            ++I;
            continue;
        }
        if (IsFormSafe(C)) {
            LResult += static_cast<char>(C);
            ++I;
            continue;
        }
        // The whole character goes to the encoder at once, because its bytes taken singly would
        // not convert to anything meaningful.
        const size_t LLength = Utf8SequenceLength(C, AText.size() - I);
        const String LChar = AText.substr(I, LLength);
        I += LLength;
        const TIdBytes LBytes = AEncoding->GetBytes(LChar);
        // An encoder reports a character it lacks with no bytes or with a lone "?". A real
        // question mark in the text is excluded from that test and leaves as "%3F". The euro sign
        // in an encoding without it becomes "%26%238364%3B".
        if (LBytes.empty() || (LBytes.size() == 1 && LBytes[0] == '?' && LChar != "?")) {
            LResult += "%26%23" + IntToStr(Utf8CodePoint(LChar)) + "%3B";
        } else {
            AppendPercentBytes(LResult, LBytes);
        }
    }
    return LResult;
}

String FormFieldsText(const TStrings& AFields, bool AEncode, const IIdTextEncodingPtr& AEncoding) {
    // The work is done on a copy, so the caller's field list keeps its plain text.
    TStringList LLines;
    LLines.Assign(AFields);
    if (AEncode) {
        // The list may use a separator other than "="; the fields are split at that one and still
        // joined with "=" for the wire.
        const char LSeparator = AFields.NameValueSeparator();
        for (int32_t I = 0; I < LLines.Count(); ++I) {
            const String LLine = LLines.Strings(I);
            // Only the first separator splits the line, so "a=b=c" is the field "a" with the value
            // "b=c" and is sent as "a=b%3Dc".
            const size_t LAt = LLine.find(LSeparator);
            // A line without a separator is encoded whole, as a name with no "=" behind it.
            if (LAt == String::npos) {
                LLines.SetStrings(I, EncodeFormText(LLine, AEncoding));
            } else {
                LLines.SetStrings(I, EncodeFormText(LLine.substr(0, LAt), AEncoding) + "=" +
                                         EncodeFormText(LLine.substr(LAt + 1), AEncoding));
            }
        }
    }
    // The list's text ends with a line break, which Trim takes off so that no "&" trails the last
    // field.
    const String LText = Trim(LLines.Text());
    // Encoded fields hold no raw CR or LF, so the pairs still present are the ends of lines. Lines
    // "a=1" and "b=2" give "a=1&b=2"; with a single line there is nothing to join.
    return LLines.Count() < 2 ? LText : ReplaceOccurrences(LText, "\r\n", "&");
}

//--- XML charset -------------------------------------------------------------------------

// How the start of an XML document is encoded (XML 1.0 Appendix F).
enum TXmlUnits : uint8_t { xuUCS4, xuUTF16BE, xuUTF16LE, xuUTF8, xuEBCDIC };

// Width is the step in which XmlCharset reads the declaration. Significant matters for UCS-4
// alone: the bytes 00 3C 00 00 carry the "<" in byte 1, so every later character is taken from
// byte 1 of its unit as well.
struct TXmlStart {
    uint32_t Start;      // the first four bytes, big-endian
    TXmlUnits Units;
    int32_t Width;       // bytes per unit
    int32_t Significant; // UCS-4: the byte of a unit that holds the character
};

// "<?xm" or "<" in each encoding, without a byte-order mark.
constexpr TXmlStart KXmlStarts[] = {
    {0x0000003C, xuUCS4, 4, 3},    {0x3C000000, xuUCS4, 4, 0},    {0x00003C00, xuUCS4, 4, 2},
    {0x003C0000, xuUCS4, 4, 1},    {0x003C003F, xuUTF16BE, 2, 0}, {0x3C003F00, xuUTF16LE, 2, 0},
    {0x3C3F786D, xuUTF8, 1, 0},    {0x4C6FA794, xuEBCDIC, 1, 0},
};

// Mask picks the bytes that Length covers. The four-byte marks must be tried before the two-byte
// ones, since FF FE 00 00 would also match the UTF-16LE row. The two rows with an empty name
// recognise a mark whose byte order has no charset name here.
struct TXmlMark {
    uint32_t Value;
    uint32_t Mask;
    int32_t Length;
    const char* Charset;
};

// Byte-order marks, in the order they are tried.
constexpr TXmlMark KXmlMarks[] = {
    {0x0000FEFF, 0xFFFFFFFF, 4, "UCS-4BE"},  {0x0000FFFE, 0xFFFFFFFF, 4, ""},
    {0xFFFE0000, 0xFFFFFFFF, 4, "UCS-4LE"},  {0xFEFF0000, 0xFFFFFFFF, 4, ""},
    {0xFEFF0000, 0xFFFF0000, 2, "UTF-16BE"}, {0xFFFE0000, 0xFFFF0000, 2, "UTF-16LE"},
    {0xEFBBBF00, 0xFFFFFF00, 3, "UTF-8"},
};

// ASCII for the EBCDIC (code page 037) bytes a declaration holds; every
// other byte becomes code 1.
char EbcdicToAscii(uint8_t AByte) {
    static const char KLower[] = "abcdefghijklmnopqrstuvwxyz";
    // The letter codes run in three separate groups, so a position in this table stands in for
    // simple arithmetic.
    static const uint8_t KLetterCodes[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
                                           0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
                                           0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    for (int I = 0; I < 26; ++I) {
        if (AByte == KLetterCodes[I]) return KLower[I];
        // An upper-case letter lies 0x40 above its lower-case form: 0x81 is "a" and 0xC1 is "A".
        if (AByte == KLetterCodes[I] + 0x40) return static_cast<char>(KLower[I] - 'a' + 'A');
    }
    if (AByte >= 0xF0 && AByte <= 0xF9) return static_cast<char>('0' + (AByte - 0xF0));
    switch (AByte) {
        case 0x40: return ' ';
        case 0x05: return '\t';
        case 0x0D: return '\r';
        case 0x25: return '\n';
        case 0x4B: return '.';
        case 0x4C: return '<';
        case 0x6E: return '>';
        case 0x6F: return '?';
        case 0x7E: return '=';
        case 0x60: return '-';
        case 0x6D: return '_';
        case 0x7D: return '\'';
        case 0x7F: return '"';
        // Code 1 equals no character that XmlDeclarationEncoding looks for, so an unknown byte
        // cannot be taken for part of the syntax.
        default: return '\x01';
    }
}

// The end unit (">") of a start pattern.
bool IsXmlEndUnit(const TXmlStart& AStart, const uint8_t* AUnit) {
    // AUnit must hold as many bytes as the pattern's Width.
    switch (AStart.Units) {
        case xuUCS4:
            // All four bytes are compared: 0x3E at the significant place and zero elsewhere, so a
            // character that merely contains 0x3E does not end the declaration.
            for (int32_t I = 0; I < 4; ++I)
                if (AUnit[I] != (I == AStart.Significant ? 0x3E : 0)) return false;
            return true;
        case xuUTF16BE: return AUnit[0] == 0 && AUnit[1] == 0x3E;
        case xuUTF16LE: return AUnit[0] == 0x3E && AUnit[1] == 0;
        case xuUTF8: return AUnit[0] == 0x3E;
        case xuEBCDIC: return AUnit[0] == 0x6E;
    }
    return false;
}

String DecodeXmlDeclaration(const TXmlStart& AStart, const TIdBytes& ABytes) {
    switch (AStart.Units) {
        case xuUCS4: {
            String L;
            // One byte out of every four is kept. That is enough for a declaration, whose keywords
            // and charset names are ASCII.
            for (size_t I = static_cast<size_t>(AStart.Significant); I < ABytes.size(); I += 4)
                L += static_cast<char>(ABytes[I]);
            return L;
        }
        case xuUTF16BE: return IdBytesToText(ABytes, IdTextEncodingUTF16BE());
        case xuUTF16LE: return IdBytesToText(ABytes, IdTextEncodingUTF16LE());
        // In the ASCII-compatible encodings the bytes of the declaration can be searched as they
        // stand.
        case xuUTF8: return String(ABytes.begin(), ABytes.end());
        case xuEBCDIC: {
            String L;
            for (uint8_t B : ABytes) L += EbcdicToAscii(B);
            return L;
        }
    }
    return String();
}

// The value of encoding="..." in a declaration; "" when there is none.
String XmlDeclarationEncoding(const String& ADeclaration) {
    // For a declaration such as <?xml version="1.0" encoding='ISO-8859-1'?> the result is
    // ISO-8859-1. Whatever breaks the pattern on the way gives "", and XmlCharset then keeps its
    // default.
    size_t I = ADeclaration.find("encoding");
    if (I == String::npos) return String();
    // Steps over the eight letters of "encoding".
    I += 8;
    auto LSkipSpaces = [&] {
        while (I < ADeclaration.size() && ADeclaration[I] == ' ') ++I;
    };
    LSkipSpaces();
    if (I >= ADeclaration.size() || ADeclaration[I] != '=') return String();
    ++I;
    LSkipSpaces();
    if (I >= ADeclaration.size() || (ADeclaration[I] != '"' && ADeclaration[I] != '\'')) return String();
    // The closing quote must be of the same kind as the opening one, so the other kind may stand
    // inside the value.
    const char LQuote = ADeclaration[I++];
    const size_t LEnd = ADeclaration.find(LQuote, I);
    if (LEnd == String::npos) return String();
    return Trim(ADeclaration.substr(I, LEnd - I));
}

// The charset of an XML document from its start at the stream's position
// ("UTF-8" unless a mark or a declaration says otherwise). The position is
// back where it was afterwards, moved past a byte-order mark.
String XmlCharset(TStream& AStream) {
    // The start need not be zero: the caller's stream may already hold data in front of the
    // document.
    const int64_t LStart = AStream.Position();
    String LResult = "UTF-8";
    // Zeroed because a three-byte document fills only part of it, yet all four bytes go into the
    // value below.
    uint8_t LHead[4] = {0, 0, 0, 0};
    const int64_t LRead = AStream.Read(LHead, 4);
    int64_t LMarkLength = 0;
    // With fewer than three bytes neither marks nor declarations are looked for and the answer is
    // UTF-8.
    if (LRead >= 3) {
        const uint32_t LValue = (uint32_t(LHead[0]) << 24) | (uint32_t(LHead[1]) << 16) | (uint32_t(LHead[2]) << 8) |
                                uint32_t(LHead[3]);
        bool LMarked = false;
        for (const TXmlMark& M : KXmlMarks) {
            // The length test keeps the padding zero from counting as data. The three bytes FF FE
            // 00 form a value equal to the UCS-4LE mark, but that row needs four bytes, so the
            // UTF-16LE row matches instead.
            if (M.Length <= LRead && (LValue & M.Mask) == M.Value) {
                LResult = M.Charset;
                LMarkLength = M.Length;
                LMarked = true;
                break;
            }
        }
        // A mark settles the charset, so a declaration is read only without one, and only when
        // four real bytes are there to compare.
        if (!LMarked && LRead == 4) {
            for (const TXmlStart& S : KXmlStarts) {
                if (LValue != S.Start) continue;
                // The four bytes just compared belong to the declaration, so reading starts over
                // in front of them.
                AStream.SetPosition(LStart);
                TIdBytes LDeclaration;
                uint8_t LUnit[4];
                // Reads unit by unit up to the first ">", or to the end of the stream when there
                // is none. A last unit shorter than Width is ignored.
                while (AStream.Read(LUnit, S.Width) == S.Width) {
                    LDeclaration.insert(LDeclaration.end(), LUnit, LUnit + S.Width);
                    if (IsXmlEndUnit(S, LUnit)) break;
                }
                const String LEncoding = XmlDeclarationEncoding(DecodeXmlDeclaration(S, LDeclaration));
                if (!LEncoding.empty()) LResult = LEncoding;
                break;
            }
        }
    }
    // Behind a UTF-8 mark the position is three bytes past the start; without a mark it is the
    // start itself.
    AStream.SetPosition(LStart + LMarkLength);
    return LResult;
}

void CopyInBlocks(TStream& ASource, TStream& ADest) {
    // The block is no larger than the source needs and at least one byte long: with an empty block
    // the loop could not tell an empty source from one that has no room to read into.
    TBytes LBlock(static_cast<size_t>(std::min(KCopyBlockSize, std::max<int64_t>(ASource.Size(), 1))));
    for (;;) {
        // Copying begins at the source's current position, so callers set it first.
        const int64_t LRead = ASource.Read(LBlock.data(), static_cast<int64_t>(LBlock.size()));
        if (LRead <= 0) break;
        ADest.WriteBuffer(LBlock.data(), LRead);
    }
}

}  // namespace

//--- TIdHTTPRequest --------------------------------------------------------------------

TIdHTTPRequest::TIdHTTPRequest(TIdCustomHTTP* AHTTP) : TIdRequestHeaderInfo(AHTTP), FHTTP(AHTTP) {}

//--- TIdHTTPResponse -------------------------------------------------------------------

TIdHTTPResponse::TIdHTTPResponse(TIdCustomHTTP* AHTTP)
    : TIdResponseHeaderInfo(AHTTP), FHTTP(AHTTP), FMetaHTTPEquiv(AHTTP) {}

// The headers found in the last page's meta tags go too; ProcessCookies would otherwise store that
// page's cookies again with the next response.
void TIdHTTPResponse::Clear() {
    TIdResponseHeaderInfo::Clear();
    FMetaHTTPEquiv.Clear();
}

// Parsed on first use and then kept. "HTTP/1.1 404 Not Found" loses its first word, and "404" is
// taken up to the next blank.
int32_t TIdHTTPResponse::ResponseCode() const {
    if (FResponseCode == -1) {
        String LRest = FResponseText;
        SplitOffText(LRest, " ");
        LRest = Trim(LRest);
        String LCode = SplitOffText(LRest, " ");
        // A code with a sub-status such as "403.14" is cut to 403.
        LCode = SplitOffText(LCode, ".");
        // Text without a number leaves -1, which is also the sign for "not parsed yet". Divided by
        // 100 it falls in none of the classes ProcessResponse knows, so such a response is handled
        // as an error.
        FResponseCode = StrToIntDef(LCode, -1);
    }
    return FResponseCode;
}

void TIdHTTPResponse::SetResponseText(const String& AValue) {
    FResponseText = AValue;
    // Marks the cached code as stale, so the next ResponseCode call parses the new line.
    FResponseCode = -1;
    // In "HTTP/1.1 ..." the version starts at index 5. The size test comes first because compare
    // throws when that index lies beyond the text. Anything but "1.1" counts as 1.0, the version
    // that does not keep connections by default.
    FResponseVersion = AValue.size() >= 8 && AValue.compare(5, 3, "1.1") == 0 ? pv1_1 : pv1_0;
}

// Asks the socket first and then applies the header rules. MakeConnectionReady calls
// DecideKeepAlive directly with a state it already has and so saves the query.
bool TIdHTTPResponse::KeepAlive() {
    FHTTP->CheckForGracefulDisconnect(false);
    return DecideKeepAlive(FHTTP->Connected());
}

// The order decides: a dead connection cannot be kept, the client's own "close" comes next, and
// only then does the response have a say, with a default that depends on the protocol version.
bool TIdHTTPResponse::DecideKeepAlive(bool AConnected) {
    FKeepAlive = AConnected;
    if (!FKeepAlive) return false;
    const TIdHTTPRequest* LRequest = FHTTP->Request();
    // The Proxy-Connection fields count only when a proxy is in use; on a direct connection they
    // are ignored.
    const bool LProxy = LRequest->UseProxy() == ctProxy || LRequest->UseProxy() == ctSSLProxy;
    // Every Connection field counts (a list may come in several), and so
    // does a value set on the response after it arrived.
    auto LSays = [this](const char* AOption) {
        return HasOption(Connection(), AOption) || HTTPFieldsHaveToken(FRawHeaders, "Connection", AOption);
    };
    if (HasOption(LRequest->Connection(), "close") || (LProxy && HasOption(LRequest->ProxyConnection(), "close"))) {
        FKeepAlive = false;
    } else if (FHTTP->ProtocolVersion() == pv1_0 || FResponseVersion == pv1_0) {
        // An HTTP/1.0 peer closes after the answer unless it says otherwise.
        FKeepAlive = !LSays("close") && LSays("keep-alive") && (!LProxy || HasOption(ProxyConnection(), "keep-alive"));
    } else {
        // In HTTP/1.1 silence means the connection stays open, so one "close" from either field is
        // needed to end it.
        FKeepAlive = !LSays("close") && !(LProxy && HasOption(ProxyConnection(), "close"));
    }
    return FKeepAlive;
}

//--- TIdHTTPProtocol -------------------------------------------------------------------

TIdHTTPProtocol::TIdHTTPProtocol(TIdCustomHTTP* AConnection)
    : FHTTP(AConnection), FRequest(new TIdHTTPRequest(AConnection)), FResponse(new TIdHTTPResponse(AConnection)) {}

TIdHTTPProtocol::~TIdHTTPProtocol() = default;

bool TIdHTTPProtocol::IsHeadRequest() const { return HasMethod(*FRequest, "HEAD"); }

// Serves both the real request and the CONNECT of a tunnel; the latter passes no AURI and so gets
// no cookies.
void TIdHTTPProtocol::BuildAndSendRequest(TIdURI* AURI) {
    TIdHTTPRequest& R = *FRequest;
    // Checked before anything is written, so a refused method or target leaves the connection
    // untouched.
    CheckRequestLine(R.Method(), R.URL());
    // The scheme learns method and target before the headers are built, since an answer that
    // digests them must match the line that is sent.
    if (TIdAuthentication* LAuthentication = R.Authentication()) LAuthentication->SetRequest(R.Method(), R.URL());
    R.BuildRawHeaders();
    TIdHeaderList& LHeaders = R.RawHeaders();
    // This must come before the cookie manager adds its fields further down: cookies stored for
    // the new host belong there, while those the caller set by hand do not.
    if (FHTTP->CrossOrigin()) {
        // Credentials stay with the origin they were given for.
        for (int32_t I = LHeaders.Count() - 1; I >= 0; --I) {
            const String LName = LHeaders.GetName(I);
            if (SameText(LName, "Authorization") || SameText(LName, "Cookie")) LHeaders.Delete(I);
        }
    }
    // The proxy's credentials are due only where the request goes to the
    // proxy itself, never inside a tunnel or to the origin.
    const bool LToProxy = SameText(R.Method(), "CONNECT") ||
                          (R.UseProxy() == ctProxy && !FHTTP->FOptions.Contains(hoNonSSLProxyUseConnectVerb));
    if (LToProxy) {
        // A scheme that digests the request (Digest) needs it for the proxy
        // too, or its answer cannot match.
        if (TIdAuthentication* LProxyAuthentication = FHTTP->FProxyParameters.Authentication())
            LProxyAuthentication->SetRequest(R.Method(), R.URL());
        FHTTP->FProxyParameters.SetHeaders(LHeaders);
    }
    if (AURI && FHTTP->FAllowCookies && FHTTP->FCookieManager)
        FHTTP->FCookieManager->GenerateClientCookies(*AURI, SameText(AURI->Protocol(), "HTTPS"), LHeaders);

    String LHead;
    LHead.reserve(256);
    LHead += R.Method();
    LHead += ' ';
    LHead += R.URL();
    LHead += FHTTP->FProtocolVersion == pv1_0 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
    for (int32_t I = 0; I < LHeaders.Count(); ++I) {
        const String& LLine = LHeaders.Strings(I);
        // An empty line would end the head early and make the remaining fields part of the body.
        if (LLine.empty()) continue;
        LHead += LLine;
        LHead += "\r\n";
    }
    LHead += "\r\n";
    TIdIOHandler* LIO = FHTTP->IOHandler();
    // Pure ASCII needs no conversion and leaves as bytes in one write; other text is left to the
    // handler to encode.
    if (IsAsciiText(LHead)) {
        LIO->Write(TIdBytes(LHead.begin(), LHead.end()));
    } else {
        LIO->Write(LHead);
    }
}

// Expects the status line to be read and set already. It reads up to the blank line, then settles
// how the body is framed, and closes the connection on each failure, because the position in the
// stream is no longer known.
void TIdHTTPProtocol::RetrieveHeaders(int32_t AMaxHeaderCount) {
    // With interim responses this runs several times in one exchange; each head starts from
    // nothing.
    FResponse->Clear();
    TIdHeaderList& LHeaders = FResponse->RawHeaders();
    try {
        for (;;) {
            String LLine = FHTTP->ReadHeaderLine();
            if (LLine.empty()) break;
            // Zero or a negative limit means no limit. With a limit of 3 the fourth line raises,
            // as the test runs before the line is added.
            if (AMaxHeaderCount > 0 && LHeaders.Count() >= AMaxHeaderCount) {
                FHTTP->DisconnectQuietly();
                throw EIdException(RSHTTPTooManyHeaderLines);
            }
            // RFC 9110 section 5.5: a CR or NUL in a field is an error, not
            // text for the caller.
            if (LLine.find_first_of(String("\r\0", 2)) != String::npos) {
                FHTTP->DisconnectQuietly();
                throw EIdException(RSHTTPHeaderInvalidCharInReply);
            }
            LHeaders.Add(LLine);
        }
    } catch (const EIdConnClosedGracefully&) {
        // A close in the middle of the head ends it; the lines that did arrive are still parsed
        // and checked below.
        FHTTP->DisconnectQuietly();
    } catch (...) {
        FHTTP->DisconnectQuietly();
        throw;
    }
    FResponse->ParseRawHeaders();
    // Where the body ends must be beyond doubt, or the rest of it would be
    // read as the next response (RFC 9112 section 6.3).
    int64_t LLength = -1;
    // Judged on the raw lines, where repeated and conflicting fields are still visible, and done
    // after ParseRawHeaders so that the checked value is the one that stands.
    const TIdHTTPContentLength LLengthState = HTTPContentLength(LHeaders, LLength);
    if (LLengthState == clInvalid) {
        FHTTP->DisconnectQuietly();
        throw EIdException(RSHTTPInvalidContentLength);
    }
    // Equal repeats ("5, 5") are one length.
    if (LLengthState == clValid) FResponse->SetContentLength(LLength);
    // Only chunked is undone here: a body in another coding would reach
    // the caller as it travelled.
    const TIdHTTPTransferCodings LCodings = HTTPTransferCodings(LHeaders);
    // A lone "identity" passes, as it changes nothing. Otherwise chunked has to be present, once
    // and last, with no coding this client does not know.
    if (LCodings.Fields > 0 && !LCodings.IdentityOnly() &&
        (LCodings.Malformed || !LCodings.Chunked || LCodings.ChunkedBefore || LCodings.Unknown)) {
        FHTTP->DisconnectQuietly();
        throw EIdException(RSHTTPUnsupportedTransferEncoding);
    }
}

// Lends ReadResult another target for one read: a private stream, or nullptr to consume the body
// and drop it. The caller's stream is put back even when the read throws.
void TIdHTTPProtocol::ReadBodyInto(TStream* AStream) {
    TStream* LCallers = FResponse->ContentStream();
    FResponse->SetContentStream(AStream);
    TScopeExit LRestore([&] { FResponse->SetContentStream(LCallers); });
    FHTTP->ReadResult(FRequest.get(), FResponse.get());
}

// Reads the body of a failed response and then either raises or returns quietly. The body is read
// in both cases, so that the connection can serve another request.
void TIdHTTPProtocol::ProtocolError(const std::vector<int16_t>& AIgnoreReplies) {
    const int32_t LCode = FResponse->ResponseCode();
    // The exception is suppressed by the option or by the caller listing this code. With {404} a
    // 404 returns normally, while a 500 still raises.
    const bool LRaise = !FHTTP->FOptions.Contains(hoNoProtocolErrorException) && !InReplyList(AIgnoreReplies, LCode);
    TMemoryStream LBody;
    TStream* LTarget = &LBody;
    // When nothing is raised, the body reaches the caller's stream only if
    // hoWantProtocolErrorContent asks for it; otherwise it is read and dropped.
    if (!LRaise) LTarget = FHTTP->FOptions.Contains(hoWantProtocolErrorContent) ? FResponse->ContentStream() : nullptr;
    try {
        ReadBodyInto(LTarget);
    } catch (const EIdConnClosedGracefully&) {
        // An error body may end with the connection.
        FHTTP->DisconnectQuietly();
    } catch (...) {
        FHTTP->DisconnectQuietly();
        throw;
    }
    if (!LRaise) return;
    // The read left the position at the end, and the text for the exception is decoded from the
    // start.
    LBody.SetPosition(0);
    throw EIdHTTPProtocolException::CreateError(LCode, ReadStreamAsCharset(&LBody, FResponse->CharSet()),
                                                FResponse->ResponseText());
}

// Expects the headers of the final response to be in place. The result tells the request loop
// whether the call is over or another request has to go out.
TIdHTTPWhatsNext TIdHTTPProtocol::ProcessResponse(const std::vector<int16_t>& AIgnoreReplies) {
    if (FHTTP->OnHeadersAvailable) {
        bool LContinue = true;
        FHTTP->OnHeadersAvailable(FHTTP, &FResponse->RawHeaders(), LContinue);
        if (!LContinue) {
            // The loop asks KeepAlive again at its end, which works the answer out anew. It is the
            // "close" in Connection that makes this refusal last, so both are set.
            FResponse->SetKeepAlive(false);
            FResponse->SetConnection("close");
            return wnJustExit;
        }
    }
    const int32_t LCode = FResponse->ResponseCode();
    // A 304 is no redirect: it has no new location and falls through to the branch for codes
    // outside 2xx.
    if (LCode / 100 == 3 && LCode != 304) return ProcessRedirect(LCode, AIgnoreReplies);
    // After 101 the connection speaks another protocol, so what follows is left unread.
    if (LCode == 101) return wnJustExit;
    if (LCode == 401 || LCode == 407) return ProcessAuthentication(LCode, AIgnoreReplies);
    if (LCode / 100 != 2) {
        ProtocolError(AIgnoreReplies);
        return wnJustExit;
    }
    // The caller's stream stays untouched here. The read is still made, because ReadResult can
    // pick up a body that should not be there when hoWaitForUnexpectedData is set.
    if (IsHeadRequest() || LCode == 204) {
        ReadBodyInto(nullptr);
    } else {
        FHTTP->ReadResult(FRequest.get(), FResponse.get());
    }
    return wnJustExit;
}

TIdHTTPWhatsNext TIdHTTPProtocol::ProcessRedirect(int32_t ACode, const std::vector<int16_t>& AIgnoreReplies) {
    // A copy, because the application may rewrite it in QueryRedirect.
    String LLocation = FResponse->Location();
    if (LLocation.empty()) {
        ProtocolError(AIgnoreReplies);
        return wnJustExit;
    }
    // Counted before the handler is asked, so the handler sees 1 for the first redirect of a call.
    ++FHTTP->FRedirectCount;
    String LMethod = FRequest->Method();
    // A redirect that is declined counts as an error response, with the same options and ignore
    // list.
    if (!FHTTP->QueryRedirect(LLocation, LMethod, FHTTP->FRedirectCount)) {
        ProtocolError(AIgnoreReplies);
        return wnJustExit;
    }
    TIdHTTPWhatsNext LResult = wnJustExit;
    // The limit itself is not reached: with FRedirectMax at 3 the first two redirects are
    // followed, and the third ends the call with its location left in the response.
    if (FHTTP->FHandleRedirects && FHTTP->FRedirectCount < FHTTP->FRedirectMax) {
        // Only the web's own schemes are followed: another (file:, ftp:)
        // would be sent as a path to the same server, in the clear.
        const String LScheme = SchemeOf(LLocation);
        if (!LScheme.empty() && !SameText(LScheme, "http") && !SameText(LScheme, "https"))
            throw EIdException(Format(RSHTTPRedirectSchemeUnsupported, {LScheme}));
        FRequest->SetURL(LLocation);
        // A 303 asks for the result to be fetched, so the method becomes GET and the body is
        // dropped. Other codes keep the method, or the one the handler put in its place, along
        // with the body; 302 joins 303 only by option.
        if (ACode == 303 || (ACode == 302 && FHTTP->FOptions.Contains(hoTreat302Like303))) {
            FRequest->SetMethod("GET");
            FRequest->SetSource(nullptr);
        } else {
            FRequest->SetMethod(LMethod);
        }
        // An override left over from the first request would change the meaning of the new method.
        FRequest->SetMethodOverride(String());
        LResult = wnGoToURL;
    } else {
        FResponse->SetLocation(LLocation);
    }
    // The redirect's own body is consumed, because the next request may go out on this same
    // connection.
    if (FHTTP->Connected()) ReadBodyInto(nullptr);
    return LResult;
}

TIdHTTPWhatsNext TIdHTTPProtocol::ProcessAuthentication(int32_t ACode, const std::vector<int16_t>& AIgnoreReplies) {
    const bool LServer = ACode == 401;
    bool LPrepared;
    if (LServer) {
        // Another origin does not get the caller's credentials.
        LPrepared = !FHTTP->CrossOrigin() && FHTTP->FAuthRetries < FHTTP->FMaxAuthRetries &&
                    FHTTP->PrepareAuthorization(FRequest.get(), FResponse.get());
    } else {
        LPrepared = FHTTP->FAuthProxyRetries < FHTTP->FMaxAuthRetries &&
                    FHTTP->PrepareProxyAuthorization(FRequest.get(), FResponse.get());
    }
    if (!LPrepared) {
        TIdAuthentication* LAuthentication =
            LServer ? (FHTTP->CrossOrigin() ? nullptr : FRequest->Authentication())
                    : FHTTP->FProxyParameters.Authentication();
        // A scheme that gave up starts its handshake anew on the next call. For a foreign origin
        // the request's scheme took no part and is left as it is.
        if (LAuthentication) LAuthentication->Reset();
    } else if (FHTTP->FOptions.Contains(hoInProcessAuth)) {
        // The body of the refusal must be off the connection before the repeated request is
        // answered on it.
        ReadBodyInto(nullptr);
        return wnAuthRequest;
    }
    // Prepared but not repeated here: the call still fails with the status,
    // and the prepared scheme answers on the next call.
    ProtocolError(AIgnoreReplies);
    return wnJustExit;
}

//--- TIdCustomHTTP: life cycle and properties ------------------------------------------------

TIdCustomHTTP::TIdCustomHTTP(TComponent* AOwner) : TIdTCPClientCustom(AOwner) { FProxyParameters.Clear(); }

TIdCustomHTTP::~TIdCustomHTTP() = default;

// Releases the cookie manager while the client is still whole; one the client made for itself is
// freed here.
void TIdCustomHTTP::BeforeDestruction() {
    SetCookieManager(nullptr);
    TIdTCPClientCustom::BeforeDestruction();
}

// Made on first use, so FHTTPProto can still be null in code that runs earlier, such as
// DoOnDisconnectedEvent.
TIdHTTPProtocol& TIdCustomHTTP::Protocol() {
    if (!FHTTPProto) FHTTPProto.reset(MakeProtocolObject());
    return *FHTTPProto;
}

// The caller takes ownership. Protocol keeps one object for the client's life, and OpenTunnel
// makes a short-lived one for each tunnel.
TIdHTTPProtocol* TIdCustomHTTP::MakeProtocolObject() { return new TIdHTTPProtocol(this); }

void TIdCustomHTTP::SetCookieManager(TIdCookieManager* AValue) {
    if (AValue == FCookieManager) return;
    TIdCookieManager* LOld = FCookieManager;
    const bool LImplicit = FImplicitCookieManager;
    // The new manager is in place before the old one goes, so a removal notice caused by freeing
    // the old one does not match the field and wipe it.
    FCookieManager = AValue;
    FImplicitCookieManager = false;
    if (LOld) {
        // A manager the client made for itself is freed. One supplied from outside belongs to
        // somebody else, and only the notification is taken back.
        if (LImplicit) {
            LOld->Free();
        } else {
            RemoveFreeNotification(LOld);
        }
    }
    if (AValue) FreeNotification(AValue);
}

// The client does not own the manager; it asks to be told when the object is freed, and
// Notification then clears the pointer.
void TIdCustomHTTP::SetAuthenticationManager(TIdAuthenticationManager* AValue) {
    if (AValue == FAuthenticationManager) return;
    if (FAuthenticationManager) RemoveFreeNotification(FAuthenticationManager);
    FAuthenticationManager = AValue;
    if (AValue) FreeNotification(AValue);
}

// Not owned, as with the authentication manager. ReadResult and ConnectToHost both cope with a
// missing compressor.
void TIdCustomHTTP::SetCompressor(TIdZLibCompressorBase* AValue) {
    if (AValue == FCompressor) return;
    if (FCompressor) RemoveFreeNotification(FCompressor);
    FCompressor = AValue;
    if (AValue) FreeNotification(AValue);
}

void TIdCustomHTTP::Notification(TComponent* AComponent, TOperation AOperation) {
    // A linked component is going away, and its pointer must be dropped before the next request
    // would use it.
    if (AOperation == opRemove) {
        if (AComponent == FCookieManager) {
            FCookieManager = nullptr;
            // Without this reset, a manager supplied later could be taken for the client's own.
            FImplicitCookieManager = false;
        }
        if (AComponent == FAuthenticationManager) FAuthenticationManager = nullptr;
        if (AComponent == FCompressor) FCompressor = nullptr;
    }
    TIdTCPClientCustom::Notification(AComponent, AOperation);
}

// For places where an error is already under way or about to be raised: a failure to close must
// not take its place.
void TIdCustomHTTP::DisconnectQuietly() {
    try {
        Disconnect();
    } catch (...) {
    }
}

void TIdCustomHTTP::DoOnDisconnectedEvent() {
    TIdTCPClientCustom::DoOnDisconnectedEvent();
    if (!FHTTPProto) return;
    TIdHTTPRequest* LRequest = FHTTPProto->Request();
    // A scheme that has run all its steps is finished with this connection. FAuthUnsent holds it
    // back when its answer is prepared but not yet sent: a server that closes after its 401 would
    // otherwise cost the client the answer just before the reconnect.
    if (TIdAuthentication* A = LRequest->Authentication(); A && !FAuthUnsent && A->CurrentStep() == A->Steps()) {
        // The manager gets the credentials only when the URL names the server they belong to.
        if (FAuthenticationManager && !FURI.Protocol().empty() && !FURI.Host().empty())
            FAuthenticationManager->AddAuthentication(*A, FURI);
        // The request lets go of the scheme before it is freed, so it does not point at a dead
        // object.
        LRequest->SetAuthentication(nullptr);
        A->Free();
    }
    // The proxy's scheme stays in the proxy settings and is only set back to its first step, ready
    // for the next connection.
    if (TIdAuthentication* A = FProxyParameters.Authentication(); A && A->CurrentStep() == A->Steps()) A->Reset();
}

//--- TIdCustomHTTP: the request loop ---------------------------------------------------------

void TIdCustomHTTP::DoHTTPRequest(const String& AMethod, const String& AURL, TStream* ASource,
                                  TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
    TIdHTTPProtocol& P = Protocol();
    TIdHTTPRequest* R = P.Request();
    TIdHTTPResponse* LResponse = P.Response();
    // Redirects and authentication attempts are counted per call, so one call cannot use up the
    // limits of the next.
    FRedirectCount = 0;
    FAuthRetries = 0;
    FAuthProxyRetries = 0;
    // The stream may hold data from before the call; a redirect's body is later cut off back to
    // this point.
    const int64_t LResponseStart = AResponseContent ? AResponseContent->Position() : 0;
    R->SetURL(AURL);
    R->SetMethod(AMethod);
    R->SetSource(ASource);
    LResponse->SetContentStream(AResponseContent);
    FCallOrigin.clear();
    FCrossOrigin = false;
    // The origin holds for one call only. The scope exit clears it on every way out, including
    // exceptions.
    TScopeExit LEndCall([this] {
        FCallOrigin.clear();
        FCrossOrigin = false;
    });

    // What stays open afterwards: what the response keeps alive, unless an
    // option left its body for the caller to read; a failure in the middle
    // of a response closes the connection, whose rest would otherwise be
    // read as the next response.
    auto LMustClose = [&](bool AFailedMidway) {
        if (AFailedMidway) return true;
        // KeepAlive also works out the decision anew, so a Connection value that ProcessResponse
        // set is respected here.
        if (LResponse->KeepAlive()) return false;
        return !((MediaKindOf(LResponse->ContentType()).Multipart && FOptions.Contains(hoNoReadMultipartMIME)) ||
                 (IsChunked(*LResponse) && FOptions.Contains(hoNoReadChunked)));
    };

    try {
        // Each pass is one complete exchange: prepare, connect, send, read the head, decide.
        // Redirects and authentication come round again; anything else leaves the loop or throws.
        for (;;) {
            PrepareRequest(R);
            const String LOrigin = OriginOf(FURI);
            // The first pass fixes the origin the credentials belong to. A redirect away from it
            // sets FCrossOrigin, and one that leads back clears it again.
            if (FCallOrigin.empty()) FCallOrigin = LOrigin;
            FCrossOrigin = LOrigin != FCallOrigin;
            // On a kept connection MakeConnectionReady returns early, so the handler learns the
            // address of this request here.
            if (TIdSSLIOHandlerSocketBase* LTls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler()))
                LTls->SetURIToCheck(FURI.GetFullURI({}));
            // A kept connection the server closed meanwhile fails before any
            // of the answer comes; a request that may be repeated goes once
            // more, on a new connection.
            for (bool LRepeated = false;; LRepeated = true) {
                try {
                    ConnectToHost(R, LResponse);
                    LResponse->SetResponseText(ReadStatusLine());
                    break;
                } catch (const EIdException& E) {
                    // These four kinds of exception mean the connection itself failed. A timeout
                    // or a malformed status line is not among them and is passed on.
                    const bool LConnectionEnded = dynamic_cast<const EIdConnClosedGracefully*>(&E) ||
                                                  dynamic_cast<const EIdSocketError*>(&E) ||
                                                  dynamic_cast<const EIdClosedSocket*>(&E) ||
                                                  dynamic_cast<const EIdNotConnected*>(&E);
                    const bool LNothingCame = !IOHandler() || IOHandler()->InputBufferIsEmpty();
                    // All conditions must hold for a second try: it is the first failure, the
                    // connection was a kept one, no byte of an answer is buffered, and the request
                    // is repeatable. A POST is therefore not sent twice.
                    if (LRepeated || !FReusedConnection || !LConnectionEnded || !LNothingCame || !IsRepeatable(*R))
                        throw;
                    // ConnectToHost finds the connection closed on the second round and opens a
                    // new one.
                    DisconnectQuietly();
                }
            }
            // Interim answers count against the header lines, as one head.
            int32_t LInterimLines = 0;
            for (;;) {
                // Every 1xx head is read and replaced by the next one until the final response is
                // there; 101 counts as final.
                P.RetrieveHeaders(FMaxHeaderLines);
                ProcessCookies(LResponse);
                const int32_t LCode = LResponse->ResponseCode();
                if (LCode / 100 != 1 || LCode == 101) break;
                // The status line adds one, so interim responses without any header also use up
                // the limit and cannot go on without end.
                LInterimLines += 1 + LResponse->RawHeaders().Count();
                if (FMaxHeaderLines > 0 && LInterimLines > FMaxHeaderLines) {
                    DisconnectQuietly();
                    throw EIdException(RSHTTPTooManyInterimResponses);
                }
                // Sets the status line of the next head, which RetrieveHeaders expects before it
                // runs.
                LResponse->SetResponseText(ReadStatusLine());
            }

            const TIdHTTPWhatsNext LNext = P.ProcessResponse(AIgnoreReplies);
            if (LNext == wnJustExit) break;
            if (LNext == wnDontKnow) throw EIdException(RSHTTPNotAcceptable);
            if (LNext == wnAuthRequest) {
                // PrepareRequest reduced the URL to a path, or ConnectToHost made it absolute for
                // a proxy, so the repeat starts again from the URL of the call.
                R->SetURL(AURL);
                continue;
            }
            if (LNext == wnReadAndGo) ReadResult(R, LResponse);
            // The caller is to see the final body alone, so anything the redirect wrote is cut off
            // and the next body starts at the old position.
            if (AResponseContent) {
                AResponseContent->SetPosition(LResponseStart);
                if (AResponseContent->Size() > LResponseStart) AResponseContent->SetSize(LResponseStart);
            }
            // The new location may ask for credentials of its own and gets the full number of
            // attempts.
            FAuthRetries = 0;
            FAuthProxyRetries = 0;
        }
    } catch (const EIdHTTPProtocolException&) {
        // The status is what the caller hears of, also when the check of
        // the connection fails.
        try {
            // The error's body has been read in full, so the connection is kept if the headers
            // allow it.
            if (LMustClose(false)) DisconnectQuietly();
        } catch (...) {
            DisconnectQuietly();
        }
        throw;
    } catch (...) {
        // Other failures can strike in the middle of a response, and what is left of it must not
        // reach the next call.
        DisconnectQuietly();
        throw;
    }
    if (LMustClose(false)) Disconnect();
}

// Merges the request's URL into FURI, which still holds the previous address. That is how a
// relative redirect finds its host, and why a relative URL keeps scheme, port and path of the
// request before it.
void TIdCustomHTTP::PrepareRequest(TIdHTTPRequest* ARequest) {
    TIdURI LURI(ARequest->URL());
    // Credentials written in the URL replace those of the request and remain there for later
    // requests.
    if (!LURI.Username().empty()) {
        ARequest->SetUsername(LURI.Username());
        ARequest->SetPassword(LURI.Password());
    }
    FURI.SetUsername(ARequest->Username());
    FURI.SetPassword(ARequest->Password());
    // A reference of a query alone keeps the path it is resolved against
    // (RFC 3986 section 5.2.2).
    const bool LQueryOnly = LURI.Protocol().empty() && LURI.Host().empty() && LURI.Path().empty() &&
                            LURI.Document().empty() && !LURI.Params().empty();
    // With "/list/items" as the current address, "?page=2" leads to "/list/items?page=2"; the join
    // below would have dropped the document.
    if (!LQueryOnly) {
        FURI.SetPath(JoinURLPath(FURI.Path(), LURI.Path(), "/"));
        FURI.SetDocument(LURI.Document());
    }
    // Set in every case, so the parameters of the last request do not cling to a URL that has
    // none.
    FURI.SetParams(LURI.Params());
    if (!LURI.Host().empty()) FURI.SetHost(LURI.Host());
    if (!LURI.Protocol().empty()) {
        FURI.SetProtocol(LURI.Protocol());
    } else if (!SameText(FURI.Protocol(), "https")) {
        FURI.SetProtocol("http");
    }
    if (!LURI.Port().empty()) {
        FURI.SetPort(LURI.Port());
    } else if (SameText(LURI.Protocol(), "http")) {
        FURI.SetPort("80");
    } else if (SameText(LURI.Protocol(), "https")) {
        FURI.SetPort("443");
    } else if (FURI.Port().empty()) {
        // No port anywhere means that a URL without a scheme came first, with no earlier address
        // to complete it.
        throw EIdUnknownProtocol();
    }

    const bool LOptions = HasMethod(*ARequest, "OPTIONS");
    // "OPTIONS *" asks about the server as a whole, so the star is sent without a path.
    ARequest->SetURL(LOptions && FURI.Document() == "*" ? String("*") : FURI.GetPathAndParams());
    // A relative URL stays on the host, and so on its IP version.
    if (!LURI.Host().empty()) FURI.SetIPVersion(LURI.IPVersion());
    ARequest->SetIPVersion(FURI.IPVersion());

    if (FProtocolVersion != pv1_1) {
        // These methods are refused under HTTP/1.0, whether they come as the method or as its
        // override.
        for (const char* LMethod : {"TRACE", "PUT", "OPTIONS", "DELETE", "PATCH"})
            if (HasMethod(*ARequest, LMethod)) throw EIdException(RSHTTPMethodRequiresVersion);
    }

    // A length of -1 stands for none. POST and PUT without a source still announce 0, so the
    // server does not wait for a body.
    if (TStream* LSource = ARequest->Source()) {
        ARequest->SetContentLength(LSource->Size());
    } else if (SameText(ARequest->Method(), "POST") || SameText(ARequest->Method(), "PUT")) {
        ARequest->SetContentLength(0);
    } else {
        ARequest->SetContentLength(-1);
    }

    const String LHost = AuthorityHost(FURI);
    // The usual port is left out, so the header reads "example.com" for port 80 under http but
    // "example.com:8080" otherwise.
    const bool LDefaultPort = (SameText(FURI.Protocol(), "http") && FURI.Port() == "80") ||
                              (SameText(FURI.Protocol(), "https") && FURI.Port() == "443");
    ARequest->SetHost(LDefaultPort ? LHost : LHost + ":" + FURI.Port());
}

// Decides whether the open connection fits this request, drops it if not, completes the headers
// that depend on the route, and sends. PrepareRequest must have run, since the destination is
// taken from FURI.
void TIdCustomHTTP::ConnectToHost(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
    FReusedConnection = false;
    // Bytes left over from an earlier response must not be read as the answer to this one.
    if (IOHandler()) IOHandler()->InputBuffer()->Clear();
    const String LDestination = AuthorityHost(FURI) + ":" + FURI.Port();
    const bool LHttps = SameText(FURI.Protocol(), "HTTPS");
    bool LConnected = Connected();
    // Several tests below may call for the drop. The flag makes the later calls harmless and tells
    // the tunnel decision that a new connection is due.
    auto LDrop = [&] {
        if (LConnected) Disconnect();
        LConnected = false;
    };
    TIdHTTPConnectionType LType;
    if (FProxyParameters.ProxyServer().empty()) {
        // The same host name can stand for another address family, so the socket's own version has
        // to match as well.
        if (Socket() && Socket()->Binding() && Socket()->Binding()->IPVersion() != FURI.IPVersion()) LDrop();
        const uint16_t LPort = PortNumberOf(FURI.Port());
        if (!SameText(Host(), FURI.Host()) || Port() != LPort) LDrop();
        SetHost(FURI.Host());
        SetPort(LPort);
        LType = LHttps ? ctSSL : ctNormal;
    } else {
        // With a proxy the socket's peer is the proxy, so a change of the URL's host does not
        // matter here; for tunnels it is tested further down.
        const uint16_t LPort = static_cast<uint16_t>(FProxyParameters.ProxyPort());
        if (!SameText(Host(), FProxyParameters.ProxyServer()) || Port() != LPort) LDrop();
        SetHost(FProxyParameters.ProxyServer());
        SetPort(LPort);
        LType = LHttps ? ctSSLProxy : ctProxy;
    }
    // A connection is tied to its kind, and a tunnel to its destination as well: one opened to
    // a.example:443 cannot carry a request for b.example:443.
    if (LType != ARequest->FUseProxy || (LType == ctSSLProxy && !SameText(LDestination, ARequest->Destination())))
        LDrop();
    ARequest->FUseProxy = LType;
    ARequest->SetDestination(LDestination);

    // HTTP/1.0 closes after each answer unless asked not to. A Connection value set by the caller
    // is respected.
    if ((LType == ctNormal || LType == ctSSL) && FProtocolVersion == pv1_0) {
        if (ARequest->Connection().empty()) ARequest->SetConnection("keep-alive");
    } else if (LType == ctProxy) {
        // A proxy addressed directly needs the absolute URL to know where to forward the request.
        // Inside a TLS tunnel the path is enough.
        ARequest->SetURL(FURI.GetFullURI({}));
        if (FProtocolVersion == pv1_0 && ARequest->Connection().empty()) ARequest->SetProxyConnection("keep-alive");
    }

    // Compression is offered only when a compressor can undo it, as ReadResult passes an encoded
    // body on unchanged without one. An empty header becomes "deflate, gzip", and the next step
    // makes it "deflate, gzip, identity".
    if (FCompressor && FCompressor->IsReady()) {
        String LAccept = ARequest->AcceptEncoding();
        for (const char* LCoding : {"deflate", "gzip"}) {
            if (LAccept.find(LCoding) != String::npos) continue;
            if (!LAccept.empty()) LAccept += ", ";
            LAccept += LCoding;
        }
        ARequest->SetAcceptEncoding(LAccept);
    }
    if (!ARequest->AcceptEncoding().empty() && ARequest->AcceptEncoding().find("identity") == String::npos)
        ARequest->SetAcceptEncoding(ARequest->AcceptEncoding() + ", identity");

    // A live connection that survived the tests above already has its tunnel, so a new one is
    // opened only after a drop or a close.
    const bool LTunnel = !LConnected && (LType == ctSSLProxy ||
                                         (LType == ctProxy && FOptions.Contains(hoNonSSLProxyUseConnectVerb)));
    if (LTunnel) {
        OpenTunnel(ARequest);
    } else {
        MakeConnectionReady(ARequest, AResponse, LConnected);
    }
    // In the tunnel case this is the second request on the connection, sent after the CONNECT has
    // succeeded.
    SendRequest(Protocol(), &FURI);
    // Cleared only after the request went out. If sending throws, the prepared answer is still
    // waiting and survives the disconnect.
    FAuthUnsent = false;
}

void TIdCustomHTTP::SendRequest(TIdHTTPProtocol& AProtocol, TIdURI* AURI) {
    TIdIOHandler* LIO = IOHandler();
    // The source is read from the protocol object, so a tunnel's CONNECT does not pick up the body
    // of the real request.
    TStream* const LSource = AProtocol.Request()->Source();
    // The head alone is one write already; with a body, the write buffer
    // puts a small one in the same piece.
    if (!LSource) {
        AProtocol.BuildAndSendRequest(AURI);
        return;
    }
    // A buffer that somebody else opened is neither flushed nor cancelled here; it remains theirs
    // to close.
    const bool LOpened = !LIO->WriteBufferingActive();
    if (LOpened) LIO->WriteBufferOpen(KSendBufferThreshold);
    try {
        AProtocol.BuildAndSendRequest(AURI);
        LIO->Write(LSource, 0, false);
        if (LOpened) LIO->WriteBufferClose();
    } catch (...) {
        // Drops what was buffered, so half a request does not leave with a later write.
        if (LOpened) LIO->WriteBufferCancel();
        throw;
    }
}

void TIdCustomHTTP::MakeConnectionReady(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse, bool AConnected) {
    // Here AResponse still describes the previous exchange, or is empty before the first. Its
    // headers tell whether the peer meant to keep the connection.
    if (!AResponse->DecideKeepAlive(AConnected)) {
        Disconnect();
        AConnected = false;
    }
    if (TIdIOHandler* LIO = IOHandler()) {
        LIO->InputBuffer()->Clear();
        // Brings the handler's view of a close by the peer up to date, which the test below relies
        // on.
        CheckForGracefulDisconnect(false);
        // Checked a moment ago: asking the socket again would only cost.
        if (AConnected && LIO->Opened() && !LIO->ClosedGracefully()) {
            // This flag is what allows DoHTTPRequest to repeat a request: only a kept connection
            // can have gone stale unnoticed.
            FReusedConnection = true;
            return;
        }
    }
    const TIdHTTPConnectionType LType = ARequest->UseProxy();
    // Through a proxy the socket reaches the proxy, not the URL's host.
    const bool LViaProxy = LType == ctProxy || LType == ctSSLProxy;
    SetIPVersion(LViaProxy ? IPVersionOfHost(FProxyParameters.ProxyServer()) : FURI.IPVersion());
    TIdSSLIOHandlerSocketBase* LTls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler());
    if (LType == ctSSL || LType == ctSSLProxy) {
        // The plain handler the client made for itself gives way to a TLS
        // one (an http URL redirected to https); the caller's own must be a
        // TLS handler.
        if (!IOHandler() || (!LTls && ManagedIOHandler())) {
            // Yields the registered TLS handler, or nothing when none is registered, in which case
            // an https URL cannot be served.
            TIdIOHandler* LNew = TIdIOHandler::TryMakeIOHandler(TIdIOHandlerClass::Of<TIdSSLIOHandlerSocketBase>());
            if (!LNew) throw EIdIOHandlerPropInvalid();
            SetIOHandler(LNew);
            // Marks the new handler as the client's own, so that it may be replaced like the plain
            // one before it.
            SetManagedIOHandler(true);
            LNew->OnStatus = OnStatus;
            LTls = static_cast<TIdSSLIOHandlerSocketBase*>(LNew);
        }
        // Reached when the caller supplied a handler without TLS; sending an https request over it
        // would put the data in clear.
        if (!LTls) throw EIdIOHandlerPropInvalid();
        LTls->SetURIToCheck(FURI.GetFullURI({}));
        // Through a proxy TLS starts once the tunnel is open.
        LTls->SetPassThrough(LType == ctSSLProxy);
    } else if (LTls) {
        // A TLS handler may also serve an http URL; it then passes the bytes through unencrypted.
        LTls->SetPassThrough(true);
        LTls->SetURIToCheck(FURI.GetFullURI({}));
    }
    try {
        Connect();
    } catch (const EIdSSLProtocolReplyError&) {
        // The socket can be open although the TLS handshake failed, so it is closed before the
        // error goes on.
        DisconnectQuietly();
        throw;
    }
}

void TIdCustomHTTP::OpenTunnel(TIdHTTPRequest* ARequest) {
    // A protocol object of its own keeps the CONNECT exchange out of the caller's request and
    // response, which are still needed unchanged afterwards.
    TOwned<TIdHTTPProtocol> LTunnel(MakeProtocolObject());
    TIdHTTPRequest* R = LTunnel->Request();
    R->SetUserAgent(ARequest->UserAgent());
    R->SetHost(ARequest->Host());
    R->SetPragma("no-cache");
    // The target of a CONNECT is the bare "host:port" that ConnectToHost stored as the
    // destination.
    R->SetURL(ARequest->Destination());
    R->SetMethod("CONNECT");
    R->SetProxyConnection("keep-alive");
    // Tells MakeConnectionReady and the header code that this request goes through a proxy.
    R->FUseProxy = ARequest->UseProxy();
    R->SetDestination(ARequest->Destination());
    try {
        RunTunnel(*LTunnel, ARequest);
    } catch (...) {
        // A connection without its tunnel must not carry the request later.
        DisconnectQuietly();
        throw;
    }
}

void TIdCustomHTTP::RunTunnel(TIdHTTPProtocol& ATunnel, TIdHTTPRequest* ARequest) {
    TIdHTTPRequest* R = ATunnel.Request();
    TIdHTTPResponse* LResponse = ATunnel.Response();
    // Runs until the proxy grants the tunnel or an exception ends it; a 407 leads to another round
    // with credentials.
    for (;;) {
        // Opens the connection on the first round, and opens it again when the proxy closed after
        // its refusal.
        MakeConnectionReady(R, LResponse, Connected());
        SendRequest(ATunnel, nullptr);
        const String LStatus = ReadHeaderLine();
        // A blank line instead of a status is taken as consent, under HTTP/1.0 rules and with
        // "close".
        if (LStatus.empty()) {
            LResponse->SetResponseText("HTTP/1.0 200 OK");
            LResponse->SetConnection("close");
        } else {
            CheckStatusLine(LStatus);
            LResponse->SetResponseText(LStatus);
            // A proxy's cookies are not the destination's: none are stored.
            ATunnel.RetrieveHeaders(FMaxHeaderLines);
        }
        if (LResponse->ResponseCode() / 100 == 2) {
            // From here on the bytes belong to the destination, and switching pass-through off
            // lets TLS begin with it. A tunnel for a plain http URL stays unencrypted.
            if (R->UseProxy() == ctSSLProxy) {
                if (TIdSSLIOHandlerSocketBase* LTls = dynamic_cast<TIdSSLIOHandlerSocketBase*>(IOHandler()))
                    LTls->SetPassThrough(false);
            }
            return;
        }
        // An empty ignore list is passed, so the codes the caller chose to tolerate for its own
        // request do not hide a refused tunnel.
        const TIdHTTPWhatsNext LNext = ATunnel.ProcessResponse({});
        // Reached when hoNoProtocolErrorException kept ProcessResponse from raising, or when it
        // simply ended the exchange.
        if (LNext == wnJustExit) {
            // Without a tunnel the request would go to the proxy in clear.
            throw EIdHTTPProtocolException::CreateError(LResponse->ResponseCode(), String(),
                                                        LResponse->ResponseText());
        }
        if (LNext == wnDontKnow) throw EIdException(RSHTTPNotAcceptable);
        if (LNext == wnAuthRequest) {
            R->SetURL(ARequest->Destination());
            continue;
        }
        if (LNext == wnReadAndGo) ReadResult(R, LResponse);
        FAuthRetries = 0;
        FAuthProxyRetries = 0;
    }
}

//--- TIdCustomHTTP: reading --------------------------------------------------------------------

String TIdCustomHTTP::ReadHeaderLine() {
    TIdIOHandler* LIO = IOHandler();
    String LLine = LIO->ReadLn();
    // A timeout also yields an empty line, which would pass for the blank line that ends a head,
    // so the flag is tested before the text is used.
    if (LIO->ReadLnTimedout()) throw EIdReadTimeout();
    return LLine;
}

// Where a status line is due, anything else means the client has lost its place in the stream, and
// CheckStatusLine closes the connection.
String TIdCustomHTTP::ReadStatusLine() {
    String LLine = ReadHeaderLine();
    CheckStatusLine(LLine);
    return LLine;
}

void TIdCustomHTTP::CheckStatusLine(const String& ALine) {
    if (IsValidHTTPStatusLine(ALine)) return;
    DisconnectQuietly();
    throw EIdException(Format(RSHTTPInvalidStatusLine, {ALine}));
}

bool TIdCustomHTTP::WaitForData(int32_t ATimeout) {
    TIdIOHandler* LIO = IOHandler();
    // Buffered bytes settle the question without a wait. Otherwise the source is asked once, and
    // the buffer shows whether something came.
    if (!LIO->InputBufferIsEmpty()) return true;
    LIO->CheckForDataOnSource(ATimeout);
    return !LIO->InputBufferIsEmpty();
}

// Works in stages: is a body due, where does it go, how is it framed, then decompression, then the
// scan for a charset. A null content stream runs through the same framing but skips decompression
// and scans.
void TIdCustomHTTP::ReadResult(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
    const String LContentType = AResponse->ContentType();
    const bool LChunked = IsChunked(*AResponse);
    const TMediaKind LKind = MediaKindOf(LContentType);
    const bool LMultipart = LKind.Multipart;
    bool LExpected;
    // Chunked framing takes precedence over a length. With neither, the body runs to the closing
    // delimiter or to the end of the connection.
    if (LChunked) {
        LExpected = !FOptions.Contains(hoNoReadChunked);
    } else if (AResponse->HasContentLength()) {
        LExpected = AResponse->ContentLength() > 0;
    } else {
        LExpected = !LMultipart || !FOptions.Contains(hoNoReadMultipartMIME);
    }
    // Bodies the options leave to the caller stay on the connection, and a length of zero has
    // nothing to read.
    if (!LExpected) return;
    const int32_t LCode = AResponse->ResponseCode();
    // These responses have no body whatever their headers say: the answer to a HEAD may carry a
    // Content-Length of 5000 with nothing behind it, and waiting for it would hang.
    if (HasMethod(*ARequest, "HEAD") || LCode / 100 == 1 || LCode == 204 || LCode == 304) {
        if (!FOptions.Contains(hoWaitForUnexpectedData) || !WaitForData(KUnexpectedDataWait)) return;
    } else if (LCode / 100 == 3) {
        // A redirect that announces no body in any way would otherwise be read until the server
        // closes.
        if (!WaitForData(KRedirectBodyWait)) return;
    }

    TStream* const LCallers = AResponse->ContentStream();
    // Without a stream there is nothing to scan. The two scans exclude each other, so the charset
    // is set by one of them at most.
    const bool LMetaScan = LCallers && LKind.Html && !FOptions.Contains(hoNoParseMetaHTTPEquiv);
    const bool LXmlScan = LCallers && !LMetaScan && LKind.Xml && !FOptions.Contains(hoNoParseXmlCharset);
    TOwned<TMemoryStream> LScanCopy;
    TStream* LDest = LCallers;
    // A scan has to go back over the body. A memory stream allows that in place; for any other
    // stream the body is gathered in a copy first and handed over at the end.
    if ((LMetaScan || LXmlScan) && !dynamic_cast<TCustomMemoryStream*>(LCallers)) {
        LScanCopy.reset(new TMemoryStream());
        LDest = LScanCopy.get();
    }
    // What the caller's stream held before is not part of the document.
    const int64_t LBodyStart = LDest ? LDest->Position() : 0;

    const String& LEncoding = AResponse->ContentEncoding();
    const bool LDeflate = SameText(LEncoding, "deflate");
    const bool LGZip = SameText(LEncoding, "gzip");
    TOwned<TMemoryStream> LCompressed;
    TStream* LTarget = LDest;
    // Encoded data goes to a buffer of its own, since it is decompressed only after the framing
    // has been removed. Without a ready compressor the encoded bytes go on as they arrived.
    if (LDest && FCompressor && FCompressor->IsReady() && (LDeflate || LGZip)) {
        LCompressed.reset(new TMemoryStream());
        LTarget = LCompressed.get();
    }

    TIdIOHandler* LIO = IOHandler();
    if (LChunked) {
        ReadChunked(AResponse, LTarget);
    } else if (AResponse->HasContentLength() && AResponse->ContentLength() > 0) {
        // The peer's close before the end raises: a short body is no body.
        LIO->ReadStream(LTarget, AResponse->ContentLength(), false);
    } else if (LMultipart) {
        ReadMultipartMIME(AResponse, LTarget);
    } else {
        // With no length the end of the connection is the end of the body.
        LIO->ReadStream(LTarget, -1, true);
    }

    if (LCompressed) {
        LCompressed->SetPosition(0);
        // A "deflate" body is a zlib stream (RFC 9110 section 8.4.1.2).
        if (LDeflate) {
            FCompressor->DecompressHTTPDeflate(*LCompressed, *LDest);
        } else {
            FCompressor->DecompressGZipStream(*LCompressed, *LDest);
        }
    }

    if (LMetaScan) {
        ScanMetaHTTPEquiv(AResponse, LDest);
        // Set-Cookie in the page's own meta tags; a proxy's page sets none.
        if (ARequest == Request() && FAllowCookies) {
            TStringList LCookies;
            AResponse->MetaHTTPEquiv().RawHeaders().Extract("Set-Cookie", &LCookies);
            StoreCookies(LCookies);
        }
        // The whole page is to be handed over, so the copy is rewound after the scan.
        if (LScanCopy) LScanCopy->SetPosition(0);
    } else if (LXmlScan) {
        LDest->SetPosition(LBodyStart);
        // XmlCharset leaves the position behind a byte-order mark, and that is where the copying
        // below starts.
        AResponse->SetCharSet(XmlCharset(*LDest));
    }
    if (LScanCopy) CopyInBlocks(*LScanCopy, *LCallers);
}

void TIdCustomHTTP::ScanMetaHTTPEquiv(TIdHTTPResponse* AResponse, TStream* AStream) {
    TIdMetaHTTPEquiv& LMeta = AResponse->MetaHTTPEquiv();
    // Finds the page's http-equiv tags and charset. They are then laid over the real headers, and
    // a tag replaces a header of the same name.
    LMeta.ProcessMetaHTTPEquiv(AStream);
    if (LMeta.RawHeaders().Count() > 0) {
        TStringList LFound;
        LMeta.RawHeaders().ConvertToStdValues(LFound);
        for (int32_t I = 0; I < LFound.Count(); ++I) {
            try {
                AResponse->RawHeaders().SetValue(LFound.Names(I), LFound.ValueFromIndex(I));
            } catch (const EIdException&) {
                // A tag that names no valid header is page text, not a header.
            }
        }
        // The response's properties are derived from the raw lines, so they have to be parsed
        // again after the merge.
        AResponse->ParseRawHeaders();
    }
    // Comes last, so that a charset named in the page prevails over the one the parsed headers
    // gave.
    if (!LMeta.CharSet().empty()) AResponse->SetCharSet(LMeta.CharSet());
}

// Takes chunk after chunk, each as a size line, the data and a line end, until a chunk of size
// zero; then come the trailer lines. A null AStream drops the data.
void TIdCustomHTTP::ReadChunked(TIdHTTPResponse* AResponse, TStream* AStream) {
    ReportStatus(hsStatusText, {RSHTTPChunkStarted});
    BeginWork(wmRead);
    // Balances BeginWork on every way out, including the exceptions below.
    TScopeExit LEnd([this] { EndWork(wmRead); });
    TIdIOHandler* LIO = IOHandler();
    for (;;) {
        int64_t LSize = 0;
        if (ParseHTTPChunkSize(ReadHeaderLine(), LSize, true) != hcsValid) {
            DisconnectQuietly();
            throw EIdException(RSHTTPInvalidChunkSize);
        }
        // The last chunk has no data and no line end of its own; the trailers follow directly.
        if (LSize == 0) break;
        if (AStream && OnChunkReceived) {
            // Handed over in pieces a byte array can hold.
            while (LSize > 0) {
                const int32_t LPiece = static_cast<int32_t>(std::min<int64_t>(LSize, INT32_MAX));
                TIdBytes LChunk;
                // The event receives each piece before it is written to the stream. A chunk is
                // split only if it exceeds what a 32-bit count can hold.
                LIO->ReadBytes(LChunk, LPiece, false);
                OnChunkReceived(this, LChunk);
                WriteIdBytesToStream(AStream, LChunk);
                LSize -= LPiece;
            }
        } else {
            LIO->ReadStream(AStream, LSize, false);
        }
        // The data ends where its size says: more of it would be a cut.
        bool LEnded = false;
        try {
            // Only an empty line may follow the data. With a limit of one character, surplus data
            // shows up as text, as a split line or as an exception, and each of these leaves
            // LEnded false.
            LEnded = LIO->ReadLn(IdLF, IdTimeoutDefault, 1).empty() && !LIO->ReadLnSplit();
        } catch (const EIdReadLnMaxLineLengthExceeded&) {
        }
        // A timeout gives an empty line as well and would look like a proper end, so it is ruled
        // out first.
        if (LIO->ReadLnTimedout()) throw EIdReadTimeout();
        if (!LEnded) {
            DisconnectQuietly();
            throw EIdException(RSHTTPChunkNotTerminated);
        }
    }
    TIdHeaderList& LHeaders = AResponse->RawHeaders();
    // The trailers have a count of their own, checked against the same limit as the header lines,
    // and join the response's raw headers.
    for (int32_t LTrailers = 0;; ++LTrailers) {
        String LLine = ReadHeaderLine();
        if (LLine.empty()) break;
        if (FMaxHeaderLines > 0 && LTrailers >= FMaxHeaderLines) {
            DisconnectQuietly();
            throw EIdException(RSHTTPTooManyHeaderLines);
        }
        LHeaders.Add(LLine);
    }
}

void TIdCustomHTTP::ReadMultipartMIME(TIdHTTPResponse* AResponse, TStream* AStream) {
    const String LBoundary = AResponse->RawHeaders().GetParam("Content-Type", "boundary");
    // For the boundary "b" this is "--b--", the delimiter that closes the last part; the ones
    // between parts lack the final dashes and pass as data.
    const String LDelimiterText = "--" + LBoundary + "--";
    const TIdBytes LDelimiter(LDelimiterText.begin(), LDelimiterText.end());
    // A delimiter can arrive split over two reads, so its length less one stays in the buffer. For
    // "--b--" these are four bytes, the longest beginning that does not yet match.
    const int32_t LKeep = static_cast<int32_t>(LDelimiter.size()) - 1;
    TIdIOHandler* LIO = IOHandler();
    TIdBuffer* LBuffer = LIO->InputBuffer();
    auto LMove = [&](int32_t ACount) {
        // The count goes negative while the buffer holds less than is kept back.
        if (ACount <= 0) return;
        if (AStream) {
            LBuffer->ExtractToStream(AStream, ACount);
        } else {
            LBuffer->Remove(ACount);
        }
    };
    BeginWork(wmRead);
    TScopeExit LEnd([this] { EndWork(wmRead); });
    int32_t LSearchFrom = 0;
    for (;;) {
        const int32_t LFound = LBuffer->IndexOf(LDelimiter, LSearchFrom);
        if (LFound >= 0) {
            // The delimiter is handed over with the body, so the caller receives a complete
            // multipart document.
            LMove(LFound + static_cast<int32_t>(LDelimiter.size()));
            try {
                // Takes the line end behind the delimiter off the connection, where the next
                // status line is expected.
                ReadHeaderLine();
            } catch (const EIdConnClosedGracefully&) {
                // The closing delimiter was the last thing sent.
            }
            return;
        }
        // What is moved out cannot contain the start of a delimiter that is still to be completed.
        LMove(LBuffer->Size() - LKeep);
        LSearchFrom = 0;
        // Bounded by ReadTimeout: a longer pause raises, it never ends the
        // body as if it were complete.
        if (LIO->ReadIntoInputBuffer(false, IdTimeoutDefault, true) <= 0) {
            // No more data will come, so the bytes held back go to the caller too, and the handler
            // then checks how the reading ended.
            LMove(LBuffer->Size());
            LIO->CheckReadEndedByClose();
            return;
        }
    }
}

//--- TIdCustomHTTP: cookies ----------------------------------------------------------------------

void TIdCustomHTTP::StoreCookies(const TStrings& ACookies) {
    // The first call makes a manager even if there are no cookies to store yet. The flag is set
    // after SetCookieManager because that method clears it.
    if (!FCookieManager) {
        SetCookieManager(new TIdCookieManager(this));
        FImplicitCookieManager = true;
    }
    // FURI is the address of the request just answered, and the cookies are filed under it.
    if (ACookies.Count() > 0) FCookieManager->AddServerCookies(ACookies, FURI);
}

void TIdCustomHTTP::ProcessCookies(TIdHTTPResponse* AResponse) {
    if (!FAllowCookies) return;
    TStringList LCookies;
    // Runs for every head, interim ones included, so cookies of a redirect or of a 1xx answer are
    // in the jar before the next request is built.
    AResponse->RawHeaders().Extract("Set-Cookie", &LCookies);
    AResponse->MetaHTTPEquiv().RawHeaders().Extract("Set-Cookie", &LCookies);
    StoreCookies(LCookies);
}

//--- TIdCustomHTTP: authentication and redirects --------------------------------------------------

namespace {

// The class for the challenges: the first registered scheme other than
// Basic in reply order, Basic only when nothing else registered is offered
// (it sends the password merely encoded).
TIdAuthenticationClass ChooseAuthScheme(const TIdHeaderList& AChallenges) {
    // Basic is remembered and not returned at once: for the challenges Basic and Digest, with both
    // registered, the result is Digest although Basic came first.
    TIdAuthenticationClass LBasic;
    for (int32_t I = 0; I < AChallenges.Count(); ++I) {
        const String LLine = AChallenges.Strings(I);
        const String LScheme = LLine.substr(0, LLine.find(' '));
        const TIdAuthenticationClass LClass = FindAuthScheme(LScheme);
        // Schemes nobody registered are passed over; if that leaves none, the empty class tells
        // the caller there is no way to answer.
        if (!LClass) continue;
        if (!SameText(LScheme, "Basic")) return LClass;
        if (!LBasic) LBasic = LClass;
    }
    return LBasic;
}

// The steps both handshakes share: pick and make the scheme, give it the
// credentials and the challenges, and step it until it knows; the
// application is asked when the scheme lacks credentials.
struct TAuthorizationRun {
    // The references are not copies: headers and event handlers must outlive the object, which
    // holds as each instance lives within a single call. The function members hide whether the
    // credentials sit in the request or in the proxy settings.
    TIdCustomHTTP* Client;
    TIdHeaderList& Challenges;
    const TIdOnSelectAuthorization& OnSelect;
    const TIdOnAuthorization& OnAsk;
    std::function<TIdAuthentication*()> Current;
    std::function<void(TIdAuthentication*)> Keep;
    std::function<void(TIdAuthentication*)> GiveCredentials;
    // After the application answered.
    std::function<void(TIdAuthentication*)> TakeCredentials;
    // Set for the server's handshake only. It puts the scheme's present answer among its own
    // parameters before the new challenges are added.
    bool StoreAuthorization;

    bool Run() {
        // A scheme from an earlier round is continued, since its step tells how far the handshake
        // has come.
        TIdAuthentication* A = Current();
        if (!A) {
            TIdAuthenticationClass LClass = ChooseAuthScheme(Challenges);
            // The handler may put another class in place of the chosen one, or supply one where
            // none was found, so the test for an empty class comes after it.
            if (OnSelect) OnSelect(Client, LClass, &Challenges);
            if (!LClass) return false;
            A = LClass.Create();
            // From here on the request or the proxy settings hold the scheme, also when the rest
            // of the run fails.
            Keep(A);
        }
        GiveCredentials(A);
        if (StoreAuthorization) A->Params().SetValue("Authorization", A->Authentication());
        A->SetAuthParams(Challenges);
        // The scheme drives the loop. It ends when an answer can be sent or when the scheme gives
        // up; results other than the three named call Next again.
        for (;;) {
            switch (A->Next()) {
                case wnDoRequest: return true;
                case wnFail: return false;
                case wnAskTheProgram: {
                    if (!OnAsk) return false;
                    // The scheme gets the present credentials again, and they are noted to be
                    // compared with what the application enters.
                    GiveCredentials(A);
                    const String LUsername = A->Username();
                    const String LPassword = A->Password();
                    bool LHandled = false;
                    OnAsk(Client, A, LHandled);
                    if (!LHandled) return false;
                    TakeCredentials(A);
                    // The same credentials would get the same question.
                    if (A->Username() == LUsername && A->Password() == LPassword) return false;
                    break;
                }
            }
        }
    }
};

}  // namespace

bool TIdCustomHTTP::PrepareAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse) {
    // Counted on entry, so attempts that come to nothing also use up the limit.
    ++FAuthRetries;
    TAuthorizationRun LRun{
        this,
        AResponse->WWWAuthenticate(),
        OnSelectAuthorization,
        OnAuthorization,
        [ARequest] { return ARequest->Authentication(); },
        [ARequest](TIdAuthentication* A) { ARequest->SetAuthentication(A); },
        [ARequest](TIdAuthentication* A) {
            A->SetUsername(ARequest->Username());
            A->SetPassword(ARequest->Password());
        },
        [ARequest](TIdAuthentication* A) {
            ARequest->SetBasicAuthentication(true);
            ARequest->SetUsername(A->Username());
            ARequest->SetPassword(A->Password());
        },
        true};
    const bool LPrepared = LRun.Run();
    // Keeps the prepared scheme alive when the connection is dropped before the repeat;
    // ConnectToHost clears the flag once the request is out.
    if (LPrepared) FAuthUnsent = true;
    return LPrepared;
}

// Same procedure with the credentials and the scheme in the proxy settings. It sets no flag for an
// unsent answer, as that flag guards only the request's scheme.
bool TIdCustomHTTP::PrepareProxyAuthorization(TIdHTTPRequest*, TIdHTTPResponse* AResponse) {
    ++FAuthProxyRetries;
    TIdProxyConnectionInfo& P = FProxyParameters;
    TAuthorizationRun LRun{
        this,
        AResponse->ProxyAuthenticate(),
        OnSelectProxyAuthorization,
        OnProxyAuthorization,
        [&P] { return P.Authentication(); },
        [&P](TIdAuthentication* A) { P.SetAuthentication(A); },
        [&P](TIdAuthentication* A) {
            A->SetUsername(P.ProxyUsername());
            A->SetPassword(P.ProxyPassword());
        },
        [&P](TIdAuthentication* A) {
            P.SetProxyUsername(A->Username());
            P.SetProxyPassword(A->Password());
        },
        false};
    return LRun.Run();
}

bool TIdCustomHTTP::QueryRedirect(String& VLocation, String& VMethod, int32_t ARedirectCount) {
    // Without a handler the property decides alone. A handler may overrule it either way, but a
    // redirect is followed only if FHandleRedirects is set too; otherwise the new location is just
    // left in the response.
    bool LHandled = FHandleRedirects;
    if (OnRedirect) {
        // A copy is handed over, so a handler cannot change the client's own count.
        int32_t LCount = ARedirectCount;
        OnRedirect(this, VLocation, LCount, LHandled, VMethod);
    }
    return LHandled;
}

//--- TIdCustomHTTP: the verbs ------------------------------------------------------------------------

namespace {

// Runs a verb into a memory stream and decodes the body with the
// response's charset.
template <class F>
String BodyText(TIdCustomHTTP& AClient, F&& ARequest) {
    TMemoryStream LStream;
    ARequest(&LStream);
    // Rewound because the request left the position at the end. The charset is asked for only now,
    // as the body itself may have named it.
    LStream.SetPosition(0);
    return ReadStreamAsCharset(&LStream, AClient.Response()->CharSet());
}

}  // namespace

void TIdCustomHTTP::Get(const String& AURL, TStream* AResponseContent) { Get(AURL, AResponseContent, {}); }

// The vector is spelled out because a bare {} would select the overload that takes a stream.
String TIdCustomHTTP::Get(const String& AURL) { return Get(AURL, std::vector<int16_t>()); }

String TIdCustomHTTP::Get(const String& AURL, const std::vector<int16_t>& AIgnoreReplies) {
    return BodyText(*this, [&](TStream* S) { Get(AURL, S, AIgnoreReplies); });
}

void TIdCustomHTTP::Get(const String& AURL, TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
    DoHTTPRequest("GET", AURL, nullptr, AResponseContent, AIgnoreReplies);
}

void TIdCustomHTTP::Post(const String& AURL, TStream* ASource, TStream* AResponseContent) {
    // The version is changed for this one call and restored on every way out, also when the
    // request throws.
    const TIdHTTPProtocolVersion LVersion = FProtocolVersion;
    TScopeExit LRestore([&] { FProtocolVersion = LVersion; });
    // Unless the option forbids it, a POST goes out as HTTP/1.0 on a new connection. One kept from
    // a 1.1 exchange is closed first.
    if (!FOptions.Contains(hoKeepOrigProtocol)) {
        if (Connected()) Disconnect();
        FProtocolVersion = pv1_0;
    }
    DoHTTPRequest("POST", AURL, ASource, AResponseContent, {});
}

String TIdCustomHTTP::Post(const String& AURL, TStream* ASource) {
    return BodyText(*this, [&](TStream* S) { Post(AURL, ASource, S); });
}

String TIdCustomHTTP::Post(const String& AURL, const String& ASourceFile) {
    return BodyText(*this, [&](TStream* S) { Post(AURL, ASourceFile, S); });
}

void TIdCustomHTTP::Post(const String& AURL, const String& ASourceFile, TStream* AResponseContent) {
    // The file stays open until the request is finished, as the body is read from it while
    // sending.
    TIdReadFileExclusiveStream LSource(ASourceFile);
    Post(AURL, &LSource, AResponseContent);
}

void TIdCustomHTTP::Post(const String& AURL, TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding,
                         TStream* AResponseContent) {
    TIdHTTPRequest* R = Request();
    // Any other type the caller has set is left alone. An HTML type cannot describe form fields
    // and is replaced, like an empty one.
    if (R->ContentType().empty() || MediaKindOf(R->ContentType()).Html)
        R->SetContentType("application/x-www-form-urlencoded");
    if (!ASource) {
        // The cast picks the stream overload; a bare nullptr would fit several of them.
        Post(AURL, static_cast<TStream*>(nullptr), AResponseContent);
        return;
    }
    // Without an encoding from the caller the fields are escaped as UTF-8 bytes.
    const IIdTextEncodingPtr LEncoding = AByteEncoding ? AByteEncoding : IdTextEncodingUTF8();
    TMemoryStream LBody;
    WriteTextToStream(&LBody, FormFieldsText(*ASource, FOptions.Contains(hoForceEncodeParams), LEncoding),
                      IdTextEncodingOfType(encDefault));
    // Back to the start, where sending is to begin.
    LBody.SetPosition(0);
    Post(AURL, &LBody, AResponseContent);
}

String TIdCustomHTTP::Post(const String& AURL, TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding) {
    return BodyText(*this, [&](TStream* S) { Post(AURL, ASource, AByteEncoding, S); });
}

void TIdCustomHTTP::Post(const String& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent) {
    QZV_ASSERT(ASource);
    // The type names the boundary that separates the parts of this very stream, so it has to be
    // taken from the source each time.
    Request()->SetContentType(ASource->RequestContentType());
    // Without the cast this overload would match again and call itself without end.
    Post(AURL, static_cast<TStream*>(ASource), AResponseContent);
}

String TIdCustomHTTP::Post(const String& AURL, TIdMultiPartFormDataStream* ASource) {
    return BodyText(*this, [&](TStream* S) { Post(AURL, ASource, S); });
}

// Goes out in the client's own version, unlike Post. PrepareRequest refuses it under HTTP/1.0.
void TIdCustomHTTP::Put(const String& AURL, TStream* ASource, TStream* AResponseContent) {
    DoHTTPRequest("PUT", AURL, ASource, AResponseContent, {});
}

String TIdCustomHTTP::Put(const String& AURL, TStream* ASource) {
    return BodyText(*this, [&](TStream* S) { Put(AURL, ASource, S); });
}

// Needs HTTP/1.1 as well, and carries whatever Content-Type the request already has.
void TIdCustomHTTP::Patch(const String& AURL, TStream* ASource, TStream* AResponseContent) {
    DoHTTPRequest("PATCH", AURL, ASource, AResponseContent, {});
}

String TIdCustomHTTP::Patch(const String& AURL, TStream* ASource) {
    return BodyText(*this, [&](TStream* S) { Patch(AURL, ASource, S); });
}

void TIdCustomHTTP::Delete(const String& AURL, TStream* AResponseContent) {
    DoHTTPRequest("DELETE", AURL, nullptr, AResponseContent, {});
}

String TIdCustomHTTP::Delete(const String& AURL) {
    return BodyText(*this, [&](TStream* S) { Delete(AURL, S); });
}

String TIdCustomHTTP::Delete(const String& AURL, const String& ASource) {
    // The text is converted with the system's default encoding. The stream lives until the end of
    // this method, which covers any repeat of the request.
    TBytesStream LBody(IdTextEncodingOSDefault()->GetBytes(ASource));
    return BodyText(*this, [&](TStream* S) { DoHTTPRequest("DELETE", AURL, &LBody, S, {}); });
}

void TIdCustomHTTP::Options(const String& AURL, TStream* AResponseContent) {
    DoHTTPRequest("OPTIONS", AURL, nullptr, AResponseContent, {});
}

String TIdCustomHTTP::Options(const String& AURL) {
    return BodyText(*this, [&](TStream* S) { Options(AURL, S); });
}

void TIdCustomHTTP::Trace(const String& AURL, TStream* AResponseContent) {
    DoHTTPRequest("TRACE", AURL, nullptr, AResponseContent, {});
}

String TIdCustomHTTP::Trace(const String& AURL) {
    return BodyText(*this, [&](TStream* S) { Trace(AURL, S); });
}

// No stream is passed, since the answer consists of headers alone; they are read from the response
// afterwards.
void TIdCustomHTTP::Head(const String& AURL) { DoHTTPRequest("HEAD", AURL, nullptr, nullptr, {}); }

}  // namespace qzv
