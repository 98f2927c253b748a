/*
 * Turns WebSocket opcodes, frames and streams into readable log text and hides the secret part of
 * credential paths before raw traffic is written. The raw text of each direction goes through its
 * own TqzvWSLogPathMask, whose state carries over from one block to the next, so blocks must reach
 * it in the order they travelled. The server log gives each accepted connection such a log and
 * copies its decoding flag to it.
 */
#include "websocket/components/qzvWSIdLogFile.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/io/qzvIdIOHandler.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Decoded lines -------------------------------------------------------------------------

String GetOpcodeName(TOpcode aOpCode) {
    switch (aOpCode) {
        case opContinuation: return "continuation";
        case opText: return "text";
        case opBinary: return "binary";
        case opClose: return "close";
        case opPing: return "ping";
        case opPong: return "pong";
        default: return "none";
    }
}

String DecodedFrameText(TOpcode aOpCode, const String& aText) {
    return Format("[%s] %s", {GetOpcodeName(aOpCode), aText});
}

String DecodedStreamText(TStream& aStream) {
    // Reading moves the stream, so the position is kept here and put back for whoever uses the
    // stream next. A negative size counts as zero, and an empty stream skips the read.
    const int64_t LPosition = aStream.Position();
    TIdBytes LBytes(static_cast<size_t>(std::max<int64_t>(aStream.Size(), 0)));
    aStream.SetPosition(0);
    if (!LBytes.empty()) aStream.ReadBuffer(LBytes.data(), static_cast<int64_t>(LBytes.size()));
    aStream.SetPosition(LPosition);
    return IdBytesToText(LBytes, IdTextEncodingUTF8());
}

//--- Credential paths ------------------------------------------------------------------------

namespace {

// The paths whose last part is the secret (after the user name), and the
// one whose next part is.
constexpr std::array<std::string_view, 2> KUserPaths = {"/qzv/auth/url/", "/qzv/req/auth/session/"};
constexpr std::string_view KSessionPath = "/qzv/auth/session/";
// Length of "/qzv/req/auth/session/", the longest prefix, and so the most characters FTail must
// remember. A longer prefix would need a larger value, or it could not match.
constexpr size_t KLongestPath = 22;

bool EndsWith(const String& AText, std::string_view ASuffix) {
    return AText.size() >= ASuffix.size() && AText.compare(AText.size() - ASuffix.size(), ASuffix.size(), ASuffix) == 0;
}

// A secret ends at a blank, the query or fragment, a quote or a line break
// (also as the log writes one: "<EOL>", "<CR>", "<LF>").
bool EndsSecret(const String& AText, size_t AAt) {
    switch (AText[AAt]) {
        case ' ':
        case '\t':
        case '\r':
        case '\n':
        case '?':
        case '#':
        case '"': return true;
        case '<': {
            // Only the three written line break marks end a secret; any other "<" belongs to it
            // and is hidden too.
            const std::string_view LRest(AText.data() + AAt, AText.size() - AAt);
            return LRest.rfind("<EOL>", 0) == 0 || LRest.rfind("<CR>", 0) == 0 || LRest.rfind("<LF>", 0) == 0;
        }
        default: return false;
    }
}

}  // namespace

