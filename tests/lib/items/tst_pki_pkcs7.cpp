#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include <openssl/err.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "derOf.h"
#include "errorOf.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_pkcs7.h"
#include "pki_x509.h"

namespace {

QStringList namesOf(const pki_pkcs7 &p7)
{
    QStringList names;
    for (int i = 0; i < p7.numCert(); i++) {
        std::unique_ptr<pki_x509> c(p7.getCert(i));
        names << c->getIntName();
    }
    return names;
}

QByteArray derOf(const pki_pkcs7 &p7)
{
    return ::derOf<PKCS7>(p7.getPkcs7(), i2d_PKCS7);
}

} // namespace

class tst_pki_pkcs7 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init() { ERR_clear_error(); }

    // Certificate bundles.
    void opensslBundlesLoadInOrder_data();
    void opensslBundlesLoadInOrder();
    void ourBundlesPrintWithOpenssl_data();
    void ourBundlesPrintWithOpenssl();
    void emptyContainerHasNoSet();
    void envelopedFileHasNoCertificates();
    void loadFailuresKeepContainer();

    // Signing and encryption.
    void signedFileVerifiesWithChain();
    void signedCertificateVerifies();
    void signingStopsAtLoopInSignerLinks();
    void signingWithoutKeyKeepsContainer();
    void cancelledPromptKeepsContainer();
    void encryptedFileDecryptsWithOpenssl();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray openssl(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    std::unique_ptr<pki_x509> cert(const QString &file);
    std::unique_ptr<pki_key> key(const QString &file);

    QTemporaryDir dir;
    // Keys outlive the certificates that link them.
    std::unique_ptr<pki_key> leafKey, loopKey;
    std::unique_ptr<pki_x509> root, inter, leaf, loopA, loopB;
};

std::unique_ptr<pki_x509> tst_pki_pkcs7::cert(const QString &file)
{
    auto c = std::make_unique<pki_x509>();
    c->loadFromFile(path(file));
    return c;
}

std::unique_ptr<pki_key> tst_pki_pkcs7::key(const QString &file)
{
    auto k = std::make_unique<pki_key>();
    k->loadFromFile(path(file));
    return k;
}

