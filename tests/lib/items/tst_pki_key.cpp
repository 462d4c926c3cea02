#include <QtTest>

#include <cerrno>
#include <cstring>
#include <optional>

#include <QProgressBar>
#include <QTemporaryDir>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <sys/stat.h>

#include "DbPasswordOwner.h"
#include "DerivationCounter.h"
#include "MessageBox.h"
#include "SafeFile.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_file.h"
#include "derOf.h"
#include "errorEx.h"
#include "errorOf.h"
#include "fileKind.h"
#include "opensslInit.h"
#include "pbeCount.h"
#include "pki_key.h"

namespace {


const QString SECRET = "s3cret pw";
const QString DBPASS = "database pw";
// A prompt to be cancelled, where a table names the answer.
const QString CANCEL = "<cancel>";
const QFileDevice::Permissions OWNER_GROUP_OTHER(0x7077);

QByteArray privateDer(EVP_PKEY *k)
{
    const QByteArray der = derOf<EVP_PKEY>(k, i2d_PrivateKey);
    if (der.isEmpty())
        ERR_clear_error();
    return der;
}

QByteArray toHex(const QByteArray &b)
{
    return b.toHex().toUpper();
}

// A record header for a body of the given length.
db_header headerFor(int bodyLen)
{
    db_header h{};
    h.len = uint32_t(DB_HEADER_SIZE + bodyLen);
    h.type = KEY_RECORD;
    h.version = 1;
    return h;
}

using TestPki::loadBody;

// DER elements, for bodies made by hand: the content of the element at the
// start of der, the elements one after another in content, and an element
// made of tag and content.
QByteArray contentOf(const QByteArray &der)
{
    const int n = (der[1] & 0x80) ? 2 + (der[1] & 0x7f) : 2;
    int len = 0;
    for (int i = 2; i < n; i++)
        len = (len << 8) | quint8(der[i]);
    return der.mid(n, n == 2 ? quint8(der[1]) : len);
}

QList<QByteArray> elementsOf(QByteArray content)
{
    QList<QByteArray> out;
    while (!content.isEmpty()) {
        const QByteArray inner = contentOf(content);
        const int n = (content[1] & 0x80) ? 2 + (content[1] & 0x7f) : 2;
        out << content.left(n + inner.size());
        content = content.mid(n + inner.size());
    }
    return out;
}

QByteArray element(char tag, const QByteArray &content)
{
    QByteArray e(1, tag);
    const int len = int(content.size());
    if (len < 0x80)
        e += char(len);
    else if (len < 0x100)
        e += QByteArray::fromHex("81") + char(len);
    else
        e += QByteArray::fromHex("82") + char(len >> 8) + char(len & 0xff);
    return e + content;
}

// An INTEGER of the value of bn, which is not negative.
QByteArray integerOf(const BIGNUM *bn)
{
    QByteArray c(BN_num_bytes(bn), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char *>(c.data()));
    if (c.isEmpty() || (c.at(0) & 0x80))
        c.prepend('\0');
    return element(0x02, c);
}

QByteArray sequenceOf(const QList<const BIGNUM *> &values)
{
    QByteArray content;
    for (const BIGNUM *v : values)
        content += integerOf(v);
    return element(0x30, content);
}

BignumPtr bnParam(EVP_PKEY *k, const char *name)
{
    BIGNUM *bn = nullptr;
    EVP_PKEY_get_bn_param(k, name, &bn);
    return BignumPtr(bn);
}

BignumPtr bnWord(BN_ULONG w)
{
    BignumPtr bn(BN_new());
    BN_set_word(bn.get(), w);
    return bn;
}

// How a costly PKCS#8 key is encrypted: PBES2 with PBKDF2 or scrypt, or
// the named PBE algorithm.
const int SCRYPT = -2;
const int PBES2 = -1;

// k encrypted under SECRET with a small count, then given count (scrypt:
// its p); DER, or PEM as openssl writes it.
QByteArray costlyPkcs8(EVP_PKEY *k, int how, qint64 count, bool pem)
{
    const QByteArray pass = SECRET.toUtf8();
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(k);
    X509_SIG *sig = nullptr;
    if (p8 && how == SCRYPT) {
        X509_ALGOR *alg = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1024, 8, 1);
        sig = alg ? PKCS8_set0_pbe(pass.constData(), int(pass.size()), p8, alg) : nullptr;
        if (!sig)
            X509_ALGOR_free(alg);
    } else if (p8) {
        sig = PKCS8_encrypt(how, how == PBES2 ? EVP_aes_256_cbc() : nullptr, pass.constData(),
                            int(pass.size()), nullptr, 0, 1, p8);
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    const X509_ALGOR *alg = nullptr;
    if (sig)
        X509_SIG_get0(sig, &alg, nullptr);
    QByteArray out;
    if (alg && setPbeCount(const_cast<X509_ALGOR *>(alg), count)) {
        if (pem) {
            BioPtr mem(BIO_new(BIO_s_mem()));
            char *data = nullptr;
            if (PEM_write_bio_PKCS8(mem.get(), sig) == 1) {
                const long n = BIO_get_mem_data(mem.get(), &data);
                out = QByteArray(data, int(n));
            }
        } else {
            out = derOf<X509_SIG>(sig, i2d_X509_SIG);
        }
    }
    X509_SIG_free(sig);
    return out;
}

}

class tst_pki_key : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void loadInterop_data();
    void loadInterop();
    void loadWrongPassword_data();
    void loadWrongPassword();
    void loadPrivateKeyBesidePublicKey_data();
    void loadPrivateKeyBesidePublicKey();
    void loadRefusesOtherKeyTypes_data();
    void loadRefusesOtherKeyTypes();
    void loadUnreadableFile();
    void loadTakesOnlyKeys_data();
    void loadTakesOnlyKeys();
    void loadBlocksOfNoKey_data();
    void loadBlocksOfNoKey();
    void loadLongFileWhole_data();
    void loadLongFileWhole();
    void loadRefusalSaysWhatFileHolds_data();
    void loadRefusalSaysWhatFileHolds();
    void loadDamagedKeyBlocksSaid();
    void loadRefusesCostlyCounts_data();
    void loadRefusesCostlyCounts();
    void loadWorkWithinLimit_data();
    void loadWorkWithinLimit();

    void exportInterop_data();
    void exportInterop();
    void exportCancelLeavesFileUntouched_data();
    void exportCancelLeavesFileUntouched();
    void exportRefusedForms();
    void cipherNeverYieldsPlainKey_data();
    void cipherNeverYieldsPlainKey();
    void keyFileSecretFromCreation_data();
    void keyFileSecretFromCreation();
    void writeToDir();
    void dumpKeepsCollidingNames();
    void utf8PasswordExport_data();
    void utf8PasswordExport();
    void utf8PasswordLoad_data();
    void utf8PasswordLoad();
    void dumpPasswordIsUtf8();

    void recordRoundTrip_data();
    void recordRoundTrip();
    void recordPublicPartIsPkcs1();
    void damagedBody_data();
    void damagedBody();
    void lazyKeyAnswersAsDecoded_data();
    void lazyKeyAnswersAsDecoded();
    void otherPublicFormDecodedAtRead();
    void oldBodyVersion1();
    void oldEncryptedBody_data();
    void oldEncryptedBody();
    void oldEncryptedBodyWrongPassword();

    void encryptedLayoutDecryptsWithOpenssl_data();
    void encryptedLayoutDecryptsWithOpenssl();
    void encryptDecryptEachMode_data();
    void encryptDecryptEachMode();
    void databasePasswordPrompts();
    void databasePasswordWithoutDigest();
    void askDbPassword_data();
    void askDbPassword();
    void askNewDbPassword();
    void setPassModeSwitches();
    void setPassModeRollsBack_data();
    void setPassModeRollsBack();
    void passwordDigest_data();
    void passwordDigest();
    void passwordDigestRawBytes();
    void passwordBuffers();

    void generate_data();
    void generate();
    void generateRefusedSize_data();
    void generateRefusedSize();

    void compare();
    void copyConstructor();
    void textForms();
    void removeTypeFromIntName_data();
    void removeTypeFromIntName();
    void columns();
    void gettersIgnoreQueuedErrors();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args, int expectedRc = 0);
    // A private key item of the given type ("rsa", "dsa"), empty password.
    pki_key *privateItem(const QString &t, const QString &name = "key");
    EVP_PKEY *reference(const QString &t) const { return t == "dsa" ? dsaRef : rsaRef; }

    QTemporaryDir dir;
    ScriptedShell *shell = nullptr;
    // The database password, as an open database holds it.
    std::optional<DbPasswordOwner> password;
    void holdDatabasePassword(const QString &pw);
    QStringList boxes;   // texts of the message boxes shown
    EVP_PKEY *rsaRef = nullptr;
    EVP_PKEY *dsaRef = nullptr;
    // The size of q in dsa_q_huge.der.
    int hugeSubprimeBits = 0;
};

QByteArray tst_pki_key::run(const QStringList &args, int expectedRc)
{
    QByteArray out;
    int rc = TestFiles::openssl(args, dir.path(), &out);
    if (rc != expectedRc)
        qWarning() << "openssl" << args << "gave" << rc << out;
    if (rc != expectedRc)
        return QByteArray();
    return out.isNull() ? QByteArray("") : out;
}

