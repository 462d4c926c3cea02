#include <QtTest>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QMainWindow>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include "CertDetail.h"
#include "DiskFaults.h"
#include "DuplicateReport.h"
#include "FailingWrites.h"
#include "ImportMulti.h"
#include "IoTrace.h"
#include "KeyDetail.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "HangGuard.h"
#include "SpecialFiles.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "dbLists.h"
#include "derOf.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorOf.h"
#include "importFiles.h"
#include "load_cert.h"
#include "load_crl.h"
#include "load_db.h"
#include "load_key.h"
#include "load_pem.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "load_temp.h"
#include "loaderOf.h"
#include "oidFiles.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_base.h"
#include "pbeCount.h"
#include "pki_key.h"
#include "pki_multi.h"
#include "pki_pkcs7.h"
#include "pki_temp.h"
#include "pki_x509.h"

namespace {

using ModalDriver::whenModal;

QString u(const char *s) { return QString::fromUtf8(s); }

const QString DBPASS = "database pw";

QStringList namesOf(const QList<pki_base *> &items)
{
    QStringList names;
    for (const pki_base *i : items)
        names << i->getIntName();
    return names;
}

} // namespace

class tst_import : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void filtersAndCaptions_data();
    void filtersAndCaptions();
    void everyKindLoads_data();
    void everyKindLoads();
    void loadFailuresLeaveNoItem_data();
    void loadFailuresLeaveNoItem();
    void wrongTabSaysWhatAFileIs_data();
    void wrongTabSaysWhatAFileIs();
    void blocksOfNoItemRefusedOnEveryPage_data();
    void blocksOfNoItemRefusedOnEveryPage();
    void copiesOfOneKeyNamedAndCounted_data();
    void copiesOfOneKeyNamedAndCounted();
    void pkcs12CancelIsSilent();
    void pemSniffing_data();
    void pemSniffing();

    void everyKindThroughTheTab_data();
    void everyKindThroughTheTab();
    void tabImportThroughFileDialog();
    void fileErrorsShownOthersImported();
    void hugeFileRefusedThroughEveryLoader_data();
    void hugeFileRefusedThroughEveryLoader();
    void specialFileRefusedThroughEveryLoader_data();
    void specialFileRefusedThroughEveryLoader();
    void pkcs12RowsInOrder();
    void emptyPkcs7ShowsNothing();
    void removeSelectedActsOnThoseRows();
    void importSelectedActsOnThoseRows();
    void duplicateGivesMessageAndOneRow();
    void thousandItemsWithOneClick();
    void duplicateInsideABatch();
    void writeFailureInsideABatch();
    void failedCommitLeavesItemsPending();
    void duplicateFloodIsOneMessage();
    void duplicateReportNamesWhatWasLeftOut();
    void errorRunOffersToStop_data();
    void errorRunOffersToStop();
    void failedCommitGivesMergedKeyBack();
    void failedCommitTakesBackRevocationMarks();
    void issuerCounterSavedOnceABatch();
    void keysInsideABatch();
    void importedKeyUnderDatabasePassword();
    void cancelledKeyPromptStaysPending();
    void noDatabaseAsksOnceAndKeepsItems();
    void partialDatabaseCountsAsNone();
    void openerThatOpensImportsEverything();
    void detailsByKind();
    void closingDropsPendingItems();
    void costlyCountsRefusedThroughEveryLoader_data();
    void costlyCountsRefusedThroughEveryLoader();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args);
    int certCount() const;
    QList<pki_base *> certsOf(int n, const QString &prefix);
    pki_x509 *issuedBy(const QString &cn, const QString &issuerCn, long serial);

    QTemporaryDir dir;
    QStringList boxes;
    EvpPkeyPtr bulkKey;
};

QByteArray tst_import::run(const QStringList &args)
{
    return TestFiles::runOpenssl(args, dir.path());
}

void tst_import::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    qRegisterMetaType<pki_key *>();
    loadOidFile();
    const QString d = dir.path();
    QVERIFY(TestPki::selfSigned(d, "ca", "/CN=Import CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::selfSigned(d, "ca2", "/CN=Second CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(d, "srv", "/CN=Server", "ca", 7));
    QVERIFY(TestPki::selfSigned(d, "other", "/CN=Other"));
    // Keys in every form the key reader takes.
    QVERIFY(!run({ "pkey", "-in", "ca.key", "-traditional", "-out", "trad.pem" }).isNull());
    QVERIFY(!run({ "pkey", "-in", "ca.key", "-outform", "DER", "-out", "key.der" }).isNull());
    QVERIFY(!run({ "pkey", "-in", "ca.key", "-pubout", "-out", "pub.pem" }).isNull());
    QVERIFY(!run({ "pkey", "-in", "ca.key", "-pubout", "-outform", "DER", "-out", "pub.der" }).isNull());
    QVERIFY(!run({ "rsa", "-in", "ca.key", "-RSAPublicKey_out", "-outform", "DER", "-out",
                   "pkcs1pub.der" }).isNull());
    QVERIFY(!run({ "pkcs8", "-topk8", "-in", "ca.key", "-v2", "aes256", "-passout", "pass:keypw",
                   "-outform", "DER", "-out", "enc.p8der" }).isNull());
    QVERIFY(!run({ "pkcs8", "-topk8", "-in", "ca.key", "-v2", "aes256", "-passout", "pass:keypw",
                   "-out", "enc.p8" }).isNull());
    QVERIFY(!run({ "rsa", "-in", "ca.key", "-outform", "PVK", "-pvk-none", "-out", "key.pvk" }).isNull());
    QVERIFY(!run({ "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024",
                   "-out", "dsa.param" }).isNull());
    QVERIFY(!run({ "genpkey", "-paramfile", "dsa.param", "-out", "dsa.pem" }).isNull());
    QVERIFY(!run({ "dsa", "-in", "dsa.pem", "-outform", "DER", "-out", "dsa.der" }).isNull());
    // Requests.
    QVERIFY(!run({ "req", "-new", "-key", "ca.key", "-subj", "/CN=Request", "-out", "req.csr" }).isNull());
    QVERIFY(!run({ "req", "-in", "req.csr", "-outform", "DER", "-out", "req.der" }).isNull());
    const QByteArray spkac = run({ "spkac", "-key", "srv.key", "-challenge", "hi" }).trimmed();
    QVERIFY(spkac.startsWith("SPKAC="));
    QVERIFY(TestFiles::writeAll(path("browser.spkac"), "CN = Browser\n" + spkac + "\n"));
    // Certificates.
    QVERIFY(!run({ "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der" }).isNull());
    QVERIFY(!run({ "x509", "-in", "other.pem", "-trustout", "-addtrust", "serverAuth", "-out",
                   "trusted.pem" }).isNull());
    QVERIFY(TestFiles::readAll(path("trusted.pem")).contains("BEGIN TRUSTED CERTIFICATE"));
    // PKCS#7 and PKCS#12.
    QVERIFY(!run({ "crl2pkcs7", "-nocrl", "-certfile", "ca.pem", "-certfile", "srv.pem", "-out",
                   "bundle.p7b" }).isNull());
    QVERIFY(!run({ "crl2pkcs7", "-nocrl", "-certfile", "ca.pem", "-certfile", "srv.pem",
                   "-outform", "DER", "-out", "bundle.der" }).isNull());
    QVERIFY(!run({ "crl2pkcs7", "-nocrl", "-out", "empty.p7b" }).isNull());
    QVERIFY(TestFiles::writeAll(path("chain.pem"), TestFiles::readAll(path("ca.pem")) +
                                                       TestFiles::readAll(path("ca2.pem"))));
    QVERIFY(!run({ "pkcs12", "-export", "-inkey", "srv.key", "-in", "srv.pem", "-certfile",
                   "chain.pem", "-name", "Web Server", "-passout", "pass:p12pw", "-out",
                   "srv.p12" }).isNull());
    // Revocation list.
    QVERIFY(TestFiles::writeAll(path("index.txt"), ""));
    QVERIFY(TestFiles::writeAll(path("ca.cnf"),
                                "[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ndefault_md=sha256\n"
                                "default_crl_days=30\n"));
    QVERIFY(!run({ "ca", "-gencrl", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem",
                   "-out", "list.crl" }).isNull());
    QVERIFY(!run({ "crl", "-in", "list.crl", "-outform", "DER", "-out", "list.der" }).isNull());
    // Template.
    {
        pki_temp t("web template");
        t.writeTemplate(path("web.rez"));
    }
    // One key signs the bulk certificates.
    EVP_PKEY *k = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    QVERIFY(ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) > 0 &&
            EVP_PKEY_keygen(ctx, &k) > 0);
    EVP_PKEY_CTX_free(ctx);
    bulkKey.reset(k);

    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_import::init()
{
    beginSession(dir.path(), DBPASS, { KEY_RECORD, REQ_RECORD, CERT_RECORD });
    boxes.clear();
    openLists();
}

