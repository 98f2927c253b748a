// The HTTP/1.x server core. Each accepted connection runs a loop of
// requests on its own thread: a request is read into a TIdHTTPRequestInfo
// (head, body, parameters, cookies, credentials, session), handed with a
// fresh TIdHTTPResponseInfo to the application's events, and the response
// is written in one piece. Sessions tie the requests of one client together
// by a cookie; a cleaner thread ends the ones left unused for the time-out.
//
// Every event fires on the connection's own thread (the session end also on
// the cleaner thread and on the thread that stops the server), so handlers
// must be thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "foundation/core/qzvIdThreadSafe.h"
#include "foundation/server/qzvIdCustomTCPServer.h"
#include "foundation/text/qzvIdMimeTable.h"
#include "foundation/threads/qzvIdThread.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SyncObjs.h"
#include "security_http/http/qzvIdCookie.h"
#include "security_http/http/qzvIdHTTPHeaderInfo.h"

namespace qzv {

inline constexpr const char* RSHTTPHeaderAlreadyWritten = "Header has already been written.";
inline constexpr const char* RSHTTPErrorParsingCommand = "Error in parsing command.";
inline constexpr const char* RSHTTPUnsupportedAuthorisationScheme = "Unsupported authorization scheme.";
inline constexpr const char* RSHTTPCannotSwitchSessionStateWhenActive =
    "Cannot change session state when the server is active.";
inline constexpr const char* RSHTTPCannotSwitchSessionIDCookieNameWhenActive =
    "Cannot change session ID cookie name when the server is active.";
inline constexpr const char* RSHTTPCannotSwitchSessionListWhenActive =
    "Cannot change session list when the server is active.";
inline constexpr const char* RSHTTPInvalidCookieName = "Invalid cookie name";
inline constexpr const char* RSHTTPResponseTextInvalidChar = "Response text holds a CR, LF or NUL character";
inline constexpr const char* RSHTTPFileNameInvalidChar = "File name holds a CR, LF or NUL character";

// The reason phrases ResponseNo sets.
inline constexpr const char* RSHTTPContinue = "Continue";
inline constexpr const char* RSHTTPOK = "OK";
inline constexpr const char* RSHTTPCreated = "Created";
inline constexpr const char* RSHTTPAccepted = "Accepted";
inline constexpr const char* RSHTTPNonAuthoritativeInformation = "Non-authoritative Information";
inline constexpr const char* RSHTTPNoContent = "No Content";
inline constexpr const char* RSHTTPResetContent = "Reset Content";
inline constexpr const char* RSHTTPPartialContent = "Partial Content";
inline constexpr const char* RSHTTPMovedPermanently = "Moved Permanently";
inline constexpr const char* RSHTTPMovedTemporarily = "Moved Temporarily";
inline constexpr const char* RSHTTPSeeOther = "See Other";
inline constexpr const char* RSHTTPNotModified = "Not Modified";
inline constexpr const char* RSHTTPUseProxy = "Use Proxy";
inline constexpr const char* RSHTTPBadRequest = "Bad Request";
inline constexpr const char* RSHTTPUnauthorized = "Unauthorized";
inline constexpr const char* RSHTTPForbidden = "Forbidden";
inline constexpr const char* RSHTTPNotFound = "Not Found";
inline constexpr const char* RSHTTPMethodNotAllowed = "Method not allowed";
inline constexpr const char* RSHTTPProxyAuthenticationRequired = "Proxy Authentication Required";
inline constexpr const char* RSHTTPRequestTimeout = "Request Timeout";
inline constexpr const char* RSHTTPConflict = "Conflict";
inline constexpr const char* RSHTTPGone = "Gone";
inline constexpr const char* RSHTTPLengthRequired = "Length Required";
inline constexpr const char* RSHTTPPreconditionFailed = "Precondition Failed";
inline constexpr const char* RSHTTPRequestEntityTooLong = "Request Entity Too Long";
inline constexpr const char* RSHTTPRequestURITooLong = "Request-URI Too Long. 256 Chars max";
inline constexpr const char* RSHTTPUnsupportedMediaType = "Unsupported Media Type";
inline constexpr const char* RSHTTPExpectationFailed = "Expectation Failed";
inline constexpr const char* RSHTTPPreconditionRequired = "Precondition Required";
inline constexpr const char* RSHTTPTooManyRequests = "Too Many Requests";
inline constexpr const char* RSHTTPRequestHeaderFieldsTooLarge = "Request Header Fields Too Large";
inline constexpr const char* RSHTTPInternalServerError = "Internal Server Error";
inline constexpr const char* RSHTTPNotImplemented = "Not Implemented";
inline constexpr const char* RSHTTPBadGateway = "Bad Gateway";
inline constexpr const char* RSHTTPServiceUnavailable = "Service Unavailable";
inline constexpr const char* RSHTTPGatewayTimeout = "Gateway timeout";
inline constexpr const char* RSHTTPHTTPVersionNotSupported = "HTTP version not supported";
inline constexpr const char* RSHTTPNetworkAuthenticationRequired = "Network Authentication Required";
inline constexpr const char* RSHTTPUnknownResponseCode = "Unknown Response Code";

// What every response names as its Server until the application says else.
inline constexpr const char* gsIdHTTPServerSoftware = "qzvNet/2023.5.0";
inline constexpr const char* GSessionIDCookie = "IDHTTPSESSIONID";
// The most a request body may take in the server's own memory stream.
inline constexpr int64_t IdDefaultMaxMemoryPostSize = 100 * 1024 * 1024;
// The most bytes a request head (request line, header lines and their line
// ends) may take.
inline constexpr int32_t IdDefaultMaxRequestHeadSize = 64 * 1024;
// How long a request head, or each wait for more of a body, may take.
inline constexpr int32_t IdDefaultRequestReadTimeout = 60000;

QZV_DECLARE_EXCEPTION(EIdHTTPServerError, EIdException);
QZV_DECLARE_EXCEPTION_MSG(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError, RSHTTPHeaderAlreadyWritten);
QZV_DECLARE_EXCEPTION_MSG(EIdHTTPErrorParsingCommand, EIdHTTPServerError, RSHTTPErrorParsingCommand);
QZV_DECLARE_EXCEPTION_MSG(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError,
                          RSHTTPUnsupportedAuthorisationScheme);
QZV_DECLARE_EXCEPTION_MSG(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError,
                          RSHTTPCannotSwitchSessionStateWhenActive);
QZV_DECLARE_EXCEPTION_MSG(EIdHTTPCannotSwitchSessionIDCookieNameWhenActive, EIdHTTPServerError,
                          RSHTTPCannotSwitchSessionIDCookieNameWhenActive);

enum THTTPCommandType : uint8_t { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION };

// The type of a method word, matched without regard to case against
// "UNKNOWN", "HEAD", "GET", "POST", "DELETE", "PUT", "TRACE", "OPTIONS";
// hcUnknown for any other.
THTTPCommandType DecodeHTTPCommand(const String& ACmd);

// "/a/b/../c" is "/a/c": "." and ".." segments removed as RFC 3986 section
// 5.2.4 says. VAboveRoot is set when a ".." would climb above the start
// (the result then clamps there).
String RemoveDotSegments(const String& APath, bool& VAboveRoot);
// The file a request's Document names under the folder ARoot: True with
// its real name (every symbolic link resolved) when it exists and lies
// inside the real ARoot. A document that does not begin with "/", holds a
// NUL or a backslash, or climbs above the root by "..", is refused (False).
bool DocumentFileName(const String& ARoot, const String& ADocument, String& VFileName);

class TIdCustomHTTPServer;
class TIdHTTPCustomSessionList;
class TIdHTTPRequestInfo;
class TIdHTTPResponseInfo;
class TIdHTTPSession;

using TOnSessionEndEvent = std::function<void(TIdHTTPSession* Sender)>;
using TOnSessionStartEvent = std::function<void(TIdHTTPSession* Sender)>;

//--- Sessions --------------------------------------------------------------------------

// One client's session: a string list for the application's data, found
// again by its id. Reference-counted: the list keeps it while it lives, and
// every request that found it holds it until the request is done, so ending
// a session (Free) never pulls it from under a request that still uses it.
class TIdHTTPSession : public TObject {
public:
    // Both fire the owner's OnSessionStart with the new session.
    explicit TIdHTTPSession(TIdHTTPCustomSessionList* AOwner);
    // Also stores the id and the address, and stamps LastTimeStamp now.
    TIdHTTPSession(TIdHTTPCustomSessionList* AOwner, const String& ASessionID, const String& ARemoteIP);
    ~TIdHTTPSession() override;

