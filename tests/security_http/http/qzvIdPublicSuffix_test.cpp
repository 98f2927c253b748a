/*
 * Checks how public suffix rules sort domains into suffixes and ordinary names. Rules are loaded
 * from lines in the test, from a path that does not exist and from the list installed on the
 * system, and the resulting list is then asked about single domains. The last test also goes
 * through the free function, which uses a shared list.
 */
#include "security_http/http/qzvIdPublicSuffix.h"

#include <gtest/gtest.h>

#include "platform/rtl/FileUtils.h"

namespace qzv {
namespace {

TIdPublicSuffixList ListOf(std::initializer_list<String> ALines) {
    TStringList LLines;
    LLines.AddStrings(ALines);
    TIdPublicSuffixList LList;
    LList.AddRules(LLines);
    return LList;
}

TEST(PublicSuffixList, RulesWildcardsAndExceptions) {
    const TIdPublicSuffixList L = ListOf({"// a comment", "", "com", "co.uk  trailing words", "*.ck", "!www.ck",
                                          "*.kawasaki.jp", "!city.kawasaki.jp", "\xE5\x85\xAC\xE5\x8F\xB8.cn"});
    struct TCase {
        const char* Domain;
        bool Suffix;
    } const KCases[] = {
        {"com", true},
        {"COM.", true},
        {"example.com", false},
        {"co.uk", true},
        {"example.co.uk", false},
        {"uk", true},                  // a single label always is
        {"intranet", true},
        {"foo.ck", true},              // "*.ck"
        {"www.ck", false},             // its exception
        {"a.foo.ck", false},
        {"x.kawasaki.jp", true},
        {"city.kawasaki.jp", false},
        {"kawasaki.jp", false},
        {"\xE5\x85\xAC\xE5\x8F\xB8.cn", true},  // the rule as written
        {"xn--55qx5d.cn", true},                // and its ASCII form
        {"example.xn--55qx5d.cn", false},
        {"", true},
    };
    // The wildcard stands for exactly one label: foo.ck matches, a.foo.ck has one too many and
    // kawasaki.jp one too few.
    for (const TCase& C : KCases) EXPECT_EQ(L.IsPublicSuffix(C.Domain), C.Suffix) << C.Domain;
    // The comment and the empty line add nothing; the rule with non-ASCII letters is stored as
    // written and as xn--, so 7 + 1 = 8.
    EXPECT_EQ(L.RuleCount(), 8u);  // seven rules, one of them in two forms
}

TEST(PublicSuffixList, WithoutRulesOnlySingleLabelsAreSuffixes) {
    TIdPublicSuffixList LEmpty;
    // A failed load returns false and leaves the list usable, with only the single-label rule.
    EXPECT_FALSE(LEmpty.LoadFromFile("/nonexistent/public_suffix_list.dat"));
    EXPECT_TRUE(LEmpty.IsPublicSuffix("com"));
    EXPECT_FALSE(LEmpty.IsPublicSuffix("co.uk"));
}

// The list the project installs (Debian's publicsuffix package).
TEST(PublicSuffixList, TheSystemList) {
    ASSERT_TRUE(FileExists(IdPublicSuffixListFile)) << "install the publicsuffix package (scripts/deps.sh)";
    TIdPublicSuffixList L;
    ASSERT_TRUE(L.LoadFromFile(IdPublicSuffixListFile));
    EXPECT_GT(L.RuleCount(), 5000u);
    for (const char* LSuffix : {"com", "co.uk", "github.io", "xn--55qx5d.cn", "foo.ck"})
        EXPECT_TRUE(L.IsPublicSuffix(LSuffix)) << LSuffix;
    for (const char* LDomain : {"example.com", "example.co.uk", "www.ck"})
        EXPECT_FALSE(L.IsPublicSuffix(LDomain)) << LDomain;

    // After null the free function must still know co.uk, which a list without rules would deny.
    SetPublicSuffixList(nullptr);
    EXPECT_TRUE(IsPublicSuffixDomain("co.uk"));
    EXPECT_FALSE(IsPublicSuffixDomain("example.co.uk"));
}

}  // namespace
}  // namespace qzv
