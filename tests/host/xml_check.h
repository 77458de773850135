// A small XML well-formedness check for the reports the host program
// writes: one root element, balanced tags, quoted attributes without
// duplicates, known entities only, no characters XML forbids.
#ifndef TESTS_HOST_XML_CHECK_H
#define TESTS_HOST_XML_CHECK_H

#include <set>
#include <string>
#include <vector>

// Empty when well-formed, else what is wrong and where.
inline std::string xml_problem(const std::string& doc) {
    size_t i = 0;
    // Captures i by reference, so the position reported is where the scan stands at the moment of
    // the return.
    auto at = [&](const std::string& what) { return what + " at " + std::to_string(i); };
    auto name_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    };
    // Checks the bytes from 'from' up to but not including 'to', for text between tags and for
    // attribute values alike. It reports its own position k, since i does not move meanwhile.
    auto check_text = [&](size_t from, size_t to) -> std::string {
        for (size_t k = from; k < to; ++k) {
            const unsigned char c = static_cast<unsigned char>(doc[k]);
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return "control character at " + std::to_string(k);
            if (c == '<') return "'<' in text at " + std::to_string(k);
            if (c == '&') {
                // The search runs on through the whole document, so a ';' found beyond 'to'
                // belongs to later markup and does not end this entity.
                const size_t semi = doc.find(';', k);
                if (semi == std::string::npos || semi > to) return "unterminated entity at " + std::to_string(k);
                const std::string ent = doc.substr(k + 1, semi - k - 1);
                static const std::set<std::string> known = {"amp", "lt", "gt", "quot", "apos"};
                // Only decimal references count: "#10" passes because each character after '#' is
                // a digit, while a bare "#" fails on its length.
                bool numeric = ent.size() > 1 && ent[0] == '#';
                for (size_t q = 1; numeric && q < ent.size(); ++q) numeric = ent[q] >= '0' && ent[q] <= '9';
                if (!known.count(ent) && !numeric) return "unknown entity &" + ent + "; at " + std::to_string(k);
            }
        }
        return "";
    };
    if (doc.compare(0, 5, "<?xml") == 0) {
        const size_t end = doc.find("?>");
        if (end == std::string::npos) return "unterminated declaration";
        i = end + 2;
    }
    // Names of the elements still open, innermost last; an end tag must match the last one.
    std::vector<std::string> open;
    bool root_seen = false;
    while (i < doc.size()) {
        const size_t lt = doc.find('<', i);
        const size_t text_end = lt == std::string::npos ? doc.size() : lt;
        const std::string problem = check_text(i, text_end);
        if (!problem.empty()) return problem;
        // With nothing but white space left, the search gives npos, which is never below text_end,
        // so blanks and line ends around the root pass.
        if (open.empty() && doc.find_first_not_of(" \t\r\n", i) < text_end) return at("text outside the root");
        if (lt == std::string::npos) break;
        i = lt + 1;
        const bool closing = i < doc.size() && doc[i] == '/';
        if (closing) ++i;
        const size_t name_start = i;
        while (i < doc.size() && name_char(doc[i])) ++i;
        const std::string name = doc.substr(name_start, i - name_start);
        // Also reached by a '<' that ends the document and by markup that is not an element, such
        // as "<!--", as '!' is no name character.
        if (name.empty()) return at("missing element name");
        if (closing) {
            while (i < doc.size() && doc[i] == ' ') ++i;
            if (i >= doc.size() || doc[i] != '>') return at("bad end tag");
            // For "<a><b></a>" the innermost open name is b, so the end tag of a is reported.
            if (open.empty() || open.back() != name) return at("end tag </" + name + "> does not match");
            open.pop_back();
            ++i;
            continue;
        }
        // An empty stack alone does not tell a first root from a second: after "<a/>" it is empty
        // too, hence the flag.
        if (open.empty() && root_seen) return at("second root element");
        root_seen = true;
        std::set<std::string> attributes;
        for (;;) {
            while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\n' || doc[i] == '\t')) ++i;
            if (i >= doc.size()) return at("unterminated tag");
            if (doc[i] == '>') {
                open.push_back(name);
                ++i;
                break;
            }
            // An element closed in its own tag is never pushed, so no end tag is expected for it.
            if (doc[i] == '/' && i + 1 < doc.size() && doc[i + 1] == '>') {
                i += 2;
                break;
            }
            const size_t an = i;
            while (i < doc.size() && name_char(doc[i])) ++i;
            const std::string attr = doc.substr(an, i - an);
            if (attr.empty() || i >= doc.size() || doc[i] != '=') return at("bad attribute");
            if (!attributes.insert(attr).second) return at("duplicate attribute " + attr);
            ++i;
            if (i >= doc.size() || (doc[i] != '"' && doc[i] != '\'')) return at("unquoted attribute");
            const char quote = doc[i++];
            const size_t close = doc.find(quote, i);
            if (close == std::string::npos) return at("unterminated attribute");
            // The value ends before its closing quote, so an entity must be complete within the
            // quotes.
            const std::string p = check_text(i, close);
            if (!p.empty()) return p;
            i = close + 1;
        }
    }
    if (!open.empty()) return "unclosed element <" + open.back() + ">";
    if (!root_seen) return "no root element";
    return "";
}

#endif
