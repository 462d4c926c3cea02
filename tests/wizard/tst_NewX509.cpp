/*
 * Drives the NewX509 wizard in its request, certificate and template modes, against a FakeSources
 * view over keys, requests, CAs and templates made once in initTestCase. No message box ever
 * appears. init installs an answerer that records each box and returns the next queued answer, or
 * 0 when the queue is empty, so a case queues answers before a click and inspects boxes
 * afterwards. certFrom repeats the steps that turn an accepted wizard into a signed certificate,
 * and certText prints that certificate with the openssl command line, so subjects, extensions and
 * signatures are judged by the library. The source lists are shared by all cases, so a case that
 * adds entries removes them again through a small guard object.
 */
#include <QtTest>

#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "FakeSources.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "db_file.h"
#include "errorEx.h"
#include "hashBox.h"
#include "opensslInit.h"
#include "v3ext.h"
#include "openssl_ptr.h"

namespace {

// One recorded message box, kept in the order the boxes were raised.
struct Box
{
    QMessageBox::Icon icon;
    QString text;
    QStringList buttons;
};

// A name with a single commonName entry. It is used for the CAs' subjects and for the requests.
x509name cnName(const QString &cn)
{
    x509name n;
    n.addEntryByNid(NID_commonName, cn);
    return n;
}

// The offset is given in seconds, 86400 per day. For example, -10 gives a time ten days in the
// past.
a1time daysFromNow(long days)
{
    return a1time().setNow(days * 86400);
}

// Wraps a raw key in an item that the returned pointer owns, applies encryptWithEmptyPass, and
// sets the internal name used in the wizard's lists.
std::unique_ptr<pki_key> privateKey(EVP_PKEY *pkey, const QString &name)
{
    auto key = std::make_unique<pki_key>(pkey);
    key->encryptWithEmptyPass();
    key->setIntName(name);
    return key;
}

// Rebuilds both times as UTC QDateTime values from their fields and returns b minus a in seconds.
// The last field, g, is not used. A one-year default gives 365 * 86400 = 31536000.
long secondsBetween(const a1time &a, const a1time &b)
{
    int y, mo, d, h, mi, s, g;
    a.getDateTime(&y, &mo, &d, &h, &mi, &s, &g);
    const QDateTime da(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    b.getDateTime(&y, &mo, &d, &h, &mi, &s, &g);
    const QDateTime db(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    return da.secsTo(db);
}

} // namespace

class tst_NewX509 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void modes_data();
    void modes();
    void returnKeyAndSecrets();
    void signerChoice();
    void subjectOrder();
    void subjectRefused_data();
    void subjectRefused();
    void showSubjectRoundTrip();
    void mandatoryNames_data();
    void mandatoryNames();
    void dsaSignsWithChosenDigest();
    void foreignSigning();
    void signerForSomeoneElse_data();
    void signerForSomeoneElse();
    void selfSignedKeepsOwnDates();
    void timePresets_data();
    void timePresets();
    void templateRoundTrip();
    void templateClearsPrevious();
    void accessTextForms_data();
    void accessTextForms();
    void rawValuesNeedConfirmation_data();
    void rawValuesNeedConfirmation();
    void acceptance_data();
    void acceptance();
    void extensionBuilders_data();
    void extensionBuilders();
    void builderFailures_data();
    void builderFailures();
    void requestModeDropsCopies();
    void pathLength_data();
    void pathLength();
    void nonAsciiRefused_data();
    void nonAsciiRefused();
    void requestValuesReplacedAsked_data();
    void requestValuesReplacedAsked();
    void keyChoice();
    void requestFromWizard();
    void returnRunsAcceptance();
    void emptyDatabase();
    void editorFromWizard_data();
    void editorFromWizard();

private:
    // Builds a wizard over the shared sources and settings. Any mode other than request or
    // certificate goes to template mode with t, which may be null.
    std::unique_ptr<NewX509> wizard(int mode, pki_temp *t = nullptr);
    // A certificate for subject holding pub, issued by issuer (itself when
    // null) with signKey.
    std::unique_ptr<pki_x509> makeCa(const QString &name, pki_key *key, const a1time &from,
                                     const a1time &to);
    // The certificate the list would make from an accepted wizard, printed
    // by "openssl x509" with the given options.
    QByteArray certText(NewX509 &w, const QStringList &options);
    // Throws errorEx when the subject or an extension is refused. pathLength and nonAsciiRefused
    // rely on that throw to see that nothing is made.
    std::unique_ptr<pki_x509> certFrom(NewX509 &w);

    QTemporaryDir dir;
    ScriptedShell shell;
    NewX509Settings settings;
    FakeSources sources;
    // usedKey has a use count of 1, so it is hidden until all keys are asked for. dsaKey uses
    // 1024-bit parameters and dsaCaKey uses 2048-bit ones.
    std::unique_ptr<pki_key> rsaKey, usedKey, dsaKey, caKey, dsaCaKey;
    // Every CA is built by makeCa. All except dsaCa share caKey, and the revoked and expired ones
    // can sign but must never be offered.
    std::unique_ptr<pki_x509> ca, revokedCa, expiredCa, dsaCa;
    std::unique_ptr<pki_x509req> goodReq, badReq, emptyReq;
    std::unique_ptr<pki_temp> caTemplate;
    // boxes collects every message box raised; answers queues the button index that each next box
    // returns.
    QList<Box> boxes;
    QList<int> answers;
};

// OpenSSL and the digest table are set up first, and the scripted shell is installed before the
// openssl command line runs or the passphrase callback is passed.
void tst_NewX509::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    hashBox::fillDigestTable();
    ShellBridge::install(&shell);

    // These lists fix the order of the offered entries. extDNobj index 0 is serialNumber and index
    // 1 is title. aiaOid index 0 is OCSP and index 1 is caIssuers. ekeyUsage index 0 is server
    // auth and index 3 is e-mail protection.
    settings.ekuNids = {NID_server_auth, NID_client_auth, NID_code_sign, NID_email_protect};
    settings.dnNids = {NID_serialNumber, NID_title, NID_givenName, NID_commonName};
    settings.aiaNids = {NID_ad_OCSP, NID_ad_ca_issuers};

    rsaKey = privateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), "rsa");
    usedKey = privateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), "used");
    usedKey->incUseCount();
    caKey = privateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)), "cakey");
    // The DSA parameters and keys come from the openssl command line in the temporary directory,
    // because the shown library calls only generate RSA keys.
    QVERIFY(!TestFiles::runOpenssl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                                    "dsa_paramgen_bits:1024", "-out", "dsa.param"},
                                   dir.path()).isNull());
    // The CA's key is large enough for verifiers at security level 2.
    QVERIFY(!TestFiles::runOpenssl({"genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt",
                                    "dsa_paramgen_bits:2048", "-out", "dsaca.param"},
                                   dir.path()).isNull());
    // Turns each parameter file into a key file with the same base name: dsa.key and dsaca.key.
    for (const char *name : {"dsa", "dsaca"}) {
        QVERIFY(!TestFiles::runOpenssl({"genpkey", "-paramfile",
                                        QString(name) + ".param", "-out",
                                        QString(name) + ".key"}, dir.path()).isNull());
    }
    // genpkey without a cipher writes unencrypted keys, so reading them needs no passphrase.
    // passRefuse is passed as the callback.
    auto readKey = [this](const QString &file) {
        BioPtr bio(BIO_new_file(dir.filePath(file).toLocal8Bit().constData(), "rb"));
        return PEM_read_bio_PrivateKey(bio.get(), nullptr, ShellBridge::passRefuse, nullptr);
    };
    dsaKey = privateKey(readKey("dsa.key"), "dsa");
    dsaCaKey = privateKey(readKey("dsaca.key"), "dsacakey");

    // ca is valid from 10 days ago to 100 days ahead, and it names caTemplate as its CA template.
    // The dates of the other CAs set up what each case needs: revoked, ended yesterday, or valid
    // for 1000 days.
    ca = makeCa("Test CA", caKey.get(), daysFromNow(-10), daysFromNow(100));
    ca->setCaTemplate("CA template");
    revokedCa = makeCa("Revoked CA", caKey.get(), daysFromNow(-10), daysFromNow(100));
    revokedCa->revoke(a1time());
    expiredCa = makeCa("Expired CA", caKey.get(), daysFromNow(-100), daysFromNow(-1));
    dsaCa = makeCa("DSA CA", dsaCaKey.get(), daysFromNow(-10), daysFromNow(1000));

    // All three requests use rsaKey and SHA-256. emptyReq is not in the sources; only the emptyreq
    // acceptance row adds it.
    goodReq = std::make_unique<pki_x509req>(QString("good request"));
    goodReq->createReq(rsaKey.get(), cnName("Requester"), EVP_sha256(), x509extList());
    badReq = std::make_unique<pki_x509req>(QString("bad request"));
    badReq->createReq(rsaKey.get(), cnName("Requester"), EVP_sha256(), x509extList());
    // A changed subject no longer matches the signature.
    badReq->setSubject(cnName("Someone else"));
    emptyReq = std::make_unique<pki_x509req>(QString("empty request"));
    emptyReq->createReq(rsaKey.get(), x509name(), EVP_sha256(), x509extList());
    // goodReq verifies (1). badReq had its subject replaced after signing, so it gives 0.
    QCOMPARE(goodReq->verify(), 1);
    QCOMPARE(badReq->verify(), 0);

    caTemplate = std::make_unique<pki_temp>(QString("CA template"));
    // The comment marks text that only this template carries.
    caTemplate->nsComment = "from the CA template";

    // emptyReq is left out here, so the request list normally holds two entries, as signerChoice
    // checks.
    sources.keys = {rsaKey.get(), usedKey.get(), dsaKey.get(), caKey.get(), dsaCaKey.get()};
    sources.requests = {goodReq.get(), badReq.get()};
    sources.certs = {ca.get(), revokedCa.get(), expiredCa.get(), dsaCa.get()};
    sources.templates = {caTemplate.get()};
}

// The context gives the certificate as both issuer and subject, so the "hash" key identifier comes
// from its own public key. Serial 1 is what the rootserialinuse acceptance row collides with. The
// private key is linked after signing, so the CA can sign later certificates in certFrom.
std::unique_ptr<pki_x509> tst_NewX509::makeCa(const QString &name, pki_key *key,
                                              const a1time &from, const a1time &to)
{
    auto c = std::make_unique<pki_x509>(name);
    c->setSubject(cnName(name));
    c->setIssuer(cnName(name));
    c->setPubKey(key);
    c->setSerial(a1int(1));
    c->setNotBefore(from);
    c->setNotAfter(to);
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, c->getCert(), c->getCert(), nullptr, nullptr, 0);
    c->addExtension(x509ext().create(NID_basic_constraints, "critical,CA:TRUE", &ctx));
    c->addExtension(x509ext().create(NID_subject_key_identifier, "hash", &ctx));
    c->sign(key, EVP_sha256());
    c->linkPrivKey(key);
    return c;
}

// Each case starts with no recorded boxes, no queued answers and the SHA 256 digest default.
void tst_NewX509::init()
{
    boxes.clear();
    answers.clear();
    hashBox::setDefaultHash("SHA 256");
    MessageBox::setAnswerer([this](QMessageBox::Icon icon, const QString &text,
                                   const QStringList &buttons) {
        boxes << Box{icon, text, buttons};
        return answers.isEmpty() ? 0 : answers.takeFirst();
    });
}

