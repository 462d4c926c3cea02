#ifndef ROZI_DBWIZARDSOURCES_H
#define ROZI_DBWIZARDSOURCES_H

#include "NewX509Sources.h"

struct DbLists;

// The wizard's view of the open database, over all five lists: keys and
// requests for its choosers, the certificates that can sign, and the
// predefined and stored templates. A list that is not there (yet) offers
// nothing. The shell hands one of these to every list that opens the
// wizard; it reads the lists through the shell's DbLists, so it never
// outlives what it points at by more than a null pointer.
class DbWizardSources : public NewX509Sources
{
public:
    explicit DbWizardSources(const DbLists *lists);

    QStringList privateKeyNames(bool all) const override;
    QStringList requestNames() const override;
    QStringList signerNames() const override;
    QStringList templateChoices() const override;
    pki_key *findKey(const QString &name) const override;
    pki_x509req *findRequest(const QString &name) const override;
    pki_x509 *findSigner(const QString &name) const override;
    std::unique_ptr<pki_temp> templateCopy(const QString &choice) const override;

private:
    const DbLists *lists;
};

#endif
