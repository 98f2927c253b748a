/*
 * Ties a connection to its I/O handler and intercept and runs the command-and-reply exchange over
 * that handler. The handler is either managed, and then freed here, or merely referred to, and
 * then unlinked; SetIOHandler, CreateIOHandler and Notification keep the pointer, its socket view
 * and the managed flag in step. A command passes through PrepareCommand, is written as one line,
 * and its reply is collected in FLastCmdResult before the code is compared with the allowed ones.
 * A handler must be attached before commands or headers are sent.
 */
#include "foundation/tcp/qzvIdTCPConnection.h"

#include <algorithm>

#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Life cycle -------------------------------------------------------------------

TIdTCPConnection::TIdTCPConnection(TComponent* AOwner, const TIdReplyClass& AReplyClass)
    : TIdComponent(AOwner),
      FReplyClass(AReplyClass),
      FGreeting(AReplyClass.Create(nullptr, nullptr)),
      FLastCmdResult(AReplyClass.Create(nullptr, nullptr)) {}

TIdTCPConnection::~TIdTCPConnection() = default;

void TIdTCPConnection::BeforeDestruction() {
    // Closes the handler directly instead of through Disconnect, so neither OnDisconnected nor the
    // status reports fire during destruction.
    if (FIOHandler) {
        try {
            FIOHandler->Close();
        } catch (...) {
            // A destructor step never raises.
        }
        SetIOHandler(nullptr);
    }
    TIdComponent::BeforeDestruction();
}

void TIdTCPConnection::CreateIOHandler(const TIdIOHandlerClass* ABaseType) {
    if (Connected()) throw EIdException(RSIOHandlerCannotChange);
    TIdIOHandler* LHandler =
        ABaseType ? TIdIOHandler::MakeIOHandler(*ABaseType) : TIdIOHandler::MakeDefaultIOHandler(this);
    SetIOHandler(LHandler);
    // Set after SetIOHandler, which would otherwise take the flag as belonging to the previous
    // handler and clear it.
    FManagedIOHandler = true;
}

void TIdTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
    if (AOperation == opRemove) {
        if (AComponent == FIntercept) FIntercept = nullptr;
        // The handler is being destroyed elsewhere: both pointers to it are dropped without
        // touching it, and the flag is cleared so that a later handler is not freed by mistake.
        if (AComponent == FIOHandler) {
            FIOHandler = nullptr;
            FSocket = nullptr;
            FManagedIOHandler = false;
        }
    }
    TIdComponent::Notification(AComponent, AOperation);
}

//--- I/O handler and intercept -----------------------------------------------------------

void TIdTCPConnection::SetIOHandler(TIdIOHandler* AValue) {
    // Without this test, setting a managed handler again would free it and then attach the freed
    // object.
    if (AValue == FIOHandler) return;
    // Tested before anything changes, so a refusal leaves the old handler attached. A handler
    // without an intercept, or with the same one, passes.
    if (FIntercept && AValue && AValue->Intercept() && AValue->Intercept() != FIntercept)
        throw EIdException(RSInterceptIsDifferent);
    if (FManagedIOHandler) {
        // Flag and pointers are cleared before Free, so nothing that runs during the destruction
        // finds the dying handler here.
        FManagedIOHandler = false;
        if (TIdIOHandler* LOld = FIOHandler) {
            FIOHandler = nullptr;
            FSocket = nullptr;
            LOld->Free();
        }
    }
    FSocket = nullptr;
    // Reached with a handler only when it was not managed: it is unlinked and left to its owner.
    if (FIOHandler) {
        FIOHandler->SetWorkTarget(nullptr);
        RemoveFreeNotification(FIOHandler);
    }
    if (AValue) {
        FreeNotification(AValue);
        AValue->SetWorkTarget(this);
        // Without an intercept of its own, the connection leaves the handler's intercept in place.
        if (FIntercept) AValue->SetIntercept(FIntercept);
        FSocket = dynamic_cast<TIdIOHandlerSocket*>(AValue);
    }
    FIOHandler = AValue;
}

TIdConnectionIntercept* TIdTCPConnection::Intercept() const {
    // Once a handler is attached, its intercept is the one that counts.
    return FIOHandler ? FIOHandler->Intercept() : FIntercept;
}

void TIdTCPConnection::SetIntercept(TIdConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    if (FIOHandler && AValue && FIOHandler->Intercept() && FIOHandler->Intercept() != AValue)
        throw EIdException(RSInterceptIsDifferent);
    if (FIntercept) RemoveFreeNotification(FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(FIntercept);
    // A null AValue is passed on as well and so removes the intercept from the handler.
    if (FIOHandler) FIOHandler->SetIntercept(AValue);
}

//--- Connection state ---------------------------------------------------------------------

bool TIdTCPConnection::Connected() { return FIOHandler && FIOHandler->Connected(); }

void TIdTCPConnection::Disconnect(bool ANotifyPeer) {
    if (ANotifyPeer && Connected()) {
        try {
            DisconnectNotifyPeer();
        } catch (...) {
            // The peer may be gone already; closing goes on.
        }
    }
    // Tests Opened and not Connected, so a handler whose peer has already gone is still closed and
    // reported.
    if (FIOHandler && FIOHandler->Opened()) {
        ReportStatus(hsDisconnecting);
        FIOHandler->Close();
        DoOnDisconnectedEvent();
        ReportStatus(hsDisconnected);
    }
}

void TIdTCPConnection::DoOnDisconnectedEvent() {
    if (OnDisconnected) OnDisconnected(this);
}

void TIdTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
    if (FIOHandler) {
        FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    } else if (ARaiseExceptionIfDisconnected) {
        throw EIdException(RSNotConnected);
    }
}

