/*
 * Checks path name handling, file and folder operations, the private temporary folder, GUID text
 * and wildcard masks. The tests on pure text walk tables of inputs with their expected results,
 * while most of those that touch the disk use the FileOps fixture and its temporary folder. The
 * private folder belongs to a process, so FolderOfChild forks one and reports which folder it got,
 * which lets its test compare parent and child and look at the disk after the child has ended.
 */
#include "platform/rtl/FileUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/rtl/DateUtils.h"
#include "support/TempFolder.h"

using namespace qzv;

namespace {

TEST(PathNames, ExtractAndChange) {
    // Only a dot after the last delimiter starts an extension, so "/opt/a.b/bot" has none, and
    // only the last dot counts in "archive.tar.gz". Dir drops the trailing delimiter that Path
    // keeps, except for the root and after a doubled one. ".hidden" is all extension, so changing
    // it leaves just ".ini".
    struct TCase {
        const char* Name;
        const char* Path;
        const char* Dir;
        const char* File;
        const char* Ext;
        const char* Changed;  // extension ".ini"
    } LCases[] = {
        {"/opt/app/bot.exe", "/opt/app/", "/opt/app", "bot.exe", ".exe", "/opt/app/bot.ini"},
        {"/opt/app/bot", "/opt/app/", "/opt/app", "bot", "", "/opt/app/bot.ini"},
        {"/opt/a.b/bot", "/opt/a.b/", "/opt/a.b", "bot", "", "/opt/a.b/bot.ini"},
        {"archive.tar.gz", "", "", "archive.tar.gz", ".gz", "archive.tar.ini"},
        {"/top", "/", "/", "top", "", "/top.ini"},
        {"dir/", "dir/", "dir", "", "", "dir/.ini"},
        {"a//b", "a//", "a//", "b", "", "a//b.ini"},
        {".hidden", "", "", ".hidden", ".hidden", ".ini"},
        {"", "", "", "", "", ".ini"},
    };
    for (auto& C : LCases) {
        EXPECT_EQ(ExtractFilePath(C.Name), C.Path) << C.Name;
        EXPECT_EQ(ExtractFileDir(C.Name), C.Dir) << C.Name;
        EXPECT_EQ(ExtractFileName(C.Name), C.File) << C.Name;
        EXPECT_EQ(ExtractFileExt(C.Name), C.Ext) << C.Name;
        EXPECT_EQ(ChangeFileExt(C.Name, ".ini"), C.Changed) << C.Name;
    }
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
    EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
    // An empty folder name becomes the root, so a caller that means the current folder must not
    // pass an empty string.
    EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
    EXPECT_EQ(ExcludeTrailingPathDelimiter("/a"), "/a");
    // Positions count from 1: the slash in "a/b" is at 2. Positions 0 and 4 lie outside the text
    // and give false.
    EXPECT_TRUE(IsPathDelimiter("a/b", 2));
    EXPECT_FALSE(IsPathDelimiter("a/b", 0));
    EXPECT_FALSE(IsPathDelimiter("a/b", 4));
}

TEST(PathNames, ExpandFileName) {
    const String LCwd = GetCurrentDir();
    ASSERT_FALSE(LCwd.empty());
    // "." is dropped and ".." takes "b" with it. At the root ".." has nothing to remove, and a
    // trailing delimiter is kept.
    EXPECT_EQ(ExpandFileName("/a/./b/../c"), "/a/c");
    EXPECT_EQ(ExpandFileName("/a//b/"), "/a/b/");
    EXPECT_EQ(ExpandFileName("/../x"), "/x");
    EXPECT_EQ(ExpandFileName("/"), "/");
    // Adding the delimiter only if it is missing keeps the expected value right when the current
    // folder is the root.
    EXPECT_EQ(ExpandFileName("f.txt"), IncludeTrailingPathDelimiter(LCwd) + "f.txt");
    EXPECT_EQ(ExpandFileName(""), "");
}

TEST(Files, ProgramFileNameIsThisTest) {
    String LName = ProgramFileName();
    EXPECT_EQ(LName[0], '/');
    // Ties the test to the name of its executable, so renaming the build target means changing
    // this text.
    EXPECT_EQ(ExtractFileName(LName), "test_platform_rtl_FileUtils");
    EXPECT_TRUE(FileExists(LName));
}

// GoogleTest builds a new fixture object for each test, so each has its own FDir. Path only forms
// a name; the tests create the files themselves.
class FileOps : public ::testing::Test {
protected:
    String Path(const char* AName) const { return FDir.File(AName); }
    test::TTempFolder FDir{"qzv_fileutils"};
};

TEST_F(FileOps, ExpandRealFileNameFollowsLinks) {
    namespace fs = std::filesystem;
    String LFolder;
    // The temporary folder may itself be reached through a link, so its resolved form is taken
    // first and the expected paths are built on it.
    ASSERT_TRUE(ExpandRealFileName(FDir.Path().string(), LFolder));
    fs::create_directory(Path("d"));
    std::ofstream(Path("d/f.txt")) << "x";
    // The target is relative and is resolved from the folder of the link, not from the current
    // folder.
    fs::create_symlink("d/f.txt", Path("link"));
    String LReal;
    EXPECT_TRUE(ExpandRealFileName(Path("link"), LReal));
    EXPECT_EQ(LReal, LFolder + "/d/f.txt");
    EXPECT_TRUE(ExpandRealFileName(Path("d/../d/./f.txt"), LReal));
    EXPECT_EQ(LReal, LFolder + "/d/f.txt");
    // LReal still holds the path from the call before, so the next check shows that a failure
    // empties it.
    EXPECT_FALSE(ExpandRealFileName(Path("d/none.txt"), LReal));
    EXPECT_EQ(LReal, "");
    EXPECT_FALSE(ExpandRealFileName("", LReal));
}

TEST_F(FileOps, CreateRenameDelete) {
    const String F = Path("f.txt");
    EXPECT_FALSE(FileExists(F));
    // A missing file gives -1, which cannot be mistaken for the size of an empty file.
    EXPECT_EQ(FileSizeByName(F), -1);
    std::ofstream(F) << "12345";
    EXPECT_TRUE(FileExists(F));
    EXPECT_FALSE(DirectoryExists(F));
    EXPECT_EQ(FileSizeByName(F), 5);
    // 2021-03-04 05:06:07.250 UTC, read in a zone two hours east.
    std::filesystem::last_write_time(
        F, std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1614834367)) +
                                                             std::chrono::milliseconds(250)));
    // A fixed zone makes the result independent of the machine: 05:06:07 plus 7200 seconds is
    // 07:06:07. It is cleared right after the one call that needs it.
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(7200));
    TDateTime LAge = 0;
    EXPECT_TRUE(FileAge(F, LAge));
    TTimeZone::SetLocal(nullptr);
    // The value counts days, so 1e-9 is about 0.09 milliseconds, fine enough to show that the 250
    // milliseconds were kept.
    EXPECT_NEAR(LAge, EncodeDateTime(2021, 3, 4, 7, 6, 7, 250), 1e-9);
    EXPECT_FALSE(FileAge(Path("none"), LAge));
    // A folder counts as no file here, just as it does for FileExists below.
    EXPECT_FALSE(FileAge(FDir.Path().string(), LAge));
    EXPECT_TRUE(RenameFile(F, Path("g.txt")));
    EXPECT_FALSE(FileExists(F));
    EXPECT_TRUE(DeleteFile(Path("g.txt")));
    EXPECT_FALSE(DeleteFile(Path("g.txt")));
    EXPECT_FALSE(FileExists(FDir.Path().string()));
    EXPECT_TRUE(DirectoryExists(FDir.Path().string()));
    EXPECT_FALSE(FileExists(""));
}

