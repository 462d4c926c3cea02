#ifndef ROZI_DBLISTS_H
#define ROZI_DBLISTS_H

class db_key;
class db_x509req;
class db_x509;
class db_temp;
class db_crl;

// The five lists of the open database. The shell owns the lists and fills
// these pointers one by one while it creates them, so a list reading its
// records already sees the lists created before it (certificates find their
// keys, revocation lists their issuers). Every pointer is null while no
// database is open; the import collector takes a set keyDb as the sign that
// one is.
struct DbLists
{
    db_key *keyDb = nullptr;
    db_x509req *reqDb = nullptr;
    db_x509 *certDb = nullptr;
    db_temp *tempDb = nullptr;
    db_crl *crlDb = nullptr;

    void clear() { *this = DbLists(); }
    bool isOpen() const { return keyDb != nullptr; }
};

#endif
