#ifndef ROZI_DBPASSWORDOWNER_H
#define ROZI_DBPASSWORDOWNER_H

#include <QString>

class QWidget;
class db_file;

// The one holder of a database password in memory. The keys find the
// password of the open database in pki_key::dbPassword (its digest in
// pki_key::dbPasswordHash) and an old dump's in pki_key::oldDbPassword; an
// owner puts it there and, on every way out (close, cancel, failure,
// exception), wipes it again: it lives exactly as long as the owner, which
// the window holds while its database is open and the import of an old
// dump holds while it reads the dump. One owner per buffer at a time.
class DbPasswordOwner
{
public:
    enum Held { databasePassword, oldDumpPassword };

    // Starts from nothing held: the buffer it owns is wiped.
    explicit DbPasswordOwner(Held held = databasePassword);
    ~DbPasswordOwner();
    DbPasswordOwner(const DbPasswordOwner &) = delete;
    DbPasswordOwner &operator=(const DbPasswordOwner &) = delete;

    // Asks for the password of db, whose stored digest ("pwhash") is
    // storedDigest (empty when it has none). False when the operator
    // cancelled, with nothing held. When the database had no digest,
    // digestIsNew() says so and the caller stores digest() as its
    // "pwhash".
    bool open(db_file &db, const QString &storedDigest, QWidget *parent);
    bool digestIsNew() const { return newDigest; }
    QString digest() const;

    // Holds pass (at most MAX_PASS_LENGTH - 1 bytes of it) without asking,
    // in place of what was held: an old dump's password as the operator
    // gave it, or the password of a database opened without the window
    // (with its digest).
    void hold(const char *pass);

private:
    // Does the database password now held open one of the database's
    // private keys that it protects? True when there is no such key.
    static bool passwordOpensAKey(db_file &db, bool *keysFound);
    // open's questions, which leave what they were given in the buffers.
    bool ask(db_file &db, const QString &storedDigest, QWidget *parent);
    void wipe();

    const Held held;
    bool newDigest = false;
};

#endif
