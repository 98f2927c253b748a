// Shared pieces of the WebSocket engine: its enumerations, its exception
// root, the option groups of its components with their defaults and copy
// rules, and the items and lists of a connection's outgoing queues.
//
// Option groups are plain data, made with their defaults by the owning
// component and copied with Assign. Assign copies the listed members from a
// source of the same class (or a descendant); any other source goes to the
// base's Assign, which raises EConvertError "Cannot assign a %s to a %s" for
// an unrelated class. A sub-object is copied through its own Assign and is
// never replaced.
#pragma once

#include <cstdint>

#include "foundation/base/qzvTCP_Classes.h"
#include "foundation/base/qzvWebSocket_Classes_SyncObjs.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

namespace qzv {

//--- Enumerations ------------------------------------------------------------

// Opcodes of RFC 6455 frames (wire values 0x0, 0x1, 0x2, 0x8, 0x9, 0xA);
// opNone marks "no message in progress".
enum TOpcode : uint8_t { opContinuation, opText, opBinary, opClose, opPing, opPong, opNone };

// The framing spoken on a WebSocket transport.
enum TwsSpecification : uint8_t { spRFC6455, spHixie76, spRFC8441 };

// Which piece of a caller-streamed message a write is.
enum TwsStreaming : uint8_t { stmNone, stmFirst, stmContinue, stmLast, stmContinueAndLast };

// How received fragments reach the application: the whole message only,
// each fragment only, or both.
enum TwsFragmentedMessages : uint8_t { frgOnlyBuffer, frgOnlyFragmented, frgAll };

// qmNone sends at once; the levels queue for the component's flush, level 0
// first.
enum TwsQueueMsgLevels : uint8_t { qmNone, qmLevel0, qmLevel1, qmLevel2 };

enum TwsApplicationMode : uint8_t { appNone, appServer, appClient };

// The root of the WebSocket engine's exceptions.
QZV_DECLARE_EXCEPTION(TqzvWSException, Exception);

//--- Component-wide options ------------------------------------------------------

// The owner sets False, 300 and 0 (seconds).
class TqzvWSHeartBeat_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    int32_t Interval = 0;
    int32_t Timeout = 0;
};

class TqzvWSDrafts : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Hixie76 = false;
};

// The WebSocket component sets RFC6455 True, RFC8441 False and
// Drafts.Hixie76 True.
class TqzvWSSpecifications : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetDrafts(const TqzvWSDrafts& AValue) { Drafts.Assign(AValue); }

    TqzvWSDrafts Drafts;
    bool RFC6455 = false;
    bool RFC8441 = false;
};

class TqzvWSQueue : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    TwsQueueMsgLevels Level = qmNone;
};

// The queue level of each kind of write.
class TqzvWSQueueOptions : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetBinary(const TqzvWSQueue& AValue) { Binary.Assign(AValue); }
    void SetPing(const TqzvWSQueue& AValue) { Ping.Assign(AValue); }
    void SetText(const TqzvWSQueue& AValue) { Text.Assign(AValue); }

    TqzvWSQueue Binary;
    TqzvWSQueue Ping;
    TqzvWSQueue Text;
};

class TqzvWSLogFile : public TqzvTCPLogFile {
public:
    // UnMaskFrames from another TqzvWSLogFile, then always the base's copy.
    void Assign(const TPersistent& Source) override;

    // Frames are logged decoded rather than as raw bytes.
    bool UnMaskFrames = true;
};

// Servers set True, 100 and 1.
class TqzvWSConnections_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    int32_t CacheSize = 0;
    int32_t GroupLevel = 0;
};

// Servers set Enabled.
class TqzvWSChannels_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
};

class TqzvWSConnectionsFree_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = true;
    // Seconds.
    int32_t Interval = 60;
};

