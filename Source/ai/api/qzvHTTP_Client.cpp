/*
 * Sends HTTP requests with a chosen TLS library, proxy, bearer token and log, and reads
 * server-sent events as text. DoHTTPRequest sets the order: token, log, then IO handler and proxy
 * for the URL's scheme, and last the inherited request. Token sources answer through binding
 * objects, perhaps on another thread, and FTokenLock with FTokenArrived hands the result to the
 * waiting request. Log masking and UTF-8 decoding both work on blocks cut at arbitrary places, so
 * each carries state from one block to the next.
 */
#include "ai/api/qzvHTTP_Client.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ai/jwt/qzvHTTP_JWT_Client.h"
#include "foundation/base/qzvBase_Helpers.h"
#include "foundation/core/qzvIdException.h"
#include "foundation/io/qzvIdIOHandlerStack.h"
#include "foundation/io/qzvIdLogFileBase.h"
#include "foundation/tcp/qzvIdSocks.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/http/qzvIdConnectThroughHttpProxy.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"
#include "security_http/tls/qzvSSL_SChannel_Net.h"
#include "websocket/oauth/qzvHTTP_OAuth_Client.h"

namespace qzv {

//--- Options -------------------------------------------------------------------------------

TqzvIdHTTPTLS_Options::TqzvIdHTTPTLS_Options() { VerifyCertificate = true; }

// The cast is to the base options type, so options of a sibling class are copied too. The ALPN
// list goes over as text, which leaves each object with a list of its own.
void TqzvIdHTTPTLS_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvTCPTLS_Options*>(&Source);
    if (!S) return TqzvTCPTLS_Options::Assign(Source);
    CertFile = S->CertFile;
    KeyFile = S->KeyFile;
    Password = S->Password;
    RootCertFile = S->RootCertFile;
    Version = S->Version;
    VerifyCertificate = S->VerifyCertificate;
    IOHandler = S->IOHandler;
    ALPNProtocols.SetText(S->ALPNProtocols.Text());
    OpenSSL_Options.Assign(S->OpenSSL_Options);
    SChannel_Options.Assign(S->SChannel_Options);
}

void TqzvHttpLogFile::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHttpLogFile*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    FileName = S->FileName;
}

// Only the pointers to the token sources are copied, so both option sets then refer to the same
// components.
void TqzvHTTPAuthentication_Token::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvHTTPAuthentication_Token*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    OAuth = S->OAuth;
    JWT = S->JWT;
    ReadTimeout = S->ReadTimeout;
}

void TqzvIdHTTPAuthentication_Options::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvIdHTTPAuthentication_Options*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    Token.Assign(S->Token);
}

//--- UTF-8 pieces --------------------------------------------------------------------------

namespace {

// U+FFFD in UTF-8, which stands in for bytes that form no character.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the sequence a lead byte starts; 0 for a byte that starts
// none.
inline size_t SequenceLength(uint8_t ALead) {
    if (ALead < 0x80) return 1;
    // Bytes 80 to BF only continue a sequence, and C0 and C1 could start nothing but overlong
    // forms of ASCII.
    if (ALead < 0xC2) return 0;
    if (ALead < 0xE0) return 2;
    if (ALead < 0xF0) return 3;
    return ALead < 0xF5 ? 4 : 0;
}

// The second byte's range excludes overlong forms, surrogates and code
// points past U+10FFFF.
inline bool SecondByteFits(uint8_t ALead, uint8_t AByte) {
    switch (ALead) {
        // E0 80 would begin an overlong form, ED A0 the surrogate D800 and F4 90 the value 110000,
        // so these leads narrow the usual range of 80 to BF.
        case 0xE0: return AByte >= 0xA0 && AByte <= 0xBF;
        case 0xED: return AByte >= 0x80 && AByte <= 0x9F;
        case 0xF0: return AByte >= 0x90 && AByte <= 0xBF;
        case 0xF4: return AByte >= 0x80 && AByte <= 0x8F;
        default: return (AByte & 0xC0) == 0x80;
    }
}

// How many of the AAvailable bytes at ABytes belong to the sequence of
// ANeed bytes their lead starts (the lead counts).
inline size_t MatchedLength(const uint8_t* ABytes, size_t AAvailable, size_t ANeed) {
    // E2 82 41 gives 2 with ANeed 3, because 41 breaks the sequence. E2 82 alone also gives 2,
    // because the input ran out. Callers tell the two apart by comparing the result with
    // AAvailable.
    size_t K = 1;
    if (K < ANeed && K < AAvailable) {
        if (!SecondByteFits(ABytes[0], ABytes[1])) return 1;
        K = 2;
    }
    while (K < ANeed && K < AAvailable) {
        if ((ABytes[K] & 0xC0) != 0x80) return K;
        ++K;
    }
    return K;
}

}  // namespace

