// Text from a device or a file made safe to print on one line: a control
// character (a newline in a device's name, an escape sequence) is written as
// \n, \r, \t or \xHH, so it can neither split a line nor forge one.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

inline std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7F) {
            out += c;
            continue;
        }
        switch (c) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            out += hex;
        }
        }
    }
    return out;
}
