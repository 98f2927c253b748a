// A server's connection log in one file, opened with the first line.
#pragma once

#include <memory>

#include "foundation/io/qzvIdServerInterceptLogBase.h"
#include "platform/rtl/Streams.h"

namespace qzv {

class TIdServerInterceptLogFile : public TIdServerInterceptLogBase {
public:
    explicit TIdServerInterceptLogFile(TComponent* AOwner = nullptr);
    ~TIdServerInterceptLogFile() override;

    // Opens Filename for appending (created owner-only when missing); an
    // empty Filename becomes the program's own path with the extension
    // ".log". Raises EFCreateError or EFOpenError when the file cannot be
    // opened. Nothing while designed.
    void Init() override;

    const String& Filename() const { return FFilename; }
    void SetFilename(const String& AValue);

protected:
    void DoLogWriteString(const String& AText) override;

private:
    String FFilename;  // under FLock once the server runs
    std::unique_ptr<TStream> FFileStream;
};

}  // namespace qzv
