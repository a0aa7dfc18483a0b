/*
 * Reads the phrases out of an XLSX workbook, which is a ZIP archive of XML parts. The archive is
 * opened once, and the package relationships lead to the workbook part, whose sheet list and own
 * relationships lead to the first worksheet and the shared strings. Each of those parts is
 * inflated in chunks and pushed through expat into a small handler that keeps just what the next
 * step needs. Shared strings must be loaded before the sheet is streamed, because cells refer to
 * them by index. Size limits apply to declared sizes, to the bytes inflated and to the text
 * collected, and a failure at any point leaves as an exception, so no partial list is returned.
 */
#include "collector/io/xlsx_reader.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "collector/core/json_text.h"
#include "collector/core/phrases.h"
#include "collector/io/phrase_columns.h"
#include "collector/io/text_codec.h"

namespace tallyfern::io {

namespace {

// Used both when the ZIP itself will not open and when it opens but holds no workbook part: to the
// user either case means that this is not an Excel file.
const std::string OPEN_FAILED =
    "Не удалось открыть XLSX: файл повреждён или не является книгой Excel";

// These helpers are [[noreturn]], so functions with a result, such as require() and cell_value(),
// can end a branch with them and need no dummy return.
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

// Serves element and attribute names alike: "x:row" gives "row", and "r:id" gives "id", which is
// how WorkbookReader finds a sheet's relationship id. A name without a colon comes back whole.
std::string_view local_name(std::string_view qualified) {
    const auto colon = qualified.rfind(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The result is a view into the argument, so it lives no longer than the text it was cut from.
// Text made of blanks alone gives an empty view.
std::string_view trim_blanks(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n";
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// ---- XML: expat, streaming ----------------------------------------------------------------
//
// Every part is streamed through expat in chunks, so memory stays bounded whatever the part's
// size. No workbook part carries a DOCTYPE, so one is refused outright: no entity is ever defined,
// let alone fetched, and only the predefined entities and character references are decoded.
// Names are read without namespace processing and their prefixes dropped, so "x:row" is "row".

// Deeper nesting than this never occurs in a workbook part.
constexpr int MAX_XML_DEPTH = 256;
// An int because expat takes buffer lengths as int; the count returned by a read is at most this,
// so the cast in parse() cannot overflow.
constexpr int XML_CHUNK_BYTES = 64 * 1024;

// The attributes of a start tag as expat gives them: name, value, name, value, ..., null.
class XmlAttributes {
  public:
    // Keeps expat's own array without copying it. The array and its strings are valid just during
    // the start-tag callback, so a handler must copy whatever it wants to keep.
    explicit XmlAttributes(const XML_Char** pairs) : pairs_(pairs) {}
    // The value of the first attribute with this local name.
    std::optional<std::string_view> get(std::string_view local) const {
        for (const XML_Char** p = pairs_; p[0] != nullptr; p += 2) {
            if (local_name(p[0]) == local) return std::string_view(p[1]);
        }
        return std::nullopt;
    }
    // A missing attribute and an empty one look the same here; use get() where the difference
    // matters.
    std::string_view value(std::string_view local) const { return get(local).value_or(""); }

  private:
    const XML_Char** pairs_;
};

// What a reader of one part does with its elements and text. Text may come in several pieces.
class XmlHandler {
  public:
    // Names arrive without their prefix, and the views passed to these methods die with the call.
    // An implementation may throw: XmlParser carries the exception out of expat and ends the
    // parse.
    virtual ~XmlHandler() = default;
    virtual void start(std::string_view name, const XmlAttributes& attributes) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view) {}
};

// Turns expat's codes into short Russian phrases for the user. The first group covers input that
// stops too early, as with a truncated part; codes without a case of their own share the general
// wording at the end.
std::string xml_error_text(XML_Error code) {
    switch (code) {
        case XML_ERROR_NO_ELEMENTS:
        case XML_ERROR_UNCLOSED_TOKEN:
        case XML_ERROR_PARTIAL_CHAR:
        case XML_ERROR_UNCLOSED_CDATA_SECTION:
            return "неожиданный конец";
        case XML_ERROR_TAG_MISMATCH:
            return "непарный закрывающий тег";
        case XML_ERROR_UNDEFINED_ENTITY:
            return "неизвестная сущность";
        case XML_ERROR_BAD_CHAR_REF:
            return "неверная ссылка на символ";
        case XML_ERROR_JUNK_AFTER_DOC_ELEMENT:
            return "текст вне корневого элемента";
        case XML_ERROR_DUPLICATE_ATTRIBUTE:
            return "повторный атрибут";
        case XML_ERROR_UNKNOWN_ENCODING:
        case XML_ERROR_INCORRECT_ENCODING:
            return "неизвестная кодировка";
        default:
            return "недопустимая конструкция";
    }
}

// Owns one expat parser for one part and forwards its events to an XmlHandler. Expat is finished
// after the final buffer, so each part needs a new object.
class XmlParser {
  public:
    XmlParser(std::string part, XmlHandler& handler)
        : part_(std::move(part)), handler_(handler), parser_(XML_ParserCreate(nullptr)) {
        if (!parser_) throw std::bad_alloc();
        XML_Parser p = parser_.get();
        // Expat hands this pointer back to every callback, so the object must stay at the same
        // address from here on; moving it would leave expat with a dangling pointer.
        XML_SetUserData(p, this);
        XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
        XML_SetStartDoctypeDeclHandler(p, &XmlParser::on_doctype);
        XML_SetElementHandler(p, &XmlParser::on_start, &XmlParser::on_end);
        XML_SetCharacterDataHandler(p, &XmlParser::on_text);
    }

    // Reads the whole part from `read` (bytes into a buffer, 0 at the end). Throws
    // std::runtime_error for malformed or refused XML, and whatever the handler or `read` throw.
    template <typename Read>
    void parse(Read&& read) {
        XML_Parser p = parser_.get();
        for (;;) {
            // Expat supplies the buffer and the reader inflates straight into it, which saves a
            // copy. Each XML_GetBuffer must be followed by XML_ParseBuffer before the next one is
            // asked for.
            void* buffer = XML_GetBuffer(p, XML_CHUNK_BYTES);
            if (buffer == nullptr) throw std::bad_alloc();
            const std::size_t n = read(static_cast<char*>(buffer), XML_CHUNK_BYTES);
            // The empty read is still passed to expat, marked as final. Without that call an
            // unclosed root element or a part with no elements would go unreported.
            const bool last = n == 0;
            if (XML_ParseBuffer(p, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
                XML_STATUS_OK) {
                // A handler's exception stopped the parser: that is the error to report.
                if (error_) std::rethrow_exception(error_);
                fail(xml_error_text(XML_GetErrorCode(p)) + ", строка " +
                     std::to_string(XML_GetCurrentLineNumber(p)));
            }
            if (last) return;
        }
    }

  private:
    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("Файл XLSX повреждён: ошибка разметки в части «" + part_ + "» (" +
                                 what + ")");
    }

    // Exceptions must not cross expat's C frames: a handler's is kept, the parser stopped, and
    // parse() throws it again.
    template <typename Body>
    static void guarded(void* user, Body&& body) {
        auto* self = static_cast<XmlParser*>(user);
        // Expat may still deliver a callback or two after XML_StopParser, for instance the end of
        // an empty element whose start failed. Ignoring them keeps the first exception and spares
        // the handler events it is not prepared for.
        if (self->error_) return;
        try {
            body(*self);
        } catch (...) {
            self->error_ = std::current_exception();
            // XML_FALSE makes the stop final rather than a pause, so XML_ParseBuffer returns an
            // error and parse() reaches its rethrow.
            XML_StopParser(self->parser_.get(), XML_FALSE);
        }
    }

    static void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*,
                                   int) {
        guarded(user, [](XmlParser& self) {
            throw std::runtime_error("Файл XLSX отклонён: часть «" + self.part_ +
                                     "» содержит объявление DOCTYPE, которое в книгах Excel "
                                     "не встречается");
        });
    }

    static void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attributes) {
        guarded(user, [&](XmlParser& self) {
            // Counted before the handler runs: 256 open elements pass, the 257th is refused. The
            // depth counters inside the handlers are separate from this one.
            if (++self.depth_ > MAX_XML_DEPTH) self.fail("слишком глубокая вложенность");
            self.handler_.start(local_name(name), XmlAttributes(attributes));
        });
    }

    static void XMLCALL on_end(void* user, const XML_Char* name) {
        guarded(user, [&](XmlParser& self) {
            --self.depth_;
            self.handler_.end(local_name(name));
        });
    }

    static void XMLCALL on_text(void* user, const XML_Char* text, int length) {
        guarded(user, [&](XmlParser& self) {
            self.handler_.text(std::string_view(text, static_cast<std::size_t>(length)));
        });
    }

    // XML_Parser is itself a pointer type, hence the remove_pointer_t in the unique_ptr that uses
    // this deleter.
    struct Free {
        void operator()(XML_Parser p) const { XML_ParserFree(p); }
    };

    std::string part_;
    // Not owned: the handler must outlive the parse, and it is where the result is left.
    XmlHandler& handler_;
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, Free> parser_;
    // The first exception thrown inside a callback, or null; once it is set, no further event
    // reaches the handler.
    std::exception_ptr error_;
    int depth_ = 0;
};

// One part of the archive, read in chunks with its size checked against the limits and against
// what the archive declares, so a lying header cannot make us inflate without end.
class PartReader {
  public:
    PartReader(zip_t* zip, zip_uint64_t index, std::string name, std::uint64_t limit,
               const XlsxLimits& limits)
        : name_(std::move(name)) {
        zip_stat_t st;
        zip_stat_init(&st);
        // The declared size is the bound that read() enforces later, so an entry that does not
        // state one is refused as damaged.
        if (zip_stat_index(zip, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
            fail_damaged("не удалось прочитать часть «" + name_ + "»");
        }
        declared_ = st.size;
        if (declared_ > limit) fail_bomb(name_);
        // Parts up to ratio_check_from skip this test, since short repetitive XML can compress
        // extremely well without being large. The max() avoids dividing by a compressed size of
        // zero. The division drops the fraction: 1050 bytes from 10 is a ratio of 105, and with a
        // limit of 105 that still passes.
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
    // Not copyable, because two objects would close the same zip_file_t.
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    std::size_t read(char* buffer, std::size_t capacity) {
        const zip_int64_t n = zip_fread(file_, buffer, capacity);
        if (n < 0) fail_damaged("не удалось распаковать часть «" + name_ + "»");
        total_ += static_cast<std::uint64_t>(n);
        // The declared size has already passed the limits, so holding the running total to it
        // holds the real output to them too. The check follows each chunk, so at most one chunk
        // beyond the declaration is ever inflated.
        if (total_ > declared_) fail_bomb(name_);
        return static_cast<std::size_t>(n);
    }

  private:
    std::string name_;
    zip_file_t* file_ = nullptr;
    std::uint64_t declared_ = 0;
    std::uint64_t total_ = 0;
};

// The opened ZIP file. It keeps a reference to the limits, which must therefore outlive it, and it
// must itself outlive every PartReader made from its handle.
class Archive {
  public:
    Archive(const std::filesystem::path& path, const XlsxLimits& limits) : limits_(limits) {
#ifdef _WIN32
        // The wide name, so that any folder name opens whatever the ANSI code page.
        zip_error_t error;
        zip_error_init(&error);
        if (zip_source_t* source = zip_source_win32w_create(path.c_str(), 0, 0, &error)) {
            zip_ = zip_open_from_source(source, ZIP_RDONLY, &error);
            // zip_open_from_source takes over the source only when it succeeds, so after a failure
            // the source still has to be freed here.
            if (zip_ == nullptr) zip_source_free(source);
        }
        zip_error_fini(&error);
#else
        int error = 0;
        zip_ = zip_open(path.c_str(), ZIP_RDONLY, &error);
#endif
        // Throwing from the constructor means the destructor does not run, so zip_discard is not
        // reached with a null handle.
        if (zip_ == nullptr) throw std::runtime_error(OPEN_FAILED);
    }
    ~Archive() {
        // Discarding closes the archive without writing anything back, which suits one opened
        // read-only.
        zip_discard(zip_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Part names are case-insensitive in a package.
    std::optional<zip_uint64_t> find(const std::string& name) const {
        // The exact spelling is tried first, so that it wins when two entries differ only in case.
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

    // Streams a part through the XML parser.
    void stream(const std::string& name, std::uint64_t limit, XmlHandler& handler) const {
        // Built before the parser, so a part that is absent or over its limit is refused before
        // any XML is read. Both objects are local, which closes the entry before the archive can
        // go away.
        PartReader part(zip_, require(name), name, limit, limits_);
        XmlParser parser(name, handler);
        parser.parse(
            [&part](char* buffer, std::size_t capacity) { return part.read(buffer, capacity); });
    }

    const XlsxLimits& limits() const {
        return limits_;
    }

  private:
    const XlsxLimits& limits_;
    zip_t* zip_ = nullptr;
};

// One entry of a .rels part. The target is kept as written, and part_of() turns it into an archive
// name.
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

// <Relationships><Relationship Id Type Target TargetMode/>...</Relationships>
class RelationshipsReader : public XmlHandler {
  public:
    void start(std::string_view name, const XmlAttributes& attributes) override {
        ++depth_;
        if (depth_ == 1) {
            in_root_ = name == "Relationships";
        } else if (depth_ == 2 && in_root_ && name == "Relationship") {
            Relationship rel;
            rel.type = attributes.value("Type");
            rel.target = attributes.value("Target");
            rel.external = attributes.value("TargetMode") == "External";
            // emplace leaves an existing key alone, so for a repeated Id the first entry stands.
            rels.emplace(attributes.value("Id"), std::move(rel));
        }
    }
    void end(std::string_view) override { --depth_; }

    std::map<std::string, Relationship> rels;

  private:
    int depth_ = 0;
    bool in_root_ = false;
};

std::map<std::string, Relationship> read_relationships(const Archive& archive,
                                                       const std::string& rels_part) {
    // An absent .rels part counts as having no relationships. For the package this leaves the
    // default workbook name in force; for the workbook it means that any listed sheet fails the
    // lookup by id.
    if (!archive.find(rels_part)) return {};
    RelationshipsReader reader;
    archive.stream(rels_part, archive.limits().max_whole_part, reader);
    // The explicit move is needed because rels is a member of a local object, which a plain return
    // would copy.
    return std::move(reader.rels);
}

struct SheetEntry {
    std::string name;
    std::string rel_id;
};

// The sheets of the workbook's first <sheets>, in workbook order.
class WorkbookReader : public XmlHandler {
  public:
    void start(std::string_view name, const XmlAttributes& attributes) override {
        ++depth_;
        if (depth_ == 1) {
            in_root_ = name == "workbook";
        } else if (depth_ == 2 && in_root_ && name == "sheets" && !seen_sheets_) {
            // seen_sheets_ stays set after the element closes, so a second <sheets> adds nothing,
            // while in_sheets_ is cleared by end().
            in_sheets_ = seen_sheets_ = true;
        } else if (depth_ == 3 && in_sheets_ && name == "sheet") {
            sheets.push_back(
                {std::string(attributes.value("name")), std::string(attributes.value("id"))});
        }
    }
    void end(std::string_view) override {
        // Tested before the decrement: at depth 2 the element now closing is a direct child of the
        // root, which is the level of <sheets>.
        if (depth_ == 2) in_sheets_ = false;
        --depth_;
    }

    std::vector<SheetEntry> sheets;

  private:
    int depth_ = 0;
    bool in_root_ = false;
    bool in_sheets_ = false;
    bool seen_sheets_ = false;
};

// The part a relationship points at, which must be inside the archive.
std::string part_of(const Relationship& rel, std::string_view source_part) {
    if (rel.external) fail_outside(rel.target);
    std::string part = resolve_part_target(source_part, rel.target);
    if (part.empty()) fail_outside(rel.target);
    return part;
}

// Compares the last segment of the type URI, so a type is recognised whatever namespace precedes
// it. The slash is required: ".../sharedStrings" matches "sharedStrings" but ".../mysharedStrings"
// does not. The strict size comparison keeps the index of that slash from going below zero.
bool type_is(std::string_view type, std::string_view last_segment) {
    return type.size() > last_segment.size() && type.ends_with(last_segment) &&
           type[type.size() - last_segment.size() - 1] == '/';
}

// Spreadsheet texts escape characters XML cannot carry as _xHHHH_ (and "_" itself as _x005F_).
std::string unescape_xstring(std::string_view s) {
    if (s.find("_x") == std::string_view::npos) return std::string(s);
    auto escape_at = [&s](std::size_t i) -> std::optional<char32_t> {
        // An escape takes exactly seven characters, so near the end of the text this length test
        // also guards the indexing after it.
        if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') {
            return std::nullopt;
        }
        unsigned value = 0;
        const auto [ptr, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, value, 16);
        // All four characters must be hex digits; from_chars stopping early, as in "_x00G1_",
        // leaves the text as it stands.
        if (ec != std::errc{} || ptr != s.data() + i + 6) return std::nullopt;
        return static_cast<char32_t>(value);
    };
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto unit = escape_at(i);
        if (!unit) {
            out += s[i++];
            continue;
        }
        char32_t cp = *unit;
        std::size_t used = 7;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            const auto low = escape_at(i + 7);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                out += s[i++];  // a lone half of a pair stays as written
                continue;
            }
            // Escapes hold UTF-16 units, so a character above U+FFFF needs two in a row.
            // "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and 14 characters
            // are consumed.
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
        // Stores where each text ends. After "ab", "" and "cde" the ends are 2, 2 and 5, so item 1
        // spans 2 to 2 and is empty, and item 2 spans 2 to 5.
        ends_.push_back(text_.size());
    }
    std::size_t size() const { return ends_.size(); }
    // The index must be below size(); cell_value() checks it first. The view points into the
    // shared buffer, so a later add() may invalidate it.
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }

  private:
    std::string text_;
    std::vector<std::size_t> ends_;
};

// Collects each <si> item as one string. Rich text splits an item into several <t> runs, which are
// joined in current_.
class SharedStringsReader : public XmlHandler {
  public:
    explicit SharedStringsReader(SharedStrings& strings) : strings_(strings) {}

