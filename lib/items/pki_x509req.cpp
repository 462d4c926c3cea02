#include "pki_x509req.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include <QPixmap>
#include <QStringDecoder>

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include "asn1String.h"
#include "bioBytes.h"
#include "db_file.h"
#include "db_reader.h"
#include "derOf.h"
#include "fileKind.h"
#include "opensslErrors.h"
#include "pageRefusal.h"
#include "pki_key.h"
#include "readPemOrDer.h"
#include "spkacFile.h"
#include "x509extList.h"
#include "x509name.h"

QPixmap *pki_x509req::icons[3] = { nullptr, nullptr, nullptr };

namespace {

// A request made from an SPKAC has no PKCS#10 signature. The library cannot
// encode an absent signature algorithm, so such a request carries the
// object 0.0 (which the library names "undefined") and an empty signature.
const unsigned char UNSIGNED_TAIL[] = { 0x30, 0x03, 0x06, 0x01, 0x00, 0x03, 0x01, 0x00 };
// Older versions wrote the absent algorithm as an empty object identifier,
// which the library no longer decodes.
const unsigned char LEGACY_UNSIGNED_TAIL[] = { 0x30, 0x02, 0x06, 0x00, 0x03, 0x01, 0x00 };

// The DER of a request whose signature-less tail is in the old form,
// rewritten into the current one; empty when data does not start with
// such a request. consumed tells how many bytes of data it occupied.
QByteArray modernizeUnsigned(const unsigned char *data, int size, int *consumed)
{
    const unsigned char *p = data;
    long outerLen = 0, infoLen = 0;
    int tag = 0, xclass = 0;
    if (ASN1_get_object(&p, &outerLen, &tag, &xclass, size) & 0x80 || tag != V_ASN1_SEQUENCE)
        return QByteArray();
    const unsigned char *outerBody = p;
    const long outerHead = long(outerBody - data);
    const unsigned char *q = p;
    if (ASN1_get_object(&q, &infoLen, &tag, &xclass, outerLen) & 0x80 || tag != V_ASN1_SEQUENCE)
        return QByteArray();
    const long info = long(q - p) + infoLen;
    if (outerLen != info + long(sizeof LEGACY_UNSIGNED_TAIL) ||
        memcmp(p + info, LEGACY_UNSIGNED_TAIL, sizeof LEGACY_UNSIGNED_TAIL) != 0)
        return QByteArray();

    const int newLen = int(info + long(sizeof UNSIGNED_TAIL));
    QByteArray out(ASN1_object_size(1, newLen, V_ASN1_SEQUENCE), '\0');
    unsigned char *w = reinterpret_cast<unsigned char *>(out.data());
    ASN1_put_object(&w, 1, newLen, V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    memcpy(w, p, size_t(info));
    memcpy(w + info, UNSIGNED_TAIL, sizeof UNSIGNED_TAIL);
    *consumed = int(outerHead + outerLen);
    return out;
}

} // namespace

pki_x509req::pki_x509req(const QString &name)
    : pki_x509super(name),
      request(X509_REQ_new())
{
    className = "pki_x509req";
    pkiType = REQ_RECORD;
    dataVersion = 1;
    colCount = 2;
    // The allocation is checked; the queue may hold what some earlier
    // operation left and is not this constructor's to report.
    checkAlloc(request.get());
}

pki_x509req::~pki_x509req()
{
    drainOpensslErrors(true);
}

// --- content -----------------------------------------------------------------

void pki_x509req::createReq(pki_key *key, const x509name &dn, const EVP_MD *md,
                            x509extList el)
{
    if (!key || key->isPubKey())
        throwError("签署密钥无效（公钥）");
    clearOpensslErrors();

    // Built aside and swapped in only when signed, so a failure (a
    // cancelled password prompt among others) leaves the request as it was.
    X509ReqPtr req(X509_REQ_new());
    checkAlloc(req.get());
    // Attributes added before signing stay; an older extension request is
    // replaced by the new one, never doubled.
    for (int i = 0; i < X509_REQ_get_attr_count(request.get()); i++) {
        X509_ATTRIBUTE *attr = X509_REQ_get_attr(request.get(), i);
        const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(attr));
        if (nid == NID_ext_req || nid == NID_ms_ext_req)
            continue;
        if (X509_REQ_add1_attr(req.get(), attr) != 1)
            failed("申请属性无法复制");
    }
    X509NamePtr subject(dn.get());
    if (X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1 ||
        X509_REQ_set_pubkey(req.get(), key->getPublicKey()) != 1 || !subject ||
        X509_REQ_set_subject_name(req.get(), subject.get()) != 1)
        failed("申请无法生成");