void tst_pki_key::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(DerivationCounter::install());
    QVERIFY(dir.isValid());
    // Reference keys and every file form the command line writes of them.
    QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                   "-out", "rsa_genpkey.pem" }).isNull());
    QVERIFY(!run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                   "dsa_paramgen_bits:1024", "-out", "dsaparam.pem" }).isNull());
    QVERIFY(!run({ "genpkey", "-paramfile", "dsaparam.pem", "-out", "dsa_genpkey.pem" }).isNull());
    for (const QString t : { "rsa", "dsa" }) {
        const QString in = t + "_genpkey.pem";
        QStringList trad = { t, "-in", in };
        if (t == "rsa")
            trad << "-traditional";
        QVERIFY(!run(trad + QStringList{ "-out", t + "_trad.pem" }).isNull());
        QVERIFY(!run(trad + QStringList{ "-des3", "-passout", "pass:" + SECRET, "-out",
                                         t + "_trad_des3.pem" }).isNull());
        QVERIFY(!run(trad + QStringList{ "-outform", "DER", "-out", t + "_trad.der" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-nocrypt", "-in", in, "-out", t + "_p8.pem" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-nocrypt", "-in", in, "-outform", "DER", "-out",
                       t + "_p8.der" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-in", in, "-passout", "pass:" + SECRET, "-out",
                       t + "_p8enc.pem" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-in", in, "-passout", "pass:" + SECRET, "-outform",
                       "DER", "-out", t + "_p8enc.der" }).isNull());
        // The other encryptions of PKCS#8, and the largest counts tools
        // write today.
        QVERIFY(!run({ "pkcs8", "-topk8", "-in", in, "-v1", "PBE-SHA1-3DES", "-passout",
                       "pass:" + SECRET, "-out", t + "_p8pbe.pem" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-in", in, "-v2", "aes-256-cbc", "-iter", "600000",
                       "-passout", "pass:" + SECRET, "-out", t + "_p8iter.pem" }).isNull());
        QVERIFY(!run({ "pkcs8", "-topk8", "-in", in, "-scrypt", "-passout", "pass:" + SECRET,
                       "-out", t + "_p8scrypt.pem" }).isNull());
        QVERIFY(!run({ "pkey", "-in", in, "-pubout", "-out", t + "_pub.pem" }).isNull());
        QVERIFY(!run({ "pkey", "-in", in, "-pubout", "-outform", "DER", "-out", t + "_pub.der" })
                     .isNull());
    }
    QVERIFY(!run({ "rsa", "-in", "rsa_genpkey.pem", "-outform", "PVK", "-pvk-none", "-out",
                   "rsa.pvk" }).isNull());
    // The bare public keys: PKCS#1 RSAPublicKey in DER and PEM.
    QVERIFY(!run({ "rsa", "-in", "rsa_genpkey.pem", "-RSAPublicKey_out", "-outform", "DER",
                   "-out", "rsa_pkcs1pub.der" }).isNull());
    QVERIFY(!run({ "rsa", "-in", "rsa_genpkey.pem", "-RSAPublicKey_out", "-out",
                   "rsa_pkcs1pub.pem" }).isNull());

    for (const QString t : { "rsa", "dsa" }) {
        BioPtr bio(BIO_new_file(qPrintable(path(t + "_genpkey.pem")), "rb"));
        QVERIFY(bio);
        EVP_PKEY *k = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        QVERIFY(k);
        (t == "rsa" ? rsaRef : dsaRef) = k;
    }
    // The DSA public value with p, q and g in DER, which the command line
    // writes in no form of its own but reads.
    QVERIFY(TestFiles::writeAll(path("dsa_bare_pub.der"), derOf<EVP_PKEY>(dsaRef, i2d_PublicKey)));
    QVERIFY(!run({ "pkey", "-pubin", "-inform", "DER", "-in", "dsa_bare_pub.der", "-noout" }).isNull());
    QVERIFY(!run({ "pkey", "-pubin", "-inform", "DER", "-in", "rsa_pkcs1pub.der", "-noout" }).isNull());

    // Keys of other sizes and exponents in the bare forms.
    QVERIFY(!run({ "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-pkeyopt",
                   "rsa_keygen_pubexp:3", "-out", "rsa_e3.pem" }).isNull());
    QVERIFY(!run({ "rsa", "-in", "rsa_e3.pem", "-RSAPublicKey_out", "-outform", "DER", "-out",
                   "rsa_e3_pkcs1pub.der" }).isNull());
    QVERIFY(!run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048",
                   "-pkeyopt", "dsa_paramgen_q_bits:256", "-out", "dsa2048param.pem" }).isNull());
    QVERIFY(!run({ "genpkey", "-paramfile", "dsa2048param.pem", "-out", "dsa2048.pem" }).isNull());
    {
        BioPtr bio(BIO_new_file(qPrintable(path("dsa2048.pem")), "rb"));
        EvpPkeyPtr k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        QVERIFY(k);
        QVERIFY(TestFiles::writeAll(path("dsa2048_bare_pub.der"), derOf<EVP_PKEY>(k.get(), i2d_PublicKey)));
    }

    // What has the shape of a bare public key but holds no key: Diffie-
    // Hellman parameters (p and g), an ECDSA signature (r and s), small
    // numbers, and values that do not fit together.
    QVERIFY(!run({ "dhparam", "-outform", "DER", "-out", "dhparam.der", "512" }).isNull());
    QVERIFY(!run({ "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                   "ec.pem" }).isNull());
    QVERIFY(TestFiles::writeAll(path("signed.txt"), "signed text\n"));
    QVERIFY(!run({ "dgst", "-sha256", "-sign", "ec.pem", "-out", "ecdsa.sig", "signed.txt" }).isNull());
    const BignumPtr two = bnWord(2), five = bnWord(5);
    BignumPtr oakley(BN_get_rfc2409_prime_1024(nullptr)), modp(BN_get_rfc3526_prime_2048(nullptr));
    QVERIFY(oakley && modp);
    QVERIFY(TestFiles::writeAll(path("dh_oakley.der"), sequenceOf({ oakley.get(), two.get() })));
    QVERIFY(TestFiles::writeAll(path("dh_modp_g5.der"), sequenceOf({ modp.get(), five.get() })));
    QVERIFY(TestFiles::writeAll(path("small4.der"), QByteArray::fromHex("300c020105020107020103020102")));
    const BignumPtr n = bnParam(rsaRef, OSSL_PKEY_PARAM_RSA_N), e = bnParam(rsaRef, OSSL_PKEY_PARAM_RSA_E);
    const BignumPtr y = bnParam(dsaRef, OSSL_PKEY_PARAM_PUB_KEY), p = bnParam(dsaRef, OSSL_PKEY_PARAM_FFC_P),
                    q = bnParam(dsaRef, OSSL_PKEY_PARAM_FFC_Q), g = bnParam(dsaRef, OSSL_PKEY_PARAM_FFC_G);
    QVERIFY(n && e && y && p && q && g);
    BignumPtr n3(BN_new()), q2(BN_dup(q.get()));
    QVERIFY(BN_mul_word(BN_copy(n3.get(), n.get()), 3) && BN_add_word(q2.get(), 2));
    QVERIFY(TestFiles::writeAll(path("rsa_small_factor.der"), sequenceOf({ n3.get(), e.get() })));
    QVERIFY(TestFiles::writeAll(path("dsa_q_misfit.der"),
                                sequenceOf({ y.get(), p.get(), q2.get(), g.get() })));
    QVERIFY(TestFiles::writeAll(path("dsa_y_outside.der"),
                                sequenceOf({ two.get(), p.get(), q.get(), g.get() })));
    // Values that fit together but for their size: a DSA key whose q is the
    // odd part of p - 1 (p a 1024-bit prime; g and y of an order dividing
    // q), and an RSA modulus of 384 bits.
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr bigP(BN_new()), bigQ(BN_new()), power(BN_new()), bigG(bnWord(2)), bigY(bnWord(3));
    QVERIFY(ctx && bigP && bigQ && power && bigG && bigY);
    QVERIFY(BN_generate_prime_ex2(bigP.get(), 1024, 0, nullptr, nullptr, nullptr, ctx.get()));
    QVERIFY(BN_sub(bigQ.get(), bigP.get(), BN_value_one()));
    QVERIFY(BN_one(power.get()));
    while (!BN_is_odd(bigQ.get()))
        QVERIFY(BN_rshift1(bigQ.get(), bigQ.get()) && BN_lshift1(power.get(), power.get()));
    QVERIFY(BN_mod_exp(bigG.get(), bigG.get(), power.get(), bigP.get(), ctx.get()) &&
            BN_mod_exp(bigY.get(), bigY.get(), power.get(), bigP.get(), ctx.get()));
    QVERIFY(TestFiles::writeAll(path("dsa_q_huge.der"),
                                sequenceOf({ bigY.get(), bigP.get(), bigQ.get(), bigG.get() })));
    hugeSubprimeBits = BN_num_bits(bigQ.get());
    {
        // The library makes no key this small: two primes of 192 bits.
        BignumPtr r1(BN_new()), r2(BN_new()), sn(BN_new());
        const BignumPtr se = bnWord(65537);
        QVERIFY(r1 && r2 && sn);
        QVERIFY(BN_generate_prime_ex2(r1.get(), 192, 0, nullptr, nullptr, nullptr, ctx.get()) &&
                BN_generate_prime_ex2(r2.get(), 192, 0, nullptr, nullptr, nullptr, ctx.get()) &&
                BN_mul(sn.get(), r1.get(), r2.get(), ctx.get()));
        QCOMPARE(BN_num_bits(sn.get()), 384);
        QVERIFY(TestFiles::writeAll(path("rsa384_bare_pub.der"), sequenceOf({ sn.get(), se.get() })));
    }
}

void tst_pki_key::cleanupTestCase()
{
    EVP_PKEY_free(rsaRef);
    EVP_PKEY_free(dsaRef);
}

void tst_pki_key::init()
{
    ERR_clear_error();
    shell = new ScriptedShell;
    holdDatabasePassword(DBPASS);
    boxes.clear();
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_pki_key::cleanup()
{
    delete shell;
    shell = nullptr;
    MessageBox::setAnswerer(nullptr);
    SafeFile::setCreatedHook(nullptr);
    password.reset();
    pki_key::clearOldDbPassword();
}

void tst_pki_key::holdDatabasePassword(const QString &pw)
{
    if (!password)
        password.emplace();
    password->hold(pw.toLatin1().constData());
}

pki_key *tst_pki_key::privateItem(const QString &t, const QString &name)
{
    auto *k = new pki_key(EVP_PKEY_dup(reference(t)));
    k->setIntName(name);
    k->encryptWithEmptyPass();
    return k;
}

// ---- reading key files ---------------------------------------------------

void tst_pki_key::loadInterop_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("priv");
    for (const QString t : { "rsa", "dsa" }) {
        auto row = [&](const char *what, const QString &file, const QString &pw, bool priv) {
            QTest::newRow(qPrintable(t + " " + what)) << file << pw << priv;
        };
        row("genpkey", t + "_genpkey.pem", "", true);
        row("traditional PEM", t + "_trad.pem", "", true);
        row("traditional PEM DES-EDE3", t + "_trad_des3.pem", SECRET, true);
        row("traditional DER", t + "_trad.der", "", true);
        row("PKCS#8 PEM", t + "_p8.pem", "", true);
        row("PKCS#8 DER", t + "_p8.der", "", true);
        row("PKCS#8 PEM encrypted", t + "_p8enc.pem", SECRET, true);
        row("PKCS#8 DER encrypted", t + "_p8enc.der", SECRET, true);
        row("PKCS#8 PEM PBE-SHA1-3DES", t + "_p8pbe.pem", SECRET, true);
        row("PKCS#8 PEM 600000 iterations", t + "_p8iter.pem", SECRET, true);
        row("PKCS#8 PEM scrypt", t + "_p8scrypt.pem", SECRET, true);
        row("public PEM", t + "_pub.pem", "", false);
        row("public DER", t + "_pub.der", "", false);
    }
    QTest::newRow("rsa PVK") << "rsa.pvk" << "" << true;
    QTest::newRow("rsa public PKCS#1 DER") << "rsa_pkcs1pub.der" << "" << false;
    QTest::newRow("rsa public PKCS#1 PEM") << "rsa_pkcs1pub.pem" << "" << false;
    QTest::newRow("dsa public value with parameters, DER") << "dsa_bare_pub.der" << "" << false;
}

void tst_pki_key::loadInterop()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(bool, priv);
    const QString t = file.left(3);
    if (!password.isEmpty())
        shell->queuePassword(password);

    pki_key item;
    item.loadFromFile(path(file));
    QCOMPARE(item.getTypeString(), t.toUpper());
    QCOMPARE(item.getIntName(), QFileInfo(file).completeBaseName());
    QCOMPARE(item.isPrivKey(), priv);
    QCOMPARE(EVP_PKEY_eq(item.getPublicKey(), reference(t)), 1);
    // Only an encrypted file asks, and it asks once.
    QCOMPARE(shell->prompts.size(), password.isEmpty() ? 0 : 1);
    if (!password.isEmpty())
        QCOMPARE(shell->prompts.first(), "请输入解密私钥的口令。\n'" + path(file) + "'");
    if (priv) {
        QCOMPARE(item.getOwnPass(), int(passEmpty));
        QCOMPARE(item.columnData(4).toString(), QString("Bogus"));
        EvpPkeyPtr k = item.decryptKey();
        QCOMPARE(privateDer(k.get()), privateDer(reference(t)));
    } else {
        QCOMPARE(item.columnData(4).toString(), QString("无口令"));
    }
}

void tst_pki_key::loadWrongPassword_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("cancel");
    for (const QString t : { "rsa", "dsa" }) {
        for (const QString f : { "_trad_des3.pem", "_p8enc.pem", "_p8enc.der" }) {
            QTest::newRow(qPrintable(t + f + " wrong")) << t + f << false;
            QTest::newRow(qPrintable(t + f + " cancelled")) << t + f << true;
        }
    }
}

