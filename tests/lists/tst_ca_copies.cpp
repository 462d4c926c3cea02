#include <QtTest>

#include <QMainWindow>
#include <QTemporaryDir>

#include <memory>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "ListSession.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_x509.h"
#include "oidFiles.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"

// Copies of one CA: a CA renewed with its key, or a root re-issued with its
// key, next to the original. They issue under one name and key, so they
// must never give a serial twice, and a revocation list of either speaks
// for what the other signed.
namespace {

const QString DBPASS = "database pw";

pki_x509 *makeCert(const QString &cn, const QString &issuerCn, EVP_PKEY *subj, EVP_PKEY *iss,
                   long serial, bool ca, long days)
{
    auto *c = new pki_x509(TestPki::certificate(cn, issuerCn, subj, iss, serial, days,
                                                ca ? TestPki::Constraints::Ca
                                                   : TestPki::Constraints::Leaf));
    c->setIntName(cn);
    c->setTrust(trustInherit);
    return c;
}

}

class tst_ca_copies : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void serialsUniqueAcrossCopies_data();
    void serialsUniqueAcrossCopies();
    void listsOfBothCopies_data();
    void listsOfBothCopies();
    void revocationColumnOfCopies_data();
    void revocationColumnOfCopies();
    void wizardRefusesSerialInUse_data();
    void wizardRefusesSerialInUse();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    pki_x509 *cert(const QString &name) const
    {
        return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
    }
    void importKeys();
    // "Root" (serial 1) and the CA "Inter" (2) under it.
    void importRootAndInter();
    // A leaf named and called cn, signed through the wizard by the CA of
    // that internal name, without key identifiers.
    pki_x509 *signWith(const QString &ca, const QString &cn);
    // A second copy of ca, renewed or (the root) re-issued with its key;
    // its internal name, empty when none was made.
    QString copyOf(const QString &ca, bool renew);
    // A certificate wizard over the lists with the key of that name chosen,
    // the subject CN=cn and no key identifiers.
    std::unique_ptr<NewX509> wizard(const QString &key, const QString &cn);
    // What the revocation column shows for the certificate of that name.
    QString revocationColumn(const QString &name) const;
    // The serials of the certificates under ca's name and key, in list
    // order; fails when one repeats.
    QStringList serialsUnder(pki_x509 *ca);
    // Every certificate of the list into name.pem, in list order; their
    // internal names.
    QStringList exportAll();
    // A new database holding the certificates of names (with the keys).
    void importInto(const QStringList &names);

    QTemporaryDir dir;
    EvpPkeyPtr kRoot, kInter, kLeaf;
};

void tst_ca_copies::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    kRoot.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    kInter.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    kLeaf.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    QVERIFY(kRoot && kInter && kLeaf);
    const QList<QPair<QString, EVP_PKEY *>> keys{
        { "root", kRoot.get() }, { "inter", kInter.get() }, { "leaf", kLeaf.get() }
    };
    for (const auto &k : keys) {
        BIO *b = BIO_new_file(path(k.first + ".key").toLocal8Bit().constData(), "w");
        QVERIFY(b);
        QCOMPARE(PEM_write_bio_PrivateKey(b, k.second, nullptr, nullptr, 0, nullptr, nullptr), 1);
        BIO_free(b);
    }
    // The validity question (a leaf cut to its CA's) is answered "继续(&C)".
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

void tst_ca_copies::init()
{
    beginSession(dir.path(), DBPASS, { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD });
    openLists();
}

void tst_ca_copies::cleanup()
{
    endSession();
}

void tst_ca_copies::importKeys()
{
    for (const QString name : { "root", "inter", "leaf" }) {
        auto *k = new pki_key();
        k->loadFromFile(path(name + ".key"));
        k->setIntName(name);
        lists.keyDb->importPKI(k);
    }
}

void tst_ca_copies::importRootAndInter()
{
    lists.certDb->importPKI(makeCert("Root", "Root", kRoot.get(), kRoot.get(), 1, true, 3650));
    lists.certDb->importPKI(makeCert("Inter", "Root", kInter.get(), kRoot.get(), 2, true, 3000));
}

QString tst_ca_copies::copyOf(const QString &ca, bool renew)
{
    if (renew) {
        a1time from, to;
        to.setNow(200L * 86400);
        if (!lists.certDb->renewCert(cert(ca), from, to))
            return QString();
    } else {
        // Serial 04, valid longer than the old root: what the old one
        // signed moves under it.
        lists.certDb->importPKI(makeCert("Root", "Root", kRoot.get(), kRoot.get(), 4, true, 7300));
    }
    return ca + "_1";
}

