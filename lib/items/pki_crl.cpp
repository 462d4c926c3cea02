/*
 * Wraps one OpenSSL X509_CRL: it reads the list from PEM or DER files and from database record
 * bodies, builds and signs new lists, and answers the list views and detail pages. Three fields
 * travel together: crl, checkedDer and derCurrent. Loading and decoding keep the bytes that decode
 * again whole in checkedDer and set derCurrent. Each method that changes crl clears derCurrent
 * first, so toData and encoding return checkedDer only while it still matches. Issuing calls
 * createCrl, then entries and extensions, the two dates, then sign. Queries that never throw
 * bracket library calls with ERR_set_mark and ERR_pop_to_mark, so they leave the error queue as
 * they found it.
 */
#include "pki_crl.h"

#include <QDir>
#include <QPixmap>

#include <memory>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "bioBytes.h"
#include "db_file.h"
#include "db_reader.h"
#include "derOf.h"
#include "errorEx.h"
#include "fileKind.h"
#include "openssl_ptr.h"
#include "pageRefusal.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "readPemOrDer.h"
#include "x509extList.h"

// Null until set from outside; getIcon answers an empty QVariant while it is null.
QPixmap *pki_crl::icon = nullptr;

namespace {

// The encoding of c, but only when it decodes again, whole; a list of many
// entries costs a decode as much as the rest of the import together, so
// the bytes it was just decoded from spare the second decode.
QByteArray storableCrlDer(const X509_CRL *c, const unsigned char *source, qsizetype sourceLen)
{
    return storableDerOf<X509_CRL>(c, i2d_X509_CRL, d2i_X509_CRL, X509_CRL_free, source, sourceLen);
}

} // namespace

pki_crl::pki_crl(const QString &name)
    : pki_base(name),
      issuer(nullptr),
      crl(X509_CRL_new())
{
    className = "pki_crl";
    pkiType = CRL_RECORD;
    dataVersion = 1;
    colCount = 3;
    // Only the allocation is this constructor's: an entry some earlier
    // operation left in the queue is none of its business.
    checkAlloc(crl.get());
}

pki_crl::~pki_crl() = default;

// --- files -----------------------------------------------------------------

void pki_crl::loadFromFile(const QString &fname)
{
    // Emptied first, so any entry found after a failed decode comes from this load.
    clearOpensslErrors();
    const QByteArray data = fileContents(fname);
    // The file is looked at once before any decoder runs: the library's PEM
    // reader, which decodes every block on its way, runs only when a block
    // names a list.
    const fileKind::Look look = fileKind::look(data);
    QByteArray body;
    // Only a text file holding a list block goes through the PEM body; a DER file or any other
    // text is handed to the DER decoder as it is.
    const bool fromPem = !look.der && look.holds(fileKind::Crl) && pemBody(data, PEM_STRING_X509_CRL, &body);
    const QByteArray &source = fromPem ? body : data;
    const unsigned char *const start = reinterpret_cast<const unsigned char *>(source.constData());
    // d2i_X509_CRL moves p past the bytes it consumed, so p - start is the length of the list
    // alone, without anything trailing it.
    const unsigned char *p = start;
    X509CrlPtr c(d2i_X509_CRL(nullptr, &p, long(source.size())));
    if (!c) {
        const pageRefusal refusal(fname, QString::fromUtf8("吊销列表文件"), data, look);
        // A file that does hold a list is reported as damaged; any other refusal, such as a file
        // of another kind, throws the refusal's own text below.
        if (refusal.holdsOwn(fileKind::Crl))
            failed(refusal.damaged());
        clearOpensslErrors();
        throw errorEx(refusal.text(), getClassName());
    }
    QByteArray der = storableCrlDer(c.get(), start, p - start);
    // An empty result means the list, once encoded, does not decode again whole, so it is refused
    // like a damaged file.
    if (der.isEmpty())
        failed("吊销列表解码失败：文件已损坏：'" + fname + "'");
    // crl is replaced only after every check has passed, so a failed load keeps the list already
    // held.
    crl = std::move(c);
    checkedDer = std::move(der);
    derCurrent = true;
    setIntName(baseName(fname));
    // A list the decoder accepts may still leave entries behind (an entry
    // extension it could not parse): they must not become the next
    // operation's error.
    clearOpensslErrors();
}