String TqzvUTF8PieceDecoder::Decode(const uint8_t* ABytes, size_t ACount) {
    String LOut;
    // Only a starting size: an invalid byte turns into three, and the string grows when there are
    // many.
    LOut.reserve(ACount + FHeldCount + 3);
    size_t I = 0;
    if (FHeldCount > 0) {
        // Held bytes are a valid but unfinished start of one character, so FHeldCount is 1 to 3
        // and below LNeed. With E2 82 held and AC arriving, LTaken is 1, all 3 bytes match, and
        // decoding goes on at index 1.
        const size_t LNeed = SequenceLength(FHeld[0]);
        uint8_t LJoined[4];
        std::memcpy(LJoined, FHeld, FHeldCount);
        const size_t LTaken = std::min(LNeed - FHeldCount, ACount);
        std::memcpy(LJoined + FHeldCount, ABytes, LTaken);
        const size_t LMatched = MatchedLength(LJoined, FHeldCount + LTaken, LNeed);
        if (LMatched == LNeed) {
            LOut.append(reinterpret_cast<const char*>(LJoined), LNeed);
            I = LNeed - FHeldCount;
        } else if (LMatched == FHeldCount + LTaken) {
            // The piece was too short to finish it: still held.
            std::memcpy(FHeld, LJoined, LMatched);
            FHeldCount = LMatched;
            return LOut;
        } else {
            LOut += kReplacement;
            I = LMatched - FHeldCount;
        }
        FHeldCount = 0;
    }
    while (I < ACount) {
        // ASCII runs are copied eight bytes at a time.
        const size_t LStart = I;
        while (I + 8 <= ACount) {
            uint64_t LWord;
            std::memcpy(&LWord, ABytes + I, 8);
            // The mask tests the top bit of all eight bytes at once. On a hit, the byte loop below
            // finds the exact end of the run.
            if (LWord & 0x8080808080808080ull) break;
            I += 8;
        }
        while (I < ACount && ABytes[I] < 0x80) ++I;
        LOut.append(reinterpret_cast<const char*>(ABytes + LStart), I - LStart);
        if (I >= ACount) break;
        const size_t LNeed = SequenceLength(ABytes[I]);
        if (LNeed == 0) {
            LOut += kReplacement;
            ++I;
            continue;
        }
        const size_t LMatched = MatchedLength(ABytes + I, ACount - I, LNeed);
        if (LMatched == LNeed) {
            LOut.append(reinterpret_cast<const char*>(ABytes + I), LNeed);
            I += LNeed;
        } else if (I + LMatched == ACount) {
            // The piece ends inside a character. At most three bytes are kept, since LMatched is
            // below LNeed, and the next Decode or Finish settles them.
            std::memcpy(FHeld, ABytes + I, LMatched);
            FHeldCount = LMatched;
            I = ACount;
        } else {
            LOut += kReplacement;
            // The byte that broke the sequence is not skipped, as it may start a character: E2 82
            // 41 gives one replacement and then the letter 41.
            I += LMatched;
        }
    }
    return LOut;
}

String TqzvUTF8PieceDecoder::Finish() {
    // However many bytes are held, they give one replacement, and the decoder is then ready for a
    // new stream.
    if (FHeldCount == 0) return String();
    FHeldCount = 0;
    return kReplacement;
}

//--- The log -------------------------------------------------------------------------------

namespace {

// The blank ends a value in a request line, where the protocol version follows the query.
inline bool IsFormValueEnd(char C) { return C == '&' || C == ' ' || C == '\r' || C == '\n'; }

}  // namespace

