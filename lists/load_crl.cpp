/*
 * Loads one revocation list per file, then passes it to LeftOutBlocks::withOthers together with
 * the file name.
 */
#include "load_crl.h"

#include <memory>

#include "LeftOutBlocks.h"
#include "pki_crl.h"

load_crl::load_crl()
{
    setOwn(QString::fromUtf8("吊销列表( *.pem *.der *.crl );;"),
           QString::fromUtf8("导入证书吊销列表"));
}

pki_base *load_crl::loadFile(const QString &fname)
{
    // A throwing load frees the new item.
    std::unique_ptr<pki_crl> item(new pki_crl(fname));
    item->loadFromFile(fname);
    return LeftOutBlocks::withOthers(std::move(item), fname);
}
