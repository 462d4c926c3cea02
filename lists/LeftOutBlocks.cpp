#include "LeftOutBlocks.h"

#include <QFile>

#include <openssl/crypto.h>

#include "pki_base.h"
#include "pki_key.h"
#include "pki_multi.h"

namespace {

struct Kind {
    const char *label;
    const char *what;
    // Where it is imported, or why it is not imported anywhere.
    const char *why;
    bool importable;
};

const Kind kinds[] = {
    { "CERTIFICATE", "证书", "请在“证书维护”页导入", true },
    { "X509 CERTIFICATE", "证书", "请在“证书维护”页导入", true },
    { "TRUSTED CERTIFICATE", "证书", "请在“证书维护”页导入", true },
    { "PRIVATE KEY", "私钥", "请在“私钥维护”页导入", true },
    { "ENCRYPTED PRIVATE KEY", "私钥", "请在“私钥维护”页导入", true },
    { "ANY PRIVATE KEY", "私钥", "请在“私钥维护”页导入", true },
    { "RSA PRIVATE KEY", "私钥", "请在“私钥维护”页导入", true },
    { "DSA PRIVATE KEY", "私钥", "请在“私钥维护”页导入", true },
    { "EC PRIVATE KEY", "私钥", "不支持此类密钥", false },
    { "PUBLIC KEY", "公钥", "请在“私钥维护”页导入", true },
    { "RSA PUBLIC KEY", "公钥", "请在“私钥维护”页导入", true },
    { "DSA PUBLIC KEY", "公钥", "请在“私钥维护”页导入", true },
    { "CERTIFICATE REQUEST", "证书申请", "请在“证书申请”页导入", true },
    { "NEW CERTIFICATE REQUEST", "证书申请", "请在“证书申请”页导入", true },
    { "X509 CRL", "吊销列表", "请在“吊销列表”页导入", true },
    { "PKCS7", "PKCS#7结构", "请用“导入PKCS#7”导入", true },
};

const Kind *kindOfLabel(const QString &label)
{
    for (const Kind &k : kinds)
        if (label == QLatin1String(k.label))
            return &k;
    return nullptr;
}

bool isKey(const QString &what)
{
    return what == QString::fromUtf8("私钥") || what == QString::fromUtf8("公钥");
}

QString blockName(const pemBundle::Block &block)
{
    return block.label.isEmpty() ? QString::fromUtf8("第%1个PEM块").arg(block.number)
                                 : QString::fromUtf8("第%1个PEM块（%2）").arg(block.number).arg(block.label);
}

} // namespace

QString LeftOutBlocks::line(const pemBundle::Block &block, const QString &taken)
{
    const QString text = blockName(block);
    const Kind *k = kindOfLabel(block.label);
    if (!k)
        return text + QString::fromUtf8("：无法识别的内容");
    const QString what = QString::fromUtf8(k->what);
    QString why = QString::fromUtf8(k->why);
    if (k->importable && what == taken)
        why = QString::fromUtf8("一个文件只导入一个%1").arg(what);
    // A public key beside the private key taken: the key page would take
    // that private key again.
    else if (k->importable && isKey(what) && isKey(taken))
        why = QString::fromUtf8("一个文件只导入一个密钥");
    return text + QString::fromUtf8("：%1，%2").arg(what, why);
}

QString LeftOutBlocks::text(const QString &lead, const QString &fname, const QStringList &lines)
{
    if (lines.isEmpty())
        return QString();
    return lead + QString::fromUtf8("'%1'中以下内容未导入：\n").arg(fname) + lines.join('\n');
}

errorEx LeftOutBlocks::damaged(const QString &fname, const pemBundle::Block &block)
{
    return errorEx(QString::fromUtf8("'%1'的%2已损坏，此文件未导入。").arg(fname, blockName(block)));
}

bool LeftOutBlocks::holdsCertificateBlock(const QByteArray &data)
{
    return data.contains("-----BEGIN CERTIFICATE-----") ||
           data.contains("-----BEGIN X509 CERTIFICATE-----") ||
           data.contains("-----BEGIN TRUSTED CERTIFICATE-----");
}

QString LeftOutBlocks::kindOf(const pki_base *item)
{
    if (const auto *key = qobject_cast<const pki_key *>(item))
        return QString::fromUtf8(key->isPubKey() ? "公钥" : "私钥");
    const QString cls = item->getClassName();
    if (cls == "pki_x509req")
        return QString::fromUtf8("证书申请");
    if (cls == "pki_crl")
        return QString::fromUtf8("吊销列表");
    return QString();
}

QStringList LeftOutBlocks::beside(const pki_base *item, const pemBundle &pem,
                                  pemBundle::Outcome outcome, bool certificatesTaken)
{
    const QString taken = kindOf(item);
    // The item's readers take the first block of its kind.
    int own = 0;
    for (const pemBundle::Block &b : pem.all()) {
        const Kind *k = kindOfLabel(b.label);
        if (k && k->importable && taken == QString::fromUtf8(k->what)) {
            own = b.number;
            break;
        }
    }
    if (own == 0)
        return {};
    QStringList lines;
    for (const pemBundle::Block &b : pem.all()) {
        if (b.number == own || (certificatesTaken && pemBundle::isCertLabel(b.label)))
            continue;
        lines << line(b, taken);
    }
    if (outcome == pemBundle::Damaged)
        lines << blockName(pem.damagedBlock()) + QString::fromUtf8("：已损坏，它及其后的内容未读取");
    return lines;
}

pki_base *LeftOutBlocks::withOthers(std::unique_ptr<pki_base> item, const QString &fname)
{
    QFile file(fname);
    QByteArray data;
    // A file the item's reader took whole is read again only to be looked
    // at: one of a single block (or none) needs no second look.
    if (!file.open(QIODevice::ReadOnly) || !pki_base::readWithinLimit(file, &data) ||
        data.count("-----BEGIN ") < 2) {
        OPENSSL_cleanse(data.data(), size_t(data.size()));
        return item.release();
    }
    pemBundle pem;
    const pemBundle::Outcome outcome = pem.read(data, pemBundle::LabelsOnly);
    // It may hold a private key in the clear.
    OPENSSL_cleanse(data.data(), size_t(data.size()));
    const QString kind = kindOf(item.get());
    const QStringList lines = beside(item.get(), pem, outcome, false);
    if (lines.isEmpty())
        return item.release();
    auto multi = std::make_unique<pki_multi>(fname);
    multi->append(item.release());
    multi->setLeftOut(text(QString::fromUtf8("%1导入只取文件中的一个%1，").arg(kind), fname, lines));
    return multi.release();
}
