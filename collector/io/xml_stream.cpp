/*
 * Turns a byte source into Start, End, Text and Eof tokens, one per call to next(). Bytes pass
 * from the source through peek() and get() to the readers for tags, text, CDATA and entities,
 * which next() picks by the first characters it sees. The stack of open elements ties the readers
 * together: it checks end tags, bounds the nesting and decides whether text may appear. The
 * strings behind name(), text() and attribute() are reused, so a caller copies what it needs
 * before asking for another token.
 */
#include "collector/io/xml_stream.h"

#include <charconv>
#include <stdexcept>

#include "collector/io/text_codec.h"

namespace tallyfern::io {

namespace {

constexpr std::size_t BUFFER_BYTES = 64 * 1024;
// Deeper nesting than this never occurs in a workbook part.
constexpr std::size_t MAX_DEPTH = 256;

bool is_blank(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// End of input (-1) is excluded so that read_name() stops there. The test is loose otherwise:
// bytes from 0x80 up count as name characters, so UTF-8 names pass through undecoded.
bool is_name_char(int c) {
    return c != -1 && !is_blank(c) && c != '/' && c != '>' && c != '=' && c != '<' && c != '"' &&
           c != '\'' && c != '&';
}

// "x:row" gives "row"; a name without a colon comes back whole. The view points into the argument,
// which must outlive it.
std::string_view local_part(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

}  // namespace

XmlStream::XmlStream(Source source, std::string part)
    : source_(std::move(source)), part_(std::move(part)), buffer_(BUFFER_BYTES) {}

void XmlStream::fail(std::string_view what) const {
    throw std::runtime_error("Файл XLSX повреждён: ошибка разметки в части «" + part_ + "» (" +
                             std::string(what) + ")");
}

// Refills the buffer only once it is used up, and leaves the byte in place until get() steps past
// it. source_done_ keeps the source from being called again after it has returned 0.
int XmlStream::peek() {
    if (pos_ == end_) {
        if (source_done_) return -1;
        end_ = source_(buffer_.data(), buffer_.size());
        pos_ = 0;
        if (end_ == 0) {
            source_done_ = true;
            return -1;
        }
    }
    // The cast keeps bytes from 0x80 up positive; as a signed char, 0xFF would equal the end mark
    // -1.
    return static_cast<unsigned char>(buffer_[pos_]);
}

int XmlStream::get() {
    const int c = peek();
    if (c != -1) ++pos_;
    return c;
}

void XmlStream::skip_blanks() {
    while (is_blank(peek())) get();
}

void XmlStream::read_name(std::string& out) {
    out.clear();
    while (is_name_char(peek())) out += static_cast<char>(get());
    if (out.empty()) fail("пустое имя");
}

void XmlStream::skip_until(std::string_view terminator) {
    std::size_t matched = 0;
    while (matched < terminator.size()) {
        const int c = get();
        if (c == -1) fail("неожиданный конец");
        if (c == static_cast<unsigned char>(terminator[matched])) {
            ++matched;
        } else {
            matched = c == static_cast<unsigned char>(terminator[0]) ? 1 : 0;
        }
    }
}

// Called with the "&" already consumed; appends the decoded character to what out holds.
void XmlStream::read_entity(std::string& out) {
    std::string ref;
    for (;;) {
        const int c = get();
        if (c == -1) fail("неожиданный конец");
        if (c == ';') break;
        ref += static_cast<char>(c);
        // Bounds the search for ";" when a stray "&" stands in long text. The longest code point,
        // "#x10FFFF", needs 8 characters, so some leading zeros still fit.
        if (ref.size() > 12) fail("неизвестная сущность");
    }
    if (ref == "amp") {
        out += '&';
    } else if (ref == "lt") {
        out += '<';
    } else if (ref == "gt") {
        out += '>';
    } else if (ref == "quot") {
        out += '"';
    } else if (ref == "apos") {
        out += '\'';
    } else if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x';
        // For "&#x41;" ref is "#x41": the digits start at index 2 and base 16 gives 65, "A".
        // "&#65;" starts at index 1 in base 10 and gives the same.
        const char* first = ref.data() + (hex ? 2 : 1);
        const char* last = ref.data() + ref.size();
        unsigned long cp = 0;
        const auto [ptr, ec] = std::from_chars(first, last, cp, hex ? 16 : 10);
        // Parsing "#65z" stops at "z" with 65 in cp, so ptr has to reach last as well. Zero,
        // values above 0x10FFFF and the surrogate range are refused before they reach
        // append_utf8().
        if (ec != std::errc{} || ptr != last || first == last || cp == 0 || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            fail("неверная ссылка на символ");
        }
        append_utf8(out, static_cast<char32_t>(cp));
    } else {
        // Only a DTD could define other entities, and a DTD is never accepted.
        fail("неизвестная сущность &" + ref + ";");
    }
}

// Looks only at the first attribute_count_ slots, as later ones hold leftovers of an earlier tag.
// If two attributes share a local name under different prefixes, the first in the tag wins.
std::optional<std::string_view> XmlStream::attribute(std::string_view local_name) const {
    for (std::size_t i = 0; i < attribute_count_; ++i) {
        if (attributes_[i].first == local_name) return attributes_[i].second;
    }
    return std::nullopt;
}

void XmlStream::read_start_tag() {
    read_name(qname_);
    name_ = local_part(qname_);
    attribute_count_ = 0;
    std::string attr_name;
    for (;;) {
        const bool had_blank = is_blank(peek());
        skip_blanks();
        const int c = peek();
        if (c == '>') {
            get();
            break;
        }
        if (c == '/') {
            get();
            if (get() != '>') fail("ожидался «>»");
            pending_end_ = true;
            break;
        }
        // Tested after ">" and "/", which need no blank before them; it refuses a="1"b="2".
        if (!had_blank) fail("ожидался пробел перед атрибутом");
        read_name(attr_name);
        skip_blanks();
        if (get() != '=') fail("ожидался «=»");
        skip_blanks();
        const int quote = get();
        if (quote != '"' && quote != '\'') fail("ожидались кавычки");
        // The vector only grows: slots and their string capacity are reused from tag to tag, and
        // attribute_count_ says how many belong to this one.
        if (attribute_count_ == attributes_.size()) attributes_.emplace_back();
        auto& [local, value] = attributes_[attribute_count_++];
        local = local_part(attr_name);
        value.clear();
        for (;;) {
            const int v = get();
            if (v == -1) fail("неожиданный конец");
            if (v == quote) break;
            // Only a literal "<" is refused; "&lt;" is decoded by read_entity() and never passes
            // this test.
            if (v == '<') fail("«<» в значении атрибута");
            if (v == '&') {
                read_entity(value);
            } else {
                value += static_cast<char>(v);
            }
        }
    }
    if (open_.empty() && seen_root_) fail("второй корневой элемент");
    seen_root_ = true;
    // Checked before the push, so 256 elements may be open at once and the 257th is refused.
    if (open_.size() >= MAX_DEPTH) fail("слишком глубокая вложенность");
    // A self-closing element is pushed too; next() pops it when it delivers the End that
    // pending_end_ promises.
    open_.push_back(qname_);
}

void XmlStream::read_end_tag() {
    read_name(qname_);
    skip_blanks();
    if (get() != '>') fail("ожидался «>»");
    // Qualified names are compared, so a prefix that differs between start and end tag is an error
    // although name() would show the same text.
    if (open_.empty() || open_.back() != qname_) fail("непарный закрывающий тег");
    open_.pop_back();
    name_ = local_part(qname_);
}

void XmlStream::read_cdata() {
    // "<![" already read.
    for (const char expected : std::string_view("CDATA[")) {
        if (get() != static_cast<unsigned char>(expected)) fail("неизвестная конструкция «<![»");
    }
    std::size_t matched = 0;  // of "]]>"
    for (;;) {
        const int c = get();
        if (c == -1) fail("неожиданный конец");
        // The brackets were appended as they came, so the two that belong to the terminator are
        // cut off here. For "a]]]>" matched is 3, text_ is "a]]]" and the result is "a]".
        if (c == '>' && matched >= 2) {
            text_.resize(text_.size() - 2);
            return;
        }
        matched = c == ']' ? matched + 1 : 0;
        text_ += static_cast<char>(c);
    }
}

void XmlStream::read_text(int first) {
    text_.clear();
    int c = first;
    for (;;) {
        if (c == '&') {
            read_entity(text_);
        } else {
            text_ += static_cast<char>(c);
        }
        // The "<" is only peeked at, so the following next() finds it. At the end of input next()
        // then reports the elements still open.
        c = peek();
        if (c == '<' || c == -1) return;
        get();
    }
}

XmlStream::Token XmlStream::next() {
    if (pending_end_) {
        pending_end_ = false;
        // The name must be copied before pop_back() destroys the string it comes from.
        name_ = local_part(open_.back());
        open_.pop_back();
        return Token::End;
    }
    for (;;) {
        const int c = get();
        if (c == -1) {
            if (!open_.empty()) fail("неожиданный конец");
            if (!seen_root_) fail("нет корневого элемента");
            return Token::Eof;
        }
        if (c != '<') {
            if (open_.empty()) {
                // A byte-order mark before the root, blanks around it.
                if (is_blank(c) || (!seen_root_ && (c == 0xEF || c == 0xBB || c == 0xBF))) {
                    continue;
                }
                fail("текст вне корневого элемента");
            }
            // Text broken up by a comment or a CDATA section arrives as several Text tokens, each
            // replacing text_, so a caller that wants the whole content joins them.
            read_text(c);
            return Token::Text;
        }
        const int k = peek();
        if (k == '/') {
            get();
            read_end_tag();
            return Token::End;
        }
        if (k == '?') {
            skip_until("?>");
            continue;
        }
        if (k == '!') {
            get();
            if (peek() == '-') {
                get();
                if (get() != '-') fail("неверный комментарий");
                skip_until("-->");
                continue;
            }
            if (peek() == '[') {
                get();
                if (open_.empty()) fail("CDATA вне корневого элемента");
                text_.clear();
                read_cdata();
                return Token::Text;
            }
            throw std::runtime_error("Файл XLSX отклонён: часть «" + part_ +
                                     "» содержит объявление DOCTYPE, которое в книгах Excel "
                                     "не встречается");
        }
        read_start_tag();
        return Token::Start;
    }
}

}  // namespace tallyfern::io
