// Windows kernel functions over Linux: types and error codes, module loading
// over our own stand-in modules and dlopen, the thread's last error and the
// system error texts, tick counts, sleeping, folders and names, the reported
// Windows version, file handles, critical sections and interlocked
// operations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>
#include <utility>

#include "platform/rtl/SyncObjs.h"
#include "platform/rtl/System.h"

namespace qzv::win {

//--- Types -------------------------------------------------------------------

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using HANDLE = void*;
using FARPROC = void*;

// A loaded module: one of our stand-ins or a shared object from dlopen.
struct HINSTANCE__;
using HMODULE = HINSTANCE__*;
using HINSTANCE = HMODULE;

struct LARGE_INTEGER {
    LONGLONG QuadPart = 0;
};

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t(0));
using ::qzv::INFINITE;

// A text ended by a zero unit, as the stand-ins receive names and
// passwords; empty for none.
String Utf16ZToUtf8(LPCWSTR AText);

//--- Error codes ---------------------------------------------------------------

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD NO_ERROR = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_OUTOFMEMORY = 14;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_NOACCESS = 998;
inline constexpr DWORD ERROR_INVALID_FLAGS = 1004;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_ADDRESS_NOT_ASSOCIATED = 1228;
inline constexpr DWORD ERROR_TIMEOUT = 1460;

//--- Last error and system error texts -------------------------------------------

// The calling thread's last error code.
DWORD GetLastError();
void SetLastError(DWORD ACode);

// Codes with this bit are not the system's; Windows leaves them to
// applications. Here they carry an errno value that has no Windows code.
inline constexpr DWORD APPLICATION_ERROR_MASK = 0x20000000;

// The Windows code for an errno value where one fits (ENOENT is
// ERROR_FILE_NOT_FOUND, EACCES ERROR_ACCESS_DENIED, ...); any other errno
// becomes APPLICATION_ERROR_MASK | errno, so it never reads as an unrelated
// Windows code (errno 111 is not ERROR_BUFFER_OVERFLOW).
DWORD ErrnoToWinError(int AErrno);
// SetLastError(ErrnoToWinError(AErrno)).
void SetLastErrorFromErrno(int AErrno);

// The system's text for a code, without trailing blanks and periods: the
// Windows text for the codes above, the errno text for an errno carried with
// APPLICATION_ERROR_MASK, and for any other code the errno text of that
// number.
String SysErrorMessage(DWORD ACode);

// Raise EOSError "System Error.  Code: %d." CR LF "<text>" with the code;
// for code 0 "A call to an OS function failed".
[[noreturn]] void RaiseLastOSError();
[[noreturn]] void RaiseLastOSError(DWORD ACode);

inline constexpr const char* RSOSError = "System Error.  Code: %d.\r\n%s";
inline constexpr const char* RSUnkOSError = "A call to an OS function failed";

//--- Modules ---------------------------------------------------------------------

// Loads a module: one of our stand-in modules by its Windows name (without
// regard to case; a name without extension gets ".DLL"), else a shared
// object through dlopen (a path, or a bare name the dynamic loader searches).
// Null with ERROR_MOD_NOT_FOUND when neither exists.
HMODULE LoadLibrary(const char* AFileName);
HMODULE LoadLibraryW(LPCWSTR AFileName);
// LoadLibrary with the error mode set for the time of the load.
HMODULE SafeLoadLibrary(const char* AFileName, UINT AErrorMode = 0x8001);
// A module already loaded, without adding a use; null for none. A null name
// gives the program itself. The kernel stand-in ("KERNEL32") is always
// loaded.
HMODULE GetModuleHandle(const char* AModuleName);
HMODULE GetModuleHandleW(LPCWSTR AModuleName);
// Address of an export; null with ERROR_PROC_NOT_FOUND when the module does
// not offer it.
FARPROC GetProcAddress(HMODULE AModule, const char* AProcName);
// Drops one use: a stand-in counts its uses, a shared object is dlclosed.
BOOL FreeLibrary(HMODULE AModule);

// A stand-in module maps export names to our functions; an export it does
// not know gives null. Other units register theirs from a namespace-scope
// registration object.
void RegisterStandInModule(const char* AName, FARPROC (*ALookup)(const char* AProcName));
// As above for a stand-in over a system library that may be missing:
// ALoadable is asked at each load (outside the module lock), and a load it
// refuses fails with ERROR_MOD_NOT_FOUND, as for a missing file.
void RegisterStandInModule(const char* AName, FARPROC (*ALookup)(const char* AProcName), bool (*ALoadable)());

