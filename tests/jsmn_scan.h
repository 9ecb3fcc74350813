// The metadata scan as jsmn's two passes over the whole text: the reference
// that the tests and the fuzz target hold the streaming scan against. The
// service does not use it.
#pragma once

#include <cstddef>

#include "uuids.h"

// jsmn counts the tokens of `bytes`, fills an array of exactly that many and
// the array is walked: every UUID string that follows a "uuid" string is
// appended to `list`, in order. Memory grows with the text.
MetadataVerdict scanMetadataWithJsmn(const char *bytes, size_t size, UuidList *list);
