/*
 * Converts bytes and text between forms: digests, time stamps, percent, Base64, hex and JSON
 * escapes, and the parts of a URL. The TLS digests share one path that loads the library, asks for
 * the algorithm and then hashes, and the Safe variants wrap that path with a run-time fallback.
 * Hex reading rests on one digit routine that reports failure as -1, which its callers turn into
 * their own errors. JSON escaping skips plain text in blocks of eight bytes and consults a
 * 256-entry table for the rest. What outlives a call here is constant: the digit strings and the
 * two escape tables.
 */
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

// The result is signed so that -1 can mark a character that is no hex digit; callers test for it
// before they combine digits.
int32_t HexValue(char AChar) {
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    return -1;
}

// The value of the hex pair at AIndex (0-based); the platform's conversion
// error when it is not one.
uint8_t HexPair(const String& AHex, size_t AIndex) {
    // There is no bounds check, so AIndex + 1 must lie inside the text. Both hex loops below
    // guarantee it by stopping before an unpaired last digit.
    const int32_t LHigh = HexValue(AHex[AIndex]);
    const int32_t LLow = HexValue(AHex[AIndex + 1]);
    if (LHigh < 0 || LLow < 0)
        throw EConvertError("'$" + AHex.substr(AIndex, 2) + "' is not a valid integer value");
    // "7F" gives 7 * 16 + 15 = 127; two digits reach 255 at most, so the cast loses nothing.
    return static_cast<uint8_t>(LHigh * 16 + LLow);
}

// Four hex digits at AText[AIndex]; -1 when they are not there.
int32_t HexUnit(std::string_view AText, size_t AIndex) {
    // The subtraction is unsigned: AIndex may equal the size but must not exceed it, or the
    // difference wraps to a huge number and the loop reads past the end. UnescapeBackslashText has
    // already seen the character before AIndex, which ensures this.
    if (AText.size() - AIndex < 4) return -1;
    int32_t LValue = 0;
    for (size_t I = AIndex; I < AIndex + 4; ++I) {
        const int32_t LDigit = HexValue(AText[I]);
        if (LDigit < 0) return -1;
        LValue = LValue * 16 + LDigit;
    }
    return LValue;
}

// What a byte of EscapeJSONInto's input becomes: 0 itself; 1 itself after a
// backslash; 2 a "\u" escape; 3 the start of a UTF-8 sequence; a letter
// the escape of that letter.
using TEscapeTable = std::array<char, 256>;

// Order matters: the whole control range is first marked 2, then the five controls with a short
// escape are overwritten by their letter. The letters' codes lie far above 3, so they cannot be
// mistaken for a class number.
TEscapeTable MakeEscapeTable(bool AEscapeDelete) {
    TEscapeTable LTable{};
    for (int C = 0; C < 32; ++C) LTable[C] = 2;
    for (int C = 0x80; C < 256; ++C) LTable[C] = 3;
    LTable['\b'] = 'b';
    LTable['\t'] = 't';
    LTable['\n'] = 'n';
    LTable['\f'] = 'f';
    LTable['\r'] = 'r';
    LTable['"'] = 1;
    LTable['/'] = 1;
    LTable['\\'] = 1;
    // Without this DEL keeps class 0 and is copied as it is; EightPlain takes the same flag, and
    // the two must agree.
    if (AEscapeDelete) LTable[0x7F] = 2;
    return LTable;
}

char* PutUnitEscape(char* ADest, uint32_t AUnit) {
    ADest[0] = '\\';
    ADest[1] = 'u';
    ADest[2] = GHexDigits[(AUnit >> 12) & 0xF];
    ADest[3] = GHexDigits[(AUnit >> 8) & 0xF];
    ADest[4] = GHexDigits[(AUnit >> 4) & 0xF];
    ADest[5] = GHexDigits[AUnit & 0xF];
    return ADest + 6;
}

