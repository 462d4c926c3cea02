#include "pki_pkcs12.h"

#include <QFile>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "MessageBox.h"
#include "derOf.h"
#include "kdfBudget.h"
#include "opensslErrors.h"
#include "pass_info.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "utf8Cut.h"

namespace {

// Whether a drained error entry ("error:XXXXXXXX:...") says the library
// lacks an algorithm the file uses, as opposed to a damaged file.
bool isUnsupported(const QString &entry)
{
    if (!entry.startsWith("error:"))
        return false;
    bool ok = false;
    const unsigned long code = entry.mid(6, 8).toULong(&ok, 16);
    if (!ok)
        return false;
    const int lib = ERR_GET_LIB(code);
    const int reason = ERR_GET_REASON(code);
    if (reason == ERR_R_UNSUPPORTED)
        return true;
    switch (lib) {
    case ERR_LIB_EVP:
        return reason == EVP_R_UNSUPPORTED_ALGORITHM || reason == EVP_R_UNKNOWN_CIPHER ||
               reason == EVP_R_UNSUPPORTED_CIPHER || reason == EVP_R_UNKNOWN_PBE_ALGORITHM ||
               reason == EVP_R_UNSUPPORTED_KEYLENGTH || reason == EVP_R_UNSUPPORTED_PRF ||
               reason == EVP_R_UNSUPPORTED_KEY_DERIVATION_FUNCTION ||
               reason == EVP_R_UNKNOWN_DIGEST ||
               reason == EVP_R_UNSUPPORTED_PRIVATE_KEY_ALGORITHM;
    case ERR_LIB_PKCS12:
        return reason == PKCS12_R_UNKNOWN_DIGEST_ALGORITHM ||
               reason == PKCS12_R_UNSUPPORTED_PKCS12_MODE;
    default:
        return false;
    }
}

} // namespace

pki_pkcs12::pki_pkcs12(const QString &alias, pki_x509 *c, pki_key *k, pem_password_cb *cb)
    : pki_base(alias),
      certstack(sk_X509_new_null()),
      passcb(cb)
{
    className = "pki_pkcs12";
    checkAlloc(certstack.get());
    if (c)
        cert = std::make_unique<pki_x509>(c);
    if (k)
        key = std::make_unique<pki_key>(k);
}

pki_pkcs12::pki_pkcs12(const QString &fname, pem_password_cb *cb)
    : pki_base(fname),
      certstack(sk_X509_new_null()),
      passcb(cb)
{
    className = "pki_pkcs12";
    checkAlloc(certstack.get());
    readFile(fname);
}

pki_pkcs12::~pki_pkcs12()
{
    // Destructors never throw: whatever is queued is only echoed.
    drainOpensslErrors(true);
}

// The password typed into a buffer of the size PKCS#12 passwords have. A
// text that does not fit is refused: cutting it would make a different
// password without the operator knowing.
QByteArray pki_pkcs12::askPassword(pass_info *info) const
{
    char buf[MAX_P12_PASS_LENGTH];
    memset(buf, 0, sizeof buf);
    const int r = passcb ? passcb(buf, int(sizeof buf), 0, info) : -1;
    const bool terminated = memchr(buf, 0, sizeof buf) != nullptr;
    QByteArray pass(buf, terminated ? int(strlen(buf)) : 0);
    OPENSSL_cleanse(buf, sizeof buf);
    if (r < 0)
        throw errorEx();
    if (r >= int(sizeof buf) || !terminated)
        throwError(QString("口令太长：最多只能有%1个字节（UTF-8）。").arg(int(sizeof buf) - 1));
    return pass;
}

[[noreturn]] void pki_pkcs12::readError(const QString &fname) const
{
    const QStringList entries = drainOpensslErrors(true);
    bool unsupported = false;
    for (const QString &e : entries)
        unsupported = unsupported || isUnsupported(e);
    QString text = unsupported ? "PKCS#12文件使用了不支持的算法：'" + fname + "'"
                               : "PKCS#12文件已损坏：'" + fname + "'";
    text += "\n";
    for (const QString &e : entries)
        text += e + "\n";
    throw errorEx(text, getClassName());
}

