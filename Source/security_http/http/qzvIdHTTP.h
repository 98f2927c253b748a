// The HTTP/1.0 and HTTP/1.1 client: the request loop (prepare, reach the
// host, send, read the status line, headers and body), connection reuse
// under the keep-alive rules, and the decision after each response: errors,
// redirects, 401/407 authentication, the CONNECT tunnel through a proxy and
// the exchange of cookies. One client serves one request at a time on the
// calling thread; it takes no lock and must not be shared between threads.
//
// Credentials stay with their origin (scheme, host and port): a redirect to
// another origin goes without the request's Authorization and Cookie lines,
// and a 401 there is not answered with the caller's credentials.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/tcp/qzvIdReplyRFC.h"
#include "foundation/tcp/qzvIdTCPClient.h"
#include "foundation/text/qzvIdURI.h"
#include "security_http/auth/qzvIdAuthentication.h"
#include "security_http/auth/qzvIdAuthenticationManager.h"
#include "security_http/http/qzvIdCookieManager.h"
#include "security_http/http/qzvIdHTTPHeaderInfo.h"
#include "security_http/http/qzvIdMultipartFormData.h"
#include "security_http/http/qzvIdZLibCompressorBase.h"

namespace qzv {

inline constexpr const char* RSHTTPUnknownProtocol = "Unknown Protocol";
inline constexpr const char* RSHTTPMethodRequiresVersion = "Request method requires HTTP version 1.1";
inline constexpr const char* RSHTTPChunkStarted = "Chunk Started";
inline constexpr const char* RSHTTPInvalidChunkSize = "Invalid chunk size";
inline constexpr const char* RSHTTPTooManyHeaderLines = "Too many header lines";
inline constexpr const char* RSHTTPMethodInvalidChar = "Request method holds a CR, LF or NUL character";
inline constexpr const char* RSHTTPTargetInvalidChar = "Request target holds a CR, LF, NUL or blank character";
inline constexpr const char* RSHTTPInvalidStatusLine = "Invalid status line: %s";
inline constexpr const char* RSHTTPInvalidContentLength = "Invalid Content-Length";
inline constexpr const char* RSHTTPUnsupportedTransferEncoding = "Unsupported Transfer-Encoding";
inline constexpr const char* RSHTTPChunkNotTerminated = "Chunk data not followed by CRLF";
inline constexpr const char* RSHTTPHeaderInvalidCharInReply = "Response header holds a CR or NUL character";
inline constexpr const char* RSHTTPTooManyInterimResponses = "Too many interim responses";
inline constexpr const char* RSHTTPRedirectSchemeUnsupported = "Redirect to an unsupported scheme: %s";

enum TIdHTTPProtocolVersion : uint8_t { pv1_0, pv1_1 };

// What the request loop does after a response has been processed.
enum TIdHTTPWhatsNext : uint8_t {
    wnGoToURL,     // follow a redirect
    wnJustExit,    // the call is done
    wnDontKnow,    // no decision ("Not Acceptable")
    wnReadAndGo,   // read the body, then send again
    wnAuthRequest  // send again with credentials
};

// How the host is reached: directly or through a proxy, plain or over TLS.
enum TIdHTTPConnectionType : uint8_t { ctNormal, ctSSL, ctProxy, ctSSLProxy };

enum TIdHTTPOption : uint8_t {
    hoInProcessAuth,              // repeat an authenticated request inside the same call
    hoKeepOrigProtocol,           // POST keeps ProtocolVersion
    hoForceEncodeParams,          // form fields are percent-encoded
    hoNonSSLProxyUseConnectVerb,  // plain HTTP through a proxy also uses a CONNECT tunnel
    hoNoParseMetaHTTPEquiv,       // HTML bodies are not scanned for meta headers
    hoWaitForUnexpectedData,      // look briefly for a body where none is expected
    hoTreat302Like303,            // a 302 redirect changes the method to GET
    hoNoProtocolErrorException,   // error statuses raise nothing
    hoNoReadMultipartMIME,        // multipart bodies without a length are left unread
    hoNoParseXmlCharset,          // XML bodies are not scanned for their charset
    hoWantProtocolErrorContent,   // an error body that does not raise goes to the caller's stream
    hoNoReadChunked               // chunked bodies are left unread
};
using TIdHTTPOptions = TSet<TIdHTTPOption>;

using TIdHTTPOnHeadersAvailable = std::function<void(TObject* Sender, TIdHeaderList* AHeaders, bool& VContinue)>;
// A changed NumRedirect is ignored.
using TIdHTTPOnRedirectEvent =
    std::function<void(TObject* Sender, String& dest, int32_t& NumRedirect, bool& Handled, String& VMethod)>;
using TIdOnSelectAuthorization =
    std::function<void(TObject* Sender, TIdAuthenticationClass& AuthenticationClass, TIdHeaderList* AuthInfo)>;
using TIdOnAuthorization = std::function<void(TObject* Sender, TIdAuthentication* Authentication, bool& Handled)>;
// May replace the bytes of the chunk before they are stored.
using TIdOnChunkReceived = std::function<void(TObject* Sender, TIdBytes& Chunk)>;

// An HTTP error reply: ErrorCode is the status code, Message the status
// line as received, ErrorMessage the response body as text.
class EIdHTTPProtocolException : public EIdReplyRFCError {
public:
    EIdHTTPProtocolException(int32_t AErrorCode, const String& AErrorMessage, const String& AReplyMessage)
        : EIdReplyRFCError(AErrorCode, AReplyMessage), FErrorMessage(AErrorMessage) {}
    static EIdHTTPProtocolException CreateError(int32_t AErrorCode, const String& AErrorMessage,
                                                const String& AReplyMessage) {
        return EIdHTTPProtocolException(AErrorCode, AErrorMessage, AReplyMessage);
    }
    const String& ErrorMessage() const { return FErrorMessage; }

private:
    String FErrorMessage;
};

QZV_DECLARE_EXCEPTION_MSG(EIdUnknownProtocol, EIdException, RSHTTPUnknownProtocol);

class TIdCustomHTTP;
class TIdHTTPProtocol;

//--- Request and response ----------------------------------------------------------

class TIdHTTPRequest : public TIdRequestHeaderInfo {
public:
    // Starts with ctNormal and IPv4.
    explicit TIdHTTPRequest(TIdCustomHTTP* AHTTP);

