#include "foundation/base/qzvBase_Helpers.h"

#include <array>
#include <cstring>

#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Encodings.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Hash.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/digest/qzvIdHashMessageDigest.h"
#include "security_http/digest/qzvIdHashSHA.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv {

namespace {

constexpr const char* GHexDigits = "0123456789ABCDEF";

int32_t HexValue(char AChar) {
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    return -1;
}

// The value of the hex pair at AIndex (0-based); the platform's conversion
// error when it is not one.
uint8_t HexPair(const String& AHex, size_t AIndex) {
    const int32_t LHigh = HexValue(AHex[AIndex]);
    const int32_t LLow = HexValue(AHex[AIndex + 1]);
    if (LHigh < 0 || LLow < 0)
        throw EConvertError("'$" + AHex.substr(AIndex, 2) + "' is not a valid integer value");
    return static_cast<uint8_t>(LHigh * 16 + LLow);
}

// Four hex digits at AText[AIndex]; -1 when they are not there.
int32_t HexUnit(std::string_view AText, size_t AIndex) {
    if (AText.size() - AIndex < 4) return -1;
    int32_t LValue = 0;
    for (size_t I = AIndex; I < AIndex + 4; ++I) {
        const int32_t LDigit = HexValue(AText[I]);
        if (LDigit < 0) return -1;
        LValue = LValue * 16 + LDigit;
    }
    return LValue;
}

void AppendUnitEscape(String& ADest, uint32_t AUnit) {
    const char LEscape[6] = {'\\', 'u', GHexDigits[(AUnit >> 12) & 0xF], GHexDigits[(AUnit >> 8) & 0xF],
                             GHexDigits[(AUnit >> 4) & 0xF], GHexDigits[AUnit & 0xF]};
    ADest.append(LEscape, 6);
}

template <class IsAvailable>
TIdBytes LibraryDigest(const TIdBytes& ABytes, IsAvailable AIsAvailable, TIdHash&& AHash, const char* AMessage) {
    EnsureTlsLibraryLoaded();
    if (!AIsAvailable()) throw Exception(AMessage);
    return AHash.HashBytes(ABytes);
}

}  // namespace

//--- Digests -------------------------------------------------------------------------

TIdBytes HashBytesSHA256(const TIdBytes& ABytes) {
    return LibraryDigest(ABytes, TIdHashSHA256::IsAvailable, TIdHashSHA256(), RSSHA256NotAvailable);
}

TIdBytes HashBytesSHA384(const TIdBytes& ABytes) {
    return LibraryDigest(ABytes, TIdHashSHA384::IsAvailable, TIdHashSHA384(), RSSHA384NotAvailable);
}

TIdBytes HashBytesSHA512(const TIdBytes& ABytes) {
    return LibraryDigest(ABytes, TIdHashSHA512::IsAvailable, TIdHashSHA512(), RSSHA512NotAvailable);
}

TIdBytes HashBytesSHA256Safe(const TIdBytes& ABytes) {
    try {
        return HashBytesSHA256(ABytes);
    } catch (const Exception&) {
        return THashSHA2::GetHashBytes(ABytes, SHA256);
    }
}

TIdBytes HashBytesSHA384Safe(const TIdBytes& ABytes) {
    try {
        return HashBytesSHA384(ABytes);
    } catch (const Exception&) {
        return THashSHA2::GetHashBytes(ABytes, SHA384);
    }
}

TIdBytes HashBytesSHA512Safe(const TIdBytes& ABytes) {
    try {
        return HashBytesSHA512(ABytes);
    } catch (const Exception&) {
        return THashSHA2::GetHashBytes(ABytes, SHA512);
    }
}

//--- Time ----------------------------------------------------------------------------

String UnixTimeText(bool AWithMillis, TDateTime ADateTime) {
    // One rounding for both parts, so 1.9996 s cannot give "1000".
    const int64_t LMs = DateTimeToUnixMs(LocalToUTC(ADateTime), true);
    int64_t LSeconds = LMs / MSecsPerSec;
    int64_t LMillis = LMs % MSecsPerSec;
    if (LMillis < 0) {
        LMillis += MSecsPerSec;
        --LSeconds;
    }
    String LResult = IntToStr(LSeconds);
    if (AWithMillis) LResult += FormatInvariant("%.3d", {static_cast<long long>(LMillis)});
    return LResult;
}

