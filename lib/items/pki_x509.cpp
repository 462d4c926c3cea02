// The certificate item: making it, its record body, its files, names, key
// and serial, extensions, signing and the signer link, and its CA data.
// Trust, validity and revocation are kept in pki_x509_trust.cpp, what the
// certificate list shows and sorts by in pki_x509_display.cpp.
#include "pki_x509.h"

#include <QFile>
#include <QPixmap>
#include <QSet>

#include <algorithm>
#include <cstdio>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "bioBytes.h"
#include "db_file.h"
#include "db_reader.h"
#include "derOf.h"
#include "errorEx.h"
#include "fileKind.h"
#include "opensslErrors.h"
#include "pki_key.h"
#include "readPemOrDer.h"
#include "x509Record.h"
#include "x509extList.h"
#include "x509name.h"
#include "x509rev.h"

QPixmap *pki_x509::icons[4] = { nullptr, nullptr, nullptr, nullptr };

namespace {

// The contents of the first element (the to-be-signed part) inside the
// outer SEQUENCE of a certificate's DER, exactly as encoded.
QByteArray tbsOf(const QByteArray &certDer)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(certDer.constData());
    long len = 0;
    int tag = 0, cls = 0;
    if (ASN1_get_object(&p, &len, &tag, &cls, long(certDer.size())) & 0x80)
        return QByteArray();
    const unsigned char *tbs = p;
    const unsigned char *end = reinterpret_cast<const unsigned char *>(certDer.constData()) +
                               certDer.size();
    if (ASN1_get_object(&p, &len, &tag, &cls, long(end - p)) & 0x80)
        return QByteArray();
    if (len < 0 || len > end - p)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(tbs), int(p - tbs + len));
}

} // namespace

pki_x509::pki_x509(const QString &name)
    : pki_x509super(name),
      signer(nullptr),
      revoked(false),
      trust(trustNone),
      effTrust(trustNone),
      caSerial(1),
      crlDays(30),
      undecodable(false),
      keysKnown(false),
      subjKey(0),
      issKey(0),
      commonNameKnown(false)
{
    className = "pki_x509";
    pkiType = CERT_RECORD;
    dataVersion = 1;
    colCount = 6;
    // The empty certificate is made when first asked for: an item made to
    // read a record into would only throw it away.
}

pki_x509::pki_x509(const pki_x509 *crt)
    : pki_x509(crt->getIntName())
{
    if (crt->raw()) {
        light = crt->light;
    } else {
        clearOpensslErrors();
        cert.reset(X509_dup(crt->x509()));
        checkOpensslError();
        checkAlloc(cert.get());
    }
    signer = crt->signer;
    trust = crt->trust;
    effTrust = crt->effTrust;
    revokedDate = crt->revokedDate;
    caSerial = crt->caSerial;
    caTemplate = crt->caTemplate;
    crlDays = crt->crlDays;
    crlExpiry = crt->crlExpiry;
    linkPrivKey(crt->getPrivKey());
}

pki_x509::pki_x509(X509 *c)
    : pki_x509(QString())
{
    // A null certificate leaves the empty one in place, so the item always
    // holds a certificate.
    if (c)
        cert.reset(c);
}

pki_x509 *pki_x509::fromDer(const QByteArray &der)
{
    x509Light l;
    long used = 0;
    if (l.parse(reinterpret_cast<const unsigned char *>(der.constData()), long(der.size()), &used) !=
                x509Light::Parsed ||
        used != der.size())
        return nullptr;
    return fromLight(l);
}

pki_x509 *pki_x509::fromLight(const x509Light &parsed)
{
    auto *c = new pki_x509(QString());
    c->cert.reset();
    c->light = parsed;
    return c;
}

pki_x509::~pki_x509()
{
    drainOpensslErrors(true);
}

// --- record bodies ---------------------------------------------------------

x509Record pki_x509::snapshot() const
{
    x509Record r;
    r.trust = trust;
    r.revoked = revoked;
    r.revokedDate = revokedDate;
    r.caSerial = caSerial;
    r.caTemplate = caTemplate;
    r.crlDays = crlDays;
    r.crlExpiry = crlExpiry;
    return r;
}

