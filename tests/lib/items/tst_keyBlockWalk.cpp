#include <QtTest>

#include <QTemporaryDir>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "derOf.h"
#include "errorOf.h"
#include "keyBlockWalk.h"
#include "opensslInit.h"
#include "pki_key.h"

namespace {

QByteArray pem(const char *label, const QByteArray &der, const QByteArray &headers = QByteArray())
{
    const QByteArray text = der.toBase64();
    QByteArray out = QByteArray("-----BEGIN ") + label + "-----\n" + headers;
    for (qsizetype at = 0; at < text.size(); at += 64)
        out += text.mid(at, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

QByteArray written(const std::function<int(BIO *)> &write)
{
    BioPtr mem(BIO_new(BIO_s_mem()));
    char *p = nullptr;
    if (!mem || write(mem.get()) != 1)
        return QByteArray();
    const long len = BIO_get_mem_data(mem.get(), &p);
    return QByteArray(p, int(len));
}

// The whole text a reader of the walk gets.
QByteArray textOf(keyBlockWalk &walk)
{
    BioPtr bio = walk.bio();
    QByteArray text;
    char buf[100];
    for (int n; bio && (n = BIO_read(bio.get(), buf, int(sizeof buf))) > 0;)
        text.append(buf, n);
    return text;
}

QByteArray publicDer(EVP_PKEY *key)
{
    return derOf<EVP_PKEY>(key, i2d_PUBKEY);
}

} // namespace

// The key page's readers are given a key file's blocks walked once: the
// blocks no decoder can take are left out, and the key taken, or the
// failure, is the one the library's readers give on the whole file.
class tst_keyBlockWalk : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void textLeavesOutOnlyBlocksNoReaderTakes_data();
    void textLeavesOutOnlyBlocksNoReaderTakes();
    void readerGetsTheTextAsAMemoryReaderWould();
    void keyTakenAsFromTheWholeFile_data();
    void keyTakenAsFromTheWholeFile();

private:
    // The file made of blocks, one letter each (see initTestCase).
    QByteArray fileOf(const QString &letters, bool crlf = false) const;

    QTemporaryDir dir;
    ScriptedShell shell;
    EvpPkeyPtr first, second;
    QHash<QChar, QByteArray> blocks;
};

void tst_keyBlockWalk::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    ShellBridge::install(&shell);
    first.reset(EVP_RSA_gen(1024));
    second.reset(EVP_RSA_gen(1024));
    QVERIFY(first && second);
    EVP_PKEY *k1 = first.get(), *k2 = second.get();
    // A SEQUENCE header claiming 4096 bytes before 300: no decoder gets
    // past it.
    const QByteArray tooLong = QByteArray("\x30\x82\x10\x00", 4) + QByteArray(300, '\x5a');
    // A whole SEQUENCE that holds no key.
    const QByteArray noKey = QByteArray::fromHex("300702010004023132");
    QByteArray broken = pem("RSA PRIVATE KEY", tooLong);
    broken.replace(40, 2, "!!");

    // Sound blocks.
    blocks['K'] = written([k1](BIO *b) {
        return PEM_write_bio_PrivateKey_traditional(b, k1, nullptr, nullptr, 0, nullptr, nullptr);
    });
    blocks['P'] = written([k2](BIO *b) { return PEM_write_bio_PrivateKey(b, k2, nullptr, nullptr, 0, nullptr, nullptr); });
    blocks['U'] = written([k1](BIO *b) { return PEM_write_bio_PUBKEY(b, k1); });
    blocks['E'] = written([k1](BIO *b) {
        return PEM_write_bio_PKCS8PrivateKey(b, k1, EVP_aes_128_cbc(), nullptr, 0, nullptr, const_cast<char *>("pass"));
    });
    // Blocks that hold no key: their DER's header claims too much, under a
    // private key label (D), the public key label (d), a certificate's
    // (C), and with a header line (H); a block that does not read (B); a
    // whole SEQUENCE that is no key (F).
    blocks['D'] = pem("RSA PRIVATE KEY", tooLong);
    blocks['d'] = pem("PUBLIC KEY", tooLong);
    blocks['C'] = pem("CERTIFICATE", tooLong);
    blocks['H'] = pem("RSA PRIVATE KEY", tooLong, "Comment: kept\n\n");
    blocks['B'] = broken;
    blocks['F'] = pem("RSA PRIVATE KEY", noKey);
    // Text between blocks.
    blocks['t'] = "a line of text\n";
    for (const QByteArray &b : std::as_const(blocks))
        QVERIFY(!b.isEmpty());
}

