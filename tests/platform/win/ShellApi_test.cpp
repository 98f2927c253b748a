/*
 * Checks how ShellExecuteExW turns a request to open a web address into a command for xdg-open,
 * and which requests it turns away. One fixture puts a recorder in the launcher's place, so
 * argument lists can be compared and refused requests shown to start nothing. The other tries real
 * processes: a missing program, a file that cannot be run, a search path without xdg-open, and a
 * script in the browser's role. The launcher outlasts a single test, so both fixtures put it back
 * with nullptr. The reason for a failure is read with GetLastError right after the call.
 */
#include "platform/win/ShellApi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/rtl/SysUtils.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "support/Waiting.h"

namespace qzv::win {
namespace {

struct TOpenCall {
    UTF16String Verb = u"open";
    UTF16String File;
    UTF16String Parameters;
    // Normally the true size of the structure; a test can set another to see the call refuse it.
    DWORD Size = sizeof(SHELLEXECUTEINFOW);
};

// The structure just borrows the strings of ACall, which therefore have to live until the call
// returns. An empty verb is passed as an empty string and not as null, while empty parameters
// leave lpParameters as it was constructed.
BOOL Open(const TOpenCall& ACall) {
    SHELLEXECUTEINFOW LInfo;
    LInfo.cbSize = ACall.Size;
    LInfo.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    LInfo.lpVerb = ACall.Verb.c_str();
    LInfo.lpFile = ACall.File.c_str();
    if (!ACall.Parameters.empty()) LInfo.lpParameters = ACall.Parameters.c_str();
    LInfo.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&LInfo);
}

TOpenCall Call(const char16_t* AVerb, const char16_t* AFile, const char16_t* AParameters = u"",
               DWORD ASize = sizeof(SHELLEXECUTEINFOW)) {
    TOpenCall L;
    L.Verb = AVerb;
    L.File = AFile;
    L.Parameters = AParameters;
    L.Size = ASize;
    return L;
}

BOOL OpenURL(const String& AURL) {
    TOpenCall LCall;
    LCall.File = Utf8ToUtf16(AURL);
    return Open(LCall);
}

// Records what "open" would start instead of starting it.
class ShellOpen : public ::testing::Test {
protected:
    void SetUp() override {
        // The launcher keeps a pointer to the fixture, so it must be taken out again in TearDown
        // before the fixture is destroyed.
        SetShellLauncher([this](const std::vector<String>& AArguments) {
            std::lock_guard<std::mutex> LGuard(FLock);
            FCalls.push_back(AArguments);
            return true;
        });
    }
    void TearDown() override { SetShellLauncher(nullptr); }

    // Returns a copy made under the lock, so the caller can compare it while the launcher may
    // still add to the list.
    std::vector<std::vector<String>> Calls() {
        std::lock_guard<std::mutex> LGuard(FLock);
        return FCalls;
    }

