#include <QtTest>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QTemporaryDir>

#include <memory>

#include "CommandLine.h"
#include "ImportMulti.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_x509.h"
#include "ExportCert.h"
#include "importFiles.h"
#include "load_base.h"
#include "loaderOf.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_x509.h"

// A certificate file may hold several certificates one after another (a
// chain, or the program's own PEM exports of several certificates), and a
// key or revocation list beside them. Whichever road the file takes (the
// certificate tab, the PEM import, the command line), every certificate
// reaches the import collector, and what the file holds beside them is
// named with the reason it was not imported.
class tst_importCertFiles : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void everyCertificateOfAFile_data();
    void everyCertificateOfAFile();
    void ownChainExportReadsBack_data();
    void ownChainExportReadsBack();
    void damagedBlockIsNamed_data();
    void damagedBlockIsNamed();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    // Imports file through route ("cert": the certificate tab, "pem": the
    // PEM import, "-c" and "-P": the command line); a collector that shows
    // takes everything in. False when the command line said a file was not
    // read or an item not stored.
    bool importThrough(const QString &route, const QString &file);
    QStringList certNames() const;
    QString chainFile(const QStringList &parts, const QString &name);

    QTemporaryDir dir;
    QStringList boxes;
};

void tst_importCertFiles::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    qRegisterMetaType<pki_key *>();
    loadOidFile();
    const QString d = dir.path();
    QVERIFY(TestFiles::writeAll(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"));
    QVERIFY(TestPki::selfSigned(d, "root", "/CN=Chain Root",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(d, "mid", "/CN=Chain Intermediate", "root", 2, path("ca.ext")));
    QVERIFY(TestPki::issued(d, "leaf", "/CN=Chain Leaf", "mid", 3));
    QVERIFY(TestFiles::writeAll(path("index.txt"), ""));
    QVERIFY(TestFiles::writeAll(path("ca.cnf"),
                                "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\n"
                                "default_crl_days=30\n"));
    QVERIFY(!run({ "ca", "-gencrl", "-config", "ca.cnf", "-keyfile", "mid.key", "-cert", "mid.pem",
                   "-out", "mid.crl" }).isNull());
    QVERIFY(!run({ "x509", "-in", "mid.pem", "-trustout", "-addtrust", "serverAuth", "-out",
                   "midtrusted.pem" }).isNull());
    // A certificate printed before its block, as chains from a CA often
    // come, and one with Windows line ends.
    QVERIFY(!run({ "x509", "-in", "leaf.pem", "-text", "-out", "leaftext.pem" }).isNull());
    QVERIFY(TestFiles::writeAll(path("midcrlf.pem"), TestFiles::readAll(path("mid.pem")).replace("\n", "\r\n")));
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_importCertFiles::init()
{
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD });
    boxes.clear();
    openLists();
}

void tst_importCertFiles::cleanup()
{
    endSession();
}

QString tst_importCertFiles::chainFile(const QStringList &parts, const QString &name)
{
    QByteArray all;
    for (const QString &p : parts)
        all += TestFiles::readAll(path(p));
    if (!TestFiles::writeAll(path(name), all))
        return QString();
    return path(name);
}

QStringList tst_importCertFiles::certNames() const
{
    QStringList names;
    for (const pki_base *c : lists.certDb->allItems())
        names << c->getIntName();
    names.sort();
    return names;
}

bool tst_importCertFiles::importThrough(const QString &route, const QString &file)
{
    // Lives as long as the import: a collector that is not shown leaves
    // nothing behind to click in a later one.
    QTimer driver;
    driver.setInterval(5);
    connect(&driver, &QTimer::timeout, [] {
        if (auto *im = qobject_cast<ImportMulti *>(QApplication::activeModalWidget()))
            im->butOk->click();
    });
    driver.start();
    if (route.startsWith('-')) {
        CommandLine::Host host;
        host.mainwin = mainwin;
        host.lists = &lists;
        return CommandLine::execute(CommandLine::parse({ "rozi", route, file }), host).ok;
    }
    std::unique_ptr<load_base> l(loaderOf(route));
    importLoadedFiles(mainwin, &lists, *l, { file });
    return true;
}

void tst_importCertFiles::everyCertificateOfAFile_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QStringList>("certs");
    // What a box says of the blocks left out; empty: no box at all.
    QTest::addColumn<QStringList>("leftOut");
    const QStringList chain{ "Chain Intermediate", "Chain Leaf", "Chain Root" };
    for (const char *route : { "cert", "pem", "-c", "-P" }) {
        const QString r = route;
        QTest::addRow("%s chain", route) << r << QStringList{ "leaf.pem", "mid.pem", "root.pem" } << chain
                                         << QStringList{};
        QTest::addRow("%s text around, Windows line ends", route)
            << r << QStringList{ "leaftext.pem", "midcrlf.pem", "root.pem" } << chain << QStringList{};
        QTest::addRow("%s trusted block inside", route)
            << r << QStringList{ "leaf.pem", "midtrusted.pem", "root.pem" } << chain << QStringList{};
        QTest::addRow("%s key after", route)
            << r << QStringList{ "leaf.pem", "mid.pem", "leaf.key" }
            << QStringList{ "Chain Intermediate", "Chain Leaf" }
            << QStringList{ QString::fromUtf8("第3个PEM块"), "PRIVATE KEY", QString::fromUtf8("私钥维护") };
        QTest::addRow("%s list after", route)
            << r << QStringList{ "leaf.pem", "mid.pem", "mid.crl" }
            << QStringList{ "Chain Intermediate", "Chain Leaf" }
            << QStringList{ QString::fromUtf8("第3个PEM块"), "X509 CRL", QString::fromUtf8("吊销列表") };
        QTest::addRow("%s one certificate, then a key", route)
            << r << QStringList{ "leaf.pem", "leaf.key" } << QStringList{ "Chain Leaf" }
            << QStringList{ QString::fromUtf8("第2个PEM块"), "PRIVATE KEY" };
    }
}

