#include "keyValues.h"

#include <vector>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "openssl_ptr.h"

namespace {

// The smallest keys the library still makes and uses; the largest it
// signs and verifies with.
const int MIN_MODULUS_BITS = 512;
// The subprime of every DSA size in use is 160, 224 or 256 bits long; the
// library signs and verifies with no other. The bound also bounds the
// check: its exponentiations use q as exponent, and a q of the size of p
// (up to 10,000 bits) would cost about a second each.
const int MIN_SUBPRIME_BITS = 160;
const int MAX_SUBPRIME_BITS = 256;
// Odd primes below this bound never divide an RSA modulus (a product of
// two primes of half its size); most random odd numbers have one.
const unsigned SMALL_PRIME_BOUND = 2000;
// The largest Diffie-Hellman prime in use.
const int MAX_GROUP_BITS = 8192;

// A non-negative INTEGER's value; null when it is empty or negative.
BignumPtr unsignedOf(const QByteArray &content)
{
    if (content.isEmpty() || (static_cast<unsigned char>(content.at(0)) & 0x80))
        return BignumPtr();
    return BignumPtr(BN_bin2bn(reinterpret_cast<const unsigned char *>(content.constData()),
                               int(content.size()), nullptr));
}

const std::vector<unsigned> &smallOddPrimes()
{
    static const std::vector<unsigned> primes = [] {
        std::vector<unsigned> out;
        std::vector<bool> composite(SMALL_PRIME_BOUND, false);
        for (unsigned i = 3; i < SMALL_PRIME_BOUND; i += 2) {
            if (composite[i])
                continue;
            out.push_back(i);
            for (unsigned j = i * i; j < SMALL_PRIME_BOUND; j += 2 * i)
                composite[j] = true;
        }
        return out;
    }();
    return primes;
}

bool hasSmallFactor(const BIGNUM *n)
{
    for (unsigned p : smallOddPrimes()) {
        if (BN_mod_word(n, p) == 0)
            return true;
    }
    return false;
}

bool bitsWithin(const BIGNUM *n, int min, int max)
{
    const int bits = BN_num_bits(n);
    return bits >= min && bits <= max;
}

QString text(const char *utf8)
{
    return QString::fromUtf8(utf8);
}

// "<name>有<bits>位（应在<min>到<max>位之间）"
QString sizeFlaw(const char *name, const BIGNUM *n, int min, int max)
{
    return text("%1有%2位（应在%3到%4位之间）").arg(text(name)).arg(BN_num_bits(n)).arg(min).arg(max);
}

// 1 < v < p.
bool insideGroup(const BIGNUM *v, const BIGNUM *p)
{
    return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, p) < 0;
}

// v^q = 1 (mod p): v lies in the subgroup of order q.
bool ofOrder(const BIGNUM *v, const BIGNUM *q, const BIGNUM *p, BN_CTX *ctx)
{
    BignumPtr r(BN_new());
    return r && BN_mod_exp(r.get(), v, q, p, ctx) == 1 && BN_is_one(r.get());
}

// Whether n passes Fermat's test to base 2, as every prime does and an RSA
// modulus, a product of two large primes, does not: a prime "modulus" is
// the prime of Diffie-Hellman parameters, whose generator can be odd. One
// modular exponentiation over the modulus: milliseconds at the usual sizes.
// The primes of the groups in use reach 8192 bits; a larger modulus is
// spared the test, whose cost grows with the cube of the size.
bool fermatPrime(const BIGNUM *n)
{
    if (BN_num_bits(n) > MAX_GROUP_BITS)
        return false;
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr nMinus1(BN_dup(n)), two(BN_new()), r(BN_new());
    return ctx && nMinus1 && two && r && BN_sub_word(nMinus1.get(), 1) == 1 &&
           BN_set_word(two.get(), 2) == 1 &&
           BN_mod_exp(r.get(), two.get(), nMinus1.get(), n, ctx.get()) == 1 && BN_is_one(r.get());
}

QString rsaFlaw(const BIGNUM *n, const BIGNUM *e)
{
    if (!bitsWithin(n, MIN_MODULUS_BITS, OPENSSL_RSA_MAX_MODULUS_BITS))
        return sizeFlaw("模数", n, MIN_MODULUS_BITS, OPENSSL_RSA_MAX_MODULUS_BITS);
    if (!BN_is_odd(n))
        return text("模数是偶数");
    if (!BN_is_odd(e) || BN_is_one(e) || BN_cmp(e, n) >= 0)
        return text("公钥指数不可用");
    if (hasSmallFactor(n))
        return text("模数有小的素因数");
    if (fermatPrime(n))
        return text("模数是素数，像Diffie-Hellman参数");
    return QString();
}

QString dsaFlaw(const BIGNUM *y, const BIGNUM *p, const BIGNUM *q, const BIGNUM *g)
{
    if (!bitsWithin(p, MIN_MODULUS_BITS, OPENSSL_DSA_MAX_MODULUS_BITS))
        return sizeFlaw("p", p, MIN_MODULUS_BITS, OPENSSL_DSA_MAX_MODULUS_BITS);
    if (!bitsWithin(q, MIN_SUBPRIME_BITS, MAX_SUBPRIME_BITS))
        return sizeFlaw("q", q, MIN_SUBPRIME_BITS, MAX_SUBPRIME_BITS);
    if (!BN_is_odd(p) || !BN_is_odd(q))
        return text("p或q是偶数");
    if (!insideGroup(g, p) || !insideGroup(y, p))
        return text("g或公钥值不在1到p之间");
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr pMinus1(BN_dup(p)), rest(BN_new());
    if (!ctx || !pMinus1 || !rest || BN_sub_word(pMinus1.get(), 1) != 1 ||
        BN_mod(rest.get(), pMinus1.get(), q, ctx.get()) != 1 || !BN_is_zero(rest.get()))
        return text("q不整除p-1");
    // g and y have order q.
    if (!ofOrder(g, q, p, ctx.get()) || !ofOrder(y, q, p, ctx.get()))
        return text("g或公钥值不在q阶子群中");
    return QString();
}

} // namespace

QString keyValues::flaw(int type, const QList<QByteArray> &ints)
{
    const qsizetype count = type == EVP_PKEY_RSA ? 2 : type == EVP_PKEY_DSA ? 4 : 0;
    if (!count || ints.size() != count)
        return text("整数的个数不对");
    std::vector<BignumPtr> v;
    for (const QByteArray &i : ints) {
        v.push_back(unsignedOf(i));
        if (!v.back())
            return text("其中有负数或空的整数");
    }
    if (type == EVP_PKEY_RSA)
        return rsaFlaw(v[0].get(), v[1].get());
    return dsaFlaw(v[0].get(), v[1].get(), v[2].get(), v[3].get());
}
