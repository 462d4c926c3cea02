#include "KeyGenerator.h"

#include <QThread>
#include <QTimer>

#include <atomic>

#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "errorEx.h"
#include "opensslErrors.h"

// What the worker and the owner share. The worker writes key and error
// once, before its thread finishes; the owner reads them only after the
// finished notification has reached it.
struct KeyGenerator::Job {
    std::atomic<int> calls{ 0 };
    std::atomic<bool> cancelled{ false };
    EvpPkeyPtr key;
    QString error;
};

namespace {

const int PROGRESS_INTERVAL_MS = 40;

QString typeName(int type)
{
    return type == EVP_PKEY_RSA ? "RSA" : type == EVP_PKEY_DSA ? "DSA" : "---";
}

QString failureText(int type, int bits)
{
    return QString("不能生成 %1 位的 %2 密钥").arg(bits).arg(typeName(type));
}

// Called by the library on the worker thread; returning 0 makes it give up.
template <typename JobT>
int keygenProgress(EVP_PKEY_CTX *ctx)
{
    auto *job = static_cast<JobT *>(EVP_PKEY_CTX_get_app_data(ctx));
    job->calls.fetch_add(1, std::memory_order_relaxed);
    return job->cancelled.load(std::memory_order_relaxed) ? 0 : 1;
}

template <typename JobT>
EVP_PKEY *runKeygen(EVP_PKEY_CTX *ctx, JobT *job)
{
    EVP_PKEY_CTX_set_app_data(ctx, job);
    EVP_PKEY_CTX_set_cb(ctx, keygenProgress<JobT>);
    EVP_PKEY *made = nullptr;
    if (EVP_PKEY_keygen(ctx, &made) <= 0) {
        EVP_PKEY_free(made);
        return nullptr;
    }
    return made;
}

template <typename JobT>
EVP_PKEY *generateOn(int type, int bits, JobT *job)
{
    if (type == EVP_PKEY_RSA) {
        EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
        if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
            return nullptr;
        return runKeygen(ctx.get(), job);
    }
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) <= 0)
        return nullptr;
    EVP_PKEY_CTX_set_app_data(pctx.get(), job);
    EVP_PKEY_CTX_set_cb(pctx.get(), keygenProgress<JobT>);
    EVP_PKEY *params = nullptr;
    if (EVP_PKEY_paramgen(pctx.get(), &params) <= 0) {
        EVP_PKEY_free(params);
        return nullptr;
    }
    EvpPkeyPtr paramHolder(params);
    EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0)
        return nullptr;
    return runKeygen(kctx.get(), job);
}

}

KeyGenerator::KeyGenerator(QObject *parent)
    : QObject(parent)
{
}

KeyGenerator::~KeyGenerator()
{
    if (thread) {
        cancel();
        thread->wait();
        delete thread;
    }
}

int KeyGenerator::minimumBits(int type)
{
    switch (type) {
    case EVP_PKEY_RSA:
        return 512;
    case EVP_PKEY_DSA:
        // The library takes 961 to 1023 too, but silently makes a 1024-bit
        // key of them; a key of another size than asked is not offered.
        return 1024;
    }
    return 0;
}

int KeyGenerator::maximumBits(int type)
{
    // Larger keys are generated (after hours) but the library refuses to
    // sign or verify with them.
    switch (type) {
    case EVP_PKEY_RSA:
        return OPENSSL_RSA_MAX_MODULUS_BITS;
    case EVP_PKEY_DSA:
        return OPENSSL_DSA_MAX_MODULUS_BITS;
    }
    return 0;
}

QString KeyGenerator::refusal(int type, int bits)
{
    if (type != EVP_PKEY_RSA && type != EVP_PKEY_DSA)
        return failureText(type, bits) + "：只能生成 RSA 和 DSA 密钥";
    if (bits < minimumBits(type) || bits > maximumBits(type)) {
        return failureText(type, bits) +
               QString("：%1 密钥的长度必须在 %2 到 %3 位之间")
                   .arg(typeName(type)).arg(minimumBits(type)).arg(maximumBits(type));
    }
    return QString();
}

void KeyGenerator::start(int type, int bits)
{
    if (isRunning())
        throw errorEx("正在生成另一个密钥，请等它完成");
    const QString refused = refusal(type, bits);
    if (!refused.isEmpty())
        throw errorEx(refused);

    if (thread) {
        thread->wait();
        delete thread;
        thread = nullptr;
    }
    keyType = type;
    keyBits = bits;
    lastReported = -1;
    job = std::make_shared<Job>();
    std::shared_ptr<Job> j = job;
    thread = QThread::create([j, type, bits] {
        // The error queue is per thread: whatever the library queues here
        // is turned into text here.
        ERR_clear_error();
        j->key.reset(generateOn(type, bits, j.get()));
        const QStringList errors = drainOpensslErrors(false);
        if (!j->key) {
            j->error = failureText(type, bits);
            if (j->cancelled)
                j->error += "：已取消";
            else if (!errors.isEmpty())
                j->error += "\n" + errors.join("\n");
        }
    });
    connect(thread, &QThread::finished, this, &KeyGenerator::workerDone, Qt::QueuedConnection);
    if (!ticker) {
        ticker = new QTimer(this);
        ticker->setInterval(PROGRESS_INTERVAL_MS);
        connect(ticker, &QTimer::timeout, this, [this] {
            const int n = progress();
            if (n != lastReported) {
                lastReported = n;
                emit progressed(n);
            }
        });
    }
    ticker->start();
    thread->start();
}

bool KeyGenerator::isRunning() const
{
    // Running until the owner has seen the worker finish, so that a result
    // not yet collected is never overwritten.
    return ticker && ticker->isActive();
}

void KeyGenerator::cancel()
{
    if (job)
        job->cancelled = true;
}

void KeyGenerator::wait()
{
    if (thread)
        thread->wait();
}

int KeyGenerator::progress() const
{
    return job ? job->calls.load(std::memory_order_relaxed) : 0;
}

EvpPkeyPtr KeyGenerator::takeKey()
{
    if (!job || isRunning())
        return EvpPkeyPtr();
    return std::move(job->key);
}

QString KeyGenerator::errorText() const
{
    return job && !isRunning() ? job->error : QString();
}

void KeyGenerator::workerDone()
{
    if (!ticker || !ticker->isActive())
        return;
    ticker->stop();
    const int n = progress();
    if (n != lastReported) {
        lastReported = n;
        emit progressed(n);
    }
    emit finished();
}
