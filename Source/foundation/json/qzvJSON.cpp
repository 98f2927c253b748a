#include "foundation/json/qzvJSON.h"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/qzvBase_Helpers.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

//--- Tables --------------------------------------------------------------------------

// Bytes inside a JSON string: 0 copied as they are; the rest end the fast
// scan.
enum : uint8_t { scPlain, scQuote, scBackslash, scControl, scNonASCII };

constexpr std::array<uint8_t, 256> KStringClass = [] {
    std::array<uint8_t, 256> LTable{};
    for (int C = 0; C < 32; ++C) LTable[C] = scControl;
    for (int C = 0x80; C < 256; ++C) LTable[C] = scNonASCII;
    LTable['"'] = scQuote;
    LTable['\\'] = scBackslash;
    return LTable;
}();

int32_t HexDigit(char AChar) {
    if (AChar >= '0' && AChar <= '9') return AChar - '0';
    if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
    if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
    return -1;
}

bool IsDigit(char AChar) { return AChar >= '0' && AChar <= '9'; }

void AppendUtf8(String& ADest, uint32_t ACodePoint) {
    char LBytes[4];
    size_t LCount;
    if (ACodePoint < 0x80) {
        LBytes[0] = static_cast<char>(ACodePoint);
        LCount = 1;
    } else if (ACodePoint < 0x800) {
        LBytes[0] = static_cast<char>(0xC0 | (ACodePoint >> 6));
        LBytes[1] = static_cast<char>(0x80 | (ACodePoint & 0x3F));
        LCount = 2;
    } else if (ACodePoint < 0x10000) {
        LBytes[0] = static_cast<char>(0xE0 | (ACodePoint >> 12));
        LBytes[1] = static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
        LBytes[2] = static_cast<char>(0x80 | (ACodePoint & 0x3F));
        LCount = 3;
    } else {
        LBytes[0] = static_cast<char>(0xF0 | (ACodePoint >> 18));
        LBytes[1] = static_cast<char>(0x80 | ((ACodePoint >> 12) & 0x3F));
        LBytes[2] = static_cast<char>(0x80 | ((ACodePoint >> 6) & 0x3F));
        LBytes[3] = static_cast<char>(0x80 | (ACodePoint & 0x3F));
        LCount = 4;
    }
    ADest.append(LBytes, LCount);
}

// The length of the well-formed UTF-8 sequence at P (RFC 3629), 0 when
// there is none.
size_t Utf8SequenceLength(const char* P, const char* AEnd) {
    const auto B0 = static_cast<uint8_t>(P[0]);
    size_t LLength;
    uint8_t LLow = 0x80, LHigh = 0xBF;
    if (B0 >= 0xC2 && B0 <= 0xDF) {
        LLength = 2;
    } else if (B0 >= 0xE0 && B0 <= 0xEF) {
        LLength = 3;
        if (B0 == 0xE0) LLow = 0xA0;
        if (B0 == 0xED) LHigh = 0x9F;  // no surrogates
    } else if (B0 >= 0xF0 && B0 <= 0xF4) {
        LLength = 4;
        if (B0 == 0xF0) LLow = 0x90;
        if (B0 == 0xF4) LHigh = 0x8F;
    } else {
        return 0;
    }
    if (static_cast<size_t>(AEnd - P) < LLength) return 0;
    const auto B1 = static_cast<uint8_t>(P[1]);
    if (B1 < LLow || B1 > LHigh) return 0;
    for (size_t I = 2; I < LLength; ++I)
        if ((static_cast<uint8_t>(P[I]) & 0xC0) != 0x80) return 0;
    return LLength;
}

// The lenient number grammar: an optional sign, digits, optionally "."
// and digits, optionally "e" or "E", a sign and digits. The end, or null
// when there is no number at P.
const char* ScanNumber(const char* P, const char* AEnd) {
    if (P < AEnd && (*P == '+' || *P == '-')) ++P;
    const char* LDigits = P;
    while (P < AEnd && IsDigit(*P)) ++P;
    if (P == LDigits) return nullptr;
    if (P < AEnd && *P == '.') {
        const char* LFraction = ++P;
        while (P < AEnd && IsDigit(*P)) ++P;
        if (P == LFraction) return nullptr;
    }
    if (P < AEnd && (*P == 'e' || *P == 'E')) {
        ++P;
        if (P < AEnd && (*P == '+' || *P == '-')) ++P;
        const char* LExponent = P;
        while (P < AEnd && IsDigit(*P)) ++P;
        if (P == LExponent) return nullptr;
    }
    return P;
}

