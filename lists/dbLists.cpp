#include "dbLists.h"