    // Stale without an owner, or when more whole milliseconds than the
    // owner's SessionTimeout passed since the last lookup (on a monotonic
    // clock: a change of local time moves nothing).
    virtual bool IsStale();
    // The owner's OnSessionEnd with this session, when it has an owner.
    virtual void NotifySessionEnd();

    // Another holder; only for a session the caller already holds or has
    // just found under the list's lock.
    void AddRef();
    // Gives a hold back; the last one frees an ended session.
    void Release();

    // The application's lock around Content; the server takes none.
    void Lock();
    void Unlock();

    TStrings* Content() const { return FContent.get(); }
    void SetContent(const TStrings& AValue) { FContent->Assign(AValue); }
    // Local time of the last lookup.
    TDateTime LastTimeStamp() const { return FLastTimeStamp.load(std::memory_order_relaxed); }
    const String& RemoteHost() const { return FRemoteHost; }
    const String& SessionID() const { return FSessionID; }
    TIdHTTPCustomSessionList* Owner() const { return FOwner.load(std::memory_order_acquire); }

protected:
    friend class TIdHTTPDefaultSessionList;
    // Ends the session on the first Free (its end event once, out of its
    // list, owner cleared); the memory goes with the last hold.
    bool FreeDeferred() override;
    // LastTimeStamp = now.
    void Touch();

private:
    std::unique_ptr<TStringList> FContent;
    std::atomic<TDateTime> FLastTimeStamp{0};
    std::atomic<uint64_t> FLastTicks{0};
    TIdCriticalSection FLock;
    std::atomic<TIdHTTPCustomSessionList*> FOwner;
    String FSessionID;
    String FRemoteHost;
    // The list's hold (dropped by ending) plus one per holder.
    std::atomic<int32_t> FRefCount{1};
    std::atomic<bool> FEnded{false};
};

// The store of sessions. The operations that hand out a session (GetSession,
// CreateSession, CreateUniqueSession) give the caller one hold on it, which
// it gives back with Release.
class TIdHTTPCustomSessionList : public TIdBaseComponent {
public:
    explicit TIdHTTPCustomSessionList(TComponent* AOwner = nullptr) : TIdBaseComponent(AOwner) {}

