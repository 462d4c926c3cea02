// The PEM block reader of certificate files. What it takes from a file must
// be what the library's own PEM reader takes from the same bytes: the same
// certificates in the same order, and a refusal only where the library
// refuses too (or reads a certificate that could not be stored). Only a few
// blocks are kept by name whatever the file holds.

#include <QByteArray>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ShellBridge.h"
#include "derOf.h"
#include "fuzzCommon.h"
#include "openssl_ptr.h"
#include "pemBundle.h"

namespace {

[[noreturn]] void differs(const char *what, int i)
{
    fprintf(stderr, "FAULT: the PEM block reader differs from the library's: %s (block %d)\n", what, i);
    abort();
}

// Every certificate the library takes from data as "openssl crl2pkcs7
// -certfile" takes them (its reader of several objects decodes each
// certificate block with d2i_X509, a trusted one with d2i_X509_AUX), as its
// plain DER; false when it refuses the file. unstorable is set when one of
// them would not read back once written.
bool libraryCertificates(const QByteArray &data, QList<QByteArray> *certs, bool *unstorable)
{
    BioPtr bio(BIO_new_mem_buf(data.constData(), int(data.size())));
    ERR_set_mark();
    bool ok = true;
    for (;;) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *body = nullptr;
        long len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &body, &len) != 1) {
            const unsigned long err = ERR_peek_last_error();
            ok = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
            break;
        }
        OpensslCharsPtr nameHeld(name), headerHeld(header);
        OpensslBytesPtr bodyHeld(body);
        const QByteArray label(name);
        const bool trusted = label == "TRUSTED CERTIFICATE";
        if (!trusted && label != "CERTIFICATE" && label != "X509 CERTIFICATE")
            continue;
        EVP_CIPHER_INFO cipher;
        X509Ptr x;
        if (PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1 &&
            PEM_do_header(&cipher, body, &len, ShellBridge::passRefuse, nullptr) == 1) {
            const unsigned char *p = body;
            x.reset(trusted ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len));
        }
        if (!x) {
            ok = false;
            break;
        }
        *certs << derOf<X509>(x.get(), i2d_X509);
        if (!storable<X509>(x.get(), i2d_X509, d2i_X509, X509_free))
            *unstorable = true;
    }
    ERR_pop_to_mark();
    return ok;
}

QByteArray derOfEntry(pkcs7Bundle::Entry &e)
{
    return e.light.isNull() ? derOf<X509>(e.cert.get(), i2d_X509) : e.light.bytes();
}

// The label the reader gave block 1, unless that block did not read.
bool firstLabel(const pemBundle &pem, QString *label)
{
    if (pem.count() > 0 && pem.certBlock(0).number == 1) {
        *label = pem.certBlock(0).label;
        return true;
    }
    if (!pem.left().empty() && pem.left().front().number == 1) {
        *label = pem.left().front().label;
        return true;
    }
    return false;
}

void checkNamed(const std::vector<pemBundle::Block> &named, int total)
{
    if (int(named.size()) > pemBundle::namedLimit || int(named.size()) > total ||
        (total > int(named.size()) && int(named.size()) < pemBundle::namedLimit))
        differs("blocks kept by name", total);
    for (size_t i = 1; i < named.size(); i++)
        if (named[i].number <= named[i - 1].number)
            differs("blocks out of order", named[i].number);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));

    QList<QByteArray> theirs;
    bool unstorable = false;
    const bool libraryReads = libraryCertificates(bytes, &theirs, &unstorable);

    pemBundle pem;
    const pemBundle::Outcome outcome = pem.read(bytes);
    if (ERR_peek_error() != 0)
        differs("errors left queued", 0);
    if (outcome == pemBundle::Damaged) {
        if (libraryReads && !unstorable)
            differs("refused where the library reads", pem.damagedBlock().number);
    } else {
        if (!libraryReads)
            differs("read where the library refuses", -1);
        if (pem.count() != int(theirs.size()))
            differs("number of certificates", pem.count());
        for (int i = 0; i < pem.count(); i++)
            if (derOfEntry(pem.entry(i)) != theirs[i])
                differs("certificate bytes", pem.certBlock(i).number);
    }
    if ((outcome == pemBundle::NoPem) != (pem.count() + pem.leftCount() + pem.brokenCount() == 0))
        differs("blocks counted", 0);
    checkNamed(pem.left(), pem.leftCount());
    checkNamed(pem.broken(), pem.brokenCount());

    // The BEGIN line the reader found first is the one the line rule finds.
    QString label;
    if (firstLabel(pem, &label)) {
        qsizetype at = 0;
        QString found;
        if (!pemBundle::beginLine(bytes, &at, &found) || found != label)
            differs("first BEGIN line", 1);
    }

    // Labels only, past damaged blocks, with a page's look that takes,
    // leaves or refuses blocks.
    pemBundle labels;
    int looked = 0;
    labels.read(bytes, pemBundle::LabelsOnly,
                [&](const pemBundle::Block &block, char *, const unsigned char *, long) {
                    looked++;
                    return pemBundle::Fate(block.number % 3);
                });
    if (ERR_peek_error() != 0)
        differs("errors left queued", 0);
    checkNamed(labels.left(), labels.leftCount());
    checkNamed(labels.broken(), labels.brokenCount());
    if (labels.leftCount() > looked)
        differs("blocks left", labels.leftCount());
    return 0;
}