// A number text as JSON writes it: the leading "+" and superfluous leading
// zeros of the lenient form dropped. False when it is no number at all.
bool AppendNumberText(String& ADest, std::string_view AText) {
    const char* P = AText.data();
    const char* const LEnd = P + AText.size();
    if (ScanNumber(P, LEnd) != LEnd) return false;
    if (*P == '+') {
        ++P;
    } else if (*P == '-') {
        ADest += '-';
        ++P;
    }
    while (LEnd - P > 1 && *P == '0' && IsDigit(P[1])) ++P;
    ADest.append(P, static_cast<size_t>(LEnd - P));
    return true;
}

template <class T>
void AppendInteger(String& ADest, T AValue) {
    char LBuffer[24];
    const auto LResult = std::to_chars(LBuffer, LBuffer + sizeof(LBuffer), AValue);
    ADest.append(LBuffer, static_cast<size_t>(LResult.ptr - LBuffer));
}

// The shortest text that reads back as the same double; null for NaN and
// the infinities, which JSON cannot hold.
void AppendDouble(String& ADest, double AValue) {
    if (!std::isfinite(AValue)) {
        ADest += "null";
        return;
    }
    char LBuffer[32];
    const auto LResult = std::to_chars(LBuffer, LBuffer + sizeof(LBuffer), AValue);
    ADest.append(LBuffer, static_cast<size_t>(LResult.ptr - LBuffer));
}

void AppendQuoted(String& ADest, std::string_view AText) {
    ADest += '"';
    AppendJSONEscaped(ADest, AText, false);
    ADest += '"';
}

void AppendStringValue(String& ADest, const Variant& AValue) {
    if (const String* LText = AValue.StringPtr())
        AppendQuoted(ADest, *LText);
    else
        AppendQuoted(ADest, VarToStr(AValue));
}

void AppendNumberValue(String& ADest, const Variant& AValue) {
    switch (AValue.VarType()) {
        case varInteger:
        case varInt64:
            AppendInteger(ADest, AValue.AsInt64());
            return;
        case varDouble:
            AppendDouble(ADest, AValue.AsDouble());
            return;
        case varBoolean:
            ADest += AValue.AsBoolean() ? "true" : "false";
            return;
        case varUString: {
            // Text that is no number goes out as a string, never raw.
            const String& LText = *AValue.StringPtr();
            if (!AppendNumberText(ADest, LText)) AppendQuoted(ADest, LText);
            return;
        }
        default:
            ADest += "null";
    }
}

bool BooleanValue(const Variant& AValue) {
    if (const String* LText = AValue.StringPtr()) return SameText(*LText, "true");
    if (AValue.IsEmpty() || AValue.IsNull()) return false;
    return AValue.AsBoolean();
}

[[noreturn]] void RaiseIntfCastError() { throw EIntfCastError(SIntfCastError); }

TqzvObjectJSON* AsNode(const IqzvObjectJSONPtr& ANode) {
    auto* LNode = dynamic_cast<TqzvObjectJSON*>(ANode.get());
    if (!LNode) RaiseIntfCastError();
    return LNode;
}

//--- The owner list of CreateJSON ----------------------------------------------------

class TOwnerList {
public:
    TOwnerList() = default;
    TOwnerList(const TOwnerList&) = delete;
    TOwnerList& operator=(const TOwnerList&) = delete;
    // Documents never handed to FreeJSON go with the process.
    ~TOwnerList() {
        for (auto It = FOwners.rbegin(); It != FOwners.rend(); ++It) (*It)->Free();
    }

    void Add(TqzvOwnerComponent* AOwner) {
        std::lock_guard<std::mutex> LLock(FLock);
        FOwners.push_back(AOwner);
    }
    // Takes out the owner holding ADocument; null when none does.
    TqzvOwnerComponent* Extract(const IqzvJSON* ADocument) {
        std::lock_guard<std::mutex> LLock(FLock);
        for (auto It = FOwners.begin(); It != FOwners.end(); ++It) {
            if ((*It)->FInstance.get() == ADocument) {
                TqzvOwnerComponent* LOwner = *It;
                FOwners.erase(It);
                return LOwner;
            }
        }
        return nullptr;
    }

private:
    std::mutex FLock;
    std::vector<TqzvOwnerComponent*> FOwners;
};