void tst_pki_key::loadWrongPassword()
{
    QFETCH(QString, file);
    QFETCH(bool, cancel);
    pki_key item;
    item.loadFromFile(path("dsa_pub.pem"));
    item.setIntName("before");
    if (cancel)
        shell->queueCancel();
    else
        shell->queuePassword("not the password");

    QString msg = errorOf([&] { item.loadFromFile(path(file)); });
    if (cancel)
        QCOMPARE(msg, QString("口令输入中止 (pki_key)"));
    else
        QCOMPARE(msg, "私钥解密失败（口令错误）" + path(file) + " (pki_key)");
    QCOMPARE(shell->prompts.size(), 1);
    // Nothing of the item changed.
    QCOMPARE(item.getIntName(), QString("before"));
    QCOMPARE(item.getKeyType(), int(EVP_PKEY_DSA));
    QVERIFY(item.isPubKey());
    QCOMPARE(EVP_PKEY_eq(item.getPublicKey(), dsaRef), 1);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_key::loadPrivateKeyBesidePublicKey_data()
{
    QTest::addColumn<QStringList>("parts");
    // The answer to the one prompt; empty: no prompt.
    QTest::addColumn<QString>("password");
    // The message the load fails with ("" when it takes the RSA private key).
    QTest::addColumn<QString>("error");
    const QString wrong = "私钥解密失败（口令错误）%1 (pki_key)";
    QTest::newRow("private, own public") << QStringList{ "rsa_genpkey.pem", "rsa_pub.pem" } << "" << "";
    QTest::newRow("private, other public") << QStringList{ "rsa_p8.pem", "dsa_pub.pem" } << "" << "";
    QTest::newRow("traditional private, other public")
        << QStringList{ "rsa_trad.pem", "dsa_pub.pem" } << "" << "";
    QTest::newRow("own public, private") << QStringList{ "rsa_pub.pem", "rsa_genpkey.pem" } << "" << "";
    QTest::newRow("other public, private") << QStringList{ "dsa_pub.pem", "rsa_trad.pem" } << "" << "";
    QTest::newRow("encrypted private, other public")
        << QStringList{ "rsa_p8enc.pem", "dsa_pub.pem" } << SECRET << "";
    QTest::newRow("other public, encrypted traditional private")
        << QStringList{ "dsa_pub.pem", "rsa_trad_des3.pem" } << SECRET << "";
    // The public key is never taken in place of a private key that does
    // not open.
    QTest::newRow("encrypted private wrong password, other public")
        << QStringList{ "rsa_p8enc.pem", "dsa_pub.pem" } << "not the password" << wrong;
    QTest::newRow("encrypted private wrong password, own public")
        << QStringList{ "rsa_trad_des3.pem", "rsa_pub.pem" } << "not the password" << wrong;
    QTest::newRow("encrypted private cancelled, other public")
        << QStringList{ "rsa_p8enc.pem", "dsa_pub.pem" } << CANCEL << "口令输入中止 (pki_key)";
    QTest::newRow("damaged private, other public")
        << QStringList{ "damaged_private.pem", "dsa_pub.pem" } << ""
        << QString::fromUtf8("'%1'不是可读的密钥文件：其中的密钥PEM块都无法读取，它们已损坏（第一个是第1个PEM块（PRIVATE KEY））。");
}

// A PEM file that holds a private key and a public key (its own or
// another's, before or after it) gives the private key, as openssl pkey
// reads the same file; a private key that does not open fails the file.
void tst_pki_key::loadPrivateKeyBesidePublicKey()
{
    QFETCH(QStringList, parts);
    QFETCH(QString, password);
    QFETCH(QString, error);
    // A private key block whose base64 does not decode.
    QByteArray damaged = TestFiles::readAll(path("rsa_p8.pem"));
    damaged.replace(damaged.indexOf('\n') + 10, 4, "!!!!");
    QVERIFY(TestFiles::writeAll(path("damaged_private.pem"), damaged));
    QByteArray all;
    for (const QString &p : parts)
        all += TestFiles::readAll(path(p));
    const QString file = path("beside.pem");
    QVERIFY(TestFiles::writeAll(file, all));
    const bool asks = !password.isEmpty();
    if (password == CANCEL)
        shell->queueCancel();
    else if (asks)
        shell->queuePassword(password);

    pki_key item;
    const QString msg = errorOf([&] { item.loadFromFile(file); });
    QCOMPARE(shell->prompts.size(), asks ? 1 : 0);
    QStringList pkey{ "pkey", "-in", file, "-pubout", "-passin", "pass:" + password };
    if (!error.isEmpty()) {
        QVERIFY2(msg.startsWith(error.arg(file)), qPrintable(msg));
        QVERIFY(!item.hasKeyValues());
        // openssl reads no key from the file either.
        QVERIFY(!run(pkey, 1).isNull());
        return;
    }
    QCOMPARE(msg, QString());
    QVERIFY(item.isPrivKey());
    QCOMPARE(item.getTypeString(), QString("RSA"));
    EvpPkeyPtr k = item.decryptKey();
    QCOMPARE(privateDer(k.get()), privateDer(rsaRef));
    // The key openssl pkey reads from the same file.
    QCOMPARE(run(pkey), TestFiles::readAll(path("rsa_pub.pem")));
}

void tst_pki_key::loadRefusesOtherKeyTypes_data()
{
    QTest::addColumn<QStringList>("genpkey");
    QTest::addColumn<QString>("typeName");
    QTest::newRow("EC") << QStringList{ "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256" }
                        << "EC";
    QTest::newRow("Ed25519") << QStringList{ "-algorithm", "ED25519" } << "ED25519";
    QTest::newRow("RSA-PSS") << QStringList{ "-algorithm", "RSA-PSS", "-pkeyopt",
                                             "rsa_keygen_bits:1024" } << "RSA-PSS";
}

void tst_pki_key::loadRefusesOtherKeyTypes()
{
    QFETCH(QStringList, genpkey);
    QFETCH(QString, typeName);
    const QString file = path(typeName + ".pem");
    QVERIFY(!run(QStringList{ "genpkey" } + genpkey + QStringList{ "-out", file }).isNull());
    const QString pubFile = path(typeName + "_pub.der");
    QVERIFY(!run({ "pkey", "-in", file, "-pubout", "-outform", "DER", "-out", pubFile }).isNull());

    for (const QString &f : { file, pubFile }) {
        pki_key item("before");
        QString msg = errorOf([&] { item.loadFromFile(f); });
        QVERIFY2(msg.contains("不支持的密钥类型") && msg.contains(typeName, Qt::CaseInsensitive),
                 qPrintable(msg));
        QVERIFY(!item.hasKeyValues());
        QCOMPARE(item.getIntName(), QString("before"));
    }
}

void tst_pki_key::loadUnreadableFile()
{
    // A certificate is no key, and is named for what it is.
    QVERIFY(!run({ "req", "-new", "-x509", "-key", "rsa_genpkey.pem", "-subj", "/CN=x", "-days",
                   "36500", "-out", "cert.pem" }).isNull());
    pki_key item;
    QString msg = errorOf([&] { item.loadFromFile(path("cert.pem")); });
    QCOMPARE(msg, "'" + path("cert.pem") + "'不是密钥文件：它看起来是一个证书，请在相应的页面导入。");
    QVERIFY(!item.hasKeyValues());
    // A file of no kind known is said to be one, in words rather than the
    // last reader's errors.
    QVERIFY(TestFiles::writeAll(path("notes.txt"), "neither a key nor anything else\n"));
    msg = errorOf([&] { item.loadFromFile(path("notes.txt")); });
    QCOMPARE(msg, "'" + path("notes.txt") +
                      QString::fromUtf8("'不是密钥文件：其中没有任何PEM块，也不是DER编码的密钥或PVK格式的私钥。"));
    QVERIFY(!item.hasKeyValues());

    msg = errorOf([&] { item.loadFromFile(path("missing.pem")); });
    QCOMPARE(msg, "打开文件出错：'" + path("missing.pem") + "' (pki_key)");
}

void tst_pki_key::loadTakesOnlyKeys_data()
{
    QTest::addColumn<QString>("file");
    // The type of the key taken or, with why, of the key whose shape a
    // refused file has.
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("priv");
    // Empty: taken.
    QTest::addColumn<QString>("why");
    for (const QString t : { "rsa", "dsa" }) {
        const QString T = t.toUpper();
        QTest::newRow(qPrintable(t + " public DER")) << t + "_pub.der" << T << false << QString();
        QTest::newRow(qPrintable(t + " public PEM")) << t + "_pub.pem" << T << false << QString();
        QTest::newRow(qPrintable(t + " private DER")) << t + "_trad.der" << T << true << QString();
        QTest::newRow(qPrintable(t + " private PEM")) << t + "_trad.pem" << T << true << QString();
    }
    QTest::newRow("rsa bare public DER") << "rsa_pkcs1pub.der" << "RSA" << false << QString();
    QTest::newRow("rsa bare public PEM") << "rsa_pkcs1pub.pem" << "RSA" << false << QString();
    QTest::newRow("rsa 2048 exponent 3, bare public DER") << "rsa_e3_pkcs1pub.der" << "RSA" << false << QString();
    QTest::newRow("dsa bare public DER") << "dsa_bare_pub.der" << "DSA" << false << QString();
    QTest::newRow("dsa 2048/256, bare public DER") << "dsa2048_bare_pub.der" << "DSA" << false << QString();

    // Refused, as the shape of a bare key of the type named: what the
    // refusal says is wrong with the values.
    const auto refused = [](const char *name, const QString &file, const QString &type, const char *why) {
        QTest::newRow(name) << file << type << false << QString::fromUtf8(why);
    };
    refused("DH parameters of openssl dhparam", "dhparam.der", "RSA", "公钥指数不可用");
    refused("DH parameters, 1024-bit Oakley prime, g 2", "dh_oakley.der", "RSA", "公钥指数不可用");
    refused("DH parameters, 2048-bit prime, g 5", "dh_modp_g5.der", "RSA", "模数是素数");
    // r has at most 256 bits, fewer when its leading bits are zero.
    refused("ECDSA signature", "ecdsa.sig", "RSA", "位（应在512到16384位之间）");
    refused("four small integers", "small4.der", "DSA", "p有3位（应在512到10000位之间）");
    refused("rsa modulus with a small factor", "rsa_small_factor.der", "RSA", "模数有小的素因数");
    refused("dsa q not dividing p - 1", "dsa_q_misfit.der", "DSA", "q不整除p-1");
    refused("dsa public value outside the subgroup", "dsa_y_outside.der", "DSA", "g或公钥值不在q阶子群中");
    refused("rsa 384-bit modulus", "rsa384_bare_pub.der", "RSA", "模数有384位（应在512到16384位之间）");
    refused("dsa q the odd part of p - 1", "dsa_q_huge.der", "DSA", "<huge q>");
}

// The key page takes what holds a key, and a file that only has the shape
// of a bare public key is refused with what it is and why its values are
// no key's: its DER is well formed, so the decoders' errors would not say.
void tst_pki_key::loadTakesOnlyKeys()
{
    QFETCH(QString, file);
    QFETCH(QString, type);
    QFETCH(bool, priv);
    QFETCH(QString, why);
    const QByteArray bytes = TestFiles::readAll(path(file));
    QVERIFY(!bytes.isEmpty());
    pki_key item("before");
    const QString msg = errorOf([&] { item.loadFromFile(path(file)); });
    if (why.isEmpty()) {
        QCOMPARE(msg, QString());
        QCOMPARE(item.getTypeString(), type);
        QCOMPARE(item.isPrivKey(), priv);
        QVERIFY(fileKind::isKey(fileKind::of(bytes)));
        // The values taken are the file's, as openssl reads them.
        const QStringList pkey{ "pkey", "-in", path(file), "-inform", file.endsWith(".der") ? "DER" : "PEM",
                                "-pubout", "-outform", "DER" };
        QCOMPARE(derOf<EVP_PKEY>(item.getPublicKey(), i2d_PUBKEY),
                 run(priv ? pkey : pkey + QStringList{ "-pubin" }));
        return;
    }
    if (why == "<huge q>")
        why = QString::fromUtf8("q有%1位（应在160到256位之间）").arg(hugeSubprimeBits);
    const QString lead = QString::fromUtf8("'%1'不是密钥文件：它是DER编码的%2个整数的序列，其数值不能构成%3公钥：")
                             .arg(path(file))
                             .arg(type == "RSA" ? 2 : 4)
                             .arg(type);
    QVERIFY2(msg.startsWith(lead) && msg.contains(why) && msg.endsWith(QString::fromUtf8("。")), qPrintable(msg));
    QVERIFY(!item.hasKeyValues());
    QCOMPARE(item.getIntName(), QString("before"));
    // Other pages do not send it here either.
    QCOMPARE(fileKind::of(bytes), fileKind::Unknown);
}

void tst_pki_key::loadBlocksOfNoKey_data()
{
    QTest::addColumn<QByteArray>("label");
    // A key file to append after the blocks; empty: none.
    QTest::addColumn<QString>("key");
    QTest::newRow("OpenSSH private key blocks") << QByteArray("OPENSSH PRIVATE KEY") << "";
    QTest::newRow("blocks of an unknown label") << QByteArray("SOMETHING ELSE") << "";
    QTest::newRow("OpenSSH private key blocks, then a private key")
        << QByteArray("OPENSSH PRIVATE KEY") << "rsa_trad.pem";
}

// A text file of megabytes of blocks none of which holds a key is refused
// from one look at its labels, as a file of blocks of a label nobody knows
// is, with what it is: no key reader walks its blocks, whatever their
// label says. A key block after them is still found.
void tst_pki_key::loadBlocksOfNoKey()
{
    QFETCH(QByteArray, label);
    QFETCH(QString, key);
    const auto blocks = [&](const QByteArray &l) {
        QByteArray block = "-----BEGIN " + l + "-----\n";
        for (int i = 0; i < 20; i++)
            block += QByteArray(64, char('A' + i)) + "\n";
        block += "-----END " + l + "-----\n";
        QByteArray content;
        while (content.size() < 3 * 1024 * 1024)
            content += block;
        return content;
    };
    QByteArray content = blocks(label);
    if (!key.isEmpty())
        content += TestFiles::readAll(path(key));
    const QString file = path("blocks.pem");
    QVERIFY(TestFiles::writeAll(file, content));

    pki_key item;
    const QString msg = errorOf([&] { item.loadFromFile(file); });
    if (!key.isEmpty()) {
        QCOMPARE(msg, QString());
        QCOMPARE(EVP_PKEY_eq(item.getPublicKey(), rsaRef), 1);
        return;
    }
    // Said as what it is, not as the DER readers' errors: it is PEM, and
    // none of its blocks is a key this program reads; an OpenSSH key with
    // the advice every page gives.
    const QString said = label == "OPENSSH PRIVATE KEY"
                             ? QString::fromUtf8("'%1'不是密钥文件：它是OpenSSH格式的私钥（PEM块“OPENSSH PRIVATE KEY”），"
                                                 "本程序不导入这种格式；请先把它转换为PEM或PKCS#8格式，再在私钥页面导入。")
                                   .arg(file)
                             : QString::fromUtf8("'%1'不是密钥文件：其中的PEM块都不是支持的密钥格式（第一个PEM块是“%2”）。")
                                   .arg(file, QString::fromLatin1(label));
    QCOMPARE(msg, said);
    QVERIFY(!item.hasKeyValues());
}

void tst_pki_key::loadRefusalSaysWhatFileHolds_data()
{
    QTest::addColumn<QByteArray>("content");
    // The refusal after "'<file>'".
    QTest::addColumn<QString>("said");
    const auto der = [](const char *hex) { return QByteArray::fromHex(hex); };
    const QString derLead = QString::fromUtf8("不是密钥文件：它是DER编码的结构，但");

    // The outer SEQUENCE claims the whole file and holds a run of
    // structures: no key has more than ten elements.
    QByteArray run;
    for (int i = 0; i < 200; i++)
        run += der("3006020100020101");
    QTest::newRow("outer length covers the file") << der("30820640") + run
                                                  << derLead + QString::fromUtf8("其外层SEQUENCE中的元素多于10个，密钥没有这么多。");
    QByteArray nested;
    for (int i = 0; i < 100000; i++)
        nested += der("3080");
    nested += QByteArray(2 * 100000, '\0');
    QTest::newRow("nested indefinite lengths")
        << nested << derLead + QString::fromUtf8("其外层SEQUENCE是不定长度的（BER编码），密钥从不这样编码。");
    QTest::newRow("outer length past the end of the file")
        << der("3084100000000201000201000201000201000201000201") + QByteArray(64, '\x02')
        << derLead + QString::fromUtf8("其外层SEQUENCE声明的长度（268435456字节）超出了文件（87字节）。");
    QTest::newRow("two SEQUENCEs, as no key is")
        << der("3008300302010030010a")
        << derLead + QString::fromUtf8("其外层SEQUENCE的元素不构成任何密钥的结构。");
    QTest::newRow("an element cut short") << der("3006020100020501")
                                          << derLead + QString::fromUtf8("其外层SEQUENCE的第2个元素无法读取。");
    QTest::newRow("integers of a key's shape that decode as none")
        << der("3009020100020105020107")
        << QString::fromUtf8("不是可读的密钥文件：它的DER结构看起来是密钥，但无法解码为支持的密钥，可能已损坏。");
    const QString none = QString::fromUtf8("不是密钥文件：其中没有任何PEM块，也不是DER编码的密钥或PVK格式的私钥。");
    QTest::newRow("binary") << QByteArray(4096, '\x01') << none;
    QTest::newRow("base64 without BEGIN lines") << QByteArray(4096, 'A').replace(64, 1, "\n") << none;
    QTest::newRow("empty") << QByteArray() << QString::fromUtf8("不是密钥文件：文件是空的。");
}

// A file no reader takes is refused with what it holds and why that is no
// key, in words: a DER file from the look at its outer element alone, which
// no decoder gets to see (its header may claim the whole file, or nest
// indefinite lengths a million deep), and damaged key blocks by their
// first block.
void tst_pki_key::loadRefusalSaysWhatFileHolds()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, said);
    const QString file = path("refused.key");
    QVERIFY(TestFiles::writeAll(file, content));
    pki_key item("before");
    const QString msg = errorOf([&] { item.loadFromFile(file); });
    QCOMPARE(msg, QString("'%1'").arg(file) + said);
    QVERIFY(!item.hasKeyValues());
    QCOMPARE(item.getIntName(), QString("before"));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_key::loadDamagedKeyBlocksSaid()
{
    // A traditional RSA key whose version is no INTEGER, repeated; a
    // certificate block in front.
    QByteArray body = TestFiles::readAll(path("rsa_trad.der"));
    QVERIFY(body.size() > 8);
    body[4] = '\x04';
    QByteArray block = "-----BEGIN RSA PRIVATE KEY-----\n" + body.toBase64() + "\n-----END RSA PRIVATE KEY-----\n";
    const QByteArray other = "-----BEGIN SOMETHING-----\nAAAA\n-----END SOMETHING-----\n";
    const QString file = path("damaged.pem");
    QVERIFY(TestFiles::writeAll(file, other + block + block + block));
    pki_key item;
    const QString msg = errorOf([&] { item.loadFromFile(file); });
    QCOMPARE(msg, QString::fromUtf8("'%1'不是可读的密钥文件：其中的密钥PEM块都无法读取，它们已损坏（第一个是第2个PEM块（RSA PRIVATE KEY））。")
                      .arg(file));
    QVERIFY(!item.hasKeyValues());
}

