/*
 * Checks the Windows-style resource calls against an HTML page built into the program: finding it
 * by type and name, reaching its bytes, the error codes for what is absent, and the stream class
 * on top. A resource is first found, then loaded, then locked to get a pointer; its size is asked
 * for separately. The stream is compared with that pointer to show that it reads the same memory.
 */
#include "platform/win/ResourceTable.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/rtl/Classes.h"

namespace qzv::win {
namespace {

const char* KName = "QZV_HTML_QZVWEBSOCKETS";

TEST(ResourceTable, FindsTheProgramsResourcesByName) {
    HMODULE LProgram = GetModuleHandle(nullptr);
    for (HMODULE LModule : {LProgram, static_cast<HMODULE>(nullptr)}) {
        // The name is in mixed case here and in capitals in KName, yet both searches give the same
        // handle.
        HRSRC R = FindResourceW(LModule, u"qzv_html_QzvWebSockets", RT_RCDATA);
        ASSERT_NE(R, nullptr) << "case is ignored, null is the program";
        HGLOBAL LData = LoadResource(LModule, R);
        ASSERT_NE(LData, nullptr);
        const DWORD LSize = SizeofResource(LModule, R);
        ASSERT_GT(LSize, 0u);
        const auto* LBytes = static_cast<const char*>(LockResource(LData));
        // The length is compared explicitly, as resource data need not end in a zero.
        EXPECT_EQ(std::strncmp(LBytes, "<!DOCTYPE html>", 15), 0);
        EXPECT_EQ(FreeResource(LData), 0);
        EXPECT_EQ(FindResource(LModule, KName, RT_RCDATA), R);
    }
}

TEST(ResourceTable, AbsentResourcesGiveTheirErrors) {
    struct TCase {
        HMODULE Module;
        LPCWSTR Name;
        LPCWSTR Type;
        DWORD Error;
    };
    // The type is looked up before the name: a known name under an unknown type gives the type
    // error. A module without resources has an error of its own.
    const TCase KCases[] = {
        {nullptr, u"QZV_WEBSOCKETMAIN_SWF", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {nullptr, u"", RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {nullptr, MAKEINTRESOURCEW(1), RT_RCDATA, ERROR_RESOURCE_NAME_NOT_FOUND},
        {nullptr, u"QZV_HTML_QZVWEBSOCKETS", MAKEINTRESOURCEW(23), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {nullptr, u"QZV_HTML_QZVWEBSOCKETS", u"HTML", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {GetModuleHandle("KERNEL32"), u"QZV_HTML_QZVWEBSOCKETS", RT_RCDATA, ERROR_RESOURCE_DATA_NOT_FOUND},
    };
    for (const TCase& C : KCases) {
        // Cleared for each row so that the code left by the previous one cannot pass for this
        // one's.
        SetLastError(0);
        EXPECT_EQ(FindResourceW(C.Module, C.Name, C.Type), nullptr);
        EXPECT_EQ(GetLastError(), C.Error);
    }
    int LNotAResource = 0;
    SetLastError(0);
    EXPECT_EQ(LoadResource(nullptr, reinterpret_cast<HRSRC>(&LNotAResource)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SizeofResource(nullptr, nullptr), 0u);
    EXPECT_EQ(LockResource(nullptr), nullptr);
}

TEST(ResourceTable, ResourceStreamReadsInPlaceAndRefusesWrites) {
    TResourceStream S(nullptr, KName, RT_RCDATA);
    HRSRC R = FindResource(nullptr, KName, RT_RCDATA);
    EXPECT_EQ(S.Size(), SizeofResource(nullptr, R));
    // Equal pointers mean that the stream made no copy.
    EXPECT_EQ(S.Memory(), LockResource(LoadResource(nullptr, R)));
    char LHead[9] = {};
    EXPECT_EQ(S.Read(LHead, 9), 9);
    EXPECT_EQ(String(LHead, 9), "<!DOCTYPE");
    try {
        // The write has to throw; reaching the next line fails the test.
        S.Write("x", 1);
        ADD_FAILURE();
    } catch (const EStreamError& E) {
        EXPECT_EQ(E.Message(), "Can't write to a read-only resource stream");
    }
    try {
        TResourceStream LMissing(nullptr, "QZV_WEBSOCKETMAIN_SWF", RT_RCDATA);
        ADD_FAILURE();
    } catch (const EResNotFound& E) {
        EXPECT_EQ(E.Message(), "Resource QZV_WEBSOCKETMAIN_SWF not found");
    }
}

}  // namespace
}  // namespace qzv::win
