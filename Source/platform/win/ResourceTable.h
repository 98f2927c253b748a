// Named resources of the program's own module, as the platform's resource
// functions give them: find, load, size, lock and free. The resources are
// byte arrays compiled into the library from a table made at build time
// (resources/web/resources.rc lists the files and their names); no other
// module has any. Names are compared without regard to ASCII case, as the
// platform stores them in upper case.
//
// TResourceStream reads one resource as a read-only memory stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/rtl/Streams.h"
#include "platform/win/Windows.h"

namespace qzv::win {

struct HRSRC__;
using HRSRC = HRSRC__*;
using HGLOBAL = void*;

// An integer identifier in place of a name or a type.
inline LPCWSTR MAKEINTRESOURCEW(WORD AId) { return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(AId)); }
inline bool IS_INTRESOURCE(LPCWSTR AName) { return (reinterpret_cast<uintptr_t>(AName) >> 16) == 0; }

// Raw data: the only type the table holds.
inline constexpr WORD RT_RCDATA_ID = 10;
inline const LPCWSTR RT_RCDATA = MAKEINTRESOURCEW(RT_RCDATA_ID);

inline constexpr DWORD ERROR_RESOURCE_DATA_NOT_FOUND = 1812;
inline constexpr DWORD ERROR_RESOURCE_NAME_NOT_FOUND = 1814;

// The resource AName of type AType in AModule (null or the program's handle
// from GetModuleHandle(nullptr)). Null when it is not there, with the last
// error ERROR_RESOURCE_DATA_NOT_FOUND for another module,
// ERROR_RESOURCE_TYPE_NOT_FOUND for a type the module has none of and
// ERROR_RESOURCE_NAME_NOT_FOUND for a missing name. An integer AName finds
// nothing (the table names every resource).
HRSRC FindResourceW(HMODULE AModule, LPCWSTR AName, LPCWSTR AType);
// The same with a UTF-8 name.
HRSRC FindResource(HMODULE AModule, const char* AName, LPCWSTR AType);
// The resource's data; null with ERROR_INVALID_HANDLE for a null or unknown
// resource.
HGLOBAL LoadResource(HMODULE AModule, HRSRC AResource);
// Its size in bytes; 0 with ERROR_INVALID_HANDLE for a null or unknown one.
DWORD SizeofResource(HMODULE AModule, HRSRC AResource);
// The first byte of loaded data (read only); null for null.
void* LockResource(HGLOBAL AData);
// Loaded data is part of the program and stays: nothing to release, False.
BOOL FreeResource(HGLOBAL AData);

// One entry of the table made at build time.
struct TResourceEntry {
    WORD Type;
    const char* Name;  // upper case
    const uint8_t* Data;
    size_t Size;
};

// The table, made at build time (its definition is generated).
extern const TResourceEntry GProgramResources[];
extern const size_t GProgramResourceCount;

}  // namespace qzv::win

namespace qzv {

inline constexpr const char* SCantWriteResourceStreamError = "Can't write to a read-only resource stream";

// The bytes of one resource, read in place.
class TResourceStream : public TCustomMemoryStream {
public:
    // Raises EResNotFound "Resource <name> not found" when the module has no
    // such resource.
    TResourceStream(win::HMODULE AInstance, const String& AResName, win::LPCWSTR AResType);

    using TStream::Write;
    // Raises EStreamError "Can't write to a read-only resource stream".
    int64_t Write(const void* ABuffer, int64_t ACount) override;
};

}  // namespace qzv
