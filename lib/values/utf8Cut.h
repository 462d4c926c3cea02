#ifndef ROZI_UTF8CUT_H
#define ROZI_UTF8CUT_H

#include <QString>

// The longest prefix of text whose UTF-8 form has at most maxBytes bytes,
// never ending inside a character (nor between the halves of a surrogate
// pair). Item names are kept within the 79 bytes a record header holds, so
// the stored name always equals the item's name.
QString cutUtf8(const QString &text, int maxBytes);

enum { MAX_NAME_BYTES = 79 };

#endif
