/*
 * Builds the test PKI with the openssl tool in a temporary directory, then fills the lists a
 * ListSession opened. baseSetup and lowCounterSetup bring a fresh database to a known state, and
 * commonPath pairs such a setup with one write action. shown flattens every list into sorted text
 * rows, by which two databases can be compared. Items made by loadKey and loadCert are new, and
 * they stay the caller's until a list takes them.
 */
#include "ItemFixture.h"

#include <QModelIndex>
#include <QtTest>

#include <memory>

#include "MessageBox.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"

void ItemFixture::makeFiles(const QString &prefix, const QString &crlFile)
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    // Every message box is answered with 0 at once.
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
    loadOidFile();
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=" + prefix + " CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(dir.path(), "leaf", "/CN=" + prefix + " Leaf", "ca", 11));
    QVERIFY(TestPki::issued(dir.path(), "high", "/CN=" + prefix + " High", "ca", 0x50));
    QVERIFY(TestPki::selfSigned(dir.path(), "other", "/CN=" + prefix + " Other"));
    QVERIFY(!TestFiles::runOpenssl({ "pkey", "-in", "other.key", "-pubout", "-out", "other.pub" },
                                   dir.path()).isNull());
    // An openssl ca index holding one revoked entry with serial 0B, and a config pointing at it,
    // using sha256 and 30 days; -gencrl then signs the CA's list into crlFile.
    QVERIFY(TestFiles::writeAll(path("crl.txt"), "R\t491231235959Z\t300102030405Z\t0B\tunknown\t/CN=x\n"));
    QVERIFY(TestFiles::writeAll(path("crl.cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=crl.txt\n"
                                                 "default_md=sha256\ndefault_crl_days=30\n"));
    QVERIFY(!TestFiles::runOpenssl({ "ca", "-config", "crl.cnf", "-gencrl", "-keyfile", "ca.key", "-cert",
                                     "ca.pem", "-out", crlFile },
                                   dir.path()).isNull());
}

void ItemFixture::endRun()
{
    // The hook is cleared first, so that closing the lists runs without a fault hook a test left
    // set.
    db_file::setIoHook(nullptr);
    endSession();
}

pki_x509 *ItemFixture::cert(const QString &name) const
{
    // Null when the item found is not a certificate.
    return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
}

pki_key *ItemFixture::loadKey(const QString &file) const
{
    auto *key = new pki_key(QString());
    key->loadFromFile(path(file));
    return key;
}

pki_x509 *ItemFixture::loadCert(const QString &file, const QString &name) const
{
    auto *c = new pki_x509(QString());
    c->loadFromFile(path(file));
    c->setIntName(name);
    return c;
}

void ItemFixture::baseSetup()
{
    // Order counts here: the template exists before applyCaProperties names it, and both
    // certificates are imported before cert() looks them up. The CA keeps its own serial as
    // counter, with 30 CRL days and template "tmpl".
    lists.keyDb->importPKI(loadKey("ca.key"));
    lists.keyDb->importPKI(loadKey("other.pub"));
    lists.tempDb->addPKI(new pki_temp("tmpl"));
    lists.certDb->importPKI(loadCert("ca.pem", "ca"));
    lists.certDb->importPKI(loadCert("leaf.pem", "leaf"));
    lists.certDb->applyCaProperties(cert("ca"), cert("ca")->getCaSerial().toHex(), 30, "tmpl");
    lists.certDb->applyTrust(cert("leaf"), trustAlways);
}

void ItemFixture::lowCounterSetup()
{
    baseSetup();
    a1int low;
    // 0x20 lies below the high certificate's 0x50, and applyCaProperties is then given the same
    // counter as text.
    low.setHex("20");
    cert("ca")->setCaSerial(low);
    lists.certDb->applyCaProperties(cert("ca"), "20", 30, "tmpl");
}

void ItemFixture::importHigh()
{
    // A list that throws leaves the item its caller's.
    std::unique_ptr<pki_x509> high(loadCert("high.pem", "high"));
    lists.certDb->importPKI(high.get());
    high.release();
}

