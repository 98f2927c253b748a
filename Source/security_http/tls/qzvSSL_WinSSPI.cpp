/*
 * Forwards certificate calls to "crypt32.dll", which is loaded at run time on the first call. A
 * wrapper hands its arguments to Call, which takes the entry point from TEntry, and TEntry gets
 * the module from Crypt32Module and keeps the address it found. A library that cannot be loaded
 * raises an exception, while an entry point that is not found gives the wrapper's failure value.
 */
#include "security_http/tls/qzvSSL_WinSSPI.h"

#include <atomic>
#include <mutex>

namespace qzv {

namespace {

// Lock guards the two handles until Loaded is true; after that they no longer change and are read
// without it.
struct TLibraries {
    std::mutex Lock;
    std::atomic<bool> Loaded{false};
    win::HMODULE Crypt32 = nullptr;
    win::HMODULE Secur32 = nullptr;
};

TLibraries& Libraries() {
    static TLibraries LLibraries;
    return LLibraries;
}

// The error code is read straight after the failed load, before another system call can replace
// it. The exception leaves Loaded false, so the next call tries again.
win::HMODULE LoadOrRaise(const char* AName) {
    win::HMODULE LModule = win::LoadLibrary(AName);
    if (!LModule) throw Exception(win::SysErrorMessage(win::GetLastError()));
    return LModule;
}

// Both libraries, loaded once and kept for the process.
win::HMODULE Crypt32Module() {
    TLibraries& L = Libraries();
    // Seeing true here also makes the stored handles visible, as this load pairs with the release
    // store below. The second test, under the lock, stops a thread that waited from loading again.
    if (!L.Loaded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> LGuard(L.Lock);
        if (!L.Loaded.load(std::memory_order_relaxed)) {
            // A handle from an earlier attempt is kept: if the first library loaded and the second
            // failed, the next try loads only the second.
            if (!L.Crypt32) L.Crypt32 = LoadOrRaise("crypt32.dll");
            if (!L.Secur32) L.Secur32 = LoadOrRaise("secur32.dll");
            L.Loaded.store(true, std::memory_order_release);
        }
    }
    return L.Crypt32;
}

// One entry point, resolved on its routine's first call.
template <auto& AFunction>
struct TEntry {
    using TPointer = std::remove_reference_t<decltype(AFunction)>*;
    // The static belongs to one AFunction, so every routine has its own slot. Two threads may
    // resolve it at once, which does no harm as both store the same address. A failed lookup is
    // not stored and is repeated next time.
    static TPointer Get(const char* AName) {
        static std::atomic<TPointer> LEntry{nullptr};
        TPointer P = LEntry.load(std::memory_order_acquire);
        if (!P) {
            P = reinterpret_cast<TPointer>(win::GetProcAddress(Crypt32Module(), AName));
            if (P) LEntry.store(P, std::memory_order_release);
        }
        return P;
    }
};

// AFailure also fixes the result type, which is why callers pass typed values such as
// win::BOOL(0). Once the entry is found, the last error is left as the system function set it.
template <auto& AFunction, class TResult, class... TArgs>
TResult Call(const char* AName, TResult AFailure, TArgs... AArgs) {
    auto* P = TEntry<AFunction>::Get(AName);
    if (!P) {
        win::SetLastError(win::ERROR_PROC_NOT_FOUND);
        return AFailure;
    }
    return P(AArgs...);
}

}  // namespace

// The template argument and the text must name the same function, here and below: the address
// found by the text is cast to the argument's type.
win::BOOL CertFreeCertificateContext(win::PCCERT_CONTEXT pCertContext) {
    return Call<win::CertFreeCertificateContext>("CertFreeCertificateContext", win::BOOL(0), pCertContext);
}

// When the entry is not found, ppChainContext is not written, so the result must be tested before
// the chain is read.
win::BOOL CertGetCertificateChain(win::HCERTCHAINENGINE hChainEngine, win::PCCERT_CONTEXT pCertContext,
                                  win::LPFILETIME pTime, win::HCERTSTORE hAdditionalStore,
                                  const win::CERT_CHAIN_PARA* pChainPara, win::DWORD dwFlags, void* pvReserved,
                                  win::PCCERT_CHAIN_CONTEXT* ppChainContext) {
    return Call<win::CertGetCertificateChain>("CertGetCertificateChain", win::BOOL(0), hChainEngine, pCertContext,
                                              pTime, hAdditionalStore, pChainPara, dwFlags, pvReserved, ppChainContext);
}

win::BOOL CertVerifyCertificateChainPolicy(win::LPCSTR pszPolicyOID, win::PCCERT_CHAIN_CONTEXT pChainContext,
                                           const win::CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                           win::CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
    return Call<win::CertVerifyCertificateChainPolicy>("CertVerifyCertificateChainPolicy", win::BOOL(0), pszPolicyOID,
                                                       pChainContext, pPolicyPara, pPolicyStatus);
}

// Has no result to report a failure with, so it bypasses Call and does nothing when the entry is
// not found.
void CertFreeCertificateChain(win::PCCERT_CHAIN_CONTEXT pChainContext) {
    if (auto* P = TEntry<win::CertFreeCertificateChain>::Get("CertFreeCertificateChain")) P(pChainContext);
}

win::HCERTSTORE CertOpenStore(win::LPCSTR lpszStoreProvider, win::DWORD dwEncodingType,
                              win::HCRYPTPROV_LEGACY hCryptProv, win::DWORD dwFlags, const void* pvPara) {
    return Call<win::CertOpenStore>("CertOpenStore", win::HCERTSTORE(nullptr), lpszStoreProvider, dwEncodingType,
                                    hCryptProv, dwFlags, pvPara);
}

// The W belongs to the exported name, which must match exactly.
win::HCERTSTORE CertOpenSystemStoreW(win::HCRYPTPROV_LEGACY hProv, win::LPCWSTR szSubsystemProtocol) {
    return Call<win::CertOpenSystemStoreW>("CertOpenSystemStoreW", win::HCERTSTORE(nullptr), hProv,
                                           szSubsystemProtocol);
}

// The system function frees pPrevCertContext, so a search loop passes the last find back in and
// must not free it as well.
win::PCCERT_CONTEXT CertFindCertificateInStore(win::HCERTSTORE hCertStore, win::DWORD dwCertEncodingType,
                                               win::DWORD dwFindFlags, win::DWORD dwFindType, const void* pvFindPara,
                                               win::PCCERT_CONTEXT pPrevCertContext) {
    return Call<win::CertFindCertificateInStore>("CertFindCertificateInStore", win::PCCERT_CONTEXT(nullptr),
                                                 hCertStore, dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara,
                                                 pPrevCertContext);
}

win::PCCERT_CHAIN_CONTEXT CertFindChainInStore(win::HCERTSTORE hCertStore, win::DWORD dwCertEncodingType,
                                               win::DWORD dwFindFlags, win::DWORD dwFindType, const void* pvFindPara,
                                               win::PCCERT_CHAIN_CONTEXT pPrevChainContext) {
    return Call<win::CertFindChainInStore>("CertFindChainInStore", win::PCCERT_CHAIN_CONTEXT(nullptr), hCertStore,
                                           dwCertEncodingType, dwFindFlags, dwFindType, pvFindPara, pPrevChainContext);
}

win::BOOL CertCloseStore(win::HCERTSTORE hCertStore, win::DWORD dwFlags) {
    return Call<win::CertCloseStore>("CertCloseStore", win::BOOL(0), hCertStore, dwFlags);
}

win::HCERTSTORE PFXImportCertStore(const win::CRYPT_DATA_BLOB* pPFX, win::LPCWSTR szPassword, win::DWORD dwFlags) {
    return Call<win::PFXImportCertStore>("PFXImportCertStore", win::HCERTSTORE(nullptr), pPFX, szPassword, dwFlags);
}

// cchString counts characters, not bytes of output: a thumbprint of 40 hexadecimal digits becomes
// 20 bytes.
win::BOOL CryptStringToBinaryW(win::LPCWSTR pszString, win::DWORD cchString, win::DWORD dwFlags, win::BYTE* pbBinary,
                               win::DWORD* pcbBinary, win::DWORD* pdwSkip, win::DWORD* pdwFlags) {
    return Call<win::CryptStringToBinaryW>("CryptStringToBinaryW", win::BOOL(0), pszString, cchString, dwFlags,
                                           pbBinary, pcbBinary, pdwSkip, pdwFlags);
}

}  // namespace qzv
