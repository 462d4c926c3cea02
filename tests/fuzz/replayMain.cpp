// Replays inputs through a fuzz harness without libFuzzer: every file of
// the directories (or the files) named on the command line is fed to
// LLVMFuzzerTestOneInput once. The normal build runs the seed corpus and
// the committed crash regressions this way, so a fixed fault stays fixed.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdio>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool replay(const QString &path, int *count)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        fprintf(stderr, "cannot read %s\n", qPrintable(path));
        return false;
    }
    const QByteArray data = f.readAll();
    fprintf(stderr, "replaying %s (%lld bytes)\n", qPrintable(path), (long long)data.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.constData()), size_t(data.size()));
    ++*count;
    return true;
}

int main(int argc, char **argv)
{
    int count = 0;
    for (int i = 1; i < argc; i++) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        QFileInfo info(arg);
        if (info.isDir()) {
            const QFileInfoList files =
                QDir(arg).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
            for (const QFileInfo &f : files)
                if (!f.fileName().endsWith(".txt") && !replay(f.filePath(), &count))
                    return 1;
        } else if (!replay(arg, &count)) {
            return 1;
        }
    }
    // An empty corpus would pass without testing anything.
    if (count == 0) {
        fprintf(stderr, "no input replayed\n");
        return 1;
    }
    printf("%d inputs replayed\n", count);
    return 0;
}