void pki_x509::adopt(x509Record &r)
{
    if (!r.light.isNull()) {
        light = std::move(r.light);
        cert.reset();
        issuedMemo = issuerMemo();
        undecodable = false;
        keysKnown = false;
        commonNameKnown = false;
        sortKeysKnown = false;
    } else if (r.cert) {
        cert = std::move(r.cert);
        dropRead();
    }
    trust = r.trust;
    revoked = r.revoked;
    revokedDate = r.revokedDate;
    caSerial = r.caSerial;
    caTemplate = r.caTemplate;
    crlDays = r.crlDays;
    crlExpiry = r.crlExpiry;
}

void pki_x509::fromData(const unsigned char *p, const db_header *head)
{
    clearOpensslErrors();
    const int size = int(head->len) - DB_HEADER_SIZE;
    if (size <= 0)
        failed("证书记录为空");
    db_reader body(p, size);
    // Read completely before anything changes: a damaged body leaves the
    // item as it was.
    x509Record r;
    r.read(body, this);
    adopt(r);
    effTrust = trustNone;
    // What the accepted decode left queued is no later operation's error.
    clearOpensslErrors();
}

QByteArray pki_x509::toData()
{
    clearOpensslErrors();
    return snapshot().write(encoding(), this);
}

void pki_x509::fromOldData(const unsigned char *p, int size)
{
    clearOpensslErrors();
    db_reader body(p, size);
    x509Record r = snapshot();
    const bool bare = r.readOld(body, this);
    adopt(r);
    if (bare)
        effTrust = trustInherit;
    clearOpensslErrors();
}

// --- files -----------------------------------------------------------------

void pki_x509::loadFromFile(const QString &fname)
{
    const QByteArray data = fileContents(fname);
    loadFromFileBytes(data, fname, fileKind::holdsBlock(data, fileKind::Certificate));
}

void pki_x509::loadFromFileBytes(const QByteArray &data, const QString &fname, bool certBlocks)
{
    clearOpensslErrors();
    X509Ptr x(readPemOrDer<X509>(data, PEM_read_bio_X509, d2i_X509, certBlocks));
    if (!x)
        failed(fname);
    if (!storable<X509>(x.get(), i2d_X509, d2i_X509, X509_free))
        failed("证书解码失败：文件已损坏：'" + fname + "'");

    cert = std::move(x);
    dropRead();
    setAutoIntName();
    if (getIntName().isEmpty())
        setIntName(baseName(fname));
    trust = effTrust = trustInherit;
    clearOpensslErrors();
}

QByteArray pki_x509::fileBytes(const QString &fname, bool pem) const
{
    clearOpensslErrors();
    QByteArray data;
    if (!raw()) {
        data = pem ? bioBytes<X509>(x509(), PEM_write_bio_X509) : derOf<X509>(x509(), i2d_X509);
    } else if (!pem) {
        data = light.bytes();
    } else {
        // The bytes read, wrapped as the library would wrap its own encoding
        // of them.
        const QByteArray der = light.bytes();
        data = bioBytes<QByteArray>(&der, [](BIO *bio, const QByteArray *bytes) {
            return PEM_write_bio(bio, PEM_STRING_X509, "",
                                 reinterpret_cast<const unsigned char *>(bytes->constData()),
                                 long(bytes->size())) > 0 ? 1 : 0;
        });
    }
    if (data.isEmpty())
        failed(fname);
    return data;
}

void pki_x509::writeCert(const QString &fname, bool pem, bool append, SafeFile::Agreement agreed) const
{
    const QByteArray data = fileBytes(fname, pem);
    // Exports of several certificates add one block after another; each
    // step still replaces the file as a whole, so a failure midway leaves
    // the blocks written before it and never a torn one.
    if (append)
        appendFile(fname, data, std::move(agreed));
    else
        replaceFile(fname, data, false, std::move(agreed));
}