String MaskLogMembers(const String& AText, const std::vector<String>& ANames, TqzvLogMemberMaskState& AState) {
    // Starts of values are looked for in the kept tail plus AText, so that a name cut between
    // blocks is still found. Their ends are looked for in AText alone, and only AText is returned.
    // For the name password, the text {"password":"abc"} has its value from index 13 up to 16, and
    // that range is replaced by the mask.
    if (ANames.empty()) return AText;
    // The end of the value starting at AStart; the end of AText when the
    // value goes on into the next block, which AState then notes.
    auto LValueEnd = [&](size_t AStart, bool AJSON) {
        // Both flags are cleared here and one is set again only if the end is not found. Escaped
        // is left alone, so a backslash that ends one block still covers the first character of
        // the next.
        AState.InJSONValue = AState.InFormValue = false;
        for (size_t K = AStart; K < AText.size(); ++K) {
            const char C = AText[K];
            if (!AJSON) {
                if (IsFormValueEnd(C)) return K;
            } else if (AState.Escaped) {
                AState.Escaped = false;
            } else if (C == '\\') {
                AState.Escaped = true;
            } else if (C == '"') {
                return K;
            }
        }
        (AJSON ? AState.InJSONValue : AState.InFormValue) = true;
        return AText.size();
    };
    std::vector<std::pair<size_t, size_t>> LHidden;  // ranges of AText, in order
    // Where the text not yet looked at as a value starts.
    size_t LAt = 0;
    const bool LContinued = AState.InJSONValue || AState.InFormValue;
    if (LContinued) {
        LAt = LValueEnd(0, AState.InJSONValue);
        // LAt is 0 when the value ended exactly at the block border, and then nothing here needs
        // hiding.
        if (LAt > 0) LHidden.push_back({0, LAt});
    }
    // Where each named value starts in AText, and whether it is a JSON
    // string.
    std::vector<std::pair<size_t, bool>> LValues;
    // Positions in LScan below LOffset belong to text that was already handed out. Subtracting
    // LOffset turns the others into positions in AText.
    const String LScan = AState.Tail + AText;
    const size_t LOffset = AState.Tail.size();
    size_t LLongest = 0;
    for (const String& N : ANames) {
        LLongest = std::max(LLongest, N.size());
        if (N.empty()) continue;
        size_t P = 0;
        while ((P = LScan.find(N, P)) != String::npos) {
            const size_t LAfter = P + N.size();
            size_t LValue = String::npos;
            bool LJSON = false;
            // A JSON member needs a quote on both sides of the name, so "my_password" does not
            // match password. Only string values are taken; a number, object or null after the
            // colon is left readable.
            if (P > 0 && LScan[P - 1] == '"' && LAfter < LScan.size() && LScan[LAfter] == '"') {
                size_t K = LAfter + 1;
                while (K < LScan.size() && (LScan[K] == ' ' || LScan[K] == '\t')) ++K;
                if (K < LScan.size() && LScan[K] == ':') {
                    ++K;
                    while (K < LScan.size() && (LScan[K] == ' ' || LScan[K] == '\t')) ++K;
                    if (K < LScan.size() && LScan[K] == '"') {
                        LValue = K + 1;
                        LJSON = true;
                    }
                }
            } else if ((P == 0 || std::strchr("&?\r\n", LScan[P - 1])) && LAfter < LScan.size() &&
                       LScan[LAfter] == '=') {
                // The form needs the name at the start of the scanned text or after a separator,
                // with an equals sign right behind it.
                LValue = LAfter + 1;
            }
            P = LAfter;
            // A value that started in the last block was dealt with there.
            if (LValue == String::npos || LValue < LOffset || (LContinued && LValue == LOffset)) continue;
            // The start may equal AText.size() when the block ends right before the value. Nothing
            // is hidden then, but LValueEnd sets the flag and the next block is masked from its
            // first character.
            LValues.push_back({LValue - LOffset, LJSON});
        }
    }
    // In the order of the text, so that the state left for the next block
    // is that of the last value, and a name inside a hidden value is not
    // taken for a member.
    std::sort(LValues.begin(), LValues.end());
    for (const auto& [LStart, LJSON] : LValues) {
        if (LStart < LAt) continue;
        // A new string starts with no backslash pending, whatever an earlier value left behind.
        if (LJSON) AState.Escaped = false;
        LAt = LValueEnd(LStart, LJSON);
        if (LAt > LStart) LHidden.push_back({LStart, LAt});
    }
    // The tail must hold a whole name plus the quotes, colon and blanks before its value. With the
    // longest default name of 13 characters, 29 are kept. Short blocks add up, because the tail is
    // cut from the old tail and AText together.
    const size_t LKeep = LLongest + 16;
    AState.Tail = LScan.size() > LKeep ? LScan.substr(LScan.size() - LKeep) : LScan;
    if (LHidden.empty()) return AText;
    String LOut;
    LOut.reserve(AText.size());
    size_t LFrom = 0;
    // The ranges are sorted and do not overlap, since a start before the last end was dropped, so
    // a single pass can copy the text between them.
    for (const auto& [LStart, LEnd] : LHidden) {
        LOut.append(AText, LFrom, LStart - LFrom);
        LOut += IdLogMaskText;
        LFrom = LEnd;
    }
    LOut.append(AText, LFrom, String::npos);
    return LOut;
}

void TqzvLogMemberMask::SetNames(const std::vector<String>& ANames) {
    std::lock_guard<std::mutex> LGuard(FLock);
    FNames = ANames;
}

String TqzvLogMemberMask::Masked(const String& AData, TqzvLogMemberMaskState& AState) {
    // The lock is held for the whole scan, so a change of names waits until the block in hand is
    // finished.
    std::lock_guard<std::mutex> LGuard(FLock);
    return MaskLogMembers(AData, FNames, AState);
}

// The client's own log: the file log with member values hidden too.
class TqzvIdHTTPLogFile : public TqzvIdLogFileClient {
public:
    using TqzvIdLogFileClient::TqzvIdLogFileClient;

    void SetSecretMembers(const std::vector<String>& ANames) { FMembers.SetNames(ANames); }

protected:
    void LogReceivedText(const String& ATime, const String& AData) override {
        // The values are hidden before the inherited method gets the text, so what it writes is
        // already masked.
        TqzvIdLogFileClient::LogReceivedText(ATime, FMembers.Received(AData));
    }
    void LogSentText(const String& ATime, const String& AData) override {
        TqzvIdLogFileClient::LogSentText(ATime, FMembers.Sent(AData));
    }

private:
    TqzvLogMemberMask FMembers;
};

//--- Token bindings ------------------------------------------------------------------------

