#include "keyParts.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include "openssl_ptr.h"

namespace {

// The subprime of every DSA size in use has 160, 224 or 256 bits; the
// bound also bounds the check, whose exponentiations use q as exponent.
const int MIN_SUBPRIME_BITS = 160;
const int MAX_SUBPRIME_BITS = 256;

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// A part of key, wiped when released; null when the key has none.
SecretBignumPtr part(EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) <= 0)
        return SecretBignumPtr();
    return SecretBignumPtr(bn);
}

struct Work {
    BnCtxPtr ctx{ BN_CTX_new() };
    BignumPtr a{ BN_new() }, b{ BN_new() };
    bool ok() const { return ctx && a && b; }
};

// x = y (mod m)
bool congruent(Work &w, const BIGNUM *x, const BIGNUM *y, const BIGNUM *m)
{
    return BN_nnmod(w.a.get(), x, m, w.ctx.get()) == 1 && BN_nnmod(w.b.get(), y, m, w.ctx.get()) == 1 &&
           BN_cmp(w.a.get(), w.b.get()) == 0;
}

bool isGreaterThanOne(const BIGNUM *n)
{
    return !BN_is_negative(n) && BN_cmp(n, BN_value_one()) > 0;
}

// A key of more than two primes: the library's own check of its parts.
QString multiPrimeFlaw(EVP_PKEY *key)
{
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    return ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1 ? QString() : text("多素数RSA私钥的各部分不匹配");
}

