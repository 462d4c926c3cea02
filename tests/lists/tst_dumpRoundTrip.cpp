// A directory dump read back through the operator's import path into an
// empty database gives the same items: the dump is the database's backup,
// so whatever it leaves out or cannot be read again is lost.

#include <QtTest>

#include <QDir>
#include <QSet>
#include <QMainWindow>
#include <QTemporaryDir>

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "DbListsFactory.h"
#include "ImportMulti.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "dbLists.h"
#include "errorEx.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "importFiles.h"
#include "load_cert.h"
#include "load_crl.h"
#include "load_key.h"
#include "load_req.h"
#include "load_temp.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

namespace {

using ModalDriver::whenModal;

const char dbPass[] = "database pw";
const char ownPass[] = "own pw";

a1time at(int y, int mo, int d)
{
    a1time t;
    t.setDateTime(y, mo, d, 12, 0, 0);
    return t;
}

QByteArray privateDer(const pki_key *key)
{
    EvpPkeyPtr pkey = key->decryptKey();
    unsigned char *buf = nullptr;
    const int len = pkey ? i2d_PrivateKey(pkey.get(), &buf) : -1;
    if (len <= 0)
        return QByteArray();
    QByteArray der(reinterpret_cast<const char *>(buf), len);
    OPENSSL_free(buf);
    return der;
}

template <typename T>
QByteArray derOf(const T *obj, int (*i2d)(const T *, unsigned char **))
{
    unsigned char *buf = nullptr;
    const int len = i2d(obj, &buf);
    if (len <= 0)
        return QByteArray();
    QByteArray der(reinterpret_cast<const char *>(buf), len);
    OPENSSL_free(buf);
    return der;
}

// What an item is, apart from its name: the part a dump must keep.
struct Contents
{
    // Private key DER of every key (the public part for a public-only
    // key), with its type.
    QStringList keys;
    // DER of every request and of its SPKAC, whether its signature
    // verifies, with the private key's DER when one is linked.
    QStringList reqs;
    // DER of every certificate, with its signer's DER and its private key's
    // DER (both empty when none) and the revocation mark.
    QStringList certs;
    QStringList crls;
    QStringList temps;
};

void sameContents(const Contents &got, const Contents &want)
{
    QCOMPARE(got.keys, want.keys);
    QCOMPARE(got.reqs, want.reqs);
    QCOMPARE(got.certs, want.certs);
    QCOMPARE(got.crls, want.crls);
    QCOMPARE(got.temps, want.temps);
}

} // namespace

class tst_dumpRoundTrip : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dumpReadsBackIntoEmptyDatabase();
    void damagedRecordOfEachKindStopsNothing();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    void fillDatabase();
    Contents contents() const;
    // Imports every file of dumpDir/sub with the tab's import descriptor,
    // as the operator would pick them all in the open-file dialog.
    void importDumped(const QString &dumpDir, const QString &sub, load_base &load);
    void roundTrip();

    QTemporaryDir dir;
    QStringList boxes;
};

void tst_dumpRoundTrip::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    QVERIFY(QDir(dir.path()).mkdir("nopredef"));
    // A CA with an intermediate CA below it; leaves under both, two of
    // them named so that their file names in the dump collide.
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=Round Trip CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestFiles::writeAll(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"));
    QVERIFY(TestPki::issued(dir.path(), "sub", "/CN=Round Trip Sub CA", "ca", 2, "ca.ext"));
    QVERIFY(TestPki::issued(dir.path(), "leaf1", "/CN=Leaf 1", "ca", 11));
    QVERIFY(TestPki::issued(dir.path(), "leaf2", "/CN=Leaf 2", "ca", 12));
    QVERIFY(TestPki::issued(dir.path(), "leaf3", "/CN=Leaf 3/O=Sub", "sub", 13));
    // A request with its key, and a DSA key of its own.
    QVERIFY(!TestFiles::runOpenssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                     "req.key", "-out", "req.csr", "-subj", "/CN=Requester" },
                                   dir.path())
                 .isNull());
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                                     "dsa_paramgen_bits:1024", "-out", "dsa.param" },
                                   dir.path())
                 .isNull());
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-paramfile", "dsa.param", "-out", "dsa.key" },
                                   dir.path())
                 .isNull());
    // A request made from an SPKAC: its SPKAC's signature is all that
    // vouches for it. Its subject has two entries of one type.
    const QByteArray spkac =
        TestFiles::runOpenssl({ "spkac", "-key", "dsa.key", "-digest", "sha256", "-challenge", "hi" },
                              dir.path())
            .trimmed();
    QVERIFY(spkac.startsWith("SPKAC="));
    QVERIFY(TestFiles::writeAll(path("browser.spkac"), "0.OU = Browsers\n1.OU = \"Round # Trip\"\n"
                                                       "CN = Browser Request\n" + spkac + "\n"));
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_dumpRoundTrip::init()
{
    beginSession(dir.path(), dbPass, DbListsFactory::order());
    predefDir = path("nopredef");
}

void tst_dumpRoundTrip::cleanup()
{
    endSession();
}

