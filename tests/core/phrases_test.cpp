#include "collector/core/phrases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <random>
#include <regex>
#include <unordered_set>

#include "collector/core/cells.h"
#include "collector/core/jobs.h"
#include "collector/core/ladder.h"
#include "collector/core/phrase_index.h"
#include "collector/core/timestamps.h"

namespace tallyfern {
namespace {

const std::string Q = "\"";

TEST(Phrases, ConstantsKeepCanonicalModeOrder) {
    EXPECT_EQ(MODES[0], "base");
    EXPECT_EQ(MODES[1], "phrase");
    EXPECT_EQ(MODES[2], "exact");
    for (std::size_t i = 0; i < MODES.size(); ++i) {
        EXPECT_EQ(MODE_LABELS[i].first, MODES[i]);
        EXPECT_EQ(MODE_COLUMNS[i].first, MODES[i]);
    }
    EXPECT_EQ(mode_label("phrase"), "Фразовая");
    EXPECT_EQ(mode_column("exact"), "exact_frequency");
    EXPECT_EQ(mode_label("broad"), "");
    // The enum and the stored names map one to one, in the same order.
    for (std::size_t i = 0; i < ALL_MODES.size(); ++i) {
        EXPECT_EQ(mode_name(ALL_MODES[i]), MODES[i]);
        EXPECT_EQ(mode_from_name(MODES[i]), ALL_MODES[i]);
        EXPECT_EQ(mode_label(ALL_MODES[i]), MODE_LABELS[i].second);
    }
    EXPECT_FALSE(mode_from_name("broad").has_value());
    EXPECT_EQ(modes_from_names({"exact", "broad", "base"}),
              (std::vector<Mode>{Mode::Exact, Mode::Base}));
    ASSERT_EQ(PERIODS.size(), 1u);
    EXPECT_EQ(PERIODS[0].first, "Год");
    EXPECT_EQ(PERIODS[0].second, "year");
}

TEST(Phrases, NormalizeCollapsesUnicodeWhitespace) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"  a \t b  ", "a b"},
        {"", ""},
        {" \t\r\n ", ""},
        {"Привет   Мир", "Привет Мир"},            // case and Cyrillic kept
        {"a\u00A0b", "a b"},                       // no-break space
        {"\u3000x\u2003\u2009y\u2028", "x y"},     // ideographic, em, thin, line separator
        {"a\u202F\u205F\u1680b\u0085c", "a b c"},  // narrow nbsp, math space, ogham, NEL
        {"a\x1c\x1f\x0b\x0c b", "a b"},            // separators and vertical whitespace
        {"a\u200Bb", "a\u200Bb"},                  // zero-width space is not whitespace
        {"\uFEFFa", "\uFEFFa"},                    // nor is the byte-order mark
        {"a\u180Eb", "a\u180Eb"},                  // nor the Mongolian vowel separator
        {"a \xFF  b\xC3", "a \xFF b\xC3"},         // undecodable bytes are kept
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_phrase(c.in), c.out) << c.in;
    EXPECT_EQ(strip_text("\u00A0 a  b \t"), "a  b");
    EXPECT_EQ(strip_text(" \u2003 "), "");
}

