// Deleting and undeleting many certificates through the main window, against
// opening the same database: a database of N certificates (one CA, the rest
// leaves below it), each holding its private key from a pool of keys in the
// database. Measured in one run for each N:
// - open: the window opens the database (every list read, every key linked);
// - delete: 10,000 leaves (all of them when N is at most 10,000), every
//   N/10,000-th row of the view, selected in the certificate view and
//   deleted through its delete button, the question answered;
// - undelete: the window's undelete, everything it offers imported.
// Each action's CPU time (process) and wall time, and delete/open and
// undelete/open as CPU ratios.
//
// The databases are made once under $TMPDIR and copied for every run.

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QItemSelection>
#include <QItemSelectionModel>
#include <QScopeGuard>
#include <QString>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include <unistd.h>

#include <openssl/evp.h>

#include "BenchCommon.h"
#include "CertTreeView.h"
#include "MainWindow.h"
#include "MessageBox.h"
#include "ShellBridge.h"
#include "UndeleteDriver.h"
#include "errorEx.h"
#include "dbSetting.h"
#include "db_file.h"
#include "db_x509.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

enum { KEY_POOL = 64, SELECTED = 10000 };
// BenchCommon::useBenchPassword's password.
const char *const PASSWORD = "bench password";

QString fixturePath(int n)
{
    return QDir::tempPath() + QString("/rozi_bench_actions_batch_%1.vdb").arg(n);
}

void makeDatabase(int n)
{
    const QString path = fixturePath(n);
    if (BenchCommon::liveRecords(path, CERT_RECORD) == n && BenchCommon::liveRecords(path, KEY_RECORD) == KEY_POOL + 1)
        return;
    QFile::remove(path);
    fprintf(stderr, "making %d certificates in %s ...\n", n, qPrintable(path));
    // 1024-bit keys: they sign fast, and decode and link like any other.
    EvpPkeyPtr caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    std::vector<EvpPkeyPtr> pool;
    for (int k = 0; k < KEY_POOL; k++)
        pool.emplace_back(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));

    const int leaves = n - 1;
    std::vector<QByteArray> ders(static_cast<size_t>(leaves));
    BenchCommon::onFourThreads(leaves, [&](int i) {
        ders[size_t(i)] = BenchCommon::certificateDer("leaf " + QByteArray::number(i), "Batch CA",
                                                      pool[size_t(i % KEY_POOL)].get(), caKey.get(), 100 + i, false);
    });
    const QByteArray caDer = BenchCommon::certificateDer("Batch CA", "Batch CA", caKey.get(), caKey.get(), 1, true);

    db_file f(path);
    f.beginBatch();
    BenchCommon::addKeyRecord(f, caKey.get(), "CA key");
    for (int k = 0; k < KEY_POOL; k++)
        BenchCommon::addKeyRecord(f, pool[size_t(k)].get(), QString("key %1").arg(k));
    BenchCommon::addCertRecord(f, caDer, "Batch CA", trustInherit);
    for (int i = 0; i < leaves; i++)
        BenchCommon::addCertRecord(f, ders[size_t(i)], QString("leaf %1").arg(i), trustInherit);
    f.commit();
    dbSetting::write(f, "pwhash", pki_key::dbPasswordHash);
}

struct Cost {
    double cpu = 0;
    double wall = 0;
};

// The cost of action, with the events it leaves behind (the views laying
// themselves out) included.
Cost measure(const std::function<void()> &action)
{
    const double cpu0 = BenchCommon::processCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    action();
    QCoreApplication::processEvents();
    Cost c;
    c.cpu = BenchCommon::processCpuSeconds() - cpu0;
    c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return c;
}