void pki_x509::writeCerts(const QList<pki_x509 *> &certs, const QString &fname,
                          SafeFile::Agreement agreed)
{
    if (certs.isEmpty())
        return;
    QByteArray data;
    for (const pki_x509 *c : certs)
        data += c->fileBytes(fname, true);
    certs.first()->replaceFile(fname, data, false, std::move(agreed));
}

void pki_x509::writeToDir(const QString &dir)
{
    const QString stem = getFileSafeName();
    writeDumpFile(dir, stem, ".crt", fileBytes(dir + "/" + stem + ".crt", true));
}

X509 *pki_x509::x509() const
{
    if (cert)
        return cert.get();
    if (!light.isNull()) {
        ERR_set_mark();
        cert = light.decode();
        ERR_pop_to_mark();
        if (cert)
            return cert.get();
        // The checks at read time accept nothing the full decoder refuses,
        // short of memory running out; should it happen anyway the item
        // stays, shows as empty and keeps the bytes read for its record.
        undecodable = true;
        fprintf(stderr, "%s: 证书解码失败\n", getIntName().toLocal8Bit().constData());
    }
    cert.reset(X509_new());
    if (!cert)
        throw errorEx("内存不足", className);
    // Version field 2 is X.509 version 3.
    X509_set_version(cert.get(), X509_VERSION_3);
    return cert.get();
}

X509 *pki_x509::getCert() const
{
    X509 *x = x509();
    // What the caller does with the certificate is out of sight from here:
    // from now on the decoded certificate holds it.
    if (!undecodable)
        light.clear();
    return x;
}

X509Ptr pki_x509::decodedCopy() const
{
    if (!cert && !light.isNull()) {
        ERR_set_mark();
        X509Ptr x = light.decode();
        ERR_pop_to_mark();
        if (x)
            return x;
    }
    X509 *held = x509();
    if (X509_up_ref(held) != 1)
        return nullptr;
    return X509Ptr(held);
}

X509 *pki_x509::editable()
{
    X509 *x = x509();
    if (undecodable)
        failed("证书解码失败");
    return x;
}

void pki_x509::dropRead()
{
    light.clear();
    issuedMemo = issuerMemo();
    undecodable = false;
    keysKnown = false;
    commonNameKnown = false;
    sortKeysKnown = false;
}

QByteArray pki_x509::encoding() const
{
    if (!light.isNull())
        return light.bytes();
    return storableDerOf<X509>(x509(), i2d_X509, d2i_X509, X509_free);
}

void pki_x509::changed(bool ok, const char *failure)
{
    if (!ok)
        failed(failure);
    dropRead();
    // A decoded certificate keeps its original encoding, and not every
    // library setter marks it stale: without this a changed field could be
    // lost from the record body and from the files written before signing.
    // The call marks the encoding stale first; a certificate still being
    // built may not encode yet, which is no error here.
    ERR_set_mark();
    i2d_re_X509_tbs(x509(), nullptr);
    ERR_pop_to_mark();
}

// --- names, key and serial -------------------------------------------------

x509name pki_x509::getSubject() const
{
    if (raw())
        return x509name(light.subject().get());
    return x509name(X509_get_subject_name(x509()));
}

x509name pki_x509::getIssuer() const
{
    if (raw())
        return x509name(light.issuer().get());
    return x509name(X509_get_issuer_name(x509()));
}

quint64 pki_x509::subjectKey() const
{
    if (!keysKnown) {
        if (raw()) {
            subjKey = light.subjectKey();
            issKey = light.issuerKey();
        } else {
            subjKey = x509Light::nameKey(X509_get_subject_name(x509()));
            issKey = x509Light::nameKey(X509_get_issuer_name(x509()));
        }
        keysKnown = true;
    }
    return subjKey;
}

quint64 pki_x509::issuerKey() const
{
    subjectKey();
    return issKey;
}