    TIdCustomHTTP* HTTP() const { return FHTTP; }
    // The target written on the request line.
    const String& URL() const { return FURL; }
    void SetURL(const String& AValue) { FURL = AValue; }
    const String& Method() const { return FMethod; }
    void SetMethod(const String& AValue) { FMethod = AValue; }
    // The body; not owned.
    TStream* Source() const { return FSourceStream; }
    void SetSource(TStream* AValue) { FSourceStream = AValue; }
    TIdHTTPConnectionType UseProxy() const { return FUseProxy; }
    TIdIPVersion IPVersion() const { return FIPVersion; }
    void SetIPVersion(TIdIPVersion AValue) { FIPVersion = AValue; }
    // The target host, ":" and port.
    const String& Destination() const { return FDestination; }
    void SetDestination(const String& AValue) { FDestination = AValue; }

private:
    friend class TIdCustomHTTP;

    TIdCustomHTTP* FHTTP;
    String FURL;
    String FMethod;
    TStream* FSourceStream = nullptr;
    TIdHTTPConnectionType FUseProxy = ctNormal;
    TIdIPVersion FIPVersion = Id_IPv4;
    String FDestination;
};

class TIdHTTPResponse : public TIdResponseHeaderInfo {
public:
    explicit TIdHTTPResponse(TIdCustomHTTP* AHTTP);

    // Also clears MetaHTTPEquiv; the status line and code stay.
    void Clear() override;

    TIdCustomHTTP* HTTP() const { return FHTTP; }
    // Parsed from the status line on first read: the number after the first
    // blank, before any "." or further blank; -1 when it is none.
    int32_t ResponseCode() const;
    void SetResponseCode(int32_t AValue) { FResponseCode = AValue; }
    // The whole status line.
    const String& ResponseText() const { return FResponseText; }
    // Stores the line, resets ResponseCode and sets ResponseVersion (pv1_1
    // when characters 6 to 8 are "1.1").
    void SetResponseText(const String& AValue);
    // The keep-alive decision, made afresh on each read: the client is
    // still connected, the request did not ask for "close", and the
    // response allows it under the lower of the client's ProtocolVersion
    // and the response's version (HTTP/1.0: only with "keep-alive"; HTTP/1.1:
    // unless "close"), for the proxy's Proxy-Connection too when one is
    // used. Connection values are lists of options.
    bool KeepAlive();
    void SetKeepAlive(bool AValue) { FKeepAlive = AValue; }
    // Where the body goes; not owned.
    TStream* ContentStream() const { return FContentStream; }
    void SetContentStream(TStream* AValue) { FContentStream = AValue; }
    TIdHTTPProtocolVersion ResponseVersion() const { return FResponseVersion; }
    void SetResponseVersion(TIdHTTPProtocolVersion AValue) { FResponseVersion = AValue; }
    TIdMetaHTTPEquiv& MetaHTTPEquiv() { return FMetaHTTPEquiv; }

private:
    friend class TIdCustomHTTP;
    // The decision for a connection state the client has just checked.
    bool DecideKeepAlive(bool AConnected);

