// URI splitting and composing, and percent-encoding.
#include "foundation/text/qzvIdURI.h"

#include <string_view>
#include <vector>

#include "foundation/text/qzvIdUriUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

//--- Tables ----------------------------------------------------------------------

// Characters escaped besides controls, blanks, DEL and non-ASCII.
const UTF16String GParamsUnsafe = u"*<>#%\"{}|\\^[]`";
// Differs from the query set by the "+" alone: "a+b" becomes "a%2Bb" in a path and stays "a+b" in
// a query. Neither set holds "/", "?", "&" or "=", so separators pass through and a value
// containing them as data has to be escaped beforehand.
const UTF16String GPathUnsafe = u"*<>#%\"{}|\\^[]`+";

// Indexed by half a byte, 0 to 15; the byte 0x2F is written as "2F".
constexpr const char* GHexDigits = "0123456789ABCDEF";

//--- Helpers ---------------------------------------------------------------------

template <class CharT>
int32_t HexValue(CharT AChar) {
    // Works on char and char16_t alike. Zero is a valid digit, so callers test for a result of at
    // least 0.
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    return -1;
}

// One to four hex digits and nothing else.
bool TryHexNumber(const std::vector<uint32_t>& AChars, size_t AStart, size_t ACount, bool ATrimBlanks,
                  int32_t& VValue) {
    // Clamps the range to the text, so a start beyond the end is allowed and yields False below.
    // An escape cut short by the end is read with the digits it has: a final "%4" gives 4.
    size_t LEnd = AStart + ACount < AChars.size() ? AStart + ACount : AChars.size();
    if (ATrimBlanks) {
        while (AStart < LEnd && AChars[AStart] <= 32) ++AStart;
        while (LEnd > AStart && AChars[LEnd - 1] <= 32) --LEnd;
    }
    if (AStart >= LEnd) return false;
    VValue = 0;
    for (size_t I = AStart; I < LEnd; ++I) {
        // The range test comes before the cast because narrowing would drop the high bits: U+0141
        // would turn into 0x41, the letter "A", and pass as a digit.
        const int32_t LDigit = AChars[I] < 0x80 ? HexValue(static_cast<char>(AChars[I])) : -1;
        if (LDigit < 0) return false;
        // "41" runs 4, then 4 * 16 + 1 = 65. Four digits reach at most 65535, so the value cannot
        // overflow. After a failure it holds a partial number, which callers must not use.
        VValue = VValue * 16 + LDigit;
    }
    return true;
}

// A letter, then letters, digits, "+", "-" and ".".
bool IsSchemeText(std::string_view AText) {
    auto IsLetter = [](char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); };
    if (AText.empty() || !IsLetter(AText[0])) return false;
    for (char C : AText)
        if (!IsLetter(C) && !(C >= '0' && C <= '9') && C != '+' && C != '-' && C != '.') return false;
    return true;
}

// Collects bytes instead of text, so that URLDecode can decode the whole run at once.
void AppendEncoded(TIdBytes& VBytes, const IIdTextEncodingPtr& AEncoding, const char16_t* AUnits, int32_t ACount) {
    const TIdBytes LBytes = AEncoding->GetBytes(AUnits, ACount);
    VBytes.insert(VBytes.end(), LBytes.begin(), LBytes.end());
}

// The "%uXXXX" escape at AIndex (the "%"), as a UTF-16 unit; -1 when it is
// not one.
int32_t UnicodeEscapeAt(const std::vector<uint32_t>& AChars, size_t AIndex) {
    // The length is tested first, so AIndex may lie past the end; URLDecode relies on this when it
    // looks for a second escape after the last one.
    int32_t LUnit = -1;
    if (AIndex + 1 < AChars.size() && AChars[AIndex] == '%' && (AChars[AIndex + 1] == 'u' || AChars[AIndex + 1] == 'U') &&
        TryHexNumber(AChars, AIndex + 2, 4, true, LUnit))
        return LUnit;
    return -1;
}

