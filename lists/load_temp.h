/*
 * Declares the import descriptor that reads template files.
 */
#ifndef ROZI_LOAD_TEMP_H
#define ROZI_LOAD_TEMP_H

#include "load_base.h"

// Template files (".rez").
class load_temp : public load_base
{
public:
    load_temp();
    pki_base *loadFile(const QString &fname) override;
};

#endif