    std::mutex FLock;
    std::vector<std::vector<String>> FCalls;
};

TEST_F(ShellOpen, AWebURLGoesToTheLauncherAsOneArgument) {
    // The address contains characters a shell would act on, such as the ampersand, the quote and
    // $(id). It has to arrive unchanged as one element of the argument list.
    const String LURL = "https://auth.example.test/authorize?response_type=code&scope=a%20b&state=1&x=$(id)';`";
    ASSERT_TRUE(OpenURL(LURL));
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    // The scheme is recognised in capitals as well, and the address is passed on as written, not
    // put into lower case.
    ASSERT_TRUE(OpenURL("HTTP://127.0.0.1:8080/"));
    TOpenCall LNoVerb;
    // No verb means the default one, so the result is the same as for "open".
    LNoVerb.Verb.clear();
    LNoVerb.File = u"http://h/";
    ASSERT_TRUE(Open(LNoVerb));
    TOpenCall LUpperVerb;
    LUpperVerb.Verb = u"OPEN";
    LUpperVerb.File = u"http://h/x";
    ASSERT_TRUE(Open(LUpperVerb));
    const std::vector<std::vector<String>> LExpected = {
        {"xdg-open", LURL}, {"xdg-open", "HTTP://127.0.0.1:8080/"}, {"xdg-open", "http://h/"}, {"xdg-open", "http://h/x"}};
    EXPECT_EQ(LExpected, Calls());
}

TEST_F(ShellOpen, RefusesWhatIsNoWebURLWithoutStartingAnything) {
    // The rows show two kinds of refusal. What does not begin with a web scheme, or asks for
    // another verb, has no association. A web address with a blank or control character in it,
    // with parameters, or in a structure of the wrong size is an invalid parameter.
    struct TRow {
        const char* Name;
        TOpenCall Call;
        DWORD Error;
    };
    const TRow LRows[] = {
        {"file URL", Call(u"open", u"file:///etc/passwd"), ERROR_NO_ASSOCIATION},
        {"javascript URL", Call(u"open", u"javascript:alert(1)"), ERROR_NO_ASSOCIATION},
        {"a plain path", Call(u"open", u"/usr/bin/xterm"), ERROR_NO_ASSOCIATION},
        {"an option of the launcher", Call(u"open", u"--help"), ERROR_NO_ASSOCIATION},
        {"a dash before the scheme", Call(u"open", u"-https://a.test/"), ERROR_NO_ASSOCIATION},
        {"a scheme with http in it", Call(u"open", u"xhttp://a.test/"), ERROR_NO_ASSOCIATION},
        {"a newline", Call(u"open", u"https://a.test/\nfile:///etc/passwd"), ERROR_INVALID_PARAMETER},
        {"a carriage return", Call(u"open", u"https://a.test/\r"), ERROR_INVALID_PARAMETER},
        {"a blank", Call(u"open", u"https://a.test/ --new-window"), ERROR_INVALID_PARAMETER},
        {"a tab", Call(u"open", u"https://a.test/\t"), ERROR_INVALID_PARAMETER},
        {"DEL", Call(u"open", u"https://a.test/\x7f"), ERROR_INVALID_PARAMETER},
        {"a C1 control", Call(u"open", u"https://a.test/\u0085"), ERROR_INVALID_PARAMETER},
        {"a no-break space", Call(u"open", u"https://a.test/\u00a0x"), ERROR_INVALID_PARAMETER},
        {"another verb", Call(u"edit", u"https://a.test/"), ERROR_NO_ASSOCIATION},
        {"parameters", Call(u"open", u"https://a.test/", u"--incognito"), ERROR_INVALID_PARAMETER},
        {"a wrong record size", Call(u"open", u"https://a.test/", u"", 8), ERROR_INVALID_PARAMETER},
        {"an empty file", Call(u"open", u""), ERROR_NO_ASSOCIATION},
    };
    for (const TRow& R : LRows) {
        // Clears the error of the row before, which could otherwise pass for this one's.
        SetLastError(0);
        EXPECT_FALSE(Open(R.Call)) << R.Name;
        EXPECT_EQ(R.Error, GetLastError()) << R.Name;
    }
    EXPECT_FALSE(ShellExecuteExW(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    // One check for all rows: none of the refused requests may have reached the launcher.
    EXPECT_TRUE(Calls().empty());
}

TEST_F(ShellOpen, ALauncherThatFailsMakesTheCallFail) {
    // Replaces the recorder. The error that the launcher leaves behind must still be there when
    // the call returns to its caller.
    SetShellLauncher([](const std::vector<String>&) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    });
    EXPECT_FALSE(OpenURL("https://a.test/"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

//--- The real launcher ---------------------------------------------------------------------------

class ShellSpawn : public ::testing::Test {
protected:
    void TearDown() override { SetShellLauncher(nullptr); }

    // An executable shell script in the folder.
    std::string Script(const std::string& AName, const std::string& ABody) {
        // The file needs its first line to name the interpreter and the execute permission to be
        // started like a program.
        const std::string LPath = FFolder.File(AName);
        test::WriteTextFile(LPath, "#!/bin/sh\n" + ABody);
        ::chmod(LPath.c_str(), 0700);
        return LPath;
    }

    test::TTempFolder FFolder{"qzv_shell"};
};

TEST_F(ShellSpawn, AnUnreachableLauncherFails) {
    const std::string LMissing = FFolder.File("no-such-launcher");
    // Exchanges the program's name and keeps the rest, so SpawnDetached gets the real argument
    // list with a path the test controls.
    SetShellLauncher([&](const std::vector<String>& AArguments) {
        std::vector<String> LArguments = AArguments;
        LArguments[0] = LMissing;
        return SpawnDetached(LArguments);
    });
    EXPECT_FALSE(OpenURL("https://a.test/"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());

    // A file that is no program.
    test::WriteTextFile(LMissing, "not a program\n");
    ::chmod(LMissing.c_str(), 0600);
    // The file exists now, but mode 0600 lacks the execute permission. The error of the failed
    // start has to come back to the caller, different from that of a missing file.
    EXPECT_FALSE(OpenURL("https://a.test/"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(ShellSpawn, WithoutXdgOpenOnThePathOpeningFails) {
    // The temporary folder is the whole search path and holds no xdg-open, so the real launcher
    // finds nothing to start.
    test::TScopedEnv LPath("PATH", FFolder.Path().c_str());
    EXPECT_FALSE(OpenURL("https://a.test/"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
}

// xdg-open itself, on a machine without a desktop: it runs $BROWSER in the
// foreground, here a script that records its arguments and then waits for
// the test's word, so that the call is seen to return while the browser
// still runs.
TEST_F(ShellSpawn, XdgOpenRunsTheBrowserOnTheURLWithoutBeingWaitedFor) {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/xdg-open")) << "xdg-utils is not installed";
    const std::string LArgs = FFolder.File("args");
    const std::string LRelease = FFolder.File("release");
    const std::string LDone = FFolder.File("done");
    // The script writes its argument count and arguments to a temporary name and then renames the
    // file, so the test never sees it half written. It waits at most 200 times 0.05 seconds, about
    // ten seconds, so it ends by itself if the test fails before the release.
    const std::string LBrowser = Script("browser",
                                        "printf '%s\\n' \"$#\" \"$@\" > '" + LArgs + ".tmp'\n"
                                        "mv '" + LArgs + ".tmp' '" + LArgs + "'\n"
                                        "i=0\n"
                                        "while [ ! -e '" + LRelease + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
                                        ": > '" + LDone + "'\n");
    // With a generic desktop and no display, xdg-open has no desktop's own opener to use and turns
    // to $BROWSER.
    test::TScopedEnv LDesktop("XDG_CURRENT_DESKTOP", "X-Generic");
    test::TScopedEnv LDisplay("DISPLAY", nullptr);
    test::TScopedEnv LWayland("WAYLAND_DISPLAY", nullptr);
    test::TScopedEnv LBrowserVar("BROWSER", LBrowser.c_str());

    const String LURL = "https://auth.example.test/authorize?a=1&b=%22x%22;$(id)";
    ASSERT_TRUE(OpenURL(LURL)) << GetLastError();
    ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(LArgs); }, 20000));
    // Still running: the call came back before the browser ended.
    EXPECT_FALSE(std::filesystem::exists(LRelease));
    // The leading 1 is the argument count: the address came through xdg-open, itself a shell
    // script, in one piece and with $(id) unexpanded.
    EXPECT_EQ("1\n" + LURL + "\n", test::ReadTextFile(LArgs));
    test::WriteTextFile(LRelease, "");
    EXPECT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(LDone); }, 20000));
}

}  // namespace
}  // namespace qzv::win
