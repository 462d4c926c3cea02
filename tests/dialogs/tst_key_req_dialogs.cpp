/*
 * Tests the key, certificate-request and revocation-list detail dialogs by building real keys,
 * requests, certificates and lists, feeding them to KeyDetail, ReqDetail and CrlDetail, and
 * reading back the labels, tabs, colours and grid cells. initTestCase runs the openssl command
 * line once to write the shared keys and certificates into a temporary directory, and every test
 * loads from or adds to that directory. Requests with custom content come from makeReq, which
 * signs them through the library and reads them back as items. init installs a message-box
 * answerer that records texts in boxes instead of showing them, and cleanup removes it again. Most
 * tests also check that no message box appeared and, where stated, that the library error queue
 * stays empty.
 */
#include <QtTest>

#include <memory>

#include <QGridLayout>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTextEdit>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ClickLabel.h"
#include "CopyLabel.h"
#include "CrlDetail.h"
#include "DistName.h"
#include "KeyDetail.h"
#include "MessageBox.h"
#include "ReqDetail.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "a1int.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"

namespace {

// The dialogs are expected to use exactly these RGB values for valid and invalid states, since
// textColour results are compared with them for equality.
const QColor green(32, 192, 32);
const QColor red(192, 32, 32);

// Reads the active WindowText colour, the palette role the dialogs set to mark a label green or
// red.
QColor textColour(const QWidget *w)
{
    return w->palette().color(QPalette::Active, QPalette::WindowText);
}

// Collects the visible tab captions in order, so a whole tab set can be compared in one QCOMPARE.
QStringList tabTitles(const QTabWidget *tabs)
{
    QStringList titles;
    for (int i = 0; i < tabs->count(); i++)
        titles << tabs->tabText(i);
    return titles;
}

// With ROZI_DIALOG_SHOTS set, every page of the dialog is saved as a
// picture there for a look by eye.
void shot(QDialog *dlg, const QString &name, QTabWidget *tabs = nullptr)
{
    const QString dir = qEnvironmentVariable("ROZI_DIALOG_SHOTS");
    if (dir.isEmpty())
        return;
    dlg->show();
    // Without a tab widget the loop runs once and saves one picture with no index suffix.
    for (int i = 0; i < (tabs ? tabs->count() : 1); i++) {
        if (tabs)
            tabs->setCurrentIndex(i);
        // Lets the switched page lay out and paint before grab() copies it.
        QCoreApplication::processEvents();
        const QString suffix = tabs ? QString("-%1").arg(i) : QString();
        dlg->grab().save(dir + "/dlgkey-" + name + suffix + ".png");
    }
    // Tests read currentIndex() after taking pictures, so the first page is restored here.
    if (tabs)
        tabs->setCurrentIndex(0);
    dlg->hide();
}

// Hexadecimal digits of a key parameter, upper case, without separators.
QString paramHex(EVP_PKEY *pkey, const char *param)
{
    BIGNUM *bn = nullptr;
    // A parameter the key lacks yields an empty string, which keyDetail rejects before comparing.
    if (!EVP_PKEY_get_bn_param(pkey, param, &bn))
        return QString();
    // BN_bn2hex allocates with the OpenSSL allocator, so the text is copied into a QString and
    // released with OPENSSL_free.
    char *hex = BN_bn2hex(bn);
    QString text = QString::fromLatin1(hex);
    OPENSSL_free(hex);
    BN_free(bn);
    // An odd number of digits is printed with its leading zero byte-wise.
    if (text.size() % 2)
        text.prepend('0');
    // For the usual RSA exponent, BN_bn2hex gives the five digits 10001, which become 010001 and
    // match the dialog's 01:00:01: once stripped.
    return text;
}

QString stripped(QString text)
{
    // Removes the byte separators and line breaks of the dialog's hex layout, leaving the bare
    // digits that paramHex returns.
    return text.remove(':').remove('\n');
}

// Deleter that lets std::unique_ptr release a request with X509_REQ_free on every return path of
// makeReq.
struct ReqFree {
    void operator()(X509_REQ *r) const { X509_REQ_free(r); }
};
using ReqHolder = std::unique_ptr<X509_REQ, ReqFree>;

} // namespace

// Each private slot is run by QtTest. initTestCase runs once before all tests, and init and
// cleanup run around each one.
class tst_key_req_dialogs : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void keyDetail_data();
    void keyDetail();

    void reqDetailStatus_data();
    void reqDetailStatus();
    void reqDetailSpkac();
    void reqDetailBrokenSignature();
    void reqDetailKeyLink();
    void reqDetailExtensionsOnly();
    void reqDetailAttributes();
    void reqDetailAttributeTypes_data();
    void reqDetailAttributeTypes();
    void reqDetailMalformedExtension();

    void crlDetailWithIssuer();
    void crlDetailFitsLongNames();
    void crlDetailWrongIssuerKey();
    void crlDetailWithoutIssuer();
    void crlDetailWithoutNextUpdate();

private:
    // Every file a test writes or reads lives in the temporary directory, so names are relative to
    // it.
    QString path(const QString &name) const { return dir.filePath(name); }
    // The loaders do not check whether loading worked; the tests catch that through the dialog
    // contents.
    std::unique_ptr<pki_key> loadKey(const QString &file);
    std::unique_ptr<pki_x509req> loadReq(const QString &file);
    std::unique_ptr<pki_x509> loadCert(const QString &file);
    // A request signed with key (a PEM file), with whatever fill adds
    // before signing; written as PEM and read back as an item.
    std::unique_ptr<pki_x509req> makeReq(const QString &key, const QString &cn,
                                         const std::function<void(X509_REQ *)> &fill);
    // Returns a newly allocated list that the caller owns, or nullptr when the command-line tool
    // fails.
    pki_crl *opensslCrl();

    // Holds all generated files for the whole run. The keys made in initTestCase are reused by
    // every test.
    QTemporaryDir dir;
    // Recreated before each test and destroyed after it, so no state is carried from one test to
    // the next.
    std::unique_ptr<ScriptedShell> shell;
    // Texts of message boxes the code under test tried to show, filled by the answerer set in
    // init.
    QStringList boxes;
    // Kept as a member because pki_x509::icons keeps only its address, which must stay valid while
    // dialogs are built.
    QPixmap revokedIcon;
};

