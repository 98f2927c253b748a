// Files served by the HTTP server: ServeFile's headers and failures,
// SmartServeFile's 304 and 404, and documents mapped under a root folder,
// which no traversal attempt of curl's (--path-as-is) gets out of.
#include "security_http/http/qzvIdHTTPServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "support/ChildProcess.h"
#include "support/HTTPReplies.h"
#include "support/MemoryIOHandler.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace qzv {
namespace {

using test::RunSubprocess;
using test::THTTPReply;
using test::TSubprocessResult;

// A root folder with a few files, and a secret beside it:
//   <folder>/secret.txt
//   <folder>/root/a.txt, root/sub/b.html
//   <folder>/root/out -> ../secret.txt, root/in -> a.txt
//   <folder>/root/outdir -> ..
struct TSite {
    // Folder has to be declared before Root, whose initializer asks it for a path; members are
    // built in the order of their declaration.
    test::TTempFolder Folder{"qzv-files"};
    std::string Root = Folder.File("root");
    TSite() {
        namespace fs = std::filesystem;
        // This creates root on the way to sub, so the writes below find both folders in place.
        fs::create_directories(Root + "/sub");
        test::WriteTextFile(Folder.File("secret.txt"), "SECRET");
        test::WriteTextFile(Root + "/a.txt", "file a");
        test::WriteTextFile(Root + "/sub/b.html", "<p>b</p>");
        // A relative link target is resolved from the folder that holds the link. "../secret.txt"
        // therefore leads out of root, while "a.txt" below stays within it.
        fs::create_symlink("../secret.txt", Root + "/out");
        fs::create_symlink("a.txt", Root + "/in");
        fs::create_directory_symlink("..", Root + "/outdir");
    }
};

class HTTPServerFiles : public ::testing::Test {
protected:
    // The server is configured but not started here. A test sets Handler first and then calls
    // Start, so no request can arrive before there is something to answer it.
    HTTPServerFiles() {
        Server->Bindings()->Add()->SetIP("127.0.0.1");
        // A free port, not the default 80.
        Server->Bindings()->GetItem(0)->SetPort(0);
        Server->SetKeepAlive(true);
        // The event looks up Handler at each request instead of copying it, which is why a test
        // can assign it after the fixture has been built.
        Server->OnCommandGet = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
            Handler(C, R, W);
        };
    }
    // The server has to stop before the members are destroyed. Handler is declared after Server
    // and would go first, while a connection could still call it.
    ~HTTPServerFiles() override { Server->SetActive(false); }
    void Start() {
        Server->SetActive(true);
        // With port 0 the system picks a free one when the socket is bound, so the number can be
        // read only after the server is active.
        Url = "http://127.0.0.1:" + std::to_string(Server->Bindings()->GetItem(0)->Port());
    }
    TSubprocessResult Curl(const std::vector<std::string>& AArgs) { return test::RunCurl(AArgs); }

    TSite Site;
    TOwned<TIdHTTPServer> Server{new TIdHTTPServer()};
    TIdHTTPCommandEvent Handler;
    std::string Url;
};

//--- ServeFile and SmartServeFile -------------------------------------------------------------------

TEST_F(HTTPServerFiles, ServesAFileAsAnAttachmentWithItsTypeAndLength) {
    Handler = [this](TIdContext* C, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        // ServeFile returns the number of body bytes, and "<p>b</p>" has eight. The same number
        // has to appear in Content-Length.
        EXPECT_EQ(W->ServeFile(C, Site.Root + "/sub/b.html"), 8);
    };
    Start();
    TSubprocessResult R = Curl({"-i", Url + "/"});
    EXPECT_EQ(R.ExitCode, 0) << R.Errors;
    std::vector<THTTPReply> LReplies = test::ParseHTTPReplies(R.Output);
    ASSERT_EQ(LReplies.size(), 1u) << R.Output;
    EXPECT_EQ(LReplies[0].Header("Content-Type"), "text/html; charset=ISO-8859-1");
    EXPECT_EQ(LReplies[0].Header("Content-Length"), "8");
    // Only the last part of the path is sent as the name, so the folders on the server stay out of
    // the header.
    EXPECT_EQ(LReplies[0].Header("Content-Disposition"), "attachment; filename=\"b.html\";");
    EXPECT_EQ(LReplies[0].Body, "<p>b</p>");
}

TEST_F(HTTPServerFiles, EscapesQuotesAndBackslashesOfTheFileName) {
    // Without the C++ escapes the name is we "said" \hi\.txt, which a POSIX file system accepts.
    const std::string LName = Site.Root + "/we \"said\" \\hi\\.txt";
    test::WriteTextFile(LName, "q");
    Handler = [LName](TIdContext* C, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) { W->ServeFile(C, LName); };
    Start();
    TSubprocessResult R = Curl({"-i", Url + "/"});
    std::vector<THTTPReply> LReplies = test::ParseHTTPReplies(R.Output);
    ASSERT_EQ(LReplies.size(), 1u) << R.Output;
    // In the quoted string each quote and each backslash gets one backslash in front, so the name
    // cannot end the string early.
    EXPECT_EQ(LReplies[0].Header("Content-Disposition"), "attachment; filename=\"we \\\"said\\\" \\\\hi\\\\.txt\";");
    EXPECT_EQ(LReplies[0].Body, "q");
}

