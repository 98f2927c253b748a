// The base of the REST clients: GET, POST, PUT, PATCH and DELETE as text in,
// text out, each on a web API HTTP client of its own with this client's TLS
// options and log settings. An HTTP error raises with the server's error
// body in its message, or goes to OnHTTPAPIException.
#pragma once

#include <exception>
#include <functional>

#include "ai/api/qzvHTTP_Client.h"
#include "foundation/base/qzvHTTP_Classes.h"
#include "platform/rtl/Classes.h"

namespace qzv {

class TIdMultiPartFormDataStream;

// E is the failure of a call; once the handler returns it counts as
// handled.
using TqzvHTTPAPIExceptionEvent = std::function<void(TObject* Sender, const std::exception& E)>;

class TqzvHTTPAPI_client : public TqzvHTTPComponentClient_Base {
public:
    // TLS 1.2 unless the owner changes TLSOptions.Version.
    explicit TqzvHTTPAPI_client(TComponent* aOwner = nullptr);
    ~TqzvHTTPAPI_client() override;

    // Each gives the reply body as text (the empty text after a failure that
    // went to OnHTTPAPIException). aHeaders: lines "Name: value" that become
    // the request's custom headers (null: none).
    String Get(const String& aURL, TStrings* aHeaders);
    // With aMultipartFormData the stream is the body and aBody is ignored.
    String Post(const String& aURL, const String& aBody, TStrings* aHeaders,
                TIdMultiPartFormDataStream* aMultipartFormData = nullptr);
    // An empty aBody sends no body.
    String Delete(const String& aURL, TStrings* aHeader, const String& aBody = String());
    String Patch(const String& aURL, const String& aBody, TStrings* aHeaders);
    String Put(const String& aURL, const String& aBody, TStrings* aHeaders);

    // Made on first use.
    TqzvIdHTTPTLS_Options& TLSOptions();
    void SetTLSOptions(const TqzvIdHTTPTLS_Options& AValue) { TLSOptions().Assign(AValue); }

    TqzvHTTPAPIExceptionEvent OnHTTPAPIException;

protected:
    virtual String DoGet(const String& aURL, TStrings* aHeaders);
    virtual String DoPost(const String& aURL, const String& aBody, TStrings* aHeaders,
                          TIdMultiPartFormDataStream* aMultipartFormData);
    virtual String DoDelete(const String& aURL, TStrings* aHeader, const String& aBody);
    virtual String DoPatch(const String& aURL, const String& aBody, TStrings* aHeaders);
    virtual String DoPut(const String& aURL, const String& aBody, TStrings* aHeaders);

    // Every verb's frame: a fresh client set up from this one's options,
    // log fields and aHeaders runs AVerb; failures take the error path
    // (an HTTP error's message gains ". " and the body; then the event or a
    // raise). For descendants with verbs of their own.
    String RunRequest(TStrings* aHeaders, const std::function<String(TqzvIdHTTP& AHTTP)>& AVerb);
    // Called on every fresh client before the request (descendants add log
    // secrets here). Empty here.
    virtual void PrepareHTTP(TqzvIdHTTP& AHTTP);
    // AMethod with aBody as UTF-8 (no body for an empty one when
    // AEmptyIsNone); the reply by its charset or as UTF-8.
    String SendRequest(const String& AMethod, const String& aURL, const String& aBody, TStrings* aHeaders,
                       bool AEmptyIsNone);

    bool FLog = false;
    String FLogFileName;

private:
    TOwned<TqzvIdHTTPTLS_Options> FTLSOptions;
};

}  // namespace qzv
