// For the test programs that run handshakes through the system's GSS-API in
// their own process (include in one file of the program): its NTLM
// mechanism fetches a digest of the TLS library at each handshake and never
// frees it. Not our leak; the full stack of each allocation is recorded so
// that only that one is matched. Read by the sanitizer build's run-time;
// unused otherwise.
#pragma once

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:EVP_MD_fetch\n"; }
