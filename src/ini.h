// A small INI reader: hands every name/value entry, with its section and
// 1-based line number, to the caller's handler. Fixed-size buffers, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Returns non-zero when it accepted the entry, 0 when the entry is in error.
// The texts are valid only during the call.
typedef int (*IniHandler)(void *user, const char *section, const char *name, const char *value,
                          int32_t lineno);

// Like fgets: at most size - 1 bytes, stops after a line feed (kept), NUL-terminated;
// null at end of input or on a read error.
typedef char *(*IniLineReader)(char *buffer, int size, void *stream);

// 0 when every line was accepted, otherwise the number of the first line in error.
int ini_parse_stream(IniLineReader reader, void *stream, IniHandler handler, void *user);
int ini_parse_file(FILE *file, IniHandler handler, void *user);
// As ini_parse_file on the file behind `fd`, from its offset to its end; the
// descriptor stays open. -1 (errno set) when no stream can be made of it.
int ini_parse_fd(int fd, IniHandler handler, void *user);
// As ini_parse_file on a file holding `size` bytes of `data`, NUL bytes
// included: the same lines, pieces and numbers.
int ini_parse_bytes(const char *data, size_t size, IniHandler handler, void *user);
// As ini_parse_file on the file at `path`; -1 (errno set by fopen) when it cannot be opened.
int ini_parse(const char *path, IniHandler handler, void *user);

// In-place text helpers of the parser.
char *rstrip(char *text);
char *lskip(const char *text);
char *find_char_or_comment(const char *text, char c);
char *strncpy0(char *dest, const char *src, size_t size);
