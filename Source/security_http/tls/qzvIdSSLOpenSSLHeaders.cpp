/*
 * Binds the OpenSSL crypto and SSL libraries at run time instead of linking against them, for the
 * 1.0, 1.1 and 3.0 API levels. BindTlsLibraryFunctions loads both modules, resolves the exports
 * into one table of atomic pointers, and records the level the table was built for. The wrappers
 * below fetch a typed pointer from that table and test it before use, mostly answering 0, null or
 * false when it is absent. The digest and HMAC hooks, installed at program start, read the same
 * table at call time, so they can be in place before a library is loaded. Unloading runs the
 * library's own cleanup, frees the modules and clears the table.
 */
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/sockets/qzvIdStack.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// Decides how an export is found. Plain uses the listed name; Alt3 uses it only at level 3.0 and
// the alternative below that; Else tries the listed name, then the alternative. Stack adds a
// prefix above level 1.0, Hmac routes the address into one of two slot sets, and IfNoThreadState
// is tried only when ERR_remove_thread_state was not bound.
enum class TLookupKind : uint8_t { Plain, Alt3, Else, Stack, Hmac, IfNoThreadState };

// Describes one slot of the function table. Alternative is read only for the Alt3 and Else kinds
// and must not be null there, since a String is built from it.
struct TTlsEntryInfo {
    const char* Name;
    TTlsLibrary Library;
    TTlsRequirement Requirement;
    TLookupKind Kind;
    const char* Alternative;
};

// A row's position is its TTlsFunction value: binding casts the index to the enum and the
// description getters index by the enum. The rows must therefore keep the enum's order, with the
// three extra HMAC rows last.
constexpr TTlsEntryInfo KEntries[] = {
#define QZV_TLS_INFO(Name, Lib, Req, Kind, Alt) \
    {#Name, TTlsLibrary::Lib, TTlsRequirement::Req, TLookupKind::Kind, Alt},
    QZV_TLS_FUNCTIONS(QZV_TLS_INFO)
#undef QZV_TLS_INFO
    // The second HMAC set is filled by the HMAC entries of the list.
    {"HMAC_Init_ex", TTlsLibrary::Crypto, TTlsRequirement::Opt, TLookupKind::Plain, nullptr},
    {"HMAC_Update", TTlsLibrary::Crypto, TTlsRequirement::Opt, TLookupKind::Plain, nullptr},
    {"HMAC_Final", TTlsLibrary::Crypto, TTlsRequirement::Opt, TLookupKind::Plain, nullptr},
};
// This catches a missing or surplus row, but not two rows in the wrong order, which would compile
// and put addresses in the wrong slots.
static_assert(std::size(KEntries) == tfTlsFunctionCount, "one description per slot");

// Entries of the list proper; the HMAC second set follows them.
constexpr size_t KListedCount = tfHMAC_Init_ex_1x;

// Put in front of Stack names at levels 1.1 and 3.0, so sk_pop_free, for instance, would become
// OPENSSL_sk_pop_free.
constexpr const char* KStackPrefix = "OPENSSL_";

// Largest digest any generation produces (EVP_MAX_MD_SIZE).
constexpr size_t KMaxDigestSize = 64;
// The 1.0 generation's own structure sizes are 24 and 208 bytes on 32-bit
// Windows; on 64-bit systems they are larger. These blocks hold either.
constexpr size_t KLegacyDigestContextSize = 128;
// The block is allocated here and initialised by the library in place, so it must be at least as
// large as the loaded library's own HMAC structure.
constexpr size_t KLegacyHMACContextSize = 512;
// ERR_error_string_n writes at most this much.
constexpr size_t KErrorTextSize = 160;

// Control commands (SSL_CTRL_..., BIO_CTRL_..., X509_L_...).
constexpr int KCtrlOptions = 32;
constexpr int KCtrlMode = 33;
constexpr int KCtrlClearOptions = 77;
constexpr int KCtrlSetTmpDH = 3;
constexpr int KCtrlSetECDHAuto = 94;
constexpr int KCtrlClearChainCerts = 88;
constexpr int KCtrlChainCert = 89;
constexpr int KCtrlSetMinProto = 123;
constexpr int KCtrlSetMaxProto = 124;
constexpr int KCtrlSetTlsExtHostName = 55;
constexpr int KCtrlSetReadAhead = 41;
constexpr int KBioCtrlInfo = 3;
constexpr int KBioCtrlPending = 10;
constexpr int KBioFlagsShouldRetry = 0x08;
constexpr int KX509LFileLoad = 1;

// Error libraries (ERR_LIB_...).
constexpr int KErrLibSys = 2;
constexpr int KErrLibX509 = 11;
constexpr int KErrLibSSL = 20;
// 3.x error code layout.
constexpr uint32_t KErrSystemFlag = 0x80000000u;
// Everything but the system flag: a flagged code carries the operating system's error number in
// these 31 bits.
constexpr uint32_t KErrSystemMask = 0x7FFFFFFFu;
constexpr uint32_t KErrLibOffset3 = 23;
constexpr uint32_t KErrReasonMask3 = 0x7FFFFF;
// 1.0 and 1.1 layout.
constexpr uint32_t KErrLibOffset1 = 24;
constexpr uint32_t KErrReasonMask1 = 0xFFF;

}  // namespace

//--- State -----------------------------------------------------------------------

namespace {

// The level to use for the next load. Changing it does not touch a table that is already bound.
std::atomic<uint8_t> GTlsApiLevel{TlsApiLevel_3_0};
// Only holds what SetTlsLibraryVersionNumber stores; binding and unloading leave it alone.
std::atomic<uint32_t> GVersionNumber{0};
// Non-null also serves as the sign that the bound level, not the chosen one, describes the error
// code layout in use.
std::atomic<win::HMODULE> GCryptoLib{nullptr};
std::atomic<win::HMODULE> GSslLib{nullptr};
// The level the bound table was made for; the hooks follow it, not a
// level set after loading.
std::atomic<uint8_t> GBoundLevel{TlsApiLevel_3_0};

// One address per TTlsFunction, null when not bound. Written through SetSlot with release order
// and read through TlsFunction with acquire order.
std::atomic<void*> GFunctions[tfTlsFunctionCount];

// MD4 through the library: -1 not tried for this binding, 0 no, 1 yes.
std::atomic<int8_t> GMD4Trial{-1};

// The digests as the 3.x library fetched them, once per binding: a digest
// named by its legacy function is fetched again at every use otherwise.
enum TFetchedDigest : uint8_t { fdMD4, fdMD5, fdSHA1, fdSHA224, fdSHA256, fdSHA384, fdSHA512, fdCount };
// Indexed by TFetchedDigest, so the names must stay in the enum's order.
constexpr const char* KFetchNames[fdCount] = {"MD4", "MD5", "SHA1", "SHA2-224", "SHA2-256", "SHA2-384", "SHA2-512"};
// A fetch that failed: use the legacy function.
const auto KFetchFailed = reinterpret_cast<PEVP_MD>(uintptr_t(1));
// Each slot has three states: null means not fetched yet, KFetchFailed means use the legacy
// function, and any other value is a fetched digest that FreeFetchedDigests has to give back.
std::atomic<PEVP_MD> GFetched[fdCount];

// The folder and the missing-name list; loading itself is serialised by
// the loaded flag's lock in qzvIdSSLOpenSSL.
std::mutex& StateLock() {
    // A function-local static is built on first use, so the lock also works when called from
    // another file's static initialiser. The mutex is not recursive: code holding it must not call
    // TlsLibraryFolder or MissingTlsFunctions.
    static std::mutex LLock;
    return LLock;
}
String& FolderSlot() {
    static String LFolder;
    return LFolder;
}
TStringList& MissingList() {
    static TStringList LList;
    return LList;
}

// Short form for a typed pointer out of the table. The result can be null and is tested before the
// call.
template <TTlsFunction F>
auto Fn() {
    return TlsFn<F>();
}

void FreeFetchedDigests() {
    // The freeing function comes from the table, so this must run before the slots are cleared and
    // while the crypto library is still loaded.
    auto* LFree = TlsFn<tfEVP_MD_free>();
    for (std::atomic<PEVP_MD>& F : GFetched) {
        PEVP_MD LMD = F.exchange(nullptr);
        // The exchange empties the slot first, so a second run finds nothing to free. KFetchFailed
        // is a marker and not a real object, and must not reach the library.
        if (LMD && LMD != KFetchFailed && LFree) LFree(LMD);
    }
}

// Folds unknown values into level 1.0, so the rest of the code has just three levels to handle.
uint8_t EffectiveLevel(uint8_t ALevel) {
    return (ALevel == TlsApiLevel_1_1 || ALevel == TlsApiLevel_3_0) ? ALevel : TlsApiLevel_1_0;
}

// The level the loaded library was bound for, or the chosen one before
// loading.
uint8_t ActiveLevel() { return GCryptoLib.load() ? GBoundLevel.load() : EffectiveLevel(GTlsApiLevel.load()); }

}  // namespace

