/*
 * Tests InputFile, which opens a path and reads it whole or in parts, against regular files, a
 * link, special files, a missing name, size limits, a file that grows after opening, a huge sparse
 * file and a name swapped after opening. initTestCase fills one temporary folder shared by every
 * test with a plain file, an empty one and a link to the plain one, and each test opens its own
 * InputFile on a name there. The checks rely on isOpen, error, refusal and tooLarge to tell a
 * failed open (errno set, no refusal) from a refused kind (refusal text, error 0) and from a file
 * over the limit.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <cerrno>

#include <stdio.h>

#include "HangGuard.h"
#include "InputFile.h"
#include "SpecialFiles.h"
#include "TestFiles.h"

class tst_InputFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void readsRegularFiles_data();
    void readsRegularFiles();
    void refusesWhatIsNoFile_data();
    void refusesWhatIsNoFile();
    void missingFile();
    void readsWithinLimit_data();
    void readsWithinLimit();
    void growingFileStaysBounded();
    void hugeSparseFileRefusedUnread();
    void readsWhatWasLookedAt();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // QTemporaryDir removes the folder with everything the tests made in it when the test object
    // is destroyed.
    QTemporaryDir dir;
};

void tst_InputFile::initTestCase()
{
    QVERIFY(dir.isValid());
    QVERIFY(TestFiles::writeAll(path("plain"), "plain content"));
    QVERIFY(TestFiles::writeAll(path("empty"), ""));
    // The link lets the "link to a file" row show that a link to a regular file is read through,
    // unlike the special files refused later.
    QVERIFY(QFile::link(path("plain"), path("link to plain")));
}

void tst_InputFile::readsRegularFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("file") << "plain" << QByteArray("plain content");
    QTest::newRow("link to a file") << "link to plain" << QByteArray("plain content");
    QTest::newRow("empty file") << "empty" << QByteArray();
}

void tst_InputFile::readsRegularFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    InputFile in(path(name));
    QVERIFY(in.isOpen());
    QCOMPARE(in.size(), qint64(content.size()));
    QVERIFY(in.refusal().isEmpty());
    // The prefilled "stale" shows that readAll replaces the buffer rather than appending: for the
    // empty file the result must be empty.
    QByteArray data("stale");
    QVERIFY(in.readAll(&data));
    QCOMPARE(data, content);
    QVERIFY(!in.tooLarge());
    // Reads after the end give nothing; a part is read as asked.
    QCOMPARE(in.read(10), QByteArray());
    // A second InputFile is needed because the first was read to its end; read(5) gives "plain"
    // here and nothing for the empty file.
    InputFile again(path(name));
    QCOMPARE(again.read(5), content.left(5));
}

void tst_InputFile::refusesWhatIsNoFile_data()
{
    SpecialFiles::addRows();
}

// Nothing but a regular file is kept open, and opening never waits: a
// FIFO with no writer, a device, a folder, a socket are each named.
void tst_InputFile::refusesWhatIsNoFile()
{
    QFETCH(QString, special);
    HangGuard guard(30);
    const QString name = SpecialFiles::make(special, path("special " + special));
    QVERIFY(!name.isEmpty());
    InputFile in(name);
    QVERIFY(!in.isOpen());
    // Error 0 with a non-empty refusal separates a refused kind from a failed open, which
    // missingFile shows as ENOENT with no refusal.
    QCOMPARE(in.error(), 0);
    QVERIFY2(in.refusal().contains(SpecialFiles::word(special)), qPrintable(in.refusal()));
    QByteArray data("stale");
    QVERIFY(!in.readAll(&data));
    // A failed readAll clears the caller's buffer, so no stale bytes pass for content.
    QVERIFY(data.isEmpty());
    QVERIFY(!in.tooLarge());
    char c;
    QCOMPARE(in.read(&c, 1), qint64(-1));
}

void tst_InputFile::missingFile()
{
    InputFile in(path("missing"));
    QVERIFY(!in.isOpen());
    QCOMPARE(in.error(), ENOENT);
    QVERIFY(in.refusal().isEmpty());
    QByteArray data;
    QVERIFY(!in.readAll(&data));
}

void tst_InputFile::readsWithinLimit_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("read");
    // "plain content" is 13 bytes, so a limit of 12 refuses and 13 reads: a size equal to the
    // limit is allowed.
    QTest::newRow("one byte under") << qint64(12) << false;
    QTest::newRow("exactly") << qint64(13) << true;
    QTest::newRow("above") << qint64(100) << true;
}

void tst_InputFile::readsWithinLimit()
{
    QFETCH(qint64, limit);
    QFETCH(bool, read);
    InputFile in(path("plain"));
    QByteArray data;
    QCOMPARE(in.readAll(&data, limit), read);
    QCOMPARE(in.tooLarge(), !read);
    QCOMPARE(data.isEmpty(), !read);
}

// The size weighed at the open does not bound what a file that grows is
// read to: the read itself stops at the limit.
void tst_InputFile::growingFileStaysBounded()
{
    const QString name = path("growing");
    QVERIFY(TestFiles::writeAll(name, "0123456789"));
    InputFile in(name);
    QVERIFY(in.isOpen());
    QCOMPARE(in.size(), qint64(10));
    QFile more(name);
    QVERIFY(more.open(QIODevice::Append));
    // The file is now 110 bytes against the 10 weighed at the open, so only the bounded read
    // itself can see that 50 is exceeded.
    QVERIFY(more.write(QByteArray(100, 'x')) == 100);
    more.close();
    QByteArray data;
    QVERIFY(!in.readAll(&data, 50));
    QVERIFY(in.tooLarge());
    QVERIFY(data.isEmpty());
}

void tst_InputFile::hugeSparseFileRefusedUnread()
{
    const QString name = path("huge");
    {
        QFile f(name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 100 shifted left by 30 is 100 GiB, made sparse by resize; a capacity of 0 below shows
        // the refusal came before any buffer was reserved.
        QVERIFY(f.resize(qint64(100) << 30));
    }
    InputFile in(name);
    QVERIFY(in.isOpen());
    QByteArray data;
    QVERIFY(!in.readAll(&data));
    QVERIFY(in.tooLarge());
    QCOMPARE(data.capacity(), qsizetype(0));
    QVERIFY(InputFile::tooLargeText(name).contains(name));
    QVERIFY(InputFile::tooLargeText(name).contains("256 MiB"));
    // Removed at once so the 100 GiB file does not stay in the shared folder for the tests after
    // it.
    in.close();
    QFile::remove(name);
}

// The name is looked at once, on what was opened: a FIFO put under the
// name afterwards is never read from.
void tst_InputFile::readsWhatWasLookedAt()
{
    HangGuard guard(30);
    const QString name = path("swapped");
    QVERIFY(TestFiles::writeAll(name, "the file that was named"));
    InputFile in(name);
    QVERIFY(in.isOpen());
    QVERIFY(!SpecialFiles::make("fifo", path("swapped.fifo")).isEmpty());
    // The rename puts the writerless FIFO under the name; reading the name again would block, so
    // the expected text proves the read used the handle opened before.
    QVERIFY(::rename(QFile::encodeName(path("swapped.fifo")).constData(),
                     QFile::encodeName(name).constData()) == 0);
    QByteArray data;
    QVERIFY(in.readAll(&data));
    QCOMPARE(data, QByteArray("the file that was named"));
}

QTEST_MAIN(tst_InputFile)
#include "tst_InputFile.moc"
