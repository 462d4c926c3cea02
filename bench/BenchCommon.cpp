/*
 * Builds benchmark fixtures with OpenSSL: certificates, PEM text, keys on disk and records written
 * through db_file. It also measures CPU time and resident memory from the kernel, and runs Google
 * Benchmark inside a Qt application. Fixture makers spread signing over onFourThreads and then
 * write records from one thread. The memory path re-executes this binary through childPeakMb; the
 * child reports with writePeak and reportOpenPeak wraps the result for the parent. guiMain calls
 * useBenchPassword before any benchmark runs, so key records written during the run are encrypted
 * under that password.
 */
#include "BenchCommon.h"

#include <QApplication>
#include <QFile>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "DbPasswordOwner.h"
#include "MessageBox.h"
#include "a1int.h"
#include "db_file.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace BenchCommon {

int runBenchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize removes the flags it recognises from argc/argv; anything left besides the program
    // name ends the program with 1 before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

namespace {

// Subject and issuer names are built the same way with the fixed organisation entry, so a leaf's
// issuer equals its CA's subject when the CA's cn is passed as issuer. The caller owns the
// returned name.
X509_NAME *benchName(const QByteArray &cn)
{
    X509_NAME *n = X509_NAME_new();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn.constData()), -1, -1, 0);
    X509_NAME_add_entry_by_txt(n, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Rozi Bench"), -1, -1, 0);
    return n;
}

}

QByteArray certificateDer(const QByteArray &cn, const QByteArray &issuer, EVP_PKEY *subj,
                          EVP_PKEY *iss, long serial, bool ca)
{
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509NamePtr s(benchName(cn)), i(benchName(issuer));
    X509_set_subject_name(x.get(), s.get());
    X509_set_issuer_name(x.get(), i.get());
    // notBefore lies one day (86400 s) back, so a freshly made certificate is already valid;
    // notAfter lies 3650 days ahead.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3650L * 86400);
    X509_set_pubkey(x.get(), subj);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate serves as both issuer and subject context; the subject key identifier "hash"
    // is computed from the public key set just above, so X509_set_pubkey has to come first.
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    for (const auto &[nid, value] :
         { std::pair<int, const char *>(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE"),
           { NID_key_usage, ca ? "keyCertSign,cRLSign" : "digitalSignature,keyEncipherment" },
           { NID_subject_key_identifier, "hash" } }) {
        X509_EXTENSION *e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x.get(), e, -1);
        X509_EXTENSION_free(e);
    }
    // Signing comes after every extension is added, since later changes would not be covered by
    // the signature.
    X509_sign(x.get(), iss, EVP_sha256());
    // The call with a null output gives only the length; the second call writes into the buffer
    // and advances p.
    const int len = i2d_X509(x.get(), nullptr);
    QByteArray der(len, '\0');
    unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
    i2d_X509(x.get(), &p);
    return der;
}

QByteArray pemBlock(const char *label, const QByteArray &der)
{
    // For example, 1000 DER bytes give 1336 base64 characters: 19 lines of 70 and a last line of
    // 6.
    const QByteArray b64 = der.toBase64();
    QByteArray block = QByteArray("-----BEGIN ") + label + "-----\n";
    for (qsizetype i = 0; i < b64.size(); i += 70)
        block += b64.mid(i, 70) + '\n';
    return block + "-----END " + label + "-----\n";
}