QByteArray pki_crl::fileBytes(const QString &fname, bool pem) const
{
    clearOpensslErrors();
    const QByteArray data =
        bioBytes<X509_CRL>(crl.get(), pem ? PEM_write_bio_X509_CRL : i2d_X509_CRL_bio);
    if (data.isEmpty())
        failed(fname);
    return data;
}

void pki_crl::writeCrl(const QString &fname, bool pem, SafeFile::Agreement agreed) const
{
    replaceFile(fname, fileBytes(fname, pem), false, std::move(agreed));
}

void pki_crl::writeToDir(const QString &dir)
{
    const QString stem = getFileSafeName();
    writeDumpFile(dir, stem, ".crl", fileBytes(dir + "/" + stem + ".crl", true));
}

// --- record body -----------------------------------------------------------

void pki_crl::decode(const unsigned char *p, int size)
{
    clearOpensslErrors();
    db_reader body(p, size);
    const unsigned char *q = body.pos();
    const unsigned char *const start = q;
    // body.left() bounds the decoder to this record, so it cannot read into whatever follows in
    // memory.
    X509CrlPtr c(d2i_X509_CRL(nullptr, &q, body.left()));
    if (!c)
        failed("吊销列表解码失败");
    QByteArray der = storableCrlDer(c.get(), start, q - start);
    if (der.isEmpty())
        failed("吊销列表解码失败：数据库记录已损坏");
    // The reader is moved to where the decoder stopped, so atEnd tells whether bytes follow the
    // list.
    body.advanceTo(q);
    // The body is the list and nothing else.
    if (!body.atEnd())
        throw errorEx("数据库记录已损坏：吊销列表之后还有数据", getClassName());
    crl = std::move(c);
    checkedDer = std::move(der);
    derCurrent = true;
    clearOpensslErrors();
}

void pki_crl::fromData(const unsigned char *p, const db_header *head)
{
    // head->len counts the header too. For example, len 1000 leaves 1000 - DB_HEADER_SIZE bytes
    // for the list.
    decode(p, int(head->len) - DB_HEADER_SIZE);
}

void pki_crl::fromOldData(const unsigned char *p, int size)
{
    decode(p, size);
}

QByteArray pki_crl::toData()
{
    // Fast path: the bytes read or last stored, and nothing has changed the list since.
    if (derCurrent && !checkedDer.isEmpty())
        return checkedDer;
    clearOpensslErrors();
    // Unchanged since it was read or last stored, the list encodes as the
    // bytes already known to decode.
    const QByteArray der = storableCrlDer(crl.get(),
                                          reinterpret_cast<const unsigned char *>(checkedDer.constData()),
                                          checkedDer.size());
    if (der.isEmpty())
        failed("吊销列表编码失败");
    // Cached, so the next store of an unchanged list returns at once.
    checkedDer = der;
    derCurrent = true;
    return der;
}

QByteArray pki_crl::encoding() const
{
    if (derCurrent && !checkedDer.isEmpty())
        return checkedDer;
    // Unlike toData, this neither proves that the encoding decodes again nor caches it.
    return derOf<X509_CRL>(crl.get(), i2d_X509_CRL);
}

bool pki_crl::compare(const pki_base *other) const
{
    const pki_crl *o = dynamic_cast<const pki_crl *>(other);
    if (!o)
        return false;
    // X509_CRL_cmp compares issuer names; the mark keeps whatever it queues from becoming the next
    // operation's error.
    ERR_set_mark();
    const bool sameIssuer = X509_CRL_cmp(crl.get(), o->crl.get()) == 0;
    ERR_pop_to_mark();
    return sameIssuer && getLastUpdate() == o->getLastUpdate() &&
           getNextUpdate() == o->getNextUpdate();
}

