#include <QtTest>

#include <QAbstractItemModelTester>
#include <QMainWindow>
#include <QProgressDialog>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "CertTreeView.h"
#include "ImportMulti.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "RezProxyModel.h"
#include "TestPki.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"

// The certificate view as the window has it (list, sort proxy, view) while
// many certificates change places at once: a CA adopting what it signed, a
// deleted CA's certificates going up, the switch between tree and flat
// view, a revocation list marking certificates. After each, every
// certificate hangs where the signing tree puts it, the rows are in order
// under every sort column, the selection stays on the items that are
// still there, and the views heard of the change once.
namespace {

EVP_PKEY *newKey()
{
    return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
}

// A certificate for cn signed by issuerKey under the issuer's name; days
// sets its expiry (from today), serial its serial number.
pki_x509 *makeCert(const QString &cn, const QString &issuer, EVP_PKEY *key, EVP_PKEY *issuerKey,
                   long serial, long days, bool ca = false)
{
    X509 *x = TestPki::certificate(cn, issuer, key, issuerKey, serial, days,
                                   ca ? TestPki::Constraints::Ca : TestPki::Constraints::None);
    auto *c = new pki_x509(x);
    c->setIntName(cn);
    return c;
}

// Whether text a sorts before b in column col as the view promises: serial
// numbers by length, then text; every other column by text.
bool textLess(int col, const QString &a, const QString &b)
{
    if (col == RezProxyModel::SERIAL_COLUMN && a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

QString names(const QList<pki_base *> &items)
{
    QStringList n;
    for (const pki_base *i : items)
        n << (i ? i->getIntName() : QString("-"));
    return n.join(',');
}

} // namespace

class tst_cert_views : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void caAdoptsItsCertificates_data();
    void caAdoptsItsCertificates();
    void deletedCaHandsOnItsCertificates_data();
    void deletedCaHandsOnItsCertificates();
    void caDeletedWithSomeOfItsCertificates_data();
    void caDeletedWithSomeOfItsCertificates();
    void switchingViewKeepsSelection();
    void revocationListMarksInOneChange();
    void longImportShowsProgress();
    void collectorImportPlacesOnce();

private:
    void listsOpened() override;
    void listsClosing() override;

    db_x509 *certs() const { return lists.certDb; }
    QAbstractItemModel *shown() const { return view->model(); }
    pki_x509 *cert(const QString &name) const
    {
        return qobject_cast<pki_x509 *>(certs()->findByName(name));
    }
    QList<pki_base *> childrenOf(const QString &name) const;
    QList<pki_base *> topLevel() const { return childrenOf(QString()); }
    void select(const QStringList &names);
    QSet<QString> selectedNames() const;
    // Every level the view shows is in order under every sort column, both
    // ways; the view is left sorted by the name column.
    void checkSortedEverywhere();
    void checkSorted(int col, Qt::SortOrder order, const QModelIndex &parent);
    // A CA "ca" (with its key in the key list, so it can sign) and its
    // leaves named prefix1.., serials and expiries varied.
    pki_x509 *caCert(const QString &name, EVP_PKEY *key);
    QList<pki_x509 *> leaves(const QString &prefix, const QString &ca, EVP_PKEY *caKey, int n);

    QTemporaryDir dir;
    EvpPkeyPtr caKey;
    EvpPkeyPtr otherKey;
    EvpPkeyPtr leafKey;
    CertTreeView *view = nullptr;
    std::unique_ptr<QAbstractItemModelTester> listTester;
    std::unique_ptr<QAbstractItemModelTester> proxyTester;
};

void tst_cert_views::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    caKey.reset(newKey());
    otherKey.reset(newKey());
    leafKey.reset(newKey());
    QVERIFY(caKey && otherKey && leafKey);
}

void tst_cert_views::init()
{
    beginSession(dir.path(), "database pw", { KEY_RECORD, CERT_RECORD, CRL_RECORD });
    db_x509::treeView = true;
    auto *button = new QPushButton(mainwin);
    button->setObjectName("BNviewState");
    view = new CertTreeView(mainwin);
    view->setObjectName("certView");
    mainwin->setCentralWidget(view);
    openLists();
}

