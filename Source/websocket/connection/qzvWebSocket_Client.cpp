/*
 * Copies the client's option groups and keeps the request path in a form that starts with a slash.
 * The path is normalised when read, not when set, so Assign copies the raw text and then reads it
 * once.
 */
#include "websocket/connection/qzvWebSocket_Client.h"

namespace qzv {

const String& TqzvWSOptionsClient::Parameters() {
    // The empty test must come first, as it guards the index. "chat?x=1" becomes "/chat?x=1", and
    // later reads change nothing.
    if (FParameters.empty() || FParameters[0] != '/') FParameters = "/" + FParameters;
    return FParameters;
}

void TqzvWSOptionsClient::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvWSOptionsClient*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    // The source's text as a read of it gives it.
    FParameters = S->FParameters;
    // Called for its side effect: the source is const and cannot normalise its own text.
    Parameters();
    Origin = S->Origin;
    ValidateUTF8 = S->ValidateUTF8;
    CleanDisconnect = S->CleanDisconnect;
    RaiseDisconnectExceptions = S->RaiseDisconnectExceptions;
    FragmentedMessages = S->FragmentedMessages;
}

void TqzvWSAuthenticationClient_Options::Assign(const TPersistent& Source) {
    // Copies Enabled, and raises for an unrelated source before any member below changes.
    TqzvWSAuthentication_Options::Assign(Source);
    const auto* S = dynamic_cast<const TqzvWSAuthenticationClient_Options*>(&Source);
    if (!S) return;
    User = S->User;
    Password = S->Password;
    Session.Assign(S->Session);
    URL.Assign(S->URL);
    Basic.Assign(S->Basic);
    Token.Assign(S->Token);
}

void TqzvWSLoadBalancerClient_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvWSLoadBalancerClient_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Host = S->Host;
    Port = S->Port;
    Servers.Assign(S->Servers);
}

}  // namespace qzv
