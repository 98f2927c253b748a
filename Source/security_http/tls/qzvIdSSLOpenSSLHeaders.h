// The run-time binding of the OpenSSL libraries: which files of which
// library generation are loaded from where, the table of entry points bound
// by name, the library side of the hash hook table, the probes of the
// protocol versions the library offers, the exception classes through which
// OpenSSL failures are reported, and thin forms over the bound functions.
//
// Nothing is linked: the libraries are loaded at first need and every call
// goes through the table. A missing optional entry point leaves its slot
// null; callers test it. The once-only load lives in qzvIdSSLOpenSSL
// (EnsureTlsLibraryLoaded).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/core/qzvIdGlobal.h"
#include "platform/rtl/Classes.h"
#include "platform/win/Windows.h"
#include "security_http/digest/qzvIdFIPS.h"

// The library's types, opaque here; the tags are the library's own, so they
// meet its headers where a unit includes both.
struct asn1_object_st;
// In the library, strings, times and integers are one C structure, which is why PASN1_STRING,
// PASN1_TIME and PASN1_INTEGER below name the same pointer type. The compiler therefore cannot
// tell a time from an integer: passing the wrong one compiles, and two overloads that differ just
// in these aliases would clash.
struct asn1_string_st;
struct bignum_st;
struct bio_st;
struct dh_st;
// The alias PEC_GROUP adds const to this type, which fits its use here: EC_KEY_get0_group hands
// out the group that lives inside the key, so the pointer is borrowed, must not be freed and ends
// with the key.
struct ec_group_st;
struct ec_key_st;
struct ECDSA_SIG_st;
struct engine_st;
struct evp_md_ctx_st;
// PEVP_MD is a pointer to const because the EVP_sha256 family returns shared descriptions owned by
// the library. A digest that comes from EVP_MD_fetch is counted instead and has to go back through
// EVP_MD_free, although both have this same type.
struct evp_md_st;
struct evp_pkey_st;
struct hmac_ctx_st;
struct rsa_st;
struct ssl_ctx_st;
// A method is a constant description inside the TLS library. It is passed to SSL_CTX_new and not
// freed, and the pointer is worthless once the library has been unloaded.
struct ssl_method_st;
struct ssl_cipher_st;
struct ssl_session_st;
struct ssl_st;
// The C library's broken-down time. It has to be declared here at global scope, since the
// signature of ASN1_TIME_to_tm names ::tm and a first mention inside the namespace could not
// introduce it there.
struct tm;
struct x509_lookup_st;
struct x509_lookup_method_st;
struct x509_store_st;
// The mixed case of this tag and of X509_name_st is significant. A tag spelled differently would
// declare a second, unrelated type, and a unit that also includes the library's headers could no
// longer pass its pointers to the slots typed here.
struct X509_VERIFY_PARAM_st;
struct x509_st;
struct x509_store_ctx_st;
struct X509_name_st;

