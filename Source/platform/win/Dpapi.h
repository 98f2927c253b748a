// Data protection for the current user (CryptProtectData, CryptUnprotectData)
// over AES-256-GCM from the system's libcrypto, loaded when called. The key
// is 32 random bytes in a key file of the user's own: "qzv/dpapi.key" in the
// user's configuration folder ($XDG_CONFIG_HOME when it is an absolute path,
// else ~/.config), mode 0600 in a folder of mode 0700, made by the first
// CryptProtectData. Never a built-in key: without the file nothing decrypts.
//
// A protected blob is the nonce (12 bytes), the ciphertext (as long as the
// data) and the tag (16 bytes); the optional entropy is authenticated with it
// and must be given again to unprotect.
#pragma once

#include "platform/rtl/System.h"
#include "platform/win/Windows.h"

namespace qzv::win {

struct DATA_BLOB {
    DWORD cbData = 0;
    BYTE* pbData = nullptr;
};

using HLOCAL = void*;

// The only flag taken: no prompt is ever shown here anyway.
inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;

inline constexpr DWORD KDataProtectionNonceSize = 12;
inline constexpr DWORD KDataProtectionTagSize = 16;
inline constexpr DWORD KDataProtectionKeySize = 32;

// Encrypts ADataIn for the current user into ADataOut, whose buffer the
// caller frees with LocalFree. ADataDescr is not kept. 0 with the last
// error set:
// - ERROR_INVALID_PARAMETER: a null ADataIn or ADataOut, a flag other than
//   CRYPTPROTECT_UI_FORBIDDEN;
// - ERROR_MOD_NOT_FOUND, ERROR_PROC_NOT_FOUND: libcrypto cannot be loaded or
//   lacks a function;
// - ERROR_ACCESS_DENIED: the key file is not a regular file of this user
//   that only the user can read, or holds no 32-byte key
//   (ERROR_INVALID_DATA);
// - the errno behind a key file or folder that cannot be read or made.
BOOL CryptProtectData(const DATA_BLOB* ADataIn, LPCWSTR ADataDescr, const DATA_BLOB* AOptionalEntropy,
                      void* AReserved, void* APromptStruct, DWORD AFlags, DATA_BLOB* ADataOut);
// Decrypts a blob of CryptProtectData into ADataOut (freed with LocalFree);
// *ADataDescr, when asked for, becomes null. 0 with the last error set:
// ERROR_INVALID_DATA for a blob that is too short, was changed, belongs to
// another key or entropy; ERROR_FILE_NOT_FOUND when there is no key file
// (none is made here); otherwise as for CryptProtectData.
BOOL CryptUnprotectData(const DATA_BLOB* ADataIn, LPWSTR* ADataDescr, const DATA_BLOB* AOptionalEntropy,
                        void* AReserved, void* APromptStruct, DWORD AFlags, DATA_BLOB* ADataOut);

// Frees a buffer that CryptProtectData or CryptUnprotectData gave; null is
// harmless. Returns null.
HLOCAL LocalFree(HLOCAL AMemory);

// The key file used; set in code only (tests, the demo), empty for the
// user's own.
void SetDataProtectionKeyFile(const String& AFileName);
// The key file in use: the one set, else the user's own. Raises EOSError
// when the user's configuration folder cannot be found.
String DataProtectionKeyFile();

}  // namespace qzv::win
