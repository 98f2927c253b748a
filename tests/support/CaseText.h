// Small pieces for tables of test cases that report what they saw as one
// line of text.
#pragma once

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace qzv::test {

// The pieces joined by blanks. A braced list is evaluated in order, so a
// scenario may read state between its steps: Say({Step1(), State()}).
inline std::string Say(std::initializer_list<std::string> APieces) {
    std::string L;
    for (const std::string& P : APieces) L += (L.empty() ? "" : " ") + P;
    return L;
}
inline std::string Bit(bool AValue) { return AValue ? "1" : "0"; }
inline std::string Num(int64_t AValue) { return std::to_string(AValue); }

// A case's description as the name of a parameterized test.
inline std::string CaseName(const char* AText) {
    std::string L;
    for (const char* P = AText; *P; ++P) L += std::isalnum(static_cast<unsigned char>(*P)) ? *P : '_';
    return L;
}

}  // namespace qzv::test
