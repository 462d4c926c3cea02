#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "errorOf.h"
#include "load_base.h"
#include "loaderOf.h"
#include "derOf.h"
#include "keyParts.h"
#include "opensslInit.h"
#include "pki_base.h"
#include "pki_pvk.h"

namespace {

QString u(const char *s)
{
    return QString::fromUtf8(s);
}

QByteArray element(char tag, const QByteArray &content)
{
    QByteArray len;
    for (qsizetype l = content.size(); l; l >>= 8)
        len.prepend(char(l & 0xff));
    if (content.size() < 0x80)
        len = QByteArray(1, char(content.size()));
    else
        len.prepend(char(0x80 | len.size()));
    return tag + len + content;
}

QByteArray pem(const char *label, const QByteArray &der)
{
    const QByteArray text = der.toBase64();
    QByteArray out = QByteArray("-----BEGIN ") + label + "-----\n";
    for (qsizetype at = 0; at < text.size(); at += 64)
        out += text.mid(at, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// The size of the one huge element of the key-shaped files: far beyond
// any key, small enough for a test (the library's decoders take about a
// second on it; on 32 MiB, half a minute).
const int HUGE_ELEMENT = 1 << 20;
const QByteArray EC_OID = QByteArray::fromHex("06072a8648ce3d0201");
const QByteArray P256_OID = QByteArray::fromHex("06082a8648ce3d030107");

// A SEQUENCE of an INTEGER and a huge OCTET STRING: the layout of an EC
// private key.
QByteArray hugeEcLayout()
{
    return element(0x30, element(0x02, QByteArray(1, '\1')) + element(0x04, QByteArray(HUGE_ELEMENT, '\0')));
}

// PKCS#8: version, an EC algorithm, the huge OCTET STRING as the key.
QByteArray hugePkcs8Layout()
{
    return element(0x30, element(0x02, QByteArray(1, '\0')) + element(0x30, EC_OID + P256_OID) +
                             element(0x04, QByteArray(HUGE_ELEMENT, '\0')));
}

// A PKCS#12 file under the empty password whose one key bag holds the
// huge PKCS#8 layout.
QByteArray hugeKeyBag()
{
    const QByteArray p8der = hugePkcs8Layout();
    const auto *p = reinterpret_cast<const unsigned char *>(p8der.constData());
    PKCS8_PRIV_KEY_INFO *p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, long(p8der.size()));
    PKCS12_SAFEBAG *bag = p8 ? PKCS12_SAFEBAG_create0_p8inf(p8) : nullptr;
    if (!bag)
        PKCS8_PRIV_KEY_INFO_free(p8);
    STACK_OF(PKCS12_SAFEBAG) *bags = sk_PKCS12_SAFEBAG_new_null();
    if (!bags || !bag || !sk_PKCS12_SAFEBAG_push(bags, bag))
        PKCS12_SAFEBAG_free(bag);
    PKCS7 *data = bags ? PKCS12_pack_p7data(bags) : nullptr;
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    STACK_OF(PKCS7) *safes = sk_PKCS7_new_null();
    if (!safes || !data || !sk_PKCS7_push(safes, data))
        PKCS7_free(data);
    PKCS12 *p12 = safes ? PKCS12_add_safes(safes, 0) : nullptr;
    sk_PKCS7_pop_free(safes, PKCS7_free);
    QByteArray out;
    if (p12 && PKCS12_set_mac(p12, "", 0, nullptr, 0, 1, nullptr) == 1) {
        unsigned char *der = nullptr;
        const int len = i2d_PKCS12(p12, &der);
        if (len > 0)
            out = QByteArray(reinterpret_cast<const char *>(der), len);
        OPENSSL_free(der);
    }
    PKCS12_free(p12);
    return out;
}

// A private key's parts in the order of its traditional DER form, after
// its version 0: RSA n, e, d, p, q, dP, dQ, qInv; DSA p, q, g, y, x.
struct KeyParts {
    bool rsa = true;
    QList<QByteArray> values;
};

const char *const RSA_PARTS[] = { OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                  OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                  OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                  OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1 };
const char *const DSA_PARTS[] = { OSSL_PKEY_PARAM_FFC_P, OSSL_PKEY_PARAM_FFC_Q, OSSL_PKEY_PARAM_FFC_G,
                                  OSSL_PKEY_PARAM_PUB_KEY, OSSL_PKEY_PARAM_PRIV_KEY };

KeyParts partsOf(EVP_PKEY *key)
{
    KeyParts k;
    k.rsa = EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    for (const char *name : k.rsa ? QList<const char *>(std::begin(RSA_PARTS), std::end(RSA_PARTS))
                                  : QList<const char *>(std::begin(DSA_PARTS), std::end(DSA_PARTS))) {
        BIGNUM *bn = nullptr;
        EVP_PKEY_get_bn_param(key, name, &bn);
        QByteArray v(bn ? BN_num_bytes(bn) : 0, '\0');
        if (bn)
            BN_bn2bin(bn, reinterpret_cast<unsigned char *>(v.data()));
        BN_clear_free(bn);
        k.values << v;
    }
    return k;
}

QByteArray integer(QByteArray v)
{
    if (v.isEmpty() || (v.at(0) & 0x80))
        v.prepend('\0');
    return element(0x02, v);
}

// The traditional DER form (what "RSA PRIVATE KEY" and "DSA PRIVATE KEY"
// blocks hold), made by hand: the library writes what it is given.
QByteArray traditional(const KeyParts &k)
{
    QByteArray content = integer(QByteArray(1, '\0'));
    for (const QByteArray &v : k.values)
        content += integer(v);
    return element(0x30, content);
}

// PKCS#8 without encryption; a DSA key holds only x beside p, q and g.
QByteArray pkcs8(const KeyParts &k)
{
    const QByteArray version = integer(QByteArray(1, '\0'));
    if (k.rsa)
        return element(0x30, version + element(0x30, QByteArray::fromHex("06092a864886f70d0101010500")) +
                                 element(0x04, traditional(k)));
    const QByteArray params = element(0x30, integer(k.values[0]) + integer(k.values[1]) + integer(k.values[2]));
    return element(0x30, version + element(0x30, QByteArray::fromHex("06072a8648ce380401") + params) +
                             element(0x04, integer(k.values[4])));
}

EvpPkeyPtr keyOf(const QByteArray &der)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    return EvpPkeyPtr(d2i_AutoPrivateKey(nullptr, &p, long(der.size())));
}

// The key in a PKCS#12 file under the empty password, or a PVK file.
QByteArray pkcs12Of(EVP_PKEY *key)
{
    Pkcs12Ptr p12(PKCS12_create("", "key", key, nullptr, nullptr, 0, 0, 0, 0, 0));
    unsigned char *der = nullptr;
    const int len = p12 ? i2d_PKCS12(p12.get(), &der) : 0;
    const QByteArray out = len > 0 ? QByteArray(reinterpret_cast<const char *>(der), len) : QByteArray();
    OPENSSL_free(der);
    return out;
}

QByteArray pvkOf(EVP_PKEY *key)
{
    BioPtr mem(BIO_new(BIO_s_mem()));
    char *p = nullptr;
    if (!mem || !pvk_write_key(mem.get(), key))
        return QByteArray();
    const long len = BIO_get_mem_data(mem.get(), &p);
    return QByteArray(p, int(len));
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
    void hugeKeyElementRefusedUndecoded_data();
    void hugeKeyElementRefusedUndecoded();
    void damagedPrivateKeyRefused_data();
    void damagedPrivateKeyRefused();
    void keyPageTextsSayWhatFileIs_data();
    void keyPageTextsSayWhatFileIs();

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

    // Sound keys as the command line makes them, whose parts the damage
    // table flips one by one.
    QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", "rsa.pem" }).isNull());
    QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-pkeyopt",
                   "rsa_keygen_primes:3", "-out", "rsa3.pem" })
                 .isNull());
    QVERIFY(!run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-out",
                   "dsaparam.pem" })
                 .isNull());
    QVERIFY(!run({ "genpkey", "-paramfile", "dsaparam.pem", "-out", "dsa.pem" }).isNull());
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

