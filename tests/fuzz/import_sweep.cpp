// A sweep of hostile files through the whole import path, as the operator
// drives it: a descriptor loads each file, the import collector takes the
// items (unpacking containers), "全部导入" stores them in their lists, the
// lists show every row, and the database is closed and opened again.
//
// The parent process makes the inputs (real files and mutants of them, from
// a fixed seed), cuts the runs into jobs and hands chunks of jobs to child
// processes of this same program. A child that crashes, is stopped by a
// sanitizer or hangs names the job it was in; the parent notes it and goes
// on with the next job. A batch job that fails is run again file by file,
// each in a fresh database, so the finding names one input.
//
// Run it with --help for its options; the findings go to
// <work>/findings.txt, the output of failed children to <work>/faults/.

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTextStream>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <unistd.h>

#include "CommandLine.h"
#include "ImportMulti.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "RezProxyModel.h"
#include "ScriptedShell.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "errorEx.h"
#include "importFiles.h"
#include "load_base.h"
#include "loaderOf.h"
#include "oidFiles.h"
#include "opensslInit.h"
#include "pki_base.h"
#include "pki_key.h"

namespace {

// Descriptor names handed to loaderOf. Each kind gets its own batch jobs and fresh single-file
// jobs, and an "all" job runs every one of them in this order over the same files. The parent adds
// "cli" to these for batches only.
const QStringList KINDS = { "key", "req", "cert", "p12", "p7", "crl", "temp", "pem" };
// How the password prompts are answered: always "pass"; a wrong password,
// then cancel; the password the reference vectors are encrypted with.
const QStringList PASSWORD_MODES = { "pass", "wrong", "vectors" };
// Every job's database is begun, opened and reopened with this one password, so closing and
// opening again inside a job needs no prompt to be answered.
const QString DBPASS = "sweep database pw";
// A child's exit code when its watchdog stopped a job.
const int HANG_EXIT = 86;

// One unit of work for a child. The parent writes it as one tab-separated line into a chunk's
// .jobs file, the child parses it back, and the watchdog prints the same line when the job hangs.
struct Job
{
    // Key of the parent's byId map and the number on every BEGIN, END, MSG and FINDING line. Jobs
    // made after a failure take ids above those of the first list.
    int id = 0;
    // One of KINDS, "cli" for the command-line path, or "all" for every descriptor in turn.
    QString kind;
    bool fresh = false;      // one file in a fresh database
    QString passwords;       // one of PASSWORD_MODES
    bool details = false;    // also open every item's detail dialog
    QStringList files;

    // Five fixed fields, then each file as its own field, so parse can take everything from the
    // sixth field on as files. Example: job 3, kind cert, batch, "pass", no details, files a and b
    // gives "3\tcert\tbatch\tpass\t0\ta\tb".
    QString line() const
    {
        return QStringList({ QString::number(id), kind, fresh ? "fresh" : "batch", passwords,
                             details ? "1" : "0" })
                   .join('\t') + '\t' + files.join('\t');
    }
    // Missing fields read as empty through value(), so a short line gives id 0, a batch job, no
    // details and no files.
    static Job parse(const QString &l)
    {
        const QStringList f = l.split('\t');
        Job j;
        j.id = f.value(0).toInt();
        j.kind = f.value(1);
        j.fresh = f.value(2) == "fresh";
        j.passwords = f.value(3);
        j.details = f.value(4) == "1";
        // Every field from the sixth on; a line with exactly five fields gives an empty file list.
        j.files = f.mid(5);
        return j;
    }
};

// ---- the child: runs jobs ---------------------------------------------------------------

// The watchdog stops the process when one job runs past its time, naming it.
std::mutex watchMutex;
// run writes it under watchMutex before arming the deadline, and the watchdog reads it under the
// same lock, so a hang report names the whole job line.
std::string watchedJob;
// Zero means no job is armed. Otherwise it holds a steady-clock instant in milliseconds. It is
// atomic so the watchdog can poll it without taking the mutex.
std::atomic<long long> watchDeadline{ 0 };

// Steady clock, so a change of wall-clock time cannot move a deadline forward or back.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Checks every 200 ms, so a hang is caught up to 200 ms after its deadline. It runs on its own
// thread, so a main thread stuck inside a job cannot stop it.
void watchdog()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const long long d = watchDeadline.load();
        if (d != 0 && nowMs() > d) {
            std::lock_guard<std::mutex> lock(watchMutex);
            fprintf(stderr, "SWEEP-HANG: %s\n", watchedJob.c_str());
            fflush(stderr);
            fflush(stdout);
            // _exit skips destructors and exit handlers that a stuck main thread could block, and
            // it does not flush stdio, which is why both streams are flushed first. The parent
            // reads this exit code as a hang.
            _exit(HANG_EXIT);
        }
    }
}

