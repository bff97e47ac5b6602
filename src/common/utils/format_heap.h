// SPDX-License-Identifier: Apache-2.0
// Texts formatted into heap memory for the replies, posts and file names the
// SDK sends, with their sizes derived from their templates. C++ only.
#ifndef FORMAT_HEAP_H
#define FORMAT_HEAP_H

#include <cstddef>
#include <limits>

// Room for the decimal text of a T ("%d", "%u", PRIu64): every digit, and a
// sign for a signed type.
template <typename T>
constexpr size_t kDecimalTextMax = static_cast<size_t>(std::numeric_limits<T>::digits10) + 1 +
                                   (std::numeric_limits<T>::is_signed ? 1 : 0);

// Formats into a new zero-filled heap buffer of size bytes (the text and its
// terminator), which the caller releases with std::free. A caller sizes it as
// sizeof its template (which covers the fixed text and the terminator) plus
// the lengths of the texts and the kDecimalTextMax of the numbers it fills in.
// Null when memory is short, when the format fails (an encoding error) or when
// the text would not fit: a cut JSON text or file name is never handed on.
// A text that fails or does not fit is logged as an error.
char *format_heap(size_t size, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#endif  // FORMAT_HEAP_H