    // What only an issuer can state has no place in a request.
    el.delByNid(NID_subject_key_identifier);
    el.delByNid(NID_authority_key_identifier);
    el.delByNid(NID_issuer_alt_name);
    el.delInvalid();
    x509extList unique;
    for (const x509ext &e : std::as_const(el)) {
        int at = -1;
        for (int i = 0; i < unique.size() && at < 0; i++)
            if (unique.at(i).getNid() == e.getNid())
                at = i;
        if (at < 0)
            unique.append(e);
        else
            unique[at] = e;
    }
    X509ExtStackPtr stack(unique.getStack());
    if (!stack || X509_REQ_add_extensions(req.get(), stack.get()) != 1)
        failed("申请扩展无法添加");

    EvpPkeyPtr priv = key->decryptKey();
    if (X509_REQ_sign(req.get(), priv.get(), md) <= 0)
        failed("申请无法签署");
    priv.reset();
    request = std::move(req);
    checkOpensslError();
}

void pki_x509req::addAttribute(int nid, const QString &value)
{
    if (value.isEmpty())
        return;
    clearOpensslErrors();
    Asn1StringPtr str(asn1FromQString(value, nid));
    if (!str)
        failed(QString("%1: %2").arg(QString::fromLatin1(OBJ_nid2ln(nid)), value));
    if (!X509_REQ_add1_attr_by_NID(request.get(), nid, ASN1_STRING_type(str.get()),
                                   ASN1_STRING_get0_data(str.get()),
                                   ASN1_STRING_length(str.get())))
        failed("申请属性无法添加");
}

x509name pki_x509req::getSubject() const
{
    return x509name(X509_REQ_get_subject_name(request.get()));
}

void pki_x509req::setSubject(const x509name &name)
{
    X509NamePtr n(name.get());
    if (!n || X509_REQ_set_subject_name(request.get(), n.get()) != 1)
        failed("主题无法设置");
}

pki_key *pki_x509req::getPubKey() const
{
    // A request without a key (a new, empty one) is no error.
    ERR_set_mark();
    EVP_PKEY *pub = X509_REQ_get_pubkey(request.get());
    ERR_pop_to_mark();
    if (!pub)
        return nullptr;
    return new pki_key(pub);
}

QByteArray pki_x509req::publicKeyDer() const
{
    const X509_PUBKEY *pub = X509_REQ_get_X509_PUBKEY(request.get());
    if (!pub)
        return QByteArray();
    ERR_set_mark();
    const QByteArray der = derOf<X509_PUBKEY>(pub, i2d_X509_PUBKEY);
    ERR_pop_to_mark();
    return der;
}

x509extList pki_x509req::getExtensions() const
{
    x509extList list;
    ERR_set_mark();
    X509ExtStackPtr stack(X509_REQ_get_extensions(request.get()));
    ERR_pop_to_mark();
    list.setStack(stack.get());
    return list;
}

QString pki_x509req::getSigAlgName() const
{
    const X509_ALGOR *alg = nullptr;
    X509_REQ_get0_signature(request.get(), nullptr, &alg);
    const ASN1_OBJECT *obj = nullptr;
    if (alg)
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return QString::fromLatin1(OBJ_nid2ln(obj ? OBJ_obj2nid(obj) : NID_undef));
}

int pki_x509req::verify() const
{
    clearOpensslErrors();
    bool good = false;
    // Only an exact 1 is a verified signature: 0 is a bad signature and a
    // negative value a failure to check at all.
    EVP_PKEY *pub = X509_REQ_get0_pubkey(request.get());
    if (pub)
        good = X509_REQ_verify(request.get(), pub) == 1;
    if (!good && pub && spki) {
        // A request made from an SPKAC is vouched for by the SPKAC alone.
        clearOpensslErrors();
        good = NETSCAPE_SPKI_verify(spki.get(), pub) == 1;
    }
    if (good)
        clearOpensslErrors();
    try {
        checkOpensslError();
    } catch (errorEx &err) {
        printf("Error: %s\n", qPrintable(err.getString()));
    }
    return good ? 1 : 0;
}