uint8_t TlsApiLevel() { return GTlsApiLevel.load(); }
void SetTlsApiLevel(uint8_t AValue) { GTlsApiLevel.store(AValue); }

// The file name fixes the library generation, so it has to agree with the level the entries are
// bound for; both go through EffectiveLevel.
String CryptoLibraryFileName(uint8_t AApiLevel) {
    switch (EffectiveLevel(AApiLevel)) {
        case TlsApiLevel_3_0:
            return "libcrypto.so.3";
        case TlsApiLevel_1_1:
            return "libcrypto.so.1.1";
        default:
            return "libcrypto.so.1.0.0";
    }
}

String SslLibraryFileName(uint8_t AApiLevel) {
    switch (EffectiveLevel(AApiLevel)) {
        case TlsApiLevel_3_0:
            return "libssl.so.3";
        case TlsApiLevel_1_1:
            return "libssl.so.1.1";
        default:
            return "libssl.so.1.0.0";
    }
}

void StoreTlsLibraryFolder(const String& AFolder) {
    std::lock_guard<std::mutex> LGuard(StateLock());
    String& LFolder = FolderSlot();
    LFolder = AFolder;
    // Guarantees that a non-empty folder ends in a delimiter, so callers can append a file name
    // directly. An empty folder stays empty, which leaves a bare file name for the loader.
    if (!LFolder.empty() && LFolder.back() != PathDelim) LFolder += PathDelim;
}

String TlsLibraryFolder() {
    std::lock_guard<std::mutex> LGuard(StateLock());
    return FolderSlot();
}

String TlsLibraryVersionText() { return String(); }

uint32_t TlsLibraryVersionNumber() { return GVersionNumber.load(); }
void SetTlsLibraryVersionNumber(uint32_t AValue) { GVersionNumber.store(AValue); }

win::HMODULE GetCryptoLibraryHandle() { return GCryptoLib.load(); }
win::HMODULE GetSslLibraryHandle() { return GSslLib.load(); }

//--- Table descriptions --------------------------------------------------------------

const char* TlsFunctionName(TTlsFunction AFunction) { return KEntries[AFunction].Name; }
TTlsLibrary TlsFunctionLibrary(TTlsFunction AFunction) { return KEntries[AFunction].Library; }
TTlsRequirement TlsFunctionRequirement(TTlsFunction AFunction) { return KEntries[AFunction].Requirement; }

// Tells whether a missing entry makes binding fail at the given level. For example, a Below3 entry
// is required at 1.0 and 1.1 but not at 3.0, while an Opt entry may be absent at each level.
bool TlsFunctionRequiredAt(TTlsFunction AFunction, uint8_t AApiLevel) {
    uint8_t L = EffectiveLevel(AApiLevel);
    switch (KEntries[AFunction].Requirement) {
        case TTlsRequirement::All:
            return true;
        case TTlsRequirement::V10:
            return L == TlsApiLevel_1_0;
        case TTlsRequirement::V11Up:
            return L == TlsApiLevel_1_1 || L == TlsApiLevel_3_0;
        case TTlsRequirement::Below3:
            return L == TlsApiLevel_1_0 || L == TlsApiLevel_1_1;
        case TTlsRequirement::V3:
            return L == TlsApiLevel_3_0;
        case TTlsRequirement::Opt:
            return false;
    }
    return false;
}

namespace {

// The name the entry is first looked up under at a level.
String LookupName(const TTlsEntryInfo& AEntry, uint8_t ALevel) {
    // At level 1.1 an Alt3 entry yields its alternative and a Stack entry its prefixed name; at
    // 3.0 the Alt3 entry yields its own name and the Stack entry keeps the prefix.
    switch (AEntry.Kind) {
        case TLookupKind::Alt3:
            return ALevel == TlsApiLevel_3_0 ? String(AEntry.Name) : String(AEntry.Alternative);
        case TLookupKind::Stack:
            return ALevel == TlsApiLevel_1_0 ? String(AEntry.Name) : String(KStackPrefix) + AEntry.Name;
        default:
            // Else, Hmac and IfNoThreadState entries start from their own name as well; their
            // special handling is in BindTlsLibraryFunctions.
            return AEntry.Name;
    }
}

}  // namespace

// Lists the names binding asks for first. An Else entry appears only under its first name,
// although binding also accepts its alternative.
std::vector<String> TlsRequiredExportNames(TTlsLibrary ALibrary, uint8_t AApiLevel) {
    uint8_t L = EffectiveLevel(AApiLevel);
    std::vector<String> LResult;
    // Stops before the second HMAC set, whose rows repeat export names that are already in the
    // list.
    for (size_t I = 0; I < KListedCount; ++I) {
        const TTlsEntryInfo& E = KEntries[I];
        if (E.Library != ALibrary || !TlsFunctionRequiredAt(static_cast<TTlsFunction>(I), L)) continue;
        // Looked up only in the absence of its newer form, which is listed.
        if (E.Kind == TLookupKind::IfNoThreadState) continue;
        LResult.push_back(LookupName(E, L));
    }
    return LResult;
}

void* TlsFunction(TTlsFunction AFunction) {
    // The count itself is not a slot, so it and larger values yield null instead of reading past
    // the table.
    if (AFunction >= tfTlsFunctionCount) return nullptr;
    return GFunctions[AFunction].load(std::memory_order_acquire);
}

//--- Loading and binding ---------------------------------------------------------------

namespace {

// The release store pairs with the acquire load in TlsFunction.
void SetSlot(TTlsFunction AFunction, void* AAddress) {
    GFunctions[AFunction].store(AAddress, std::memory_order_release);
}

void* Lookup(win::HMODULE AModule, const String& AName) {
    return AModule ? LookupLibraryProc(AModule, AName) : nullptr;
}

win::HMODULE LoadFromFolder(const String& AFileName) {
    // Works on a copy, so the state lock is not held while the library loads and runs its
    // initialisers.
    String LFolder = TlsLibraryFolder();
    // A relative folder would be resolved against the current folder, where
    // the program writes its own files.
    if (!LFolder.empty() && LFolder.front() != PathDelim) return nullptr;
    // With no folder set only the bare file name is passed, and where it is found is up to the
    // loader.
    return win::SafeLoadLibrary((LFolder + AFileName).c_str(), win::SEM_NOOPENFILEERRORBOX);
}

}  // namespace

win::HMODULE LoadCryptoLibraryFile() { return LoadFromFolder(CryptoLibraryFileName(TlsApiLevel())); }

win::HMODULE LoadSslLibraryFile() { return LoadFromFolder(SslLibraryFileName(TlsApiLevel())); }

