/*
 * Exercises the platform functions: finding the install directory from ROZI_INSTALL_DIR, the
 * executable's directory or the build-time data directory, whether installDir keeps its result,
 * picking the documents folder from XDG settings, and loading pixmaps by name. initTestCase saves
 * the environment variables the tests overwrite and routes every message box into the warnings
 * list. init empties that list before each row. cleanup restores the variables and deletes any
 * oids.txt written beside the executable, so each row starts from the same state.
 */
#include <QtTest>

#include "MessageBox.h"
#include "TestFiles.h"
#include "loadPixmap.h"
#include "platform.h"

class tst_platform : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void findInstallDir_data();
    void findInstallDir();
    // Must stay declared before foundDirectoryIsKept, since QtTest runs slots in declaration order
    // and a directory once found is kept for the rest of the process.
    void emptyResultIsNotKept();
    void foundDirectoryIsKept();
    void documentsDir_data();
    void documentsDir();
    void loadPixmap_data();
    void loadPixmap();

private:
    // Scratch directory used as the install directory and as the parent of one HOME per
    // documentsDir row.
    QTemporaryDir tmp;
    // Texts of the message boxes caught since init, which runs before every data row.
    QStringList warnings;
    // Values from the start of the run, put back after each row; qgetenv gives an empty array for
    // an unset variable, so cleanup leaves a formerly unset variable set to empty.
    QByteArray savedInstallDir, savedHome, savedConfigHome;
    // Path of an oids.txt next to the test binary; in the rows, the executable's directory counts
    // as an install directory only while this file exists.
    QString besideExecutable;
};

void tst_platform::initTestCase()
{
    QVERIFY(tmp.isValid());
    savedInstallDir = qgetenv("ROZI_INSTALL_DIR");
    savedHome = qgetenv("HOME");
    savedConfigHome = qgetenv("XDG_CONFIG_HOME");
    besideExecutable = programDir() + "/oids.txt";
    // A leftover file here would change the expected result of every findInstallDir row, so the
    // run refuses to start with one present.
    QVERIFY(!QFileInfo::exists(besideExecutable));
    // Each message box is answered at once with button 0 and its text recorded, so tests can count
    // warnings without a window blocking the run.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        warnings << text;
        return 0;
    });
}

void tst_platform::init()
{
    warnings.clear();
}

void tst_platform::cleanup()
{
    // Removed after every row so the next row's search cannot find the executable's directory by
    // accident.
    QFile::remove(besideExecutable);
    qputenv("ROZI_INSTALL_DIR", savedInstallDir);
    qputenv("HOME", savedHome);
    qputenv("XDG_CONFIG_HOME", savedConfigHome);
}

void tst_platform::cleanupTestCase()
{
    // The answerer's lambda captures this test object, so it is dropped before the object goes
    // away.
    MessageBox::setAnswerer(nullptr);
}

void tst_platform::findInstallDir_data()
{
    QTest::addColumn<QString>("env");       // "<unset>" unsets it; %T is the temporary directory
    QTest::addColumn<bool>("oidsBesideExe");
    QTest::addColumn<QString>("expected");  // %E: the executable's directory, %D: the data directory

    // ROZI_DATA_DIR is fixed at build time; the last row expects it only when that folder exists
    // on this machine, otherwise an empty result.
    const QString dataDir = QString::fromLocal8Bit(ROZI_DATA_DIR);
    const bool dataDirExists = QFileInfo(dataDir).isDir();
    QTest::newRow("environment") << "%T" << true << "%T";
    QTest::newRow("environment with trailing slash") << "%T/" << false << "%T";
    QTest::newRow("environment naming a missing directory") << "%T/missing" << false << "";
    // %R is the scratch directory written relative to the current directory, yet the expected
    // result is the absolute path.
    QTest::newRow("relative environment made absolute") << "%R" << false << "%T";
    QTest::newRow("build tree") << "<unset>" << true << "%E";
    QTest::newRow("empty environment counts as unset") << "" << true << "%E";
    QTest::newRow("data directory") << "<unset>" << false << (dataDirExists ? "%D" : "");
}