void tst_pki_key::loadLongFileWhole_data()
{
    QTest::addColumn<QStringList>("parts");
    // More than a mebibyte of comment lines, as a long certificate print
    // or a log pasted above a key makes.
    const QString padding = "<padding>";
    QTest::newRow("private key after the comment lines") << QStringList{ padding, "rsa_trad.pem" };
    QTest::newRow("public key, comment lines, its private key")
        << QStringList{ "rsa_pub.pem", padding, "rsa_genpkey.pem" };
    QTest::newRow("other public key, comment lines, private key")
        << QStringList{ "dsa_pub.pem", padding, "rsa_p8.pem" };
}

// A key file is read whole however long it is: the private key at its end
// is found, never cut off in silence or taken as a broken file.
void tst_pki_key::loadLongFileWhole()
{
    QFETCH(QStringList, parts);
    QByteArray padding;
    while (padding.size() < 1200 * 1024)
        padding += "# " + QByteArray(76, 'x') + "\n";
    QByteArray content;
    for (const QString &p : parts)
        content += p == "<padding>" ? padding : TestFiles::readAll(path(p));
    const QString file = path("long.pem");
    QVERIFY(TestFiles::writeAll(file, content));
    QVERIFY(content.size() > 1200 * 1024);
    pki_key item;
    item.loadFromFile(file);
    QVERIFY(item.isPrivKey());
    EvpPkeyPtr k = item.decryptKey();
    QCOMPARE(privateDer(k.get()), privateDer(rsaRef));
    QVERIFY(shell->prompts.isEmpty());
}

void tst_pki_key::loadRefusesCostlyCounts_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");    // %1: the file
    const qint64 huge = HUGE_PBE_COUNT;
    const QString refused = "私钥文件的迭代次数超出范围（%2，最多10000000）：'%1' (pki_key)";
    const QString all = refused.arg("%1", QString::number(huge));
    QTest::newRow("PBES2, DER") << costlyPkcs8(rsaRef, PBES2, huge, false) << all;
    QTest::newRow("PBES2, PEM") << costlyPkcs8(rsaRef, PBES2, huge, true) << all;
    QTest::newRow("PBES2, PEM behind another block")
        << "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n" + costlyPkcs8(rsaRef, PBES2, huge, true)
        << all;
    QTest::newRow("PBES1 MD5 and DES, PEM")
        << costlyPkcs8(rsaRef, NID_pbeWithMD5AndDES_CBC, huge, true) << all;
    QTest::newRow("PBES1 MD5 and DES, DER")
        << costlyPkcs8(rsaRef, NID_pbeWithMD5AndDES_CBC, huge, false) << all;
    QTest::newRow("PKCS#12 PBE SHA1 and 3DES, PEM")
        << costlyPkcs8(dsaRef, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, huge, true) << all;
    // Within the library's 32 MB for scrypt, about 250 million units.
    QTest::newRow("scrypt, PEM") << costlyPkcs8(rsaRef, SCRYPT, 30000, true)
                                 << refused.arg("%1", "scrypt N=1024 r=8 p=30000");
    // Read as a long and handed on as an int, this one becomes 2^31 - 1.
    QTest::newRow("negative count wrapping to 2^31 - 1")
        << costlyPkcs8(rsaRef, PBES2, -2147483649LL, true) << refused.arg("%1", "-2147483649");
    // The reader tries block after block: each below the limit, too much
    // together (each PEM block weighed four times: two passwords, each
    // derived twice when it fails).
    QTest::newRow("two keys adding up")
        << costlyPkcs8(rsaRef, PBES2, 1000000, true) + costlyPkcs8(dsaRef, PBES2, 1600000, true)
        << refused.arg("%1", "合计10400000");
    // PEM encryption around the PKCS#8 key hides the count until the
    // library has undone it, with the password it then derives with.
    BioPtr mem(BIO_new(BIO_s_mem()));
    const QByteArray inner = costlyPkcs8(rsaRef, PBES2, huge, false);
    const auto *p = reinterpret_cast<const unsigned char *>(inner.constData());
    X509_SIG *sig = d2i_X509_SIG(nullptr, &p, long(inner.size()));
    QByteArray pass = SECRET.toUtf8();
    const bool written =
        sig && PEM_ASN1_write_bio(reinterpret_cast<i2d_of_void *>(i2d_X509_SIG), PEM_STRING_PKCS8,
                                  mem.get(), sig, EVP_des_ede3_cbc(),
                                  reinterpret_cast<unsigned char *>(pass.data()),
                                  int(pass.size()), nullptr, nullptr) == 1;
    X509_SIG_free(sig);
    char *data = nullptr;
    const long n = written ? BIO_get_mem_data(mem.get(), &data) : 0;
    QTest::newRow("PEM encryption around PBES2")
        << QByteArray(data, int(n)) << QString("不支持双重加密的私钥文件：'%1' (pki_key)");
}

void tst_pki_key::loadRefusesCostlyCounts()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    QVERIFY(!content.isEmpty());
    const QString file = path("costly.key");
    QVERIFY(TestFiles::writeAll(file, content));
    pki_key item;
    item.loadFromFile(path("dsa_pub.pem"));
    item.setIntName("before");
    // Should it be asked, the right password: the count alone must stop it.
    shell->queuePassword(SECRET);
    QCOMPARE(errorOf([&] { item.loadFromFile(file); }), message.arg(file));
    QCOMPARE(shell->prompts.size(), 0);
    QCOMPARE(item.getIntName(), QString("before"));
    QCOMPARE(EVP_PKEY_eq(item.getPublicKey(), dsaRef), 1);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_key::loadWorkWithinLimit_data()
{
    // What is weighed before the prompt is the most the reader may derive:
    // the typed password and its Latin-1 form, and for a PEM block each of
    // them twice when it fails (the library's decoders, then its older
    // reader). Files on either side of the limit; derived: the iterations
    // run, -1 when refused before anything is asked.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("message");   // empty: the key loads; %1 the file
    QTest::addColumn<qint64>("derived");
    const QString wrong = QString::fromUtf8("pässwörd");
    const QString wrongText = "私钥解密失败（口令错误）%1 (pki_key)";
    const QString over = "私钥文件的迭代次数超出范围（合计%2，最多10000000）：'%1' (pki_key)";
    QTest::newRow("PEM, on the limit, wrong password in both forms")
        << costlyPkcs8(rsaRef, PBES2, 2500000, true) << wrong << wrongText << qint64(10000000);
    QTest::newRow("PEM, on the limit, right password")
        << costlyPkcs8(rsaRef, PBES2, 2500000, true) << SECRET << QString() << qint64(2500000);
    QTest::newRow("PEM, over") << costlyPkcs8(rsaRef, PBES2, 2500001, true) << SECRET
                               << over.arg("%1", "10000004") << qint64(-1);
    QTest::newRow("DER, on the limit, wrong password in both forms")
        << costlyPkcs8(rsaRef, PBES2, 5000000, false) << wrong << wrongText << qint64(10000000);
    QTest::newRow("DER, over") << costlyPkcs8(rsaRef, PBES2, 5000001, false) << SECRET
                               << over.arg("%1", "10000002") << qint64(-1);
}

void tst_pki_key::loadWorkWithinLimit()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, answer);
    QFETCH(QString, message);
    QFETCH(qint64, derived);
    QVERIFY(!content.isEmpty());
    const QString file = path("work.key");
    QVERIFY(TestFiles::writeAll(file, content));
    // The files are encrypted with one iteration, whatever count they name.
    DerivationCounter::setOneIteration(true);
    struct Restore {
        ~Restore() { DerivationCounter::setOneIteration(false); }
    } restore;
    DerivationCounter::reset();
    shell->queuePassword(answer);
    pki_key item;
    QCOMPARE(errorOf([&] { item.loadFromFile(file); }), message.arg(file));
    QCOMPARE(shell->prompts.size(), derived < 0 ? 0 : 1);
    QCOMPARE(DerivationCounter::iterations(), qMax<qint64>(derived, 0));
    if (message.isEmpty())
        QCOMPARE(EVP_PKEY_eq(item.getPublicKey(), rsaRef), 1);
}

// ---- writing key files ---------------------------------------------------

enum Writer { KeyDer, KeyPem, KeyPemDes3, KeyPvk, Pkcs8Pem, Pkcs8PemEnc, Pkcs8Der, Pkcs8DerEnc,
              PubPem, PubDer };

void tst_pki_key::exportInterop_data()
{
    QTest::addColumn<QString>("t");
    QTest::addColumn<int>("writer");
    QTest::addColumn<QString>("inform");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("pemLabel");
    for (const QString t : { "rsa", "dsa" }) {
        const QString T = t.toUpper();
        auto row = [&](const char *what, Writer w, const char *inform, const QString &pw,
                       const QString &label) {
            QTest::newRow(qPrintable(t + " " + what)) << t << int(w) << inform << pw << label;
        };
        row("DER", KeyDer, "DER", "", "");
        row("PEM", KeyPem, "PEM", "", "-----BEGIN " + T + " PRIVATE KEY-----");
        row("PEM DES-EDE3", KeyPemDes3, "PEM", SECRET, "DEK-Info: DES-EDE3-CBC,");
        row("PKCS#8 PEM", Pkcs8Pem, "PEM", "", "-----BEGIN PRIVATE KEY-----");
        row("PKCS#8 PEM encrypted", Pkcs8PemEnc, "PEM", SECRET,
            "-----BEGIN ENCRYPTED PRIVATE KEY-----");
        row("PKCS#8 DER", Pkcs8Der, "DER", "", "");
        row("PKCS#8 DER encrypted", Pkcs8DerEnc, "DER", SECRET, "");
        row("public PEM", PubPem, "PEM", "", "-----BEGIN PUBLIC KEY-----");
        row("public DER", PubDer, "DER", "", "");
    }
    QTest::newRow("rsa PVK") << "rsa" << int(KeyPvk) << "PVK" << "" << "";
}

