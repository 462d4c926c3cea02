#ifndef ROZI_LOAD_DB_H
#define ROZI_LOAD_DB_H

#include "load_base.h"

// Only the filter and caption of the database dialogs; loads nothing.
class load_db : public load_base
{
public:
    load_db();

};

#endif
