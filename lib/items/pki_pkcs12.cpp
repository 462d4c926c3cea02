#include "pki_pkcs12.h"

#include <QFile>

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "MessageBox.h"
#include "derOf.h"
#include "fileKind.h"
#include "kdfBudget.h"
#include "keyParts.h"
#include "opensslErrors.h"
#include "pageRefusal.h"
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

// The encrypted parts of a file (encrypted safes, shrouded keys), opened
// under the passwords the contents may be under. The first part opened
// settles the password: the other candidates are never tried on the rest,
// so every part is derived once, the first once per candidate.
class SealedParts
{
public:
    explicit SealedParts(const QList<const char *> &c) : candidates(c) {}

    // tryOne opens the part under one password, or gives null.
    template <typename T, typename Open>
    T open(Open tryOne)
    {
        for (int i = 0; i < candidates.size(); i++) {
            // Only the last password's failure is reported.
            if (i > 0)
                ERR_clear_error();
            T opened = tryOne(candidates[i]);
            if (opened) {
                candidates = { candidates[i] };
                return opened;
            }
        }
        return T();
    }

    // The passwords a part not yet opened would be tried with.
    int count() const { return int(candidates.size()); }

private:
    QList<const char *> candidates;
};

// A friendly name, kept as UTF-8 as the library's own reader keeps it. A
// name that is not text, or has no UTF-8 form (a BMPString holding half a
// surrogate pair), is dropped as that reader drops it, and the certificate
// taken without it. False only when the name cannot be kept.
bool setAlias(X509 *x, const ASN1_TYPE *attr)
{
    const int textTypes = B_ASN1_DIRECTORYSTRING | B_ASN1_IA5STRING | B_ASN1_NUMERICSTRING;
    if (!(ASN1_tag2bit(attr->type) & textTypes))
        return true;
    unsigned char *utf8 = nullptr;
    ERR_set_mark();
    const int len = ASN1_STRING_to_UTF8(&utf8, attr->value.asn1_string);
    ERR_pop_to_mark();
    OpensslBytesPtr held(utf8);
    return len < 0 || X509_alias_set1(x, utf8, len) == 1;
}

// What the bags of a file give, in their order, as the library's own
// reader takes it: every X.509 certificate with its friendly name and key
// id, and the first key. A shrouded key is only found here, and decrypted
// once every count of the file is weighed; the bags holding it are kept
// until then, no others.
struct Found {
    EvpPkeyPtr pkey;
    const PKCS12_SAFEBAG *shrouded = nullptr;
    SafeBagStackPtr shroudedIn;
    // Whether the shrouded key lay in encrypted contents, where its count
    // could not be weighed before they were decrypted.
    bool shroudedSealed = false;
    X509StackPtr certs{ sk_X509_new_null() };
    // The length of the first key's encoding when it is larger than any
    // key's: it is neither decoded nor decrypted, and the file is refused.
    qsizetype oversizedKey = 0;

    bool hasKey() const { return pkey || shrouded || oversizedKey; }
};

// The length of a key bag's key, or a shrouded bag's encrypted key, as
// encoded; counting it walks the decoded structure without decoding the
// key.
template <typename T>
qsizetype encodedLength(const T *item, int (*i2d)(const T *, unsigned char **))
{
    return item ? qsizetype(i2d(item, nullptr)) : 0;
}

// Bags nested deeper than the budget weighs are left alone. False when a
// bag cannot be read.
bool readBags(const STACK_OF(PKCS12_SAFEBAG) *bags, int depth, Found &found)
{
    if (depth > kdfBudget::MAX_BAG_DEPTH)
        return true;
    for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); i++) {
        const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, i);
        switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag:
            if (!found.hasKey()) {
                const PKCS8_PRIV_KEY_INFO *p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
                const qsizetype length = encodedLength(p8, i2d_PKCS8_PRIV_KEY_INFO);
                if (length > fileKind::MAX_KEY_BYTES) {
                    found.oversizedKey = length;
                    break;
                }
                found.pkey.reset(EVP_PKCS82PKEY(p8));
                if (!found.pkey)
                    return false;
            }
            break;
        case NID_pkcs8ShroudedKeyBag:
            if (!found.hasKey()) {
                const qsizetype length = encodedLength(PKCS12_SAFEBAG_get0_pkcs8(bag), i2d_X509_SIG);
                if (length > fileKind::MAX_KEY_BYTES)
                    found.oversizedKey = length;
                else
                    found.shrouded = bag;
            }
            break;
        case NID_certBag: {
            if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate)
                break;
            X509Ptr x(PKCS12_SAFEBAG_get1_cert(bag));
            if (!x)
                return false;
            const ASN1_TYPE *id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
            if (id && id->type == V_ASN1_OCTET_STRING &&
                X509_keyid_set1(x.get(), id->value.octet_string->data,
                                id->value.octet_string->length) != 1)
                return false;
            const ASN1_TYPE *name = PKCS12_SAFEBAG_get0_attr(bag, NID_friendlyName);
            if (name && !setAlias(x.get(), name))
                return false;
            if (!sk_X509_push(found.certs.get(), x.get()))
                return false;
            x.release();
            break;
        }
        case NID_safeContentsBag:
            if (!readBags(PKCS12_SAFEBAG_get0_safes(bag), depth + 1, found))
                return false;
            break;
        default:
            break;
        }
    }
    return true;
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