String TqzvWSLogPathMask::Apply(const String& AText) {
    std::lock_guard<std::mutex> LGuard(FLock);
    // Most texts hold no credential path: nothing to do unless a prefix may
    // begin or a secret goes on.
    if (FStage == psScan && FTail.empty() && AText.find('/') == String::npos) return AText;
    String L;
    L.reserve(AText.size());
    // In "/qzv/auth/url/bob/pw1 HTTP" the prefix leads to psUser, "bob/" is copied, "p" becomes
    // the mask text, "w1" is dropped and the blank leads back to psScan.
    for (size_t I = 0; I < AText.size(); ++I) {
        const char C = AText[I];
        switch (FStage) {
            case psScan:
                L += C;
                // The tail is lower-cased for matching while L keeps the text as it came. It
                // outlives the call, so "/qzv/auth/ses" ending one block and "sion/" opening the
                // next still match.
                FTail += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
                if (FTail.size() > KLongestPath) FTail.erase(0, FTail.size() - KLongestPath);
                if (EndsWith(FTail, KUserPaths[0]) || EndsWith(FTail, KUserPaths[1])) {
                    FStage = psUser;
                    FTail.clear();
                } else if (EndsWith(FTail, KSessionPath)) {
                    FStage = psSecret;
                    FTail.clear();
                }
                break;
            case psUser:
                L += C;
                // An end character before this "/" means the path has no password, so scanning
                // resumes with nothing hidden.
                if (C == '/')
                    FStage = psSecret;
                else if (EndsSecret(AText, I))
                    FStage = psScan;
                break;
            case psSecret:
            case psSecretHidden:
                // psSecretHidden records that the mask text is already out: a secret gets it once
                // however many blocks it spans, and an empty secret gets none.
                if (EndsSecret(AText, I)) {
                    FStage = psScan;
                    L += C;
                    FTail.assign(1, C);
                } else if (FStage == psSecret) {
                    L += IdLogMaskText;
                    FStage = psSecretHidden;
                }
                break;
        }
    }
    // Nothing of a prefix can be pending without a "/" in the tail.
    if (FStage == psScan && FTail.find('/') == String::npos) FTail.clear();
    return L;
}

//--- TqzvWSIdLogFileClient -------------------------------------------------------------------

TqzvWSIdLogFileClient::TqzvWSIdLogFileClient(TComponent* AOwner) : TqzvIdLogFileClient(AOwner) {}

void TqzvWSIdLogFileClient::LogSentText(const String& ATime, const String& AData) {
    // The paths are followed through every sent block, also the ones left
    // out.
    const String LData = FSentPaths.Apply(AData);
    // Leaving before Apply would put the stage out of step, and a secret begun in a dropped block
    // could show in the next one written.
    if (UnMaskFrames() && !SentData()) return;
    TqzvIdLogFileClient::LogSentText(ATime, LData);
}

void TqzvWSIdLogFileClient::LogReceivedText(const String& ATime, const String& AData) {
    TqzvIdLogFileClient::LogReceivedText(ATime, FReceivedPaths.Apply(AData));
}

//--- TqzvWSIdLogFileServerConnection ----------------------------------------------------------

void TqzvWSIdLogFileServerConnection::LogRecvDecodedString(const String& AText) {
    TIdServerInterceptLogBase* LServer = ServerInterceptLog();
    if (!LServer) return;
    LServer->LogWriteString(PeerText() + " <<-- " + LogDateTimeText() + ": " + Mask().Apply(AText) + IdCRLF);
}

void TqzvWSIdLogFileServerConnection::LogSentText(const String& ATime, const String& AData) {
    TIdServerInterceptLogFileConnection::LogSentText(ATime, FSentPaths.Apply(AData));
}

void TqzvWSIdLogFileServerConnection::LogReceivedText(const String& ATime, const String& AData) {
    TIdServerInterceptLogFileConnection::LogReceivedText(ATime, FReceivedPaths.Apply(AData));
}

//--- TqzvWSIdLogFileServer ----------------------------------------------------------------------

TIdConnectionIntercept* TqzvWSIdLogFileServer::Accept(TComponent* aConnection) {
    // The cast relies on the base class taking its connection log from NewConnectionLog, whose
    // return type limits subclasses to this kind.
    auto* LLog = static_cast<TqzvWSIdLogFileServerConnection*>(TqzvIdLogFileServer::Accept(aConnection));
    // The flag is copied once, so a later change on the server log reaches only connections
    // accepted after it.
    LLog->SetUnMaskFrames(UnMaskFrames());
    return LLog;
}

TqzvWSIdLogFileServerConnection* TqzvWSIdLogFileServer::NewConnectionLog() {
    return new TqzvWSIdLogFileServerConnection(nullptr);
}

}  // namespace qzv
