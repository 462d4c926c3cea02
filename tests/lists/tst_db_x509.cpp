#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "CertExtend.h"
#include "DiskFaults.h"
#include "ExportCert.h"
#include "FailingWrites.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "NewX509.h"
#include "SafeFileHook.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "Validity.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorOf.h"
#include "hashBox.h"
#include "oidFiles.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "ui_CaProperties.h"
#include "ui_TrustState.h"

namespace {

using ModalDriver::whenModal;
using ModalDriver::whenPopup;

const QString DBPASS = "database pw";

// What the program prints on standard output while it lives.
class StdoutCapture
{
public:
    explicit StdoutCapture(const QString &file) : path(file)
    {
        fflush(stdout);
        saved = dup(1);
        FILE *f = fopen(path.toLocal8Bit().constData(), "w");
        dup2(fileno(f), 1);
        fclose(f);
    }
    QByteArray text()
    {
        restore();
        return TestFiles::readAll(path);
    }
    ~StdoutCapture() { restore(); }

private:
    void restore()
    {
        if (saved < 0)
            return;
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
    }
    QString path;
    int saved = -1;
};

EVP_PKEY *newRsa()
{
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
}

// A certificate for cn with subject key subj, issued by issuerCn with the
// key iss; a CA when ca is set. Valid from a day ago for days days.
X509 *makeX509(const QString &cn, const QString &issuerCn, EVP_PKEY *subj, EVP_PKEY *iss,
               long serial, bool ca, long days = 3650)
{
    return TestPki::certificate(cn, issuerCn, subj, iss, serial, days,
                                ca ? TestPki::Constraints::Ca : TestPki::Constraints::Leaf);
}

pki_x509 *makeCert(const QString &cn, const QString &issuerCn, EVP_PKEY *subj, EVP_PKEY *iss,
                   long serial, bool ca = true, long days = 3650)
{
    auto *c = new pki_x509(makeX509(cn, issuerCn, subj, iss, serial, ca, days));
    c->setIntName(cn);
    c->setTrust(trustInherit);
    return c;
}

// The tree as text: name(child child) in the list's own row order.
QString treeText(const QAbstractItemModel *m, const QModelIndex &parent = QModelIndex())
{
    QStringList parts;
    for (int r = 0; r < m->rowCount(parent); r++) {
        const QModelIndex idx = m->index(r, 0, parent);
        QString s = m->data(idx).toString();
        if (m->rowCount(idx) > 0)
            s += "(" + treeText(m, idx) + ")";
        parts << s;
    }
    return parts.join(' ');
}

QString signerName(const pki_x509 *c)
{
    return c && c->getSigner() ? c->getSigner()->getIntName() : QString("-");
}

} // namespace

class tst_db_x509 : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void treeForEveryImportOrder_data();
    void treeForEveryImportOrder();
    void flatViewKeepsLinks();
    void flatViewAdoptsWithoutMoving();
    void deletingCaReparentsChildren_data();
    void deletingCaReparentsChildren();
    void crossSignedPairAndLoop();
    void largeDatabaseBuildsTree();
    void keysLinkWithoutDecodingOthers();
    void finders();
    void signersOfferedInTreeOrder();
    void signersFollowKeysAndCertificates_data();
    void signersFollowKeysAndCertificates();

    void caSerialTable_data();
    void caSerialTable();
    void duplicateRefused();
    void selfSignedFromWizard();
    void signedByCaFromWizard();
    void signingWhoseWriteFailsStoresNothing_data();
    void signingWhoseWriteFailsStoresNothing();
    void signingKeptAfterItsCommitNamesTheCertificate_data();
    void signingKeptAfterItsCommitNamesTheCertificate();
    void serialNeverIssuedTwice();
    void newItemOpensWizard();
    void signedForSomeoneByTheCa_data();
    void signedForSomeoneByTheCa();
    void requestWithoutHeldKey();
    void extensionCarriedOnce();
    void validityClampQuestion_data();
    void validityClampQuestion();
    void renewal();
    void renewedCaKeepsCounter();

    void trustAndEffectiveTrust();
    void trustDialog();
    void selfSignedFileShowsOneTrust();
    void revokeAndUnrevoke();
    void revokedWithOldTrustKeptAtOpen();
    void revocationSaveFailureKeepsState_data();
    void revocationSaveFailureKeepsState();
    void caPropertiesTable_data();
    void caPropertiesTable();
    void caSerialShownWhole();
    void toRequest();
    void contextMenu_data();
    void contextMenu();

    void exportRows_data();
    void exportRows();
    void exportsThatWriteNothing();
    void exportNeverWritesTheDatabase_data();
    void exportNeverWritesTheDatabase();
    void exportDialogRefusesTheDatabase();
    void nothingTrustedIsSaidBeforeAnythingIsAsked_data();
    void nothingTrustedIsSaidBeforeAnythingIsAsked();
    void exportRefusesAFolderName_data();
    void exportRefusesAFolderName();
    void chainExportStopsAtRepeat();
    void pkcs7ExportLeavesCertificatesAsRead_data();
    void pkcs7ExportLeavesCertificatesAsRead();
    void pkcs12CancelLeavesFile();
    void exportThroughDialog();
    void requestFromCertificateDigest_data();
    void requestFromCertificateDigest();

    void requestListsJoinedWithTheWizards();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args);
    void listsOpened() override;
    void listsClosing() override;
    pki_key *importKey(const QString &name);
    pki_x509 *cert(const QString &name) const;
    void writePem(pki_x509 *c, const QString &file);
    // Types typed into the export dialog of "Leaf" and presses OK: the one
    // box shown while the dialog stayed open, else empty.
    QString refusedInDialog(const QString &typed);
    // Root "Root" (serial 1), "Inter" (2) under it and "Leaf" (3) under that.
    void importChain(const QString &order = "RIL");
    std::unique_ptr<NewX509> wizard();

    QTemporaryDir dir;
    std::unique_ptr<QAbstractItemModelTester> tester;
    QStringList boxes;
    QList<int> answers;
    EvpPkeyPtr kRoot, kInter, kLeaf, kA, kB;
};

QByteArray tst_db_x509::run(const QStringList &args)
{
    return TestFiles::runOpenssl(args, dir.path());
}

void tst_db_x509::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    kRoot.reset(newRsa());
    kInter.reset(newRsa());
    kLeaf.reset(newRsa());
    kA.reset(newRsa());
    kB.reset(newRsa());
    QVERIFY(kRoot && kInter && kLeaf && kA && kB);
    const QList<QPair<QString, EVP_PKEY *>> keys{
        { "root", kRoot.get() }, { "inter", kInter.get() }, { "leaf", kLeaf.get() }
    };
    for (const auto &k : keys) {
        BIO *b = BIO_new_file(path(k.first + ".key").toLocal8Bit().constData(), "w");
        QVERIFY(b);
        PEM_write_bio_PrivateKey(b, k.second, nullptr, nullptr, 0, nullptr, nullptr);
        BIO_free(b);
    }
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return answers.isEmpty() ? 0 : answers.takeFirst();
    });
}

void tst_db_x509::init()
{
    beginSession(dir.path(), DBPASS, { KEY_RECORD, REQ_RECORD, CERT_RECORD });
    boxes.clear();
    answers.clear();
    db_x509::treeView = true;
    auto *button = new QPushButton(mainwin);
    button->setObjectName("BNviewState");
    openLists();
}

void tst_db_x509::cleanup()
{
    endSession();
    db_x509::treeView = true;
}

void tst_db_x509::listsOpened()
{
    tester.reset(new QAbstractItemModelTester(lists.certDb,
                                              QAbstractItemModelTester::FailureReportingMode::QtTest));
}

void tst_db_x509::listsClosing()
{
    tester.reset();
}

pki_key *tst_db_x509::importKey(const QString &name)
{
    auto *k = new pki_key();
    k->loadFromFile(path(name + ".key"));
    k->setIntName(name);
    return qobject_cast<pki_key *>(lists.keyDb->importPKI(k));
}

pki_x509 *tst_db_x509::cert(const QString &name) const
{
    return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
}

void tst_db_x509::writePem(pki_x509 *c, const QString &file)
{
    c->writeCert(path(file), true, false);
}

void tst_db_x509::importChain(const QString &order)
{
    for (const QChar ch : order) {
        pki_x509 *c = nullptr;
        if (ch == 'R')
            c = makeCert("Root", "Root", kRoot.get(), kRoot.get(), 1);
        else if (ch == 'I')
            c = makeCert("Inter", "Root", kInter.get(), kRoot.get(), 2);
        else
            c = makeCert("Leaf", "Inter", kLeaf.get(), kInter.get(), 3, false);
        lists.certDb->importPKI(c);
    }
}

std::unique_ptr<NewX509> tst_db_x509::wizard()
{
    NewX509Settings settings;
    std::unique_ptr<NewX509> w(
        new NewX509(mainwin, lists.certDb->getWizardSources(), settings));
    w->setupCertMode();
    return w;
}

// ---- signing tree ---------------------------------------------------------------------

void tst_db_x509::treeForEveryImportOrder_data()
{
    QTest::addColumn<QString>("order");
    for (const char *o : { "RIL", "RLI", "IRL", "ILR", "LRI", "LIR" })
        QTest::newRow(o) << QString(o);
}

void tst_db_x509::treeForEveryImportOrder()
{
    QFETCH(QString, order);
    importChain(order);
    const QString expected = "Root(Inter(Leaf))";
    QCOMPARE(treeText(lists.certDb), expected);
    QCOMPARE(signerName(cert("Root")), QString("Root"));
    QCOMPARE(signerName(cert("Inter")), QString("Root"));
    QCOMPARE(signerName(cert("Leaf")), QString("Inter"));

    // The records are read back in their stored order, whatever it is.
    closeLists();
    openLists();
    QCOMPARE(treeText(lists.certDb), expected);
    QCOMPARE(signerName(cert("Leaf")), QString("Inter"));
    QCOMPARE(signerName(cert("Inter")), QString("Root"));
}

void tst_db_x509::flatViewKeepsLinks()
{
    importChain("LIR");
    auto *button = mainwin->findChild<QPushButton *>("BNviewState");
    lists.certDb->toggleView();
    QVERIFY(!db_x509::treeView);
    QCOMPARE(button->text(), QString("层叠显示(&V)"));
    QCOMPARE(treeText(lists.certDb), QString("Leaf Inter Root"));
    QCOMPARE(signerName(cert("Leaf")), QString("Inter"));

    // A database opened in the flat view is read straight into it.
    closeLists();
    openLists();
    QCOMPARE(lists.certDb->rowCount(), 3);
    QCOMPARE(signerName(cert("Leaf")), QString("Inter"));

    lists.certDb->toggleView();
    QVERIFY(db_x509::treeView);
    QCOMPARE(button->text(), QString("罗列显示(&V)"));
    QCOMPARE(treeText(lists.certDb), QString("Root(Inter(Leaf))"));

    // An empty list changes only the flag.
    closeLists();
    dbName = path("empty-toggle.vdb");
    openLists();
    lists.certDb->toggleView();
    lists.certDb->toggleView();
    QCOMPARE(lists.certDb->rowCount(), 0);
}