// A text is plain when normalising leaves it as it is and it has no quote or "!". Each piece is
// put at every byte offset of fillers long enough to cross the sixteen-byte steps the check
// takes, so that it is found at the start, middle and end of a step and in the last one.
TEST(Phrases, PlainTextsAreFoundWhereverTheBreakingByteIs) {
    // Spaces, quote and "!"; then other bytes and letters that must let a text be plain.
    std::vector<std::string> pieces = {" ", "  ", "\t", "\x1F", "\"", "!", "\xC2\xA0"};
    for (const char* space : {"\xE2\x80\x83", "\xE2\x80\xA8", "\xE3\x80\x80"})
        pieces.push_back(space);
    for (const char* letter :
         {"\xC2\xA9", "\xE0\xA0\x80", "\xE1\x9A\xA0", "\xE2\x82\xAC", "\xE3\x80\x82", "я", "+"})
        pieces.push_back(letter);
    const auto plain = [](const std::string& text) {
        return normalize_phrase(text) == text && text.find_first_of("\"!") == std::string::npos;
    };
    for (const std::string filler : {"a", "ж"}) {
        for (std::size_t before = 0; before < 40; ++before) {
            for (const std::string& piece : pieces) {
                std::string text;
                for (std::size_t i = 0; i < before; ++i) text += filler;
                text += piece;
                // The piece last, then with fillers after it.
                EXPECT_EQ(core_detail::is_plain(text), plain(text)) << text;
                for (std::size_t i = 0; i < 40 - before; ++i) text += filler;
                EXPECT_EQ(core_detail::is_plain(text), plain(text)) << text;
            }
        }
    }
}

TEST(Phrases, CleanPhrasesSplitsLinesAndJoinsCells) {
    EXPECT_EQ(clean_phrases("a\r\nb\r\r\n  \n\tc\td  \rd"),
              (std::vector<std::string>{"a", "b", "c d", "d"}));
    EXPECT_TRUE(clean_phrases("").empty());
    EXPECT_TRUE(clean_phrases("\n\n \u00A0\n").empty());
}

TEST(Phrases, DedupeKeepsFirstNormalisedOccurrence) {
    // On one thread and split in parts (large lists are), the same result.
    for (const unsigned parts : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(parts);
        const auto result =
            dedupe_phrases_in_parts({"a", " a ", "", "  ", "b", "A", "a\tb", "a b", "a"}, parts);
        EXPECT_EQ(result.phrases, (std::vector<std::string>{"a", "b", "A", "a b"}));
        EXPECT_EQ(result.duplicates, 3u);  // empty items are not duplicates

        // Many phrases: every first occurrence kept in order, every repeat counted.
        std::vector<std::string> many;
        std::vector<std::string> expected;
        std::unordered_set<std::string> distinct;
        for (int i = 0; i < 20000; ++i) {
            const std::string p = "фраза " + std::to_string((i * 7919) % 13001);
            many.push_back(i % 3 ? p : i % 5 ? "  " + p + "\t" : "");
            if (i % 3 == 0 && i % 5 == 0) continue;
            if (distinct.insert(p).second) expected.push_back(p);
        }
        const auto big = dedupe_phrases_in_parts(many, parts);
        EXPECT_EQ(big.phrases, expected);
        EXPECT_EQ(big.duplicates, many.size() - (many.size() / 15 + 1) - expected.size());

        const auto none = dedupe_phrases_in_parts({}, parts);
        EXPECT_TRUE(none.phrases.empty());
        EXPECT_EQ(none.duplicates, 0u);
    }
    EXPECT_EQ(dedupe_phrases({"b", "a", "b"}).phrases, (std::vector<std::string>{"b", "a"}));
}

TEST(Phrases, DedupeNormalisesWhitespaceAnywhereInLongPhrases) {
    // Long phrases are checked sixteen bytes at a time; whitespace on either side of such a
    // boundary, and characters that only look like it, must be judged as normalize_phrase does.
    const std::string base = "купить окна пвх";  // 15 letters and spaces, 27 bytes
    const std::string cases[] = {
        base + "  москва",                                // double space inside the second block
        "okna plastikovye" + std::string("  ") + "cena",  // double space right at byte 16
        "okna plastikovy " + std::string(" ") + "cena",   // byte 15 and 16 both spaces
        base + "\xC2\xA0" + "дёшево",                     // no-break space
        base + "\xE3\x80\x80" + "дёшево",                 // ideographic space
        base + "\xE2\x80\x82" + "дёшево",                 // en space
        base + "\xE2\x80\x8B" + "дёшево",                 // zero-width space: not whitespace, stays
        base + "\x1C" + "дёшево",                         // an ASCII separator counts as whitespace
        base + "\x01" + "дёшево",  // a control character that is not whitespace
        base + " \t дёшево",
        base + " дёшево купить недорого",  // already normalised
    };
    for (const unsigned parts : {1u, 3u}) {
        for (const auto& phrase : cases) {
            SCOPED_TRACE(phrase);
            const auto result = dedupe_phrases_in_parts({phrase}, parts);
            EXPECT_EQ(result.phrases, std::vector<std::string>{normalize_phrase(phrase)});
        }
    }
}

