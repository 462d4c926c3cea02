#include "pki_key.h"

#include <QFile>
#include <QPixmap>
#include <QProgressBar>

#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "MessageBox.h"
#include "ShellBridge.h"
#include "db_file.h"
#include "db_reader.h"
#include "derOf.h"
#include "fileKind.h"
#include "kdfBudget.h"
#include "pki_pvk.h"
#include "WipeOnExit.h"
#include "x509Light.h"

QPixmap *pki_key::icons[2] = { nullptr, nullptr };
char pki_key::dbPassword[MAX_PASS_LENGTH] = { 0 };
char pki_key::oldDbPassword[MAX_PASS_LENGTH] = { 0 };
QString pki_key::dbPasswordHash;

namespace {

const int SALT_LEN = 8;
const int CIPHER_KEY_LEN = 24;

// Bytes that held a secret are wiped before they are released.
class SecretBytes
{
public:
    explicit SecretBytes(size_t n) : bytes(n, 0) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;
    unsigned char *data() { return bytes.data(); }
    char *chars() { return reinterpret_cast<char *>(bytes.data()); }
    int size() const { return int(bytes.size()); }

private:
    std::vector<unsigned char> bytes;
};

// Forwards a library password request to a callback and remembers whether
// it was asked and whether the operator cancelled, so that a cancelled or
// wrong password can be told apart from a file nobody could read.
// It also keeps what was typed, so that a reader can try the same password
// in a second form without asking again (replay).
struct PromptTracker {
    pem_password_cb *cb;
    pass_info *info;
    bool asked = false;
    bool cancelled = false;
    QByteArray given;
    QByteArray replay;

    PromptTracker(pem_password_cb *c, pass_info *i) : cb(c), info(i) {}
    ~PromptTracker()
    {
        OPENSSL_cleanse(given.data(), size_t(given.size()));
        OPENSSL_cleanse(replay.data(), size_t(replay.size()));
    }
    PromptTracker(const PromptTracker &) = delete;
    PromptTracker &operator=(const PromptTracker &) = delete;

    static int forward(char *buf, int size, int rwflag, void *u)
    {
        auto *t = static_cast<PromptTracker *>(u);
        if (!t->replay.isEmpty()) {
            if (t->replay.size() > size)
                return -1;
            memcpy(buf, t->replay.constData(), size_t(t->replay.size()));
            return int(t->replay.size());
        }
        // The library may try again after a cancel; the operator said no.
        if (!t->cb || t->cancelled)
            return -1;
        t->asked = true;
        int r = t->cb(buf, size, rwflag, t->info);
        if (r < 0) {
            t->cancelled = true;
            return r;
        }
        r = qMin(r, size);
        OPENSSL_cleanse(t->given.data(), size_t(t->given.size()));
        t->given = QByteArray(buf, r);
        return r;
    }
};

// The library's key readers ask for a password with buffers of
// PEM_BUFSIZE bytes: every password the prompt takes for a file fits.
static_assert(MAX_READ_PASS_LENGTH <= PEM_BUFSIZE, "a file's password would be cut");

int keygenProgress(EVP_PKEY_CTX *ctx)
{
    auto *bar = static_cast<QProgressBar *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (bar)
        bar->setValue(bar->value() + 1);
    return 1;
}

// The cipher key of an encrypted private part: the 8 salt bytes double as
// the CBC initialisation vector.
bool deriveCipherKey(const unsigned char *salt, const char *pass, unsigned char *out)
{
    return EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_sha1(), salt,
                          reinterpret_cast<const unsigned char *>(pass), int(strlen(pass)), 1,
                          out, nullptr) == CIPHER_KEY_LEN;
}

// An encoding made by the library in one pass (its encoders are costly to
// set up, so the length is never asked for separately); a secret one is
// wiped when released.
class LibraryDer
{
public:
    explicit LibraryDer(bool secret = false) : secret(secret) {}
    ~LibraryDer()
    {
        if (secret)
            OPENSSL_clear_free(p, size_t(qMax(n, 0)));
        else
            OPENSSL_free(p);
    }
    LibraryDer(const LibraryDer &) = delete;
    LibraryDer &operator=(const LibraryDer &) = delete;
    unsigned char **out() { return &p; }
    void setLength(int len) { n = len; }
    const unsigned char *data() const { return p; }
    int size() const { return p ? n : 0; }

private:
    bool secret;
    unsigned char *p = nullptr;
    int n = 0;
};

// A fresh library object holding only the public values of pkey.
EVP_PKEY *publicCopy(EVP_PKEY *pkey, int type)
{
    LibraryDer der;
    der.setLength(i2d_PublicKey(pkey, der.out()));
    if (der.size() <= 0)
        return nullptr;
    const unsigned char *r = der.data();
    return d2i_PublicKey(type, nullptr, &r, der.size());
}

bool plausibleEncKey(int len)
{
    return len == 0 || (len >= SALT_LEN + 8 && (len - SALT_LEN) % 8 == 0);
}

// ---- the public part as a record holds it, read without decoding -----------

// One DER element as a fresh encoding writes it: a low tag number and the
// shortest definite length.
struct DerElement {
    const unsigned char *start = nullptr;
    unsigned char tag = 0;
    int hdr = 0;
    int len = 0;
    const unsigned char *content() const { return start + hdr; }
    const unsigned char *end() const { return start + hdr + len; }
    int total() const { return hdr + len; }
    QByteArray bytes() const { return QByteArray(reinterpret_cast<const char *>(start), total()); }
};

bool readStrict(const unsigned char *p, const unsigned char *end, DerElement *e)
{
    if (end - p < 2 || (p[0] & 0x1f) == 0x1f)
        return false;
    long len = p[1];
    int hdr = 2;
    if (len & 0x80) {
        const int n = int(len & 0x7f);
        if (n == 0 || n > 3 || end - p < 2 + n || p[2] == 0)
            return false;
        len = 0;
        for (int i = 0; i < n; i++)
            len = (len << 8) | p[2 + i];
        if (len < 0x80)
            return false;
        hdr = 2 + n;
    }
    if (len > (end - p) - hdr)
        return false;
    e->start = p;
    e->tag = p[0];
    e->hdr = hdr;
    e->len = int(len);
    return true;
}