void tst_db_x509::flatViewAdoptsWithoutMoving()
{
    lists.certDb->toggleView();
    importChain("LR");
    QCOMPARE(treeText(lists.certDb), QString("Leaf Root"));
    QCOMPARE(signerName(cert("Leaf")), QString("-"));
    importChain("I");
    QCOMPARE(treeText(lists.certDb), QString("Leaf Root Inter"));
    QCOMPARE(signerName(cert("Leaf")), QString("Inter"));
    // Both inherit: the leaf ends untrusted, and the root's setting is
    // left as it was.
    lists.certDb->recalcTrust();
    QCOMPARE(cert("Leaf")->getEffTrust(), int(trustNone));
    QCOMPARE(cert("Root")->getTrust(), int(trustInherit));
}

void tst_db_x509::deletingCaReparentsChildren_data()
{
    QTest::addColumn<bool>("tree");
    QTest::addColumn<bool>("twin");
    QTest::addColumn<QString>("after");
    QTest::newRow("tree, no other signer") << true << false << "Root Leaf";
    QTest::newRow("tree, twin signer") << true << true << "Root(Inter)";
    QTest::newRow("flat") << false << false << "Root Leaf";
}

void tst_db_x509::deletingCaReparentsChildren()
{
    QFETCH(bool, tree);
    QFETCH(bool, twin);
    QFETCH(QString, after);
    importChain("RIL");
    if (twin) {
        // Same subject and key, another serial: it signed the leaf as well.
        pki_x509 *t = makeCert("Inter", "Root", kInter.get(), kRoot.get(), 9);
        t->setIntName("Inter twin");
        lists.certDb->importPKI(t);
    }
    if (!tree)
        lists.certDb->toggleView();
    pki_x509 *inter = cert("Inter");
    pki_x509 *leaf = cert("Leaf");
    lists.certDb->deleteItem(inter);
    QCOMPARE(TestFiles::liveRecordCount(dbName, CERT_RECORD), twin ? 3 : 2);
    if (twin) {
        QCOMPARE(signerName(leaf), QString("Inter twin"));
        QCOMPARE(treeText(lists.certDb), QString("Root(Inter twin(Leaf))"));
    } else {
        QCOMPARE(leaf->getSigner(), nullptr);
        QCOMPARE(treeText(lists.certDb), after);
    }
    for (pki_base *item : lists.certDb->allItems())
        QVERIFY(qobject_cast<pki_x509 *>(item)->getSigner() != inter);
    // The CA coming back adopts the leaf again.
    if (!twin) {
        lists.certDb->importPKI(makeCert("Inter", "Root", kInter.get(), kRoot.get(), 2));
        QCOMPARE(signerName(leaf), QString("Inter"));
        QCOMPARE(treeText(lists.certDb), tree ? QString("Root(Inter(Leaf))")
                                              : QString("Root Leaf Inter"));
    }
}

void tst_db_x509::crossSignedPairAndLoop()
{
    // A is signed by B's key and B by A's: each one's issuer is the other.
    StdoutCapture out(path("loop.out"));
    lists.certDb->importPKI(makeCert("A", "B", kA.get(), kB.get(), 1));
    lists.certDb->importPKI(makeCert("B", "A", kB.get(), kA.get(), 2));
    lists.certDb->importPKI(makeCert("Leaf", "A", kLeaf.get(), kA.get(), 3, false));
    const QByteArray printed = out.text();
    QCOMPARE(printed, QByteArray("Recursive signing: 'A' <-> 'B'\n"));
    QCOMPARE(signerName(cert("A")), QString("B"));
    QCOMPARE(signerName(cert("B")), QString("A"));
    QCOMPARE(treeText(lists.certDb), QString("A(B Leaf)"));
    lists.certDb->recalcTrust();
    QCOMPARE(cert("Leaf")->calcEffTrust(), int(trustNone));
    QVERIFY(db_x509::chainOf(cert("Leaf")).size() == 3);

    // Reopened, and switched twice: still a tree, one line for the loop.
    closeLists();
    StdoutCapture again(path("loop2.out"));
    openLists();
    lists.certDb->toggleView();
    lists.certDb->toggleView();
    // A saved record moves to the end of the file (rewrites are never in
    // place), so the pair may come back in either order; the loop is broken
    // at whichever of them is read first.
    const QByteArray loopLine = again.text();
    QVERIFY2(loopLine == "Recursive signing: 'A' <-> 'B'\n" ||
                 loopLine == "Recursive signing: 'B' <-> 'A'\n",
             loopLine.constData());
    const QString reopened = treeText(lists.certDb);
    QVERIFY2(reopened == "A(B Leaf)" || reopened == "B(A(Leaf))", qPrintable(reopened));

    // Deleting one of the pair leaves no link to it and a valid tree.
    lists.certDb->deleteItem(cert("A"));
    QCOMPARE(cert("B")->getSigner(), nullptr);
    QCOMPARE(cert("Leaf")->getSigner(), nullptr);
    QCOMPARE(treeText(lists.certDb), QString("B Leaf"));
}

void tst_db_x509::largeDatabaseBuildsTree()
{
    // Ten CAs and their leaves, every leaf stored before its CA.
    const int cas = 10, perCa = 999;
    EvpPkeyPtr leafKey(newRsa());
    std::vector<EvpPkeyPtr> caKeys;
    {
        db_file file(dbName);
        for (int c = 0; c < cas; c++) {
            caKeys.emplace_back(newRsa());
            for (int l = 0; l < perCa; l++) {
                pki_x509 leaf(makeX509(QString("leaf %1.%2").arg(c).arg(l), QString("CA %1").arg(c),
                                       leafKey.get(), caKeys.back().get(), 100 + l, false));
                file.addRecord(leaf.toData(), leaf.getVersion(), CERT_RECORD,
                               QString("leaf %1.%2").arg(c).arg(l));
            }
        }
        for (int c = 0; c < cas; c++) {
            pki_x509 ca(makeX509(QString("CA %1").arg(c), QString("CA %1").arg(c),
                                 caKeys[size_t(c)].get(), caKeys.at(c).get(), 1, true));
            file.addRecord(ca.toData(), ca.getVersion(), CERT_RECORD, QString("CA %1").arg(c));
        }
    }
    closeLists();
    openLists();
    db_x509 *db = lists.certDb;
    QCOMPARE(db->rowCount(), cas);
    for (int r = 0; r < cas; r++) {
        const QModelIndex ca = db->index(r, 0);
        QCOMPARE(db->rowCount(ca), perCa);
        auto *caCert = qobject_cast<pki_x509 *>(db->itemOf(ca));
        QCOMPARE(db->issuedCerts(caCert).size(), perCa + 1);
        a1int s(100 + perCa - 1);
        QCOMPARE(db->findByIssuerSerial(caCert, s)->getIntName(),
                 QString("leaf %1.%2").arg(caCert->getIntName().mid(3)).arg(perCa - 1));
    }
    db->toggleView();
    QCOMPARE(db->rowCount(), cas * (perCa + 1));
    db->toggleView();
    QCOMPARE(db->rowCount(), cas);
}

// Certificates find their held key by the key's bits, both when a database
// opens and when a key arrives later; the others are left as they are.
void tst_db_x509::keysLinkWithoutDecodingOthers()
{
    {
        db_file file(dbName);
        for (int i = 0; i < 5; i++) {
            pki_x509 other(makeX509(QString("other %1").arg(i), "Root", kLeaf.get(), kRoot.get(),
                                    10 + i, false));
            file.addRecord(other.toData(), other.getVersion(), CERT_RECORD, QString("other %1").arg(i));
        }
        for (const char *name : { "mine", "mine too" }) {
            pki_x509 mine(makeX509(name, "Root", kInter.get(), kRoot.get(), 2, false));
            file.addRecord(mine.toData(), mine.getVersion(), CERT_RECORD, name);
        }
    }
    closeLists();
    openLists();
    pki_key *inter = importKey("inter");
    QVERIFY(inter);
    QCOMPARE(cert("mine")->getPrivKey(), inter);
    QCOMPARE(cert("mine too")->getPrivKey(), inter);
    QCOMPARE(inter->getUseCount(), 2);
    for (int i = 0; i < 5; i++) {
        QVERIFY(!cert(QString("other %1").arg(i))->getPrivKey());
        QVERIFY(!cert(QString("other %1").arg(i))->isDecoded());
    }

    // Reopened with the key held: linked as the certificates are read.
    closeLists();
    openLists();
    QVERIFY(cert("mine")->getPrivKey());
    QCOMPARE(cert("mine")->getPrivKey(), cert("mine too")->getPrivKey());
    QCOMPARE(cert("mine")->getPrivKey()->getUseCount(), 2);
    for (int i = 0; i < 5; i++) {
        QVERIFY(!cert(QString("other %1").arg(i))->getPrivKey());
        QVERIFY(!cert(QString("other %1").arg(i))->isDecoded());
    }
}

void tst_db_x509::finders()
{
    importChain("RIL");
    pki_x509 *twin = makeCert("Inter", "Root", kInter.get(), kRoot.get(), 7);
    twin->setIntName("Inter 2");
    lists.certDb->importPKI(twin);
    db_x509 *db = lists.certDb;
    const x509name interName = cert("Inter")->getSubject();
    pki_base *first = db->findBySubject(interName, nullptr);
    QCOMPARE(first, cert("Inter"));
    QCOMPARE(db->findBySubject(interName, first), cert("Inter 2"));
    QCOMPARE(db->findBySubject(interName, cert("Inter 2")), nullptr);

    QCOMPARE(db->findByIssuerSerial(cert("Root"), a1int(7)), cert("Inter 2"));
    QCOMPARE(db->findByIssuerSerial(nullptr, a1int(7)), nullptr);
    QCOMPARE(db->findByIssuerSerial(cert("Inter"), a1int(7)), nullptr);
    QList<pki_x509 *> issued = db->issuedCerts(cert("Root"));
    QCOMPARE(issued.size(), 3); // itself, Inter, Inter 2
    QVERIFY(issued.contains(cert("Root")));
    QVERIFY(db->issuedCerts(nullptr).isEmpty());
    QCOMPARE(db->certList(false).size(), 4);

    // Signers need their key; the key arriving later makes one.
    QVERIFY(db->signerNames().isEmpty());
    importKey("root");
    QCOMPARE(db->signerNames(), QStringList("Root"));
    QCOMPARE(db->namesWithKey(), QStringList("Root"));
    // Neither revoked nor expired certificates are offered.
    cert("Root")->setRevoked(true);
    QVERIFY(db->signerNames().isEmpty());
    cert("Root")->setRevoked(false);
    pki_x509 *old = makeCert("Old", "Old", kRoot.get(), kRoot.get(), 5, true, -2);
    db->importPKI(old);
    QCOMPARE(db->signerNames(), QStringList("Root"));
}

