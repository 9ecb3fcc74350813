#include "uuids.h"
