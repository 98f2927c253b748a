/*
 * Serves resources straight from the compiled-in table. A find searches the table and returns the
 * address of the matching entry as the handle; LoadResource and SizeofResource turn that handle
 * back into an entry and give its bytes and length. TResourceStream runs the same steps in its
 * constructor.
 */
#include "platform/win/ResourceTable.h"

#include "platform/rtl/Classes.h"
#include "platform/rtl/SysUtils.h"

namespace qzv::win {

namespace {

bool IsProgramModule(HMODULE AModule) { return !AModule || AModule == GetModuleHandle(nullptr); }

// The range check turns away null and foreign handles before they are read as an entry. The end is
// exclusive: with 3 entries, indexes 0 to 2 pass.
const TResourceEntry* EntryOf(HRSRC AResource) {
    const auto* LEntry = reinterpret_cast<const TResourceEntry*>(AResource);
    if (LEntry < GProgramResources || LEntry >= GProgramResources + GProgramResourceCount) return nullptr;
    return LEntry;
}

// The checks run module, type, name, and the first to fail sets the last error. A null AName
// stands for a name that no entry can have.
HRSRC Find(HMODULE AModule, const String* AName, LPCWSTR AType) {
    if (!IsProgramModule(AModule)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    if (!IS_INTRESOURCE(AType) || reinterpret_cast<uintptr_t>(AType) != RT_RCDATA_ID) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    if (AName) {
        for (size_t I = 0; I < GProgramResourceCount; ++I) {
            if (SameText(GProgramResources[I].Name, *AName))
                return reinterpret_cast<HRSRC>(const_cast<TResourceEntry*>(&GProgramResources[I]));
        }
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

}  // namespace

HRSRC FindResourceW(HMODULE AModule, LPCWSTR AName, LPCWSTR AType) {
    // An integer name is a small number in pointer form (101 >> 16 is 0), so it must be caught
    // before Utf16ZToUtf8 would read it as an address.
    if (!AName || IS_INTRESOURCE(AName)) return Find(AModule, nullptr, AType);
    const String LName = Utf16ZToUtf8(AName);
    return Find(AModule, &LName, AType);
}

HRSRC FindResource(HMODULE AModule, const char* AName, LPCWSTR AType) {
    if (!AName) return Find(AModule, nullptr, AType);
    const String LName = AName;
    return Find(AModule, &LName, AType);
}

HGLOBAL LoadResource(HMODULE, HRSRC AResource) {
    const TResourceEntry* LEntry = EntryOf(AResource);
    if (!LEntry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return const_cast<uint8_t*>(LEntry->Data);
}

DWORD SizeofResource(HMODULE, HRSRC AResource) {
    const TResourceEntry* LEntry = EntryOf(AResource);
    if (!LEntry) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return static_cast<DWORD>(LEntry->Size);
}

void* LockResource(HGLOBAL AData) { return AData; }

BOOL FreeResource(HGLOBAL) { return 0; }

}  // namespace qzv::win

namespace qzv {

TResourceStream::TResourceStream(win::HMODULE AInstance, const String& AResName, win::LPCWSTR AResType) {
    win::HRSRC LResource = win::FindResource(AInstance, AResName.c_str(), AResType);
    win::HGLOBAL LData = LResource ? win::LoadResource(AInstance, LResource) : nullptr;
    if (!LData) throw EResNotFound(Format(SResNotFound, {AResName}));
    // The stream is given the table's own bytes, which are static data, so there is nothing to
    // free afterwards.
    SetPointer(win::LockResource(LData), win::SizeofResource(AInstance, LResource));
}

int64_t TResourceStream::Write(const void*, int64_t) { throw EStreamError(SCantWriteResourceStreamError); }

}  // namespace qzv