// A non-negative INTEGER in its shortest form, the form the library writes;
// *bits: the number of bits of its value.
bool strictUnsigned(const DerElement &e, int *bits)
{
    if (e.tag != V_ASN1_INTEGER || e.len < 1)
        return false;
    const unsigned char *c = e.content();
    if ((c[0] & 0x80) || (e.len > 1 && c[0] == 0 && !(c[1] & 0x80)))
        return false;
    int i = 0;
    while (i < e.len && c[i] == 0)
        i++;
    int n = 0;
    if (i < e.len) {
        n = (e.len - i - 1) * 8;
        for (unsigned char top = c[i]; top; top >>= 1)
            n++;
    }
    *bits = n;
    return true;
}

// The public part of a record in the form i2d_PublicKey writes it: for RSA
// a SEQUENCE of modulus and exponent, for DSA of the public value, p, q and
// g, each a non-negative INTEGER in its shortest form, nothing else.
struct PublicPart {
    int total = 0;
    // The key size as the library counts it: the modulus, or p.
    int bits = 0;
    DerElement ints[4];
};

bool parsePublicPart(int type, const unsigned char *p, const unsigned char *end, PublicPart *out)
{
    const int count = type == EVP_PKEY_RSA ? 2 : type == EVP_PKEY_DSA ? 4 : 0;
    const int sizeAt = type == EVP_PKEY_RSA ? 0 : 1;
    DerElement seq;
    if (!count || !readStrict(p, end, &seq) || seq.tag != (V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED))
        return false;
    const unsigned char *q = seq.content();
    for (int i = 0; i < count; i++) {
        int bits = 0;
        if (!readStrict(q, seq.end(), &out->ints[i]) || !strictUnsigned(out->ints[i], &bits))
            return false;
        if (i == sizeAt)
            out->bits = bits;
        q = out->ints[i].end();
    }
    if (q != seq.end())
        return false;
    out->total = seq.total();
    return true;
}

QByteArray derElement(unsigned char tag, const QByteArray &content)
{
    QByteArray e(1, char(tag));
    const int len = int(content.size());
    if (len < 0x80) {
        e += char(len);
    } else {
        int n = 0;
        for (int l = len; l; l >>= 8)
            n++;
        e += char(0x80 | n);
        for (int i = n - 1; i >= 0; i--)
            e += char((len >> (8 * i)) & 0xff);
    }
    return e + content;
}

// The SubjectPublicKeyInfo of a public part in the record's form, byte for
// byte what i2d_PUBKEY writes of the decoded key: rsaEncryption with NULL
// parameters and the RSAPublicKey, or id-dsa with p, q and g and the public
// value. Empty when pub is not in that form.
QByteArray spkiOfPublicPart(int type, const QByteArray &pub)
{
    const auto *p = reinterpret_cast<const unsigned char *>(pub.constData());
    PublicPart part;
    if (!parsePublicPart(type, p, p + pub.size(), &part) || part.total != pub.size())
        return QByteArray();
    static const QByteArray rsaAlg = QByteArray::fromHex("06092a864886f70d0101010500");
    static const QByteArray dsaOid = QByteArray::fromHex("06072a8648ce380401");
    QByteArray alg, bits(1, '\0');
    if (type == EVP_PKEY_RSA) {
        alg = rsaAlg;
        bits += pub;
    } else {
        alg = dsaOid + derElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED,
                                  part.ints[1].bytes() + part.ints[2].bytes() + part.ints[3].bytes());
        bits += part.ints[0].bytes();
    }
    const unsigned char seq = V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED;
    return derElement(seq, derElement(seq, alg) + derElement(V_ASN1_BIT_STRING, bits));
}

// The public key of a whole DER file in the form of the record's public
// part: an RSA or a DSA key, told by its shape; null for anything else.
// The bare shape names no algorithm, and other structures have it too:
// only a file whose values fileKind judged those of a key may come here.
EVP_PKEY *typeSpecificPublicKey(const QByteArray &der)
{
    if (der.isEmpty())
        return nullptr;
    const auto *d = reinterpret_cast<const unsigned char *>(der.constData());
    for (int type : { EVP_PKEY_RSA, EVP_PKEY_DSA }) {
        PublicPart part;
        if (!parsePublicPart(type, d, d + der.size(), &part) || part.total != der.size())
            continue;
        const QByteArray spki = spkiOfPublicPart(type, der);
        if (spki.isEmpty())
            continue;
        const auto *q = reinterpret_cast<const unsigned char *>(spki.constData());
        return d2i_PUBKEY(nullptr, &q, long(spki.size()));
    }
    return nullptr;
}

// An encrypted PKCS#8 key in DER, as the library's reader of such a file
// reads it, from the bytes at hand: its structure first, then one request
// for the password, then the decryption.
EVP_PKEY *encryptedPkcs8(const QByteArray &der, PromptTracker *prompt)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    X509SigPtr sig(d2i_X509_SIG(nullptr, &p, long(der.size())));
    if (!sig)
        return nullptr;
    SecretBytes pass(PEM_BUFSIZE);
    const int len = PromptTracker::forward(pass.chars(), pass.size(), 0, prompt);
    if (len < 0 || len > pass.size()) {
        ERR_raise(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ);
        return nullptr;
    }
    Pkcs8PrivPtr info(PKCS8_decrypt(sig.get(), pass.chars(), len));
    return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
}

// Why no reader took a file that is of no other kind: what it holds, as
// far as the one look tells, and why that is no key.
QString unreadKeyFile(const QString &fname, const fileKind::Look &look, const fileKind::KeyOuter &outer)
{
    if (!look.der) {
        QString block = QString::fromUtf8("第%1个PEM块").arg(look.firstKeyBlock);
        if (!look.firstKeyLabel.isEmpty())
            block += QString::fromUtf8("（%1）").arg(QString::fromLatin1(look.firstKeyLabel));
        return QString::fromUtf8("'%1'不是可读的密钥文件：其中的密钥PEM块都无法读取，它们已损坏（第一个是%2）。")
            .arg(fname, block);
    }
    if (!outer.flaw.isEmpty())
        return QString::fromUtf8("'%1'不是密钥文件：它是DER编码的结构，但%2。").arg(fname, outer.flaw);
    if (outer.length > 0)
        return QString::fromUtf8("'%1'不是可读的密钥文件：它的DER结构看起来是密钥，但无法解码为支持的密钥，可能已损坏。")
            .arg(fname);
    return QString::fromUtf8("'%1'不是密钥文件：其中没有任何PEM块，也不是DER编码的密钥或PVK格式的私钥。").arg(fname);
}

const char *const DAMAGED = "数据库记录已损坏";
const char *const CANCELLED = "口令输入中止";
const char *const WRONG_PASS = "私钥解密失败（口令错误）";
const char *const WRONG_DB_PASS = "口令核对出错，请重试。";
const char *const NO_DIGEST = "数据库口令的摘要未知，无法核对口令";