class TqzvWSOptimization_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;
    void SetConnections(const TqzvWSConnections_Options& AValue) { Connections.Assign(AValue); }
    void SetChannels(const TqzvWSChannels_Options& AValue) { Channels.Assign(AValue); }
    void SetConnectionsFree(const TqzvWSConnectionsFree_Options& AValue) { ConnectionsFree.Assign(AValue); }

    TqzvWSConnections_Options Connections;
    TqzvWSChannels_Options Channels;
    TqzvWSConnectionsFree_Options ConnectionsFree;
};

// Interval in seconds; Attempts 0 means no limit.
class TqzvWSWatchDog_Options : public TqzvTCPWatchDog_Options {};

// The client sets Enabled False and Interval 10.
class TqzvWSWatchDogClient_Options : public TqzvWSWatchDog_Options {};

class TqzvWSWatchDogMonitorServer_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    // Seconds.
    int32_t Timeout = 10;
};

// The server sets Enabled False.
class TqzvWSWatchDogServer_Options : public TqzvWSWatchDog_Options {
public:
    // The watchdog settings from any watchdog options; Monitor only from
    // another TqzvWSWatchDogServer_Options.
    void Assign(const TPersistent& Source) override;
    void SetMonitor(const TqzvWSWatchDogMonitorServer_Options& AValue) { Monitor.Assign(AValue); }

    TqzvWSWatchDogMonitorServer_Options Monitor;
};

// The client's TLS settings; the peer's certificate is verified by default.
class TqzvWSTLS_Options : public TqzvTCPTLS_Options {};

class TqzvOpenSSLServer_Options : public TqzvTCPOpenSSL_Options {
public:
    void Assign(const TPersistent& Source) override;

    String CipherList;
    bool ECDHE = false;
};

// The server side's TLS settings. VerifyCertificate starts off: a server
// that turns it on asks its clients for certificates.
class TqzvWSSSL_Options : public TqzvTCPTLS_Options_Base {
public:
    // The base's settings from any TLS options; Port and the sub-options
    // only from another TqzvWSSSL_Options.
    void Assign(const TPersistent& Source) override;
    void SetOpenSSL_Options(const TqzvOpenSSLServer_Options& AValue) { OpenSSL_Options.Assign(AValue); }
    void SetVerifyCertificate_Options(const TqzvSSL_Verify_Certificate_Options& AValue) {
        VerifyCertificate_Options.Assign(AValue);
    }

    TqzvOpenSSLServer_Options OpenSSL_Options;
    int32_t Port = 0;
    TqzvSSL_Verify_Certificate_Options VerifyCertificate_Options;
};

class TqzvWSAuthentication_Options : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
};

class TqzvWSAuthentication_Session : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
};

class TqzvWSAuthentication_URL : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
};

class TqzvWSAuthentication_Basic : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
};

class TqzvWSAuthentication_Token : public TPersistent {
public:
    void Assign(const TPersistent& Source) override;

    bool Enabled = false;
    String AuthName = "Bearer";
    String AuthToken;
};

//--- Outgoing queues -----------------------------------------------------------

// One write waiting in a connection's outgoing queue.
class TqzvQueueObject : public TObject {
public:
    // The item's own copy, or null when none was set.
    TMemoryStream* Stream() const { return FStream.get(); }
    // Replaces the item's copy by all of AStream, which is moved to its start
    // first; the caller keeps its stream.
    void SetStream(TStream& AStream);

    // The size argument of the write (fragment length; 0 for none).
    int32_t Size = 0;
    TwsStreaming Streaming = stmNone;
    // The text of a text message or of a ping.
    String Text;
    TOpcode OpCode = opText;

private:
    TOwned<TMemoryStream> FStream;
};

// One outgoing queue of a connection: a locked list of the items it owns.
class TqzvQueueList : public TqzvThreadList {
public:
    // Frees the items.
    ~TqzvQueueList() override;

    // Appends under the lock.
    void AddObject(TqzvQueueObject* AItem);
    // Under the lock, frees every item from the first and removes it.
    void FreeObjects();
};

}  // namespace qzv
