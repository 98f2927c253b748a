// The steps of the server's authentication chain that belong to one
// connection: the handler's check, credentials from a Basic authorization
// or from the request path, and the session request.
#include "platform/rtl/SysUtils.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {

namespace {

// Where the path forms put the user and the password, counting the empty
// item before the first "/".
constexpr int32_t KURLUserItem = 4;
constexpr int32_t KSessionUserItem = 5;

}  // namespace

TqzvWSConnectionAuthentication& TqzvWSConnectionServer::Authentication() {
    if (!FAuthentication) FAuthentication.reset(new TqzvWSConnectionAuthentication());
    return *FAuthentication;
}

void TqzvWSConnectionServer::DoCheckAuthentication() {
    if (!OnAuthentication) return;
    TqzvWSConnectionAuthentication& A = Authentication();
    bool LAuthenticated = A.Authenticated;
    OnAuthentication(this, A.User, A.Password, LAuthenticated);
    A.Authenticated = LAuthenticated;
}

bool TqzvWSConnectionServer::DoAuthenticateBasic(const String& aValue) {
    TStringList LItems;
    SplitStrict(aValue, ':', LItems);
    if (LItems.Count() != 2) return false;
    TqzvWSConnectionAuthentication& A = Authentication();
    A.AuthType = authBasic;
    A.User = LItems.Strings(0);
    A.Password = LItems.Strings(1);
    DoCheckAuthentication();
    return A.Authenticated;
}

bool TqzvWSConnectionServer::DoAuthenticateURL(const String& aValue) {
    TStringList LItems;
    SplitStrict(aValue, '/', LItems);
    if (LItems.Count() <= KURLUserItem + 1) return false;
    TqzvWSConnectionAuthentication& A = Authentication();
    A.AuthType = authURL;
    A.User = LItems.Strings(KURLUserItem);
    A.Password = LItems.Strings(KURLUserItem + 1);
    DoCheckAuthentication();
    return A.Authenticated;
}

void TqzvWSConnectionServer::DoAuthenticateSession(const String& aValue) {
    TStringList LItems;
    SplitStrict(aValue, '/', LItems);
    if (LItems.Count() <= KSessionUserItem) return;
    TqzvWSConnectionAuthentication& A = Authentication();
    A.AuthType = authSession;
    A.User = LItems.Strings(KSessionUserItem);
    if (LItems.Count() > KSessionUserItem + 1) A.Password = LItems.Strings(KSessionUserItem + 1);
    DoCheckAuthentication();
    if (!A.Authenticated) {
        WriteHTTPStatus(404, "Not Found", nullptr);
        return;
    }
    const String LBody = Trim(A.SessionID()) + "\r\n" + Trim(Extensions().List().Text()) + "\r\n" +
                         Trim(Protocol()) + "\r\n";
    SendResponseHTTP(LBody, "text/plain");
}

}  // namespace qzv
