#include "foundation/io/qzvIdLogBase.h"

#include <chrono>
#include <cstring>

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

// The header names whose values are credentials, in lower case.
constexpr std::string_view KCredentialHeaders[] = {"authorization", "proxy-authorization"};

// A secret whose beginning ends a block is followed into the next block
// only from this length on: shorter tails are too likely to be chance.
constexpr size_t KSecretCutMinimum = 4;

// ASCII text is its own 8-bit form.
bool IsAsciiText(const String& AText) {
    return AsciiPrefixLength(reinterpret_cast<const uint8_t*>(AText.data()), AText.size()) == AText.size();
}

bool IsBlank(char C) { return C == ' ' || C == '\t'; }
bool IsLineEnd(char C) { return C == '\r' || C == '\n'; }
char LowerAscii(char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + ('a' - 'A')) : C; }

// Builds the masked copy of a text only once something is hidden.
class TMaskedText {
public:
    explicit TMaskedText(const String& AText) : FText(AText) {}

    // The text up to APos is kept, then one mask; the caller decides where
    // copying goes on.
    void HideFrom(size_t APos) {
        if (!FChanged) {
            FOut.reserve(FText.size() + 8);
            FChanged = true;
        }
        FOut.append(FText, FCopied, APos - FCopied);
        FOut.append(IdLogMaskText);
        FCopied = APos;
    }
    // Text up to APos is swallowed.
    void SkipTo(size_t APos) { FCopied = APos; }
    // Puts the masked copy in place of the text when something was hidden.
    void Finish(String& VText) {
        if (!FChanged) return;
        FOut.append(FText, FCopied, String::npos);
        VText.swap(FOut);
    }

private:
    const String& FText;
    String FOut;
    size_t FCopied = 0;
    bool FChanged = false;
};

