/*
 * Runs the HTTP/2 side of a connection with two frame engines, one decoding what the peer sends
 * and one encoding what goes back. ReadHTTP2Data feeds received bytes to the reading engine, whose
 * events come back as the DoHTTP2 handlers; a finished request goes to FOnHTTP2Request, and
 * replies pass through the writing engine into FHTTP2Output and from there to the socket. The
 * writing engine's frame objects are shared and reused, so they are filled and written under
 * FHTTP2WriteLock. That lock is taken again by nested calls and must be reentrant, and it comes
 * before the connection's own lock. SETTINGS have to be sent before the peer's are handled,
 * because both use the same Frame_Settings.
 */
#include "websocket/connection/qzvWSConnection_Base_HTTP2.h"

#include <vector>

#include "security_http/http/qzvIdCookie.h"
#include "security_http/http/qzvIdCustomHTTPServer.h"

namespace qzv {

namespace {

// Fields that mean something only to one HTTP/1 connection (RFC 9113
// section 8.2.2); a peer refuses a block carrying them.
bool IsConnectionSpecific(const String& aLine) {
    static constexpr std::string_view KNames[] = {"connection", "keep-alive", "proxy-connection",
                                                  "transfer-encoding", "upgrade"};
    // The search starts at index 1 so that the leading colon of a pseudo-header is not taken for
    // the separator: ":status:200" gives the name ":status", and "Connection: close" gives
    // "connection" after lowering. A line without a later colon, the empty one included, counts as
    // not connection-specific and is kept.
    const size_t LColon = aLine.find(':', 1);
    if (LColon == String::npos) return false;
    const String LName = LowerCase(Trim(std::string_view(aLine).substr(0, LColon)));
    for (std::string_view N : KNames)
        if (LName == N) return true;
    return false;
}

using TWriteLock = TScopedLock<TCriticalSection>;

}  // namespace

TqzvWSConnection_Base_HTTP2::TqzvWSConnection_Base_HTTP2() = default;

TqzvWSConnection_Base_HTTP2::~TqzvWSConnection_Base_HTTP2() = default;

//--- The engines -----------------------------------------------------------------------

TqzvHTTP2_Frame& TqzvWSConnection_Base_HTTP2::HTTP2FrameRead() {
    // Whichever thread asks first builds the engine, and others wait until it is complete. The
    // field is assigned last, so if the setup throws, the half-made engine is dropped and the next
    // call tries again. The setup must use the engine it is given: calling HTTP2FrameRead from
    // inside it would re-enter the same once flag.
    std::call_once(FReadMade, [this] {
        auto E = MakeOwned<TqzvHTTP2_Frame>(h2frServerRead);
        E->OnReadFrameSettings = [this](TObject* S, TqzvHTTP2_Frame_Settings* F) { DoHTTP2Settings(S, F); };
        E->OnReadFramePing = [this](TObject* S, TqzvHTTP2_Frame_Ping* F) { DoHTTP2Ping(S, F); };
        E->OnReadStreamResponse = [this](TObject* S, TqzvHTTP2_StreamResponse* R) { DoHTTP2StreamResponse(S, R); };
        E->OnReadFrameWindowUpdate = [this](TObject* S, TqzvHTTP2_Frame_WindowUpdate* F) {
            DoHTTP2WindowUpdate(S, F);
        };
        E->OnReadFrameHeaders = [this](TObject* S, TqzvHTTP2_Frame_Headers* F) { DoHTTP2Headers(S, F); };
        E->OnReadFrameData = [this](TObject* S, TqzvHTTP2_Frame_Data* F) { DoHTTP2Data(S, F); };
        E->OnReadFramePriority = [this](TObject* S, TqzvHTTP2_Frame_Priority* F) { DoHTTP2Priority(S, F); };
        E->OnReadFramePushPromise = [this](TObject* S, TqzvHTTP2_Frame_PushPromise* F) { DoHTTP2PushPromise(S, F); };
        E->OnReadFrameGoAway = [this](TObject* S, TqzvHTTP2_Frame_GoAway* F) { DoHTTP2GoAway(S, F); };
        E->OnReadFrameContinuation = [this](TObject* S, TqzvHTTP2_Frame_Continuation* F) {
            DoHTTP2Continuation(S, F);
        };
        E->OnReadFrameRSTStream = [this](TObject* S, TqzvHTTP2_Frame_RSTStream* F) { DoHTTP2RSTStream(S, F); };
        // The reading engine writes WINDOW_UPDATE frames.
        E->OnWriteBytes = [this](TObject* S, const TIdBytes& B) { WriteHTTP2Bytes(S, B); };
        if (FHTTP2EngineSetup) FHTTP2EngineSetup(*E, true);
        FHTTP2FrameRead = std::move(E);
    });
    return *FHTTP2FrameRead;
}

TqzvHTTP2_Frame& TqzvWSConnection_Base_HTTP2::HTTP2FrameWrite() {
    std::call_once(FWriteMade, [this] {
        auto E = MakeOwned<TqzvHTTP2_Frame>(h2frServerWrite);
        // Promised stream numbers come from the reading engine's counter, so the writing engine
        // depends on the reading one here and again in OnWriteStreamEnd.
        E->Frame_PushPromise().OnRequestPromisedStreamId = [this](TObject*, int32_t& aId) {
            NewPushStreamIdentifier(aId);
        };
        E->OnWriteBytes = [this](TObject* S, const TIdBytes& B) { WriteHTTP2Bytes(S, B); };
        E->OnWriteStreamEnd = [this](TObject*, int32_t aStream) { HTTP2StreamSent(aStream); };
        if (FHTTP2EngineSetup) FHTTP2EngineSetup(*E, false);
        FHTTP2FrameWrite = std::move(E);
    });
    return *FHTTP2FrameWrite;
}

// Carries the end of a reply from the writing engine over to the reading one, which keeps the
// stream's state and has to learn that the local half is closed.
void TqzvWSConnection_Base_HTTP2::HTTP2StreamSent(int32_t aStreamIdentifier) {
    HTTP2FrameRead().EndStreamLocal(aStreamIdentifier);
}

//--- Writing ------------------------------------------------------------------------------

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Bytes(TObject*, const TIdBytes& aBytes) {
    TWriteLock L(FHTTP2WriteLock);
    FHTTP2Output.insert(FHTTP2Output.end(), aBytes.begin(), aBytes.end());
    // Outside a read pass FHTTP2Reader holds the empty id, which equals no running thread, so the
    // bytes go out at once. During a pass the reader's own frames wait: with 200000 octets
    // gathered, another 70000 make 270000, which is over the limit of 262144, and everything is
    // sent without waiting for the end of the pass. The append and the flush share one lock hold,
    // so frames leave in the order they were encoded.
    if (FHTTP2Reader.load(std::memory_order_acquire) != std::this_thread::get_id() ||
        FHTTP2Output.size() >= KqzvHTTP2OutputBatch)
        FlushHTTP2Output();
}

void TqzvWSConnection_Base_HTTP2::FlushHTTP2Output() {
    TWriteLock L(FHTTP2WriteLock);
    if (FHTTP2Output.empty()) return;
    TIdBytes LBytes;
    // The waiting bytes are taken out before the write, so a failed write does not leave them
    // behind to be sent a second time.
    LBytes.swap(FHTTP2Output);
    // Taken inside the write lock. A caller that already held the connection lock would reverse
    // this order and could deadlock with another writer.
    TqzvWSConnectionLock M(*this);
    WriteBufferOpen();
    try {
        WriteBytes(LBytes);
        WriteBufferFlush();
    } catch (...) {
        try {
            WriteBufferClose();
        } catch (...) {
            // The write failed already; that is the error to report.
        }
        throw;
    }
    // Stands outside the try block so that an exception from this close does not lead to a second
    // close in the handler above.
    WriteBufferClose();
    // The buffer is kept for the next pass unless a burst made it large.
    if (LBytes.capacity() <= KqzvHTTP2OutputBatch && FHTTP2Output.empty()) {
        // Clearing a vector keeps its capacity, so swapping it back spares the next pass an
        // allocation. FHTTP2Output must be empty at this point, or the swap would throw away
        // frames that were added meanwhile.
        LBytes.clear();
        FHTTP2Output.swap(LBytes);
    }
}

void TqzvWSConnection_Base_HTTP2::NewPushStreamIdentifier(int32_t& aStreamIdentifier) {
    aStreamIdentifier = HTTP2FrameRead().StreamIdentifierCounter().GetNewIdentifier();
}

void TqzvWSConnection_Base_HTTP2::SendGoAway(int32_t aErrorCode, const String& aDebugData) {
    // The exchange lets one caller through; later calls return without writing or disconnecting.
    // The flag also stops ReadHTTP2Data before it feeds the engine again.
    if (FGoAwaySent.exchange(true, std::memory_order_acq_rel)) return;
    try {
        TWriteLock L(FHTTP2WriteLock);
        TqzvHTTP2_Frame_GoAway& G = HTTP2FrameWrite().Frame_GoAway();
        G.Clear();
        G.SetErrorCode(aErrorCode);
        G.SetAdditionalDebugData(aDebugData);
        // Stays 0 when no request has been raised, which tells the peer that none of its streams
        // was processed.
        G.SetLastStreamid(FLastRaisedStream.load(std::memory_order_acquire));
        G.WriteBytes();
        // Out before the sending side shuts.
        FlushHTTP2Output();
    } catch (...) {
        // The peer may be gone; the connection is dropped all the same.
    }
    // The peer reads the GOAWAY only if the socket is not reset under it:
    // the reader keeps taking input for a while. Another thread leaves
    // reading to the reader.
    if (FHTTP2Reader.load(std::memory_order_acquire) == std::this_thread::get_id())
        CloseSendingAndDrain(KqzvHTTP2GoAwayDrainTime);
    else
        CloseSendingAndDrain(0);
    Disconnect();
}

// An override must accept a wait of 0, which SendGoAway passes when it runs on a thread other than
// the reader: shut the sending side, but leave the input alone.
void TqzvWSConnection_Base_HTTP2::CloseSendingAndDrain(int32_t) {}

// Must run before the peer's first SETTINGS is handled. DoHTTP2Settings clears the writing
// engine's Frame_Settings and fills it with the peer's values, so a later call would announce
// those instead of the local ones.
void TqzvWSConnection_Base_HTTP2::SendHTTP2Settings() {
    {
        TWriteLock L(FHTTP2WriteLock);
        TqzvHTTP2_Frame_Settings& S = HTTP2FrameWrite().Frame_Settings();
        S.SetEnableConnectProtocol(false);
        S.SetACK(false);
        // The reading engine takes the limits before the frame that announces them is written. The
        // peer may use them as soon as it has read the frame, and a reader still on older limits
        // could refuse valid input.
        TqzvHTTP2_Frame& R = HTTP2FrameRead();
        R.SetMaxFrameSize(S.MaxFrameSize());
        R.HPACK().SetDynamicTableSizeLimit(S.HeaderTableSize());
        R.SetLocalInitialWindowSize(S.InitialWindowSize());
        // Without an announced limit the decoder keeps its own cap.
        if (S.MaxHeaderListSize() != KqzvHTTP2Unlimited) R.HPACK().SetMaxHeaderListSize(S.MaxHeaderListSize());
        S.WriteBytes();
    }
    // Enabled after the lock is released, so the OnUpdate handler does not run inside this
    // method's hold of the write lock.
    SetEnabled(true);
    if (OnUpdate) OnUpdate(this, 1);
}

void TqzvWSConnection_Base_HTTP2::SendHTTP2Ping() {
    TWriteLock L(FHTTP2WriteLock);
    TqzvHTTP2_Frame_Ping& P = HTTP2FrameWrite().Frame_Ping();
    // DoHTTP2Ping answers through this same frame object and leaves its ACK flag set; without this
    // reset a heartbeat after such an answer would go out as an acknowledgement.
    P.SetACK(false);
    P.WriteBytes();
}

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Headers(int32_t aStreamIdentifier, bool aEndStream,
                                                    std::initializer_list<String> aLines, TStrings* aHeaders,
                                                    std::initializer_list<String> aLastLines) {
    // The caller must hold the write lock, since the frame object is shared. The status line has
    // to be first in aLines, because HTTP/2 requires pseudo-headers ahead of ordinary fields. The
    // filter covers aHeaders alone; aLines and aLastLines go out as given. The stream identifier
    // stays in the frame afterwards, and SendPushPromise relies on that.
    TqzvHTTP2_Frame_Headers& H = HTTP2FrameWrite().Frame_Headers();
    H.Clear();
    H.ClearFlags();
    H.SetEndHeaders(true);
    H.SetEndStream(aEndStream);
    for (const String& L : aLines) H.Headers().Add(L);
    if (aHeaders)
        for (int32_t I = 0; I < aHeaders->Count(); ++I) {
            const String LLine = aHeaders->Strings(I);
            if (!IsConnectionSpecific(LLine)) H.Headers().Add(LLine);
        }
    for (const String& L : aLastLines) H.Headers().Add(L);
    H.SetStreamIdentifier(aStreamIdentifier);
    H.WriteBytes();
}

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Response(TIdHTTPRequestInfo* aRequestInfo,
                                                     TIdHTTPResponseInfo* aResponseInfo,
                                                     int32_t aStreamIdentifierPush, int32_t aStreamIdentifierRequest,
                                                     TStrings* aPushLinks) {
    if (!aResponseInfo) return;
    // Held for the whole reply, so that HEADERS, promises and DATA are set up on the shared frames
    // without another thread changing them in between.
    TWriteLock L(FHTTP2WriteLock);
    TqzvHTTP2_Frame& W = HTTP2FrameWrite();
    // With neither text nor a stream, the HEADERS frame itself ends the stream and no DATA
    // follows.
    const bool LEndStream = aResponseInfo->ContentText().empty() && !aResponseInfo->ContentStream();
    // A pushed reply with push stream 4 and request stream 0 goes out on 4; an ordinary one with
    // push 0 and request 7 goes out on 7.
    const int32_t LStream = aStreamIdentifierPush > 0 ? aStreamIdentifierPush : aStreamIdentifierRequest;
    TStringList LLines;
    const TIdHeaderList& LRaw = aResponseInfo->RawHeaders();
    for (int32_t I = 0; I < LRaw.Count(); ++I) LLines.Add(LRaw.Strings(I));
    if (TIdCookies* C = aResponseInfo->Cookies())
        for (int32_t I = 0; I < C->Count(); ++I) LLines.Add("set-cookie:" + C->GetCookie(I)->ServerCookie());
    WriteHTTP2Headers(LStream, LEndStream, {":status:" + IntToStr(aResponseInfo->ResponseNo())}, &LLines,
                      {String("server:") + KqzvHTTP2ServerName});
    // A peer that turned pushes off gets none, and nothing is promised on a
    // promised stream (RFC 9113 section 8.4).
    if (aPushLinks && W.Frame_Settings().EnablePush() && aStreamIdentifierPush <= 0) {
        const String LHost = aRequestInfo ? aRequestInfo->Host() : String();
        for (int32_t I = 0; I < aPushLinks->Count(); ++I) SendPushPromise(aPushLinks->Strings(I), LHost);
    }
    if (LEndStream) return;
    TqzvHTTP2_Frame_Data& D = W.Frame_Data();
    D.Clear();
    D.ClearFlags();
    D.SetStreamIdentifierRequest(aStreamIdentifierRequest);
    D.SetStreamIdentifier(LStream);
    // Text wins when the response carries both a text and a content stream.
    if (!aResponseInfo->ContentText().empty()) {
        TStringStream LText(aResponseInfo->ContentText());
        D.SetStream(&LText);
    } else {
        TStream* LBody = aResponseInfo->ContentStream();
        const bool LOurs = aResponseInfo->FreeContentStream();
        // Detached so that the response does not free the body as well. LHeld owns it only when
        // the response would have freed it; otherwise it stays with its owner.
        aResponseInfo->SetContentStream(nullptr);
        TOwned<TStream> LHeld(LOurs ? LBody : nullptr);
        D.SetStream(LBody);
    }
    D.WriteBytes();
}

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Text(const String& aText, const String& aContentType,
                                                 int32_t aStreamIdentifier, TStrings* aHeaders) {
    WriteHTTP2Stream(new TStringStream(aText), aContentType, aStreamIdentifier, aHeaders);
}

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Redirect(const String& aLocation, TStrings* aHeaders,
                                                     int32_t aStreamIdentifier) {
    TWriteLock L(FHTTP2WriteLock);
    WriteHTTP2Headers(aStreamIdentifier, true,
                      {":status: 302", "location: " + aLocation, String("server: ") + KqzvHTTP2ServerName}, aHeaders,
                      {});
}

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Stream(TStream* aStream, const String& aContentType,
                                                   int32_t aStreamIdentifier, TStrings* aHeaders) {
    // Ownership is taken first, so the stream is freed even when writing the headers raises.
    TOwned<TStream> LBody(aStream);
    TWriteLock L(FHTTP2WriteLock);
    // HEADERS goes out without END_STREAM even for an empty body, so the DATA write below has to
    // follow.
    WriteHTTP2Headers(aStreamIdentifier, false,
                      {":status: 200", "cache-control: no-cache", "content-type: " + aContentType}, aHeaders,
                      {String("Server: ") + KqzvHTTP2ServerName});
    TqzvHTTP2_Frame_Data& D = HTTP2FrameWrite().Frame_Data();
    D.Clear();
    D.ClearFlags();
    D.SetStreamIdentifierRequest(aStreamIdentifier);
    D.SetStreamIdentifier(aStreamIdentifier);
    D.SetStream(LBody.get());
    LBody.reset();
    D.WriteBytes();
}

void TqzvWSConnection_Base_HTTP2::WriteHTTP2Status(int32_t aCode, const String&, int32_t aStreamIdentifier) {
    TWriteLock L(FHTTP2WriteLock);
    WriteHTTP2Headers(aStreamIdentifier, true, {":status: " + IntToStr(aCode), String("server: ") + KqzvHTTP2ServerName},
                      nullptr, {});
}

void TqzvWSConnection_Base_HTTP2::SendPushPromise(const String& aPath, const String& aAuthority) {
    TWriteLock L(FHTTP2WriteLock);
    TqzvHTTP2_Frame& W = HTTP2FrameWrite();
    TqzvHTTP2_Frame_PushPromise& P = W.Frame_PushPromise();
    P.Clear();
    P.ClearFlags();
    P.SetEndHeaders(true);
    P.Headers().Add(":method: GET");
    P.Headers().Add(":scheme: https");
    P.Headers().Add(":authority: " + aAuthority);
    P.Headers().Add(":path: " + aPath);
    // The promise belongs to the stream of the last HEADERS written, so this must be called within
    // the same lock hold as that reply; another thread's reply in between would put it on the
    // wrong stream.
    P.SetStreamIdentifier(W.Frame_Headers().StreamIdentifier());
    P.WriteBytes();
    // Read after the write, when the frame has its number from NewPushStreamIdentifier. The
    // reading engine then stores the request under that number for DoHTTP2PushRequest to find, and
    // the writing engine opens the stream for the reply.
    const int32_t LPromised = P.PromisedStreamid();
    TqzvHTTP2Request LRequest;
    LRequest.Method = h2meGet;
    LRequest.URL = aPath;
    HTTP2FrameRead().AddStreamRequest(LPromised, LRequest);
    W.OpenWriteStream(LPromised);
    FHTTP2PushPromisePendingRequests.Add(IntToStr(LPromised));
}

void TqzvWSConnection_Base_HTTP2::ForgetPendingPush(int32_t aStreamIdentifier) {
    TWriteLock L(FHTTP2WriteLock);
    const int32_t LIndex = FHTTP2PushPromisePendingRequests.IndexOf(IntToStr(aStreamIdentifier));
    if (LIndex >= 0) FHTTP2PushPromisePendingRequests.Delete(LIndex);
}

void TqzvWSConnection_Base_HTTP2::RunPendingPushes() {
    // One runner at a time: a nested or concurrent call returns at once, and the running loop
    // takes up entries added meanwhile because it looks at the list again after each request.
    // TClear lowers the flag even when a handler raises.
    if (FHTTP2PushPromiseSending.exchange(true, std::memory_order_acq_rel)) return;
    struct TClear {
        std::atomic<bool>& Flag;
        ~TClear() { Flag.store(false, std::memory_order_release); }
    } LClear{FHTTP2PushPromiseSending};
    for (;;) {
        int32_t LStream = 0;
        {
            // The lock covers only taking the entry, so the request handler runs without it. With
            // "2" and "4" waiting, 2 is removed and raised, then 4. An entry is removed before it
            // is raised, so one whose handler raises is not tried again, while the rest wait for
            // the next call.
            TWriteLock L(FHTTP2WriteLock);
            if (FHTTP2PushPromisePendingRequests.Count() == 0) break;
            LStream = StrToIntDef(FHTTP2PushPromisePendingRequests.Strings(0), 0);
            FHTTP2PushPromisePendingRequests.Delete(0);
        }
        DoHTTP2PushRequest(LStream);
    }
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2PushRequest(int32_t aStreamIdentifier) {
    if (!FOnHTTP2Request) return;
    TqzvHTTP2_StreamResponse* S = HTTP2FrameRead().GetStreamResponse(aStreamIdentifier);
    // The stream may have been reset after it was promised; its request is then dropped silently.
    if (!S || !S->Active()) return;
    TStringList LHeaders;
    LHeaders.Add(":method=GET");
    LHeaders.Add(":path=" + S->Request().URL);
    FOnHTTP2Request(this, LHeaders, TIdBytes(), 0, aStreamIdentifier, nullptr);
}

//--- Reading ------------------------------------------------------------------------------------

void TqzvWSConnection_Base_HTTP2::ReadHTTP2Data() {
    TIdBytes LInput;
    int32_t LCount = GetAvailableBytes();
    if (LCount > 0) ReadBytes(LInput, LCount);
    TqzvHTTP2_Frame& R = HTTP2FrameRead();
    // Set after the socket read, so that frames from this thread are gathered only while the
    // engine works on the input.
    FHTTP2Reader.store(std::this_thread::get_id(), std::memory_order_release);
    // At the pass's end, also when it raises, what it wrote goes out.
    struct TLeave {
        TqzvWSConnection_Base_HTTP2& Connection;
        ~TLeave() {
            Connection.FHTTP2Reader.store(std::thread::id(), std::memory_order_release);
            try {
                Connection.FlushHTTP2Output();
            } catch (...) {
                // The pass's own error, or the read loop's next write, tells.
            }
        }
    } LLeave{*this};
    // After a stream error the engine goes on with the octets it holds.
    for (bool LFirst = true;; LFirst = false) {
        if (Disconnected() || FGoAwaySent.load(std::memory_order_acquire)) return;
        try {
            if (LFirst)
                R.ReadBytes(LInput);
            else
                R.ReadBytes(nullptr, 0);
            // The normal end flushes here rather than in TLeave, because a failed write can then
            // reach the read loop, while the destructor has to swallow it.
            FHTTP2Reader.store(std::thread::id(), std::memory_order_release);
            FlushHTTP2Output();
            return;
        } catch (const EIdHTTPUnsupportedAuthorisationScheme&) {
            // On the stream whose request was refused; stream 0 takes no
            // HEADERS.
            if (FRaisingStream > 0) WriteHTTP2Status(401, "Unauthorized", FRaisingStream);
            throw;
        } catch (const TqzvHTTP2Exception& E) {
            if (E.ErrorResponse() == h2errGO_AWAY) {
                SendGoAway(E.ErrorCode(), String());
                return;
            }
            const int32_t LStream = E.StreamIdentifier();
            {
                TWriteLock L(FHTTP2WriteLock);
                TqzvHTTP2_Frame& W = HTTP2FrameWrite();
                TqzvHTTP2_Frame_RSTStream& F = W.Frame_RSTStream();
                F.Clear();
                F.SetStreamIdentifier(LStream);
                F.SetErrorCode(E.ErrorCode());
                F.WriteBytes();
                // Both engines must forget the stream: this drops its unsent DATA, ResetStream
                // below clears the reading side, and ForgetPendingPush keeps a reset promise from
                // being raised.
                W.DropWriteStream(LStream);
            }
            R.ResetStream(LStream);
            ForgetPendingPush(LStream);
        }
    }
}

void TqzvWSConnection_Base_HTTP2::CheckFirstFrame(Th2FrameType aFrameType) {
    if (!SettingsReceived() && aFrameType != h2ftSETTINGS)
        throw TqzvHTTP2Exception(h2erPROTOCOL_ERROR, RSHTTP2FirstFrameSettings);
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2StreamResponse(TObject*, TqzvHTTP2_StreamResponse* Stream) {
    if (!FOnHTTP2Request || !Stream) return;
    const int32_t LId = Stream->StreamIdentifier();
    int32_t LLast = FLastRaisedStream.load(std::memory_order_acquire);
    // Keeps the highest identifier: with 5 stored, stream 3 changes nothing and stream 7 raises it
    // to 7. A failed exchange reloads LLast, so the comparison is made again with the current
    // value.
    while (LId > LLast && !FLastRaisedStream.compare_exchange_weak(LLast, LId, std::memory_order_acq_rel)) {
    }
    static const TIdBytes KNoBytes;
    TStringList LNoHeaders;
    TStringList& LHeaders = Stream->Frame_Headers() ? Stream->Frame_Headers()->Headers() : LNoHeaders;
    const TIdBytes& LBytes = Stream->Frame_Data() ? Stream->Frame_Data()->Data() : KNoBytes;
    // Left set when the handler raises, since the reset below is then skipped; ReadHTTP2Data reads
    // it to send the 401 on the right stream.
    FRaisingStream = LId;
    FOnHTTP2Request(this, LHeaders, LBytes, LId, 0, Stream->Post_Stream());
    FRaisingStream = 0;
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2Settings(TObject*, TqzvHTTP2_Frame_Settings* Settings) {
    CheckFirstFrame(h2ftSETTINGS);
    const bool LFirst = !FSettingsReceived.exchange(true, std::memory_order_acq_rel);
    if (!Settings) return;
    // An acknowledgement carries no values, so nothing is applied and nothing is answered.
    if (Settings->ACK()) {
        FSettingsSent.store(true, std::memory_order_release);
        return;
    }
    TWriteLock L(FHTTP2WriteLock);
    TqzvHTTP2_Frame& W = HTTP2FrameWrite();
    TqzvHTTP2_Frame_Settings& S = W.Frame_Settings();
    // From now on the writing side holds the peer's settings: the defaults,
    // then what each of its SETTINGS frames carries.
    if (LFirst) S.Clear();
    // Settings a frame leaves out keep their earlier values. If the first frame sets
    // INITIAL_WINDOW_SIZE to 100000 and a second carries only HEADER_TABLE_SIZE, the window stays
    // at 100000; the Carries tests below guard the engine in the same way.
    S.AssignCarried(*Settings);
    if (Settings->Carries(h2siInitialWindowSize)) W.SetWriteDataFramesInitialWindowSize(Settings->InitialWindowSize());
    if (Settings->Carries(h2siHeaderTableSize)) W.HPACK().SetDynamicTableSizeLimit(Settings->HeaderTableSize());
    // Acknowledged once applied (RFC 9113 section 6.5.3).
    S.SetACK(true);
    // Written in the same lock hold as the changes, so no other thread can send a frame between
    // applying the settings and acknowledging them.
    S.WriteBytes();
    S.SetACK(false);
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2Ping(TObject*, TqzvHTTP2_Frame_Ping* Ping) {
    CheckFirstFrame(h2ftPING);
    // Answering an acknowledgement would make the two sides ping each other without end. A real
    // PING gets its own payload back, by which the peer matches the answer.
    if (!Ping || Ping->ACK()) return;
    TWriteLock L(FHTTP2WriteLock);
    TqzvHTTP2_Frame_Ping& P = HTTP2FrameWrite().Frame_Ping();
    P.SetACK(true);
    P.SetPayLoad(Ping->PayLoad());
    P.WriteBytes();
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2WindowUpdate(TObject*, TqzvHTTP2_Frame_WindowUpdate* WindowUpdate) {
    CheckFirstFrame(h2ftWINDOW_UPDATE);
    if (!WindowUpdate) return;
    TWriteLock L(FHTTP2WriteLock);
    // Stream 0 stands for the window of the whole connection, other numbers for a single stream.
    // The increment goes to the writing engine because it limits what this side may send.
    HTTP2FrameWrite().SetWriteDataFramesWindowSize(WindowUpdate->StreamIdentifier(),
                                                   WindowUpdate->WindowSizeIncrement());
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2Headers(TObject*, TqzvHTTP2_Frame_Headers* Frame) {
    CheckFirstFrame(h2ftHEADERS);
    if (!Frame) return;
    // The stream's send window starts now: updates before its reply count.
    TWriteLock L(FHTTP2WriteLock);
    HTTP2FrameWrite().OpenWriteStream(Frame->StreamIdentifier());
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2Data(TObject*, TqzvHTTP2_Frame_Data*) { CheckFirstFrame(h2ftDATA); }

void TqzvWSConnection_Base_HTTP2::DoHTTP2Priority(TObject*, TqzvHTTP2_Frame_Priority*) {
    CheckFirstFrame(h2ftPRIORITY);
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2PushPromise(TObject*, TqzvHTTP2_Frame_PushPromise*) {
    CheckFirstFrame(h2ftPUSH_PROMISE);
}

void TqzvWSConnection_Base_HTTP2::DoHTTP2GoAway(TObject*, TqzvHTTP2_Frame_GoAway*) { CheckFirstFrame(h2ftGOAWAY); }

void TqzvWSConnection_Base_HTTP2::DoHTTP2Continuation(TObject*, TqzvHTTP2_Frame_Continuation*) {}

void TqzvWSConnection_Base_HTTP2::DoHTTP2RSTStream(TObject*, TqzvHTTP2_Frame_RSTStream* Frame) {
    if (!Frame) return;
    // The qualified name calls the base class's StreamIdentifier, whatever the frame's own class
    // declares under that name.
    const int32_t LStream = Frame->TqzvHTTP2_Frame_Base::StreamIdentifier();
    {
        TWriteLock L(FHTTP2WriteLock);
        HTTP2FrameWrite().DropWriteStream(LStream);
    }
    ForgetPendingPush(LStream);
}

}  // namespace qzv
