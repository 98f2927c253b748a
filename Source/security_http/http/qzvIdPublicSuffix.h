// The public suffix list: the domains under which anyone may register names
// ("com", "co.uk", "*.ck" but not "www.ck"). A cookie may not claim such a
// domain, or it would reach every site registered under it (RFC 6265
// section 5.3, step 5).
#pragma once

#include <memory>
#include <unordered_set>

#include "platform/rtl/Classes.h"

namespace qzv {

// Where Debian's publicsuffix package puts the list.
inline constexpr const char* IdPublicSuffixListFile = "/usr/share/publicsuffix/public_suffix_list.dat";

class TIdPublicSuffixList {
public:
    // Adds the rules of the list's text format: one rule a line, read up to
    // the first blank; "//" comments and empty lines skipped; "*." for a
    // wildcard label, "!" for an exception. Rules in Unicode are kept in
    // their ASCII (Punycode) form too.
    void AddRules(const TStrings& ALines);
    // False when the file cannot be read (the list then stays as it was).
    bool LoadFromFile(const String& AFileName);

    // Whether ADomain (case ignored, one trailing dot ignored) is a public
    // suffix. A single label always is (the list's implicit "*" rule), even
    // with no rules loaded; an empty text is too.
    bool IsPublicSuffix(const String& ADomain) const;
    size_t RuleCount() const { return FRules.size() + FWildcards.size() + FExceptions.size(); }

private:
    void AddRule(const String& ARule);

    std::unordered_set<String> FRules;
    // The part after "*." of wildcard rules.
    std::unordered_set<String> FWildcards;
    // The part after "!" of exception rules.
    std::unordered_set<String> FExceptions;
};

// The process-wide list: the one given to SetPublicSuffixList, else the file
// IdPublicSuffixListFile read on first use (no rules when it is missing).
std::shared_ptr<const TIdPublicSuffixList> PublicSuffixList();
// Null goes back to the file.
void SetPublicSuffixList(std::shared_ptr<const TIdPublicSuffixList> AList);
// PublicSuffixList()->IsPublicSuffix(ADomain).
bool IsPublicSuffixDomain(const String& ADomain);

}  // namespace qzv