TEST_F(FileOps, Directories) {
    const String D = Path("x/y/z");
    EXPECT_FALSE(CreateDir(D));  // parents missing
    // The trailing delimiter must not get in the way of creating the last folder.
    EXPECT_TRUE(ForceDirectories(D + "/"));
    EXPECT_TRUE(DirectoryExists(D));
    EXPECT_TRUE(ForceDirectories(D));  // already there
    EXPECT_FALSE(RemoveDir(Path("x")));  // not empty
    // Removes only "z". Its parents remain, which is why the plain CreateDir on the next line
    // succeeds now.
    EXPECT_TRUE(RemoveDir(D));
    EXPECT_TRUE(CreateDir(D));
    std::ofstream(Path("file")) << "x";
    // "file" is an ordinary file, so nothing can be created beneath it. That gives false, whereas
    // an empty name raises.
    EXPECT_FALSE(ForceDirectories(Path("file/sub")));
    EXPECT_THROW(ForceDirectories(""), EInOutError);
}

// The folder a child process made for itself, read from a pipe once it has
// ended through exit (which runs the end-of-process steps).
String FolderOfChild(bool AMakeFile) {
    int LPipe[2];
    if (::pipe(LPipe) != 0) return String();
    // The child starts with a copy of this process's memory, including any private folder already
    // chosen. It makes its own only if there is none yet.
    const pid_t LChild = ::fork();
    if (LChild == 0) {
        ::close(LPipe[0]);
        const String LFolder = PrivateTempFolder();
        // Puts something in the folder, so that the removal at exit has to cope with one that is
        // not empty.
        if (AMakeFile) std::ofstream(LFolder + "recording.wav") << "x";
        (void)!::write(LPipe[1], LFolder.data(), LFolder.size());
        ::close(LPipe[1]);
        // Leaving here also keeps the child from returning into the test and running the rest of
        // the suite a second time.
        std::exit(0);
    }
    ::close(LPipe[1]);
    // read reports the end only when no process holds the write end open, so the parent has closed
    // its copy before this loop.
    String LFolder;
    char LBuffer[512];
    ssize_t N;
    while ((N = ::read(LPipe[0], LBuffer, sizeof(LBuffer))) > 0) LFolder.append(LBuffer, static_cast<size_t>(N));
    ::close(LPipe[0]);
    // The pipe ends before the child's exit steps have run. Without this wait the caller could
    // look for the folder while it is still being removed.
    int LStatus = 0;
    ::waitpid(LChild, &LStatus, 0);
    return LFolder;
}

