/*
 * Keeps the client's own copy of the target, binding, time-out and socket settings and passes them
 * to whatever I/O handler is attached. Setters store a value first and then forward it, so
 * settings made before a handler exists reach it later through CopySettingsToIOHandler. That copy
 * runs when a handler is attached and again at the start of a connect, so the client's stored
 * values replace values set directly on the handler. Connect checks the target, makes a handler if
 * there is none, opens it, and undoes its work on failure.
 */
#include "foundation/tcp/qzvIdTCPClient.h"

#include "foundation/io/qzvIdIOHandlerSocket.h"

namespace qzv {

TIdTCPClientCustom::TIdTCPClientCustom(TComponent* AOwner) : TIdTCPConnection(AOwner) {}

//--- Settings --------------------------------------------------------------------

void TIdTCPClientCustom::CopySettingsToIOHandler() {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    LHandler->SetPort(FPort);
    LHandler->SetHost(FHost);
    LHandler->SetConnectTimeout(FConnectTimeout);
    LHandler->SetReadTimeout(FReadTimeout);
    // Socket() is null for a handler that is not socket based; such a handler gets just the four
    // general settings above.
    if (TIdIOHandlerSocket* LSocket = Socket()) {
        LSocket->SetBoundIP(FBoundIP);
        LSocket->SetBoundPort(FBoundPort);
        LSocket->SetBoundPortMin(FBoundPortMin);
        LSocket->SetBoundPortMax(FBoundPortMax);
        LSocket->SetIPVersion(FIPVersion);
        LSocket->SetReuseSocket(FReuseSocket);
        LSocket->SetUseNagle(FUseNagle);
        LSocket->SetLingerState(FLingerState);
        LSocket->OnBeforeBind = FOnBeforeBind;
        LSocket->OnAfterBind = FOnAfterBind;
        LSocket->OnSocketAllocated = FOnSocketAllocated;
    }
}

void TIdTCPClientCustom::SetIOHandler(TIdIOHandler* AValue) {
    // The base class attaches first, because the copy goes to the handler that IOHandler()
    // returns; with a null AValue the copy does nothing.
    TIdTCPConnection::SetIOHandler(AValue);
    CopySettingsToIOHandler();
}

void TIdTCPClientCustom::SetHost(const String& AValue) {
    FHost = AValue;
    if (IOHandler()) IOHandler()->SetHost(AValue);
}

void TIdTCPClientCustom::SetPort(uint16_t AValue) {
    FPort = AValue;
    if (IOHandler()) IOHandler()->SetPort(AValue);
}

void TIdTCPClientCustom::SetIPVersion(TIdIPVersion AValue) {
    FIPVersion = AValue;
    if (Socket()) Socket()->SetIPVersion(AValue);
}

void TIdTCPClientCustom::SetBoundIP(const String& AValue) {
    FBoundIP = AValue;
    if (Socket()) Socket()->SetBoundIP(AValue);
}

void TIdTCPClientCustom::SetBoundPort(uint16_t AValue) {
    FBoundPort = AValue;
    if (Socket()) Socket()->SetBoundPort(AValue);
}

void TIdTCPClientCustom::SetBoundPortMin(uint16_t AValue) {
    FBoundPortMin = AValue;
    if (Socket()) Socket()->SetBoundPortMin(AValue);
}

void TIdTCPClientCustom::SetBoundPortMax(uint16_t AValue) {
    FBoundPortMax = AValue;
    if (Socket()) Socket()->SetBoundPortMax(AValue);
}

void TIdTCPClientCustom::SetConnectTimeout(int32_t AValue) {
    FConnectTimeout = AValue;
    if (IOHandler()) IOHandler()->SetConnectTimeout(AValue);
}

// Falls back to the stored value without a handler, so a time-out changed directly on the handler
// shows here until the next copy.
int32_t TIdTCPClientCustom::ReadTimeout() const { return IOHandler() ? IOHandler()->ReadTimeout() : FReadTimeout; }

void TIdTCPClientCustom::SetReadTimeout(int32_t AValue) {
    FReadTimeout = AValue;
    if (IOHandler()) IOHandler()->SetReadTimeout(AValue);
}

TIdReuseSocket TIdTCPClientCustom::ReuseSocket() const { return Socket() ? Socket()->ReuseSocket() : FReuseSocket; }

void TIdTCPClientCustom::SetReuseSocket(TIdReuseSocket AValue) {
    FReuseSocket = AValue;
    if (Socket()) Socket()->SetReuseSocket(AValue);
}

bool TIdTCPClientCustom::UseNagle() const { return Socket() ? Socket()->UseNagle() : FUseNagle; }

void TIdTCPClientCustom::SetUseNagle(bool AValue) {
    FUseNagle = AValue;
    if (Socket()) Socket()->SetUseNagle(AValue);
}

void TIdTCPClientCustom::SetLingerState(int32_t AValue) {
    FLingerState = AValue;
    if (Socket()) Socket()->SetLingerState(AValue);
}

void TIdTCPClientCustom::SetOnBeforeBind(TNotifyEvent AValue) {
    FOnBeforeBind = std::move(AValue);
    // Reads the member, since AValue was moved from on the line above.
    if (Socket()) Socket()->OnBeforeBind = FOnBeforeBind;
}

void TIdTCPClientCustom::SetOnAfterBind(TNotifyEvent AValue) {
    FOnAfterBind = std::move(AValue);
    if (Socket()) Socket()->OnAfterBind = FOnAfterBind;
}

void TIdTCPClientCustom::SetOnSocketAllocated(TNotifyEvent AValue) {
    FOnSocketAllocated = std::move(AValue);
    if (Socket()) Socket()->OnSocketAllocated = FOnSocketAllocated;
}

//--- Connecting ----------------------------------------------------------------------

TIdIOHandler* TIdTCPClientCustom::MakeImplicitIOHandler() { return TIdIOHandler::MakeDefaultIOHandler(this); }

void TIdTCPClientCustom::DoOnConnectedEvent() {
    if (OnConnected) OnConnected(this);
}

void TIdTCPClientCustom::Connect() {
    // These checks come before a handler is made, so a refused call leaves the client as it was.
    if (Connected()) throw EIdAlreadyConnected();
    if (FHost.empty()) throw EIdHostRequired();
    if (FPort == 0) throw EIdPortRequired();
    if (!IOHandler()) {
        TIdIOHandler* LHandler = MakeImplicitIOHandler();
        SetIOHandler(LHandler);
        // Must follow SetIOHandler, which clears the managed flag when it releases an earlier
        // managed handler. With the flag set, the failure path below and the destruction step free
        // this handler.
        SetManagedIOHandler(true);
        LHandler->OnStatus = OnStatus;
    }
    // The intercept, the status report and OnConnected are inside the try too, so an exception
    // from an event handler also closes the fresh connection.
    try {
        CopySettingsToIOHandler();
        IOHandler()->Open();
        if (TIdConnectionIntercept* LIntercept = IOHandler()->Intercept()) LIntercept->Connect(this);
        ReportStatus(hsConnected);
        DoOnConnectedEvent();
    } catch (...) {
        // Asks for the handler again, because an event may have replaced or removed it.
        if (TIdIOHandler* LHandler = IOHandler()) {
            try {
                LHandler->Close();
            } catch (...) {
                // The connect's own failure is the one to report.
            }
            // Frees the managed handler, so the next Connect makes a new one; a handler supplied
            // by the caller stays attached, closed.
            if (ManagedIOHandler()) SetIOHandler(nullptr);
        }
        throw;
    }
}

void TIdTCPClientCustom::Connect(const String& AHost) {
    // Host stays set when the connect fails.
    SetHost(AHost);
    Connect();
}

void TIdTCPClientCustom::Connect(const String& AHost, uint16_t APort) {
    SetHost(AHost);
    SetPort(APort);
    Connect();
}

String TIdTCPClientCustom::ConnectAndGetAll() {
    Connect();
    // Built after Connect has succeeded, as a failed Connect cleans up by itself. Its destructor
    // runs once AllData has produced the result or raised, and swallows errors because an
    // exception leaving a destructor would end the program.
    struct TDisconnect {
        TIdTCPClientCustom* FSelf;
        ~TDisconnect() {
            try {
                FSelf->Disconnect();
            } catch (...) {
            }
        }
    } LDisconnect{this};
    return IOHandler()->AllData();
}

}  // namespace qzv
