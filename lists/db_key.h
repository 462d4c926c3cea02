#ifndef ROZI_DB_KEY_H
#define ROZI_DB_KEY_H

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "db_base.h"
#include "SafeFile.h"

class KeyGenerator;
class QProgressBar;
class pki_key;

// The key list: every RSA and DSA key of the database. It joins an imported
// private key with a public key already held, generates new keys on a
// worker thread, exports keys and switches a key between the database
// password and one of its own. Every key that enters or leaves the list is
// announced (newKey, delKey), so the request and certificate lists can link
// and unlink their items' private keys.
class db_key : public db_base
{
    Q_OBJECT

public:
    db_key(const QString &dbFile, QMainWindow *mainwin, DbLists *lists = nullptr);
    // Cancels a generation still running and waits for its worker.
    ~db_key() override;

    // What happens to an imported key, given the equal key already held
    // (null when none).
    enum importAction { importAdd, importRefuse, importMerge };
    static importAction importRule(const pki_key *held, const pki_key *incoming);
    static QString duplicateText(const pki_key *held);
    static QString mergeText(const pki_key *held);

    // The sizes offered by the generation dialog (ending in 0), and the
    // key types by the row of its type box.
    // The number in a key-length text ("2048 位" gives 2048); 0 when the
    // text holds no digits or no number that fits.
    static int keyLengthFromText(const QString &text);

    pki_base *createPKI() override;
    // The list owns item from the call on when the call returns (a refused
    // duplicate is deleted, the held key returned). When it throws, nothing
    // changed and item is still the caller's.
    pki_base *importPKI(pki_base *item) override;
    void attachPKI(pki_base *item) override;
    void detachPKI(const QModelIndex &index) override;
    // The first key of the list equal to item (same public key), found
    // through an index of the public keys instead of a walk of the list.
    pki_base *findEqual(const pki_base *item) const;
    // The keys whose public key has these bits (pki_key::publicKeyBits), in
    // the order they came.
    QList<pki_key *> withPublicBits(const QByteArray &bits) const { return byPublicBits.value(bits); }
    void popupMenu(QContextMenuEvent *event, const QModelIndex &index) override;

    // "name (RSA)" of every key with a private part, in tree order; unless
    // all, only those no request or certificate uses.
    QStringList listPrivateKeys(bool all) const;
    QStringList privateKeyNames() const;
    // Redraws the row of a key whose use count changed (a request or a
    // certificate was linked to it or let go of it).
    void keyUseChanged(pki_key *key);
    // Switches the key at currentIdx to mode and stores it; errors pass.
    void setOwnPassMode(int mode);

    // Checks a size asked for in the dialog: the error box for a size below
    // 32 or one the library refuses, the question for an unusual size.
    // True when generation may start.
    bool confirmKeySize(int bits, int type);
    // Starts generating a key named name in the background; when it is in
    // the list, keyDone is emitted, and keyDoneFor with requester (the
    // wizard that asked, or null). Throws errorEx when the size is refused
    // or a generation is already running; nothing is started then.
    void generateKey(const QString &name, int bits, int type, QObject *requester = nullptr);
    bool isGenerating() const;
    // Whether the key being generated was asked for by requester.
    bool isGeneratingFor(const QObject *requester) const;
    // Makes a running generation give up; it ends with an error and stores
    // nothing.
    void cancelGeneration();
    // Before the list goes away: while a key is being generated, asks
    // whether to wait for it or to cancel it, and returns once neither is
    // running any more. A key that is made is stored; a cancelled one is
    // dropped without a further message, since the operator chose so.
    void settleGeneration(QWidget *parent);
    static QString settleQuestion(const QString &name, int bits, int type);

    // Writes key to fileName as the export dialog's enabled marks say.
    // "PVK" is always the private key as PVK; a private key is never
    // written in the clear when encrypt is set. A relative name is taken
    // below the working directory, which then becomes the file's directory.
    // An empty name writes nothing.
    void exportKey(pki_key *key, const QString &fileName, const QString &format,
                   bool exportPrivate, bool pkcs8, bool encrypt, SafeFile::Agreement agreed = SafeFile::Agreement());

signals:
    void delKey(pki_key *key);
    void newKey(pki_key *key);
    // A generated key is in the list: "name (RSA)" or "name (DSA)".
    void keyDone(const QString &name);
    // The same, for the wizard that asked for it (null when the key tab
    // did): only that wizard takes the key as its choice.
    void keyDoneFor(QObject *requester, const QString &name);

public slots:
    void newItem();
    // The generation dialog on behalf of a wizard.
    void newItemFor(QObject *requester);
    void load();
    void store() override;
    void showPki(pki_base *item) override;
    void setOwnPass();
    void resetOwnPass();

private slots:
    void generationFinished();
    void generationProgressed(int calls);

protected:
    void importBatchDone(bool committed) override;

private:
    void mergeInto(pki_key *held, pki_key *incoming);
    void removeProgressBar();

    // A public key replaced by a private one inside an open import batch:
    // kept aside until the batch ends, as only a commit makes the private
    // key the one the file holds.
    struct mergedKey
    {
        pki_key *held;
        QPointer<pki_key> incoming;
        QString incomingName;
    };
    QList<mergedKey> mergedInBatch;

    KeyGenerator *generator;
    QProgressBar *progressBar;
    QString pendingName;
    // The wizard that asked for the key being generated; null when the
    // key tab did or that wizard is gone.
    QPointer<QObject> pendingRequester;
    bool requesterPending;
    // The operator cancelled the generation while the list was closing:
    // no error box follows.
    bool quietCancel;
    // The keys in the list by their public key bits, in the order they
    // came: certificates and requests give these without decoding their
    // key, and equal keys have equal bits.
    QHash<QByteArray, QList<pki_key *>> byPublicBits;
};

#endif
