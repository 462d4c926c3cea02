#ifndef ROZI_DBPASSWORDOWNER_H
#define ROZI_DBPASSWORDOWNER_H

#include <QString>

class QWidget;
class db_file;

// The password of a database being opened: asked for (the database's
// password, or a new one for a database without a stored digest) and put
// where the keys find it, in pki_key::dbPassword and its digest in
// pki_key::dbPasswordHash.
class DbPasswordOwner
{
public:
    // Asks for the password of db, whose stored digest ("pwhash") is
    // storedDigest (empty when it has none). False when the operator
    // cancelled. When the database had no digest, digestIsNew() says so and
    // the caller stores pki_key::dbPasswordHash as its "pwhash".
    bool open(db_file &db, const QString &storedDigest, QWidget *parent);
    bool digestIsNew() const { return newDigest; }

private:
    // Does the database password now held open one of the database's
    // private keys that it protects? True when there is no such key.
    static bool passwordOpensAKey(db_file &db, bool *keysFound);

    bool newDigest = false;
};

#endif
