/*
 * Tests the program's command line at three levels: CommandLine::parse turning arguments into
 * actions, a MainWindow carrying those actions out, and the built program run as a child process.
 * initTestCase makes the fixture keys, certificates and bundles once in a temporary directory with
 * openssl. init gives each test a fresh ScriptedShell and cleanup deletes it and forgets the
 * database password, so no test inherits another's password or answers. Message boxes are answered
 * once for the whole run and their texts gathered in boxes, while import collectors are answered
 * through whenModal and standard error is captured by redirecting its descriptor.
 */
#include <QtTest>

#include <QApplication>
#include <QMainWindow>
#include <QProcess>
#include <QTemporaryDir>

#include <functional>
#include <memory>

#include <openssl/err.h>

#include <unistd.h>

#include "CommandLine.h"
#include "DbPasswordOwner.h"
#include "ImportMulti.h"
#include "MainWindow.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "ScriptedShell.h"
#include "HangGuard.h"
#include "SpecialFiles.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "dbLists.h"
#include "dbSetting.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "importFiles.h"
#include "load_base.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_x509.h"

// Lets the data-driven parse test carry actions and lists of actions in QTest columns and QFETCH
// them.
Q_DECLARE_METATYPE(CommandLine::Action)
Q_DECLARE_METATYPE(QList<CommandLine::Action>)

namespace {

using ModalDriver::whenModal;

// Keeps the UTF-8 bytes of a source literal as characters, so the Chinese paths and messages
// compare as text.
QString u(const char *s) { return QString::fromUtf8(s); }

using A = CommandLine::Action;
// Expected ImportFile action: the option letter as kind and the file name it applies to.
A imp(char kind, const QString &f) { return A{ A::ImportFile, QChar(QLatin1Char(kind)), f }; }
// OpenDatabase and BadOption carry a null kind; bad keeps the whole raw argument, e.g. "-zfoo"
// rather than "foo".
A db(const QString &f) { return A{ A::OpenDatabase, QChar(), f }; }
A bad(const QString &arg) { return A{ A::BadOption, QChar(), arg }; }
// Quit and SetStyle carry neither a kind nor an argument.
const A quit{ A::Quit, QChar(), QString() };
const A style{ A::SetStyle, QChar(), QString() };


// Every live record of the file: header name, type and body, in file order.
QList<QByteArray> liveRecords(const QString &file)
{
    QList<QByteArray> records;
    // Walks with first(), isEnd() and next() at their defaults; the compaction test walks again
    // with a 0 argument and expects the same count, per its comment that nothing flagged is left.
    db_file f(file);
    for (f.first(); !f.isEnd(); f.next()) {
        db_header head;
        f.getHeader(&head);
        const QByteArray body = f.loadRecord(&head);
        // Each record becomes "type:version:name:body", so two lists compare equal only when every
        // field of every record and their order match.
        records << QByteArray::number(head.type) + ":" + QByteArray::number(head.version) + ":" +
                       db_file::headerName(head).toUtf8() + ":" + body;
    }
    return records;
}

// What f writes on standard error.
QByteArray standardErrorOf(const std::function<void()> &f)
{
    QTemporaryFile tmp;
    // With no temporary file f is not run at all and the result is empty.
    if (!tmp.open())
        return QByteArray();
    // Flushes first so output buffered before the call goes to the real standard error, not into
    // the capture.
    fflush(stderr);
    // Keeps a second descriptor for the real standard error so it can be put back afterwards.
    const int saved = dup(STDERR_FILENO);
    // Points descriptor 2 at the temporary file, so both stdio and direct writes to descriptor 2
    // land there.
    dup2(tmp.handle(), STDERR_FILENO);
    f();
    // Flushes what f left in the stdio buffer into the file before the descriptor is switched
    // back.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    // The copy is closed once restored, so repeated captures do not pile up descriptors.
    close(saved);
    // The writes through descriptor 2 share the file's offset, so reading must start again from
    // the beginning.
    tmp.seek(0);
    return tmp.readAll();
}

} // namespace