// The handlers bound to a token source: recognisable, so that only this
// client's bindings are removed.
struct TqzvIdHTTP::TTokenBinding {
    // Not owned. UnbindTokenSources compares this pointer to tell this client's handlers from
    // those of another client bound to the same source.
    TqzvIdHTTP* Client;
    void operator()(TObject* Sender, const String& TokenType, const String& Token, const String& Data) const {
        Client->DoAuthToken(Sender, TokenType, Token, Data);
    }
};

struct TqzvIdHTTP::TTokenErrorBinding {
    TqzvIdHTTP* Client;
    void operator()(TObject* Sender, const String& Error, const String& Description, const String& Data) const {
        Client->DoAuthTokenError(Sender, Error, Description, Data);
    }
};

//--- The client ----------------------------------------------------------------------------

TqzvIdHTTP::TqzvIdHTTP(TComponent* AOwner) : TIdHTTP(AOwner), FLogSecretMembers(DefaultLogSecretMembers()) {
    Request()->SetUserAgent(RSqzvHTTPUserAgent);
}

// Also for a client that was not freed through Free: a source must never
// call into a client that is gone.
TqzvIdHTTP::~TqzvIdHTTP() {
    // After BeforeDestruction this finds an empty list and changes nothing, so running both is
    // harmless.
    UnbindTokenSources();
    StopLog();
}

void TqzvIdHTTP::BeforeDestruction() {
    UnbindTokenSources();
    if (FLog) StopLog();
    TIdHTTP::BeforeDestruction();
}

const std::vector<String>& TqzvIdHTTP::DefaultLogSecretMembers() {
    // Each client starts with a copy of these names, which AddLogSecretMember extends for that
    // client alone.
    static const std::vector<String> KNames = {"access_token", "refresh_token", "id_token",
                                               "client_secret", "assertion",    "password"};
    return KNames;
}

void TqzvIdHTTP::AddLogSecret(const String& AText) {
    if (AText.empty()) return;
    // Stored for logs started later, and passed at once to a log that is already running.
    FLogSecrets.push_back(AText);
    if (FLogIntercept) FLogIntercept->Mask().AddSecret(AText);
}

void TqzvIdHTTP::AddLogSecretMember(const String& AName) {
    if (AName.empty()) return;
    FLogSecretMembers.push_back(AName);
    // SetSecretMembers replaces the names, so the full list is passed and not just the new one.
    if (FLogIntercept) FLogIntercept->SetSecretMembers(FLogSecretMembers);
}

void TqzvIdHTTP::SetLog(bool AValue) {
    // Turning the log off takes effect at once. Turning it on only sets the flag, and the next
    // request opens the log.
    if (FLog && !AValue) StopLog();
    FLog = AValue;
}

void TqzvIdHTTP::SetAuthentication(const TqzvIdHTTPAuthentication_Options& AValue) { FAuthentication.Assign(AValue); }

void TqzvIdHTTP::SetTokenClock(TqzvHTTPTokenClock AClock) {
    std::lock_guard<std::mutex> LGuard(FTokenLock);
    FTokenClock = std::move(AClock);
}

// Callers hold FTokenLock, which also guards a change of the clock. A clock set from outside must
// count milliseconds, because the expiry times add milliseconds to it.
uint64_t TqzvIdHTTP::TokenNow() const { return FTokenClock ? FTokenClock() : CurrentTicks64(); }

void TqzvIdHTTP::Notification(TComponent* AComponent, TOperation AOperation) {
    // A component that is going away is dropped from each field that may point to it. Leaving it
    // in FBoundSources would make UnbindTokenSources touch a freed source.
    if (AOperation == opRemove) {
        TqzvHTTPAuthentication_Token& T = FAuthentication.Token;
        if (AComponent == T.OAuth) T.OAuth = nullptr;
        if (AComponent == T.JWT) T.JWT = nullptr;
        std::erase(FBoundSources, AComponent);
        if (AComponent == FTLSHandler) FTLSHandler = nullptr;
        if (AComponent == FProxyIOHandler) FProxyIOHandler = nullptr;
        if (AComponent == FHttpProxy) FHttpProxy = nullptr;
        if (AComponent == FSocksInfo) FSocksInfo = nullptr;
    }
    TIdHTTP::Notification(AComponent, AOperation);
}

void TqzvIdHTTP::DoHTTPRequest(const String& AMethod, const String& AURL, TStream* ASource,
                               TStream* AResponseContent, const std::vector<int16_t>& AIgnoreReplies) {
    // The token comes before the log, so that DeclareRequestSecrets can hide it before the request
    // is sent. If the source reports an error, this raises and no request goes out.
    DoRequestToken();
    if (FLog) {
        StartLog();
        DeclareRequestSecrets();
    } else {
        StopLog();
    }
    // Only the first five letters are compared, in either case; a shorter URL takes the plain
    // branch.
    if (UpperCase(std::string_view(AURL).substr(0, 5)) == "HTTPS") {
        SetupTLSHandler();
        if (FProxy.Enabled) {
            // This needs FTLSHandler, which SetupTLSHandler has made or kept just above.
            SetupProxy(true);
        } else if (FTLSHandler->AssignedTransparentProxy()) {
            // Proxy turned off since the last request: straight to the host.
            if (Connected()) Disconnect();
            FTLSHandler->SetTransparentProxy(nullptr);
        }
    } else {
        // A TLS handler from an earlier request must not carry a plain one. This also closes a
        // connection that is still open, so plain requests do not reuse it.
        ReleaseIOHandler();
        if (FProxy.Enabled) SetupProxy(false);
    }
    TIdHTTP::DoHTTPRequest(AMethod, AURL, ASource, AResponseContent, AIgnoreReplies);
}