bool pki_x509req::compare(const pki_base *other) const
{
    const pki_x509req *o = qobject_cast<const pki_x509req *>(other);
    if (!o)
        return false;
    // The whole encoding is compared, so no digest collision can make two
    // different requests look alike.
    ERR_set_mark();
    const QByteArray mine = derOf<X509_REQ>(request.get(), i2d_X509_REQ);
    const QByteArray theirs = derOf<X509_REQ>(o->request.get(), i2d_X509_REQ);
    ERR_pop_to_mark();
    return !mine.isEmpty() && mine == theirs;
}

QVariant pki_x509req::columnData(int col) const
{
    switch (col) {
    case 0:
        return QVariant(getIntName());
    case 1:
        return QVariant(getSubject().getEntryByNid(NID_commonName));
    default:
        return QVariant();
    }
}

QVariant pki_x509req::getIcon() const
{
    QPixmap *pm = icons[spki ? 2 : privKey ? 1 : 0];
    return pm ? QVariant::fromValue(*pm) : QVariant();
}

// --- SPKAC -------------------------------------------------------------------

void pki_x509req::setSpki(NETSCAPE_SPKI *s)
{
    NetscapeSpkiPtr taken(s);
    clearOpensslErrors();
    if (!taken)
        failed("Netscape SPKAC 无法解码");
    if (!storable<NETSCAPE_SPKI>(taken.get(), i2d_NETSCAPE_SPKI, d2i_NETSCAPE_SPKI,
                                 NETSCAPE_SPKI_free))
        failed("Netscape SPKAC 解码失败：数据已损坏");
    EvpPkeyPtr pub(NETSCAPE_SPKI_get_pubkey(taken.get()));
    if (!pub || NETSCAPE_SPKI_verify(taken.get(), pub.get()) != 1)
        failed("Netscape SPKAC 签名无效");
    if (X509_REQ_set_pubkey(request.get(), pub.get()) != 1)
        failed("Netscape SPKAC 公钥无法设置");
    markUnsigned();
    spki = std::move(taken);
    checkOpensslError();
}

void pki_x509req::setSpkiBase64(const char *text)
{
    clearOpensslErrors();
    setSpki(NETSCAPE_SPKI_b64_decode(text, -1));
}

void pki_x509req::setSpkiDer(const unsigned char *p, int size)
{
    clearOpensslErrors();
    setSpki(d2i_NETSCAPE_SPKI(nullptr, &p, size));
}

void pki_x509req::markUnsigned()
{
    const X509_ALGOR *alg = nullptr;
    X509_REQ_get0_signature(request.get(), nullptr, &alg);
    const ASN1_OBJECT *obj = nullptr;
    if (alg)
        X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    if (obj && OBJ_length(obj) > 0)
        return;
    const unsigned char *p = UNSIGNED_TAIL;
    X509AlgorPtr placeholder(d2i_X509_ALGOR(nullptr, &p, 5));
    if (!placeholder || X509_REQ_set1_signature_algo(request.get(), placeholder.get()) != 1)
        failed("申请无法生成");
}

// --- files -------------------------------------------------------------------

void pki_x509req::loadFromFile(const QString &fname)
{
    clearOpensslErrors();
    const QByteArray data = fileContents(fname);
    // One look at the file before any decoder runs: the PEM reader walks
    // every block, so it runs only for a file with a request's.
    const fileKind::Look look = fileKind::look(data);
    X509ReqPtr req(readPemOrDer<X509_REQ>(data, PEM_read_bio_X509_REQ, d2i_X509_REQ,
                                          !look.der && look.holds(fileKind::Request)));
    if (req) {
        if (!storable<X509_REQ>(req.get(), i2d_X509_REQ, d2i_X509_REQ, X509_REQ_free))
            failed("申请解码失败：文件已损坏：'" + fname + "'");
        request = std::move(req);
        spki.reset();
    } else {
        // Neither PEM nor DER: what is left is the SPKAC name=value form.
        clearOpensslErrors();
        int badLine = 0;
        try {
            parseSpkac(data, fname, &badLine);
        } catch (const errorEx &) {
            refuseUnread(data, fname, look, badLine);
            throw;
        }
    }
    checkOpensslError(fname);
    setAutoIntName();
    if (getIntName().isEmpty())
        setIntName(baseName(fname));
}

