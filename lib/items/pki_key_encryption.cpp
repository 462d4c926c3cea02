// The private part as the database keeps it: encrypted under the password
// of its mode (its own, the database's or the empty one), decrypted for
// one use, moved to another mode, and the keys of the oldest databases.
#include "pki_key.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "DbPasswordPrompt.h"
#include "MessageBox.h"
#include "SecretBytes.h"
#include "ShellBridge.h"
#include "pki_key_shared.h"

using namespace keyShared;

namespace {

// The cipher key of an encrypted private part: the 8 salt bytes double as
// the CBC initialisation vector.
bool deriveCipherKey(const unsigned char *salt, const char *pass, unsigned char *out)
{
    return EVP_BytesToKey(EVP_des_ede3_cbc(), EVP_sha1(), salt,
                          reinterpret_cast<const unsigned char *>(pass), int(strlen(pass)), 1,
                          out, nullptr) == CIPHER_KEY_LEN;
}

}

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
    pass_info info(MessageBox::programTitle,
                   forEncryption ? "请输入加密数据库的口令" : "请输入默认的口令");
    if (!DbPasswordPrompt::askUntilRight(buf, size, dbPasswordHash, info))
        throw errorEx(CANCELLED, getClassName());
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
