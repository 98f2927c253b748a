// The bases of the WebSocket client components: the client component with
// its watchdog options, connection lifetime in the no-sync mode, API
// registration and the abstract write operations; and the WebSocket client
// base with its endpoint properties and TLS options.
#pragma once

#include <atomic>
#include <cstdint>

#include "websocket/components/qzvWSComponent.h"

namespace qzv {

inline constexpr const char* RSErrorAPINotSupported = "Error API: %s not supported.";

class TqzvWSComponent_Client : public TqzvWSComponent {
public:
    explicit TqzvWSComponent_Client(TComponent* AOwner = nullptr);
    // Frees the connection kept from the last disconnect.
    void BeforeDestruction() override;

    // neNoSync also keeps each closed connection until the next disconnect
    // (see FreeConnectionObject).
    void SetNotifyEvents(TwsNotifyEvent AValue) override;

    // With FreeConnectionOnDestroy (the no-sync mode, where the disconnect
    // event runs on the connection's own read thread) the connection is
    // kept and the one kept before is freed; otherwise freed at once.
    void FreeConnectionObject(TqzvSocketConnection_Base* AConnection) override;

    // Raises Exception "Error API: %s not supported." for an object that is
    // not a TqzvWSAPI_client. Otherwise the object's Client becomes this
    // component, it is registered, and its URL, when it has one, becomes
    // this component's.
    void RegisterAPI(TqzvWSAPI* aObject) override;
    // The same check, then the API object is cleared.
    void UnRegisterAPI(TqzvWSAPI* aObject) override;
    // The object's client link with this component (null: unlinked);
    // by name, a protocol object of this component.
    void RegisterProtocol(TqzvWSProtocol* aObject);
    void RegisterProtocol(const String& aProtocol) { RegisterProtocolName(aProtocol); }
    void UnRegisterProtocol(TqzvWSProtocol* aObject);
    void UnRegisterProtocol(const String& aProtocol) { UnRegisterProtocolName(aProtocol); }

    //--- What the client component defines -------------------------------------------

    virtual void WriteData(const String& aText, int32_t aSize = 0, TwsStreaming aStreaming = stmNone) = 0;
    virtual void WriteData(TStream& aStream, int32_t aSize = 0, TwsStreaming aStreaming = stmNone) = 0;
    virtual String WriteAndWaitData(const String& aText, int32_t aTimeOut) = 0;
    virtual void SetURL(const String& AValue) = 0;

    // Enabled False, Interval 10 (seconds), Attempts 0.
    TqzvWSWatchDogClient_Options& WatchDog() { return FWatchDog; }
    virtual void SetWatchDog(const TqzvWSWatchDogClient_Options& AValue) { FWatchDog.Assign(AValue); }
    TqzvWSWatchDog_Options& GetWatchDogOptions() override { return FWatchDog; }

    bool FreeConnectionOnDestroy() const { return FFreeConnectionOnDestroy.load(std::memory_order_acquire); }
    void SetFreeConnectionOnDestroy(bool AValue) {
        FFreeConnectionOnDestroy.store(AValue, std::memory_order_release);
    }
    // The connection kept from the last disconnect, or null.
    TqzvWSConnection* DelayedFreeConnection() const { return FDelayedFreeConnection.load(); }

protected:
    // The watchdog stops, the event fires, the attempt count goes to 0.
    void DoEventConnect(TqzvWSConnection* Connection) override;

private:
    std::atomic<bool> FFreeConnectionOnDestroy{false};
    std::atomic<TqzvWSConnection*> FDelayedFreeConnection{nullptr};
    TqzvWSWatchDogClient_Options FWatchDog;
};

class TqzvWSComponent_WSClient : public TqzvWSComponent_Client {
public:
    explicit TqzvWSComponent_WSClient(TComponent* AOwner = nullptr);

    bool Active() { return GetActive(); }
    void SetActive(bool AValue) { DoSetActive(AValue); }

    const String& BoundIP() const { return FBoundIP; }
    void SetBoundIP(const String& AValue) { FBoundIP = AValue; }
    uint16_t BoundPort() const { return FBoundPort; }
    void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
    uint16_t BoundPortMax() const { return FBoundPortMax; }
    void SetBoundPortMax(uint16_t AValue) { FBoundPortMax = AValue; }
    uint16_t BoundPortMin() const { return FBoundPortMin; }
    void SetBoundPortMin(uint16_t AValue) { FBoundPortMin = AValue; }
    const String& Host() const { return FHost; }
    void SetHost(const String& AValue) { FHost = AValue; }
    int32_t Port() const { return FPort; }
    void SetPort(int32_t AValue) { FPort = AValue; }
    bool TLS() const { return FTLS; }
    void SetTLS(bool AValue) { FTLS = AValue; }
    TqzvWSTLS_Options& TLSOptions() { return FTLSOptions; }
    virtual void SetTLSOptions(const TqzvWSTLS_Options& AValue) { FTLSOptions.Assign(AValue); }

protected:
    virtual bool GetActive() { return FActive.load(std::memory_order_acquire); }
    // Stores the value; switching on with an API object whose client is
    // this one's and not active yet calls the API's connect hook first. The
    // client component calls this step first.
    virtual void DoSetActive(bool AValue);

private:
    std::atomic<bool> FActive{false};
    String FBoundIP;
    uint16_t FBoundPort = 0;
    uint16_t FBoundPortMax = 0;
    uint16_t FBoundPortMin = 0;
    String FHost;
    int32_t FPort = 0;
    bool FTLS = false;
    TqzvWSTLS_Options FTLSOptions;
};

}  // namespace qzv
