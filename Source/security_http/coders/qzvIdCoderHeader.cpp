/*
 * Converts header text to encoded words and back. To encode, EncodeHeaderWords turns the text into
 * charset bytes, walks them word by word, joins neighbouring words that need encoding into one run
 * and has TWordEncoder write it in Q or B form, folded to the length limit. To decode,
 * DecodeEncodedWords scans blank-separated tokens, ExtractEncodedWord cuts out charset, letter and
 * data, DecodeEncodedWordData yields the bytes, and DecodeHeaderBytes makes text of them. Encoding
 * also runs the decoder over its input to learn whether the header already reads as encoded.
 */
#include "security_http/coders/qzvIdCoderHeader.h"

#include <array>

#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/coders/qzvIdHeaderCoderBase.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// RFC 2047 section 2: an encoded word is at most 75 characters.
constexpr size_t KMaxEncodedWord = 75;
constexpr char KHexDigits[] = "0123456789ABCDEF";
constexpr const char* KEndMarker = "?=";

using TByteSet = std::array<bool, 256>;

// Both ends of a range count. With 256 entries the set can be indexed by any byte without a range
// check.
TByteSet RangeSet(std::initializer_list<std::pair<int, int>> ARanges) {
    TByteSet S{};
    for (auto [From, To] : ARanges) {
        for (int C = From; C <= To; ++C) S[static_cast<size_t>(C)] = true;
    }
    return S;
}

// Printable ASCII.
const TByteSet KPlainSet = RangeSet({{32, 126}});
// Printable ASCII without space, "=", "?" and "_".
const TByteSet KUnquotedSet = RangeSet({{33, 60}, {62, 62}, {64, 94}, {96, 126}});

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

bool IsHeaderBlank(uint8_t C) { return C == 9 || C == 10 || C == 13 || C == 32; }
bool IsWordBlank(char C) { return C == '\t' || C == ' ' || C == '\r' || C == '\n'; }

bool IsUtf8Charset(const String& ACharSet) { return SameText(ACharSet, "UTF-8") || SameText(ACharSet, "UTF8"); }

// The bytes of the character that starts at AIndex: one, or with UTF-8 the
// lead byte and its continuation bytes.
size_t CharLength(const TIdBytes& ABytes, size_t AIndex, size_t AEnd, bool AUtf8) {
    // Starting at one keeps the callers' loops moving even on a stray continuation byte; AEnd
    // stops the count at the end of the run. The bytes C3 A9 give 2.
    size_t N = 1;
    if (AUtf8) {
        while (AIndex + N < AEnd && (ABytes[AIndex + N] & 0xC0) == 0x80) ++N;
    }
    return N;
}

class TWordEncoder {
public:
    // FLetter is upper-cased for the comparisons in CloseRun, while FBegin keeps the letter as
    // passed, so 'q' selects the Q form and still appears as "q" in the output.
    TWordEncoder(const TIdBytes& ABytes, const TByteSet& ASpecials, char ALetter, const String& ACharSet)
        : FBytes(ABytes),
          FSpecials(ASpecials),
          FLetter(static_cast<char>(UpperCase(String(1, ALetter))[0])),
          FBegin("=?" + ACharSet + "?" + String(1, ALetter) + "?"),
          FUtf8(IsUtf8Charset(ACharSet)) {}

    // Appends the encoded words of [AStart, AEnd).
    void CloseRun(size_t AStart, size_t AEnd, String& VOut) const {
        VOut += FBegin;
        if (FLetter == 'Q') {
            EncodeQ(AStart, AEnd, VOut);
        } else if (FLetter == 'B') {
            EncodeB(AStart, AEnd, VOut);
        }
        VOut += KEndMarker;
    }

private:
    // Counts the closing "?=" in advance, so the length tests need only add data. "=?UTF-8?Q?" has
    // 10 characters, so counting starts at 12 and 63 remain for data.
    size_t WordStart() const { return FBegin.size() + 2; }

    void Fold(String& VOut, size_t& VCounter) const {
        VOut += KEndMarker;
        // The space after CR LF marks a continuation line. DecodeEncodedWords drops both again as
        // blanks between adjacent words.
        VOut += "\r\n ";
        VOut += FBegin;
        VCounter = WordStart();
    }

    void AppendQ(uint8_t AByte, String& VOut) const {
        // Space is tested first because it is outside KUnquotedSet and would otherwise become
        // "=20". A real "_" is outside that set too and is written "=5F", so the decoder can tell
        // the two apart.
        if (AByte == ' ') {
            VOut += '_';
        } else if (!KUnquotedSet[AByte] || FSpecials[AByte]) {
            VOut += '=';
            VOut += KHexDigits[AByte >> 4];
            VOut += KHexDigits[AByte & 15];
        } else {
            VOut += static_cast<char>(AByte);
        }
    }