// --- issuing ---------------------------------------------------------------

void pki_crl::createCrl(const QString &name, pki_x509 *iss)
{
    // Cleared before the checks. A null iss still leaves the new name set and issuer null when it
    // throws.
    derCurrent = false;
    clearOpensslErrors();
    setIntName(name);
    issuer = iss;
    if (!iss)
        throwError("未选择签发者证书");
    X509CrlPtr c(X509_CRL_new());
    checkAlloc(c.get());
    X509NamePtr subject(iss->getSubject().get());
    // Version 2 is the list version that may carry extensions.
    if (!subject || X509_CRL_set_issuer_name(c.get(), subject.get()) != 1 ||
        X509_CRL_set_version(c.get(), X509_CRL_VERSION_2) != 1)
        failed("吊销列表无法创建");
    // The new list replaces the old one only once its issuer and version are set.
    crl = std::move(c);
}

void pki_crl::addRevoked(const x509rev &rev)
{
    derCurrent = false;
    clearOpensslErrors();
    X509RevokedPtr r(rev.get());
    // add0 takes ownership only on success; on failure, r frees the entry.
    if (!r || X509_CRL_add0_revoked(crl.get(), r.get()) != 1)
        failed("吊销条目无法加入");
    // Released because the list now owns the entry.
    r.release();
}

void pki_crl::addExtension(const x509ext &ext)
{
    // Skipped placeholders leave derCurrent as it was.
    if (!ext.isValid())
        return;
    derCurrent = false;
    clearOpensslErrors();
    X509ExtensionPtr e(ext.get());
    // X509_CRL_add_ext keeps its own copy, so e frees this one either way; -1 appends after the
    // existing extensions.
    if (!e || X509_CRL_add_ext(crl.get(), e.get(), -1) != 1)
        failed("扩展无法加入");
}

ASN1_TIME *pki_crl::encodeTime(const a1time &t) const
{
    ASN1_TIME *encoded = t.toRfc5280();
    if (!encoded)
        failed("时间无效：'" + t.toRawText() + "'");
    return encoded;
}

void pki_crl::setLastUpdate(const a1time &t)
{
    derCurrent = false;
    clearOpensslErrors();
    Asn1TimePtr when(encodeTime(t));
    // set1 copies the time, so when frees the encoded value.
    if (X509_CRL_set1_lastUpdate(crl.get(), when.get()) != 1)
        failed("时间无法设置");
}

void pki_crl::setNextUpdate(const a1time &t)
{
    derCurrent = false;
    clearOpensslErrors();
    Asn1TimePtr when(encodeTime(t));
    if (X509_CRL_set1_nextUpdate(crl.get(), when.get()) != 1)
        failed("时间无法设置");
}

void pki_crl::sign(pki_key *key, const EVP_MD *md)
{
    derCurrent = false;
    clearOpensslErrors();
    // Checked before decryption, so a public-only key never reaches decryptKey.
    if (!key || key->isPubKey())
        throwError("没有用于签发的私钥");
    EvpPkeyPtr pkey = key->decryptKey();
    // X509_CRL_sign returns the signature size, so zero or less means failure.
    if (!pkey || X509_CRL_sign(crl.get(), pkey.get(), md) <= 0)
        failed("吊销列表签名失败");
}

bool pki_crl::verify(pki_key *key) const
{
    EVP_PKEY *pub = key ? key->getPublicKey() : nullptr;
    // No key, or no public key, counts as not verified.
    if (!pub)
        return false;
    ERR_set_mark();
    const bool good = X509_CRL_verify(crl.get(), pub) == 1;
    ERR_pop_to_mark();
    return good;
}

