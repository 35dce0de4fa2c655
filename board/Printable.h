// Text that came from elsewhere (a slot of the board, which anyone with access may write; a
// reply over a socket), made safe for a line of a log or a terminal: nothing in it may break
// the line or drive the terminal.
#pragma once

#include <string>
#include <string_view>

// For a line of its own: control characters (C0, DEL, C1 as a byte and as UTF-8) and the
// backslash are shown as \xNN; everything else, valid UTF-8 included, as it is.
std::string Printable(std::string_view text);
// The same, and a byte that is no part of a UTF-8 character is shown as \xNN too: for what a
// program wrote, which may be any bytes, so that they stay text and none is lost to U+FFFD.
std::string PrintableBytes(std::string_view text);

// PrintableBytes(text) as a JSON string, appended to `json`. Its bytes are printable ASCII and
// whole UTF-8 characters, so only its quotes and backslashes are escaped: the bytes a JSON
// serializer writes, without its check of every character, which costs a reply of many lines
// more than all else.
void AppendPrintableBytesJson(std::string& json, std::string_view text);

// A JSON document as nlohmann dumps it, with U+0080 to U+009F written as JSON's \u00NN escapes:
// the same text, which a terminal showing the document cannot take for C1 controls.
std::string EscapeC1(const std::string& document);
