// Adds a certificate to, or removes it from, the local machine's trusted root store of the Wine
// prefix it runs in, the way an administrator trusts a company's own authority on Windows:
//   cert_store add|remove FILE
// FILE holds one certificate, PEM or DER. Exits 0 when done, 1 (with the reason) otherwise.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shell/certificate_handles.h"

namespace {

int Fail(const char* what) {
    (void)std::fprintf(stderr, "cert_store: %s (error %lu)\n", what,
                       static_cast<unsigned long>(GetLastError()));
    return 1;
}

// The certificate's DER bytes: the file's own, or those of its PEM text.
std::vector<BYTE> ReadCertificate(const char* path) {
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (text.find("-----BEGIN") == std::string::npos) return std::vector<BYTE>(text.begin(), text.end());
    DWORD size = 0;
    const auto length = static_cast<DWORD>(text.size());
    if (!CryptStringToBinaryA(text.c_str(), length, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
        return {};
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(text.c_str(), length, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                              nullptr)) {
        return {};
    }
    der.resize(size);
    return der;
}

}  // namespace

int main(int argc, char** argv) {
    const bool add = argc == 3 && std::strcmp(argv[1], "add") == 0;
    if (argc != 3 || (!add && std::strcmp(argv[1], "remove") != 0)) {
        (void)std::fprintf(stderr, "usage: cert_store add|remove FILE\n");
        return 2;
    }
    const std::vector<BYTE> der = ReadCertificate(argv[2]);
    if (der.empty()) return Fail("no certificate in the file");
    // The store's registry part itself: removing through the whole system store, Wine reports
    // success and keeps the certificate.
    const CertificateStoreHandle store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root"));
    if (!store) return Fail("the local machine's Root store did not open");
    const auto size = static_cast<DWORD>(der.size());
    if (add) {
        if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size,
                                              CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            return Fail("the certificate was not added");
        }
        return 0;
    }
    const CertificateHandle wanted(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size));
    if (!wanted) return Fail("the certificate could not be read");
    CertificateHandle found(CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                       wanted.get(), nullptr));
    if (!found) return Fail("the certificate is not in the store");
    // Deleting frees the found certificate whatever the outcome.
    if (!CertDeleteCertificateFromStore(found.release())) return Fail("the certificate was not removed");
    return 0;
}