// Drives one database session per child process through the session calls inherited privately from
// ListSession. Each run() takes a new database, imports, shows, closes, reopens, compares and
// imports again, and reports problems as FINDING lines on stdout.
class Runner : private ListSession
{
public:
    // Seconds are widened to 64-bit milliseconds; a timeout of 20 gives 20000.
    explicit Runner(const QString &dir, int timeoutSec) : timeoutMs(timeoutSec * 1000LL)
    {
        this->dir = dir;
        // Message boxes are never shown. Each text is kept in boxes, and 0 is returned as the
        // answer, so checkMessages and the silent-collector check can count and read them.
        MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
            boxes << text;
            return 0;
        });
        // The session is begun once per child. Each job then moves to a new database file through
        // nextDatabase in run().
        beginSession(dir, DBPASS, { KEY_RECORD, REQ_RECORD, CERT_RECORD, TEMP_RECORD, CRL_RECORD });
        // Answers every modal window the import path opens.
        QObject::connect(&modalTimer, &QTimer::timeout, [this] { answerModal(); });
        // A modal dialog's exec() runs its own event loop, and that loop still delivers this
        // timer. So answerModal gets about every 2 ms to close whatever the import path opened.
        modalTimer.start(2);
    }
    // Ends the session when the Runner goes out of scope; childMain removes the directory only
    // after that.
    ~Runner() { endSession(); }

    void run(const Job &job);
    // Items stored by the last job, errors it showed.
    int lastStored = 0;
    // Error texts plus message boxes collected up to the end of the first import, before the lists
    // are shown.
    int lastErrors = 0;

private:
    void finding(const QString &what);
    void scriptPasswords();
    void answerModal();
    // What the lists hold, as "class|name|content digest" per item.
    QStringList holdings() const;
    // Reads every row's every column under every role, sorts every column
    // through the views' proxy, and opens each item's detail dialog when
    // asked.
    void showAll(bool details);
    QList<db_base *> openListsNow() const;
    void checkMessages(const QString &stage);
    void importAll(const Job &j);
    static QStringList withoutTemplates(const QStringList &held);

    QString dir;
    qint64 timeoutMs;
    // Points at the job being run and is set only inside run(); finding and checkMessages use it
    // to tag their output with the job id.
    const Job *job = nullptr;
    QStringList boxes;
    QTimer modalTimer;
    QStringList dialogsSeen;
    // How many entries of shell->errors and of boxes checkMessages has already passed on, so each
    // message is told exactly once per stage.
    int errorsSeen = 0;
    int boxesSeen = 0;
};

// One FINDING line per call. Newlines become " | " because the parent splits the child's output on
// '\n'.
void Runner::finding(const QString &what)
{
    QString w = what;
    w.replace('\n', " | ");
    printf("FINDING\t%d\t%s\n", job->id, qPrintable(w));
    fflush(stdout);
}

// Queues the prompt answers for one import. "pass" and "vectors" queue 4 per file plus 8, so 10
// files give 48. "vectors" alternates and starts with "cryptography".
void Runner::scriptPasswords()
{
    // Drops answers left over from the last import, so the second import in a job starts from the
    // same script.
    shell->answers.clear();
    const QString mode = job->passwords;
    for (int i = 0; i < 4 * job->files.size() + 8; i++) {
        if (mode == "pass")
            shell->queuePassword("pass");
        else if (mode == "vectors")
            shell->queuePassword(i % 2 ? "password" : "cryptography");
    }
    if (mode == "wrong") {
        // A wrong password, then cancel, for each file; more prompts than
        // that are cancelled too (the list is empty).
        for (int i = 0; i < job->files.size(); i++) {
            shell->queuePassword("wrong password");
            shell->queueCancel();
        }
    }
}

// The first time a given ImportMulti dialog comes up, it is marked with a dynamic property and its
// OK button is clicked. Any later sighting of the same dialog is rejected. The mark is per object,
// so each new collector is clicked once.
void Runner::answerModal()
{
    QWidget *w = QApplication::activeModalWidget();
    if (!w)
        return;
    if (auto *im = qobject_cast<ImportMulti *>(w)) {
        if (!im->property("sweepClicked").toBool()) {
            im->setProperty("sweepClicked", true);
            // Counts taken before the click, so any message produced by storing the items shows up
            // as a difference.
            const int errs = int(shell->errors.size()), bx = int(boxes.size());
            im->butOk->click();
            // A collector still open with items after OK, and with no new error or box, means
            // items were left without telling the operator why.
            if (im->isVisible() && im->entries() > 0) {
                if (errs == shell->errors.size() && bx == boxes.size())
                    finding(QString("SILENT-PENDING: %1 item(s) stayed in the collector with no message")
                                .arg(im->entries()));
                im->reject();
            }
            return;
        }
        im->reject();
        return;
    }
    // Any other modal window is recorded by class and dismissed. Dialogs are rejected so exec()
    // returns; other widgets are closed.
    dialogsSeen << w->metaObject()->className();
    if (auto *d = qobject_cast<QDialog *>(w))
        d->reject();
    else
        w->close();
}

// The five list models, skipping any pointer not set.
QList<db_base *> Runner::openListsNow() const
{
    QList<db_base *> l;
    for (db_base *b : QList<db_base *>{ lists.keyDb, lists.reqDb, lists.certDb, lists.tempDb, lists.crlDb })
        if (b)
            l << b;
    return l;
}

