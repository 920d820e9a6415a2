// SPDX-License-Identifier: BSD-2-Clause
// The text of an error number, never null.
#pragma once

// Room for "undocumented error #" and the most negative int.
constexpr int ERROR_TEXT_BUFFER_SIZE = 32;
// Process-wide: error_text's fallback text lives here until its next call.
extern char error_text_buffer[ERROR_TEXT_BUFFER_SIZE];

// strerror's text, or, where the C library has none, "undocumented error
// #N" in error_text_buffer.  strerror may allocate (for a number it does not
// know, or to translate), so a vfork child calls error_text_unallocated.
const char *error_text(int error_number);

// The same text from a source that allocates nothing and writes no memory
// but buffer: the C library's untranslated table, or "undocumented error #N"
// formatted into buffer, which the caller owns.
const char *error_text_unallocated(int error_number, char (&buffer)[ERROR_TEXT_BUFFER_SIZE]);
