// The header and the claims of a JSON Web Token (RFC 7519), each rendered
// as compact JSON text, and the common base of the signers.
//
// A token is laid out as base64url(header JSON) "." base64url(payload
// JSON) "." base64url(signature), the signature taken over the first two
// segments and the dot between them (RFC 7515 section 7.1).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "ai/jwt/qzvHTTP_JWT_Types.h"
#include "platform/rtl/Classes.h"
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

namespace qzv {

class TqzvJSON;

// Members written from the object's own fields, then the extra claims.
// Text values go into the document as they are: the JSON writer escapes
// every name and string once, "/" included.
class TqzvHTTP_JWTBase_JSON : public TPersistent {
public:
    TqzvHTTP_JWTBase_JSON();
    ~TqzvHTTP_JWTBase_JSON() override;

    // Appends the line AKey "=" AValue to the extra claims.
    void AddKeyValue(const String& AKey, const String& AValue);
    // Appends AKey "=true" or AKey "=false".
    void AddKeyValue(const String& AKey, bool AValue);
    void AddKeyValue(const String& AKey, const char* AValue) { AddKeyValue(AKey, String(AValue)); }
    void ClearKeyValues();
    // The extra claims, "key=value" lines in the order they were added
    // (made on first use).
    TStrings* KeyValue();

    // The object as compact JSON: its own members, then each extra claim,
    // split at its first "=". A value "true" or "false" is a Boolean, one
    // the platform's 64-bit integer conversion takes is a number, anything
    // else a string. A claim named like a member already written replaces
    // that member's value in its place.
    virtual String JSONText();

protected:
    // Fills the document from the object's own fields; here it only clears
    // it.
    virtual void DoWriteJSON();
    // The document, made on first use.
    TqzvJSON& JSON();

private:
    TOwned<TqzvJSON> FJSON;
    std::unique_ptr<TStringList> FKeyValue;
};

// The JOSE header: "alg", "typ", then "kid" when it is not empty.
class TqzvHTTP_JWTHeader : public TqzvHTTP_JWTBase_JSON {
public:
    // From another header: alg, typ and kid (not the extra claims).
    void Assign(const TPersistent& Source) override;

    TqzvHTTP_JWT_Algorithm alg() const { return Falg; }
    void Setalg(TqzvHTTP_JWT_Algorithm AValue) { Falg = AValue; }
    const String& kid() const { return Fkid; }
    void Setkid(const String& AValue) { Fkid = AValue; }
    const String& typ() const { return Ftyp; }
    void Settyp(const String& AValue) { Ftyp = AValue; }

protected:
    void DoWriteJSON() override;

private:
    TqzvHTTP_JWT_Algorithm Falg = jwtNone;
    String Fkid;
    String Ftyp = "JWT";
};

// The registered claims, each written only when set: "iss", "sub", "aud",
// "jti" when not empty, then "iat", "exp", "nbf" (Unix seconds, UTC) when
// above zero.
class TqzvHTTP_JWTPayload : public TqzvHTTP_JWTBase_JSON {
public:
    // From another payload: the seven claims (not the extra claims).
    void Assign(const TPersistent& Source) override;

    const String& aud() const { return Faud; }
    void Setaud(const String& AValue) { Faud = AValue; }
    int64_t exp() const { return Fexp; }
    void Setexp(int64_t AValue) { Fexp = AValue; }
    int64_t iat() const { return Fiat; }
    void Setiat(int64_t AValue) { Fiat = AValue; }
    int64_t nbf() const { return Fnbf; }
    void Setnbf(int64_t AValue) { Fnbf = AValue; }
    const String& iss() const { return Fiss; }
    void Setiss(const String& AValue) { Fiss = AValue; }
    const String& jti() const { return Fjti; }
    void Setjti(const String& AValue) { Fjti = AValue; }
    const String& sub() const { return Fsub; }
    void Setsub(const String& AValue) { Fsub = AValue; }

protected:
    void DoWriteJSON() override;

private:
    String Faud;
    int64_t Fexp = 0;
    int64_t Fiat = 0;
    int64_t Fnbf = 0;
    String Fiss;
    String Fjti;
    String Fsub;
};

inline constexpr const char* RSJWTMethodCannotBeLoaded = "Method %s cannot be loaded.";
inline constexpr const char* RSJWTUnableToLoadPrivateKey = "Unable to load private key";
inline constexpr const char* RSJWTCannotLoadPublicKey = "Cannot Load Public Key.";
inline constexpr const char* RSJWTUnsupportedSigningAlgorithm = "Unsupported signing algorithm!";

// The common base of the HMAC, RSA and ECDSA signers. Signers keep only the
// keys they parsed last, behind a lock: one object may serve any thread once
// the TLS library is loaded.
class TqzvHTTP_JWT_Base : public TObject {
protected:
    // Loads the TLS library; raises EIdOSSLCouldNotLoadSSLLibrary "Could not
    // load SSL library." when it cannot be loaded.
    static void LoadTlsLibrary();
    // Raises Exception "Method <name> cannot be loaded." for the first of
    // the library's functions that is not bound.
    static void RequireTlsFunctions(std::initializer_list<TTlsFunction> AFunctions);
    // The bytes a signature covers: the UTF-8 of AHeader "." APayload.
    static TIdBytes SignedBytes(const String& AHeader, const String& APayload);

public:
    // A memory BIO holding a PEM text, freed with the object. Keys are read
    // without a pass-phrase: an encrypted key fails to load instead of
    // prompting on a terminal.
    class TPEMSource {
    public:
        explicit TPEMSource(const TIdBytes& APEM);
        ~TPEMSource();
        TPEMSource(const TPEMSource&) = delete;
        TPEMSource& operator=(const TPEMSource&) = delete;

