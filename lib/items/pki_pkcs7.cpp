#include "pki_pkcs7.h"

#include <QFile>
#include <QSet>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "ShellBridge.h"
#include "bioBytes.h"
#include "derOf.h"
#include "fileKind.h"
#include "pageRefusal.h"
#include "pkcs7Bundle.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "readPemOrDer.h"

pki_pkcs7::pki_pkcs7(const QString &name)
    : pki_base(name),
      p7(PKCS7_new())
{
    className = "pki_pkcs7";
    checkAlloc(p7.get());
    clearOpensslErrors();
    if (PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
        PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
        failed("PKCS#7结构无法创建");
}

pki_pkcs7::~pki_pkcs7() = default;

void pki_pkcs7::loadFromFile(const QString &fname)
{
    clearOpensslErrors();
    const QByteArray data = fileContents(fname);
    // The file is looked at once before any decoder runs. The library's PEM
    // reader, which decodes every block on its way, runs only when a block
    // stands under a label it takes for PKCS#7: its own, the older "PKCS #7
    // SIGNED DATA", and "CERTIFICATE", which some issuers put on PKCS#7.
    const fileKind::Look look = fileKind::look(data);
    const bool signedDataLabel = !look.der && pageRefusal::holdsLabel(data, PEM_STRING_PKCS7_SIGNED);
    QByteArray body;
    const bool fromPem =
        !look.der && (look.holds(fileKind::Pkcs7) || look.holds(fileKind::Certificate) || signedDataLabel) &&
        pemBody(data, PEM_STRING_PKCS7, &body);
    const QByteArray &der = fromPem ? body : data;
    // Bundles are read with their certificates undecoded; whatever that
    // reader does not take (other content types, forms it leaves alone, a
    // damaged file) the library decodes, and reports, as before.
    auto light = std::make_unique<pkcs7Bundle>();
    if (light->read(der)) {
        bundle = std::move(light);
        p7.reset();
        return;
    }
    Pkcs7Ptr read;
    if (fromPem) {
        // A block that does not decode leaves the file's bytes to the DER
        // decoder, whose errors are the ones reported.
        ERR_set_mark();
        const unsigned char *p = reinterpret_cast<const unsigned char *>(body.constData());
        read.reset(d2i_PKCS7(nullptr, &p, long(body.size())));
        ERR_pop_to_mark();
    }
    if (!read) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(data.constData());
        read.reset(d2i_PKCS7(nullptr, &p, long(data.size())));
    }
    if (!read) {
        const pageRefusal refusal(fname, QString::fromUtf8("PKCS#7文件"), data, look);
        if (refusal.holdsOwn(fileKind::Pkcs7) || signedDataLabel)
            failed(refusal.damaged());
        clearOpensslErrors();
        throw errorEx(refusal.text(), getClassName());
    }
    p7 = std::move(read);
    bundle.reset();
    // What the accepted decode left queued is no later operation's error.
    clearOpensslErrors();
}

PKCS7 *pki_pkcs7::getPkcs7() const
{
    decodeBundle();
    return p7.get();
}

void pki_pkcs7::decodeBundle() const
{
    if (!bundle)
        return;
    const QByteArray &der = bundle->der();
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    ERR_set_mark();
    Pkcs7Ptr decoded(d2i_PKCS7(nullptr, &p, long(der.size())));
    ERR_pop_to_mark();
    // The bytes were read with the library's grammar, so this does not
    // fail; should it, the container keeps the certificates it read.
    if (!decoded)
        return;
    p7 = std::move(decoded);
    bundle.reset();
}

void pki_pkcs7::writePkcs7(const QString &fname, bool pem, SafeFile::Agreement agreed) const
{
    decodeBundle();
    if (!p7)
        return;
    clearOpensslErrors();
    const QByteArray data = bioBytes<PKCS7>(p7.get(), pem ? PEM_write_bio_PKCS7 : i2d_PKCS7_bio);
    if (data.isEmpty())
        failed(fname);
    replaceFile(fname, data, false, std::move(agreed));
}

void pki_pkcs7::addCert(pki_x509 *cert)
{
    decodeBundle();
    if (!p7 || !cert)
        return;
    // The container holds a decoded copy of its own: the item keeps the
    // form it had.
    const X509Ptr x = cert->decodedCopy();
    if (!x)
        return;
    clearOpensslErrors();
    if (PKCS7_add_certificate(p7.get(), x.get()) != 1)
        failed("证书无法加入");
}

STACK_OF(X509) *pki_pkcs7::getCertStack() const
{
    decodeBundle();
    if (!p7)
        return nullptr;
    if (PKCS7_type_is_signed(p7.get()))
        return p7->d.sign ? p7->d.sign->cert : nullptr;
    if (PKCS7_type_is_signedAndEnveloped(p7.get()))
        return p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
    return nullptr;
}

