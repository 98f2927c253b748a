// The pack's log files: a client log that several threads may write at once
// and that takes texts of its owner beside the connection's blocks, and the
// server log in one file.
#pragma once

#include "foundation/io/qzvIdLogFile.h"
#include "foundation/io/qzvIdServerInterceptLogFile.h"

namespace qzv {

// Every line is written under one lock (the log file's); EnterCS and
// LeaveCS hold it across several lines. Texts given to the string forms are
// masked like the blocks.
class TqzvIdLogFileBase : public TIdLogFile {
public:
    using TIdLogFile::TIdLogFile;

    void EnterCS() { FLock.Enter(); }
    void LeaveCS() { FLock.Leave(); }

    // "Sent " / "Recv " lines with the current date and time whatever
    // LogTime says, and the text as it is (no line-break replacement).
    virtual void LogSendString(const String& aText);
    virtual void LogRecvString(const String& aText);
    // The same lines, written straight to the file.
    virtual void LogSendDecodedString(const String& aText);
    virtual void LogRecvDecodedString(const String& aText);
};

class TqzvIdLogFileClient : public TqzvIdLogFileBase {
public:
    using TqzvIdLogFileBase::TqzvIdLogFileBase;
};

class TqzvIdLogFileServer : public TIdServerInterceptLogFile {
public:
    using TIdServerInterceptLogFile::TIdServerInterceptLogFile;
};

}  // namespace qzv