// One object serves every test; dir and boxes live for the whole run, shell only for one test.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void parse_data();
    void parse();

    void importThroughEveryOption_data();
    void importThroughEveryOption();
    void singleItemStillShowsCollector();
    void itemsNotStoredGiveExitCode_data();
    void itemsNotStoredGiveExitCode();
    void unknownOptionOpensNothing_data();
    void unknownOptionOpensNothing();
    void failuresGiveExitCode_data();
    void failuresGiveExitCode();
    void importFailureShownAsFromTheMenu_data();
    void importFailureShownAsFromTheMenu();
    void unreadFilesNamedOnStandardError();
    void twoDatabasesOpenInTurn();
    void fifoRefusedByEveryOption_data();
    void fifoRefusedByEveryOption();
    void commandLineNamesWhatStandsThere();

    void programReadsUtf8Paths();
    void programCompactsKeepingLiveRecords();

private:
    // Puts a fixture or database name inside the temporary directory.
    QString path(const QString &name) const { return dir.filePath(name); }
    QByteArray run(const QStringList &args);
    int runProgram(const QStringList &args, QByteArray *err = nullptr);

    QTemporaryDir dir;
    // Made in init and deleted in cleanup; tests queue passwords and answers in it and read the
    // errors it recorded.
    ScriptedShell *shell = nullptr;
    // Texts of every message box, filled by the answerer from initTestCase and emptied in init.
    QStringList boxes;
    // Numbers new database files, e.g. opt1.vdb then opt2.vdb, so no row reuses a database an
    // earlier row made.
    int dbCount = 0;
};

QByteArray tst_CommandLine::run(const QStringList &args)
{
    // Runs openssl inside the fixture directory; initTestCase treats a null result as failure.
    return TestFiles::runOpenssl(args, dir.path());
}

int tst_CommandLine::runProgram(const QStringList &args, QByteArray *err)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Offscreen so the child needs no display; the C.UTF-8 locale makes the program read its
    // arguments as UTF-8.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("LC_ALL", "C.UTF-8");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(dir.path());
    p.start(ROZI_BINARY, args);
    // Waits up to 60 seconds; on a timeout the child is killed and reaped, and -1000 is returned.
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return -1000;
    }
    // Standard error is read only after the child ended, kept apart from standard output.
    if (err)
        *err = p.readAllStandardError();
    // A crash gives -1001, so neither failure can be mistaken for a normal exit code like 0 or 1.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1001;
}

