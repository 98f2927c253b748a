#include "security_http/auth/qzvIdAuthenticationDigest.h"

#include "foundation/core/qzvIdGlobal.h"
#include "platform/win/Bcrypt.h"
#include "security_http/digest/qzvIdHMAC.h"
#include "security_http/digest/qzvIdFIPS.h"

namespace qzv {

namespace {

//--- Helpers ---------------------------------------------------------------------

// RFC 7616 quoted-string: a quote or backslash gets a backslash before it.
void AppendQuoted(String& AOut, const char* AName, const String& AValue) {
    AOut += AName;
    AOut += "=\"";
    for (char C : AValue) {
        if (C == '"' || C == '\\') AOut += '\\';
        AOut += C;
    }
    AOut += '"';
}

// A line break or NUL would end the header line or the parameter early.
void CheckValue(const char* AName, const String& AValue) {
    if (AValue.find_first_of(String("\r\n\0", 3)) != String::npos)
        throw EIdException(Format(RSHTTPDigestBadValue, {AName}));
}

bool HasQop(const TStringList& AOptions, const char* AQop) {
    for (int32_t I = 0; I < AOptions.Count(); ++I)
        if (SameText(AOptions.Strings(I), AQop)) return true;
    return false;
}

// Registers "Digest" at start-up and removes it at shut-down.
struct TDigestStartUp {
    TDigestStartUp() {
        RegisterAuthSchemeAtStartUp("Digest", TIdAuthenticationClass::Of<TIdDigestAuthentication>(),
                                    AuthStartUpRankDigest);
    }
    ~TDigestStartUp() { UnregisterAuthScheme("Digest"); }
} GDigestStartUp;

}  // namespace

//--- TIdDigestAuthentication --------------------------------------------------------

TIdDigestAuthentication::TIdDigestAuthentication() { CheckMD5Permitted(); }

void TIdDigestAuthentication::SetRequest(const String& AMethod, const String& AUri) {
    FMethod = AMethod;
    FUri = AUri;
}

void TIdDigestAuthentication::SetEntityBody(const String& AValue) {
    FEntityBody = AValue;
    FEntityBodySet = true;
}

String TIdDigestAuthentication::H(const String& AText) { return LowerCase(FHash.HashStringAsHex(AText)); }

String TIdDigestAuthentication::NewCnonce() {
    uint8_t LRandom[16];
    if (win::BCryptGenRandom(nullptr, LRandom, sizeof(LRandom), win::BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
        win::STATUS_SUCCESS)
        throw EIdException(RSHMACRandomSourceFailed);
    return LowerCase(FHash.HashBytesAsHex(TIdBytes(LRandom, LRandom + sizeof(LRandom))));
}

TIdAuthWhatsNext TIdDigestAuthentication::DecideNext() {
    if (FCurrentStep != 0) return wnDoRequest;
    FDomain.Clear();
    FQopOptions.Clear();
    String LLine = ChallengeLineFor("Digest");
    const size_t LSpace = LLine.find(' ');
    LLine = LSpace == String::npos ? String() : LLine.substr(LSpace + 1);
    TStringList LParams;
    ParseAuthParams(LLine, LParams);

    FRealm = LParams.Values("realm");
    const String LNonce = LParams.Values("nonce");
    if (LNonce != FNonce) {
        FNonceCount = 1;
        FNonce = LNonce;
    }
    String LDomain = LParams.Values("domain");
    while (!LDomain.empty()) {
        const String LItem = SplitOffText(LDomain, " ");
        if (!LItem.empty()) FDomain.Add(LItem);
    }
    FOpaque = LParams.Values("opaque");
    FStale = SameText(LParams.Values("stale"), "True");
    FAlgorithm = LParams.Values("algorithm");
    FQopOptions.SetCommaText(LParams.Values("qop"));

    if (FAlgorithm.empty()) FAlgorithm = "MD5";
    if (!SameText(FAlgorithm, "MD5") && !SameText(FAlgorithm, "MD5-sess"))
        throw EIdInvalidAlgorithm(RSHTTPAuthInvalidHash);

    if (Username().empty()) return wnAskTheProgram;
    FCurrentStep = 1;
    return wnDoRequest;
}

String TIdDigestAuthentication::Authentication() {
    if (FCurrentStep == 0) return "Digest";
    if (FCurrentStep != 1) return String();
    const String LUser = Username();
    CheckValue("username", LUser);
    CheckValue("realm", FRealm);
    CheckValue("nonce", FNonce);
    CheckValue("uri", FUri);
    CheckValue("opaque", FOpaque);

    const String LCnonce = NewCnonce();
    String LA1 = LUser + ":" + FRealm + ":" + Password();
    if (SameText(FAlgorithm, "MD5-sess")) LA1 = H(LA1) + ":" + FNonce + ":" + LCnonce;
    String LA2 = FMethod + ":" + FUri;
    String LQop;
    // "auth-int" only with a body to hash, unless it is all the server offers.
    const bool LAuthInt = HasQop(FQopOptions, "auth-int");
    if (LAuthInt && (FEntityBodySet || !HasQop(FQopOptions, "auth")))
        LQop = "auth-int";
    else if (HasQop(FQopOptions, "auth"))
        LQop = "auth";
    if (LQop == "auth-int") LA2 += ":" + H(FEntityBody);
    const String LNc = IntToHex(static_cast<uint32_t>(FNonceCount), 8);
    const String LResponse = LQop.empty()
                                 ? H(H(LA1) + ":" + FNonce + ":" + H(LA2))
                                 : H(H(LA1) + ":" + FNonce + ":" + LNc + ":" + LCnonce + ":" + LQop + ":" + H(LA2));

    String LValue = "Digest ";
    AppendQuoted(LValue, "username", LUser);
    LValue += ", ";
    AppendQuoted(LValue, "realm", FRealm);
    LValue += ", ";
    AppendQuoted(LValue, "nonce", FNonce);
    LValue += ", ";
    AppendQuoted(LValue, "algorithm", FAlgorithm);
    LValue += ", ";
    AppendQuoted(LValue, "uri", FUri);
    if (!LQop.empty()) {
        LValue += ", ";
        AppendQuoted(LValue, "qop", LQop);
        LValue += ", nc=" + LNc + ", ";
        AppendQuoted(LValue, "cnonce", LCnonce);
    }
    LValue += ", ";
    AppendQuoted(LValue, "response", LResponse);
    if (!FOpaque.empty()) {
        LValue += ", ";
        AppendQuoted(LValue, "opaque", FOpaque);
    }
    ++FNonceCount;
    FCurrentStep = 0;
    return LValue;
}

}  // namespace qzv
