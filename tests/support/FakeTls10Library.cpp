/*
 * Builds export tables of plain functions under the 1.0 names and registers them as modules, so
 * code that looks names up in the module table binds to them. Digest, HMAC and error calls pass
 * through Real to the system's library, on the way updating counters or obeying the failure flags.
 * The counters, flags and locking callback are static and shared by the whole process;
 * constructing an instance resets them before it registers the two modules.
 */
#include "support/FakeTls10Library.h"

#include <cstring>
#include <map>
#include <stdexcept>

#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

namespace qzv::test {

// Static because the exports are free functions that get no object through which they could reach
// an instance.
std::atomic<int> TFakeTls10Library::LibraryInitCalls{0};
std::atomic<int> TFakeTls10Library::DigestContextsOpen{0};
std::atomic<int> TFakeTls10Library::HMACContextsOpen{0};
void (*TFakeTls10Library::LockingCallback)(int, int, const char*, int) = nullptr;
std::atomic<bool> TFakeTls10Library::FailDigestInit{false};
std::atomic<bool> TFakeTls10Library::FailDigestFinal{false};
std::atomic<bool> TFakeTls10Library::FailHMACFinal{false};
std::atomic<bool> TFakeTls10Library::FailLibraryInit{false};

namespace {

using F = TFakeTls10Library;

// The system's library, which does the real work.
win::HMODULE RealCrypto() {
    // The load is tried once and the handle kept for the life of the process; after a failed load,
    // later calls throw again without retrying.
    static win::HMODULE LModule = win::LoadLibrary("libcrypto.so.3");
    if (!LModule) throw std::runtime_error("libcrypto.so.3 not found");
    return LModule;
}

// T is a function type, so Real<int(int)>("name") yields an int(*)(int). The name is looked up on
// each call, and the signature given must match the real function, as the cast checks nothing.
template <class T>
T* Real(const char* AName) {
    void* P = win::GetProcAddress(RealCrypto(), AName);
    if (!P) throw std::runtime_error(std::string("not in libcrypto.so.3: ") + AName);
    return reinterpret_cast<T*>(P);
}

// Never called: a name the binding only needs to find.
void Unused() { std::abort(); }

void Nothing() {}
void NothingUL(unsigned long) {}
unsigned long FakeSSLeay() { return 0x1000207FUL; }
// The call is counted even when it is told to fail, so a test can tell a failed attempt from none.
// As in OpenSSL, 1 means success and 0 failure.
int FakeLibraryInit() {
    ++F::LibraryInitCalls;
    return F::FailLibraryInit ? 0 : 1;
}
int FakeNumLocks() { return F::KLockCount; }
// Only stores the pointer; no function here calls it, so a test has to invoke LockingCallback
// itself.
void FakeSetLockingCallback(void (*ACallback)(int, int, const char*, int)) { F::LockingCallback = ACallback; }

// These digests come from the same library that the forwarded init calls use, so the pointers can
// be handed straight to EVP_DigestInit_ex and HMAC_Init_ex.
PEVP_MD FakeMD5() { return Real<PEVP_MD()>("EVP_md5")(); }
PEVP_MD FakeSHA1() { return Real<PEVP_MD()>("EVP_sha1")(); }
PEVP_MD FakeSHA256() { return Real<PEVP_MD()>("EVP_sha256")(); }
PEVP_MD FakeSHA384() { return Real<PEVP_MD()>("EVP_sha384")(); }
PEVP_MD FakeSHA512() { return Real<PEVP_MD()>("EVP_sha512")(); }

// The 3.x library calls this EVP_MD_CTX_new. The count goes up here and down in FakeMDCtxDestroy,
// so a value above zero after the work is done means a context was not released.
PEVP_MD_CTX FakeMDCtxCreate() {
    ++F::DigestContextsOpen;
    return Real<PEVP_MD_CTX()>("EVP_MD_CTX_new")();
}
void FakeMDCtxDestroy(PEVP_MD_CTX AContext) {
    --F::DigestContextsOpen;
    Real<void(PEVP_MD_CTX)>("EVP_MD_CTX_free")(AContext);
}
int FakeDigestInitEx(PEVP_MD_CTX AContext, PEVP_MD AMD, PENGINE AEngine) {
    // Returns before the real call, so the context is left as it was.
    if (F::FailDigestInit) return 0;
    return Real<int(PEVP_MD_CTX, PEVP_MD, PENGINE)>("EVP_DigestInit_ex")(AContext, AMD, AEngine);
}
int FakeDigestUpdate(PEVP_MD_CTX AContext, const void* AData, size_t ALength) {
    return Real<int(PEVP_MD_CTX, const void*, size_t)>("EVP_DigestUpdate")(AContext, AData, ALength);
}
int FakeDigestFinalEx(PEVP_MD_CTX AContext, unsigned char* AOut, unsigned int* ALength) {
    // A forced failure writes neither AOut nor ALength, and the context still has to be destroyed
    // by the caller.
    if (F::FailDigestFinal) return 0;
    return Real<int(PEVP_MD_CTX, unsigned char*, unsigned int*)>("EVP_DigestFinal_ex")(AContext, AOut, ALength);
}

// The 1.0 HMAC context is a block the caller allocates; the real context
// lives behind the first pointer in it.
PHMAC_CTX& Inner(PHMAC_CTX AContext) { return *reinterpret_cast<PHMAC_CTX*>(AContext); }
// Must come before the other HMAC calls on a block, since they read the pointer stored here. The
// block needs room for at least one pointer.
void FakeHMACCtxInit(PHMAC_CTX AContext) {
    ++F::HMACContextsOpen;
    Inner(AContext) = Real<PHMAC_CTX()>("HMAC_CTX_new")();
}
void FakeHMACCtxCleanup(PHMAC_CTX AContext) {
    --F::HMACContextsOpen;
    Real<void(PHMAC_CTX)>("HMAC_CTX_free")(Inner(AContext));
    // Clearing the pointer keeps a freed context from being reached through the caller's block.
    Inner(AContext) = nullptr;
}
int FakeHMACInitEx(PHMAC_CTX AContext, const void* AKey, int ALength, PEVP_MD AMD, PENGINE AEngine) {
    return Real<int(PHMAC_CTX, const void*, int, PEVP_MD, PENGINE)>("HMAC_Init_ex")(Inner(AContext), AKey, ALength,
                                                                                   AMD, AEngine);
}
int FakeHMACUpdate(PHMAC_CTX AContext, const unsigned char* AData, size_t ALength) {
    return Real<int(PHMAC_CTX, const unsigned char*, size_t)>("HMAC_Update")(Inner(AContext), AData, ALength);
}
int FakeHMACFinal(PHMAC_CTX AContext, unsigned char* AOut, unsigned int* ALength) {
    if (F::FailHMACFinal) return 0;
    return Real<int(PHMAC_CTX, unsigned char*, unsigned int*)>("HMAC_Final")(Inner(AContext), AOut, ALength);
}
// Reads the real library's error queue. A failure forced by a flag never reaches that library, so
// it adds no entry here.
unsigned long FakeGetError() { return Real<unsigned long()>("ERR_get_error")(); }
void FakeErrorStringN(unsigned long ACode, char* ABuffer, size_t ALength) {
    Real<void(unsigned long, char*, size_t)>("ERR_error_string_n")(ACode, ABuffer, ALength);
}

// Works in three steps whose order matters: placeholders for the required names, working functions
// over them, then removal of AOmit.
std::map<String, win::FARPROC> Exports(TTlsLibrary ALibrary, const std::string& AOmit) {
    std::map<String, win::FARPROC> LExports;
    // A placeholder satisfies the lookup, but calling it aborts the process.
    for (const String& N : TlsRequiredExportNames(ALibrary, TlsApiLevel_1_0)) LExports[N] = win::ExportOf(Unused);
    if (ALibrary == TTlsLibrary::Crypto) {
        const std::map<String, win::FARPROC> LImplemented = {
            {"SSLeay", win::ExportOf(FakeSSLeay)},
            {"OpenSSL_add_all_ciphers", win::ExportOf(Nothing)},
            {"OpenSSL_add_all_digests", win::ExportOf(Nothing)},
            {"CRYPTO_num_locks", win::ExportOf(FakeNumLocks)},
            {"CRYPTO_set_locking_callback", win::ExportOf(FakeSetLockingCallback)},
            {"ERR_free_strings", win::ExportOf(Nothing)},
            {"ERR_remove_state", win::ExportOf(NothingUL)},
            {"EVP_cleanup", win::ExportOf(Nothing)},
            {"ERR_get_error", win::ExportOf(FakeGetError)},
            {"ERR_error_string_n", win::ExportOf(FakeErrorStringN)},
            {"EVP_md5", win::ExportOf(FakeMD5)},
            {"EVP_sha1", win::ExportOf(FakeSHA1)},
            {"EVP_sha256", win::ExportOf(FakeSHA256)},
            {"EVP_sha384", win::ExportOf(FakeSHA384)},
            {"EVP_sha512", win::ExportOf(FakeSHA512)},
            {"EVP_MD_CTX_create", win::ExportOf(FakeMDCtxCreate)},
            {"EVP_MD_CTX_destroy", win::ExportOf(FakeMDCtxDestroy)},
            {"EVP_DigestInit_ex", win::ExportOf(FakeDigestInitEx)},
            {"EVP_DigestUpdate", win::ExportOf(FakeDigestUpdate)},
            {"EVP_DigestFinal_ex", win::ExportOf(FakeDigestFinalEx)},
            {"HMAC_CTX_init", win::ExportOf(FakeHMACCtxInit)},
            {"HMAC_CTX_cleanup", win::ExportOf(FakeHMACCtxCleanup)},
            {"HMAC_Init_ex", win::ExportOf(FakeHMACInitEx)},
            {"HMAC_Update", win::ExportOf(FakeHMACUpdate)},
            {"HMAC_Final", win::ExportOf(FakeHMACFinal)},
        };
        // Assignment replaces the placeholder where the name is a required one and adds the name
        // where it is not.
        for (const auto& [N, P] : LImplemented) LExports[N] = P;
    } else {
        LExports["SSL_load_error_strings"] = win::ExportOf(Nothing);
        LExports["SSL_library_init"] = win::ExportOf(FakeLibraryInit);
    }
    // Done last so that neither earlier step can put the name back. Erasing a name this library
    // does not have changes nothing, which lets the constructor pass one AOmit for both libraries.
    LExports.erase(AOmit);
    return LExports;
}

}  // namespace

TFakeTls10Library::TFakeTls10Library(const std::string& AOmit) {
    // Clears what an earlier instance left behind. A test therefore sets its failure flags after
    // construction, not before.
    LibraryInitCalls = 0;
    DigestContextsOpen = 0;
    HMACContextsOpen = 0;
    LockingCallback = nullptr;
    FailDigestInit = false;
    FailDigestFinal = false;
    FailHMACFinal = false;
    FailLibraryInit = false;
    // Loads the system's library up front, so that its absence throws here, before a module is
    // registered, and not in the middle of a digest call.
    RealCrypto();
    FTable.AddModule(CryptoLibraryFileName(TlsApiLevel_1_0), Exports(TTlsLibrary::Crypto, AOmit));
    FTable.AddModule(SslLibraryFileName(TlsApiLevel_1_0), Exports(TTlsLibrary::Ssl, AOmit));
}

TFakeTls10Library::~TFakeTls10Library() = default;

int32_t TFakeTls10Library::CryptoUseCount() const { return FTable.UseCount(CryptoLibraryFileName(TlsApiLevel_1_0)); }

}  // namespace qzv::test
