#ifndef ROZI_BENCHCOMMON_H
#define ROZI_BENCHCOMMON_H

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

#include <openssl/types.h>

#include "openssl_ptr.h"

class db_file;

// What the benchmark programs share: their set-up around Google Benchmark
// and the peak-memory measurement in a child process of their own.
namespace BenchCommon {

// Runs the registered benchmarks on the command line's flags; 1 when it
// holds a flag the library does not know.
int runBenchmarks(int argc, char **argv);

// The DER of a certificate for CN=cn, O=Rozi Bench over the key subj,
// issued under CN=issuer, O=Rozi Bench and signed by iss: valid from a day
// ago for ten years, with basic constraints, key usage and subject key
// identifier as a CA or a leaf has them.
QByteArray certificateDer(const QByteArray &cn, const QByteArray &issuer, EVP_PKEY *subj,
                          EVP_PKEY *iss, long serial, bool ca);

// One PEM block of label around der, in lines of 70 characters.
QByteArray pemBlock(const char *label, const QByteArray &der);

// Runs job(0) to job(count - 1) on four threads: fixtures sign and make
// keys by the thousand.
void onFourThreads(int count, const std::function<void(int)> &job);

// A private key kept beside a fixture, as unencrypted PEM; null when the
// file is missing or unreadable.
EvpPkeyPtr readPrivateKey(const QString &path);
bool writePrivateKey(const QString &path, EVP_PKEY *key);

// The live records of a type in a database file; -1 when there is no file.
// A fixture made on an earlier run is reused while its counts hold.
int liveRecords(const QString &path, int type);

// Fixture records, written into a batch of f as the lists store them: the
// key encrypted under the database password (useBenchPassword's), the
// certificate from its DER with the trust given and, where caSerial is
// above 0, the serial its next issued certificate gets.
void addKeyRecord(db_file &f, EVP_PKEY *key, const QString &name);
void addCertRecord(db_file &f, const QByteArray &der, const QString &name, int trust,
                   long caSerial = 0);

// CPU time of the whole process (every thread), or of the calling thread,
// in seconds: waiting for a busy machine does not inflate it.
double processCpuSeconds();
double threadCpuSeconds();

// The lists' set-up for the programs that open databases through them: the
// database password, and every question answered with the first button.
void useBenchPassword();

// The peak resident size of this process image in kB, from VmHWM: it counts
// from the exec on. The child's ru_maxrss would not do: at the exec the
// kernel records the high-water mark of the memory the child was spawned
// from, which is the benchmark process itself with its fixture and the
// databases it opened before. -1 when it cannot be read.
long ownPeakKb();
// A size field of this process's status (VmRSS, VmHWM...) in kB; -1 when
// it cannot be read.
long statusKb(const QByteArray &field);

// Starts this program again with args followed by peakFile, and reads the
// peak (kB) the child wrote to peakFile, in MB. -1 with the state skipped
// when the child does not start or fails.
double childPeakMb(benchmark::State &state, const QList<QByteArray> &args, const QString &peakFile);

// The whole of an open's peak-memory benchmark: the child's peak (peak_MB)
// against the bytes of the records the open reads (der_MB), with the goal
// of three times those bytes plus 50 MB (goal_MB).
void reportOpenPeak(benchmark::State &state, const QList<QByteArray> &args, const QString &peakFile,
                    qint64 bytesRead);

// The main of a program whose lists run with a (headless) window system:
// the benchmarks run with the database password set. beforeExit runs after
// them while the application still exists: widgets kept across benchmarks
// must go then, not among the static objects after it.
int guiMain(int argc, char **argv, const std::function<void()> &beforeExit = {});

// The child's end: writes peak (kB) to the file path, or to stderr when
// path is null. False when the file cannot be written.
bool writePeak(const char *path, long peak);

}

#endif