void tst_pki_key::exportInterop()
{
    QFETCH(QString, t);
    QFETCH(int, writer);
    QFETCH(QString, inform);
    QFETCH(QString, password);
    QFETCH(QString, pemLabel);
    std::unique_ptr<pki_key> item(privateItem(t));
    const QString file = path(QString("out_%1_%2").arg(t).arg(writer));
    if (!password.isEmpty())
        shell->queuePassword(password);

    const EVP_CIPHER *des3 = EVP_des_ede3_cbc();
    switch (Writer(writer)) {
    case KeyDer: item->writeKey(file, nullptr, nullptr, false); break;
    case KeyPem: item->writeKey(file, nullptr, ShellBridge::passWrite, true); break;
    case KeyPemDes3: item->writeKey(file, des3, ShellBridge::passWrite, true); break;
    case KeyPvk: item->writeKey(file, pki_key::formatPvk); break;
    case Pkcs8Pem: item->writePkcs8(file, nullptr, ShellBridge::passWrite, true); break;
    case Pkcs8PemEnc: item->writePkcs8(file, des3, ShellBridge::passWrite, true); break;
    case Pkcs8Der: item->writePkcs8(file, nullptr, ShellBridge::passWrite, false); break;
    case Pkcs8DerEnc: item->writePkcs8(file, des3, ShellBridge::passWrite, false); break;
    case PubPem: item->writePublicKey(file, true); break;
    case PubDer: item->writePublicKey(file, false); break;
    }
    QCOMPARE(shell->prompts.size(), password.isEmpty() ? 0 : 1);
    const bool pub = writer == PubPem || writer == PubDer;
    if (!pub)
        QCOMPARE(QFile::permissions(file) & OWNER_GROUP_OTHER,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!pemLabel.isEmpty())
        QVERIFY(TestFiles::readAll(file).contains(pemLabel.toLatin1()));

    // The command line reads it back to the same key.
    const QString check = file + ".pub";
    QStringList args = { t == "rsa" && !pub ? "rsa" : "pkey", "-inform", inform, "-in", file,
                         "-pubout", "-out", check };
    if (pub)
        args << "-pubin";
    if (!password.isEmpty())
        args << "-passin" << "pass:" + password;
    QVERIFY(!run(args).isNull());
    QCOMPARE(TestFiles::readAll(check), TestFiles::readAll(path(t + "_pub.pem")));
    if (t == "rsa" && !pub) {
        args = QStringList{ "rsa", "-check", "-noout", "-inform", inform, "-in", file };
        if (!password.isEmpty())
            args << "-passin" << "pass:" + password;
        QVERIFY(run(args).contains("RSA key ok"));
    }
    if (t == "dsa" && !pub) {
        args = QStringList{ "pkey", "-check", "-noout", "-inform", inform, "-in", file };
        if (!password.isEmpty())
            args << "-passin" << "pass:" + password;
        QVERIFY(!run(args).isNull());
    }
}

void tst_pki_key::exportCancelLeavesFileUntouched_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("pkcs8");
    QTest::newRow("new password cancelled") << int(passEmpty) << false;
    QTest::newRow("PKCS#8 password cancelled") << int(passEmpty) << true;
    QTest::newRow("own password cancelled") << int(passOwn) << false;
}

void tst_pki_key::exportCancelLeavesFileUntouched()
{
    QFETCH(int, mode);
    QFETCH(bool, pkcs8);
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    if (mode == passOwn) {
        shell->queuePassword("own");
        item->setPassMode(passOwn);
    }
    const QString file = path("existing.pem");
    QVERIFY(TestFiles::writeAll(file, "keep me"));
    QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ReadGroup | QFileDevice::ReadOther);
    shell->queueCancel();
    QString msg = errorOf([&] {
        if (pkcs8)
            item->writePkcs8(file, EVP_des_ede3_cbc(), ShellBridge::passWrite, true);
        else
            item->writeKey(file, EVP_des_ede3_cbc(), ShellBridge::passWrite, true);
    });
    QCOMPARE(msg, QString("口令输入中止 (pki_key)"));
    QCOMPARE(TestFiles::readAll(file), QByteArray("keep me"));

    // A file that cannot be written leaves nothing behind either.
    const QString bad = path("no/such/dir/key.pem");
    msg = errorOf([&] { item->writePublicKey(bad, true); });
    QCOMPARE(msg, "打开文件出错：'" + bad + "'\n" + QString::fromLocal8Bit(strerror(ENOENT)) + " (pki_key)");
    QVERIFY(!QFile::exists(bad));
}

void tst_pki_key::exportRefusedForms()
{
    // A DSA key has no PVK form; a traditional DER key has no encryption.
    std::unique_ptr<pki_key> item(privateItem("dsa"));
    const QString file = path("dsa.pvk");
    QString msg = errorOf([&] { item->writeKey(file, pki_key::formatPvk); });
    QVERIFY(msg.contains("PVK"));
    QVERIFY(!QFile::exists(file));
    msg = errorOf([&] { item->writeKey(file, EVP_des_ede3_cbc(), ShellBridge::passWrite, false); });
    QVERIFY(msg.contains("DER"));
    QVERIFY(!QFile::exists(file));
    QVERIFY(shell->prompts.isEmpty());
    // PKCS#8 needs a private part.
    pki_key pub;
    pub.loadFromFile(path("dsa_pub.pem"));
    QVERIFY(!errorOf([&] { pub.writePkcs8(file, nullptr, nullptr, true); }).isEmpty());
    QVERIFY(!QFile::exists(file));
}

void tst_pki_key::cipherNeverYieldsPlainKey_data()
{
    QTest::addColumn<int>("format");   // -1: the old call that once meant PVK
    QTest::addColumn<bool>("callback");
    QTest::addColumn<QString>("reason");
    QTest::newRow("PVK with a cipher") << int(pki_key::formatPvk) << true << "PVK";
    QTest::newRow("DER with a cipher") << int(pki_key::formatDer) << true << "DER";
    QTest::newRow("PEM cipher, no password")
        << int(pki_key::formatPem) << false << "没有口令";
    QTest::newRow("PKCS#8 PEM cipher, no password")
        << int(pki_key::formatPkcs8Pem) << false << "没有口令";
    QTest::newRow("PKCS#8 DER cipher, no password")
        << int(pki_key::formatPkcs8Der) << false << "没有口令";
    QTest::newRow("old PEM call with a cipher, no password") << -1 << false << "没有口令";
}

void tst_pki_key::cipherNeverYieldsPlainKey()
{
    QFETCH(int, format);
    QFETCH(bool, callback);
    QFETCH(QString, reason);
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    const QString file = path("refused.key");
    QVERIFY(TestFiles::writeAll(file, "keep me"));
    pem_password_cb *cb = callback ? ShellBridge::passWrite : nullptr;
    shell->queuePassword(SECRET);
    const QString msg = errorOf([&] {
        if (format < 0)
            item->writeKey(file, EVP_des_ede3_cbc(), cb, true);
        else
            item->writeKey(file, pki_key::fileFormat(format), EVP_des_ede3_cbc(), cb);
    });
    QVERIFY2(msg.contains(reason), qPrintable(msg));
    // Refused before anything was asked or written.
    QVERIFY(shell->prompts.isEmpty());
    QCOMPARE(TestFiles::readAll(file), QByteArray("keep me"));
}

void tst_pki_key::keyFileSecretFromCreation_data()
{
    QTest::addColumn<int>("format");   // -1: the directory dump
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("existing");
    QTest::newRow("PEM") << int(pki_key::formatPem) << false << false;
    QTest::newRow("PEM encrypted") << int(pki_key::formatPem) << true << false;
    QTest::newRow("DER") << int(pki_key::formatDer) << false << false;
    QTest::newRow("PVK") << int(pki_key::formatPvk) << false << false;
    QTest::newRow("PKCS#8 PEM encrypted") << int(pki_key::formatPkcs8Pem) << true << false;
    QTest::newRow("PKCS#8 DER") << int(pki_key::formatPkcs8Der) << false << false;
    QTest::newRow("replacing a readable file") << int(pki_key::formatPem) << false << true;
    QTest::newRow("directory dump") << -1 << false << false;
}