    // Takes the session out of the list without ending it.
    virtual void RemoveSession(TIdHTTPSession* ASession) = 0;
    // Ends every session.
    virtual void Clear() = 0;
    // Ends the stale sessions, or all of them.
    virtual void PurgeStaleSessions(bool PurgeAll = false) = 0;
    // A new session with an id no session of that address has.
    virtual TIdHTTPSession* CreateUniqueSession(const String& RemoteIP) = 0;
    virtual TIdHTTPSession* CreateSession(const String& RemoteIP, const String& SessionID) = 0;
    // The session of that id and address (an empty address matches any);
    // null when none.
    virtual TIdHTTPSession* GetSession(const String& SessionID, const String& RemoteIP) = 0;
    // Takes over the session: the list now keeps it.
    virtual void Add(TIdHTTPSession* ASession) = 0;

    // Milliseconds.
    int32_t SessionTimeout() const { return FSessionTimeout.load(std::memory_order_relaxed); }
    void SetSessionTimeout(int32_t AValue) { FSessionTimeout.store(AValue, std::memory_order_relaxed); }

    TOnSessionEndEvent OnSessionEnd;
    TOnSessionStartEvent OnSessionStart;

private:
    std::atomic<int32_t> FSessionTimeout{0};
};

// Sessions in a thread list, indexed by id; every operation runs under the
// list's lock (a purge of stale sessions takes it for a slice of the list at
// a time), so the end events of a purge fire under it too.
class TIdHTTPDefaultSessionList : public TIdHTTPCustomSessionList {
public:
    explicit TIdHTTPDefaultSessionList(TComponent* AOwner = nullptr);
    ~TIdHTTPDefaultSessionList() override;
    // Ends every session while the list is whole.
    void BeforeDestruction() override;

    void RemoveSession(TIdHTTPSession* ASession) override;
    // Also sets the capacity back to 128.
    void Clear() override;
    // From the last entry to the first.
    void PurgeStaleSessions(bool PurgeAll = false) override;
    // Draws ids until one is free for that address.
    TIdHTTPSession* CreateUniqueSession(const String& RemoteIP) override;
    TIdHTTPSession* CreateSession(const String& RemoteIP, const String& SessionID) override;
    // Ids and addresses compared without regard to case; the session found
    // gets LastTimeStamp = now.
    TIdHTTPSession* GetSession(const String& SessionID, const String& RemoteIP) override;
    void Add(TIdHTTPSession* ASession) override;

    TThreadList* SessionList() const { return FSessionList.get(); }

private:
    void EndAll();
    // Takes the session out of the index; False when it was not in it.
    bool Unindex(TIdHTTPSession* ASession);