    void start(std::string_view name, const XmlAttributes&) override {
        if (name == "si") {
            in_item_ = true;
            current_.clear();
        } else if (name == "rPh") {
            ++phonetic_;
        } else if (name == "t" && in_item_ && phonetic_ == 0) {
            in_text_ = true;
        }
    }
    void end(std::string_view name) override {
        if (name == "t") {
            in_text_ = false;
        } else if (name == "rPh") {
            --phonetic_;
        } else if (name == "si") {
            // Added even when empty, since cells refer to items by position and a skipped one
            // would shift all that follow. Unescaping waits until the item is complete because
            // expat may cut the text in the middle of an escape.
            strings_.add(unescape_xstring(current_));
            in_item_ = false;
        }
    }
    void text(std::string_view text) override {
        if (in_text_) current_ += text;
    }

  private:
    SharedStrings& strings_;
    bool in_item_ = false;
    bool in_text_ = false;
    int phonetic_ = 0;  // inside <rPh>: reading hints, not part of the text
    std::string current_;
};

SharedStrings read_shared_strings(const Archive& archive, const std::string& part) {
    SharedStrings strings;
    SharedStringsReader reader(strings);
    archive.stream(part, archive.limits().max_shared_strings_part, reader);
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

// Returns the largest size_t for text that is empty, not a plain number or too big. That value
// fails any "index < size" test, so the shared-string lookup needs no separate check, while the
// row code compares with it explicitly.
std::size_t parse_index(std::string_view text) {
    text = trim_blanks(text);
    std::size_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size() || text.empty()) {
        return static_cast<std::size_t>(-1);
    }
    return value;
}

// Turns the sheet's event stream into phrases. Cells of row 1 are held back until the row ends,
// because the header may stand in any of them; from then on the phrase column is known and each
// cell is handled as it closes. Rows are not stored, so memory grows with the phrases and not with
// the sheet.
class SheetReader : public XmlHandler {
  public:
    SheetReader(const SharedStrings& strings, std::string part, std::uint64_t max_phrase_bytes)
        : strings_(strings), part_(std::move(part)), max_text_bytes_(max_phrase_bytes) {}

