// PKCS#7 files, PEM or DER, and the certificates taken out of them. A bundle
// is read without the library's decoder, its certificates kept as their
// DER; the library's decode of the same bytes must agree with it: what one
// accepts the other accepts, with the same certificates in the same order.

#include <QByteArray>

#include <memory>

#include <openssl/pem.h>

#include "derOf.h"
#include "fuzzCommon.h"
#include "openssl_ptr.h"
#include "pki_pkcs7.h"
#include "pki_x509.h"
#include "readPemOrDer.h"

namespace {

[[noreturn]] void differs(const char *what, int i)
{
    fprintf(stderr, "FAULT: the bundle read differs from the library's decode: %s (certificate %d)\n",
            what, i);
    abort();
}

// The certificate set of the library's decode; null when it has none.
STACK_OF(X509) *certsOf(PKCS7 *p7)
{
    if (PKCS7_type_is_signed(p7))
        return p7->d.sign ? p7->d.sign->cert : nullptr;
    if (PKCS7_type_is_signedAndEnveloped(p7))
        return p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
    return nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".p7b");
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    Pkcs7Ptr library(readPemOrDer<PKCS7>(bytes, PEM_read_bio_PKCS7, d2i_PKCS7));
    ERR_clear_error();

    pki_pkcs7 p7;
    bool loaded = false;
    fuzz::expectRefusal([&] {
        p7.loadFromFile(path);
        loaded = true;
    });
    if (loaded != bool(library))
        differs(loaded ? "accepted where the library refuses" : "refused where the library accepts", -1);
    if (!loaded)
        return 0;

    STACK_OF(X509) *expected = certsOf(library.get());
    const int n = p7.numCert();
    if (n != (expected ? sk_X509_num(expected) : -1))
        differs("number of certificates", n);
    fuzz::expectRefusal([&] {
        for (int i = -1; i <= n && i < 64; i++) {
            std::unique_ptr<pki_x509> cert(p7.getCert(i));
            if (!cert)
                continue;
            cert->getIntName();
            fuzz::inspect(cert->getSubject());
            // The item holds what the library writes of its certificate;
            // one the library cannot write back has nothing to compare.
            const QByteArray want = derOf<X509>(sk_X509_value(expected, i), i2d_X509);
            ERR_clear_error();
            if (!want.isEmpty() && cert->fileBytes(path, false) != want)
                differs("certificate bytes", i);
        }
    });
    // The structure itself, made from the bytes read when asked for.
    if (!p7.getPkcs7())
        differs("structure not made again", -1);
    return 0;
}
