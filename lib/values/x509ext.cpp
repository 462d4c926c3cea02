/*
 * Wraps one X.509 extension in a deep copy and renders it as escaped HTML; the extension is built
 * from configuration-file text or from a decoded extension. Every constructor, set() and get() go
 * through copyOf, so the held extension is never shared and never null. The empty extension, with
 * no object and no data, stands for a missing or refused one. The anonymous helpers pick out IA5
 * names holding non-ASCII bytes once d2i() has decoded the value. They also split a SEQUENCE value
 * into its DER items, so mergedWith() can join two list-valued extensions of one kind.
 */
#include "x509ext.h"

#include <QList>

#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "openssl_ptr.h"

namespace {

using GeneralNamesPtr =
    std::unique_ptr<GENERAL_NAMES, rozi_detail::Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using DistPointsPtr =
    std::unique_ptr<CRL_DIST_POINTS, rozi_detail::Deleter<CRL_DIST_POINTS, CRL_DIST_POINTS_free>>;
using InfoAccessPtr =
    std::unique_ptr<AUTHORITY_INFO_ACCESS,
                    rozi_detail::Deleter<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>>;

// True when any byte has the high bit set, which the 7-bit IA5String does not allow.
bool nonAscii(const ASN1_STRING *s)
{
    const unsigned char *d = ASN1_STRING_get0_data(s);
    for (int i = 0; i < ASN1_STRING_length(s); i++) {
        if (d[i] & 0x80)
            return true;
    }
    return false;
}

// Read as UTF-8, so text stored as UTF-8 shows as written; bytes that are not UTF-8 show as
// replacement characters.
QString bytesText(const ASN1_STRING *s)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(ASN1_STRING_get0_data(s)),
                             ASN1_STRING_length(s));
}

void nonAsciiName(const GENERAL_NAME *gn, QStringList &out)
{
    // Only these three name types hold an IA5String in d.ia5; any other type gets a null prefix
    // and is skipped.
    const char *prefix = gn->type == GEN_EMAIL ? "email:"
                         : gn->type == GEN_DNS ? "DNS:"
                         : gn->type == GEN_URI ? "URI:"
                                               : nullptr;
    if (prefix && nonAscii(gn->d.ia5))
        out << QString::fromLatin1(prefix) + bytesText(gn->d.ia5);
}

void nonAsciiNames(const GENERAL_NAMES *names, QStringList &out)
{
    // The library counts a null stack as -1 items, so a failed decode or an absent CRL issuer adds
    // nothing.
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++)
        nonAsciiName(sk_GENERAL_NAME_value(names, i), out);
}

// The elements of a DER SEQUENCE, each as its whole encoding; false when
// der is no definite-length SEQUENCE.
bool sequenceItems(const ASN1_OCTET_STRING *der, QList<QByteArray> &items)
{
    const unsigned char *p = ASN1_STRING_get0_data(der);
    const long total = ASN1_STRING_length(der);
    long len = 0;
    int tag = 0, cls = 0;
    const unsigned char *start = p;
    // r carries 0x80 on error, V_ASN1_CONSTRUCTED for a constructed type and 1 more for indefinite
    // length, so one comparison rejects all three; the length check also refuses bytes after the
    // SEQUENCE.
    int r = ASN1_get_object(&p, &len, &tag, &cls, total);
    if (r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL ||
        (p - start) + len != total)
        return false;
    const unsigned char *end = p + len;
    while (p < end) {
        const unsigned char *item = p;
        long itemLen = 0;
        r = ASN1_get_object(&p, &itemLen, &tag, &cls, end - p);
        // An item whose header fails or whose length runs past end, or an indefinite-length
        // constructed one, has no whole encoding to copy.
        if ((r & 0x80) || r == (V_ASN1_CONSTRUCTED | 1))
            return false;
        p += itemLen;
        // Kept with its header, so equal items compare equal byte for byte in mergedWith.
        items << QByteArray(reinterpret_cast<const char *>(item), int(p - item));
    }
    return p == end;
}

} // namespace

// Field by field: the empty extension has no object, which the library
// refuses to encode, so a copy through DER would fail for it.
static X509_EXTENSION *copyOf(const X509_EXTENSION *source)
{
    // The library's getters read only but are declared for mutable objects.
    X509_EXTENSION *e = const_cast<X509_EXTENSION *>(source);
    X509ExtensionPtr copy(X509_EXTENSION_new());
    if (!copy)
        throw std::bad_alloc();
    // A null source gives the empty extension.
    if (!e)
        return copy.release();
    // A refusal from any setter is treated as lack of memory and throws.
    if (!X509_EXTENSION_set_object(copy.get(), X509_EXTENSION_get_object(e)) ||
        !X509_EXTENSION_set_critical(copy.get(), X509_EXTENSION_get_critical(e)) ||
        !X509_EXTENSION_set_data(copy.get(), X509_EXTENSION_get_data(e)))
        throw std::bad_alloc();
    return copy.release();
}

