// Trust, validity and revocation of a certificate: the operator's trust
// and the trust in force through its signers, its dates and their limits,
// and its revocation state.
#include "pki_x509.h"

#include <QSet>

#include "a1time.h"
#include "x509rev.h"

// --- trust ---------------------------------------------------------------

static int clampTrust(int t)
{
    return t < trustNone ? trustNone : t > trustAlways ? trustAlways : t;
}

int pki_x509::getTrust() const
{
    trust = clampTrust(trust);
    // A list's mark withdraws the trust for as long as it is there; the
    // setting the operator chose stays underneath (and in the record) and
    // counts again once the mark goes.
    return listRevocation ? int(trustNone) : trust;
}

int pki_x509::trustInForce() const
{
    const int t = getTrust();
    return t == trustInherit && signer == this ? int(trustNone) : t;
}

int pki_x509::getEffTrust() const
{
    effTrust = clampTrust(effTrust);
    return effTrust;
}

void pki_x509::setTrust(int t)
{
    if (t >= trustNone && t <= trustAlways)
        trust = t;
}

void pki_x509::setEffTrust(int t)
{
    if (t >= trustNone && t <= trustAlways)
        effTrust = t;
}

int pki_x509::calcEffTrust() const
{
    // The operator's setting is never rewritten here: a self-signed
    // certificate set to inherit simply has nothing to inherit from (the
    // setting in force is trustNone). A revoked one that a database of
    // earlier builds stored with its old setting is untrusted all the same.
    const int own = trustInForce();
    if (isRevoked()) {
        effTrust = trustNone;
        return effTrust;
    }
    if (own != trustInherit) {
        effTrust = own;
        return effTrust;
    }
    int result = trustNone;
    // Signer links may form a loop higher up the chain; every certificate
    // is looked at once at most.
    QSet<const pki_x509 *> seen { this };
    for (const pki_x509 *c = signer; c && !seen.contains(c); c = c->signer) {
        seen.insert(c);
        if (c->isRevoked())
            break;
        const int t = c->trustInForce();
        if (t != trustInherit) {
            result = t;
            break;
        }
    }
    effTrust = result;
    return effTrust;
}

// --- validity --------------------------------------------------------------

a1time pki_x509::getNotBefore() const
{
    if (raw())
        return light.notBefore();
    return a1time(X509_get0_notBefore(x509()));
}

a1time pki_x509::getNotAfter() const
{
    if (raw())
        return light.notAfter();
    return a1time(X509_get0_notAfter(x509()));
}

void pki_x509::setAsn1Time(bool notAfter, const a1time &t)
{
    // UTCTime up to 2049, GeneralizedTime from 2050 on.
    Asn1TimePtr v(t.toRfc5280());
    if (!v)
        failed("无效的时间");
    X509 *x = editable();
    const int ok = notAfter ? X509_set1_notAfter(x, v.get()) : X509_set1_notBefore(x, v.get());
    changed(ok == 1, "有效期无法设置");
}

void pki_x509::setNotBefore(const a1time &t)
{
    setAsn1Time(false, t);
}

void pki_x509::setNotAfter(const a1time &t)
{
    setAsn1Time(true, t);
}

int pki_x509::checkValidity() const
{
    const a1time now;
    if (getNotBefore() > now)
        return 1;
    if (getNotAfter() < now)
        return -1;
    return 0;
}

int pki_x509::clampValidityToSigner(const pki_x509 *signerCert)
{
    if (!signerCert)
        return -1;
    int result = 0;
    const a1time end = signerCert->getNotAfter();
    if (getNotAfter() > end) {
        setNotAfter(end);
        result = 1;
    }
    const a1time start = signerCert->getNotBefore();
    if (getNotBefore() < start) {
        setNotBefore(start);
        result = 2;
    }
    return result;
}

// --- revocation ------------------------------------------------------------

// Revoking withdraws the operator's trust as well: restoring the
// certificate later clears the mark only, and the operator decides anew
// whether to trust it.
void pki_x509::withdrawTrust()
{
    trust = effTrust = trustNone;
}

void pki_x509::setRevoked(bool on)
{
    if (on) {
        withdrawTrust();
        revokedDate = a1time();
    }
    revoked = on;
    listRevocation.reset();
}

void pki_x509::revoke(const a1time &date)
{
    revoked = true;
    revokedDate = date;
    listRevocation.reset();
    withdrawTrust();
}

pki_x509::revocationState pki_x509::getRevocationState() const
{
    return revocationState{ revoked, revokedDate, listRevocation, trust, effTrust };
}

void pki_x509::setRevocationState(const revocationState &state)
{
    revoked = state.revoked;
    revokedDate = state.date;
    listRevocation = state.listMark;
    trust = state.trust;
    effTrust = state.effTrust;
}

void pki_x509::markRevokedByList(std::shared_ptr<const a1time> date)
{
    if (!date)
        return;
    listRevocation = std::move(date);
    // The setting itself is left alone: getTrust shows it withdrawn while
    // the mark lasts.
    effTrust = trustNone;
}

x509rev pki_x509::getRevocationEntry() const
{
    x509rev entry;
    entry.setSerial(getSerial());
    entry.setDate(getRevocationDate());
    return entry;
}
