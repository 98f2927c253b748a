// The abstract, buffered, time-out-aware reader and writer every connection
// talks through. Received bytes pass the intercept chain and land in the
// input buffer, from which lines, counted byte runs, integers, strings and
// streams are taken. Every write ends in WriteDirect, which passes the bytes
// through the intercept chain to the transport; a write buffer can collect
// output and send it in one piece or whenever a threshold is reached.
//
// A subclass supplies the transport: ReadDataFromSource, WriteDataToTarget,
// SourceIsAvailable, CheckSocketResult, RaiseStackError, CheckForDisconnect
// and Readable.
//
// Time-outs are milliseconds: -1 asks for ReadTimeout (whose -1 or 0 means
// without limit), -2 means without limit. Text uses the encoding passed to
// the call, else DefStringEncoding (ASCII by default).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "foundation/io/qzvIdBuffer.h"
#include "foundation/core/qzvIdAntiFreezeBase.h"
#include "foundation/core/qzvIdComponent.h"
#include "foundation/core/qzvIdExceptionCore.h"
#include "foundation/core/qzvIdGlobal.h"
#include "foundation/io/qzvIdIntercept.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/Streams.h"

namespace qzv {

inline constexpr const char* RSIOHandlerStreamDataTooLarge = "Data is too large for stream";
inline constexpr const char* RSIOHandlerRequiresLargeStream = "Set LargeStream to True to send streams greater than 2GB";
inline constexpr const char* RSIOHandlerTypeNotInstalled = "No IOHandler of type %s is installed.";
inline constexpr const char* RSIOHandlerReadCharNotOneUnit = "The bytes read do not form a single character.";

QZV_DECLARE_EXCEPTION_MSG(EIdIOHandlerStreamDataTooLarge, EIdException, RSIOHandlerStreamDataTooLarge);
QZV_DECLARE_EXCEPTION_MSG(EIdIOHandlerRequiresLargeStream, EIdException, RSIOHandlerRequiresLargeStream);

inline constexpr int32_t IdTimeoutDefault = -1;
inline constexpr int32_t IdTimeoutInfinite = -2;
inline constexpr int32_t IdMaxLineLengthDefault = 16384;
inline constexpr int32_t IdDefaultBufferSize = 32768;
// The largest single read while a stream takes a known count of bytes
// straight from the transport.
inline constexpr int32_t IdLargeReadSize = 262144;
// What ReadDataFromSourceWithin gives when the transport cannot wait in a
// read by itself.
inline constexpr int32_t IdReadNeedsWait = INT32_MIN;
inline constexpr const char* IdLF = "\n";
inline constexpr const char* IdCRLF = "\r\n";

// Socket error codes the handler's logic tests for.
inline constexpr int32_t Id_WSAETIMEDOUT = 10060;
inline constexpr int32_t Id_WSAECONNABORTED = 10053;
inline constexpr int32_t Id_WSAECONNRESET = 10054;
inline constexpr int32_t Id_WSAESHUTDOWN = 10058;

class TIdIOHandler;

// A class reference to an I/O handler class: its name, a factory, and the
// test whether it is a given class or inherits from it.
class TIdIOHandlerClass {
public:
    TIdIOHandlerClass() = default;

    template <class T>
    static TIdIOHandlerClass Of() {
        static_assert(std::is_base_of_v<TIdIOHandler, T>, "an I/O handler class");
        TIdIOHandlerClass L;
        L.FType = &typeid(T);
        if constexpr (!std::is_abstract_v<T>) {
            L.FCreate = [](TComponent* AOwner) -> TIdIOHandler* { return new T(AOwner); };
        }
        L.FThrowNull = [] { throw static_cast<T*>(nullptr); };
        L.FCatches = [](void (*AThrow)()) {
            try {
                AThrow();
            } catch (T*) {
                return true;
            } catch (...) {
            }
            return false;
        };
        return L;
    }

