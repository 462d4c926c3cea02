#ifndef ROZI_DBWIZARDSOURCES_H
#define ROZI_DBWIZARDSOURCES_H

#include "NewX509Sources.h"
#include "NewX509Settings.h"
#include "dbLists.h"

// The wizard's view of the open database, over all five lists: keys and
// requests for its choosers, the certificates that can sign, and the
// predefined and stored templates. A list that is not there (yet) offers
// nothing. It reads the lists through the shell's DbLists, so it never
// outlives what it points at by more than a null pointer. A list that
// opens the wizard before the shell has handed it one of these makes its
// own, naming itself in own for the slot the shell has not filled yet.
class DbWizardSources : public NewX509Sources
{
public:
    explicit DbWizardSources(const DbLists *lists, const DbLists &own = DbLists());

    QStringList privateKeyNames(bool all) const override;
    QStringList requestNames() const override;
    QStringList signerNames() const override;
    QStringList templateChoices() const override;
    pki_key *findKey(const QString &name) const override;
    pki_x509req *findRequest(const QString &name) const override;
    pki_x509 *findSigner(const QString &name) const override;
    std::unique_ptr<pki_temp> templateCopy(const QString &choice) const override;
    QString serialHolder(const x509name &issuer, const a1int &serial) const override;
    a1int nextSerial(pki_x509 *signer) const override;
    bool keyPendingFor(const QObject *requester) const override;

    // The object lists of the installation directory, for a wizard opened
    // before the shell has handed over its own.
    static NewX509Settings installedSettings();

private:
    // The list of each kind: the shell's when it has one, else own's.
    DbLists current() const;

    const DbLists *lists;
    DbLists own;
};

#endif