void tst_pki_key::keyFileSecretFromCreation()
{
    QFETCH(int, format);
    QFETCH(bool, encrypted);
    QFETCH(bool, existing);
    QTemporaryDir out;
    std::unique_ptr<pki_key> item(privateItem("rsa", "secret"));
    const QString file = out.filePath("secret.pem");
    if (existing) {
        QVERIFY(TestFiles::writeAll(file, "old"));
        QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    // No umask may narrow the mode for us: the mode must be the writer's own.
    const mode_t oldMask = umask(0);
    QList<mode_t> modes;
    QList<qint64> sizes;
    SafeFile::setCreatedHook([&](const QString &temp) {
        struct stat st;
        if (stat(QFile::encodeName(temp).constData(), &st) == 0) {
            modes << (st.st_mode & 0777);
            sizes << st.st_size;
        }
    });
    if (encrypted)
        shell->queuePassword(SECRET);
    const QString msg = errorOf([&] {
        if (format < 0)
            item->writeToDir(out.path());
        else
            item->writeKey(file, pki_key::fileFormat(format),
                           encrypted ? EVP_aes_256_cbc() : nullptr,
                           encrypted ? ShellBridge::passWrite : nullptr);
    });
    umask(oldMask);
    SafeFile::setCreatedHook(nullptr);
    QCOMPARE(msg, QString());
    // The file was 0600 and empty the moment it existed, under no name of
    // the target's: no window in which the key lay open.
    QCOMPARE(modes, QList<mode_t>({ mode_t(0600) }));
    QCOMPARE(sizes, QList<qint64>({ 0 }));
    QCOMPARE(QFile::permissions(file) & OWNER_GROUP_OTHER,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(TestFiles::readAll(file).size() > 100);
    // Nothing else is left in the directory.
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList({ "secret.pem" }));
}

void tst_pki_key::writeToDir()
{
    QTemporaryDir out;
    std::unique_ptr<pki_key> priv(privateItem("rsa", "server key/1"));
    priv->setPassMode(passDatabase);
    priv->writeToDir(out.path());
    const QString file = out.filePath("server_key_1.pem");
    QVERIFY(QFile::exists(file));
    QCOMPARE(QFile::permissions(file) & OWNER_GROUP_OTHER, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QVERIFY(TestFiles::readAll(file).contains("DEK-Info: DES-EDE3-CBC"));
    QVERIFY(run({ "rsa", "-check", "-noout", "-in", file, "-passin", "pass:" + DBPASS })
                .contains("RSA key ok"));
    QVERIFY(shell->prompts.isEmpty());

    std::unique_ptr<pki_key> pub(new pki_key);
    pub->loadFromFile(path("dsa_pub.pem"));
    pub->writeToDir(out.path());
    QVERIFY(TestFiles::readAll(out.filePath("dsa_pub.pem")).startsWith("-----BEGIN PUBLIC KEY-----"));

    // With its own password the key asks for it before anything is written.
    shell->queuePassword("own");
    priv->setPassMode(passOwn);
    shell->queueCancel();
    QCOMPARE(errorOf([&] { priv->writeToDir(out.path() + "/x"); }),
             QString("口令输入中止 (pki_key)"));
    QCOMPARE(shell->prompts.last(), QString("请输入解密私钥'server key/1'的口令"));
}

void tst_pki_key::dumpKeepsCollidingNames()
{
    QTemporaryDir out;
    // Both names give the file name ca_key.pem.
    std::unique_ptr<pki_key> rsa(privateItem("rsa", "ca key"));
    std::unique_ptr<pki_key> dsa(privateItem("dsa", "ca_key"));
    rsa->setPassMode(passDatabase);
    dsa->setPassMode(passDatabase);
    rsa->writeToDir(out.path());
    dsa->writeToDir(out.path());
    const QString first = out.filePath("ca_key.pem"), second = out.filePath("ca_key_1.pem");
    QCOMPARE(QDir(out.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({ "ca_key.pem", "ca_key_1.pem" }));
    for (const QString &f : { first, second })
        QCOMPARE(QFile::permissions(f) & OWNER_GROUP_OTHER,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // Each file still holds its own key.
    const QString pub = out.filePath("check.pub");
    QVERIFY(!run({ "pkey", "-in", first, "-passin", "pass:" + DBPASS, "-pubout", "-out", pub })
                 .isNull());
    QCOMPARE(TestFiles::readAll(pub), TestFiles::readAll(path("rsa_pub.pem")));
    QVERIFY(!run({ "pkey", "-in", second, "-passin", "pass:" + DBPASS, "-pubout", "-out", pub })
                 .isNull());
    QCOMPARE(TestFiles::readAll(pub), TestFiles::readAll(path("dsa_pub.pem")));

    // Dumping again never replaces a file: the third copy gets its own name.
    const QByteArray firstBytes = TestFiles::readAll(first);
    rsa->writeToDir(out.path());
    QVERIFY(QFile::exists(out.filePath("ca_key_2.pem")));
    QCOMPARE(TestFiles::readAll(first), firstBytes);
}

void tst_pki_key::utf8PasswordExport_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("inform");
    QTest::addColumn<QString>("password");
    const QString accents = QString::fromUtf8("pässwörd");
    const QString chinese = QString::fromUtf8("口令密码");
    QTest::newRow("traditional PEM") << int(pki_key::formatPem) << "PEM" << accents;
    QTest::newRow("PKCS#8 PEM") << int(pki_key::formatPkcs8Pem) << "PEM" << accents;
    QTest::newRow("PKCS#8 DER") << int(pki_key::formatPkcs8Der) << "DER" << accents;
    QTest::newRow("PKCS#8 PEM, Chinese") << int(pki_key::formatPkcs8Pem) << "PEM" << chinese;
}

void tst_pki_key::utf8PasswordExport()
{
    QFETCH(int, format);
    QFETCH(QString, inform);
    QFETCH(QString, password);
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    const QString file = path("utf8_export.key");
    shell->queuePassword(password);
    item->writeKey(file, pki_key::fileFormat(format), EVP_aes_256_cbc(), ShellBridge::passWrite);
    // The command line hands the password over as the terminal's UTF-8.
    const QString check = file + ".pub";
    QVERIFY(!run({ "pkey", "-inform", inform, "-in", file, "-passin", "pass:" + password,
                   "-pubout", "-out", check }).isNull());
    QCOMPARE(TestFiles::readAll(check), TestFiles::readAll(path("rsa_pub.pem")));
    // And our own reader opens it with the same text.
    shell->queuePassword(password);
    pki_key back;
    back.loadFromFile(file);
    QCOMPARE(EVP_PKEY_eq(back.getPublicKey(), rsaRef), 1);
}

void tst_pki_key::utf8PasswordLoad_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("opens");
    const QString utf8 = "pass:" + QString::fromUtf8("pässwörd");
    // Older tools used the Latin-1 bytes of the same text.
    const QString latin1 = "file:latin1.pw";
    const QStringList trad = { "rsa", "-in", "rsa_genpkey.pem", "-traditional", "-des3" };
    const QStringList p8 = { "pkcs8", "-topk8", "-in", "rsa_genpkey.pem" };
    const QString right = QString::fromUtf8("pässwörd");
    QTest::newRow("traditional, UTF-8") << trad + QStringList{ "-passout", utf8 } << right << true;
    QTest::newRow("PKCS#8 PEM, UTF-8") << p8 + QStringList{ "-passout", utf8 } << right << true;
    QTest::newRow("PKCS#8 DER, UTF-8")
        << p8 + QStringList{ "-outform", "DER", "-passout", utf8 } << right << true;
    QTest::newRow("traditional, Latin-1") << trad + QStringList{ "-passout", latin1 } << right
                                          << true;
    QTest::newRow("PKCS#8 PEM, Latin-1") << p8 + QStringList{ "-passout", latin1 } << right
                                         << true;
    QTest::newRow("wrong password") << p8 + QStringList{ "-passout", utf8 }
                                    << QString::fromUtf8("passwörd") << false;
}

void tst_pki_key::utf8PasswordLoad()
{
    QFETCH(QStringList, args);
    QFETCH(QString, answer);
    QFETCH(bool, opens);
    QVERIFY(TestFiles::writeAll(path("latin1.pw"), QByteArray("p\xe4ssw\xf6rd\n")));
    const QString file = path("utf8_load.key");
    QVERIFY(!run(args + QStringList{ "-out", file }).isNull());
    shell->queuePassword(answer);
    pki_key item;
    const QString msg = errorOf([&] { item.loadFromFile(file); });
    // The operator is asked once, whichever form of the text opens the file.
    QCOMPARE(shell->prompts.size(), 1);
    if (opens) {
        QCOMPARE(msg, QString());
        QCOMPARE(EVP_PKEY_eq(item.getPublicKey(), rsaRef), 1);
    } else {
        QCOMPARE(msg, "私钥解密失败（口令错误）" + file + " (pki_key)");
    }
}

void tst_pki_key::dumpPasswordIsUtf8()
{
    // The database password is kept as Latin-1; the dumped file, read by
    // other programs, is encrypted under its UTF-8 form.
    holdDatabasePassword(QString::fromUtf8("pässwörd"));
    QCOMPARE(pki_key::dbPassword[1], char(0xe4));
    std::unique_ptr<pki_key> item(privateItem("rsa", "dumped"));
    item->setPassMode(passDatabase);
    QTemporaryDir out;
    item->writeToDir(out.path());
    const QString file = out.filePath("dumped.pem");
    QVERIFY(run({ "rsa", "-check", "-noout", "-in", file, "-passin",
                  "pass:" + QString::fromUtf8("pässwörd") }).contains("RSA key ok"));
    QVERIFY(shell->prompts.isEmpty());
}

// ---- record bodies -------------------------------------------------------

void tst_pki_key::recordRoundTrip_data()
{
    QTest::addColumn<QString>("t");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("priv");
    for (const QString t : { "rsa", "dsa" }) {
        QTest::newRow(qPrintable(t + " database")) << t << int(passDatabase) << true;
        QTest::newRow(qPrintable(t + " own")) << t << int(passOwn) << true;
        QTest::newRow(qPrintable(t + " empty")) << t << int(passEmpty) << true;
        QTest::newRow(qPrintable(t + " public")) << t << int(passDatabase) << false;
    }
}

void tst_pki_key::recordRoundTrip()
{
    QFETCH(QString, t);
    QFETCH(int, mode);
    QFETCH(bool, priv);
    std::unique_ptr<pki_key> item;
    if (priv) {
        item.reset(privateItem(t));
        shell->queuePassword("own");
        item->setPassMode(mode);
    } else {
        item.reset(new pki_key);
        item->loadFromFile(path(t + "_pub.der"));
    }
    const QByteArray body = item->toData();
    QCOMPARE(body.left(4), QByteArray::fromHex(t == "rsa" ? "00000006" : "00000074"));
    QCOMPARE(body.mid(4, 4), QByteArray::fromHex("0000000" + QByteArray::number(mode)));
    QVERIFY(body.endsWith(item->getEncKey()));

    pki_key copy("stored", EVP_PKEY_RSA);
    loadBody(copy, body);
    QCOMPARE(copy.toData(), body);
    QCOMPARE(copy.getKeyType(), item->getKeyType());
    QCOMPARE(copy.getOwnPass(), mode);
    QCOMPARE(copy.isPrivKey(), priv);
    QVERIFY(copy.compare(item.get()));
    if (priv) {
        shell->queuePassword("own");
        EvpPkeyPtr k = copy.decryptKey();
        QCOMPARE(privateDer(k.get()), privateDer(reference(t)));
    }
}

void tst_pki_key::recordPublicPartIsPkcs1()
{
    // What the command line calls an RSAPublicKey is what follows the two
    // integers of a body.
    QVERIFY(!run({ "rsa", "-in", "rsa_genpkey.pem", "-RSAPublicKey_out", "-outform", "DER", "-out",
                   "rsa_pkcs1pub.der" }).isNull());
    const QByteArray pkcs1 = TestFiles::readAll(path("rsa_pkcs1pub.der"));
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    const QByteArray body = item->toData();
    QCOMPARE(toHex(body.mid(8, pkcs1.size())), toHex(pkcs1));
    QCOMPARE(body.size(), 8 + pkcs1.size() + item->getEncKey().size());

    // And a body made of the command line's bytes loads.
    QByteArray made = QByteArray::fromHex("0000000600000002") + pkcs1;
    pki_key pub;
    loadBody(pub, made);
    QVERIFY(pub.isPubKey());
    QCOMPARE(EVP_PKEY_eq(pub.getPublicKey(), rsaRef), 1);
}

void tst_pki_key::damagedBody_data()
{
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    const QByteArray good = item->toData();
    const int pubLen = int(good.size() - 8 - item->getEncKey().size());
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("type only") << good.left(4);
    QTest::newRow("no public key") << good.left(8);
    QTest::newRow("public key cut") << good.left(8 + pubLen / 2);
    QTest::newRow("encrypted part cut") << good.left(good.size() - 3);
    QTest::newRow("encrypted part too short") << good.left(8 + pubLen + 8);
    QByteArray ec = good;
    ec.replace(0, 4, QByteArray::fromHex("00000198"));
    QTest::newRow("EC key type") << ec;
    QByteArray garbage = good;
    garbage[8] = '\x04';
    QTest::newRow("public key garbage") << garbage;

    // Structures of the right outer form that neither the check at read nor
    // the library accepts.
    const QByteArray pub = good.mid(8, pubLen);
    const QByteArray enc = good.mid(8 + pubLen);
    const QByteArray head = good.left(8);
    QTest::newRow("RSA public key with a third integer")
        << head + element(0x30, contentOf(pub) + QByteArray::fromHex("020101")) + enc;
    QTest::newRow("RSA public key, exponent as octets")
        << head + element(0x30, elementsOf(contentOf(pub)).value(0) +
                                    QByteArray::fromHex("0403010001")) + enc;
    std::unique_ptr<pki_key> dsa(privateItem("dsa"));
    const QByteArray dsaGood = dsa->toData();
    const int dsaPubLen = int(dsaGood.size() - 8 - dsa->getEncKey().size());
    const QList<QByteArray> ints = elementsOf(contentOf(dsaGood.mid(8, dsaPubLen)));
    QTest::newRow("DSA public key without g")
        << dsaGood.left(8) + element(0x30, ints.value(0) + ints.value(1) + ints.value(2)) +
               dsaGood.mid(8 + dsaPubLen);
    QTest::newRow("DSA public key cut")
        << dsaGood.left(8 + dsaPubLen - 1);
}

void tst_pki_key::damagedBody()
{
    QFETCH(QByteArray, body);
    pki_key item;
    item.loadFromFile(path("dsa_pub.der"));
    const QByteArray before = item.toData();
    QString msg = errorOf([&] { loadBody(item, body); });
    QVERIFY2(msg.contains("数据库记录已损坏"), qPrintable(msg));
    QCOMPARE(item.toData(), before);

    db_header shortHead = headerFor(0);
    shortHead.len = 50;
    QVERIFY(!errorOf([&] { item.fromData(reinterpret_cast<const unsigned char *>("x"), &shortHead); })
                 .isEmpty());
}

void tst_pki_key::lazyKeyAnswersAsDecoded_data()
{
    QTest::addColumn<QString>("t");
    QTest::addColumn<bool>("priv");
    QTest::addColumn<QString>("accessor");
    // Whether answering may make the library object: what the key list
    // shows, the record and the comparison with an equal key must not.
    QTest::addColumn<bool>("mayDecode");
    const QList<QPair<QString, bool>> accessors = {
        { "type", false },         { "type text", false },      { "name with type", false },
        { "private part", false }, { "length text", false },    { "columns", false },
        { "record body", false },  { "public key info", false }, { "public key bits", false },
        { "equal to the decoded key", false }, { "copy", false }, { "default digest", false },
        { "modulus", true },       { "exponent", true },        { "subprime", true },
        { "DSA public value", true }, { "library object", true }, { "public key file", true },
        { "decrypted key", true },
    };
    for (const QString t : { "rsa", "dsa" }) {
        for (bool priv : { true, false }) {
            for (const auto &[accessor, mayDecode] : accessors) {
                QTest::newRow(qPrintable(t + (priv ? "" : " public") + ": " + accessor))
                    << t << priv << accessor << mayDecode;
            }
        }
    }
}

void tst_pki_key::lazyKeyAnswersAsDecoded()
{
    QFETCH(QString, t);
    QFETCH(bool, priv);
    QFETCH(QString, accessor);
    QFETCH(bool, mayDecode);

    // The decoded key, and the same key read from its record.
    std::unique_ptr<pki_key> decoded;
    if (priv) {
        decoded.reset(privateItem(t));
    } else {
        decoded.reset(new pki_key);
        decoded->loadFromFile(path(t + "_pub.der"));
        decoded->setIntName("key");
    }
    QVERIFY(decoded->isDecoded());
    decoded->incUseCount();
    pki_key lazy("key");
    loadBody(lazy, decoded->toData());
    lazy.incUseCount();
    QVERIFY(!lazy.isDecoded());
    // Another decoded item of the same key, to compare with.
    pki_key other(EVP_PKEY_dup(decoded->getPublicKey()));

    int file = 0;
    auto answer = [&](pki_key &k) -> QVariant {
        if (accessor == "type")
            return k.getKeyType();
        if (accessor == "type text")
            return k.getTypeString();
        if (accessor == "name with type")
            return k.getIntNameWithType();
        if (accessor == "private part")
            return QVariantList{ k.isPrivKey(), k.isPubKey(), k.hasKeyValues(), k.getOwnPass(),
                                 k.getEncKey() };
        if (accessor == "length text")
            return k.getLengthText();
        if (accessor == "columns") {
            QVariantList cols;
            for (int c = 0; c <= 5; c++)
                cols << k.columnData(c);
            return cols;
        }
        if (accessor == "record body")
            return k.toData();
        if (accessor == "public key info")
            return k.publicKeyInfo();
        if (accessor == "public key bits")
            return k.publicKeyBits();
        if (accessor == "equal to the decoded key")
            return QVariantList{ k.compare(&other), other.compare(&k) };
        if (accessor == "copy") {
            pki_key copy(&k);
            return QVariantList{ copy.toData(), copy.getUseCount(), copy.compare(&other) };
        }
        if (accessor == "default digest")
            return QVariant::fromValue(quintptr(k.getDefaultDigest()));
        if (accessor == "modulus")
            return k.getModulus();
        if (accessor == "exponent")
            return k.getPubExponent();
        if (accessor == "subprime")
            return k.getSubprime();
        if (accessor == "DSA public value")
            return k.getDsaPubKey();
        if (accessor == "library object")
            return EVP_PKEY_eq(k.getPublicKey(), reference(t));
        if (accessor == "public key file") {
            const QString name = path(QString("lazy%1.pem").arg(file++));
            k.writePublicKey(name, true);
            return TestFiles::readAll(name);
        }
        if (accessor == "decrypted key") {
            EvpPkeyPtr key = k.decryptKey();
            return priv ? privateDer(key.get()) : derOf<EVP_PKEY>(key.get(), i2d_PUBKEY);
        }
        return QVariant();
    };
    const QVariant fromLazy = answer(lazy);
    if (!mayDecode)
        QVERIFY(!lazy.isDecoded());
    const QVariant fromDecoded = answer(*decoded);
    QVERIFY(fromDecoded.isValid());
    QCOMPARE(fromLazy, fromDecoded);
    // Whatever it made meanwhile, the lazy key still answers the same.
    QCOMPARE(lazy.toData(), decoded->toData());
    QCOMPARE(lazy.publicKeyInfo(), derOf<EVP_PKEY>(decoded->getPublicKey(), i2d_PUBKEY));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_key::otherPublicFormDecodedAtRead()
{
    // An RSA modulus with a needless leading zero: the library reads it;
    // the item decodes it at read and stores it in the library's form.
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    const QByteArray good = item->toData();
    const int pubLen = int(good.size() - 8 - item->getEncKey().size());
    const QList<QByteArray> ints = elementsOf(contentOf(good.mid(8, pubLen)));
    QCOMPARE(ints.size(), 2);
    const QByteArray padded = element(0x02, QByteArray(1, '\0') + contentOf(ints[0]));
    const QByteArray body = good.left(8) + element(0x30, padded + ints[1]) + good.mid(8 + pubLen);

    pki_key read;
    loadBody(read, body);
    QVERIFY(read.isDecoded());
    QVERIFY(read.compare(item.get()));
    QCOMPARE(read.getLengthText(), QString("1024 位"));
    QCOMPARE(read.publicKeyInfo(), item->publicKeyInfo());
    QCOMPARE(read.toData(), good);
}

void tst_pki_key::oldBodyVersion1()
{
    std::unique_ptr<pki_key> item(privateItem("dsa"));
    const QByteArray body = item->toData();
    // The same fields in the old little-endian order behind a version of 1.
    QByteArray old = QByteArray::fromHex("010000007400000002000000") + body.mid(8);
    pki_key loaded;
    loaded.fromOldData(reinterpret_cast<const unsigned char *>(old.constData()), int(old.size()));
    QCOMPARE(loaded.toData(), body);
    QCOMPARE(loaded.getOwnPass(), int(passEmpty));
}

void tst_pki_key::oldEncryptedBody_data()
{
    QTest::addColumn<QStringList>("plainArgs");
    QTest::addColumn<bool>("priv");
    QTest::newRow("private") << QStringList{ "rsa", "-in", "rsa_genpkey.pem", "-traditional",
                                             "-outform", "DER" } << true;
    QTest::newRow("public") << QStringList{ "rsa", "-in", "rsa_genpkey.pem", "-pubout",
                                            "-outform", "DER" } << false;
}

// An old key body: 8 salt bytes and the triple-DES encryption, made by the
// command line, of the key under a password.
static QByteArray oldBody(const QString &dir, const QStringList &plainArgs,
                          const QString &pw)
{
    QByteArray out;
    const QByteArray saltHex = "1122334455667788";
    if (TestFiles::openssl(plainArgs + QStringList{ "-out", "old_plain.der" }, dir) != 0)
        return QByteArray();
    TestFiles::openssl({ "enc", "-des-ede3-cbc", "-md", "sha1", "-S", saltHex, "-pass",
                         "pass:" + pw, "-P" }, dir, &out);
    QRegularExpressionMatch m = QRegularExpression("key=([0-9A-F]+)").match(QString(out));
    if (!m.hasMatch())
        return QByteArray();
    if (TestFiles::openssl({ "enc", "-des-ede3-cbc", "-K", m.captured(1), "-iv", saltHex, "-in",
                             "old_plain.der", "-out", "old_cipher.bin" }, dir) != 0)
        return QByteArray();
    return QByteArray::fromHex(saltHex) + TestFiles::readAll(dir + "/old_cipher.bin");
}

void tst_pki_key::oldEncryptedBody()
{
    QFETCH(QStringList, plainArgs);
    QFETCH(bool, priv);
    const QByteArray body = oldBody(dir.path(), plainArgs, "old pw");
    QVERIFY(!body.isEmpty());
    DbPasswordOwner oldPassword(DbPasswordOwner::oldDumpPassword);
    oldPassword.hold("old pw");
    pki_key item("old");
    item.fromOldData(reinterpret_cast<const unsigned char *>(body.constData()), int(body.size()));
    QCOMPARE(item.isPrivKey(), priv);
    QCOMPARE(item.getOwnPass(), int(passDatabase));
    QCOMPARE(EVP_PKEY_eq(item.getPublicKey(), rsaRef), 1);
    // Converted under the current database password, without a prompt.
    QVERIFY(shell->prompts.isEmpty());
    if (priv) {
        EvpPkeyPtr k = item.decryptKey();
        QCOMPARE(privateDer(k.get()), privateDer(rsaRef));
    }
}

void tst_pki_key::oldEncryptedBodyWrongPassword()
{
    const QByteArray body = oldBody(dir.path(),
                                    { "rsa", "-in", "rsa_genpkey.pem", "-traditional", "-outform",
                                      "DER" }, "other pw");
    QVERIFY(!body.isEmpty());
    DbPasswordOwner oldPassword(DbPasswordOwner::oldDumpPassword);
    oldPassword.hold("old pw");
    pki_key item("old");
    QString msg = errorOf([&] {
        item.fromOldData(reinterpret_cast<const unsigned char *>(body.constData()), int(body.size()));
    });
    QVERIFY(!msg.isEmpty());
    QVERIFY(!item.hasKeyValues());
    QVERIFY(item.isPubKey());
}

// ---- private-key encryption ------------------------------------------------

void tst_pki_key::encryptedLayoutDecryptsWithOpenssl_data()
{
    QTest::addColumn<QString>("t");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("password");
    for (const QString t : { "rsa", "dsa" }) {
        QTest::newRow(qPrintable(t + " database")) << t << int(passDatabase) << DBPASS;
        QTest::newRow(qPrintable(t + " own")) << t << int(passOwn) << "own one";
        QTest::newRow(qPrintable(t + " empty")) << t << int(passEmpty) << "";
    }
}

void tst_pki_key::encryptedLayoutDecryptsWithOpenssl()
{
    QFETCH(QString, t);
    QFETCH(int, mode);
    QFETCH(QString, password);
    std::unique_ptr<pki_key> item(privateItem(t));
    shell->queuePassword(password);
    item->setPassMode(mode);
    const QByteArray enc = item->getEncKey();
    const QByteArray saltHex = enc.left(8).toHex();

    QByteArray out;
    TestFiles::openssl({ "enc", "-des-ede3-cbc", "-md", "sha1", "-S", QString(saltHex), "-pass",
                         "pass:" + password, "-P" }, dir.path(), &out);
    QRegularExpressionMatch m = QRegularExpression("key=([0-9A-F]+)").match(QString(out));
    QVERIFY2(m.hasMatch(), out.constData());
    QVERIFY(TestFiles::writeAll(path("enc.bin"), enc.mid(8)));
    QVERIFY(!run({ "enc", "-d", "-des-ede3-cbc", "-K", m.captured(1), "-iv", QString(saltHex),
                   "-in", "enc.bin", "-out", "dec.der" }).isNull());
    QCOMPARE(toHex(TestFiles::readAll(path("dec.der"))), toHex(privateDer(reference(t))));
    QCOMPARE(enc.size(), 8 + 8 * (privateDer(reference(t)).size() / 8 + 1));
}

void tst_pki_key::encryptDecryptEachMode_data()
{
    QTest::addColumn<QString>("t");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("prompts");
    for (const QString t : { "rsa", "dsa" }) {
        QTest::newRow(qPrintable(t + " database")) << t << int(passDatabase) << QStringList();
        QTest::newRow(qPrintable(t + " own")) << t << int(passOwn)
            << QStringList{ "请输入加密私钥：'k'的口令", "请输入解密私钥'k'的口令",
                            "请输入加密私钥：'k'的口令", "请输入解密私钥'k'的口令" };
        QTest::newRow(qPrintable(t + " empty")) << t << int(passEmpty) << QStringList();
    }
}

void tst_pki_key::encryptDecryptEachMode()
{
    QFETCH(QString, t);
    QFETCH(int, mode);
    QFETCH(QStringList, prompts);
    for (int i = 0; i < 4; i++)
        shell->queuePassword("own");
    QByteArray encrypted[2];
    for (QByteArray &enc : encrypted) {
        std::unique_ptr<pki_key> item(privateItem(t, "k"));
        item->setPassMode(mode);
        QCOMPARE(item->getOwnPass(), mode);
        enc = item->getEncKey();
        EvpPkeyPtr k = item->decryptKey();
        QCOMPARE(privateDer(k.get()), privateDer(reference(t)));
        // Between uses the item holds the public values only.
        QVERIFY(privateDer(item->getPublicKey()).isEmpty());
    }
    // Every encryption takes a fresh salt.
    QVERIFY(encrypted[0] != encrypted[1]);
    QCOMPARE(shell->prompts, prompts);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_key::databasePasswordPrompts()
{
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    item->setPassMode(passDatabase);
    pki_key::clearDbPassword();
    // Decryption asks until the right password is given...
    shell->queuePassword("wrong");
    shell->queuePassword(DBPASS);
    EvpPkeyPtr k = item->decryptKey();
    QCOMPARE(privateDer(k.get()), privateDer(rsaRef));
    QCOMPARE(shell->prompts, QStringList({ "请输入默认的口令", "请输入默认的口令" }));
    // Each wrong answer is told before the prompt comes again.
    QCOMPARE(boxes, QStringList({ "口令核对出错，请重试。" }));
    // ...and so does encryption; the memory of the database password stays empty.
    shell->prompts.clear();
    pki_key fresh(k.release());
    shell->queuePassword("wrong");
    shell->queuePassword(DBPASS);
    fresh.encryptKey();
    QCOMPARE(shell->prompts, QStringList({ "请输入加密数据库的口令", "请输入加密数据库的口令" }));
    QCOMPARE(pki_key::dbPassword[0], '\0');
    QVERIFY(fresh.isPrivKey());
    // Cancelling is reported and changes nothing.
    const QByteArray before = item->toData();
    shell->queueCancel();
    QCOMPARE(errorOf([&] { item->decryptKey(); }), QString("口令输入中止 (pki_key)"));
    QCOMPARE(item->toData(), before);
    holdDatabasePassword(DBPASS);
    shell->prompts.clear();
    item->decryptKey();
    QVERIFY(shell->prompts.isEmpty());
}

void tst_pki_key::setPassModeSwitches()
{
    std::unique_ptr<pki_key> item(privateItem("dsa", "switch"));
    item->setPassMode(passDatabase);
    QCOMPARE(item->getOwnPass(), int(passDatabase));
    QVERIFY(shell->prompts.isEmpty());

    shell->queuePassword("mine");
    item->setPassMode(passOwn);
    QCOMPARE(shell->prompts, QStringList({ "请输入加密私钥：'switch'的口令" }));
    QCOMPARE(item->columnData(4).toString(), QString("私有"));

    shell->queuePassword("mine");
    item->setPassMode(passEmpty);
    QCOMPARE(shell->prompts.last(), QString("请输入解密私钥'switch'的口令"));
    QCOMPARE(item->getOwnPass(), int(passEmpty));
    EvpPkeyPtr k = item->decryptKey();
    QCOMPARE(privateDer(k.get()), privateDer(dsaRef));

    // Same mode, or a public-only key: nothing happens.
    const QByteArray enc = item->getEncKey();
    item->setPassMode(passEmpty);
    QCOMPARE(item->getEncKey(), enc);
    pki_key pub;
    pub.loadFromFile(path("dsa_pub.pem"));
    pub.setPassMode(passOwn);
    QCOMPARE(pub.getOwnPass(), int(passDatabase));
}

void tst_pki_key::setPassModeRollsBack_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to");
    QTest::addColumn<QStringList>("answers");
    QTest::newRow("new own password cancelled") << int(passDatabase) << int(passOwn)
                                                << QStringList{ QString() };
    QTest::newRow("own password cancelled") << int(passOwn) << int(passDatabase)
                                            << QStringList{ QString() };
    QTest::newRow("own password wrong") << int(passOwn) << int(passEmpty)
                                        << QStringList{ "not mine" };
    QTest::newRow("database password cancelled") << int(passEmpty) << int(passDatabase)
                                                 << QStringList{ QString() };
}

void tst_pki_key::setPassModeRollsBack()
{
    QFETCH(int, from);
    QFETCH(int, to);
    QFETCH(QStringList, answers);
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    shell->queuePassword("mine");
    item->setPassMode(from);
    if (to == passDatabase)
        pki_key::clearDbPassword();
    const QByteArray before = item->toData();
    shell->answers = answers;
    QVERIFY(!errorOf([&] { item->setPassMode(to); }).isEmpty());
    QCOMPARE(item->getOwnPass(), from);
    QCOMPARE(item->toData(), before);
    QVERIFY(item->isPrivKey());
    // Still the same key behind the same password.
    holdDatabasePassword(DBPASS);
    shell->queuePassword("mine");
    EvpPkeyPtr k = item->decryptKey();
    QCOMPARE(privateDer(k.get()), privateDer(rsaRef));
}

void tst_pki_key::passwordDigest_data()
{
    QTest::addColumn<QByteArray>("pass");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("ascii") << QByteArray("database pw");
    QTest::newRow("latin-1") << QByteArray("p\xe4ss");
    QTest::newRow("39 bytes") << QByteArray(39, 'x');
}

void tst_pki_key::passwordDigest()
{
    QFETCH(QByteArray, pass);
    QVERIFY(TestFiles::writeAll(path("pw.bin"), pass));
    QByteArray out = run({ "dgst", "-md5", "-r", "pw.bin" });
    QByteArray hex = out.left(32).toUpper();
    QString expected;
    for (int i = 0; i < 32; i += 2)
        expected += QString::fromLatin1(hex.mid(i, 2)) + (i < 30 ? ":" : "");
    QCOMPARE(pki_key::passwordDigest(pass.constData()), expected);
    QCOMPARE(expected.size(), 47);
}

void tst_pki_key::passwordDigestRawBytes()
{
    unsigned char md[32];
    int len = 8;
    QString text = pki_key::passwordDigest("", md, &len);
    QCOMPARE(text, QString("D4:1D:8C:D9:8F:00:B2:04:E9:80:09:98:EC:F8:42:7E"));
    QCOMPARE(len, 8);
    QCOMPARE(QByteArray(reinterpret_cast<char *>(md), 8).toHex(), QByteArray("d41d8cd98f00b204"));
    len = 32;
    pki_key::passwordDigest("", md, &len);
    QCOMPARE(len, 16);
}

void tst_pki_key::passwordBuffers()
{
    pki_key::setOldDbPassword(QByteArray(60, 'o').constData());
    QCOMPARE(qstrlen(pki_key::oldDbPassword), uint(MAX_PASS_LENGTH - 1));
    pki_key::clearOldDbPassword();
    pki_key::clearDbPassword();
    for (int i = 0; i < MAX_PASS_LENGTH; i++) {
        QCOMPARE(pki_key::oldDbPassword[i], '\0');
        QCOMPARE(pki_key::dbPassword[i], '\0');
    }
    holdDatabasePassword(DBPASS);
    char buf[64];
    QCOMPARE(pki_key::dbPasswordCallback(buf, sizeof buf, 1, nullptr), int(DBPASS.size()));
    QCOMPARE(QByteArray(buf, int(DBPASS.size())), DBPASS.toLatin1());
    QVERIFY(pki_key::dbPasswordValid());
}

// ---- generation ----------------------------------------------------------

void tst_pki_key::generate_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("bits");
    QTest::addColumn<int>("maximum");
    QTest::newRow("RSA 1024") << int(EVP_PKEY_RSA) << 1024 << 100;
    QTest::newRow("DSA 1024") << int(EVP_PKEY_DSA) << 1024 << 500;
}

void tst_pki_key::generate()
{
    QFETCH(int, type);
    QFETCH(int, bits);
    QFETCH(int, maximum);
    QProgressBar bar;
    pki_key item("generated", type);
    item.generate(bits, type, &bar);
    QCOMPARE(bar.minimum(), 0);
    QCOMPARE(bar.maximum(), maximum);
    QVERIFY(bar.value() > 50);
    QVERIFY(item.isPrivKey());
    QCOMPARE(item.getOwnPass(), int(passDatabase));
    QCOMPARE(item.getLengthText(), QString("%1 位").arg(bits));
    QVERIFY(shell->prompts.isEmpty());
    EvpPkeyPtr k = item.decryptKey();
    QCOMPARE(EVP_PKEY_get_base_id(k.get()), type);
    QCOMPARE(EVP_PKEY_eq(k.get(), item.getPublicKey()), 1);
}

void tst_pki_key::generateRefusedSize_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("bits");
    QTest::newRow("RSA 256") << int(EVP_PKEY_RSA) << 256;
    QTest::newRow("DSA 100") << int(EVP_PKEY_DSA) << 100;
    QTest::newRow("other type") << int(EVP_PKEY_EC) << 256;
}

void tst_pki_key::generateRefusedSize()
{
    QFETCH(int, type);
    QFETCH(int, bits);
    pki_key item("refused", type);
    QString msg = errorOf([&] { item.generate(bits, type, nullptr); });
    QVERIFY2(msg.startsWith(QString("不能生成 %1 位的").arg(bits)), qPrintable(msg));
    QVERIFY(!item.hasKeyValues());
    QVERIFY(item.isPubKey());
    QVERIFY(errorOf([&] { item.toData(); }).contains("密钥是空的"));
}

// ---- comparison and display ----------------------------------------------

static EVP_PKEY *rsaPublic(EVP_PKEY *from, unsigned long e)
{
    BIGNUM *n = nullptr;
    EVP_PKEY_get_bn_param(from, OSSL_PKEY_PARAM_RSA_N, &n);
    BignumPtr nHolder(n), eBn(BN_new());
    BN_set_word(eBn.get(), e);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, eBn.get());
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY *out = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return out;
}