    std::unique_ptr<TThreadList> FSessionList;
    // The sessions of each id (folded to lower case, as lookups compare
    // them), in list order: a lookup costs the same however many sessions
    // are held. Sessions enter the list and the index together, through
    // Add.
    std::unordered_map<String, std::vector<TIdHTTPSession*>> FIndex;
};

// Ends the stale sessions of its list about once a second, all of them when
// it is terminated.
class TIdHTTPSessionCleanerThread : public TIdThread {
public:
    // Created running, at the lowest priority.
    static TIdHTTPSessionCleanerThread* Create(TIdHTTPCustomSessionList* ASessionList);
    explicit TIdHTTPSessionCleanerThread(TIdHTTPCustomSessionList* ASessionList);

    // Also ends the wait of the current round at once.
    void Terminate() override;

protected:
    // Purges every session once more.
    void AfterRun() override;
    void Run() override;

private:
    TIdHTTPCustomSessionList* FSessionList;
    TEvent FWake{true, false};
};

//--- MIME table ----------------------------------------------------------------------------

// A MIME table shared by connection threads: every call under one lock.
class TIdThreadSafeMimeTable : public TIdThreadSafe {
public:
    // Created without the built-in list loaded (the first lookup loads it).
    TIdThreadSafeMimeTable();
    ~TIdThreadSafeMimeTable() override;

    void AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError = true);
    String GetFileMIMEType(const String& AFileName);
    String GetDefaultFileExt(const String& MIMEType);
    void LoadFromStrings(TStrings* AStrings, char MimeSeparator = '=');
    void SaveToStrings(TStrings* AStrings, char MimeSeparator = '=');
    void BuildCache();
    bool LoadTypesFromOS();
    void SetLoadTypesFromOS(bool AValue);
    TNotifyEvent OnBuildCache();
    void SetOnBuildCache(TNotifyEvent AValue);

    // The table with the lock held; Unlock gives the lock back.
    TIdMimeTable* Lock();
    void Unlock();

private:
    std::unique_ptr<TIdMimeTable> FTable;
};

//--- Requests ------------------------------------------------------------------------------

class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
public:
    // AOwner: the server (null for requests the application builds itself).
    explicit TIdHTTPRequestInfo(TPersistent* AOwner = nullptr);
    // Frees a PostStream that is still set and lets go of the session.
    ~TIdHTTPRequestInfo() override;

    // VersionMajor above AMajor, or equal with VersionMinor at least AMinor.
    bool IsVersionAtLeast(int32_t AMajor, int32_t AMinor) const;
    // Rebuilds Params from "a=1&b=2": each piece between "&" (an empty one
    // between two kept, nothing after a trailing one) with "+" as blank,
    // URL-decoded in the encoding of CharSet (UTF-8 when empty).
    void DecodeParamString(const String& AValue);

    bool AuthExists() const { return FAuthExists; }
    TIdCookies* Cookies() const { return FCookies.get(); }
    TStrings* Params() const { return FParams.get(); }
    TStream* PostStream() const { return FPostStream; }
    // Owned while set; setting does not free the stream it replaces.
    void SetPostStream(TStream* AValue) { FPostStream = AValue; }
    const String& RawHTTPCommand() const { return FRawHTTPCommand; }
    const String& RemoteIP() const { return FRemoteIP; }
    TIdHTTPSession* Session() const { return FSession; }
    const String& Document() const { return FDocument; }
    void SetDocument(const String& AValue) { FDocument = AValue; }
    const String& URI() const { return FURI; }
    const String& Command() const { return FCommand; }
    const String& Version() const { return FVersion; }
    int32_t VersionMajor() const { return FVersionMajor; }
    int32_t VersionMinor() const { return FVersionMinor; }
    const String& AuthUsername() const { return FAuthUsername; }
    const String& AuthPassword() const { return FAuthPassword; }
    const String& UnparsedParams() const { return FUnparsedParams; }
    void SetUnparsedParams(const String& AValue) { FUnparsedParams = AValue; }
    const String& QueryParams() const { return FQueryParams; }
    void SetQueryParams(const String& AValue) { FQueryParams = AValue; }
    const String& FormParams() const { return FFormParams; }
    void SetFormParams(const String& AValue) { FFormParams = AValue; }
    THTTPCommandType CommandType() const { return FCommandType; }
    const String& AuthType() const { return FAuthType; }

    // For a server that reads requests of another framing (HTTP/2) into
    // this object itself.
    void SetRawHTTPCommand(const String& AValue) { FRawHTTPCommand = AValue; }
    void SetRemoteIP(const String& AValue) { FRemoteIP = AValue; }
    void SetURI(const String& AValue) { FURI = AValue; }
    // Also CommandType, as DecodeHTTPCommand gives it.
    void SetCommand(const String& AValue);
    void SetVersion(const String& AValue, int32_t AMajor, int32_t AMinor);

