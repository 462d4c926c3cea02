#ifndef ROZI_LOADPIXMAP_H
#define ROZI_LOADPIXMAP_H

#include <QPixmap>

// A new picture from the compiled-in resources (":" followed by name); a
// name missing from the resources gives a null picture. The caller owns it.
QPixmap *loadPixmap(const char *name);

#endif