    TIdCustomHTTP* FHTTP;
    mutable int32_t FResponseCode = -1;
    String FResponseText;
    bool FKeepAlive = false;
    TStream* FContentStream = nullptr;
    TIdHTTPProtocolVersion FResponseVersion = pv1_1;
    TIdMetaHTTPEquiv FMetaHTTPEquiv;
};

// The request and response pair of one exchange, and the steps that write
// the one and read and judge the other.
class TIdHTTPProtocol : public TObject {
public:
    explicit TIdHTTPProtocol(TIdCustomHTTP* AConnection);
    ~TIdHTTPProtocol() override;

    // Writes the request line and headers in one piece (the cookies for
    // AURI added when one is given). A Method holding CR, LF or NUL, or a
    // target holding one of them or a blank, raises EIdException before
    // anything is written.
    void BuildAndSendRequest(TIdURI* AURI);
    // Reads the header block into Response.RawHeaders and parses it. More
    // lines than AMaxHeaderCount (when above 0) raise EIdException "Too many
    // header lines" and close the connection; the peer's close ends the
    // block. So do a line holding a CR or NUL, a Content-Length that is not
    // one number, and transfer codings other than a lone "chunked" (the
    // body could not be told from what follows it, or not be undone).
    void RetrieveHeaders(int32_t AMaxHeaderCount);
    // Decides what follows the headers just read: reads the body where the
    // call ends here, raises EIdHTTPProtocolException for error statuses not
    // in AIgnoreReplies, follows redirects, prepares authentication.
    TIdHTTPWhatsNext ProcessResponse(const std::vector<int16_t>& AIgnoreReplies);

    TIdHTTPRequest* Request() const { return FRequest.get(); }
    TIdHTTPResponse* Response() const { return FResponse.get(); }

protected:
    TIdCustomHTTP* FHTTP;
    TOwned<TIdHTTPRequest> FRequest;
    TOwned<TIdHTTPResponse> FResponse;

private:
    TIdHTTPWhatsNext ProcessRedirect(int32_t ACode, const std::vector<int16_t>& AIgnoreReplies);
    TIdHTTPWhatsNext ProcessAuthentication(int32_t ACode, const std::vector<int16_t>& AIgnoreReplies);
    // Raises the protocol error unless the code is ignored or the options
    // say not to; the body is read either way.
    void ProtocolError(const std::vector<int16_t>& AIgnoreReplies);
    // Reads the body into AStream (nullptr: discarded).
    void ReadBodyInto(TStream* AStream);
    bool IsHeadRequest() const;
};

//--- The client -----------------------------------------------------------------------

class TIdCustomHTTP : public TIdTCPClientCustom {
public:
    explicit TIdCustomHTTP(TComponent* AOwner = nullptr);
    ~TIdCustomHTTP() override;
    // Lets go of the cookie manager (freeing an implicit one).
    void BeforeDestruction() override;

    //--- Requests -------------------------------------------------------------------
    // The forms that return text read the body into memory and decode it
    // with the response's charset.

