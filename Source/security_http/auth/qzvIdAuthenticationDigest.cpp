/*
 * Answers a Digest challenge with a hash that proves knowledge of the password without sending it.
 * DecideNext parses the challenge at step 0 and moves to step 1; Authentication then builds one
 * header value from the stored fields and goes back to step 0, so each value needs a new call of
 * Next before it. SetRequest must have supplied the method and URI by then, as both are hashed.
 * The nonce count and the digest of user, realm and password outlive a single exchange, which lets
 * one object answer repeated challenges.
 */
#include "security_http/auth/qzvIdAuthenticationDigest.h"

#include "foundation/base/qzvBase_Helpers.h"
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
    // Copies whole runs between escapes. For a"b the run a is written, then a backslash, and LFrom
    // stays on the quote so that the last run is "b with its quote.
    size_t LFrom = 0;
    for (size_t P = 0; P < AValue.size(); ++P) {
        if (AValue[P] != '"' && AValue[P] != '\\') continue;
        AOut.append(AValue, LFrom, P - LFrom);
        AOut += '\\';
        LFrom = P;
    }
    AOut.append(AValue, LFrom, String::npos);
    AOut += '"';
}

// A line break or NUL would end the header line or the parameter early.
void CheckValue(const char* AName, const String& AValue) {
    for (char C : AValue)
        if (C == '\r' || C == '\n' || C == '\0') throw EIdException(Format(RSHTTPDigestBadValue, {AName}));
}

// Whether the default encoding gives an ASCII text's own bytes.
bool DefaultEncodingKeepsAscii() {
    // Encodings not listed may give other bytes for the same characters, as UTF-16 does, so they
    // take the encoder path in H.
    switch (IdDefaultTextEncodingType()) {
        case encDefault:
        case enc8Bit:
        case encASCII:
        case encUTF8: return true;
        default: return false;
    }
}

bool IsAscii(const String& AText) {
    for (char C : AText)
        if (static_cast<uint8_t>(C) >= 0x80) return false;
    return true;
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
    // Can run late in shut-down because the registry object is never destroyed.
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
    // A separate flag, so that a body set to the empty string still counts as a body for
    // "auth-int".
    FEntityBodySet = true;
}

String TIdDigestAuthentication::H(const String& AText) {
    // ASCII needs no trip through the encoder where it maps to itself.
    if (IsAscii(AText) && DefaultEncodingKeepsAscii())
        return BytesToLowerHexText(FHash.HashPieces({TIdBytesPiece(reinterpret_cast<const uint8_t*>(AText.data()), AText.size())}));
    return BytesToLowerHexText(FHash.HashString(AText));
}

// The 256-byte pool serves 16 cnonces of 16 bytes each. FRandomUsed starts at the pool's size, so
// the first call fills it.
String TIdDigestAuthentication::NewCnonce() {
    // The generator is read for several cnonces at once; each piece is
    // used once and wiped.
    if (FRandomUsed + 16 > sizeof(FRandom)) {
        if (win::BCryptGenRandom(nullptr, FRandom, sizeof(FRandom), win::BCRYPT_USE_SYSTEM_PREFERRED_RNG) !=
            win::STATUS_SUCCESS)
            throw EIdException(RSHMACRandomSourceFailed);
        // Reached only after a successful read; a failed one leaves the pool marked as used up,
        // and the next call tries again.
        FRandomUsed = 0;
    }
    uint8_t* LPiece = FRandom + FRandomUsed;
    FRandomUsed += 16;
    const String LCnonce = BytesToLowerHexText(FHash.HashPieces({TIdBytesPiece(LPiece, 16)}));
    std::fill(LPiece, LPiece + 16, 0);
    return LCnonce;
}