void tst_key_req_dialogs::initTestCase()
{
    // The library must be set up before any key or request item is created.
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    const QString d = dir.path();
    // The RSA key is 2048 bits so keyDetail can expect a modulus of 256 bytes, shown as sixteen
    // lines.
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     "rsa_keygen_bits:2048", "-out", "rsa.pem" }, d).isNull());
    QVERIFY(!TestFiles::runOpenssl({ "pkey", "-in", "rsa.pem", "-pubout", "-out", "rsapub.pem" },
                                   d).isNull());
    // DSA needs its parameters generated first, then the key from that parameter file.
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                                     "dsa_paramgen_bits:1024", "-out", "dsaparam.pem" }, d).isNull());
    QVERIFY(!TestFiles::runOpenssl({ "genpkey", "-paramfile", "dsaparam.pem", "-out", "dsa.pem" },
                                   d).isNull());
    QVERIFY(!TestFiles::runOpenssl({ "pkey", "-in", "dsa.pem", "-pubout", "-out", "dsapub.pem" },
                                   d).isNull());
    // Both CAs get a critical basicConstraints CA:TRUE so they can sign leaves and revocation
    // lists.
    QVERIFY(TestPki::selfSigned(d, "ca", "/CN=Test CA/O=Example",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::selfSigned(d, "other", "/CN=Other CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    // Serials 2 and 3 match the revoked entries that opensslCrl writes into the CA database.
    QVERIFY(TestPki::issued(d, "leaf2", "/CN=leaf two", "ca", 2));
    QVERIFY(TestPki::issued(d, "leaf3", "/CN=leaf three", "ca", 3));
    // Has the same serial as leaf two but a different issuer, so the CRL look-up must match on
    // issuer as well as serial.
    QVERIFY(TestPki::issued(d, "foreign2", "/CN=foreign two", "other", 2));

    // A filled red pixmap gives the CRL rows a non-null icon, which crlDetailWithIssuer checks.
    revokedIcon = QPixmap(16, 16);
    revokedIcon.fill(Qt::red);
    pki_x509::icons[2] = &revokedIcon;
}

void tst_key_req_dialogs::init()
{
    // Empties the OpenSSL error queue so that the ERR_peek_error checks see only errors raised by
    // the current test.
    ERR_clear_error();
    // A fresh ScriptedShell for each test.
    shell = std::make_unique<ScriptedShell>();
    boxes.clear();
    // Answers every box with 0 right away, so no dialog blocks the test, and records its text for
    // the isEmpty checks.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_key_req_dialogs::cleanup()
{
    // Removes the answerer, whose lambda captures this, before the next test installs its own.
    MessageBox::setAnswerer(nullptr);
    shell.reset();
}

std::unique_ptr<pki_key> tst_key_req_dialogs::loadKey(const QString &file)
{
    auto key = std::make_unique<pki_key>();
    // loadFromFile takes an absolute path, so the name is resolved inside the temporary directory
    // first.
    key->loadFromFile(path(file));
    return key;
}

std::unique_ptr<pki_x509req> tst_key_req_dialogs::loadReq(const QString &file)
{
    auto req = std::make_unique<pki_x509req>();
    req->loadFromFile(path(file));
    return req;
}

std::unique_ptr<pki_x509> tst_key_req_dialogs::loadCert(const QString &file)
{
    auto cert = std::make_unique<pki_x509>();
    cert->loadFromFile(path(file));
    return cert;
}

std::unique_ptr<pki_x509req> tst_key_req_dialogs::makeReq(
    const QString &key, const QString &cn, const std::function<void(X509_REQ *)> &fill)
{
    const QByteArray pem = TestFiles::readAll(path(key));
    // The key is parsed from memory, and the BIO and key are released by their holders on every
    // return.
    BioPtr in(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    EvpPkeyPtr pkey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    // An unreadable key or a failed signature gives nullptr, which callers test with QVERIFY(req).
    if (!pkey)
        return nullptr;
    ReqHolder req(X509_REQ_new());
    X509_NAME *name = X509_REQ_get_subject_name(req.get());
    const QByteArray utf8 = cn.toUtf8();
    // A length of -1 takes the length from the terminating zero, and location -1 appends the entry
    // at the end of the name.
    X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(utf8.constData()), -1, -1, 0);
    X509_REQ_set_pubkey(req.get(), pkey.get());
    // fill runs before signing, so whatever it adds is covered by the signature and the request
    // still verifies.
    if (fill)
        fill(req.get());
    // A null result here is checked by callers before they use the request.
    if (!X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()))
        return nullptr;
    // The file is named after cn, so each test passes its own cn to avoid overwriting another
    // request.
    const QString file = path(cn + ".csr");
    BioPtr out(BIO_new_file(file.toLocal8Bit().constData(), "w"));
    PEM_write_bio_X509_REQ(out.get(), req.get());
    // Resetting closes the file and flushes the PEM text before loadReq reads it back.
    out.reset();
    return loadReq(cn + ".csr");
}

// ---------------------------------------------------------------- keys

void tst_key_req_dialogs::keyDetail_data()
{
    // Each row gives the key file, whether it holds a private part, and the expected header part,
    // captions and length text.
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("priv");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<QString>("length");

    // Public and private keys of one algorithm share their three captions. Only the validity label
    // differs.
    const QStringList rsa = { QString::fromUtf8("公开部分"), QString::fromUtf8("机密部分"),
                              QString::fromUtf8("系数") };
    const QStringList dsa = { QString::fromUtf8("子集"), QString::fromUtf8("私钥"),
                              QString::fromUtf8("公钥") };
    // Rows are named by algorithm and kind, and shot uses that name with spaces replaced for the
    // picture file.
    QTest::newRow("RSA private") << "rsa.pem" << true << QString::fromUtf8("RSA 私钥详细信息")
                                 << rsa << QString::fromUtf8("2048 位");
    // A key without its private part is not presented as a private key.
    QTest::newRow("RSA public") << "rsapub.pem" << false << QString::fromUtf8("RSA 公钥详细信息")
                                << rsa << QString::fromUtf8("2048 位");
    QTest::newRow("DSA private") << "dsa.pem" << true << QString::fromUtf8("DSA密钥明细") << dsa
                                 << QString::fromUtf8("1024 位");
    QTest::newRow("DSA public") << "dsapub.pem" << false << QString::fromUtf8("DSA密钥明细") << dsa
                                << QString::fromUtf8("1024 位");
}

void tst_key_req_dialogs::keyDetail()
{
    QFETCH(QString, file);
    QFETCH(bool, priv);
    QFETCH(QString, header);
    QFETCH(QStringList, captions);
    QFETCH(QString, length);

    auto key = loadKey(file);
    // The name holds markup to prove the description field shows it literally.
    key->setIntName("my <b>key</b>");
    // The dialog is built without a parent and lives on the stack, so it is destroyed when the
    // test ends.
    KeyDetail dlg(nullptr);
    dlg.setKey(key.get());
    shot(&dlg, "key-" + QString(QTest::currentDataTag()).replace(' ', '-'));

    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("私钥明细"));
    QCOMPARE(dlg.keyDesc->text(), QString("my <b>key</b>"));
    QVERIFY(dlg.keyDesc->isReadOnly());
    QCOMPARE(dlg.keyLength->text(), length);
    // Only containment is checked, since the header text may carry more than the expected phrase.
    QCOMPARE(dlg.tlHeader->text().contains(header), true);
    QCOMPARE(QStringList({ dlg.tlPubEx->text(), dlg.tlPrivEx->text(), dlg.tlModulus->text() }),
             captions);
    // A private part shows the valid text in green, and a public-only key shows the invalid text
    // in red, with no tool tip either way.
    QCOMPARE(dlg.keyPrivEx->text(), priv ? QString::fromUtf8("有效") : QString::fromUtf8("无效"));
    QCOMPARE(textColour(dlg.keyPrivEx), priv ? green : red);
    QVERIFY(dlg.keyPrivEx->toolTip().isEmpty());

    // The numbers are those of the key itself, as hexadecimal bytes with
    // a colon after each and a line break after every sixteenth.
    EVP_PKEY *pkey = key->getPublicKey();
    // RSA shows exponent and modulus; DSA shows the subgroup order q and the public value in the
    // same two labels.
    const bool isRsa = key->getKeyType() == EVP_PKEY_RSA;
    const QString small = paramHex(pkey, isRsa ? OSSL_PKEY_PARAM_RSA_E : OSSL_PKEY_PARAM_FFC_Q);
    const QString big = paramHex(pkey, isRsa ? OSSL_PKEY_PARAM_RSA_N : OSSL_PKEY_PARAM_PUB_KEY);
    QVERIFY(!small.isEmpty() && !big.isEmpty());
    QCOMPARE(stripped(dlg.keyPubEx->text()), small);
    QCOMPARE(stripped(dlg.keyModulus->text()), big);
    // The layout is checked exactly only for RSA, where the exponent and the 2048-bit size fix it.
    if (isRsa) {
        QCOMPARE(dlg.keyPubEx->text(), QString("01:00:01:"));
        const QStringList lines = dlg.keyModulus->text().split('\n', Qt::SkipEmptyParts);
        // 2048 bits are 256 bytes, which make sixteen lines of sixteen bytes.
        QCOMPARE(lines.size(), 16);
        // Each line holds 16 two-digit bytes and 15 separators, so 47 characters.
        for (const QString &line : lines)
            QCOMPARE(line.size(), 16 * 3 - 1);
    }
    // Plain text keeps the hex digits and line breaks from being read as markup.
    QCOMPARE(dlg.keyModulus->textFormat(), Qt::PlainText);
}

// ---------------------------------------------------------------- requests

void tst_key_req_dialogs::reqDetailStatus_data()
{
    // Each row gives the key file, whether to write the request as DER, and the expected signature
    // algorithm name.
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("der");
    QTest::addColumn<QString>("sigAlg");

    QTest::newRow("RSA PEM") << "rsa.pem" << false << "sha256WithRSAEncryption";
    QTest::newRow("RSA DER") << "rsa.pem" << true << "sha256WithRSAEncryption";
    QTest::newRow("DSA PEM") << "dsa.pem" << false << "dsa_with_SHA256";
}

void tst_key_req_dialogs::reqDetailStatus()
{
    QFETCH(QString, key);
    QFETCH(bool, der);
    QFETCH(QString, sigAlg);

    // For example, rsa.pem with DER gives plain-rsa.der, so each row writes its own file.
    const QString file = QString("plain-%1.%2").arg(key.left(3), der ? "der" : "pem");
    // The subject holds markup, an entity and non-ASCII letters, and -utf8 makes the tool take the
    // field bytes as UTF-8.
    QVERIFY(!TestFiles::runOpenssl({ "req", "-new", "-key", key, "-utf8", "-subj",
                                     QString::fromUtf8("/C=DE/O=Firma <b>&amp; x/CN=Grüße"),
                                     "-outform", der ? "DER" : "PEM", "-out", file },
                                   dir.path()).isNull());
    auto req = loadReq(file);
    ReqDetail dlg(nullptr);
    dlg.setReq(req.get());
    shot(&dlg, "req-" + QString(QTest::currentDataTag()).replace(' ', '-'), dlg.tabwidget);

    // A well-formed request must open without any message box.
    QVERIFY(boxes.isEmpty());
    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("证书申请明细"));
    // The description shows the internal name the item got while loading.
    QCOMPARE(dlg.descr->text(), req->getIntName());
    QVERIFY(dlg.descr->isReadOnly());
    QCOMPARE(dlg.verify->text(), QString("PKCS#10"));
    QCOMPARE(textColour(dlg.verify), green);
    QVERIFY(dlg.verify->toolTip().isEmpty());
    // No private key is linked, so the key label is disabled and has no tool tip.
    QCOMPARE(dlg.privKey->text(), QString::fromUtf8("不存在"));
    QVERIFY(!dlg.privKey->isEnabled());
    QVERIFY(dlg.privKey->toolTip().isEmpty());
    QCOMPARE(dlg.sigAlgo->text(), sigAlg);
    // No attribute and no extension: only the status and subject pages.
    QCOMPARE(tabTitles(dlg.tabwidget),
             QStringList({ QString::fromUtf8("状态(&T)"), QString::fromUtf8("主题(&S)") }));
    QCOMPARE(dlg.tabwidget->currentIndex(), 0);
    // Three subject entries, C, O and CN, fill rows 0 to 2, with values in column 1.
    QCOMPARE(dlg.subject->grid->rowCount(), 3);
    auto *org = qobject_cast<QLabel *>(dlg.subject->grid->itemAtPosition(1, 1)->widget());
    QCOMPARE(org->text(), QString("Firma <b>&amp; x"));
    // The value must appear exactly as stored, with its markup and entity shown as text.
    QCOMPARE(org->textFormat(), Qt::PlainText);
    auto *cn = qobject_cast<QLabel *>(dlg.subject->grid->itemAtPosition(2, 1)->widget());
    QCOMPARE(cn->text(), QString::fromUtf8("Grüße"));
}

