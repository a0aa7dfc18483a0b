/*
 * Extracts the phrases of one column from the first worksheet of an XLSX package. The path runs
 * from the package relationships to the workbook part, then through the workbook's own
 * relationships to the sheet and the shared strings. Small parts are loaded whole into a DOM,
 * while the strings and the sheet are streamed because they can be large. The shared strings must
 * be read before the sheet, whose cells refer to them by index. Size limits apply both to each
 * unpacked part and to the collected text, and a failure throws, so no partial list is returned.
 */
#include "collector/io/xlsx_reader.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <stdexcept>

#include "collector/core/json_text.h"
#include "collector/core/phrases.h"
#include "collector/io/phrase_columns.h"
#include "collector/io/text_codec.h"
#include "collector/io/xml_stream.h"

namespace tallyfern::io {

namespace {

const std::string OPEN_FAILED =
    "Не удалось открыть XLSX: файл повреждён или не является книгой Excel";

[[noreturn]] void fail_damaged(const std::string& detail) {
    throw std::runtime_error("Файл XLSX повреждён: " + detail);
}

[[noreturn]] void fail_bomb(const std::string& part) {
    throw std::runtime_error("Файл XLSX отклонён: часть «" + part +
                             "» распаковывается в подозрительно большой объём "
                             "(похоже на ZIP-бомбу)");
}

[[noreturn]] void fail_outside(std::string_view target) {
    throw std::runtime_error("Файл XLSX отклонён: ссылка «" + std::string(target) +
                             "» ведёт за пределы книги");
}

// Names are compared without their namespace prefix, because a file may choose its own: "x:sheet"
// and "sheet" both give "sheet".
std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// One part of the archive, read in chunks with its size checked against the limits and against
// what the archive declares, so a lying header cannot make us inflate without end.
class PartReader {
  public:
    // The declared size must be known, since both the limits here and the check in read() rest on
    // it. The file is opened last: if an earlier check throws, the destructor does not run, and
    // there is nothing to close yet.
    PartReader(zip_t* zip, zip_uint64_t index, std::string name, std::uint64_t limit,
               const XlsxLimits& limits)
        : name_(std::move(name)) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            fail_damaged("не удалось прочитать часть «" + name_ + "»");
        }
        declared_ = st.size;
        if (declared_ > limit) fail_bomb(name_);
        // The ratio is a whole-number division, with the compressed size raised to at least 1 to
        // avoid dividing by zero. Parts up to ratio_check_from are exempt, so a small, very
        // repetitive part is not refused.
        if ((st.valid & ZIP_STAT_COMP_SIZE) && declared_ > limits.ratio_check_from &&
            declared_ / std::max<std::uint64_t>(st.comp_size, 1) > limits.max_ratio) {
            fail_bomb(name_);
        }
        file_ = zip_fopen_index(zip, index, 0);
        if (file_ == nullptr) fail_damaged("не удалось распаковать часть «" + name_ + "»");
    }
    ~PartReader() {
        if (file_ != nullptr) zip_fclose(file_);
    }
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    std::uint64_t declared_size() const { return declared_; }

    // Returns 0 at the end of the part, which is what ends the loop in read_whole. The running
    // total is compared after each chunk, so a part that unpacks to more than it declared is
    // stopped within one buffer of the excess.
    std::size_t read(char* buffer, std::size_t capacity) {
        const zip_int64_t n = zip_fread(file_, buffer, capacity);
        if (n < 0) fail_damaged("не удалось распаковать часть «" + name_ + "»");
        total_ += static_cast<std::uint64_t>(n);
        if (total_ > declared_) fail_bomb(name_);
        return static_cast<std::size_t>(n);
    }

  private:
    std::string name_;
    zip_file_t* file_ = nullptr;
    std::uint64_t declared_ = 0;
    std::uint64_t total_ = 0;
};

