/*
 * Looks up each listed OpenSSL function by name at run time and hands out one shared table of the
 * resulting pointers. The first OpenSSLLibrary call runs Load, which opens both files and fills
 * the slots through Bind. The outcome is all or nothing: a caller gets a full table or null.
 */
#include "platform/win/OpenSSLLibrary.h"

#include "platform/win/Windows.h"

namespace qzv::win {

namespace {

template <class F>
bool Bind(HMODULE AModule, const char* AName, F& AEntry) {
    AEntry = reinterpret_cast<F>(GetProcAddress(AModule, AName));
    return AEntry != nullptr;
}

const TOpenSSLLibrary* Load() {
    HMODULE LCrypto = LoadLibrary("libcrypto.so.3");
    HMODULE LSsl = LCrypto ? LoadLibrary("libssl.so.3") : nullptr;
    if (!LSsl) {
        if (LCrypto) FreeLibrary(LCrypto);
        return nullptr;
    }
    auto* L = new TOpenSSLLibrary();
    bool LBound = true;
// Bind stands left of the && so that one miss does not skip the remaining lookups; LBound, once
// false, stays false.
#define QZV_BIND_CRYPTO(Name) LBound = Bind(LCrypto, #Name, L->Name) && LBound;
#define QZV_BIND_SSL(Name) LBound = Bind(LSsl, #Name, L->Name) && LBound;
    QZV_STANDIN_CRYPTO_FUNCTIONS(QZV_BIND_CRYPTO)
    QZV_STANDIN_SSL_FUNCTIONS(QZV_BIND_SSL)
#undef QZV_BIND_CRYPTO
#undef QZV_BIND_SSL
    if (!LBound) {
        delete L;
        FreeLibrary(LSsl);
        FreeLibrary(LCrypto);
        return nullptr;
    }
    return L;
}

}  // namespace

void TOpenSSLLibrary::FreeCertificates(STACK_OF(X509) * AStack) const {
    if (!AStack) return;
    OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(AStack),
                        reinterpret_cast<OPENSSL_sk_freefunc>(X509_free));
}

// Kept for the process, as the library keeps its own state: unloading it
// under contexts and certificates still held would pull the code away.
const TOpenSSLLibrary* OpenSSLLibrary() {
    // A null result is kept too: after a failed first load, later calls return null without trying
    // again.
    static const TOpenSSLLibrary* LLibrary = Load();
    return LLibrary;
}

}  // namespace qzv::win