TOwnerList& Owners() {
    static TOwnerList LOwners;
    return LOwners;
}

}  // namespace

//--- The reader ------------------------------------------------------------------------

// One pass over the bytes: values are decoded straight into the strings of
// the nodes they become. Every step returns False at a fault; the nodes
// appended until then stay.
class TqzvJSONReader {
public:
    explicit TqzvJSONReader(const String& AText) : P(AText.data()), FEnd(AText.data() + AText.size()) {}

    bool ReadDocument(TqzvJSON& ADocument) {
        bool LDone;
        if (P < FEnd && *P == '[') {
            ADocument.FIsArray = true;
            ++P;
            LDone = ReadElements(ADocument, 1);
        } else {
            SkipBlanks();
            LDone = P < FEnd && *P == '{';
            if (LDone) {
                ++P;
                LDone = ReadMembers(ADocument, 1);
            }
        }
        if (LDone) {
            SkipBlanks();
            if (P != FEnd) FValid = false;
        }
        return LDone && FValid;
    }

private:
    // Blanks: space, TAB, LF, CR; form feeds and "#" comments (to the end
    // of the line) are taken too, but are not JSON.
    void SkipBlanks() {
        while (P < FEnd) {
            const char C = *P;
            if (C == ' ' || C == '\n' || C == '\r' || C == '\t') {
                ++P;
            } else if (C == '\f') {
                FValid = false;
                ++P;
            } else if (C == '#') {
                FValid = false;
                while (P < FEnd && *P != '\n' && *P != '\r') ++P;
            } else {
                return;
            }
        }
    }

    // P after a separator: a "," before the closing character, or none
    // between two members, is accepted but not JSON.
    void SkipSeparator(char AClose) {
        SkipBlanks();
        if (P < FEnd && *P == ',') {
            ++P;
            SkipBlanks();
            if (P < FEnd && *P == AClose) FValid = false;
        } else if (P < FEnd && *P != AClose) {
            FValid = false;
        }
    }

    // P after the opening quote; the decoded string goes to VText.
    bool ReadString(String& VText) {
        const char* LRun = P;
        while (P < FEnd && KStringClass[static_cast<uint8_t>(*P)] == scPlain) ++P;
        VText.assign(LRun, static_cast<size_t>(P - LRun));
        if (P < FEnd && *P == '"') {
            ++P;
            return true;
        }
        for (;;) {
            LRun = P;
            while (P < FEnd && KStringClass[static_cast<uint8_t>(*P)] == scPlain) ++P;
            VText.append(LRun, static_cast<size_t>(P - LRun));
            if (P >= FEnd) return false;
            switch (KStringClass[static_cast<uint8_t>(*P)]) {
                case scQuote:
                    ++P;
                    return true;
                case scControl:
                    FValid = false;
                    VText += *P++;
                    break;
                case scNonASCII: {
                    size_t LLength = Utf8SequenceLength(P, FEnd);
                    if (LLength == 0) {
                        FValid = false;
                        LLength = 1;
                    }
                    VText.append(P, LLength);
                    P += LLength;
                    break;
                }
                default:
                    ReadEscape(VText);
            }
        }
    }

    // P at a backslash. An escape that is none keeps its characters: the
    // backslash goes in and the scan goes on after it.
    void ReadEscape(String& VText) {
        if (FEnd - P >= 2) {
            char LDecoded = 0;
            switch (P[1]) {
                case '"':
                case '\\':
                case '/':
                    LDecoded = P[1];
                    break;
                case 'b':
                    LDecoded = '\b';
                    break;
                case 'f':
                    LDecoded = '\f';
                    break;
                case 'n':
                    LDecoded = '\n';
                    break;
                case 'r':
                    LDecoded = '\r';
                    break;
                case 't':
                    LDecoded = '\t';
                    break;
                case 'u':
                    if (ReadUnitEscape(VText)) return;
                    break;
                default:
                    break;
            }
            if (LDecoded) {
                VText += LDecoded;
                P += 2;
                return;
            }
        }
        FValid = false;
        VText += *P++;
    }

