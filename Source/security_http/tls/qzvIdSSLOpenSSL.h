// The once-only load and initialisation of the OpenSSL libraries, and their
// unloading at process end.
#pragma once

#include "foundation/core/qzvIdGlobal.h"
#include "security_http/tls/qzvIdSSLOpenSSLHeaders.h"

namespace qzv {

inline constexpr const char* RSOSSLCouldNotLoadSSLLibrary = "Could not load SSL library.";

// The TLS library cannot be loaded where a user needs it.
QZV_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLError);

// Loads the libraries of TlsApiLevel, binds them and runs the generation's
// initialisation, once: True when loaded, bound and initialised. A False
// leaves what was loaded in place (MissingTlsFunctions says why); the next
// call tries again. Concurrent first calls load once.
bool EnsureTlsLibraryLoaded();
// The reverse: clean-up calls, libraries freed, table cleared, locks freed.
void UnloadTlsLibrary();
// Whether EnsureTlsLibraryLoaded has succeeded since the last unload.
bool TlsLibraryLoaded();

// The locks of the library's information, password and verification
// callbacks; they exist while the library is loaded (null otherwise).
TIdCriticalSection* TlsInfoCallbackLock();
TIdCriticalSection* TlsPasswordCallbackLock();
TIdCriticalSection* TlsVerifyCallbackLock();

// Level 0 only: the locks the 1.0 library asks for (CRYPTO_num_locks),
// taken and left through TlsLockingCallback. Their number, 0 otherwise.
int32_t TlsLockCount();
// Bit 0 of AMode set: enter lock AIndex, else leave it. An index without a
// lock is an assertion failure.
void TlsLockingCallback(int AMode, int AIndex, const char* AFile, int ALine);

}  // namespace qzv
