// JSON Web Tokens signed and verified per second, HS256, RS256 (2048-bit
// key) and ES256, with the ratio of each pair (ours / theirs; above 1 is
// faster):
//
//   Sign, Verify           the signature of one signing input made and
//                          checked by our signers, beside the bare TLS
//                          library calls on the same key and input: HMAC
//                          fetched once and keyed for every message, the
//                          digest-sign and digest-verify calls on a key
//                          parsed once. Ours is handed the PEM text at
//                          every call, as callers do, and keeps what it
//                          parsed. Goal: at least 0.8 of the library.
//   Token, TokenCheck      the whole token (JSON, base64url, signature) and
//                          its check from the three segments, beside PyJWT
//                          (Debian's python3-jwt, timed in the same run by
//                          /usr/bin/python3), which reads the key at every
//                          call. Goal: faster than PyJWT.
//
// Before timing, each side's results are checked against the other's:
// HMAC and RSA signatures byte for byte, ECDSA signatures (random by
// design) each verified by the other side. The library is reached through
// the run-time binding, as the library itself is never linked.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>

#include "LibraryPeer.h"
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
    print(alg + "Token", rate(lambda: jwt.encode(claims, private, algorithm=alg)))
    print(alg + "TokenCheck", rate(lambda: jwt.decode(token, public, algorithms=[alg], options=opts)))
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

template <class F>
F* Library(const char* AName) {
    Load();
    return bench::Library<F>(AName);
}

// The signing input both sides sign.
std::string SigningInput(TqzvHTTP_JWT_Algorithm AAlgorithm) {
    return EncodeBase64URLBytes(GetUTF8Bytes(HeaderOf(AAlgorithm).JSONText())) + "." +
           EncodeBase64URLBytes(GetUTF8Bytes(Payload().JSONText()));
}

// One family's signer behind one face: the private key text, the public
// key text, signing and checking.
struct TFamily {
    TqzvHTTP_JWT_Algorithm Algorithm;
    std::string Private, Public;
    std::function<TIdBytes(const TIdBytes& AValue, const TIdBytes& AKey)> Sign;
    std::function<bool(const TToken& AToken, const String& AKey)> Verify;
};

template <class TSigner>
TFamily Family(TSigner& ASigner, TqzvHTTP_JWT_Algorithm AAlgorithm) {
    if constexpr (std::is_same_v<TSigner, TqzvHTTP_JWT_HMAC>) {
        return {AAlgorithm, KSecret, KSecret,
                [&](const TIdBytes& V, const TIdBytes& K) { return ASigner.SignHMAC256(V, K); },
                [&](const TToken& T, const String& K) { return ASigner.ValidateHMAC256(T.Header, T.Payload, T.Signature, K); }};
    } else if constexpr (std::is_same_v<TSigner, TqzvHTTP_JWT_RSA>) {
        return {AAlgorithm, RSAKey().Private, RSAKey().Public,
                [&](const TIdBytes& V, const TIdBytes& K) { return ASigner.SignRSA256(V, K); },
                [&](const TToken& T, const String& K) { return ASigner.ValidateRSA256(T.Header, T.Payload, T.Signature, K); }};
    } else {
        return {AAlgorithm, ECKey().Private, ECKey().Public,
                [&](const TIdBytes& V, const TIdBytes& K) { return ASigner.SignES256(V, K); },
                [&](const TToken& T, const String& K) { return ASigner.ValidateES256(T.Header, T.Payload, T.Signature, K); }};
    }
}

// The signature over the signing input, the key text handed over each time.
template <class TSigner, TqzvHTTP_JWT_Algorithm AAlgorithm>
void Sign_qzv(benchmark::State& AState) {
    Load();
    TSigner LSigner;
    const TFamily F = Family(LSigner, AAlgorithm);
    const TIdBytes LInput = GetUTF8Bytes(SigningInput(AAlgorithm));
    for (auto _ : AState) benchmark::DoNotOptimize(F.Sign(LInput, GetUTF8Bytes(F.Private)));
    AState.SetItemsProcessed(AState.iterations());
}

template <class TSigner, TqzvHTTP_JWT_Algorithm AAlgorithm>
void Verify_qzv(benchmark::State& AState) {
    Load();
    TSigner LSigner;
    const TFamily F = Family(LSigner, AAlgorithm);
    const TToken T = MakeToken(AAlgorithm, [&](const TIdBytes& V) { return F.Sign(V, GetUTF8Bytes(F.Private)); });
    for (auto _ : AState) {
        if (!F.Verify(T, F.Public)) Fail("ours did not verify");
    }
    AState.SetItemsProcessed(AState.iterations());
}

