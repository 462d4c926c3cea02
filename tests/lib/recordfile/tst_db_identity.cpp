// The open database is known by its folder (the descriptor its lock holds)
// and its device and inode, never by its path resolved again: its folder
// moved, the working folder it was named from removed, or removed before it
// was opened, the database is still the one file its lock holds.
#include <QtTest>

#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "UniqueFd.h"
#include "db_file.h"
#include "db_lock.h"

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// The live records of the file as name -> body.
QMap<QString, QByteArray> live(const QString &path)
{
    QMap<QString, QByteArray> records;
    db_file db(path);
    for (db.first(); !db.isEnd(); db.next()) {
        db_header head;
        const QByteArray body = db.loadRecord(&head);
        records.insert(db_file::headerName(head), body);
    }
    return records;
}

} // namespace

class tst_db_identity : public QObject
{
    Q_OBJECT

private slots:
    void openDatabaseIsKnownByItsFolder_data();
    void openDatabaseIsKnownByItsFolder();
};

void tst_db_identity::openDatabaseIsKnownByItsFolder_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("its folder moved (mv W W2)") << "moved";
    QTest::newRow("the working folder removed after the opening") << "removed after";
    QTest::newRow("started in a working folder already removed") << "removed before";
}

// Started in W/sub with the database named ../x.vdb. Whatever happens to
// the paths, the lists' writes reach the file the lock holds, the lock's
// name is the one beside that file, exports are refused on the database
// and on its lock by what they are, and the compaction at close renames
// under the lock, which then holds the compacted file.
void tst_db_identity::openDatabaseIsKnownByItsFolder()
{
    QFETCH(QString, change);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString w = root.filePath("W"), sub = w + "/sub";
    QVERIFY(QDir().mkpath(sub));
    const QString startedIn = QDir::currentPath();
    const auto back = qScopeGuard([&] { QDir::setCurrent(startedIn); });
    QCOMPARE(::chdir(encoded(sub).constData()), 0);
    if (change == "removed before")
        QCOMPARE(::rmdir(encoded(sub).constData()), 0);
    const QString name = "../x.vdb";
    QString home = w;
    {
        db_lock lock(name);
        db_file::openDatabase(name);
        {
            db_file db(name);
            db.addRecord("a0", 1, KEY_RECORD, "a");
        }
        if (change == "moved") {
            home = root.filePath("W2");
            QCOMPARE(::rename(encoded(w).constData(), encoded(home).constData()), 0);
        }
        if (change == "removed after")
            QCOMPARE(::rmdir(encoded(sub).constData()), 0);
        {
            db_file db(name);
            db.addRecord("b0", 1, KEY_RECORD, "b");
        }
        QCOMPARE(db_lock::lockFileName(name), home + "/x.vdb.lock");
        struct stat st;
        QCOMPARE(::stat(encoded(home + "/x.vdb.lock").constData(), &st), 0);
        QVERIFY(db_lock::holds(st));
        QCOMPARE(::stat(encoded(home + "/x.vdb").constData(), &st), 0);
        QVERIFY(db_lock::holds(st));
        {
            db_file db(name);
            QCOMPARE(db.compact(RECORD_DELETED | RECORD_OUTDATED), 0);
        }
        // The lock holds the compacted file, now under the name.
        UniqueFd other(::open(encoded(home + "/x.vdb").constData(), O_RDWR | O_CLOEXEC));
        QVERIFY(other.valid());
        QVERIFY(::flock(other.get(), LOCK_EX | LOCK_NB) != 0);
        QCOMPARE(errno, EWOULDBLOCK);
    }
    QVERIFY(!QFile::exists(root.filePath("x.vdb")));
    if (change == "moved")
        QVERIFY(!QFile::exists(w));
    QCOMPARE(live(home + "/x.vdb"), (QMap<QString, QByteArray>{{"a", "a0"}, {"b", "b0"}}));
}

QTEST_GUILESS_MAIN(tst_db_identity)

#include "tst_db_identity.moc"