    // Empties the reader, so call it once, after the whole sheet has been streamed.
    std::vector<std::string> take_phrases() { return std::move(phrases_); }

    void text(std::string_view text) override {
        if (in_value_) {
            value_ += text;
        } else if (in_inline_text_) {
            inline_ += text;
        }
    }

    void start(std::string_view name, const XmlAttributes& attributes) override {
        if (name == "sheetData") {
            in_data_ = true;
        } else if (in_data_ && name == "row") {
            std::size_t index = parse_index(attributes.value("r"));
            // A row with a missing, zero or unreadable number follows the one before it: after a
            // row numbered 5 it is row 6.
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
            if (const auto ref = attributes.get("r")) parse_cell_ref(*ref, column, row);
            // A cell without a usable reference sits right after the previous one: following "C1"
            // it gets column 4, stored as the zero-based index 3.
            if (column == 0) column = column_counter_ + 1;
            column_counter_ = column;
            cell_column_ = column - 1;
            // The attribute is optional, and a cell without it is numeric.
            cell_type_ = attributes.get("t").value_or("n");
            // State from the previous cell is cleared here, not at its end, so an empty <c/>
            // cannot inherit an older value.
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
            // Text inside <rPh> is a pronunciation hint and is left out, as in the shared strings.
            in_inline_text_ = true;
        }
    }

