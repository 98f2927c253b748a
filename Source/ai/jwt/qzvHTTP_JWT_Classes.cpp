/*
 * Renders token headers and claims as JSON and gives the signers their shared OpenSSL steps.
 * JSONText calls the virtual DoWriteJSON, which clears and refills one reused document, and then
 * adds the extra claims. For a signature, SignedBytes joins the input, TKeyCache supplies the
 * parsed key, and DigestSign or DigestVerify does the work. OpenSSL is reached through function
 * slots bound at run time, so LoadTlsLibrary and RequireTlsFunctions belong before the other TLS
 * helpers.
 */
#include "ai/jwt/qzvHTTP_JWT_Classes.h"

#include <cstring>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/json/qzvJSON.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv {

//--- Common base -----------------------------------------------------------------

TqzvHTTP_JWTBase_JSON::TqzvHTTP_JWTBase_JSON() = default;

// Defined here, where TqzvJSON is complete: the header only forward-declares it, and deleting the
// document needs the full type.
TqzvHTTP_JWTBase_JSON::~TqzvHTTP_JWTBase_JSON() = default;

TqzvJSON& TqzvHTTP_JWTBase_JSON::JSON() {
    if (!FJSON) FJSON.reset(new TqzvJSON(nullptr));
    return *FJSON;
}

TStrings* TqzvHTTP_JWTBase_JSON::KeyValue() {
    if (!FKeyValue) FKeyValue = std::make_unique<TStringList>();
    return FKeyValue.get();
}

void TqzvHTTP_JWTBase_JSON::AddKeyValue(const String& AKey, const String& AValue) {
    // The key must hold no "=", because JSONText splits the line at the first one; the value may
    // hold more.
    KeyValue()->Add(AKey + "=" + AValue);
}

void TqzvHTTP_JWTBase_JSON::AddKeyValue(const String& AKey, bool AValue) {
    KeyValue()->Add(AKey + (AValue ? "=true" : "=false"));
}

void TqzvHTTP_JWTBase_JSON::ClearKeyValues() {
    // Does not create the list when no claim was ever added.
    if (FKeyValue) FKeyValue->Clear();
}

// Without this, members from an earlier JSONText call would still be in the reused document.
void TqzvHTTP_JWTBase_JSON::DoWriteJSON() { JSON().Clear(); }

String TqzvHTTP_JWTBase_JSON::JSONText() {
    DoWriteJSON();
    TqzvJSON& LJSON = JSON();
    if (FKeyValue) {
        for (int32_t I = 0; I < FKeyValue->Count(); ++I) {
            const String LLine = FKeyValue->Strings(I);
            // For "q=a=b" LEqual is 1, giving key "q" and value "a=b". A line without "=" becomes
            // a key with an empty value.
            const size_t LEqual = LLine.find('=');
            const String LKey = LLine.substr(0, LEqual);
            const String LValue = LEqual == String::npos ? String() : LLine.substr(LEqual + 1);
            int64_t LNumber = 0;
            // The type is taken from the text alone, whichever AddKeyValue added it: "42" becomes
            // a number, while "4.2" and "True" stay strings.
            if (LValue == "true") {
                LJSON.AddPair(LKey, true);
            } else if (LValue == "false") {
                LJSON.AddPair(LKey, false);
            } else if (TryStrToInt64(LValue, LNumber)) {
                LJSON.AddPair(LKey, LNumber);
            } else {
                LJSON.AddPair(LKey, LValue);
            }
        }
    }
    return LJSON.Text();
}

//--- Header ----------------------------------------------------------------------

void TqzvHTTP_JWTHeader::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWTHeader*>(&Source);
    if (!S) return TqzvHTTP_JWTBase_JSON::Assign(Source);
    Falg = S->Falg;
    Ftyp = S->Ftyp;
    Fkid = S->Fkid;
}

void TqzvHTTP_JWTHeader::DoWriteJSON() {
    // The base call clears the document, so it has to come before the first AddPair.
    TqzvHTTP_JWTBase_JSON::DoWriteJSON();
    TqzvJSON& LJSON = JSON();
    LJSON.AddPair("alg", JWTAlgorithmToString(Falg));
    LJSON.AddPair("typ", Ftyp);
    if (!Fkid.empty()) LJSON.AddPair("kid", Fkid);
}