    // P at "\u": four hex digits give a UTF-16 unit; a high surrogate joins
    // the low one escaped right after it, and a lone one gives U+FFFD.
    bool ReadUnitEscape(String& VText) {
        const int32_t LUnit = HexUnit(P + 2);
        if (LUnit < 0) return false;
        P += 6;
        uint32_t LCodePoint = static_cast<uint32_t>(LUnit);
        if (LUnit >= 0xD800 && LUnit <= 0xDBFF) {
            const int32_t LLow = FEnd - P >= 6 && P[0] == '\\' && P[1] == 'u' ? HexUnit(P + 2) : -1;
            if (LLow >= 0xDC00 && LLow <= 0xDFFF) {
                LCodePoint =
                    0x10000 + ((static_cast<uint32_t>(LUnit) - 0xD800) << 10) + (static_cast<uint32_t>(LLow) - 0xDC00);
                P += 6;
            } else {
                LCodePoint = 0xFFFD;
            }
        } else if (LUnit >= 0xDC00 && LUnit <= 0xDFFF) {
            LCodePoint = 0xFFFD;
        }
        AppendUtf8(VText, LCodePoint);
        return true;
    }

    // Four hex digits at AAt, or -1.
    int32_t HexUnit(const char* AAt) const {
        if (FEnd - AAt < 4) return -1;
        int32_t LValue = 0;
        for (int I = 0; I < 4; ++I) {
            const int32_t LDigit = HexDigit(AAt[I]);
            if (LDigit < 0) return -1;
            LValue = LValue * 16 + LDigit;
        }
        return LValue;
    }

    // P after "{".
    bool ReadMembers(TqzvJSON& ADocument, int32_t ADepth) {
        for (;;) {
            SkipBlanks();
            if (P >= FEnd) return false;
            if (*P == '}') {
                ++P;
                return true;
            }
            if (*P != '"') return false;
            ++P;
            String LName;
            if (!ReadString(LName)) return false;
            SkipBlanks();
            if (P >= FEnd || *P != ':') return false;
            ++P;
            SkipBlanks();
            if (!ReadValue(ADocument, std::move(LName), ADepth)) return false;
            SkipSeparator('}');
        }
    }

    // P after "[".
    bool ReadElements(TqzvJSON& ADocument, int32_t ADepth) {
        for (;;) {
            SkipBlanks();
            if (P >= FEnd) return false;
            if (*P == ']') {
                ++P;
                return true;
            }
            if (!ReadValue(ADocument, String(), ADepth)) return false;
            SkipSeparator(']');
        }
    }

    // One literal, its case ignored; P moves over its length even when it
    // does not match.
    bool ReadLiteral(TqzvJSON& ADocument, String&& AName, std::string_view AWord, TqzvJSONtype AType) {
        if (static_cast<size_t>(FEnd - P) < AWord.size()) {
            P = FEnd;
            return false;
        }
        const std::string_view LText(P, AWord.size());
        P += AWord.size();
        if (LText != AWord) {
            if (!SameText(LText, AWord)) return false;
            FValid = false;
        }
        ADocument.AppendNode(std::move(AName), AType)->FValue = Variant(String(AWord));
        return true;
    }

    bool ReadValue(TqzvJSON& ADocument, String&& AName, int32_t ADepth) {
        if (P >= FEnd) return false;
        switch (*P) {
            case '"': {
                ++P;
                String LText;
                if (!ReadString(LText)) return false;
                ADocument.AppendNode(std::move(AName), qzvJSONString)->FValue = Variant(std::move(LText));
                return true;
            }
            case '{':
            case '[': {
                if (ADepth >= JSONMaxNesting) {
                    FValid = false;
                    return false;
                }
                const bool LObject = *P == '{';
                ++P;
                TqzvObjectJSON* LNode = ADocument.AppendNode(std::move(AName), LObject ? qzvJSONObject : qzvJSONList);
                TqzvJSON* LNested = LNode->NewNestedDocument();
                LNested->FIsArray = !LObject;
                return LObject ? ReadMembers(*LNested, ADepth + 1) : ReadElements(*LNested, ADepth + 1);
            }
            case 't':
            case 'T':
                return ReadLiteral(ADocument, std::move(AName), "true", qzvJSONBoolean);
            case 'f':
            case 'F':
                return ReadLiteral(ADocument, std::move(AName), "false", qzvJSONBoolean);
            case 'n':
            case 'N':
                return ReadLiteral(ADocument, std::move(AName), "null", qzvJSONNull);
            default: {
                const char* LStart = P;
                const char* LEnd = ScanNumber(P, FEnd);
                if (!LEnd) return false;
                // JSON has no "+" and no leading zeros.
                const char* LDigits = *LStart == '-' || *LStart == '+' ? LStart + 1 : LStart;
                if (*LStart == '+' || (*LDigits == '0' && LEnd - LDigits > 1 && IsDigit(LDigits[1]))) FValid = false;
                P = LEnd;
                ADocument.AppendNode(std::move(AName), qzvJSONNumber)->FValue =
                    Variant(String(LStart, static_cast<size_t>(LEnd - LStart)));
                return true;
            }
        }
    }