// Loads the crypto library, then the SSL library, and fills the table. Returns true only when both
// loaded and no required entry is missing; otherwise MissingTlsFunctions holds the reasons.
// Modules that did load stay loaded after a failure, so a later call retries without loading them
// again, and UnloadTlsLibraryFiles gives them back.
bool BindTlsLibraryFunctions() {
    TStringList& LMissing = MissingList();
    {
        std::lock_guard<std::mutex> LGuard(StateLock());
        // A complete binding is kept as it is. A level chosen afterwards therefore takes effect
        // only once the libraries have been unloaded.
        if (GCryptoLib.load() && GSslLib.load() && LMissing.Count() == 0) return true;
        // Drops the entries of an earlier failed attempt, so the list describes this one alone.
        LMissing.Clear();
    }
    const uint8_t LLevel = EffectiveLevel(TlsApiLevel());
    // Locks for each addition rather than around the whole function. The text is built before the
    // lock is taken, which matters because TlsLibraryFolder takes the same mutex.
    auto AddMissing = [&LMissing](const String& AText) {
        std::lock_guard<std::mutex> LGuard(StateLock());
        LMissing.Add(AText);
    };

    if (!GCryptoLib.load()) {
        win::HMODULE LModule = LoadCryptoLibraryFile();
        if (!LModule) {
            // Here the list receives a whole message with the path, not a function name as further
            // down.
            AddMissing(Format(RSOSSLFailedToLoad, {TlsLibraryFolder() + CryptoLibraryFileName(LLevel)}));
            return false;
        }
        GCryptoLib.store(LModule);
    }
    if (!GSslLib.load()) {
        win::HMODULE LModule = LoadSslLibraryFile();
        if (!LModule) {
            AddMissing(Format(RSOSSLFailedToLoad, {TlsLibraryFolder() + SslLibraryFileName(LLevel)}));
            return false;
        }
        GSslLib.store(LModule);
    }
    // Digests from a previous attempt go back while the table still has the function that frees
    // them; the loop below overwrites it.
    FreeFetchedDigests();
    // Stored before the loop. From here on error decoding and the digest contexts follow this
    // level, even if SetTlsApiLevel is called later.
    GBoundLevel.store(LLevel);
    // A new binding may bring a different library, so the earlier MD4 answer no longer counts.
    GMD4Trial.store(-1);

    // List order matters here: the Hmac case reads the SSLeay slot and IfNoThreadState reads the
    // ERR_remove_thread_state slot, so both must be listed before the entries that depend on them.
    for (size_t I = 0; I < KListedCount; ++I) {
        const TTlsEntryInfo& E = KEntries[I];
        const TTlsFunction LSlot = static_cast<TTlsFunction>(I);
        win::HMODULE LModule = E.Library == TTlsLibrary::Ssl ? GSslLib.load() : GCryptoLib.load();
        void* LAddress = nullptr;
        bool LRequired = TlsFunctionRequiredAt(LSlot, LLevel);
        switch (E.Kind) {
            case TLookupKind::Plain:
            case TLookupKind::Alt3:
            case TLookupKind::Stack:
                LAddress = Lookup(LModule, LookupName(E, LLevel));
                break;
            case TLookupKind::Else:
                LAddress = Lookup(LModule, E.Name);
                // Only a failed first lookup leads to the second, so the listed name wins when a
                // library exports both.
                if (!LAddress) LAddress = Lookup(LModule, E.Alternative);
                break;
            case TLookupKind::IfNoThreadState:
                if (TlsFunctionBound(tfERR_remove_thread_state)) {
                    // The newer function does the job, so the older one is left null and is not
                    // reported as missing.
                    LRequired = false;
                } else {
                    LAddress = Lookup(LModule, E.Name);
                }
                break;
            case TLookupKind::Hmac: {
                LAddress = Lookup(LModule, E.Name);
                // A 1.x library by its SSLeay fills the second set.
                auto* LSSLeay = Fn<tfSSLeay>();
                // The top four bits of the version number are the major version: 0x1000207F >> 28
                // is 1 and selects the second set, while 0x0090801F >> 28 is 0 and selects the
                // first.
                bool LSecondSet = LSSLeay && (LSSLeay() >> 28) == 1;
                // Maps Init, Update and Final to offsets 0, 1 and 2 behind tfHMAC_Init_ex_1x, so
                // the three tail slots must stay consecutive and in that order.
                TTlsFunction LSecond = static_cast<TTlsFunction>(
                    tfHMAC_Init_ex_1x + (LSlot == tfHMAC_Init_ex ? 0 : LSlot == tfHMAC_Update ? 1 : 2));
                SetSlot(LSecond, LSecondSet ? LAddress : nullptr);
                if (!LAddress && LRequired) AddMissing(E.Name);
                // Only one of the two sets receives the address and the other is nulled. The HMAC
                // hooks pick the set by testing whether its Init slot is bound.
                SetSlot(LSlot, LSecondSet ? nullptr : LAddress);
                // Skips the common store below, which would put the address into the first set
                // regardless of the version.
                continue;
            }
        }
        SetSlot(LSlot, LAddress);
        // Reports the listed name even if the lookup used a prefixed or alternative one.
        if (!LAddress && LRequired) AddMissing(E.Name);
    }
    // Taken only now, because AddMissing locks the same mutex inside the loop.
    std::lock_guard<std::mutex> LGuard(StateLock());
    return LMissing.Count() == 0;
}

// Comma-separated text of what the last binding attempt lacked; empty when it succeeded.
String MissingTlsFunctions() {
    std::lock_guard<std::mutex> LGuard(StateLock());
    return MissingList().CommaText();
}

// Clears the table, including the second HMAC set, but leaves the modules and their handles alone.
// Freeing the digests has to come first, since the loop also clears the slot of the function that
// frees them.
void UnbindTlsLibraryFunctions() {
    FreeFetchedDigests();
    for (size_t I = 0; I < tfTlsFunctionCount; ++I) SetSlot(static_cast<TTlsFunction>(I), nullptr);
    GMD4Trial.store(-1);
}

// Calls the library's cleanup functions through the table, then frees the modules, then clears the
// table. Digests, HMACs and sessions must be finished and other threads out of the library before
// this runs, as their pointers lead into code that goes away.
void UnloadTlsLibraryFiles() {
    // Needs the crypto library still loaded. The repeated call inside UnbindTlsLibraryFunctions
    // then finds only empty slots and calls nothing.
    FreeFetchedDigests();
    if (win::HMODULE LSsl = GSslLib.load()) {
        if (auto* LFree = Fn<tfSSL_COMP_free_compression_methods>()) {
            LFree();
        } else if (auto* LSSLeay = Fn<tfSSLeay>(); LSSLeay && LSSLeay() == 0x0090801F) {
            // For this one version number, when the direct function is absent, the compression
            // method list is released by hand: sk_pop_free frees each element with CRYPTO_free and
            // then the list itself.
            auto* LGetMethods = Fn<tfSSL_COMP_get_compression_methods>();
            auto* LPopFree = Fn<tfsk_pop_free>();
            void* LCryptoFree = TlsFunction(tfCRYPTO_free);
            if (LGetMethods && LPopFree && LCryptoFree) {
                // That library's CRYPTO_free takes the pointer alone.
                LPopFree(LGetMethods(), reinterpret_cast<void (*)(void*)>(LCryptoFree));
            }
        }
        if (auto* F = Fn<tfCRYPTO_cleanup_all_ex_data>()) F();
        if (auto* F = Fn<tfERR_free_strings>()) F();
        if (auto* F = Fn<tfERR_remove_thread_state>()) {
            // Null stands for the calling thread, as does the 0 passed to the older function
            // below. Error queues of other threads are not released here.
            F(nullptr);
        } else if (auto* G = Fn<tfERR_remove_state>()) {
            G(0);
        }
        if (auto* F = Fn<tfEVP_cleanup>()) F();
        // The SSL library goes first because it depends on the crypto library.
        win::FreeLibrary(LSsl);
        GSslLib.store(nullptr);
    }
    // Stands apart from the block above because the crypto library can be loaded alone, when
    // loading the SSL library failed.
    if (win::HMODULE LCrypto = GCryptoLib.load()) {
        win::FreeLibrary(LCrypto);
        GCryptoLib.store(nullptr);
    }
    UnbindTlsLibraryFunctions();
}

