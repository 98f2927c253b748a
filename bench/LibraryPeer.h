// The TLS library's own calls as the benchmarks' peers use them, reached
// through the run-time binding (the library itself is never linked): any
// call by name, and a digest and HMAC looked up once with one context
// reused, as a program that cares for speed uses the library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "security_http/tls/qzvIdSSLOpenSSL.h"

// Last: the parameter record the MAC calls take (the library's own
// declaration; nothing of the library is linked).
#include <openssl/core.h>

namespace qzv::bench {

// The library's function AName; the program ends when it is missing.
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

// The digest AName ("SHA256", "MD5") fetched once, one context reused.
class TLibraryDigest {
public:
    explicit TLibraryDigest(const char* AName)
        : FInit(Library<int(PEVP_MD_CTX, PEVP_MD, PENGINE)>("EVP_DigestInit_ex")),
          FUpdate(Library<int(PEVP_MD_CTX, const void*, size_t)>("EVP_DigestUpdate")),
          FFinal(Library<int(PEVP_MD_CTX, unsigned char*, unsigned int*)>("EVP_DigestFinal_ex")),
          FMD(Library<PEVP_MD(void*, const char*, const char*)>("EVP_MD_fetch")(nullptr, AName, nullptr)),
          FContext(Library<PEVP_MD_CTX()>("EVP_MD_CTX_new")()) {
        if (!FMD || !FContext) {
            std::fprintf(stderr, "the TLS library has no %s\n", AName);
            std::exit(1);
        }
    }
    ~TLibraryDigest() {
        Library<void(PEVP_MD_CTX)>("EVP_MD_CTX_free")(FContext);
        Library<void(PEVP_MD)>("EVP_MD_free")(FMD);
    }
    TLibraryDigest(const TLibraryDigest&) = delete;
    TLibraryDigest& operator=(const TLibraryDigest&) = delete;

    // The digest of ASize bytes into VOut (64 bytes of room); its length.
    unsigned int Hash(const void* AData, size_t ASize, unsigned char* VOut) {
        unsigned int LLength = 0;
        FInit(FContext, FMD, nullptr);
        FUpdate(FContext, AData, ASize);
        FFinal(FContext, VOut, &LLength);
        return LLength;
    }

private:
    int (*FInit)(PEVP_MD_CTX, PEVP_MD, PENGINE);
    int (*FUpdate)(PEVP_MD_CTX, const void*, size_t);
    int (*FFinal)(PEVP_MD_CTX, unsigned char*, unsigned int*);
    PEVP_MD FMD;
    PEVP_MD_CTX FContext;
};

// HMAC fetched once, one context set to the digest ADigest once and keyed
// for every message (as ours keys every message).
class TLibraryHMAC {
public:
    explicit TLibraryHMAC(const char* ADigest)
        : FInit(Library<int(void*, const unsigned char*, size_t, const OSSL_PARAM*)>("EVP_MAC_init")),
          FUpdate(Library<int(void*, const unsigned char*, size_t)>("EVP_MAC_update")),
          FFinal(Library<int(void*, unsigned char*, size_t*, size_t)>("EVP_MAC_final")),
          FMAC(Library<void*(void*, const char*, const char*)>("EVP_MAC_fetch")(nullptr, "HMAC", nullptr)),
          FContext(FMAC ? Library<void*(void*)>("EVP_MAC_CTX_new")(FMAC) : nullptr) {
        std::string LDigest = ADigest;
        const OSSL_PARAM LParams[] = {{"digest", OSSL_PARAM_UTF8_STRING, LDigest.data(), LDigest.size(), SIZE_MAX},
                                      {nullptr, 0, nullptr, 0, 0}};
        if (!FContext || Library<int(void*, const OSSL_PARAM*)>("EVP_MAC_CTX_set_params")(FContext, LParams) != 1) {
            std::fprintf(stderr, "the TLS library has no HMAC with %s\n", ADigest);
            std::exit(1);
        }
    }
    ~TLibraryHMAC() {
        Library<void(void*)>("EVP_MAC_CTX_free")(FContext);
        Library<void(void*)>("EVP_MAC_free")(FMAC);
    }
    TLibraryHMAC(const TLibraryHMAC&) = delete;
    TLibraryHMAC& operator=(const TLibraryHMAC&) = delete;

    // The MAC of ASize bytes under AKey into VOut (64 bytes of room); its
    // length.
    size_t MAC(const void* AKey, size_t AKeySize, const void* AData, size_t ASize, unsigned char* VOut) {
        size_t LLength = 0;
        FInit(FContext, static_cast<const unsigned char*>(AKey), AKeySize, nullptr);
        FUpdate(FContext, static_cast<const unsigned char*>(AData), ASize);
        FFinal(FContext, VOut, &LLength, 64);
        return LLength;
    }

private:
    int (*FInit)(void*, const unsigned char*, size_t, const OSSL_PARAM*);
    int (*FUpdate)(void*, const unsigned char*, size_t);
    int (*FFinal)(void*, unsigned char*, size_t*, size_t);
    void* FMAC;
    void* FContext;
};

}  // namespace qzv::bench
