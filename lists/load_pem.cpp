#include "load_pem.h"

#include <memory>

#include <openssl/crypto.h>

#include "InputFile.h"
#include "LeftOutBlocks.h"
#include "ShellBridge.h"
#include "WipeOnExit.h"
#include "errorEx.h"
#include "fileKind.h"
#include "load_cert.h"
#include "load_crl.h"
#include "load_key.h"
#include "load_pkcs7.h"
#include "load_req.h"
#include "pemBundle.h"
#include "pki_base.h"
#include "pki_key.h"
#include "pki_multi.h"

load_pem::load_pem()
{
    setOwn(QString::fromUtf8("PEM文件( *.pem );;"), QString::fromUtf8("载入PEM编码文件"));
}

load_base *pemLoaderFor(QString &text)
{
    static const QString begin = "-----BEGIN ";
    const int at = int(text.indexOf(begin));
    if (at < 0)
        return nullptr;
    text.remove(0, at + begin.size());

    // Every word ends in the closing dashes, so none matches the start of
    // a longer one ("CERTIFICATE-----" is not "CERTIFICATE REQUEST-----").
    enum kind { cert, pkcs7, req, crl, key };
    static const struct {
        const char *word;
        kind k;
    } words[] = {
        { "X509 CERTIFICATE-----", cert },
        { "CERTIFICATE-----", cert },
        { "TRUSTED CERTIFICATE-----", cert },
        { "PKCS7-----", pkcs7 },
        { "NEW CERTIFICATE REQUEST-----", req },
        { "CERTIFICATE REQUEST-----", req },
        { "X509 CRL-----", crl },
        { "ANY PRIVATE KEY-----", key },
        { "PUBLIC KEY-----", key },
        { "RSA PRIVATE KEY-----", key },
        { "RSA PUBLIC KEY-----", key },
        { "DSA PRIVATE KEY-----", key },
        { "DSA PUBLIC KEY-----", key },
        { "ENCRYPTED PRIVATE KEY-----", key },
        { "PRIVATE KEY-----", key },
    };
    for (const auto &w : words) {
        if (!text.startsWith(QLatin1String(w.word)))
            continue;
        switch (w.k) {
        case cert:
            return new load_cert;
        case pkcs7:
            return new load_pkcs7;
        case req:
            return new load_req;
        case crl:
            return new load_crl;
        case key:
            return new load_key;
        }
    }
    return nullptr;
}

// The key of a PEM file that starts with one, and every certificate of the
// file; the other blocks are named to the operator.
static pki_base *keyWithCertificates(const QString &fname)
{
    // The blocks are looked at before the key: a damaged certificate
    // refuses the file before any password is asked for.
    QByteArray data;
    // It may hold a private key in the clear.
    const WipeOnExit wipe(data);
    std::unique_ptr<pki_key> key(new pki_key(QString(), EVP_PKEY_RSA));
    // One copy of the file: the key is read from the same bytes.
    InputFile file(fname);
    const bool whole = file.readAll(&data);
    file.close();
    // A file that cannot be read whole is refused by the key's own reader,
    // with its reason (not opened, too large).
    if (!whole)
        key->loadFromFile(fname, &data);
    // The certificates are read only from a file that has a certificate
    // block; of any other the key's blocks are walked once, by the key
    // reader and by the naming of the blocks left out.
    pemBundle pem;
    pemBundle::Outcome outcome = pemBundle::NoPem;
    if (data.count("-----BEGIN ") > 1)
        outcome = fileKind::look(data).holds(fileKind::Certificate) ? pem.read(data) : pemBundle::Read;
    if (outcome == pemBundle::Damaged && (pem.count() > 0 || LeftOutBlocks::holdsCertificateBlock(data)))
        throw LeftOutBlocks::damaged(fname, pem.damagedBlock());

    if (whole)
        key->loadFromBytes(fname, data);
    if (outcome == pemBundle::NoPem)
        return key.release();
    // The key taken may be a private key after a public one, or a public
    // key: the box names the one it is.
    const QString kind = LeftOutBlocks::kindOf(key.get());
    const QString leftOut = LeftOutBlocks::beside(
        key.get(), data, true,
        QString::fromUtf8("PEM文件以密钥开头时只取一个%1及文件中的证书，%1导入的是%2；").arg(kind, "%1"), fname);
    if (pem.count() == 0 && leftOut.isEmpty())
        return key.release();
    auto multi = std::make_unique<pki_multi>(fname);
    multi->append(key.release());
    multi->appendCertificates(pem, fname);
    multi->setLeftOut(leftOut);
    return multi.release();
}

pki_base *load_pem::loadOrThrow(const QString &fname)
{
    InputFile file(fname);
    if (!file.isOpen())
        throw errorEx(QString::fromUtf8("打开文件出错：") + fname +
                      (file.refusal().isEmpty() ? QString() : "\n" + file.refusal()));
    // The header may follow a long preamble (a printed certificate, a
    // comment block): the whole of the first sniffLimit bytes is searched.
    const QByteArray head = file.read(sniffLimit);
    file.close();
    if (head.size() <= 10)
        throw errorEx(QString::fromUtf8("文件被破坏：") + fname);
    QString text = QString::fromLatin1(head);
    std::unique_ptr<load_base> loader(pemLoaderFor(text));
    if (!loader) {
        // A DER file of a known kind is told so, with the page to use.
        const fileKind::Kind kind = fileKind::isDer(head) ? fileKind::of(head) : fileKind::Unknown;
        if (kind != fileKind::Unknown)
            throw errorEx(fileKind::refusal(fname, QString::fromUtf8("PEM文件"), kind,
                                            QString::fromUtf8("DER编码的")));
        throw errorEx(QString::fromUtf8("未知的PEM文件：") + fname);
    }
    // A certificate exported with its key starts with the key: its
    // certificates come along.
    if (dynamic_cast<load_key *>(loader.get()))
        return keyWithCertificates(fname);
    return loader->loadFile(fname);
}

pki_base *load_pem::loadFile(const QString &fname)
{
    try {
        return loadOrThrow(fname);
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
    return nullptr;
}