//--- TLS, handlers and proxies -----------------------------------------------------------------

void ApplyTlsLibraryOptions(const TqzvSocketOpenSSL_Options& AOptions) {
    // These calls take no handler, so the settings are not tied to the client that makes them.
    switch (AOptions.APIVersion) {
        case oslAPI_1_0: SetTlsApiLevel(TlsApiLevel_1_0); break;
        case oslAPI_1_1: SetTlsApiLevel(TlsApiLevel_1_1); break;
        case oslAPI_3_0: SetTlsApiLevel(TlsApiLevel_3_0); break;
    }
    switch (AOptions.LibPath) {
        case oslpDefaultFolder: SetTlsLibraryFolder(ApplicationFolder()); break;
        case oslpCustomPath: SetTlsLibraryFolder(AOptions.LibPathCustom); break;
        // The folder stays as it was set before.
        case oslpNone: break;
    }
}

void ApplyClientTlsOptions(TIdSSLIOHandlerSocketOpenSSL& AHandler, const TqzvSocketTLS_Options& AOptions) {
    // In pass-through mode the handler sends plain bytes, so this is what turns TLS on.
    AHandler.SetPassThrough(false);
    ApplyTlsLibraryOptions(AOptions.OpenSSL_Options);
    TIdSSLOptions* O = AHandler.SSLOptions();
    switch (AOptions.Version) {
        case tls1_0: O->SetMethod(sslvTLSv1); break;
        case tls1_1: O->SetMethod(sslvTLSv1_1); break;
        case tls1_2: O->SetMethod(sslvTLSv1_2); break;
        case tls1_3: O->SetMethod(sslvTLSv1_3); break;
        // TLS 1.0 and 1.1 only when asked for by name.
        case tlsUndefined: O->SetSSLVersions({sslvTLSv1_2, sslvTLSv1_3}); break;
    }
    AHandler.SetALPNProtocols(&AOptions.ALPNProtocols);
    O->Mode = sslmClient;
    O->RootCertFile = AOptions.RootCertFile;
    O->CertFile = AOptions.CertFile;
    // The key's password is not set here; SetupTLSHandler supplies it through OnGetPassword.
    O->KeyFile = AOptions.KeyFile;
    // An empty set asks for no check of the server's certificate. TqzvIdHTTPTLS_Options turns the
    // check on when it is constructed.
    O->VerifyMode = AOptions.VerifyCertificate ? TIdSSLVerifyModeSet{sslvrfPeer} : TIdSSLVerifyModeSet{};
}

void ApplyClientTlsOptions(TqzvIdSSLIOHandlerSocketSChannel& AHandler, const TqzvSocketTLS_Options& AOptions) {
    AHandler.SetPassThrough(false);
    AHandler.SetTLSVersion(AOptions.Version);
    TqzvSChannelCertificate LCertificate;
    // The certificate can be described by store and hash or by file. Its password travels in the
    // same record, so this handler needs no password callback.
    LCertificate.VerifyCertificate = AOptions.VerifyCertificate;
    LCertificate.CertHash = AOptions.SChannel_Options.CertHash;
    LCertificate.CertStorePath = AOptions.SChannel_Options.CertStorePath;
    LCertificate.CertStoreName = AOptions.SChannel_Options.CertStoreName;
    LCertificate.CertFile = AOptions.CertFile;
    LCertificate.CertFilePassword = AOptions.Password;
    AHandler.SetCertificate(LCertificate);
    AHandler.SetCipherList(AOptions.SChannel_Options.CipherList);
    AHandler.SetALPNProtocols(&AOptions.ALPNProtocols);
}

void TqzvIdHTTP::DoTLSPassword(String& Password) { Password = FTLSOptions.Password; }

void TqzvIdHTTP::SetupTLSHandler() {
    // The options are applied only when a handler is made. A later change to them takes effect
    // after ReleaseIOHandler has dropped the current one, as a plain request does.
    if (FTLSHandler) return;
    if (FTLSOptions.IOHandler == iohSChannel) {
        SetupSChannelHandler();
        return;
    }
    auto* LHandler = new TIdSSLIOHandlerSocketOpenSSL(this);
    ApplyClientTlsOptions(*LHandler, FTLSOptions);
    LHandler->OnGetPassword = [this](String& APassword) { DoTLSPassword(APassword); };
    FTLSHandler = LHandler;
    SetIOHandler(LHandler);
}

void TqzvIdHTTP::SetupSChannelHandler() {
    auto* LHandler = new TqzvIdSSLIOHandlerSocketSChannel(this);
    ApplyClientTlsOptions(*LHandler, FTLSOptions);
    FTLSHandler = LHandler;
    SetIOHandler(LHandler);
}

