/*
 * Creates, publishes, wires and destroys the five database lists that a DbLists holds. create
 * builds each requested kind in the fixed order() and publishes it into the matching DbLists
 * pointer. It then reports the list through made and, after every requested list exists, calls
 * connect once. connect wires signals between whichever lists are present and gives the
 * certificate list callbacks that reach the template and CRL lists through the owner. destroy
 * deletes them and clears the owner.
 */
#include "DbListsFactory.h"

#include "dbLists.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

const QList<int> &DbListsFactory::order()
{
    // create follows this order whatever order kinds comes in, so a request for {CRL_RECORD,
    // KEY_RECORD} still builds the key list first.
    static const QList<int> kinds{ KEY_RECORD, REQ_RECORD, CERT_RECORD, TEMP_RECORD, CRL_RECORD };
    return kinds;
}

DbListsFactory::DbListsFactory(const QString &dbFile, QMainWindow *mainwin, DbLists *lists)
    : dbFile(dbFile), mainwin(mainwin), lists(lists)
{
}

db_base *DbListsFactory::makeList(int kind) const
{
    switch (kind) {
    case KEY_RECORD:
        return new db_key(dbFile, mainwin, lists);
    case REQ_RECORD:
        return new db_x509req(dbFile, mainwin, lists);
    case CERT_RECORD:
        return new db_x509(dbFile, mainwin, lists);
    case TEMP_RECORD:
        // Only the template list also receives predefDir.
        return new db_temp(dbFile, mainwin, lists, predefDir);
    case CRL_RECORD:
        return new db_crl(dbFile, mainwin, lists);
    }
    // An unknown kind gives null; publish then leaves every pointer alone and made receives null.
    return nullptr;
}

void DbListsFactory::create(const QList<int> &kinds)
{
    for (int kind : order()) {
        if (!kinds.contains(kind))
            continue;
        // A maker, when set, replaces makeList for every kind.
        db_base *list = maker ? maker(kind, dbFile, mainwin, lists) : makeList(kind);
        // The list is published before made runs, so the callback already finds it in lists.
        publish(lists, kind, list);
        if (made)
            made(kind, list);
    }
    // connect reads whatever pointers lists holds at this point, including lists that this call
    // did not create.
    connect(lists);
}

// A list of another class than its kind's (a test's stand-in) is not
// published: the siblings would take it for what it is not.
void DbListsFactory::publish(DbLists *lists, int kind, db_base *list)
{
    switch (kind) {
    case KEY_RECORD:
        // A null list also clears the slot.
        lists->keyDb = qobject_cast<db_key *>(list);
        break;
    case REQ_RECORD:
        lists->reqDb = qobject_cast<db_x509req *>(list);
        break;
    case CERT_RECORD:
        lists->certDb = qobject_cast<db_x509 *>(list);
        break;
    case TEMP_RECORD:
        lists->tempDb = qobject_cast<db_temp *>(list);
        break;
    case CRL_RECORD:
        lists->crlDb = qobject_cast<db_crl *>(list);
        break;
    }
}

namespace {

template <class T>
void deleteList(T *&list)
{
    // The slot is cleared before the delete, so anything that reads the owner while the list is
    // being destroyed, such as the certificate list's callbacks, already finds it null.
    T *gone = list;
    list = nullptr;
    delete gone;
}

} // namespace

void DbListsFactory::destroy(DbLists *lists)
{
    // The key list is deleted last, so it still exists while the other lists are destroyed.
    deleteList(lists->crlDb);
    deleteList(lists->reqDb);
    deleteList(lists->certDb);
    deleteList(lists->tempDb);
    deleteList(lists->keyDb);
    lists->clear();
}

QList<db_base *> DbListsFactory::listsOf(const DbLists &lists)
{
    QList<db_base *> all;
    // The casts give the initializer list one element type; the result keeps the order of order().
    for (db_base *list : { static_cast<db_base *>(lists.keyDb), static_cast<db_base *>(lists.reqDb),
                           static_cast<db_base *>(lists.certDb), static_cast<db_base *>(lists.tempDb),
                           static_cast<db_base *>(lists.crlDb) })
        if (list)
            all << list;
    return all;
}

// Where one signal has two receivers, the certificate list hears it first.
void DbListsFactory::connect(DbLists *lists)
{
    db_key *keys = lists->keyDb;
    db_x509req *reqs = lists->reqDb;
    db_x509 *certs = lists->certDb;
    db_temp *temps = lists->tempDb;

    // Each pair is wired only when both of its lists exist.
    if (keys && certs) {
        // Qt calls receivers of one signal in the order they were connected, so the certificate
        // list is connected before the request list to hear newKey and delKey first.
        QObject::connect(keys, &db_key::newKey, certs, &db_x509super::newKey);
        QObject::connect(keys, &db_key::delKey, certs, &db_x509super::delKey);
    }
    if (keys && reqs) {
        QObject::connect(keys, &db_key::newKey, reqs, &db_x509super::newKey);
        QObject::connect(keys, &db_key::delKey, reqs, &db_x509super::delKey);
    }
    if (reqs && certs)
        QObject::connect(reqs, &db_x509req::newCert, certs,
                         qOverload<pki_x509req *>(&db_x509::newCert));
    if (temps && certs)
        QObject::connect(temps, &db_temp::newCert, certs, qOverload<pki_temp *>(&db_x509::newCert));
    if (temps && reqs)
        QObject::connect(temps, &db_temp::newReq, reqs, qOverload<pki_temp *>(&db_x509req::newItem));
    // A template list opens the wizard for templates only: nothing to wire.

    // What the certificate list needs of its later siblings goes through
    // the owner's pointers, which are null again once the database closes.
    if (certs) {
        // The callbacks capture the DbLists pointer, not the sibling lists, so each call reads the
        // current slot; the DbLists object must outlive the certificate list's use of them.
        certs->templateNames = [lists]() {
            return lists->tempDb ? lists->tempDb->templateChoices() : QStringList();
        };
        certs->issueCrl = [lists](pki_x509 *cert) {
            if (lists->crlDb)
                lists->crlDb->issueCrl(cert);
        };
        certs->forgetCrlIssuer = [lists](pki_x509 *cert) {
            if (lists->crlDb)
                lists->crlDb->issuerLeft(cert);
        };
        certs->crlIssuerArrived = [lists](pki_x509 *cert, const QList<pki_x509 *> &relinked) {
            if (lists->crlDb) {
                // Both steps run only while a CRL list is present; otherwise the arrival and
                // relinked are silently dropped.
                lists->crlDb->issuerArrived(cert);
                lists->crlDb->markNewlySigned(relinked);
            }
        };
    }
}
