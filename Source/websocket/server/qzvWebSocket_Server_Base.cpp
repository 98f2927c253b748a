/*
 * Copies the server's option groups from one object to another, and holds the two getters that
 * change state while being read: the session id of a connection and the read time-out. An Assign
 * first asks SourceAs for the source in its own class and then copies field by field. Groups made
 * of smaller groups pass the work down to the Assign of each part, so the parts stay the same
 * objects and only their contents change.
 */
#include "websocket/server/qzvWebSocket_Server_Base.h"

#include "foundation/base/qzvBase_Helpers.h"

namespace qzv {

namespace {

// The source as this class, or null.
template <class T>
const T* SourceAs(const TPersistent& ASource) {
    // The pointer form of the cast gives null on a mismatch instead of throwing. An object of a
    // class derived from T matches too, and then only the fields T's Assign knows are copied.
    return dynamic_cast<const T*>(&ASource);
}

}  // namespace

//--- Per connection ------------------------------------------------------------------

const String& TqzvWSConnectionAuthentication::SessionID() {
    // The first read writes the field. Setting an empty id therefore makes the next read create a
    // new one. The returned reference is to the field itself, so a later SetSessionID shows
    // through it.
    if (FSessionID.empty()) FSessionID = NewGuidHex();
    return FSessionID;
}

//--- General options ---------------------------------------------------------------

int32_t TqzvWSOptionsServer::ReadTimeOut() const {
    // With 0 stored, the exchange puts 1 in its place. If another thread stores 50 first, the
    // exchange fails and loads 50 into LValue, which ends the loop.
    int32_t LValue = FReadTimeOut.load(std::memory_order_acquire);
    // A value set meanwhile by another thread wins over the correction.
    while (LValue <= 0 && !FReadTimeOut.compare_exchange_weak(LValue, 1, std::memory_order_acq_rel)) {
    }
    // After a successful exchange LValue still holds the old value, such as 0, so the 1 just
    // stored has to be returned explicitly.
    return LValue <= 0 ? 1 : LValue;
}

void TqzvWSOptionsServer::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSOptionsServer>(Source);
    // The test comes before the first copy, so a refused source leaves this object unchanged.
    if (!S) return TPersistent::Assign(Source);
    CleanDisconnect = S->CleanDisconnect;
    FragmentedMessages = S->FragmentedMessages;
    HTMLFiles = S->HTMLFiles;
    JavascriptFiles = S->JavascriptFiles;
    // Reading through the getter also corrects the source: if it holds -5, both objects end up
    // with 1.
    SetReadTimeOut(S->ReadTimeOut());
    WriteTimeOut = S->WriteTimeOut;
    RaiseDisconnectExceptions = S->RaiseDisconnectExceptions;
    ValidateUTF8 = S->ValidateUTF8;
}

void TqzvWSSecurity_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSSecurity_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    OriginsAllowed = S->OriginsAllowed;
}

//--- Authentication ------------------------------------------------------------------

void TqzvWSAuthenticationServer_Basic::Assign(const TPersistent& Source) {
    // No early return here, because the base call below must still run to copy Enabled.
    if (const auto* S = SourceAs<TqzvWSAuthenticationServer_Basic>(Source)) CustomHeaders.Assign(S->CustomHeaders);
    TqzvWSAuthentication_Basic::Assign(Source);
}

void TqzvWSAuthenticationServer_JWT::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSAuthenticationServer_JWT>(Source);
    if (!S) return TPersistent::Assign(Source);
    // Only the pointer is copied, so both groups then refer to the same validator, which has to
    // outlive its use through either.
    JWT = S->JWT;
}

void TqzvWSAuthenticationServer_OAuth::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSAuthenticationServer_OAuth>(Source);
    if (!S) return TPersistent::Assign(Source);
    OAuth2 = S->OAuth2;
    OAuth2Provider = S->OAuth2Provider;
}

void TqzvWSAuthenticationServer_Options::Assign(const TPersistent& Source) {
    if (const auto* S = SourceAs<TqzvWSAuthenticationServer_Options>(Source)) {
        AllowNonAuth = S->AllowNonAuth;
        AuthUsers.SetText(S->AuthUsers.Text());
        URL.Assign(S->URL);
        Session.Assign(S->Session);
        Basic.Assign(S->Basic);
        JWT.Assign(S->JWT);
        OAuth.Assign(S->OAuth);
    }
    // Runs for both kinds of source: it adds Enabled after the copies above, and it is the only
    // step for a source that is not of this class.
    TqzvWSAuthentication_Options::Assign(Source);
}

//--- Fall-backs --------------------------------------------------------------------------

void TqzvWSFallBack_Flash::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSFallBack_Flash>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Domain = S->Domain;
    Ports = S->Ports;
}

void TqzvWSFallBack_SSE::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSFallBack_SSE>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
    Retry = S->Retry;
}

void TqzvWSFallBack_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSFallBack_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    Flash.Assign(S->Flash);
    ServerSentEvents.Assign(S->ServerSentEvents);
}

//--- HTTP/2 -------------------------------------------------------------------------------

void TqzvWSHTTP2AlternateService::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSHTTP2AlternateService>(Source);
    if (!S) return TPersistent::Assign(Source);
    Enabled = S->Enabled;
}

void TqzvHTTP2ServerEvents::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvHTTP2ServerEvents>(Source);
    if (!S) return TPersistent::Assign(Source);
    // Both are on/off flags, not handlers, so no callback is carried over.
    OnConnect = S->OnConnect;
    OnDisconnect = S->OnDisconnect;
}

void TqzvHTTP2ServerSettings::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvHTTP2ServerSettings>(Source);
    if (!S) return TPersistent::Assign(Source);
    // A setting added to the class needs a line here too, or the target silently keeps its old
    // value.
    EnableConnectProtocol = S->EnableConnectProtocol;
    EnablePush = S->EnablePush;
    HeaderTableSize = S->HeaderTableSize;
    InitialWindowSize = S->InitialWindowSize;
    MaxConcurrentStreams = S->MaxConcurrentStreams;
    MaxFrameSize = S->MaxFrameSize;
    MaxHeaderListSize = S->MaxHeaderListSize;
}

void TqzvWSHTTP2Server_Options::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvWSHTTP2Server_Options>(Source);
    if (!S) return TPersistent::Assign(Source);
    AltSvc.Assign(S->AltSvc);
    Enabled = S->Enabled;
    Events.Assign(S->Events);
    FragmentedData = S->FragmentedData;
    Settings.Assign(S->Settings);
}

//--- Uploads --------------------------------------------------------------------------------

void TqzvHTTPUploadFilesServer::Assign(const TPersistent& Source) {
    const auto* S = SourceAs<TqzvHTTPUploadFilesServer>(Source);
    if (!S) return TPersistent::Assign(Source);
    MinSize = S->MinSize;
    RemoveBoundaries = S->RemoveBoundaries;
    SaveDirectory = S->SaveDirectory;
    StreamType = S->StreamType;
}

}  // namespace qzv