x509ext::x509ext()
    : value(copyOf(nullptr))
{
}

x509ext::x509ext(const X509_EXTENSION *e)
    : value(copyOf(e))
{
}

x509ext::x509ext(const x509ext &other)
    : value(copyOf(other.value))
{
}

x509ext &x509ext::operator=(const x509ext &other)
{
    if (this != &other)
        set(other.value);
    return *this;
}

x509ext::~x509ext()
{
    X509_EXTENSION_free(value);
}

void x509ext::set(const X509_EXTENSION *e)
{
    // Copy first, free after: assigning an extension to itself works, and a throwing copyOf leaves
    // the held value in place.
    X509_EXTENSION *copy = copyOf(e);
    X509_EXTENSION_free(value);
    value = copy;
}

x509ext &x509ext::create(int nid, const QString &text, X509V3_CTX *ctx)
{
    X509ExtensionPtr made;
    // Empty text builds nothing and leaves the empty extension.
    if (!text.isEmpty()) {
        // Some extensions (certificatePolicies among them) are only built
        // with a configuration database at hand; an empty one serves, so a
        // text means what it means in a configuration file, where only
        // references to sections fail.
        ConfPtr conf(NCONF_new(nullptr));
        if (!conf)
            throw std::bad_alloc();
        X509V3_CTX local;
        // A copy of the caller's context, so attaching the database below never changes it.
        if (ctx)
            local = *ctx;
        else
            X509V3_set_ctx(&local, nullptr, nullptr, nullptr, nullptr, 0);
        // A database the caller's context already holds is kept.
        if (!local.db)
            X509V3_set_nconf(&local, conf.get());
        // Null when the library refuses the text; its reason stays on the error queue.
        made.reset(X509V3_EXT_nconf_nid(conf.get(), &local, nid, text.toLocal8Bit().constData()));
    }
    X509_EXTENSION_free(value);
    // A refused text replaces the held extension with the empty one; it does not keep the old one.
    value = made ? made.release() : copyOf(nullptr);
    return *this;
}

int x509ext::getNid() const
{
    return OBJ_obj2nid(X509_EXTENSION_get_object(value));
}

bool x509ext::isCritical() const
{
    return X509_EXTENSION_get_critical(value) > 0;
}

bool x509ext::isValid() const
{
    // Only content decides: the empty extension and one whose value has no bytes both count as
    // invalid.
    return ASN1_STRING_length(X509_EXTENSION_get_data(value)) > 0;
}

void *x509ext::d2i() const
{
    ERR_set_mark();
    // The decoded type depends on the extension's kind, and the caller frees it with that type's
    // free function; a refusal leaves no error queued.
    void *decoded = X509V3_EXT_d2i(value);
    ERR_pop_to_mark();
    return decoded;
}

QString x509ext::getObjectHtml() const
{
    const ASN1_OBJECT *obj = X509_EXTENSION_get_object(value);
    int nid = OBJ_obj2nid(obj);
    const char *ln = nid != NID_undef ? OBJ_nid2ln(nid) : nullptr;
    if (ln)
        return " <font color=\"green\">" + QString::fromLatin1(ln).toHtmlEscaped() + "</font>";
    char buf[128];
    // Numeric form only (last argument 1); an OID longer than the buffer is cut to 127 characters.
    int len = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    QString dotted = len > 0 ? QString::fromLatin1(buf) : QString();
    return " <font color=\"blue\">" + dotted.toHtmlEscaped() + "</font>";
}

QString x509ext::getValueText() const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        throw std::bad_alloc();
    ERR_set_mark();
    // X509V3_EXT_PARSE_UNKNOWN prints an extension the library has no method for as a dump of its
    // ASN.1 structure.
    int ok = X509V3_EXT_print(bio.get(), value, X509V3_EXT_PARSE_UNKNOWN, 0);
    ERR_pop_to_mark();
    if (ok <= 0)
        return QString();
    char *data = nullptr;
    // The memory buffer is not NUL-terminated, hence the explicit length.
    long len = BIO_get_mem_data(bio.get(), &data);
    return QString::fromLocal8Bit(data, int(len));
}

QString x509ext::getHtml() const
{
    // The value comes from a certificate or request: escaped, so no markup
    // in it reaches the rich-text view.
    QString html = "<b><u>" + getObjectHtml();
    if (isCritical())
        html += " <font color=\"red\">critical</font>";
    html += ":</u></b><tt><pre>" + getValueText().toHtmlEscaped() + "</pre>";
    html += "</tt>";
    return html;
}

X509_EXTENSION *x509ext::get() const
{
    // A new extension the caller frees.
    return copyOf(value);
}

