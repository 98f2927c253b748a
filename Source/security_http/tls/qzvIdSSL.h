// The base of every TLS transport: an I/O handler over one socket that runs
// plain (pass-through) until TLS is switched on, so protocols that start in
// plain text can upgrade later; the server-side factory of such handlers;
// and the process-wide registry where a TLS implementation announces its
// client and server classes (written only; lookups go through the I/O
// handler registry).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/server/qzvIdCustomTCPServer.h"
#include "platform/rtl/Classes.h"

namespace qzv {

class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
public:
    // Starts in pass-through mode.
    explicit TIdSSLIOHandlerSocketBase(TComponent* AOwner = nullptr) : TIdIOHandlerStack(AOwner) {}

    // True: reads and writes go to the socket unchanged. A subclass starts
    // or stops TLS when it changes.
    bool PassThrough() const { return FPassThrough.load(std::memory_order_acquire); }
    virtual void SetPassThrough(bool AValue) { FPassThrough.store(AValue, std::memory_order_release); }
    // The handler serves the accepting side of a connection.
    bool IsPeer() const { return FIsPeer; }
    void SetIsPeer(bool AValue) { FIsPeer = AValue; }
    // The URI whose host the TLS session names as its server.
    const String& URIToCheck() const { return FURIToCheck; }
    virtual void SetURIToCheck(const String& AValue) { FURIToCheck = AValue; }

    // A new, unconnected handler of the same class configured like this one;
    // the caller owns it.
    virtual TIdSSLIOHandlerSocketBase* Clone() = 0;
    // Begins TLS on the connected socket when PassThrough is off.
    virtual void StartSSL() = 0;

protected:
    int32_t ReadDataFromSource(TIdBytes& VBuffer) override;
    // The TLS handlers keep the socket's time-outs as their own and look for
    // buffered plaintext before they wait: Readable always goes first.
    int32_t ReadDataFromSourceWithin(TIdBytes&, int32_t) override { return IdReadNeedsWait; }
    int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
    // Plaintext at the start of VBuffer: the count, 0 when the peer closed
    // the session, negative on failure.
    virtual int32_t ReceiveTLS(TIdBytes& VBuffer) = 0;
    // ALength bytes from AOffset: the count taken.
    virtual int32_t SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) = 0;

    std::atomic<bool> FPassThrough{true};
    bool FIsPeer = false;

private:
    String FURIToCheck;
};

// The server side: makes the client-side handlers of its connections.
class TIdServerIOHandlerSSLBase : public TIdServerIOHandler {
public:
    using TIdServerIOHandler::TIdServerIOHandler;

    // The thread is not needed: the argument-less form's result.
    TIdIOHandler* MakeClientIOHandler(TIdYarn* ATheThread) override;
    // A handler for a connection the server makes itself.
    virtual TIdSSLIOHandlerSocketBase* MakeClientIOHandler() = 0;
    // A handler for an outgoing (active-mode) data connection.
    virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPort() = 0;
    // A handler for an incoming (passive-mode) data connection.
    virtual TIdSSLIOHandlerSocketBase* MakeFTPSvrPasv() = 0;
};

// Class references of the registry.
using TIdClientSSLClass = TIdIOHandlerClass;
struct TIdServerSSLClass {
    String Name;
    std::function<TIdServerIOHandlerSSLBase*(TComponent* AOwner)> Create;
};

class TIdSSLRegEntry : public TCollectionItem {
public:
    using TCollectionItem::TCollectionItem;

    String ProductName;
    String Vendor;
    String Copyright;
    String Description;
    String URL;
    TIdClientSSLClass ClientClass;
    TIdServerSSLClass ServerClass;
};

class TIdSSLRegistry : public TCollection {
public:
    TIdSSLRegistry() : TCollection(CollectionItemClass<TIdSSLRegEntry>()) {}

    TIdSSLRegEntry* Add() { return static_cast<TIdSSLRegEntry*>(TCollection::Add()); }
    TIdSSLRegEntry* GetItem(int32_t AIndex) const { return static_cast<TIdSSLRegEntry*>(Items(AIndex)); }
    void SetItem(int32_t AIndex, const TIdSSLRegEntry& AValue) { SetItems(AIndex, AValue); }
};

// The process-wide registry (null after the unit's shut-down).
TIdSSLRegistry* GSSLRegistry();

// Adds one entry with all seven fields.
void RegisterSSLHandlerClasses(const String& ProductName, const String& Vendor, const String& Copyright,
                               const String& Description, const String& URL, const TIdClientSSLClass& ClientClass,
                               const TIdServerSSLClass& ServerClass);

// The name a TLS client announces and checks for a host: an address
// literal without its brackets (AIsAddress set: an address is never sent
// as a server name), else the name's A-label.
String TLSServerName(const String& AHost, bool& AIsAddress);

}  // namespace qzv