bool pki_x509::issuerIsSubjectOf(const pki_x509 *candidate) const
{
    if (!candidate)
        return false;
    // Different keys are different names; a key of 0 says nothing.
    const quint64 mine = issuerKey(), theirs = candidate->subjectKey();
    if (mine && theirs && mine != theirs)
        return false;
    // The bytes read, when both still have them, settle most cases without
    // decoding a name.
    if (light.issuerBytesAreSubjectOf(candidate->light))
        return true;
    return getIssuer() == candidate->getSubject();
}

void pki_x509::setSubject(const x509name &name)
{
    X509NamePtr n(name.get());
    changed(n && X509_set_subject_name(editable(), n.get()) == 1, "主题无法设置");
}

void pki_x509::setIssuer(const x509name &name)
{
    X509NamePtr n(name.get());
    changed(n && X509_set_issuer_name(editable(), n.get()) == 1, "签发者无法设置");
}

pki_key *pki_x509::getPubKey() const
{
    // An empty certificate has no key; that is no error. A certificate not
    // yet decoded gives its key alone, which spares decoding (and keeping)
    // the rest.
    ERR_set_mark();
    EVP_PKEY *pub = raw() ? light.publicKey().release() : X509_get_pubkey(x509());
    ERR_pop_to_mark();
    if (!pub)
        return nullptr;
    return new pki_key(pub);
}

QByteArray pki_x509::publicKeyDer() const
{
    if (raw())
        return light.publicKeyDer();
    ERR_set_mark();
    const QByteArray der = derOf<X509_PUBKEY>(X509_get_X509_PUBKEY(x509()), i2d_X509_PUBKEY);
    ERR_pop_to_mark();
    return der;
}

QByteArray pki_x509::publicKeyBits() const
{
    return x509Light::keyBits(publicKeyDer());
}

void pki_x509::setPubKey(pki_key *key)
{
    EVP_PKEY *pub = key ? key->getPublicKey() : nullptr;
    changed(pub && X509_set_pubkey(editable(), pub) == 1, "公钥无法设置");
}

a1int pki_x509::getSerial() const
{
    if (raw())
        return light.serial();
    return a1int(X509_get0_serialNumber(x509()));
}

void pki_x509::setSerial(const a1int &serial)
{
    Asn1IntegerPtr i(serial.get());
    changed(i && X509_set_serialNumber(editable(), i.get()) == 1, "序列号无法设置");
}

int pki_x509::signatureNid() const
{
    return raw() ? light.signatureNid() : X509_get_signature_nid(x509());
}

QString pki_x509::getSigAlgName() const
{
    return QString::fromLatin1(OBJ_nid2ln(signatureNid()));
}

const EVP_MD *pki_x509::getDigest() const
{
    // Name look-ups fail for DSA signatures; the signature table does not.
    int mdNid = NID_undef, pkeyNid = NID_undef;
    if (!OBJ_find_sigid_algs(signatureNid(), &mdNid, &pkeyNid) ||
        mdNid == NID_undef)
        return nullptr;
    return EVP_get_digestbynid(mdNid);
}

QString pki_x509::fingerprint(const EVP_MD *md) const
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The bytes read are what the decoded certificate would write.
    const bool ok = light.isNull()
                        ? md && X509_digest(x509(), md, digest, &len) == 1
                        : md && EVP_Digest(light.derData(), size_t(light.derSize()), digest,
                                           &len, md, nullptr) == 1;
    if (!ok)
        failed("指纹无法计算");
    QStringList bytes;
    for (unsigned int i = 0; i < len; i++)
        bytes << QString::asprintf("%02X", digest[i]);
    return bytes.join(':');
}

bool pki_x509::compare(const pki_base *other) const
{
    const pki_x509 *o = dynamic_cast<const pki_x509 *>(other);
    if (!o)
        return false;
    if (o == this)
        return true;
    try {
        ERR_set_mark();
        bool same;
        if (light.isNull() && o->light.isNull()) {
            same = X509_cmp(x509(), o->x509()) == 0;
        } else {
            // Same certificate, same encoding; the bytes read are what a
            // decoded copy would write.
            const QByteArray mine = encoding();
            same = !mine.isEmpty() && mine == o->encoding();
        }
        ERR_pop_to_mark();
        return same;
    } catch (const errorEx &) {
        ERR_pop_to_mark();
        return false;
    }
}