    bool Assigned() const { return FType != nullptr; }
    String ClassName() const { return FType ? ClassNameOf(*FType) : String(); }
    // A new instance owned by AOwner (nullptr: the caller owns it); nullptr
    // for an abstract class.
    TIdIOHandler* Create(TComponent* AOwner = nullptr) const { return FCreate ? FCreate(AOwner) : nullptr; }
    // This class is ABase or derives from it.
    bool InheritsFrom(const TIdIOHandlerClass& ABase) const {
        return FType && ABase.FType && ABase.FCatches(FThrowNull);
    }
    friend bool operator==(const TIdIOHandlerClass& A, const TIdIOHandlerClass& B) {
        return A.FType == B.FType || (A.FType && B.FType && *A.FType == *B.FType);
    }

private:
    const std::type_info* FType = nullptr;
    std::function<TIdIOHandler*(TComponent*)> FCreate;
    void (*FThrowNull)() = nullptr;
    bool (*FCatches)(void (*)()) = nullptr;
};

class TIdIOHandler : public TIdComponent {
public:
    explicit TIdIOHandler(TComponent* AOwner = nullptr);
    ~TIdIOHandler() override;
    // Closes the handler while the whole object still exists.
    void BeforeDestruction() override;

    //--- Registry ------------------------------------------------------------

    static void RegisterIOHandler(const TIdIOHandlerClass& AClass);
    // Makes the class the default and registers it.
    static void SetDefaultClass(const TIdIOHandlerClass& AClass);
    static TIdIOHandlerClass DefaultClass();
    static TIdIOHandler* MakeDefaultIOHandler(TComponent* AOwner = nullptr);
    // The most recently registered class that is ABaseType or inherits from
    // it, created without owner; nullptr when none is registered.
    static TIdIOHandler* TryMakeIOHandler(const TIdIOHandlerClass& ABaseType);
    // As TryMakeIOHandler; raises EIdException "No IOHandler of type %s is
    // installed." when none is registered.
    static TIdIOHandler* MakeIOHandler(const TIdIOHandlerClass& ABaseType);
    template <class T>
    static T* TryMakeIOHandler() {
        return static_cast<T*>(TryMakeIOHandler(TIdIOHandlerClass::Of<T>()));
    }
    template <class T>
    static T* MakeIOHandler() {
        return static_cast<T*>(MakeIOHandler(TIdIOHandlerClass::Of<T>()));
    }

    //--- Life cycle and state ------------------------------------------------

    // Clears both buffers and the closed flag, then Opened is True.
    virtual void Open();
    // Tells the intercept chain, then Opened is False and the write buffer
    // empty (also when the intercept raised).
    virtual void Close();
    virtual void CloseGracefully() { FClosedGracefully = true; }
    virtual void AfterAccept() {}
    // Opened, and not (closed by the peer with nothing left to read).
    virtual bool Connected();
    // Raises when disconnected (ARaiseExceptionIfDisconnected) and either
    // AIgnoreBuffer or nothing is buffered for reading.
    virtual void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) = 0;
    // True when data arrived: already pulled in by Connected, or by one read
    // that waits at most ATimeout.
    virtual bool CheckForDataOnSource(int32_t ATimeout = 0);
    // Whether the transport becomes readable within AMSec (False here).
    virtual bool Readable(int32_t AMSec = IdTimeoutDefault);
    bool InputBufferIsEmpty() const;
    // Raises EIdConnClosedGracefully "Connection Closed Gracefully.".
    [[noreturn]] static void SignalGracefulClose();

    // One read from the transport into the input buffer: the count added, 0
    // when the source is closed, -1 on a time-out.
    int32_t ReadIntoInputBuffer(bool ARaiseExceptionIfDisconnected = true, int32_t ATimeout = IdTimeoutDefault,
                                bool ARaiseExceptionOnTimeout = true);
    // Raises the error of a failed read that a "read until closed" met and
    // passed over as a close (kept until the next Open); nothing after an
    // orderly close.
    void CheckReadEndedByClose();

    //--- Reading ------------------------------------------------------------