//--- Errors ------------------------------------------------------------------------------

uint32_t TlsGetError() {
    // ERR_get_error removes the oldest entry from the calling thread's queue, so each error is
    // seen once. A 0 means an empty queue or an unbound function.
    auto* LGetError = Fn<tfERR_get_error>();
    return LGetError ? static_cast<uint32_t>(LGetError()) : 0;
}

String TlsErrorText(uint32_t AErrCode) {
    auto* LErrorString = Fn<tfERR_error_string_n>();
    if (!LErrorString) return String();
    // One byte longer than the size given to the library, so there is room for a terminator
    // whatever the library writes.
    char LBuffer[KErrorTextSize + 1] = {};
    LErrorString(AErrCode, LBuffer, KErrorTextSize);
    LBuffer[KErrorTextSize] = '\0';
    return String(LBuffer, std::strlen(LBuffer));
}

void RaiseLastTlsSocketError() {
    // A TLS session runs over a socket of the stack, which is there then.
    if (TIdStack* LStack = GStack()) LStack->RaiseLastSocketError();
    // Without a stack, a usage is taken so that one exists to raise the error. When the exception
    // leaves, the catch block gives the usage back and passes the exception on.
    TIdStack::IncUsage();
    try {
        GStack()->RaiseLastSocketError();
    } catch (...) {
        TIdStack::DecUsage();
        throw;
    }
}

// Extracts the library number using the layout of the active level. At 3.0, 0x0A000086 >> 23 gives
// 20, the SSL library; in the older layout 0x1408A0C1 >> 24 gives 20 too. Decoding with the wrong
// level would produce an unrelated number.
int32_t ErrorLibraryOf(uint32_t ACode) {
    if (ActiveLevel() == TlsApiLevel_3_0) {
        // System errors have no library field at 3.0. The flag is tested first, because the shift
        // would otherwise read bits of the system error number.
        if (ACode & KErrSystemFlag) return KErrLibSys;
        return static_cast<int32_t>((ACode >> KErrLibOffset3) & 0xFF);
    }
    return static_cast<int32_t>((ACode >> KErrLibOffset1) & 0xFF);
}

// Counterpart of ErrorLibraryOf. At 3.0, 0x0A000086 gives reason 0x86 (134) and 0x8000006F gives
// system error 111; in the older layout 0x1408A0C1 gives 0x0C1 (193), and the function bits in
// between are dropped.
int32_t ErrorReasonOf(uint32_t ACode) {
    if (ActiveLevel() == TlsApiLevel_3_0) {
        if (ACode & KErrSystemFlag) return static_cast<int32_t>(ACode & KErrSystemMask);
        return static_cast<int32_t>(ACode & KErrReasonMask3);
    }
    return static_cast<int32_t>(ACode & KErrReasonMask1);
}

namespace {

// Queues an error as if the library had raised it. At 3.0 an entry is built in three calls and has
// no function code, so AFunction is used only below that level. If a needed export is missing,
// nothing is queued.
void PutError(int ALibrary, int32_t AFunction, int32_t AReason) {
    if (ActiveLevel() == TlsApiLevel_3_0) {
        auto* LNew = Fn<tfERR_new>();
        auto* LSetDebug = Fn<tfERR_set_debug>();
        auto* LSetError = Fn<tfERR_set_error>();
        if (!LNew || !LSetDebug || !LSetError) return;
        // ERR_new opens the entry that the next two calls fill in, so it has to come first.
        LNew();
        LSetDebug(nullptr, 0, nullptr);
        LSetError(ALibrary, AReason, nullptr);
    } else if (auto* LPut = Fn<tfERR_put_error>()) {
        LPut(ALibrary, AFunction, AReason, nullptr, 0);
    }
}

}  // namespace

void PutX509Error(int32_t AFunction, int32_t AReason) { PutError(KErrLibX509, AFunction, AReason); }
void PutSSLError(int32_t AFunction, int32_t AReason) { PutError(KErrLibSSL, AFunction, AReason); }

//--- Digest hooks ----------------------------------------------------------------------------