void tst_NewX509::cleanup()
{
    // Drops the answerer after each case, so no box raised later is recorded into this case's
    // lists.
    MessageBox::setAnswerer(nullptr);
}

std::unique_ptr<NewX509> tst_NewX509::wizard(int mode, pki_temp *t)
{
    auto w = std::make_unique<NewX509>(nullptr, &sources, settings);
    if (mode == REQ_RECORD)
        w->setupRequestMode();
    else if (mode == CERT_RECORD)
        w->setupCertMode();
    else
        w->setupTemplateMode(t);
    return w;
}

std::unique_ptr<pki_x509> tst_NewX509::certFrom(NewX509 &w)
{
    // Mirrors what an accepted wizard leads to. With a foreign signer, the issuer is the signer's
    // subject and the signer's private key signs; otherwise the certificate names and signs
    // itself.
    auto cert = std::make_unique<pki_x509>(w.description->text());
    pki_key *key = w.selectedKey();
    pki_x509 *signer = w.foreignSignRB->isChecked() ? w.selectedSigner() : nullptr;
    // false means a refused subject is shown in a box and then thrown as an empty errorEx, as
    // subjectRefused shows.
    cert->setSubject(w.subjectFromForm(false));
    cert->setPubKey(key);
    cert->setIssuer(signer ? signer->getSubject() : cert->getSubject());
    a1int serial;
    // The serial field is parsed as hexadecimal, so "01" and "1" are both serial 1.
    serial.setHex(w.serialNr->text());
    cert->setSerial(serial);
    cert->setNotBefore(w.notBefore->toA1time());
    cert->setNotAfter(w.notAfter->toA1time());
    // The context must be set before the extensions are built, so that key identifiers and copies
    // can refer to the issuer.
    w.setExtContext(cert.get(), signer ? signer : cert.get(), nullptr);
    for (const x509ext &e : w.buildAllExtensions())
        cert->addExtension(e);
    cert->sign(signer ? signer->getPrivKey() : key, w.hashAlgo->currentDigest());
    return cert;
}

// Every call overwrites made.pem. dsaSignsWithChosenDigest then verifies that same file.
QByteArray tst_NewX509::certText(NewX509 &w, const QStringList &options)
{
    std::unique_ptr<pki_x509> cert = certFrom(w);
    const QString file = dir.filePath("made.pem");
    cert->writeCert(file, true);
    QByteArray out;
    // A nonzero exit from openssl gives an empty array, which the callers test before they search
    // the text.
    if (TestFiles::openssl(QStringList{"x509", "-in", file, "-noout"} + options, dir.path(),
                           &out) != 0)
        return QByteArray();
    return out;
}

// --- set-up and modes ---------------------------------------------------------

void tst_NewX509::modes_data()
{
    // pages is the list of tab labels in order. The template modes lack the signing page.
    // attrShown is the request-attribute area. descriptionEnabled tells whether the internal name
    // may be typed.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("templateName");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QStringList>("pages");
    QTest::addColumn<bool>("signerBox");
    QTest::addColumn<bool>("attrShown");
    QTest::addColumn<bool>("descriptionEnabled");

    const QStringList all = {"签发", "主题", "扩展项", "密钥用途", "Netscape"};
    const QStringList noSigning = {"主题", "扩展项", "密钥用途", "Netscape"};
    QTest::newRow("request") << int(REQ_RECORD) << "" << "生成证书申请" << all << false << true
                             << true;
    QTest::newRow("certificate") << int(CERT_RECORD) << "" << "生成x509证书" << all << true
                                 << false << true;
    QTest::newRow("new template") << int(TEMP_RECORD) << "--" << "生成 模版" << noSigning
                                  << true << false << true;
    // A template named "--" counts as new. Any other name is an edit, which locks the description
    // field to that name.
    QTest::newRow("edit template") << int(TEMP_RECORD) << "web" << "编辑 模版" << noSigning
                                   << true << false << false;
}

void tst_NewX509::modes()
{
    QFETCH(int, mode);
    QFETCH(QString, templateName);
    QFETCH(QString, caption);
    QFETCH(QStringList, pages);
    QFETCH(bool, signerBox);
    QFETCH(bool, attrShown);
    QFETCH(bool, descriptionEnabled);

    pki_temp t(templateName);
    auto w = wizard(mode, &t);
    QCOMPARE(w->getItemType(), mode);
    QCOMPARE(w->capt->text(), caption);
    QCOMPARE(w->windowTitle(), MessageBox::programTitle);
    QStringList shown;
    for (int i = 0; i < w->tabWidget->count(); i++)
        shown << w->tabWidget->tabText(i);
    QCOMPARE(shown, pages);
    QCOMPARE(w->signerBox->isEnabled(), signerBox);
    // isVisibleTo is used because the wizard is never shown, and isVisible would be false for
    // every widget.
    QCOMPARE(w->attrWidget->isVisibleTo(w.get()), attrShown);
    QCOMPARE(w->description->isEnabled(), descriptionEnabled);
    if (!descriptionEnabled)
        QCOMPARE(w->description->text(), templateName);

    // Fresh defaults: a new root with an unpredictable positive serial,
    // a year of validity, no request signed, the CA-signing option
    // offered but off.
    QVERIFY(w->selfSignRB->isChecked());
    // 32 hexadecimal digits are 16 bytes. A first digit from 4 to 7 has its top bit clear and the
    // next bit set, so the serial is positive and no leading zero shortens it.
    QCOMPARE(w->serialNr->text().size(), 32);
    QVERIFY(QByteArray("4567").contains(w->serialNr->text().at(0).toLatin1()));
    QVERIFY(!w->fromReqCB->isChecked());
    QVERIFY(!w->reqList->isEnabled());
    QVERIFY(!w->certList->isEnabled());
    // The option is not forced off; it only starts unchecked.
    QVERIFY(!w->foreignSignRB->testAttribute(Qt::WA_ForceDisabled));
    // One year is 365 * 86400 = 31536000 seconds between the two dates.
    QCOMPARE(secondsBetween(w->notBefore->toA1time(), w->notAfter->toA1time()), 365L * 86400);
    QCOMPARE(w->extDNlist->columnCount(), 2);
    QCOMPARE(w->ekeyUsage->count(), settings.ekuNids.size());
    QCOMPARE(w->aiaOid->itemText(0), QString("OCSP"));
}

// Only the OK button may be the default. Any other button with autoDefault would take Return when
// it has focus, and Return would then not run acceptance.
void tst_NewX509::returnKeyAndSecrets()
{
    auto w = wizard(REQ_RECORD);
    QVERIFY(w->okButton->isDefault());
    for (QPushButton *b : w->findChildren<QPushButton *>()) {
        if (b != w->okButton)
            QVERIFY2(!b->autoDefault() && !b->isDefault(), qPrintable(b->objectName()));
    }
    // The challenge password is masked as it is typed.
    auto *password = w->attrWidget->findChild<QLineEdit *>("challengePassword");
    QVERIFY(password);
    QCOMPARE(password->echoMode(), QLineEdit::Password);

    // The internal name holds what a record name holds: 79 bytes of UTF-8.
    for (int i = 0; i < 30; i++)
        w->description->insert(QString(QChar(0x6839)));
    QCOMPARE(w->description->text(), QString(26, QChar(0x6839)));
    QVERIFY(w->description->text().toUtf8().size() <= 79);
}

void tst_NewX509::signerChoice()
{
    auto w = wizard(CERT_RECORD);
    QStringList offered;
    for (int i = 0; i < w->certList->count(); i++)
        offered << w->certList->itemText(i);
    // FakeSources also lists the revoked and expired CAs, so the wizard must filter them out
    // itself.
    QCOMPARE(offered, QStringList({"Test CA", "DSA CA"}));

    // Neither a revoked nor an expired CA can be preset.
    w->presetSigner(revokedCa.get());
    QVERIFY(w->selfSignRB->isChecked());
    w->presetSigner(expiredCa.get());
    QVERIFY(w->selfSignRB->isChecked());
    w->presetSigner(ca.get());
    QVERIFY(w->foreignSignRB->isChecked());
    QVERIFY(w->certList->isEnabled());
    // With a foreign signer the serial field is disabled.
    QVERIFY(!w->serialNr->isEnabled());
    QCOMPARE(w->selectedSigner(), ca.get());

    // Requests: all are listed; the preset selects and takes the subject
    // page away.
    QCOMPARE(w->reqList->count(), 2);
    w->presetRequest(goodReq.get());
    QVERIFY(w->fromReqCB->isChecked());
    QCOMPARE(w->selectedRequest(), goodReq.get());
    // An index of -1 means the subject page was removed. The request supplies the subject.
    QCOMPARE(w->tabWidget->indexOf(w->tab_1), -1);
    QVERIFY(w->reqList->isEnabled() && w->copyReqExtCB->isEnabled());
    w->fromReqCB->setChecked(false);
    // setChecked does not emit clicked, so the slot is invoked by name to run what a real click
    // would run.
    QMetaObject::invokeMethod(w.get(), "on_fromReqCB_clicked");
    QCOMPARE(w->tabWidget->indexOf(w->tab_1), 1);

    // showReq carries the internal name of the selected request. genKey is counted once per click.
    QSignalSpy show(w.get(), &NewX509::showReq);
    QSignalSpy gen(w.get(), &NewX509::genKey);
    w->fromReqCB->setChecked(true);
    QMetaObject::invokeMethod(w.get(), "on_fromReqCB_clicked");
    QTest::mouseClick(w->showReqBut, Qt::LeftButton);
    QCOMPARE(show.count(), 1);
    QCOMPARE(show.at(0).at(0).toString(), QString("good request"));
    // The subject page was removed again by the check above, so it is put back and made current
    // before its key button is clicked.
    w->tabWidget->insertTab(1, w->tab_1, "主题");
    w->tabWidget->setCurrentWidget(w->tab_1);
    QTest::mouseClick(w->genKeyBUT, Qt::LeftButton);
    QCOMPARE(gen.count(), 1);
}

// --- subject -----------------------------------------------------------------

void tst_NewX509::subjectOrder()
{
    auto w = wizard(CERT_RECORD);
    // Filled in an order of its own; the subject keeps the fixed one.
    w->emailAddress->setText("op@example.org");
    w->commonName->setText("Zoë 服务器");
    w->organisationalUnitName->setText("Unit");
    w->organisationName->setText("Org");
    w->localityName->setText("Town");
    w->stateOrProvinceName->setText("State");
    w->countryName->setText("DE");
    // Index 1 is title and index 0 is serialNumber, from settings.dnNids. The extra rows go in the
    // order they are added: title, then serialNumber.
    w->extDNobj->setCurrentIndex(1);
    w->extDNname->setText("Dr");
    QTest::mouseClick(w->extDNadd, Qt::LeftButton);
    w->extDNobj->setCurrentIndex(0);
    w->extDNname->setText("42");
    QTest::mouseClick(w->extDNadd, Qt::LeftButton);
    w->description->setText("ordered");
    // RFC2253 prints the entries in reverse order, so the fixed fields come out as C, ST, L, O,
    // OU, CN, emailAddress, followed by the extra rows. Turning off -esc_msb keeps the UTF-8
    // common name readable.
    const QByteArray out = certText(*w, {"-subject", "-nameopt", "RFC2253,-esc_msb"});
    QCOMPARE(QString::fromUtf8(out.trimmed()),
             QString("subject=serialNumber=42,title=Dr,emailAddress=op@example.org,"
                     "CN=Zoë 服务器,OU=Unit,O=Org,L=Town,ST=State,C=DE"));
    // A new root carries the random serial the wizard proposed.
    QCOMPARE(QString::fromLatin1(certText(*w, {"-serial"}).trimmed()),
             "serial=" + w->serialNr->text());
}

