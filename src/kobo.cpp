#include "kobo.h"
