/*
 * Answers code-page queries and converts text between byte code pages and UTF-16 through the
 * run-time layer, adding argument checks and last-error codes. Both converters work in two passes:
 * the first, with no output buffer, measures the result, and the second writes it once the
 * caller's buffer is known to be large enough.
 */
#include "platform/win/CodePages.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/SysUtils.h"

namespace qzv::win {

namespace {

// The 0 serves both as FALSE and as a failed count. Success does not clear the last error here, so
// it means something only after a 0.
int Fail(DWORD ACode) {
    SetLastError(ACode);
    return 0;
}

size_t WideLength(LPCWSTR AText) {
    size_t N = 0;
    while (AText[N]) ++N;
    return N;
}

}  // namespace

UINT GetACP() { return SystemAnsiCodePage(); }

// CP_ACP is an alias rather than a page of its own, so it is refused here; the converters call the
// run-time check directly and skip this refusal.
BOOL IsValidCodePage(UINT ACodePage) { return ACodePage != CP_ACP && ::qzv::IsValidCodePage(ACodePage); }

BOOL GetCPInfoExW(UINT ACodePage, DWORD, CPINFOEXW* ACPInfoEx) {
    TCodePageInfo LInfo;
    if (!ACPInfoEx || !GetCodePageInfo(ACodePage, LInfo)) return Fail(ERROR_INVALID_PARAMETER);
    *ACPInfoEx = CPINFOEXW();
    ACPInfoEx->MaxCharSize = LInfo.MaxCharSize;
    std::memcpy(ACPInfoEx->DefaultChar, LInfo.DefaultChar, sizeof ACPInfoEx->DefaultChar);
    std::memcpy(ACPInfoEx->LeadByte, LInfo.LeadByte, sizeof ACPInfoEx->LeadByte);
    ACPInfoEx->UnicodeDefaultChar = LInfo.UnicodeDefaultChar;
    ACPInfoEx->CodePage = LInfo.CodePage;
    UTF16String LName = Utf8ToUtf16(IntToStr(LInfo.CodePage) + " (" + LInfo.CodePageName + ")");
    // Copies at most 259 units into the zeroed structure, so even a cut name keeps its terminating
    // NUL.
    std::memcpy(ACPInfoEx->CodePageName, LName.data(), std::min<size_t>(LName.size(), MAX_PATH - 1) * sizeof(WCHAR));
    return 1;
}

int MultiByteToWideChar(UINT ACodePage, DWORD AFlags, LPCSTR AMultiByteStr, int ACbMultiByte, LPWSTR AWideCharStr,
                        int ACchWideChar) {
    if (!AMultiByteStr || ACbMultiByte == 0 || ACbMultiByte < -1 || ACchWideChar < 0 ||
        (ACchWideChar > 0 && !AWideCharStr)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!::qzv::IsValidCodePage(ACodePage)) return Fail(ERROR_INVALID_PARAMETER);
    // With -1, "abc" counts as 4 and its NUL is converted too; an explicit 3 adds no terminator.
    const size_t LCount = ACbMultiByte == -1 ? std::strlen(AMultiByteStr) + 1 : static_cast<size_t>(ACbMultiByte);
    const auto* LSrc = reinterpret_cast<const uint8_t*>(AMultiByteStr);
    const int64_t LNeeded = CodePageToUnicode(ACodePage, AFlags, LSrc, LCount, nullptr, 0);
    if (LNeeded < 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (ACchWideChar == 0) return static_cast<int>(LNeeded);
    // Tested before the writing pass: a need of 4 against room for 3 fails with the buffer
    // untouched.
    if (LNeeded > ACchWideChar) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<int>(
        CodePageToUnicode(ACodePage, AFlags, LSrc, LCount, AWideCharStr, static_cast<size_t>(ACchWideChar)));
}

int WideCharToMultiByte(UINT ACodePage, DWORD AFlags, LPCWSTR AWideCharStr, int ACchWideChar, LPSTR AMultiByteStr,
                        int ACbMultiByte, LPCSTR ADefaultChar, BOOL* AUsedDefaultChar) {
    if (!AWideCharStr || ACchWideChar == 0 || ACchWideChar < -1 || ACbMultiByte < 0 ||
        (ACbMultiByte > 0 && !AMultiByteStr) || ADefaultChar || AUsedDefaultChar) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!::qzv::IsValidCodePage(ACodePage)) return Fail(ERROR_INVALID_PARAMETER);
    const size_t LCount = ACchWideChar == -1 ? WideLength(AWideCharStr) + 1 : static_cast<size_t>(ACchWideChar);
    const int64_t LNeeded = UnicodeToCodePage(ACodePage, AFlags, AWideCharStr, LCount, nullptr, 0);
    // Must come before the size tests, since a negative result would pass the room check below as
    // if it fitted.
    if (LNeeded < 0) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (ACbMultiByte == 0) return static_cast<int>(LNeeded);
    if (LNeeded > ACbMultiByte) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return static_cast<int>(UnicodeToCodePage(ACodePage, AFlags, AWideCharStr, LCount,
                                              reinterpret_cast<uint8_t*>(AMultiByteStr),
                                              static_cast<size_t>(ACbMultiByte)));
}

}  // namespace qzv::win
