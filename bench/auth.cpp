// HTTP authentication beside the libraries a system would use instead, with
// the ratio of each pair (ours / theirs; above 1 is faster):
// - NTLMv2 handshakes (negotiate and authenticate message for one fixed
//   challenge) from the native NTLM scheme beside the GSS-API's NTLM
//   mechanism producing the same two messages through gss_init_sec_context.
//   Goal: ratio >= 1.0.
// - Digest header values (for a challenge already read: qop "auth", a fresh
//   cnonce, the response, the quoted fields) beside the TLS library's MD5
//   (fetched once, one context reused) computing the response as ours does:
//   H(A1) kept while user, realm and password stay, H(A2) and the response
//   over the same texts, each as lower-case hex. Before timing, the
//   library's response for our header's cnonce and count is checked to be
//   the one our header carries. Goal: ratio >= 0.5.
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

#include "LibraryPeer.h"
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
    // The challenge read, for the user and the request both sides use.
    TDigestAtValueStep() {
        SetUsername("Mufasa");
        SetPassword("Circle of Life");
        TStringList LLines;
        LLines.Add(KChallenge);
        SetAuthParams(LLines);
        Next();
        SetRequest("GET", "/dir/index.html");
    }
    void ToValueStep() { FCurrentStep = 1; }
};

void DigestHeader_qzv(benchmark::State& AState) {
    TDigestAtValueStep A;
    for (auto _ : AState) {
        A.ToValueStep();
        benchmark::DoNotOptimize(A.Authentication());
    }
    AState.SetItemsProcessed(AState.iterations());
}

// The value of AName="..." in a header value.
std::string QuotedField(const std::string& AValue, const std::string& AName) {
    const size_t LAt = AValue.find(AName + "=\"");
    if (LAt == std::string::npos) return std::string();
    const size_t LStart = LAt + AName.size() + 2;
    return AValue.substr(LStart, AValue.find('"', LStart) - LStart);
}

class TLibraryDigestResponse {
public:
    TLibraryDigestResponse() : FHA1(Hex("Mufasa:http-auth@example.org:Circle of Life")) {}
    std::string Response(const std::string& ANc, const std::string& ACnonce) {
        return Hex(FHA1 + ":7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v:" + ANc + ":" + ACnonce + ":auth:" +
                   Hex("GET:/dir/index.html"));
    }

private:
    std::string Hex(const std::string& AText) {
        unsigned char LOut[64];
        const unsigned int LSize = FMD5.Hash(AText.data(), AText.size(), LOut);
        std::string LText(2 * LSize, ' ');
        for (unsigned int I = 0; I < LSize; ++I) {
            LText[2 * I] = "0123456789abcdef"[LOut[I] >> 4];
            LText[2 * I + 1] = "0123456789abcdef"[LOut[I] & 15];
        }
        return LText;
    }

    bench::TLibraryDigest FMD5{"MD5"};
    std::string FHA1;
};

void DigestHeader_openssl(benchmark::State& AState) {
    TDigestAtValueStep A;
    A.ToValueStep();
    const std::string LOurs = A.Authentication();
    const size_t LNcAt = LOurs.find("nc=");
    const std::string LNc = LNcAt == std::string::npos ? std::string() : LOurs.substr(LNcAt + 3, 8);
    const std::string LCnonce = QuotedField(LOurs, "cnonce");
    TLibraryDigestResponse LLibrary;
    if (LLibrary.Response(LNc, LCnonce) != QuotedField(LOurs, "response")) Fail("the responses differ");
    for (auto _ : AState) benchmark::DoNotOptimize(LLibrary.Response(LNc, LCnonce));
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
    TRatioReporter LReporter("items_per_second", 1, "/s", [](const std::string& AName, const std::string&) {
        return bench::AtLeast(AName.rfind("Digest", 0) == 0 ? 0.5 : 1.0);
    });
    benchmark::RunSpecifiedBenchmarks(&LReporter);
    LReporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
