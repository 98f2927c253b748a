/*
 * Encrypts and decrypts byte blobs with AES-256-GCM under one key file per user, so a blob opens
 * only with the same key and the same optional entropy. Both directions check the arguments, load
 * libcrypto for the call, fetch the key, then run the cipher into a malloc buffer that the caller
 * releases with LocalFree. Protecting makes the key file when there is none, while unprotecting
 * only reads it. The path override and the key file work share one process-wide mutex; between
 * processes, an atomic link settles who creates the key. Failures return 0 with the last error
 * set.
 */
#include "platform/win/Dpapi.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/win/Bcrypt.h"

namespace qzv::win {

//--- Helpers -------------------------------------------------------------------

namespace {

constexpr const char* KCryptoLibrary = "libcrypto.so.3";
constexpr const char* KKeyFileName = "qzv/dpapi.key";

// A function-local static is built on first use, so the lock also works for callers that run
// during static initialization. It is not recursive: no holder may call DataProtectionKeyFile,
// which takes it too.
std::mutex& KeyFileLock() {
    static std::mutex LLock;
    return LLock;
}

// Read and written under KeyFileLock only; while it is empty, the default path applies.
String& KeyFileSeam() {
    static String LFile;
    return LFile;
}

// The functions of libcrypto this unit calls, loaded for one call.
class TCrypto {
public:
    TCrypto() {
        FModule = LoadLibrary(KCryptoLibrary);
        if (!FModule) return;
        // The chain stops at the first missing function, so the last error is still the one from
        // that lookup.
        FOk = Bind(CTX_new, "EVP_CIPHER_CTX_new") && Bind(CTX_free, "EVP_CIPHER_CTX_free") &&
              Bind(CTX_ctrl, "EVP_CIPHER_CTX_ctrl") && Bind(aes_256_gcm, "EVP_aes_256_gcm") &&
              Bind(EncryptInit, "EVP_EncryptInit_ex") && Bind(EncryptUpdate, "EVP_EncryptUpdate") &&
              Bind(EncryptFinal, "EVP_EncryptFinal_ex") && Bind(DecryptInit, "EVP_DecryptInit_ex") &&
              Bind(DecryptUpdate, "EVP_DecryptUpdate") && Bind(DecryptFinal, "EVP_DecryptFinal_ex");
    }
    ~TCrypto() {
        if (FModule) {
            // Locals are destroyed after the return path has set its error, and unloading could
            // overwrite it, so the value is carried across FreeLibrary.
            const DWORD LError = GetLastError();
            FreeLibrary(FModule);
            SetLastError(LError);
        }
    }
    TCrypto(const TCrypto&) = delete;
    TCrypto& operator=(const TCrypto&) = delete;

    // Every function was found; the last error tells why not.
    bool Ok() const { return FOk; }

    // decltype takes only the signatures from the OpenSSL header; nothing is called or linked by
    // name here.
    decltype(&::EVP_CIPHER_CTX_new) CTX_new = nullptr;
    decltype(&::EVP_CIPHER_CTX_free) CTX_free = nullptr;
    decltype(&::EVP_CIPHER_CTX_ctrl) CTX_ctrl = nullptr;
    decltype(&::EVP_aes_256_gcm) aes_256_gcm = nullptr;
    decltype(&::EVP_EncryptInit_ex) EncryptInit = nullptr;
    decltype(&::EVP_EncryptUpdate) EncryptUpdate = nullptr;
    decltype(&::EVP_EncryptFinal_ex) EncryptFinal = nullptr;
    decltype(&::EVP_DecryptInit_ex) DecryptInit = nullptr;
    decltype(&::EVP_DecryptUpdate) DecryptUpdate = nullptr;
    decltype(&::EVP_DecryptFinal_ex) DecryptFinal = nullptr;

private:
    template <class F>
    bool Bind(F& AFunction, const char* AName) {
        AFunction = reinterpret_cast<F>(GetProcAddress(FModule, AName));
        return AFunction != nullptr;
    }

