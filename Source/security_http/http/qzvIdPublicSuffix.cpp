/*
 * Sorts public suffix rules into three hash sets (plain names, wildcard parents, exceptions) and
 * tells by lookup whether a domain is a public suffix. Rules and queries are both lower-cased, so
 * they compare as plain text. One list serves the process: GListLock guards only the pointer, and
 * a caller's shared_ptr keeps its list alive when another one is set.
 */
#include "security_http/http/qzvIdPublicSuffix.h"

#include <mutex>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/IdnStandIn.h"

namespace qzv {

namespace {

bool IsAsciiText(const String& AText) {
    for (char C : AText)
        if (static_cast<unsigned char>(C) >= 0x80) return false;
    return true;
}

std::mutex GListLock;
std::shared_ptr<const TIdPublicSuffixList> GList;

}  // namespace

void TIdPublicSuffixList::AddRule(const String& ARule) {
    String LRule = LowerCase(ARule);
    std::unordered_set<String>* LSet = &FRules;
    if (StartsStr("!", LRule)) {
        LSet = &FExceptions;
        LRule.erase(0, 1);
    } else if (StartsStr("*.", LRule)) {
        LSet = &FWildcards;
        LRule.erase(0, 2);
    }
    if (LRule.empty()) return;
    LSet->insert(LRule);
    // Hosts come in either form; the list writes names in Unicode.
    String LAscii;
    if (!IsAsciiText(LRule) && win::HostNameToAscii(LRule, LAscii)) LSet->insert(LowerCase(LAscii));
}

void TIdPublicSuffixList::AddRules(const TStrings& ALines) {
    for (int32_t I = 0; I < ALines.Count(); ++I) {
        const String LLine = Trim(ALines.Strings(I));
        if (LLine.empty() || StartsStr("//", LLine)) continue;
        // Without a blank LEnd is npos, and substr then takes the whole line.
        const size_t LEnd = LLine.find_first_of(" \t");
        AddRule(LLine.substr(0, LEnd));
    }
}

bool TIdPublicSuffixList::LoadFromFile(const String& AFileName) {
    if (!FileExists(AFileName)) return false;
    TStringList LLines;
    try {
        LLines.LoadFromFile(AFileName);
    } catch (const Exception&) {
        return false;
    }
    AddRules(LLines);
    return true;
}

bool TIdPublicSuffixList::IsPublicSuffix(const String& ADomain) const {
    String LDomain = LowerCase(ADomain);
    if (!LDomain.empty() && LDomain.back() == '.') LDomain.pop_back();
    const size_t LDot = LDomain.find('.');
    // Also ensures that LDot is a real position for the substr below.
    if (LDot == String::npos) return true;
    if (FExceptions.count(LDomain)) return false;
    if (FRules.count(LDomain)) return true;
    // A wildcard covers exactly one label: "a.ck" looks up "ck" and matches "*.ck", "b.a.ck" looks
    // up "a.ck" and does not.
    return FWildcards.count(LDomain.substr(LDot + 1)) > 0;
}

std::shared_ptr<const TIdPublicSuffixList> PublicSuffixList() {
    std::lock_guard<std::mutex> LGuard(GListLock);
    if (!GList) {
        auto LList = std::make_shared<TIdPublicSuffixList>();
        // A failed load still leaves an empty list in GList, so the file is not tried again on the
        // next call.
        LList->LoadFromFile(IdPublicSuffixListFile);
        GList = std::move(LList);
    }
    return GList;
}

void SetPublicSuffixList(std::shared_ptr<const TIdPublicSuffixList> AList) {
    std::lock_guard<std::mutex> LGuard(GListLock);
    GList = std::move(AList);
}

bool IsPublicSuffixDomain(const String& ADomain) { return PublicSuffixList()->IsPublicSuffix(ADomain); }

}  // namespace qzv
