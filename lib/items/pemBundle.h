#ifndef ROZI_PEMBUNDLE_H
#define ROZI_PEMBUNDLE_H

#include <QByteArray>
#include <QString>

#include <vector>

#include "pkcs7Bundle.h"

// The blocks of a PEM file, in file order: its certificates, each kept as
// its DER the way a PKCS#7 bundle's are (no public key is decoded), and the
// labels of the blocks that hold something else. A certificate file may
// carry a chain one block after another, or a key or a revocation list
// beside its certificates.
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
        // block holds no certificate the library decodes. Nothing of the
        // file counts then: what follows the block is unknown.
        Damaged,
    };

    enum Reading {
        // Certificate blocks are decoded (and a bad one makes the file
        // Damaged): for a page that imports them.
        Certificates,
        // Only the labels are taken: for a page that imports one item of
        // another kind and names the rest.
        LabelsOnly,
    };

    Outcome read(const QByteArray &data, Reading reading = Certificates);

    int count() const { return int(certs.size()); }
    // The block of certificate i, and its certificate: the caller may take
    // the decoded one (entry(i).cert) away.
    const Block &certBlock(int i) const { return certBlocks[size_t(i)]; }
    pkcs7Bundle::Entry &entry(int i) { return certs[size_t(i)]; }
    // The blocks that are no certificate.
    const std::vector<Block> &others() const { return otherBlocks; }
    // Every block that read, certificates too, in file order.
    const std::vector<Block> &all() const { return allBlocks; }
    // After Damaged: the block that did not read (its label is empty when
    // not even the BEGIN line could be made out).
    const Block &damagedBlock() const { return damaged; }

    static bool isCertLabel(const QString &label);

private:
    std::vector<pkcs7Bundle::Entry> certs;
    std::vector<Block> certBlocks;
    std::vector<Block> otherBlocks;
    std::vector<Block> allBlocks;
    Block damaged;
};

#endif