// One walk for both encoders; AUnsafe is what they escape besides controls,
// blanks, DEL and non-ASCII characters.
String EncodeWithList(const String& ASrc, const UTF16String& AUnsafe, const IIdTextEncodingPtr& AByteEncoding) {
    if (ASrc.empty()) return String();
    const IIdTextEncodingPtr LEncoding = AByteEncoding ? AByteEncoding : IdTextEncodingUTF8();
    // Works in UTF-16 because the byte encoding takes UTF-16 units, and a character outside ASCII
    // has to reach it whole.
    const UTF16String LText = Utf8ToUtf16(ASrc);
    const int32_t LLen = static_cast<int32_t>(LText.size());
    String LResult;
    LResult.reserve(ASrc.size());
    int32_t I = 1;
    while (I <= LLen) {
        const char16_t C = LText[static_cast<size_t>(I - 1)];
        // Keeping finished escapes makes a second encoding harmless: "a b" gives "a%20b", and so
        // does "a%20b". A "%" without two hex digits after it falls to the next branch and becomes
        // "%25".
        if (C == '%' && I + 2 <= LLen && HexValue(LText[static_cast<size_t>(I)]) >= 0 &&
            HexValue(LText[static_cast<size_t>(I + 1)]) >= 0) {
            // An escape already made stays as it is.
            for (int32_t K = 0; K < 3; ++K) LResult += static_cast<char>(LText[static_cast<size_t>(I - 1 + K)]);
            I += 3;
        } else if (C < 33 || C >= 127 || IsCharInList(AUnsafe, C)) {
            // All units of the character are encoded in one call, since half a surrogate pair has
            // no bytes of its own. In UTF-8 "é" gives the bytes C3 A9 and is written "%C3%A9".
            const int32_t LCount = CodeUnitCountAt(LText, I);
            for (uint8_t B : LEncoding->GetBytes(&LText[static_cast<size_t>(I - 1)], LCount)) {
                LResult += '%';
                LResult += GHexDigits[B >> 4];
                LResult += GHexDigits[B & 0x0F];
            }
            I += LCount;
        } else {
            LResult += static_cast<char>(C);
            ++I;
        }
    }
    return LResult;
}

}  // namespace

//--- TIdURI ----------------------------------------------------------------------

TIdURI::TIdURI(const String& AURI) {
    if (!AURI.empty()) SetURI(AURI);
}

void TIdURI::NormalizePath(String& VPath) {
    const int32_t LLen = static_cast<int32_t>(VPath.size());
    int32_t LStart = 1;
    const int32_t LColon = Pos(":", VPath);
    if (LColon > 0) {
        LStart = LColon + 1;
        auto IsSlash = [&VPath, LLen](int32_t AIndex) {
            return AIndex <= LLen && (VPath[AIndex - 1] == '/' || VPath[AIndex - 1] == '\\');
        };
        // The two slashes after the scheme stay as written.
        if (IsSlash(LStart) && IsSlash(LStart + 1)) LStart += 2;
    }
    for (int32_t I = LStart; I <= LLen; ++I) {
        char& C = VPath[I - 1];
        if (C == '?' || C == '#') break;
        if (C == '\\') C = '/';
    }
}

// GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert, a
// false positive of its own: the strings are distinct.
QZV_GCC_WARNING_OFF("-Wrestrict")
void TIdURI::SetURI(const String& AValue) {
    FURI = AValue;
    NormalizePath(FURI);
    String LURI = FURI;

    // The branches below assign just the parts they find, so anything left from an earlier URI
    // would show through.
    FHost.clear();
    FProtocol.clear();
    Fpath.clear();
    FDocument.clear();
    FPort.clear();
    FBookmark.clear();
    FUserName.clear();
    FPassword.clear();
    FParams.clear();
    FIPVersion = Id_IPv4;

    // The fragment starts at the first "#" before any "?"; a "#" after the
    // first "?" ends the query.
    auto SplitParamsAndBookmark = [this, &LURI]() {
        const int32_t LQuery = Pos("?", LURI);
        const int32_t LFirstHash = Pos("#", LURI);
        if (LFirstHash > 0 && (LQuery == 0 || LFirstHash < LQuery)) {
            FBookmark = Copy(LURI, LFirstHash + 1);
            LURI = Copy(LURI, 1, LFirstHash - 1);
        } else if (LQuery > 0) {
            FParams = Copy(LURI, LQuery + 1);
            LURI = Copy(LURI, 1, LQuery - 1);
            const int32_t LHash = Pos("#", FParams);
            if (LHash > 0) {
                FBookmark = Copy(FParams, LHash + 1);
                FParams = Copy(FParams, 1, LHash - 1);
            }
        }
    };

    // "://" makes the text absolute only after a scheme: in a relative
    // reference such as "/path?next=http://x" it is data.
    int32_t LTokenPos = Pos("://", LURI);
    if (LTokenPos > 0 && !IsSchemeText(std::string_view(LURI).substr(0, static_cast<size_t>(LTokenPos - 1))))
        LTokenPos = 0;
    // A reference such as "//host/a" has an authority but no scheme. Position 1 sends it into the
    // branch below, where the first character tells the two cases apart; its protocol stays empty.
    if (LTokenPos == 0 && Copy(LURI, 1, 2) == "//") LTokenPos = 1;

    if (LTokenPos > 0) {
        if (LURI[LTokenPos - 1] == ':') {
            FProtocol = Copy(LURI, 1, LTokenPos - 1);
            Delete(LURI, 1, LTokenPos + 2);
        } else {
            Delete(LURI, 1, 2);
        }
        SplitParamsAndBookmark();

        String LAuthority;
        const int32_t LSlash = Pos("/", LURI);
        if (LSlash > 0) {
            LAuthority = Copy(LURI, 1, LSlash - 1);
            Delete(LURI, 1, LSlash);
        } else {
            LAuthority = LURI;
            LURI.clear();
        }

        // User info ends at the last "@": user names may hold "@".
        const int32_t LAt = LastDelimiter("@", LAuthority);
        if (LAt > 0) {
            const String LUserInfo = Copy(LAuthority, 1, LAt - 1);
            Delete(LAuthority, 1, LAt);
            const int32_t LColon = Pos(":", LUserInfo);
            if (LColon > 0) {
                FUserName = Copy(LUserInfo, 1, LColon - 1);
                FPassword = Copy(LUserInfo, LColon + 1);
            } else {
                FUserName = LUserInfo;
            }
            // A password without a user name is dropped, as GetFullURI writes user info just when
            // there is a name.
            if (FUserName.empty()) FPassword.clear();
        }

        // Brackets are handled first because the colons of an IPv6 address would be taken for the
        // port separator. For "[::1]:8080" the brackets are at 1 and 5, the host is "::1" without
        // them, and the port search starts at 6. GetFullURI puts the brackets back.
        const int32_t LOpen = Pos("[", LAuthority);
        const int32_t LClose = Pos("]", LAuthority);
        if (LOpen > 0 && LClose > LOpen) {
            FHost = Copy(LAuthority, LOpen + 1, LClose - LOpen - 1);
            FIPVersion = Id_IPv6;
            const int32_t LColon = PosEx(":", LAuthority, LClose + 1);
            if (LColon > 0) FPort = Copy(LAuthority, LColon + 1);
        } else {
            const int32_t LColon = Pos(":", LAuthority);
            if (LColon > 0) {
                FHost = Copy(LAuthority, 1, LColon - 1);
                FPort = Copy(LAuthority, LColon + 1);
            } else {
                FHost = LAuthority;
            }
        }

        // The slash after the authority is already deleted, so it is put back in front:
        // "a/b/c.htm" gives the path "/a/b/" and the document "c.htm". Without a further slash the
        // path is "/".
        const int32_t LLastSlash = LastDelimiter("/", LURI);
        if (LLastSlash > 0) {
            Fpath = "/" + Copy(LURI, 1, LLastSlash);
            Delete(LURI, 1, LLastSlash);
        } else {
            Fpath = "/";
        }
    } else {
        SplitParamsAndBookmark();
        const int32_t LLastSlash = LastDelimiter("/", LURI);
        if (LLastSlash > 0) {
            Fpath = Copy(LURI, 1, LLastSlash);
            Delete(LURI, 1, LLastSlash);
        }
    }
    FDocument = LURI;
}
QZV_GCC_WARNING_ON

String TIdURI::GetFullURI(const TIdURIOptionalFieldsSet& AOptionalFields) const {
    // Both parts are required, so an object holding a relative reference raises here;
    // GetPathAndParams still works for it.
    if (FProtocol.empty()) throw EIdURIException(RSURINoProto);
    if (FHost.empty()) throw EIdURIException(RSURINoHost);
    String LResult = FProtocol + "://";
    if (AOptionalFields.Contains(ofAuthInfo) && !FUserName.empty()) {
        LResult += FUserName;
        if (!FPassword.empty()) LResult += ":" + FPassword;
        LResult += "@";
    }
    LResult += FIPVersion == Id_IPv6 ? "[" + FHost + "]" : FHost;
    if (!FPort.empty()) {
        // The port is compared as text and dropped when it is the usual one of the scheme: "http"
        // with "80" loses it, "http" with "443" keeps it.
        const bool LDefault = (SameText(FProtocol, "HTTP") && FPort == "80") ||
                              (SameText(FProtocol, "HTTPS") && FPort == "443") ||
                              (SameText(FProtocol, "FTP") && FPort == "21");
        if (!LDefault) LResult += ":" + FPort;
    }
    LResult += GetPathAndParams();
    if (AOptionalFields.Contains(ofBookmark) && !FBookmark.empty()) LResult += "#" + FBookmark;
    return LResult;
}

