/*
 * Checks an emulation of Windows system calls on a POSIX host: last-error codes, modules, ticks,
 * system names, files, critical sections and interlocked operations. A typical test makes a call,
 * then compares its result and, on failure, the calling thread's last error. Several tests replace
 * process-wide state, such as the tick source, the reported version, environment variables or the
 * module table, and put it back by a reset call or a scoped object, because later tests run in the
 * same process.
 */
#include "platform/win/Windows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/rtl/SysUtils.h"
#include "support/ScopedEnv.h"

namespace qzv::win {
namespace {

using TClock = std::chrono::steady_clock;

//--- Last error and texts ----------------------------------------------------------

TEST(WinLastError, IsPerThread) {
    // The other thread must see 0, the value a new thread starts with, and its own write must not
    // reach this thread. LOther starts at 1 so that a 0 proves the read took place.
    SetLastError(ERROR_MORE_DATA);
    DWORD LOther = 1;
    std::thread([&] {
        LOther = GetLastError();
        SetLastError(ERROR_NO_DATA);
    }).join();
    EXPECT_EQ(LOther, 0u);
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}

TEST(WinLastError, Texts) {
    struct TCase {
        DWORD Code;
        const char* Text;
    };
    const TCase KCases[] = {
        {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"},
        {ERROR_NOT_SUPPORTED, "The request is not supported"},
        {ERROR_INVALID_PARAMETER, "The parameter is incorrect"},
        {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small"},
        {ERROR_MOD_NOT_FOUND, "The specified module could not be found"},
        {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found"},
    };
    for (const TCase& C : KCases) EXPECT_EQ(SysErrorMessage(C.Code), C.Text) << C.Code;
    // Codes outside the table are errno values.
    EXPECT_EQ(SysErrorMessage(EHOSTUNREACH), "No route to host");
    // Errno values with a close Windows equivalent are translated to it.
    EXPECT_EQ(ErrnoToWinError(ENOENT), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ErrnoToWinError(EACCES), ERROR_ACCESS_DENIED);
    // An errno without a Windows code never reads as another Windows code.
    EXPECT_EQ(ErrnoToWinError(ECONNREFUSED), APPLICATION_ERROR_MASK | ECONNREFUSED);
    // The mask keeps two meanings of one number apart. On Linux ECONNREFUSED is 111, which is also
    // ERROR_BUFFER_OVERFLOW. With the mask bit set the text comes from errno, without it from the
    // Windows table, as the next check shows.
    EXPECT_EQ(SysErrorMessage(ErrnoToWinError(ECONNREFUSED)), "Connection refused");
    EXPECT_EQ(SysErrorMessage(ERROR_BUFFER_OVERFLOW), "The file name is too long");
    SetLastErrorFromErrno(ENOTDIR);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(WinLastError, RaiseLastOSError) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    try {
        RaiseLastOSError();
        // Reached only if nothing was thrown.
        FAIL();
    } catch (const EOSError& E) {
        EXPECT_EQ(E.ErrorCode(), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(E.Message(), "System Error.  Code: 2.\r\nThe system cannot find the file specified");
    }
    try {
        // Code 0 raises as well, but with a general text that has no code in it.
        RaiseLastOSError(0);
        FAIL();
    } catch (const EOSError& E) {
        EXPECT_EQ(E.ErrorCode(), 0u);
        EXPECT_EQ(E.Message(), "A call to an OS function failed");
    }
}

//--- Modules -----------------------------------------------------------------------

using TTicksFn = ULONGLONG (*)();

TEST(WinModules, KernelIsAlwaysLoadedAndFoundWithoutCase) {
    for (const char* LName : {"KERNEL32", "kernel32.dll", "Kernel32.DLL"}) {
        // No LoadLibrary comes first: the kernel module has to be there from the start, and its
        // name matches in any case, with or without the extension.
        HMODULE H = GetModuleHandle(LName);
        ASSERT_NE(H, nullptr) << LName;
        auto LTicks = reinterpret_cast<TTicksFn>(GetProcAddress(H, "GetTickCount64"));
        ASSERT_NE(LTicks, nullptr);
        EXPECT_GT(LTicks(), 0u);
        EXPECT_NE(GetProcAddress(H, "GetFileSizeEx"), nullptr);
    }
    EXPECT_EQ(GetModuleHandle("KERNEL32"), GetModuleHandle("KERNEL32.DLL"));
}

TEST(WinModules, MissingExportAndModule) {
    HMODULE H = GetModuleHandle("KERNEL32");
    // Cleared before the failing calls, so an error left from earlier cannot satisfy the checks.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(H, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(LoadLibrary("NOSUCH_MODULE.DLL"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(GetModuleHandle("libqzv-not-there.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    // A null module is refused as a bad handle, which differs from a valid module that lacks the
    // export.
    EXPECT_EQ(GetProcAddress(nullptr, "x"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinModules, RealSharedObjects) {
    HMODULE H = LoadLibrary("libz.so.1");
    ASSERT_NE(H, nullptr);
    using TVersionFn = const char* (*)();
    // GetProcAddress gives an untyped address, so the cast must match the real signature of the
    // function.
    auto LVersion = reinterpret_cast<TVersionFn>(GetProcAddress(H, "zlibVersion"));
    ASSERT_NE(LVersion, nullptr);
    // Only the major version is compared, so that the test holds for different zlib 1.x releases.
    EXPECT_EQ(LVersion()[0], '1');
    // A real shared object reports a missing symbol with the same error code as the built-in
    // kernel module.
    EXPECT_EQ(GetProcAddress(H, "noSuchZlibFunction"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetModuleHandle("libz.so.1"), H);
    EXPECT_TRUE(FreeLibrary(H));
    // A null name stands for the running program itself.
    EXPECT_NE(GetModuleHandle(nullptr), nullptr);
}

// Lives as long as the process, so the first result of 1 expected below depends on no earlier call
// to the export.
int GCalls = 0;
int CountingExport() { return ++GCalls; }
// The lookup that the registered module uses for its exports. The table is static, so it stays
// valid between calls.
FARPROC DemoLookup(const char* AProcName) {
    static const TExportEntry KExports[] = {{"CountingExport", ExportOf(&CountingExport)}};
    return FindExport(KExports, std::size(KExports), AProcName);
}

TEST(WinModules, RegisteredStandInCountsItsUses) {
    // Registering makes the name known but does not load the module, so GetModuleHandle finds
    // nothing until the first LoadLibrary.
    RegisterStandInModule("QZVDEMO.DLL", DemoLookup);
    EXPECT_EQ(GetModuleHandle("qzvdemo"), nullptr) << "not loaded yet";
    HMODULE H = LoadLibrary("qzvdemo");
    ASSERT_NE(H, nullptr);
    EXPECT_EQ(LoadLibrary("QZVDEMO.DLL"), H);
    // Two loads under different spellings give one handle and a count of 2. It takes two
    // FreeLibrary calls to reach 0, and from then on GetModuleHandle finds nothing again.
    EXPECT_EQ(StandInUseCount("QZVDEMO"), 2);
    EXPECT_EQ(GetModuleHandle("QzvDemo.dll"), H);
    auto F = reinterpret_cast<int (*)()>(GetProcAddress(H, "CountingExport"));
    ASSERT_NE(F, nullptr);
    EXPECT_EQ(F(), 1);
    EXPECT_EQ(GetProcAddress(H, "countingexport"), nullptr) << "export names keep their case";
    EXPECT_TRUE(FreeLibrary(H));
    EXPECT_TRUE(FreeLibrary(H));
    EXPECT_EQ(StandInUseCount("QZVDEMO"), 0);
    EXPECT_EQ(GetModuleHandle("qzvdemo"), nullptr);
    // A path never names a stand-in.
    EXPECT_EQ(LoadLibrary("/nowhere/QZVDEMO.DLL"), nullptr);
}

TEST(WinModules, FakeTableHidesAndAdds) {
    int LValue = 5;
    {
        // The table takes effect by existing and is undone by its destructor, so the inner scope
        // marks how long the fakes last. LValue is declared outside because the table hands out
        // its address.
        TFakeModuleTable LTable;
        LTable.HideExport("KERNEL32", "GetTickCount64");
        LTable.HideModule("libz.so.1");
        LTable.AddModule("FAKE.DLL", {{"Value", &LValue}});
        LTable.AddModule("KERNEL32.DLL", {{"Only", &LValue}});

        // A hidden module fails to load although the real library is installed, with the same
        // error as one that does not exist.
        EXPECT_EQ(LoadLibrary("libz.so.1"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
        HMODULE LFake = LoadLibrary("fake");
        ASSERT_NE(LFake, nullptr);
        EXPECT_EQ(LTable.UseCount("FAKE.DLL"), 1);
        EXPECT_EQ(GetProcAddress(LFake, "Value"), &LValue);
        EXPECT_EQ(GetProcAddress(LFake, "Other"), nullptr);
        EXPECT_TRUE(FreeLibrary(LFake));
        EXPECT_EQ(LTable.UseCount("FAKE.DLL"), 0);
        // The fake KERNEL32 stands in front of the real stand-in.
        HMODULE LKernel = LoadLibrary("KERNEL32");
        EXPECT_EQ(GetProcAddress(LKernel, "Only"), &LValue);
        // The fake replaces the module as a whole: a name it lacks is not looked up in the kernel
        // module behind it.
        EXPECT_EQ(GetProcAddress(LKernel, "GetTickCount"), nullptr);
        FreeLibrary(LKernel);
        {
            // Tables nest. The inner one hides a module that the outer one added, and the outer
            // one applies again once the inner one is gone.
            TFakeModuleTable LInner;
            LInner.HideModule("FAKE.DLL");
            EXPECT_EQ(LoadLibrary("FAKE"), nullptr);
        }
        EXPECT_NE(LoadLibrary("FAKE"), nullptr);
    }
    // With the table gone, the hidden export and the hidden library are back and the added module
    // is unknown.
    HMODULE LKernel = GetModuleHandle("KERNEL32");
    EXPECT_NE(GetProcAddress(LKernel, "GetTickCount64"), nullptr);
    EXPECT_EQ(LoadLibrary("FAKE"), nullptr);
    HMODULE LZlib = LoadLibrary("libz.so.1");
    EXPECT_NE(LZlib, nullptr);
    FreeLibrary(LZlib);
}

TEST(WinModules, HiddenExportOfTheKernelOnly) {
    TFakeModuleTable LTable;
    // The name given here and the one used for the handle differ in case and extension, yet they
    // mean the same module. Only the named export disappears; its neighbour GetTickCount stays.
    LTable.HideExport("kernel32.dll", "GetTickCount64");
    HMODULE H = GetModuleHandle("KERNEL32");
    EXPECT_EQ(GetProcAddress(H, "GetTickCount64"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(H, "GetTickCount"), nullptr);
}

TEST(WinModules, HiddenExportOfASharedObject) {
    TFakeModuleTable LTable;
    // Hiding an export leaves the library loadable. The name is held back when it is looked up, so
    // the other symbols still resolve.
    LTable.HideExport("libz.so.1", "zlibVersion");
    HMODULE H = LoadLibrary("libz.so.1");
    ASSERT_NE(H, nullptr);
    EXPECT_EQ(GetProcAddress(H, "zlibVersion"), nullptr);
    EXPECT_NE(GetProcAddress(H, "crc32"), nullptr);
    FreeLibrary(H);
}

TEST(WinModules, ErrorModeIsKept) {
    // SetErrorMode returns the mode it replaces. The second call therefore restores the old mode
    // and at the same time reports the one set here.
    UINT LOld = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    EXPECT_EQ(SetErrorMode(LOld), SEM_NOOPENFILEERRORBOX);
    EXPECT_EQ(GetErrorMode(), LOld);
    // The mode applies only during the load and is put back afterwards. Putting it back must not
    // overwrite the last error of the failed load, which the next check reads.
    EXPECT_EQ(SafeLoadLibrary("NOSUCH_MODULE.DLL", SEM_NOOPENFILEERRORBOX), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetErrorMode(), LOld);
}

//--- Ticks ---------------------------------------------------------------------------

uint64_t GFakeTicks = 0;
// Reads a global because a plain function has no captures of its own.
uint64_t FakeTicks() { return GFakeTicks; }

TEST(WinTicks, SteadyAndInjectable) {
    ULONGLONG A = GetTickCount64();
    Sleep(20);
    ULONGLONG B = GetTickCount64();
    // The lower limit is the time slept. The upper one is wide, so that a busy machine does not
    // fail the test.
    EXPECT_GE(B - A, 20u);
    EXPECT_LT(B - A, 5000u);

    // Just above the 32-bit range: 4294967296 + 5. GetTickCount keeps the low 32 bits, which
    // leaves 5.
    GFakeTicks = (uint64_t(1) << 32) + 5;
    SetTickSource(FakeTicks);
    EXPECT_EQ(GetTickCount64(), (uint64_t(1) << 32) + 5);
    EXPECT_EQ(GetTickCount(), 5u) << "the 32-bit count wraps";
    // The exported function must read the same source as the direct call, so that code which looks
    // it up at run time sees the fake ticks too.
    auto LKernelTicks = reinterpret_cast<TTicksFn>(GetProcAddress(GetModuleHandle("KERNEL32"), "GetTickCount64"));
    EXPECT_EQ(LKernelTicks(), (uint64_t(1) << 32) + 5);
    // Null brings the real clock back. Without it the ticks would stay frozen for the tests that
    // follow.
    SetTickSource(nullptr);
    EXPECT_GE(GetTickCount64(), B);
}

TEST(WinTicks, SleepWaitsAtLeastTheTime) {
    // Measured with the standard steady clock, so that the check does not rest on the tick
    // functions of the same layer.
    auto LStart = TClock::now();
    Sleep(30);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - LStart).count(), 30);
    Sleep(0);
    EXPECT_TRUE(SwitchToThread());
}

//--- Names and folders ------------------------------------------------------------

class TEnvGuard {
public:
    // Keeps the pointer to the name, so the name must outlive the guard, as a literal does. The
    // value is copied, because a later setenv or unsetenv may invalidate what getenv returned.
    explicit TEnvGuard(const char* AName) : FName(AName) {
        const char* V = std::getenv(AName);
        FHad = V != nullptr;
        if (FHad) FValue = V;
    }
    // Runs also when a failed ASSERT leaves the test early, so the changed variable does not leak
    // into later tests.
    ~TEnvGuard() {
        if (FHad) setenv(FName, FValue.c_str(), 1);
        else unsetenv(FName);
    }

private:
    const char* FName;
    // Tells a variable that was unset from one that was set to an empty text. Without it,
    // restoring an unset variable would leave it set but empty.
    bool FHad;
    String FValue;
};

TEST(WinSystem, TempPath) {
    TEnvGuard LGuard("TMPDIR");
    // The result ends in exactly one slash: it is added here, and not doubled in the next case,
    // where the variable already has one.
    setenv("TMPDIR", "/var/tmp", 1);
    EXPECT_EQ(GetTempPath(), "/var/tmp/");
    setenv("TMPDIR", "/var/tmp/", 1);
    EXPECT_EQ(GetTempPath(), "/var/tmp/");
    unsetenv("TMPDIR");
    EXPECT_EQ(GetTempPath(), "/tmp/");
    WCHAR LSmall[3];
    // "/tmp/" has 5 characters. A buffer of 3 is too small, so the result is 5 + 1 = 6 with the
    // terminator. On success the result is 5, without it.
    EXPECT_EQ(GetTempPathW(3, LSmall), 6u) << "size needed, terminator included";
    WCHAR LBuffer[16];
    EXPECT_EQ(GetTempPathW(16, LBuffer), 5u);
    EXPECT_EQ(UTF16String(LBuffer), u"/tmp/");
}

TEST(WinSystem, ComputerNameIsAtMost15UpperCase) {
    String LName;
    ASSERT_TRUE(GetComputerName(LName));
    EXPECT_FALSE(LName.empty());
    EXPECT_LE(LName.size(), MAX_COMPUTERNAME_LENGTH);
    EXPECT_EQ(LName, UpperCase(LName));
    // A host name may carry a domain, and the computer name must not contain that part.
    EXPECT_EQ(LName.find('.'), String::npos);

    WCHAR LBuffer[MAX_COMPUTERNAME_LENGTH + 1];
    // The size goes both ways. It enters as the capacity including the terminator and leaves as
    // the length without it. When the buffer is too small it leaves as the size needed, this time
    // including the terminator.
    DWORD LSize = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(LBuffer, &LSize));
    EXPECT_EQ(LSize, LName.size());
    EXPECT_EQ(Utf16ToUtf8(LBuffer, LSize), LName);
    // Room for the terminator alone, so even a name of one character does not fit.
    DWORD LTiny = 1;
    EXPECT_FALSE(GetComputerNameW(LBuffer, &LTiny));
    EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(LTiny, LName.size() + 1);
}

TEST(WinSystem, Ids) {
    EXPECT_NE(GetCurrentProcessId(), 0u);
    DWORD LMain = GetCurrentThreadId();
    DWORD LOther = 0;
    // Joined at once, so LOther is written before the comparison and no lock is needed.
    std::thread([&] { LOther = GetCurrentThreadId(); }).join();
    EXPECT_NE(LMain, LOther);
    EXPECT_NE(LOther, 0u);
}

TEST(WinSystem, ReportedVersion) {
    OSVERSIONINFOW LInfo;
    // The size member is not set here and the call still succeeds, so the type fills it in itself.
    // A wrong size is refused, as the last step of this test shows.
    ASSERT_TRUE(GetVersionEx(&LInfo));
    EXPECT_EQ(LInfo.dwMajorVersion, 10u);
    EXPECT_EQ(LInfo.dwMinorVersion, 0u);
    EXPECT_EQ(LInfo.dwPlatformId, VER_PLATFORM_WIN32_NT);
    // The values differ from the defaults in each field compared, so a field that ignored the
    // setting would show. The setting lasts until the reset below.
    SetReportedWindowsVersion(5, 1, VER_PLATFORM_WIN32_WINDOWS);
    ASSERT_TRUE(GetVersionEx(&LInfo));
    EXPECT_EQ(LInfo.dwMajorVersion, 5u);
    EXPECT_EQ(LInfo.dwMinorVersion, 1u);
    EXPECT_EQ(LInfo.dwPlatformId, VER_PLATFORM_WIN32_WINDOWS);
    ResetReportedWindowsVersion();
    ASSERT_TRUE(GetVersionEx(&LInfo));
    EXPECT_EQ(LInfo.dwMajorVersion, 10u);
    LInfo.dwOSVersionInfoSize = 4;
    EXPECT_FALSE(GetVersionEx(&LInfo));
}

TEST(WinSystem, EnvironmentWithTheSystemsOwnVariables) {
    EXPECT_EQ(GetEnvironmentVariable("WINDIR"), "C:\\Windows") << "names without case";
    EXPECT_EQ(GetEnvironmentVariable("SystemRoot"), "C:\\Windows");
    {
        // A variable of the process itself goes before the built-in value, but only while it is
        // set.
        test::TScopedEnv LOwn("windir", "D:\\WinNT");
        EXPECT_EQ(GetEnvironmentVariable("windir"), "D:\\WinNT");
    }
    EXPECT_EQ(GetEnvironmentVariable("QZV_SURELY_UNSET_VARIABLE"), "");
    WCHAR LBuffer[32];
    // "C:\Windows" has 10 characters, the result on success. With room for 5 the result is 11, the
    // size including the terminator. A result of 0 means the variable was not found.
    EXPECT_EQ(GetEnvironmentVariableW(u"windir", LBuffer, 32), 10u);
    EXPECT_EQ(std::u16string(LBuffer), u"C:\\Windows");
    EXPECT_EQ(GetEnvironmentVariableW(u"windir", LBuffer, 5), 11u) << "the size needed";
    EXPECT_EQ(GetEnvironmentVariableW(u"QZV_SURELY_UNSET_VARIABLE", LBuffer, 32), 0u);
    EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

// The kernel image's file version is the reported version.
TEST(WinSystem, VersionInformationOfTheKernelImage) {
    const std::u16string LKernel = u"C:\\Windows\\System32\\NTOSKRNL.EXE";
    // Two build numbers show that the file version follows the reported version and is not a
    // constant.
    for (DWORD LBuild : {22631u, 19045u}) {
        SetReportedWindowsVersion(10, 0, VER_PLATFORM_WIN32_NT, LBuild);
        // Starts at a value other than 0 to prove that the call overwrites it.
        DWORD LHandle = 7;
        const DWORD LSize = GetFileVersionInfoSizeW(LKernel.c_str(), &LHandle);
        ASSERT_GT(LSize, sizeof(VS_FIXEDFILEINFO));
        EXPECT_EQ(LHandle, 0u);
        std::vector<uint8_t> LBlock(LSize);
        ASSERT_TRUE(GetFileVersionInfoW(LKernel.c_str(), 0, LSize, LBlock.data()));
        void* LFixed = nullptr;
        UINT LLength = 0;
        // A single backslash asks for the root block, which holds the fixed version data. The
        // pointer returned is read while LBlock is still alive.
        ASSERT_TRUE(VerQueryValueW(LBlock.data(), u"\\", &LFixed, &LLength));
        ASSERT_EQ(LLength, sizeof(VS_FIXEDFILEINFO));
        const auto* F = static_cast<const VS_FIXEDFILEINFO*>(LFixed);
        EXPECT_EQ(F->dwSignature, 0xFEEF04BDu);
        // The upper 16 bits hold the major version and the lower 16 the minor one, so version 10.0
        // is 10 << 16. The build is in the upper half of the second word.
        EXPECT_EQ(F->dwFileVersionMS, 10u << 16);
        EXPECT_EQ(F->dwFileVersionLS >> 16, LBuild);
        // The block has no string table, so this query fails. So does the next call, whose size of
        // 4 is too small for the block.
        EXPECT_FALSE(VerQueryValueW(LBlock.data(), u"\\StringFileInfo", &LFixed, &LLength));
        EXPECT_FALSE(GetFileVersionInfoW(LKernel.c_str(), 0, 4, LBlock.data()));
    }
    ResetReportedWindowsVersion();
    EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\Windows\\notepad.exe", nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

//--- Files ----------------------------------------------------------------------------

class WinFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run at the same time from sharing one file.
        FPath = GetTempPath() + "qzv_win_files_" + std::to_string(GetCurrentProcessId()) + ".bin";
        // The temporary stream is closed at the end of the statement, so the ten bytes are in the
        // file before the test opens it.
        std::ofstream(FPath, std::ios::binary) << "0123456789";
    }
    // Runs after a failed ASSERT too, so no file stays behind.
    void TearDown() override { std::remove(FPath.c_str()); }
    String FPath;
};

TEST_F(WinFiles, SizeReadWriteClose) {
    UTF16String LWide = Utf8ToUtf16(FPath);
    HANDLE H = CreateFileW(LWide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(H, INVALID_HANDLE_VALUE);
    LARGE_INTEGER LSize;
    ASSERT_TRUE(GetFileSizeEx(H, &LSize));
    EXPECT_EQ(LSize.QuadPart, 10);
    // Starts at 7 so that the 0 below proves the upper half of the size was written.
    DWORD LHigh = 7;
    EXPECT_EQ(GetFileSize(H, &LHigh), 10u);
    EXPECT_EQ(LHigh, 0u);
    EXPECT_GE(FileHandleToFd(H), 0);
    char LBuf[4];
    DWORD LRead = 0;
    ASSERT_TRUE(ReadFile(H, LBuf, 4, &LRead, nullptr));
    EXPECT_EQ(String(LBuf, LRead), "0123");
    EXPECT_TRUE(CloseHandle(H));
    // A closed handle must be refused, not closed again. No other file is opened in between, so
    // its value cannot have been given out anew.
    EXPECT_FALSE(CloseHandle(H));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(GetFileSizeEx(H, &LSize));

    // CREATE_ALWAYS empties the existing file. Without that, three bytes written over ten would
    // still leave a size of 10, not 3.
    H = CreateFileA(FPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(H, INVALID_HANDLE_VALUE);
    DWORD LWritten = 0;
    ASSERT_TRUE(WriteFile(H, "abc", 3, &LWritten, nullptr));
    EXPECT_EQ(LWritten, 3u);
    EXPECT_EQ(GetFileSize(H, nullptr), 3u);
    CloseHandle(H);
}

TEST_F(WinFiles, OpenErrors) {
    EXPECT_EQ(CreateFileA((FPath + ".missing").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(CreateFileA(GetTempPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a folder is no file";
    // CREATE_NEW insists on making the file, and SetUp has already made it.
    EXPECT_EQ(CreateFileA(FPath.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    // A null handle gives the failure value, and the last error tells why.
    EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

//--- Critical sections ----------------------------------------------------------------

TEST(WinCriticalSection, ReentrantAndExclusive) {
    CRITICAL_SECTION LSection;
    InitializeCriticalSection(&LSection);
    EnterCriticalSection(&LSection);
    EXPECT_TRUE(TryEnterCriticalSection(&LSection)) << "the owner enters again";
    BOOL LOther = 1;
    // The attempt needs a thread of its own, because the owner would be let in again.
    std::thread([&] { LOther = TryEnterCriticalSection(&LSection); }).join();
    EXPECT_FALSE(LOther);
    LeaveCriticalSection(&LSection);
    // Two successful enters need two leaves. After the first one the section still belongs to this
    // thread.
    LeaveCriticalSection(&LSection);
    std::thread([&] {
        LOther = TryEnterCriticalSection(&LSection);
        // The thread that entered has to leave, since ownership belongs to the thread.
        if (LOther) LeaveCriticalSection(&LSection);
    }).join();
    EXPECT_TRUE(LOther);
    DeleteCriticalSection(&LSection);
}

//--- Interlocked ---------------------------------------------------------------------

TEST(WinInterlocked, Operations) {
    volatile LONG V = 5;
    // Exchange, compare-exchange and exchange-add return the value from before, increment and
    // decrement the value after. That is why the add below gives 1 while V becomes 11.
    EXPECT_EQ(InterlockedExchange(&V, LONG(9)), 5);
    EXPECT_EQ(V, 9);
    // The new value comes before the one to compare with: V is 9, not 2, so 1 is not stored.
    EXPECT_EQ(InterlockedCompareExchange(&V, LONG(1), LONG(2)), 9) << "no match: unchanged";
    EXPECT_EQ(V, 9);
    EXPECT_EQ(InterlockedCompareExchange(&V, LONG(1), LONG(9)), 9);
    EXPECT_EQ(V, 1);
    EXPECT_EQ(InterlockedIncrement(&V), 2);
    EXPECT_EQ(InterlockedDecrement(&V), 1);
    EXPECT_EQ(InterlockedExchangeAdd(&V, LONG(10)), 1);
    EXPECT_EQ(V, 11);
    // Needs more than 32 bits, so a version that cut the value to 32 bits would fail here.
    volatile int64_t W = int64_t(1) << 40;
    EXPECT_EQ(InterlockedIncrement(&W), (int64_t(1) << 40) + 1);

    int A = 0, B = 0;
    // The pointer itself is volatile, not the int it points to.
    int* volatile P = &A;
    EXPECT_EQ(InterlockedExchangePointer(&P, &B), &A);
    EXPECT_EQ(InterlockedCompareExchangePointer(&P, &A, &A), &B) << "no match";
    EXPECT_EQ(P, &B);
    EXPECT_EQ(InterlockedCompareExchangePointer(&P, &A, &B), &B);
    EXPECT_EQ(P, &A);
}

TEST(WinInterlocked, ConcurrentIncrements) {
    volatile LONG LCounter = 0;
    std::vector<std::thread> LThreads;
    for (int I = 0; I < 8; ++I)
        LThreads.emplace_back([&] {
            // Eight threads with 10000 steps each make 80000. A plain increment could lose updates
            // and end lower.
            for (int K = 0; K < 10000; ++K) InterlockedIncrement(&LCounter);
        });
    // The counter is read only after every thread has ended.
    for (auto& T : LThreads) T.join();
    EXPECT_EQ(LCounter, 80000);
}

}  // namespace
}  // namespace qzv::win
