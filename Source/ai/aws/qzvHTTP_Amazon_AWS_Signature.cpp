/*
 * Turns a method, URL, headers and payload into a signature in three steps that hand their results
 * on through the signer's fields, so they work only in the order DoSign gives them. The first
 * takes the time and hashes the canonical request, the second joins that hash to the date and
 * scope, and the third signs the joined text with a key derived from the secret. The getters and
 * AuthorizationHeader read the same fields afterwards, so a new signing replaces what they return.
 * The derived key outlives a signing and is reused while its inputs stay the same.
 */
#include "ai/aws/qzvHTTP_Amazon_AWS_Signature.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/Hash.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/digest/qzvIdHMACSHA1.h"
#include "security_http/digest/qzvIdHashSHA.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

constexpr const char* KContentType = "application/x-www-form-urlencoded; charset=utf-8";
constexpr const char* KAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* KTerminator = "aws4_request";
// HMAC pads its key to the hash's input block of 64 bytes, not to the 32 bytes of a digest.
constexpr size_t KSHA256BlockSize = 64;

}  // namespace

//--- Helpers ---------------------------------------------------------------------

namespace {

// RFC 2104 over the run-time SHA-256.
TIdBytes PlatformHMACSHA256(const TIdBytes& AKey, const TIdBytes& AData) {
    // Only a key longer than a block is hashed: 100 bytes become a digest of 32, which the resize
    // fills up with 32 zeros, while a key of exactly 64 bytes is used as it is.
    TIdBytes LKey = AKey.size() > KSHA256BlockSize ? THashSHA2::GetHashBytes(AKey, SHA256) : AKey;
    LKey.resize(KSHA256BlockSize, 0);
    TIdBytes LInner(KSHA256BlockSize), LOuter(KSHA256BlockSize);
    for (size_t I = 0; I < KSHA256BlockSize; ++I) {
        LInner[I] = static_cast<uint8_t>(LKey[I] ^ 0x36);
        LOuter[I] = static_cast<uint8_t>(LKey[I] ^ 0x5C);
    }
    // The order is fixed by HMAC: the inner hash covers the padded key and then the data, the
    // outer one the padded key and then the inner digest.
    LInner.insert(LInner.end(), AData.begin(), AData.end());
    const TIdBytes LInnerHash = THashSHA2::GetHashBytes(LInner, SHA256);
    LOuter.insert(LOuter.end(), LInnerHash.begin(), LInnerHash.end());
    return THashSHA2::GetHashBytes(LOuter, SHA256);
}

// "yyyymmddThhnnssZ" of a UTC moment.
String ISO8601Basic(TDateTime AUtc) {
    uint16_t Y, M, D, H, N, S, Ms;
    DecodeDateTime(AUtc, Y, M, D, H, N, S, Ms);
    // Eight date digits, "T", six time digits and "Z" make 16 characters. No terminating zero is
    // written, which is why the length is passed on below.
    char LText[17];
    // The year is split so that each part has two digits: 2024 gives 20 and 24.
    const uint16_t LParts[] = {static_cast<uint16_t>(Y / 100), static_cast<uint16_t>(Y % 100), M, D, H, N, S};
    char* P = LText;
    for (size_t I = 0; I < std::size(LParts); ++I) {
        // Index 4 is the hour, after the two halves of the year, the month and the day: 5 March
        // 2024, 07:08:09 gives "20240305T070809Z".
        if (I == 4) *P++ = 'T';
        *P++ = static_cast<char>('0' + LParts[I] / 10);
        *P++ = static_cast<char>('0' + LParts[I] % 10);
    }
    *P++ = 'Z';
    return String(LText, static_cast<size_t>(P - LText));
}

// The Host value as the HTTP client sends it: the port only when the URL
// names one other than its scheme's default.
String HostOf(const TIdURI& AURI) {
    // The brackets keep the colons of an IPv6 address apart from the one before the port: "::1"
    // with port 8080 gives "[::1]:8080".
    String LHost = AURI.IPVersion() == Id_IPv6 ? "[" + AURI.Host() + "]" : AURI.Host();
    const String LScheme = LowerCase(AURI.Protocol());
    const String& LPort = AURI.Port();
    // Scheme and port count as a pair: 443 is left out for https but kept for http. The host is
    // signed, so a form other than the one sent would make the signature fail.
    const bool LDefault =
        LPort.empty() || (LScheme == "https" && LPort == "443") || (LScheme == "http" && LPort == "80");
    return LDefault ? LHost : LHost + ":" + LPort;
}

// CanonicalHeaders compares names exactly, so whoever fills one must lower the name first. The
// value may still have its blanks.
struct TCanonicalHeader {
    String Name;  // lower-case
    String Value;
};

bool IsHeaderBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\v' || C == '\f'; }

// AValue without blanks at its ends and with each inner run of them as one
// space, appended to ATo.
void AppendCanonicalValue(String& ATo, const String& AValue) {
    bool LPendingSpace = false;
    bool LStarted = false;
    for (const char C : AValue) {
        if (IsHeaderBlank(C)) {
            // A blank is only remembered, and only once some text has been written; the space is
            // added when the next other character comes. So leading and trailing blanks vanish,
            // and a value of two spaces, "a", space, tab, "b", space becomes "a b".
            LPendingSpace = LStarted;
            continue;
        }
        if (LPendingSpace) ATo += ' ';
        LPendingSpace = false;
        LStarted = true;
        ATo += C;
    }
}

// The canonical header lines, each ended by LF, and the signed header
// names: sorted by name (the name alone: sorting whole lines would put
// "x-amz-date-x:" before "x-amz-date:"), each name once, the values of a
// repeated name joined by "," in the order given.
void CanonicalHeaders(std::vector<TCanonicalHeader>& AHeaders, String& ALines, String& ANames) {
    // The sort must be stable: values of a repeated name are joined in the order they have here,
    // and a plain sort could swap them.
    std::stable_sort(AHeaders.begin(), AHeaders.end(),
                     [](const TCanonicalHeader& A, const TCanonicalHeader& B) { return A.Name < B.Name; });
    ALines.clear();
    ANames.clear();
    for (size_t I = 0; I < AHeaders.size(); ++I) {
        const TCanonicalHeader& H = AHeaders[I];
        // After the sort equal names are neighbours, so looking one back is enough. A line's LF is
        // written only when the next name starts, which leaves the line open for further values:
        // host:h, x-a:1 and x-a:2 give the lines "host:h" and "x-a:1,2" and the names "host;x-a".
        if (I > 0 && H.Name == AHeaders[I - 1].Name) {
            ALines += ',';
        } else {
            if (I > 0) {
                ALines += '\n';
                ANames += ';';
            }
            ALines += H.Name;
            ALines += ':';
            ANames += H.Name;
        }
        AppendCanonicalValue(ALines, H.Value);
    }
    // Ends the last line, which the loop leaves open. With no headers both results stay empty.
    if (!AHeaders.empty()) ALines += '\n';
}

}  // namespace