// A key-shaped file with one element far larger than a key is refused
// before any key decoder runs, on every page that takes a key; a sound key
// before such a block is still taken.
void tst_page_refusal::hugeKeyElementRefusedUndecoded_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("said");

    const QByteArray ec = hugeEcLayout(), p8 = hugePkcs8Layout();
    const QByteArray ecPem = pem("EC PRIVATE KEY", ec), p8Pem = pem("PRIVATE KEY", p8);
    const QString derSaid = u("'%1'不是密钥文件：它是DER编码的结构，但其外层SEQUENCE声明的长度（%2字节）"
                              "比任何密钥的编码都大（密钥不超过32768字节）。");
    const QString pemSaid = u("'%1'不是可读的密钥文件：第1个PEM块（%2）有%3字节，比任何密钥的PEM文本都长"
                              "（最多65536字节），未读取。");
    // The text of the first block: from its label to its END line.
    const auto textOf = [](const QByteArray &block) {
        return QString::number(block.indexOf("-----END ") - qsizetype(strlen("-----BEGIN ")));
    };
    // The outer SEQUENCE's content: behind a header of five bytes.
    const auto contentOf = [](const QByteArray &der) { return QString::number(der.size() - 5); };
    QTest::newRow("key, EC layout, DER") << "key" << ec << derSaid.arg("%1", contentOf(ec));
    QTest::newRow("key, PKCS#8 layout, DER") << "key" << p8 << derSaid.arg("%1", contentOf(p8));
    QTest::newRow("key, EC layout, PEM") << "key" << ecPem << pemSaid.arg("%1", "EC PRIVATE KEY", textOf(ecPem));
    QTest::newRow("key, PKCS#8 layout, PEM") << "key" << p8Pem << pemSaid.arg("%1", "PRIVATE KEY", textOf(p8Pem));
    QTest::newRow("pem, PKCS#8 layout") << "pem" << p8Pem << pemSaid.arg("%1", "PRIVATE KEY", textOf(p8Pem));
    QTest::newRow("p12, key bag") << "p12" << hugeKeyBag()
                                  << u("PKCS#12文件中的私钥有%1字节，比任何密钥的编码都大（最多32768字节），未读取：'%2' (pki_pkcs12)")
                                         .arg(p8.size())
                                         .arg("%1");
    const QByteArray key = TestFiles::readAll(path("ca.key"));
    QTest::newRow("key, sound key before a huge block") << "key" << key + p8Pem << "taken";
    QTest::newRow("pem, sound key before a huge block") << "pem" << key + p8Pem << "taken";
}

