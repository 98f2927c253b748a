// The certificate functions of crypt32.dll, bound at run time: each
// routine makes sure crypt32.dll and secur32.dll are loaded (once per
// process; they stay loaded), resolves its entry point on its first call,
// keeps it and calls it. Same names and signatures as the functions.
//
// Call them qualified (qzv::CertOpenStore): the stand-in's functions of
// the same names are found through the argument types too.
#pragma once

#include "platform/win/Crypt32.h"

namespace qzv {

// Raise the plain Exception with the system's text for the last error when
// a library cannot be loaded. A missing entry point makes the routine fail
// with ERROR_PROC_NOT_FOUND (null or FALSE).
win::BOOL CertFreeCertificateContext(win::PCCERT_CONTEXT pCertContext);
win::BOOL CertGetCertificateChain(win::HCERTCHAINENGINE hChainEngine, win::PCCERT_CONTEXT pCertContext,
                                  win::LPFILETIME pTime, win::HCERTSTORE hAdditionalStore,
                                  const win::CERT_CHAIN_PARA* pChainPara, win::DWORD dwFlags, void* pvReserved,
                                  win::PCCERT_CHAIN_CONTEXT* ppChainContext);
win::BOOL CertVerifyCertificateChainPolicy(win::LPCSTR pszPolicyOID, win::PCCERT_CHAIN_CONTEXT pChainContext,
                                           const win::CERT_CHAIN_POLICY_PARA* pPolicyPara,
                                           win::CERT_CHAIN_POLICY_STATUS* pPolicyStatus);
void CertFreeCertificateChain(win::PCCERT_CHAIN_CONTEXT pChainContext);
win::HCERTSTORE CertOpenStore(win::LPCSTR lpszStoreProvider, win::DWORD dwEncodingType,
                              win::HCRYPTPROV_LEGACY hCryptProv, win::DWORD dwFlags, const void* pvPara);
win::HCERTSTORE CertOpenSystemStoreW(win::HCRYPTPROV_LEGACY hProv, win::LPCWSTR szSubsystemProtocol);
win::PCCERT_CONTEXT CertFindCertificateInStore(win::HCERTSTORE hCertStore, win::DWORD dwCertEncodingType,
                                               win::DWORD dwFindFlags, win::DWORD dwFindType, const void* pvFindPara,
                                               win::PCCERT_CONTEXT pPrevCertContext);
win::PCCERT_CHAIN_CONTEXT CertFindChainInStore(win::HCERTSTORE hCertStore, win::DWORD dwCertEncodingType,
                                               win::DWORD dwFindFlags, win::DWORD dwFindType, const void* pvFindPara,
                                               win::PCCERT_CHAIN_CONTEXT pPrevChainContext);
win::BOOL CertCloseStore(win::HCERTSTORE hCertStore, win::DWORD dwFlags);
win::HCERTSTORE PFXImportCertStore(const win::CRYPT_DATA_BLOB* pPFX, win::LPCWSTR szPassword, win::DWORD dwFlags);
win::BOOL CryptStringToBinaryW(win::LPCWSTR pszString, win::DWORD cchString, win::DWORD dwFlags, win::BYTE* pbBinary,
                               win::DWORD* pcbBinary, win::DWORD* pdwSkip, win::DWORD* pdwFlags);

}  // namespace qzv
