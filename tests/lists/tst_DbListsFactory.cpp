#include <QtTest>

#include <QMainWindow>
#include <QTemporaryDir>

#include "DbListsFactory.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "dbLists.h"
#include "db_base.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorEx.h"
#include "errorOf.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_temp.h"

// What the window and the list tests rely on when they make the lists: the
// order, that each list is published before the next one reads its records,
// and what a failure leaves behind.
class tst_DbListsFactory : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void makesTheKindsAskedForInOrder_data();
    void makesTheKindsAskedForInOrder();
    void failureLeavesTheEarlierListsPublished();
    void standInIsNotPublished();
    void certificatesReachTemplatesThroughTheOwnersPointers();
    void destroyClearsEachPointerFirstAndKeysGoLast();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    DbListsFactory factory();
    void deleteLists();

    QTemporaryDir dir;
    QList<db_base *> madeLists;
    QStringList boxes;
};

void tst_DbListsFactory::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    loadOidFile();
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_DbListsFactory::init()
{
    // The lists are the tests' own to make, through factories of their own.
    beginSession(dir.path(), "factory pw", {});
    boxes.clear();
}

void tst_DbListsFactory::cleanup()
{
    deleteLists();
    endSession();
}

// Every list made is told to made; they go in the window's order.
DbListsFactory tst_DbListsFactory::factory()
{
    DbListsFactory f(dbName, mainwin, &lists);
    f.predefDir = path("no predefs");
    f.made = [this](int, db_base *list) { madeLists << list; };
    return f;
}

void tst_DbListsFactory::deleteLists()
{
    lists.clear();
    // The last made first: the keys outlive the lists that use them.
    while (!madeLists.isEmpty())
        delete madeLists.takeLast();
}

void tst_DbListsFactory::makesTheKindsAskedForInOrder_data()
{
    QTest::addColumn<QList<int>>("asked");
    QTest::addColumn<QList<int>>("made");
    const QList<int> all{ KEY_RECORD, REQ_RECORD, CERT_RECORD, TEMP_RECORD, CRL_RECORD };
    QTest::newRow("all") << all << all;
    QTest::newRow("backwards") << QList<int>{ CRL_RECORD, CERT_RECORD, KEY_RECORD }
                               << QList<int>{ KEY_RECORD, CERT_RECORD, CRL_RECORD };
    QTest::newRow("one") << QList<int>{ REQ_RECORD } << QList<int>{ REQ_RECORD };
    QTest::newRow("none") << QList<int>{} << QList<int>{};
    QTest::newRow("no list of settings") << QList<int>{ SETTING_RECORD, KEY_RECORD }
                                         << QList<int>{ KEY_RECORD };
}

// Each list, while it is made, already finds the lists made before it.
void tst_DbListsFactory::makesTheKindsAskedForInOrder()
{
    QFETCH(QList<int>, asked);
    QFETCH(QList<int>, made);
    DbListsFactory f = factory();
    QList<int> kinds;
    QList<int> seenBefore;
    bool sameOwner = true;
    f.maker = [&](int kind, const QString &file, QMainWindow *mw, DbLists *l) -> db_base * {
        sameOwner = sameOwner && file == dbName && mw == mainwin && l == &lists;
        kinds << kind;
        seenBefore << (l->keyDb != nullptr) + (l->reqDb != nullptr) + (l->certDb != nullptr) +
                          (l->tempDb != nullptr) + (l->crlDb != nullptr);
        return f.makeList(kind);
    };
    f.create(asked);
    QCOMPARE(kinds, made);
    QVERIFY(sameOwner);
    QList<int> count;
    for (int i = 0; i < made.size(); i++)
        count << i;
    QCOMPARE(seenBefore, count);
    QCOMPARE(madeLists.size(), made.size());
    QCOMPARE(lists.keyDb != nullptr, made.contains(KEY_RECORD));
    QCOMPARE(lists.reqDb != nullptr, made.contains(REQ_RECORD));
    QCOMPARE(lists.certDb != nullptr, made.contains(CERT_RECORD));
    QCOMPARE(lists.tempDb != nullptr, made.contains(TEMP_RECORD));
    QCOMPARE(lists.crlDb != nullptr, made.contains(CRL_RECORD));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
}