void tst_platform::findInstallDir()
{
    QFETCH(QString, env);
    QFETCH(bool, oidsBesideExe);
    QFETCH(QString, expected);

    // An empty env column sets the variable to an empty value rather than unsetting it, which is
    // what the 'counts as unset' row checks.
    if (env == "<unset>")
        qunsetenv("ROZI_INSTALL_DIR");
    else
        qputenv("ROZI_INSTALL_DIR", QString(env)
                                        .replace("%T", tmp.path())
                                        .replace("%R", QDir::current().relativeFilePath(tmp.path()))
                                        .toLocal8Bit());
    if (oidsBesideExe)
        QVERIFY(TestFiles::writeAll(besideExecutable, "# test\n"));
    // Expanded the same way as env; an empty expectation stays empty and means no directory was
    // found.
    expected.replace("%T", tmp.path())
        .replace("%E", programDir())
        .replace("%D", QString::fromLocal8Bit(ROZI_DATA_DIR));

    // The global scope operator is needed because this slot has the same name as the function
    // under test.
    QCOMPARE(::findInstallDir(), expected);
    // The search itself never speaks: installDir tells the operator.
    QVERIFY(warnings.isEmpty());
}

// Runs before anything in this process has kept a directory. Every
// database opened, wizard and help page asks again: the operator is told
// of the missing directory once per process, naming it.
void tst_platform::emptyResultIsNotKept()
{
    qputenv("ROZI_INSTALL_DIR", tmp.filePath("missing").toLocal8Bit());
    // Four lookups with a missing directory each search again and return empty, yet together
    // produce exactly one warning.
    for (int i = 0; i < 4; i++)
        QCOMPARE(installDir(), QString());
    QCOMPARE(warnings.size(), 1);
    // The warning must contain this fixed phrase as well as the path that was looked for.
    QVERIFY(warnings.first().contains(QString::fromUtf8("找不到安装目录")));
    QVERIFY(warnings.first().contains(tmp.filePath("missing")));
    // Once the variable names an existing directory the next call finds it, showing the empty
    // result was not stored.
    qputenv("ROZI_INSTALL_DIR", tmp.path().toLocal8Bit());
    QCOMPARE(installDir(), tmp.path());
}

void tst_platform::foundDirectoryIsKept()
{
    // The first successful lookup is kept: pointing the variable at the root directory afterwards
    // no longer changes the answer.
    qputenv("ROZI_INSTALL_DIR", tmp.path().toLocal8Bit());
    QCOMPARE(installDir(), tmp.path());
    qputenv("ROZI_INSTALL_DIR", "/");
    QCOMPARE(installDir(), tmp.path());
}

void tst_platform::documentsDir_data()
{
    QTest::addColumn<QByteArray>("userDirs"); // content of user-dirs.dirs; empty: none
    QTest::addColumn<QString>("expected");    // relative to HOME
    QTest::addColumn<bool>("exists");         // the folder is there
    QTest::newRow("default") << QByteArray() << "/Documents" << true;
    QTest::newRow("user's choice") << QByteArray("XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n") << "/Dokumente"
                                   << true;
    QTest::newRow("no documents folder: home") << QByteArray() << "" << false;
}

void tst_platform::documentsDir()
{
    QFETCH(QByteArray, userDirs);
    QFETCH(QString, expected);
    QFETCH(bool, exists);
    // Each row gets its own HOME named from its data tag, with blanks and apostrophes replaced, so
    // folders made by one row cannot satisfy another.
    QString home = tmp.filePath(QTest::currentDataTag()).replace(' ', '_').replace('\'', '_');
    QVERIFY(QDir().mkpath(home + "/config"));
    qputenv("HOME", home.toLocal8Bit());
    // XDG_CONFIG_HOME points into the fake home, so the only user-dirs.dirs seen is the one this
    // row writes, if any.
    qputenv("XDG_CONFIG_HOME", (home + "/config").toLocal8Bit());
    if (!userDirs.isEmpty())
        QVERIFY(TestFiles::writeAll(home + "/config/user-dirs.dirs", userDirs));
    if (exists)
        QVERIFY(QDir().mkpath(home + expected));
    // With no user-dirs.dirs entry and no Documents folder, expected is empty, so the result must
    // be HOME itself.
    QCOMPARE(::documentsDir(), home + expected);
}

void tst_platform::loadPixmap_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("null");
    // An image from Qt's own compiled-in resources, expected to load.
    QTest::newRow("in the resources") << QByteArray("/qt-project.org/qmessagebox/images/qtlogo-64.png") << false;
    QTest::newRow("missing") << QByteArray("no-such-picture.png") << true;
}

void tst_platform::loadPixmap()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, null);
    // The caller owns the returned pixmap; even a missing file must give a non-null pointer, with
    // isNull telling the two cases apart.
    std::unique_ptr<QPixmap> pixmap(::loadPixmap(name.constData()));
    QVERIFY(pixmap);
    QCOMPARE(pixmap->isNull(), null);
}

// A full application object is created, which QPixmap needs.
QTEST_MAIN(tst_platform)
#include "tst_platform.moc"