void pki_pkcs12::readFile(const QString &fname)
{
    clearOpensslErrors();
    pass_info info(MessageBox::programTitle, "请输入解密PKCS#12文件的口令。\n'" + fname + "'");
    // Other programs make these files under the password's UTF-8 bytes.
    info.setUtf8(true);
    const QByteArray data = fileContents(fname);

    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.constData());
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, long(data.size())));
    if (!p12)
        readError(fname);
    // Every count the file names is weighed before the MAC is first tried.
    kdfBudget budget;
    budget.addPkcs12(p12.get());
    if (budget.exceeded())
        throwError(budget.refusal("PKCS#12文件", fname));

    // The empty password in either form opens the file without a prompt.
    // A MAC that cannot be computed at all queues errors; a wrong password
    // queues none.
    QByteArray pass;
    // The Latin-1 form of a typed password, for files of older tools.
    QByteArray latin1;
    struct Wipe {
        QByteArray &a, &b;
        ~Wipe()
        {
            OPENSSL_cleanse(a.data(), size_t(a.size()));
            OPENSSL_cleanse(b.data(), size_t(b.size()));
        }
    } wipe{ pass, latin1 };
    const char *usePass = "";
    if (!PKCS12_mac_present(p12.get())) {
        // Without a MAC the library decrypts only files under the empty
        // password; there is nothing to check another one against.
        usePass = nullptr;
    } else if (PKCS12_verify_mac(p12.get(), "", 0) != 1) {
        if (ERR_peek_error())
            readError(fname);
        if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
            usePass = nullptr;
        } else {
            clearOpensslErrors();
            pass = askPassword(&info);
            latin1 = pass_info::latin1Form(pass);
            if (PKCS12_verify_mac(p12.get(), pass.constData(), int(pass.size())) != 1) {
                if (ERR_peek_error())
                    readError(fname);
                if (latin1.isEmpty() ||
                    PKCS12_verify_mac(p12.get(), latin1.constData(), int(latin1.size())) != 1) {
                    clearOpensslErrors();
                    throwError("口令错误");
                }
                pass.swap(latin1);
                OPENSSL_cleanse(latin1.data(), size_t(latin1.size()));
                latin1.clear();
            }
            usePass = pass.constData();
        }
    }

    // Keys shrouded inside the encrypted contents show their counts only
    // now, under the passwords the file is read with.
    QList<const char *> tried;
    if (usePass && *usePass)
        tried << usePass;
    else
        tried << nullptr << "";
    if (!latin1.isEmpty())
        tried << latin1.constData();
    budget.addPkcs12Sealed(p12.get(), tried);
    if (budget.exceeded())
        throwError(budget.refusal("PKCS#12文件", fname));

    EVP_PKEY *pkeyRaw = nullptr;
    X509 *x509Raw = nullptr;
    STACK_OF(X509) *cas = certstack.get();
    int parsed = PKCS12_parse(p12.get(), usePass, &pkeyRaw, &x509Raw, &cas);
    if (parsed != 1 && !latin1.isEmpty()) {
        // The MAC takes both forms alike; the encrypted contents of a file
        // made by an older tool open only under the Latin-1 bytes.
        clearOpensslErrors();
        while (sk_X509_num(certstack.get()) > 0)
            X509_free(sk_X509_pop(certstack.get()));
        parsed = PKCS12_parse(p12.get(), latin1.constData(), &pkeyRaw, &x509Raw, &cas);
    }
    EvpPkeyPtr pkey(pkeyRaw);
    X509Ptr x509(x509Raw);
    // The password was right (the MAC said so): what fails now is the
    // content, or an algorithm the library does not offer.
    if (parsed != 1) {
        if (!PKCS12_mac_present(p12.get())) {
            clearOpensslErrors();
            throwError("不支持没有MAC的加密PKCS#12文件：'" + fname + "'");
        }
        readError(fname);
    }
    checkOpensslError();

    if (pkey && !pki_key::isSupportedType(EVP_PKEY_get_base_id(pkey.get())))
        throwError(QString("不支持的密钥类型 %1（只能使用 RSA 和 DSA 密钥）：%2")
                       .arg(QString::fromLatin1(EVP_PKEY_get0_type_name(pkey.get())), fname));

    if (x509) {
        int len = 0;
        const unsigned char *name = X509_alias_get0(x509.get(), &len);
        // The library hands friendly names over as UTF-8.
        if (name && len > 0)
            alias = QString::fromUtf8(reinterpret_cast<const char *>(name), len);
        cert = std::make_unique<pki_x509>(x509.release());
        if (alias.isEmpty())
            cert->setAutoIntName();
        else
            cert->setIntName(alias);
        alias = cert->getIntName();
    }
    if (pkey) {
        key = std::make_unique<pki_key>(pkey.release());
        key->setIntName(alias + "_key");
        key->encryptWithEmptyPass();
    }
}