TEST_F(HTTPServerFiles, RefusesLineBreaksInTheFileNameBeforeTheHead) {
    const std::string LName = Site.Root + "/x\r\nSet-Cookie: evil=1";
    test::WriteTextFile(LName, "never");
    Handler = [LName](TIdContext* C, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
        // The first call shows that the exception comes while no header has been written. The
        // second one below lets it leave the handler, and since the head is still unsent the
        // server can answer with a 500.
        EXPECT_THROW(W->ServeFile(C, LName), EIdException);
        EXPECT_FALSE(W->HeaderHasBeenWritten());
        W->ServeFile(C, LName);
    };
    Start();
    TSubprocessResult R = Curl({"-i", Url + "/"});
    EXPECT_EQ(R.Output.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << R.Output;
    // The error answer must not repeat the file name either, or its line break would bring the
    // extra header back in.
    EXPECT_EQ(R.Output.find("evil"), std::string::npos);
}

TEST_F(HTTPServerFiles, AnswersNotModifiedWithinTwoSecondsOfTheFilesTime) {
    Handler = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        // /a and /b both lead to a.txt. /a expects the six bytes of "file a", and /b expects 0
        // because it is asked only with a condition that holds. /gone names a file that does not
        // exist.
        const String LName = R->Document() == "/gone" ? Site.Root + "/gone.txt" : Site.Root + "/a.txt";
        EXPECT_EQ(W->SmartServeFile(C, R, LName), R->Document() == "/a" ? 6 : 0);
    };
    Start();
    const TDateTime LFileTime = FileAgeOrZero(Site.Root + "/a.txt");
    TSubprocessResult R = Curl({"-i", Url + "/a"});
    std::vector<THTTPReply> LReplies = test::ParseHTTPReplies(R.Output);
    ASSERT_EQ(LReplies.size(), 1u) << R.Output;
    EXPECT_EQ(LReplies[0].Body, "file a");
    const std::string LLastModified = LReplies[0].Header("Last-Modified");
    EXPECT_EQ(LLastModified, LocalDateTimeToHttpDate(LFileTime));

    // The server's own Last-Modified goes back unchanged, as a browser would send it, and has to
    // count as not modified.
    R = Curl({"-i", "-H", "If-Modified-Since: " + LLastModified, Url + "/b"});
    EXPECT_EQ(R.Output.rfind("HTTP/1.1 304 Not Modified\r\n", 0), 0u) << R.Output;
    // Three seconds before the file's time is outside the tolerance of two, so the whole file is
    // sent again.
    R = Curl({"-i", "-H", "If-Modified-Since: " + LocalDateTimeToHttpDate(LFileTime - 3.0 / SecsPerDay), Url + "/a"});
    EXPECT_EQ(R.Output.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << R.Output;
    // The body goes to /dev/null, which leaves the status code as the only output.
    R = Curl({"-o", "/dev/null", "-w", "%{http_code}", Url + "/gone"});
    EXPECT_EQ(R.Output, "404");
}

TEST(HTTPServeFile, ClosesTheConnectionWhenTheFileFailsAfterTheHead) {
    TSite LSite;
    const std::string LName = LSite.Root + "/big.bin";
    test::WriteTextFile(LName, std::string(300000, 'z'));
    TIdTCPConnection LConnection;
    // The handler is kept as a plain pointer so that the written text can be read after ServeFile
    // has failed.
    auto* LIO = new test::TMemoryIOHandler(&LConnection);
    LConnection.SetIOHandler(LIO);
    LIO->Open();
    TIdContext LContext(&LConnection, nullptr, nullptr);
    // LConnection lives on the stack, so the context must not free it.
    LContext.SetOwnsConnection(false);
    TIdHTTPRequestInfo LRequest;
    TIdHTTPResponseInfo LResponse(nullptr, &LConnection, &LRequest);
    // The disk gives up once the head and the first part are out.
    LConnection.OnWork = [](TObject*, TWorkMode, int64_t) { throw EIdException("read error"); };
    EXPECT_THROW(LResponse.ServeFile(&LContext, LName), EIdException);
    EXPECT_TRUE(LResponse.HeaderHasBeenWritten());
    // The head has promised 300000 bytes and cannot be taken back for an error status. Closing the
    // connection is the way left to tell the client that the body is incomplete.
    EXPECT_TRUE(LResponse.CloseConnection()) << "the rest of the body never comes";
    EXPECT_EQ(LIO->WrittenText().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

//--- Documents under a root -------------------------------------------------------------------------

TEST(HTTPDocumentFileName, MapsDocumentsInsideTheRootOnly) {
    TSite LSite;
    String LReal;
    // DocumentFileName returns a name with its links resolved. The root is resolved in the same
    // way, so the comparison still works when the temporary folder is itself reached through a
    // link.
    ASSERT_TRUE(ExpandRealFileName(LSite.Root, LReal));
    struct TCase {
        const char* Document;
        const char* File;  // nullptr: refused
    };
    // A ".." is allowed as long as the result stays inside, as in /sub/../a.txt. The link "in"
    // comes back as its target a.txt, "/" gives the root without a trailing slash, and a name
    // without a leading slash or without an existing file is refused.
    const TCase KCases[] = {
        {"/a.txt", "/a.txt"},
        {"/sub/b.html", "/sub/b.html"},
        {"/sub/../a.txt", "/a.txt"},
        {"/in", "/a.txt"},
        {"/", ""},
        {"/../secret.txt", nullptr},
        {"/sub/../../secret.txt", nullptr},
        {"/out", nullptr},
        {"/outdir/secret.txt", nullptr},
        {"/..\\secret.txt", nullptr},
        {"/a.txt\\", nullptr},
        {"a.txt", nullptr},
        {"", nullptr},
        {"/missing.txt", nullptr},
    };
    for (const TCase& C : KCases) {
        String LFile;
        const bool LMapped = DocumentFileName(LSite.Root, C.Document, LFile);
        EXPECT_EQ(LMapped, C.File != nullptr) << C.Document;
        if (C.File && LMapped) {
            EXPECT_EQ(LFile, LReal + C.File) << C.Document;
        }
    }
    String LFile;
    // The explicit length of 11 keeps the NUL in the string: six characters, the NUL and four
    // more. Without it the text would end at "/a.txt", which is a file that can be mapped.
    EXPECT_FALSE(DocumentFileName(LSite.Root, String("/a.txt\0.png", 11), LFile));
    EXPECT_FALSE(DocumentFileName(LSite.Root + "/none", "/a.txt", LFile)) << "a root that does not exist";
}

TEST_F(HTTPServerFiles, KeepsEveryTraversalAttemptInsideTheRoot) {
    // The helper, and a handler of the test's own that only glues the root
    // and the document together.
    Handler = [this](TIdContext* C, TIdHTTPRequestInfo* R, TIdHTTPResponseInfo* W) {
        if (R->Params()->Values("naive") == "1") {
            W->SmartServeFile(C, R, Site.Root + R->Document());
        } else {
            W->SmartServeDocument(C, R, Site.Root);
        }
    };
    Start();
    struct TAttempt {
        const char* Target;
        // Only the helper resolves links: glued names follow them.
        bool Link;
    };
    // The rows write the same step upwards in different ways: plain, with %2e for the dot, %2f for
    // the slash and %5C for the backslash, and with a %00 after an existing name. Both the
    // decoding and the mapping are exercised this way.
    const TAttempt KAttempts[] = {
        {"/../secret.txt", false},
        {"/%2e%2e/secret.txt", false},
        {"/%2E%2e%2Fsecret.txt", false},
        {"/sub/..%2f..%2fsecret.txt", false},
        {"/sub/%2e%2e/%2e%2e/secret.txt", false},
        {"/..\\secret.txt", false},
        {"/..%5Csecret.txt", false},
        {"/sub\\..\\..\\secret.txt", false},
        {"/a.txt%00/../../secret.txt", false},
        {"//../secret.txt", false},
        {"/./../secret.txt", false},
        {"/out", true},
        {"/outdir/secret.txt", true},
    };
    for (const TAttempt& A : KAttempts) {
        for (const std::string LMode : {"", "?naive=1"}) {
            if (A.Link && !LMode.empty()) continue;
            // Without --path-as-is curl would remove the ".." parts before sending. The -w format
            // puts the status code on a line of its own after the body, where it is cut off again
            // below.
            TSubprocessResult R = Curl({"--path-as-is", "-w", "\n%{http_code}", Url + A.Target + LMode});
            EXPECT_EQ(R.ExitCode, 0) << A.Target << LMode << ": " << R.Errors;
            EXPECT_EQ(R.Output.find("SECRET"), std::string::npos) << A.Target << LMode;
            const std::string LCode = R.Output.substr(R.Output.rfind('\n') + 1);
            // Either status will do, since an attempt may be refused as a bad request or simply
            // name no file. A 200 or a 500 fails.
            EXPECT_TRUE(LCode == "400" || LCode == "404") << A.Target << LMode << ": " << LCode;
        }
    }
    // curl writes both bodies one after the other with nothing in between, so the expected text is
    // "file a" twice.
    TSubprocessResult R = Curl({"--path-as-is", Url + "/sub/../a.txt", Url + "/in"});
    EXPECT_EQ(R.Output, "file afile a") << "what stays inside is served";
}

}  // namespace
}  // namespace qzv
