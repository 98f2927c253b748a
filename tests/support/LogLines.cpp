/*
 * Splits log text at CR LF and recognises a date and time text at the front of a view. The small
 * parsers cut off what they match and leave the view alone on a mismatch, so a chain of them reads
 * the format left to right.
 */
#include "support/LogLines.h"

namespace qzv::test {

std::vector<std::string> LogLinesOf(const std::string& AText) {
    std::vector<std::string> L;
    // Text that ends in CR LF gives no empty last line, but a blank line inside is kept:
    // "a\r\n\r\nb" gives "a", "" and "b".
    for (size_t P = 0; P < AText.size();) {
        const size_t E = AText.find("\r\n", P);
        if (E == std::string::npos) {
            L.push_back(AText.substr(P));
            break;
        }
        L.push_back(AText.substr(P, E - P));
        P = E + 2;
    }
    return L;
}

namespace {

// Takes AMin to AMax digits off the front.
bool Digits(std::string_view& V, size_t AMin, size_t AMax) {
    size_t N = 0;
    while (N < V.size() && N < AMax && V[N] >= '0' && V[N] <= '9') ++N;
    if (N < AMin) return false;
    V.remove_prefix(N);
    return true;
}

bool Char(std::string_view& V, char C) {
    if (V.empty() || V.front() != C) return false;
    V.remove_prefix(1);
    return true;
}

bool Word(std::string_view& V, std::string_view AWord) {
    if (V.substr(0, AWord.size()) != AWord) return false;
    V.remove_prefix(AWord.size());
    return true;
}

}  // namespace

bool SkipLogTimeText(std::string_view& VText) {
    std::string_view V = VText;
    if (!(Digits(V, 1, 2) && Char(V, '/') && Digits(V, 1, 2) && Char(V, '/') && Digits(V, 4, 4))) return false;
    // The time is tried on a copy, so "1/2/2024 x" still loses its date and leaves " x".
    std::string_view LTime = V;
    if (Char(LTime, ' ') && Digits(LTime, 1, 2) && Char(LTime, ':') && Digits(LTime, 2, 2) && Char(LTime, ':') &&
        Digits(LTime, 2, 2) && Char(LTime, ' ') && (Word(LTime, "AM") || Word(LTime, "PM"))) {
        V = LTime;
    }
    VText = V;
    return true;
}

bool IsLogTimeText(std::string_view AText) { return SkipLogTimeText(AText) && AText.empty(); }

}  // namespace qzv::test
