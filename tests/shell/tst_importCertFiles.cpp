#include <QtTest>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>
#include <QRegularExpression>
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
#include "db_crl.h"
#include "db_key.h"
#include "db_x509req.h"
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
// named with the reason it was not imported. A file that starts with a key
// (a certificate exported with its key) gives the key and its certificates
// through the PEM import; a page that takes one key, request or revocation
// list names the blocks it left.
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
    void keyFirstFile_data();
    void keyFirstFile();
    void oneItemNamesTheRest_data();
    void oneItemNamesTheRest();
    void damagedKeyBlockIsNamed_data();
    void damagedKeyBlockIsNamed();
    void manyBlocksAreCounted_data();
    void manyBlocksAreCounted();
    void privateKeyWinsOverPublicKey_data();
    void privateKeyWinsOverPublicKey();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    // Imports file through route ("cert": the certificate tab, "pem": the
    // PEM import, "-c" and "-P": the command line); a collector that shows
    // takes everything in. False when the command line said a file was not
    // read or an item not stored.
    bool importThrough(const QString &route, const QString &file);
    QStringList certNames() const;
    // The common names of the certificates openssl reads from file: every
    // one "crl2pkcs7 -certfile" takes, else the one "x509 -in" takes.
    QStringList opensslCertNames(const QString &file);
    QString chainFile(const QStringList &parts, const QString &name);
    // The leaf exported with its key in format by the certificate list of
    // a database of its own; the session goes on with a new, empty one.
    QString exportWithKey(int format);
    // The file of a row: an export in exportFormat, else parts one after
    // another.
    QString rowFile(int exportFormat, const QStringList &parts);
    // The PEM public key of the stored key, to hold against openssl's.
    QByteArray storedPublicKey(pki_key *key);
    // The one key of the lists, reopened, when it is the leaf's private
    // key; else null.
    pki_key *storedLeafKey();
    void checkBox(const QString &file, const QStringList &leftOut);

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
    // The leaf's key encrypted, as PKCS#8 and in the traditional form.
    QVERIFY(!run({ "pkey", "-in", "leaf.key", "-aes256", "-passout", "pass:keypw", "-out", "leafenc.key" })
                 .isNull());
    QVERIFY(!run({ "rsa", "-in", "leaf.key", "-aes256", "-traditional", "-passout", "pass:keypw", "-out",
                   "leaftrad.key" })
                 .isNull());
    QVERIFY(!run({ "pkey", "-in", "leaf.key", "-pubout", "-out", "leafpub.pem" }).isNull());
    // Text that names a BEGIN line without being one, as openssl reads it.
    QVERIFY(TestFiles::writeAll(path("note.txt"), "Note: paste the -----BEGIN CERTIFICATE----- block above.\n"));
    QVERIFY(TestFiles::writeAll(path("indented.txt"), "   -----BEGIN CERTIFICATE-----\n"));
    QVERIFY(TestFiles::writeAll(path("trailingtext.txt"), "-----BEGIN CERTIFICATE-----xyz\n"));
    // The leaf's DER followed by two bytes inside its block.
    QVERIFY(!run({ "x509", "-in", "leaf.pem", "-outform", "DER", "-out", "leaf.der" }).isNull());
    QVERIFY(TestFiles::writeAll(path("leaftrail.der"), TestFiles::readAll(path("leaf.der")) + QByteArray("\x05\x00", 2)));
    QVERIFY(!run({ "base64", "-in", "leaftrail.der", "-out", "leaftrail.b64" }).isNull());
    QVERIFY(TestFiles::writeAll(path("leaftrail.pem"), "-----BEGIN CERTIFICATE-----\n" +
                                                           TestFiles::readAll(path("leaftrail.b64")) +
                                                           "-----END CERTIFICATE-----\n"));
    // A DER certificate whose comment spells out a BEGIN line.
    QVERIFY(TestPki::selfSigned(d, "comment", "/CN=Comment Holds Begin",
                                { "-addext", "nsComment=-----BEGIN CERTIFICATE-----" }));
    QVERIFY(!run({ "x509", "-in", "comment.pem", "-outform", "DER", "-out", "comment.der" }).isNull());
    // A key block whose bytes are no key, and one whose base64 is damaged.
    QVERIFY(TestFiles::writeAll(path("nokey.key"), "-----BEGIN PRIVATE KEY-----\nbm8ga2V5IGF0IGFsbA==\n"
                                                   "-----END PRIVATE KEY-----\n"));
    QVERIFY(TestFiles::writeAll(path("badbase64.key"), "-----BEGIN PRIVATE KEY-----\nMIIE!!!!\n"
                                                       "-----END PRIVATE KEY-----\n"));
    QVERIFY(!run({ "pkey", "-in", "mid.key", "-pubout", "-out", "midpub.pem" }).isNull());
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_importCertFiles::init()
{
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD });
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