// The password typed into a buffer of size bytes, of which at most max
// may be used (a new password leaves room for its terminator). A text that
// does not fit is refused: cutting it would make a different password
// without the operator knowing.
QByteArray pki_pkcs12::askPassword(pass_info *info, int size, int max) const
{
    // Zero-filled, with a terminator behind a password that fills it.
    std::vector<char> buf(size_t(size) + 1, 0);
    const int r = passcb ? passcb(buf.data(), size, 0, info) : -1;
    QByteArray pass(buf.data(), int(strnlen(buf.data(), size_t(qBound(0, r, size)))));
    OPENSSL_cleanse(buf.data(), buf.size());
    if (r < 0 || r > max)
        OPENSSL_cleanse(pass.data(), size_t(pass.size()));
    if (r < 0)
        throw errorEx();
    if (r > max)
        throwError(QString("口令太长：最多只能有%1个字节（UTF-8）。").arg(max));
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

[[noreturn]] void pki_pkcs12::refuseUnread(const QByteArray &data, const QString &fname) const
{
    // A file that starts as one (a SEQUENCE whose first element is the
    // version 3) is damaged; any other is told by what the look at it finds.
    const fileKind::Look look = fileKind::look(data);
    const auto *d = reinterpret_cast<const unsigned char *>(data.constData());
    qsizetype at = 2;
    if (data.size() > 1 && d[0] == 0x30 && (d[1] & 0x80))
        at += d[1] & 0x7f;
    const bool startsAsOne = data.size() >= at + 3 && d[0] == 0x30 && d[at] == 0x02 && d[at + 1] == 0x01 &&
                             d[at + 2] == 0x03;
    if (look.kind == fileKind::Pkcs12 || (look.der && look.kind == fileKind::Unknown && startsAsOne))
        readError(fname);
    clearOpensslErrors();
    throw errorEx(pageRefusal(fname, QString::fromUtf8("PKCS#12文件"), data, look).text(), getClassName());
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
        refuseUnread(data, fname);
    // Contents that do not decode are told once the password is settled,
    // as damage; until then the queue must only hold what the MAC says.
    ERR_set_mark();
    Pkcs7StackPtr safes(PKCS12_unpack_authsafes(p12.get()));
    ERR_pop_to_mark();
    const bool mac = PKCS12_mac_present(p12.get());

    // Before anything is derived, all that may be derived is weighed. With
    // a MAC, up to three passwords are tried on it: the empty one in its
    // two forms, then the typed one. The typed text's Latin-1 form costs
    // one derivation more: of the MAC when that refuses the UTF-8 form, or
    // of the first encrypted part when the MAC takes both forms alike (the
    // PKCS#12 derivation does) and the contents do not. Every encrypted
    // part is derived once, under the password settled.
    kdfBudget budget;
    budget.addPkcs12(p12.get(), safes.get(), mac ? 3 : 0, mac);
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
    // What the contents may be encrypted under, in the order tried; null
    // is the empty password without its terminator.
    QList<const char *> candidates;
    if (!mac) {
        // Without a MAC the library decrypts only files under the empty
        // password; there is nothing to check another one against.
        candidates << nullptr;
    } else if (PKCS12_verify_mac(p12.get(), "", 0) == 1) {
        candidates << "";
    } else {
        if (ERR_peek_error())
            readError(fname);
        if (PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
            candidates << nullptr;
        } else {
            clearOpensslErrors();
            pass = askPassword(&info, MAX_READ_PASS_LENGTH, MAX_READ_PASS_LENGTH);
            latin1 = pass_info::latin1Form(pass);
            if (PKCS12_verify_mac(p12.get(), pass.constData(), int(pass.size())) == 1) {
                // The encrypted contents of a file made by an older tool
                // open only under the Latin-1 bytes.
                candidates << pass.constData();
                if (!latin1.isEmpty())
                    candidates << latin1.constData();
            } else {
                if (ERR_peek_error())
                    readError(fname);
                if (latin1.isEmpty() ||
                    PKCS12_verify_mac(p12.get(), latin1.constData(), int(latin1.size())) != 1) {
                    clearOpensslErrors();
                    throw errorEx("口令错误：'" + fname + "'", getClassName());
                }
                candidates << latin1.constData();
            }
        }
    }

    // The password is right (the MAC said so): what fails now is the
    // content, or an algorithm the library does not offer.
    const auto contentError = [&]() {
        if (!mac) {
            clearOpensslErrors();
            throwError("不支持没有MAC的加密PKCS#12文件：'" + fname + "'");
        }
        readError(fname);
    };
    if (!safes)
        contentError();

    // Every safe is opened once and read at once; nothing is decrypted a
    // second time.
    SealedParts sealed(candidates);
    Found found;
    checkAlloc(found.certs.get());
    for (int i = 0; i < sk_PKCS7_num(safes.get()); i++) {
        PKCS7 *p7 = sk_PKCS7_value(safes.get(), i);
        const int type = OBJ_obj2nid(p7->type);
        SafeBagStackPtr bags;
        if (type == NID_pkcs7_data) {
            bags.reset(PKCS12_unpack_p7data(p7));
        } else if (type == NID_pkcs7_encrypted) {
            bags = sealed.open<SafeBagStackPtr>([p7](const char *pw) {
                return SafeBagStackPtr(PKCS12_unpack_p7encdata(p7, pw, -1));
            });
        } else {
            continue;
        }
        const bool hadKey = found.hasKey();
        if (!bags || !readBags(bags.get(), 0, found))
            contentError();
        if (!hadKey && found.shrouded) {
            found.shroudedIn = std::move(bags);
            found.shroudedSealed = type == NID_pkcs7_encrypted;
        }
    }
    if (found.oversizedKey) {
        clearOpensslErrors();
        throwError(QString::fromUtf8("PKCS#12文件中的私钥有%1字节，比任何密钥的编码都大（最多%2字节），未读取：'%3'")
                       .arg(found.oversizedKey)
                       .arg(fileKind::MAX_KEY_BYTES)
                       .arg(fname));
    }
    // Only the key taken is derived; one inside encrypted contents shows
    // its count only now. Those contents settled the password.
    if (found.shroudedSealed)
        budget.addShroudedKey(found.shrouded, sealed.count());
    if (budget.exceeded())
        throwError(budget.refusal("PKCS#12文件", fname));
    EvpPkeyPtr pkey = std::move(found.pkey);
    if (found.shrouded) {
        const PKCS12_SAFEBAG *bag = found.shrouded;
        Pkcs8PrivPtr p8 = sealed.open<Pkcs8PrivPtr>([bag](const char *pw) {
            return Pkcs8PrivPtr(PKCS12_decrypt_skey(bag, pw, -1));
        });
        pkey.reset(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr);
        if (!pkey)
            contentError();
    }
    found.shroudedIn.reset();
    // The certificate is the first that belongs to the key; the others, in
    // the order of the file, are the CA certificates.
    X509Ptr x509;
    while (sk_X509_num(found.certs.get()) > 0) {
        X509Ptr x(sk_X509_shift(found.certs.get()));
        if (pkey && !x509) {
            ERR_set_mark();
            const bool match = X509_check_private_key(x.get(), pkey.get()) == 1;
            ERR_pop_to_mark();
            if (match) {
                x509 = std::move(x);
                continue;
            }
        }
        if (!sk_X509_push(certstack.get(), x.get()))
            throwError("内存不足");
        x.release();
    }
    checkOpensslError();

    if (pkey && !pki_key::isSupportedType(EVP_PKEY_get_base_id(pkey.get())))
        throwError(QString("不支持的密钥类型 %1（只能使用 RSA 和 DSA 密钥）：%2")
                       .arg(QString::fromLatin1(EVP_PKEY_get0_type_name(pkey.get())), fname));

    if (pkey) {
        const QString flaw = keyParts::flaw(pkey.get());
        if (!flaw.isEmpty())
            throw errorEx(keyParts::refusal(fname, flaw), getClassName());
    }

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

void pki_pkcs12::writePkcs12(const QString &fname, SafeFile::Agreement agreed) const
{
    clearOpensslErrors();
    const QByteArray friendly = cutUtf8(getIntName(), MAX_FRIENDLY_NAME).toUtf8();
    pass_info info(MessageBox::programTitle, "请输入加密PKCS#12文件的口令");
    // Other programs open the file with the password's UTF-8 bytes.
    info.setUtf8(true);
    if (!cert || !key)
        throwError("无私钥或无公钥且无pkcs12");

    QByteArray pass = askPassword(&info, MAX_P12_PASS_LENGTH, MAX_P12_PASS_LENGTH - 1);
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
    replaceFile(fname, data, true, std::move(agreed));
}