// Whether data holds a PEM block whose label names a private key ("PRIVATE
// KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...).
bool holdsPemPrivateKey(const QByteArray &data)
{
    static const QByteArray begin = "-----BEGIN ";
    static const QByteArray label = "PRIVATE KEY-----";
    for (qsizetype at = data.indexOf(begin); at >= 0; at = data.indexOf(begin, at + 1)) {
        const qsizetype end = data.indexOf("-----", at + begin.size());
        if (end < 0)
            return false;
        const qsizetype lineEnd = data.indexOf('\n', at);
        if ((lineEnd < 0 || end < lineEnd) && data.mid(end + 5 - label.size(), label.size()) == label)
            return true;
    }
    return false;
}

}

pki_key::pki_key(const QString &name, int type)
    : pki_base(name)
{
    initKey(type);
}

pki_key::pki_key(const pki_key *src)
    : pki_base(src->intName)
{
    initKey(src->keyType);
    ownPass = src->ownPass;
    useCount = src->useCount;
    encKey = src->encKey;
    if (!src->pubDer.isEmpty()) {
        // Held as bytes: the copy is too.
        pubDer = src->pubDer;
        spki = src->spki;
    } else if (src->key) {
        clearOpensslErrors();
        key.reset(publicCopy(src->key.get(), src->keyType));
        checkOpensslError();
        checkAlloc(key.get());
    }
}

pki_key::pki_key(EVP_PKEY *pkey)
    : pki_base()
{
    initKey(pkey ? EVP_PKEY_get_base_id(pkey) : EVP_PKEY_RSA);
    key.reset(pkey);
}

pki_key::~pki_key() = default;

void pki_key::initKey(int type)
{
    className = "pki_key";
    pkiType = KEY_RECORD;
    dataVersion = 1;
    colCount = 5;
    ownPass = passDatabase;
    keyType = type;
    useCount = 0;
}

void pki_key::takeKey(EVP_PKEY *pkey)
{
    key.reset(pkey);
    keyType = EVP_PKEY_get_base_id(pkey);
    pubDer.clear();
    spki.clear();
}

EVP_PKEY *pki_key::publicKey() const
{
    if (!key && !pubDer.isEmpty()) {
        // Checked when read, so this decodes; should it not, the item
        // answers as one without key values.
        const auto *p = reinterpret_cast<const unsigned char *>(pubDer.constData());
        ERR_set_mark();
        key.reset(d2i_PublicKey(keyType, nullptr, &p, long(pubDer.size())));
        ERR_pop_to_mark();
    }
    return key.get();
}

bool pki_key::isSupportedType(int type)
{
    return type == EVP_PKEY_RSA || type == EVP_PKEY_DSA;
}

// ---- generation ----------------------------------------------------------

void pki_key::generate(int bits, int type, QProgressBar *bar)
{
    clearOpensslErrors();
    if (bar) {
        bar->setMinimum(0);
        bar->setMaximum(100);
        bar->setValue(50);
    }
    const QString failed = QString("不能生成 %1 位的 %2 密钥").arg(bits)
        .arg(type == EVP_PKEY_DSA ? "DSA" : type == EVP_PKEY_RSA ? "RSA" : "---");
    if (!isSupportedType(type))
        throwError(failed);

    EVP_PKEY *made = nullptr;
    bool ok = false;
    if (type == EVP_PKEY_RSA) {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        ok = ctx && EVP_PKEY_keygen_init(ctx.get()) > 0 &&
             EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) > 0;
        if (ok) {
            EVP_PKEY_CTX_set_app_data(ctx.get(), bar);
            EVP_PKEY_CTX_set_cb(ctx.get(), keygenProgress);
            ok = EVP_PKEY_keygen(ctx.get(), &made) > 0 && made;
        }
    } else {
        if (bar)
            bar->setMaximum(500);
        EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
        EVP_PKEY *params = nullptr;
        ok = pctx && EVP_PKEY_paramgen_init(pctx.get()) > 0 &&
             EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) > 0;
        if (ok) {
            EVP_PKEY_CTX_set_app_data(pctx.get(), bar);
            EVP_PKEY_CTX_set_cb(pctx.get(), keygenProgress);
            ok = EVP_PKEY_paramgen(pctx.get(), &params) > 0 && params;
        }
        EvpPkeyPtr paramHolder(params);
        if (ok) {
            EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
            ok = kctx && EVP_PKEY_keygen_init(kctx.get()) > 0;
            if (ok) {
                EVP_PKEY_CTX_set_app_data(kctx.get(), bar);
                EVP_PKEY_CTX_set_cb(kctx.get(), keygenProgress);
                ok = EVP_PKEY_keygen(kctx.get(), &made) > 0 && made;
            }
        }
    }
    EvpPkeyPtr holder(made);
    if (!ok) {
        // A size the library refuses must never leave an empty key behind.
        checkOpensslError(failed);
        throwError(failed);
    }
    checkOpensslError();
    takeKey(holder.release());
    encryptKey();
}

// ---- record body ---------------------------------------------------------

QByteArray pki_key::toData()
{
    clearOpensslErrors();
    if (!hasKeyValues())
        throwError("密钥是空的");
    QByteArray body;
    db_file::putInt(body, uint32_t(keyType));
    db_file::putInt(body, uint32_t(ownPass));
    if (!pubDer.isEmpty()) {
        // The bytes read are the encoding the library would write.
        body += pubDer;
        body += encKey;
        return body;
    }
    LibraryDer pub;
    pub.setLength(i2d_PublicKey(key.get(), pub.out()));
    if (pub.size() <= 0) {
        checkOpensslError();
        throwError("密钥是空的");
    }
    body.append(reinterpret_cast<const char *>(pub.data()), pub.size());
    body += encKey;
    return body;
}