void tst_CommandLine::initTestCase()
{
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    qRegisterMetaType<pki_key *>();
    loadOidFile();
    const QString d = dir.path();
    // A self-signed CA with critical CA:TRUE, which then issues the server certificate.
    QVERIFY(TestPki::selfSigned(d, "ca", "/CN=Command CA",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestPki::issued(d, "srv", "/CN=Command Server", "ca", 3));
    // The CA key in traditional PEM, one of two keys the -k and -P rows import.
    QVERIFY(!run({ "pkey", "-in", "ca.key", "-traditional", "-out", "trad.pem" }).isNull());
    // The server key as PVK without a password, for the -v option.
    QVERIFY(!run({ "rsa", "-in", "srv.key", "-outform", "PVK", "-pvk-none", "-out", "srv.pvk" }).isNull());
    QVERIFY(!run({ "req", "-new", "-key", "srv.key", "-subj", "/CN=Command Request", "-out", "req.csr" }).isNull());
    QVERIFY(!run({ "x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der" }).isNull());
    // The server's public key alone, PKCS#1 DER, which -k imports but -P must reject as not PEM.
    QVERIFY(!run({ "rsa", "-in", "srv.key", "-RSAPublicKey_out", "-outform", "DER", "-out",
                   "pkcs1pub.der" }).isNull());
    // A text file in no known format, for the unknown PEM case.
    QVERIFY(TestFiles::writeAll(path("notes.txt"), "Neither PEM nor anything else.\n"));
    // A PEM certificate with trust settings, used with the DER CA to make two certificates from
    // -c.
    QVERIFY(!run({ "x509", "-in", "srv.pem", "-trustout", "-addtrust", "clientAuth", "-out",
                   "trusted.pem" }).isNull());
    // A PKCS#7 bundle of the CA and server certificates, so -7 yields 2 certificates.
    QVERIFY(!run({ "crl2pkcs7", "-nocrl", "-certfile", "ca.pem", "-certfile", "srv.pem", "-out",
                   "bundle.p7b" }).isNull());
    // Holds the server key, its certificate and the CA, under password "pw", which the -p row
    // queues.
    QVERIFY(!run({ "pkcs12", "-export", "-inkey", "srv.key", "-in", "srv.pem", "-certfile", "ca.pem",
                   "-name", "Cmd", "-passout", "pass:pw", "-out", "srv.p12" }).isNull());
    // Every box is answered with button 0 and its text kept, so tests can count and read them.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
}

void tst_CommandLine::init()
{
    // Clears the OpenSSL error queue so errors left by an earlier test cannot leak into this
    // test's messages.
    ERR_clear_error();
    shell = new ScriptedShell;
    shell->workDir = dir.path();
    boxes.clear();
}

void tst_CommandLine::cleanup()
{
    delete shell;
    shell = nullptr;
    // Forgets the password and its hash so the next MainWindow sets up its database anew.
    pki_key::clearDbPassword();
    pki_key::dbPasswordHash.clear();
}

// ---- the parser -----------------------------------------------------------------------

void tst_CommandLine::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QList<CommandLine::Action>>("actions");
    using L = QList<A>;
    // The rows list only the arguments; parse gets them with a program name in front.
    QTest::newRow("nothing") << QStringList{} << L{};
    QTest::newRow("database") << QStringList{ "my.vdb" } << L{ db("my.vdb") };
    QTest::newRow("certificate") << QStringList{ "-c", "a.crt" } << L{ imp('c', "a.crt") };
    // An option letter glued to its file name acts like the two arguments apart.
    QTest::newRow("glued file") << QStringList{ "-ca.crt" } << L{ imp('c', "a.crt") };
    // A bad argument starting with -x still yields Quit, before the BadOption for the whole
    // argument.
    QTest::newRow("glued to -x") << QStringList{ "-xa.crt" } << L{ quit, bad("-xa.crt") };
    // -s takes no value: its glued text becomes a database name after the style action.
    QTest::newRow("style and database") << QStringList{ "-sfoo" } << L{ style, db("foo") };
    QTest::newRow("unknown glued") << QStringList{ "-zfoo" } << L{ bad("-zfoo") };
    QTest::newRow("--help") << QStringList{ "--help" } << L{ bad("--help") };
    QTest::newRow("lone dash") << QStringList{ "-" } << L{ bad("-") };
    // Options are case-sensitive, and after a bad option a plain argument opens as a database.
    QTest::newRow("upper-case k") << QStringList{ "-K", "a.pem" } << L{ bad("-K"), db("a.pem") };
    // The import kind stays in force for each following plain argument.
    QTest::newRow("two keys") << QStringList{ "-k", "a.pem", "b.pem" } << L{ imp('k', "a.pem"), imp('k', "b.pem") };
    QTest::newRow("key then database") << QStringList{ "-k", "a.pem", "-d", "my.vdb" }
                                       << L{ imp('k', "a.pem"), db("my.vdb") };
    QTest::newRow("glued database") << QStringList{ "-dmy.vdb" } << L{ db("my.vdb") };
    // -d with no name after it yields no action.
    QTest::newRow("-d alone") << QStringList{ "-d" } << L{};
    QTest::newRow("database first") << QStringList{ "my.vdb", "-c", "a.crt" } << L{ db("my.vdb"), imp('c', "a.crt") };
    // -x ends the kind but consumes nothing, so -c still applies to a.crt.
    QTest::newRow("quit first") << QStringList{ "-x", "-c", "a.crt" } << L{ quit, imp('c', "a.crt") };
    QTest::newRow("every kind") << QStringList{ "-v", "a.pvk", "-r", "b.csr", "-p", "c.p12", "-7", "d.p7b",
                                                "-l", "e.crl", "-t", "f.rez", "-P", "g.pem" }
                                << L{ imp('v', "a.pvk"), imp('r', "b.csr"), imp('p', "c.p12"), imp('7', "d.p7b"),
                                      imp('l', "e.crl"), imp('t', "f.rez"), imp('P', "g.pem") };
    QTest::newRow("utf-8 paths") << QStringList{ u("数据库.vdb"), u("-c证书/服务器.crt") }
                                 << L{ db(u("数据库.vdb")), imp('c', u("证书/服务器.crt")) };
    // Any option ends the current kind, so b.vdb after -s is a database, not a certificate.
    QTest::newRow("option ends kind") << QStringList{ "-c", "a.crt", "-s", "b.vdb" }
                                      << L{ imp('c', "a.crt"), style, db("b.vdb") };
}

