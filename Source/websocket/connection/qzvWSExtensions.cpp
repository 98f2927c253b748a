#include "websocket/connection/qzvWSExtensions.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

constexpr uint8_t KRSV1 = 0x40;
// A raw inflate with the largest window reads any window a peer may use.
constexpr int32_t KInflateWindowBits = 15;
// zlib has no raw deflate with a window of 8 (it refuses the value).
constexpr int32_t KSmallestRawDeflateWindow = 9;
// The decompression's output buffer.
constexpr size_t KInflateChunk = 65536;
// zlib counts in 32 bits: larger messages go through it in pieces.
constexpr size_t KZlibPiece = size_t{1} << 30;

// Appends ABytes to AHistory and keeps only its last KDeflateHistorySize
// bytes.
void AddToHistory(TIdBytes& AHistory, const uint8_t* ABytes, size_t ACount) {
    const size_t KMax = static_cast<size_t>(KDeflateHistorySize);
    if (ACount >= KMax) {
        AHistory.assign(ABytes + (ACount - KMax), ABytes + ACount);
        return;
    }
    AHistory.insert(AHistory.end(), ABytes, ABytes + ACount);
    if (AHistory.size() > KMax) AHistory.erase(AHistory.begin(), AHistory.end() - static_cast<ptrdiff_t>(KMax));
}

// The last bytes of the history that a window of AWindowBits can reach.
void SetDictionary(z_stream& AStream, const TIdBytes& AHistory, int32_t AWindowBits, bool ADeflating) {
    if (AHistory.empty()) return;
    const size_t LReach = std::min(AHistory.size(), size_t{1} << AWindowBits);
    const Bytef* LStart = AHistory.data() + (AHistory.size() - LReach);
    if (ADeflating)
        CheckDeflateResult(deflateSetDictionary(&AStream, LStart, static_cast<uInt>(LReach)));
    else
        CheckInflateResult(inflateSetDictionary(&AStream, LStart, static_cast<uInt>(LReach)));
}

// The whole content of a stream.
TIdBytes ContentOf(TStream& AStream) {
    if (auto* LMemory = dynamic_cast<TCustomMemoryStream*>(&AStream)) {
        const auto* LData = static_cast<const uint8_t*>(LMemory->Memory());
        return TIdBytes(LData, LData + LMemory->Size());
    }
    TIdBytes LBytes(static_cast<size_t>(AStream.Size()));
    AStream.SetPosition(0);
    if (!LBytes.empty()) AStream.ReadBuffer(LBytes.data(), static_cast<int64_t>(LBytes.size()));
    return LBytes;
}

// Replaces a stream's content; position 0.
void ReplaceContent(TStream& AStream, const uint8_t* ABytes, size_t ACount) {
    AStream.SetSize(0);
    AStream.SetPosition(0);
    if (ACount > 0) AStream.WriteBuffer(ABytes, static_cast<int64_t>(ACount));
    AStream.SetPosition(0);
}

// The pieces of AText between the separators.
std::vector<String> SplitAt(const String& AText, char ASeparator) {
    std::vector<String> L;
    size_t LStart = 0;
    for (;;) {
        const size_t LEnd = AText.find(ASeparator, LStart);
        L.push_back(AText.substr(LStart, LEnd == String::npos ? String::npos : LEnd - LStart));
        if (LEnd == String::npos) return L;
        LStart = LEnd + 1;
    }
}

bool IsDecimal(const String& AText) {
    return !AText.empty() &&
           std::all_of(AText.begin(), AText.end(), [](char C) { return std::isdigit(static_cast<unsigned char>(C)); });
}

// One parameter of an extension element: its name and, after "=", its value
// (a quoted value loses its quotes, RFC 7692 7.1).
struct TParameter {
    String Name;
    String Value;
    bool HasValue = false;
};

TParameter ParseParameter(const String& AText) {
    TParameter L;
    const size_t LEquals = AText.find('=');
    L.Name = Trim(AText.substr(0, LEquals));
    if (LEquals != String::npos) {
        L.HasValue = true;
        L.Value = Trim(AText.substr(LEquals + 1));
        if (L.Value.size() >= 2 && L.Value.front() == '"' && L.Value.back() == '"')
            L.Value = L.Value.substr(1, L.Value.size() - 2);
    }
    return L;
}

