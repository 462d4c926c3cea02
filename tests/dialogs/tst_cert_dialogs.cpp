/*
 * Drives the certificate detail, renewal and export dialogs and two plain forms with real
 * certificates that the openssl tool makes in a temporary directory. initTestCase builds a CA, a
 * leaf and variants of the leaf (no key, public key only, revoked, expired, not yet valid,
 * untrusted, full of extensions), plus one whose signer is absent. It files them by short name in
 * certs, where data rows look them up. The installed ScriptedShell gives the working directory.
 * init turns every message box into an entry of boxes, answered with 0, so tests can check
 * warnings without a window waiting. whenModal clicks through dialogs that run with exec().
 */
#include <QtTest>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "CertDetail.h"
#include "CertExtend.h"
#include "ExportCert.h"
#include "MessageBox.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "ui_CaProperties.h"
#include "ui_TrustState.h"

namespace {

// The colours a dialog gives a good state and a bad state; they are compared exactly, so any other
// shade fails.
const QColor green(32, 192, 32);
const QColor red(192, 32, 32);

// The colour text is drawn in while the window is active; the green and red checks compare against
// this one.
QColor textColour(const QWidget *w)
{
    return w->palette().color(QPalette::Active, QPalette::WindowText);
}

// at(2024, 3, 4, 5, 6, 7) gives the a1time for that day at 05:06:07; without the last three
// numbers the time is 00:00:00.
a1time at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0)
{
    a1time t;
    t.setDateTime(y, mo, d, h, mi, s);
    return t;
}

// What a Validity editor holds, as a QDateTime for exact comparisons.
QDateTime shown(const Validity *v)
{
    return v->dateTime();
}

// Runs f on the first modal widget that shows up while the caller runs its
// own modal loop.
void whenModal(std::function<void(QWidget *)> f)
{
    // Parented to the application, so it outlives the caller's stack frame. It polls every 20 ms
    // from whichever event loop is running, including the one exec() starts after whenModal
    // returns.
    auto *timer = new QTimer(qApp);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, f]() {
        // The timer is stopped and queued for deletion before f runs, so f runs only once, even if
        // it opens another modal loop.
        if (QWidget *w = QApplication::activeModalWidget()) {
            timer->stop();
            timer->deleteLater();
            f(w);
        }
    });
    timer->start();
}

// With ROZI_SCREENSHOT_DIR set, the filled dialog is saved there as a
// picture, for a look by eye; nothing is compared.
void snapshot(QWidget *w, const QString &name)
{
    const QString dir = qEnvironmentVariable("ROZI_SCREENSHOT_DIR");
    if (dir.isEmpty())
        return;
    // A hidden widget is shown for the grab, and processEvents lets it lay out and paint. It is
    // hidden again afterwards, so a test's later visibility checks see the state the test set.
    const bool wasVisible = w->isVisible();
    w->show();
    QApplication::processEvents();
    // The file is dlgcert-<name>.png; for the leaf row of detailFields that is
    // dlgcert-detail-leaf.png.
    w->grab().save(dir + "/dlgcert-" + name + ".png");
    if (!wasVisible)
        w->hide();
}

} // namespace

// QtTest runs the private slots in the order they are declared. Each _data slot fills a table, and
// its test runs once per row; init and cleanup wrap every test.
class tst_cert_dialogs : public QObject
{
    Q_OBJECT

private slots:
    // Runs once, before all tests, and makes every file and certificate the tests share.
    void initTestCase();
    void init();
    void cleanup();

    // Certificate detail.
    void detailFields_data();
    void detailFields();
    void detailNameLabels_data();
    void detailNameLabels();
    void detailTrustFollowsTheChain();
    void detailFingerprintsMatchOpenssl();
    void detailShowsValuesWhole();
    void detailExtensionsAreEscaped();
    void detailNamesArePlainText();
    void detailIgnoresStaleErrors();
    void detailErrorStopsFilling();

    // Renewal.
    void extendPresetPeriod();
    void extendCalculator_data();
    void extendCalculator();
    void extendRefusesHugeCount();
    void extendCountValidator();
    void extendAccept_data();
    void extendAccept();
    void extendCancel();
    void extendMidnightZeroIsRefused();

    // Export.
    void exportRows_data();
    void exportRows();
    void exportSuffix_data();
    void exportSuffix();
    void exportSuffixOnlyOnPick();
    void exportBrowse_data();
    void exportBrowse();
    void exportAcceptResolvesName_data();
    void exportAcceptResolvesName();

    // The trust and issuer-properties forms.
    void trustStateForm();
    void caPropertiesForm();

private:
    // A file in the temporary directory: path("leaf.pem") is <dir>/leaf.pem.
    QString path(const QString &name) const { return dir.path() + "/" + name; }
    // Reads <name>.pem or <name>.key from the directory and gives the object its internal name.
    std::unique_ptr<pki_x509> loadCert(const QString &name, const QString &intName);
    std::unique_ptr<pki_key> loadKey(const QString &name, const QString &intName);
    // A copy of the leaf certificate with another validity, signed by the CA.
    std::unique_ptr<pki_x509> leafValidFor(const a1time &from, const a1time &to,
                                           const QString &intName);

    // Deleted together with its files when the test object goes.
    QTemporaryDir dir;
    // Installed as the shell bridge; tests set its workDir for file dialogs and for resolving
    // relative names.
    ScriptedShell shell;
    // The texts of the current test's message boxes, in order; init empties it.
    QStringList boxes;

    // Owned here for the whole run; certs only points into these objects, by the short names the
    // data rows use.
    std::unique_ptr<pki_key> caKey, leafKey, leafPubKey;
    std::unique_ptr<pki_x509> ca, leaf, bareLeaf, pubLeaf, revoked, expired, notYet,
        revokedExpired, extended, orphan, untrusted;
    std::map<QString, pki_x509 *> certs;
};

std::unique_ptr<pki_x509> tst_cert_dialogs::loadCert(const QString &name, const QString &intName)
{
    auto c = std::make_unique<pki_x509>();
    c->loadFromFile(path(name + ".pem"));
    c->setIntName(intName);
    return c;
}

std::unique_ptr<pki_key> tst_cert_dialogs::loadKey(const QString &name, const QString &intName)
{
    auto k = std::make_unique<pki_key>();
    k->loadFromFile(path(name + ".key"));
    k->setIntName(intName);
    return k;
}

std::unique_ptr<pki_x509> tst_cert_dialogs::leafValidFor(const a1time &from, const a1time &to,
                                                         const QString &intName)
{
    // Re-signing after the dates change is what lets verifySigner(ca) succeed on the copy. SHA-256
    // keeps the signature algorithm that the detail rows expect.
    auto c = std::make_unique<pki_x509>(leaf.get());
    c->setNotBefore(from);
    c->setNotAfter(to);
    c->sign(caKey.get(), EVP_sha256());
    c->setIntName(intName);
    return c;
}

