/*
 * Moves bytes between a transport supplied by other methods and callers that want lines, numbers,
 * strings, lists or streams. Reads meet in ReadIntoInputBuffer, which fills FInputBuffer or,
 * during a ReadStream, writes straight to the target stream; the typed readers wait for enough
 * bytes there and then extract them. Writes go through Write into FWriteBuffer while buffering is
 * on, and otherwise to WriteDirect, which loops until the transport has taken them. An intercept,
 * when set, sees each block on both paths. Open has to come before reading, and FClosedGracefully
 * and FReadErrorCode remember how a connection ended until the next Open. A locked registry of
 * handler classes picks which handler to create.
 */
#include "foundation/io/qzvIdIOHandler.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "foundation/sockets/qzvIdStack.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"
#include "platform/win/Windows.h"

namespace qzv {

//--- Registry ---------------------------------------------------------------------

namespace {

// Lock guards both other fields. Classes keeps the order of registration, which TryMakeIOHandler
// depends on, and holds no class twice.
struct TIOHandlerRegistry {
    std::mutex Lock;
    std::vector<TIdIOHandlerClass> Classes;
    TIdIOHandlerClass Default;
};

// The static inside the function is built on first use, and C++ makes that thread-safe, so a class
// may register from another unit's static initialiser whatever the order of initialisation.
TIOHandlerRegistry& Registry() {
    static TIOHandlerRegistry LRegistry;
    return LRegistry;
}
}  // namespace

// Registering a class again leaves it at its old place, so it does not become the newest one for
// TryMakeIOHandler.
void TIdIOHandler::RegisterIOHandler(const TIdIOHandlerClass& AClass) {
    TIOHandlerRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    if (std::find(R.Classes.begin(), R.Classes.end(), AClass) == R.Classes.end()) R.Classes.push_back(AClass);
}

void TIdIOHandler::SetDefaultClass(const TIdIOHandlerClass& AClass) {
    {
        // The inner scope gives the lock back before RegisterIOHandler takes it. std::mutex is not
        // recursive, so calling it with the lock held would hang the thread.
        TIOHandlerRegistry& R = Registry();
        std::lock_guard<std::mutex> LGuard(R.Lock);
        R.Default = AClass;
    }
    RegisterIOHandler(AClass);
}

TIdIOHandlerClass TIdIOHandler::DefaultClass() {
    TIOHandlerRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    // The copy is made before the guard is released, so a SetDefaultClass on another thread cannot
    // change it half way.
    return R.Default;
}

TIdIOHandler* TIdIOHandler::MakeDefaultIOHandler(TComponent* AOwner) { return DefaultClass().Create(AOwner); }

TIdIOHandler* TIdIOHandler::TryMakeIOHandler(const TIdIOHandlerClass& ABaseType) {
    TIdIOHandlerClass LFound;
    {
        TIOHandlerRegistry& R = Registry();
        std::lock_guard<std::mutex> LGuard(R.Lock);
        // Walking backwards lets the latest registration win: if A and then B are registered and
        // both descend from ABaseType, B is created.
        for (auto It = R.Classes.rbegin(); It != R.Classes.rend(); ++It) {
            if (It->InheritsFrom(ABaseType)) {
                LFound = *It;
                break;
            }
        }
    }
    // Creation happens after the lock is released, so a constructor that uses the registry itself
    // does not hang. With no match LFound is still empty here, and MakeIOHandler takes a null
    // result as not installed.
    return LFound.Create(nullptr);
}

TIdIOHandler* TIdIOHandler::MakeIOHandler(const TIdIOHandlerClass& ABaseType) {
    TIdIOHandler* LResult = TryMakeIOHandler(ABaseType);
    if (!LResult) throw EIdException(Format(RSIOHandlerTypeNotInstalled, {ABaseType.ClassName()}));
    return LResult;
}

//--- Life cycle -------------------------------------------------------------------

TIdIOHandler::TIdIOHandler(TComponent* AOwner)
    : TIdComponent(AOwner), FDefStringEncoding(IdTextEncodingASCII()) {
    // Every removal from the input buffer is read work done.
    FInputBuffer.reset(new TIdBuffer([this](TObject*, int32_t ABytes) { DoWork(wmRead, ABytes); }));
}

TIdIOHandler::~TIdIOHandler() = default;

void TIdIOHandler::BeforeDestruction() {
    try {
        // A failure in Close is swallowed so that the inherited step below still runs.
        Close();
    } catch (...) {
        // A destructor step never raises.
    }
    TIdComponent::BeforeDestruction();
}

// Drops all state of the previous connection, including bytes received but never read. FOpened is
// set last, so a step that throws leaves the handler closed.
void TIdIOHandler::Open() {
    FOpened = false;
    FClosedGracefully = false;
    FReadErrorCode = 0;
    WriteBufferClear();
    FInputBuffer->Clear();
    FOpened = true;
}

void TIdIOHandler::Close() {
    // Runs even when the intercept's Disconnect throws. The input buffer is left alone on purpose:
    // what arrived before the close can still be taken out, and ReadIntoInputBuffer looks at it
    // after calling Close.
    TScopeExit LDone([this] {
        FOpened = false;
        WriteBufferClear();
    });
    if (FIntercept) FIntercept->Disconnect();
}

// A peer's close does not count while data wait: with FOpened still set, FClosedGracefully set and
// 10 bytes buffered the answer is true, and it turns false once they are read. After Close it is
// false whatever is buffered.
bool TIdIOHandler::Connected() {
    CheckForDisconnect(false, false);
    if (!FOpened) return false;
    return !((FClosedGracefully || !FInputBuffer) && InputBufferIsEmpty());
}

bool TIdIOHandler::InputBufferIsEmpty() const { return !FInputBuffer || FInputBuffer->Size() == 0; }

void TIdIOHandler::SignalGracefulClose() { throw EIdConnClosedGracefully(); }

bool TIdIOHandler::CheckForDataOnSource(int32_t ATimeout) {
    // The size is noted before Connected runs, so bytes that come in during that check count as
    // data and no second read is made.
    int32_t LPrevSize = FInputBuffer->Size();
    if (!Connected()) return false;
    if (FInputBuffer->Size() > LPrevSize) return true;
    return ReadIntoInputBuffer(false, ATimeout, false) > 0;
}

// With this answer ReadIntoInputBuffer leaves its loop and reports a time-out.
bool TIdIOHandler::Readable(int32_t) { return false; }

void TIdIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
    // The intercept can be destroyed before the handler. Forgetting it here keeps later reads,
    // writes and Close from calling through a dead pointer.
    if (AOperation == opRemove && AComponent == FIntercept) FIntercept = nullptr;
    TIdComponent::Notification(AComponent, AOperation);
}

//--- Properties ---------------------------------------------------------------------

String TIdIOHandler::Destination() const { return FDestination; }

