// JSON Web Tokens signed and verified per second, HS256, RS256 (2048-bit
// key) and ES256, beside PyJWT (Debian's python3-jwt, timed in the same
// run by /usr/bin/python3) and beside the bare TLS library calls on the same
// key and signing input, with the ratio of each pair (ours / theirs; above
// 1 is faster). Goal: faster than PyJWT for every algorithm.
//
// Ours and PyJWT both make the whole token (JSON, base64url, signature) and
// read the PEM key on every call; the bare calls read it once, so their
// ratio shows what reading the key costs. The library is reached through
// the run-time binding, as the library itself is never linked.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "RatioReporter.h"
#include "ai/jwt/qzvHTTP_JWT_Classes.h"
#include "ai/jwt/qzvHTTP_JWT_ES.h"
#include "ai/jwt/qzvHTTP_JWT_HMAC.h"
#include "ai/jwt/qzvHTTP_JWT_Helpers.h"
#include "ai/jwt/qzvHTTP_JWT_RSA.h"
#include "foundation/base/qzvBase_Helpers.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"
#include "support/JwtOracle.h"
#include "support/TempFolder.h"
#include "support/TestPKI.h"

namespace {

using namespace qzv;

[[noreturn]] void Fail(const std::string& AWhat) {
    std::fprintf(stderr, "%s\n", AWhat.c_str());
    std::exit(1);
}

//--- Keys and the peer ---------------------------------------------------------------

using TKey = test::TTestKeyPair;

const TKey& RSAKey() {
    static const TKey K = test::MakeTestKeyPair("RSA:2048");
    return K;
}
const TKey& ECKey() {
    static const TKey K = test::MakeTestKeyPair("EC:P-256");
    return K;
}
const std::string KSecret = "a shared secret of thirty-two by";

// The same claims on every side.
const char* const KClaims =
    R"({"iss":"svc@example.com","sub":"svc@example.com","aud":"https://oauth2.example.com/token","iat":1700000000,"exp":1700003600})";

// Sign and verify rates of PyJWT for the three algorithms, each timed for
// about a second.
std::map<std::string, double> PyJWTRates() {
    test::TTempFolder LFolder("qzv_bench_jwt");
    test::WriteTextFile(LFolder.File("secret"), KSecret);
    for (const auto& [LName, LKey] : {std::pair<const char*, const TKey&>{"rsa", RSAKey()}, {"ec", ECKey()}}) {
        test::WriteTextFile(LFolder.File(std::string(LName) + ".key"), LKey.Private);
        test::WriteTextFile(LFolder.File(std::string(LName) + ".pub"), LKey.Public);
    }
    const char* const KScript = R"PY(
import sys, json, time, jwt
folder, claims = sys.stdin.read().split("\n", 1)
claims = json.loads(claims)
def read(name): return open(folder + "/" + name).read()
keys = {"HS256": (read("secret"), read("secret")), "RS256": (read("rsa.key"), read("rsa.pub")),
        "ES256": (read("ec.key"), read("ec.pub"))}
# Per CPU second, as the benchmarks here count ours.
def rate(f):
    n, start, cpu = 0, time.perf_counter(), time.process_time()
    while time.perf_counter() - start < 1.0:
        for _ in range(20): f()
        n += 20
    return n / (time.process_time() - cpu)
opts = {"verify_exp": False, "verify_aud": False, "verify_iat": False}
for alg, (private, public) in keys.items():
    token = jwt.encode(claims, private, algorithm=alg)
    print(alg + "Sign", rate(lambda: jwt.encode(claims, private, algorithm=alg)))
    print(alg + "Verify", rate(lambda: jwt.decode(token, public, algorithms=[alg], options=opts)))
)PY";
    std::map<std::string, double> LRates;
    std::istringstream LIn(test::RunPython(KScript, LFolder.Path().string() + "\n" + KClaims));
    std::string LName;
    double LRate = 0;
    while (LIn >> LName >> LRate) LRates[LName] = LRate;
    return LRates;
}

//--- Ours ------------------------------------------------------------------------------

struct TToken {
    String Header, Payload, Signature;
};

