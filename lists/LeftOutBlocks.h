#ifndef ROZI_LEFTOUTBLOCKS_H
#define ROZI_LEFTOUTBLOCKS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include "errorEx.h"
#include "pemBundle.h"

class pki_base;

// What a PEM file held that an import did not take, and why. Each page
// takes its own kind from a file: every certificate, or one key, request
// or revocation list. Whatever else the file holds is named to the
// operator instead of vanishing without a word.
class LeftOutBlocks
{
public:
    // One line: the block, what it holds and why it stayed behind. taken
    // is the kind the page took one of ("私钥", "证书申请", ...): a further
    // block of that kind is the second of its kind in one file.
    static QString line(const pemBundle::Block &block, const QString &taken = QString());
    // The lines for the blocks pem left and found broken: the first few by
    // name, then how many there are in all.
    static QStringList lines(const pemBundle &pem, const QString &taken = QString());
    // The message: lead (what the page takes), the file, then the lines;
    // empty when there is no line.
    static QString text(const QString &lead, const QString &fname, const QStringList &lines);
    // A block that does not read in a file whose certificates are taken:
    // the file is refused whole, so what it does hold is never taken for
    // all of it.
    static errorEx damaged(const QString &fname, const pemBundle::Block &block);
    // Whether a line of data is a BEGIN line of a certificate block.
    static bool holdsCertificateBlock(const QByteArray &data);

    // The kind of item, a key, request or revocation list, as the lines
    // name it.
    static QString kindOf(const pki_base *item);
    // The message for the blocks of data, read from fname, other than the
    // one item came from and, with certificatesTaken, its certificates.
    // lead says what the page takes; its %1 names the block item came
    // from. Empty when nothing else is in the file, or when that block is
    // not found: then it cannot be told which one was taken.
    static QString beside(const pki_base *item, const QByteArray &data, bool certificatesTaken,
                          const QString &lead, const QString &fname);

    // item, the one key, request or revocation list a page read from
    // fname, as it is for a file of one block; else in a pki_multi that
    // names the file's other blocks.
    static pki_base *withOthers(std::unique_ptr<pki_base> item, const QString &fname);
};

#endif