String TIdURI::GetPathAndParams() const {
    // Joined without a separator, so a path that is not empty has to end in "/", as SetURI leaves
    // it.
    String LResult = Fpath + FDocument;
    if (!FParams.empty()) LResult += "?" + FParams;
    return LResult;
}

String TIdURI::URI() {
    // Stores the form with user info and bookmark but returns the one without them, so the result
    // can be shorter than the text that was set. Raises like GetFullURI when protocol or host is
    // missing.
    FURI = GetFullURI({ofAuthInfo, ofBookmark});
    return GetFullURI({});
}

//--- Coders ----------------------------------------------------------------------

String TIdURI::URLDecode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
    const IIdTextEncodingPtr LEncoding = AByteEncoding ? AByteEncoding : IdTextEncodingUTF8();
    // Escapes consume whole characters, so walk code points.
    std::vector<uint32_t> LChars;
    LChars.reserve(ASrc.size());
    for (size_t I = 0; I < ASrc.size();) LChars.push_back(NextCodePoint(ASrc, I));

    TIdBytes LBytes;
    LBytes.reserve(ASrc.size());
    const size_t LLen = LChars.size();
    size_t I = 0;
    while (I < LLen) {
        const uint32_t C = LChars[I];
        if (C != '%') {
            // Up to U+00FF a character is its own byte (raw form values
            // round-trip that way); above, its bytes in the encoding. Taking
            // the low byte there would turn U+022F into "/".
            if (C <= 0xFF) {
                LBytes.push_back(static_cast<uint8_t>(C));
            } else {
                char16_t LUnits[2];
                int32_t LCount = 1;
                if (C >= 0x10000) {
                    // Splits a character above U+FFFF into its surrogate pair: for U+1F600 the
                    // rest is 0xF600, which gives D83D and DE00.
                    LUnits[0] = static_cast<char16_t>(0xD800 + ((C - 0x10000) >> 10));
                    LUnits[1] = static_cast<char16_t>(0xDC00 + ((C - 0x10000) & 0x3FF));
                    LCount = 2;
                } else {
                    LUnits[0] = static_cast<char16_t>(C);
                }
                AppendEncoded(LBytes, LEncoding, LUnits, LCount);
            }
            ++I;
            continue;
        }
        if (I + 1 < LLen && (LChars[I + 1] == 'u' || LChars[I + 1] == 'U')) {
            const int32_t LUnit = UnicodeEscapeAt(LChars, I);
            // Moves on by six characters whether or not the digits were valid, so a malformed "%u"
            // escape leaves nothing in the result.
            I += 6;
            if (LUnit < 0) continue;
            char16_t LUnits[2] = {static_cast<char16_t>(LUnit), 0};
            int32_t LCount = 1;
            // A pair of escapes is one character.
            if (LUnit >= 0xD800 && LUnit <= 0xDBFF) {
                const int32_t LLow = UnicodeEscapeAt(LChars, I);
                if (LLow >= 0xDC00 && LLow <= 0xDFFF) {
                    LUnits[1] = static_cast<char16_t>(LLow);
                    LCount = 2;
                    I += 6;
                }
            }
            AppendEncoded(LBytes, LEncoding, LUnits, LCount);
            continue;
        }
        int32_t LByte = 0;
        // A pair that is not hexadecimal adds no byte, yet its three characters are still skipped.
        if (TryHexNumber(LChars, I + 1, 2, false, LByte)) LBytes.push_back(static_cast<uint8_t>(LByte));
        I += 3;
    }
    // Decoded at the very end because one character may be spread over several escapes: "%C3%A9"
    // is two bytes but one "é". A "+" comes out as "+", not as a blank.
    return LEncoding->GetString(LBytes);
}

String TIdURI::URLEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
    TIdURI LURI(ASrc);
    LURI.SetPath(PathEncode(LURI.Path(), AByteEncoding));
    LURI.SetDocument(PathEncode(LURI.Document(), AByteEncoding));
    LURI.SetParams(ParamsEncode(LURI.Params(), AByteEncoding));
    return LURI.URI();
}

String TIdURI::ParamsEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
    return EncodeWithList(ASrc, GParamsUnsafe, AByteEncoding);
}

String TIdURI::PathEncode(const String& ASrc, const IIdTextEncodingPtr& AByteEncoding) {
    return EncodeWithList(ASrc, GPathUnsafe, AByteEncoding);
}

}  // namespace qzv
