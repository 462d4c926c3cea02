#include "kdfBudget.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "openssl_ptr.h"
#include "pemBundle.h"

namespace {

// The parameters of an algorithm decoded as the library decodes them when
// it derives, so what is read here is what it would run.
template <typename T>
T *unpack(const ASN1_ITEM *it, const ASN1_TYPE *param)
{
    return param ? static_cast<T *>(ASN1_TYPE_unpack_sequence(it, param)) : nullptr;
}

// A file's integer as text for a message; a long one is cut.
QString shown(const ASN1_INTEGER *v)
{
    BignumPtr bn(ASN1_INTEGER_to_BN(v, nullptr));
    OpensslCharsPtr dec(bn ? BN_bn2dec(bn.get()) : nullptr);
    if (!dec)
        return "?";
    QString s = QString::fromLatin1(dec.get());
    return s.size() > 30 ? s.left(30) + "…" : s;
}

// Library calls that fail on what a file holds leave only this budget's
// verdict behind, never an entry in the error queue.
struct ErrMark {
    ErrMark() { ERR_set_mark(); }
    ~ErrMark() { ERR_pop_to_mark(); }
};

} // namespace

void kdfBudget::add(const Cost &cost, int times)
{
    if (over || cost.units <= 0 || times <= 0)
        return;
    if (cost.units > LIMIT) {
        over = true;
        tooLarge = cost.shown;
        return;
    }
    // Both factors are bounded: no overflow.
    total += cost.units * times;
    over = total > LIMIT;
}

kdfBudget::Cost kdfBudget::costOfCount(const ASN1_INTEGER *count)
{
    if (!count)
        return { 1, "1" };
    // The library reads a count as a long and hands it on as an int, so
    // a negative or oversized value may turn into a huge count there: only
    // what is plainly small is taken.
    int64_t v = 0;
    ErrMark mark;
    if (ASN1_INTEGER_get_int64(&v, count) != 1 || v < 0 || v > LIMIT)
        return { LIMIT + 1, shown(count) };
    return { qMax<qint64>(v, 1), QString::number(v) };
}

kdfBudget::Cost kdfBudget::costOf(const X509_ALGOR *alg)
{
    if (!alg)
        return {};
    ErrMark mark;
    const int nid = OBJ_obj2nid(alg->algorithm);
    if (nid == NID_pbes2) {
        Pbe2ParamPtr pbe2(unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        if (!pbe2 || !pbe2->keyfunc)
            return {};
        const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
        if (kdf == NID_id_pbkdf2) {
            Pbkdf2ParamPtr p(unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
            return p ? costOfCount(p->iter) : Cost();
        }
        if (kdf == NID_id_scrypt) {
            ScryptParamsPtr s(unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS),
                                              pbe2->keyfunc->parameter));
            if (!s)
                return {};
            uint64_t n = 0, r = 0, p = 0;
            const QString text = QString("scrypt N=%1 r=%2 p=%3")
                                     .arg(shown(s->costParameter), shown(s->blockSize),
                                          shown(s->parallelizationParameter));
            const uint64_t limit = uint64_t(LIMIT);
            if (ASN1_INTEGER_get_uint64(&n, s->costParameter) != 1 ||
                ASN1_INTEGER_get_uint64(&r, s->blockSize) != 1 ||
                ASN1_INTEGER_get_uint64(&p, s->parallelizationParameter) != 1 || n > limit ||
                r > limit || p > limit || (r && n > limit / r) || (p && n * r > limit / p))
                return { LIMIT + 1, text };
            return { qMax<qint64>(qint64(n * r * p), 1), text };
        }
        // Any other key derivation is unknown to the library: it fails
        // before deriving anything.
        return {};
    }
    // PKCS#12 and PKCS#5 v1.5 algorithms: a salt and a count.
    if (EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr) != 1)
        return {};
    Pbe1ParamPtr pbe(unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
    return pbe ? costOfCount(pbe->iter) : Cost();
}

void kdfBudget::addAlgorithm(const X509_ALGOR *alg, int times)
{
    add(costOf(alg), times);
}

void kdfBudget::addCount(const ASN1_INTEGER *count, int times)
{
    add(costOfCount(count), times);
}

kdfBudget::Cost kdfBudget::costOfShrouded(const PKCS12_SAFEBAG *bag)
{
    const X509_SIG *sig = PKCS12_SAFEBAG_get0_pkcs8(bag);
    if (!sig)
        return {};
    const X509_ALGOR *alg = nullptr;
    X509_SIG_get0(sig, &alg, nullptr);
    return costOf(alg);
}

