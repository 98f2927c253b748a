// SHA-256, HMAC-SHA-256 and Base64 throughput beside the TLS library's own
// calls on the same buffers, and the ratio of each pair (ours / library;
// above 1 is faster). Goals: SHA-256 and HMAC within 10% (ratio >= 0.90),
// Base64 at least even (ratio >= 1.00).
//
// The library's calls are reached through the run-time binding, as the
// library itself is never linked. For Base64 both sides hand back a new
// text or byte array per call, as a caller needs it: the library's call
// writes into one made for it.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/digest/qzvIdHMACSHA1.h"
#include "security_http/digest/qzvIdHashSHA.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include "RatioReporter.h"

namespace {

using namespace qzv;

using TEVPDigest = int(const void*, size_t, unsigned char*, unsigned int*, PEVP_MD, PENGINE);
using THMAC = unsigned char*(PEVP_MD, const void*, int, const unsigned char*, size_t, unsigned char*, unsigned int*);
using TEncodeBlock = int(unsigned char*, const unsigned char*, int);
using TDecodeBlock = int(unsigned char*, const unsigned char*, int);

template <class F>
F* Library(const char* AName) {
    if (!EnsureTlsLibraryLoaded()) {
        std::fprintf(stderr, "cannot load the TLS library: %s\n", MissingTlsFunctions().c_str());
        std::exit(1);
    }
    auto* P = reinterpret_cast<F*>(win::GetProcAddress(GetCryptoLibraryHandle(), AName));
    if (!P) {
        std::fprintf(stderr, "no %s in the TLS library\n", AName);
        std::exit(1);
    }
    return P;
}

TIdBytes Buffer(int64_t ASize) {
    TIdBytes B(static_cast<size_t>(ASize));
    uint32_t X = 2463534242u;
    for (uint8_t& V : B) {
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        V = static_cast<uint8_t>(X);
    }
    return B;
}

const TIdBytes KKey = Buffer(32);

void Sizes(benchmark::internal::Benchmark* B) {
    for (int64_t S : {64, 1024, 16384, 1 << 20}) B->Arg(S);
}

//--- SHA-256 -------------------------------------------------------------------------

void SHA256_qzv(benchmark::State& AState) {
    EnsureTlsLibraryLoaded();
    TIdBytes LData = Buffer(AState.range(0));
    TIdHashSHA256 LHash;
    for (auto _ : AState) benchmark::DoNotOptimize(LHash.HashBytes(LData));
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

void SHA256_openssl(benchmark::State& AState) {
    auto* LDigest = Library<TEVPDigest>("EVP_Digest");
    PEVP_MD LMD = Library<PEVP_MD()>("EVP_sha256")();
    TIdBytes LData = Buffer(AState.range(0));
    unsigned char LOut[64];
    unsigned int LLength = 0;
    for (auto _ : AState) {
        LDigest(LData.data(), LData.size(), LOut, &LLength, LMD, nullptr);
        benchmark::DoNotOptimize(LOut);
    }
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

//--- HMAC-SHA-256 --------------------------------------------------------------------

void HMACSHA256_qzv(benchmark::State& AState) {
    EnsureTlsLibraryLoaded();
    TIdBytes LData = Buffer(AState.range(0));
    TIdHMACSHA256 LHmac;
    LHmac.SetKey(KKey);
    for (auto _ : AState) benchmark::DoNotOptimize(LHmac.HashValue(LData));
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

void HMACSHA256_openssl(benchmark::State& AState) {
    auto* LHmac = Library<THMAC>("HMAC");
    PEVP_MD LMD = Library<PEVP_MD()>("EVP_sha256")();
    TIdBytes LData = Buffer(AState.range(0));
    unsigned char LOut[64];
    unsigned int LLength = 0;
    for (auto _ : AState) {
        LHmac(LMD, KKey.data(), static_cast<int>(KKey.size()), LData.data(), LData.size(), LOut, &LLength);
        benchmark::DoNotOptimize(LOut);
    }
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

//--- Base64 ----------------------------------------------------------------------------

void Base64Encode_qzv(benchmark::State& AState) {
    TIdBytes LData = Buffer(AState.range(0));
    for (auto _ : AState) benchmark::DoNotOptimize(TIdEncoderMIME::EncodeBytes(LData));
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

void Base64Encode_openssl(benchmark::State& AState) {
    auto* LEncode = Library<TEncodeBlock>("EVP_EncodeBlock");
    TIdBytes LData = Buffer(AState.range(0));
    for (auto _ : AState) {
        // The call writes a terminating zero after the text.
        String LOut((LData.size() + 2) / 3 * 4 + 1, '\0');
        LOut.resize(static_cast<size_t>(LEncode(reinterpret_cast<unsigned char*>(LOut.data()), LData.data(),
                                                static_cast<int>(LData.size()))));
        benchmark::DoNotOptimize(LOut);
    }
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

// Throughput counts the decoded bytes, as for encoding.
void Base64Decode_qzv(benchmark::State& AState) {
    String LText = TIdEncoderMIME::EncodeBytes(Buffer(AState.range(0)));
    for (auto _ : AState) benchmark::DoNotOptimize(TIdDecoderMIME::DecodeBytes(LText));
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

void Base64Decode_openssl(benchmark::State& AState) {
    auto* LDecode = Library<TDecodeBlock>("EVP_DecodeBlock");
    String LText = TIdEncoderMIME::EncodeBytes(Buffer(AState.range(0)));
    for (auto _ : AState) {
        TIdBytes LOut(LText.size() / 4 * 3);
        LDecode(LOut.data(), reinterpret_cast<const unsigned char*>(LText.data()), static_cast<int>(LText.size()));
        benchmark::DoNotOptimize(LOut);
    }
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

BENCHMARK(SHA256_qzv)->Apply(Sizes);
BENCHMARK(SHA256_openssl)->Apply(Sizes);
BENCHMARK(HMACSHA256_qzv)->Apply(Sizes);
BENCHMARK(HMACSHA256_openssl)->Apply(Sizes);
BENCHMARK(Base64Encode_qzv)->Apply(Sizes);
BENCHMARK(Base64Encode_openssl)->Apply(Sizes);
BENCHMARK(Base64Decode_qzv)->Apply(Sizes);
BENCHMARK(Base64Decode_openssl)->Apply(Sizes);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TRatioReporter LReporter("bytes_per_second", 1e6, "MB/s");
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