std::unique_ptr<NewX509> tst_ca_copies::wizard(const QString &key, const QString &cn)
{
    NewX509Settings settings;
    std::unique_ptr<NewX509> w(new NewX509(mainwin, lists.certDb->getWizardSources(), settings));
    w->setupCertMode();
    w->usedKeysToo->setChecked(true);
    w->keyList->setCurrentIndex(w->keyList->findText(key + " (RSA)"));
    w->commonName->setText(cn);
    w->description->setText(cn);
    w->subKey->setChecked(false);
    w->authKey->setChecked(false);
    return w;
}

QString tst_ca_copies::revocationColumn(const QString &name) const
{
    const QModelIndex idx = lists.certDb->indexOf(cert(name));
    return lists.certDb->data(idx.siblingAtColumn(5), Qt::DisplayRole).toString();
}

pki_x509 *tst_ca_copies::signWith(const QString &ca, const QString &cn)
{
    std::unique_ptr<NewX509> w = wizard("leaf", cn);
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText(ca));
    if (w->selectedSigner() != cert(ca))
        return nullptr;
    pki_x509 *c = lists.certDb->newCert(w.get());
    if (!shell->errors.isEmpty())
        qWarning() << shell->errors;
    return c;
}

QStringList tst_ca_copies::serialsUnder(pki_x509 *ca)
{
    const QList<pki_x509 *> copies = lists.certDb->caCopies(ca);
    QStringList serials;
    for (pki_base *item : lists.certDb->allItems()) {
        auto *c = qobject_cast<pki_x509 *>(item);
        if (c && c->getIssuer() == ca->getSubject() && copies.contains(c->getSigner()))
            serials << c->getSerial().toHex();
    }
    for (const QString &s : serials)
        if (serials.count(s) > 1)
            qWarning() << "serial" << s << "given twice under" << ca->getIntName();
    return serials;
}

QStringList tst_ca_copies::exportAll()
{
    QStringList names;
    for (pki_base *item : lists.certDb->allItems()) {
        auto *c = qobject_cast<pki_x509 *>(item);
        c->writeCert(path(c->getIntName() + ".pem"), true, false);
        names << c->getIntName();
    }
    return names;
}

void tst_ca_copies::importInto(const QStringList &names)
{
    closeLists();
    nextDatabase();
    openLists();
    importKeys();
    for (const QString &name : names) {
        auto *c = new pki_x509();
        c->loadFromFile(path(name + ".pem"));
        c->setIntName(name);
        lists.certDb->importPKI(c);
    }
}

// ---- serials -----------------------------------------------------------------------

void tst_ca_copies::serialsUniqueAcrossCopies_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("renew");     // else the root is re-issued with its key
    QTest::addColumn<bool>("oldFirst");  // which copy signs first
    QTest::addColumn<QStringList>("serials");
    // Each copy signs in turn: twice, then once more each after reopening,
    // then once more each in a new database that imported everything
    // (leaves first). "Inter" (2) has issued 03, Root 03 as well; the
    // renewed "Inter_1" got 03 from Root, the re-issued root took 04 by
    // hand.
    const QStringList renewed{ "04", "05", "06", "07", "08", "09", "0A", "0B" };
    const QStringList reissued{ "05", "06", "07", "08", "09", "0A", "0B", "0C" };
    QTest::newRow("renewed CA, old copy first") << "Inter" << true << true << renewed;
    QTest::newRow("renewed CA, new copy first") << "Inter" << true << false << renewed;
    QTest::newRow("re-issued root, old copy first") << "Root" << false << true << reissued;
    QTest::newRow("re-issued root, new copy first") << "Root" << false << false << reissued;
}

