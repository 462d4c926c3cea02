#include "x509ext.h"

#include <new>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "openssl_ptr.h"

// Field by field: the empty extension has no object, which the library
// refuses to encode, so a copy through DER would fail for it.
static X509_EXTENSION *copyOf(const X509_EXTENSION *source)
{
    // The library's getters read only but are declared for mutable objects.
    X509_EXTENSION *e = const_cast<X509_EXTENSION *>(source);
    X509ExtensionPtr copy(X509_EXTENSION_new());
    if (!copy)
        throw std::bad_alloc();
    if (!e)
        return copy.release();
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
    X509_EXTENSION *copy = copyOf(e);
    X509_EXTENSION_free(value);
    value = copy;
}

x509ext &x509ext::create(int nid, const QString &text, X509V3_CTX *ctx)
{
    X509ExtensionPtr made;
    if (!text.isEmpty()) {
        // Some extensions (certificatePolicies among them) are only built
        // with a configuration database at hand; an empty one serves, so a
        // text means what it means in a configuration file, where only
        // references to sections fail.
        ConfPtr conf(NCONF_new(nullptr));
        if (!conf)
            throw std::bad_alloc();
        X509V3_CTX local;
        if (ctx)
            local = *ctx;
        else
            X509V3_set_ctx(&local, nullptr, nullptr, nullptr, nullptr, 0);
        if (!local.db)
            X509V3_set_nconf(&local, conf.get());
        made.reset(X509V3_EXT_nconf_nid(conf.get(), &local, nid, text.toLocal8Bit().constData()));
    }
    X509_EXTENSION_free(value);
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
    return ASN1_STRING_length(X509_EXTENSION_get_data(value)) > 0;
}

void *x509ext::d2i() const
{
    ERR_set_mark();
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
    int ok = X509V3_EXT_print(bio.get(), value, X509V3_EXT_PARSE_UNKNOWN, 0);
    ERR_pop_to_mark();
    if (ok <= 0)
        return QString();
    char *data = nullptr;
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
    return copyOf(value);
}
