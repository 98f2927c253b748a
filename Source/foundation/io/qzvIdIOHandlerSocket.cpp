/*
 * Prepares and binds the one socket of a connection, and keeps destination, options and proxy
 * choice across closing and reopening it. Open readies FBinding and, given a host and port, calls
 * the virtual BindClientSocket, where a descendant can go on to connect. The option fields hold
 * the wishes; once FBinding exists, setters write to both and getters read from it.
 * FTransparentProxy and FImplicitTransparentProxy must change together: the flag says whether the
 * handler has to free the proxy.
 */
#include "foundation/io/qzvIdIOHandlerSocket.h"

#include <algorithm>

#include "foundation/tcp/qzvIdCustomTransparentProxy.h"
#include "foundation/tcp/qzvIdSocks.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Windows.h"

namespace qzv {

//--- Life cycle -------------------------------------------------------------------

TIdIOHandlerSocket::TIdIOHandlerSocket(TComponent* AOwner) : TIdIOHandler(AOwner) {}

TIdIOHandlerSocket::~TIdIOHandlerSocket() {
    if (FImplicitTransparentProxy) qzv::Free(FTransparentProxy);
    FTransparentProxy = nullptr;
}

void TIdIOHandlerSocket::Open() {
    TIdIOHandler::Open();
    if (FBinding) {
        FBinding->Reset(true);
    } else {
        FBinding.reset(new TIdSocketHandle(nullptr));
        FBinding->SetIO(FIO);
    }
    FBinding->SetClientPortMin(FBoundPortMin);
    FBinding->SetClientPortMax(FBoundPortMax);
    if (!FHost.empty() && FPort > 0) BindClientSocket();
}

void TIdIOHandlerSocket::Close() {
    if (FBinding) FBinding->CloseSocket();
    TIdIOHandler::Close();
}

void TIdIOHandlerSocket::AfterAccept() {
    TIdIOHandler::AfterAccept();
    // An accepted socket brings its own IP version, so the field follows the binding here, the
    // reverse of BindClientSocket.
    if (FBinding) FIPVersion = FBinding->IPVersion();
}

bool TIdIOHandlerSocket::Connected() {
    // Unread input counts as connected even when the socket is gone, so a reader can finish what
    // has arrived.
    return (BindingAllocated() && TIdIOHandler::Connected()) || !InputBufferIsEmpty();
}

//--- Binding ---------------------------------------------------------------------------

void TIdIOHandlerSocket::BindClientSocket() {
    // OnBeforeBind fires before any field is copied, so its handler can still change the IP
    // version, bound address or ports. OnSocketAllocated comes when the handle exists but is not
    // yet bound, the place for extra socket options.
    FireBeforeBind();
    FBinding->SetIPVersion(FIPVersion);
    FBinding->AllocateSocket(win::SOCK_STREAM, 0);
    FireSocketAllocated();
    if (!FBoundIP.empty()) FBinding->SetIP(FBoundIP);
    FBinding->SetPort(FBoundPort);
    FBinding->SetClientPortMin(FBoundPortMin);
    FBinding->SetClientPortMax(FBoundPortMax);
    // Address reuse takes effect at the bind, so it must be set before it.
    FBinding->SetReuseSocket(FReuseSocket);
    FBinding->Bind();
    FBinding->SetUseNagle(FUseNagle);
    FBinding->SetLingerState(FLingerState);
    FireAfterBind();
}

void TIdIOHandlerSocket::FireBeforeBind() {
    if (OnBeforeBind) OnBeforeBind(this);
}

void TIdIOHandlerSocket::FireAfterBind() {
    if (OnAfterBind) OnAfterBind(this);
}

void TIdIOHandlerSocket::FireSocketAllocated() {
    if (OnSocketAllocated) OnSocketAllocated(this);
}

int32_t TIdIOHandlerSocket::CheckSocketResult(int32_t AResult) {
    return GStack()->CheckForSocketError(AResult, {win::WSAESHUTDOWN, win::WSAECONNABORTED, win::WSAECONNRESET,
                                                   win::WSAETIMEDOUT});
}

void TIdIOHandlerSocket::RaiseStackError(int32_t AError) { GStack()->RaiseSocketError(AError); }

//--- Destination ----------------------------------------------------------------------------

// GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert, a
// false positive of its own: the strings are distinct.
QZV_GCC_WARNING_OFF("-Wrestrict")
String TIdIOHandlerSocket::Destination() const {
    String LResult = FHost.find(':') != String::npos ? "[" + FHost + "]" : FHost;
    // With DefaultPort 80, host ::1 and port 8080 give [::1]:8080, while port 80 gives [::1]
    // alone.
    if (FPort > 0 && FPort != FDefaultPort) LResult += ":" + IntToStr(FPort);
    return LResult;
}
QZV_GCC_WARNING_ON

void TIdIOHandlerSocket::SetDestination(const String& AValue) {
    String LHost;
    String LPort;
    bool LHasPort = false;
    if (!AValue.empty() && AValue[0] == '[') {
        size_t LClose = AValue.find(']');
        if (LClose == String::npos) return;
        // For [::1]:8080 the bracket closes at index 4: the host is the 3 characters from index 1,
        // and the port text starts at index 6.
        LHost = AValue.substr(1, LClose - 1);
        if (LClose + 1 < AValue.size() && AValue[LClose + 1] == ':') {
            LPort = AValue.substr(LClose + 2);
            LHasPort = true;
        }
    } else {
        size_t LColon = AValue.rfind(':');
        if (LColon == String::npos) return;
        // First and last colon differ only when there are several: ::1 has them at 0 and 1,
        // host:80 has its single one at 4.
        if (AValue.find(':') != LColon) {
            LHost = AValue;  // a bare IPv6 literal: no port in it
        } else {
            LHost = AValue.substr(0, LColon);
            LPort = AValue.substr(LColon + 1);
            LHasPort = true;
        }
    }
    SetHost(LHost);
    if (LHasPort) SetPort(StrToIntDef(Trim(LPort.substr(0, 255)), FDefaultPort));
}

//--- Files -------------------------------------------------------------------------------------

int64_t TIdIOHandlerSocket::WriteFile(const String& AFile, bool AEnableTransferFile) {
    // Keeps Windows from showing its critical-error box, for instance for a drive with no medium.
    // The mode belongs to the whole process, so it is put back on every way out, exceptions
    // included.
    win::UINT LOldMode = win::SetErrorMode(win::SEM_FAILCRITICALERRORS);
    struct TRestore {
        win::UINT FMode;
        ~TRestore() { win::SetErrorMode(FMode); }
    } LRestore{LOldMode};
    // A missing file is an error, not a transfer of 0 bytes.
    if (!FileExists(AFile)) throw EIdFileNotFound(Format(RSFileNotFound, {AFile}));
    // Read once, so that the null test and the call below work on the same pointer.
    TIdServeFileProc LServeFile = GServeFileHook.load();
    // The system's send bypasses the write buffer and the intercept chain,
    // so it is used only when neither has a part to play.
    if (LServeFile && AEnableTransferFile && !WriteBufferingActive() && !FIntercept && BindingAllocated()) {
        return LServeFile(FBinding->Handle(), AFile);
    }
    return TIdIOHandler::WriteFile(AFile, AEnableTransferFile);
}

//--- Options -----------------------------------------------------------------------------------

bool TIdIOHandlerSocket::UseNagle() const { return FBinding ? FBinding->UseNagle() : FUseNagle; }

void TIdIOHandlerSocket::SetUseNagle(bool AValue) {
    // The field keeps the wish for sockets allocated later: BindClientSocket hands it to the
    // binding each time.
    FUseNagle = AValue;
    if (FBinding) FBinding->SetUseNagle(AValue);
}

TIdReuseSocket TIdIOHandlerSocket::ReuseSocket() const { return FBinding ? FBinding->ReuseSocket() : FReuseSocket; }

void TIdIOHandlerSocket::SetReuseSocket(TIdReuseSocket AValue) {
    FReuseSocket = AValue;
    if (FBinding) FBinding->SetReuseSocket(AValue);
}

int32_t TIdIOHandlerSocket::LingerState() const { return FBinding ? FBinding->LingerState() : FLingerState; }

void TIdIOHandlerSocket::SetLingerState(int32_t AValue) {
    FLingerState = AValue;
    if (FBinding) FBinding->SetLingerState(AValue);
}

bool TIdIOHandlerSocket::IO() const { return FBinding ? FBinding->IO() : FIO; }

void TIdIOHandlerSocket::SetIO(bool AValue) {
    FIO = AValue;
    if (FBinding) FBinding->SetIO(AValue);
}

//--- Transparent proxy -------------------------------------------------------------------------

TIdCustomTransparentProxy* TIdIOHandlerSocket::TransparentProxy() {
    if (!FTransparentProxy) {
        FTransparentProxy = new TIdSocksInfo(nullptr);
        FImplicitTransparentProxy = true;
    }
    return FTransparentProxy;
}

void TIdIOHandlerSocket::ReleaseProxy() {
    if (!FTransparentProxy) return;
    // The field is cleared before the free, so nothing that runs during it can reach a
    // half-destroyed proxy through the handler.
    TIdCustomTransparentProxy* LOld = FTransparentProxy;
    FTransparentProxy = nullptr;
    if (FImplicitTransparentProxy) {
        FImplicitTransparentProxy = false;
        LOld->Free();
    } else {
        RemoveFreeNotification(LOld);
    }
}

void TIdIOHandlerSocket::SetTransparentProxy(TIdCustomTransparentProxy* AProxy) {
    if (AProxy == FTransparentProxy) return;
    if (!AProxy) {
        ReleaseProxy();
        return;
    }
    if (AProxy->Owner()) {
        ReleaseProxy();
        FTransparentProxy = AProxy;
        FreeNotification(AProxy);
        return;
    }
    // A temporary object whose settings are wanted.
    if (FTransparentProxy && !FImplicitTransparentProxy) ReleaseProxy();
    // A proxy still set here is implicit, so Assign cannot overwrite settings in someone else's
    // object. One of the same class is kept and refilled; another class needs a fresh instance.
    if (FTransparentProxy && FTransparentProxy->ClassName() != AProxy->ClassName()) ReleaseProxy();
    if (!FTransparentProxy) {
        FTransparentProxy = AProxy->NewInstance();
        FImplicitTransparentProxy = true;
    }
    FTransparentProxy->Assign(*AProxy);
}

TIdCustomTransparentProxy* TIdIOHandlerSocket::DetachTransparentProxy(bool& VImplicit) {
    TIdCustomTransparentProxy* LProxy = FTransparentProxy;
    VImplicit = FImplicitTransparentProxy;
    // While detached, the handler no longer hears of the proxy's destruction; the caller holds the
    // pointer and the flag until AttachTransparentProxy gets both back.
    if (LProxy && !VImplicit) RemoveFreeNotification(LProxy);
    FTransparentProxy = nullptr;
    FImplicitTransparentProxy = false;
    return LProxy;
}

void TIdIOHandlerSocket::AttachTransparentProxy(TIdCustomTransparentProxy* AProxy, bool AImplicit) {
    ReleaseProxy();
    FTransparentProxy = AProxy;
    FImplicitTransparentProxy = AProxy && AImplicit;
    if (AProxy && !AImplicit) FreeNotification(AProxy);
}

void TIdIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
    // An implicit proxy is not registered for notification: ReleaseProxy clears the pointer itself
    // before freeing it.
    if (AOperation == opRemove && AComponent == FTransparentProxy && !FImplicitTransparentProxy) {
        FTransparentProxy = nullptr;
    }
    TIdIOHandler::Notification(AComponent, AOperation);
}

}  // namespace qzv