String DateTimeToISO8601UTC(TDateTime ADateTime) {
    const TDateTime LNow = Now();
    if (ADateTime == 0) ADateTime = LNow;
    const TDateTime LUtc = ADateTime - static_cast<double>(UtcOffsetAt(LNow)) / SecsPerDay;
    return FormatDateTime("yyyymmdd'T'hhnnss'Z'", LUtc, TFormatSettings::Invariant());
}

uint64_t CurrentTicks64() { return Ticks64(); }

int64_t MultiplyToInt64(int32_t A, int32_t B) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(A)) * static_cast<uint32_t>(B));
}

//--- Text and encodings --------------------------------------------------------------

String EncodeURLComponent(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    for (const char LChar : AText) {
        const auto LByte = static_cast<uint8_t>(LChar);
        if ((LByte >= 'A' && LByte <= 'Z') || (LByte >= 'a' && LByte <= 'z') || (LByte >= '0' && LByte <= '9') ||
            LByte == '-' || LByte == '.' || LByte == '_' || LByte == '~') {
            LResult += LChar;
        } else {
            const char LEscape[3] = {'%', GHexDigits[LByte >> 4], GHexDigits[LByte & 0xF]};
            LResult.append(LEscape, 3);
        }
    }
    return LResult;
}

String ReplaceAllText(const String& AText, const String& AOld, const String& ANew) {
    return StringReplace(AText, AOld, ANew, {rfReplaceAll});
}

String NewGuidHex() {
    String LResult;
    for (const char LChar : GUIDToString(TGUID::NewGuid()))
        if (LChar != '{' && LChar != '}' && LChar != '-') LResult += LChar;
    return LResult;
}

String EncodeBase64Text(const String& AText, bool AUTF8) {
    const TIdBytes LBytes = AUTF8 ? TIdBytes(AText.begin(), AText.end()) : Utf8ToCodePage(AText, CP_ACP);
    return TIdEncoderMIME::EncodeBytes(LBytes);
}

String DecodeBase64Text(const String& AText) { return IdBytesToText(TIdDecoderMIME::DecodeBytes(AText)); }

void DecodeBase64ToFileStream(const String& AText, TStream* AStream) { TIdDecoderMIME::DecodeStream(AText, AStream); }

String MD5HexOfHexText(const String& AHex) {
    TIdHashMessageDigest5 LHash;
    return LHash.HashBytesAsHex(HexTextToBytes(AHex));
}

String UnescapeBackslashText(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    // A high surrogate waits for its low half; alone it becomes U+FFFD.
    uint32_t LPendingHigh = 0;
    auto LFlush = [&] {
        if (LPendingHigh) AppendCodePoint(LResult, 0xFFFD);
        LPendingHigh = 0;
    };
    size_t I = 0;
    while (I < AText.size()) {
        const char LChar = AText[I];
        if (LChar != '\\') {
            LFlush();
            LResult += LChar;
            ++I;
            continue;
        }
        if (I + 1 >= AText.size()) throw Exception(RSUnexpectedEndOfString);
        const char LCode = AText[I + 1];
        if (LCode == 'u') {
            const int32_t LUnit = HexUnit(AText, I + 2);
            if (LUnit < 0) throw Exception(Format(RSInvalidCodeAtPosition, {static_cast<long long>(I + 1)}));
            if (LUnit >= 0xDC00 && LUnit <= 0xDFFF && LPendingHigh) {
                AppendCodePoint(LResult, 0x10000 + ((LPendingHigh - 0xD800) << 10) + (LUnit - 0xDC00));
                LPendingHigh = 0;
            } else {
                LFlush();
                if (LUnit >= 0xD800 && LUnit <= 0xDBFF)
                    LPendingHigh = static_cast<uint32_t>(LUnit);
                else
                    AppendCodePoint(LResult, static_cast<uint32_t>(LUnit));
            }
            I += 6;
            continue;
        }
        char LDecoded;
        switch (LCode) {
            case '\\':
            case '"':
                LDecoded = LCode;
                break;
            case 'r':
            case 'R':
                LDecoded = '\r';
                break;
            case 'n':
            case 'N':
                LDecoded = '\n';
                break;
            case 't':
            case 'T':
                LDecoded = '\t';
                break;
            default:
                throw Exception(Format(RSInvalidCodeAtPosition, {static_cast<long long>(I + 1)}));
        }
        LFlush();
        LResult += LDecoded;
        I += 2;
    }
    LFlush();
    return LResult;
}