void tst_key_req_dialogs::reqDetailSpkac()
{
    QByteArray out;
    // openssl spkac prints the SPKAC line on standard output, captured in out, and exit code 0
    // means success.
    QCOMPARE(TestFiles::openssl({ "spkac", "-key", "rsa.pem", "-challenge", "hello" }, dir.path(),
                                &out),
             0);
    QVERIFY(out.startsWith("SPKAC="));
    // The subject fields come before the SPKAC line in the file that loadSpkac reads.
    QVERIFY(TestFiles::writeAll(path("browser.spkac"),
                                "countryName = DE\ncommonName = Browser User\n" + out));
    pki_x509req req;
    req.loadSpkac(path("browser.spkac"));
    auto key = loadKey("rsa.pem");
    // Linking must succeed for the key label to show the key's name, green and enabled.
    req.linkPrivKey(key.get());
    QCOMPARE(req.getPrivKey(), key.get());

    ReqDetail dlg(nullptr);
    dlg.setReq(&req);
    shot(&dlg, "req-spkac", dlg.tabwidget);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(dlg.verify->text(), QString("SPKAC"));
    QCOMPARE(textColour(dlg.verify), green);
    QCOMPARE(dlg.privKey->text(), key->getIntName());
    QVERIFY(dlg.privKey->isEnabled());
    QCOMPARE(textColour(dlg.privKey), green);
    QCOMPARE(dlg.privKey->toolTip(), QString::fromUtf8("双击查看明细"));
    // Two rows, one for each of the two subject lines written into the file.
    QCOMPARE(dlg.subject->grid->rowCount(), 2);
    // key is declared after req and so is destroyed first, so the link is undone here while both
    // still exist.
    req.unlinkPrivKey(key.get());
}

