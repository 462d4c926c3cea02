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
    if (!x)
        return nullptr;
    if (pki_key *linked = x->getPrivKey())
        return linked;
    if (!lists || !lists->keyDb)
        return nullptr;
    // Matched by the public key's bits first: decoding every certificate's
    // key when a database opens would cost more than reading the rest.
    const QByteArray bits = x->publicKeyBits();
    if (!bits.isEmpty()) {
        for (pki_key *key : lists->keyDb->withPublicBits(bits)) {
            x->linkPrivKey(key);
            if (x->getPrivKey() == key) {
                lists->keyDb->keyUseChanged(key);
                return key;
            }
        }
        return nullptr;
    }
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

void db_x509super::attachPKI(pki_base *item)
{
    db_base::attachPKI(item);
    if (linkKey(item))
        keyLinkChanged(item);
}

void db_x509super::newKey(pki_key *key)
{
    if (!key)
        return;
    bool used = false;
    // Items whose key bits differ cannot match; only the others have their
    // key decoded for the comparison.
    const QByteArray bits = key->publicKeyBits();
    for (pki_base *item : allItems()) {
        auto *x = qobject_cast<pki_x509super *>(item);
        if (!x || x->getPrivKey())
            continue;
        if (!bits.isEmpty()) {
            const QByteArray own = x->publicKeyBits();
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
    for (pki_base *item : allItems()) {
        auto *x = qobject_cast<pki_x509super *>(item);
        if (x && x->getPrivKey() == key) {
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
