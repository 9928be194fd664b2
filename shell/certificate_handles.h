// Holders for the certificate objects of the system's crypto library: certificates, the chains
// built for them, and certificate stores.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "shell/scoped_handle.h"

struct CertificateTraits : NullableHandleTraits<PCCERT_CONTEXT> {
    static void Close(Handle handle) { CertFreeCertificateContext(handle); }
};
using CertificateHandle = Scoped<CertificateTraits>;

struct CertificateChainTraits : NullableHandleTraits<PCCERT_CHAIN_CONTEXT> {
    static void Close(Handle handle) { CertFreeCertificateChain(handle); }
};
using CertificateChainHandle = Scoped<CertificateChainTraits>;

struct CertificateStoreTraits : NullableHandleTraits<HCERTSTORE> {
    static void Close(Handle handle) { CertCloseStore(handle, 0); }
};
using CertificateStoreHandle = Scoped<CertificateStoreTraits>;
