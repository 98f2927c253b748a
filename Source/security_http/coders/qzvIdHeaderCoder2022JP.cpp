#include "security_http/coders/qzvIdHeaderCoder2022JP.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

constexpr uint8_t KEsc = 0x1B;

// JIS X 0208 codes of the full-width forms of the half-width katakana
// 0xA1 to 0xDF (Shift_JIS), in order.
constexpr uint16_t KHalfWidthKana[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529, 0x2563, 0x2565,
    0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B, 0x252D, 0x252F, 0x2531, 0x2533,
    0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541, 0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C,
    0x254D, 0x254E, 0x254F, 0x2552, 0x2555, 0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564,
    0x2566, 0x2568, 0x2569, 0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C,
};

constexpr uint8_t KVoicedMark = 0xDE;
constexpr uint8_t KSemiVoicedMark = 0xDF;
// "U" with the voiced mark ("VU").
constexpr uint16_t KVoicedU = 0x2574;

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

// The voiced form of a half-width kana (0 when JIS X 0208 has none): the
// KA to TO rows and the HA row are one code above their plain forms.
uint16_t VoicedForm(uint8_t AKana) {
    if (AKana == 0xB3) return KVoicedU;
    if ((AKana >= 0xB6 && AKana <= 0xC4) || (AKana >= 0xCA && AKana <= 0xCE)) {
        return static_cast<uint16_t>(KHalfWidthKana[AKana - 0xA1] + 1);
    }
    return 0;
}

// The HA row takes the semi-voiced mark: two codes above.
uint16_t SemiVoicedForm(uint8_t AKana) {
    if (AKana >= 0xCA && AKana <= 0xCE) return static_cast<uint16_t>(KHalfWidthKana[AKana - 0xA1] + 2);
    return 0;
}

bool IsLeadByte(uint8_t B) { return (B >= 0x81 && B <= 0x9F) || (B >= 0xE0 && B <= 0xEF); }
bool IsTrailByte(uint8_t B) { return B >= 0x40 && B <= 0xFC && B != 0x7F; }

// The inverse of the decoder's arithmetic.
uint16_t ShiftJISToJIS(uint8_t S1, uint8_t S2) {
    int LBase = S1 < 0xA0 ? S1 - 113 : S1 - 177;
    int C1, C2;
    if (S2 < 0x9F) {
        C1 = LBase * 2 + 1;
        C2 = S2 < 0x7F ? S2 - 31 : S2 - 32;
    } else {
        C1 = LBase * 2 + 2;
        C2 = S2 - 126;
    }
    return static_cast<uint16_t>((C1 << 8) | C2);
}

}  // namespace

//--- TIdHeaderCoder2022JP ------------------------------------------------------------

TIdHeaderCoderClass TIdHeaderCoder2022JP::Instance() {
    static const TIdHeaderCoder2022JP LInstance;
    return &LInstance;
}

bool TIdHeaderCoder2022JP::CanHandle(const String& ACharSet) const { return SameText(ACharSet, "ISO-2022-JP"); }

String TIdHeaderCoder2022JP::Decode(const String&, const TIdBytes& AData) const {
    TIdBytes LOut;
    bool LDouble = false;
    size_t I = 0;
    while (I < AData.size()) {
        uint8_t B = AData[I];
        if (B == KEsc) {
            // An escape needs its two bytes; a short one is dropped.
            if (I + 2 < AData.size()) {
                uint8_t B1 = AData[I + 1], B2 = AData[I + 2];
                if (B1 == '$' && B2 == 'B') LDouble = true;
                if (B1 == '(' && B2 == 'B') LDouble = false;
                I += 3;
            } else {
                I = AData.size();
            }
            continue;
        }
        if (!LDouble) {
            LOut.push_back(B);
            ++I;
            continue;
        }
        if (I + 1 >= AData.size()) break;  // a lone last byte
        uint8_t C1 = B, C2 = AData[I + 1];
        I += 2;
        LOut.push_back(static_cast<uint8_t>(((C1 - 1) >> 1) + (C1 < 95 ? 113 : 177)));
        if (C1 & 1) {
            LOut.push_back(static_cast<uint8_t>(C2 + (C2 < 96 ? 31 : 32)));
        } else {
            LOut.push_back(static_cast<uint8_t>(C2 + 126));
        }
    }
    return IdTextEncoding8Bit()->GetString(LOut);
}

TIdBytes TIdHeaderCoder2022JP::Encode(const String&, const String& AData) const {
    const TIdBytes LIn = IdTextEncoding8Bit()->GetBytes(AData);
    TIdBytes LOut;
    bool LDouble = false;
    auto PutJIS = [&](uint16_t ACode) {
        if (!LDouble) {
            LOut.insert(LOut.end(), {KEsc, '$', 'B'});
            LDouble = true;
        }
        LOut.push_back(static_cast<uint8_t>(ACode >> 8));
        LOut.push_back(static_cast<uint8_t>(ACode & 0xFF));
    };
    size_t I = 0;
    while (I < LIn.size()) {
        uint8_t B = LIn[I];
        if (B < 0x80) {
            if (LDouble) {
                LOut.insert(LOut.end(), {KEsc, '(', 'B'});
                LDouble = false;
            }
            LOut.push_back(B);
            ++I;
        } else if (IsLeadByte(B)) {
            // Without a valid trail byte the pair is dropped.
            if (I + 1 < LIn.size() && IsTrailByte(LIn[I + 1])) PutJIS(ShiftJISToJIS(B, LIn[I + 1]));
            I += 2;
        } else if (B >= 0xA1 && B <= 0xDF) {
            uint16_t LCode = KHalfWidthKana[B - 0xA1];
            uint8_t LNext = I + 1 < LIn.size() ? LIn[I + 1] : 0;
            if (LNext == KVoicedMark && VoicedForm(B)) {
                LCode = VoicedForm(B);
                ++I;
            } else if (LNext == KSemiVoicedMark && SemiVoicedForm(B)) {
                LCode = SemiVoicedForm(B);
                ++I;
            }
            PutJIS(LCode);
            ++I;
        } else if (B >= 0xF0 && B <= 0xFC) {
            I += 2;  // with the character after it
        } else {
            ++I;  // 0x80, 0xA0, 0xFD to 0xFF
        }
    }
    if (LDouble) LOut.insert(LOut.end(), {KEsc, '(', 'B'});
    return LOut;
}

//--- Start-up and shut-down --------------------------------------------------------

namespace {

struct T2022JPCoderUnit {
    T2022JPCoderUnit() { AddHeaderCoderClass(TIdHeaderCoder2022JP::Instance()); }
    ~T2022JPCoderUnit() { RemoveHeaderCoderClass(TIdHeaderCoder2022JP::Instance()); }
};

const T2022JPCoderUnit G2022JPCoderUnit;

}  // namespace

}  // namespace qzv
