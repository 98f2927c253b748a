// List helpers, tick counts, threads and system queries.
#include <gtest/gtest.h>

#include <atomic>

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {
namespace {

using TLines = std::vector<std::pair<String, intptr_t>>;

// Pairs each line with its object pointer read as a number, because BreakTextIntoList can store a
// piece's position in that slot.
TLines LinesOf(TStrings& AList) {
    TLines R;
    for (int32_t I = 0; I < AList.Count(); ++I) {
        R.emplace_back(AList.Strings(I), reinterpret_cast<intptr_t>(AList.Objects(I)));
    }
    return R;
}

TEST(IdGlobalLists, BreakTextIntoList) {
    struct TCase {
        const char* Text;
        bool Trim;
        const char* Delimiter;
        TLines Lines;
    };
    // Positions are 1-based and count in the original text: in "a,b,,c" the empty piece at 5 is
    // dropped and c stands at 6. With trimming, blanks at the very front are skipped, so the first
    // a is at 3, but a later piece keeps the place where it starts before trimming: b is the
    // seventh character and its piece starts at 6. An empty delimiter leaves the text in one
    // piece.
    const TCase KCases[] = {
        {"a,b,,c", false, ",", {{"a", 1}, {"b", 3}, {"c", 6}}},
        {",a,", false, ",", {{"a", 2}}},
        {"0-99, 200-", false, ", ", {{"0-99", 1}, {"200-", 7}}},
        {"  a , b ,  ", true, ",", {{"a", 3}, {"b", 6}}},
        {" x,  ,y", true, ",", {{"x", 2}, {"", 4}, {"y", 7}}},  // a piece of blanks adds an empty line
        {"   ", true, ",", {}},
        {"", false, ",", {}},
        {"abc", false, "", {{"abc", 1}}},
    };
    for (const TCase& C : KCases) {
        TStringList L;
        // The old line must be gone afterwards, which shows that the list is cleared first.
        L.Add("old");
        BreakTextIntoList(C.Text, &L, C.Trim, C.Delimiter, true);
        EXPECT_EQ(LinesOf(L), C.Lines) << C.Text;
    }
    TStringList L;
    // Without the last argument no positions are stored and the object slots stay null, read here
    // as 0.
    BreakTextIntoList("a;b", &L, false, ";");
    EXPECT_EQ(LinesOf(L), (TLines{{"a", 0}, {"b", 0}}));
}

TEST(IdGlobalLists, NameValueHelpers) {
    TStringList L;
    AddNameValue(&L, "Host", "example.org");
    TObject LTag;
    AddNameValueObject(&L, "Accept", "*/*", &LTag);
    EXPECT_EQ(L.Strings(0), "Host=example.org");
    EXPECT_EQ(L.Objects(1), &LTag);
    EXPECT_EQ(ValueAtIndex(&L, 1), "*/*");
    // The list ignores case; a case-sensitive lookup scans itself.
    EXPECT_EQ(IndexOfNameCase(&L, "host", false), 0);
    EXPECT_EQ(IndexOfNameCase(&L, "host", true), -1);
    EXPECT_EQ(IndexOfNameCase(&L, "Host", true), 0);
    // The lookup's own argument decides, not the list's setting: with the list now case-sensitive,
    // "accept" is still found when case is to be ignored.
    L.SetCaseSensitive(true);
    EXPECT_EQ(IndexOfNameCase(&L, "accept", true), -1);
    EXPECT_EQ(IndexOfNameCase(&L, "accept", false), 1);
    EXPECT_EQ(IndexOfNameCase(&L, "missing", false), -1);
}

// FakeClock takes no argument, so the time it gives is kept here, where the test can move it.
std::atomic<uint64_t> GFakeNow{1000};
uint64_t FakeClock() { return GFakeNow.load(); }
uint64_t FakeTicks64() { return 0x123456789ull; }

TEST(IdGlobalTicks, SourceAndDifferences) {
    // The older tick comes first and the subtraction is unsigned, so it wraps: 4 - 10 gives 2^64 -
    // 6. The same wrap makes the step from the highest count to 0 come out as 1.
    EXPECT_EQ(TickDiff64(10, 4), UINT64_MAX - 5);  // 2^64 - 6
    EXPECT_EQ(TickDiff64(4, 10), 6u);
    EXPECT_EQ(TickDiff64(UINT64_MAX, 0), 1u);

    win::SetTickSource(FakeClock);
    // The tick function is looked up once and then kept, so each change of the available exports
    // needs a reset before the next Ticks64 call can notice it.
    ResetTicks64Source();
    EXPECT_EQ(Ticks64(), 1000u);
    GFakeNow = 1500;
    EXPECT_EQ(GetElapsedTicks(1000), 500u);
    {
        // Without the 64-bit export the 32-bit count stands in, widened.
        win::TFakeModuleTable LTable;
        LTable.HideExport("KERNEL32", "GetTickCount64");
        ResetTicks64Source();
        // Cut to 32 bits, 2^32 + 7 leaves 7, which tells the 32-bit count apart from the 64-bit
        // one.
        GFakeNow = (1ull << 32) + 7;
        EXPECT_EQ(Ticks64(), 7u);
    }
    {
        // The function found first is kept.
        win::TFakeModuleTable LTable;
        LTable.AddModule("KERNEL32", {{"GetTickCount64", win::ExportOf(&FakeTicks64)}});
        win::HMODULE LFake = win::LoadLibrary("KERNEL32");
        ASSERT_NE(LFake, nullptr);
        ResetTicks64Source();
        EXPECT_EQ(Ticks64(), 0x123456789ull);
        win::FreeLibrary(LFake);
    }
    // The fake module table is gone and no reset was made, so the function found earlier still
    // answers.
    EXPECT_EQ(Ticks64(), 0x123456789ull);
    // Drops the fake function and then the fake clock, so that this and later tests run on real
    // time.
    ResetTicks64Source();
    win::SetTickSource(nullptr);
    uint64_t A = Ticks64();
    EXPECT_GE(GetElapsedTicks(A), 0u);
    // A clock that ran backwards would wrap to a huge difference and break this bound.
    EXPECT_LT(GetElapsedTicks(A), 60000u);
}

TEST(IdGlobalSystem, VersionsThreadsAndLibraries) {
    EXPECT_EQ(WindowsMajorVersion(), 10u);
    EXPECT_EQ(WindowsMinorVersion(), 0u);
    EXPECT_EQ(WindowsPlatformId(), 2u);
    // The minor number counts only when the major numbers are equal: 10.0 is at least 6.2 although
    // 0 is less than 2. In the same way the reported 6.1 below is at least 5.9.
    EXPECT_TRUE(WindowsVersionAtLeast(6, 2));
    EXPECT_TRUE(WindowsVersionAtLeast(10, 0));
    EXPECT_FALSE(WindowsVersionAtLeast(10, 1));
    win::SetReportedWindowsVersion(6, 1);
    EXPECT_TRUE(WindowsVersionAtLeast(6, 0));
    EXPECT_TRUE(WindowsVersionAtLeast(5, 9));
    EXPECT_FALSE(WindowsVersionAtLeast(6, 2));
    // The reported version outlives this test unless it is reset.
    win::ResetReportedWindowsVersion();

    EXPECT_TRUE(InMainThread());
    // Both flags start as the opposite of what is expected, so a thread that never ran fails the
    // checks.
    std::atomic<bool> LInMain{true};
    std::atomic<bool> LCurrent{false};
    class TProbe : public TThread {
    public:
        TProbe(std::atomic<bool>& AInMain, std::atomic<bool>& ACurrent)
            : TThread(true), FInMain(AInMain), FCurrent(ACurrent) {}

    protected:
        void Execute() override {
            FInMain = InMainThread();
            FCurrent = ThreadIsCurrent(this);
            SetThreadDebugName("probe thread");
        }

    private:
        // References, so the flags must outlive the thread; they are declared before its owner and
        // so are destroyed after it.
        std::atomic<bool>& FInMain;
        std::atomic<bool>& FCurrent;
    };
    TOwned<TProbe> LThread = MakeOwned<TProbe>(LInMain, LCurrent);
    SetThreadPriorityOf(LThread.get(), tpLower);
    EXPECT_EQ(LThread->Priority(), tpLower);
    LThread->Start();
    // Execute must have finished before the flags are read.
    LThread->WaitFor();
    EXPECT_FALSE(LInMain.load());
    EXPECT_TRUE(LCurrent.load());
    EXPECT_FALSE(ThreadIsCurrent(LThread.get()));

    win::HMODULE LKernel = win::GetModuleHandle("KERNEL32");
    EXPECT_NE(LookupLibraryProc(LKernel, "GetTickCount64"), nullptr);
    EXPECT_EQ(LookupLibraryProc(LKernel, "NoSuchExport"), nullptr);
    // A null module handle finds nothing, even for a name that exists in the kernel module.
    EXPECT_EQ(LookupLibraryProc(nullptr, "GetTickCount64"), nullptr);

    // The exchange stores the new value and returns the old one, for integer and for pointer slots
    // alike.
    uintptr_t LSlot = 5;
    EXPECT_EQ(AtomicExchangeHandle(LSlot, uintptr_t(9)), 5u);
    EXPECT_EQ(LSlot, 9u);
    void* LPtr = nullptr;
    EXPECT_EQ(AtomicExchangeHandle(LPtr, static_cast<void*>(&LSlot)), nullptr);
    EXPECT_EQ(LPtr, &LSlot);

    PauseMilliseconds(0);
}

TEST(IdGlobalSystem, RaiseLastSystemError) {
    // Set directly before the call, because other system calls in between could replace the error
    // code.
    win::SetLastError(win::ERROR_FILE_NOT_FOUND);
    try {
        RaiseLastSystemError();
        FAIL();
    } catch (const EOSError& E) {
        EXPECT_EQ(E.ErrorCode(), win::ERROR_FILE_NOT_FOUND);
        // A search with rfind limited to position 0 is a test for a prefix. The system's own
        // message follows the prefix and is left unchecked.
        EXPECT_EQ(String(E.what()).rfind("System Error.  Code: 2.\r\n", 0), 0u) << E.what();
    }
}

}  // namespace
}  // namespace qzv