void tst_CommandLine::parse()
{
    QFETCH(QStringList, args);
    QFETCH(QList<CommandLine::Action>, actions);
    // Stands in for the program name in the argument list parse receives.
    args.prepend("rozi");
    const QList<A> got = CommandLine::parse(args);
    // On a mismatch prints every action got, field by field, before QCOMPARE reports.
    if (got != actions) {
        for (const A &a : got)
            qWarning() << a.type << a.kind << a.argument;
    }
    QCOMPARE(got, actions);
}

// ---- carried out on a main window -------------------------------------------------------

void tst_CommandLine::importThroughEveryOption_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("passwords");
    QTest::addColumn<int>("keys");
    QTest::addColumn<int>("reqs");
    QTest::addColumn<int>("certs");
    // Each row lists options with fixture names, the passwords for encrypted files, then how many
    // keys, requests and certificates must end up stored.
    QTest::newRow("-k") << QStringList{ "-k", "trad.pem", "srv.key" } << QStringList{} << 2 << 0 << 0;
    QTest::newRow("-k DER PKCS#1 public key") << QStringList{ "-k", "pkcs1pub.der" } << QStringList{} << 1 << 0 << 0;
    QTest::newRow("-v") << QStringList{ "-v", "srv.pvk" } << QStringList{} << 1 << 0 << 0;
    QTest::newRow("-r") << QStringList{ "-r", "req.csr" } << QStringList{} << 0 << 1 << 0;
    QTest::newRow("-c") << QStringList{ "-c", "ca.der", "trusted.pem" } << QStringList{} << 0 << 0 << 2;
    // Glued, so the name stays relative; the PKCS#12 file gives one key and two certificates after
    // "pw".
    QTest::newRow("-p") << QStringList{ "-psrv.p12" } << QStringList{ "pw" } << 1 << 0 << 2;
    QTest::newRow("-7") << QStringList{ "-7", "bundle.p7b" } << QStringList{} << 0 << 0 << 2;
    // -P sorts by content: ca.pem and trusted.pem are certificates, req.csr a request, trad.pem a
    // key.
    QTest::newRow("-P") << QStringList{ "-P", "ca.pem", "req.csr", "trad.pem", "trusted.pem" } << QStringList{}
                        << 1 << 1 << 2;
    QTest::newRow("mixed") << QStringList{ "-c", "ca.pem", "-k", "srv.key", "-r", "req.csr" } << QStringList{}
                           << 1 << 1 << 1;
}

void tst_CommandLine::importThroughEveryOption()
{
    QFETCH(QStringList, args);
    QFETCH(QStringList, passwords);
    QFETCH(int, keys);
    QFETCH(int, reqs);
    QFETCH(int, certs);
    // A new database per row, which asks for a new password before any file is read.
    const QString file = path(QString("opt%1.vdb").arg(++dbCount));
    // The database's new password first, then those of the files.
    shell->queuePassword("dbpw");
    for (const QString &p : passwords)
        shell->queuePassword(p);
    MainWindow mw;
    int shown = 0;
    // Every modal must be the collector; it is counted and accepted with all its items.
    whenModal([&shown](QWidget *w) {
        auto *im = qobject_cast<ImportMulti *>(w);
        QVERIFY(im);
        shown++;
        im->butOk->click();
    });
    QStringList full{ "rozi", "-x", file };
    for (const QString &a : args)
        full << (a.startsWith('-') ? a : path(a));
    // Glued file names carry no directory: the test runs in the fixtures.
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(dir.path());
    mw.readCommandLine(full);
    // Restored before any check, so a failing row cannot leave the working directory changed for
    // later tests.
    QDir::setCurrent(cwd);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
    // One collector for all files of the command line, even for the mixed row.
    QCOMPARE(shown, 1);
    QVERIFY(mw.quitAfterCmdline);
    QCOMPARE(mw.cmdlineExitCode, 0);
    QVERIFY(mw.isDbOpen());
    const DbLists &l = mw.lists();
    QCOMPARE(int(l.keyDb->allItems().size()), keys);
    QCOMPARE(int(l.reqDb->allItems().size()), reqs);
    QCOMPARE(int(l.certDb->allItems().size()), certs);
}

