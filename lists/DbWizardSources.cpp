/*
 * Answers the wizard's questions about keys, requests, signers, templates and serials from
 * whichever list of each kind is present. Every query calls current() again, so a list the shell
 * fills in later is picked up by the next call. A kind with no list gives an empty list, a null
 * pointer, an empty name or false. The installation settings are read without any list.
 */
#include "DbWizardSources.h"

#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "oidFiles.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "platform.h"

DbWizardSources::DbWizardSources(const DbLists *lists, const DbLists &own)
    : lists(lists), own(own)
{
}

DbLists DbWizardSources::current() const
{
    // Starts from own, and each non-null slot of the shell's lists then replaces it. For example,
    // if the shell's keyDb is still null but own names a key list, that key list is used.
    DbLists l = own;
    if (lists) {
        if (lists->keyDb)
            l.keyDb = lists->keyDb;
        if (lists->reqDb)
            l.reqDb = lists->reqDb;
        if (lists->certDb)
            l.certDb = lists->certDb;
        if (lists->tempDb)
            l.tempDb = lists->tempDb;
        if (lists->crlDb)
            l.crlDb = lists->crlDb;
    }
    return l;
}

QStringList DbWizardSources::privateKeyNames(bool all) const
{
    const DbLists l = current();
    return l.keyDb ? l.keyDb->listPrivateKeys(all) : QStringList();
}

QStringList DbWizardSources::requestNames() const
{
    const DbLists l = current();
    return l.reqDb ? l.reqDb->requestNames() : QStringList();
}

QStringList DbWizardSources::signerNames() const
{
    const DbLists l = current();
    return l.certDb ? l.certDb->signerNames() : QStringList();
}

QStringList DbWizardSources::templateChoices() const
{
    const DbLists l = current();
    return l.tempDb ? l.tempDb->templateChoices() : QStringList();
}

pki_key *DbWizardSources::findKey(const QString &name) const
{
    const DbLists l = current();
    return l.keyDb ? qobject_cast<pki_key *>(l.keyDb->findByName(name)) : nullptr;
}

pki_x509req *DbWizardSources::findRequest(const QString &name) const
{
    const DbLists l = current();
    return l.reqDb ? l.reqDb->findRequest(name) : nullptr;
}

pki_x509 *DbWizardSources::findSigner(const QString &name) const
{
    const DbLists l = current();
    return l.certDb ? l.certDb->findSigner(name) : nullptr;
}

std::unique_ptr<pki_temp> DbWizardSources::templateCopy(const QString &choice) const
{
    const DbLists l = current();
    return l.tempDb ? l.tempDb->templateCopy(choice) : nullptr;
}

// Gives the internal name of the certificate that already has this issuer and serial, or an empty
// string when no certificate has them.
QString DbWizardSources::serialHolder(const x509name &issuer, const a1int &serial) const
{
    const DbLists l = current();
    const pki_x509 *holder = l.certDb ? l.certDb->findByIssuerNameSerial(issuer, serial) : nullptr;
    return holder ? holder->getIntName() : QString();
}

a1int DbWizardSources::nextSerial(pki_x509 *signer) const
{
    // With no signer there is nothing to count from, so a default a1int is returned.
    if (!signer)
        return a1int();
    const DbLists l = current();
    // Without a certificate list, the signer's own CA serial is used as the next serial.
    return l.certDb ? l.certDb->nextSerial(signer) : signer->getCaSerial();
}

bool DbWizardSources::keyPendingFor(const QObject *requester) const
{
    const DbLists l = current();
    return l.keyDb && l.keyDb->isGeneratingFor(requester);
}

NewX509Settings DbWizardSources::installedSettings()
{
    NewX509Settings s;
    // Each of the three object lists is read from a file in the installation directory.
    const QString dir = installDir();
    s.ekuNids = loadNidList(dir + "/eku.txt");
    s.dnNids = loadNidList(dir + "/dn.txt");
    s.aiaNids = loadNidList(dir + "/aia.txt");
    return s;
}
