#include "NewX509Sources.h"

NewX509Sources::~NewX509Sources() = default;