void tst_page_refusal::hugeKeyElementRefusedUndecoded()
{
    QFETCH(QString, page);
    QFETCH(QByteArray, content);
    QFETCH(QString, said);
    QVERIFY(content.size() > (1 << 20));
    const QString file = path("huge_" + page);
    QVERIFY(TestFiles::writeAll(file, content));
    std::unique_ptr<load_base> loader(loaderOf(page));
    shell.errors.clear();
    QString msg = errorOf([&] { delete loader->loadFile(file); }, "taken");
    if (msg == "taken" && !shell.errors.isEmpty())
        msg = shell.errors.first();
    QCOMPARE(msg.section('\n', 0, 0), said.arg(file));
    QVERIFY(shell.prompts.isEmpty());
}

// A private key with one part damaged (each part of RSA and DSA keys, one
// byte changed) is refused on every page that takes a private key, saying
// which part does not match; the sound keys, of two and of three primes,
// are taken in every form.
void tst_page_refusal::damagedPrivateKeyRefused_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("said");

    const auto keyIn = [&](const QString &name) {
        const QByteArray pemText = TestFiles::readAll(path(name));
        BioPtr mem(BIO_new_mem_buf(pemText.constData(), int(pemText.size())));
        return EvpPkeyPtr(PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr));
    };
    const char *const rsaNames[] = { "n", "e", "d", "p", "q", "dP", "dQ", "qInv" };
    const char *const dsaNames[] = { "p", "q", "g", "y", "x" };
    const char *const rsaFlaws[] = {
        "模数n不等于素因数p与q的乘积", "私钥指数d与公钥指数e不匹配（d·e模p-1或q-1不等于1）",
        "私钥指数d与公钥指数e不匹配（d·e模p-1或q-1不等于1）", "模数n不等于素因数p与q的乘积",
        "模数n不等于素因数p与q的乘积", "CRT指数dP（exponent1）不等于d模p-1",
        "CRT指数dQ（exponent2）不等于d模q-1", "CRT系数qInv（coefficient）不是q模p的逆",
    };
    const char *const dsaFlaws[] = { "子素数q不整除p-1", "子素数q不整除p-1", "生成元g不在q阶子群中",
                                     "公钥y与私钥x不匹配（y不等于g^x模p）", "公钥y与私钥x不匹配（y不等于g^x模p）" };
    for (const QString name : { "rsa.pem", "dsa.pem" }) {
        const EvpPkeyPtr key = keyIn(name);
        QVERIFY(key);
        const KeyParts sound = partsOf(key.get());
        const bool rsa = sound.rsa;
        const char *type = rsa ? "RSA" : "DSA";
        for (int i = 0; i < sound.values.size(); i++) {
            KeyParts damaged = sound;
            // One byte near the end changed, odd numbers kept odd.
            QByteArray &v = damaged.values[i];
            v[v.size() - 2] = char(v.at(v.size() - 2) ^ 0x10);
            const char *part = rsa ? rsaNames[i] : dsaNames[i];
            const QString flaw = u(rsa ? rsaFlaws[i] : dsaFlaws[i]);
            const QString keySaid = keyParts::refusal("%1", flaw) + " (pki_key)";
            const QByteArray trad = traditional(damaged);
            QTest::addRow("key, %s %s, DER", type, part) << "key" << trad << keySaid;
            QTest::addRow("pem, %s %s", type, part)
                << "pem" << pem(rsa ? "RSA PRIVATE KEY" : "DSA PRIVATE KEY", trad) << keySaid;
            // PKCS#8 keeps no DSA public value: the library makes it from
            // x, so a changed x there is another whole key.
            if (!rsa && (i == 3 || i == 4))
                continue;
            QTest::addRow("key, %s %s, PKCS#8 PEM", type, part) << "key" << pem("PRIVATE KEY", pkcs8(damaged)) << keySaid;
            const EvpPkeyPtr held = keyOf(trad);
            QVERIFY(held);
            QTest::addRow("p12, %s %s", type, part)
                << "p12" << pkcs12Of(held.get()) << keyParts::refusal("%1", flaw) + " (pki_pkcs12)";
            if (rsa)
                QTest::addRow("key, RSA %s, PVK", part) << "key" << pvkOf(held.get()) << keySaid;
        }
    }
    for (const QString name : { "rsa.pem", "rsa3.pem", "dsa.pem" }) {
        const EvpPkeyPtr key = keyIn(name);
        QVERIFY(key);
        const QByteArray name8 = name.toLatin1();
        QTest::addRow("key, sound %s, PEM", name8.constData()) << "key" << TestFiles::readAll(path(name)) << "taken";
        QTest::addRow("key, sound %s, DER", name8.constData())
            << "key" << QByteArray(derOf<EVP_PKEY>(key.get(), i2d_PrivateKey)) << "taken";
        QTest::addRow("pem, sound %s", name8.constData()) << "pem" << TestFiles::readAll(path(name)) << "taken";
        QTest::addRow("p12, sound %s", name8.constData()) << "p12" << pkcs12Of(key.get()) << "taken";
        if (name == "rsa.pem")
            QTest::addRow("key, sound %s, PVK", name8.constData()) << "key" << pvkOf(key.get()) << "taken";
    }
}

