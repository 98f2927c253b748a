#include "websocket/server/qzvHTTP_MultipartFormData.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Encodings.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

constexpr std::string_view KBlankLine = "\r\n\r\n";
constexpr std::string_view KFinalMark = "--";

std::string_view ViewOf(const TIdBytes& ABytes) {
    return std::string_view(reinterpret_cast<const char*>(ABytes.data()), ABytes.size());
}

// Up to ACount bytes from AFrom on; fewer where the stream ends.
TIdBytes ReadAt(TStream& AStream, int64_t AFrom, int64_t ACount) {
    TIdBytes LBytes(static_cast<size_t>(ACount));
    AStream.Seek(AFrom, soBeginning);
    int64_t LGot = 0;
    while (LGot < ACount) {
        const int64_t N = AStream.Read(LBytes.data() + LGot, ACount - LGot);
        if (N <= 0) break;
        LGot += N;
    }
    LBytes.resize(static_cast<size_t>(LGot));
    return LBytes;
}

// Browsers and curl send UTF-8; anything else is taken byte by byte.
String ReadText(std::string_view ABytes) {
    const auto* LData = reinterpret_cast<const uint8_t*>(ABytes.data());
    if (CodePageToUnicode(CP_UTF8, MB_ERR_INVALID_CHARS, LData, ABytes.size(), nullptr, 0) >= 0)
        return String(ABytes);
    return IdBytesToRawText(TIdBytes(LData, LData + ABytes.size()));
}

// Reads the body forward in blocks and holds a window of it: the header
// block that follows a delimiter is taken from the window, and the search
// for the next delimiter goes on in it, so every byte is read once. Bytes
// before the current position are let go; a delimiter across the edge of
// two blocks is found, as the bytes that may begin one stay held.
class TBlockReader {
public:
    TBlockReader(TStream& AStream, int32_t ABlockSize) : FStream(AStream), FBlockSize(ABlockSize) {}

    // Up to ACount bytes from AFrom on (fewer where the stream ends); valid
    // until the next call.
    std::string_view View(int64_t AFrom, size_t ACount) {
        MoveTo(AFrom);
        while (Held() < ACount && ReadBlock()) {
        }
        return Data().substr(0, std::min(Held(), ACount));
    }

    // The offset of the first ADelimiter at or after AFrom; -1 when the
    // stream ends first.
    int64_t Find(std::string_view ADelimiter, int64_t AFrom) {
        MoveTo(AFrom);
        for (;;) {
            const size_t P = Data().find(ADelimiter);
            if (P != std::string_view::npos) return FStart + static_cast<int64_t>(P);
            MoveTo(FStart + static_cast<int64_t>(Held() - std::min(Held(), ADelimiter.size() - 1)));
            if (!ReadBlock()) return -1;
        }
    }

    // Someone else moved the stream: the next block seeks first.
    void StreamMoved() { FPositioned = false; }

private:
    size_t Held() const { return FUsed - FHead; }
    std::string_view Data() const { return {reinterpret_cast<const char*>(FBuffer.data()) + FHead, Held()}; }

    // Lets go of the bytes before AOffset; a position outside the window
    // starts an empty one there.
    void MoveTo(int64_t AOffset) {
        if (AOffset < FStart || AOffset > FStart + static_cast<int64_t>(Held())) {
            FHead = FUsed = 0;
            FStart = AOffset;
            FPositioned = false;
            FEnd = false;
            return;
        }
        FHead += static_cast<size_t>(AOffset - FStart);
        FStart = AOffset;
    }

    bool ReadBlock() {
        if (FEnd) return false;
        // Moved down once the bytes let go are at least as many as those
        // held, so moving costs no more than reading them did.
        if (FHead > 0 && FHead >= Held()) {
            std::memmove(FBuffer.data(), FBuffer.data() + FHead, Held());
            FUsed -= FHead;
            FHead = 0;
        }
        if (FBuffer.size() < FUsed + static_cast<size_t>(FBlockSize))
            FBuffer.resize(std::max(FBuffer.size() * 2, FUsed + static_cast<size_t>(FBlockSize)));
        const int64_t LNext = FStart + static_cast<int64_t>(Held());
        if (!FPositioned) {
            FStream.Seek(LNext, soBeginning);
            FPositioned = true;
        }
        const int64_t N = FStream.Read(FBuffer.data() + FUsed, FBlockSize);
        if (N <= 0) {
            FEnd = true;
            return false;
        }
        FUsed += static_cast<size_t>(N);
        return true;
    }

