#include "a1int.h"

#include <new>

#include <openssl/bn.h>
#include <openssl/err.h>

#include "errorEx.h"
#include "openssl_ptr.h"
#include "opensslErrors.h"

// The value is never null: a failed allocation in a constructor is an
// out-of-memory condition, not a recoverable error.
static ASN1_INTEGER *checked(ASN1_INTEGER *i)
{
    if (!i)
        throw std::bad_alloc();
    return i;
}

static ASN1_INTEGER *copyOrEmpty(const ASN1_INTEGER *i)
{
    // A fresh integer has no content octets: the empty one.
    return checked(i ? ASN1_INTEGER_dup(i) : ASN1_INTEGER_new());
}

static BignumPtr toBignum(const ASN1_INTEGER *i)
{
    return BignumPtr(ASN1_INTEGER_to_BN(i, nullptr));
}

a1int::a1int()
    : value(copyOrEmpty(nullptr))
{
}

a1int::a1int(long v)
    : value(copyOrEmpty(nullptr))
{
    setLong(v);
}

a1int::a1int(const ASN1_INTEGER *i)
    : value(copyOrEmpty(i))
{
}

a1int::a1int(const a1int &other)
    : value(copyOrEmpty(other.value))
{
}

a1int &a1int::operator=(const a1int &other)
{
    return set(other.value);
}

a1int::~a1int()
{
    ASN1_INTEGER_free(value);
}

a1int &a1int::set(const ASN1_INTEGER *i)
{
    if (i == value)
        return *this;
    ASN1_INTEGER *copy = i ? ASN1_INTEGER_dup(i) : ASN1_INTEGER_new();
    if (copy) {
        ASN1_INTEGER_free(value);
        value = copy;
    }
    return *this;
}

a1int &a1int::setLong(long v)
{
    // The library writes 0 as one octet; 0 given as a number means "unset"
    // here and stays without content octets.
    if (v == 0)
        return set(nullptr);
    ASN1_INTEGER_set(value, v);
    return *this;
}

// Both parsers share the rules: optional minus sign, digits up to the first
// other character, at least one digit; "--", which both text forms print
// for the empty integer, reads back as the empty integer. A refused text
// leaves value alone.
static bool parseInto(ASN1_INTEGER *value, const QString &text,
                      int (*parse)(BIGNUM **, const char *))
{
    if (text == QLatin1String("--")) {
        value->type = V_ASN1_INTEGER;
        return ASN1_STRING_set(value, nullptr, 0) == 1;
    }
    const QByteArray latin1 = text.toLatin1();
    BIGNUM *raw = nullptr;
    const int used = parse(&raw, latin1.constData());
    BignumPtr bn(raw);
    return used > 0 && bn && BN_to_ASN1_INTEGER(bn.get(), value);
}

a1int &a1int::setHex(const QString &text)
{
    if (!parseInto(value, text, BN_hex2bn))
        throwOpensslError();
    return *this;
}

a1int &a1int::setDec(const QString &text)
{
    if (!parseInto(value, text, BN_dec2bn))
        throwOpensslError();
    return *this;
}

a1int &a1int::setRaw(const unsigned char *p, int len)
{
    if (len < 0 || (!p && len > 0))
        throwOpensslError();
    BignumPtr bn(BN_bin2bn(p, len, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), value))
        throwOpensslError();
    return *this;
}

void a1int::throwOpensslError()
{
    QString msg = QStringLiteral("asn1 Integer error:");
    for (const QString &entry : drainOpensslErrors(false))
        msg += entry + QLatin1Char('\n');
    throw errorEx(msg, QStringLiteral("a1int"));
}

// "--" marks the empty integer in both text forms.
static QString printBignum(const ASN1_INTEGER *value, char *(*print)(const BIGNUM *))
{
    if (ASN1_STRING_length(value) == 0)
        return QStringLiteral("--");
    BignumPtr bn(toBignum(value));
    if (!bn)
        return QString();
    char *text = print(bn.get());
    if (!text)
        return QString();
    const QString result = QString::fromLatin1(text);
    OPENSSL_free(text);
    return result;
}

QString a1int::toHex() const
{
    return printBignum(value, BN_bn2hex);
}

QString a1int::toDec() const
{
    return printBignum(value, BN_bn2dec);
}

ASN1_INTEGER *a1int::get() const
{
    return ASN1_INTEGER_dup(value);
}

long a1int::getLong() const
{
    if (ASN1_STRING_length(value) == 0)
        return 0;
    // -1 for a value beyond a long is the answer, not an error.
    ERR_set_mark();
    const long v = ASN1_INTEGER_get(value);
    ERR_pop_to_mark();
    return v;
}

a1int &a1int::operator++()
{
    BignumPtr bn(toBignum(value));
    if (bn && BN_add(bn.get(), bn.get(), BN_value_one()))
        BN_to_ASN1_INTEGER(bn.get(), value);
    return *this;
}

a1int a1int::operator++(int)
{
    a1int previous(*this);
    ++*this;
    return previous;
}

// Numeric order. The library orders by length before content, which would
// put the empty integer below a one-octet zero; both mean 0.
int a1int::compare(const a1int &other) const
{
    static const unsigned char zeroOctet = 0;
    ASN1_INTEGER zero;
    zero.length = 1;
    zero.type = V_ASN1_INTEGER;
    zero.data = const_cast<unsigned char *>(&zeroOctet);
    zero.flags = 0;
    const ASN1_INTEGER *a = ASN1_STRING_length(value) ? value : &zero;
    const ASN1_INTEGER *b = ASN1_STRING_length(other.value) ? other.value : &zero;
    return ASN1_INTEGER_cmp(a, b);
}

bool a1int::operator>(const a1int &other) const
{
    return compare(other) > 0;
}

bool a1int::operator<(const a1int &other) const
{
    return compare(other) < 0;
}

bool a1int::operator==(const a1int &other) const
{
    return compare(other) == 0;
}

bool a1int::operator!=(const a1int &other) const
{
    return compare(other) != 0;
}

unsigned char *a1int::i2d(unsigned char *p) const
{
    i2d_ASN1_INTEGER(value, &p);
    return p;
}

int a1int::derSize() const
{
    return i2d_ASN1_INTEGER(value, nullptr);
}
