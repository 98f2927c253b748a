// The JWT server in place behind the WebSocket/HTTP server: tokens PyJWT
// signs reach it as bearer lines of curl over HTTP/1 and HTTP/2 and of a
// python3-websockets upgrade; good ones pass, bad ones are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/JwtOracle.h"
#include "websocket/oauth/qzvHTTP_JWT_Server.h"
#include "websocket/server/qzvWebSocket_Server.h"

namespace qzv {
namespace {

using json = nlohmann::json;

constexpr const char* KSecret = "the gate's shared secret";

std::string Script(const char* AName) { return std::string(QZV_TEST_SUPPORT_DIR) + "/" + AName; }

// An HS256 token over {"sub": "gate"} with AKey, valid for an hour.
std::string Token(const std::string& AKey) {
    const std::string LScript = R"(
import sys, time, jwt
print(jwt.encode({"sub": "gate", "exp": int(time.time()) + 3600}, sys.stdin.read(), algorithm="HS256"))
)";
    // The script reads the whole of standard input as the secret, so the key goes in exactly as
    // given; a line break added to it would sign with a different key. print ends the token with a
    // line break, which the loop below takes off so that it cannot land inside the Authorization
    // line.
    std::string L = test::RunPython(LScript, AKey);
    while (!L.empty() && (L.back() == '\n' || L.back() == '\r')) L.pop_back();
    return L;
}

class TGateServer : public TqzvWSHTTPServer {
public:
    TGateServer() {
        SetNotifyEvents(neNoSync);
        HTTP2Options().Enabled = true;
        TIdSocketHandle* B = Bindings()->Add();
        B->SetIP("127.0.0.1");
        // Port 0 lets the system pick a free port. Url reads the real one back from the binding,
        // so it has to be called after SetActive(true).
        B->SetPort(0);
        FJWT.JWTOptions().Algorithms.HS.Secret = KSecret;
        Authentication().Enabled = true;
        Authentication().JWT.JWT = &FJWT;
        OnMessage = [](TqzvWSConnection* C, const String& T) { C->WriteData(T); };
        OnCommandGet = [](TIdContext*, TIdHTTPRequestInfo*, TIdHTTPResponseInfo* W) {
            W->SetContentType("text/plain");
            W->SetContentText("through");
        };
    }
    // The server is stopped here because its base still holds a pointer to FJWT, and members are
    // destroyed before the base destructor runs.
    ~TGateServer() override { SetActive(false); }
    std::string Url(const char* AScheme) {
        return std::string(AScheme) + "://127.0.0.1:" + std::to_string(Bindings()->GetItem(0)->Port()) + "/";
    }

private:
    TqzvHTTPComponentServer_JWT FJWT;
};

// The status code curl saw, and the body.
struct TCurlReply {
    std::string Code, Body;
};

TCurlReply CurlGet(const std::string& AUrl, const std::string& AToken, bool AHTTP2) {
    std::vector<std::string> LArgs = {"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}"};
    if (AHTTP2) LArgs.push_back("--http2-prior-knowledge");
    if (!AToken.empty()) LArgs.push_back("-HAuthorization: Bearer " + AToken);
    LArgs.push_back(AUrl);
    const test::TSubprocessResult R = test::RunSubprocess(LArgs, std::string(), 30000);
    // The -w text puts a line break and the status after the body, so "through\n200" splits at the
    // last break into Body "through" and Code "200"; breaks inside the body do no harm. Output
    // without a break comes back whole as Code, where the failing comparison then shows it.
    const size_t LAt = R.Output.rfind('\n');
    if (LAt == std::string::npos) return {R.Output, std::string()};
    return {R.Output.substr(LAt + 1), R.Output.substr(0, LAt)};
}

TEST(JWTServerGate, BearerTokensOverHTTP1AndHTTP2) {
    TGateServer S;
    S.SetActive(true);
    const std::string LGood = Token(KSecret);
    const std::string LWrongKey = Token("another secret");
    // A malformed token would make the refusals below pass for the wrong reason, so the test stops
    // here unless there are exactly three segments.
    ASSERT_EQ(std::count(LGood.begin(), LGood.end(), '.'), 2) << LGood;
    const struct {
        const char* Name;
        std::string Token;
        const char* Code;
    } KRows[] = {
        {"a good token", LGood, "200"},
        {"no token", "", "401"},
        {"a token signed with another key", LWrongKey, "401"},
        {"a token cut short", LGood.substr(0, LGood.rfind('.')), "401"},
    };
    for (bool LHTTP2 : {false, true}) {
        for (const auto& R : KRows) {
            const TCurlReply LReply = CurlGet(S.Url("http"), R.Token, LHTTP2);
            EXPECT_EQ(LReply.Code, R.Code) << R.Name << (LHTTP2 ? " over HTTP/2" : " over HTTP/1");
            if (std::string(R.Code) == "200") {
                EXPECT_EQ(LReply.Body, "through") << R.Name;
            }
        }
    }
}

TEST(JWTServerGate, BearerTokensOfAnUpgrade) {
    TGateServer S;
    S.SetActive(true);
    const struct {
        const char* Name;
        std::string Token;
        bool Opened;
    } KRows[] = {
        {"a good token", Token(KSecret), true},
        {"a token signed with another key", Token("another secret"), false},
        {"no token", "", false},
    };
    for (const auto& R : KRows) {
        json LOptions = {{"send", "hello"}};
        // nlohmann turns this list of one string pair into an object with one member, not into an
        // array.
        if (!R.Token.empty()) LOptions["headers"] = {{"Authorization", "Bearer " + R.Token}};
        const test::TSubprocessResult P = test::RunSubprocess(
            {"/usr/bin/python3", Script("ws_handshake_client.py"), S.Url("ws"), LOptions.dump()}, std::string(), 60000);
        // Text printed before the reply is passed over by starting at the last opening brace. This
        // works as long as the client's reply is a flat object; a nested one would be cut in the
        // middle.
        const size_t LAt = P.Output.rfind('{');
        ASSERT_NE(LAt, std::string::npos) << R.Name << ": " << P.Output << P.Errors;
        const json J = json::parse(P.Output.substr(LAt));
        EXPECT_EQ(J["opened"].get<bool>(), R.Opened) << R.Name << ": " << J.dump();
        if (R.Opened) {
            EXPECT_EQ(J["echo"], "hello") << R.Name;
        }
    }
}

}  // namespace
}  // namespace qzv
