#include "x509rev.h"

#include <new>

#include "openssl_ptr.h"

// Copied field by field rather than through DER: an entry that cannot be
// encoded yet (a new one has an integer without content, which the
// decoder refuses) must still copy.
static X509_REVOKED *copyOf(const X509_REVOKED *r)
{
    X509RevokedPtr copy(X509_REVOKED_new());
    if (!copy)
        throw std::bad_alloc();
    if (!r)
        return copy.release();
    if (!X509_REVOKED_set_serialNumber(copy.get(), const_cast<ASN1_INTEGER *>(X509_REVOKED_get0_serialNumber(r))) ||
        !X509_REVOKED_set_revocationDate(copy.get(), const_cast<ASN1_TIME *>(X509_REVOKED_get0_revocationDate(r))))
        throw std::bad_alloc();
    const STACK_OF(X509_EXTENSION) *exts = X509_REVOKED_get0_extensions(r);
    for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++) {
        if (!X509_REVOKED_add_ext(copy.get(), sk_X509_EXTENSION_value(exts, i), -1))
            throw std::bad_alloc();
    }
    return copy.release();
}

x509rev::x509rev()
    : value(copyOf(nullptr))
{
}

x509rev::x509rev(const X509_REVOKED *r)
    : value(copyOf(r))
{
}

x509rev::x509rev(const x509rev &other)
    : value(copyOf(other.value))
{
}

x509rev &x509rev::operator=(const x509rev &other)
{
    if (this != &other)
        set(other.value);
    return *this;
}

x509rev::~x509rev()
{
    X509_REVOKED_free(value);
}

void x509rev::set(const X509_REVOKED *r)
{
    X509_REVOKED *copy = copyOf(r);
    X509_REVOKED_free(value);
    value = copy;
}

void x509rev::setSerial(const a1int &serial)
{
    Asn1IntegerPtr s(serial.get());
    if (!s || !X509_REVOKED_set_serialNumber(value, s.get()))
        throw std::bad_alloc();
}

void x509rev::setDate(const a1time &date)
{
    Asn1TimePtr t(date.toRfc5280());
    // A source that holds no time changes nothing: an empty time would
    // still encode, as garbage.
    if (!t)
        return;
    if (!X509_REVOKED_set_revocationDate(value, t.get()))
        throw std::bad_alloc();
}

a1int x509rev::getSerial() const
{
    return a1int(X509_REVOKED_get0_serialNumber(value));
}

a1time x509rev::getDate() const
{
    return a1time(X509_REVOKED_get0_revocationDate(value));
}

bool x509rev::operator==(const x509rev &other) const
{
    return getSerial() == other.getSerial() && getDate() == other.getDate();
}

X509_REVOKED *x509rev::get() const
{
    return copyOf(value);
}