protected:
    friend class TIdCustomHTTPServer;
    friend class TIdHTTPResponseInfo;
    // Holds the new session and lets go of the old one.
    void SetSession(TIdHTTPSession* AValue);

    bool FAuthExists = false;
    std::unique_ptr<TIdCookies> FCookies;
    std::unique_ptr<TStringList> FParams;
    TStream* FPostStream = nullptr;
    String FRawHTTPCommand;
    String FRemoteIP;
    TIdHTTPSession* FSession = nullptr;
    String FDocument;
    String FURI;
    String FCommand;
    String FVersion;
    int32_t FVersionMajor = -1;
    int32_t FVersionMinor = -1;
    String FAuthUsername;
    String FAuthPassword;
    String FUnparsedParams;
    String FQueryParams;
    String FFormParams;
    THTTPCommandType FCommandType = hcUnknown;
    String FAuthType;
};

//--- Responses -----------------------------------------------------------------------------

class TIdHTTPResponseInfo : public TIdResponseHeaderInfo {
public:
    // 200 "OK", no content type or charset, no length, no folded lines,
    // FreeContentStream True, Server "qzvNet/2023.5.0".
    TIdHTTPResponseInfo(TIdCustomHTTPServer* AServer, TIdTCPConnection* AConnection,
                        TIdHTTPRequestInfo* ARequestInfo);
    // Releases the content stream (freed when FreeContentStream) and lets go
    // of the session.
    ~TIdHTTPResponseInfo() override;

    // Completes the headers (a 401 page for an AuthRealm, ContentType,
    // ContentLength: for HEAD the one GET would get, none for 1xx, 204 and
    // 304; Date) and writes the status line, the headers and one
    // Set-Cookie line per cookie, in one piece. Raises
    // EIdHTTPHeaderAlreadyWritten the second time, and EIdException before
    // anything is sent when the response text, a header or a cookie holds a
    // CR, LF or NUL.
    void WriteHeader();
    // The header when not written yet, then the body (none for HEAD, 1xx,
    // 204 and 304): ContentText in the encoding of CharSet, else the
    // ContentStream from its start (ContentLength bytes when set), else the
    // default page. Empties ContentText and releases the stream.
    void WriteContent();
    // WriteHeader and a non-empty ContentText (as WriteContent writes it) in
    // one block, which goes out in one write; for a response without a
    // content stream.
    void WriteHeaderAndText();
    // 302 with Location = AURL.
    void Redirect(const String& AURL);
    // Writes the head and the file (the head alone, with the file's length,
    // for HEAD); the bytes sent. A CR, LF or NUL in the
    // file name raises before anything is sent; a failure once the head is
    // out closes the connection after the request.
    virtual int64_t ServeFile(TIdContext* AContext, const String& AFile);
    // 304 when the request's If-Modified-Since is within 2 s of the file's
    // time, 404 for a missing file (0 returned; the caller writes them);
    // otherwise Date, LastModified and ServeFile.
    int64_t SmartServeFile(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, const String& AFile);
    // SmartServeFile for the request's Document under ARoot
    // (DocumentFileName); 404 when it names nothing there.
    int64_t SmartServeDocument(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, const String& ARoot);
    // Tells the client to drop the session cookie and ends the session.
    void CloseSession();

    const String& AuthRealm() const { return FAuthRealm; }
    void SetAuthRealm(const String& AValue) { FAuthRealm = AValue; }
    // Also sets Connection to "close" or "keep-alive".
    bool CloseConnection() const { return FCloseConnection; }
    void SetCloseConnection(bool AValue);
    TStream* ContentStream() const { return FContentStream; }
    void SetContentStream(TStream* AValue) { FContentStream = AValue; }
    const String& ContentText() const { return FContentText; }
    void SetContentText(const String& AValue) { FContentText = AValue; }
    TIdCookies* Cookies() const { return FCookies.get(); }
    void SetCookies(const TIdCookies& AValue) { FCookies->Assign(AValue); }
    bool FreeContentStream() const { return FFreeContentStream; }
    void SetFreeContentStream(bool AValue) { FFreeContentStream = AValue; }
    bool HeaderHasBeenWritten() const { return FHeaderHasBeenWritten; }
    void SetHeaderHasBeenWritten(bool AValue) { FHeaderHasBeenWritten = AValue; }
    int32_t ResponseNo() const { return FResponseNo; }
    // Also sets ResponseText from the table of reason phrases ("Unknown
    // Response Code" for a code not in it); 404 also sets CloseConnection.
    void SetResponseNo(int32_t AValue);
    const String& ResponseText() const { return FResponseText; }
    void SetResponseText(const String& AValue) { FResponseText = AValue; }
    TIdCustomHTTPServer* HTTPServer() const { return FHTTPServer; }
    TIdHTTPSession* Session() const { return FSession; }
    const String& ServerSoftware() const { return Server(); }
    void SetServerSoftware(const String& AValue) { SetServer(AValue); }
    TIdHTTPRequestInfo* RequestInfo() const { return FRequestInfo; }

