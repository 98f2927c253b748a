// Header lines with folding, and header parameters with their quoting rules.
#include "foundation/text/qzvIdHeaderList.h"

#include <algorithm>

#include <climits>
#include <string_view>

#include "foundation/core/qzvIdException.h"
#include "foundation/text/qzvIdGlobalProtocols.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

//--- Tables ----------------------------------------------------------------------

// Characters that end an unquoted parameter value, besides the control
// characters, per quoting type.
constexpr std::string_view GQuoteSpecials[] = {
    "",                           // QuotePlain
    "()<>@,;:\\\"./",             // QuoteRFC822
    "()<>@,;:\\\"/[]?=",          // QuoteMIME
    "()<>@,;:\\\"/[]?={} \t",     // QuoteHTTP
};

// Folding breaks after these, and starts each continuation with a blank.
constexpr const char* GFoldBreak = "\r\n ";
constexpr const char* GFoldBreakChars = "\t ,";

//--- Helpers ---------------------------------------------------------------------

bool IsParamDelimiter(char AChar, TIdHeaderQuotingType AQuoteType) {
    const unsigned char C = static_cast<unsigned char>(AChar);
    return C <= 32 || C == 127 || GQuoteSpecials[AQuoteType].find(AChar) != std::string_view::npos;
}

bool StartsWithBlank(const String& ALine) { return !ALine.empty() && (ALine[0] == ' ' || ALine[0] == '\t'); }

// A parameter value as written: quoted and escaped where it must be.
String QuoteParamValue(const String& AValue, bool AQuoted, TIdHeaderQuotingType AQuoteType) {
    if (AValue.empty()) return String();
    const bool LEscapeCR = AQuoteType == QuoteRFC822 || AQuoteType == QuoteMIME;
    bool LNeedsQuotes = AQuoted;
    String LResult;
    LResult.reserve(AValue.size() + 2);
    for (char C : AValue) {
        if (C == '"' || C == '\\' || (LEscapeCR && C == '\r')) {
            LResult += '\\';
            LNeedsQuotes = true;
        } else if (IsParamDelimiter(C, AQuoteType)) {
            LNeedsQuotes = true;
        }
        LResult += C;
    }
    return LNeedsQuotes ? "\"" + LResult + "\"" : LResult;
}

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t'; }

// CR, LF and NUL are refused except as a fold: CR LF, a blank or a TAB, and
// then text on that line. Anything else would let a value start a header of
// its own, or end the header section with a line that is empty once its
// blanks are trimmed.
bool HasBareLineBreak(const String& AText, bool AAllowFolds) {
    for (size_t I = 0; I < AText.size(); ++I) {
        const char C = AText[I];
        if (C == '\0' || C == '\n') return true;
        if (C == '\r') {
            if (!AAllowFolds || I + 2 >= AText.size() || AText[I + 1] != '\n' || !IsBlank(AText[I + 2])) return true;
            I += 2;
            while (I < AText.size() && IsBlank(AText[I])) ++I;
            if (I == AText.size() || AText[I] == '\r' || AText[I] == '\n') return true;
        }
    }
    return false;
}

// A blank, a TAB or a ":" in a name would make it read as part of the line
// before it or as another header; a leading ":" marks a pseudo-header.
bool IsBadName(const String& AName) {
    if (HasBareLineBreak(AName, false)) return true;
    for (size_t I = 0; I < AName.size(); ++I)
        if (IsBlank(AName[I]) || (AName[I] == ':' && I > 0)) return true;
    return false;
}

}  // namespace

//--- TIdHeaderList ---------------------------------------------------------------

TIdHeaderList::TIdHeaderList(TIdHeaderQuotingType AQuoteType)
    : FFoldLinesLength(AQuoteType == QuoteHTTP ? INT32_MAX : 78), FQuoteType(AQuoteType) {}

void TIdHeaderList::CheckHeader(const String& AName, const String& AValue) const {
    if (IsBadName(AName) || HasBareLineBreak(AValue, true))
        throw EIdException(Format(RSHeaderListInvalidChar, {AName}));
}

bool TIdHeaderList::IsContinuationLine(int32_t AIndex) const { return StartsWithBlank(StringRef(AIndex)); }