void TIdIOHandler::SetDestination(const String& AValue) { FDestination = AValue; }

void TIdIOHandler::SetIntercept(TIdConnectionIntercept* AValue) {
    if (AValue == FIntercept) return;
    // The old intercept is released before the new one is watched, so Notification only has to
    // deal with the current one. Setting the same value returns early and keeps the existing
    // registration.
    if (FIntercept) RemoveFreeNotification(FIntercept);
    FIntercept = AValue;
    if (FIntercept) FreeNotification(FIntercept);
}

void TIdIOHandler::SetDefStringEncoding(const IIdTextEncodingPtr& AValue) {
    // A null value selects encDefault, which keeps the field usable without a test; ReadLn depends
    // on that.
    FDefStringEncoding = AValue ? AValue : IdTextEncodingOfType(encDefault);
}

IIdTextEncodingPtr TIdIOHandler::TextEncoding(const IIdTextEncodingPtr& AByteEncoding) const {
    return EncodingOrDefault(AByteEncoding, FDefStringEncoding, encASCII);
}

//--- Reading from the transport ---------------------------------------------------------

int32_t TIdIOHandler::ReadDataFromSourceWithin(TIdBytes&, int32_t) { return IdReadNeedsWait; }

namespace {

// The chunk a read receives into, lent by the thread for the read alone:
// an idle connection holds none, and an engine thread serving thousands of
// connections reuses one. A read nested in another (an event handler of
// the first reading elsewhere) finds the thread's chunk lent and takes a
// chunk of its own.
class TReadChunk {
public:
    // The swap leaves the thread's spare empty while the chunk is lent, which is how a nested read
    // comes to get an empty vector of its own.
    TReadChunk() { FBytes.swap(Spare()); }
    ~TReadChunk() {
        TIdBytes& LSpare = Spare();
        // The larger of the two allocations is kept. If a nested read gave back 64 KB and the
        // outer chunk holds 8 KB, the spare stays at 64 KB and the 8 KB are freed with this
        // object.
        if (LSpare.capacity() < FBytes.capacity()) LSpare.swap(FBytes);
    }
    TReadChunk(const TReadChunk&) = delete;
    TReadChunk& operator=(const TReadChunk&) = delete;
    TIdBytes& Bytes() { return FBytes; }

private:
    static TIdBytes& Spare() {
        thread_local TIdBytes LSpare;
        return LSpare;
    }
    TIdBytes FBytes;
};

}  // namespace

// Returns the number of bytes received, 0 when the connection is closed or the source is gone, and
// -1 on a time-out. The two flags turn the last two cases into exceptions. The count includes
// bytes that went straight to FDirectTarget, so a positive result does not mean that the input
// buffer grew.
int32_t TIdIOHandler::ReadIntoInputBuffer(bool ARaiseExceptionIfDisconnected, int32_t ATimeout,
                                          bool ARaiseExceptionOnTimeout) {
    // The default stands for FReadTimeout, and there an unset or zero value means waiting without
    // limit. A zero passed by the caller is not changed: it asks only for what is ready now.
    if (ATimeout == IdTimeoutDefault) {
        ATimeout = FReadTimeout;
        if (ATimeout == IdTimeoutDefault || ATimeout == 0) ATimeout = IdTimeoutInfinite;
    }
    CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
    if (!SourceIsAvailable()) {
        if (ARaiseExceptionIfDisconnected) throw EIdNotConnected();
        return 0;
    }
    // Read first: a transport that waits in its read takes data that is
    // there, or comes in time, in one call, with no wait for readiness
    // before it; the others (and a zero time-out) are asked first.
    bool LReadFirst = ATimeout != 0;
    TReadChunk LChunk;
    TIdBytes& LBytes = LChunk.Bytes();
    for (;;) {
        // The exchange clears the flag on the first pass, so at most one read is tried before a
        // wait. Later passes go through Readable first.
        const bool LFirst = std::exchange(LReadFirst, false) && FOpened && SourceIsAvailable();
        if (!LFirst && !Readable(ATimeout)) break;
        int32_t LCount = 0;
        bool LSourceClosed = false;
        if (!FOpened) {
            if (ARaiseExceptionIfDisconnected) throw EIdNotConnected();
        } else if (SourceIsAvailable()) {
            // A stream taking a known count straight from the transport
            // reads in larger pieces.
            int32_t LSize = std::max(FRecvBufferSize, 1);
            // Takes the remaining count, but not less than the receive size nor more than the
            // larger of that size and IdLargeReadSize. With a receive size of 8192 and 100 bytes
            // left it still reads up to 8192, and the surplus ends up in the input buffer. The
            // inner max keeps the upper bound of clamp from falling below the lower one.
            if (FDirectTarget && !FIntercept && FInputBuffer->Size() == 0)
                LSize = static_cast<int32_t>(std::clamp<int64_t>(FDirectLeft, LSize, std::max(LSize, IdLargeReadSize)));
            // The lent chunk still has the size its last read gave it, so it is set anew on each
            // pass.
            LBytes.resize(static_cast<size_t>(LSize));
            LCount = LFirst ? ReadDataFromSourceWithin(LBytes, ATimeout) : IdReadNeedsWait;
            // Reached by a transport that cannot wait inside its read, and by each pass that is
            // not the first. Those later passes have already waited at the top of the loop, so
            // only a first try waits here.
            if (LCount == IdReadNeedsWait) {
                // This transport is waited for first.
                if (LFirst && !Readable(ATimeout)) break;
                LCount = ReadDataFromSource(LBytes);
            }
            if (LCount > 0) {
                // The input buffer's spare room follows the reads that come:
                // after a full read there is room for another as large, and
                // the lines taken out of it never move its bytes (only the
                // last, partial line moves, when the next read is appended);
                // a peer that sends a little at a time keeps it small.
                FInputBuffer->SetGrowthFactor(std::max(LCount, TIdBuffer::DefaultGrowthFactor));
                if (FIntercept) {
                    // The intercept gets a copy cut to the bytes received, because it may change
                    // the length. LCount then follows its result: a block of 100 bytes that it
                    // expands to 120 returns 120.
                    TIdBytes LBlock(LBytes.begin(), LBytes.begin() + LCount);
                    FIntercept->Receive(LBlock);
                    LCount = static_cast<int32_t>(LBlock.size());
                    FInputBuffer->Write(LBlock);
                } else if (FDirectTarget && FInputBuffer->Size() == 0) {
                    // Nothing waits in the buffer: the bytes go straight to
                    // the stream being read, only what is past its end stays.
                    const int32_t LTake = static_cast<int32_t>(std::min<int64_t>(LCount, FDirectLeft));
                    FDirectTarget->WriteBuffer(LBytes.data(), LTake);
                    FDirectLeft -= LTake;
                    // Bytes that bypass the input buffer never trigger its removal callback, so
                    // their progress is reported here. Those left over below are reported when
                    // they are taken out of the buffer.
                    DoWork(wmRead, LTake);
                    // With 1000 bytes received and 600 wanted, the stream gets 600 and the 400
                    // from offset 600 on are kept for the next reader.
                    if (LTake < LCount) FInputBuffer->Write(LBytes, LCount - LTake, LTake);
                } else {
                    FInputBuffer->Write(LBytes, LCount, 0);
                }
            } else if (LCount == 0) {
                // Zero from the transport itself marks the end of data. It is noted apart from
                // LCount, which an intercept can also bring down to zero.
                LSourceClosed = true;
            }
        } else {
            if (ARaiseExceptionIfDisconnected) throw EIdClosedSocket();
        }
        // A time-out leaves the connection open, so the caller may try again. Any other error
        // closes the handler and is kept in FReadErrorCode.
        if (LCount < 0) {
            int32_t LError = CheckSocketResult(LCount);
            if (LError == Id_WSAETIMEDOUT) {
                if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
                return -1;
            }
            FClosedGracefully = true;
            FReadErrorCode = LError;
            Close();
            // The error is raised at once only if nothing is buffered. Otherwise the caller gets 0
            // and can still use what arrived, while CheckReadEndedByClose can report the stored
            // code later.
            if (ARaiseExceptionIfDisconnected && InputBufferIsEmpty()) RaiseStackError(LError);
            LCount = 0;
        }
        // Only the transport's own end of data means the peer closed; an
        // intercept that kept a whole block back leaves nothing to add yet.
        if (LSourceClosed) FClosedGracefully = true;
        CheckForDisconnect(ARaiseExceptionIfDisconnected, false);
        // The loop goes round again only when nothing was added and the connection is still up, as
        // when an intercept is holding back an unfinished block.
        if (LCount != 0 || !SourceIsAvailable() || FClosedGracefully) return LCount;
    }
    // Reached only through the breaks above, which all follow a Readable that returned false.
    if (ARaiseExceptionOnTimeout) throw EIdReadTimeout();
    return -1;
}

