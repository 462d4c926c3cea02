#include <QtTest>

#include <QMap>
#include <QTemporaryDir>

#include <memory>

#include <openssl/err.h>

#include "KeyVariants.h"
#include "ListSession.h"
#include "TestPki.h"
#include "MessageBox.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"

// The request and certificate lists link each item to the private key of
// the key list whose public part is the item's own, when the database is
// opened and when a key arrives later: keys sharing their public bits with
// another key (same RSA modulus, same DSA public value) are told apart, and
// a key whose encoding merely differs (RSA without NULL parameters) is
// still found.

namespace {

const QString DBPASS = "database pw";

struct Holder {
    const char *name;
    const char *key;
    KeyVariants::Form form;
    // The key list's key it links to; empty for none.
    const char *linked;
};

const Holder holders[] = {
    { "rsa", "rsa", KeyVariants::Plain, "rsa" },
    { "rsa without NULL", "rsa", KeyVariants::RsaWithoutNull, "rsa" },
    { "rsa-pss", "rsa", KeyVariants::RsaPss, "" },
    { "rsa other exponent", "rsaOtherE", KeyVariants::Plain, "rsaOtherE" },
    { "dsa", "dsa", KeyVariants::Plain, "dsa" },
    { "dsa same y", "dsaSameY", KeyVariants::Plain, "dsaSameY" },
};

}

class tst_db_x509super : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void openLinksEachItemToItsKey();
    void keyArrivingLaterLinksOnlyItsItems();
    void sharedKeyStaysUndecodedAtOpen();
    void keyComingAndGoingMeetsItsItemsOnly();

private:
    // Stores the keys named, then a certificate and a request of every
    // holder, as records of the session's database.
    void storeRecords(const QStringList &keyNames, const Holder *only = nullptr, int copies = 1);
    QString linkedName(const pki_x509super *item) const;
    pki_key *keyNamed(const QString &name) const;

    QTemporaryDir dir;
    QMap<QString, EVP_PKEY *> keys;
    EvpPkeyPtr rsa, rsaOtherE, dsa, dsaSameY, signer;
};

void tst_db_x509super::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    qRegisterMetaType<pki_key *>();
    std::tie(rsa, rsaOtherE, dsa, dsaSameY, signer) = KeyVariants::holderKeys();
    QVERIFY(rsa && dsa);
    QVERIFY(rsaOtherE && dsaSameY && signer);
    keys = { { "rsa", rsa.get() },
             { "rsaOtherE", rsaOtherE.get() },
             { "dsa", dsa.get() },
             { "dsaSameY", dsaSameY.get() } };
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

void tst_db_x509super::init()
{
    beginSession(dir.path(), DBPASS, { KEY_RECORD, REQ_RECORD, CERT_RECORD });
}

void tst_db_x509super::cleanup()
{
    endSession();
}

void tst_db_x509super::storeRecords(const QStringList &keyNames, const Holder *only, int copies)
{
    db_file f(dbName);
    for (const QString &name : keyNames) {
        pki_key k(EVP_PKEY_dup(keys.value(name)));
        k.encryptKey();
        f.addRecord(k.toData(), k.getVersion(), KEY_RECORD, name);
    }
    for (const Holder &h : holders) {
        if (only && only != &h)
            continue;
        EVP_PKEY *key = keys.value(h.key);
        for (int i = 0; i < copies; i++) {
            const QString name = copies > 1 ? QString("%1 %2").arg(h.name).arg(i) : h.name;
            const QByteArray cert = KeyVariants::certificateDer(key, h.form, signer.get(), name);
            const auto *p = reinterpret_cast<const unsigned char *>(cert.constData());
            pki_x509 c(d2i_X509(nullptr, &p, long(cert.size())));
            f.addRecord(c.toData(), c.getVersion(), CERT_RECORD, name);
            pki_x509req r;
            TestPki::loadBody(r, KeyVariants::requestDer(key, h.form, signer.get(), name));
            f.addRecord(r.toData(), r.getVersion(), REQ_RECORD, name);
        }
    }
}

QString tst_db_x509super::linkedName(const pki_x509super *item) const
{
    return item && item->getPrivKey() ? item->getPrivKey()->getIntName() : QString();
}

pki_key *tst_db_x509super::keyNamed(const QString &name) const
{
    return qobject_cast<pki_key *>(lists.keyDb->findByName(name));
}

void tst_db_x509super::openLinksEachItemToItsKey()
{
    storeRecords(keys.keys());
    openLists();
    QCOMPARE(lists.keyDb->rowCount(), 4);
    for (const Holder &h : holders) {
        auto *cert = qobject_cast<pki_x509 *>(lists.certDb->findByName(h.name));
        auto *req = qobject_cast<pki_x509req *>(lists.reqDb->findByName(h.name));
        QVERIFY2(cert && req, h.name);
        QCOMPARE(linkedName(cert), QString(h.linked));
        QCOMPARE(linkedName(req), QString(h.linked));
    }
    // A certificate and a request per holder: rsa is held twice over.
    QCOMPARE(keyNamed("rsa")->getUseCount(), 4);
    QCOMPARE(keyNamed("rsaOtherE")->getUseCount(), 2);
    QCOMPARE(keyNamed("dsa")->getUseCount(), 2);
    QCOMPARE(keyNamed("dsaSameY")->getUseCount(), 2);
}

