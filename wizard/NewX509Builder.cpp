/*
 * Fills a certificate from the wizard's choices: readSubjectAndKey captures subject, key and
 * request, which setSubjectAndKey and addIssuerAndExtensions then apply. Captured items stay owned
 * by the lists, except a request's public key, which the builder frees on the next read or on
 * destruction.
 */
#include "NewX509Builder.h"

#include "NewX509.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"

NewX509Builder::NewX509Builder(NewX509 *w) : wizard(w), req(nullptr), subjectKey(nullptr) {}

NewX509Builder::~NewX509Builder() = default;

bool NewX509Builder::readSubjectAndKey(bool mayThrow)
{
    // Cleared first, so a read that returns false leaves nothing of an earlier read behind.
    req = nullptr;
    subjectKey = nullptr;
    ownedKey.reset();
    if (wizard->fromReqCB->isChecked()) {
        req = wizard->selectedRequest();
        if (!req)
            return false;
        subjectKey = req->getPrivKey();
        if (!subjectKey) {
            // The request's own public key; the key list never sees it.
            ownedKey.reset(req->getPubKey());
            subjectKey = ownedKey.get();
        }
        subjectName = req->getSubject();
    } else {
        subjectKey = wizard->selectedKey();
        if (!subjectKey)
            return false;
        subjectName = wizard->subjectFromForm(mayThrow);
    }
    return true;
}

void NewX509Builder::setSubjectAndKey(pki_x509 *cert) const
{
    cert->setSubject(subjectName);
    if (subjectKey)
        cert->setPubKey(subjectKey);
}

x509extList NewX509Builder::addIssuerAndExtensions(pki_x509 *cert, pki_x509 *signer) const
{
    // A null signer makes the certificate its own issuer, the self-signed case.
    pki_x509 *issuer = signer ? signer : cert;
    cert->setIssuer(issuer->getSubject());
    // The request's extensions first, so the wizard's key identifiers may
    // refer to them; then each kind once.
    x509extList exts;
    if (req && wizard->copyReqExtCB->isChecked()) {
        exts = req->getExtensions();
        for (const x509ext &ext : exts)
            cert->addExtension(ext);
    }
    wizard->setExtContext(cert, issuer, nullptr);
    // After the merge, exts holds the joined list, which the loop below adds to cert.
    const x509extList replaced = exts.merge(wizard->buildAllExtensions());
    for (const x509ext &ext : exts)
        cert->addExtension(ext);
    return replaced;
}
