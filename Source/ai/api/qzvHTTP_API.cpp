/*
 * Runs each REST verb as one request on a fresh HTTP client and gives the reply back as text. The
 * public methods forward to virtual Do methods, so a descendant can replace a single verb. Those
 * methods pass a callback to RunRequest, which builds the client, copies the settings into it,
 * runs the callback and handles failures. Settings must be in place before the call, because they
 * are read as the request starts.
 */
#include "ai/api/qzvHTTP_API.h"

#include "foundation/text/qzvIdCharsets.h"
#include "platform/rtl/Streams.h"
#include "security_http/http/qzvIdMultipartFormData.h"

namespace qzv {

namespace {

// The reply body by the charset the reply names; UTF-8 when it names none.
String ReplyText(TqzvIdHTTP& AHTTP, TMemoryStream& ABody) {
    // Writing the reply leaves the position behind the last byte, so it goes back to the start
    // before the charset reader gets the stream.
    ABody.SetPosition(0);
    const String LCharset = AHTTP.Response()->CharSet();
    if (!LCharset.empty()) return ReadStreamAsCharset(&ABody, LCharset);
    // The explicit size keeps zero bytes inside the body and needs no terminator.
    return String(static_cast<const char*>(ABody.Memory()), static_cast<size_t>(ABody.Size()));
}

}  // namespace

TqzvHTTPAPI_client::TqzvHTTPAPI_client(TComponent* aOwner) : TqzvHTTPComponentClient_Base(aOwner) {
    TLSOptions().Version = tls1_2;
}

TqzvHTTPAPI_client::~TqzvHTTPAPI_client() = default;

TqzvIdHTTPTLS_Options& TqzvHTTPAPI_client::TLSOptions() {
    if (!FTLSOptions) FTLSOptions = MakeOwned<TqzvIdHTTPTLS_Options>();
    return *FTLSOptions;
}

String TqzvHTTPAPI_client::Get(const String& aURL, TStrings* aHeaders) { return DoGet(aURL, aHeaders); }

String TqzvHTTPAPI_client::Post(const String& aURL, const String& aBody, TStrings* aHeaders,
                                TIdMultiPartFormDataStream* aMultipartFormData) {
    return DoPost(aURL, aBody, aHeaders, aMultipartFormData);
}

String TqzvHTTPAPI_client::Delete(const String& aURL, TStrings* aHeader, const String& aBody) {
    return DoDelete(aURL, aHeader, aBody);
}

String TqzvHTTPAPI_client::Patch(const String& aURL, const String& aBody, TStrings* aHeaders) {
    return DoPatch(aURL, aBody, aHeaders);
}

String TqzvHTTPAPI_client::Put(const String& aURL, const String& aBody, TStrings* aHeaders) {
    return DoPut(aURL, aBody, aHeaders);
}

void TqzvHTTPAPI_client::PrepareHTTP(TqzvIdHTTP&) {}

String TqzvHTTPAPI_client::RunRequest(TStrings* aHeaders, const std::function<String(TqzvIdHTTP& AHTTP)>& AVerb) {
    String LResult;
    try {
        // The client lives inside the try block, so unwinding destroys it before a handler runs.
        // The handlers can therefore use only E and this object.
        TOwned<TqzvIdHTTP> LHTTP = MakeOwned<TqzvIdHTTP>(nullptr);
        LHTTP->TLSOptions().Assign(TLSOptions());
        LHTTP->SetLog(FLog);
        LHTTP->LogOptions().FileName = FLogFileName;
        // SetText replaces the whole list, so it comes before PrepareHTTP, which may then add
        // headers of its own.
        if (aHeaders) LHTTP->Request()->CustomHeaders().SetText(aHeaders->Text());
        PrepareHTTP(*LHTTP);
        LResult = AVerb(*LHTTP);
    } catch (EIdHTTPProtocolException& E) {
        // E is caught by reference, so the longer text reaches both the rethrow and the event.
        // Message "M" with body "B" becomes "M. B".
        E.SetMessage(E.Message() + ". " + E.ErrorMessage());
        if (!OnHTTPAPIException) throw;
        OnHTTPAPIException(this, E);
        return String();
    } catch (Exception& E) {
        if (!OnHTTPAPIException) throw;
        OnHTTPAPIException(this, E);
        return String();
    }
    return LResult;
}

String TqzvHTTPAPI_client::DoGet(const String& aURL, TStrings* aHeaders) {
    return RunRequest(aHeaders, [&](TqzvIdHTTP& H) {
        // The raw bytes are collected first, since the charset is known only from the reply's
        // headers.
        TMemoryStream LReply;
        H.Get(aURL, &LReply);
        return ReplyText(H, LReply);
    });
}

String TqzvHTTPAPI_client::DoPost(const String& aURL, const String& aBody, TStrings* aHeaders,
                                  TIdMultiPartFormDataStream* aMultipartFormData) {
    return RunRequest(aHeaders, [&](TqzvIdHTTP& H) {
        if (aMultipartFormData) {
            TMemoryStream LReply;
            H.Post(aURL, aMultipartFormData, &LReply);
            return ReplyText(H, LReply);
        }
        TStringStream LBody(aBody);
        // Read as UTF-8 whatever charset the reply names.
        TStringStream LReply;
        H.Post(aURL, &LBody, &LReply);
        return LReply.DataString();
    });
}

String TqzvHTTPAPI_client::DoDelete(const String& aURL, TStrings* aHeader, const String& aBody) {
    return SendRequest("DELETE", aURL, aBody, aHeader, true);
}

String TqzvHTTPAPI_client::DoPatch(const String& aURL, const String& aBody, TStrings* aHeaders) {
    return SendRequest("PATCH", aURL, aBody, aHeaders, false);
}

String TqzvHTTPAPI_client::DoPut(const String& aURL, const String& aBody, TStrings* aHeaders) {
    return SendRequest("PUT", aURL, aBody, aHeaders, false);
}

String TqzvHTTPAPI_client::SendRequest(const String& AMethod, const String& aURL, const String& aBody,
                                       TStrings* aHeaders, bool AEmptyIsNone) {
    return RunRequest(aHeaders, [&](TqzvIdHTTP& H) {
        // UTF-8 bytes.
        TStringStream LBody(aBody);
        TMemoryStream LReply;
        // A null source and an empty stream are different cases. With an empty aBody, DELETE
        // passes null, while PATCH and PUT pass a stream of zero bytes.
        H.DoHTTPRequest(AMethod, aURL, AEmptyIsNone && aBody.empty() ? nullptr : &LBody, &LReply, {});
        return ReplyText(H, LReply);
    });
}

}  // namespace qzv