void pki_key::readBody(db_reader &body, bool legacy)
{
    int type = legacy ? readLegacyInt(body) : int(db_file::getInt(body));
    int mode = legacy ? readLegacyInt(body) : int(db_file::getInt(body));
    if (!isSupportedType(type))
        throwError(QString("%1：密钥类型 %2").arg(DAMAGED).arg(type));
    const unsigned char *p = body.pos();
    // The form the library writes is checked here and kept as it is: a
    // database of many keys opens without decoding them. Any other form the
    // library still reads is decoded now, and written back in its own form.
    PublicPart part;
    QByteArray held;
    EvpPkeyPtr pub;
    if (parsePublicPart(type, p, p + body.left(), &part)) {
        held = QByteArray(reinterpret_cast<const char *>(p), part.total);
        p += part.total;
    } else {
        ERR_set_mark();
        pub.reset(d2i_PublicKey(type, nullptr, &p, body.left()));
        ERR_pop_to_mark();
        if (!pub)
            throwError(QString("%1：公钥无法解码").arg(DAMAGED));
    }
    body.advanceTo(p);
    int rest = body.left();
    if (!plausibleEncKey(rest))
        throwError(QString("%1：加密私钥长度 %2").arg(DAMAGED).arg(rest));
    QByteArray enc(reinterpret_cast<const char *>(body.take(rest)), rest);

    // Only a completely read body replaces what the item holds.
    if (pub) {
        takeKey(pub.release());
    } else {
        key.reset();
        keyType = type;
        pubDer = held;
        spki.clear();
    }
    ownPass = mode;
    encKey = enc;
}

void pki_key::fromData(const unsigned char *p, const db_header *head)
{
    clearOpensslErrors();
    if (!p || !head || head->len < DB_HEADER_SIZE)
        throwError(DAMAGED);
    db_reader body(p, int(head->len - DB_HEADER_SIZE));
    readBody(body, false);
}

void pki_key::fromOldData(const unsigned char *p, int size)
{
    clearOpensslErrors();
    if (!p || size < 4)
        throwError(DAMAGED);
    db_reader body(p, size);
    if (readLegacyInt(body) == 1)
        readBody(body, true);
    else
        convertOldKey(p, size);
}

// ---- comparison and display ----------------------------------------------

bool pki_key::compare(const pki_base *other) const
{
    const pki_key *o = qobject_cast<const pki_key *>(other);
    if (!o || !hasKeyValues() || !o->hasKeyValues())
        return false;
    // The same encoding is the same key, no decoding needed.
    const QByteArray mine = publicKeyInfo();
    if (!mine.isEmpty() && mine == o->publicKeyInfo())
        return true;
    // Encodings that differ may still hold the same key (parameters written
    // another way): the library decides.
    EVP_PKEY *a = publicKey();
    EVP_PKEY *b = o->publicKey();
    if (!a || !b)
        return false;
    ERR_set_mark();
    int r = EVP_PKEY_eq(a, b);
    ERR_pop_to_mark();
    return r == 1;
}

QVariant pki_key::columnData(int col) const
{
    switch (col) {
    case 0:
        return QVariant(getIntName());
    case 1:
        return QVariant(getTypeString());
    case 2:
        return QVariant(getLengthText());
    case 3:
        return QVariant(getUseCount());
    case 4:
        if (isPubKey())
            return QVariant(QString("无口令"));
        switch (ownPass) {
        case passDatabase:
            return QVariant(QString("公共"));
        case passOwn:
            return QVariant(QString("私有"));
        case passEmpty:
            return QVariant(QString("Bogus"));
        default:
            return QVariant(QString("Holla die Waldfee"));
        }
    }
    return QVariant();
}

QVariant pki_key::getIcon() const
{
    QPixmap *pm = icons[isPubKey() ? 1 : 0];
    return pm ? QVariant::fromValue(*pm) : QVariant();
}

QString pki_key::getTypeString() const
{
    switch (keyType) {
    case EVP_PKEY_RSA:
        return "RSA";
    case EVP_PKEY_DSA:
        return "DSA";
    }
    return "---";
}

QString pki_key::getIntNameWithType() const
{
    return getIntName() + " (" + getTypeString() + ")";
}

QString pki_key::removeTypeFromIntName(const QString &name)
{
    if (!name.endsWith(')'))
        return name;
    return name.left(qMax(0, int(name.size()) - 6));
}

QString pki_key::getLengthText() const
{
    // A view asks for this text: it answers from the return value and
    // never throws, whatever another operation left in the error queue.
    int bits = 0;
    PublicPart part;
    const auto *p = reinterpret_cast<const unsigned char *>(pubDer.constData());
    if (!pubDer.isEmpty() && parsePublicPart(keyType, p, p + pubDer.size(), &part)) {
        // What the library counts, read from the bytes.
        bits = part.bits;
    } else if (EVP_PKEY *k = publicKey()) {
        ERR_set_mark();
        bits = EVP_PKEY_get_bits(k);
        ERR_pop_to_mark();
    }
    if (bits <= 0)
        return "???";
    return QString("%1 位").arg(bits);
}

QString pki_key::bignumToHex(const BIGNUM *bn)
{
    if (!bn)
        return "--";
    int n = BN_num_bytes(bn);
    std::vector<unsigned char> bytes(size_t(qMax(n, 1)), 0);
    BN_bn2bin(bn, bytes.data());
    QString text;
    for (int i = 0; i < n; i++) {
        text += QString::asprintf("%02X%c", bytes[size_t(i)], (i % 16) == 15 ? '\n' : ':');
    }
    return text;
}

QString pki_key::bnParamHex(const char *param, int wantType, const char *absent) const
{
    if (keyType != wantType)
        return absent;
    EVP_PKEY *k = publicKey();
    if (!k)
        return "--";
    BIGNUM *bn = nullptr;
    ERR_set_mark();
    bool ok = EVP_PKEY_get_bn_param(k, param, &bn) > 0;
    ERR_pop_to_mark();
    BignumPtr holder(bn);
    return bignumToHex(ok ? bn : nullptr);
}

QString pki_key::getModulus() const
{
    return bnParamHex(OSSL_PKEY_PARAM_RSA_N, EVP_PKEY_RSA, "??no rsa??");
}

QString pki_key::getPubExponent() const
{
    return bnParamHex(OSSL_PKEY_PARAM_RSA_E, EVP_PKEY_RSA, "??no rsa??");
}

QString pki_key::getSubprime() const
{
    return bnParamHex(OSSL_PKEY_PARAM_FFC_Q, EVP_PKEY_DSA, "??no dsa??");
}

QString pki_key::getDsaPubKey() const
{
    return bnParamHex(OSSL_PKEY_PARAM_PUB_KEY, EVP_PKEY_DSA, "??no dsa??");
}

const EVP_MD *pki_key::getDefaultDigest() const
{
    // SHA-256 for both: certification authorities refuse SHA-1 signatures,
    // and the library signs DSA with SHA-256 as well.
    return isSupportedType(keyType) ? EVP_sha256() : nullptr;
}

// ---- key files -----------------------------------------------------------

void pki_key::loadFromFile(const QString &fname)
{
    QByteArray data;
    const WipeOnExit wipe(data);
    loadFromFile(fname, &data);
}

