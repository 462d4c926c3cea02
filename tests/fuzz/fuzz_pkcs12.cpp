// PKCS#12 files: the MAC is checked with the empty password, then with the
// scripted one, so the decryption of the bags is reached. Whoever makes a
// hostile file can give it a valid MAC, so every input that decodes is also
// read a second time with its MAC made anew under the scripted password:
// that way mutated contents get past the MAC check into the bag parsers.

#include <openssl/pkcs12.h>

#include <memory>

#include "ShellBridge.h"
#include "fuzzCommon.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_x509.h"

static void load(const QString &path)
{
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
}

// The input with a fresh MAC under the scripted password; empty when it
// does not decode or the MAC cannot be made.
static QByteArray remac(const uint8_t *data, size_t size)
{
    const unsigned char *p = data;
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, long(size)));
    QByteArray out;
    if (p12 && PKCS12_set_mac(p12.get(), fuzz::PASSWORD, -1, nullptr, 0, 1, nullptr) == 1) {
        const int n = i2d_PKCS12(p12.get(), nullptr);
        if (n > 0) {
            out.resize(n);
            unsigned char *q = reinterpret_cast<unsigned char *>(out.data());
            i2d_PKCS12(p12.get(), &q);
        }
    }
    ERR_clear_error();
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    load(fuzz::writeInput(data, size, ".p12"));
    const QByteArray fixed = remac(data, size);
    if (!fixed.isEmpty()) {
        fuzz::step();
        load(fuzz::writeInput(reinterpret_cast<const uint8_t *>(fixed.constData()),
                              size_t(fixed.size()), ".p12"));
    }
    return 0;
}