void tst_NewX509::subjectRefused_data()
{
    QTest::addColumn<QString>("country");
    QTest::addColumn<QString>("rowType");
    QTest::addColumn<QString>("message");
    // "Ü1" cannot be written as a PrintableString, which country names need, so the refusal names
    // countryName.
    QTest::newRow("country not printable") << "Ü1" << "" << "countryName";
    QTest::newRow("unknown type") << "DE" << "no such type" << "未知的名称类型：'no such type'";
}

void tst_NewX509::subjectRefused()
{
    QFETCH(QString, country);
    QFETCH(QString, rowType);
    QFETCH(QString, message);
    auto w = wizard(CERT_RECORD);
    w->countryName->setText(country);
    w->commonName->setText("name");
    if (!rowType.isEmpty()) {
        w->extDNlist->setRowCount(1);
        w->extDNlist->setItem(0, 0, new QTableWidgetItem(rowType));
        w->extDNlist->setItem(0, 1, new QTableWidgetItem("x"));
    }
    // Raised to the caller...
    bool thrown = false;
    try {
        // true raises the error to the caller and shows no box.
        w->subjectFromForm(true);
    } catch (errorEx &e) {
        thrown = true;
        QVERIFY2(e.getString().contains(message), qPrintable(e.getString()));
    }
    QVERIFY(thrown);
    QVERIFY(boxes.isEmpty());
    // ...or shown and then cancelled: never a shorter subject.
    thrown = false;
    try {
        // false shows the reason in one box and then throws an empty errorEx to cancel.
        w->subjectFromForm(false);
    } catch (errorEx &e) {
        thrown = true;
        QVERIFY(e.isEmpty());
    }
    QVERIFY(thrown);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.at(0).text.contains(message));
}

// The fixed fields take the first entry of each type. The later second CN and second C go to extra
// rows in order. The form then rebuilds C, O, CN, CN, C, which equals n.
void tst_NewX509::showSubjectRoundTrip()
{
    auto w = wizard(CERT_RECORD);
    x509name n;
    n.addEntryByNid(NID_countryName, "CN");
    n.addEntryByNid(NID_organizationName, "Org");
    n.addEntryByNid(NID_commonName, "first");
    n.addEntryByNid(NID_commonName, "second");
    n.addEntryByNid(NID_countryName, "DE");
    w->showSubject(n);
    // Showing the same name twice must replace the extra rows, not add to them: 2 rows, not 4.
    w->showSubject(n);
    QCOMPARE(w->countryName->text(), QString("CN"));
    QCOMPARE(w->organisationName->text(), QString("Org"));
    QCOMPARE(w->commonName->text(), QString("first"));
    QCOMPARE(w->extDNlist->rowCount(), 2);
    QCOMPARE(w->extDNlist->item(0, 0)->text(), QString("commonName"));
    QCOMPARE(w->extDNlist->item(1, 1)->text(), QString("DE"));
    QVERIFY(w->subjectFromForm(true) == n);
    // The delete button removes the current row, so 2 rows become 1.
    w->extDNlist->setCurrentCell(0, 0);
    QTest::mouseClick(w->extDNdel, Qt::LeftButton);
    QCOMPARE(w->extDNlist->rowCount(), 1);
}

void tst_NewX509::mandatoryNames_data()
{
    QTest::addColumn<QString>("mandatory");
    QTest::addColumn<QString>("missing");
    // missing is what is reported when only the common name is filled in. An empty mandatory list
    // reports nothing.
    QTest::newRow("none") << "" << "";
    QTest::newRow("CN present, O missing") << "CN,O" << "O";
    // Listing CN twice reports CN, even though one common name is filled in.
    QTest::newRow("CN twice") << "CN,CN" << "CN";
    QTest::newRow("mail") << "emailAddress,C" << "emailAddress";
    // A name the library does not know can never be filled in.
    QTest::newRow("unknown and empty names dropped") << "CN,noSuchName,,O" << "O";
}

void tst_NewX509::mandatoryNames()
{
    QFETCH(QString, mandatory);
    QFETCH(QString, missing);
    // A copy of the settings is used, so the mandatory list changes only for this wizard.
    NewX509Settings s = settings;
    s.mandatoryDn = mandatory;
    NewX509 w(nullptr, &sources, s);
    w.setupCertMode();
    w.commonName->setText("only");
    QCOMPARE(w.missingMandatoryNames(), missing);
}

// --- key, signer, dates -----------------------------------------------------------

void tst_NewX509::dsaSignsWithChosenDigest()
{
    auto w = wizard(CERT_RECORD);
    // usedKeysToo widens the key list before the DSA key is chosen by its name with type.
    w->hashAlgo->setCurrentIndex(w->hashAlgo->findText("SHA 512"));
    w->usedKeysToo->setChecked(true);
    w->keyList->setCurrentText(dsaKey->getIntNameWithType());
    // No DSA signature with SHA-512 can be verified by the library: the
    // default digest takes its place, and the operator may still choose.
    QVERIFY(w->hashAlgo->isEnabled());
    QCOMPARE(EVP_MD_get_type(w->hashAlgo->currentDigest()), NID_sha256);
    w->keyList->setCurrentText(rsaKey->getIntNameWithType());
    // Going back to an RSA key brings back the SHA 512 that was chosen before the DSA key.
    QCOMPARE(EVP_MD_get_type(w->hashAlgo->currentDigest()), NID_sha512);

    // With a foreign signer its key decides.
    w->presetSigner(dsaCa.get());
    QCOMPARE(EVP_MD_get_type(w->hashAlgo->currentDigest()), NID_sha256);
    w->presetSigner(ca.get());
    QCOMPARE(EVP_MD_get_type(w->hashAlgo->currentDigest()), NID_sha512);

    // The DSA CA signs with every digest offered; verifiers that refuse
    // SHA-1 accept the others.
    w->presetSigner(dsaCa.get());
    w->commonName->setText("leaf");
    // The CA is written out so that openssl verify can use it as the trust anchor for each
    // certificate made below.
    dsaCa->writeCert(dir.filePath("dsaca.pem"), true);
    const QList<std::pair<QString, QByteArray>> expected = {
        {"SHA 1", "dsaWithSHA1"}, {"SHA 224", "dsa_with_SHA224"}, {"SHA 256", "dsa_with_SHA256"}};
    QCOMPARE(w->hashAlgo->count(), int(expected.size()));
    for (const auto &[row, algorithm] : expected) {
        w->hashAlgo->setCurrentIndex(w->hashAlgo->findText(row));
        const QByteArray text = certText(*w, {"-text"});
        QVERIFY2(text.contains("Signature Algorithm: " + algorithm), text.constData());
        if (row == "SHA 1")
            continue;
        QByteArray out;
        // auth_level 2 also holds the 2048-bit CA key to the level's size rule. made.pem is the
        // file certText has just written.
        QCOMPARE(TestFiles::openssl({"verify", "-auth_level", "2", "-CAfile", "dsaca.pem",
                                     "made.pem"},
                                    dir.path(), &out),
                 0);
        QVERIFY2(out.contains("made.pem: OK"), out.constData());
    }
}

void tst_NewX509::foreignSigning()
{
    auto w = wizard(CERT_RECORD);
    // The typed dates run from -365 to +365 days; ca runs only from -10 to +100.
    w->notBefore->setA1time(daysFromNow(-365), 0);
    w->notAfter->setA1time(daysFromNow(365), 0);
    w->presetSigner(ca.get());
    // Clamped into the signer's validity; its template chosen.
    QCOMPARE(w->notBefore->toA1time().toRawText(), ca->getNotBefore().toRawText());
    QCOMPARE(w->notAfter->toA1time().toRawText(), ca->getNotAfter().toRawText());
    QCOMPARE(w->tempList->currentText(), QString("CA template"));
    // The signer has a key identifier: the authority one can be copied.
    QVERIFY(w->authKey->isEnabled());

    w->commonName->setText("leaf");
    const std::unique_ptr<pki_x509> cert = certFrom(*w);
    QVERIFY(cert->getIssuer() == ca->getSubject());
    // The certificate names ca as its issuer and carries a signature that ca's key verifies.
    QVERIFY(cert->verifySigner(ca.get()));

    // Back to a new root: the dates it had before.
    w->selfSignRB->setChecked(true);
    // Back to self-signing, the span returns to the 730 days typed before the signer was set.
    QCOMPARE(secondsBetween(w->notBefore->toA1time(), w->notAfter->toA1time()), 730L * 86400);
    QVERIFY(w->serialNr->isEnabled());
}

void tst_NewX509::signerForSomeoneElse_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("chosenTemplate");
    // The first CA that can sign, or the selected one when it can; the
    // signer's own template is chosen when it names one.
    QTest::newRow("nothing selected") << "" << "Test CA" << "CA template";
    QTest::newRow("CA selected") << "DSA CA" << "DSA CA" << "other";
    // Revoked and expired CAs cannot be preferred; the first usable CA, Test CA, is chosen
    // instead.
    QTest::newRow("revoked CA selected") << "Revoked CA" << "Test CA" << "CA template";
    QTest::newRow("expired CA selected") << "Expired CA" << "Test CA" << "CA template";
}

void tst_NewX509::signerForSomeoneElse()
{
    QFETCH(QString, selected);
    QFETCH(QString, signer);
    QFETCH(QString, chosenTemplate);
    pki_temp other("other");
    sources.templates.prepend(&other);
    // Removes the prepended template on any exit, including the early return of a failed compare,
    // so later cases see the list unchanged.
    struct Forget {
        QList<pki_temp *> &list;
        ~Forget() { list.removeFirst(); }
    } forget{sources.templates};
    // preferred stays null when selected is empty, which asks for the first usable CA.
    pki_x509 *preferred = nullptr;
    for (pki_x509 *c : sources.certs) {
        if (c->getIntName() == selected)
            preferred = c;
    }
    // As a request is signed: the request first, then the signer.
    auto w = wizard(CERT_RECORD);
    QCOMPARE(w->tempList->currentText(), QString("other"));
    w->presetRequest(goodReq.get());
    // The request is preset before the signer, in the order a request is signed.
    w->presetSignerOrFirst(preferred);
    QVERIFY(w->foreignSignRB->isChecked());
    QVERIFY(w->selectedSigner());
    QCOMPARE(w->selectedSigner()->getIntName(), signer);
    // The default year is fitted into the signer's validity.
    pki_x509 *s = w->selectedSigner();
    QVERIFY(!(w->notBefore->toA1time() < s->getNotBefore()));
    QVERIFY(!(w->notAfter->toA1time() > s->getNotAfter()));
    // Test CA ends 100 days ahead, before the default year ends, so the end date is clamped to
    // exactly its end.
    if (signer == "Test CA")
        QCOMPARE(w->notAfter->toA1time().toRawText(), ca->getNotAfter().toRawText());
    QCOMPARE(w->tempList->currentText(), chosenTemplate);
    // Self-signing stays one click away.
    QVERIFY(w->selfSignRB->isEnabled());
    QTest::mouseClick(w->selfSignRB, Qt::LeftButton);
    QVERIFY(w->selfSignRB->isChecked() && w->serialNr->isEnabled());

    // Without any certificate that can sign, a new root it is.
    FakeSources none;
    none.keys = sources.keys;
    NewX509 root(nullptr, &none, settings);
    root.setupCertMode();
    root.presetSignerOrFirst(nullptr);
    QVERIFY(root.selfSignRB->isChecked());
}

