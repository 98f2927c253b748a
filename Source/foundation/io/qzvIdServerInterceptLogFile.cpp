/*
 * Appends the lines of a server's connections to one file: the base class calls Init before the
 * first line, then DoLogWriteString, both under FLock.
 */
#include "foundation/io/qzvIdServerInterceptLogFile.h"

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/io/qzvIdLogFile.h"
#include "platform/rtl/FileUtils.h"

namespace qzv {

TIdServerInterceptLogFile::TIdServerInterceptLogFile(TComponent* AOwner) : TIdServerInterceptLogBase(AOwner) {}

TIdServerInterceptLogFile::~TIdServerInterceptLogFile() = default;

void TIdServerInterceptLogFile::SetFilename(const String& AValue) {
    TScopedLock<TIdCriticalSection> LGuard(FLock);
    // An already open stream keeps writing to the old file.
    FFilename = AValue;
}

void TIdServerInterceptLogFile::Init() {
    if (InDesignState()) return;
    // Taken a second time when the first line triggers Init, so FLock must be re-entrant.
    TScopedLock<TIdCriticalSection> LGuard(FLock);
    if (FFilename.empty()) FFilename = ChangeFileExt(ProgramFileName(), ".log");
    FFileStream = std::make_unique<TIdAppendFileStream>(FFilename, IdLogFileRights);
}

void TIdServerInterceptLogFile::DoLogWriteString(const String& AText) {
    // While designed there is no stream and the text is dropped.
    if (FFileStream) WriteLogTextToStream(FFileStream.get(), AText);
}

}  // namespace qzv
