// The key page's refusal of a 200 MiB file that holds no key, against
// reading the same file whole (what every import of it costs at least):
// an OpenSSH private-key block repeated, and a trust bundle (one
// certificate's PEM block repeated). The refusal should cost about what
// the reading costs, however many blocks follow the first.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include "BenchCommon.h"
#include "InputFile.h"
#include "errorEx.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_key.h"

namespace {

const qint64 FILE_BYTES = qint64(200) << 20;

QTemporaryDir &workDir()
{
    static QTemporaryDir dir(QDir::tempPath() + "/bench_key_refusal-XXXXXX");
    return dir;
}

// block repeated until the file holds FILE_BYTES; made once per run.
QString repeated(const QString &name, const QByteArray &block)
{
    const QString path = workDir().filePath(name);
    if (QFile::exists(path))
        return path;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        abort();
    QByteArray chunk;
    while (chunk.size() < (qsizetype(1) << 20))
        chunk += block;
    for (qint64 written = 0; written < FILE_BYTES; written += chunk.size()) {
        if (f.write(chunk) != chunk.size())
            abort();
    }
    return path;
}

QString opensshFile()
{
    // What ssh-keygen writes: an "openssh-key-v1" structure in base64.
    QByteArray body("openssh-key-v1", 15);
    QByteArray rest(1500, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(rest.data()), int(rest.size()));
    return repeated("openssh.pem", BenchCommon::pemBlock("OPENSSH PRIVATE KEY", body + rest));
}

QString trustBundle()
{
    EVP_PKEY *k = nullptr;
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 || EVP_PKEY_keygen(ctx.get(), &k) <= 0)
        abort();
    EvpPkeyPtr key(k);
    const QByteArray der = BenchCommon::certificateDer("Bench Root", "Bench Root", key.get(), key.get(), 1, true);
    return repeated("bundle.pem", BenchCommon::pemBlock("CERTIFICATE", der));
}

void refuse(benchmark::State &state, const QString &file)
{
    for (auto _ : state) {
        pki_key key;
        try {
            key.loadFromFile(file);
            abort();
        } catch (const errorEx &) {
        }
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

void BM_RefuseOpensshKey(benchmark::State &state)
{
    refuse(state, opensshFile());
}

void BM_RefuseTrustBundle(benchmark::State &state)
{
    refuse(state, trustBundle());
}

// The baseline: the file read whole into one buffer, as the key page
// reads it before it looks at it.
void BM_ReadWhole(benchmark::State &state)
{
    const QString file = opensshFile();
    for (auto _ : state) {
        InputFile in(file);
        QByteArray data;
        if (!in.readAll(&data))
            abort();
        benchmark::DoNotOptimize(data.constData());
    }
    state.SetBytesProcessed(state.iterations() * FILE_BYTES);
}

} // namespace

BENCHMARK(BM_RefuseOpensshKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseTrustBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWhole)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    if (!opensslInit())
        return 1;
    return BenchCommon::runBenchmarks(argc, argv);
}