void kdfBudget::findKey(const STACK_OF(PKCS12_SAFEBAG) *bags, int depth, Cost *costliest)
{
    if (!bags || depth > MAX_BAG_DEPTH)
        return;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags) && !keyFound; i++) {
        const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            keyFound = true;
            break;
        case NID_pkcs8ShroudedKeyBag: {
            keyFound = true;
            const Cost cost = costOfShrouded(bag);
            add(cost, 1);
            if (cost.units > costliest->units)
                *costliest = cost;
            break;
        }
        case NID_safeContentsBag:
            findKey(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, costliest);
            break;
        default:
            break;
        }
    }
}

void kdfBudget::addPkcs12(const PKCS12 *p12, const STACK_OF(PKCS7) *safes, int macTries,
                          bool oneMore)
{
    if (!p12)
        return;
    ErrMark mark;
    Cost costliest;
    if (PKCS12_mac_present(p12) && macTries > 0) {
        const ASN1_INTEGER *iter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12);
        costliest = costOfCount(iter);
        add(costliest, macTries);
    }
    // The first key in the clear is weighed even behind encrypted
    // contents: it is the one taken unless those hold a key themselves,
    // and weighing it now refuses a costly one before anything is asked.
    for (int i = 0; safes && i < sk_PKCS7_num(safes) && !over; i++) {
        const PKCS7 *p7 = sk_PKCS7_value(safes, i);
        const int type = OBJ_obj2nid(p7->type);
        if (type == NID_pkcs7_data && !keyFound) {
            SafeBagStackPtr bags(PKCS12_unpack_p7data(const_cast<PKCS7 *>(p7)));
            findKey(bags.get(), 0, &costliest);
        } else if (type == NID_pkcs7_encrypted && p7->d.encrypted &&
                   p7->d.encrypted->enc_data) {
            const Cost cost = costOf(p7->d.encrypted->enc_data->algorithm);
            add(cost, 1);
            if (cost.units > costliest.units)
                costliest = cost;
        }
    }
    if (oneMore)
        add(costliest, 1);
}

void kdfBudget::addShroudedKey(const PKCS12_SAFEBAG *bag, int times)
{
    if (!bag || over)
        return;
    ErrMark mark;
    add(costOfShrouded(bag), times);
}

void kdfBudget::addKeyDer(const QByteArray &data, int passwords)
{
    ErrMark mark;
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    X509SigPtr der(d2i_X509_SIG(nullptr, &p, long(data.size())));
    if (der) {
        const X509_ALGOR *alg = nullptr;
        X509_SIG_get0(der.get(), &alg, nullptr);
        addAlgorithm(alg, passwords);
    }
}

bool kdfBudget::addKeyFile(const QByteArray &data, int passwords)
{
    addKeyDer(data, passwords);

    // The PEM readers go from block to block until one gives a key, past
    // blocks they cannot read: every block is looked at.
    bool readable = true;
    pemBundle::walk(data, [&](const pemBundle::Raw &block) {
        if (!addKeyBlock(block, passwords))
            readable = false;
        return !over;
    });
    return readable;
}

bool kdfBudget::addKeyBlock(const pemBundle::Raw &block, int passwords)
{
    if (!block.read || over)
        return true;
    ErrMark mark;
    EVP_CIPHER_INFO cipher;
    if (strcmp(block.name.get(), PEM_STRING_PKCS8) == 0 &&
        PEM_get_EVP_CIPHER_INFO(block.header.get(), &cipher) == 1 && cipher.cipher) {
        // The library would undo the PEM encryption and then derive
        // with a count only the decrypted bytes show.
        return false;
    }
    const unsigned char *q = block.body.get();
    X509SigPtr sig(d2i_X509_SIG(nullptr, &q, block.len));
    if (sig) {
        const X509_ALGOR *alg = nullptr;
        X509_SIG_get0(sig.get(), &alg, nullptr);
        // A password that does not open a block is derived with twice:
        // the library's PEM reader hands the block to its decoders, then
        // to its older reader.
        addAlgorithm(alg, 2 * passwords);
    }
    return true;
}

QString kdfBudget::refusal(const QString &kind, const QString &fname) const
{
    const QString what = tooLarge.isEmpty() ? "合计" + QString::number(total) : tooLarge;
    return kind + "的迭代次数超出范围（" + what + "，最多" + QString::number(LIMIT) + "）：'" +
           fname + "'";
}