void TIdTCPConnection::CheckConnected() const {
    // Guards the uses of FIOHandler; it asks for a handler, not for a live connection.
    if (!FIOHandler) throw EIdNotConnected();
}

//--- Commands and replies -----------------------------------------------------------------

int16_t TIdTCPConnection::SendCmd(String AOut, const std::vector<int16_t>& AResponse,
                                  const IIdTextEncodingPtr& AEncoding) {
    CheckConnected();
    // AOut is this method's own copy, so an override may rewrite the line without changing the
    // caller's text.
    PrepareCommand(AOut);
    FIOHandler->WriteLn(AOut, AEncoding);
    return GetResponse(AResponse, AEncoding);
}

int16_t TIdTCPConnection::SendCmd(const String& AOut, int16_t AResponse, const IIdTextEncodingPtr& AEncoding) {
    // -1 becomes an empty list, which accepts any code; 250 becomes a list holding just 250.
    return SendCmd(AOut, AResponse < 0 ? std::vector<int16_t>() : std::vector<int16_t>{AResponse}, AEncoding);
}

String TIdTCPConnection::SendCmd(const String& AOut, const String& AResponse, const IIdTextEncodingPtr& AEncoding) {
    CheckConnected();
    String LOut = AOut;
    PrepareCommand(LOut);
    FIOHandler->WriteLn(LOut, AEncoding);
    return GetResponse(AResponse, AEncoding);
}

int16_t TIdTCPConnection::GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                      const IIdTextEncodingPtr& AEncoding) {
    GetInternalResponse(AEncoding);
    return CheckResponse(static_cast<int16_t>(FLastCmdResult->NumericCode()), AAllowedResponses);
}

int16_t TIdTCPConnection::GetResponse(int16_t AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
    return GetResponse(AAllowedResponse < 0 ? std::vector<int16_t>() : std::vector<int16_t>{AAllowedResponse},
                       AEncoding);
}

String TIdTCPConnection::GetResponse(const String& AAllowedResponse, const IIdTextEncodingPtr& AEncoding) {
    GetInternalResponse(AEncoding);
    return CheckResponse(FLastCmdResult->Code(), AAllowedResponse);
}

int16_t TIdTCPConnection::CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses) {
    if (!AAllowedResponses.empty() &&
        std::find(AAllowedResponses.begin(), AAllowedResponses.end(), AResponse) == AAllowedResponses.end()) {
        RaiseExceptionForLastCmdResult();
    }
    return AResponse;
}

String TIdTCPConnection::CheckResponse(const String& AResponse, const String& AAllowedResponse) {
    // Codes are compared as text without regard to case; an empty AAllowedResponse accepts any
    // reply.
    if (!AAllowedResponse.empty() && !SameText(AResponse, AAllowedResponse)) RaiseExceptionForLastCmdResult();
    return AResponse;
}

void TIdTCPConnection::GetInternalResponse(const IIdTextEncodingPtr& AEncoding) {
    CheckConnected();
    TOwned<TStringList> LLines(new TStringList());
    for (;;) {
        String LLine = FIOHandler->ReadLnWait(2147483647, AEncoding);
        // Added before the test, because the line with the end marker is part of the reply.
        LLines->Add(LLine);
        if (FReplyClass.IsEndMarker(LLine)) break;
    }
    // Replaced only after the complete reply is in, so a failing read leaves the previous result.
    FLastCmdResult->SetFormattedReply(*LLines);
}

void TIdTCPConnection::RaiseExceptionForLastCmdResult() { FLastCmdResult->RaiseReplyError(); }

//--- Writing --------------------------------------------------------------------------------

void TIdTCPConnection::WriteHeader(TStrings* AHeader) {
    CheckConnected();
    // A null header counts as no lines, and just the closing empty line is written.
    const int32_t LCount = AHeader ? AHeader->Count() : 0;
    // A line break inside a line would start another header line.
    for (int32_t I = 0; I < LCount; ++I) {
        // The length 3 is given because the literal would otherwise end at its NUL and that
        // character would go unchecked.
        if (AHeader->Strings(I).find_first_of(String("\r\n\0", 3)) != String::npos)
            throw EIdException(RSHeaderLineInvalid);
    }
    // When the caller already has buffering open, opening, cancelling and closing it stay the
    // caller's business.
    const bool LBufferedHere = !FIOHandler->WriteBufferingActive();
    if (LBufferedHere) FIOHandler->WriteBufferOpen();
    try {
        for (int32_t I = 0; I < LCount; ++I) {
            String LLine = AHeader->Strings(I);
            // Only the first "=" is the separator: "X-A=b=c" goes out as "X-A: b=c". A line
            // without "=" is written unchanged.
            size_t LEquals = LLine.find('=');
            if (LEquals != String::npos) LLine.replace(LEquals, 1, ": ");
            FIOHandler->WriteLn(LLine);
        }
        FIOHandler->WriteLn();
    } catch (...) {
        // Drops the lines buffered so far, so the peer does not get half a header.
        if (LBufferedHere) FIOHandler->WriteBufferCancel();
        throw;
    }
    if (LBufferedHere) FIOHandler->WriteBufferClose();
}

void TIdTCPConnection::WriteRFCStrings(TStrings* AStrings) {
    CheckConnected();
    FIOHandler->WriteRFCStrings(AStrings, true);
}

}  // namespace qzv