void pki_key::loadFromFile(const QString &fname, QByteArray *bytes)
{
    InputFile file(fname);
    if (!file.isOpen())
        fileOpenError(fname, file.refusal());
    clearOpensslErrors();
    // Read whole or not at all, within the limit of every import: a key
    // may follow a long preamble.
    if (file.size() > InputFile::MAX_BYTES)
        throw errorEx(InputFile::tooLargeText(fname), getClassName());
    // The file may hold a plain private key: it is read into one buffer of
    // its final size (no growing copies left behind) and wiped afterwards.
    const qint64 want = file.size();
    QByteArray &data = *bytes;
    data = QByteArray(want, Qt::Uninitialized);
    qint64 got = 0;
    while (got < want) {
        const qint64 n = file.read(data.data() + got, want - got);
        if (n <= 0)
            break;
        got += n;
    }
    // A file that grew while it was read is not read in part.
    char more = 0;
    const bool grew = got == want && file.read(&more, 1) > 0;
    file.close();
    if (grew)
        throwError("文件在读取时被改变：'" + fname + "'");
    OPENSSL_cleanse(data.data() + got, size_t(want - got));
    data.truncate(got);
    loadFromBytes(fname, data);
}

void pki_key::loadFromBytes(const QString &fname, const QByteArray &data)
{
    clearOpensslErrors();
    // A file of another kind is named as such, before any reader (some of
    // which take seconds over a large bundle) runs on it.
    // The one look at the file: its values are judged here, once.
    const fileKind::Look look = fileKind::look(data);
    const fileKind::Kind kind = look.kind;
    if (kind != fileKind::Unknown && !fileKind::isKey(kind))
        throw errorEx(fileKind::refusal(fname, "密钥文件", kind));

    // The counts of encrypted PKCS#8 keys are weighed before anything is
    // asked or derived, for the two passwords that may be tried: the typed
    // text and its Latin-1 form.
    // The PEM readers, and the weighing of their blocks, go from block to
    // block through the whole file: they run only on a file with a key
    // block. Without one, only the DER readers, which look at the file's
    // start, may find a key, and only where a DER structure starts.
    const bool keyBlocks = !look.der && fileKind::isKey(kind);
    // The outer DER element is looked at before any DER reader runs: the
    // readers get its bytes only, and only when it can be a key's.
    const fileKind::KeyOuter outer = fileKind::keyOuter(data);
    const QByteArray derKey = QByteArray::fromRawData(data.constData(), outer.length);
    // Only an "ENCRYPTED PRIVATE KEY" block is derived from by a count it
    // names: the blocks are weighed only in a file that has one.
    const bool pemCounts = keyBlocks && look.encryptedPkcs8;
    kdfBudget budget;
    if ((pemCounts || outer.length > 0) && !budget.addKeyFile(pemCounts ? data : derKey, 2))
        throwError("不支持双重加密的私钥文件：'" + fname + "'");
    if (budget.exceeded())
        throwError(budget.refusal("私钥文件", fname));

    pass_info info(MessageBox::programTitle, "请输入解密私钥的口令。\n'" + fname + "'");
    // Other programs encrypt key files under the password's UTF-8 bytes.
    info.setUtf8(true);
    PromptTracker prompt(ShellBridge::passRead, &info);

    // The readers in the order they are tried; the first that yields a key
    // wins. None of them may prompt on the terminal. A PEM file that holds
    // a private key beside a public key (its own or another's, before or
    // after it) gives the private key, as openssl pkey reads it: the PEM
    // private key is tried before the PEM public key, and a private key
    // that is there but does not read fails the file instead of leaving
    // its public key to be taken in its place.
    struct Reader {
        bool priv;
        // Reads PEM blocks.
        bool pem;
        // Ends the search when the file holds a PEM private key block.
        bool pemPrivate;
        // Runs only on a DER file whose values the look judged a key's.
        bool bare;
        // Decodes the outer DER element, and runs only where it can be a
        // key's; the others read the whole file.
        bool der;
        EVP_PKEY *(*read)(const QByteArray &, PromptTracker *);
    };
    static const Reader readers[] = {
        { true, false, false, false, true, [](const QByteArray &d, PromptTracker *) {
              const auto *p = reinterpret_cast<const unsigned char *>(d.constData());
              return d2i_AutoPrivateKey(nullptr, &p, long(d.size())); } },
        { true, false, false, false, false, [](const QByteArray &d, PromptTracker *) {
              BioPtr b(BIO_new_mem_buf(d.constData(), int(d.size())));
              return b ? pvk_read_key(b.get()).release() : nullptr; } },
        { true, true, true, false, false, [](const QByteArray &d, PromptTracker *t) {
              BioPtr b(BIO_new_mem_buf(d.constData(), int(d.size())));
              return b ? PEM_read_bio_PrivateKey(b.get(), nullptr, PromptTracker::forward, t) : nullptr; } },
        { false, true, false, false, false, [](const QByteArray &d, PromptTracker *) {
              BioPtr b(BIO_new_mem_buf(d.constData(), int(d.size())));
              return b ? PEM_read_bio_PUBKEY(b.get(), nullptr, ShellBridge::passRefuse, nullptr) : nullptr; } },
        { false, false, false, false, true, [](const QByteArray &d, PromptTracker *) {
              const auto *p = reinterpret_cast<const unsigned char *>(d.constData());
              return d2i_PUBKEY(nullptr, &p, long(d.size())); } },
        // The bare RSA or DSA public key (PKCS#1 RSAPublicKey; the DSA
        // public value with p, q and g), in DER.
        { false, false, false, true, false, [](const QByteArray &d, PromptTracker *) { return typeSpecificPublicKey(d); } },
        // Encrypted PKCS#8 in DER form: asks only for such a structure.
        { true, false, false, false, true, [](const QByteArray &d, PromptTracker *t) { return encryptedPkcs8(d, t); } },
    };
    const bool privateBlock = keyBlocks && holdsPemPrivateKey(data);

    EvpPkeyPtr found;
    bool priv = false;
    for (size_t i = 0; i < sizeof readers / sizeof readers[0] && !found; i++) {
        if ((readers[i].pem && !keyBlocks) || (readers[i].bare && !(look.der && kind == fileKind::PublicKey)) ||
            (readers[i].der && outer.length == 0))
            continue;
        if (i > 0)
            clearOpensslErrors();
        const QByteArray &bytes = readers[i].der ? derKey : data;
        found.reset(readers[i].read(bytes, &prompt));
        priv = readers[i].priv;
        if (!found && prompt.asked && !prompt.cancelled) {
            // Older tools encrypted under the Latin-1 bytes of the same
            // text: tried once, without asking again.
            prompt.replay = pass_info::latin1Form(prompt.given);
            if (!prompt.replay.isEmpty()) {
                clearOpensslErrors();
                found.reset(readers[i].read(bytes, &prompt));
            }
        }
        // A password was asked: this was the reader for the file, whatever
        // the outcome; no later reader may ask again.
        if (prompt.asked || (readers[i].pemPrivate && privateBlock))
            break;
    }

    if (!found) {
        if (prompt.cancelled) {
            clearOpensslErrors();
            throw errorEx(CANCELLED, getClassName());
        }
        if (prompt.asked) {
            clearOpensslErrors();
            throw errorEx(WRONG_PASS + fname, getClassName());
        }
        // What the file is, rather than the last reader's decoding errors:
        // its DER is well formed, or its PEM blocks hold no key.
        if (!look.valueFlaw.isEmpty()) {
            clearOpensslErrors();
            throw errorEx(QString::fromUtf8("'%1'不是密钥文件：它是DER编码的%2。").arg(fname, look.valueFlaw));
        }
        if (!look.der && !keyBlocks) {
            clearOpensslErrors();
            QString text = QString::fromUtf8("'%1'不是密钥文件：其中的PEM块都不是支持的密钥格式").arg(fname);
            if (!look.firstLabel.isEmpty())
                text += QString::fromUtf8("（第一个PEM块是“%1”）").arg(QString::fromLatin1(look.firstLabel));
            throw errorEx(text + QString::fromUtf8("。"));
        }
        clearOpensslErrors();
        throw errorEx(unreadKeyFile(fname, look, outer));
    }
    clearOpensslErrors();

    int type = EVP_PKEY_get_base_id(found.get());
    if (!isSupportedType(type)) {
        throwError(QString("不支持的密钥类型 %1（只能使用 RSA 和 DSA 密钥）：%2")
                       .arg(QString::fromLatin1(EVP_PKEY_get0_type_name(found.get())), fname));
    }

    // Take the key only once it is safely encrypted, so a failure leaves
    // the item as it was.
    pki_key loaded(found.release());
    if (priv)
        loaded.encryptWithEmptyPass();
    else
        loaded.ownPass = passDatabase;
    takeKey(loaded.key.release());
    encKey = loaded.encKey;
    ownPass = loaded.ownPass;
    setIntName(baseName(fname));
    checkOpensslError(fname);
}