//--- Payload ---------------------------------------------------------------------

void TqzvHTTP_JWTPayload::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_JWTPayload*>(&Source);
    if (!S) return TqzvHTTP_JWTBase_JSON::Assign(Source);
    Faud = S->Faud;
    Fexp = S->Fexp;
    Fiat = S->Fiat;
    Fiss = S->Fiss;
    Fsub = S->Fsub;
    Fnbf = S->Fnbf;
    Fjti = S->Fjti;
}

void TqzvHTTP_JWTPayload::DoWriteJSON() {
    TqzvHTTP_JWTBase_JSON::DoWriteJSON();
    TqzvJSON& LJSON = JSON();
    // The order of these two lists is the order of the claims in the text, and so part of what
    // gets signed. The fields are listed by pointer to avoid copying the strings.
    for (const auto& [LName, LValue] :
         {std::pair<const char*, const String*>{"iss", &Fiss}, {"sub", &Fsub}, {"aud", &Faud}, {"jti", &Fjti}}) {
        if (!LValue->empty()) LJSON.AddPair(LName, *LValue);
    }
    for (const auto& [LName, LValue] : {std::pair<const char*, int64_t>{"iat", Fiat}, {"exp", Fexp}, {"nbf", Fnbf}}) {
        if (LValue > 0) LJSON.AddPair(LName, LValue);
    }
}

//--- Signer base -----------------------------------------------------------------

void TqzvHTTP_JWT_Base::LoadTlsLibrary() {
    if (!EnsureTlsLibraryLoaded()) throw EIdOSSLCouldNotLoadSSLLibrary(RSOSSLCouldNotLoadSSLLibrary);
}

void TqzvHTTP_JWT_Base::RequireTlsFunctions(std::initializer_list<TTlsFunction> AFunctions) {
    for (const TTlsFunction F : AFunctions) {
        if (!TlsFunctionBound(F)) throw Exception(Format(RSJWTMethodCannotBeLoaded, {String(TlsFunctionName(F))}));
    }
}

// A header of 3 bytes and a payload of 4 give 8 bytes: the dot at index 3, the payload from index
// 4.
TIdBytes TqzvHTTP_JWT_Base::SignedBytes(const String& AHeader, const String& APayload) {
    // The UTF-8 text's own bytes, put together in place.
    TIdBytes LResult(AHeader.size() + 1 + APayload.size());
    std::memcpy(LResult.data(), AHeader.data(), AHeader.size());
    LResult[AHeader.size()] = '.';
    std::memcpy(LResult.data() + AHeader.size() + 1, APayload.data(), APayload.size());
    return LResult;
}

namespace {

// Reports a pass-phrase of length 0 and leaves the buffer untouched, so nobody is asked for one.
int RefusePassword(char*, int, int, void*) { return 0; }

}  // namespace

TqzvHTTP_JWT_Base::TPEMSource::TPEMSource(const TIdBytes& APEM) {
    FBio = TlsFn<tfBIO_new>()(TlsFn<tfBIO_s_mem>()());
    // An empty text leaves an empty BIO, in which a PEM reader finds no key. A failed BIO_new
    // leaves FBio null, which ReadPEM tests before reading.
    if (FBio && !APEM.empty()) TlsFn<tfBIO_write>()(FBio, APEM.data(), static_cast<int>(APEM.size()));
}

TqzvHTTP_JWT_Base::TPEMSource::~TPEMSource() {
    if (FBio) TlsFn<tfBIO_free>()(FBio);
}

TPEMPasswordCallback TqzvHTTP_JWT_Base::TPEMSource::NoPassword() { return RefusePassword; }