void tst_cert_dialogs::initTestCase()
{
    // The shell goes in before anything can ask it for a password, a working directory or an error
    // box.
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    ShellBridge::install(&shell);

    // The CA issues leaf and many; orphan has its own issuer, and wideserial signs itself.
    QVERIFY(TestPki::selfSigned(dir.path(), "ca", "/CN=Test Root CA/O=Dialogs",
                                { "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign,cRLSign" }));
    QVERIFY(TestFiles::writeAll(path("leaf.ext"), "basicConstraints=CA:FALSE\n"
                                                  "extendedKeyUsage=serverAuth\n"));
    // Serial 0x4711; leaf.ext makes it an end entity for server use.
    QVERIFY(TestPki::issued(dir.path(), "leaf", "/CN=www.example.org", "ca", 0x4711,
                            path("leaf.ext")));
    // Many extensions; the comment carries markup that must stay text.
    QVERIFY(TestFiles::writeAll(path("many.ext"),
                                "basicConstraints=critical,CA:FALSE\n"
                                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                "extendedKeyUsage=serverAuth,clientAuth\n"
                                "subjectAltName=DNS:a.example.org,DNS:b.example.org,"
                                "email:x@example.org\n"
                                "subjectKeyIdentifier=hash\n"
                                "authorityKeyIdentifier=keyid\n"
                                "nsComment=\"<b>bold</b> & <script>x</script>\"\n"
                                "crlDistributionPoints=URI:http://crl.example.org/ca.crl\n"));
    QVERIFY(TestPki::issued(dir.path(), "many", "/CN=Many Extensions", "ca", 7,
                            path("many.ext")));
    // Signed by a CA that is not at hand.
    QVERIFY(TestPki::selfSigned(dir.path(), "other", "/CN=Other CA"));
    // other.pem is never loaded, so nothing can verify orphan and its signer stays unknown.
    QVERIFY(TestPki::issued(dir.path(), "orphan", "/CN=Orphan", "other", 9));
    // A serial of 20 bytes, as openssl gives a certificate by default.
    QVERIFY(TestPki::selfSigned(dir.path(), "wideserial", "/CN=Wide Serial",
                                { "-set_serial", "0x3F665ABD49799F61D4385A35C62371FBC305B3D5" }));

    ca = loadCert("ca", "Root CA");
    caKey = loadKey("ca", "CA key");
    // A self-signed certificate verified against itself becomes its own signer. The dialog shows
    // that as self-signed (detailFields tests getSigner() == c).
    QVERIFY(ca->verifySigner(ca.get()));
    ca->linkPrivKey(caKey.get());
    ca->setTrust(trustAlways);
    ca->setEffTrust(trustAlways);

    leaf = loadCert("leaf", "Web server");
    leafKey = loadKey("leaf", "Web key");
    QVERIFY(leaf->verifySigner(ca.get()));
    leaf->linkPrivKey(leafKey.get());
    // The stored effective trust is not what the detail dialog shows. The dialog reads the chain
    // (see detailTrustFollowsTheChain), so this leaf shows as trusted through the CA.
    leaf->setEffTrust(trustInherit);

    // The same file again with no key linked, so its key label is disabled.
    bareLeaf = loadCert("leaf", "Web server, no key");
    QVERIFY(bareLeaf->verifySigner(ca.get()));
    bareLeaf->setEffTrust(trustInherit);

    pubLeaf = loadCert("leaf", "Web server, public key");
    leafPubKey.reset(leaf->getPubKey());
    leafPubKey->setIntName("public only");
    QVERIFY(leafPubKey->isPubKey());
    // A key without its private part counts as none: the pubLeaf row expects the same key label as
    // bareLeaf.
    pubLeaf->linkPrivKey(leafPubKey.get());
    QVERIFY(pubLeaf->verifySigner(ca.get()));
    pubLeaf->setEffTrust(trustInherit);

    revoked = loadCert("leaf", "Revoked");
    QVERIFY(revoked->verifySigner(ca.get()));
    // No effective trust is set here. Its row expects it to show as untrusted, with the date label
    // naming this revocation time.
    revoked->revoke(at(2024, 3, 4, 5, 6, 7));

    // Both ends lie well in the past here and well in the future for notYet; the two rows expect
    // the same invalid date text.
    expired = leafValidFor(at(2001, 1, 1), at(2002, 1, 1), "Expired");
    QVERIFY(expired->verifySigner(ca.get()));
    expired->setEffTrust(trustInherit);
    notYet = leafValidFor(at(2090, 1, 1), at(2095, 1, 1), "Not yet valid");
    QVERIFY(notYet->verifySigner(ca.get()));
    notYet->setEffTrust(trustInherit);
    revokedExpired = leafValidFor(at(2001, 1, 1), at(2002, 1, 1), "Revoked and expired");
    // Revoked within its already expired period; its row shows the revocation, not the expiry.
    revokedExpired->revoke(at(2001, 6, 1));

    extended = loadCert("many", "Many");
    QVERIFY(extended->verifySigner(ca.get()));
    extended->setEffTrust(trustInherit);
    orphan = loadCert("orphan", "Orphan");
    orphan->setEffTrust(trustNone);
    untrusted = loadCert("leaf", "Untrusted");
    QVERIFY(untrusted->verifySigner(ca.get()));
    // Its own setting refuses trust, and the CA it verifies against does not lift that.
    untrusted->setTrust(trustNone);
    untrusted->setEffTrust(trustNone);

    certs = { { "ca", ca.get() },           { "leaf", leaf.get() },
              { "bareLeaf", bareLeaf.get() }, { "pubLeaf", pubLeaf.get() },
              { "revoked", revoked.get() }, { "expired", expired.get() },
              { "notYet", notYet.get() },   { "revokedExpired", revokedExpired.get() },
              { "extended", extended.get() }, { "orphan", orphan.get() },
              { "untrusted", untrusted.get() } };
}

