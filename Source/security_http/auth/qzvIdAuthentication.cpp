// The scheme base, its registry and the Basic scheme.
#include "security_http/auth/qzvIdAuthentication.h"

#include <climits>
#include <mutex>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/text/qzvIdCharsets.h"
#include "security_http/coders/qzvIdCoderMIME.h"

namespace qzv {

namespace {

//--- Registry ----------------------------------------------------------------------

struct TAuthSchemeEntry {
    String Name;
    TIdAuthenticationClass Class;
    // Sort key of the list: start-up entries stand in ascending rank, and runtime ones carry the
    // largest value so they stay at the end.
    int32_t Rank;
};

// Registrations made after start-up rank behind every unit.
constexpr int32_t KRuntimeRank = INT32_MAX;

// Lock guards Entries, and the order of Entries is the order RegisteredAuthSchemes reports. Every
// function that touches the list takes the lock itself, and the mutex is not recursive, so none of
// them may call another while holding it.
struct TAuthSchemeRegistry {
    std::mutex Lock;
    std::vector<TAuthSchemeEntry> Entries;

    // The caller must hold Lock and keep holding it while it uses the iterator, since an insert or
    // erase by another thread would invalidate it. The end iterator means the name is absent.
    std::vector<TAuthSchemeEntry>::iterator Find(const String& AName) {
        for (auto It = Entries.begin(); It != Entries.end(); ++It)
            if (SameText(It->Name, AName)) return It;
        return Entries.end();
    }
};

// Made on first use and kept for the process: registrations run from
// start-up objects of other files, in no fixed order, and may be undone
// from their shut-down.
TAuthSchemeRegistry& Registry() {
    static TAuthSchemeRegistry* LRegistry = new TAuthSchemeRegistry();
    return *LRegistry;
}

// Shared by both kinds of registration. A known name is updated where it stands, so there is at
// most one entry per name; a new one is inserted at the place its rank gives.
void Register(const String& AName, const TIdAuthenticationClass& AClass, int32_t ARank) {
    TAuthSchemeRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    auto It = R.Find(AName);
    if (It != R.Entries.end()) {
        // With "NTLM" held at rank 30, a start-up call with rank 20 fails this test and changes
        // nothing; in the other order 30 >= 20 passes and the class is replaced. A runtime call
        // replaces the class whatever the rank.
        if (ARank >= It->Rank || ARank == KRuntimeRank) {
            It->Class = AClass;
            // A runtime call leaves the rank alone, because the entry does not move and its rank
            // must go on matching its place.
            if (ARank != KRuntimeRank) It->Rank = ARank;
        }
        return;
    }
    auto LPlace = R.Entries.end();
    if (ARank != KRuntimeRank) {
        // Stops at the first larger rank, so equal ranks keep their order of arrival. With ranks
        // 10 and 40 present, 20 goes between them.
        LPlace = R.Entries.begin();
        while (LPlace != R.Entries.end() && LPlace->Rank <= ARank) ++LPlace;
    }
    R.Entries.insert(LPlace, TAuthSchemeEntry{AName, AClass, ARank});
}

// Registers "Basic" at start-up.
struct TBasicStartUp {
    TBasicStartUp() {
        RegisterAuthSchemeAtStartUp("Basic", TIdAuthenticationClass::Of<TIdBasicAuthentication>(),
                                    AuthStartUpRankBasic);
    }
} GBasicStartUp;

}  // namespace

void RegisterAuthScheme(const String& AName, const TIdAuthenticationClass& AClass) {
    Register(AName, AClass, KRuntimeRank);
}

void RegisterAuthSchemeAtStartUp(const String& AName, const TIdAuthenticationClass& AClass, int32_t ARank) {
    Register(AName, AClass, ARank);
}

void UnregisterAuthScheme(const String& AName) {
    TAuthSchemeRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    auto It = R.Find(AName);
    if (It != R.Entries.end()) R.Entries.erase(It);
}

TIdAuthenticationClass FindAuthScheme(const String& AName) {
    TAuthSchemeRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    auto It = R.Find(AName);
    // The class reference is copied out under the lock, so the result stays usable if the entry is
    // replaced or removed afterwards.
    return It == R.Entries.end() ? TIdAuthenticationClass() : It->Class;
}

std::vector<String> RegisteredAuthSchemes() {
    TAuthSchemeRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    // The names are copied, so the caller can walk them without the lock while registrations
    // change.
    std::vector<String> LNames;
    for (const TAuthSchemeEntry& E : R.Entries) LNames.push_back(E.Name);
    return LNames;
}

//--- Challenge parameters ------------------------------------------------------------

String TakeQuotedValue(String& VText) {
    // Index 0 is the opening quote, which the caller has already checked.
    size_t I = 1;
    String LValue;
    while (I < VText.size() && VText[I] != '"') {
        // A backslash that is the very last character has nothing to escape and is kept as itself.
        if (VText[I] == '\\' && I + 1 < VText.size()) ++I;
        LValue += VText[I++];
    }
    // Also removes the closing quote; when it is missing, the whole text has been consumed and
    // VText ends up empty.
    VText.erase(0, I < VText.size() ? I + 1 : VText.size());
    return LValue;
}

// Each round takes one name and one value off the front of a working copy. For realm="a, b",
// charset=UTF-8 the quoted branch keeps the comma inside the realm, and the second round reads
// charset.
void ParseAuthParams(const String& AText, TStrings& VParams) {
    String LRest = AText;
    while (!LRest.empty()) {
        const String LName = Trim(SplitOffText(LRest, "="));
        LRest = TrimLeft(LRest);
        String LValue;
        if (!LRest.empty() && LRest[0] == '"') {
            LValue = TakeQuotedValue(LRest);
            // Drops whatever stands between the closing quote and the next comma, so the next
            // round begins at a name.
            SplitOffText(LRest, ",");
        } else {
            LValue = Trim(SplitOffText(LRest, ","));
        }
        VParams.Add(LName + "=" + LValue);
        LRest = TrimLeft(LRest);
    }
}

//--- TIdAuthentication ---------------------------------------------------------------

TIdAuthentication::TIdAuthentication() { FParams.SetCaseSensitive(false); }

void TIdAuthentication::SetAuthParams(const TStrings& AValue) {
    TUpdateScope<TStrings> LUpdate(FAuthParams);
    FAuthParams.Clear();
    for (int32_t I = 0; I < AValue.Count(); ++I) FAuthParams.Add(AValue.Strings(I));
}

// The credentials are kept as the raw text after the separator: the header
// list's own value form trims, and a blank at either end of a password is
// part of it.
String TIdAuthentication::ParamText(const char* AName) const {
    const int32_t LIndex = FParams.IndexOfName(AName);
    if (LIndex < 0) return String();
    const String LLine = FParams.Strings(LIndex);
    // The value starts after the name and the separator: for "Username" and a two-character
    // separator that is index 10.
    const size_t LStart = std::char_traits<char>::length(AName) + FParams.NameValueSeparator().size();
    return LLine.size() > LStart ? LLine.substr(LStart) : String();
}

// Keeps at most one line per name, and none for an empty value, so an absent credential and an
// empty one read the same.
void TIdAuthentication::SetParamText(const char* AName, const String& AValue) {
    const int32_t LIndex = FParams.IndexOfName(AName);
    if (AValue.empty()) {
        if (LIndex >= 0) FParams.Delete(LIndex);
        return;
    }
    const String LLine = String(AName) + FParams.NameValueSeparator() + AValue;
    if (LIndex < 0)
        FParams.Add(LLine);
    else
        FParams.SetStrings(LIndex, LLine);
}

String TIdAuthentication::Username() const { return ParamText("Username"); }

void TIdAuthentication::SetUsername(const String& AValue) { SetParamText("Username", AValue); }

String TIdAuthentication::Password() const { return ParamText("Password"); }

void TIdAuthentication::SetPassword(const String& AValue) { SetParamText("Password", AValue); }

void TIdAuthentication::SetRequest(const String&, const String&) {}

String TIdAuthentication::ChallengeLineFor(const String& AScheme) const {
    for (int32_t I = 0; I < FAuthParams.Count(); ++I) {
        const String LLine = FAuthParams.Strings(I);
        if (TextStartsWithNoCase(LLine, AScheme)) return LLine;
    }
    return String();
}

String TIdAuthentication::ChallengeTextFor(const String& AScheme) const {
    const String LLine = ChallengeLineFor(AScheme);
    // An empty line has no blank either, so a missing challenge and a bare scheme name both take
    // the empty result.
    const size_t LSpace = LLine.find(' ');
    return LSpace == String::npos ? String() : LLine.substr(LSpace + 1);
}

//--- TIdBasicAuthentication ----------------------------------------------------------

TIdAuthWhatsNext TIdBasicAuthentication::DecideNext() {
    TStringList LParams;
    ParseAuthParams(ChallengeTextFor("Basic"), LParams);
    FRealm = LParams.Values("realm");
    FCharset = LParams.Values("charset");
    // The alternative names are tried in this order, and only while no earlier one gave a value.
    for (const char* LName : {"accept-charset", "encoding", "enc"})
        if (FCharset.empty()) FCharset = LParams.Values(LName);
    if (FCharset.empty()) FCharset = "ISO-8859-1";
    // Realm and charset are already stored when the program is asked, so the caller can read
    // Realm() before it supplies a user name.
    return Username().empty() ? wnAskTheProgram : wnDoRequest;
}

String TIdBasicAuthentication::Authentication() {
    // The charset decides the bytes under the Base64: an é is the single byte E9 in ISO-8859-1 but
    // C3 A9 in UTF-8.
    return "Basic " + TIdEncoderMIME::EncodeString(Username() + ":" + Password(), EncodingForCharset(FCharset));
}

}  // namespace qzv