// The order matters: the first child is forked before this test asks for a folder itself. Forked
// later, it would share the parent's folder, which is still there after the child ends.
TEST(Files, PrivateTempFolderIsOwnPrivateAndRemovedAtExit) {
    // A process's folder goes with it, with what it holds.
    const String LChildFolder = FolderOfChild(true);
    ASSERT_FALSE(LChildFolder.empty());
    EXPECT_FALSE(DirectoryExists(LChildFolder));

    const String LFolder = PrivateTempFolder();
    // The closing delimiter lets callers append a file name directly, as the child does above.
    EXPECT_EQ(LFolder.back(), PathDelim);
    EXPECT_NE(LFolder, LChildFolder);
    EXPECT_EQ(PrivateTempFolder(), LFolder);
    struct stat LStat {};
    ASSERT_EQ(::stat(LFolder.c_str(), &LStat), 0);
    // The mask leaves out the file type bits. What remains must be access for the owner alone.
    EXPECT_EQ(LStat.st_mode & 0777, 0700u);
    EXPECT_EQ(LStat.st_uid, ::getuid());

    // A forked child shares the folder and leaves it to its parent.
    EXPECT_EQ(FolderOfChild(false), LFolder);
    EXPECT_TRUE(DirectoryExists(LFolder));

    // Made anew when it vanished.
    std::filesystem::remove_all(LFolder);
    // The new name is not compared with the old one, so only the existence of the folder is
    // required.
    const String LAgain = PrivateTempFolder();
    EXPECT_TRUE(DirectoryExists(LAgain));
}

