#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include <memory>

#include "foundation/core/qzvIdThreadSafe.h"
#include "platform/rtl/Classes.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// CRYPTO_LOCK: the library asks for the lock (else it gives it back).
constexpr int KCryptoLock = 1;

}  // namespace

//--- State -----------------------------------------------------------------------

namespace {

// The loaded flag; its lock serialises loading and unloading.
TIdThreadSafeBoolean& LoadedFlag() {
    static TIdThreadSafeBoolean LFlag;
    return LFlag;
}

std::atomic<TIdCriticalSection*> GInfoLock{nullptr};
std::atomic<TIdCriticalSection*> GPasswordLock{nullptr};
std::atomic<TIdCriticalSection*> GVerifyLock{nullptr};

// Level 0 only.
std::atomic<TThreadList*> GLockList{nullptr};

struct TLoadedFlagGuard {
    TLoadedFlagGuard() { LoadedFlag().Lock(); }
    ~TLoadedFlagGuard() { LoadedFlag().Unlock(); }
    TLoadedFlagGuard(const TLoadedFlagGuard&) = delete;
    TLoadedFlagGuard& operator=(const TLoadedFlagGuard&) = delete;
};

void CreateCallbackLocks() {
    QZV_ASSERT(GInfoLock.load() == nullptr);
    GInfoLock.store(new TIdCriticalSection());
    GPasswordLock.store(new TIdCriticalSection());
    GVerifyLock.store(new TIdCriticalSection());
}

void FreeCallbackLocks() {
    for (std::atomic<TIdCriticalSection*>* L : {&GInfoLock, &GPasswordLock, &GVerifyLock}) {
        delete L->exchange(nullptr);
    }
}

void CreateLockList(int ACount) {
    auto LList = std::make_unique<TThreadList>();
    TList* LItems = LList->LockList();
    try {
        for (int I = 0; I < ACount; ++I) {
            auto LSection = std::make_unique<TIdCriticalSection>();
            LItems->Add(LSection.get());
            LSection.release();
        }
    } catch (...) {
        for (void* P : *LItems) delete static_cast<TIdCriticalSection*>(P);
        LItems->Clear();
        LList->UnlockList();
        throw;
    }
    LList->UnlockList();
    GLockList.store(LList.release());
}

void FreeLockList() {
    TThreadList* LList = GLockList.exchange(nullptr);
    if (!LList) return;
    TList* LItems = LList->LockList();
    for (void* P : *LItems) delete static_cast<TIdCriticalSection*>(P);
    LItems->Clear();
    LList->UnlockList();
    delete LList;
}

void LockingCallbackThunk(int AMode, int AIndex, const char* AFile, int ALine) {
    TlsLockingCallback(AMode, AIndex, AFile, ALine);
}

}  // namespace

//--- Public ----------------------------------------------------------------------

TIdCriticalSection* TlsInfoCallbackLock() { return GInfoLock.load(); }
TIdCriticalSection* TlsPasswordCallbackLock() { return GPasswordLock.load(); }
TIdCriticalSection* TlsVerifyCallbackLock() { return GVerifyLock.load(); }

int32_t TlsLockCount() {
    TThreadList* LList = GLockList.load();
    if (!LList) return 0;
    int32_t LCount = LList->LockList()->Count();
    LList->UnlockList();
    return LCount;
}

void TlsLockingCallback(int AMode, int AIndex, const char*, int) {
    TThreadList* LList = GLockList.load();
    QZV_ASSERT(LList);
    TIdCriticalSection* LSection = nullptr;
    TList* LItems = LList->LockList();
    if (AIndex >= 0 && AIndex < LItems->Count()) LSection = static_cast<TIdCriticalSection*>(LItems->Get(AIndex));
    LList->UnlockList();
    QZV_ASSERT(LSection);
    if (AMode & KCryptoLock) {
        LSection->Enter();
    } else {
        LSection->Leave();
    }
}

bool TlsLibraryLoaded() { return LoadedFlag().Value(); }

bool EnsureTlsLibraryLoaded() {
    TLoadedFlagGuard LGuard;
    if (LoadedFlag().Value()) return true;
    if (!BindTlsLibraryFunctions()) return false;

    // Levels other than 1 and 2 load the 1.0 generation.
    const uint8_t LLevel = TlsApiLevel();
    if (LLevel != TlsApiLevel_1_1 && LLevel != TlsApiLevel_3_0) {
        if (auto* F = TlsFn<tfOpenSSL_add_all_ciphers>()) F();
        if (auto* F = TlsFn<tfOpenSSL_add_all_digests>()) F();
        SeedRandomFromScreen();
        if (auto* F = TlsFn<tfSSL_load_error_strings>()) F();
        auto* LInit = TlsFn<tfSSL_library_init>();
        if (!LInit || LInit() <= 0) return false;
        CreateCallbackLocks();
        auto* LNumLocks = TlsFn<tfCRYPTO_num_locks>();
        CreateLockList(LNumLocks ? LNumLocks() : 0);
        if (auto* F = TlsFn<tfCRYPTO_set_locking_callback>()) F(LockingCallbackThunk);
    } else {
        CreateCallbackLocks();
        auto* LVersion = TlsFn<tfOpenSSL_version_num>();
        SetTlsLibraryVersionNumber(LVersion ? static_cast<uint32_t>(LVersion()) : 0);
    }
    LoadedFlag().SetValue(true);
    return true;
}

void UnloadTlsLibrary() {
    TLoadedFlagGuard LGuard;
    if (auto* F = TlsFn<tfCRYPTO_set_locking_callback>()) F(nullptr);
    CleanupRandom();
    UnloadTlsLibraryFiles();
    FreeCallbackLocks();
    FreeLockList();
    SetTlsLibraryVersionNumber(0);
    LoadedFlag().SetValue(false);
}

//--- Start-up and shut-down --------------------------------------------------------

namespace {

// The flag is made first, so it outlives the unloading at process end.
struct TOpenSSLUnit {
    TOpenSSLUnit() { LoadedFlag(); }
    ~TOpenSSLUnit() { UnloadTlsLibrary(); }
};

const TOpenSSLUnit GOpenSSLUnit;

}  // namespace

}  // namespace qzv