void tst_db_x509super::keyArrivingLaterLinksOnlyItsItems()
{
    storeRecords({ "dsa" });
    openLists();
    auto certNamed = [this](const char *name) {
        return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
    };
    auto reqNamed = [this](const char *name) {
        return qobject_cast<pki_x509req *>(lists.reqDb->findByName(name));
    };
    QCOMPARE(linkedName(certNamed("dsa")), QString("dsa"));
    QCOMPARE(linkedName(certNamed("dsa same y")), QString());

    // The key of the same public value under other parameters arrives: it
    // takes its own certificate and request, and nothing of the other key.
    pki_key *arriving = KeyVariants::storedKey(dsaSameY.get(), "dsaSameY");
    arriving->setPassMode(passDatabase);
    QCOMPARE(lists.keyDb->importPKI(arriving), arriving);
    for (const Holder &h : holders) {
        const QString expected = QString(h.linked) == "dsa" || QString(h.linked) == "dsaSameY"
                                     ? QString(h.linked) : QString();
        QCOMPARE(linkedName(certNamed(h.name)), expected);
        QCOMPARE(linkedName(reqNamed(h.name)), expected);
    }
    QCOMPARE(arriving->getUseCount(), 2);
    QCOMPARE(keyNamed("dsa")->getUseCount(), 2);
}

void tst_db_x509super::sharedKeyStaysUndecodedAtOpen()
{
    // The shape that made opening slow: many certificates of one key.
    storeRecords({ "rsa" }, &holders[0], 5);
    openLists();
    pki_key *key = keyNamed("rsa");
    QVERIFY(key);
    QCOMPARE(key->getUseCount(), 10);
    QVERIFY(!key->isDecoded());
    for (pki_x509 *c : lists.certDb->certList(false)) {
        QCOMPARE(c->getPrivKey(), key);
        QVERIFY(!c->isDecoded());
    }
    QCOMPARE(key->columnData(2).toString(), QString("1024 位"));
    QCOMPARE(key->columnData(3), QVariant(10));
    QVERIFY(!key->isDecoded());
}

// A key arriving after the items links every certificate and request of
// its public key (however the item encodes it) and no other, items that
// left the lists before included; a deleted key frees exactly those; the
// same key arriving again finds them again.
void tst_db_x509super::keyComingAndGoingMeetsItsItemsOnly()
{
    const int copies = 3;
    storeRecords({ "dsa" }, nullptr, copies);
    openLists();
    const auto itemNamed = [this](bool isCert, const QString &name) -> pki_x509super * {
        db_base *list = isCert ? static_cast<db_base *>(lists.certDb) : lists.reqDb;
        return qobject_cast<pki_x509super *>(list->findByName(name));
    };
    lists.certDb->deleteItem(itemNamed(true, "rsa 0"));
    lists.reqDb->deleteItem(itemNamed(false, "rsa without NULL 1"));
    const QStringList gone{ "cert rsa 0", "req rsa without NULL 1" };
    const auto linksAre = [&](const QString &rsaLink) {
        for (const Holder &h : holders) {
            const QString linked(h.linked);
            const QString expected = linked == "rsa" ? rsaLink : linked == "dsa" ? linked : QString();
            for (int i = 0; i < copies; i++) {
                for (bool isCert : { true, false }) {
                    const QString name = QString("%1 %2").arg(h.name).arg(i);
                    if (gone.contains((isCert ? "cert " : "req ") + name))
                        continue;
                    pki_x509super *item = itemNamed(isCert, name);
                    QVERIFY2(item, qPrintable(name));
                    QVERIFY2(linkedName(item) == expected, qPrintable(name + ": " + linkedName(item)));
                }
            }
        }
    };
    for (int round = 0; round < 2; round++) {
        pki_key *arriving = KeyVariants::storedKey(rsa.get(), "rsa");
        arriving->setPassMode(passDatabase);
        QCOMPARE(lists.keyDb->importPKI(arriving), arriving);
        linksAre("rsa");
        // Two holders of the key, a certificate and a request each, less
        // the two items deleted.
        QCOMPARE(arriving->getUseCount(), 2 * 2 * copies - 2);
        lists.keyDb->deleteItem(arriving);
        linksAre(QString());
        QCOMPARE(keyNamed("dsa")->getUseCount(), 2 * copies);
    }
}

QTEST_MAIN(tst_db_x509super)
#include "tst_db_x509super.moc"