// A positive count waits until that many bytes are buffered, zero waits for nothing, and a
// negative count is content with whatever is there and reads once if the buffer is empty. The
// bytes stay in the buffer for the caller to extract.
void TIdIOHandler::WaitForInputBytes(int32_t AByteCount) {
    if (AByteCount > 0) {
        while (FInputBuffer->Size() < AByteCount) {
            int32_t LRead = ReadIntoInputBuffer(false, IdTimeoutDefault, true);
            // Time-outs have already left as exceptions, so a short buffer here means a partial
            // arrival or an ended connection. This check is what stops the loop in the second
            // case, since reads on a dead source return 0 without waiting.
            if (LRead <= 0 || FInputBuffer->Size() < AByteCount) CheckForDisconnect(true, true);
        }
    } else if (AByteCount < 0) {
        if (InputBufferIsEmpty()) {
            ReadIntoInputBuffer(false, FReadTimeout, false);
            CheckForDisconnect(true, true);
        }
    }
}

// Called by the readers that take everything up to the close, where a broken connection would
// otherwise look the same as a normal end.
void TIdIOHandler::CheckReadEndedByClose() {
    // Kept until the next Open: whatever is still buffered never reads as
    // complete data.
    if (FReadErrorCode != 0) RaiseStackError(FReadErrorCode);
}

//--- Reading lines -------------------------------------------------------------------------

String TIdIOHandler::ReadLn(const String& ATerminator, int32_t ATimeout, int32_t AMaxLineLength,
                            const IIdTextEncodingPtr& AByteEncoding) {
    // DefStringEncoding is never nil.
    const IIdTextEncodingPtr& LEncoding = AByteEncoding ? AByteEncoding : FDefStringEncoding;
    // A negative limit selects FMaxLineLength. After that, zero or less means that lines may have
    // any length.
    if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
    // Lines come one after the other with the same terminator: its bytes
    // are kept from the last call (a one-character terminator is compared
    // in place, without a library call per line).
    const String& LTerminator = ATerminator.empty() ? FLineTerminatorLF : ATerminator;
    const bool LSameTerminator = LTerminator.size() == 1 && FLastTerminator.size() == 1
                                     ? LTerminator[0] == FLastTerminator[0]
                                     : LTerminator == FLastTerminator;
    // The encoding is part of the test because the same terminator text can have different bytes
    // in another encoding.
    if (!LSameTerminator || LEncoding != FLastTerminatorEncoding) CacheTerminator(LTerminator, LEncoding);
    // The handler's own reference keeps the encoding alive for the call: a
    // line takes no count on it.
    const IIdTextEncoding& LDecoder = *FLastTerminatorEncoding;
    // Both flags describe the latest call only. Callers have to look at FReadLnTimedout before
    // they trust an empty line, because a time-out also returns one.
    FReadLnSplit = false;
    FReadLnTimedout = false;
    // Most lines are buffered whole already: one search, and no clock.
    if (FLastTerminatorBytes.size() == 1) {
        // This shortcut takes only lines within the limit. One that is too long falls through to
        // WaitForLine, which finds it again and applies FMaxLineAction.
        int32_t LFound = FInputBuffer->IndexOf(FLastTerminatorBytes[0], 0);
        if (LFound >= 0) {
            const int32_t LLineLength = LineLength(LFound);
            if (AMaxLineLength <= 0 || LLineLength <= AMaxLineLength)
                return TakeLine(LLineLength, LFound + 1, LDecoder);
        }
    }
    return WaitForLine(ATimeout, AMaxLineLength, LDecoder);
}

void TIdIOHandler::CacheTerminator(const String& ATerminator, const IIdTextEncodingPtr& AEncoding) {
    // The conversion comes first, so if it throws the three cached values still belong together.
    FLastTerminatorBytes = AEncoding->GetBytes(ATerminator);
    FLastTerminator = ATerminator;
    FLastTerminatorEncoding = AEncoding;
    FLastTerminatorIsLF = FLastTerminatorBytes.size() == 1 && FLastTerminatorBytes[0] == 10;
}

// The length a line found at AFound gives back: with the LF terminator a CR
// before it is cut too, and does not count, so a CR LF line of exactly the
// limit passes.
int32_t TIdIOHandler::LineLength(int32_t AFound) const {
    // For the bytes of "abc" CR LF the LF is found at 4 and the byte at 3 is a CR, so the length
    // is 3. The test for AFound above 0 keeps an LF at the very start from reading before the
    // buffer.
    return FLastTerminatorIsLF && AFound > 0 && FInputBuffer->Data()[AFound - 1] == 13 ? AFound - 1 : AFound;
}

