#include "fileKind.h"

#include <cstring>
#include <limits>

#include <openssl/evp.h>

#include "keyValues.h"

namespace {

const unsigned char INTEGER = 0x02;
const unsigned char BIT_STRING = 0x03;
const unsigned char OCTET_STRING = 0x04;
const unsigned char OID = 0x06;
const unsigned char UTC_TIME = 0x17;
const unsigned char GENERALIZED_TIME = 0x18;
const unsigned char SEQUENCE = 0x30;
const unsigned char CONTEXT_0 = 0xa0;

// A PVK file starts with its magic number, little-endian.
const char PVK_MAGIC[] = "\x1e\xf1\xb5\xb0";
// 1.2.840.113549.1.7: every PKCS#7 content type lies below it.
const char PKCS7_OID[] = "\x2a\x86\x48\x86\xf7\x0d\x01\x07";

// One DER element seen by its header only. Its end may lie past the bytes
// at hand (a file's head), never past its parent's.
struct Tlv {
    unsigned char tag = 0;
    qsizetype body = 0;
    qsizetype end = 0;
};

// The element at pos inside a parent ending at limit; false when no header
// can be read there. An indefinite length (BER) runs to the parent's end.
bool readTlv(const QByteArray &d, qsizetype pos, qsizetype limit, Tlv *t)
{
    const auto *p = reinterpret_cast<const unsigned char *>(d.constData());
    const qsizetype have = qMin(qsizetype(d.size()), limit);
    if (pos + 2 > have || (p[pos] & 0x1f) == 0x1f)
        return false;
    t->tag = p[pos];
    qsizetype len = p[pos + 1];
    qsizetype hdr = 2;
    if (len == 0x80) {
        if (!(t->tag & 0x20))
            return false;
        t->body = pos + hdr;
        t->end = limit;
        return true;
    }
    if (len & 0x80) {
        const int n = int(len & 0x7f);
        if (n > 4 || pos + 2 + n > have)
            return false;
        len = 0;
        for (int i = 0; i < n; i++)
            len = (len << 8) | p[pos + 2 + i];
        hdr += n;
    }
    if (len > limit - pos - hdr)
        return false;
    t->body = pos + hdr;
    t->end = t->body + len;
    return true;
}

// The first max children of t whose headers are at hand; *whole is set
// when they are all the children there are.
int childrenOf(const QByteArray &d, const Tlv &t, Tlv *out, int max, bool *whole)
{
    int n = 0;
    qsizetype pos = t.body;
    *whole = false;
    while (n < max) {
        if (pos >= t.end || (pos + 1 < d.size() && d.at(pos) == 0 && d.at(pos + 1) == 0)) {
            *whole = true;
            break;
        }
        if (!readTlv(d, pos, t.end, &out[n]))
            break;
        pos = out[n].end;
        n++;
    }
    if (n == max && pos >= t.end)
        *whole = true;
    return n;
}

bool isSmallInteger(const QByteArray &d, const Tlv &t, int value)
{
    return t.tag == INTEGER && t.end - t.body == 1 && t.body < d.size() &&
           static_cast<unsigned char>(d.at(t.body)) == value;
}

bool isPkcs7Oid(const QByteArray &d, const Tlv &t)
{
    const qsizetype prefix = sizeof PKCS7_OID - 1;
    return t.tag == OID && t.end - t.body == prefix + 1 && t.body + prefix <= d.size() &&
           memcmp(d.constData() + t.body, PKCS7_OID, size_t(prefix)) == 0;
}

// Why the n INTEGERs c, all at hand, cannot be an RSA public key (two) or
// a DSA public value with its parameters (four); empty when they can.
// Values beyond a file's head are not judged.
QString publicValuesFlaw(const QByteArray &d, const Tlv *c, int n)
{
    QList<QByteArray> ints;
    for (int i = 0; i < n; i++) {
        if (c[i].end > d.size())
            return QString();
        ints << QByteArray::fromRawData(d.constData() + c[i].body, c[i].end - c[i].body);
    }
    return keyValues::flaw(n == 2 ? EVP_PKEY_RSA : EVP_PKEY_DSA, ints);
}

bool isTime(unsigned char tag)
{
    return tag == UTC_TIME || tag == GENERALIZED_TIME;
}

// A signed structure: what is signed, its algorithm and the signature; the
// shape of the signed part tells certificates, lists and requests apart.
fileKind::Kind signedKind(const QByteArray &d, const Tlv &tbs)
{
    Tlv c[4];
    bool whole = false;
    const int n = childrenOf(d, tbs, c, 4, &whole);
    if (n >= 1 && c[0].tag == CONTEXT_0)
        return fileKind::Certificate;
    if (n >= 3 && c[0].tag == SEQUENCE && c[1].tag == SEQUENCE && isTime(c[2].tag))
        return fileKind::Crl;
    if (n < 3 || c[0].tag != INTEGER || c[1].tag != SEQUENCE || c[2].tag != SEQUENCE)
        return fileKind::Unknown;
    if (n == 3 && whole && isSmallInteger(d, c[0], 0))
        return fileKind::Request;
    if (n < 4)
        return fileKind::Unknown;
    if (c[3].tag == SEQUENCE)
        return fileKind::Certificate;
    if (isTime(c[3].tag))
        return fileKind::Crl;
    if (c[3].tag == CONTEXT_0 && isSmallInteger(d, c[0], 0))
        return fileKind::Request;
    return fileKind::Unknown;
}

fileKind::Kind derKind(const QByteArray &d, QString *valueFlaw)
{
    if (d.startsWith(PVK_MAGIC))
        return fileKind::PrivateKey;
    Tlv top;
    if (!readTlv(d, 0, std::numeric_limits<qsizetype>::max(), &top) || top.tag != SEQUENCE)
        return fileKind::Unknown;
    Tlv c[10];
    bool whole = false;
    const int n = childrenOf(d, top, c, 10, &whole);
    if (n == 0)
        return fileKind::Unknown;
    if (isPkcs7Oid(d, c[0]))
        return fileKind::Pkcs7;
    if (n >= 2 && isSmallInteger(d, c[0], 3) && c[1].tag == SEQUENCE) {
        Tlv content[1];
        bool all = false;
        if (childrenOf(d, c[1], content, 1, &all) == 1 && isPkcs7Oid(d, content[0]))
            return fileKind::Pkcs12;
    }
    // What is signed, its algorithm and the signature; of a file's head
    // only the first may be at hand.
    const bool signedShape =
        c[0].tag == SEQUENCE && (!whole || n == 3) && (n < 2 || c[1].tag == SEQUENCE) &&
        (n < 3 || c[2].tag == BIT_STRING);
    if (signedShape) {
        const fileKind::Kind k = signedKind(d, c[0]);
        if (k != fileKind::Unknown)
            return k;
    }
    if (!whole)
        return fileKind::Unknown;
    // Keys are small: all of their top level is at hand.
    int integers = 0;
    while (integers < n && c[integers].tag == INTEGER)
        integers++;
    if (integers == n) {
        // RSAPublicKey; the DSA public value with p, q and g; the
        // traditional RSA and DSA private keys, version 0 first. The bare
        // public forms name no algorithm: Diffie-Hellman parameters and
        // signatures have their shape, and only the values tell.
        if (n == 2 || n == 4) {
            const QString flaw = publicValuesFlaw(d, c, n);
            if (flaw.isEmpty())
                return fileKind::PublicKey;
            *valueFlaw = QString::fromUtf8("%1个整数的序列，其数值不能构成%2公钥：%3")
                             .arg(n)
                             .arg(n == 2 ? "RSA" : "DSA", flaw);
            return fileKind::Unknown;
        }
        if ((n == 6 || n == 9) && isSmallInteger(d, c[0], 0))
            return fileKind::PrivateKey;
        return fileKind::Unknown;
    }
    // PKCS#8, plain and encrypted; SubjectPublicKeyInfo.
    if (n >= 3 && (isSmallInteger(d, c[0], 0) || isSmallInteger(d, c[0], 1)) && c[1].tag == SEQUENCE &&
        c[2].tag == OCTET_STRING)
        return fileKind::PrivateKey;
    if (n == 2 && c[0].tag == SEQUENCE && c[1].tag == OCTET_STRING)
        return fileKind::PrivateKey;
    if (n == 2 && c[0].tag == SEQUENCE && c[1].tag == BIT_STRING)
        return fileKind::PublicKey;
    return fileKind::Unknown;
}

// The kind a PEM label names; Unknown for any other label.
fileKind::Kind labelKind(const char *label, qsizetype len)
{
    static const struct {
        const char *label;
        fileKind::Kind kind;
    } labels[] = {
        { "ANY PRIVATE KEY", fileKind::PrivateKey },
        { "RSA PRIVATE KEY", fileKind::PrivateKey },
        { "DSA PRIVATE KEY", fileKind::PrivateKey },
        { "EC PRIVATE KEY", fileKind::PrivateKey },
        { "ENCRYPTED PRIVATE KEY", fileKind::PrivateKey },
        { "PRIVATE KEY", fileKind::PrivateKey },
        { "PUBLIC KEY", fileKind::PublicKey },
        { "RSA PUBLIC KEY", fileKind::PublicKey },
        { "DSA PUBLIC KEY", fileKind::PublicKey },
        { "CERTIFICATE", fileKind::Certificate },
        { "X509 CERTIFICATE", fileKind::Certificate },
        { "TRUSTED CERTIFICATE", fileKind::Certificate },
        { "CERTIFICATE REQUEST", fileKind::Request },
        { "NEW CERTIFICATE REQUEST", fileKind::Request },
        { "X509 CRL", fileKind::Crl },
        { "PKCS7", fileKind::Pkcs7 },
    };
    for (const auto &l : labels) {
        if (qsizetype(strlen(l.label)) == len && memcmp(label, l.label, size_t(len)) == 0)
            return l.kind;
    }
    // "<type> PRIVATE KEY" of any other key type the library reads in this
    // form: a key of a type it cannot take is refused as such.
    static const char suffix[] = " PRIVATE KEY";
    const qsizetype typeLen = len - qsizetype(sizeof suffix - 1);
    if (typeLen > 0 && memcmp(label + typeLen, suffix, sizeof suffix - 1) == 0 &&
        EVP_PKEY_asn1_find_str(nullptr, label, int(typeLen)))
        return fileKind::PrivateKey;
    return fileKind::Unknown;
}

// Where "-----BEGIN " next stands in d from from on; -1 when nowhere. Its
// first dash is looked for with the C library's memchr: base64 holds no
// dashes, so the search crosses a PEM file of hundreds of megabytes at
// about the speed of reading it.
qsizetype nextBegin(const QByteArray &d, qsizetype from)
{
    static const char begin[] = "-----BEGIN ";
    const qsizetype len = qsizetype(sizeof begin - 1);
    if (from < 0 || d.size() - from < len)
        return -1;
    const char *const base = d.constData();
    const char *const last = base + d.size() - len;
    for (const char *p = base + from; p <= last;) {
        p = static_cast<const char *>(memchr(p, '-', size_t(last - p + 1)));
        if (!p)
            break;
        if (memcmp(p, begin, size_t(len)) == 0)
            return p - base;
        p++;
    }
    return -1;
}

// The length of the text of the block whose label starts at at: up to its
// END line, or to the next BEGIN line (next, -1 for none) or the file's end
// when it has none. Only a block longer than any key's is searched for its
// END line, and only until one is taken for oversized: the pass stays one.
qsizetype blockTextLength(const QByteArray &d, qsizetype at, qsizetype next)
{
    const qsizetype end = next < 0 ? d.size() : next;
    if (end - at <= fileKind::MAX_KEY_PEM_TEXT)
        return end - at;
    const qsizetype endLine = d.indexOf("-----END ", at);
    return endLine < 0 || endLine > end ? end - at : endLine - at;
}

// One pass from block to block. The first block whose label names a kind
// gives the file's kind, unless a key block follows: a key file may carry
// its certificate in front of the key.
void pemLook(const QByteArray &d, fileKind::Look *look)
{
    // Longer than any label named above.
    const qsizetype MAX_LABEL = 64;
    fileKind::Kind first = fileKind::Unknown, key = fileKind::Unknown;
    bool labelSeen = false;
    int number = 0;
    for (qsizetype begin = nextBegin(d, 0), next = -1; begin >= 0; begin = next) {
        const qsizetype at = begin + qsizetype(sizeof "-----BEGIN " - 1);
        next = nextBegin(d, at);
        // The label ends at the first "-----" on its line.
        const qsizetype last = qMin(qsizetype(d.size()) - 5, at + MAX_LABEL);
        qsizetype end = at;
        while (end <= last && d.at(end) != '\n' && memcmp(d.constData() + end, "-----", 5) != 0)
            end++;
        if (end > last || d.at(end) == '\n')
            continue;
        // The library's label is a C string.
        const char *label = d.constData() + at;
        const void *nul = memchr(label, '\0', size_t(end - at));
        const qsizetype len = nul ? static_cast<const char *>(nul) - label : end - at;
        if (!labelSeen) {
            look->firstLabel = QByteArray(label, len);
            labelSeen = true;
        }
        const fileKind::Kind k = labelKind(label, len);
        if (fileKind::isKey(k) && look->oversizedKeyAt < 0) {
            const qsizetype length = blockTextLength(d, at, next);
            if (length > fileKind::MAX_KEY_PEM_TEXT) {
                look->oversizedKeyAt = begin;
                look->oversizedKeyBlock = number + 1;
                look->oversizedKeyLength = length;
                look->oversizedKeyLabel = QByteArray(label, len);
            }
        }
        look->blocks |= 1u << k;
        static const char encrypted[] = "ENCRYPTED PRIVATE KEY";
        if (len == qsizetype(sizeof encrypted - 1) && memcmp(label, encrypted, size_t(len)) == 0)
            look->encryptedPkcs8 = true;
        number++;
        if (fileKind::isKey(k) && key == fileKind::Unknown) {
            key = k;
            look->firstKeyBlock = number;
            look->firstKeyLabel = QByteArray(label, len);
            look->firstKeyAt = at - qsizetype(sizeof "-----BEGIN " - 1);
        }
        if (k == fileKind::PrivateKey && look->firstPrivateKeyBlock == 0) {
            look->firstPrivateKeyBlock = number;
            look->firstPrivateKeyLabel = QByteArray(label, len);
            look->firstPrivateKeyAt = begin;
        }
        if (first == fileKind::Unknown)
            first = k;
    }
    look->kind = key != fileKind::Unknown ? key : first;
}

} // namespace

