#include "BenchCommon.h"

#include <QFile>

#include <cstdio>
#include <cstring>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MessageBox.h"
#include "pki_key.h"

namespace BenchCommon {

int runBenchmarks(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

void useBenchPassword()
{
    strcpy(pki_key::dbPassword, "bench password");
    pki_key::dbPasswordHash = pki_key::passwordDigest(pki_key::dbPassword);
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

long ownPeakKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

double childPeakMb(benchmark::State &state, const QList<QByteArray> &args, const QString &peakFile)
{
    const QByteArray out = peakFile.toLocal8Bit();
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("/proc/self/exe"));
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(const_cast<char *>(out.constData()));
    argv.push_back(nullptr);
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
    return double(peak.readAll().trimmed().toLong()) / 1024.0;
}

bool writePeak(const char *path, long peak)
{
    if (!path) {
        fprintf(stderr, "peak %ld kB\n", peak);
        return true;
    }
    QFile out(QString::fromLocal8Bit(path));
    return out.open(QIODevice::WriteOnly) && out.write(QByteArray::number(qlonglong(peak))) >= 0;
}

}
