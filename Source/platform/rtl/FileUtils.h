// Files, folders and path names, GUIDs and file-mask matching.
#pragma once

#include <cstdint>

#include "platform/rtl/System.h"

namespace qzv {

//--- Files and folders -------------------------------------------------------------

// A file that is not a folder.
bool FileExists(const String& AFileName, bool AFollowLink = true);
bool DirectoryExists(const String& ADirectory, bool AFollowLink = true);
// Creates the folder and every missing folder above it; False when one
// cannot be made. An empty name raises EInOutError "Unable to create
// directory".
bool ForceDirectories(const String& ADirectory);
bool CreateDir(const String& ADirectory);
// Only an empty folder.
bool RemoveDir(const String& ADirectory);
bool DeleteFile(const String& AFileName);
// Replaces a file of the new name.
bool RenameFile(const String& AOldName, const String& ANewName);
// The size in bytes, -1 when the file cannot be read.
int64_t FileSizeByName(const String& AFileName);
// The local date-time of the last write; False when it cannot be read.
bool FileAge(const String& AFileName, TDateTime& AFileDateTime);

String GetCurrentDir();
bool SetCurrentDir(const String& ADirectory);
// The running program's full file name.
String ProgramFileName();

// The process's own temporary folder, with a trailing delimiter: made on
// first use under the system's temporary folder (TMPDIR, else /tmp) with
// mode 0700, so no other user can list or open what it holds, and removed
// with everything in it when the process ends. Made anew when it has
// vanished meanwhile. Raises EInOutError "Unable to create directory" when
// it cannot be made.
String PrivateTempFolder();

//--- Path names ----------------------------------------------------------------------

// The character at AIndex (1-based) is a path delimiter.
bool IsPathDelimiter(const String& S, int32_t AIndex);
// Up to and including the last delimiter ("" when none).
String ExtractFilePath(const String& AFileName);
// As ExtractFilePath without the final delimiter, unless it is the root.
String ExtractFileDir(const String& AFileName);
// After the last delimiter.
String ExtractFileName(const String& AFileName);
// From the last dot of the name on, with the dot; "" when the name has none.
String ExtractFileExt(const String& AFileName);
// Replaces the extension (or appends AExtension when there is none).
String ChangeFileExt(const String& AFileName, const String& AExtension);
String IncludeTrailingPathDelimiter(const String& S);
// Removes one trailing delimiter.
String ExcludeTrailingPathDelimiter(const String& S);
// The absolute name: relative to the current folder, "." and ".." resolved
// by name (links are not followed).
String ExpandFileName(const String& AFileName);
// The absolute name with "." and ".." resolved and every symbolic link
// followed to what it names; False when the file, or a folder on the way,
// does not exist.
bool ExpandRealFileName(const String& AFileName, String& VRealName);

//--- GUIDs -------------------------------------------------------------------------

struct TGUID {
    uint32_t D1 = 0;
    uint16_t D2 = 0;
    uint16_t D3 = 0;
    uint8_t D4[8] = {0, 0, 0, 0, 0, 0, 0, 0};

    // A new version-4 GUID.
    static TGUID NewGuid();
    static TGUID Empty() { return TGUID(); }
    bool IsEmpty() const;

    friend bool operator==(const TGUID& A, const TGUID& B);
    friend bool operator!=(const TGUID& A, const TGUID& B) { return !(A == B); }
};

// Fills AGuid with a version-4 GUID from the system's secure random source;
// returns 0 (S_OK). Raises EOSError when the source fails.
int32_t CreateGUID(TGUID& AGuid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
String GUIDToString(const TGUID& AGuid);
// The braced form (either case); anything else raises EConvertError "'%s'
// is not a valid GUID value".
TGUID StringToGUID(const String& S);
bool IsEqualGUID(const TGUID& A, const TGUID& B);

//--- File masks ----------------------------------------------------------------------

QZV_DECLARE_EXCEPTION(EMaskException, Exception);

// The platform's file-mask match, case ignored: "*" any run, "?" one
// character, "[abc]", "[a-z]" a set, "[!...]" its complement. A set without
// its "]" raises EMaskException "'%s' is an invalid mask at (%d)".
bool MatchesMask(const String& AFileName, const String& AMask);

}  // namespace qzv
