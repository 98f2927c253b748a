/*
 * Gives each accepted connection its own log object and gathers the lines of all of them in one
 * server log. A connection's log puts the peer's address and port before each line and passes it
 * to LogWriteString, where the server log's lock keeps lines from different connections apart. The
 * output itself is prepared by Init at the first line and written by DoLogWriteString.
 */
#include "foundation/io/qzvIdServerInterceptLogBase.h"

#include "foundation/io/qzvIdIOHandlerSocket.h"
#include "foundation/tcp/qzvIdTCPConnection.h"

namespace qzv {

//--- TIdServerInterceptLogBase ------------------------------------------------------------

TIdServerInterceptLogBase::TIdServerInterceptLogBase(TComponent* AOwner)
    : TIdServerIntercept(AOwner), FMask(std::make_shared<TIdLogMask>()) {}

TIdServerInterceptLogBase::~TIdServerInterceptLogBase() = default;

TIdServerInterceptLogFileConnection* TIdServerInterceptLogBase::NewConnectionLog() {
    return new TIdServerInterceptLogFileConnection(nullptr);
}

TIdConnectionIntercept* TIdServerInterceptLogBase::Accept(TComponent*) {
    TIdServerInterceptLogFileConnection* LLog = NewConnectionLog();
    LLog->SetServerInterceptLog(this);
    // LogTime and ReplaceCRLF are copied, so a later change on the server log reaches new
    // connections only. The mask is shared instead: a secret added later is hidden in running
    // connections too.
    LLog->SetLogTime(LogTime());
    LLog->SetReplaceCRLF(ReplaceCRLF());
    LLog->SetMask(FMask);
    LLog->SetActive(true);
    return LLog;
}

void TIdServerInterceptLogBase::LogWriteString(const String& AText) {
    if (AText.empty()) return;
    TScopedLock<TIdCriticalSection> LGuard(FLock);
    // Set only after Init returns: if Init raises, the text is not written and the next one tries
    // Init again.
    if (!FHasInit) {
        Init();
        FHasInit = true;
    }
    DoLogWriteString(AText);
}

//--- TIdServerInterceptLogFileConnection ------------------------------------------------------

TIdServerInterceptLogFileConnection::TIdServerInterceptLogFileConnection(TComponent* AOwner) : TIdLogBase(AOwner) {}

// Looked up anew for each line; a connection of another type, or one without a socket handler or
// binding, gives IdLogUnknownPeer.
String TIdServerInterceptLogFileConnection::PeerText() {
    auto* LConnection = dynamic_cast<TIdTCPConnection*>(Connection());
    auto* LHandler = LConnection ? dynamic_cast<TIdIOHandlerSocket*>(LConnection->IOHandler()) : nullptr;
    TIdSocketHandle* LBinding = LHandler ? LHandler->Binding() : nullptr;
    if (!LBinding) return IdLogUnknownPeer;
    return LBinding->PeerIP() + ":" + IntToStr(LBinding->PeerPort());
}

namespace {

String ServerLine(const String& APeer, const char* AWord, const String& ATime, const String& AData) {
    String L;
    // The fixed parts take 10 characters (blank 1, word 5, colon and blank 2, CR LF 2), so 12
    // spares the appends a reallocation.
    L.reserve(APeer.size() + ATime.size() + AData.size() + 12);
    L.append(APeer).append(" ").append(AWord).append(ATime).append(": ").append(AData).append(IdCRLF);
    return L;
}

}  // namespace

void TIdServerInterceptLogFileConnection::LogStatusText(const String& AText) {
    if (FServerInterceptLog) FServerInterceptLog->LogWriteString(PeerText() + " " + RSLogStat + AText + IdCRLF);
}

void TIdServerInterceptLogFileConnection::LogReceivedText(const String& ATime, const String& AData) {
    if (FServerInterceptLog) FServerInterceptLog->LogWriteString(ServerLine(PeerText(), RSLogRecv, ATime, AData));
}

void TIdServerInterceptLogFileConnection::LogSentText(const String& ATime, const String& AData) {
    if (FServerInterceptLog) FServerInterceptLog->LogWriteString(ServerLine(PeerText(), RSLogSent, ATime, AData));
}

}  // namespace qzv
