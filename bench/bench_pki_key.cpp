// Keys: generation, encryption of the private part and the record round
// trip through pki_key, each against the same work done directly with
// libcrypto (the same cipher, key derivation and encodings); and the check
// that a private key taken from a file is whole (keyParts), against the
// library's pairwise check, which also tests the primes.

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "DbPasswordOwner.h"
#include "db_file.h"
#include "keyParts.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_key.h"

namespace {

// Holds the password held for encryption and one 2048-bit RSA key and one 2048-bit DSA key. Each
// is made once and shared by every benchmark that asks for fixture().
struct Fixture {
    DbPasswordOwner password;
    EvpPkeyPtr rsa;
    EvpPkeyPtr dsa;

    Fixture()
    {
        opensslInit();
        // Encryption under the database password without a prompt.
        password.hold("bench password");
        rsa.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
        // DSA takes two steps: domain parameters of 2048 bits first, then a key generated from
        // those parameters.
        EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
        EVP_PKEY *params = nullptr, *k = nullptr;
        EVP_PKEY_paramgen_init(pctx.get());
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 2048);
        EVP_PKEY_paramgen(pctx.get(), &params);
        EvpPkeyPtr p(params);
        EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
        EVP_PKEY_keygen_init(kctx.get());
        EVP_PKEY_keygen(kctx.get(), &k);
        dsa.reset(k);
    }
    // Any type other than EVP_PKEY_DSA gives the RSA key, so an argument of EVP_PKEY_RSA selects
    // rsa.
    EVP_PKEY *key(int type) const { return type == EVP_PKEY_DSA ? dsa.get() : rsa.get(); }
};

// The function-local static is built on the first call. Every benchmark calls fixture() before its
// timed loop, so OpenSSL setup and key generation stay out of the measured time.
Fixture &fixture()
{
    static Fixture f;
    return f;
}

// What pki_key::encryptKey does, written straight against libcrypto.
QByteArray directEncrypt(EVP_PKEY *pkey, EvpPkeyPtr &pub)
{
    const char *pass = pki_key::dbPassword;
    // The output is the 8-byte salt followed by the 3DES-CBC ciphertext. The same salt also serves
    // as the IV.
    unsigned char salt[8], key[24];
    RAND_bytes(salt, 8);
    // One SHA-1 round turns the password and salt into 24 bytes, the 3DES key length. The IV
    // output is not asked for.
    EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_sha1(), salt, reinterpret_cast<const unsigned char *>(pass),
                   int(strlen(pass)), 1, key, nullptr);
    unsigned char *der = nullptr;
    int n = i2d_PrivateKey(pkey, &der);
    // Room is made for the salt, the DER and one extra 8-byte block, since padding adds 1 to 8
    // bytes. For example, DER of 1190 bytes pads to 1192, so out is cut from 1206 to 1200.
    QByteArray out(8 + n + 8, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    memcpy(o, salt, 8);
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, salt);
    EVP_EncryptUpdate(ctx.get(), o + 8, &l1, der, n);
    EVP_EncryptFinal_ex(ctx.get(), o + 8 + l1, &l2);
    out.truncate(8 + l1 + l2);
    // The plaintext DER is wiped before it is freed.
    OPENSSL_clear_free(der, size_t(n));
    unsigned char *pubDer = nullptr;
    // pub receives the public half, re-decoded from its own DER. The record round trip stores it
    // beside the encrypted part.
    int pn = i2d_PublicKey(pkey, &pubDer);
    const unsigned char *r = pubDer;
    pub.reset(d2i_PublicKey(EVP_PKEY_get_base_id(pkey), nullptr, &r, pn));
    OPENSSL_free(pubDer);
    return out;
}

void BM_GenerateItem(benchmark::State &state)
{
    fixture();
    // range(0) is the key type and range(1) the bit count, taken from the Args given at
    // registration, such as { EVP_PKEY_DSA, 1024 }.
    const int type = int(state.range(0)), bits = int(state.range(1));
    // BM_GenerateDirect times generation followed by directEncrypt, the pair this loop is set
    // against.
    for (auto _ : state) {
        pki_key k("gen", type);
        k.generate(bits, type, nullptr);
        benchmark::DoNotOptimize(k.getEncKey());
    }
}

void BM_GenerateDirect(benchmark::State &state)
{
    fixture();
    const int type = int(state.range(0)), bits = int(state.range(1));
    for (auto _ : state) {
        EVP_PKEY *made = nullptr;
        if (type == EVP_PKEY_RSA) {
            EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
            EVP_PKEY_keygen_init(ctx.get());
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits);
            EVP_PKEY_keygen(ctx.get(), &made);
        } else {
            EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
            EVP_PKEY *params = nullptr;
            EVP_PKEY_paramgen_init(pctx.get());
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits);
            EVP_PKEY_paramgen(pctx.get(), &params);
            EvpPkeyPtr p(params);
            EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
            EVP_PKEY_keygen_init(kctx.get());
            EVP_PKEY_keygen(kctx.get(), &made);
        }
        EvpPkeyPtr k(made), pub;
        benchmark::DoNotOptimize(directEncrypt(k.get(), pub));
    }
}

void BM_EncryptItem(benchmark::State &state)
{
    EVP_PKEY *src = fixture().key(int(state.range(0)));
    for (auto _ : state) {
        // Each iteration works on a fresh duplicate of the fixture key. BM_EncryptDirect
        // duplicates too, so both sides pay for the copy.
        pki_key k(EVP_PKEY_dup(src));
        k.encryptKey();
        benchmark::DoNotOptimize(k.getEncKey());
    }
}