// Selects every step-th leaf below the CA, count of them, as rows.
void selectLeaves(CertTreeView *view, db_x509 *certs, int count)
{
    const QModelIndex ca = certs->index(0, 0);
    const int leaves = certs->rowCount(ca);
    const int step = qMax(1, leaves / count);
    QItemSelection sel;
    int taken = 0;
    for (int r = 0; r < leaves && taken < count; r += step, taken++) {
        const QModelIndex idx = view->proxyIndex(certs->index(r, 0, ca));
        sel.select(idx, idx);
    }
    view->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// Gives the fixture's password when asked, prints every error.
class FixtureShell : public ShellBridge
{
public:
    int askPassword(char *buf, int size, pass_info *) override
    {
        const int n = qMin(int(strlen(PASSWORD)), size);
        memset(buf, 0, size_t(size));
        memcpy(buf, PASSWORD, size_t(n));
        return n;
    }
    int askNewPassword(char *buf, int size, pass_info *p) override { return askPassword(buf, size, p); }
    void showError(const errorEx &err) override { fprintf(stderr, "error: %s\n", qPrintable(err.getString())); }
    QString getWorkingDir() override { return QDir::tempPath(); }
    void setWorkingDir(const QString &) override {}
};

// The database password as the fixture has it, and every question answered
// with its first button; a box that is not the delete question is printed.
void useFixturePassword()
{
    BenchCommon::useBenchPassword();
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &text, const QStringList &) {
        if (!text.startsWith(QString::fromUtf8("删除证书")))
            fprintf(stderr, "box: %s\n", qPrintable(text.left(200)));
        return 0;
    });
}

void run(int n)
{
    // Closing a database forgets its password.
    useFixturePassword();
    makeDatabase(n);
    const QString work = QDir::tempPath() + QString("/rozi_bench_actions_batch_work_%1.vdb").arg(getpid());
    QFile::remove(work);
    if (!QFile::copy(fixturePath(n), work)) {
        fprintf(stderr, "cannot copy the database\n");
        return;
    }
    const int selected = qMin(n - 1, int(SELECTED));
    MainWindow mw;
    mw.show();
    // Opening forgets the password first: it is asked for, and given here.
    FixtureShell shell;
    ShellBridge::install(&shell);
    const auto uninstall = qScopeGuard([] { ShellBridge::install(nullptr); });
    const Cost open = measure([&] { mw.readCommandLine({ "rozi", work }); });
    db_x509 *certs = mw.lists().certDb;
    if (!certs || certs->rowCount() != 1) {
        fprintf(stderr, "the database did not open as made\n");
        return;
    }
    mw.tabView->setCurrentWidget(mw.CertTab);
    mw.certView->expand(mw.certView->proxyIndex(certs->index(0, 0)));
    QCoreApplication::processEvents();
    selectLeaves(mw.certView, certs, selected);
    const Cost del = measure([&] { QMetaObject::invokeMethod(&mw, "on_BNdeleteCert_clicked"); });
    const int left = certs->rowCount(certs->index(0, 0));
    int offered = 0;
    const Cost undel = measure([&] { offered = qMax(0, UndeleteDriver::undeleteAll(mw)); });
    const int back = certs->rowCount(certs->index(0, 0));
    printf("N=%-7d open %8.3f s cpu %8.3f s wall | delete %d: %8.3f s cpu %8.3f s wall (%d left) | "
           "undelete %d: %8.3f s cpu %8.3f s wall (%d back) | delete/open %.2f  undelete/open %.2f\n",
           n, open.cpu, open.wall, selected, del.cpu, del.wall, left, offered, undel.cpu, undel.wall, back,
           del.cpu / open.cpu, undel.cpu / open.cpu);
    fflush(stdout);
    mw.close_database();
    QFile::remove(work);
    QFile::remove(work + ".lock");
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    opensslInit();
    // The sizes to run: the arguments, or 1,000, 10,000 and 100,000.
    QList<int> sizes;
    for (int i = 1; i < argc; i++)
        sizes << atoi(argv[i]);
    if (sizes.isEmpty())
        sizes = { 1000, 10000, 100000 };
    for (int n : sizes)
        if (n > 1)
            run(n);
    return 0;
}
