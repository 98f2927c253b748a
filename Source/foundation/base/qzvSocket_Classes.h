// Bases of the pack's socket components: the option groups they own and copy
// with Assign, the connection object every WebSocket connection derives
// from, and the socket component with its locks and notify mode.
//
// Option groups are plain data: set them on the owner's thread and copy them
// into what uses them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "foundation/base/qzvBase_Classes.h"
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "foundation/base/qzvWebSocket_Types.h"
#include "platform/rtl/Classes.h"

namespace qzv {

//--- Option groups ---------------------------------------------------------------------
//
// Each Assign copies every member from a source of the same class or a
// descendant; any other source raises EConvertError "Cannot assign a %s to a
// %s".

class TqzvSocketKeepAlive : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    int32_t Interval = 0;
    int32_t Time = 0;
};

class TqzvSocketLogFile : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    String FileName;
};

class TqzvSocketThrottle : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    int32_t BitsPerSec = 0;
};

class TqzvSocketProxy_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    String Host;
    int32_t Port = 0;
    String Username;
    String Password;
    TwsProxy ProxyType = pxyHTTP;
};

// Which TLS library generation to bind and where to load it from.
class TqzvSocketOpenSSL_Options : public TPersistent {
public:
    // Copies all but UnixSymLinks, which nothing reads.
    void Assign(const TPersistent& Source) override;

    // Only the 3.x generation loads here.
    TwsOpenSSLAPI APIVersion = oslAPI_3_0;
    TwsOpenSSLLibPath LibPath = oslpNone;
    String LibPathCustom;
    TwsOpenSSLSymLinks UnixSymLinks = oslsSymLinksDefault;
};

class TqzvOpenSSLClient_Options : public TqzvSocketOpenSSL_Options {};

// The client certificate (by hash, store name and location) and the cipher
// list for SChannel.
class TqzvSocketSChannel_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    String CertHash;
    TqzvSChannelCertStoreName CertStoreName = scsnMY;
    TqzvSChannelCertStorePath CertStorePath = scspStoreCurrentUser;
    String CipherList;
};

class TqzvSChannelClient_Options : public TqzvSocketSChannel_Options {};

// TLS settings shared by clients and servers; the base of the server
// options, which do not ask clients for certificates unless told to.
class TqzvSocketTLS_Options_Base : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    String CertFile;
    String KeyFile;
    // The private key's pass phrase.
    String Password;
    String RootCertFile;
    bool VerifyCertificate = false;
    // 0: the TLS library's default depth.
    int32_t VerifyDepth = 0;
    TwsTLSVersions Version = tlsUndefined;
};

// The client TLS settings: the peer's certificate is checked unless
// VerifyCertificate is switched off.
class TqzvSocketTLS_Options : public TqzvSocketTLS_Options_Base {
public:
    TqzvSocketTLS_Options();

    // From another TqzvSocketTLS_Options also IOHandler, the ALPN lines and
    // both sub-options; from the base class its members only.
    void Assign(const TPersistent& Source) override;

    // The protocols offered in the handshake, in list order.
    TStringList ALPNProtocols;
    TwsTLSIOHandler IOHandler = iohOpenSSL;
    TqzvOpenSSLClient_Options OpenSSL_Options;
    TqzvSChannelClient_Options SChannel_Options;

    // Copy the given list's lines, or assign the sub-options.
    void SetALPNProtocols(const TStrings& AValue);
    void SetOpenSSL_Options(const TqzvSocketOpenSSL_Options& AValue) { OpenSSL_Options.Assign(AValue); }
    void SetSChannel_Options(const TqzvSocketSChannel_Options& AValue) { SChannel_Options.Assign(AValue); }
};

// Whether a client without a certificate fails, and whether a client is
// checked only once.
class TqzvSSL_Verify_Certificate_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool FailIfNoCertificate = false;
    bool VerifyClientOnce = false;
};

//--- Connection --------------------------------------------------------------------------

inline constexpr int32_t KqzvIndexedLocks = 6;

// Each connection carries a main lock and six indexed locks, which its
// subclasses use for separate state.
class TqzvSocketConnection_Base : public TObject {
public:
    TqzvSocketConnection_Base();

    virtual void DoEnterCS();
    // AIndex 0 to 5.
    virtual void DoEnterCS(int32_t AIndex);
    virtual void DoLeaveCS();
    virtual void DoLeaveCS(int32_t AIndex);