TEST(Phrases, StripFrequencyOperators) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a +b -c", "a +b -c"},
        {Q + "!a !b" + Q, "a b"},
        {"a +!b -!c", "a +b -c"},
        {"!!a", "!a"},              // only one "!" goes
        {Q + "!a" + " b", "!a b"},  // quote removed after the "!" rules
        {Q + Q, ""},
        {Q, ""},
        {"  " + Q + " a   b " + Q + " ", "a b"},
        {"a [b c] (d|e)", "a [b c] (d|e)"},               // no other operators
        {"a " + Q + "b" + Q + "c" + Q, "a b" + Q + "c"},  // inner quotes stay
        {"!" + Q + Q + " a", "a"},                        // token reduced to nothing is dropped
        {"+ -", "+ -"},
        {"Купить !Слона", "Купить Слона"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_frequency_operators(c.in), c.out) << c.in;
}

TEST(Phrases, ModeQueries) {
    struct Case {
        std::string keyword, base, phrase, exact;
    };
    const Case cases[] = {
        {"a +b -c", "a +b -c", Q + "a +b -c" + Q, Q + "!a +!b -!c" + Q},
        {Q + "!a !b" + Q, "a b", Q + "a b" + Q, Q + "!a !b" + Q},
        {"a +!b", "a +b", Q + "a +b" + Q, Q + "!a +!b" + Q},
        {"a [b c]", "a [b c]", Q + "a [b c]" + Q, Q + "!a ![b !c]" + Q},
        {Q + Q, "", Q + Q, Q + Q},
        {"!!a b", "!a b", Q + "!a b" + Q, Q + "!a !b" + Q},
        {"a + -", "a + -", Q + "a + -" + Q, Q + "!a !+ !-" + Q},
        {Q + "!a" + " b", "!a b", Q + "!a b" + Q, Q + "!a !b" + Q},
        {"  купить   слона ", "купить слона", Q + "купить слона" + Q, Q + "!купить !слона" + Q},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_mode_query(c.keyword, "base"), c.base) << c.keyword;
        EXPECT_EQ(make_mode_query(c.keyword, "phrase"), c.phrase) << c.keyword;
        EXPECT_EQ(make_mode_query(c.keyword, "exact"), c.exact) << c.keyword;
    }
    // A query is recognised as a phrase's own exactly when it is the one built from it: every
    // case's queries, and near misses of them, against every case's phrase.
    std::vector<std::string> queries;
    for (const auto& c : cases) {
        for (const std::string& q : {c.base, c.phrase, c.exact}) {
            queries.push_back(q);
            if (q.empty()) continue;
            queries.push_back(q.substr(0, q.size() - 1));
            queries.push_back(q + " ");
            queries.push_back(q.substr(1));
            if (const auto bang = q.find('!'); bang != std::string::npos)
                queries.push_back(std::string(q).erase(bang, 1));
            if (const auto space = q.find(' '); space != std::string::npos)
                queries.push_back(std::string(q).insert(space, " "));
        }
    }
    for (const auto& c : cases) {
        const std::string plain = strip_frequency_operators(c.keyword);
        for (const Mode mode : ALL_MODES) {
            std::string built;
            core_detail::append_query(built, plain, mode);
            for (const auto& q : queries)
                EXPECT_EQ(core_detail::matches_query(q, plain, mode), q == built)
                    << plain << " | " << mode_name(mode) << " | " << q;
        }
    }
    try {
        make_mode_query("a", "broad");
        FAIL() << "unknown mode accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Unknown mode: broad");
    }
}