// An export table built from pairs, for stand-in modules: FindExport gives
// the address of AName, null when absent.
struct TExportEntry {
    const char* Name;
    FARPROC Address;
};
FARPROC FindExport(const TExportEntry* AEntries, size_t ACount, const char* AName);

// Address of a function as an export.
template <class F>
FARPROC ExportOf(F* AFunction) {
    static_assert(std::is_function_v<F>, "ExportOf takes a function");
    return reinterpret_cast<FARPROC>(AFunction);
}

// Replaces the module table while it lives (for tests): it can hide modules
// and single exports, real or stand-in, and add fake modules, which are
// found before everything else. One table is active at a time; a newer one
// stacks over the older. Handles of its fake modules die with it.
class TFakeModuleTable {
public:
    TFakeModuleTable();
    ~TFakeModuleTable();
    TFakeModuleTable(const TFakeModuleTable&) = delete;
    TFakeModuleTable& operator=(const TFakeModuleTable&) = delete;

    // Loading the module fails with ERROR_MOD_NOT_FOUND, GetModuleHandle
    // finds nothing.
    void HideModule(const String& AName);
    // GetProcAddress of that export fails with ERROR_PROC_NOT_FOUND.
    void HideExport(const String& AModuleName, const String& AProcName);
    // A module with exactly these exports.
    void AddModule(const String& AName, std::map<String, FARPROC> AExports);

    // Number of uses of a fake module (LoadLibrary minus FreeLibrary).
    int32_t UseCount(const String& AName) const;

    struct TFakeModule;

private:
    friend struct TModuleAccess;
    TFakeModuleTable* FPrevious;
    std::set<String> FHiddenModules;
    std::set<std::pair<String, String>> FHiddenExports;
    std::map<String, std::unique_ptr<TFakeModule>> FModules;
};

// Number of uses of a stand-in module (0 when not loaded or unknown).
int32_t StandInUseCount(const char* AName);

// The normalised module name used for stand-ins and the fake table: upper
// case, ".DLL" added when the name has no extension.
String NormalizeModuleName(const String& AName);

//--- Error mode ------------------------------------------------------------------

inline constexpr UINT SEM_FAILCRITICALERRORS = 0x0001;
inline constexpr UINT SEM_NOGPFAULTERRORBOX = 0x0002;
inline constexpr UINT SEM_NOALIGNMENTFAULTEXCEPT = 0x0004;
inline constexpr UINT SEM_NOOPENFILEERRORBOX = 0x8000;

// No system boxes exist here; the mode is only kept. Returns the previous one.
UINT SetErrorMode(UINT AMode);
UINT GetErrorMode();

//--- Ticks and sleeping ----------------------------------------------------------

// Milliseconds from a steady clock (CLOCK_MONOTONIC); the 32-bit form wraps
// after 49.7 days.
ULONGLONG GetTickCount64();
DWORD GetTickCount();

// Replaces the clock under both tick functions (null: the steady clock).
using TTickSource = uint64_t (*)();
void SetTickSource(TTickSource ASource);

// Sleeps at least AMilliseconds; INFINITE never returns; 0 yields.
void Sleep(DWORD AMilliseconds);
BOOL SwitchToThread();

//--- Processes, threads, names and folders ---------------------------------------

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// The temporary folder with a trailing delimiter: TMPDIR, else "/tmp/".
String GetTempPath();
// The Windows form: the length written without the terminator, or the size
// needed (terminator included) when the buffer is too small.
DWORD GetTempPathW(DWORD ABufferLength, LPWSTR ABuffer);

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
// The computer's NetBIOS-like name: the host name up to its first ".", in
// upper case, at most 15 characters.
BOOL GetComputerName(String& AName);
// The Windows form: ASize holds the buffer's size in characters; on success
// it becomes the name's length, when too small the size needed and
// ERROR_BUFFER_OVERFLOW.
BOOL GetComputerNameW(LPWSTR ABuffer, DWORD* ASize);

//--- Reported Windows version ----------------------------------------------------

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    DWORD dwMajorVersion = 0;
    DWORD dwMinorVersion = 0;
    DWORD dwBuildNumber = 0;
    DWORD dwPlatformId = 0;
    WCHAR szCSDVersion[128] = {};
};
using OSVERSIONINFO = OSVERSIONINFOW;

