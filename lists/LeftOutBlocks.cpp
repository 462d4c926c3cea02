#include "LeftOutBlocks.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "InputFile.h"
#include "WipeOnExit.h"
#include "fileKind.h"
#include "keyBlockWalk.h"
#include "openssl_ptr.h"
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
    qsizetype at = 0;
    QString label;
    while (pemBundle::beginLine(data, &at, &label)) {
        if (pemBundle::isCertLabel(label))
            return true;
    }
    return false;
}

QStringList LeftOutBlocks::lines(const pemBundle &pem, const QString &taken)
{
    QStringList out;
    // The named blocks in file order.
    auto left = pem.left().begin();
    auto broken = pem.broken().begin();
    while (left != pem.left().end() || broken != pem.broken().end()) {
        if (broken == pem.broken().end() || (left != pem.left().end() && left->number < broken->number))
            out << line(*left++, taken);
        else
            out << blockName(*broken++) + QString::fromUtf8("：已损坏，未导入");
    }
    const int all = pem.leftCount() + pem.brokenCount();
    if (all > out.size())
        out << QString::fromUtf8("……共%1个PEM块未导入，以上只列出其中%2个").arg(all).arg(out.size());
    return out;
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

namespace {

bool isPrivateKeyLabel(const QString &label)
{
    const Kind *k = kindOfLabel(label);
    return k && QString::fromUtf8(k->what) == QString::fromUtf8("私钥");
}

bool isPublicKeyLabel(const QString &label)
{
    const Kind *k = kindOfLabel(label);
    return k && QString::fromUtf8(k->what) == QString::fromUtf8("公钥");
}

// The key of a key block in the clear; null when it holds none.
EvpPkeyPtr keyOfBlock(const QString &label, const unsigned char *body, long len)
{
    const unsigned char *p = body;
    if (label == "PUBLIC KEY")
        return EvpPkeyPtr(d2i_PUBKEY(nullptr, &p, len));
    if (label == "RSA PUBLIC KEY")
        return EvpPkeyPtr(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
    if (label == "DSA PUBLIC KEY")
        return EvpPkeyPtr(d2i_PublicKey(EVP_PKEY_DSA, nullptr, &p, len));
    return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &p, len));
}

// Which key block a key came from, as the key readers take one: the first
// block of its part (private or public) that holds it, or, for a private
// key, an encrypted block met before any that holds it (its password was
// asked for). A key block in the clear that holds no key did not read.
// Decoding a key costs far more than finding its block: a block is decoded
// only while it may be the one taken, or while it will be named (named
// says so); past that it is counted by its label alone, so a file of
// thousands of keys costs about what one block more costs.
pemBundle::Fate keyFate(const pki_key *key, bool *found, bool named, const pemBundle::Block &block,
                        char *header, const unsigned char *body, long len)
{
    const bool priv = isPrivateKeyLabel(block.label);
    if (!priv && !isPublicKeyLabel(block.label))
        return pemBundle::Left;
    EVP_CIPHER_INFO cipher;
    const bool encrypted = block.label == "ENCRYPTED PRIVATE KEY" ||
                           (PEM_get_EVP_CIPHER_INFO(header, &cipher) == 1 && cipher.cipher);
    const bool ours = !*found && priv == key->isPrivKey();
    if (encrypted) {
        if (!ours || !priv)
            return pemBundle::Left;
        *found = true;
        return pemBundle::Taken;
    }
    if (!ours && !named)
        return pemBundle::Left;
    // No key is this large: its element would cost the decoders minutes.
    // Nor does any decoder get past a DER header that claims more than the
    // block holds; deciding that costs nothing, while each decoding of a
    // damaged block costs the library a millisecond.
    if (len > fileKind::MAX_KEY_BYTES || !keyBlockWalk::headerFits(body, len))
        return pemBundle::Broken;
    const EvpPkeyPtr held = keyOfBlock(block.label, body, len);
    if (!held)
        return pemBundle::Broken;
    if (ours && EVP_PKEY_eq(held.get(), key->getPublicKey()) == 1) {
        *found = true;
        return pemBundle::Taken;
    }
    return pemBundle::Left;
}

} // namespace

QString LeftOutBlocks::beside(const pki_base *item, const QByteArray &data, bool certificatesTaken,
                              const QString &lead, const QString &fname)
{
    const QString taken = kindOf(item);
    const auto *key = qobject_cast<const pki_key *>(item);
    pemBundle::Block own;
    bool found = false;
    pemBundle pem;
    ERR_set_mark();
    pem.read(data, pemBundle::LabelsOnly,
             [&](const pemBundle::Block &block, char *header, const unsigned char *body, long len) {
                 if (certificatesTaken && pemBundle::isCertLabel(block.label))
                     return pemBundle::Taken;
                 pemBundle::Fate fate = pemBundle::Left;
                 if (key) {
                     const bool named = pem.leftCount() + pem.brokenCount() < pemBundle::namedLimit;
                     fate = keyFate(key, &found, named, block, header, body, len);
                 } else if (!found) {
                     // A request or revocation list is read from the first
                     // block of its kind.
                     const Kind *k = kindOfLabel(block.label);
                     if (k && k->importable && taken == QString::fromUtf8(k->what))
                         fate = pemBundle::Taken;
                 }
                 if (fate == pemBundle::Taken) {
                     found = true;
                     own = block;
                 }
                 return fate;
             });
    ERR_pop_to_mark();
    if (!found)
        return QString();
    return text(lead.arg(blockName(own)), fname, lines(pem, taken));
}

pki_base *LeftOutBlocks::withOthers(std::unique_ptr<pki_base> item, const QString &fname)
{
    InputFile file(fname);
    QByteArray data;
    // It may hold a private key in the clear.
    const WipeOnExit wipe(data);
    // A file the item's reader took whole is read again only to be looked
    // at: one of a single block (or none) needs no second look.
    if (!file.readAll(&data) || data.count("-----BEGIN ") < 2)
        return item.release();
    const QString kind = kindOf(item.get());
    const QString leftOut =
        beside(item.get(), data, false, QString::fromUtf8("%1导入只取文件中的一个%1，导入的是%2；").arg(kind, "%1"), fname);
    if (leftOut.isEmpty())
        return item.release();
    auto multi = std::make_unique<pki_multi>(fname);
    multi->append(item.release());
    multi->setLeftOut(leftOut);
    return multi.release();
}
