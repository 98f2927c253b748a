#include "platform/win/Windows.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "platform/rtl/SysUtils.h"
#include "platform/rtl/Threads.h"

namespace qzv::win {

//--- Tables ----------------------------------------------------------------------

namespace {

struct TErrorText {
    DWORD Code;
    const char* Text;
};

// Texts as the system gives them, trailing period dropped as the run-time
// library's SysErrorMessage drops it.
constexpr TErrorText KErrorTexts[] = {
    {ERROR_SUCCESS, "The operation completed successfully"},
    {ERROR_INVALID_FUNCTION, "Incorrect function"},
    {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"},
    {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified"},
    {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file"},
    {ERROR_ACCESS_DENIED, "Access is denied"},
    {ERROR_INVALID_HANDLE, "The handle is invalid"},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command"},
    {ERROR_INVALID_DATA, "The data is invalid"},
    {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation"},
    {ERROR_NOT_READY, "The device is not ready"},
    {ERROR_SHARING_VIOLATION, "The process cannot access the file because it is being used by another process"},
    {ERROR_HANDLE_EOF, "Reached the end of the file"},
    {ERROR_NOT_SUPPORTED, "The request is not supported"},
    {ERROR_FILE_EXISTS, "The file exists"},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect"},
    {ERROR_BROKEN_PIPE, "The pipe has been ended"},
    {ERROR_BUFFER_OVERFLOW, "The file name is too long"},
    {ERROR_DISK_FULL, "There is not enough space on the disk"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system"},
    {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small"},
    {ERROR_INVALID_NAME, "The filename, directory name, or volume label syntax is incorrect"},
    {ERROR_MOD_NOT_FOUND, "The specified module could not be found"},
    {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found"},
    {ERROR_DIR_NOT_EMPTY, "The directory is not empty"},
    {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists"},
    {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long"},
    {ERROR_NO_DATA, "The pipe is being closed"},
    {ERROR_MORE_DATA, "More data is available"},
    {WAIT_TIMEOUT, "The wait operation timed out"},
    {ERROR_NO_MORE_ITEMS, "No more data is available"},
    {ERROR_OPERATION_ABORTED,
     "The I/O operation has been aborted because of either a thread exit or an application request"},
    {ERROR_IO_INCOMPLETE, "Overlapped I/O event is not in a signaled state"},
    {ERROR_IO_PENDING, "Overlapped I/O operation is in progress"},
    {ERROR_NOACCESS, "Invalid access to memory location"},
    {ERROR_INVALID_FLAGS, "Invalid flags"},
    {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page"},
    {ERROR_ADDRESS_NOT_ASSOCIATED, "An address has not yet been associated with the network endpoint"},
    {ERROR_TIMEOUT, "This operation returned because the timeout period expired"},
    // Windows Sockets codes (the stand-in of WinSock2.h sets them).
    {10004, "A blocking socket call was interrupted"},
    {10009, "The file handle supplied is not valid"},
    {10013, "Access to the socket was refused by its permissions"},
    {10014, "An invalid pointer or a too short buffer was passed to a socket call"},
    {10022, "An invalid argument was supplied"},
    {10024, "Too many open sockets"},
    {10035, "A non-blocking socket operation could not be completed at once"},
    {10036, "A blocking operation is in progress"},
    {10037, "An operation is already in progress on this non-blocking socket"},
    {10038, "The operation was attempted on something that is not a socket"},
    {10039, "A destination address is required"},
    {10040, "The message is larger than the buffer or the network allows"},
    {10041, "The protocol does not fit the socket type"},
    {10042, "An unknown or unsupported socket option or level was given"},
    {10043, "The protocol is not supported"},
    {10044, "The socket type is not supported in this address family"},
    {10045, "The operation is not supported for this socket"},
    {10046, "The protocol family is not supported"},
    {10047, "The address does not fit the protocol"},
    {10048, "The socket address is already in use"},
    {10049, "The requested address is not valid in its context"},
    {10050, "The network is down"},
    {10051, "The network cannot be reached"},
    {10052, "The connection was broken by keep-alive"},
    {10053, "The connection was aborted by this host"},
    {10054, "The connection was reset by the remote host"},
    {10055, "No buffer space is available"},
    {10056, "The socket is already connected"},
    {10057, "The socket is not connected"},
    {10058, "The socket has been shut down in that direction"},
    {10060, "The connection attempt timed out"},
    {10061, "The connection was refused by the target machine"},
    {10064, "The destination host is down"},
    {10065, "The destination host cannot be reached"},
    {10091, "The network subsystem is not ready"},
    {10092, "The requested Windows Sockets version is not supported"},
    {10093, "Windows Sockets has not been started (WSAStartup was not called or failed)"},
    {10109, "The specified class was not found"},
    {11001, "No such host is known"},
    {11002, "The host name lookup failed for now; try again later"},
    {11003, "A non-recoverable error occurred during a name lookup"},
    {11004, "The name is valid, but has no data of the requested type"},
};

struct TErrnoMap {
    int Errno;
    DWORD Code;
};

// Several errno values share a code, so the mapping cannot be reversed: EACCES, EPERM, EROFS and
// EISDIR all become ERROR_ACCESS_DENIED. A value missing here is not lost, because ErrnoToWinError
// passes it on in tagged form.
constexpr TErrnoMap KErrnoMap[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},     {ENOTDIR, ERROR_PATH_NOT_FOUND},   {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES}, {EACCES, ERROR_ACCESS_DENIED},    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},       {EISDIR, ERROR_ACCESS_DENIED},     {EBADF, ERROR_INVALID_HANDLE},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},  {EEXIST, ERROR_FILE_EXISTS},       {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},         {ENOSPC, ERROR_DISK_FULL},         {ENOSYS, ERROR_CALL_NOT_IMPLEMENTED},
    {ENOTSUP, ERROR_NOT_SUPPORTED},     {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},   {ETIMEDOUT, ERROR_TIMEOUT},        {EFAULT, ERROR_NOACCESS},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
};

// The version reported until SetReportedWindowsVersion changes it, and again after
// ResetReportedWindowsVersion.
constexpr DWORD KDefaultMajor = 10;
constexpr DWORD KDefaultMinor = 0;
constexpr DWORD KDefaultBuild = 22631;

// Ordinals are passed in the place of a name as values below 64K.
constexpr uintptr_t KOrdinalLimit = 0x10000;

}  // namespace

//--- Helpers ---------------------------------------------------------------------

String Utf16ZToUtf8(LPCWSTR AText) {
    // Null becomes an empty string, so the wide wrappers need no check of their own where the
    // narrow function already rejects an empty name, as LoadLibrary and CreateFileA do.
    if (!AText) return String();
    // Counts UTF-16 units, not characters: a surrogate pair adds two.
    size_t LLen = 0;
    while (AText[LLen]) ++LLen;
    return Utf16ToUtf8(AText, LLen);
}

namespace {

// One slot per thread, so a failure on one thread does not overwrite the code another thread is
// about to read.
thread_local DWORD TLastError = 0;

// Cuts trailing blanks, control characters and periods, so "Failed.\r\n" becomes "Failed". The
// cast to an unsigned byte matters for UTF-8 text: where char is signed, bytes above 127 would
// compare as negative and be cut as well.
String TrimErrorText(String AText) {
    while (!AText.empty() && (static_cast<uint8_t>(AText.back()) <= 32 || AText.back() == '.')) AText.pop_back();
    return AText;
}

// Copies AText with a terminator into a UTF-16 buffer of ASize units; the
// units needed (terminator included) when it does not fit, else the units
// written without it.
DWORD CopyToBuffer(const String& AText, LPWSTR ABuffer, DWORD ASize, bool& AFits) {
    UTF16String LUnits = Utf8ToUtf16(AText);
    // For the text "AB" this is 3. A buffer of 2 units is left untouched and the result is 3; a
    // buffer of 3 units is filled and the result is 2. AFits tells the two meanings apart for
    // callers that must set an error.
    DWORD LNeeded = static_cast<DWORD>(LUnits.size() + 1);
    AFits = ABuffer && ASize >= LNeeded;
    if (!AFits) return LNeeded;
    std::memcpy(ABuffer, LUnits.data(), LUnits.size() * sizeof(WCHAR));
    ABuffer[LUnits.size()] = 0;
    return static_cast<DWORD>(LUnits.size());
}

}  // namespace

//--- Last error and system error texts -------------------------------------------

DWORD GetLastError() { return TLastError; }
void SetLastError(DWORD ACode) { TLastError = ACode; }

// Takes the code from the table; an errno without an entry, such as EAGAIN, is returned with the
// application bit set. The bit keeps it from being read as the Windows code of the same number and
// lets SysErrorMessage find the errno again.
DWORD ErrnoToWinError(int AErrno) {
    for (const TErrnoMap& M : KErrnoMap)
        if (M.Errno == AErrno) return M.Code;
    return APPLICATION_ERROR_MASK | static_cast<DWORD>(AErrno);
}

void SetLastErrorFromErrno(int AErrno) { SetLastError(ErrnoToWinError(AErrno)); }

// Looks in the fixed table first and asks the C library for the codes that are not there. The
// table has to come first because a small Windows code and an errno can share a number: 5 is
// access denied for Windows, but an input/output error for Linux.
String SysErrorMessage(DWORD ACode) {
    for (const TErrorText& T : KErrorTexts)
        if (T.Code == ACode) return T.Text;
    // Takes off the tag that ErrnoToWinError adds, which leaves the plain errno that strerror_r
    // knows.
    if (ACode & APPLICATION_ERROR_MASK) ACode &= ~APPLICATION_ERROR_MASK;
    char LBuffer[256];
    // GNU strerror_r returns the text, which may not be in the buffer.
    const char* LText = strerror_r(static_cast<int>(ACode), LBuffer, sizeof(LBuffer));
    return TrimErrorText(LText ? LText : "");
}

// Reads the code at the moment of the call, so nothing that may set the last error should run
// between the failure and this line.
void RaiseLastOSError() { RaiseLastOSError(GetLastError()); }

void RaiseLastOSError(DWORD ACode) {
    // Code 0 means no error was recorded; without this case the exception would say that the
    // operation completed successfully.
    if (ACode == 0) throw EOSError(RSUnkOSError, 0);
    throw EOSError(Format(RSOSError, {ACode, SysErrorMessage(ACode)}), ACode);
}

//--- Modules ---------------------------------------------------------------------

namespace {

// A stand-in or fake module; its handle is its address.
struct TModuleEntry {
    // In the form NormalizeModuleName gives, since the searches compare names exactly.
    String Name;
    std::function<FARPROC(const char*)> Lookup;
    // Loads not yet given back by FreeLibrary. Reaching 0 does not destroy the entry; it makes
    // GetModuleHandle treat a module that is not resident as not loaded.
    int32_t Uses = 0;
    // Lets GetModuleHandle find the module without an earlier load, as for the kernel module.
    bool Resident = false;
    // Asked before each load of a stand-in over a system library; null
    // for the ones that always load.
    bool (*Loadable)() = nullptr;
};

// Declared ahead because the registry's constructor needs it, while the export table it searches
// has to follow the functions listed there.
FARPROC KernelLookup(const char* AProcName);

struct TModuleRegistry {
    // Recursive because GetProcAddress calls an entry's Lookup while holding it; a lookup that
    // comes back to the module functions on the same thread would deadlock on a plain mutex.
    std::recursive_mutex Lock;
    // Each entry is allocated on its own because its address is the module handle and must not
    // change while the list grows.
    std::deque<std::unique_ptr<TModuleEntry>> StandIns;
    // Names of the shared objects we handed out, for hidden exports.
    std::unordered_map<void*, String> SharedObjectNames;
    // The newest fake table, with older ones behind it through FPrevious. The registry does not
    // own them: each table links itself in when built and out when destroyed.
    TFakeModuleTable* FakeTable = nullptr;

    // Adds the kernel entry directly. RegisterStandInModule would call Registry() while its static
    // is still being set up by this very constructor.
    TModuleRegistry() {
        auto LKernel = std::make_unique<TModuleEntry>();
        LKernel->Name = "KERNEL32.DLL";
        LKernel->Lookup = KernelLookup;
        LKernel->Resident = true;
        StandIns.push_back(std::move(LKernel));
    }

    TModuleEntry* FindStandIn(const String& ANormalized) {
        for (auto& E : StandIns)
            if (E->Name == ANormalized) return E.get();
        return nullptr;
    }
};

// Never destroyed: modules may be looked up while other statics go away.
TModuleRegistry& Registry() {
    static TModuleRegistry* LRegistry = new TModuleRegistry();
    return *LRegistry;
}

bool HasPathDelimiter(const String& AName) { return AName.find_first_of("/\\") != String::npos; }

// Both kinds of slash count, so "C:\\lib/foo.dll" gives "foo.dll". A name that ends in a slash
// gives an empty string.
String BaseName(const String& AName) {
    size_t P = AName.find_last_of("/\\");
    return P == String::npos ? AName : AName.substr(P + 1);
}

HMODULE ToHandle(TModuleEntry* AEntry) { return reinterpret_cast<HMODULE>(AEntry); }

}  // namespace

// A fake module together with the exports its Entry looks up. The address of Entry is the handle
// callers get, so the module must stay in place for as long as its table holds it.
struct TFakeModuleTable::TFakeModule {
    TModuleEntry Entry;
    std::map<String, FARPROC> Exports;
};

// Reaches the fake tables' private parts for the module functions.
struct TModuleAccess {
    // Checks the name as given and its last part. Hiding "foo" stores FOO.DLL and so also hides
    // "/opt/Foo.dll", while hiding a full path hides that path alone. The caller must hold the
    // registry lock, as for the other members here.
    static bool IsHidden(const String& AName) {
        String LNorm = NormalizeModuleName(AName);
        String LBase = NormalizeModuleName(BaseName(AName));
        for (TFakeModuleTable* T = Registry().FakeTable; T; T = T->FPrevious)
            if (T->FHiddenModules.count(LNorm) || T->FHiddenModules.count(LBase)) return true;
        return false;
    }

    // AModule must already be normalized and without a path, the form HideExport stores. The
    // export name is compared with its case.
    static bool IsExportHidden(const String& AModule, const String& AProc) {
        for (TFakeModuleTable* T = Registry().FakeTable; T; T = T->FPrevious)
            if (T->FHiddenExports.count({AModule, AProc})) return true;
        return false;
    }

    // Searches from the newest table to the oldest, so an inner table can replace a module that an
    // outer one also fakes.
    static TModuleEntry* FindFake(const String& ANormalized) {
        for (TFakeModuleTable* T = Registry().FakeTable; T; T = T->FPrevious) {
            auto It = T->FModules.find(ANormalized);
            if (It != T->FModules.end()) return &It->second->Entry;
        }
        return nullptr;
    }

    // The entry behind a handle when it is a stand-in or fake module.
    static TModuleEntry* EntryOf(HMODULE AModule) {
        // Compares addresses without reading through the handle, so a dlopen handle can be passed
        // as well; the null it then gets tells the caller to use the system loader.
        TModuleRegistry& R = Registry();
        for (auto& E : R.StandIns)
            if (ToHandle(E.get()) == AModule) return E.get();
        for (TFakeModuleTable* T = R.FakeTable; T; T = T->FPrevious)
            for (auto& [Name, M] : T->FModules)
                if (ToHandle(&M->Entry) == AModule) return &M->Entry;
        return nullptr;
    }

    // A stand-in or fake module by name, or null.
    static TModuleEntry* FindModule(const String& AName) {
        if (HasPathDelimiter(AName)) return nullptr;
        String LNorm = NormalizeModuleName(AName);
        if (TModuleEntry* LFake = FindFake(LNorm)) return LFake;
        return Registry().FindStandIn(LNorm);
    }
};

// Upper-cases the name and adds .DLL when the last part has no dot: "user32" becomes "USER32.DLL",
// and "libc.so.6" becomes "LIBC.SO.6". Dots in folders do not count, so "/a.b/foo" becomes
// "/A.B/FOO.DLL".
String NormalizeModuleName(const String& AName) {
    String LResult = UpperCase(AName);
    if (BaseName(LResult).find('.') == String::npos) LResult += ".DLL";
    return LResult;
}

void RegisterStandInModule(const char* AName, FARPROC (*ALookup)(const char* AProcName)) {
    RegisterStandInModule(AName, ALookup, nullptr);
}

void RegisterStandInModule(const char* AName, FARPROC (*ALookup)(const char* AProcName), bool (*ALoadable)()) {
    TModuleRegistry& R = Registry();
    std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
    String LNorm = NormalizeModuleName(AName ? AName : "");
    // Registering a name again swaps the functions in place. The entry keeps its address and use
    // count, so handles already given out stay valid and reach the new lookup.
    if (TModuleEntry* LExisting = R.FindStandIn(LNorm)) {
        LExisting->Lookup = ALookup;
        LExisting->Loadable = ALoadable;
        return;
    }
    auto LEntry = std::make_unique<TModuleEntry>();
    LEntry->Name = LNorm;
    LEntry->Lookup = ALookup;
    LEntry->Loadable = ALoadable;
    R.StandIns.push_back(std::move(LEntry));
}

// Searches in table order with exact case and gives null for a null or unknown name;
// GetProcAddress turns that null into ERROR_PROC_NOT_FOUND.
FARPROC FindExport(const TExportEntry* AEntries, size_t ACount, const char* AName) {
    if (!AName) return nullptr;
    for (size_t I = 0; I < ACount; ++I)
        if (std::strcmp(AEntries[I].Name, AName) == 0) return AEntries[I].Address;
    return nullptr;
}

int32_t StandInUseCount(const char* AName) {
    TModuleRegistry& R = Registry();
    std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
    TModuleEntry* E = R.FindStandIn(NormalizeModuleName(AName ? AName : ""));
    return E ? E->Uses : 0;
}

HMODULE LoadLibrary(const char* AFileName) {
    if (!AFileName || !*AFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    String LName = AFileName;
    TModuleRegistry& R = Registry();
    // Copied out under the lock so that it can be called after the lock is released.
    bool (*LLoadable)() = nullptr;
    {
        std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
        if (TModuleAccess::IsHidden(LName)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (TModuleEntry* E = TModuleAccess::FindModule(LName)) {
            if (!E->Loadable) {
                ++E->Uses;
                return ToHandle(E);
            }
            LLoadable = E->Loadable;
        }
    }
    // Entries are never removed, so the one found stays; its system
    // library is probed outside our lock, like dlopen below.
    if (LLoadable) {
        if (!LLoadable()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
        // Searched again because fake tables may have come or gone during the probe; the use must
        // be counted on the entry whose handle is returned.
        TModuleEntry* E = TModuleAccess::FindModule(LName);
        if (!E) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        ++E->Uses;
        return ToHandle(E);
    }
    // The loader takes its own lock and runs the library's start-up code,
    // which may register stand-ins: never call it under ours.
    void* LHandle = dlopen(AFileName, RTLD_NOW | RTLD_LOCAL);
    if (!LHandle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
    // GetProcAddress needs this name to apply HideExport to a system library, since a dlopen
    // handle does not tell its name. Loading the same library again gives the same handle and just
    // renews the entry.
    R.SharedObjectNames[LHandle] = NormalizeModuleName(BaseName(LName));
    return reinterpret_cast<HMODULE>(LHandle);
}

HMODULE LoadLibraryW(LPCWSTR AFileName) { return LoadLibrary(Utf16ZToUtf8(AFileName).c_str()); }

HMODULE SafeLoadLibrary(const char* AFileName, UINT AErrorMode) {
    UINT LOld = SetErrorMode(AErrorMode);
    HMODULE LResult = LoadLibrary(AFileName);
    // Saved before the mode is restored and set again afterwards, so the caller sees the load's
    // own error whatever happens in between.
    DWORD LError = GetLastError();
    SetErrorMode(LOld);
    SetLastError(LError);
    return LResult;
}

HMODULE GetModuleHandle(const char* AModuleName) {
    // Null stands for the program itself. This handle is not entered in SharedObjectNames, so
    // hidden exports do not affect lookups through it.
    if (!AModuleName) return reinterpret_cast<HMODULE>(dlopen(nullptr, RTLD_LAZY));
    String LName = AModuleName;
    TModuleRegistry& R = Registry();
    {
        std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
        if (TModuleAccess::IsHidden(LName)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        if (TModuleEntry* E = TModuleAccess::FindModule(LName)) {
            if (E->Resident || E->Uses > 0) return ToHandle(E);
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    void* LHandle = dlopen(AModuleName, RTLD_LAZY | RTLD_NOLOAD);
    if (!LHandle) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // NOLOAD still counts a use; give it back, the module stays loaded.
    dlclose(LHandle);
    std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
    R.SharedObjectNames[LHandle] = NormalizeModuleName(BaseName(LName));
    return reinterpret_cast<HMODULE>(LHandle);
}

HMODULE GetModuleHandleW(LPCWSTR AModuleName) {
    // Null has to stay null to mean the program itself; the conversion would turn it into an empty
    // name.
    if (!AModuleName) return GetModuleHandle(nullptr);
    return GetModuleHandle(Utf16ZToUtf8(AModuleName).c_str());
}

FARPROC GetProcAddress(HMODULE AModule, const char* AProcName) {
    if (!AModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Must come before anything reads AProcName as text, because an ordinal is a small number and
    // not an address. The test also catches a null name.
    if (reinterpret_cast<uintptr_t>(AProcName) < KOrdinalLimit) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    TModuleRegistry& R = Registry();
    FARPROC LResult = nullptr;
    // Set when the handle is not a registry entry and the export is not hidden. It carries the
    // decision out of the locked block, so that dlsym runs without our lock.
    bool LSharedObject = false;
    {
        std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
        if (TModuleEntry* E = TModuleAccess::EntryOf(AModule)) {
            if (!TModuleAccess::IsExportHidden(E->Name, AProcName) && E->Lookup) LResult = E->Lookup(AProcName);
        } else {
            auto It = R.SharedObjectNames.find(AModule);
            // A handle without a recorded name cannot be matched with a hidden export and goes
            // straight to dlsym.
            LSharedObject = It == R.SharedObjectNames.end() || !TModuleAccess::IsExportHidden(It->second, AProcName);
        }
    }
    if (LSharedObject) LResult = dlsym(AModule, AProcName);
    if (!LResult) SetLastError(ERROR_PROC_NOT_FOUND);
    return LResult;
}

BOOL FreeLibrary(HMODULE AModule) {
    if (!AModule) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    TModuleRegistry& R = Registry();
    {
        std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
        if (TModuleEntry* E = TModuleAccess::EntryOf(AModule)) {
            if (E->Uses > 0) --E->Uses;
            return 1;
        }
    }
    if (dlclose(AModule) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

// Puts this table in front of the others, so its modules are found before theirs. Its address
// stays in the chain until the destructor takes it out.
TFakeModuleTable::TFakeModuleTable() {
    TModuleRegistry& R = Registry();
    std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
    FPrevious = R.FakeTable;
    R.FakeTable = this;
}

TFakeModuleTable::~TFakeModuleTable() {
    TModuleRegistry& R = Registry();
    std::lock_guard<std::recursive_mutex> LGuard(R.Lock);
    // Tables may end out of order; unlink this one wherever it stands.
    for (TFakeModuleTable** P = &R.FakeTable; *P; P = &(*P)->FPrevious) {
        // P points at the link and not at the table, so the head and a table further down are
        // unlinked by the same assignment.
        if (*P == this) {
            *P = FPrevious;
            break;
        }
    }
}

void TFakeModuleTable::HideModule(const String& AName) {
    std::lock_guard<std::recursive_mutex> LGuard(Registry().Lock);
    FHiddenModules.insert(NormalizeModuleName(AName));
}

void TFakeModuleTable::HideExport(const String& AModuleName, const String& AProcName) {
    std::lock_guard<std::recursive_mutex> LGuard(Registry().Lock);
    // The path is dropped because the names kept for shared objects have none either. The export
    // name keeps its case, as dlsym expects.
    FHiddenExports.insert({NormalizeModuleName(BaseName(AModuleName)), AProcName});
}

void TFakeModuleTable::AddModule(const String& AName, std::map<String, FARPROC> AExports) {
    std::lock_guard<std::recursive_mutex> LGuard(Registry().Lock);
    auto LModule = std::make_unique<TFakeModule>();
    LModule->Entry.Name = NormalizeModuleName(AName);
    LModule->Exports = std::move(AExports);
    TFakeModule* LRaw = LModule.get();
    // The raw pointer is enough: the function is stored inside the module it points to and ends
    // with it.
    LModule->Entry.Lookup = [LRaw](const char* AProc) -> FARPROC {
        auto It = LRaw->Exports.find(AProc);
        return It == LRaw->Exports.end() ? nullptr : It->second;
    };
    // Adding a name again destroys the earlier fake of this table, so handles to that one are no
    // longer recognized.
    FModules[LModule->Entry.Name] = std::move(LModule);
}

int32_t TFakeModuleTable::UseCount(const String& AName) const {
    std::lock_guard<std::recursive_mutex> LGuard(Registry().Lock);
    auto It = FModules.find(NormalizeModuleName(AName));
    return It == FModules.end() ? 0 : It->second->Entry.Uses;
}

//--- Error mode ------------------------------------------------------------------

namespace {
std::atomic<UINT> GErrorMode{0};
}

// Swapping in one step returns exactly the mode that was replaced, which SafeLoadLibrary needs to
// put it back. The mode is shared by all threads.
UINT SetErrorMode(UINT AMode) { return GErrorMode.exchange(AMode); }
UINT GetErrorMode() { return GErrorMode.load(); }

//--- Ticks and sleeping ----------------------------------------------------------

namespace {

// Uses the monotonic clock, so setting the system time does not make ticks jump. 5 s and
// 250,900,000 ns give 5250; the rest of a millisecond is dropped.
uint64_t SteadyMilliseconds() {
    timespec LNow{};
    clock_gettime(CLOCK_MONOTONIC, &LNow);
    return static_cast<uint64_t>(LNow.tv_sec) * 1000u + static_cast<uint64_t>(LNow.tv_nsec) / 1000000u;
}

// Null means the real clock.
std::atomic<TTickSource> GTickSource{nullptr};

}  // namespace

ULONGLONG GetTickCount64() {
    // Read once into a local, so the null test and the call use the same source even if
    // SetTickSource changes it in between.
    TTickSource LSource = GTickSource.load(std::memory_order_acquire);
    return LSource ? LSource() : SteadyMilliseconds();
}

// Keeps the low 32 bits, which start again at 0 after about 49.7 days. Unsigned subtraction still
// gives the right interval across that point: from 0xFFFFFFF0 to 0x10 is 32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void SetTickSource(TTickSource ASource) { GTickSource.store(ASource, std::memory_order_release); }

void Sleep(DWORD AMilliseconds) {
    if (AMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (AMilliseconds == INFINITE) {
        // pause returns after a handled signal, so the loop is what makes the wait endless.
        for (;;) pause();
    }
    // Split because nanosleep rejects a nanosecond part of a full second or more: 2500 ms becomes
    // 2 s and 500,000,000 ns.
    timespec LLeft{static_cast<time_t>(AMilliseconds / 1000), static_cast<long>(AMilliseconds % 1000) * 1000000L};
    // nanosleep writes the time still left back into LLeft, so a sleep cut short by a signal goes
    // on with the remainder instead of starting over.
    while (nanosleep(&LLeft, &LLeft) != 0 && errno == EINTR) {
    }
}

BOOL SwitchToThread() { return sched_yield() == 0 ? 1 : 0; }

//--- Processes, threads, names and folders ---------------------------------------

DWORD GetCurrentThreadId() { return static_cast<DWORD>(gettid()); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

String GetTempPath() {
    const char* LDir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The result therefore has at least one character, which
    // back() below relies on.
    String LResult = (LDir && *LDir) ? String(LDir) : String("/tmp");
    if (LResult.back() != PathDelim) LResult += PathDelim;
    return LResult;
}

// Gives the length without the terminator when the path fits, else the size needed with it. A
// caller can ask for the size with a null buffer.
DWORD GetTempPathW(DWORD ABufferLength, LPWSTR ABuffer) {
    bool LFits = false;
    return CopyToBuffer(GetTempPath(), ABuffer, ABufferLength, LFits);
}

BOOL GetComputerName(String& AName) {
    char LHost[256] = {};
    // One byte less than the zeroed buffer, so the name ends in a zero even if the system cuts it
    // short.
    if (gethostname(LHost, sizeof(LHost) - 1) != 0) {
        SetLastErrorFromErrno(errno);
        AName.clear();
        return 0;
    }
    String LName = LHost;
    size_t LDot = LName.find('.');
    // Keeps the host part alone: "build.example" ends up as "BUILD".
    if (LDot != String::npos) LName.resize(LDot);
    if (LName.size() > MAX_COMPUTERNAME_LENGTH) LName.resize(MAX_COMPUTERNAME_LENGTH);
    AName = UpperCase(LName);
    return 1;
}

BOOL GetComputerNameW(LPWSTR ABuffer, DWORD* ASize) {
    if (!ASize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    String LName;
    if (!GetComputerName(LName)) return 0;
    bool LFits = false;
    // ASize works both ways: it brings in the buffer size in units and takes back either the
    // length without the terminator or, with ERROR_BUFFER_OVERFLOW, the size to allocate.
    DWORD LCount = CopyToBuffer(LName, ABuffer, *ASize, LFits);
    *ASize = LCount;
    if (!LFits) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    return 1;
}

//--- Reported Windows version ----------------------------------------------------

namespace {

struct TReportedVersion {
    DWORD Major = KDefaultMajor;
    DWORD Minor = KDefaultMinor;
    DWORD Build = KDefaultBuild;
    DWORD PlatformId = VER_PLATFORM_WIN32_NT;
};

// Guards the four fields as a group, so GetVersionEx cannot mix the parts of two versions while
// another thread sets a new one.
std::mutex GVersionLock;
TReportedVersion GVersion;

}  // namespace

BOOL GetVersionEx(OSVERSIONINFOW* AInfo) {
    // The caller must fill in the structure size beforehand. A larger size is accepted, and only
    // the fields of the basic structure are written.
    if (!AInfo || AInfo->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::lock_guard<std::mutex> LGuard(GVersionLock);
    AInfo->dwMajorVersion = GVersion.Major;
    AInfo->dwMinorVersion = GVersion.Minor;
    AInfo->dwBuildNumber = GVersion.Build;
    AInfo->dwPlatformId = GVersion.PlatformId;
    AInfo->szCSDVersion[0] = 0;
    return 1;
}

void SetReportedWindowsVersion(DWORD AMajor, DWORD AMinor, DWORD APlatformId, DWORD ABuild) {
    std::lock_guard<std::mutex> LGuard(GVersionLock);
    // The fields follow the order in TReportedVersion, where the build comes before the platform,
    // while the parameters have them the other way round.
    GVersion = {AMajor, AMinor, ABuild, APlatformId};
}

void ResetReportedWindowsVersion() {
    std::lock_guard<std::mutex> LGuard(GVersionLock);
    GVersion = TReportedVersion();
}

//--- Environment and version information ---------------------------------------------

namespace {

// The Windows folder assumed when the environment names none. IsKernelImage builds its path on it
// too, through GetEnvironmentVariable.
constexpr const char* KSystemRoot = "C:\\Windows";
constexpr const char* KKernelImage = "\\system32\\ntoskrnl.exe";
// Our own layout of a version block: a mark, then the fixed part.
constexpr DWORD KVersionBlockMark = 0x5156564B;  // "KVVQ"

// What GetFileVersionInfoW writes into the caller's buffer and VerQueryValueW reads back. The mark
// lets the reader refuse a buffer that was not filled here.
struct TVersionBlock {
    DWORD Mark = KVersionBlockMark;
    VS_FIXEDFILEINFO Fixed;
};

String NormalizedPath(String APath) {
    for (char& C : APath)
        if (C == '/') C = '\\';
    return APath;
}

// Compares without regard to case or slash direction. With no windir set,
// "c:/windows/System32/ntoskrnl.exe" matches; with windir set, the path must lie under that
// folder.
bool IsKernelImage(LPCWSTR AFileName) {
    return SameText(NormalizedPath(Utf16ZToUtf8(AFileName)),
                    NormalizedPath(GetEnvironmentVariable("windir") + KKernelImage));
}

}  // namespace

String GetEnvironmentVariable(const String& AName) {
    // The environment stores "name=value", so a name with an equals sign cannot exist there, and
    // searching for one could match part of a value.
    if (AName.empty() || AName.find('=') != String::npos) return String();
    if (const char* LValue = std::getenv(AName.c_str())) return LValue;
    // Windows ignores case in variable names and getenv does not. This second pass finds "Path"
    // for "PATH"; an exact spelling has already won above.
    for (char** E = environ; *E; ++E) {
        const char* LEqual = std::strchr(*E, '=');
        if (LEqual && SameText(String(*E, LEqual - *E), AName)) return LEqual + 1;
    }
    // Comes last, so a value set in the environment takes precedence over the built-in folder.
    if (SameText(AName, "windir") || SameText(AName, "SystemRoot")) return KSystemRoot;
    return String();
}

DWORD GetEnvironmentVariableW(LPCWSTR AName, LPWSTR ABuffer, DWORD ASize) {
    const String LValue = GetEnvironmentVariable(Utf16ZToUtf8(AName));
    if (LValue.empty()) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    bool LFits = false;
    return CopyToBuffer(LValue, ABuffer, ASize, LFits);
}

DWORD GetFileVersionInfoSizeW(LPCWSTR AFileName, DWORD* AHandle) {
    if (AHandle) *AHandle = 0;
    // The kernel image is the one file with version data here; programs read it to learn the
    // system version. Another path fails as a file without a version resource does.
    if (!AFileName || !IsKernelImage(AFileName)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    return sizeof(TVersionBlock);
}

BOOL GetFileVersionInfoW(LPCWSTR AFileName, DWORD /*AHandle*/, DWORD ALength, void* AData) {
    if (!AFileName || !IsKernelImage(AFileName)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    if (!AData || ALength < sizeof(TVersionBlock)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    OSVERSIONINFOW LVersion;
    GetVersionEx(&LVersion);
    TVersionBlock LBlock;
    // Packs two 16-bit numbers into each DWORD, the first in the high half. Version 10.0 gives
    // 0x000A0000, and build 22631 (0x5867) with revision 1 gives 0x58670001.
    LBlock.Fixed.dwFileVersionMS = LVersion.dwMajorVersion << 16 | (LVersion.dwMinorVersion & 0xFFFF);
    LBlock.Fixed.dwFileVersionLS = (LVersion.dwBuildNumber & 0xFFFF) << 16 | 1;
    LBlock.Fixed.dwProductVersionMS = LBlock.Fixed.dwFileVersionMS;
    LBlock.Fixed.dwProductVersionLS = LBlock.Fixed.dwFileVersionLS;
    std::memcpy(AData, &LBlock, sizeof(LBlock));
    return 1;
}

BOOL VerQueryValueW(const void* ABlock, LPCWSTR ASubBlock, void** ABuffer, UINT* ALength) {
    auto* LBlock = static_cast<const TVersionBlock*>(ABlock);
    // Answers the root query "\\" and no other. The pointer it gives leads into the caller's own
    // block, so it is good for as long as that block is, and nothing has to be freed.
    if (!LBlock || LBlock->Mark != KVersionBlockMark || !ASubBlock || Utf16ZToUtf8(ASubBlock) != "\\" || !ABuffer) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return 0;
    }
    *ABuffer = const_cast<VS_FIXEDFILEINFO*>(&LBlock->Fixed);
    if (ALength) *ALength = sizeof(VS_FIXEDFILEINFO);
    return 1;
}

//--- Handles and files -----------------------------------------------------------

namespace {

// Owns the objects behind the handles. The key is the object's address, so a handle is valid
// exactly while its entry is here.
struct THandleTable {
    std::mutex Lock;
    std::unordered_map<HANDLE, std::unique_ptr<TKernelObject>> Objects;
};

THandleTable& Handles() {
    // Not destroyed at exit, so handles can still be looked up and closed while other statics go
    // away.
    static THandleTable* LTable = new THandleTable();
    return *LTable;
}

}  // namespace

TFileObject::~TFileObject() {
    if (FFd >= 0) close(FFd);
}

HANDLE RegisterHandle(std::unique_ptr<TKernelObject> AObject) {
    if (!AObject) return nullptr;
    THandleTable& T = Handles();
    // Taken before the move, which leaves AObject null.
    HANDLE LHandle = AObject.get();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    T.Objects[LHandle] = std::move(AObject);
    return LHandle;
}

// The pointer is borrowed: the table keeps the object, and CloseHandle ends it. The lock is
// released on return, so a caller that needs the object held in place while using it should go
// through VisitHandle.
TKernelObject* LookupHandle(HANDLE AHandle) {
    THandleTable& T = Handles();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    auto It = T.Objects.find(AHandle);
    return It == T.Objects.end() ? nullptr : It->second.get();
}

bool VisitHandle(HANDLE AHandle, const std::function<void(TKernelObject&)>& AVisit) {
    THandleTable& T = Handles();
    std::lock_guard<std::mutex> LGuard(T.Lock);
    auto It = T.Objects.find(AHandle);
    if (It == T.Objects.end()) return false;
    // Runs under the lock, so the object cannot be closed meanwhile. For the same reason AVisit
    // must not call the handle functions itself: this mutex is not recursive and the thread would
    // block on its own lock.
    AVisit(*It->second);
    return true;
}

DWORD WaitForMultipleObjects(DWORD ACount, const HANDLE* AHandles, BOOL AWaitAll, DWORD AMilliseconds) {
    if (ACount == 0 || ACount > MAXIMUM_WAIT_OBJECTS || !AHandles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    uint64_t LHandles[MAXIMUM_WAIT_OBJECTS];
    for (DWORD I = 0; I < ACount; ++I) LHandles[I] = reinterpret_cast<uintptr_t>(AHandles[I]);
    // The thread layer takes -1 for no limit. Widening to 64 bits first keeps large finite
    // timeouts from turning negative.
    const int64_t LTimeout = AMilliseconds == INFINITE ? -1 : static_cast<int64_t>(AMilliseconds);
    const int32_t LResult = WaitForThreadHandles(LHandles, ACount, AWaitAll != 0, LTimeout);
    if (LResult == KThreadWaitBadHandle) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    if (LResult == KThreadWaitTimeout) return WAIT_TIMEOUT;
    // The result is the position of the handle that ended the wait: 2 gives WAIT_OBJECT_0 + 2. The
    // two special results must be handled before this line, since they are not positions.
    return WAIT_OBJECT_0 + static_cast<DWORD>(LResult);
}

DWORD WaitForSingleObject(HANDLE AHandle, DWORD AMilliseconds) {
    return WaitForMultipleObjects(1, &AHandle, 1, AMilliseconds);
}

BOOL CloseHandle(HANDLE AHandle) {
    THandleTable& T = Handles();
    std::unique_ptr<TKernelObject> LObject;
    {
        std::lock_guard<std::mutex> LGuard(T.Lock);
        auto It = T.Objects.find(AHandle);
        // Closing a handle twice ends up here the second time, because the first call erased the
        // entry.
        if (It == T.Objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        LObject = std::move(It->second);
        T.Objects.erase(It);
    }
    return 1;  // the object goes here, outside the lock
}

HANDLE CreateFileA(LPCSTR AFileName, DWORD ADesiredAccess, DWORD /*AShareMode*/, void* /*ASecurityAttributes*/,
                   DWORD ACreationDisposition, DWORD /*AFlagsAndAttributes*/, HANDLE /*ATemplateFile*/) {
    if (!AFileName || !*AFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // Keeps the descriptor from leaking into programs this process starts.
    int LFlags = O_CLOEXEC;
    bool LRead = ADesiredAccess & GENERIC_READ;
    bool LWrite = ADesiredAccess & GENERIC_WRITE;
    // Asking for neither access opens for reading, because open needs one of the three modes; that
    // is enough to query the size.
    LFlags |= (LRead && LWrite) ? O_RDWR : LWrite ? O_WRONLY : O_RDONLY;
    switch (ACreationDisposition) {
        // O_EXCL makes the check and the creation one step. If the file exists, open fails with
        // EEXIST, which the caller sees as ERROR_FILE_EXISTS.
        case CREATE_NEW: LFlags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: LFlags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: LFlags |= O_CREAT; break;
        case TRUNCATE_EXISTING: LFlags |= O_TRUNC; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    int LFd = open(AFileName, LFlags, 0666);
    if (LFd < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat LStat {};
    // POSIX opens a folder for reading without complaint, where Windows refuses. Opening one for
    // writing already fails with EISDIR, which maps to the same ERROR_ACCESS_DENIED.
    if (fstat(LFd, &LStat) == 0 && S_ISDIR(LStat.st_mode)) {
        close(LFd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Clears a code left by an earlier call, so the last error after a successful open does not
    // look like a failure.
    SetLastError(ERROR_SUCCESS);
    return RegisterHandle(std::make_unique<TFileObject>(LFd));
}

HANDLE CreateFileW(LPCWSTR AFileName, DWORD ADesiredAccess, DWORD AShareMode, void* ASecurityAttributes,
                   DWORD ACreationDisposition, DWORD AFlagsAndAttributes, HANDLE ATemplateFile) {
    String LName = Utf16ZToUtf8(AFileName);
    return CreateFileA(LName.c_str(), ADesiredAccess, AShareMode, ASecurityAttributes, ACreationDisposition,
                       AFlagsAndAttributes, ATemplateFile);
}

namespace {

// Shared by both size functions. On failure it has already set the last error, and ASize is left
// alone.
bool FileSizeOf(HANDLE AFile, int64_t& ASize) {
    int LFd = FileHandleToFd(AFile);
    if (LFd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    struct stat LStat {};
    if (fstat(LFd, &LStat) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    ASize = LStat.st_size;
    return true;
}

}  // namespace

DWORD GetFileSize(HANDLE AFile, DWORD* AFileSizeHigh) {
    int64_t LSize = 0;
    if (!FileSizeOf(AFile, LSize)) return INVALID_FILE_SIZE;
    // A size above 4 GB needs both halves: 5 GB (0x140000000) gives 1 here and 0x40000000 as the
    // result.
    if (AFileSizeHigh) *AFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(LSize) >> 32);
    // A file whose low half is 0xFFFFFFFF returns the same value as a failure; the last error is
    // then the only way to tell them apart.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(LSize);
}

BOOL GetFileSizeEx(HANDLE AFile, LARGE_INTEGER* AFileSize) {
    int64_t LSize = 0;
    if (!AFileSize) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!FileSizeOf(AFile, LSize)) return 0;
    AFileSize->QuadPart = LSize;
    return 1;
}

BOOL ReadFile(HANDLE AFile, void* ABuffer, DWORD ACount, DWORD* ARead, void* /*AOverlapped*/) {
    int LFd = FileHandleToFd(AFile);
    // Set before the first check, so the caller finds 0 and not an old value on each way out that
    // fails.
    if (ARead) *ARead = 0;
    if (LFd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    ssize_t N;
    // A signal that arrives before any data makes read fail with EINTR, which is no error of the
    // file, so the call is repeated.
    do {
        N = read(LFd, ABuffer, ACount);
    } while (N < 0 && errno == EINTR);
    if (N < 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    // At the end of the file N is 0: the call succeeds with a count of 0, which is how the caller
    // notices the end. Fewer bytes than asked for are also a success.
    if (ARead) *ARead = static_cast<DWORD>(N);
    return 1;
}

BOOL WriteFile(HANDLE AFile, const void* ABuffer, DWORD ACount, DWORD* AWritten, void* /*AOverlapped*/) {
    int LFd = FileHandleToFd(AFile);
    if (AWritten) *AWritten = 0;
    if (LFd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const char* P = static_cast<const char*>(ABuffer);
    DWORD LDone = 0;
    // write may take part of the data, so the loop goes on from there: of 1000 bytes, 600 and then
    // 400. A count of 0 skips the loop and succeeds.
    while (LDone < ACount) {
        ssize_t N = write(LFd, P + LDone, ACount - LDone);
        if (N < 0) {
            if (errno == EINTR) continue;
            SetLastErrorFromErrno(errno);
            // Tells the caller how much reached the file before the error, since those bytes are
            // not taken back.
            if (AWritten) *AWritten = LDone;
            return 0;
        }
        LDone += static_cast<DWORD>(N);
    }
    if (AWritten) *AWritten = LDone;
    return 1;
}

// Gives -1 when the lookup finds no file object, which the file functions turn into
// ERROR_INVALID_HANDLE. The descriptor still belongs to the object, so callers must not close it.
int FileHandleToFd(HANDLE AFile) {
    auto* LFile = LookupHandleAs<TFileObject>(AFile);
    return LFile ? LFile->Fd() : -1;
}

//--- The kernel stand-in module ----------------------------------------------------

namespace {

// What GetProcAddress can find in the kernel module. The names must match exactly, and each
// function must keep the parameters of the Windows export, because callers cast the address to
// that type. GetVersionEx already takes the wide structure and so appears under its W name.
const TExportEntry KKernelExports[] = {
    {"CloseHandle", ExportOf(&CloseHandle)},
    {"CreateFileW", ExportOf(&CreateFileW)},
    {"CreateFileA", ExportOf(&CreateFileA)},
    {"FreeLibrary", ExportOf(&FreeLibrary)},
    {"GetComputerNameW", ExportOf(&GetComputerNameW)},
    {"GetCurrentProcessId", ExportOf(&GetCurrentProcessId)},
    {"GetCurrentThreadId", ExportOf(&GetCurrentThreadId)},
    {"GetEnvironmentVariableW", ExportOf(&GetEnvironmentVariableW)},
    {"GetErrorMode", ExportOf(&GetErrorMode)},
    {"GetFileSize", ExportOf(&GetFileSize)},
    {"GetFileSizeEx", ExportOf(&GetFileSizeEx)},
    {"GetLastError", ExportOf(&GetLastError)},
    {"GetModuleHandleW", ExportOf(&GetModuleHandleW)},
    {"GetProcAddress", ExportOf(&GetProcAddress)},
    {"GetTempPathW", ExportOf(&GetTempPathW)},
    {"GetTickCount", ExportOf(&GetTickCount)},
    {"GetTickCount64", ExportOf(&GetTickCount64)},
    {"GetVersionExW", ExportOf(&GetVersionEx)},
    {"LoadLibraryW", ExportOf(&LoadLibraryW)},
    {"ReadFile", ExportOf(&ReadFile)},
    {"SetErrorMode", ExportOf(&SetErrorMode)},
    {"SetLastError", ExportOf(&SetLastError)},
    {"Sleep", ExportOf(&Sleep)},
    {"SwitchToThread", ExportOf(&SwitchToThread)},
    {"WriteFile", ExportOf(&WriteFile)},
};

FARPROC KernelLookup(const char* AProcName) {
    return FindExport(KKernelExports, std::size(KKernelExports), AProcName);
}

}  // namespace

}  // namespace qzv::win
