// A REST client for one AWS service in one region: it signs each GET or
// POST with Signature Version 4 and sends it on one web API HTTP client that
// it keeps for its lifetime.
#pragma once

#include "ai/aws/qzvHTTP_Amazon_AWS_Signature.h"
#include "foundation/base/qzvBase_Classes.h"
#include "foundation/base/qzvTCP_Classes.h"
#include "foundation/core/qzvIdException.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

namespace qzv {

class TqzvIdHTTP;

inline constexpr const char* RSqzvAWSDomainSuffix = "amazonaws.com";
inline constexpr const char* RSqzvAWSContentType = "application/x-www-form-urlencoded; charset=utf-8";
inline constexpr const char* RSqzvAWSInvalidScope = "Invalid AWS %s: \"%s\" (only a-z, 0-9 and \"-\" are allowed)";

// A region or service that is empty or holds anything but a-z, 0-9 and "-":
// it would become part of the endpoint's host name.
QZV_DECLARE_EXCEPTION(EqzvAWSInvalidScope, EIdException);

class TqzvHTTP_Amazon_AWS_Base : public TqzvComponent_Base {
public:
    using TqzvComponent_Base::TqzvComponent_Base;
};

class TqzvAWSLogFile : public TqzvTCPLogFile {};

class TqzvHTTP_Amazon_AWS_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    String AccessKey;
    String Region = "us-east-1";
    // Held in memory only; never logged.
    String SecretKey;
    String Service;
    // The endpoint's host is <Service>.<Region>.<DomainSuffix>.
    String DomainSuffix = RSqzvAWSDomainSuffix;
};

class TqzvHTTP_Amazon_AWS_Client : public TqzvHTTP_Amazon_AWS_Base {
public:
    explicit TqzvHTTP_Amazon_AWS_Client(TComponent* AOwner = nullptr);
    ~TqzvHTTP_Amazon_AWS_Client() override;

    // "https://<Service>.<Region>.<DomainSuffix>".
    String EndPoint() const;

    // The reply as text; False with the reply body in aError on an HTTP
    // error reply. Other failures raise; so does an invalid region or
    // service, before anything is sent.
    bool GetURL(const String& aURL, String& aResponse, String& aError);
    // aBody holds its text as UTF-8; the reply body goes to aResponse.
    bool PostURL(const String& aURL, TStringStream* aBody, TStream* aResponse, String& aError);

    TqzvHTTP_Amazon_AWS_Options& AWSOptions() { return FAWSOptions; }
    void SetAWSOptions(const TqzvHTTP_Amazon_AWS_Options& AValue) { FAWSOptions.Assign(AValue); }
    TqzvAWSLogFile& LogFile() { return FLogFile; }
    void SetLogFile(const TqzvAWSLogFile& AValue) { FLogFile.Assign(AValue); }

    // Made on first use (TLS 1.2) and kept; for its TLS and proxy settings.
    TqzvIdHTTP& HTTP();
    TqzvHTTP_Amazon_AWS_Signature_V4& Signer();
    // The status line of the last HTTP error reply ("" after a success).
    const String& LastErrorStatus() const { return FLastErrorStatus; }

protected:
    // A descendant may change the URL (keeping what was signed) or return
    // False to skip the request.
    virtual bool DoBeforeGet(String& aURL);
    virtual bool DoBeforePost(String& aURL);
    virtual void DoSignGET(const String& aURL);
    virtual void DoSignPOST(const String& aURL, const String& aRequestPayload);

    void ApplyLogFile();
    // Raises EqzvAWSInvalidScope for a region or service that may not be
    // part of a host name.
    void ApplySignatureOptions();
    void SetSignedHeaders();

private:
    TOwned<TqzvHTTP_Amazon_AWS_Signature_V4> FSigner;
    TOwned<TqzvIdHTTP> FHTTP;
    TqzvHTTP_Amazon_AWS_Options FAWSOptions;
    TqzvAWSLogFile FLogFile;
    String FLastErrorStatus;
};

}  // namespace qzv