    // Must agree with AppendQ on every byte, or words would outgrow the limit or fold early.
    size_t QLength(uint8_t AByte) const {
        return (AByte != ' ' && (!KUnquotedSet[AByte] || FSpecials[AByte])) ? 3 : 1;
    }

    // A character is moved to the next word whole.
    void EncodeQ(size_t AStart, size_t AEnd, String& VOut) const {
        size_t LCounter = WordStart();
        for (size_t I = AStart; I < AEnd;) {
            size_t LChar = CharLength(FBytes, I, AEnd, FUtf8);
            size_t LLength = 0;
            for (size_t K = 0; K < LChar; ++K) LLength += QLength(FBytes[I + K]);
            // With UTF-8, C3 A9 needs six characters: at a count of 69 it still fits exactly, at
            // 70 the word is closed and both bytes open the next one.
            if (LCounter + LLength > KMaxEncodedWord) Fold(VOut, LCounter);
            for (size_t K = 0; K < LChar; ++K) AppendQ(FBytes[I + K], VOut);
            LCounter += LLength;
            I += LChar;
        }
    }

    static size_t Base64Length(size_t ABytes) { return (ABytes + 2) / 3 * 4; }

    void FlushB(size_t AStart, size_t AEnd, String& VOut) const {
        if (AEnd > AStart) VOut += TIdEncoderMIME::EncodeBytes(TIdBytes(FBytes.begin() + AStart, FBytes.begin() + AEnd));
    }

    // Each word holds whole groups of three bytes while one character is one
    // byte; with UTF-8 it ends where a character ends.
    void EncodeB(size_t AStart, size_t AEnd, String& VOut) const {
        // LCounter stays at the start value, as the length is worked out afresh from LWord for
        // each character. After "=?UTF-8?B?" it is 12: 45 one-byte characters make 60 and 72 in
        // all, a 46th makes 64 and 76, so the word is cut before it.
        size_t LCounter = WordStart();
        size_t LWord = AStart;
        for (size_t I = AStart; I < AEnd;) {
            size_t LChar = CharLength(FBytes, I, AEnd, FUtf8);
            // The test I > LWord keeps at least one character in a word, so no empty word is
            // written when even the first is too long.
            if (I > LWord && LCounter + Base64Length(I + LChar - LWord) > KMaxEncodedWord) {
                FlushB(LWord, I, VOut);
                Fold(VOut, LCounter);
                LWord = I;
            }
            I += LChar;
        }
        FlushB(LWord, AEnd, VOut);
    }

    // References, not copies: the byte buffer and the set must outlive the encoder, as the locals
    // of EncodeHeaderWords do.
    const TIdBytes& FBytes;
    const TByteSet& FSpecials;
    char FLetter;
    String FBegin;
    bool FUtf8;
};

// Finds an encoded word inside [ATokenStart, ATokenEnd) of AText (0-based):
// the positions of "=?" and of the closing "=".
bool ExtractEncodedWord(const String& AText, size_t ATokenStart, size_t ATokenEnd, String& VCharSet,
                        String& VEncoding, String& VData, size_t& VStart, size_t& VEnd) {
    // The search runs through the whole text, so a match counts only if it ends inside the token.
    auto FindIn = [&](const char* ANeedle, size_t AFrom) -> size_t {
        size_t P = AText.find(ANeedle, AFrom);
        return (P == String::npos || P + std::char_traits<char>::length(ANeedle) > ATokenEnd) ? String::npos : P;
    };
    size_t LStart = FindIn("=?", ATokenStart);
    if (LStart == String::npos) return false;
    // A "*" ends the charset and opens a language tag, which is skipped: "=?UTF-8*en?Q?" yields
    // the charset "UTF-8" and the letter "Q".
    size_t LCharSetEnd = AText.find_first_of("*?", LStart + 2);
    if (LCharSetEnd == String::npos || LCharSetEnd >= ATokenEnd) return false;
    size_t LEncodingStart;
    if (AText[LCharSetEnd] == '*') {
        size_t LLanguageEnd = FindIn("?", LCharSetEnd + 1);
        if (LLanguageEnd == String::npos) return false;
        LEncodingStart = LLanguageEnd + 1;
    } else {
        LEncodingStart = LCharSetEnd + 1;
    }
    size_t LEncodingEnd = FindIn("?", LEncodingStart);
    if (LEncodingEnd == String::npos) return false;
    // Starting behind the "?" after the letter matters when the data begin with "=": in
    // "=?UTF-8?Q?=41?=" the "?=" before "41" is not the end.
    size_t LDataEnd = FindIn("?=", LEncodingEnd + 1);
    if (LDataEnd == String::npos) return false;
    VCharSet = AText.substr(LStart + 2, LCharSetEnd - LStart - 2);
    VEncoding = AText.substr(LEncodingStart, LEncodingEnd - LEncodingStart);
    VData = AText.substr(LEncodingEnd + 1, LDataEnd - LEncodingEnd - 1);
    VStart = LStart;
    VEnd = LDataEnd + 1;
    return true;
}

