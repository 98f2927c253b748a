/*
 * Writes its owner's texts as masked, timed log lines, either through the virtual LogSentText and
 * LogReceivedText or directly through WriteLogText.
 */
#include "foundation/io/qzvIdLogFileBase.h"

#include "foundation/io/qzvIdIOHandler.h"

namespace qzv {

void TqzvIdLogFileBase::LogSendString(const String& aText) { LogSentText(CurrentLogTimeText(), Mask().Apply(aText)); }

void TqzvIdLogFileBase::LogRecvString(const String& aText) {
    LogReceivedText(CurrentLogTimeText(), Mask().Apply(aText));
}

void TqzvIdLogFileBase::LogSendDecodedString(const String& aText) {
    // Built here, so an override of LogSentText does not see this line.
    WriteLogText(RSLogSent + LogDateTimeText() + ": " + Mask().Apply(aText) + IdCRLF);
}

void TqzvIdLogFileBase::LogRecvDecodedString(const String& aText) {
    WriteLogText(RSLogRecv + LogDateTimeText() + ": " + Mask().Apply(aText) + IdCRLF);
}

}  // namespace qzv
