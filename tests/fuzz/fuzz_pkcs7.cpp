// PKCS#7 files, PEM or DER, and the certificates taken out of them.

#include <memory>

#include "fuzzCommon.h"
#include "pki_pkcs7.h"
#include "pki_x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".p7b");
    pki_pkcs7 p7;
    fuzz::expectRefusal([&] {
        p7.loadFromFile(path);
        const int n = p7.numCert();
        for (int i = -1; i <= n && i < 64; i++) {
            std::unique_ptr<pki_x509> cert(p7.getCert(i));
            if (cert) {
                cert->getIntName();
                fuzz::inspect(cert->getSubject());
            }
        }
    });
    return 0;
}
