// The HTTP client against nginx and the echo behind it.
#include "security_http/http/qzvIdHTTP.h"

#include <gtest/gtest.h>

#include "support/HttpPeers.h"

namespace qzv {
namespace {

class HttpNginx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GNginx = new test::TNginxServer();
        GStarted = GNginx->Start();
    }
    static void TearDownTestSuite() {
        delete GNginx;
        GNginx = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(GStarted) << GNginx->Error();
        Client->SetReadTimeout(10000);
        Client->SetConnectTimeout(10000);
    }
    test::TNginxServer& Nginx() { return *GNginx; }

    TOwned<TIdHTTP> Client{new TIdHTTP()};
    static inline test::TNginxServer* GNginx = nullptr;
    static inline bool GStarted = false;
};

TEST_F(HttpNginx, Smoke) {
    Nginx().WriteFile("files/a.txt", "hello");
    EXPECT_EQ(Client->Get(Nginx().Url("/files/a.txt")), "hello");
    EXPECT_EQ(Client->ResponseCode(), 200);
    String L = Client->Get(Nginx().Url("/echo/x"));
    std::printf("%s\n", L.c_str());
}

}  // namespace
}  // namespace qzv