// Searches what is buffered, then each read's new bytes (and the
// terminator's length less one before them), until the terminator comes,
// the line is too long, or the time is up.
String TIdIOHandler::WaitForLine(int32_t ATimeout, int32_t AMaxLineLength, const IIdTextEncoding& AEncoding) {
    const TIdBytes& LTermBytes = FLastTerminatorBytes;
    const int32_t LTermLength = static_cast<int32_t>(LTermBytes.size());
    // The clock is started only for a time limit of zero or more. A negative one sets no limit for
    // the whole line, only what ReadIntoInputBuffer makes of it for each read.
    const uint64_t LStartTime = ATimeout >= 0 ? Ticks64() : 0;
    int32_t LFound = -1;
    int32_t LSearchStart = 0;
    for (;;) {
        const int32_t LSize = FInputBuffer->Size();
        if (LSize > 0) {
            // Nothing new to search, so the result of the last search must not be taken over.
            if (LSearchStart >= LSize) {
                LFound = -1;
            } else if (LTermLength == 1) {
                LFound = FInputBuffer->IndexOf(LTermBytes[0], LSearchStart);
            } else {
                LFound = FInputBuffer->IndexOf(LTermBytes, LSearchStart);
            }
            // Keeps back the bytes that could be the start of a terminator cut in two. With a
            // two-byte terminator and 10 bytes searched, the next search starts at 9, so a first
            // half at 9 and a second half at 10 are still matched.
            LSearchStart = std::max(LSize - LTermLength + 1, 0);
        }
        const int32_t LLineLength = LFound >= 0 ? LineLength(LFound) : -1;
        if (AMaxLineLength > 0 &&
            (LLineLength > AMaxLineLength || (LFound < 0 && LSearchStart > AMaxLineLength))) {
            if (FMaxLineAction == maException) throw EIdReadLnMaxLineLengthExceeded();
            // Only the first AMaxLineLength bytes are taken, and the rest waits for the next call.
            // With a limit of 10, a buffered line of 25 bytes comes back as 10, 10 and 5, and
            // FReadLnSplit is true for the first two.
            FReadLnSplit = true;
            return TakeLine(AMaxLineLength, AMaxLineLength, AEncoding);
        }
        // The bytes consumed are counted from LFound and not from the line length, so a CR that
        // was cut off is removed as well.
        if (LFound >= 0) return TakeLine(LLineLength, LFound + LTermLength, AEncoding);
        CheckForDisconnect(true, true);
        int32_t LRead = ReadIntoInputBuffer(true, ATimeout, false);
        FReadLnTimedout = LRead == -1;
        // Each read gets the full ATimeout again, so a peer that sends single bytes could stretch
        // the wait for ever. The time since the start is therefore checked after each read too.
        if (!FReadLnTimedout && ATimeout >= 0 && GetElapsedTicks(LStartTime) >= uint64_t(ATimeout))
            FReadLnTimedout = true;
        // What has arrived stays in the input buffer, so a later call can still complete the line.
        if (FReadLnTimedout) return String();
    }
}

// Decodes the first ALength bytes in place, then removes AConsumed bytes
// (the line and its terminator) in one step.
String TIdIOHandler::TakeLine(int32_t ALength, int32_t AConsumed, const IIdTextEncoding& AEncoding) {
    // Data points into the buffer, so the text has to be decoded before Remove changes it.
    String LResult = AEncoding.GetString(FInputBuffer->Data(), ALength);
    FInputBuffer->Remove(AConsumed);
    return LResult;
}

String TIdIOHandler::ReadLnSplit(bool& AWasSplit, const String& ATerminator, int32_t ATimeout,
                                 int32_t AMaxLineLength, const IIdTextEncodingPtr& AByteEncoding) {
    TIdMaxLineAction LOldAction = FMaxLineAction;
    FMaxLineAction = maSplit;
    // Puts the old action back even when ReadLn throws; otherwise later plain ReadLn calls would
    // split lines instead of raising.
    TScopeExit LRestore([&] { FMaxLineAction = LOldAction; });
    String LResult = ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding);
    AWasSplit = FReadLnSplit;
    return LResult;
}

String TIdIOHandler::ReadLnRFC(bool& VMsgEnd, const String& ALineTerminator, const String& ADelim,
                               const IIdTextEncodingPtr& AByteEncoding) {
    String LLine = ReadLn(ALineTerminator, AByteEncoding);
    // The delimiter is compared before the doubled dot is undone. With "." as the delimiter, a
    // sent ".." is a data line holding one dot, and undoing it first would end the message there.
    if (LLine == ADelim) {
        VMsgEnd = true;
        return LLine;
    }
    VMsgEnd = false;
    // Drops one dot, so "..a" becomes ".a". On a shorter line compare uses just the characters
    // there are, so an empty line is fine.
    if (LLine.compare(0, 2, "..") == 0) LLine.erase(0, 1);
    return LLine;
}

String TIdIOHandler::ReadLnWait(int32_t AFailCount, const IIdTextEncodingPtr& AByteEncoding) {
    // Each blank line uses up one attempt, and a line of spaces counts as blank because of the
    // Trim. With an AFailCount of zero nothing is read and the exception below is raised directly.
    for (int32_t LAttempt = 0; LAttempt < AFailCount; ++LAttempt) {
        String LLine = Trim(ReadLn(AByteEncoding));
        if (!LLine.empty()) return LLine;
        if (FReadLnTimedout) throw EIdReadTimeout();
    }
    throw EIdReadLnWaitMaxAttemptsExceeded();
}

void TIdIOHandler::ReadStrings(TStrings* ADest, int32_t AReadLinesCount, const IIdTextEncodingPtr& AByteEncoding) {
    // A negative count means that the peer sends it first as a 32-bit number, as Write for a list
    // does with AWriteLinesCount. It is consumed even when there is no list to fill.
    if (AReadLinesCount < 0) AReadLinesCount = ReadInt32(true);
    if (!ADest) return;
    TUpdateScope<TStrings> LUpdate(*ADest);
    for (int32_t I = 0; I < AReadLinesCount; ++I) {
        String LLine = ReadLn(AByteEncoding);
        // A line cut off by the time-out is not a line of the list.
        if (FReadLnTimedout) throw EIdReadTimeout();
        ADest->Add(LLine);
    }
}

//--- Reading counted data ----------------------------------------------------------------------

void TIdIOHandler::ReadBytes(TIdBytes& VBuffer, int32_t AByteCount, bool AAppend) {
    WaitForInputBytes(AByteCount);
    FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend, -1);
}

String TIdIOHandler::ReadString(int32_t ABytes, const IIdTextEncodingPtr& AByteEncoding) {
    // Stops negative counts here, so WaitForInputBytes never runs in its take-what-is-there mode
    // for a string.
    if (ABytes < 1) return String();
    WaitForInputBytes(ABytes);
    return FInputBuffer->ExtractToString(ABytes, TextEncoding(AByteEncoding));
}

