#include "load_pem.h"

#include <QFile>

#include <memory>

#include "ShellBridge.h"
#include "errorEx.h"
#include "load_cert.h"
#include "load_crl.h"
#include "load_key.h"
#include "load_pkcs7.h"
#include "load_req.h"
#include "pki_base.h"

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
            // A certificate exported with its key starts with the key:
            // its certificates come along.
            return new load_key(load_key::withCertificates);
        }
    }
    return nullptr;
}

pki_base *load_pem::loadOrThrow(const QString &fname)
{
    QFile file(fname);
    if (!file.open(QIODevice::ReadOnly))
        throw errorEx(QString::fromUtf8("打开文件出错：") + fname);
    // The header may follow a long preamble (a printed certificate, a
    // comment block): the whole of the first sniffLimit bytes is searched.
    const QByteArray head = file.read(sniffLimit);
    file.close();
    if (head.size() <= 10)
        throw errorEx(QString::fromUtf8("文件被破坏：") + fname);
    QString text = QString::fromLatin1(head);
    std::unique_ptr<load_base> loader(pemLoaderFor(text));
    if (!loader)
        throw errorEx(QString::fromUtf8("未知的PEM文件：") + fname);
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
