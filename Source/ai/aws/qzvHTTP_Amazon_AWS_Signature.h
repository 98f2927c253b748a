// AWS Signature Version 4 for one request at a time: the canonical request,
// the string to sign, the signing-key chain, the signature and the
// "Authorization" line, with the "x-amz-date" and "x-amz-content-sha256"
// values that must go with them.
//
// The signer reads the current moment from the run-time clock (TClock), so
// a fixed clock signs at a fixed moment. The URL's query and path are
// signed as written: callers give them in AWS's canonical form (sorted,
// percent-encoded).
#pragma once

#include <cstdint>

#include "foundation/base/qzvBase_Classes.h"
#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"

namespace qzv {

enum TqzvHTTP_SignatureV4_Protocol : uint8_t { sv4pHTTP, sv4pMQTT };

// The digests of the signature: through the TLS library, and with the
// run-time SHA-2 when the library cannot give them (no error reaches the
// caller either way).
class TqzvHTTP_Amazon_AWS_Signature : public TqzvComponent_Base {
public:
    using TqzvComponent_Base::TqzvComponent_Base;

    // HMAC-SHA256 of the UTF-8 bytes of AData under AKey.
    virtual void GetHMACSHA256(const String& AData, const TIdBytes& AKey, TIdBytes& AResult);
    // SHA-256 of the UTF-8 bytes of AText, lower-case hex.
    virtual void GetSHA256Hex(const String& AText, String& AResult);
};

// Credentials and scope. The secret key is held in memory only; nothing the
// signer makes contains it.
class TqzvHTTP_Amazon_AWS_Signature_V4_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    String AccessKey;
    String Region;
    String SecretKey;
    String Service;
};

class TqzvHTTP_Amazon_AWS_Signature_V4 : public TqzvHTTP_Amazon_AWS_Signature {
public:
    explicit TqzvHTTP_Amazon_AWS_Signature_V4(TComponent* AOwner = nullptr);

    TqzvHTTP_Amazon_AWS_Signature_V4_Options& SignatureV4Options() { return FSignatureV4Options; }
    void SetSignatureV4Options(const TqzvHTTP_Amazon_AWS_Signature_V4_Options& AValue) {
        FSignatureV4Options.Assign(AValue);
    }
    TqzvHTTP_SignatureV4_Protocol Protocol() const { return FProtocol; }
    void SetProtocol(TqzvHTTP_SignatureV4_Protocol AValue) { FProtocol = AValue; }

    // Each signs one request with the options' region and service and the
    // content type "application/x-www-form-urlencoded; charset=utf-8" (GET
    // with an empty payload). AHeaders (may be null) holds further lines to
    // sign, "name:value", which the caller must send too. They are signed as
    // AWS canonicalises headers: the name in lower case, the value trimmed
    // with each inner run of blanks as one space, a repeated name once with
    // its values joined by "," in their order.
    void SignGET(const String& AURL, const TStrings* AHeaders = nullptr);
    void SignPOST(const String& AURL, const String& ARequestPayload, const TStrings* AHeaders = nullptr);
    void SignPUT(const String& AURL, const String& ARequestPayload, const TStrings* AHeaders = nullptr);
    void SignDELETE(const String& AURL, const String& ARequestPayload, const TStrings* AHeaders = nullptr);
    void SignPATCH(const String& AURL, const String& ARequestPayload, const TStrings* AHeaders = nullptr);

    // What the last signing made. Send "x-amz-date" RequestDate,
    // "x-amz-content-sha256" RequestContentSHA256 and the AuthorizationHeader
    // line, with the signed content type, to the signed URL.
    const String& RequestContentSHA256() const { return FRequestContentSHA256; }
    void SetRequestContentSHA256(const String& AValue) { FRequestContentSHA256 = AValue; }
    // "yyyymmdd" "T" "hhnnss" "Z", UTC.
    const String& RequestDate() const { return FRequestDate; }
    // The lower-case names, ";"-separated.
    const String& SignedHeaders() const { return FSignedHeaders; }
    const String& CanonicalRequest() const { return FCanonicalRequest; }
    const String& HashedCanonicalRequest() const { return FHashedCanonicalRequest; }
    const String& StringToSign() const { return FStringToSign; }
    // The whole line: "Authorization: AWS4-HMAC-SHA256 Credential=<access
    // key>/<date>/<region>/<service>/aws4_request, SignedHeaders=<signed
    // headers>, Signature=<signature>".
    virtual String AuthorizationHeader();
    // Lower-case hex.
    virtual String Signature();

protected:
    // One signing: the canonical request, the string to sign, the
    // signature.
    virtual void DoSign(const String& ARegion, const String& AService, const String& AContentType,
                        const TStrings* AHeaders, const String& APayload, const String& AURL, const String& AMethod);

    // The steps of DoSign, each over what the one before left. The date is
    // taken in the first.
    void DoCanonicalRequest(const String& AContentType, const TStrings* AHeaders, const String& APayload,
                            const String& AURL, const String& AMethod);
    void DoStringToSign(const String& ARegion, const String& AService);
    void DoSignature();
    // kSigning: the HMAC chain from "AWS4" + SecretKey over the date of
    // RequestDate, the options' region and service, and "aws4_request".
    // Kept while those four stay the same (a whole day for one client).
    const TIdBytes& SigningKey();

    String FRequestDate;
    String FStringToSign;

private:
    TqzvHTTP_Amazon_AWS_Signature_V4_Options FSignatureV4Options;
    String FRequestContentSHA256;
    String FSignedHeaders;
    String FCanonicalRequest;
    String FHashedCanonicalRequest;
    String FSignature;
    TqzvHTTP_SignatureV4_Protocol FProtocol = sv4pHTTP;
    // What the kept signing key was made from, and the key.
    String FKeyDate, FKeyRegion, FKeyService, FKeySecret;
    TIdBytes FSigningKey;
};

}  // namespace qzv
