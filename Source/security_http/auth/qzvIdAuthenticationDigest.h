// HTTP Digest authentication (RFC 2617, with the quoting of RFC 7616): MD5
// and MD5-sess, qop "auth" and "auth-int", nonce counts and opaque values.
#pragma once

#include <cstdint>

#include "platform/rtl/Classes.h"
#include "security_http/auth/qzvIdAuthentication.h"
#include "security_http/digest/qzvIdHashMessageDigest.h"

namespace qzv {

inline constexpr const char* RSHTTPAuthInvalidHash =
    "Unsupported hash algorithm. This implementation supports only MD5 encoding.";
inline constexpr const char* RSHTTPDigestBadValue = "Digest parameter %s holds a CR, LF or NUL character";

QZV_DECLARE_EXCEPTION(EIdInvalidAlgorithm, EIdException);

class TIdDigestAuthentication : public TIdAuthentication {
public:
    // Raises EIdFIPSAlgorithmNotAllowed in FIPS mode.
    TIdDigestAuthentication();

    int32_t Steps() const override { return 1; }
    void SetRequest(const String& AMethod, const String& AUri) override;
    // "Digest" alone before a challenge was parsed; after one, the full
    // value with a fresh cnonce (the step returns to 0 and the nonce count
    // moves on). Raises EIdException when the user name, realm, URI, nonce
    // or opaque holds CR, LF or NUL.
    String Authentication() override;

    const String& Method() const { return FMethod; }
    void SetMethod(const String& AValue) { FMethod = AValue; }
    const String& Uri() const { return FUri; }
    void SetUri(const String& AValue) { FUri = AValue; }
    // The body for qop "auth-int": that qop is chosen over "auth" only once
    // a body has been set here.
    const String& EntityBody() const { return FEntityBody; }
    void SetEntityBody(const String& AValue);

    const String& Realm() const { return FRealm; }
    const String& Nonce() const { return FNonce; }
    const String& Opaque() const { return FOpaque; }
    const String& Algorithm() const { return FAlgorithm; }
    bool Stale() const { return FStale; }
    int32_t NonceCount() const { return FNonceCount; }
    const TStringList& Domain() const { return FDomain; }
    const TStringList& QopOptions() const { return FQopOptions; }

protected:
    // Parses the "Digest" challenge at step 0 (raises EIdInvalidAlgorithm
    // for anything but MD5 and MD5-sess); wnAskTheProgram without a user
    // name, else step 1 and wnDoRequest. Later steps give wnDoRequest.
    TIdAuthWhatsNext DecideNext() override;
    // 32 lower-case hex digits of the MD5 of 16 bytes from the system's
    // secure generator.
    virtual String NewCnonce();

private:
    // H(x): the MD5 of the text, lower-case hex.
    String H(const String& AText);

    String FRealm;
    bool FStale = false;
    String FOpaque;
    TStringList FDomain;
    String FNonce;
    int32_t FNonceCount = 0;
    String FAlgorithm;
    String FMethod;
    String FUri;
    String FEntityBody;
    bool FEntityBodySet = false;
    TStringList FQopOptions;
    TIdHashMessageDigest5 FHash;
    // The last A1 and its digest.
    String FA1;
    String FHA1;
    // Random bytes for the next cnonces.
    uint8_t FRandom[256] = {};
    size_t FRandomUsed = sizeof(FRandom);
};

}  // namespace qzv