void tst_cert_dialogs::init()
{
    // Each test starts with an empty OpenSSL error queue; detailIgnoresStaleErrors queues an error
    // itself after this point.
    ERR_clear_error();
    boxes.clear();
    // Every box is recorded and answered with 0 at once, so none waits for a click and tests can
    // compare boxes with the texts they expect.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_cert_dialogs::cleanup()
{
    // Message boxes behave normally again between tests.
    MessageBox::setAnswerer(nullptr);
}

// --- certificate detail ------------------------------------------------------

void tst_cert_dialogs::detailFields_data()
{
    // One row per certificate: the texts of the key and signer labels and whether each is enabled,
    // the trust text, the date text, whether the date is drawn green, and how many tabs the dialog
    // keeps.
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QString>("keyText");
    QTest::addColumn<bool>("keyEnabled");
    QTest::addColumn<QString>("signerText");
    QTest::addColumn<bool>("signerEnabled");
    QTest::addColumn<QString>("trustText");
    QTest::addColumn<QString>("dateText");
    QTest::addColumn<bool>("dateGood");
    QTest::addColumn<int>("tabs");

    const QString valid = QString::fromUtf8("有效");
    const QString invalid = QString::fromUtf8("失效");
    const QString none = QString::fromUtf8("无效");
    const QString trusted = QString::fromUtf8("信任");
    QTest::newRow("self-signed CA") << "ca" << "CA key" << true << QString::fromUtf8("自签署")
                                    << true << trusted << valid << true << 4;
    QTest::newRow("leaf with key") << "leaf" << "Web key" << true << "Root CA" << true
                                   << trusted << valid << true << 4;
    QTest::newRow("leaf without key") << "bareLeaf" << none << false << "Root CA" << true
                                      << trusted << valid << true << 4;
    QTest::newRow("leaf with public key") << "pubLeaf" << none << false << "Root CA" << true
                                          << trusted << valid << true << 4;
    // orphan, made without an extension file, is the only row with three tabs: the extensions tab
    // is dropped when there are no extensions.
    QTest::newRow("signer unknown") << "orphan" << none << false
                                    << QString::fromUtf8("签署者未知") << false
                                    << QString::fromUtf8("不信任") << valid << true << 3;
    QTest::newRow("not trusted") << "untrusted" << none << false << "Root CA" << true
                                 << QString::fromUtf8("不信任") << valid << true << 4;
    // The date text is a fixed prefix followed by the revocation time in toReadable form, so it
    // must match the time revoke() got in initTestCase.
    QTest::newRow("revoked") << "revoked" << none << false << "Root CA" << true
                             << QString::fromUtf8("不信任")
                             << QString::fromUtf8("吊销：") + at(2024, 3, 4, 5, 6, 7).toReadable()
                             << false << 4;
    // The copies of the leaf keep its key.
    QTest::newRow("revoked and expired")
        << "revokedExpired" << "Web key" << true << "Root CA" << true << QString::fromUtf8("不信任")
        << QString::fromUtf8("吊销：") + at(2001, 6, 1).toReadable() << false << 4;
    QTest::newRow("expired") << "expired" << "Web key" << true << "Root CA" << true << trusted
                             << invalid << false << 4;
    QTest::newRow("not yet valid") << "notYet" << "Web key" << true << "Root CA" << true << trusted
                                   << invalid << false << 4;
    QTest::newRow("many extensions") << "extended" << none << false << "Root CA" << true
                                     << trusted << valid << true << 4;
}

void tst_cert_dialogs::detailFields()
{
    QFETCH(QString, cert);
    QFETCH(QString, keyText);
    QFETCH(bool, keyEnabled);
    QFETCH(QString, signerText);
    QFETCH(bool, signerEnabled);
    QFETCH(QString, trustText);
    QFETCH(QString, dateText);
    QFETCH(bool, dateGood);
    QFETCH(int, tabs);

    // certs.at throws for a name the map lacks, so a mistyped row fails instead of testing
    // nothing.
    pki_x509 *c = certs.at(cert);
    CertDetail dlg(nullptr);
    dlg.setCert(c);
    // Filling shows no box; any that did appear are printed with the failure.
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));

    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("证书明细"));
    QCOMPARE(dlg.descr->text(), c->getIntName());
    QVERIFY(dlg.descr->isReadOnly());

    QCOMPARE(dlg.privKey->text(), keyText);
    QCOMPARE(dlg.privKey->isEnabled(), keyEnabled);
    // A tooltip appears exactly when the label is enabled: only a linked private key offers a
    // double click.
    QCOMPARE(dlg.privKey->toolTip().isEmpty(), !keyEnabled);
    if (keyEnabled)
        QCOMPARE(textColour(dlg.privKey), green);

    QCOMPARE(dlg.signCert->text(), signerText);
    QCOMPARE(dlg.signCert->isEnabled(), signerEnabled);
    const bool selfSigned = c->getSigner() == c;
    // Only a signer that is another certificate invites a double click.
    QCOMPARE(dlg.signCert->toolTip().isEmpty(), !signerEnabled || selfSigned);
    if (signerEnabled)
        QCOMPARE(textColour(dlg.signCert), green);

    QCOMPARE(dlg.trustState->text(), trustText);
    // Green only for the trusted text, red for every other.
    QCOMPARE(textColour(dlg.trustState), trustText == QString::fromUtf8("信任") ? green : red);
    QVERIFY(dlg.trustState->toolTip().isEmpty());

    QCOMPARE(dlg.serialNr->text(), c->getSerial().toHex());
    QCOMPARE(dlg.sigAlgo->text(), QString("sha256WithRSAEncryption"));
    QCOMPARE(dlg.notBefore->text(), c->getNotBefore().toReadable());
    QCOMPARE(dlg.notAfter->text(), c->getNotAfter().toReadable());
    QCOMPARE(dlg.dateValid->text(), dateText);
    QCOMPARE(textColour(dlg.dateValid), dateGood ? green : red);
    QVERIFY(dlg.dateValid->toolTip().isEmpty());

    // The status tab opens first; tab texts carry their & shortcuts, so the comparisons include
    // them.
    QCOMPARE(dlg.tabwidget->count(), tabs);
    QCOMPARE(dlg.tabwidget->currentIndex(), 0);
    QCOMPARE(dlg.tabwidget->tabText(0), QString::fromUtf8("状态(&T)"));
    QCOMPARE(dlg.tabwidget->tabText(1), QString::fromUtf8("主题(&S)"));
    QCOMPARE(dlg.tabwidget->tabText(2), QString::fromUtf8("颁发者(&I)"));
    if (tabs == 4)
        QCOMPARE(dlg.tabwidget->tabText(3), QString::fromUtf8("扩展项(&E)"));

    snapshot(&dlg, "detail-" + cert);
    // Only the many-extensions row also grabs its extensions and subject tabs.
    if (cert == "extended") {
        dlg.tabwidget->setCurrentIndex(3);
        snapshot(&dlg, "detail-extensions");
        dlg.tabwidget->setCurrentIndex(1);
        snapshot(&dlg, "detail-subject");
    }
}

void tst_cert_dialogs::detailNameLabels_data()
{
    QTest::addColumn<QString>("cert");
    QTest::addColumn<QStringList>("keyLookups");
    QTest::addColumn<QStringList>("signerLookups");

    // What each double click hands to a lookup: the key's name, the signer's name, or nothing.
    QTest::newRow("leaf: key and signer") << "leaf" << QStringList{ "Web key" }
                                          << QStringList{ "Root CA" };
    // "自签署" is no item's name: nothing is looked up.
    QTest::newRow("self-signed") << "ca" << QStringList{ "CA key" } << QStringList();
    // Without a linked key or a known signer, both labels stay silent.
    QTest::newRow("no key, signer unknown") << "orphan" << QStringList() << QStringList();
}

