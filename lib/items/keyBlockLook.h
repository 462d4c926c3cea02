// What the first key block of a file holds when no key reader took it.
#ifndef ROZI_KEYBLOCKLOOK_H
#define ROZI_KEYBLOCKLOOK_H

#include <QByteArray>
#include <QString>

// A key file whose key blocks no reader took is damaged, unless the first
// of them says otherwise: read alone it is a sound key the readers never
// reached (binary data before it, which their line reader does not cross),
// or it holds a key of a type or with parameters the library cannot use (a
// Diffie-Hellman key of 256 bits, an EC key on a curve it does not know).
// A key of a kind the library reads that does not read is damaged.
// Looked at only once every reader has failed: a refusal's cost.
class keyBlockLook
{
public:
    // What the block whose BEGIN line starts at at holds, as a refusal
    // says it ("第2个PEM块（PRIVATE KEY）是..."); empty when it is damaged.
    static QString heldBy(const QByteArray &data, qsizetype at, int number, const QByteArray &label);
};

#endif