namespace {

// False also covers a library that does not export FIPS_mode.
bool HookFipsModeActive() {
    auto* F = Fn<tfFIPS_mode>();
    return F && F() != 0;
}

// True only if the library accepted the switch; a missing export counts as a refusal.
bool HookSwitchFipsMode(bool AOn) {
    auto* F = Fn<tfFIPS_mode_set>();
    return F && F(AOn ? 1 : 0) == 1;
}

bool HookDigestLibraryReady() {
    return TlsFunctionBound(tfEVP_DigestInit_ex) && TlsFunctionBound(tfEVP_DigestUpdate) &&
           TlsFunctionBound(tfEVP_DigestFinal_ex);
}

// Follows the bound level, so a context is released by the same rules it was created under even if
// the chosen level has changed meanwhile.
bool UsesLegacyContexts() { return GBoundLevel.load() == TlsApiLevel_1_0; }

// Mirrors CreateDigestContext: destroy answers create, cleanup plus delete answers the block
// allocated here, and free answers new. This relies on create and destroy being bound together or
// not at all.
void ReleaseDigestContext(PEVP_MD_CTX AContext) {
    if (!AContext) return;
    if (UsesLegacyContexts()) {
        if (auto* LDestroy = Fn<tfEVP_MD_CTX_destroy>()) {
            LDestroy(AContext);
            return;
        }
        // Frees what the library attached to the context; the block itself came from operator new
        // and is deleted separately.
        if (auto* LCleanup = Fn<tfEVP_MD_CTX_cleanup>()) LCleanup(AContext);
        ::operator delete(static_cast<void*>(AContext));
    } else if (auto* LFree = Fn<tfEVP_MD_CTX_free>()) {
        LFree(AContext);
    }
}

// Does not hand out null: each failure raises. The caller owns the context and gives it back
// through ReleaseDigestContext.
PEVP_MD_CTX CreateDigestContext() {
    if (UsesLegacyContexts()) {
        if (auto* LCreate = Fn<tfEVP_MD_CTX_create>()) {
            PEVP_MD_CTX LContext = LCreate();
            if (!LContext) EIdDigestInitEx::RaiseException(RSOSSLDigestCtxNew);
            return LContext;
        }
        // Without a create function the caller has to supply the memory, so a zeroed block is
        // allocated and initialised in place.
        auto* LInit = Fn<tfEVP_MD_CTX_init>();
        if (!LInit) EIdDigestInitEx::RaiseException(RSOSSLDigestInitEx);
        void* LBlock = ::operator new(KLegacyDigestContextSize);
        std::memset(LBlock, 0, KLegacyDigestContextSize);
        auto LContext = static_cast<PEVP_MD_CTX>(LBlock);
        LInit(LContext);
        return LContext;
    }
    auto* LNew = Fn<tfEVP_MD_CTX_new>();
    PEVP_MD_CTX LContext = LNew ? LNew() : nullptr;
    if (!LContext) EIdDigestInitEx::RaiseException(RSOSSLDigestCtxNew);
    return LContext;
}

// The fetched digest, or the legacy function's when the library cannot
// fetch (before 3.x) or the fetch failed.
PEVP_MD DigestOf(TFetchedDigest AWhich, PEVP_MD (*ALegacy)()) {
    PEVP_MD LMD = GFetched[AWhich].load(std::memory_order_acquire);
    if (!LMD) {
        auto* LFetch = Fn<tfEVP_MD_fetch>();
        // Fetched outside a lock, so two threads may both get here for the same digest; the
        // exchange below settles which result is kept.
        PEVP_MD LNew = LFetch ? LFetch(nullptr, KFetchNames[AWhich], nullptr) : nullptr;
        if (!LNew) {
            LNew = KFetchFailed;
            if (LFetch) {
                // A failed fetch leaves entries in the thread's error queue, where a later
                // TlsGetError would take them for the cause of something else.
                if (auto* LClear = Fn<tfERR_clear_error>()) LClear();
            }
        }
        PEVP_MD LExpected = nullptr;
        // Publishes the result only if the slot is still null. On failure compare_exchange_strong
        // writes the winner's value into LExpected, and this thread releases its own fetch and
        // uses that value.
        if (GFetched[AWhich].compare_exchange_strong(LExpected, LNew)) {
            LMD = LNew;
        } else {
            // Another thread was first.
            if (LNew != KFetchFailed) Fn<tfEVP_MD_free>()(LNew);
            LMD = LExpected;
        }
    }
    // The legacy function's digest is static data of the library, so it is neither cached nor
    // freed here.
    if (LMD != KFetchFailed) return LMD;
    return ALegacy ? ALegacy() : nullptr;
}

TIdHashIntCtx OpenDigest(TFetchedDigest AWhich, PEVP_MD (*ALegacy)()) {
    auto* LInit = Fn<tfEVP_DigestInit_ex>();
    // A digest whose legacy function is not bound is refused without trying a fetch, which agrees
    // with the Has hooks testing that same export.
    PEVP_MD LMD = ALegacy ? DigestOf(AWhich, ALegacy) : nullptr;
    if (!LInit || !LMD) EIdDigestInitEx::RaiseException(RSOSSLDigestInitEx);
    PEVP_MD_CTX LContext = CreateDigestContext();
    if (LInit(LContext, LMD, nullptr) != 1) {
        // After creation, this function still owns the context on the failure path, and the
        // exception would otherwise lose it.
        ReleaseDigestContext(LContext);
        EIdDigestInitEx::RaiseException(RSOSSLDigestInitEx);
    }
    return LContext;
}

// Each hook pairs a cache slot with the matching legacy function; a mismatch would yield a
// different digest without an error. The returned context belongs to the caller until
// HookFinishDigest takes it.
TIdHashIntCtx HookNewDigestMD4() { return OpenDigest(fdMD4, Fn<tfEVP_md4>()); }
TIdHashIntCtx HookNewDigestMD5() { return OpenDigest(fdMD5, Fn<tfEVP_md5>()); }
TIdHashIntCtx HookNewDigestSHA1() { return OpenDigest(fdSHA1, Fn<tfEVP_sha1>()); }
TIdHashIntCtx HookNewDigestSHA224() { return OpenDigest(fdSHA224, Fn<tfEVP_sha224>()); }
TIdHashIntCtx HookNewDigestSHA256() { return OpenDigest(fdSHA256, Fn<tfEVP_sha256>()); }
TIdHashIntCtx HookNewDigestSHA384() { return OpenDigest(fdSHA384, Fn<tfEVP_sha384>()); }
TIdHashIntCtx HookNewDigestSHA512() { return OpenDigest(fdSHA512, Fn<tfEVP_sha512>()); }

// May be called repeatedly to hash data in pieces. A failure raises but does not release the
// context.
void HookFeedDigest(TIdHashIntCtx AContext, const uint8_t* AData, size_t ALength) {
    auto* LUpdate = Fn<tfEVP_DigestUpdate>();
    if (!LUpdate || LUpdate(static_cast<PEVP_MD_CTX>(AContext), AData, ALength) != 1) {
        EIdDigestInitEx::RaiseException(RSOSSLDigestUpdate);
    }
}

// Consumes the context on success and on failure, so the caller must not use or finish it again.
TIdBytes HookFinishDigest(TIdHashIntCtx AContext) {
    auto LContext = static_cast<PEVP_MD_CTX>(AContext);
    auto* LFinal = Fn<tfEVP_DigestFinal_ex>();
    TIdBytes LResult(KMaxDigestSize);
    unsigned int LLength = 0;
    if (!LFinal || LFinal(LContext, LResult.data(), &LLength) != 1) {
        // Released on this path too, unlike the 1.0-era code this follows.
        ReleaseDigestContext(LContext);
        EIdDigestFinalEx::RaiseException(RSOSSLDigestFinalEx);
    }
    // The buffer starts at the maximum of 64 bytes and shrinks to the length reported: 32 for
    // SHA-256, 20 for SHA-1.
    LResult.resize(std::min<size_t>(LLength, KMaxDigestSize));
    ReleaseDigestContext(LContext);
    return LResult;
}

// The library may list MD4 and still refuse it (3.x keeps it in a provider
// that is not loaded by default): try it once per binding.
bool HookHasDigestMD4() {
    // Tested before the cached answer, so an unloaded library says no without recording a trial.
    if (!TlsFunctionBound(tfEVP_md4)) return false;
    int8_t LState = GMD4Trial.load();
    if (LState >= 0) return LState == 1;
    bool LWorks = false;
    if (HookDigestLibraryReady()) {
        try {
            // Runs a complete digest of no data. MD4 yields 16 bytes, so another length counts as
            // not working.
            TIdBytes LDigest = HookFinishDigest(HookNewDigestMD4());
            LWorks = LDigest.size() == 16;
        } catch (const EIdOpenSSLError&) {
            LWorks = false;
        }
        if (!LWorks) {
            // The failed trial was only a question, and its errors must not remain for the next
            // real error check.
            if (auto* LClear = Fn<tfERR_clear_error>()) LClear();
        }
    }
    // Threads arriving together may each run the trial, which costs time but stores the same
    // answer for the same library.
    GMD4Trial.store(LWorks ? 1 : 0);
    return LWorks;
}

// Unlike MD4, this and the following digests are judged by the presence of their export alone.
bool HookHasDigestMD5() { return TlsFunctionBound(tfEVP_md5); }
bool HookHasDigestSHA1() { return TlsFunctionBound(tfEVP_sha1); }
bool HookHasDigestSHA224() { return TlsFunctionBound(tfEVP_sha224); }
bool HookHasDigestSHA256() { return TlsFunctionBound(tfEVP_sha256); }
bool HookHasDigestSHA384() { return TlsFunctionBound(tfEVP_sha384); }
bool HookHasDigestSHA512() { return TlsFunctionBound(tfEVP_sha512); }

//--- HMAC hooks -------------------------------------------------------------------------------

bool SecondHMACSet() { return TlsFunctionBound(tfHMAC_Init_ex_1x); }

// Only the 0.9 generation's HMAC calls return nothing to check.
bool HMACResultsChecked() {
    // With 0x0090801F the shift gives 0 and results are ignored: those functions return void, so
    // the value read from the call means nothing. Without SSLeay the library is taken to be newer
    // and its results are checked.
    auto* LSSLeay = Fn<tfSSLeay>();
    return !LSSLeay || (LSSLeay() >> 28) != 0;
}

// Each step may come from either slot set, since binding fills only one of them.
bool HookHMACLibraryReady() {
    return TlsFunctionBound(tfHMAC_CTX_init) && TlsFunctionBound(tfHMAC_CTX_cleanup) &&
           (TlsFunctionBound(tfHMAC_Init_ex) || TlsFunctionBound(tfHMAC_Init_ex_1x)) &&
           (TlsFunctionBound(tfHMAC_Update) || TlsFunctionBound(tfHMAC_Update_1x)) &&
           (TlsFunctionBound(tfHMAC_Final) || TlsFunctionBound(tfHMAC_Final_1x));
}

// The library clears and frees its inner state first; the block came from operator new in OpenHMAC
// and is deleted here.
void ReleaseHMACContext(PHMAC_CTX AContext) {
    if (!AContext) return;
    if (auto* LCleanup = Fn<tfHMAC_CTX_cleanup>()) LCleanup(AContext);
    ::operator delete(static_cast<void*>(AContext));
}

TIdHMACIntCtx OpenHMAC(PEVP_MD (*AAlgorithm)(), const TIdBytes& AKey) {
    auto* LInitCtx = Fn<tfHMAC_CTX_init>();
    auto* LInit = SecondHMACSet() ? Fn<tfHMAC_Init_ex_1x>() : Fn<tfHMAC_Init_ex>();
    PEVP_MD LMD = AAlgorithm ? AAlgorithm() : nullptr;
    // Checked before the block is allocated, so this path has nothing to release.
    if (!LInitCtx || !LInit || !LMD) EIdHMACError::RaiseException(RSOSSLHMACInitEx);
    void* LBlock = ::operator new(KLegacyHMACContextSize);
    // Zeroed before HMAC_CTX_init, so no field holds stray memory contents.
    std::memset(LBlock, 0, KLegacyHMACContextSize);
    auto LContext = static_cast<PHMAC_CTX>(LBlock);
    LInitCtx(LContext);
    // A null key would mean "keep the previous key": the empty key is given
    // as a valid pointer with length 0.
    static const uint8_t KNoKey = 0;
    const void* LKey = AKey.empty() ? &KNoKey : AKey.data();
    int LResult = LInit(LContext, LKey, static_cast<int>(AKey.size()), LMD, nullptr);
    // On a checked failure the context has not reached the caller yet, so it is released here
    // before raising.
    if (HMACResultsChecked() && LResult != 1) {
        ReleaseHMACContext(LContext);
        EIdHMACError::RaiseException(RSOSSLHMACInitEx);
    }
    return LContext;
}

TIdHMACIntCtx HookNewHMACMD5(const TIdBytes& AKey) { return OpenHMAC(Fn<tfEVP_md5>(), AKey); }
TIdHMACIntCtx HookNewHMACSHA1(const TIdBytes& AKey) { return OpenHMAC(Fn<tfEVP_sha1>(), AKey); }
TIdHMACIntCtx HookNewHMACSHA224(const TIdBytes& AKey) { return OpenHMAC(Fn<tfEVP_sha224>(), AKey); }
TIdHMACIntCtx HookNewHMACSHA256(const TIdBytes& AKey) { return OpenHMAC(Fn<tfEVP_sha256>(), AKey); }
TIdHMACIntCtx HookNewHMACSHA384(const TIdBytes& AKey) { return OpenHMAC(Fn<tfEVP_sha384>(), AKey); }
TIdHMACIntCtx HookNewHMACSHA512(const TIdBytes& AKey) { return OpenHMAC(Fn<tfEVP_sha512>(), AKey); }

void HookFeedHMAC(TIdHMACIntCtx AContext, const uint8_t* AData, size_t ALength) {
    // The slot set is chosen afresh in each call, so the libraries must not be rebound between
    // opening and finishing an HMAC.
    auto* LUpdate = SecondHMACSet() ? Fn<tfHMAC_Update_1x>() : Fn<tfHMAC_Update>();
    if (!LUpdate) EIdHMACError::RaiseException(RSOSSLHMACUpdate);
    int LResult = LUpdate(static_cast<PHMAC_CTX>(AContext), AData, ALength);
    if (HMACResultsChecked() && LResult != 1) EIdHMACError::RaiseException(RSOSSLHMACUpdate);
}

// Like HookFinishDigest, takes the context over whatever the outcome; it must not be used
// afterwards.
TIdBytes HookFinishHMAC(TIdHMACIntCtx AContext) {
    auto LContext = static_cast<PHMAC_CTX>(AContext);
    auto* LFinal = SecondHMACSet() ? Fn<tfHMAC_Final_1x>() : Fn<tfHMAC_Final>();
    TIdBytes LResult(KMaxDigestSize);
    unsigned int LLength = KMaxDigestSize;
    // A missing function gives status 0. The test below checks the pointer separately, because the
    // status is ignored for libraries that return nothing.
    int LStatus = LFinal ? LFinal(LContext, LResult.data(), &LLength) : 0;
    if (!LFinal || (HMACResultsChecked() && LStatus != 1)) {
        ReleaseHMACContext(LContext);
        EIdHMACError::RaiseException(RSOSSLHMACFinal);
    }
    // Cuts the 64-byte buffer to the length the library reported, for example 20 for HMAC-SHA1,
    // and never beyond the buffer.
    LResult.resize(std::min<size_t>(LLength, KMaxDigestSize));
    ReleaseHMACContext(LContext);
    return LResult;
}

// These answer only for the digest underneath; whether the HMAC calls themselves are bound is
// HookHMACLibraryReady's question.
bool HookHasHMACMD5() { return TlsFunctionBound(tfEVP_md5); }
bool HookHasHMACSHA1() { return TlsFunctionBound(tfEVP_sha1); }
bool HookHasHMACSHA224() { return TlsFunctionBound(tfEVP_sha224); }
bool HookHasHMACSHA256() { return TlsFunctionBound(tfEVP_sha256); }
bool HookHasHMACSHA384() { return TlsFunctionBound(tfEVP_sha384); }
bool HookHasHMACSHA512() { return TlsFunctionBound(tfEVP_sha512); }

}  // namespace