// Fills the version the system reports: 10.0, build 22631, NT platform,
// unless a test set another.
BOOL GetVersionEx(OSVERSIONINFOW* AInfo);
void SetReportedWindowsVersion(DWORD AMajor, DWORD AMinor, DWORD APlatformId = VER_PLATFORM_WIN32_NT,
                               DWORD ABuild = 22631);
// Back to 10.0, build 22631.
void ResetReportedWindowsVersion();

//--- Environment and version information ---------------------------------------------

// The process's variable, else one the system always has ("windir" and
// "SystemRoot": "C:\Windows"); names compared without case. The Windows
// form returns the length written, or the size needed (terminator
// included) when the buffer is too small, 0 with ERROR_ENVVAR_NOT_FOUND
// for none.
inline constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;
DWORD GetEnvironmentVariableW(LPCWSTR AName, LPWSTR ABuffer, DWORD ASize);
String GetEnvironmentVariable(const String& AName);

struct VS_FIXEDFILEINFO {
    DWORD dwSignature = 0xFEEF04BD;
    DWORD dwStrucVersion = 0x00010000;
    DWORD dwFileVersionMS = 0;
    DWORD dwFileVersionLS = 0;
    DWORD dwProductVersionMS = 0;
    DWORD dwProductVersionLS = 0;
    DWORD dwFileFlagsMask = 0;
    DWORD dwFileFlags = 0;
    DWORD dwFileOS = 0;
    DWORD dwFileType = 0;
    DWORD dwFileSubtype = 0;
    DWORD dwFileDateMS = 0;
    DWORD dwFileDateLS = 0;
};

// Version information exists for the system's kernel image alone
// ("<windir>\system32\ntoskrnl.exe", without regard to case or the kind of
// slash): its file version is the reported Windows version (major.minor,
// then the build and revision 1). Any other file fails with
// ERROR_RESOURCE_TYPE_NOT_FOUND. VerQueryValueW answers only "\".
inline constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
DWORD GetFileVersionInfoSizeW(LPCWSTR AFileName, DWORD* AHandle);
BOOL GetFileVersionInfoW(LPCWSTR AFileName, DWORD AHandle, DWORD ALength, void* AData);
BOOL VerQueryValueW(const void* ABlock, LPCWSTR ASubBlock, void** ABuffer, UINT* ALength);

//--- Handles and files -----------------------------------------------------------

// A kernel object behind a HANDLE. Stand-ins derive their own kinds (files,
// events); CloseHandle deletes the object.
class TKernelObject {
public:
    virtual ~TKernelObject() = default;
};

// Makes a handle for the object (taking it over) and finds it again; an
// unknown or closed handle gives null.
HANDLE RegisterHandle(std::unique_ptr<TKernelObject> AObject);
TKernelObject* LookupHandle(HANDLE AHandle);
template <class T>
T* LookupHandleAs(HANDLE AHandle) {
    return dynamic_cast<T*>(LookupHandle(AHandle));
}
// Runs AVisit on the handle's object with the handle table locked, so that
// no CloseHandle can free the object meanwhile: for taking a share of what
// the object holds. AVisit must not call into the handle table. False for an
// unknown handle.
bool VisitHandle(HANDLE AHandle, const std::function<void(TKernelObject&)>& AVisit);
// FALSE with ERROR_INVALID_HANDLE for an unknown handle.
BOOL CloseHandle(HANDLE AHandle);