// Eight bytes at once: none of them below 32, a quote, "/", a backslash,
// above 126 (DEL only when it is escaped) or beyond ASCII. A "maybe" only
// sends the bytes through the table.
bool EightPlain(const char* P, bool AEscapeDelete) {
    constexpr uint64_t KOnes = 0x0101010101010101ULL, KHigh = 0x8080808080808080ULL;
    uint64_t V;
    // Reads eight bytes whatever the alignment of P; the caller must have checked that eight
    // remain. Byte order is irrelevant, since the result is only tested for zero.
    std::memcpy(&V, P, 8);
    // Marks the top bit of a zero byte: 0 - 1 gives 0xFF, and ~0 keeps its top bit. The XOR below
    // turns the sought character into such a zero, for instance 0x22 ^ 0x22 for a quote. A borrow
    // into a neighbouring byte can start only at a byte that is itself a match, so a block without
    // any match yields 0.
    auto LHasZero = [](uint64_t X) { return (X - KOnes) & ~X & KHigh; };
    uint64_t LSpecial = (V & KHigh) | ((V - 0x20 * KOnes) & ~V & KHigh) | LHasZero(V ^ (0x22 * KOnes)) |
                        LHasZero(V ^ (0x2F * KOnes)) | LHasZero(V ^ (0x5C * KOnes));
    if (AEscapeDelete) LSpecial |= LHasZero(V ^ (0x7F * KOnes));
    return LSpecial == 0;
}

template <class IsAvailable>
TIdBytes LibraryDigest(const TIdBytes& ABytes, IsAvailable AIsAvailable, TIdHash&& AHash, const char* AMessage) {
    // The load comes before the availability test, so that the answer reflects the loaded library.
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

// The try block spans loading, the availability test and the hashing, so an Exception from any of
// them leads to THashSHA2. What the fallback itself raises reaches the caller.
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
    // Integer division truncates toward zero, so -1500 ms first gives -1 s and -500 ms; the
    // correction makes this -2 s and 500 ms, which rounds the seconds down.
    if (LMillis < 0) {
        LMillis += MSecsPerSec;
        --LSeconds;
    }
    String LResult = IntToStr(LSeconds);
    // The padding to three digits keeps the place values right: 1700000000 s and 7 ms must give
    // 1700000000007, not 17000000007.
    if (AWithMillis) LResult += FormatInvariant("%.3d", {static_cast<long long>(LMillis)});
    return LResult;
}

String DateTimeToISO8601UTC(TDateTime ADateTime) {
    // The clock is read once, so a defaulted time and the offset belong to the same moment. The
    // offset is in seconds and is divided into days: 7200 / 86400 takes two hours off, and 12:00
    // becomes 10:00.
    const TDateTime LNow = Now();
    if (ADateTime == 0) ADateTime = LNow;
    const TDateTime LUtc = ADateTime - static_cast<double>(UtcOffsetAt(LNow)) / SecsPerDay;
    return FormatDateTime("yyyymmdd'T'hhnnss'Z'", LUtc, TFormatSettings::Invariant());
}

uint64_t CurrentTicks64() { return Ticks64(); }

int64_t MultiplyToInt64(int32_t A, int32_t B) {
    // The inner casts drop the sign before widening, so -1 counts as 4294967295 and -1 times 2
    // gives 8589934590. Widening before the multiplication keeps the product from wrapping at 32
    // bits. A product beyond the signed 64-bit range comes out negative.
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(A)) * static_cast<uint32_t>(B));
}

//--- Text and encodings --------------------------------------------------------------

