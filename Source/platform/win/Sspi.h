// The Security Support Provider Interface: the modules "security.dll" and
// "secur32.dll" with InitSecurityInterfaceW and its function table, the
// "NTLM" package as a client over the NTLMSSP mechanism of the system's
// GSS-API library (loaded at run time, never linked), and the TLS package
// of SChannel.h, whose handles the table's entries pass on to it.
//
// Layouts are our own; only names, constants and the calls' meaning follow
// the public documentation. "security.dll" loads only when the GSS-API
// library loads and offers the NTLM mechanism; "secur32.dll" always loads
// and lists "NTLM" only then. "The logged-on user" is the mechanism's
// default credential (its users file with NTLMUSER or USER, or winbind).
#pragma once

#include <cstdint>

#include "platform/win/Windows.h"

namespace qzv::win {

//--- Types -------------------------------------------------------------------

using SECURITY_STATUS = LONG;
using SEC_WCHAR = WCHAR;
using ULONG_PTR = uintptr_t;
using USHORT = uint16_t;

// A credential or context handle: two pointer-sized words, both -1 when
// released.
struct SecHandle {
    ULONG_PTR dwLower = ~ULONG_PTR(0);
    ULONG_PTR dwUpper = ~ULONG_PTR(0);
};
using PSecHandle = SecHandle*;
using CredHandle = SecHandle;
using PCredHandle = SecHandle*;
using CtxtHandle = SecHandle;
using PCtxtHandle = SecHandle*;

inline void SecInvalidateHandle(PSecHandle AHandle) {
    AHandle->dwLower = ~ULONG_PTR(0);
    AHandle->dwUpper = ~ULONG_PTR(0);
}
inline bool SecIsValidHandle(const SecHandle* AHandle) {
    return AHandle->dwLower != ~ULONG_PTR(0) && AHandle->dwUpper != ~ULONG_PTR(0);
}

// Local time in 100 ns units since 1601.
struct SECURITY_INTEGER {
    ULONG LowPart = 0;
    LONG HighPart = 0;
};
using TimeStamp = SECURITY_INTEGER;
using PTimeStamp = TimeStamp*;

struct SecBuffer {
    ULONG cbBuffer = 0;
    ULONG BufferType = 0;
    void* pvBuffer = nullptr;
};
using PSecBuffer = SecBuffer*;

struct SecBufferDesc {
    ULONG ulVersion = 0;
    ULONG cBuffers = 0;
    PSecBuffer pBuffers = nullptr;
};
using PSecBufferDesc = SecBufferDesc*;

struct SecPkgInfoW {
    ULONG fCapabilities = 0;
    USHORT wVersion = 0;
    USHORT wRPCID = 0;
    ULONG cbMaxToken = 0;
    SEC_WCHAR* Name = nullptr;
    SEC_WCHAR* Comment = nullptr;
};
using PSecPkgInfoW = SecPkgInfoW*;

// Explicit credentials: lengths in characters, without terminators.
struct SEC_WINNT_AUTH_IDENTITY_W {
    WCHAR* User = nullptr;
    ULONG UserLength = 0;
    WCHAR* Domain = nullptr;
    ULONG DomainLength = 0;
    WCHAR* Password = nullptr;
    ULONG PasswordLength = 0;
    ULONG Flags = 0;
};

using SEC_GET_KEY_FN = void (*)(void* AArg, void* APrincipal, ULONG AKeyVer, void** AKey, SECURITY_STATUS* AStatus);

//--- Constants -----------------------------------------------------------------

inline constexpr ULONG SECBUFFER_VERSION = 0;
inline constexpr ULONG SECBUFFER_EMPTY = 0;
inline constexpr ULONG SECBUFFER_DATA = 1;
inline constexpr ULONG SECBUFFER_TOKEN = 2;
inline constexpr ULONG SECBUFFER_EXTRA = 5;

inline constexpr ULONG SECPKG_CRED_INBOUND = 1;
inline constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
inline constexpr ULONG SECPKG_CRED_BOTH = 3;

inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
inline constexpr ULONG SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;

inline constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
inline constexpr ULONG SECURITY_NETWORK_DREP = 0x00;

inline constexpr ULONG ISC_REQ_DELEGATE = 0x00000001;
inline constexpr ULONG ISC_REQ_MUTUAL_AUTH = 0x00000002;
inline constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x00000004;
inline constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x00000008;
inline constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x00000010;
inline constexpr ULONG ISC_REQ_ALLOCATE_MEMORY = 0x00000100;
inline constexpr ULONG ISC_REQ_INTEGRITY = 0x00010000;
inline constexpr ULONG ISC_RET_DELEGATE = 0x00000001;
inline constexpr ULONG ISC_RET_MUTUAL_AUTH = 0x00000002;
inline constexpr ULONG ISC_RET_REPLAY_DETECT = 0x00000004;
inline constexpr ULONG ISC_RET_SEQUENCE_DETECT = 0x00000008;
inline constexpr ULONG ISC_RET_CONFIDENTIALITY = 0x00000010;
inline constexpr ULONG ISC_RET_ALLOCATED_MEMORY = 0x00000100;
inline constexpr ULONG ISC_RET_INTEGRITY = 0x00010000;

inline constexpr ULONG SECPKG_FLAG_INTEGRITY = 0x00000001;
inline constexpr ULONG SECPKG_FLAG_PRIVACY = 0x00000002;
inline constexpr ULONG SECPKG_FLAG_CONNECTION = 0x00000010;
inline constexpr ULONG SECPKG_FLAG_CLIENT_ONLY = 0x00000200;

inline constexpr ULONG SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION = 1;

// Statuses.
inline constexpr SECURITY_STATUS SEC_E_OK = 0;
inline constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
inline constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
inline constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
inline constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
inline constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = static_cast<SECURITY_STATUS>(0x80090302);
inline constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = static_cast<SECURITY_STATUS>(0x80090303);
inline constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = static_cast<SECURITY_STATUS>(0x80090304);
inline constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
inline constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
inline constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<SECURITY_STATUS>(0x8009030C);
inline constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030D);
inline constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
inline constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);