void tst_import::cleanup()
{
    endSession();
}

int tst_import::certCount() const
{
    return lists.certDb ? int(lists.certDb->allItems().size()) : 0;
}

// n self-signed certificates made in memory, named prefix0, prefix1...
QList<pki_base *> tst_import::certsOf(int n, const QString &prefix)
{
    QList<pki_base *> certs;
    for (int i = 0; i < n; i++) {
        const QString cn = prefix + QString::number(i);
        certs << issuedBy(cn, cn, i + 1);
    }
    return certs;
}

// A certificate named cn with the subject CN=cn, issued by CN=issuerCn
// under the bulk key (a self-signed one when both are the same).
pki_x509 *tst_import::issuedBy(const QString &cn, const QString &issuerCn, long serial)
{
    auto cnName = [](const QString &text) {
        X509NamePtr name(X509_NAME_new());
        const QByteArray utf8 = text.toUtf8();
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(utf8.constData()), -1, -1, 0);
        return name;
    };
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_set_subject_name(x, cnName(cn).get());
    X509_set_issuer_name(x, cnName(issuerCn).get());
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3650L * 86400);
    X509_set_pubkey(x, bulkKey.get());
    X509_sign(x, bulkKey.get(), EVP_sha256());
    auto *c = new pki_x509(x);
    c->setIntName(cn);
    return c;
}

// ---- descriptors ----------------------------------------------------------------------

void tst_import::filtersAndCaptions_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("caption");
    const QString all = u("所有文件( *.* )");
    QTest::newRow("base") << "base" << all << QString();
    QTest::newRow("key") << "key"
                         << u("PKI密钥( *.pem *.der *.key );;PKCS#8密钥( *.p8 *.pk8 );;微软格式密钥( *.pvk );;") + all
                         << u("导入RSA私钥");
    QTest::newRow("req") << "req"
                         << u("PKCS#10证书申请( *.pem *.der *.csr );;Netscape证书申请( *.spkac *.spc );;") + all
                         << u("导入申请");
    QTest::newRow("cert") << "cert" << u("证书文件( *.pem *.der *.crt *.cer );;") + all << u("导入X.509证书");
    QTest::newRow("p7") << "p7" << u("PKCS#7文件( *.p7s *.p7m *.p7b );;") + all << u("导入PKCS#7证书");
    QTest::newRow("p12") << "p12" << u("PKCS#12文件( *.p12 *.pfx );;") + all << u("导入PKCS#12已加密证书");
    QTest::newRow("temp") << "temp" << u("模版( *.rez );;") + all << u("导入ROZI模版");
    QTest::newRow("crl") << "crl" << u("吊销列表( *.pem *.der *.crl );;") + all << u("导入证书吊销列表");
    QTest::newRow("db") << "db" << u("数据库( *.vdb );;") + all << u("打开ROZI数据库");
    QTest::newRow("pem") << "pem" << u("PEM文件( *.pem );;") + all << u("载入PEM编码文件");
}

void tst_import::filtersAndCaptions()
{
    QFETCH(QString, kind);
    QFETCH(QString, filter);
    QFETCH(QString, caption);
    std::unique_ptr<load_base> l(loaderOf(kind));
    QCOMPARE(l->filter, filter);
    QCOMPARE(l->caption, caption);
}

void tst_import::everyKindLoads_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("name");
    QTest::newRow("key pkcs8 pem") << "key" << "ca.key" << "" << "pki_key" << "";
    QTest::newRow("key traditional") << "key" << "trad.pem" << "" << "pki_key" << "";
    QTest::newRow("key der") << "key" << "key.der" << "" << "pki_key" << "";
    QTest::newRow("key public") << "key" << "pub.pem" << "" << "pki_key" << "";
    QTest::newRow("key encrypted pkcs8") << "key" << "enc.p8" << "keypw" << "pki_key" << "";
    QTest::newRow("key pvk") << "key" << "key.pvk" << "" << "pki_key" << "";
    QTest::newRow("key dsa") << "key" << "dsa.pem" << "" << "pki_key" << "";
    QTest::newRow("req pem") << "req" << "req.csr" << "" << "pki_x509req" << "Request";
    QTest::newRow("req der") << "req" << "req.der" << "" << "pki_x509req" << "Request";
    QTest::newRow("req spkac") << "req" << "browser.spkac" << "" << "pki_x509req" << "Browser";
    QTest::newRow("cert pem") << "cert" << "ca.pem" << "" << "pki_x509" << "Import CA";
    QTest::newRow("cert der") << "cert" << "ca.der" << "" << "pki_x509" << "Import CA";
    QTest::newRow("cert trusted") << "cert" << "trusted.pem" << "" << "pki_x509" << "Other";
    QTest::newRow("p7 pem") << "p7" << "bundle.p7b" << "" << "pki_pkcs7" << "";
    QTest::newRow("p7 der") << "p7" << "bundle.der" << "" << "pki_pkcs7" << "";
    QTest::newRow("p12") << "p12" << "srv.p12" << "p12pw" << "pki_pkcs12" << "";
    QTest::newRow("crl pem") << "crl" << "list.crl" << "" << "pki_crl" << "";
    QTest::newRow("crl der") << "crl" << "list.der" << "" << "pki_crl" << "";
    QTest::newRow("template") << "temp" << "web.rez" << "" << "pki_temp" << "";
    QTest::newRow("pem cert") << "pem" << "ca.pem" << "" << "pki_x509" << "Import CA";
    QTest::newRow("pem trusted") << "pem" << "trusted.pem" << "" << "pki_x509" << "Other";
    QTest::newRow("pem req") << "pem" << "req.csr" << "" << "pki_x509req" << "Request";
    QTest::newRow("pem p7") << "pem" << "bundle.p7b" << "" << "pki_pkcs7" << "";
    QTest::newRow("pem crl") << "pem" << "list.crl" << "" << "pki_crl" << "";
    QTest::newRow("pem key") << "pem" << "trad.pem" << "" << "pki_key" << "";
    QTest::newRow("pem pkcs8 key") << "pem" << "ca.key" << "" << "pki_key" << "";
    QTest::newRow("pem public key") << "pem" << "pub.pem" << "" << "pki_key" << "";
    QTest::newRow("pem encrypted key") << "pem" << "enc.p8" << "keypw" << "pki_key" << "";
}

void tst_import::everyKindLoads()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(QString, className);
    QFETCH(QString, name);
    if (!password.isEmpty())
        shell->queuePassword(password);
    std::unique_ptr<load_base> l(loaderOf(kind));
    std::unique_ptr<pki_base> item(l->loadFile(path(file)));
    QVERIFY2(item, qPrintable(shell->errors.join('\n')));
    QCOMPARE(item->getClassName(), className);
    if (!name.isEmpty())
        QCOMPARE(item->getIntName(), name);
    QVERIFY(shell->errors.isEmpty());
}

