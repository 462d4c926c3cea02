/*
 * Keeps each request or certificate linked to the matching private key of the key list. keyEntered
 * files an item in byKeyBits under a hash of its public key bits, or in withoutKeyBits when it has
 * none, and then calls linkKey. keyLeaving undoes the filing. newKey and delKey look only at
 * keyCandidates, and keyLinkChanged redraws the row of each item whose link changed.
 */
#include "db_x509super.h"

#include <memory>

#include "dbLists.h"
#include "db_key.h"
#include "pki_key.h"
#include "pki_x509super.h"

db_x509super::db_x509super(const QString &dbFile, QMainWindow *mainwin, DbLists *lists)
    : db_base(dbFile, mainwin, lists)
{
}

pki_key *db_x509super::linkKey(pki_base *item)
{
    auto *x = qobject_cast<pki_x509super *>(item);
    return x ? linkKey(x, x->publicKeyBits()) : nullptr;
}

pki_key *db_x509super::linkKey(pki_x509super *x, const QByteArray &bits)
{
    // An existing link is kept and returned as it is.
    if (pki_key *linked = x->getPrivKey())
        return linked;
    if (!lists || !lists->keyDb)
        return nullptr;
    // Matched by the public key's bits first: decoding every certificate's
    // key when a database opens would cost more than reading the rest.
    if (!bits.isEmpty()) {
        for (pki_key *key : lists->keyDb->withPublicBits(bits)) {
            x->linkPrivKey(key);
            // linkPrivKey may not take the key, so the link is checked; the first key that holds
            // wins. If none does, the result is null and the decoding path below is not tried.
            if (x->getPrivKey() == key) {
                lists->keyDb->keyUseChanged(key);
                return key;
            }
        }
        return nullptr;
    }
    // Without bits the public key is decoded and matched through the key list's findEqual; a
    // public-only match is not linked.
    const std::unique_ptr<pki_key> pub(x->getPubKey());
    if (!pub)
        return nullptr;
    auto *key = qobject_cast<pki_key *>(lists->keyDb->findEqual(pub.get()));
    if (!key || key->isPubKey())
        return nullptr;
    x->linkPrivKey(key);
    if (x->getPrivKey() != key)
        return nullptr;
    lists->keyDb->keyUseChanged(key);
    return key;
}

pki_key *db_x509super::keyEntered(pki_base *item)
{
    auto *x = qobject_cast<pki_x509super *>(item);
    if (!x)
        return nullptr;
    const QByteArray bits = x->publicKeyBits();
    // Items with no bits go in a separate list so every new key still considers them.
    if (bits.isEmpty())
        withoutKeyBits << x;
    else
        byKeyBits.insert(qHash(bits), x);
    return linkKey(x, bits);
}

void db_x509super::keyLeaving(pki_base *item)
{
    auto *x = qobject_cast<pki_x509super *>(item);
    // When removeAll finds the item, it was never in the hash, so there is nothing more to remove.
    if (!x || withoutKeyBits.removeAll(x) > 0)
        return;
    const size_t h = qHash(x->publicKeyBits());
    if (byKeyBits.remove(h, x) > 0)
        return;
    // Filed under bits it no longer has.
    for (auto it = byKeyBits.begin(); it != byKeyBits.end(); ++it) {
        if (it.value() == x) {
            byKeyBits.erase(it);
            return;
        }
    }
}

QList<pki_x509super *> db_x509super::keyCandidates(pki_key *key) const
{
    const QByteArray bits = key->publicKeyBits();
    // A key with no bits can match any item, so every item is a candidate.
    if (bits.isEmpty()) {
        QList<pki_x509super *> all;
        for (pki_base *item : allItems())
            if (auto *x = qobject_cast<pki_x509super *>(item))
                all << x;
        return all;
    }
    // Hash collisions can bring in items with other bits; newKey compares the bits again.
    QList<pki_x509super *> found = byKeyBits.values(qHash(bits));
    found << withoutKeyBits;
    return found;
}

void db_x509super::attachPKI(pki_base *item)
{
    db_base::attachPKI(item);
    if (keyEntered(item))
        keyLinkChanged(item);
}

void db_x509super::detachPKI(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    keyLeaving(itemOf(index));
    db_base::detachPKI(index);
}

void db_x509super::newKey(pki_key *key)
{
    if (!key)
        return;
    bool used = false;
    // Items whose key bits differ cannot match; only the others have their
    // key decoded for the comparison.
    const QByteArray bits = key->publicKeyBits();
    for (pki_x509super *x : keyCandidates(key)) {
        // An item already linked keeps its key.
        if (x->getPrivKey())
            continue;
        if (!bits.isEmpty()) {
            const QByteArray own = x->publicKeyBits();
            // Only items whose own bits are known and differ are skipped.
            if (!own.isEmpty() && own != bits)
                continue;
        }
        x->linkPrivKey(key);
        if (x->getPrivKey() == key) {
            used = true;
            keyLinkChanged(x);
        }
    }
    if (used && lists && lists->keyDb)
        lists->keyDb->keyUseChanged(key);
}

void db_x509super::delKey(pki_key *key)
{
    if (!key)
        return;
    for (pki_x509super *x : keyCandidates(key)) {
        // Only items linked to this very key are unlinked.
        if (x->getPrivKey() == key) {
            x->unlinkPrivKey(key);
            keyLinkChanged(x);
        }
    }
}

void db_x509super::keyLinkChanged(pki_base *item)
{
    const QModelIndex idx = indexOf(item);
    if (idx.isValid())
        emit dataChanged(idx, idx.siblingAtColumn(qMax(0, columnCount(idx.parent()) - 1)));
}