void tst_NewX509::selfSignedKeepsOwnDates()
{
    // The first signer ends in 100 days; a new root still gets a year, and
    // the CA's template is not chosen for it.
    auto w = wizard(CERT_RECORD);
    QCOMPARE(secondsBetween(w->notBefore->toA1time(), w->notAfter->toA1time()), 365L * 86400);
    // caTemplate is the only template at this point, so it is shown first.
    QCOMPARE(w->tempList->currentText(), QString("CA template"));
    pki_temp other("other");
    sources.templates << &other;
    auto w2 = wizard(CERT_RECORD);
    // "other" is removed right after w2 is built; w2 already holds its own list of template names.
    sources.templates.removeAll(&other);
    w2->tempList->setCurrentIndex(1);
    w2->certList->setCurrentIndex(1);
    // Moving the signer list while self-signing must not swap the template back to the signer's
    // one.
    w2->certList->setCurrentIndex(0);
    QCOMPARE(w2->tempList->currentText(), QString("other"));
}

void tst_NewX509::timePresets_data()
{
    // Unit 0 is days, 1 is months counted as 30 days, and 2 is years counted as 365 days. For
    // example, 2 months give 60 * 86400 seconds.
    QTest::addColumn<QString>("number");
    QTest::addColumn<int>("unit");
    QTest::addColumn<bool>("midnight");
    QTest::addColumn<long>("seconds");
    QTest::newRow("10 days") << "10" << 0 << false << 10L * 86400;
    QTest::newRow("2 months") << "2" << 1 << false << 60L * 86400;
    QTest::newRow("1 year") << "1" << 2 << false << 365L * 86400;
    // With midnight checked, the start moves to 00:00:00 and the span is one second shorter than
    // the full year.
    QTest::newRow("1 year midnight") << "1" << 2 << true << 365L * 86400 - 1;
    // The end falls after 2049, where X.509 switches from UTCTime to GeneralizedTime. The span is
    // still 30 * 365 days.
    QTest::newRow("30 years, past 2050") << "30" << 2 << false << 30L * 365 * 86400;
    // A text that is not a number gives a span of zero and raises no box.
    QTest::newRow("no number") << "x" << 0 << false << 0L;
}

void tst_NewX509::timePresets()
{
    QFETCH(QString, number);
    QFETCH(int, unit);
    QFETCH(bool, midnight);
    QFETCH(long, seconds);
    auto w = wizard(CERT_RECORD);
    w->validNumber->setText(number);
    w->validRange->setCurrentIndex(unit);
    w->midnightCB->setChecked(midnight);
    QTest::mouseClick(w->applyTime, Qt::LeftButton);
    QCOMPARE(secondsBetween(w->notBefore->toA1time(), w->notAfter->toA1time()), seconds);
    if (midnight)
        QVERIFY(w->notBefore->toA1time().toRawText().endsWith("000000Z"));
    QVERIFY(boxes.isEmpty());
}

// --- templates ------------------------------------------------------------------

void tst_NewX509::templateRoundTrip()
{
    pki_temp newTemp("--");
    auto w = wizard(TEMP_RECORD, &newTemp);
    w->description->setText("full");
    w->commonName->setText("cn");
    w->countryName->setText("DE");
    // Index 1 is title, which the reread wizard shows in its only extra row.
    w->extDNobj->setCurrentIndex(1);
    w->extDNname->setText("Dr");
    QTest::mouseClick(w->extDNadd, Qt::LeftButton);
    w->subAltName->setText("email:copy,DNS:a.example");
    w->issAltName->setText("issuer:copy");
    w->crlDist->setText("URI:http://crl.example/ca.crl");
    // Index 1 is caIssuers, so the stored access text carries that method in front of the
    // location.
    w->aiaOid->setCurrentIndex(1);
    w->authInfAcc->setText("URI:http://ca.example/ca.crt");
    QLineEdit *ns[] = {w->nsComment,    w->nsBaseUrl,     w->nsRevocationUrl,
                       w->nsCARevocationUrl, w->nsRenewalUrl, w->nsCaPolicyUrl,
                       w->nsSslServerName};
    for (int i = 0; i < 7; i++)
        ns[i]->setText(QString("ns text %1").arg(i));
    // Bit masks select rows in the lists. The same masks must come back from the reread wizard.
    NewX509::selectListBits(w->nsCertType, 0x45);
    w->basicCA->setCurrentIndex(1);
    w->basicPath->setText("3");
    w->bcCritical->setChecked(true);
    w->kuCritical->setChecked(true);
    w->ekuCritical->setChecked(true);
    w->subKey->setChecked(true);
    w->authKey->setChecked(true);
    NewX509::selectListBits(w->keyUsage, 0x161);
    NewX509::selectListBits(w->ekeyUsage, 0x5);
    w->validNumber->setText("2");
    w->validRange->setCurrentIndex(2);
    w->midnightCB->setChecked(true);

    pki_temp stored("--");
    // Storing takes the internal name from the description, so the template is renamed from "--"
    // to "full".
    w->storeToTemplate(&stored);
    QCOMPARE(stored.getIntName(), QString("full"));
    QCOMPARE(stored.authInfAcc, QString("caIssuers;URI:http://ca.example/ca.crt"));

    // Through the record body and into a fresh wizard.
    pki_temp reread("full");
    const QByteArray body = stored.toData();
    // The header is zeroed, then given the template type, version 2, and a length that counts the
    // header plus the body bytes, before fromData reads the body.
    db_header head;
    memset(&head, 0, sizeof head);
    head.type = TEMP_RECORD;
    head.version = 2;
    head.len = sizeof(db_header) + body.size();
    reread.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
    auto w2 = wizard(TEMP_RECORD, &reread);
    w2->loadFromTemplate(&reread);
    QCOMPARE(w2->description->text(), QString("full"));
    QCOMPARE(w2->commonName->text(), QString("cn"));
    QCOMPARE(w2->countryName->text(), QString("DE"));
    QCOMPARE(w2->extDNlist->rowCount(), 1);
    QCOMPARE(w2->extDNlist->item(0, 0)->text(), QString("title"));
    QCOMPARE(w2->subAltName->text(), w->subAltName->text());
    QCOMPARE(w2->issAltName->text(), w->issAltName->text());
    QCOMPARE(w2->crlDist->text(), w->crlDist->text());
    QCOMPARE(w2->aiaOid->currentIndex(), 1);
    QCOMPARE(w2->authInfAcc->text(), w->authInfAcc->text());
    QLineEdit *ns2[] = {w2->nsComment,    w2->nsBaseUrl,     w2->nsRevocationUrl,
                        w2->nsCARevocationUrl, w2->nsRenewalUrl, w2->nsCaPolicyUrl,
                        w2->nsSslServerName};
    for (int i = 0; i < 7; i++)
        QCOMPARE(ns2[i]->text(), ns[i]->text());
    QCOMPARE(NewX509::listSelectionBits(w2->nsCertType), 0x45);
    QCOMPARE(w2->basicCA->currentIndex(), 1);
    QCOMPARE(w2->basicPath->text(), QString("3"));
    QVERIFY(w2->bcCritical->isChecked() && w2->kuCritical->isChecked() &&
            w2->ekuCritical->isChecked() && w2->subKey->isChecked() && w2->authKey->isChecked());
    // Loading updates which options are open: the authority key identifier
    // follows the subject key identifier.
    QVERIFY(w2->authKey->isEnabled());
    QCOMPARE(NewX509::listSelectionBits(w2->keyUsage), 0x161);
    QCOMPARE(NewX509::listSelectionBits(w2->ekeyUsage), 0x5);
    QCOMPARE(w2->validNumber->text(), QString("2"));
    QCOMPARE(w2->validRange->currentIndex(), 2);
    QVERIFY(w2->midnightCB->isChecked());
    // Two years with midnight give 730 * 86400 - 1 seconds.
    QCOMPARE(secondsBetween(w2->notBefore->toA1time(), w2->notAfter->toA1time()),
             730L * 86400 - 1);
    QVERIFY(boxes.isEmpty());
}

void tst_NewX509::templateClearsPrevious()
{
    // A sets a path length, a CA type, access information and a comment. B sets only a CA type, so
    // applying B must show which fields it clears.
    pki_temp a("A"), b("B");
    a.pathLen = 3;
    a.caType = 1;
    a.authInfAcc = "OCSP;URI:http://ocsp.example/";
    a.nsComment = "A's comment";
    b.caType = 2;
    sources.templates << &a << &b;
    auto w = wizard(CERT_RECORD);
    // Removes A and B from the shared list on every exit. It is declared after w, so it runs
    // before the wizard is destroyed.
    struct Forget {
        QList<pki_temp *> &list;
        ~Forget() { list.removeLast(); list.removeLast(); }
    } forget{sources.templates};
    w->tempList->setCurrentText("A");
    QTest::mouseClick(w->applyTemplate, Qt::LeftButton);
    QCOMPARE(w->basicPath->text(), QString("3"));
    // The "OCSP;" method goes to the method box; the text field shows only the location.
    QCOMPARE(w->authInfAcc->text(), QString("URI:http://ocsp.example/"));
    w->tempList->setCurrentText("B");
    QTest::mouseClick(w->applyTemplate, Qt::LeftButton);
    // Applying B clears what A left in every field that B does not set.
    QCOMPARE(w->basicPath->text(), QString());
    QCOMPARE(w->authInfAcc->text(), QString());
    QCOMPARE(w->nsComment->text(), b.nsComment);
    QCOMPARE(w->basicCA->currentIndex(), 2);

    // A preset template cannot be swapped afterwards.
    w->presetTemplate(&a);
    QVERIFY(!w->tempList->isEnabled());
    w->nsComment->clear();
    QTest::mouseClick(w->applyTemplate, Qt::LeftButton);
    QCOMPARE(w->nsComment->text(), QString());
}

void tst_NewX509::accessTextForms_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("shown");
    // method is the index in aiaOid, where 0 is OCSP and 1 is caIssuers. -1 marks texts that
    // cannot be shown in one field, which leave it empty.
    const QString a = "URI:http://a.example/", b = "URI:http://b.example/";
    // The older form names the method once, then further locations.
    QTest::newRow("method once") << "caIssuers;" + a + "," + b << 1 << a + "," + b;
    QTest::newRow("method for each") << "OCSP;" + a + ",OCSP;" + b << 0 << a + "," + b;
    // Blanks around the separators are dropped.
    QTest::newRow("blanks") << "OCSP; " + a + " , " + b << 0 << a + "," + b;
    QTest::newRow("one location") << "OCSP;" + a << 0 << a;
    QTest::newRow("two methods cannot be shown") << "OCSP;" + a + ",caIssuers;" + b << -1 << "";
    QTest::newRow("no method at all") << a << -1 << "";
}