void tst_CommandLine::singleItemStillShowsCollector()
{
    const QString file = path(QString("single%1.vdb").arg(++dbCount));
    shell->queuePassword("dbpw");
    MainWindow mw;
    // Starts at -1 so a collector that never appears fails the comparison.
    int rows = -1;
    whenModal([&rows](QWidget *w) {
        auto *im = qobject_cast<ImportMulti *>(w);
        QVERIFY(im);
        rows = im->entries();
        // Cancelling leaves the one item out of the database.
        im->butCancel->click();
    });
    // The file comes first: the database opens later, the import at the end.
    mw.readCommandLine({ "rozi", "-c", path("ca.pem"), "-d", file });
    QCOMPARE(rows, 1);
    QVERIFY(mw.isDbOpen());
    QCOMPARE(int(mw.lists().certDb->allItems().size()), 0);
    // Closed with the item in it: not stored.
    QCOMPARE(mw.cmdlineExitCode, 1);
}

// With -x the exit code tells whether what the command line named is in
// the database.
void tst_CommandLine::itemsNotStoredGiveExitCode_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("certs");
    QTest::newRow("all stored") << "ok" << 0 << 2;
    QTest::newRow("already held") << "twice" << 0 << 2;
    QTest::newRow("collector closed with items") << "cancel" << 1 << 0;
    QTest::newRow("commit failed") << "failing sync" << 1 << 0;
}

void tst_CommandLine::itemsNotStoredGiveExitCode()
{
    QFETCH(QString, how);
    QFETCH(int, code);
    QFETCH(int, certs);
    const QString file = path(QString("stored%1.vdb").arg(++dbCount));
    shell->queuePassword("dbpw");
    MainWindow mw;
    whenModal([&how](QWidget *w) {
        auto *im = qobject_cast<ImportMulti *>(w);
        QVERIFY(im);
        if (how == "cancel") {
            im->butCancel->click();
            return;
        }
        // Makes every sync fail with EIO while OK is clicked; the hook is removed right after so
        // later writes work.
        if (how == "failing sync")
            db_file::setIoHook([](db_file::ioOp op, qint64, qint64) { return op == db_file::IO_SYNC ? EIO : 0; });
        im->butOk->click();
        db_file::setIoHook(nullptr);
        // What could not be stored stays in view until the operator closes.
        if (im->isVisible())
            im->butCancel->click();
    });
    QStringList args{ "rozi", "-x", file, "-c", path("ca.pem"), path("srv.pem") };
    if (how == "twice")
        args << path("ca.der");
    mw.readCommandLine(args);
    QVERIFY(mw.isDbOpen());
    QCOMPARE(int(mw.lists().certDb->allItems().size()), certs);
    QCOMPARE(mw.cmdlineExitCode, code);
}

void tst_CommandLine::unknownOptionOpensNothing_data()
{
    QTest::addColumn<QString>("arg");
    // A file the argument would name if misread as a database; empty when there is none to check.
    QTest::addColumn<QString>("wouldBe");
    QTest::newRow("--help") << "--help" << "-help";
    QTest::newRow("-zfoo") << "-zfoo" << "foo";
    QTest::newRow("-h") << "-h" << "";
}

void tst_CommandLine::unknownOptionOpensNothing()
{
    QFETCH(QString, arg);
    QFETCH(QString, wouldBe);
    const QString cwd = QDir::currentPath();
    // Relative names resolve inside the fixture directory, where the file listing below would see
    // anything created.
    QDir::setCurrent(dir.path());
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    {
        MainWindow mw;
        mw.readCommandLine({ "rozi", arg });
        QVERIFY(!mw.isDbOpen());
        QCOMPARE(mw.cmdlineExitCode, 1);
    }
    QDir::setCurrent(cwd);
    // Exactly one box: the usage text, opening with the unknown argument and the -v line and
    // ending with the -x line.
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes.first().startsWith(u("无此选项：") + arg + u("\n -v 微软pvk私钥\n")));
    QVERIFY(boxes.first().endsWith(u(" -x 完成任务后退出\n\n")));
    // No file of any name was created by the bad option.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);
    if (!wouldBe.isEmpty())
        QVERIFY(!QFile::exists(path(wouldBe)));
    // No prompt was shown, so no database was set up.
    QVERIFY(shell->prompts.isEmpty());
}

