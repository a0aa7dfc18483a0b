// Keyword lists for the benchmarks: the same count and seed always give the same list, so a
// project file made from one stays valid between runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tallyfern::bench {

// Deterministic keyword-like phrases of two to four Cyrillic and Latin words.
inline std::vector<std::string> make_keywords(std::size_t count, std::uint32_t seed = 7) {
    static const char* words[] = {"купить",   "окна",    "пластиковые", "цена",    "москва",
                                  "недорого", "отзывы",  "доставка",    "ремонт",  "установка",
                                  "2024",     "pvc",     "двери",       "балкон",  "своими",
                                  "руками",   "каталог", "фото",        "размеры", "гарантия"};
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string phrase;
        const int n = 2 + static_cast<int>(rng() % 3);
        for (int w = 0; w < n; ++w) {
            phrase += words[rng() % std::size(words)];
            phrase += ' ';
        }
        // A serial number keeps every keyword distinct.
        phrase += std::to_string(i);
        out.push_back(std::move(phrase));
    }
    return out;
}

}  // namespace tallyfern::bench
