#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

#include "platform/rtl/SysUtils.h"
#include "platform/win/ShellApi.h"
#include "security_http/http/qzvIdCustomHTTPServer.h"
#include "websocket/oauth/qzvHTTP_OAuth_LocalServer.h"
#include "websocket/server/qzvHTTP_Helpers.h"

namespace qzv {

//--- Options -------------------------------------------------------------------------------

void TqzvHTTPOAuth_AuthorizationServer::Assign(const TPersistent& Source) {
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

class TResponseReply final : public TqzvHTTPOAuth_RedirectReply {
public:
    explicit TResponseReply(TIdHTTPResponseInfo* AResponse) : FResponse(AResponse) {}
    void SetResponseNo(int32_t AValue) override { FResponse->SetResponseNo(AValue); }
    void SetContentText(const String& AValue) override { FResponse->SetContentText(AValue); }

private:
    TIdHTTPResponseInfo* FResponse;
};

}  // namespace

TqzvHTTPComponentClient_OAuth::TqzvHTTPComponentClient_OAuth(TComponent* AOwner)
    : TqzvHTTPComponentClientAuthToken_Base(AOwner) {}

TqzvHTTPComponentClient_OAuth::~TqzvHTTPComponentClient_OAuth() { EndLocalServer(); }

void TqzvHTTPComponentClient_OAuth::BeforeDestruction() {
    EndLocalServer();
    TqzvHTTPComponentClientAuthToken_Base::BeforeDestruction();
}

void TqzvHTTPComponentClient_OAuth::Stop() { StopLocalServer(); }

void TqzvHTTPComponentClient_OAuth::SetLocalServerFactory(TqzvHTTPOAuth_LocalServerFactory AFactory) {
    std::lock_guard<std::mutex> LGuard(FLocalServerLock);
    FLocalServerFactory = std::move(AFactory);
}

TqzvHTTPOAuth_LocalServer* TqzvHTTPComponentClient_OAuth::LocalServer() const {
    std::lock_guard<std::mutex> LGuard(FLocalServerLock);
    return FLocalServer.get();
}

void TqzvHTTPComponentClient_OAuth::HandleRedirectRequest(TIdContext*, TIdHTTPRequestInfo* ARequestInfo,
                                                          TIdHTTPResponseInfo* AResponseInfo) {
    TResponseReply LReply(AResponseInfo);
    HandleRedirect(ARequestInfo->Document(), *ARequestInfo->Params(), LReply);
}

void TqzvHTTPComponentClient_OAuth::HandleRedirect(const String&, const TStrings&,
                                                   TqzvHTTPOAuth_RedirectReply& AReply) {
    AReply.SetResponseNo(404);
}

void TqzvHTTPComponentClient_OAuth::StartLocalServer() {
    TqzvHTTPOAuth_LocalServer* LServer;
    {
        // The server is made once and kept until the client goes, so the
        // pointer stays good outside the lock; its own calls are never
        // made under it (a handler may stop the server meanwhile).
        std::lock_guard<std::mutex> LGuard(FLocalServerLock);
        if (!FLocalServer) {
            TqzvHTTPOAuth_RequestEvent LHandler = [this](TIdContext* C, TIdHTTPRequestInfo* R,
                                                         TIdHTTPResponseInfo* W) { HandleRedirectRequest(C, R, W); };
            FLocalServer = FLocalServerFactory ? FLocalServerFactory(std::move(LHandler))
                                               : NewOAuthLocalHTTPServer(std::move(LHandler));
        }
        LServer = FLocalServer.get();
    }
    const TqzvHTTPOAuthLogFile& LLog = FLocalServerOptions.LogOptions;
    LServer->SetLog(LLog.Enabled, LLog.FileName, RedirectLogSecrets());
    if (LServer->Active()) return;
    LServer->Start(FLocalServerOptions.IP, FLocalServerOptions.Port, FLocalServerOptions.SSL,
                   FLocalServerOptions.SSLOptions);
}

void TqzvHTTPComponentClient_OAuth::StopLocalServer() {
    TqzvHTTPOAuth_LocalServer* LServer = LocalServer();
    if (LServer && LServer->Active()) LServer->Stop();
}

void TqzvHTTPComponentClient_OAuth::EndLocalServer() {
    // Also when a handler's stop is still under way: Stop waits for it.
    if (TqzvHTTPOAuth_LocalServer* LServer = LocalServer()) LServer->Stop();
}

bool TqzvHTTPComponentClient_OAuth::OpenWebBrowser(const String& AURL) {
    const UTF16String LVerb = u"open";
    const UTF16String LFile = Utf8ToUtf16(AURL);
    win::SHELLEXECUTEINFOW LInfo;
    LInfo.cbSize = sizeof(LInfo);
    LInfo.fMask = win::SEE_MASK_FLAG_NO_UI | win::SEE_MASK_NOASYNC;
    LInfo.lpVerb = LVerb.c_str();
    LInfo.lpFile = LFile.c_str();
    LInfo.nShow = win::SW_SHOWNORMAL;
    return win::ShellExecuteExW(&LInfo) != 0;
}

}  // namespace qzv
