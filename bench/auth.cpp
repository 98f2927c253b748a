// HTTP authentication beside the libraries a system would use instead, with
// the ratio of each pair (ours / theirs; above 1 is faster):
// - NTLMv2 handshakes (negotiate and authenticate message for one fixed
//   challenge) from the native NTLM scheme beside the GSS-API's NTLM
//   mechanism producing the same two messages through gss_init_sec_context.
//   Goal: ratio >= 1.0.
// - Digest header values (for a challenge already read: qop "auth", a fresh
//   cnonce, the response, the quoted fields) beside
//   the TLS library's EVP MD5 computing the response's three digests on the
//   same texts. Goal: ratio >= 0.5.
//
// Both libraries are loaded at run time, as the system loads them.

#include <benchmark/benchmark.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "security_http/auth/qzvIdAuthenticationDigest.h"
#include "security_http/auth/qzvIdAuthenticationNTLM.h"
#include "security_http/coders/qzvIdCoderMIME.h"
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include "RatioReporter.h"

namespace {

using namespace qzv;

[[noreturn]] void Fail(const std::string& AWhat) {
    std::fprintf(stderr, "%s\n", AWhat.c_str());
    std::exit(1);
}

//--- A server's challenge ------------------------------------------------------------

void PutLE(TIdBytes& A, size_t AAt, uint64_t AValue, int ABytes) {
    for (int I = 0; I < ABytes; ++I) A[AAt + I] = static_cast<uint8_t>(AValue >> (8 * I));
}

TIdBytes AvPair(uint16_t AId, const std::string& AText) {
    TIdBytes L(4);
    PutLE(L, 0, AId, 2);
    PutLE(L, 2, AText.size() * 2, 2);
    for (char C : AText) L.insert(L.end(), {static_cast<uint8_t>(C), 0});
    return L;
}

// A type 2 as a domain server sends it: Unicode, NTLM, target information
// with domain and computer names.
TIdBytes Type2() {
    TIdBytes LInfo = AvPair(2, "EXAMPLE");
    for (const TIdBytes& P : {AvPair(1, "SERVER"), AvPair(4, "example.org"), AvPair(3, "server.example.org")})
        LInfo.insert(LInfo.end(), P.begin(), P.end());
    LInfo.insert(LInfo.end(), {0, 0, 0, 0});
    TIdBytes M = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
    M.resize(48, 0);
    PutLE(M, 20, 0x00808205, 4);  // unicode, request target, NTLM, target info
    PutLE(M, 24, 0x0123456789abcdefULL, 8);
    PutLE(M, 40, LInfo.size(), 2);
    PutLE(M, 42, LInfo.size(), 2);
    PutLE(M, 44, M.size(), 4);
    M.insert(M.end(), LInfo.begin(), LInfo.end());
    return M;
}

//--- NTLM -----------------------------------------------------------------------------

void NTLMv2Handshake_qzv(benchmark::State& AState) {
    const String LType2 = "NTLM " + TIdEncoderMIME::EncodeBytes(Type2());
    TIdNTLMAuthentication A;
    A.SetUsername("EXAMPLE\\alice");
    A.SetPassword("Secret1");
    TStringList LFirst, LSecond;
    LFirst.Add("NTLM");
    LSecond.Add(LType2);
    for (auto _ : AState) {
        A.Reset();
        A.SetAuthParams(LFirst);
        A.Next();
        benchmark::DoNotOptimize(A.Authentication());
        A.SetAuthParams(LSecond);
        A.Next();
        benchmark::DoNotOptimize(A.Authentication());
    }
    AState.SetItemsProcessed(AState.iterations());
}

struct TGss {
    decltype(&gss_import_name) ImportName;
    decltype(&gss_acquire_cred_with_password) AcquireCredWithPassword;
    decltype(&gss_init_sec_context) InitSecContext;
    decltype(&gss_delete_sec_context) DeleteSecContext;
    decltype(&gss_release_buffer) ReleaseBuffer;
};

template <class F>
F Bind(win::HMODULE AModule, const char* AName) {
    auto P = reinterpret_cast<F>(win::GetProcAddress(AModule, AName));
    if (!P) Fail(std::string("no ") + AName + " in the GSS-API library");
    return P;
}

void NTLMv2Handshake_gssntlmssp(benchmark::State& AState) {
    win::HMODULE LModule = win::LoadLibrary("libgssapi_krb5.so.2");
    if (!LModule) Fail("cannot load the GSS-API library");
    TGss G{Bind<decltype(TGss::ImportName)>(LModule, "gss_import_name"),
           Bind<decltype(TGss::AcquireCredWithPassword)>(LModule, "gss_acquire_cred_with_password"),
           Bind<decltype(TGss::InitSecContext)>(LModule, "gss_init_sec_context"),
           Bind<decltype(TGss::DeleteSecContext)>(LModule, "gss_delete_sec_context"),
           Bind<decltype(TGss::ReleaseBuffer)>(LModule, "gss_release_buffer")};
    static unsigned char KNTLM[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
    static unsigned char KUser[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
    static unsigned char KHost[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};
    gss_OID_desc LMech{sizeof(KNTLM), KNTLM}, LUserType{sizeof(KUser), KUser}, LHostType{sizeof(KHost), KHost};
    gss_OID_set_desc LMechs{1, &LMech};
    OM_uint32 LMinor = 0;
    std::string LUserText = "EXAMPLE\\alice", LPassword = "Secret1", LTarget = "HTTP@server.example.org";
    gss_buffer_desc LBuffer{LUserText.size(), LUserText.data()};
    gss_name_t LName = GSS_C_NO_NAME, LTargetName = GSS_C_NO_NAME;
    G.ImportName(&LMinor, &LBuffer, &LUserType, &LName);
    gss_buffer_desc LTargetBuffer{LTarget.size(), LTarget.data()};
    G.ImportName(&LMinor, &LTargetBuffer, &LHostType, &LTargetName);
    gss_buffer_desc LPasswordBuffer{LPassword.size(), LPassword.data()};
    gss_cred_id_t LCred = GSS_C_NO_CREDENTIAL;
    if (GSS_ERROR(G.AcquireCredWithPassword(&LMinor, LName, &LPasswordBuffer, 0, &LMechs, GSS_C_INITIATE, &LCred,
                                            nullptr, nullptr)))
        Fail("cannot acquire NTLM credentials");
    TIdBytes LType2 = Type2();
    for (auto _ : AState) {
        gss_ctx_id_t LContext = GSS_C_NO_CONTEXT;
        gss_buffer_desc LOut = GSS_C_EMPTY_BUFFER;
        OM_uint32 LMajor = G.InitSecContext(&LMinor, LCred, &LContext, LTargetName, &LMech, 0, 0,
                                            GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &LOut, nullptr,
                                            nullptr);
        if (LMajor != GSS_S_CONTINUE_NEEDED) Fail("no negotiate message");
        G.ReleaseBuffer(&LMinor, &LOut);
        gss_buffer_desc LIn{LType2.size(), LType2.data()};
        LMajor = G.InitSecContext(&LMinor, LCred, &LContext, LTargetName, &LMech, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
                                  &LIn, nullptr, &LOut, nullptr, nullptr);
        if (GSS_ERROR(LMajor) || LOut.length == 0) Fail("no authenticate message");
        benchmark::DoNotOptimize(LOut.value);
        G.ReleaseBuffer(&LMinor, &LOut);
        G.DeleteSecContext(&LMinor, &LContext, GSS_C_NO_BUFFER);
    }
    AState.SetItemsProcessed(AState.iterations());
}

//--- Digest ----------------------------------------------------------------------------

const char* KChallenge =
    "Digest realm=\"http-auth@example.org\", qop=\"auth, auth-int\", algorithm=MD5, "
    "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";

// The scheme back at the step after the challenge was read, so that only
// the value is measured, as it is made for each request.
class TDigestAtValueStep : public TIdDigestAuthentication {
public:
    void ToValueStep() { FCurrentStep = 1; }
};

void DigestHeader_qzv(benchmark::State& AState) {
    TDigestAtValueStep A;
    A.SetUsername("Mufasa");
    A.SetPassword("Circle of Life");
    TStringList LLines;
    LLines.Add(KChallenge);
    A.SetAuthParams(LLines);
    A.Next();
    A.SetRequest("GET", "/dir/index.html");
    for (auto _ : AState) {
        A.ToValueStep();
        benchmark::DoNotOptimize(A.Authentication());
    }
    AState.SetItemsProcessed(AState.iterations());
}

using TEVPDigest = int(const void*, size_t, unsigned char*, unsigned int*, PEVP_MD, PENGINE);

void DigestHeader_openssl(benchmark::State& AState) {
    if (!EnsureTlsLibraryLoaded()) Fail("cannot load the TLS library");
    auto* LDigest = reinterpret_cast<TEVPDigest*>(win::GetProcAddress(GetCryptoLibraryHandle(), "EVP_Digest"));
    auto* LMD5 = TlsFn<tfEVP_md5>();
    if (!LDigest || !LMD5) Fail("no EVP_Digest or EVP_md5 in the TLS library");
    const std::string LA1 = "Mufasa:http-auth@example.org:Circle of Life";
    const std::string LA2 = "GET:/dir/index.html";
    unsigned char LOut[16];
    unsigned int LSize = 0;
    auto LHex = [&](const std::string& AText) {
        LDigest(AText.data(), AText.size(), LOut, &LSize, LMD5(), nullptr);
        std::string LText;
        for (unsigned char B : LOut) LText += "0123456789abcdef"[B >> 4], LText += "0123456789abcdef"[B & 15];
        return LText;
    };
    const std::string LResponse = LHex(LA1) + ":7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v:00000001:" +
                                  "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ:auth:" + LHex(LA2);
    for (auto _ : AState) {
        for (const std::string* T : {&LA1, &LA2, &LResponse}) {
            LDigest(T->data(), T->size(), LOut, &LSize, LMD5(), nullptr);
            benchmark::DoNotOptimize(LOut);
        }
    }
    AState.SetItemsProcessed(AState.iterations());
}

BENCHMARK(NTLMv2Handshake_qzv);
BENCHMARK(NTLMv2Handshake_gssntlmssp);
BENCHMARK(DigestHeader_qzv);
BENCHMARK(DigestHeader_openssl);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TRatioReporter LReporter("items_per_second", 1, "/s");
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