void tst_cert_dialogs::detailNameLabels()
{
    QFETCH(QString, cert);
    QFETCH(QStringList, keyLookups);
    QFETCH(QStringList, signerLookups);

    CertDetail dlg(nullptr);
    dlg.setCert(certs.at(cert));
    // Connected as the certificate list connects them.
    QStringList keys, signers;
    connect(dlg.privKey, &ClickLabel::doubleClicked, this, [&keys](QString s) { keys << s; });
    connect(dlg.signCert, &ClickLabel::doubleClicked, this,
            [&signers](QString s) { signers << s; });
    // Neither state label ever names an item.
    QSignalSpy trustSpy(dlg.trustState, &ClickLabel::doubleClicked);
    QSignalSpy dateSpy(dlg.dateValid, &ClickLabel::doubleClicked);
    dlg.show();
    // The window must be exposed for the simulated double clicks to reach the labels.
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));

    // One double click on each of the four labels, so each list below holds at most one entry per
    // label.
    for (QWidget *w : { static_cast<QWidget *>(dlg.privKey), static_cast<QWidget *>(dlg.signCert),
                        static_cast<QWidget *>(dlg.trustState),
                        static_cast<QWidget *>(dlg.dateValid) })
        QTest::mouseDClick(w, Qt::LeftButton);

    QCOMPARE(keys, keyLookups);
    QCOMPARE(signers, signerLookups);
    // The state labels do emit, once each; only the signals of the two name labels feed a lookup
    // here.
    QCOMPARE(trustSpy.count(), 1);
    QCOMPARE(dateSpy.count(), 1);
}

// The detail dialog says what the chain says now, not what was last
// computed: a signer's setting changed since then counts at once.
void tst_cert_dialogs::detailTrustFollowsTheChain()
{
    auto root = loadCert("ca", "Root again");
    auto below = loadCert("leaf", "Below");
    QVERIFY(root->verifySigner(root.get()));
    QVERIFY(below->verifySigner(root.get()));
    root->setTrust(trustAlways);
    below->setTrust(trustInherit);
    // Before the change, below inherits and root is trusted, so the chain gives trustAlways.
    QCOMPARE(below->calcEffTrust(), int(trustAlways));

    // Nothing recomputes or stores below's effective trust between the two dialogs; only reading
    // the chain again can notice root's change.
    root->setTrust(trustNone);
    CertDetail dlg(nullptr);
    dlg.setCert(below.get());
    QCOMPARE(dlg.trustState->text(), QString::fromUtf8("不信任"));

    root->setTrust(trustAlways);
    CertDetail again(nullptr);
    again.setCert(below.get());
    QCOMPARE(again.trustState->text(), QString::fromUtf8("信任"));
}

void tst_cert_dialogs::detailFingerprintsMatchOpenssl()
{
    CertDetail dlg(nullptr);
    dlg.setCert(leaf.get());
    // For each digest, openssl prints a line with '=' before the fingerprint. The part after the
    // first '=' must equal the label exactly, colons and letter case included.
    for (const char *md : { "md5", "sha1" }) {
        const QByteArray out = TestFiles::runOpenssl(
            { "x509", "-in", "leaf.pem", "-noout", "-fingerprint", QString("-") + md },
            dir.path());
        QVERIFY(!out.isNull());
        const QString expected = QString::fromLatin1(out.trimmed()).section('=', 1);
        const QString shownText = qstrcmp(md, "md5") == 0 ? dlg.fpMD5->text() : dlg.fpSHA1->text();
        QCOMPARE(shownText, expected);
    }
    // 16 MD5 bytes give 32 hex digits plus 15 colons, 47 characters; 20 SHA-1 bytes give 40 digits
    // plus 19 colons, 59 characters.
    QCOMPARE(dlg.fpMD5->text().size(), 47);
    QCOMPARE(dlg.fpSHA1->text().size(), 59);
}

// Shown at the size it opens with, no value is cut: every label is at
// least as wide as its text (a SHA1 fingerprint, a 20-byte serial).
void tst_cert_dialogs::detailShowsValuesWhole()
{
    // The widest serial the test has, so the serial label's width is tested at its worst case.
    auto wide = loadCert("wideserial", "Wide serial");
    CertDetail dlg(nullptr);
    dlg.setCert(wide.get());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QCOMPARE(dlg.fpSHA1->text().size(), 59);
    QCOMPARE(dlg.serialNr->text().size(), 40);
    for (QLabel *l : { static_cast<QLabel *>(dlg.fpSHA1), static_cast<QLabel *>(dlg.fpMD5),
                       static_cast<QLabel *>(dlg.serialNr), static_cast<QLabel *>(dlg.notBefore),
                       static_cast<QLabel *>(dlg.notAfter), static_cast<QLabel *>(dlg.sigAlgo) }) {
        // A label narrower than its size hint would cut its text; the failure message names the
        // label and both widths.
        QVERIFY2(l->width() >= l->sizeHint().width(),
                 qPrintable(QString("%1: %2 < %3").arg(l->objectName()).arg(l->width()).arg(l->sizeHint().width())));
        // Inside the window, not cut off by its edge.
        const QRect inWindow(l->mapTo(&dlg, QPoint(0, 0)), l->size());
        QVERIFY2(dlg.rect().contains(inWindow), qPrintable(l->objectName()));
    }
}

void tst_cert_dialogs::detailExtensionsAreEscaped()
{
    CertDetail dlg(nullptr);
    dlg.setCert(extended.get());
    const QString text = dlg.v3extensions->toPlainText();
    // The markup of the comment is shown as it stands, not rendered.
    QVERIFY2(text.contains("<b>bold</b> & <script>x</script>"), qPrintable(text));
    // Each extension's name appears as OpenSSL prints it.
    for (const char *name : { "X509v3 Basic Constraints", "X509v3 Key Usage",
                              "X509v3 Extended Key Usage", "X509v3 Subject Alternative Name",
                              "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier",
                              "Netscape Comment", "X509v3 CRL Distribution Points" })
        QVERIFY2(text.contains(QLatin1String(name)), name);
    QVERIFY(text.contains("DNS:b.example.org"));
    QVERIFY(dlg.v3extensions->isReadOnly());
    // Nothing of the comment became a bold run of its own.
    QTextCursor cursor = dlg.v3extensions->document()->find("bold");
    QVERIFY(!cursor.isNull());
    QVERIFY(cursor.charFormat().fontWeight() <= QFont::Normal);
}