    TStream& FStream;
    int32_t FBlockSize;
    TIdBytes FBuffer;
    size_t FHead = 0;  // the first held byte
    size_t FUsed = 0;  // the end of the held bytes
    int64_t FStart = 0;  // the stream offset of the first held byte
    bool FPositioned = false;
    bool FEnd = false;
};

// The last component of a client's file name: after the last "/" or "\",
// without a drive prefix.
String LastPathComponent(const String& AFileName) {
    const size_t LSlash = AFileName.find_last_of("/\\");
    String LName = LSlash == String::npos ? AFileName : AFileName.substr(LSlash + 1);
    const char LDrive = LName.empty() ? '\0' : LName[0];
    if (LName.size() >= 2 && LName[1] == ':' && ((LDrive >= 'A' && LDrive <= 'Z') || (LDrive >= 'a' && LDrive <= 'z')))
        LName.erase(0, 2);
    return LName;
}

// A name a file may be created under: not empty, not "." or "..", and free
// of control characters (C0, DEL and, in UTF-8, C1).
bool IsUsableFileName(const String& AName) {
    if (AName.empty() || AName == "." || AName == "..") return false;
    for (size_t I = 0; I < AName.size(); ++I) {
        const auto B = static_cast<unsigned char>(AName[I]);
        if (B < 0x20 || B == 0x7F) return false;
        if (B == 0xC2 && I + 1 < AName.size() && static_cast<unsigned char>(AName[I + 1]) <= 0x9F) return false;
    }
    return true;
}

// AName with "-<N>" before its extension (a leading dot starts none).
String NumberedName(const String& AName, int32_t N) {
    const size_t LDot = AName.rfind('.');
    if (LDot == String::npos || LDot == 0) return AName + "-" + IntToStr(N);
    return AName.substr(0, LDot) + "-" + IntToStr(N) + AName.substr(LDot);
}

// Something of that name is there already (a link counts, whatever it
// points to).
bool NameIsTaken(const String& AFileName) {
    return FileExists(AFileName, false) || DirectoryExists(AFileName, false);
}

// A new file APath + VName, never one that exists: a taken name is
// numbered. VName becomes the name created.
TOwned<TFileStream> CreateNewFile(const String& APath, String& VName) {
    for (int32_t N = 0;; ++N) {
        const String LName = N == 0 ? VName : NumberedName(VName, N);
        try {
            TOwned<TFileStream> LFile(new TFileStream(APath + LName, fmCreate | fmExclusive));
            VName = LName;
            return LFile;
        } catch (const EFCreateError&) {
            if (N >= KMultipartMaxNameSuffix || !NameIsTaken(APath + LName)) throw;
        }
    }
}

// AText holds ASubText, ASCII case ignored.
bool ContainsText(std::string_view AText, std::string_view ASubText) {
    return UpperCase(AText).find(UpperCase(ASubText)) != String::npos;
}

// The items of a header line, split at ";" outside double quotes.
std::vector<std::string_view> SplitItems(std::string_view ALine) {
    std::vector<std::string_view> LItems;
    bool LQuoted = false;
    size_t LStart = 0;
    for (size_t I = 0; I < ALine.size(); ++I) {
        if (ALine[I] == '"') {
            LQuoted = !LQuoted;
        } else if (ALine[I] == ';' && !LQuoted) {
            LItems.push_back(ALine.substr(LStart, I - LStart));
            LStart = I + 1;
        }
    }
    LItems.push_back(ALine.substr(LStart));
    return LItems;
}

}  // namespace

TqzvHTTPMultipartFormDataDecoder::TqzvHTTPMultipartFormDataDecoder(TComponent* AOwner)
    : TqzvHTTPComponent_Base(AOwner) {}