    void end(std::string_view name) override { on_end(name); }

  private:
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
            // The value can be interpreted only now, when all its pieces have arrived.
            on_cell();
        } else if (name == "row" && in_data_) {
            if (first_row_) on_first_row();
        }
    }

    // The cell's value as text, or nullopt for an empty cell.
    std::optional<std::string> cell_value() const {
        if (cell_type_ == "inlineStr") {
            // has_inline_ separates a cell with no <is> at all, which is empty, from one whose
            // <is> holds an empty string.
            if (!has_inline_) return std::nullopt;
            return unescape_xstring(inline_);
        }
        if (value_.empty()) return std::nullopt;
        if (cell_type_ == "s") {
            const std::size_t index = parse_index(value_);
            // Also covers a workbook without shared strings, where the table is empty and any such
            // reference counts as damage.
            if (index >= strings_.size()) {
                fail_damaged("ссылка на несуществующую строку в части «" + part_ + "»");
            }
            // Returned as it is: SharedStringsReader has already unescaped it, and doing so twice
            // would turn a literal "_x0041_" into "A".
            return std::string(strings_[index]);
        }
        if (cell_type_ == "str") return unescape_xstring(value_);
        if (cell_type_ == "e") return value_;
        if (cell_type_ == "b") {
            const auto text = trim_blanks(value_);
            // Only "0" and blanks mean false; any other content counts as true.
            return text == "0" || text.empty() ? "False" : "True";
        }
        if (cell_type_ == "d") {
            std::string text(trim_blanks(value_));
            // Puts a blank between the date and the time of an ISO value.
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
            std::string text = cell_value().value_or("");
            charge(text.size());
            first_cells_.emplace_back(cell_column_, std::move(text));
        } else if (cell_column_ == phrase_column_) {
            if (const auto value = cell_value()) add(*value);
        }
    }