void tst_CommandLine::failuresGiveExitCode_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("code");
    QTest::newRow("quit only") << QStringList{ "-x" } << 0;
    // A request given to -c cannot be read as a certificate.
    QTest::newRow("unreadable file") << QStringList{ "-x", "-c", "req.csr" } << 1;
    QTest::newRow("missing file") << QStringList{ "-x", "-k", "missing.pem" } << 1;
    QTest::newRow("unknown pem") << QStringList{ "-x", "-P", "srv.p12" } << 1;
    // A database name that does not exist: with no password queued it cannot be created.
    QTest::newRow("database not opened") << QStringList{ "-x", "cancelled.vdb" } << 1;
    // Glued to -x the whole argument is a bad option, so the code is 1 though Quit is set.
    QTest::newRow("glued to -x") << QStringList{ "-xroot.pem" } << 1;
}

void tst_CommandLine::failuresGiveExitCode()
{
    QFETCH(QStringList, args);
    QFETCH(int, code);
    QStringList full{ "rozi" };
    for (const QString &a : args)
        full << (a.startsWith('-') ? a : path(a));
    MainWindow mw;
    // No password is given: a database cannot open.
    mw.readCommandLine(full);
    QVERIFY(mw.quitAfterCmdline);
    QCOMPARE(mw.cmdlineExitCode, code);
    // No row ends with a database open, not even -x alone.
    QVERIFY(!mw.isDbOpen());
}

void tst_CommandLine::importFailureShownAsFromTheMenu_data()
{
    QTest::addColumn<QChar>("kind");
    QTest::addColumn<QString>("file");
    // The answers to the file's password prompt (a null text cancels).
    QTest::addColumn<QStringList>("answers");
    // What the error box says; empty: no box (a cancelled prompt).
    QTest::addColumn<QString>("says");
    // Only the file name is checked here, through arg(name).
    const QString notRead = "%1";
    QTest::newRow("-p wrong password") << QChar('p') << "srv.p12" << QStringList{ "not pw" } << u("口令错误");
    // An empty password counts as a wrong one.
    QTest::newRow("-p empty password") << QChar('p') << "srv.p12" << QStringList{ "" } << u("口令错误");
    // A null answer cancels the prompt, which gives no error.
    QTest::newRow("-p cancelled") << QChar('p') << "srv.p12" << QStringList{ QString() } << QString();
    QTest::newRow("-p not PKCS#12") << QChar('p') << "ca.pem" << QStringList{} << notRead;
    QTest::newRow("-k not a key") << QChar('k') << "req.csr" << QStringList{} << notRead;
    QTest::newRow("-v missing") << QChar('v') << "missing.pvk" << QStringList{} << u("打开文件出错");
    QTest::newRow("-r not a request") << QChar('r') << "srv.p12" << QStringList{} << notRead;
    QTest::newRow("-c not a certificate") << QChar('c') << "req.csr" << QStringList{} << notRead;
    QTest::newRow("-7 not PKCS#7") << QChar('7') << "ca.pem" << QStringList{} << notRead;
    QTest::newRow("-l not a list") << QChar('l') << "ca.pem" << QStringList{} << notRead;
    QTest::newRow("-t not a template") << QChar('t') << "ca.pem" << QStringList{} << notRead;
    QTest::newRow("-P unknown") << QChar('P') << "notes.txt" << QStringList{} << u("未知的PEM文件：");
    // A DER PKCS#12 file given to -P is named as such, with the page to import it from.
    QTest::newRow("-P DER PKCS#12")
        << QChar('P') << "srv.p12" << QStringList{}
        << u("'%1'不是PEM文件：它看起来是一个DER编码的PKCS#12文件，请在相应的页面导入。");
    QTest::newRow("-P DER public key")
        << QChar('P') << "pkcs1pub.der" << QStringList{}
        << u("'%1'不是PEM文件：它看起来是一个DER编码的公钥，请在相应的页面导入。");
    QTest::newRow("-k PKCS#12") << QChar('k') << "srv.p12" << QStringList{}
                                << u("'%1'不是密钥文件：它看起来是一个PKCS#12文件，请在相应的页面导入。");
    QTest::newRow("-k certificate") << QChar('k') << "ca.der" << QStringList{}
                                    << u("'%1'不是密钥文件：它看起来是一个证书，请在相应的页面导入。");
}

