#ifndef ROZI_NEWX509BUILDER_H
#define ROZI_NEWX509BUILDER_H

#include <memory>

#include "x509extList.h"
#include "x509name.h"

class NewX509;
class pki_key;
class pki_x509;
class pki_x509req;

// Builds a certificate from an accepted wizard's choices: its subject and
// public key, its issuer, and its extensions over the request's. The
// wizard's trial at OK and the list's signing both build through it, so
// what the trial accepts is what gets signed. Serial, dates, trust and the
// signature are the signing's own.
class NewX509Builder
{
public:
    // The wizard must outlive the builder.
    explicit NewX509Builder(NewX509 *wizard);
    ~NewX509Builder();
    NewX509Builder(const NewX509Builder &) = delete;
    NewX509Builder &operator=(const NewX509Builder &) = delete;

    // Reads the subject and the public key: the chosen request's (its
    // private key when the database holds one), or the form's subject and
    // the chosen key. False when the chosen request or key is not there; a
    // request whose key cannot be read gives a null key. A subject entry
    // the library refuses throws errorEx as NewX509::subjectFromForm does.
    bool readSubjectAndKey(bool mayThrow);
    // What readSubjectAndKey found; the request is null for the form's.
    pki_x509req *request() const { return req; }
    pki_key *key() const { return subjectKey; }
    const x509name &subject() const { return subjectName; }

    // Gives cert the subject and (when there is one) the public key read.
    void setSubjectAndKey(pki_x509 *cert) const;
    // Gives cert its issuer's name (signer's, or its own for a null signer
    // or cert itself), the request's extensions when the wizard copies
    // them, then the wizard's built in the context of cert and its issuer:
    // lists of both are joined, a single value of the wizard's replaces the
    // request's. Returns the request's extensions so replaced. Throws
    // errorEx as the wizard's builders do.
    x509extList addIssuerAndExtensions(pki_x509 *cert, pki_x509 *signer) const;

private:
    NewX509 *wizard;
    pki_x509req *req;
    pki_key *subjectKey;
    // The request's public key when the database holds no private one.
    std::unique_ptr<pki_key> ownedKey;
    x509name subjectName;
};

#endif