void tst_keyBlockWalk::cleanupTestCase()
{
    ShellBridge::install(nullptr);
}

QByteArray tst_keyBlockWalk::fileOf(const QString &letters, bool crlf) const
{
    QByteArray out;
    for (const QChar c : letters)
        out += blocks.value(c);
    return crlf ? out.replace("\n", "\r\n") : out;
}

void tst_keyBlockWalk::textLeavesOutOnlyBlocksNoReaderTakes_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("publicReader");
    QTest::addColumn<bool>("crlf");
    QTest::addColumn<QString>("text");

    QTest::newRow("damaged key blocks after the first") << "DDDK" << false << false << "DK";
    QTest::newRow("the same with CRLF line ends") << "DDDK" << false << true << "DK";
    QTest::newRow("damaged key blocks after a sound key") << "KDD" << false << false << "K";
    QTest::newRow("a public key is no stop of the private path") << "UDDK" << false << false << "UDK";
    QTest::newRow("past the private stop") << "DDUDK" << false << false << "DUK";
    QTest::newRow("the public reader's first public key block") << "DddU" << true << false << "DdU";
    QTest::newRow("without the public reader") << "DddU" << false << false << "DU";
    QTest::newRow("public key blocks for the public reader") << "ddUd" << true << false << "dU";
    QTest::newRow("header lines are the decoders' to judge") << "DHDK" << false << false << "DHK";
    QTest::newRow("a block that does not read stops both paths") << "BDDK" << false << false << "BK";
    QTest::newRow("DER that fits is the decoders' to judge") << "DFK" << false << false << "DFK";
    QTest::newRow("other labels past the stop") << "DCCK" << false << false << "DK";
    QTest::newRow("labels no older path decodes, before any stop") << "CCDK" << false << false << "DK";
    QTest::newRow("text goes with the block after it") << "DtDtK" << false << false << "DtK";
    QTest::newRow("an encrypted block") << "DEDK" << false << false << "DEK";
    QTest::newRow("only damaged blocks") << "DDDD" << false << false << "D";
}

void tst_keyBlockWalk::textLeavesOutOnlyBlocksNoReaderTakes()
{
    QFETCH(QString, file);
    QFETCH(bool, publicReader);
    QFETCH(bool, crlf);
    QFETCH(QString, text);
    const QByteArray data = fileOf(file, crlf);
    keyBlockWalk walk(data, publicReader);
    QCOMPARE(textOf(walk), fileOf(text, crlf));
    QCOMPARE(walk.walked(), data.size());
    QCOMPARE(walk.leftOut(), data.size() - fileOf(text, crlf).size());
}

void tst_keyBlockWalk::readerGetsTheTextAsAMemoryReaderWould()
{
    // Lines read in pieces as the library's PEM reader reads them, a seek
    // back to where a reader started, and the end of the text.
    const QByteArray data = fileOf("DDtK");
    keyBlockWalk walk(data, false);
    const QByteArray text = fileOf("DtK");
    BioPtr bio = walk.bio();
    QByteArray got;
    char line[20];
    for (int n; (n = BIO_gets(bio.get(), line, int(sizeof line))) > 0;) {
        QVERIFY(n < int(sizeof line));
        QCOMPARE(int(strlen(line)), n);
        QVERIFY(line[n - 1] == '\n' || n == int(sizeof line) - 1);
        got.append(line, n);
    }
    QCOMPARE(got, text);
    QCOMPARE(BIO_eof(bio.get()), 1);
    QCOMPARE(int(BIO_tell(bio.get())), int(text.size()));
    QCOMPARE(int(BIO_seek(bio.get(), 0)), 0);
    QCOMPARE(BIO_eof(bio.get()), 0);
    QCOMPARE(int(BIO_seek(bio.get(), int(text.size()) + 1)), -1);
    // Two readers of one walk each read from their own place.
    BioPtr other = walk.bio();
    char a[4] = {}, b[4] = {};
    QCOMPARE(BIO_read(bio.get(), a, 3), 3);
    QCOMPARE(BIO_read(other.get(), b, 3), 3);
    QCOMPARE(QByteArray(a), QByteArray(b));
    QCOMPARE(QByteArray(a), text.left(3));
}

