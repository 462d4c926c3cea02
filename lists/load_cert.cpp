#include "load_cert.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "InputFile.h"
#include "LeftOutBlocks.h"
#include "ShellBridge.h"
#include "errorEx.h"
#include "fileKind.h"
#include "openssl_ptr.h"
#include "pageRefusal.h"
#include "pemBundle.h"
#include "pki_multi.h"
#include "pki_x509.h"

load_cert::load_cert()
{
    setOwn(QString::fromUtf8("证书文件( *.pem *.der *.crt *.cer );;"),
           QString::fromUtf8("导入X.509证书"));
}

// The whole of a file, for a look at its blocks and, when the certificate
// reader refused it, at what it is; false when it cannot be read or is
// larger than any item can be, so a huge file is never read in whole here
// either.
static bool readWhole(const QString &fname, QByteArray *data)
{
    InputFile file(fname);
    return file.readAll(data);
}

// A "TRUSTED CERTIFICATE" block carries the library's trust settings behind
// the certificate. The certificate alone is taken, re-read from its plain
// encoding, so the stored record is exactly what a plain file would give.
static X509 *readTrustedPem(const QByteArray &data)
{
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

// Only the certificates of a file are imported here, one item each; every
// other block is one item of another kind, read on its own page, one per
// file. The operator is told which blocks stayed behind.
static pki_base *everyCertificate(const QString &fname, pemBundle &pem)
{
    auto multi = std::make_unique<pki_multi>(fname);
    multi->appendCertificates(pem, fname);
    multi->setLeftOut(
        LeftOutBlocks::text(QString::fromUtf8("证书导入只取文件中的证书，"), fname, LeftOutBlocks::lines(pem)));
    return multi.release();
}

pki_base *load_cert::loadFile(const QString &fname)
{
    // A PEM file may hold several certificates (a chain, or what the
    // certificate list writes for a chain), and other objects beside them.
    // Files of one certificate and nothing else, and DER files, are read
    // as ever. The file is read once, and its labels looked at once: the
    // readers of PEM certificates, which walk every block, run only when a
    // block names a certificate.
    QByteArray data;
    const bool readable = readWhole(fname, &data);
    if (!readable) {
        // Cannot be read, or is too large: the reader says which.
        std::unique_ptr<pki_x509> cert(new pki_x509(fname));
        cert->loadFromFile(fname);
        return cert.release();
    }
    const fileKind::Look look = fileKind::look(data);
    const bool certBlocks = look.holds(fileKind::Certificate);
    if (certBlocks) {
        pemBundle pem;
        const pemBundle::Outcome read = pem.read(data);
        if (read == pemBundle::Damaged && (pem.count() > 0 || LeftOutBlocks::holdsCertificateBlock(data)))
            throw LeftOutBlocks::damaged(fname, pem.damagedBlock());
        if (read == pemBundle::Read && (pem.count() > 1 || (pem.count() == 1 && pem.leftCount() > 0)))
            return everyCertificate(fname, pem);
    }

    std::unique_ptr<pki_x509> cert(new pki_x509(fname));
    try {
        cert->loadFromFileBytes(data, fname, certBlocks);
    } catch (errorEx &) {
        X509 *trusted = certBlocks ? readTrustedPem(data) : nullptr;
        if (!trusted) {
            // A PEM certificate whose encoding is damaged keeps its own
            // message; DER of a certificate's shape that does not decode is
            // said to be damaged, and an empty file empty, as on every page.
            if (certBlocks)
                throw;
            const pageRefusal refusal(fname, QString::fromUtf8("证书文件"), data, look);
            if (look.kind == fileKind::Certificate)
                throw errorEx(refusal.damaged());
            throw errorEx(refusal.text());
        }
        cert.reset(new pki_x509(trusted));
        cert->setAutoIntName();
        if (cert->getIntName().isEmpty())
            cert->setIntName(pki_base::baseName(fname));
    }
    return cert.release();
}