void tst_NewX509::accessTextForms()
{
    QFETCH(QString, stored);
    QFETCH(int, method);
    QFETCH(QString, shown);
    pki_temp t("--");
    t.setIntName("access");
    t.authInfAcc = stored;
    auto w = wizard(TEMP_RECORD, &t);
    w->aiaOid->setCurrentIndex(0);
    w->loadFromTemplate(&t);
    QCOMPARE(w->authInfAcc->text(), shown);
    if (method < 0)
        return;
    QCOMPARE(w->aiaOid->currentIndex(), method);
    // Stored through "更改" again, every location keeps its method, and
    // the library builds the extension with all of them.
    w->storeToTemplate(&t);
    const QString m = method == 0 ? "OCSP;" : "caIssuers;";
    QStringList items;
    for (const QString &loc : shown.split(','))
        items << m + loc;
    QCOMPARE(t.authInfAcc, items.join(","));
    const x509ext ext = w->buildAuthInfoAccess();
    QVERIFY(ext.isValid());
    QVERIFY(!ext.isCritical());
    for (const QString &loc : shown.split(','))
        QVERIFY2(ext.getValueText().contains(loc), qPrintable(ext.getValueText()));

    // Never critical: a "critical" mark is refused with a plain reason.
    w->authInfAcc->setText("critical," + shown);
    try {
        w->buildAuthInfoAccess();
        QFAIL("a critical access information went through");
    } catch (errorEx &e) {
        QVERIFY2(e.getString().contains("不能标为严格的"), qPrintable(e.getString()));
    }
}

void tst_NewX509::rawValuesNeedConfirmation_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("raw");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("kept");
    // Raw DER or ASN1 values need confirmation when loaded. Answer 0 keeps the text; answer 1
    // leaves the field empty.
    QTest::newRow("DER confirmed") << "DER:30:00" << true << 0 << "DER:30:00";
    QTest::newRow("DER refused") << "DER:30:00" << true << 1 << "";
    QTest::newRow("critical ASN1 refused") << "critical, ASN1:NULL" << true << 1 << "";
    // "DER" inside a DNS name is not a raw value: no box is raised and the text is kept.
    QTest::newRow("plain") << "DNS:DER.example" << false << 1 << "DNS:DER.example";
}

void tst_NewX509::rawValuesNeedConfirmation()
{
    QFETCH(QString, text);
    QFETCH(bool, raw);
    QFETCH(int, answer);
    QFETCH(QString, kept);
    pki_temp t("raw");
    t.subAltName = text;
    t.nsComment = "plain comment";
    auto w = wizard(CERT_RECORD);
    answers << answer;
    w->loadFromTemplate(&t);
    // Only the raw field is asked about; the plain comment is loaded either way.
    QCOMPARE(boxes.size(), raw ? 1 : 0);
    if (raw)
        QVERIFY(boxes.at(0).text.contains(text));
    QCOMPARE(w->subAltName->text(), kept);
    QCOMPARE(w->nsComment->text(), QString("plain comment"));
}

// --- acceptance ---------------------------------------------------------------------

enum Outcome { Open, Accepted, Rejected };

void tst_NewX509::acceptance_data()
{
    // answers is the queue of button indexes. message is a substring of the single box expected.
    // buttons is that box's button count. outcome says whether the dialog stays open, is accepted
    // or is rejected.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("buttons");
    QTest::addColumn<int>("outcome");

    // Answer 0 is OK, which keeps the dialog open. 1 abandons and rejects. 2 continues and
    // accepts; it exists only where a box has three buttons.
    const QList<int> ok{0}, abandon{1}, go{2};
    QTest::newRow("all fine") << int(CERT_RECORD) << "" << ok << "" << 0 << int(Accepted);
    QTest::newRow("request fine") << int(REQ_RECORD) << "" << ok << "" << 0 << int(Accepted);
    QTest::newRow("template fine") << int(TEMP_RECORD) << "nokey" << ok << "" << 0
                                   << int(Accepted);
    // Errors offer two buttons, OK and abandon, so the dialog cannot go on past them.
    for (auto [name, answer, outcome] :
         {std::tuple{"ok", 0, Open}, {"abandon", 1, Rejected}}) {
        QTest::addRow("subject refused, %s", name)
            << int(CERT_RECORD) << "badcountry" << QList<int>{answer} << "countryName" << 2
            << int(outcome);
        QTest::addRow("no names, %s", name)
            << int(CERT_RECORD) << "nonames" << QList<int>{answer} << "内部名称和公开名称都为空白"
            << 2 << int(outcome);
        QTest::addRow("no key, %s", name) << int(CERT_RECORD) << "nokey" << QList<int>{answer}
                                          << "未选择签署用的私钥。" << 2 << int(outcome);
        QTest::addRow("end before start, %s", name)
            << int(CERT_RECORD) << "reversed" << QList<int>{answer} << "失效日期早于生效日期"
            << 2 << int(outcome);
        QTest::addRow("empty serial, %s", name)
            << int(CERT_RECORD) << "noserial" << QList<int>{answer} << "序列号不能为空" << 2
            << int(outcome);
        QTest::addRow("serial too long, %s", name)
            << int(CERT_RECORD) << "longserial" << QList<int>{answer} << "序列号不能超过20个字节"
            << 2 << int(outcome);
        QTest::addRow("request not verified, %s", name)
            << int(CERT_RECORD) << "badreq" << QList<int>{answer} << "签名无法验证" << 2
            << int(outcome);
        QTest::addRow("refused extension, %s", name)
            << int(CERT_RECORD) << "badext" << QList<int>{answer} << "CRL Distribution Points" << 2
            << int(outcome);
        QTest::addRow("new root with a serial in use under its name, %s", name)
            << int(CERT_RECORD) << "rootserialinuse" << QList<int>{answer} << "'Test CA'" << 2
            << int(outcome);
        QTest::addRow("signer's next serial in use under its name, %s", name)
            << int(CERT_RECORD) << "signerserialinuse" << QList<int>{answer} << "'held leaf'" << 2
            << int(outcome);
    }
    // Warnings offer a third button that accepts in spite of them.
    for (auto [name, answer, outcome] :
         {std::tuple{"ok", 0, Open}, {"abandon", 1, Rejected}, {"continue", 2, Accepted}}) {
        QTest::addRow("mandatory missing, %s", name)
            << int(CERT_RECORD) << "mandatory" << QList<int>{answer} << "O" << 3
            << int(outcome);
        QTest::addRow("beyond the signer, %s", name)
            << int(CERT_RECORD) << "beyondsigner" << QList<int>{answer}
            << "超出了颁发者证书的有效期" << 3 << int(outcome);
    }
    for (auto [name, answer, outcome] :
         {std::tuple{"ok", 0, Open}, {"abandon", 1, Rejected}}) {
        QTest::addRow("empty subject, %s", name)
            << int(CERT_RECORD) << "nosubject" << QList<int>{answer} << "主题为空" << 2
            << int(outcome);
        QTest::addRow("empty request subject, %s", name)
            << int(REQ_RECORD) << "nosubject" << QList<int>{answer} << "主题为空" << 2
            << int(outcome);
        QTest::addRow("signed request with empty subject, %s", name)
            << int(CERT_RECORD) << "emptyreq" << QList<int>{answer} << "证书申请的主题为空" << 2
            << int(outcome);
        QTest::addRow("own key still being made, %s", name)
            << int(CERT_RECORD) << "keypending" << QList<int>{answer} << "私钥还在生成中" << 2
            << int(outcome);
        QTest::addRow("request's key still being made, %s", name)
            << int(REQ_RECORD) << "keypending" << QList<int>{answer} << "私钥还在生成中" << 2
            << int(outcome);
    }
    // A template may be stored without a subject.
    QTest::newRow("template may have no subject") << int(TEMP_RECORD) << "nosubject" << ok << ""
                                                  << 0 << int(Accepted);
    // When a request is signed, the request brings the key, so a key still being made for this
    // wizard does not hold it back.
    QTest::newRow("signing a request waits for no key")
        << int(CERT_RECORD) << "goodreq keypending" << ok << "" << 0 << int(Accepted);
    QTest::newRow("template with a refused text")
        << int(TEMP_RECORD) << "badext" << ok << "CRL Distribution Points" << 2 << int(Open);
    QTest::newRow("template ignores mandatory") << int(TEMP_RECORD) << "mandatory" << ok << ""
                                                << 0 << int(Accepted);
    // A serial of zero gets the same reason as an empty serial.
    QTest::newRow("zero serial") << int(CERT_RECORD) << "zeroserial" << ok << "序列号不能为空"
                                 << 2 << int(Open);
    // Serial 1 is in use under Test CA. The new root's subject is "common", so its serial does not
    // collide with it.
    QTest::newRow("serial in use under another name") << int(CERT_RECORD) << "serialotheruse"
                                                      << ok << "" << 0 << int(Accepted);
    QTest::newRow("signer's next serial") << int(CERT_RECORD) << "signerserialfree" << ok << ""
                                          << 0 << int(Accepted);
    QTest::newRow("2050 is no warning") << int(CERT_RECORD) << "2050" << ok << "" << 0
                                        << int(Accepted);
    QTest::newRow("signed request needs no name") << int(CERT_RECORD) << "goodreq" << ok << ""
                                                  << 0 << int(Accepted);
}

