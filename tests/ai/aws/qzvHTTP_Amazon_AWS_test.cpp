#include "ai/aws/qzvHTTP_Amazon_AWS.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/api/qzvHTTP_Client.h"
#include "security_http/http/qzvIdHTTP.h"
#include "support/HttpsStandIn.h"
#include "support/SigV4Check.h"
#include "support/TempFolder.h"

namespace qzv {
namespace {

using test::THttpsStandIn;
using test::TStandInOptions;
using test::TStandInReply;

const char* KAccess = "AKIDEXAMPLE";
const char* KSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
const char* KHost = "polly.us-east-1.amazonaws.com";

TStandInOptions PollyHost() {
    TStandInOptions O;
    O.Names = {KHost};
    return O;
}

class AwsClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(S.Start()) << S.Error();
        S.Route(KHost);
        C.AWSOptions().AccessKey = KAccess;
        C.AWSOptions().SecretKey = KSecret;
        C.AWSOptions().Service = "polly";
        C.HTTP().TLSOptions().RootCertFile = S.RootCertFile();
    }

    // Posts through streams, as the client's call wants them, and hands back the reply as text.
    // AReply is overwritten on failure too, so an older value does not survive the call.
    bool Post(const String& ABody, String& AReply, String& AError) {
        TStringStream LBody(ABody);
        TStringStream LReply;
        const bool LResult = C.PostURL(C.EndPoint() + "/v1/speech", &LBody, &LReply, AError);
        AReply = LReply.DataString();
        return LResult;
    }

    // Declared ahead of the client and therefore destroyed after it, so the client never outlives
    // the server it is connected to.
    THttpsStandIn S{PollyHost()};
    TqzvHTTP_Amazon_AWS_Client C;
};

TEST(AwsOptions, DefaultsEndPointAndAssign) {
    TqzvHTTP_Amazon_AWS_Client LClient;
    EXPECT_EQ(LClient.AWSOptions().Region, "us-east-1");
    EXPECT_EQ(LClient.AWSOptions().DomainSuffix, "amazonaws.com");
    LClient.AWSOptions().Service = "polly";
    // The address is service, region and suffix joined by dots. It is worked out from the current
    // options, as the change after SetAWSOptions shows.
    EXPECT_EQ(LClient.EndPoint(), "https://polly.us-east-1.amazonaws.com");

    TqzvHTTP_Amazon_AWS_Options LOptions;
    LOptions.AccessKey = "a";
    LOptions.SecretKey = "s";
    LOptions.Region = "eu-west-3";
    LOptions.Service = "iam";
    LOptions.DomainSuffix = "example.test";
    LClient.SetAWSOptions(LOptions);
    EXPECT_EQ(LClient.AWSOptions().AccessKey, "a");
    EXPECT_EQ(LClient.AWSOptions().SecretKey, "s");
    EXPECT_EQ(LClient.EndPoint(), "https://iam.eu-west-3.example.test");
    EXPECT_THROW(LOptions.Assign(TStringList()), EConvertError);
}

// One client sends three requests in a row, so anything the signing leaves behind in the client
// would reach the next request.
TEST_F(AwsClient, EachRequestOfOneClientIsSignedOnceAndVerifies) {
    // This one reply answers both POSTs. The GET reply is scripted by its path alone, although the
    // request carries a query.
    S.Reply(TStandInReply::For("POST", "/v1/speech", "audio"));
    S.Reply(TStandInReply::For("GET", "/v1/voices", R"({"Voices":[]})"));
    String LReply, LError;
    ASSERT_TRUE(Post(R"({"Text":"one"})", LReply, LError)) << LError;
    EXPECT_EQ(LReply, "audio");
    ASSERT_TRUE(Post(R"({"Text":"two"})", LReply, LError)) << LError;
    ASSERT_TRUE(C.GetURL(C.EndPoint() + "/v1/voices?Engine=neural", LReply, LError)) << LError;
    EXPECT_EQ(LReply, R"({"Voices":[]})");
    EXPECT_EQ(LError, "");

    const auto R = S.Requests();
    ASSERT_EQ(R.size(), 3u);
    const auto V = test::CheckSigV4(R, KAccess, KSecret, "us-east-1", "polly");
    ASSERT_EQ(V.size(), 3u);
    for (size_t I = 0; I < R.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(V[I].Result, "ok");
        EXPECT_EQ(R[I].Header("Host"), KHost);
        EXPECT_EQ(R[I].ServerName, KHost);
        EXPECT_EQ(R[I].TlsVersion, "TLSv1.2");
        EXPECT_EQ(R[I].Header("Content-Type"), RSqzvAWSContentType);
        // Counts instead of merely looking: if a request added its headers to those of the one
        // before, the second would carry two of each.
        for (const char* N : {"x-amz-date", "x-amz-content-sha256", "Authorization"}) EXPECT_EQ(R[I].HeaderCount(N), 1) << N;
    }
    EXPECT_EQ(V[0].Members, (std::vector<std::pair<std::string, std::string>>{{"Text", "one"}}));
    EXPECT_EQ(R[2].Target, "/v1/voices?Engine=neural");
    // The checker tells a wrong key and a wrong scope.
    EXPECT_EQ(test::CheckSigV4({R[0]}, KAccess, "other", "us-east-1", "polly")[0].Result, "signature does not match");
    EXPECT_NE(test::CheckSigV4({R[0]}, KAccess, KSecret, "eu-west-1", "polly")[0].Result, "ok");
}

