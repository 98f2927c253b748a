#include "ai/api/qzvHTTP_Client.h"

#include <gtest/gtest.h>

#include "support/HttpsStandIn.h"

namespace qzv {
namespace {

using test::THttpsStandIn;
using test::TStandInReply;

TEST(WebApiClient, GetsOverTlsFromARoutedName) {
    THttpsStandIn S;
    ASSERT_TRUE(S.Start()) << S.Error();
    S.Route("api.example.test");
    S.Reply(TStandInReply::For("GET", "/hello", "hi there"));
    TqzvIdHTTP H;
    H.TLSOptions().RootCertFile = S.RootCertFile();
    EXPECT_EQ("hi there", H.Get("https://api.example.test/hello"));
    const auto R = S.Requests();
    ASSERT_EQ(1u, R.size());
    EXPECT_EQ("api.example.test", R[0].Header("Host"));
    EXPECT_EQ("api.example.test", R[0].ServerName);
    EXPECT_EQ(RSqzvHTTPUserAgent, R[0].Header("User-Agent"));
}

}  // namespace
}  // namespace qzv