void tst_NewX509::acceptance()
{
    QFETCH(int, mode);
    QFETCH(QString, setup);
    QFETCH(QList<int>, answers);
    QFETCH(QString, message);
    QFETCH(int, buttons);
    QFETCH(int, outcome);

    // The settings are copied, so the mandatory list changes only for this row.
    NewX509Settings s = settings;
    if (setup == "mandatory")
        s.mandatoryDn = "CN,O";
    pki_temp t("--");
    if (setup == "emptyreq")
        sources.requests << emptyReq.get();
    // A certificate the CA issued with serial 2, the serial it gives next.
    std::unique_ptr<pki_x509> heldLeaf;
    // heldLeaf is issued under ca's subject with serial 2, so the signer-serial rows can meet it
    // in the sources.
    if (setup == "signerserialinuse") {
        heldLeaf = std::make_unique<pki_x509>(QString("held leaf"));
        heldLeaf->setSubject(cnName("Held"));
        heldLeaf->setIssuer(ca->getSubject());
        heldLeaf->setPubKey(rsaKey.get());
        heldLeaf->setSerial(a1int(2));
        heldLeaf->setNotBefore(daysFromNow(-1));
        heldLeaf->setNotAfter(daysFromNow(10));
        heldLeaf->sign(caKey.get(), EVP_sha256());
        sources.certs << heldLeaf.get();
    }
    // Removes emptyReq and heldLeaf from the sources, and clears the key-pending mark, however the
    // row ends. Removing a null heldLeaf removes nothing.
    struct Restore {
        FakeSources &sources;
        pki_x509req *extra;
        pki_x509 *extraCert;
        ~Restore()
        {
            sources.requests.removeAll(extra);
            sources.certs.removeAll(extraCert);
            sources.keyPendingWizard = nullptr;
        }
    } restore{sources, emptyReq.get(), heldLeaf.get()};
    NewX509 w(nullptr, &sources, s);
    // The wizard's address is set before the set-up, so keyPendingFor matches this wizard as the
    // requester.
    if (setup.contains("keypending"))
        sources.keyPendingWizard = &w;
    if (mode == REQ_RECORD)
        w.setupRequestMode();
    else if (mode == CERT_RECORD)
        w.setupCertMode();
    else
        w.setupTemplateMode(&t);
    // Every row starts from a valid form: a common name, rsaKey and an alternative name. Each
    // setup then breaks one thing.
    w.commonName->setText("common");
    w.keyList->setCurrentText(rsaKey->getIntNameWithType());
    w.subAltName->setText("DNS:www.example.org");
    if (setup == "badcountry")
        w.countryName->setText("1Ü");
    if (setup == "nonames")
        w.commonName->clear();
    // An index of -1 leaves no key selected.
    if (setup == "nokey")
        w.keyList->setCurrentIndex(-1);
    if (setup == "reversed") {
        w.notBefore->setA1time(daysFromNow(10), 0);
        w.notAfter->setA1time(daysFromNow(9), 0);
    }
    if (setup == "noserial")
        w.serialNr->clear();
    if (setup == "zeroserial")
        w.serialNr->setText("0000");
    // 41 hexadecimal digits are more than 20 bytes, which 40 digits would fill.
    if (setup == "longserial")
        w.serialNr->setText(QString(41, '1'));
    if (setup == "nosubject") {
        w.description->setText("named");
        w.commonName->clear();
        w.countryName->clear();
    }
    // The common name is cleared because the request supplies the subject. The dates stay inside
    // ca's validity, so no beyond-signer warning joins the expected box.
    if (setup == "badreq" || setup.startsWith("goodreq") || setup == "emptyreq") {
        w.commonName->clear();
        w.presetRequest(setup == "badreq"     ? badReq.get()
                        : setup == "emptyreq" ? emptyReq.get()
                                              : goodReq.get());
        w.presetSigner(ca.get());
        w.notBefore->setA1time(daysFromNow(0), 0);
        w.notAfter->setA1time(daysFromNow(10), 0);
    }
    if (setup == "badext")
        w.crlDist->setText("URI:");
    if (setup == "beyondsigner") {
        w.presetSigner(ca.get());
        // The end at +500 days passes ca's end at +100 days.
        w.notAfter->setA1time(daysFromNow(500), 0);
    }
    if (setup == "rootserialinuse") {
        // Clearing the country leaves exactly CN=Test CA. With serial 01 this equals ca's issuer
        // and serial.
        w.countryName->clear();
        w.commonName->setText("Test CA");
        w.serialNr->setText("01");
    }
    if (setup == "serialotheruse")
        w.serialNr->setText("1");
    if (setup == "signerserialinuse" || setup == "signerserialfree") {
        w.presetSigner(ca.get());
        w.notBefore->setA1time(daysFromNow(0), 0);
        w.notAfter->setA1time(daysFromNow(10), 0);
    }
    if (setup == "2050") {
        a1time end;
        end.setDateTime(2051, 6, 1, 12, 0, 0);
        w.notAfter->setA1time(end, 0);
    }
    // Kept so the row can show afterwards that nothing typed was lost.
    const QString typedAlt = w.subAltName->text();
    // The fetched column shadows the member that the answerer reads, so it is copied across
    // explicitly.
    this->answers = answers;
    QSignalSpy accepted(&w, &QDialog::accepted);
    QSignalSpy rejected(&w, &QDialog::rejected);
    QTest::mouseClick(w.okButton, Qt::LeftButton);

    if (message.isEmpty()) {
        QVERIFY2(boxes.isEmpty(), boxes.isEmpty() ? "" : qPrintable(boxes.at(0).text));
    } else {
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.at(0).text.contains(message), qPrintable(boxes.at(0).text));
        QCOMPARE(boxes.at(0).buttons.size(), buttons);
        // The first two buttons are always OK, then abandon.
        QCOMPARE(boxes.at(0).buttons.at(0), QString("确认(&O)"));
        QCOMPARE(boxes.at(0).buttons.at(1), QString("放弃(&A)"));
        QCOMPARE(boxes.at(0).icon, QMessageBox::Warning);
    }
    QCOMPARE(accepted.count(), outcome == Accepted ? 1 : 0);
    QCOMPARE(rejected.count(), outcome == Rejected ? 1 : 0);
    // When the dialog stays open because of an empty subject, the subject page is brought to the
    // front.
    if (setup == "nosubject" && outcome == Open) {
        // The operator is shown the field to fill.
        QCOMPARE(w.tabWidget->currentWidget(), w.tab_1);
        QVERIFY(boxes.at(0).text.contains("公开名称"));
    }
    if (setup == "noserial")
        QVERIFY2(w.serialNr->toolTip().contains("不能留空"), qPrintable(w.serialNr->toolTip()));
    // Nothing the operator typed is lost while the dialog stays open.
    QCOMPARE(w.subAltName->text(), typedAlt);
    if (setup == "rootserialinuse") {
        QCOMPARE(w.serialNr->text(), QString("01"));
        if (outcome == Open)
            QCOMPARE(w.tabWidget->currentWidget(), w.tab_0);
    }
    // With a clean form and no description, the common name becomes the internal name. Request
    // mode is left out of this check.
    if (setup.isEmpty() && mode != REQ_RECORD)
        QCOMPARE(w.description->text(), QString("common"));
}

// --- extensions ---------------------------------------------------------------------

void tst_NewX509::extensionBuilders_data()
{
    // expected and absent are substrings searched in openssl -text output. For basicCA, the value
    // is "index,path,critical".
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("absent");

    QTest::newRow("nothing") << "" << "" << QStringList()
                             << QStringList{"X509v3 extensions"};
    QTest::newRow("CA with path length")
        << "basicCA" << "1,3,critical"
        << QStringList{"X509v3 Basic Constraints: critical", "CA:TRUE, pathlen:3"}
        << QStringList();
    QTest::newRow("end entity ignores path length")
        << "basicCA" << "2,0," << QStringList{"CA:FALSE"} << QStringList{"pathlen"};
    // Index 0 is the undefined type, which builds no basic constraints, whatever path length is
    // typed.
    QTest::newRow("undefined type builds nothing")
        << "basicCA" << "0,3,critical" << QStringList() << QStringList{"Basic Constraints"};
    QTest::newRow("key usage") << "keyUsage" << "0,5,6,critical"
                               << QStringList{"X509v3 Key Usage: critical",
                                              "Digital Signature, Certificate Sign, CRL Sign"}
                               << QStringList();
    QTest::newRow("lone critical is nothing")
        << "keyUsage" << "critical" << QStringList() << QStringList{"Key Usage"};
    // Indexes 0 and 3 select server auth and e-mail protection from settings.ekuNids. The line
    // break right after the colon shows the extension is not critical.
    QTest::newRow("extended key usage")
        << "ekeyUsage" << "0,3"
        << QStringList{"X509v3 Extended Key Usage: \n", "TLS Web Server Authentication, E-mail Protection"}
        << QStringList();
    QTest::newRow("key identifiers of a root")
        << "keyIds" << "self"
        << QStringList{"X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"}
        << QStringList();
    // An authority identifier made under ca also names ca's subject and its serial, 1.
    QTest::newRow("key identifiers from a CA")
        << "keyIds" << "foreign"
        << QStringList{"X509v3 Authority Key Identifier", "DirName:/CN=Test CA", "serial:01"}
        << QStringList();
    QTest::newRow("subject alt name with copy")
        << "subAltName" << "email:copy,DNS:a.example"
        << QStringList{"email:op@example.org, DNS:a.example"} << QStringList();
    // The address field is left empty for this row, so copying it builds nothing rather than
    // failing.
    QTest::newRow("copy without an address")
        << "subAltName" << "email:copy" << QStringList()
        << QStringList{"Subject Alternative Name"};
    // A new root has no issuer to copy from, so nothing is built.
    QTest::newRow("issuer copy of a root") << "issAltName" << "issuer:copy" << QStringList()
                                           << QStringList{"Issuer Alternative Name"};
    QTest::newRow("issuer alt name")
        << "issAltName" << "URI:http://ca.example/"
        << QStringList{"X509v3 Issuer Alternative Name", "URI:http://ca.example/"}
        << QStringList();
    QTest::newRow("crl distribution")
        << "crlDist" << "URI:http://crl.example/ca.crl"
        << QStringList{"X509v3 CRL Distribution Points", "URI:http://crl.example/ca.crl"}
        << QStringList();
    QTest::newRow("access info, two locations")
        << "authInfAcc" << "URI:http://ocsp.example/,URI:http://ocsp2.example/"
        << QStringList{"OCSP - URI:http://ocsp.example/", "OCSP - URI:http://ocsp2.example/"}
        << QStringList();
    QTest::newRow("access info blank") << "authInfAcc" << "   " << QStringList()
                                       << QStringList{"Authority Information Access"};
    // Mask 0x5 gives SSL Client and S/MIME. The renewal link is left empty and must not appear.
    QTest::newRow("netscape") << "netscape" << ""
                              << QStringList{"Netscape Cert Type", "SSL Client, S/MIME",
                                             "Netscape Comment", "a comment",
                                             "Netscape Base Url", "http://base.example/",
                                             "Netscape SSL Server Name", "srv.example"}
                              << QStringList{"Netscape Renewal Url"};
}

void tst_NewX509::extensionBuilders()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, absent);

    auto w = wizard(CERT_RECORD);
    w->commonName->setText("leaf");
    w->emailAddress->setText(field == "subAltName" && value == "email:copy" ? "" : "op@example.org");
    w->keyList->setCurrentText(rsaKey->getIntNameWithType());
    // The value column is split on commas into the list indexes and the "critical" flag.
    const QStringList parts = value.split(',');
    if (field == "basicCA") {
        w->basicCA->setCurrentIndex(parts.at(0).toInt());
        w->basicPath->setText(parts.at(1));
        w->bcCritical->setChecked(parts.at(2) == "critical");
    } else if (field == "keyUsage" || field == "ekeyUsage") {
        QListWidget *list = field == "keyUsage" ? w->keyUsage : w->ekeyUsage;
        for (const QString &p : parts) {
            if (p == "critical")
                (field == "keyUsage" ? w->kuCritical : w->ekuCritical)->setChecked(true);
            else
                list->item(p.toInt())->setSelected(true);
        }
    } else if (field == "keyIds") {
        if (value == "foreign")
            w->presetSigner(ca.get());
        // A real click runs the handler that opens the authority identifier option, which
        // setChecked alone would not run.
        QTest::mouseClick(w->subKey, Qt::LeftButton);
        QVERIFY(w->authKey->isEnabled());
        w->authKey->setChecked(true);
    } else if (field == "netscape") {
        NewX509::selectListBits(w->nsCertType, 0x5);
        w->nsComment->setText("a comment");
        w->nsBaseUrl->setText("http://base.example/");
        w->nsSslServerName->setText("srv.example");
    } else if (!field.isEmpty()) {
        // Any other field is found by the object name given in the column.
        w->findChild<QLineEdit *>(field)->setText(value);
    }

    const QByteArray out = certText(*w, {"-text"});
    QVERIFY(!out.isEmpty());
    for (const QString &e : expected)
        QVERIFY2(out.contains(e.toUtf8()), qPrintable(e + "\n" + QString::fromUtf8(out)));
    for (const QString &a : absent)
        QVERIFY2(!out.contains(a.toUtf8()), qPrintable(a + "\n" + QString::fromUtf8(out)));
    if (field == "keyIds") {
        // The authority identifier is the issuer's subject identifier.
        const std::unique_ptr<pki_x509> cert = certFrom(*w);
        pki_x509 *issuer = value == "foreign" ? ca.get() : cert.get();
        // Both values are decoded from the extensions and freed after the compare.
        auto *skid = static_cast<ASN1_OCTET_STRING *>(
            issuer->getExtByNid(NID_subject_key_identifier).d2i());
        auto *akid = static_cast<AUTHORITY_KEYID *>(
            cert->getExtByNid(NID_authority_key_identifier).d2i());
        QVERIFY(skid && akid && akid->keyid);
        QCOMPARE(ASN1_OCTET_STRING_cmp(skid, akid->keyid), 0);
        ASN1_OCTET_STRING_free(skid);
        AUTHORITY_KEYID_free(akid);
    }
    // The builders leave nothing behind in the library's error queue.
    QCOMPARE(ERR_peek_error(), 0UL);
}