//--- Digests ---------------------------------------------------------------------

void TqzvHTTP_Amazon_AWS_Signature::GetHMACSHA256(const String& AData, const TIdBytes& AKey, TIdBytes& AResult) {
    const TIdBytes LData = GetUTF8Bytes(AData);
    try {
        EnsureTlsLibraryLoaded();
        // This exception never leaves the method: the catch below takes it and goes on to the
        // run-time version. Both ways compute the same HMAC, so the signature does not depend on
        // which one ran.
        if (!TIdHashSHA256::IsAvailable()) throw Exception(RSSHA256NotAvailable);
        TIdHMACSHA256 LHMAC;
        LHMAC.SetKey(AKey);
        AResult = LHMAC.HashValue(LData);
    } catch (const Exception&) {
        AResult = PlatformHMACSHA256(AKey, LData);
    }
}

void TqzvHTTP_Amazon_AWS_Signature::GetSHA256Hex(const String& AText, String& AResult) {
    AResult = BytesToLowerHexText(HashBytesSHA256Safe(GetUTF8Bytes(AText)));
}

//--- Options ---------------------------------------------------------------------

void TqzvHTTP_Amazon_AWS_Signature_V4_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_Amazon_AWS_Signature_V4_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    AccessKey = S->AccessKey;
    Region = S->Region;
    SecretKey = S->SecretKey;
    Service = S->Service;
}

//--- Signer ----------------------------------------------------------------------

TqzvHTTP_Amazon_AWS_Signature_V4::TqzvHTTP_Amazon_AWS_Signature_V4(TComponent* AOwner)
    : TqzvHTTP_Amazon_AWS_Signature(AOwner) {}