// A window value of a handshake: decimal only, else the platform's
// conversion error.
int32_t WindowValue(const TParameter& AParameter) {
    if (!IsDecimal(AParameter.Value) || AParameter.Value.size() > 9)
        throw EConvertError("'" + AParameter.Value + "' is not a valid integer value");
    return StrToInt(AParameter.Value);
}

}  // namespace

//--- TqzvWSExtension_Base ----------------------------------------------------

void TqzvWSExtension_Base::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvWSExtension_Base*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    FEnabled = S->FEnabled;
}

String TqzvWSExtension_Base::GetHeaderExtension() { return KSecWebSocketExtensions + FHeaderExtension; }

bool TqzvWSExtension_Base::DecodeExtension(const String&) { return false; }

void TqzvWSExtension_Base::DecodeHeader(uint8_t AByte) {
    if (FActive) FMessageCompressed = (AByte & KRSV1) != 0;
}

void TqzvWSExtension_Base::EncodeHeader(uint8_t& AByte) {
    if (FActive) AByte |= KRSV1;
}

void TqzvWSExtension_Base::CheckWindowBits(int32_t AValue) {
    if (AValue < 8 || AValue > 15) throw TqzvWSException(Format(RSInvalidWindowBits, {AValue}));
}

bool TqzvWSExtension_Base::Deflate(TStream& AStream, int32_t ALevel, int32_t AWindowBits, int32_t AMemLevel,
                                   bool AUseHistory) {
    if (AWindowBits < KSmallestRawDeflateWindow) return false;
    // A memory stream's bytes are read in place; they stay until the
    // result replaces them.
    TIdBytes LCopy;
    const uint8_t* LIn;
    size_t LInSize;
    if (auto* LMemory = dynamic_cast<TCustomMemoryStream*>(&AStream)) {
        LIn = static_cast<const uint8_t*>(LMemory->Memory());
        LInSize = static_cast<size_t>(LMemory->Size());
    } else {
        LCopy = ContentOf(AStream);
        LIn = LCopy.data();
        LInSize = LCopy.size();
    }

    z_stream LZ{};
    CheckDeflateResult(deflateInit2(&LZ, ALevel, Z_DEFLATED, -AWindowBits, AMemLevel, Z_DEFAULT_STRATEGY));
    TScopeExit LEnd([&LZ] { deflateEnd(&LZ); });
    if (AUseHistory) SetDictionary(LZ, FDefStream, AWindowBits, true);

    // The bound of one deflate call, plus the sync flush's empty block and
    // the final block.
    TIdBytes LOutput(deflateBound(&LZ, static_cast<uLong>(LInSize)) + 16);
    size_t LProduced = 0;
    size_t LFed = 0;
    auto LFeed = [&] {
        const size_t N = std::min(LInSize - LFed, KZlibPiece);
        LZ.next_in = const_cast<Bytef*>(LIn + LFed);
        LZ.avail_in = static_cast<uInt>(N);
        LFed += N;
    };
    // Runs deflate until the piece is taken and, when flushing, all output
    // is out (Z_FINISH: until the stream's end).
    auto LRun = [&](int AFlush) {
        for (;;) {
            if (LProduced == LOutput.size()) LOutput.resize(LOutput.size() * 2);
            const size_t LRoom = std::min(LOutput.size() - LProduced, KZlibPiece);
            LZ.next_out = LOutput.data() + LProduced;
            LZ.avail_out = static_cast<uInt>(LRoom);
            const int LResult = deflate(&LZ, AFlush);
            LProduced += LRoom - LZ.avail_out;
            // No progress possible is no failure: the step is done.
            if (LResult == Z_BUF_ERROR) return;
            CheckDeflateResult(LResult);
            if (AFlush == Z_FINISH ? LResult == Z_STREAM_END : (LZ.avail_in == 0 && LZ.avail_out != 0)) return;
        }
    };
    do {
        LFeed();
        LRun(LFed < LInSize ? Z_NO_FLUSH : Z_SYNC_FLUSH);
    } while (LFed < LInSize);
    LRun(Z_FINISH);

    AddToHistory(FDefStream, LIn, LInSize);
    // Without the sync flush's 00 00 FF FF and the final block 03 00.
    if (LProduced >= 7) LProduced -= 6;
    ReplaceContent(AStream, LOutput.data(), LProduced);
    return true;
}

