/*
 * Pins the two-way mapping between algorithm codes and their names, the exact matching of names,
 * and the predicates that sort codes into families. The tests share no state. They cast loop
 * counters to the enum, so they rely on its values running without a gap from jwtHS256 as 1 to
 * jwtES512 as 9.
 */
#include "ai/jwt/qzvHTTP_JWT_Types.h"

#include <gtest/gtest.h>

namespace qzv {
namespace {

TEST(JWTAlgorithmNames, EveryAlgorithmRoundTripsByItsName) {
    const char* KNames[] = {"HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256", "ES384", "ES512"};
    for (int I = jwtHS256; I <= jwtES512; ++I) {
        const auto LAlgorithm = static_cast<TqzvHTTP_JWT_Algorithm>(I);
        EXPECT_EQ(JWTAlgorithmToString(LAlgorithm), KNames[I - 1]);
        EXPECT_EQ(StringToJWTAlgorithm(KNames[I - 1]), LAlgorithm);
    }
    EXPECT_EQ(JWTAlgorithmToString(jwtNone), "");
    EXPECT_EQ(JWTAlgorithmToString(static_cast<TqzvHTTP_JWT_Algorithm>(10)), "");
}

TEST(JWTAlgorithmNames, OnlyTheExactNameIsKnown) {
    for (const char* LText : {"es512", "Hs256", "none", "", " ES256", "ES256 ", "ES5120"})
        EXPECT_EQ(StringToJWTAlgorithm(LText), jwtNone) << LText;
    EXPECT_EQ(StringToJWTAlgorithm("ES512"), jwtES512);
}

TEST(JWTAlgorithmNames, FamiliesByCode) {
    // The range takes in 0 and 10, one code beyond each end, which belong to no family.
    for (int I = 0; I <= 10; ++I) {
        EXPECT_EQ(IsJWTAlgorithmHMAC(I), I >= 1 && I <= 3) << I;
        EXPECT_EQ(IsJWTAlgorithmRSA(I), I >= 4 && I <= 6) << I;
        EXPECT_EQ(IsJWTAlgorithmES(I), I >= 7 && I <= 9) << I;
    }
}

}  // namespace
}  // namespace qzv