BioPtr pki_key::privateFile(const QString &fname, fileFormat format, const EVP_CIPHER *enc,
                           pem_password_cb *cb) const
{
    const bool pkcs8 = format == formatPkcs8Der || format == formatPkcs8Pem;
    pass_info info(MessageBox::programTitle,
                   pkcs8 ? "请输入加密PKCS#8私钥的口令" : "请输入加密私钥的口令");
    // Other programs read this file with the password's UTF-8 bytes.
    info.setUtf8(true);
    // Asking for encryption never yields a plain key: a form that cannot
    // carry the cipher, or a cipher without a password, is refused before
    // anything is asked or written.
    if (format == formatPvk && keyType != EVP_PKEY_RSA)
        throwError("PVK 格式只能保存 RSA 私钥");
    if (format == formatPvk && enc)
        throwError("PVK 格式的私钥不能加密，请选择 PEM 或 PKCS#8 格式");
    if (format == formatDer && enc)
        throwError("DER 格式的私钥不能加密，请选择 PEM 或 PKCS#8 格式");
    if (enc && !cb)
        throwError("私钥要加密，却没有口令：'" + fname + "'");

    EvpPkeyPtr priv = decryptKey();
    PromptTracker tracker(cb, &info);
    // The plain key passes only through memory the library wipes on release.
    BioPtr mem(BIO_new(BIO_s_secmem()));
    checkAlloc(mem.get());
    int ok = 0;
    switch (format) {
    case formatPkcs8Pem:
        ok = PEM_write_bio_PKCS8PrivateKey(mem.get(), priv.get(), enc, nullptr, 0,
                                           PromptTracker::forward, &tracker);
        break;
    case formatPkcs8Der:
        ok = i2d_PKCS8PrivateKey_bio(mem.get(), priv.get(), enc, nullptr, 0,
                                     PromptTracker::forward, &tracker);
        break;
    case formatDer:
        ok = i2d_PrivateKey_bio(mem.get(), priv.get());
        break;
    case formatPvk:
        ok = pvk_write_key(mem.get(), priv.get());
        break;
    case formatPem:
        ok = PEM_write_bio_PrivateKey_traditional(mem.get(), priv.get(), enc, nullptr, 0,
                                                  PromptTracker::forward, &tracker);
        break;
    }
    priv.reset();
    if (!ok) {
        if (tracker.cancelled) {
            clearOpensslErrors();
            throw errorEx(CANCELLED, getClassName());
        }
        checkOpensslError(fname);
        throwError("写文件出错：'" + fname + "'");
    }
    checkOpensslError(fname);
    return mem;
}

BioPtr pki_key::publicFile(const QString &fname, bool pem) const
{
    EVP_PKEY *k = publicKey();
    if (!k)
        throwError("密钥是空的");
    BioPtr mem(BIO_new(BIO_s_mem()));
    checkAlloc(mem.get());
    int ok = pem ? PEM_write_bio_PUBKEY(mem.get(), k) : i2d_PUBKEY_bio(mem.get(), k);
    if (!ok) {
        checkOpensslError(fname);
        throwError("写文件出错：'" + fname + "'");
    }
    return mem;
}

void pki_key::writeKey(const QString &fname, fileFormat format, const EVP_CIPHER *enc,
                       pem_password_cb *cb, const QByteArray &behind)
{
    clearOpensslErrors();
    if (isPubKey()) {
        if (format == formatDer || format == formatPem) {
            writePublicKey(fname, format == formatPem);
            return;
        }
        throwError("没有私钥：'" + getIntName() + "'");
    }
    BioPtr mem = privateFile(fname, format, enc, cb);
    // Added in the key's own wiped memory: no copy of the key is made.
    if (!behind.isEmpty() && BIO_write(mem.get(), behind.constData(), int(behind.size())) != behind.size())
        throwError("内存不足");
    char *out = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &out);
    replaceFile(fname, out, len, true);
}

void pki_key::writeKey(const QString &fname, const EVP_CIPHER *enc, pem_password_cb *cb, bool pem)
{
    writeKey(fname, pem ? formatPem : formatDer, enc, cb);
}

