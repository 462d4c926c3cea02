#ifndef ROZI_DB_X509SUPER_H
#define ROZI_DB_X509SUPER_H

#include <QList>
#include <QMultiHash>

#include "db_base.h"

class pki_key;
class pki_x509super;

// Common base of the request and certificate lists: it keeps every item
// linked to the private key of the key list that matches the item's public
// key. An item is linked when it enters the list; afterwards the key list's
// newKey and delKey announcements link and unlink it.
//
// A key meets the items of its public key through a hash of the key's bits,
// not a walk of the list: importing or deleting one key costs the same in a
// list of a hundred items as in one of a hundred thousand.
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
    void detachPKI(const QModelIndex &index) override;

public slots:
    void delKey(pki_key *key);
    void newKey(pki_key *key);

protected:
    // Redraws the row of an item whose key link changed; lists that keep
    // track of the items holding a key look at it again.
    virtual void keyLinkChanged(pki_base *item);
    // An item entered the list (files it under its public key, then links
    // its key, returning it) or leaves it. Lists that place their items
    // themselves call these.
    pki_key *keyEntered(pki_base *item);
    void keyLeaving(pki_base *item);

private:
    // linkKey with the item's key bits at hand.
    pki_key *linkKey(pki_x509super *x, const QByteArray &bits);
    // The items that may hold key: those filed under its bits, and those
    // whose bits could not be read; every item when the key's cannot.
    QList<pki_x509super *> keyCandidates(pki_key *key) const;

    QMultiHash<size_t, pki_x509super *> byKeyBits;
    QList<pki_x509super *> withoutKeyBits;
};

#endif
