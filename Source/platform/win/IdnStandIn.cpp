// International domain names over libidn2.
#include "platform/win/IdnStandIn.h"

#include <idn2.h>

#include <cstdlib>

#include "platform/rtl/SysUtils.h"

namespace qzv::win {

//--- Helpers -------------------------------------------------------------------

namespace {

// Converts host names between Unicode and ASCII through libidn2, both for UTF-8 callers and behind
// the Windows-style exports. Each export reads its UTF-16 source into UTF-8, runs the matching
// host-name conversion, then writes the result back as UTF-16 under the Windows length rules. The
// source length also decides whether the result gets a terminator. A static object registers the
// two exports as a module, so they can be looked up by name.
bool IsAscii(const String& AText) {
    // Unsigned, because a plain char may be signed: the UTF-8 byte 0xC3 would then be negative and
    // pass as ASCII.
    for (unsigned char C : AText)
        if (C > 0x7F) return false;
    return true;
}

// Only the STD3 flag is translated; other bits, such as IDN_ALLOW_UNASSIGNED, have no effect.
int Idn2Flags(DWORD AFlags) {
    int LFlags = IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL;
    if (AFlags & IDN_USE_STD3_ASCII_RULES) LFlags |= IDN2_USE_STD3_ASCII_RULES;
    return LFlags;
}

// Reads the source text of the Windows calls; false for bad arguments.
bool ReadSource(LPCWSTR AText, int ALength, String& VText) {
    if (!AText || ALength == 0 || ALength < -1) return false;
    size_t LCount = 0;
    if (ALength == -1) {
        while (AText[LCount]) ++LCount;
    } else {
        LCount = static_cast<size_t>(ALength);
    }
    // An explicit length is taken as given, without looking for a terminator.
    VText = Utf16ToUtf8(AText, LCount);
    return true;
}

// Writes the result the Windows way; returns the count or 0 on failure.
int WriteResult(const String& AResult, bool ATerminated, LPWSTR ADest, int ADestLength) {
    // Lengths count UTF-16 units, not UTF-8 bytes. A result of "abc" needs 4 units with the
    // terminator, 3 without.
    UTF16String LUnits = Utf8ToUtf16(AResult);
    size_t LNeeded = LUnits.size() + (ATerminated ? 1 : 0);
    // Must come before the null check, since a size query may pass a null buffer.
    if (ADestLength == 0) return static_cast<int>(LNeeded);
    if (!ADest || ADestLength < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (static_cast<size_t>(ADestLength) < LNeeded) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (size_t I = 0; I < LUnits.size(); ++I) ADest[I] = LUnits[I];
    if (ATerminated) ADest[LUnits.size()] = 0;
    return static_cast<int>(LNeeded);
}

}  // namespace

//--- Public ----------------------------------------------------------------------

bool HostNameToAscii(const String& AName, String& VAscii, DWORD AFlags) {
    // ASCII names skip libidn2 altogether, so AFlags has no influence on them.
    if (IsAscii(AName)) {
        VAscii = AName;
        return true;
    }
    char* LOut = nullptr;
    int LResult = idn2_to_ascii_8z(AName.c_str(), &LOut, Idn2Flags(AFlags));
    // The retry swaps the processing mode but keeps the STD3 choice.
    if (LResult != IDN2_OK) {
        // Names valid only under the older rules (IDNA2003) still convert.
        LResult = idn2_to_ascii_8z(AName.c_str(), &LOut, (Idn2Flags(AFlags) & ~IDN2_NONTRANSITIONAL) | IDN2_TRANSITIONAL);
    }
    if (LResult != IDN2_OK) return false;
    VAscii = LOut;
    idn2_free(LOut);
    return true;
}

bool HostNameToUnicode(const String& AName, String& VUnicode, DWORD AFlags) {
    char* LOut = nullptr;
    int LResult = idn2_to_unicode_8z8z(AName.c_str(), &LOut, AFlags & IDN_USE_STD3_ASCII_RULES ? IDN2_USE_STD3_ASCII_RULES : 0);
    if (LResult != IDN2_OK) return false;
    VUnicode = LOut;
    idn2_free(LOut);
    return true;
}

int IdnToAscii(DWORD dwFlags, LPCWSTR lpUnicodeCharStr, int cchUnicodeChar, LPWSTR lpASCIICharStr,
               int cchASCIIChar) {
    String LSource;
    if (!ReadSource(lpUnicodeCharStr, cchUnicodeChar, LSource)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    String LAscii;
    if (!HostNameToAscii(LSource, LAscii, dwFlags)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    return WriteResult(LAscii, cchUnicodeChar == -1, lpASCIICharStr, cchASCIIChar);
}

int IdnToUnicode(DWORD dwFlags, LPCWSTR lpASCIICharStr, int cchASCIIChar, LPWSTR lpUnicodeCharStr,
                 int cchUnicodeChar) {
    String LSource;
    if (!ReadSource(lpASCIICharStr, cchASCIIChar, LSource)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    String LUnicode;
    // The ASCII test comes first, so a source that already holds Unicode fails as an invalid name.
    if (!IsAscii(LSource) || !HostNameToUnicode(LSource, LUnicode, dwFlags)) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    return WriteResult(LUnicode, cchASCIIChar == -1, lpUnicodeCharStr, cchUnicodeChar);
}

//--- Module ------------------------------------------------------------------------

namespace {

FARPROC LookupNormaliz(const char* AProcName) {
    static const TExportEntry kExports[] = {
        {"IdnToAscii", ExportOf(&IdnToAscii)},
        {"IdnToUnicode", ExportOf(&IdnToUnicode)},
    };
    return FindExport(kExports, sizeof(kExports) / sizeof(kExports[0]), AProcName);
}

struct TRegisterNormaliz {
    // Runs during static initialisation, so no explicit setup call is needed.
    TRegisterNormaliz() { RegisterStandInModule("Normaliz.dll", &LookupNormaliz); }
} GRegisterNormaliz;

}  // namespace

}  // namespace qzv::win