QString tst_importCertFiles::exportWithKey(int format)
{
    if (!importThrough("key", path("leaf.key")) || !importThrough("cert", path("leaf.pem")))
        return QString();
    auto *leaf = static_cast<pki_x509 *>(lists.certDb->findByName("Chain Leaf"));
    if (!leaf || !leaf->getPrivKey())
        return QString();
    const QString file = path(QString("export-%1.pem").arg(format));
    lists.certDb->exportCert(leaf, file, format);
    closeLists();
    nextDatabase();
    openLists();
    return file;
}

QString tst_importCertFiles::rowFile(int exportFormat, const QStringList &parts)
{
    return exportFormat ? exportWithKey(exportFormat) : chainFile(parts, "row.pem");
}

QByteArray tst_importCertFiles::storedPublicKey(pki_key *key)
{
    const QString file = path("storedpub.pem");
    key->writePublicKey(file, true);
    return TestFiles::readAll(file);
}

pki_key *tst_importCertFiles::storedLeafKey()
{
    closeLists();
    openLists();
    const QList<pki_base *> keys = lists.keyDb->allItems();
    auto *key = keys.size() == 1 ? static_cast<pki_key *>(keys.first()) : nullptr;
    if (!key || !key->isPrivKey() || storedPublicKey(key) != TestFiles::readAll(path("leafpub.pem")))
        return nullptr;
    return key;
}

void tst_importCertFiles::checkBox(const QString &file, const QStringList &leftOut)
{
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

QStringList tst_importCertFiles::opensslCertNames(const QString &file)
{
    QByteArray printed;
    if (TestFiles::openssl({ "crl2pkcs7", "-nocrl", "-certfile", file, "-out", path("theirs.p7") }, dir.path()) == 0)
        TestFiles::openssl({ "pkcs7", "-in", path("theirs.p7"), "-print_certs", "-noout" }, dir.path(), &printed);
    if (!printed.contains("subject="))
        TestFiles::openssl({ "x509", "-in", file, "-noout", "-subject" }, dir.path(), &printed);
    QStringList names;
    const QRegularExpression cn("^subject=.*CN = ([^,\\n]+)$", QRegularExpression::MultilineOption);
    for (auto m = cn.globalMatch(QString::fromUtf8(printed)); m.hasNext();)
        names << m.next().captured(1);
    names.sort();
    return names;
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
        // A block begins at the start of a line, as openssl reads it.
        QTest::addRow("%s a note that names a BEGIN line", route)
            << r << QStringList{ "leaf.pem", "mid.pem", "root.pem", "note.txt" } << chain << QStringList{};
        QTest::addRow("%s an indented BEGIN line", route)
            << r << QStringList{ "leaf.pem", "mid.pem", "root.pem", "indented.txt" } << chain << QStringList{};
        QTest::addRow("%s a BEGIN line with text after its dashes", route)
            << r << QStringList{ "leaf.pem", "mid.pem", "root.pem", "trailingtext.txt" } << chain << QStringList{};
        QTest::addRow("%s a DER certificate that holds a BEGIN text", route)
            << r << QStringList{ "comment.der" } << QStringList{ "Comment Holds Begin" } << QStringList{};
        // openssl's decoder reads a certificate at the start of a block.
        QTest::addRow("%s bytes after a certificate's DER", route)
            << r << QStringList{ "leaftrail.pem", "mid.pem", "root.pem" } << chain << QStringList{};
        QTest::addRow("%s one certificate with bytes after its DER", route)
            << r << QStringList{ "leaftrail.pem" } << QStringList{ "Chain Leaf" } << QStringList{};
    }
}