// Entries are compared as a sorted list, so the order in which items or rows come back makes no
// difference. Only the content of each entry counts.
QStringList Runner::holdings() const
{
    QStringList h;
    for (db_base *b : openListsNow()) {
        for (pki_base *p : b->allItems()) {
            QString digest;
            // A key's body is encrypted anew on each write; its name and
            // whether it is private are what must survive.
            if (auto *k = dynamic_cast<pki_key *>(p)) {
                digest = k->isPrivKey() ? "private" : "public";
            } else {
                try {
                    // Hex of qHash over the written record, so a change in what an item writes
                    // shows up as a different entry. An item whose toData throws errorEx gets
                    // "unwritable" instead.
                    digest = QString::number(qHash(p->toData()), 16);
                } catch (const errorEx &e) {
                    digest = "unwritable";
                }
            }
            h << p->getClassName() + "|" + p->getIntName() + "|" + digest;
        }
        // What the operator sees of each row, and where it sits in the
        // tree, must be the same after reopening.
        std::function<void(const QModelIndex &, const QString &)> walk = [&](const QModelIndex &parent,
                                                                              const QString &under) {
            for (int r = 0; r < b->rowCount(parent); r++) {
                QStringList cells;
                for (int c = 0; c < b->columnCount(); c++)
                    cells << b->data(b->index(r, c, parent), Qt::DisplayRole).toString();
                const QModelIndex i = b->index(r, 0, parent);
                h << "row|" + under + "|" + cells.join("|");
                walk(i, under + "/" + cells.value(0));
            }
        };
        walk(QModelIndex(), QString());
    }
    h.sort();
    return h;
}

// Roles run from 0 to Qt::UserRole + 4, so 261 roles per cell, and each cell's flags are read too.
// Headers are read for display and tooltip.
void Runner::showAll(bool details)
{
    for (db_base *b : openListsNow()) {
        const int cols = b->columnCount();
        std::function<void(const QModelIndex &)> walk = [&](const QModelIndex &parent) {
            const int rows = b->rowCount(parent);
            for (int r = 0; r < rows; r++) {
                for (int c = 0; c < cols; c++) {
                    const QModelIndex i = b->index(r, c, parent);
                    for (int role = 0; role <= Qt::UserRole + 4; role++)
                        (void)b->data(i, role).toString();
                    (void)b->flags(i);
                }
                // Children always hang off column 0, so the recursion passes that index as the
                // parent.
                walk(b->index(r, 0, parent));
            }
        };
        walk(QModelIndex());
        for (int c = 0; c < cols; c++)
            for (int role : { int(Qt::DisplayRole), int(Qt::ToolTipRole) })
                (void)b->headerData(c, Qt::Horizontal, role);
        // Sorting each column both ways makes the proxy compare every row under SortRole.
        RezProxyModel proxy;
        proxy.setSourceModel(b);
        proxy.setSortRole(db_base::SortRole);
        for (int c = 0; c < cols; c++) {
            proxy.sort(c, Qt::AscendingOrder);
            proxy.sort(c, Qt::DescendingOrder);
        }
        // showPki can open modal dialogs, which the modal timer closes.
        if (details)
            for (pki_base *p : b->allItems())
                b->showPki(p);
    }
}

// Each message goes out as a MSG line, and empty ones also become findings. File paths and the
// child directory are replaced so the parent can count one text across all inputs. Tabs are
// replaced because the parent splits MSG lines on tab and takes the third field.
void Runner::checkMessages(const QString &stage)
{
    // Every message goes to the parent, which lists the distinct ones for
    // reading: a message can be wrong without being empty.
    auto tell = [this](QString text) {
        for (const QString &f : job->files)
            text.replace(f, "<file>");
        text.replace(dir, "<dir>");
        text.replace('\n', " | ");
        text.replace('\t', ' ');
        printf("MSG\t%d\t%s\n", job->id, qPrintable(text));
    };
    for (int i = errorsSeen; i < shell->errors.size(); i++)
        tell(shell->errors[i]);
    for (int i = boxesSeen; i < boxes.size(); i++)
        tell(boxes[i]);
    for (int i = errorsSeen; i < shell->errors.size(); i++)
        if (shell->errors[i].trimmed().isEmpty())
            finding("EMPTY-MESSAGE: an error with no text " + stage);
    for (int i = boxesSeen; i < boxes.size(); i++)
        if (boxes[i].trimmed().isEmpty())
            finding("EMPTY-MESSAGE: a message box with no text " + stage);
    // Marks everything up to here as told, so the next stage reports only its own messages.
    errorsSeen = int(shell->errors.size());
    boxesSeen = int(boxes.size());
}

// The "cli" kind builds one argument list with every import option except 'v', each followed by
// all the files. Options k and r with files a and b give "-k a b -r a b".
void Runner::importAll(const Job &j)
{
    // "cli": the files once under each import option of the command line,
    // all into its one collector.
    if (j.kind == "cli") {
        QStringList args{ "rozi" };
        for (const QChar option : CommandLine::importKinds) {
            if (option == 'v')
                continue; // the same descriptor as -k
            args << QString("-") + option;
            args << j.files;
        }
        CommandLine::Host host;
        host.mainwin = mainwin;
        host.lists = &lists;
        const int errors = int(shell->errors.size());
        const CommandLine::Result r = CommandLine::execute(CommandLine::parse(args), host);
        // Errors shown before execute() are left out by the count taken just before it, so only
        // errors from this command line count against its success.
        if (r.ok && shell->errors.size() > errors)
            finding(QString("CLI-OK-AFTER-ERRORS: the command line reported success after %1 error(s)")
                        .arg(shell->errors.size() - errors));
        return;
    }
    // "all": every descriptor in turn over the same files into one
    // database, so revocation lists meet their issuers, keys their
    // certificates and requests.
    for (const QString &kind : j.kind == "all" ? KINDS : QStringList{ j.kind }) {
        // A new descriptor for each kind, freed when the loop body ends.
        std::unique_ptr<load_base> loader(loaderOf(kind));
        importLoadedFiles(mainwin, &lists, *loader, j.files);
    }
}