QStringList x509ext::nonAsciiIA5() const
{
    QStringList out;
    switch (getNid()) {
    case NID_subject_alt_name:
    case NID_issuer_alt_name:
        // A failed decode gives a null pointer, which nonAsciiNames reads as an empty list.
        nonAsciiNames(GeneralNamesPtr(static_cast<GENERAL_NAMES *>(d2i())).get(), out);
        break;
    case NID_crl_distribution_points: {
        DistPointsPtr points(static_cast<CRL_DIST_POINTS *>(d2i()));
        for (int i = 0; i < sk_DIST_POINT_num(points.get()); i++) {
            const DIST_POINT *dp = sk_DIST_POINT_value(points.get(), i);
            // Type 0 is a full name, a list of general names; type 1, a relative name, is not
            // examined.
            if (dp->distpoint && dp->distpoint->type == 0)
                nonAsciiNames(dp->distpoint->name.fullname, out);
            nonAsciiNames(dp->CRLissuer, out);
        }
        break;
    }
    case NID_info_access: {
        InfoAccessPtr access(static_cast<AUTHORITY_INFO_ACCESS *>(d2i()));
        for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); i++)
            nonAsciiName(sk_ACCESS_DESCRIPTION_value(access.get(), i)->location, out);
        break;
    }
    case NID_netscape_base_url:
    case NID_netscape_revocation_url:
    case NID_netscape_ca_revocation_url:
    case NID_netscape_renewal_url:
    case NID_netscape_ca_policy_url:
    case NID_netscape_ssl_server_name:
    case NID_netscape_comment: {
        // Each of these decodes to a single IA5String, listed without a prefix.
        Asn1StringPtr text(static_cast<ASN1_IA5STRING *>(d2i()));
        if (text && nonAscii(text.get()))
            out << bytesText(text.get());
        break;
    }
    default:
        break;
    }
    return out;
}

bool x509ext::isList() const
{
    switch (getNid()) {
    case NID_subject_alt_name:
    case NID_issuer_alt_name:
    case NID_ext_key_usage:
    case NID_crl_distribution_points:
    case NID_info_access:
        // Kinds whose value is a SEQUENCE of entries; only one with content can be merged.
        return isValid();
    default:
        return false;
    }
}

bool x509ext::sameKind(const x509ext &other) const
{
    // Kind is the OID alone; criticality and value are not compared.
    return OBJ_cmp(X509_EXTENSION_get_object(value), X509_EXTENSION_get_object(other.value)) == 0;
}

bool x509ext::sameAs(const x509ext &other) const
{
    return sameKind(other) && isCritical() == other.isCritical() &&
           ASN1_STRING_cmp(X509_EXTENSION_get_data(value), X509_EXTENSION_get_data(other.value)) == 0;
}

x509ext x509ext::mergedWith(const x509ext &other) const
{
    QList<QByteArray> mine, theirs;
    // Anything that cannot be split item by item comes back unchanged, as a copy of this one.
    if (!isList() || !sameKind(other) ||
        !sequenceItems(X509_EXTENSION_get_data(value), mine) ||
        !sequenceItems(X509_EXTENSION_get_data(other.value), theirs))
        return *this;
    // DER is unique: equal items have equal bytes.
    QByteArray content;
    for (const QByteArray &item : mine)
        content += item;
    // Their items follow mine in their own order, each added once, while duplicates within mine
    // stay. Example: mine {DNS:a, DNS:b} and theirs {DNS:b, DNS:c, DNS:c} give {DNS:a, DNS:b,
    // DNS:c}.
    for (const QByteArray &item : theirs) {
        if (!mine.contains(item)) {
            content += item;
            mine << item;
        }
    }
    // Header plus content length of a constructed SEQUENCE; -1 means the size overflows.
    const int size = ASN1_object_size(1, content.size(), V_ASN1_SEQUENCE);
    if (size < 0)
        throw std::bad_alloc();
    QByteArray der(size, '\0');
    auto *p = reinterpret_cast<unsigned char *>(der.data());
    ASN1_put_object(&p, 1, content.size(), V_ASN1_SEQUENCE, V_ASN1_UNIVERSAL);
    // p now sits just past the header, so the content fills the rest of der exactly.
    memcpy(p, content.constData(), size_t(content.size()));

    Asn1StringPtr data(ASN1_OCTET_STRING_new());
    if (!data || !ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char *>(der.constData()), der.size()))
        throw std::bad_alloc();
    // The merged extension is critical when either side is.
    X509ExtensionPtr merged(X509_EXTENSION_create_by_OBJ(
        nullptr, X509_EXTENSION_get_object(value), isCritical() || other.isCritical(), data.get()));
    if (!merged)
        throw std::bad_alloc();
    // The constructor takes its own copy through copyOf; merged frees the library's one on return.
    return x509ext(merged.get());
}
