/*
 * Implements a set of Windows certificate functions on top of OpenSSL, with certificate stores
 * kept as folders of files. Opening a store reads its files into shared entries (certificate, key,
 * DER bytes, SHA-1); finding in a store hands out contexts, and chain building hands out chains,
 * both pointing at those entries. Each object handed out is entered in one locked registry, and a
 * handle is looked up there before it is used, so a null, freed or wrong-kind handle is turned
 * away by its address alone. Stores are counted by use, so a context keeps its store alive after
 * the handle is closed. The usual order is open, find, build a chain, check it against a policy,
 * then free each object.
 */
#include "platform/win/Crypt32.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "platform/rtl/SysUtils.h"
#include "platform/win/OpenSSLLibrary.h"

namespace qzv::win {

namespace fs = std::filesystem;

namespace {

constexpr const char* KCurrentUserFolder = "CurrentUser";
constexpr const char* KLocalMachineFolder = "LocalMachine";
constexpr const char* KAnyExtendedKeyUsage = "2.5.29.37.0";
constexpr DWORD KEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

//--- Certificates, stores, contexts, chains --------------------------------------------

// One certificate (and its key, when it has one), shared by every context
// handed out for it.
struct TEntry {
    // The entry owns one reference to the certificate and one to the key. Key stays null for a
    // certificate that came without a key, or whose key was held back because of the file's
    // permissions.
    X509* Cert = nullptr;
    EVP_PKEY* Key = nullptr;
    std::vector<uint8_t> Der;
    uint8_t Sha1[20] = {};

