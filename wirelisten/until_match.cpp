// SPDX-License-Identifier: MIT
#include "wirelisten/until_match.h"

#include "command_line/command_line.h"

#include <cstdio>

// Decodes the wanted text, then finds it in a stream cut anywhere into reads. UntilMatchStart
// builds a table giving, for each matched prefix, the longest shorter prefix that also ends it;
// UntilMatchFind falls back through it on a mismatch and keeps its progress in matched between
// calls. The search needs a started match and a text of at least one byte.
bool UntilTextDecode(const char *word, UntilText *text, char *why, size_t size) {
    size_t length = 0;
    for (const char *at = word; *at != '\0'; ++at) {
        unsigned char byte = static_cast<unsigned char>(*at);
        if (*at == '\\') {
            // Each digit is read only once the character before it has passed, so a word ending in
            // "\x" is not read beyond its terminator.
            const int high = at[1] == 'x' ? CommandLineHexDigit(at[2]) : -1;
            const int low = high >= 0 ? CommandLineHexDigit(at[3]) : -1;
            if (at[1] == 'r' || at[1] == 'n' || at[1] == '\\') {
                byte = at[1] == 'r' ? '\r' : at[1] == 'n' ? '\n' : '\\';
                at += 1;
            } else if (low >= 0) {
                byte = static_cast<unsigned char>(high * 16 + low);
                at += 3;
            } else {
                const int shown = at[1] == '\0' ? 1 : at[1] == 'x' ? 4 : 2;
                snprintf(why, size, "'%.*s' is no escape (\\r, \\n, \\xHH or \\\\)", shown, at);
                return false;
            }
        }
        // Decoded bytes are counted, not typed characters, so "\x41" counts as one.
        if (length == kUntilMostBytes) {
            snprintf(why, size, "it is longer than %zu bytes", kUntilMostBytes);
            return false;
        }
        text->bytes[length++] = byte;
    }
    if (length == 0) {
        snprintf(why, size, "it is empty");
        return false;
    }
    text->length = length;
    return true;
}

void UntilMatchStart(UntilMatch *match, const UntilText &text) {
    match->text = &text;
    match->matched = 0;
    match->fallback[0] = 0;
    size_t k = 0;
    for (size_t i = 1; i < text.length; ++i) {
        // For "abab" the table becomes 0, 0, 1, 2.
        while (k > 0 && text.bytes[i] != text.bytes[k]) {
            k = match->fallback[k - 1];
        }
        k += text.bytes[i] == text.bytes[k] ? 1 : 0;
        match->fallback[i] = static_cast<uint16_t>(k);
    }
}

size_t UntilMatchFind(UntilMatch *match, const unsigned char *buf, size_t len) {
    const UntilText &text = *match->text;
    size_t k = match->matched;
    for (size_t i = 0; i < len; ++i) {
        // Seeking "aab" in "aaab", the third 'a' drops k from 2 to 1 and then matches, so the 'b'
        // completes the text and 4 is returned.
        while (k > 0 && buf[i] != text.bytes[k]) {
            k = match->fallback[k - 1];
        }
        k += buf[i] == text.bytes[k] ? 1 : 0;
        if (k == text.length) {
            // Keeping the overlap lets a later call find an occurrence that shares bytes with this
            // one.
            match->matched = match->fallback[k - 1];
            return i + 1;
        }
    }
    match->matched = k;
    return 0;
}