// The signers the wizard offers: CAs with their private key that are
// neither revoked nor expired (one not yet valid is), in the tree's order.
void tst_db_x509::signersOfferedInTreeOrder()
{
    const auto addKey = [this](EVP_PKEY *k, const QString &name) {
        auto *key = new pki_key(EVP_PKEY_dup(k));
        key->setIntName(name);
        key->setPassMode(passDatabase);
        key->encryptKey();
        QVERIFY(lists.keyDb->importPKI(key));
    };
    // Valid from tomorrow: signed again after the start moved.
    X509 *future = makeX509("Future", "Future", kA.get(), kA.get(), 9, true);
    X509_gmtime_adj(X509_getm_notBefore(future), 2 * 86400L);
    QVERIFY(X509_sign(future, kA.get(), EVP_sha256()) > 0);
    auto *futureCert = new pki_x509(future);
    futureCert->setIntName("Future");
    const EvpPkeyPtr unheld(newRsa());
    QVERIFY(unheld);
    const QList<pki_x509 *> arriving{
        futureCert,
        makeCert("Leaf", "Inter", kLeaf.get(), kInter.get(), 3, false),
        makeCert("Expired", "Expired", kB.get(), kB.get(), 4, true, -2),
        makeCert("Root", "Root", kRoot.get(), kRoot.get(), 1),
        makeCert("Revoked", "Root", kA.get(), kRoot.get(), 5),
        makeCert("No key", "No key", unheld.get(), unheld.get(), 6),
        makeCert("Inter", "Root", kInter.get(), kRoot.get(), 2),
    };
    for (pki_x509 *c : arriving)
        lists.certDb->importPKI(c);
    importKey("root");
    importKey("inter");
    importKey("leaf");
    addKey(kA.get(), "a");
    addKey(kB.get(), "b");
    cert("Revoked")->setRevoked(true);
    QVERIFY(cert("Revoked")->canSign() && cert("Expired")->canSign() && cert("Future")->canSign());
    QCOMPARE(lists.certDb->signerNames(), (QStringList{ "Future", "Root", "Inter" }));

    // Read from the database, the certificates are asked without being
    // decoded (signers were, to check what they signed), the leaf with its
    // key among them.
    closeLists();
    openLists();
    cert("Revoked")->setRevoked(true);
    QStringList decoded;
    for (pki_x509 *c : lists.certDb->certList(false))
        if (c->isDecoded())
            decoded << c->getIntName();
    QVERIFY(!decoded.contains("Leaf"));
    QCOMPARE(lists.certDb->signerNames(), (QStringList{ "Future", "Root", "Inter" }));
    for (pki_x509 *c : lists.certDb->certList(false))
        QVERIFY2(c->isDecoded() == decoded.contains(c->getIntName()), qPrintable(c->getIntName()));
}

void tst_db_x509::signersFollowKeysAndCertificates_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("signers");
    // Steps: R, I, L import Root, Inter (a CA under Root) and Leaf; kr, ki,
    // kl import their keys, -kr, -ki delete them; -R, -I delete the
    // certificate; vI revokes Inter, uI restores it; f switches to the flat
    // view and back; o closes and opens the database.
    QTest::newRow("keys after the certificates") << "R I kr ki" << "Root Inter";
    QTest::newRow("keys before the certificates") << "ki kr I R" << "Root Inter";
    QTest::newRow("a leaf with its key signs nothing") << "R I L kl kr" << "Root";
    QTest::newRow("key deleted") << "R I kr ki -ki" << "Root";
    QTest::newRow("key deleted and imported again") << "R I kr ki -ki ki" << "Root Inter";
    QTest::newRow("key deleted, then reopened") << "R I kr ki -kr o" << "Inter";
    QTest::newRow("reopened") << "ki kr I R L o" << "Root Inter";
    QTest::newRow("certificate deleted") << "R I kr ki -I" << "Root";
    QTest::newRow("certificate deleted and imported again") << "R I kr ki -I I" << "Root Inter";
    QTest::newRow("signer deleted, its CA stays") << "R I kr ki -R" << "Inter";
    QTest::newRow("revoked") << "R I kr ki vI" << "Root";
    QTest::newRow("revoked and restored") << "R I kr ki vI uI" << "Root Inter";
    QTest::newRow("flat view, arrival order") << "I R kr ki f" << "Inter Root";
    QTest::newRow("flat view and back") << "I R kr ki f f" << "Root Inter";
}

// The signer list follows keys and certificates as they come and go, and
// offers them in the order the list shows them.
void tst_db_x509::signersFollowKeysAndCertificates()
{
    QFETCH(QString, steps);
    QFETCH(QString, signers);
    const QHash<QString, QString> certNames{ { "R", "Root" }, { "I", "Inter" } };
    const QHash<QString, QString> keyNames{ { "kr", "root" }, { "ki", "inter" }, { "kl", "leaf" } };
    for (const QString &step : steps.split(' ')) {
        if (step == "R" || step == "I" || step == "L") {
            importChain(step);
        } else if (keyNames.contains(step)) {
            QVERIFY(importKey(keyNames.value(step)));
        } else if (step.startsWith("-k")) {
            pki_base *key = lists.keyDb->findByName(keyNames.value(step.mid(1)));
            QVERIFY(key);
            lists.keyDb->deleteItem(key);
        } else if (step.startsWith('-')) {
            QVERIFY(cert(certNames.value(step.mid(1))));
            lists.certDb->deleteItem(cert(certNames.value(step.mid(1))));
        } else if (step.startsWith('v') || step.startsWith('u')) {
            QVERIFY(cert(certNames.value(step.mid(1))));
            cert(certNames.value(step.mid(1)))->setRevoked(step.startsWith('v'));
        } else if (step == "f") {
            lists.certDb->toggleView();
        } else if (step == "o") {
            closeLists();
            openLists();
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
    QCOMPARE(lists.certDb->signerNames().join(' '), signers);
}

// ---- import rule and serials ------------------------------------------------------------

void tst_db_x509::caSerialTable_data()
{
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("caSerials");
    // Steps: K = CA (serial 1), a number = leaf with that serial signed by
    // the CA, cN = set the CA's counter to N before the next step.
    QTest::newRow("CA counter raised by a later leaf") << "K c3 5" << "K=6 n5=6";
    QTest::newRow("CA after its leaves") << "7 9 K" << "K=A n7=8 n9=A";
    QTest::newRow("CA before its leaves") << "K 7 9" << "K=A n7=8 n9=A";
    QTest::newRow("self-signed alone") << "K" << "K=2";
}

void tst_db_x509::caSerialTable()
{
    QFETCH(QString, steps);
    QFETCH(QString, caSerials);
    for (const QString &step : steps.split(' ')) {
        if (step == "K") {
            lists.certDb->importPKI(makeCert("K", "K", kRoot.get(), kRoot.get(), 1));
        } else if (step.startsWith('c')) {
            cert("K")->setCaSerial(a1int(step.mid(1).toInt()));
        } else {
            pki_x509 *c = makeCert("L", "K", kLeaf.get(), kRoot.get(), step.toInt(), false);
            c->setIntName("n" + step);
            lists.certDb->importPKI(c);
        }
    }
    QStringList got;
    for (pki_base *item : lists.certDb->allItems()) {
        auto *c = qobject_cast<pki_x509 *>(item);
        got << c->getIntName() + "=" + c->getCaSerial().toHex().remove(QRegularExpression("^0+"));
    }
    got.sort();
    QStringList want = caSerials.split(' ');
    want.sort();
    QCOMPARE(got.join(' '), want.join(' '));
    // What is counted is stored.
    const QString k = cert("K")->getCaSerial().toHex();
    closeLists();
    openLists();
    QCOMPARE(cert("K")->getCaSerial().toHex(), k);

    // maxIssuedSerial: the counter, or the largest serial issued.
    pki_x509 *ca = cert("K");
    ca->setCaSerial(a1int(0x30));
    QCOMPARE(lists.certDb->maxIssuedSerial(ca).toHex(), QString("30"));
    QCOMPARE(lists.certDb->maxIssuedSerial(nullptr).toHex(), a1int().toHex());
}

void tst_db_x509::duplicateRefused()
{
    importChain("R");
    const int before = pki_base::getCounter();
    pki_x509 *again = makeCert("Root", "Root", kRoot.get(), kRoot.get(), 1);
    // RSA PKCS#1 signatures are deterministic: the same certificate.
    QCOMPARE(lists.certDb->importPKI(again), static_cast<pki_base *>(cert("Root")));
    QCOMPARE(boxes, QStringList("数据库中已有此证书：\n'Root'\n不能再导入"));
    QCOMPARE(pki_base::getCounter(), before);
    QCOMPARE(TestFiles::liveRecordCount(dbName, CERT_RECORD), 1);

    // A counter carried by the imported certificate is kept when higher.
    pki_x509 *carried = makeCert("Carried", "Carried", kA.get(), kA.get(), 4);
    carried->setCaSerial(a1int(0x50));
    lists.certDb->importPKI(carried);
    QCOMPARE(carried->getCaSerial().toHex(), QString("50"));
}

void tst_db_x509::selfSignedFromWizard()
{
    pki_key *key = importKey("root");
    auto w = wizard();
    w->keyList->setCurrentIndex(w->keyList->findText("root (RSA)"));
    QCOMPARE(w->selectedKey(), key);
    w->selfSignRB->setChecked(true);
    w->serialNr->setText("1F");
    w->commonName->setText("Made Root");
    w->description->setText("made root");
    w->basicCA->setCurrentIndex(1);
    pki_x509 *c = lists.certDb->newCert(w.get());
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY(c);
    QCOMPARE(c->getSerial().toHex(), QString("1F"));
    QCOMPARE(c->getTrust(), int(trustAlways));
    QCOMPARE(c->getSigner(), c);
    QVERIFY(c->getIssuer() == c->getSubject());
    QCOMPARE(treeText(lists.certDb), QString("made root"));
    QCOMPARE(c->getCaSerial().toHex(), QString("20"));
    QVERIFY(c->canSign());
    writePem(c, "made-root.pem");
    QVERIFY(run({ "verify", "-CAfile", "made-root.pem", "made-root.pem" }).contains("OK"));

    // Refused serial text: nothing is made.
    w->serialNr->setText("zz");
    QVERIFY_THROWS_EXCEPTION(errorEx, lists.certDb->newCert(w.get()));
    QCOMPARE(lists.certDb->rowCount(), 1);
}

void tst_db_x509::signedByCaFromWizard()
{
    importKey("root");
    importKey("leaf");
    importChain("R");
    pki_x509 *root = cert("Root");
    root->setCaSerial(a1int(0x0A));
    QCOMPARE(lists.certDb->signerNames(), QStringList("Root"));
    auto w = wizard();
    w->keyList->setCurrentIndex(w->keyList->findText("leaf (RSA)"));
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText("Root"));
    QCOMPARE(w->selectedSigner(), root);
    w->commonName->setText("Signed Leaf");
    w->description->setText("signed leaf");
    pki_x509 *c = lists.certDb->newCert(w.get());
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY(c);
    QCOMPARE(c->getSerial().toHex(), QString("0A"));
    QCOMPARE(root->getCaSerial().toHex(), QString("0B"));
    QCOMPARE(c->getTrust(), int(trustInherit));
    QCOMPARE(treeText(lists.certDb), QString("Root(signed leaf)"));
    writePem(root, "r.pem");
    writePem(c, "signed.pem");
    QVERIFY(run({ "verify", "-CAfile", "r.pem", "signed.pem" }).contains("signed.pem: OK"));
    closeLists();
    openLists();
    QCOMPARE(cert("Root")->getCaSerial().toHex(), QString("0B"));
}

void tst_db_x509::signingWhoseWriteFailsStoresNothing_data()
{
    QTest::addColumn<QString>("faults");
    QTest::newRow("first write") << "W1";
    QTest::newRow("first sync") << "S1";
}

// The certificate and its signer's raised counter go in one batch: when a
// write fails before the batch commits, neither is stored, and the error
// names the certificate being signed and says the database did not change.
void tst_db_x509::signingWhoseWriteFailsStoresNothing()
{
    QFETCH(QString, faults);
    importKey("root");
    importKey("leaf");
    importChain("R");
    pki_x509 *root = cert("Root");
    lists.certDb->applyCaProperties(root, "0A", 30, QString());
    const QByteArray bytes = TestFiles::readAll(dbName);
    auto w = wizard();
    w->keyList->setCurrentIndex(w->keyList->findText("leaf (RSA)"));
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText("Root"));
    w->commonName->setText("Signed Leaf");
    w->description->setText("signed leaf");
    QString error;
    {
        DiskFaults failing(faults);
        error = errorOf([&] { lists.certDb->newCert(w.get()); });
    }
    QVERIFY2(error.startsWith(QString::fromUtf8("'signed leaf'未保存，数据库没有改动：")), qPrintable(error));
    QVERIFY2(error.contains("'" + dbName + "'"), qPrintable(error));
    QVERIFY2(error.endsWith(" (" + QString::fromLocal8Bit(strerror(EIO)) + ")"), qPrintable(error));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(treeText(lists.certDb), QString("Root"));
    QCOMPARE(root->getCaSerial().toHex(), QString("0A"));
    QCOMPARE(TestFiles::readAll(dbName), bytes);
    closeLists();
    openLists();
    QCOMPARE(cert("Root")->getCaSerial().toHex(), QString("0A"));
}