void tst_importCertFiles::everyCertificateOfAFile()
{
    QFETCH(QString, route);
    QFETCH(QStringList, parts);
    QFETCH(QStringList, certs);
    QFETCH(QStringList, leftOut);
    const QString file = chainFile(parts, "several.pem");
    QVERIFY(importThrough(route, file));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(certNames(), certs);
    // The signing tree is built from them, and they are stored.
    if (certs.size() == 3) {
        auto *leaf = static_cast<pki_x509 *>(lists.certDb->findByName("Chain Leaf"));
        QVERIFY(leaf && leaf->getSigner());
        QCOMPARE(leaf->getSigner()->getIntName(), QString("Chain Intermediate"));
    }
    // Read as a single certificate file reads: trust inherited.
    for (const pki_base *c : lists.certDb->allItems())
        QCOMPARE(static_cast<const pki_x509 *>(c)->getTrust(), int(trustInherit));
    closeLists();
    openLists();
    QCOMPARE(certNames(), certs);
    if (leftOut.isEmpty()) {
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
        return;
    }
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QString::fromUtf8("未导入")), qPrintable(boxes.first()));
    QVERIFY2(boxes.first().contains(file), qPrintable(boxes.first()));
    for (const QString &words : leftOut)
        QVERIFY2(boxes.first().contains(words), qPrintable(boxes.first()));
}

void tst_importCertFiles::ownChainExportReadsBack_data()
{
    QTest::addColumn<QString>("route");
    for (const char *route : { "cert", "pem", "-c", "-P" })
        QTest::newRow(route) << QString(route);
}

