// One TCP connection as the rest of the library sees it: it owns or refers
// to an I/O handler, links its intercept to it, forwards the handler's work
// events, disconnects with status reports and holds the command-and-reply
// conversation of line-based protocols.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/core/qzvIdComponent.h"
#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/io/qzvIdIOHandler.h"
#include "foundation/io/qzvIdIntercept.h"
#include "foundation/tcp/qzvIdReplyRFC.h"

namespace qzv {

inline constexpr const char* RSIOHandlerCannotChange = "Cannot change a connected IOHandler.";
inline constexpr const char* RSInterceptIsDifferent = "The IOHandler already has a different Intercept assigned";
inline constexpr const char* RSHeaderLineInvalid = "A header line must not hold CR, LF or NUL.";

class TIdIOHandlerSocket;

class TIdTCPConnection : public TIdComponent {
public:
    // AReplyClass makes Greeting and LastCmdResult (three-digit replies
    // unless a protocol asks for another format).
    explicit TIdTCPConnection(TComponent* AOwner = nullptr,
                              const TIdReplyClass& AReplyClass = TIdReplyClass::Of<TIdReplyRFC>());
    ~TIdTCPConnection() override;
    // Closes the I/O handler and lets go of it (freeing a managed one).
    void BeforeDestruction() override;

    // Raises "Cannot change a connected IOHandler." while connected; makes a
    // handler of ABaseType (registry) or of the default class and manages it.
    void CreateIOHandler(const TIdIOHandlerClass* ABaseType = nullptr);
    virtual bool Connected();
    // With ANotifyPeer and while connected, the protocol's goodbye (its
    // failure swallowed); then, when the handler is open, status
    // "Disconnecting.", Close, OnDisconnected, status "Disconnected.". A
    // thread blocked in a read on this connection is released by the close.
    virtual void Disconnect(bool ANotifyPeer);
    void Disconnect() { Disconnect(true); }
    virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);

    // Writes the line, then reads and checks a reply. An empty list or a
    // negative code allows every reply code.
    virtual int16_t SendCmd(String AOut, const std::vector<int16_t>& AResponse,
                            const IIdTextEncodingPtr& AEncoding = nullptr);
    int16_t SendCmd(const String& AOut, int16_t AResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
    String SendCmd(const String& AOut, const String& AResponse, const IIdTextEncodingPtr& AEncoding = nullptr);
    virtual int16_t GetResponse(const std::vector<int16_t>& AAllowedResponses,
                                const IIdTextEncodingPtr& AEncoding = nullptr);
    int16_t GetResponse(int16_t AAllowedResponse = -1, const IIdTextEncodingPtr& AEncoding = nullptr);
    virtual String GetResponse(const String& AAllowedResponse, const IIdTextEncodingPtr& AEncoding = nullptr);
    virtual int16_t CheckResponse(int16_t AResponse, const std::vector<int16_t>& AAllowedResponses);
    virtual String CheckResponse(const String& AResponse, const String& AAllowedResponse);
    // Reads reply lines until the reply class's end marker into
    // LastCmdResult.
    virtual void GetInternalResponse(const IIdTextEncodingPtr& AEncoding = nullptr);
    virtual void RaiseExceptionForLastCmdResult();
    template <class E>
    [[noreturn]] void RaiseExceptionForLastCmdResult() {
        throw E(FLastCmdResult->Text()->Text());
    }
    // Each line with its first "=" made ": ", then an empty line, in one
    // piece unless write buffering was already open. A line holding CR, LF
    // or NUL is refused (EIdException) before anything is written.
    void WriteHeader(TStrings* AHeader);
    // Dot-stuffed lines and the final ".".
    void WriteRFCStrings(TStrings* AStrings);

    TIdIOHandler* IOHandler() const { return FIOHandler; }
    // Raises "The IOHandler already has a different Intercept assigned"
    // when the connection's intercept and the handler's differ.
    virtual void SetIOHandler(TIdIOHandler* AValue);
    bool ManagedIOHandler() const { return FManagedIOHandler; }
    void SetManagedIOHandler(bool AValue) { FManagedIOHandler = AValue; }
    TIdIOHandlerSocket* Socket() const { return FSocket; }
    virtual TIdConnectionIntercept* Intercept() const;
    virtual void SetIntercept(TIdConnectionIntercept* AValue);
    TIdReply* Greeting() const { return FGreeting.get(); }
    void SetGreeting(const TIdReply& AValue) { FGreeting->Assign(AValue); }
    TIdReply* LastCmdResult() const { return FLastCmdResult.get(); }
    const TIdReplyClass& ReplyClass() const { return FReplyClass; }

    TNotifyEvent OnDisconnected;

protected:
    virtual void DoOnDisconnectedEvent();
    // A command line on its way out (by reference); empty here.
    virtual void PrepareCommand(String&) {}
    // The protocol's goodbye; empty here.
    virtual void DisconnectNotifyPeer() {}
    void CheckConnected() const;
    void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
    TIdReplyClass FReplyClass;
    TOwned<TIdReply> FGreeting;
    TOwned<TIdReply> FLastCmdResult;
    TIdConnectionIntercept* FIntercept = nullptr;
    TIdIOHandler* FIOHandler = nullptr;
    TIdIOHandlerSocket* FSocket = nullptr;
    bool FManagedIOHandler = false;
};

}  // namespace qzv
