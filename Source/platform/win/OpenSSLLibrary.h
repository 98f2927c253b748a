// The OpenSSL entry points the certificate and TLS stand-ins ("crypt32.dll"
// and the SChannel package) run on, bound at run time from libcrypto.so.3
// and libssl.so.3 through the module functions; the library's headers give
// only types and constants. One instance serves the whole process.
//
// For the stand-ins only: nothing outside Source/platform/win includes it.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qzv::win {

// Names looked up in libcrypto.so.3. X is applied to each one: TOpenSSLLibrary passes a macro that
// declares a slot, Load one that fills it, so a new line here gives both. It also makes the
// function a requirement, since one missing name leaves OpenSSLLibrary() null. An entry must be a
// real exported function, as a header macro has no address to take and no symbol to find. That is
// why BIO_ctrl stands here for BIO_pending, and the OPENSSL_sk_ functions for the typed sk_X509_
// calls.
#define QZV_STANDIN_CRYPTO_FUNCTIONS(X) \
    X(ERR_clear_error)                  \
    X(BIO_new)                          \
    X(BIO_s_mem)                        \
    X(BIO_new_mem_buf)                  \
    X(BIO_free)                         \
    X(BIO_read)                         \
    X(BIO_write)                        \
    X(BIO_ctrl)                         \
    X(OPENSSL_sk_num)                   \
    X(OPENSSL_sk_value)                 \
    X(OPENSSL_sk_new_null)              \
    X(OPENSSL_sk_push)                  \
    X(OPENSSL_sk_free)                  \
    X(OPENSSL_sk_pop_free)              \
    X(EVP_sha1)                         \
    X(EVP_MD_get_type)                  \
    X(EVP_MD_get_size)                  \
    X(EVP_PKEY_free)                    \
    X(EVP_PKEY_up_ref)                  \
    X(EVP_PKEY_get_bits)                \
    X(X509_free)                        \
    X(X509_up_ref)                      \
    X(d2i_X509)                         \
    X(i2d_X509)                         \
    X(X509_digest)                      \
    X(X509_get_subject_name)            \
    X(X509_get_issuer_name)             \
    X(X509_get0_pubkey)                 \
    X(X509_get_ext_d2i)                 \
    X(X509_check_host)                  \
    X(X509_check_ip_asc)                \
    X(X509_check_private_key)           \
    X(X509_check_issued)                \
    X(X509_NAME_cmp)                    \
    X(i2d_X509_NAME)                    \
    X(d2i_X509_NAME)                    \
    X(X509_NAME_free)                   \
    X(X509_get_default_cert_file)       \
    X(X509_get_default_cert_file_env)   \
    X(X509_STORE_new)                   \
    X(X509_STORE_free)                  \
    X(X509_STORE_add_cert)              \
    X(X509_STORE_CTX_new)               \
    X(X509_STORE_CTX_free)              \
    X(X509_STORE_CTX_init)              \
    X(X509_STORE_CTX_set_purpose)       \
    X(X509_STORE_CTX_get0_param)        \
    X(X509_STORE_CTX_set_time)          \
    X(X509_VERIFY_PARAM_set_auth_level) \
    X(X509_STORE_CTX_get_error)         \
    X(X509_STORE_CTX_get1_chain)        \
    X(X509_verify_cert)                 \
    X(OBJ_obj2txt)                      \
    X(ASN1_OBJECT_free)                 \
    X(PEM_read_bio_X509)                \
    X(PEM_read_bio_PrivateKey)          \
    X(d2i_PKCS12)                       \
    X(PKCS12_parse)                     \
    X(PKCS12_free)