void tst_cert_dialogs::detailNamesArePlainText()
{
    // Internal names come from files and operators; markup in them is text.
    std::unique_ptr<pki_x509> signer = loadCert("ca", "<i>CA</i>");
    std::unique_ptr<pki_x509> c = loadCert("leaf", "<b>marked</b>");
    QVERIFY(c->verifySigner(signer.get()));
    std::unique_ptr<pki_key> key = loadKey("leaf", "<u>key</u>");
    c->linkPrivKey(key.get());
    // The link must take effect, or the key label would fall back to the no-key text and the check
    // would prove nothing.
    QCOMPARE(c->getPrivKey(), key.get());

    CertDetail dlg(nullptr);
    dlg.setCert(c.get());
    QCOMPARE(dlg.descr->text(), QString("<b>marked</b>"));
    QCOMPARE(dlg.signCert->text(), QString("<i>CA</i>"));
    QCOMPARE(dlg.privKey->text(), QString("<u>key</u>"));
    // Every label the dialog fills uses the plain text format, not only the labels that hold
    // names.
    for (QLabel *l : { static_cast<QLabel *>(dlg.signCert), static_cast<QLabel *>(dlg.privKey),
                       static_cast<QLabel *>(dlg.trustState), static_cast<QLabel *>(dlg.serialNr),
                       static_cast<QLabel *>(dlg.sigAlgo), static_cast<QLabel *>(dlg.fpMD5),
                       static_cast<QLabel *>(dlg.fpSHA1), static_cast<QLabel *>(dlg.notBefore),
                       static_cast<QLabel *>(dlg.notAfter), static_cast<QLabel *>(dlg.dateValid) })
        QVERIFY2(l->textFormat() == Qt::PlainText, qPrintable(l->objectName()));
    // Locals are destroyed in reverse order, key before c, so the link is undone while both
    // objects still exist.
    c->unlinkPrivKey(key.get());
}

void tst_cert_dialogs::detailIgnoresStaleErrors()
{
    // An error some earlier work left queued is not this certificate's.
    CertDetail dlg(nullptr);
    // Queued just before setCert; it must neither raise a box nor stop the filling.
    ERR_raise_data(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE, "stale");
    dlg.setCert(leaf.get());
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    // sigAlgo is filled after the fingerprints, as detailErrorStopsFilling shows, so a filled
    // sigAlgo means filling ran past them.
    QCOMPARE(dlg.sigAlgo->text(), QString("sha256WithRSAEncryption"));
}

void tst_cert_dialogs::detailErrorStopsFilling()
{
    // A certificate that cannot be encoded has no fingerprint: the box says
    // so and the later fields stay as the form left them.
    pki_x509 empty("empty");
    CertDetail dlg(nullptr);
    dlg.setCert(&empty);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.first().contains(QString::fromUtf8("指纹无法计算")), qPrintable(boxes.first()));
    QCOMPARE(dlg.descr->text(), QString("empty"));
    QCOMPARE(dlg.signCert->text(), QString::fromUtf8("签署者未知"));
    QVERIFY(dlg.fpMD5->text().isEmpty());
    QVERIFY(dlg.sigAlgo->text().isEmpty());
    // Four tabs and no extension text: the step that would drop an empty extensions tab never ran.
    QCOMPARE(dlg.tabwidget->count(), 4);
    QVERIFY(dlg.v3extensions->toPlainText().isEmpty());
}

// --- renewal -----------------------------------------------------------------

void tst_cert_dialogs::extendPresetPeriod()
{
    CertExtend dlg(nullptr);
    QCOMPARE(dlg.windowTitle(), MessageBox::programTitle);
    const QDateTime from = shown(dlg.notBefore);
    const QDateTime to = shown(dlg.notAfter);
    // The period starts now, within 5 s of the test's clock reading, and lasts exactly 356 days,
    // which is 30,758,400 seconds.
    QVERIFY(qAbs(from.secsTo(QDateTime::currentDateTimeUtc())) < 5);
    QCOMPARE(from.secsTo(to), qint64(356) * 86400);
    // Three units; days is preselected and no count has been typed.
    QCOMPARE(dlg.validRange->count(), 3);
    QCOMPARE(dlg.validRange->currentText(), QString::fromUtf8("天数"));
    QVERIFY(!dlg.midnightCB->isChecked());
    QVERIFY(dlg.validNumber->text().isEmpty());
    snapshot(&dlg, "extend");
}

void tst_cert_dialogs::extendCalculator_data()
{
    // unit is the combo row: 0 for days, 1 for months, 2 for years. days is the period length the
    // row must produce.
    QTest::addColumn<QString>("count");
    QTest::addColumn<int>("unit");
    QTest::addColumn<bool>("midnight");
    QTest::addColumn<qint64>("days");

    // An empty count is taken as 0, so the start and end coincide.
    QTest::newRow("empty days: zero period") << "" << 0 << false << qint64(0);
    QTest::newRow("10 days") << "10" << 0 << false << qint64(10);
    // A month counts as 30 days and a year as 365: 2 months give 60 days, with no calendar months
    // or leap days.
    QTest::newRow("2 months") << "2" << 1 << false << qint64(60);
    QTest::newRow("1 year") << "1" << 2 << false << qint64(365);
    // Midnight trims one day: 1 year starts at 00:00:00 today and ends at 23:59:59 on the 364th
    // day after it, which is 365 days less one second.
    QTest::newRow("1 year, midnight") << "1" << 2 << true << qint64(364);
    QTest::newRow("1 month, midnight") << "1" << 1 << true << qint64(29);
    // Far past 2038 and 2050: nothing is capped.
    QTest::newRow("40 years") << "40" << 2 << false << qint64(40 * 365);
    // 100 × 365 − 1 = 36,499 days.
    QTest::newRow("100 years, midnight") << "100" << 2 << true << qint64(100 * 365 - 1);
}

void tst_cert_dialogs::extendCalculator()
{
    QFETCH(QString, count);
    QFETCH(int, unit);
    QFETCH(bool, midnight);
    QFETCH(qint64, days);

    CertExtend dlg(nullptr);
    dlg.validNumber->setText(count);
    dlg.validRange->setCurrentIndex(unit);
    dlg.midnightCB->setChecked(midnight);
    QTest::mouseClick(dlg.applyTime, Qt::LeftButton);
    // Applying any of these counts shows no box.
    QVERIFY(boxes.isEmpty());

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime from = shown(dlg.notBefore);
    const QDateTime to = shown(dlg.notAfter);
    // With midnight, the start is today's 00:00:00 UTC and the end is today plus days at 23:59:59,
    // so 1 month ends on day 29 at 23:59:59.
    if (midnight) {
        QCOMPARE(from, QDateTime(now.date(), QTime(0, 0, 0), Qt::UTC));
        QCOMPARE(to, QDateTime(now.date().addDays(days), QTime(23, 59, 59), Qt::UTC));
    } else {
        QVERIFY(qAbs(from.secsTo(now)) < 5);
        // The calculator reads the clock once per end: a second may tick
        // between the two readings.
        const qint64 length = from.secsTo(to);
        QVERIFY2(length >= days * 86400 && length <= days * 86400 + 1,
                 qPrintable(QString::number(length)));
    }
    // What the list reads is what the editors show, in any century.
    const a1time end = dlg.notAfter->toA1time();
    // The raw text starts with a four-digit year, as the extendAccept rows show, so its first
    // eight characters are the end date.
    QCOMPARE(end.toRawText().left(8), to.toString("yyyyMMdd"));
    dlg.show();
    // Every period computed here is one that accept() takes.
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
}