    const char* P;
    const char* const FEnd;
    bool FValid = true;
};

//--- TInterfacedComponent ------------------------------------------------------------------

int32_t TInterfacedComponent::_AddRef() {
    ++FRefCount;
    return -1;
}

int32_t TInterfacedComponent::_Release() {
    if (--FRefCount == 0 && FDestroyObject) {
        FDestroyObject = false;
        Free();
    }
    return -1;
}

bool TInterfacedComponent::FreeDeferred() {
    EmptyForFree();
    if (FRefCount <= 0) return false;
    // Nobody owns it any more; the last reference frees it.
    FDestroyObject = true;
    if (TComponent* LOwner = Owner()) LOwner->RemoveComponent(this);
    return true;
}

//--- TqzvObjectJSON ---------------------------------------------------------------------------

TqzvObjectJSON::TqzvObjectJSON(TComponent* AOwner) : TInterfacedComponent(AOwner) {}

TqzvObjectJSON::~TqzvObjectJSON() = default;

TqzvJSON* TqzvObjectJSON::NewNestedDocument() {
    DropNestedDocument();
    auto* LDocument = new TqzvJSON(this);
    FJSONObject = LDocument;
    return LDocument;
}

void TqzvObjectJSON::DropNestedDocument() {
    if (!FJSONObject) return;
    TqzvJSON* LDocument = FJSONObject.get();
    FJSONObject.reset();
    if (LDocument->Owner() == this && LDocument->RefCount() == 0) LDocument->Free();
}

void TqzvObjectJSON::EmptyForFree() {
    if (FDocument) FDocument->Unlist(this);
    DropNestedDocument();
}

IqzvJSONPtr TqzvObjectJSON::JSONObject() {
    if (!FJSONObject) {
        NewNestedDocument();
        if (FJSONType != qzvJSONList) FJSONType = qzvJSONObject;
    }
    return IqzvJSONPtr(FJSONObject.get());
}

void TqzvObjectJSON::SetJSONObject(const IqzvJSONPtr& AValue) {
    TqzvJSON* LDocument = nullptr;
    if (AValue) {
        LDocument = dynamic_cast<TqzvJSON*>(AValue.get());
        if (!LDocument) RaiseIntfCastError();
    }
    if (LDocument == FJSONObject.get()) return;
    TInterfaceRef<TqzvJSON> LNew(LDocument);
    DropNestedDocument();
    FJSONObject = std::move(LNew);
}

IqzvObjectJSONPtr TqzvObjectJSON::Node(const String& AName) { return JSONObject()->Node(AName); }

void TqzvObjectJSON::SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) {
    JSONObject()->SetNode(AName, ANode);
}

IqzvObjectJSONPtr TqzvObjectJSON::Item(int32_t AIndex) { return JSONObject()->Item(AIndex); }

void TqzvObjectJSON::SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) {
    JSONObject()->SetItem(AIndex, ANode);
}

Variant TqzvObjectJSON::Value() {
    switch (FJSONType) {
        case qzvJSONObject:
            return Variant(FJSONObject ? FJSONObject->Text() : String("{}"));
        case qzvJSONList:
            if (!FJSONObject) return Variant(String("[]"));
            FJSONObject->SetIsArray(true);
            return Variant(FJSONObject->Text());
        default:
            return FValue;
    }
}

int32_t TqzvObjectJSON::Count() const { return FJSONObject ? FJSONObject->Count() : 0; }

void TqzvObjectJSON::Clear() { DropNestedDocument(); }

//--- TqzvObjectJSONList ---------------------------------------------------------------------