// Takes a full code rather than a byte, so characters beyond ASCII give -1 and cannot wrap round
// to a digit.
int HexValue(uint32_t C) {
    if (C >= '0' && C <= '9') return static_cast<int>(C - '0');
    if (C >= 'A' && C <= 'F') return static_cast<int>(C - 'A' + 10);
    if (C >= 'a' && C <= 'f') return static_cast<int>(C - 'a' + 10);
    return -1;
}

}  // namespace

//--- Decoding --------------------------------------------------------------------------

bool DecodeEncodedWordData(const String& AEncoding, const String& AData, TIdBytes& VBytes) {
    VBytes.clear();
    String LLetter = UpperCase(AEncoding);
    if (LLetter == "Q") {
        // Characters, not bytes: "the low byte of its code".
        std::vector<uint32_t> LChars;
        for (size_t I = 0; I < AData.size();) LChars.push_back(NextCodePoint(AData, I));
        for (size_t I = 0; I < LChars.size(); ++I) {
            uint32_t C = LChars[I];
            if (C == '_') {
                VBytes.push_back(32);
            } else if (C == '=' && I + 2 < LChars.size()) {
                // A pair that is not hex gives one space and is still consumed; an "=" with fewer
                // than two characters after it falls to the last branch and stays as itself.
                int H = HexValue(LChars[I + 1]), L = HexValue(LChars[I + 2]);
                VBytes.push_back(H >= 0 && L >= 0 ? static_cast<uint8_t>(H * 16 + L) : uint8_t(32));
                I += 2;
            } else {
                VBytes.push_back(static_cast<uint8_t>(C & 0xFF));
            }
        }
        return true;
    }
    if (LLetter == "B") {
        const TIdDecodeTable& T = Base64DecodeTable();
        auto V = [&T](char C) -> uint32_t {
            auto B = static_cast<uint8_t>(C);
            uint8_t X = B > 0 && B < 127 ? T[B] : 255;
            // Characters outside the alphabet, "=" among them, count as zero bits instead of
            // raising an error as in TIdDecoder4to3, so damaged data still give bytes.
            return X < 64 ? X : 0;
        };
        size_t I = 0;
        for (; I + 4 <= AData.size(); I += 4) {
            uint32_t G = (V(AData[I]) << 18) | (V(AData[I + 1]) << 12) | (V(AData[I + 2]) << 6) | V(AData[I + 3]);
            VBytes.push_back(static_cast<uint8_t>(G >> 16));
            // The fill decides how many bytes the group holds and ends the data: "TQ==" gives the
            // byte 77, "TWE=" gives 77 and 97. Whatever follows is ignored.
            if (AData[I + 3] == '=') {
                if (AData[I + 2] != '=') VBytes.push_back(static_cast<uint8_t>(G >> 8));
                return true;
            }
            VBytes.push_back(static_cast<uint8_t>(G >> 8));
            VBytes.push_back(static_cast<uint8_t>(G));
        }
        // A last group without its fill still holds one byte in two
        // characters and two in three, as for the Base64 decoder.
        size_t LLeft = AData.size() - I;
        while (LLeft > 0 && AData[I + LLeft - 1] == '=') --LLeft;
        // A single character left over carries only six bits and is dropped without an error.
        if (LLeft >= 2) {
            uint32_t G = (V(AData[I]) << 18) | (V(AData[I + 1]) << 12) | (LLeft == 3 ? V(AData[I + 2]) << 6 : 0);
            VBytes.push_back(static_cast<uint8_t>(G >> 16));
            if (LLeft == 3) VBytes.push_back(static_cast<uint8_t>(G >> 8));
        }
        return true;
    }
    if (LLetter == "8") {
        VBytes = IdTextEncoding8Bit()->GetBytes(AData);
        return true;
    }
    return false;
}