TEST(GUIDs, CreateIsVersion4AndUnique) {
    std::set<String> LSeen;
    for (int I = 0; I < 200; ++I) {
        TGUID G;
        EXPECT_EQ(CreateGUID(G), 0);
        String S = GUIDToString(G);
        // 32 hex digits, 4 hyphens and 2 braces make 38. The assertion also guards the indexes
        // below: with the brace at 0, the third group starts at 15 and the fourth at 20.
        ASSERT_EQ(S.size(), 38u);
        EXPECT_EQ(S[15], '4') << S;  // version
        EXPECT_NE(String("89AB").find(S[20]), String::npos) << S;  // variant
        EXPECT_TRUE(LSeen.insert(S).second);
        EXPECT_EQ(StringToGUID(S), G);
    }
    EXPECT_FALSE(TGUID::NewGuid().IsEmpty());
}

TEST(GUIDs, TextForm) {
    TGUID G;
    G.D1 = 0x0123ABCD;
    G.D2 = 0x0E0F;
    G.D3 = 0x4001;
    const uint8_t D4[8] = {0x80, 0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // D1 to D3 are printed as numbers, D4 byte by byte in array order, with its first two bytes
    // set apart as the fourth group.
    std::copy(D4, D4 + 8, G.D4);
    EXPECT_EQ(GUIDToString(G), "{0123ABCD-0E0F-4001-8001-AABBCCDDEEFF}");
    EXPECT_TRUE(IsEqualGUID(StringToGUID("{0123abcd-0e0f-4001-8001-aabbccddeeff}"), G));
    EXPECT_FALSE(G == TGUID());
    // In turn: empty, without braces, a digit that is not hex, a wrong separator, and text after
    // the closing brace.
    for (const char* LBad : {"", "0123ABCD-0E0F-4001-8001-AABBCCDDEEFF", "{0123ABCD-0E0F-4001-8001-AABBCCDDEEFG}",
                             "{0123ABCD+0E0F-4001-8001-AABBCCDDEEFF}", "{0123ABCD-0E0F-4001-8001-AABBCCDDEEFF}x"}) {
        try {
            StringToGUID(LBad);
            // Reached only if nothing was raised. It records the failure and lets the remaining
            // texts run.
            ADD_FAILURE() << LBad;
        } catch (const EConvertError& E) {
            EXPECT_EQ(E.Message(), String("'") + LBad + "' is not a valid GUID value");
        }
    }
}

TEST(Masks, MatchesMask) {
    // "*.*" needs a real dot, so "readme" does not match it. A hyphen at the end of a set stands
    // for itself. The long row of "a" would take a matcher that tries every split between the
    // stars far too long.
    struct TCase {
        const char* Name;
        const char* Mask;
        bool Match;
    } LCases[] = {
        {"readme.txt", "*.txt", true},
        {"README.TXT", "*.txt", true},
        {"readme.txt.bak", "*.txt", false},
        {"readme", "*.*", false},
        {"a.b", "*.*", true},
        {"", "*", true},
        {"", "?", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"abc", "a*", true},
        {"abc", "*c", true},
        {"abc", "*b*", true},
        {"abc", "*d*", false},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false},  // no blow-up
        {"file1.log", "file[0-9].log", true},
        {"filex.log", "file[0-9].log", false},
        {"fileX.log", "file[!0-9].log", true},
        {"file5.log", "file[!0-9].log", false},
        {"b", "[abc]", true},
        {"B", "[abc]", true},  // case ignored inside sets too
        {"-", "[a-]", true},
        {"d", "[!a-c]", true},
        {"ÄRGER.txt", "ä*", true},  // beyond ASCII
        {"éa", "?a", true},         // one character, not one byte
        {"x", "", false},
        {"", "", true},
    };
    for (auto& C : LCases) EXPECT_EQ(MatchesMask(C.Name, C.Mask), C.Match) << C.Name << " " << C.Mask;
    try {
        // "a" already differs from the mask at the first letter, yet the call raises, so a bad
        // mask is reported even when the name could not match. The mask has 8 characters, and
        // position 9 is where the "]" is missing.
        MatchesMask("a", "file[0-9");
        FAIL();
    } catch (const EMaskException& E) {
        EXPECT_EQ(E.Message(), "'file[0-9' is an invalid mask at (9)");
    }
}

}  // namespace