void TqzvIdHTTP::ReleaseIOHandler() {
    TIdIOHandler* LHandler = IOHandler();
    if (!LHandler) return;
    // The connection is closed while its handler is still attached.
    if (Connected()) Disconnect();
    // A handler the TCP client made for itself is freed here; an owner's is
    // only let go of.
    SetIOHandler(nullptr);
    // The handler may be gone by now, so the pointer is only compared. It is used again only when
    // it is one of the two this client made, and the field is cleared before the object is freed.
    if (LHandler == FTLSHandler) {
        FTLSHandler = nullptr;
        LHandler->Free();
    } else if (LHandler == FProxyIOHandler) {
        FProxyIOHandler = nullptr;
        LHandler->Free();
    }
}

void TqzvIdHTTP::SetupProxy(bool ATLS) {
    TIdIOHandlerStack* LHandler;
    if (ATLS) {
        LHandler = FTLSHandler;
    } else {
        if (!FProxyIOHandler) FProxyIOHandler = new TIdIOHandlerStack(this);
        LHandler = FProxyIOHandler;
    }
    SetIOHandler(LHandler);
    // Keeps the low 16 bits: 8080 stays 8080, while 65616 becomes 80.
    const uint16_t LPort = static_cast<uint16_t>(FProxy.Port & 0xFFFF);
    if (FProxy.ProxyType == pxyHTTP) {
        if (!FHttpProxy) FHttpProxy = new TIdConnectThroughHttpProxy(this);
        // The proxy object is reused but its settings are written again each time, so a change in
        // FProxy counts from the next request.
        FHttpProxy->SetHost(FProxy.Host);
        FHttpProxy->SetPort(LPort);
        FHttpProxy->SetUsername(FProxy.Username);
        FHttpProxy->SetPassword(FProxy.Password);
        FHttpProxy->SetEnabled(FProxy.Enabled);
        // The new proxy is attached before the old one is freed, so the handler does not point at
        // a freed object. The SOCKS branch keeps the same order.
        LHandler->SetTransparentProxy(FHttpProxy);
        if (FSocksInfo) FreeAndNil(FSocksInfo);
    } else {
        if (!FSocksInfo) FSocksInfo = new TIdSocksInfo(this);
        FSocksInfo->SetHost(FProxy.Host);
        FSocksInfo->SetPort(LPort);
        // An empty user name means that no login is offered.
        FSocksInfo->SetAuthentication(FProxy.Username.empty() ? saNoAuthentication : saUsernamePassword);
        FSocksInfo->SetUsername(FProxy.Username);
        FSocksInfo->SetPassword(FProxy.Password);
        FSocksInfo->SetVersion(FProxy.ProxyType == pxySocks4    ? svSocks4
                               : FProxy.ProxyType == pxySocks4A ? svSocks4A
                                                                : svSocks5);
        LHandler->SetTransparentProxy(FSocksInfo);
        if (FHttpProxy) FreeAndNil(FHttpProxy);
    }
}

//--- Logging -------------------------------------------------------------------------------

void TqzvIdHTTP::StartLog() {
    // A running log is kept from request to request, so a new file name counts only after StopLog.
    if (FLogIntercept) return;
    FLogIntercept.reset(new TqzvIdHTTPLogFile(nullptr));
    FLogIntercept->SetFilename(FLogOptions.FileName);
    FLogIntercept->SetReplaceCRLF(false);
    TIdLogMask& LMask = FLogIntercept->Mask();
    // Secrets gathered while no log existed are declared before the log becomes active and is
    // attached.
    for (const String& S : FLogSecrets) LMask.AddSecret(S);
    FLogIntercept->SetSecretMembers(FLogSecretMembers);
    FLogIntercept->SetActive(true);
    SetIntercept(FLogIntercept.get());
}

void TqzvIdHTTP::DeclareRequestSecrets() {
    // StartLog must have run, since FLogIntercept is used unchecked. This is repeated for each
    // request because the token, proxy password and headers can change between them.
    TIdLogMask& LMask = FLogIntercept->Mask();
    LMask.AddSecret(FProxy.Password);
    {
        // A token source may be storing a new token from another thread.
        std::lock_guard<std::mutex> LGuard(FTokenLock);
        LMask.AddSecret(FAuthToken);
    }
    // A credential the caller put in a header line is hidden also where
    // the server repeats it.
    const TIdHeaderList& LHeaders = Request()->CustomHeaders();
    for (int32_t I = 0; I < LHeaders.Count(); ++I) {
        const String LLine = LHeaders.Strings(I);
        const size_t LColon = LLine.find(':');
        if (LColon == String::npos) continue;
        const String LName = LowerCase(Trim(LLine.substr(0, LColon)));
        if (LName != "authorization" && LName != "proxy-authorization") continue;
        const String LValue = Trim(LLine.substr(LColon + 1));
        // The scheme word is cut off. "Authorization: Bearer abc12345" has its colon at 13 and the
        // value's blank at 6, which leaves "abc12345", just long enough to be hidden.
        const size_t LBlank = LValue.find(' ');
        const String LCredential = LBlank == String::npos ? LValue : Trim(LValue.substr(LBlank + 1));
        // Short texts would hide ordinary words.
        if (LCredential.size() >= 8) LMask.AddSecret(LCredential);
    }
}