// Owns the open zip handle for the whole read, which is why it cannot be copied. The limits are
// held by reference and must outlive the object; the part readers made inside its methods are gone
// before the handle is closed.
class Archive {
  public:
    Archive(const std::filesystem::path& path, const XlsxLimits& limits) : limits_(limits) {
#ifdef _WIN32
        // The wide name, so that any folder name opens whatever the ANSI code page.
        zip_error_t error;
        zip_error_init(&error);
        if (zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, 0, &error)) {
            // On success the archive takes over the source and frees it when closed. Only a failed
            // open leaves the source to be freed here.
            zip_ = zip_open_from_source(source, ZIP_RDONLY, &error);
            if (zip_ == nullptr) zip_source_free(source);
        }
        zip_error_fini(&error);
#else
        int error = 0;
        zip_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
#endif
        if (zip_ == nullptr) throw std::runtime_error(OPEN_FAILED);
    }
    ~Archive() {
        // Discarding closes the archive without trying to write anything back.
        zip_discard(zip_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Part names are case-insensitive in a package.
    std::optional<zip_uint64_t> find(const std::string& name) const {
        // An exact match is tried first, so if two entries differ only in case, the one spelled as
        // asked wins.
        zip_int64_t index = zip_name_locate(zip_, name.c_str(), 0);
        if (index < 0) index = zip_name_locate(zip_, name.c_str(), ZIP_FL_NOCASE);
        if (index < 0) return std::nullopt;
        return static_cast<zip_uint64_t>(index);
    }

    zip_uint64_t require(const std::string& name) const {
        const auto index = find(name);
        if (!index) fail_damaged("нет части «" + name + "»");
        return *index;
    }

    std::string read_whole(const std::string& name) const {
        PartReader part(zip_, require(name), name, limits_.max_whole_part, limits_);
        std::string data;
        // The reservation uses a size taken from the file, but the PartReader constructor has
        // already held it to max_whole_part.
        data.reserve(static_cast<std::size_t>(part.declared_size()));
        char buffer[16384];
        while (const std::size_t n = part.read(buffer, sizeof buffer)) data.append(buffer, n);
        return data;
    }

    // Streams a part through the XML pull parser.
    template <typename Handler>
    void stream(const std::string& name, std::uint64_t limit, Handler&& handler) const {
        PartReader part(zip_, require(name), name, limit, limits_);
        XmlStream xml(
            [&part](char* buffer, std::size_t capacity) { return part.read(buffer, capacity); },
            name);
        handler(xml);
    }

    const XlsxLimits& limits() const {
        return limits_;
    }

  private:
    const XlsxLimits& limits_;
    zip_t* zip_ = nullptr;
};

// Small parts (workbook, relationships) are parsed whole. pugixml never expands entities beyond
// the predefined ones; a DOCTYPE is refused anyway, since no workbook carries one.
pugi::xml_document parse_whole(const Archive& archive, const std::string& name) {
    const std::string data = archive.read_whole(name);
    pugi::xml_document doc;
    // The doctype flag is needed for the check below: with the default flags pugixml drops the
    // declaration without making a node. load_buffer keeps its own copy, so the document may
    // outlive the local string.
    const auto result =
        doc.load_buffer(data.data(), data.size(), pugi::parse_default | pugi::parse_doctype);
    if (!result) fail_damaged("ошибка разметки в части «" + name + "»");
    for (const auto node : doc.children()) {
        if (node.type() == pugi::node_doctype) {
            throw std::runtime_error("Файл XLSX отклонён: часть «" + name +
                                     "» содержит объявление DOCTYPE, которое в книгах Excel "
                                     "не встречается");
        }
    }
    return doc;
}

// Gives a null node when there is no match. A null node has no children, so lookups can be chained
// and a missing parent simply yields an empty result.
pugi::xml_node child_named(pugi::xml_node node, std::string_view local) {
    for (const auto child : node.children()) {
        if (child.type() == pugi::node_element && local_name(child.name()) == local) return child;
    }
    return {};
}

// The view points into the document's memory and is valid only while the document lives. A missing
// attribute and an empty one look the same to the caller.
std::string_view attribute_named(pugi::xml_node node, std::string_view local) {
    for (const auto attr : node.attributes()) {
        if (local_name(attr.name()) == local) return attr.value();
    }
    return {};
}

struct Relationship {
    std::string type;
    std::string target;
    bool external = false;
};

// "xl/workbook.xml" -> "xl/_rels/workbook.xml.rels"; "" (the package) -> "_rels/.rels".
std::string rels_part_of(std::string_view part) {
    const auto slash = part.rfind('/');
    const std::string_view folder =
        slash == std::string_view::npos ? std::string_view{} : part.substr(0, slash + 1);
    const std::string_view file = slash == std::string_view::npos ? part : part.substr(slash + 1);
    return std::string(folder) + "_rels/" + std::string(file) + ".rels";
}

std::map<std::string, Relationship> read_relationships(const Archive& archive,
                                                       const std::string& rels_part) {
    std::map<std::string, Relationship> rels;
    // A part without relationships is allowed and gives an empty map; the caller decides whether a
    // missing link is an error.
    if (!archive.find(rels_part)) return rels;
    const auto doc = parse_whole(archive, rels_part);
    const auto root = child_named(doc, "Relationships");
    for (const auto node : root.children()) {
        if (node.type() != pugi::node_element || local_name(node.name()) != "Relationship") {
            continue;
        }
        Relationship rel;
        rel.type = attribute_named(node, "Type");
        rel.target = attribute_named(node, "Target");
        rel.external = attribute_named(node, "TargetMode") == "External";
        // emplace keeps the first entry when an Id occurs twice. The map is sorted by Id, so loops
        // over it do not follow file order.
        rels.emplace(attribute_named(node, "Id"), std::move(rel));
    }
    return rels;
}

// The part a relationship points at, which must be inside the archive.
std::string part_of(const Relationship& rel, std::string_view source_part) {
    if (rel.external) fail_outside(rel.target);
    std::string part = resolve_part_target(source_part, rel.target);
    if (part.empty()) fail_outside(rel.target);
    return part;
}

// Compares only the last path segment of the type URI, so different namespace prefixes are
// accepted. The slash before it is required: a type ending in "/sharedStrings" matches, one ending
// in "/mySharedStrings" does not.
bool type_is(std::string_view type, std::string_view last_segment) {
    return type.size() > last_segment.size() && type.ends_with(last_segment) &&
           type[type.size() - last_segment.size() - 1] == '/';
}

// Spreadsheet texts escape characters XML cannot carry as _xHHHH_ (and "_" itself as _x005F_).
std::string unescape_xstring(std::string_view s) {
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    // An escape takes exactly seven characters. The check on ptr demands that all four digits are
    // hexadecimal, because from_chars alone would accept "00" out of "00zz".
    auto escape_at = [&s](std::size_t i) -> std::optional<char32_t> {
        if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') {
            return std::nullopt;
        }
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, value, 16);
        if (ec != std::errc{} || ptr != s.data() + i + 6) return std::nullopt;
        return static_cast<char32_t>(value);
    };
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    // One pass from left to right, and the output is not scanned again. That makes "_x005F_x000D_"
    // come out as the literal "_x000D_": the first seven characters give "_", and the remaining
    // "x000D_" no longer starts an escape.
    while (i < s.size()) {
        const auto unit = escape_at(i);
        if (!unit) {
            out += s[i++];
            continue;
        }
        char32_t cp = *unit;
        std::size_t used = 7;
        // Characters above U+FFFF are written as two escapes in a row, so "_xD83D__xDE00_" uses 14
        // characters and gives U+1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const auto low = escape_at(i + 7);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                out += s[i++];  // a lone half of a pair stays as written
                continue;
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            used = 14;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out += s[i++];
            continue;
        }
        append_utf8(out, cp);
        i += used;
    }
    return out;
}