void tst_db_x509::signingKeptAfterItsCommitNamesTheCertificate_data()
{
    QTest::addColumn<bool>("renew");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("name"); // of the certificate kept
    // The records' sync, then the confirmation's (the commit point) work;
    // the flags written after it are not synced, or not written.
    QTest::newRow("signing, the flags' sync fails") << false << "S3" << "signed leaf";
    QTest::newRow("signing, a flag cannot be written") << false << "W4" << "signed leaf";
    QTest::newRow("renewal, the flags' sync fails") << true << "S3" << "signed leaf_1";
    QTest::newRow("renewal, a flag cannot be written") << true << "W4" << "signed leaf_1";
}

// Signing and renewal store the certificate and the signer's counter as one
// batch. When a step after its commit point fails, the certificate stands,
// and the message names it, as a kept save names its item.
void tst_db_x509::signingKeptAfterItsCommitNamesTheCertificate()
{
    QFETCH(bool, renew);
    QFETCH(QString, faults);
    QFETCH(QString, name);
    importKey("root");
    importKey("leaf");
    importChain("R");
    auto w = wizard();
    w->keyList->setCurrentIndex(w->keyList->findText("leaf (RSA)"));
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText("Root"));
    w->commonName->setText("Signed Leaf");
    w->description->setText("signed leaf");
    const auto sign = [&] { return lists.certDb->newCert(w.get()); };
    pki_x509 *signedLeaf = renew ? sign() : nullptr;
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    a1time from, to;
    from.setNow();
    to.setNow(86400);
    pki_x509 *made = nullptr;
    {
        DiskFaults failing(faults);
        made = renew ? lists.certDb->renewCert(signedLeaf, from, to) : sign();
    }
    QVERIFY(made);
    QCOMPARE(made->getIntName(), name);
    QVERIFY(!db_file::inDoubt(dbName));
    QCOMPARE(shell->errors.size(), 1);
    const QString &message = shell->errors.first();
    QVERIFY2(message.startsWith("'" + name + QString::fromUtf8("'已保存；旧的副本将在下次打开数据库时清除：")),
             qPrintable(message));
    QVERIFY2(message.contains("'" + dbName + "'"), qPrintable(message));
    closeLists();
    db_file::openDatabase(dbName);
    openLists();
    QVERIFY(cert(name));
    // The signer's counter went with it.
    a1int next = cert(name)->getSerial();
    ++next;
    QCOMPARE(cert("Root")->getCaSerial().toHex(), next.toHex());
}

void tst_db_x509::serialNeverIssuedTwice()
{
    importKey("root");
    importKey("leaf");
    importChain("R");
    pki_x509 *root = cert("Root");
    // Serials 2 and 3 are in use; a counter pushed back onto them skips them
    // and the CA's own serial.
    for (int s : { 2, 3 }) {
        pki_x509 *c = makeCert("Used", "Root", kLeaf.get(), kRoot.get(), s, false);
        c->setIntName(QString("used %1").arg(s));
        lists.certDb->importPKI(c);
    }
    root->setCaSerial(a1int(1));
    auto w = wizard();
    w->usedKeysToo->setChecked(true);
    w->keyList->setCurrentIndex(w->keyList->findText("leaf (RSA)"));
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText("Root"));
    w->commonName->setText("Fresh");
    w->description->setText("fresh");
    pki_x509 *c = lists.certDb->newCert(w.get());
    QVERIFY(c);
    QCOMPARE(c->getSerial().toHex(), QString("04"));
    QCOMPARE(root->getCaSerial().toHex(), QString("05"));
}

void tst_db_x509::newItemOpensWizard()
{
    importKey("root");
    importKey("leaf");
    importChain("R");
    QSignalSpy wired(lists.certDb, &db_base::connNewX509);
    QStringList signers;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        QCOMPARE(dlg->getItemType(), int(CERT_RECORD));
        for (int i = 0; i < dlg->certList->count(); i++)
            signers << dlg->certList->itemText(i);
        dlg->foreignSignRB->setChecked(true);
        dlg->certList->setCurrentIndex(dlg->certList->findText("Root"));
        dlg->keyList->setCurrentIndex(dlg->keyList->findText("leaf (RSA)"));
        dlg->commonName->setText("Through Wizard");
        dlg->description->setText("through wizard");
        dlg->okButton->click();
    });
    lists.certDb->newItem();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(wired.size(), 1);
    QCOMPARE(signers, QStringList("Root"));
    QCOMPARE(treeText(lists.certDb), QString("Root(through wizard)"));

    // Rejected: nothing is made.
    whenModal([](QWidget *w) { static_cast<QDialog *>(w)->reject(); });
    lists.certDb->newItem();
    QCOMPARE(lists.certDb->allItems().size(), 2);
    QCOMPARE(TestFiles::liveRecordCount(dbName, CERT_RECORD), 2);
}

void tst_db_x509::signedForSomeoneByTheCa_data()
{
    QTest::addColumn<bool>("fromTemplate");
    QTest::newRow("request signed") << false;
    QTest::newRow("certificate from an end-entity template") << true;
}

// Nothing is selected in the certificate tab: one press of OK still gives
// a certificate the CA issued, never a self-signed one.
void tst_db_x509::signedForSomeoneByTheCa()
{
    QFETCH(bool, fromTemplate);
    importKey("root");
    pki_key *leafKey = importKey("leaf");
    importChain("R");
    pki_x509 *root = cert("Root");
    std::unique_ptr<pki_x509req> req(new pki_x509req(QString("server request")));
    x509name subject;
    subject.addEntryByNid(NID_commonName, "server.example");
    req->createReq(leafKey, subject, EVP_sha256(), x509extList());
    pki_temp server("server");
    server.caType = 2;
    server.xname = subject;
    bool presetForeign = false, selfSignOffered = false;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<NewX509 *>(w);
        QVERIFY(dlg);
        presetForeign = dlg->foreignSignRB->isChecked();
        selfSignOffered = dlg->selfSignRB->isEnabled();
        if (fromTemplate)
            dlg->keyList->setCurrentIndex(dlg->keyList->findText("leaf (RSA)"));
        dlg->okButton->click();
    });
    if (fromTemplate) {
        lists.certDb->newCert(&server);
    } else {
        pki_x509req *held = req.release();
        lists.reqDb->importPKI(held);
        lists.certDb->newCert(held);
    }
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QVERIFY(presetForeign);
    QVERIFY(selfSignOffered);
    QCOMPARE(lists.certDb->allItems().size(), 2);
    pki_x509 *made = nullptr;
    for (pki_base *item : lists.certDb->allItems()) {
        if (item != root)
            made = qobject_cast<pki_x509 *>(item);
    }
    QVERIFY(made);
    QCOMPARE(made->getSigner(), root);
    QVERIFY(made->getIssuer() == root->getSubject());
    QVERIFY(!(made->getNotAfter() > root->getNotAfter()));
    writePem(root, "r.pem");
    writePem(made, "made.pem");
    QVERIFY(run({ "verify", "-CAfile", "r.pem", "made.pem" }).contains("made.pem: OK"));
}

void tst_db_x509::requestWithoutHeldKey()
{
    importKey("root");
    importChain("R");
    // A request whose key the database does not hold.
    QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                   "foreign.key" }).isNull());
    QVERIFY(!run({ "req", "-new", "-key", "foreign.key", "-subj", "/CN=Foreign", "-out",
                   "foreign.csr" }).isNull());
    auto *req = new pki_x509req();
    req->loadFromFile(path("foreign.csr"));
    lists.reqDb->importPKI(req);
    const int keys = lists.keyDb->rowCount();

    auto w = wizard();
    w->fromReqCB->setChecked(true);
    w->reqList->setCurrentIndex(w->reqList->findText(req->getIntName()));
    QCOMPARE(w->selectedRequest(), req);
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText("Root"));
    pki_x509 *c = lists.certDb->newCert(w.get());
    QVERIFY(c);
    QCOMPARE(c->getSubject().oneLine(XN_FLAG_RFC2253), QString("CN=Foreign"));
    QCOMPARE(lists.keyDb->rowCount(), keys);
    writePem(cert("Root"), "r.pem");
    writePem(c, "foreign.pem");
    QVERIFY(run({ "verify", "-CAfile", "r.pem", "foreign.pem" }).contains("foreign.pem: OK"));

    // Self-signing it would need its private key.
    w->selfSignRB->setChecked(true);
    w->serialNr->setText("5");
    const int before = pki_base::getCounter();
    try {
        lists.certDb->newCert(w.get());
        QFAIL("signing without a private key went through");
    } catch (const errorEx &e) {
        QCOMPARE(e.getString(), QString("你选择的密钥不是私钥，不能用于签署。"));
    }
    QCOMPARE(pki_base::getCounter(), before);
}

