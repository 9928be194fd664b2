// Holders for the certificate objects of the system's crypto library: certificates, the chains
// built for them, and certificate stores.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include "shell/scoped_handle.h"

struct CertificateTraits {
    using Handle = PCCERT_CONTEXT;
    static Handle None() { return nullptr; }
    static bool IsValid(Handle handle) { return handle != nullptr; }
    static void Close(Handle handle) { CertFreeCertificateContext(handle); }
};
using CertificateHandle = Scoped<CertificateTraits>;

struct CertificateChainTraits {
    using Handle = PCCERT_CHAIN_CONTEXT;
    static Handle None() { return nullptr; }
    static bool IsValid(Handle handle) { return handle != nullptr; }
    static void Close(Handle handle) { CertFreeCertificateChain(handle); }
};
using CertificateChainHandle = Scoped<CertificateChainTraits>;

struct CertificateStoreTraits {
    using Handle = HCERTSTORE;
    static Handle None() { return nullptr; }
    static bool IsValid(Handle handle) { return handle != nullptr; }
    static void Close(Handle handle) { CertCloseStore(handle, 0); }
};
using CertificateStoreHandle = Scoped<CertificateStoreTraits>;