// A file the command line cannot read is shown in the error box, in the
// words an import from the menu shows for the same file, and still named
// on standard error; with -x the program still ends.
void tst_CommandLine::importFailureShownAsFromTheMenu()
{
    QFETCH(QChar, kind);
    QFETCH(QString, file);
    QFETCH(QStringList, answers);
    QFETCH(QString, says);
    const QString name = path(file);
    MainWindow mw;

    shell->answers = answers;
    // The loader an import from the menu would use for this option letter; unique_ptr owns it.
    std::unique_ptr<load_base> loader(CommandLine::loaderFor(kind));
    DbLists none;
    // Runs the menu's import on the file; the errors the shell records are what the command line
    // must match.
    importLoadedFiles(&mw, &none, *loader, { name });
    const QStringList fromMenu = shell->errors;
    QCOMPARE(fromMenu.size(), says.isEmpty() ? 0 : 1);
    if (!says.isEmpty())
        QVERIFY2(fromMenu.first().contains(says.arg(name)), qPrintable(fromMenu.first()));

    // The menu run consumed the answers and recorded errors, so both start again for the command
    // line.
    shell->errors.clear();
    shell->answers = answers;
    const QByteArray err = standardErrorOf([&] {
        // Builds the option from the letter, e.g. 'p' gives "-p".
        mw.readCommandLine({ "rozi", "-x", QString('-') + kind, name });
    });
    QCOMPARE(shell->errors, fromMenu);
    // All answers used: the command line asked as many prompts as the menu did.
    QVERIFY(shell->answers.isEmpty());
    QVERIFY2(err.contains("Not imported: '" + name.toUtf8() + "'"), err.constData());
    QVERIFY(mw.quitAfterCmdline);
    QCOMPARE(mw.cmdlineExitCode, 1);
    // Errors go through the shell, never through a message box.
    QVERIFY2(boxes.isEmpty(), qPrintable(boxes.join('\n')));
}

void tst_CommandLine::unreadFilesNamedOnStandardError()
{
    MainWindow mw;
    const QByteArray err = standardErrorOf([&] {
        mw.readCommandLine({ "rozi", "-x", "-c", path("req.csr"), path("missing.crt") });
    });
    QVERIFY2(err.contains(path("req.csr").toUtf8()), err.constData());
    QVERIFY2(err.contains(path("missing.crt").toUtf8()), err.constData());
    // One error per file, not one for both.
    QCOMPARE(shell->errors.size(), 2);
    QVERIFY(mw.quitAfterCmdline);
    QCOMPARE(mw.cmdlineExitCode, 1);
}

void tst_CommandLine::twoDatabasesOpenInTurn()
{
    const QString first = path("first.vdb");
    const QString second = path("second.vdb");
    // Four passwords are queued for the two new databases.
    for (int i = 0; i < 4; i++)
        shell->queuePassword("pw");
    MainWindow mw;
    mw.readCommandLine({ "rozi", first, second });
    QVERIFY(mw.isDbOpen());
    // The second database is the one left open.
    QCOMPARE(mw.getDbFileName(), second);
    // The first was created on disk before the second replaced it in the window.
    QVERIFY(QFile::exists(first));
    QCOMPARE(mw.cmdlineExitCode, 0);
}

void tst_CommandLine::fifoRefusedByEveryOption_data()
{
    QTest::addColumn<QString>("option");
    // One row per import option.
    for (const char *o : { "-k", "-v", "-r", "-c", "-p", "-7", "-l", "-t", "-P" })
        QTest::newRow(o) << o;
}

// A FIFO that nobody writes to, given to any import option, is refused at
// once: the walk goes on to its end and the program can quit.
void tst_CommandLine::fifoRefusedByEveryOption()
{
    QFETCH(QString, option);
    HangGuard guard(60);
    // Counts across rows so each row makes a FIFO under a fresh name.
    static int n = 0;
    const QString fifo = SpecialFiles::make("fifo", path(QString("cmdline%1.fifo").arg(++n)));
    // make returns an empty name when the FIFO could not be made.
    QVERIFY(!fifo.isEmpty());
    MainWindow mw;
    mw.readCommandLine({ "rozi", "-x", option, fifo });
    QVERIFY(mw.quitAfterCmdline);
    QCOMPARE(mw.cmdlineExitCode, 1);
    // Every option shows its failure in the window, naming what stands there.
    const QStringList shown = shell->errors + boxes;
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown.first().contains(fifo) && shown.first().contains(SpecialFiles::word("fifo")),
             qPrintable(shown.first()));
}

// ---- the program itself ------------------------------------------------------------------

