/*
 * Binds the OpenSSL libraries at run time and runs TLS sessions on top of them for client and
 * server I/O handlers. A handler turns its options into a TIdSSLContext, gives that to a
 * TIdSSLSocket, and the session then does the handshake, reads and writes over a socket transport
 * or a pair of memory buffers. Library callbacks find their way back through the session's or the
 * context's stored pointer to the owner, which raises the events. The loaded flag, the callback
 * locks, the load generation and the two method objects are shared by the whole process. Creating
 * a context triggers the loading, and objects made under one load must not be given back to the
 * library after an unload.
 */
#include "security_http/tls/qzvIdSSLOpenSSL.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "foundation/core/qzvIdThreadSafe.h"
#include "foundation/sockets/qzvIdWinsock2.h"
#include "foundation/text/qzvIdURI.h"
#include "platform/rtl/Classes.h"
#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"
#include "platform/rtl/Streams.h"
#include "platform/rtl/SysUtils.h"
#include "security_http/digest/qzvIdFIPS.h"

namespace qzv {

//--- Tables ----------------------------------------------------------------------

namespace {

// CRYPTO_LOCK: the library asks for the lock (else it gives it back).
constexpr int KCryptoLock = 1;

// SSL_get_error values.
constexpr int KSSLErrorNone = 0;
// The two "want" answers are not failures. The socket read and write loops repeat their call on
// them, and the look that must not wait turns them into "nothing there yet".
constexpr int KSSLErrorWantRead = 2;
constexpr int KSSLErrorWantWrite = 3;
// The peer closed the TLS stream in the orderly way. FailedCallResult turns just this answer into
// a result of 0, which is how callers tell a complete stream from a cut one.
constexpr int KSSLErrorZeroReturn = 6;
constexpr int KSSLErrorWantConnect = 7;
constexpr int KSSLErrorWantAccept = 8;

// The no-version options, in the order they are applied.
constexpr uint64_t KOpNoSSLv2 = 0x01000000;
// The bits do not rise with the versions: TLS 1.1 has 0x10000000 while TLS 1.2 has the smaller
// 0x08000000. Take an option by its name and do not derive one from its neighbour by shifting.
constexpr uint64_t KOpNoSSLv3 = 0x02000000;
constexpr uint64_t KOpNoTLSv1 = 0x04000000;
constexpr uint64_t KOpNoTLSv1_1 = 0x10000000;
constexpr uint64_t KOpNoTLSv1_2 = 0x08000000;
constexpr uint64_t KOpNoTLSv1_3 = 0x20000000;

// Protocol numbers as they stand on the wire, major 3 and a minor one above the TLS minor: 0x0303
// is TLS 1.2 and 0x0304 is TLS 1.3. They serve as bounds for the context's minimum and maximum.
constexpr long KTLS1Version = 0x0301;
constexpr long KTLS1_1Version = 0x0302;
constexpr long KTLS1_2Version = 0x0303;
constexpr long KTLS1_3Version = 0x0304;
// The first library version that speaks TLS 1.3.
constexpr uint32_t KFirstTLS13Library = 0x1010100F;

constexpr long KModeAutoRetry = 4;
constexpr int KVerifyFlagsMask = 0x0F;
// X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS.
constexpr unsigned KNoPartialWildcards = 0x4;

// ALPN selection answers.
constexpr int KTlsExtErrOk = 0;
// Tells the library that no protocol was picked. The handshake then goes on without an ALPN answer
// instead of being refused.
constexpr int KTlsExtErrNoAck = 3;

// BIO flags and control commands.
constexpr int KBioFlagsRead = 0x01;
constexpr int KBioFlagsWrite = 0x02;
constexpr int KBioFlagsShouldRetry = 0x08;
constexpr int KBioTypeSourceSink = 0x0400;
constexpr int KBioCtrlGetClose = 8;
constexpr int KBioCtrlSetClose = 9;
constexpr int KBioCtrlFlush = 11;
constexpr int KBioGetFd = 105;

// Error libraries and reasons pushed by the credential readers. The
// reasons "<library> lib" are common to every library; the 3.x generation
// marks them so (ERR_RFLAG_COMMON).
constexpr int KErrLibPEM = 9;
constexpr int KReasonSysLib = 2;
constexpr int KReasonBufLib = 7;
constexpr int KReasonPEMLib = 9;
constexpr int KReasonPKCS12Lib = 35;
constexpr int KReasonCommonFlag3 = 0x2 << 18;
constexpr int KPEMReasonNoStartLine = 108;
constexpr int KX509ReasonBadFileType = 100;
constexpr int KX509ReasonLoadingDefaults = 103;
constexpr int KSSLReasonBadFileType = 124;
// The 1.x function codes of the library's own loaders.
constexpr int KX509FuncByFileCtrl = 101;
constexpr int KX509FuncLoadCertFile = 111;
constexpr int KX509FuncLoadCertCrlFile = 112;
constexpr int KSSLFuncUseCertificateFile = 173;
constexpr int KSSLFuncUsePrivateKeyFile = 174;
constexpr int KSSLFuncLoadClientCAFile = 185;
constexpr int KSSLFuncUseCertificateChainFile = 220;
constexpr int KSSLFuncUseDHParamsFile = 0;
constexpr int KSSLFuncUsePKCS12File = 0;

constexpr int KLookupLoadFile = 1;

// Sizes of the library's text buffers.
constexpr int KNameOneLineSize = 2049;
constexpr int KCipherDescriptionSize = 1024;
constexpr int KPKCS12PasswordSize = 128;
constexpr size_t KMemoryReadChunk = 4096;

}  // namespace

//--- State -----------------------------------------------------------------------

namespace {

// The loaded flag; its lock serialises loading and unloading.
TIdThreadSafeBoolean& LoadedFlag() {
    static TIdThreadSafeBoolean LFlag;
    return LFlag;
}

// Null while no library is loaded. The three locks are made together by CreateCallbackLocks and
// freed together at unload, and TCallbackLock accepts a null one, so a callback needs no check of
// its own.
std::atomic<TIdCriticalSection*> GInfoLock{nullptr};
// Counts the loads: library objects of an earlier load are gone with it.
std::atomic<uint32_t> GLoadGeneration{0};
std::atomic<TIdCriticalSection*> GPasswordLock{nullptr};
std::atomic<TIdCriticalSection*> GVerifyLock{nullptr};

// Level 0 only.
std::atomic<TThreadList*> GLockList{nullptr};

// The library objects this unit makes once per load: the lookup method of
// the root-certificate reader and the method of the socket transport.
std::mutex& MethodsLock() {
    static std::mutex LLock;
    return LLock;
}
// Read and written under MethodsLock. Null means "not made in this load", so a later request tries
// again. FreeUnitMethods resets both pointers, which keeps an object of an earlier load from being
// handed to a newly loaded library.
PX509_LOOKUP_METHOD GLookupMethod = nullptr;
PBIO_METHOD GTransportMethod = nullptr;

// What other units keep of the library beyond one call, freed at unload.
// Defined before the unit's own clean-up object, so it outlives the unload
// that object runs at the end.
struct TUnloadSteps {
    // Guards both the counter and the list. Last is raised before use, so the first step gets the
    // number 1 and a holder can use 0 for "no step registered".
    std::mutex Lock;
    uint32_t Last = 0;
    std::vector<std::pair<uint32_t, std::function<void()>>> Steps;
} GUnloadSteps;
TUnloadSteps& UnloadSteps() { return GUnloadSteps; }

// Runs the steps in the order they were added, with the list locked throughout. A step must
// therefore not add or remove steps itself, since this mutex cannot be taken twice by one thread.
// The steps stay registered afterwards and run again at the next unload, so each has to cope with
// having nothing left to free.
void RunUnloadSteps() {
    TUnloadSteps& L = UnloadSteps();
    std::lock_guard<std::mutex> LGuard(L.Lock);
    for (auto& [LId, LStep] : L.Steps) LStep();
}

// Makes checking the flag and acting on it one step: a second thread that asks for the library
// waits here until the first has finished loading. Code under this guard still calls Value and
// SetValue on the flag, so its lock must remain one that the holding thread may enter again.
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

// Makes one critical section per library lock, where the position in the list is the lock's
// number. The list is published after it is complete, so a reader of GLockList sees either nothing
// or the full set.
void CreateLockList(int ACount) {
    auto LList = std::make_unique<TThreadList>();
    TList* LItems = LList->LockList();
    try {
        for (int I = 0; I < ACount; ++I) {
            // The pointer keeps ownership until Add has returned. If Add throws, this section is
            // freed by the pointer and the ones already listed are freed in the catch block, so
            // nothing is freed twice.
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

// The list is taken out of the global before its sections are deleted. Having none is normal,
// because the newer library generations do their own locking and CreateLockList is not called for
// them. The library's locking callback has to be withdrawn first, as UnloadTlsLibrary does.
void FreeLockList() {
    TThreadList* LList = GLockList.exchange(nullptr);
    if (!LList) return;
    TList* LItems = LList->LockList();
    for (void* P : *LItems) delete static_cast<TIdCriticalSection*>(P);
    LItems->Clear();
    LList->UnlockList();
    delete LList;
}

// Has to run while the library's functions are still bound, since the two free functions are
// looked up there. Where one is not bound the pointer is just dropped. Either way it ends null,
// and the next load builds a new object.
void FreeUnitMethods() {
    std::lock_guard<std::mutex> LGuard(MethodsLock());
    if (GLookupMethod) {
        if (auto* F = TlsFn<tfX509_LOOKUP_meth_free>()) F(GLookupMethod);
        GLookupMethod = nullptr;
    }
    if (GTransportMethod) {
        if (auto* F = TlsFn<tfBIO_meth_free>()) F(GTransportMethod);
        GTransportMethod = nullptr;
    }
}

void LockingCallbackThunk(int AMode, int AIndex, const char* AFile, int ALine) {
    TlsLockingCallback(AMode, AIndex, AFile, ALine);
}

}  // namespace

//--- Loading ---------------------------------------------------------------------

TIdCriticalSection* TlsInfoCallbackLock() { return GInfoLock.load(); }
TIdCriticalSection* TlsPasswordCallbackLock() { return GPasswordLock.load(); }
TIdCriticalSection* TlsVerifyCallbackLock() { return GVerifyLock.load(); }

// LockList hands out the list locked, so the UnlockList after counting is part of the read. The
// answer is 0 before loading and also for library generations that bring their own locking.
int32_t TlsLockCount() {
    TThreadList* LList = GLockList.load();
    if (!LList) return 0;
    int32_t LCount = LList->LockList()->Count();
    LList->UnlockList();
    return LCount;
}

// The list is locked just for the lookup and released before waiting on the section. If it stayed
// locked, a thread blocked in Enter would keep the holder of that section from getting in here to
// leave it, and both would hang. The mode is a set of bits: 9 (lock and write) has bit 1 and
// enters, 10 (unlock and write) has not and leaves.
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

// Safe to call as often as needed from the caller's view of order: the flag is tested under the
// guard, and it is set as the last step, after the locks and the version number are in place. A
// false result means binding or the old generation's initialisation failed, and the flag then
// stays unset.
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
        // The old generation has to be initialised by its user: ciphers, digests and error texts
        // are registered and random data is seeded by hand. The newer generations do this
        // themselves at first use, which is why the other branch is so short.
        auto* LInit = TlsFn<tfSSL_library_init>();
        if (!LInit || LInit() <= 0) return false;
        CreateCallbackLocks();
        auto* LNumLocks = TlsFn<tfCRYPTO_num_locks>();
        // The sections must exist before the callback below is installed, because
        // TlsLockingCallback asserts on the list and the library may take a lock at once. With a
        // count of 41, for example, the valid indexes are 0 to 40.
        CreateLockList(LNumLocks ? LNumLocks() : 0);
        if (auto* F = TlsFn<tfCRYPTO_set_locking_callback>()) F(LockingCallbackThunk);
    } else {
        CreateCallbackLocks();
        auto* LVersion = TlsFn<tfOpenSSL_version_num>();
        // SetupContext compares this number with the first library that speaks TLS 1.3. A version
        // of 0, used when the library cannot tell, stays below that bound and caps sessions at TLS
        // 1.2.
        SetTlsLibraryVersionNumber(LVersion ? static_cast<uint32_t>(LVersion()) : 0);
    }
    GLoadGeneration.fetch_add(1);
    LoadedFlag().SetValue(true);
    return true;
}

// Lets an object find out whether the library it came from is still the loaded one. A context made
// under load 1 holds 1, after the unload it compares with 0, and after a new load with 2, so it
// differs in both cases and its pointer is left alone.
uint32_t TlsLoadGeneration() { return TlsLibraryLoaded() ? GLoadGeneration.load() : 0; }

// Takes over the function and returns the number that RemoveTlsUnloadStep needs. The owner of
// whatever the function captures must remove the step before that goes away, since the step is
// otherwise called at the next unload.
uint32_t AddTlsUnloadStep(std::function<void()> AStep) {
    TUnloadSteps& L = UnloadSteps();
    std::lock_guard<std::mutex> LGuard(L.Lock);
    L.Steps.emplace_back(++L.Last, std::move(AStep));
    return L.Last;
}

// Waits while an unload is running the steps, because that holds the same lock. Once this returns,
// the step is not running and will not be started, so its captured data may be destroyed. An
// unknown number removes nothing.
void RemoveTlsUnloadStep(uint32_t AStep) {
    TUnloadSteps& L = UnloadSteps();
    std::lock_guard<std::mutex> LGuard(L.Lock);
    std::erase_if(L.Steps, [AStep](const auto& AEntry) { return AEntry.first == AStep; });
}

// The order matters. The registered steps and the method objects call library functions and so
// come before the files are unloaded. The locking callback is withdrawn before its sections are
// deleted. The flag is cleared last, under the guard, so another thread cannot start loading
// halfway through.
void UnloadTlsLibrary() {
    TLoadedFlagGuard LGuard;
    RunUnloadSteps();
    FreeUnitMethods();
    if (auto* F = TlsFn<tfCRYPTO_set_locking_callback>()) F(nullptr);
    CleanupRandom();
    UnloadTlsLibraryFiles();
    FreeCallbackLocks();
    FreeLockList();
    SetTlsLibraryVersionNumber(0);
    LoadedFlag().SetValue(false);
}

//--- Helpers -----------------------------------------------------------------------

namespace {

// Holds one of the callback locks (which exist while the library is
// loaded) for a scope.
class TCallbackLock {
public:
    explicit TCallbackLock(TIdCriticalSection* ALock) : FLock(ALock) {
        if (FLock) FLock->Enter();
    }
    TCallbackLock(const TCallbackLock&) = delete;
    TCallbackLock& operator=(const TCallbackLock&) = delete;
    ~TCallbackLock() {
        if (FLock) FLock->Leave();
    }

private:
    TIdCriticalSection* FLock;
};

// A library callback must not change the socket error of the call that
// triggered it: the error is read first and put back on every way out.
class TKeepSocketError {
public:
    // Remembers whether the socket library was there at the start, so that the destructor makes
    // the same choice. Without it there is no error to read and none is put back.
    TKeepSocketError() : FKept(WinsockLibraryLoaded()) {
        if (FKept) FError = WSAGetLastError();
    }
    TKeepSocketError(const TKeepSocketError&) = delete;
    TKeepSocketError& operator=(const TKeepSocketError&) = delete;
    ~TKeepSocketError() {
        if (FKept) WSASetLastError(FError);
    }

private:
    bool FKept;
    int FError = 0;
};

// The library works out the kind of a failed TLS call from the result and from this thread's error
// queue. An entry left by an earlier call would make a harmless "want read" look like a real
// failure, so the queue is emptied before TLS calls whose error is examined.
void ClearErrorQueue() {
    if (auto* F = TlsFn<tfERR_clear_error>()) F();
}

// Text in the system's code page, as the library takes it.
std::string ToAnsi(const String& AText) {
    TIdBytes LBytes = TextToIdBytes(AText, IdTextEncodingOSDefault());
    return std::string(LBytes.begin(), LBytes.end());
}

String FromLibraryText(const char* AText) { return AText ? String(AText) : String(); }

}  // namespace

// Fills from the right and leaves the zeros it started with: 0x1A2B with 8 digits gives
// "00001a2b". A value too wide for the digits loses its upper part, so 0x1FF with 2 digits gives
// "ff". ADigits must not be negative.
String LowerHex(uint32_t AValue, int32_t ADigits) {
    static constexpr char KDigits[] = "0123456789abcdef";
    String LResult(static_cast<size_t>(ADigits), '0');
    for (int32_t I = ADigits - 1; I >= 0 && AValue != 0; --I, AValue >>= 4) LResult[I] = KDigits[AValue & 0xF];
    return LResult;
}

// The bytes 0x0A and 0xFF give "0a:ff". The colon goes before each byte except the first, so there
// is none at the end, and no bytes give an empty text.
String BytesToHexColons(const uint8_t* AData, size_t ALength) {
    String LResult;
    for (size_t I = 0; I < ALength; ++I) {
        if (I > 0) LResult += ':';
        LResult += LowerHex(AData[I], 2);
    }
    return LResult;
}

//--- Credential files ----------------------------------------------------------------

namespace {

// The flag marks a reason as shared by the error libraries: under 3.x the system reason 2 becomes
// 0x80002, while the older levels get the plain 2. Reasons that belong to one library, such as a
// bad file type, must not pass through here.
int32_t CommonReason(int32_t ALibrary) {
    return TlsApiLevel() == TlsApiLevel_3_0 ? (ALibrary | KReasonCommonFlag3) : ALibrary;
}

void PutCommonX509Error(int32_t AFunction, int32_t ALibrary) { PutX509Error(AFunction, CommonReason(ALibrary)); }
void PutCommonSSLError(int32_t AFunction, int32_t ALibrary) { PutSSLError(AFunction, CommonReason(ALibrary)); }

// A file's whole content in a read-only memory BIO. A file that cannot be
// read, or a BIO that cannot be made, leaves an error of the given library
// and function on the queue.
class TFileBio {
public:
    // The memory BIO reads straight from the stream's buffer and does not copy it, so the stream
    // has to live as long as the BIO. The destructor keeps that order, as its body frees the BIO
    // before the members are destroyed. Callers test Bio() for null and return, because the error
    // is already queued by then.
    TFileBio(const String& AFile, bool AX509Library, int32_t AFunction) {
        auto LPut = [&](int32_t ALibrary) {
            if (AX509Library) {
                PutCommonX509Error(AFunction, ALibrary);
            } else {
                PutCommonSSLError(AFunction, ALibrary);
            }
        };
        try {
            FStream.LoadFromFile(AFile);
        } catch (const Exception&) {
            LPut(KReasonSysLib);
            return;
        }
        auto* LNew = TlsFn<tfBIO_new_mem_buf>();
        FBio = LNew ? LNew(FStream.Memory(), static_cast<int>(FStream.Size())) : nullptr;
        if (!FBio) LPut(KReasonBufLib);
    }
    TFileBio(const TFileBio&) = delete;
    TFileBio& operator=(const TFileBio&) = delete;
    ~TFileBio() {
        if (FBio) TlsFn<tfBIO_free>()(FBio);
    }
    PBIO Bio() const { return FBio; }

private:
    TMemoryStream FStream;
    PBIO FBio = nullptr;
};

// For items read without a context: an encrypted item fails instead of
// asking on the terminal (the library's default).
int NoPasswordCallback(char* ABuffer, int ASize, int, void*) {
    // The buffer gets a terminator besides the returned count, because TPKCS12Content ignores the
    // count and reads the buffer as a C string.
    if (ABuffer && ASize > 0) ABuffer[0] = 0;
    return 0;
}

// The password callback and user data the context carries.
void ContextPasswordCallback(PSSL_CTX AContext, TPEMPasswordCallback& VCallback, void*& VUserData) {
    // For a context built by SetupContext this yields PasswordCallback with the TIdSSLContext as
    // user data, so reading an encrypted file ends in the owner's password event. If the context
    // has no callback, or the getter is not bound, NoPasswordCallback is used and VCallback is not
    // null for the caller.
    auto* LGetCallback = TlsFn<tfSSL_CTX_get_default_passwd_cb>();
    auto* LGetUserData = TlsFn<tfSSL_CTX_get_default_passwd_cb_userdata>();
    VCallback = LGetCallback ? LGetCallback(AContext) : nullptr;
    VUserData = LGetUserData ? LGetUserData(AContext) : nullptr;
    if (!VCallback) VCallback = NoPasswordCallback;
}

// PEM readers have no separate sign for the end of a file: they fail with "no start line". After
// at least one good item that failure is the normal end, while a different one means a damaged
// item. The error is peeked at and stays queued, so the caller decides whether to clear or report
// it.
bool LastErrorIsNoStartLine() {
    auto* F = TlsFn<tfERR_peek_last_error>();
    uint32_t LCode = F ? static_cast<uint32_t>(F()) : 0;
    return LCode != 0 && ErrorLibraryOf(LCode) == KErrLibPEM && ErrorReasonOf(LCode) == KPEMReasonNoStartLine;
}

// Nothing to give back once the library is gone.
void FreeCertificate(PX509 ACertificate) {
    auto* LFree = TlsFn<tfX509_free>();
    if (ACertificate && LFree) LFree(ACertificate);
}

// The library's X509_INFO begins with its certificate and its revocation
// list (the record has kept that layout in every generation).
struct TX509InfoHead {
    // A view onto the start of a record that the library made and owns. The order of the two
    // pointers is the layout itself, and the real record is longer, so do not create one of these
    // or use its size.
    PX509 x509;
    PX509_CRL crl;
};

// The store takes its own reference, so a certificate is freed here right after being added. A PEM
// file with three certificates returns 3. If an add fails the answer is 0, though certificates
// added before it remain in the store. A file without a certificate also returns 0, with the
// reader's error left queued.
int32_t AddCertificatesToStore(PX509_STORE AStore, const String& AFile, int32_t AType) {
    TFileBio LFile(AFile, true, KX509FuncLoadCertFile);
    if (!LFile.Bio()) return 0;
    auto* LAdd = TlsFn<tfX509_STORE_add_cert>();
    int32_t LCount = 0;
    if (AType == Id_SSL_FILETYPE_PEM) {
        for (;;) {
            PX509 LCert = TlsFn<tfPEM_read_bio_X509_AUX>()(LFile.Bio(), nullptr, NoPasswordCallback, nullptr);
            if (!LCert) break;
            int LAdded = LAdd(AStore, LCert);
            FreeCertificate(LCert);
            if (!LAdded) return 0;
            ++LCount;
        }
        if (LCount > 0 && LastErrorIsNoStartLine()) {
            ClearErrorQueue();
            return LCount;
        }
        return 0;
    }
    if (AType == Id_SSL_FILETYPE_ASN1) {
        // The binary form holds a single certificate, so the answer on this path is 1 or 0 and
        // there is no loop.
        PX509 LCert = TlsFn<tfd2i_X509_bio>()(LFile.Bio(), nullptr);
        if (!LCert) {
            PutCommonX509Error(KX509FuncLoadCertFile, KReasonBufLib);
            return 0;
        }
        int LAdded = LAdd(AStore, LCert);
        FreeCertificate(LCert);
        return LAdded ? 1 : 0;
    }
    PutX509Error(KX509FuncLoadCertFile, KX509ReasonBadFileType);
    return 0;
}

// Reads certificates and revocation lists in one pass and counts both: two certificates and one
// list return 3. Other kinds of item in the file are passed over. A file type other than PEM goes
// to the reader for plain certificates. A failed add makes the whole answer 0, even when earlier
// items are already in the store.
int32_t AddPEMItemsToStore(PX509_STORE AStore, const String& AFile, int32_t AType) {
    if (AType != Id_SSL_FILETYPE_PEM) return AddCertificatesToStore(AStore, AFile, AType);
    TFileBio LFile(AFile, true, KX509FuncLoadCertCrlFile);
    if (!LFile.Bio()) return 0;
    PSTACK LItems = TlsFn<tfPEM_X509_INFO_read_bio>()(LFile.Bio(), nullptr, NoPasswordCallback, nullptr);
    if (!LItems) {
        PutCommonX509Error(KX509FuncLoadCertCrlFile, KReasonPEMLib);
        return 0;
    }
    int32_t LCount = 0;
    bool LFailed = false;
    const int N = TlsFn<tfsk_num>()(LItems);
    for (int I = 0; I < N && !LFailed; ++I) {
        auto* LItem = static_cast<const TX509InfoHead*>(TlsFn<tfsk_value>()(LItems, I));
        if (LItem->x509) {
            if (!TlsFn<tfX509_STORE_add_cert>()(AStore, LItem->x509)) {
                LFailed = true;
                break;
            }
            ++LCount;
        }
        if (LItem->crl) {
            if (!TlsFn<tfX509_STORE_add_crl>()(AStore, LItem->crl)) {
                LFailed = true;
                break;
            }
            ++LCount;
        }
    }
    // Frees the records together with the certificates and lists inside them. Those that were
    // added live on through the store's own references, so this is needed after success and
    // failure alike.
    TlsFn<tfsk_pop_free>()(LItems, TlsFn<tfX509_INFO_free>());
    return LFailed ? 0 : LCount;
}

PX509_STORE StoreOf(PX509_LOOKUP ALookup) {
    auto* F = TlsFn<tfX509_LOOKUP_get_store>();
    return F && ALookup ? F(ALookup) : nullptr;
}

// The library calls this from C code, which an exception must not cross. A failure of that kind is
// answered with 0, the same as a file that could not be loaded.
int LookupControlThunk(PX509_LOOKUP ALookup, int ACommand, const char* AArgument, long AType, char** ARet) {
    try {
        return FileLookupControl(ALookup, ACommand, AArgument, AType, ARet);
    } catch (...) {
        return 0;
    }
}

// The lookup method "Load file into cache", made once per load; null when
// the library cannot make methods (its 1.0 generation).
PX509_LOOKUP_METHOD LookupMethod() {
    // Held while looking and making, so that two threads do not both create the method. If the
    // library returns null nothing is remembered, and the next call tries again.
    std::lock_guard<std::mutex> LGuard(MethodsLock());
    if (!GLookupMethod) {
        auto* LNew = TlsFn<tfX509_LOOKUP_meth_new>();
        auto* LSetCtrl = TlsFn<tfX509_LOOKUP_meth_set_ctrl>();
        if (!LNew || !LSetCtrl) return nullptr;
        GLookupMethod = LNew(RSOSSLLookupMethodName);
        if (GLookupMethod) LSetCtrl(GLookupMethod, LookupControlThunk);
    }
    return GLookupMethod;
}

}  // namespace

// The file goes through a lookup object whose control function is LookupControlThunk, and from
// there to FileLookupControl and LoadPEMFileIntoStore. Where the library cannot make such methods,
// the same reader is called directly. A failing file ends the call before the folders are tried.
// With both names empty the result is 0, so callers ask only when there is something to load.
int32_t LoadVerifyLocations(PX509_STORE AStore, const String& AFile, const String& AFolders) {
    if (!AFile.empty()) {
        if (PX509_LOOKUP_METHOD LMethod = LookupMethod()) {
            PX509_LOOKUP LLookup = TlsFn<tfX509_STORE_add_lookup>()(AStore, LMethod);
            if (!LLookup || LoadLookupFile(LLookup, AFile.c_str(), Id_SSL_FILETYPE_PEM) != 1) return 0;
        } else if (AddPEMItemsToStore(AStore, AFile, Id_SSL_FILETYPE_PEM) <= 0) {
            return 0;
        }
    }
    if (!AFolders.empty()) {
        if (TlsFn<tfX509_STORE_load_locations>()(AStore, nullptr, ToAnsi(AFolders).c_str()) != 1) return 0;
    }
    return (!AFile.empty() || !AFolders.empty()) ? 1 : 0;
}

// Handles the one command "load a file" and answers 0 to others. For the default type the
// environment variable named by the library is tried first, an empty value counts as unset, and
// then the library's built-in path is used. PEM files may bring revocation lists too, while the
// remaining types are read as a single certificate or refused.
int FileLookupControl(PX509_LOOKUP ALookup, int ACommand, const char* AArgument, long AType, char**) {
    if (ACommand != KLookupLoadFile) return 0;
    const int32_t LType = static_cast<int32_t>(AType);
    if (LType == Id_SSL_FILETYPE_PEM) return LoadPEMFileIntoStore(ALookup, FromLibraryText(AArgument), LType) > 0 ? 1 : 0;
    if (LType == Id_X509_FILETYPE_DEFAULT) {
        String LFile;
        if (const char* LName = TlsFn<tfX509_get_default_cert_file_env>()()) {
            if (const char* LValue = std::getenv(LName)) LFile = LValue;
        }
        if (LFile.empty()) LFile = FromLibraryText(TlsFn<tfX509_get_default_cert_file>()());
        int32_t LCount = LoadPEMFileIntoStore(ALookup, LFile, Id_SSL_FILETYPE_PEM);
        if (LCount == 0) PutX509Error(KX509FuncByFileCtrl, KX509ReasonLoadingDefaults);
        return LCount > 0 ? 1 : 0;
    }
    return LoadCertificateFileIntoStore(ALookup, FromLibraryText(AArgument), LType) > 0 ? 1 : 0;
}

int32_t LoadCertificateFileIntoStore(PX509_LOOKUP ALookup, const String& AFile, int32_t AType) {
    PX509_STORE LStore = StoreOf(ALookup);
    return LStore ? AddCertificatesToStore(LStore, AFile, AType) : 0;
}

int32_t LoadPEMFileIntoStore(PX509_LOOKUP ALookup, const String& AFile, int32_t AType) {
    PX509_STORE LStore = StoreOf(ALookup);
    return LStore ? AddPEMItemsToStore(LStore, AFile, AType) : 0;
}

// The first certificate in the file is the context's own, and those after it become its chain in
// file order. The error queue must be empty at the start, because the code below takes a queued
// error as a failure of this file.
int32_t UseCertificateChainFile(PSSL_CTX AContext, const String& AFile) {
    ClearErrorQueue();
    TFileBio LFile(AFile, false, KSSLFuncUseCertificateChainFile);
    if (!LFile.Bio()) return 0;
    TPEMPasswordCallback LCallback;
    void* LUserData;
    ContextPasswordCallback(AContext, LCallback, LUserData);
    PX509 LCert = TlsFn<tfPEM_read_bio_X509_AUX>()(LFile.Bio(), nullptr, LCallback, LUserData);
    if (!LCert) {
        PutCommonSSLError(KSSLFuncUseCertificateChainFile, KReasonPEMLib);
        return 0;
    }
    auto* LPeek = TlsFn<tfERR_peek_error>();
    // A result of success is not enough here: the library can accept the certificate and still
    // leave an error behind, for example about a key that does not match. The queue was emptied on
    // entry, so an entry found now came from this file and turns the result into 0.
    int32_t LResult = TlsFn<tfSSL_CTX_use_certificate>()(AContext, LCert);
    if (LPeek && LPeek() != 0) LResult = 0;
    if (LResult) {
        // Drops the chain of an earlier load, or a second certificate file would add its chain to
        // the old one.
        ClearContextChainCerts(AContext);
        for (;;) {
            PX509 LChain = ReadPEMX509(LFile.Bio(), nullptr, LCallback, LUserData);
            if (!LChain) break;
            // On success the context owns the chain certificate, so it is not freed here. On
            // failure it still belongs to this loop and has to be.
            if (!AddContextChainCert(AContext, LChain)) {
                FreeCertificate(LChain);
                LResult = 0;
                break;
            }
        }
        if (LResult) {
            if (LastErrorIsNoStartLine()) {
                ClearErrorQueue();
            } else {
                LResult = 0;
            }
        }
    }
    FreeCertificate(LCert);
    return LResult;
}

// Uses the first certificate of a PEM file and ignores further ones, unlike the chain reader. The
// context keeps its own reference, so the certificate is freed here whether or not it was
// accepted.
int32_t UseCertificateFile(PSSL_CTX AContext, const String& AFile, int32_t AType) {
    TFileBio LFile(AFile, false, KSSLFuncUseCertificateFile);
    if (!LFile.Bio()) return 0;
    PX509 LCert = nullptr;
    if (AType == Id_SSL_FILETYPE_PEM) {
        TPEMPasswordCallback LCallback;
        void* LUserData;
        ContextPasswordCallback(AContext, LCallback, LUserData);
        LCert = ReadPEMX509(LFile.Bio(), nullptr, LCallback, LUserData);
    } else if (AType == Id_SSL_FILETYPE_ASN1) {
        LCert = TlsFn<tfd2i_X509_bio>()(LFile.Bio(), nullptr);
    } else {
        PutSSLError(KSSLFuncUseCertificateFile, KSSLReasonBadFileType);
        return 0;
    }
    if (!LCert) {
        PutCommonSSLError(KSSLFuncUseCertificateFile, AType == Id_SSL_FILETYPE_PEM ? KReasonPEMLib : KReasonBufLib);
        return 0;
    }
    int32_t LResult = TlsFn<tfSSL_CTX_use_certificate>()(AContext, LCert);
    FreeCertificate(LCert);
    return LResult;
}

// The password callback is consulted for PEM keys, while the binary form is read without one.
// Whether the key fits the certificate is not settled by the result; LoadKey checks that
// afterwards.
int32_t UsePrivateKeyFile(PSSL_CTX AContext, const String& AFile, int32_t AType) {
    TFileBio LFile(AFile, false, KSSLFuncUsePrivateKeyFile);
    if (!LFile.Bio()) return 0;
    PEVP_PKEY LKey = nullptr;
    if (AType == Id_SSL_FILETYPE_PEM) {
        TPEMPasswordCallback LCallback;
        void* LUserData;
        ContextPasswordCallback(AContext, LCallback, LUserData);
        LKey = ReadPEMPrivateKey(LFile.Bio(), nullptr, LCallback, LUserData);
    } else if (AType == Id_SSL_FILETYPE_ASN1) {
        LKey = TlsFn<tfd2i_PrivateKey_bio>()(LFile.Bio(), nullptr);
    } else {
        PutSSLError(KSSLFuncUsePrivateKeyFile, KSSLReasonBadFileType);
        return 0;
    }
    if (!LKey) {
        PutCommonSSLError(KSSLFuncUsePrivateKeyFile, AType == Id_SSL_FILETYPE_PEM ? KReasonPEMLib : KReasonBufLib);
        return 0;
    }
    int32_t LResult = TlsFn<tfSSL_CTX_use_PrivateKey>()(AContext, LKey);
    TlsFn<tfEVP_PKEY_free>()(LKey);
    return LResult;
}

namespace {

// Key and certificate of a PKCS#12 file, its password asked from the
// context's callback (as a read). The file's CA certificates are not used.
struct TPKCS12Content {
    // Key and Certificate belong to this object and are freed by its destructor. The context calls
    // that receive them take references of their own, so the object may go away right after such a
    // call. Loaded can be true with one of the two still null, since a file may hold just a key or
    // just a certificate.
    PEVP_PKEY Key = nullptr;
    PX509 Certificate = nullptr;
    bool Loaded = false;