TqzvObjectJSONList::~TqzvObjectJSONList() { FreeNodes(); }

void TqzvObjectJSONList::BeforeDestruction() {
    FreeNodes();
    TObjectList::BeforeDestruction();
}

void TqzvObjectJSONList::FreeNodes() {
    // Last first, so each node leaves its owner's list from the end.
    for (int32_t I = Count() - 1; I >= 0; --I) {
        TqzvObjectJSON* LNode = Nodes(I);
        Delete(I);
        LNode->FDocument = nullptr;
        LNode->Free();
    }
}

//--- TqzvJSON ------------------------------------------------------------------------------

TqzvObjectJSONList& TqzvJSON::List() {
    if (!FData) FData = new TqzvObjectJSONList;
    return *FData;
}

int32_t TqzvJSON::Count() const { return FData ? FData->Count() : 0; }

int32_t TqzvJSON::IndexOfName(const String& AName) const {
    if (!FData) return -1;
    for (int32_t I = 0; I < FData->Count(); ++I)
        if (FData->Nodes(I)->FName == AName) return I;
    return -1;
}

IqzvObjectJSONPtr TqzvJSON::Node(const String& AName) {
    const int32_t LIndex = IndexOfName(AName);
    return LIndex < 0 ? IqzvObjectJSONPtr() : IqzvObjectJSONPtr(FData->Nodes(LIndex));
}

void TqzvJSON::SetNode(const String& AName, const IqzvObjectJSONPtr& ANode) {
    const int32_t LIndex = IndexOfName(AName);
    if (LIndex >= 0) ReplaceNode(LIndex, ANode);
}

IqzvObjectJSONPtr TqzvJSON::Item(int32_t AIndex) {
    if (AIndex < 0) TList::Error(SListIndexError, AIndex);
    return AIndex < Count() ? IqzvObjectJSONPtr(FData->Nodes(AIndex)) : IqzvObjectJSONPtr();
}

void TqzvJSON::SetItem(int32_t AIndex, const IqzvObjectJSONPtr& ANode) {
    if (AIndex < 0) TList::Error(SListIndexError, AIndex);
    if (AIndex < Count()) ReplaceNode(AIndex, ANode);
}

void TqzvJSON::ReplaceNode(int32_t AIndex, const IqzvObjectJSONPtr& ANode) {
    if (!ANode) return;
    TqzvObjectJSON* LNew = AsNode(ANode);
    if (FData->Nodes(AIndex) == LNew) return;
    if (LNew->FDocument == this && FData->IndexOf(LNew) < AIndex) --AIndex;
    if (LNew->FDocument) LNew->FDocument->Unlist(LNew);
    if (LNew->Owner() != this) InsertComponent(LNew);
    TqzvObjectJSON* LOld = FData->Nodes(AIndex);
    FData->SetItems(AIndex, LNew);
    LNew->FDocument = this;
    LOld->FDocument = nullptr;
    LOld->Free();
}

void TqzvJSON::Unlist(TqzvObjectJSON* ANode) {
    ANode->FDocument = nullptr;
    if (!FData) return;
    for (int32_t I = FData->Count() - 1; I >= 0; --I) {
        if (FData->Nodes(I) == ANode) {
            FData->Delete(I);
            return;
        }
    }
}

TqzvObjectJSON* TqzvJSON::AppendNode(String&& AName, TqzvJSONtype AType) {
    auto* LNode = new TqzvObjectJSON(this);
    LNode->FName = std::move(AName);
    LNode->FJSONType = AType;
    List().Add(LNode);
    LNode->FDocument = this;
    return LNode;
}

// A name that is there already keeps its place and takes the new type and
// value: keeping the old type would write a text value raw into a number
// or an object.
TqzvObjectJSON* TqzvJSON::AddNode(const String& AName, TqzvJSONtype AType) {
    const int32_t LIndex = FIsArray ? -1 : IndexOfName(AName);
    if (LIndex < 0) return AppendNode(String(AName), AType);
    TqzvObjectJSON* LNode = FData->Nodes(LIndex);
    LNode->DropNestedDocument();
    LNode->FJSONType = AType;
    LNode->FValue = Variant();
    return LNode;
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, const String& AValue) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONString);
    LNode->FValue = Variant(AValue);
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, int32_t AValue) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONNumber);
    LNode->FValue = Variant(AValue);
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, int64_t AValue) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONNumber);
    LNode->FValue = Variant(static_cast<long long>(AValue));
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, double AValue) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONNumber);
    LNode->FValue = Variant(AValue);
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName, bool AValue) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONBoolean);
    LNode->FValue = Variant(String(AValue ? "true" : "false"));
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddPair(const String& AName) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONNull);
    LNode->FValue = Variant(String());
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddObject(const String& AName, const String& AText) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONObject);
    LNode->NewNestedDocument()->Read(AText);
    return IqzvObjectJSONPtr(LNode);
}