bool fileKind::isDer(const QByteArray &data)
{
    return nextBegin(data, 0) < 0;
}

fileKind::Look fileKind::look(const QByteArray &data)
{
    Look look;
    look.der = isDer(data);
    if (look.der)
        look.kind = derKind(data, &look.valueFlaw);
    else
        pemLook(data, &look);
    return look;
}

fileKind::KeyOuter fileKind::keyOuter(const QByteArray &data)
{
    KeyOuter outer;
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    if (data.isEmpty() || p[0] != SEQUENCE)
        return outer;
    Tlv top;
    if (data.size() >= 2 && p[1] == 0x80) {
        outer.flaw = QString::fromUtf8("其外层SEQUENCE是不定长度的（BER编码），密钥从不这样编码");
        return outer;
    }
    if (!readTlv(data, 0, std::numeric_limits<qsizetype>::max(), &top)) {
        outer.flaw = QString::fromUtf8("其外层SEQUENCE的头部无法读取");
        return outer;
    }
    if (top.end > data.size()) {
        outer.flaw = QString::fromUtf8("其外层SEQUENCE声明的长度（%1字节）超出了文件（%2字节）")
                         .arg(top.end - top.body)
                         .arg(data.size());
        return outer;
    }
    // The top-level elements, one more than any key has.
    const int MAX_ELEMENTS = 10;
    unsigned char tags[MAX_ELEMENTS] = {};
    int n = 0;
    for (qsizetype pos = top.body; pos < top.end; n++) {
        Tlv c;
        if (n == MAX_ELEMENTS) {
            outer.flaw = QString::fromUtf8("其外层SEQUENCE中的元素多于%1个，密钥没有这么多").arg(MAX_ELEMENTS);
            return outer;
        }
        if (!readTlv(data, pos, top.end, &c)) {
            outer.flaw = QString::fromUtf8("其外层SEQUENCE的第%1个元素无法读取").arg(n + 1);
            return outer;
        }
        tags[n] = c.tag;
        pos = c.end;
    }
    const bool keyShape = (n > 0 && tags[0] == INTEGER) ||
                          (n == 2 && tags[0] == SEQUENCE && (tags[1] == OCTET_STRING || tags[1] == BIT_STRING));
    if (!keyShape) {
        outer.flaw = QString::fromUtf8("其外层SEQUENCE的元素不构成任何密钥的结构");
        return outer;
    }
    if (top.end - top.body > fileKind::MAX_KEY_BYTES) {
        outer.flaw = QString::fromUtf8("其外层SEQUENCE声明的长度（%1字节）比任何密钥的编码都大（密钥不超过%2字节）")
                         .arg(top.end - top.body)
                         .arg(fileKind::MAX_KEY_BYTES);
        return outer;
    }
    outer.length = top.end;
    return outer;
}

QString fileKind::word(Kind k)
{
    switch (k) {
    case Certificate:
        return QString::fromUtf8("证书");
    case Request:
        return QString::fromUtf8("证书申请");
    case Crl:
        return QString::fromUtf8("吊销列表");
    case Pkcs7:
        return QString::fromUtf8("PKCS#7文件");
    case Pkcs12:
        return QString::fromUtf8("PKCS#12文件");
    case PrivateKey:
        return QString::fromUtf8("私钥");
    case PublicKey:
        return QString::fromUtf8("公钥");
    case Unknown:
        break;
    }
    return QString();
}

QString fileKind::refusal(const QString &fname, const QString &what, Kind k, const QString &form)
{
    QString text = QString::fromUtf8("'%1'不是%2").arg(fname, what);
    if (k != Unknown)
        text += QString::fromUtf8("：它看起来是一个%1%2，请在相应的页面导入").arg(form, word(k));
    return text + QString::fromUtf8("。");
}
