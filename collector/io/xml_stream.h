// A small pull parser for the large parts of a workbook (sheets, shared strings), so that they
// are read in bounded memory instead of being loaded whole.
//
// It knows elements, attributes, text, CDATA, comments and processing instructions, decodes the
// predefined entities and character references, and refuses any DOCTYPE: no entity is ever
// defined, let alone fetched. Namespace prefixes are dropped from names.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallyfern::io {

class XmlStream {
  public:
    // Fills the buffer, returns the number of bytes written; 0 at the end of the part.
    using Source = std::function<std::size_t(char* buffer, std::size_t capacity)>;
    enum class Token { Start, End, Text, Eof };

    // `part` names the part in error messages.
    XmlStream(Source source, std::string part);

    // Next token; throws std::runtime_error on malformed or refused input.
    Token next();
    // Local name of the element of a Start or End token.
    std::string_view name() const { return name_; }
    // Attribute of the current Start token, by local name.
    std::optional<std::string_view> attribute(std::string_view local_name) const;
    // Decoded text of a Text token.
    const std::string& text() const { return text_; }

  private:
    int get();
    int peek();
    [[noreturn]] void fail(std::string_view what) const;
    void read_name(std::string& out);
    void read_start_tag();
    void read_end_tag();
    void read_text(int first);
    void read_entity(std::string& out);
    void skip_until(std::string_view terminator);
    void read_cdata();
    void skip_blanks();

    Source source_;
    std::string part_;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool source_done_ = false;

    std::vector<std::string> open_;  // qualified names of open elements
    bool pending_end_ = false;       // the last Start was self-closing
    bool seen_root_ = false;
    std::string name_;
    std::string qname_;
    std::string text_;
    std::vector<std::pair<std::string, std::string>> attributes_;  // local name, value
    std::size_t attribute_count_ = 0;
};

}  // namespace tallyfern::io
