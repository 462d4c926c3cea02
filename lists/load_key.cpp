#include "load_key.h"

#include <memory>

#include "LeftOutBlocks.h"
#include "WipeOnExit.h"
#include "pki_key.h"
#include "pki_multi.h"

load_key::load_key()
{
    setOwn(QString::fromUtf8("PKI密钥( *.pem *.der *.key );;PKCS#8密钥( *.p8 *.pk8 );;微软格式密钥( *.pvk );;"),
           QString::fromUtf8("导入RSA私钥"));
}

pki_base *load_key::loadFile(const QString &fname)
{
    std::unique_ptr<pki_key> key(new pki_key(QString(), EVP_PKEY_RSA));
    // The file is read once: the blocks the key did not come from are
    // named from the same bytes.
    QByteArray data;
    // It may hold a private key in the clear.
    const WipeOnExit wipe(data);
    key->loadFromFile(fname, &data);
    if (data.count("-----BEGIN ") < 2)
        return key.release();
    const QString kind = LeftOutBlocks::kindOf(key.get());
    const QString leftOut = LeftOutBlocks::beside(
        key.get(), data, false, QString::fromUtf8("%1导入只取文件中的一个%1，导入的是%2；").arg(kind, "%1"), fname);
    if (leftOut.isEmpty())
        return key.release();
    auto multi = std::make_unique<pki_multi>(fname);
    multi->append(key.release());
    multi->setLeftOut(leftOut);
    return multi.release();
}