void tst_import::loadFailuresLeaveNoItem_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::newRow("key from cert") << "key" << "ca.pem";
    QTest::newRow("req from key") << "req" << "key.der";
    QTest::newRow("cert from req") << "cert" << "req.csr";
    QTest::newRow("cert missing") << "cert" << "missing.pem";
    QTest::newRow("p7 from cert") << "p7" << "ca.der";
    QTest::newRow("crl from cert") << "crl" << "ca.pem";
    QTest::newRow("temp from cert") << "temp" << "ca.pem";
    QTest::newRow("p12 from cert") << "p12" << "ca.der";
}

void tst_import::loadFailuresLeaveNoItem()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    const int before = pki_base::getCounter();
    std::unique_ptr<load_base> l(loaderOf(kind));
    const QString err = errorOf([&] { delete l->loadFile(path(file)); }, "no error");
    QVERIFY(err != "no error");
    QVERIFY(!err.isEmpty());
    QCOMPARE(pki_base::getCounter(), before);
}

void tst_import::wrongTabSaysWhatAFileIs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("look"); // empty: unclear, nothing said
    QTest::newRow("PEM key") << "cert" << "trad.pem" << "私钥";
    QTest::newRow("PKCS#8 key") << "cert" << "enc.p8" << "私钥";
    QTest::newRow("DER key") << "cert" << "key.der" << "私钥";
    QTest::newRow("public key") << "cert" << "pub.pem" << "公钥";
    QTest::newRow("PEM request") << "cert" << "req.csr" << "证书申请";
    QTest::newRow("DER request") << "cert" << "req.der" << "证书申请";
    QTest::newRow("revocation list") << "cert" << "list.der" << "吊销列表";
    QTest::newRow("PKCS#12") << "cert" << "srv.p12" << "PKCS#12文件";
    QTest::newRow("template") << "cert" << "web.rez" << "";
    QTest::newRow("PEM revocation list") << "cert" << "list.crl" << "吊销列表";
    QTest::newRow("PEM PKCS#7") << "cert" << "bundle.p7b" << "PKCS#7文件";
    QTest::newRow("DER PKCS#7") << "cert" << "bundle.der" << "PKCS#7文件";
    QTest::newRow("DER public key") << "cert" << "pub.der" << "公钥";
    QTest::newRow("DER PKCS#1 public key") << "cert" << "pkcs1pub.der" << "公钥";
    QTest::newRow("DER encrypted PKCS#8 key") << "cert" << "enc.p8der" << "私钥";
    QTest::newRow("DER DSA key") << "cert" << "dsa.der" << "私钥";
    QTest::newRow("PVK key") << "cert" << "key.pvk" << "私钥";
    QTest::newRow("SPKAC") << "cert" << "browser.spkac" << "";
    QTest::newRow("key tab, PEM certificate") << "key" << "ca.pem" << "证书";
    QTest::newRow("key tab, DER certificate") << "key" << "ca.der" << "证书";
    QTest::newRow("key tab, PEM request") << "key" << "req.csr" << "证书申请";
    QTest::newRow("key tab, DER request") << "key" << "req.der" << "证书申请";
    QTest::newRow("key tab, PEM revocation list") << "key" << "list.crl" << "吊销列表";
    QTest::newRow("key tab, DER revocation list") << "key" << "list.der" << "吊销列表";
    QTest::newRow("key tab, PEM PKCS#7") << "key" << "bundle.p7b" << "PKCS#7文件";
    QTest::newRow("key tab, DER PKCS#7") << "key" << "bundle.der" << "PKCS#7文件";
    QTest::newRow("key tab, PKCS#12") << "key" << "srv.p12" << "PKCS#12文件";
}

// A file of another kind, given to the certificate or the key tab, is said
// to be none of its kind, with what it looks like where that is clear, and
// never as the library's decoding errors; nothing is asked.
void tst_import::wrongTabSaysWhatAFileIs()
{
    QFETCH(QString, kind);
    QFETCH(QString, file);
    QFETCH(QString, look);
    std::unique_ptr<load_base> l(loaderOf(kind));
    const QString msg = errorOf([&] { delete l->loadFile(path(file)); });
    const QString what = kind == "cert" ? u("证书文件") : u("密钥文件");
    QVERIFY2(msg.startsWith("'" + path(file) + "'不是" + what), qPrintable(msg));
    if (look.isEmpty())
        QVERIFY2(!msg.contains("看起来"), qPrintable(msg));
    else
        QVERIFY2(msg.contains("它看起来是一个" + look + u("，")), qPrintable(msg));
    QVERIFY2(!msg.contains("error:") && !msg.contains("asn1", Qt::CaseInsensitive), qPrintable(msg));
    QVERIFY(shell->prompts.isEmpty());
    QCOMPARE(certCount(), 0);
}

void tst_import::blocksOfNoItemRefusedOnEveryPage_data()
{
    QTest::addColumn<QString>("kind");
    // %1: the file.
    QTest::addColumn<QString>("said");
    const char *ssh = "它是OpenSSH格式的私钥（PEM块“OPENSSH PRIVATE KEY”），本程序不导入这种格式；"
                      "请先把它转换为PEM或PKCS#8格式，再在私钥页面导入。";
    // The key page gives the same advice as every other page.
    QTest::newRow("key") << "key" << u("'%1'不是密钥文件：") + u(ssh);
    QTest::newRow("certificate") << "cert" << u("'%1'不是证书文件：") + u(ssh);
    QTest::newRow("request") << "req" << u("'%1'不是证书申请文件：") + u(ssh) + " (pki_x509req)";
    QTest::newRow("PKCS#7") << "p7" << u("'%1'不是PKCS#7文件：") + u(ssh) + " (pki_pkcs7)";
    QTest::newRow("revocation list") << "crl" << u("'%1'不是吊销列表文件：") + u(ssh) + " (pki_crl)";
    QTest::newRow("PEM") << "pem" << u("未知的PEM文件：%1");
}

// A file of many OpenSSH key blocks, which no page reads, is refused by
// every page with what it is or is not; the pages that read PEM blocks of
// their own kind skip the readers that walk every block.
void tst_import::blocksOfNoItemRefusedOnEveryPage()
{
    QFETCH(QString, kind);
    QFETCH(QString, said);
    QByteArray block = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (int i = 0; i < 20; i++)
        block += QByteArray(70, char('a' + i)) + "\n";
    block += "-----END OPENSSH PRIVATE KEY-----\n";
    QByteArray content;
    for (int i = 0; i < 200; i++)
        content += block;
    const QString file = path("openssh.pem");
    QVERIFY(TestFiles::writeAll(file, content));
    std::unique_ptr<load_base> l(loaderOf(kind));
    const int before = pki_base::getCounter();
    const QString msg = errorOf([&] { delete l->loadFile(file); }, "no error");
    QCOMPARE(kind == "pem" ? shell->errors.value(0) : msg, said.arg(file));
    QCOMPARE(pki_base::getCounter(), before);
    QVERIFY(shell->prompts.isEmpty());
}

void tst_import::copiesOfOneKeyNamedAndCounted_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("key page") << "key";
    QTest::newRow("PEM page") << "pem";
}

// One key written many times in one file, with a block between that holds
// no key: the first copy is taken, and the box names the first blocks left
// out (the broken one as broken) and counts them all.
void tst_import::copiesOfOneKeyNamedAndCounted()
{
    QFETCH(QString, kind);
    const QByteArray key = TestFiles::readAll(path("trad.pem"));
    QVERIFY(!key.isEmpty());
    QByteArray content = key + key + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    for (int i = 0; i < 40; i++)
        content += key;
    const QString file = path("copies.pem");
    QVERIFY(TestFiles::writeAll(file, content));
    std::unique_ptr<load_base> l(loaderOf(kind));
    std::unique_ptr<pki_base> item(l->loadFile(file));
    QVERIFY2(item, qPrintable(shell->errors.join('\n')));
    QCOMPARE(item->getClassName(), QString("pki_multi"));
    const QString box = static_cast<pki_multi *>(item.get())->getLeftOut();
    QVERIFY2(box.contains(u("导入的是第1个PEM块（RSA PRIVATE KEY）")), qPrintable(box));
    QVERIFY2(box.contains(u("第2个PEM块（RSA PRIVATE KEY）：私钥，一个文件只导入一个私钥")), qPrintable(box));
    QVERIFY2(box.contains(u("第3个PEM块（PRIVATE KEY）：已损坏，未导入")), qPrintable(box));
    QVERIFY2(box.contains(u("……共42个PEM块未导入")), qPrintable(box));
    QVERIFY(shell->prompts.isEmpty());
}

