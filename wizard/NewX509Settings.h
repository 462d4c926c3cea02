#ifndef ROZI_NEWX509SETTINGS_H
#define ROZI_NEWX509SETTINGS_H

#include <QList>
#include <QString>

// The object lists of the installation ("eku.txt", "dn.txt", "aia.txt",
// read with loadNidList) and the subject entries the options make
// mandatory; the opener hands them to the wizard.
struct NewX509Settings
{
    // Offered extended key usages; row i of the list stands for bit i.
    QList<int> ekuNids;
    // Offered types of further subject entries.
    QList<int> dnNids;
    // Offered access methods of the authority information access.
    QList<int> aiaNids;
    // Comma-joined short names of the entries every subject must have.
    QString mandatoryDn;
};

#endif