    // Both OpenSSL free functions accept null, so an entry without a key, or one dropped halfway
    // through MakeEntry, needs no special case.
    ~TEntry() {
        const TOpenSSLLibrary* L = OpenSSLLibrary();
        L->EVP_PKEY_free(Key);
        L->X509_free(Cert);
    }
};
using PEntry = std::shared_ptr<const TEntry>;

// Takes over ACert and AKey; null when the certificate cannot be encoded.
PEntry MakeEntry(X509* ACert, EVP_PKEY* AKey) {
    // The pointers go into the entry before anything can fail, so an early return frees both
    // through the destructor. A caller must not touch or free ACert and AKey after the call, even
    // when it gets null back.
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    auto LEntry = std::make_shared<TEntry>();
    LEntry->Cert = ACert;
    LEntry->Key = AKey;
    // With a null output i2d_X509 only reports the size. The second call writes the bytes and
    // moves the pointer it is given past them, which is why it gets the copy P and not the
    // vector's own data pointer.
    const int LSize = L->i2d_X509(ACert, nullptr);
    if (LSize <= 0) return nullptr;
    LEntry->Der.resize(static_cast<size_t>(LSize));
    unsigned char* P = LEntry->Der.data();
    L->i2d_X509(ACert, &P);
    unsigned int LLength = 0;
    L->X509_digest(ACert, L->EVP_sha1(), LEntry->Sha1, &LLength);
    return LEntry;
}

// Makes a keyless entry from a certificate that someone else still owns. MakeEntry takes over a
// reference, so one is added first; without it the certificate would be freed once too often.
PEntry EntryOf(X509* ACert) {
    OpenSSLLibrary()->X509_up_ref(ACert);
    return MakeEntry(ACert, nullptr);
}

// Uses starts at 1 for whoever created the store, and each context adds 1. A store with two
// contexts out stands at 3; closing the handle leaves 2, and freeing the second context deletes
// it. Entries is not changed after NewStore, so contexts and searches read it without a lock.
struct TStore {
    std::atomic<int32_t> Uses{1};
    std::vector<PEntry> Entries;
};

// The public structure comes first and the private fields follow, so a live PCCERT_CONTEXT can be
// cast back to this type. Entry keeps the bytes behind pbCertEncoded alive, and Store stands for
// one counted use of the store.
struct TContext : CERT_CONTEXT {
    PEntry Entry;
    TStore* Store = nullptr;
};

// The public pointers lead into the object itself: rgpChain to SimplePointer, that to Simple, and
// Simple to ElementPointers. A copied or moved chain would still point into the old one, so it is
// made on the heap and handed around by pointer only.
struct TChain : CERT_CHAIN_CONTEXT {
    CERT_SIMPLE_CHAIN Simple;
    PCERT_SIMPLE_CHAIN SimplePointer = &Simple;
    std::vector<CERT_CHAIN_ELEMENT> Elements;
    std::vector<PCERT_CHAIN_ELEMENT> ElementPointers;
    // The leaf's entry, where a search goes on from.
    PEntry Leaf;
};

// The kind is stored beside the address, so a live store passed where a context is expected is
// refused like an unknown handle.
enum TKind : uint8_t { kStore, kContext, kChain };

// What was handed out and not yet freed.
struct TRegistry {
    std::mutex Lock;
    std::map<const void*, TKind> Live;
};

// The registry is allocated once and never deleted, so objects freed while the process is shutting
// down still find it and its lock.
TRegistry& Registry() {
    static TRegistry* LRegistry = new TRegistry();
    return *LRegistry;
}

void Register(const void* AObject, TKind AKind) {
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    R.Live.emplace(AObject, AKind);
}

// Compares the address only and never reads through it, so a stale pointer can be asked about. The
// answer holds for the moment of the call: the lock is released on return, and a caller must not
// free a handle on one thread while another is using it.
bool IsLive(const void* AObject, TKind AKind) {
    if (!AObject) return false;
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    auto It = R.Live.find(AObject);
    return It != R.Live.end() && It->second == AKind;
}

// Finding and erasing happen under one lock, so when two threads free the same object just one
// gets true and goes on to delete it.
bool Unregister(const void* AObject, TKind AKind) {
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    auto It = R.Live.find(AObject);
    if (It == R.Live.end() || It->second != AKind) return false;
    R.Live.erase(It);
    return true;
}

// The new store has one use, the creator's. It is given up either by CertCloseStore, or by
// ReleaseStore where the store was made only to back some contexts.
TStore* NewStore(std::vector<PEntry> AEntries) {
    auto* LStore = new TStore();
    LStore->Entries = std::move(AEntries);
    Register(LStore, kStore);
    return LStore;
}

TStore* StoreOf(HCERTSTORE AHandle) { return IsLive(AHandle, kStore) ? static_cast<TStore*>(AHandle) : nullptr; }

void ReleaseStore(TStore* AStore) {
    // fetch_sub returns the count before the subtraction, so 1 means that this was the last use.
    if (AStore->Uses.fetch_sub(1) == 1) {
        // The address leaves the registry before the memory is released. In the other order a new
        // object could get the same address while the old entry was still there, and emplace would
        // not replace it.
        Unregister(AStore, kStore);
        delete AStore;
    }
}

PCCERT_CONTEXT NewContext(TStore* AStore, const PEntry& AEntry) {
    auto* LContext = new TContext();
    LContext->dwCertEncodingType = KEncoding;
    LContext->pbCertEncoded = const_cast<BYTE*>(AEntry->Der.data());
    LContext->cbCertEncoded = static_cast<DWORD>(AEntry->Der.size());
    LContext->hCertStore = AStore;
    LContext->Entry = AEntry;
    LContext->Store = AStore;
    // The context takes its own use of the store, given back in FreeContext. A function that makes
    // a store just for its contexts can therefore release its own use right after this call.
    AStore->Uses.fetch_add(1);
    Register(LContext, kContext);
    return LContext;
}

const TContext* ContextOf(PCCERT_CONTEXT AContext) {
    return IsLive(AContext, kContext) ? static_cast<const TContext*>(AContext) : nullptr;
}

void FreeContext(const TContext* AContext) {
    // A context that is no longer registered is left alone, so an element of a chain that was
    // already freed by itself is passed over when FreeChain reaches it.
    if (!Unregister(AContext, kContext)) return;
    // The store pointer is read before the context is deleted, and the store is released last
    // because this may have been its final use.
    TStore* LStore = AContext->Store;
    delete AContext;
    ReleaseStore(LStore);
}

void FreeChain(const TChain* AChain) {
    if (!Unregister(AChain, kChain)) return;
    for (const CERT_CHAIN_ELEMENT& E : AChain->Elements) FreeContext(static_cast<const TContext*>(E.pCertContext));
    delete AChain;
}

//--- Reading certificates -------------------------------------------------------------

std::vector<uint8_t> ReadFileBytes(const fs::path& APath) {
    // A file that cannot be opened gives no bytes. Neither the PEM nor the DER reader finds a
    // certificate in that, so the file simply adds nothing to a store.
    std::ifstream LFile(APath, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(LFile), std::istreambuf_iterator<char>());
}

// Whether a file holding a key may give it: its owner alone may read it.
bool OwnerOnly(const fs::path& APath) {
    std::error_code LError;
    const fs::perms P = fs::status(APath, LError).permissions();
    if (LError) return false;
    // Any group or other bit rules the file out, not just the read bits: mode 0600 passes, while
    // 0640 leaves 040 after the mask and fails.
    return (P & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

// The marker may stand anywhere, since PEM files often begin with descriptive text. The size is
// reduced by one so that the string's closing null is not searched for.
bool LooksLikePEM(const std::vector<uint8_t>& AData) {
    static constexpr char KMarker[] = "-----BEGIN ";
    return std::search(AData.begin(), AData.end(), KMarker, KMarker + sizeof(KMarker) - 1) != AData.end();
}

// Reads until no further certificate can be parsed; blocks of other types, such as a private key,
// are passed over by OpenSSL. The caller owns the certificates returned. Reaching the end leaves
// an error in OpenSSL's queue, which the callers clear afterwards.
std::vector<X509*> ReadPEMCertificates(const std::vector<uint8_t>& AData) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    std::vector<X509*> LCerts;
    BIO* LBio = L->BIO_new_mem_buf(AData.data(), static_cast<int>(AData.size()));
    if (!LBio) return LCerts;
    while (X509* C = L->PEM_read_bio_X509(LBio, nullptr, nullptr, nullptr)) LCerts.push_back(C);
    L->BIO_free(LBio);
    return LCerts;
}

// Opens the bytes afresh, so the key is found whether it stands before or after the certificates.
// The caller owns the key; null means that there was none or that it is encrypted.
EVP_PKEY* ReadPEMKey(const std::vector<uint8_t>& AData) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    BIO* LBio = L->BIO_new_mem_buf(AData.data(), static_cast<int>(AData.size()));
    if (!LBio) return nullptr;
    // An encrypted key is not read: no password is asked for here.
    static pem_password_cb* const KNoPassword = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* LKey = L->PEM_read_bio_PrivateKey(LBio, nullptr, KNoPassword, nullptr);
    L->BIO_free(LBio);
    return LKey;
}

// The certificates of a PEM or DER file, the key given to the one it
// belongs to.
void AddCertificateFile(const fs::path& APath, std::vector<PEntry>& AEntries) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    const std::vector<uint8_t> LData = ReadFileBytes(APath);
    std::vector<X509*> LCerts;
    EVP_PKEY* LKey = nullptr;
    if (LooksLikePEM(LData)) {
        LCerts = ReadPEMCertificates(LData);
        if (!LCerts.empty()) {
            // A key in the certificate's own file is preferred. Failing that, a file of the same
            // name ending in .key is tried: for client.pem that is client.key. Each file has to
            // pass OwnerOnly by itself, so a certificate file readable by all can sit beside a
            // private key file.
            if (OwnerOnly(APath)) LKey = ReadPEMKey(LData);
            fs::path LKeyFile = APath;
            LKeyFile.replace_extension(".key");
            std::error_code LError;
            if (!LKey && fs::is_regular_file(LKeyFile, LError) && OwnerOnly(LKeyFile))
                LKey = ReadPEMKey(ReadFileBytes(LKeyFile));
        }
    } else {
        // d2i_X509 moves the pointer past what it parsed, so it gets a copy. One DER file yields
        // at most one certificate.
        const unsigned char* P = LData.data();
        if (X509* C = L->d2i_X509(nullptr, &P, static_cast<long>(LData.size()))) LCerts.push_back(C);
    }
    for (X509* C : LCerts) {
        EVP_PKEY* LOwn = nullptr;
        // The swap hands the key to the first certificate it fits and leaves LKey null, so no
        // second entry can take the same reference. With a leaf and its issuer in one file, only
        // the leaf gets the key.
        if (LKey && L->X509_check_private_key(C, LKey) == 1) std::swap(LOwn, LKey);
        if (PEntry E = MakeEntry(C, LOwn)) AEntries.push_back(std::move(E));
    }
    // Frees a key that fitted none of the certificates; after a swap this is a call on null, which
    // does nothing.
    L->EVP_PKEY_free(LKey);
    L->ERR_clear_error();
}

// The certificate first (with its key), then the others the file holds.
bool ReadPKCS12(const uint8_t* AData, size_t ALength, const char* APassword, std::vector<PEntry>& AEntries) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    // Entries are added to the caller's list only once the whole file has been parsed, so false
    // means that the list is as it was. A wrong password and damaged data both give false.
    const unsigned char* P = AData;
    PKCS12* LFile = L->d2i_PKCS12(nullptr, &P, static_cast<long>(ALength));
    if (!LFile) return false;
    EVP_PKEY* LKey = nullptr;
    X509* LCert = nullptr;
    STACK_OF(X509)* LOthers = nullptr;
    const bool LParsed = L->PKCS12_parse(LFile, APassword, &LKey, &LCert, &LOthers) == 1;
    L->PKCS12_free(LFile);
    L->ERR_clear_error();
    if (!LParsed) return false;
    // MakeEntry takes over the certificate and key together. A key without a certificate has no
    // entry to live in and is freed instead.
    if (LCert) {
        if (PEntry E = MakeEntry(LCert, LKey)) AEntries.push_back(std::move(E));
    } else {
        L->EVP_PKEY_free(LKey);
    }
    // The stack still owns these certificates and is freed just below, so EntryOf adds a reference
    // for each entry that is kept.
    for (int I = 0; I < L->Count(LOthers); ++I)
        if (PEntry E = EntryOf(L->At<X509>(LOthers, I))) AEntries.push_back(std::move(E));
    L->FreeCertificates(LOthers);
    return true;
}