// A job with its texts owned, for expected lists.
struct JobText {
    Mode mode;
    std::string source, query;
    bool operator==(const JobText&) const = default;
};

void PrintTo(const JobText& job, std::ostream* os) {
    *os << mode_name(job.mode) << " | " << job.source << " | " << job.query;
}

std::vector<JobText> texts_of(const JobList& jobs) {
    std::vector<JobText> out;
    for (const Job& job : jobs)
        out.push_back({job.mode, std::string(job.source), std::string(job.query)});
    return out;
}

TEST(Phrases, JobsAreModeMajorAndSkipRepeatedQueries) {
    const std::vector<std::string> keywords = {"a b", Q + "a b" + Q, "!a !b", "c"};
    const auto jobs = make_jobs(keywords, {Mode::Base, Mode::Phrase, Mode::Exact});
    const std::vector<JobText> expected = {
        {Mode::Base, "a b", "a b"},
        {Mode::Base, "c", "c"},
        {Mode::Phrase, "a b", Q + "a b" + Q},
        {Mode::Phrase, "c", Q + "c" + Q},
        {Mode::Exact, "a b", Q + "!a !b" + Q},
        {Mode::Exact, "c", Q + "!c" + Q},
    };
    EXPECT_EQ(texts_of(jobs), expected);
    EXPECT_EQ(jobs[4].key(), "exact\t" + Q + "!a !b" + Q);
    // Code points are counted once, when the job is made.
    EXPECT_EQ(jobs[4].query_chars, 7u);
    // A clean keyword is its own base query: the job points at the list, nothing is copied.
    EXPECT_EQ(jobs[0].source.data(), keywords[0].data());
    EXPECT_EQ(jobs[0].query.data(), keywords[0].data());
    // A copy of the list keeps the query texts alive after the original is gone.
    JobList copy;
    {
        const JobList original = make_jobs(keywords, {Mode::Exact});
        copy = original;
    }
    EXPECT_EQ(copy[0].query, Q + "!a !b" + Q);

    // A keyword repeated across modes is independent per mode.
    EXPECT_EQ(make_jobs({"x", "+x"}, {Mode::Exact}).size(), 2u);
    EXPECT_EQ(texts_of(make_jobs({"a", "!a"}, {Mode::Base, Mode::Exact})),
              (std::vector<JobText>{{Mode::Base, "a", "a"}, {Mode::Exact, "a", Q + "!a" + Q}}));
    // "!!a" keeps one "!", so its exact query meets that of "a" while the others differ.
    EXPECT_EQ(texts_of(make_jobs({"a", "!!a", "b"}, {Mode::Base, Mode::Phrase, Mode::Exact})),
              (std::vector<JobText>{{Mode::Base, "a", "a"},
                                    {Mode::Base, "!!a", "!a"},
                                    {Mode::Base, "b", "b"},
                                    {Mode::Phrase, "a", Q + "a" + Q},
                                    {Mode::Phrase, "!!a", Q + "!a" + Q},
                                    {Mode::Phrase, "b", Q + "b" + Q},
                                    {Mode::Exact, "a", Q + "!a" + Q},
                                    {Mode::Exact, "b", Q + "!b" + Q}}));
    EXPECT_EQ(texts_of(make_jobs({"x !!y", "x y", "+x", "+!x", "-"}, {Mode::Exact})),
              (std::vector<JobText>{{Mode::Exact, "x !!y", Q + "!x !y" + Q},
                                    {Mode::Exact, "+x", Q + "+!x" + Q},
                                    {Mode::Exact, "-", Q + "!-" + Q}}));
    // The source stays as written; the query is built from the cleaned phrase.
    EXPECT_EQ(texts_of(make_jobs({" a\u00A0 b ", "a b"}, {Mode::Base, Mode::Phrase})),
              (std::vector<JobText>{{Mode::Base, " a\u00A0 b ", "a b"},
                                    {Mode::Phrase, " a\u00A0 b ", Q + "a b" + Q}}));
    EXPECT_TRUE(make_jobs({}, {Mode::Exact}).empty());
    EXPECT_TRUE(make_jobs({"a"}, {}).empty());
}