void tst_CommandLine::programReadsUtf8Paths()
{
    // The database the program opens names itself on standard error in
    // the same bytes it was given, so the argument arrived whole. (A file
    // it cannot read would stop it at the error box.)
    QVERIFY(QDir(dir.path()).mkpath(u("证书目录")));
    // Both the directory and the file name are non-ASCII.
    const QString name = path(u("证书目录/数据库.vdb"));
    {
        // The block closes the file before the program opens it.
        db_file f(name);
        // Stores the digest of the empty password, so the program opens the database without a
        // prompt.
        dbSetting::write(f, "pwhash", pki_key::passwordDigest(""));
    }
    // The program must first run and end with -x alone, so a later failure points at the path.
    QCOMPARE(runProgram({ "-x" }), 0);
    QByteArray err;
    QCOMPARE(runProgram({ "-x", name }, &err), 0);
    QVERIFY2(err.contains("Opening database: " + name.toUtf8()), err.constData());
}

// The program names each file it did not import and what stands there
// instead of a file, and ends.
// Every kind of special file given at once: each is named, with what it
// is, on standard error and in the window, and the program ends in time.
void tst_CommandLine::commandLineNamesWhatStandsThere()
{
    HangGuard guard(60);
    QStringList args{ "rozi", "-x" };
    QStringList names;
    for (const QString &special : SpecialFiles::kinds()) {
        // One special file of each kind, all given to -c; the names contain a space.
        const QString name = SpecialFiles::make(special, path("program " + special));
        QVERIFY(!name.isEmpty());
        args << "-c" << name;
        names << name;
    }
    MainWindow mw;
    const QByteArray err = standardErrorOf([&] { mw.readCommandLine(args); });
    QVERIFY(mw.quitAfterCmdline);
    QCOMPARE(mw.cmdlineExitCode, 1);
    const QStringList shown = shell->errors + boxes;
    // One error shown in the window per special file.
    QCOMPARE(shown.size(), names.size());
    // One report per file, its message over several lines.
    const QStringList reports = QString::fromUtf8(err).split("Not imported: ");
    for (int i = 0; i < names.size(); i++) {
        // Index i matches names, which was filled in the order kinds() returned.
        const QString word = SpecialFiles::word(SpecialFiles::kinds().at(i));
        bool found = false;
        for (const QString &r : reports)
            found = found || (r.startsWith("'" + names.at(i) + "'") && r.contains(word));
        QVERIFY2(found, qPrintable(names.at(i) + ": " + QString::fromUtf8(err)));
    }
}

void tst_CommandLine::programCompactsKeepingLiveRecords()
{
    // A database whose password is empty opens without a prompt.
    const QString file = path(u("压缩.vdb"));
    {
        db_file f(file);
        dbSetting::write(f, "pwhash", pki_key::passwordDigest(""));
    }
    {
        // Holds the empty password for this block while certificates are stored.
        DbPasswordOwner password;
        password.hold("");
        QMainWindow mw;
        DbLists lists;
        lists.certDb = new db_x509(file, &mw, &lists);
        for (const char *f : { "ca.pem", "srv.pem" }) {
            auto *c = new pki_x509;
            c->loadFromFile(path(f));
            lists.certDb->importPKI(c);
        }
        // Deleting the server certificate leaves the file with space that only live records should
        // keep.
        lists.certDb->deleteItem(lists.certDb->findByName("Command Server"));
        // Closes the database before the records are read directly.
        delete lists.certDb;
    }
    const QList<QByteArray> live = liveRecords(file);
    QCOMPARE(live.size(), 2);
    const qint64 sizeBefore = QFileInfo(file).size();
    QByteArray err;
    // Opening the database with -x compacts the file and ends with code 0.
    QCOMPARE(runProgram({ "-x", file }, &err), 0);
    // The same live records in the same order, byte for byte.
    QCOMPARE(liveRecords(file), live);
    // The file shrank, so the deleted record's space was given back.
    QVERIFY(QFileInfo(file).size() < sizeBefore);
    // Nothing is left behind flagged.
    db_file f(file);
    int all = 0;
    // The 0 argument walks every record; the count must equal the live records.
    for (f.first(0); !f.isEnd(); f.next(0))
        all++;
    QCOMPARE(all, live.size());
}

QTEST_MAIN(tst_CommandLine)
#include "tst_CommandLine.moc"
