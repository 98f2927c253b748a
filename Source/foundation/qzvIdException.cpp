#include "foundation/qzvIdException.h"