void tst_key_req_dialogs::reqDetailBrokenSignature()
{
    // Only the file tampered.csr written by makeReq is used, converted to DER below.
    auto good = makeReq("rsa.pem", "tampered", nullptr);
    QVERIFY(good);
    QVERIFY(!TestFiles::runOpenssl({ "req", "-in", "tampered.csr", "-outform", "DER", "-out",
                                     "tampered.der" }, dir.path()).isNull());
    QByteArray der = TestFiles::readAll(path("tampered.der"));
    // The last DER byte lies in the signature, the final field of the request, so flipping its low
    // bit keeps the file readable but breaks the signature.
    der[der.size() - 1] = char(der.at(der.size() - 1) ^ 0x01);
    QVERIFY(TestFiles::writeAll(path("broken.der"), der));
    // The broken request must still load, so the dialog has something to show.
    auto req = loadReq("broken.der");

    ReqDetail dlg(nullptr);
    dlg.setReq(req.get());
    shot(&dlg, "req-broken");
    // A signature that does not check out reads as failed, in red, and is
    // no error to report.
    QCOMPARE(dlg.verify->text(), QString("Failed"));
    QCOMPARE(textColour(dlg.verify), red);
    QVERIFY(boxes.isEmpty());
    // The other fields are filled all the same.
    QCOMPARE(dlg.sigAlgo->text(), QString("sha256WithRSAEncryption"));
    QCOMPARE(dlg.subject->rfc2253Line->text(), QString("CN=tampered"));
    // The failed check must leave no error in the library queue.
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_key_req_dialogs::reqDetailKeyLink()
{
    // The request is signed with rsa.pem, so the same key loaded below belongs to it.
    auto req = makeReq("rsa.pem", "linked", nullptr);
    QVERIFY(req);
    auto key = loadKey("rsa.pem");
    key->setIntName("the key");
    // Linking lets the key label act as a link carrying the key's internal name.
    req->linkPrivKey(key.get());

    ReqDetail dlg(nullptr);
    dlg.setReq(req.get());
    // A spy on the key label's doubleClicked signal counts the double clicks it reports.
    QSignalSpy spy(dlg.privKey, &ClickLabel::doubleClicked);
    QTest::mouseDClick(dlg.privKey, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    // The signal's first argument is the linked key's internal name.
    QCOMPARE(spy.at(0).at(0).toString(), QString("the key"));
    // The signature label is no link.
    QSignalSpy verifySpy(dlg.verify, &ClickLabel::doubleClicked);
    // Unlinked before the second dialog is built, so it sees a request with no key.
    req->unlinkPrivKey(key.get());

    // Without a key the label is disabled and ignores double clicks.
    ReqDetail unlinked(nullptr);
    // A second dialog on the same request, now without a linked key.
    unlinked.setReq(req.get());
    QSignalSpy none(unlinked.privKey, &ClickLabel::doubleClicked);
    QTest::mouseDClick(unlinked.privKey, Qt::LeftButton);
    QCOMPARE(none.count(), 0);
}

void tst_key_req_dialogs::reqDetailExtensionsOnly()
{
    // Two extensions, one with angle brackets in an e-mail value, travel in the request's
    // extension request attribute.
    QVERIFY(!TestFiles::runOpenssl({ "req", "-new", "-key", "rsa.pem", "-subj", "/CN=ext", "-addext",
                                     "subjectAltName=DNS:a.example,email:<x@y>", "-addext",
                                     "basicConstraints=CA:FALSE", "-out", "ext.csr" },
                                   dir.path()).isNull());
    auto req = loadReq("ext.csr");
    ReqDetail dlg(nullptr);
    dlg.setReq(req.get());
    shot(&dlg, "req-ext", dlg.tabwidget);
    QVERIFY(boxes.isEmpty());
    // The extension request is shown as extensions, not as an attribute.
    QCOMPARE(tabTitles(dlg.tabwidget),
             QStringList({ QString::fromUtf8("状态(&T)"), QString::fromUtf8("主题(&S)"),
                           QString::fromUtf8("扩展项(&E)") }));
    // The extensions page must show each value as text, including the angle brackets.
    const QString text = dlg.v3extensions->toPlainText();
    QVERIFY2(text.contains("DNS:a.example"), qPrintable(text));
    QVERIFY2(text.contains("email:<x@y>"), qPrintable(text));
    QVERIFY2(text.contains("CA:FALSE"), qPrintable(text));
    QVERIFY(dlg.v3extensions->isReadOnly());
}

void tst_key_req_dialogs::reqDetailAttributes()
{
    // The lambda adds four attributes before signing: a password, an extension request, a name
    // with markup and an address with three values.
    auto req = makeReq("rsa.pem", "attributes", [](X509_REQ *r) {
        // MBSTRING_UTF8 with length -1 takes a zero-terminated UTF-8 string, which the library
        // stores as a string type of its choice.
        X509_REQ_add1_attr_by_NID(r, NID_pkcs9_challengePassword, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char *>("secret"), -1);
        // The extension request comes second: its row stays empty.
        STACK_OF(X509_EXTENSION) *exts = sk_X509_EXTENSION_new_null();
        // X509V3_EXT_conf_nid builds the extension from its text form, without any configuration.
        sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints,
                                                          "CA:FALSE"));
        // The stack is copied into the request's extension request attribute, so it is freed right
        // after.
        X509_REQ_add_extensions(r, exts);
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
        X509_REQ_add1_attr_by_NID(r, NID_pkcs9_unstructuredName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char *>("<b>unstructured</b>"),
                                  -1);
        // One attribute with three values.
        X509_ATTRIBUTE *multi = X509_ATTRIBUTE_create_by_NID(
            nullptr, NID_pkcs9_unstructuredAddress, MBSTRING_UTF8,
            reinterpret_cast<const unsigned char *>("one"), -1);
        // Each call adds one more value to the same attribute, giving the values one, two and
        // three in that order.
        X509_ATTRIBUTE_set1_data(multi, MBSTRING_UTF8, "two", -1);
        X509_ATTRIBUTE_set1_data(multi, MBSTRING_UTF8, "three", -1);
        // The request gets its own copy, so the local attribute is freed right after.
        X509_REQ_add1_attr(r, multi);
        X509_ATTRIBUTE_free(multi);
    });
    QVERIFY(req);
    ReqDetail dlg(nullptr);
    dlg.setReq(req.get());
    shot(&dlg, "req-attr", dlg.tabwidget);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(dlg.verify->text(), QString("PKCS#10"));
    // Status, subject, attributes and extensions make four pages, with attributes third.
    QCOMPARE(dlg.tabwidget->count(), 4);
    QCOMPARE(dlg.tabwidget->tabText(2), QString::fromUtf8("属性(&A)"));

    auto *grid = qobject_cast<QGridLayout *>(dlg.attributes->layout());
    QVERIFY(grid);
    auto text = [grid](int row, int col) {
        QLayoutItem *item = grid->itemAtPosition(row, col);
        auto *label = item ? qobject_cast<QLabel *>(item->widget()) : nullptr;
        return label ? label->text() : QString("<none>");
    };
    // Assumes the cell holds a widget, so it is used only on cells known to be filled.
    auto tip = [grid](int row, int col) {
        return grid->itemAtPosition(row, col)->widget()->toolTip();
    };
    // Rows follow the attributes' stored order (a SET OF is sorted when
    // encoded); the extension request's row stays empty.
    const X509_REQ *r = req->getReq();
    // The read-back request still holds all four attributes, including the extension request.
    QCOMPARE(X509_REQ_get_attr_count(r), 4);
    // Maps each attribute's NID to its index, which is also its grid row.
    QMap<int, int> rowOf;
    for (int i = 0; i < 4; i++)
        rowOf[OBJ_obj2nid(X509_ATTRIBUTE_get0_object(X509_REQ_get_attr(r, i)))] = i;
    const int pw = rowOf.value(NID_pkcs9_challengePassword);
    // The extension request has an index and so a row, but that row must stay empty.
    const int ext = rowOf.value(NID_ext_req);
    const int un = rowOf.value(NID_pkcs9_unstructuredName);
    const int ua = rowOf.value(NID_pkcs9_unstructuredAddress);
    QCOMPARE(text(pw, 0), QString("challengePassword"));
    QCOMPARE(tip(pw, 0), QString("challengePassword"));
    QCOMPARE(text(pw, 1), QString("secret"));
    QCOMPARE(tip(pw, 1), QString("UTF8STRING"));
    // Neither caption nor value cell is filled for the extension request.
    QCOMPARE(text(ext, 0), QString("<none>"));
    QCOMPARE(text(ext, 1), QString("<none>"));
    QCOMPARE(text(un, 0), QString("unstructuredName"));
    QCOMPARE(text(un, 1), QString("<b>unstructured</b>"));
    // The value with markup is shown as plain text.
    QCOMPARE(qobject_cast<QLabel *>(grid->itemAtPosition(un, 1)->widget())->textFormat(),
             Qt::PlainText);
    QCOMPARE(text(ua, 0), QString("unstructuredAddress"));
    QCOMPARE(text(ua, 1), QString("one"));
    QCOMPARE(text(ua, 2), QString("two"));
    QCOMPARE(text(ua, 3), QString("three"));
    // Values are CopyLabel widgets, here the third value of the address in column 3.
    QVERIFY(qobject_cast<CopyLabel *>(grid->itemAtPosition(ua, 3)->widget()));
    QVERIFY(dlg.v3extensions->toPlainText().contains("CA:FALSE"));
}