void TqzvHTTP_Amazon_AWS_Signature_V4::SignGET(const String& AURL, const TStrings* AHeaders) {
    // An empty payload still has a hash, and that hash is signed and reported as
    // RequestContentSHA256.
    DoSign(FSignatureV4Options.Region, FSignatureV4Options.Service, KContentType, AHeaders, String(), AURL, "GET");
}

void TqzvHTTP_Amazon_AWS_Signature_V4::SignPOST(const String& AURL, const String& ARequestPayload,
                                                const TStrings* AHeaders) {
    DoSign(FSignatureV4Options.Region, FSignatureV4Options.Service, KContentType, AHeaders, ARequestPayload, AURL,
           "POST");
}

void TqzvHTTP_Amazon_AWS_Signature_V4::SignPUT(const String& AURL, const String& ARequestPayload,
                                               const TStrings* AHeaders) {
    DoSign(FSignatureV4Options.Region, FSignatureV4Options.Service, KContentType, AHeaders, ARequestPayload, AURL,
           "PUT");
}

void TqzvHTTP_Amazon_AWS_Signature_V4::SignDELETE(const String& AURL, const String& ARequestPayload,
                                                  const TStrings* AHeaders) {
    DoSign(FSignatureV4Options.Region, FSignatureV4Options.Service, KContentType, AHeaders, ARequestPayload, AURL,
           "DELETE");
}

void TqzvHTTP_Amazon_AWS_Signature_V4::SignPATCH(const String& AURL, const String& ARequestPayload,
                                                 const TStrings* AHeaders) {
    DoSign(FSignatureV4Options.Region, FSignatureV4Options.Service, KContentType, AHeaders, ARequestPayload, AURL,
           "PATCH");
}

void TqzvHTTP_Amazon_AWS_Signature_V4::DoSign(const String& ARegion, const String& AService, const String& AContentType,
                                              const TStrings* AHeaders, const String& APayload, const String& AURL,
                                              const String& AMethod) {
    // ARegion and AService reach only the string to sign, while SigningKey and AuthorizationHeader
    // read the options. A descendant that passes other values must set the options to match, or
    // the parts of the signature disagree.
    DoCanonicalRequest(AContentType, AHeaders, APayload, AURL, AMethod);
    DoStringToSign(ARegion, AService);
    DoSignature();
}

void TqzvHTTP_Amazon_AWS_Signature_V4::DoCanonicalRequest(const String& AContentType, const TStrings* AHeaders,
                                                          const String& APayload, const String& AURL,
                                                          const String& AMethod) {
    // Cleared first, so that an exception further down does not leave the previous request's hash
    // behind.
    FHashedCanonicalRequest.clear();
    // The clock is read once per signing. The header date, the scope and the signing key all take
    // their date from this text, so a signing that runs over midnight cannot mix two days.
    FRequestDate = ISO8601Basic(NowUTC());
    const TIdURI LURI(AURL);
    const String LHost = HostOf(LURI);

    String LCanonicalHeaders;
    if (FProtocol == sv4pHTTP) {
        GetSHA256Hex(APayload, FRequestContentSHA256);
        std::vector<TCanonicalHeader> LHeaders = {
            {"content-type", AContentType},
            {"host", LHost},
            {"x-amz-content-sha256", FRequestContentSHA256},
            {"x-amz-date", FRequestDate},
        };
        if (AHeaders) {
            for (int32_t I = 0; I < AHeaders->Count(); ++I) {
                const String LLine = AHeaders->Strings(I);
                // The first colon divides the line: "X-Test: a:b" gives the name "x-test" and the
                // value " a:b", whose leading blank goes later. Without a colon, substr(0, npos)
                // takes the whole line as the name, with an empty value.
                const size_t LColon = LLine.find(':');
                LHeaders.push_back({LowerCase(LLine.substr(0, LColon)),
                                    LColon == String::npos ? String() : LLine.substr(LColon + 1)});
            }
        }
        CanonicalHeaders(LHeaders, LCanonicalHeaders, FSignedHeaders);
    } else {
        // In this mode the payload, the content type and AHeaders play no part: the hash is that
        // of an empty text and only the host is signed.
        GetSHA256Hex(String(), FRequestContentSHA256);
        LCanonicalHeaders = "host:" + LHost + "\n";
        FSignedHeaders = "host";
    }

    const size_t LQuestion = AURL.find('?');
    const String LQuery = LQuestion == String::npos ? String() : AURL.substr(LQuestion + 1);
    const String LPath = LURI.Path() + LURI.Document();

    FCanonicalRequest.clear();
    // The 72 covers the 64 hex digits of the payload hash and five line feeds, 69 in all. It only
    // saves reallocation, so a wrong count would do no harm.
    FCanonicalRequest.reserve(AMethod.size() + LPath.size() + LQuery.size() + LCanonicalHeaders.size() +
                              FSignedHeaders.size() + 72);
    // Each of the five parts gets its LF even when it is empty, so an URL without a query leaves
    // an empty line. The header lines already end in LF, so a second one makes the blank line that
    // the format wants before the names. The hash comes last, without LF.
    for (const String* LPart :
         std::initializer_list<const String*>{&AMethod, &LPath, &LQuery, &LCanonicalHeaders, &FSignedHeaders}) {
        FCanonicalRequest += *LPart;
        FCanonicalRequest += '\n';
    }
    FCanonicalRequest += FRequestContentSHA256;
    GetSHA256Hex(FCanonicalRequest, FHashedCanonicalRequest);
}