//--- Functions -------------------------------------------------------------------

SECURITY_STATUS AcquireCredentialsHandleW(LPWSTR APrincipal, LPWSTR APackage, ULONG ACredentialUse, void* ALogonId,
                                          void* AAuthData, SEC_GET_KEY_FN AGetKeyFn, void* AGetKeyArgument,
                                          PCredHandle ACredential, PTimeStamp AExpiry);
SECURITY_STATUS FreeCredentialsHandle(PCredHandle ACredential);
SECURITY_STATUS InitializeSecurityContextW(PCredHandle ACredential, PCtxtHandle AContext, SEC_WCHAR* ATargetName,
                                           ULONG AContextReq, ULONG AReserved1, ULONG ATargetDataRep,
                                           PSecBufferDesc AInput, ULONG AReserved2, PCtxtHandle ANewContext,
                                           PSecBufferDesc AOutput, ULONG* AContextAttr, PTimeStamp AExpiry);
SECURITY_STATUS AcceptSecurityContext(PCredHandle ACredential, PCtxtHandle AContext, PSecBufferDesc AInput,
                                      ULONG AContextReq, ULONG ATargetDataRep, PCtxtHandle ANewContext,
                                      PSecBufferDesc AOutput, ULONG* AContextAttr, PTimeStamp AExpiry);
SECURITY_STATUS CompleteAuthToken(PCtxtHandle AContext, PSecBufferDesc AToken);
SECURITY_STATUS DeleteSecurityContext(PCtxtHandle AContext);
SECURITY_STATUS QueryContextAttributesW(PCtxtHandle AContext, ULONG AAttribute, void* ABuffer);
SECURITY_STATUS ImpersonateSecurityContext(PCtxtHandle AContext);
SECURITY_STATUS RevertSecurityContext(PCtxtHandle AContext);
SECURITY_STATUS MakeSignature(PCtxtHandle AContext, ULONG AQOP, PSecBufferDesc AMessage, ULONG AMessageSeqNo);
SECURITY_STATUS VerifySignature(PCtxtHandle AContext, PSecBufferDesc AMessage, ULONG AMessageSeqNo, ULONG* AQOP);
// Frees a block the package handed out (package records, tokens made with
// ISC_REQ_ALLOCATE_MEMORY); a pointer it did not hand out is refused with
// SEC_E_INVALID_HANDLE.
SECURITY_STATUS FreeContextBuffer(void* ABuffer);
SECURITY_STATUS QuerySecurityPackageInfoW(LPWSTR APackageName, PSecPkgInfoW* APackageInfo);
SECURITY_STATUS EncryptMessage(PCtxtHandle AContext, ULONG AQOP, PSecBufferDesc AMessage, ULONG AMessageSeqNo);
SECURITY_STATUS DecryptMessage(PCtxtHandle AContext, PSecBufferDesc AMessage, ULONG AMessageSeqNo, ULONG* AQOP);