// The whole token, as PyJWT's encode makes it.
template <class TSigner, TqzvHTTP_JWT_Algorithm AAlgorithm>
void Token_qzv(benchmark::State& AState) {
    Load();
    TSigner LSigner;
    const TFamily F = Family(LSigner, AAlgorithm);
    for (auto _ : AState)
        benchmark::DoNotOptimize(MakeToken(AAlgorithm, [&](const TIdBytes& V) { return F.Sign(V, GetUTF8Bytes(F.Private)); }));
    AState.SetItemsProcessed(AState.iterations());
}

// The check from the segments, as PyJWT's decode makes it.
template <class TSigner, TqzvHTTP_JWT_Algorithm AAlgorithm>
void TokenCheck_qzv(benchmark::State& AState) {
    Verify_qzv<TSigner, AAlgorithm>(AState);
}

//--- The bare library calls ------------------------------------------------------------

using TDigestSignInit = int(PEVP_MD_CTX, void**, PEVP_MD, PENGINE, PEVP_PKEY);
using TDigestSign = int(PEVP_MD_CTX, unsigned char*, size_t*, const unsigned char*, size_t);
using TDigestVerify = int(PEVP_MD_CTX, const unsigned char*, size_t, const unsigned char*, size_t);
using TReadKey = PEVP_PKEY(PBIO, PEVP_PKEY*, TPEMPasswordCallback, void*);
using TMemCompare = int(const void*, const void*, size_t);

PEVP_PKEY ReadKey(const std::string& APem, const char* AReader) {
    PBIO LBio = Library<PBIO(const void*, int)>("BIO_new_mem_buf")(APem.data(), static_cast<int>(APem.size()));
    PEVP_PKEY LKey = Library<TReadKey>(AReader)(LBio, nullptr, nullptr, nullptr);
    Library<int(PBIO)>("BIO_free")(LBio);
    if (!LKey) Fail("the library cannot read the key");
    return LKey;
}

// The library's signer and checker of one key pair, parsed once; a new
// digest context per call, as a server signing for many callers would.
class TBareSigner {
public:
    explicit TBareSigner(const TKey& AKey)
        : FPrivate(ReadKey(AKey.Private, "PEM_read_bio_PrivateKey")),
          FPublic(ReadKey(AKey.Public, "PEM_read_bio_PUBKEY")),
          FNew(Library<PEVP_MD_CTX()>("EVP_MD_CTX_new")),
          FFree(Library<void(PEVP_MD_CTX)>("EVP_MD_CTX_free")),
          FSignInit(Library<TDigestSignInit>("EVP_DigestSignInit")),
          FSign(Library<TDigestSign>("EVP_DigestSign")),
          FVerifyInit(Library<TDigestSignInit>("EVP_DigestVerifyInit")),
          FVerify(Library<TDigestVerify>("EVP_DigestVerify")),
          FMD(Library<PEVP_MD()>("EVP_sha256")()) {}
    ~TBareSigner() {
        Library<void(PEVP_PKEY)>("EVP_PKEY_free")(FPrivate);
        Library<void(PEVP_PKEY)>("EVP_PKEY_free")(FPublic);
    }
    TBareSigner(const TBareSigner&) = delete;
    TBareSigner& operator=(const TBareSigner&) = delete;

    // The signature (DER for ECDSA) of AInput into VOut (512 bytes of room);
    // its length.
    size_t Sign(const std::string& AInput, unsigned char* VOut) {
        PEVP_MD_CTX LContext = FNew();
        size_t LLength = 512;
        if (FSignInit(LContext, nullptr, FMD, nullptr, FPrivate) != 1 ||
            FSign(LContext, VOut, &LLength, reinterpret_cast<const unsigned char*>(AInput.data()), AInput.size()) != 1)
            Fail("the library did not sign");
        FFree(LContext);
        return LLength;
    }
    bool Verify(const std::string& AInput, const unsigned char* ASignature, size_t ALength) {
        PEVP_MD_CTX LContext = FNew();
        const bool LValid =
            FVerifyInit(LContext, nullptr, FMD, nullptr, FPublic) == 1 &&
            FVerify(LContext, ASignature, ALength, reinterpret_cast<const unsigned char*>(AInput.data()), AInput.size()) == 1;
        FFree(LContext);
        return LValid;
    }

private:
    PEVP_PKEY FPrivate, FPublic;
    PEVP_MD_CTX (*FNew)();
    void (*FFree)(PEVP_MD_CTX);
    TDigestSignInit* FSignInit;
    TDigestSign* FSign;
    TDigestSignInit* FVerifyInit;
    TDigestVerify* FVerify;
    PEVP_MD FMD;
};