// Points the shared hash and HMAC hooks at the functions above. They look up the table on each
// call, so this needs no loaded library and no repeat after a reload; until then the Has hooks
// answer false.
void InstallTlsHashHooks() {
    FipsModeActive = HookFipsModeActive;
    SwitchFipsMode = HookSwitchFipsMode;
    DigestLibraryReady = HookDigestLibraryReady;
    HasDigestMD4 = HookHasDigestMD4;
    HasDigestMD5 = HookHasDigestMD5;
    HasDigestSHA1 = HookHasDigestSHA1;
    HasDigestSHA224 = HookHasDigestSHA224;
    HasDigestSHA256 = HookHasDigestSHA256;
    HasDigestSHA384 = HookHasDigestSHA384;
    HasDigestSHA512 = HookHasDigestSHA512;
    NewDigestMD4 = HookNewDigestMD4;
    NewDigestMD5 = HookNewDigestMD5;
    NewDigestSHA1 = HookNewDigestSHA1;
    NewDigestSHA224 = HookNewDigestSHA224;
    NewDigestSHA256 = HookNewDigestSHA256;
    NewDigestSHA384 = HookNewDigestSHA384;
    NewDigestSHA512 = HookNewDigestSHA512;
    FeedDigest = HookFeedDigest;
    FinishDigest = HookFinishDigest;
    HMACLibraryReady = HookHMACLibraryReady;
    HasHMACMD5 = HookHasHMACMD5;
    HasHMACSHA1 = HookHasHMACSHA1;
    HasHMACSHA224 = HookHasHMACSHA224;
    HasHMACSHA256 = HookHasHMACSHA256;
    HasHMACSHA384 = HookHasHMACSHA384;
    HasHMACSHA512 = HookHasHMACSHA512;
    NewHMACMD5 = HookNewHMACMD5;
    NewHMACSHA1 = HookNewHMACSHA1;
    NewHMACSHA224 = HookNewHMACSHA224;
    NewHMACSHA256 = HookNewHMACSHA256;
    NewHMACSHA384 = HookNewHMACSHA384;
    NewHMACSHA512 = HookNewHMACSHA512;
    FeedHMAC = HookFeedHMAC;
    FinishHMAC = HookFinishHMAC;
}

//--- Version probes --------------------------------------------------------------------------