void BM_EncryptDirect(benchmark::State &state)
{
    EVP_PKEY *src = fixture().key(int(state.range(0)));
    for (auto _ : state) {
        EvpPkeyPtr k(EVP_PKEY_dup(src)), pub;
        benchmark::DoNotOptimize(directEncrypt(k.get(), pub));
    }
}

void BM_DecryptItem(benchmark::State &state)
{
    // Encryption happens once, before the loop, so only decryption is timed.
    pki_key k(EVP_PKEY_dup(fixture().key(int(state.range(0)))));
    k.encryptKey();
    for (auto _ : state) {
        EvpPkeyPtr priv = k.decryptKey();
        benchmark::DoNotOptimize(priv.get());
    }
}

void BM_DecryptDirect(benchmark::State &state)
{
    const int type = int(state.range(0));
    EvpPkeyPtr pub;
    const QByteArray enc = directEncrypt(fixture().key(type), pub);
    const char *pass = pki_key::dbPassword;
    for (auto _ : state) {
        const auto *e = reinterpret_cast<const unsigned char *>(enc.constData());
        unsigned char key[24];
        // The first 8 bytes of enc are the salt. They feed the key derivation here and serve as
        // the IV below, as directEncrypt wrote them.
        EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_sha1(), e, reinterpret_cast<const unsigned char *>(pass),
                       int(strlen(pass)), 1, key, nullptr);
        // The buffer is sized to all of enc, which is always larger than the plaintext because enc
        // also holds the salt and the padding.
        QByteArray plain(enc.size(), '\0');
        auto *p = reinterpret_cast<unsigned char *>(plain.data());
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        int l1 = 0, l2 = 0;
        EVP_DecryptInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, e);
        EVP_DecryptUpdate(ctx.get(), p, &l1, e + 8, int(enc.size()) - 8);
        EVP_DecryptFinal_ex(ctx.get(), p + l1, &l2);
        const unsigned char *r = p;
        // l1 + l2 is the DER length once the padding has been removed.
        EvpPkeyPtr priv(d2i_PrivateKey(type, nullptr, &r, l1 + l2));
        benchmark::DoNotOptimize(priv.get());
    }
}

void BM_RecordRoundTripItem(benchmark::State &state)
{
    pki_key k(EVP_PKEY_dup(fixture().key(int(state.range(0)))));
    k.encryptKey();
    for (auto _ : state) {
        const QByteArray body = k.toData();
        db_header head{};
        // The header length counts the header plus the body, as for a record read from a database
        // file.
        head.len = uint32_t(DB_HEADER_SIZE + body.size());
        pki_key back;
        back.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
        benchmark::DoNotOptimize(back.getEncKey());
    }
}

void BM_RecordRoundTripDirect(benchmark::State &state)
{
    const int type = int(state.range(0));
    EvpPkeyPtr pub;
    const QByteArray enc = directEncrypt(fixture().key(type), pub);
    for (auto _ : state) {
        QByteArray body;
        // The body is laid out as the type, a zero integer, the public key DER and then the
        // encrypted private part.
        db_file::putInt(body, uint32_t(type));
        db_file::putInt(body, 0);
        int n = i2d_PublicKey(pub.get(), nullptr);
        QByteArray der(n, '\0');
        auto *w = reinterpret_cast<unsigned char *>(der.data());
        i2d_PublicKey(pub.get(), &w);
        body += der;
        body += enc;
        // The 8 bytes skipped are the two integers put first. d2i_PublicKey then moves r past the
        // public DER, so whatever follows r is the encrypted part.
        const auto *r = reinterpret_cast<const unsigned char *>(body.constData()) + 8;
        EvpPkeyPtr back(d2i_PublicKey(type, nullptr, &r, int(body.size()) - 8));
        QByteArray rest(reinterpret_cast<const char *>(r),
                        int(body.constData() + body.size() - reinterpret_cast<const char *>(r)));
        benchmark::DoNotOptimize(rest);
    }
}

void BM_CheckParts(benchmark::State &state)
{
    EVP_PKEY *key = fixture().key(int(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(keyParts::flaw(key));
}

void BM_LibraryPairwiseCheck(benchmark::State &state)
{
    EVP_PKEY *key = fixture().key(int(state.range(0)));
    for (auto _ : state) {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
        benchmark::DoNotOptimize(EVP_PKEY_pairwise_check(ctx.get()));
    }
}

// Receives the figures of one benchmark's repetitions. There are five of them under
// Repetitions(5), so v is never empty here.
double minimum(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

}

// Generation time varies with the primes found; the minimum is the fairer
// figure, so several repetitions are reported with their minimum beside the
// usual aggregates.
BENCHMARK(BM_GenerateItem)->Args({ EVP_PKEY_RSA, 2048 })->Args({ EVP_PKEY_DSA, 1024 })
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_GenerateDirect)->Args({ EVP_PKEY_RSA, 2048 })->Args({ EVP_PKEY_DSA, 1024 })
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", minimum);
// The single argument is the key type, read back as range(0). Every key benchmark from here on
// uses the fixture's 2048-bit keys, whereas generation runs DSA at 1024 bits.
BENCHMARK(BM_EncryptItem)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncryptDirect)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptItem)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecryptDirect)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordRoundTripItem)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordRoundTripDirect)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);

// Both checks run on the same fixture key, so the difference between them is the extra work of the
// library's check.
BENCHMARK(BM_CheckParts)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryPairwiseCheck)->Arg(EVP_PKEY_RSA)->Arg(EVP_PKEY_DSA)->Unit(benchmark::kMicrosecond);

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
