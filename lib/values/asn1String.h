#ifndef ROZI_ASN1STRING_H
#define ROZI_ASN1STRING_H

#include <QString>

#include <openssl/asn1.h>

// Conversions between ASN.1 strings and QString.

// The text of s, read by its string type: UTF8String as UTF-8, BMPString as
// UTF-16 (big-endian), T61String as local 8-bit (UTF-8; bytes that are not
// UTF-8 as Latin-1, which is how the library itself writes 8-bit T61),
// UniversalString and the 7-bit types through the library's UTF-8
// conversion, anything else as Latin-1. A null s gives an empty string.
QString qstringFromAsn1(const ASN1_STRING *s);

// A new string for an entry of type nid holding text: the library chooses
// the string type from its table for nid and the process-wide string mask,
// and enforces the size limits it knows. Null when the library refuses; its
// error queue then holds the reason. The caller frees the result.
ASN1_STRING *asn1FromQString(const QString &text, int nid);

#endif