// The header pass: one step per character over the stages of
// TIdLogMaskState, resumable at any character.
void MaskCredentialHeaders(String& VText, TIdLogMaskState& S) {
    const String& AText = VText;
    using St = TIdLogMaskState;
    TMaskedText LOut(AText);
    const char* P = AText.data();
    const size_t N = AText.size();
    // Where the scheme word began in this text (0 when it began before).
    size_t LWordStart = 0;
    // Whether this text already holds the mask of the current credential.
    bool LCredentialShown = false;
    size_t I = 0;
    while (I < N) {
        const char C = P[I];
        switch (S.Stage) {
            case St::lmsCredentialEnd:
                if (C == '\n') {
                    if (S.SawLF) {
                        S.Stage = St::lmsLineStart;  // an empty line: the header block ended
                    } else {
                        S.SawLF = true;
                    }
                    ++I;
                    continue;
                }
                if (C == '\r') {
                    ++I;
                    continue;
                }
                if (IsBlank(C)) {
                    // A continuation line carries the credential on.
                    S.Stage = St::lmsAfterScheme;
                    ++I;
                    continue;
                }
                S.Stage = St::lmsLineStart;
                [[fallthrough]];
            case St::lmsLineStart:
                if (IsLineEnd(C)) {
                    ++I;
                    continue;
                }
                S.Matched = 1;
                if (LowerAscii(C) == 'a') {
                    S.Name = 0;
                    S.Stage = St::lmsName;
                } else if (LowerAscii(C) == 'p') {
                    S.Name = 1;
                    S.Stage = St::lmsName;
                } else {
                    S.Stage = St::lmsOtherLine;
                }
                ++I;
                continue;
            case St::lmsName: {
                const std::string_view LName = KCredentialHeaders[S.Name];
                if (LowerAscii(C) == LName[S.Matched]) {
                    if (++S.Matched == LName.size()) S.Stage = St::lmsBeforeColon;
                    ++I;
                } else {
                    S.Stage = St::lmsOtherLine;  // this character is looked at again there
                }
                continue;
            }
            case St::lmsBeforeColon:
                if (C == ':') {
                    S.Stage = St::lmsAfterColon;
                } else if (!IsBlank(C)) {
                    S.Stage = St::lmsOtherLine;
                    continue;
                }
                ++I;
                continue;
            case St::lmsAfterColon:
                if (IsBlank(C)) {
                    ++I;
                } else if (IsLineEnd(C)) {
                    // An empty value may go on in a continuation line.
                    S.Stage = St::lmsCredentialEnd;
                    S.SawLF = false;
                } else {
                    S.Stage = St::lmsScheme;
                    S.SchemeHidden = false;
                    LWordStart = I;
                    ++I;
                }
                continue;
            case St::lmsScheme:
                if (IsBlank(C)) {
                    // The rest of a word whose start was hidden is hidden too.
                    if (S.SchemeHidden && I > LWordStart) {
                        LOut.HideFrom(LWordStart);
                        LOut.SkipTo(I);
                    }
                    S.SchemeHidden = false;
                    S.Stage = St::lmsAfterScheme;
                    ++I;
                } else if (IsLineEnd(C)) {
                    // A value of one word: the word is the credential.
                    if (I > LWordStart) {
                        LOut.HideFrom(LWordStart);
                        LOut.SkipTo(I);
                    }
                    S.SchemeHidden = false;
                    S.Stage = St::lmsCredentialEnd;
                    S.SawLF = false;
                } else {
                    ++I;
                }
                continue;
            case St::lmsAfterScheme:
                if (IsBlank(C)) {
                    ++I;
                } else if (IsLineEnd(C)) {
                    S.Stage = St::lmsCredentialEnd;
                    S.SawLF = false;
                } else {
                    S.Stage = St::lmsCredential;
                }
                continue;
            case St::lmsCredential: {
                size_t LEnd = I;
                while (LEnd < N && !IsLineEnd(P[LEnd])) ++LEnd;
                if (!LCredentialShown) {
                    LOut.HideFrom(I);
                    LCredentialShown = true;
                }
                LOut.SkipTo(LEnd);
                I = LEnd;
                if (I < N) {
                    LCredentialShown = false;
                    S.Stage = St::lmsCredentialEnd;
                    S.SawLF = false;
                }
                continue;
            }
            case St::lmsOtherLine: {
                const void* LF = std::memchr(P + I, '\n', N - I);
                if (!LF) {
                    I = N;
                } else {
                    I = static_cast<size_t>(static_cast<const char*>(LF) - P) + 1;
                    S.Stage = St::lmsLineStart;
                }
                continue;
            }
        }
    }
    // A scheme word cut by the end of the text may be a one-word value:
    // what of it stands here is hidden.
    if (S.Stage == St::lmsScheme && N > LWordStart) {
        LOut.HideFrom(LWordStart);
        LOut.SkipTo(N);
        S.SchemeHidden = true;
    }
    LOut.Finish(VText);
}

// The secrets pass: every whole secret, the rest of one cut by the last
// block, and a beginning of one that ends this text.
void MaskSecrets(String& VText, const std::vector<String>& ASecrets, TIdLogMaskState* AState) {
    const String& AText = VText;
    TMaskedText LOut(AText);
    size_t LFrom = 0;
    if (AState && !AState->SecretRest.empty()) {
        const String& LRest = AState->SecretRest;
        const size_t LTake = std::min(LRest.size(), AText.size());
        if (LTake > 0 && AText.compare(0, LTake, LRest, 0, LTake) == 0) {
            LOut.HideFrom(0);
            LOut.SkipTo(LTake);
            LFrom = LTake;
            AState->SecretRest.erase(0, LTake);
        } else {
            AState->SecretRest.clear();
        }
        if (!AState->SecretRest.empty()) {
            LOut.Finish(VText);  // the text is all secret
            return;
        }
    }
    // Whole secrets, leftmost first; of two at one place the longer one.
    for (size_t I = LFrom; I < AText.size();) {
        size_t LBest = String::npos;
        size_t LBestLen = 0;
        for (const String& LSecret : ASecrets) {
            size_t LAt = AText.find(LSecret, I);
            if (LAt == String::npos) continue;
            if (LAt < LBest || (LAt == LBest && LSecret.size() > LBestLen)) {
                LBest = LAt;
                LBestLen = LSecret.size();
            }
        }
        if (LBest == String::npos) break;
        LOut.HideFrom(LBest);
        LOut.SkipTo(LBest + LBestLen);
        I = LBest + LBestLen;
        LFrom = I;
    }
    if (AState) {
        // The longest end of the text that begins a secret.
        size_t LBestLen = 0;
        const String* LBestSecret = nullptr;
        for (const String& LSecret : ASecrets) {
            const size_t LMax = std::min(LSecret.size() - 1, AText.size() - LFrom);
            for (size_t L = LMax; L >= KSecretCutMinimum && L > LBestLen; --L) {
                if (AText.compare(AText.size() - L, L, LSecret, 0, L) == 0) {
                    LBestLen = L;
                    LBestSecret = &LSecret;
                    break;
                }
            }
        }
        if (LBestSecret) {
            LOut.HideFrom(AText.size() - LBestLen);
            LOut.SkipTo(AText.size());
            AState->SecretRest = LBestSecret->substr(LBestLen);
        }
    }
    LOut.Finish(VText);
}