void tst_db_x509::extensionCarriedOnce()
{
    importKey("root");
    importKey("leaf");
    importChain("R");
    QVERIFY(!run({ "req", "-new", "-key", "leaf.key", "-subj", "/CN=With SAN", "-addext",
                   "subjectAltName=DNS:from.request", "-out", "san.csr" }).isNull());
    auto *req = new pki_x509req();
    req->loadFromFile(path("san.csr"));
    lists.reqDb->importPKI(req);
    auto w = wizard();
    w->fromReqCB->setChecked(true);
    w->reqList->setCurrentIndex(w->reqList->findText(req->getIntName()));
    w->copyReqExtCB->setChecked(true);
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText("Root"));
    w->subAltName->setText("DNS:from.wizard");
    pki_x509 *c = lists.certDb->newCert(w.get());
    QVERIFY(c);
    int sans = 0;
    for (const x509ext &e : c->getCertExtensions())
        sans += e.getNid() == NID_subject_alt_name;
    QCOMPARE(sans, 1);
    writePem(c, "san.pem");
    const QByteArray text = run({ "x509", "-in", "san.pem", "-noout", "-ext", "subjectAltName" });
    QVERIFY(text.contains("from.wizard"));
    QVERIFY(text.contains("from.request"));
}

void tst_db_x509::validityClampQuestion_data()
{
    QTest::addColumn<int>("answer");
    QTest::newRow("continue") << 0;
    QTest::newRow("abandon") << 1;
}

void tst_db_x509::validityClampQuestion()
{
    QFETCH(int, answer);
    importKey("root");
    importKey("leaf");
    lists.certDb->importPKI(makeCert("Root", "Root", kRoot.get(), kRoot.get(), 1, true, 30));
    auto w = wizard();
    w->keyList->setCurrentIndex(w->keyList->findText("leaf (RSA)"));
    w->foreignSignRB->setChecked(true);
    w->certList->setCurrentIndex(w->certList->findText("Root"));
    w->commonName->setText("Long");
    w->description->setText("long");
    a1time end;
    end.setNow(365L * 86400);
    w->notAfter->setA1time(end, 0);
    answers << answer;
    const int before = lists.certDb->rowCount(lists.certDb->index(0, 0));
    if (answer == 0) {
        pki_x509 *c = lists.certDb->newCert(w.get());
        QVERIFY(c);
        QVERIFY(c->getNotAfter() == cert("Root")->getNotAfter());
    } else {
        try {
            lists.certDb->newCert(w.get());
            QFAIL("abandoned signing went through");
        } catch (const errorEx &e) {
            QVERIFY(e.getString().isEmpty());
        }
        QCOMPARE(lists.certDb->rowCount(lists.certDb->index(0, 0)), before);
    }
    QCOMPARE(boxes, QStringList("证书有效期须调整到签发者证书的有效期范围内"));
}

void tst_db_x509::renewal()
{
    importKey("inter");
    importChain("RIL");
    pki_x509 *inter = cert("Inter");
    pki_x509 *leaf = cert("Leaf");
    // The counter sits on the CA's own serial: that one is skipped.
    inter->setCaSerial(inter->getSerial());
    a1time from, to;
    to.setNow(200L * 86400);
    pki_x509 *renewed = lists.certDb->renewCert(leaf, from, to);
    QVERIFY2(renewed, qPrintable(shell->errors.join('\n')));
    QVERIFY(renewed != leaf);
    QCOMPARE(renewed->getIntName(), QString("Leaf_1"));
    QVERIFY(cert("Leaf") == leaf);
    // 2 is the CA's own serial and 3 the leaf's: the next free one.
    QCOMPARE(renewed->getSerial().toHex(), QString("04"));
    QCOMPARE(leaf->getSerial().toHex(), QString("03"));
    QVERIFY(lists.certDb->findByIssuerSerial(inter, inter->getCaSerial()) == nullptr);
    QCOMPARE(renewed->getSigner(), inter);
    QCOMPARE(treeText(lists.certDb), QString("Root(Inter(Leaf Leaf_1))"));
    writePem(cert("Root"), "chain.pem");
    inter->writeCert(path("chain.pem"), true, true);
    writePem(renewed, "renewed.pem");
    QVERIFY(run({ "verify", "-CAfile", "chain.pem", "renewed.pem" }).contains("renewed.pem: OK"));
    // Without a signer key nothing happens.
    QCOMPARE(lists.certDb->renewCert(inter, from, to), nullptr);
}

void tst_db_x509::renewedCaKeepsCounter()
{
    importKey("root");
    importChain("RI");
    pki_x509 *inter = cert("Inter");
    inter->setCaSerial(a1int(0x40));
    a1time from, to;
    to.setNow(100L * 86400);
    pki_x509 *renewed = lists.certDb->renewCert(inter, from, to);
    QVERIFY(renewed);
    QCOMPARE(renewed->getCaSerial().toHex(), QString("40"));
}

// ---- trust, revocation, issuer properties --------------------------------------------

void tst_db_x509::trustAndEffectiveTrust()
{
    importChain("RIL");
    pki_x509 *root = cert("Root"), *leaf = cert("Leaf");
    // Self-signed and set to inherit: untrusted, setting left alone.
    QCOMPARE(root->getTrust(), int(trustInherit));
    QCOMPARE(leaf->iconIndex(), 2);
    QCOMPARE(root->getTrust(), int(trustInherit));
    QVERIFY(lists.certDb->applyTrust(root, trustAlways));
    QCOMPARE(leaf->iconIndex(), 0);
    QCOMPARE(lists.certDb->data(lists.certDb->indexOf(root).siblingAtColumn(4)).toString(),
             QString("永远信任"));
    // Not rewritten when it shows what is already set.
    QVERIFY(!lists.certDb->applyTrust(root, trustAlways));
    closeLists();
    openLists();
    QCOMPARE(cert("Root")->getTrust(), int(trustAlways));
    QCOMPARE(cert("Leaf")->getEffTrust(), int(trustAlways));
}

void tst_db_x509::trustDialog()
{
    importChain("RI");
    pki_x509 *root = cert("Root");
    bool trust1Enabled = true;
    whenModal([&](QWidget *w) {
        trust1Enabled = w->findChild<QRadioButton *>("trust1")->isEnabled();
        QVERIFY(w->findChild<QRadioButton *>("trust0")->isChecked());
        w->findChild<QRadioButton *>("trust2")->setChecked(true);
        static_cast<QDialog *>(w)->accept();
    });
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(root));
    lists.certDb->setTrust();
    QVERIFY(!trust1Enabled);
    QCOMPARE(root->getTrust(), int(trustAlways));
}

// A self-signed certificate read from a file comes with the setting
// "inherit", which it cannot use: the row, the trust dialog, the icon and
// the export of trusted certificates all give the one answer "not trusted",
// and the stored setting is left as it came.
void tst_db_x509::selfSignedFileShowsOneTrust()
{
    QVERIFY(!run({ "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "self.key", "-out",
                   "self.pem", "-subj", "/CN=Self", "-days", "30" })
                 .isNull());
    auto *loaded = new pki_x509();
    loaded->loadFromFile(path("self.pem"));
    loaded->setIntName("Self");
    QVERIFY(lists.certDb->importPKI(loaded));
    pki_x509 *self = cert("Self");
    QVERIFY(self);
    QCOMPARE(self->getSigner(), self);
    QCOMPARE(self->getTrust(), int(trustInherit));

    const QString untrusted = QString::fromUtf8("不信任");
    auto rowText = [this] {
        return lists.certDb->data(lists.certDb->indexOf(cert("Self")).siblingAtColumn(4)).toString();
    };
    QCOMPARE(rowText(), untrusted);
    QCOMPARE(self->iconIndex(), 2);
    QVERIFY(lists.certDb->certList(true).isEmpty());

    // The dialog shows what the row shows; left as it is, nothing is written.
    QString checked;
    bool middleEnabled = true;
    whenModal([&](QWidget *w) {
        for (const char *name : { "trust0", "trust1", "trust2" }) {
            auto *b = w->findChild<QRadioButton *>(name);
            if (b->isChecked())
                checked = name;
        }
        middleEnabled = w->findChild<QRadioButton *>("trust1")->isEnabled();
        static_cast<QDialog *>(w)->accept();
    });
    const QByteArray before = TestFiles::readAll(dbName);
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(self));
    lists.certDb->setTrust();
    QCOMPARE(checked, QString("trust0"));
    QVERIFY(!middleEnabled);
    QCOMPARE(TestFiles::readAll(dbName), before);

    // Read again: the same answer, the setting still as it came.
    closeLists();
    openLists();
    QCOMPARE(cert("Self")->getTrust(), int(trustInherit));
    QCOMPARE(rowText(), untrusted);
    QCOMPARE(cert("Self")->iconIndex(), 2);
}

// Revoking or restoring with a full disk: the record stays as it was, and
// so does the certificate in memory.
void tst_db_x509::revocationSaveFailureKeepsState_data()
{
    QTest::addColumn<bool>("revokedBefore");
    QTest::newRow("revoke") << false;
    QTest::newRow("unrevoke") << true;
}

void tst_db_x509::revocationSaveFailureKeepsState()
{
    QFETCH(bool, revokedBefore);
    importChain("RIL");
    pki_x509 *inter = cert("Inter");
    QVERIFY(lists.certDb->applyTrust(inter, trustAlways));
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(inter));
    if (revokedBefore)
        lists.certDb->revoke();
    QCOMPARE(inter->isRevoked(), revokedBefore);
    const int effBefore = inter->getEffTrust();
    const int trustBefore = inter->getTrust();
    QCOMPARE(trustBefore, revokedBefore ? int(trustNone) : int(trustAlways));
    shell->errors.clear();

    {
        FailingWrites full(FailingWrites::DiskFull);
        if (revokedBefore)
            lists.certDb->unRevoke();
        else
            lists.certDb->revoke();
    }
    QCOMPARE(shell->errors.size(), 1);
    QCOMPARE(inter->isRevoked(), revokedBefore);
    QCOMPARE(inter->getEffTrust(), effBefore);
    QCOMPARE(inter->getTrust(), trustBefore);
    closeLists();
    openLists();
    QCOMPARE(cert("Inter")->isRevoked(), revokedBefore);
    QCOMPARE(cert("Inter")->getTrust(), trustBefore);
}

