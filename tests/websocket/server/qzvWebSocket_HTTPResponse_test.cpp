// The built-in files: the registry of response classes, the resources they
// load, and the served scripts run under Node.js with fake browser objects.
#include "websocket/server/qzvWebSocket_HTTPResponse.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/rtl/Classes.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"
#include "websocket/server/qzvWebSocket_Protocol_Base_Server.h"
#include "websocket/server/qzvWebSocket_Resources.h"

namespace qzv {
namespace {

// Starts from an empty text, so an empty name, which the loader leaves alone, gives an empty
// result; a name the program lacks raises EResNotFound, and this passes it on.
String Resource(const char* AName) {
    String L;
    LoadResourceAsString(AName, L);
    return L;
}

// Claims a name whose resource the program does not have.
class TMissingResponse : public TqzvWSHTTPResponse_Base {
public:
    // The resource is looked up only here, so registering the class succeeds and the error comes
    // when a reply asks for the file.
    String GetResponse() override { return Resource("QZV_NO_SUCH_RESOURCE"); }
    static String GetFileName() { return "missing.js"; }
};

const String KClient = "qzvWebSockets.js", KFlash = "qzvWebSocketsFlash.js",
             KEventSource = "qzvWebSocketsEventSource.js", KPage = "qzvWebSockets.html";

TEST(WSHTTPResponse, FileNamesFindTheirResources) {
    const String LClient = Resource(QZV_JS_QZVWEBSOCKETS), LFlash = Resource(QZV_JS_QZVWEBSOCKETSFLASH),
                 LEventSource = Resource(QZV_JS_QZVWEBSOCKETSEVENTSOURCE), LPage = Resource(QZV_HTML_QZVWEBSOCKETS);
    // Stops the test if a resource is empty: the replies below would then be bare CR LF and could
    // not tell one file from another.
    for (const String& L : {LClient, LFlash, LEventSource, LPage}) ASSERT_FALSE(L.empty());
    struct TCase {
        String Names;
        String Reply;
    };
    // The list is split at commas alone, and blanks stay part of a name. Two pages around an empty
    // item give the page twice: the empty item adds nothing, and a repeated name is served again
    // rather than merged.
    const TCase KCases[] = {
        {KClient, LClient + "\r\n"},
        {"QZVWEBSOCKETS.JS", LClient + "\r\n"},  // case ignored
        {"qzvwebsockets.html", LPage + "\r\n"},
        {"unknown.js," + KPage, LPage + "\r\n"},  // unknown names add nothing
        {KPage + ", " + KClient, LPage + "\r\n"},  // " qzvWebSockets.js" is no name
        {KPage + ",," + KPage, LPage + "\r\n" + LPage + "\r\n"},
        // The combined script: the fallbacks first, every file ended by CR LF.
        {KEventSource + "," + KFlash + "," + KClient, LEventSource + "\r\n" + LFlash + "\r\n" + LClient + "\r\n"},
        {"", ""},
        {",", ""},
        {"nothing.js", ""},
        {"WebSocketMain.swf", ""},
    };
    for (const TCase& C : KCases) {
        // A new object for each row, so no reply can depend on text kept from the row before.
        TOwned<TqzvWSHTTPResponse> R(new TqzvWSHTTPResponse());
        EXPECT_EQ(R->GetResponseMessage(C.Names), C.Reply) << C.Names;
    }
}

TEST(WSHTTPResponse, AClassWhoseResourceIsMissingRaises) {
    // Made on the class and not on an object, and not taken back here: R, created afterwards,
    // already knows missing.js.
    TqzvWSHTTPResponse::RegisterFileName(TqzvWSHTTPResponse_BaseClass::Of<TMissingResponse>());
    TOwned<TqzvWSHTTPResponse> R(new TqzvWSHTTPResponse());
    try {
        // The page comes first, so the error strikes after one file was found. The whole call must
        // raise instead of returning the page alone.
        R->GetResponseMessage(KPage + ",missing.js");
        ADD_FAILURE() << "no error";
    } catch (const EResNotFound& E) {
        EXPECT_EQ(E.Message(), "Resource QZV_NO_SUCH_RESOURCE not found");
    }
    // The same object is used after the error. A page left over from the failed call would show as
    // a second copy.
    EXPECT_EQ(R->GetResponseMessage(KPage), Resource(QZV_HTML_QZVWEBSOCKETS) + "\r\n") << "the others still serve";
}

TEST(WSHTTPResponse, LoadingResources) {
    // A marker text: a loader that cleared or replaced its target before looking the name up would
    // lose it, in the empty case as well as in the failing one.
    String L = "kept";
    LoadResourceAsString("", L);
    EXPECT_EQ(L, "kept") << "an empty name leaves the text";
    EXPECT_THROW(LoadResourceAsString("QZV_NOT_THERE", L), EResNotFound);
    EXPECT_EQ(L, "kept");
    EXPECT_EQ(Resource("qzv_js_qzvwebsockets"), Resource(QZV_JS_QZVWEBSOCKETS)) << "names ignore case";

    TMemoryStream S;
    // Leaves size and position both at 3, the values the loop compares; clearing, rewinding or
    // writing on a failed load would change one of them.
    S.WriteBuffer("old", 3);
    // No Flash movie ships: the loader says so, and the stream stays as it was.
    for (const char* LName : {"", QZV_WEBSOCKETMAIN_SWF}) {
        EXPECT_FALSE(LoadResourceToStream(LName, S)) << LName;
        EXPECT_EQ(S.Size(), 3);
        EXPECT_EQ(S.Position(), 3);
    }
    // The stream still holds "old" with its position at the end. A successful load must drop those
    // bytes and rewind, so that a reader starts at the first byte.
    ASSERT_TRUE(LoadResourceToStream(QZV_HTML_OAUTH2_AUTHORIZATION, S));
    EXPECT_EQ(S.Position(), 0);
    const String LPage = Resource(QZV_HTML_OAUTH2_AUTHORIZATION);
    // Built from pointer and size, so bytes left behind the resource would show as a difference.
    EXPECT_EQ(String(static_cast<const char*>(S.Memory()), static_cast<size_t>(S.Size())), LPage)
        << "the stream holds the resource alone, even where it was longer";
}

TEST(WSHTTPResponse, ResourcesAreAsciiTexts) {
    for (const char* LName : {QZV_JS_QZVWEBSOCKETS, QZV_JS_QZVWEBSOCKETSFLASH, QZV_JS_QZVWEBSOCKETSEVENTSOURCE,
                              QZV_HTML_QZVWEBSOCKETS, QZV_HTML_OAUTH2_AUTHORIZATION}) {
        const String L = Resource(LName);
        // The cast matters where char is signed: a byte such as 0xC3 would be negative there and
        // pass as below 0x80.
        EXPECT_TRUE(std::all_of(L.begin(), L.end(), [](char C) { return static_cast<unsigned char>(C) < 0x80; }))
            << LName;
    }
}

TEST(WSHTTPResponse, PagesCarryTheirPlaceholdersAndFields) {
    const String LPage = Resource(QZV_HTML_QZVWEBSOCKETS);
    // The resource is searched as stored, so the placeholders must stand there literally. EXPECT
    // lets one run list all parts that are absent.
    for (const char* LPart : {"<title>qzvWebSockets</title>", "<h1>qzvWebSockets</h1>",
                              "\"http{%ssl%}://{%host%}:{%port%}/qzvWebSockets.js\"",
                              "new qzvWebSocket(\"ws{%ssl%}://{%host%}:{%port%}\")", "\"#connected\"",
                              "\"#disconnected: \"", "\"#received: \"", "\"#status: \"", "send(\"Test\")", ">Open<",
                              ">Close<", ">Status<", ">Send<", "online", "offline", "error"})
        EXPECT_NE(LPage.find(LPart), String::npos) << LPart;

    const String LSignIn = Resource(QZV_HTML_OAUTH2_AUTHORIZATION);
    for (const char* LPart :
         {"<title>OAuth2 Authorization</title>", "Allow {%app.name%} Access?",
          "The app <b>{%app.name%}</b> would like the ability to connect to your account.", "Scopes: {%app.scope%}",
          ">Deny<", ">Allow<", ">Sign in<", ">Go Back<", "method=\"POST\"",
          "type=\"hidden\" name=\"request_type\" value=\"sign-in\"", "name=\"username\"", "name=\"password\"",
          "type=\"hidden\" name=\"id\" value=\"{%request.id%}\""})
        EXPECT_NE(LSignIn.find(LPart), String::npos) << LPart;
}

TEST(WSHTTPResponse, ServedScriptsBehaveInABrowser) {
    ASSERT_TRUE(test::ProgramExists("node")) << "Node.js runs the scripts (Debian package nodejs)";
    test::TTempFolder LDir("qzv_scripts");
    TOwned<TqzvWSHTTPResponse> R(new TqzvWSHTTPResponse());
    // Writes the text as it is served, so the joins between the three files are run too, not just
    // each script by itself.
    test::WriteTextFile(LDir.File("combined.js"), R->GetResponseMessage(KEventSource + "," + KFlash + "," + KClient));
    const test::TSubprocessResult LRun = test::RunSubprocess(
        {"node", std::string(QZV_TEST_DATA_DIR) + "/websocket/client_script_check.js", LDir.File("combined.js")});
    // The script does its own checks and the exit code is the verdict; its output is shown only
    // when that code is not 0.
    EXPECT_EQ(LRun.ExitCode, 0) << LRun.Output << LRun.Errors;
}

}  // namespace
}  // namespace qzv