void tst_pki_key::compare()
{
    std::unique_ptr<pki_key> rsa(privateItem("rsa")), dsa(privateItem("dsa"));
    pki_key rsaPub, dsaPub, empty;
    rsaPub.loadFromFile(path("rsa_pub.pem"));
    dsaPub.loadFromFile(path("dsa_pub.der"));
    QVERIFY(rsa->compare(&rsaPub));
    QVERIFY(rsaPub.compare(rsa.get()));
    QVERIFY(dsa->compare(&dsaPub));
    QVERIFY(!rsa->compare(dsa.get()));
    QVERIFY(!dsa->compare(rsa.get()));
    QVERIFY(!rsa->compare(&empty));
    QVERIFY(!empty.compare(rsa.get()));
    QVERIFY(!rsa->compare(nullptr));
    pki_base notAKey;
    QVERIFY(!rsa->compare(&notAKey));

    // Same modulus, other exponent: another key.
    pki_key e3(rsaPublic(rsaRef, 3)), e65537(rsaPublic(rsaRef, 65537));
    QVERIFY(!e3.compare(&rsaPub));
    QVERIFY(e65537.compare(&rsaPub));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_key::copyConstructor()
{
    std::unique_ptr<pki_key> item(privateItem("dsa", "orig"));
    item->incUseCount();
    item->incUseCount();
    pki_key copy(item.get());
    QCOMPARE(copy.getIntName(), QString("orig"));
    QCOMPARE(copy.getUseCount(), 2);
    QCOMPARE(copy.toData(), item->toData());
    item.reset();
    EvpPkeyPtr k = copy.decryptKey();
    QCOMPARE(privateDer(k.get()), privateDer(dsaRef));
}

void tst_pki_key::textForms()
{
    std::unique_ptr<pki_key> rsa(privateItem("rsa")), dsa(privateItem("dsa"));
    QCOMPARE(rsa->getPubExponent(), QString("01:00:01:"));
    const QString modulus = rsa->getModulus();
    QCOMPARE(modulus.count('\n'), 8);
    QVERIFY(modulus.endsWith('\n'));
    const QStringList lines = modulus.split('\n', Qt::SkipEmptyParts);
    for (const QString &l : lines)
        QCOMPARE(l.size(), 16 * 3 - 1);
    QCOMPARE(rsa->getSubprime(), QString("??no dsa??"));
    QCOMPARE(dsa->getModulus(), QString("??no rsa??"));
    BIGNUM *q = nullptr;
    QVERIFY(EVP_PKEY_get_bn_param(dsaRef, OSSL_PKEY_PARAM_FFC_Q, &q));
    BignumPtr qHolder(q);
    QCOMPARE(dsa->getSubprime().count(':') + dsa->getSubprime().count('\n'), BN_num_bytes(q));
    QVERIFY(!dsa->getDsaPubKey().isEmpty());
    QCOMPARE(rsa->getLengthText(), QString("1024 位"));
    QCOMPARE(dsa->getLengthText(), QString("1024 位"));
    QCOMPARE(pki_key::bignumToHex(nullptr), QString("--"));
    pki_key empty;
    QCOMPARE(empty.getLengthText(), QString("???"));
    QCOMPARE(rsa->getDefaultDigest(), EVP_sha256());
    QCOMPARE(dsa->getDefaultDigest(), EVP_sha256());
    QCOMPARE(dsa->getIntNameWithType(), QString("key (DSA)"));
}

void tst_pki_key::removeTypeFromIntName_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("name");
    QTest::newRow("RSA suffix") << "server (RSA)" << "server";
    QTest::newRow("DSA suffix") << "服务器 (DSA)" << "服务器";
    QTest::newRow("no parenthesis") << "server" << "server";
    QTest::newRow("short") << "(a)" << "";
}