void TqzvWSExtension_Base::Inflate(TStream& AStream, int64_t AMaxSize) {
    TIdBytes LInput = ContentOf(AStream);
    LInput.insert(LInput.end(), std::begin(KDeflateTail), std::end(KDeflateTail));
    if (FReadBytes.empty()) FReadBytes.resize(KInflateChunk);

    z_stream LZ{};
    CheckInflateResult(inflateInit2(&LZ, -KInflateWindowBits));
    TScopeExit LEnd([&LZ] { inflateEnd(&LZ); });
    SetDictionary(LZ, FInfStream, KInflateWindowBits, false);

    // The output goes straight into the stream, which never holds more than
    // the limit allows.
    AStream.SetSize(0);
    AStream.SetPosition(0);
    int64_t LTotal = 0;
    size_t LFed = 0;
    int LResult = Z_OK;
    while (LResult != Z_STREAM_END) {
        if (LZ.avail_in == 0 && LFed < LInput.size()) {
            const size_t N = std::min(LInput.size() - LFed, KZlibPiece);
            LZ.next_in = LInput.data() + LFed;
            LZ.avail_in = static_cast<uInt>(N);
            LFed += N;
        }
        LZ.next_out = FReadBytes.data();
        LZ.avail_out = static_cast<uInt>(FReadBytes.size());
        LResult = inflate(&LZ, Z_NO_FLUSH);
        if (LResult == Z_NEED_DICT) LResult = Z_DATA_ERROR;
        if (LResult != Z_BUF_ERROR) CheckInflateResult(LResult);
        const size_t LCount = FReadBytes.size() - LZ.avail_out;
        if (AMaxSize > 0 && LTotal + static_cast<int64_t>(LCount) > AMaxSize) {
            AStream.SetSize(0);
            throw EInflateLimitError(Format(RSInflatedTooLarge, {static_cast<long long>(AMaxSize)}), Z_BUF_ERROR);
        }
        if (LCount > 0) AStream.WriteBuffer(FReadBytes.data(), static_cast<int64_t>(LCount));
        LTotal += static_cast<int64_t>(LCount);
        // No progress before the end the tail provides: the message was cut
        // or corrupt.
        if (LResult == Z_BUF_ERROR) EDecompressionError::RaiseException(Z_DATA_ERROR);
    }

    // The history takes the output, read back from the stream.
    if (auto* LMemory = dynamic_cast<TCustomMemoryStream*>(&AStream)) {
        AddToHistory(FInfStream, static_cast<const uint8_t*>(LMemory->Memory()), static_cast<size_t>(LTotal));
    } else {
        const TIdBytes LPlain = ContentOf(AStream);
        AddToHistory(FInfStream, LPlain.data(), LPlain.size());
    }
    AStream.SetPosition(0);
}

//--- TqzvWSExtension_DeflateFrame ----------------------------------------------

void TqzvWSExtension_DeflateFrame::Assign(const TPersistent& Source) {
    TqzvWSExtension_Base::Assign(Source);
    const auto* S = dynamic_cast<const TqzvWSExtension_DeflateFrame*>(&Source);
    if (!S) return;
    FMode = S->FMode;
    FWindowBits = S->FWindowBits;
}

String TqzvWSExtension_DeflateFrame::GetHeaderExtension() { return KSecWebSocketExtensions + GetName(); }

bool TqzvWSExtension_DeflateFrame::DecodeExtension(const String& AExtension) {
    return ContainsTextCI(AExtension, KDeflateFrame);
}

bool TqzvWSExtension_DeflateFrame::DeflateFrame(TStream& AStream) {
    return Deflate(AStream, Z_DEFAULT_COMPRESSION, FWindowBits, 1, true);
}

void TqzvWSExtension_DeflateFrame::InflateFrame(TStream& AStream, int64_t AMaxSize) { Inflate(AStream, AMaxSize); }

void TqzvWSExtension_DeflateFrame::SetWindowBits(int32_t AValue) {
    CheckWindowBits(AValue);
    FWindowBits = AValue;
}

//--- TqzvWSExtension_PerMessage_Deflate ------------------------------------------

