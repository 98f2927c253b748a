// SHA-256, HMAC-SHA-256 and Base64 throughput beside the TLS library's own
// calls on the same buffers, and the ratio of each pair (ours / library;
// above 1 is faster). Goals: SHA-256 and HMAC within 10% (ratio >= 0.90),
// Base64 at least even (ratio >= 1.00).
//
// The library's calls are reached through the run-time binding, as the
// library itself is never linked. Its side looks its algorithms up once,
// as ours keeps them: the digest fetched once and one digest context
// reused, HMAC fetched once with one MAC context keyed anew for every
// message (as ours keys every message). For Base64 both sides hand back a
// new text or byte array per call, as a caller needs it: the library's call
// writes into one made for it. Before timing, each pair is checked to give
// the same bytes.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/digest/qzvIdHMACSHA1.h"
#include "security_http/digest/qzvIdHashSHA.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include "LibraryPeer.h"
#include "RatioReporter.h"

namespace {

using namespace qzv;
using bench::Library;

using TEncodeBlock = int(unsigned char*, const unsigned char*, int);
using TDecodeBlock = int(unsigned char*, const unsigned char*, int);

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
    bench::TLibraryDigest LDigest("SHA256");
    TIdBytes LData = Buffer(AState.range(0));
    unsigned char LOut[64];
    const unsigned int LLength = LDigest.Hash(LData.data(), LData.size(), LOut);
    if (TIdBytes(LOut, LOut + LLength) != TIdHashSHA256().HashBytes(LData)) AState.SkipWithError("digests differ");
    for (auto _ : AState) {
        LDigest.Hash(LData.data(), LData.size(), LOut);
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
    bench::TLibraryHMAC LHmac("SHA256");
    TIdBytes LData = Buffer(AState.range(0));
    unsigned char LOut[64];
    const size_t LLength = LHmac.MAC(KKey.data(), KKey.size(), LData.data(), LData.size(), LOut);
    TIdHMACSHA256 LOurs;
    LOurs.SetKey(KKey);
    if (TIdBytes(LOut, LOut + LLength) != LOurs.HashValue(LData)) AState.SkipWithError("MACs differ");
    for (auto _ : AState) {
        LHmac.MAC(KKey.data(), KKey.size(), LData.data(), LData.size(), LOut);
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

String LibraryEncode(TEncodeBlock* AEncode, const TIdBytes& AData) {
    // The call writes a terminating zero after the text.
    String LOut((AData.size() + 2) / 3 * 4 + 1, '\0');
    LOut.resize(static_cast<size_t>(AEncode(reinterpret_cast<unsigned char*>(LOut.data()), AData.data(),
                                            static_cast<int>(AData.size()))));
    return LOut;
}

void Base64Encode_openssl(benchmark::State& AState) {
    auto* LEncode = Library<TEncodeBlock>("EVP_EncodeBlock");
    TIdBytes LData = Buffer(AState.range(0));
    if (LibraryEncode(LEncode, LData) != TIdEncoderMIME::EncodeBytes(LData)) AState.SkipWithError("texts differ");
    for (auto _ : AState) benchmark::DoNotOptimize(LibraryEncode(LEncode, LData));
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

// Throughput counts the decoded bytes, as for encoding.
void Base64Decode_qzv(benchmark::State& AState) {
    String LText = TIdEncoderMIME::EncodeBytes(Buffer(AState.range(0)));
    for (auto _ : AState) benchmark::DoNotOptimize(TIdDecoderMIME::DecodeBytes(LText));
    AState.SetBytesProcessed(AState.iterations() * AState.range(0));
}

TIdBytes LibraryDecode(TDecodeBlock* ADecode, const String& AText) {
    TIdBytes LOut(AText.size() / 4 * 3);
    ADecode(LOut.data(), reinterpret_cast<const unsigned char*>(AText.data()), static_cast<int>(AText.size()));
    return LOut;
}

void Base64Decode_openssl(benchmark::State& AState) {
    auto* LDecode = Library<TDecodeBlock>("EVP_DecodeBlock");
    const TIdBytes LData = Buffer(AState.range(0));
    String LText = TIdEncoderMIME::EncodeBytes(LData);
    // The call keeps the zero bytes the padding stands for.
    TIdBytes LDecoded = LibraryDecode(LDecode, LText);
    LDecoded.resize(LData.size());
    if (LDecoded != LData || TIdDecoderMIME::DecodeBytes(LText) != LData) AState.SkipWithError("bytes differ");
    for (auto _ : AState) benchmark::DoNotOptimize(LibraryDecode(LDecode, LText));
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
    TRatioReporter LReporter("bytes_per_second", 1e6, "MB/s", [](const std::string& AName, const std::string&) {
        return bench::AtLeast(AName.rfind("Base64", 0) == 0 ? 1.0 : 0.9);
    });
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