void tst_cert_dialogs::extendRefusesHugeCount()
{
    CertExtend dlg(nullptr);
    const QDateTime from = shown(dlg.notBefore);
    const QDateTime to = shown(dlg.notAfter);
    // Even 10000 years, far inside integer range, is refused like the 11- and 18-digit counts.
    // Each time exactly one box appears and neither editor changes.
    for (const QString count : { "10000", "99999999999", "999999999999999999" }) {
        boxes.clear();
        dlg.validNumber->setText(count);
        dlg.validRange->setCurrentIndex(2);
        dlg.applyTimeDiff();
        QCOMPARE(boxes, QStringList(QString::fromUtf8("时间误差太大\n须进行手工设置。")));
        QCOMPARE(shown(dlg.notBefore), from);
        QCOMPARE(shown(dlg.notAfter), to);
    }
}

void tst_cert_dialogs::extendCountValidator()
{
    CertExtend dlg(nullptr);
    dlg.show();
    // Only digits survive typing: "1-2a 3.4" leaves 1234.
    QTest::keyClicks(dlg.validNumber, "1-2a 3.4");
    QCOMPARE(dlg.validNumber->text(), QString("1234"));
    dlg.validNumber->clear();
    // At most 18 digits stay: of the 20 typed, the last two are dropped.
    QTest::keyClicks(dlg.validNumber, "12345678901234567890");
    QCOMPARE(dlg.validNumber->text(), QString("123456789012345678"));
}

void tst_cert_dialogs::extendAccept_data()
{
    // rawFrom and rawTo are the dates as toRawText gives them, with four-digit years and a
    // trailing Z; they are empty for refused rows.
    QTest::addColumn<QDateTime>("from");
    QTest::addColumn<QDateTime>("to");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("rawFrom");
    QTest::addColumn<QString>("rawTo");

    auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    };
    QTest::newRow("ordinary") << utc(2030, 1, 1, 12, 0, 0) << utc(2031, 1, 1, 12, 0, 0) << true
                              << "20300101120000Z" << "20310101120000Z";
    // A period of zero length is still accepted; only an end before the start is refused.
    QTest::newRow("zero length") << utc(2030, 1, 1, 0, 0, 0) << utc(2030, 1, 1, 0, 0, 0) << true
                                 << "20300101000000Z" << "20300101000000Z";
    // The years 2038 and 2050 in the middle of a period change nothing: both rows keep four-digit
    // years in their raw form.
    QTest::newRow("across 2038 and 2050")
        << utc(2037, 12, 31, 0, 0, 0) << utc(2051, 6, 30, 23, 59, 59) << true
        << "20371231000000Z" << "20510630235959Z";
    QTest::newRow("far future") << utc(2060, 1, 1, 0, 0, 0) << utc(9999, 12, 31, 23, 59, 59)
                                << true << "20600101000000Z" << "99991231235959Z";
    // An end one second before the start is enough to be refused.
    QTest::newRow("end one second early") << utc(2030, 1, 1, 0, 0, 0)
                                          << utc(2029, 12, 31, 23, 59, 59) << false << "" << "";
    QTest::newRow("end before start after 2050") << utc(2060, 1, 1, 0, 0, 0)
                                                 << utc(2055, 1, 1, 0, 0, 0) << false << "" << "";
}

void tst_cert_dialogs::extendAccept()
{
    QFETCH(QDateTime, from);
    QFETCH(QDateTime, to);
    QFETCH(bool, accepted);
    QFETCH(QString, rawFrom);
    QFETCH(QString, rawTo);

    CertExtend dlg(nullptr);
    dlg.notBefore->setDateTime(from);
    dlg.notAfter->setDateTime(to);
    // Queued before exec(), it fires inside the dialog's own event loop.
    whenModal([](QWidget *w) {
        auto *d = qobject_cast<CertExtend *>(w);
        QTest::mouseClick(d->PushButton2, Qt::LeftButton);
        // A refused period keeps the dialog open; leave it by cancelling.
        if (d->isVisible())
            QTest::mouseClick(d->PushButton3, Qt::LeftButton);
    });
    const int result = dlg.exec();
    QCOMPARE(result == QDialog::Accepted, accepted);
    // A refused period gives exactly one box; an accepted one gives none.
    QCOMPARE(boxes.size(), accepted ? 0 : 1);
    if (!accepted) {
        QCOMPARE(boxes.first(), QString::fromUtf8("失效日期比生效日期还早！"));
        // The operator's dates are still there to correct.
        QCOMPARE(shown(dlg.notBefore), from);
        QCOMPARE(shown(dlg.notAfter), to);
        return;
    }
    QCOMPARE(dlg.notBefore->toA1time().toRawText(), rawFrom);
    QCOMPARE(dlg.notAfter->toA1time().toRawText(), rawTo);
    // A certificate takes such dates as they are, 2050 and later included.
    pki_x509 c(leaf.get());
    c.setNotBefore(dlg.notBefore->toA1time());
    c.setNotAfter(dlg.notAfter->toA1time());
    c.sign(caKey.get(), EVP_sha256());
    QCOMPARE(c.getNotAfter().toRawText(), rawTo);
    QVERIFY(!(c.getNotAfter() < c.getNotBefore()));
}

void tst_cert_dialogs::extendCancel()
{
    CertExtend dlg(nullptr);
    dlg.validNumber->setText("5");
    // A computed period is no reason to accept: cancelling still rejects.
    whenModal([](QWidget *w) {
        auto *d = qobject_cast<CertExtend *>(w);
        QTest::mouseClick(d->applyTime, Qt::LeftButton);
        QTest::mouseClick(d->PushButton3, Qt::LeftButton);
    });
    QCOMPARE(dlg.exec(), int(QDialog::Rejected));
}

void tst_cert_dialogs::extendMidnightZeroIsRefused()
{
    // Whole days and no count: the end (last second of yesterday) lies
    // before the start (midnight today), which no certificate should carry.
    CertExtend dlg(nullptr);
    dlg.validNumber->setText("0");
    dlg.midnightCB->setChecked(true);
    dlg.applyTimeDiff();
    // secsTo gives −1: one second back from the start to the end.
    QCOMPARE(shown(dlg.notBefore).secsTo(shown(dlg.notAfter)), qint64(-1));
    dlg.show();
    // accept() refuses the period: the dialog stays visible with one box, and reject() then closes
    // it.
    dlg.accept();
    QVERIFY(dlg.isVisible());
    QCOMPARE(boxes, QStringList(QString::fromUtf8("失效日期比生效日期还早！")));
    dlg.reject();
}