void AddPKCS12File(const fs::path& APath, std::vector<PEntry>& AEntries) {
    const std::vector<uint8_t> LData = ReadFileBytes(APath);
    std::vector<PEntry> LRead;
    // No password is passed, so a file in a store folder that needs one is left out, without an
    // error for the caller.
    if (!ReadPKCS12(LData.data(), LData.size(), nullptr, LRead)) return;
    if (!OwnerOnly(APath)) {
        // The key stays in the file; the certificates come without it.
        for (PEntry& E : LRead) {
            // EntryOf takes its reference to the certificate before the assignment drops the old
            // entry, and the key goes with that entry. The result may be null, which is why the
            // next loop tests each one.
            if (E->Key) E = EntryOf(E->Cert);
        }
    }
    for (PEntry& E : LRead)
        if (E) AEntries.push_back(std::move(E));
}

bool HasExtension(const fs::path& APath, std::initializer_list<const char*> AExtensions) {
    const String LExtension = APath.extension().string();
    return std::any_of(AExtensions.begin(), AExtensions.end(), [&](const char* E) { return SameText(LExtension, E); });
}

std::vector<PEntry> ReadStoreFolder(const fs::path& AFolder) {
    std::vector<fs::path> LFiles;
    std::error_code LError;
    for (const fs::directory_entry& E : fs::directory_iterator(AFolder, LError))
        if (E.is_regular_file(LError)) LFiles.push_back(E.path());
    // Directory order is not specified. Sorting by path gives a store the same entry order each
    // time it is read, and with it the same first match in a search.
    std::sort(LFiles.begin(), LFiles.end());
    std::vector<PEntry> LEntries;
    // Files with other extensions are ignored. That includes .key files, which are read only
    // through the certificate file beside them. A missing folder gives an empty list, because the
    // iterator reports its failure through LError.
    for (const fs::path& P : LFiles) {
        if (HasExtension(P, {".pem", ".crt", ".cer", ".der"}))
            AddCertificateFile(P, LEntries);
        else if (HasExtension(P, {".p12", ".pfx"}))
            AddPKCS12File(P, LEntries);
    }
    return LEntries;
}

// The system's trusted certificates, read once.
const std::vector<PEntry>& SystemRoots() {
    // A function-local static is initialised once, even when several threads arrive together. The
    // bundle is not read again while the process runs, and the Root stores share these entries
    // instead of parsing them anew.
    static const std::vector<PEntry> LRoots = [] {
        const TOpenSSLLibrary* L = OpenSSLLibrary();
        // A file named in OpenSSL's environment variable wins over the built-in path; a variable
        // that is set but empty counts as not set.
        const char* LFile = std::getenv(L->X509_get_default_cert_file_env());
        if (!LFile || !*LFile) LFile = L->X509_get_default_cert_file();
        std::vector<PEntry> LEntries;
        for (X509* C : ReadPEMCertificates(ReadFileBytes(LFile)))
            if (PEntry E = MakeEntry(C, nullptr)) LEntries.push_back(std::move(E));
        L->ERR_clear_error();
        return LEntries;
    }();
    return LRoots;
}

//--- The store folder -------------------------------------------------------------------

std::mutex GFolderLock;
String GFolder;

// With XDG_CONFIG_HOME unset or empty and HOME=/home/me this gives
// /home/me/.config/qzv/certificate-stores. Below it come the location folder and then the store's
// own folder, as in CurrentUser/Root.
String DefaultStoreFolder() {
    const char* LConfig = std::getenv("XDG_CONFIG_HOME");
    String LBase;
    if (LConfig && *LConfig) {
        LBase = LConfig;
    } else {
        const char* LHome = std::getenv("HOME");
        LBase = String(LHome ? LHome : "") + "/.config";
    }
    return LBase + "/qzv/certificate-stores";
}

// Only the location bits of the flags count. A location other than these two gives null, which
// CertOpenStore reports as an invalid parameter.
const char* LocationFolder(DWORD AFlags) {
    switch (AFlags & CERT_SYSTEM_STORE_LOCATION_MASK) {
        case CERT_SYSTEM_STORE_CURRENT_USER: return KCurrentUserFolder;
        case CERT_SYSTEM_STORE_LOCAL_MACHINE: return KLocalMachineFolder;
        default: return nullptr;
    }
}

// A store name has to be one plain folder name: "MY" passes, while "", ".." and "a/b" do not.
bool ValidStoreName(const String& AName) {
    return !AName.empty() && AName != "." && AName != ".." && AName.find_first_of("/\\") == String::npos;
}

// The store's folder, its name matched without case; empty when missing.
fs::path FindStoreFolder(const char* ALocation, const String& AName) {
    const fs::path LLocation = fs::path(CertificateStoreFolder()) / ALocation;
    std::error_code LError;
    for (const fs::directory_entry& E : fs::directory_iterator(LLocation, LError))
        if (E.is_directory(LError) && SameText(E.path().filename().string(), AName)) return E.path();
    return fs::path();
}

std::vector<PEntry> ReadSystemStore(const char* ALocation, const String& AName) {
    const fs::path LFolder = FindStoreFolder(ALocation, AName);
    std::vector<PEntry> LEntries = LFolder.empty() ? std::vector<PEntry>() : ReadStoreFolder(LFolder);
    // Root holds the system's certificates in addition to its folder's, after them in order and
    // for either location. Any other store without a folder is simply empty.
    if (SameText(AName, "Root")) {
        const std::vector<PEntry>& LSystem = SystemRoots();
        LEntries.insert(LEntries.end(), LSystem.begin(), LSystem.end());
    }
    return LEntries;
}

//--- Chains -------------------------------------------------------------------------------

