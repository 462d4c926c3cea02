#ifndef ROZI_PKI_X509SUPER_H
#define ROZI_PKI_X509SUPER_H

#include <QString>

#include "pki_base.h"

class pki_key;
class x509name;
class x509extList;

// Common base of certificates and requests: the two items that carry a
// subject and a public key. It links the private key of the key list that
// belongs to the item's public key, holding one use count on it, and gives
// the lists and dialogs one way to reach subject, signature check, public
// key and extensions of either kind.
class pki_x509super : public pki_base
{
    Q_OBJECT

public:
    explicit pki_x509super(const QString &name = QString());
    // Releases the use count held on a linked key.
    ~pki_x509super() override;

    // The linked private key, or nullptr. Never owned by this item.
    pki_key *getPrivKey() const { return privKey; }
    // Links key when it is a private key whose public part equals this
    // item's public key and no key is linked yet; ignores anything else.
    void linkPrivKey(pki_key *key);
    // Whether key's public part is this item's public key: equal
    // SubjectPublicKeyInfo encodings are, without decoding anything; for
    // encodings that differ (RSA parameters written as NULL or left out,
    // say) the library compares the decoded keys. Never throws.
    bool holdsPublicKeyOf(const pki_key *key) const;
    // Forgets key if it is the linked one; ignores any other key.
    void unlinkPrivKey(pki_key *key);
    // Names the item after the subject's first commonName, emailAddress,
    // organizationalUnitName or organizationName text, in that order of
    // preference; empty when there is none (loaders then fall back to the
    // file's base name).
    void setAutoIntName();

    // The subject; an empty name here.
    virtual x509name getSubject() const;
    // 1 when the item's own signature verifies, 0 when it does not, -1 when
    // there is no signature to test (the base and certificates). Never throws.
    virtual int verify() const;
    // A new key object holding the public key, owned by the caller, or
    // nullptr when there is none.
    virtual pki_key *getPubKey() const;
    // The public key as SubjectPublicKeyInfo DER; empty when there is none.
    virtual QByteArray publicKeyDer() const;
    // The public key's bits (see x509Light::keyBits), to match keys without
    // decoding them; empty when there is no key.
    virtual QByteArray publicKeyBits() const;
    // The extensions; an empty list here.
    virtual x509extList getExtensions() const;

protected:
    pki_key *privKey;
};

#endif
