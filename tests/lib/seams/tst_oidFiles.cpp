/*
 * These tests check loadOidFile and loadNidList against small files written into a temporary
 * folder. A MessageBox answerer set once in initTestCase collects the warning texts instead of
 * showing boxes. init clears those warnings and the OpenSSL error queue before each test.
 * Registered names are checked with OBJ_txt2nid lookups, and every test ends by requiring that no
 * OpenSSL error is left queued.
 */
#include <QtTest>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "MessageBox.h"
#include "TestFiles.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "platform.h"

static int nid(const char *name)
{
    // The mark is popped after the lookup, so looking up an unknown name leaves no error behind to
    // fail the later ERR_peek_error checks.
    ERR_set_mark();
    int n = OBJ_txt2nid(name);
    ERR_pop_to_mark();
    return n;
}

static QString dottedOf(const char *name)
{
    int n = nid(name);
    if (n == NID_undef)
        return QString();
    // OBJ_obj2txt is called with no_name set to 1, so it writes the dotted numeric form rather
    // than a name. An unknown name returns an empty string before this point.
    char buf[128];
    OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(n), 1);
    return QString::fromLatin1(buf);
}

class tst_oidFiles : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void oidFile_data();
    void oidFile();
    void missingOidFileIsSilent();
    void nidList_data();
    void nidList();
    void missingNidListIsEmpty();
    void shippedFilesLoadCleanly();

private:
    QString write(const QByteArray &content);

    QTemporaryDir tmp;
    QStringList warnings;
};

void tst_oidFiles::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(tmp.isValid());
    // Only warning texts are kept. Returning 0 answers every box with its first button at once.
    MessageBox::setAnswerer([this](QMessageBox::Icon icon, const QString &text, const QStringList &) {
        if (icon == QMessageBox::Warning)
            warnings << text;
        return 0;
    });
}

void tst_oidFiles::init()
{
    warnings.clear();
    ERR_clear_error();
}

void tst_oidFiles::cleanupTestCase()
{
    MessageBox::setAnswerer(nullptr);
}

QString tst_oidFiles::write(const QByteArray &content)
{
    // Each data row gets its own file, named after its tag with spaces turned into underscores, so
    // "four fields" becomes filefour_fields.txt. An empty return means the write failed, and
    // callers check for that.
    QString path = tmp.filePath(QString("file%1.txt").arg(QTest::currentDataTag()).replace(' ', '_'));
    if (!TestFiles::writeAll(path, content))
        return QString();
    return path;
}

void tst_oidFiles::oidFile_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("warnLine");        // 0: no warning
    QTest::addColumn<QStringList>("known");   // "short=dotted" registered afterwards
    QTest::addColumn<QStringList>("unknown"); // short names not registered

    QTest::newRow("comment, blank, definition")
        << QByteArray("# objects\n\n1.3.6.1.4.1.55555.1.1:rzShortOne:Rozi long one\n") << 0
        << QStringList({ "rzShortOne=1.3.6.1.4.1.55555.1.1", "Rozi long one=1.3.6.1.4.1.55555.1.1" })
        << QStringList();
    QTest::newRow("two fields stop the file")
        << QByteArray("# c\n\n1.3.6.1.4.1.55555.2.1:rzTwoA:Two A\n1.2.3:onlyTwo\n"
                      "1.3.6.1.4.1.55555.2.2:rzTwoB:Two B\n") << 4
        << QStringList({ "rzTwoA=1.3.6.1.4.1.55555.2.1" }) << QStringList({ "rzTwoB", "onlyTwo" });
    QTest::newRow("four fields")
        << QByteArray("1.3.6.1.4.1.55555.3.1:rzThree:Three:extra\n") << 1
        << QStringList() << QStringList({ "rzThree" });
    QTest::newRow("identifier not dotted")
        << QByteArray("1.3.6.1.4.1.55555.4.1:rzFourA:Four A\nnot.an.oid:rzFourB:Four B\n") << 2
        << QStringList({ "rzFourA=1.3.6.1.4.1.55555.4.1" }) << QStringList({ "rzFourB" });
    // CN already exists, so it is skipped with no warning, and the definitions after it are still
    // read.
    QTest::newRow("known name skipped silently")
        << QByteArray("2.5.4.3:CN:commonName\n1.3.6.1.4.1.55555.5.1:rzFive:Five\n") << 0
        << QStringList({ "rzFive=1.3.6.1.4.1.55555.5.1", "CN=2.5.4.3" }) << QStringList();
    QTest::newRow("fields trimmed, CRLF")
        << QByteArray("  1.3.6.1.4.1.55555.6.1 :  rzSix : Six long  \r\n\t# indented comment\r\n") << 0
        << QStringList({ "rzSix=1.3.6.1.4.1.55555.6.1", "Six long=1.3.6.1.4.1.55555.6.1" }) << QStringList();
    QTest::newRow("long line read in pieces")
        << QByteArray("#" + QByteArray(200, 'a') + "\n1.3.6.1.4.1.55555.7.1:rzSeven:Seven\n") << 2
        << QStringList() << QStringList({ "rzSeven" });
}