void tst_importCertFiles::everyCertificateOfAFile()
{
    QFETCH(QString, route);
    QFETCH(QStringList, parts);
    QFETCH(QStringList, certs);
    QFETCH(QStringList, leftOut);
    const QString file = chainFile(parts, "several.pem");
    QCOMPARE(opensslCertNames(file), certs);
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
    checkBox(file, leftOut);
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

void tst_importCertFiles::keyFirstFile_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<int>("exportFormat");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("certs");
    QTest::addColumn<QStringList>("leftOut");
    const QStringList leaf{ "Chain Leaf" };
    for (const char *route : { "pem", "-P" }) {
        const QString r = route;
        QTest::addRow("%s own export with key", route) << r << int(fmtPEMCertKey) << QStringList{} << QString()
                                                       << leaf << QStringList{};
        QTest::addRow("%s own export with PKCS#8 key", route)
            << r << int(fmtPEMCertPKCS8) << QStringList{} << QString() << leaf << QStringList{};
        QTest::addRow("%s key, then certificate", route)
            << r << 0 << QStringList{ "leaf.key", "leaf.pem" } << QString() << leaf << QStringList{};
        QTest::addRow("%s encrypted PKCS#8 key, then certificate", route)
            << r << 0 << QStringList{ "leafenc.key", "leaf.pem" } << "keypw" << leaf << QStringList{};
        QTest::addRow("%s encrypted traditional key, then certificate", route)
            << r << 0 << QStringList{ "leaftrad.key", "leaf.pem" } << "keypw" << leaf << QStringList{};
        QTest::addRow("%s key, then a chain", route)
            << r << 0 << QStringList{ "leaf.key", "leaf.pem", "mid.pem", "root.pem" } << QString()
            << QStringList{ "Chain Intermediate", "Chain Leaf", "Chain Root" } << QStringList{};
        QTest::addRow("%s key, certificate, list, another key", route)
            << r << 0 << QStringList{ "leaf.key", "leaf.pem", "mid.crl", "mid.key" } << QString() << leaf
            << QStringList{ QString::fromUtf8("第3个PEM块（X509 CRL）"), QString::fromUtf8("吊销列表"),
                            QString::fromUtf8("第4个PEM块（PRIVATE KEY）"),
                            QString::fromUtf8("一个文件只导入一个私钥") };
        QTest::addRow("%s key alone", route)
            << r << 0 << QStringList{ "leaf.key" } << QString() << QStringList{} << QStringList{};
    }
}

// A file that starts with a key, imported as PEM, gives the key and every
// certificate, linked; the key's password is asked once.
void tst_importCertFiles::keyFirstFile()
{
    QFETCH(QString, route);
    QFETCH(int, exportFormat);
    QFETCH(QStringList, parts);
    QFETCH(QString, password);
    QFETCH(QStringList, certs);
    QFETCH(QStringList, leftOut);
    const QString file = rowFile(exportFormat, parts);
    QVERIFY(!file.isEmpty());
    QVERIFY(certNames().isEmpty() && lists.keyDb->allItems().isEmpty());
    shell->prompts.clear();
    if (!password.isEmpty())
        shell->queuePassword(password);
    QVERIFY(importThrough(route, file));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(shell->prompts.size(), password.isEmpty() ? 0 : 1);
    QVERIFY(shell->answers.isEmpty());

    pki_key *key = storedLeafKey();
    QVERIFY(key);
    QCOMPARE(certNames(), certs);
    if (!certs.isEmpty()) {
        auto *leaf = static_cast<pki_x509 *>(lists.certDb->findByName("Chain Leaf"));
        QVERIFY(leaf);
        QCOMPARE(leaf->getPrivKey(), key);
        const QByteArray theirs = run({ "x509", "-in", "leaf.pem", "-noout", "-fingerprint", "-sha256" });
        QVERIFY2(theirs.trimmed().endsWith(leaf->fingerprint(EVP_sha256()).toLatin1()), theirs.constData());
    }
    checkBox(file, leftOut);
}