//--- Waits -------------------------------------------------------------------------

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Waits on thread handles (the handles of TThread objects, as Handle() gives
// them), which are signalled once their thread has ended: all of them
// (ABWaitAll) or any one, at most AMilliseconds (INFINITE: without limit).
// WAIT_OBJECT_0 (plus the index of the ended thread for a wait on any),
// WAIT_TIMEOUT, or WAIT_FAILED with ERROR_INVALID_PARAMETER for no handles or
// more than MAXIMUM_WAIT_OBJECTS, ERROR_INVALID_HANDLE for a handle that is
// no thread's.
DWORD WaitForMultipleObjects(DWORD ACount, const HANDLE* AHandles, BOOL AWaitAll, DWORD AMilliseconds);
DWORD WaitForSingleObject(HANDLE AHandle, DWORD AMilliseconds);

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;
inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// An open file (a file descriptor); the stand-ins that hand files to the
// system (whole-file send) take its descriptor.
class TFileObject : public TKernelObject {
public:
    explicit TFileObject(int AFd) : FFd(AFd) {}
    ~TFileObject() override;
    int Fd() const { return FFd; }

private:
    int FFd;
};

// Opens a file; the share modes are not enforced (Linux has only advisory
// locks). A folder cannot be opened. INVALID_HANDLE_VALUE and the last error
// on failure.
HANDLE CreateFileW(LPCWSTR AFileName, DWORD ADesiredAccess, DWORD AShareMode, void* ASecurityAttributes,
                   DWORD ACreationDisposition, DWORD AFlagsAndAttributes, HANDLE ATemplateFile);
HANDLE CreateFileA(LPCSTR AFileName, DWORD ADesiredAccess, DWORD AShareMode, void* ASecurityAttributes,
                   DWORD ACreationDisposition, DWORD AFlagsAndAttributes, HANDLE ATemplateFile);
// The low 32 bits; the high ones through AFileSizeHigh when given.
DWORD GetFileSize(HANDLE AFile, DWORD* AFileSizeHigh);
BOOL GetFileSizeEx(HANDLE AFile, LARGE_INTEGER* AFileSize);
BOOL ReadFile(HANDLE AFile, void* ABuffer, DWORD ACount, DWORD* ARead, void* AOverlapped);
BOOL WriteFile(HANDLE AFile, const void* ABuffer, DWORD ACount, DWORD* AWritten, void* AOverlapped);
// The descriptor behind a file handle, -1 for anything else.
int FileHandleToFd(HANDLE AFile);

//--- Critical sections -----------------------------------------------------------

// Re-entrant on the owning thread. The owner's constructor builds it;
// Initialize and Delete are there for the calls' shape and do nothing.
struct CRITICAL_SECTION {
    std::recursive_mutex Mutex;
};
inline void InitializeCriticalSection(CRITICAL_SECTION*) {}
inline void DeleteCriticalSection(CRITICAL_SECTION*) {}
inline void EnterCriticalSection(CRITICAL_SECTION* ASection) { ASection->Mutex.lock(); }
inline BOOL TryEnterCriticalSection(CRITICAL_SECTION* ASection) { return ASection->Mutex.try_lock() ? 1 : 0; }
inline void LeaveCriticalSection(CRITICAL_SECTION* ASection) { ASection->Mutex.unlock(); }

//--- Interlocked operations ------------------------------------------------------

// Full-barrier atomic operations on 32- and 64-bit integers and pointers.
template <class T>
concept TInterlockedInt = std::is_integral_v<T> && (sizeof(T) == 4 || sizeof(T) == 8);

template <TInterlockedInt T>
T InterlockedExchange(volatile T* ATarget, T AValue) {
    return __atomic_exchange_n(ATarget, AValue, __ATOMIC_SEQ_CST);
}
// Stores AExchange when the target holds AComparand; returns what it held.
template <TInterlockedInt T>
T InterlockedCompareExchange(volatile T* ATarget, T AExchange, T AComparand) {
    __atomic_compare_exchange_n(ATarget, &AComparand, AExchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return AComparand;
}
// Return the new value.
template <TInterlockedInt T>
T InterlockedIncrement(volatile T* ATarget) {
    return __atomic_add_fetch(ATarget, T(1), __ATOMIC_SEQ_CST);
}
template <TInterlockedInt T>
T InterlockedDecrement(volatile T* ATarget) {
    return __atomic_sub_fetch(ATarget, T(1), __ATOMIC_SEQ_CST);
}
// Returns the old value.
template <TInterlockedInt T>
T InterlockedExchangeAdd(volatile T* ATarget, T AValue) {
    return __atomic_fetch_add(ATarget, AValue, __ATOMIC_SEQ_CST);
}
template <class T>
T* InterlockedExchangePointer(T* volatile* ATarget, T* AValue) {
    return __atomic_exchange_n(ATarget, AValue, __ATOMIC_SEQ_CST);
}
template <class T>
T* InterlockedCompareExchangePointer(T* volatile* ATarget, T* AExchange, T* AComparand) {
    __atomic_compare_exchange_n(ATarget, &AComparand, AExchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return AComparand;
}

}  // namespace qzv::win