TEST_F(AwsClient, AnHttpErrorGivesFalseWithTheBody) {
    const std::string KBody = R"({"message":"The security token included in the request is invalid."})";
    S.Reply(TStandInReply::For("POST", "/v1/speech", KBody, 403));
    S.Reply(TStandInReply::For("GET", "/v1/voices", KBody, 403));
    String LReply = "old", LError;
    EXPECT_FALSE(Post("{}", LReply, LError));
    // The service's explanation is in the reply body, so that is what the error text has to hold;
    // the status code is found in LastErrorStatus.
    EXPECT_EQ(LError, KBody);
    EXPECT_NE(C.LastErrorStatus().find("403"), String::npos) << C.LastErrorStatus();
    EXPECT_FALSE(C.GetURL(C.EndPoint() + "/v1/voices", LReply, LError));
    // On failure the body goes to the error text and not to the reply, so a caller cannot take an
    // error document for data.
    EXPECT_EQ(LReply, "");
    EXPECT_EQ(LError, KBody);
}

TEST_F(AwsClient, AScopeThatIsNoHostNamePartIsRefusedBeforeSending) {
    // Scripted so that a request sent by mistake would get a normal answer and be counted at the
    // end.
    S.Reply(TStandInReply::For("", "", "audio"));
    // Region and service become labels of the host name. These values are empty, in capitals, or
    // hold a character that would break out of a label: a slash, a blank, a line break, an
    // underscore or a dot.
    const char* KBad[] = {"", "US-EAST-1", "x.example.net/", "us east", "us-east-1\r\nX: y", "a_b", "us.east"};
    for (bool LRegion : {true, false}) {
        for (const char* B : KBad) {
            SCOPED_TRACE(std::string(LRegion ? "region " : "service ") + B);
            // Spoils one part at a time and keeps the other good, so a refusal can only be due to
            // the value under test.
            C.AWSOptions().Region = LRegion ? B : "us-east-1";
            C.AWSOptions().Service = LRegion ? "polly" : B;
            String LReply, LError;
            EXPECT_THROW(Post("{}", LReply, LError), EqzvAWSInvalidScope);
            EXPECT_THROW(C.GetURL(C.EndPoint() + "/", LReply, LError), EqzvAWSInvalidScope);
        }
    }
    C.AWSOptions().Region = "us-east-1";
    C.AWSOptions().Service = "polly";
    String LReply, LError;
    EXPECT_TRUE(Post("{}", LReply, LError)) << LError;
    EXPECT_EQ(S.Requests().size(), 1u);
}

TEST_F(AwsClient, TheLogShowsNeitherTheSecretNorTheSignature) {
    test::TTempFolder LFolder;
    C.LogFile().Enabled = true;
    C.LogFile().FileName = LFolder.File("aws.log");
    S.Reply(TStandInReply::For("POST", "/v1/speech", "audio"));
    String LReply, LError;
    ASSERT_TRUE(Post(R"({"Text":"logged"})", LReply, LError)) << LError;
    // Kept for the search below, because the signer holds only its latest signature.
    const String LSignature = C.Signer().Signature();
    C.LogFile().Enabled = false;
    C.HTTP().SetLog(false);
    std::ifstream LIn(LFolder.File("aws.log"), std::ios::binary);
    std::stringstream LText;
    LText << LIn.rdbuf();
    // Shows first that the request was logged at all; in an empty file the two searches for
    // secrets would find nothing and prove nothing.
    ASSERT_NE(LText.str().find("/v1/speech"), std::string::npos) << LText.str();
    EXPECT_EQ(LText.str().find(KSecret), std::string::npos);
    // 32 bytes of HMAC-SHA256 make 64 hex digits. An empty signature would be found at position 0
    // of any text, so the length is settled before the search.
    ASSERT_EQ(LSignature.size(), 64u);
    EXPECT_EQ(LText.str().find(LSignature), std::string::npos) << LText.str();
}

}  // namespace
}  // namespace qzv
