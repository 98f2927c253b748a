// International domain names bound at run time.
#include "foundation/sockets/qzvIdIDN.h"

#include "foundation/core/qzvIdGlobal.h"

namespace qzv {

//--- Entry points and state ----------------------------------------------------

TOptionalEntry<winsock_types::TDownlevelGetLocaleScriptsProc> DownlevelGetLocaleScripts;
// Each entry stays unassigned until LoadIDNLibraries binds it, so test Assigned() before a call,
// as HostNameToPunycode does.
TOptionalEntry<winsock_types::TDownlevelGetStringScriptsProc> DownlevelGetStringScripts;
TOptionalEntry<winsock_types::TDownlevelVerifyScriptsProc> DownlevelVerifyScripts;
TOptionalEntry<winsock_types::TIdnToUnicodeProc> IdnToUnicode;
TOptionalEntry<winsock_types::TIdnToNameprepUnicodeProc> IdnToNameprepUnicode;
TOptionalEntry<winsock_types::TIdnToAsciiProc> IdnToAscii;
TOptionalEntry<winsock_types::TIsNormalizedStringProc> IsNormalizedString;
TOptionalEntry<winsock_types::TNormalizeStringProc> NormalizeString;

namespace {

// Null while the library is not loaded. LoadIDNLibraries goes by this handle alone, so it must be
// set back to null whenever the library is freed.
win::HMODULE GIdnDLModule = nullptr;
win::HMODULE GNormalizModule = nullptr;

}  // namespace

//--- Public ------------------------------------------------------------------------

void LoadIDNLibraries() {
    // The two libraries are handled apart, so a missing one does not stop the other. A failed load
    // leaves the handle null and the next call tries that library again. A loaded one is skipped,
    // so repeated calls take no extra load that would need its own FreeLibrary.
    if (!GIdnDLModule) {
        GIdnDLModule = win::SafeLoadLibrary(IDNDL_DLL, win::SEM_NOOPENFILEERRORBOX);
        if (GIdnDLModule) {
            DownlevelGetLocaleScripts.SetAddress(LookupLibraryProc(GIdnDLModule, "DownlevelGetLocaleScripts"));
            DownlevelGetStringScripts.SetAddress(LookupLibraryProc(GIdnDLModule, "DownlevelGetStringScripts"));
            DownlevelVerifyScripts.SetAddress(LookupLibraryProc(GIdnDLModule, "DownlevelVerifyScripts"));
        }
    }
    if (!GNormalizModule) {
        GNormalizModule = win::SafeLoadLibrary(NORMALIZ_DLL, win::SEM_NOOPENFILEERRORBOX);
        if (GNormalizModule) {
            IdnToUnicode.SetAddress(LookupLibraryProc(GNormalizModule, "IdnToUnicode"));
            IdnToNameprepUnicode.SetAddress(LookupLibraryProc(GNormalizModule, "IdnToNameprepUnicode"));
            IdnToAscii.SetAddress(LookupLibraryProc(GNormalizModule, "IdnToAscii"));
            IsNormalizedString.SetAddress(LookupLibraryProc(GNormalizModule, "IsNormalizedString"));
            NormalizeString.SetAddress(LookupLibraryProc(GNormalizModule, "NormalizeString"));
        }
    }
}

void UnloadIDNLibraries() {
    // The handle is swapped for null and the old value freed, so a second call, such as the one at
    // shut-down after an explicit unload, frees nothing, and a later LoadIDNLibraries can load
    // again.
    if (win::HMODULE LOld = AtomicExchangeHandle(GIdnDLModule, static_cast<win::HMODULE>(nullptr))) win::FreeLibrary(LOld);
    if (win::HMODULE LOld = AtomicExchangeHandle(GNormalizModule, static_cast<win::HMODULE>(nullptr))) win::FreeLibrary(LOld);
    DownlevelGetLocaleScripts.Clear();
    DownlevelGetStringScripts.Clear();
    DownlevelVerifyScripts.Clear();
    IdnToUnicode.Clear();
    IdnToNameprepUnicode.Clear();
    IdnToAscii.Clear();
    IsNormalizedString.Clear();
    NormalizeString.Clear();
}

bool IDNApiInUse() {
    return !WindowsVersionAtLeast(6, 2) && IdnToAscii.Assigned() && IdnToUnicode.Assigned();
}

String HostNameToPunycode(const String& AName) {
    if (!IdnToAscii.Assigned()) return String();
    UTF16String LName = Utf8ToUtf16(AName);
    int LLength = static_cast<int>(LName.size());
    // Without a buffer the call only returns the length needed, in UTF-16 units. As the name's
    // length is passed explicitly, no terminator is counted: "bücher.de" has 9 characters and
    // gives 16, the length of "xn--bcher-kva.de". The second call then fills a buffer of just that
    // size.
    int LCount = IdnToAscii(0, LName.data(), LLength, nullptr, 0);
    if (LCount == 0) RaiseLastSystemError();
    UTF16String LResult(static_cast<size_t>(LCount), u'\0');
    if (IdnToAscii(0, LName.data(), LLength, LResult.data(), LCount) == 0) RaiseLastSystemError();
    return Utf16ToUtf8(LResult);
}

//--- Shut-down ---------------------------------------------------------------------

namespace {

// GIDNUnit is defined after the entries and handles above, and statics of one source are destroyed
// in reverse order, so UnloadIDNLibraries still finds them alive at exit.
struct TIDNUnit {
    ~TIDNUnit() { UnloadIDNLibraries(); }
} GIDNUnit;

}  // namespace

}  // namespace qzv