bool LibraryOffersSSLv2() {
    // A protocol counts as offered only when its general, server and client method functions are
    // all bound, so the answer is false before loading. It tells nothing about whether the
    // library's configuration permits the protocol.
    return TlsFunctionBound(tfSSLv2_method) && TlsFunctionBound(tfSSLv2_server_method) &&
           TlsFunctionBound(tfSSLv2_client_method);
}

bool LibraryOffersSSLv3() {
    return TlsFunctionBound(tfSSLv3_method) && TlsFunctionBound(tfSSLv3_server_method) &&
           TlsFunctionBound(tfSSLv3_client_method);
}

bool LibraryOffersTLSv1() {
    return TlsFunctionBound(tfTLSv1_method) && TlsFunctionBound(tfTLSv1_server_method) &&
           TlsFunctionBound(tfTLSv1_client_method);
}

bool LibraryOffersTLSv1_1() {
    return TlsFunctionBound(tfTLSv1_1_method) && TlsFunctionBound(tfTLSv1_1_server_method) &&
           TlsFunctionBound(tfTLSv1_1_client_method);
}

bool LibraryOffersTLSv1_2() {
    return TlsFunctionBound(tfTLSv1_2_method) && TlsFunctionBound(tfTLSv1_2_server_method) &&
           TlsFunctionBound(tfTLSv1_2_client_method);
}

// Answered for the loaded library: before loading, like the other probes,
// it says False (the chosen level alone would say True by default).
bool LibraryOffersTLSv1_3() { return GCryptoLib.load() && GBoundLevel.load() >= TlsApiLevel_1_1; }

//--- Control-call forms ----------------------------------------------------------------------

namespace {

// Carries the operations OpenSSL defines as macros over SSL_CTX_ctrl. A 0 can be the library's
// answer or mean the function is not bound; callers cannot tell the two apart.
long ContextCtrl(PSSL_CTX AContext, int ACommand, long AArg, void* AParg) {
    auto* F = Fn<tfSSL_CTX_ctrl>();
    return F ? F(AContext, ACommand, AArg, AParg) : 0;
}

}  // namespace

uint64_t SetContextOptions(PSSL_CTX AContext, uint64_t AOptions) {
    // Newer libraries export a real function; in the 1.0 generation this was a macro over the
    // control call, which takes the options as a long.
    if (auto* F = Fn<tfSSL_CTX_set_options>()) return F(AContext, AOptions);
    return static_cast<uint64_t>(ContextCtrl(AContext, KCtrlOptions, static_cast<long>(AOptions), nullptr));
}

uint64_t ClearContextOptions(PSSL_CTX AContext, uint64_t AOptions) {
    if (auto* F = Fn<tfSSL_CTX_clear_options>()) return F(AContext, AOptions);
    return static_cast<uint64_t>(ContextCtrl(AContext, KCtrlClearOptions, static_cast<long>(AOptions), nullptr));
}

long SetContextMode(PSSL_CTX AContext, long AMode) { return ContextCtrl(AContext, KCtrlMode, AMode, nullptr); }
// Takes the wire version number, such as 0x0303 for TLS 1.2; 0 removes the lower bound.
long SetContextMinProtocol(PSSL_CTX AContext, long AVersion) {
    return ContextCtrl(AContext, KCtrlSetMinProto, AVersion, nullptr);
}
long SetContextMaxProtocol(PSSL_CTX AContext, long AVersion) {
    return ContextCtrl(AContext, KCtrlSetMaxProto, AVersion, nullptr);
}
long SetContextTempDH(PSSL_CTX AContext, PDH ADH) { return ContextCtrl(AContext, KCtrlSetTmpDH, 0, ADH); }
long SetContextECDHAuto(PSSL_CTX AContext, bool AOn) {
    return ContextCtrl(AContext, KCtrlSetECDHAuto, AOn ? 1 : 0, nullptr);
}
// With the 0 argument the context takes over the caller's reference on success, so the caller must
// not free the certificate then. On failure it remains the caller's.
long AddContextChainCert(PSSL_CTX AContext, PX509 ACertificate) {
    return ContextCtrl(AContext, KCtrlChainCert, 0, ACertificate);
}
long ClearContextChainCerts(PSSL_CTX AContext) { return ContextCtrl(AContext, KCtrlClearChainCerts, 0, nullptr); }

long SetSessionHostName(PSSL ASession, const String& AHost) {
    auto* F = Fn<tfSSL_ctrl>();
    if (!F) return 0;
    TIdBytes LHost = TextToIdBytes(AHost, IdTextEncodingOSDefault());
    // The library reads the name as a C string, so the byte array needs its own terminator. It
    // keeps a copy, so LHost may go out of scope.
    LHost.push_back(0);
    return F(ASession, KCtrlSetTlsExtHostName, 0, LHost.data());
}

long SetSessionReadAhead(PSSL ASession, bool AOn) {
    auto* F = Fn<tfSSL_ctrl>();
    return F ? F(ASession, KCtrlSetReadAhead, AOn ? 1 : 0, nullptr) : 0;
}

// Returns the length and points VData at the BIO's own buffer. Nothing is copied: the pointer
// holds only until the BIO is written to, read or freed. VData is left unchanged when the function
// is not bound.
long GetMemoryBioData(PBIO ABio, char*& VData) {
    auto* F = Fn<tfBIO_ctrl>();
    return F ? F(ABio, KBioCtrlInfo, 0, &VData) : 0;
}

long GetBioPending(PBIO ABio) {
    auto* F = Fn<tfBIO_ctrl>();
    return F ? F(ABio, KBioCtrlPending, 0, nullptr) : 0;
}

// Tells a temporary lack of data from a real failure after a BIO call; false also when the
// function is not bound.
bool BioShouldRetry(PBIO ABio) {
    auto* F = Fn<tfBIO_test_flags>();
    return F && F(ABio, KBioFlagsShouldRetry) != 0;
}

int LoadLookupFile(PX509_LOOKUP ALookup, const char* AFile, long AType) {
    auto* F = Fn<tfX509_LOOKUP_ctrl>();
    return F ? F(ALookup, KX509LFileLoad, AFile, AType, nullptr) : 0;
}

// Index 0 is the application data slot, and GetSessionAppData must use the same one. Only the
// pointer is stored, so the object has to outlive its use through the session.
int SetSessionAppData(PSSL ASession, void* AObject) {
    auto* F = Fn<tfSSL_set_ex_data>();
    return F ? F(ASession, 0, AObject) : 0;
}

void* GetSessionAppData(PSSL ASession) {
    auto* F = Fn<tfSSL_get_ex_data>();
    return F ? F(ASession, 0) : nullptr;
}

void* GetStoreContextAppData(PX509_STORE_CTX AStoreContext) {
    auto* F = Fn<tfX509_STORE_CTX_get_ex_data>();
    return F ? F(AStoreContext, 0) : nullptr;
}

// The new certificate belongs to the caller. Null means that nothing could be read or that the
// function is not bound; the PEM readers below answer the same way.
PX509 ReadPEMX509(PBIO ABio, PX509* AOut, TPEMPasswordCallback ACallback, void* AUserData) {
    auto* F = Fn<tfPEM_read_bio_X509>();
    return F ? F(ABio, AOut, ACallback, AUserData) : nullptr;
}

PRSA ReadPEMRSAPrivateKey(PBIO ABio, PRSA* AOut, TPEMPasswordCallback ACallback, void* AUserData) {
    auto* F = Fn<tfPEM_read_bio_RSAPrivateKey>();
    return F ? F(ABio, AOut, ACallback, AUserData) : nullptr;
}

// Expects the PKCS#1 form headed "RSA PUBLIC KEY", not the general "PUBLIC KEY" form.
PRSA ReadPEMRSAPublicKey(PBIO ABio, PRSA* AOut, TPEMPasswordCallback ACallback, void* AUserData) {
    auto* F = Fn<tfPEM_read_bio_RSAPublicKey>();
    return F ? F(ABio, AOut, ACallback, AUserData) : nullptr;
}