TEST(Phrases, JobsMatchTheOneKeyPerModeRule) {
    // Random keywords full of operators against the rule written out plainly: a job per mode
    // and keyword unless its key was produced before.
    const std::vector<std::string> tokens = {"a",   "!a",        "!!a", "+a", "-a",    "+!a",
                                             "-!a", Q + "a" + Q, "b",   "[b", "b]",    "+",
                                             "-",   Q,           "ж",   "!ж", Q + "!ж"};
    const std::vector<std::string> spaces = {" ", "  ", "\t", "\u00A0"};
    std::mt19937 rng(5);
    std::vector<std::string> keywords;
    for (int i = 0; i < 3000; ++i) {
        std::string k = rng() % 4 ? "" : " ";
        const int n = 1 + static_cast<int>(rng() % 3);
        for (int t = 0; t < n; ++t) {
            if (t) k += spaces[rng() % spaces.size()];
            k += tokens[rng() % tokens.size()];
        }
        keywords.push_back(k);
    }
    const std::vector<std::vector<Mode>> mode_lists = {{Mode::Base, Mode::Phrase, Mode::Exact},
                                                       {Mode::Exact},
                                                       {Mode::Phrase, Mode::Exact},
                                                       {Mode::Base}};
    std::deque<std::string> queries;  // the texts the expected jobs point to
    for (const auto& modes : mode_lists) {
        std::vector<Job> expected;
        std::unordered_set<std::string> keys;
        for (const auto& mode : modes) {
            for (const auto& k : keywords) {
                Job job{mode, k, queries.emplace_back(make_mode_query(k, mode))};
                if (keys.insert(job.key()).second) expected.push_back(job);
            }
        }
        EXPECT_EQ(make_jobs(keywords, modes), expected) << modes.size();
        // Visiting the jobs without making them goes through the same ones in the same order.
        std::vector<Job> visited;
        ListJobs(keywords, modes).visit([&](Mode mode, std::size_t i) {
            visited.emplace_back(mode, keywords[i],
                                 queries.emplace_back(make_mode_query(keywords[i], mode)));
        });
        EXPECT_EQ(visited, expected) << modes.size();
        // Without any "!" word the exact queries take the shortcut; they must agree as well.
        std::vector<std::string> tame;
        for (const auto& k : keywords) {
            if (strip_frequency_operators(k).find('!') == std::string::npos) tame.push_back(k);
        }
        expected.clear();
        keys.clear();
        for (const auto& mode : modes) {
            for (const auto& k : tame) {
                Job job{mode, k, queries.emplace_back(make_mode_query(k, mode))};
                if (keys.insert(job.key()).second) expected.push_back(job);
            }
        }
        EXPECT_EQ(make_jobs(tame, modes), expected) << modes.size();
        visited.clear();
        ListJobs(tame, modes).visit([&](Mode mode, std::size_t i) {
            visited.emplace_back(mode, tame[i],
                                 queries.emplace_back(make_mode_query(tame[i], mode)));
        });
        EXPECT_EQ(visited, expected) << modes.size();
        // A list known to have no repeats (as a project's has) gives the same jobs, whether its
        // keywords are all plain (the search for repeats is skipped) or not.
        std::unordered_set<std::string> seen;
        std::vector<std::string> distinct, plain;
        for (const auto& k : keywords) {
            if (!seen.insert(k).second) continue;
            distinct.push_back(k);
            if (core_detail::is_plain(k)) plain.push_back(k);
        }
        ASSERT_GT(plain.size(), 10u);
        for (const auto* list : {&distinct, &plain}) {
            const JobList made = make_jobs(*list, modes);
            visited.clear();
            ListJobs(*list, modes, true).visit([&](Mode mode, std::size_t i) {
                visited.emplace_back(mode, (*list)[i],
                                     queries.emplace_back(make_mode_query((*list)[i], mode)));
            });
            EXPECT_TRUE(made == visited) << modes.size() << " " << list->size();
        }
    }
}

