#include "load_cert.h"

#include <QFile>

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ShellBridge.h"
#include "errorEx.h"
#include "openssl_ptr.h"
#include "pki_x509.h"

load_cert::load_cert()
{
    setOwn(QString::fromUtf8("证书文件( *.pem *.der *.crt *.cer );;"),
           QString::fromUtf8("导入X.509证书"));
}

// A "TRUSTED CERTIFICATE" block carries the library's trust settings behind
// the certificate. The certificate alone is taken, re-read from its plain
// encoding, so the stored record is exactly what a plain file would give.
static X509 *readTrustedPem(const QString &fname)
{
    QFile file(fname);
    // A file the plain reader refused for its size is not read whole here.
    if (!file.open(QIODevice::ReadOnly) || file.size() > pki_base::MAX_FILE_BYTES)
        return nullptr;
    const QByteArray data = file.read(file.size());
    if (!data.contains("-----BEGIN TRUSTED CERTIFICATE-----"))
        return nullptr;
    ERR_set_mark();
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    X509Ptr aux(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, ShellBridge::passRefuse, nullptr) : nullptr);
    X509 *plain = nullptr;
    if (aux) {
        unsigned char *der = nullptr;
        const int len = i2d_X509(aux.get(), &der);
        if (len > 0) {
            const unsigned char *p = der;
            plain = d2i_X509(nullptr, &p, len);
        }
        OPENSSL_free(der);
    }
    ERR_pop_to_mark();
    return plain;
}

pki_base *load_cert::loadFile(const QString &fname)
{
    std::unique_ptr<pki_x509> cert(new pki_x509(fname));
    try {
        cert->loadFromFile(fname);
    } catch (errorEx &) {
        X509 *trusted = readTrustedPem(fname);
        if (!trusted)
            throw;
        cert.reset(new pki_x509(trusted));
        cert->setAutoIntName();
        if (cert->getIntName().isEmpty())
            cert->setIntName(pki_base::baseName(fname));
    }
    return cert.release();
}