PEVP_PKEY ReadPEMPrivateKey(PBIO ABio, PEVP_PKEY* AOut, TPEMPasswordCallback ACallback, void* AUserData) {
    auto* F = Fn<tfPEM_read_bio_PrivateKey>();
    return F ? F(ABio, AOut, ACallback, AUserData) : nullptr;
}

PDH ReadPEMDHParams(PBIO ABio, PDH* AOut, TPEMPasswordCallback ACallback, void* AUserData) {
    auto* F = Fn<tfPEM_read_bio_DHparams>();
    return F ? F(ABio, AOut, ACallback, AUserData) : nullptr;
}

// The empty text and 0 fill the file and line parameters the library keeps for debugging. The
// block comes from the library's allocator, so it must go back through the library and not through
// delete or free.
void* AllocTlsMemory(size_t ASize) {
    auto* F = Fn<tfCRYPTO_malloc>();
    return F ? F(ASize, "", 0) : nullptr;
}

int UpdateTlsDigest(PEVP_MD_CTX AContext, const void* AData, size_t ACount) {
    auto* F = Fn<tfEVP_DigestUpdate>();
    return F ? F(AContext, AData, ACount) : 0;
}

// Copies by encoding the name to DER and decoding it again, which is why both converters are
// needed as plain addresses. The copy belongs to the caller; null means failure or a missing
// function.
PX509_NAME DupX509Name(PX509_NAME AName) {
    auto* LDup = Fn<tfASN1_dup>();
    void* LI2D = TlsFunction(tfi2d_X509_NAME);
    void* LD2I = TlsFunction(tfd2i_X509_NAME);
    if (!LDup || !LI2D || !LD2I) return nullptr;
    return static_cast<PX509_NAME>(LDup(LI2D, LD2I, AName));
}

void SeedRandomFromScreen() {
    // RAND_screen exists only in Windows builds of the library; elsewhere this does nothing.
    if (auto* F = Fn<tfRAND_screen>()) F();
}

void CleanupRandom() {
    if (auto* F = Fn<tfRAND_cleanup>()) F();
}

//--- Certificate and context fields ------------------------------------------------------

long CertificateVersion(PX509 ACertificate) {
    QZV_ASSERT(ACertificate);
    auto* F = Fn<tfX509_get_version>();
    // The value is the encoded one, which counts from zero: a version 3 certificate gives 2. A 0
    // therefore means version 1 or an unbound function.
    return F ? F(ACertificate) : 0;
}

int CertificateSignatureKeyType(PX509 ACertificate) {
    QZV_ASSERT(ACertificate);
    auto* LNid = Fn<tfX509_get_signature_nid>();
    auto* LType = Fn<tfEVP_PKEY_type>();
    return LNid && LType ? LType(LNid(ACertificate)) : 0;
}

// The returned time is part of the certificate: it must not be freed and is valid only as long as
// the certificate is. The same holds for CertificateNotAfter.
PASN1_TIME CertificateNotBefore(PX509 ACertificate) {
    QZV_ASSERT(ACertificate);
    auto* F = Fn<tfX509_get0_notBefore>();
    return F ? F(ACertificate) : nullptr;
}

PASN1_TIME CertificateNotAfter(PX509 ACertificate) {
    QZV_ASSERT(ACertificate);
    auto* F = Fn<tfX509_get0_notAfter>();
    return F ? F(ACertificate) : nullptr;
}

void SetContextInfoCallback(PSSL_CTX AContext, TSSLInfoCallback ACallback) {
    QZV_ASSERT(AContext);
    if (auto* F = Fn<tfSSL_CTX_set_info_callback>()) F(AContext, ACallback);
}

namespace {

// False past the end of the text, which lets the parser test later positions without checking the
// length first.
bool IsDigitAt(const String& AText, size_t AIndex) {
    return AIndex < AText.size() && AText[AIndex] >= '0' && AText[AIndex] <= '9';
}

// Does no checking: both characters must already be known to be digits within the text.
uint16_t TwoDigitsAt(const String& AText, size_t AIndex) {
    return static_cast<uint16_t>((AText[AIndex] - '0') * 10 + (AText[AIndex + 1] - '0'));
}

}  // namespace

void ParseASN1UTCTime(const String& AText, uint16_t& VYear, uint16_t& VMonth, uint16_t& VDay, uint16_t& VHour,
                      uint16_t& VMin, uint16_t& VSec, int32_t& VTZHour, int32_t& VTZMin) {
    // Short text or a non-digit in the first twelve characters leaves all outputs as they were, so
    // callers should preset them to recognise a failure. Field ranges are not checked: a month of
    // 13 passes through.
    if (AText.size() < 12) return;
    for (size_t I = 0; I < 12; ++I) {
        if (!IsDigitAt(AText, I)) return;
    }
    VYear = static_cast<uint16_t>(TwoDigitsAt(AText, 0) + 1900);
    // Two-digit years cover 1950 to 2049: "50" becomes 1950 and stays, while "49" becomes 1949 and
    // then 2049.
    if (VYear < 1950) VYear = static_cast<uint16_t>(VYear + 100);
    VMonth = TwoDigitsAt(AText, 2);
    VDay = TwoDigitsAt(AText, 4);
    VHour = TwoDigitsAt(AText, 6);
    VMin = TwoDigitsAt(AText, 8);
    VSec = TwoDigitsAt(AText, 10);
    // The default for a trailing "Z", for no suffix, and for a suffix that does not fit the
    // pattern below.
    VTZHour = 0;
    VTZMin = 0;
    // "+hh?mm" or "-hh?mm" after the seconds; the character between hours
    // and minutes is a separator and not looked at.
    if (AText.size() > 12 && (AText[12] == '+' || AText[12] == '-') && IsDigitAt(AText, 13) &&
        IsDigitAt(AText, 14) && IsDigitAt(AText, 16) && IsDigitAt(AText, 17)) {
        VTZHour = TwoDigitsAt(AText, 13);
        VTZMin = TwoDigitsAt(AText, 16);
        // Hours and minutes both take the sign, so they can simply be added up:
        // "240131120000-05:30" gives -5 and -30, or -330 minutes.
        if (AText[12] == '-') {
            VTZHour = -VTZHour;
            VTZMin = -VTZMin;
        }
    }
}

void ParseASN1UTCTime(PASN1_TIME ATime, uint16_t& VYear, uint16_t& VMonth, uint16_t& VDay, uint16_t& VHour,
                      uint16_t& VMin, uint16_t& VSec, int32_t& VTZHour, int32_t& VTZMin) {
    auto* LLength = Fn<tfASN1_STRING_length>();
    auto* LData = Fn<tfASN1_STRING_get0_data>();
    if (!ATime || !LLength || !LData) return;
    int N = LLength(ATime);
    const unsigned char* P = LData(ATime);
    // An empty or unreadable value leaves the outputs unchanged, as does a null time or a missing
    // function above.
    if (N <= 0 || !P) return;
    // The text is built from pointer and length, so it does not rely on a terminator in the ASN.1
    // data.
    ParseASN1UTCTime(String(reinterpret_cast<const char*>(P), static_cast<size_t>(N)), VYear, VMonth, VDay, VHour,
                     VMin, VSec, VTZHour, VTZMin);
}

//--- Start-up ----------------------------------------------------------------------------------

namespace {

// Its constructor installs the hooks during static initialisation, so no explicit start-up call is
// needed. The hook variables need constant initialisers for this: one initialised dynamically
// later would overwrite the installed function.
struct THeadersUnit {
    THeadersUnit() { InstallTlsHashHooks(); }
};

const THeadersUnit GHeadersUnit;

}  // namespace

}  // namespace qzv
