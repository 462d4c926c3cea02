#ifndef ROZI_SPKACFILE_H
#define ROZI_SPKACFILE_H

#include <QByteArray>
#include <QList>

// Reader of the name=value text files that carry a Netscape SPKAC together
// with the subject fields of the request to be made from it. The syntax is
// that of the library's configuration files: "name = value" lines, "#"
// comments, "[section]" headers, quoting and backslash escapes, lines
// continued by a final backslash. Deliberately nothing more: no variable
// expansion and no include directives, so reading a file never reaches
// other files or the environment.
class spkacFile
{
public:
    struct entry {
        QByteArray name;
        QByteArray value;
    };

    // Parses text; false on a syntax error (see errorLine()).
    bool parse(const QByteArray &text);
    // The 1-based line of the syntax error after a failed parse.
    int errorLine() const { return badLine; }
    // The entries of the section "default" (every entry before the first
    // section header, and those under "[default]"), in file order. A name
    // given twice keeps only its last value, placed where that was given.
    QList<entry> defaultEntries() const { return entries; }

private:
    QList<entry> entries;
    int badLine = 0;
};

#endif