DWORD TrustStatusOf(int AError) {
    // Turns OpenSSL's single error into one status bit, grouped as
    // CertVerifyCertificateChainPolicy reads them. An error not listed still yields a fault bit,
    // so a failed verification never comes out as status 0; under the policy it becomes
    // CERT_E_CHAINING.
    switch (AError) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD: return CERT_TRUST_IS_NOT_TIME_VALID;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
        case X509_V_ERR_EE_KEY_TOO_SMALL:
        case X509_V_ERR_CA_KEY_TOO_SMALL:
        case X509_V_ERR_CA_MD_TOO_WEAK: return CERT_TRUST_HAS_WEAK_SIGNATURE;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_CERT_UNTRUSTED:
        case X509_V_ERR_CERT_REJECTED: return CERT_TRUST_IS_UNTRUSTED_ROOT;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE: return CERT_TRUST_IS_PARTIAL_CHAIN;
        case X509_V_ERR_INVALID_PURPOSE: return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
        case X509_V_ERR_INVALID_CA:
        case X509_V_ERR_PATH_LENGTH_EXCEEDED: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
        default: return CERT_TRUST_INVALID_EXTENSION;
    }
}

// The TLS purpose a requested usage names, 0 for none: a chain built for a
// server (the two server-gated usages count as server authentication) or a
// client is checked as the TLS library checks its peer's.
int PurposeOf(const std::vector<String>& AUsage) {
    auto LNames = [&](const char* U) { return std::find(AUsage.begin(), AUsage.end(), U) != AUsage.end(); };
    // Server authentication is looked for first, so a request naming both server and client is
    // verified with the server purpose.
    if (LNames(szOID_PKIX_KP_SERVER_AUTH) || LNames(szOID_SERVER_GATED_CRYPTO) ||
        LNames(szOID_SERVER_GATED_CRYPTO_LEGACY))
        return X509_PURPOSE_SSL_SERVER;
    if (LNames(szOID_PKIX_KP_CLIENT_AUTH)) return X509_PURPOSE_SSL_CLIENT;
    return 0;
}

// The security level the system's TLS configuration gives a new context
// (Debian's: 2, no RSA key below 2048 bits, no SHA-1 signature), read once:
// a chain passes here only where the TLS library would pass it.
int SystemSecurityLevel() {
    static const int LLevel = [] {
        const TOpenSSLLibrary* L = OpenSSLLibrary();
        SSL_CTX* LContext = L->SSL_CTX_new(L->TLS_client_method());
        // Without a context, the stricter of the usual defaults.
        const int LFound = LContext ? L->SSL_CTX_get_security_level(LContext) : 2;
        L->SSL_CTX_free(LContext);
        L->ERR_clear_error();
        return LFound;
    }();
    return LLevel;
}

// The extended key usages of a certificate; AHasAny false without the
// extension.
std::vector<String> ExtendedKeyUsages(X509* ACert, bool& AHasAny) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    std::vector<String> LUsages;
    auto* LStack = static_cast<EXTENDED_KEY_USAGE*>(L->X509_get_ext_d2i(ACert, NID_ext_key_usage, nullptr, nullptr));
    AHasAny = LStack != nullptr;
    for (int I = 0; I < L->Count(LStack); ++I) {
        char LText[128];
        // The last argument asks for the dotted number and not a name, so the text can be compared
        // directly with the requested usages and with KAnyExtendedKeyUsage.
        if (L->OBJ_obj2txt(LText, sizeof(LText), L->At<ASN1_OBJECT>(LStack, I), 1) > 0) LUsages.emplace_back(LText);
    }
    if (LStack)
        L->OPENSSL_sk_pop_free(reinterpret_cast<OPENSSL_STACK*>(LStack),
                               reinterpret_cast<OPENSSL_sk_freefunc>(L->ASN1_OBJECT_free));
    return LUsages;
}

// Nothing requested, no usage extension, or the any-usage entry all allow the certificate.
// Otherwise AAll decides: for a request of server and client, a certificate listing only server
// passes with AAll false and fails with AAll true.
bool UsageAllows(X509* ACert, const std::vector<String>& ARequested, bool AAll) {
    if (ARequested.empty()) return true;
    bool LHasExtension = false;
    const std::vector<String> LUsages = ExtendedKeyUsages(ACert, LHasExtension);
    if (!LHasExtension || std::find(LUsages.begin(), LUsages.end(), KAnyExtendedKeyUsage) != LUsages.end())
        return true;
    auto LHas = [&](const String& U) { return std::find(LUsages.begin(), LUsages.end(), U) != LUsages.end(); };
    return AAll ? std::all_of(ARequested.begin(), ARequested.end(), LHas)
                : std::any_of(ARequested.begin(), ARequested.end(), LHas);
}

// The folders whose certificates are trusted: both locations' Root and CA.
std::vector<fs::path> TrustedFolders() {
    std::vector<fs::path> LFolders;
    for (const char* LLocation : {KCurrentUserFolder, KLocalMachineFolder})
        for (const char* LName : {"Root", "CA"})
            if (fs::path LFolder = FindStoreFolder(LLocation, LName); !LFolder.empty()) LFolders.push_back(LFolder);
    return LFolders;
}

// What the folders hold, as each file's path, size and time of writing: a
// change of it means the trusted certificates are to be read again.
std::string FolderState(const std::vector<fs::path>& AFolders) {
    // Each file adds one line such as "/stores/Root/a.pem|1200|<write time>". Should the directory
    // list its files in another order, the text differs and the only cost is one needless reload.
    std::string LState;
    std::error_code LError;
    for (const fs::path& F : AFolders) {
        for (const fs::directory_entry& E : fs::directory_iterator(F, LError)) {
            LState += E.path().string();
            LState += '|' + std::to_string(E.file_size(LError)) + '|' +
                      std::to_string(E.last_write_time(LError).time_since_epoch().count()) + '\n';
        }
    }
    return LState;
}

using PTrustedStore = std::shared_ptr<X509_STORE>;

// The trusted certificates (the folders' and the system's) as one OpenSSL
// store, shared by every chain built until a folder changes: filling a
// store with the system's roots costs more than a handshake. Verifying
// through one store from several threads at once is safe.
PTrustedStore TrustedStore() {
    struct TCache {
        std::mutex Lock;
        String Folder;
        std::string State;
        PTrustedStore Store;
    };
    // Never destroyed: the store outlives whatever is torn down at exit.
    static TCache* const LCache = new TCache();
    const String LRoot = CertificateStoreFolder();
    const std::vector<fs::path> LFolders = TrustedFolders();
    // The state is taken before the files are read. A file changed in between is then stored under
    // the older state, so the next call sees a difference and reads again; taken afterwards, the
    // state could hide that change.
    const std::string LState = FolderState(LFolders);
    std::lock_guard<std::mutex> LGuard(LCache->Lock);
    // The root folder is compared as well as the state, since two roots without any trusted
    // folders both have an empty state. The result is a shared pointer, so a chain being built
    // keeps its store even if another thread replaces the cached one.
    if (LCache->Store && LCache->Folder == LRoot && LCache->State == LState) return LCache->Store;

    const TOpenSSLLibrary* L = OpenSSLLibrary();
    PTrustedStore LStore(L->X509_STORE_new(), [](X509_STORE* S) { OpenSSLLibrary()->X509_STORE_free(S); });
    // A failed allocation is returned but not cached, so the next chain tries again.
    if (!LStore) return LStore;
    for (const fs::path& F : LFolders)
        for (const PEntry& E : ReadStoreFolder(F)) L->X509_STORE_add_cert(LStore.get(), E->Cert);
    // X509_STORE_add_cert takes its own reference to each certificate, so the folder entries read
    // above may go as soon as their loop ends.
    for (const PEntry& E : SystemRoots()) L->X509_STORE_add_cert(LStore.get(), E->Cert);
    L->ERR_clear_error();
    LCache->Folder = LRoot;
    LCache->State = LState;
    LCache->Store = LStore;
    return LStore;
}