void pki_pkcs12::addCaCert(pki_x509 *ca)
{
    if (!ca || !ca->getCert())
        return;
    clearOpensslErrors();
    X509Ptr copy(X509_dup(ca->getCert()));
    if (!copy || !sk_X509_push(certstack.get(), copy.get())) {
        checkOpensslError();
        throwError("内存不足");
    }
    copy.release();
}

int pki_pkcs12::numCa() const
{
    return sk_X509_num(certstack.get());
}

pki_key *pki_pkcs12::getKey() const
{
    return key ? new pki_key(key.get()) : nullptr;
}

pki_x509 *pki_pkcs12::getCert() const
{
    return cert ? new pki_x509(cert.get()) : nullptr;
}

pki_x509 *pki_pkcs12::getCaCert(int i) const
{
    if (i < 0 || i >= numCa())
        return nullptr;
    X509 *copy = X509_dup(sk_X509_value(certstack.get(), i));
    if (!copy) {
        checkOpensslError();
        return nullptr;
    }
    auto *ca = new pki_x509(copy);
    if (alias.isEmpty())
        ca->setAutoIntName();
    else
        ca->setIntName(alias + QString("_ca_%1").arg(i));
    return ca;
}

void pki_pkcs12::writePkcs12(const QString &fname) const
{
    clearOpensslErrors();
    const QByteArray friendly = cutUtf8(getIntName(), MAX_FRIENDLY_NAME).toUtf8();
    pass_info info(MessageBox::programTitle, "请输入加密PKCS#12文件的口令");
    // Other programs open the file with the password's UTF-8 bytes.
    info.setUtf8(true);
    if (!cert || !key)
        throwError("无私钥或无公钥且无pkcs12");

    QByteArray pass = askPassword(&info);
    EvpPkeyPtr pkey;
    Pkcs12Ptr p12;
    try {
        pkey = key->decryptKey();
        p12.reset(PKCS12_create(pass.constData(), friendly.constData(), pkey.get(),
                                cert->getCert(), certstack.get(), 0, 0, 0, 0, 0));
    } catch (...) {
        OPENSSL_cleanse(pass.data(), size_t(pass.size()));
        throw;
    }
    OPENSSL_cleanse(pass.data(), size_t(pass.size()));
    if (!p12) {
        checkOpensslError(fname);
        throwError("PKCS#12文件无法生成：'" + fname + "'");
    }
    const QByteArray data = derOf<PKCS12>(p12.get(), i2d_PKCS12);
    if (data.isEmpty()) {
        checkOpensslError(fname);
        throwError("PKCS#12文件无法生成：'" + fname + "'");
    }
    // The file holds a private key.
    replaceFile(fname, data, true);
}