// The leaf of a three-level chain exported with its chain, imported into
// another database, gives the three certificates; imported again, each is
// a duplicate the collector's report names.
void tst_importCertFiles::ownChainExportReadsBack()
{
    QFETCH(QString, route);
    for (const char *f : { "leaf.pem", "mid.pem", "root.pem" })
        QVERIFY(importThrough("cert", path(f)));
    QCOMPARE(certNames(), QStringList({ "Chain Intermediate", "Chain Leaf", "Chain Root" }));
    auto *leaf = static_cast<pki_x509 *>(lists.certDb->findByName("Chain Leaf"));
    QVERIFY(leaf);
    const QString exported = path("exported-chain.pem");
    lists.certDb->exportCert(leaf, exported, fmtPEMChain);
    QCOMPARE(TestFiles::readAll(exported).count("-----BEGIN CERTIFICATE-----"), 3);
    // The openssl command line reads the same file as a chain.
    QVERIFY(!run({ "verify", "-CAfile", "root.pem", "-untrusted", "exported-chain.pem", "leaf.pem" })
                 .isNull());

    closeLists();
    nextDatabase();
    openLists();
    QVERIFY(importThrough(route, exported));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(certNames(), QStringList({ "Chain Intermediate", "Chain Leaf", "Chain Root" }));
    QVERIFY(boxes.isEmpty());

    // Again: every certificate meets the list's duplicate rule, and the
    // one report names each of them.
    QVERIFY(importThrough(route, exported));
    QCOMPARE(certNames(), QStringList({ "Chain Intermediate", "Chain Leaf", "Chain Root" }));
    QCOMPARE(boxes.size(), 1);
    for (const char *n : { "'Chain Leaf'", "'Chain Intermediate'", "'Chain Root'" })
        QVERIFY2(boxes.first().contains(n), qPrintable(boxes.first()));
}

void tst_importCertFiles::damagedBlockIsNamed_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("block");
    const QByteArray leaf = TestFiles::readAll(path("leaf.pem"));
    const QByteArray mid = TestFiles::readAll(path("mid.pem"));
    const QByteArray root = TestFiles::readAll(path("root.pem"));
    // A line of the second block's base64 damaged.
    QByteArray badBase64 = mid;
    badBase64.replace(badBase64.indexOf('\n') + 10, 4, "!!!!");
    // Good base64 of bytes that are no certificate.
    const QByteArray notACert = "-----BEGIN CERTIFICATE-----\nMIIBAAAAAAAAAAAAAAAAAAAA\n-----END CERTIFICATE-----\n";
    // The last block cut off before its end line (a download broken off).
    const QByteArray cut = root.left(root.size() / 2);
    for (const char *route : { "cert", "pem", "-c", "-P" }) {
        const QString r = route;
        QTest::addRow("%s damaged base64", route) << r << leaf + badBase64 + root << QString::fromUtf8("第2个PEM块");
        QTest::addRow("%s no certificate inside", route) << r << leaf + notACert + root << QString::fromUtf8("第2个PEM块");
        QTest::addRow("%s last block cut off", route) << r << leaf + mid + cut << QString::fromUtf8("第3个PEM块");
    }
}

// A block that does not read is named, and nothing of the file is taken:
// never the certificates before it alone, as if the file ended there.
void tst_importCertFiles::damagedBlockIsNamed()
{
    QFETCH(QString, route);
    QFETCH(QByteArray, content);
    QFETCH(QString, block);
    const QString file = path("damaged.pem");
    QVERIFY(TestFiles::writeAll(file, content));
    const bool ok = importThrough(route, file);
    QCOMPARE(certNames(), QStringList());
    if (route == "-c") {
        // The command line names the file on standard error.
        QVERIFY(!ok);
        return;
    }
    QVERIFY(!ok || !route.startsWith('-'));
    QCOMPARE(shell->errors.size(), 1);
    const QString err = shell->errors.first();
    QVERIFY2(err.contains(file) && err.contains(block) && err.contains(QString::fromUtf8("已损坏")),
             qPrintable(err));
}

QTEST_MAIN(tst_importCertFiles)
#include "tst_importCertFiles.moc"