void tst_NewX509::builderFailures_data()
{
    // message names the extension. The error must also quote the typed value.
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("bad alt name") << "subAltName" << "DNS" << "Subject Alternative Name";
    QTest::newRow("bad crl") << "crlDist" << "nonsense" << "CRL Distribution Points";
    QTest::newRow("bad path length") << "basicPath" << "many" << "Basic Constraints";
    QTest::newRow("bad comment raw") << "nsComment" << "DER:zz" << "Netscape Comment";
}

void tst_NewX509::builderFailures()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    QFETCH(QString, message);
    auto w = wizard(CERT_RECORD);
    // A CA type is selected so the path length text is used, as the bad path length row needs.
    w->basicCA->setCurrentIndex(1);
    w->findChild<QLineEdit *>(field)->setText(value);
    // A stale error from elsewhere is no builder's failure.
    ERR_raise_data(ERR_LIB_X509, 0, "stale");
    // The other of the two text fields is emptied, so only the chosen field can fail.
    w->findChild<QLineEdit *>(field == "subAltName" ? "crlDist" : "subAltName")->clear();
    QString error;
    try {
        w->buildAllExtensions();
    } catch (errorEx &e) {
        error = e.getString();
    }
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(error.contains(value));
    QVERIFY(!error.contains("stale"));
    // Built alone, the others do not fail for it.
    ERR_raise_data(ERR_LIB_X509, 0, "stale");
    w->findChild<QLineEdit *>(field)->clear();
    // With the bad text cleared, building must succeed even though the stale error is still
    // queued; an uncaught throw would fail the case.
    w->buildAllExtensions();
}

void tst_NewX509::requestModeDropsCopies()
{
    auto w = wizard(REQ_RECORD);
    w->commonName->setText("req");
    // No address is filled in, and issuer:copy has no issuer in a request. Only the DNS name
    // survives as a valid extension.
    w->subAltName->setText("email:copy,DNS:a.example");
    w->issAltName->setText("issuer:copy");
    pki_x509req req("r");
    w->setExtContext(nullptr, nullptr, &req);
    const x509extList list = w->buildAllExtensions();
    // Invalid entries may be left in the list; only valid ones are counted.
    int valid = 0;
    for (const x509ext &e : list) {
        if (!e.isValid())
            continue;
        valid++;
        QCOMPARE(e.getNid(), NID_subject_alt_name);
        QCOMPARE(e.getValueText(), QString("DNS:a.example"));
    }
    QCOMPARE(valid, 1);
    // No authority key identifier is offered for a request.
    QTest::mouseClick(w->subKey, Qt::LeftButton);
    QVERIFY(!w->authKey->isEnabled());

}

// A path length is a count: a negative one makes a CA that verifiers
// refuse, one beyond a signed 32-bit number no template can keep.
void tst_NewX509::pathLength_data()
{
    // made is the path length that X509_get_pathlen reports. -1 means no limit is set.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<long>("made"); // -2: nothing is made

    QTest::newRow("none") << int(CERT_RECORD) << "" << -1L;
    QTest::newRow("zero") << int(CERT_RECORD) << "0" << 0L;
    QTest::newRow("largest kept") << int(CERT_RECORD) << "2147483647" << 2147483647L;
    QTest::newRow("negative") << int(CERT_RECORD) << "-1" << -2L;
    QTest::newRow("beyond 32 bits") << int(CERT_RECORD) << "2147483648" << -2L;
    QTest::newRow("beyond 64 bits") << int(CERT_RECORD) << "99999999999999999999" << -2L;
    QTest::newRow("negative in a request") << int(REQ_RECORD) << "-5" << -2L;
    QTest::newRow("negative in a template") << int(TEMP_RECORD) << "-1" << -2L;
}

// In certificate mode the result is judged twice: once as built by certFrom and checked by the
// library, then by clicking OK.
void tst_NewX509::pathLength()
{
    QFETCH(int, mode);
    QFETCH(QString, typed);
    QFETCH(long, made);

    pki_temp t("--");
    auto w = wizard(mode, &t);
    w->commonName->setText("sub ca");
    w->keyList->setCurrentText(rsaKey->getIntNameWithType());
    w->basicCA->setCurrentIndex(1);
    w->basicPath->setText(typed);

    if (mode == CERT_RECORD) {
        // What the certificate list would make, judged by the library.
        std::unique_ptr<pki_x509> cert;
        try {
            cert = certFrom(*w);
        } catch (errorEx &) {
        }
        if (cert) {
            X509 *x = cert->getCert();
            // X509_check_purpose with -1 makes the library cache the extension flags, so the
            // invalid flag can be read next.
            QCOMPARE(X509_check_purpose(x, -1, 0), 1);
            QCOMPARE(X509_get_extension_flags(x) & EXFLAG_INVALID, 0U);
            QCOMPARE(X509_check_ca(x), 1);
            QCOMPARE(X509_get_pathlen(x), made);
        }
        // Errors queued by a refused build are cleared, so they do not reach later cases.
        ERR_clear_error();
        QCOMPARE(bool(cert), made != -2);
    }

    QSignalSpy accepted(w.get(), &QDialog::accepted);
    QSignalSpy rejected(w.get(), &QDialog::rejected);
    QTest::mouseClick(w->okButton, Qt::LeftButton);
    QCOMPARE(rejected.count(), 0);
    if (made != -2) {
        QVERIFY2(boxes.isEmpty(), boxes.isEmpty() ? "" : qPrintable(boxes.at(0).text));
        QCOMPARE(accepted.count(), 1);
        return;
    }
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(boxes.size(), 1);
    // The box quotes the field's label and the typed text, and the typed text stays in the field.
    QVERIFY2(boxes.at(0).text.contains("“路径层数”'" + typed + "'"), qPrintable(boxes.at(0).text));
    QCOMPARE(w->basicPath->text(), typed);
}

// An IA5String holds ASCII only; the library would copy the UTF-8 bytes
// of such a text into it as they are.
void tst_NewX509::nonAsciiRefused_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    // shown is a substring of the box: the field's label and the refused entry. An empty shown
    // means the row is accepted.
    QTest::addColumn<QString>("shown"); // "": accepted

    const auto u = [](const char *text) { return QString::fromUtf8(text); };
    const QString url = u("http://例子.中国/路径");
    QTest::newRow("DNS name") << int(CERT_RECORD) << "subAltName"
                              << u("DNS:ok.example,DNS:例子.中国")
                              << u("“主题备用名称”中的'DNS:例子.中国'");
    QTest::newRow("mail address") << int(CERT_RECORD) << "subAltName" << u("email:用户@例子.中国")
                                  << u("“主题备用名称”中的'email:用户@例子.中国'");
    QTest::newRow("URI") << int(CERT_RECORD) << "subAltName" << "URI:" + url
                         << u("“主题备用名称”中的'URI:") + url + "'";
    QTest::newRow("issuer alt name") << int(CERT_RECORD) << "issAltName" << "URI:" + url
                                     << u("“颁发者备用名称”中的'URI:") + url + "'";
    QTest::newRow("CRL distribution") << int(CERT_RECORD) << "crlDist" << "URI:" + url
                                      << u("“吊销列表发布点”中的'URI:") + url + "'";
    QTest::newRow("access location") << int(CERT_RECORD) << "authInfAcc" << "URI:" + url
                                     << u("“颁发者信息访问”中的'URI:") + url + "'";
    const std::pair<const char *, const char *> netscape[] = {
        {"nsBaseUrl", "基本链接"},           {"nsRevocationUrl", "吊销服务链接"},
        {"nsCARevocationUrl", "颁发者吊销链接"}, {"nsRenewalUrl", "证书更新链接"},
        {"nsCaPolicyUrl", "颁发者政策链接"},   {"nsSslServerName", "加密服务器名称"},
    };
    // Each Netscape link field gets the same URL and must be named by its own label.
    for (const auto &n : netscape)
        QTest::newRow(n.first) << int(CERT_RECORD) << n.first << url
                               << "“" + u(n.second) + "”中的'" + url + "'";
    QTest::newRow("comment") << int(CERT_RECORD) << "nsComment" << u("模版注释 comment ✓")
                             << u("“注释”中的'模版注释 comment ✓'");
    QTest::newRow("request") << int(REQ_RECORD) << "subAltName" << u("DNS:例子.中国")
                             << u("“主题备用名称”中的'DNS:例子.中国'");
    QTest::newRow("template") << int(TEMP_RECORD) << "nsComment" << u("模版注释")
                              << u("“注释”中的'模版注释'");
    // Addresses are octets, and otherName states its own string type.
    QTest::newRow("binary and UTF8 names") << int(CERT_RECORD) << "subAltName"
                                           << u("IP:200.200.200.200,otherName:"
                                                "1.3.6.1.4.1.311.20.2.3;UTF8:用户@例子.中国")
                                           << "";
}

void tst_NewX509::nonAsciiRefused()
{
    QFETCH(int, mode);
    QFETCH(QString, field);
    QFETCH(QString, typed);
    QFETCH(QString, shown);

    pki_temp t("--");
    auto w = wizard(mode, &t);
    w->commonName->setText("leaf");
    w->keyList->setCurrentText(rsaKey->getIntNameWithType());
    w->findChild<QLineEdit *>(field)->setText(typed);

    if (mode == CERT_RECORD) {
        // Whatever the builders give holds ASCII in every IA5String.
        std::unique_ptr<pki_x509> cert;
        try {
            cert = certFrom(*w);
        } catch (errorEx &) {
        }
        // A certificate is made exactly when the row is accepted.
        QCOMPARE(bool(cert), shown.isEmpty());
        // Only an accepted row has extensions to check; a refused one iterates an empty list.
        for (const x509ext &e : cert ? cert->getCertExtensions() : x509extList())
            QCOMPARE(e.nonAsciiIA5(), QStringList());
    }

    QSignalSpy accepted(w.get(), &QDialog::accepted);
    QSignalSpy rejected(w.get(), &QDialog::rejected);
    QTest::mouseClick(w->okButton, Qt::LeftButton);
    QCOMPARE(rejected.count(), 0);
    if (shown.isEmpty()) {
        QVERIFY2(boxes.isEmpty(), boxes.isEmpty() ? "" : qPrintable(boxes.at(0).text));
        QCOMPARE(accepted.count(), 1);
        return;
    }
    QCOMPARE(accepted.count(), 0);
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.at(0).text.contains(shown), qPrintable(boxes.at(0).text));
    QCOMPARE(w->findChild<QLineEdit *>(field)->text(), typed);
}

