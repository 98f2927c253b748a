/*
 * Turns connection events into finished text lines and appends them to the file stream. Status,
 * received and sent texts are assembled before the lock is taken and all end in WriteLogText,
 * which holds FLock for the write. Open, Close and SetFilename take the same lock, so a writer
 * finds either an open stream or null, and with null the line is dropped.
 */
#include "foundation/io/qzvIdLogFile.h"

#include "foundation/core/qzvIdException.h"
#include "foundation/io/qzvIdIOHandler.h"

namespace qzv {

TIdLogFile::TIdLogFile(TComponent* AOwner) : TIdLogBase(AOwner) {}

TIdLogFile::~TIdLogFile() = default;

void TIdLogFile::SetFilename(const String& AValue) {
    TScopedLock<TIdCriticalSection> LGuard(FLock);
    if (FFileStream) throw EIdException(RSLogFileAlreadyOpen);
    FFilename = AValue;
}

void TIdLogFile::Open() {
    if (InDesignState()) return;
    // Opened before the lock is taken: a failure raises here and leaves FFileStream as it was.
    auto LStream = std::make_unique<TIdAppendFileStream>(FFilename, IdLogFileRights);
    TScopedLock<TIdCriticalSection> LGuard(FLock);
    FFileStream = std::move(LStream);
}

void TIdLogFile::Close() {
    // Declared before the guard and so destroyed after it: the lock is released first, and writers
    // do not wait while the file closes.
    std::unique_ptr<TStream> LStream;
    TScopedLock<TIdCriticalSection> LGuard(FLock);
    LStream = std::move(FFileStream);
}

void TIdLogFile::WriteLogText(const String& AText) {
    TScopedLock<TIdCriticalSection> LGuard(FLock);
    if (FFileStream) WriteLogTextToStream(FFileStream.get(), AText);
}

void TIdLogFile::LogStatusText(const String& AText) { WriteLogText(RSLogStat + AText + IdCRLF); }

namespace {

// A line buffer grown past this by a large block is given back with the
// next line.
constexpr size_t KLineBufferKept = 64 * 1024;

// "<word><time>: <data>" CR LF, built in one piece in a buffer the thread
// keeps for its next line.
const String& DataLine(const char* AWord, const String& ATime, const String& AData) {
    thread_local String L;
    if (L.capacity() > KLineBufferKept) String().swap(L);
    L.clear();
    L.append(AWord).append(ATime).append(": ").append(AData).append(IdCRLF);
    return L;
}

}  // namespace

void TIdLogFile::LogReceivedText(const String& ATime, const String& AData) {
    WriteLogText(DataLine(RSLogRecv, ATime, AData));
}

void TIdLogFile::LogSentText(const String& ATime, const String& AData) {
    WriteLogText(DataLine(RSLogSent, ATime, AData));
}

void TIdLogFile::LogWriteFormatted(std::string_view AFormat, std::initializer_list<TVarRec> AArgs) {
    if (!Active()) SetActive(true);
    // Masked while CR and LF are still there, because they end a hidden credential; with the
    // breaks replaced first, the mask would run on into the following lines.
    String LText = Mask().Apply(Format(AFormat, AArgs));
    if (ReplaceCRLF()) LText = ReplaceLogLineBreaks(std::move(LText));
    WriteLogText(LogTime() ? LogDateTimeText() + " " + LText + IdCRLF : LText + IdCRLF);
}

}  // namespace qzv