ItemFixture::Path ItemFixture::commonPath(const QString &name)
{
    // Each Path captures this, so it is valid only while the fixture lives.
    const auto base = [this] { baseSetup(); };
    // The menu's actions work on the current row.
    const auto onLeaf = [this](bool revoke) {
        lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("leaf")));
        if (revoke)
            lists.certDb->revoke();
        else
            lists.certDb->unRevoke();
        // Clearing the current row afterwards keeps later actions off the leaf.
        lists.certDb->setCurrentIdx(QModelIndex());
    };
    if (name == "revoke")
        return { base, [=] { onLeaf(true); } };
    if (name == "unrevoke")
        return { [=] { base(); onLeaf(true); }, [=] { onLeaf(false); } };
    if (name == "trust")
        return { base, [this] { lists.certDb->applyTrust(cert("leaf"), trustInherit); } };
    if (name == "template rename")
        return { base, [this] {
                    const QModelIndex idx = lists.tempDb->indexOf(lists.tempDb->findByName("tmpl"));
                    lists.tempDb->setData(idx, "tmpl renamed", Qt::EditRole);
                } };
    if (name == "own password")
        return { base, [this] {
                    // The same password is queued twice before the mode change asks for it.
                    shell->queuePassword("own pass");
                    shell->queuePassword("own pass");
                    lists.keyDb->setCurrentIdx(lists.keyDb->indexOf(lists.keyDb->findByName("ca")));
                    lists.keyDb->setOwnPassMode(passOwn);
                    lists.keyDb->setCurrentIdx(QModelIndex());
                } };
    if (name == "renewal")
        return { base, [this] {
                    a1time from, to;
                    from.setDateTime(2030, 1, 1, 0, 0, 0);
                    to.setDateTime(2031, 1, 1, 0, 0, 0);
                    lists.certDb->renewCert(cert("leaf"), from, to);
                } };
    if (name == "batch merging a key")
        return { base, [this] {
                    // other.key is the private half of other.pub, which baseSetup put in the key
                    // list, so the import meets a key the list already holds.
                    inBatch({ lists.keyDb, lists.certDb }, [this] {
                        std::unique_ptr<pki_key> key(loadKey("other.key"));
                        lists.keyDb->importPKI(key.get());
                        key.release();
                    });
                } };
    return {};
}

void ItemFixture::inBatch(const QList<db_base *> &members, const std::function<void()> &add)
{
    db_base::importBatch batch(members);
    add();
    try {
        batch.commit();
    } catch (const errorEx &) {
        // Only errorEx frees what was taken back; other exceptions pass through as thrown.
        qDeleteAll(batch.takenBack());
        throw;
    }
}

QStringList ItemFixture::shown() const
{
    QStringList rows;
    const QList<db_base *> all = { lists.keyDb, lists.reqDb, lists.certDb, lists.tempDb, lists.crlDb };
    for (db_base *list : all) {
        if (!list)
            continue;
        for (pki_base *item : list->allItems()) {
            const QModelIndex idx = list->indexOf(item);
            QStringList cols;
            for (int c = 0; c < list->columnCount(); c++)
                cols << list->data(idx.siblingAtColumn(c)).toString();
            if (auto *x = qobject_cast<pki_x509 *>(item))
                cols << x->getCaSerial().toHex() << QString::number(x->getCrlDays()) << x->getCaTemplate()
                     << QString::number(x->getTrust()) << QString::number(x->isRevoked());
            if (auto *t = qobject_cast<pki_temp *>(item))
                cols << QString(t->toData().toHex());
            if (auto *k = qobject_cast<pki_key *>(item))
                cols << QString::number(k->getOwnPass()) << QString::number(k->isPubKey());
            // Each row is the columns' display texts plus the extra fields, joined by '|'; a key
            // row, for example, ends in its own-password mode and 0 or 1 for public-only.
            rows << cols.join('|');
        }
    }
    // Sorting makes the rows comparable whatever order the lists hold their items in.
    rows.sort();
    return rows;
}