namespace qzv {

using PASN1_OBJECT = ::asn1_object_st*;
using PASN1_STRING = ::asn1_string_st*;
using PASN1_TIME = ::asn1_string_st*;
using PASN1_INTEGER = ::asn1_string_st*;
using PBIGNUM = ::bignum_st*;
using PBIO = ::bio_st*;
using PDH = ::dh_st*;
using PEC_GROUP = const ::ec_group_st*;
using PEC_KEY = ::ec_key_st*;
using PECDSA_SIG = ::ECDSA_SIG_st*;
using PENGINE = ::engine_st*;
using PEVP_MD_CTX = ::evp_md_ctx_st*;
using PEVP_MD = const ::evp_md_st*;
using PEVP_PKEY = ::evp_pkey_st*;
using PHMAC_CTX = ::hmac_ctx_st*;
using PRSA = ::rsa_st*;
using PSSL_CTX = ::ssl_ctx_st*;
using PSSL_METHOD = const ::ssl_method_st*;
using PSSL = ::ssl_st*;
using PSSL_CIPHER = const ::ssl_cipher_st*;
using PSSL_SESSION = ::ssl_session_st*;
using PX509_LOOKUP = ::x509_lookup_st*;
using PX509_LOOKUP_METHOD = ::x509_lookup_method_st*;
using PX509_STORE = ::x509_store_st*;
using PX509_VERIFY_PARAM = ::X509_VERIFY_PARAM_st*;
// The library's stacks (STACK_OF(...)) are one opaque type.
using PSTACK = void*;
// The library's own opaque records that are only passed along.
using PBIO_METHOD = void*;
using PPKCS12 = void*;
using PX509_CRL = void*;
using PX509 = ::x509_st*;
using PX509_STORE_CTX = ::x509_store_ctx_st*;
using PX509_NAME = ::X509_name_st*;

// int (*)(char* buf, int size, int rwflag, void* userdata)
using TPEMPasswordCallback = int (*)(char*, int, int, void*);
// void (*)(const SSL* ssl, int where, int ret)
using TSSLInfoCallback = void (*)(const ::ssl_st*, int, int);
// int (*)(int preverify_ok, X509_STORE_CTX* ctx)
using TSSLVerifyCallback = int (*)(int, ::x509_store_ctx_st*);
// int (*)(SSL*, const unsigned char** out, unsigned char* outlen,
//         const unsigned char* in, unsigned int inlen, void* arg)
using TSSLALPNSelectCallback = int (*)(::ssl_st*, const unsigned char**, unsigned char*, const unsigned char*,
                                       unsigned int, void*);
// int (*)(X509_LOOKUP*, int cmd, const char* argc, long argl, char** ret)
using TX509LookupCtrl = int (*)(::x509_lookup_st*, int, const char*, long, char**);
// The three routines of a BIO method.
using TBioWrite = int (*)(::bio_st*, const char*, int);
using TBioRead = int (*)(::bio_st*, char*, int);
using TBioCtrl = long (*)(::bio_st*, int, long, void*);
// Orders the members of a stack (OPENSSL_sk_compfunc).
using TStackCompare = int (*)(const void* const*, const void* const*);

//--- Resource strings ------------------------------------------------------------

inline constexpr const char* RSOSSLFailedToLoad = "Failed to load %s.";
// The message of RaiseExceptionCodeOf for error 5 with an empty crypto queue and a return value of
// 0: the connection ended without the closing alert that TLS prescribes, so the received data may
// be cut short.
inline constexpr const char* RSOSSLEOFViolation = "EOF was observed that violates the protocol";
// The digest and HMAC texts are complete sentences without a placeholder, unlike
// RSOSSLFailedToLoad, whose %s takes a name. Given as AMsg to a raising routine, such a text forms
// the first line and the library's own error text the second.
inline constexpr const char* RSOSSLDigestInitEx = "EVP_DigestInit_ex error";
inline constexpr const char* RSOSSLDigestUpdate = "EVP_DigestUpdate error";
inline constexpr const char* RSOSSLDigestFinalEx = "EVP_DigestFinal_ex error";
inline constexpr const char* RSOSSLDigestCtxNew = "EVP_MD_CTX_new error";
inline constexpr const char* RSOSSLHMACInitEx = "HMAC_Init_ex error";
inline constexpr const char* RSOSSLHMACUpdate = "HMAC_Update error";
inline constexpr const char* RSOSSLHMACFinal = "HMAC_Final error";

//--- Library generations and files ------------------------------------------------

// Values of TlsApiLevel, as the TLS options' API choice.
inline constexpr uint8_t TlsApiLevel_1_0 = 0;
// The middle level takes part in two of the table's range rules: V11Up covers it together with
// 3.x, and Below3 covers it together with 1.0. A new row needed just at this level would have no
// rule to express it.
inline constexpr uint8_t TlsApiLevel_1_1 = 1;
// The single level at which the V3 rows, the HKDF parameter setters, are required. It is also the
// level at which an Alt3 row looks up its first name, for example SSL_get1_peer_certificate and
// not SSL_get_peer_certificate.
inline constexpr uint8_t TlsApiLevel_3_0 = 2;

// The generation to load: 0 = 1.0, 1 = 1.1, 2 = 3.x (the default: the only
// one the system offers here). It decides the file names and which entry
// points are required; once loaded, a change waits for the next load.
uint8_t TlsApiLevel();
// Choose the level before the first load. The level steers three things that have to agree: the
// file names, the names looked up for the Alt3 and Stack rows, and the set of names whose absence
// counts as a failure.
void SetTlsApiLevel(uint8_t AValue);

// The files of a level: "libcrypto.so.3"/"libssl.so.3" at 2,
// ".so.1.1" at 1, ".so.1.0.0" at 0 and any other level.
String CryptoLibraryFileName(uint8_t AApiLevel);
// The TLS library is itself linked against the crypto library of its own generation, so both names
// must be built from the same level. At level 1, for instance, the pair is "libcrypto.so.1.1" and
// "libssl.so.1.1".
String SslLibraryFileName(uint8_t AApiLevel);

// A non-empty folder is stored with a trailing "/" added when missing; an
// empty one clears it. The folder must be absolute: a relative one makes
// loading fail (never a search from the current folder). Without a folder
// the dynamic loader's search finds the exact file name.
void StoreTlsLibraryFolder(const String& AFolder);
// Because the stored folder ends in "/", a file name can be appended to it as it stands:
// "/opt/tls" is kept as "/opt/tls/", which gives "/opt/tls/libssl.so.3" at level 2.
String TlsLibraryFolder();
// Always empty: nothing sets it.
String TlsLibraryVersionText();
// OpenSSL_version_num as stored by the load at levels 1 and 2; 0 otherwise.
uint32_t TlsLibraryVersionNumber();
// Records the number for later readers. The library packs its version with the major part in the
// top four bits, so a shift right by 28 gives 3 for a 3.x library and 1 for a 1.x one. A reader
// must treat 0 as "not known" and not as an old version.
void SetTlsLibraryVersionNumber(uint32_t AValue);

// The handle type keeps its Windows name although the files are ".so" shared objects. Entry points
// taken from this handle become invalid when the library is freed, so neither the handle nor an
// address should be kept across UnloadTlsLibraryFiles.
win::HMODULE GetCryptoLibraryHandle();
// The rows marked Ssl belong to this library and the rows marked Crypto to the other one. Both
// handles are needed for a working table, since a single connection uses SSL_read from here and
// ERR_get_error from there.
win::HMODULE GetSslLibraryHandle();
// Load the level's file from the folder; null on failure.
win::HMODULE LoadCryptoLibraryFile();
// The TLS library must end up using the same crypto library as this table. With two copies in one
// process, an object or a queued error made in one copy would be unknown to the other, while the
// code here passes pointers freely between the two sets of slots.
win::HMODULE LoadSslLibraryFile();

// Loads what is not loaded yet and binds every entry point again. True
// when nothing required is missing; otherwise MissingTlsFunctions says what.
bool BindTlsLibraryFunctions();
// The missing required names and "Failed to load ..." texts, comma-joined.
String MissingTlsFunctions();
// Every slot becomes null.
void UnbindTlsLibraryFunctions();
// The library's clean-up calls, then both libraries freed and unbound.
void UnloadTlsLibraryFiles();

//--- The function table --------------------------------------------------------------

// The bound names, each with its library, when it is required and how it is
// looked up:
//   Req: All (every level), V10 (level 0 only), V11Up (levels 1 and 2),
//        Below3 (levels 0 and 1), V3 (level 2 only), Opt (never).
//   Kind: Plain; Alt3 (level 2 looks up the first name, levels 0 and 1 the
//        one given); Else (the one given is tried when the first is absent);
//        Stack (prefixed "OPENSSL_" at levels 1 and 2); Hmac (one of two
//        slot sets, chosen by the library's version); IfNoThreadState
//        (looked up only when ERR_remove_thread_state is absent).
// RAND_screen and RAND_event exist only on Windows builds of the library:
// they are optional here, or it could never load. EVP_MD_fetch and
// EVP_MD_free let the 3.x digests be looked up once instead of at every
// use. BIO_test_flags,
// SSL_CTX_set_options/_clear_options and the certificate and string
// accessors are bound for the generations whose structures are opaque.
#define QZV_TLS_FUNCTIONS(X) \
    /* TLS library: QUIC, optional at every level */ \
    X(SSL_quic_read_level, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_quic_transport_params, Ssl, Opt, Plain, nullptr) \
    X(SSL_CIPHER_get_prf_nid, Ssl, Opt, Plain, nullptr) \
    X(SSL_is_quic, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_peer_quic_transport_params, Ssl, Opt, Plain, nullptr) \
    X(SSL_quic_write_level, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_set_quic_method, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_quic_method, Ssl, Opt, Plain, nullptr) \
    X(SSL_quic_max_handshake_flight_len, Ssl, Opt, Plain, nullptr) \
    X(SSL_process_quic_post_handshake, Ssl, Opt, Plain, nullptr) \
    X(SSL_provide_quic_data, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_quic_use_legacy_codepoint, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_quic_transport_version, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_peer_quic_transport_version, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_quic_transport_version, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_quic_early_data_enabled, Ssl, Opt, Plain, nullptr) \
    /* TLS library: contexts */ \
    X(SSL_CTX_set_cipher_list, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_new, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_free, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_use_PrivateKey_file, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_use_PrivateKey, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_use_certificate, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_use_certificate_file, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_use_certificate_chain_file, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_set_verify, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_verify_depth, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_get_verify_depth, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_default_passwd_cb, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_default_passwd_cb_userdata, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_get_default_passwd_cb, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_get_default_passwd_cb_userdata, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_check_private_key, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_ctrl, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_callback_ctrl, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_load_verify_locations, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_client_CA_list, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_default_verify_paths, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_session_id_context, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_alpn_protos, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_set_alpn_select_cb, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_set_cookie_generate_cb, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_set_cookie_verify_cb, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_get_cert_store, Ssl, All, Plain, nullptr) \
    X(SSL_CTX_set_options, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_clear_options, Ssl, Opt, Plain, nullptr) \
    X(SSL_CTX_set_info_callback, Ssl, Opt, Plain, nullptr) \
    /* TLS library: protocol methods */ \
    X(SSLv2_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv2_server_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv2_client_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv3_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv3_server_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv3_client_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv23_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv23_server_method, Ssl, Opt, Plain, nullptr) \
    X(SSLv23_client_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_server_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_client_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_1_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_1_server_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_1_client_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_2_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_2_server_method, Ssl, Opt, Plain, nullptr) \
    X(TLSv1_2_client_method, Ssl, Opt, Plain, nullptr) \
    X(DTLSv1_method, Ssl, Opt, Plain, nullptr) \
    X(DTLSv1_server_method, Ssl, Opt, Plain, nullptr) \
    X(DTLSv1_client_method, Ssl, Opt, Plain, nullptr) \
    X(DTLSv1_2_method, Ssl, Opt, Plain, nullptr) \
    X(DTLSv1_2_server_method, Ssl, Opt, Plain, nullptr) \
    X(DTLSv1_2_client_method, Ssl, Opt, Plain, nullptr) \
    X(DTLS_method, Ssl, Opt, Plain, nullptr) \
    X(DTLS_server_method, Ssl, Opt, Plain, nullptr) \
    X(DTLS_client_method, Ssl, Opt, Plain, nullptr) \
    X(TLS_method, Ssl, V11Up, Plain, nullptr) \
    X(TLS_client_method, Ssl, Opt, Plain, nullptr) \
    X(TLS_server_method, Ssl, Opt, Plain, nullptr) \
    /* TLS library: cipher and session information */ \
    X(SSL_get_session, Ssl, All, Plain, nullptr) \
    X(SSL_SESSION_get_id, Ssl, All, Plain, nullptr) \
    X(SSL_copy_session_id, Ssl, All, Plain, nullptr) \
    X(SSL_CIPHER_description, Ssl, All, Plain, nullptr) \
    X(SSL_get_current_cipher, Ssl, All, Plain, nullptr) \
    X(SSL_CIPHER_get_name, Ssl, All, Plain, nullptr) \
    X(SSL_CIPHER_get_version, Ssl, All, Plain, nullptr) \
    X(SSL_CIPHER_get_bits, Ssl, All, Plain, nullptr) \
    X(SSL_COMP_get_compression_methods, Ssl, Opt, Plain, nullptr) \
    X(SSL_COMP_free_compression_methods, Ssl, Opt, Plain, nullptr) \
    /* TLS library: connections */ \
    X(SSL_set_fd, Ssl, All, Plain, nullptr) \
    X(SSL_load_error_strings, Ssl, V10, Plain, nullptr) \
    X(SSL_state_string_long, Ssl, All, Plain, nullptr) \
    X(SSL_alert_desc_string_long, Ssl, All, Plain, nullptr) \
    X(SSL_alert_type_string_long, Ssl, All, Plain, nullptr) \
    X(SSL_get1_peer_certificate, Ssl, All, Alt3, "SSL_get_peer_certificate") \
    X(SSL_new, Ssl, All, Plain, nullptr) \
    X(SSL_free, Ssl, All, Plain, nullptr) \
    X(SSL_accept, Ssl, All, Plain, nullptr) \
    X(SSL_connect, Ssl, All, Plain, nullptr) \
    X(SSL_read, Ssl, All, Plain, nullptr) \
    X(SSL_peek, Ssl, Opt, Plain, nullptr) \
    X(SSL_pending, Ssl, Opt, Plain, nullptr) \
    X(SSL_has_pending, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_default_read_buffer_len, Ssl, Opt, Plain, nullptr) \
    X(SSL_write, Ssl, All, Plain, nullptr) \
    X(SSL_ctrl, Ssl, All, Plain, nullptr) \
    X(SSL_callback_ctrl, Ssl, All, Plain, nullptr) \
    X(SSL_get_error, Ssl, All, Plain, nullptr) \
    X(SSL_shutdown, Ssl, All, Plain, nullptr) \
    X(SSL_set_connect_state, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_accept_state, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_shutdown, Ssl, All, Plain, nullptr) \
    X(SSL_library_init, Ssl, V10, Plain, nullptr) \
    X(SSL_set_ex_data, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_ex_data, Ssl, Opt, Plain, nullptr) \
    X(SSL_load_client_CA_file, Ssl, All, Plain, nullptr) \
    X(SSL_do_handshake, Ssl, Opt, Plain, nullptr) \
    X(SSL_is_init_finished, Ssl, Opt, Plain, nullptr) \
    X(SSL_get0_alpn_selected, Ssl, Opt, Plain, nullptr) \
    X(SSL_set_bio, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_rbio, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_wbio, Ssl, Opt, Plain, nullptr) \
    X(BIO_should_retry, Ssl, Opt, Plain, nullptr) \
    X(SSL_state, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_state, Ssl, Opt, Plain, nullptr) \
    X(SSL_get_version, Ssl, V11Up, Plain, nullptr) \
    X(SSL_get_ex_data_X509_STORE_CTX_idx, Ssl, V11Up, Plain, nullptr) \
    X(SSL_set1_host, Ssl, Opt, Plain, nullptr) \
    X(SSL_get0_param, Ssl, Opt, Plain, nullptr) \
    /* Crypto library: version and library set-up */ \
    X(SSLeay_version, Crypto, V10, Plain, nullptr) \
    X(SSLeay, Crypto, V10, Plain, nullptr) \
    X(OpenSSL_version_num, Crypto, V11Up, Plain, nullptr) \
    X(OpenSSL_version, Crypto, V11Up, Plain, nullptr) \
    X(OpenSSL_add_all_algorithms, Crypto, V10, Else, "OPENSSL_add_all_algorithms_noconf") \
    X(OpenSSL_add_all_ciphers, Crypto, V10, Plain, nullptr) \
    X(OpenSSL_add_all_digests, Crypto, V10, Plain, nullptr) \
    X(EVP_cleanup, Crypto, V10, Plain, nullptr) \
    /* Crypto library: memory, locking and FIPS */ \
    X(CRYPTO_lock, Crypto, V10, Plain, nullptr) \
    X(CRYPTO_num_locks, Crypto, V10, Plain, nullptr) \
    X(CRYPTO_set_locking_callback, Crypto, V10, Plain, nullptr) \
    X(CRYPTO_cleanup_all_ex_data, Crypto, Opt, Plain, nullptr) \
    X(CRYPTO_set_mem_functions, Crypto, All, Plain, nullptr) \
    X(CRYPTO_malloc, Crypto, All, Plain, nullptr) \
    X(CRYPTO_free, Crypto, All, Plain, nullptr) \
    X(CRYPTO_mem_leaks, Crypto, V10, Plain, nullptr) \
    X(CRYPTO_mem_ctrl, Crypto, Below3, Plain, nullptr) \
    X(CRYPTO_set_mem_debug_functions, Crypto, V10, Plain, nullptr) \
    X(FIPS_mode_set, Crypto, Opt, Plain, nullptr) \
    X(FIPS_mode, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: error queue */ \
    X(ERR_put_error, Crypto, Opt, Plain, nullptr) \
    X(ERR_new, Crypto, Opt, Plain, nullptr) \
    X(ERR_set_debug, Crypto, Opt, Plain, nullptr) \
    X(ERR_set_error, Crypto, Opt, Plain, nullptr) \
    X(ERR_get_error, Crypto, Opt, Plain, nullptr) \
    X(ERR_peek_error, Crypto, Opt, Plain, nullptr) \
    X(ERR_peek_last_error, Crypto, All, Plain, nullptr) \
    X(ERR_clear_error, Crypto, All, Plain, nullptr) \
    X(ERR_error_string, Crypto, Opt, Plain, nullptr) \
    X(ERR_error_string_n, Crypto, Opt, Plain, nullptr) \
    X(ERR_lib_error_string, Crypto, Opt, Plain, nullptr) \
    X(ERR_func_error_string, Crypto, Opt, Plain, nullptr) \
    X(ERR_reason_error_string, Crypto, Opt, Plain, nullptr) \
    X(ERR_load_ERR_strings, Crypto, Opt, Plain, nullptr) \
    X(ERR_load_CRYPTO_strings, Crypto, Opt, Plain, nullptr) \
    X(ERR_free_strings, Crypto, V10, Plain, nullptr) \
    X(ERR_remove_thread_state, Crypto, Opt, Plain, nullptr) \
    X(ERR_remove_state, Crypto, All, IfNoThreadState, nullptr) \
    /* Crypto library: stacks, looked up with the prefix "OPENSSL_" at 1.1 and 3.x and without it at 1.0 */ \
    X(sk_pop_free, Crypto, Opt, Stack, nullptr) \
    X(sk_num, Crypto, All, Stack, nullptr) \
    X(sk_new, Crypto, All, Stack, nullptr) \
    X(sk_new_null, Crypto, All, Stack, nullptr) \
    X(sk_free, Crypto, All, Stack, nullptr) \
    X(sk_push, Crypto, All, Stack, nullptr) \
    X(sk_dup, Crypto, All, Stack, nullptr) \
    X(sk_find, Crypto, All, Stack, nullptr) \
    X(sk_value, Crypto, All, Stack, nullptr) \
    /* Crypto library: certificate names */ \
    X(d2i_X509_NAME, Crypto, All, Plain, nullptr) \
    X(i2d_X509_NAME, Crypto, All, Plain, nullptr) \
    X(X509_NAME_oneline, Crypto, All, Plain, nullptr) \
    X(X509_NAME_cmp, Crypto, All, Plain, nullptr) \
    X(X509_NAME_hash_ex, Crypto, All, Alt3, "X509_NAME_hash") \
    X(X509_NAME_new, Crypto, All, Plain, nullptr) \
    X(X509_NAME_free, Crypto, All, Plain, nullptr) \
    X(X509_NAME_add_entry_by_txt, Crypto, All, Plain, nullptr) \
    /* Crypto library: certificate stores and verification */ \
    X(X509_LOOKUP_ctrl, Crypto, Opt, Plain, nullptr) \
    X(X509_LOOKUP_meth_new, Crypto, Opt, Plain, nullptr) \
    X(X509_LOOKUP_meth_free, Crypto, Opt, Plain, nullptr) \
    X(X509_LOOKUP_meth_set_ctrl, Crypto, Opt, Plain, nullptr) \
    X(X509_LOOKUP_get_store, Crypto, Opt, Plain, nullptr) \
    X(X509_VERIFY_PARAM_set1_host, Crypto, Opt, Plain, nullptr) \
    X(X509_VERIFY_PARAM_set1_ip_asc, Crypto, Opt, Plain, nullptr) \
    X(X509_VERIFY_PARAM_set_hostflags, Crypto, Opt, Plain, nullptr) \
    X(X509_STORE_add_cert, Crypto, All, Plain, nullptr) \
    X(X509_STORE_add_crl, Crypto, All, Plain, nullptr) \
    X(X509_STORE_CTX_get_ex_data, Crypto, Opt, Plain, nullptr) \
    X(X509_STORE_CTX_get_error, Crypto, All, Plain, nullptr) \
    X(X509_STORE_CTX_set_error, Crypto, Opt, Plain, nullptr) \
    X(X509_STORE_CTX_get_error_depth, Crypto, All, Plain, nullptr) \
    X(X509_STORE_CTX_get_current_cert, Crypto, All, Plain, nullptr) \
    X(X509_STORE_add_lookup, Crypto, All, Plain, nullptr) \
    X(X509_STORE_load_locations, Crypto, All, Plain, nullptr) \
    X(X509_get_default_cert_file, Crypto, All, Plain, nullptr) \
    X(X509_get_default_cert_file_env, Crypto, All, Plain, nullptr) \
    X(X509_verify, Crypto, Opt, Plain, nullptr) \
    X(X509_verify_cert_error_string, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: certificates, requests and extensions */ \
    X(X509_set_issuer_name, Crypto, Opt, Plain, nullptr) \
    X(X509_get_issuer_name, Crypto, All, Plain, nullptr) \
    X(X509_set_subject_name, Crypto, Opt, Plain, nullptr) \
    X(X509_get_subject_name, Crypto, All, Plain, nullptr) \
    X(X509_digest, Crypto, All, Plain, nullptr) \
    X(X509_sign, Crypto, Opt, Plain, nullptr) \
    X(X509_REQ_sign, Crypto, Opt, Plain, nullptr) \
    X(X509_REQ_add_extensions, Crypto, Opt, Plain, nullptr) \
    X(X509V3_EXT_conf_nid, Crypto, Opt, Plain, nullptr) \
    X(X509_EXTENSION_create_by_NID, Crypto, Opt, Plain, nullptr) \
    X(X509V3_set_ctx, Crypto, All, Plain, nullptr) \
    X(X509_EXTENSION_free, Crypto, Opt, Plain, nullptr) \
    X(X509_add_ext, Crypto, Opt, Plain, nullptr) \
    X(X509_print, Crypto, Opt, Plain, nullptr) \
    X(X509_new, Crypto, Opt, Plain, nullptr) \
    X(X509_free, Crypto, All, Plain, nullptr) \
    X(X509_REQ_new, Crypto, Opt, Plain, nullptr) \
    X(X509_REQ_free, Crypto, Opt, Plain, nullptr) \
    X(X509_to_X509_REQ, Crypto, Opt, Plain, nullptr) \
    X(X509_INFO_free, Crypto, All, Plain, nullptr) \
    X(X509_set_version, Crypto, Opt, Plain, nullptr) \
    X(X509_get_serialNumber, Crypto, All, Plain, nullptr) \
    X(X509_gmtime_adj, Crypto, Opt, Plain, nullptr) \
    X(X509_set_notBefore, Crypto, Opt, Plain, nullptr) \
    X(X509_set_notAfter, Crypto, Opt, Plain, nullptr) \
    X(X509_set_pubkey, Crypto, Opt, Plain, nullptr) \
    X(X509_REQ_set_pubkey, Crypto, Opt, Plain, nullptr) \
    X(X509_PUBKEY_get, Crypto, Opt, Plain, nullptr) \
    X(X509_get_version, Crypto, Opt, Plain, nullptr) \
    X(X509_get0_notBefore, Crypto, Opt, Plain, nullptr) \
    X(X509_get0_notAfter, Crypto, Opt, Plain, nullptr) \
    X(X509_get_signature_nid, Crypto, Opt, Plain, nullptr) \
    X(X509_get0_signature, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: random numbers */ \
    X(RAND_cleanup, Crypto, Opt, Plain, nullptr) \
    X(RAND_bytes, Crypto, All, Plain, nullptr) \
    X(RAND_pseudo_bytes, Crypto, All, Plain, nullptr) \
    X(RAND_seed, Crypto, All, Plain, nullptr) \
    X(RAND_add, Crypto, All, Plain, nullptr) \
    X(RAND_status, Crypto, All, Plain, nullptr) \
    X(RAND_screen, Crypto, Opt, Plain, nullptr) \
    X(RAND_event, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: DES */ \
    X(DES_set_odd_parity, Crypto, All, Plain, nullptr) \
    X(DES_set_key, Crypto, All, Plain, nullptr) \
    X(DES_ecb_encrypt, Crypto, All, Plain, nullptr) \
    X(_ossl_old_des_set_odd_parity, Crypto, Opt, Plain, nullptr) \
    X(_ossl_old_des_set_key, Crypto, Opt, Plain, nullptr) \
    X(_ossl_old_des_ecb_encrypt, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: elliptic curves */ \
    X(EC_GROUP_new_by_curve_name, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_new, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_set_group, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_generate_key, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_set_private_key, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_get0_private_key, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_get0_public_key, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_free, Crypto, Opt, Plain, nullptr) \
    X(EC_GROUP_free, Crypto, Opt, Plain, nullptr) \
    X(EC_POINT_new, Crypto, Opt, Plain, nullptr) \
    X(EC_POINT_free, Crypto, Opt, Plain, nullptr) \
    X(EC_POINT_get_affine_coordinates_GFp, Crypto, Opt, Plain, nullptr) \
    X(EC_POINT_oct2point, Crypto, Opt, Plain, nullptr) \
    X(EC_GROUP_get_degree, Crypto, Opt, Plain, nullptr) \
    X(EC_KEY_get0_group, Crypto, Opt, Plain, nullptr) \
    X(ECDH_compute_key, Crypto, Opt, Plain, nullptr) \
    X(EC_POINT_point2oct, Crypto, All, Plain, nullptr) \
    X(EC_GROUP_get_curve_name, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: ECDSA signatures (the JWT signers) */ \
    X(ECDSA_do_sign, Crypto, Opt, Plain, nullptr) \
    X(ECDSA_do_verify, Crypto, Opt, Plain, nullptr) \
    X(ECDSA_SIG_new, Crypto, Opt, Plain, nullptr) \
    X(ECDSA_SIG_free, Crypto, Opt, Plain, nullptr) \
    X(ECDSA_SIG_set0, Crypto, Opt, Plain, nullptr) \
    X(ECDSA_SIG_get0, Crypto, Opt, Plain, nullptr) \
    X(d2i_ECDSA_SIG, Crypto, Opt, Plain, nullptr) \
    X(i2d_ECDSA_SIG, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: big numbers */ \
    X(BN_bin2bn, Crypto, Opt, Plain, nullptr) \
    X(BN_new, Crypto, Opt, Plain, nullptr) \
    X(BN_free, Crypto, Opt, Plain, nullptr) \
    X(BN_hex2bn, Crypto, Opt, Plain, nullptr) \
    X(BN_bn2dec, Crypto, Opt, Plain, nullptr) \
    X(BN_bn2hex, Crypto, Opt, Plain, nullptr) \
    X(BN_set_word, Crypto, Opt, Plain, nullptr) \
    X(BN_num_bits, Crypto, Opt, Plain, nullptr) \
    X(BN_bn2bin, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: RSA, DSA and DH keys */ \
    X(RSA_free, Crypto, Opt, Plain, nullptr) \
    X(RSA_generate_key_ex, Crypto, Opt, Plain, nullptr) \
    X(RSA_generate_key, Crypto, Opt, Plain, nullptr) \
    X(RSA_check_key, Crypto, Opt, Plain, nullptr) \
    X(RSA_new, Crypto, Opt, Plain, nullptr) \
    X(RSA_size, Crypto, Opt, Plain, nullptr) \
    X(RSA_private_decrypt, Crypto, Opt, Plain, nullptr) \
    X(RSA_public_encrypt, Crypto, Opt, Plain, nullptr) \
    X(RSA_verify, Crypto, Opt, Plain, nullptr) \
    X(DH_free, Crypto, All, Plain, nullptr) \
    /* Crypto library: I/O objects (BIO) */ \
    X(BIO_set_flags, Crypto, Opt, Plain, nullptr) \
    X(BIO_new, Crypto, All, Plain, nullptr) \
    X(BIO_push, Crypto, Opt, Plain, nullptr) \
    X(BIO_pop, Crypto, Opt, Plain, nullptr) \
    X(BIO_set_next, Crypto, Opt, Plain, nullptr) \
    X(BIO_free, Crypto, All, Plain, nullptr) \
    X(BIO_free_all, Crypto, Opt, Plain, nullptr) \
    X(BIO_new_mem_buf, Crypto, All, Plain, nullptr) \
    X(BIO_s_mem, Crypto, All, Plain, nullptr) \
    X(BIO_s_file, Crypto, Opt, Plain, nullptr) \
    X(BIO_set_ex_data, Crypto, Opt, Plain, nullptr) \
    X(BIO_get_ex_data, Crypto, Opt, Plain, nullptr) \
    X(BIO_ctrl, Crypto, All, Plain, nullptr) \
    X(BIO_int_ctrl, Crypto, Opt, Plain, nullptr) \
    X(BIO_ptr_ctrl, Crypto, Opt, Plain, nullptr) \
    X(BIO_new_file, Crypto, All, Plain, nullptr) \
    X(BIO_puts, Crypto, Opt, Plain, nullptr) \
    X(BIO_read, Crypto, Opt, Plain, nullptr) \
    X(BIO_write, Crypto, Opt, Plain, nullptr) \
    X(BIO_f_md, Crypto, Opt, Plain, nullptr) \
    X(BIO_f_base64, Crypto, Opt, Plain, nullptr) \
    X(BIO_f_cipher, Crypto, Opt, Plain, nullptr) \
    X(BIO_f_reliable, Crypto, Opt, Plain, nullptr) \
    X(BIO_set_cipher, Crypto, Opt, Plain, nullptr) \
    X(BIO_test_flags, Crypto, Opt, Plain, nullptr) \
    X(BIO_clear_flags, Crypto, Opt, Plain, nullptr) \
    X(BIO_get_new_index, Crypto, Opt, Plain, nullptr) \
    X(BIO_meth_new, Crypto, Opt, Plain, nullptr) \
    X(BIO_meth_free, Crypto, Opt, Plain, nullptr) \
    X(BIO_meth_set_write, Crypto, Opt, Plain, nullptr) \
    X(BIO_meth_set_read, Crypto, Opt, Plain, nullptr) \
    X(BIO_meth_set_ctrl, Crypto, Opt, Plain, nullptr) \
    X(BIO_set_data, Crypto, Opt, Plain, nullptr) \
    X(BIO_get_data, Crypto, Opt, Plain, nullptr) \
    X(BIO_set_init, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: PEM reading and writing */ \
    X(PEM_write_bio_PKCS8PrivateKey, Crypto, All, Plain, nullptr) \
    X(PEM_write_bio_EC_PUBKEY, Crypto, All, Plain, nullptr) \
    X(PEM_read_bio_X509, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_X509_REQ, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_X509_CRL, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_RSAPrivateKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_RSAPublicKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_DSAPrivateKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_PrivateKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_PKCS7, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_DHparams, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_DSAparams, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_NETSCAPE_CERT_SEQUENCE, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_PUBKEY, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_RSA_PUBKEY, Crypto, Opt, Plain, nullptr) \
    X(PEM_read_bio_EC_PUBKEY, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_X509, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_X509_REQ, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_X509_CRL, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_RSAPrivateKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_RSAPublicKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_DSAPrivateKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_PrivateKey, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_PKCS7, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_DHparams, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_DSAparams, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_NETSCAPE_CERT_SEQUENCE, Crypto, Opt, Plain, nullptr) \
    X(PEM_write_bio_PUBKEY, Crypto, Opt, Plain, nullptr) \
    X(PEM_X509_INFO_read_bio, Crypto, All, Plain, nullptr) \
    X(PEM_read_bio_X509_AUX, Crypto, All, Plain, nullptr) \
    /* Crypto library: DER encoding and decoding */ \
    X(i2d_DSAPrivateKey, Crypto, All, Plain, nullptr) \
    X(d2i_DSAPrivateKey, Crypto, All, Plain, nullptr) \
    X(d2i_PrivateKey, Crypto, All, Plain, nullptr) \
    X(d2i_PrivateKey_bio, Crypto, All, Plain, nullptr) \
    X(i2d_X509_bio, Crypto, Opt, Plain, nullptr) \
    X(i2d_PrivateKey_bio, Crypto, Opt, Plain, nullptr) \
    X(d2i_X509_bio, Crypto, All, Plain, nullptr) \
    X(d2i_PKCS12_bio, Crypto, All, Plain, nullptr) \
    X(i2d_X509_REQ_bio, Crypto, Opt, Plain, nullptr) \
    X(i2d_PKCS7, Crypto, Opt, Plain, nullptr) \
    X(d2i_PKCS7, Crypto, Opt, Plain, nullptr) \
    X(i2d_X509, Crypto, Opt, Plain, nullptr) \
    X(d2i_X509, Crypto, All, Plain, nullptr) \
    X(i2d_X509_REQ, Crypto, Opt, Plain, nullptr) \
    X(d2i_X509_REQ, Crypto, Opt, Plain, nullptr) \
    X(i2d_X509_CRL, Crypto, Opt, Plain, nullptr) \
    X(d2i_X509_CRL, Crypto, Opt, Plain, nullptr) \
    X(i2d_RSAPrivateKey, Crypto, Opt, Plain, nullptr) \
    X(d2i_RSAPrivateKey, Crypto, Opt, Plain, nullptr) \
    X(i2d_RSAPublicKey, Crypto, Opt, Plain, nullptr) \
    X(d2i_RSAPublicKey, Crypto, Opt, Plain, nullptr) \
    X(i2d_PrivateKey, Crypto, Opt, Plain, nullptr) \
    X(i2d_DSAparams, Crypto, Opt, Plain, nullptr) \
    X(d2i_DSAparams, Crypto, Opt, Plain, nullptr) \
    X(i2d_DHparams, Crypto, Opt, Plain, nullptr) \
    X(d2i_DHparams, Crypto, All, Plain, nullptr) \
    X(i2d_NETSCAPE_CERT_SEQUENCE, Crypto, All, Plain, nullptr) \
    X(i2d_PUBKEY, Crypto, Opt, Plain, nullptr) \
    X(d2i_PublicKey, Crypto, Opt, Plain, nullptr) \
    X(i2d_PublicKey, Crypto, Opt, Plain, nullptr) \
    X(d2i_AutoPrivateKey, Crypto, Opt, Plain, nullptr) \
    X(i2d_PKCS12_bio, Crypto, All, Plain, nullptr) \
    /* Crypto library: PKCS#12 and PKCS#5 */ \
    X(PKCS12_parse, Crypto, All, Plain, nullptr) \
    X(PKCS5_PBE_keyivgen, Crypto, Opt, Plain, nullptr) \
    X(PKCS5_PBKDF2_HMAC_SHA1, Crypto, Opt, Plain, nullptr) \
    X(PKCS5_PBKDF2_HMAC, Crypto, Opt, Plain, nullptr) \
    X(PKCS5_v2_PBE_keyivgen, Crypto, Opt, Plain, nullptr) \
    X(PKCS5_PBE_add, Crypto, Opt, Plain, nullptr) \
    X(EVP_PBE_CipherInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_PBE_alg_add_type, Crypto, Opt, Plain, nullptr) \
    X(EVP_PBE_alg_add, Crypto, Opt, Plain, nullptr) \
    X(EVP_PBE_find, Crypto, Opt, Plain, nullptr) \
    X(EVP_PBE_cleanup, Crypto, Opt, Plain, nullptr) \
    X(PKCS12_create, Crypto, All, Plain, nullptr) \
    X(PKCS12_free, Crypto, All, Plain, nullptr) \
    /* Crypto library: digest algorithms and one-shot digests */ \
    X(SHA256, Crypto, Opt, Plain, nullptr) \
    X(SHA384, Crypto, Opt, Plain, nullptr) \
    X(SHA512, Crypto, Opt, Plain, nullptr) \
    X(EVP_sha512, Crypto, Opt, Plain, nullptr) \
    X(EVP_sha384, Crypto, Opt, Plain, nullptr) \
    X(EVP_sha256, Crypto, Opt, Plain, nullptr) \
    X(EVP_sha224, Crypto, Opt, Plain, nullptr) \
    X(EVP_sha1, Crypto, All, Plain, nullptr) \
    X(EVP_sha, Crypto, Opt, Plain, nullptr) \
    X(EVP_dss, Crypto, Opt, Plain, nullptr) \
    X(EVP_dss1, Crypto, Opt, Plain, nullptr) \
    X(EVP_ecdsa, Crypto, Opt, Plain, nullptr) \
    X(EVP_mdc2, Crypto, Opt, Plain, nullptr) \
    X(EVP_md5, Crypto, All, Plain, nullptr) \
    X(EVP_md4, Crypto, Opt, Plain, nullptr) \
    X(EVP_ripemd160, Crypto, Opt, Plain, nullptr) \
    X(EVP_whirlpool, Crypto, Opt, Plain, nullptr) \
    X(EVP_md_null, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: cipher algorithms */ \
    X(EVP_des_ede3_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede3, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede3_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_cfb64, Crypto, All, Plain, nullptr) \
    X(EVP_des_cfb1, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_cfb8, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede_cfb64, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede3_cfb1, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede3_cfb8, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede3_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_des_ede_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_desx_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc4, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc4_40, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc4_hmac_md5, Crypto, Opt, Plain, nullptr) \
    X(EVP_idea_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_idea_cfb64, Crypto, Opt, Plain, nullptr) \
    X(EVP_idea_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_idea_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc2_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc2_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc2_40_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc2_64_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc2_cfb64, Crypto, Opt, Plain, nullptr) \
    X(EVP_rc2_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_bf_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_bf_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_bf_cfb64, Crypto, Opt, Plain, nullptr) \
    X(EVP_bf_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_cast5_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_cast5_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_cast5_cfb64, Crypto, Opt, Plain, nullptr) \
    X(EVP_cast5_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_cfb1, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_cfb8, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_cfb128, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_ctr, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_gcm, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_ccm, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_xts, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_cfb1, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_cfb128, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_ctr, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_gcm, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_192_ccm, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_cfb1, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_cfb8, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_cfb128, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_ofb, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_ctr, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_gcm, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_ccm, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_xts, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_128_cbc_hmac_sha1, Crypto, Opt, Plain, nullptr) \
    X(EVP_aes_256_cbc_hmac_sha1, Crypto, Opt, Plain, nullptr) \
    X(EVP_seed_ecb, Crypto, Opt, Plain, nullptr) \
    X(EVP_seed_cbc, Crypto, Opt, Plain, nullptr) \
    X(EVP_seed_cfb128, Crypto, Opt, Plain, nullptr) \
    X(EVP_seed_ofb, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: digest contexts and digests */ \
    X(EVP_MD_CTX_init, Crypto, V10, Plain, nullptr) \
    X(EVP_MD_CTX_cleanup, Crypto, V10, Plain, nullptr) \
    X(EVP_MD_CTX_create, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_CTX_destroy, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_CTX_new, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_CTX_free, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_CTX_copy, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_CTX_copy_ex, Crypto, Opt, Plain, nullptr) \
    X(EVP_DigestInit, Crypto, All, Plain, nullptr) \
    X(EVP_DigestInit_ex, Crypto, All, Plain, nullptr) \
    X(EVP_DigestUpdate, Crypto, All, Plain, nullptr) \
    X(EVP_DigestFinal_ex, Crypto, All, Plain, nullptr) \
    X(EVP_DigestSignInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_DigestSignFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_DigestVerifyInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_DigestVerifyFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_get_digestbyname, Crypto, All, Plain, nullptr) \
    X(EVP_MD_get_type, Crypto, All, Alt3, "EVP_MD_type") \
    X(EVP_MD_get_size, Crypto, All, Alt3, "EVP_MD_size") \
    X(EVP_MD_get_block_size, Crypto, All, Alt3, "EVP_MD_block_size") \
    X(EVP_MD_flags, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_CTX_md, Crypto, All, Plain, nullptr) \
    X(EVP_add_digest, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_do_all, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_do_all_sorted, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_fetch, Crypto, Opt, Plain, nullptr) \
    X(EVP_MD_free, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: cipher contexts and ciphers */ \
    X(EVP_EncryptInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_EncryptInit_ex, Crypto, Opt, Plain, nullptr) \
    X(EVP_EncryptUpdate, Crypto, All, Plain, nullptr) \
    X(EVP_EncryptFinal_ex, Crypto, Opt, Plain, nullptr) \
    X(EVP_EncryptFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecryptInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecryptInit_ex, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecryptUpdate, Crypto, All, Plain, nullptr) \
    X(EVP_DecryptFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecryptFinal_ex, Crypto, Opt, Plain, nullptr) \
    X(EVP_CipherInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_CipherInit_ex, Crypto, Opt, Plain, nullptr) \
    X(EVP_CipherUpdate, Crypto, Opt, Plain, nullptr) \
    X(EVP_CipherFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_CipherFinal_ex, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_cleanup, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_new, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_free, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_set_key_length, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_set_padding, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_ctrl, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_rand_key, Crypto, Opt, Plain, nullptr) \
    X(EVP_get_cipherbyname, Crypto, All, Plain, nullptr) \
    X(EVP_CIPHER_nid, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_block_size, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_key_length, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_iv_length, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_flags, Crypto, Below3, Plain, nullptr) \
    X(EVP_CIPHER_type, Crypto, Below3, Plain, nullptr) \
    X(EVP_CIPHER_CTX_cipher, Crypto, All, Plain, nullptr) \
    X(EVP_CIPHER_CTX_nid, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_block_size, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_key_length, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_iv_length, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_copy, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_CTX_get_app_data, Crypto, All, Plain, nullptr) \
    X(EVP_CIPHER_CTX_set_app_data, Crypto, All, Plain, nullptr) \
    X(EVP_CIPHER_CTX_flags, Crypto, V10, Plain, nullptr) \
    X(EVP_add_cipher, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_do_all, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_do_all_sorted, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_param_to_asn1, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_asn1_to_param, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_set_asn1_iv, Crypto, Opt, Plain, nullptr) \
    X(EVP_CIPHER_get_asn1_iv, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: signing, sealing and Base64 */ \
    X(EVP_SignFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_VerifyFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_OpenInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_OpenFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_SealInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_SealFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_EncodeInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_EncodeUpdate, Crypto, Opt, Plain, nullptr) \
    X(EVP_EncodeFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_EncodeBlock, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecodeInit, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecodeUpdate, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecodeFinal, Crypto, Opt, Plain, nullptr) \
    X(EVP_DecodeBlock, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: key contexts and HKDF */ \
    X(EVP_PKEY_CTX_set_hkdf_mode, Crypto, V3, Plain, nullptr) \
    X(EVP_PKEY_CTX_set_hkdf_md, Crypto, V3, Plain, nullptr) \
    X(EVP_PKEY_CTX_set1_hkdf_salt, Crypto, V3, Plain, nullptr) \
    X(EVP_PKEY_CTX_set1_hkdf_key, Crypto, V3, Plain, nullptr) \
    X(EVP_PKEY_CTX_add1_hkdf_info, Crypto, V3, Plain, nullptr) \
    X(EVP_PKEY_CTX_new, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_new_id, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_dup, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_free, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_ctrl, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_ctrl_str, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_get_operation, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_set0_keygen_info, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_set_data, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_get_data, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_get0_pkey, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_get0_peerkey, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_set_app_data, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_get_app_data, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_set_cb, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_get_cb, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_CTX_get_keygen_info, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: key methods and ASN.1 methods */ \
    X(EVP_PKEY_asn1_get_count, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_get0, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_find, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_find_str, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_add0, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_add_alias, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_get0_info, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_get0_asn1, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_new, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_copy, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_free, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_set_public, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_set_private, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_set_param, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_set_free, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_asn1_set_ctrl, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_find, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_new, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_get0_info, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_copy, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_free, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_add0, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_copy, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_cleanup, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_paramgen, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_keygen, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_sign, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_verify, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_verify_recover, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_signctx, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_verifyctx, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_encrypt, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_decrypt, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_derive, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_meth_set_ctrl, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: keys */ \
    X(EVP_PKEY_type, Crypto, All, Plain, nullptr) \
    X(EVP_PKEY_new, Crypto, All, Plain, nullptr) \
    X(EVP_PKEY_free, Crypto, All, Plain, nullptr) \
    X(EVP_PKEY_assign, Crypto, All, Plain, nullptr) \
    X(EVP_PKEY_decrypt_old, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_encrypt_old, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_id, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_base_id, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_bits, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_size, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_set_type, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_set_type_str, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_get0, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_set1_RSA, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_get1_RSA, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_set1_DSA, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_get1_DSA, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_set1_DH, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_get1_DH, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_set1_EC_KEY, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_get1_EC_KEY, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_copy_parameters, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_missing_parameters, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_save_parameters, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_cmp_parameters, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_cmp, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_print_public, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_print_private, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_print_params, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_get_default_digest_nid, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_new_mac_key, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_sign_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_sign, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_verify_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_verify, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_verify_recover_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_verify_recover, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_encrypt_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_encrypt, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_decrypt_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_decrypt, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_derive_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_derive_set_peer, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_derive, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_paramgen_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_paramgen, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_keygen_init, Crypto, Opt, Plain, nullptr) \
    X(EVP_PKEY_keygen, Crypto, Opt, Plain, nullptr) \
    /* Crypto library: HMAC */ \
    X(HMAC_CTX_init, Crypto, V10, Plain, nullptr) \
    X(HMAC_Init_ex, Crypto, All, Hmac, nullptr) \
    X(HMAC_Update, Crypto, All, Hmac, nullptr) \
    X(HMAC_Final, Crypto, All, Hmac, nullptr) \
    X(HMAC_CTX_cleanup, Crypto, V10, Plain, nullptr) \
    /* Crypto library: objects and ASN.1 values */ \
    X(OBJ_obj2nid, Crypto, All, Plain, nullptr) \
    X(OBJ_nid2obj, Crypto, All, Plain, nullptr) \
    X(OBJ_nid2ln, Crypto, All, Plain, nullptr) \
    X(OBJ_nid2sn, Crypto, All, Plain, nullptr) \
    X(ASN1_INTEGER_set, Crypto, All, Plain, nullptr) \
    X(ASN1_INTEGER_get, Crypto, All, Plain, nullptr) \
    X(ASN1_INTEGER_to_BN, Crypto, All, Plain, nullptr) \
    X(ASN1_STRING_type_new, Crypto, All, Plain, nullptr) \
    X(ASN1_STRING_free, Crypto, All, Plain, nullptr) \
    X(ASN1_dup, Crypto, All, Plain, nullptr) \
    X(ASN1_STRING_length, Crypto, Opt, Plain, nullptr) \
    X(ASN1_STRING_get0_data, Crypto, Opt, Plain, nullptr) \
    X(ASN1_TIME_to_tm, Crypto, Opt, Plain, nullptr) \
    /* end */

enum TTlsFunction : uint16_t {
// Turns each table row into one enumerator, so a slot's number is its position in the table:
// tfSSL_quic_read_level is 0, tfSSL_set_quic_transport_params is 1. Inserting a row renumbers
// those after it, so the numbers must not be stored outside the program. The table has far more
// than 255 rows, hence the 16-bit base type.
#define QZV_TLS_ENUM(Name, Lib, Req, Kind, Alt) tf##Name,
    // The row's name is used just as an operand of ##, which keeps the preprocessor from expanding
    // it first. This matters in a unit that also includes the library's headers, where several of
    // these names are macros: the enumerator still gets the name written in the table.
    QZV_TLS_FUNCTIONS(QZV_TLS_ENUM)
#undef QZV_TLS_ENUM
    // The second set of the HMAC slots (a 1.x library by its SSLeay).
    tfHMAC_Init_ex_1x,
    // These three slots are added by hand behind the table rows. Anything generated by expanding
    // QZV_TLS_FUNCTIONS therefore has three entries fewer than tfTlsFunctionCount, and code that
    // walks the whole enumeration has to provide for them separately.
    tfHMAC_Update_1x,
    tfHMAC_Final_1x,
    // The number of slots and not a slot itself, so it must stay last. Valid slot values run from
    // 0 to tfTlsFunctionCount - 1, and since it has no declared signature, TlsFn does not compile
    // for it.
    tfTlsFunctionCount
};

// The enumerators are spelled exactly like the second column of the table, which lets a macro turn
// a row's Lib into TTlsLibrary::Lib. Renaming one here means renaming it in the rows as well.
enum class TTlsLibrary : uint8_t { Crypto, Ssl };
// The third column of the table, again with matching spelling. By level, the required rows are
// All, V10 and Below3 at 0; All, V11Up and Below3 at 1; All, V11Up and V3 at 2. So a missing
// SSL_library_init (V10) matters at level 0 alone, while a missing TLS_method (V11Up) makes levels
// 1 and 2 fail.
enum class TTlsRequirement : uint8_t { Opt, All, V10, V11Up, Below3, V3 };

// The name a slot is listed under (the first name), its library and rule.
const char* TlsFunctionName(TTlsFunction AFunction);
// Tells which of the two handles a slot's address comes from. The prefix of the name is no sure
// guide: the row of BIO_should_retry is marked Ssl, while the other BIO rows are marked Crypto.
TTlsLibrary TlsFunctionLibrary(TTlsFunction AFunction);
// Gives the bare rule without regard to the level; TlsFunctionRequiredAt combines the two. The
// rule alone does not describe ERR_remove_state: it is listed as All, but its kind looks it up
// just when ERR_remove_thread_state is absent, so a null slot there can be normal.
TTlsRequirement TlsFunctionRequirement(TTlsFunction AFunction);
// Whether the rule makes the name required at AApiLevel.
bool TlsFunctionRequiredAt(TTlsFunction AFunction, uint8_t AApiLevel);
// The names a library of AApiLevel must export (the name looked up there:
// with the level's prefix or alternative), for building stand-in libraries.
std::vector<String> TlsRequiredExportNames(TTlsLibrary ALibrary, uint8_t AApiLevel);

// The bound address, null when not bound.
void* TlsFunction(TTlsFunction AFunction);
// Reflects the table at the moment of the call. The answer can change with the next bind, unbind
// or unload, so it should be asked near the use and not remembered for the life of the program.
inline bool TlsFunctionBound(TTlsFunction AFunction) { return TlsFunction(AFunction) != nullptr; }

// Signatures of the slots that are called through TlsFn<tf...>().
template <TTlsFunction F>
struct TTlsSignature;

// Declares the C type of one slot as a specialization of TTlsSignature. The macro is variadic
// because a function type contains commas: int(PSSL, void*, int) arrives as three arguments and
// __VA_ARGS__ joins them again. Type is the function itself and not a pointer; TlsFn adds the
// star. The primary template is only declared, so calling TlsFn for a slot without such a line is
// a compile error.
#define QZV_TLS_SIGNATURE(Name, ...)            \
    template <>                                 \
    struct TTlsSignature<tf##Name> {            \
        using Type = __VA_ARGS__;               \
    }

// The typed address of a slot with a declared signature (null when not
// bound).
template <TTlsFunction F>
typename TTlsSignature<F>::Type* TlsFn() {
    // The cast is taken on trust: the compiler cannot compare the declared type with what the
    // loaded library really exports, so a wrong parameter or return type shows up as undefined
    // behaviour at the call. A null slot stays null through the cast, which is why callers can
    // test the result before calling.
    return reinterpret_cast<typename TTlsSignature<F>::Type*>(TlsFunction(F));
}

// Version query of the 1.0 generation; the next line is its successor from 1.1 on. A library
// exports one of the two, so code that must serve several generations tests which slot is bound
// before calling.
QZV_TLS_SIGNATURE(SSLeay, unsigned long());
QZV_TLS_SIGNATURE(OpenSSL_version_num, unsigned long());
// Part of the explicit start-up of a 1.0 library, with OpenSSL_add_all_digests,
// SSL_load_error_strings and SSL_library_init. From 1.1 on the library initializes itself and
// these slots are normally null, which their V10 rule allows.
QZV_TLS_SIGNATURE(OpenSSL_add_all_ciphers, void());
QZV_TLS_SIGNATURE(OpenSSL_add_all_digests, void());
QZV_TLS_SIGNATURE(SSL_load_error_strings, void());
QZV_TLS_SIGNATURE(SSL_library_init, int());
QZV_TLS_SIGNATURE(CRYPTO_num_locks, int());
// A 1.0 library does no locking of its own: the program supplies CRYPTO_num_locks() locks and this
// callback, which receives the mode bits, a lock index from 0 to that count less one, and a source
// file and line. The callback must be withdrawn before the locks are destroyed, because the
// library may call it from any of its functions. Later generations lock internally.
QZV_TLS_SIGNATURE(CRYPTO_set_locking_callback, void(void (*)(int, int, const char*, int)));
QZV_TLS_SIGNATURE(CRYPTO_cleanup_all_ex_data, void());
// The text and the number are a source file and line for the library's memory tracing; they do not
// affect the allocation. The result is null on failure.
QZV_TLS_SIGNATURE(CRYPTO_malloc, void*(size_t, const char*, int));
// Memory that the library allocated must go back through this call and not through free or delete,
// because the library may use another allocator, for example one set by CRYPTO_set_mem_functions.
QZV_TLS_SIGNATURE(CRYPTO_free, void(void*, const char*, int));
QZV_TLS_SIGNATURE(ERR_free_strings, void());
// A null argument means the calling thread. The library keeps an error queue for each thread, so
// this concerns the queue of the thread that makes the call and not those of other threads.
QZV_TLS_SIGNATURE(ERR_remove_thread_state, void(void*));
// The older form, where 0 stands for the calling thread. Its slot is filled just when
// ERR_remove_thread_state is absent, so a caller tries that one first and then this one.
QZV_TLS_SIGNATURE(ERR_remove_state, void(unsigned long));
QZV_TLS_SIGNATURE(EVP_cleanup, void());
QZV_TLS_SIGNATURE(RAND_screen, void());
QZV_TLS_SIGNATURE(RAND_cleanup, void());
QZV_TLS_SIGNATURE(SSL_COMP_free_compression_methods, void());
QZV_TLS_SIGNATURE(SSL_COMP_get_compression_methods, void*());
// Runs the given function on the elements and then frees the stack itself. sk_free, in contrast,
// frees just the container, so using it on a stack that owns its elements leaks them, and using
// sk_pop_free on borrowed elements frees them twice.
QZV_TLS_SIGNATURE(sk_pop_free, void(void*, void (*)(void*)));
// The FIPS mode switch was dropped from the library with 3.x, so both FIPS slots must be expected
// to be null at level 2. Their rows are optional for that reason: absence means "no such mode" and
// not a failed load.
QZV_TLS_SIGNATURE(FIPS_mode, int());
QZV_TLS_SIGNATURE(FIPS_mode_set, int(int));
// Removes and returns the oldest entry of the calling thread's error queue, 0 when it is empty.
// The queue belongs to the thread, so a failure has to be read in the thread that caused it, and a
// second call returns the next entry and not the same one.
QZV_TLS_SIGNATURE(ERR_get_error, unsigned long());
// Returns the same oldest entry as ERR_get_error but leaves it in the queue, so that a later
// raising routine can still take it off.
QZV_TLS_SIGNATURE(ERR_peek_error, unsigned long());
// Entries left over from an earlier, ignored failure would make SSL_get_error misjudge the next
// TLS call, because it looks at the queue. Clearing the queue before a TLS operation avoids that.
QZV_TLS_SIGNATURE(ERR_clear_error, void());
// Writes into the caller's buffer, at most the given size including the terminating zero, and
// shortens a longer text. No shared static buffer is involved, so two threads can format errors at
// the same time.
QZV_TLS_SIGNATURE(ERR_error_string_n, void(unsigned long, char*, size_t));
// Arguments are library, function, reason, file and line. This is the way of the 1.x generations
// to queue an error; 3.x replaces it by the next three calls, so code that queues errors has to
// test which form is bound.
QZV_TLS_SIGNATURE(ERR_put_error, void(int, int, int, const char*, int));
// Opens a fresh entry in the queue. ERR_set_debug and ERR_set_error then fill that newest entry,
// so the three calls belong together in this order; without ERR_new the other two would overwrite
// the previous error.
QZV_TLS_SIGNATURE(ERR_new, void());
QZV_TLS_SIGNATURE(ERR_set_debug, void(const char*, int, const char*));
// Arguments are library, reason and an optional printf-style text, which may be null. The trailing
// dots must stay in the type: on common platforms a variadic function is called differently from
// an ordinary one.
QZV_TLS_SIGNATURE(ERR_set_error, void(int, int, const char*, ...));
QZV_TLS_SIGNATURE(EVP_md4, PEVP_MD());
QZV_TLS_SIGNATURE(EVP_md5, PEVP_MD());
QZV_TLS_SIGNATURE(EVP_sha1, PEVP_MD());
QZV_TLS_SIGNATURE(EVP_sha224, PEVP_MD());
QZV_TLS_SIGNATURE(EVP_sha256, PEVP_MD());
QZV_TLS_SIGNATURE(EVP_sha384, PEVP_MD());
QZV_TLS_SIGNATURE(EVP_sha512, PEVP_MD());
// Arguments are the library context, the algorithm name and a property query; null for the first
// means the default context. The result is counted and must be released with EVP_MD_free before
// the library is unloaded, unlike the result of EVP_sha256 and its relatives.
QZV_TLS_SIGNATURE(EVP_MD_fetch, PEVP_MD(void*, const char*, const char*));
QZV_TLS_SIGNATURE(EVP_MD_free, void(PEVP_MD));
QZV_TLS_SIGNATURE(EVP_MD_CTX_init, void(PEVP_MD_CTX));
QZV_TLS_SIGNATURE(EVP_MD_CTX_cleanup, int(PEVP_MD_CTX));
// The 1.0 name for allocating a context, to be matched by EVP_MD_CTX_destroy. From 1.1 on the pair
// is called EVP_MD_CTX_new and EVP_MD_CTX_free, so a caller picks one pair by what is bound and
// keeps to it for allocation and release.
QZV_TLS_SIGNATURE(EVP_MD_CTX_create, PEVP_MD_CTX());
QZV_TLS_SIGNATURE(EVP_MD_CTX_destroy, void(PEVP_MD_CTX));
QZV_TLS_SIGNATURE(EVP_MD_CTX_new, PEVP_MD_CTX());
QZV_TLS_SIGNATURE(EVP_MD_CTX_free, void(PEVP_MD_CTX));
// Returns 1 on success and 0 on failure, like the update and final calls. A null engine selects
// the default implementation. Calling it again on a used context starts a new digest without
// allocating another context.
QZV_TLS_SIGNATURE(EVP_DigestInit_ex, int(PEVP_MD_CTX, PEVP_MD, PENGINE));
QZV_TLS_SIGNATURE(EVP_DigestUpdate, int(PEVP_MD_CTX, const void*, size_t));
// The buffer must hold the digest's full size, 32 bytes for SHA-256 and 64 for SHA-512; the call
// is not told how large the buffer is. The length pointer may be null. After this the context
// takes no more data until it is initialized again.
QZV_TLS_SIGNATURE(EVP_DigestFinal_ex, int(PEVP_MD_CTX, unsigned char*, unsigned int*));
// Begins signing. The message is then fed through EVP_DigestUpdate, as the context itself knows
// that it belongs to a signature, and EVP_DigestSignFinal produces the result. The void** output
// may be null when the key context is not wanted.
QZV_TLS_SIGNATURE(EVP_DigestSignInit, int(PEVP_MD_CTX, void**, PEVP_MD, PENGINE, PEVP_PKEY));
// Works in two steps: with a null buffer it stores the largest possible signature length, and with
// a buffer the size_t must hold the room available on entry and receives the length written. The
// second length can be smaller than the first, so the result has to be cut to it.
QZV_TLS_SIGNATURE(EVP_DigestSignFinal, int(PEVP_MD_CTX, unsigned char*, size_t*));
QZV_TLS_SIGNATURE(EVP_DigestVerifyInit, int(PEVP_MD_CTX, void**, PEVP_MD, PENGINE, PEVP_PKEY));
// Exactly 1 means that the signature matches. 0 means that it does not, and other values, negative
// ones among them, mean an error. The result must be compared with 1; a test for "not zero" would
// accept an error as a valid signature.
QZV_TLS_SIGNATURE(EVP_DigestVerifyFinal, int(PEVP_MD_CTX, const unsigned char*, size_t));
QZV_TLS_SIGNATURE(EVP_PKEY_new, PEVP_PKEY());
// The "1" in the library's names tells about ownership: set1 and get1 take a reference of their
// own, set0 hands over the caller's and get0 lends. After this call the caller still has to free
// its RSA key, and the EC key returned by the next one needs EC_KEY_free.
QZV_TLS_SIGNATURE(EVP_PKEY_set1_RSA, int(PEVP_PKEY, PRSA));
QZV_TLS_SIGNATURE(EVP_PKEY_get1_EC_KEY, PEC_KEY(PEVP_PKEY));
QZV_TLS_SIGNATURE(RSA_free, void(PRSA));
// Arguments are the digest's numeric identifier, the digest and its length, the signature and its
// length, and the key. It takes a finished digest and not the message, so the caller hashes first
// with the algorithm that the identifier names. 1 means valid.
QZV_TLS_SIGNATURE(RSA_verify, int(int, const unsigned char*, unsigned int, const unsigned char*, unsigned int, PRSA));
QZV_TLS_SIGNATURE(SHA256, unsigned char*(const unsigned char*, size_t, unsigned char*));
QZV_TLS_SIGNATURE(SHA384, unsigned char*(const unsigned char*, size_t, unsigned char*));
QZV_TLS_SIGNATURE(SHA512, unsigned char*(const unsigned char*, size_t, unsigned char*));
// Reads the "PUBLIC KEY" form, in which the key is wrapped with its algorithm.
// PEM_read_bio_RSAPublicKey further down reads the bare "RSA PUBLIC KEY" form. Neither accepts the
// other's header, so code that takes both has to try them in turn, each on a source positioned at
// the start.
QZV_TLS_SIGNATURE(PEM_read_bio_RSA_PUBKEY, PRSA(PBIO, PRSA*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(PEM_read_bio_PUBKEY, PEVP_PKEY(PBIO, PEVP_PKEY*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(PEM_read_bio_EC_PUBKEY, PEC_KEY(PBIO, PEC_KEY*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(EC_KEY_free, void(PEC_KEY));
QZV_TLS_SIGNATURE(EC_KEY_get0_group, PEC_GROUP(const ::ec_key_st*));
QZV_TLS_SIGNATURE(EC_GROUP_get_curve_name, int(PEC_GROUP));
// Takes a finished digest and returns a new signature object that must go to ECDSA_SIG_free, or
// null on failure. The object holds the two numbers r and s; i2d_ECDSA_SIG turns it into DER,
// while ECDSA_SIG_get0 gives access to the numbers themselves.
QZV_TLS_SIGNATURE(ECDSA_do_sign, PECDSA_SIG(const unsigned char*, int, PEC_KEY));
// Returns 1 for a valid signature, 0 for an invalid one and -1 for an error, so here too the
// result has to be compared with 1.
QZV_TLS_SIGNATURE(ECDSA_do_verify, int(const unsigned char*, int, const ::ECDSA_SIG_st*, PEC_KEY));
QZV_TLS_SIGNATURE(ECDSA_SIG_new, PECDSA_SIG());
QZV_TLS_SIGNATURE(ECDSA_SIG_free, void(PECDSA_SIG));
// On success both numbers belong to the signature and are freed with it, so the caller must not
// call BN_free on them. On failure they remain the caller's and still have to be freed.
QZV_TLS_SIGNATURE(ECDSA_SIG_set0, int(PECDSA_SIG, PBIGNUM, PBIGNUM));
// Lends the two numbers inside the signature: the pointers end with the signature object and must
// not be freed.
QZV_TLS_SIGNATURE(ECDSA_SIG_get0, void(const ::ECDSA_SIG_st*, const ::bignum_st**, const ::bignum_st**));
// Moves the input pointer past the bytes it has read. Callers therefore pass the address of a copy
// of their pointer; otherwise the start of the buffer is lost. The long is the number of bytes
// available.
QZV_TLS_SIGNATURE(d2i_ECDSA_SIG, PECDSA_SIG(PECDSA_SIG*, const unsigned char**, long));
// Returns the length of the DER form and writes nothing when the output is null, so a first call
// can size the buffer. With a buffer it also advances the output pointer, which again calls for a
// copy.
QZV_TLS_SIGNATURE(i2d_ECDSA_SIG, int(const ::ECDSA_SIG_st*, unsigned char**));
QZV_TLS_SIGNATURE(BN_new, PBIGNUM());
QZV_TLS_SIGNATURE(BN_free, void(PBIGNUM));
QZV_TLS_SIGNATURE(BN_num_bits, int(const ::bignum_st*));
// Writes the number big-endian without leading zeros, (bits + 7) / 8 bytes. For a 256-bit curve,
// an r of 250 bits fills 32 bytes, but one of 247 bits fills just 31. A format with fixed-width
// halves therefore needs zeros on the left: the value goes to offset 32 - length in a cleared
// field.
QZV_TLS_SIGNATURE(BN_bn2bin, int(const ::bignum_st*, unsigned char*));
// The reverse of BN_bn2bin: it reads big-endian bytes, and leading zeros do no harm. With null as
// the last argument a new number is returned, which the caller owns until it passes it on, for
// example through ECDSA_SIG_set0.
QZV_TLS_SIGNATURE(BN_bin2bn, PBIGNUM(const unsigned char*, int, PBIGNUM));
// DES blocks are 8 bytes, a key schedule 128.
QZV_TLS_SIGNATURE(DES_set_odd_parity, void(uint8_t (*)[8]));
// Expands an 8-byte key into the schedule, whose memory the caller provides as an untyped pointer
// of the size noted above. DES uses 7 bits of each key byte and the eighth is for parity, so
// DES_set_odd_parity goes first: the library can refuse a key whose parity is wrong.
QZV_TLS_SIGNATURE(DES_set_key, int(const uint8_t (*)[8], void*));
// Handles a single 8-byte block: input, output, schedule, then 1 to encrypt or 0 to decrypt.
// Longer data has to be split by the caller. The pointer-to-array types make the compiler reject
// the address of a buffer with another declared length.
QZV_TLS_SIGNATURE(DES_ecb_encrypt, void(const uint8_t (*)[8], uint8_t (*)[8], const void*, int));
// Prepares a context in memory that the caller provides, which works with the 1.0 generation
// alone, as its V10 rule reflects. HMAC_CTX_cleanup is its counterpart and has to run before that
// memory is reused or released.
QZV_TLS_SIGNATURE(HMAC_CTX_init, void(PHMAC_CTX));
QZV_TLS_SIGNATURE(HMAC_CTX_cleanup, void(PHMAC_CTX));
QZV_TLS_SIGNATURE(HMAC_Init_ex, int(PHMAC_CTX, const void*, int, PEVP_MD, PENGINE));
QZV_TLS_SIGNATURE(HMAC_Update, int(PHMAC_CTX, const unsigned char*, size_t));
QZV_TLS_SIGNATURE(HMAC_Final, int(PHMAC_CTX, unsigned char*, unsigned int*));
// The types repeat those of the unsuffixed slots on purpose: the binding fills one of the two
// sets, and the caller uses the set that is bound. A change to one of the three declarations above
// has to be made here too.
QZV_TLS_SIGNATURE(HMAC_Init_ex_1x, int(PHMAC_CTX, const void*, int, PEVP_MD, PENGINE));
QZV_TLS_SIGNATURE(HMAC_Update_1x, int(PHMAC_CTX, const unsigned char*, size_t));
QZV_TLS_SIGNATURE(HMAC_Final_1x, int(PHMAC_CTX, unsigned char*, unsigned int*));
// Explains the result of the TLS call just made on this session. It also looks at the calling
// thread's error queue, so it must run in the same thread and before another library call can add
// to or empty that queue.
QZV_TLS_SIGNATURE(SSL_get_error, int(const ::ssl_st*, int));
// The common door for many settings that the library's headers offer as macros over a command
// number. Macros cannot be looked up by name, which is why such settings have function forms near
// the end of this header instead of rows in the table.
QZV_TLS_SIGNATURE(SSL_CTX_ctrl, long(PSSL_CTX, int, long, void*));
// Adds bits to the options and returns the resulting mask; it does not clear bits left out of the
// argument. Removing an option takes SSL_CTX_clear_options.
QZV_TLS_SIGNATURE(SSL_CTX_set_options, uint64_t(PSSL_CTX, uint64_t));
QZV_TLS_SIGNATURE(SSL_CTX_clear_options, uint64_t(PSSL_CTX, uint64_t));
QZV_TLS_SIGNATURE(SSL_CTX_set_info_callback, void(PSSL_CTX, TSSLInfoCallback));
QZV_TLS_SIGNATURE(SSL_ctrl, long(PSSL, int, long, void*));
// Stores a bare pointer under an index. The library does not own the object and does not know when
// it dies, so the entry must be reset or the session freed first if callbacks can still read it.
QZV_TLS_SIGNATURE(SSL_set_ex_data, int(PSSL, int, void*));
QZV_TLS_SIGNATURE(SSL_get_ex_data, void*(const ::ssl_st*, int));
QZV_TLS_SIGNATURE(BIO_ctrl, long(PBIO, int, long, void*));
QZV_TLS_SIGNATURE(BIO_s_mem, const void*());
QZV_TLS_SIGNATURE(BIO_new, PBIO(const void*));
// Gives a read-only source over the caller's bytes without copying them, so the memory must stay
// unchanged and alive until BIO_free. A length of -1 makes the library count up to a terminating
// zero, so binary data needs its real length.
QZV_TLS_SIGNATURE(BIO_new_mem_buf, PBIO(const void*, int));
// A result of 0 or less is not necessarily the end of the data: a source may just have nothing at
// the moment. BioShouldRetry separates that case from a real end or failure.
QZV_TLS_SIGNATURE(BIO_read, int(PBIO, void*, int));
QZV_TLS_SIGNATURE(BIO_write, int(PBIO, const void*, int));
QZV_TLS_SIGNATURE(BIO_free, int(PBIO));
// The version-flexible method: client and server both use it and settle on a version in the
// handshake. The range is narrowed on the context afterwards, as with SetContextMinProtocol and
// SetContextMaxProtocol.
QZV_TLS_SIGNATURE(TLS_method, PSSL_METHOD());
QZV_TLS_SIGNATURE(SSL_CTX_new, PSSL_CTX(PSSL_METHOD));
// Contexts are counted, and each session made by SSL_new holds a reference. Freeing the context
// while sessions are open just gives up the caller's share; the memory goes when the last session
// is freed.
QZV_TLS_SIGNATURE(SSL_CTX_free, void(PSSL_CTX));
QZV_TLS_SIGNATURE(X509_free, void(PX509));
QZV_TLS_SIGNATURE(BIO_test_flags, int(const ::bio_st*, int));
QZV_TLS_SIGNATURE(X509_LOOKUP_ctrl, int(PX509_LOOKUP, int, const char*, long, char**));
// With the index from SSL_get_ex_data_X509_STORE_CTX_idx this yields the session whose peer
// certificate is being checked. A verify callback receives just the store context, so this is its
// way back to the connection.
QZV_TLS_SIGNATURE(X509_STORE_CTX_get_ex_data, void*(const ::x509_store_ctx_st*, int));
QZV_TLS_SIGNATURE(PEM_read_bio_X509, PX509(PBIO, PX509*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(PEM_read_bio_RSAPrivateKey, PRSA(PBIO, PRSA*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(PEM_read_bio_RSAPublicKey, PRSA(PBIO, PRSA*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(PEM_read_bio_PrivateKey, PEVP_PKEY(PBIO, PEVP_PKEY*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(PEM_read_bio_DHparams, PDH(PBIO, PDH*, TPEMPasswordCallback, void*));
// The library copies an object by encoding it to DER and decoding the result. The first two
// arguments are those converters, passed untyped, so the compiler does not notice a pair that does
// not fit the object; for a name they are i2d_X509_NAME and d2i_X509_NAME.
QZV_TLS_SIGNATURE(ASN1_dup, void*(void*, void*, const void*));
QZV_TLS_SIGNATURE(i2d_X509_NAME, int(const ::X509_name_st*, unsigned char**));
QZV_TLS_SIGNATURE(d2i_X509_NAME, PX509_NAME(PX509_NAME*, const unsigned char**, long));
// Returns -1 when the value does not fit a long. Certificate serial numbers may be up to 20 bytes
// long, so they cannot be read reliably this way; their bytes are available through the
// ASN1_STRING accessors.
QZV_TLS_SIGNATURE(ASN1_INTEGER_get, long(const ::asn1_string_st*));
QZV_TLS_SIGNATURE(ASN1_STRING_length, int(const ::asn1_string_st*));
// Lends the bytes inside the object. They need not end in a zero and may contain zeros, so they go
// together with ASN1_STRING_length and not with a C string function.
QZV_TLS_SIGNATURE(ASN1_STRING_get0_data, const unsigned char*(const ::asn1_string_st*));
QZV_TLS_SIGNATURE(OBJ_obj2nid, int(const ::asn1_object_st*));
QZV_TLS_SIGNATURE(EVP_PKEY_type, int(int));
// The encoded number is one less than the usual name: a version 3 certificate gives 2, a version 1
// certificate gives 0.
QZV_TLS_SIGNATURE(X509_get_version, long(const ::x509_st*));
// The time returned belongs to the certificate: it must not be freed and must not be used after
// X509_free. The same holds for the serial number, the subject and the issuer that the calls below
// return.
QZV_TLS_SIGNATURE(X509_get0_notBefore, PASN1_TIME(const ::x509_st*));
QZV_TLS_SIGNATURE(X509_get0_notAfter, PASN1_TIME(const ::x509_st*));
QZV_TLS_SIGNATURE(X509_get_signature_nid, int(const ::x509_st*));
QZV_TLS_SIGNATURE(X509_get0_signature, void(const ::asn1_string_st**, const void**, const ::x509_st*));
QZV_TLS_SIGNATURE(X509_get_serialNumber, PASN1_INTEGER(PX509));
QZV_TLS_SIGNATURE(X509_get_subject_name, PX509_NAME(const ::x509_st*));
QZV_TLS_SIGNATURE(X509_get_issuer_name, PX509_NAME(const ::x509_st*));
QZV_TLS_SIGNATURE(X509_digest, int(const ::x509_st*, PEVP_MD, unsigned char*, unsigned int*));
QZV_TLS_SIGNATURE(X509_print, int(PBIO, PX509));
// With a null buffer the library allocates the text, which must then go to CRYPTO_free. With a
// buffer the text is shortened to the given size including its zero. The form is meant for
// display; two names are compared with X509_NAME_cmp, which gives 0 when they are equal.
QZV_TLS_SIGNATURE(X509_NAME_oneline, char*(const ::X509_name_st*, char*, int));
QZV_TLS_SIGNATURE(X509_NAME_cmp, int(const ::X509_name_st*, const ::X509_name_st*));
QZV_TLS_SIGNATURE(X509_NAME_free, void(PX509_NAME));
QZV_TLS_SIGNATURE(OBJ_nid2ln, const char*(int));
// Fills the C structure in UTC with its usual offsets: tm_year counts from 1900 and tm_mon from 0.
// A null time does not fail but gives the current time, so a missing date has to be caught before
// the call.
QZV_TLS_SIGNATURE(ASN1_TIME_to_tm, int(const ::asn1_string_st*, ::tm*));
// The store takes its own reference to the certificate, so the caller still frees the one it
// holds. The same goes for a revocation list added by the next call.
QZV_TLS_SIGNATURE(X509_STORE_add_cert, int(PX509_STORE, PX509));
QZV_TLS_SIGNATURE(X509_STORE_add_crl, int(PX509_STORE, PX509_CRL));
QZV_TLS_SIGNATURE(X509_STORE_add_lookup, PX509_LOOKUP(PX509_STORE, PX509_LOOKUP_METHOD));
QZV_TLS_SIGNATURE(X509_STORE_load_locations, int(PX509_STORE, const char*, const char*));
QZV_TLS_SIGNATURE(X509_STORE_CTX_get_error, int(PX509_STORE_CTX));
QZV_TLS_SIGNATURE(X509_STORE_CTX_get_error_depth, int(PX509_STORE_CTX));
QZV_TLS_SIGNATURE(X509_STORE_CTX_get_current_cert, PX509(PX509_STORE_CTX));
// Creates an empty method with a name, to be completed by X509_LOOKUP_meth_set_ctrl and attached
// with X509_STORE_add_lookup. The lookup keeps a pointer to the method, so the method has to
// outlive the stores that use it.
QZV_TLS_SIGNATURE(X509_LOOKUP_meth_new, PX509_LOOKUP_METHOD(const char*));
QZV_TLS_SIGNATURE(X509_LOOKUP_meth_free, void(PX509_LOOKUP_METHOD));
QZV_TLS_SIGNATURE(X509_LOOKUP_meth_set_ctrl, int(PX509_LOOKUP_METHOD, TX509LookupCtrl));
QZV_TLS_SIGNATURE(X509_LOOKUP_get_store, PX509_STORE(const ::x509_lookup_st*));
QZV_TLS_SIGNATURE(X509_get_default_cert_file, const char*());
QZV_TLS_SIGNATURE(X509_get_default_cert_file_env, const char*());
// Sets the host name that the peer certificate must match; the text is copied. A length of 0 makes
// the library measure the text itself. Names and addresses are matched against different
// certificate entries, so a numeric host goes to X509_VERIFY_PARAM_set1_ip_asc instead.
QZV_TLS_SIGNATURE(X509_VERIFY_PARAM_set1_host, int(PX509_VERIFY_PARAM, const char*, size_t));
QZV_TLS_SIGNATURE(X509_VERIFY_PARAM_set1_ip_asc, int(PX509_VERIFY_PARAM, const char*));
QZV_TLS_SIGNATURE(X509_VERIFY_PARAM_set_hostflags, void(PX509_VERIFY_PARAM, unsigned int));
// Declared with an untyped pointer so that the address from TlsFn has exactly the type sk_pop_free
// expects for its second argument. The stack returned by PEM_X509_INFO_read_bio can then be freed
// together with its elements.
QZV_TLS_SIGNATURE(X509_INFO_free, void(void*));
QZV_TLS_SIGNATURE(PEM_X509_INFO_read_bio, PSTACK(PBIO, PSTACK, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(PEM_read_bio_X509_AUX, PX509(PBIO, PX509*, TPEMPasswordCallback, void*));
QZV_TLS_SIGNATURE(d2i_X509_bio, PX509(PBIO, PX509*));
QZV_TLS_SIGNATURE(d2i_PrivateKey_bio, PEVP_PKEY(PBIO, PEVP_PKEY*));
QZV_TLS_SIGNATURE(d2i_PKCS12_bio, PPKCS12(PBIO, PPKCS12*));
// Arguments are the container, the password, then the places for the key, the certificate and the
// further certificates. What is returned belongs to the caller, who frees the three parts one by
// one. The stack variable must be null on entry or hold a valid stack, since the library adds to
// an existing one.
QZV_TLS_SIGNATURE(PKCS12_parse, int(PPKCS12, const char*, PEVP_PKEY*, PX509*, PSTACK*));
QZV_TLS_SIGNATURE(PKCS12_free, void(PPKCS12));
QZV_TLS_SIGNATURE(EVP_PKEY_free, void(PEVP_PKEY));
QZV_TLS_SIGNATURE(DH_free, void(PDH));
// Returns the newest entry, whereas ERR_peek_error returns the oldest. It suits checks such as
// "did the last read just run out of PEM blocks", where earlier entries do not matter.
QZV_TLS_SIGNATURE(ERR_peek_last_error, unsigned long());
QZV_TLS_SIGNATURE(sk_num, int(const void*));
// Lends the element at a zero-based index and returns null outside the range. The element stays
// the stack's, so keeping it longer needs a reference or a copy.
QZV_TLS_SIGNATURE(sk_value, void*(const void*, int));
// The compare function receives pointers to the stack's cells and not the elements, so it must
// dereference once more to reach an element. A mix-up compiles, as everything is untyped here, and
// compares the wrong memory.
QZV_TLS_SIGNATURE(sk_new, PSTACK(TStackCompare));
QZV_TLS_SIGNATURE(sk_new_null, PSTACK());
QZV_TLS_SIGNATURE(sk_free, void(PSTACK));
// Returns the new number of elements, or 0 on failure. The stack stores the pointer alone, so
// after a failed push the caller still owns the object and has to free it.
QZV_TLS_SIGNATURE(sk_push, int(PSTACK, const void*));
// Returns an index, or -1 when nothing matches, so 0 is a hit. Without a compare function from
// sk_new it looks for the same pointer and not for an equal object.
QZV_TLS_SIGNATURE(sk_find, int(PSTACK, const void*));
QZV_TLS_SIGNATURE(BIO_get_new_index, int());
// First step for a self-made BIO: create the method with an index and a name, set its write, read
// and control routines, and then pass it to BIO_new. The method must not be freed while a BIO made
// from it exists, because the BIO calls through it.
QZV_TLS_SIGNATURE(BIO_meth_new, PBIO_METHOD(int, const char*));
QZV_TLS_SIGNATURE(BIO_meth_free, void(PBIO_METHOD));
QZV_TLS_SIGNATURE(BIO_meth_set_write, int(PBIO_METHOD, TBioWrite));
QZV_TLS_SIGNATURE(BIO_meth_set_read, int(PBIO_METHOD, TBioRead));
QZV_TLS_SIGNATURE(BIO_meth_set_ctrl, int(PBIO_METHOD, TBioCtrl));
QZV_TLS_SIGNATURE(BIO_set_data, void(PBIO, void*));
QZV_TLS_SIGNATURE(BIO_get_data, void*(PBIO));
// A BIO refuses to read or write until it is marked as initialized. With a self-made method this
// call with 1 is therefore needed, after BIO_set_data has attached the object that the routines
// rely on.
QZV_TLS_SIGNATURE(BIO_set_init, void(PBIO, int));
QZV_TLS_SIGNATURE(BIO_set_flags, void(PBIO, int));
// Read and write routines clear the retry flags first and set them again just when the operation
// would have to wait. A flag left from an earlier call would make a real end or error look like
// "try again".
QZV_TLS_SIGNATURE(BIO_clear_flags, void(PBIO, int));
// Governs the suites up to TLS 1.2; those of TLS 1.3 are configured separately and remain enabled
// whatever the list says. It returns 0 when the list selects no suite at all.
QZV_TLS_SIGNATURE(SSL_CTX_set_cipher_list, int(PSSL_CTX, const char*));
// The context takes its own reference to the key, as the next call does for the certificate, so
// the caller frees its own afterwards. SSL_CTX_check_private_key makes sense once both are set and
// tells whether they belong together.
QZV_TLS_SIGNATURE(SSL_CTX_use_PrivateKey, int(PSSL_CTX, PEVP_PKEY));
QZV_TLS_SIGNATURE(SSL_CTX_use_certificate, int(PSSL_CTX, PX509));
// A null callback leaves the library's verdict as it is. With a callback, its return value
// decides: returning 1 for a certificate that failed the check lets the handshake go on, so it
// should pass on the first argument unless it has a reason not to.
QZV_TLS_SIGNATURE(SSL_CTX_set_verify, void(PSSL_CTX, int, TSSLVerifyCallback));
QZV_TLS_SIGNATURE(SSL_CTX_set_verify_depth, void(PSSL_CTX, int));
QZV_TLS_SIGNATURE(SSL_CTX_set_default_passwd_cb, void(PSSL_CTX, TPEMPasswordCallback));
QZV_TLS_SIGNATURE(SSL_CTX_set_default_passwd_cb_userdata, void(PSSL_CTX, void*));
QZV_TLS_SIGNATURE(SSL_CTX_get_default_passwd_cb, TPEMPasswordCallback(PSSL_CTX));
QZV_TLS_SIGNATURE(SSL_CTX_get_default_passwd_cb_userdata, void*(PSSL_CTX));
QZV_TLS_SIGNATURE(SSL_CTX_check_private_key, int(const ::ssl_ctx_st*));
// The context becomes the owner of the list, so the caller must not free it after this call. The
// list is what a server sends to clients as a hint about acceptable issuers; it does not make
// those issuers trusted.
QZV_TLS_SIGNATURE(SSL_CTX_set_client_CA_list, void(PSSL_CTX, PSTACK));
QZV_TLS_SIGNATURE(SSL_CTX_set_default_verify_paths, int(PSSL_CTX));
// At most 32 bytes. A server that asks clients for certificates needs it: without a context the
// library refuses to resume such sessions, and clients that try get a failed handshake.
QZV_TLS_SIGNATURE(SSL_CTX_set_session_id_context, int(PSSL_CTX, const unsigned char*, unsigned int));
// Returns 0 on success, the opposite of its neighbours. The names are packed, each behind one
// length byte and without separators: "h2" followed by "http/1.1" is the byte 2, h2, the byte 8,
// http/1.1, so 3 + 9 = 12 bytes in total.
QZV_TLS_SIGNATURE(SSL_CTX_set_alpn_protos, int(PSSL_CTX, const unsigned char*, unsigned int));
// The callback returns its choice by pointer, and the library reads it after the callback has
// ended. It must therefore point into the client's list or into lasting memory, not at a local
// variable. The last argument is handed to the callback unchanged.
QZV_TLS_SIGNATURE(SSL_CTX_set_alpn_select_cb, void(PSSL_CTX, TSSLALPNSelectCallback, void*));
QZV_TLS_SIGNATURE(SSL_CTX_get_cert_store, PX509_STORE(const ::ssl_ctx_st*));
QZV_TLS_SIGNATURE(SSL_get_session, PSSL_SESSION(const ::ssl_st*));
QZV_TLS_SIGNATURE(SSL_SESSION_get_id, const unsigned char*(const ::ssl_session_st*, unsigned int*));
QZV_TLS_SIGNATURE(SSL_copy_session_id, int(PSSL, const ::ssl_st*));
QZV_TLS_SIGNATURE(SSL_CIPHER_description, char*(PSSL_CIPHER, char*, int));
QZV_TLS_SIGNATURE(SSL_get_current_cipher, PSSL_CIPHER(const ::ssl_st*));
QZV_TLS_SIGNATURE(SSL_CIPHER_get_name, const char*(PSSL_CIPHER));
QZV_TLS_SIGNATURE(SSL_CIPHER_get_version, const char*(PSSL_CIPHER));
QZV_TLS_SIGNATURE(SSL_CIPHER_get_bits, int(PSSL_CIPHER, int*));
QZV_TLS_SIGNATURE(SSL_set_fd, int(PSSL, int));
QZV_TLS_SIGNATURE(SSL_state_string_long, const char*(const ::ssl_st*));
QZV_TLS_SIGNATURE(SSL_alert_desc_string_long, const char*(int));
QZV_TLS_SIGNATURE(SSL_alert_type_string_long, const char*(int));
// Both names behind this slot return a counted reference, so X509_free is due at each level. The
// result is null when the peer sent no certificate, which has to be handled before it is passed
// on.
QZV_TLS_SIGNATURE(SSL_get1_peer_certificate, PX509(const ::ssl_st*));
QZV_TLS_SIGNATURE(SSL_new, PSSL(PSSL_CTX));
QZV_TLS_SIGNATURE(SSL_free, void(PSSL));
QZV_TLS_SIGNATURE(SSL_accept, int(PSSL));
QZV_TLS_SIGNATURE(SSL_connect, int(PSSL));
// A result of 0 or less must go to SSL_get_error, with that very value, to learn whether to wait,
// stop or raise. The size is an int, so a larger buffer has to be read in parts.
QZV_TLS_SIGNATURE(SSL_read, int(PSSL, void*, int));
QZV_TLS_SIGNATURE(SSL_peek, int(PSSL, void*, int));
QZV_TLS_SIGNATURE(SSL_write, int(PSSL, const void*, int));
QZV_TLS_SIGNATURE(SSL_pending, int(const ::ssl_st*));
// Also sees data that was taken from the socket but not yet decrypted, which SSL_pending does not
// count. With read-ahead on, waiting on the socket after looking at SSL_pending alone can stall
// although a whole record is already in memory.
QZV_TLS_SIGNATURE(SSL_has_pending, int(const ::ssl_st*));
QZV_TLS_SIGNATURE(SSL_set_default_read_buffer_len, void(PSSL, size_t));
// 0 is not a failure: the closing alert has been sent and the peer's has not arrived yet. A second
// call waits for it. 1 means that both sides have closed, and a negative result goes to
// SSL_get_error.
QZV_TLS_SIGNATURE(SSL_shutdown, int(PSSL));
QZV_TLS_SIGNATURE(SSL_set_accept_state, void(PSSL));
QZV_TLS_SIGNATURE(SSL_set_connect_state, void(PSSL));
// Needs to know its side first, from SSL_set_accept_state or SSL_set_connect_state; without one of
// them the call fails. SSL_accept and SSL_connect choose the side themselves.
QZV_TLS_SIGNATURE(SSL_do_handshake, int(PSSL));
// Lends the name inside the session, without a terminating zero. When nothing was agreed the
// pointer is null and the length 0, so the length must be used and checked.
QZV_TLS_SIGNATURE(SSL_get0_alpn_selected, void(const ::ssl_st*, const unsigned char**, unsigned int*));
// The session takes over the BIOs and frees them in SSL_free, so the caller must not free them as
// well. One BIO may serve as both the read and the write side; it then counts as a single
// reference.
QZV_TLS_SIGNATURE(SSL_set_bio, void(PSSL, PBIO, PBIO));
QZV_TLS_SIGNATURE(SSL_get_version, const char*(const ::ssl_st*));
QZV_TLS_SIGNATURE(SSL_get_ex_data_X509_STORE_CTX_idx, int());
QZV_TLS_SIGNATURE(SSL_set1_host, int(PSSL, const char*));
QZV_TLS_SIGNATURE(SSL_get0_param, PX509_VERIFY_PARAM(PSSL));

//--- Hash hooks ------------------------------------------------------------------------

// Puts the library implementations into the hash hook table (done at
// start-up; tests that swapped entries call it again).
void InstallTlsHashHooks();

//--- Version probes ----------------------------------------------------------------------

// The method triple of each version is bound.
bool LibraryOffersSSLv2();
// The probes ask the table and not the network, so they mean something just after a load; before
// it the slots are null. A bound method does not promise a connection either, since the library's
// own settings may still forbid the version.
bool LibraryOffersSSLv3();
bool LibraryOffersTLSv1();
bool LibraryOffersTLSv1_1();
bool LibraryOffersTLSv1_2();
// A library of the 1.1 or 3.x generation is loaded.
bool LibraryOffersTLSv1_3();

//--- Exceptions ----------------------------------------------------------------------------

QZV_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);

// A failed TLS call: the library's error code (SSL_get_error) and the
// call's return value.
class EIdOpenSSLAPISSLError : public EIdOpenSSLError {
public:
    // Takes the message as it is; the line break and the library's text are put together by the
    // raising routines before they construct the exception. Throwing it directly therefore gives
    // the bare message and, by default, two zero codes.
    explicit EIdOpenSSLAPISSLError(const String& AMsg = String(), int32_t AErrorCode = 0, int32_t ARetCode = 0)
        : EIdOpenSSLError(AMsg), FErrorCode(AErrorCode), FRetCode(ARetCode) {}
    // The small number from SSL_get_error, such as 1 or 5. It is not a packed code from the error
    // queue, unlike the member of the same name in EIdOpenSSLAPICryptoError, so ErrorLibraryOf and
    // ErrorReasonOf do not apply to it.
    int32_t ErrorCode() const { return FErrorCode; }
    int32_t RetCode() const { return FRetCode; }

    // RaiseExceptionCode with SSL_get_error(ASSL, ARetCode).
    [[noreturn]] static void RaiseException(PSSL ASSL, int32_t ARetCode, const String& AMsg) {
        // Static routines cannot be overridden, so the class to be thrown travels as a template
        // argument. The subclasses made by the macros below hide this routine with one that names
        // themselves; without that, Derived::RaiseException would throw the base class.
        RaiseExceptionOf<EIdOpenSSLAPISSLError>(ASSL, ARetCode, AMsg);
    }
    // Error 1: the crypto queue's first entry as EIdOSSLUnderlyingCryptoError.
    // Error 5: a queued crypto error likewise; else, with ARetCode 0, "EOF
    // was observed that violates the protocol", with -1 the socket error.
    // Any other: AMsg, CR LF and the library's text for the code.
    [[noreturn]] static void RaiseExceptionCode(int32_t AErrCode, int32_t ARetCode, const String& AMsg) {
        // The class named here is not what callers see in each case: crypto failures arrive as
        // EIdOSSLUnderlyingCryptoError, which does not derive from EIdOpenSSLAPISSLError. A
        // handler that should catch both has to name their common base, EIdOpenSSLError.
        RaiseExceptionCodeOf<EIdOpenSSLAPISSLError>(AErrCode, ARetCode, AMsg);
    }

protected:
    // Protected and not private, because the subclasses declared by QZV_DECLARE_OPENSSL_SSL_ERROR
    // call it from their own RaiseException. The body follows further down, once the crypto
    // exception it throws has been declared.
    template <class E>
    [[noreturn]] static void RaiseExceptionOf(PSSL ASSL, int32_t ARetCode, const String& AMsg);
    template <class E>
    [[noreturn]] static void RaiseExceptionCodeOf(int32_t AErrCode, int32_t ARetCode, const String& AMsg);

private:
    int32_t FErrorCode;
    int32_t FRetCode;
};

// A failure from the crypto library's error queue, with its code.
class EIdOpenSSLAPICryptoError : public EIdOpenSSLError {
public:
    explicit EIdOpenSSLAPICryptoError(const String& AMsg = String(), int32_t AErrorCode = 0)
        : EIdOpenSSLError(AMsg), FErrorCode(AErrorCode) {}
    // The packed code, kept in a signed integer. A 3.x system error has the top bit set and so
    // appears negative: 0x80000002 reads as -2147483646. Convert to uint32_t before passing it to
    // ErrorLibraryOf or ErrorReasonOf.
    int32_t ErrorCode() const { return FErrorCode; }

    // RaiseExceptionCode with the code ERR_get_error takes off the queue.
    [[noreturn]] static void RaiseException(const String& AMsg) {
        // Takes one entry off the queue; further entries stay and would be found by the next
        // reader in this thread. When the code is already in hand, use RaiseExceptionCode, or the
        // wrong entry is reported.
        RaiseExceptionOf<EIdOpenSSLAPICryptoError>(AMsg);
    }
    // AMsg, CR LF and the library's text for the code (the text alone when
    // AMsg is empty).
    [[noreturn]] static void RaiseExceptionCode(int32_t AErrCode, const String& AMsg) {
        RaiseExceptionCodeOf<EIdOpenSSLAPICryptoError>(AErrCode, AMsg);
    }

    template <class E>
    [[noreturn]] static void RaiseExceptionOf(const String& AMsg);
    // E must be constructible from a message and a code, which the constructor generated by
    // QZV_DECLARE_OPENSSL_CRYPTO_ERROR provides.
    template <class E>
    [[noreturn]] static void RaiseExceptionCodeOf(int32_t AErrCode, const String& AMsg);

private:
    int32_t FErrorCode;
};

// Declares a subclass of EIdOpenSSLAPICryptoError whose raising routines
// raise the subclass itself.
#define QZV_DECLARE_OPENSSL_CRYPTO_ERROR(Name, Base)                                              \
    class Name : public Base {                                                                    \
    public:                                                                                       \
        explicit Name(const ::qzv::String& AMsg = ::qzv::String(), int32_t AErrorCode = 0)        \
            : Base(AMsg, AErrorCode) {}                                                           \
        [[noreturn]] static void RaiseException(const ::qzv::String& AMsg) {                      \
            RaiseExceptionOf<Name>(AMsg);                                                         \
        }                                                                                         \
        [[noreturn]] static void RaiseExceptionCode(int32_t AErrCode, const ::qzv::String& AMsg) { \
            RaiseExceptionCodeOf<Name>(AErrCode, AMsg);                                           \
        }                                                                                         \
    }

// Declares a subclass of EIdOpenSSLAPISSLError likewise.
#define QZV_DECLARE_OPENSSL_SSL_ERROR(Name, Base)                                                 \
    class Name : public Base {                                                                    \
    public:                                                                                       \
        explicit Name(const ::qzv::String& AMsg = ::qzv::String(), int32_t AErrorCode = 0,        \
                      int32_t ARetCode = 0)                                                       \
            : Base(AMsg, AErrorCode, ARetCode) {}                                                 \
        [[noreturn]] static void RaiseException(::qzv::PSSL ASSL, int32_t ARetCode,               \
                                                const ::qzv::String& AMsg) {                      \
            RaiseExceptionOf<Name>(ASSL, ARetCode, AMsg);                                         \
        }                                                                                         \
        [[noreturn]] static void RaiseExceptionCode(int32_t AErrCode, int32_t ARetCode,           \
                                                    const ::qzv::String& AMsg) {                  \
            RaiseExceptionCodeOf<Name>(AErrCode, ARetCode, AMsg);                                 \
        }                                                                                         \
    }

// Must stand before the body of EIdOpenSSLAPISSLError::RaiseExceptionCodeOf. That template names
// this class directly and not through its parameter, so the compiler looks it up where the
// template is written and not where it is used.
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdOSSLUnderlyingCryptoError, EIdOpenSSLAPICryptoError);
// The common base of the two digest classes that follow, so a single handler for it catches a
// failed start as well as a failed finish.
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdDigestError, EIdOpenSSLAPICryptoError);
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdDigestInitEx, EIdDigestError);
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdDigestFinalEx, EIdDigestError);
// The library's HMAC calls failed.
QZV_DECLARE_OPENSSL_CRYPTO_ERROR(EIdHMACError, EIdOpenSSLAPICryptoError);

// The library's text for an error code (up to 160 characters).
String TlsErrorText(uint32_t AErrCode);
// ERR_get_error, 0 when not bound.
uint32_t TlsGetError();
// Raises the socket stack's last socket error; used for a failed TLS call
// whose system call failed.
[[noreturn]] void RaiseLastTlsSocketError();

template <class E>
void EIdOpenSSLAPICryptoError::RaiseExceptionOf(const String& AMsg) {
    // TlsGetError gives 0 both for an empty queue and for an unbound slot. The exception is thrown
    // all the same, with code 0, so a failure is reported even when the library left no reason.
    RaiseExceptionCodeOf<E>(static_cast<int32_t>(TlsGetError()), AMsg);
}

template <class E>
void EIdOpenSSLAPICryptoError::RaiseExceptionCodeOf(int32_t AErrCode, const String& AMsg) {
    String LText = TlsErrorText(static_cast<uint32_t>(AErrCode));
    // The break is added just when there is something before it. "EVP_DigestUpdate error" gives
    // that text, a line break and the library's text; an empty message gives the library's text
    // without a blank first line.
    throw E(AMsg.empty() ? LText : AMsg + sLineBreak + LText, AErrCode);
}

template <class E>
void EIdOpenSSLAPISSLError::RaiseExceptionOf(PSSL ASSL, int32_t ARetCode, const String& AMsg) {
    // The slot is null when the libraries are not bound. The code is then 0, which matches neither
    // special case in RaiseExceptionCodeOf, so the general exception at its end is thrown instead
    // of a call through a null pointer.
    auto* LGetError = TlsFn<tfSSL_get_error>();
    // Comes before anything that touches the error queue, since SSL_get_error inspects that queue
    // to classify the failure. Taking an entry off first could turn an error 1 into an error 5.
    int32_t LCode = LGetError ? LGetError(ASSL, ARetCode) : 0;
    RaiseExceptionCodeOf<E>(LCode, ARetCode, AMsg);
}

// SSL_get_error values.
inline constexpr int32_t SSL_ERROR_SSL_CODE = 1;
// The names end in _CODE because the library's headers define SSL_ERROR_SYSCALL and SSL_ERROR_SSL
// as macros, which would replace equal names here in a unit that includes both.
inline constexpr int32_t SSL_ERROR_SYSCALL_CODE = 5;

template <class E>
void EIdOpenSSLAPISSLError::RaiseExceptionCodeOf(int32_t AErrCode, int32_t ARetCode, const String& AMsg) {
    // Used for the exceptions that this routine builds itself. The crypto routines are given plain
    // AMsg instead, as they add their own line break; passing the prefix on would leave an empty
    // line in the message.
    String LPrefix = AMsg.empty() ? String() : AMsg + sLineBreak;
    // Does not return, so no else is needed. The exception carries the code taken from the crypto
    // queue; the error value 1 and ARetCode are not kept.
    if (AErrCode == SSL_ERROR_SSL_CODE) EIdOSSLUnderlyingCryptoError::RaiseException(AMsg);
    if (AErrCode == SSL_ERROR_SYSCALL_CODE) {
        // Removes the entry from the queue, which is why the next line passes the value on with
        // RaiseExceptionCode. RaiseException would fetch again and report the following entry, or
        // 0.
        uint32_t LQueued = TlsGetError();
        if (LQueued != 0) EIdOSSLUnderlyingCryptoError::RaiseExceptionCode(static_cast<int32_t>(LQueued), AMsg);
        // The order matters: a queued crypto error explains the failure better than a bare end of
        // stream, so this is reached just with an empty queue. The return code is written as 0,
        // which the condition has established.
        if (ARetCode == 0) throw E(LPrefix + RSOSSLEOFViolation, SSL_ERROR_SYSCALL_CODE, 0);
        // Does not return either. Other return values with error 5, for example -2, match neither
        // test and fall through to the general exception below.
        if (ARetCode == -1) RaiseLastTlsSocketError();
    }
    // Reached for the codes without a branch of their own, 0 and 2 among them, and for error 5
    // with an unusual return value. Here both numbers stay available to the handler through
    // ErrorCode and RetCode.
    throw E(LPrefix + TlsErrorText(static_cast<uint32_t>(AErrCode)), AErrCode, ARetCode);
}

//--- Control-call forms ----------------------------------------------------------------------

// The options: through SSL_CTX_set_options/_clear_options where bound (the
// control commands 32 and 77 do nothing from 1.1 on), else SSL_CTX_ctrl.
uint64_t SetContextOptions(PSSL_CTX AContext, uint64_t AOptions);
// The counterpart needed because setting options just adds bits. To allow a version again after
// its "no such version" bit was set, the bit has to be cleared here; calling SetContextOptions
// without it changes nothing.
uint64_t ClearContextOptions(PSSL_CTX AContext, uint64_t AOptions);
long SetContextMode(PSSL_CTX AContext, long AMode);
// AVersion is the number used on the wire, 0x0303 for TLS 1.2 and 0x0304 for TLS 1.3, and 0 means
// the lowest version the library supports. For the maximum, 0 means the highest one.
long SetContextMinProtocol(PSSL_CTX AContext, long AVersion);
long SetContextMaxProtocol(PSSL_CTX AContext, long AVersion);
// The library makes its own copy or takes its own reference, so the caller still frees ADH with
// DH_free. Without such parameters a server does not offer the suites with classic ephemeral
// Diffie-Hellman unless automatic ones are enabled.
long SetContextTempDH(PSSL_CTX AContext, PDH ADH);
// Always on from 1.1 on, where the call returns 0: not a failure.
long SetContextECDHAuto(PSSL_CTX AContext, bool AOn);
// For the intermediate certificates that accompany the server's or client's own one, which is set
// with SSL_CTX_use_certificate. They are sent in the order in which they were added, so start with
// the issuer of the own certificate and go upwards.
long AddContextChainCert(PSSL_CTX AContext, PX509 ACertificate);
// Adding appends, so a context that gets a new certificate needs this first; otherwise the old
// intermediates are sent along with the new ones.
long ClearContextChainCerts(PSSL_CTX AContext);
// The host in the system's ANSI code page, zero-terminated (SNI).
long SetSessionHostName(PSSL ASession, const String& AHost);
// Reads take from the socket all that fits the session's read buffer,
// several records at a time, not one record's header and then its body.
long SetSessionReadAhead(PSSL ASession, bool AOn);
// Points VData into the BIO's own buffer and returns the number of bytes there. The text has no
// guaranteed terminating zero, and the pointer is valid until the BIO is next written, read or
// freed, so copy the bytes if they are needed longer.
long GetMemoryBioData(PBIO ABio, char*& VData);
long GetBioPending(PBIO ABio);
// BIO_test_flags with the retry flag (0x08); False when not bound.
bool BioShouldRetry(PBIO ABio);
// The return value of the library's load call has to be checked: a missing or unreadable file
// leaves the lookup without certificates, which would show up much later as failed verification.
int LoadLookupFile(PX509_LOOKUP ALookup, const char* AFile, long AType);
// Attaches the object that the callbacks of this session should find. The session keeps the bare
// pointer, so the object must live at least as long as callbacks can run, or be detached by
// storing null.
int SetSessionAppData(PSSL ASession, void* AObject);
// Null when nothing was attached, a case that callbacks must handle: one can run during a
// handshake started before SetSessionAppData was called.
void* GetSessionAppData(PSSL ASession);
// During a handshake the library records the session in the store context's extra data, and the
// session's own data leads on to the attached object. A verify callback has no user-data argument,
// so this chain replaces it.
void* GetStoreContextAppData(PX509_STORE_CTX AStoreContext);
// The four arguments mean the same in the PEM readers below. A null AOut asks for a new object,
// which the caller frees. With a null callback AUserData is taken as the password itself, a
// zero-terminated text; with both null the library may ask on the terminal, which would block a
// service.
PX509 ReadPEMX509(PBIO ABio, PX509* AOut, TPEMPasswordCallback ACallback, void* AUserData);
PRSA ReadPEMRSAPrivateKey(PBIO ABio, PRSA* AOut, TPEMPasswordCallback ACallback, void* AUserData);
PRSA ReadPEMRSAPublicKey(PBIO ABio, PRSA* AOut, TPEMPasswordCallback ACallback, void* AUserData);
// The general reader: the PEM header tells the kind of key, so it is not limited to RSA as
// ReadPEMRSAPrivateKey is. The result goes to EVP_PKEY_free, and null covers a wrong password as
// well as damaged text; the error queue tells which.
PEVP_PKEY ReadPEMPrivateKey(PBIO ABio, PEVP_PKEY* AOut, TPEMPasswordCallback ACallback, void* AUserData);
PDH ReadPEMDHParams(PBIO ABio, PDH* AOut, TPEMPasswordCallback ACallback, void* AUserData);
// Memory from here belongs to the library's allocator and must be released with CRYPTO_free. It is
// needed where the library will free the block itself.
void* AllocTlsMemory(size_t ASize);
int UpdateTlsDigest(PEVP_MD_CTX AContext, const void* AData, size_t ACount);
// The names returned for a certificate are borrowed and vanish with it. A copy made here can
// outlive the certificate and must be freed with X509_NAME_free.
PX509_NAME DupX509Name(PX509_NAME AName);
// RAND_screen / RAND_cleanup when bound, else nothing.
void SeedRandomFromScreen();
void CleanupRandom();

//--- Error-queue forms -------------------------------------------------------------------

// The library and reason of an error code, by the layout of the loaded
// generation (3.x keeps 23 reason bits and marks system errors with the top
// bit; 1.0 and 1.1 keep 12 reason bits under 8 library bits).
int32_t ErrorLibraryOf(uint32_t ACode);
// Worked out for one failure in both layouts: the 3.x code 0x0A000086 gives library 0x0A000086 >>
// 23 = 20 and reason 0x86 = 134, and the 1.1 code 0x1416F086 gives library 0x14 = 20 and the same
// reason 0x086 = 134. Reading the first code with the old layout would give library 10, so the
// layout must follow the loaded generation.
int32_t ErrorReasonOf(uint32_t ACode);
// Push an error of library 11 (X509) or 20 (SSL) onto the library's queue.
void PutX509Error(int32_t AFunction, int32_t AReason);
void PutSSLError(int32_t AFunction, int32_t AReason);

//--- Certificate and context fields ------------------------------------------------------

// Each requires an assigned argument (an assertion failure otherwise). The
// readers use the accessor functions of the 1.1 and 3.x generations; where
// one is not bound they give 0 or null.
long CertificateVersion(PX509 ACertificate);
int CertificateSignatureKeyType(PX509 ACertificate);
PASN1_TIME CertificateNotBefore(PX509 ACertificate);
// As with the start of validity, the object is the certificate's and must not be freed.
// Certificates write dates up to 2049 with two-digit years and later ones with four, so this value
// need not be in the form that ParseASN1UTCTime reads.
PASN1_TIME CertificateNotAfter(PX509 ACertificate);
// The callback runs inside the library's calls, in the thread that performs the handshake, and an
// exception must not leave it, since the frames in between are C code. For alerts its last
// argument is the value that SSL_alert_type_string_long and SSL_alert_desc_string_long turn into
// text.
void SetContextInfoCallback(PSSL_CTX AContext, TSSLInfoCallback ACallback);

// A two-digit-year UTC time ("YYMMDDhhmmss" and an optional "+hh?mm" or
// "-hh?mm" zone). Shorter than 12 characters or not 12 digits: nothing is
// set. Years 00 to 49 are 2000 to 2049.
void ParseASN1UTCTime(const String& AText, uint16_t& VYear, uint16_t& VMonth, uint16_t& VDay, uint16_t& VHour,
                      uint16_t& VMin, uint16_t& VSec, int32_t& VTZHour, int32_t& VTZMin);
// The same over a library time object (its bytes read through the bound
// string accessors).
void ParseASN1UTCTime(PASN1_TIME ATime, uint16_t& VYear, uint16_t& VMonth, uint16_t& VDay, uint16_t& VHour,
                      uint16_t& VMin, uint16_t& VSec, int32_t& VTZHour, int32_t& VTZMin);

}  // namespace qzv