void TqzvIdHTTP::StopLog() {
    // The IO handler has its own pointer to the intercept, so both pointers are cleared before the
    // log object is freed. An intercept on the handler is removed even when this client has no
    // log.
    if (TIdIOHandler* LHandler = IOHandler()) {
        if (LHandler->Intercept()) LHandler->SetIntercept(nullptr);
    }
    SetIntercept(nullptr);
    FLogIntercept.reset();
}

//--- Server-sent events --------------------------------------------------------------------

void TqzvIdHTTP::GetSSE(const String& aURL, const String& aCharset) {
    // Only whether aCharset is empty matters here; the reply is decoded as UTF-8 either way.
    Request()->SetAccept(aCharset.empty() ? "text/event-stream" : "text/event-stream;charset=UTF-8");
    Request()->SetCacheControl("no-store");
    if (!FEventStream) {
        FEventStream = std::make_unique<TIdEventStream>();
        FEventStream->OnWrite = [this](const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount, int32_t& VResult) {
            DoEventStreamWrite(ABuffer, AOffset, ACount, VResult);
        };
    }
    // A fresh decoder keeps half a character from an earlier stream out of this one.
    FSSEDecoder = TqzvUTF8PieceDecoder();
    FSSECancelled = false;
    try {
        Get(aURL, FEventStream.get());
    } catch (const EIdSilentException&) {
    } catch (...) {
        // A cancel closes the connection under the read: what that raises
        // is the cancel's doing.
        if (!FSSECancelled) throw;
    }
    // A stream that ended inside a character gives one last message with the replacement. LCancel
    // is not read afterwards, as nothing is left to cancel.
    const String LTail = FSSEDecoder.Finish();
    if (!LTail.empty() && !FSSECancelled && OnSSEMessage) {
        bool LCancel = false;
        OnSSEMessage(this, LTail, LCancel);
    }
}

void TqzvIdHTTP::DoEventStreamWrite(const TIdBytes& ABuffer, int32_t AOffset, int32_t ACount, int32_t& VResult) {
    // Reports the whole block as taken, even when its text is dropped.
    VResult = ACount;
    if (!OnSSEMessage || ACount <= 0 || FSSECancelled) return;
    // The handler gets text as it arrives, cut wherever the blocks were cut, and not split into
    // events.
    const String LText = FSSEDecoder.Decode(ABuffer.data() + AOffset, static_cast<size_t>(ACount));
    // The block held only part of a character, which waits for the next one.
    if (LText.empty()) return;
    bool LCancel = false;
    OnSSEMessage(this, LText, LCancel);
    if (LCancel) {
        // Set before Disconnect, because GetSSE swallows the resulting exception only when it sees
        // this flag.
        FSSECancelled = true;
        Disconnect();
    }
}

//--- Bearer tokens -------------------------------------------------------------------------

void TqzvIdHTTP::SetAuthToken(const String& aToken, const String& aTokenType, TDateTime aExpiry) {
    std::lock_guard<std::mutex> LGuard(FTokenLock);
    FAuthToken = aToken;
    FAuthTokenType = aTokenType;
    // Converted now: a later change of the wall clock does not move it.
    const double LMs = (aExpiry - Now()) * 86400000.0;
    const uint64_t LNow = TokenNow();
    // A date counts days, so one hour ahead gives 3600000 milliseconds. DoRequestToken drops a JWT
    // token only when the clock is past the expiry, hence one tick less than now for a time
    // already reached. The check for 0 keeps the unsigned value from wrapping.
    FAuthTokenExpiry = LMs <= 0 ? (LNow > 0 ? LNow - 1 : 0) : LNow + static_cast<uint64_t>(LMs);
    FHasTokenExpiry = true;
}

void TqzvIdHTTP::BindTokenSource(TqzvHTTPComponentClientAuthToken_Base* ASource) {
    // Set on each token request, so this client takes the source back if another handler was bound
    // meanwhile. The list check below keeps the source from being registered twice.
    ASource->OnAuthToken = TTokenBinding{this};
    ASource->OnAuthTokenError = TTokenErrorBinding{this};
    if (std::find(FBoundSources.begin(), FBoundSources.end(), ASource) == FBoundSources.end()) {
        FBoundSources.push_back(ASource);
        ASource->FreeNotification(this);
    }
}

void TqzvIdHTTP::UnbindTokenSources() {
    for (TqzvHTTPComponentClientAuthToken_Base* S : FBoundSources) {
        // target gives null for a handler of another type, which is why the bindings are named
        // structs. Handlers of the owner or of another client stay in place.
        if (const auto* B = S->OnAuthToken.target<TTokenBinding>(); B && B->Client == this) S->OnAuthToken = nullptr;
        if (const auto* B = S->OnAuthTokenError.target<TTokenErrorBinding>(); B && B->Client == this)
            S->OnAuthTokenError = nullptr;
        S->RemoveFreeNotification(this);
    }
    FBoundSources.clear();
}

