// PKCS#12 files: the MAC is checked with the empty password, then with the
// scripted one, so the decryption of the bags is reached.

#include <memory>

#include "ShellBridge.h"
#include "fuzzCommon.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".p12");
    fuzz::expectRefusal([&] {
        pki_pkcs12 p12(path, ShellBridge::passRead);
        p12.getAlias();
        std::unique_ptr<pki_key> key(p12.getKey());
        std::unique_ptr<pki_x509> cert(p12.getCert());
        if (cert)
            fuzz::inspect(cert->getSubject());
        const int n = p12.numCa();
        for (int i = -1; i <= n && i < 64; i++)
            std::unique_ptr<pki_x509> ca(p12.getCaCert(i));
    });
    return 0;
}