void tst_key_req_dialogs::reqDetailAttributeTypes_data()
{
    // Each row gives the ASN.1 type, the raw content, the text the dialog must show and the type
    // name in its tool tip.
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("typeName");

    QTest::newRow("object") << V_ASN1_OBJECT << QByteArray("1.3.6.1.5.5.7.3.1")
                            << "TLS Web Server Authentication" << "OBJECT";
    QTest::newRow("unknown object") << V_ASN1_OBJECT << QByteArray("1.2.3.4.5.6")
                                    << "1.2.3.4.5.6" << "OBJECT";
    // For BOOLEAN any non-empty content means true, and empty content means false.
    QTest::newRow("boolean true") << V_ASN1_BOOLEAN << QByteArray("1") << "TRUE" << "BOOLEAN";
    QTest::newRow("boolean false") << V_ASN1_BOOLEAN << QByteArray() << "FALSE" << "BOOLEAN";
    QTest::newRow("null") << V_ASN1_NULL << QByteArray() << "NULL" << "NULL";
    // The integer is too large for 64 bits, so the dialog must format it as a big number.
    QTest::newRow("integer") << V_ASN1_INTEGER << QByteArray("-123456789012345678901234567890")
                             << "-123456789012345678901234567890" << "INTEGER";
    // Binary strings are shown as colon-separated upper-case hex bytes, and the embedded zero byte
    // is kept by the explicit length.
    QTest::newRow("octet string") << V_ASN1_OCTET_STRING << QByteArray("\x00\x01\xfe<", 4)
                                  << "00:01:FE:3C" << "OCTET STRING";
    // SEQUENCE content is raw DER, shown as its hex bytes.
    QTest::newRow("sequence") << V_ASN1_SEQUENCE << QByteArray("\x30\x03\x02\x01\x05", 5)
                              << "30:03:02:01:05" << "SEQUENCE";
    QTest::newRow("utctime") << V_ASN1_UTCTIME << QByteArray("250102030405Z")
                             << "Jan  2 03:04:05 2025 GMT" << "UTCTIME";
    QTest::newRow("utf8 markup") << V_ASN1_UTF8STRING << QByteArray("Grüße <b>fett</b>")
                                 << QString::fromUtf8("Grüße <b>fett</b>") << "UTF8STRING";
    // BMP content is big-endian with two bytes per character.
    QTest::newRow("bmp") << V_ASN1_BMPSTRING << QByteArray("\x00\x41\x4e\x2d", 4)
                         << QString::fromUtf8("A中") << "BMPSTRING";
    QTest::newRow("printable") << V_ASN1_PRINTABLESTRING << QByteArray("Hello")
                               << "Hello" << "PRINTABLESTRING";
}