// The chain of ALeaf with the trust status it has at ATime (null: now).
TChain* BuildChain(const PEntry& ALeaf, const std::vector<const TStore*>& AUntrusted, const time_t* ATime,
                   const std::vector<String>& ARequestedUsage, bool AAllUsages) {
    // Verifies ALeaf with OpenSSL, then copies the path it found into contexts and records the
    // outcome as status bits. It returns a chain in each case, trusted or not; the caller must
    // look at the status and later free the chain.
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    const PTrustedStore LTrusted = TrustedStore();
    STACK_OF(X509)* LIntermediates = reinterpret_cast<STACK_OF(X509)*>(L->OPENSSL_sk_new_null());
    // The pushed certificates are borrowed from the stores' entries, without a reference of their
    // own. That is why only the stack is freed below, not its contents. These certificates can
    // help complete a path but do not make it trusted.
    for (const TStore* S : AUntrusted)
        for (const PEntry& E : S->Entries) L->OPENSSL_sk_push(reinterpret_cast<OPENSSL_STACK*>(LIntermediates), E->Cert);

    DWORD LStatus = 0;
    STACK_OF(X509)* LPath = nullptr;
    X509_STORE_CTX* LContext = L->X509_STORE_CTX_new();
    if (LContext && L->X509_STORE_CTX_init(LContext, LTrusted.get(), ALeaf->Cert, LIntermediates) == 1) {
        const int LPurpose = PurposeOf(ARequestedUsage);
        if (LPurpose) L->X509_STORE_CTX_set_purpose(LContext, LPurpose);
        // The verification context does not pick up the TLS level by itself, so it is set here.
        // Without it a chain with a weak key or signature could pass here and then be refused in
        // the handshake.
        L->X509_VERIFY_PARAM_set_auth_level(L->X509_STORE_CTX_get0_param(LContext), SystemSecurityLevel());
        if (ATime) L->X509_STORE_CTX_set_time(LContext, 0, *ATime);
        // No callback: the verification stops at its first fault, which
        // becomes the status.
        if (L->X509_verify_cert(LContext) != 1) LStatus |= TrustStatusOf(L->X509_STORE_CTX_get_error(LContext));
        // The path is taken after a failed verification too, so the chain shows how far OpenSSL
        // got. This call gives references of its own, released by FreeCertificates below.
        LPath = L->X509_STORE_CTX_get1_chain(LContext);
    } else {
        LStatus |= CERT_TRUST_IS_PARTIAL_CHAIN;
    }
    L->X509_STORE_CTX_free(LContext);
    L->OPENSSL_sk_free(reinterpret_cast<OPENSSL_STACK*>(LIntermediates));
    L->ERR_clear_error();
    // Checked apart from the verification, which stops at its first fault and knows only the
    // purposes PurposeOf maps. The usage bit can therefore stand beside another fault.
    if (!UsageAllows(ALeaf->Cert, ARequestedUsage, AAllUsages)) LStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;

    // The elements live in a store of their own.
    std::vector<PEntry> LEntries = {ALeaf};
    for (int I = 1; I < L->Count(LPath); ++I)
        if (PEntry E = EntryOf(L->At<X509>(LPath, I))) LEntries.push_back(std::move(E));
    L->FreeCertificates(LPath);
    TStore* LStore = NewStore(LEntries);

    auto* LChain = new TChain();
    LChain->Leaf = ALeaf;
    // Elements gets its full size before any address in it is taken. Growing it inside the loop
    // could move the elements and leave the pointers dangling.
    LChain->Elements.resize(LEntries.size());
    for (size_t I = 0; I < LEntries.size(); ++I) {
        LChain->Elements[I].pCertContext = NewContext(LStore, LEntries[I]);
        LChain->ElementPointers.push_back(&LChain->Elements[I]);
    }
    // Gives up the creator's use; from here the contexts alone keep the store, and it goes when
    // the last of them is freed.
    ReleaseStore(LStore);
    // The status is written to the leaf, the simple chain and the whole chain. The other elements
    // are not marked, so the leaf's status may describe a fault found higher up.
    LChain->Elements[0].TrustStatus.dwErrorStatus = LStatus;
    LChain->Simple.TrustStatus.dwErrorStatus = LStatus;
    LChain->Simple.cElement = static_cast<DWORD>(LEntries.size());
    LChain->Simple.rgpElement = LChain->ElementPointers.data();
    LChain->TrustStatus.dwErrorStatus = LStatus;
    LChain->cChain = 1;
    LChain->rgpChain = &LChain->SimplePointer;
    Register(LChain, kChain);
    return LChain;
}

time_t FileTimeToUnix(const FILETIME& ATime) {
    // A FILETIME counts 100-nanosecond ticks from 1601. For 116444736010000000 ticks the
    // difference is 10000000, which gives 1 second after the start of 1970; fractions of a second
    // are dropped.
    const uint64_t LTicks = (static_cast<uint64_t>(ATime.dwHighDateTime) << 32) | ATime.dwLowDateTime;
    constexpr uint64_t KTicksTo1970 = 116444736000000000ULL;
    return static_cast<time_t>((LTicks - KTicksTo1970) / 10000000ULL);
}

bool IsIPLiteral(const String& AHost) {
    unsigned char LAddress[16];
    return inet_pton(AF_INET, AHost.c_str(), LAddress) == 1 || inet_pton(AF_INET6, AHost.c_str(), LAddress) == 1;
}

bool NameMatches(X509* ACert, String AName) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    // An IPv6 host may come in brackets as in a URL: "[::1]" is checked as "::1".
    if (AName.size() >= 2 && AName.front() == '[' && AName.back() == ']') AName = AName.substr(1, AName.size() - 2);
    // An address is compared with the certificate's IP entries and anything else with its host
    // names. The flag refuses wildcards that cover only part of a label, such as "w*.example.com",
    // while "*.example.com" still works.
    const bool LMatches = IsIPLiteral(AName) ? L->X509_check_ip_asc(ACert, AName.c_str(), 0) == 1
                                             : L->X509_check_host(ACert, AName.c_str(), AName.size(),
                                                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    L->ERR_clear_error();
    return LMatches;
}