void tst_page_refusal::damagedPrivateKeyRefused()
{
    QFETCH(QString, page);
    QFETCH(QByteArray, content);
    QFETCH(QString, said);
    QVERIFY(!content.isEmpty());
    const QString file = path("damaged_" + page);
    QVERIFY(TestFiles::writeAll(file, content));
    std::unique_ptr<load_base> loader(loaderOf(page));
    shell.errors.clear();
    const int before = pki_base::getCounter();
    QString msg = errorOf([&] { delete loader->loadFile(file); }, "taken");
    if (msg == "taken" && !shell.errors.isEmpty())
        msg = shell.errors.first();
    QCOMPARE(msg.section('\n', 0, 0), said.arg(file));
    QCOMPARE(pki_base::getCounter(), before);
    QVERIFY(shell.prompts.isEmpty());
}

// What the pages say of files they cannot read that are not damaged: a
// sound key behind binary data, keys the library cannot take, an encrypted
// PVK, an OpenSSH key, an empty file.
void tst_page_refusal::keyPageTextsSayWhatFileIs_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("said");

    const QByteArray rsa = TestFiles::readAll(path("rsa.pem"));
    QByteArray binary(300, '\0');
    for (int i = 0; i < binary.size(); i++)
        binary[i] = char((i * 37 + 11) & 0xff) == '\n' ? 'x' : char((i * 37 + 11) & 0xff);
    const QString behind = u("'%1'不是可读的密钥文件：第1个PEM块（PRIVATE KEY）本身是有效的RSA私钥，但读取器在文件中读不到它："
                             "它前面有300字节不是PEM文本的内容（例如二进制数据），读取器无法越过；请删除这些内容后再导入。");
    QTest::newRow("key, sound key behind binary data") << "key" << binary + rsa << behind;
    QTest::newRow("pem, sound key behind binary data") << "pem" << binary + rsa << behind;

    // A Diffie-Hellman key of a 256-bit prime (2^256 - 189), and an EC key
    // on a curve of an unknown object identifier: PKCS#8 made by hand.
    const QByteArray version = element(0x02, QByteArray(1, '\0'));
    const QByteArray prime = QByteArray::fromHex("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff43");
    const QByteArray dh = element(0x30, version +
                                            element(0x30, QByteArray::fromHex("06092a864886f70d010301") +
                                                              element(0x30, element(0x02, prime) + element(0x02, "\x02"))) +
                                            element(0x04, element(0x02, QByteArray::fromHex("1234567890abcdef"))));
    const QByteArray ec = element(0x30, version + element(0x30, EC_OID + QByteArray::fromHex("06032a0304")) +
                                            element(0x04, element(0x30, element(0x02, "\x01") +
                                                                            element(0x04, QByteArray(32, '\x11')))));
    QTest::newRow("key, 256-bit Diffie-Hellman key")
        << "key" << pem("PRIVATE KEY", dh)
        << u("'%1'不是可读的密钥文件：第1个PEM块（PRIVATE KEY）是Diffie-Hellman私钥（256位，库不接受少于512位的），"
             "库无法读取这样的密钥，本程序也只能使用RSA和DSA密钥。");
    QTest::newRow("key, EC key on an unknown curve")
        << "key" << pem("PRIVATE KEY", ec)
        << u("'%1'不是可读的密钥文件：第1个PEM块（PRIVATE KEY）是EC私钥，其曲线1.2.3.4是库不认识的，"
             "库无法读取这样的密钥，本程序也只能使用RSA和DSA密钥。");
    const EvpPkeyPtr key(PEM_read_bio_PrivateKey(BioPtr(BIO_new_mem_buf(rsa.constData(), int(rsa.size()))).get(),
                                                 nullptr, nullptr, nullptr));
    // A damaged key block is still said to be damaged.
    QByteArray der = QByteArray::fromBase64(QByteArray(rsa).replace("-----BEGIN PRIVATE KEY-----", "")
                                                 .replace("-----END PRIVATE KEY-----", ""));
    der.chop(20);
    const QByteArray cut = pem("PRIVATE KEY", der);
    QTest::newRow("key, damaged key block")
        << "key" << cut
        << u("'%1'不是可读的密钥文件：其中的密钥PEM块都无法读取，它们已损坏（第一个是第1个PEM块（PRIVATE KEY））。");

    // A sound public key before it is not what failed: a file with a
    // private key block gives that key or nothing.
    BioPtr pubOut(BIO_new(BIO_s_mem()));
    QVERIFY(pubOut && PEM_write_bio_PUBKEY(pubOut.get(), key.get()) == 1);
    char *pubText = nullptr;
    const long pubLen = BIO_get_mem_data(pubOut.get(), &pubText);
    const QByteArray pub(pubText, int(pubLen));
    const QString privateFailed = u("'%1'不是可读的密钥文件：其中的私钥PEM块都无法读取，它们已损坏（第一个是第2个PEM块（PRIVATE KEY））；"
                                    "文件中有私钥PEM块时，不会改为导入其中的公钥。");
    QTest::newRow("key, public key before a damaged private key") << "key" << pub + cut << privateFailed;
    QTest::newRow("pem, public key before a damaged private key") << "pem" << pub + cut << privateFailed;

    // A PVK file whose header says it is encrypted (by a password this
    // program does not take).
    QByteArray pvk = pvkOf(key.get());
    pvk[12] = '\1';
    QTest::newRow("key, encrypted PVK")
        << "key" << pvk
        << u("'%1'不是可读的密钥文件：它是加密的PVK格式私钥，本程序只导入未加密的PVK私钥；"
             "请先把它转换为PEM或PKCS#8格式，再在私钥页面导入。");
    QTest::newRow("key, OpenSSH key")
        << "key" << TestFiles::readAll(path("id_ed25519"))
        << u("'%1'不是密钥文件：它是OpenSSH格式的私钥（PEM块“OPENSSH PRIVATE KEY”），本程序不导入这种格式；"
             "请先把它转换为PEM或PKCS#8格式，再在私钥页面导入。");
    QTest::newRow("key, empty file") << "key" << QByteArray() << u("'%1'不是密钥文件：文件是空的。");
    QTest::newRow("cert, empty file") << "cert" << QByteArray() << u("'%1'不是证书文件：文件是空的。");
    QTest::newRow("req, empty file") << "req" << QByteArray() << u("'%1'不是证书申请文件：文件是空的。 (pki_x509req)");
}

void tst_page_refusal::keyPageTextsSayWhatFileIs()
{
    QFETCH(QString, page);
    QFETCH(QByteArray, content);
    QFETCH(QString, said);
    const QString file = path("text_" + page);
    QVERIFY(TestFiles::writeAll(file, content));
    std::unique_ptr<load_base> loader(loaderOf(page));
    shell.errors.clear();
    QString msg = errorOf([&] { delete loader->loadFile(file); }, "taken");
    if (msg == "taken" && !shell.errors.isEmpty())
        msg = shell.errors.first();
    QCOMPARE(msg.section('\n', 0, 0), said.arg(file));
    QVERIFY(shell.prompts.isEmpty());
}

QTEST_MAIN(tst_page_refusal)
#include "tst_page_refusal.moc"