// All shared strings in one buffer: a table of many short texts costs little more than the
// texts themselves.
class SharedStrings {
  public:
    void add(std::string_view text) {
        text_ += text;
        ends_.push_back(text_.size());
    }
    std::size_t size() const { return ends_.size(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }

  private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

SharedStrings read_shared_strings(const Archive& archive, const std::string& part) {
    SharedStrings strings;
    archive.stream(part, archive.limits().max_shared_strings_part, [&strings](XmlStream& xml) {
        bool in_item = false;
        bool in_text = false;
        int phonetic = 0;  // inside <rPh>: reading hints, not part of the text
        std::string current;
        for (auto token = xml.next(); token != XmlStream::Token::Eof; token = xml.next()) {
            if (token == XmlStream::Token::Text) {
                // An item may hold several text elements, one for each formatted run, and they are
                // joined into one string.
                if (in_text) current += xml.text();
            } else if (token == XmlStream::Token::Start) {
                if (xml.name() == "si") {
                    in_item = true;
                    current.clear();
                } else if (xml.name() == "rPh") {
                    ++phonetic;
                } else if (xml.name() == "t" && in_item && phonetic == 0) {
                    in_text = true;
                }
            } else {
                if (xml.name() == "t") {
                    in_text = false;
                } else if (xml.name() == "rPh") {
                    --phonetic;
                } else if (xml.name() == "si") {
                    // An entry is added even when the item has no text, because cells refer to
                    // strings by position and a skipped one would shift all that follow.
                    strings.add(unescape_xstring(current));
                    in_item = false;
                }
            }
        }
    });
    return strings;
}

// "C12" -> column 3, row 12 (1-based); zeros when the reference is malformed.
void parse_cell_ref(std::string_view ref, std::size_t& column, std::size_t& row) {
    column = 0;
    row = 0;
    std::size_t i = 0;
    std::size_t col = 0;
    while (i < ref.size() && i < 3) {
        char c = ref[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        col = col * 26 + static_cast<std::size_t>(c - 'A' + 1);
        ++i;
    }
    if (i == 0) return;
    std::size_t r = 0;
    const auto [ptr, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
    if (ec != std::errc{} || ptr != ref.data() + ref.size()) return;
    column = col;
    row = r;
}

// The largest size_t stands for "not a number". Callers can test for it, or rely on it being
// beyond any table size, as the shared string lookup does.
std::size_t parse_index(std::string_view text) {
    text = trim_blanks(text);
    std::size_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) {
        return static_cast<std::size_t>(-1);
    }
    return value;
}

// A state machine over the XML tokens: flags record which elements are open, text is gathered
// while a value or inline text is open, and a cell is evaluated at its end tag. The phrase column
// is settled when row 1 ends and used for the rows after it. The shared strings are held by
// reference and must outlive the reader.
class SheetReader {
  public:
    SheetReader(const SharedStrings& strings, std::string part, std::uint64_t max_phrase_bytes)
        : strings_(strings), part_(std::move(part)), max_text_bytes_(max_phrase_bytes) {}

    std::vector<std::string> read(XmlStream& xml) {
        for (auto token = xml.next(); token != XmlStream::Token::Eof; token = xml.next()) {
            if (token == XmlStream::Token::Start) {
                on_start(xml);
            } else if (token == XmlStream::Token::End) {
                on_end(xml.name());
            } else if (in_value_) {
                value_ += xml.text();
            } else if (in_inline_text_) {
                inline_ += xml.text();
            }
        }
        // The result is moved out while counters and flags stay as they are, so a reader serves
        // one sheet only.
        return std::move(phrases_);
    }

  private:
    void on_start(const XmlStream& xml) {
        const std::string_view name = xml.name();
        if (name == "sheetData") {
            in_data_ = true;
        } else if (in_data_ && name == "row") {
            std::size_t index = parse_index(xml.attribute("r").value_or(""));
            // A row without a usable number is taken to follow the previous one; numbering starts
            // at 1, so 0 counts as unusable.
            if (index == static_cast<std::size_t>(-1) || index == 0) index = row_counter_ + 1;
            row_counter_ = index;
            column_counter_ = 0;
            // The first row of the sheet is row 1 even when the file leaves it out.
            first_row_ = !seen_row_ && index == 1;
            if (!seen_row_) seen_row_ = true;
            first_cells_.clear();
        } else if (in_data_ && name == "c") {
            std::size_t column = 0;
            std::size_t row = 0;
            if (const auto ref = xml.attribute("r")) parse_cell_ref(*ref, column, row);
            // A cell without a usable reference sits right after the previous cell. After "C5" the
            // counter is 3, so the next bare cell is column 4, stored as the zero-based 3.
            if (column == 0) column = column_counter_ + 1;
            column_counter_ = column;
            cell_column_ = column - 1;
            cell_type_ = xml.attribute("t").value_or("n");
            // Everything gathered for the previous cell must be cleared here, or an empty cell
            // would inherit its neighbour's text.
            has_inline_ = false;
            value_.clear();
            inline_.clear();
            in_cell_ = true;
        } else if (in_cell_ && name == "v") {
            in_value_ = true;
        } else if (in_cell_ && name == "is") {
            in_inline_ = true;
            has_inline_ = true;
        } else if (in_inline_ && name == "rPh") {
            ++phonetic_;
        } else if (in_inline_ && name == "t" && phonetic_ == 0) {
            in_inline_text_ = true;
        }
    }

    void on_end(std::string_view name) {
        if (name == "sheetData") {
            in_data_ = false;
        } else if (name == "v") {
            in_value_ = false;
        } else if (name == "t") {
            in_inline_text_ = false;
        } else if (name == "rPh" && in_inline_) {
            --phonetic_;
        } else if (name == "is") {
            in_inline_ = false;
        } else if (name == "c" && in_cell_) {
            in_cell_ = false;
            on_cell();
        } else if (name == "row" && in_data_) {
            if (first_row_) on_first_row();
        }
    }

    // The cell's value as text, or nullopt for an empty cell.
    std::optional<std::string> cell_value() const {
        // Inline strings come first because they keep their text outside the value element, and
        // the empty-value test below would drop them.
        if (cell_type_ == "inlineStr") {
            if (!has_inline_) return std::nullopt;
            return unescape_xstring(inline_);
        }
        if (value_.empty()) return std::nullopt;
        if (cell_type_ == "s") {
            const std::size_t index = parse_index(value_);
            // This also catches an index that is not a number, since parse_index then gives the
            // largest size_t. It fails too when the workbook has no shared strings at all.
            if (index >= strings_.size()) {
                fail_damaged("ссылка на несуществующую строку в части «" + part_ + "»");
            }
            return std::string(strings_[index]);
        }
        if (cell_type_ == "str") return unescape_xstring(value_);
        if (cell_type_ == "e") return value_;
        if (cell_type_ == "b") {
            const auto text = trim_blanks(value_);
            return text == "0" || text.empty() ? "False" : "True";
        }
        if (cell_type_ == "d") {
            std::string text(trim_blanks(value_));
            std::replace(text.begin(), text.end(), 'T', ' ');
            return text;
        }
        try {
            return xlsx_number_text(value_);
        } catch (const std::invalid_argument&) {
            fail_damaged("неверное число «" + value_ + "» в части «" + part_ + "»");
        }
    }

    // Only the cells that can matter are turned into text: the first row (it may hold the
    // header) and the phrase column.
    void on_cell() {
        if (first_row_) {
            // An empty cell is kept as an empty string, which is harmless: it is neither added as
            // a phrase nor able to shift the others, as each cell carries its column.
            std::string text = cell_value().value_or("");
            charge(text.size());
            first_cells_.emplace_back(cell_column_, std::move(text));
        } else if (cell_column_ == phrase_column_) {
            if (const auto value = cell_value()) add(*value);
        }
    }

    // Runs at the end of the row, because the header may be in any column and cells may come out
    // of order. After sorting, the leftmost recognised header wins and the whole row is left out
    // of the phrases.
    void on_first_row() {
        std::stable_sort(first_cells_.begin(), first_cells_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [column, text] : first_cells_) {
            if (is_phrase_header(text)) {
                phrase_column_ = column;
                return;
            }
        }
        // No header: the first column, and the first cell is already a phrase.
        phrase_column_ = 0;
        for (const auto& [column, text] : first_cells_) {
            if (column == 0) add(text);
        }
    }

    void add(const std::string& text) {
        std::string phrase = normalize_phrase(text);
        if (phrase.empty()) return;
        charge(phrase.size());
        phrases_.push_back(std::move(phrase));
    }

    // Counts the text produced, not the size of the sheet part. Many short cells can point at the
    // same long shared string, so a small part may still expand into a great deal of text.
    void charge(std::size_t bytes) {
        text_bytes_ += bytes;
        if (text_bytes_ > max_text_bytes_) {
            throw std::runtime_error(
                "Файл XLSX отклонён: текст его фраз занимает неправдоподобно много места "
                "(похоже на ZIP-бомбу)");
        }
    }

    const SharedStrings& strings_;
    std::string part_;
    std::uint64_t max_text_bytes_ = 0;
    std::uint64_t text_bytes_ = 0;
    std::vector<std::string> phrases_;

    bool in_data_ = false;
    bool seen_row_ = false;
    bool first_row_ = false;
    std::size_t row_counter_ = 0;
    std::size_t column_counter_ = 0;
    std::size_t phrase_column_ = 0;
    std::vector<std::pair<std::size_t, std::string>> first_cells_;

    bool in_cell_ = false;
    std::size_t cell_column_ = 0;
    std::string cell_type_;
    std::string value_;
    bool in_value_ = false;
    bool in_inline_ = false;
    bool has_inline_ = false;
    bool in_inline_text_ = false;
    int phonetic_ = 0;
    std::string inline_;
};

}  // namespace

// Literals with a point or an exponent go through a double, while plain integers stay text. A long
// number such as 12345678901234567890 thus keeps all its digits, which a double could not hold.
std::string xlsx_number_text(std::string_view literal) {
    std::string_view text = trim_blanks(literal);
    if (text.find_first_of(".eE") != std::string_view::npos) {
        if (text.starts_with('+')) text.remove_prefix(1);
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole literal must be consumed. The test comes before the range check, because
        // from_chars also moves ptr past a number that is well formed but out of range.
        if (ptr != text.data() + text.size() || text.empty()) {
            throw std::invalid_argument("not a number");
        }
        if (ec == std::errc::result_out_of_range) {
            // Beyond the range of a double: infinity or zero, as a lenient parser gives.
            const bool negative = text.starts_with('-');
            const auto exponent = text.find_first_of("eE");
            const bool tiny =
                exponent != std::string_view::npos && text.substr(exponent + 1).starts_with('-');
            // For example, "1e999" becomes infinity and "1e-999" becomes zero.
            value = tiny ? 0.0 : HUGE_VAL;
            if (negative) value = -value;
        } else if (ec != std::errc{}) {
            throw std::invalid_argument("not a number");
        }
        return format_real(value);
    }
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        throw std::invalid_argument("not a number");
    }
    // Leading zeros are dropped: "-007" gives "-7". Zero loses its sign, so "-0" gives "0".
    const auto first_digit = text.find_first_not_of('0');
    if (first_digit == std::string_view::npos) return "0";
    return (negative ? "-" : "") + std::string(text.substr(first_digit));
}

// Returns a path without a leading slash, the form in which archive entries are looked up, or an
// empty string when the target cannot be used. From "xl/workbook.xml", "worksheets/sheet1.xml"
// gives "xl/worksheets/sheet1.xml" and "/xl/a.xml" gives "xl/a.xml".
std::string resolve_part_target(std::string_view source_part, std::string_view target) {
    // A scheme, a drive or a backslash path always points out of the package.
    if (target.empty() || target.find_first_of(":\\") != std::string_view::npos) return {};
    std::string joined;
    if (target.front() == '/') {
        joined = target;
    } else {
        const auto slash = source_part.rfind('/');
        if (slash != std::string_view::npos) joined = source_part.substr(0, slash + 1);
        joined += target;
    }
    std::vector<std::string_view> segments;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view segment = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // Climbing above the root is refused instead of being clamped: from "xl/workbook.xml",
            // "../a.xml" gives "a.xml", but "../../a.xml" gives an empty result.
            if (segments.empty()) return {};
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }
    std::string part;
    for (const auto segment : segments) {
        if (!part.empty()) part += '/';
        part += segment;
    }
    return part;
}