QString rsaFlaw(EVP_PKEY *key)
{
    const SecretBignumPtr n = part(key, OSSL_PKEY_PARAM_RSA_N), e = part(key, OSSL_PKEY_PARAM_RSA_E),
                          d = part(key, OSSL_PKEY_PARAM_RSA_D);
    if (!n || !e || !d)
        return QString();
    if (part(key, OSSL_PKEY_PARAM_RSA_FACTOR3))
        return multiPrimeFlaw(key);
    Work w;
    if (!w.ok())
        return text("内存不足");
    const SecretBignumPtr p = part(key, OSSL_PKEY_PARAM_RSA_FACTOR1), q = part(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    if (!p || !q || BN_is_zero(p.get()) || BN_is_zero(q.get())) {
        // No primes to check against: one message, raised to e and then
        // to d, must come back.
        BignumPtr m(BN_new()), c(BN_new()), back(BN_new());
        const bool same = m && c && back && BN_set_word(m.get(), 2) == 1 && BN_cmp(n.get(), m.get()) > 0 &&
                          BN_mod_exp(c.get(), m.get(), e.get(), n.get(), w.ctx.get()) == 1 &&
                          BN_mod_exp(back.get(), c.get(), d.get(), n.get(), w.ctx.get()) == 1 &&
                          BN_cmp(back.get(), m.get()) == 0;
        return same ? QString() : text("私钥指数d与公钥指数e、模数n不匹配");
    }
    if (!isGreaterThanOne(p.get()) || !isGreaterThanOne(q.get()))
        return text("素因数p或q不大于1");
    BignumPtr pq(BN_new());
    if (!pq || BN_mul(pq.get(), p.get(), q.get(), w.ctx.get()) != 1 || BN_cmp(pq.get(), n.get()) != 0)
        return text("模数n不等于素因数p与q的乘积");
    BignumPtr p1(BN_dup(p.get())), q1(BN_dup(q.get())), de(BN_new());
    if (!p1 || !q1 || !de || BN_sub_word(p1.get(), 1) != 1 || BN_sub_word(q1.get(), 1) != 1 ||
        BN_mul(de.get(), d.get(), e.get(), w.ctx.get()) != 1)
        return text("内存不足");
    // d·e = 1 modulo p - 1 and q - 1 is d·e = 1 modulo their lcm.
    if (!congruent(w, de.get(), BN_value_one(), p1.get()) || !congruent(w, de.get(), BN_value_one(), q1.get()))
        return text("私钥指数d与公钥指数e不匹配（d·e模p-1或q-1不等于1）");
    const SecretBignumPtr dP = part(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
                          dQ = part(key, OSSL_PKEY_PARAM_RSA_EXPONENT2),
                          qInv = part(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    if (dP && (BN_cmp(dP.get(), p1.get()) >= 0 || !congruent(w, dP.get(), d.get(), p1.get())))
        return text("CRT指数dP（exponent1）不等于d模p-1");
    if (dQ && (BN_cmp(dQ.get(), q1.get()) >= 0 || !congruent(w, dQ.get(), d.get(), q1.get())))
        return text("CRT指数dQ（exponent2）不等于d模q-1");
    BignumPtr qq(BN_new());
    if (qInv && (!qq || BN_is_negative(qInv.get()) || BN_cmp(qInv.get(), p.get()) >= 0 ||
                 BN_mul(qq.get(), qInv.get(), q.get(), w.ctx.get()) != 1 ||
                 !congruent(w, qq.get(), BN_value_one(), p.get())))
        return text("CRT系数qInv（coefficient）不是q模p的逆");
    return QString();
}

QString dsaFlaw(EVP_PKEY *key)
{
    const SecretBignumPtr x = part(key, OSSL_PKEY_PARAM_PRIV_KEY);
    if (!x)
        return QString();
    const SecretBignumPtr p = part(key, OSSL_PKEY_PARAM_FFC_P), q = part(key, OSSL_PKEY_PARAM_FFC_Q),
                          g = part(key, OSSL_PKEY_PARAM_FFC_G), y = part(key, OSSL_PKEY_PARAM_PUB_KEY);
    if (!p || !q || !g || !y)
        return text("缺少DSA参数p、q、g或公钥y");
    const int qBits = BN_num_bits(q.get());
    if (qBits < MIN_SUBPRIME_BITS || qBits > MAX_SUBPRIME_BITS)
        return text("子素数q有%1位（应在%2到%3位之间）").arg(qBits).arg(MIN_SUBPRIME_BITS).arg(MAX_SUBPRIME_BITS);
    Work w;
    if (!w.ok())
        return text("内存不足");
    BignumPtr p1(BN_dup(p.get()));
    if (!isGreaterThanOne(p.get()) || !BN_is_odd(p.get()) || !p1 || BN_sub_word(p1.get(), 1) != 1 ||
        BN_nnmod(w.a.get(), p1.get(), q.get(), w.ctx.get()) != 1 || !BN_is_zero(w.a.get()))
        return text("子素数q不整除p-1");
    BignumPtr r(BN_new());
    if (!isGreaterThanOne(g.get()) || BN_cmp(g.get(), p.get()) >= 0 || !r ||
        BN_mod_exp(r.get(), g.get(), q.get(), p.get(), w.ctx.get()) != 1 || !BN_is_one(r.get()))
        return text("生成元g不在q阶子群中");
    if (BN_is_zero(x.get()) || BN_is_negative(x.get()) || BN_cmp(x.get(), q.get()) >= 0)
        return text("私钥x不在1到q-1之间");
    if (BN_mod_exp(r.get(), g.get(), x.get(), p.get(), w.ctx.get()) != 1 || BN_cmp(r.get(), y.get()) != 0)
        return text("公钥y与私钥x不匹配（y不等于g^x模p）");
    return QString();
}

} // namespace

QString keyParts::flaw(EVP_PKEY *key)
{
    if (!key)
        return QString();
    ERR_set_mark();
    QString why;
    switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
        why = rsaFlaw(key);
        break;
    case EVP_PKEY_DSA:
        why = dsaFlaw(key);
        break;
    default:
        break;
    }
    ERR_pop_to_mark();
    return why;
}

QString keyParts::refusal(const QString &fname, const QString &flaw)
{
    return text("'%1'中的私钥已损坏，它的各部分不相符：%2。").arg(fname, flaw);
}
