// The base of the connection logs: an intercept that turns a connection's
// connect and disconnect and every block it sends or receives into log
// texts, and the mask every text a log writes as data goes through, so that
// credentials never reach a log in clear.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"
#include "foundation/io/qzvIdIntercept.h"

namespace qzv {

inline constexpr const char* RSLogRecv = "Recv ";
inline constexpr const char* RSLogSent = "Sent ";
inline constexpr const char* RSLogStat = "Stat ";
inline constexpr const char* RSLogEOL = "<EOL>";
inline constexpr const char* RSLogCR = "<CR>";
inline constexpr const char* RSLogLF = "<LF>";
inline constexpr const char* RSLogConnected = "Connected.";
inline constexpr const char* RSLogDisconnected = "Disconnected.";

// What a hidden credential or secret is written as, whatever its length.
inline constexpr const char* IdLogMaskText = "********";

// Where one direction of a connection stands between two of its blocks, so
// that a header line or a secret cut by a block boundary is still hidden.
struct TIdLogMaskState {
    enum TStage : uint8_t {
        lmsLineStart,      // waits for a header name; CR and LF keep it here
        lmsName,           // inside one of the two names (Name, Matched)
        lmsBeforeColon,    // a whole name read: blanks, then ":"
        lmsAfterColon,     // blanks, then the scheme word
        lmsScheme,         // inside the scheme word
        lmsAfterScheme,    // blanks, then the credential
        lmsCredential,     // hidden up to CR or LF
        lmsCredentialEnd,  // after the credential's line: a blank or TAB continues it
        lmsOtherLine,      // any other line: up to its LF
    };
    TStage Stage = lmsLineStart;
    uint8_t Name = 0;
    uint8_t Matched = 0;
    // lmsCredentialEnd: the LF of the credential's line was seen.
    bool SawLF = false;
    // lmsScheme: the start of the word ended the last block and was hidden.
    bool SchemeHidden = false;
    // The rest of a secret whose beginning ended the last block (hidden
    // there), as the next block must begin to continue it.
    String SecretRest;

    void Reset() { *this = TIdLogMaskState(); }
};

// Hides credentials in what a log writes: the value of every
// "Authorization" and "Proxy-Authorization" header line after its scheme
// word (the name matched at a line start without regard to case; a value of
// one word is hidden whole; continuation lines with it), and every text
// declared secret wherever it stands. Each becomes IdLogMaskText.
//
// Every log text passes Apply; AddSecret is where owners of a log declare
// further secrets (API keys, passwords). Both may be called from any
// thread.
class TIdLogMask {
public:
    // Empty texts are ignored.
    void AddSecret(const String& ASecret);
    void ClearSecrets();
    // AText with its credentials and secrets hidden. With AState, AText
    // continues the texts given before with that state (one direction of a
    // connection): a header line or secret cut between them is hidden on
    // both sides of the cut. A secret is followed across a cut from its
    // fourth character on.
    String Apply(String AText, TIdLogMaskState* AState = nullptr) const;

private:
    std::shared_ptr<const std::vector<String>> Secrets() const;

    mutable std::mutex FLock;
    std::shared_ptr<const std::vector<String>> FSecrets;
    std::atomic<bool> FHasSecrets{false};
};

// Every CR LF pair as "<EOL>", then every other CR as "<CR>" and every
// other LF as "<LF>".
String ReplaceLogLineBreaks(String AText);
// The current local date and time in the run-time layer's fixed short date
// and long time format ("5/14/2023 9:30:05 AM").
String LogDateTimeText();
// The same text, kept for the calling thread until its next call.
const String& CurrentLogTimeText();
// Writes a log text to a log file: each character as one byte (the 8-bit
// encoding, "?" for characters beyond U+00FF). Raises what the stream
// raises for a failed write.
void WriteLogTextToStream(TStream* AStream, const String& AText);

class TIdLogBase : public TIdConnectionIntercept {
public:
    explicit TIdLogBase(TComponent* AOwner = nullptr);
    ~TIdLogBase() override;
    // Closes the log while the whole object still exists.
    void BeforeDestruction() override;

    // Runs the intercept's connect, then (when active) logs "Connected.".
    void Connect(TComponent* AConnection) override;
    // When active logs "Disconnected." (once after each connect: a handler
    // closing and then its owner may both disconnect the intercept), then
    // runs the intercept's disconnect.
    void Disconnect() override;
    // The intercept's receive first, then the bytes as they are now.
    void Receive(TIdBytes& VBuffer) override;
    // The bytes are logged before the intercept's send.
    void Send(TIdBytes& VBuffer) override;
    // A log made active while it was loaded opens now.
    void Loaded() override;

    bool Active() const { return FActive.load(std::memory_order_acquire); }
    // Open (to True) or Close (to False) runs before the value is stored, so
    // a failed Open leaves the log inactive. While designed or loaded the
    // value is only stored.
    virtual void SetActive(bool AValue);
    bool LogTime() const { return FLogTime.load(std::memory_order_relaxed); }
    void SetLogTime(bool AValue) { FLogTime.store(AValue, std::memory_order_relaxed); }
    bool ReplaceCRLF() const { return FReplaceCRLF.load(std::memory_order_relaxed); }
    void SetReplaceCRLF(bool AValue) { FReplaceCRLF.store(AValue, std::memory_order_relaxed); }

    // The mask this log's texts go through. Logs may share one (a server's
    // connections share their server log's).
    TIdLogMask& Mask() const { return *FMask; }
    void SetMask(std::shared_ptr<TIdLogMask> AMask);

protected:
    virtual void LogStatusText(const String& AText) = 0;
    virtual void LogReceivedText(const String& ATime, const String& AData) = 0;
    virtual void LogSentText(const String& ATime, const String& AData) = 0;
    virtual void Open() {}
    virtual void Close() {}

    // The event's time text: the date and time when LogTime is on, else ""
    // (valid until the thread's next call).
    const String& EventTime() const;
    // A block as log data: decoded with the library's default encoding,
    // masked, line breaks replaced when ReplaceCRLF is on.
    String BlockText(const TIdBytes& ABuffer, TIdLogMaskState& AState, std::mutex& ALock) const;

private:
    std::shared_ptr<TIdLogMask> FMask;
    // One per direction. A direction's blocks come from one thread at a
    // time, but a log shared by several connections may see more.
    TIdLogMaskState FSendState;
    TIdLogMaskState FReceiveState;
    mutable std::mutex FSendLock;
    mutable std::mutex FReceiveLock;
    std::atomic<bool> FActive{false};
    std::atomic<bool> FConnected{false};
    std::atomic<bool> FLogTime{true};
    std::atomic<bool> FReplaceCRLF{true};
};

}  // namespace qzv