void tst_dumpRoundTrip::fillDatabase()
{
    for (const QString name : { "ca", "sub", "leaf1", "leaf2", "req", "dsa" }) {
        auto *key = new pki_key(QString());
        key->loadFromFile(path(name + ".key"));
        lists.keyDb->importPKI(key);
    }
    // leaf2's key keeps a password of its own.
    lists.keyDb->setCurrentIdx(lists.keyDb->indexOf(lists.keyDb->findByName("leaf2")));
    QVERIFY(lists.keyDb->getCurrentIdx().isValid());
    shell->queuePassword(ownPass);
    lists.keyDb->setOwnPassMode(passOwn);
    lists.keyDb->setCurrentIdx(QModelIndex());
    QCOMPARE(qobject_cast<pki_key *>(lists.keyDb->findByName("leaf2"))->getOwnPass(), int(passOwn));

    for (const QString name : { "req.csr", "browser.spkac" }) {
        auto *req = new pki_x509req(QString());
        req->loadFromFile(path(name));
        QVERIFY(req->verify());
        lists.reqDb->importPKI(req);
    }

    // Leaves before their signers, and names that clash as file names.
    const QList<QPair<QString, QString>> certs = { { "leaf3", "leaf three" }, { "leaf1", "leaf one" },
                                                   { "leaf2", "leaf_one" }, { "sub", "sub CA" },
                                                   { "ca", "ca" } };
    for (const auto &c : certs) {
        auto *x = new pki_x509(QString());
        x->loadFromFile(path(c.first + ".pem"));
        x->setIntName(c.second);
        lists.certDb->importPKI(x);
    }
    auto *ca = qobject_cast<pki_x509 *>(lists.certDb->findByName("ca"));
    QVERIFY(ca && ca->canSign());
    QCOMPARE(qobject_cast<pki_x509 *>(lists.certDb->findByName("leaf three"))->getSigner()->getIntName(),
             QString("sub CA"));

    // A list issued for the CA that revokes leaf 1.
    qobject_cast<pki_x509 *>(lists.certDb->findByName("leaf one"))->revoke(at(2030, 5, 6));
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    p.authKeyId = true;
    QVERIFY(lists.crlDb->makeCrl(ca, p));

    auto *temp = new pki_temp(QString("server/web"));
    temp->xname.addEntryByNid(NID_commonName, "www.example.com");
    temp->xname.addEntryByNid(NID_organizationName, "Round Trip");
    temp->subAltName = "DNS:www.example.com";
    temp->crlDist = "URI:http://example.com/ca.crl";
    temp->nsComment = "注释";
    temp->keyUsage = 5;
    temp->pathLen = 3;
    temp->validNumber = 2;
    temp->validRange = 2;
    temp->validMidnight = true;
    lists.tempDb->importPKI(temp);
}

Contents tst_dumpRoundTrip::contents() const
{
    Contents c;
    auto keyDer = [](const pki_key *k) {
        if (!k)
            return QString();
        const QByteArray der = k->isPrivKey() ? privateDer(k) : QByteArray();
        return QString::fromLatin1(der.toHex());
    };
    for (pki_base *item : lists.keyDb->allItems()) {
        auto *k = qobject_cast<pki_key *>(item);
        c.keys << k->getTypeString() + ":" + keyDer(k);
    }
    for (pki_base *item : lists.reqDb->allItems()) {
        auto *r = qobject_cast<pki_x509req *>(item);
        c.reqs << QString::fromLatin1(r->toData().toHex()) + " spkac " + (r->isSpki() ? "yes" : "no") +
                      " verified " + QString::number(r->verify()) + " key " + keyDer(r->getPrivKey());
    }
    for (pki_base *item : lists.certDb->allItems()) {
        auto *x = qobject_cast<pki_x509 *>(item);
        const pki_x509 *signer = x->getSigner();
        c.certs << QString::fromLatin1(derOf<X509>(x->getCert(), i2d_X509).toHex()) + " signer " +
                       (signer ? QString::fromLatin1(derOf<X509>(signer->getCert(), i2d_X509).toHex())
                               : QString()) +
                       " key " + keyDer(x->getPrivKey()) + " revoked " +
                       (x->isRevoked() ? x->getRevocationDate().toRawText() : QString("no"));
    }
    for (pki_base *item : lists.crlDb->allItems()) {
        auto *l = qobject_cast<pki_crl *>(item);
        c.crls << QString::fromLatin1(l->toData().toHex()) + " issuer " +
                      (l->getIssuer() ? QString::fromLatin1(
                                                derOf<X509>(l->getIssuer()->getCert(), i2d_X509).toHex())
                                      : QString());
    }
    for (pki_base *item : lists.tempDb->allItems())
        c.temps << QString::fromLatin1(qobject_cast<pki_temp *>(item)->toData().toHex());
    for (QStringList *l : { &c.keys, &c.reqs, &c.certs, &c.crls, &c.temps })
        l->sort();
    return c;
}

