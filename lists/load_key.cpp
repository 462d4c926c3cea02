#include "load_key.h"

#include <QFile>

#include <memory>

#include <openssl/crypto.h>

#include "LeftOutBlocks.h"
#include "pemBundle.h"
#include "pki_key.h"
#include "pki_multi.h"

load_key::load_key(Certificates certificates_)
    : certificates(certificates_)
{
    setOwn(QString::fromUtf8("PKI密钥( *.pem *.der *.key );;PKCS#8密钥( *.p8 *.pk8 );;微软格式密钥( *.pvk );;"),
           QString::fromUtf8("导入私钥"));
}

pki_base *load_key::loadFile(const QString &fname)
{
    std::unique_ptr<pki_key> key(new pki_key(QString(), EVP_PKEY_RSA));
    if (certificates == keyOnly) {
        key->loadFromFile(fname);
        return LeftOutBlocks::withOthers(std::move(key), fname);
    }

    // The blocks are looked at before the key: a damaged certificate
    // refuses the file before any password is asked for.
    QByteArray data;
    QFile file(fname);
    pemBundle pem;
    pemBundle::Outcome outcome = pemBundle::NoPem;
    bool certBlocks = false;
    if (file.open(QIODevice::ReadOnly) && pki_base::readWithinLimit(file, &data) &&
        data.count("-----BEGIN ") > 1) {
        outcome = pem.read(data);
        certBlocks = LeftOutBlocks::holdsCertificateBlock(data);
    }
    // It may hold a private key in the clear.
    OPENSSL_cleanse(data.data(), size_t(data.size()));
    file.close();
    if (outcome == pemBundle::Damaged && (pem.count() > 0 || certBlocks))
        throw LeftOutBlocks::damaged(fname, pem.damagedBlock());

    key->loadFromFile(fname);
    if (outcome == pemBundle::NoPem)
        return key.release();
    const QStringList lines = LeftOutBlocks::beside(key.get(), pem, outcome, true);
    if (pem.count() == 0 && lines.isEmpty())
        return key.release();
    auto multi = std::make_unique<pki_multi>(fname);
    multi->append(key.release());
    multi->appendCertificates(pem, fname);
    multi->setLeftOut(LeftOutBlocks::text(QString::fromUtf8("PEM文件以私钥开头时只取此私钥及文件中的证书，"), fname, lines));
    return multi.release();
}