    HMODULE FModule = nullptr;
    bool FOk = false;
};

// A cipher context freed with its scope.
class TCipherContext {
public:
    // Needs a TCrypto whose Ok() is true, since it calls through its pointer at once. Declare it
    // after that TCrypto: reverse destruction then frees the context before the library is
    // unloaded. Get() is null when the allocation failed.
    explicit TCipherContext(const TCrypto& ACrypto) : FCrypto(ACrypto), FContext(ACrypto.CTX_new()) {}
    ~TCipherContext() {
        if (FContext) FCrypto.CTX_free(FContext);
    }
    TCipherContext(const TCipherContext&) = delete;
    TCipherContext& operator=(const TCipherContext&) = delete;
    EVP_CIPHER_CTX* Get() const { return FContext; }

private:
    const TCrypto& FCrypto;
    EVP_CIPHER_CTX* FContext;
};

// Key bytes that are wiped when they go.
struct TKey {
    BYTE Bytes[KDataProtectionKeySize] = {};
    // explicit_bzero is not optimized away, as a plain memset of a dying object may be.
    ~TKey() { ::explicit_bzero(Bytes, sizeof(Bytes)); }
};

// The user's configuration folder: an absolute $XDG_CONFIG_HOME, else
// ~/.config with the home folder from $HOME or the password database.
String UserConfigFolder() {
    const char* LXdg = std::getenv("XDG_CONFIG_HOME");
    if (LXdg && LXdg[0] == '/') return LXdg;
    String LHome;
    if (const char* LEnvHome = std::getenv("HOME"); LEnvHome && LEnvHome[0] == '/') {
        LHome = LEnvHome;
    } else {
        struct passwd LEntry;
        struct passwd* LFound = nullptr;
        std::vector<char> LBuffer(16384);
        // The entry's strings point into LBuffer, so the home folder is copied while the buffer
        // lives. The effective user is asked for, the same one ReadKeyFile demands as owner.
        if (::getpwuid_r(::geteuid(), &LEntry, LBuffer.data(), LBuffer.size(), &LFound) == 0 && LFound &&
            LFound->pw_dir && LFound->pw_dir[0] == '/')
            LHome = LFound->pw_dir;
    }
    // LoadKey turns this exception into ERROR_PATH_NOT_FOUND.
    if (LHome.empty()) throw EOSError("The user's configuration folder cannot be found");
    return LHome + "/.config";
}

String FolderOf(const String& AFile) {
    const size_t P = AFile.rfind('/');
    // "/a/b.key" gives "/a", "/b.key" gives "/" and "b.key" gives ".".
    return P == String::npos ? String(".") : (P == 0 ? String("/") : AFile.substr(0, P));
}

// Makes the folder and the missing ones above it, each with mode 0700.
bool MakeFolders(const String& AFolder) {
    struct stat LStat;
    if (::stat(AFolder.c_str(), &LStat) == 0) {
        if (S_ISDIR(LStat.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    const String LParent = FolderOf(AFolder);
    // Parents come first. "/" and "." are their own parent, which ends the recursion.
    if (LParent != AFolder && !MakeFolders(LParent)) return false;
    // EEXIST counts as success because another process may have made the folder since the stat
    // above.
    return ::mkdir(AFolder.c_str(), 0700) == 0 || errno == EEXIST;
}

bool ReadAll(int AFile, BYTE* ABuffer, size_t ACount) {
    size_t LDone = 0;
    while (LDone < ACount) {
        const ssize_t N = ::read(AFile, ABuffer + LDone, ACount - LDone);
        if (N < 0 && errno == EINTR) continue;
        // Zero means the file ended before ACount bytes, so a short file fails instead of leaving
        // part of the buffer unfilled.
        if (N <= 0) return false;
        LDone += static_cast<size_t>(N);
    }
    return true;
}

bool WriteAll(int AFile, const BYTE* ABuffer, size_t ACount) {
    size_t LDone = 0;
    while (LDone < ACount) {
        const ssize_t N = ::write(AFile, ABuffer + LDone, ACount - LDone);
        if (N < 0 && errno == EINTR) continue;
        if (N <= 0) return false;
        LDone += static_cast<size_t>(N);
    }
    return true;
}

// Reads the key file. False with the last error set; ERROR_FILE_NOT_FOUND
// when there is none.
bool ReadKeyFile(const String& AFile, TKey& AKey) {
    const int LFile = ::open(AFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (LFile < 0) {
        // A link in the key's place is refused like any file that is not
        // the user's own.
        SetLastError(errno == ELOOP ? ERROR_ACCESS_DENIED : ErrnoToWinError(errno));
        return false;
    }
    struct stat LStat;
    bool LOk = false;
    // The checks use the open descriptor, so they describe the very file that is read, even if the
    // name is replaced meanwhile.
    if (::fstat(LFile, &LStat) != 0) {
        SetLastErrorFromErrno(errno);
    } else if (!S_ISREG(LStat.st_mode) || LStat.st_uid != ::geteuid() || (LStat.st_mode & 077) != 0) {
        // Any group or other permission bit refuses the file: 0600 & 077 is 0 and passes, 0640 &
        // 077 is 040 and fails.
        SetLastError(ERROR_ACCESS_DENIED);
    } else if (LStat.st_size != KDataProtectionKeySize || !ReadAll(LFile, AKey.Bytes, sizeof(AKey.Bytes))) {
        SetLastError(ERROR_INVALID_DATA);
    } else {
        LOk = true;
    }
    ::close(LFile);
    return LOk;
}

// Writes a new key under a temporary name and links it into place, so a
// reader never sees half a key and two processes agree on one: the one
// that links first wins, the other reads its key.
bool MakeKeyFile(const String& AFile, TKey& AKey) {
    if (!MakeFolders(FolderOf(AFile))) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, AKey.Bytes, sizeof(AKey.Bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // The temporary name lies in the key's own folder because a hard link cannot cross file
    // systems.
    String LTemp = AFile + ".XXXXXX";
    std::vector<char> LName(LTemp.begin(), LTemp.end());
    LName.push_back('\0');
    // mkstemp makes the file with mode 0600.
    const int LFile = ::mkostemp(LName.data(), O_CLOEXEC);
    if (LFile < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    LTemp = LName.data();
    // The bytes are flushed before the link, so the final name is not given to a key that failed
    // to reach the disk.
    bool LWritten = WriteAll(LFile, AKey.Bytes, sizeof(AKey.Bytes)) && ::fsync(LFile) == 0;
    // Saved here because close and unlink may change errno.
    int LError = errno;
    ::close(LFile);
    // link fails with EEXIST when the name is taken, where rename would replace a key that blobs
    // may already depend on.
    if (LWritten && ::link(LTemp.c_str(), AFile.c_str()) != 0) {
        LWritten = false;
        LError = errno;
    }
    ::unlink(LTemp.c_str());
    if (LWritten) return true;
    // Another process linked first; its key overwrites the random bytes in AKey.
    if (LError == EEXIST) return ReadKeyFile(AFile, AKey);
    SetLastErrorFromErrno(LError);
    return false;
}

// The user's key; made first when AMake and there is none.
bool LoadKey(TKey& AKey, bool AMake) {
    String LFile;
    try {
        // Fetched before the guard below, as this call locks the same mutex and would deadlock
        // under it.
        LFile = DataProtectionKeyFile();
    } catch (const EOSError&) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::lock_guard<std::mutex> LGuard(KeyFileLock());
    if (ReadKeyFile(LFile, AKey)) return true;
    // Only a missing file leads to a new key. One with the wrong mode, owner or size stays in
    // place and the call fails, since replacing it would make existing blobs unreadable.
    if (!AMake || GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    return MakeKeyFile(LFile, AKey);
}

bool CheckCall(const DATA_BLOB* ADataIn, DWORD AFlags, DATA_BLOB* ADataOut) {
    // A null data pointer is accepted when the size is 0, and CRYPTPROTECT_UI_FORBIDDEN is the
    // only flag allowed.
    if (!ADataIn || !ADataOut || (ADataIn->cbData > 0 && !ADataIn->pbData) ||
        (AFlags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// A buffer for LocalFree, at least one byte so that an empty result still
// has one.
BYTE* AllocateResult(size_t ASize) {
    // malloc(0) may return null, which the callers would take for lack of memory.
    return static_cast<BYTE*>(std::malloc(ASize > 0 ? ASize : 1));
}

bool AddEntropy(const TCrypto& ACrypto, EVP_CIPHER_CTX* AContext, const DATA_BLOB* AEntropy, bool AEncrypt) {
    // Null and empty entropy are equivalent: neither adds anything to the tag.
    if (!AEntropy || AEntropy->cbData == 0) return true;
    int LLength = 0;
    const int LSize = static_cast<int>(AEntropy->cbData);
    // With a null output pointer GCM takes the bytes as additional authenticated data: they affect
    // the tag but are not stored in the blob. This has to come after the init call and before the
    // data.
    return (AEncrypt ? ACrypto.EncryptUpdate(AContext, nullptr, &LLength, AEntropy->pbData, LSize)
                     : ACrypto.DecryptUpdate(AContext, nullptr, &LLength, AEntropy->pbData, LSize)) == 1;
}

}  // namespace

//--- Protection ------------------------------------------------------------------

BOOL CryptProtectData(const DATA_BLOB* ADataIn, LPCWSTR, const DATA_BLOB* AOptionalEntropy, void*, void*,
                      DWORD AFlags, DATA_BLOB* ADataOut) {
    if (!CheckCall(ADataIn, AFlags, ADataOut)) return 0;
    TCrypto LCrypto;
    if (!LCrypto.Ok()) return 0;
    TKey LKey;
    if (!LoadKey(LKey, true)) return 0;

    // The blob is nonce, ciphertext, tag, and GCM adds no padding. With a 12-byte nonce and a
    // 16-byte tag, 5 bytes of input give 33, with the ciphertext at offset 12 and the tag at 17.
    const size_t LSize = KDataProtectionNonceSize + ADataIn->cbData + KDataProtectionTagSize;
    BYTE* LOut = AllocateResult(LSize);
    if (!LOut) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    BYTE* LNonce = LOut;
    BYTE* LCipher = LOut + KDataProtectionNonceSize;
    BYTE* LTag = LCipher + ADataIn->cbData;
    TCipherContext LContext(LCrypto);
    int LLength = 0;
    // Each step runs only if the one before succeeded. The nonce is drawn anew for each call,
    // because GCM must not repeat one under the same key; equal inputs therefore give different
    // blobs. The tag exists only after the final call.
    const bool LOk =
        BCRYPT_SUCCESS(BCryptGenRandom(nullptr, LNonce, KDataProtectionNonceSize, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) &&
        LContext.Get() &&
        LCrypto.EncryptInit(LContext.Get(), LCrypto.aes_256_gcm(), nullptr, LKey.Bytes, LNonce) == 1 &&
        AddEntropy(LCrypto, LContext.Get(), AOptionalEntropy, true) &&
        (ADataIn->cbData == 0 || LCrypto.EncryptUpdate(LContext.Get(), LCipher, &LLength, ADataIn->pbData,
                                                       static_cast<int>(ADataIn->cbData)) == 1) &&
        LCrypto.EncryptFinal(LContext.Get(), LCipher + LLength, &LLength) == 1 &&
        LCrypto.CTX_ctrl(LContext.Get(), EVP_CTRL_GCM_GET_TAG, KDataProtectionTagSize, LTag) == 1;
    if (!LOk) {
        std::free(LOut);
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    ADataOut->pbData = LOut;
    ADataOut->cbData = static_cast<DWORD>(LSize);
    // Clears what a successful call may leave behind, such as ERROR_FILE_NOT_FOUND from the key
    // lookup that preceded making the key.
    SetLastError(ERROR_SUCCESS);
    return 1;
}

BOOL CryptUnprotectData(const DATA_BLOB* ADataIn, LPWSTR* ADataDescr, const DATA_BLOB* AOptionalEntropy, void*,
                        void*, DWORD AFlags, DATA_BLOB* ADataOut) {
    // The description given when protecting is not stored, so the caller gets null, on failure
    // too.
    if (ADataDescr) *ADataDescr = nullptr;
    if (!CheckCall(ADataIn, AFlags, ADataOut)) return 0;
    // A blob of exactly this size holds empty data. Anything shorter would make the subtraction
    // for LSize wrap around.
    if (ADataIn->cbData < KDataProtectionNonceSize + KDataProtectionTagSize) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    TCrypto LCrypto;
    if (!LCrypto.Ok()) return 0;
    TKey LKey;
    // No key is made here: a new one could not open an existing blob.
    if (!LoadKey(LKey, false)) return 0;

    const size_t LSize = ADataIn->cbData - KDataProtectionNonceSize - KDataProtectionTagSize;
    const BYTE* LNonce = ADataIn->pbData;
    const BYTE* LCipher = LNonce + KDataProtectionNonceSize;
    // The tag is only read, but the control call takes a plain pointer.
    BYTE LTag[KDataProtectionTagSize];
    ::memcpy(LTag, LCipher + LSize, sizeof(LTag));
    BYTE* LOut = AllocateResult(LSize);
    if (!LOut) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    TCipherContext LContext(LCrypto);
    int LLength = 0;
    // The tag must be set before the final call, which compares it; until then the output is
    // unverified. A changed byte, different entropy or another key all fail there and end in the
    // same ERROR_INVALID_DATA.
    const bool LOk =
        LContext.Get() && LCrypto.DecryptInit(LContext.Get(), LCrypto.aes_256_gcm(), nullptr, LKey.Bytes, LNonce) == 1 &&
        AddEntropy(LCrypto, LContext.Get(), AOptionalEntropy, false) &&
        (LSize == 0 ||
         LCrypto.DecryptUpdate(LContext.Get(), LOut, &LLength, LCipher, static_cast<int>(LSize)) == 1) &&
        LCrypto.CTX_ctrl(LContext.Get(), EVP_CTRL_GCM_SET_TAG, KDataProtectionTagSize, LTag) == 1 &&
        LCrypto.DecryptFinal(LContext.Get(), LOut + LLength, &LLength) == 1;
    if (!LOk) {
        // What was decrypted before the tag failed is not handed out.
        ::explicit_bzero(LOut, LSize);
        std::free(LOut);
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    ADataOut->pbData = LOut;
    ADataOut->cbData = static_cast<DWORD>(LSize);
    SetLastError(ERROR_SUCCESS);
    return 1;
}

HLOCAL LocalFree(HLOCAL AMemory) {
    // Matches the malloc in AllocateResult; null is allowed, and the null result means success.
    std::free(AMemory);
    return nullptr;
}

//--- Key file --------------------------------------------------------------------

void SetDataProtectionKeyFile(const String& AFileName) {
    std::lock_guard<std::mutex> LGuard(KeyFileLock());
    // Applies to later calls. Blobs made under the former file still need that file's key.
    KeyFileSeam() = AFileName;
}

String DataProtectionKeyFile() {
    {
        std::lock_guard<std::mutex> LGuard(KeyFileLock());
        // The path is copied out while the lock is held, and the scope ends before the environment
        // lookup, which may throw.
        if (!KeyFileSeam().empty()) return KeyFileSeam();
    }
    return UserConfigFolder() + "/" + KKeyFileName;
}

}  // namespace qzv::win
