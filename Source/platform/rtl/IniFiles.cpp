/*
 * Loads a whole ini file into lines for a read, and for a write edits those lines and saves the
 * whole file again. FindSection narrows the lines to a half-open range and FindKey searches that
 * range, so their indexes hold until a line is inserted or erased. One mutex serves the whole
 * process: readers hold it for the load and then work on their own snapshot, writers hold it from
 * load to save so that no other edit slips in between. LoadProfile and SaveProfile do not lock,
 * which leaves that to their callers.
 */
#include "platform/rtl/IniFiles.h"

#include <mutex>
#include <vector>

#include "platform/rtl/FileUtils.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

//--- Helpers -------------------------------------------------------------------

namespace {

// Reads and writes of all ini files of the process go one at a time, as the
// system's profile functions do.
std::mutex& ProfileLock() {
    // Built on first use, so it is ready even for code that runs during static initialization. The
    // mutex is not recursive: a method holding it must not call ReadString or another method that
    // locks.
    static std::mutex LLock;
    return LLock;
}

// An ini file as lines, with what its writing must keep.
struct TProfile {
    std::vector<String> Lines;
    // Stays in force when the file is missing or has no line break to copy.
    String LineBreak = sLineBreak;
    bool ByteOrderMark = false;
};

// A file that exists but cannot be read reads as empty; for a write it
// raises, so that the write does not replace what it could not read.
TProfile LoadProfile(const String& AFileName, bool AForWrite = false) {
    TProfile R;
    // Not an error for a write either: the empty profile is filled and SaveProfile then creates
    // the file.
    if (!FileExists(AFileName)) return R;
    String LText;
    try {
        // fmShareDenyNone takes no lock, so a stream elsewhere that holds one does not stop the
        // load. The stream closes with the try block, before a writer opens the same file again.
        TFileStream LStream(AFileName, fmOpenRead | fmShareDenyNone);
        char LBuffer[16384];
        for (;;) {
            const int64_t N = LStream.Read(LBuffer, sizeof(LBuffer));
            if (N <= 0) break;
            LText.append(LBuffer, static_cast<size_t>(N));
        }
    } catch (const EFileStreamError&) {
        if (AForWrite) throw EIniFileException(Format(SIniFileWriteError, {AFileName}));
        return R;
    }
    size_t P = 0;
    if (StartsStr("\xEF\xBB\xBF", LText)) {
        R.ByteOrderMark = true;
        // Parsing starts behind the mark; left in the first line, it would hide a "[" from
        // IsSectionLine.
        P = 3;
    }
    // The first break found stands for the whole file, as SaveProfile ends the lines with this one
    // string.
    const size_t LFirstBreak = LText.find_first_of("\r\n", P);
    if (LFirstBreak != String::npos)
        R.LineBreak = LText.compare(LFirstBreak, 2, "\r\n") == 0 ? "\r\n" : LText.substr(LFirstBreak, 1);
    // "\r\n", "\r" and "\n" each end one line. "a\r\n\nb" gives "a", "" and "b": the first step
    // skips two characters, the second one. A break at the very end adds no empty line, because P
    // has then reached the size.
    while (P < LText.size()) {
        size_t E = LText.find_first_of("\r\n", P);
        if (E == String::npos) E = LText.size();
        R.Lines.push_back(LText.substr(P, E - P));
        P = E;
        if (P < LText.size() && LText[P] == '\r') ++P;
        if (P < LText.size() && LText[P] == '\n') ++P;
    }
    return R;
}

// A snapshot for readers: the lock is held only while the file is read.
TProfile LoadProfileLocked(const String& AFileName) {
    std::lock_guard<std::mutex> LGuard(ProfileLock());
    return LoadProfile(AFileName);
}

void SaveProfile(const String& AFileName, const TProfile& AProfile) {
    String LText = AProfile.ByteOrderMark ? "\xEF\xBB\xBF" : "";
    // The last line gets a break too, even if the file was read without one.
    for (const String& L : AProfile.Lines) LText += L + AProfile.LineBreak;
    try {
        TFileStream LStream(AFileName, fmCreate);
        LStream.WriteBuffer(LText.data(), static_cast<int64_t>(LText.size()));
    } catch (const EStreamError&) {
        throw EIniFileException(Format(SIniFileWriteError, {AFileName}));
    }
}

// "[name]" (leading blanks allowed; a missing "]" takes the rest).
bool IsSectionLine(const String& ALine, String& AName) {
    const String T = TrimLeft(ALine);
    if (T.empty() || T[0] != '[') return false;
    const size_t E = T.find(']');
    // The name starts at index 1, so its length is E - 1: in "[Main] x" E is 5 and four characters
    // are taken. Text after the "]" is ignored.
    AName = Trim(T.substr(1, E == String::npos ? String::npos : E - 1));
    return true;
}

// "key=value"; blank lines, comments and lines without "=" are none.
bool IsKeyLine(const String& ALine, String& AKey, String& AValue) {
    const String T = TrimLeft(ALine);
    // Only a leading ";" makes a comment; in "a=1 ;x" the value is "1 ;x". Headings are not tested
    // for, so callers pass lines from inside a section.
    if (T.empty() || T[0] == ';') return false;
    // The first "=" splits the line: "a=b=c" is key "a" with value "b=c".
    const size_t P = T.find('=');
    if (P == String::npos) return false;
    AKey = Trim(T.substr(0, P));
    AValue = Trim(T.substr(P + 1));
    // The size test keeps a single quote character from matching itself. Blanks inside the quotes
    // survive, since trimming came before.
    if (AValue.size() >= 2 && (AValue[0] == '"' || AValue[0] == '\'') && AValue.back() == AValue[0])
        AValue = AValue.substr(1, AValue.size() - 2);
    return true;
}

// Lines [First, Last) of the first section of that name (First is the line
// after its heading); false when there is none.
bool FindSection(const TProfile& AProfile, const String& ASection, size_t& AFirst, size_t& ALast) {
    const String LWanted = Trim(ASection);
    String LName;
    for (size_t I = 0; I < AProfile.Lines.size(); ++I) {
        if (!IsSectionLine(AProfile.Lines[I], LName) || !AnsiSameText(LName, LWanted)) continue;
        AFirst = I + 1;
        // The section runs to the next heading of whatever name, or to the end of the file. A
        // heading with nothing below gives AFirst == ALast. LName is overwritten here, which is
        // harmless because the search is over.
        ALast = AFirst;
        while (ALast < AProfile.Lines.size() && !IsSectionLine(AProfile.Lines[ALast], LName)) ++ALast;
        return true;
    }
    return false;
}

// Index of the key's line within the section, or SIZE_MAX.
size_t FindKey(const TProfile& AProfile, size_t AFirst, size_t ALast, const String& AIdent, String* AValue) {
    const String LWanted = Trim(AIdent);
    String LKey, LValue;
    for (size_t I = AFirst; I < ALast; ++I) {
        if (IsKeyLine(AProfile.Lines[I], LKey, LValue) && AnsiSameText(LKey, LWanted)) {
            if (AValue) *AValue = LValue;
            // An index into all the lines of the file, not one relative to AFirst, so callers can
            // use it on Lines directly.
            return I;
        }
    }
    return SIZE_MAX;
}

}  // namespace