    // A line ended by ATerminator (empty: LF; with LF a CR before it is cut
    // too). A time-out gives "" with ReadLnTimedout set, the buffered bytes
    // staying. ATimeout >= 0 bounds the whole line; -1 bounds each wait by
    // ReadTimeout. A line longer than AMaxLineLength (negative:
    // MaxLineLength; 0: no limit) raises EIdReadLnMaxLineLengthExceeded, or
    // with maSplit gives its first AMaxLineLength bytes.
    virtual String ReadLn(const String& ATerminator, int32_t ATimeout = IdTimeoutDefault,
                          int32_t AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    String ReadLn(const IIdTextEncodingPtr& AByteEncoding = nullptr) {
        return ReadLn(FLineTerminatorLF, IdTimeoutDefault, -1, AByteEncoding);
    }
    String ReadLn(const String& ATerminator, const IIdTextEncodingPtr& AByteEncoding) {
        return ReadLn(ATerminator, IdTimeoutDefault, -1, AByteEncoding);
    }
    // ReadLn with maSplit for this call.
    String ReadLnSplit(bool& AWasSplit, const String& ATerminator = IdLF, int32_t ATimeout = IdTimeoutDefault,
                       int32_t AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // A line equal to ADelim sets VMsgEnd; any other line loses the first of
    // two leading dots.
    String ReadLnRFC(bool& VMsgEnd, const String& ALineTerminator, const String& ADelim = ".",
                     const IIdTextEncodingPtr& AByteEncoding = nullptr);
    String ReadLnRFC(bool& VMsgEnd, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
        return ReadLnRFC(VMsgEnd, IdLF, ".", AByteEncoding);
    }
    // The first non-empty trimmed line of at most AFailCount; raises
    // EIdReadTimeout after a line read timed out and
    // EIdReadLnWaitMaxAttemptsExceeded after AFailCount empty lines.
    virtual String ReadLnWait(int32_t AFailCount = 2147483647, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // Waits for AByteCount bytes (negative: whatever arrives or is
    // buffered) and takes them.
    virtual void ReadBytes(TIdBytes& VBuffer, int32_t AByteCount, bool AAppend = true);
    String ReadString(int32_t ABytes, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // One UTF-16 unit; raises EIdException when the bytes read give another
    // count of units.
    char16_t ReadChar(const IIdTextEncodingPtr& AByteEncoding = nullptr);
    uint8_t ReadByte();
    int16_t ReadInt16(bool AConvert = true);
    int16_t ReadSmallInt(bool AConvert = true) { return ReadInt16(AConvert); }
    uint16_t ReadUInt16(bool AConvert = true);
    uint16_t ReadWord(bool AConvert = true) { return ReadUInt16(AConvert); }
    int32_t ReadInt32(bool AConvert = true);
    int32_t ReadLongInt(bool AConvert = true) { return ReadInt32(AConvert); }
    uint32_t ReadUInt32(bool AConvert = true);
    uint32_t ReadLongWord(bool AConvert = true) { return ReadUInt32(AConvert); }
    int64_t ReadInt64(bool AConvert = true);
    uint64_t ReadUInt64(bool AConvert = true);
    // A negative count is read first as a 4-byte big-endian integer.
    void ReadStrings(TStrings* ADest, int32_t AReadLinesCount = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // AByteCount bytes into AStream (nullptr: discarded). -1 reads a size
    // prefix first (8 bytes with LargeStream, else 4), unless
    // AReadUntilDisconnect; a negative count reads until the peer closes.
    // Only the peer's orderly close ends such a read; any other failure is
    // raised.
    virtual void ReadStream(TStream* AStream, int64_t AByteCount = -1, bool AReadUntilDisconnect = false);
    // Lines up to ADelim into a string list or a stream (each line with CR
    // LF). With dot transparency a line beginning ".." loses its first dot.
    void Capture(TStream* ADest, const String& ADelim = ".", bool AUsesDotTransparency = true,
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Capture(TStream* ADest, int32_t& VLineCount, const String& ADelim = ".", bool AUsesDotTransparency = true,
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Capture(TStrings* ADest, const String& ADelim = ".", bool AUsesDotTransparency = true,
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Capture(TStrings* ADest, int32_t& VLineCount, const String& ADelim = ".", bool AUsesDotTransparency = true,
                 const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // A console line: characters until LF, with backspace, tab expansion
    // and echo (as AMask when given).
    virtual String InputLn(const String& AMask = "", bool AEcho = true, int32_t ATabWidth = 8,
                           int32_t AMaxLineLength = -1, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // The text before AString (with it when AInclusive); the bytes before
    // the marker are consumed, the marker only with ARemoveFromBuffer.
    String WaitFor(const String& AString, bool ARemoveFromBuffer = true, bool AInclusive = false,
                   const IIdTextEncodingPtr& AByteEncoding = nullptr, int32_t ATimeout = IdTimeoutDefault);
    // Everything until the peer closes. Only the orderly close ends it; a
    // reset or any other error is raised, the bytes staying buffered.
    virtual String AllData(const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Discard(int64_t AByteCount);
    // Reads and drops everything until the peer closes.
    void DiscardAll();
    String InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void InputBufferToStream(TStream* AStream, int32_t AByteCount = -1);

    //--- Writing ------------------------------------------------------------

    // ALength bytes from AOffset (-1: to the end): to the write buffer when
    // it is open (flushing at the threshold), else straight to WriteDirect.
    virtual void Write(const TIdBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);
    virtual void Write(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // The bytes through the intercept chain to the transport, past any write
    // buffer.
    void WriteDirect(const TIdBytes& ABuffer, int32_t ALength = -1, int32_t AOffset = 0);
    void Write(const char* AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
        Write(String(AOut), AByteEncoding);
    }
    virtual void WriteLn(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void WriteLn(const char* AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr) {
        WriteLn(String(AOut), AByteEncoding);
    }
    void WriteLn(const IIdTextEncodingPtr& AByteEncoding = nullptr) { WriteLn(String(), AByteEncoding); }
    // A line beginning with "." gets one more in front.
    virtual void WriteLnRFC(const String& AOut, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator = true,
                         const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Write(uint8_t AValue);
    void Write(char AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    void Write(char16_t AValue, const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // Big-endian with AConvert, else host (little-endian) order.
    void Write(int16_t AValue, bool AConvert = true);
    void Write(uint16_t AValue, bool AConvert = true);
    void Write(int32_t AValue, bool AConvert = true);
    void Write(uint32_t AValue, bool AConvert = true);
    void Write(int64_t AValue, bool AConvert = true);
    void Write(uint64_t AValue, bool AConvert = true);
    // Each line with WriteLn, the count first as a 4-byte big-endian integer
    // when asked; in one piece unless write buffering was already open.
    virtual void Write(TStrings* AValue, bool AWriteLinesCount = false,
                       const IIdTextEncodingPtr& AByteEncoding = nullptr);
    // ASize < 0: the rest from the position; 0: the whole stream; > 0 that
    // many bytes. With AWriteByteCount the size goes first.
    virtual void Write(TStream* AStream, int64_t ASize = 0, bool AWriteByteCount = false);
    // The whole file; its size. Raises EIdFileNotFound for a missing file.
    virtual int64_t WriteFile(const String& AFile, bool AEnableTransferFile = false);

    // Creates (or clears) the write buffer; AThreshold > 0 flushes whenever
    // that many bytes are collected.
    virtual void WriteBufferOpen(int32_t AThreshold);
    void WriteBufferOpen() { WriteBufferOpen(-1); }
    // Sends up to AByteCount (-1: all) collected bytes.
    virtual void WriteBufferFlush(int32_t AByteCount);
    void WriteBufferFlush() { WriteBufferFlush(-1); }
    // Sends everything, then drops the write buffer (also when sending fails).
    virtual void WriteBufferClose();
    // Drops the collected bytes unsent.
    virtual void WriteBufferClear();
    // Drops the collected bytes and the write buffer.
    virtual void WriteBufferCancel();
    bool WriteBufferingActive() const {
        std::lock_guard<std::mutex> L(FWriteBufferLock);
        return static_cast<bool>(FWriteBuffer);
    }

    //--- Properties -----------------------------------------------------------

    virtual String Destination() const;
    virtual void SetDestination(const String& AValue);
    const String& Host() const { return FHost; }
    virtual void SetHost(const String& AValue) { FHost = AValue; }
    int32_t Port() const { return FPort; }
    virtual void SetPort(int32_t AValue) { FPort = AValue; }
    TIdConnectionIntercept* Intercept() const { return FIntercept; }
    virtual void SetIntercept(TIdConnectionIntercept* AValue);
    TIdBuffer* InputBuffer() const { return FInputBuffer.get(); }
    // The write buffer while write buffering is open, else nullptr.
    TIdBuffer* WriteBuffer() const { return FWriteBuffer.get(); }

    bool ClosedGracefully() const { return FClosedGracefully; }
    bool Opened() const { return FOpened; }
    int32_t ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int32_t AValue) { FConnectTimeout = AValue; }
    int32_t ReadTimeout() const { return FReadTimeout; }
    void SetReadTimeout(int32_t AValue) { FReadTimeout = AValue; }
    bool LargeStream() const { return FLargeStream; }
    void SetLargeStream(bool AValue) { FLargeStream = AValue; }
    int32_t MaxCapturedLines() const { return FMaxCapturedLines; }
    void SetMaxCapturedLines(int32_t AValue) { FMaxCapturedLines = AValue; }
    TIdMaxLineAction MaxLineAction() const { return FMaxLineAction; }
    void SetMaxLineAction(TIdMaxLineAction AValue) { FMaxLineAction = AValue; }
    int32_t MaxLineLength() const { return FMaxLineLength; }
    void SetMaxLineLength(int32_t AValue) { FMaxLineLength = AValue; }
    bool ReadLnSplit() const { return FReadLnSplit; }
    bool ReadLnTimedout() const { return FReadLnTimedout; }
    int32_t RecvBufferSize() const { return FRecvBufferSize; }
    void SetRecvBufferSize(int32_t AValue) { FRecvBufferSize = AValue; }
    int32_t SendBufferSize() const { return FSendBufferSize; }
    void SetSendBufferSize(int32_t AValue) { FSendBufferSize = AValue; }
    int32_t WriteBufferThreshold() const { return FWriteBufferThreshold; }
    const IIdTextEncodingPtr& DefStringEncoding() const { return FDefStringEncoding; }
    // nullptr stores the library's default encoding.
    void SetDefStringEncoding(const IIdTextEncodingPtr& AValue);

protected:
    // One raw read of up to VBuffer's length: the count, 0 for a closed
    // source, negative for an error.
    virtual int32_t ReadDataFromSource(TIdBytes& VBuffer) = 0;
    // One raw read that waits for data itself, at most ATimeout (not 0;
    // IdTimeoutInfinite: without limit), so that no wait for readiness goes
    // before it: the count, 0 for a closed source, negative for an error (a
    // time-out as Id_WSAETIMEDOUT), or IdReadNeedsWait when the transport
    // cannot, as here: then Readable waits and ReadDataFromSource reads.
    virtual int32_t ReadDataFromSourceWithin(TIdBytes& VBuffer, int32_t ATimeout);
    // One raw write of a slice: the count sent, negative for an error.
    virtual int32_t WriteDataToTarget(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) = 0;
    virtual bool SourceIsAvailable() = 0;
    // Raises for errors other than the connection-ending ones; returns the
    // error code.
    virtual int32_t CheckSocketResult(int32_t AResult) = 0;
    [[noreturn]] virtual void RaiseStackError(int32_t AError) = 0;
    virtual void CaptureLines(TObject* ADest, int32_t& VLineCount, const String& ADelim, bool AUsesDotTransparency,
                              const IIdTextEncodingPtr& AByteEncoding);
    void WaitForInputBytes(int32_t AByteCount);
    IIdTextEncodingPtr TextEncoding(const IIdTextEncodingPtr& AByteEncoding) const;
    void Notification(TComponent* AComponent, TOperation AOperation) override;

    // Another thread may close the handler to end a blocked read.
    std::atomic<bool> FClosedGracefully{false};
    std::atomic<bool> FOpened{false};
    TIdConnectionIntercept* FIntercept = nullptr;
    String FHost;
    int32_t FPort = 0;

private:
    void CacheTerminator(const String& ATerminator, const IIdTextEncodingPtr& AEncoding);
    int32_t LineLength(int32_t AFound) const;
    String WaitForLine(int32_t ATimeout, int32_t AMaxLineLength, const IIdTextEncoding& AEncoding);
    String TakeLine(int32_t ALength, int32_t AConsumed, const IIdTextEncoding& AEncoding);

    TOwned<TIdBuffer> FInputBuffer;
    TOwned<TIdBuffer> FWriteBuffer;
    // The write buffer itself: a close on another thread (the peer's end
    // seen by a reader, a server stopping) clears it while a writer fills
    // or flushes it. Sends happen outside.
    mutable std::mutex FWriteBufferLock;
    // While ReadStream runs: the stream a read may write to directly, and
    // how many bytes it still takes.
    TStream* FDirectTarget = nullptr;
    int64_t FDirectLeft = 0;
    const String FLineTerminatorLF{IdLF};
    String FLastTerminator;
    IIdTextEncodingPtr FLastTerminatorEncoding;
    TIdBytes FLastTerminatorBytes;
    bool FLastTerminatorIsLF = false;
    IIdTextEncodingPtr FDefStringEncoding;
    String FDestination;
    int32_t FConnectTimeout = 0;
    int32_t FMaxCapturedLines = -1;
    int32_t FMaxLineLength = IdMaxLineLengthDefault;
    int32_t FReadTimeout = IdTimeoutDefault;
    int32_t FRecvBufferSize = IdDefaultBufferSize;
    int32_t FSendBufferSize = IdDefaultBufferSize;
    int32_t FWriteBufferThreshold = 0;
    // The error code of the last read that failed other than by a time-out
    // (0: none since Open).
    int32_t FReadErrorCode = 0;
    TIdMaxLineAction FMaxLineAction = maException;
    bool FLargeStream = false;
    bool FReadLnSplit = false;
    bool FReadLnTimedout = false;
};

}  // namespace qzv