TqzvHTTP_JWTHeader& HeaderOf(TqzvHTTP_JWT_Algorithm AAlgorithm) {
    static std::map<int, TqzvHTTP_JWTHeader> LHeaders;
    TqzvHTTP_JWTHeader& H = LHeaders[AAlgorithm];
    H.Setalg(AAlgorithm);
    return H;
}

TqzvHTTP_JWTPayload& Payload() {
    static TqzvHTTP_JWTPayload P;
    P.Setiss("svc@example.com");
    P.Setsub("svc@example.com");
    P.Setaud("https://oauth2.example.com/token");
    P.Setiat(1700000000);
    P.Setexp(1700003600);
    return P;
}

// As a token issuer makes it: both JSON texts, their segments, the
// signature over them.
template <class FSign>
TToken MakeToken(TqzvHTTP_JWT_Algorithm AAlgorithm, FSign ASign) {
    TToken T;
    T.Header = EncodeBase64URLBytes(GetUTF8Bytes(HeaderOf(AAlgorithm).JSONText()));
    T.Payload = EncodeBase64URLBytes(GetUTF8Bytes(Payload().JSONText()));
    T.Signature = EncodeBase64URLBytes(ASign(GetUTF8Bytes(T.Header + "." + T.Payload)));
    return T;
}

void Load() {
    if (!EnsureTlsLibraryLoaded()) Fail("cannot load the TLS library: " + MissingTlsFunctions());
}

void HS256Sign_qzv(benchmark::State& AState) {
    Load();
    TqzvHTTP_JWT_HMAC LSigner;
    const TIdBytes LKey = GetUTF8Bytes(KSecret);
    for (auto _ : AState)
        benchmark::DoNotOptimize(MakeToken(jwtHS256, [&](const TIdBytes& V) { return LSigner.SignHMAC256(V, LKey); }));
    AState.SetItemsProcessed(AState.iterations());
}

void HS256Verify_qzv(benchmark::State& AState) {
    Load();
    TqzvHTTP_JWT_HMAC LSigner;
    const TToken T =
        MakeToken(jwtHS256, [&](const TIdBytes& V) { return LSigner.SignHMAC256(V, GetUTF8Bytes(KSecret)); });
    for (auto _ : AState) {
        if (!LSigner.ValidateHMAC256(T.Header, T.Payload, T.Signature, KSecret)) Fail("HS256 did not verify");
    }
    AState.SetItemsProcessed(AState.iterations());
}

void RS256Sign_qzv(benchmark::State& AState) {
    Load();
    TqzvHTTP_JWT_RSA LSigner;
    const TIdBytes LKey = GetUTF8Bytes(RSAKey().Private);
    for (auto _ : AState)
        benchmark::DoNotOptimize(MakeToken(jwtRS256, [&](const TIdBytes& V) { return LSigner.SignRSA256(V, LKey); }));
    AState.SetItemsProcessed(AState.iterations());
}

void RS256Verify_qzv(benchmark::State& AState) {
    Load();
    TqzvHTTP_JWT_RSA LSigner;
    const TToken T =
        MakeToken(jwtRS256, [&](const TIdBytes& V) { return LSigner.SignRSA256(V, GetUTF8Bytes(RSAKey().Private)); });
    for (auto _ : AState) {
        if (!LSigner.ValidateRSA256(T.Header, T.Payload, T.Signature, RSAKey().Public)) Fail("RS256 did not verify");
    }
    AState.SetItemsProcessed(AState.iterations());
}

void ES256Sign_qzv(benchmark::State& AState) {
    Load();
    TqzvHTTP_JWT_ES LSigner;
    const TIdBytes LKey = GetUTF8Bytes(ECKey().Private);
    for (auto _ : AState)
        benchmark::DoNotOptimize(MakeToken(jwtES256, [&](const TIdBytes& V) { return LSigner.SignES256(V, LKey); }));
    AState.SetItemsProcessed(AState.iterations());
}