void tst_cert_views::cleanup()
{
    endSession();
    view = nullptr;
    db_x509::treeView = true;
}

void tst_cert_views::listsOpened()
{
    if (!lists.certDb)
        return;
    view->setModel(lists.certDb);
    listTester = std::make_unique<QAbstractItemModelTester>(
            lists.certDb, QAbstractItemModelTester::FailureReportingMode::QtTest);
    proxyTester = std::make_unique<QAbstractItemModelTester>(
            view->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
}

void tst_cert_views::listsClosing()
{
    proxyTester.reset();
    listTester.reset();
    if (view)
        view->setModel(nullptr);
}

QList<pki_base *> tst_cert_views::childrenOf(const QString &name) const
{
    pki_base *parent = name.isEmpty() ? certs()->getRootItem() : certs()->findByName(name);
    QList<pki_base *> items;
    for (int i = 0; parent && i < parent->childCount(); i++)
        items << parent->child(i);
    return items;
}

void tst_cert_views::select(const QStringList &names)
{
    for (const QString &n : names) {
        const QModelIndex idx = view->proxyIndex(certs()->indexOf(certs()->findByName(n)));
        QVERIFY2(idx.isValid(), qPrintable(n));
        view->selectionModel()->select(idx, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

QSet<QString> tst_cert_views::selectedNames() const
{
    QSet<QString> n;
    for (const QModelIndex &idx : view->selectedSourceIndexes())
        if (idx.column() == 0)
            n << certs()->itemOf(idx)->getIntName();
    return n;
}

void tst_cert_views::checkSorted(int col, Qt::SortOrder order, const QModelIndex &parent)
{
    const QAbstractItemModel *m = shown();
    for (int r = 1; r < m->rowCount(parent); r++) {
        const QString prev = m->index(r - 1, col, parent).data().toString();
        const QString next = m->index(r, col, parent).data().toString();
        const bool inverted = order == Qt::AscendingOrder ? textLess(col, next, prev) : textLess(col, prev, next);
        QVERIFY2(!inverted, qPrintable(QString("column %1: '%2' then '%3'").arg(col).arg(prev, next)));
    }
    for (int r = 0; r < m->rowCount(parent); r++) {
        const QModelIndex child = m->index(r, 0, parent);
        // Every row shows its own item.
        const pki_base *item = certs()->itemOf(view->sourceIndex(child));
        QCOMPARE(child.data().toString(), item->getIntName());
        if (m->rowCount(child) > 0) {
            checkSorted(col, order, child);
            if (QTest::currentTestFailed())
                return;
        }
    }
}

void tst_cert_views::checkSortedEverywhere()
{
    for (int col = 0; col < certs()->columnCount(); col++) {
        for (Qt::SortOrder order : { Qt::AscendingOrder, Qt::DescendingOrder }) {
            view->sortByColumn(col, order);
            checkSorted(col, order, QModelIndex());
            if (QTest::currentTestFailed())
                return;
        }
    }
    view->sortByColumn(0, Qt::AscendingOrder);
}

pki_x509 *tst_cert_views::caCert(const QString &name, EVP_PKEY *key)
{
    pki_x509 *ca = makeCert(name, name, key, key, 0x1000, 3000, true);
    // Its key in the key list: the CA can sign, and shows its CRL column.
    EVP_PKEY_up_ref(key);
    auto *k = new pki_key(key);
    k->setIntName(name + " key");
    lists.keyDb->importPKI(k);
    return ca;
}

QList<pki_x509 *> tst_cert_views::leaves(const QString &prefix, const QString &ca, EVP_PKEY *key, int n)
{
    QList<pki_x509 *> made;
    // Serials of one to three bytes and expiries on both sides of 2050
    // (UTCTime, GeneralizedTime), not in the order of the names.
    const long serials[] = { 0x0A, 0x0100, 0x09, 0xFF, 0x10, 0x1A, 0x010000, 0x02 };
    const long days[] = { 30, 9000, 400, 12000, 30, 2, 9500, 700 };
    for (int i = 0; i < n; i++) {
        pki_x509 *c = makeCert(prefix + QString::number((i * 5) % n), ca, leafKey.get(), key,
                               serials[i % 8] + i * 0x100, days[i % 8]);
        c->setTrust(i % 3);
        made << c;
    }
    return made;
}

void tst_cert_views::caAdoptsItsCertificates_data()
{
    QTest::addColumn<bool>("together");
    QTest::newRow("its certificates in one run") << true;
    QTest::newRow("its certificates among others") << false;
}

void tst_cert_views::caAdoptsItsCertificates()
{
    QFETCH(bool, together);
    // The CA's certificates arrive before it, without their signer.
    const QList<pki_x509 *> own = leaves("leaf ", "CA", caKey.get(), 8);
    const QList<pki_x509 *> others = leaves("other ", "Elsewhere", otherKey.get(), 4);
    QList<pki_x509 *> arriving;
    for (int i = 0; i < own.size(); i++) {
        arriving << own.at(i);
        if (!together && i < others.size())
            arriving << others.at(i);
    }
    if (together)
        arriving << others;
    for (pki_x509 *c : arriving)
        certs()->importPKI(c);
    QCOMPARE(topLevel().size(), 12);
    select({ own.at(1)->getIntName(), own.at(4)->getIntName(), others.at(2)->getIntName() });
    const QSet<QString> selected = selectedNames();

    QSignalSpy moved(certs(), &QAbstractItemModel::rowsMoved);
    QSignalSpy relaid(certs(), &QAbstractItemModel::layoutChanged);
    QSignalSpy shownRelaid(shown(), &QAbstractItemModel::layoutChanged);
    pki_x509 *ca = caCert("CA", caKey.get());
    certs()->importPKI(ca);

    // One move of one run, or one layout change; the view sorted once.
    QCOMPARE(moved.size(), together ? 1 : 0);
    QCOMPARE(relaid.size(), together ? 0 : 1);
    QCOMPARE(shownRelaid.size(), 1);
    // The CA took its certificates in the order they came; the others
    // stay at the top level.
    QList<pki_base *> expected(own.cbegin(), own.cend());
    QCOMPARE(names(childrenOf("CA")), names(expected));
    expected = QList<pki_base *>(others.cbegin(), others.cend());
    expected << ca;
    QCOMPARE(names(topLevel()), names(expected));
    for (pki_x509 *c : own)
        QCOMPARE(c->getSigner(), ca);
    QCOMPARE(selectedNames(), selected);
    view->expandAll();
    checkSortedEverywhere();
}

void tst_cert_views::deletedCaHandsOnItsCertificates_data()
{
    QTest::addColumn<bool>("twin");
    QTest::newRow("to the top level") << false;
    QTest::newRow("to a CA of the same name and key") << true;
}

void tst_cert_views::deletedCaHandsOnItsCertificates()
{
    QFETCH(bool, twin);
    pki_x509 *ca = caCert("CA", caKey.get());
    certs()->importPKI(ca);
    if (twin) {
        // Valid shorter than the CA: the certificates prefer the CA.
        pki_x509 *again = makeCert("CA", "CA", caKey.get(), caKey.get(), 0x2000, 2000, true);
        again->setIntName("CA again");
        certs()->importPKI(again);
    }
    const QList<pki_x509 *> own = leaves("leaf ", "CA", caKey.get(), 8);
    for (pki_x509 *c : own)
        certs()->importPKI(c);
    pki_x509 *other = makeCert("other", "other", otherKey.get(), otherKey.get(), 5, 100);
    certs()->importPKI(other);
    QCOMPARE(childrenOf("CA").size(), 8);
    view->expandAll();
    select({ own.at(2)->getIntName(), own.at(6)->getIntName(), "other", "CA" });

    QSignalSpy moved(certs(), &QAbstractItemModel::rowsMoved);
    QSignalSpy relaid(certs(), &QAbstractItemModel::layoutChanged);
    QSignalSpy removed(certs(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(certs(), &QAbstractItemModel::rowsInserted);
    certs()->deleteItem(ca);

    // The certificates moved in one run, then the CA's own row went.
    QCOMPARE(moved.size(), 1);
    QCOMPARE(relaid.size(), 0);
    QCOMPARE(removed.size(), 1);
    QCOMPARE(inserted.size(), 0);
    QList<pki_base *> expected(own.cbegin(), own.cend());
    if (twin) {
        QCOMPARE(names(childrenOf("CA again")), names(expected));
        QCOMPARE(names(topLevel()), QString("CA again,other"));
        for (pki_x509 *c : own)
            QCOMPARE(c->getSigner(), cert("CA again"));
    } else {
        expected.prepend(other);
        QCOMPARE(names(topLevel()), names(expected));
        for (pki_x509 *c : own)
            QVERIFY(!c->getSigner());
    }
    QCOMPARE(selectedNames(), QSet<QString>({ own.at(2)->getIntName(), own.at(6)->getIntName(), "other" }));
    view->expandAll();
    checkSortedEverywhere();
}

void tst_cert_views::caDeletedWithSomeOfItsCertificates_data()
{
    QTest::addColumn<int>("count");
    // Every other one, or the first half: rows next to each other go as
    // one removal, which the model testers watch.
    QTest::addColumn<bool>("firstHalf");
    // Below and above the size from which a deletion resets the model.
    QTest::newRow("few, every other") << 6 << false;
    QTest::newRow("few, first half") << 6 << true;
    QTest::newRow("many, every other") << 2 * int(db_base::BULK_DELETE_ITEMS) << false;
}

// A CA selected with some of the certificates it issued, in the order the
// view selects them: the rest move to the top level, the chosen ones are
// gone from the tree, the file and the signer look-ups, so a CA of the same
// name and key imported again adopts exactly what was kept.
void tst_cert_views::caDeletedWithSomeOfItsCertificates()
{
    QFETCH(int, count);
    QFETCH(bool, firstHalf);
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
    const auto noAnswers = qScopeGuard([] { MessageBox::setAnswerer(nullptr); });
    certs()->importPKI(caCert("CA", caKey.get()));
    const QList<pki_x509 *> own = leaves("leaf ", "CA", caKey.get(), count);
    for (pki_x509 *c : own)
        certs()->importPKI(c);
    view->expandAll();
    QStringList chosen{ "CA" };
    QStringList kept;
    for (int i = 0; i < count; i++)
        ((firstHalf ? i >= count / 2 : i % 2) ? kept : chosen) << own.at(i)->getIntName();
    select(chosen);
    QSignalSpy removed(certs(), &QAbstractItemModel::rowsRemoved);

    certs()->deleteSelected(view);
    if (firstHalf) {
        // The run of leaves, then the CA, whose leaves move away first.
        QCOMPARE(removed.size(), 2);
    }

    QStringList top;
    for (pki_base *p : topLevel())
        top << p->getIntName();
    QCOMPARE(QSet<QString>(top.cbegin(), top.cend()), QSet<QString>(kept.cbegin(), kept.cend()));
    QCOMPARE(top.size(), kept.size());
    for (const QString &n : kept)
        QVERIFY(!cert(n)->getSigner());
    QStringList stored;
    {
        db_file file(certs()->getDbFile());
        for (file.first(); !file.isEnd(); file.next()) {
            db_header head;
            file.getHeader(&head);
            if (head.type == CERT_RECORD)
                stored << db_file::headerName(head);
        }
    }
    QCOMPARE(QSet<QString>(stored.cbegin(), stored.cend()), QSet<QString>(kept.cbegin(), kept.cend()));

    certs()->importPKI(caCert("CA", caKey.get()));
    QStringList adopted;
    for (pki_base *p : childrenOf("CA"))
        adopted << p->getIntName();
    QCOMPARE(QSet<QString>(adopted.cbegin(), adopted.cend()), QSet<QString>(kept.cbegin(), kept.cend()));
    QCOMPARE(adopted.size(), kept.size());
    view->expandAll();
    checkSortedEverywhere();
}

void tst_cert_views::switchingViewKeepsSelection()
{
    pki_x509 *ca = caCert("CA", caKey.get());
    certs()->importPKI(ca);
    for (pki_x509 *c : leaves("leaf ", "CA", caKey.get(), 6))
        certs()->importPKI(c);
    pki_x509 *other = caCert("Other CA", otherKey.get());
    certs()->importPKI(other);
    for (pki_x509 *c : leaves("other ", "Other CA", otherKey.get(), 3))
        certs()->importPKI(c);
    view->expandAll();
    select({ "leaf 2", "other 1", "CA" });
    const QSet<QString> selected = selectedNames();
    const QString treeTop = names(topLevel());
    const QString underCa = names(childrenOf("CA"));

    QSignalSpy resets(certs(), &QAbstractItemModel::modelReset);
    QSignalSpy shownRelaid(shown(), &QAbstractItemModel::layoutChanged);
    certs()->toggleView();
    QVERIFY(!db_x509::treeView);
    QCOMPARE(resets.size(), 0);
    QCOMPARE(shownRelaid.size(), 1);
    QCOMPARE(topLevel().size(), 11);
    QCOMPARE(shown()->rowCount(), 11);
    QCOMPARE(selectedNames(), selected);
    // The links stay what they were.
    QCOMPARE(cert("leaf 2")->getSigner(), ca);
    checkSortedEverywhere();

    certs()->toggleView();
    QVERIFY(db_x509::treeView);
    QCOMPARE(names(topLevel()), treeTop);
    QCOMPARE(names(childrenOf("CA")), underCa);
    QCOMPARE(selectedNames(), selected);
    QCOMPARE(resets.size(), 0);
    view->expandAll();
    checkSortedEverywhere();
}

void tst_cert_views::revocationListMarksInOneChange()
{
    pki_x509 *ca = caCert("CA", caKey.get());
    certs()->importPKI(ca);
    const QList<pki_x509 *> own = leaves("leaf ", "CA", caKey.get(), 8);
    for (pki_x509 *c : own)
        certs()->importPKI(c);
    pki_x509 *other = makeCert("other", "other", otherKey.get(), otherKey.get(), 5, 100);
    certs()->importPKI(other);
    view->expandAll();
    select({ own.at(3)->getIntName(), "other" });
    const QSet<QString> selected = selectedNames();

    // A list of the CA naming half of its certificates among serials it
    // never issued.
    X509_CRL *x = X509_CRL_new();
    X509_CRL_set_version(x, 1);
    X509_NAME *name = TestPki::cnName("CA");
    X509_CRL_set_issuer_name(x, name);
    X509_NAME_free(name);
    ASN1_TIME *now = X509_gmtime_adj(nullptr, 0);
    X509_CRL_set1_lastUpdate(x, now);
    QSet<pki_x509 *> revoked;
    QList<long> serials;
    for (int i = 0; i < own.size(); i += 2) {
        serials << ASN1_INTEGER_get(X509_get0_serialNumber(own.at(i)->getCert()));
        revoked << own.at(i);
    }
    for (long s = 0x500000; s < 0x500000 + 200; s++)
        serials << s;
    for (long s : serials) {
        X509_REVOKED *r = X509_REVOKED_new();
        ASN1_INTEGER *i = ASN1_INTEGER_new();
        ASN1_INTEGER_set(i, s);
        X509_REVOKED_set_serialNumber(r, i);
        X509_REVOKED_set_revocationDate(r, now);
        ASN1_INTEGER_free(i);
        X509_CRL_add0_revoked(x, r);
    }
    X509_CRL_sort(x);
    QVERIFY(X509_CRL_sign(x, caKey.get(), EVP_sha256()) > 0);
    ASN1_TIME_free(now);
    unsigned char *der = nullptr;
    const int len = i2d_X509_CRL(x, &der);
    X509_CRL_free(x);
    auto *crl = new pki_crl("list");
    crl->fromOldData(der, len);
    OPENSSL_free(der);

    QSignalSpy changed(certs(), &QAbstractItemModel::dataChanged);
    QSignalSpy relaid(shown(), &QAbstractItemModel::layoutChanged);
    lists.crlDb->importPKI(crl);
    QCOMPARE(crl->getIssuer(), ca);
    for (pki_x509 *c : own)
        QCOMPARE(c->isRevoked(), revoked.contains(c));
    QVERIFY(!other->isRevoked());
    // One change over the rows marked under the CA; the certificate view
    // keeps its rows where they are until the operator sorts again.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(relaid.size(), 0);
    QCOMPARE(selectedNames(), selected);
    QCOMPARE(names(childrenOf("CA")), names(QList<pki_base *>(own.cbegin(), own.cend())));
    checkSortedEverywhere();
}

// An import through the collector that runs for more than a second shows
// its progress, and the event loop keeps turning meanwhile (the timers run,
// the window paints).
void tst_cert_views::longImportShowsProgress()
{
    class slowList : public db_x509
    {
    public:
        using db_x509::db_x509;
        pki_base *importPKI(pki_base *item) override
        {
            QThread::msleep(25);
            return db_x509::importPKI(item);
        }
    };
    DbLists slow;
    slow.keyDb = lists.keyDb;
    slow.certDb = new slowList(dbName, mainwin, &slow);
    const int before = int(slow.certDb->allItems().size());
    {
        ImportMulti im(mainwin, &slow);
        for (int i = 0; i < 80; i++)
            im.addItem(makeCert(QString("slow %1").arg(i), QString("slow %1").arg(i), leafKey.get(),
                                leafKey.get(), i + 1, 100));
        int ticks = 0;
        bool progressShown = false;
        QTimer timer;
        timer.setInterval(50);
        connect(&timer, &QTimer::timeout, this, [&] {
            ticks++;
            for (QProgressDialog *p : im.findChildren<QProgressDialog *>())
                progressShown = progressShown || p->isVisible();
        });
        timer.start();
        im.on_butOk_clicked();
        timer.stop();
        QVERIFY(progressShown);
        // A second of the import lies past the first second.
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
        QVERIFY(im.findChildren<QProgressDialog *>().isEmpty());
        QCOMPARE(im.entries(), 0);
    }
    QCOMPARE(int(slow.certDb->allItems().size()), before + 80);
    delete slow.certDb;
}

// Through the collector, a bundle's CAs adopt the certificates that came
// before them when the import ends, all in one change; every CA's children
// stand in the order they came, as a rebuild of the tree puts them.
void tst_cert_views::collectorImportPlacesOnce()
{
    const QList<pki_x509 *> first = leaves("first ", "CA", caKey.get(), 6);
    const QList<pki_x509 *> second = leaves("second ", "Other CA", otherKey.get(), 4);
    QList<pki_x509 *> bundle = first.mid(0, 4);
    bundle << second;
    bundle << makeCert("CA", "CA", caKey.get(), caKey.get(), 0x1000, 3000, true);
    bundle << first.mid(4);
    bundle << makeCert("Other CA", "Other CA", otherKey.get(), otherKey.get(), 0x1000, 3000, true);
    QSignalSpy moved(certs(), &QAbstractItemModel::rowsMoved);
    QSignalSpy relaid(shown(), &QAbstractItemModel::layoutChanged);
    {
        ImportMulti im(mainwin, &lists);
        for (pki_x509 *c : bundle)
            im.addItem(c);
        im.on_butOk_clicked();
        QCOMPARE(im.entries(), 0);
    }
    QCOMPARE(moved.size(), 0);
    QVERIFY2(relaid.size() <= 2, qPrintable(QString::number(relaid.size())));
    QCOMPARE(names(topLevel()), QString("CA,Other CA"));
    QCOMPARE(names(childrenOf("CA")), names(QList<pki_base *>(first.cbegin(), first.cend())));
    QCOMPARE(names(childrenOf("Other CA")), names(QList<pki_base *>(second.cbegin(), second.cend())));
    certs()->toggleView();
    certs()->toggleView();
    QCOMPARE(names(childrenOf("CA")), names(QList<pki_base *>(first.cbegin(), first.cend())));
    view->expandAll();
    checkSortedEverywhere();
}

QTEST_MAIN(tst_cert_views)
#include "tst_cert_views.moc"
