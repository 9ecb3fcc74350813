#include "books.h"
