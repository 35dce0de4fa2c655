#include "board/Printable.h"

#include <algorithm>

namespace {

// The length of the UTF-8 character of two or more bytes that starts at `at`, or 0 when none
// does (a lone byte, a cut or overlong sequence, a surrogate).
std::size_t CharacterLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned lead = byte(at);
    std::size_t length = 0;
    unsigned low = 0x80, high = 0xbf;  // the range of the byte after the lead
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xbf) return 0;
    return length;
}

void Escape(std::string& shown, unsigned char byte) {
    static const char digits[] = "0123456789abcdef";
    shown += "\\x";
    shown += digits[byte >> 4];
    shown += digits[byte & 0xf];
}

}  // namespace

// A slot's text for a line of its own: control characters, which could break the line or
// drive the terminal, are shown as \xNN, and so is a backslash, so that nothing is ambiguous.
// That covers C1 (0x80 to 0x9f: 0x9b starts a control sequence on some terminals) as a lone
// byte and as UTF-8 (0xc2 0x80 to 0xc2 0x9f); a 0x80 to 0x9f byte inside another UTF-8
// character belongs to it, and the character is kept whole.
namespace {

// A byte shown as it is wherever it stands: printable ASCII but the backslash.
bool Plain(char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }

std::string Shown(std::string_view text, bool everyByte) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Most text is plain: taken a run at a time.
        if (Plain(text[i])) {
            const auto run = std::find_if_not(text.begin() + i, text.end(), Plain);
            const auto end = static_cast<std::size_t>(run - text.begin());
            shown.append(text, i, end - i);
            i = end;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (const std::size_t length = CharacterLength(text, i); length > 0) {
            const bool c1 = byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f;
            for (std::size_t k = 0; k < length; ++k) {
                if (c1) {
                    Escape(shown, static_cast<unsigned char>(text[i + k]));
                } else {
                    shown += text[i + k];
                }
            }
            i += length;
            continue;
        }
        if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f) || byte == '\\' ||
            (everyByte && byte >= 0x80)) {
            Escape(shown, byte);
        } else {
            shown += text[i];
        }
        ++i;
    }
    return shown;
}

}  // namespace

std::string Printable(std::string_view text) { return Shown(text, false); }

std::string PrintableBytes(std::string_view text) { return Shown(text, true); }

void AppendPrintableBytesJson(std::string& json, std::string_view text) {
    const std::string shown = Shown(text, true);
    json += '"';
    std::size_t from = 0;
    for (std::size_t at = 0; at < shown.size(); ++at) {
        if (shown[at] != '"' && shown[at] != '\\') continue;
        json.append(shown, from, at - from);
        json += '\\';
        from = at;
    }
    json.append(shown, from);
    json += '"';
}

// nlohmann writes U+0080 to U+009F as they are; a terminal showing the document would take
// them for C1 controls. JSON's own escape keeps the same text. The document is valid UTF-8 once
// dumped, so 0xc2 is always the lead byte of a character there.
std::string EscapeC1(const std::string& document) {
    std::string escaped;
    escaped.reserve(document.size());
    std::size_t from = 0;
    for (std::size_t lead; (lead = document.find('\xc2', from)) != std::string::npos;) {
        const auto next =
            lead + 1 < document.size() ? static_cast<unsigned char>(document[lead + 1]) : 0u;
        if (next < 0x80 || next > 0x9f) {
            escaped.append(document, from, lead + 1 - from);
            from = lead + 1;
            continue;
        }
        static const char digits[] = "0123456789abcdef";
        escaped.append(document, from, lead - from);
        escaped += "\\u00";
        escaped += digits[next >> 4];
        escaped += digits[next & 0xf];
        from = lead + 2;
    }
    escaped.append(document, from);
    return escaped;
}