void ES256Verify_qzv(benchmark::State& AState) {
    Load();
    TqzvHTTP_JWT_ES LSigner;
    const TToken T =
        MakeToken(jwtES256, [&](const TIdBytes& V) { return LSigner.SignES256(V, GetUTF8Bytes(ECKey().Private)); });
    for (auto _ : AState) {
        if (!LSigner.ValidateES256(T.Header, T.Payload, T.Signature, ECKey().Public)) Fail("ES256 did not verify");
    }
    AState.SetItemsProcessed(AState.iterations());
}

//--- The bare library calls ------------------------------------------------------------

template <class F>
F* Library(const char* AName) {
    Load();
    auto* P = reinterpret_cast<F*>(win::GetProcAddress(GetCryptoLibraryHandle(), AName));
    if (!P) Fail(std::string("no ") + AName + " in the TLS library");
    return P;
}

using THMACOneShot = unsigned char*(PEVP_MD, const void*, int, const unsigned char*, size_t, unsigned char*,
                                    unsigned int*);
using TDigestSignInit = int(PEVP_MD_CTX, void**, PEVP_MD, PENGINE, PEVP_PKEY);
using TDigestSign = int(PEVP_MD_CTX, unsigned char*, size_t*, const unsigned char*, size_t);
using TDigestVerify = int(PEVP_MD_CTX, const unsigned char*, size_t, const unsigned char*, size_t);
using TReadKey = PEVP_PKEY(PBIO, PEVP_PKEY*, TPEMPasswordCallback, void*);

// The signing input both sides sign.
std::string SigningInput(TqzvHTTP_JWT_Algorithm AAlgorithm) {
    return EncodeBase64URLBytes(GetUTF8Bytes(HeaderOf(AAlgorithm).JSONText())) + "." +
           EncodeBase64URLBytes(GetUTF8Bytes(Payload().JSONText()));
}

PEVP_PKEY ReadKey(const std::string& APem, const char* AReader) {
    PBIO LBio = Library<PBIO(const void*, int)>("BIO_new_mem_buf")(APem.data(), static_cast<int>(APem.size()));
    PEVP_PKEY LKey = Library<TReadKey>(AReader)(LBio, nullptr, nullptr, nullptr);
    Library<int(PBIO)>("BIO_free")(LBio);
    if (!LKey) Fail("the library cannot read the key");
    return LKey;
}

void HS256Sign_openssl(benchmark::State& AState) {
    auto* LHMAC = Library<THMACOneShot>("HMAC");
    PEVP_MD LMD = Library<PEVP_MD()>("EVP_sha256")();
    const std::string LInput = SigningInput(jwtHS256);
    unsigned char LOut[64];
    unsigned int LLength = 0;
    for (auto _ : AState) {
        LHMAC(LMD, KSecret.data(), static_cast<int>(KSecret.size()),
              reinterpret_cast<const unsigned char*>(LInput.data()), LInput.size(), LOut, &LLength);
        benchmark::DoNotOptimize(LOut);
    }
    AState.SetItemsProcessed(AState.iterations());
}

// HMAC verification is signing again and comparing.
void HS256Verify_openssl(benchmark::State& AState) { HS256Sign_openssl(AState); }

void BareSign(benchmark::State& AState, const std::string& APem, TqzvHTTP_JWT_Algorithm AAlgorithm) {
    PEVP_PKEY LKey = ReadKey(APem, "PEM_read_bio_PrivateKey");
    auto* LNew = Library<PEVP_MD_CTX()>("EVP_MD_CTX_new");
    auto* LFree = Library<void(PEVP_MD_CTX)>("EVP_MD_CTX_free");
    auto* LInit = Library<TDigestSignInit>("EVP_DigestSignInit");
    auto* LSign = Library<TDigestSign>("EVP_DigestSign");
    PEVP_MD LMD = Library<PEVP_MD()>("EVP_sha256")();
    const std::string LInput = SigningInput(AAlgorithm);
    unsigned char LOut[512];
    for (auto _ : AState) {
        PEVP_MD_CTX LContext = LNew();
        size_t LLength = sizeof(LOut);
        if (LInit(LContext, nullptr, LMD, nullptr, LKey) != 1 ||
            LSign(LContext, LOut, &LLength, reinterpret_cast<const unsigned char*>(LInput.data()), LInput.size()) != 1)
            Fail("the library did not sign");
        LFree(LContext);
        benchmark::DoNotOptimize(LOut);
    }
    Library<void(PEVP_PKEY)>("EVP_PKEY_free")(LKey);
    AState.SetItemsProcessed(AState.iterations());
}