void tst_importCertFiles::oneItemNamesTheRest_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<int>("exportFormat");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("password");
    // The list that takes the one item.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("leftOut");
    const QStringList certLeft{ QString::fromUtf8("第2个PEM块（CERTIFICATE）"), QString::fromUtf8("证书维护") };
    for (const char *route : { "key", "-k" }) {
        const QString r = route;
        QTest::addRow("%s own export with key", route)
            << r << int(fmtPEMCertKey) << QStringList{} << QString() << "key" << certLeft;
        QTest::addRow("%s own export with PKCS#8 key", route)
            << r << int(fmtPEMCertPKCS8) << QStringList{} << QString() << "key" << certLeft;
        QTest::addRow("%s key, then certificate", route)
            << r << 0 << QStringList{ "leaf.key", "leaf.pem" } << QString() << "key" << certLeft;
        QTest::addRow("%s encrypted key, then certificate", route)
            << r << 0 << QStringList{ "leafenc.key", "leaf.pem" } << "keypw" << "key" << certLeft;
        QTest::addRow("%s two keys", route)
            << r << 0 << QStringList{ "leaf.key", "mid.key" } << QString() << "key"
            << QStringList{ QString::fromUtf8("第2个PEM块（PRIVATE KEY）"),
                            QString::fromUtf8("一个文件只导入一个私钥") };
        QTest::addRow("%s key alone", route)
            << r << 0 << QStringList{ "leaf.key" } << QString() << "key" << QStringList{};
    }
    for (const char *route : { "req", "pem", "-r", "-P" }) {
        QTest::addRow("%s request, then certificate", route)
            << QString(route) << 0 << QStringList{ "leaf.csr", "leaf.pem" } << QString() << "req"
            << certLeft;
    }
    for (const char *route : { "crl", "pem", "-l", "-P" }) {
        QTest::addRow("%s list, then certificate", route)
            << QString(route) << 0 << QStringList{ "mid.crl", "mid.pem" } << QString() << "crl"
            << certLeft;
        QTest::addRow("%s list, then key", route)
            << QString(route) << 0 << QStringList{ "mid.crl", "mid.key" } << QString() << "crl"
            << QStringList{ QString::fromUtf8("第2个PEM块（PRIVATE KEY）"), QString::fromUtf8("私钥维护") };
    }
}

// A page that takes one key, request or revocation list from a file takes
// it as ever, and names every other block of the file and why it stayed.
void tst_importCertFiles::oneItemNamesTheRest()
{
    QFETCH(QString, route);
    QFETCH(int, exportFormat);
    QFETCH(QStringList, parts);
    QFETCH(QString, password);
    QFETCH(QString, kind);
    QFETCH(QStringList, leftOut);
    const QString file = rowFile(exportFormat, parts);
    QVERIFY(!file.isEmpty());
    if (!password.isEmpty())
        shell->queuePassword(password);
    QVERIFY(importThrough(route, file));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY(shell->answers.isEmpty());
    QCOMPARE(certNames(), QStringList());
    QCOMPARE(lists.keyDb->allItems().size(), kind == "key" ? 1 : 0);
    QCOMPARE(lists.reqDb->allItems().size(), kind == "req" ? 1 : 0);
    QCOMPARE(lists.crlDb->allItems().size(), kind == "crl" ? 1 : 0);
    if (kind == "key")
        QCOMPARE(storedPublicKey(static_cast<pki_key *>(lists.keyDb->allItems().first())),
                 TestFiles::readAll(path("leafpub.pem")));
    checkBox(file, leftOut);
}

