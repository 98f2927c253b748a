// HTTP/1.1 framing rules shared by the client and the server.
#include "security_http/http/qzvIdHTTPFraming.h"

#include <limits>

#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// OWS = *( SP / HTAB )
bool IsBlank(char C) { return C == ' ' || C == '\t'; }

// field-vchar and the blanks between them: no control character but TAB.
bool IsValueChar(char C) {
    // A plain char may be signed, which would make bytes from 0x80 up negative and fail the range
    // test. As uint8_t they pass, so non-ASCII text is accepted in a value.
    const auto B = static_cast<uint8_t>(C);
    return C == '\t' || (B >= 0x20 && B != 0x7F);
}

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." /
//         "^" / "_" / "`" / "|" / "~" / DIGIT / ALPHA
bool IsTokenChar(char C) {
    if ((C >= '0' && C <= '9') || (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

bool IsToken(std::string_view AText) {
    // The loop alone would accept an empty text, but a token needs at least one character.
    if (AText.empty()) return false;
    for (char C : AText)
        if (!IsTokenChar(C)) return false;
    return true;
}

int HexDigit(char C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

// The result is a view into the caller's text, not a copy, so that text must outlive it.
std::string_view TrimBlanks(std::string_view AText) {
    while (!AText.empty() && IsBlank(AText.front())) AText.remove_prefix(1);
    while (!AText.empty() && IsBlank(AText.back())) AText.remove_suffix(1);
    return AText;
}

bool IsContinuationLine(const String& ALine) { return !ALine.empty() && IsBlank(ALine[0]); }

// Calls AOnValue with the value of every field named AName, blanks around
// it removed and continuation lines joined to it by a blank.
template <class F>
void ForEachFieldValue(const TStringList& ALines, std::string_view AName, F AOnValue) {
    const int32_t LCount = ALines.Count();
    for (int32_t I = 0; I < LCount; ++I) {
        const String& LLine = ALines.StringRef(I);
        // Reached only for a continuation that belongs to no matched field, because the inner loop
        // below consumes those that do. Without this skip, folded text such as " Content-Length:
        // 5" would be read as a field of its own.
        if (IsContinuationLine(LLine)) continue;
        const size_t LColon = LLine.find(':');
        if (LColon == String::npos || !SameText(TrimBlanks(std::string_view(LLine).substr(0, LColon)), AName))
            continue;
        String LValue(TrimBlanks(std::string_view(LLine).substr(LColon + 1)));
        while (I + 1 < LCount && IsContinuationLine(ALines.StringRef(I + 1))) {
            LValue += ' ';
            LValue += TrimBlanks(ALines.StringRef(++I));
        }
        AOnValue(LValue);
    }
}

// Calls AOnElement with each element of a comma-separated list, blanks
// around it removed (empty ones included).
template <class F>
void ForEachListElement(std::string_view AList, F AOnElement) {
    // The callback runs before the end test, so an empty list still yields one empty element, and
    // "a,,b" yields "a", "" and "b". Callers decide what an empty element means.
    for (;;) {
        const size_t LComma = AList.find(',');
        AOnElement(TrimBlanks(AList.substr(0, LComma)));
        if (LComma == std::string_view::npos) return;
        AList.remove_prefix(LComma + 1);
    }
}

}  // namespace

bool IsValidHTTPFieldLine(std::string_view ALine) {
    size_t LValueStart = 0;
    // An empty line takes this branch too, finds no colon and is refused. A continuation line
    // skips it, so LValueStart stays 0 and the whole line is checked as value text.
    if (ALine.empty() || !IsBlank(ALine[0])) {
        const size_t LColon = ALine.find(':');
        if (LColon == 0 || LColon == std::string_view::npos) return false;
        for (size_t I = 0; I < LColon; ++I) {
            const auto B = static_cast<uint8_t>(ALine[I]);
            // The blank is refused along with the control characters, so "Host : x" fails although
            // ForEachFieldValue would trim that name and match it.
            if (B <= 0x20 || B == 0x7F) return false;
        }
        LValueStart = LColon + 1;
    }
    for (size_t I = LValueStart; I < ALine.size(); ++I)
        if (!IsValueChar(ALine[I])) return false;
    return true;
}

std::string_view HTTPFieldName(std::string_view ALine) { return ALine.substr(0, ALine.find(':')); }

// Folds all elements into one state: "5, 5" gives clValid with 5, while "5, 6" gives clInvalid. A
// field with no value yields one empty element and is clInvalid as well, not clNone.
TIdHTTPContentLength HTTPContentLength(const TStringList& AHeaderLines, int64_t& VLength) {
    TIdHTTPContentLength LResult = clNone;
    int64_t LLength = -1;
    ForEachFieldValue(AHeaderLines, "Content-Length", [&](const String& AValue) {
        ForEachListElement(AValue, [&](std::string_view AElement) {
            // clInvalid is final. Without this return a later good element would set the result
            // back to clValid.
            if (LResult == clInvalid) return;
            int64_t LValue = 0;
            bool LDigits = !AElement.empty();
            for (char C : AElement) {
                // Tests for overflow before multiplying, since signed overflow is undefined. After
                // 922337203685477580 a 7 still fits, as (max - 7) / 10 is that same number, but
                // for an 8 the limit is one lower and the value is refused.
                if (C < '0' || C > '9' || LValue > (std::numeric_limits<int64_t>::max() - (C - '0')) / 10) {
                    LDigits = false;
                    break;
                }
                LValue = LValue * 10 + (C - '0');
            }
            if (!LDigits || (LResult == clValid && LValue != LLength)) {
                LResult = clInvalid;
                return;
            }
            LResult = clValid;
            LLength = LValue;
        });
    });
    // VLength is written in every case, with -1 for both clNone and clInvalid, so only the result
    // tells those two apart.
    VLength = LResult == clValid ? LLength : -1;
    return LResult;
}

TIdHTTPTransferCodings HTTPTransferCodings(const TStringList& AHeaderLines) {
    TIdHTTPTransferCodings R;
    ForEachFieldValue(AHeaderLines, "Transfer-Encoding", [&](const String& AValue) {
        ++R.Fields;
        // Remembers the count so that a field that adds no coding, such as one holding only ",",
        // can be marked malformed after the walk.
        const int32_t LBefore = R.Codings;
        ForEachListElement(AValue, [&](std::string_view AElement) {
            // Empty elements of a list are ignored (RFC 9110 section 5.6.1).
            if (AElement.empty()) return;
            const std::string_view LName = TrimBlanks(AElement.substr(0, AElement.find(';')));
            if (!IsToken(LName)) R.Malformed = true;
            // R.Chunked still describes the previous coding here, so this must run before the next
            // line overwrites it. "chunked, gzip" ends with Chunked false, ChunkedBefore true and
            // Unknown true; "chunked, chunked" ends with both chunked flags set.
            if (R.Chunked) R.ChunkedBefore = true;
            R.Chunked = SameText(LName, "chunked");
            if (!R.Chunked && !SameText(LName, "identity")) R.Unknown = true;
            ++R.Codings;
        });
        if (R.Codings == LBefore) R.Malformed = true;
    });
    return R;
}

// VSize is written only when the result is hcsValid. "1A;x" and "1A ;x" give 26 in both modes,
// while "1A" with a trailing blank gives 26 only with ALenient.
TIdHTTPChunkSize ParseHTTPChunkSize(std::string_view ALine, int64_t& VSize, bool ALenient) {
    size_t I = 0;
    if (ALenient)
        while (I < ALine.size() && IsBlank(ALine[I])) ++I;
    const size_t LDigitsStart = I;
    uint64_t LValue = 0;
    bool LBeyond64Bits = false;
    for (; I < ALine.size(); ++I) {
        const int LDigit = HexDigit(ALine[I]);
        if (LDigit < 0) break;
        // A value above 0x0FFFFFFFFFFFFFFF would lose its top bits in the shift. The flag tests
        // the value and not the digit count, so leading zeros do no harm.
        if (LValue > (std::numeric_limits<uint64_t>::max() >> 4)) LBeyond64Bits = true;
        LValue = (LValue << 4) | static_cast<uint64_t>(LDigit);
    }
    if (I == LDigitsStart || LBeyond64Bits) return hcsMalformed;
    const size_t LDigitsEnd = I;
    while (I < ALine.size() && IsBlank(ALine[I])) ++I;
    if (I < ALine.size() && ALine[I] != ';') return hcsMalformed;
    // Blanks after the size are only the "BWS" before an extension.
    if (I == ALine.size() && I > LDigitsEnd && !ALenient) return hcsMalformed;
    // Catches sizes that fit 64 bits but not the signed result, such as 8000000000000000.
    if (LValue > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return hcsTooLarge;
    VSize = static_cast<int64_t>(LValue);
    return hcsValid;
}

bool HTTPListHasToken(std::string_view AValue, std::string_view AToken) {
    bool LFound = false;
    // The walk cannot be stopped early, so a match is kept by the "or" while the remaining
    // elements pass.
    ForEachListElement(AValue, [&](std::string_view AElement) { LFound = LFound || SameText(AElement, AToken); });
    return LFound;
}

bool HTTPFieldsHaveToken(const TStringList& AHeaderLines, std::string_view AName, std::string_view AToken) {
    bool LFound = false;
    ForEachFieldValue(AHeaderLines, AName,
                      [&](const String& AValue) { LFound = LFound || HTTPListHasToken(AValue, AToken); });
    return LFound;
}

bool IsValidHTTPStatusLine(std::string_view ALine) {
    // The lambda checks the bound itself. The direct reads of ALine[8] and ALine[12] rely on the
    // size tests that come before them in the condition, so that order must stay. "HTTP/1.1 2000"
    // fails because its thirteenth character is not a blank.
    auto LDigit = [&](size_t AAt) { return AAt < ALine.size() && ALine[AAt] >= '0' && ALine[AAt] <= '9'; };
    // "HTTP/1.1 200" is 12 characters.
    return ALine.size() >= 12 && ALine.substr(0, 7) == "HTTP/1." && LDigit(7) && ALine[8] == ' ' && LDigit(9) &&
           LDigit(10) && LDigit(11) && (ALine.size() == 12 || ALine[12] == ' ');
}

}  // namespace qzv