void TIdHeaderList::FoldAndInsert(const String& AText, int32_t AIndex) {
    if (!FFoldLines) {
        SetStrings(AIndex, AText);
        return;
    }
    // A text without a break that fits comes back from the wrap unchanged
    // (a byte count is never below the count of UTF-16 units).
    if (AText.size() <= static_cast<size_t>(std::max(FFoldLinesLength, 0)) && AText.find('\r') == String::npos) {
        SetStrings(AIndex, TrimRight(AText));
        return;
    }
    const String LFolded = WrapTextLine(AText, GFoldBreak, GFoldBreakChars, FFoldLinesLength);
    size_t LStart = 0;
    int32_t LIndex = AIndex;
    bool LFirst = true;
    while (true) {
        const size_t LEnd = LFolded.find("\r\n", LStart);
        const String LPiece = TrimRight(std::string_view(LFolded).substr(
            LStart, LEnd == String::npos ? String::npos : LEnd - LStart));
        if (LFirst) {
            SetStrings(LIndex, LPiece);
            LFirst = false;
        } else if (!LPiece.empty()) {
            // A break at blanks before a fold of the value leaves a piece of
            // blanks: as a line it would end the header section.
            Insert(++LIndex, LPiece);
        }
        if (LEnd == String::npos) break;
        LStart = LEnd + 2;
    }
}

void TIdHeaderList::DeleteFoldedLines(int32_t AIndex) {
    while (AIndex + 1 < Count() && IsContinuationLine(AIndex + 1)) Delete(AIndex + 1);
}

void TIdHeaderList::AddValue(const String& AName, const String& AValue) {
    if (AName.empty() || AValue.empty()) return;
    CheckHeader(AName, AValue);
    const int32_t LIndex = Add(String());
    FoldAndInsert(AName + FNameValueSeparator + AValue, LIndex);
}

void TIdHeaderList::AddStdValues(const TStrings& ASrc) {
    TUpdateScope<TStrings> LUpdate(*this);
    for (int32_t I = 0; I < ASrc.Count(); ++I) AddValue(ASrc.Names(I), ASrc.ValueFromIndex(I));
}

void TIdHeaderList::AddStrings(const TStrings& AStrings) {
    if (dynamic_cast<const TIdHeaderList*>(&AStrings))
        TStringList::AddStrings(AStrings);
    else
        AddStdValues(AStrings);
}

void TIdHeaderList::ConvertToStdValues(TStrings& ADest) const {
    const TIdHeaderList* LDestHeaders = dynamic_cast<const TIdHeaderList*>(&ADest);
    const String LSeparator =
        LDestHeaders ? LDestHeaders->NameValueSeparator() : String(1, ADest.NameValueSeparator());
    TUpdateScope<TStrings> LUpdate(ADest);
    int32_t I = 0;
    while (I < Count()) {
        const String LName = GetName(I);
        ADest.Add(LName + LSeparator + GetValueFromLine(I));
    }
}

void TIdHeaderList::AssignTo(TPersistent& Dest) const {
    TStrings* LDest = dynamic_cast<TStrings*>(&Dest);
    if (LDest && !dynamic_cast<TIdHeaderList*>(LDest)) {
        LDest->Clear();
        ConvertToStdValues(*LDest);
    } else {
        TStringList::AssignTo(Dest);
    }
}

void TIdHeaderList::Extract(const String& AName, TStrings* ADest) const {
    if (!ADest) return;
    int32_t I = 0;
    while (I < Count()) {
        if (SameText(NameAt(I), AName))
            ADest->Add(GetValueFromLine(I));
        else
            SkipValueAtLine(I);
    }
}

// The separator without its trailing blanks: what a line holds after its
// name.
std::string_view TIdHeaderList::LineSeparator() const {
    std::string_view LSeparator = FNameValueSeparator;
    while (!LSeparator.empty() && static_cast<uint8_t>(LSeparator.back()) <= 32) LSeparator.remove_suffix(1);
    return LSeparator;
}

std::string_view TIdHeaderList::NameAt(int32_t AIndex) const {
    const std::string_view LLine = StringRef(AIndex);
    const std::string_view LSeparator = LineSeparator();
    const size_t LPos = LSeparator.empty() ? String::npos : LLine.find(LSeparator);
    return LPos == String::npos ? std::string_view() : LLine.substr(0, LPos);
}

// Looked up for every typed header of every message: a line is looked at
// in place, as its name followed by the separator (a name holding the
// separator is the name of no line).
int32_t TIdHeaderList::IndexOfName(const String& AName) const { return IndexOfHeader(AName); }