    void on_first_row() {
        // The file may list cells out of order. Sorting by column makes the leftmost header win,
        // and the stable sort keeps file order among cells that claim the same column.
        std::stable_sort(first_cells_.begin(), first_cells_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [column, text] : first_cells_) {
            if (is_phrase_header(text)) {
                phrase_column_ = column;
                // The header row gives no phrases of its own; collecting starts with the next row.
                return;
            }
        }
        // No header: the first column, and the first cell is already a phrase.
        phrase_column_ = 0;
        for (const auto& [column, text] : first_cells_) {
            if (column == 0) add(text);
        }
    }

    // Text that normalises to nothing is dropped and costs nothing. Duplicates are kept, in sheet
    // order.
    void add(const std::string& text) {
        std::string phrase = normalize_phrase(text);
        if (phrase.empty()) return;
        charge(phrase.size());
        phrases_.push_back(std::move(phrase));
    }

    // The part limits alone do not bound the result, because many cells can point at one shared
    // string: 1000 short cells naming a text of 1,000,000 bytes would yield about 1 GB. The total
    // therefore covers first-row texts and phrases together, and is checked before a phrase is
    // stored.
    void charge(std::size_t bytes) {
        text_bytes_ += bytes;
        if (text_bytes_ > max_text_bytes_) {
            throw std::runtime_error(
                "Файл XLSX отклонён: текст его фраз занимает неправдоподобно много места "
                "(похоже на ZIP-бомбу)");
        }
    }