void tst_db_x509::revokeAndUnrevoke()
{
    const QString untrusted = QString::fromUtf8("不信任");
    importChain("RIL");
    pki_x509 *inter = cert("Inter");
    QVERIFY(lists.certDb->applyTrust(inter, trustAlways));
    QCOMPARE(cert("Leaf")->calcEffTrust(), int(trustAlways));
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(inter));
    lists.certDb->revoke();
    // Revoking withdraws the operator's trust, in the record too.
    QVERIFY(inter->isRevoked());
    QCOMPARE(inter->getTrust(), int(trustNone));
    QCOMPARE(inter->calcEffTrust(), int(trustNone));
    QCOMPARE(lists.certDb->data(lists.certDb->indexOf(inter).siblingAtColumn(4)).toString(), untrusted);
    QCOMPARE(cert("Leaf")->calcEffTrust(), int(trustNone));
    QVERIFY(!lists.certDb->certList(true).contains(inter));
    closeLists();
    openLists();
    inter = cert("Inter");
    QVERIFY(inter->isRevoked());
    QCOMPARE(inter->getTrust(), int(trustNone));
    // Restoring clears the mark only: the operator trusts it anew or not.
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(inter));
    lists.certDb->unRevoke();
    QVERIFY(!inter->isRevoked());
    QCOMPARE(inter->getTrust(), int(trustNone));
    QCOMPARE(cert("Leaf")->calcEffTrust(), int(trustNone));
    closeLists();
    openLists();
    QCOMPARE(cert("Inter")->getTrust(), int(trustNone));
    QCOMPARE(lists.certDb->data(lists.certDb->indexOf(cert("Inter")).siblingAtColumn(4)).toString(),
             untrusted);
    QVERIFY(!cert("Inter")->isRevoked());

    // A revocation entry marks the certificate its issuer signed, and
    // withdraws its trust.
    QVERIFY(lists.certDb->applyTrust(cert("Leaf"), trustAlways));
    x509rev entry;
    entry.setSerial(a1int(3));
    entry.setDate(a1time());
    lists.certDb->revokeCert(entry, cert("Root"));
    QVERIFY(!cert("Leaf")->isRevoked());
    QCOMPARE(cert("Leaf")->getTrust(), int(trustAlways));
    lists.certDb->revokeCert(entry, cert("Inter"));
    QVERIFY(cert("Leaf")->isRevoked());
    QCOMPARE(cert("Leaf")->getTrust(), int(trustNone));
}

// A database of earlier builds may hold a revoked certificate with the
// trust it had: opening keeps the record as it is, and the certificate is
// untrusted all the same.
void tst_db_x509::revokedWithOldTrustKeptAtOpen()
{
    importChain("RIL");
    pki_x509 *inter = cert("Inter");
    inter->revoke(a1time());
    inter->setTrust(trustAlways);
    lists.certDb->savePKI(inter);
    const QByteArray stored = inter->toData();
    closeLists();
    openLists();
    inter = cert("Inter");
    QVERIFY(inter->isRevoked());
    QCOMPARE(inter->getTrust(), int(trustAlways));
    QCOMPARE(inter->calcEffTrust(), int(trustNone));
    QCOMPARE(cert("Leaf")->calcEffTrust(), int(trustNone));
    QVERIFY(!lists.certDb->certList(true).contains(inter));
    QCOMPARE(inter->toData(), stored);
}

void tst_db_x509::caPropertiesTable_data()
{
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("days");
    QTest::addColumn<QString>("tmpl");
    QTest::addColumn<QString>("wantSerial");
    QTest::addColumn<int>("wantDays");
    QTest::addColumn<QString>("wantTmpl");
    QTest::addColumn<QString>("refusal"); // start of the message; empty: accepted
    const QString lower = "下一个序列号不能小于当前的序列号10";
    const QString notHex = "下一个序列号必须是十六进制数";
    QTest::newRow("lower serial refused") << "5" << 40 << "web" << "10" << 30 << "old" << lower;
    QTest::newRow("same serial kept") << "10" << 40 << "web" << "10" << 40 << "web" << "";
    QTest::newRow("higher serial taken") << "1F" << 40 << "" << "1F" << 40 << "old" << "";
    QTest::newRow("blanks around the digits") << " 2a " << 40 << "" << "2A" << 40 << "old" << "";
    QTest::newRow("zero days ignored") << "10" << 0 << "" << "10" << 30 << "old" << "";
    QTest::newRow("empty serial refused") << "" << 50 << "web" << "10" << 30 << "old" << notHex;
    QTest::newRow("digits then a letter refused") << "1G" << 50 << "web" << "10" << 30 << "old" << notHex;
    QTest::newRow("negative refused") << "-20" << 50 << "web" << "10" << 30 << "old" << notHex;
}

// A refused serial is said in plain words; the dialog comes back with
// everything typed, and nothing is stored until it is accepted.
void tst_db_x509::caPropertiesTable()
{
    QFETCH(QString, serial);
    QFETCH(int, days);
    QFETCH(QString, tmpl);
    QFETCH(QString, wantSerial);
    QFETCH(int, wantDays);
    QFETCH(QString, wantTmpl);
    QFETCH(QString, refusal);
    importChain("R");
    pki_x509 *root = cert("Root");
    root->setCaSerial(a1int(0x10));
    root->setCaTemplate("old");
    lists.certDb->savePKI(root);
    lists.certDb->templateNames = [] { return QStringList{ "web", "mail" }; };
    QString shownAgain;
    int daysAgain = -1;
    whenModal([&](QWidget *w) {
        auto *dlg = static_cast<QDialog *>(w);
        QCOMPARE(dlg->windowTitle(), QString("颁发者属性"));
        auto *temp = dlg->findChild<QComboBox *>("temp");
        QCOMPARE(temp->count(), 2);
        QCOMPARE(temp->currentIndex(), -1); // "old" is gone
        dlg->findChild<QLineEdit *>("serial")->setText(serial);
        dlg->findChild<QSpinBox *>("days")->setValue(days);
        temp->setCurrentIndex(temp->findText(tmpl));
        if (!refusal.isEmpty())
            whenModal([&](QWidget *again) {
                shownAgain = again->findChild<QLineEdit *>("serial")->text();
                daysAgain = again->findChild<QSpinBox *>("days")->value();
                static_cast<QDialog *>(again)->reject();
            });
        dlg->accept();
    });
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(root));
    lists.certDb->caProperties();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    if (refusal.isEmpty()) {
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    } else {
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().startsWith(refusal), qPrintable(boxes.first()));
        QCOMPARE(shownAgain, serial);
        QCOMPARE(daysAgain, days);
    }
    closeLists();
    openLists();
    root = cert("Root");
    QCOMPARE(root->getCaSerial().toHex(), wantSerial);
    QCOMPARE(root->getCrlDays(), wantDays);
    QCOMPARE(root->getCaTemplate(), wantTmpl);
}

// The serial field shows a long serial from its first digit.
void tst_db_x509::caSerialShownWhole()
{
    importChain("R");
    pki_x509 *root = cert("Root");
    a1int big;
    big.setHex("1234567890ABCDEF1234567890ABCDEF12345678");
    root->setCaSerial(big);
    bool whole = false;
    whenModal([&](QWidget *w) {
        auto *edit = w->findChild<QLineEdit *>("serial");
        QCOMPARE(edit->text(), big.toHex());
        whole = edit->width() >= edit->fontMetrics().horizontalAdvance(edit->text()) &&
                edit->cursorPosition() == 0;
        static_cast<QDialog *>(w)->reject();
    });
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(root));
    lists.certDb->caProperties();
    QVERIFY(whole);
}

void tst_db_x509::toRequest()
{
    importKey("inter");
    importChain("RI");
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("Inter")));
    lists.certDb->toRequest();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    pki_x509req *req = lists.reqDb->findRequest("Inter");
    QVERIFY(req);
    QCOMPARE(req->verify(), 1);
    QVERIFY(req->getSubject() == cert("Inter")->getSubject());
    // Without the key: an error, no request.
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("Root")));
    lists.certDb->toRequest();
    QCOMPARE(shell->errors, QStringList(db_x509::noKeyText(cert("Root"))));
    QCOMPARE(lists.reqDb->rowCount(), 1);
}

void tst_db_x509::contextMenu_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("disabled");
    const QStringList base{ "新建证书", "导入", "导入PKCS#12", "导入PKCS#7" };
    const QStringList full = base + QStringList{ "更名", "显示明细", "导出", "删除", "信任",
                                                 "颁发者功能", "证书延期", "吊销" };
    QTest::newRow("empty space") << "" << base << QStringList();
    QTest::newRow("root with key") << "Root" << full << QStringList{ "证书延期", "吊销" };
    QTest::newRow("inter under keyed root") << "Inter" << full << QStringList{ "颁发者功能" };
    QTest::newRow("leaf under keyless CA") << "Leaf" << full
                                           << QStringList{ "颁发者功能", "证书延期", "吊销" };
}

void tst_db_x509::contextMenu()
{
    QFETCH(QString, which);
    QFETCH(QStringList, entries);
    QFETCH(QStringList, disabled);
    importKey("root");
    importChain("RIL");
    QStringList shown, off;
    whenPopup([&](QMenu *m) {
        for (QAction *a : m->actions()) {
            if (a->isSeparator())
                continue;
            shown << a->text();
            if (!a->isEnabled())
                off << a->text();
        }
        m->close();
    });
    const QModelIndex idx = which.isEmpty() ? QModelIndex() : lists.certDb->indexOf(cert(which));
    lists.certDb->popupMenu(nullptr, idx);
    QCOMPARE(shown, entries);
    QCOMPARE(off, disabled);
    QVERIFY(!lists.certDb->getCurrentIdx().isValid());
}

// ---- export ---------------------------------------------------------------------------

void tst_db_x509::exportRows_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("of");
    QTest::addColumn<QStringList>("check"); // openssl command; %f is the file
    QTest::addColumn<QString>("expect");    // text in its output
    QTest::addColumn<int>("count");         // certificates it lists
    const QStringList pemCount{ "crl2pkcs7", "-nocrl", "-certfile", "%f" };
    QTest::newRow("PEM") << int(fmtPEM) << "Leaf"
                         << QStringList{ "x509", "-in", "%f", "-noout", "-subject" } << "Leaf" << 1;
    QTest::newRow("PEM chain verifies") << int(fmtPEMChain) << "Leaf"
                                        << QStringList{ "verify", "-CAfile", "%f", "%f" }
                                        << ": OK" << 3;
    QTest::newRow("PEM chain of root") << int(fmtPEMChain) << "Root"
                                       << QStringList{ "x509", "-in", "%f", "-noout", "-subject" }
                                       << "Root" << 1;
    QTest::newRow("PEM trusted") << int(fmtPEMTrusted) << "Leaf"
                                 << QStringList{ "x509", "-in", "%f", "-noout", "-subject" }
                                 << "Root" << 1;
    QTest::newRow("PEM all") << int(fmtPEMAll) << "Leaf"
                             << QStringList{ "x509", "-in", "%f", "-noout", "-subject" } << "Root"
                             << 3;
    QTest::newRow("DER") << int(fmtDER) << "Inter"
                         << QStringList{ "x509", "-inform", "DER", "-in", "%f", "-noout", "-subject" }
                         << "Inter" << -1;
    const QStringList p7{ "pkcs7", "-inform", "DER", "-in", "%f", "-print_certs", "-noout" };
    QTest::newRow("PKCS#7") << int(fmtPKCS7) << "Leaf" << p7 << "Leaf" << 1;
    QTest::newRow("PKCS#7 chain") << int(fmtPKCS7Chain) << "Leaf" << p7 << "Root" << 3;
    QTest::newRow("PKCS#7 trusted") << int(fmtPKCS7Trusted) << "Leaf" << p7 << "Root" << 1;
    QTest::newRow("PKCS#7 all") << int(fmtPKCS7All) << "Leaf" << p7 << "Inter" << 3;
    const QStringList p12{ "pkcs12", "-info", "-in", "%f", "-passin", "pass:p12 pw", "-nodes" };
    QTest::newRow("PKCS#12") << int(fmtPKCS12) << "Leaf" << p12 << "BEGIN PRIVATE KEY" << 1;
    QTest::newRow("PKCS#12 chain") << int(fmtPKCS12Chain) << "Leaf" << p12 << "BEGIN PRIVATE KEY" << 3;
    QTest::newRow("PEM and key") << int(fmtPEMCertKey) << "Leaf"
                                 << QStringList{ "pkey", "-in", "%f", "-noout", "-text" }
                                 << "Private-Key" << 1;
    QTest::newRow("PEM and PKCS#8 key") << int(fmtPEMCertPKCS8) << "Leaf"
                                        << QStringList{ "pkey", "-in", "%f", "-noout", "-text" }
                                        << "Private-Key" << 1;
}

