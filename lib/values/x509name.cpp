/*
 * Wraps an X509_NAME that each object owns alone: construction, assignment, set and get all go
 * through copyOf, so no two objects or callers share one structure. Entry accessors check the
 * index against entryCount and give NID_undef or an empty string for an index that names no entry.
 * Lookups that can fail on unknown identifiers are bracketed by ERR_set_mark and ERR_pop_to_mark,
 * so those failures leave nothing in the library's error queue. DER decoding and encoding advance
 * the caller's pointer the way the library's own d2i and i2d calls do.
 */
#include "x509name.h"

#include <new>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "asn1String.h"
#include "errorEx.h"
#include "openssl_ptr.h"
#include "opensslErrors.h"

static X509_NAME *copyOf(const X509_NAME *n)
{
    // A failed allocation throws instead of returning null, so value is never null in any object.
    X509_NAME *copy = n ? X509_NAME_dup(n) : X509_NAME_new();
    if (!copy)
        throw std::bad_alloc();
    return copy;
}

x509name::x509name()
    : value(copyOf(nullptr))
{
}

x509name::x509name(const X509_NAME *n)
    : value(copyOf(n))
{
}

x509name::x509name(const x509name &other)
    : value(copyOf(other.value))
{
}

x509name &x509name::operator=(const x509name &other)
{
    if (this != &other)
        set(other.value);
    return *this;
}

x509name::~x509name()
{
    X509_NAME_free(value);
}

void x509name::set(const X509_NAME *n)
{
    // The copy is made before the old name is freed, so if copyOf throws, the object keeps its
    // previous name intact.
    X509_NAME *copy = copyOf(n);
    X509_NAME_free(value);
    value = copy;
}

X509_NAME *x509name::get() const
{
    return copyOf(value);
}

QString x509name::oneLine(unsigned long flags) const
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        throw std::bad_alloc();
    // The memory BIO's buffer is not NUL-terminated, so the length from BIO_get_mem_data bounds
    // the conversion.
    X509_NAME_print_ex(bio.get(), value, 0, flags);
    char *data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return QString::fromUtf8(data, int(len));
}

int x509name::entryCount() const
{
    return X509_NAME_entry_count(value);
}

const X509_NAME_ENTRY *x509name::entryAt(int i) const
{
    // A failed index lookup yields a negative index, which this turns into nullptr; getEntryByNid
    // relies on that to return an empty string for a missing entry.
    if (i < 0 || i >= entryCount())
        return nullptr;
    return X509_NAME_get_entry(value, i);
}

int x509name::nidAt(int i) const
{
    const X509_NAME_ENTRY *e = entryAt(i);
    return e ? OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) : NID_undef;
}

QString x509name::getEntry(int i) const
{
    const X509_NAME_ENTRY *e = entryAt(i);
    return e ? qstringFromAsn1(X509_NAME_ENTRY_get_data(e)) : QString();
}

QString x509name::getEntryTypeName(int i) const
{
    int count = entryCount();
    // The index is clamped. With 3 entries, i = 7 or i = -1 reads entry 2; with no entries count -
    // 1 is -1, entryAt gives null, and the fixed marker text is returned.
    if (i < 0 || i >= count)
        i = count - 1;
    const X509_NAME_ENTRY *e = entryAt(i);
    const ASN1_STRING *data = e ? X509_NAME_ENTRY_get_data(e) : nullptr;
    if (!data)
        return QString::fromUtf8("非法");
    return QString::fromLatin1(ASN1_tag2str(ASN1_STRING_type(data)));
}

QString x509name::getEntryByNid(int nid) const
{
    // An unknown NID is an answer here, not an error to keep.
    ERR_set_mark();
    // Starting at -1 searches from the first entry and finds the first match; a NID that is absent
    // or unknown gives a negative index.
    int i = X509_NAME_get_index_by_NID(value, nid, -1);
    ERR_pop_to_mark();
    return getEntry(i);
}

QStringList x509name::entryList(int i) const
{
    int nid = nidAt(i);
    ERR_set_mark();
    // An unknown NID makes these return null, which converts to an empty string, and the marks
    // drop the errors they queued.
    QString sn = QString::fromLatin1(OBJ_nid2sn(nid));
    QString ln = QString::fromLatin1(OBJ_nid2ln(nid));
    ERR_pop_to_mark();
    return QStringList() << sn << ln << getEntry(i) << getEntryTypeName(i);
}

void x509name::addEntryByNid(int nid, const QString &value)
{
    if (value.isEmpty())
        return;
    // If the conversion returns null, this is treated the same as the library refusing the entry
    // and throws below.
    Asn1StringPtr str(asn1FromQString(value, nid));
    if (!str || !X509_NAME_add_entry_by_NID(this->value, nid, ASN1_STRING_type(str.get()),
                                            ASN1_STRING_get0_data(str.get()),
                                            ASN1_STRING_length(str.get()), -1, 0)) {
        // The mark keeps an unknown NID's lookup error out of the errors drained below; with no
        // long name, the message starts with a bare colon.
        ERR_set_mark();
        const char *ln = OBJ_nid2ln(nid);
        ERR_pop_to_mark();
        QString text = QString::fromLatin1(ln ? ln : "") + ":\n";
        for (const QString &entry : drainOpensslErrors(true))
            text += entry + "\n";
        throw errorEx(text, "x509name");
    }
}

void x509name::delEntry(int i)
{
    if (i < 0 || i >= entryCount())
        return;
    // X509_NAME_delete_entry hands the removed entry to the caller, hence the free; entries after
    // i move down by one index.
    X509_NAME_ENTRY_free(X509_NAME_delete_entry(value, i));
}

int x509name::nidFromText(const QString &text)
{
    ERR_set_mark();
    // Returns NID_undef, which is 0, for text the library does not recognise; the mark discards
    // the error it queues.
    int nid = OBJ_txt2nid(text.toLatin1().constData());
    ERR_pop_to_mark();
    return nid;
}

bool x509name::operator==(const x509name &other) const
{
    return X509_NAME_cmp(value, other.value) == 0;
}

const unsigned char *x509name::d2i(const unsigned char *p, int size)
{
    // Nothing to read: the name and p stay as they are.
    if (size <= 0)
        return p;
    // The decoder advances the pointer it is given, so it works on q and p remains available to
    // return on failure.
    const unsigned char *q = p;
    X509_NAME *decoded = d2i_X509_NAME(nullptr, &q, size);
    if (!decoded)
        return p;
    X509_NAME_free(value);
    value = decoded;
    return q;
}

unsigned char *x509name::i2d(unsigned char *p) const
{
    // p must have room for derSize() bytes.
    i2d_X509_NAME(value, &p);
    return p;
}

int x509name::derSize() const
{
    // A null output pointer makes the library return only the encoded length, and a negative value
    // when the name cannot be encoded.
    return i2d_X509_NAME(value, nullptr);
}