void tst_ca_copies::serialsUniqueAcrossCopies()
{
    QFETCH(QString, ca);
    QFETCH(bool, renew);
    QFETCH(bool, oldFirst);
    QFETCH(QStringList, serials);
    importKeys();
    importRootAndInter();
    pki_x509 *first = signWith(ca, "before");
    QVERIFY(first);
    QCOMPARE(first->getSerial().toHex(), QString("03"));

    const QString copyName = copyOf(ca, renew);
    QVERIFY(cert(copyName));
    QCOMPARE(lists.certDb->caCopies(cert(ca)).size(), 2);

    const QString a = oldFirst ? ca : copyName, b = oldFirst ? copyName : ca;
    QStringList got;
    int n = 0;
    auto sign = [&](const QString &signer) {
        pki_x509 *c = signWith(signer, QString("leaf %1").arg(++n));
        got << (c ? c->getSerial().toHex() : QString("none"));
    };
    sign(a);
    sign(b);
    sign(a);
    sign(b);
    QCOMPARE(got, serials.mid(0, 4));

    closeLists();
    openLists();
    sign(a);
    sign(b);
    QCOMPARE(got, serials.mid(0, 6));
    QStringList under = serialsUnder(cert(ca));
    QCOMPARE(QSet<QString>(under.cbegin(), under.cend()).size(), under.size());

    // Leaves before their CAs: the import rule alone sets the counters.
    QStringList names = exportAll();
    std::reverse(names.begin(), names.end());
    importInto(names);
    QCOMPARE(lists.certDb->caCopies(cert(ca)).size(), 2);
    // Each copy counts on from the last serial any of them gave.
    for (pki_x509 *copy : lists.certDb->caCopies(cert(ca)))
        QCOMPARE(copy->getCaSerial().toHex(), serials.at(6));
    sign(a);
    sign(b);
    QCOMPARE(got, serials);
    under = serialsUnder(cert(ca));
    QCOMPARE(QSet<QString>(under.cbegin(), under.cend()).size(), under.size());
    // Every copy's stored counter is the next serial.
    closeLists();
    openLists();
    a1int next;
    next.setHex(serials.last());
    ++next;
    for (pki_x509 *copy : lists.certDb->caCopies(cert(ca)))
        QCOMPARE(copy->getCaSerial().toHex(), next.toHex());
}

// ---- revocation lists ------------------------------------------------------------

void tst_ca_copies::listsOfBothCopies_data()
{
    QTest::addColumn<bool>("authKeyId");
    QTest::newRow("lists without key identifier") << false;
    QTest::newRow("lists naming their issuer") << true;
}