void AppendJSONEscaped(String& ADest, std::string_view AText, bool AEscapeDelete) {
    // 0: copied; 1: after a backslash; 2: "\u" escape; other: the letter of
    // a short escape.
    static const auto KClasses = [] {
        std::array<char, 128> LTable{};
        for (int C = 0; C < 32; ++C) LTable[C] = 2;
        LTable['\b'] = 'b';
        LTable['\t'] = 't';
        LTable['\n'] = 'n';
        LTable['\f'] = 'f';
        LTable['\r'] = 'r';
        LTable['"'] = 1;
        LTable['/'] = 1;
        LTable['\\'] = 1;
        return LTable;
    }();
    const char* P = AText.data();
    const char* const LEnd = P + AText.size();
    while (P < LEnd) {
        const char* LRun = P;
        while (P < LEnd && static_cast<uint8_t>(*P) < 0x80 && KClasses[static_cast<uint8_t>(*P)] == 0 &&
               (*P != 0x7F || !AEscapeDelete))
            ++P;
        ADest.append(LRun, static_cast<size_t>(P - LRun));
        if (P >= LEnd) break;
        const auto LByte = static_cast<uint8_t>(*P);
        if (LByte < 0x80) {
            const char LClass = KClasses[LByte];
            if (LClass == 1) {
                const char LEscape[2] = {'\\', static_cast<char>(LByte)};
                ADest.append(LEscape, 2);
            } else if (LClass == 0 || LClass == 2) {
                AppendUnitEscape(ADest, LByte);
            } else {
                const char LEscape[2] = {'\\', LClass};
                ADest.append(LEscape, 2);
            }
            ++P;
            continue;
        }
        size_t LIndex = static_cast<size_t>(P - AText.data());
        const uint32_t LCodePoint = NextCodePoint(AText, LIndex);
        P = AText.data() + LIndex;
        if (LCodePoint >= 0x10000) {
            AppendUnitEscape(ADest, 0xD800 + ((LCodePoint - 0x10000) >> 10));
            AppendUnitEscape(ADest, 0xDC00 + ((LCodePoint - 0x10000) & 0x3FF));
        } else {
            AppendUnitEscape(ADest, LCodePoint);
        }
    }
}

String EscapeJSONText(const String& AText) {
    String LResult;
    LResult.reserve(AText.size() + AText.size() / 8);
    AppendJSONEscaped(LResult, AText, true);
    return LResult;
}

String UTF8BytesToText(const TIdBytes& ABytes) { return CodePageToUtf8(ABytes.data(), ABytes.size(), CP_UTF8); }

TIdBytes GetUTF8Bytes(const String& AText) { return TIdBytes(AText.begin(), AText.end()); }

String BytesToTextDefault(const TIdBytes& ABytes) { return IdBytesToText(ABytes); }

void MoveBytes(const void* ASource, void* ADest, int64_t ACount) {
    if (ACount > 0) std::memmove(ADest, ASource, static_cast<size_t>(ACount));
}

TIdBytes HexTextToBytes(const String& AHex) {
    TIdBytes LResult(AHex.size() / 2);
    for (size_t I = 0; I < LResult.size(); ++I) LResult[I] = HexPair(AHex, 2 * I);
    return LResult;
}

String HexTextToChars(const String& AHex) {
    String LResult;
    for (size_t I = 0; I + 1 < AHex.size(); I += 2) AppendCodePoint(LResult, HexPair(AHex, I));
    return LResult;
}

bool ContainsTextCI(const String& AText, const String& APart) {
    return Pos(AnsiUpperCase(APart), AnsiUpperCase(AText)) > 0;
}

String ToAnsiText(const String& AText) {
    const TBytes LBytes = Utf8ToCodePage(AText, CP_ACP);
    return CodePageToUtf8(LBytes.data(), LBytes.size(), CP_ACP);
}

//--- Files and URLs ------------------------------------------------------------------

String ApplicationFolder() { return IncludeTrailingPathDelimiter(ExtractFilePath(ProgramFileName())); }

void SetTlsLibraryFolder(const String& AFolder) { StoreTlsLibraryFolder(AFolder); }

void SplitURL(const String& AURL, String& AProtocol, String& AHost, String& APort, String& APath,
              String& AQuery) {
    AProtocol.clear();
    AHost.clear();
    APort.clear();
    APath.clear();
    AQuery.clear();
    const TIdURI LURI(AURL);
    AProtocol = LURI.Protocol();
    AHost = LURI.Host();
    APort = LURI.Port();
    APath = LURI.Path() + LURI.Document();
    AQuery = LURI.Params();
}

}  // namespace qzv
