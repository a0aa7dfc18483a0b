// Phrase cleaning and the mode queries: a normalised phrase normalises to itself, cleaning and
// de-duplication keep only normalised non-empty phrases, and every mode gives a query.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "collector/core/phrases.h"
#include "collector/io/phrase_columns.h"
#include "fuzz/fuzz_support.h"

using namespace tallyfern;
using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    const std::string phrase = normalize_phrase(text);
    require(normalize_phrase(phrase) == phrase, "a normalised phrase normalises to itself");
    require(strip_text(phrase) == phrase, "a normalised phrase has no outer white space");
    // Trimming the raw text before normalising must give the same phrase as normalising it
    // directly.
    require(normalize_phrase(strip_text(text)) == phrase, "stripping first changes nothing");

    const auto lines = clean_phrases(text);
    for (const auto& line : lines) {
        require(!line.empty() && normalize_phrase(line) == line, "cleaned lines are phrases");
    }
    const DedupeResult unique = dedupe_phrases(lines);
    // For the lines a, a, b the result is two phrases and one duplicate, and 2 + 1 matches the 3
    // lines.
    require(unique.phrases.size() + unique.duplicates == lines.size(),
            "every line is kept or counted as a repeat");
    // The sum above would also hold if a repeat were kept and not counted, so a set, which
    // collapses equal strings, checks distinctness on its own.
    require(std::set<std::string>(unique.phrases.begin(), unique.phrases.end()).size() ==
                unique.phrases.size(),
            "no repeats are left");

    (void)strip_frequency_operators(text);
    for (const Mode mode : ALL_MODES) {
        (void)make_mode_query(phrase, mode);
        (void)make_mode_query(text, mode_name(mode));
    }
    // The input itself serves as the mode name here, and both outcomes are checked: a returned
    // query needs is_mode to accept the name, std::invalid_argument needs it to refuse. A failed
    // require aborts and does not throw, so the handler cannot hide it.
    try {
        (void)make_mode_query(phrase, text);
        require(is_mode(text), "only a mode name gives a query");
    } catch (const std::invalid_argument&) {
        require(!is_mode(text), "a mode name is not refused");
    }
    (void)io::is_phrase_header(text);
    return 0;
}