void tst_db_x509::exportRows()
{
    QFETCH(int, format);
    QFETCH(QString, of);
    QFETCH(QStringList, check);
    QFETCH(QString, expect);
    QFETCH(int, count);
    importKey("leaf");
    importChain("RIL");
    QVERIFY(lists.certDb->applyTrust(cert("Root"), trustAlways));
    shell->queuePassword("p12 pw");
    shell->queuePassword("p12 pw");
    const QString file = path(QString("export-%1-%2").arg(format).arg(of));
    // Each export is one write: a chain or a key with its certificate never
    // stands in the file half written, and a key is 0600 from the start.
    QStringList made;
    {
        SafeFileHook created(SafeFileHook::Created, [&](const QString &temp) {
            struct stat st;
            made << (lstat(QFile::encodeName(temp).constData(), &st) == 0 ? QString::number(st.st_mode & 0777, 8)
                                                                           : QString("?"));
        });
        lists.certDb->exportCert(cert(of), file, format);
    }
    QCOMPARE(made.size(), 1);
    if (format == fmtPKCS12 || format == fmtPKCS12Chain || format == fmtPEMCertKey || format == fmtPEMCertPKCS8)
        QCOMPARE(made.first(), QString("600"));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    QVERIFY(QFileInfo::exists(file));
    check.replaceInStrings("%f", file);
    const QByteArray out = run(check);
    QVERIFY2(out.contains(expect.toUtf8()), out.constData());
    const QByteArray content = TestFiles::readAll(file);
    if (count > 0 && format != fmtPKCS12 && format != fmtPKCS12Chain && content.startsWith("-----")) {
        QCOMPARE(int(content.count("-----BEGIN CERTIFICATE-----")), count);
    } else if (format >= fmtPKCS7 && format <= fmtPKCS7All) {
        QCOMPARE(int(out.count("subject=")), count);
    } else if (format == fmtPKCS12 || format == fmtPKCS12Chain) {
        QCOMPARE(int(out.count("BEGIN CERTIFICATE")), count);
    }
    if (format == fmtPEMChain && of == "Leaf") {
        // Leaf first, then upwards.
        QVERIFY(run({ "x509", "-in", file, "-noout", "-subject" }).contains("Leaf"));
    }
    if (format == fmtPEMCertKey || format == fmtPEMCertPKCS8) {
        QVERIFY(content.startsWith(format == fmtPEMCertKey ? "-----BEGIN RSA PRIVATE KEY-----"
                                                           : "-----BEGIN PRIVATE KEY-----"));
        QVERIFY(content.trimmed().endsWith("-----END CERTIFICATE-----"));
        QCOMPARE(QFile::permissions(file) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }
    if (format == fmtPKCS12 || format == fmtPKCS12Chain || format == fmtPEMCertKey)
        QCOMPARE(QFile::permissions(file) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

void tst_db_x509::pkcs7ExportLeavesCertificatesAsRead_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("all") << int(fmtPKCS7All) << QStringList{ "Root", "Inter", "Leaf" };
    QTest::newRow("chain") << int(fmtPKCS7Chain) << QStringList{ "Leaf", "Inter", "Root" };
}

// Certificates read from the database and written into a PKCS#7 file are
// not left decoded by it; the file is the one written when every
// certificate is decoded, and holds their bytes in the order of the export.
void tst_db_x509::pkcs7ExportLeavesCertificatesAsRead()
{
    QFETCH(int, format);
    QFETCH(QStringList, order);
    importChain("LIR");
    closeLists();
    openLists();
    // The signers were decoded to check what they signed; the leaf was not.
    QStringList decoded;
    QList<QByteArray> expected;
    for (const QString &name : order) {
        if (cert(name)->isDecoded())
            decoded << name;
        expected << cert(name)->fileBytes(name, false);
    }
    QVERIFY(!decoded.contains("Leaf"));
    const QString asRead = path("as-read.p7b");
    lists.certDb->exportCert(cert("Leaf"), asRead, format);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    for (const QString &name : order)
        QVERIFY2(cert(name)->isDecoded() == decoded.contains(name), qPrintable(name));

    const QByteArray written = TestFiles::readAll(asRead);
    const auto *p = reinterpret_cast<const unsigned char *>(written.constData());
    const Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, long(written.size())));
    QVERIFY(p7 && PKCS7_type_is_signed(p7.get()));
    const STACK_OF(X509) *inside = p7->d.sign->cert;
    QList<QByteArray> found;
    for (int i = 0; i < sk_X509_num(inside); i++) {
        unsigned char *der = nullptr;
        const int len = i2d_X509(sk_X509_value(inside, i), &der);
        found << QByteArray(reinterpret_cast<const char *>(der), len);
        OPENSSL_free(der);
    }
    QCOMPARE(found, expected);

    for (const QString &name : order)
        QVERIFY(cert(name)->getCert());
    const QString allDecoded = path("decoded.p7b");
    lists.certDb->exportCert(cert("Leaf"), allDecoded, format);
    QCOMPARE(written, TestFiles::readAll(allDecoded));
}

void tst_db_x509::exportsThatWriteNothing()
{
    importChain("RIL");
    // Nothing trusted: the file keeps its content, and the operator is told.
    const QString file = path("nothing.pem");
    QVERIFY(TestFiles::writeAll(file, "keep me"));
    lists.certDb->exportCert(cert("Leaf"), file, fmtPEMTrusted);
    QCOMPARE(TestFiles::readAll(file), QByteArray("keep me"));
    QCOMPARE(boxes.size(), 1);
    lists.certDb->exportCert(cert("Leaf"), file, fmtPKCS7Trusted);
    QCOMPARE(TestFiles::readAll(file), QByteArray("keep me"));
    QCOMPARE(boxes.size(), 2);
    // No private key: the warning, nothing written.
    for (int f : { int(fmtPKCS12), int(fmtPEMCertKey), int(fmtPEMCertPKCS8) }) {
        boxes.clear();
        lists.certDb->exportCert(cert("Leaf"), file, f);
        QCOMPARE(boxes, QStringList("找不到此证书的私钥：Leaf"));
        QCOMPARE(TestFiles::readAll(file), QByteArray("keep me"));
    }
}

void tst_db_x509::nothingTrustedIsSaidBeforeAnythingIsAsked_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("PEM trusted") << int(fmtPEMTrusted);
    QTest::newRow("PKCS#7 trusted") << int(fmtPKCS7Trusted);
}

// Every trusted certificate, with none trusted, over an existing file: the
// dialog says there is nothing to export and ends the export, without
// asking first whether to replace a file that will not be written.
void tst_db_x509::nothingTrustedIsSaidBeforeAnythingIsAsked()
{
    QFETCH(int, format);
    importChain("RIL");
    const QString file = path("nothing.pem");
    QVERIFY(TestFiles::writeAll(file, "keep me"));
    bool closed = false;
    answers = { 1 };
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ExportCert *>(w);
        QVERIFY(dlg);
        dlg->exportFormat->setCurrentIndex(format);
        dlg->filename->setText(file);
        dlg->PushButton7->click();
        closed = !dlg->isVisible();
    });
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("Leaf")));
    lists.certDb->store();
    QVERIFY(closed);
    QCOMPARE(boxes, QStringList(QString::fromUtf8("没有可导出的证书，未写入文件：") + file));
    QCOMPARE(TestFiles::readAll(file), QByteArray("keep me"));
}

void tst_db_x509::exportNeverWritesTheDatabase_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("target");   // DB: the database's own name
    const char *const formats[] = { "PEM", "PEM chain", "PEM trusted", "PEM all", "DER",
                                    "PKCS#7", "PKCS#7 chain", "PKCS#7 trusted", "PKCS#7 all",
                                    "PKCS#12", "PKCS#12 chain", "PEM and key",
                                    "PEM and PKCS#8 key" };
    for (int f = fmtPEM; f <= fmtPEMCertPKCS8; f++) {
        QTest::newRow(formats[f]) << f << "DB";
        QTest::newRow(QByteArray(formats[f]).append(", hard link").constData()) << f << "hard";
    }
    QTest::newRow("PKCS#12, lock") << int(fmtPKCS12) << "DB.lock";
    QTest::newRow("PKCS#7, through ..") << int(fmtPKCS7) << "sub/../DB";
}

void tst_db_x509::exportNeverWritesTheDatabase()
{
    QFETCH(int, format);
    QFETCH(QString, target);
    importKey("leaf");
    importChain("RIL");
    QVERIFY(lists.certDb->applyTrust(cert("Root"), trustAlways));
    QVERIFY(QDir(dir.path()).mkpath("sub"));
    QFile::remove(path("hard"));
    QCOMPARE(::link(QFile::encodeName(dbName).constData(),
                    QFile::encodeName(path("hard")).constData()), 0);
    const QString name = path(target.replace("DB", QFileInfo(dbName).fileName()));
    const QByteArray before = TestFiles::readAll(dbName);
    shell->queuePassword("p12 pw");
    shell->queuePassword("p12 pw");

    const QString msg = errorOf([&] { lists.certDb->exportCert(cert("Leaf"), name, format); });
    QVERIFY2(msg.contains("当前打开的数据库"), qPrintable(msg));
    QCOMPARE(TestFiles::readAll(dbName), before);
    // Refused before anything was asked.
    QVERIFY(shell->prompts.isEmpty());
    QVERIFY(boxes.isEmpty());
}

QString tst_db_x509::refusedInDialog(const QString &typed)
{
    bool stayedOpen = false;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ExportCert *>(w);
        QVERIFY(dlg);
        dlg->filename->setText(typed);
        dlg->PushButton7->click();
        stayedOpen = dlg->isVisible();
        dlg->reject();
    });
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("Leaf")));
    lists.certDb->store();
    return stayedOpen && boxes.size() == 1 ? boxes.first() : QString();
}

void tst_db_x509::exportDialogRefusesTheDatabase()
{
    importChain("RIL");
    const QByteArray before = TestFiles::readAll(dbName);
    const QString workDir = shell->workDir;
    const QString box = refusedInDialog(dbName);
    QVERIFY2(box.contains("当前打开的数据库"), qPrintable(box));
    QCOMPARE(TestFiles::readAll(dbName), before);
    QCOMPARE(shell->workDir, workDir);
}