int pki_pkcs7::numCert() const
{
    if (bundle)
        return bundle->hasSet() ? bundle->count() : -1;
    STACK_OF(X509) *certs = getCertStack();
    return certs ? sk_X509_num(certs) : -1;
}

pki_x509 *pki_pkcs7::getCert(int i) const
{
    if (i < 0 || i >= numCert())
        return nullptr;
    clearOpensslErrors();
    const pkcs7Bundle::Entry *read = bundle ? &bundle->entry(i) : nullptr;
    if (read && !read->light.isNull()) {
        // Kept as its DER, as a record is read, and not parsed again.
        pki_x509 *cert = pki_x509::fromLight(read->light);
        cert->setAutoIntName();
        return cert;
    }
    X509 *held = read && read->cert ? read->cert.get() : sk_X509_value(getCertStack(), i);
    // Kept as its DER, as a record is read: a bundle of thousands is not
    // decoded a second time, whole, only to be stored.
    pki_x509 *cert = pki_x509::fromDer(derOf<X509>(held, i2d_X509));
    if (!cert) {
        ERR_clear_error();
        X509Ptr copy(X509_dup(held));
        if (!copy)
            failed("证书无法复制");
        cert = new pki_x509(copy.release());
    }
    cert->setAutoIntName();
    return cert;
}

BioPtr pki_pkcs7::openInput(const QString &fname) const
{
    InputFile file(fname);
    if (!file.isOpen())
        fileOpenError(fname, file.refusal());
    BioPtr in(BIO_new_fd(file.descriptor(), BIO_CLOSE));
    if (!in)
        failed("打开文件出错：'" + fname + "'");
    file.release();
    return in;
}

void pki_pkcs7::signBio(pki_x509 *signer, BIO *in)
{
    if (!signer)
        return;
    clearOpensslErrors();
    pki_key *key = signer->getPrivKey();
    if (!key || key->isPubKey())
        throwError("没有用于签发的私钥");

    // The chain above the signer, without the signer itself (the library
    // adds it as the signing certificate). Signer links may form a loop
    // that passes no self-signed certificate: a repeat ends the walk.
    X509StackPtr chain(sk_X509_new_null());
    checkAlloc(chain.get());
    QSet<const pki_x509 *> visited{ signer };
    for (pki_x509 *c = signer->getSigner(); c && !visited.contains(c); c = c->getSigner()) {
        visited.insert(c);
        if (!sk_X509_push(chain.get(), c->getCert()))
            failed("证书链无法建立");
        X509_up_ref(c->getCert());
    }

    // Only now is the key decrypted, which may prompt: a cancelled prompt
    // leaves the present structure in place.
    EvpPkeyPtr pkey = key->decryptKey();
    Pkcs7Ptr signedData(PKCS7_sign(signer->getCert(), pkey.get(), chain.get(), in, PKCS7_BINARY));
    if (!signedData)
        failed("签名失败");
    checkOpensslError();
    p7 = std::move(signedData);
    bundle.reset();
}

void pki_pkcs7::signFile(pki_x509 *signer, const QString &fname)
{
    if (!signer)
        return;
    BioPtr in = openInput(fname);
    signBio(signer, in.get());
}

void pki_pkcs7::signCert(pki_x509 *signer, pki_x509 *content)
{
    if (!signer || !content)
        return;
    clearOpensslErrors();
    BioPtr in(BIO_new(BIO_s_mem()));
    checkAlloc(in.get());
    if (i2d_X509_bio(in.get(), content->getCert()) != 1)
        failed("证书编码失败");
    signBio(signer, in.get());
}

void pki_pkcs7::encryptBio(pki_x509 *recipient, BIO *in)
{
    if (!recipient)
        return;
    clearOpensslErrors();
    X509StackPtr recipients(sk_X509_new_null());
    checkAlloc(recipients.get());
    if (!sk_X509_push(recipients.get(), recipient->getCert()))
        failed("证书无法加入");
    X509_up_ref(recipient->getCert());
    Pkcs7Ptr enveloped(PKCS7_encrypt(recipients.get(), in, EVP_des_ede3_cbc(), PKCS7_BINARY));
    if (!enveloped)
        failed("加密失败");
    checkOpensslError();
    p7 = std::move(enveloped);
    bundle.reset();
}

void pki_pkcs7::encryptFile(pki_x509 *recipient, const QString &fname)
{
    if (!recipient)
        return;
    BioPtr in = openInput(fname);
    encryptBio(recipient, in.get());
}