// Names looked up in libssl.so.3, under the same rules. SSL_ctrl and SSL_CTX_ctrl carry calls that
// the headers offer only as macros, such as SSL_set_tlsext_host_name. Ownership differs among the
// last entries: SSL_get1_peer_certificate returns a reference the caller must free, while the
// stack from SSL_get_peer_cert_chain stays with the connection and must not go to
// FreeCertificates.
#define QZV_STANDIN_SSL_FUNCTIONS(X)    \
    X(TLS_client_method)                \
    X(SSL_CTX_new)                      \
    X(SSL_CTX_free)                     \
    X(SSL_CTX_get_security_level)       \
    X(SSL_CTX_ctrl)                     \
    X(SSL_CTX_set_options)              \
    X(SSL_CTX_set_verify)               \
    X(SSL_CTX_set_cipher_list)          \
    X(SSL_CTX_set_ciphersuites)         \
    X(SSL_CTX_get_ciphers)              \
    X(SSL_CTX_set_client_cert_cb)       \
    X(SSL_CTX_use_cert_and_key)         \
    X(SSL_use_cert_and_key)             \
    X(SSL_new)                          \
    X(SSL_free)                         \
    X(SSL_set_bio)                      \
    X(SSL_set_connect_state)            \
    X(SSL_set_info_callback)            \
    X(SSL_set_ex_data)                  \
    X(SSL_get_ex_data)                  \
    X(SSL_ctrl)                         \
    X(SSL_set_alpn_protos)              \
    X(SSL_do_handshake)                 \
    X(SSL_is_init_finished)             \
    X(SSL_get_error)                    \
    X(SSL_read)                         \
    X(SSL_write)                        \
    X(SSL_get0_alpn_selected)           \
    X(SSL_version)                      \
    X(SSL_get_current_cipher)           \
    X(SSL_CIPHER_get_cipher_nid)        \
    X(SSL_CIPHER_get_digest_nid)        \
    X(SSL_CIPHER_get_kx_nid)            \
    X(SSL_CIPHER_get_auth_nid)          \
    X(SSL_CIPHER_get_bits)              \
    X(SSL_CIPHER_get_name)              \
    X(SSL_CIPHER_get_handshake_digest)  \
    X(SSL_CIPHER_get_protocol_id)       \
    X(SSL_get1_peer_certificate)        \
    X(SSL_get_peer_cert_chain)          \
    X(SSL_get_client_CA_list)

// Inside the struct a bare name such as BIO_ctrl means the slot, which hides the global function,
// so the helpers call the loaded library. They do not check their slots for null: they rely on
// Load handing out the table only when each one is filled.
struct TOpenSSLLibrary {
// decltype takes the exact signature from the header without using the function, so nothing has to
// be linked. The leading :: picks the header's function rather than the member being declared.
#define QZV_STANDIN_SLOT(Name) decltype(&::Name) Name = nullptr;
    QZV_STANDIN_CRYPTO_FUNCTIONS(QZV_STANDIN_SLOT)
    QZV_STANDIN_SSL_FUNCTIONS(QZV_STANDIN_SLOT)
#undef QZV_STANDIN_SLOT

    // Forms of the library's macros over the bound functions.
    long PendingBytes(BIO* ABio) const { return BIO_ctrl(ABio, BIO_CTRL_PENDING, 0, nullptr); }
    // T is deduced, so one function serves the different STACK_OF types, which are distinct in the
    // headers but share the OPENSSL_STACK layout.
    template <class T>
    int Count(const T* AStack) const {
        // OPENSSL_sk_num answers -1 for a null stack; the 0 here makes a missing stack count as
        // empty.
        return AStack ? OPENSSL_sk_num(reinterpret_cast<const OPENSSL_STACK*>(AStack)) : 0;
    }
    // E comes first because the caller must name it while T is deduced. The stack holds plain void
    // pointers, so nothing checks that E is the real element type. The element still belongs to
    // the stack: a certificate kept beyond it needs its own reference from X509_up_ref.
    template <class E, class T>
    E* At(const T* AStack, int AIndex) const {
        // Null for a null stack or an index outside 0 to Count - 1.
        return static_cast<E*>(OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(AStack), AIndex));
    }
    // Frees a stack of certificates with the certificates.
    void FreeCertificates(STACK_OF(X509) * AStack) const;
};

// The bound library, loaded on first use and kept for the process; null
// when either file or one of the entry points is missing.
const TOpenSSLLibrary* OpenSSLLibrary();

}  // namespace qzv::win