TEST(Phrases, JobsWorkAsSetMembers) {
    const Job a{Mode::Base, "x", "x"};
    const Job b{Mode::Base, "x", "x"};
    const Job c{Mode::Base, "X", "x"};  // same query, other source
    std::unordered_set<Job> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(a, c);
    EXPECT_EQ(a.key(), c.key());
}

// Jobs whose queries have these lengths; the texts live in `texts`.
std::vector<Job> jobs_of_length(std::deque<std::string>& texts,
                                const std::vector<std::size_t>& lengths,
                                const std::string& letter = "a") {
    std::vector<Job> jobs;
    for (std::size_t n : lengths) {
        std::string& query = texts.emplace_back();
        for (std::size_t i = 0; i < n; ++i) query += letter;
        jobs.push_back({Mode::Base, query, query});
    }
    return jobs;
}

TEST(Phrases, TakeJobsWithTextLimit) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lengths;
        std::size_t start;
        long long max_count, max_chars;
        std::size_t taken, length;
        bool limited;
    };
    const std::vector<std::size_t> ten(10, 390);
    const Case cases[] = {
        {"ten of 390 need 3909", ten, 0, 200, 3900, 9, 3518, true},
        {"count window of 9 is not a char cut", ten, 0, 9, 3900, 9, 3518, false},
        {"exactly the maximum is allowed", {1950, 1949}, 0, 200, 3900, 2, 3900, false},
        {"one over the maximum", {1950, 1950}, 0, 200, 3900, 1, 1950, true},
        {"oversized alone, window of one", {5000}, 0, 200, 3900, 1, 5000, false},
        {"oversized alone, window of more", {5000, 1}, 0, 200, 3900, 1, 5000, true},
        {"count limit", {1, 1, 1, 1}, 1, 2, 3900, 2, 3, false},
        {"end of list", {1, 1, 1}, 2, 200, 3900, 1, 1, false},
        {"start past the end", {1, 1}, 2, 200, 3900, 0, 0, false},
        {"count raised to one", {1, 1}, 0, 0, 3900, 1, 1, false},
        {"length raised to one", {1, 1}, 0, 5, -5, 1, 1, true},
    };
    for (const auto& c : cases) {
        std::deque<std::string> texts;
        const auto jobs = jobs_of_length(texts, c.lengths);
        const auto batch = take_jobs_with_text_limit(jobs, c.start, c.max_count, c.max_chars);
        EXPECT_EQ(batch.jobs.size(), c.taken) << c.name;
        EXPECT_EQ(batch.text_length, c.length) << c.name;
        EXPECT_EQ(batch.limited_by_chars, c.limited) << c.name;
        // A batch is a range of the list itself, not a copy.
        if (c.taken > 0) {
            EXPECT_EQ(batch.jobs.data(), jobs.data() + c.start) << c.name;
        }
    }
}

TEST(Phrases, TakeJobsCountsCodePointsNotBytes) {
    // 1950 Cyrillic letters are 3900 bytes: two of them fit by characters, not by bytes.
    std::deque<std::string> texts;
    const auto jobs = jobs_of_length(texts, {1950, 1949}, "ж");
    const auto batch = take_jobs_with_text_limit(jobs, 0, 200, 3900);
    EXPECT_EQ(batch.jobs.size(), 2u);
    EXPECT_EQ(batch.text_length, 3900u);
    EXPECT_FALSE(batch.limited_by_chars);
}

