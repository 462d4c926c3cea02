#include "a1time.h"

#include <climits>
#include <cstdio>
#include <new>

#include <openssl/err.h>

#include "openssl_ptr.h"

// A parse the library may refuse; its refusal is an answer, not an error.
static bool toTm(const ASN1_TIME *t, struct tm *out)
{
    // The library reads a null time as "now"; here it is no time.
    if (!t)
        return false;
    ERR_set_mark();
    const bool ok = ASN1_TIME_to_tm(t, out) == 1;
    ERR_pop_to_mark();
    return ok;
}

// UTCTime for the years 1950 to 2049, GeneralizedTime otherwise, always
// with seconds and "Z" (fractions dropped, offsets applied).
static ASN1_TIME *encodeRfc5280(const struct tm &tm)
{
    char text[32];
    snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    Asn1TimePtr t(ASN1_TIME_new());
    if (!t || !ASN1_TIME_set_string_X509(t.get(), text))
        return nullptr;
    return t.release();
}

a1time::a1time()
    : value(ASN1_GENERALIZEDTIME_set(nullptr, time(nullptr)))
{
    if (!value)
        throw std::bad_alloc();
}

a1time::a1time(const ASN1_TIME *t)
    : value(nullptr)
{
    if (t)
        set(t);
}

a1time::a1time(const a1time &other)
    : a1time(other.value)
{
}

a1time &a1time::operator=(const a1time &other)
{
    return set(other.value);
}

a1time::~a1time()
{
    ASN1_TIME_free(value);
}

// The library formats years past 9999 into texts it cannot read back;
// such a result is dropped like a refusal.
static ASN1_TIME *readable(ASN1_TIME *t)
{
    if (t && !ASN1_TIME_check(t)) {
        ASN1_TIME_free(t);
        return nullptr;
    }
    return t;
}

// Takes ownership of t when it is not null; a null t (a refused change)
// keeps the held time.
static void replace(ASN1_TIME *&value, ASN1_TIME *t)
{
    if (!t)
        return;
    ASN1_TIME_free(value);
    value = t;
}

// Already the form the conversion below gives: GeneralizedTime
// YYYYMMDDHHMMSSZ of a date the library reads. Held times are copied often
// (a revocation list marks thousands of certificates with one date), and
// the conversion formats a text for each copy.
static bool isGeneralizedForm(const ASN1_TIME *t)
{
    if (ASN1_STRING_type(t) != V_ASN1_GENERALIZEDTIME || ASN1_STRING_length(t) != 15)
        return false;
    const unsigned char *d = ASN1_STRING_get0_data(t);
    for (int i = 0; i < 14; i++)
        if (d[i] < '0' || d[i] > '9')
            return false;
    struct tm tm;
    return d[14] == 'Z' && toTm(t, &tm);
}

a1time &a1time::set(const ASN1_TIME *t)
{
    if (!t)
        return setTime(0);
    // Copying a string into itself would read the buffer it frees first.
    if (t == value)
        return *this;
    if (isGeneralizedForm(t)) {
        // Into the buffer held: revocation marks set one date on many
        // certificates, each of which holds a date of the same length.
        if (!value || ASN1_STRING_copy(value, t) != 1)
            replace(value, ASN1_STRING_dup(t));
        return *this;
    }
    ERR_set_mark();
    ASN1_TIME *copy = ASN1_TIME_to_generalizedtime(t, nullptr);
    ERR_pop_to_mark();
    // A time the library cannot read is kept as it came.
    if (!copy)
        copy = ASN1_STRING_dup(t);
    replace(value, copy);
    return *this;
}

a1time &a1time::setTime(time_t t)
{
    if (value)
        replace(value, readable(ASN1_GENERALIZEDTIME_set(nullptr, t)));
    return *this;
}

a1time &a1time::setNow(long seconds)
{
    if (!value)
        return *this;
    const long days = seconds / 86400;
    if (days > INT_MAX || days < INT_MIN)
        return *this;
    const time_t now = time(nullptr);
    // A UTCTime (as decoded) stays one while the year allows it.
    ASN1_TIME *t = ASN1_STRING_type(value) == V_ASN1_UTCTIME
        ? ASN1_TIME_adj(nullptr, now, int(days), seconds % 86400)
        : ASN1_GENERALIZEDTIME_adj(nullptr, now, int(days), seconds % 86400);
    replace(value, readable(t));
    return *this;
}

a1time &a1time::setRawText(const QString &text)
{
    if (!value)
        return *this;
    const QByteArray latin1 = text.toLatin1();
    if (latin1.contains('\0'))
        return *this;
    Asn1TimePtr t(ASN1_GENERALIZEDTIME_new());
    ERR_set_mark();
    const bool ok = t && ASN1_GENERALIZEDTIME_set_string(t.get(), latin1.constData());
    ERR_pop_to_mark();
    if (ok)
        replace(value, t.release());
    return *this;
}