// Removes template items and every "row|" line from any list. The re-import check then compares
// only the non-template items.
QStringList Runner::withoutTemplates(const QStringList &held)
{
    QStringList l;
    for (const QString &h : held)
        if (!h.startsWith("pki_temp|") && !h.startsWith("row|"))
            l << h;
    return l;
}

// Order matters here. A fresh database is opened and must report nothing, then the import runs,
// the lists are read and shown, and closing must free every item. After reopening, the same
// holdings must come back, and importing the same files again must add no item.
void Runner::run(const Job &j)
{
    job = &j;
    lastStored = lastErrors = 0;
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watchedJob = qPrintable(j.line());
    }
    // A fresh job gets one timeout. A batch gets one per four files, at least one. With 20 s, 40
    // files give 200 s and 3 files give 20 s.
    watchDeadline = nowMs() + timeoutMs * (j.fresh ? 1 : qMax(1LL, qint64(j.files.size()) / 4));
    // The live-item counter before the job; any difference after closing means items outlived
    // their lists.
    const int baseline = pki_base::getCounter();
    nextDatabase();
    // Removes any file of that name, so openLists starts from an empty database.
    QFile::remove(dbName);
    shell->errors.clear();
    boxes.clear();
    errorsSeen = boxesSeen = 0;
    dialogsSeen.clear();
    try {
        openLists();
        if (!shell->errors.isEmpty() || !boxes.isEmpty())
            finding("NEW-DATABASE-REPORTS: " + (shell->errors + boxes).join(" / "));
        // Messages from opening are already checked, so they are marked as seen before the import.
        errorsSeen = int(shell->errors.size());
        boxesSeen = int(boxes.size());
        scriptPasswords();
        importAll(j);
        checkMessages("from the import");
        // Taken before showAll, so the comparison after reopening is against what the import
        // itself left.
        const QStringList stored = holdings();
        lastStored = int(stored.size());
        lastErrors = int(shell->errors.size() + boxes.size());
        showAll(j.details);
        checkMessages("from showing the lists");
        closeLists();
        if (pki_base::getCounter() != baseline)
            finding(QString("ITEM-LEAK: %1 item(s) alive after closing the lists")
                        .arg(pki_base::getCounter() - baseline));
        // Cleared so the reopen check sees only what reopening reports.
        shell->errors.clear();
        boxes.clear();
        errorsSeen = boxesSeen = 0;
        openLists();
        if (!shell->errors.isEmpty() || !boxes.isEmpty())
            finding("REOPEN-REPORTS: " + (shell->errors + boxes).join(" / "));
        const QStringList again = holdings();
        // Lost and new entries are found with contains(), so an entry that appears twice counts
        // once in either list.
        if (again != stored) {
            QStringList lost, extra;
            for (const QString &s : stored)
                if (!again.contains(s))
                    lost << s;
            for (const QString &s : again)
                if (!stored.contains(s))
                    extra << s;
            finding(QString("REOPEN-DIFFERS: %1 stored, %2 read back; lost [%3]; new [%4]")
                        .arg(stored.size())
                        .arg(again.size())
                        .arg(lost.join(", "), extra.join(", ")));
        }
        showAll(false);
        // The same files once more: everything is there already, so
        // nothing may be added (templates excepted: they have no duplicate
        // rule).
        scriptPasswords();
        // The password script is queued again first, so prompts are answered as in the first
        // import.
        importAll(j);
        checkMessages("from importing again");
        const QStringList twice = holdings();
        if (withoutTemplates(twice) != withoutTemplates(again))
            finding(QString("REIMPORT-ADDS: %1 held before, %2 after importing the same files again")
                        .arg(again.size())
                        .arg(twice.size()));
        closeLists();
    } catch (const errorEx &e) {
        finding("UNCAUGHT-ERROR: " + e.getString());
        closeLists();
    } catch (const std::exception &e) {
        finding(QString("UNCAUGHT-EXCEPTION: ") + e.what());
        closeLists();
    }
    if (pki_base::getCounter() != baseline)
        finding(QString("ITEM-LEAK at the end: %1 item(s)").arg(pki_base::getCounter() - baseline));
    // The database file is removed after each job; the watchdog is disarmed next, so time spent
    // between jobs is not counted.
    QFile::remove(dbName);
    watchDeadline = 0;
    job = nullptr;
}

// Reads the jobs and runs them in one Runner. Each job is wrapped in BEGIN and END lines, flushed
// at once, so after a crash the parent can name the last BEGIN without an END. END carries the id,
// milliseconds, stored and error counts. Returns 2 when the jobs file cannot be read.
int childMain(const QString &jobsFile, const QString &workDir, int timeoutSec)
{
    QFile f(jobsFile);
    if (!f.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "cannot read %s\n", qPrintable(jobsFile));
        return 2;
    }
    QList<Job> jobs;
    for (const QByteArray &l : f.readAll().split('\n'))
        if (!l.isEmpty())
            jobs << Job::parse(QString::fromUtf8(l));
    // Never joined; the thread ends with the process.
    std::thread(watchdog).detach();
    // One directory per process id, so children running side by side never share databases.
    const QString dir = QDir(workDir).filePath(QString("child-%1").arg(getpid()));
    QDir().mkpath(dir);
    {
        // The inner scope ends the session before the directory is removed.
        Runner runner(dir, timeoutSec);
        for (const Job &j : jobs) {
            printf("BEGIN\t%d\n", j.id);
            fflush(stdout);
            QElapsedTimer t;
            t.start();
            runner.run(j);
            printf("END\t%d\t%lld\t%d\t%d\n", j.id, t.elapsed(), runner.lastStored, runner.lastErrors);
            fflush(stdout);
        }
    }
    QDir(dir).removeRecursively();
    return 0;
}

