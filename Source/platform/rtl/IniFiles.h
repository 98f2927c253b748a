// Ini files of the run-time layer.
#pragma once

#include <cstdint>

#include "platform/rtl/Classes.h"

namespace qzv {

inline constexpr const char* SIniFileWriteError = "Unable to write to %s";

// The typed reads and writes go through ReadString and WriteString.
class TCustomIniFile : public TObject {
public:
    explicit TCustomIniFile(const String& AFileName) : FFileName(AFileName) {}

    const String& FileName() const { return FFileName; }

    virtual String ReadString(const String& ASection, const String& AIdent, const String& ADefault) const = 0;
    virtual void WriteString(const String& ASection, const String& AIdent, const String& AValue) = 0;
    // Decimal or hexadecimal ("$" or "0x"); ADefault for anything else.
    virtual int32_t ReadInteger(const String& ASection, const String& AIdent, int32_t ADefault) const;
    virtual void WriteInteger(const String& ASection, const String& AIdent, int32_t AValue);
    // An integer, not 0 meaning True; ADefault for anything else.
    virtual bool ReadBool(const String& ASection, const String& AIdent, bool ADefault) const;
    // "1" or "0".
    virtual void WriteBool(const String& ASection, const String& AIdent, bool AValue);
    virtual double ReadFloat(const String& ASection, const String& AIdent, double ADefault) const;
    virtual void WriteFloat(const String& ASection, const String& AIdent, double AValue);

    // The keys of the section (AStrings is cleared first).
    virtual void ReadSection(const String& ASection, TStrings& AStrings) const = 0;
    // The section names.
    virtual void ReadSections(TStrings& AStrings) const = 0;
    // "key=value" lines.
    virtual void ReadSectionValues(const String& ASection, TStrings& AStrings) const;
    virtual void EraseSection(const String& ASection) = 0;
    virtual void DeleteKey(const String& ASection, const String& AIdent) = 0;
    virtual void UpdateFile() = 0;

    // A section with at least one key.
    bool SectionExists(const String& ASection) const;
    virtual bool ValueExists(const String& ASection, const String& AIdent) const;

private:
    String FFileName;
};

// An ini file read again on every read and written on every write, with the
// rules of the platform's private profile files: sections and keys compared
// without case, keys and values trimmed, a value in matching single or
// double quotes read without them, the first of repeated sections and keys
// counting, lines starting with ';' ignored. A missing file reads as empty
// and the first write creates it; writes keep the other lines, comments and
// line breaks as they are. Text is UTF-8 (a byte order mark is kept).
// A write that fails raises EIniFileException "Unable to write to <file>".
class TIniFile : public TCustomIniFile {
public:
    using TCustomIniFile::TCustomIniFile;

    // A missing key gives ADefault without trailing blanks; a key without a
    // value gives "".
    String ReadString(const String& ASection, const String& AIdent, const String& ADefault) const override;
    // Replaces the key's line, or adds it after the section's last line, or
    // adds the section at the end of the file.
    void WriteString(const String& ASection, const String& AIdent, const String& AValue) override;
    void ReadSection(const String& ASection, TStrings& AStrings) const override;
    void ReadSections(TStrings& AStrings) const override;
    void ReadSectionValues(const String& ASection, TStrings& AStrings) const override;
    // Removes the section's heading and lines.
    void EraseSection(const String& ASection) override;
    void DeleteKey(const String& ASection, const String& AIdent) override;
    // Writes happen at once: nothing to do.
    void UpdateFile() override {}
};

}  // namespace qzv