bool Fail(DWORD AError) {
    SetLastError(AError);
    return false;
}

// The null pointer type converts to any handle or context pointer, so one helper serves the
// functions that return either.
std::nullptr_t FailNull(DWORD AError) {
    SetLastError(AError);
    return nullptr;
}

int HexDigit(WCHAR C) {
    if (C >= '0' && C <= '9') return C - '0';
    if (C >= 'a' && C <= 'f') return C - 'a' + 10;
    if (C >= 'A' && C <= 'F') return C - 'A' + 10;
    return -1;
}

bool IsBlank(WCHAR C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }

}  // namespace

//--- Contexts and stores ------------------------------------------------------------------

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    // Freeing null succeeds and does nothing, while a pointer that is not a live context is
    // reported as an invalid parameter.
    if (!pCertContext) return 1;
    const TContext* LContext = ContextOf(pCertContext);
    if (!LContext) return Fail(ERROR_INVALID_PARAMETER);
    FreeContext(LContext);
    return 1;
}

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/, HCRYPTPROV_LEGACY /*hCryptProv*/,
                         DWORD dwFlags, const void* pvPara) {
    if (!OpenSSLLibrary()) return FailNull(ERROR_MOD_NOT_FOUND);
    // The provider is compared as a pointer value, not as text, so a provider given by a
    // spelled-out name ends in ERROR_NOT_SUPPORTED.
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) return NewStore({});
    if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_W) return FailNull(ERROR_NOT_SUPPORTED);
    const char* LLocation = LocationFolder(dwFlags);
    const String LName = Utf16ZToUtf8(static_cast<LPCWSTR>(pvPara));
    if (!LLocation || !ValidStoreName(LName)) return FailNull(ERROR_INVALID_PARAMETER);
    if ((dwFlags & CERT_STORE_OPEN_EXISTING_FLAG) && FindStoreFolder(LLocation, LName).empty())
        return FailNull(ERROR_FILE_NOT_FOUND);
    // The files are read now and the store keeps what they held. Later changes to the folder show
    // only in a store opened afterwards.
    return NewStore(ReadSystemStore(LLocation, LName));
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol) {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, KEncoding, hProv, CERT_SYSTEM_STORE_CURRENT_USER,
                         szSubsystemProtocol);
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    if (!hCertStore) return 1;
    TStore* LStore = StoreOf(hCertStore);
    if (!LStore) return Fail(ERROR_INVALID_HANDLE);
    // Contexts still out keep the store until they are freed.
    const bool LPending = LStore->Uses.load() > 1;
    // The handle's use is given up even when the check flag then makes the call return false, so a
    // pending close must not be repeated: a second one would take a use that belongs to a context.
    ReleaseStore(LStore);
    if (LPending && (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG)) return Fail(CRYPT_E_PENDING_CLOSE);
    return 1;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/, DWORD /*dwFindFlags*/,
                                          DWORD dwFindType, const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    TStore* LStore = StoreOf(hCertStore);
    const TContext* LPrevious = ContextOf(pPrevCertContext);
    // The entry is copied out before the previous context is freed, as the search goes on from it.
    // That context is freed on the failing paths as well, so a caller never uses it again after
    // passing it in.
    const PEntry LAfter = LPrevious ? LPrevious->Entry : nullptr;
    if (LPrevious) FreeContext(LPrevious);
    if (!LStore) return FailNull(ERROR_INVALID_HANDLE);
    const auto* LHash = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
    if (dwFindType == CERT_FIND_SHA1_HASH && (!LHash || (LHash->cbData && !LHash->pbData)))
        return FailNull(ERROR_INVALID_PARAMETER);
    if (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_SHA1_HASH) return FailNull(ERROR_NOT_SUPPORTED);

    auto It = LStore->Entries.begin();
    // Entries are compared by identity, not by content. A previous entry that is not in this store
    // makes the search start from the beginning.
    if (LAfter) {
        auto LAt = std::find(LStore->Entries.begin(), LStore->Entries.end(), LAfter);
        if (LAt != LStore->Entries.end()) It = std::next(LAt);
    }
    for (; It != LStore->Entries.end(); ++It) {
        // A hash of any length other than 20 bytes matches nothing, and the length is tested
        // before memcmp reads the caller's bytes.
        const bool LMatches = dwFindType == CERT_FIND_ANY ||
                              (LHash->cbData == sizeof((*It)->Sha1) &&
                               std::memcmp(LHash->pbData, (*It)->Sha1, sizeof((*It)->Sha1)) == 0);
        if (LMatches) return NewContext(LStore, *It);
    }
    return FailNull(CRYPT_E_NOT_FOUND);
}

HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pPFX, LPCWSTR szPassword, DWORD /*dwFlags*/) {
    if (!OpenSSLLibrary()) return FailNull(ERROR_MOD_NOT_FOUND);
    if (!pPFX || !pPFX->pbData) return FailNull(ERROR_INVALID_PARAMETER);
    const String LPassword = Utf16ZToUtf8(szPassword);
    std::vector<PEntry> LEntries;
    // An empty or missing password is passed on as null. Any failure to read the data is reported
    // as a wrong password, since ReadPKCS12 does not tell the causes apart.
    if (!ReadPKCS12(pPFX->pbData, pPFX->cbData, LPassword.empty() ? nullptr : LPassword.c_str(), LEntries))
        return FailNull(ERROR_INVALID_PASSWORD);
    return NewStore(std::move(LEntries));
}

BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags) {
    if (!pszString || !pcbBinary) return Fail(ERROR_INVALID_PARAMETER);
    if (dwFlags != CRYPT_STRING_HEX) return Fail(ERROR_INVALID_PARAMETER);
    // A length of 0 means that the text ends at its null character. With a length given, exactly
    // that many characters are read.
    size_t LLength = cchString;
    if (LLength == 0)
        while (pszString[LLength]) ++LLength;
    std::vector<BYTE> LBytes;
    for (size_t I = 0; I < LLength;) {
        if (IsBlank(pszString[I])) {
            ++I;
            continue;
        }
        // Both digits of a byte must stand together; blanks may only separate bytes. "0A 1b" gives
        // 0x0A and 0x1B, while "0 A" and a lone last digit fail with ERROR_INVALID_DATA.
        const int LHigh = HexDigit(pszString[I]);
        const int LLow = I + 1 < LLength ? HexDigit(pszString[I + 1]) : -1;
        if (LHigh < 0 || LLow < 0) return Fail(ERROR_INVALID_DATA);
        LBytes.push_back(static_cast<BYTE>(LHigh << 4 | LLow));
        I += 2;
    }
    if (pdwSkip) *pdwSkip = 0;
    if (pdwFlags) *pdwFlags = CRYPT_STRING_HEX;
    const DWORD LSize = static_cast<DWORD>(LBytes.size());
    // Without a buffer the call only reports the size needed. A buffer that is too small also gets
    // the size, but fails and is left unwritten, so a caller can allocate and call again.
    if (!pbBinary) {
        *pcbBinary = LSize;
        return 1;
    }
    if (*pcbBinary < LSize) {
        *pcbBinary = LSize;
        return Fail(ERROR_MORE_DATA);
    }
    std::copy(LBytes.begin(), LBytes.end(), pbBinary);
    *pcbBinary = LSize;
    return 1;
}