void tst_pki_pkcs7::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    QVERIFY(TestFiles::writeAll(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"
                                                "keyUsage=critical,keyCertSign,cRLSign,digitalSignature\n"));
    QVERIFY(TestFiles::writeAll(path("leaf.ext"), "basicConstraints=CA:FALSE\n"));
    QVERIFY(TestPki::selfSigned(dir.path(), "root", "/CN=Root",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    // Each certificate below its issuer; the last pair signs each other.
    struct Issued { const char *name, *subject, *issuer, *ext; };
    const Issued issued[] = {
        { "inter", "/CN=Intermediate", "root", "ca.ext" },
        { "leaf", "/CN=Leaf/O=Org", "inter", "leaf.ext" },
        { "loopA0", "/CN=Loop A", nullptr, "ca.ext" },
        { "loopB", "/CN=Loop B", "loopA0", "ca.ext" },
        { "loopA", "/CN=Loop A", "loopB", "ca.ext" },
    };
    int serial = 0x100;
    for (const Issued &c : issued) {
        const QString name = c.name;
        const QString keyFile = name.startsWith("loopA") ? "loopA.key" : name + ".key";
        QStringList req = { "req", "-new", "-subj", c.subject, "-out", name + ".csr" };
        if (QFile::exists(path(keyFile)))
            req << "-key" << keyFile;
        else
            req << "-newkey" << "rsa:2048" << "-nodes" << "-keyout" << keyFile;
        QVERIFY(!openssl(req).isNull());
        QStringList sign = { "x509", "-req", "-in", name + ".csr", "-days", "36500", "-extfile",
                             c.ext, "-set_serial", QString::number(serial++), "-out",
                             name + ".pem" };
        if (c.issuer) {
            const QString iss = c.issuer;
            sign << "-CA" << iss + ".pem" << "-CAkey"
                 << (iss.startsWith("loopA") ? QString("loopA.key") : iss + ".key");
        } else {
            sign << "-signkey" << keyFile;
        }
        QVERIFY(!openssl(sign).isNull());
    }
    QVERIFY(!openssl({ "crl2pkcs7", "-nocrl", "-certfile", "leaf.pem", "-certfile", "root.pem",
                       "-certfile", "inter.pem", "-out", "bundle.pem" })
                 .isNull());
    QVERIFY(!openssl({ "crl2pkcs7", "-nocrl", "-certfile", "leaf.pem", "-certfile", "root.pem",
                       "-certfile", "inter.pem", "-outform", "DER", "-out", "bundle.der" })
                 .isNull());
    QVERIFY(!openssl({ "crl2pkcs7", "-nocrl", "-certfile", "root.pem", "-out", "one.p7b" })
                 .isNull());
    QVERIFY(TestFiles::writeAll(path("data.bin"), QByteArray("binary\r\n\x00\x1a\nend", 15)));
    QVERIFY(!openssl({ "smime", "-encrypt", "-binary", "-des3", "-in", "data.bin", "-outform",
                       "PEM", "-out", "env.pem", "leaf.pem" })
                 .isNull());

    root = cert("root.pem");
    inter = cert("inter.pem");
    leaf = cert("leaf.pem");
    loopA = cert("loopA.pem");
    loopB = cert("loopB.pem");
    QVERIFY(root->verifySigner(root.get()));
    QVERIFY(inter->verifySigner(root.get()));
    QVERIFY(leaf->verifySigner(inter.get()));
    QVERIFY(loopA->verifySigner(loopB.get()));
    QVERIFY(loopB->verifySigner(loopA.get()));
    leafKey = key("leaf.key");
    loopKey = key("loopA.key");
    leaf->linkPrivKey(leafKey.get());
    loopA->linkPrivKey(loopKey.get());
    QCOMPARE(leaf->getPrivKey(), leafKey.get());
    QCOMPARE(loopA->getPrivKey(), loopKey.get());
}

void tst_pki_pkcs7::opensslBundlesLoadInOrder_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QStringList>("names");
    const QStringList three = { "Leaf", "Root", "Intermediate" };
    QTest::newRow("PEM") << "bundle.pem" << three;
    QTest::newRow("DER") << "bundle.der" << three;
    QTest::newRow("one certificate") << "one.p7b" << QStringList({ "Root" });
}

