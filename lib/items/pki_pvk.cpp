#include "pki_pvk.h"

#include <QByteArray>

#include <cstdint>
#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include "WipeOnExit.h"
#include "keyParts.h"

namespace {

const uint32_t PVK_MAGIC = 0xB0B5F11E;
const uint32_t PVK_KEYTYPE_SIGNATURE = 2;
const uint8_t BLOB_PRIVATEKEY = 7;
const uint8_t BLOB_VERSION = 2;
const uint32_t ALG_RSA_SIGN = 0x2400;
const char RSA2[4] = { 'R', 'S', 'A', '2' };

const int HEADER_LEN = 24;
const int BLOB_HEADER_LEN = 8;
// Bounds on the sizes a file states, checked before they are used: real
// salts are 16 bytes, and 64 KiB holds the blob of any RSA key in use.
const uint32_t MAX_SALT = 4096;
const uint32_t MAX_KEY_LEN = 65536;
const uint32_t MAX_BITS = 65536;
const int MAX_FILE = HEADER_LEN + int(MAX_SALT) + int(MAX_KEY_LEN);

uint32_t getU32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void putU32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Field lengths of a blob for a modulus of the given bit length: the
// halves are rounded up, so moduli that are not a multiple of 16 bits fit.
int modulusBytes(uint32_t bits) { return int((bits + 7) / 8); }
int halfBytes(uint32_t bits) { return int((bits + 15) / 16); }

// Where the magic stands: word-aligned matches first, then offsets 1 to 3.
int findMagic(const unsigned char *p, int size)
{
    for (int start = 0; start < 4; start++)
        for (int off = start; off + 4 <= size; off += 4)
            if (getU32(p + off) == PVK_MAGIC)
                return off;
    return -1;
}

EvpPkeyPtr readKey(const unsigned char *data, int size, bool checked)
{
    int off = findMagic(data, size);
    if (off < 0 || size - off < HEADER_LEN)
        return nullptr;
    const unsigned char *p = data + off;
    const int avail = size - off;
    uint32_t encrypted = getU32(p + 12);
    uint32_t saltLen = getU32(p + 16);
    uint32_t keyLen = getU32(p + 20);
    if (encrypted != 0 || saltLen > MAX_SALT || keyLen > MAX_KEY_LEN ||
        keyLen < uint32_t(BLOB_HEADER_LEN + 12))
        return nullptr;
    if (int64_t(HEADER_LEN) + saltLen + keyLen > avail)
        return nullptr;

    const unsigned char *blob = p + HEADER_LEN + saltLen;
    const unsigned char *body = blob + BLOB_HEADER_LEN;
    const int bodyLen = int(keyLen) - BLOB_HEADER_LEN;
    // Only private RSA blobs; public ("RSA1") and DSA blobs are no key here.
    if (memcmp(body, RSA2, 4) != 0)
        return nullptr;
    uint32_t bits = getU32(body + 4);
    uint32_t e = getU32(body + 8);
    if (bits == 0 || bits > MAX_BITS || e == 0)
        return nullptr;
    const int nb = modulusBytes(bits), hb = halfBytes(bits);
    if (12 + 2 * int64_t(nb) + 5 * int64_t(hb) > bodyLen)
        return nullptr;

    const unsigned char *q = body + 12;
    auto take = [&q](int len) {
        BIGNUM *bn = BN_secure_new();
        if (bn && !BN_lebin2bn(q, len, bn)) {
            BN_clear_free(bn);
            bn = nullptr;
        }
        q += len;
        return SecretBignumPtr(bn);
    };
    BignumPtr pubExp(BN_new());
    if (!pubExp || !BN_set_word(pubExp.get(), e))
        return nullptr;
    SecretBignumPtr n = take(nb), p1 = take(hb), p2 = take(hb), e1 = take(hb), e2 = take(hb),
                    coeff = take(hb), d = take(nb);
    if (!n || !p1 || !p2 || !e1 || !e2 || !coeff || !d)
        return nullptr;

    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD *)> bld(OSSL_PARAM_BLD_new(),
                                                                     OSSL_PARAM_BLD_free);
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, pubExp.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, d.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, p2.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, e1.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, e2.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, coeff.get()))
        return nullptr;
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM *)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                              OSSL_PARAM_free);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) <= 0)
        return nullptr;
    EvpPkeyPtr pkey(made);

    // The numbers must belong together: a damaged blob is no key.
    if (checked && !keyParts::flaw(pkey.get()).isEmpty())
        return nullptr;
    return pkey;
}