    void Get(const String& AURL, TStream* AResponseContent);
    String Get(const String& AURL);
    String Get(const String& AURL, const std::vector<int16_t>& AIgnoreReplies);
    void Get(const String& AURL, TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies);
    // Unless hoKeepOrigProtocol is set, a POST goes out as HTTP/1.0 on a
    // fresh connection (ProtocolVersion is restored afterwards).
    void Post(const String& AURL, TStream* ASource, TStream* AResponseContent);
    String Post(const String& AURL, TStream* ASource);
    // The file opened read-only with writes by others denied.
    String Post(const String& AURL, const String& ASourceFile);
    void Post(const String& AURL, const String& ASourceFile, TStream* AResponseContent);
    // Form fields, encoded (see hoForceEncodeParams) in AByteEncoding (null:
    // UTF-8); an empty or HTML ContentType becomes
    // "application/x-www-form-urlencoded". A null list posts no body.
    void Post(const String& AURL, TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding,
              TStream* AResponseContent);
    String Post(const String& AURL, TStrings* ASource, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // ContentType becomes the stream's RequestContentType.
    void Post(const String& AURL, TIdMultiPartFormDataStream* ASource, TStream* AResponseContent);
    String Post(const String& AURL, TIdMultiPartFormDataStream* ASource);
    void Put(const String& AURL, TStream* ASource, TStream* AResponseContent);
    String Put(const String& AURL, TStream* ASource);
    void Patch(const String& AURL, TStream* ASource, TStream* AResponseContent);
    String Patch(const String& AURL, TStream* ASource);
    void Delete(const String& AURL, TStream* AResponseContent);
    String Delete(const String& AURL);
    // Sends the text, in the system code page, as the body.
    String Delete(const String& AURL, const String& ASource);
    void Options(const String& AURL, TStream* AResponseContent);
    String Options(const String& AURL);
    void Trace(const String& AURL, TStream* AResponseContent);
    String Trace(const String& AURL);
    void Head(const String& AURL);

    //--- Properties -----------------------------------------------------------------

    TIdHTTPRequest* Request() { return Protocol().Request(); }
    // Copies with Assign.
    void SetRequest(const TIdHTTPRequest& AValue) { Request()->Assign(AValue); }
    TIdHTTPResponse* Response() { return Protocol().Response(); }
    int32_t ResponseCode() { return Response()->ResponseCode(); }
    String ResponseText() { return Response()->ResponseText(); }
    TIdMetaHTTPEquiv& MetaHTTPEquiv() { return Response()->MetaHTTPEquiv(); }
    TIdURI& URL() { return FURI; }
    int32_t AuthRetries() const { return FAuthRetries; }
    int32_t AuthProxyRetries() const { return FAuthProxyRetries; }
    int32_t MaxAuthRetries() const { return FMaxAuthRetries; }
    void SetMaxAuthRetries(int32_t AValue) { FMaxAuthRetries = AValue; }
    bool AllowCookies() const { return FAllowCookies; }
    void SetAllowCookies(bool AValue) { FAllowCookies = AValue; }
    bool HandleRedirects() const { return FHandleRedirects; }
    void SetHandleRedirects(bool AValue) { FHandleRedirects = AValue; }
    TIdHTTPProtocolVersion ProtocolVersion() const { return FProtocolVersion; }
    void SetProtocolVersion(TIdHTTPProtocolVersion AValue) { FProtocolVersion = AValue; }
    int32_t RedirectCount() const { return FRedirectCount; }
    // At most RedirectMaximum - 1 redirects are followed; the next 3xx
    // response is returned.
    int32_t RedirectMaximum() const { return FRedirectMax; }
    void SetRedirectMaximum(int32_t AValue) { FRedirectMax = AValue; }
    int32_t MaxHeaderLines() const { return FMaxHeaderLines; }
    void SetMaxHeaderLines(int32_t AValue) { FMaxHeaderLines = AValue; }
    TIdProxyConnectionInfo& ProxyParams() { return FProxyParameters; }
    // Copies with Assign.
    void SetProxyParams(const TIdProxyConnectionInfo& AValue) { FProxyParameters.Assign(AValue); }
    const TIdHTTPOptions& HTTPOptions() const { return FOptions; }
    void SetHTTPOptions(const TIdHTTPOptions& AValue) { FOptions = AValue; }
    // Made by the client (and owned by it) when the first cookies arrive
    // while none is set.
    TIdCookieManager* CookieManager() const { return FCookieManager; }
    // Frees an implicit manager it replaces.
    void SetCookieManager(TIdCookieManager* AValue);
    TIdAuthenticationManager* AuthenticationManager() const { return FAuthenticationManager; }
    void SetAuthenticationManager(TIdAuthenticationManager* AValue);
    TIdZLibCompressorBase* Compressor() const { return FCompressor; }
    void SetCompressor(TIdZLibCompressorBase* AValue);

    TIdHTTPOnHeadersAvailable OnHeadersAvailable;
    TIdHTTPOnRedirectEvent OnRedirect;
    TIdOnSelectAuthorization OnSelectAuthorization;
    TIdOnSelectAuthorization OnSelectProxyAuthorization;
    TIdOnAuthorization OnAuthorization;
    TIdOnAuthorization OnProxyAuthorization;
    TIdOnChunkReceived OnChunkReceived;

    // Runs one request to its end: redirects and in-process authentication
    // are followed inside the call. On the way out (also when it raises) a
    // connection the response does not keep alive is closed, and so is one
    // left in the middle of a response by a failure.
    virtual void DoHTTPRequest(const String& AMethod, const String& AURL, TStream* ASource,
                               TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies);

protected:
    void Notification(TComponent* AComponent, TOperation AOperation) override;
    // Hands a finished server authentication to the AuthenticationManager
    // and drops it; resets a finished proxy authentication.
    void DoOnDisconnectedEvent() override;
    virtual TIdHTTPProtocol* MakeProtocolObject();
    // Each gives True when the request is to be repeated with credentials.
    virtual bool PrepareAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
    virtual bool PrepareProxyAuthorization(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
    // Whether the redirect is handled (HandleRedirects, then OnRedirect).
    virtual bool QueryRedirect(String& VLocation, String& VMethod, int32_t ARedirectCount);

private:
    friend class TIdHTTPProtocol;
    friend class TIdHTTPResponse;

    // The request and response pair, made through MakeProtocolObject on
    // first use.
    TIdHTTPProtocol& Protocol();

    void PrepareRequest(TIdHTTPRequest* ARequest);
    void ConnectToHost(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
    // AConnected: the connection state just checked.
    void MakeConnectionReady(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse, bool AConnected);
    // Opens the CONNECT tunnel for ARequest; any failure closes the
    // connection to the proxy.
    void OpenTunnel(TIdHTTPRequest* ARequest);
    void RunTunnel(TIdHTTPProtocol& ATunnel, TIdHTTPRequest* ARequest);
    void SendRequest(TIdHTTPProtocol& AProtocol, TIdURI* AURI);
    // A status, header, chunk-size or trailer line; EIdReadTimeout when it
    // does not come in time.
    String ReadHeaderLine();
    // The status line of a reply; one that is not HTTP/1.x with a
    // three-digit code raises EIdException and closes the connection.
    String ReadStatusLine();
    void CheckStatusLine(const String& ALine);
    void ReadResult(TIdHTTPRequest* ARequest, TIdHTTPResponse* AResponse);
    void ReadChunked(TIdHTTPResponse* AResponse, TStream* AStream);
    void ReadMultipartMIME(TIdHTTPResponse* AResponse, TStream* AStream);
    bool WaitForData(int32_t ATimeout);
    void ScanMetaHTTPEquiv(TIdHTTPResponse* AResponse, TStream* AStream);
    void StoreCookies(const TStrings& ACookies);
    void ProcessCookies(TIdHTTPResponse* AResponse);
    // Whether the request about to go out leaves the origin the call
    // started at.
    bool CrossOrigin() const { return FCrossOrigin; }
    // Disconnects, its own failure swallowed: the one that led here is
    // the one to report.
    void DisconnectQuietly();

    int32_t FAuthRetries = 0;
    int32_t FAuthProxyRetries = 0;
    TIdCookieManager* FCookieManager = nullptr;
    TIdZLibCompressorBase* FCompressor = nullptr;
    bool FImplicitCookieManager = false;
    int32_t FMaxAuthRetries = 3;
    int32_t FMaxHeaderLines = 255;
    bool FAllowCookies = true;
    TIdAuthenticationManager* FAuthenticationManager = nullptr;
    TIdHTTPProtocolVersion FProtocolVersion = pv1_1;
    int32_t FRedirectCount = 0;
    int32_t FRedirectMax = 15;
    bool FHandleRedirects = false;
    TIdHTTPOptions FOptions{hoForceEncodeParams};
    TIdURI FURI;
    TOwned<TIdHTTPProtocol> FHTTPProto;
    TIdProxyConnectionInfo FProxyParameters;
    // The origin of the call's first request, and whether the current one
    // goes elsewhere.
    String FCallOrigin;
    bool FCrossOrigin = false;
    // The request's Authentication was prepared and its value not sent yet:
    // a close before the send does not make it a finished exchange.
    bool FAuthUnsent = false;
    // The request went out on a connection kept from an earlier one.
    bool FReusedConnection = false;
};

// The client with its properties published.
class TIdHTTP : public TIdCustomHTTP {
public:
    using TIdCustomHTTP::TIdCustomHTTP;
};

}  // namespace qzv