// VSignature is written only on dsDone; after a failed step it still holds what the caller had in
// it.
TqzvHTTP_JWT_Base::TDigestSignStep TqzvHTTP_JWT_Base::DigestSign(PEVP_PKEY AKey, PEVP_MD ADigest,
                                                                  const TIdBytes& AValue, TIdBytes& VSignature) {
    TTlsOwned<::evp_md_ctx_st, tfEVP_MD_CTX_free> LContext(TlsFn<tfEVP_MD_CTX_new>()());
    if (!LContext || TlsFn<tfEVP_DigestSignInit>()(LContext.get(), nullptr, ADigest, nullptr, AKey) != 1) return dsInit;
    if (UpdateTlsDigest(LContext.get(), AValue.data(), AValue.size()) != 1) return dsUpdate;
    size_t LLength = 0;
    // The call with a null buffer yields the largest size the signature can have. The second call
    // writes it and sets the true length, which can be less: an ECDSA signature on P-256 may need
    // 72 bytes but often takes 70 or 71, so only LLength bytes are copied.
    if (TlsFn<tfEVP_DigestSignFinal>()(LContext.get(), nullptr, &LLength) != 1 || LLength == 0) return dsSign;
    // Must come from the library's allocator, since TTlsMemory frees it through CRYPTO_free.
    TTlsMemory LBuffer(static_cast<unsigned char*>(AllocTlsMemory(LLength)));
    if (!LBuffer || TlsFn<tfEVP_DigestSignFinal>()(LContext.get(), LBuffer.get(), &LLength) != 1) return dsSign;
    VSignature.assign(LBuffer.get(), LBuffer.get() + LLength);
    return dsDone;
}

bool TqzvHTTP_JWT_Base::DigestVerify(PEVP_PKEY AKey, PEVP_MD ADigest, const TIdBytes& ASigned,
                                     const unsigned char* ASignature, size_t ALength) {
    TTlsOwned<::evp_md_ctx_st, tfEVP_MD_CTX_free> LContext(TlsFn<tfEVP_MD_CTX_new>()());
    // Each result is compared with 1 because OpenSSL can also return negative values on errors,
    // which a plain truth test would take as success.
    return LContext && TlsFn<tfEVP_DigestVerifyInit>()(LContext.get(), nullptr, ADigest, nullptr, AKey) == 1 &&
           UpdateTlsDigest(LContext.get(), ASigned.data(), ASigned.size()) == 1 &&
           TlsFn<tfEVP_DigestVerifyFinal>()(LContext.get(), ASignature, ALength) == 1;
}

// The registered step captures this, so the cache must stay at its address and take the step back
// before it goes.
TqzvHTTP_JWT_Base::TKeyCache::TKeyCache() : FUnloadStep(AddTlsUnloadStep([this] { Drop(); })) {}

TqzvHTTP_JWT_Base::TKeyCache::~TKeyCache() {
    // Removed first, so that a later unload cannot call Drop on a destroyed cache.
    RemoveTlsUnloadStep(FUnloadStep);
    Drop();
}

void TqzvHTTP_JWT_Base::TKeyCache::Drop() {
    std::lock_guard<std::mutex> LGuard(FLock);
    FKey.reset();
    FText.clear();
}

TqzvHTTP_JWT_Base::TKeyCache::TKeyRef TqzvHTTP_JWT_Base::TKeyCache::Get(const void* APEM, size_t ALength,
                                                                        const TParse& AParse) {
    // Held while parsing too, so threads asking for the same new key parse it once. AParse must
    // not call Get on this cache: the mutex is not recursive.
    std::lock_guard<std::mutex> LGuard(FLock);
    // FKey is tested first because after Drop the kept text is empty and would match an empty
    // request.
    if (FKey && FText.size() == ALength && std::memcmp(FText.data(), APEM, ALength) == 0) return FKey;
    const auto* LText = static_cast<const uint8_t*>(APEM);
    // When this raises, the members below are not reached, so the previous key and its text stay
    // together.
    const TKey LParsed = AParse(TIdBytes(LText, LText + ALength));
    // A signature under way elsewhere keeps the key it holds; the last
    // holder frees it (unless the library went in between).
    FKey = TKeyRef(new TKey(LParsed), [](const TKey* AKey) {
        if (auto* LFree = TlsFn<tfEVP_PKEY_free>()) LFree(AKey->Key);
        delete AKey;
    });
    FText.assign(static_cast<const char*>(APEM), ALength);
    return FKey;
}

TqzvHTTP_JWT_Base::TTlsErrorScope::~TTlsErrorScope() {
    // The slot is tested because the scope may end with no library bound, for example after a
    // failed load.
    if (auto* LClear = TlsFn<tfERR_clear_error>()) LClear();
}

}  // namespace qzv
