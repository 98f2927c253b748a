/*
 * Signs each AWS request before sending it, with a signer and an HTTP client that are both made on
 * first use. GetURL and PostURL have the log settings and options copied into those two objects,
 * the URL signed and the results put into the request's headers; then the before hook runs and the
 * request goes out. The copy is repeated for each request, so a changed option counts from the
 * next one. An HTTP error reply becomes a False result, while other exceptions pass through to the
 * caller.
 */
#include "ai/aws/qzvHTTP_Amazon_AWS.h"

#include <algorithm>

#include "ai/api/qzvHTTP_Client.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/http/qzvIdHTTP.h"

namespace qzv {

namespace {

// Upper case fails as well: "US-East-1" is refused, not lowered.
bool IsScopeChar(char C) { return (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-'; }

void CheckScope(const char* AWhat, const String& AValue) {
    // The empty test is needed because all_of is true for an empty range.
    if (!AValue.empty() && std::all_of(AValue.begin(), AValue.end(), IsScopeChar)) return;
    String LShown = AValue;
    // Keeps a line break out of the message: "eu", LF, "west" is shown as "eu?west". The cast
    // stops bytes from 0x80 up, negative where char is signed, from counting as control
    // characters.
    std::replace_if(LShown.begin(), LShown.end(), [](char C) { return static_cast<unsigned char>(C) < 0x20; }, '?');
    throw EqzvAWSInvalidScope(Format(RSqzvAWSInvalidScope, {String(AWhat), LShown}));
}

}  // namespace

void TqzvHTTP_Amazon_AWS_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTP_Amazon_AWS_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    // SetAWSOptions copies through here, so a field added to the class must join this list or it
    // keeps its old value.
    AccessKey = S->AccessKey;
    Region = S->Region;
    SecretKey = S->SecretKey;
    Service = S->Service;
    DomainSuffix = S->DomainSuffix;
}

TqzvHTTP_Amazon_AWS_Client::TqzvHTTP_Amazon_AWS_Client(TComponent* AOwner) : TqzvHTTP_Amazon_AWS_Base(AOwner) {}

TqzvHTTP_Amazon_AWS_Client::~TqzvHTTP_Amazon_AWS_Client() = default;

String TqzvHTTP_Amazon_AWS_Client::EndPoint() const {
    return "https://" + FAWSOptions.Service + "." + FAWSOptions.Region + "." + FAWSOptions.DomainSuffix;
}

TqzvIdHTTP& TqzvHTTP_Amazon_AWS_Client::HTTP() {
    if (!FHTTP) {
        FHTTP = MakeOwned<TqzvIdHTTP>(nullptr);
        FHTTP->TLSOptions().Version = tls1_2;
    }
    return *FHTTP;
}

TqzvHTTP_Amazon_AWS_Signature_V4& TqzvHTTP_Amazon_AWS_Client::Signer() {
    if (!FSigner) FSigner = MakeOwned<TqzvHTTP_Amazon_AWS_Signature_V4>(nullptr);
    return *FSigner;
}

bool TqzvHTTP_Amazon_AWS_Client::DoBeforeGet(String&) { return true; }

bool TqzvHTTP_Amazon_AWS_Client::DoBeforePost(String&) { return true; }

void TqzvHTTP_Amazon_AWS_Client::ApplyLogFile() {
    HTTP().LogOptions().FileName = FLogFile.FileName;
    HTTP().SetLog(FLogFile.Enabled);
}

void TqzvHTTP_Amazon_AWS_Client::ApplySignatureOptions() {
    // Both checks come before the first copy, so a refused value leaves the signer's options as
    // they were.
    CheckScope("region", FAWSOptions.Region);
    CheckScope("service", FAWSOptions.Service);
    TqzvHTTP_Amazon_AWS_Signature_V4_Options& O = Signer().SignatureV4Options();
    O.Region = FAWSOptions.Region;
    O.Service = FAWSOptions.Service;
    O.AccessKey = FAWSOptions.AccessKey;
    O.SecretKey = FAWSOptions.SecretKey;
}

void TqzvHTTP_Amazon_AWS_Client::SetSignedHeaders() {
    TqzvHTTP_Amazon_AWS_Signature_V4& S = Signer();
    TIdHeaderList& H = HTTP().Request()->CustomHeaders();
    // Drops the last request's date and signature, and with them any custom header a caller has
    // added.
    H.Clear();
    H.Add("x-amz-content-sha256:" + S.RequestContentSHA256());
    H.Add("x-amz-date:" + S.RequestDate());
    H.Add(S.AuthorizationHeader());
    // The content type is one of the signed headers, so this text must stay equal to the signer's
    // KContentType.
    HTTP().Request()->SetContentType(RSqzvAWSContentType);
    HTTP().Request()->SetAccept(String());
}

void TqzvHTTP_Amazon_AWS_Client::DoSignGET(const String& aURL) {
    ApplyLogFile();
    ApplySignatureOptions();
    Signer().SignGET(aURL);
    SetSignedHeaders();
}

void TqzvHTTP_Amazon_AWS_Client::DoSignPOST(const String& aURL, const String& aRequestPayload) {
    ApplyLogFile();
    ApplySignatureOptions();
    Signer().SignPOST(aURL, aRequestPayload);
    SetSignedHeaders();
}

bool TqzvHTTP_Amazon_AWS_Client::GetURL(const String& aURL, String& aResponse, String& aError) {
    aResponse.clear();
    aError.clear();
    FLastErrorStatus.clear();
    DoSignGET(aURL);
    TStringStream LReply;
    String LURL = aURL;
    // A skipped request also gives False, but with aError and LastErrorStatus() both empty.
    if (!DoBeforeGet(LURL)) return false;
    try {
        HTTP().Get(LURL, &LReply);
    } catch (EIdHTTPProtocolException& E) {
        aError = E.ErrorMessage();
        FLastErrorStatus = E.Message();
        return false;
    }
    aResponse = LReply.DataString();
    return true;
}

bool TqzvHTTP_Amazon_AWS_Client::PostURL(const String& aURL, TStringStream* aBody, TStream* aResponse,
                                         String& aError) {
    aError.clear();
    FLastErrorStatus.clear();
    // The payload hash is taken from aBody here, so aBody must not be null and its text must not
    // change before it is sent.
    DoSignPOST(aURL, aBody->DataString());
    String LURL = aURL;
    if (!DoBeforePost(LURL)) return false;
    try {
        HTTP().Post(LURL, aBody, aResponse);
    } catch (EIdHTTPProtocolException& E) {
        aError = E.ErrorMessage();
        FLastErrorStatus = E.Message();
        return false;
    }
    return true;
}

}  // namespace qzv