char16_t TIdIOHandler::ReadChar(const IIdTextEncodingPtr& AByteEncoding) {
    IIdTextEncodingPtr LEncoding = TextEncoding(AByteEncoding);
    // Two UTF-16 units are the most one character can need, so their largest byte count limits how
    // many bytes are tried.
    const int32_t LMaxBytes = std::max(LEncoding->GetMaxByteCount(2), 1);
    TIdBytes LBytes;
    TIdWideChars LChars;
    for (int32_t I = 0; I < LMaxBytes; ++I) {
        // One more byte is added and the whole sequence decoded again until no replacement
        // character is left. In UTF-8 the bytes C3 A9 are incomplete after the first and give one
        // unit after the second.
        ReadBytes(LBytes, 1, true);
        LChars = LEncoding->GetChars(LBytes);
        if (!LChars.empty() && std::find(LChars.begin(), LChars.end(), u'\xFFFD') == LChars.end()) break;
    }
    // A character outside the basic plane decodes to two units and cannot be returned as one
    // char16_t. Its bytes have already left the buffer when this is raised.
    if (LChars.size() != 1) throw EIdException(RSIOHandlerReadCharNotOneUnit);
    return LChars[0];
}

uint8_t TIdIOHandler::ReadByte() {
    WaitForInputBytes(1);
    return FInputBuffer->ExtractToUInt8(-1);
}

// The signed readers take the unsigned value and keep its bits, so FFFF comes back as -1.
int16_t TIdIOHandler::ReadInt16(bool AConvert) { return static_cast<int16_t>(ReadUInt16(AConvert)); }

uint16_t TIdIOHandler::ReadUInt16(bool AConvert) {
    WaitForInputBytes(2);
    return FInputBuffer->ExtractToUInt16(-1, AConvert);
}

int32_t TIdIOHandler::ReadInt32(bool AConvert) { return static_cast<int32_t>(ReadUInt32(AConvert)); }

uint32_t TIdIOHandler::ReadUInt32(bool AConvert) {
    WaitForInputBytes(4);
    return FInputBuffer->ExtractToUInt32(-1, AConvert);
}

int64_t TIdIOHandler::ReadInt64(bool AConvert) { return static_cast<int64_t>(ReadUInt64(AConvert)); }

uint64_t TIdIOHandler::ReadUInt64(bool AConvert) {
    WaitForInputBytes(8);
    return FInputBuffer->ExtractToUInt64(-1, AConvert);
}

void TIdIOHandler::ReadStream(TStream* AStream, int64_t AByteCount, bool AReadUntilDisconnect) {
    int64_t LByteCount = AByteCount;
    if (AByteCount == -1 && !AReadUntilDisconnect) {
        // With -1 and no reading until disconnect, the count is sent ahead of the data in 8 bytes
        // if FLargeStream is set and in 4 otherwise. Both ends must agree on that, or the first
        // data bytes are taken for part of the count.
        LByteCount = FLargeStream ? ReadInt64(true) : int64_t(ReadInt32(true));
    }
    // The sum of position and count could overflow, so the count is subtracted from the maximum
    // instead.
    if (AStream && LByteCount >= 0 &&
        AStream->Position() > std::numeric_limits<int64_t>::max() - LByteCount) {
        throw EIdIOHandlerStreamDataTooLarge();
    }
    // The stream is not sized in advance: the count may come from the peer,
    // so it grows only as the data arrive.
    const bool LUntilClosed = LByteCount < 0;
    int64_t LRemaining = LUntilClosed ? 0 : LByteCount;
    BeginWork(wmRead, LUntilClosed ? 0 : LByteCount);
    TScopeExit LDone([&] {
        EndWork(wmRead);
        // Cuts off what an already longer stream holds past the last byte written. It runs on
        // failure as well, so the stream then ends with the data that did arrive.
        if (AStream && AStream->Size() > AStream->Position()) AStream->SetSize(AStream->Position());
    });
    // Moves what is buffered into the stream, or drops it if there is none, but never more than
    // LRemaining. Bytes past the count belong to the next reader and stay where they are.
    auto LDrain = [&] {
        int64_t LTake = FInputBuffer->Size();
        if (!LUntilClosed) LTake = std::min(LTake, LRemaining);
        if (LTake <= 0) return;
        if (AStream) {
            FInputBuffer->ExtractToStream(AStream, static_cast<int32_t>(LTake));
        } else {
            FInputBuffer->Remove(static_cast<int32_t>(LTake));
        }
        if (!LUntilClosed) LRemaining -= LTake;
    };
    // Earlier reads may have brought in part or all of the data. Emptying the buffer first keeps
    // the order right and allows the reads below to go straight to the stream.
    LDrain();
    // Into a stream, reads skip the input buffer while it is empty.
    for (;;) {
        if (!LUntilClosed && LRemaining == 0) break;
        int32_t LRead = 0;
        // FDirectLeft starts at this value and sinks with each byte written directly, so the
        // difference afterwards is what bypassed the buffer. If 1000 were offered and 400 are
        // left, 600 are already in the stream.
        const int64_t LOffered = LUntilClosed ? std::numeric_limits<int64_t>::max() : LRemaining;
        FDirectTarget = AStream;
        FDirectLeft = LOffered;
        try {
            // With a known count an early disconnect is an error and raises. When reading until
            // the close it is the expected end and returns 0.
            LRead = ReadIntoInputBuffer(!LUntilClosed, IdTimeoutDefault, true);
        } catch (...) {
            FDirectTarget = nullptr;
            // The bytes written directly have to be subtracted before LDrain, or it would take too
            // many from the buffer. What was received is thus delivered before the exception goes
            // on.
            if (!LUntilClosed) LRemaining -= LOffered - FDirectLeft;
            LDrain();
            throw;
        }
        // Must be cleared as soon as the read is over, or the next read on this handler would
        // still write into this stream.
        FDirectTarget = nullptr;
        if (!LUntilClosed) LRemaining -= LOffered - FDirectLeft;
        LDrain();
        if (LRead < 1) {
            CheckForDisconnect(false, false);
            break;
        }
        TIdAntiFreezeBase::DoProcess();
    }
    if (LUntilClosed) CheckReadEndedByClose();
}

//--- Captures and console lines -------------------------------------------------------------

