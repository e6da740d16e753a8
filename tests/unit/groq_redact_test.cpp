#include "groq.hpp"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string text;
    std::string secret;
    std::string masked;
};

class Redact : public testing::TestWithParam<Case> {};

TEST_P(Redact, MasksEachOccurrenceFromTheLeft) {
    const std::string original = GetParam().text;
    EXPECT_EQ(groq::redact(original, GetParam().secret), GetParam().masked);
    EXPECT_EQ(original, GetParam().text);  // the input is left as it was
}

INSTANTIATE_TEST_SUITE_P(
    Groq, Redact,
    testing::Values(
        Case{"Groq 401 Unauthorized: gsk_1", "", "Groq 401 Unauthorized: gsk_1"},  // empty secret
        Case{"", "", ""}, Case{"", "gsk_1", ""},
        Case{"nothing to hide", "gsk_1", "nothing to hide"},                     // absent
        Case{"gsk_1", "gsk_1", "***"},                                           // the whole text
        Case{"key gsk_1 and again gsk_1.", "gsk_1", "key *** and again ***."},   // twice
        Case{"gsk_1gsk_1", "gsk_1", "******"},                                   // twice in a row
        Case{"aaaaa", "aaa", "***aa"},    // overlapping: the leftmost counts, the rest stays
        Case{"abababab", "abab", "******"},
        Case{"ababa", "aba", "***ba"},
        Case{"gsk_", "gsk_1", "gsk_"},    // a prefix of the secret is not the secret
        Case{"clé é", "é", "cl*** ***"}));

}  // namespace