void onFourThreads(int count, const std::function<void(int)> &job)
{
    // Threads take indices from the shared atomic counter, so each index up to count runs exactly
    // once and a slow job does not hold up the others. A count of 0 or less runs no job. job must
    // tolerate concurrent calls.
    std::atomic<int> next{ 0 };
    auto work = [&] {
        for (int i; (i = next++) < count;)
            job(i);
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back(work);
    for (auto &t : threads)
        t.join();
}

EvpPkeyPtr readPrivateKey(const QString &path)
{
    // A missing file gives null here; a file that holds no PEM private key gives null from the
    // read.
    FILE *f = fopen(QFile::encodeName(path).constData(), "r");
    if (!f)
        return nullptr;
    EvpPkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    fclose(f);
    return key;
}

bool writePrivateKey(const QString &path, EVP_PKEY *key)
{
    FILE *f = fopen(QFile::encodeName(path).constData(), "w");
    if (!f)
        return false;
    // No cipher is given, so the key is written unencrypted; the fclose result also counts, so a
    // failed flush is reported as false.
    const bool written = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return fclose(f) == 0 && written;
}

int liveRecords(const QString &path, int type)
{
    // -1 marks a missing fixture, distinct from a file with zero live records.
    if (!QFile::exists(path))
        return -1;
    int count = 0;
    db_file f(path);
    // Counting alternates find and next(RECORD_DELETED): each find returning 0 counts one record
    // of the type, and a nonzero result from either call ends the count.
    while (f.find(type, QString()) == 0) {
        count++;
        if (f.next(RECORD_DELETED) != 0)
            break;
    }
    return count;
}

void addKeyRecord(db_file &f, EVP_PKEY *key, const QString &name)
{
    // The caller's key is duplicated before pki_key takes it, and encryptKey uses the password
    // useBenchPassword holds.
    pki_key item(EVP_PKEY_dup(key));
    item.encryptKey();
    f.addRecord(item.toData(), item.getVersion(), KEY_RECORD, name);
}

void addCertRecord(db_file &f, const QByteArray &der, const QString &name, int trust, long caSerial)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    // A caSerial of 0 or less leaves the CA serial unset.
    pki_x509 c(d2i_X509(nullptr, &p, long(der.size())));
    c.setTrust(trust);
    if (caSerial > 0)
        c.setCaSerial(a1int(caSerial));
    f.addRecord(c.toData(), c.getVersion(), CERT_RECORD, name);
}

namespace {

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    // For example, 2 s and 500,000,000 ns give 2.5.
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}

double processCpuSeconds()
{
    return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
}

double threadCpuSeconds()
{
    return cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

void useBenchPassword()
{
    // Held for the whole run, as an open database holds it.
    static DbPasswordOwner password;
    // Because the owner is static, it outlives every benchmark; a second call holds the password
    // again on the same owner.
    password.hold("bench password");
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

long ownPeakKb()
{
    return statusKb("VmHWM");
}

long statusKb(const QByteArray &field)
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a field from matching a longer name that begins with it. The value is the
    // first word after the colon: "VmHWM:   123456 kB" gives 123456. A field that is absent gives
    // -1.
    const QByteArray key = field + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

double childPeakMb(benchmark::State &state, const QList<QByteArray> &args, const QString &peakFile)
{
    // argv borrows the data of args and out, so those must live until posix_spawn returns; the
    // peak file goes last, as the child's final argument.
    const QByteArray out = peakFile.toLocal8Bit();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("/proc/self/exe"));
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(const_cast<char *>(out.constData()));
    argv.push_back(nullptr);
    // Removing the old file means a stale peak from an earlier run cannot be read when the child
    // writes none.
    QFile::remove(peakFile);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("cannot start the child");
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    QFile peak(peakFile);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !peak.open(QIODevice::ReadOnly)) {
        state.SkipWithError("the child failed");
        return -1;
    }
    // kB to MB: 307200 kB gives 300.0.
    return double(peak.readAll().trimmed().toLong()) / 1024.0;
}

void reportOpenPeak(benchmark::State &state, const QList<QByteArray> &args, const QString &peakFile,
                    qint64 bytesRead)
{
    double peakMb = 0;
    // Each iteration spawns a fresh child and only the last peak is reported; after a failure the
    // state is already skipped and no counters are set.
    for (auto _ : state) {
        peakMb = childPeakMb(state, args, peakFile);
        if (peakMb < 0)
            return;
    }
    QFile::remove(peakFile);
    const double derMb = double(bytesRead) / (1024.0 * 1024.0);
    state.counters["peak_MB"] = peakMb;
    state.counters["der_MB"] = derMb;
    // For example, 100 MB read gives a goal of 350 MB.
    state.counters["goal_MB"] = 3 * derMb + 50;
}

int guiMain(int argc, char **argv, const std::function<void()> &beforeExit)
{
    // Offscreen is chosen only when the caller set no platform, so the window needs no display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    opensslInit();
    useBenchPassword();
    const int rc = runBenchmarks(argc, argv);
    if (beforeExit)
        beforeExit();
    return rc;
}

bool writePeak(const char *path, long peak)
{
    if (!path) {
        fprintf(stderr, "peak %ld kB\n", peak);
        return true;
    }
    QFile out(QString::fromLocal8Bit(path));
    // The peak is written as bare decimal digits with no newline, which childPeakMb trims and
    // parses.
    return out.open(QIODevice::WriteOnly) && out.write(QByteArray::number(qlonglong(peak))) >= 0;
}

}