    // "<HTML><BODY><B>" code, " ", text "</B></BODY></HTML>".
    String DefaultPage() const;

protected:
    friend class TIdCustomHTTPServer;
    // The response headers, then Server, Location and the challenges.
    void BuildRawHeaders() override;
    // Holds the new session and lets go of the old one.
    void SetSession(TIdHTTPSession* AValue);
    // Drops (freeing when FreeContentStream) the content stream.
    void ReleaseContentStream();
    // No body goes with the response: HEAD, 1xx, 204, 304.
    bool IsBodyless() const;
    // The status never has content, nor a Content-Length: 1xx, 204, 304.
    bool HasNoContent() const;
    // WriteHeader, the text body in the same block with AWithText.
    void WriteHead(bool AWithText);

    String FAuthRealm;
    TIdTCPConnection* FConnection;
    int32_t FResponseNo = 0;
    std::unique_ptr<TIdCookies> FCookies;
    TStream* FContentStream = nullptr;
    String FContentText;
    bool FCloseConnection = false;
    bool FFreeContentStream = true;
    bool FHeaderHasBeenWritten = false;
    String FResponseText;
    TIdCustomHTTPServer* FHTTPServer;
    TIdHTTPSession* FSession = nullptr;
    TIdHTTPRequestInfo* FRequestInfo;
};

//--- The server ----------------------------------------------------------------------------

using TIdHTTPCreatePostStream =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream)>;
using TIdHTTPDoneWithPostStream =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, bool& VCanFree)>;
using TIdHTTPCreateSession = std::function<void(TIdContext* ASender, TIdHTTPSession*& VHTTPSession)>;
using TIdHTTPInvalidSessionEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                       bool& VContinueProcessing, const String& AInvalidSessionID)>;
using TIdHTTPParseAuthenticationEvent =
    std::function<void(TIdContext* AContext, const String& AAuthType, const String& AAuthData, String& VUsername,
                       String& VPassword, bool& VHandled)>;
using TIdHTTPCommandEvent =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo)>;
using TIdHTTPCommandError =
    std::function<void(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                       Exception& AException)>;
using TIdHTTPHeadersAvailableEvent = std::function<void(TIdContext* AContext, const String& AUri,
                                                        TIdHeaderList* AHeaders, bool& VContinueProcessing)>;
using TIdHTTPHeadersBlockedEvent =
    std::function<void(TIdContext* AContext, TIdHeaderList* AHeaders, int32_t& VResponseNo, String& VResponseText,
                       String& VContentText)>;
using TIdHTTPHeaderExpectationsEvent =
    std::function<void(TIdContext* AContext, const String& AExpectations, bool& VContinueProcessing)>;
using TIdHTTPQuerySSLPortEvent = std::function<void(uint16_t APort, bool& VUseSSL)>;

class TIdCustomHTTPServer : public TIdCustomTCPServer {
public:
    explicit TIdCustomHTTPServer(TComponent* AOwner = nullptr);
    ~TIdCustomHTTPServer() override;

