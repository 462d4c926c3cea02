#include <QtTest>

#include <QTemporaryDir>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OtherUser.h"
#include "TestFiles.h"
#include "db_file.h"
#include "db_lock.h"
#include "errorOf.h"

namespace {

// The operator and a teammate, neither of them root: root only sets the
// scene, as an administrator would.
const uid_t OPERATOR = OtherUser::THIRD;
const uid_t TEAMMATE = OtherUser::NOBODY;

QByteArray name(const QString &path)
{
    return QFile::encodeName(path);
}

QString modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(name(path).constData(), &st) != 0)
        return "missing";
    return QString::number(st.st_mode & 07777, 8);
}

} // namespace

// The database's name is walked as every written file's is: a link that
// someone else could have put or swapped is not followed, and no database
// is made in its place.
class tst_db_name_walk : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void linksOfOthers_data();
    void linksOfOthers();

private:
    QString path(const QString &rel) const { return dir->filePath(rel); }
    std::unique_ptr<QTemporaryDir> dir;
};

void tst_db_name_walk::init()
{
    if (!OtherUser::available())
        QSKIP(OtherUser::skipReason());
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    QCOMPARE(::chmod(name(dir->path()).constData(), 0755), 0);
    // Each one's own folder, as their home is.
    for (const auto &[folder, owner] : { std::pair{ path("op"), OPERATOR }, std::pair{ path("mate"), TEAMMATE } }) {
        const QByteArray f = name(folder);
        QVERIFY(::mkdir(f.constData(), 0755) == 0 && ::chown(f.constData(), owner, owner) == 0);
    }
}

void tst_db_name_walk::linksOfOthers_data()
{
    QTest::addColumn<uint>("linkBy");   // who put the link in whose own 0755 folder
    QTest::addColumn<QString>("link");  // its name, in that folder
    QTest::addColumn<QString>("target"); // in the operator's folder
    QTest::addColumn<QString>("opened"); // the name the operator opens
    QTest::addColumn<bool>("followed");

    QTest::newRow("teammate's link to the operator's database")
        << uint(TEAMMATE) << "main.vdb" << "real.vdb" << "main.vdb" << false;
    QTest::newRow("teammate's link to the operator's empty file")
        << uint(TEAMMATE) << "main.vdb" << "empty.vdb" << "main.vdb" << false;
    QTest::newRow("teammate's link to a name not yet made in the operator's folder")
        << uint(TEAMMATE) << "main.vdb" << "new.vdb" << "main.vdb" << false;
    QTest::newRow("teammate's link to a folder of the operator's")
        << uint(TEAMMATE) << "proj" << "." << "proj/new.vdb" << false;
    QTest::newRow("operator's own link to its database") << uint(OPERATOR) << "main.vdb" << "real.vdb"
                                                         << "main.vdb" << true;
    QTest::newRow("operator's own link to its empty file") << uint(OPERATOR) << "main.vdb" << "empty.vdb"
                                                           << "main.vdb" << true;
    QTest::newRow("operator's own link to its folder") << uint(OPERATOR) << "proj" << "." << "proj/new.vdb"
                                                       << true;
}

// The operator opens and writes the database by a name another user's link
// stands in: refused before anything is made, naming the link and where it
// points; the operator's files stay byte for byte, and no database appears.
// The operator's own links in folders of theirs lead where they point.
void tst_db_name_walk::linksOfOthers()
{
    QFETCH(uint, linkBy);
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(QString, opened);
    QFETCH(bool, followed);
    const QString real = path("op/real.vdb"), empty = path("op/empty.vdb"), made = path("op/new.vdb");
    QCOMPARE(OtherUser::textAs([&] {
        return errorOf([&] {
            db_file db(real);
            db.addRecord("the operator's key", 1, KEY_RECORD, "key");
        }, "made");
    }, OPERATOR), QString("made"));
    QVERIFY(OtherUser::fileAs(OPERATOR, empty, QByteArray(), 0644));
    const QByteArray realBefore = TestFiles::readAll(real);
    const QString linkFolder = linkBy == TEAMMATE ? path("mate") : path("op");
    const QString to = target == "." ? path("op") : path("op/" + target);
    QVERIFY(OtherUser::symlinkAs(uid_t(linkBy), to, linkFolder + "/" + link));
    const QString dbName = linkFolder + "/" + opened;

    const QString said = OtherUser::textAs([&] {
        return errorOf([&] {
            db_lock lock(dbName);
            db_file db(dbName);
            db.addRecord("imported", 1, CERT_RECORD, "imported");
        }, "written");
    }, OPERATOR);
    if (followed) {
        QCOMPARE(said, QString("written"));
        const QString into = target == "." ? made : to;
        QVERIFY(TestFiles::readAll(into).contains("imported"));
        QCOMPARE(modeOf(into), QString("600"));
        return;
    }
    QVERIFY2(said.contains("'" + linkFolder + "/" + link + "'"), qPrintable(said));
    QVERIFY2(said.contains(to), qPrintable(said));
    QCOMPARE(TestFiles::readAll(real), realBefore);
    QCOMPARE(TestFiles::readAll(empty), QByteArray());
    QCOMPARE(modeOf(empty), QString("644"));
    QCOMPARE(modeOf(made), QString("missing"));
    QCOMPARE(QDir(path("op")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({ "empty.vdb", "real.vdb" }));
}

QTEST_GUILESS_MAIN(tst_db_name_walk)
#include "tst_db_name_walk.moc"