bool pki_crl::identifies(const pki_x509 *cert) const
{
    if (!cert || !crl)
        return false;
    ERR_set_mark();
    bool good = false;
    try {
        int crit = 0;
        AuthorityKeyIdPtr akid(static_cast<AUTHORITY_KEYID *>(
            X509_CRL_get_ext_d2i(crl.get(), NID_authority_key_identifier, &crit, nullptr)));
        // An identifier given twice or not decoding names no issuer.
        const bool akidReadable = akid || crit == -1;
        // When the list has no such extension, akid is null and crit is -1; X509_check_akid
        // accepts a null identifier for any certificate. A repeated or undecodable identifier
        // gives crit other than -1 and fails here.
        good = akidReadable && X509_check_akid(cert->getCert(), akid.get()) == X509_V_OK;
    } catch (const errorEx &) {
        good = false;
    }
    ERR_pop_to_mark();
    return good;
}

bool pki_crl::issuedBy(const pki_x509 *cert) const
{
    // The signature is checked only for a certificate the identifier names.
    if (!identifies(cert))
        return false;
    ERR_set_mark();
    bool good = false;
    try {
        // get0 lends the key, so it is not freed here.
        EVP_PKEY *pub = X509_get0_pubkey(cert->getCert());
        good = pub && X509_CRL_verify(crl.get(), pub) == 1;
    } catch (const errorEx &) {
        good = false;
    }
    ERR_pop_to_mark();
    return good;
}

// --- reading ---------------------------------------------------------------

x509name pki_crl::getIssuerName() const
{
    return x509name(X509_CRL_get_issuer(crl.get()));
}

a1time pki_crl::getLastUpdate() const
{
    a1time t;
    t.set(X509_CRL_get0_lastUpdate(crl.get()));
    return t;
}

a1time pki_crl::getNextUpdate() const
{
    a1time t;
    t.set(X509_CRL_get0_nextUpdate(crl.get()));
    return t;
}

a1int pki_crl::getVersion() const
{
    return a1int(X509_CRL_get_version(crl.get()));
}

QString pki_crl::getSigAlgName() const
{
    return QString::fromLatin1(OBJ_nid2ln(X509_CRL_get_signature_nid(crl.get())));
}

int pki_crl::revokedCount() const
{
    const int n = sk_X509_REVOKED_num(X509_CRL_get_REVOKED(crl.get()));
    // sk_X509_REVOKED_num answers -1 for a list with no entry stack, and that reads as 0 here.
    return n > 0 ? n : 0;
}

x509rev pki_crl::getRevoked(int i) const
{
    // An index outside the entries gives an empty entry rather than reading past the stack.
    if (i < 0 || i >= revokedCount())
        return x509rev();
    return x509rev(sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crl.get()), i));
}

QString pki_crl::getExtensionsHtml() const
{
    x509extList list;
    list.setStack(X509_CRL_get0_extensions(crl.get()));
    return list.getHtml("<br>");
}

x509ext pki_crl::getExtByNid(int nid) const
{
    // Searching from -1 finds the first extension with nid; later duplicates are not seen.
    const int at = X509_CRL_get_ext_by_NID(crl.get(), nid, -1);
    if (at < 0)
        return x509ext();
    return x509ext(X509_CRL_get_ext(crl.get(), at));
}

QVariant pki_crl::columnData(int col) const
{
    switch (col) {
    case 0:
        return getIntName();
    case 1:
        // A list with no linked certificate shows "未知".
        return issuer ? issuer->getIntName() : QString("未知");
    case 2:
        return getIssuerName().getEntryByNid(NID_commonName);
    case 3:
        return revokedCount();
    case 4:
        return getNextUpdate().toDateString();
    default:
        return QVariant();
    }
}

QVariant pki_crl::getIcon() const
{
    return icon ? QVariant(*icon) : QVariant();
}