void tst_ca_copies::listsOfBothCopies()
{
    QFETCH(bool, authKeyId);
    importKeys();
    importRootAndInter();
    // The renewed copy is valid for less time than the old one: what it
    // signs without key identifiers links to the old one.
    a1time from, to;
    to.setNow(200L * 86400);
    pki_x509 *renewed = lists.certDb->renewCert(cert("Inter"), from, to);
    QVERIFY(renewed);
    // a and c by the old copy, b and d by the renewed one.
    const QStringList leaves{ "a", "b", "c", "d", "e" };
    for (const QString &leaf : leaves.mid(0, 4))
        QVERIFY(signWith(leaf == "a" || leaf == "c" ? "Inter" : "Inter_1", leaf));
    // e by the renewed one too, naming it by issuer and serial.
    X509Ptr e(TestPki::certificate("e", "Inter", kLeaf.get(), kInter.get(), 0x20, 365,
                                   TestPki::Constraints::Leaf));
    QVERIFY(e);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, renewed->getCert(), e.get(), nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&ctx);
    X509_EXTENSION *akid = X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier,
                                               "issuer:always");
    QVERIFY(akid);
    QCOMPARE(X509_add_ext(e.get(), akid, -1), 1);
    X509_EXTENSION_free(akid);
    QVERIFY(X509_sign(e.get(), kInter.get(), EVP_sha256()) > 0);
    auto *eCert = new pki_x509(e.release());
    eCert->setIntName("e");
    lists.certDb->importPKI(eCert);
    QCOMPARE(cert("b")->getSigner(), cert("Inter"));
    QCOMPARE(cert("e")->getSigner(), cert("Inter_1"));
    const QStringList revokedLeaves{ "b", "c", "e" };
    for (const QString &leaf : revokedLeaves) {
        cert(leaf)->setRevoked(true);
        lists.certDb->savePKI(cert(leaf));
    }
    const QStringList names = exportAll();
    const QStringList copies{ "Inter", "Inter_1" };
    for (const QString &copy : copies) {
        db_crl::IssueParams p;
        // Lists of the same content by the same key would be one list.
        p.lastUpdate.setNow(copy == "Inter" ? -3600 : -7200);
        p.nextUpdate.setNow(30L * 86400);
        p.digest = EVP_sha256();
        p.authKeyId = authKeyId;
        pki_crl *crl = lists.crlDb->makeCrl(cert(copy), p);
        QVERIFY(crl);
        crl->writeCrl(path(copy + ".crl"), true);
        // A list naming its issuer is checked through that copy; one that
        // names none through whichever copy the command line takes.
        QByteArray chain = TestFiles::readAll(path("Root.pem")) + TestFiles::readAll(path(copy + ".pem"));
        if (!authKeyId)
            chain += TestFiles::readAll(path((copy == "Inter" ? "Inter_1" : "Inter") + QString(".pem")));
        QVERIFY(TestFiles::writeAll(path(copy + "-chain.pem"), chain));
    }
    // Neither copy claims to have made no list: each list speaks for both
    // unless it names its issuer.
    for (const QString &copy : copies) {
        const QModelIndex idx = lists.certDb->indexOf(cert(copy));
        const QString shown = lists.certDb->data(idx.sibling(idx.row(), 5), Qt::DisplayRole).toString();
        QVERIFY2(!shown.contains(QString::fromUtf8("尚未生成吊销列表")), qPrintable(copy + ": " + shown));
    }

    // What the command line makes of each list, and what the program marks
    // when it reads the list beside the certificates alone.
    for (const QString &copy : copies) {
        QHash<QString, bool> revoked;
        for (const QString &leaf : leaves) {
            QByteArray out;
            TestFiles::openssl({ "verify", "-crl_check", "-CAfile", copy + "-chain.pem", "-CRLfile",
                                 copy + ".crl", leaf + ".pem" },
                               dir.path(), &out);
            revoked.insert(leaf, out.contains("certificate revoked"));
            if (authKeyId && copy == "Inter" && leaf == "e") {
                // e names the renewed copy: the old one's list is not about
                // it.
                QVERIFY2(out.contains("unable to get local issuer certificate"), out.constData());
                continue;
            }
            QVERIFY2(out.contains(": OK") || out.contains("certificate revoked"), out.constData());
            QCOMPARE(revoked.value(leaf), revokedLeaves.contains(leaf));
        }
        importInto(names);
        auto *crl = new pki_crl();
        crl->loadFromFile(path(copy + ".crl"));
        lists.crlDb->importPKI(crl);
        for (const QString &leaf : leaves)
            QVERIFY2(cert(leaf)->isRevoked() == revoked.value(leaf), qPrintable(copy + " " + leaf));
    }
}

void tst_ca_copies::revocationColumnOfCopies_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("renew");      // else the root is re-issued with its key
    QTest::addColumn<QStringList>("issuing"); // the copies that make a list, in turn
    QTest::newRow("intermediate renewed before any list, list from the original")
        << "Inter" << true << QStringList{ "Inter" };
    QTest::newRow("intermediate renewed before any list, list from the renewed copy")
        << "Inter" << true << QStringList{ "Inter_1" };
    QTest::newRow("root re-issued, list from the re-issued root")
        << "Root" << false << QStringList{ "Root_1" };
    QTest::newRow("intermediate renewed, the later of two lists")
        << "Inter" << true << QStringList{ "Inter", "Inter_1" };
}

void tst_ca_copies::revocationColumnOfCopies()
{
    QFETCH(QString, ca);
    QFETCH(bool, renew);
    QFETCH(QStringList, issuing);
    importKeys();
    importRootAndInter();
    const QString copyName = copyOf(ca, renew);
    QVERIFY(cert(copyName));
    QCOMPARE(lists.certDb->caCopies(cert(ca)).size(), 2);
    const QString none = QString::fromUtf8("尚未生成吊销列表");
    QCOMPARE(revocationColumn(ca), none);
    QCOMPARE(revocationColumn(copyName), none);

    // Each list is valid for another number of days, none of them the
    // copies' 30, and made an hour after the one before.
    QString shown;
    for (int i = 0; i < issuing.size(); i++) {
        db_crl::IssueParams p;
        p.lastUpdate.setNow(long(i - issuing.size()) * 3600);
        p.nextUpdate.setNow(long(45 + 20 * i) * 86400);
        p.digest = EVP_sha256();
        QVERIFY(lists.crlDb->makeCrl(cert(issuing.at(i)), p));
        shown = QString::fromUtf8("吊销列表有效期：") + p.nextUpdate.toDateString();
    }
    for (int pass = 0; pass < 2; pass++) {
        for (const QString &name : { ca, copyName })
            QVERIFY2(revocationColumn(name) == shown,
                     qPrintable(QString("%1, pass %2: %3").arg(name).arg(pass).arg(revocationColumn(name))));
        closeLists();
        openLists();
    }
}