void tst_import::pkcs12CancelIsSilent()
{
    shell->queueCancel();
    load_pkcs12 l;
    const int before = pki_base::getCounter();
    QCOMPARE(errorOf([&] { delete l.loadFile(path("srv.p12")); }, "no error"), QString());
    QCOMPARE(pki_base::getCounter(), before);
    // The base and the database descriptor load nothing, from any file.
    load_db db;
    QVERIFY(!db.loadFile(path("ca.pem")));
    QVERIFY(!db.loadFile(path("missing")));
}

void tst_import::pemSniffing_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("error");
    const QByteArray cert = TestFiles::readAll(path("ca.pem"));
    const QByteArray req = TestFiles::readAll(path("req.csr"));
    QTest::newRow("long preamble") << QByteArray(2000, 'x') + "\n" + cert << "pki_x509" << "";
    QTest::newRow("preamble with NUL") << QByteArray("abc\0def\n", 8) + QByteArray(200, ' ') + "\n" + cert
                                       << "pki_x509" << "";
    QTest::newRow("header past the sniffed part")
        << QByteArray(load_pem::sniffLimit, 'x') + "\n" + cert << "" << u("未知的PEM文件：");
    QTest::newRow("lower case") << QByteArray(cert).replace("CERTIFICATE", "certificate") << ""
                                << u("未知的PEM文件：");
    QTest::newRow("request before certificate") << req + cert << "pki_x509req" << "";
    QTest::newRow("ten bytes") << QByteArray("-----BEGIN") << "" << u("文件被破坏：");
    QTest::newRow("no header") << QByteArray("just some text, no PEM at all") << ""
                               << u("未知的PEM文件：");
    QTest::newRow("pkcs12 header") << QByteArray("-----BEGIN PKCS12-----\nAAAA\n-----END PKCS12-----\n")
                                   << "" << u("未知的PEM文件：");
    QTest::newRow("DER public key") << TestFiles::readAll(path("pkcs1pub.der")) << ""
                                    << u("'%1'不是PEM文件：它看起来是一个DER编码的公钥，请在相应的页面导入。");
    QTest::newRow("DER PKCS#12") << TestFiles::readAll(path("srv.p12")) << ""
                                 << u("'%1'不是PEM文件：它看起来是一个DER编码的PKCS#12文件，请在相应的页面导入。");
    QTest::newRow("certificate header, broken body")
        << QByteArray("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n") << "" << "?";
}

void tst_import::pemSniffing()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, className);
    QFETCH(QString, error);
    const QString file = path("sniff.pem");
    QVERIFY(TestFiles::writeAll(file, content));
    const int before = pki_base::getCounter();
    load_pem l;
    std::unique_ptr<pki_base> item(l.loadFile(file));
    if (className.isEmpty()) {
        QVERIFY(!item);
        QCOMPARE(pki_base::getCounter(), before);
        QCOMPARE(shell->errors.size(), 1);
        if (error != "?")
            QCOMPARE(shell->errors.first(), error.contains("%1") ? error.arg(file) : error + file);
    } else {
        QVERIFY(item);
        QString got = item->getClassName();
        // The one item of a file with further blocks comes with a word on
        // what was left.
        if (got == "pki_multi") {
            auto *multi = static_cast<pki_multi *>(item.get());
            QVERIFY(!multi->getLeftOut().isEmpty());
            std::vector<std::unique_ptr<pki_base>> items = multi->takeItems();
            QCOMPARE(int(items.size()), 1);
            got = items.front()->getClassName();
        }
        QCOMPARE(got, className);
        QVERIFY(shell->errors.isEmpty());
    }
    shell->errors.clear();
    QVERIFY(!l.loadFile(path("missing.pem")));
    QCOMPARE(shell->errors, QStringList(u("打开文件出错：") + path("missing.pem")));
}

// ---- through a tab and the collector ------------------------------------------------

void tst_import::everyKindThroughTheTab_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("reqs");
    QTest::addColumn<int>("certs");
    QTest::newRow("key") << "key" << QStringList{ "trad.pem" } << "" << 1 << 0 << 0;
    QTest::newRow("keys of two kinds") << "key" << QStringList{ "srv.key", "dsa.pem" } << "" << 2 << 0 << 0;
    QTest::newRow("pvk") << "key" << QStringList{ "key.pvk" } << "" << 1 << 0 << 0;
    QTest::newRow("requests") << "req" << QStringList{ "req.der", "browser.spkac" } << "" << 0 << 2 << 0;
    QTest::newRow("certificate") << "cert" << QStringList{ "ca.der" } << "" << 0 << 0 << 1;
    QTest::newRow("trusted certificate") << "cert" << QStringList{ "trusted.pem" } << "" << 0 << 0 << 1;
    QTest::newRow("pkcs7") << "p7" << QStringList{ "bundle.p7b" } << "" << 0 << 0 << 2;
    QTest::newRow("pkcs12") << "p12" << QStringList{ "srv.p12" } << "p12pw" << 1 << 0 << 3;
    QTest::newRow("pem files") << "pem" << QStringList{ "ca.pem", "req.csr", "pub.pem" } << "" << 1 << 1 << 1;
}

void tst_import::everyKindThroughTheTab()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, files);
    QFETCH(QString, password);
    QFETCH(int, keys);
    QFETCH(int, reqs);
    QFETCH(int, certs);
    if (!password.isEmpty())
        shell->queuePassword(password);
    QStringList paths;
    for (const QString &f : files)
        paths << path(f);
    std::unique_ptr<load_base> l(loaderOf(kind));
    int shown = 0;
    // Several items show the collector; its "全部导入(&A)" takes them all.
    if (files.size() > 1 || kind == "p7" || kind == "p12") {
        whenModal([&shown](QWidget *w) {
            shown++;
            auto *im = qobject_cast<ImportMulti *>(w);
            QVERIFY(im);
            im->butOk->click();
        });
    }
    importLoadedFiles(mainwin, &lists, *l, paths);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(int(lists.keyDb->allItems().size()), keys);
    QCOMPARE(int(lists.reqDb->allItems().size()), reqs);
    QCOMPARE(certCount(), certs);
    // Every item is stored: the lists read the same back.
    closeLists();
    openLists();
    QCOMPARE(int(lists.keyDb->allItems().size()), keys);
    QCOMPARE(int(lists.reqDb->allItems().size()), reqs);
    QCOMPARE(certCount(), certs);
    // Keys end up under the database password, whatever they came with.
    for (pki_base *k : lists.keyDb->allItems()) {
        auto *key = static_cast<pki_key *>(k);
        if (key->isPrivKey())
            QCOMPARE(key->getOwnPass(), int(passDatabase));
    }
    QCOMPARE(shell->workDir, dir.path());
}

void tst_import::tabImportThroughFileDialog()
{
    shell->workDir = "/";
    whenModal([this](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        QVERIFY(fd);
        QCOMPARE(fd->windowTitle(), u("导入X.509证书"));
        QCOMPARE(fd->nameFilters().first(), u("证书文件( *.pem *.der *.crt *.cer )"));
        fd->setDirectory(dir.path());
        fd->selectFile(path("ca.der"));
        static_cast<QDialog *>(fd)->accept();
    });
    load_cert l;
    importFiles(mainwin, &lists, l);
    // One file: imported at once, no collector shown.
    QCOMPARE(certCount(), 1);
    QCOMPARE(shell->workDir, dir.path());
}