// The time text of the current second, kept per thread: formatting is the
// dear part of a log line and the text changes once a second.
struct TTimeTextCache {
    int64_t Second = INT64_MIN;
    uint64_t Zone = 0;  // the local zone's generation
    String Text;
};

}  // namespace

//--- TIdLogMask -------------------------------------------------------------------------

void TIdLogMask::AddSecret(const String& ASecret) {
    if (ASecret.empty()) return;
    std::lock_guard<std::mutex> LGuard(FLock);
    auto LNew = std::make_shared<std::vector<String>>(FSecrets ? *FSecrets : std::vector<String>());
    for (const String& L : *LNew) {
        if (L == ASecret) return;
    }
    LNew->push_back(ASecret);
    FSecrets = std::move(LNew);
    FHasSecrets.store(true, std::memory_order_release);
}

void TIdLogMask::ClearSecrets() {
    std::lock_guard<std::mutex> LGuard(FLock);
    FSecrets.reset();
    FHasSecrets.store(false, std::memory_order_release);
}

std::shared_ptr<const std::vector<String>> TIdLogMask::Secrets() const {
    std::lock_guard<std::mutex> LGuard(FLock);
    return FSecrets;
}

String TIdLogMask::Apply(String AText, TIdLogMaskState* AState) const {
    TIdLogMaskState LWhole;
    MaskCredentialHeaders(AText, AState ? *AState : LWhole);
    std::shared_ptr<const std::vector<String>> LSecrets;
    if (FHasSecrets.load(std::memory_order_acquire)) LSecrets = Secrets();
    if (LSecrets) {
        MaskSecrets(AText, *LSecrets, AState);
    } else if (AState) {
        AState->SecretRest.clear();
    }
    return AText;
}

//--- Texts ----------------------------------------------------------------------------------

String ReplaceLogLineBreaks(String AText) {
    size_t I = AText.find_first_of("\r\n");
    if (I == String::npos) return AText;
    String LOut;
    LOut.reserve(AText.size() + 16);
    LOut.append(AText, 0, I);
    for (const size_t N = AText.size(); I < N; ++I) {
        const char C = AText[I];
        if (C == '\r') {
            if (I + 1 < N && AText[I + 1] == '\n') {
                LOut.append(RSLogEOL);
                ++I;
            } else {
                LOut.append(RSLogCR);
            }
        } else if (C == '\n') {
            LOut.append(RSLogLF);
        } else {
            LOut.push_back(C);
        }
    }
    return LOut;
}

const String& CurrentLogTimeText() {
    thread_local TTimeTextCache LCache;
    // The second is read off the system clock as it stands; the text is
    // made through the local zone only when the second (or the zone put in
    // place) changed, so a changed TZ shows from the next second on.
    const int64_t LUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    const int64_t LSecond = LUnixMs >= 0 ? LUnixMs / MSecsPerSec : (LUnixMs - (MSecsPerSec - 1)) / MSecsPerSec;
    const uint64_t LZoneGeneration = TTimeZone::LocalGeneration();
    if (LSecond == LCache.Second && LZoneGeneration == LCache.Zone) return LCache.Text;
    const TDateTime LUtc = UnixMsToDateTime(LUnixMs);
    std::shared_ptr<const TTimeZone> LZone = TTimeZone::Local();
    const TDateTime LLocal = LZone->ToLocalTime(LUtc);
    if (DateTimeToMilliseconds(LLocal) % MSecsPerDay == 0) {
        // The platform leaves the time out at midnight exactly: such a text
        // stands for its millisecond only.
        LCache.Second = INT64_MIN;
        LCache.Text = DateTimeToStr(LLocal);
        return LCache.Text;
    }
    // Every other moment of one second formats alike: format one of them.
    LCache.Text = DateTimeToStr(LZone->ToLocalTime(UnixMsToDateTime(LSecond * MSecsPerSec + 1)));
    LCache.Second = LSecond;
    LCache.Zone = LZoneGeneration;
    return LCache.Text;
}

