/*
 * Checks the AWS Signature Version 4 signer from its single steps up to whole requests, first
 * against fixed example values and then against Python's botocore signing the same rows. A thin
 * subclass opens the protected steps and plants their inputs. The signer takes its time from a
 * replaceable clock, so a fixture pins it before each test and puts it back afterwards; the date
 * handed to botocore has to name that same moment. Rows go to Python as hex fields and come back
 * in the same order. The last fixtures repeat one example with the TLS library missing and with
 * its digests failing.
 */
#include "ai/aws/qzvHTTP_Amazon_AWS_Signature.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "platform/rtl/DateUtils.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/HexBytes.h"
#include "support/JwtOracle.h"
#include "support/TlsLibrary.h"

namespace qzv {
namespace {

using test::BytesToLowerHex;

// The AWS documentation's example credentials.
constexpr const char* KSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// Names the signer in the Credential part of the header. It goes into neither the signing key nor
// the signature, which is why the fallback tests can leave it unset.
constexpr const char* KAccessKey = "AKIDEXAMPLE";
// SHA-256 of zero bytes in lower-case hex. It is the payload hash of a request without a body, and
// so also the last line of that request's canonical text.
constexpr const char* KEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The signer's steps one by one.
class TStepSigner : public TqzvHTTP_Amazon_AWS_Signature_V4 {
public:
    using TqzvHTTP_Amazon_AWS_Signature_V4::DoSignature;
    using TqzvHTTP_Amazon_AWS_Signature_V4::SigningKey;
    // Plants the timestamp without going through the clock, so a key can be derived for a day
    // other than the fixture's. A later Sign call overwrites it with the clock's time.
    void SetRequestDate(const String& AValue) { FRequestDate = AValue; }
    // Lets DoSignature run on a given text. A Sign call builds its own string, so this has to come
    // after such a call, not before.
    void SetStringToSign(const String& AValue) { FStringToSign = AValue; }
};

// Signs at a fixed moment; the clock goes back to the system's after.
class SigV4Test : public test::TlsLibraryTest {
protected:
    // The base is set up first, then the clock is pinned to the moment that appears as
    // 20150830T123600Z in the expected texts below.
    void SetUp() override {
        test::TlsLibraryTest::SetUp();
        SetMoment(2015, 8, 30, 12, 36, 0);
    }
    // The clock is shared state outside the fixture: without the reset, later tests in the same
    // process would go on signing in 2015. The order mirrors SetUp.
    void TearDown() override {
        TClock::SetCurrent(nullptr);
        test::TlsLibraryTest::TearDown();
    }
    // Replaces whichever clock is current, so a test may call it again to move away from the
    // moment chosen in SetUp. Milliseconds are zero, as the signed timestamp ends at the seconds.
    static void SetMoment(uint16_t Y, uint16_t M, uint16_t D, uint16_t H, uint16_t N, uint16_t S) {
        TClock::SetCurrent(std::make_shared<TFixedClock>(EncodeDateTime(Y, M, D, H, N, S, 0)));
    }
    // Writes into the signer's own options through the returned reference, so nothing has to be
    // assigned back. It has to run before the signing call, because the region and the service are
    // part of both the key and the scope.
    static void Configure(TqzvHTTP_Amazon_AWS_Signature_V4& ASigner, const String& ARegion, const String& AService) {
        ASigner.SignatureV4Options().AccessKey = KAccessKey;
        ASigner.SignatureV4Options().SecretKey = KSecret;
        ASigner.SignatureV4Options().Region = ARegion;
        ASigner.SignatureV4Options().Service = AService;
    }
};

// The derivation example of the documentation, and the key of its IAM
// ListUsers example.
TEST_F(SigV4Test, SigningKeyChain) {
    struct TCase {
        const char* Date;
        const char* Service;
        const char* Key;
    };
    // Both rows share region, service and secret and differ in the day, so the two keys show the
    // date taking part in the chain. The derivation is HMAC over the day, then the region, the
    // service and the closing "aws4_request", each result being the key of the next step.
    const TCase KCases[] = {
        {"20120215T000000Z", "iam", "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d"},
        {"20150830T123600Z", "iam", "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9"},
    };
    for (const TCase& C : KCases) {
        // A new signer for each row has no kept key, so the result can only come from deriving it.
        TStepSigner LSigner;
        Configure(LSigner, "us-east-1", C.Service);
        LSigner.SetRequestDate(C.Date);
        EXPECT_EQ(BytesToLowerHex(LSigner.SigningKey()), C.Key) << C.Date;
    }
}

// One signer keeps its key while the date, region, service and secret stay;
// a change of any one of them makes it afresh.
TEST_F(SigV4Test, TheKeptKeyFollowsItsInputs) {
    TStepSigner LKept;
    Configure(LKept, "us-east-1", "iam");
    LKept.SetRequestDate("20120215T000000Z");
    EXPECT_EQ(BytesToLowerHex(LKept.SigningKey()), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
    // Another time on the same day: the derivation takes the day 20120215 and not the time, so
    // 23:59:59 must give the same key as midnight.
    LKept.SetRequestDate("20120215T235959Z");
    EXPECT_EQ(BytesToLowerHex(LKept.SigningKey()), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
    // The changes add up, since they all act on the one signer: after the last, it holds the day
    // 20120216, eu-west-1, polly and the other secret. Each step thus alters exactly one input
    // against the step before.
    const std::function<void()> KChanges[] = {
        [&] { LKept.SetRequestDate("20120216T000000Z"); },
        [&] { LKept.SignatureV4Options().Region = "eu-west-1"; },
        [&] { LKept.SignatureV4Options().Service = "polly"; },
        [&] { LKept.SignatureV4Options().SecretKey = "another secret"; },
    };
    // Seeded with the key from before the changes, so that the first change too has to lead away
    // from it.
    std::set<String> LKeys = {BytesToLowerHex(LKept.SigningKey())};
    for (const auto& LChange : KChanges) {
        LChange();
        // This signer has never derived a key, so it shows what the present inputs really give. A
        // stale key in the long-lived signer would differ from it.
        TStepSigner LFresh;
        LFresh.SetSignatureV4Options(LKept.SignatureV4Options());
        // The date is not one of the options, so it has to be carried over separately.
        LFresh.SetRequestDate(LKept.RequestDate());
        const String LKey = BytesToLowerHex(LKept.SigningKey());
        EXPECT_EQ(LKey, BytesToLowerHex(LFresh.SigningKey()));
        // insert reports false for a key already in the set, so this fails if a change brings back
        // any earlier key, not just the latest one.
        EXPECT_TRUE(LKeys.insert(LKey).second) << LKey;
    }
}

// The IAM ListUsers example and the test suite's get-vanilla: string to
// sign -> signature.
TEST_F(SigV4Test, StringToSignToSignature) {
    struct TCase {
        const char* Service;
        const char* StringToSign;
        const char* Signature;
    };
    // Each string has four lines: the algorithm, the timestamp, the scope
    // (day/region/service/aws4_request) and the hash of the canonical request. The hashes are the
    // ones the next test derives from the canonical texts, so the two tests join up into the full
    // path.
    const TCase KCases[] = {
        {"iam",
         "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
         "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59",
         "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
        {"service",
         "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
         "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
    };
    for (const TCase& C : KCases) {
        TStepSigner LSigner;
        Configure(LSigner, "us-east-1", C.Service);
        // The HMAC key comes from this date and the options, not from the text planted next. The
        // two have to agree on day, region and service, and both must be in place before
        // DoSignature.
        LSigner.SetRequestDate("20150830T123600Z");
        LSigner.SetStringToSign(C.StringToSign);
        LSigner.DoSignature();
        EXPECT_EQ(LSigner.Signature(), C.Signature) << C.Service;
    }
}

// Canonical-request text -> hash, for the same two examples.
TEST_F(SigV4Test, CanonicalRequestHashes) {
    struct TCase {
        const char* Text;
        const char* Hash;
    };
    const String LEmpty = KEmptyHash;
    // A canonical request is the method, the path, the query, the header lines, an empty line, the
    // signed names and the payload hash. In the second row the query is empty, which leaves "/"
    // followed by two line breaks; dropping that empty line would change the hash.
    const TCase KCases[] = {
        {"GET\n/\nAction=ListUsers&Version=2010-05-08\ncontent-type:application/x-www-form-urlencoded; charset=utf-8\n"
         "host:iam.amazonaws.com\nx-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59"},
        {"GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63"},
    };
    // Hashing needs neither options nor a date, so one unconfigured signer serves both rows.
    TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
    for (const TCase& C : KCases) {
        String LHash;
        LSigner.GetSHA256Hex(C.Text, LHash);
        EXPECT_EQ(LHash, C.Hash);
    }
}

// The IAM request as this signer makes it: the example's lines and the
// payload hash this signer always adds.
TEST_F(SigV4Test, TheListUsersRequestWholly) {
    TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
    Configure(LSigner, "us-east-1", "iam");
    // No header list is passed, so the content-type line in the canonical text below comes from
    // the signer itself.
    LSigner.SignGET("https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08");
    // Shows that SignGET reads the clock: nothing in this test sets the date directly.
    EXPECT_EQ(LSigner.RequestDate(), "20150830T123600Z");
    EXPECT_EQ(LSigner.RequestContentSHA256(), KEmptyHash);
    EXPECT_EQ(LSigner.CanonicalRequest(),
              "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
              "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
              "x-amz-content-sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
              "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-content-sha256;x-amz-date\n"
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The hash is taken from the signer because the added x-amz-content-sha256 line makes it
    // differ from the documented f536975d... value. What is checked here is how the four lines are
    // put together; the comparison with botocore covers the values.
    EXPECT_EQ(LSigner.StringToSign(), "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n" +
                                          LSigner.HashedCanonicalRequest());
    EXPECT_EQ(LSigner.AuthorizationHeader(),
              "Authorization: AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
              "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, Signature=" +
                  LSigner.Signature());
    // The secret is an input of the HMAC alone and must not turn up in text that goes over the
    // wire.
    EXPECT_EQ(LSigner.AuthorizationHeader().find(KSecret), String::npos);
}

// Query and path as written: not sorted, not encoded. A URL without a
// path has the path "/", without a query an empty query line.
TEST_F(SigV4Test, QueryAndPathAreSignedAsWritten) {
    TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
    Configure(LSigner, "us-east-1", "service");
    LSigner.SignGET("https://example.amazonaws.com/a/b%20c.txt?b=2&a=1");
    // rfind with position 0 asks whether the text starts with this. The closing "c" is the first
    // letter of content-type, so it also proves that the query line ends exactly after "a=1": b
    // stays before a, and %20 is not encoded again to %2520.
    EXPECT_EQ(LSigner.CanonicalRequest().rfind("GET\n/a/b%20c.txt\nb=2&a=1\nc", 0), 0u);
    // The same signer signs a second request, so this also shows that the canonical text is built
    // anew and not added to the former one.
    LSigner.SignGET("https://example.amazonaws.com");
    EXPECT_EQ(LSigner.CanonicalRequest().rfind("GET\n/\n\nc", 0), 0u);
}

// In the MQTT mode the content-type, date and payload-hash lines are left out of the signed
// headers and the host stands alone.
TEST_F(SigV4Test, MQTTSignsTheHostAlone) {
    TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
    Configure(LSigner, "eu-west-1", "iotdevicegateway");
    // The mode decides which headers are signed, so it has to be set before the Sign call.
    LSigner.SetProtocol(sv4pMQTT);
    // The body is there to show that it has no effect: the payload hash below is still the one of
    // empty text.
    LSigner.SignPOST("wss://a1b2.iot.eu-west-1.amazonaws.com/mqtt", "ignored");
    EXPECT_EQ(LSigner.RequestContentSHA256(), KEmptyHash);
    EXPECT_EQ(LSigner.SignedHeaders(), "host");
    // After the path comes the empty query line, then the single header, the empty line that
    // closes the headers, and the list with just "host".
    EXPECT_EQ(LSigner.CanonicalRequest(),
              String("POST\n/mqtt\n\nhost:a1b2.iot.eu-west-1.amazonaws.com\n\nhost\n") + KEmptyHash);
}

// Options handed over as a whole must arrive field by field. Four different values make two
// swapped fields show up.
TEST_F(SigV4Test, OptionsAssign) {
    TqzvHTTP_Amazon_AWS_Signature_V4_Options LOptions;
    LOptions.AccessKey = "a";
    LOptions.SecretKey = "s";
    LOptions.Region = "r";
    LOptions.Service = "v";
    TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
    LSigner.SetSignatureV4Options(LOptions);
    EXPECT_EQ(LSigner.SignatureV4Options().AccessKey, "a");
    EXPECT_EQ(LSigner.SignatureV4Options().SecretKey, "s");
    EXPECT_EQ(LSigner.SignatureV4Options().Region, "r");
    EXPECT_EQ(LSigner.SignatureV4Options().Service, "v");
    // A source of a foreign type is refused with an exception instead of being ignored, so a wrong
    // argument cannot quietly leave the old credentials in place.
    EXPECT_THROW(LOptions.Assign(TStringList()), EConvertError);
}

//--- botocore, signing the same requests -----------------------------------------

struct TBotoRow {
    // Appears in failure messages alone and does not influence the signing.
    const char* Name;
    const char* Method;
    const char* URL;
    // Raw bytes, UTF-8 where not ASCII, since the script decodes them as such. It has to stay
    // empty in GET rows: SignRow passes no body there, while the script would hash it.
    String Body;
    std::vector<String> Headers;  // "name:value" lines as the caller gives them
    const char* Region;
    const char* Service;
};

// The three stages in the order they depend on each other, as text ready to be compared with the
// signer's.
struct TBotoResult {
    String CanonicalRequest, StringToSign, Signature;
};

// Hex digits keep tabs, line breaks and commas in the data from being taken for the separators of
// the line format below.
String Hex(const String& AText) { return BytesToLowerHex(TIdBytes(AText.begin(), AText.end())); }

// Signs the rows in one Python process and returns one result per row, in row order. ADate must be
// the moment the clock is pinned to, as yyyymmddThhmmssZ, or the date line, the scope and the
// signature all differ. Python needs botocore installed.
std::vector<TBotoResult> BotocoreSign(const std::vector<TBotoRow>& ARows, const String& ADate) {
    // The script adds the same three headers the signer adds by itself, then calls botocore's
    // steps one by one, so each stage can be returned. The timestamp is put into the request's
    // context because string_to_sign reads it from there. The header pairs are appended, so a
    // repeated name keeps its values in order.
    static const char* KScript = R"PY(
import sys
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest, HTTPHeaders
from botocore.credentials import Credentials
import hashlib
out = []
for line in sys.stdin.read().splitlines():
    method, url, body, headers, region, service, date, access, secret = (bytes.fromhex(f).decode() for f in line.split("\t"))
    data = body.encode()
    h = [("Content-Type", "application/x-www-form-urlencoded; charset=utf-8"),
         ("X-Amz-Content-SHA256", hashlib.sha256(data).hexdigest()), ("X-Amz-Date", date)]
    # One header line per hex field; a name may come more than once.
    for l in filter(None, headers.split(",")):
        n, v = bytes.fromhex(l).decode().split(":", 1)
        h.append((n, v))
    req = AWSRequest(method=method, url=url, data=data, headers=HTTPHeaders.from_pairs(h))
    req.context["timestamp"] = date
    auth = SigV4Auth(Credentials(access, secret), service, region)
    cr = auth.canonical_request(req)
    sts = auth.string_to_sign(req, cr)
    out.append("\t".join(x.encode().hex() for x in (cr, sts, auth.signature(sts, req))))
print("\n".join(out))
)PY";
    String LInput;
    for (const TBotoRow& R : ARows) {
        String LHeaders;
        // Each header line is hexed singly and followed by a comma. The script drops the empty
        // piece after the last comma, and a row without headers simply gives an empty field.
        for (const String& L : R.Headers) LHeaders += Hex(L) + ",";
        // The order has to match the tuple the script unpacks. The header list is hexed a second
        // time here, as the script decodes each field before it splits that list.
        for (const String& F : {String(R.Method), String(R.URL), R.Body, LHeaders, String(R.Region), String(R.Service),
                                ADate, String(KAccessKey)})
            LInput += Hex(F) + "\t";
        // The last field ends the line instead of a tab: eight tabs and nine fields, just what the
        // script unpacks.
        LInput += Hex(KSecret) + "\n";
    }
    std::istringstream LOutput(test::RunPython(KScript, LInput));
    std::vector<TBotoResult> LResults;
    auto Unhex = [](const std::string& AHex) {
        const TIdBytes B = test::HexToBytes(AHex);
        return String(B.begin(), B.end());
    };
    for (std::string LLine; std::getline(LOutput, LLine);) {
        // print ends with a line break even when there are no results, which would otherwise be
        // read as a row.
        if (LLine.empty()) continue;
        // Splits at the two tabs. For "61\t62\t63" T1 is 2 and T2 is 5, so the middle field starts
        // at 3 and has 5 - 2 - 1 = 2 characters.
        const size_t T1 = LLine.find('\t'), T2 = LLine.find('\t', T1 + 1);
        LResults.push_back(
            {Unhex(LLine.substr(0, T1)), Unhex(LLine.substr(T1 + 1, T2 - T1 - 1)), Unhex(LLine.substr(T2 + 1))});
    }
    return LResults;
}

// Signs a row by the call that belongs to its method. A method outside these five signs nothing,
// so a row with a new one needs a new line here.
void SignRow(TqzvHTTP_Amazon_AWS_Signature_V4& ASigner, const TBotoRow& ARow) {
    ASigner.SignatureV4Options().AccessKey = KAccessKey;
    ASigner.SignatureV4Options().SecretKey = KSecret;
    ASigner.SignatureV4Options().Region = ARow.Region;
    ASigner.SignatureV4Options().Service = ARow.Service;
    // The signer gets the list by pointer, and it lives until this function returns. The lines go
    // in as the row gives them, with repeats, capitals and blanks kept, because putting them in
    // order is what is under test.
    TStringList LHeaders;
    for (const String& L : ARow.Headers) LHeaders.Add(L);
    const String LMethod = ARow.Method;
    if (LMethod == "GET") ASigner.SignGET(ARow.URL, &LHeaders);
    if (LMethod == "POST") ASigner.SignPOST(ARow.URL, ARow.Body, &LHeaders);
    if (LMethod == "PUT") ASigner.SignPUT(ARow.URL, ARow.Body, &LHeaders);
    if (LMethod == "DELETE") ASigner.SignDELETE(ARow.URL, ARow.Body, &LHeaders);
    if (LMethod == "PATCH") ASigner.SignPATCH(ARow.URL, ARow.Body, &LHeaders);
}

// Compares in the order of the steps. A wrong canonical request spoils the two later values as
// well, so the first failure reported is the one to look at.
void ExpectBotocoresResult(TqzvHTTP_Amazon_AWS_Signature_V4& ASigner, const TBotoRow& ARow,
                           const TBotoResult& AExpected) {
    EXPECT_EQ(ASigner.CanonicalRequest(), AExpected.CanonicalRequest) << ARow.Name;
    EXPECT_EQ(ASigner.StringToSign(), AExpected.StringToSign) << ARow.Name;
    EXPECT_EQ(ASigner.Signature(), AExpected.Signature) << ARow.Name;
}

// Methods, paths, queries in canonical form, extra headers (one a prefix of
// another, one sorting between "host" and "x-amz-content-sha256", one
// before "content-type"), empty and non-ASCII bodies, hosts with ports.
TEST_F(SigV4Test, BotocoreSignsTheSameRequestsAlike) {
    // Has to name the same moment as the date passed to BotocoreSign below.
    SetMoment(2023, 5, 14, 9, 30, 5);
    // The queries are written already sorted, because the signer takes them as they are while
    // botocore sorts. The non-ASCII literal is broken before the "e" since a hex escape in C++
    // takes in every hex digit that follows, and \x9Fe would be one escape.
    const std::vector<TBotoRow> KRows = {
        {"list users",
         "GET",
         "https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08",
         "",
         {},
         "us-east-1",
         "iam"},
        {"speech",
         "POST",
         "https://polly.us-east-1.amazonaws.com/v1/speech",
         R"({"Text":"Hello","VoiceId":"Joanna","Engine":"neural","OutputFormat":"mp3","TextType":"text"})",
         {},
         "us-east-1",
         "polly"},
        {"non-ASCII body",
         "POST",
         "https://polly.eu-west-3.amazonaws.com/v1/speech",
         "{\"Text\":\"Gr\xC3\xBC\xC3\x9F"
         "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \\\"q\\\"\\n\"}",
         {},
         "eu-west-3",
         "polly"},
        {"empty PUT", "PUT", "https://bucket.s3.amazonaws.com/a/b/c.txt", "", {}, "us-west-2", "s3"},
        {"delete",
         "DELETE",
         "https://polly.us-east-1.amazonaws.com/v1/lexicons/my-lexicon",
         "",
         {},
         "us-east-1",
         "polly"},
        {"extra headers",
         "PATCH",
         "https://example.amazonaws.com/x?a=1&b=2",
         "patch",
         {"x-amz-date-x:prefixed", "x-amz-meta-a:b", "my-header:between", "accept:*/*"},
         "us-east-1",
         "service"},
        {"port", "POST", "https://localhost:8443/v1/speech", "{}", {}, "us-east-1", "polly"},
        {"plain port", "GET", "http://127.0.0.1:8080/items?id=7", "", {}, "us-east-1", "service"},
        {"default port", "GET", "https://example.amazonaws.com:443/", "", {}, "us-east-1", "service"},
    };
    const std::vector<TBotoResult> LExpected = BotocoreSign(KRows, "20230514T093005Z");
    // Stops the test here if Python failed or lost a row, since the loop reads both lists by the
    // same index.
    ASSERT_EQ(LExpected.size(), KRows.size());
    for (size_t I = 0; I < KRows.size(); ++I) {
        TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
        SignRow(LSigner, KRows[I]);
        ExpectBotocoresResult(LSigner, KRows[I], LExpected[I]);
    }
}

// The header cases of the AWS test suite ("get-header-key-duplicate" and
// the others, by name), with the header lines the suite's requests add to
// Host and X-Amz-Date: each gives the suite's canonical header line (with
// the lines this signer always adds around it), and botocore agrees.
TEST_F(SigV4Test, HeaderLinesAreCanonicalisedAsTheSuiteAndBotocoreDo) {
    // A row for both signers together with the expected text written out, so that an error common
    // to the signer and botocore would still be noticed.
    struct TSuiteRow {
        TBotoRow Row;
        const char* Lines;  // the canonical line(s) of the given headers
        const char* Names;  // their signed names
    };
    const char* KURL = "https://example.amazonaws.com/";
    // Values of a repeated name are joined by commas in the order given, not sorted. Blanks at the
    // ends go and inner runs become one space, even between quotes. In the last row the first
    // value becomes "a b", the second is empty and the third is "c", which gives "a b,,c".
    const std::vector<TSuiteRow> KRows = {
        {{"get-header-key-duplicate", "GET", KURL, "",
          {"My-Header1:value2", "My-Header1:value2", "My-Header1:value1"}, "us-east-1", "service"},
         "my-header1:value2,value2,value1", "my-header1"},
        {{"get-header-value-multiline", "GET", KURL, "", {"My-Header1:value1\r\n  value2\r\n     value3"},
          "us-east-1", "service"},
         "my-header1:value1 value2 value3", "my-header1"},
        {{"get-header-value-order", "GET", KURL, "",
          {"My-Header1:value4", "My-Header1:value1", "My-Header1:value3", "My-Header1:value2"}, "us-east-1",
          "service"},
         "my-header1:value4,value1,value3,value2", "my-header1"},
        {{"get-header-value-trim", "GET", KURL, "", {"My-Header1: value1", "My-Header2: \"a   b   c\""}, "us-east-1",
          "service"},
         "my-header1:value1\nmy-header2:\"a b c\"", "my-header1;my-header2"},
        {{"post-header-key-case", "POST", KURL, "", {"MY-HEADER1:Value1"}, "us-east-1", "service"},
         "my-header1:Value1", "my-header1"},
        {{"post-header-key-sort", "POST", KURL, "", {"My-Header1:value1"}, "us-east-1", "service"},
         "my-header1:value1", "my-header1"},
        {{"blanks of every kind", "PUT", KURL, "x", {"My-Header3:\t a \t\v\f b  ", "my-header3:", "My-Header3:c"},
          "us-east-1", "service"},
         "my-header3:a b,,c", "my-header3"},
    };
    std::vector<TBotoRow> LRows;
    for (const TSuiteRow& R : KRows) LRows.push_back(R.Row);
    const std::vector<TBotoResult> LExpected = BotocoreSign(LRows, "20150830T123600Z");
    ASSERT_EQ(LExpected.size(), LRows.size());
    for (size_t I = 0; I < KRows.size(); ++I) {
        const TBotoRow& R = KRows[I].Row;
        TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
        SignRow(LSigner, R);
        const String LLines = KRows[I].Lines;
        // The expected lines are searched together with both neighbours. This pins their place
        // between host and x-amz-content-sha256 and leaves no room for an extra line.
        EXPECT_NE(LSigner.CanonicalRequest().find("\nhost:example.amazonaws.com\n" + LLines + "\nx-amz-content-sha256:"),
                  String::npos)
            << R.Name << "\n" << LSigner.CanonicalRequest();
        EXPECT_EQ(LSigner.SignedHeaders(),
                  "content-type;host;" + String(KRows[I].Names) + ";x-amz-content-sha256;x-amz-date")
            << R.Name;
        ExpectBotocoresResult(LSigner, R, LExpected[I]);
    }
}

// Both lists in the order of the names, also where one name is a prefix
// of another.
TEST_F(SigV4Test, HeadersSortByName) {
    TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
    Configure(LSigner, "us-east-1", "service");
    TStringList LHeaders;
    // Added in the reverse of the sorted order, so merely keeping the caller's order would fail.
    LHeaders.Add("x-amz-date-x:1");
    LHeaders.Add("my-header:2");
    LSigner.SignGET("https://example.amazonaws.com/", &LHeaders);
    EXPECT_EQ(LSigner.SignedHeaders(), "content-type;host;my-header;x-amz-content-sha256;x-amz-date;x-amz-date-x");
    const String& C = LSigner.CanonicalRequest();
    EXPECT_LT(C.find("\nhost:"), C.find("\nmy-header:2\n"));
    EXPECT_LT(C.find("\nmy-header:2\n"), C.find("\nx-amz-content-sha256:"));
    // Here sorting whole lines would go wrong: "-" comes before ":" in ASCII, so "x-amz-date-x:1"
    // would land ahead of "x-amz-date:...". The names have to be compared without the colon.
    EXPECT_LT(C.find("\nx-amz-date:20150830T123600Z\n"), C.find("\nx-amz-date-x:1\n"));
}

//--- Without the TLS library's digests -------------------------------------------

class SigV4FallbackTest : public test::TlsLibraryUnloadedTest {
protected:
    // The clock is pinned inside the shared check and not in SetUp, but it is given back here, so
    // it is restored even if an expectation fails.
    void TearDown() override {
        TClock::SetCurrent(nullptr);
        test::TlsLibraryUnloadedTest::TearDown();
    }
    // The IAM example, which must come out the same.
    static void ExpectListUsersSignature() {
        TClock::SetCurrent(std::make_shared<TFixedClock>(EncodeDateTime(2015, 8, 30, 12, 36, 0, 0)));
        TStepSigner LSigner;
        LSigner.SignatureV4Options().SecretKey = KSecret;
        LSigner.SignatureV4Options().Region = "us-east-1";
        LSigner.SignatureV4Options().Service = "iam";
        // This day serves the key check alone. SignGET below replaces it with the clock's
        // 20150830, which the DoSignature call at the end then depends on.
        LSigner.SetRequestDate("20120215T000000Z");
        EXPECT_EQ(BytesToLowerHex(LSigner.SigningKey()),
                  "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
        LSigner.SignGET("https://iam.amazonaws.com/?Action=ListUsers&Version=2010-05-08");
        EXPECT_EQ(LSigner.RequestContentSHA256(), KEmptyHash);
        // Has to follow SignGET, whose own string covers the extra payload-hash header and so
        // leads to another signature than the example's.
        LSigner.SetStringToSign(
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
        LSigner.DoSignature();
        EXPECT_EQ(LSigner.Signature(), "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
    }
};

// With a folder that does not exist the library cannot load. The final check makes sure it did not
// come in from elsewhere, so the right values were computed without it.
TEST_F(SigV4FallbackTest, WithTheLibraryMissingSigningStillSucceeds) {
    StoreTlsLibraryFolder("/nonexistent-tls-folder/");
    ExpectListUsersSignature();
    EXPECT_FALSE(TlsLibraryLoaded());
}

// The binding's stand-in library, whose digests fail.
class SigV4FailingDigestTest : public SigV4FallbackTest {
protected:
    // The library is loaded while its digests still work and told to fail afterwards, so the
    // failure meets the signing and not the loading.
    void SetUp() override {
        SigV4FallbackTest::SetUp();
        SetTlsApiLevel(TlsApiLevel_1_0);
        ASSERT_TRUE(EnsureTlsLibraryLoaded()) << MissingTlsFunctions();
        test::TFakeTls10Library::FailDigestInit = true;
    }
    void TearDown() override {
        test::TFakeTls10Library::FailDigestInit = false;
        SigV4FallbackTest::TearDown();
    }
    // As a member it is built before SetUp loads the library and destroyed after TearDown, so it
    // is there for the whole time the binding may call it.
    test::TFakeTls10Library FLibrary;
};

// Unlike the test before, the library is loaded here, and its digest refuses at run time. The
// signer has to notice that and still arrive at the same values.
TEST_F(SigV4FailingDigestTest, WithTheLibrarysDigestFailingSigningStillSucceeds) { ExpectListUsersSignature(); }

}  // namespace
}  // namespace qzv