// r || s of a DER signature and back, as our tokens carry them.
TIdBytes RawOfDER(const unsigned char* ADER, size_t ALength) {
    const unsigned char* LAt = ADER;
    PECDSA_SIG LSignature =
        Library<PECDSA_SIG(PECDSA_SIG*, const unsigned char**, long)>("d2i_ECDSA_SIG")(nullptr, &LAt, long(ALength));
    const ::bignum_st *LR = nullptr, *LS = nullptr;
    Library<void(const ::ECDSA_SIG_st*, const ::bignum_st**, const ::bignum_st**)>("ECDSA_SIG_get0")(LSignature, &LR, &LS);
    TIdBytes LRaw(64);
    Library<int(const ::bignum_st*, unsigned char*, int)>("BN_bn2binpad")(LR, LRaw.data(), 32);
    Library<int(const ::bignum_st*, unsigned char*, int)>("BN_bn2binpad")(LS, LRaw.data() + 32, 32);
    Library<void(PECDSA_SIG)>("ECDSA_SIG_free")(LSignature);
    return LRaw;
}

std::string DEROfRaw(const TIdBytes& ARaw) {
    auto* LBin2Bn = Library<PBIGNUM(const unsigned char*, int, PBIGNUM)>("BN_bin2bn");
    PECDSA_SIG LSignature = Library<PECDSA_SIG()>("ECDSA_SIG_new")();
    Library<int(PECDSA_SIG, PBIGNUM, PBIGNUM)>("ECDSA_SIG_set0")(LSignature, LBin2Bn(ARaw.data(), 32, nullptr),
                                                                 LBin2Bn(ARaw.data() + 32, 32, nullptr));
    unsigned char* LDER = nullptr;
    const int LLength = Library<int(const ::ECDSA_SIG_st*, unsigned char**)>("i2d_ECDSA_SIG")(LSignature, &LDER);
    std::string LResult(reinterpret_cast<const char*>(LDER), size_t(std::max(LLength, 0)));
    Library<void(void*, const char*, int)>("CRYPTO_free")(LDER, "", 0);
    Library<void(PECDSA_SIG)>("ECDSA_SIG_free")(LSignature);
    return LResult;
}

void HS256Sign_openssl(benchmark::State& AState) {
    bench::TLibraryHMAC LHMAC("SHA256");
    const std::string LInput = SigningInput(jwtHS256);
    unsigned char LOut[64];
    const size_t LLength = LHMAC.MAC(KSecret.data(), KSecret.size(), LInput.data(), LInput.size(), LOut);
    TqzvHTTP_JWT_HMAC LOurs;
    if (TIdBytes(LOut, LOut + LLength) != LOurs.SignHMAC256(GetUTF8Bytes(LInput), GetUTF8Bytes(KSecret)))
        Fail("the HS256 signatures differ");
    for (auto _ : AState) {
        LHMAC.MAC(KSecret.data(), KSecret.size(), LInput.data(), LInput.size(), LOut);
        benchmark::DoNotOptimize(LOut);
    }
    AState.SetItemsProcessed(AState.iterations());
}

// HMAC verification is signing again and comparing (in constant time).
void HS256Verify_openssl(benchmark::State& AState) {
    bench::TLibraryHMAC LHMAC("SHA256");
    auto* LCompare = Library<TMemCompare>("CRYPTO_memcmp");
    const std::string LInput = SigningInput(jwtHS256);
    unsigned char LExpected[64], LOut[64];
    const size_t LLength = LHMAC.MAC(KSecret.data(), KSecret.size(), LInput.data(), LInput.size(), LExpected);
    for (auto _ : AState) {
        LHMAC.MAC(KSecret.data(), KSecret.size(), LInput.data(), LInput.size(), LOut);
        if (LCompare(LOut, LExpected, LLength) != 0) Fail("the library did not verify");
    }
    AState.SetItemsProcessed(AState.iterations());
}

template <TqzvHTTP_JWT_Algorithm AAlgorithm>
const TKey& KeyOf() {
    return AAlgorithm == jwtRS256 ? RSAKey() : ECKey();
}