void tst_key_req_dialogs::reqDetailAttributeTypes()
{
    QFETCH(int, type);
    QFETCH(QByteArray, content);
    QFETCH(QString, text);
    QFETCH(QString, typeName);

    // The values go into an attribute of a type of our own.
    ASN1_OBJECT *attrObj = OBJ_txt2obj("1.3.6.1.4.1.99999.42", 1);
    // The attribute's identifier has no registered name, so the caption must show it in dotted
    // form.
    QVERIFY(attrObj);
    // The lambda captures by reference and runs inside makeReq, so attrObj must still exist until
    // makeReq returns.
    const std::function<void(X509_REQ *)> fill = [&](X509_REQ *r) {
        X509_ATTRIBUTE *attr = X509_ATTRIBUTE_new();
        X509_ATTRIBUTE_set1_object(attr, attrObj);
        // Types that are not plain strings need their own library object or special pointer before
        // being stored.
        switch (type) {
        case V_ASN1_OBJECT: {
            // The dotted text is parsed numerically, and set1_data copies the object, so the local
            // one is freed.
            ASN1_OBJECT *o = OBJ_txt2obj(content.constData(), 1);
            X509_ATTRIBUTE_set1_data(attr, type, o, -1);
            ASN1_OBJECT_free(o);
            break;
        }
        case V_ASN1_BOOLEAN:
            // With length -1 a non-null pointer stores true and null stores false; only the
            // pointer matters, not what it points to.
            X509_ATTRIBUTE_set1_data(attr, type, content.isEmpty() ? nullptr : "", -1);
            break;
        case V_ASN1_NULL:
            X509_ATTRIBUTE_set1_data(attr, type, nullptr, -1);
            break;
        // The decimal text goes through a BIGNUM to an ASN1_INTEGER, which set1_data copies before
        // both are freed.
        case V_ASN1_INTEGER: {
            BIGNUM *bn = nullptr;
            BN_dec2bn(&bn, content.constData());
            ASN1_INTEGER *i = BN_to_ASN1_INTEGER(bn, nullptr);
            X509_ATTRIBUTE_set1_data(attr, type, i, -1);
            ASN1_INTEGER_free(i);
            BN_free(bn);
            break;
        }
        default:
            // String types are passed with an explicit length so that zero bytes inside the
            // content are kept.
            X509_ATTRIBUTE_set1_data(attr, type, content.constData(), int(content.size()));
            break;
        }
        // The request takes a copy, so the local attribute is freed after adding.
        X509_REQ_add1_attr(r, attr);
        X509_ATTRIBUTE_free(attr);
    };
    // The data tag makes the cn, and so the file name, different for each row.
    auto req = makeReq("rsa.pem", QString("type-%1").arg(QTest::currentDataTag()), fill);
    // Freed only after makeReq, since fill uses it during signing.
    ASN1_OBJECT_free(attrObj);
    QVERIFY(req);
    // The request must hold just this attribute, so its row is row 0.
    QCOMPARE(X509_REQ_get_attr_count(req->getReq()), 1);
    // Confirms the stored value kept the requested type, so the dialog is tested on that type.
    QCOMPARE(ASN1_TYPE_get(X509_ATTRIBUTE_get0_type(X509_REQ_get_attr(req->getReq(), 0), 0)),
             type);

    ReqDetail dlg(nullptr);
    dlg.setReq(req.get());
    // One picture of the attributes page is enough, taken on the SEQUENCE row.
    if (type == V_ASN1_SEQUENCE)
        shot(&dlg, "req-types", dlg.tabwidget);
    QVERIFY(boxes.isEmpty());
    auto *grid = qobject_cast<QGridLayout *>(dlg.attributes->layout());
    QVERIFY(grid);
    // Row 0, column 0 holds the caption and column 1 the value.
    auto *caption = qobject_cast<QLabel *>(grid->itemAtPosition(0, 0)->widget());
    QCOMPARE(caption->text(), QString("1.3.6.1.4.1.99999.42"));
    // The value must be a CopyLabel. A failed cast gives null and fails the QVERIFY.
    auto *value = qobject_cast<CopyLabel *>(grid->itemAtPosition(0, 1)->widget());
    QVERIFY(value);
    QCOMPARE(value->text(), text);
    QCOMPARE(value->toolTip(), typeName);
    QCOMPARE(value->textFormat(), Qt::PlainText);
    QCOMPARE(value->frameShape(), QFrame::Panel);
}

// An extension whose content does not decode does not keep the dialog
// from showing the request.
void tst_key_req_dialogs::reqDetailMalformedExtension()
{
    auto req = makeReq("rsa.pem", "malformed", [](X509_REQ *r) {
        ASN1_OCTET_STRING *junk = ASN1_OCTET_STRING_new();
        // Three bytes that do not decode as basic constraints.
        ASN1_OCTET_STRING_set(junk, reinterpret_cast<const unsigned char *>("\x30\x05\x01"), 3);
        // The extension is marked critical and copies the octet string, which is freed right
        // after.
        X509_EXTENSION *ext = X509_EXTENSION_create_by_NID(nullptr, NID_basic_constraints, 1, junk);
        ASN1_OCTET_STRING_free(junk);
        STACK_OF(X509_EXTENSION) *exts = sk_X509_EXTENSION_new_null();
        sk_X509_EXTENSION_push(exts, ext);
        // The stack, and the extension freed with it, are copied into the request.
        X509_REQ_add_extensions(r, exts);
        sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    });
    QVERIFY(req);
    ReqDetail dlg(nullptr);
    dlg.setReq(req.get());
    // The extension is named, the rest of the dialog is filled, and no
    // library error is left behind for the next operation.
    QVERIFY(boxes.isEmpty());
    QCOMPARE(dlg.verify->text(), QString("PKCS#10"));
    // Status, subject and extensions: the bad extension still gets its page.
    QCOMPARE(dlg.tabwidget->count(), 3);
    QVERIFY(dlg.v3extensions->toPlainText().contains("Basic Constraints"));
    QCOMPARE(dlg.subject->rfc2253Line->text(), QString("CN=malformed"));
    // A failed decode must not leave an error queued for later calls.
    QCOMPARE(ERR_peek_error(), 0ul);
}

// ---------------------------------------------------------------- revocation lists

