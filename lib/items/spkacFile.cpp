#include "spkacFile.h"

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArray trimmed(const QByteArray &s)
{
    int b = 0, e = int(s.size());
    while (b < e && isSpace(s.at(b)))
        b++;
    while (e > b && isSpace(s.at(e - 1)))
        e--;
    return s.mid(b, e - b);
}

// Everything from the first "#" that is neither quoted nor escaped on is
// a comment.
QByteArray stripComment(const QByteArray &line)
{
    char quote = 0;
    for (int i = 0; i < line.size(); i++) {
        char c = line.at(i);
        if (c == '\\') {
            i++;
        } else if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return line.left(i);
        }
    }
    return line;
}

// Removes quotes and resolves backslash escapes of a raw value.
QByteArray unquote(const QByteArray &raw)
{
    QByteArray out;
    out.reserve(raw.size());
    for (int i = 0; i < raw.size(); i++) {
        char c = raw.at(i);
        if (c == '"' || c == '\'') {
            const char quote = c;
            for (i++; i < raw.size(); i++) {
                c = raw.at(i);
                if (c == quote)
                    break;
                if (c == '\\' && i + 1 < raw.size())
                    c = raw.at(++i);
                out += c;
            }
        } else if (c == '\\') {
            if (++i >= raw.size())
                break;
            switch (raw.at(i)) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'b': out += '\b'; break;
            default: out += raw.at(i); break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

bool validName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        if (isSpace(c) || c == '"' || c == '\'' || c == '[' || c == ']' || c == '\\' ||
            c == '$' || c == '=' || c == '#')
            return false;
    }
    return true;
}

// True when line ends in a backslash that is not itself escaped.
bool continues(const QByteArray &line)
{
    int n = 0;
    for (int i = int(line.size()) - 1; i >= 0 && line.at(i) == '\\'; i--)
        n++;
    return n % 2 == 1;
}

} // namespace

bool spkacFile::parse(const QByteArray &text)
{
    entries.clear();
    badLine = 0;
    QByteArray section = "default";
    // One logical line; false on a syntax error.
    const auto take = [&](const QByteArray &raw, int number) {
        const QByteArray line = trimmed(stripComment(raw));
        if (line.isEmpty())
            return true;
        if (line.startsWith('[')) {
            int close = int(line.indexOf(']'));
            QByteArray name = close < 0 ? QByteArray() : trimmed(line.mid(1, close - 1));
            if (!validName(name) || !trimmed(line.mid(close + 1)).isEmpty()) {
                badLine = number;
                return false;
            }
            section = name;
            return true;
        }
        int eq = int(line.indexOf('='));
        QByteArray name = eq < 0 ? QByteArray() : trimmed(line.left(eq));
        QByteArray target = section;
        int scope = int(name.indexOf("::"));
        if (scope >= 0) {
            target = name.left(scope);
            name = name.mid(scope + 2);
        }
        if (!validName(name) || !validName(target)) {
            badLine = number;
            return false;
        }
        if (target != "default")
            return true;
        // As in the library's configuration files, a name given again
        // replaces the earlier entry.
        for (int i = 0; i < entries.size(); i++) {
            if (entries.at(i).name == name) {
                entries.removeAt(i);
                break;
            }
        }
        entries.append({ name, unquote(trimmed(line.mid(eq + 1))) });
        return true;
    };

    // Continued lines are joined; each logical line keeps the number of
    // its last physical line for error reports. The text is not split up
    // front: a large file that is no such text (any file given to the
    // request page) ends at its first bad line for the cost of that line.
    QByteArray pending;
    int lineNo = 0;
    for (qsizetype at = 0; at <= text.size();) {
        qsizetype end = text.indexOf('\n', at);
        if (end < 0)
            end = text.size();
        QByteArray line = text.mid(at, end - at);
        at = end + 1;
        lineNo++;
        if (line.endsWith('\r'))
            line.chop(1);
        if (continues(line)) {
            line.chop(1);
            pending += line;
            continue;
        }
        if (!take(pending + line, lineNo))
            return false;
        pending.clear();
    }
    return pending.isEmpty() || take(pending, lineNo);
}