void tst_importCertFiles::damagedKeyBlockIsNamed_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QStringList>("certs");
    const QStringList leaf{ "Chain Leaf" };
    for (const char *route : { "key", "-k", "pem", "-P" }) {
        const QString r = route;
        QTest::addRow("%s no key inside the first block", route) << r << QStringList{ "nokey.key", "leaf.key" }
                                                                 << QStringList{};
        QTest::addRow("%s damaged base64 in the first block", route)
            << r << QStringList{ "badbase64.key", "leaf.key" } << QStringList{};
    }
    for (const char *route : { "pem", "-P" })
        QTest::addRow("%s no key inside the first block, then a certificate", route)
            << QString(route) << QStringList{ "nokey.key", "leaf.key", "leaf.pem" } << leaf;
}

// The first key block does not read, and the key of the second is taken,
// as openssl takes it; the box names the damaged block as damaged and the
// second as the one taken.
void tst_importCertFiles::damagedKeyBlockIsNamed()
{
    QFETCH(QString, route);
    QFETCH(QStringList, parts);
    QFETCH(QStringList, certs);
    const QString file = chainFile(parts, "damagedkey.pem");
    QCOMPARE(run({ "pkey", "-in", file, "-pubout" }), TestFiles::readAll(path("leafpub.pem")));
    QVERIFY(importThrough(route, file));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    const QList<pki_base *> keys = lists.keyDb->allItems();
    QCOMPARE(keys.size(), 1);
    QCOMPARE(storedPublicKey(static_cast<pki_key *>(keys.first())), TestFiles::readAll(path("leafpub.pem")));
    QCOMPARE(certNames(), certs);
    QCOMPARE(boxes.size(), 1);
    const QString box = boxes.first();
    QVERIFY2(box.contains(QString::fromUtf8("第1个PEM块（PRIVATE KEY）：已损坏")), qPrintable(box));
    QVERIFY2(box.contains(QString::fromUtf8("导入的是第2个PEM块（PRIVATE KEY）")), qPrintable(box));
    QVERIFY2(!box.contains(QString::fromUtf8("第2个PEM块（PRIVATE KEY）：")), qPrintable(box));
}

void tst_importCertFiles::manyBlocksAreCounted_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QString>("first");
    for (const char *route : { "cert", "pem", "-c", "-P" })
        QTest::addRow("%s certificate first", route) << QString(route) << "leaf.pem";
    for (const char *route : { "key", "pem", "-k", "-P" })
        QTest::addRow("%s key first", route) << QString(route) << "leaf.key";
}

// A certificate or key followed by very many tiny blocks: the one item is
// imported, and the box names the first few blocks left out and counts
// them all, however many there are.
void tst_importCertFiles::manyBlocksAreCounted()
{
    QFETCH(QString, route);
    QFETCH(QString, first);
    const int n = 20000;
    QByteArray content = TestFiles::readAll(path(first));
    for (int i = 0; i < n; i++)
        content += "-----BEGIN X-----\nAA==\n-----END X-----\n";
    const QString file = path("many.pem");
    QVERIFY(TestFiles::writeAll(file, content));
    QVERIFY(importThrough(route, file));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(lists.keyDb->allItems().size() + lists.certDb->allItems().size(), 1);
    QCOMPARE(boxes.size(), 1);
    const QString box = boxes.first();
    QVERIFY2(box.size() < 2000, qPrintable(box.left(2000)));
    QVERIFY2(box.contains(QString::fromUtf8("第2个PEM块（X）")), qPrintable(box));
    QVERIFY2(box.contains(QString::fromUtf8("共%1个PEM块").arg(n)), qPrintable(box));
}