void tst_db_x509::exportRefusesAFolderName_data()
{
    QTest::addColumn<QString>("typed");    // in the working directory
    QTest::addColumn<QString>("reason");
    QTest::newRow("a file's name and a slash") << "f.pem/" << QString::fromUtf8("是一个文件，不是文件夹");
    QTest::newRow("a new name and a slash") << "newdir/" << QString::fromUtf8("以“/”结尾的名称指的是文件夹");
    QTest::newRow("a folder's name and a slash") << "sub/" << QString::fromUtf8("这是一个文件夹，不是文件");
}

// A name ending in "/" names a folder, and an export is a file: the
// dialog says so and stays open, and the writer refuses the name as well.
// The file before the "/" keeps its bytes; no file takes a folder's name.
void tst_db_x509::exportRefusesAFolderName()
{
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    importChain("RIL");
    const QString work = path("work");
    QDir(work).removeRecursively();
    QVERIFY(QDir(work).mkpath("sub"));
    QVERIFY(TestFiles::writeAll(work + "/f.pem", "old"));
    shell->workDir = work;
    const QStringList before = QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    const QString box = refusedInDialog(typed);
    QVERIFY2(box.contains(reason), qPrintable(box));

    const QString msg = errorOf([&] { lists.certDb->exportCert(cert("Leaf"), work + "/" + typed, fmtPEM); });
    QVERIFY2(msg.contains(reason), qPrintable(msg));
    QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QCOMPARE(TestFiles::readAll(work + "/f.pem"), QByteArray("old"));
    QVERIFY(QDir(work + "/sub").isEmpty());
    QCOMPARE(shell->workDir, work);
}

void tst_db_x509::chainExportStopsAtRepeat()
{
    lists.certDb->importPKI(makeCert("A", "B", kA.get(), kB.get(), 1));
    lists.certDb->importPKI(makeCert("B", "A", kB.get(), kA.get(), 2));
    const QString file = path("loop-chain.pem");
    lists.certDb->exportCert(cert("A"), file, fmtPEMChain);
    QCOMPARE(int(TestFiles::readAll(file).count("BEGIN CERTIFICATE")), 2);
    lists.certDb->exportCert(cert("A"), path("loop-chain.p7b"), fmtPKCS7Chain);
    QCOMPARE(int(run({ "pkcs7", "-inform", "DER", "-in", path("loop-chain.p7b"), "-print_certs",
                       "-noout" }).count("subject=")), 2);
}

void tst_db_x509::pkcs12CancelLeavesFile()
{
    importKey("leaf");
    importChain("RIL");
    const QString file = path("cancel.p12");
    QVERIFY(TestFiles::writeAll(file, "old content"));
    shell->queueCancel();
    QVERIFY_THROWS_EXCEPTION(errorEx, lists.certDb->exportCert(cert("Leaf"), file, fmtPKCS12));
    QCOMPARE(TestFiles::readAll(file), QByteArray("old content"));
}

void tst_db_x509::exportThroughDialog()
{
    importChain("RIL");
    auto *leaf = cert("Leaf");
    leaf->setIntName("my leaf&co");
    QString proposed;
    whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<ExportCert *>(w);
        QVERIFY(dlg);
        proposed = dlg->filename->text();
        // Nine rows without a private key.
        QCOMPARE(dlg->exportFormat->count(), 9);
        dlg->exportFormat->setCurrentIndex(fmtPEMChain);
        dlg->filename->setText(path("sub.dir/chain.pem"));
        dlg->accept();
    });
    QVERIFY(QDir(dir.path()).mkpath("sub.dir"));
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(leaf));
    lists.certDb->store();
    QCOMPARE(proposed, dir.path() + "/my_leaf_co.crt");
    QCOMPARE(shell->workDir, path("sub.dir"));
    writePem(cert("Root"), "root-only.pem");
    QVERIFY(run({ "verify", "-CAfile", path("sub.dir/chain.pem"), path("sub.dir/chain.pem") })
                .contains(": OK"));
}

void tst_db_x509::requestFromCertificateDigest_data()
{
    QTest::addColumn<QString>("keyType");
    QTest::addColumn<QString>("defaultHash");    // the operator's default digest
    QTest::addColumn<QString>("signature");      // as openssl names it
    QTest::newRow("RSA, the default") << "rsa" << "SHA 256" << "sha256WithRSAEncryption";
    QTest::newRow("RSA, SHA 512 chosen") << "rsa" << "SHA 512" << "sha512WithRSAEncryption";
    QTest::newRow("DSA, the default") << "dsa" << "SHA 256" << "dsa_with_SHA256";
    QTest::newRow("DSA, SHA 224 chosen") << "dsa" << "SHA 224" << "dsa_with_SHA224";
    // The library does not sign DSA with SHA-512: SHA-256, as the wizard.
    QTest::newRow("DSA, SHA 512 chosen") << "dsa" << "SHA 512" << "dsa_with_SHA256";
}

// A request made from a certificate is signed as the wizard signs one, with
// the operator's default digest, never with a fixed SHA-1.
void tst_db_x509::requestFromCertificateDigest()
{
    QFETCH(QString, keyType);
    QFETCH(QString, defaultHash);
    QFETCH(QString, signature);
    const QString saved = QString::fromLatin1(hashBox::digestTable[hashBox::defaultIndex].name);
    const auto restore = qScopeGuard([&saved] { hashBox::setDefaultHash(saved); });
    hashBox::setDefaultHash(defaultHash);
    QCOMPARE(QString::fromLatin1(hashBox::digestTable[hashBox::defaultIndex].name), defaultHash);

    EvpPkeyPtr dsa;
    if (keyType == "dsa") {
        if (!QFile::exists(path("dsa.key"))) {
            QVERIFY(!run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                           "dsa_paramgen_bits:1024", "-out", "dsa.param" }).isNull());
            QVERIFY(!run({ "genpkey", "-paramfile", "dsa.param", "-out", "dsa.key" }).isNull());
        }
        BioPtr in(BIO_new_file(qPrintable(path("dsa.key")), "rb"));
        dsa.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
        QVERIFY(dsa);
    }
    QVERIFY(importKey(keyType == "dsa" ? "dsa" : "inter"));
    EVP_PKEY *k = dsa ? dsa.get() : kInter.get();
    lists.certDb->importPKI(makeCert("Holder", "Holder", k, k, 9));
    QVERIFY(cert("Holder") && cert("Holder")->getPrivKey());
    lists.certDb->setCurrentIdx(lists.certDb->indexOf(cert("Holder")));
    lists.certDb->toRequest();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    pki_x509req *req = lists.reqDb->findRequest("Holder");
    QVERIFY(req);
    req->writeReq(path("holder.csr"), true);
    const QByteArray text = run({ "req", "-in", "holder.csr", "-noout", "-text", "-verify" });
    QVERIFY2(text.contains("verify OK"), text.constData());
    QVERIFY2(text.contains("Signature Algorithm: " + signature.toLatin1()), text.constData());
}

// ---- a request's extensions and the wizard's --------------------------------------

// Nine names of every kind in the request, two in the wizard (one of them
// the request's own): one subjectAltName holding each name once, critical
// as the request asked; the usages of both joined likewise; every object
// once in the certificate.
void tst_db_x509::requestListsJoinedWithTheWizards()
{
    importKey("root");
    importKey("leaf");
    importChain("R");
    QVERIFY(TestFiles::writeAll(path("many.cnf"), "[req]\ndistinguished_name = dn\n[dn]\n"
                                                  "[dir_sect]\nO = Example\nCN = In Directory\n"));
    const QString names = "DNS:a.example,DNS:b.example,IP:192.0.2.7,IP:2001:db8::7,"
                          "email:op@example.org,URI:http://example.org/op,RID:1.2.3.4,"
                          "dirName:dir_sect,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:op@example.org";
    QVERIFY(!run({ "req", "-new", "-config", "many.cnf", "-key", "leaf.key", "-subj", "/CN=Many",
                   "-addext", "subjectAltName=critical," + names, "-addext",
                   "extendedKeyUsage=serverAuth", "-out", "many.csr" }).isNull());
    auto *req = new pki_x509req();
    req->loadFromFile(path("many.csr"));
    lists.reqDb->importPKI(req);

    NewX509Settings settings;
    settings.ekuNids = { NID_server_auth, NID_client_auth };
    NewX509 w(mainwin, lists.certDb->getWizardSources(), settings);
    w.setupCertMode();
    w.fromReqCB->setChecked(true);
    w.reqList->setCurrentIndex(w.reqList->findText(req->getIntName()));
    w.copyReqExtCB->setChecked(true);
    w.foreignSignRB->setChecked(true);
    w.certList->setCurrentIndex(w.certList->findText("Root"));
    w.subAltName->setText("DNS:added.example.net,DNS:a.example");
    w.ekeyUsage->item(1)->setSelected(true);
    pki_x509 *c = lists.certDb->newCert(&w);
    QVERIFY(c);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));

    X509 *x = c->getCert();
    for (int i = 0; i < X509_get_ext_count(x); i++) {
        const ASN1_OBJECT *obj = X509_EXTENSION_get_object(X509_get_ext(x, i));
        QCOMPARE(X509_get_ext_by_OBJ(x, obj, i), -1);
    }
    int critical = -1;
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES *)> made(
        static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)),
        GENERAL_NAMES_free);
    QVERIFY(made);
    QCOMPARE(critical, 1);
    X509ExtStackPtr reqExts(X509_REQ_get_extensions(req->getReq()));
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES *)> asked(
        static_cast<GENERAL_NAMES *>(
            X509V3_get_d2i(reqExts.get(), NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    QVERIFY(asked);
    QCOMPARE(sk_GENERAL_NAME_num(asked.get()), 9);
    x509ext added = x509ext().create(NID_subject_alt_name, "DNS:added.example.net");
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES *)> typed(
        static_cast<GENERAL_NAMES *>(added.d2i()), GENERAL_NAMES_free);
    sk_GENERAL_NAME_push(asked.get(), sk_GENERAL_NAME_shift(typed.get()));
    QCOMPARE(sk_GENERAL_NAME_num(made.get()), sk_GENERAL_NAME_num(asked.get()));
    for (int i = 0; i < sk_GENERAL_NAME_num(asked.get()); i++) {
        int found = 0;
        for (int j = 0; j < sk_GENERAL_NAME_num(made.get()); j++)
            found += GENERAL_NAME_cmp(sk_GENERAL_NAME_value(asked.get(), i),
                                      sk_GENERAL_NAME_value(made.get(), j)) == 0;
        QCOMPARE(found, 1);
    }

    writePem(c, "many.pem");
    const QByteArray text = run({ "x509", "-in", "many.pem", "-noout", "-ext", "extendedKeyUsage" });
    QVERIFY2(text.contains("TLS Web Server Authentication, TLS Web Client Authentication"),
             text.constData());
}

QTEST_MAIN(tst_db_x509)
#include "tst_db_x509.moc"