    // Not owned: the table must be complete before streaming starts and must outlive the reader.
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
    // Zero-based, like cell_column_, whereas the counters above are one-based.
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

// Literals with a point or an exponent go through double and format_real. Plain integers are
// handled as text, so one like 12345678901234567890, which a double cannot hold exactly, keeps all
// its digits. Anything else throws std::invalid_argument, which cell_value() reports as damage.
std::string xlsx_number_text(std::string_view literal) {
    std::string_view text = trim_blanks(literal);
    if (text.find_first_of(".eE") != std::string_view::npos) {
        // std::from_chars accepts a minus sign but no plus.
        if (text.starts_with('+')) text.remove_prefix(1);
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // Requires the whole literal to be consumed, so "1.5x" is refused. The test also holds for
        // out-of-range values, where from_chars still reports the end of the number.
        if (ptr != text.data() + text.size() || text.empty()) {
            throw std::invalid_argument("not a number");
        }
        if (ec == std::errc::result_out_of_range) {
            // Beyond the range of a double: infinity or zero, as a lenient parser gives.
            const bool negative = text.starts_with('-');
            const auto exponent = text.find_first_of("eE");
            // from_chars leaves the value untouched when out of range, so the sign of the exponent
            // decides: "1e-400" becomes zero, "-1e999" negative infinity.
            const bool tiny =
                exponent != std::string_view::npos && text.substr(exponent + 1).starts_with('-');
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
    const auto first_digit = text.find_first_not_of('0');
    // Leading zeros go: "007" becomes "7" and "-012" becomes "-12". A number made of zeros alone
    // loses its sign as well, so "-0" is "0".
    if (first_digit == std::string_view::npos) return "0";
    return (negative ? "-" : "") + std::string(text.substr(first_digit));
}

// Resolves a target against the folder of the part that names it; an empty result means refused.
// From "xl/workbook.xml", "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml" and "/xl/a.xml"
// gives "xl/a.xml". The result has no leading slash, as archive names are written.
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
            // There is nothing left to climb out of. From "xl/workbook.xml", "../a.xml" removes
            // "xl" and gives "a.xml", while "../../a.xml" arrives here on its second step.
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

    // The conventional location, kept when the package relationships name no main document.
    std::string workbook_part = "xl/workbook.xml";
    for (const auto& [id, rel] : read_relationships(archive, "_rels/.rels")) {
        if (type_is(rel.type, "officeDocument")) {
            workbook_part = part_of(rel, "");
            break;
        }
    }
    if (!archive.find(workbook_part)) throw std::runtime_error(OPEN_FAILED);

    WorkbookReader workbook;
    archive.stream(workbook_part, limits.max_whole_part, workbook);
    const auto rels = read_relationships(archive, rels_part_of(workbook_part));

    // The first worksheet in workbook order; chart sheets have no cells.
    std::string sheet_part;
    for (const auto& sheet : workbook.sheets) {
        const auto rel = rels.find(sheet.rel_id);
        // A sheet entry without a matching relationship stops the read instead of being skipped,
        // since moving on would silently return the phrases of another sheet.
        if (rel == rels.end()) fail_damaged("нет связи для листа «" + sheet.name + "»");
        if (rel->second.type.find("chartsheet") != std::string::npos) continue;
        sheet_part = part_of(rel->second, workbook_part);
        break;
    }
    if (sheet_part.empty()) throw std::runtime_error("В файле XLSX нет ни одного листа");
    // Checked before the shared strings are loaded, so a missing sheet is reported without first
    // inflating what may be a large part.
    archive.require(sheet_part);

    SharedStrings strings;
    for (const auto& [id, rel] : rels) {
        if (type_is(rel.type, "sharedStrings")) {
            const std::string part = part_of(rel, workbook_part);
            // The part may be absent, as in a workbook that has only numbers or inline text. The
            // table then stays empty, and trouble arises only if a cell refers to it.
            if (archive.find(part)) strings = read_shared_strings(archive, part);
            break;
        }
    }

    SheetReader reader(strings, sheet_part, limits.max_phrase_bytes);
    archive.stream(sheet_part, limits.max_sheet_part, reader);
    return reader.take_phrases();
}

}  // namespace tallyfern::io
