/*
 * Runs the local HTTP server that takes the browser's redirect during an OAuth sign-in, and opens
 * the browser through the Windows shell. StartLocalServer creates the server on first use, then
 * copies the options into it, binds it and activates it. Incoming requests reach
 * HandleRedirectRequest, which here answers 404. The lock covers just the pointer to the server,
 * and the server's handler holds a plain pointer to the client, so both teardown paths stop the
 * server.
 */
#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

#include "foundation/core/qzvIdExceptionCore.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/ShellApi.h"
#include "security_http/http/qzvIdCustomHTTPServer.h"
#include "websocket/server/qzvHTTP_Helpers.h"

namespace qzv {

//--- Options -------------------------------------------------------------------------------

void TqzvHTTPOAuth_AuthorizationServer::Assign(const TPersistent& Source) {
    // A source of another type goes to the base class before any field here is touched.
    const auto* S = dynamic_cast<const TqzvHTTPOAuth_AuthorizationServer*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    AuthURL = S->AuthURL;
    TokenURL = S->TokenURL;
    Scope.Assign(S->Scope);
}

String TqzvHTTPOAuth_AuthorizationServer::GetScopeUnEncoded() const {
    String LResult;
    for (int32_t I = 0; I < Scope.Count(); ++I) {
        const String LLine = Trim(Scope.Strings(I));
        // The separator goes in only once there is text before it: " openid " and "email" give
        // "openid email".
        if (LResult.empty()) {
            LResult = LLine;
        } else {
            LResult += " ";
            LResult += LLine;
        }
    }
    return LResult;
}

String TqzvHTTPOAuth_AuthorizationServer::GetScope() const { return EncodeURLPath(GetScopeUnEncoded()); }

void TqzvHTTPOAuth_LocalServerOptions::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPOAuth_LocalServerOptions*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    IP = S->IP;
    RedirectURL = S->RedirectURL;
    Port = S->Port;
    SSL = S->SSL;
    SSLOptions.Assign(S->SSLOptions);
    LogOptions.Assign(S->LogOptions);
}

String TqzvHTTPOAuth_LocalServerOptions::GetURL() const {
    if (!RedirectURL.empty()) return RedirectURL;
    return (SSL ? "https://" : "http://") + IP + ":" + IntToStr(Port);
}

//--- The client base ---------------------------------------------------------------------

namespace {

// The value of a redirect's "code" is a credential.
const std::vector<String>& RedirectLogSecrets() {
    static const std::vector<String> KNames = {"code"};
    return KNames;
}

}  // namespace

TqzvHTTPComponentClient_OAuth::TqzvHTTPComponentClient_OAuth(TComponent* AOwner)
    : TqzvHTTPComponentClientAuthToken_Base(AOwner) {}

TqzvHTTPComponentClient_OAuth::~TqzvHTTPComponentClient_OAuth() { EndLocalServer(); }

void TqzvHTTPComponentClient_OAuth::BeforeDestruction() {
    // The server's handler calls back into this object, so it has to be stopped before destruction
    // begins; the destructor repeats the call for an object destroyed without this step.
    EndLocalServer();
    TqzvHTTPComponentClientAuthToken_Base::BeforeDestruction();
}

void TqzvHTTPComponentClient_OAuth::Stop() { StopLocalServer(); }

TqzvHTTPOAuth_LocalServer* TqzvHTTPComponentClient_OAuth::LocalServer() const {
    std::lock_guard<std::mutex> LGuard(FLocalServerLock);
    // Null until the first StartLocalServer.
    return FLocalServer.get();
}

void TqzvHTTPComponentClient_OAuth::HandleRedirectRequest(TIdContext*, TIdHTTPRequestInfo*,
                                                          TIdHTTPResponseInfo* AResponseInfo) {
    AResponseInfo->SetResponseNo(404);
}

void TqzvHTTPComponentClient_OAuth::StartLocalServer() {
    TqzvHTTPOAuth_LocalServer* LServer;
    {
        // The server is made once and kept until the client goes, so the
        // pointer stays good outside the lock; its own calls are never
        // made under it (a handler may stop the server meanwhile).
        std::lock_guard<std::mutex> LGuard(FLocalServerLock);
        if (!FLocalServer) {
            FLocalServer = MakeOwned<TqzvHTTPOAuth_LocalServer>(RedirectLogSecrets());
            FLocalServer->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
                HandleRedirectRequest(C, R, W);
            };
        }
        LServer = FLocalServer.get();
    }
    // Log settings are copied before the Active test, so a repeated start updates them on a
    // running server but leaves its port, SSL and binding alone.
    const TqzvHTTPOAuthLogFile& LLog = FLocalServerOptions.LogOptions;
    LServer->LogFile().Enabled = LLog.Enabled;
    LServer->LogFile().FileName = LLog.FileName;
    // Lets a stop in progress finish first, so that the Active test below doesn't mistake a
    // closing server for a running one.
    LServer->WaitForStop();
    if (LServer->Active()) return;
    const TqzvHTTPOAuth_LocalServerOptions& O = FLocalServerOptions;
    // With SSL on, the listener binds to the port of SSLOptions. Both ports are range-checked
    // because both are narrowed to 16 bits below, where 65536 would turn into 0.
    const int32_t LPort = O.SSL ? O.SSLOptions.Port : O.Port;
    for (const int32_t P : {O.Port, LPort})
        if (P < 0 || P > 65535) throw EIdInvalidPortRange(Format(RSInvalidPortRange, {P, P}));
    LServer->SetPort(static_cast<uint16_t>(O.Port));
    LServer->SetSSL(O.SSL);
    LServer->SetSSLOptions(O.SSLOptions);
    TIdSocketHandle* LBinding = LServer->Bindings()->Add();
    LBinding->SetIP(O.IP);
    LBinding->SetPort(static_cast<uint16_t>(LPort));
    try {
        LServer->SetActive(true);
    } catch (...) {
        // A failed start leaves nothing that the next one would add to.
        LServer->Bindings()->Clear();
        throw;
    }
}

void TqzvHTTPComponentClient_OAuth::StopLocalServer() {
    TqzvHTTPOAuth_LocalServer* LServer = LocalServer();
    // Unlike EndLocalServer, this leaves an inactive server alone.
    if (LServer && LServer->Active()) LServer->SetActive(false);
}

void TqzvHTTPComponentClient_OAuth::EndLocalServer() {
    // Also when a handler's stop is still under way: the stop waits for it.
    if (TqzvHTTPOAuth_LocalServer* LServer = LocalServer()) LServer->SetActive(false);
}

bool TqzvHTTPComponentClient_OAuth::OpenWebBrowser(const String& AURL) {
    // Named locals keep the converted text alive, since LInfo holds only raw pointers to it during
    // the call.
    const UTF16String LVerb = u"open";
    const UTF16String LFile = Utf8ToUtf16(AURL);
    win::SHELLEXECUTEINFOW LInfo;
    LInfo.cbSize = sizeof(LInfo);
    // A failure shows no error dialog and is reported just by the result; SEE_MASK_NOASYNC lets
    // the launch complete before the call returns, so the calling thread needs no message loop.
    LInfo.fMask = win::SEE_MASK_FLAG_NO_UI | win::SEE_MASK_NOASYNC;
    LInfo.lpVerb = LVerb.c_str();
    LInfo.lpFile = LFile.c_str();
    LInfo.nShow = win::SW_SHOWNORMAL;
    return win::ShellExecuteExW(&LInfo) != 0;
}

}  // namespace qzv