    // Credentials of an Authorization header: OnParseAuthentication first;
    // unhandled "Basic" credentials are Base64 of UTF-8 "user:password".
    // False when neither understood them (credentials that are not Base64
    // of UTF-8 text included).
    bool ParseAuthorization(TIdContext* AContext, const String& AAuthType, const String& AAuthData,
                            String& VUsername, String& VPassword);
    // The request's Authorization header through ParseAuthorization into
    // its AuthType, AuthExists, AuthUsername and AuthPassword. False when
    // it has such a header that nothing understood.
    bool ParseRequestAuthorization(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo);
    // A new session for the request, its cookie on the response (HttpOnly;
    // Secure over TLS); both objects hold it. Null with SessionState off or
    // without a list.
    TIdHTTPSession* CreateSession(TIdContext* AContext, TIdHTTPResponseInfo* HTTPResponse,
                                  TIdHTTPRequestInfo* HTTPRequest);
    // Ends the session of that id and address; False when there is none.
    bool EndSession(const String& SessionName, const String& RemoteIP = String());
    // The session the request's cookies name (started when AutoStartSession
    // asks for it); both objects hold it. VContinueProcessing False: the
    // request is not dispatched.
    TIdHTTPSession* LookUpRequestSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                         bool& VContinueProcessing, TIdHTTPResponseInfo* AResponseInfo);

    TIdThreadSafeMimeTable* MIMETable() const { return FMIMETable.get(); }
    TIdHTTPCustomSessionList* SessionList() const { return FSessionList; }
    // Raises EIdException "Cannot change session list when the server is
    // active." while active. Frees an implicit old list.
    void SetSessionList(TIdHTTPCustomSessionList* AValue);

    bool AutoStartSession() const { return FAutoStartSession; }
    void SetAutoStartSession(bool AValue) { FAutoStartSession = AValue; }
    bool KeepAlive() const { return FKeepAlive; }
    void SetKeepAlive(bool AValue) { FKeepAlive = AValue; }
    bool ParseParams() const { return FParseParams; }
    void SetParseParams(bool AValue) { FParseParams = AValue; }
    const String& ServerSoftware() const { return FServerSoftware; }
    void SetServerSoftware(const String& AValue) { FServerSoftware = AValue; }
    int32_t MaximumHeaderLineCount() const { return FMaximumHeaderLineCount; }
    void SetMaximumHeaderLineCount(int32_t AValue) { FMaximumHeaderLineCount = AValue; }
    bool SessionState() const { return FSessionState; }
    // Raises EIdHTTPCannotSwitchSessionStateWhenActive while active.
    void SetSessionState(bool AValue);
    // Milliseconds; 0 switches sessions off when the server starts.
    int32_t SessionTimeOut() const { return FSessionTimeOut; }
    void SetSessionTimeOut(int32_t AValue) { FSessionTimeOut = AValue; }
    const String& SessionIDCookieName() const { return FSessionIDCookieName; }
    // Raises EIdHTTPCannotSwitchSessionIDCookieNameWhenActive while active
    // and EIdException "Invalid cookie name" for a blank name.
    void SetSessionIDCookieName(const String& AValue);
    // The most bytes a body may take in the server's own memory stream (0:
    // no limit); a longer one is answered 413 and the connection closed.
    int64_t MaxMemoryPostSize() const { return FMaxMemoryPostSize; }
    void SetMaxMemoryPostSize(int64_t AValue) { FMaxMemoryPostSize = AValue; }
    // The same for a stream from OnCreatePostStream; 0 (the default): no
    // limit, the application's stream takes what comes.
    int64_t MaxPostStreamSize() const { return FMaxPostStreamSize; }
    void SetMaxPostStreamSize(int64_t AValue) { FMaxPostStreamSize = AValue; }
    // The most bytes of a request head (0: no limit beyond the I/O
    // handler's line length and MaximumHeaderLineCount); a longer head is
    // answered 431 and the connection closed.
    int32_t MaxRequestHeadSize() const { return FMaxRequestHeadSize; }
    void SetMaxRequestHeadSize(int32_t AValue) { FMaxRequestHeadSize = AValue; }
    // Milliseconds a request head may take to arrive whole, counted from
    // the wait for its first line, and the longest pause within a body (0
    // or -1: no limit besides the connection's ReadTimeout). A head or body
    // that does not come in time is answered 408 and the connection closed;
    // a connection on which nothing of a next request came is just closed.
    int32_t RequestReadTimeout() const { return FRequestReadTimeout; }
    void SetRequestReadTimeout(int32_t AValue) { FRequestReadTimeout = AValue; }

    TIdHTTPCreatePostStream OnCreatePostStream;
    TIdHTTPDoneWithPostStream OnDoneWithPostStream;
    TIdHTTPCreateSession OnCreateSession;
    TIdHTTPInvalidSessionEvent OnInvalidSession;
    TIdHTTPParseAuthenticationEvent OnParseAuthentication;
    TOnSessionStartEvent OnSessionStart;
    TOnSessionEndEvent OnSessionEnd;
    TIdHTTPCommandEvent OnCommandGet;
    TIdHTTPCommandEvent OnCommandOther;
    TIdHTTPCommandError OnCommandError;
    TIdHTTPHeadersAvailableEvent OnHeadersAvailable;
    TIdHTTPHeadersBlockedEvent OnHeadersBlocked;
    TIdHTTPHeaderExpectationsEvent OnHeaderExpectations;
    // Whether a connection to a port speaks TLS (with a TLS I/O handler);
    // True for every port unless the handler says otherwise.
    TIdHTTPQuerySSLPortEvent OnQuerySSLPort;