// The owner deletes what was made; the failing list's siblings to come
// are never made, and nothing is wired.
void tst_DbListsFactory::failureLeavesTheEarlierListsPublished()
{
    DbListsFactory f = factory();
    QList<int> kinds;
    f.maker = [&](int kind, const QString &, QMainWindow *, DbLists *) -> db_base * {
        if (kind == TEMP_RECORD)
            throw errorEx("list broken", "test");
        kinds << kind;
        return f.makeList(kind);
    };
    QCOMPARE(errorOf([&] { f.create(); }), QString("list broken (test)"));
    QCOMPARE(kinds, QList<int>({ KEY_RECORD, REQ_RECORD, CERT_RECORD }));
    QCOMPARE(madeLists.size(), 3);
    QVERIFY(lists.keyDb && lists.reqDb && lists.certDb);
    QVERIFY(!lists.tempDb && !lists.crlDb);
    QVERIFY(!lists.certDb->templateNames);
    QVERIFY(!lists.certDb->issueCrl);
}

// A list of another class than its kind's (a test's stand-in) is told to
// made, but its siblings never take it for the real one.
void tst_DbListsFactory::standInIsNotPublished()
{
    DbListsFactory f = factory();
    f.maker = [&](int kind, const QString &file, QMainWindow *mw, DbLists *l) -> db_base * {
        if (kind == KEY_RECORD)
            return new db_base(file, mw, l);
        return f.makeList(kind);
    };
    f.create({ KEY_RECORD, CERT_RECORD });
    QCOMPARE(madeLists.size(), 2);
    QVERIFY(!lists.keyDb);
    QCOMPARE(static_cast<db_base *>(lists.certDb), madeLists.last());
}

// The certificate list asks for template names and revocation lists
// through the owner's pointers: a later list is found, and a list the
// owner has let go is not asked again.
void tst_DbListsFactory::certificatesReachTemplatesThroughTheOwnersPointers()
{
    factory().create();
    QVERIFY(lists.certDb->templateNames);
    QVERIFY(lists.certDb->issueCrl);
    QVERIFY(lists.certDb->forgetCrlIssuer);
    auto *temp = new pki_temp("web server");
    lists.tempDb->importPKI(temp);
    QVERIFY(lists.certDb->templateNames().contains("web server"));

    lists.tempDb = nullptr;
    lists.crlDb = nullptr;
    QVERIFY(lists.certDb->templateNames().isEmpty());
    lists.certDb->issueCrl(nullptr);
    lists.certDb->forgetCrlIssuer(nullptr);
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
}

// No list being deleted can reach itself or one deleted before it through
// the owner's pointers, and the keys outlive every list that links to them.
void tst_DbListsFactory::destroyClearsEachPointerFirstAndKeysGoLast()
{
    DbListsFactory f(dbName, mainwin, &lists);
    f.predefDir = path("no predefs");
    f.create();
    QStringList order;
    QStringList stillSeen;
    const QList<QPair<QString, QObject *>> made = {
        { "key", lists.keyDb }, { "req", lists.reqDb }, { "cert", lists.certDb },
        { "temp", lists.tempDb }, { "crl", lists.crlDb },
    };
    for (const auto &m : made) {
        QVERIFY(m.second);
        QObject::connect(m.second, &QObject::destroyed, [&, name = m.first](QObject *gone) {
            order << name;
            for (QObject *p : std::initializer_list<QObject *>{ lists.keyDb, lists.reqDb, lists.certDb,
                                                               lists.tempDb, lists.crlDb })
                if (p == gone)
                    stillSeen << name;
        });
    }
    DbListsFactory::destroy(&lists);
    QCOMPARE(order, QStringList({ "crl", "req", "cert", "temp", "key" }));
    QVERIFY2(stillSeen.isEmpty(), qPrintable(stillSeen.join(", ")));
    QVERIFY(!lists.isOpen() && !lists.reqDb && !lists.certDb && !lists.tempDb && !lists.crlDb);
}

QTEST_MAIN(tst_DbListsFactory)
#include "tst_DbListsFactory.moc"