void tst_import::fileErrorsShownOthersImported()
{
    load_cert l;
    whenModal([](QWidget *w) {
        auto *im = qobject_cast<ImportMulti *>(w);
        QVERIFY(im);
        QCOMPARE(im->entries(), 2);
        im->butOk->click();
    });
    importLoadedFiles(mainwin, &lists, l, { path("ca.pem"), path("req.csr"), path("srv.pem") });
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY(shell->errors.first().contains(path("req.csr")));
    QCOMPARE(certCount(), 2);
}

void tst_import::hugeFileRefusedThroughEveryLoader_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("saysTooLarge"); // false: read as a capped prefix
    for (const char *kind : { "cert", "req", "crl", "p7", "p12" })
        QTest::newRow(kind) << kind << true;
    QTest::newRow("pem") << "pem" << false;
    QTest::newRow("key") << "key" << true;
    QTest::newRow("temp") << "temp" << false;
}

// A huge file given to a tab's import button or to the command line is
// refused with a message naming it, never read whole and never ending in
// an allocation failure.
void tst_import::hugeFileRefusedThroughEveryLoader()
{
    QFETCH(QString, kind);
    QFETCH(bool, saysTooLarge);
    // Sparse: no disk is used, and reading it whole would need 64 GiB.
    const QString huge = path("huge.bin");
    {
        QFile f(huge);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.resize(qint64(64) << 30));
    }
    std::unique_ptr<load_base> l(loaderOf(kind));
    // Nothing is taken, so no collector window opens.
    importLoadedFiles(mainwin, &lists, *l, { huge });
    QFile::remove(huge);
    QCOMPARE(shell->errors.size(), 1);
    const QString err = shell->errors.first();
    QVERIFY2(err.contains(huge) && !err.contains("std::"), qPrintable(err));
    if (saysTooLarge)
        QVERIFY2(err.contains(u("文件太大")), qPrintable(err));
}

void tst_import::specialFileRefusedThroughEveryLoader_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("special");
    for (const char *kind : { "key", "req", "cert", "p7", "p12", "temp", "crl", "pem" })
        for (const QString &special : SpecialFiles::kinds())
            QTest::newRow(qPrintable(QString(kind) + ", " + special)) << kind << special;
}

// What stands under the name is no regular file: a FIFO nobody writes to
// (or one put where a file was after the name was chosen), a device, a
// folder, a socket. Every loader says so at once, naming the file and what
// it is; none waits for a writer, reads without end or reads nothing.
void tst_import::specialFileRefusedThroughEveryLoader()
{
    QFETCH(QString, kind);
    QFETCH(QString, special);
    HangGuard guard(60);
    static int n = 0;
    const QString name = SpecialFiles::make(special, path(QString("special%1").arg(++n)));
    QVERIFY(!name.isEmpty());
    const int before = pki_base::getCounter();
    std::unique_ptr<load_base> l(loaderOf(kind));
    importLoadedFiles(mainwin, &lists, *l, { name });
    QCOMPARE(shell->errors.size(), 1);
    const QString err = shell->errors.first();
    QVERIFY2(err.contains(name) && err.contains(SpecialFiles::word(special)), qPrintable(err));
    QCOMPARE(pki_base::getCounter(), before);
    QVERIFY(shell->prompts.isEmpty());
}

void tst_import::pkcs12RowsInOrder()
{
    shell->queuePassword("p12pw");
    ImportMulti im(mainwin, &lists);
    load_pkcs12 l;
    im.addItem(l.loadFile(path("srv.p12")));
    const QList<pki_base *> items = im.pendingItems();
    QStringList classes;
    for (const pki_base *i : items)
        classes << i->getClassName();
    QCOMPARE(classes, QStringList({ "pki_key", "pki_x509", "pki_x509", "pki_x509" }));
    QCOMPARE(namesOf(items),
             QStringList({ "Web Server_key", "Web Server", "Web Server_ca_0", "Web Server_ca_1" }));
    QCOMPARE(im.listView->model()->rowCount(), 4);
}

void tst_import::emptyPkcs7ShowsNothing()
{
    load_pkcs7 l;
    std::unique_ptr<pki_base> p7(l.loadFile(path("empty.p7b")));
    QVERIFY(p7);
    QVERIFY(static_cast<pki_pkcs7 *>(p7.get())->numCert() <= 0);
    bool shown = false;
    auto *t = new QTimer(this);
    connect(t, &QTimer::timeout, [&shown] {
        if (QWidget *w = QApplication::activeModalWidget()) {
            shown = true;
            w->close();
        }
    });
    t->start(5);
    importLoadedFiles(mainwin, &lists, l, { path("empty.p7b") });
    ImportMulti im(mainwin, &lists);
    im.execute(true);
    QTest::qWait(30);
    delete t;
    QVERIFY(!shown);
    QCOMPARE(certCount(), 0);
    QVERIFY(boxes.isEmpty());
}