void pki_x509req::refuseUnread(const QByteArray &data, const QString &fname, const fileKind::Look &look,
                               int badLine) const
{
    // The SPKAC reader's own words stand for a file that may be one: text
    // of no PEM block that went wrong past its first line, or an empty one.
    const pageRefusal refusal(fname, QString::fromUtf8("证书申请文件"), data, look);
    if (refusal.holdsOwn(fileKind::Request))
        throw errorEx(refusal.damaged(), getClassName());
    const bool known = look.kind != fileKind::Unknown || !look.der || !look.valueFlaw.isEmpty();
    if (known)
        throw errorEx(refusal.text(), getClassName());
    if (badLine == 1) {
        QString text = refusal.text();
        text.chop(1);
        throw errorEx(text + QString::fromUtf8("；它也不是Netscape SPKAC文件：第1行不是“名称=值”。"),
                      getClassName());
    }
}

void pki_x509req::loadSpkac(const QString &fname)
{
    clearOpensslErrors();
    parseSpkac(fileContents(fname), fname);
}

void pki_x509req::parseSpkac(const QByteArray &text, const QString &fname, int *badLine)
{
    spkacFile conf;
    if (!conf.parse(text)) {
        if (badLine)
            *badLine = conf.errorLine();
        throwError(QString("error on line %1 of %2\n").arg(conf.errorLine()).arg(fname));
    }
    const QList<spkacFile::entry> entries = conf.defaultEntries();
    if (entries.isEmpty())
        throwError(QString("在 %1 中找不到键/值对\n").arg(fname));

    // Filled into a fresh request; the item takes it only when the whole
    // file was good.
    X509ReqPtr fresh(X509_REQ_new());
    checkAlloc(fresh.get());
    X509ReqPtr oldRequest = std::move(request);
    NetscapeSpkiPtr oldSpki = std::move(spki);
    request = std::move(fresh);
    try {
        x509name subject;
        bool seen = false;
        for (const spkacFile::entry &e : entries) {
            // "1.commonName" and the like name a second entry of one type.
            QByteArray field = e.name;
            int cut = -1;
            for (int i = 0; i < field.size() && cut < 0; i++)
                if (field.at(i) == ':' || field.at(i) == ',' || field.at(i) == '.')
                    cut = i;
            if (cut >= 0 && cut + 1 < field.size())
                field = field.mid(cut + 1);

            ERR_set_mark();
            const int nid = OBJ_txt2nid(field.constData());
            ERR_pop_to_mark();
            if (nid != NID_undef) {
                subject.addEntryByNid(nid, valueText(e.value));
            } else if (field == "SPKAC") {
                setSpkiBase64(e.value.constData());
                seen = true;
            } else {
                throwError(QString("不明的 tag %1 在 %2\n")
                               .arg(QString::fromLatin1(field), fname));
            }
        }
        if (!seen)
            throwError(QString("无 Netscape SPKAC 结构在 %1\n").arg(fname));
        setSubject(subject);
    } catch (...) {
        request = std::move(oldRequest);
        spki = std::move(oldSpki);
        throw;
    }
}

QString pki_x509req::valueText(const QByteArray &value)
{
    // Text editors write UTF-8 today; a file that is not valid UTF-8 is
    // taken one character per byte.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(value);
    if (utf8.hasError())
        return QString::fromLatin1(value);
    return text;
}

QByteArray pki_x509req::fileBytes(const QString &fname, bool pem) const
{
    clearOpensslErrors();
    const QByteArray data = pem ? bioBytes<X509_REQ>(request.get(), PEM_write_bio_X509_REQ)
                                : derOf<X509_REQ>(request.get(), i2d_X509_REQ);
    if (data.isEmpty())
        failed(fname);
    return data;
}

void pki_x509req::writeReq(const QString &fname, bool pem, SafeFile::Agreement agreed) const
{
    replaceFile(fname, fileBytes(fname, pem), false, std::move(agreed));
}

void pki_x509req::writeToDir(const QString &dir)
{
    const QString stem = getFileSafeName();
    // A request made from an SPKAC has no PKCS#10 signature of its own:
    // only its SPKAC file keeps what vouches for it.
    if (spki)
        writeDumpFile(dir, stem, ".spkac", spkacBytes(dir + "/" + stem + ".spkac"));
    else
        writeDumpFile(dir, stem, ".csr", fileBytes(dir + "/" + stem + ".csr", true));
}

