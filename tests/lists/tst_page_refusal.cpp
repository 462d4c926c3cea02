#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "errorOf.h"
#include "load_base.h"
#include "loaderOf.h"
#include "opensslInit.h"
#include "pki_base.h"

namespace {

QString u(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace

// What each page says of a file it does not take: the file's name, what
// the file holds, and why the page leaves it, in the program's words.
class tst_page_refusal : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusalSaysWhatTheFileHolds_data();
    void refusalSaysWhatTheFileHolds();

private:
    QString path(const QString &name) const { return dir.filePath(name); }

    QTemporaryDir dir;
    ScriptedShell shell;
};

void tst_page_refusal::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    ShellBridge::install(&shell);
    const QString d = dir.path();
    const auto run = [&](const QStringList &args) { return TestFiles::runOpenssl(args, d); };
    QVERIFY(TestPki::selfSigned(d, "ca", "/CN=Refusal CA", { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(!run({ "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der" }).isNull());
    QVERIFY(!run({ "req", "-new", "-key", "ca.key", "-subj", "/CN=Request", "-out", "req.csr" }).isNull());
    QVERIFY(TestFiles::writeAll(path("index.txt"), ""));
    QVERIFY(TestFiles::writeAll(path("ca.cnf"), "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\n"
                                                "default_crl_days=30\n"));
    QVERIFY(!run({ "ca", "-gencrl", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem", "-out",
                   "list.crl" })
                 .isNull());
    QVERIFY(!run({ "crl2pkcs7", "-nocrl", "-certfile", "ca.pem", "-out", "bundle.p7b" }).isNull());

    // What ssh-keygen writes, which no page reads.
    QByteArray ssh = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (int i = 0; i < 20; i++)
        ssh += QByteArray(70, char('a' + i)) + "\n";
    ssh += "-----END OPENSSH PRIVATE KEY-----\n";
    QVERIFY(TestFiles::writeAll(path("id_ed25519"), ssh));
    // Bytes of no format: no line break, no name=value text, no DER.
    QByteArray junk(4096, '\0');
    for (int i = 0; i < junk.size(); i++) {
        const char c = char((i * 37 + 11) & 0xff);
        junk[i] = c == '\n' || c == '=' || c == '#' || c == '\\' ? 'x' : c;
    }
    QVERIFY(TestFiles::writeAll(path("junk.bin"), junk));

    // A block of each page's own kind whose DER is cut short.
    const auto cut = [&](const QString &from, const char *label, const QString &to) {
        QByteArray der = QByteArray::fromBase64(TestFiles::readAll(path(from))
                                                    .replace(QByteArray("-----BEGIN ") + label + "-----", "")
                                                    .replace(QByteArray("-----END ") + label + "-----", ""));
        der.chop(20);
        return TestFiles::writeAll(path(to), QByteArray("-----BEGIN ") + label + "-----\n" + der.toBase64() +
                                                 "\n-----END " + label + "-----\n");
    };
    QVERIFY(cut("req.csr", "CERTIFICATE REQUEST", "cut.csr"));
    QVERIFY(cut("list.crl", "X509 CRL", "cut.crl"));
    QVERIFY(cut("bundle.p7b", "PKCS7", "cut.p7b"));
    QByteArray der = TestFiles::readAll(path("ca.der"));
    der.chop(20);
    QVERIFY(TestFiles::writeAll(path("cut.der"), der));
}

void tst_page_refusal::cleanupTestCase()
{
    ShellBridge::install(nullptr);
}

void tst_page_refusal::refusalSaysWhatTheFileHolds_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("file");
    // The message's first line; %1 is the file.
    QTest::addColumn<QString>("said");

    const struct {
        const char *page;
        const char *what;
        const char *origin;
    } pages[] = {
        { "req", "证书申请文件", " (pki_x509req)" }, { "cert", "证书文件", "" },
        { "p7", "PKCS#7文件", " (pki_pkcs7)" },      { "p12", "PKCS#12文件", " (pki_pkcs12)" },
        { "crl", "吊销列表文件", " (pki_crl)" },     { "temp", "模版文件", " (pki_temp)" },
    };
    const struct {
        const char *file;
        const char *own;
        const char *held;
    } files[] = {
        { "ca.pem", "cert", "它看起来是一个证书，请在相应的页面导入" },
        { "ca.der", "cert", "它看起来是一个证书，请在相应的页面导入" },
        { "ca.key", "key", "它看起来是一个私钥，请在相应的页面导入" },
        { "req.csr", "req", "它看起来是一个证书申请，请在相应的页面导入" },
        { "list.crl", "crl", "它看起来是一个吊销列表，请在相应的页面导入" },
        { "id_ed25519", "",
          "它是OpenSSH格式的私钥（PEM块“OPENSSH PRIVATE KEY”），本程序不导入这种格式；"
          "请先把它转换为PEM或PKCS#8格式，再在私钥页面导入" },
        { "junk.bin", "", "其中没有任何PEM块，也不是可以识别的DER结构（或者文件已损坏）" },
    };
    for (const auto &p : pages) {
        for (const auto &f : files) {
            if (QString::fromLatin1(p.page) == f.own)
                continue;
            QString said = u("'%1'不是") + u(p.what) + u("：") + u(f.held) + u("。") + p.origin;
            // Junk is no name=value text either; the template reader's own
            // words say why its header does not read.
            if (QString::fromLatin1(f.file) == "junk.bin" && QString::fromLatin1(p.page) == "req")
                said = u("'%1'不是证书申请文件：其中没有任何PEM块，也不是可以识别的DER结构（或者文件已损坏）；"
                         "它也不是Netscape SPKAC文件：第1行不是“名称=值”。 (pki_x509req)");
            if (QString::fromLatin1(f.file) == "junk.bin" && QString::fromLatin1(p.page) == "temp")
                said = u("模版大小出错 %1 (pki_temp)");
            QTest::addRow("%s, %s", p.page, f.file) << p.page << f.file << said;
        }
    }
    // A file of the page's own kind that does not decode is damaged.
    QTest::newRow("req, cut request") << "req" << "cut.csr" << u("证书申请文件已损坏，无法读取：'%1' (pki_x509req)");
    QTest::newRow("crl, cut list") << "crl" << "cut.crl" << u("吊销列表文件已损坏，无法读取：'%1'");
    QTest::newRow("p7, cut bundle") << "p7" << "cut.p7b" << u("PKCS#7文件已损坏，无法读取：'%1'");
    QTest::newRow("cert, cut DER certificate") << "cert" << "cut.der" << u("证书文件已损坏，无法读取：'%1'");
}

void tst_page_refusal::refusalSaysWhatTheFileHolds()
{
    QFETCH(QString, page);
    QFETCH(QString, file);
    QFETCH(QString, said);
    std::unique_ptr<load_base> loader(loaderOf(page));
    const int before = pki_base::getCounter();
    const QString msg = errorOf([&] { delete loader->loadFile(path(file)); }, "taken");
    QCOMPARE(msg.section('\n', 0, 0), said.arg(path(file)));
    QCOMPARE(pki_base::getCounter(), before);
    QVERIFY(shell.prompts.isEmpty());
}

QTEST_MAIN(tst_page_refusal)
#include "tst_page_refusal.moc"