IqzvObjectJSONPtr TqzvJSON::AddArray(const String& AName, const String& AText) {
    TqzvObjectJSON* LNode = AddNode(AName, qzvJSONList);
    LNode->NewNestedDocument()->Read(AText);
    return IqzvObjectJSONPtr(LNode);
}

void TqzvJSON::Clear() {
    if (TqzvObjectJSONList* LData = std::exchange(FData, nullptr)) LData->Free();
}

bool TqzvJSON::Read(const String& AText) {
    Clear();
    FIsArray = false;
    TqzvJSONReader LReader(AText);
    return LReader.ReadDocument(*this);
}

void TqzvJSON::Notification(TComponent* AComponent, TOperation AOperation) {
    if (AOperation == opRemove && AComponent) RemoveFreeNotification(AComponent);
}

//--- Writing ---------------------------------------------------------------------------------

String TqzvJSON::EscapeJSONString(const String& AText) {
    String LResult;
    LResult.reserve(AText.size());
    AppendJSONEscaped(LResult, AText, false);
    return LResult;
}

String TqzvJSON::Text() const {
    String LText;
    LText.reserve(256);
    WriteDocument(LText);
    return LText;
}

void TqzvJSON::WriteDocument(String& VText) const {
    VText += FIsArray ? '[' : '{';
    WriteNodes(VText, FIsArray);
    VText += FIsArray ? ']' : '}';
}

// Nodes without a type write nothing, not even their separator.
void TqzvJSON::WriteNodes(String& VText, bool AInArray) const {
    if (!FData) return;
    bool LFirst = true;
    for (void* LItem : *FData) {
        const auto& LNode = *static_cast<const TqzvObjectJSON*>(LItem);
        if (LNode.FJSONType == qzvJSONUndefined) continue;
        if (!LFirst) VText += ',';
        LFirst = false;
        WriteNode(VText, LNode, AInArray);
    }
}

void TqzvJSON::WriteNode(String& VText, const TqzvObjectJSON& ANode, bool AInArray) const {
    if (!AInArray) {
        AppendQuoted(VText, ANode.FName);
        VText += ':';
    }
    switch (ANode.FJSONType) {
        case qzvJSONString:
            AppendStringValue(VText, ANode.FValue);
            break;
        case qzvJSONNumber:
            AppendNumberValue(VText, ANode.FValue);
            break;
        case qzvJSONBoolean:
            VText += BooleanValue(ANode.FValue) ? "true" : "false";
            break;
        case qzvJSONNull:
            VText += "null";
            break;
        case qzvJSONObject:
            if (ANode.FJSONObject)
                ANode.FJSONObject->WriteDocument(VText);
            else
                VText += "{}";
            break;
        case qzvJSONList:
            VText += '[';
            if (ANode.FJSONObject) ANode.FJSONObject->WriteNodes(VText, true);
            VText += ']';
            break;
        case qzvJSONUndefined:
            break;
    }
}

//--- Document factory ----------------------------------------------------------------

IqzvJSONPtr CreateJSON(TComponent* AOwner) {
    if (AOwner) return IqzvJSONPtr(new TqzvJSON(AOwner));
    auto* LOwner = new TqzvOwnerComponent(nullptr);
    LOwner->FInstance = IqzvJSONPtr(new TqzvJSON(LOwner));
    Owners().Add(LOwner);
    return LOwner->FInstance;
}

void FreeJSON(const IqzvJSONPtr& ADocument) {
    if (!ADocument) return;
    if (TqzvOwnerComponent* LOwner = Owners().Extract(ADocument.get())) {
        LOwner->Free();
        return;
    }
    if (auto* LComponent = dynamic_cast<TComponent*>(ADocument.get())) LComponent->Free();
}

}  // namespace qzv