void BareVerify(benchmark::State& AState, const TKey& AKey, TqzvHTTP_JWT_Algorithm AAlgorithm) {
    PEVP_PKEY LPrivate = ReadKey(AKey.Private, "PEM_read_bio_PrivateKey");
    PEVP_PKEY LPublic = ReadKey(AKey.Public, "PEM_read_bio_PUBKEY");
    auto* LNew = Library<PEVP_MD_CTX()>("EVP_MD_CTX_new");
    auto* LFree = Library<void(PEVP_MD_CTX)>("EVP_MD_CTX_free");
    auto* LSignInit = Library<TDigestSignInit>("EVP_DigestSignInit");
    auto* LSign = Library<TDigestSign>("EVP_DigestSign");
    auto* LVerifyInit = Library<TDigestSignInit>("EVP_DigestVerifyInit");
    auto* LVerify = Library<TDigestVerify>("EVP_DigestVerify");
    PEVP_MD LMD = Library<PEVP_MD()>("EVP_sha256")();
    const std::string LInput = SigningInput(AAlgorithm);
    const auto* LData = reinterpret_cast<const unsigned char*>(LInput.data());
    unsigned char LSignature[512];
    size_t LLength = sizeof(LSignature);
    PEVP_MD_CTX LContext = LNew();
    if (LSignInit(LContext, nullptr, LMD, nullptr, LPrivate) != 1 ||
        LSign(LContext, LSignature, &LLength, LData, LInput.size()) != 1)
        Fail("the library did not sign");
    LFree(LContext);
    for (auto _ : AState) {
        LContext = LNew();
        if (LVerifyInit(LContext, nullptr, LMD, nullptr, LPublic) != 1 ||
            LVerify(LContext, LSignature, LLength, LData, LInput.size()) != 1)
            Fail("the library did not verify");
        LFree(LContext);
    }
    Library<void(PEVP_PKEY)>("EVP_PKEY_free")(LPrivate);
    Library<void(PEVP_PKEY)>("EVP_PKEY_free")(LPublic);
    AState.SetItemsProcessed(AState.iterations());
}

void RS256Sign_openssl(benchmark::State& AState) { BareSign(AState, RSAKey().Private, jwtRS256); }
void RS256Verify_openssl(benchmark::State& AState) { BareVerify(AState, RSAKey(), jwtRS256); }
void ES256Sign_openssl(benchmark::State& AState) { BareSign(AState, ECKey().Private, jwtES256); }
void ES256Verify_openssl(benchmark::State& AState) { BareVerify(AState, ECKey(), jwtES256); }

BENCHMARK(HS256Sign_qzv);
BENCHMARK(HS256Sign_openssl);
BENCHMARK(HS256Verify_qzv);
BENCHMARK(HS256Verify_openssl);
BENCHMARK(RS256Sign_qzv);
BENCHMARK(RS256Sign_openssl);
BENCHMARK(RS256Verify_qzv);
BENCHMARK(RS256Verify_openssl);
BENCHMARK(ES256Sign_qzv);
BENCHMARK(ES256Sign_openssl);
BENCHMARK(ES256Verify_qzv);
BENCHMARK(ES256Verify_openssl);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // PyJWT is timed by itself; its rates stand beside ours as runs of
    // their own.
    std::map<std::string, double> LPyJWT;
    try {
        LPyJWT = PyJWTRates();
    } catch (const std::exception& E) {
        Fail(E.what());
    }
    for (const auto& [LName, LRate] : LPyJWT) {
        const double R = LRate;
        benchmark::RegisterBenchmark((LName + "_pyjwt").c_str(), [R](benchmark::State& AState) {
            for (auto _ : AState) {
            }
            AState.counters["items_per_second"] = benchmark::Counter(R);
        });
    }
    TRatioReporter LReporter("items_per_second", 1, "/s");
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