void tst_dumpRoundTrip::importDumped(const QString &dumpDir, const QString &sub, load_base &load)
{
    const QDir d(dumpDir + "/" + sub);
    QStringList files;
    for (const QString &f : d.entryList(QDir::Files, QDir::Name))
        files << d.filePath(f);
    QVERIFY2(!files.isEmpty(), qPrintable(sub));
    // Several files show the collector; its "全部导入(&A)" takes them all.
    bool shown = false;
    if (files.size() > 1)
        whenModal([&shown](QWidget *w) {
            auto *im = qobject_cast<ImportMulti *>(w);
            QVERIFY(im);
            shown = true;
            im->butOk->click();
        });
    importLoadedFiles(mainwin, &lists, load, files);
    QCOMPARE(shown, files.size() > 1);
}

void tst_dumpRoundTrip::dumpReadsBackIntoEmptyDatabase()
{
    try {
        roundTrip();
    } catch (const errorEx &e) {
        QFAIL(qPrintable(e.getString()));
    }
}

// A record of each kind that cannot be read, each standing between good
// records: the database still opens, each bad record is named once, and
// every good record after it is read.
void tst_dumpRoundTrip::damagedRecordOfEachKindStopsNothing()
{
    dbName = path("whole.vdb");
    openLists();
    fillDatabase();
    shell->queuePassword(ownPass);
    shell->queuePassword(ownPass);
    const Contents before = contents();
    closeLists();

    // The same records in a new file, with a damaged one of its kind after
    // the first record of every kind.
    const QString damaged = path("damaged.vdb");
    {
        db_file in(dbName);
        db_file out(damaged);
        QSet<int> spoilt;
        for (in.first(); !in.isEnd(); in.next()) {
            db_header head;
            const QByteArray body = in.loadRecord(&head);
            const QString name = db_file::headerName(head);
            QVERIFY(out.addRecord(body, head.version, head.type, name) >= 0);
            if (head.type == SETTING_RECORD || spoilt.contains(head.type))
                continue;
            spoilt << head.type;
            QVERIFY(out.addRecord(QByteArray("\xde\xad\xbe\xef not an item", 17), head.version,
                                  head.type, "damaged " + QString::number(head.type)) >= 0);
        }
        QCOMPARE(spoilt.size(), 5);
    }
    dbName = damaged;
    shell->errors.clear();
    openLists();
    QCOMPARE(shell->errors.size(), 5);
    for (int type : { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD, TEMP_RECORD })
        QVERIFY2(shell->errors.filter("damaged " + QString::number(type)).size() == 1,
                 qPrintable(shell->errors.join('\n')));
    shell->queuePassword(ownPass);
    shell->queuePassword(ownPass);
    sameContents(contents(), before);
}

void tst_dumpRoundTrip::roundTrip()
{
    dbName = path("full.vdb");
    openLists();
    fillDatabase();
    // leaf 2's private key, read for the key and for its certificate.
    shell->queuePassword(ownPass);
    shell->queuePassword(ownPass);
    const Contents before = contents();
    QVERIFY(shell->answers.isEmpty());
    QCOMPARE(before.keys.size(), 6);
    QCOMPARE(before.reqs.size(), 2);
    QCOMPARE(before.certs.size(), 5);
    QCOMPARE(before.crls.size(), 1);
    QCOMPARE(before.temps.size(), 1);

    // The dump, in the shell's order; leaf 2's own password is asked for
    // once, to write it under the database password.
    const QString dumpDir = path("dump");
    QVERIFY(QDir().mkdir(dumpDir));
    shell->queuePassword(ownPass);
    for (db_base *list : QList<db_base *>{ lists.keyDb, lists.certDb, lists.tempDb, lists.crlDb,
                                          lists.reqDb })
        list->dump(dumpDir);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY(shell->answers.isEmpty());
    QCOMPARE(QDir(dumpDir + "/certificates").entryList(QDir::Files).size(), 5);
    closeLists();

    // An empty database under the same password takes every dumped file
    // in through the tabs' import buttons: keys first, so requests and
    // certificates find them, certificates before the lists they sign.
    dbName = path("empty.vdb");
    openLists();
    QVERIFY(lists.keyDb->allItems().isEmpty());
    for (int i = 0; i < 6; i++)
        shell->queuePassword(dbPass);
    load_key loadKey;
    importDumped(dumpDir, "keys", loadKey);
    QVERIFY(shell->answers.isEmpty());
    load_req loadReq;
    importDumped(dumpDir, "requests", loadReq);
    load_cert loadCert;
    importDumped(dumpDir, "certificates", loadCert);
    load_crl loadCrl;
    importDumped(dumpDir, "crls", loadCrl);
    load_temp loadTemp;
    importDumped(dumpDir, "templates", loadTemp);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));

    sameContents(contents(), before);
    if (QTest::currentTestFailed())
        return;

    // Stored, not only held: the database opened again reads the same.
    closeLists();
    openLists();
    sameContents(contents(), before);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(ERR_peek_error(), 0ul);
}

QTEST_MAIN(tst_dumpRoundTrip)
#include "tst_dumpRoundTrip.moc"
