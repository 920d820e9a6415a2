// SPDX-License-Identifier: BSD-2-Clause
// Text that the configuration fixes, joined when the program is built.
#pragma once

#include <stddef.h>

template <size_t Size>
struct FixedText {
    char text[Size];
};

template <size_t... Sizes>
constexpr FixedText<(Sizes + ...) - sizeof...(Sizes) + 1> fixed_join(const char (&...parts)[Sizes])
{
    FixedText<(Sizes + ...) - sizeof...(Sizes) + 1> joined = {};
    size_t at = 0;
    auto append = [&](const char *part) {
        for (; *part != '\0'; ++part)
            joined.text[at++] = *part;
    };
    (append(parts), ...);
    return joined;
}