#include "platform/rtl/DateUtils.h"
#include "platform/rtl/FileUtils.h"

namespace qzv {
namespace {

TEST(IdGlobalDates, HttpAndMailDates) {
    const TDateTime LGmt = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
    EXPECT_EQ(DateTimeToHttpDate(LGmt), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(DateTimeToMailDate(true, LGmt), "Sun, 06-Nov-1994 08:49:37 GMT");
    EXPECT_EQ(DateTimeToMailDate(false, LGmt), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Milliseconds that round up carry into the next day.
    EXPECT_EQ(DateTimeToHttpDate(EncodeDateTime(2023, 12, 31, 23, 59, 59, 999) + 0.6 / 86400000.0),
              "Mon, 01 Jan 2024 00:00:00 GMT");
    // The names stay English whatever the process's settings say.
    FormatSettings().ShortDayNames[0] = "Dom";
    EXPECT_EQ(DateTimeToHttpDate(LGmt), "Sun, 06 Nov 1994 08:49:37 GMT");
    FormatSettings().ShortDayNames[0] = "Sun";

    // The local zone becomes UTC+2:30, so 11:19:37 local time is 08:49:37 GMT. The zone is
    // process-wide and is reset below.
    TTimeZone::SetLocal(std::make_shared<TFixedTimeZone>(2 * 3600 + 1800));
    const TDateTime LLocal = EncodeDateTime(1994, 11, 6, 11, 19, 37, 0);
    EXPECT_EQ(LocalDateTimeToHttpDate(LLocal), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(LocalDateTimeToMailDate(true, LLocal), "Sun, 06-Nov-1994 08:49:37 GMT");
    // Date values are floating-point days, so they are compared with a tolerance; 1e-9 of a day is
    // about 0.09 ms.
    EXPECT_NEAR(UTCToLocalDateTime(LGmt), LLocal, 1e-9);
    EXPECT_NEAR(LocalUtcOffsetDays(), 2.5 / 24, 1e-12);
    TTimeZone::SetLocal(nullptr);

    // A missing file gives 0 and does not raise.
    EXPECT_EQ(FileAgeOrZero("/no/such/file"), 0);
    EXPECT_GT(FileAgeOrZero(ProgramFileName()), 0);
}

}  // namespace
}  // namespace qzv
