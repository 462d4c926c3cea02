#ifndef ROZI_DB_X509SUPER_H
#define ROZI_DB_X509SUPER_H

#include "db_base.h"

class pki_key;

// Common base of the request and certificate lists: it keeps every item
// linked to the private key of the key list that matches the item's public
// key. An item is linked when it enters the list; afterwards the key list's
// newKey and delKey announcements link and unlink it.
class db_x509super : public db_base
{
    Q_OBJECT

public:
    db_x509super(const QString &dbFile, QMainWindow *mainwin, DbLists *lists = nullptr);

    // Links item to its private key when the key list holds one (keys are
    // compared by their public values); returns the linked key or null. A
    // public-only key is never linked.
    pki_key *linkKey(pki_base *item);
    // Hangs item under the root item, then links its key.
    void attachPKI(pki_base *item) override;

public slots:
    void delKey(pki_key *key);
    void newKey(pki_key *key);

protected:
    // Redraws the row of an item whose key link changed.
    void keyLinkChanged(pki_base *item);
};

#endif