namespace {
constexpr const char* KClientMaxWindowBits = "client_max_window_bits";
constexpr const char* KClientNoContextTakeover = "client_no_context_takeover";
constexpr const char* KServerMaxWindowBits = "server_max_window_bits";
// The spelling older peers of this design read and write.
constexpr const char* KServMaxWindowBits = "serv_max_window_bits";
constexpr const char* KServerNoContextTakeover = "server_no_context_takeover";
}  // namespace

void TqzvWSExtension_PerMessage_Deflate::Assign(const TPersistent& Source) {
    TqzvWSExtension_Base::Assign(Source);
    const auto* S = dynamic_cast<const TqzvWSExtension_PerMessage_Deflate*>(&Source);
    if (!S) return;
    FMode = S->FMode;
    FServerMaxWindowBits = S->FServerMaxWindowBits;
    FServerNoContextTakeOver = S->FServerNoContextTakeOver;
    FClientMaxWindowBits = S->FClientMaxWindowBits;
    FClientNoContextTakeOver = S->FClientNoContextTakeOver;
    FMemLevel = S->FMemLevel;
}

String TqzvWSExtension_PerMessage_Deflate::GetName() {
    return FMode == appClient ? String(KPerMessageDeflate) + "; " + KClientMaxWindowBits : String(KPerMessageDeflate);
}

// GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert, a
// false positive of its own: the strings are distinct.
QZV_GCC_WARNING_OFF("-Wrestrict")
String TqzvWSExtension_PerMessage_Deflate::GetHeaderExtension() {
    if (FMode != appClient) return KSecWebSocketExtensions + FHeaderExtension;
    // The client window once: bare (the server may choose) or with the
    // limit this client keeps to.
    String LOffer = GetName();
    if (FClientMaxWindowBits != 15) LOffer += "=" + IntToStr(FClientMaxWindowBits);
    if (FClientNoContextTakeOver) LOffer += String(";") + KClientNoContextTakeover;
    if (FServerMaxWindowBits != 15) LOffer += String(";") + KServerMaxWindowBits + "=" + IntToStr(FServerMaxWindowBits);
    if (FServerNoContextTakeOver) LOffer += String(";") + KServerNoContextTakeover;
    return KSecWebSocketExtensions + LOffer;
}
QZV_GCC_WARNING_ON

// GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert, a
// false positive of its own: the strings are distinct.
QZV_GCC_WARNING_OFF("-Wrestrict")
bool TqzvWSExtension_PerMessage_Deflate::DecodeExtension(const String& AExtension) {
    if (!ContainsTextCI(AExtension, KPerMessageDeflate)) return false;
    FHeaderExtension = GetName();
    for (const String& LPart : SplitAt(AExtension, ';')) {
        const TParameter P = ParseParameter(LPart);
        const bool LServerWindow = SameText(P.Name, KServerMaxWindowBits) || SameText(P.Name, KServMaxWindowBits);
        if (SameText(P.Name, KClientMaxWindowBits)) {
            if (P.HasValue) SetClientMaxWindowBits(WindowValue(P));
            FHeaderExtension += String(";") + KClientMaxWindowBits + "=" + IntToStr(FClientMaxWindowBits);
        } else if (SameText(P.Name, KClientNoContextTakeover) && !P.HasValue) {
            FHeaderExtension += String(";") + KClientNoContextTakeover;
            FClientNoContextTakeOver = true;
        } else if (LServerWindow) {
            if (P.HasValue) SetServerMaxWindowBits(WindowValue(P));
            // The answer speaks the element's own spelling.
            FHeaderExtension += ";" + LowerCase(P.Name) + "=" + IntToStr(FServerMaxWindowBits);
        } else if (SameText(P.Name, KServerNoContextTakeover) && !P.HasValue) {
            FHeaderExtension += String(";") + KServerNoContextTakeover;
            FServerNoContextTakeOver = true;
        }
    }
    return true;
}
QZV_GCC_WARNING_ON

bool TqzvWSExtension_PerMessage_Deflate::DeflateFrame(TStream& AStream) {
    const bool LServer = FMode == appServer;
    const int32_t LWindow = LServer ? FServerMaxWindowBits : FClientMaxWindowBits;
    const bool LNoContext = LServer ? FServerNoContextTakeOver : FClientNoContextTakeOver;
    return Deflate(AStream, 1, LWindow, FMemLevel, !LNoContext);
}