//--- Chains -------------------------------------------------------------------------------

BOOL CertGetCertificateChain(HCERTCHAINENGINE /*hChainEngine*/, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, const CERT_CHAIN_PARA* pChainPara, DWORD /*dwFlags*/,
                             void* /*pvReserved*/, PCCERT_CHAIN_CONTEXT* ppChainContext) {
    if (!ppChainContext) return Fail(ERROR_INVALID_PARAMETER);
    *ppChainContext = nullptr;
    const TContext* LContext = ContextOf(pCertContext);
    if (!LContext) return Fail(ERROR_INVALID_PARAMETER);
    // Intermediates are looked for in the store the context came from and in the additional one. A
    // null or unknown additional store is ignored, and the same store is not added twice.
    std::vector<const TStore*> LUntrusted = {LContext->Store};
    if (TStore* LAdditional = StoreOf(hAdditionalStore); LAdditional && LAdditional != LContext->Store)
        LUntrusted.push_back(LAdditional);
    std::vector<String> LUsage;
    bool LAll = true;
    if (pChainPara) {
        const CERT_ENHKEY_USAGE& U = pChainPara->RequestedUsage.Usage;
        for (DWORD I = 0; I < U.cUsageIdentifier; ++I)
            if (U.rgpszUsageIdentifier && U.rgpszUsageIdentifier[I]) LUsage.emplace_back(U.rgpszUsageIdentifier[I]);
        // Without parameters nothing is requested, and the usage check passes. With them, any
        // match type other than OR requires all the listed usages.
        LAll = pChainPara->RequestedUsage.dwType != USAGE_MATCH_TYPE_OR;
    }
    time_t LTime = 0;
    if (pTime) LTime = FileTimeToUnix(*pTime);
    *ppChainContext = BuildChain(LContext->Entry, LUntrusted, pTime ? &LTime : nullptr, LUsage, LAll);
    // Success means that a chain was built, not that it is trusted; the verdict is in its
    // TrustStatus.
    return 1;
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      const CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                      CERT_CHAIN_POLICY_STATUS* pPolicyStatus) {
    // The return value says whether the policy could be evaluated, and the verdict is in
    // pPolicyStatus->dwError. A caller has to check both.
    if (!pPolicyStatus || !IsLive(pChainContext, kChain)) return Fail(ERROR_INVALID_PARAMETER);
    if (pszPolicyOID != CERT_CHAIN_POLICY_SSL && pszPolicyOID != CERT_CHAIN_POLICY_BASE)
        return Fail(ERROR_NOT_SUPPORTED);
    const auto* LChain = static_cast<const TChain*>(pChainContext);
    const DWORD S = LChain->TrustStatus.dwErrorStatus;
    DWORD LError = 0;
    // The first group that matches gives the error, so the order sets which fault is named. A
    // chain with both an untrusted root and an expired date reports CERT_E_UNTRUSTEDROOT.
    if (S & (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_HAS_WEAK_SIGNATURE)) {
        LError = TRUST_E_CERT_SIGNATURE;
    } else if (S & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) {
        LError = CERT_E_UNTRUSTEDROOT;
    } else if (S & (CERT_TRUST_INVALID_BASIC_CONSTRAINTS | CERT_TRUST_INVALID_EXTENSION | CERT_TRUST_IS_CYCLIC)) {
        LError = CERT_E_CHAINING;
    } else if (S & CERT_TRUST_IS_NOT_TIME_VALID) {
        LError = CERT_E_EXPIRED;
    }
    if (LError == 0 && (S & CERT_TRUST_IS_NOT_VALID_FOR_USAGE)) LError = CERT_E_WRONG_USAGE;
    // The name is compared only for the SSL policy and only when nothing else was wrong, so a name
    // error means that the chain itself passed. With no extra parameter, an empty server name or
    // another authentication type, no name is compared.
    if (LError == 0 && pszPolicyOID == CERT_CHAIN_POLICY_SSL && pPolicyPara && pPolicyPara->pvExtraPolicyPara) {
        const auto* LData = static_cast<const HTTPSPolicyCallbackData*>(pPolicyPara->pvExtraPolicyPara);
        const String LName = Utf16ZToUtf8(LData->pwszServerName);
        if (LData->dwAuthType == AUTHTYPE_SERVER && !LName.empty() && !NameMatches(LChain->Leaf->Cert, LName))
            LError = CERT_E_CN_NO_MATCH;
    }
    pPolicyStatus->dwError = LError;
    // Index 0 points at the first chain and its leaf, where BuildChain puts the status; -1 means
    // that there is no fault to point at.
    pPolicyStatus->lChainIndex = LError ? 0 : -1;
    pPolicyStatus->lElementIndex = LError ? 0 : -1;
    return 1;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
    if (pChainContext) FreeChain(static_cast<const TChain*>(pChainContext));
}

