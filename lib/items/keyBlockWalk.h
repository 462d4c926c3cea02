// The text the library's PEM key readers are given: a key file's blocks
// walked once, without those no reader can take.
#ifndef ROZI_KEYBLOCKWALK_H
#define ROZI_KEYBLOCKWALK_H

#include <QByteArray>

#include <vector>

#include "openssl_ptr.h"

class kdfBudget;

// The library's PEM key readers go from block to block through the whole
// file, each handing every block to its decoders until one gives a key:
// a file of thousands of damaged key blocks costs every reader a decoding
// attempt per block. Here the file is read block by block, as far as a
// reader asks for more, with the library's own PEM reader, and a block no
// decoder can take is left out of what the readers see: one that reads,
// has no header lines, and whose body does not start with a DER header
// that fits in it (every key decoder fails on that header first). The
// readers then go over every other block as they would in the whole file,
// and take the same key or fail the same way.
//
// Each reader also has an older path, tried when its decoders take
// nothing: it reads from the start, passes by blocks under labels it does
// not decode, and stops at the first block it decodes or the first that
// does not read, whatever that block holds. Up to that block no block
// under a label it decodes is left out.
class keyBlockWalk
{
public:
    // data must outlive the walk and every reader it hands out.
    // publicReader: the public key reader reads the text too, so its
    // older path is minded as well.
    keyBlockWalk(const QByteArray &data, bool publicReader);
    ~keyBlockWalk();
    keyBlockWalk(const keyBlockWalk &) = delete;
    keyBlockWalk &operator=(const keyBlockWalk &) = delete;

    // Whether a block's body starts with a DER header whose element fits
    // in it, as the first step of every key decoder reads it: no decoder
    // takes a block whose header does not.
    static bool headerFits(const unsigned char *body, long len);

    // Walks the whole file at once, before any reader has read (so that
    // every block is seen), weighing in budget what deriving each block's
    // key would cost with passwords passwords, as kdfBudget::addKeyFile's
    // walk weighs it; false as that does.
    bool weigh(kdfBudget *budget, int passwords);

    // A new memory reader of the text from its start.
    BioPtr bio();

    // What the walk has gone over so far: the bytes of data, and of them
    // those left out.
    qsizetype walked() const { return frontier; }
    qsizetype leftOut() const { return frontier - length; }

private:
    struct Cursor;
    struct Span {
        // The bytes of data, and where they start in the text.
        qsizetype from = 0;
        qsizetype to = 0;
        qsizetype at = 0;
    };
    static BIO_METHOD *method();
    // One more read of the file; false when it is all walked.
    bool extend();
    // Extends until the text holds pos bytes or the file is all walked.
    bool reach(qsizetype pos);
    // Copies up to n bytes of the text from *pos; with line set, stops
    // after a line feed.
    qsizetype copy(qsizetype *pos, char *out, qsizetype n, bool line);

    const QByteArray &data;
    const bool publicReader;
    BioPtr walker;
    qsizetype frontier = 0;
    qsizetype length = 0;
    std::vector<Span> spans;
    bool privateStop = false;
    bool publicStop = false;
    // While weigh walks.
    kdfBudget *budget = nullptr;
    int passwords = 0;
    bool weighable = true;
};

#endif
