// AWS Signature Version 4 signatures per second for a speech request with a
// 1 KiB body, beside botocore's SigV4Auth (Debian's python3-botocore, timed
// in the same run by /usr/bin/python3) signing the same request, with the
// ratio (ours / botocore; above 1 is faster). Goal: at least 10.
//
// Each side hashes the body, makes the canonical request and the string to
// sign, runs the key chain and writes the Authorization line.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "RatioReporter.h"
#include "ai/aws/qzvHTTP_Amazon_AWS_Signature.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/JwtOracle.h"

namespace {

using namespace qzv;

const char* const KURL = "https://polly.us-east-1.amazonaws.com/v1/speech";

// A request body of 1024 bytes.
std::string Body() {
    std::string LText = R"({"Text":")";
    const std::string LTail = R"(","VoiceId":"Joanna","Engine":"neural","OutputFormat":"mp3","TextType":"text"})";
    while (LText.size() + LTail.size() < 1024) LText += "Speech ";
    LText.resize(1024 - LTail.size(), ' ');
    return LText + LTail;
}

void SigV4Polly1KiB_qzv(benchmark::State& AState) {
    if (!EnsureTlsLibraryLoaded()) std::exit(1);
    TqzvHTTP_Amazon_AWS_Signature_V4 LSigner;
    LSigner.SignatureV4Options().AccessKey = "AKIDEXAMPLE";
    LSigner.SignatureV4Options().SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    LSigner.SignatureV4Options().Region = "us-east-1";
    LSigner.SignatureV4Options().Service = "polly";
    const std::string LBody = Body();
    for (auto _ : AState) {
        LSigner.SignPOST(KURL, LBody);
        benchmark::DoNotOptimize(LSigner.AuthorizationHeader());
    }
    AState.SetItemsProcessed(AState.iterations());
}

BENCHMARK(SigV4Polly1KiB_qzv);

double BotocoreRate() {
    const char* const KScript = R"PY(
import sys, time
from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
url, body = sys.stdin.buffer.read().split(b"\n", 1)
auth = SigV4Auth(Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"), "polly", "us-east-1")
req = AWSRequest(method="POST", url=url.decode(), data=body,
                 headers={"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"})
# Per CPU second, as the benchmark counts ours.
n, start, cpu = 0, time.perf_counter(), time.process_time()
while time.perf_counter() - start < 2.0:
    for _ in range(50):
        auth.add_auth(req)
    n += 50
print(n / (time.process_time() - cpu))
)PY";
    try {
        return std::stod(test::RunPython(KScript, std::string(KURL) + "\n" + Body()));
    } catch (const std::exception& E) {
        std::fprintf(stderr, "botocore did not run: %s\n", E.what());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const double LRate = BotocoreRate();
    benchmark::RegisterBenchmark("SigV4Polly1KiB_botocore", [LRate](benchmark::State& AState) {
        for (auto _ : AState) {
        }
        AState.counters["items_per_second"] = benchmark::Counter(LRate);
    });
    TRatioReporter LReporter("items_per_second", 1, "/s",
                             [](const std::string&, const std::string&) { return bench::AtLeast(10); });
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