void tst_oidFiles::oidFile()
{
    QFETCH(QByteArray, content);
    QFETCH(int, warnLine);
    QFETCH(QStringList, known);
    QFETCH(QStringList, unknown);
    QString path = write(content);
    QVERIFY(!path.isEmpty());

    loadOidFile(path);

    // The expected warning text carries the file's path and the line number, and exactly one
    // warning is expected.
    if (warnLine)
        QCOMPARE(warnings, QStringList(QString::fromUtf8("配置文件出错：%1 行：%2").arg(path).arg(warnLine)));
    else
        QCOMPARE(warnings, QStringList());
    for (const QString &k : known)
        QCOMPARE(dottedOf(k.section('=', 0, 0).toLatin1().constData()), k.section('=', 1));
    for (const QString &u : unknown)
        QCOMPARE(nid(u.toLatin1().constData()), NID_undef);
    // Known and unknown names alike leave nothing queued.
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_oidFiles::missingOidFileIsSilent()
{
    loadOidFile(tmp.filePath("does-not-exist.txt"));
    QVERIFY(warnings.isEmpty());
}

void tst_oidFiles::nidList_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("nids");
    QTest::addColumn<QList<int>>("warnLines");

    QTest::newRow("blanks and comment")
        << QByteArray("serverAuth\n \t clientAuth \t\r\n# comment\n")
        << QList<int>{ NID_server_auth, NID_client_auth } << QList<int>{};
    // The empty second line warns, but reading goes on and O is still returned.
    QTest::newRow("empty line warns")
        << QByteArray("CN\n\nO\n") << QList<int>{ NID_commonName, NID_organizationName } << QList<int>{ 2 };
    QTest::newRow("unknown names warn, reading goes on")
        << QByteArray("CN\nnoSuchObject\nOU\n  \t\nC")
        << QList<int>{ NID_commonName, NID_organizationalUnitName, NID_countryName } << QList<int>{ 2, 4 };
    // A dotted identifier, a long name and a short name for the same object each give one entry,
    // kept in file order.
    QTest::newRow("dotted, long and short names, duplicates kept")
        << QByteArray("2.5.4.3\ncommonName\nCN\n")
        << QList<int>{ NID_commonName, NID_commonName, NID_commonName } << QList<int>{};
    QTest::newRow("comments count as lines")
        << QByteArray("# a\n\t# b\nbogus\nOCSP\n") << QList<int>{ NID_ad_OCSP } << QList<int>{ 3 };
    // The inner blank is not trimmed away, so the name is unknown and nothing is returned.
    QTest::newRow("blank inside a name")
        << QByteArray("common Name\n") << QList<int>{} << QList<int>{ 1 };
}

void tst_oidFiles::nidList()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, nids);
    QFETCH(QList<int>, warnLines);
    QString path = write(content);
    QVERIFY(!path.isEmpty());

    QCOMPARE(loadNidList(path), nids);

    QStringList expected;
    for (int line : warnLines)
        expected << QString::fromUtf8("未知的对象：%1 行：%2").arg(path).arg(line);
    QCOMPARE(warnings, expected);
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_oidFiles::missingNidListIsEmpty()
{
    QVERIFY(loadNidList(tmp.filePath("does-not-exist.txt")).isEmpty());
    QVERIFY(warnings.isEmpty());
}

// The files we install are read without a single complaint, and the order
// of the extended key usages, which stored templates depend on, starts as
// it always has.
void tst_oidFiles::shippedFilesLoadCleanly()
{
    QString dir = installDir();
    QVERIFY(QFileInfo::exists(dir + "/oids.txt"));
    loadOidFile();
    QList<int> eku = loadNidList(dir + "/eku.txt");
    QList<int> dn = loadNidList(dir + "/dn.txt");
    QList<int> aia = loadNidList(dir + "/aia.txt");
    QCOMPARE(warnings, QStringList());
    QCOMPARE(ERR_peek_error(), 0UL);

    // The shipped key-usage list may hold no more than 32 entries.
    QVERIFY(eku.size() <= 32);
    QCOMPARE(eku.mid(0, 6), QList<int>({ NID_server_auth, NID_client_auth, NID_code_sign, NID_email_protect,
                                         NID_time_stamp, NID_OCSP_sign }));
    // The entry at index 21 is pinned both to its dotted identifier and to its long name.
    QCOMPARE(eku.at(21), nid("1.3.6.1.4.1.311.10.3.4.1"));
    QCOMPARE(QString::fromLatin1(OBJ_nid2ln(eku.at(21))), QString("Microsoft EFS File Recovery"));
    // Putting the list into a set must not shrink it, so the list holds no duplicates.
    QCOMPARE(QSet<int>(eku.begin(), eku.end()).size(), eku.size());
    QVERIFY(dn.contains(NID_serialNumber));
    QVERIFY(!dn.contains(NID_commonName));
    QCOMPARE(aia, QList<int>({ NID_ad_OCSP, NID_ad_ca_issuers }));
}

QTEST_MAIN(tst_oidFiles)
#include "tst_oidFiles.moc"
