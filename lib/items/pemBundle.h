#ifndef ROZI_PEMBUNDLE_H
#define ROZI_PEMBUNDLE_H

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

#include "openssl_ptr.h"
#include "pkcs7Bundle.h"

// The blocks of a PEM file, in file order, found as the library's own PEM
// reader finds them: its certificates, each kept as its DER the way a
// PKCS#7 bundle's are (no public key is decoded), and the blocks that hold
// something else. A certificate file may carry a chain one block after
// another, or a key or a revocation list beside its certificates. What is
// kept grows with what is imported: of the blocks left behind only the
// first few are kept by name, the rest are counted.
class pemBundle
{
public:
    // A block by its place in the file (counted from 1) and the label of
    // its BEGIN line.
    struct Block {
        int number = 0;
        QString label;
    };

    enum Outcome {
        // No PEM block at all (a DER file, or text without one).
        NoPem,
        Read,
        // A block does not read: its encoding is damaged, or a certificate
        // block holds no certificate the library decodes.
        Damaged,
    };

    enum Reading {
        // Certificate blocks are decoded, and the walk stops at the first
        // block that does not read: nothing of the file counts then, since
        // what follows the block is unknown. For a page that imports
        // certificates.
        Certificates,
        // Only the labels are taken, and the walk goes on past a block that
        // does not read, as the library's key reader does: for a page that
        // imports one item of another kind and names the rest.
        LabelsOnly,
    };

    // What a page made of a block that is no certificate it took.
    enum Fate { Left, Taken, Broken };
    // Tells the fate of one block from its label, its header lines and its
    // body; without one, every such block is left.
    using Look = std::function<Fate(const Block &block, char *header, const unsigned char *body, long len)>;

    // Blocks kept by name, of those left and of those broken.
    static const int namedLimit = 10;

    Outcome read(const QByteArray &data, Reading reading = Certificates, const Look &look = Look());

    int count() const { return int(certs.size()); }
    // The block of certificate i, and its certificate: the caller may take
    // the decoded one (entry(i).cert) away.
    const Block &certBlock(int i) const { return certBlocks[size_t(i)]; }
    pkcs7Bundle::Entry &entry(int i) { return certs[size_t(i)]; }
    // The blocks neither read as certificates nor taken nor broken: the
    // first namedLimit of them, and how many there are.
    const std::vector<Block> &left() const { return leftBlocks; }
    int leftCount() const { return leftTotal; }
    // The blocks that did not read, the same way. After Damaged the first
    // of them is damagedBlock().
    const std::vector<Block> &broken() const { return brokenBlocks; }
    int brokenCount() const { return brokenTotal; }
    // After Damaged: the first block that did not read (its label is empty
    // when not even the BEGIN line could be made out).
    const Block &damagedBlock() const { return damaged; }

    // One read of the library's PEM reader: the bytes it went over, and
    // the block it gave, or none (read false) when the block there does
    // not read.
    struct Raw {
        qsizetype from = 0;
        qsizetype to = 0;
        bool read = false;
        OpensslCharsPtr name;
        OpensslCharsPtr header;
        OpensslBytesPtr body;
        long len = 0;
    };
    // The next read of bio, a memory reader over data, into *raw; false
    // when it finds no further BEGIN line. Nothing is left on the error
    // queue.
    static bool step(BIO *bio, const QByteArray &data, Raw *raw);
    // Reads data block after block with the library's PEM reader, as its
    // readers go: past a block that does not read, to where it finds no
    // further BEGIN line or no longer moves on; each returns false to stop
    // sooner.
    static void walk(const QByteArray &data, const std::function<bool(const Raw &)> &each);

    static bool isCertLabel(const QString &label);
    // Finds the first line at or after *from that the library's PEM reader
    // takes for a BEGIN line, as a read that starts at *from finds it:
    // false when there is none. Else *label is its label and *from is just
    // past it.
    static bool beginLine(const QByteArray &data, qsizetype *from, QString *label);

private:
    void note(const Block &block, Fate fate);

    std::vector<pkcs7Bundle::Entry> certs;
    std::vector<Block> certBlocks;
    std::vector<Block> leftBlocks;
    std::vector<Block> brokenBlocks;
    int leftTotal = 0;
    int brokenTotal = 0;
    Block damaged;
};

#endif