void pki_key::writePkcs8(const QString &fname, const EVP_CIPHER *enc, pem_password_cb *cb,
                         bool pem)
{
    writeKey(fname, pem ? formatPkcs8Pem : formatPkcs8Der, enc, cb);
}

void pki_key::writePublicKey(const QString &fname, bool pem)
{
    clearOpensslErrors();
    BioPtr mem = publicFile(fname, pem);
    char *out = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &out);
    replaceFile(fname, out, len, false);
}

void pki_key::writeToDir(const QString &dir)
{
    clearOpensslErrors();
    const QString stem = getFileSafeName();
    const QString fname = dir + "/" + stem + ".pem";
    BioPtr mem;
    if (isPubKey())
        mem = publicFile(fname, true);
    else if (dbPassword[0])
        mem = privateFile(fname, formatPem, EVP_des_ede3_cbc(), dbPasswordCallback);
    else
        // A database without a password has nothing to encrypt the dump with.
        mem = privateFile(fname, formatPem, nullptr, nullptr);
    char *out = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &out);
    writeDumpFile(dir, stem, ".pem", out, len, isPrivKey());
}

// ---- private-key encryption -----------------------------------------------

void pki_key::modePassword(char *buf, int size, bool forEncryption) const
{
    memset(buf, 0, size_t(size));
    if (ownPass == passEmpty)
        return;
    if (ownPass == passOwn) {
        pass_info info(MessageBox::programTitle,
                       forEncryption ? "请输入加密私钥：'" + getIntName() + "'的口令"
                                     : "请输入解密私钥'" + getIntName() + "'的口令");
        int r = forEncryption ? ShellBridge::passWrite(buf, size - 1, 0, &info)
                              : ShellBridge::passRead(buf, size - 1, 0, &info);
        if (r < 0)
            throw errorEx(CANCELLED, getClassName());
        buf[qMin(r, size - 1)] = 0;
        return;
    }
    if (dbPasswordValid()) {
        memcpy(buf, dbPassword, size_t(qMin(size, int(MAX_PASS_LENGTH))));
        buf[size - 1] = 0;
        return;
    }
    // Without a digest no answer could ever be recognised: asking would
    // only reject every entry in silence.
    if (dbPasswordHash.isEmpty())
        throw errorEx(NO_DIGEST, getClassName());
    const QString prompt = forEncryption ? "请输入加密数据库的口令" : "请输入默认的口令";
    for (;;) {
        pass_info info(MessageBox::programTitle, prompt);
        memset(buf, 0, size_t(size));
        int r = ShellBridge::passRead(buf, size - 1, 0, &info);
        if (r < 0) {
            OPENSSL_cleanse(buf, size_t(size));
            throw errorEx(CANCELLED, getClassName());
        }
        buf[qMin(r, size - 1)] = 0;
        if (passwordDigest(buf) == dbPasswordHash)
            return;
        OPENSSL_cleanse(buf, size_t(size));
        MessageBox::warning(info.getWidget(), WRONG_DB_PASS);
    }
}

void pki_key::encryptKey()
{
    clearOpensslErrors();
    if (!publicKey())
        throwError("密钥是空的");
    SecretBytes pass(MAX_PASS_LENGTH);
    modePassword(pass.chars(), pass.size(), true);

    unsigned char salt[SALT_LEN];
    SecretBytes cipherKey(CIPHER_KEY_LEN);
    if (RAND_bytes(salt, SALT_LEN) != 1 || !deriveCipherKey(salt, pass.chars(), cipherKey.data())) {
        checkOpensslError();
        throwError("内存不足");
    }

    LibraryDer plain(true);
    plain.setLength(i2d_PrivateKey(key.get(), plain.out()));
    const int n = plain.size();
    if (n <= 0) {
        checkOpensslError();
        throwError("没有私钥：'" + getIntName() + "'");
    }

    EvpPkeyPtr pub(publicCopy(key.get(), keyType));
    checkOpensslError();
    checkAlloc(pub.get());

    QByteArray enc(SALT_LEN + n + 8, '\0');
    unsigned char *out = reinterpret_cast<unsigned char *>(enc.data());
    memcpy(out, salt, SALT_LEN);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len1 = 0, len2 = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, cipherKey.data(), salt) &&
              EVP_EncryptUpdate(ctx.get(), out + SALT_LEN, &len1, plain.data(), n) &&
              EVP_EncryptFinal_ex(ctx.get(), out + SALT_LEN + len1, &len2);
    if (!ok) {
        checkOpensslError();
        throwError("内存不足");
    }
    enc.truncate(SALT_LEN + len1 + len2);
    checkOpensslError();

    encKey = enc;
    // The same public values: what is known of their encoding holds.
    key = std::move(pub);
}

void pki_key::encryptWithEmptyPass()
{
    int old = ownPass;
    ownPass = passEmpty;
    try {
        encryptKey();
    } catch (errorEx &) {
        ownPass = old;
        throw;
    }
}

// Decrypts 8 salt bytes and a triple-DES ciphertext under pass into plain;
// returns the plaintext length or throws.
static int decryptPart(const pki_key *item, const unsigned char *p, int size, const char *pass,
                       SecretBytes &plain)
{
    SecretBytes cipherKey(CIPHER_KEY_LEN);
    if (!deriveCipherKey(p, pass, cipherKey.data())) {
        item->checkOpensslError();
        item->throwError("内存不足");
    }
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int len1 = 0, len2 = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, cipherKey.data(), p) &&
              EVP_DecryptUpdate(ctx.get(), plain.data(), &len1, p + SALT_LEN, size - SALT_LEN) &&
              EVP_DecryptFinal_ex(ctx.get(), plain.data() + len1, &len2);
    if (!ok) {
        item->checkOpensslError(WRONG_PASS);
        item->throwError(WRONG_PASS);
    }
    return len1 + len2;
}

EvpPkeyPtr pki_key::decryptKey() const
{
    clearOpensslErrors();
    if (!publicKey())
        throwError("密钥是空的");
    if (isPubKey()) {
        EvpPkeyPtr pub(publicCopy(key.get(), keyType));
        checkOpensslError();
        checkAlloc(pub.get());
        return pub;
    }
    if (!plausibleEncKey(int(encKey.size())))
        throwError(DAMAGED);

    SecretBytes pass(MAX_PASS_LENGTH);
    modePassword(pass.chars(), pass.size(), false);
    SecretBytes plain{ size_t(encKey.size()) };
    int len = decryptPart(this, reinterpret_cast<const unsigned char *>(encKey.constData()),
                          int(encKey.size()), pass.chars(), plain);
    const unsigned char *r = plain.data();
    ERR_set_mark();
    EvpPkeyPtr priv(d2i_PrivateKey(keyType, nullptr, &r, len));
    // A wrong password that happens to pass the padding check gives
    // garbage; it must not become a key that does not match this one.
    bool match = priv && EVP_PKEY_eq(priv.get(), key.get()) == 1;
    ERR_pop_to_mark();
    if (!match)
        throwError(WRONG_PASS);
    return priv;
}