String LogDateTimeText() { return CurrentLogTimeText(); }

void WriteLogTextToStream(TStream* AStream, const String& AText) {
    if (IsAsciiText(AText)) {
        AStream->WriteBuffer(AText.data(), static_cast<int64_t>(AText.size()));
    } else {
        const TIdBytes LBytes = IdTextEncoding8Bit()->GetBytes(AText);
        AStream->WriteBuffer(LBytes.data(), static_cast<int64_t>(LBytes.size()));
    }
}

//--- TIdLogBase -----------------------------------------------------------------------------

TIdLogBase::TIdLogBase(TComponent* AOwner) : TIdConnectionIntercept(AOwner), FMask(std::make_shared<TIdLogMask>()) {}

TIdLogBase::~TIdLogBase() = default;

void TIdLogBase::BeforeDestruction() {
    try {
        SetActive(false);
    } catch (...) {
        // A destructor step never raises.
    }
    TIdConnectionIntercept::BeforeDestruction();
}

void TIdLogBase::SetActive(bool AValue) {
    if (InDesignState() || InLoadingState()) {
        FActive.store(AValue, std::memory_order_release);
        return;
    }
    if (AValue == Active()) return;
    if (AValue) {
        Open();
    } else {
        Close();
    }
    FActive.store(AValue, std::memory_order_release);
}

void TIdLogBase::Loaded() {
    TIdConnectionIntercept::Loaded();
    const bool LActive = Active();
    FActive.store(false, std::memory_order_release);
    SetActive(LActive);
}

void TIdLogBase::SetMask(std::shared_ptr<TIdLogMask> AMask) {
    FMask = AMask ? std::move(AMask) : std::make_shared<TIdLogMask>();
}

void TIdLogBase::Connect(TComponent* AConnection) {
    {
        std::lock_guard<std::mutex> LSend(FSendLock);
        FSendState.Reset();
    }
    {
        std::lock_guard<std::mutex> LReceive(FReceiveLock);
        FReceiveState.Reset();
    }
    FConnected.store(true, std::memory_order_release);
    TIdConnectionIntercept::Connect(AConnection);
    if (Active()) LogStatusText(RSLogConnected);
}

void TIdLogBase::Disconnect() {
    if (FConnected.exchange(false, std::memory_order_acq_rel) && Active()) LogStatusText(RSLogDisconnected);
    TIdConnectionIntercept::Disconnect();
}

void TIdLogBase::Receive(TIdBytes& VBuffer) {
    TIdConnectionIntercept::Receive(VBuffer);
    if (Active()) LogReceivedText(EventTime(), BlockText(VBuffer, FReceiveState, FReceiveLock));
}

void TIdLogBase::Send(TIdBytes& VBuffer) {
    if (Active()) LogSentText(EventTime(), BlockText(VBuffer, FSendState, FSendLock));
    TIdConnectionIntercept::Send(VBuffer);
}

const String& TIdLogBase::EventTime() const {
    static const String KNoTime;
    return LogTime() ? CurrentLogTimeText() : KNoTime;
}

String TIdLogBase::BlockText(const TIdBytes& ABuffer, TIdLogMaskState& AState, std::mutex& ALock) const {
    String LText = IdBytesToText(ABuffer);
    {
        std::lock_guard<std::mutex> LGuard(ALock);
        LText = FMask->Apply(std::move(LText), &AState);
    }
    if (ReplaceCRLF()) LText = ReplaceLogLineBreaks(std::move(LText));
    return LText;
}

}  // namespace qzv