String EncodeURLComponent(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    for (const char LChar : AText) {
        // The unsigned byte is needed for the table index below: where char is signed, a byte from
        // 0x80 up would shift to a negative index. A space becomes %20, and the two bytes C3 A9
        // become %C3%A9.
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

// Length first (it is no secret); then every character is looked at,
// whatever the first difference, so the time tells nothing of where it is.
bool TextsEqualConstantTime(const String& A, const String& B) {
    if (A.size() != B.size()) return false;
    // Being volatile, the variable must be read and written in every round, so the compiler cannot
    // end the loop at the first difference. The OR keeps any bit once set. Two empty texts compare
    // equal.
    volatile uint8_t LDiff = 0;
    for (size_t I = 0; I < A.size(); ++I) LDiff = LDiff | static_cast<uint8_t>(A[I] ^ B[I]);
    return LDiff == 0;
}

String EncodeBase64Text(const String& AText, bool AUTF8) {
    const TIdBytes LBytes = AUTF8 ? TIdBytes(AText.begin(), AText.end()) : Utf8ToCodePage(AText, CP_ACP);
    return TIdEncoderMIME::EncodeBytes(LBytes);
}

String DecodeBase64Text(const String& AText) { return IdBytesToText(TIdDecoderMIME::DecodeBytes(AText)); }

void DecodeBase64ToFileStream(const String& AText, TStream* AStream) { TIdDecoderMIME::DecodeStream(AText, AStream); }

String MD5HexOfHexText(const String& AHex) {
    TIdHashMessageDigest5 LHash;
    // The decoded bytes are hashed, not the digits: "6162" is digested as the two bytes 61 and 62.
    // A pair that is not hex raises EConvertError before any hashing.
    return LHash.HashBytesAsHex(HexTextToBytes(AHex));
}

String UnescapeBackslashText(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    // A high surrogate waits for its low half; alone it becomes U+FFFD.
    uint32_t LPendingHigh = 0;
    // Must run before anything else is appended, so that the replacement for a lone high half
    // lands where that half stood. Zero can mean "none waiting" because a high half is at least
    // 0xD800.
    auto LFlush = [&] {
        if (LPendingHigh) AppendCodePoint(LResult, 0xFFFD);
        LPendingHigh = 0;
    };
    size_t I = 0;
    while (I < AText.size()) {
        const char LChar = AText[I];
        // Copying byte by byte does not split characters wrongly: the bytes of a multi-byte UTF-8
        // sequence are all 0x80 or above and cannot equal a backslash.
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
                // Reached by a unit that completes no pair. A high half that was waiting is
                // replaced first, so two high halves in a row give one U+FFFD and leave the second
                // waiting.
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
            // An upper-case "U" ends here too, as do \/, \b and \f, which EscapeJSONInto writes;
            // the two routines are therefore not inverses of each other.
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

size_t EscapeJSONInto(char* ADest, std::string_view AText, bool AEscapeDelete) {
    // Both tables are built on the first call, and the language makes that initialization happen
    // once even when threads arrive together.
    static const TEscapeTable KKeepDelete = MakeEscapeTable(false);
    static const TEscapeTable KEscapeDelete = MakeEscapeTable(true);
    const TEscapeTable& LTable = AEscapeDelete ? KEscapeDelete : KKeepDelete;
    const char* P = AText.data();
    const char* const LEnd = P + AText.size();
    char* LOut = ADest;
    while (P < LEnd) {
        // The block step stops at the first eight bytes holding something special, or when fewer
        // than eight remain; the byte step then finds the exact place. The run may be empty when
        // two special bytes are adjacent. ADest must not overlap AText.
        const char* LRun = P;
        while (LEnd - P >= 8 && EightPlain(P, AEscapeDelete)) P += 8;
        while (P < LEnd && LTable[static_cast<uint8_t>(*P)] == 0) ++P;
        std::memcpy(LOut, LRun, static_cast<size_t>(P - LRun));
        LOut += P - LRun;
        if (P >= LEnd) break;
        const char LClass = LTable[static_cast<uint8_t>(*P)];
        if (LClass == 1) {
            LOut[0] = '\\';
            LOut[1] = *P++;
            LOut += 2;
        } else if (LClass == 2) {
            LOut = PutUnitEscape(LOut, static_cast<uint8_t>(*P++));
        } else if (LClass == 3) {
            // The decoder works on an index into the whole text and moves it past the sequence; P
            // is then set from it, so the loop's progress depends on that advance.
            size_t LIndex = static_cast<size_t>(P - AText.data());
            const uint32_t LCodePoint = NextCodePoint(AText, LIndex);
            P = AText.data() + LIndex;
            if (LCodePoint >= 0x10000) {
                LOut = PutUnitEscape(LOut, 0xD800 + ((LCodePoint - 0x10000) >> 10));
                LOut = PutUnitEscape(LOut, 0xDC00 + ((LCodePoint - 0x10000) & 0x3FF));
            } else {
                LOut = PutUnitEscape(LOut, LCodePoint);
            }
        } else {
            // The class value is itself the letter to write, so a line feed becomes a backslash
            // and "n".
            LOut[0] = '\\';
            LOut[1] = LClass;
            LOut += 2;
            ++P;
        }
    }
    return static_cast<size_t>(LOut - ADest);
}

String EscapeJSONText(const String& AText) {
    // Allocates for the worst case, a control byte growing from one to six, and then cuts to the
    // length written: "a" plus a line feed reserves 12 bytes and keeps 3.
    String LResult(AText.size() * JSONEscapeGrowth, '\0');
    LResult.resize(EscapeJSONInto(LResult.data(), AText, true));
    return LResult;
}

String UTF8BytesToText(const TIdBytes& ABytes) { return CodePageToUtf8(ABytes.data(), ABytes.size(), CP_UTF8); }

TIdBytes GetUTF8Bytes(const String& AText) {
    // Through byte pointers, so the copy is one block move and not a loop
    // converting each char.
    const auto* LData = reinterpret_cast<const uint8_t*>(AText.data());
    return TIdBytes(LData, LData + AText.size());
}

String BytesToTextDefault(const TIdBytes& ABytes) { return IdBytesToText(ABytes); }

void MoveBytes(const void* ASource, void* ADest, int64_t ACount) {
    // The test also keeps a negative count from turning into a huge size_t. The source comes first
    // here, the reverse of memmove.
    if (ACount > 0) std::memmove(ADest, ASource, static_cast<size_t>(ACount));
}

String BytesToLowerHexText(const TIdBytes& ABytes) {
    static constexpr char KDigits[] = "0123456789abcdef";
    String LResult(ABytes.size() * 2, '\0');
    for (size_t I = 0; I < ABytes.size(); ++I) {
        LResult[2 * I] = KDigits[ABytes[I] >> 4];
        LResult[2 * I + 1] = KDigits[ABytes[I] & 15];
    }
    return LResult;
}

TIdBytes HexTextToBytes(const String& AHex) {
    // Halving drops an odd last digit, so 2 * I + 1 stays inside the text: "ABC" gives the single
    // byte 0xAB.
    TIdBytes LResult(AHex.size() / 2);
    for (size_t I = 0; I < LResult.size(); ++I) LResult[I] = HexPair(AHex, 2 * I);
    return LResult;
}

String HexTextToChars(const String& AHex) {
    String LResult;
    // Writing I + 1 < size avoids the wrap that size - 1 would cause for an empty text. Unlike
    // HexTextToBytes this appends characters: "E9" becomes U+00E9, which takes two bytes in UTF-8.
    for (size_t I = 0; I + 1 < AHex.size(); I += 2) AppendCodePoint(LResult, HexPair(AHex, I));
    return LResult;
}

bool ContainsTextCI(const String& AText, const String& APart) {
    // Pos counts from 1 and returns 0 when nothing is found.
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
    // Clearing comes before parsing, so the outputs are empty if the parser raises. It also means
    // AURL must not be the same variable as one of the outputs, since it would be emptied before
    // it is read.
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