void TqzvIdHTTP::DoRequestToken() {
    TqzvHTTPAuthentication_Token& T = FAuthentication.Token;
    // Without a source the caller's headers stay untouched.
    if (!T.OAuth && !T.JWT) return;
    std::unique_lock<std::mutex> LLock(FTokenLock);
    // A JWT source's token is used until its expiry; an OAuth token stays.
    if (T.JWT && (!FHasTokenExpiry || TokenNow() > FAuthTokenExpiry)) FAuthToken.clear();
    if (FAuthToken.empty()) {
        // An old error is cleared before the source starts, or it would end the new wait at once.
        // The thread id lets DoAuthTokenError tell whether it was called from inside Start.
        FHasTokenError = false;
        FTokenError.clear();
        FRequestThread = std::this_thread::get_id();
        // Start may call DoAuthToken on this same thread, which takes the lock and would otherwise
        // block forever.
        LLock.unlock();
        {
            TScopeExit LLeft([this] {
                std::lock_guard<std::mutex> LGuard(FTokenLock);
                FRequestThread = std::thread::id();
            });
            // OAuth goes first when both sources are set.
            if (T.OAuth) {
                BindTokenSource(T.OAuth);
                T.OAuth->Start();
            } else {
                BindTokenSource(T.JWT);
                T.JWT->Start();
            }
            LLock.lock();
            // Unsigned 32-bit: 0 sends at once, a negative value waits on.
            const uint32_t LTimeout = static_cast<uint32_t>(T.ReadTimeout);
            const uint64_t LStart = CurrentTicks64();
            while (FAuthToken.empty() && !FHasTokenError) {
                const uint32_t LElapsed = static_cast<uint32_t>(CurrentTicks64() - LStart);
                if (LElapsed >= LTimeout) break;
                // Waits in steps of at most one second and checks again after each: a timeout of
                // 2500 gives waits of 1000, 1000 and 500 when nothing arrives.
                FTokenArrived.wait_for(LLock, std::chrono::milliseconds(std::min<uint32_t>(LTimeout - LElapsed, 1000)));
            }
            // The scope exit takes the lock itself, so it has to be free here.
            LLock.unlock();
        }
        LLock.lock();
        // An error reported by another thread is raised here, in the thread that made the request.
        if (FHasTokenError) {
            FHasTokenError = false;
            const String LError = std::move(FTokenError);
            FTokenError.clear();
            throw Exception(LError);
        }
    }
    // The wait ran out with neither token nor error: the request goes on without a token header.
    if (FAuthToken.empty()) return;
    TIdHeaderList& LHeaders = Request()->CustomHeaders();
    // Runs backwards so that a deletion does not shift lines still to be checked. Removing the old
    // line keeps repeated requests from collecting several.
    for (int32_t I = LHeaders.Count() - 1; I >= 0; --I) {
        if (LowerCase(std::string_view(LHeaders.Strings(I)).substr(0, 13)) == "authorization") LHeaders.Delete(I);
    }
    LHeaders.Add("Authorization: " + FAuthTokenType + " " + FAuthToken);
}

void TqzvIdHTTP::DoAuthToken(TObject* Sender, const String& TokenType, const String& Token, const String& Data) {
    (void)Sender;
    (void)Data;
    {
        std::lock_guard<std::mutex> LGuard(FTokenLock);
        FAuthTokenType = TokenType;
        FAuthToken = Token;
        // Only a JWT token gets an expiry here, counted from its arrival: 3600 seconds become
        // 3600000 milliseconds, and a negative setting counts as 0. The cast comes before the
        // multiplication, so the product does not overflow 32 bits. An empty token does not end
        // the wait.
        if (!Token.empty() && FAuthentication.Token.JWT) {
            FAuthTokenExpiry =
                TokenNow() + static_cast<uint64_t>(std::max(0, FAuthentication.Token.JWT->JWTOptions().RefreshTokenAfter)) * 1000;
            FHasTokenExpiry = true;
        }
    }
    FTokenArrived.notify_all();
}

void TqzvIdHTTP::DoAuthTokenError(TObject* Sender, const String& Error, const String& ErrorDescription,
                                  const String& Data) {
    (void)Sender;
    (void)Data;
    const String LMessage = Format(RSqzvAuthTokenError, {Error, ErrorDescription});
    {
        std::lock_guard<std::mutex> LGuard(FTokenLock);
        // An exception thrown on another thread would not reach the waiting request, so the
        // message is stored instead. With no token request under way, FRequestThread matches no
        // running thread; the error is then only stored, and the next token request clears it.
        if (FRequestThread != std::this_thread::get_id()) {
            // Another thread's: the waiting request raises it.
            FTokenError = LMessage;
            FHasTokenError = true;
            FTokenArrived.notify_all();
            return;
        }
    }
    // The requesting thread, inside the source's Start.
    throw Exception(LMessage);
}

}  // namespace qzv
