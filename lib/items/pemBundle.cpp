#include "pemBundle.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>

#include "ShellBridge.h"
#include "derOf.h"
#include "openssl_ptr.h"

namespace {

// The certificate of a "TRUSTED CERTIFICATE" block, without the library's
// trust settings that follow it: as a plain file would give it.
QByteArray plainOfTrusted(const unsigned char *der, long size)
{
    // Bytes after the trust settings are left, as the library's PEM
    // reader of such a block leaves them.
    const unsigned char *p = der;
    X509Ptr aux(d2i_X509_AUX(nullptr, &p, size));
    if (!aux)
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
    // The library's decoder reads the certificate at the start of the
    // block and leaves any bytes after it.
    if (pkcs7Bundle::readCert(der, size, out) == 0)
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

bool pemBundle::beginLine(const QByteArray &data, qsizetype *from, QString *label)
{
    // The library's reader takes its input a piece at a time: up to and
    // including a line feed, at most 254 bytes. A piece is a BEGIN line
    // when it starts with "-----BEGIN " and, once the bytes at or below a
    // blank are taken off its end (read as signed chars, so bytes above
    // 0x7f go too), ends in five dashes.
    static const qsizetype piece = 254;
    static const char begin[] = "-----BEGIN ";
    static const qsizetype beginLen = sizeof begin - 1;
    static const qsizetype dashes = 5;
    bool first = true;
    while (*from < data.size()) {
        const char *p = data.constData() + *from;
        qsizetype n = qMin(piece, data.size() - *from);
        if (const void *lf = memchr(p, '\n', size_t(n)))
            n = static_cast<const char *>(lf) - p + 1;
        *from += n;
        // The first piece of each read loses a byte-order mark.
        if (first && n > 3 && memcmp(p, "\xef\xbb\xbf", 3) == 0) {
            p += 3;
            n -= 3;
        }
        first = false;
        while (n > 0 && static_cast<signed char>(p[n - 1]) <= ' ')
            n--;
        if (n < beginLen + dashes || memcmp(p, begin, size_t(beginLen)) != 0 ||
            memcmp(p + n - dashes, "-----", size_t(dashes)) != 0)
            continue;
        // The label is a C string to the library.
        const char *start = p + beginLen;
        const void *nul = memchr(start, '\0', size_t(n - beginLen - dashes));
        *label = QString::fromLatin1(start, nul ? static_cast<const char *>(nul) - start : n - beginLen - dashes);
        return true;
    }
    return false;
}

void pemBundle::note(const Block &block, Fate fate)
{
    if (fate == Taken)
        return;
    std::vector<Block> &named = fate == Broken ? brokenBlocks : leftBlocks;
    int &total = fate == Broken ? brokenTotal : leftTotal;
    if (total++ < namedLimit)
        named.push_back(block);
    if (fate == Broken && brokenTotal == 1)
        damaged = block;
}

bool pemBundle::step(BIO *bio, const QByteArray &data, Raw *raw)
{
    char *rest = nullptr;
    *raw = Raw();
    raw->from = data.size() - BIO_get_mem_data(bio, &rest);
    char *name = nullptr, *header = nullptr;
    unsigned char *body = nullptr;
    ERR_set_mark();
    const int ok = PEM_read_bio(bio, &name, &header, &body, &raw->len);
    raw->name.reset(name);
    raw->header.reset(header);
    raw->body.reset(body);
    raw->to = data.size() - BIO_get_mem_data(bio, &rest);
    raw->read = ok == 1;
    const unsigned long err = ERR_peek_last_error();
    ERR_pop_to_mark();
    // The reader found no further BEGIN line: the file ends here.
    return raw->read || ERR_GET_LIB(err) != ERR_LIB_PEM || ERR_GET_REASON(err) != PEM_R_NO_START_LINE;
}

void pemBundle::walk(const QByteArray &data, const std::function<bool(const Raw &)> &each)
{
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    Raw raw;
    while (bio && step(bio.get(), data, &raw)) {
        if (!each(raw) || (!raw.read && raw.to <= raw.from))
            return;
    }
}

pemBundle::Outcome pemBundle::read(const QByteArray &data, Reading reading, const Look &look)
{
    certs.clear();
    certBlocks.clear();
    leftBlocks.clear();
    brokenBlocks.clear();
    leftTotal = 0;
    brokenTotal = 0;
    damaged = Block();
    // Every failure here is reported as a damaged block, never as the
    // library's queue.
    ERR_set_mark();
    int number = 0;
    walk(data, [&](const Raw &raw) {
        if (!raw.read) {
            Block block{ ++number, QString() };
            qsizetype at = raw.from;
            beginLine(data, &at, &block.label);
            note(block, Broken);
            // The key reader goes on after such a block, when it got past it.
            return reading != Certificates;
        }
        Block block{ ++number, QString::fromLatin1(raw.name.get()) };
        if (reading == LabelsOnly || !isCertLabel(block.label)) {
            note(block, look ? look(block, raw.header.get(), raw.body.get(), raw.len) : Left);
            // It may be a private key in the clear.
            OPENSSL_cleanse(raw.body.get(), size_t(raw.len));
            return true;
        }
        // An encrypted certificate block is read as the library reads
        // one: no prompt, so it does not read.
        EVP_CIPHER_INFO cipher;
        pkcs7Bundle::Entry entry;
        long len = raw.len;
        if (PEM_get_EVP_CIPHER_INFO(raw.header.get(), &cipher) != 1 ||
            PEM_do_header(&cipher, raw.body.get(), &len, ShellBridge::passRefuse, nullptr) != 1 ||
            !readCertBlock(block.label, raw.body.get(), len, &entry)) {
            note(block, Broken);
            return false;
        }
        certs.push_back(std::move(entry));
        certBlocks.push_back(block);
        return true;
    });
    ERR_pop_to_mark();
    if (brokenTotal > 0)
        return Damaged;
    return number == 0 ? NoPem : Read;
}
