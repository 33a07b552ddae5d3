// Adds a certificate (DER file) to the trusted root certificates of the Wine prefix it runs in, for
// the installer's tests: the test's own certificate authority, which issues the test network's
// server certificate and the stand-in bootstrapper's signing certificates, is trusted by that
// prefix alone. It goes into the root store of the prefix's one user, who is also the one the
// runtime step runs as: there both Wine 8 (Debian 12), for the signatures' chains, and Wine 10
// (Debian 13), whose WinHTTP speaks TLS through the proxy, also for the server's chain, find it.
// From the machine's store, Wine 10's WinHTTP did not trust the server
// (ERROR_WINHTTP_SECURE_INVALID_CA), not even with the user's store holding it too.
//
//   varn-trust-root.exe CERTIFICATE.der
#include <windows.h>
// After <windows.h>.
#include <wincrypt.h>

#include <cstdio>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: varn-trust-root.exe CERTIFICATE.der\n", stderr);
        return 2;
    }
    const HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fputs("the certificate file cannot be opened\n", stderr);
        return 1;
    }
    std::vector<BYTE> der(64 * 1024);
    DWORD read = 0;
    const BOOL ok = ReadFile(file, der.data(), static_cast<DWORD>(der.size()), &read, nullptr);
    CloseHandle(file);
    if (!ok || read == 0) {
        std::fputs("the certificate file cannot be read\n", stderr);
        return 1;
    }
    const HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store == nullptr) {
        std::fputs("the user's root store cannot be opened\n", stderr);
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), read,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "the certificate was not added (%lu)\n", GetLastError());
        return 1;
    }
    return 0;
}