int32_t TIdHeaderList::IndexOfHeader(std::string_view AName) const {
    const std::string_view LSeparator = LineSeparator();
    if (LSeparator.empty()) return -1;
    if (AName.find(LSeparator) != std::string_view::npos) return -1;
    const size_t LLength = AName.size();
    auto LLower = [](char C) { return (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C; };
    const char LFirst = LLength > 0 ? LLower(AName[0]) : '\0';
    for (int32_t I = 0; I < Count(); ++I) {
        const String& LLine = StringRef(I);
        if (LLine.size() < LLength + LSeparator.size() || (LLength > 0 && LLower(LLine[0]) != LFirst)) continue;
        if (LLine.compare(LLength, LSeparator.size(), LSeparator) == 0 && !StartsWithBlank(LLine) &&
            SameText(std::string_view(LLine).substr(0, LLength), AName))
            return I;
    }
    return -1;
}

String TIdHeaderList::GetName(int32_t AIndex) const { return String(NameAt(AIndex)); }

String TIdHeaderList::GetValueFromLine(int32_t& VLine) const {
    if (VLine < 0 || VLine >= Count()) return String();
    const String& LLine = StringRef(VLine++);
    const std::string_view LSeparator = LineSeparator();
    const size_t LPos = LSeparator.empty() ? String::npos : LLine.find(LSeparator);
    const std::string_view LRest =
        LPos == String::npos ? std::string_view(LLine) : std::string_view(LLine).substr(LPos + LSeparator.size());
    if (!FUnfoldLines || VLine >= Count() || !IsContinuationLine(VLine)) return Trim(LRest);
    String LValue = Trim(LRest);
    while (VLine < Count() && IsContinuationLine(VLine)) LValue = Trim(LValue) + " " + Trim(Strings(VLine++));
    return Trim(LValue);
}

void TIdHeaderList::SkipValueAtLine(int32_t& VLine) const {
    if (VLine < 0 || VLine >= Count()) return;
    ++VLine;
    if (FUnfoldLines)
        while (VLine < Count() && IsContinuationLine(VLine)) ++VLine;
}

String TIdHeaderList::GetValue(std::string_view AName) const {
    int32_t LIndex = IndexOfHeader(AName);
    return GetValueFromLine(LIndex);
}

void TIdHeaderList::SetValue(const String& AName, const String& AValue) {
    int32_t LIndex = IndexOfName(AName);
    if (AValue.empty()) {
        if (LIndex < 0) return;
        if (FFoldLines) DeleteFoldedLines(LIndex);
        Delete(LIndex);
        return;
    }
    CheckHeader(AName, AValue);
    if (LIndex < 0) LIndex = Add(String());
    if (FFoldLines) DeleteFoldedLines(LIndex);
    FoldAndInsert(AName + FNameValueSeparator + AValue, LIndex);
}

TIdHeaderQuotingType TIdHeaderList::ParamQuoteType(const String& AName) const {
    // Mail bodies quote their MIME parameters by the MIME rules, and the
    // other headers of a MIME part by those of RFC 822.
    const bool LMimeHeader = SameText(AName, "Content-Type") || SameText(AName, "Content-Disposition");
    if (FQuoteType == QuoteRFC822 && LMimeHeader) return QuoteMIME;
    if (FQuoteType == QuoteMIME && !LMimeHeader) return QuoteRFC822;
    return FQuoteType;
}

String TIdHeaderList::GetParam(const String& AName, const String& AParam) const {
    return HeaderSubItemValue(GetValue(AName), AParam, ParamQuoteType(AName));
}

void TIdHeaderList::SetParam(const String& AName, const String& AParam, const String& AValue) {
    SetValue(AName, SetHeaderSubItem(GetValue(AName), AParam, AValue, ParamQuoteType(AName)));
}

String TIdHeaderList::GetAllParams(const String& AName) const {
    const String LValue = GetValue(AName);
    const size_t LPos = LValue.find(';');
    return LPos == String::npos ? String() : Trim(std::string_view(LValue).substr(LPos + 1));
}

void TIdHeaderList::SetAllParams(const String& AName, const String& AValue) {
    const String LOld = GetValue(AName);
    if (LOld.empty()) return;
    String LNew = HeaderMainValue(LOld);
    if (!AValue.empty()) LNew += "; " + AValue;
    SetValue(AName, LNew);
}

//--- Header parameters -------------------------------------------------------------

String HeaderMainValue(const String& AHeaderValue) {
    const size_t LPos = AHeaderValue.find(';');
    return Trim(std::string_view(AHeaderValue).substr(0, LPos));
}

void ParseHeaderSubItems(const String& AHeaderValue, TStrings& AList, TIdHeaderQuotingType AQuoteType) {
    const size_t LFirst = AHeaderValue.find(';');
    if (LFirst == String::npos) return;
    std::string_view LText = std::string_view(AHeaderValue).substr(LFirst + 1);
    auto SkipBlanks = [&LText]() {
        while (!LText.empty() && static_cast<unsigned char>(LText.front()) <= 32) LText.remove_prefix(1);
    };
    // Drops the text up to and including the next ";".
    auto SkipPastSemicolon = [&LText]() {
        const size_t LPos = LText.find(';');
        LText = LPos == std::string_view::npos ? std::string_view() : LText.substr(LPos + 1);
    };
    while (true) {
        SkipBlanks();
        if (LText.empty()) break;
        // A bare value leaves the blanks after it; the ";" behind them still
        // separates ("b=x ; c=3" has a parameter "c").
        if (LText.front() == ';') {
            LText.remove_prefix(1);
            continue;
        }
        const size_t LEquals = LText.find('=');
        const String LName = Trim(LText.substr(0, LEquals));
        LText = LEquals == std::string_view::npos ? std::string_view() : LText.substr(LEquals + 1);
        SkipBlanks();
        String LValue;
        bool LQuoted = false;
        if (!LText.empty() && LText.front() == '"') {
            LQuoted = true;
            LText.remove_prefix(1);
            bool LClosed = false;
            size_t I = 0;
            while (I < LText.size()) {
                const char C = LText[I];
                if (C == '"') {
                    LClosed = true;
                    break;
                }
                // A backslash takes the next character literally; one at the
                // very end stays.
                if (C == '\\' && I + 1 < LText.size()) ++I;
                LValue += LText[I++];
            }
            if (LClosed) {
                LText.remove_prefix(I + 1);
            } else {
                LValue.clear();
            }
            SkipPastSemicolon();
        } else {
            size_t I = 0;
            while (I < LText.size() && !IsParamDelimiter(LText[I], AQuoteType)) ++I;
            LValue = String(LText.substr(0, I));
            // A ";" ends the pair; any other delimiter stays for the next.
            LText.remove_prefix(I < LText.size() && LText[I] == ';' ? I + 1 : I);
        }
        if (!LName.empty() && (!LValue.empty() || LQuoted))
            AList.AddObject(LName + "=" + LValue, IntToObject(LQuoted ? 1 : 0));
    }
}

String HeaderSubItemValue(const String& AHeaderValue, const String& AParamName, TIdHeaderQuotingType AQuoteType) {
    TStringList LItems;
    ParseHeaderSubItems(AHeaderValue, LItems, AQuoteType);
    for (int32_t I = 0; I < LItems.Count(); ++I)
        if (SameText(LItems.Names(I), AParamName)) return LItems.ValueFromIndex(I);
    return String();
}

String SetHeaderSubItem(const String& AHeaderValue, const String& AParamName, const String& ANewValue,
                        String& VOldValue, TIdHeaderQuotingType AQuoteType) {
    TStringList LItems;
    ParseHeaderSubItems(AHeaderValue, LItems, AQuoteType);
    int32_t LIndex = -1;
    for (int32_t I = 0; I < LItems.Count() && LIndex < 0; ++I)
        if (SameText(LItems.Names(I), AParamName)) LIndex = I;
    VOldValue = LIndex >= 0 ? LItems.ValueFromIndex(LIndex) : String();

    const String LNewValue = Trim(ANewValue);
    if (!LNewValue.empty()) {
        if (LIndex >= 0)
            LItems.SetStrings(LIndex, LItems.Names(LIndex) + "=" + LNewValue);
        else
            LItems.AddObject(AParamName + "=" + LNewValue, IntToObject(0));
    } else {
        if (LIndex < 0) return AHeaderValue;
        LItems.Delete(LIndex);
    }

    String LResult = HeaderMainValue(AHeaderValue);
    if (LResult.empty()) return LResult;
    for (int32_t I = 0; I < LItems.Count(); ++I) {
        LResult += "; " + LItems.Names(I) + "=" +
                   QuoteParamValue(LItems.ValueFromIndex(I), ObjectToInt(LItems.Objects(I)) != 0, AQuoteType);
    }
    return LResult;
}

String SetHeaderSubItem(const String& AHeaderValue, const String& AParamName, const String& ANewValue,
                        TIdHeaderQuotingType AQuoteType) {
    String LOldValue;
    return SetHeaderSubItem(AHeaderValue, AParamName, ANewValue, LOldValue, AQuoteType);
}

String DeleteHeaderSubItem(const String& AHeaderValue, const String& AParamName, String& VOldValue,
                           TIdHeaderQuotingType AQuoteType) {
    return SetHeaderSubItem(AHeaderValue, AParamName, String(), VOldValue, AQuoteType);
}

}  // namespace qzv