PCCERT_CHAIN_CONTEXT CertFindChainInStore(HCERTSTORE hCertStore, DWORD /*dwCertEncodingType*/, DWORD /*dwFindFlags*/,
                                          DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CHAIN_CONTEXT pPrevChainContext) {
    const TOpenSSLLibrary* L = OpenSSLLibrary();
    PEntry LAfter;
    // The leaf's entry is kept before the previous chain is freed, to mark where to go on. The
    // chain is consumed even if the call then fails.
    if (IsLive(pPrevChainContext, kChain)) {
        const auto* LPrevious = static_cast<const TChain*>(pPrevChainContext);
        LAfter = LPrevious->Leaf;
        FreeChain(LPrevious);
    }
    TStore* LStore = StoreOf(hCertStore);
    if (!LStore) return FailNull(ERROR_INVALID_HANDLE);
    const auto* LPara = static_cast<const CERT_CHAIN_FIND_BY_ISSUER_PARA*>(pvFindPara);
    if (dwFindType != CERT_CHAIN_FIND_BY_ISSUER || !LPara) return FailNull(ERROR_INVALID_PARAMETER);

    std::vector<X509_NAME*> LIssuers;
    for (DWORD I = 0; I < LPara->cIssuer && LPara->rgIssuer; ++I) {
        const unsigned char* P = LPara->rgIssuer[I].pbData;
        // A name that cannot be decoded is left out, but cIssuer still counts it, so a list of
        // only such names matches nothing and does not turn into "any issuer".
        if (X509_NAME* N = L->d2i_X509_NAME(nullptr, &P, static_cast<long>(LPara->rgIssuer[I].cbData)))
            LIssuers.push_back(N);
    }
    std::vector<String> LUsage;
    if (LPara->pszUsageIdentifier) LUsage.emplace_back(LPara->pszUsageIdentifier);

    auto It = LStore->Entries.begin();
    if (LAfter) {
        auto LAt = std::find(LStore->Entries.begin(), LStore->Entries.end(), LAfter);
        if (LAt != LStore->Entries.end()) It = std::next(LAt);
    }
    TChain* LFound = nullptr;
    for (; It != LStore->Entries.end() && !LFound; ++It) {
        // Only entries with a private key can be found, since the result is meant for proving an
        // identity. This test comes before BuildChain, which is by far the dearer step.
        if (!(*It)->Key || !UsageAllows((*It)->Cert, LUsage, true)) continue;
        TChain* LChain = BuildChain(*It, {LStore}, nullptr, {}, true);
        // An empty issuer list accepts the first usable entry. Otherwise it is enough that one
        // certificate in the chain was issued by a listed name, so a leaf below an intermediate is
        // found by its root's name. The chain's trust status is not looked at.
        bool LMatches = LPara->cIssuer == 0;
        for (const CERT_CHAIN_ELEMENT& E : LChain->Elements) {
            X509* C = static_cast<const TContext*>(E.pCertContext)->Entry->Cert;
            for (X509_NAME* N : LIssuers) LMatches = LMatches || L->X509_NAME_cmp(L->X509_get_issuer_name(C), N) == 0;
        }
        if (LMatches)
            LFound = LChain;
        else
            FreeChain(LChain);
    }
    for (X509_NAME* N : LIssuers) L->X509_NAME_free(N);
    if (!LFound) SetLastError(CRYPT_E_NOT_FOUND);
    return LFound;
}

//--- Settings and the stand-ins' side ----------------------------------------------------

String CertificateStoreFolder() {
    // Returns a copy made under the lock. An empty setting means the default, so setting an empty
    // folder goes back to it.
    std::lock_guard<std::mutex> LGuard(GFolderLock);
    return GFolder.empty() ? DefaultStoreFolder() : GFolder;
}

void SetCertificateStoreFolder(const String& AFolder) {
    std::lock_guard<std::mutex> LGuard(GFolderLock);
    // Stores already open keep their entries. Chains follow the change at once, because
    // TrustedStore compares the folder on each call.
    GFolder = AFolder;
}

int32_t Crypt32OpenObjectCount() {
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> LGuard(R.Lock);
    // Counts stores, contexts and chains alike, including the ones a chain holds inside. A chain
    // of three certificates adds five: the chain, its store and three contexts.
    return static_cast<int32_t>(R.Live.size());
}

bool CertContextMaterial(PCCERT_CONTEXT AContext, x509_st** ACertificate, evp_pkey_st** AKey) {
    const TContext* LContext = ContextOf(AContext);
    if (!LContext) return false;
    // Both pointers are borrowed, with no reference added, so they may be used only while the
    // context is alive unless the caller takes a reference. AKey receives null for a certificate
    // without a key.
    if (ACertificate) *ACertificate = LContext->Entry->Cert;
    if (AKey) *AKey = LContext->Entry->Key;
    return true;
}

std::vector<x509_st*> CertContextStoreCertificates(PCCERT_CONTEXT AContext) {
    std::vector<x509_st*> LCertificates;
    if (const TContext* LContext = ContextOf(AContext))
        for (const PEntry& E : LContext->Store->Entries) LCertificates.push_back(E->Cert);
    return LCertificates;
}

// The caller keeps its own references, since EntryOf adds new ones, and the context has no key.
// The leaf goes first into a store made for this context alone, followed by the rest of the chain,
// which CertGetCertificateChain then uses as intermediates. Freeing the context also frees that
// store.
PCCERT_CONTEXT CertContextFromCertificates(x509_st* ACertificate, const std::vector<x509_st*>& AChain) {
    std::vector<PEntry> LEntries;
    PEntry LLeaf = EntryOf(ACertificate);
    if (!LLeaf) return nullptr;
    LEntries.push_back(LLeaf);
    for (x509_st* C : AChain)
        if (PEntry E = EntryOf(C)) LEntries.push_back(std::move(E));
    TStore* LStore = NewStore(std::move(LEntries));
    PCCERT_CONTEXT LContext = NewContext(LStore, LLeaf);
    ReleaseStore(LStore);
    return LContext;
}

//--- The module -----------------------------------------------------------------------------

namespace {

FARPROC LookupCrypt32(const char* AProcName) {
    // Callers that look a function up by name are served from this table alone, so a function
    // added above needs a row here too.
    static const TExportEntry KExports[] = {
        {"CertFreeCertificateContext", ExportOf(&CertFreeCertificateContext)},
        {"CertGetCertificateChain", ExportOf(&CertGetCertificateChain)},
        {"CertVerifyCertificateChainPolicy", ExportOf(&CertVerifyCertificateChainPolicy)},
        {"CertFreeCertificateChain", ExportOf(&CertFreeCertificateChain)},
        {"CertOpenStore", ExportOf(&CertOpenStore)},
        {"CertOpenSystemStoreW", ExportOf(&CertOpenSystemStoreW)},
        {"CertFindCertificateInStore", ExportOf(&CertFindCertificateInStore)},
        {"CertFindChainInStore", ExportOf(&CertFindChainInStore)},
        {"CertCloseStore", ExportOf(&CertCloseStore)},
        {"PFXImportCertStore", ExportOf(&PFXImportCertStore)},
        {"CryptStringToBinaryW", ExportOf(&CryptStringToBinaryW)},
    };
    return FindExport(KExports, std::size(KExports), AProcName);
}

// Lets the module be reported as absent when OpenSSL cannot be loaded, before any of its functions
// is called.
bool Crypt32Loadable() { return OpenSSLLibrary() != nullptr; }

}  // namespace

// Constructing the object is what makes the module known under its Windows name, together with its
// lookup function and its load check.
TCrypt32ModuleRegistration::TCrypt32ModuleRegistration() {
    RegisterStandInModule("crypt32.dll", &LookupCrypt32, &Crypt32Loadable);
}

}  // namespace qzv::win