namespace {

// A value as one quoted field of an SPKAC file: the quotes keep "#" and
// blanks, line breaks stand outside them as escapes.
QByteArray quotedValue(const QByteArray &value)
{
    QByteArray out = "\"";
    for (char c : value) {
        if (c == '\n' || c == '\r') {
            out += c == '\n' ? "\"\\n\"" : "\"\\r\"";
            continue;
        }
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + '"';
}

} // namespace

QByteArray pki_x509req::spkacBytes(const QString &fname) const
{
    clearOpensslErrors();
    // Each subject entry on a line of its own, numbered so that entries of
    // one type stay apart; then the SPKAC.
    const x509name subject = getSubject();
    QByteArray text;
    for (int i = 0; i < subject.entryCount(); i++) {
        const int nid = subject.nidAt(i);
        text += QByteArray::number(i) + "." + QByteArray(OBJ_nid2sn(nid)) + " = " +
                quotedValue(subject.getEntry(i).toUtf8()) + "\n";
    }
    char *b64 = NETSCAPE_SPKI_b64_encode(spki.get());
    if (!b64)
        failed(fname);
    text += "SPKAC = " + QByteArray(b64) + "\n";
    OPENSSL_free(b64);
    return text;
}

// --- record body -------------------------------------------------------------

QByteArray pki_x509req::toData()
{
    clearOpensslErrors();
    QByteArray body =
        storableDerOf<X509_REQ>(request.get(), i2d_X509_REQ, d2i_X509_REQ, X509_REQ_free);
    if (body.isEmpty())
        failed("申请无法编码");
    if (spki) {
        const QByteArray s = storableDerOf<NETSCAPE_SPKI>(spki.get(), i2d_NETSCAPE_SPKI,
                                                          d2i_NETSCAPE_SPKI, NETSCAPE_SPKI_free);
        if (s.isEmpty())
            failed("Netscape SPKAC 无法编码");
        body += s;
    }
    return body;
}

void pki_x509req::fromData(const unsigned char *p, const db_header *head)
{
    readBody(p, int(head->len) - DB_HEADER_SIZE);
}

void pki_x509req::fromOldData(const unsigned char *p, int size)
{
    readBody(p, size);
}

void pki_x509req::readBody(const unsigned char *p, int size)
{
    clearOpensslErrors();
    db_reader body(p, size);
    body.need(1);

    const unsigned char *q = body.pos();
    ERR_set_mark();
    X509ReqPtr req(d2i_X509_REQ(nullptr, &q, body.left()));
    if (req) {
        ERR_pop_to_mark();
        body.advanceTo(q);
    } else {
        int consumed = 0;
        const QByteArray modern = modernizeUnsigned(body.pos(), body.left(), &consumed);
        const unsigned char *m = reinterpret_cast<const unsigned char *>(modern.constData());
        if (!modern.isEmpty())
            req.reset(d2i_X509_REQ(nullptr, &m, long(modern.size())));
        if (!req) {
            ERR_clear_last_mark();
            failed("申请解码失败");
        }
        ERR_pop_to_mark();
        body.skip(consumed);
    }
    if (!storable<X509_REQ>(req.get(), i2d_X509_REQ, d2i_X509_REQ, X509_REQ_free))
        failed("申请解码失败：数据库记录已损坏");

    NetscapeSpkiPtr s;
    if (!body.atEnd()) {
        q = body.pos();
        s.reset(d2i_NETSCAPE_SPKI(nullptr, &q, body.left()));
        if (!s)
            failed("Netscape SPKAC 解码失败");
        if (!storable<NETSCAPE_SPKI>(s.get(), i2d_NETSCAPE_SPKI, d2i_NETSCAPE_SPKI,
                                     NETSCAPE_SPKI_free))
            failed("Netscape SPKAC 解码失败：数据库记录已损坏");
        body.advanceTo(q);
        // Nothing may follow the SPKAC: the body would not be written back
        // as it was read.
        if (!body.atEnd())
            throwError("数据库记录已损坏：SPKAC 之后有多余数据");
    }

    // The list links the key when it attaches the item.
    unlinkPrivKey(privKey);
    request = std::move(req);
    spki = std::move(s);
    // What the accepted decode left queued is no later operation's error.
    clearOpensslErrors();
}
