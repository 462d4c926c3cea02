// Undelete: the deleted records of the open database offered for import
// again, each only when its item is not held.
#include "Undelete.h"

#include <QCryptographicHash>
#include <QMainWindow>
#include <QHash>
#include <QList>
#include <QSet>

#include <exception>
#include <memory>

#include "DbListsFactory.h"
#include "ImportMulti.h"
#include "MessageBox.h"
#include "ShellBridge.h"
#include "dbLists.h"
#include "db_base.h"
#include "db_file.h"
#include "derOf.h"
#include "errorEx.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

Undelete::Undelete(QMainWindow *mainwin, DbLists *lists, const QString &dbFile)
    : mainwin(mainwin), lists(lists), dbFile(dbFile)
{
}

// Does a deleted record's item hold what a held item holds? Templates are
// never duplicates by their own rule, so their bodies are compared; a key
// counts as there only when the held one has whatever private part the
// deleted one had.
static bool sameContent(pki_base *deleted, pki_base *held)
{
    if (auto *t = qobject_cast<pki_temp *>(deleted)) {
        auto *other = qobject_cast<pki_temp *>(held);
        return other && t->toData() == other->toData();
    }
    if (auto *k = qobject_cast<pki_key *>(deleted)) {
        auto *other = qobject_cast<pki_key *>(held);
        return other && k->compare(other) && (other->isPrivKey() || !k->isPrivKey());
    }
    return deleted->compare(held);
}

// What items of equal content share, so that each deleted record is
// compared only with the few items that may hold the same: a digest of
// what the stored bytes hold, never of a decoded copy. Revocation lists
// compare by issuer and dates: they share one key.
static QByteArray contentKey(pki_base *item)
{
    QByteArray bytes;
    if (auto *t = qobject_cast<pki_temp *>(item)) {
        bytes = t->toData();
    } else if (auto *x = qobject_cast<pki_x509 *>(item)) {
        // Names and key as read from the stored bytes: equal certificates
        // share them, and only a renewal shares them with another.
        bytes = QByteArray::number(x->subjectKey()) + ':' + QByteArray::number(x->issuerKey()) + ':' +
                x->publicKeyBits();
    } else if (auto *r = qobject_cast<pki_x509req *>(item)) {
        bytes = r->getReq() ? derOf<X509_REQ>(r->getReq(), i2d_X509_REQ) : QByteArray();
    } else if (auto *k = qobject_cast<pki_key *>(item)) {
        bytes = k->publicKeyBits();
    }
    return QByteArray::number(item->getType()) + ':' +
           QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

using ContentIndex = QHash<QByteArray, QList<pki_base *>>;

// held files the items of every list asked about so far (filed names
// those lists) and every item offered, by contentKey.
static bool alreadyThere(pki_base *item, db_base *list, ContentIndex &held, QSet<const db_base *> &filed)
{
    if (list && !filed.contains(list)) {
        filed.insert(list);
        for (pki_base *p : list->allItems())
            held[contentKey(p)] << p;
    }
    const auto it = held.constFind(contentKey(item));
    if (it == held.cend())
        return false;
    for (pki_base *o : *it)
        if (sameContent(item, o))
            return true;
    return false;
}

void Undelete::run()
{
    std::unique_ptr<ImportMulti> collector(new ImportMulti(mainwin, lists));
    // Each list makes the items of its record type: a type no open list
    // keeps has nowhere to go back to.
    QHash<int, db_base *> byType;
    for (db_base *list : DbListsFactory::listsOf(*lists)) {
        const std::unique_ptr<pki_base> probe(list->createPKI());
        byType.insert(probe->getType(), list);
    }
    ContentIndex held;
    QSet<const db_base *> filed;
    try {
        db_file db(dbFile);
        for (db.first(RECORD_OUTDATED); !db.isEnd(); db.next(RECORD_OUTDATED)) {
            db_header head;
            db.getHeader(&head);
            if (!(head.flags & RECORD_DELETED))
                continue;
            const QString name = db_file::headerName(head);
            db_base *const list = byType.value(head.type);
            if (!list)
                continue;
            std::unique_ptr<pki_base> item(list->createPKI());
            item->setIntName(name);
            try {
                const QByteArray body = db.loadRecord(&head);
                item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
            } catch (errorEx &e) {
                ShellBridge::error(e);
                continue;
            } catch (const std::exception &e) {
                ShellBridge::error(errorEx::unexpected(e, item->getIntName()));
                continue;
            }
            if (alreadyThere(item.get(), list, held, filed))
                continue;
            db_base::keepStoredName(item.get());
            held[contentKey(item.get())] << item.get();
            collector->addItem(item.release());
        }
    } catch (errorEx &e) {
        ShellBridge::error(e);
        return;
    }
    if (collector->entries() == 0) {
        MessageBox::information(mainwin, QString::fromUtf8("找不到已删除的项"));
        return;
    }
    try {
        collector->execute(true);
    } catch (errorEx &e) {
        ShellBridge::error(e);
    } catch (const std::exception &e) {
        ShellBridge::error(errorEx::unexpected(e));
    }
}