protected:
    friend class TIdHTTPResponseInfo;

    // With a TLS I/O handler, TLS starts unless OnQuerySSLPort refuses the
    // port; then OnConnect.
    void DoConnectEvent(TIdContext* AContext) override;
    // HandleHTTPCommand.
    bool ExecuteContext(TIdContext* AContext) override;
    // Serves the connection's requests until one closes it; False.
    virtual bool HandleHTTPCommand(TIdContext* AContext);
    // For a transport whose reads never wait (the next data comes with the
    // next run): serves the requests whose heads are buffered whole. True
    // when the last response kept the connection alive and it stays open
    // for the next request, with whatever part of one came still buffered;
    // False when it was closed.
    bool HandleBufferedHTTPCommands(TIdContext* AContext);
    // The session list and its cleaner, then the listeners.
    void StartServer() override;
    // The listeners and connections, then the cleaner and the sessions.
    void StopServer() override;
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    virtual void TriggerCreatePostStream(TIdContext* AContext, TIdHeaderList* AHeaders, TStream*& VPostStream);
    // Frees the PostStream unless OnDoneWithPostStream takes it over; either
    // way PostStream is null afterwards.
    virtual void ReleasePostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo);
    virtual void TriggerCreateSession(TIdContext* AContext, TIdHTTPSession*& VNewSession);
    virtual void TriggerInvalidSession(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                       TIdHTTPResponseInfo* AResponseInfo, bool& VContinueProcessing,
                                       const String& AInvalidSessionID);
    virtual void TriggerCommandGet(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                   TIdHTTPResponseInfo* AResponseInfo);
    virtual void TriggerCommandOther(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo);
    virtual void TriggerCommandError(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                                     TIdHTTPResponseInfo* AResponseInfo, Exception& AException);
    virtual bool TriggerHeadersAvailable(TIdContext* AContext, const String& AUri, TIdHeaderList* AHeaders);
    virtual void TriggerHeadersBlocked(TIdContext* AContext, TIdHeaderList* AHeaders, int32_t& VResponseNo,
                                       String& VResponseText, String& VContentText);
    virtual bool TriggerHeaderExpectations(TIdContext* AContext, const String& AExpectations);
    virtual bool TriggerQuerySSLPort(uint16_t APort);
    virtual void TriggerSessionEnd(TIdHTTPSession* ASession);
    virtual void TriggerSessionStart(TIdHTTPSession* ASession);

    // The request and response objects of one request.
    virtual TIdHTTPRequestInfo* NewRequestInfo(TIdContext* AContext);
    virtual TIdHTTPResponseInfo* NewResponseInfo(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo);

private:
    // Both request loops; True when the connection stays open.
    bool ServeRequests(TIdContext* AContext, bool ABufferedOnly);
    // One request on the connection: whether the connection closes after it.
    bool ServeRequest(TIdContext* AContext);
    // A request refused before its head was read whole: answered with
    // AResponseNo, and the connection closes.
    bool RefuseHead(TIdContext* AContext, int32_t AResponseNo);
    // The head checks; False when the request was refused and answered.
    // AHostFields: how many Host fields the head holds.
    bool CheckHeaders(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                      int32_t AHostFields);
    // How many fields of each name the framing depends on a head holds.
    struct THeadFields {
        int32_t Host = 0;
        int32_t ContentLength = 0;
        int32_t TransferEncoding = 0;
        int32_t Connection = 0;
        void Count(std::string_view AName);
    };
    // The body into the post stream; False when it was refused and
    // answered.
    bool ReadRequestBody(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, TIdHTTPResponseInfo* AResponseInfo,
                         const THeadFields& AFields);
    // Credentials, session and command event under the request's guard.
    void DispatchRequest(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo,
                         TIdHTTPResponseInfo* AResponseInfo);
    // The post stream for a body and the limit that holds for it.
    TStream* MakePostStream(TIdContext* AContext, TIdHTTPRequestInfo* ARequestInfo, int64_t& VLimit);
    void StopSessionCleaner();
    void ReleaseImplicitSessionList();

    bool FAutoStartSession = false;
    bool FKeepAlive = false;
    bool FParseParams = true;
    String FServerSoftware;
    std::unique_ptr<TIdThreadSafeMimeTable> FMIMETable;
    TIdHTTPCustomSessionList* FSessionList = nullptr;
    bool FImplicitSessionList = false;
    bool FSessionState = false;
    int32_t FSessionTimeOut = 0;
    TIdHTTPSessionCleanerThread* FSessionCleanupThread = nullptr;
    int32_t FMaximumHeaderLineCount = 1024;
    String FSessionIDCookieName = GSessionIDCookie;
    int64_t FMaxMemoryPostSize = IdDefaultMaxMemoryPostSize;
    int64_t FMaxPostStreamSize = 0;
    int32_t FMaxRequestHeadSize = IdDefaultMaxRequestHeadSize;
    int32_t FRequestReadTimeout = IdDefaultRequestReadTimeout;
};

}  // namespace qzv