    TPKCS12Content(PSSL_CTX AContext, const String& AFile) {
        TFileBio LFile(AFile, false, KSSLFuncUsePKCS12File);
        if (!LFile.Bio()) return;
        char LPassword[KPKCS12PasswordSize + 1] = {};
        TPEMPasswordCallback LCallback;
        void* LUserData;
        ContextPasswordCallback(AContext, LCallback, LUserData);
        // The callback is asked before the file is decoded, so an owner's password event also
        // fires for a file that needs no password. It may fill 128 bytes, and the extra byte
        // behind them guarantees the terminator that the parser relies on.
        LCallback(LPassword, KPKCS12PasswordSize, 0, LUserData);
        LPassword[KPKCS12PasswordSize] = 0;
        PPKCS12 LPKCS12 = TlsFn<tfd2i_PKCS12_bio>()(LFile.Bio(), nullptr);
        if (!LPKCS12) {
            PutCommonSSLError(KSSLFuncUsePKCS12File, KReasonPKCS12Lib);
            return;
        }
        PSTACK LCAs = nullptr;
        if (TlsFn<tfPKCS12_parse>()(LPKCS12, LPassword, &Key, &Certificate, &LCAs) == 1) {
            Loaded = true;
        } else {
            PutCommonSSLError(KSSLFuncUsePKCS12File, KReasonPKCS12Lib);
        }
        std::memset(LPassword, 0, sizeof(LPassword));
        // The parser gives the caller a stack of the file's CA certificates. Nothing here uses it,
        // but it must be freed with its elements.
        if (LCAs) TlsFn<tfsk_pop_free>()(LCAs, reinterpret_cast<void (*)(void*)>(TlsFn<tfX509_free>()));
        TlsFn<tfPKCS12_free>()(LPKCS12);
    }
    TPKCS12Content(const TPKCS12Content&) = delete;
    TPKCS12Content& operator=(const TPKCS12Content&) = delete;
    ~TPKCS12Content() {
        FreeCertificate(Certificate);
        if (Key) TlsFn<tfEVP_PKEY_free>()(Key);
    }
};

}  // namespace

int32_t LoadPKCS12Certificate(PSSL_CTX AContext, const String& AFile) {
    TPKCS12Content LContent(AContext, AFile);
    if (!LContent.Loaded || !LContent.Certificate) return 0;
    return TlsFn<tfSSL_CTX_use_certificate>()(AContext, LContent.Certificate);
}

// Opens and decodes the file anew. When certificate and key name the same PKCS#12 file, as is
// usual, the file is read and the password asked once for each of them.
int32_t LoadPKCS12PrivateKey(PSSL_CTX AContext, const String& AFile) {
    TPKCS12Content LContent(AContext, AFile);
    if (!LContent.Loaded || !LContent.Key) return 0;
    return TlsFn<tfSSL_CTX_use_PrivateKey>()(AContext, LContent.Key);
}

// PEM is the one form accepted, and the type is checked before the file is opened. The parameters
// are freed here after they were handed over, whatever the context answered.
int32_t UseDHParamsFile(PSSL_CTX AContext, const String& AFile, int32_t AType) {
    if (AType != Id_SSL_FILETYPE_PEM) {
        PutSSLError(KSSLFuncUseDHParamsFile, KSSLReasonBadFileType);
        return 0;
    }
    TFileBio LFile(AFile, false, KSSLFuncUseDHParamsFile);
    if (!LFile.Bio()) return 0;
    TPEMPasswordCallback LCallback;
    void* LUserData;
    ContextPasswordCallback(AContext, LCallback, LUserData);
    PDH LDH = ReadPEMDHParams(LFile.Bio(), nullptr, LCallback, LUserData);
    if (!LDH) {
        PutCommonSSLError(KSSLFuncUseDHParamsFile, KReasonPEMLib);
        return 0;
    }
    int32_t LResult = static_cast<int32_t>(SetContextTempDH(AContext, LDH));
    TlsFn<tfDH_free>()(LDH);
    return LResult;
}

namespace {

// The stack passes the addresses of its slots, not the elements, so each argument is a pointer to
// a name pointer and needs one more step before the names can be compared.
int CompareNames(const void* const* A, const void* const* B) {
    return TlsFn<tfX509_NAME_cmp>()(*reinterpret_cast<const ::X509_name_st* const*>(A),
                                    *reinterpret_cast<const ::X509_name_st* const*>(B));
}

void FreeNameStack(PSTACK AStack) {
    if (AStack) TlsFn<tfsk_pop_free>()(AStack, reinterpret_cast<void (*)(void*)>(TlsFn<tfX509_NAME_free>()));
}

}  // namespace

// Collects the subject names of the certificates in a PEM file, each name once, in the order of
// first appearance. The caller owns the returned stack and its names. LSeen holds the same
// pointers for the duplicate search and owns nothing. A file without a certificate gives null,
// because the result stack is made when the first one has been read.
PSTACK LoadClientCANames(const String& AFile) {
    TFileBio LFile(AFile, false, KSSLFuncLoadClientCAFile);
    if (!LFile.Bio()) return nullptr;
    PSTACK LSeen = TlsFn<tfsk_new>()(CompareNames);
    if (!LSeen) {
        PutCommonSSLError(KSSLFuncLoadClientCAFile, KReasonBufLib);
        return nullptr;
    }
    PSTACK LResult = nullptr;
    bool LFailed = false;
    for (;;) {
        PX509 LCert = ReadPEMX509(LFile.Bio(), nullptr, NoPasswordCallback, nullptr);
        if (!LCert) break;
        if (!LResult) LResult = TlsFn<tfsk_new_null>()();
        PX509_NAME LName = LResult ? DupX509Name(TlsFn<tfX509_get_subject_name>()(LCert)) : nullptr;
        FreeCertificate(LCert);
        if (!LName) {
            PutCommonSSLError(KSSLFuncLoadClientCAFile, KReasonBufLib);
            LFailed = true;
            break;
        }
        // A name seen before was duplicated for nothing and is freed at once. A new one goes into
        // both stacks, and the result stack is its owner.
        if (TlsFn<tfsk_find>()(LSeen, LName) >= 0) {
            TlsFn<tfX509_NAME_free>()(LName);
        } else {
            TlsFn<tfsk_push>()(LResult, LName);
            TlsFn<tfsk_push>()(LSeen, LName);
        }
    }
    // Frees the stack alone and leaves its elements: the names are still held by LResult. Freeing
    // them here as well would release them twice on the failure path just below.
    TlsFn<tfsk_free>()(LSeen);
    if (LFailed) {
        FreeNameStack(LResult);
        return nullptr;
    }
    if (LResult) ClearErrorQueue();  // the end of the file
    return LResult;
}

// Lets the library print into a memory BIO. The data pointer belongs to that BIO, so the bytes are
// copied before it is freed. An early return leaves the list as it was, and an empty print result
// clears it.
void CertificateToText(TStrings* AList, PX509 ACertificate) {
    auto* LPrint = TlsFn<tfX509_print>();
    if (!LPrint || !AList || !ACertificate) return;
    PBIO LBio = TlsFn<tfBIO_new>()(TlsFn<tfBIO_s_mem>()());
    if (!LBio) return;
    LPrint(LBio, ACertificate);
    char* LData = nullptr;
    long LLength = GetMemoryBioData(LBio, LData);
    TIdBytes LBytes;
    if (LData && LLength > 0) LBytes.assign(LData, LData + LLength);
    TlsFn<tfBIO_free>()(LBio);
    AList->SetText(IdTextEncodingUTF8()->GetString(LBytes));
}

//--- Certificate information ------------------------------------------------------------

namespace {

// Takes the number of the digest function and looks it up, so a digest the library does not have
// ends like a missing certificate: with a length of 0, which DigestText shows as an empty text. A
// SHA-256 value has 32 bytes and becomes 64 digits and 31 colons, 95 characters.
TIdSSLEVP_MD CertificateDigest(PX509 ACertificate, TTlsFunction AAlgorithm) {
    TIdSSLEVP_MD LResult;
    auto* LAlgorithm = reinterpret_cast<PEVP_MD (*)()>(TlsFunction(AAlgorithm));
    auto* LDigest = TlsFn<tfX509_digest>();
    if (!ACertificate || !LAlgorithm || !LDigest) return LResult;
    PEVP_MD LMD = LAlgorithm();
    unsigned int LLength = 0;
    if (!LMD || LDigest(ACertificate, LMD, LResult.MD, &LLength) != 1) return TIdSSLEVP_MD();
    LResult.Length = std::min<uint32_t>(LLength, sizeof(LResult.MD));
    return LResult;
}

String DigestText(const TIdSSLEVP_MD& AValue) { return BytesToHexColons(AValue.MD, AValue.Length); }

// Reads exactly ACount digits: from "20240131", index 4 and count 2 give 1. It fails when the text
// is too short or holds another character, and VValue is then not meaningful. The bounds test
// comes first, so the callers need not check the length.
bool ParseDigits(const String& AText, size_t AIndex, size_t ACount, int& VValue) {
    if (AIndex + ACount > AText.size()) return false;
    VValue = 0;
    for (size_t I = AIndex; I < AIndex + ACount; ++I) {
        if (AText[I] < '0' || AText[I] > '9') return false;
        VValue = VValue * 10 + (AText[I] - '0');
    }
    return true;
}

// A GeneralizedTime "YYYYMMDDhhmmss", optional fraction, then "Z" or a
// "+hhmm"/"-hhmm" offset (nothing after the seconds means UTC here).
TDateTime ParseGeneralizedTime(const String& AText) {
    // A failure anywhere gives 0, the value that the certificate date functions use for "no date".
    // The fields are taken from fixed positions, and TryEncodeDateTime rejects values that make no
    // real date, such as month 13.
    int Y, Mo, D, H, Mi, S;
    if (!ParseDigits(AText, 0, 4, Y) || !ParseDigits(AText, 4, 2, Mo) || !ParseDigits(AText, 6, 2, D) ||
        !ParseDigits(AText, 8, 2, H) || !ParseDigits(AText, 10, 2, Mi) || !ParseDigits(AText, 12, 2, S))
        return 0;
    size_t P = 14;
    if (P < AText.size() && (AText[P] == '.' || AText[P] == ',')) {
        ++P;
        while (P < AText.size() && AText[P] >= '0' && AText[P] <= '9') ++P;
    }
    int LOffsetMinutes = 0;
    if (P < AText.size() && (AText[P] == '+' || AText[P] == '-')) {
        int OH, OM;
        if (!ParseDigits(AText, P + 1, 2, OH) || !ParseDigits(AText, P + 3, 2, OM)) return 0;
        // An offset says how far local time is ahead of UTC, so it is subtracted below.
        // "20240131120000+0130" has an offset of 90 minutes and gives 10:30 UTC, and with "-0130"
        // the same clock time gives 13:30.
        LOffsetMinutes = (AText[P] == '-' ? -1 : 1) * (OH * 60 + OM);
    }
    TDateTime LResult;
    if (!TryEncodeDateTime(static_cast<uint16_t>(Y), static_cast<uint16_t>(Mo), static_cast<uint16_t>(D),
                           static_cast<uint16_t>(H), static_cast<uint16_t>(Mi), static_cast<uint16_t>(S), 0, LResult))
        return 0;
    return LResult - LOffsetMinutes / (24.0 * 60.0);
}

String ASN1TimeText(PASN1_TIME ATime) {
    auto* LLength = TlsFn<tfASN1_STRING_length>();
    auto* LData = TlsFn<tfASN1_STRING_get0_data>();
    if (!ATime || !LLength || !LData) return String();
    int N = LLength(ATime);
    const unsigned char* P = LData(ATime);
    return N > 0 && P ? String(reinterpret_cast<const char*>(P), static_cast<size_t>(N)) : String();
}

}  // namespace

TDateTime ASN1TimeToUTCDateTime(PASN1_TIME ATime) {
    if (!ATime) return 0;
    // The library's own conversion is preferred. Its year counts from 1900 and its month from 0,
    // so 124 and 0 mean January 2024. Where the function is not bound, the raw text of the time is
    // parsed instead.
    if (auto* LToTm = TlsFn<tfASN1_TIME_to_tm>()) {
        std::tm LTm{};
        if (LToTm(ATime, &LTm) != 1) return 0;
        TDateTime LResult;
        if (!TryEncodeDateTime(static_cast<uint16_t>(LTm.tm_year + 1900), static_cast<uint16_t>(LTm.tm_mon + 1),
                               static_cast<uint16_t>(LTm.tm_mday), static_cast<uint16_t>(LTm.tm_hour),
                               static_cast<uint16_t>(LTm.tm_min), static_cast<uint16_t>(LTm.tm_sec), 0, LResult))
            return 0;
        return LResult;
    }
    return ASN1TimeTextToUTCDateTime(ASN1TimeText(ATime));
}

TDateTime ASN1TimeTextToUTCDateTime(const String& AText) {
    // A GeneralizedTime starts with fourteen digits; a UTCTime has twelve.
    size_t LDigits = 0;
    while (LDigits < AText.size() && AText[LDigits] >= '0' && AText[LDigits] <= '9') ++LDigits;
    if (LDigits >= 14) return ParseGeneralizedTime(AText);
    uint16_t Y = 0, Mo = 0, D = 0, H = 0, Mi = 0, S = 0;
    int32_t TZH = 0, TZM = 0;
    ParseASN1UTCTime(AText, Y, Mo, D, H, Mi, S, TZH, TZM);
    TDateTime LResult;
    if (Y == 0 || !TryEncodeDateTime(Y, Mo, D, H, Mi, S, 0, LResult)) return 0;
    // The year 0 is how the parser's failure shows. The offset is subtracted as one sum of
    // minutes, which is right when both parts carry the sign: -5 and -30 make -330 minutes, moving
    // the result five and a half hours later.
    return LResult - (TZH * 60 + TZM) / (24.0 * 60.0);
}

String TIdX509Name::OneLine() const {
    if (!FName) return String();
    char LBuffer[KNameOneLineSize] = {};
    // One byte less than the buffer is offered, so the zero fill leaves a terminator in any case.
    // A longer name is cut to fit.
    TlsFn<tfX509_NAME_oneline>()(FName, LBuffer, KNameOneLineSize - 1);
    return String(LBuffer);
}

uint32_t TIdX509Name::Hash() const {
    if (!FName) return 0;
    void* LFunction = TlsFunction(tfX509_NAME_hash_ex);
    if (!LFunction) return 0;
    // One table entry stands for two functions with different parameters. Under 3.x it takes a
    // library context, a property query and a success flag besides the name, and under the older
    // levels the name alone. Calling it with the wrong list of parameters would be undefined,
    // hence the two casts.
    if (TlsApiLevel() == TlsApiLevel_3_0) {
        int LOk = 0;
        return static_cast<uint32_t>(
            reinterpret_cast<unsigned long (*)(const ::X509_name_st*, void*, const char*, int*)>(LFunction)(
                FName, nullptr, nullptr, &LOk));
    }
    return static_cast<uint32_t>(reinterpret_cast<unsigned long (*)(PX509_NAME)>(LFunction)(FName));
}

String TIdX509Name::HashAsString() const { return LowerHex(Hash(), 8); }

TIdSSLEVP_MD TIdX509Fingerprints::MD5() const {
    CheckMD5Permitted();
    return CertificateDigest(FX509, tfEVP_md5);
}
String TIdX509Fingerprints::MD5AsString() const { return DigestText(MD5()); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA1() const { return CertificateDigest(FX509, tfEVP_sha1); }
String TIdX509Fingerprints::SHA1AsString() const { return DigestText(SHA1()); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA224() const { return CertificateDigest(FX509, tfEVP_sha224); }
String TIdX509Fingerprints::SHA224AsString() const { return DigestText(SHA224()); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA256() const { return CertificateDigest(FX509, tfEVP_sha256); }
String TIdX509Fingerprints::SHA256AsString() const { return DigestText(SHA256()); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA384() const { return CertificateDigest(FX509, tfEVP_sha384); }
String TIdX509Fingerprints::SHA384AsString() const { return DigestText(SHA384()); }
TIdSSLEVP_MD TIdX509Fingerprints::SHA512() const { return CertificateDigest(FX509, tfEVP_sha512); }
String TIdX509Fingerprints::SHA512AsString() const { return DigestText(SHA512()); }

String TIdX509SigInfo::Signature() const {
    auto* LGet = TlsFn<tfX509_get0_signature>();
    if (!FX509 || !LGet) return String();
    const ::asn1_string_st* LSignature = nullptr;
    LGet(&LSignature, nullptr, FX509);
    if (!LSignature) return String();
    int N = TlsFn<tfASN1_STRING_length>()(LSignature);
    const unsigned char* P = TlsFn<tfASN1_STRING_get0_data>()(LSignature);
    return N > 0 && P ? BytesToHexColons(P, static_cast<size_t>(N)) : String();
}

int32_t TIdX509SigInfo::SigType() const { return FX509 ? CertificateSignatureKeyType(FX509) : 0; }

String TIdX509SigInfo::SigTypeAsString() const { return FromLibraryText(TlsFn<tfOBJ_nid2ln>()(SigType())); }

// With aCanFreeX509 the object gives back one reference when it is destroyed. Without it the
// certificate is borrowed and must outlive the object. The fingerprint and signature helpers hold
// the same pointer without a reference of their own. A null certificate is allowed, and the
// getters answer it with empty or zero values.
TIdX509::TIdX509(PX509 aX509, bool aCanFreeX509)
    : FX509(aX509),
      FCanFreeX509(aCanFreeX509),
      FFingerprints(new TIdX509Fingerprints(aX509)),
      FSigInfo(new TIdX509SigInfo(aX509)) {}

TIdX509::~TIdX509() {
    if (FCanFreeX509) FreeCertificate(FX509);
}

long TIdX509::Version() const { return FX509 ? CertificateVersion(FX509) : 0; }

String TIdX509::SerialNumber() const {
    if (!FX509) return String();
    PASN1_INTEGER LSerial = TlsFn<tfX509_get_serialNumber>()(FX509);
    if (!LSerial) return String();
    int N = TlsFn<tfASN1_STRING_length>()(LSerial);
    const unsigned char* P = TlsFn<tfASN1_STRING_get0_data>()(LSerial);
    return N > 0 && P ? BytesToHexColons(P, static_cast<size_t>(N)) : String();
}

// Made at the first request and kept. The name pointer inside belongs to the certificate, so the
// returned object may be used no longer than this one. The creation is not locked, so two threads
// must not share the object without care.
TIdX509Name* TIdX509::Subject() {
    if (!FSubject) FSubject.reset(new TIdX509Name(FX509 ? TlsFn<tfX509_get_subject_name>()(FX509) : nullptr));
    return FSubject.get();
}

TIdX509Name* TIdX509::Issuer() {
    if (!FIssuer) FIssuer.reset(new TIdX509Name(FX509 ? TlsFn<tfX509_get_issuer_name>()(FX509) : nullptr));
    return FIssuer.get();
}

TDateTime TIdX509::notBefore() const {
    if (!FX509) return 0;
    TDateTime LUtc = ASN1TimeToUTCDateTime(CertificateNotBefore(FX509));
    // 0 stands for "no date" and is passed on untouched. Shifting it to local time would turn it
    // into a small value that looks like a real date.
    return LUtc == 0 ? 0 : UTCToLocalDateTime(LUtc);
}

TDateTime TIdX509::notAfter() const {
    if (!FX509) return 0;
    TDateTime LUtc = ASN1TimeToUTCDateTime(CertificateNotAfter(FX509));
    return LUtc == 0 ? 0 : UTCToLocalDateTime(LUtc);
}

TIdSSLEVP_MD TIdX509::Fingerprint() const { return CertificateDigest(FX509, tfEVP_md5); }

String TIdX509::FingerprintAsString() const { return DigestText(Fingerprint()); }

TStrings* TIdX509::DisplayInfo() {
    if (!FDisplayInfo) {
        FDisplayInfo.reset(new TStringList());
        CertificateToText(FDisplayInfo.get(), FX509);
    }
    return FDisplayInfo.get();
}

//--- Options -------------------------------------------------------------------------------

uint8_t SSLVersionsToByte(const TIdSSLVersions& AValue) {
    // Each version sets the bit of its own enum number, so numbers 4 and 6 together give 16 + 64 =
    // 80. SSLVersionsFromByte reverses it. The enum numbers must stay at 7 or below to fit the
    // byte, and reordering the enum changes the meaning of stored bytes.
    uint8_t LResult = 0;
    for (int V = sslvSSLv2; V <= sslvTLSv1_3; ++V) {
        if (AValue.Contains(static_cast<TIdSSLVersion>(V))) LResult = static_cast<uint8_t>(LResult | (1u << V));
    }
    return LResult;
}

TIdSSLVersions SSLVersionsFromByte(uint8_t AValue) {
    TIdSSLVersions LResult;
    for (int V = sslvSSLv2; V <= sslvTLSv1_3; ++V) {
        if (AValue & (1u << V)) LResult.Include(static_cast<TIdSSLVersion>(V));
    }
    return LResult;
}

// The enum's order is the meaning here: the member with number 0 gives flag 1, number 1 gives 2,
// so both together give 3. The mask keeps the lowest four bits, which are the verify flags the
// library knows.
int32_t VerifyModeFlags(const TIdSSLVerifyModeSet& AValue) {
    int32_t LFlags = 0;
    for (int M = sslvrfPeer; M <= sslvrfVerifyPostHandshake; ++M) {
        if (AValue.Contains(static_cast<TIdSSLVerifyMode>(M))) LFlags |= 1 << M;
    }
    return LFlags & KVerifyFlagsMask;
}

void TIdSSLOptions::SetMethod(TIdSSLVersion AValue) {
    FMethod = AValue;
    FSSLVersions = AValue == sslvSSLv23 ? SSLVersionsFromByte(KAllSSLVersions) : TIdSSLVersions{AValue};
}

// Keeps the method and the set in step. A set with one definite version selects that version's
// method. Otherwise the flexible method is chosen: {TLS 1.2, TLS 1.3} stays as it is, while the
// flexible marker is taken out of the set and, if it stood alone, is replaced by the default set.
// An empty set given directly stays empty.
void TIdSSLOptions::SetSSLVersions(const TIdSSLVersions& AValue) {
    FSSLVersions = AValue;
    if (AValue.Count() == 1 && !AValue.Contains(sslvSSLv23)) {
        for (int V = sslvSSLv2; V <= sslvTLSv1_3; ++V) {
            if (AValue.Contains(static_cast<TIdSSLVersion>(V))) FMethod = static_cast<TIdSSLVersion>(V);
        }
        return;
    }
    FMethod = sslvSSLv23;
    if (FSSLVersions.Contains(sslvSSLv23)) {
        FSSLVersions.Exclude(sslvSSLv23);
        if (FSSLVersions.Empty()) FSSLVersions = SSLVersionsFromByte(KAllSSLVersions);
    }
}

void TIdSSLOptions::AssignTo(TPersistent& Dest) const {
    auto* LDest = dynamic_cast<TIdSSLOptions*>(&Dest);
    if (!LDest) {
        TPersistent::AssignTo(Dest);
        return;
    }
    LDest->RootCertFile = RootCertFile;
    LDest->CertFile = CertFile;
    LDest->KeyFile = KeyFile;
    LDest->DHParamsFile = DHParamsFile;
    LDest->SetMethod(FMethod);
    // Must follow SetMethod, which overwrites the version set: for the flexible method it fills in
    // the default set, and this call puts the source's own choice back.
    LDest->SetSSLVersions(FSSLVersions);
    LDest->Mode = Mode;
    LDest->VerifyMode = VerifyMode;
    LDest->VerifyDepth = VerifyDepth;
    LDest->VerifyDirs = VerifyDirs;
    LDest->CipherList = CipherList;
}

//--- Context -----------------------------------------------------------------------------------

namespace {

// When functions are known to be missing, the text also names the folder, the version and the
// functions, which separates a wrong library from one that was not found at all.
[[noreturn]] void RaiseCouldNotLoadLibrary() {
    String LMessage = RSOSSLCouldNotLoadSSLLibrary;
    String LMissing = MissingTlsFunctions();
    if (!LMissing.empty()) {
        LMessage += sLineBreak + String("***PATH*** ") + TlsLibraryFolder() + sLineBreak + "***VERSION*** " +
                    TlsLibraryVersionText() + sLineBreak + "***METHODS*** " + LMissing;
    }
    throw EIdOSSLCouldNotLoadSSLLibrary(LMessage);
}

struct TVersionOption {
    TIdSSLVersion Version;
    bool (*Offered)();
    uint64_t Option;
};

// Joins a version to the test of whether the library has it and to the option that turns it off.
// SetupContext walks the table in this order and skips versions the library does not offer. A new
// version needs a row here.
constexpr TVersionOption KVersionOptions[] = {
    {sslvSSLv2, LibraryOffersSSLv2, KOpNoSSLv2},       {sslvSSLv3, LibraryOffersSSLv3, KOpNoSSLv3},
    {sslvTLSv1, LibraryOffersTLSv1, KOpNoTLSv1},       {sslvTLSv1_1, LibraryOffersTLSv1_1, KOpNoTLSv1_1},
    {sslvTLSv1_2, LibraryOffersTLSv1_2, KOpNoTLSv1_2}, {sslvTLSv1_3, LibraryOffersTLSv1_3, KOpNoTLSv1_3},
};

// The three flavours of a method: client, server, general.
struct TMethodFlavours {
    TTlsFunction Client;
    TTlsFunction Server;
    TTlsFunction General;
};

// Returns null when the library does not have the chosen function, so that the caller can try
// another family. Modes other than client and server use the general flavour.
PSSL_METHOD CallMethod(const TMethodFlavours& AFlavours, TIdSSLMode AMode) {
    TTlsFunction LFunction = AMode == sslmClient ? AFlavours.Client
                             : AMode == sslmServer ? AFlavours.Server
                                                   : AFlavours.General;
    void* LAddress = TlsFunction(LFunction);
    return LAddress ? reinterpret_cast<PSSL_METHOD (*)()>(LAddress)() : nullptr;
}

constexpr TMethodFlavours KSSLv23Methods = {tfSSLv23_client_method, tfSSLv23_server_method, tfSSLv23_method};
constexpr TMethodFlavours KFlexibleMethods = {tfTLS_client_method, tfTLS_server_method, tfTLS_method};
constexpr TMethodFlavours KTLSv1Methods = {tfTLSv1_client_method, tfTLSv1_server_method, tfTLSv1_method};
constexpr TMethodFlavours KTLSv1_1Methods = {tfTLSv1_1_client_method, tfTLSv1_1_server_method, tfTLSv1_1_method};
constexpr TMethodFlavours KTLSv1_2Methods = {tfTLSv1_2_client_method, tfTLSv1_2_server_method, tfTLSv1_2_method};

bool ModernApiLevel() {
    const uint8_t L = TlsApiLevel();
    return L == TlsApiLevel_1_1 || L == TlsApiLevel_3_0;
}

}  // namespace

// This is where the library gets loaded for most uses, so making a context may throw. The
// generation is stored after loading and tells the destructor whether the library that made
// FContext is still there.
TIdSSLContext::TIdSSLContext() {
    if (!EnsureTlsLibraryLoaded()) RaiseCouldNotLoadLibrary();
    FGeneration = TlsLoadGeneration();
}

TIdSSLContext::~TIdSSLContext() {
    // After an unload the library context went with the library.
    if (FContext && FGeneration == TlsLoadGeneration()) TlsFn<tfSSL_CTX_free>()(FContext);
}

void TIdSSLContext::CopyOptions(const TIdSSLOptions& AOptions) {
    FRootCertFile = AOptions.RootCertFile;
    FCertFile = AOptions.CertFile;
    FKeyFile = AOptions.KeyFile;
    FDHParamsFile = AOptions.DHParamsFile;
    FVerifyDepth = AOptions.VerifyDepth;
    FVerifyMode = AOptions.VerifyMode;
    FVerifyDirs = AOptions.VerifyDirs;
    FCipherList = AOptions.CipherList;
    FMethod = AOptions.Method();
    FSSLVersions = AOptions.SSLVersions();
    FMode = AOptions.Mode;
}

PSSL_METHOD TIdSSLContext::SelectMethod() {
    if (FMode == sslmUnassigned) throw EIdOSSLModeNotSet();
    // SSL 2.0 and 3.0 are never offered: a request for either gets TLS 1.2.
    if (FMethod == sslvSSLv2 || FMethod == sslvSSLv3) FMethod = sslvTLSv1_2;
    PSSL_METHOD LMethod = nullptr;
    switch (FMethod) {
        case sslvSSLv23:
            // Several versions: the version-flexible method, bounded by the
            // version options and the minimum and maximum of the set.
            LMethod = ModernApiLevel() ? CallMethod(KFlexibleMethods, FMode) : CallMethod(KSSLv23Methods, FMode);
            // The general method can serve either side. The connect or accept call made later on
            // the session then decides its role.
            if (!LMethod && ModernApiLevel()) LMethod = CallMethod(KFlexibleMethods, sslmBoth);
            break;
        case sslvTLSv1:
            LMethod = CallMethod(KTLSv1Methods, FMode);
            break;
        case sslvTLSv1_1:
            LMethod = CallMethod(KTLSv1_1Methods, FMode);
            if (!LMethod) LMethod = CallMethod(KTLSv1Methods, FMode);
            break;
        case sslvTLSv1_2:
            LMethod = CallMethod(KTLSv1_2Methods, FMode);
            if (!LMethod) LMethod = CallMethod(KTLSv1Methods, FMode);
            break;
        case sslvTLSv1_3:
            LMethod = CallMethod(KFlexibleMethods, sslmBoth);
            if (!LMethod) LMethod = CallMethod(KTLSv1Methods, FMode);
            break;
        default:
            break;
    }
    if (!LMethod) throw EIdOSSLGetMethodError();
    return LMethod;
}

// Builds the library context from the copied settings, and a second call replaces the first
// result. The steps depend on each other: the password callback is set before the files are read,
// and the certificate is loaded before the key that is checked against it. If a step throws,
// FContext stays set and the destructor frees it.
void TIdSSLContext::SetupContext(bool AIsServer) {
    if (FContext) {
        TlsFn<tfSSL_CTX_free>()(FContext);
        FContext = nullptr;
    }
    FIsServer = AIsServer;
    if (FMode == sslmUnassigned) FMode = AIsServer ? sslmServer : sslmClient;
    PSSL_METHOD LMethod = SelectMethod();
    FContext = TlsFn<tfSSL_CTX_new>()(LMethod);
    if (!FContext) EIdOSSLCreatingContextError::RaiseException(RSOSSLCreatingContextError);

    // With the flexible method and a set of {TLS 1.2, TLS 1.3}, TLS 1.0 and 1.1 get their "no"
    // bits, and the bits for 1.2 and 1.3 are cleared in case a default had set them. SSL 2.0 and
    // 3.0 are turned off whatever the set says. A fixed-version method needs no clearing.
    for (const TVersionOption& V : KVersionOptions) {
        if (!V.Offered()) continue;
        const bool LNeverOn = V.Version == sslvSSLv2 || V.Version == sslvSSLv3;
        if (LNeverOn || !FSSLVersions.Contains(V.Version)) {
            SetContextOptions(FContext, V.Option);
        } else if (FMethod == sslvSSLv23) {
            ClearContextOptions(FContext, V.Option);
        }
    }
    if (ModernApiLevel()) {
        long LMin = KTLS1Version;
        if (FSSLVersions.Contains(sslvTLSv1_3) || FSSLVersions.Contains(sslvTLSv1_2)) {
            LMin = KTLS1_2Version;
        } else if (FSSLVersions.Contains(sslvTLSv1_1)) {
            LMin = KTLS1_1Version;
        }
        SetContextMinProtocol(FContext, LMin);
        // The highest version depends on the library and not on the set, since versions outside
        // the set were switched off above. A library number such as 0x1010006F lies below
        // 0x1010100F and gets TLS 1.2 as its ceiling, because it does not know the higher protocol
        // number.
        SetContextMaxProtocol(FContext, TlsLibraryVersionNumber() >= KFirstTLS13Library ? KTLS1_3Version
                                                                                          : KTLS1_2Version);
    }
    // A blocking read then carries on by itself past records without application data, for example
    // session tickets, instead of returning to the caller with a request to retry.
    SetContextMode(FContext, KModeAutoRetry);
    TlsFn<tfSSL_CTX_set_default_passwd_cb>()(FContext, PasswordCallback);
    // The context hands its own address to the library, and PasswordCallback casts it back. This
    // object must therefore not move or go away while the library context can still ask for a
    // password.
    TlsFn<tfSSL_CTX_set_default_passwd_cb_userdata>()(FContext, this);
    // The system's trusted roots are loaded first in any case. A root file or folder from the
    // options adds to them and does not replace them.
    TlsFn<tfSSL_CTX_set_default_verify_paths>()(FContext);
    if ((!FRootCertFile.empty() || !FVerifyDirs.empty()) && !LoadRootCert())
        EIdOSSLLoadingRootCertError::RaiseException(RSOSSLLoadingRootCertError);
    if (!FCertFile.empty() && !LoadCert()) EIdOSSLLoadingCertError::RaiseException(RSOSSLLoadingCertError);
    if (!FKeyFile.empty() && !LoadKey()) EIdOSSLLoadingKeyError::RaiseException(RSOSSLLoadingKeyError);
    if (!FDHParamsFile.empty() && !LoadDHParams())
        EIdOSSLLoadingDHParamsError::RaiseException(RSOSSLLoadingDHParamsError);
    if (FStatusInfoOn) SetContextInfoCallback(FContext, InfoCallback);
    if (!FCipherList.empty() && TlsFn<tfSSL_CTX_set_cipher_list>()(FContext, ToAnsi(FCipherList).c_str()) < 1)
        throw EIdOSSLSettingCipherError();
    // With an empty mode set nothing is called and the library's default stays, under which a
    // client does not insist on a valid peer. The client handler avoids that by putting sslvrfPeer
    // into its options when it is made.
    if (!FVerifyMode.Empty()) ApplyVerifyMode(FVerifyMode, FVerifyOn);
    if (AIsServer) {
        // Written byte by byte with the lowest first, so the value does not depend on the machine:
        // 0x01020304 becomes 04 03 02 01. The library ties cached sessions to this mark and wants
        // it on a server that verifies its clients and resumes sessions.
        uint8_t LId[4] = {static_cast<uint8_t>(FSessionId), static_cast<uint8_t>(FSessionId >> 8),
                          static_cast<uint8_t>(FSessionId >> 16), static_cast<uint8_t>(FSessionId >> 24)};
        TlsFn<tfSSL_CTX_set_session_id_context>()(FContext, LId, sizeof(LId));
    }
    if (!FRootCertFile.empty()) {
        // The context takes over the stack and its names, so they are not freed here. A null
        // result just leaves the client without hints about accepted authorities and is no error.
        if (PSTACK LNames = LoadClientCANames(FRootCertFile)) TlsFn<tfSSL_CTX_set_client_CA_list>()(FContext, LNames);
    }
    if (AIsServer) {
        // The two sides work differently: a server is asked during the handshake and picks from
        // the client's offer, while a client has to state its list beforehand. A library without
        // this function simply never asks.
        if (auto* F = TlsFn<tfSSL_CTX_set_alpn_select_cb>()) F(FContext, ALPNSelectCallback, this);
    } else {
        ApplyALPNProtocols();
    }
}

void TIdSSLContext::ApplyVerifyMode(const TIdSSLVerifyModeSet& AMode, bool AVerifyOn) {
    if (!FContext) return;
    // Without AVerifyOn no callback is installed and the library's verdict is final. With it
    // VerifyCallback runs during the chain check and can overrule the library in both directions.
    TlsFn<tfSSL_CTX_set_verify>()(FContext, VerifyModeFlags(AMode), AVerifyOn ? VerifyCallback : nullptr);
    // 0 or less keeps the library's depth: a depth of 0 would refuse every
    // chain with an intermediate.
    if (FVerifyDepth > 0) TlsFn<tfSSL_CTX_set_verify_depth>()(FContext, FVerifyDepth);
}

bool TIdSSLContext::LoadRootCert() {
    PX509_STORE LStore = TlsFn<tfSSL_CTX_get_cert_store>()(FContext);
    return LStore && LoadVerifyLocations(LStore, FRootCertFile, FVerifyDirs) > 0;
}

namespace {

// Goes by the extension in either letter case, so "Server.PFX" counts. The content is not looked
// at: a PKCS#12 file under another name is read as PEM and fails.
bool IsPKCS12File(const String& AFile) {
    String LExtension = LowerCase(ExtractFileExt(AFile));
    return LExtension == ".p12" || LExtension == ".pfx";
}

}  // namespace

bool TIdSSLContext::LoadCert() {
    if (IsPKCS12File(FCertFile)) return LoadPKCS12Certificate(FContext, FCertFile) > 0;
    // The bound function serves as the sign that the library handles chain files. It is not
    // called; the reader above does the work from memory.
    if (TlsFunctionBound(tfSSL_CTX_use_certificate_chain_file)) return UseCertificateChainFile(FContext, FCertFile) > 0;
    return UseCertificateFile(FContext, FCertFile, Id_SSL_FILETYPE_PEM) > 0;
}

bool TIdSSLContext::LoadKey() {
    int32_t LResult = IsPKCS12File(FKeyFile) ? LoadPKCS12PrivateKey(FContext, FKeyFile)
                                              : UsePrivateKeyFile(FContext, FKeyFile, Id_SSL_FILETYPE_PEM);
    // The check compares the key with the certificate already in the context. A key without a
    // certificate, or loaded before it, therefore fails here.
    return LResult > 0 && TlsFn<tfSSL_CTX_check_private_key>()(FContext) > 0;
}

bool TIdSSLContext::LoadDHParams() { return UseDHParamsFile(FContext, FDHParamsFile, Id_SSL_FILETYPE_PEM) > 0; }

// Copies settings and not the library context, so SetupContext has to run before the result can
// serve a session. The parent is not taken over either. The caller owns the result.
TIdSSLContext* TIdSSLContext::Clone() const {
    auto LResult = std::make_unique<TIdSSLContext>();
    LResult->FStatusInfoOn = FStatusInfoOn;
    LResult->FVerifyOn = FVerifyOn;
    LResult->FMethod = FMethod;
    LResult->FSSLVersions = FSSLVersions;
    LResult->FMode = FMode;
    LResult->FRootCertFile = FRootCertFile;
    LResult->FCertFile = FCertFile;
    LResult->FKeyFile = FKeyFile;
    LResult->FVerifyMode = FVerifyMode;
    LResult->FVerifyDepth = FVerifyDepth;
    return LResult.release();
}

TStringList* TIdSSLContext::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols.reset(new TStringList());
    return FALPNProtocols.get();
}

void TIdSSLContext::SetALPNProtocols(const TStrings* AValue) {
    if (AValue) {
        ALPNProtocols()->Assign(*AValue);
    } else {
        ALPNProtocols()->Clear();
    }
}

bool TIdSSLContext::HasALPNProtocols() const { return FALPNProtocols && FALPNProtocols->Count() > 0; }

// Builds the wire form, a length byte before each name: "h2" and "http/1.1" give 02 h2 08
// http/1.1, 12 bytes in all. Empty names are skipped, and one above 255 bytes is refused because
// its length would not fit the byte. The library call answers 0 for success here, unlike most of
// its relatives.
void TIdSSLContext::ApplyALPNProtocols() {
    if (!FContext || !HasALPNProtocols()) return;
    TIdBytes LWire;
    for (int32_t I = 0; I < FALPNProtocols->Count(); ++I) {
        TIdBytes LName = TextToIdBytes(FALPNProtocols->Strings(I), IdTextEncodingOSDefault());
        if (LName.empty()) continue;
        if (LName.size() > 255) throw Exception(RSOSSLUpdatingALPNError);
        LWire.push_back(static_cast<uint8_t>(LName.size()));
        LWire.insert(LWire.end(), LName.begin(), LName.end());
    }
    if (LWire.empty()) return;
    auto* LSet = TlsFn<tfSSL_CTX_set_alpn_protos>();
    if (!LSet || LSet(FContext, LWire.data(), static_cast<unsigned int>(LWire.size())) != 0)
        throw Exception(RSOSSLUpdatingALPNError);
}

//--- Library callbacks ------------------------------------------------------------------------

namespace {

// Casts across from the owner's object type to the callback interface. An owner that does not
// implement it gives null, and the callbacks then fall back to their defaults instead of failing.
IIdSSLOpenSSLCallbackHelper* HelperOf(TObject* AObject) {
    return AObject ? dynamic_cast<IIdSSLOpenSSLCallbackHelper*>(AObject) : nullptr;
}

// Relies on the pointer that Connect and Accept store in the session before the handshake starts.
// The callbacks fire during the handshake, so storing it later would leave them without an owner.
TIdSSLSocket* SocketOfSession(const ::ssl_st* ASSL) {
    return ASSL ? static_cast<TIdSSLSocket*>(GetSessionAppData(const_cast<PSSL>(ASSL))) : nullptr;
}

}  // namespace

int PasswordCallback(char* ABuffer, int ASize, int ARWFlag, void* AUserData) {
    // Declared first and so destroyed last: the socket error is put back after the lock has been
    // left and the password event has finished, both of which might disturb it. The other
    // callbacks keep the same order.
    TKeepSocketError LKeep;
    TCallbackLock LLock(TlsPasswordCallbackLock());
    if (!ABuffer || ASize <= 0) return 0;
    std::memset(ABuffer, 0, static_cast<size_t>(ASize));
    try {
        String LPassword;
        auto* LContext = static_cast<TIdSSLContext*>(AUserData);
        if (IIdSSLOpenSSLCallbackHelper* LHelper = LContext ? HelperOf(LContext->Parent()) : nullptr)
            LPassword = LHelper->GetPassword(ARWFlag > 0);
        TIdBytes LBytes = TextToIdBytes(LPassword, IdTextEncodingOSDefault());
        // One byte is kept for the terminator that the memset has put there. With a buffer of 128,
        // a password of 200 bytes is cut to 127. Failures return 0, which the library takes as no
        // password.
        size_t LCount = std::min(LBytes.size(), static_cast<size_t>(ASize - 1));
        if (LCount > 0) std::memcpy(ABuffer, LBytes.data(), LCount);
        std::fill(LBytes.begin(), LBytes.end(), 0);
        return static_cast<int>(LCount);
    } catch (...) {
        return 0;
    }
}

void InfoCallback(const ::ssl_st* ASSL, int AWhere, int ARet) {
    TKeepSocketError LKeep;
    TCallbackLock LLock(TlsInfoCallbackLock());
    try {
        TIdSSLSocket* LSocket = SocketOfSession(ASSL);
        IIdSSLOpenSSLCallbackHelper* LHelper = LSocket ? HelperOf(LSocket->Parent()) : nullptr;
        if (!LHelper) return;
        String LState = FromLibraryText(TlsFn<tfSSL_state_string_long>()(ASSL));
        LHelper->StatusInfo(const_cast<PSSL>(ASSL), AWhere, ARet, Format(RSOSSLStatusString, {LState}));
    } catch (...) {
        // Nothing may leave a library callback.
    }
}

int VerifyCallback(int APreverifyOk, PX509_STORE_CTX AStoreContext) {
    TKeepSocketError LKeep;
    TCallbackLock LLock(TlsVerifyCallbackLock());
    try {
        PSSL LSSL = nullptr;
        // The library passes the certificate store's context and not the session. The old
        // generation keeps the session as application data, and the later ones under an index that
        // has to be asked for. If no session is found, the library's own verdict is returned
        // unchanged.
        if (TlsApiLevel() == TlsApiLevel_1_0) {
            LSSL = static_cast<PSSL>(GetStoreContextAppData(AStoreContext));
        } else if (auto* LIndex = TlsFn<tfSSL_get_ex_data_X509_STORE_CTX_idx>()) {
            if (auto* LGet = TlsFn<tfX509_STORE_CTX_get_ex_data>()) LSSL = static_cast<PSSL>(LGet(AStoreContext, LIndex()));
        }
        if (!LSSL) return APreverifyOk;
        // The certificate is borrowed for the length of this call, hence the false. The wrapper
        // lives on the stack, so an event handler must copy what it needs and not keep the
        // pointer.
        TIdX509 LCertificate(TlsFn<tfX509_STORE_CTX_get_current_cert>()(AStoreContext), false);
        LCertificate.SetLibraryVerified(APreverifyOk == 1);
        const int32_t LError = TlsFn<tfX509_STORE_CTX_get_error>()(AStoreContext);
        const int32_t LDepth = TlsFn<tfX509_STORE_CTX_get_error_depth>()(AStoreContext);
        TIdSSLSocket* LSocket = SocketOfSession(LSSL);
        TIdSSLContext* LContext = LSocket ? LSocket->SSLContext() : nullptr;
        // A depth of 0 or less sets no bound.
        const bool LDepthOk = !LContext || LContext->VerifyDepth() <= 0 || LDepth <= LContext->VerifyDepth();
        // The event gets this combined answer, while LibraryVerified on the certificate carries
        // the library's alone. With a limit of 2 and a certificate at depth 3, AOk is false even
        // if the library was content. The event's answer decides, and an exception from it refuses
        // the certificate.
        const bool LOk = APreverifyOk == 1 && LDepthOk;
        // Without an event to decide, the library's own check stands.
        bool LDecision = APreverifyOk == 1;
        if (IIdSSLOpenSSLCallbackHelper* LHelper = LSocket ? HelperOf(LSocket->Parent()) : nullptr) {
            try {
                LDecision = LHelper->VerifyPeer(&LCertificate, LOk, LDepth, LError);
            } catch (...) {
                LDecision = false;
            }
        }
        return LDecision ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int ALPNSelectCallback(PSSL ASSL, const unsigned char** AOut, unsigned char* AOutLength, const unsigned char* AIn,
                       unsigned int AInLength, void*) {
    int LResult = KTlsExtErrNoAck;
    if (AOutLength) *AOutLength = 0;
    try {
        TIdSSLSocket* LSocket = SocketOfSession(ASSL);
        if (!LSocket || !AIn || AInLength == 0) return LResult;
        TStringList LNames;
        const IIdTextEncodingPtr LRaw = IdTextEncoding8Bit();
        unsigned int P = 0;
        while (P < AInLength) {
            // The client's list is made of a length byte and that many characters, repeated. An
            // empty name, or a length that runs past the end, stops the reading, and the names
            // found before it are still offered to the event.
            const unsigned int LLength = AIn[P++];
            if (LLength == 0 || P + LLength > AInLength) break;
            LNames.Add(LRaw->GetString(TIdBytes(AIn + P, AIn + P + LLength)));
            P += LLength;
        }
        if (LNames.Count() == 0 || !LSocket->OnALPNSelect) return LResult;
        String LProtocol;
        LSocket->OnALPNSelect(LSocket, &LNames, LProtocol);
        if (LProtocol.empty()) return LResult;
        std::string LChosen = ToAnsi(LProtocol);
        if (LChosen.size() > 255) return LResult;
        // The answer is a pointer that the library reads after this function has returned, so it
        // has to point into the session's own copy. A pointer into LChosen would be dead by then.
        LSocket->SetALPNProtocol(LChosen);
        *AOut = reinterpret_cast<const unsigned char*>(LSocket->ALPNProtocol().data());
        *AOutLength = static_cast<unsigned char>(LSocket->ALPNProtocol().size());
        LResult = KTlsExtErrOk;
    } catch (...) {
        LResult = KTlsExtErrNoAck;
    }
    return LResult;
}

String CipherStatusLine(TIdSSLCipher* ACipher) {
    return "Cipher: name = " + ACipher->Name() + "; " + "description = " + ACipher->Description() + "; " +
           "bits = " + IntToStr(ACipher->Bits()) + "; " + "version = " + ACipher->Version() + "; ";
}

//--- Cipher -----------------------------------------------------------------------------------------

PSSL_CIPHER TIdSSLCipher::Current() const {
    // Asked anew by each getter, so the answers follow the session. Before a session exists, or
    // before a cipher is agreed, the result is null and the getters return empty text or 0.
    PSSL LSSL = FSSLSocket ? FSSLSocket->SSL() : nullptr;
    return LSSL ? TlsFn<tfSSL_get_current_cipher>()(LSSL) : nullptr;
}

String TIdSSLCipher::Description() const {
    PSSL_CIPHER LCipher = Current();
    if (!LCipher) return String();
    char LBuffer[KCipherDescriptionSize] = {};
    TlsFn<tfSSL_CIPHER_description>()(LCipher, LBuffer, KCipherDescriptionSize);
    return String(LBuffer);
}

String TIdSSLCipher::Name() const {
    PSSL_CIPHER LCipher = Current();
    return LCipher ? FromLibraryText(TlsFn<tfSSL_CIPHER_get_name>()(LCipher)) : String();
}

int32_t TIdSSLCipher::Bits() const {
    PSSL_CIPHER LCipher = Current();
    int LBits = 0;
    if (LCipher) TlsFn<tfSSL_CIPHER_get_bits>()(LCipher, &LBits);
    return LBits;
}

String TIdSSLCipher::Version() const {
    PSSL_CIPHER LCipher = Current();
    return LCipher ? FromLibraryText(TlsFn<tfSSL_CIPHER_get_version>()(LCipher)) : String();
}

//--- Socket transport ---------------------------------------------------------------------------------

// The session's socket I/O goes through the socket stand-in, as every
// other socket call does: a receive time-out ends a read with the time-out
// error instead of a retry, a close from another thread wakes a blocked
// read, and no write raises a signal.
// The session's read buffer with read-ahead: four full records.
constexpr size_t KReadAheadSize = 64 * 1024;

// Shared between a TIdSSLSocket, which owns it, and the BIO, which just points to it. It has to
// outlive the BIO. The session's destructor frees the library session, and the BIO with it, before
// the members go away.
struct TIdSSLTransport {
    TIdStackSocketHandle Socket = Id_INVALID_SOCKET;
    // Set while the owner only looks whether application data is there:
    // a read then takes only what the socket holds already.
    std::atomic<bool> Probing{false};
    // The socket was just found readable: the next look reads without
    // asking again (cleared when the look ends).
    std::atomic<bool> KnownReadable{false};
};

namespace {

// Asks with a zero wait, so it does not block. A socket whose peer has closed also counts as
// readable, and the receive that follows then returns 0 at once. Winsock ignores the first
// argument.
bool SocketHasDataNow(TIdStackSocketHandle ASocket) {
    win::fd_set LSet{};
    LSet.fd_count = 1;
    LSet.fd_array[0] = ASocket;
    win::timeval LNoWait{0, 0};
    return select(0, &LSet, nullptr, nullptr, &LNoWait) > 0;
}

void SetRetry(PBIO ABio, int AFlag) { TlsFn<tfBIO_set_flags>()(ABio, AFlag | KBioFlagsShouldRetry); }

int TransportRead(PBIO ABio, char* ABuffer, int ASize) {
    auto* LTransport = static_cast<TIdSSLTransport*>(TlsFn<tfBIO_get_data>()(ABio));
    // The retry flags must not survive from an earlier call, or a real failure of this one would
    // be reported as "want read" and repeated without end.
    TlsFn<tfBIO_clear_flags>()(ABio, KBioFlagsRead | KBioFlagsWrite | KBioFlagsShouldRetry);
    if (!LTransport || !ABuffer || ASize <= 0) return 0;
    // The mark from SetSocketReadable is used up by the first read of a look. A second read in the
    // same look asks the socket again, because the first may have emptied it and a plain receive
    // would then block. Outside a look neither test applies and the receive waits as usual.
    if (LTransport->Probing.load() && !LTransport->KnownReadable.exchange(false) &&
        !SocketHasDataNow(LTransport->Socket)) {
        SetRetry(ABio, KBioFlagsRead);
        return -1;
    }
    int N = recv(LTransport->Socket, ABuffer, ASize, 0);
    // Only "would block" sets the retry flags. Other errors, a receive time-out among them, reach
    // the library without them, and it reports a system error that ends the read.
    if (N == win::SOCKET_ERROR && WSAGetLastError() == win::WSAEWOULDBLOCK) SetRetry(ABio, KBioFlagsRead);
    // The peer ended the stream without the TLS close. The library reports
    // that as a system error, and the error it then reads must be this cut,
    // not whatever an older call left: a cut connection is closed and the
    // next request connects anew.
    if (N == 0) WSASetLastError(win::WSAECONNRESET);
    return N;
}

// May send less than was asked: the count goes back to the library, which offers the rest again.
// The probing flag plays no part, since looking for data restricts reads alone.
int TransportWrite(PBIO ABio, const char* ABuffer, int ASize) {
    auto* LTransport = static_cast<TIdSSLTransport*>(TlsFn<tfBIO_get_data>()(ABio));
    TlsFn<tfBIO_clear_flags>()(ABio, KBioFlagsRead | KBioFlagsWrite | KBioFlagsShouldRetry);
    if (!LTransport || !ABuffer || ASize <= 0) return 0;
    int N = send(LTransport->Socket, ABuffer, ASize, 0);
    if (N == win::SOCKET_ERROR && WSAGetLastError() == win::WSAEWOULDBLOCK) SetRetry(ABio, KBioFlagsWrite);
    return N;
}

// A flush has nothing to do on a socket but must answer 1, because the library flushes after
// handshake messages and treats 0 as a failure. Commands not listed get 0, the usual answer for
// "not supported".
long TransportCtrl(PBIO ABio, int ACommand, long, void* APointer) {
    switch (ACommand) {
        case KBioCtrlFlush:
        case KBioCtrlGetClose:
        case KBioCtrlSetClose:
            return 1;
        case KBioGetFd: {
            auto* LTransport = static_cast<TIdSSLTransport*>(TlsFn<tfBIO_get_data>()(ABio));
            if (!LTransport) return -1;
            if (APointer) *static_cast<int*>(APointer) = static_cast<int>(LTransport->Socket);
            return static_cast<long>(LTransport->Socket);
        }
        default:
            return 0;
    }
}

// Null when the library cannot make BIO methods (its 1.0 generation).
PBIO_METHOD TransportMethod() {
    std::lock_guard<std::mutex> LGuard(MethodsLock());
    if (!GTransportMethod) {
        auto* LIndex = TlsFn<tfBIO_get_new_index>();
        auto* LNew = TlsFn<tfBIO_meth_new>();
        auto* LSetWrite = TlsFn<tfBIO_meth_set_write>();
        auto* LSetRead = TlsFn<tfBIO_meth_set_read>();
        auto* LSetCtrl = TlsFn<tfBIO_meth_set_ctrl>();
        // The read, write and control functions above call these without checking them. The method
        // is therefore made only when all of them are bound. Otherwise null is returned and
        // AttachSocket lets the library use the socket directly.
        if (!LIndex || !LNew || !LSetWrite || !LSetRead || !LSetCtrl || !TlsFunctionBound(tfBIO_set_data) ||
            !TlsFunctionBound(tfBIO_get_data) || !TlsFunctionBound(tfBIO_set_init) ||
            !TlsFunctionBound(tfBIO_set_flags) || !TlsFunctionBound(tfBIO_clear_flags))
            return nullptr;
        GTransportMethod = LNew(LIndex() | KBioTypeSourceSink, "qzv socket");
        if (!GTransportMethod) return nullptr;
        LSetWrite(GTransportMethod, TransportWrite);
        LSetRead(GTransportMethod, TransportRead);
        LSetCtrl(GTransportMethod, TransportCtrl);
    }
    return GTransportMethod;
}

}  // namespace

//--- Session ---------------------------------------------------------------------------------------

namespace {

// The last failed TLS read or write of this thread: its session, the result
// handed on and the library's error for it (which belongs right after the
// call, on its thread).
struct TLastTlsCall {
    const TIdSSLSocket* Session = nullptr;
    int32_t Result = 0;
    int32_t Error = 0;
};
// Kept per thread, so a thread that writes does not overwrite the failure that another thread has
// just met on the same session while reading.
thread_local TLastTlsCall GLastTlsCall;

// The result of a failed call as handed on: 0 only for the peer's orderly
// close, so a refused or cut connection never reads as complete.
int32_t FailedCallResult(const TIdSSLSocket* ASession, int32_t AResult, int32_t AError) {
    // An orderly close gives 0. A connection cut without it may also come back from the library as
    // 0, and min(0, -1) makes that -1, so the caller sees an error and not an end of data.
    // Negative results pass unchanged.
    const int32_t LResult = AError == KSSLErrorZeroReturn ? 0 : std::min(AResult, -1);
    GLastTlsCall = {ASession, LResult, AError};
    return LResult;
}

}  // namespace

// Uses the remembered error when the last failure on this thread belongs to this session and had
// this result. Asking the library again later is less reliable, since its answer depends on a
// queue that may have changed, so that is the fallback.
int32_t TIdSSLSocket::LastCallError(int32_t AResult) const {
    if (GLastTlsCall.Session == this && GLastTlsCall.Result == AResult) return GLastTlsCall.Error;
    return GetSSLError(AResult);
}

TIdSSLSocket::TIdSSLSocket(TObject* AParent) : FParent(AParent) {}

TIdSSLSocket::~TIdSSLSocket() {
    // A session outlived by an unload went with the library.
    if (FSSL && TlsFunctionBound(tfSSL_free)) {
        // Tells the peer that the stream ends and does not wait for its answer. With memory
        // buffers this is skipped until the handshake is done, as there is no established stream
        // to close. Freeing the session also frees its BIOs.
        if (!FIO || FIOSSL_HandShake) TlsFn<tfSSL_shutdown>()(FSSL);
        TlsFn<tfSSL_free>()(FSSL);
        FSSL = nullptr;
        // What a failed shutdown queued belongs to no later call.
        ClearErrorQueue();
    }
}

void TIdSSLSocket::NewSession() {
    FSSL = TlsFn<tfSSL_new>()(FSSLContext->Context());
    if (!FSSL) throw EIdOSSLCreatingSessionError();
}

// Two ways to join the session to the socket. With the transport, time-outs and closes are seen by
// the read function above. Without it the library calls the socket itself, FTransport stays null,
// and RecvWithoutWait then answers that it needs to wait.
void TIdSSLSocket::AttachSocket(TIdStackSocketHandle ASocket) {
    if (PBIO_METHOD LMethod = TransportMethod()) {
        PBIO LBio = TlsFn<tfBIO_new>()(LMethod);
        if (!LBio) EIdOSSLFDSetError::RaiseException(FSSL, 0, RSOSSLFDSetError);
        FTransport = std::make_unique<TIdSSLTransport>();
        FTransport->Socket = ASocket;
        TlsFn<tfBIO_set_data>()(LBio, FTransport.get());
        // A BIO of a custom method starts out as not ready, and the library refuses to read or
        // write through it until this is set.
        TlsFn<tfBIO_set_init>()(LBio, 1);
        // The same BIO serves both directions and the session becomes its owner, so it is not
        // freed here.
        TlsFn<tfSSL_set_bio>()(FSSL, LBio, LBio);
        return;
    }
    int LResult = TlsFn<tfSSL_set_fd>()(FSSL, static_cast<int>(ASocket));
    if (LResult <= 0) EIdOSSLFDSetError::RaiseException(FSSL, LResult, RSOSSLFDSetError);
}

void TIdSSLSocket::SetProbing(bool AValue) {
    if (!FTransport) return;
    FTransport->Probing.store(AValue);
    if (!AValue) FTransport->KnownReadable.store(false);
}

void TIdSSLSocket::SetSocketReadable() {
    if (FTransport) FTransport->KnownReadable.store(true);
}

void TIdSSLSocket::ReportCipher(IIdSSLOpenSSLCallbackHelper* AHelper) {
    TIdSSLIOHandlerSocketOpenSSL* LHandler = AHelper ? AHelper->HandlerObject() : nullptr;
    if (LHandler) LHandler->DoStatusInfo(CipherStatusLine(Cipher()));
}

// Runs the whole client handshake on one fresh session; an object that already has one must not be
// used again. The steps before SSL_connect have to stay there: the stored pointer for the
// callbacks, the server name, the host check and a session to resume all take effect during the
// handshake.
void TIdSSLSocket::Connect(TIdStackSocketHandle ASocket) {
    QZV_ASSERT(!FSSL);
    QZV_ASSERT(FSSLContext);
    IIdSSLOpenSSLCallbackHelper* LHelper = HelperOf(FParent);
    TIdSSLIOHandlerSocketOpenSSL* LHandler = LHelper ? LHelper->HandlerObject() : nullptr;
    NewSession();
    int LResult = SetSessionAppData(FSSL, this);
    if (LResult <= 0) EIdOSSLDataBindingError::RaiseException(FSSL, LResult, RSOSSLDataBindingError);
    AttachSocket(ASocket);
    if (FTransport) {
        // A download then takes several records a read; the records read
        // ahead stay in the session, where Readable and the reads look
        // first.
        SetSessionReadAhead(FSSL, true);
        if (auto* LSetSize = TlsFn<tfSSL_set_default_read_buffer_len>()) LSetSize(FSSL, KReadAheadSize);
    }
    if (LHandler) {
        TIdSSLSocket* LOther = LHandler->SSLSocket();
        // Offers the other session's ID for resumption. This happens when the session's parent is
        // not the handler that runs it: Clone gives the new handler a session whose parent is the
        // original, so the original's session is found here. For an ordinary connection LOther is
        // this object and is skipped.
        if (LOther && LOther != this && LOther->SSL()) TlsFn<tfSSL_copy_session_id>()(FSSL, LOther->SSL());
    }
    // The name goes out as its A-label; an address literal is never sent
    // as a server name.
    bool LIsAddress = false;
    const String LServerName = TLSServerName(FHostName, LIsAddress);
    const String& LHost = LServerName;
    if (!LHost.empty() && !LIsAddress) SetSessionHostName(FSSL, LServerName);
    if (!LHost.empty() && FSSLContext->VerifyMode().Contains(sslvrfPeer)) {
        // With peer verification the certificate must also be the host's;
        // a wildcard stands only for a whole label ("f*.example.test"
        // names nothing).
        bool LChecking = false;
        auto* LParam = TlsFn<tfSSL_get0_param>();
        auto* LSetFlags = TlsFn<tfX509_VERIFY_PARAM_set_hostflags>();
        // The flag and the name belong to this session's own parameters and leave the shared
        // context untouched. Addresses are checked against the certificate's address entries,
        // names against its host names, with whichever of the two functions the library offers.
        if (LParam && LSetFlags) LSetFlags(LParam(FSSL), KNoPartialWildcards);
        if (LIsAddress) {
            auto* LSetIP = TlsFn<tfX509_VERIFY_PARAM_set1_ip_asc>();
            LChecking = LParam && LSetIP && LSetIP(LParam(FSSL), LHost.c_str()) == 1;
        } else if (auto* LSetHost = TlsFn<tfSSL_set1_host>()) {
            LChecking = LSetHost(FSSL, LServerName.c_str()) == 1;
        } else if (auto* LSetParamHost = TlsFn<tfX509_VERIFY_PARAM_set1_host>()) {
            LChecking = LParam && LSetParamHost(LParam(FSSL), LServerName.c_str(), LServerName.size()) == 1;
        }
        // If the library offers no way to check the host, or refuses the name, the connection is
        // given up here, before a handshake, and does not go on with half of the requested
        // verification.
        if (!LChecking) throw EIdOSSLConnectError(String(RSOSSLConnectError) + sLineBreak + RSOSSLNoHostCheck);
    }
    ClearErrorQueue();
    LResult = TlsFn<tfSSL_connect>()(FSSL);
    if (LResult <= 0) EIdOSSLConnectError::RaiseException(FSSL, LResult, RSOSSLConnectError);
    ReportCipher(LHelper);
}

// Serves both ways of running. With a socket the handshake is completed here. With memory buffers
// this call just starts it: no client bytes are there yet, so the library asks for more, which is
// not fatal, and DoIOSSL_HandShake continues with each piece received.
void TIdSSLSocket::Accept(TIdStackSocketHandle ASocket) {
    QZV_ASSERT(!FSSL);
    QZV_ASSERT(FSSLContext);
    NewSession();
    if (TlsFn<tfSSL_set_ex_data>()(FSSL, 0, this) != 1) throw Exception(RSOSSLSetExDataFailed);
    int LResult = SetSessionAppData(FSSL, this);
    if (LResult <= 0) EIdOSSLDataBindingError::RaiseException(FSSL, LResult, RSOSSLDataBindingError);
    AttachSocket(ASocket);
    ClearErrorQueue();
    if (FIO) {
        auto* LNew = TlsFn<tfBIO_new>();
        auto* LMem = TlsFn<tfBIO_s_mem>();
        FBioIn = LNew(LMem());
        FBioOut = LNew(LMem());
        if (!FBioIn || !FBioOut) throw EIdOSSLAcceptError(RSOSSLAcceptError);
        // FBioIn takes the peer's bytes and FBioOut collects what is to be sent. They replace the
        // transport attached above, and the session owns them from here on.
        TlsFn<tfSSL_set_bio>()(FSSL, FBioIn, FBioOut);
        TlsFn<tfSSL_set_accept_state>()(FSSL);
        LResult = TlsFn<tfSSL_do_handshake>()(FSSL);
        if (IsFatalError(LResult)) EIdOSSLAcceptError::RaiseException(FSSL, LResult, RSOSSLAcceptError);
    } else {
        LResult = TlsFn<tfSSL_accept>()(FSSL);
        if (LResult <= 0) EIdOSSLAcceptError::RaiseException(FSSL, LResult, RSOSSLAcceptError);
    }
    IIdSSLOpenSSLCallbackHelper* LHelper = HelperOf(FParent);
    if (LHelper && LHelper->HandlerObject()) ReportCipher(LHelper);
}

// Meaningful right after the failed call, on the same thread and before the error queue changes.
// Later callers go through LastCallError, which has the value remembered.
int32_t TIdSSLSocket::GetSSLError(int32_t ARet) const { return TlsFn<tfSSL_get_error>()(FSSL, ARet); }

bool TIdSSLSocket::IsFatalError(int32_t ARet) const {
    switch (GetSSLError(ARet)) {
        case KSSLErrorNone:
        case KSSLErrorWantRead:
        case KSSLErrorWantWrite:
        case KSSLErrorWantConnect:
        case KSSLErrorWantAccept:
            return false;
        default:
            return true;
    }
}

int32_t TIdSSLSocket::Recv(TIdBytes& ABuffer) { return FIO ? MemoryRecv(ABuffer) : SocketRecv(ABuffer); }

int32_t TIdSSLSocket::Send(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    return FIO ? MemorySend(ABuffer, AOffset, ALength) : SocketSend(ABuffer, AOffset, ALength);
}

// Holds one failure for the next SocketRecv, which returns it and clears it. ProbeApplicationData
// needs this because it may meet the end of the stream while just looking, and the library would
// not report it the same way twice.
void TIdSSLSocket::KeepFailure(int32_t AResult, int32_t AError) {
    FKeptFailure = true;
    FKeptResult = AResult;
    FKeptError = AError;
}

// The buffer's size is the room offered, and it is not changed; the return value says how much was
// filled. A "want" answer leads straight to another try, which blocks in the transport until
// something arrives. The loop ends with data or a real failure.
int32_t TIdSSLSocket::SocketRecv(TIdBytes& ABuffer) {
    if (FKeptFailure) {
        FKeptFailure = false;
        return FailedCallResult(this, FKeptResult, FKeptError);
    }
    auto* LRead = TlsFn<tfSSL_read>();
    for (;;) {
        ClearErrorQueue();
        int LResult = LRead(FSSL, ABuffer.data(), static_cast<int>(ABuffer.size()));
        if (LResult > 0) return LResult;
        const int32_t LError = GetSSLError(LResult);
        if (LError == KSSLErrorWantRead || LError == KSSLErrorWantWrite) continue;
        return FailedCallResult(this, LResult, LError);
    }
}

// The first function counts decrypted bytes that are ready. The second also sees records read
// ahead and not yet processed, and those may hold no application data at all. True is therefore a
// hint, and Readable follows it with a look of its own.
bool TIdSSLSocket::HasBuffered() const {
    if (!FSSL || FIO) return false;
    if (auto* LPending = TlsFn<tfSSL_pending>(); LPending && LPending(FSSL) > 0) return true;
    auto* LHasPending = TlsFn<tfSSL_has_pending>();
    return LHasPending && LHasPending(FSSL) != 0;
}

// Tries the sources that cannot block in order: a kept failure, decrypted bytes, then a read
// limited to what the session and the socket hold now. IdReadNeedsWait asks the caller to wait for
// the socket and come again. A memory session and one without the transport give that answer at
// once.
int32_t TIdSSLSocket::RecvWithoutWait(TIdBytes& ABuffer) {
    if (!FSSL || FIO || !FTransport) return IdReadNeedsWait;
    if (FKeptFailure) return SocketRecv(ABuffer);
    if (auto* LPending = TlsFn<tfSSL_pending>(); LPending && LPending(FSSL) > 0) return SocketRecv(ABuffer);
    // Records the session holds, or what the socket holds now: the
    // transport takes only bytes that are there.
    SetProbing(true);
    ClearErrorQueue();
    const int LResult = TlsFn<tfSSL_read>()(FSSL, ABuffer.data(), static_cast<int>(ABuffer.size()));
    const int32_t LError = LResult > 0 ? KSSLErrorNone : GetSSLError(LResult);
    SetProbing(false);
    if (LResult > 0) return LResult;
    if (LError == KSSLErrorWantRead || LError == KSSLErrorWantWrite) return IdReadNeedsWait;
    return FailedCallResult(this, LResult, LError);
}

// Goes on until everything is accepted: if the library takes 16384 of 20000 bytes, the next call
// starts there with 3616. A repeat after a "want" answer passes the same data and length, as the
// library demands. A failure after a partial send returns the failure and not the partial count. A
// length of 0 returns 0.
int32_t TIdSSLSocket::SocketSend(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    auto* LWrite = TlsFn<tfSSL_write>();
    int32_t LTotal = 0;
    while (ALength > 0) {
        ClearErrorQueue();
        int LResult = LWrite(FSSL, ABuffer.data() + AOffset, ALength);
        if (LResult > 0) {
            AOffset += LResult;
            ALength -= LResult;
            LTotal += LResult;
            continue;
        }
        const int32_t LError = GetSSLError(LResult);
        if (LError == KSSLErrorWantRead || LError == KSSLErrorWantWrite) continue;
        return FailedCallResult(this, LResult, LError);
    }
    return LTotal;
}

void TIdSSLSocket::FeedInBio(const TIdBytes& ABuffer) {
    // A write of no bytes would come back as 0 and be taken for a failure below, so an empty piece
    // is left out.
    if (ABuffer.empty()) return;
    auto* LWrite = TlsFn<tfBIO_write>();
    int LResult = LWrite(FBioIn, ABuffer.data(), static_cast<int>(ABuffer.size()));
    if (LResult <= 0 && BioShouldRetry(FBioIn))
        LResult = LWrite(FBioIn, ABuffer.data(), static_cast<int>(ABuffer.size()));
    if (LResult <= 0) throw Exception(RSOSSLConnectionClosed);
}

// The buffer is used both ways: it arrives with encrypted bytes and leaves with plaintext, which
// is why the input is copied first. For 5000 bytes of plaintext it starts at 4096, grows to 8192,
// and is cut to 5000 when the library wants more input.
int32_t TIdSSLSocket::MemoryRecv(TIdBytes& ABuffer) {
    const TIdBytes LReceived = ABuffer;
    ABuffer.assign(KMemoryReadChunk, 0);
    FRecordIncomplete = false;
    FeedInBio(LReceived);
    auto* LRead = TlsFn<tfSSL_read>();
    size_t LFill = 0;
    for (;;) {
        if (LFill == ABuffer.size()) ABuffer.resize(ABuffer.size() + KMemoryReadChunk, 0);
        ClearErrorQueue();
        int LResult = LRead(FSSL, ABuffer.data() + LFill, static_cast<int>(ABuffer.size() - LFill));
        if (LResult > 0) {
            LFill += static_cast<size_t>(LResult);
            continue;
        }
        const int32_t LError = GetSSLError(LResult);
        if (LError == KSSLErrorWantWrite) continue;
        // Plaintext that came before the peer's close is handed out first;
        // the next call reports the close.
        if (LError == KSSLErrorWantRead || (LError == KSSLErrorZeroReturn && LFill > 0)) {
            // A return of 0 could mean an orderly close or a record whose rest has not arrived.
            // This flag marks the second case, so the caller knows to feed more bytes.
            FRecordIncomplete = LError == KSSLErrorWantRead && LFill == 0;
            ABuffer.resize(LFill);
            return static_cast<int32_t>(LFill);
        }
        ABuffer.clear();
        return FailedCallResult(this, LResult, LError);
    }
}

// Returns the number of plaintext bytes, though what goes out is longer. If 100 bytes became a
// record of 122, the first pass reads 100, the pending count then says 22, and the second pass
// fetches those. The event gets the whole output in one piece.
int32_t TIdSSLSocket::MemorySend(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    int32_t LResult = SocketSend(ABuffer, AOffset, ALength);
    if (LResult <= 0) return LResult;
    auto* LRead = TlsFn<tfBIO_read>();
    TIdBytes LOut;
    // First as much as the write reported, then whatever is still pending.
    size_t LWant = static_cast<size_t>(LResult);
    while (LWant > 0) {
        size_t LAt = LOut.size();
        LOut.resize(LAt + LWant);
        int N = LRead(FBioOut, LOut.data() + LAt, static_cast<int>(LWant));
        if (N <= 0) {
            LOut.resize(LAt);
            if (!BioShouldRetry(FBioOut)) return LResult;
            break;
        }
        LOut.resize(LAt + static_cast<size_t>(N));
        long LPending = GetBioPending(FBioOut);
        LWant = LPending > 0 ? static_cast<size_t>(LPending) : 0;
    }
    if (!LOut.empty() && OnSSLIO_Write) OnSSLIO_Write(this, LOut);
    return LResult;
}

// The closing alert lands in FBioOut and has to be carried out by the write event, since there is
// no socket behind the session. Before the handshake is done there is nothing to close. The queue
// is cleared afterwards so that a failed shutdown does not colour a later call.
void TIdSSLSocket::CloseNotify() {
    if (!FIO || !FIOSSL_HandShake || !FSSL) return;
    ClearErrorQueue();
    TlsFn<tfSSL_shutdown>()(FSSL);
    ClearErrorQueue();
    TIdBytes LOut;
    TakeOutput(LOut);
    if (!LOut.empty() && OnSSLIO_Write) OnSSLIO_Write(this, LOut);
}

// Appends to VOut and empties FBioOut completely. Nothing pending is a success. False means the
// buffer reported data and then failed to give it without asking for a retry.
bool TIdSSLSocket::TakeOutput(TIdBytes& VOut) {
    auto* LRead = TlsFn<tfBIO_read>();
    for (long LPending = GetBioPending(FBioOut); LPending > 0; LPending = GetBioPending(FBioOut)) {
        size_t LAt = VOut.size();
        VOut.resize(LAt + static_cast<size_t>(LPending));
        int N = LRead(FBioOut, VOut.data() + LAt, static_cast<int>(LPending));
        if (N <= 0) {
            VOut.resize(LAt);
            return BioShouldRetry(FBioOut);
        }
        VOut.resize(LAt + static_cast<size_t>(N));
    }
    return true;
}

// Takes one piece of the peer's handshake and returns after one step. The output is sent even when
// the handshake is not finished, as the peer waits for it. Once finished, the answer goes out
// before application data from the same piece is handed on.
void TIdSSLSocket::DoIOSSL_HandShake(const TIdBytes& aBuffer) {
    FeedInBio(aBuffer);
    ClearErrorQueue();
    int LResult = TlsFn<tfSSL_do_handshake>()(FSSL);
    if (LResult == 1) {
        FIOSSL_HandShake = true;
    } else if (IsFatalError(LResult)) {
        throw EIdException(RSOSSLInternalError);
    }
    TIdBytes LOut;
    if (!TakeOutput(LOut)) throw EIdException(RSOSSLInternalError);
    if (!LOut.empty() && OnSSLIO_HandShake) OnSSLIO_HandShake(this, LOut);
    if (!FIOSSL_HandShake) return;
    // Application data that came with the last handshake bytes.
    TIdBytes LData(KMemoryReadChunk, 0);
    size_t LFill = 0;
    auto* LSSLRead = TlsFn<tfSSL_read>();
    for (;;) {
        // Grows once more than half is used: at 2049 of 4096 bytes it becomes 8192. The read below
        // therefore has room left at each pass and is not called with a length of 0.
        if (LFill > LData.size() / 2) LData.resize(LData.size() + KMemoryReadChunk, 0);
        int N = LSSLRead(FSSL, LData.data() + LFill, static_cast<int>(LData.size() - LFill));
        if (N > 0) {
            LFill += static_cast<size_t>(N);
            continue;
        }
        if (IsFatalError(N)) {
            if (GetSSLError(N) == KSSLErrorZeroReturn) break;
            throw EIdException(RSOSSLInternalError);
        }
        break;
    }
    LData.resize(LFill);
    if (!LData.empty() && OnSSLIO_Read) OnSSLIO_Read(this, LData);
}

TIdBytes TIdSSLSocket::GetSessionID() {
    auto* LGetSession = TlsFn<tfSSL_get_session>();
    auto* LGetId = TlsFn<tfSSL_SESSION_get_id>();
    if (!LGetSession || !LGetId || !FSSL) return TIdBytes();
    PSSL_SESSION LSession = LGetSession(FSSL);
    if (!LSession) return TIdBytes();
    unsigned int LLength = 0;
    const unsigned char* LId = LGetId(LSession, &LLength);
    return LId && LLength > 0 ? TIdBytes(LId, LId + LLength) : TIdBytes();
}

String TIdSSLSocket::GetSessionIDAsString() {
    String LResult;
    for (uint8_t B : GetSessionID()) LResult += LowerHex(B, 2);
    return LResult;
}

TIdX509* TIdSSLSocket::PeerCert() {
    if (!FPeerCert && FSSL) {
        // Every generation counts a reference for the caller: the wrapper
        // gives it back.
        PX509 LCertificate = TlsFn<tfSSL_get1_peer_certificate>()(FSSL);
        if (LCertificate) FPeerCert.reset(new TIdX509(LCertificate, true));
    }
    return FPeerCert.get();
}

TIdSSLCipher* TIdSSLSocket::Cipher() {
    if (!FCipher && FSSL) FCipher.reset(new TIdSSLCipher(this));
    return FCipher.get();
}

//--- Status texts -----------------------------------------------------------------------------------

namespace {

// The codes are sums: 0x4000 for an alert with 0x04 for read or 0x08 for write, and 0x1000 for
// connect or 0x2000 for accept with 0x01 for a step or 0x02 for the exit. The switch below
// compares whole values, so a combination not listed gets no text.
constexpr int32_t KWhereAlert = 0x4000;
constexpr int32_t KWhereReadAlert = 0x4004;
constexpr int32_t KWhereWriteAlert = 0x4008;
constexpr int32_t KWhereAcceptLoop = 0x2001;
constexpr int32_t KWhereAcceptExit = 0x2002;
constexpr int32_t KWhereConnectLoop = 0x1001;
constexpr int32_t KWhereConnectExit = 0x1002;
constexpr int32_t KWhereHandshakeStart = 0x10;
constexpr int32_t KWhereHandshakeDone = 0x20;

// Until the session's TLS time-outs apply without a read time-out.
constexpr int32_t KDefaultTlsTimeoutMs = 30000;

String AlertTypeText(int32_t ARet) { return FromLibraryText(TlsFn<tfSSL_alert_type_string_long>()(ARet)); }
String AlertDescText(int32_t ARet) { return FromLibraryText(TlsFn<tfSSL_alert_desc_string_long>()(ARet)); }
String StateText(PSSL ASSL) { return ASSL ? FromLibraryText(TlsFn<tfSSL_state_string_long>()(ASSL)) : String(); }

const char* ExitText(int32_t ARet, const char* AError, const char* AFailed, const char* AExit) {
    // The sign of the result picks the text: -1 is an error, 0 a failed handshake step, and 1 the
    // normal exit.
    return ARet < 0 ? AError : ARet == 0 ? AFailed : AExit;
}

}  // namespace

void StatusInfoTexts(PSSL ASSL, int32_t AWhere, int32_t ARet, String& VType, String& VMsg) {
    VType.clear();
    VMsg.clear();
    switch (AWhere) {
        case KWhereAlert:
            VType = Format(RSOSSLAlert, {AlertTypeText(ARet)});
            VMsg = AlertTypeText(ARet);
            break;
        case KWhereReadAlert:
            VType = Format(RSOSSLReadAlert, {AlertTypeText(ARet)});
            VMsg = AlertDescText(ARet);
            break;
        case KWhereWriteAlert:
            VType = Format(RSOSSLWriteAlert, {AlertTypeText(ARet)});
            VMsg = AlertDescText(ARet);
            break;
        case KWhereAcceptLoop:
            VType = RSOSSLAcceptLoop;
            VMsg = StateText(ASSL);
            break;
        case KWhereAcceptExit:
            VType = ExitText(ARet, RSOSSLStateAcceptError, RSOSSLAcceptFailed, RSOSSLAcceptExit);
            VMsg = StateText(ASSL);
            break;
        case KWhereConnectLoop:
            VType = RSOSSLConnectLoop;
            VMsg = StateText(ASSL);
            break;
        case KWhereConnectExit:
            VType = ExitText(ARet, RSOSSLStateConnectError, RSOSSLConnectFailed, RSOSSLConnectExit);
            VMsg = StateText(ASSL);
            break;
        case KWhereHandshakeStart:
            VType = RSOSSLHandshakeStart;
            VMsg = StateText(ASSL);
            break;
        case KWhereHandshakeDone:
            VType = RSOSSLHandshakeDone;
            VMsg = StateText(ASSL);
            break;
        default:
            break;
    }
}

//--- Handler events ---------------------------------------------------------------------------------------

void TIdSSLHandlerEvents::DoStatusInfo(const String& AMsg) {
    if (OnStatusInfo) OnStatusInfo(AMsg);
}

void TIdSSLHandlerEvents::DoGetPassword(String& Password) {
    if (OnGetPassword) OnGetPassword(Password);
}

void TIdSSLHandlerEvents::DoGetPasswordEx(String& VPassword, bool AIsWrite) {
    if (OnGetPasswordEx) OnGetPasswordEx(FSender, VPassword, AIsWrite);
}

bool TIdSSLHandlerEvents::DoVerifyPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError) {
    // The event's answer stands by itself when there is one. Without it the library's own verdict
    // is used, read from the certificate, and AOk with its depth test is not consulted.
    if (OnVerifyPeer) return OnVerifyPeer(ACertificate, AOk, ADepth, AError);
    return ACertificate && ACertificate->LibraryVerified();
}

// The extended event is asked first. If it is not set, or leaves the password empty, the simple
// event gets its turn, so an owner needs just one of them.
String TIdSSLHandlerEvents::GetPassword(bool AIsWrite) {
    String LPassword;
    DoGetPasswordEx(LPassword, AIsWrite);
    if (LPassword.empty()) DoGetPassword(LPassword);
    return LPassword;
}

void TIdSSLHandlerEvents::StatusInfo(PSSL ASSL, int32_t AWhere, int32_t ARet, const String& AMsg) {
    DoStatusInfo(AMsg);
    if (!OnStatusInfoEx) return;
    String LType, LMsg;
    StatusInfoTexts(ASSL, AWhere, ARet, LType, LMsg);
    OnStatusInfoEx(FSender, ASSL, AWhere, ARet, LType, LMsg);
}

bool TIdSSLHandlerEvents::VerifyPeer(TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError) {
    return DoVerifyPeer(ACertificate, AOk, ADepth, AError);
}

//--- Client handler -----------------------------------------------------------------------------------

TIdSSLIOHandlerSocketOpenSSL::TSessionUse::TSessionUse(TIdSSLIOHandlerSocketOpenSSL& AHandler) : FHandler(AHandler) {
    // Counts this thread as a user of the session. The lock covers the counting and not the I/O
    // that follows, so one thread can read while another writes, and Close can still get in. Users
    // must test Session() for null, because Close may have taken it away.
    std::lock_guard<std::mutex> LGuard(FHandler.FSessionLock);
    FSession = FHandler.FSSLSocket;
    if (FSession) ++FHandler.FSessionUsers;
}

TIdSSLIOHandlerSocketOpenSSL::TSessionUse::~TSessionUse() {
    if (!FSession) return;
    std::lock_guard<std::mutex> LGuard(FHandler.FSessionLock);
    // Wakes a Close that waits for the last user. The count and the signal are handled under the
    // lock, so the waiting thread cannot miss the change.
    if (--FHandler.FSessionUsers == 0) FHandler.FSessionIdle.notify_all();
}

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL(TComponent* AOwner)
    : TIdSSLIOHandlerSocketBase(AOwner), TIdSSLHandlerEvents(this) {
    FIsPeer = false;
    auto* LOptions = new TIdSSLOptions_Internal();
    LOptions->Parent = this;
    // A client checks its peer unless its owner says otherwise.
    LOptions->VerifyMode = {sslvrfPeer};
    FSSLOptions = LOptions;
}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
    // The session goes first because it points to the context, and the options go last. Lent
    // contexts and options are left for their owners by the calls below.
    ReplaceSession(nullptr);
    FreeOwnContext();
    LendOptions(nullptr);
}

void TIdSSLIOHandlerSocketOpenSSL::LendOptions(TIdSSLOptions* AOptions) {
    auto* LOwn = dynamic_cast<TIdSSLOptions_Internal*>(FSSLOptions);
    // Frees the current options only if this handler is their parent. Options borrowed from a
    // server handler have that server as parent and are just forgotten. The new options are not
    // owned either, unless their parent says so.
    if (LOwn && LOwn->Parent == this) qzv::Free(LOwn);
    FSSLOptions = AOptions;
}

// The swap is done under the lock and the old session is freed after it, so its shutdown does not
// hold others up. Unlike Close it does not wait for users, so it must be called when no other
// thread is inside the old session.
void TIdSSLIOHandlerSocketOpenSSL::ReplaceSession(TIdSSLSocket* ASession) {
    TIdSSLSocket* LOld;
    {
        std::lock_guard<std::mutex> LGuard(FSessionLock);
        LOld = FSSLSocket;
        FSSLSocket = ASession;
    }
    if (LOld != ASession) qzv::Free(LOld);
}

void TIdSSLIOHandlerSocketOpenSSL::FreeOwnContext() {
    TIdSSLContext* LContext = FSSLContext.exchange(nullptr);
    if (LContext && LContext->Parent() == this) qzv::Free(LContext);
}

void TIdSSLIOHandlerSocketOpenSSL::ReplaceContext(TIdSSLContext* AContext) {
    // Without this test, passing the current own context would free it and then store the dead
    // pointer.
    if (AContext == FSSLContext.load()) return;
    FreeOwnContext();
    FSSLContext.store(AContext);
}

TIdSSLSocket* TIdSSLIOHandlerSocketOpenSSL::SSLSocket() {
    std::lock_guard<std::mutex> LGuard(FSessionLock);
    return FSSLSocket;
}

TStringList* TIdSSLIOHandlerSocketOpenSSL::ALPNProtocols() {
    if (!FALPNProtocols) FALPNProtocols.reset(new TStringList());
    return FALPNProtocols.get();
}

void TIdSSLIOHandlerSocketOpenSSL::SetALPNProtocols(const TStrings* AValue) {
    if (AValue) {
        ALPNProtocols()->Assign(*AValue);
    } else {
        ALPNProtocols()->Clear();
    }
}

bool TIdSSLIOHandlerSocketOpenSSL::SSL_HandShake() {
    TSessionUse LUse(*this);
    return LUse.Session() && LUse.Session()->IOSSL_HandShake();
}

namespace {

// Everything an own context is built from, to see whether a kept one still
// fits.
String ContextSettingsOf(const TIdSSLOptions& AOptions, bool AVerifyOn, bool AStatusInfoOn, const TStrings* AALPN) {
    // The line breaks keep neighbouring fields apart, so "a" and "bc" do not look like "ab" and
    // "c". The load generation is part of the text, which keeps a context of an unloaded library
    // from being taken up again. A new setting that influences SetupContext has to be added here,
    // or changing it would have no effect on a kept context.
    String L = AOptions.RootCertFile + '\n' + AOptions.CertFile + '\n' + AOptions.KeyFile + '\n' +
               AOptions.DHParamsFile + '\n' + AOptions.VerifyDirs + '\n' + AOptions.CipherList + '\n' +
               IntToStr(AOptions.VerifyDepth) + '\n' + IntToStr(VerifyModeFlags(AOptions.VerifyMode)) + '\n' +
               IntToStr(AOptions.Method()) + '\n' + IntToStr(SSLVersionsToByte(AOptions.SSLVersions())) + '\n' +
               IntToStr(AOptions.Mode) + '\n' + (AVerifyOn ? "v" : "-") + (AStatusInfoOn ? "s" : "-") + '\n' +
               IntToStr(TlsLoadGeneration());
    if (AALPN) {
        for (int32_t I = 0; I < AALPN->Count(); ++I) L += '\n' + AALPN->Strings(I);
    }
    return L;
}

}  // namespace

void TIdSSLIOHandlerSocketOpenSSL::EnsureSSLContext() {
    const bool LVerifyOn = static_cast<bool>(OnVerifyPeer);
    const bool LStatusInfoOn = HasStatusEvents();
    if (TIdSSLContext* LKept = FSSLContext.load()) {
        // A lent context is the lender's; an own one is kept from the last
        // connection while the settings it was built from hold.
        if (LKept->Parent() != this) return;
        if (FContextSettings == ContextSettingsOf(*FSSLOptions, LVerifyOn, LStatusInfoOn, FALPNProtocols.get()))
            return;
        FreeOwnContext();
    }
    TOwned<TIdSSLContext> LContext(new TIdSSLContext());
    LContext->SetParent(this);
    LContext->CopyOptions(*FSSLOptions);
    LContext->SetVerifyOn(LVerifyOn);
    LContext->SetStatusInfoOn(LStatusInfoOn);
    if (FALPNProtocols) LContext->SetALPNProtocols(FALPNProtocols.get());
    LContext->SetupContext(false);
    // Written anew and not taken from the comparison above: making the context may have loaded the
    // library, which changes the generation in the text. It is stored after SetupContext, so a
    // failed build does not pass for a finished one.
    FContextSettings = ContextSettingsOf(*FSSLOptions, LVerifyOn, LStatusInfoOn, FALPNProtocols.get());
    FSSLContext.store(LContext.release());
}

String TIdSSLIOHandlerSocketOpenSSL::GetALPNProtocol() {
    TSessionUse LUse(*this);
    auto* LGet = TlsFn<tfSSL_get0_alpn_selected>();
    if (!LUse.Session() || !LUse.Session()->SSL() || !LGet) return String();
    const unsigned char* LData = nullptr;
    unsigned int LLength = 0;
    LGet(LUse.Session()->SSL(), &LData, &LLength);
    return LData && LLength > 0 ? String(reinterpret_cast<const char*>(LData), LLength) : String();
}

String TIdSSLIOHandlerSocketOpenSSL::GetSSLVersion() {
    TSessionUse LUse(*this);
    auto* LGet = TlsFn<tfSSL_get_version>();
    if (!LUse.Session() || !LUse.Session()->SSL() || !LGet) return String();
    return FromLibraryText(LGet(LUse.Session()->SSL()));
}

void TIdSSLIOHandlerSocketOpenSSL::Open() {
    FOpened = false;
    TIdSSLIOHandlerSocketBase::Open();
}

void TIdSSLIOHandlerSocketOpenSSL::BindClientSocket() {
    try {
        // The context is built before the connection is made, so a bad certificate or key file
        // shows up without touching the network.
        EnsureSSLContext();
    } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
        // Plain connections still work without the library.
        if (!PassThrough()) throw;
    }
    {
        struct TRestore {
            std::atomic<bool>& FFlag;
            bool FValue;
            ~TRestore() { FFlag.store(FValue); }
        } LRestore{FPassThrough, FPassThrough.exchange(true)};
        // Runs with pass-through switched on, so that the base class works on the plain
        // connection. The guard object puts the old value back even if this throws, and that value
        // then decides in StartSSL whether TLS begins.
        TIdSSLIOHandlerSocketBase::BindClientSocket();
    }
    DoBeforeConnect();
    StartSSL();
}

void TIdSSLIOHandlerSocketOpenSSL::StartSSL() {
    if (!PassThrough()) OpenTLSConnection();
}

void TIdSSLIOHandlerSocketOpenSSL::ApplyTlsTimeouts(int32_t AValue) {
    if (!WindowsVersionAtLeast(6, 0) || !BindingAllocated()) return;
    FBinding->SetSockOpt(win::SOL_SOCKET, win::SO_RCVTIMEO, AValue);
    FBinding->SetSockOpt(win::SOL_SOCKET, win::SO_SNDTIMEO, AValue);
}

void TIdSSLIOHandlerSocketOpenSSL::OpenTLSConnection() {
    QZV_ASSERT(FBinding);
    TIdSSLContext* LContext = FSSLContext.load();
    if (!LContext) throw EIdOSSLCouldNotLoadSSLLibrary();
    {
        // A session that ran before (TLS switched off and on again) gives
        // way to a new one; a clone's prepared session is kept.
        TIdSSLSocket* LCurrent = SSLSocket();
        // Replaces a session that has already been used, as Connect and Accept assert that they
        // start fresh. One that was prepared but not started, by Clone or by a server's Accept, is
        // kept because its parent and events differ.
        if (!LCurrent || LCurrent->SSL()) ReplaceSession(new TIdSSLSocket(this));
    }
    TSessionUse LUse(*this);
    TIdSSLSocket* LSession = LUse.Session();
    QZV_ASSERT(LSession && !LSession->SSLContext());
    LSession->SetSSLContext(LContext);
    // Keeps a handshake from hanging on a silent peer: the handler's read time-out is used if it
    // is above 0, otherwise 30000 milliseconds. SetPassThrough removes the limit when TLS is
    // switched off.
    ApplyTlsTimeouts(ReadTimeout() > 0 ? ReadTimeout() : KDefaultTlsTimeoutMs);
    const TIdSSLMode LMode = LContext->Mode();
    // An explicit server mode settles the role. If the context leaves it open, FIsPeer does: a
    // handler marked as the accepted side acts as the server, and an unmarked one as the client.
    const bool LServer = LMode == sslmServer || ((LMode == sslmUnassigned || LMode == sslmBoth) && FIsPeer);
    if (LServer) {
        LSession->SetHostName(String());
        LSession->Accept(FBinding->Handle());
    } else {
        // The destination's name, never a proxy's: through a tunnel the TLS
        // peer is the destination.
        String LHost = URIToCheck().empty() ? String() : TIdURI(URIToCheck()).Host();
        if (LHost.empty()) LHost = Host();
        LSession->SetHostName(LHost);
        LSession->Connect(FBinding->Handle());
    }
    // Reached after a successful handshake. If that throws, the flag keeps its old value and the
    // handler does not claim to be encrypted.
    FPassThrough.store(false);
}

void TIdSSLIOHandlerSocketOpenSSL::Close() {
    TIdSSLSocket* LSession;
    {
        std::unique_lock<std::mutex> LGuard(FSessionLock);
        LSession = FSSLSocket;
        // Taken out before waiting, so that new users find no session and the count can only fall.
        // The wait gives up the lock meanwhile, which the leaving users need. Close must not be
        // called from an event raised inside a session call, since that thread is itself counted
        // and would wait for itself.
        FSSLSocket = nullptr;
        if (FSessionUsers > 0) {
            // Another thread is inside the session: shutting the socket down
            // wakes it; the session is freed once it has left.
            if (FBinding && FBinding->HandleAllocated()) shutdown(FBinding->Handle(), win::SD_BOTH);
            FSessionIdle.wait(LGuard, [this] { return FSessionUsers == 0; });
        }
    }
    qzv::Free(LSession);
    // An own context stays for the next connection (building one costs
    // more than a handshake: the library reads the system's trust file);
    // a lent one is forgotten.
    TIdSSLContext* LContext = FSSLContext.load();
    if (LContext && LContext->Parent() != this) FSSLContext.compare_exchange_strong(LContext, nullptr);
    TIdSSLIOHandlerSocketBase::Close();
}

// Does for an accepted connection what BindClientSocket does for an outgoing one: base work,
// context, handshake. Whatever fails, the connection is closed before the exception goes on, so a
// half-made one is not left open.
void TIdSSLIOHandlerSocketOpenSSL::AfterAccept() {
    try {
        TIdSSLIOHandlerSocketBase::AfterAccept();
        try {
            EnsureSSLContext();
        } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
            if (!PassThrough()) throw;
        }
        StartSSL();
    } catch (...) {
        Close();
        throw;
    }
}

// Peeks at one byte, which stays in the session for the real read. True means "a read will not
// wait", and that includes a failure or an end of stream, which KeepFailure saves for that read.
// False means that just protocol records or part of a record had arrived.
bool TIdSSLIOHandlerSocketOpenSSL::ProbeApplicationData(TIdSSLSocket* ASession) {
    if (ASession->IO()) return true;
    ASession->SetProbing(true);
    ClearErrorQueue();
    char LByte;
    const int LResult = TlsFn<tfSSL_peek>()(ASession->SSL(), &LByte, 1);
    const int LError = LResult > 0 ? KSSLErrorNone : ASession->GetSSLError(LResult);
    ASession->SetProbing(false);
    if (LError == KSSLErrorWantRead || LError == KSSLErrorWantWrite) return false;
    // The next read reports what the look found (the library reports it only
    // once), with the error left queued.
    if (LResult <= 0) ASession->KeepFailure(LResult, LError);
    return true;
}

// A readable socket does not prove that application data is there, so each wake-up is followed by
// a look into the session. With 1000 milliseconds and a session ticket after 300, the look finds
// nothing and the next wait gets the remaining 700.
bool TIdSSLIOHandlerSocketOpenSSL::Readable(int32_t AMSec) {
    if (PassThrough()) return TIdSSLIOHandlerSocketBase::Readable(AMSec);
    TSessionUse LUse(*this);
    TIdSSLSocket* LSession = LUse.Session();
    if (!LSession || !LSession->SSL()) return false;
    if (auto* LPending = TlsFn<tfSSL_pending>()) {
        if (LPending(LSession->SSL()) > 0) return true;
    }
    // Records read ahead wait in the session, not in the socket.
    if (LSession->HasBuffered() && ProbeApplicationData(LSession)) return true;
    const bool LForever = AMSec < 0;
    const auto LDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LForever ? 0 : AMSec);
    for (;;) {
        int32_t LWait = AMSec;
        if (!LForever) {
            auto LLeft = std::chrono::duration_cast<std::chrono::milliseconds>(LDeadline -
                                                                               std::chrono::steady_clock::now());
            // Held at 0 or above, because a negative wait means "for ever" and a deadline just
            // passed would then block the caller without limit.
            LWait = static_cast<int32_t>(std::max<int64_t>(LLeft.count(), 0));
        }
        if (!TIdSSLIOHandlerSocketBase::Readable(LWait)) return false;
        LSession->SetSocketReadable();
        if (ProbeApplicationData(LSession)) return true;
        if (!LForever && std::chrono::steady_clock::now() >= LDeadline) return false;
    }
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool AValue) {
    if (AValue == PassThrough()) return;
    if (AValue) {
        {
            TSessionUse LUse(*this);
            if (LUse.Session() && LUse.Session()->SSL()) {
                auto* LShutdown = TlsFn<tfSSL_shutdown>();
                // The first call sends the closing alert and returns 0 while the peer's is still
                // outstanding. The second call then waits for it, so that plain data can follow on
                // a stream both sides have ended. The session object stays and is replaced if TLS
                // starts again.
                if (LShutdown(LUse.Session()->SSL()) == 0) LShutdown(LUse.Session()->SSL());
                ClearErrorQueue();
            }
        }
        ApplyTlsTimeouts(0);
    } else if (BindingAllocated()) {
        // Switching TLS on for an open connection runs the handshake at once and needs the context
        // to be there already. Without a connection just the flag changes, and StartSSL does the
        // handshake later.
        if (!FSSLContext.load()) throw EIdOSSLCouldNotLoadSSLLibrary();
        OpenTLSConnection();
    }
    FPassThrough.store(AValue);
}

TIdSSLIOHandlerSocketBase* TIdSSLIOHandlerSocketOpenSSL::Clone() {
    TOwned<TIdSSLIOHandlerSocketOpenSSL> LClone(new TIdSSLIOHandlerSocketOpenSSL(nullptr));
    LClone->SSLOptions()->Assign(*FSSLOptions);
    // The events call back into this handler, so it has to outlive the clone. The caller owns the
    // clone.
    LClone->OnStatusInfo = [this](const String& AMsg) { DoStatusInfo(AMsg); };
    LClone->OnGetPassword = [this](String& APassword) { DoGetPassword(APassword); };
    LClone->OnVerifyPeer = [this](TIdX509* ACertificate, bool AOk, int32_t ADepth, int32_t AError) {
        return DoVerifyPeer(ACertificate, AOk, ADepth, AError);
    };
    LClone->OnGetPasswordEx = OnGetPasswordEx;
    // Its session reports here and resumes this handler's TLS session.
    LClone->ReplaceSession(new TIdSSLSocket(this));
    return LClone.release();
}

bool TIdSSLIOHandlerSocketOpenSSL::HandshakeStep(const TIdBytes& aBuffer) {
    TSessionUse LUse(*this);
    if (!LUse.Session()) return false;
    LUse.Session()->DoIOSSL_HandShake(aBuffer);
    return LUse.Session()->IOSSL_HandShake();
}

// A session that Close has taken away is answered with 0, the same as an orderly end of the
// stream. The use object keeps the session alive for the length of the read.
int32_t TIdSSLIOHandlerSocketOpenSSL::ReceiveTLS(TIdBytes& VBuffer) {
    TSessionUse LUse(*this);
    if (!LUse.Session()) return 0;
    return LUse.Session()->Recv(VBuffer);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::ReadDataFromSourceWithin(TIdBytes& VBuffer, int32_t ATimeout) {
    if (PassThrough()) return TIdSSLIOHandlerSocketBase::ReadDataFromSourceWithin(VBuffer, ATimeout);
    TSessionUse LUse(*this);
    // ATimeout is not used on the TLS path: the read takes what is there and otherwise says at
    // once that it needs a wait, leaving the waiting to the caller.
    if (!LUse.Session()) return IdReadNeedsWait;
    return ReceiveTLSWithoutWait(LUse.Session(), VBuffer);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::ReceiveTLSWithoutWait(TIdSSLSocket* ASession, TIdBytes& VBuffer) {
    return ASession->RecvWithoutWait(VBuffer);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::SendTLS(const TIdBytes& ABuffer, int32_t AOffset, int32_t ALength) {
    TSessionUse LUse(*this);
    if (!LUse.Session()) return 0;
    return LUse.Session()->Send(ABuffer, AOffset, ALength);
}

int32_t TIdSSLIOHandlerSocketOpenSSL::CheckSocketResult(int32_t ARetCode) {
    if (PassThrough()) return TIdSSLIOHandlerSocketBase::CheckSocketResult(ARetCode);
    int32_t LError;
    {
        // The use of the session ends with this block, before the error is handled. If the
        // handling led to a Close on this thread while it was still counted as a user, that Close
        // would wait for itself.
        TSessionUse LUse(*this);
        if (!LUse.Session()) return ARetCode;
        LError = LUse.Session()->LastCallError(ARetCode);
    }
    if (LError == KSSLErrorNone) return 0;
    // The cause lies in the socket and not in TLS, so the base class gets the usual -1 and looks
    // at the socket's own error. Other codes are raised as TLS errors.
    if (LError == SSL_ERROR_SYSCALL_CODE) return TIdSSLIOHandlerSocketBase::CheckSocketResult(-1);
    EIdOpenSSLAPISSLError::RaiseExceptionCode(LError, ARetCode, String());
}

void TIdSSLIOHandlerSocketOpenSSL::RaiseStackError(int32_t AErrorCode) {
    // An aborted, reset or shut-down connection is reported as the socket error it is, because
    // callers recognise those codes. Other errors on a live session are raised with the library's
    // details.
    if (!PassThrough() && AErrorCode != win::WSAECONNABORTED && AErrorCode != win::WSAECONNRESET &&
        AErrorCode != win::WSAESHUTDOWN) {
        TSessionUse LUse(*this);
        // After Close the session is gone: the socket's error is raised.
        if (LUse.Session() && LUse.Session()->SSL())
            EIdOpenSSLAPISSLError::RaiseException(LUse.Session()->SSL(), AErrorCode, String());
    }
    TIdSSLIOHandlerSocketBase::RaiseStackError(AErrorCode);
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
    if (OnBeforeConnect) OnBeforeConnect(this);
}

//--- Server handler ----------------------------------------------------------------------------------------

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL(TComponent* AOwner)
    : TIdServerIOHandlerSSLBase(AOwner), TIdSSLHandlerEvents(this), FSSLOptions(new TIdSSLOptions_Internal()) {
    FSSLOptions->Parent = this;
}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() = default;

// Expects that no context is there, so a second Init needs a Shutdown between. The new context is
// stored when it is complete; if a step throws, FSSLContext stays empty.
void TIdServerIOHandlerSSLOpenSSL::Init() {
    QZV_ASSERT(!FSSLContext);
    TOwned<TIdSSLContext> LContext(new TIdSSLContext());
    LContext->SetParent(this);
    LContext->CopyOptions(*FSSLOptions);
    LContext->SetVerifyOn(static_cast<bool>(OnVerifyPeer));
    LContext->SetStatusInfoOn(HasStatusEvents());
    LContext->SetupContext(true);
    FSSLContext = std::move(LContext);
}

// Accepted handlers hold this context as a plain pointer. They must be finished before it is freed
// here.
void TIdServerIOHandlerSSLOpenSSL::Shutdown() {
    FSSLContext.reset();
    TIdServerIOHandlerSSLBase::Shutdown();
}

// Accepts the plain connection and prepares TLS without starting it: the handshake runs when the
// handler leaves pass-through. Options and context are lent, and the session's parent is this
// server, so password, verify and status callbacks arrive here. The server must outlive the
// handler. Null means that no connection was accepted.
TIdIOHandler* TIdServerIOHandlerSSLOpenSSL::Accept(TIdSocketHandle* ASocket, TIdListenerThread* AListenerThread,
                                                   TIdYarn*) {
    QZV_ASSERT(ASocket);
    QZV_ASSERT(FSSLContext);
    TOwned<TIdSSLIOHandlerSocketOpenSSL> LHandler(new TIdSSLIOHandlerSocketOpenSSL(nullptr));
    LHandler->SetPassThrough(true);
    LHandler->Open();
    if (!AcceptConnection(LHandler.get(), ASocket, AListenerThread)) return nullptr;
    LHandler->LendOptions(FSSLOptions.get());
    LHandler->SetIsPeer(true);
    auto* LSession = new TIdSSLSocket(this);
    LSession->OnALPNSelect = [this](TObject*, TStringList* AProtocols, String& AProtocol) {
        if (OnALPNSelect) OnALPNSelect(this, AProtocols, AProtocol);
    };
    LHandler->ReplaceSession(LSession);
    // The context's parent is the server, so the handler's EnsureSSLContext uses it as it is and
    // its Close forgets the pointer without freeing it. Connections thus share one context instead
    // of reading the files again.
    LHandler->ReplaceContext(FSSLContext.get());
    return LHandler.release();
}

TIdSSLIOHandlerSocketOpenSSL* TIdServerIOHandlerSSLOpenSSL::NewClientHandler() {
    TOwned<TIdSSLIOHandlerSocketOpenSSL> LHandler(new TIdSSLIOHandlerSocketOpenSSL(nullptr));
    LHandler->SetPassThrough(true);
    // Copied and not lent, since the callers below change the mode for their data connections and
    // the server's own options must keep theirs.
    LHandler->SSLOptions()->Assign(*FSSLOptions);
    LHandler->OnGetPassword = [this](String& APassword) { DoGetPassword(APassword); };
    LHandler->OnGetPasswordEx = OnGetPasswordEx;
    return LHandler.release();
}

TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() { return NewClientHandler(); }

// For a data connection that the server opens itself: it connects out but plays the TLS server,
// which is what the peer mark stands for. The server's context is lent, so Init has to come first
// for TLS to have one.
TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPort() {
    TIdSSLIOHandlerSocketOpenSSL* LHandler = NewClientHandler();
    LHandler->SetIsPeer(true);
    LHandler->SSLOptions()->Mode = sslmBoth;
    LHandler->ReplaceContext(FSSLContext.get());
    return LHandler;
}

// No context is lent here, so the handler builds its own when the connection arrives. Its mode is
// sslmBoth, and OpenTLSConnection then turns to the peer mark, which makes this side the TLS
// server.
TIdSSLIOHandlerSocketBase* TIdServerIOHandlerSSLOpenSSL::MakeFTPSvrPasv() {
    TIdSSLIOHandlerSocketOpenSSL* LHandler = NewClientHandler();
    LHandler->SetIsPeer(true);
    LHandler->SSLOptions()->Mode = sslmBoth;
    return LHandler;
}

//--- Start-up and shut-down --------------------------------------------------------

namespace {

// The flag is made first, so it outlives the unloading at process end.
struct TOpenSSLUnit {
    // Registers the handler classes and does not load the library. That waits for the first
    // context, so a program that never uses TLS runs without it.
    TOpenSSLUnit() {
        LoadedFlag();
        const TIdIOHandlerClass LClient = TIdIOHandlerClass::Of<TIdSSLIOHandlerSocketOpenSSL>();
        RegisterSSLHandlerClasses("OpenSSL", "The OpenSSL project", "", "TLS through the OpenSSL libraries",
                                  "https://www.openssl.org", LClient,
                                  {"TIdServerIOHandlerSSLOpenSSL", [](TComponent* AOwner) -> TIdServerIOHandlerSSLBase* {
                                       return new TIdServerIOHandlerSSLOpenSSL(AOwner);
                                   }});
        TIdIOHandler::RegisterIOHandler(LClient);
    }
    ~TOpenSSLUnit() { UnloadTlsLibrary(); }
};

const TOpenSSLUnit GOpenSSLUnit;

}  // namespace

}  // namespace qzv