// ---- the parent: inputs, jobs, children --------------------------------------------------

struct Input
{
    QString path;
    QString origin;  // the real file it comes from, and how it was changed
    bool mutant = false;
};

// Returns a null array unless there is a BEGIN line with more than 4 body bytes before an END
// line; write() skips null data. Three positions are tried and newlines are spared, so 0 to 3
// bytes change.
QByteArray damagePem(QByteArray data, std::mt19937 &rng)
{
    const int begin = int(data.indexOf("-----BEGIN"));
    if (begin < 0)
        return QByteArray();
    // When BEGIN has no newline after it, indexOf gives -1 and body becomes 0, which the next
    // check refuses.
    const int body = int(data.indexOf('\n', begin)) + 1;
    const int end = int(data.indexOf("-----END", body));
    if (body <= 0 || end <= body + 4)
        return QByteArray();
    const char junk[] = "*!=A/+\n ";
    for (int n = 0; n < 3; n++) {
        const int at = body + int(rng() % uint32_t(end - body));
        if (data[at] == '\n')
            continue;
        // Picks uniformly among the 8 characters; sizeof minus one leaves out the terminating
        // zero. A pick can equal the byte already there.
        data[at] = junk[rng() % (sizeof junk - 1)];
    }
    return data;
}

// Collects real files under each root, skipping those over 1 MiB or named "stamp", and sorts each
// root's files. With that fixed order the same seed always yields the same mutants. The limit
// applies to the real files. Real inputs come first in the result, then the mutants.
QList<Input> makeInputs(const QStringList &roots, const QString &outDir, int limit, uint32_t seed)
{
    QList<Input> base;
    for (const QString &root : roots) {
        QStringList found;
        QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            const QFileInfo fi(p);
            if (fi.size() > 1024 * 1024 || fi.fileName() == "stamp")
                continue;
            found << p;
        }
        found.sort();
        for (const QString &p : found)
            base << Input{ p, p, false };
    }
    if (limit > 0 && base.size() > limit)
        base = base.mid(0, limit);
    std::mt19937 rng(seed);
    QDir().mkpath(outDir);
    QList<Input> all = base;
    int n = 0;
    auto write = [&](const Input &from, const QByteArray &data, const QString &how) {
        if (data.isNull())
            return;
        // A zero-padded six-digit counter, then the real file's name: the first mutant of cert.pem
        // is "m000000-cert.pem".
        const QString p = QDir(outDir).filePath(QString("m%1-%2").arg(n++, 6, 10, QChar('0'))
                                                    .arg(QFileInfo(from.path).fileName()));
        QFile f(p);
        // A mutant that cannot be written fully is dropped; its counter number is not reused.
        if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
            return;
        all << Input{ p, from.path + " " + how, true };
    };
    for (int i = 0; i < base.size(); i++) {
        QFile f(base[i].path);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray d = f.readAll();
        if (d.isEmpty())
            continue;
        const int len = int(d.size());
        // Cut at a quarter, at half, and one byte short.
        for (int cut : { len / 4, len / 2, len - 1 })
            if (cut > 0)
                write(base[i], d.left(cut), QString("truncated to %1 bytes").arg(cut));
        {
            QByteArray m = d;
            // Between 1 and 8 flips; the same bit can be hit twice, which undoes it.
            const int flips = 1 + int(rng() % 8);
            QStringList where;
            for (int k = 0; k < flips; k++) {
                const int at = int(rng() % uint32_t(len));
                const int bit = int(rng() % 8);
                m[at] = char(m[at] ^ (1 << bit));
                where << QString("%1.%2").arg(at).arg(bit);
            }
            write(base[i], m, "bits flipped at " + where.join(','));
        }
        {
            const int at = int(rng() % uint32_t(len));
            // at is below len, so the run is at least 1 byte and never runs past the end.
            // Inserting the copy at its own start doubles it: "abcdef" with at 2 and run 2 gives
            // "abcdcdef".
            const int run = 1 + int(rng() % uint32_t(qMin(64, len - at)));
            QByteArray m = d;
            m.insert(at, d.mid(at, run));
            write(base[i], m, QString("bytes %1..%2 doubled").arg(at).arg(at + run));
        }
        write(base[i], damagePem(d, rng), "PEM body damaged");
        {
            // The partner is any real file, this one included, which gives the file twice over.
            const Input &other = base[int(rng() % uint32_t(base.size()))];
            QFile g(other.path);
            if (g.open(QIODevice::ReadOnly))
                write(base[i], d + g.readAll(), "followed by " + other.path);
        }
    }
    return all;
}

// Totals taken from END lines and failures. runs counts files per job, so one batch of 40 adds 40.
struct Outcome
{
    int runs = 0;
    int jobsDone = 0;
    int stored = 0;
    int messages = 0;
    QStringList findings;
};