TIdAuthWhatsNext TIdDigestAuthentication::DecideNext() {
    // A parsed challenge is still waiting for its Authentication call, so it is not parsed again.
    if (FCurrentStep != 0) return wnDoRequest;
    FDomain.Clear();
    FQopOptions.Clear();
    TStringList LParams;
    ParseAuthParams(ChallengeTextFor("Digest"), LParams);

    // One pass over the pairs; of repeated names the first counts.
    String LRealm, LNonce, LDomain, LOpaque, LStale, LAlgorithm, LQop;
    struct TField {
        const char* Name;
        String* Value;
        bool Seen;
    } LFields[] = {{"realm", &LRealm, false},   {"nonce", &LNonce, false},         {"domain", &LDomain, false},
                   {"opaque", &LOpaque, false}, {"stale", &LStale, false},         {"algorithm", &LAlgorithm, false},
                   {"qop", &LQop, false}};
    for (int32_t I = 0; I < LParams.Count(); ++I) {
        const String& LPair = LParams.Strings(I);
        // Splits at the first equals sign only, so a nonce such as abc== keeps its padding.
        const size_t LEqual = LPair.find('=');
        const std::string_view LName(LPair.data(), LEqual == String::npos ? LPair.size() : LEqual);
        for (TField& F : LFields) {
            if (F.Seen || !SameText(LName, F.Name)) continue;
            F.Seen = true;
            if (LEqual != String::npos) F.Value->assign(LPair, LEqual + 1);
        }
    }

    FRealm = LRealm;
    // The count belongs to the nonce. When the server repeats a nonce already used once, the next
    // value carries nc=00000002; a new nonce starts again at 00000001.
    if (LNonce != FNonce) {
        FNonceCount = 1;
        FNonce = LNonce;
    }
    while (!LDomain.empty()) {
        const String LItem = SplitOffText(LDomain, " ");
        // Two blanks in a row give an empty item, which is skipped.
        if (!LItem.empty()) FDomain.Add(LItem);
    }
    FOpaque = LOpaque;
    FStale = SameText(LStale, "True");
    FAlgorithm = LAlgorithm;
    // The option list arrives as one comma-separated text, such as auth,auth-int, and becomes one
    // item per option.
    FQopOptions.SetCommaText(LQop);

    // A challenge without an algorithm means MD5; the default is also what the answer names.
    if (FAlgorithm.empty()) FAlgorithm = "MD5";
    if (!SameText(FAlgorithm, "MD5") && !SameText(FAlgorithm, "MD5-sess"))
        throw EIdInvalidAlgorithm(RSHTTPAuthInvalidHash);

    // The step stays 0, so once a user name is set the next call parses the challenge again and
    // goes on.
    if (Username().empty()) return wnAskTheProgram;
    FCurrentStep = 1;
    return wnDoRequest;
}

String TIdDigestAuthentication::Authentication() {
    if (FCurrentStep == 0) return "Digest";
    if (FCurrentStep != 1) return String();
    const String LUser = Username();
    // These values are written into the header as text. The password is not checked because it
    // only enters a hash.
    CheckValue("username", LUser);
    CheckValue("realm", FRealm);
    CheckValue("nonce", FNonce);
    CheckValue("uri", FUri);
    CheckValue("opaque", FOpaque);

    const String LCnonce = NewCnonce();
    // H(A1) stays while user, realm and password do (MD5-sess adds the
    // nonces to it).
    const String LA1 = LUser + ":" + FRealm + ":" + Password();
    // The empty test covers the first call, when no digest has been made yet.
    if (LA1 != FA1 || FHA1.empty()) {
        FHA1 = H(LA1);
        FA1 = LA1;
    }
    String LHA1 = FHA1;
    // Computed anew for each value, since the cnonce differs every time; FHA1 itself stays the
    // plain digest.
    if (SameText(FAlgorithm, "MD5-sess")) LHA1 = H(FHA1 + ":" + FNonce + ":" + LCnonce);
    String LA2 = FMethod + ":" + FUri;
    String LQop;
    // "auth-int" only with a body to hash, unless it is all the server offers.
    const bool LAuthInt = HasQop(FQopOptions, "auth-int");
    // Offered both, a request without a body set takes "auth". Offered only "auth-int", it takes
    // that and hashes an empty body.
    if (LAuthInt && (FEntityBodySet || !HasQop(FQopOptions, "auth")))
        LQop = "auth-int";
    else if (HasQop(FQopOptions, "auth"))
        LQop = "auth";
    if (LQop == "auth-int") LA2 += ":" + H(FEntityBody);
    const String LNc = IntToHex(static_cast<uint32_t>(FNonceCount), 8);
    // Without a qop the older form applies, which has neither nonce count nor cnonce.
    const String LResponse = LQop.empty()
                                 ? H(LHA1 + ":" + FNonce + ":" + H(LA2))
                                 : H(LHA1 + ":" + FNonce + ":" + LNc + ":" + LCnonce + ":" + LQop + ":" + H(LA2));

    String LValue;
    LValue.reserve(160 + LUser.size() + FRealm.size() + FNonce.size() + FUri.size() + FOpaque.size());
    LValue += "Digest ";
    AppendQuoted(LValue, "username", LUser);
    LValue += ", ";
    AppendQuoted(LValue, "realm", FRealm);
    LValue += ", ";
    AppendQuoted(LValue, "nonce", FNonce);
    LValue += ", ";
    AppendQuoted(LValue, "algorithm", FAlgorithm);
    LValue += ", ";
    AppendQuoted(LValue, "uri", FUri);
    // The qop, nc and cnonce go together: they are sent exactly when the response was computed
    // with them.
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
    // Moved on only once the value is complete, so an exception above leaves count and step as
    // they were.
    ++FNonceCount;
    FCurrentStep = 0;
    return LValue;
}

}  // namespace qzv