void TIdIOHandler::Capture(TStream* ADest, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
    int32_t LLineCount = 0;
    CaptureLines(ADest, LLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::Capture(TStream* ADest, int32_t& VLineCount, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
    CaptureLines(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
    int32_t LLineCount = 0;
    CaptureLines(ADest, LLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::Capture(TStrings* ADest, int32_t& VLineCount, const String& ADelim, bool AUsesDotTransparency,
                           const IIdTextEncodingPtr& AByteEncoding) {
    CaptureLines(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TIdIOHandler::CaptureLines(TObject* ADest, int32_t& VLineCount, const String& ADelim,
                                bool AUsesDotTransparency, const IIdTextEncodingPtr& AByteEncoding) {
    // The caller's count starts from zero even if an exception follows, and it then holds the
    // number of lines stored so far.
    VLineCount = 0;
    TStrings* LStrings = dynamic_cast<TStrings*>(ADest);
    TStream* LStream = dynamic_cast<TStream*>(ADest);
    // A null destination ends up here too, since dynamic_cast turns null into null.
    if (!LStrings && !LStream) throw EIdObjectTypeNotSupported();
    IIdTextEncodingPtr LEncoding = TextEncoding(AByteEncoding);
    BeginWork(wmRead);
    TScopeExit LDone([this] { EndWork(wmRead); });
    if (LStrings) LStrings->BeginUpdate();
    // Scope exits run in reverse order, so the list ends its update before the work is reported as
    // done, also when a read throws.
    TScopeExit LUpdated([LStrings] {
        if (LStrings) LStrings->EndUpdate();
    });
    for (;;) {
        String LLine = ReadLn(LEncoding);
        // A capture never takes a timed-out read for a line: with a read
        // time-out it would add empty lines for as long as the peer stalls.
        if (FReadLnTimedout) throw EIdReadTimeout();
        // Compared before the leading dot is dropped, for the same reason as in ReadLnRFC.
        if (LLine == ADelim) break;
        if (FMaxCapturedLines > 0 && VLineCount > FMaxCapturedLines) throw EIdMaxCaptureLineExceeded();
        if (AUsesDotTransparency && LLine.compare(0, 2, "..") == 0) LLine.erase(0, 1);
        ++VLineCount;
        if (LStrings) {
            LStrings->Add(LLine);
        } else {
            // Lines are stored with CR LF whatever ending the peer used, because ReadLn has
            // already removed it.
            WriteTextToStream(LStream, LLine + IdCRLF, LEncoding);
        }
    }
}

String TIdIOHandler::InputLn(const String& AMask, bool AEcho, int32_t ATabWidth, int32_t AMaxLineLength,
                             const IIdTextEncodingPtr& AByteEncoding) {
    IIdTextEncodingPtr LEncoding = TextEncoding(AByteEncoding);
    if (AMaxLineLength < 0) AMaxLineLength = FMaxLineLength;
    UTF16String LText;
    auto LEcho = [&](const UTF16String& AOut) {
        if (AEcho) Write(Utf16ToUtf8(AOut), LEncoding);
    };
    for (;;) {
        char16_t LChar = ReadChar(LEncoding);
        if (LChar == 10) break;
        if (static_cast<int32_t>(LText.size()) > AMaxLineLength) continue;
        switch (LChar) {
            case 8:
                // The echo steps back, blanks the character and steps back again. With no text
                // nothing is sent, so the user cannot erase a prompt in front of the input.
                if (!LText.empty()) {
                    LText.pop_back();
                    LEcho(u"\b \b");
                }
                break;
            case 9:
                if (ATabWidth <= 0) {
                    LText += LChar;
                    LEcho(UTF16String(1, LChar));
                } else {
                    // Fills up to the next tab stop: with a width of 8 and 3 characters typed, 8
                    // minus 3 gives 5 blanks, and with 8 typed it gives another 8.
                    UTF16String LBlanks(size_t(ATabWidth - int32_t(LText.size() % size_t(ATabWidth))), u' ');
                    LText += LBlanks;
                    LEcho(LBlanks);
                }
                break;
            case 13:
            case 27:
                // CR and escape are ignored, so a CR LF ending finishes the line at its LF.
                break;
            default:
                LText += LChar;
                if (AEcho) {
                    if (!AMask.empty()) {
                        Write(AMask, LEncoding);
                    } else {
                        LEcho(UTF16String(1, LChar));
                    }
                }
        }
    }
    while (!LText.empty() && (LText.back() == 13 || LText.back() == 10)) LText.pop_back();
    // The LF that ended the input was not echoed, so the line end is sent here.
    if (AEcho) WriteLn(LEncoding);
    return Utf16ToUtf8(LText);
}

String TIdIOHandler::WaitFor(const String& AString, bool ARemoveFromBuffer, bool AInclusive,
                             const IIdTextEncodingPtr& AByteEncoding, int32_t ATimeout) {
    IIdTextEncodingPtr LEncoding = TextEncoding(AByteEncoding);
    const TIdBytes LMarker = LEncoding->GetBytes(AString);
    const int32_t LLength = static_cast<int32_t>(LMarker.size());
    int32_t LSearchStart = 0;
    for (;;) {
        int32_t LFound = LSearchStart < FInputBuffer->Size() ? FInputBuffer->IndexOf(LMarker, LSearchStart) : -1;
        if (LFound >= 0) {
            if (AInclusive && ARemoveFromBuffer) return FInputBuffer->ExtractToString(LFound + LLength, LEncoding);
            // The text before the marker leaves the buffer in all cases. ARemoveFromBuffer decides
            // only about the marker itself.
            String LResult = FInputBuffer->ExtractToString(LFound, LEncoding);
            if (ARemoveFromBuffer) FInputBuffer->Remove(LLength);
            // Here the marker text comes from AString, because its bytes were either not asked to
            // be removed or are still waiting for the next reader.
            if (AInclusive) LResult += AString;
            return LResult;
        }
        // Goes back by the marker's length less one, so a marker split over two reads is found:
        // with 4 bytes of marker and 10 buffered the next search starts at 7.
        LSearchStart = std::max(FInputBuffer->Size() - LLength + 1, 0);
        // A time-out leaves as an exception, and what was read so far remains in the buffer.
        ReadIntoInputBuffer(true, ATimeout, true);
    }
}

//--- Reading until the peer closes ---------------------------------------------------------------

String TIdIOHandler::AllData(const IIdTextEncodingPtr& AByteEncoding) {
    String LResult;
    BeginWork(wmRead);
    TScopeExit LDone([this] { EndWork(wmRead); });
    try {
        if (Connected()) {
            // Each wait lasts at most 250 milliseconds, but a time-out returns -1 and the loop
            // goes on. Only a result of 0, the end of the connection, stops it.
            while (ReadIntoInputBuffer(false, 250, false) != 0) {
            }
        }
    } catch (const EIdConnClosedGracefully&) {
        // The peer's orderly close is the normal end.
    }
    // Comes before the data are handed over, so a connection that broke raises instead of
    // returning a shortened text as if it were whole.
    CheckReadEndedByClose();
    if (!InputBufferIsEmpty()) LResult = InputBufferAsString(AByteEncoding);
    return LResult;
}

void TIdIOHandler::Discard(int64_t AByteCount) {
    QZV_ASSERT(AByteCount >= 0);
    if (AByteCount == 0) return;
    BeginWork(wmRead, AByteCount);
    TScopeExit LDone([this] { EndWork(wmRead); });
    for (;;) {
        // Takes no more than is still to be dropped. With 100 bytes buffered and 150 asked for,
        // 100 go first and 50 after the next read, and anything beyond stays for the next reader.
        int64_t LTake = std::min<int64_t>({int64_t(FInputBuffer->Size()), AByteCount,
                                           int64_t(std::numeric_limits<int32_t>::max())});
        if (LTake > 0) FInputBuffer->Remove(static_cast<int32_t>(LTake));
        AByteCount -= LTake;
        if (AByteCount == 0) break;
        if (ReadIntoInputBuffer(false, IdTimeoutDefault, true) <= 0) CheckForDisconnect(true, true);
    }
}

void TIdIOHandler::DiscardAll() {
    BeginWork(wmRead);
    TScopeExit LDone([this] { EndWork(wmRead); });
    FInputBuffer->Clear();
    try {
        for (;;) {
            // The loop has no exit of its own and ends by exception. An orderly close is the
            // normal one and is swallowed below, while a time-out or an error goes on to the
            // caller.
            if (ReadIntoInputBuffer(false, IdTimeoutDefault, true) > 0) {
                // Emptied after each read, so memory does not grow with the amount discarded.
                FInputBuffer->Clear();
            } else {
                CheckForDisconnect(true, true);
            }
            TIdAntiFreezeBase::DoProcess();
        }
    } catch (const EIdConnClosedGracefully&) {
        FInputBuffer->Clear();
    } catch (...) {
        FInputBuffer->Clear();
        throw;
    }
}

String TIdIOHandler::InputBufferAsString(const IIdTextEncodingPtr& AByteEncoding) {
    return FInputBuffer->ExtractToString(FInputBuffer->Size(), TextEncoding(AByteEncoding));
}

void TIdIOHandler::InputBufferToStream(TStream* AStream, int32_t AByteCount) {
    FInputBuffer->ExtractToStream(AStream, AByteCount);
}

//--- Writing -----------------------------------------------------------------------------------

void TIdIOHandler::WriteDirect(const TIdBytes& ABuffer, int32_t ALength, int32_t AOffset) {
    CheckForDisconnect(true, true);
    int32_t LOffset = AOffset;
    int32_t LLeft = BytesRangeLength(ABuffer, ALength, AOffset);
    const TIdBytes* LData = &ABuffer;
    TIdBytes LCopy;
    if (FIntercept) {
        // The caller's buffer is const and the intercept may change the length, so it works on a
        // copy of just the requested range. Offset and length are then taken from that copy.
        LCopy.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + LLeft);
        FIntercept->Send(LCopy);
        LData = &LCopy;
        LOffset = 0;
        LLeft = static_cast<int32_t>(LCopy.size());
    }
    while (LLeft > 0) {
        // The transport may take less than offered: of 1000 bytes it may accept 600, and the next
        // pass then sends 400 from 600 bytes further on.
        int32_t LSent = WriteDataToTarget(*LData, LOffset, LLeft);
        if (LSent < 0) {
            int32_t LError = CheckSocketResult(LSent);
            // After a time-out the connection stays open, though part of the data may already have
            // gone out. Any other error closes the handler before it is raised.
            if (LError != Id_WSAETIMEDOUT) {
                FClosedGracefully = true;
                Close();
            }
            RaiseStackError(LError);
        }
        TIdAntiFreezeBase::DoProcess(false);
        // Set before the check below, so that the check already sees the connection as closed.
        if (LSent == 0) FClosedGracefully = true;
        CheckForDisconnect(true, false);
        if (LSent == 0) SignalGracefulClose();  // nothing went out: never spin on a dead target
        DoWork(wmWrite, LSent);
        LOffset += LSent;
        LLeft -= LSent;
    }
}

void TIdIOHandler::Write(const TIdBytes& ABuffer, int32_t ALength, int32_t AOffset) {
    int32_t LLength = BytesRangeLength(ABuffer, ALength, AOffset);
    if (LLength <= 0) return;
    {
        std::unique_lock<std::mutex> L(FWriteBufferLock);
        if (!FWriteBuffer) {
            // The lock must be released before sending. A failed send calls Close, which takes the
            // same lock in WriteBufferClear and would hang, and other threads should not wait for
            // a slow peer.
            L.unlock();
            WriteDirect(ABuffer, LLength, AOffset);
            return;
        }
        FWriteBuffer->Write(ABuffer, LLength, AOffset);
        // Without a threshold the buffer grows until somebody flushes or closes it.
        if (FWriteBufferThreshold <= 0) return;
    }
    // The lock is taken afresh for each look, and between two looks another thread may have closed
    // the buffer, hence the test for null. With a threshold of 1000 and 2500 bytes buffered, two
    // pieces of 1000 are sent and 500 stay.
    auto LFull = [this] {
        std::lock_guard<std::mutex> L(FWriteBufferLock);
        return FWriteBuffer && FWriteBuffer->Size() >= FWriteBufferThreshold;
    };
    while (LFull()) WriteBufferFlush(FWriteBufferThreshold);
}

void TIdIOHandler::Write(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
    if (AOut.empty()) return;
    Write(TextEncoding(AByteEncoding)->GetBytes(AOut));
}

void TIdIOHandler::WriteLn(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
    Write(AOut + IdCRLF, AByteEncoding);
}

void TIdIOHandler::WriteLnRFC(const String& AOut, const IIdTextEncodingPtr& AByteEncoding) {
    // Doubles a leading dot, so ".a" goes out as "..a" and ReadLnRFC turns it back. Without this a
    // data line of one dot would look like the end of the message.
    if (!AOut.empty() && AOut[0] == '.') {
        WriteLn("." + AOut, AByteEncoding);
    } else {
        WriteLn(AOut, AByteEncoding);
    }
}

void TIdIOHandler::WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator,
                                   const IIdTextEncodingPtr& AByteEncoding) {
    if (AStrings) {
        for (int32_t I = 0; I < AStrings->Count(); ++I) WriteLnRFC(AStrings->Strings(I), AByteEncoding);
    }
    // Sent with WriteLn and not WriteLnRFC, which would double the dot and leave the message
    // without an end.
    if (AWriteTerminator) WriteLn(".", AByteEncoding);
}

void TIdIOHandler::Write(uint8_t AValue) { Write(TIdBytes{AValue}); }

void TIdIOHandler::Write(char AValue, const IIdTextEncodingPtr& AByteEncoding) {
    Write(String(1, AValue), AByteEncoding);
}

void TIdIOHandler::Write(char16_t AValue, const IIdTextEncodingPtr& AByteEncoding) {
    Write(TextEncoding(AByteEncoding)->GetBytes(&AValue, 1));
}

void TIdIOHandler::Write(int16_t AValue, bool AConvert) { Write(static_cast<uint16_t>(AValue), AConvert); }

void TIdIOHandler::Write(uint16_t AValue, bool AConvert) {
    // AConvert puts the value in network byte order; the reader has to pass the same choice.
    if (AConvert) AValue = GStack()->HostToNetwork(AValue);
    Write(WordToIdBytes(AValue));
}

void TIdIOHandler::Write(int32_t AValue, bool AConvert) { Write(static_cast<uint32_t>(AValue), AConvert); }

void TIdIOHandler::Write(uint32_t AValue, bool AConvert) {
    if (AConvert) AValue = GStack()->HostToNetwork(AValue);
    Write(CardinalToIdBytes(AValue));
}

void TIdIOHandler::Write(int64_t AValue, bool AConvert) { Write(static_cast<uint64_t>(AValue), AConvert); }

void TIdIOHandler::Write(uint64_t AValue, bool AConvert) {
    if (AConvert) AValue = GStack()->HostToNetwork(AValue);
    Write(Int64ToIdBytes(AValue));
}

void TIdIOHandler::Write(TStrings* AValue, bool AWriteLinesCount, const IIdTextEncodingPtr& AByteEncoding) {
    // Buffering is opened only if the caller has none. Opening it again would throw away the
    // caller's pending bytes, and closing it would end the caller's buffering too early.
    const bool LBufferedHere = !WriteBufferingActive();
    if (LBufferedHere) WriteBufferOpen();
    try {
        // A missing list counts as empty, so a reader that expects a count still gets a zero.
        int32_t LCount = AValue ? AValue->Count() : 0;
        if (AWriteLinesCount) Write(LCount, true);
        for (int32_t I = 0; I < LCount; ++I) WriteLn(AValue->Strings(I), AByteEncoding);
    } catch (...) {
        // Drops what is still buffered, so the rest of a half-written list is not sent.
        if (LBufferedHere) WriteBufferCancel();
        throw;
    }
    if (LBufferedHere) WriteBufferClose();
}

void TIdIOHandler::Write(TStream* AStream, int64_t ASize, bool AWriteByteCount) {
    if (!AStream) return;
    // A negative size means from the current position to the end, zero means the whole stream from
    // its start, and a positive size means that many bytes from the current position.
    if (ASize < 0) {
        ASize = StreamBytesLeft(AStream);
    } else if (ASize == 0) {
        AStream->SetPosition(0);
        ASize = AStream->Size();
    }
    if (AWriteByteCount) {
        if (FLargeStream) {
            Write(ASize, true);
        } else {
            // Checked before the count is written, so a stream too long for 32 bits fails before
            // the peer has received anything of it.
            if (ASize > std::numeric_limits<int32_t>::max()) throw EIdIOHandlerRequiresLargeStream();
            Write(static_cast<int32_t>(ASize), true);
        }
    }
    BeginWork(wmWrite, ASize);
    TScopeExit LDone([this] { EndWork(wmWrite); });
    // The chunk is no larger than the data: with a send buffer of 32768 and 500 bytes to send it
    // is 500. The inner max keeps a negative size from becoming a huge allocation.
    TIdBytes LChunk(static_cast<size_t>(std::min<int64_t>(std::max(FSendBufferSize, 1), std::max<int64_t>(ASize, 0))));
    while (ASize > 0) {
        int64_t LWant = std::min<int64_t>(ASize, static_cast<int64_t>(LChunk.size()));
        int64_t LRead = AStream->Read(LChunk.data(), LWant);
        // The stream ended before the promised size. Stopping with an exception is needed because
        // the peer may have been told the full count.
        if (LRead <= 0) throw EIdNoDataToRead();
        Write(LChunk, static_cast<int32_t>(LRead), 0);
        ASize -= LRead;
    }
}

int64_t TIdIOHandler::WriteFile(const String& AFile, bool) {
    // Keeps Windows from showing a dialog for a critical error, such as a drive that is not ready;
    // the call then fails instead. The mode applies to the whole process, so it is put back on
    // every way out.
    win::UINT LOldMode = win::SetErrorMode(win::SEM_FAILCRITICALERRORS);
    TScopeExit LRestore([LOldMode] { win::SetErrorMode(LOldMode); });
    if (!FileExists(AFile)) throw EIdFileNotFound(Format(RSFileNotFound, {AFile}));
    TOwned<TIdReadFileExclusiveStream> LStream(new TIdReadFileExclusiveStream(AFile));
    int64_t LSize = LStream->Size();
    // A size of 0 sends the whole file from its start, and no count goes ahead of it.
    Write(LStream.get(), 0, false);
    return LSize;
}

//--- Write buffering ------------------------------------------------------------------------

void TIdIOHandler::WriteBufferOpen(int32_t AThreshold) {
    std::lock_guard<std::mutex> L(FWriteBufferLock);
    if (FWriteBuffer) {
        // Opening while already open drops the bytes not yet sent and starts again with the new
        // threshold.
        FWriteBuffer->Clear();
    } else {
        FWriteBuffer.reset(new TIdBuffer());
    }
    FWriteBufferThreshold = AThreshold;
}

void TIdIOHandler::WriteBufferFlush(int32_t AByteCount) {
    TIdBytes LBytes;
    {
        std::lock_guard<std::mutex> L(FWriteBufferLock);
        if (!FWriteBuffer || FWriteBuffer->Size() == 0) return;
        // A negative count means everything, and a larger count than is buffered is cut to what
        // there is.
        int32_t LCount = AByteCount < 0 ? FWriteBuffer->Size() : std::min(AByteCount, FWriteBuffer->Size());
        // The bytes are taken out under the lock and sent after it is released, for the same
        // reasons as in Write. If the send fails they are no longer in the buffer.
        FWriteBuffer->ExtractToBytes(LBytes, LCount);
    }
    WriteDirect(LBytes);
}

void TIdIOHandler::WriteBufferClose() {
    // The buffer is freed after the flush, even when the flush throws, so writes afterwards go
    // directly to the transport.
    TScopeExit LFree([this] {
        std::lock_guard<std::mutex> L(FWriteBufferLock);
        FWriteBuffer.reset();
    });
    WriteBufferFlush(-1);
}

void TIdIOHandler::WriteBufferClear() {
    std::lock_guard<std::mutex> L(FWriteBufferLock);
    // Only the contents go; the buffer object stays, so buffering remains switched on.
    if (FWriteBuffer) FWriteBuffer->Clear();
}

void TIdIOHandler::WriteBufferCancel() {
    // Emptying first leaves the flush in WriteBufferClose nothing to send, so that call only frees
    // the buffer.
    WriteBufferClear();
    WriteBufferClose();
}

}  // namespace qzv