TEST(Phrases, AdaptiveStartIndex) {
    const auto& ladder = ADAPTIVE_BATCH_CANDIDATES;
    struct Case {
        Json stored;
        std::size_t index;
    };
    const Case cases[] = {
        {137, 0},   {0, 0},
        {-5, 0},    {99, 0},
        {150, 1},   {199, 1},
        {200, 2},   {999, 2},
        {150.0, 1}, {150.5, 0},
        {"150", 0}, {nullptr, 0},
        {true, 0},  {Json::array({200}), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(adaptive_start_index(ladder, c.stored), c.index) << c.stored;
    EXPECT_EQ(adaptive_start_index(std::span<const int>(), Json(500)), 0u);
    EXPECT_EQ(adaptive_start_index(ladder, 175LL), 1u);
}

TEST(Phrases, AdaptiveNextIndex) {
    const auto& ladder = ADAPTIVE_BATCH_CANDIDATES;
    struct Case {
        long long current;
        bool complete;
        std::size_t next;
    };
    const Case cases[] = {
        {0, true, 1},  {1, true, 2}, {2, true, 2},  {0, false, 0}, {1, false, 0},
        {2, false, 1}, {7, true, 2}, {7, false, 1}, {-3, true, 1}, {-3, false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(adaptive_next_index(ladder, c.current, c.complete), c.next)
            << c.current << " " << c.complete;
    }
    EXPECT_EQ(adaptive_next_index(std::span<const int>(), 3, true), 0u);
}

TEST(Phrases, ExcelSafe) {
    struct Case {
        CellValue in, out;
    };
    const Case cases[] = {
        {std::string("-5"), std::string("'-5")},
        {std::string("=SUM(A1)"), std::string("'=SUM(A1)")},
        {std::string("+7 999"), std::string("'+7 999")},
        {std::string("@user"), std::string("'@user")},
        {std::string(""), std::string("")},
        {std::string("a=b"), std::string("a=b")},
        {std::string(" =x"), std::string(" =x")},
        {-5LL, -5LL},
        {-1.5, -1.5},
        {true, true},
        {std::monostate{}, std::monostate{}},
    };
    for (const auto& c : cases) EXPECT_EQ(excel_safe(c.in), c.out) << cell_text(c.in);
    EXPECT_EQ(excel_safe_text("-x"), "'-x");
}

TEST(Phrases, CellText) {
    EXPECT_EQ(cell_text(12LL), "12");
    EXPECT_EQ(cell_text(12.0), "12.0");
    EXPECT_EQ(cell_text(12.5), "12.5");
    EXPECT_EQ(cell_text(true), "True");
    EXPECT_EQ(cell_text(std::monostate{}), "");
    EXPECT_EQ(cell_text(std::string(" x ")), " x ");
    EXPECT_EQ(normalize_phrase(cell_text(1e16)), "1e+16");
}

class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::optional<std::string> old_;
};

TEST(Phrases, ClockTexts) {
    const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}([+-]\d{2}:\d{2}))");
    struct Case {
        const char* tz;
        const char* offset;
    };
    // POSIX zone rules need no time-zone database: "MSK-3" is three hours east of UTC.
    const Case cases[] = {
        {"MSK-3", "+03:00"}, {"UTC0", "+00:00"}, {"IST-5:30", "+05:30"}, {"EST5", "-05:00"}};
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.tz);
        const std::string text = now_iso();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(text, m, iso)) << text;
        EXPECT_EQ(m[1].str(), c.offset) << c.tz;
    }
    {
        ScopedTimeZone zone("MSK-3");
        const std::time_t before = std::time(nullptr);
        const std::string text = now_iso();
        std::tm tm{};
        strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
        const std::time_t parsed = timegm(&tm) - 3 * 3600;
        EXPECT_LE(before, parsed);
        EXPECT_LE(parsed - before, 2);
    }
    EXPECT_TRUE(std::regex_match(ts(), std::regex(R"(\d{2}:\d{2}:\d{2})")));
}

}  // namespace
}  // namespace tallyfern