//--- TCustomIniFile --------------------------------------------------------------

// GCC 12 at -O3 sees an overlapping copy in libstdc++'s string insert, a
// false positive of its own: the strings are distinct.
QZV_GCC_WARNING_OFF("-Wrestrict")
int32_t TCustomIniFile::ReadInteger(const String& ASection, const String& AIdent, int32_t ADefault) const {
    String LText = ReadString(ASection, AIdent, String());
    // "0x1F" becomes "$1F", which reads as 31. A bare "0x" is too short and stays as it is.
    if (LText.size() > 2 && LText[0] == '0' && (LText[1] == 'x' || LText[1] == 'X')) LText = "$" + LText.substr(2);
    return StrToIntDef(LText, ADefault);
}
QZV_GCC_WARNING_ON

void TCustomIniFile::WriteInteger(const String& ASection, const String& AIdent, int32_t AValue) {
    WriteString(ASection, AIdent, IntToStr(AValue));
}

bool TCustomIniFile::ReadBool(const String& ASection, const String& AIdent, bool ADefault) const {
    return ReadInteger(ASection, AIdent, ADefault ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const String& ASection, const String& AIdent, bool AValue) {
    WriteString(ASection, AIdent, AValue ? "1" : "0");
}

double TCustomIniFile::ReadFloat(const String& ASection, const String& AIdent, double ADefault) const {
    // A missing key and an empty value both arrive as "" and give ADefault.
    const String LText = ReadString(ASection, AIdent, String());
    double R;
    return !LText.empty() && TryStrToFloat(LText, R) ? R : ADefault;
}

void TCustomIniFile::WriteFloat(const String& ASection, const String& AIdent, double AValue) {
    WriteString(ASection, AIdent, FloatToStr(AValue));
}

void TCustomIniFile::ReadSectionValues(const String& ASection, TStrings& AStrings) const {
    // Built from ReadSection and ReadString for any descendant; TIniFile overrides it to work from
    // one load of the file.
    TStringList LKeys;
    ReadSection(ASection, LKeys);
    TUpdateScope<TStrings> LUpdate(AStrings);
    AStrings.Clear();
    for (int32_t I = 0; I < LKeys.Count(); ++I)
        AStrings.Add(LKeys.Strings(I) + "=" + ReadString(ASection, LKeys.Strings(I), String()));
}

bool TCustomIniFile::SectionExists(const String& ASection) const {
    TStringList LKeys;
    ReadSection(ASection, LKeys);
    return LKeys.Count() > 0;
}

bool TCustomIniFile::ValueExists(const String& ASection, const String& AIdent) const {
    TStringList LKeys;
    // Asks the key list and not ReadString, so a key with an empty value counts as existing.
    ReadSection(ASection, LKeys);
    return LKeys.IndexOf(AIdent) >= 0;
}

//--- TIniFile --------------------------------------------------------------------

String TIniFile::ReadString(const String& ASection, const String& AIdent, const String& ADefault) const {
    const TProfile LProfile = LoadProfileLocked(FileName());
    size_t LFirst, LLast;
    String LValue;
    // The order matters: LFirst and LLast are set only when FindSection returns true.
    if (FindSection(LProfile, ASection, LFirst, LLast) && FindKey(LProfile, LFirst, LLast, AIdent, &LValue) != SIZE_MAX)
        return LValue;
    return TrimRight(ADefault);
}

void TIniFile::WriteString(const String& ASection, const String& AIdent, const String& AValue) {
    std::lock_guard<std::mutex> LGuard(ProfileLock());
    // With true an unreadable file raises here, before anything is changed.
    TProfile LProfile = LoadProfile(FileName(), true);
    const String LLine = AIdent + "=" + AValue;
    size_t LFirst, LLast;
    if (!FindSection(LProfile, ASection, LFirst, LLast)) {
        LProfile.Lines.push_back("[" + ASection + "]");
        LProfile.Lines.push_back(LLine);
    } else {
        const size_t LKey = FindKey(LProfile, LFirst, LLast, AIdent, nullptr);
        if (LKey != SIZE_MAX) {
            LProfile.Lines[LKey] = LLine;
        } else {
            // After the section's last non-blank line, so that a blank line
            // before the next heading stays there.
            size_t LAt = LLast;
            while (LAt > LFirst && Trim(LProfile.Lines[LAt - 1]).empty()) --LAt;
            // With "[A]", "x=1", "", "[B]" the range is 1 to 3; LAt steps back over the blank line
            // to 2, and the new line lands right after "x=1". In a section of blank lines it stops
            // at LFirst, just below the heading.
            LProfile.Lines.insert(LProfile.Lines.begin() + static_cast<std::ptrdiff_t>(LAt), LLine);
        }
    }
    SaveProfile(FileName(), LProfile);
}

void TIniFile::ReadSection(const String& ASection, TStrings& AStrings) const {
    const TProfile LProfile = LoadProfileLocked(FileName());
    TUpdateScope<TStrings> LUpdate(AStrings);
    AStrings.Clear();
    size_t LFirst, LLast;
    String LKey, LValue;
    if (FindSection(LProfile, ASection, LFirst, LLast))
        for (size_t I = LFirst; I < LLast; ++I)
            if (IsKeyLine(LProfile.Lines[I], LKey, LValue)) AStrings.Add(LKey);
}

void TIniFile::ReadSections(TStrings& AStrings) const {
    const TProfile LProfile = LoadProfileLocked(FileName());
    TUpdateScope<TStrings> LUpdate(AStrings);
    AStrings.Clear();
    std::vector<String> LSeen;
    String LName;
    for (const String& L : LProfile.Lines) {
        if (!IsSectionLine(L, LName)) continue;
        bool LKnown = false;
        // Compared without case, so "[Main]" and a later "[MAIN]" give one entry, spelled as the
        // first.
        for (const String& S : LSeen) LKnown = LKnown || AnsiSameText(S, LName);
        if (LKnown) continue;
        LSeen.push_back(LName);
        AStrings.Add(LName);
    }
}

void TIniFile::ReadSectionValues(const String& ASection, TStrings& AStrings) const {
    const TProfile LProfile = LoadProfileLocked(FileName());
    TUpdateScope<TStrings> LUpdate(AStrings);
    AStrings.Clear();
    size_t LFirst, LLast;
    String LKey, LValue, LFirstValue;
    if (FindSection(LProfile, ASection, LFirst, LLast))
        for (size_t I = LFirst; I < LLast; ++I)
            if (IsKeyLine(LProfile.Lines[I], LKey, LValue)) {
                // A repeated key shows the value of its first line.
                FindKey(LProfile, LFirst, LLast, LKey, &LFirstValue);
                // "a=1" followed by "A=2" therefore gives "a=1" and "A=1", in agreement with
                // ReadString.
                AStrings.Add(LKey + "=" + LFirstValue);
            }
}

void TIniFile::EraseSection(const String& ASection) {
    std::lock_guard<std::mutex> LGuard(ProfileLock());
    TProfile LProfile = LoadProfile(FileName(), true);
    bool LChanged = false;
    size_t LFirst, LLast;
    // Removes all sections of that name, whereas WriteString and DeleteKey work on the first. Each
    // round searches afresh because the erase shifts the indexes, and it ends because each round
    // removes a heading.
    while (FindSection(LProfile, ASection, LFirst, LLast)) {
        // LFirst - 1 is the heading itself. Comments and blank lines up to the next heading go
        // too.
        LProfile.Lines.erase(LProfile.Lines.begin() + static_cast<std::ptrdiff_t>(LFirst - 1),
                             LProfile.Lines.begin() + static_cast<std::ptrdiff_t>(LLast));
        LChanged = true;
    }
    // Without a match nothing is written, so a missing file is not created.
    if (LChanged) SaveProfile(FileName(), LProfile);
}

void TIniFile::DeleteKey(const String& ASection, const String& AIdent) {
    std::lock_guard<std::mutex> LGuard(ProfileLock());
    TProfile LProfile = LoadProfile(FileName(), true);
    size_t LFirst, LLast;
    if (!FindSection(LProfile, ASection, LFirst, LLast)) return;
    const size_t LKey = FindKey(LProfile, LFirst, LLast, AIdent, nullptr);
    if (LKey == SIZE_MAX) return;
    // Removes one line; if the key is repeated, its next line now counts.
    LProfile.Lines.erase(LProfile.Lines.begin() + static_cast<std::ptrdiff_t>(LKey));
    SaveProfile(FileName(), LProfile);
}

}  // namespace qzv
