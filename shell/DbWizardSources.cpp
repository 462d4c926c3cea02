/*
 * Answers the wizard's questions from the shell's DbLists by forwarding each one to the list of
 * its kind. Every method checks that list's pointer on each call, so an absent list gives an empty
 * answer or null instead of failing.
 */
#include "DbWizardSources.h"

#include "dbLists.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "pki_key.h"
#include "pki_temp.h"

// Keeps a pointer to the DbLists rather than to the lists themselves, so later changes to the
// lists are seen.
DbWizardSources::DbWizardSources(const DbLists *lists)
    : lists(lists)
{
}

QStringList DbWizardSources::privateKeyNames(bool all) const
{
    return lists->keyDb ? lists->keyDb->listPrivateKeys(all) : QStringList();
}

QStringList DbWizardSources::requestNames() const
{
    return lists->reqDb ? lists->reqDb->requestNames() : QStringList();
}

QStringList DbWizardSources::signerNames() const
{
    return lists->certDb ? lists->certDb->signerNames() : QStringList();
}

QStringList DbWizardSources::templateChoices() const
{
    return lists->tempDb ? lists->tempDb->templateChoices() : QStringList();
}

pki_key *DbWizardSources::findKey(const QString &name) const
{
    // The cast yields null when the item found by name is not a pki_key.
    return lists->keyDb ? qobject_cast<pki_key *>(lists->keyDb->findByName(name)) : nullptr;
}

pki_x509req *DbWizardSources::findRequest(const QString &name) const
{
    return lists->reqDb ? lists->reqDb->findRequest(name) : nullptr;
}

pki_x509 *DbWizardSources::findSigner(const QString &name) const
{
    return lists->certDb ? lists->certDb->findSigner(name) : nullptr;
}

std::unique_ptr<pki_temp> DbWizardSources::templateCopy(const QString &choice) const
{
    return lists->tempDb ? lists->tempDb->templateCopy(choice) : nullptr;
}