void tst_ca_copies::wizardRefusesSerialInUse_data()
{
    QTest::addColumn<QString>("signer"); // empty: a new root over the root's key
    QTest::addColumn<QString>("serial"); // typed for a new root
    QTest::addColumn<int>("rootCounter"); // 0: as the import rule left it
    QTest::addColumn<bool>("stranger");  // a certificate under Inter's name by another key holds 04
    QTest::addColumn<QString>("holder"); // named by the refusal; empty: accepted
    QTest::addColumn<QString>("made");   // the serial the accepted certificate got

    // Root (01) signed Inter (02); Inter signed "before" (03) and counts on
    // at 04; Root counts on at 03.
    QTest::newRow("new root, the old root's own serial") << "" << "01" << 0 << false << "Root" << "";
    QTest::newRow("new root, a serial the old root gave") << "" << "0002" << 0 << false << "Inter" << "";
    QTest::newRow("new root, a serial in use under another name, the old root's next")
        << "" << "03" << 0 << false << "" << "03";
    QTest::newRow("signed by Inter, its next serial held under its name by another key")
        << "Inter" << "" << 0 << true << "stranger" << "";
    QTest::newRow("signed by Inter, the counter's serial") << "Inter" << "" << 0 << false << "" << "04";
    QTest::newRow("signed by Root, the counter at Root's own serial")
        << "Root" << "" << 1 << false << "" << "03";
}

void tst_ca_copies::wizardRefusesSerialInUse()
{
    QFETCH(QString, signer);
    QFETCH(QString, serial);
    QFETCH(int, rootCounter);
    QFETCH(bool, stranger);
    QFETCH(QString, holder);
    QFETCH(QString, made);
    importKeys();
    importRootAndInter();
    QVERIFY(signWith("Inter", "before"));
    if (stranger) {
        pki_x509 *s = makeCert("stranger", "Inter", kLeaf.get(), kLeaf.get(), 4, false, 365);
        lists.certDb->importPKI(s);
        QCOMPARE(s->getSigner(), nullptr);
    }
    if (rootCounter)
        cert("Root")->setCaSerial(a1int(rootCounter));
    QCOMPARE(cert("Inter")->getCaSerial().toHex(), QString("04"));

    QStringList boxes;
    MessageBox::setAnswerer([&](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
    struct Restore {
        ~Restore()
        {
            MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
        }
    } restore;
    std::unique_ptr<NewX509> w = signer.isEmpty() ? wizard("root", "Root") : wizard("leaf", "new leaf");
    w->description->setText("new");
    if (signer.isEmpty()) {
        // The old root's subject, CN=Root alone.
        w->countryName->clear();
        w->serialNr->setText(serial);
    } else {
        w->foreignSignRB->setChecked(true);
        w->certList->setCurrentIndex(w->certList->findText(signer));
        QCOMPARE(w->selectedSigner(), cert(signer));
    }
    const int before = lists.certDb->allItems().size();
    QSignalSpy accepted(w.get(), &QDialog::accepted);
    QSignalSpy rejected(w.get(), &QDialog::rejected);
    QTest::mouseClick(w->okButton, Qt::LeftButton);
    QCOMPARE(rejected.count(), 0);
    if (!holder.isEmpty()) {
        QCOMPARE(accepted.count(), 0);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.at(0).contains("'" + holder + "'"), qPrintable(boxes.at(0)));
        // Nothing typed is lost, nothing is counted.
        if (signer.isEmpty())
            QCOMPARE(w->serialNr->text(), serial);
        QCOMPARE(w->commonName->text(), signer.isEmpty() ? QString("Root") : QString("new leaf"));
        QCOMPARE(cert("Inter")->getCaSerial().toHex(), QString("04"));
        QCOMPARE(lists.certDb->allItems().size(), before);
        return;
    }
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QCOMPARE(accepted.count(), 1);
    pki_x509 *c = lists.certDb->newCert(w.get());
    QVERIFY(c);
    QCOMPARE(c->getSerial().toHex(), made);
}

QTEST_MAIN(tst_ca_copies)
#include "tst_ca_copies.moc"