void TqzvWSExtension_PerMessage_Deflate::InflateFrame(TStream& AStream, int64_t AMaxSize) {
    Inflate(AStream, AMaxSize);
}

void TqzvWSExtension_PerMessage_Deflate::SetServerMaxWindowBits(int32_t AValue) {
    CheckWindowBits(AValue);
    FServerMaxWindowBits = AValue;
}

void TqzvWSExtension_PerMessage_Deflate::SetClientMaxWindowBits(int32_t AValue) {
    CheckWindowBits(AValue);
    FClientMaxWindowBits = AValue;
}

//--- TqzvWSExtensions --------------------------------------------------------------

void TqzvWSExtensions::Assign(const TPersistent& Source) {
    const auto* S = dynamic_cast<const TqzvWSExtensions*>(&Source);
    if (!S) return TPersistent::Assign(Source);
    SetMode(S->FMode);
    FDeflateFrame.Assign(S->FDeflateFrame);
    FPerMessage_Deflate.Assign(S->FPerMessage_Deflate);
}

void TqzvWSExtensions::SetMode(TwsApplicationMode AValue) {
    FMode = AValue;
    FDeflateFrame.SetMode(AValue);
    FPerMessage_Deflate.SetMode(AValue);
}

void TqzvWSExtensions::DecodeExtensions(const String& AExtensions) {
    for (const String& LElement : SplitAt(AExtensions, ',')) {
        if (FPerMessage_Deflate.Enabled() && !FPerMessage_Deflate.Active())
            FPerMessage_Deflate.SetActive(FPerMessage_Deflate.DecodeExtension(LElement));
        // An element that does not name it leaves an agreed deflate-frame
        // as it is.
        if (FDeflateFrame.Enabled() && !FPerMessage_Deflate.Active() && !FDeflateFrame.Active())
            FDeflateFrame.SetActive(FDeflateFrame.DecodeExtension(LElement));
    }
    // Both use RSV1: permessage-deflate wins over an earlier deflate-frame.
    if (FPerMessage_Deflate.Active()) FDeflateFrame.SetActive(false);
    FExtensionNegotiated = Compression();
}

void TqzvWSExtensions::WriteHeader(TStrings& AHeader) {
    const bool LOffer = FMode == appClient;
    if (LOffer ? FPerMessage_Deflate.Enabled() : FPerMessage_Deflate.Active())
        AHeader.Add(FPerMessage_Deflate.GetHeaderExtension());
    if (LOffer ? FDeflateFrame.Enabled() : FDeflateFrame.Active()) AHeader.Add(FDeflateFrame.GetHeaderExtension());
}

void TqzvWSExtensions::DecodeHeader(uint8_t AByte) {
    FPerMessage_Deflate.DecodeHeader(AByte);
    FDeflateFrame.DecodeHeader(AByte);
}

void TqzvWSExtensions::EncodeHeader(uint8_t& AByte) {
    FPerMessage_Deflate.EncodeHeader(AByte);
    FDeflateFrame.EncodeHeader(AByte);
}

void TqzvWSExtensions::ReadStream(TStream& AStream, int64_t AMaxSize) {
    if (AStream.Size() == 0) return;
    if (FPerMessage_Deflate.Active()) {
        if (FPerMessage_Deflate.MessageCompressed()) FPerMessage_Deflate.InflateFrame(AStream, AMaxSize);
    } else if (FDeflateFrame.Active() && FDeflateFrame.MessageCompressed()) {
        FDeflateFrame.InflateFrame(AStream, AMaxSize);
    }
}

bool TqzvWSExtensions::WriteStream(TStream& AStream) {
    if (AStream.Size() == 0) return false;
    if (FPerMessage_Deflate.Active()) return FPerMessage_Deflate.DeflateFrame(AStream);
    if (FDeflateFrame.Active()) return FDeflateFrame.DeflateFrame(AStream);
    return false;
}

const TStringList& TqzvWSExtensions::List() {
    FList.Clear();
    if (FPerMessage_Deflate.Active()) FList.Add(FPerMessage_Deflate.GetName());
    if (FDeflateFrame.Active()) FList.Add(FDeflateFrame.GetName());
    return FList;
}

}  // namespace qzv