// --- export ------------------------------------------------------------------

void tst_cert_dialogs::exportRows_data()
{
    QTest::addColumn<bool>("withKey");
    QTest::addColumn<QStringList>("rows");

    // Nine rows export the certificate alone; a linked key adds four more rows, appended after
    // them, that export the key too.
    const QStringList plain = { "PEM",
                                QString::fromUtf8("PEM及其信任链"),
                                QString::fromUtf8("PEM所有信任的证书"),
                                QString::fromUtf8("PEM所有证书"),
                                "DER",
                                "PKCS #7",
                                QString::fromUtf8("PKCS #7及其信任链"),
                                QString::fromUtf8("PKCS #7所有信任的证书"),
                                QString::fromUtf8("PKCS #7所有证书") };
    const QStringList keyed = { "PKCS #12", QString::fromUtf8("PKCS #12及其信任链"),
                                QString::fromUtf8("PEM证书及私钥"),
                                QString::fromUtf8("PEM证书及PKCS8私钥") };
    QTest::newRow("without key") << false << plain;
    QTest::newRow("with key") << true << plain + keyed;
}

void tst_cert_dialogs::exportRows()
{
    QFETCH(bool, withKey);
    QFETCH(QStringList, rows);

    const QString name = path("Web_server.crt");
    ExportCert dlg(nullptr, name, withKey);
    QCOMPARE(dlg.windowTitle(), MessageBox::programTitle);
    QCOMPARE(dlg.filename->text(), name);
    QStringList texts;
    for (int i = 0; i < dlg.exportFormat->count(); i++)
        texts << dlg.exportFormat->itemText(i);
    QCOMPARE(texts, rows);
    QCOMPARE(dlg.exportFormat->currentIndex(), int(fmtPEM));
    // The index the list reads is the format.
    QCOMPARE(rows.indexOf("DER"), int(fmtDER));
    if (withKey)
        QCOMPARE(rows.indexOf(QString::fromUtf8("PEM证书及PKCS8私钥")), int(fmtPEMCertPKCS8));
    snapshot(&dlg, withKey ? "export-with-key" : "export");
}

void tst_cert_dialogs::exportSuffix_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("expected");

    // Each row's suffix: DER gives cer, PKCS #12 gives p12, PKCS #7 gives p7b, and PEM with key
    // gives pem. The PEM-all row shares crt, so the name stays as it is.
    QTest::newRow("crt to DER") << "/w/cert.crt" << int(fmtDER) << "/w/cert.cer";
    QTest::newRow("crt to PKCS#12") << "/w/cert.crt" << int(fmtPKCS12) << "/w/cert.p12";
    QTest::newRow("PKCS#7 chain") << "/w/cert.cer" << int(fmtPKCS7Chain) << "/w/cert.p7b";
    QTest::newRow("shared suffix") << "/w/cert.crt" << int(fmtPEMAll) << "/w/cert.crt";
    // Only the text after the last dot of the file part is replaced: a.b.crt becomes a.b.pem.
    QTest::newRow("several dots") << "/w/a.b.crt" << int(fmtPEMCertKey) << "/w/a.b.pem";
    QTest::newRow("no dot: suffix added") << "/w/cert" << int(fmtPKCS7) << "/w/cert.p7b";
    QTest::newRow("bare name without dot") << "cert" << int(fmtPKCS7) << "cert.p7b";
    QTest::newRow("dot only in directory")
        << "/w/my.certs/cert" << int(fmtDER) << "/w/my.certs/cert.cer";
    QTest::newRow("dot in directory, suffix in file")
        << "/w/my.certs/cert.crt" << int(fmtDER) << "/w/my.certs/cert.cer";
    QTest::newRow("backslash directory") << "C:\\my.certs\\cert" << int(fmtDER)
                                         << "C:\\my.certs\\cert.cer";
    // A file part that starts with a dot counts as all suffix: .crt becomes .cer.
    QTest::newRow("hidden file") << "/w/.crt" << int(fmtDER) << "/w/.cer";
    // Without a file part, nothing is added.
    QTest::newRow("empty stays empty") << "" << int(fmtDER) << "";
    QTest::newRow("directory alone") << "/w/my.certs/" << int(fmtDER) << "/w/my.certs/";
}

void tst_cert_dialogs::exportSuffix()
{
    QFETCH(QString, name);
    QFETCH(int, row);
    QFETCH(QString, expected);

    ExportCert dlg(nullptr, name, true);
    // The name keeps whatever suffix the caller gave it until a row is picked.
    QCOMPARE(dlg.filename->text(), name);
    dlg.exportFormat->setCurrentIndex(row);
    // QComboBox emits activated only for the operator's picks, not for setCurrentIndex, so the
    // test emits it itself.
    emit dlg.exportFormat->activated(row);
    QCOMPARE(dlg.filename->text(), expected);
}

void tst_cert_dialogs::exportSuffixOnlyOnPick()
{
    ExportCert dlg(nullptr, "/w/cert.crt", true);
    dlg.show();
    // A change made by program is no pick.
    dlg.exportFormat->setCurrentIndex(fmtDER);
    QCOMPARE(dlg.filename->text(), QString("/w/cert.crt"));
    // The operator picks with the keyboard: row by row, each pick applies.
    dlg.exportFormat->setCurrentIndex(fmtPEM);
    dlg.exportFormat->setFocus();
    QStringList seen;
    // Twelve Down presses walk rows 1 to 12: three more PEM rows keep crt, then come DER, four
    // PKCS #7 rows, two PKCS #12 rows and two PEM-with-key rows.
    for (int i = 0; i < 12; i++) {
        QTest::keyClick(dlg.exportFormat, Qt::Key_Down);
        seen << dlg.filename->text().section('.', -1);
    }
    QCOMPARE(seen, QStringList({ "crt", "crt", "crt", "cer", "p7b", "p7b", "p7b", "p7b", "p12",
                                 "p12", "pem", "pem" }));
    QCOMPARE(dlg.filename->text(), QString("/w/cert.pem"));
}

void tst_cert_dialogs::exportBrowse_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("expected");

    // The row's suffix replaces the picked file's suffix and is added to a picked name that has
    // none. Cancelling keeps the typed name but still gives it the row's suffix, so typed.txt
    // becomes typed.crt.
    QTest::newRow("picked name gets the row's suffix")
        << "old.crt" << int(fmtPEM) << "picked.p12" << "picked.crt";
    QTest::newRow("picked name without suffix")
        << "old.crt" << int(fmtDER) << "plain" << "plain.cer";
    QTest::newRow("cancelled: typed name gets the suffix")
        << "typed.txt" << int(fmtPEM) << "" << "typed.crt";
}