QByteArray pki_x509::tbsDigest(const EVP_MD *md) const
{
    const QByteArray tbs = light.isNull() ? tbsOf(derOf<X509>(x509(), i2d_X509)) : light.tbs();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (tbs.isEmpty() || !md ||
        EVP_Digest(tbs.constData(), size_t(tbs.size()), digest, &len, md, nullptr) != 1)
        return QByteArray();
    return QByteArray(reinterpret_cast<const char *>(digest), int(len));
}

a1int pki_x509::hashCertInfo(const EVP_MD *md) const
{
    const QByteArray digest = tbsDigest(md);
    if (digest.isEmpty())
        failed("摘要无法计算");
    a1int value;
    value.setRaw(reinterpret_cast<const unsigned char *>(digest.constData()), int(digest.size()));
    return value;
}

a1int pki_x509::digestWithSerial(const a1int &serial) const
{
    // Computed on a copy, so this certificate's own encoding is never
    // touched.
    pki_x509 copy(X509_dup(x509()));
    copy.setSerial(serial);
    return copy.hashCertInfo(EVP_md5());
}

bool pki_x509::serialMatchesDigest(const a1int &serial) const
{
    return getSerial() == digestWithSerial(serial);
}

bool pki_x509::issuerAndSerialDiffer(const pki_x509 *other) const
{
    if (!other)
        return true;
    // Certificates not yet decoded answer from their bytes.
    if (raw() || other->raw())
        return getSerial() != other->getSerial() || !(getIssuer() == other->getIssuer());
    return X509_issuer_and_serial_cmp(x509(), other->x509()) != 0;
}

// --- extensions ------------------------------------------------------------

void pki_x509::addExtension(const x509ext &ext)
{
    if (!ext.isValid())
        return;
    X509ExtensionPtr e(ext.get());
    checkAlloc(e.get());
    const ASN1_OBJECT *obj = X509_EXTENSION_get_object(e.get());
    // The same object twice would make the certificate invalid: the new
    // extension takes the place of the first present one, and any further
    // copies go.
    X509 *x = editable();
    const int at = X509_get_ext_by_OBJ(x, obj, -1);
    if (at >= 0) {
        int dup;
        while ((dup = X509_get_ext_by_OBJ(x, obj, at - 1)) >= 0)
            X509ExtensionPtr(X509_delete_ext(x, dup));
    }
    changed(X509_add_ext(x, e.get(), at) == 1, "扩展无法添加");
}

bool pki_x509::hasExtension(int nid) const
{
    return X509_get_ext_by_NID(x509(), nid, -1) >= 0;
}

x509ext pki_x509::getExtByNid(int nid) const
{
    X509 *x = x509();
    const int at = X509_get_ext_by_NID(x, nid, -1);
    if (at < 0)
        return x509ext();
    return x509ext(X509_get_ext(x, at));
}

x509extList pki_x509::getExtensions() const
{
    return getCertExtensions();
}

x509extList pki_x509::getCertExtensions() const
{
    x509extList list;
    X509 *x = x509();
    const int count = X509_get_ext_count(x);
    for (int i = 0; i < count; i++)
        list.append(x509ext(X509_get_ext(x, i)));
    return list;
}

// --- signing and the signer link -------------------------------------------

void pki_x509::sign(pki_key *key, const EVP_MD *md)
{
    if (!key)
        throwError("缺乏用于签署的私钥！");
    clearOpensslErrors();
    EvpPkeyPtr priv = key->decryptKey();
    X509 *x = editable();
    if (!priv || X509_sign(x, priv.get(), md) <= 0)
        failed("证书签署失败");
    dropRead();
    checkOpensslError();
}

bool pki_x509::verifySigner(pki_x509 *candidate)
{
    if (!candidate)
        return false;
    if (candidate == signer)
        return true;
    if (signer || !signedBy(candidate))
        return false;
    signer = candidate;
    return true;
}