void tst_keyBlockWalk::keyTakenAsFromTheWholeFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("crlf");
    // The answer to the prompt; null when none may be asked.
    QTest::addColumn<QString>("password");
    // "first" or "second" private key, "public" (of the first), or the
    // start of the refusal.
    QTest::addColumn<QString>("taken");
    // The openssl command line reads the same key from the file (or, for a
    // refusal, none).
    QTest::addColumn<bool>("asOpenssl");

    const QString none;
    QTest::newRow("a sound key after damaged key blocks") << "DDDDDDK" << false << none << "first" << true;
    QTest::newRow("the same with CRLF line ends") << "DDDK" << true << none << "first" << true;
    QTest::newRow("a sound key before damaged key blocks") << "KDD" << false << none << "first" << true;
    QTest::newRow("the first sound key of two") << "DPDK" << false << none << "second" << true;
    QTest::newRow("a private key after its public key") << "UDK" << false << none << "first" << true;
    QTest::newRow("a public key after damaged public key blocks") << "ddU" << false << none << "public" << true;
    QTest::newRow("a key after a block that does not read") << "BDK" << false << none << "first" << true;
    QTest::newRow("a key after DER that is no key") << "DFK" << false << none << "first" << true;
    QTest::newRow("a key after certificate blocks") << "CDCK" << false << none << "first" << true;
    QTest::newRow("an encrypted key after damaged key blocks") << "DDE" << false << "pass" << "first" << true;
    QTest::newRow("an encrypted key, wrong password")
        << "DDE" << false << "wrong" << QString::fromUtf8("私钥解密失败（口令错误）") << true;
    // A private key block that does not read fails the file rather than
    // leave its public key to be taken.
    QTest::newRow("a public key beside a damaged private key")
        << "UD" << false << none << QString::fromUtf8("'%1'不是可读的密钥文件") << false;
    QTest::newRow("only damaged key blocks")
        << "DDDD" << false << none << QString::fromUtf8("'%1'不是可读的密钥文件：其中的密钥PEM块都无法读取") << true;
    // The library's PEM key reader stops at a damaged block whose header
    // it cannot take (the command line's reader goes on).
    QTest::newRow("a damaged block with a header line stops the reader")
        << "DHDK" << false << none << QString::fromUtf8("'%1'不是可读的密钥文件：其中的密钥PEM块都无法读取") << false;
}

void tst_keyBlockWalk::keyTakenAsFromTheWholeFile()
{
    QFETCH(QString, file);
    QFETCH(bool, crlf);
    QFETCH(QString, password);
    QFETCH(QString, taken);
    QFETCH(bool, asOpenssl);
    const QString path = dir.filePath(QString("%1%2.pem").arg(file, crlf ? "_crlf" : ""));
    QVERIFY(TestFiles::writeAll(path, fileOf(file, crlf)));
    shell.answers.clear();
    shell.prompts.clear();
    if (!password.isNull())
        shell.queuePassword(password);

    pki_key key(QString(), EVP_PKEY_RSA);
    const QString error = errorOf([&] { key.loadFromFile(path); });
    QCOMPARE(shell.prompts.size(), password.isNull() ? 0 : 1);

    EVP_PKEY *expected = taken == "second" ? second.get() : first.get();
    const bool keyTaken = taken == "first" || taken == "second" || taken == "public";
    if (keyTaken) {
        QCOMPARE(error, QString());
        QCOMPARE(key.isPrivKey(), taken != "public");
        QCOMPARE(publicDer(key.getPublicKey()), publicDer(expected));
    } else {
        QVERIFY2(error.startsWith(taken.contains("%1") ? taken.arg(path) : taken), qPrintable(error));
    }

    // What the command line reads from the same file.
    if (!asOpenssl)
        return;
    QByteArray out;
    QStringList args = { "pkey", "-in", path, "-pubout", "-outform", "DER", "-out", dir.filePath("pub.der") };
    if (taken == "public")
        args << "-pubin";
    args << "-passin" << QString("pass:%1").arg(password.isNull() ? QString("none") : password);
    const bool read = TestFiles::openssl(args, dir.path(), &out) == 0;
    QCOMPARE(read, keyTaken);
    if (read)
        QCOMPARE(TestFiles::readAll(dir.filePath("pub.der")), publicDer(expected));
}

QTEST_MAIN(tst_keyBlockWalk)
#include "tst_keyBlockWalk.moc"
