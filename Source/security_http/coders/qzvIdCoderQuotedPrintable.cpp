/*
 * Writes a stream as quoted-printable text. Encode reads all the input, cuts it at line ends and
 * passes each line to EncodeLine, which appends to one shared string; that string goes out in a
 * single write, and empty input writes nothing.
 */
#include "security_http/coders/qzvIdCoderQuotedPrintable.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// An output line is broken once it reaches this length.
constexpr size_t KSoftBreakAt = 70;
constexpr char KHexDigits[] = "0123456789ABCDEF";

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

void EncodeLine(const uint8_t* ALine, size_t ALength, String& VOut) {
    size_t N = 0;
    for (size_t I = 0; I < ALength; ++I) {
        uint8_t C = ALine[I];
        bool LLast = I + 1 == ALength;
        // N is zero after a soft break too, so a "." there also becomes "=2E".
        bool LPlain = (C >= 33 && C <= 126 && C != '=' && !(C == '.' && N == 0)) ||
                      ((C == ' ' || C == '\t') && !LLast);
        if (LPlain) {
            VOut += static_cast<char>(C);
            N += 1;
        } else {
            VOut += '=';
            VOut += KHexDigits[C >> 4];
            VOut += KHexDigits[C & 15];
            N += 3;
        }
        // Tested after the character is written: an escape begun at 69 reaches 72, and the "="
        // makes 73, within the format's limit of 76.
        if (N >= KSoftBreakAt) {
            VOut += "=\r\n";
            N = 0;
        }
    }
    VOut += "\r\n";
}

}  // namespace

//--- TIdEncoderQuotedPrintable -------------------------------------------------------

void TIdEncoderQuotedPrintable::Encode(TStream* ASrcStream, TStream* ADestStream, int32_t) {
    TIdBytes LData = ReadCoderInput(ASrcStream);
    if (LData.empty()) return;

    String LOut;
    size_t LStart = 0;
    while (LStart < LData.size()) {
        size_t LEnd = LStart;
        while (LEnd < LData.size() && LData[LEnd] != '\n') ++LEnd;
        // Fixed before LEnd steps back over a CR, so the next line starts behind the LF.
        size_t LNext = LEnd < LData.size() ? LEnd + 1 : LEnd;
        // CR LF ends the line too; a CR alone is part of it.
        if (LEnd < LData.size() && LEnd > LStart && LData[LEnd - 1] == '\r') --LEnd;
        EncodeLine(LData.data() + LStart, LEnd - LStart, LOut);
        LStart = LNext;
    }
    ADestStream->WriteBuffer(LOut.data(), static_cast<int64_t>(LOut.size()));
}

}  // namespace qzv