void TqzvHTTP_Amazon_AWS_Signature_V4::DoStringToSign(const String& ARegion, const String& AService) {
    // The first eight characters of the date are the day, so the scope reads like
    // "20240305/us-east-1/sts/aws4_request". The hash must be the one DoCanonicalRequest has just
    // made.
    FStringToSign = String(KAlgorithm) + "\n" + FRequestDate + "\n" + FRequestDate.substr(0, 8) + "/" + ARegion + "/" +
                    AService + "/" + KTerminator + "\n" + FHashedCanonicalRequest;
}

const TIdBytes& TqzvHTTP_Amazon_AWS_Signature_V4::SigningKey() {
    const String LDate = FRequestDate.substr(0, 8);
    const TqzvHTTP_Amazon_AWS_Signature_V4_Options& O = FSignatureV4Options;
    // The access key is not compared because it does not enter the derivation: changing it alone
    // keeps the key.
    if (!FSigningKey.empty() && FKeyDate == LDate && FKeyRegion == O.Region && FKeyService == O.Service &&
        FKeySecret == O.SecretKey)
        return FSigningKey;
    // An empty key marks the cache as unusable. It is emptied before the work and filled last, so
    // an exception on the way cannot leave a key beside inputs it was not made from.
    FSigningKey.clear();
    TIdBytes LKey = GetUTF8Bytes("AWS4" + O.SecretKey);
    // Each result is the key for the next part, so the order of the list matters. LNext is
    // separate because the call reads LKey by reference while it writes its result.
    for (const String& LPart : {LDate, O.Region, O.Service, String(KTerminator)}) {
        TIdBytes LNext;
        GetHMACSHA256(LPart, LKey, LNext);
        LKey = std::move(LNext);
    }
    FKeyDate = LDate;
    FKeyRegion = O.Region;
    FKeyService = O.Service;
    FKeySecret = O.SecretKey;
    FSigningKey = std::move(LKey);
    return FSigningKey;
}

void TqzvHTTP_Amazon_AWS_Signature_V4::DoSignature() {
    TIdBytes LSignature;
    // The key goes in as raw bytes; only the final result becomes hex, 64 digits for 32 bytes.
    GetHMACSHA256(FStringToSign, SigningKey(), LSignature);
    FSignature = BytesToLowerHexText(LSignature);
}

String TqzvHTTP_Amazon_AWS_Signature_V4::Signature() { return FSignature; }

String TqzvHTTP_Amazon_AWS_Signature_V4::AuthorizationHeader() {
    // The date, header names and signature come from the last signing, but the access key, region
    // and service are read from the options now. Call this before the options change, or the line
    // names a scope that was not signed.
    return "Authorization: " + String(KAlgorithm) + " Credential=" + FSignatureV4Options.AccessKey + "/" +
           FRequestDate.substr(0, 8) + "/" + FSignatureV4Options.Region + "/" + FSignatureV4Options.Service + "/" +
           KTerminator + ", SignedHeaders=" + FSignedHeaders + ", Signature=" + Signature();
}

}  // namespace qzv