        PBIO Bio() const { return FBio; }
        static TPEMPasswordCallback NoPassword();

    private:
        PBIO FBio = nullptr;
    };

    // An object of the library freed through its slot AFree when it goes.
    template <TTlsFunction AFree>
    struct TTlsFree {
        template <class T>
        void operator()(T* P) const {
            TlsFn<AFree>()(P);
        }
    };
    template <class T, TTlsFunction AFree>
    using TTlsOwned = std::unique_ptr<T, TTlsFree<AFree>>;
    // Bytes the library allocated, freed through CRYPTO_free.
    struct TTlsMemoryFree {
        void operator()(unsigned char* P) const { TlsFn<tfCRYPTO_free>()(P, "", 0); }
    };
    using TTlsMemory = std::unique_ptr<unsigned char, TTlsMemoryFree>;

    // What ARead (a PEM reader of the library) takes from a memory BIO
    // holding APEM; null when the BIO cannot be made.
    template <class F>
    static auto ReadPEM(const TIdBytes& APEM, F ARead) -> decltype(ARead(PBIO())) {
        TPEMSource LSource(APEM);
        return LSource.Bio() ? ARead(LSource.Bio()) : nullptr;
    }

    // The library's digest-sign calls with AKey and ADigest over AValue:
    // dsDone with the signature (the library's form) in VSignature, or the
    // step that failed.
    enum TDigestSignStep : uint8_t { dsDone, dsInit, dsUpdate, dsSign };
    static TDigestSignStep DigestSign(PEVP_PKEY AKey, PEVP_MD ADigest, const TIdBytes& AValue, TIdBytes& VSignature);
    // True when ASignature (the library's form) is the signature of ASigned
    // under AKey and ADigest.
    static bool DigestVerify(PEVP_PKEY AKey, PEVP_MD ADigest, const TIdBytes& ASigned, const unsigned char* ASignature,
                             size_t ALength);

    // The key of the last PEM text asked for, parsed once and kept while the
    // text stays the same (reading a key costs far more than a signature
    // with it); another text makes a new one. The key goes with the cache,
    // or before the library unloads.
    class TKeyCache {
    public:
        // A parsed key and what a signer checks of it at every use.
        struct TKey {
            PEVP_PKEY Key = nullptr;
            // An EC key's curve (the library's NID), else 0.
            int Curve = 0;
        };
        using TKeyRef = std::shared_ptr<const TKey>;
        // Reads the key of a text; raises what the signer raises for it.
        using TParse = std::function<TKey(const TIdBytes& APEM)>;

        TKeyCache();
        ~TKeyCache();
        TKeyCache(const TKeyCache&) = delete;
        TKeyCache& operator=(const TKeyCache&) = delete;

        // The kept key when the text is the one it was read from, else
        // AParse's key for it (kept; nothing is kept when AParse raises).
        TKeyRef Get(const void* APEM, size_t ALength, const TParse& AParse);

    private:
        void Drop();

        std::mutex FLock;
        std::string FText;
        TKeyRef FKey;
        uint32_t FUnloadStep = 0;
    };

    // Empties the thread's error queue of the library when it goes, so that
    // the failures of a refused key or signature reach no later call.
    class TTlsErrorScope {
    public:
        TTlsErrorScope() = default;
        ~TTlsErrorScope();
        TTlsErrorScope(const TTlsErrorScope&) = delete;
        TTlsErrorScope& operator=(const TTlsErrorScope&) = delete;
    };
};

}  // namespace qzv