// A list by the command line's own CA: serials 2 and 3 (issued by "ca")
// and 0x63 (unknown) revoked, version 2 with a CRL number.
pki_crl *tst_key_req_dialogs::opensslCrl()
{
    const QString d = dir.path();
    // The list is generated on the first call only and then reused from crl.pem.
    if (!QFile::exists(path("crl.pem"))) {
        // A minimal configuration for openssl ca -gencrl, naming the database, CRL-number file,
        // digest and validity days.
        TestFiles::writeAll(path("ca.cnf"), "[ca]\ndefault_ca = CA_default\n"
                                            "[CA_default]\ndatabase = index.txt\n"
                                            "crlnumber = crlnumber\ndefault_md = sha256\n"
                                            "default_crl_days = 30\n");
        // Tab-separated database rows in which R marks a revoked entry and the fourth field is the
        // hex serial.
        TestFiles::writeAll(path("index.txt"),
                            "R\t491231235959Z\t240301101500Z\t02\tunknown\t/CN=leaf two\n"
                            "R\t491231235959Z\t240302000000Z\t03\tunknown\t/CN=leaf three\n"
                            "R\t491231235959Z\t240303000000Z\t63\tunknown\t/CN=gone\n");
        // Writing a CRL number makes the tool produce a version 2 list with a CRL Number
        // extension.
        TestFiles::writeAll(path("crlnumber"), "1000\n");
        // Signed with the key and certificate of the ca made in initTestCase.
        if (TestFiles::runOpenssl({ "ca", "-gencrl", "-config", "ca.cnf", "-keyfile", "ca.key",
                                    "-cert", "ca.pem", "-out", "crl.pem" }, d).isNull())
            return nullptr;
    }
    auto crl = std::make_unique<pki_crl>();
    crl->loadFromFile(path("crl.pem"));
    // Ownership passes to the caller, which wraps the pointer in a unique_ptr.
    return crl.release();
}

void tst_key_req_dialogs::crlDetailWithIssuer()
{
    // Takes ownership of the returned list. QVERIFY stops the test if generating it failed.
    std::unique_ptr<pki_crl> crl(opensslCrl());
    QVERIFY(crl);
    auto ca = loadCert("ca.pem");
    ca->setIntName("Test CA");
    // With the issuer set, the dialog can check the signature and link the issuer's name.
    crl->setIssuer(ca.get());
    // The certificate list: two of ours and one of another CA with the
    // same serial as a revoked one.
    std::vector<std::unique_ptr<pki_x509>> certs;
    // Each leaf is checked against both CAs, so each finds its real signer whichever CA issued it.
    auto other = loadCert("other.pem");
    for (const char *name : { "leaf2", "leaf3", "foreign2" }) {
        certs.push_back(loadCert(QString(name) + ".pem"));
        certs.back()->setIntName(name);
        certs.back()->verifySigner(ca.get());
        certs.back()->verifySigner(other.get());
    }
    // Counts look-ups, one expected per revoked entry.
    int lookups = 0;
    CrlDetail dlg(nullptr);
    // Matches on issuer and serial, so foreign2, which shares serial 2 with leaf two, is never
    // returned for this list.
    dlg.setCertLookup([&](pki_x509 *issuer, const a1int &serial) -> pki_base * {
        lookups++;
        for (auto &c : certs)
            if (issuer && c->getSigner() == issuer && c->getSerial() == serial)
                return c.get();
        return nullptr;
    });
    // The look-up must be installed before setCrl, which fills the entry list.
    dlg.setCrl(crl.get());
    shot(&dlg, "crl", dlg.tabview);

    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("吊销列表明细"));
    QCOMPARE(dlg.descr->text(), QString("crl"));
    QVERIFY(dlg.descr->isReadOnly());
    QCOMPARE(dlg.issuerIntName->text(), QString("Test CA"));
    QCOMPARE(textColour(dlg.issuerIntName), green);
    QCOMPARE(dlg.issuerIntName->toolTip(), QString::fromUtf8("双击查看明细"));
    QCOMPARE(dlg.signCheck->text(), QString("sha256WithRSAEncryption"));
    QCOMPARE(textColour(dlg.signCheck), green);
    QVERIFY(dlg.signCheck->toolTip().isEmpty());
    // A list with a CRL number is version 2, shown as 02.
    QCOMPARE(dlg.version->text(), QString("02"));
    QVERIFY(dlg.lUpdate->text().endsWith(" GMT"));
    QVERIFY(dlg.nUpdate->text().endsWith(" GMT"));
    // The next update is a real date, so it must not fall back to the epoch year.
    QVERIFY(!dlg.nUpdate->text().contains("1970"));
    QCOMPARE(dlg.issuer->rfc2253Line->text(), QString("O=Example,CN=Test CA"));
    QVERIFY2(dlg.v3extensions->toPlainText().contains("CRL Number"),
             qPrintable(dlg.v3extensions->toPlainText()));

    QCOMPARE(dlg.certList->headerItem()->text(0), QString::fromUtf8("名称"));
    QCOMPARE(dlg.certList->headerItem()->text(1), QString::fromUtf8("序列号"));
    QCOMPARE(dlg.certList->headerItem()->text(2), QString::fromUtf8("吊销状态"));
    QCOMPARE(dlg.certList->topLevelItemCount(), 3);
    // Three entries lead to three look-ups.
    QCOMPARE(lookups, 3);
    // Serial 63 has no certificate and shows the translated unknown-certificate text. Revocation
    // dates are shown as date and GMT.
    const QStringList names = { "leaf2", "leaf3", QString::fromUtf8("未知的证书") };
    const QStringList serials = { "02", "03", "63" };
    const QStringList dates = { "2024-03-01 GMT", "2024-03-02 GMT", "2024-03-03 GMT" };
    for (int i = 0; i < 3; i++) {
        QTreeWidgetItem *row = dlg.certList->topLevelItem(i);
        QCOMPARE(row->text(0), names[i]);
        QCOMPARE(row->text(1), serials[i]);
        QCOMPARE(row->text(2), dates[i]);
        QVERIFY(!row->icon(0).isNull());
    }

    // The issuer's name is the link the list connects.
    QSignalSpy spy(dlg.issuerIntName, &ClickLabel::doubleClicked);
    // A double click on the issuer's name emits its internal name.
    QTest::mouseDClick(dlg.issuerIntName, Qt::LeftButton);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), QString("Test CA"));
}