// The same signatures on both sides: RSA byte for byte; ECDSA (random)
// each side's signature verified by the other.
template <class TSigner, TqzvHTTP_JWT_Algorithm AAlgorithm>
void CheckAgainstOurs(TBareSigner& ABare) {
    TSigner LSigner;
    const TFamily F = Family(LSigner, AAlgorithm);
    const std::string LInput = SigningInput(AAlgorithm);
    unsigned char LOut[512];
    const size_t LLength = ABare.Sign(LInput, LOut);
    const TIdBytes LOurs = F.Sign(GetUTF8Bytes(LInput), GetUTF8Bytes(F.Private));
    const size_t LDot = LInput.find('.');
    if (AAlgorithm == jwtRS256) {
        if (TIdBytes(LOut, LOut + LLength) != LOurs) Fail("the RS256 signatures differ");
        return;
    }
    const std::string LDER = DEROfRaw(LOurs);
    if (!ABare.Verify(LInput, reinterpret_cast<const unsigned char*>(LDER.data()), LDER.size()) ||
        !F.Verify({LInput.substr(0, LDot), LInput.substr(LDot + 1), EncodeBase64URLBytes(RawOfDER(LOut, LLength))},
                  F.Public))
        Fail("the ES256 signatures are not taken by the other side");
}

template <class TSigner, TqzvHTTP_JWT_Algorithm AAlgorithm>
void Sign_openssl(benchmark::State& AState) {
    TBareSigner LBare(KeyOf<AAlgorithm>());
    CheckAgainstOurs<TSigner, AAlgorithm>(LBare);
    const std::string LInput = SigningInput(AAlgorithm);
    unsigned char LOut[512];
    for (auto _ : AState) {
        LBare.Sign(LInput, LOut);
        benchmark::DoNotOptimize(LOut);
    }
    AState.SetItemsProcessed(AState.iterations());
}

template <class TSigner, TqzvHTTP_JWT_Algorithm AAlgorithm>
void Verify_openssl(benchmark::State& AState) {
    TBareSigner LBare(KeyOf<AAlgorithm>());
    const std::string LInput = SigningInput(AAlgorithm);
    unsigned char LSignature[512];
    const size_t LLength = LBare.Sign(LInput, LSignature);
    for (auto _ : AState) {
        if (!LBare.Verify(LInput, LSignature, LLength)) Fail("the library did not verify");
    }
    AState.SetItemsProcessed(AState.iterations());
}

using THMAC = TqzvHTTP_JWT_HMAC;
using TRSA = TqzvHTTP_JWT_RSA;
using TES = TqzvHTTP_JWT_ES;

BENCHMARK(Sign_qzv<THMAC, jwtHS256>)->Name("HS256Sign_qzv");
BENCHMARK(HS256Sign_openssl);
BENCHMARK(Verify_qzv<THMAC, jwtHS256>)->Name("HS256Verify_qzv");
BENCHMARK(HS256Verify_openssl);
BENCHMARK(Sign_qzv<TRSA, jwtRS256>)->Name("RS256Sign_qzv");
BENCHMARK(Sign_openssl<TRSA, jwtRS256>)->Name("RS256Sign_openssl");
BENCHMARK(Verify_qzv<TRSA, jwtRS256>)->Name("RS256Verify_qzv");
BENCHMARK(Verify_openssl<TRSA, jwtRS256>)->Name("RS256Verify_openssl");
BENCHMARK(Sign_qzv<TES, jwtES256>)->Name("ES256Sign_qzv");
BENCHMARK(Sign_openssl<TES, jwtES256>)->Name("ES256Sign_openssl");
BENCHMARK(Verify_qzv<TES, jwtES256>)->Name("ES256Verify_qzv");
BENCHMARK(Verify_openssl<TES, jwtES256>)->Name("ES256Verify_openssl");
BENCHMARK(Token_qzv<THMAC, jwtHS256>)->Name("HS256Token_qzv");
BENCHMARK(TokenCheck_qzv<THMAC, jwtHS256>)->Name("HS256TokenCheck_qzv");
BENCHMARK(Token_qzv<TRSA, jwtRS256>)->Name("RS256Token_qzv");
BENCHMARK(TokenCheck_qzv<TRSA, jwtRS256>)->Name("RS256TokenCheck_qzv");
BENCHMARK(Token_qzv<TES, jwtES256>)->Name("ES256Token_qzv");
BENCHMARK(TokenCheck_qzv<TES, jwtES256>)->Name("ES256TokenCheck_qzv");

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
    TRatioReporter LReporter("items_per_second", 1, "/s", [](const std::string&, const std::string& APeer) {
        return bench::AtLeast(APeer == "openssl" ? 0.8 : 1.0);
    });
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
