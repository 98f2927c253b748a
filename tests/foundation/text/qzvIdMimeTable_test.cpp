// The MIME type table: the built-in list, lookups both ways, adding, loading
// and saving, and the cache hook.
#include "foundation/text/qzvIdMimeTable.h"

#include <gtest/gtest.h>

#include "foundation/core/qzvIdException.h"

namespace qzv {
namespace {

// Pins the size and both ends of the built-in list. Adding or removing a built-in line changes the
// count below, and a new last line also moves the index 371, which is the count minus one.
TEST(IdMimeTable, BuiltInList) {
    TIdMimeTable LTable;
    TStringList LLines;
    LTable.SaveToStrings(&LLines);
    // The fatal ASSERT ends the test on a wrong count, so a shorter list never reaches the read at
    // index 371.
    ASSERT_EQ(LLines.Count(), 372);
    EXPECT_EQ(LLines.Strings(0), ".nml=animation/narrative");
    EXPECT_EQ(LLines.Strings(371), ".mht=message/rfc822");

    struct TCase {
        const char* Ext;
        const char* Type;
    };
    // Several extensions may share one type, so this table checks only the direction from
    // extension to type. The reverse lookup has to choose one of them and is checked in
    // LookupsBothWays.
    const TCase KCases[] = {
        {".htm", "text/html"},
        {".html", "text/html"},
        {".shtml", "server-parsed-html"},
        {".xhtml", "application/xhtml+xml"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".txt", "text/plain"},
        {".xml", "text/xml"},
        {".png", "image/x-png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".jpe", "image/jpeg"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},
        {".svgz", "image/svg+xml"},
        {".webp", "image/webp"},
        {".bmp", "image/bmp"},
        {".tif", "image/x-tiff"},
        {".wav", "audio/x-wav"},
        {".m4a", "audio/x-mpg"},
        {".mpega", "audio/x-mpg"},
        {".mp2", "audio/x-mpg"},
        {".mp3", "audio/x-mpg"},
        {".mpga", "audio/x-mpg"},
        {".aac", "audio/mp4"},
        {".ogg", "application/ogg"},
        {".ogv", "video/ogg"},
        {".webm", "video/webm"},
        {".mp4", "video/mpeg"},
        {".mpeg", "video/x-mpeg2a"},
        {".avi", "video/x-msvideo"},
        {".mov", "video/quicktime"},
        {".pdf", "application/pdf"},
        {".zip", "application/x-zip-compressed"},
        {".7z", "application/x-7z-compressed"},
        {".gz", "application/x-gzip"},
        {".tar", "application/x-tar"},
        {".rar", "application/rar"},
        {".exe", "application/x-msdos-program"},
        {".dll", "application/x-msdos-program"},
        {".swf", "application/x-shockwave-flash"},
        {".mht", "message/rfc822"},
        {".nml", "animation/narrative"},
        {".dist", "vnd.apple.installer+xml"},
        {".distz", "vnd.apple.installer+xml"},
        {".pkg", "vnd.apple.installer+xml"},
        {".mpkg", "vnd.apple.installer+xml"},
        {".mjf", "audio/x-vnd.audioexplosion.mjuicemediafile"},
        // The first line of a repeated extension wins.
        {".m3u", "audio/mpegurl"},
        {".xbm", "image/xbm"},
        {".asx", "video/x-ms-asf"},
        {".asf", "video/x-ms-asf"},
        {".cpt", "image/x-corelphotopaint"},
        {".rm", "audio/x-pn-realaudio"},
        {".wbmp", "image/vnd.wap.wbmp"},
        {".rdf", "application/rdf+xml"},
        {".rss", "application/rss+xml"},
    };
    // The lookup takes a file name rather than an extension, so "x" is put in front: ".htm" is
    // asked for as "x.htm".
    for (const TCase& C : KCases) EXPECT_EQ(LTable.GetFileMIMEType(String("x") + C.Ext), C.Type) << C.Ext;
    // An extension with no entry falls back to application/octet-stream. AddMimeType below also
    // relies on .json being absent, because its first call would otherwise raise the duplicate
    // error.
    for (const char* LMissing : {"a.json", "a.csv", "a.rtf"})
        EXPECT_EQ(LTable.GetFileMIMEType(LMissing), "application/octet-stream") << LMissing;
}

TEST(IdMimeTable, LookupsBothWays) {
    TIdMimeTable LTable;
    struct TCase {
        const char* FileName;
        const char* Type;
    };
    // Only the last dot of the last path component starts the extension: "archive.tar.gz" is
    // looked up as .gz, while the dot in "dir.d/README" belongs to the directory and leaves the
    // file without one. Both slash kinds end a directory, and letter case is ignored. A lone
    // trailing dot or an empty name gets the fallback type.
    const TCase KCases[] = {
        {"C:\\Music\\Song.MP3", "audio/x-mpg"},
        {"/home/u/Song.MP3", "audio/x-mpg"},
        {"archive.tar.gz", "application/x-gzip"},
        {"data.json", "application/octet-stream"},
        {"README", "application/octet-stream"},
        {"dir.d/README", "application/octet-stream"},
        {"dir.d\\README", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const TCase& C : KCases) EXPECT_EQ(LTable.GetFileMIMEType(C.FileName), C.Type) << C.FileName;

    // The reverse lookup ignores case as well. Where types are shared the chosen extension is
    // fixed: .jpg, .jpeg and .jpe all map to image/jpeg, and .jpg comes back.
    EXPECT_EQ(LTable.GetDefaultFileExt("IMAGE/JPEG"), ".jpg");
    EXPECT_EQ(LTable.GetDefaultFileExt("audio/x-mpg"), ".m4a");
    EXPECT_EQ(LTable.GetDefaultFileExt("text/html"), ".htm");
    // A miss in this direction gives an empty string, not a default extension, so callers must
    // handle it.
    EXPECT_EQ(LTable.GetDefaultFileExt("no/such"), "");
    EXPECT_EQ(MimeTypeOfFile("picture.PNG"), "image/x-png");
}

TEST(IdMimeTable, AddMimeType) {
    TIdMimeTable LTable;
    // The missing dot is added and the type is lower-cased on the way in, as the next two lookups
    // show. The last argument asks for an exception when the entry is refused.
    LTable.AddMimeType("json", "Application/JSON", true);
    EXPECT_EQ(LTable.GetFileMIMEType("a.json"), "application/json");
    EXPECT_EQ(LTable.GetDefaultFileExt("application/json"), ".json");
    struct TCase {
        const char* Ext;
        const char* Type;
        const char* Message;
    };
    // These rows depend on the .json entry added above. ".JSON" collides with it because
    // extensions are compared without case. The messages are compared literally, so a changed
    // wording in the table must be changed here too.
    const TCase KCases[] = {
        {".json", "text/x-json", "Extension already exits"},
        {".JSON", "text/x-json", "Extension already exits"},
        {"", "text/plain", "Extension is empty"},
        {"csv", "", "Mimetype is empty"},
    };
    for (const TCase& C : KCases) {
        try {
            LTable.AddMimeType(C.Ext, C.Type, true);
            // Reached only when the call above did not throw, which would otherwise pass
            // unnoticed.
            ADD_FAILURE() << C.Ext;
        } catch (const EIdException& E) {
            EXPECT_EQ(E.Message(), C.Message) << C.Ext;
        }
        // With false the same refused entry is ignored silently.
        EXPECT_NO_THROW(LTable.AddMimeType(C.Ext, C.Type, false)) << C.Ext;
    }
    // A refused call changes nothing: .json keeps its first type rather than text/x-json, and csv,
    // refused for its empty type, is still unknown.
    EXPECT_EQ(LTable.GetFileMIMEType("a.json"), "application/json");
    EXPECT_EQ(LTable.GetFileMIMEType("a.csv"), "application/octet-stream");
}

TEST(IdMimeTable, LoadAndSave) {
    // Passing false leaves the table empty, so the counts below come only from the loaded lines.
    TIdMimeTable LTable(false);
    TStringList LLines;
    // Two of these six lines survive. "a=b=c" splits at the first separator into "a" and "b=c",
    // and ".TXT" is stored in lower case. The line without a separator, the repeated txt, and the
    // lines with an empty extension or type are skipped without an error.
    LLines.AddStrings({"a=b=c", "No-Separator", ".TXT=Text/Plain", "txt=other/type", "=empty/ext", "x="});
    LTable.LoadFromStrings(&LLines);
    EXPECT_EQ(LTable.GetFileMIMEType("f.a"), "b=c");
    EXPECT_EQ(LTable.GetFileMIMEType("f.txt"), "text/plain");
    TStringList LSaved;
    // This line must be gone after saving, which shows that the target list is cleared first.
    LSaved.Add("old line");
    LTable.SaveToStrings(&LSaved, ':');
    EXPECT_EQ(LSaved.Count(), 2);
    EXPECT_EQ(LSaved.Strings(0), ".a:b=c");
    EXPECT_EQ(LSaved.Strings(1), ".txt:text/plain");

    TStringList LColon;
    // With ":" as the separator "a=b" has none and is skipped, so .a can only be found below if
    // the earlier entries were kept.
    LColon.AddStrings({"md:text/markdown", "a=b"});
    LTable.LoadFromStrings(&LColon, ':');
    EXPECT_EQ(LTable.GetFileMIMEType("x.md"), "text/markdown");
    // Loading replaced the table, and a table that is not empty is not
    // filled from the built-in list on a miss.
    EXPECT_EQ(LTable.GetFileMIMEType("f.a"), "application/octet-stream");

    EXPECT_THROW(LTable.LoadFromStrings(nullptr), EAssertionFailed);
    EXPECT_THROW(LTable.SaveToStrings(nullptr), EAssertionFailed);
}

TEST(IdMimeTable, BuildCacheHook) {
    // An assigned hook replaces the built-in list.
    TIdMimeTable LTable(false);
    int32_t LCalls = 0;
    TObject* LSender = nullptr;
    // The hook adds no entries, so the table stays empty and each lookup that misses has to call
    // it again.
    LTable.OnBuildCache = [&](TObject* ASender) {
        ++LCalls;
        LSender = ASender;
    };
    EXPECT_EQ(LTable.GetFileMIMEType("a.html"), "application/octet-stream");
    EXPECT_EQ(LTable.GetDefaultFileExt("text/html"), "");
    // One call for each of the two lookups above, whichever direction they go.
    EXPECT_EQ(LCalls, 2);
    EXPECT_EQ(LSender, &LTable);
    TStringList LLines;
    LTable.SaveToStrings(&LLines);
    // Still empty: the built-in list is not used as a second choice when the hook supplies
    // nothing.
    EXPECT_EQ(LLines.Count(), 0);

    // Without the hook, the first miss on an empty table fills it.
    TIdMimeTable LLazy(false);
    EXPECT_EQ(LLazy.GetFileMIMEType("a.html"), "text/html");
    EXPECT_TRUE(LLazy.LoadTypesFromOS());
}

}  // namespace
}  // namespace qzv
