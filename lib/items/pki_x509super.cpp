/*
 * Links a certificate or request to the private key whose public part matches the item's own,
 * holding one use count on that key for as long as the link lasts. Matching first compares
 * SubjectPublicKeyInfo bytes and decodes keys only when those differ. The remaining virtuals
 * answer for an item with no subject, key, signature or extensions, and the derived items override
 * them.
 */
#include "pki_x509super.h"

#include <memory>

#include <openssl/objects.h>

#include "errorEx.h"
#include "pki_key.h"
#include "x509Light.h"
#include "x509extList.h"
#include "x509name.h"

pki_x509super::pki_x509super(const QString &name)
    : pki_base(name),
      privKey(nullptr)
{
}

pki_x509super::~pki_x509super()
{
    if (privKey)
        privKey->decUseCount();
    privKey = nullptr;
}

void pki_x509super::linkPrivKey(pki_key *key)
{
    // An existing link is never replaced: the key's use count belongs to it.
    if (!key || key->isPubKey() || privKey)
        return;
    if (holdsPublicKeyOf(key)) {
        privKey = key;
        privKey->incUseCount();
    }
}

bool pki_x509super::holdsPublicKeyOf(const pki_key *key) const
{
    if (!key)
        return false;
    try {
        // Many certificates of one key, or many keys each with its
        // certificate: comparing bytes spares decoding every one of them.
        const QByteArray own = publicKeyDer();
        // The emptiness test keeps an item without a key from matching a key whose encoding is
        // also empty.
        if (!own.isEmpty() && own == key->publicKeyInfo())
            return true;
        // getPubKey hands over a new object; the unique_ptr frees it on every path, the throwing
        // ones included.
        const std::unique_ptr<pki_key> pub(getPubKey());
        return pub && key->compare(pub.get());
    } catch (const errorEx &) {
        // Any errorEx from reading either key counts as no match, so the never-throws promise
        // holds.
        return false;
    }
}

void pki_x509super::unlinkPrivKey(pki_key *key)
{
    if (!key || key != privKey)
        return;
    // This decrement pairs with the increment in linkPrivKey; clearing the pointer afterwards lets
    // the destructor skip it.
    privKey->decUseCount();
    privKey = nullptr;
}

void pki_x509super::setAutoIntName()
{
    static const int preferred[] = { NID_commonName, NID_pkcs9_emailAddress,
                                     NID_organizationalUnitName, NID_organizationName };
    x509name subject = getSubject();
    QString name;
    // Stops at the first non-empty entry; when all four are empty, name ends up as the last empty
    // lookup.
    for (int nid : preferred) {
        name = subject.getEntryByNid(nid);
        if (!name.isEmpty())
            break;
    }
    setIntName(name);
}

x509name pki_x509super::getSubject() const
{
    return x509name();
}

int pki_x509super::verify() const
{
    return -1;
}

pki_key *pki_x509super::getPubKey() const
{
    return nullptr;
}

x509extList pki_x509super::getExtensions() const
{
    return x509extList();
}

QByteArray pki_x509super::publicKeyDer() const
{
    const std::unique_ptr<pki_key> pub(getPubKey());
    return pub ? pub->publicKeyInfo() : QByteArray();
}

QByteArray pki_x509super::publicKeyBits() const
{
    return x509Light::keyBits(publicKeyDer());
}