void tst_pki_key::removeTypeFromIntName()
{
    QFETCH(QString, text);
    QFETCH(QString, name);
    QCOMPARE(pki_key::removeTypeFromIntName(text), name);
}

void tst_pki_key::columns()
{
    std::unique_ptr<pki_key> item(privateItem("rsa", "col"));
    item->incUseCount();
    QCOMPARE(item->getColumnCount(), 5);
    QCOMPARE(item->getType(), int(KEY_RECORD));
    QCOMPARE(item->getVersion(), 1);
    QCOMPARE(item->getClassName(), QString("pki_key"));
    QCOMPARE(item->columnData(0).toString(), QString("col"));
    QCOMPARE(item->columnData(1).toString(), QString("RSA"));
    QCOMPARE(item->columnData(2).toString(), QString("1024 位"));
    QCOMPARE(item->columnData(3), QVariant(1));
    QCOMPARE(item->columnData(4).toString(), QString("Bogus"));
    QVERIFY(!item->columnData(5).isValid());
    item->setPassMode(passDatabase);
    QCOMPARE(item->columnData(4).toString(), QString("公共"));

    // A stored mode of 3 is labelled apart but encrypts like the database mode.
    QByteArray body = item->toData();
    body[7] = 3;
    pki_key odd;
    loadBody(odd, body);
    QCOMPARE(odd.columnData(4).toString(), QString("Holla die Waldfee"));
    EvpPkeyPtr k = odd.decryptKey();
    QVERIFY(shell->prompts.isEmpty());

    QVERIFY(!item->getIcon().isValid());
    QPixmap full(4, 4), half(2, 2);
    pki_key::icons[0] = &full;
    pki_key::icons[1] = &half;
    QCOMPARE(item->getIcon().value<QPixmap>().size(), QSize(4, 4));
    pki_key pub;
    pub.loadFromFile(path("rsa_pub.pem"));
    QCOMPARE(pub.getIcon().value<QPixmap>().size(), QSize(2, 2));
    pki_key::icons[0] = pki_key::icons[1] = nullptr;
}

void tst_pki_key::databasePasswordWithoutDigest()
{
    std::unique_ptr<pki_key> item(privateItem("rsa"));
    item->setPassMode(passDatabase);
    pki_key::clearDbPassword();
    pki_key::dbPasswordHash.clear();
    // No answer could ever be recognised: a clear error, not a prompt that
    // rejects everything in silence.
    shell->queuePassword(DBPASS);
    const QString noDigest = "数据库口令的摘要未知，无法核对口令 (pki_key)";
    QCOMPARE(errorOf([&] { item->decryptKey(); }), noDigest);
    pki_key fresh(EVP_PKEY_dup(rsaRef));
    QCOMPARE(errorOf([&] { fresh.encryptKey(); }), noDigest);
    QCOMPARE(errorOf([&] { pki_key::askDbPassword(); }), noDigest);
    QVERIFY(shell->prompts.isEmpty());
}

void tst_pki_key::askDbPassword_data()
{
    QTest::addColumn<QStringList>("answers");   // a null entry cancels
    QTest::addColumn<bool>("emptyPassword");
    QTest::addColumn<bool>("opened");
    QTest::addColumn<int>("warnings");
    QTest::newRow("right at once") << QStringList{ DBPASS } << false << true << 0;
    // The empty entry is no wrong answer to warn about, as at the opening.
    QTest::newRow("wrong twice, then right")
        << QStringList{ "wrong", "", DBPASS } << false << true << 1;
    QTest::newRow("wrong, then cancelled") << QStringList{ "wrong", QString() } << false << false
                                           << 1;
    QTest::newRow("database under the empty password") << QStringList() << true << true << 0;
}

void tst_pki_key::askDbPassword()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, emptyPassword);
    QFETCH(bool, opened);
    QFETCH(int, warnings);
    // The database open: its digest known, the password asked for afresh.
    holdDatabasePassword(emptyPassword ? QString() : DBPASS);
    shell->answers = answers;
    QCOMPARE(pki_key::askDbPassword(), opened);
    QCOMPARE(shell->prompts, QStringList(answers.size(), "请输入解锁数据库的口令"));
    QCOMPARE(boxes, QStringList(warnings, "口令核对出错，请重试。"));
    const QString expected = opened && !emptyPassword ? DBPASS : QString();
    QCOMPARE(QString::fromLatin1(pki_key::dbPassword), expected);
    QCOMPARE(pki_key::dbPasswordValid(), opened);
}

void tst_pki_key::askNewDbPassword()
{
    pki_key::clearDbPassword();
    pki_key::dbPasswordHash.clear();
    shell->queueCancel();
    QVERIFY(!pki_key::askNewDbPassword());
    QVERIFY(pki_key::dbPasswordHash.isEmpty());
    shell->queuePassword("new pw");
    QVERIFY(pki_key::askNewDbPassword());
    QCOMPARE(shell->prompts, QStringList(2, "请输入用于加密数据库内私钥的口令"));
    QCOMPARE(QByteArray(pki_key::dbPassword), QByteArray("new pw"));
    QCOMPARE(pki_key::dbPasswordHash, pki_key::passwordDigest("new pw"));
}

void tst_pki_key::gettersIgnoreQueuedErrors()
{
    std::unique_ptr<pki_key> item(privateItem("rsa", "view"));
    pki_key pub;
    pub.loadFromFile(path("dsa_pub.pem"));
    // Another operation left an entry behind; a view asking for texts must
    // neither throw (an exception out of a model's data() ends the program)
    // nor take the entry away.
    ERR_raise(ERR_LIB_USER, 42);
    const unsigned long queued = ERR_peek_last_error();
    for (const pki_key *k : { item.get(), &pub }) {
        for (int col = 0; col < 6; col++)
            k->columnData(col);
        k->getLengthText();
        k->getModulus();
        k->getPubExponent();
        k->getSubprime();
        k->getDsaPubKey();
        k->getIcon();
    }
    QCOMPARE(item->getLengthText(), QString("1024 位"));
    QCOMPARE(ERR_peek_last_error(), queued);
    ERR_clear_error();
}

QTEST_MAIN(tst_pki_key)
#include "tst_pki_key.moc"