// Internal names are often long; the entry list shows them whole.
void tst_key_req_dialogs::crlDetailFitsLongNames()
{
    // The CA's name is not set, so only the leaf's long name is used.
    std::unique_ptr<pki_crl> crl(opensslCrl());
    QVERIFY(crl);
    auto ca = loadCert("ca.pem");
    crl->setIssuer(ca.get());
    auto leaf = loadCert("leaf2.pem");
    // The name is far longer than a column's first width, so the column must grow to fit it.
    leaf->setIntName(QString("A leaf certificate with a name far longer than the column's first width"));
    leaf->verifySigner(ca.get());
    CrlDetail dlg(nullptr);
    // Matches on serial alone and ignores the issuer.
    dlg.setCertLookup([&](pki_x509 *, const a1int &serial) -> pki_base * {
        return serial == leaf->getSerial() ? leaf.get() : nullptr;
    });
    dlg.setCrl(crl.get());
    // Each column must be at least as wide as the text of each cell in it.
    for (int i = 0; i < dlg.certList->topLevelItemCount(); i++) {
        const QTreeWidgetItem *row = dlg.certList->topLevelItem(i);
        for (int c = 0; c < 3; c++)
            QVERIFY(dlg.certList->columnWidth(c) >=
                    dlg.certList->fontMetrics().horizontalAdvance(row->text(c)));
    }
}

void tst_key_req_dialogs::crlDetailWrongIssuerKey()
{
    // The list was signed by ca, not by the issuer given here.
    std::unique_ptr<pki_crl> crl(opensslCrl());
    QVERIFY(crl);
    auto other = loadCert("other.pem");
    other->setIntName("Other CA");
    // The wrong CA is still set as issuer, so its name shows in green while the signature check
    // fails.
    crl->setIssuer(other.get());
    CrlDetail dlg(nullptr);
    // No look-up is installed, so every entry is unknown.
    dlg.setCrl(crl.get());
    QCOMPARE(dlg.issuerIntName->text(), QString("Other CA"));
    QCOMPARE(textColour(dlg.issuerIntName), green);
    // The signature label shows the translated failure text in red.
    QCOMPARE(dlg.signCheck->text(), QString::fromUtf8("失败"));
    QCOMPARE(textColour(dlg.signCheck), red);
    // Without a lookup every revoked certificate is unknown.
    QCOMPARE(dlg.certList->topLevelItemCount(), 3);
    QCOMPARE(dlg.certList->topLevelItem(0)->text(0), QString::fromUtf8("未知的证书"));
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_key_req_dialogs::crlDetailWithoutIssuer()
{
    std::unique_ptr<pki_crl> crl(opensslCrl());
    QVERIFY(crl);
    // Counts calls to show that no look-up happens without an issuer.
    int lookups = 0;
    CrlDetail dlg(nullptr);
    dlg.setCertLookup([&](pki_x509 *, const a1int &) -> pki_base * {
        lookups++;
        return nullptr;
    });
    // No issuer is set, so the signature cannot be checked and the issuer label is disabled.
    dlg.setCrl(crl.get());
    // The issuer label shows the translated unknown-issuer text, disabled and without a tool tip.
    QCOMPARE(dlg.issuerIntName->text(), QString::fromUtf8("未知签发者"));
    QVERIFY(!dlg.issuerIntName->isEnabled());
    QVERIFY(dlg.issuerIntName->toolTip().isEmpty());
    QCOMPARE(dlg.signCheck->text(), QString::fromUtf8("不能验证"));
    QVERIFY(!dlg.signCheck->isEnabled());
    // No look-up without an issuing certificate.
    QCOMPARE(lookups, 0);
    // The list keeps all three entries, each shown as unknown.
    QCOMPARE(dlg.certList->topLevelItemCount(), 3);
    for (int i = 0; i < 3; i++)
        QCOMPARE(dlg.certList->topLevelItem(i)->text(0), QString::fromUtf8("未知的证书"));
    // A disabled issuer label must not emit doubleClicked.
    QSignalSpy spy(dlg.issuerIntName, &ClickLabel::doubleClicked);
    QTest::mouseDClick(dlg.issuerIntName, Qt::LeftButton);
    QCOMPARE(spy.count(), 0);
}

void tst_key_req_dialogs::crlDetailWithoutNextUpdate()
{
    // A version 1 list without next update and without entries, made
    // with the library.
    const QByteArray caKeyPem = TestFiles::readAll(path("ca.key"));
    // ca.key was written next to ca.pem when initTestCase made the CA.
    BioPtr in(BIO_new_mem_buf(caKeyPem.constData(), int(caKeyPem.size())));
    EvpPkeyPtr caKey(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    QVERIFY(caKey);
    auto ca = loadCert("ca.pem");
    // No version is set and no entries are added, so the list is version 1 and empty.
    X509_CRL *raw = X509_CRL_new();
    // The issuer name is taken from the CA certificate, so the CA's key verifies the signature.
    X509_CRL_set_issuer_name(raw, X509_get_subject_name(ca->getCert()));
    // The last update is set from seconds since the epoch, and no next update is set at all.
    ASN1_TIME *last = ASN1_TIME_set(nullptr, 1700000000);
    X509_CRL_set1_lastUpdate(raw, last);
    ASN1_TIME_free(last);
    // X509_CRL_sign returns the signature size, so only a positive result means success.
    QVERIFY(X509_CRL_sign(raw, caKey.get(), EVP_sha256()) > 0);
    // Resetting the BIO after writing flushes and closes the file before it is loaded.
    BioPtr out(BIO_new_file(path("nonext.crl").toLocal8Bit().constData(), "w"));
    PEM_write_bio_X509_CRL(out.get(), raw);
    out.reset();
    X509_CRL_free(raw);

    // A stack item, owned here, loaded from the file just written.
    pki_crl crl;
    crl.loadFromFile(path("nonext.crl"));
    // With the right issuer set, the signature check shows green.
    crl.setIssuer(ca.get());
    CrlDetail dlg(nullptr);
    dlg.setCrl(&crl);
    shot(&dlg, "crl-nonext", dlg.tabview);
    QCOMPARE(textColour(dlg.signCheck), green);
    // Version 1 is shown as 01.
    QCOMPARE(dlg.version->text(), QString("01"));
    QCOMPARE(dlg.lUpdate->text(), QString("Nov 14 22:13:20 2023 GMT"));
    // No next update: no stand-in date of 1970.
    QCOMPARE(dlg.nUpdate->text(), QString());
    // No entries give no rows, but the list keeps its three columns.
    QCOMPARE(dlg.certList->topLevelItemCount(), 0);
    // The columns exist even when the list is empty.
    QCOMPARE(dlg.certList->columnCount(), 3);
    QCOMPARE(dlg.v3extensions->toPlainText(), QString());
    // The page count does not depend on whether the list has entries or extensions.
    QCOMPARE(dlg.tabview->count(), 4);
}

// Creates the application and runs every private slot, and the moc include is needed because the
// Q_OBJECT class is declared in this source file.
QTEST_MAIN(tst_key_req_dialogs)
#include "tst_key_req_dialogs.moc"