void tst_import::removeSelectedActsOnThoseRows()
{
    ImportMulti im(mainwin, &lists);
    QAbstractItemModelTester tester(im.pendingList(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (pki_base *c : certsOf(6, "row"))
        im.addItem(c);
    const int before = pki_base::getCounter();
    QItemSelectionModel *sel = im.listView->selectionModel();
    for (int r : { 0, 2, 3 })
        sel->select(im.pendingList()->index(r, 0), QItemSelectionModel::Select);
    im.butRemove->click();
    QCOMPARE(namesOf(im.pendingItems()), QStringList({ "row1", "row4", "row5" }));
    QCOMPARE(pki_base::getCounter(), before - 3);
    QCOMPARE(certCount(), 0);
}

void tst_import::importSelectedActsOnThoseRows()
{
    ImportMulti im(mainwin, &lists);
    QAbstractItemModelTester tester(im.pendingList(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (pki_base *c : certsOf(6, "row"))
        im.addItem(c);
    QItemSelectionModel *sel = im.listView->selectionModel();
    for (int r : { 5, 1, 2 })
        sel->select(im.pendingList()->index(r, 0), QItemSelectionModel::Select);
    im.butImport->click();
    QCOMPARE(namesOf(im.pendingItems()), QStringList({ "row0", "row3", "row4" }));
    QStringList stored = lists.certDb->itemNames();
    stored.sort();
    QCOMPARE(stored, QStringList({ "row1", "row2", "row5" }));
}

void tst_import::duplicateGivesMessageAndOneRow()
{
    load_cert l;
    whenModal([](QWidget *w) {
        auto *im = qobject_cast<ImportMulti *>(w);
        QVERIFY(im);
        im->butOk->click();
    });
    importLoadedFiles(mainwin, &lists, l, { path("ca.pem"), path("ca.der") });
    QCOMPARE(certCount(), 1);
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.first().endsWith(u("'\n不能再导入")));
    // And once more from a new collector: still one row.
    importLoadedFiles(mainwin, &lists, l, { path("ca.pem") });
    QCOMPARE(certCount(), 1);
    QCOMPARE(boxes.size(), 2);
}

void tst_import::thousandItemsWithOneClick()
{
    ImportMulti im(mainwin, &lists);
    for (pki_base *c : certsOf(1000, "bulk "))
        im.addItem(c);
    QCOMPARE(im.entries(), 1000);
    whenModal([](QWidget *w) {
        auto *m = qobject_cast<ImportMulti *>(w);
        QVERIFY(m);
        m->butOk->click();
    });
    // A fixed number of syncs for the whole click (the records, then the
    // confirmation that makes them count), not one per item.
    int syncs = 0;
    {
        IoTrace trace;
        im.execute(true);
        syncs = trace.count("S");
    }
    QCOMPARE(syncs, 2);
    QCOMPARE(im.entries(), 0);
    QCOMPARE(certCount(), 1000);
    QVERIFY(im.result() == QDialog::Accepted);
    closeLists();
    openLists();
    QCOMPARE(certCount(), 1000);
}

// A duplicate among the items of one click gets the list's own message and
// leaves the collector; the items around it are stored.
void tst_import::duplicateInsideABatch()
{
    ImportMulti im(mainwin, &lists);
    const QList<pki_base *> certs = certsOf(4, "dup ");
    for (pki_base *c : certs.mid(0, 2))
        im.addItem(c);
    im.addItem(new pki_x509(static_cast<pki_x509 *>(certs.at(0))));
    for (pki_base *c : certs.mid(2))
        im.addItem(c);
    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.first(), db_x509::duplicateText(static_cast<pki_x509 *>(certs.at(0))));
    QStringList names = lists.certDb->itemNames();
    names.sort();
    QCOMPARE(names, QStringList({ "dup 0", "dup 1", "dup 2", "dup 3" }));
    closeLists();
    openLists();
    QCOMPARE(certCount(), 4);
}

// A record that cannot be written in the middle of a click: that item's
// error is shown and it stays pending, the others are stored, and the file
// holds no trace of the failed record.
void tst_import::writeFailureInsideABatch()
{
    ImportMulti im(mainwin, &lists);
    QAbstractItemModelTester tester(im.pendingList(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    for (pki_base *c : certsOf(20, "wf "))
        im.addItem(c);
    int syncs = 0;
    {
        IoTrace trace;
        trace.failOn(db_file::IO_WRITE, 10, ENOSPC);
        im.on_butOk_clicked();
        syncs = trace.count("S");
    }
    // The others commit together: their records, then their confirmation.
    QCOMPARE(syncs, 2);
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.first().startsWith("DB pwrite() '" + dbName + "'"), qPrintable(shell->errors.first()));
    QCOMPARE(namesOf(im.pendingItems()), QStringList({ "wf 9" }));
    QCOMPARE(certCount(), 19);
    closeLists();
    const db_file::repairReport report = db_file::openDatabase(dbName);
    QCOMPARE(report.tornTailAt, qint64(-1));
    QCOMPARE(report.olderCopiesFlagged, 0);
    openLists();
    QCOMPARE(certCount(), 19);
    QVERIFY(!lists.certDb->findByName("wf 9"));
    // The item left over goes in with the next click.
    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    QCOMPARE(certCount(), 20);
}

// When the click's records cannot be made durable, none of them counts:
// the file is as before, the items leave the lists and are pending again,
// and the error names them.
void tst_import::failedCommitLeavesItemsPending()
{
    ImportMulti im(mainwin, &lists);
    QAbstractItemModelTester tester(im.pendingList(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    im.addItem(issuedBy("kept", "kept", 1));
    im.on_butOk_clicked();
    QCOMPARE(certCount(), 1);
    const QByteArray before = TestFiles::readAll(dbName);

    for (pki_base *c : certsOf(5, "cf "))
        im.addItem(c);
    {
        DiskFaults syncsFail("S*");
        im.on_butOk_clicked();
    }
    const QStringList names{ "cf 0", "cf 1", "cf 2", "cf 3", "cf 4" };
    QCOMPARE(namesOf(im.pendingItems()), names);
    QCOMPARE(lists.certDb->itemNames(), QStringList({ "kept" }));
    QCOMPARE(TestFiles::readAll(dbName), before);
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.first().startsWith("'cf 0' 'cf 1' 'cf 2' 'cf 3' 'cf 4'未保存，数据库没有改动："),
             qPrintable(shell->errors.first()));
    QVERIFY2(shell->errors.first().contains("DB fdatasync() '" + dbName + "'"), qPrintable(shell->errors.first()));

    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    closeLists();
    openLists();
    QCOMPARE(certCount(), 6);
}

// Certificates of one issuer arriving in one click raise its serial counter
// step by step in memory; its record is stored once, when the click ends.
// One certificate many times over (a PKCS#7 may hold it thousands of
// times): one message for the click, with the count, one line for each
// item left out (the times it came on its line), and the first lines only.
void tst_import::duplicateFloodIsOneMessage()
{
    ImportMulti im(mainwin, &lists);
    const QList<pki_base *> certs = certsOf(DuplicateReport::NAMES_SHOWN + 2, "flood ");
    for (pki_base *c : certs)
        im.addItem(c);
    im.on_butOk_clicked();
    QCOMPARE(certCount(), certs.size());
    for (int i = 0; i < 50; i++)
        im.addItem(new pki_x509(static_cast<pki_x509 *>(certs.at(0))));
    for (pki_base *c : certs)
        im.addItem(new pki_x509(static_cast<pki_x509 *>(c)));
    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    QCOMPARE(certCount(), certs.size());
    QCOMPARE(boxes.size(), 1);
    const QString box = boxes.first();
    QVERIFY2(box.startsWith(u("%1个项目数据库中已有，未再导入：\n证书'flood 0'（51次）\n证书'flood 1'\n")
                                .arg(51 + certs.size() - 1)),
             qPrintable(box));
    QCOMPARE(box.count(u("证书'flood")), DuplicateReport::NAMES_SHOWN);
    QVERIFY(box.endsWith(u("\n…")));
}

// The same key and certificates arriving again under other names (the same
// PKCS#12 exported twice more, under other friendly names): the report
// names each item that was not imported, with the one the database holds.
void tst_import::duplicateReportNamesWhatWasLeftOut()
{
    for (const char *name : { "First", "Second", "Third" })
        QVERIFY(!run({ "pkcs12", "-export", "-inkey", "srv.key", "-in", "srv.pem", "-certfile", "chain.pem",
                       "-name", name, "-passout", "pass:p12pw", "-out", QString(name) + ".p12" }).isNull());
    QTimer driver;
    driver.setInterval(5);
    connect(&driver, &QTimer::timeout, [] {
        if (auto *im = qobject_cast<ImportMulti *>(QApplication::activeModalWidget()))
            im->butOk->click();
    });
    driver.start();
    load_pkcs12 l;
    shell->queuePassword("p12pw");
    importLoadedFiles(mainwin, &lists, l, { path("First.p12") });
    QCOMPARE(certCount(), 3);
    QVERIFY(boxes.isEmpty());

    shell->queuePassword("p12pw");
    shell->queuePassword("p12pw");
    importLoadedFiles(mainwin, &lists, l, { path("Second.p12"), path("Third.p12") });
    QCOMPARE(certCount(), 3);
    QCOMPARE(int(lists.keyDb->allItems().size()), 1);
    QCOMPARE(boxes.size(), 1);
    const QString box = boxes.first();
    QVERIFY2(box.startsWith(u("8个项目数据库中已有，未再导入：")), qPrintable(box));
    for (const char *left : { "Second", "Third" }) {
        const QString n = left;
        QVERIFY2(box.contains(u("私钥'") + n + u("_key'（即已有的'First_key'）")), qPrintable(box));
        QVERIFY2(box.contains(u("证书'") + n + u("'（即已有的'First'）")), qPrintable(box));
        // The list names what it takes in afresh; the held names of the
        // two CA certificates are its own.
        for (int ca = 0; ca < 2; ca++)
            QVERIFY2(box.contains(QRegularExpression(u("证书'%1_ca_%2'（即已有的'First_ca[^']*'）").arg(n).arg(ca))),
                     qPrintable(box));
    }
}

// Errors one after the other: after a few the click offers to stop; what it
// did not try stays pending.
void tst_import::errorRunOffersToStop_data()
{
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("errorsShown");
    QTest::addColumn<int>("questions");
    QTest::newRow("stop") << 0 << ImportMulti::ERROR_RUN << 1;
    QTest::newRow("go on") << 1 << 10 << 10 / ImportMulti::ERROR_RUN;
}

void tst_import::errorRunOffersToStop()
{
    QFETCH(int, answer);
    QFETCH(int, errorsShown);
    QFETCH(int, questions);
    int asked = 0;
    MessageBox::setAnswerer([&](QMessageBox::Icon, const QString &text, const QStringList &buttons) {
        boxes << text;
        if (buttons.contains(u("停止(&S)"))) {
            asked++;
            return answer;
        }
        return 0;
    });
    ImportMulti im(mainwin, &lists);
    for (pki_base *c : certsOf(10, "err "))
        im.addItem(c);
    {
        FailingWrites diskFull(FailingWrites::DiskFull);
        im.on_butOk_clicked();
    }
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
    QCOMPARE(shell->errors.size(), errorsShown);
    QCOMPARE(asked, questions);
    QCOMPARE(im.entries(), 10);
    QCOMPARE(certCount(), 0);
}

// A private key merged into the public key the list held, in a click whose
// commit fails: the file holds the public key, so the list shows it again
// and the private key is pending, named in the message.
void tst_import::failedCommitGivesMergedKeyBack()
{
    load_key l;
    lists.keyDb->importPKI(l.loadFile(path("pub.pem")));
    const QString pubName = lists.keyDb->allItems().value(0)->getIntName();

    ImportMulti im(mainwin, &lists);
    pki_base *priv = l.loadFile(path("trad.pem"));
    priv->setIntName("the private one");
    im.addItem(priv);
    {
        DiskFaults syncsFail("S*");
        im.on_butOk_clicked();
    }

    QCOMPARE(namesOf(im.pendingItems()), QStringList("the private one"));
    QVERIFY(static_cast<pki_key *>(im.pendingItems().first())->isPrivKey());
    QList<pki_base *> keys = lists.keyDb->allItems();
    QCOMPARE(keys.size(), 1);
    QCOMPARE(keys.first()->getIntName(), pubName);
    QVERIFY(static_cast<pki_key *>(keys.first())->isPubKey());
    QCOMPARE(lists.keyDb->findEqual(im.pendingItems().first()), keys.first());
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.first().contains("'the private one'"), qPrintable(shell->errors.first()));

    // The next click merges it for good.
    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    closeLists();
    openLists();
    keys = lists.keyDb->allItems();
    QCOMPARE(keys.size(), 1);
    QVERIFY(static_cast<pki_key *>(keys.first())->isPrivKey());
}

// A revocation list in a click whose commit fails leaves the list again,
// and so do the marks it placed on the certificates it revokes.
void tst_import::failedCommitTakesBackRevocationMarks()
{
    endSession();
    beginSession(dir.path(), DBPASS, { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD });
    openLists();
    QVERIFY(TestFiles::writeAll(path("index.txt"), "R\t491231235959Z\t240101000000Z\t07\tunknown\t/CN=Server\n"));
    QVERIFY(!run({ "ca", "-gencrl", "-config", "ca.cnf", "-keyfile", "ca.key", "-cert", "ca.pem",
                   "-out", "revoking.crl" }).isNull());
    load_cert lc;
    ImportMulti certs(mainwin, &lists);
    certs.addItem(lc.loadFile(path("ca.pem")));
    certs.addItem(lc.loadFile(path("srv.pem")));
    certs.on_butOk_clicked();
    auto *srv = static_cast<pki_x509 *>(lists.certDb->findByName("Server"));
    QVERIFY(srv);
    QVERIFY(!srv->isRevoked());
    const int trustBefore = srv->getEffTrust();

    load_crl ll;
    ImportMulti im(mainwin, &lists);
    im.addItem(ll.loadFile(path("revoking.crl")));
    {
        DiskFaults syncsFail("S*");
        im.on_butOk_clicked();
    }
    QCOMPARE(im.entries(), 1);
    QVERIFY(lists.crlDb->allItems().isEmpty());
    QVERIFY(!srv->isRevoked());
    QCOMPARE(srv->getEffTrust(), trustBefore);

    im.on_butOk_clicked();
    QCOMPARE(lists.crlDb->allItems().size(), 1);
    QVERIFY(srv->isRevoked());
}

void tst_import::issuerCounterSavedOnceABatch()
{
    ImportMulti im(mainwin, &lists);
    im.addItem(issuedBy("Batch CA", "Batch CA", 1));
    im.on_butOk_clicked();
    auto *ca = static_cast<pki_x509 *>(lists.certDb->findByName("Batch CA"));
    QVERIFY(ca);
    QCOMPARE(ca->getCaSerial().toHex(), QString("02"));

    for (long serial : { 5, 3, 9, 4 })
        im.addItem(issuedBy(QString("leaf %1").arg(serial), "Batch CA", serial));
    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    QCOMPARE(ca->getCaSerial().toHex(), QString("0A"));
    QCOMPARE(static_cast<pki_x509 *>(lists.certDb->findByName("leaf 9"))->getCaSerial().toHex(),
             QString("0A"));

    // Copies of the issuer's record, live or replaced: the import and one save.
    int copies = 0;
    {
        db_file db(dbName);
        for (db.first(0); !db.isEnd(); db.next(0)) {
            db_header head;
            db.getHeader(&head);
            copies += head.type == CERT_RECORD && db_file::headerName(head) == "Batch CA";
        }
    }
    QCOMPARE(copies, 2);
    closeLists();
    openLists();
    ca = static_cast<pki_x509 *>(lists.certDb->findByName("Batch CA"));
    QVERIFY(ca);
    QCOMPARE(ca->getCaSerial().toHex(), QString("0A"));
}

// Keys of one click meet the key list's rules one by one: the private
// part of a public key held is merged into it, a second copy is refused,
// and a certificate finds its key among them.
void tst_import::keysInsideABatch()
{
    load_key l;
    std::unique_ptr<pki_base> pub(l.loadFile(path("pub.pem")));
    lists.keyDb->importPKI(pub.release());
    QCOMPARE(lists.keyDb->allItems().size(), 1);

    ImportMulti im(mainwin, &lists);
    for (const char *f : { "dsa.pem", "trad.pem", "dsa.pem" })
        im.addItem(l.loadFile(path(f)));
    im.on_butOk_clicked();
    QCOMPARE(im.entries(), 0);
    QCOMPARE(boxes.size(), 2);
    const QList<pki_base *> keys = lists.keyDb->allItems();
    QCOMPARE(keys.size(), 2);
    QCOMPARE(boxes.at(0), db_key::mergeText(static_cast<pki_key *>(keys.at(1))));
    QCOMPARE(boxes.at(1), db_key::duplicateText(static_cast<pki_key *>(keys.at(0))));
    QCOMPARE(keys.size(), 2);
    for (pki_base *k : keys)
        QVERIFY(!static_cast<pki_key *>(k)->isPubKey());

    load_cert lc;
    im.addItem(lc.loadFile(path("ca.pem")));
    im.on_butOk_clicked();
    auto *cert = static_cast<pki_x509 *>(lists.certDb->allItems().value(0));
    QVERIFY(cert);
    QVERIFY(cert->getPrivKey());
    QVERIFY(keys.contains(cert->getPrivKey()));
    closeLists();
    openLists();
    QCOMPARE(lists.keyDb->allItems().size(), 2);
}

void tst_import::importedKeyUnderDatabasePassword()
{
    shell->queuePassword("keypw");
    load_key l;
    importLoadedFiles(mainwin, &lists, l, { path("enc.p8") });
    const QList<pki_base *> keys = lists.keyDb->allItems();
    QCOMPARE(keys.size(), 1);
    auto *key = static_cast<pki_key *>(keys.first());
    QCOMPARE(key->getOwnPass(), int(passDatabase));
    // Readable with the database password alone.
    QVERIFY(key->decryptKey());
}

void tst_import::cancelledKeyPromptStaysPending()
{
    // A database password that is not at hand: importing a key asks for it.
    pki_key::clearDbPassword();
    ImportMulti im(mainwin, &lists);
    load_key l;
    im.addItem(l.loadFile(path("srv.key")));
    im.addItem(l.loadFile(path("ca.key")));
    for (pki_base *c : certsOf(2, "with keys "))
        im.addItem(c);
    shell->queueCancel();
    shell->queueCancel();
    im.butOk->click();
    // Both keys stay pending, the certificates went in; no endless loop.
    QCOMPARE(im.entries(), 2);
    for (pki_base *i : im.pendingItems())
        QCOMPARE(i->getClassName(), QString("pki_key"));
    QCOMPARE(certCount(), 2);
    QCOMPARE(lists.keyDb->allItems().size(), 0);
    QCOMPARE(shell->errors.size(), 2);
    // With the password given, the same keys go in.
    shell->errors.clear();
    // Each key asks for the database password it is put under.
    shell->queuePassword(DBPASS);
    shell->queuePassword(DBPASS);
    im.butOk->click();
    QCOMPARE(im.entries(), 0);
    QCOMPARE(lists.keyDb->allItems().size(), 2);
    QVERIFY(shell->errors.isEmpty());
}

void tst_import::noDatabaseAsksOnceAndKeepsItems()
{
    closeLists();
    // The collector's own list lives in memory: not one file operation.
    std::optional<IoTrace> trace(std::in_place, true);
    ImportMulti im(mainwin, &lists);
    int asked = 0;
    im.setDatabaseOpener([&asked] { asked++; });
    for (pki_base *c : certsOf(3, "waiting "))
        im.addItem(c);
    im.butOk->click();
    int fileOps = trace->events.size();
    trace.reset();
    QCOMPARE(fileOps, 0);
    QCOMPARE(asked, 1);
    QCOMPARE(im.entries(), 3);
    QCOMPARE(namesOf(im.pendingItems()), QStringList({ "waiting 0", "waiting 1", "waiting 2" }));
    im.listView->selectionModel()->select(im.pendingList()->index(1, 0), QItemSelectionModel::Select);
    im.butImport->click();
    QCOMPARE(asked, 2);
    QCOMPARE(im.entries(), 3);
    // Without an opener at all the items stay too.
    ImportMulti bare(mainwin, &lists);
    bare.addItem(certsOf(1, "alone ").first());
    bare.butOk->click();
    QCOMPARE(bare.entries(), 1);
    // Once a database is open the same items are stored (and the hook sees it).
    openLists();
    {
        IoTrace trace(true);
        im.butOk->click();
        fileOps += trace.events.size();
    }
    QVERIFY(fileOps > 0);
    QCOMPARE(im.entries(), 0);
    QCOMPARE(certCount(), 3);
}

void tst_import::partialDatabaseCountsAsNone()
{
    // The key list opened, the certificate list did not.
    db_x509 *certs = lists.certDb;
    lists.certDb = nullptr;
    ImportMulti im(mainwin, &lists);
    int asked = 0;
    im.setDatabaseOpener([&asked] { asked++; });
    im.addItem(certsOf(1, "half ").first());
    im.butOk->click();
    QCOMPARE(asked, 1);
    QCOMPARE(im.entries(), 1);
    lists.certDb = certs;
    QCOMPARE(certCount(), 0);
}

void tst_import::openerThatOpensImportsEverything()
{
    closeLists();
    ImportMulti im(mainwin, &lists);
    int asked = 0;
    im.setDatabaseOpener([this, &asked] {
        asked++;
        openLists();
    });
    for (pki_base *c : certsOf(3, "late "))
        im.addItem(c);
    im.butOk->click();
    QCOMPARE(asked, 1);
    QCOMPARE(im.entries(), 0);
    QCOMPARE(certCount(), 3);
}

void tst_import::detailsByKind()
{
    ImportMulti im(mainwin, &lists);
    load_temp t;
    load_cert c;
    load_key k;
    im.addItem(t.loadFile(path("web.rez")));
    im.addItem(c.loadFile(path("ca.pem")));
    im.addItem(k.loadFile(path("pub.pem")));
    QItemSelectionModel *sel = im.listView->selectionModel();
    sel->select(im.pendingList()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    im.butDetails->click();
    QCOMPARE(boxes, QStringList(u("此项无法显示明细：pki_temp")));
    const char *expected[] = { "CertDetail", "KeyDetail" };
    for (int row : { 1, 2 }) {
        QString opened;
        whenModal([&opened](QWidget *w) {
            opened = w->metaObject()->className();
            w->close();
        });
        sel->select(im.pendingList()->index(row, 0), QItemSelectionModel::ClearAndSelect);
        im.butDetails->click();
        QCOMPARE(opened, QString(expected[row - 1]));
    }
    QCOMPARE(im.entries(), 3);
    // Nothing selected: nothing.
    sel->clearSelection();
    im.butDetails->click();
    QCOMPARE(boxes.size(), 1);
}

void tst_import::closingDropsPendingItems()
{
    const int before = pki_base::getCounter();
    {
        ImportMulti im(mainwin, &lists);
        QCOMPARE(im.windowTitle(), QString::fromUtf8("导入"));
        for (pki_base *c : certsOf(3, "dropped "))
            im.addItem(c);
        whenModal([](QWidget *w) { qobject_cast<ImportMulti *>(w)->butCancel->click(); });
        im.execute(true);
        QCOMPARE(im.entries(), 3);
    }
    QCOMPARE(pki_base::getCounter(), before);
    QCOMPARE(certCount(), 0);
}

void tst_import::costlyCountsRefusedThroughEveryLoader_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("made");    // a file openssl wrote, its count to be raised
    QTest::newRow("key") << "key" << "pbe.p8";
    QTest::newRow("any PEM") << "pem" << "pbe.p8";
    QTest::newRow("PKCS#12") << "p12" << "srv.p12";
}

// A key or PKCS#12 file naming a huge iteration count, given to a tab's
// import button or the command line, is refused with a message naming it,
// without a prompt and without deriving anything.
void tst_import::costlyCountsRefusedThroughEveryLoader()
{
    QFETCH(QString, kind);
    QFETCH(QString, made);
    QVERIFY(!run({ "pkcs8", "-topk8", "-in", "ca.key", "-v1", "PBE-SHA1-3DES", "-iter", "1",
                   "-passout", "pass:keypw", "-out", "pbe.p8" }).isNull());
    // The count as the file states it, 2^31 - 1 in place of what openssl
    // wrote: the MAC's, or the key's PBE parameters.
    QByteArray content = TestFiles::readAll(path(made));
    if (kind == "p12") {
        const auto *p = reinterpret_cast<const unsigned char *>(content.constData());
        Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, long(content.size())));
        const ASN1_INTEGER *iter = nullptr;
        if (p12)
            PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
        QVERIFY(iter && ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER *>(iter), HUGE_PBE_COUNT));
        content = derOf<PKCS12>(p12.get(), i2d_PKCS12);
    } else {
        BioPtr in(BIO_new_mem_buf(content.constData(), int(content.size())));
        X509_SIG *sig = PEM_read_bio_PKCS8(in.get(), nullptr, nullptr, nullptr);
        const X509_ALGOR *alg = nullptr;
        if (sig)
            X509_SIG_get0(sig, &alg, nullptr);
        const bool ok = alg && setPbeCount(const_cast<X509_ALGOR *>(alg), HUGE_PBE_COUNT);
        BioPtr out(BIO_new(BIO_s_mem()));
        char *data = nullptr;
        const bool written = ok && PEM_write_bio_PKCS8(out.get(), sig) == 1;
        X509_SIG_free(sig);
        QVERIFY(written);
        content = QByteArray(data, int(BIO_get_mem_data(out.get(), &data)));
    }
    const QString file = path("costly." + made.section('.', -1));
    QVERIFY(TestFiles::writeAll(file, content));
    // The right password is at hand: only the count may stop the import.
    shell->queuePassword(kind == "p12" ? "p12pw" : "keypw");
    std::unique_ptr<load_base> l(loaderOf(kind));
    importLoadedFiles(mainwin, &lists, *l, { file });
    QCOMPARE(shell->prompts.size(), 0);
    QCOMPARE(shell->errors.size(), 1);
    const QString err = shell->errors.first();
    QVERIFY2(err.contains(u("的迭代次数超出范围（2147483647，最多10000000）：'") + file + "'"),
             qPrintable(err));
    QCOMPARE(lists.keyDb->rowCount(), 0);
    QCOMPARE(certCount(), 0);
}

QTEST_MAIN(tst_import)
#include "tst_import.moc"
