#include "asn1String.h"

#include <QByteArray>
#include <QStringDecoder>

#include <openssl/crypto.h>
#include <openssl/err.h>

static QString fromLatin1(const unsigned char *p, int len)
{
    return QString::fromLatin1(reinterpret_cast<const char *>(p), len);
}

static QString fromUtf16BigEndian(const unsigned char *p, int len)
{
    QString text;
    text.reserve(len / 2);
    // An odd last byte belongs to no code unit and is dropped.
    for (int i = 0; i + 1 < len; i += 2)
        text.append(QChar(char16_t((p[i] << 8) | p[i + 1])));
    return text;
}

static QString fromLocal8Bit(const unsigned char *p, int len)
{
    QStringDecoder toUtf16(QStringDecoder::System, QStringDecoder::Flag::Stateless);
    QString text = toUtf16.decode(QByteArrayView(p, len));
    if (toUtf16.hasError())
        return fromLatin1(p, len);
    return text;
}

// The library's own conversion, which knows UniversalString and the 7-bit
// types; types it cannot convert are read byte by byte.
static QString throughLibrary(const ASN1_STRING *s)
{
    unsigned char *utf8 = nullptr;
    ERR_set_mark();
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    ERR_pop_to_mark();
    if (len < 0)
        return fromLatin1(ASN1_STRING_get0_data(s), ASN1_STRING_length(s));
    QString text = QString::fromUtf8(reinterpret_cast<const char *>(utf8), len);
    OPENSSL_free(utf8);
    return text;
}

QString qstringFromAsn1(const ASN1_STRING *s)
{
    if (!s)
        return QString();
    const unsigned char *p = ASN1_STRING_get0_data(s);
    int len = ASN1_STRING_length(s);
    switch (ASN1_STRING_type(s)) {
    case V_ASN1_UTF8STRING:
        // Read leniently: a damaged value still shows what it can.
        return QString::fromUtf8(reinterpret_cast<const char *>(p), len);
    case V_ASN1_T61STRING:
        return fromLocal8Bit(p, len);
    case V_ASN1_BMPSTRING:
        // UTF-16 rather than UCS-2, so surrogate pairs survive.
        return fromUtf16BigEndian(p, len);
    default:
        return throughLibrary(s);
    }
}

ASN1_STRING *asn1FromQString(const QString &text, int nid)
{
    QByteArray utf8 = text.toUtf8();
    // Length -1: the library stops at the first NUL, so no NUL reaches a name.
    return ASN1_STRING_set_by_NID(nullptr, reinterpret_cast<const unsigned char *>(utf8.constData()),
                                  -1, MBSTRING_UTF8, nid);
}