// Makes the inputs and jobs, then keeps up to --jobs children running over chunks of jobs. It
// reads each child's output after it exits and returns 1 when any finding was noted.
int parentMain(const QStringList &args)
{
    // The value after a flag, or the default when the flag is absent or is the last argument.
    auto opt = [&](const QString &name, const QString &def) {
        const int i = int(args.indexOf(name));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : def;
    };
    const QString work = QFileInfo(opt("--work", QDir::current().filePath("import-sweep"))).absoluteFilePath();
    const int parallel = opt("--jobs", "2").toInt();
    const int timeout = opt("--timeout", "20").toInt();
    const int batchSize = opt("--batch", "40").toInt();
    const int limit = opt("--limit", "0").toInt();
    const int freshEvery = opt("--fresh-every", "1").toInt();
    const int mutantFreshEvery = opt("--mutant-fresh-every", "7").toInt();
    const int detailsEvery = opt("--details-every", "5").toInt();
    const int chunk = opt("--chunk", "40").toInt();
    const uint32_t seed = opt("--seed", "20261214").toUInt();
    QStringList roots;
    const QString vectors = opt("--vectors", "/usr/lib/python3/dist-packages/cryptography_vectors");
    for (const char *sub : { "x509", "asymmetric/DER_Serialization", "asymmetric/PEM_Serialization",
                             "asymmetric/PKCS8", "asymmetric/Traditional_OpenSSL_Serialization",
                             "asymmetric/public", "asymmetric/DSA", "asymmetric/PKCS12",
                             "asymmetric/PKCS7", "pkcs12", "pkcs7" })
        if (QFileInfo(QDir(vectors).filePath(sub)).isDir())
            roots << QDir(vectors).filePath(sub);
    // --seeds adds one more root after the vector folders that exist; --only replaces all the
    // roots with one.
    roots << opt("--seeds", ROZI_SWEEP_SEEDS);
    if (args.contains("--only"))
        roots = QStringList{ opt("--only", "") };

    // The work directory is wiped at each start, so findings and faults come from this run alone.
    QDir(work).removeRecursively();
    QDir().mkpath(work + "/faults");
    QElapsedTimer clock;
    clock.start();
    const QList<Input> inputs = makeInputs(roots, work + "/inputs", limit, seed);
    QMap<QString, QString> originOf;
    for (const Input &i : inputs)
        originOf[i.path] = i.origin;
    {
        QFile f(work + "/inputs.txt");
        if (f.open(QIODevice::WriteOnly)) {
            QTextStream s(&f);
            for (const Input &i : inputs)
                s << i.path << '\t' << i.origin << '\n';
        }
    }

    // Batches mix the inputs in a fixed order; each kind takes them all.
    QList<Job> jobs;
    // A separate generator seeded one above, so the job order is fixed by the seed and independent
    // of how many random draws the mutants took.
    std::mt19937 rng(seed + 1);
    QList<int> order;
    for (int i = 0; i < inputs.size(); i++)
        order << i;
    std::shuffle(order.begin(), order.end(), rng);
    int pw = 0;
    // Each of the eight KINDS plus "cli" takes every input in batches. 100 inputs in batches of 40
    // give 3 jobs per kind, 27 in all. pw cycles the password modes across all jobs in the order
    // they are made.
    for (const QString &kind : KINDS + QStringList{ "cli" }) {
        for (int b = 0; b < order.size(); b += batchSize) {
            Job j;
            j.id = int(jobs.size());
            j.kind = kind;
            j.passwords = PASSWORD_MODES[pw++ % PASSWORD_MODES.size()];
            for (int k = b; k < qMin(int(order.size()), b + batchSize); k++)
                j.files << inputs[order[k]].path;
            jobs << j;
        }
    }
    // Whole folders of real files (and, apart, their mutants) into one
    // database through every descriptor.
    {
        // Grouped by the directory of the real file, taken as the first space-separated part of
        // origin, with mutants in a group of their own. Each group goes in jobs of at most 400
        // files.
        QMap<QString, QStringList> folders;
        for (const Input &i : inputs) {
            const QFileInfo origin(i.origin.section(' ', 0, 0));
            folders[origin.absolutePath() + (i.mutant ? " mutants" : "")] << i.path;
        }
        for (auto it = folders.cbegin(); it != folders.cend(); ++it) {
            for (int b = 0; b < it.value().size(); b += 400) {
                Job j;
                j.id = int(jobs.size());
                j.kind = "all";
                j.passwords = PASSWORD_MODES[pw++ % PASSWORD_MODES.size()];
                j.files = it.value().mid(b, 400);
                jobs << j;
            }
        }
    }
    // An input gets fresh jobs when its position in the whole list is a multiple of its every
    // value; zero or less turns this off. Each such input gets one job per KINDS entry. Every
    // detailsEvery-th fresh job, counted across all inputs, also opens detail dialogs.
    int freshCount = 0;
    for (int i = 0; i < inputs.size(); i++) {
        const int every = inputs[i].mutant ? mutantFreshEvery : freshEvery;
        if (every <= 0 || i % every)
            continue;
        for (const QString &kind : KINDS) {
            Job j;
            j.id = int(jobs.size());
            j.kind = kind;
            j.fresh = true;
            j.passwords = PASSWORD_MODES[pw++ % PASSWORD_MODES.size()];
            j.details = detailsEvery > 0 && freshCount++ % detailsEvery == 0;
            j.files << inputs[i].path;
            jobs << j;
        }
    }
    printf("%d inputs (%d mutants), %d jobs, made in %lld s\n", int(inputs.size()),
           int(std::count_if(inputs.begin(), inputs.end(), [](const Input &i) { return i.mutant; })),
           int(jobs.size()), clock.elapsed() / 1000);
    fflush(stdout);

    Outcome out;
    QFile findingsFile(work + "/findings.txt");
    if (!findingsFile.open(QIODevice::WriteOnly | QIODevice::Text))
        return 2;
    // Each finding is flushed to findings.txt as it comes, so a stopped run keeps what it found.
    auto note = [&](const QString &text) {
        out.findings << text;
        findingsFile.write(text.toUtf8() + "\n");
        findingsFile.flush();
        printf("%s\n", qPrintable(text));
        fflush(stdout);
    };
    auto describe = [&](const Job &j) {
        QString d = QString("job %1 [%2, %3, passwords %4]").arg(j.id).arg(j.kind, j.fresh ? "fresh" : "batch",
                                                                          j.passwords);
        if (j.files.size() == 1)
            d += " input " + j.files.first() + " (" + originOf.value(j.files.first()) + ")";
        else
            d += QString(" %1 inputs").arg(j.files.size());
        return d;
    };

    // Chunks of jobs wait in a queue; a failed chunk goes back without the
    // job that failed.
    QList<QList<Job>> queue;
    for (int i = 0; i < jobs.size(); i += chunk)
        queue << jobs.mid(i, chunk);
    // Holds every job, the retries made later included, so ids in child output can be turned back
    // into jobs.
    QMap<int, Job> byId;
    for (const Job &j : jobs)
        byId[j.id] = j;
    int nextId = int(jobs.size());

    // How often one normalised message text was seen, and the first job that showed it.
    struct Message
    {
        int count = 0;
        QString example;
    };
    QMap<QString, Message> messages;
    struct Child
    {
        QProcess *proc;
        QList<Job> jobs;
        QString outFile, errFile;
    };
    QList<Child> running;
    int chunkNo = 0;
    const QString self = QCoreApplication::applicationFilePath();
    // Runs until no chunk is queued and no child is left, topping up to the parallel limit on each
    // pass.
    while (!queue.isEmpty() || !running.isEmpty()) {
        while (!queue.isEmpty() && running.size() < parallel) {
            Child c;
            c.jobs = queue.takeFirst();
            const QString base = QString("%1/chunk-%2").arg(work).arg(chunkNo++);
            QFile jf(base + ".jobs");
            if (!jf.open(QIODevice::WriteOnly))
                return 2;
            for (const Job &j : c.jobs)
                jf.write(j.line().toUtf8() + "\n");
            jf.close();
            c.outFile = base + ".out";
            c.errFile = base + ".err";
            c.proc = new QProcess;
            // Output goes to files, and the parent reads them whole once the child has exited.
            c.proc->setStandardOutputFile(c.outFile);
            c.proc->setStandardErrorFile(c.errFile);
            // The child is this same program; main sends it to childMain because of --child.
            c.proc->start(self, { "--child", base + ".jobs", "--work", work, "--timeout",
                                  QString::number(timeout) });
            running << c;
        }
        for (int r = 0; r < running.size(); r++) {
            Child &c = running[r];
            // Waits 50 ms per child and moves on when it is still running, so the loop polls all
            // children in turn.
            if (!c.proc->waitForFinished(50) && c.proc->state() != QProcess::NotRunning)
                continue;
            // Only a normal exit with code 0 counts as clean; a crash, any other exit code, or
            // HANG_EXIT does not.
            const bool clean = c.proc->exitStatus() == QProcess::NormalExit && c.proc->exitCode() == 0;
            const int code = c.proc->exitCode();
            QFile of(c.outFile);
            of.open(QIODevice::ReadOnly);
            // The job that began and has not ended, or -1 when every job that began also ended.
            int open = -1;
            QSet<int> ended;
            for (const QByteArray &l : of.readAll().split('\n')) {
                const QStringList f = QString::fromUtf8(l).split('\t');
                if (f.first() == "BEGIN") {
                    open = f.value(1).toInt();
                } else if (f.first() == "END") {
                    ended << f.value(1).toInt();
                    open = -1;
                    out.jobsDone++;
                    const Job &j = byId[f.value(1).toInt()];
                    out.runs += int(j.files.size());
                    out.stored += f.value(3).toInt();
                    out.messages += f.value(4).toInt();
                    // Only fresh jobs are timed for SLOW, at over 5000 ms; batches are expected to
                    // take long.
                    if (f.value(2).toLongLong() > 5000 && j.fresh)
                        note(QString("SLOW %1 ms: %2").arg(f.value(2)).arg(describe(j)));
                } else if (f.first() == "MSG") {
                    Message &m = messages[f.value(2)];
                    if (m.count++ == 0)
                        m.example = describe(byId[f.value(1).toInt()]);
                } else if (f.first() == "FINDING") {
                    note(QString("%1: %2").arg(f.value(2)).arg(describe(byId[f.value(1).toInt()])));
                }
            }
            QFile ef(c.errFile);
            ef.open(QIODevice::ReadOnly);
            const QByteArray err = ef.readAll();
            if (!clean) {
                // HANG when the watchdog's exit code came back; every other unclean end is
                // reported as CRASH.
                QString what = code == HANG_EXIT ? "HANG" : "CRASH";
                // The line quoted is the first one starting at "ERROR: ", else the first at
                // "runtime error:", else the last 300 bytes on one line.
                const int at = int(err.indexOf("ERROR: "));
                const int rt = int(err.indexOf("runtime error:"));
                QString line;
                if (at >= 0)
                    line = QString::fromUtf8(err.mid(at, err.indexOf('\n', at) - at));
                else if (rt >= 0)
                    line = QString::fromUtf8(err.mid(rt, err.indexOf('\n', rt) - rt));
                else
                    line = QString::fromUtf8(err.right(300)).simplified();
                if (open >= 0) {
                    const Job &j = byId[open];
                    const QString saved = QString("%1/faults/job-%2.err").arg(work).arg(open);
                    QFile::copy(c.errFile, saved);
                    note(QString("%1 (exit %2): %3: %4 (output in %5)")
                             .arg(what).arg(code).arg(describe(j), line, saved));
                    out.runs += int(j.files.size());
                    // A batch is run again input by input, to name the one.
                    if (!j.fresh) {
                        QList<Job> singles;
                        for (const QString &file : j.files) {
                            Job s = j;
                            s.id = nextId++;
                            s.fresh = true;
                            s.files = { file };
                            byId[s.id] = s;
                            singles << s;
                        }
                        for (int i = 0; i < singles.size(); i += chunk)
                            queue << singles.mid(i, chunk);
                    }
                    // Jobs after the failed one in the chunk go back to the front of the queue.
                    // The failed job and those that ended before it are not run again.
                    QList<Job> rest;
                    bool after = false;
                    for (const Job &j2 : c.jobs) {
                        if (after)
                            rest << j2;
                        if (j2.id == open)
                            after = true;
                    }
                    if (!rest.isEmpty())
                        queue.prepend(rest);
                } else {
                    // Failures with no open job, such as before the first BEGIN or after the last
                    // END.
                    note(QString("CHILD FAILED outside a job (exit %1): %2").arg(code).arg(line));
                }
            } else {
                // LeakSanitizer reports at exit, after the last job.
                if (err.contains("ERROR: LeakSanitizer")) {
                    const QString saved = QString("%1/faults/leak-chunk-%2.err").arg(work).arg(c.jobs.first().id);
                    QFile::copy(c.errFile, saved);
                    note("LEAK in the chunk from job " + QString::number(c.jobs.first().id) + " (output in " +
                         saved + ")");
                }
                // A clean child's files are removed; chopped(4) strips ".out" to reach the chunk's
                // .jobs file. An unclean child's files stay in the work directory.
                QFile::remove(c.errFile);
                QFile::remove(c.outFile);
                QFile::remove(c.outFile.chopped(4) + ".jobs");
            }
            delete c.proc;
            running.removeAt(r);
            r--;
        }
        // Progress is printed at most every 30 seconds of the whole run.
        static qint64 lastShown = 0;
        if (clock.elapsed() - lastShown > 30000) {
            lastShown = clock.elapsed();
            printf("... %d jobs, %d runs, %d findings, %lld s\n", out.jobsDone, out.runs,
                   int(out.findings.size()), clock.elapsed() / 1000);
            fflush(stdout);
        }
    }
    {
        // One line per distinct message: count, text, and the first job that showed it, in the
        // map's order of text.
        QFile mf(work + "/messages.txt");
        if (mf.open(QIODevice::WriteOnly | QIODevice::Text)) {
            QTextStream s(&mf);
            for (auto it = messages.cbegin(); it != messages.cend(); ++it)
                s << it.value().count << '\t' << it.key() << "\t(" << it.value().example << ")\n";
        }
    }
    printf("done: %d inputs, %d jobs, %d runs (file x kind), %d items stored, %d messages shown, "
           "%d findings, %lld s\n",
           int(inputs.size()), out.jobsDone, out.runs, out.stored, out.messages, int(out.findings.size()),
           clock.elapsed() / 1000);
    // Exits with 1 when anything was noted, so a run with findings fails.
    return out.findings.isEmpty() ? 0 : 1;
}

} // namespace

// Without a display platform set, Qt runs offscreen. --help is answered before OpenSSL is set up,
// and a failed setup exits with 2. --child sends the process to childMain, with the work directory
// and timeout read from the arguments after their flags.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("ROZI_INSTALL_DIR"))
        qputenv("ROZI_INSTALL_DIR", ROZI_SWEEP_RESOURCES);
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--help")) {
        printf("%s [--work DIR] [--jobs N] [--timeout SECONDS] [--batch FILES] [--limit BASEFILES]\n"
               "   [--fresh-every N] [--mutant-fresh-every N] [--details-every N] [--chunk JOBS]\n"
               "   [--seed N] [--vectors DIR] [--seeds DIR] [--only DIR]\n",
               argv[0]);
        return 0;
    }
    if (!opensslInit())
        return 2;
    loadOidFile();
    const int c = int(args.indexOf("--child"));
    if (c >= 0) {
        const int w = int(args.indexOf("--work"));
        const int t = int(args.indexOf("--timeout"));
        // The timeout falls back to 20 seconds when no value follows the flag.
        return childMain(args.value(c + 1), args.value(w + 1), args.value(t + 1, "20").toInt());
    }
    return parentMain(args);
}
