// File extensions to MIME types and back, filled from a built-in list.
// Multipart bodies label uploaded files with it and the HTTP server the
// files it serves.
#pragma once

#include <memory>

#include "platform/rtl/Classes.h"
#include "platform/rtl/System.h"

namespace qzv {

inline constexpr const char* RSMIMEExtensionEmpty = "Extension is empty";
inline constexpr const char* RSMIMEMIMETypeEmpty = "Mimetype is empty";
inline constexpr const char* RSMIMEMIMEExtAlreadyExists = "Extension already exits";

// Two parallel lists: the extension at position i (lower case, with its
// ".") maps to the MIME type at position i (lower case). An extension
// occurs once; a type may serve several extensions. One thread at a time.
class TIdMimeTable : public TObject {
public:
    // With AutoFill the built-in list is loaded at once. A derived class
    // whose BuildCache or FillFromBuiltInList differ passes False and calls
    // BuildCache itself once constructed.
    explicit TIdMimeTable(bool AutoFill = true);
    ~TIdMimeTable() override;

    // Loads the built-in list (384 lines, 372 extensions: the first line of
    // a repeated extension wins).
    virtual void FillFromBuiltInList();
    // OnBuildCache when assigned (and nothing else); otherwise the built-in
    // list when the table is empty.
    virtual void BuildCache();

    // Both lower-cased; a "." is put in front of an extension without one;
    // the pair is added when the extension is not present yet. With
    // ARaiseOnError an empty extension, an empty type or a present
    // extension raises EIdException; without it they are ignored.
    void AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError = true);
    // The type for the extension of the file name (from its last "." after
    // the last "/" or "\"); "application/octet-stream" when unknown.
    String GetFileMIMEType(const String& AFileName);
    // The first extension of the type; "" when none.
    String GetDefaultFileExt(const String& MIMEType);
    // Replaces the table by the "ext<sep>type" lines of AStrings (lines
    // without the separator are skipped). A null list raises
    // EAssertionFailed.
    void LoadFromStrings(TStrings* AStrings, char MimeSeparator = '=');
    // Replaces the lines of AStrings by "ext<sep>type", in table order. A
    // null list raises EAssertionFailed.
    void SaveToStrings(TStrings* AStrings, char MimeSeparator = '=') const;

    // Kept for the callers that set it; the table never reads the system's
    // types, only the built-in list.
    bool LoadTypesFromOS() const { return FLoadTypesFromOS; }
    void SetLoadTypesFromOS(bool AValue) { FLoadTypesFromOS = AValue; }

    // Called by BuildCache with the table as sender, in place of the
    // built-in list.
    TNotifyEvent OnBuildCache;

private:
    // The position of an extension or a type; -1 when absent.
    int32_t IndexOfExt(const String& AExt) const;

    bool FLoadTypesFromOS = true;
    std::unique_ptr<TStringList> FMIMEList;
    std::unique_ptr<TStringList> FFileExt;
};

// The type of a file from a fresh, filled table (built per call; callers
// that label many files keep a table of their own).
String MimeTypeOfFile(const String& AFileName);

}  // namespace qzv