void tst_importCertFiles::privateKeyWinsOverPublicKey_data()
{
    QTest::addColumn<QString>("route");
    QTest::addColumn<QStringList>("parts");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("certs");
    QTest::addColumn<QStringList>("leftOut");
    const QString oneKey = QString::fromUtf8("一个文件只导入一个密钥");
    const QString certPage = QString::fromUtf8("证书维护");
    for (const char *route : { "key", "-k", "pem", "-P" }) {
        const QString r = route;
        // The key page takes no certificate; the PEM import takes them all.
        const bool pem = r == "pem" || r == "-P";
        const QStringList two{ "Chain Intermediate", "Chain Leaf" };
        QTest::addRow("%s private, own public", route)
            << r << QStringList{ "leaf.key", "leafpub.pem" } << QString() << QStringList{}
            << QStringList{ QString::fromUtf8("第2个PEM块（PUBLIC KEY）：公钥，") + oneKey };
        QTest::addRow("%s private, other public", route)
            << r << QStringList{ "leaf.key", "midpub.pem" } << QString() << QStringList{}
            << QStringList{ QString::fromUtf8("第2个PEM块（PUBLIC KEY）：公钥，") + oneKey };
        QTest::addRow("%s encrypted private, other public", route)
            << r << QStringList{ "leafenc.key", "midpub.pem" } << "keypw" << QStringList{}
            << QStringList{ QString::fromUtf8("第2个PEM块（PUBLIC KEY）：公钥，") + oneKey };
        QTest::addRow("%s other public, private", route)
            << r << QStringList{ "midpub.pem", "leaftrad.key" } << "keypw" << QStringList{}
            << QStringList{ QString::fromUtf8("第1个PEM块（PUBLIC KEY）：公钥，") + oneKey };
        QStringList withCerts{ QString::fromUtf8("第2个PEM块（PUBLIC KEY）：公钥，") + oneKey };
        if (!pem)
            withCerts << QString::fromUtf8("第3个PEM块（CERTIFICATE）") << certPage
                      << QString::fromUtf8("第4个PEM块（CERTIFICATE）");
        QTest::addRow("%s private, public, certificates", route)
            << r << QStringList{ "leaf.key", "leafpub.pem", "leaf.pem", "mid.pem" } << QString()
            << (pem ? two : QStringList{}) << withCerts;
    }
}

// A file that holds a private key and a public key, its own or another's,
// gives the private key through every road that takes keys, as openssl
// pkey reads it; the box names the public key as left out and never names
// the private key taken as not imported.
void tst_importCertFiles::privateKeyWinsOverPublicKey()
{
    QFETCH(QString, route);
    QFETCH(QStringList, parts);
    QFETCH(QString, password);
    QFETCH(QStringList, certs);
    QFETCH(QStringList, leftOut);
    const QString file = chainFile(parts, "beside.pem");
    QVERIFY(!file.isEmpty());
    if (!password.isEmpty())
        shell->queuePassword(password);
    QVERIFY(importThrough(route, file));
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY(shell->answers.isEmpty());

    pki_key *key = storedLeafKey();
    QVERIFY(key);
    QStringList pkey{ "pkey", "-in", "beside.pem", "-pubout" };
    if (!password.isEmpty())
        pkey << "-passin" << "pass:" + password;
    QCOMPARE(run(pkey), TestFiles::readAll(path("leafpub.pem")));
    QCOMPARE(certNames(), certs);

    checkBox(file, leftOut);
    const QString box = boxes.first();
    QVERIFY2(box.contains(QString::fromUtf8("只取一个私钥")) ||
                 box.contains(QString::fromUtf8("只取文件中的一个私钥")),
             qPrintable(box));
    // The private key is named only as the one taken, never among the
    // blocks left out.
    const QString leftOutPart = box.mid(box.indexOf(QString::fromUtf8("未导入：")));
    QVERIFY2(!leftOutPart.contains("PRIVATE KEY"), qPrintable(box));
    QVERIFY2(!box.contains(QString::fromUtf8("私钥维护")), qPrintable(box));
}

QTEST_MAIN(tst_importCertFiles)
#include "tst_importCertFiles.moc"