// The entries' types.
using ACQUIRE_CREDENTIALS_HANDLE_FN_W = decltype(&AcquireCredentialsHandleW);
using FREE_CREDENTIALS_HANDLE_FN = decltype(&FreeCredentialsHandle);
using INITIALIZE_SECURITY_CONTEXT_FN_W = decltype(&InitializeSecurityContextW);
using ACCEPT_SECURITY_CONTEXT_FN = decltype(&AcceptSecurityContext);
using COMPLETE_AUTH_TOKEN_FN = decltype(&CompleteAuthToken);
using DELETE_SECURITY_CONTEXT_FN = decltype(&DeleteSecurityContext);
using QUERY_CONTEXT_ATTRIBUTES_FN_W = decltype(&QueryContextAttributesW);
using IMPERSONATE_SECURITY_CONTEXT_FN = decltype(&ImpersonateSecurityContext);
using REVERT_SECURITY_CONTEXT_FN = decltype(&RevertSecurityContext);
using MAKE_SIGNATURE_FN = decltype(&MakeSignature);
using VERIFY_SIGNATURE_FN = decltype(&VerifySignature);
using FREE_CONTEXT_BUFFER_FN = decltype(&FreeContextBuffer);
using QUERY_SECURITY_PACKAGE_INFO_FN_W = decltype(&QuerySecurityPackageInfoW);
using ENCRYPT_MESSAGE_FN = decltype(&EncryptMessage);
using DECRYPT_MESSAGE_FN = decltype(&DecryptMessage);

// The function table; entries a package cannot serve stay in place and
// answer SEC_E_UNSUPPORTED_FUNCTION.
struct SecurityFunctionTableW {
    ULONG dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW = nullptr;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle = nullptr;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW = nullptr;
    ACCEPT_SECURITY_CONTEXT_FN AcceptSecurityContext = nullptr;
    COMPLETE_AUTH_TOKEN_FN CompleteAuthToken = nullptr;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext = nullptr;
    QUERY_CONTEXT_ATTRIBUTES_FN_W QueryContextAttributesW = nullptr;
    IMPERSONATE_SECURITY_CONTEXT_FN ImpersonateSecurityContext = nullptr;
    REVERT_SECURITY_CONTEXT_FN RevertSecurityContext = nullptr;
    MAKE_SIGNATURE_FN MakeSignature = nullptr;
    VERIFY_SIGNATURE_FN VerifySignature = nullptr;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer = nullptr;
    QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW = nullptr;
    ENCRYPT_MESSAGE_FN EncryptMessage = nullptr;
    DECRYPT_MESSAGE_FN DecryptMessage = nullptr;
};
using PSecurityFunctionTableW = SecurityFunctionTableW*;

// The table of the module's functions (the same one each call).
PSecurityFunctionTableW InitSecurityInterfaceW();

//--- The GSS-API side --------------------------------------------------------------

// The GSS-API library loads and its mechanisms include NTLM
// (1.3.6.1.4.1.311.2.2.10). Probed once per process.
bool SspiNTLMPackageAvailable();

// The status for a GSS-API major status of the context step: continue
// needed, complete, a defective token, missing, defective or expired
// credentials, a bad name; anything else is an internal error.
SECURITY_STATUS SspiStatusOfGssMajor(uint32_t AMajor);

// Number of credential and context handles open now, of every package
// (for leak checks).
int32_t SspiOpenHandleCount();

//--- For the packages ---------------------------------------------------------------

// A block handed to a caller, freed by FreeContextBuffer.
void* SspiNewBlock(size_t ASize);

// Registers "security.dll" and "secur32.dll" before the start-up object
// of any file that includes this header, so that a unit probing SSPI at
// start-up finds them.
struct TSspiModulesRegistration {
    TSspiModulesRegistration();
};
inline const TSspiModulesRegistration GSspiModulesRegistration;

}  // namespace qzv::win