    bool Active() { return GetActive(); }
    // A 32-character upper-case hexadecimal GUID made on the first read and
    // the same from then on.
    String Guid() { return GetGuid(); }
    // "" for a missing connection.
    static String GuidOf(TqzvSocketConnection_Base* AConnection);
    String IP() { return GetIP(); }
    String LocalIP() { return GetLocalIP(); }
    int32_t LocalPort() { return GetLocalPort(); }
    int32_t Port() { return GetPort(); }
    TwsIPVersion IPVersion() { return GetIPVersion(); }

    int64_t RecBytes() const { return FRecBytes.load(std::memory_order_acquire); }
    void SetRecBytes(int64_t AValue) { FRecBytes.store(AValue, std::memory_order_release); }
    int64_t SendBytes() const { return FSendBytes.load(std::memory_order_acquire); }
    void SetSendBytes(int64_t AValue) { FSendBytes.store(AValue, std::memory_order_release); }
    TwsTransport Transport() const { return FTransport.load(std::memory_order_acquire); }
    void SetTransport(TwsTransport AValue) { FTransport.store(AValue, std::memory_order_release); }
    bool Disconnected() const { return FDisconnected.load(std::memory_order_acquire); }
    void SetDisconnected(bool AValue) { FDisconnected.store(AValue, std::memory_order_release); }
    // Not owned.
    Exception* RawException() const { return FRawException.load(std::memory_order_acquire); }
    void SetRawException(Exception* AValue) { FRawException.store(AValue, std::memory_order_release); }
    // Not owned.
    TObject* Data() const { return FData.load(std::memory_order_acquire); }
    void SetData(TObject* AValue) { FData.store(AValue, std::memory_order_release); }
    // Set once the connection is being freed.
    bool Freed() const { return FFreed.load(std::memory_order_acquire); }
    // A connection a component uses for itself: its events are never shown.
    bool IsInternal() const { return FIsInternal; }
    void SetIsInternal(bool AValue) { FIsInternal = AValue; }

protected:
    virtual bool GetActive() = 0;
    virtual String GetGuid();
    virtual String GetIP() = 0;
    virtual String GetLocalIP() = 0;
    virtual int32_t GetLocalPort() = 0;
    virtual int32_t GetPort() = 0;
    virtual TwsIPVersion GetIPVersion() = 0;
    void MarkDestroying() override { FFreed.store(true, std::memory_order_release); }

    bool FIsInternal = false;

private:
    TqzvCriticalSection FCS;
    std::array<TqzvCriticalSection, KqzvIndexedLocks> FCSArray;
    std::once_flag FGuidMade;
    String FGuid;
    std::atomic<int64_t> FRecBytes{0};
    std::atomic<int64_t> FSendBytes{0};
    std::atomic<TwsTransport> FTransport{trpUndefined};
    std::atomic<bool> FDisconnected{false};
    std::atomic<Exception*> FRawException{nullptr};
    std::atomic<TObject*> FData{nullptr};
    std::atomic<bool> FFreed{false};
};

class TqzvSocketConnection : public TqzvSocketConnection_Base {};

//--- Component ---------------------------------------------------------------------------

// A main lock, six indexed locks and the mode its events are delivered by:
// neAsynchronous in a program, neNoSync inside a loadable library.
class TqzvSocketComponent_Base : public TqzvComponent_Base {
public:
    explicit TqzvSocketComponent_Base(TComponent* AOwner = nullptr);

    virtual void DoEnterCS();
    virtual void DoEnterCS(int32_t AIndex);
    virtual void DoLeaveCS();
    virtual void DoLeaveCS(int32_t AIndex);
    virtual bool IsCSAssigned() const { return static_cast<bool>(FCS); }
    virtual bool IsCSAssigned(int32_t AIndex) const;

    TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(std::memory_order_acquire); }
    virtual void SetNotifyEvents(TwsNotifyEvent AValue) { FNotifyEvents.store(AValue, std::memory_order_release); }

    // Marks the connection as freed and frees it (nothing for null).
    virtual void FreeConnectionObject(TqzvSocketConnection_Base* AConnection);

private:
    std::array<TOwned<TqzvCriticalSection>, KqzvIndexedLocks> FCSArray;
    TOwned<TqzvCriticalSection> FCS;
    std::atomic<TwsNotifyEvent> FNotifyEvents;
};

}  // namespace qzv
