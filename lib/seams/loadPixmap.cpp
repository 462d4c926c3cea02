#include "loadPixmap.h"

#include <QString>

// Prefixes ":" so "a.png" is loaded from the resource path ":a.png".
QPixmap *loadPixmap(const char *name)
{
    return new QPixmap(QLatin1String(":") + QLatin1String(name));
}
