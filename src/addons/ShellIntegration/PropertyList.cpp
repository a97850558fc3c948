/*
 * Turns a tree of PlistValue nodes into XML property-list text, and reads one text member back out
 * of such text. writePropertyList puts the fixed header and footer around writeValue, which
 * recurses through arrays and dictionaries and appends to one shared output string. Reading builds
 * no tree: readPlistString searches the raw text for the escaped key and decodes what stands
 * between the string tags. escapeXml and unescapeXml must stay in step, or written text will not
 * read back unchanged.
 */
#include "addons/ShellIntegration/PropertyList.h"

#include <string_view>

#include "bases/Kernel/Errors.h"

namespace pwk {

namespace {

// Quotes stay as they are, because the writer puts text only between tags and not into attributes.
std::string escapeXml(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// Knows two entities more than escapeXml writes. An ampersand that starts none of the five, as in
// a numeric reference, throws ValueError.
std::string unescapeXml(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '&') {
            out += text[i];
            continue;
        }
        static const std::pair<std::string_view, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool matched = false;
        for (const auto& [name, ch] : entities) {
            if (text.substr(i, name.size()) == name) {
                out += ch;
                // The loop's own ++i steps over the last character: for "&lt;" at index 5, i
                // becomes 8 here and 9 on the next round.
                i += name.size() - 1;
                matched = true;
                break;
            }
        }
        if (!matched) throw ValueError("invalid entity in property list");
    }
    return out;
}

void writeValue(const PlistValue& v, int depth, std::string& out) {
    std::string indent(static_cast<std::size_t>(depth), '\t');
    const auto& s = v.storage();
    if (auto* text = std::get_if<std::string>(&s)) {
        out += indent + "<string>" + escapeXml(*text) + "</string>\n";
    } else if (auto* b = std::get_if<bool>(&s)) {
        out += indent + (*b ? "<true/>\n" : "<false/>\n");
    } else if (auto* i = std::get_if<std::int64_t>(&s)) {
        out += indent + "<integer>" + std::to_string(*i) + "</integer>\n";
    } else if (auto* a = std::get_if<PlistValue::Array>(&s)) {
        if (a->empty()) {
            out += indent + "<array/>\n";
            return;
        }
        out += indent + "<array>\n";
        for (const auto& item : *a)
            writeValue(item, depth + 1, out);
        out += indent + "</array>\n";
    } else if (auto* m = std::get_if<PlistValue::Members>(&s)) {
        if (m->empty()) {
            out += indent + "<dict/>\n";
            return;
        }
        out += indent + "<dict>\n";
        // Members go out in stored order, and a repeated key is written each time it occurs.
        for (const auto& [key, value] : *m) {
            out += indent + "\t<key>" + escapeXml(key) + "</key>\n";
            writeValue(value, depth + 1, out);
        }
        out += indent + "</dict>\n";
    }
}

} // namespace

// Linear search in which the first of several equal keys wins. The pointer refers into this value,
// so it must not outlive it.
const PlistValue* PlistValue::find(const std::string& key) const {
    const auto* m = std::get_if<Members>(&v_);
    if (!m) return nullptr;
    for (const auto& [k, v] : *m)
        if (k == key) return &v;
    return nullptr;
}

std::string writePropertyList(const PlistValue& root) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                      "<plist version=\"1.0\">\n";
    writeValue(root, 0, out);
    out += "</plist>\n";
    return out;
}

std::optional<std::string> readPlistString(const std::string& document, const std::string& key) {
    std::size_t top = document.find("<plist");
    // A missing "<plist" searches from 0 merely to keep the offset valid; the test below still
    // rejects it.
    std::size_t dict = document.find("<dict>", top == std::string::npos ? 0 : top);
    if (top == std::string::npos || dict == std::string::npos)
        throw ValueError("not a property list with a dictionary");
    // The metadata dictionary is flat: keys and text values only.
    std::string wanted = "<key>" + escapeXml(key) + "</key>";
    std::size_t at = document.find(wanted, dict);
    if (at == std::string::npos) return std::nullopt;
    std::size_t pos = at + wanted.size();
    while (pos < document.size() &&
           std::string_view(" \t\r\n").find(document[pos]) != std::string_view::npos)
        ++pos;
    // compare accepts a position equal to the size, so a document that ends after the key falls
    // through to the throw.
    if (document.compare(pos, 8, "<string>") != 0) {
        if (document.compare(pos, 9, "<string/>") == 0) return std::string();
        throw ValueError("property-list member is no text: " + key);
    }
    pos += 8;
    // Written text has every '<' escaped, so the first closing tag found ends this member.
    std::size_t end = document.find("</string>", pos);
    if (end == std::string::npos) throw ValueError("unterminated text in property list");
    return unescapeXml(std::string_view(document).substr(pos, end - pos));
}

} // namespace pwk
