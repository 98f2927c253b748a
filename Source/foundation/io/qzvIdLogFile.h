// A connection log appended to a file: "Stat ", "Recv " and "Sent " lines,
// each written whole under the log's lock, so that the read and the write
// thread of one connection (or any threads sharing the log) never mix their
// lines.
#pragma once

#include <initializer_list>

#include "foundation/io/qzvIdLogBase.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

inline constexpr const char* RSLogFileAlreadyOpen = "Unable to set Filename while log file is open.";

// The mode of a log file the log creates: the owner's alone. An existing
// file keeps its own.
inline constexpr uint32_t IdLogFileRights = 0600;

class TIdLogFile : public TIdLogBase {
public:
    explicit TIdLogFile(TComponent* AOwner = nullptr);
    ~TIdLogFile() override;

    // Makes the log active when it is not (which may raise as Open), then
    // writes the date and time and a blank (when LogTime is on), the
    // formatted text (masked; line breaks replaced when ReplaceCRLF is on)
    // and CR LF.
    virtual void LogWriteFormatted(std::string_view AFormat, std::initializer_list<TVarRec> AArgs);

    const String& Filename() const { return FFilename; }
    // Raises EIdException "Unable to set Filename while log file is open."
    // while the file is open.
    void SetFilename(const String& AValue);

protected:
    // Writes AText to the file when it is open, nothing otherwise; under
    // the lock.
    virtual void WriteLogText(const String& AText);
    void LogStatusText(const String& AText) override;
    void LogReceivedText(const String& ATime, const String& AData) override;
    void LogSentText(const String& ATime, const String& AData) override;
    // Opens Filename for appending (created when missing, owner-only);
    // raises EFCreateError or EFOpenError when it cannot. Nothing while
    // designed.
    void Open() override;
    void Close() override;

    // Held for every line, and for opening and closing the file.
    mutable TIdCriticalSection FLock;

private:
    String FFilename;
    std::unique_ptr<TStream> FFileStream;
};

}  // namespace qzv