// Replaces within its own copy. LPos moves past the inserted text, so decoded text that happens to
// look like an encoded word is not decoded again, and a second word in the same token is found on
// the next round.
String DecodeEncodedWords(const String& AHeader) {
    String LResult = AHeader;
    size_t LPos = 0;
    bool LPreviousEncoded = false;
    size_t LPreviousEnd = 0;  // just after the previous encoded word's text
    while (LPos < LResult.size()) {
        size_t LTokenStart = LPos;
        while (LTokenStart < LResult.size() && IsWordBlank(LResult[LTokenStart])) ++LTokenStart;
        if (LTokenStart >= LResult.size()) break;
        size_t LTokenEnd = LTokenStart;
        while (LTokenEnd < LResult.size() && !IsWordBlank(LResult[LTokenEnd])) ++LTokenEnd;

        String LCharSet, LEncoding, LData;
        size_t LStart = 0, LEnd = 0;
        if (!ExtractEncodedWord(LResult, LTokenStart, LTokenEnd, LCharSet, LEncoding, LData, LStart, LEnd)) {
            LPos = LTokenEnd;
            // A token without an encoded word breaks the chain, so the blanks around ordinary text
            // stay.
            LPreviousEncoded = false;
            continue;
        }
        TIdBytes LBytes;
        String LText;
        if (DecodeEncodedWordData(LEncoding, LData, LBytes) && DecodeHeaderBytes(LCharSet, LBytes, LText)) {
            // Adjacent encoded words join: the blanks between them go. Text
            // before "=?" in this token is not a blank and stays.
            size_t LFrom = LStart;
            if (LPreviousEncoded) {
                bool LOnlyBlanks = true;
                for (size_t I = LPreviousEnd; I < LStart; ++I) LOnlyBlanks = LOnlyBlanks && IsWordBlank(LResult[I]);
                if (LOnlyBlanks) LFrom = LPreviousEnd;
            }
            LResult.replace(LFrom, LEnd + 1 - LFrom, LText);
            LPos = LFrom + LText.size();
        } else {
            LPos = LEnd + 1;
        }
        LPreviousEnd = LPos;
        LPreviousEncoded = true;
    }
    return LResult;
}

//--- Encoding --------------------------------------------------------------------------

String EncodeHeaderWords(const String& AHeader, const String& ASpecials, char AHeaderEncoding,
                         const String& AMimeCharSet) {
    if (AHeader.empty()) return String();
    // From here on the work is on charset bytes, so set lookups and length counts refer to what is
    // written out.
    TIdBytes LBytes = EncodeHeaderBytes(AMimeCharSet, AHeader);
    if (AHeaderEncoding == '8') return IdTextEncoding8Bit()->GetString(LBytes);

    TByteSet LPlain = KPlainSet;
    TByteSet LSpecials{};
    // The set serves twice: it marks words for encoding below and makes AppendQ write these bytes
    // as hex.
    for (uint8_t B : IdTextEncoding8Bit()->GetBytes(ASpecials)) LSpecials[B] = true;
    // A header that already holds an encoded word: a word with "=" could be
    // read as one, so it is encoded too.
    if (DecodeEncodedWords(AHeader) != AHeader) LPlain['='] = false;

    TWordEncoder LEncoder(LBytes, LSpecials, AHeaderEncoding, AMimeCharSet);
    String LOut;
    bool LRunOpen = false;
    size_t LRunStart = 0;
    size_t P = 0;
    const size_t N = LBytes.size();
    // P is the end of the previous word, R the start of the next and Q its end. If only the middle
    // two words of four need encoding, the run spans both with the blank between them, and the
    // outer blanks are copied as they are.
    while (P < N) {
        size_t R = P;
        while (R < N && IsHeaderBlank(LBytes[R])) ++R;
        size_t Q = R;
        bool LNeedsEncoding = false;
        while (Q < N && !IsHeaderBlank(LBytes[Q])) {
            LNeedsEncoding = LNeedsEncoding || !LPlain[LBytes[Q]] || LSpecials[LBytes[Q]];
            ++Q;
        }
        if (!LNeedsEncoding) {
            if (LRunOpen) {
                // Closing at P leaves the blank before the plain word outside the run; the append
                // below writes it.
                LEncoder.CloseRun(LRunStart, P, LOut);
                LRunOpen = false;
            }
            LOut.append(reinterpret_cast<const char*>(LBytes.data() + P), Q - P);
        } else if (!LRunOpen) {
            LOut.append(reinterpret_cast<const char*>(LBytes.data() + P), R - P);
            LRunOpen = true;
            LRunStart = R;
        }
        P = Q;
    }
    // Still open only when the last word needed encoding and no blanks follow: trailing blanks
    // form an empty plain word that closes the run.
    if (LRunOpen) LEncoder.CloseRun(LRunStart, N, LOut);
    return LOut;
}

}  // namespace qzv