bool getBn(EVP_PKEY *key, const char *name, SecretBignumPtr &out)
{
    BIGNUM *bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) <= 0)
        return false;
    out.reset(bn);
    return true;
}

}

EvpPkeyPtr pvk_read_key(BIO *bio, bool checked)
{
    if (!bio)
        return nullptr;
    ERR_set_mark();
    EvpPkeyPtr key;
    // Every key file passes this probe, and many hold a plain private key:
    // a memory BIO is read where it stands, anything else into one buffer
    // allocated once and wiped, so no copy of the file stays behind.
    if (BIO_method_type(bio) == BIO_TYPE_MEM) {
        char *mem = nullptr;
        const long n = BIO_get_mem_data(bio, &mem);
        if (mem && n > 0)
            key = readKey(reinterpret_cast<const unsigned char *>(mem), int(qMin(n, long(MAX_FILE))), checked);
    } else {
        QByteArray buf(MAX_FILE, '\0');
        const WipeOnExit wipe(buf);
        int got = 0, n;
        while (got < MAX_FILE && (n = BIO_read(bio, buf.data() + got, MAX_FILE - got)) > 0)
            got += n;
        key = readKey(reinterpret_cast<const unsigned char *>(buf.constData()), got, checked);
    }
    ERR_pop_to_mark();
    return key;
}

bool pvk_write_key(BIO *bio, EVP_PKEY *key)
{
    if (!bio || !key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
        return false;
    SecretBignumPtr n, e, d, p1, p2, e1, e2, coeff;
    if (!getBn(key, OSSL_PKEY_PARAM_RSA_N, n) || !getBn(key, OSSL_PKEY_PARAM_RSA_E, e) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_D, d) || !getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR1, p1) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_FACTOR2, p2) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, e1) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, e2) ||
        !getBn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, coeff))
        return false;
    // The public exponent field has 32 bits.
    if (BN_num_bits(e.get()) > 32)
        return false;
    const uint32_t bits = uint32_t(BN_num_bits(n.get()));
    if (bits == 0 || bits > MAX_BITS)
        return false;
    const int nb = modulusBytes(bits), hb = halfBytes(bits);
    const int bodyLen = 12 + 2 * nb + 5 * hb;

    QByteArray out(HEADER_LEN + BLOB_HEADER_LEN + bodyLen, '\0');
    const WipeOnExit wipe(out);
    auto *w = reinterpret_cast<unsigned char *>(out.data());
    putU32(w, PVK_MAGIC);
    putU32(w + 4, 0);
    putU32(w + 8, PVK_KEYTYPE_SIGNATURE);
    putU32(w + 12, 0);
    putU32(w + 16, 0);
    putU32(w + 20, uint32_t(BLOB_HEADER_LEN + bodyLen));
    unsigned char *blob = w + HEADER_LEN;
    blob[0] = BLOB_PRIVATEKEY;
    blob[1] = BLOB_VERSION;
    putU32(blob + 4, ALG_RSA_SIGN);
    unsigned char *body = blob + BLOB_HEADER_LEN;
    memcpy(body, RSA2, 4);
    putU32(body + 4, bits);
    putU32(body + 8, uint32_t(BN_get_word(e.get())));
    unsigned char *q = body + 12;
    // Each number little-endian, zero-filled at its high end; a number
    // that does not fit its field (an unbalanced key) cannot be written.
    const struct { const BIGNUM *bn; int len; } fields[] = {
        { n.get(), nb }, { p1.get(), hb }, { p2.get(), hb }, { e1.get(), hb },
        { e2.get(), hb }, { coeff.get(), hb }, { d.get(), nb },
    };
    for (const auto &f : fields) {
        if (BN_bn2lebinpad(f.bn, q, f.len) != f.len)
            return false;
        q += f.len;
    }
    return BIO_write(bio, out.constData(), int(out.size())) == int(out.size());
}