void tst_cert_dialogs::exportBrowse()
{
    QFETCH(QString, typed);
    QFETCH(int, row);
    QFETCH(QString, picked);
    QFETCH(QString, expected);

    // The working directory that the file dialog starts in, as startDir shows.
    shell.workDir = dir.path();
    ExportCert dlg(nullptr, path(typed), true);
    dlg.exportFormat->setCurrentIndex(row);
    QString startDir, caption;
    // The QFileDialog here is Qt's own widget dialog, so its file name field can be found and
    // filled by object name; accepting takes that name.
    whenModal([&](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QVERIFY(fd);
        caption = fd->windowTitle();
        startDir = fd->directory().absolutePath();
        if (picked.isEmpty()) {
            fd->reject();
        } else {
            fd->findChild<QLineEdit *>("fileNameEdit")->setText(path(picked));
            static_cast<QDialog *>(fd)->accept();
        }
    });
    // Called directly; it opens the file dialog modally, and whenModal answers that dialog.
    dlg.on_fileBut_clicked();
    QCOMPARE(caption, QString::fromUtf8("证书另存为"));
    QCOMPARE(startDir, QDir(dir.path()).absolutePath());
    QCOMPARE(dlg.filename->text(), path(expected));
}

void tst_cert_dialogs::exportAcceptResolvesName_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("expected");

    // The working directory's own path is added by the test.
    QTest::newRow("bare name") << "cert.crt" << "WORK/cert.crt";
    QTest::newRow("relative path") << "sub/cert.crt" << "WORK/sub/cert.crt";
    QTest::newRow("absolute path") << "/tmp/cert.crt" << "/tmp/cert.crt";
    // An empty name stays empty: the list then writes nothing.
    QTest::newRow("empty") << "" << "";
}

void tst_cert_dialogs::exportAcceptResolvesName()
{
    QFETCH(QString, typed);
    QFETCH(QString, expected);

    // An export is taken only into a folder that exists.
    const QString work = dir.filePath("work");
    // work/sub is created so that the folder of the relative row exists.
    QVERIFY(QDir().mkpath(work + "/sub"));
    expected.replace("WORK", work);
    shell.workDir = work;
    ExportCert dlg(nullptr, typed, false);
    // PushButton7 accepts; a name that resolves into an existing folder passes with no box.
    whenModal([](QWidget *w) {
        QTest::mouseClick(qobject_cast<ExportCert *>(w)->PushButton7, Qt::LeftButton);
    });
    QCOMPARE(dlg.exec(), int(QDialog::Accepted));
    QCOMPARE(dlg.filename->text(), expected);
    QVERIFY(boxes.isEmpty());
}

// --- trust and issuer-properties forms ----------------------------------------

void tst_cert_dialogs::trustStateForm()
{
    QDialog dlg;
    Ui::TrustState form;
    form.setupUi(&dlg);
    // Its own title: not the program's name, which an empty one would show.
    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("证书的可信任性"));
    QCOMPARE(dlg.objectName(), QString("TrustState"));
    QVERIFY(form.TextLabel1->text().contains(QString::fromUtf8("设 置 证 书 的 可 信 任 性")));
    QCOMPARE(form.groupBox->title(), QString::fromUtf8("证书的可信任性"));
    QCOMPARE(form.trust0->text(), QString::fromUtf8("永不信任此证书(&N)"));
    QCOMPARE(form.trust1->text(), QString::fromUtf8("仅当信任其签发者时，才信任此证书(&T)"));
    QCOMPARE(form.trust2->text(), QString::fromUtf8("永远信任此证书(&A)"));
    // A name is text, whatever it holds.
    form.certName->setText("<b>Root</b>");
    QCOMPARE(form.certName->textFormat(), Qt::PlainText);

    // The three settings exclude each other.
    form.trust2->setChecked(true);
    form.trust0->setChecked(true);
    QVERIFY(!form.trust2->isChecked());

    // Tab runs through the three radio buttons in order, then the two push buttons; the loop
    // checks four links.
    QWidget *order[] = { form.trust0, form.trust1, form.trust2, form.PushButton4,
                         form.PushButton5 };
    for (int i = 0; i + 1 < 5; i++)
        QCOMPARE(order[i]->nextInFocusChain(), order[i + 1]);
    snapshot(&dlg, "trust");

    for (QPushButton *button : { form.PushButton4, form.PushButton5 }) {
        // A new click is queued for each exec(), since whenModal's timer deletes itself after one
        // call.
        whenModal([button](QWidget *) { QTest::mouseClick(button, Qt::LeftButton); });
        // PushButton4 accepts and PushButton5 rejects.
        QCOMPARE(dlg.exec(), button == form.PushButton4 ? int(QDialog::Accepted)
                                                         : int(QDialog::Rejected));
    }
}

void tst_cert_dialogs::caPropertiesForm()
{
    QDialog dlg;
    Ui::CaProperties form;
    form.setupUi(&dlg);
    QCOMPARE(dlg.objectName(), QString("CaProperties"));
    QCOMPARE(dlg.windowTitle(), QString::fromUtf8("颁发者属性"));
    // Before filling, the name label holds the form's own text, uses the plain text format and has
    // a fixed font family.
    QCOMPARE(form.certName->text(), QString("TextLabel"));
    QCOMPARE(form.certName->textFormat(), Qt::PlainText);
    QCOMPARE(form.certName->font().family(), QString("Arial"));
    QCOMPARE(form.groupBox->title(), QString::fromUtf8("颁发者属性"));
    QCOMPARE(form.label_3->text(), QString::fromUtf8("签名用的下一个序列号"));
    QCOMPARE(form.label->text(), QString::fromUtf8("吊销列表更新周期(天)"));
    QCOMPARE(form.label_2->text(), QString::fromUtf8("默认模版"));
    QCOMPARE(form.okButton->text(), QString::fromUtf8("确认(&O)"));
    QCOMPARE(form.cancelButton->text(), QString::fromUtf8("取消(&C)"));

    // Filled as the certificate list fills it.
    form.certName->setText("Root CA");
    // The next serial is shown as the hex of the CA serial.
    form.serial->setText(ca->getCaSerial().toHex());
    form.days->setSuffix(QString::fromUtf8(" 天"));
    // The update period allows up to 1,000,000 days and shows 30.
    form.days->setMaximum(1000000);
    form.days->setValue(30);
    form.temp->addItems({ "server", "client" });
    snapshot(&dlg, "caproperties");

    for (QPushButton *button : { form.okButton, form.cancelButton }) {
        // okButton accepts and cancelButton rejects.
        whenModal([button](QWidget *) { QTest::mouseClick(button, Qt::LeftButton); });
        QCOMPARE(dlg.exec(),
                 button == form.okButton ? int(QDialog::Accepted) : int(QDialog::Rejected));
    }
}

// QTEST_MAIN creates the QApplication and runs the slots; the moc file is included because the
// Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(tst_cert_dialogs)
#include "tst_cert_dialogs.moc"