bool pki_x509::signedBy(pki_x509 *candidate) const
{
    if (!candidate)
        return false;
    int ok = 0;
    ERR_set_mark();
    try {
        if (issuerIsSubjectOf(candidate) && issuedBy(candidate)) {
            // Signers are few and decoded once; the certificates they signed
            // are checked over the bytes read, without decoding them. What
            // the check over the bytes leaves open the library decides.
            EVP_PKEY *pub = X509_get0_pubkey(candidate->x509());
            ok = pub && !light.isNull() ? light.verify(pub) : -1;
            if (ok < 0)
                ok = pub ? X509_verify(x509(), pub) : 0;
        }
    } catch (const errorEx &) {
        ok = 0;
    }
    ERR_pop_to_mark();
    return ok > 0;
}

bool pki_x509::issuedBy(pki_x509 *candidate) const
{
    if (!candidate)
        return false;
    int code = -1;
    ERR_set_mark();
    try {
        X509 *issuer = candidate->x509();
        QByteArray akid, alg;
        if (raw() && candidate != this && light.issuerFacts(&akid, &alg)) {
            // The certificates one CA signed mostly carry the same
            // identifier and algorithm: the answer is kept with the CA for
            // the next one.
            QByteArray facts = QByteArray::number(akid.size()) + ':' + akid + alg;
            if (candidate->issuedMemo.facts == facts) {
                code = candidate->issuedMemo.code;
            } else {
                code = x509Light::issuedBy(issuer, akid, alg);
                candidate->issuedMemo = { std::move(facts), code };
            }
        }
        if (code < 0)
            code = X509_check_issued(issuer, x509());
    } catch (const errorEx &) {
        code = X509_V_ERR_UNSPECIFIED;
    }
    ERR_pop_to_mark();
    if (code == X509_V_OK)
        return true;
    // The key usage is checked last: refused for it alone, the certificate
    // passed everything else.
    return candidate == this &&
           (code == X509_V_ERR_KEYUSAGE_NO_CERTSIGN || code == X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE);
}

bool pki_x509::preferredSigner(const pki_x509 *a, const pki_x509 *b)
{
    if (a == b)
        return false;
    const a1time aEnd = a->getNotAfter(), bEnd = b->getNotAfter();
    if (bEnd < aEnd)
        return true;
    if (aEnd < bEnd)
        return false;
    const a1time aStart = a->getNotBefore(), bStart = b->getNotBefore();
    if (bStart < aStart)
        return true;
    if (aStart < bStart)
        return false;
    return a->encoding() < b->encoding();
}

void pki_x509::forgetSigner(const pki_base *item)
{
    if (item && signer == item)
        signer = nullptr;
}

// --- CA data ---------------------------------------------------------------

a1int pki_x509::nextCaSerial()
{
    return caSerial++;
}

void pki_x509::setCrlDays(int days)
{
    if (days > 0)
        crlDays = days;
}

void pki_x509::setCaTemplate(const QString &name)
{
    if (!name.isEmpty())
        caTemplate = name;
}

bool pki_x509::canSign() const
{
    if (!getPrivKey() || getPrivKey()->isPubKey())
        return false;
    return isCa();
}

bool pki_x509::isCa() const
{
    // Views and menus ask this: the answer comes from the return values
    // alone, and whatever the queue held before stays as it was. An absent,
    // repeated or undecodable extension makes no CA. A certificate kept as
    // read answers from its bytes: the signer list asks every one with a
    // key.
    if (raw()) {
        const int fromBytes = light.basicConstraintsCa();
        if (fromBytes >= 0)
            return fromBytes == 1;
    }
    int crit = -1;
    ERR_set_mark();
    BasicConstraintsPtr bc(static_cast<BASIC_CONSTRAINTS *>(
        X509_get_ext_d2i(x509(), NID_basic_constraints, &crit, nullptr)));
    ERR_pop_to_mark();
    return bc && bc->ca != 0;
}