std::vector<std::string> read_xlsx_phrases(const std::filesystem::path& path,
                                           const XlsxLimits& limits) {
    const Archive archive(path, limits);

    // The usual location serves as the fallback when the package relationships are absent or name
    // no workbook.
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : read_relationships(archive, "_rels/.rels")) {
        if (type_is(rel.type, "officeDocument")) {
            workbook_part = part_of(rel, "");
            break;
        }
    }
    if (!archive.find(workbook_part)) throw std::runtime_error(OPEN_FAILED);

    const auto workbook = parse_whole(archive, workbook_part);
    const auto rels = read_relationships(archive, rels_part_of(workbook_part));

    // The first worksheet in workbook order; chart sheets have no cells.
    std::string sheet_part;
    const auto sheets = child_named(child_named(workbook, "workbook"), "sheets");
    for (const auto sheet : sheets.children()) {
        if (sheet.type() != pugi::node_element || local_name(sheet.name()) != "sheet") continue;
        // The sheet's link attribute is normally written "r:id"; matching the local name finds it
        // under any prefix and does not confuse it with "sheetId".
        const auto rel = rels.find(std::string(attribute_named(sheet, "id")));
        if (rel == rels.end()) {
            fail_damaged("нет связи для листа «" + std::string(attribute_named(sheet, "name")) +
                         "»");
        }
        if (rel->second.type.find("chartsheet") != std::string::npos) continue;
        sheet_part = part_of(rel->second, workbook_part);
        break;
    }
    if (sheet_part.empty()) throw std::runtime_error("В файле XLSX нет ни одного листа");
    // Fails early, before the shared strings are unpacked for a sheet that is not there.
    archive.require(sheet_part);

    SharedStrings strings;
    for (const auto& [id, rel] : rels) {
        if (type_is(rel.type, "sharedStrings")) {
            const std::string part = part_of(rel, workbook_part);
            // A missing strings part is not an error by itself, as a sheet may hold only numbers
            // or inline text. A cell that does refer to a shared string then fails in cell_value.
            if (archive.find(part)) strings = read_shared_strings(archive, part);
            break;
        }
    }

    SheetReader reader(strings, sheet_part, limits.max_phrase_bytes);
    std::vector<std::string> phrases;
    archive.stream(sheet_part, limits.max_sheet_part,
                   [&](XmlStream& xml) { phrases = reader.read(xml); });
    return phrases;
}

}  // namespace tallyfern::io