// Signing a request with its extensions copied: the form's names join the
// request's without a word, but a single value the form replaces is named
// before anything is made.
void tst_NewX509::requestValuesReplacedAsked_data()
{
    // caType picks the CA type in the form, which replaces the request's CA:FALSE. Without it,
    // only joined names and an equal key usage remain.
    QTest::addColumn<bool>("caType");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<int>("outcome");

    QTest::newRow("names only") << false << QList<int>{} << int(Accepted);
    QTest::newRow("constraints replaced, ok") << true << QList<int>{0} << int(Open);
    QTest::newRow("constraints replaced, abandon") << true << QList<int>{1} << int(Rejected);
    QTest::newRow("constraints replaced, continue") << true << QList<int>{2} << int(Accepted);
}

void tst_NewX509::requestValuesReplacedAsked()
{
    QFETCH(bool, caType);
    QFETCH(QList<int>, answers);
    QFETCH(int, outcome);

    pki_x509req req(QString("with extensions"));
    x509extList asked;
    // The request carries a name, basic constraints and a key usage. The form adds a name, selects
    // key usage row 0 and sometimes a CA type.
    asked << x509ext().create(NID_subject_alt_name, "DNS:req.example")
          << x509ext().create(NID_basic_constraints, "CA:FALSE")
          << x509ext().create(NID_key_usage, "digitalSignature");
    req.createReq(rsaKey.get(), cnName("Requester"), EVP_sha256(), asked);
    sources.requests << &req;
    // Removes the request from the shared list on every exit.
    auto restore = qScopeGuard([this, &req] { sources.requests.removeAll(&req); });

    auto w = wizard(CERT_RECORD);
    w->presetRequest(&req);
    w->copyReqExtCB->setChecked(true);
    w->presetSigner(ca.get());
    w->notBefore->setA1time(daysFromNow(0), 0);
    w->notAfter->setA1time(daysFromNow(10), 0);
    w->subAltName->setText("DNS:added.example");
    w->keyUsage->item(0)->setSelected(true);
    if (caType)
        w->basicCA->setCurrentIndex(1);
    this->answers = answers;
    QSignalSpy accepted(w.get(), &QDialog::accepted);
    QSignalSpy rejected(w.get(), &QDialog::rejected);
    QTest::mouseClick(w->okButton, Qt::LeftButton);

    QCOMPARE(accepted.count(), outcome == Accepted ? 1 : 0);
    QCOMPARE(rejected.count(), outcome == Rejected ? 1 : 0);
    if (!caType) {
        QVERIFY2(boxes.isEmpty(), boxes.isEmpty() ? "" : qPrintable(boxes.at(0).text));
        return;
    }
    QCOMPARE(boxes.size(), 1);
    const QString text = boxes.at(0).text;
    QVERIFY2(text.contains("Basic Constraints") && text.contains("CA:FALSE"), qPrintable(text));
    // The same usage and the joined names lose nothing.
    QVERIFY2(!text.contains("Key Usage") && !text.contains("req.example"), qPrintable(text));
    // The replacement is a warning, so its box has three buttons, and continue accepts.
    QCOMPARE(boxes.at(0).buttons.size(), 3);
}

void tst_NewX509::keyChoice()
{
    auto w = wizard(CERT_RECORD);
    // Unused keys only, until asked for all.
    QStringList shown;
    for (int i = 0; i < w->keyList->count(); i++)
        shown << w->keyList->itemText(i);
    // usedKey has a use count of 1, so it is hidden at first.
    QVERIFY(!shown.contains(usedKey->getIntNameWithType()));
    QCOMPARE(w->keyList->currentText(), rsaKey->getIntNameWithType());
    w->usedKeysToo->setChecked(true);
    // With all keys shown, the list holds every key in the sources, and the selection stays on
    // rsaKey.
    QCOMPARE(w->keyList->count(), sources.keys.size());
    QCOMPARE(w->keyList->currentText(), rsaKey->getIntNameWithType());
    w->keyList->setCurrentText(usedKey->getIntNameWithType());
    w->usedKeysToo->setChecked(false);
    // Hiding used keys while one is selected leaves no selection, so selectedKey is null.
    QCOMPARE(w->keyList->currentIndex(), -1);
    QCOMPARE(w->selectedKey(), nullptr);
    // A generated key comes back by name and is chosen.
    w->newKeyDone(dsaKey->getIntNameWithType());
    QCOMPARE(w->selectedKey(), dsaKey.get());
}

void tst_NewX509::requestFromWizard()
{
    auto w = wizard(REQ_RECORD);
    w->commonName->setText("requester");
    w->emailAddress->setText("op@example.org");
    w->subAltName->setText("email:copy,DNS:r.example");
    w->keyUsage->item(0)->setSelected(true);
    w->findChild<QLineEdit *>("unstructuredName")->setText("Unit 7");
    w->findChild<QLineEdit *>("challengePassword")->setText("s3cret");
    QTest::mouseClick(w->okButton, Qt::LeftButton);
    QCOMPARE(w->result(), int(QDialog::Accepted));

    // What the request list does with an accepted wizard.
    pki_x509req req(w->description->text());
    w->setExtContext(nullptr, nullptr, &req);
    w->addRequestAttributes(&req);
    req.createReq(w->selectedKey(), w->subjectFromForm(false), w->hashAlgo->currentDigest(),
                  w->buildAllExtensions());
    QCOMPARE(req.verify(), 1);
    const QString file = dir.filePath("made.csr");
    req.writeReq(file, true);
    QByteArray out;
    // -verify checks the request's own signature, and -text prints the attributes and extensions
    // searched below.
    QCOMPARE(TestFiles::openssl({"req", "-in", file, "-noout", "-text", "-verify"}, dir.path(),
                                &out), 0);
    for (const char *want : {"challengePassword", "s3cret", "unstructuredName", "Unit 7",
                             "DNS:r.example", "Digital Signature", "CN = requester"})
        QVERIFY2(out.contains(want), out.constData());
    // In request mode email:copy is dropped, so the address does not appear beside the DNS name.
    QVERIFY(!out.contains("email:op@example.org, DNS"));
}

void tst_NewX509::returnRunsAcceptance()
{
    auto w = wizard(CERT_RECORD);
    // A common name longer than a record name holds gives a cut name.
    w->commonName->setText(QString(40, QChar(0x540D)));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    w->tabWidget->setCurrentWidget(w->tab_2);
    w->subAltName->setFocus();
    QSignalSpy accepted(w.get(), &QDialog::accepted);
    // The single-shot lambda captures locals by reference. Tying it to guard stops it from running
    // once the function has returned.
    QObject guard;
    QTimer::singleShot(0, &guard, [&]() {
        // An editor opened by Return would be the active modal widget.
        if (auto *dlg = qobject_cast<QDialog *>(QApplication::activeModalWidget()))
            dlg->reject();
    });
    // Return in the alternative-name field must accept the dialog. Any editor it opened is
    // rejected by the timer, and acceptance must still be emitted once.
    QTest::keyClick(w->subAltName, Qt::Key_Return);
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(w->description->text(), QString(26, QChar(0x540D)));
}

void tst_NewX509::emptyDatabase()
{
    // With no sources there are no requests, signers, keys or templates, yet the default year is
    // still set.
    NewX509 w(nullptr, nullptr, settings);
    w.setupCertMode();
    QVERIFY(!w.fromReqCB->isEnabled() && !w.fromReqCB->isChecked());
    QVERIFY(!w.foreignSignRB->isEnabled());
    QCOMPARE(w.certList->count(), 0);
    QVERIFY(!w.certList->isEnabled());
    QCOMPARE(w.keyList->count(), 0);
    QCOMPARE(w.tempList->count(), 0);
    QCOMPARE(secondsBetween(w.notBefore->toA1time(), w.notAfter->toA1time()), 365L * 86400);
    // No signer is known, so presetting one leaves self-signing in place.
    w.presetSigner(ca.get());
    QVERIFY(w.selfSignRB->isChecked());
    w.commonName->setText("root");
    QTest::mouseClick(w.okButton, Qt::LeftButton);
    QCOMPARE(boxes.size(), 1);
    // With no key, OK raises exactly one box, holding only the no-key reason.
    QCOMPARE(boxes.at(0).text, QString("未选择签署用的私钥。"));
}

void tst_NewX509::editorFromWizard_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("text");
    // firstType is the first entry of the editor's type list: "email:copy" for a certificate and
    // plain "email" for a request. rows is the number of table rows the text is split into.
    QTest::addColumn<QString>("firstType");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("refused");
    QTest::newRow("certificate") << int(CERT_RECORD) << "email:copy,DNS:a.example"
                                 << "email:copy" << 2 << false;
    QTest::newRow("request") << int(REQ_RECORD) << "DNS:a.example" << "email" << 1 << false;
    // The comma inside the URL cannot be told from a separator, so the editor is refused with one
    // box and never opens.
    QTest::newRow("comma in a value") << int(CERT_RECORD) << "URI:http://x.example/?a=1,2"
                                      << "" << 0 << true;
}

void tst_NewX509::editorFromWizard()
{
    QFETCH(int, mode);
    QFETCH(QString, text);
    QFETCH(QString, firstType);
    QFETCH(int, rows);
    QFETCH(bool, refused);
    auto w = wizard(mode);
    w->emailAddress->setText("op@example.org");
    w->subAltName->setText(text);
    QString seenType;
    int seenRows = -1;
    bool opened = false;
    // Runs once the editor's modal loop is running, reads what the editor shows and applies it
    // unchanged.
    QTimer::singleShot(0, [&]() {
        auto *dlg = qobject_cast<v3ext *>(QApplication::activeModalWidget());
        if (!dlg)
            return;
        opened = true;
        seenType = dlg->type->itemText(0);
        seenRows = dlg->tableWidget->rowCount();
        QTest::mouseClick(dlg->apply, Qt::LeftButton);
    });
    // The slot is invoked by name because it runs the editor modally and only returns when that
    // editor closes.
    QMetaObject::invokeMethod(w.get(), "on_editSubAlt_clicked");
    QCOMPARE(opened, !refused);
    QCOMPARE(boxes.size(), refused ? 1 : 0);
    if (!refused) {
        QCOMPARE(seenType, firstType);
        QCOMPARE(seenRows, rows);
    }
    // Applied unchanged, or left alone: the text is the same.
    QCOMPARE(w->subAltName->text(), text);
}

QTEST_MAIN(tst_NewX509)
#include "tst_NewX509.moc"