String TqzvHTTPMultipartFormDataDecoder::GetHeaderParameter(const String& AHeaderText, const String& AName) const {
    const String LMark = AName + "=";
    std::string_view LRest = AHeaderText;
    while (!LRest.empty()) {
        const size_t LEnd = LRest.find_first_of("\r\n");
        const std::string_view LLine = LRest.substr(0, LEnd);
        LRest = LEnd == std::string_view::npos ? std::string_view() : LRest.substr(LEnd + 1);
        if (!ContainsText(LLine, LMark)) continue;
        for (std::string_view LItem : SplitItems(LLine)) {
            const String LTrimmed = Trim(LItem);
            const size_t LEquals = LTrimmed.find('=');
            const String LKey = Trim(std::string_view(LTrimmed).substr(0, LEquals));
            if (!ContainsText(LKey, AName)) continue;
            // The first key that holds the name decides, also when it is
            // another one ("filename" for "name").
            if (!SameText(LKey, AName) || LEquals == String::npos) return String();
            String LValue = LTrimmed.substr(LEquals + 1);
            LValue.erase(std::remove(LValue.begin(), LValue.end(), '"'), LValue.end());
            return LValue;
        }
    }
    return String();
}

void TqzvHTTPMultipartFormDataDecoder::SaveFile(TStream& AStream, int64_t AContentStart, int64_t AContentLength,
                                                String AFileName, const String& APath) {
    String LPath = APath;
    if (OnBeforeSaveFile) OnBeforeSaveFile(this, AFileName, LPath);
    if (!LPath.empty()) LPath = IncludeTrailingPathDelimiter(LPath);
    {
        TOwned<TFileStream> LFile = CreateNewFile(LPath, AFileName);
        if (AContentLength > 0) {
            AStream.Seek(AContentStart, soBeginning);
            LFile->CopyFrom(AStream, AContentLength);
        }
    }
    if (OnAfterSaveFile) OnAfterSaveFile(this, AFileName, LPath);
}

void TqzvHTTPMultipartFormDataDecoder::ReadInput(TStream& AStream, int64_t AContentStart, int64_t AContentLength,
                                                 const String& AName) {
    if (!OnReadInput || AContentLength > KMultipartFieldValueCap) return;
    const TIdBytes LValue = ReadAt(AStream, AContentStart, AContentLength);
    OnReadInput(this, AName, ReadText(ViewOf(LValue)));
}

void TqzvHTTPMultipartFormDataDecoder::ExtractFiles(TStream& AStream, const String& ABoundary, const String& APath) {
    // "--" alone would cut every part apart wherever two dashes stand.
    if (ABoundary.empty()) return;
    const String LDelimiter = "--" + ABoundary;
    TBlockReader LReader(AStream, FReadBlockSize);
    enum TPart { ptNone, ptFile, ptField } LPending = ptNone;
    String LName;
    int64_t LContentStart = 0;
    int64_t LFrom = 0;
    for (;;) {
        const int64_t LAt = LReader.Find(LDelimiter, LFrom);
        // A part whose delimiter never comes is dropped.
        if (LAt < 0) return;
        if (LPending != ptNone) {
            // The CR LF before the delimiter belongs to it.
            const int64_t LLength = std::max<int64_t>(0, LAt - 2 - LContentStart);
            if (LPending == ptFile)
                SaveFile(AStream, LContentStart, LLength, LName, APath);
            else
                ReadInput(AStream, LContentStart, LLength, LName);
            LReader.StreamMoved();
            LPending = ptNone;
        }
        const int64_t LAfter = LAt + static_cast<int64_t>(LDelimiter.size());
        const std::string_view LHead = LReader.View(LAfter, KMultipartHeaderBlockCap);
        if (LHead.substr(0, KFinalMark.size()) == KFinalMark) return;
        // Without a blank line within the cap, or with the next delimiter
        // before it, the part is skipped: the scan goes on after this
        // delimiter.
        LFrom = LAfter;
        const size_t LBlank = LHead.find(KBlankLine);
        if (LBlank == std::string_view::npos) continue;
        const std::string_view LHeaderBytes = LHead.substr(0, LBlank + KBlankLine.size());
        if (LHeaderBytes.find(LDelimiter) != std::string_view::npos) continue;
        const String LHeader = ReadText(LHeaderBytes);
        LContentStart = LAfter + static_cast<int64_t>(LHeaderBytes.size());
        LFrom = LContentStart;
        const String LFileName = GetHeaderParameter(LHeader, "filename");
        if (!LFileName.empty()) {
            LName = LastPathComponent(LFileName);
            if (IsUsableFileName(LName)) LPending = ptFile;
        } else {
            LName = GetHeaderParameter(LHeader, "name");
            if (!LName.empty()) LPending = ptField;
        }
    }
}

}  // namespace qzv