a1time &a1time::setDateTime(int y, int mo, int d, int h, int mi, int s)
{
    return setRawText(QString::asprintf("%04d%02d%02d%02d%02d%02dZ", y, mo, d, h, mi, s));
}

ASN1_TIME *a1time::get() const
{
    return value ? ASN1_STRING_dup(value) : nullptr;
}

// Reads the digits at text[pos], text[pos + 1] .. text[pos + n - 1].
static int digits(const QByteArray &text, int pos, int n)
{
    int v = 0;
    for (int i = pos; i < pos + n; i++)
        v = v * 10 + (text.at(i) - '0');
    return v;
}

int a1time::getDateTime(int *y, int *mo, int *d, int *h, int *mi, int *s, int *gmt) const
{
    *y = *mo = *d = *gmt = 0;
    if (!value)
        return 1;
    QByteArray text(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                    ASN1_STRING_length(value));
    // A decoded UTCTime is read with its century, as the library reads it.
    if (ASN1_STRING_type(value) == V_ASN1_UTCTIME && text.size() >= 1)
        text.prepend(text.at(0) >= '5' ? "19" : "20");
    if (text.size() < 14)
        return 1;
    *gmt = text.endsWith('Z') ? 1 : 0;
    for (int i = 0; i < 14; i++) {
        if (text.at(i) < '0' || text.at(i) > '9')
            return 1;
    }
    *y = digits(text, 0, 4);
    *mo = digits(text, 4, 2);
    if (*mo < 1 || *mo > 12)
        return 1;
    *d = digits(text, 6, 2);
    if (*d < 1 || *d > 31)
        return 1;
    *h = digits(text, 8, 2);
    if (*h > 23)
        return 1;
    *mi = digits(text, 10, 2);
    if (*mi > 59)
        return 1;
    *s = digits(text, 12, 2);
    if (*s > 59)
        return 1;
    return 0;
}

int a1time::getDate(int *y, int *mo, int *d, int *gmt) const
{
    int h, mi, s;
    return getDateTime(y, mo, d, &h, &mi, &s, gmt);
}

QString a1time::toReadable() const
{
    if (!value)
        return QString();
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return QString();
    ERR_set_mark();
    ASN1_TIME_print(bio.get(), value);
    ERR_pop_to_mark();
    char buf[200];
    const int n = BIO_read(bio.get(), buf, sizeof buf);
    return n > 0 ? QString::fromLatin1(buf, n) : QString();
}

QString a1time::toRawText() const
{
    if (!value)
        return QString();
    return QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                               ASN1_STRING_length(value));
}

QString a1time::toDateString() const
{
    if (!value)
        return QString();
    int y, mo, d, gmt;
    getDate(&y, &mo, &d, &gmt);
    return QString::asprintf("%04d-%02d-%02d %s", y, mo, d, gmt ? "GMT" : "");
}

ASN1_UTCTIME *a1time::getUTCTime() const
{
    struct tm tm;
    if (!toTm(value, &tm) || tm.tm_year + 1900 < 1950 || tm.tm_year + 1900 > 2049)
        return nullptr;
    return encodeRfc5280(tm);
}

ASN1_TIME *a1time::toRfc5280() const
{
    struct tm tm;
    if (!toTm(value, &tm))
        return nullptr;
    return encodeRfc5280(tm);
}

const unsigned char *a1time::d2i(const unsigned char *p, int size)
{
    ASN1_TIME_free(value);
    value = nullptr;
    if (!p || size <= 0)
        return p;
    // A failure leaves the library's error queued for the caller's check
    // and p where it was.
    const unsigned char *q = p;
    value = d2i_ASN1_TIME(nullptr, &q, size);
    return value ? q : p;
}

unsigned char *a1time::i2d(unsigned char *p) const
{
    if (value)
        i2d_ASN1_TIME(value, &p);
    return p;
}

int a1time::derSize() const
{
    return value ? i2d_ASN1_TIME(value, nullptr) : 0;
}

// A total order that never fails: no time comes first, then times the
// library cannot read (ordered by their encoding), then readable times in
// chronological order. Fractions of a second are not compared, as the
// library does not read them.
int a1time::compare(const a1time &other) const
{
    struct tm a, b;
    const int rankA = !value ? 0 : toTm(value, &a) ? 2 : 1;
    const int rankB = !other.value ? 0 : toTm(other.value, &b) ? 2 : 1;
    if (rankA != rankB)
        return rankA < rankB ? -1 : 1;
    int diff = 0;
    if (rankA == 2)
        diff = ASN1_TIME_compare(value, other.value);
    else if (rankA == 1)
        diff = ASN1_STRING_cmp(value, other.value);
    return diff < 0 ? -1 : diff > 0 ? 1 : 0;
}

bool a1time::operator>(const a1time &other) const
{
    return compare(other) > 0;
}

bool a1time::operator<(const a1time &other) const
{
    return compare(other) < 0;
}

bool a1time::operator==(const a1time &other) const
{
    return compare(other) == 0;
}

bool a1time::operator!=(const a1time &other) const
{
    return compare(other) != 0;
}
