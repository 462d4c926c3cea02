// The key item: making it, generating a key, its record body, comparing
// keys and what the lists and details show of one. Key files are read and
// written in pki_key_files.cpp, the private part encrypted in
// pki_key_encryption.cpp, the database password kept in
// pki_key_password.cpp.
#include "pki_key.h"

#include <QPixmap>
#include <QProgressBar>

#include <vector>

#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "db_file.h"
#include "db_reader.h"
#include "derOf.h"
#include "pki_key_shared.h"
#include "publicKeyDer.h"
#include "x509Light.h"

using namespace keyShared;

QPixmap *pki_key::icons[2] = { nullptr, nullptr };

namespace {

int keygenProgress(EVP_PKEY_CTX *ctx)
{
    auto *bar = static_cast<QProgressBar *>(EVP_PKEY_CTX_get_app_data(ctx));
    if (bar)
        bar->setValue(bar->value() + 1);
    return 1;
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
    publicKeyDer::PublicPart part;
    QByteArray held;
    EvpPkeyPtr pub;
    if (publicKeyDer::parsePublicPart(type, p, p + body.left(), &part)) {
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
    publicKeyDer::PublicPart part;
    const auto *p = reinterpret_cast<const unsigned char *>(pubDer.constData());
    if (!pubDer.isEmpty() && publicKeyDer::parsePublicPart(keyType, p, p + pubDer.size(), &part)) {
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

QByteArray pki_key::publicKeyInfo() const
{
    if (spki.isEmpty()) {
        if (!pubDer.isEmpty()) {
            spki = publicKeyDer::spkiOfPublicPart(keyType, pubDer);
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
