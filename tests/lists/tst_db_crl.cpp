/*
 * Tests the certificate revocation list model together with the certificate list it marks and the
 * CAs that sign it. Each test gets a fresh ListSession: init opens a database in the shared
 * temporary directory, and cleanup ends it. initTestCase uses the openssl command line to build an
 * RSA and a DSA CA, each with leaves 11, 12 and 13. It also routes every message box into `boxes`.
 * Tests issue lists through makeCrl or the dialog, or import lists made by `openssl ca -gencrl`.
 * They then check revocation marks, withdrawn trust, what survives closing and reopening, and
 * output that openssl verifies.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <openssl/x509.h>

#include "FailingWrites.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ImportMulti.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "Validity.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorOf.h"
#include "hashBox.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

using ModalDriver::whenModal;

// Every date is set to noon, which is why the issuing test expects openssl to print 12:00:00 for
// each date it set.
a1time at(int y, int mo, int d)
{
    a1time t;
    t.setDateTime(y, mo, d, 12, 0, 0);
    return t;
}

}

// ListSession supplies lists, shell, dbName, mainwin, the open and close calls, and the two hooks
// overridden here.
class tst_db_crl : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void issueListsRevokedCerts_data();
    void issueListsRevokedCerts();
    void issueDialog_data();
    void issueDialog();
    void cancelledDialogChangesNothing();
    void refusedIssueChangesNothing_data();
    void refusedIssueChangesNothing();
    void cancelledPasswordChangesNothing();
    void importedCrlMarksCertificates();
    void serialsMatchByValue();
    void marksComeBackAtOpenButAreNeverSaved();
    void deletedListGivesBackTheTrustItWithdrew();
    void duplicatesAreEqualEncodings();
    void exportNeverWritesTheDatabase();
    void crlWithoutNextUpdateShowsNoDate();
    void issuerLeavesAndCrlBeforeIssuer();
    void badRecordDoesNotStopOthers();
    void oddListLocksNothing();
    void failedImportLeavesNoItem();
    void menuOnEmptySpace();
    void tabImportGoesThroughTheCollector();
    void revocationColumnOfACaWithoutList();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // Runs openssl with the temporary directory as working directory, so plain file names resolve
    // there. A null result means the command failed, and callers verify against that.
    QByteArray run(const QStringList &args);
    void listsOpened() override;
    void listsClosing() override;
    // Imports the CA (key and certificate) and its three leaves 11, 12, 13.
    pki_x509 *importCa(const QString &ca);
    pki_x509 *cert(const QString &name) const;
    pki_crl *loadCrl(const QString &file);
    // name.crl, made by the command line's CA from the revocations of
    // the index lines, signed by rsaca.
    void rsaCaCrl(const QString &name, const QByteArray &index);
    // Serial (hex) -> revocation date line as "openssl crl -text" prints them.
    QMap<QString, QString> opensslEntries(const QString &file);

    // One directory for the whole run. The CA and leaf files made in initTestCase are reused by
    // every test, and files a test writes stay for later tests.
    QTemporaryDir dir;
    // Exists only while the lists are open. It is reset before the CRL model it watches goes away.
    std::unique_ptr<QAbstractItemModelTester> crlTester;
    // Texts of the message boxes raised since init, in order. Tests compare it to prove that
    // exactly one box, or none, appeared.
    QStringList boxes;
};

QByteArray tst_db_crl::run(const QStringList &args)
{
    return TestFiles::runOpenssl(args, dir.path());
}

// Writes the index as name.txt and a minimal ca configuration naming it as the database (SHA-256,
// 30 days), then generates name.crl. For example, "ext" yields ext.txt, ext.cnf and ext.crl. A
// failed QVERIFY here only leaves this helper, so callers check QTest::currentTestFailed
// afterwards.
void tst_db_crl::rsaCaCrl(const QString &name, const QByteArray &index)
{
    QVERIFY(TestFiles::writeAll(path(name + ".txt"), index));
    QVERIFY(TestFiles::writeAll(path(name + ".cnf"),
                                "[ca]\ndefault_ca=d\n[d]\ndatabase=" + name.toUtf8() +
                                    ".txt\ndefault_md=sha256\ndefault_crl_days=30\n"));
    QVERIFY(!run({ "ca", "-config", name + ".cnf", "-gencrl", "-keyfile", "rsaca.key", "-cert",
                   "rsaca.pem", "-out", name + ".crl" }).isNull());
}

void tst_db_crl::initTestCase()
{
    // Library setup must come before any key or certificate is parsed.
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    // An RSA and a DSA CA, each with leaves 11, 12 and 13.
    QVERIFY(TestPki::selfSigned(dir.path(), "rsaca", "/CN=RSA CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE",
                                  "-addext", "subjectAltName=email:ca@example.com" }));
    // The DSA CA is made in three steps: 2048-bit parameters, a key from them, then a self-signed
    // CA certificate with a 36500-day validity.
    QVERIFY(!run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
                   "-out", "dsa.param" }).isNull());
    QVERIFY(!run({ "genpkey", "-paramfile", "dsa.param", "-out", "dsaca.key" }).isNull());
    QVERIFY(!run({ "req", "-x509", "-new", "-key", "dsaca.key", "-subj", "/CN=DSA CA", "-days",
                   "36500", "-addext", "basicConstraints=critical,CA:TRUE", "-out", "dsaca.pem" })
                 .isNull());
    for (const QString ca : { "rsaca", "dsaca" })
        for (int serial : { 11, 12, 13 })
            QVERIFY(TestPki::issued(dir.path(), ca + QString::number(serial),
                                    QString("/CN=Leaf %1 of %2").arg(serial).arg(ca), ca, serial));
    // Records each box's text and answers 0, so no box waits for input during a test.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_db_crl::init()
{
    // Each test starts in a fresh session with the database password and the four record types.
    // boxes is cleared before opening, so messages raised while opening are counted.
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD });
    boxes.clear();
    openLists();
}

void tst_db_crl::cleanup()
{
    endSession();
}

void tst_db_crl::listsOpened()
{
    // In QtTest mode, any model rule the CRL list breaks fails the current test.
    crlTester.reset(new QAbstractItemModelTester(lists.crlDb,
                                                 QAbstractItemModelTester::FailureReportingMode::QtTest));
}

void tst_db_crl::listsClosing()
{
    crlTester.reset();
}

// The key goes in before the certificates, and the tests then expect the returned CA to be able to
// sign. Each certificate's internal name is its file stem, which is how cert() finds it later. The
// result is null if the CA was not stored under that name.
pki_x509 *tst_db_crl::importCa(const QString &ca)
{
    auto *key = new pki_key(QString());
    key->loadFromFile(path(ca + ".key"));
    lists.keyDb->importPKI(key);
    for (const QString &name : { ca, ca + "11", ca + "12", ca + "13" }) {
        auto *c = new pki_x509(QString());
        c->loadFromFile(path(name + ".pem"));
        c->setIntName(name);
        lists.certDb->importPKI(c);
    }
    return cert(ca);
}

// Returns null when no item has that name, or when the item is not a certificate.
pki_x509 *tst_db_crl::cert(const QString &name) const
{
    return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
}

// The caller owns the returned list until it hands it to importPKI.
pki_crl *tst_db_crl::loadCrl(const QString &file)
{
    auto *crl = new pki_crl(QString());
    crl->loadFromFile(path(file));
    return crl;
}

// Parses openssl's text dump of a list. Keys are the serials as printed in hex ("0B" for 11) and
// values are the trimmed revocation dates. Being a QMap, keys() comes back sorted.
QMap<QString, QString> tst_db_crl::opensslEntries(const QString &file)
{
    QMap<QString, QString> result;
    const QString text = QString::fromUtf8(run({ "crl", "-in", file, "-noout", "-text" }));
    const QRegularExpression entry("Serial Number: ([0-9A-F]+)\\s+Revocation Date: ([^\\n]+)");
    for (auto it = entry.globalMatch(text); it.hasNext();) {
        const auto m = it.next();
        result.insert(m.captured(1), m.captured(2).trimmed());
    }
    return result;
}

// ---- issuing --------------------------------------------------------------------

void tst_db_crl::issueListsRevokedCerts_data()
{
    QTest::addColumn<QString>("ca");
    QTest::newRow("RSA CA") << "rsaca";
    QTest::newRow("DSA CA") << "dsaca";
}

// Issues directly through makeCrl with both CA types. It checks naming, the issuer link, the
// expiry stored on the CA, and openssl's own reading of the signature, entries and extensions.
void tst_db_crl::issueListsRevokedCerts()
{
    QFETCH(QString, ca);
    pki_x509 *issuer = importCa(ca);
    QVERIFY(issuer && issuer->canSign());
    // 11 before 2050, 13 after: both dates must come back as set.
    cert(ca + "11")->revoke(at(2030, 5, 6));
    cert(ca + "13")->revoke(at(2055, 7, 8));

    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2061, 2, 3);
    // The DSA row signs this list with SHA-1. issueDialog checks separately that the dialog's
    // default stays SHA 256 for DSA.
    p.digest = issuer->getPrivKey()->getKeyType() == EVP_PKEY_DSA ? EVP_sha1() : EVP_sha256();
    p.authKeyId = true;
    pki_crl *crl = lists.crlDb->makeCrl(issuer, p);
    QVERIFY(crl);
    QCOMPARE(crl->getIntName(), ca);
    QCOMPARE(crl->getIssuer(), issuer);
    QCOMPARE(lists.crlDb->rowCount(), 1);
    // Issuing stores the list's next update on the issuer as its CRL expiry.
    QCOMPARE(issuer->getCrlExpiry(), p.nextUpdate);

    const QString file = path(ca + "_issued.pem");
    lists.crlDb->exportCrl(crl, file, true);
    const QByteArray verify = run({ "crl", "-in", file, "-CAfile", ca + ".pem", "-noout" });
    QVERIFY2(verify.contains("verify OK"), verify.constData());
    const QMap<QString, QString> entries = opensslEntries(file);
    // Leaf 12 was never revoked, so only 11 and 13 appear, as 0B and 0D.
    QCOMPARE(entries.keys(), QStringList({ "0B", "0D" }));
    QCOMPARE(entries.value("0B"), QString("May  6 12:00:00 2030 GMT"));
    QCOMPARE(entries.value("0D"), QString("Jul  8 12:00:00 2055 GMT"));
    const QString text = QString::fromUtf8(run({ "crl", "-in", file, "-noout", "-text" }));
    QVERIFY(text.contains("Next Update: Feb  3 12:00:00 2061 GMT"));
    QVERIFY(text.contains("X509v3 Authority Key Identifier"));
    // Our certificates carry no revocation reason, so no entry names one.
    QVERIFY(!text.contains("CRL Reason Code"));

    // A second list for the same CA gets a name of its own; the expiry
    // saved with the CA survives reopening.
    p.nextUpdate = at(2062, 1, 1);
    QVERIFY(lists.crlDb->makeCrl(issuer, p));
    // The second list's name gets the suffix _1 because the CA's name is already taken.
    QCOMPARE(lists.crlDb->itemNames(), QStringList({ ca, ca + "_1" }));
    closeLists();
    openLists();
    // After reopening, the expiry comes from the later list (2062), showing that the last issue
    // overwrites the stored value.
    QCOMPARE(cert(ca)->getCrlExpiry(), at(2062, 1, 1));
    QCOMPARE(lists.crlDb->rowCount(), 2);
}

void tst_db_crl::issueDialog_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("dsa");
    QTest::addColumn<bool>("hasSan");
    QTest::newRow("RSA CA with alt name") << "rsaca" << false << true;
    QTest::newRow("DSA CA without") << "dsaca" << true << false;
}

// Drives the issue dialog. The CA's CRL days set the gap between the two date fields, and the
// alt-name box is usable only for a CA that has an alt name (rsaca was made with an email one).
void tst_db_crl::issueDialog()
{
    QFETCH(QString, ca);
    QFETCH(bool, dsa);
    QFETCH(bool, hasSan);
    pki_x509 *issuer = importCa(ca);
    issuer->setCrlDays(10);
    cert(ca + "12")->revoke(at(2031, 1, 1));
    bool seen = false;
    // The callback runs when the next modal dialog opens, inside issueCrl. Accepting lets issueCrl
    // go on and store the list.
    whenModal([&](QWidget *w) {
        auto *d = qobject_cast<QDialog *>(w);
        QVERIFY(d);
        QCOMPARE(d->windowTitle(), QString("新建吊销列表"));
        auto *hash = d->findChild<hashBox *>("hashAlgo");
        auto *last = d->findChild<Validity *>("lastUpdate");
        auto *next = d->findChild<Validity *>("nextUpdate");
        auto *san = d->findChild<QCheckBox *>("subAltName");
        QVERIFY(hash && last && next && san);
        // A DSA issuer signs with the default digest too, never forced to
        // SHA-1, and only digests DSA can sign with are offered.
        QVERIFY(hash->isEnabled());
        QCOMPARE(hash->currentHashName(), QString("SHA 256"));
        QCOMPARE(hash->findText("MD 5") < 0, dsa);
        QCOMPARE(san->isEnabled(), hasSan);
        // With 10 CRL days the fields lie 864000 seconds apart, and integer division by 86400
        // gives 10.
        const qint64 days = last->dateTime().secsTo(next->dateTime()) / 86400;
        QCOMPARE(days, qint64(10));
        san->setChecked(true);
        seen = true;
        d->accept();
    });
    lists.crlDb->issueCrl(issuer);
    QVERIFY(seen);
    QVERIFY(shell->errors.isEmpty());
    QCOMPARE(lists.crlDb->rowCount(), 1);
    auto *crl = qobject_cast<pki_crl *>(lists.crlDb->findByName(ca));
    QVERIFY(crl);
    QCOMPARE(crl->revokedCount(), 1);
    QCOMPARE(crl->getRevoked(0).getSerial(), a1int(12));
    QCOMPARE(issuer->getCrlExpiry(), crl->getNextUpdate());
    // The alt-name box is ticked in both rows but enabled only for rsaca, so only that list gains
    // an issuer alt name extension.
    QCOMPARE(crl->getExtByNid(NID_issuer_alt_name).isValid(), hasSan);
    const QString file = path(ca + "_dialog.der");
    lists.crlDb->exportCrl(crl, file, false);
    const QByteArray verify =
        run({ "crl", "-inform", "DER", "-in", file, "-CAfile", ca + ".pem", "-noout" });
    QVERIFY2(verify.contains("verify OK"), verify.constData());
}

// Rejecting the dialog must leave no list and the CA's stored expiry unchanged.
void tst_db_crl::cancelledDialogChangesNothing()
{
    pki_x509 *issuer = importCa("rsaca");
    const a1time before = issuer->getCrlExpiry();
    whenModal([](QWidget *w) { qobject_cast<QDialog *>(w)->reject(); });
    lists.crlDb->issueCrl(issuer);
    QCOMPARE(lists.crlDb->rowCount(), 0);
    QCOMPARE(issuer->getCrlExpiry(), before);
    lists.crlDb->issueCrl(nullptr); // nothing at all
    QVERIFY(shell->errors.isEmpty());
}

// Equal dates are refused just like reversed ones. A leaf is refused because it cannot sign,
// whatever its dates.
void tst_db_crl::refusedIssueChangesNothing_data()
{
    QTest::addColumn<QString>("issuerName");
    QTest::addColumn<int>("lastYear");
    QTest::addColumn<int>("nextYear");
    QTest::addColumn<QString>("error");
    QTest::newRow("next before last") << "rsaca" << 2030 << 2029 << "下次更新必须在上次更新之后";
    QTest::newRow("same dates") << "rsaca" << 2030 << 2030 << "下次更新必须在上次更新之后";
    QTest::newRow("leaf cannot sign") << "rsaca11" << 2029 << 2030 << "不能签发吊销列表";
}

void tst_db_crl::refusedIssueChangesNothing()
{
    QFETCH(QString, issuerName);
    QFETCH(int, lastYear);
    QFETCH(int, nextYear);
    QFETCH(QString, error);
    importCa("rsaca");
    pki_x509 *issuer = cert(issuerName);
    const a1time before = issuer->getCrlExpiry();
    db_crl::IssueParams p;
    p.lastUpdate = at(lastYear, 1, 1);
    p.nextUpdate = at(nextYear, 1, 1);
    // errorOf runs the call and returns the error message it raised, or an empty string if it
    // raised none.
    const QString msg = errorOf([&] { lists.crlDb->makeCrl(issuer, p); });
    QVERIFY2(msg.contains(error), qPrintable(msg));
    QCOMPARE(lists.crlDb->rowCount(), 0);
    QCOMPARE(issuer->getCrlExpiry(), before);
}

// Gives the CA key its own password, cancels the one prompt that issuing raises, and then proves
// nothing was stored, in memory or after reopening.
void tst_db_crl::cancelledPasswordChangesNothing()
{
    pki_x509 *issuer = importCa("rsaca");
    shell->queuePassword("own key pw");
    issuer->getPrivKey()->setPassMode(passOwn);
    QCOMPARE(issuer->getPrivKey()->getOwnPass(), int(passOwn));
    const a1time before = issuer->getCrlExpiry();
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    // Any answer left over from switching the key to its own password is dropped, and the prompt
    // log is cleared, so only the issuing prompt is counted below.
    shell->answers.clear();
    shell->queueCancel();
    shell->prompts.clear();
    QVERIFY(!errorOf([&] { lists.crlDb->makeCrl(issuer, p); }).isEmpty());
    QCOMPARE(shell->prompts.size(), 1);
    QCOMPARE(lists.crlDb->rowCount(), 0);
    QCOMPARE(issuer->getCrlExpiry(), before);
    closeLists();
    openLists();
    QCOMPARE(lists.crlDb->rowCount(), 0);
    QCOMPARE(cert("rsaca")->getCrlExpiry(), before);
    // With the password the same request goes through.
    shell->queuePassword("own key pw");
    // Fetched again through cert() because reopening replaced the certificate objects.
    QVERIFY(lists.crlDb->makeCrl(cert("rsaca"), p));
    QCOMPARE(cert("rsaca")->getCrlExpiry(), p.nextUpdate);
}

// ---- importing and marking ----------------------------------------------------------

void tst_db_crl::importedCrlMarksCertificates()
{
    // A list made by the command line, with reasons, one serial we do not
    // hold (0x63) and no entry for leaf 12.
    rsaCaCrl("ext", "R\t491231235959Z\t300102030405Z,keyCompromise\t0B\tunknown\t/CN=x\n"
                    "R\t491231235959Z\t300607080910Z\t0D\tunknown\t/CN=y\n"
                    "R\t491231235959Z\t300607080910Z\t63\tunknown\t/CN=z\n");
    // A failure inside rsaCaCrl only left the helper, so stop here instead of importing a missing
    // file.
    if (QTest::currentTestFailed())
        return;

    importCa("rsaca");
    cert("rsaca11")->setTrust(trustAlways);
    cert("rsaca12")->setTrust(trustAlways);
    pki_crl *crl = loadCrl("ext.crl");
    QSignalSpy changes(lists.certDb, &QAbstractItemModel::dataChanged);
    // importPKI returns the stored item, which here is the very list passed in.
    QCOMPARE(lists.crlDb->importPKI(crl), static_cast<pki_base *>(crl));
    QCOMPARE(crl->getIssuer(), cert("rsaca"));
    // The views hear of the marks once per parent, over every row marked
    // and every column.
    QCOMPARE(changes.size(), 1);
    const QModelIndex from = changes.at(0).at(0).toModelIndex();
    const QModelIndex to = changes.at(0).at(1).toModelIndex();
    QCOMPARE(from.parent(), lists.certDb->indexOf(cert("rsaca")));
    QCOMPARE(to.parent(), from.parent());
    QCOMPARE(from.column(), 0);
    QCOMPARE(to.column(), lists.certDb->columnCount() - 1);
    for (const char *leaf : { "rsaca11", "rsaca13" }) {
        const int row = lists.certDb->indexOf(cert(leaf)).row();
        QVERIFY2(row >= from.row() && row <= to.row(), leaf);
    }
    QVERIFY(cert("rsaca11")->isRevoked());
    QCOMPARE(cert("rsaca11")->getRevocationDate(), a1time().setDateTime(2030, 1, 2, 3, 4, 5));
    QVERIFY(!cert("rsaca12")->isRevoked());
    QVERIFY(cert("rsaca13")->isRevoked());
    // Naming a certificate withdraws the operator's trust in it, as the
    // list shows.
    QCOMPARE(cert("rsaca11")->getTrust(), int(trustNone));
    QCOMPARE(cert("rsaca11")->columnData(4).toString(), QString::fromUtf8("不信任"));
    QCOMPARE(cert("rsaca12")->getTrust(), int(trustAlways));
    // Column 1 shows the issuer's name, and column 3 the entry count: three, including serial
    // 0x63, which matches no certificate here.
    QCOMPARE(lists.crlDb->data(lists.crlDb->index(0, 1)).toString(), QString("rsaca"));
    QCOMPARE(lists.crlDb->data(lists.crlDb->index(0, 3)).toString(), QString("3"));

    // Our export reads back in the command line with the same entries.
    lists.crlDb->exportCrl(crl, path("ext_again.pem"), true);
    // The comparison includes the entry for the serial no certificate here carries, so entries are
    // exported whether or not they match a certificate.
    QCOMPARE(opensslEntries("ext_again.pem"), opensslEntries("ext.crl"));
    QVERIFY(run({ "crl", "-in", "ext_again.pem", "-noout", "-text" }).contains("Key Compromise"));

    // The DSA leaves with the same serials are not touched.
    importCa("dsaca");
    // The DSA leaves carry the same serials 11 and 13 but another issuer, so the RSA list does not
    // touch them.
    QVERIFY(!cert("dsaca11")->isRevoked());
}

// Serials whose encoding needs a leading zero byte (0x80, 0x8000) or not
// (0xFF00 without, 0x7F) are matched by value, in both directions.
void tst_db_crl::serialsMatchByValue()
{
    // The certificate names below are the decimal serials: 0x7F is wide127, 0x80 is wide128,
    // 0x8000 is wide32768 and 0xFF00 is wide65280.
    const QList<int> serials = { 0x7F, 0x80, 0x8000, 0xFF00 };
    for (int serial : serials)
        QVERIFY(TestPki::issued(dir.path(), QString("wide%1").arg(serial),
                                QString("/CN=Wide %1").arg(serial), "rsaca", serial));
    // The index gives 0x80 plainly, 0xFF00 with a leading zero byte, and 7F80, which matches none
    // of the serials. So only wide128 and wide65280 must be marked.
    rsaCaCrl("wide", "R\t491231235959Z\t300102030405Z\t80\tunknown\t/CN=x\n"
                     "R\t491231235959Z\t300102030405Z\t00FF00\tunknown\t/CN=y\n"
                     "R\t491231235959Z\t300102030405Z\t7F80\tunknown\t/CN=z\n");
    if (QTest::currentTestFailed())
        return;

    importCa("rsaca");
    for (int serial : serials) {
        auto *c = new pki_x509(QString());
        c->loadFromFile(path(QString("wide%1.pem").arg(serial)));
        c->setIntName(QString("wide%1").arg(serial));
        lists.certDb->importPKI(c);
    }
    lists.crlDb->importPKI(loadCrl("wide.crl"));
    QVERIFY(!cert("wide127")->isRevoked());
    QVERIFY(cert("wide128")->isRevoked());
    QVERIFY(!cert("wide32768")->isRevoked());
    QVERIFY(cert("wide65280")->isRevoked());
    QVERIFY(!cert("rsaca11")->isRevoked());
}

// Shows that a list's mark is rebuilt in memory at each opening but never written into the
// certificate's own record.
void tst_db_crl::marksComeBackAtOpenButAreNeverSaved()
{
    pki_x509 *issuer = importCa("rsaca");
    cert("rsaca11")->revoke(at(2030, 1, 1));
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    QVERIFY(lists.crlDb->makeCrl(issuer, p));
    // The operator's own revocation of 11 is taken back and stored.
    cert("rsaca11")->setRevoked(false);
    lists.certDb->savePKI(cert("rsaca11"));

    closeLists();
    openLists();
    // The list marks it again in memory ...
    QVERIFY(cert("rsaca11")->isRevoked());
    QVERIFY(cert("rsaca11")->isMarkedByList());
    // ... and an unrelated save (trust), the certificate list's own, does
    // not store that mark.
    cert("rsaca11")->setTrust(2);
    lists.certDb->savePKI(cert("rsaca11"));
    QVERIFY(cert("rsaca11")->isRevoked());
    // The CRL list and its tester are dropped, and the certificate list is built alone, so no list
    // can mark 11 again. What remains is exactly what the record stored: no revocation, but trust
    // 2.
    delete lists.crlDb;
    lists.crlDb = nullptr;
    crlTester.reset();
    delete lists.certDb;
    lists.certDb = new db_x509(dbName, mainwin, &lists);
    QVERIFY(!cert("rsaca11")->isRevoked());
    QCOMPARE(cert("rsaca11")->getTrust(), 2);
    // Recreated so the session finds a CRL list when it ends.
    lists.crlDb = new db_crl(dbName, mainwin, &lists);
}

// A list's mark withdraws the operator's trust for as long as it lasts:
// deleting the list gives the trust back at once, as reopening would, and
// a save while the mark lasts keeps the setting in the record.
void tst_db_crl::deletedListGivesBackTheTrustItWithdrew()
{
    rsaCaCrl("trust", "R\t491231235959Z\t300102030405Z\t0B\tunknown\t/CN=x\n");
    if (QTest::currentTestFailed())
        return;
    importCa("rsaca");
    // The trust is set through the certificate list, and the test expects it to show as always
    // trusted once the list is gone.
    QVERIFY(lists.certDb->applyTrust(cert("rsaca11"), trustAlways));
    const auto trustShown = [this] {
        return lists.certDb->data(lists.certDb->indexOf(cert("rsaca11")).siblingAtColumn(4)).toString();
    };
    pki_crl *crl = loadCrl("trust.crl");
    lists.crlDb->importPKI(crl);
    QVERIFY(cert("rsaca11")->isRevoked());
    QCOMPARE(trustShown(), QString::fromUtf8("不信任"));
    // An unrelated save while marked (the CA data) stores the setting.
    cert("rsaca11")->setCrlDays(12);
    lists.certDb->savePKI(cert("rsaca11"));

    QSignalSpy rows(lists.certDb, &QAbstractItemModel::dataChanged);
    // Deleting the list must unmark the leaf and notify the views, without waiting for a
    // reopening.
    lists.crlDb->deleteItem(crl);
    QVERIFY(!cert("rsaca11")->isRevoked());
    QVERIFY(!rows.isEmpty());
    QCOMPARE(trustShown(), QString::fromUtf8("永远信任"));
    QCOMPARE(cert("rsaca11")->calcEffTrust(), int(trustAlways));
    // The trust dialog shows it, and accepting it unchanged stores nothing.
    bool always = false;
    // trust2 is the button that must be checked for trust-always. Accepting without a change must
    // leave the stored record as it was.
    whenModal([&](QWidget *w) {
        always = w->findChild<QRadioButton *>("trust2")->isChecked();
        static_cast<QDialog *>(w)->accept();
    });
    // setTrust acts on the current index, so the leaf is made current first and cleared
    // afterwards.
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("rsaca11")));
    lists.certDb->setTrust();
    lists.certDb->setCurrentIdx(QModelIndex());
    QVERIFY(always);

    closeLists();
    openLists();
    QVERIFY(!cert("rsaca11")->isRevoked());
    QCOMPARE(cert("rsaca11")->getTrust(), int(trustAlways));
    // The CRL days saved while the leaf was marked survive reopening, and so does the trust.
    QCOMPARE(cert("rsaca11")->getCrlDays(), 12);
    QCOMPARE(trustShown(), QString::fromUtf8("永远信任"));
}

// Two lists count as duplicates only when their encodings are equal. Same issuer and dates with a
// different entry is not enough.
void tst_db_crl::duplicatesAreEqualEncodings()
{
    pki_x509 *issuer = importCa("rsaca");
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    pki_crl *first = lists.crlDb->makeCrl(issuer, p);
    QVERIFY(first);
    lists.crlDb->exportCrl(first, path("first.der"), false);
    // Same issuer and dates, another entry: a list of its own.
    cert("rsaca12")->revoke(at(2030, 1, 1));
    pki_crl *second = lists.crlDb->makeCrl(issuer, p);
    QVERIFY(second);
    QCOMPARE(lists.crlDb->rowCount(), 2);
    QVERIFY(boxes.isEmpty());

    pki_crl *again = loadCrl("first.der");
    // The counter is read after loading the copy. A drop of one means the rejected copy was freed,
    // and importPKI returned the stored first list instead.
    const int before = pki_base::getCounter();
    QCOMPARE(lists.crlDb->importPKI(again), static_cast<pki_base *>(first));
    QCOMPARE(boxes, QStringList("数据库中已有此吊销列表：\n'rsaca'\n不能再导入"));
    QCOMPARE(pki_base::getCounter(), before - 1);
    QCOMPARE(lists.crlDb->rowCount(), 2);
}

void tst_db_crl::exportNeverWritesTheDatabase()
{
    pki_x509 *issuer = importCa("rsaca");
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    pki_crl *crl = lists.crlDb->makeCrl(issuer, p);
    QVERIFY(crl);
    QVERIFY(QDir(dir.path()).mkpath("sub"));
    const QByteArray before = TestFiles::readAll(dbName);
    // Both paths name the open database, one through sub/.. and one through its lock file. Export
    // must refuse each with a message about the currently open database.
    const QString throughParent = path("sub/../" + QFileInfo(dbName).fileName());
    for (const QString &name : { throughParent, dbName + ".lock" }) {
        const QString msg = errorOf([&] { lists.crlDb->exportCrl(crl, name, true); });
        QVERIFY2(msg.contains("当前打开的数据库"), qPrintable(msg));
    }
    QCOMPARE(TestFiles::readAll(dbName), before);
}

// A list signed with no next update must show an empty date column (column 4) while its name
// column still has text.
void tst_db_crl::crlWithoutNextUpdateShowsNoDate()
{
    pki_x509 *issuer = importCa("rsaca");
    auto *crl = new pki_crl(QString());
    crl->createCrl("open ended", issuer);
    crl->setLastUpdate(at(2029, 1, 1));
    crl->sign(issuer->getPrivKey(), EVP_sha256());
    lists.crlDb->importPKI(crl);
    QCOMPARE(lists.crlDb->data(lists.crlDb->index(0, 4)).toString(), QString());
    QVERIFY(!lists.crlDb->data(lists.crlDb->index(0, 0)).toString().isEmpty());
}

void tst_db_crl::issuerLeavesAndCrlBeforeIssuer()
{
    pki_x509 *issuer = importCa("rsaca");
    cert("rsaca13")->revoke(at(2030, 1, 1));
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    pki_crl *crl = lists.crlDb->makeCrl(issuer, p);
    lists.crlDb->exportCrl(crl, path("early.pem"), true);
    // forgetIssuer unlinks the list, and column 1 then shows the unknown-issuer text.
    lists.crlDb->forgetIssuer(issuer);
    QVERIFY(!crl->getIssuer());
    QCOMPARE(lists.crlDb->data(lists.crlDb->index(0, 1)).toString(), QString("未知"));

    // A fresh database: the list arrives before its CA, unlinked until the
    // CA comes; then it links and marks at once, the CA's leaves marked as
    // they come after it, as the next opening does.
    closeLists();
    // A fresh database file, so the list is imported while its CA is not yet present.
    nextDatabase();
    openLists();
    pki_crl *early = loadCrl("early.pem");
    lists.crlDb->importPKI(early);
    QVERIFY(!early->getIssuer());
    QCOMPARE(lists.crlDb->data(lists.crlDb->index(0, 1)).toString(), QString("未知"));
    // Importing the CA links the waiting list at once and marks leaf 13, which arrives after the
    // CA.
    importCa("rsaca");
    QCOMPARE(early->getIssuer(), cert("rsaca"));
    QCOMPARE(lists.crlDb->data(lists.crlDb->index(0, 1)).toString(), QString("rsaca"));
    QVERIFY(cert("rsaca13")->isRevoked());
    QVERIFY(!cert("rsaca12")->isRevoked());
    closeLists();
    openLists();
    QVERIFY(cert("rsaca13")->isRevoked());
    QVERIFY(!cert("rsaca12")->isRevoked());
    auto *linked = qobject_cast<pki_crl *>(lists.crlDb->getRootItem()->child(0));
    QCOMPARE(linked->getIssuer(), cert("rsaca"));

    // The CA leaves and comes back: the list follows it.
    lists.certDb->deleteItem(cert("rsaca"));
    QVERIFY(!linked->getIssuer());
    auto *again = new pki_x509(QString());
    again->loadFromFile(path("rsaca.pem"));
    again->setIntName("rsaca");
    lists.certDb->importPKI(again);
    QCOMPARE(linked->getIssuer(), cert("rsaca"));
    QVERIFY(cert("rsaca13")->isRevoked());
}

// Stores three lists and corrupts the middle one's body on disk. Reopening must still load the
// other two, in their order.
void tst_db_crl::badRecordDoesNotStopOthers()
{
    pki_x509 *issuer = importCa("rsaca");
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    QVERIFY(lists.crlDb->makeCrl(issuer, p));
    // A record whose body is no list, then another good list.
    auto *broken = new pki_crl(QString());
    broken->setIntName("broken");
    QVERIFY(broken);
    {
        auto *bad = new pki_crl(QString());
        bad->createCrl("bad", issuer);
        bad->setLastUpdate(at(2029, 1, 1));
        bad->sign(issuer->getPrivKey(), EVP_sha256());
        lists.crlDb->importPKI(bad);
    }
    delete broken;
    p.nextUpdate = at(2032, 1, 1);
    QVERIFY(lists.crlDb->makeCrl(issuer, p));
    closeLists();
    // Damage the middle record's body in place: its DER tag becomes junk.
    QByteArray file = TestFiles::readAll(dbName);
    // From here on, `at` is a byte offset in the file and hides the date helper. The first 0x30
    // after the name is taken as the start of the list's DER body.
    const int at = file.indexOf("bad");
    QVERIFY(at > 0);
    const int body = file.indexOf(char(0x30), at + 3);
    QVERIFY(body > at);
    file[body] = char(0x01);
    QVERIFY(TestFiles::writeAll(dbName, file));
    openLists();
    QCOMPARE(lists.crlDb->itemNames(), QStringList({ "rsaca", "rsaca_1" }));
}

// A list whose decode leaves an error queued (an entry extension the
// library cannot parse) followed by ordinary lists: every later import and
// issue works, and the database opens again with all of them.
void tst_db_crl::oddListLocksNothing()
{
    // Hand-made: one entry carries an empty certificate-issuer extension.
    QVERIFY(TestFiles::writeAll(
        path("odd.crl"),
        QByteArray::fromHex(
            "308198308180020101300d06092a864886f70d01010b05003027310b30090603550406130255533118"
            "301606035504030c0f63727970746f6772617068792e696f180f32303135303130313030303030305a"
            "180f32303136303130313030303030305a3021301f020100180f32303135303130313030303030305a"
            "300930070603551d1d0400300d06092a864886f70d01010b0500030400010203")));
    // After this hand-made list is imported, issuing and importing must keep working, and
    // reopening must load every record type.
    pki_x509 *issuer = importCa("rsaca");
    QVERIFY(lists.crlDb->importFile(path("odd.crl")));
    db_crl::IssueParams p;
    p.lastUpdate = at(2029, 1, 1);
    p.nextUpdate = at(2031, 1, 1);
    QVERIFY(lists.crlDb->makeCrl(issuer, p));
    // Importing the same file again is not refused: a duplicate still yields an item, and the row
    // count stays at two.
    QVERIFY(lists.crlDb->importFile(path("odd.crl")) != nullptr);
    QCOMPARE(lists.crlDb->rowCount(), 2);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
    closeLists();
    openLists();
    QCOMPARE(lists.crlDb->itemNames(), QStringList({ "odd", "rsaca" }));
    // Keys still load after the odd list, so reading the other record types goes on.
    QVERIFY(lists.keyDb->rowCount() > 0);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join("\n")));
}

// A list read from a file that cannot be stored (full disk) is freed.
void tst_db_crl::failedImportLeavesNoItem()
{
    // While the FailingWrites object is alive, writes fail as on a full disk. The import must
    // report an error, add no row, and free the list it read, so the object counter returns to its
    // earlier value.
    rsaCaCrl("full.crl", QByteArray());
    const int before = pki_base::getCounter();
    QString err;
    {
        FailingWrites full(FailingWrites::DiskFull);
        err = errorOf([&] { lists.crlDb->importFile(path("full.crl")); });
    }
    QVERIFY(!err.isEmpty());
    QCOMPARE(lists.crlDb->rowCount(), 0);
    QCOMPARE(pki_base::getCounter(), before);
}

// With no item under the cursor, the menu offers only the import entry. The popup is closed by the
// callback, so popupMenu returns.
void tst_db_crl::menuOnEmptySpace()
{
    QStringList entries;
    ModalDriver::whenPopup([&entries](QMenu *m) {
        for (QAction *a : m->actions())
            entries << a->text();
        m->close();
    });
    lists.crlDb->popupMenu(nullptr, QModelIndex());
    QCOMPARE(entries, QStringList("导入"));
}

// The tab's import takes the road of every other tab: the files chosen
// together meet in the collector, and their directory becomes the working
// directory.
void tst_db_crl::tabImportGoesThroughTheCollector()
{
    // Two lists from different CAs are imported together, through one file dialog and one
    // collector.
    rsaCaCrl("first", "");
    QVERIFY(TestFiles::writeAll(path("second.txt"), ""));
    QVERIFY(TestFiles::writeAll(path("second.cnf"),
                                "[ca]\ndefault_ca=d\n[d]\ndatabase=second.txt\ndefault_md=sha256\n"
                                "default_crl_days=30\n"));
    QVERIFY(!run({ "ca", "-config", "second.cnf", "-gencrl", "-keyfile", "dsaca.key", "-cert",
                   "dsaca.pem", "-out", "second.crl" }).isNull());
    // The working directory starts at "/" so the change to the chosen directory can be seen.
    shell->workDir = "/";
    QString caption;
    int pending = -1;
    whenModal([&](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QVERIFY(fd);
        caption = fd->windowTitle();
        // Registered before the file dialog is accepted, so it catches the collector dialog that
        // the accepted dialog leads to. It records how many files are waiting, then confirms them.
        whenModal([&](QWidget *w2) {
            auto *im = qobject_cast<ImportMulti *>(w2);
            QVERIFY(im);
            pending = im->entries();
            im->butOk->click();
        });
        fd->setDirectory(dir.path());
        // Both names are quoted in one line, which selects the two files at once.
        fd->findChild<QLineEdit *>("fileNameEdit")->setText("\"first.crl\" \"second.crl\"");
        static_cast<QDialog *>(fd)->accept(); // QFileDialog::accept
    });
    lists.crlDb->load();
    QCOMPARE(caption, QString("导入证书吊销列表"));
    QCOMPARE(pending, 2);
    QCOMPARE(lists.crlDb->rowCount(), 2);
    QCOMPARE(shell->workDir, dir.path());
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
}

// A CA that never issued a list shows no expiry date; once a list of its
// own is held, the column shows when it runs out.
void tst_db_crl::revocationColumnOfACaWithoutList()
{
    // An empty index gives a valid list signed by rsaca with no entries.
    rsaCaCrl("column", "");
    importCa("rsaca");
    auto column = [this](const char *name) {
        // Column 5 of the certificate list is the revocation column for the certificate in the
        // given row.
        return lists.certDb->data(lists.certDb->indexOf(cert(name)).siblingAtColumn(5)).toString();
    };
    QCOMPARE(column("rsaca"), QString("尚未生成吊销列表"));
    // A leaf is no CA, so its revocation column stays empty.
    QCOMPARE(column("rsaca11"), QString()); // no CA
    pki_crl *crl = loadCrl("column.crl");
    lists.crlDb->importPKI(crl);
    QCOMPARE(crl->getIssuer(), cert("rsaca"));
    // Once the imported list links to the CA, the column changes from the not-yet-issued text to a
    // validity line.
    QVERIFY2(column("rsaca").startsWith("吊销列表有效期："), qPrintable(column("rsaca")));
}

QTEST_MAIN(tst_db_crl)
#include "tst_db_crl.moc"
