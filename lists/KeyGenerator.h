#ifndef ROZI_KEYGENERATOR_H
#define ROZI_KEYGENERATOR_H

#include <QObject>
#include <QString>

#include <memory>

#include "openssl_ptr.h"

class QThread;
class QTimer;

// Generates one RSA or DSA key on a worker thread, so the window stays
// responsive while the library searches for primes. The worker touches no
// widget and no item: it only runs the library's generator and counts its
// progress calls; the owner (in the GUI thread) turns the result into an
// item and encrypts it, since that may ask for a password.
class KeyGenerator : public QObject
{
    Q_OBJECT

public:
    explicit KeyGenerator(QObject *parent = nullptr);
    // Cancels a running generation and waits for the worker to stop.
    ~KeyGenerator() override;

    // Why the library would refuse a key of this type and size, or an empty
    // text when it generates one. Checked before anything starts.
    static QString refusal(int type, int bits);
    // Smallest and largest sizes the library accepts for a key type.
    static int minimumBits(int type);
    static int maximumBits(int type);

    // Starts generating; throws errorEx when the size is refused or a
    // generation is already running.
    void start(int type, int bits);
    bool isRunning() const;
    // Asks the worker to give up at its next progress call; finished()
    // follows without a key.
    void cancel();
    // Blocks until the worker has stopped (finished() is still delivered
    // through the event loop).
    void wait();

    int type() const { return keyType; }
    int bits() const { return keyBits; }
    // Progress calls the library has made so far.
    int progress() const;

    // After finished(): the new key (null when none was made), and the
    // reason when none was made.
    EvpPkeyPtr takeKey();
    QString errorText() const;

signals:
    // Emitted in the owner's thread about every 40 ms while the count grows.
    void progressed(int calls);
    // Emitted in the owner's thread when the worker is done.
    void finished();

private:
    struct Job;
    void workerDone();

    std::shared_ptr<Job> job;
    QThread *thread = nullptr;
    QTimer *ticker = nullptr;
    int keyType = 0;
    int keyBits = 0;
    int lastReported = -1;
};

#endif