void tst_pki_pkcs7::opensslBundlesLoadInOrder()
{
    QFETCH(QString, file);
    QFETCH(QStringList, names);
    pki_pkcs7 p7(path(file));
    p7.loadFromFile(path(file));
    QCOMPARE(p7.numCert(), int(names.size()));
    QCOMPARE(namesOf(p7), names);
    std::unique_ptr<pki_x509> first(p7.getCert(0));
    QCOMPARE(first->getTrust(), int(trustNone));
    QVERIFY(first->compare(file == "one.p7b" ? root.get() : leaf.get()));
    QCOMPARE(p7.getCert(int(names.size())), nullptr);
    QCOMPARE(p7.getCert(-1), nullptr);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs7::ourBundlesPrintWithOpenssl_data()
{
    QTest::addColumn<bool>("pem");
    QTest::newRow("PEM") << true;
    QTest::newRow("DER") << false;
}

void tst_pki_pkcs7::ourBundlesPrintWithOpenssl()
{
    QFETCH(bool, pem);
    pki_pkcs7 p7("export");
    p7.addCert(inter.get());
    p7.addCert(leaf.get());
    p7.addCert(root.get());
    p7.addCert(nullptr);
    QCOMPARE(p7.numCert(), 3);
    const QString file = pem ? "ours.pem" : "ours.der";
    p7.writePkcs7(path(file), pem);

    const QByteArray out = openssl({ "pkcs7", "-inform", pem ? "PEM" : "DER", "-in", file,
                                     "-print_certs", "-noout" });
    QVERIFY(!out.isNull());
    const int a = int(out.indexOf("subject=CN = Intermediate"));
    const int b = int(out.indexOf("subject=CN = Leaf, O = Org"));
    const int c = int(out.indexOf("subject=CN = Root"));
    QVERIFY2(a >= 0 && a < b && b < c, out.constData());

    pki_pkcs7 back("back");
    back.loadFromFile(path(file));
    QCOMPARE(namesOf(back), QStringList({ "Intermediate", "Leaf", "Root" }));
}

void tst_pki_pkcs7::emptyContainerHasNoSet()
{
    pki_pkcs7 p7("empty");
    QCOMPARE(p7.getClassName(), QString("pki_pkcs7"));
    QCOMPARE(p7.getType(), 0);
    QCOMPARE(p7.numCert(), -1);
    p7.writePkcs7(path("empty.der"), false);
    QVERIFY(!openssl({ "pkcs7", "-inform", "DER", "-in", "empty.der", "-noout" }).isNull());
    pki_pkcs7 back("back");
    back.loadFromFile(path("empty.der"));
    QCOMPARE(back.numCert(), -1);
}

void tst_pki_pkcs7::envelopedFileHasNoCertificates()
{
    pki_pkcs7 p7("env");
    p7.loadFromFile(path("env.pem"));
    QCOMPARE(p7.numCert(), -1);
    QCOMPARE(p7.getCertStack(), nullptr);
    QCOMPARE(p7.getCert(0), nullptr);
}

void tst_pki_pkcs7::loadFailuresKeepContainer()
{
    pki_pkcs7 p7("keep");
    p7.loadFromFile(path("bundle.der"));
    QCOMPARE(errorOf([&] { p7.loadFromFile(path("missing.p7b")); }),
             QString("打开文件出错：'%1' (pki_pkcs7)").arg(path("missing.p7b")));
    const QString err = errorOf([&] { p7.loadFromFile(path("leaf.pem")); });
    QVERIFY2(err.startsWith(path("leaf.pem") + "\n") && err.endsWith("(pki_pkcs7)"),
             qPrintable(err));
    QCOMPARE(p7.numCert(), 3);
    QCOMPARE(errorOf([&] { p7.writePkcs7(path("no/dir/x.p7b"), true); }),
             QString("打开文件出错：'%1' (pki_pkcs7)").arg(path("no/dir/x.p7b")));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs7::signedFileVerifiesWithChain()
{
    ScriptedShell shell;
    pki_pkcs7 p7("signed");
    p7.signFile(leaf.get(), path("data.bin"));
    QCOMPARE(shell.prompts, QStringList());
    // The signer's own certificate and the chain above it.
    QCOMPARE(namesOf(p7), QStringList({ "Leaf", "Intermediate", "Root" }));
    p7.writePkcs7(path("signed.pem"), true);
    QVERIFY(!openssl({ "smime", "-verify", "-binary", "-inform", "PEM", "-in", "signed.pem",
                       "-CAfile", "root.pem", "-purpose", "any", "-out", "content.bin" })
                 .isNull());
    QCOMPARE(TestFiles::readAll(path("content.bin")), TestFiles::readAll(path("data.bin")));

    // Without a signer nothing happens.
    const QByteArray before = derOf(p7);
    p7.signFile(nullptr, path("data.bin"));
    p7.signCert(nullptr, root.get());
    QCOMPARE(derOf(p7), before);
    QCOMPARE(errorOf([&] { p7.signFile(leaf.get(), path("missing.bin")); }),
             QString("打开文件出错：'%1' (pki_pkcs7)").arg(path("missing.bin")));
    QCOMPARE(derOf(p7), before);
}

void tst_pki_pkcs7::signedCertificateVerifies()
{
    pki_pkcs7 p7("signed cert");
    p7.signCert(leaf.get(), root.get());
    p7.writePkcs7(path("signedcert.der"), false);
    QVERIFY(!openssl({ "smime", "-verify", "-binary", "-inform", "DER", "-in", "signedcert.der",
                       "-CAfile", "root.pem", "-purpose", "any", "-out", "content.der" })
                 .isNull());
    pki_x509 content;
    content.loadFromFile(path("content.der"));
    QVERIFY(content.compare(root.get()));
}

void tst_pki_pkcs7::signingStopsAtLoopInSignerLinks()
{
    // A and B signed each other: the walk from A reaches B, then A again.
    QCOMPARE(loopA->getSigner(), loopB.get());
    QCOMPARE(loopB->getSigner(), loopA.get());
    pki_pkcs7 p7("loop");
    p7.signFile(loopA.get(), path("data.bin"));
    QCOMPARE(namesOf(p7), QStringList({ "Loop A", "Loop B" }));

    // A self-signed signer carries no chain.
    std::unique_ptr<pki_key> rootKey = key("root.key");
    root->linkPrivKey(rootKey.get());
    pki_pkcs7 self("self");
    self.signFile(root.get(), path("data.bin"));
    QCOMPARE(namesOf(self), QStringList({ "Root" }));
    root->unlinkPrivKey(rootKey.get());
}

void tst_pki_pkcs7::signingWithoutKeyKeepsContainer()
{
    pki_pkcs7 p7("nokey");
    p7.loadFromFile(path("bundle.pem"));
    const QByteArray before = derOf(p7);
    QCOMPARE(errorOf([&] { p7.signFile(inter.get(), path("data.bin")); }),
             QString("没有用于签发的私钥 (pki_pkcs7)"));
    QCOMPARE(derOf(p7), before);
}

void tst_pki_pkcs7::cancelledPromptKeepsContainer()
{
    ScriptedShell shell;
    auto ownKey = key("leaf.key");
    shell.queuePassword("geheim");
    ownKey->setPassMode(passOwn);
    pki_x509 signer(leaf.get());
    signer.unlinkPrivKey(leafKey.get());
    signer.linkPrivKey(ownKey.get());
    QCOMPARE(signer.getPrivKey(), ownKey.get());

    pki_pkcs7 p7("prompt");
    p7.loadFromFile(path("bundle.pem"));
    const QByteArray before = derOf(p7);
    shell.queueCancel();
    QCOMPARE(errorOf([&] { p7.signFile(&signer, path("data.bin")); }),
             QString("口令输入中止 (pki_key)"));
    QCOMPARE(derOf(p7), before);
    QCOMPARE(p7.numCert(), 3);

    shell.queuePassword("geheim");
    p7.signFile(&signer, path("data.bin"));
    QCOMPARE(namesOf(p7), QStringList({ "Leaf", "Intermediate", "Root" }));
}

void tst_pki_pkcs7::encryptedFileDecryptsWithOpenssl()
{
    pki_pkcs7 p7("enc");
    p7.encryptFile(leaf.get(), path("data.bin"));
    QCOMPARE(p7.numCert(), -1);
    p7.writePkcs7(path("enc.pem"), true);
    QVERIFY(!openssl({ "smime", "-decrypt", "-binary", "-inform", "PEM", "-in", "enc.pem",
                       "-recip", "leaf.pem", "-inkey", "leaf.key", "-out", "dec.bin" })
                 .isNull());
    QCOMPARE(TestFiles::readAll(path("dec.bin")), TestFiles::readAll(path("data.bin")));
    const QByteArray info = openssl({ "cms", "-cmsout", "-print", "-inform", "PEM", "-in",
                                      "enc.pem", "-noout" });
    QVERIFY2(info.contains("des-ede3-cbc"), info.constData());

    const QByteArray before = derOf(p7);
    p7.encryptFile(nullptr, path("data.bin"));
    QCOMPARE(derOf(p7), before);
}

QTEST_MAIN(tst_pki_pkcs7)
#include "tst_pki_pkcs7.moc"
