#include "pemBundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "ShellBridge.h"
#include "derOf.h"
#include "openssl_ptr.h"

namespace {

// The label of the first BEGIN line at or after from; empty when there is
// none that ends in its five dashes.
QString labelAfter(const QByteArray &data, qsizetype from)
{
    static const QByteArray begin = "-----BEGIN ";
    const qsizetype at = data.indexOf(begin, from);
    if (at < 0)
        return QString();
    const qsizetype start = at + begin.size();
    const qsizetype end = data.indexOf("-----", start);
    const qsizetype line = data.indexOf('\n', start);
    if (end < 0 || (line >= 0 && line < end))
        return QString();
    return QString::fromLatin1(data.mid(start, end - start));
}

// The certificate of a "TRUSTED CERTIFICATE" block, without the library's
// trust settings that follow it: as a plain file would give it.
QByteArray plainOfTrusted(const unsigned char *der, long size)
{
    const unsigned char *p = der;
    X509Ptr aux(d2i_X509_AUX(nullptr, &p, size));
    if (!aux || p != der + size)
        return QByteArray();
    return derOf<X509>(aux.get(), i2d_X509);
}

// One certificate block's DER into out; false when it holds none.
bool readCertBlock(const QString &label, const unsigned char *der, long size,
                   pkcs7Bundle::Entry *out)
{
    QByteArray plain;
    if (label == "TRUSTED CERTIFICATE") {
        plain = plainOfTrusted(der, size);
        if (plain.isEmpty())
            return false;
        der = reinterpret_cast<const unsigned char *>(plain.constData());
        size = long(plain.size());
    }
    if (!pkcs7Bundle::readCert(der, size, out))
        return false;
    // A certificate the light parse leaves to the library is kept only
    // when it reads back once stored, as a single certificate file's is.
    return !out->cert || storable<X509>(out->cert.get(), i2d_X509, d2i_X509, X509_free);
}

} // namespace

bool pemBundle::isCertLabel(const QString &label)
{
    return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

pemBundle::Outcome pemBundle::read(const QByteArray &data, Reading reading)
{
    certs.clear();
    certBlocks.clear();
    otherBlocks.clear();
    allBlocks.clear();
    damaged = Block();
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    if (!bio)
        return NoPem;
    // Every failure here is reported as a damaged block, never as the
    // library's queue.
    ERR_set_mark();
    int number = 0;
    Outcome outcome = Read;
    for (;;) {
        char *rest = nullptr;
        const qsizetype offset = data.size() - BIO_get_mem_data(bio.get(), &rest);
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *body = nullptr;
        long len = 0;
        const int ok = PEM_read_bio(bio.get(), &name, &header, &body, &len);
        OpensslCharsPtr nameHeld(name), headerHeld(header);
        OpensslBytesPtr bodyHeld(body);
        if (ok != 1) {
            const unsigned long err = ERR_peek_last_error();
            if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE &&
                labelAfter(data, offset).isEmpty())
                break;
            damaged = Block{ number + 1, labelAfter(data, offset) };
            outcome = Damaged;
            break;
        }
        Block block{ ++number, QString::fromLatin1(name) };
        const bool cert = isCertLabel(block.label);
        if (!cert) {
            // It may be a private key in the clear.
            OPENSSL_cleanse(body, size_t(len));
            otherBlocks.push_back(block);
        }
        if (!cert || reading == LabelsOnly) {
            allBlocks.push_back(block);
            continue;
        }
        // An encrypted certificate block is read as the library reads
        // one: no prompt, so it does not read.
        EVP_CIPHER_INFO cipher;
        pkcs7Bundle::Entry entry;
        if (PEM_get_EVP_CIPHER_INFO(header, &cipher) != 1 ||
            PEM_do_header(&cipher, body, &len, ShellBridge::passRefuse, nullptr) != 1 ||
            !readCertBlock(block.label, body, len, &entry)) {
            damaged = block;
            outcome = Damaged;
            break;
        }
        certs.push_back(std::move(entry));
        certBlocks.push_back(block);
        allBlocks.push_back(block);
    }
    ERR_pop_to_mark();
    if (outcome == Read && number == 0)
        return NoPem;
    return outcome;
}
