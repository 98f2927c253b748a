// For the test programs that run handshakes through the system's GSS-API in
// their own process (include in one file of the program). Its NTLM
// mechanism fetches a digest of the TLS library at each handshake and never
// frees it: not our leak; the full stack of each allocation is recorded so
// that only that one is matched. And it copies length-counted buffers with
// strndup, which the strict string checks take for a read past the end (the
// suppressions file says why). Read by the sanitizer build's run-time;
// unused otherwise.
#pragma once

extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0:suppressions=" QZV_TEST_DATA_DIR "/sanitizers/gss-ntlmssp.supp";
}
extern "C" const char* __lsan_default_suppressions() { return "leak:EVP_MD_fetch\n"; }