void pki_key::setPassMode(int mode)
{
    if (mode == ownPass || isPubKey())
        return;
    // decryptKey made the library object; the public values stay the same.
    EvpPkeyPtr priv = decryptKey();
    const int oldMode = ownPass;
    const QByteArray oldEnc = encKey;
    EvpPkeyPtr pub = std::move(key);
    key = std::move(priv);
    ownPass = mode;
    try {
        encryptKey();
    } catch (errorEx &) {
        key = std::move(pub);
        ownPass = oldMode;
        encKey = oldEnc;
        throw;
    }
}

void pki_key::convertOldKey(const unsigned char *p, int size)
{
    clearOpensslErrors();
    if (!p || !plausibleEncKey(size) || size == 0)
        throwError(DAMAGED);
    SecretBytes plain{ size_t(size) };
    oldDbPassword[MAX_PASS_LENGTH - 1] = 0;
    int len = decryptPart(this, p, size, oldDbPassword, plain);

    const unsigned char *r = plain.data();
    ERR_set_mark();
    EvpPkeyPtr found(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &r, len));
    bool priv = bool(found);
    if (!found) {
        r = plain.data();
        found.reset(d2i_PUBKEY(nullptr, &r, len));
    }
    ERR_pop_to_mark();
    if (!found || EVP_PKEY_get_base_id(found.get()) != EVP_PKEY_RSA)
        throwError(QString("%1：旧格式的私钥无法解码").arg(DAMAGED));

    pki_key converted(found.release());
    converted.setIntName(getIntName());
    if (priv)
        converted.encryptKey();
    takeKey(converted.key.release());
    ownPass = passDatabase;
    encKey = converted.encKey;
}

// ---- passwords -----------------------------------------------------------

QString pki_key::passwordDigest(const char *pass, unsigned char *md, int *len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(pass, pass ? strlen(pass) : 0, digest, &n, EVP_md5(), nullptr))
        return QString();
    QString text;
    for (unsigned int i = 0; i < n; i++)
        text += QString::asprintf(i + 1 < n ? "%02X:" : "%02X", digest[i]);
    if (md && len) {
        int count = qMin(*len, int(n));
        memcpy(md, digest, size_t(qMax(count, 0)));
        *len = qMax(count, 0);
    }
    return text;
}

bool pki_key::dbPasswordValid()
{
    dbPassword[MAX_PASS_LENGTH - 1] = 0;
    return !dbPasswordHash.isEmpty() && passwordDigest(dbPassword) == dbPasswordHash;
}

int pki_key::dbPasswordCallback(char *buf, int size, int, void *userdata)
{
    if (!buf || size <= 0)
        return -1;
    const int n = int(strnlen(dbPassword, MAX_PASS_LENGTH - 1));
    // A file for other programs (the directory dump) gets the password's
    // UTF-8 form; the stored password itself stays Latin-1.
    const auto *info = static_cast<const pass_info *>(userdata);
    QByteArray bytes = info && info->isUtf8() ? QString::fromLatin1(dbPassword, n).toUtf8()
                                              : QByteArray(dbPassword, n);
    const int len = int(bytes.size());
    // Cutting it would make a different password.
    if (len <= size)
        memcpy(buf, bytes.constData(), size_t(len));
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    return len <= size ? len : -1;
}

bool pki_key::askDbPassword()
{
    clearDbPassword();
    if (dbPasswordHash.isEmpty())
        throw errorEx(NO_DIGEST, "pki_key");
    // A database under the empty password opens without a prompt.
    if (passwordDigest("") == dbPasswordHash)
        return true;
    for (;;) {
        pass_info info("口令", "请输入解锁数据库的口令");
        SecretBytes buf(MAX_PASS_LENGTH);
        const int r = ShellBridge::passRead(buf.chars(), MAX_PASS_LENGTH - 1, 0, &info);
        if (r < 0)
            return false;
        buf.chars()[qMin(r, MAX_PASS_LENGTH - 1)] = 0;
        if (passwordDigest(buf.chars()) == dbPasswordHash) {
            memcpy(dbPassword, buf.chars(), MAX_PASS_LENGTH);
            return true;
        }
        MessageBox::warning(info.getWidget(), WRONG_DB_PASS);
    }
}

bool pki_key::askNewDbPassword()
{
    pass_info info("新口令", "请输入用于加密数据库内私钥的口令");
    SecretBytes buf(MAX_PASS_LENGTH);
    const int r = ShellBridge::passWrite(buf.chars(), MAX_PASS_LENGTH - 1, 0, &info);
    if (r < 0)
        return false;
    buf.chars()[qMin(r, MAX_PASS_LENGTH - 1)] = 0;
    clearDbPassword();
    memcpy(dbPassword, buf.chars(), MAX_PASS_LENGTH);
    dbPasswordHash = passwordDigest(dbPassword);
    return true;
}

void pki_key::setOldDbPassword(const char *pass)
{
    OPENSSL_cleanse(oldDbPassword, sizeof oldDbPassword);
    if (pass)
        strncpy(oldDbPassword, pass, MAX_PASS_LENGTH - 1);
    oldDbPassword[MAX_PASS_LENGTH - 1] = 0;
}

void pki_key::clearDbPassword()
{
    OPENSSL_cleanse(dbPassword, sizeof dbPassword);
}

void pki_key::clearOldDbPassword()
{
    OPENSSL_cleanse(oldDbPassword, sizeof oldDbPassword);
}

QByteArray pki_key::publicKeyInfo() const
{
    if (spki.isEmpty()) {
        if (!pubDer.isEmpty()) {
            spki = spkiOfPublicPart(keyType, pubDer);
        } else if (key) {
            ERR_set_mark();
            spki = derOf<EVP_PKEY>(key.get(), i2d_PUBKEY);
            ERR_pop_to_mark();
        }
    }
    return spki;
}

QByteArray pki_key::publicKeyBits() const
{
    return x509Light::keyBits(publicKeyInfo());
}
