// The text of an error number, never null.
#pragma once

// Room for "undocumented error #" and the most negative int.
constexpr int ERROR_TEXT_BUFFER_SIZE = 32;
extern char error_text_buffer[ERROR_TEXT_BUFFER_SIZE];

// The C library's text, or, where it has none, "undocumented error #N" in
// error_text_buffer.  It allocates nothing, so a vfork child may call it.
const char *error_text(int error_number);
