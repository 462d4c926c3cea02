#include "keyBlockLook.h"

#include <QList>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ShellBridge.h"
#include "WipeOnExit.h"
#include "fileKind.h"
#include "openssl_ptr.h"

namespace {

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// The name of an object: its short name, or its dotted form when the
// library does not know it.
QString objectName(const ASN1_OBJECT *obj)
{
    const int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef)
        return QString::fromLatin1(OBJ_nid2sn(nid));
    char buf[128] = {};
    OBJ_obj2txt(buf, int(sizeof buf), obj, 1);
    return QString::fromLatin1(buf);
}

// The number of bits of the first INTEGER inside the SEQUENCE der (the
// prime of Diffie-Hellman parameters); 0 when there is none.
int firstIntegerBits(const QByteArray &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    long len = 0;
    int tag = 0, cls = 0;
    const unsigned char *q = p;
    if (ASN1_get_object(&q, &len, &tag, &cls, long(der.size())) & 0x80 || tag != V_ASN1_SEQUENCE)
        return 0;
    const long left = long(der.size()) - long(q - p);
    if (ASN1_get_object(&q, &len, &tag, &cls, left) & 0x80 || tag != V_ASN1_INTEGER || len <= 0)
        return 0;
    while (len > 0 && *q == 0) {
        q++;
        len--;
    }
    int bits = int(len - 1) * 8;
    for (unsigned char top = len > 0 ? *q : 0; top; top >>= 1)
        bits++;
    return len > 0 ? bits : 0;
}

// The smallest Diffie-Hellman prime the library takes.
const int MIN_DH_BITS = 512;

// What the algorithm of a PKCS#8 key names, when it or its parameters are
// what the library cannot take: an algorithm it does not know, an EC curve
// it does not know, a Diffie-Hellman prime too small for it. Empty for
// anything else, which is then damaged.
QString algorithmOf(const X509_ALGOR *alg)
{
    const ASN1_OBJECT *obj = nullptr;
    int ptype = 0;
    const void *pval = nullptr;
    X509_ALGOR_get0(&obj, &ptype, &pval, alg);
    const int nid = OBJ_obj2nid(obj);
    if (nid == NID_X9_62_id_ecPublicKey) {
        const auto *curve = static_cast<const ASN1_OBJECT *>(pval);
        if (ptype == V_ASN1_OBJECT && OBJ_obj2nid(curve) == NID_undef)
            return text("EC私钥，其曲线%1是库不认识的").arg(objectName(curve));
        return QString();
    }
    if (nid == NID_dhKeyAgreement || nid == NID_dhpublicnumber) {
        if (ptype != V_ASN1_SEQUENCE)
            return QString();
        const auto *params = static_cast<const ASN1_STRING *>(pval);
        const int bits = firstIntegerBits(
            QByteArray(reinterpret_cast<const char *>(ASN1_STRING_get0_data(params)), ASN1_STRING_length(params)));
        if (bits <= 0 || bits >= MIN_DH_BITS)
            return QString();
        return text("Diffie-Hellman私钥（%1位，库不接受少于%2位的）").arg(bits).arg(MIN_DH_BITS);
    }
    if (nid != NID_undef && EVP_PKEY_asn1_find(nullptr, nid))
        return QString();
    return text("%1私钥").arg(objectName(obj));
}

} // namespace

QString keyBlockLook::heldBy(const QByteArray &data, qsizetype at, int number, const QByteArray &label)
{
    const qsizetype end = data.indexOf("-----END ", at);
    if (at < 0 || end < 0)
        return QString();
    qsizetype stop = data.indexOf('\n', end);
    stop = stop < 0 ? data.size() : stop + 1;
    if (stop - at > fileKind::MAX_KEY_PEM_TEXT)
        return QString();
    const QByteArray block = QByteArray::fromRawData(data.constData() + at, stop - at);
    const QString name = text("第%1个PEM块（%2）").arg(number).arg(QString::fromLatin1(label));
    const bool priv = label.endsWith("PRIVATE KEY");

    // The block alone, as the readers would have read it: never prompting.
    ERR_set_mark();
    BioPtr bio(BIO_new_mem_buf(block.constData(), int(block.size())));
    EvpPkeyPtr alone;
    if (bio && priv)
        alone.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, ShellBridge::passRefuse, nullptr));
    else if (bio && label == "PUBLIC KEY")
        alone.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, ShellBridge::passRefuse, nullptr));
    ERR_pop_to_mark();
    if (alone) {
        const QString kind = text("%1%2").arg(QString::fromLatin1(EVP_PKEY_get0_type_name(alone.get())),
                                             text(priv ? "私钥" : "公钥"));
        return text("%1本身是有效的%2，但读取器在文件中读不到它：它前面有%3字节不是PEM文本的内容（例如二进制数据），"
                    "读取器无法越过；请删除这些内容后再导入")
            .arg(name, kind)
            .arg(at);
    }
    // What a PKCS#8 block's algorithm names.
    if (label != "PRIVATE KEY")
        return QString();
    QByteArray body;
    const WipeOnExit wipe(body);
    for (const QByteArray &line : block.split('\n')) {
        if (line.startsWith("-----") || line.contains(':'))
            continue;
        body += line.trimmed();
    }
    QByteArray der = QByteArray::fromBase64(body);
    const WipeOnExit wipeDer(der);
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    ERR_set_mark();
    Pkcs8PrivPtr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(der.size())));
    const X509_ALGOR *alg = nullptr;
    const bool known = p8 && PKCS8_pkey_get0(nullptr, nullptr, nullptr, &alg, p8.get()) == 1 && alg;
    ERR_pop_to_mark();
    const QString what = known ? algorithmOf(alg) : QString();
    if (what.isEmpty())
        return QString();
    return text("%1是%2，库无法读取这样的密钥，本程序也只能使用RSA和DSA密钥").arg(name, what);
}
